// kestrium._smoother: the recursive smoothing kernels dma and dma_array over float64 buffers.
//
// Inputs come through the buffer protocol, so any exporter of a one-dimensional native float64
// buffer works, strided and reversed views included (read in place).  Read-only buffers are
// accepted: the kernels never write to their inputs, and pandas hands out read-only arrays.
#include "common/doc.hpp"
#include "common/pyhelpers.hpp"
#include "core/func/smoother.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

bool is_native_double_format(const char* format) {
    if (!format) return true;  // no format means unsigned bytes, but itemsize decides below
    std::string f(format);
    if (f == "d" || f == "@d" || f == "=d") return true;
#if PY_BIG_ENDIAN
    return f == ">d" || f == "!d";
#else
    return f == "<d";
#endif
}

std::string element_type_name(const char* format) {
    if (!format) return "unsigned char";
    std::string f(format);
    if (!f.empty() && (f[0] == '@' || f[0] == '=' || f[0] == '<' || f[0] == '>' || f[0] == '!')) {
        std::string base = element_type_name(f.c_str() + 1);
        return f[0] == '@' || f[0] == '=' ? base : base + " (byte order " + f[0] + ")";
    }
    static const struct {
        const char* code;
        const char* name;
    } names[] = {{"?", "bool"},
                 {"b", "signed char"},
                 {"B", "unsigned char"},
                 {"h", "short"},
                 {"H", "unsigned short"},
                 {"i", "int"},
                 {"I", "unsigned int"},
                 {"l", "long"},
                 {"L", "unsigned long"},
                 {"q", "long long"},
                 {"Q", "unsigned long long"},
                 {"e", "half"},
                 {"f", "float"},
                 {"d", "double"},
                 {"g", "long double"},
                 {"Zf", "complex float"},
                 {"Zd", "complex double"},
                 {"O", "Python object"}};
    for (const auto& entry : names)
        if (f == entry.code) return entry.name;
    return f;
}

// A one-dimensional float64 buffer, read in place when its stride is a whole number of aligned
// elements and gathered once into contiguous memory otherwise (rare: packed record fields).
class DoubleSeries {
  public:
    explicit DoubleSeries(py::handle obj) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_RECORDS_RO) != 0) throw py::error_already_set();
        if (view_.ndim != 1) {
            int ndim = view_.ndim;
            PyBuffer_Release(&view_);
            throw py::value_error("Buffer has wrong number of dimensions (expected 1, got " + std::to_string(ndim) +
                                  ")");
        }
        if (view_.itemsize != (Py_ssize_t)sizeof(double) || !is_native_double_format(view_.format)) {
            std::string found = element_type_name(view_.format);
            PyBuffer_Release(&view_);
            throw py::value_error("Buffer dtype mismatch, expected 'double' but got '" + found + "'");
        }
        size_ = view_.shape[0];
        const Py_ssize_t stride = view_.strides ? view_.strides[0] : (Py_ssize_t)sizeof(double);
        const bool aligned = reinterpret_cast<std::uintptr_t>(view_.buf) % alignof(double) == 0;
        if (aligned && (size_ <= 1 || stride % (Py_ssize_t)sizeof(double) == 0)) {
            data_ = static_cast<const double*>(view_.buf);
            step_ = size_ <= 1 ? 1 : stride / (Py_ssize_t)sizeof(double);
        } else {
            gather(stride);
        }
    }
    ~DoubleSeries() { PyBuffer_Release(&view_); }
    DoubleSeries(const DoubleSeries&) = delete;
    DoubleSeries& operator=(const DoubleSeries&) = delete;

    const double* data() const { return data_; }
    Py_ssize_t size() const { return size_; }
    Py_ssize_t step() const { return step_; }

  private:
    void gather(Py_ssize_t stride) {
        copy_.resize(size_);
        const char* base = static_cast<const char*>(view_.buf);
        for (Py_ssize_t i = 0; i < size_; ++i) std::memcpy(&copy_[i], base + i * stride, sizeof(double));
        data_ = copy_.data();
        step_ = 1;
    }

    Py_buffer view_{};
    const double* data_ = nullptr;
    Py_ssize_t size_ = 0;
    Py_ssize_t step_ = 1;
    std::vector<double> copy_;
};

py::array_t<double> dma(py::handle s, py::handle alpha) {
    DoubleSeries series(s);
    const double weight = PyFloat_AsDouble(alpha.ptr());
    if (weight == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    auto [result, out] = kx::new_array<double>(series.size());
    kestrium::func::dma(series.data(), series.step(), series.size(), weight, out);
    return result;
}

py::array_t<double> dma_array(py::handle s, py::handle alpha) {
    DoubleSeries series(s);
    DoubleSeries weights(alpha);
    // Checked before anything is allocated or read, so no read passes the end of either buffer.
    kx::check(series.size() == weights.size());
    auto [result, out] = kx::new_array<double>(series.size());
    kestrium::func::dma_array(series.data(), series.step(), weights.data(), weights.step(), series.size(), out);
    return result;
}

}  // namespace

PYBIND11_MODULE(_smoother, m) {
    KX_MODULE_OPTIONS;
    m.attr("np") = py::module_::import("numpy");
    m.def("dma", &dma, py::arg("s"), py::arg("alpha"), kx::doc("dma(s, alpha)"));
    m.def("dma_array", &dma_array, py::arg("s"), py::arg("alpha"), kx::doc("dma_array(s, alpha)"));
}
