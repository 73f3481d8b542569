// Binding helpers shared by every extension module.
//
// Node classes are ordinary Python types created at import with type(name, bases, ns):
// they must derive from the Python base classes of kestrium.interface, and users subclass
// them without running any base __init__, which a pybind11 class_ cannot tolerate.
// Methods are C++ functions bound as Python methods; state lives in instance attributes.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/numpy.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

namespace kx {
namespace py = pybind11;

// Every module starts its PYBIND11_MODULE body with KX_MODULE_OPTIONS so docstrings read exactly as
// written (no generated signature line in front of them).
#define KX_MODULE_OPTIONS          \
    py::options kx_module_options; \
    kx_module_options.disable_function_signatures()

// A module whose body is `build(py::module_&)` and whose failed import ends with the very exception
// that was raised (PYBIND11_MODULE would wrap it in an ImportError "initialization failed"); the
// import system then discards the half-filled module.
#define KX_MODULE_UNWRAPPED(name, build)                                                              \
    static int kx_exec_##name(PyObject* module) {                                                     \
        try {                                                                                         \
            py::module_ m = py::reinterpret_borrow<py::module_>(module);                              \
            build(m);                                                                                 \
            return 0;                                                                                 \
        } catch (...) {                                                                               \
            ::kx::set_error_from_current_exception();                                                 \
        }                                                                                             \
        return -1;                                                                                    \
    }                                                                                                 \
    static PyModuleDef_Slot kx_slots_##name[] = {{Py_mod_exec, (void*)kx_exec_##name}, {0, nullptr}}; \
    static PyModuleDef kx_def_##name = {PyModuleDef_HEAD_INIT, #name,   nullptr, 0,      nullptr,     \
                                        kx_slots_##name,       nullptr, nullptr, nullptr};            \
    PyMODINIT_FUNC PyInit_##name(void) { return PyModuleDef_Init(&kx_def_##name); }

// ---------------------------------------------------------------- raw calls

// The new reference a raw C API call returns, or its Python error raised.
inline py::object steal_or_throw(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// a <op> b as the interpreter answers it (Py_LT, Py_EQ, ...): an object, such as an array of truth values,
// where pybind11's comparison operators give a bool.
inline py::object compare(py::handle a, py::handle b, int op) {
    return steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

// ---------------------------------------------------------------- imports

// A value made once per process by a maker that may run Python, and so let other threads run
// meanwhile.  A thread that finds it being made waits with the GIL released, so that the maker can
// take the GIL back: a function-local static whose initialiser runs Python would be waited for
// with the GIL held, a deadlock.  Never destroyed (it may hold Python objects).  Used with the GIL
// held.
template <class T>
class MadeOnce {
  public:
    template <class Make>
    T& get(Make&& make) {
        if (!made_.load(std::memory_order_acquire)) {
            py::gil_scoped_release nogil;
            std::call_once(once_, [&] {
                py::gil_scoped_acquire gil;
                new (storage_) T(make());
                made_.store(true, std::memory_order_release);
            });
        }
        return *reinterpret_cast<T*>(storage_);
    }

  private:
    alignas(T) unsigned char storage_[sizeof(T)] = {};
    std::once_flag once_;
    std::atomic<bool> made_{false};
};

// The one way to cache looked-up Python objects: a module, or a module attribute, looked up once per
// process at its first use and kept for its lifetime.  The reference is deliberately leaked: releasing
// it during interpreter shutdown would run after finalisation.
inline py::handle cached_attr(const char* module, const char* name) {
    py::object found = py::module_::import(module);
    if (name) found = found.attr(name);
    return found.release();
}

#define KX_CACHED_ATTR(module, name)                                                         \
    ([]() -> py::handle {                                                                    \
        static ::kx::MadeOnce<PyObject*> cached;                                             \
        return py::handle(cached.get([] { return ::kx::cached_attr(module, name).ptr(); })); \
    }())

#define KX_CACHED_MODULE(module) KX_CACHED_ATTR(module, nullptr)

// A module, or nothing when it cannot be imported (a package only partly built).
inline py::object optional_module(const char* name) {
    try {
        return py::module_::import(name);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return py::object();
    }
}

// `module.name`, following a dotted name through attributes; nothing when the module is missing.
inline py::object optional_attr(const char* module, const char* name) {
    py::object found = optional_module(module);
    if (!found) return found;
    std::string path = name;
    for (size_t begin = 0;;) {
        const size_t dot = path.find('.', begin);
        found = found.attr(py::str(path.substr(begin, dot == std::string::npos ? dot : dot - begin)));
        if (dot == std::string::npos) return found;
        begin = dot + 1;
    }
}

// `from <source> import *` into module `m`: the names of the source's __all__ or, without one, every
// name that does not begin with an underscore, bound in `m` to the source's objects.
inline void import_public_names(py::module_& m, const char* source) {
    py::module_ src = py::module_::import(source);
    py::object names;
    if (py::hasattr(src, "__all__")) {
        names = src.attr("__all__");
    } else {
        py::list public_names;
        for (py::handle name : src.attr("__dict__")) {
            if (!name.attr("startswith")("_").cast<bool>()) public_names.append(name);
        }
        names = public_names;
    }
    for (py::handle name : names) py::setattr(m, name, src.attr(name));
}

// `item in container`, as the `in` operator tests it (sequences, mappings, sets, pandas objects).
inline bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

inline py::handle abstract_factor_class() { return KX_CACHED_ATTR("kestrium.interface", "AbstractFactor"); }

inline bool is_node(py::handle value) {
    int r = PyObject_IsInstance(value.ptr(), abstract_factor_class().ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// ---------------------------------------------------------------- classes

// Creates a Python class `name` deriving from `bases`, registered in module `m`.  A doc made by kx::doc gives
// the constructor its signature: CPython reads a type's text signature from the docstring the type was created
// with, so the class is created with the whole doc and __doc__ is then set to the text after the signature line.
inline py::object make_class(py::module_& m, const char* name, py::tuple bases, const char* doc = nullptr) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    if (doc) ns["__doc__"] = py::str(doc);
    py::object cls = py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type)(name, bases, ns);
    const char* line_end = doc ? std::strchr(doc, '\n') : nullptr;
    if (line_end && line_end > doc && line_end[-1] == ')' && std::strncmp(line_end, "\n--\n\n", 5) == 0) {
        const char* text = line_end + 5;
        cls.attr("__doc__") = *text ? py::object(py::str(text)) : py::object(py::none());
    }
    m.attr(name) = cls;
    return cls;
}

// Binds `f` (first parameter: the instance as py::object) as method `name` of `cls`.
template <class F, class... Extra>
void def_method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
    // pybind11 treats functions named __init__ as constructors of its own classes; these classes
    // are plain Python types, so the initialiser is bound under another name and stored as __init__.
    const bool is_init = std::string(name) == "__init__";
    py::cpp_function fn(std::forward<F>(f), py::name(is_init ? "initialise" : name), py::is_method(cls), extra...);
    py::setattr(cls, name, fn);
}

// A read-only property computed by `getter(self)`.
template <class F>
void def_property(py::handle cls, const char* name, F&& getter, const char* doc = nullptr) {
    py::cpp_function fget(std::forward<F>(getter), py::name(name));
    py::object prop = py::reinterpret_borrow<py::object>((PyObject*)&PyProperty_Type)(
        fget, py::none(), py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
    py::setattr(cls, name, prop);
}

// A static method: a plain function reachable through the class and its instances.
template <class F, class... Extra>
py::object def_static(py::handle cls, const char* name, F&& f, const Extra&... extra) {
    py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
    py::object sm = py::reinterpret_borrow<py::object>((PyObject*)&PyStaticMethod_Type)(fn);
    py::setattr(cls, name, sm);
    return fn;
}

// Identity hash, as the built-in id() gives it.
inline Py_ssize_t identity_hash(py::handle self) { return (Py_ssize_t)(intptr_t)self.ptr(); }

// ---------------------------------------------------------------- checks and messages

// The interpreter's truth value of an object a caller holds only a handle to (py::bool_ takes objects).
inline bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The interpreter's int type: True and False pass (they are ints), floats and numpy integers do not.
inline bool is_py_int(py::handle value) { return PyLong_Check(value.ptr()); }

// Preconditions stated as assertions: a bare AssertionError, always checked.
[[noreturn]] inline void raise_assertion() {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}
inline void check(bool condition) {
    if (!condition) raise_assertion();
}

[[noreturn]] inline void raise_value_error(const std::string& message) { throw py::value_error(message); }

// The longest look-back a node may have, in trading days (2**62, far beyond any market's history;
// kestrium.interface.MAX_LOOKBACK).  Look-backs add up along an expression and the evaluator adds a
// warm-up to them in 64-bit arithmetic: the bound keeps every such sum representable.
inline constexpr long long kMaxLookback = 1LL << 62;

// Refuses a node whose look-back (a Python int) exceeds kMaxLookback; `cause` names the argument
// that made it so, e.g. "window 9223372036854775807": a text, or a function making it, called
// only for the error (a large expression's repr is long to make).
template <class Cause>
inline void check_lookback(py::handle lookback, const Cause& cause) {
    const int too_long = PyObject_RichCompareBool(lookback.ptr(), py::int_(kMaxLookback).ptr(), Py_GT);
    if (too_long < 0) throw py::error_already_set();
    if (!too_long) return;
    std::string text;
    if constexpr (std::is_invocable_v<const Cause&>)
        text = cause();
    else
        text = cause;
    raise_value_error(text + " is too large: look-backs beyond 2**62 trading days cannot be evaluated");
}

// Raises `exc_class(message)` for a Python exception class such as KestriumUserException.
[[noreturn]] inline void raise_python(py::handle exc_class, const std::string& message) {
    PyErr_SetObject(exc_class.ptr(), py::str(message).ptr());
    throw py::error_already_set();
}

// Inside a catch block of a raw C entry point: sets the Python error for the exception being
// handled, so it reaches the caller as the same Python exception pybind11 would raise.
inline void set_error_from_current_exception() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

// A warning through the warnings module (UserWarning unless a category is given).
inline void warn(const std::string& message, PyObject* category = PyExc_UserWarning, int stacklevel = 1) {
    if (PyErr_WarnEx(category, message.c_str(), stacklevel) < 0) throw py::error_already_set();
}

// One line on sys.stdout (through print, so redirected stdout sees it).
inline void print_line(const std::string& text) { py::print(text); }

// str.format through the interpreter, so {!r} and friends behave exactly as in Python.
template <class... Args>
std::string format(const char* pattern, Args&&... args) {
    return py::str(pattern).attr("format")(std::forward<Args>(args)...).template cast<std::string>();
}

// numpy's floating-point warnings silenced for one scope (invalid values and divisions that the
// caller's results show as NaN anyway).
struct QuietFloatingPoint {
    py::object state;
    QuietFloatingPoint() : state(py::module_::import("numpy").attr("errstate")(py::arg("all") = "ignore")) {
        state.attr("__enter__")();
    }
    ~QuietFloatingPoint() {
        try {
            state.attr("__exit__")(py::none(), py::none(), py::none());
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("numpy.errstate");
        }
    }
    QuietFloatingPoint(const QuietFloatingPoint&) = delete;
    QuietFloatingPoint& operator=(const QuietFloatingPoint&) = delete;
};

// ---------------------------------------------------------------- arrays

// Element kinds a kernel dispatches on.
enum class Kind { Bool, Int, Float };

// A read-only strided 1-D view over numpy memory: kernels read inputs through it and never write.
template <class T>
struct Strided {
    const T* data;
    Py_ssize_t size;
    Py_ssize_t step;  // in elements
    const T& operator[](Py_ssize_t i) const { return data[i * step]; }
    bool contiguous() const { return step == 1; }
};

// Converts `value` to a 1-D array of bool, int64 or float64: other integer types widen to int64,
// everything else becomes float64.  Arrays of the three kinds pass without a copy.
inline py::array kernel_array(py::handle value, Kind* kind = nullptr) {
    py::array a = py::array::ensure(value);
    if (!a) throw py::error_already_set();
    if (a.ndim() != 1) throw py::value_error("a 1-D array expected, got " + std::to_string(a.ndim()) + " dimensions");
    char code = a.dtype().kind();
    Kind k;
    if (code == 'b') {
        k = Kind::Bool;
    } else if (code == 'i' || code == 'u') {
        k = Kind::Int;
        if (!a.dtype().is(py::dtype::of<int64_t>())) a = a.attr("astype")(py::dtype::of<int64_t>());
    } else {
        k = Kind::Float;
        if (!a.dtype().is(py::dtype::of<double>())) a = a.attr("astype")(py::dtype::of<double>());
    }
    // Views with strides that are not whole elements (fields of records) are copied once.
    if (a.shape(0) > 1 && a.strides(0) % a.itemsize() != 0) a = py::array::ensure(a, py::array::c_style);
    if (kind) *kind = k;
    return a;
}

template <class T>
Strided<T> strided(const py::array& a) {
    return Strided<T>{static_cast<const T*>(a.data()), a.ndim() ? a.shape(0) : 1,
                      a.ndim() ? a.strides(0) / (Py_ssize_t)sizeof(T) : 0};
}

// A new, uninitialised 1-D array of n elements and a pointer to write it.
template <class T>
std::pair<py::array_t<T>, T*> new_array(Py_ssize_t n) {
    py::array_t<T> out(n);
    return {out, out.mutable_data()};
}

}  // namespace kx
