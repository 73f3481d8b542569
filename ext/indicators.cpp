// kestrium.indicators: 36 charting indicators.  Each is a function of window parameters that only
// builds a factor expression (or a named record of expressions) from the base series and the
// operators of kestrium.func and kestrium.rolling; nothing is evaluated here.
//
// How the trees are built, and why:
// - Every operator, base series and record type is looked up by name in this module's namespace
//   (then among the builtins) when the indicator runs, so a user who rebinds a name sees it used.
// - Arithmetic, comparisons and & go through the Python number protocol, so a number on the left
//   reaches the node's reflected operator exactly as it does in Python, and operand order and
//   grouping show in the tree as the formula writes them.
// - Steps run in the order Python would evaluate the formula: operands left to right, a name
//   looked up when evaluation reaches it.  C++ leaves the order of function arguments open but
//   evaluates a braced list left to right, so every builder below takes its operands as one
//   braced list.
// - A name bound to a local (RSV, LC, MID, ...) is one node shared wherever it is used; a
//   sub-expression written twice in a formula is built twice.
#include "common/pyhelpers.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------- expression building

py::object steal(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// One operand of a builder: a node, a parameter or a number literal of the formula.
struct Operand {
    py::object obj;
    Operand(py::object value) : obj(std::move(value)) {}
    Operand(int value) : obj(py::int_(value)) {}
    Operand(double value) : obj(py::float_(value)) {}
};
using Operands = std::initializer_list<Operand>;

PyObject* operand(Operands ops, std::size_t i) { return ops.begin()[i].obj.ptr(); }

py::object binary(PyObject* (*op)(PyObject*, PyObject*), Operands ops) {
    return steal(op(operand(ops, 0), operand(ops, 1)));
}
py::object compare(int op, Operands ops) { return steal(PyObject_RichCompare(operand(ops, 0), operand(ops, 1), op)); }

// Named after Python's operator module: add({a, b}) is a + b.
py::object add(Operands ops) { return binary(PyNumber_Add, ops); }
py::object sub(Operands ops) { return binary(PyNumber_Subtract, ops); }
py::object mul(Operands ops) { return binary(PyNumber_Multiply, ops); }
py::object truediv(Operands ops) { return binary(PyNumber_TrueDivide, ops); }
py::object and_(Operands ops) { return binary(PyNumber_And, ops); }
py::object gt(Operands ops) { return compare(Py_GT, ops); }
py::object lt(Operands ops) { return compare(Py_LT, ops); }
py::object le(Operands ops) { return compare(Py_LE, ops); }
py::object ge(Operands ops) { return compare(Py_GE, ops); }
py::object eq(Operands ops) { return compare(Py_EQ, ops); }

// call({f, a, b}) is f(a, b), all arguments by position.
py::object call(Operands ops) {
    const std::size_t n = ops.size() - 1;
    py::tuple args(n);
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* arg = operand(ops, i + 1);
        Py_INCREF(arg);
        PyTuple_SET_ITEM(args.ptr(), i, arg);
    }
    return steal(PyObject_Call(operand(ops, 0), args.ptr(), nullptr));
}

// Looks names up as a Python function of this module would: module globals, then the builtins.
class Names {
public:
    explicit Names(PyObject* module) : globals_(PyModule_GetDict(module)) {}

    py::object operator()(const char* name) const {
        py::str key(name);
        PyObject* value = PyDict_GetItemWithError(globals_, key.ptr());
        if (!value) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyObject* builtins = PyEval_GetBuiltins();
            value = builtins ? PyDict_GetItemWithError(builtins, key.ptr()) : nullptr;
            if (!value) {
                if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.ptr());
                throw py::error_already_set();
            }
        }
        return py::reinterpret_borrow<py::object>(value);
    }

private:
    PyObject* globals_;  // borrowed: the module outlives every call of its functions
};

using Params = const py::object*;

// ---------------------------------------------------------------- the indicators

py::object KDJ(const Names& g, Params p) {
    const py::object &N = p[0], &M1 = p[1], &M2 = p[2];
    py::object RSV = mul({truediv({sub({g("CLOSE"), call({g("LLV"), g("LOW"), N})}),
                                   sub({call({g("HHV"), g("HIGH"), N}), call({g("LLV"), g("LOW"), N})})}),
                          100});
    py::object K = call({g("EMA_CN"), RSV, sub({mul({M1, 2}), 1})});
    py::object D = call({g("EMA_CN"), K, sub({mul({M2, 2}), 1})});
    py::object J = sub({mul({K, 3}), mul({D, 2})});
    return call({g("KDJResult"), K, D, J});
}

// The daily true range: the largest of the day's range and the distances of its high and its low
// from the previous close.  DMI and ATR both spell it out.
py::object true_range(const Names& g) {
    return call({g("MAX"),
                 call({g("MAX"), sub({g("HIGH"), g("LOW")}),
                       call({g("ABS"), sub({g("HIGH"), call({g("REF"), g("CLOSE"), 1})})})}),
                 call({g("ABS"), sub({g("LOW"), call({g("REF"), g("CLOSE"), 1})})})});
}

py::object DMI(const Names& g, Params p) {
    const py::object &M1 = p[0], &M2 = p[1];
    py::object TR = call({g("SUM"), true_range(g), M1});
    py::object HD = sub({g("HIGH"), call({g("REF"), g("HIGH"), 1})});
    py::object LD = sub({call({g("REF"), g("LOW"), 1}), g("LOW")});
    py::object DMP = call({g("SUM"), call({g("IF"), and_({gt({HD, 0}), gt({HD, LD})}), HD, 0}), M1});
    py::object DMM = call({g("SUM"), call({g("IF"), and_({gt({LD, 0}), gt({LD, HD})}), LD, 0}), M1});
    py::object DI1 = truediv({mul({DMP, 100}), TR});
    py::object DI2 = truediv({mul({DMM, 100}), TR});
    py::object ADX = call({g("MA"),
                           mul({truediv({call({g("ABS"), sub({DI2, DI1})}), add({DI1, DI2})}), 100}), M2});
    py::object ADXR = truediv({add({ADX, call({g("REF"), ADX, M2})}), 2});
    return call({g("DMIResult"), DI1, DI2, ADX, ADXR});
}

py::object MACD(const Names& g, Params p) {
    const py::object &SHORT = p[0], &LONG = p[1], &M = p[2];
    py::object DIFF = sub({call({g("EMA_CN"), g("CLOSE"), SHORT}), call({g("EMA_CN"), g("CLOSE"), LONG})});
    py::object DEA = call({g("EMA_CN"), DIFF, M});
    py::object HIST = mul({sub({DIFF, DEA}), 2});
    return call({g("MACDResult"), DIFF, DEA, HIST});
}

py::object RSI(const Names& g, Params p) {
    const py::object& N = p[0];
    py::object LC = call({g("REF"), g("CLOSE"), 1});
    return mul({truediv({call({g("MA"), call({g("MAX"), sub({g("CLOSE"), LC}), 0}), N}),
                         call({g("MA"), call({g("ABS"), sub({g("CLOSE"), LC})}), N})}),
                100});
}

py::object BOLL(const Names& g, Params p) {
    const py::object &N = p[0], &P = p[1];
    py::object MID = call({g("MA"), g("CLOSE"), N});
    py::object UPPER = add({MID, mul({call({g("STD"), g("CLOSE"), N}), P})});
    py::object LOWER = sub({MID, mul({call({g("STD"), g("CLOSE"), N}), P})});
    return call({g("BOLLResult"), UPPER, MID, LOWER});
}

py::object WR(const Names& g, Params p) {
    const py::object& N = p[0];
    return mul({truediv({sub({call({g("HHV"), g("HIGH"), N}), g("CLOSE")}),
                         sub({call({g("HHV"), g("HIGH"), N}), call({g("LLV"), g("LOW"), N})})}),
                100});
}

py::object bias(const Names& g, const py::object& L) {
    return mul({truediv({sub({g("CLOSE"), call({g("MA"), g("CLOSE"), L})}), call({g("MA"), g("CLOSE"), L})}), 100});
}

py::object BIAS(const Names& g, Params p) {
    py::object BIAS1 = bias(g, p[0]);
    py::object BIAS2 = bias(g, p[1]);
    py::object BIAS3 = bias(g, p[2]);
    return call({g("BIASResult"), BIAS1, BIAS2, BIAS3});
}

py::object ASI(const Names& g, Params p) {
    const py::object &M1 = p[0], &M2 = p[1];
    py::object LC = call({g("REF"), g("CLOSE"), 1});
    py::object AA = call({g("ABS"), sub({g("HIGH"), LC})});
    py::object BB = call({g("ABS"), sub({g("LOW"), LC})});
    py::object CC = call({g("ABS"), sub({g("HIGH"), call({g("REF"), g("LOW"), 1})})});
    py::object DD = call({g("ABS"), sub({LC, call({g("REF"), g("OPEN"), 1})})});
    py::object R = call({g("IF"), and_({gt({AA, BB}), gt({AA, CC})}),
                         add({add({AA, truediv({BB, 2})}), truediv({DD, 4})}),
                         call({g("IF"), and_({gt({BB, CC}), gt({BB, AA})}),
                               add({add({BB, truediv({AA, 2})}), truediv({DD, 4})}),
                               add({CC, truediv({DD, 4})})})});
    // Kept as written: LC is subtracted and added back.
    py::object X = sub({add({add({sub({g("CLOSE"), LC}), truediv({sub({g("CLOSE"), g("OPEN")}), 2})}), LC}),
                        call({g("REF"), g("OPEN"), 1})});
    py::object SI = mul({truediv({mul({X, 16}), R}), call({g("MAX"), AA, BB})});
    py::object ASI_ = call({g("SUM"), SI, M1});
    py::object ASIT = call({g("MA"), ASI_, M2});
    return call({g("ASIResult"), ASI_, ASIT});
}

py::object VR(const Names& g, Params p) {
    const py::object &M1 = p[0], &M = p[1];
    py::object LC = call({g("REF"), g("CLOSE"), 1});
    // A day whose close equals the previous close counts with the down days.
    py::object VR_ = mul({truediv({call({g("SUM"), call({g("IF"), gt({g("CLOSE"), LC}), g("VOL"), 0}), M1}),
                                   call({g("SUM"), call({g("IF"), le({g("CLOSE"), LC}), g("VOL"), 0}), M1})}),
                          100});
    py::object MAVR = call({g("MA"), VR_, M});
    return call({g("VRResult"), VR_, MAVR});
}

py::object ARBR(const Names& g, Params p) {
    const py::object& M1 = p[0];
    py::object AR = mul({truediv({call({g("SUM"), sub({g("HIGH"), g("OPEN")}), M1}),
                                  call({g("SUM"), sub({g("OPEN"), g("LOW")}), M1})}),
                         100});
    py::object BR = mul(
        {truediv({call({g("SUM"), call({g("MAX"), 0, sub({g("HIGH"), call({g("REF"), g("CLOSE"), 1})})}), M1}),
                  call({g("SUM"), call({g("MAX"), 0, sub({call({g("REF"), g("CLOSE"), 1}), g("LOW")})}), M1})}),
         100});
    return call({g("ARBRResult"), AR, BR});
}

py::object DPO(const Names& g, Params p) {
    const py::object &M1 = p[0], &M2 = p[1], &M3 = p[2];
    py::object DPO_ = sub({g("CLOSE"), call({g("REF"), call({g("MA"), g("CLOSE"), M1}), M2})});
    py::object MADPO = call({g("MA"), DPO_, M3});
    return call({g("DPOResult"), DPO_, MADPO});
}

py::object TRIX(const Names& g, Params p) {
    const py::object &M1 = p[0], &M2 = p[1];
    py::object TR = call({g("EMA_CN"), call({g("EMA_CN"), call({g("EMA_CN"), g("CLOSE"), M1}), M1}), M1});
    py::object TRIX_ = mul({truediv({sub({TR, call({g("REF"), TR, 1})}), call({g("REF"), TR, 1})}), 100});
    py::object MATRIX = call({g("MA"), TRIX_, M2});
    return call({g("TRIXResult"), TRIX_, MATRIX});
}

// (MA(CLOSE, a) + MA(CLOSE, b) + MA(CLOSE, c) + MA(CLOSE, d)) / 4, added from the left.
py::object mean_of_four_averages(const Names& g, Params windows) {
    py::object total = call({g("MA"), g("CLOSE"), windows[0]});
    for (int i = 1; i < 4; ++i) total = add({total, call({g("MA"), g("CLOSE"), windows[i]})});
    return truediv({total, 4});
}

py::object BBIBOLL(const Names& g, Params p) {
    const py::object &M = p[4], &N = p[5];
    py::object BBIBOLL_ = mean_of_four_averages(g, p);
    py::object UP = add({BBIBOLL_, mul({M, call({g("STD"), BBIBOLL_, N})})});
    py::object DOWN = sub({BBIBOLL_, mul({M, call({g("STD"), BBIBOLL_, N})})});
    return call({g("BBIBOLLResult"), BBIBOLL_, UP, DOWN});
}

py::object MCST(const Names& g, Params) {
    // The weight is a node, so DMA smooths with a per-day weight.
    return call({g("DMA"), truediv({g("TURNOVER"), g("VOL")}), truediv({mul({100, g("VOL")}), g("CAPITAL")})});
}

py::object OBOS(const Names& g, Params p) {
    const py::object& N = p[0];
    return call({g("SUM"), call({g("IF"), gt({g("CLOSE"), call({g("REF"), g("CLOSE"), 1})}), 1, -1}), N});
}

py::object LWR(const Names& g, Params p) {
    const py::object &N = p[0], &M1 = p[1], &M2 = p[2];
    py::object RSV = mul({truediv({sub({call({g("HHV"), g("HIGH"), N}), g("CLOSE")}),
                                   sub({call({g("HHV"), g("HIGH"), N}), call({g("LLV"), g("LOW"), N})})}),
                          100});
    py::object LWR1 = call({g("SMA_CN"), RSV, M1, 1});
    py::object LWR2 = call({g("SMA_CN"), LWR1, M2, 1});
    return call({g("LWRResult"), LWR1, LWR2});
}

py::object ACCER(const Names& g, Params p) {
    const py::object& N = p[0];
    return truediv({call({g("SLOPE"), g("CLOSE"), N}), g("CLOSE")});
}

py::object CYF(const Names& g, Params p) {
    const py::object& N = p[0];
    return sub({100, truediv({100, add({1, call({g("EMA_CN"), truediv({g("VOL"), g("CAPITAL")}), N})})})});
}

py::object FSL(const Names& g, Params) {
    py::object SWL = truediv(
        {add({mul({call({g("EMA_CN"), g("CLOSE"), 5}), 7}), mul({call({g("EMA_CN"), g("CLOSE"), 10}), 3})}), 10});
    // The weight is a node never below 1 where defined; the recursion is kept as the formula has it.
    py::object SWS = call({g("DMA"), call({g("EMA_CN"), g("CLOSE"), 12}),
                           call({g("MAX"), 1,
                                 mul({100, truediv({call({g("SUM"), g("VOL"), 5}), mul({3, g("CAPITAL")})})})})});
    return call({g("FSLResult"), SWL, SWS});
}

py::object ADTM(const Names& g, Params p) {
    const py::object &N = p[0], &M = p[1];
    py::object DTM = call({g("IF"), le({g("OPEN"), call({g("REF"), g("OPEN"), 1})}), 0,
                           call({g("MAX"), sub({g("HIGH"), g("OPEN")}),
                                 sub({g("OPEN"), call({g("REF"), g("OPEN"), 1})})})});
    py::object DBM = call({g("IF"), ge({g("OPEN"), call({g("REF"), g("OPEN"), 1})}), 0,
                           call({g("MAX"), sub({g("OPEN"), g("LOW")}),
                                 sub({g("OPEN"), call({g("REF"), g("OPEN"), 1})})})});
    py::object STM = call({g("SUM"), DTM, N});
    py::object SBM = call({g("SUM"), DBM, N});
    py::object ADTM_ = call({g("IF"), gt({STM, SBM}), truediv({sub({STM, SBM}), STM}),
                             call({g("IF"), eq({STM, SBM}), 0, truediv({sub({STM, SBM}), SBM})})});
    py::object MAADTM = call({g("MA"), ADTM_, M});
    return call({g("ADTMResult"), ADTM_, MAADTM});
}

py::object ATR(const Names& g, Params p) {
    const py::object &N = p[0], &M = p[1];
    // TR holds the true range summed over M days, and ATR the N-day average of that sum.
    py::object TR = call({g("SUM"), true_range(g), M});
    py::object ATR_ = call({g("MA"), TR, N});
    return call({g("ATRResult"), TR, ATR_});
}

py::object DKX(const Names& g, Params p) {
    const py::object& M = p[0];
    py::object MID = truediv({add({add({add({mul({3, g("CLOSE")}), g("LOW")}), g("OPEN")}), g("HIGH")}), 6});
    // Weights 20 down to 2 on the lags 0 to 18, then weight 1 on the lag 20: no term has the lag 19.
    py::object total = mul({20, MID});
    for (int lag = 1; lag <= 18; ++lag) total = add({total, mul({20 - lag, call({g("REF"), MID, lag})})});
    total = add({total, call({g("REF"), MID, 20})});
    py::object DKX_ = truediv({total, 210});
    py::object MADKX = call({g("MA"), DKX_, M});
    return call({g("DKXResult"), DKX_, MADKX});
}

py::object TAPI(const Names& g, Params p) {
    const py::object& M = p[0];
    py::object TAPI_ = truediv({g("TURNOVER"), g("CLOSE")});
    py::object MATAPI = call({g("MA"), TAPI_, M});
    return call({g("TAPIResult"), TAPI_, MATAPI});
}

py::object OSC(const Names& g, Params p) {
    const py::object& N = p[0];
    return mul({100, sub({g("CLOSE"), call({g("MA"), g("CLOSE"), N})})});
}

py::object typical_price(const Names& g) { return truediv({add({add({g("HIGH"), g("LOW")}), g("CLOSE")}), 3}); }

py::object CCI(const Names& g, Params p) {
    const py::object& N = p[0];
    py::object TYP = typical_price(g);
    return truediv({sub({TYP, call({g("MA"), TYP, N})}), mul({0.015, call({g("AVEDEV"), TYP, N})})});
}

py::object ROC(const Names& g, Params p) {
    const py::object& N = p[0];
    return truediv({mul({100, sub({g("CLOSE"), call({g("REF"), g("CLOSE"), N})})}), call({g("REF"), g("CLOSE"), N})});
}

py::object MFI(const Names& g, Params p) {
    const py::object& N = p[0];
    py::object TYP = typical_price(g);
    // Both comparisons are strict: a day whose typical price is unchanged adds to neither sum.
    py::object V1 = truediv(
        {call({g("SUM"), call({g("IF"), gt({TYP, call({g("REF"), TYP, 1})}), mul({TYP, g("VOL")}), 0}), N}),
         call({g("SUM"), call({g("IF"), lt({TYP, call({g("REF"), TYP, 1})}), mul({TYP, g("VOL")}), 0}), N})});
    return sub({100, truediv({100, add({1, V1})})});
}

py::object MTM(const Names& g, Params p) {
    const py::object &N = p[0], &M = p[1];
    py::object MTM_ = sub({g("CLOSE"), call({g("REF"), g("CLOSE"), N})});
    py::object MAMTM = call({g("MA"), MTM_, M});
    return call({g("MTMResult"), MTM_, MAMTM});
}

py::object MARSI(const Names& g, Params p) {
    const py::object& N = p[0];
    py::object LC = call({g("REF"), g("CLOSE"), 1});
    py::object RSI_ = mul({truediv({call({g("SMA_CN"), call({g("MAX"), sub({g("CLOSE"), LC}), 0}), N, 1}),
                                    call({g("SMA_CN"), call({g("ABS"), sub({g("CLOSE"), LC})}), N, 1})}),
                           100});
    return call({g("MA"), RSI_, N});
}

py::object SKD(const Names& g, Params p) {
    const py::object &N = p[0], &M = p[1];
    py::object LOWV = call({g("LLV"), g("LOW"), N});
    py::object HIGHV = call({g("HHV"), g("HIGH"), N});
    py::object RSV = mul({truediv({sub({g("CLOSE"), LOWV}), sub({HIGHV, LOWV})}), 100});
    py::object SKD_K = call({g("EMA_CN"), call({g("EMA_CN"), RSV, M}), M});
    py::object SKD_D = call({g("MA"), SKD_K, M});
    return call({g("SKDResult"), SKD_K, SKD_D});
}

py::object UDL(const Names& g, Params p) {
    const py::object& M = p[4];
    py::object UDL_ = mean_of_four_averages(g, p);
    py::object MAUDL = call({g("MA"), UDL_, M});
    return call({g("UDLResult"), UDL_, MAUDL});
}

py::object CR(const Names& g, Params p) {
    const py::object& N = p[0];
    py::object MID = truediv({call({g("REF"), add({g("HIGH"), g("LOW")}), 1}), 2});
    py::object CR_ = mul({truediv({call({g("SUM"), call({g("MAX"), 0, sub({g("HIGH"), MID})}), N}),
                                   call({g("SUM"), call({g("MAX"), 0, sub({MID, g("LOW")})}), N})}),
                          100});
    // MACRk: the Mk-day average of CR lagged by 1 + int(Mk / 2.5) days.
    py::object MACR[4];
    for (int k = 0; k < 4; ++k) {
        const py::object& Mk = p[1 + k];
        MACR[k] = call({g("REF"), call({g("MA"), CR_, Mk}), add({1, call({g("int"), truediv({Mk, 2.5})})})});
    }
    return call({g("CRResult"), CR_, MACR[0], MACR[1], MACR[2], MACR[3]});
}

py::object MASS(const Names& g, Params p) {
    const py::object &N1 = p[0], &N2 = p[1], &M = p[2];
    py::object MASS_ = call({g("SUM"),
                             truediv({call({g("MA"), sub({g("HIGH"), g("LOW")}), N1}),
                                      call({g("MA"), call({g("MA"), sub({g("HIGH"), g("LOW")}), N1}), N1})}),
                             N2});
    py::object MAMASS = call({g("MA"), MASS_, M});
    return call({g("MASSResult"), MASS_, MAMASS});
}

py::object PSY(const Names& g, Params p) {
    const py::object &M = p[0], &N = p[1];
    py::object PSY_ =
        mul({truediv({call({g("COUNT"), gt({g("CLOSE"), call({g("REF"), g("CLOSE"), 1})}), N}), N}), 100});
    py::object MAPSY = call({g("MA"), PSY_, M});
    return call({g("PSYResult"), PSY_, MAPSY});
}

py::object PCNT(const Names& g, Params) {
    // Relative to the current close, not the previous one.
    return mul({truediv({sub({g("CLOSE"), call({g("REF"), g("CLOSE"), 1})}), g("CLOSE")}), 100});
}

py::object CYR(const Names& g, Params p) {
    const py::object &N = p[0], &M = p[1];
    py::object DIVE = truediv({mul({0.01, call({g("EMA_CN"), g("TURNOVER"), N})}), call({g("EMA_CN"), g("VOL"), N})});
    py::object CYR_ = mul({sub({truediv({DIVE, call({g("REF"), DIVE, 1})}), 1}), 100});
    py::object MACYR = call({g("MA"), CYR_, M});
    return call({g("CYRResult"), CYR_, MACYR});
}

// ---------------------------------------------------------------- the function table

constexpr int MAX_PARAMS = 6;
constexpr int MAX_FIELDS = 5;

struct Param {
    const char* name;
    int default_value;
};

struct Indicator {
    const char* name;
    const char* doc;
    int n_params;
    Param params[MAX_PARAMS];
    const char* record;  // the record type returned, or nullptr for a single node
    int n_fields;
    const char* fields[MAX_FIELDS];
    py::object (*build)(const Names&, Params);
};

// In the order the module defines them (MTM before MARSI); each record type is created just before
// the function that returns it.
const Indicator INDICATORS[] = {
    {"KDJ", "随机波动指标", 3, {{"N", 9}, {"M1", 3}, {"M2", 3}}, "KDJResult", 3, {"K", "D", "J"}, KDJ},
    {"DMI", "\n    DMI 趋向指标\n    ", 2, {{"M1", 14}, {"M2", 6}}, "DMIResult", 4, {"DI1", "DI2", "ADX", "ADXR"}, DMI},
    {"MACD", "\n    MACD 指数平滑移动平均线\n    ", 3, {{"SHORT", 12}, {"LONG", 26}, {"M", 9}}, "MACDResult", 3,
     {"DIFF", "DEA", "HIST"}, MACD},
    {"RSI", "\n    RSI 相对强弱指标\n    ", 1, {{"N", 6}}, nullptr, 0, {}, RSI},
    {"BOLL", "\n    BOLL 布林带\n    ", 2, {{"N", 20}, {"P", 2}}, "BOLLResult", 3, {"UPPER", "MID", "LOWER"}, BOLL},
    {"WR", "\n    W&R 威廉指标\n    ", 1, {{"N", 10}}, nullptr, 0, {}, WR},
    {"BIAS", "\n    BIAS 乖离率\n    ", 3, {{"L1", 5}, {"L4", 3}, {"L5", 10}}, "BIASResult", 3,
     {"BIAS1", "BIAS2", "BIAS3"}, BIAS},
    {"ASI", "\n    ASI 震动升降指标\n    ", 2, {{"M1", 26}, {"M2", 10}}, "ASIResult", 2, {"ASI", "ASIT"}, ASI},
    {"VR", "\n    VR容量比率\n    ", 2, {{"M1", 26}, {"M", 6}}, "VRResult", 2, {"VR", "MAVR"}, VR},
    {"ARBR", "\n    ARBR人气意愿指标\n    ", 1, {{"M1", 26}}, "ARBRResult", 2, {"AR", "BR"}, ARBR},
    {"DPO", "区间震荡线", 3, {{"M1", 20}, {"M2", 10}, {"M3", 6}}, "DPOResult", 2, {"DPO", "MADPO"}, DPO},
    {"TRIX", "三重指数平均移动平均", 2, {{"M1", 12}, {"M2", 20}}, "TRIXResult", 2, {"TRIX", "MATRIX"}, TRIX},
    {"BBIBOLL", "多空指标", 6, {{"M1", 3}, {"M2", 6}, {"M3", 12}, {"M4", 24}, {"M", 6}, {"N", 11}}, "BBIBOLLResult", 3,
     {"BBIBOLL", "BBIBOLL_UP", "BBIBOLL_DOWN"}, BBIBOLL},
    {"MCST", "市场成本", 0, {}, nullptr, 0, {}, MCST},
    {"OBOS", "超买超卖指标", 1, {{"N", 10}}, nullptr, 0, {}, OBOS},
    {"LWR", "LWR威廉指标", 3, {{"N", 9}, {"M1", 3}, {"M2", 3}}, "LWRResult", 2, {"LWR1", "LWR2"}, LWR},
    {"ACCER", "幅度涨速", 1, {{"N", 8}}, nullptr, 0, {}, ACCER},
    {"CYF", "市场能量 CYF", 1, {{"N", 21}}, nullptr, 0, {}, CYF},
    {"FSL", "分水岭", 0, {}, "FSLResult", 2, {"SWL", "SWS"}, FSL},
    {"ADTM", "动态买卖气指标 ADTM", 2, {{"N", 23}, {"M", 8}}, "ADTMResult", 2, {"ADTM", "MAADTM"}, ADTM},
    {"ATR", "真实波幅 ATR", 2, {{"N", 23}, {"M", 9}}, "ATRResult", 2, {"TR", "ATR"}, ATR},
    {"DKX", "多空线", 1, {{"M", 10}}, "DKXResult", 2, {"DKX", "MADKX"}, DKX},
    {"TAPI", "加权指数成交值", 1, {{"M", 6}}, "TAPIResult", 2, {"TAPI", "MATAPI"}, TAPI},
    {"OSC", "变动速率线", 1, {{"N", 10}}, nullptr, 0, {}, OSC},
    {"CCI", "商品路径指标", 1, {{"N", 14}}, nullptr, 0, {}, CCI},
    {"ROC", "变形率指标", 1, {{"N", 12}}, nullptr, 0, {}, ROC},
    {"MFI", "资金流量指标", 1, {{"N", 14}}, nullptr, 0, {}, MFI},
    {"MTM", "动量线", 2, {{"N", 14}, {"M", 6}}, "MTMResult", 2, {"MTM", "MAMTM"}, MTM},
    {"MARSI", "相对强弱平均线", 1, {{"N", 6}}, nullptr, 0, {}, MARSI},
    {"SKD", "慢速随机指标", 2, {{"N", 9}, {"M", 3}}, "SKDResult", 2, {"SKD_K", "SKD_D"}, SKD},
    {"UDL", "引力线", 5, {{"N1", 3}, {"N2", 5}, {"N3", 10}, {"N4", 20}, {"M", 6}}, "UDLResult", 2, {"UDL", "MAUDL"}, UDL},
    {"CR", "CR指标", 5, {{"N", 26}, {"M1", 10}, {"M2", 20}, {"M3", 40}, {"M4", 62}}, "CRResult", 5,
     {"CR", "MACR1", "MACR2", "MACR3", "MACR4"}, CR},
    {"MASS", "梅斯线", 3, {{"N1", 9}, {"N2", 25}, {"M", 6}}, "MASSResult", 2, {"MASS", "MAMASS"}, MASS},
    {"PSY", "心理线", 2, {{"M", 12}, {"N", 9}}, "PSYResult", 2, {"PSY", "MAPSY"}, PSY},
    {"PCNT", "幅度比", 0, {}, nullptr, 0, {}, PCNT},
    {"CYR", "市场强弱", 2, {{"N", 13}, {"M", 5}}, "CYRResult", 2, {"CYR", "MACYR"}, CYR},
};
constexpr std::size_t N_INDICATORS = sizeof(INDICATORS) / sizeof(INDICATORS[0]);

const char* const EXPORTS[] = {
    "KDJ", "DMI", "MACD", "RSI",  "BOLL", "WR",   "BIAS", "ASI",   "VR",  "ARBR", "DPO", "TRIX",
    "BBIBOLL", "MCST", "OBOS", "LWR", "ACCER", "CYF", "FSL", "ADTM", "ATR", "DKX", "TAPI", "OSC",
    "CCI", "ROC", "MFI", "MARSI", "MTM", "SKD", "UDL", "CR", "MASS", "PSY", "PCNT", "CYR",
};

// ---------------------------------------------------------------- calling convention

// Binds the call's arguments to the indicator's parameters; false with a TypeError set when the
// call does not fit.  Keywords are matched in the order given, defaults fill the rest.
bool bind_arguments(const Indicator& ind, PyObject* args, PyObject* kwargs, py::object (&values)[MAX_PARAMS]) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const bool has_keywords = kwargs && PyDict_GET_SIZE(kwargs) != 0;
    if (ind.n_params == 0) {
        if (has_keywords) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", ind.name);
            return false;
        }
        if (nargs != 0) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", ind.name, nargs);
            return false;
        }
        return true;
    }
    if (nargs > ind.n_params) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", ind.name,
                     "at most", (Py_ssize_t)ind.n_params, ind.n_params == 1 ? "" : "s", nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args, i));
    if (has_keywords) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", ind.name);
                return false;
            }
            int index = -1;
            for (int i = 0; i < ind.n_params && index < 0; ++i) {
                if (PyUnicode_CompareWithASCIIString(key, ind.params[i].name) == 0) index = i;
            }
            if (index < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", ind.name, key);
                return false;
            }
            if (index < nargs) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", ind.name, key);
                return false;
            }
            values[index] = py::reinterpret_borrow<py::object>(value);
        }
    }
    for (int i = 0; i < ind.n_params; ++i) {
        if (!values[i]) values[i] = py::int_(ind.params[i].default_value);
    }
    return true;
}

PyObject* run(const Indicator& ind, PyObject* module, PyObject* args, PyObject* kwargs) {
    try {
        py::object values[MAX_PARAMS];
        if (!bind_arguments(ind, args, kwargs, values)) return nullptr;
        return ind.build(Names(module), values).release().ptr();
    } catch (...) {
        kx::set_error_from_current_exception();
    }
    return nullptr;
}

template <std::size_t I>
PyObject* entry(PyObject* module, PyObject* args, PyObject* kwargs) {
    return run(INDICATORS[I], module, args, kwargs);
}

template <std::size_t... I>
constexpr auto make_entries(std::index_sequence<I...>) {
    using Entry = PyObject* (*)(PyObject*, PyObject*, PyObject*);
    return std::array<Entry, sizeof...(I)>{&entry<I>...};
}

// The functions keep pointers to their method records and texts for the life of the process.
PyMethodDef METHODS[N_INDICATORS];
std::string METHOD_DOCS[N_INDICATORS];

// "NAME(P=default, ...)\n--\n\n" in front of the docstring gives the function a signature for
// inspect and help(); __doc__ still reads exactly the docstring.
std::string doc_with_signature(const Indicator& ind) {
    std::string text = std::string(ind.name) + "(";
    for (int i = 0; i < ind.n_params; ++i) {
        if (i) text += ", ";
        text += std::string(ind.params[i].name) + "=" + std::to_string(ind.params[i].default_value);
    }
    return text + ")\n--\n\n" + ind.doc;
}

}  // namespace

PYBIND11_MODULE(indicators, m) {
    KX_MODULE_OPTIONS;

    m.attr("namedtuple") = py::module_::import("collections").attr("namedtuple");
    m.attr("Factor") = py::module_::import("kestrium.ruva").attr("Factor");
    kx::import_public_names(m, "kestrium.rolling");
    kx::import_public_names(m, "kestrium.func");
    m.attr("AVEDEV") = py::module_::import("kestrium.rolling").attr("AVEDEV");

    py::list exports;
    for (const char* name : EXPORTS) exports.append(name);
    m.attr("__all__") = exports;

    // The shared leaves of the data fields: Factor hands out one leaf per field name per process.
    const std::pair<const char*, const char*> base_series[] = {
        {"CLOSE", "close"}, {"OPEN", "open"}, {"HIGH", "high"}, {"LOW", "low"},
        {"VOL", "volume"},  {"TURNOVER", "total_turnover"}, {"CAPITAL", "capital"},
    };
    for (const auto& [name, field] : base_series) m.attr(name) = m.attr("Factor")(field);

    static const auto entries = make_entries(std::make_index_sequence<N_INDICATORS>{});
    py::object module_name = m.attr("__name__");
    for (std::size_t i = 0; i < N_INDICATORS; ++i) {
        const Indicator& ind = INDICATORS[i];
        if (ind.record) {
            py::list fields;
            for (int f = 0; f < ind.n_fields; ++f) fields.append(ind.fields[f]);
            // module= so the record types pickle and show under this module.
            m.attr(ind.record) = m.attr("namedtuple")(ind.record, fields, py::arg("module") = module_name);
        }
        METHOD_DOCS[i] = doc_with_signature(ind);
        METHODS[i] = PyMethodDef{ind.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entries[i])),
                                 METH_VARARGS | METH_KEYWORDS, METHOD_DOCS[i].c_str()};
        m.attr(ind.name) = steal(PyCFunction_NewEx(&METHODS[i], m.ptr(), module_name.ptr()));
    }
}
