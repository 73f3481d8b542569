// kestrium.formulary: the 101 formulaic alphas, their base series and the catalogue.
//
// The module does all its work while it is imported, statement by statement, as a module of the
// expression language would: it takes over the package's public names, binds its export list, the
// base series, the catalogue functions ADV / ALPHA_ / ALPHAS, then builds alpha001 ... alpha101.
//
// The formulas below are written in the notation of common/formula.hpp, which mirrors the expression
// language: writing a formula does nothing, and each statement builds its formula through the Python
// number protocol, innermost first and operands left to right, looking names up when it runs.
#include "common/formula.hpp"
#include "formulary_docs.hpp"
#include "common/pyhelpers.hpp"

#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------- formula notation

using kx::steal_or_throw;
using kx::formula::attribute;
using kx::formula::Builder;
using kx::formula::Formula;
using kx::formula::global;
using kx::formula::lookup_global;
using kx::formula::power;

// Calls of the operator constructors, looked up by name when the statement runs.
KX_FORMULA_CALL(ABS)
KX_FORMULA_CALL(AS_FLOAT)
KX_FORMULA_CALL(DELAY)
KX_FORMULA_CALL(DELTA)
KX_FORMULA_CALL(IF)
KX_FORMULA_CALL(LOG)
KX_FORMULA_CALL(MAX)
KX_FORMULA_CALL(MIN)
KX_FORMULA_CALL(REF)
KX_FORMULA_CALL(SIGN)
KX_FORMULA_CALL(SIGNEDPOWER)
KX_FORMULA_CALL(CORRELATION)
KX_FORMULA_CALL(COVARIANCE)
KX_FORMULA_CALL(DECAY_LINEAR)
KX_FORMULA_CALL(PRODUCT)
KX_FORMULA_CALL(STDDEV)
KX_FORMULA_CALL(SUM)
KX_FORMULA_CALL(TS_ARGMAX)
KX_FORMULA_CALL(TS_ARGMIN)
KX_FORMULA_CALL(TS_MAX)
KX_FORMULA_CALL(TS_MIN)
KX_FORMULA_CALL(TS_RANK)
KX_FORMULA_CALL(INDUSTRY_NEUTRALIZE)
KX_FORMULA_CALL(RANK)
KX_FORMULA_CALL(SCALE)
KX_FORMULA_CALL(ADV)

// from kestrium import *: the package's export list when it has one, otherwise every name of its
// namespace that does not begin with an underscore, each read as an attribute of the package.
void import_package_names(py::dict globals) {
    // Must run before anything else is bound, because its stores overwrite entries of the same
    // name; the base series assigned later then replace imported names such as CLOSE.
    py::module_ package = py::module_::import("kestrium");
    py::object package_name = package.attr("__name__");
    py::object names;
    bool skip_private = false;
    // An explicit export list is taken as it stands, so it can bring in names with a leading
    // underscore. Only the fallback to the package's dictionary leaves those out.
    if (py::hasattr(package, "__all__")) {
        names = package.attr("__all__");
    } else {
        // keys() is a live view of the package's dictionary. The loop stores into this module's
        // dictionary, which is a different one, so its own writes do not disturb the walk.
        names = package.attr("__dict__").attr("keys")();
        skip_private = true;
    }
    for (py::handle name : names) {
        // This check comes before the character read below, which needs a real str object.
        if (!PyUnicode_Check(name.ptr())) {
            throw py::type_error(kx::format(
                skip_private ? "Key in {}.__dict__ must be str, not {}" : "Item in {}.__all__ must be str, not {}",
                package_name, py::type::of(name).attr("__name__")));
        }
        // For an empty name, index 0 is the terminating null character, so the test is false and
        // the name is not skipped.
        if (skip_private && PyUnicode_READ_CHAR(name.ptr(), 0) == '_') continue;
        py::object value = package.attr(name);
        if (PyDict_SetItem(globals.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
}

// ---------------------------------------------------------------- the catalogue functions
//
// Plain module functions (the module is their `self`), so they read the live namespace at every
// call and take their arguments the way the Python signatures ADV(n), ALPHA_(n), ALPHAS() would be
// called: one positional argument, or none.

PyObject* adv(PyObject* module, PyObject* n) {
    // The dictionary is borrowed from the module. MA and VOLUME are looked up on each call, so
    // rebinding either name changes later ADV results but not nodes that were already built.
    PyObject* globals = PyModule_GetDict(module);
    try {
        py::object ma = lookup_global(globals, py::str("MA").ptr());
        py::object volume = lookup_global(globals, py::str("VOLUME").ptr());
        // release() gives up ownership without dropping the count, because a C-level function has
        // to return a reference that its caller then owns.
        return ma(volume, py::handle(n)).release().ptr();
    } catch (py::error_already_set& e) {
        // No C++ exception may leave this function, as its caller is C code. A Python error is put
        // back with its own type; any other standard exception becomes a RuntimeError.
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// pattern.format(value), with the value as the one argument whatever its type (a tuple included).
PyObject* call_format(PyObject* pattern, PyObject* value) {
    // The method name is a new reference and is dropped whether or not the call succeeds. A null
    // result is passed on with the Python error still set.
    PyObject* method = PyUnicode_FromString("format");
    if (!method) return nullptr;
    PyObject* result = PyObject_CallMethodOneArg(pattern, method, value);
    Py_DECREF(method);
    return result;
}

// Turns the number into a name and looks that up in the module dictionary: 12 gives alpha012. A
// name that is absent gives None, so 0 (alpha000), 102 and -1 (alpha-01) do not raise, while None
// as the argument raises TypeError from the formatting.
PyObject* alpha_by_number(PyObject* module, PyObject* n) {
    // The width pads with zeros but does not cut: 7 becomes 007, and 1000 stays 1000. It has to
    // agree with the %03d used in build_alphas.
    PyObject* pattern = PyUnicode_FromString("alpha{:03}");
    if (!pattern) return nullptr;
    PyObject* name = call_format(pattern, n);
    Py_DECREF(pattern);
    if (!name) return nullptr;
    // The result is borrowed, and null means either a missing key or an error; the PyErr_Occurred
    // test below tells the two apart.
    PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(module), name);
    Py_DECREF(name);
    // The dictionary keeps its own reference, so the caller needs a new one.
    if (value) return Py_NewRef(value);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

// Collects the entries whose name contains "alpha" anywhere, under the name with a prefix, as in
// WorldQuant_alpha012. The search is case-sensitive, so ALPHA_ and ALPHAS do not match. Order
// follows the module dictionary, that is, the order in which the names were first bound, and the
// values are the same objects, not copies.
PyObject* all_alphas(PyObject* module, PyObject*) {
    PyObject* globals = PyModule_GetDict(module);
    PyObject* catalogue = PyDict_New();
    PyObject* word = PyUnicode_FromString("alpha");
    PyObject* key_pattern = PyUnicode_FromString("WorldQuant_{}");
    // The pointers are declared ahead of the first goto and the walk has a block of its own,
    // because C++ does not allow a jump into the scope of a variable past its initialisation.
    if (!catalogue || !word || !key_pattern) goto fail;
    {
        // The keys are snapshotted first so that no formatting runs while the namespace is walked.
        PyObject* items = PyDict_Items(globals);
        if (!items) goto fail;
        // The list belongs to this function alone, so its size can be read once. The pair and name
        // pointers are borrowed from it and stay valid until it is released.
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items); i < n; ++i) {
            PyObject* pair = PyList_GET_ITEM(items, i);
            PyObject* name = PyTuple_GET_ITEM(pair, 0);
            // A module dictionary can hold keys that are not strings, and PyUnicode_Find accepts
            // only strings.
            if (!PyUnicode_Check(name)) continue;
            // The last argument asks for a forward search. The result is an index, -1 for no
            // match, or -2 for an error, so -2 has to be tested before the general negative case.
            Py_ssize_t found = PyUnicode_Find(name, word, 0, PY_SSIZE_T_MAX, 1);
            if (found == -2) {
                Py_DECREF(items);
                goto fail;
            }
            if (found < 0) continue;
            PyObject* key = call_format(key_pattern, name);
            // If formatting failed, the short circuit keeps the null key away from PyDict_SetItem,
            // and Py_XDECREF then tolerates it.
            if (!key || PyDict_SetItem(catalogue, key, PyTuple_GET_ITEM(pair, 1)) < 0) {
                Py_XDECREF(key);
                Py_DECREF(items);
                goto fail;
            }
            // The catalogue took its own references to key and value, so the local one to the key
            // is dropped.
            Py_DECREF(key);
        }
        Py_DECREF(items);
    }
    // On success only the helper strings are released; the reference to the catalogue passes to
    // the caller.
    Py_DECREF(word);
    Py_DECREF(key_pattern);
    return catalogue;
// Any of the three may still be null here, hence the X variants. The Python error that led here
// stays set for the caller.
fail:
    Py_XDECREF(catalogue);
    Py_XDECREF(word);
    Py_XDECREF(key_pattern);
    return nullptr;
}

// The function objects keep pointers to these records, so the records need static storage. The
// text up to the dashes is the form from which CPython takes the signature; $module marks the
// bound first argument.
PyMethodDef ADV_DEF = {"ADV", (PyCFunction)adv, METH_O, "ADV($module, n, /)\n--\n\n"};
PyMethodDef ALPHA_DEF = {"ALPHA_", (PyCFunction)alpha_by_number, METH_O, formulary_docs::ALPHA_DOC};
// METH_NOARGS still passes a second argument, which is null; all_alphas therefore leaves that
// parameter unnamed.
PyMethodDef ALPHAS_DEF = {"ALPHAS", (PyCFunction)all_alphas, METH_NOARGS, formulary_docs::ALPHAS_DOC};

// Creates a built-in function with the module as its self and stores it under ml_name. That self
// is how adv, alpha_by_number and all_alphas reach the live dictionary. A failure in either step
// is thrown and stops the import.
void bind_function(py::module_& m, PyMethodDef* def) {
    py::object function = steal_or_throw(PyCFunction_NewEx(def, m.ptr(), m.attr("__name__").ptr()));
    if (PyDict_SetItemString(m.attr("__dict__").ptr(), def->ml_name, function.ptr()) < 0) throw py::error_already_set();
}

// ---------------------------------------------------------------- the module body

void build_alphas(Builder& s) {
    // These stand for names, not for values: each is looked up when a statement using it is built.
    // The base series must therefore be assigned before this function runs.
    const Formula OPEN = global("OPEN");
    const Formula CLOSE = global("CLOSE");
    const Formula LOW = global("LOW");
    const Formula HIGH = global("HIGH");
    const Formula VOLUME = global("VOLUME");
    const Formula RETURNS = global("RETURNS");
    const Formula CAP = global("CAP");
    const Formula VWAP = global("VWAP");

    // The calls run in ascending number, and that order becomes the order of the entries ALPHAS
    // returns.
    auto alpha = [&s](int number, const Formula& formula) {
        char name[16];
        // Gives the names alpha_by_number asks for, such as alpha007. Five letters, three digits
        // and the null take 9 of the 16 bytes.
        std::snprintf(name, sizeof name, "alpha%03d", number);
        s.assign(name, formula);
    };

    // Decimal weights of the form X * w + Y * v hold v as the double that 1 - w gives
    // (0.6818919999999999 = 1 - 0.318108): the folded value, not the decimal nearest to it.
    alpha(1, RANK(TS_ARGMAX(SIGNEDPOWER(IF(RETURNS < 0, STDDEV(RETURNS, 20), CLOSE), 2.0), 5)) - 0.5);
    alpha(2, -1 * CORRELATION(RANK(DELTA(LOG(VOLUME), 2)), RANK((CLOSE - OPEN) / OPEN), 6));
    alpha(3, -1 * CORRELATION(RANK(OPEN), RANK(VOLUME), 10));
    alpha(4, -1 * TS_RANK(RANK(LOW), 9));
    alpha(5, RANK(OPEN - SUM(VWAP, 10) / 10) * (-1 * ABS(RANK(CLOSE - VWAP))));
    alpha(6, -1 * CORRELATION(OPEN, VOLUME, 10));
    // The condition is a node, so both branches are always built and the choice is made element by
    // element during evaluation. The plain -1 fills the elements where volume is not above
    // ADV(20).
    alpha(7, IF(ADV(20) < VOLUME, -1 * TS_RANK(ABS(DELTA(CLOSE, 7)), 60) * SIGN(DELTA(CLOSE, 7)), -1));
    alpha(8, -1 * RANK(SUM(OPEN, 5) * SUM(RETURNS, 5) - DELAY(SUM(OPEN, 5) * SUM(RETURNS, 5), 10)));
    // A change keeps its sign when the five-row minimum is above 0 or the maximum below 0, and is
    // reversed otherwise. A change of 2 stays 2 if all five were rises, and becomes -2 in a mixed
    // run.
    alpha(9, IF(0 < TS_MIN(DELTA(CLOSE, 1), 5), DELTA(CLOSE, 1),
                IF(TS_MAX(DELTA(CLOSE, 1), 5) < 0, DELTA(CLOSE, 1), -1 * DELTA(CLOSE, 1))));
    // The same choice as in alpha009 with a window of four, ranked afterwards.
    alpha(10, RANK(IF(0 < TS_MIN(DELTA(CLOSE, 1), 4), DELTA(CLOSE, 1),
                      IF(TS_MAX(DELTA(CLOSE, 1), 4) < 0, DELTA(CLOSE, 1), -1 * DELTA(CLOSE, 1)))));
    alpha(11, (RANK(TS_MAX(VWAP - CLOSE, 3)) + RANK(TS_MIN(VWAP - CLOSE, 3))) * RANK(DELTA(VOLUME, 3)));
    alpha(12, SIGN(DELTA(VOLUME, 1)) * (-1 * DELTA(CLOSE, 1)));
    alpha(13, -1 * RANK(COVARIANCE(RANK(CLOSE), RANK(VOLUME), 5)));
    alpha(14, -1 * RANK(DELTA(RETURNS, 3)) * CORRELATION(OPEN, VOLUME, 10));
    alpha(15, -1 * SUM(RANK(CORRELATION(RANK(HIGH), RANK(VOLUME), 3)), 3));
    alpha(16, -1 * RANK(COVARIANCE(RANK(HIGH), RANK(VOLUME), 5)));
    // The nested DELTA is the change of the change: closes of 10, 12 and 15 give 3 - 2 = 1.
    alpha(17, -1 * RANK(TS_RANK(CLOSE, 10)) * RANK(DELTA(DELTA(CLOSE, 1), 1)) * RANK(TS_RANK(VOLUME / ADV(20), 5)));
    alpha(18, -1 * RANK(STDDEV(ABS(CLOSE - OPEN), 5) + (CLOSE - OPEN) + CORRELATION(CLOSE, OPEN, 10)));
    // DELTA(CLOSE, 7) equals CLOSE - DELAY(CLOSE, 7), so the sum is twice the seven-row change and
    // its sign is the sign of that change: 12 after 10 gives 2 + 2 = 4, hence 1.
    alpha(19, -1 * SIGN(CLOSE - DELAY(CLOSE, 7) + DELTA(CLOSE, 7)) * (1 + RANK(1 + SUM(RETURNS, 250))));
    alpha(20, -1 * RANK(OPEN - DELAY(HIGH, 1)) * RANK(OPEN - DELAY(CLOSE, 1)) * RANK(OPEN - DELAY(LOW, 1)));
    // With an eight-row mean of 10 and a deviation of 1, a two-row mean of 11.5 gives -1 and one
    // of 8.5 gives 1. In between the volume ratio decides: the two comparisons joined by | mean
    // "at least 1", so 1.0 gives 1 and 0.9 gives -1.
    alpha(21, IF(SUM(CLOSE, 8) / 8 + STDDEV(CLOSE, 8) < SUM(CLOSE, 2) / 2, -1,
                 IF(SUM(CLOSE, 2) / 2 < SUM(CLOSE, 8) / 8 - STDDEV(CLOSE, 8), 1,
                    IF((1 < VOLUME / ADV(20)) | (VOLUME / ADV(20) == 1), 1, -1))));
    alpha(22, -1 * (DELTA(CORRELATION(HIGH, VOLUME, 5), 5) * RANK(STDDEV(CLOSE, 20))));
    alpha(23, IF(SUM(HIGH, 20) / 20 < HIGH, -1 * DELTA(HIGH, 2), 0));
    // The two comparisons together mean "at most 0.05". If the 100-row mean moved by 4 against an
    // old close of 100, the ratio is 0.04 and the first branch applies.
    alpha(24, IF((DELTA(SUM(CLOSE, 100) / 100, 100) / DELAY(CLOSE, 100) < 0.05) |
                     (DELTA(SUM(CLOSE, 100) / 100, 100) / DELAY(CLOSE, 100) == 0.05),
                 -1 * (CLOSE - TS_MIN(CLOSE, 100)), -1 * DELTA(CLOSE, 3)));
    alpha(25, RANK(-1 * RETURNS * ADV(20) * VWAP * (HIGH - CLOSE)));
    alpha(26, -1 * TS_MAX(CORRELATION(TS_RANK(VOLUME, 5), TS_RANK(HIGH, 5), 5), 3));
    // A rank of exactly 0.5 fails the strict comparison and gives 1.
    alpha(27, IF(0.5 < RANK(SUM(CORRELATION(RANK(VOLUME), RANK(VWAP), 6), 2) / 2.0), -1, 1));
    alpha(28, SCALE(CORRELATION(ADV(20), LOW, 5) + (HIGH + LOW) / 2 - CLOSE));
    // MIN takes two operands and no window, so the 5 here is a cap on the value; the windowed form
    // is TS_MIN. SUM and PRODUCT over a window of 1 return their input, and the 1 taken off CLOSE
    // cancels in DELTA: (15 - 1) - (12 - 1) = 3.
    alpha(29,
          MIN(PRODUCT(RANK(RANK(SCALE(LOG(SUM(TS_MIN(RANK(RANK(-1 * RANK(DELTA(CLOSE - 1, 5)))), 2), 1))))), 1), 5) +
              TS_RANK(DELAY(-1 * RETURNS, 6), 5));
    // The three signs add up to a value from -3 to 3. Closes of 10, 11, 10.5 and 12 give 1 - 1 + 1
    // = 1.
    alpha(30, (1.0 - RANK(SIGN(CLOSE - DELAY(CLOSE, 1)) + SIGN(DELAY(CLOSE, 1) - DELAY(CLOSE, 2)) +
                          SIGN(DELAY(CLOSE, 2) - DELAY(CLOSE, 3)))) *
                  SUM(VOLUME, 5) / SUM(VOLUME, 20));
    alpha(31, RANK(RANK(RANK(DECAY_LINEAR(-1 * RANK(RANK(DELTA(CLOSE, 10))), 10)))) + RANK(-1 * DELTA(CLOSE, 3)) +
                  SIGN(SCALE(CORRELATION(ADV(20), LOW, 12))));
    alpha(32, SCALE(SUM(CLOSE, 7) / 7 - CLOSE) + 20 * SCALE(CORRELATION(VWAP, DELAY(CLOSE, 5), 230)));
    // C++ has no power operator, hence the function. The exponent 1 leaves the base as it is, and
    // the minus sign applies to the result: open 9 and close 10 give -0.1 before ranking.
    alpha(33, RANK(-1 * power(1 - OPEN / CLOSE, 1)));
    alpha(34, RANK(1 - RANK(STDDEV(RETURNS, 2) / STDDEV(RETURNS, 5)) + (1 - RANK(DELTA(CLOSE, 1)))));
    alpha(35, TS_RANK(VOLUME, 32) * (1 - TS_RANK(CLOSE + HIGH - LOW, 16)) * (1 - TS_RANK(RETURNS, 32)));
    alpha(36, 2.21 * RANK(CORRELATION(CLOSE - OPEN, DELAY(VOLUME, 1), 15)) + 0.7 * RANK(OPEN - CLOSE) +
                  0.73 * RANK(TS_RANK(DELAY(-1 * RETURNS, 6), 5)) + RANK(ABS(CORRELATION(VWAP, ADV(20), 6))) +
                  0.6 * RANK((SUM(CLOSE, 200) / 200 - OPEN) * (CLOSE - OPEN)));
    alpha(37, RANK(CORRELATION(DELAY(OPEN - CLOSE, 1), CLOSE, 200)) + RANK(OPEN - CLOSE));
    alpha(38, -1 * RANK(TS_RANK(CLOSE, 10)) * RANK(CLOSE / OPEN));
    alpha(39,
          -1 * RANK(DELTA(CLOSE, 7) * (1 - RANK(DECAY_LINEAR(VOLUME / ADV(20), 9)))) * (1 + RANK(SUM(RETURNS, 250))));
    alpha(40, -1 * RANK(STDDEV(HIGH, 10)) * CORRELATION(HIGH, VOLUME, 10));
    // The exponent 0.5 makes this the geometric mean of high and low: 16 and 9 give 12, from which
    // VWAP is taken.
    alpha(41, power(HIGH * LOW, 0.5) - VWAP);
    alpha(42, RANK(VWAP - CLOSE) / RANK(VWAP + CLOSE));
    alpha(43, TS_RANK(VOLUME / ADV(20), 20) * TS_RANK(-1 * DELTA(CLOSE, 7), 8));
    alpha(44, -1 * CORRELATION(HIGH, RANK(VOLUME), 5));
    alpha(45, -1 * (RANK(SUM(DELAY(CLOSE, 5), 20) / 20) * CORRELATION(CLOSE, VOLUME, 2) *
                    RANK(CORRELATION(SUM(CLOSE, 5), SUM(CLOSE, 20), 2))));
    // Compares the pace of two ten-row stretches. Closes of 10, 12 and 15 at 20 rows back, 10 rows
    // back and now give -0.2 + 0.3 = 0.1, which lies between both limits, so the last one-row
    // change is returned with its sign reversed.
    alpha(46, IF(0.25 < (DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10 - (DELAY(CLOSE, 10) - CLOSE) / 10, -1,
                 IF((DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10 - (DELAY(CLOSE, 10) - CLOSE) / 10 < 0, 1,
                    -1 * (CLOSE - DELAY(CLOSE, 1)))));
    alpha(47, RANK(1 / CLOSE) * VOLUME / ADV(20) * (HIGH * RANK(HIGH - CLOSE) / (SUM(HIGH, 5) / 5)) -
                  RANK(VWAP - DELAY(VWAP, 5)));
    alpha(48,
          INDUSTRY_NEUTRALIZE(CORRELATION(DELTA(CLOSE, 1), DELTA(DELAY(CLOSE, 1), 1), 250) * DELTA(CLOSE, 1) / CLOSE) /
              SUM(power(DELTA(CLOSE, 1) / DELAY(CLOSE, 1), 2), 250));
    // Uses the pace difference of alpha046 with a single limit. A value of -0.2 gives 1 here and
    // in alpha051; -0.08 gives 1 only in alpha051, whose limit is -0.05.
    alpha(49, IF((DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10 - (DELAY(CLOSE, 10) - CLOSE) / 10 < -0.1, 1,
                 -1 * (CLOSE - DELAY(CLOSE, 1))));
    alpha(50, -1 * TS_MAX(RANK(CORRELATION(RANK(VOLUME), RANK(VWAP), 5)), 5));
    alpha(51, IF((DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10 - (DELAY(CLOSE, 10) - CLOSE) / 10 < -0.05, 1,
                 -1 * (CLOSE - DELAY(CLOSE, 1))));
    // The divisor 220 is the number of rows left when the last 20 are taken out of 240. In the
    // first factor, a five-row low that went from 10 to 12 gives -12 + 10 = -2.
    alpha(52, (-1 * TS_MIN(LOW, 5) + DELAY(TS_MIN(LOW, 5), 5)) * RANK((SUM(RETURNS, 240) - SUM(RETURNS, 20)) / 220) *
                  TS_RANK(VOLUME, 5));
    alpha(53, -1 * DELTA((CLOSE - LOW - (HIGH - CLOSE)) / (CLOSE - LOW), 9));
    // Both price differences are zero or negative, so their signs cancel and the leading -1 sets
    // the sign. Low 10, high 14 and close 13 give -3 / -4 = 0.75 before the fifth powers.
    alpha(54, -1 * ((LOW - CLOSE) * power(OPEN, 5)) / ((LOW - HIGH) * power(CLOSE, 5)));
    alpha(55,
          -1 * CORRELATION(RANK((CLOSE - TS_MIN(LOW, 12)) / (TS_MAX(HIGH, 12) - TS_MIN(LOW, 12))), RANK(VOLUME), 6));
    // The product is built before the subtraction, so this is the negated product. Writing -1 *
    // (...) would give the same numbers but a different expression tree.
    alpha(56, 0 - 1 * (RANK(SUM(RETURNS, 10) / SUM(SUM(RETURNS, 2), 3)) * RANK(RETURNS * CAP)));
    alpha(57, 0 - 1 * ((CLOSE - VWAP) / DECAY_LINEAR(RANK(TS_ARGMAX(CLOSE, 30)), 2)));
    alpha(58, -1 * TS_RANK(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(VWAP), VOLUME, 4), 8), 6));
    // The weights 0.728317 and 0.271683 add up to 1 on the same series, so the mix equals VWAP
    // apart from rounding.
    alpha(59,
          -1 * TS_RANK(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(VWAP * 0.728317 + VWAP * 0.271683), VOLUME, 4), 16),
                       8));
    alpha(60, 0 - 1 * (2 * SCALE(RANK((CLOSE - LOW - (HIGH - CLOSE)) / (HIGH - LOW) * VOLUME)) -
                       SCALE(RANK(TS_ARGMAX(CLOSE, 10)))));
    // The comparison itself is the result, so this alpha is a truth value rather than a signed
    // number; alpha075, alpha079 and alpha095 have the same form.
    alpha(61, RANK(VWAP - TS_MIN(VWAP, 16)) < RANK(CORRELATION(VWAP, ADV(180), 18)));
    // Multiplying a comparison by -1 gives -1 where it holds and 0 where it does not. The inner
    // comparison is itself ranked before the outer one uses it.
    alpha(62, (RANK(CORRELATION(VWAP, SUM(ADV(20), 22), 10)) <
               RANK(RANK(OPEN) + RANK(OPEN) < RANK((HIGH + LOW) / 2) + RANK(HIGH))) *
                  -1);
    alpha(63,
          (RANK(DECAY_LINEAR(DELTA(INDUSTRY_NEUTRALIZE(CLOSE), 2), 8)) -
           RANK(DECAY_LINEAR(CORRELATION(VWAP * 0.318108 + OPEN * 0.6818919999999999, SUM(ADV(180), 37), 14), 12))) *
              -1);
    alpha(64, (RANK(CORRELATION(SUM(OPEN * 0.178404 + LOW * 0.821596, 13), SUM(ADV(120), 13), 17)) <
               RANK(DELTA((HIGH + LOW) / 2 * 0.178404 + VWAP * 0.821596, 4))) *
                  -1);
    alpha(65, (RANK(CORRELATION(OPEN * 0.00817205 + VWAP * 0.99182795, SUM(ADV(60), 9), 6)) <
               RANK(OPEN - TS_MIN(OPEN, 14))) *
                  -1);
    // The two LOW weights add up to 1, so the numerator is LOW - VWAP apart from rounding.
    alpha(66, (RANK(DECAY_LINEAR(DELTA(VWAP, 4), 7)) +
               TS_RANK(DECAY_LINEAR((LOW * 0.96633 + LOW * 0.03366999999999998 - VWAP) / (OPEN - (HIGH + LOW) / 2), 11),
                       7)) *
                  -1);
    // The factor -1 applies to the finished power. Inside the base it would make the base
    // negative, and a negative number to a fractional exponent is NaN in floating point.
    alpha(67, power(RANK(HIGH - TS_MIN(HIGH, 2)),
                    RANK(CORRELATION(INDUSTRY_NEUTRALIZE(VWAP), INDUSTRY_NEUTRALIZE(ADV(20)), 6))) *
                  -1);
    alpha(68,
          (TS_RANK(CORRELATION(RANK(HIGH), RANK(ADV(15)), 9), 14) < RANK(DELTA(CLOSE * 0.518371 + LOW * 0.481629, 1))) *
              -1);
    alpha(69, power(RANK(TS_MAX(DELTA(INDUSTRY_NEUTRALIZE(VWAP), 3), 5)),
                    TS_RANK(CORRELATION(CLOSE * 0.490655 + VWAP * 0.5093449999999999, ADV(20), 5), 9)) *
                  -1);
    alpha(70, power(RANK(DELTA(VWAP, 1)), TS_RANK(CORRELATION(INDUSTRY_NEUTRALIZE(CLOSE), ADV(50), 18), 18)) * -1);
    alpha(71, MAX(TS_RANK(DECAY_LINEAR(CORRELATION(TS_RANK(CLOSE, 3), TS_RANK(ADV(180), 12), 18), 4), 16),
                  TS_RANK(DECAY_LINEAR(power(RANK(LOW + OPEN - (VWAP + VWAP)), 2), 16), 4)));
    alpha(72, RANK(DECAY_LINEAR(CORRELATION((HIGH + LOW) / 2, ADV(40), 9), 10)) /
                  RANK(DECAY_LINEAR(CORRELATION(TS_RANK(VWAP, 4), TS_RANK(VOLUME, 19), 7), 3)));
    // The -1 inside DECAY_LINEAR reverses the relative change alone: a mix going from 10 to 9
    // gives -1 / 9 * -1, about 0.111. The last -1 reverses the larger of the two ranks.
    alpha(73, MAX(RANK(DECAY_LINEAR(DELTA(VWAP, 5), 3)),
                  TS_RANK(DECAY_LINEAR(
                              DELTA(OPEN * 0.147155 + LOW * 0.852845, 2) / (OPEN * 0.147155 + LOW * 0.852845) * -1, 3),
                          17)) *
                  -1);
    alpha(74, (RANK(CORRELATION(CLOSE, SUM(ADV(30), 37), 15)) <
               RANK(CORRELATION(RANK(HIGH * 0.0261661 + VWAP * 0.9738339), RANK(VOLUME), 11))) *
                  -1);
    alpha(75, RANK(CORRELATION(VWAP, VOLUME, 4)) < RANK(CORRELATION(RANK(LOW), RANK(ADV(50)), 12)));
    alpha(76, MAX(RANK(DECAY_LINEAR(DELTA(VWAP, 1), 12)),
                  TS_RANK(DECAY_LINEAR(TS_RANK(CORRELATION(INDUSTRY_NEUTRALIZE(LOW), ADV(81), 8), 20), 17), 19)) *
                  -1);
    // HIGH appears on both sides and cancels, leaving the midpoint of high and low minus VWAP.
    alpha(77, MIN(RANK(DECAY_LINEAR((HIGH + LOW) / 2 + HIGH - (VWAP + HIGH), 20)),
                  RANK(DECAY_LINEAR(CORRELATION((HIGH + LOW) / 2, ADV(40), 3), 6))));
    alpha(78, power(RANK(CORRELATION(SUM(LOW * 0.352233 + VWAP * 0.647767, 20), SUM(ADV(40), 20), 7)),
                    RANK(CORRELATION(RANK(VWAP), RANK(VOLUME), 6))));
    alpha(79, RANK(DELTA(INDUSTRY_NEUTRALIZE(CLOSE * 0.60733 + OPEN * 0.39266999999999996), 1)) <
                  RANK(CORRELATION(TS_RANK(VWAP, 4), TS_RANK(ADV(150), 9), 15)));
    alpha(80, power(RANK(SIGN(DELTA(INDUSTRY_NEUTRALIZE(OPEN * 0.868128 + HIGH * 0.131872), 4))),
                    TS_RANK(CORRELATION(HIGH, ADV(10), 5), 6)) *
                  -1);
    alpha(81, (RANK(LOG(PRODUCT(RANK(power(RANK(CORRELATION(VWAP, SUM(ADV(10), 50), 8)), 4)), 15))) <
               RANK(CORRELATION(RANK(VWAP), RANK(VOLUME), 5))) *
                  -1);
    alpha(82,
          MIN(RANK(DECAY_LINEAR(DELTA(OPEN, 1), 15)),
              TS_RANK(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(VOLUME), OPEN * 0.634196 + OPEN * 0.365804, 17), 7),
                      13)) *
              -1);
    // Dividing by a quotient multiplies by VWAP - CLOSE. With ranks multiplying to 0.4, a relative
    // range of 0.02 and a gap of 0.1, the result is 0.4 / 0.2 = 2.
    alpha(83, RANK(DELAY((HIGH - LOW) / (SUM(CLOSE, 5) / 5), 2)) * RANK(RANK(VOLUME)) /
                  ((HIGH - LOW) / (SUM(CLOSE, 5) / 5) / (VWAP - CLOSE)));
    // The exponent is a series and may be negative: a base of 0.5 with a five-row change of -2
    // gives 4.
    alpha(84, SIGNEDPOWER(TS_RANK(VWAP - TS_MAX(VWAP, 15), 21), DELTA(CLOSE, 5)));
    alpha(85, power(RANK(CORRELATION(HIGH * 0.876703 + CLOSE * 0.12329699999999999, ADV(30), 10)),
                    RANK(CORRELATION(TS_RANK((HIGH + LOW) / 2, 4), TS_RANK(VOLUME, 10), 7))));
    // OPEN cancels, so the right side ranks CLOSE - VWAP.
    alpha(86, (TS_RANK(CORRELATION(CLOSE, SUM(ADV(20), 15), 6), 20) < RANK(OPEN + CLOSE - (VWAP + OPEN))) * -1);
    alpha(87, MAX(RANK(DECAY_LINEAR(DELTA(CLOSE * 0.369701 + VWAP * 0.6302989999999999, 2), 3)),
                  TS_RANK(DECAY_LINEAR(ABS(CORRELATION(INDUSTRY_NEUTRALIZE(ADV(81)), CLOSE, 13)), 5), 14)) *
                  -1);
    alpha(88, MIN(RANK(DECAY_LINEAR(RANK(OPEN) + RANK(LOW) - (RANK(HIGH) + RANK(CLOSE)), 8)),
                  TS_RANK(DECAY_LINEAR(CORRELATION(TS_RANK(CLOSE, 8), TS_RANK(ADV(60), 21), 8), 7), 3)));
    alpha(89, TS_RANK(DECAY_LINEAR(CORRELATION(LOW * 0.967285 + LOW * 0.03271500000000005, ADV(10), 7), 6), 4) -
                  TS_RANK(DECAY_LINEAR(DELTA(INDUSTRY_NEUTRALIZE(VWAP), 3), 10), 15));
    alpha(90,
          power(RANK(CLOSE - TS_MAX(CLOSE, 5)), TS_RANK(CORRELATION(INDUSTRY_NEUTRALIZE(ADV(40)), LOW, 5), 3)) * -1);
    alpha(91, (TS_RANK(DECAY_LINEAR(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(CLOSE), VOLUME, 10), 16), 4), 5) -
               RANK(DECAY_LINEAR(CORRELATION(VWAP, ADV(30), 4), 3))) *
                  -1);
    // AS_FLOAT turns the comparison into 1.0 or 0.0 before the weighted window. High 14, low 10,
    // close 13 and open 11 compare 25 with 21 and give 0.0.
    alpha(92, MIN(TS_RANK(DECAY_LINEAR(AS_FLOAT((HIGH + LOW) / 2 + CLOSE < LOW + OPEN), 15), 19),
                  TS_RANK(DECAY_LINEAR(CORRELATION(RANK(LOW), RANK(ADV(30)), 8), 7), 7)));
    alpha(93, TS_RANK(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(VWAP), ADV(81), 17), 20), 8) /
                  RANK(DECAY_LINEAR(DELTA(CLOSE * 0.524434 + VWAP * 0.47556600000000004, 3), 16)));
    alpha(
        94,
        power(RANK(VWAP - TS_MIN(VWAP, 12)), TS_RANK(CORRELATION(TS_RANK(VWAP, 20), TS_RANK(ADV(60), 4), 18), 3)) * -1);
    alpha(95, RANK(OPEN - TS_MIN(OPEN, 12)) <
                  TS_RANK(power(RANK(CORRELATION(SUM((HIGH + LOW) / 2, 19), SUM(ADV(40), 19), 13)), 5), 12));
    alpha(96,
          MAX(TS_RANK(DECAY_LINEAR(CORRELATION(RANK(VWAP), RANK(VOLUME), 4), 4), 8),
              TS_RANK(DECAY_LINEAR(TS_ARGMAX(CORRELATION(TS_RANK(CLOSE, 7), TS_RANK(ADV(60), 4), 4), 13), 14), 13)) *
              -1);
    alpha(97, (RANK(DECAY_LINEAR(DELTA(INDUSTRY_NEUTRALIZE(LOW * 0.721001 + VWAP * 0.278999), 3), 20)) -
               TS_RANK(DECAY_LINEAR(TS_RANK(CORRELATION(TS_RANK(LOW, 8), TS_RANK(ADV(60), 17), 5), 19), 16), 7)) *
                  -1);
    alpha(98, RANK(DECAY_LINEAR(CORRELATION(VWAP, SUM(ADV(5), 26), 6), 7)) -
                  RANK(DECAY_LINEAR(TS_RANK(TS_ARGMIN(CORRELATION(RANK(OPEN), RANK(ADV(15)), 21), 9), 7), 8)));
    alpha(99,
          (RANK(CORRELATION(SUM((HIGH + LOW) / 2, 20), SUM(ADV(60), 20), 9)) < RANK(CORRELATION(LOW, VOLUME, 6))) * -1);
    // The volume ratio multiplies the whole difference of the two scaled terms, and the 0 - 1 * in
    // front negates the product.
    alpha(100,
          0 - 1 * ((1.5 * SCALE(INDUSTRY_NEUTRALIZE(
                              INDUSTRY_NEUTRALIZE(RANK((CLOSE - LOW - (HIGH - CLOSE)) / (HIGH - LOW) * VOLUME)))) -
                    SCALE(INDUSTRY_NEUTRALIZE(CORRELATION(CLOSE, RANK(ADV(20)), 5) - RANK(TS_ARGMIN(CLOSE, 30))))) *
                   (VOLUME / ADV(20))));
    // The 0.001 keeps the divisor above 0 when high equals low. Open 10, close 11, high 12 and low
    // 9 give 1 / 3.001, about 0.333.
    alpha(101, (CLOSE - OPEN) / (HIGH - LOW + 0.001));
}

// The order of the steps matters, as later steps look up names bound by earlier ones: the package
// import supplies Pricing and the operators, the base series need those, and the formulas need
// both the series and ADV.
void build_module(py::module_& m) {
    // This is the module's live dictionary, so whatever is stored in it is at once an attribute of
    // the module.
    py::dict globals = m.attr("__dict__");
    Builder s(globals);

    // from kestrium import *
    import_package_names(globals);

    // __all__
    py::list exported;
    // Only the two functions are exported by a star import. ADV, the base series and the numbered
    // alphas remain reachable as attributes.
    exported.append("ALPHA_");
    exported.append("ALPHAS");
    globals["__all__"] = exported;

    // The base series.  Six are the shared field leaves themselves; RETURNS and VWAP are built.
    const Formula Pricing = global("Pricing");
    const Formula Fundamentals = global("Fundamentals");
    // A name that is resolved when RETURNS is built, by which time the assignment below has bound
    // CLOSE.
    const Formula CLOSE = global("CLOSE");
    s.assign("OPEN", attribute(Pricing, "open"));
    s.assign("CLOSE", attribute(Pricing, "close"));
    s.assign("LOW", attribute(Pricing, "low"));
    s.assign("HIGH", attribute(Pricing, "high"));
    s.assign("VOLUME", attribute(Pricing, "volume"));
    // The relative change against the row before: a close of 11 after 10 gives 0.1.
    s.assign("RETURNS", (CLOSE - REF(CLOSE, 1)) / REF(CLOSE, 1));
    s.assign("CAP", attribute(Fundamentals, "market_cap"));
    // Turnover divided by volume is the average price paid: 1000 over 100 gives 10.
    s.assign("VWAP", attribute(Pricing, "total_turnover") / attribute(Pricing, "volume"));

    // Has to come before build_alphas, whose formulas call ADV by name.
    bind_function(m, &ADV_DEF);
    bind_function(m, &ALPHA_DEF);
    bind_function(m, &ALPHAS_DEF);

    build_alphas(s);
}

}  // namespace

KX_MODULE_UNWRAPPED(formulary, build_module)
