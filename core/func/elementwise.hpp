// Element-wise kernels with numpy's semantics, for bool / int64 / float64 columns.
//
// Every kernel writes exactly n values to `out` and only reads its inputs.  Steps are in
// elements; a step of 0 broadcasts one value (a plain number operand) over all n positions.
// Mixed operand types are read through the usual C++ conversions, which for bool, int64 and
// float64 give numpy's common type (bool < int64 < float64); the caller picks the output type
// as numpy does.
//
//   as_float<A>(x, step, n, out)            out: double.  numpy astype(float).
//   sign<T>(x, step, n, out)                T: int64_t or double; out: T.  -1 / 0 / 1, NaN stays NaN
//                                           (numpy has no sign for bool).
//   log(x, step, n, out), exp(...)          double in, double out (int64 input: convert with
//                                           as_float first; numpy gives float16 for bool input).
//                                           libm results; numpy's own SIMD log/exp (AVX-512 builds)
//                                           may differ in the last bit.
//   minimum / maximum<T, A, B>(a, a_step, b, b_step, n, out)   out: T.  NaN wins (the first NaN).
//   fmin / fmax<T, A, B>(...)               out: T.  A NaN operand loses unless both are NaN.
//                                           Signed zeros of equal operands may differ from numpy.
//   equal<A, B>(a, a_step, b, b_step, n, out)   out: bool.  NaN equals nothing.
//   where<T, C, A, B>(cond, c_step, a, a_step, b, b_step, n, out)
//                                           out: T.  a where cond is nonzero (NaN counts as true), else b.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/common/is_nan.hpp"

namespace kestrium::func {

using common::is_nan;

template <class A>
inline void as_float(const A* x, std::ptrdiff_t step, std::ptrdiff_t n, double* out) {
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = static_cast<double>(x[i * step]);
}

template <class T>
inline void sign(const T* x, std::ptrdiff_t step, std::ptrdiff_t n, T* out) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const T v = x[i * step];
        // NaN fails every comparison and passes through unchanged.
        out[i] = v > T(0) ? T(1) : (v < T(0) ? T(-1) : (v == T(0) ? T(0) : v));
    }
}

inline void log(const double* x, std::ptrdiff_t step, std::ptrdiff_t n, double* out) {
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = std::log(x[i * step]);
}

inline void exp(const double* x, std::ptrdiff_t step, std::ptrdiff_t n, double* out) {
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = std::exp(x[i * step]);
}

namespace detail {

template <class T, class A, class B, class Pick>
inline void binary(const A* a, std::ptrdiff_t a_step, const B* b, std::ptrdiff_t b_step, std::ptrdiff_t n, T* out,
                   Pick pick) {
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = pick(static_cast<T>(a[i * a_step]), static_cast<T>(b[i * b_step]));
}

}  // namespace detail

template <class T, class A, class B>
inline void minimum(const A* a, std::ptrdiff_t a_step, const B* b, std::ptrdiff_t b_step, std::ptrdiff_t n, T* out) {
    detail::binary<T>(a, a_step, b, b_step, n, out, [](T x, T y) { return (x <= y || is_nan(x)) ? x : y; });
}

template <class T, class A, class B>
inline void maximum(const A* a, std::ptrdiff_t a_step, const B* b, std::ptrdiff_t b_step, std::ptrdiff_t n, T* out) {
    detail::binary<T>(a, a_step, b, b_step, n, out, [](T x, T y) { return (x >= y || is_nan(x)) ? x : y; });
}

template <class T, class A, class B>
inline void fmin(const A* a, std::ptrdiff_t a_step, const B* b, std::ptrdiff_t b_step, std::ptrdiff_t n, T* out) {
    detail::binary<T>(a, a_step, b, b_step, n, out, [](T x, T y) { return (x <= y || is_nan(y)) ? x : y; });
}

template <class T, class A, class B>
inline void fmax(const A* a, std::ptrdiff_t a_step, const B* b, std::ptrdiff_t b_step, std::ptrdiff_t n, T* out) {
    detail::binary<T>(a, a_step, b, b_step, n, out, [](T x, T y) { return (x >= y || is_nan(y)) ? x : y; });
}

template <class A, class B>
inline void equal(const A* a, std::ptrdiff_t a_step, const B* b, std::ptrdiff_t b_step, std::ptrdiff_t n, bool* out) {
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = a[i * a_step] == b[i * b_step];
}

template <class T, class C, class A, class B>
inline void where(const C* cond, std::ptrdiff_t c_step, const A* a, std::ptrdiff_t a_step, const B* b,
                  std::ptrdiff_t b_step, std::ptrdiff_t n, T* out) {
    for (std::ptrdiff_t i = 0; i < n; ++i)
        out[i] = cond[i * c_step] != C(0) ? static_cast<T>(a[i * a_step]) : static_cast<T>(b[i * b_step]);
}

}  // namespace kestrium::func
