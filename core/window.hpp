// Building blocks of the rolling-window kernels (window_*.hpp).
//
// Conventions shared by every window kernel:
//   * input: `length` elements read at x[0], x[stride], ...; strided and read-only input is fine,
//     it is never written;
//   * output: `output_length(length, window)` = length - window + 1 values (none when the series is
//     shorter than the window), written contiguously to `out`; out[i] belongs to the window that ends
//     at input element i + window - 1;
//   * window >= 1 (callers check); no Python types, no global state, re-entrant (safe from worker
//     threads without the GIL); memory is allocated once per call, never per window.
//
// Sums reproduce numpy's float64 add-reduction bit for bit: numpy adds a row with its pairwise
// scheme (8 interleaved accumulators for up to 128 elements, recursive halving above) and then adds
// the result to the reduction's initial 0.0.  Two ways of computing it are provided:
//   * window_sums: sums of every window of one series.  Accumulator j of the window starting at p
//     sums x[p + j], x[p + j + 8], ... - the same as accumulator 0 of the window starting at p + j -
//     so the accumulators are computed once per position and shared by 8 windows;
//   * pairwise_terms: sums of per-window terms f(p, j) (deviations from the window's own mean,
//     weighted values ...) that cannot be shared; windows are processed in blocks so the inner loops
//     run across windows and vectorise, each window keeping numpy's order of additions.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

namespace kestrium::rolling {

using index = std::ptrdiff_t;

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

inline index output_length(index length, index window) {
    return (window >= 1 && length >= window) ? length - window + 1 : 0;
}

// ---------------------------------------------------------------- contiguous input

// An uninitialised array of n elements of any type (std::vector<bool> packs bits and has no data()).
template <class T>
class Buffer {
public:
    explicit Buffer(index n) : data_(new T[static_cast<size_t>(std::max<index>(n, 1))]) {}
    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    T& operator[](index i) { return data_[i]; }
    const T& operator[](index i) const { return data_[i]; }

private:
    std::unique_ptr<T[]> data_;
};

// A contiguous float64 view of a strided series of any arithmetic element type: the data itself when
// it already is contiguous float64, otherwise a converted copy (bool -> 0/1, int64 -> double).
class DoubleSeries {
public:
    template <class T>
    DoubleSeries(const T* x, index stride, index length) {
        if constexpr (std::is_same_v<T, double>) {
            if (stride == 1) {
                data_ = x;
                return;
            }
        }
        copy_.resize(static_cast<size_t>(std::max<index>(length, 0)));
        for (index i = 0; i < length; ++i) copy_[i] = static_cast<double>(x[i * stride]);
        data_ = copy_.data();
    }
    const double* data() const { return data_; }

private:
    const double* data_ = nullptr;
    std::vector<double> copy_;
};

// The same for any element type T kept as it is (int64 and bool kernels that need no conversion).
template <class T>
class ContiguousSeries {
public:
    ContiguousSeries(const T* x, index stride, index length) {
        if (stride == 1) {
            data_ = x;
            return;
        }
        copy_ = std::make_unique<T[]>(static_cast<size_t>(std::max<index>(length, 1)));
        for (index i = 0; i < length; ++i) copy_[i] = x[i * stride];
        data_ = copy_.get();
    }
    const T* data() const { return data_; }

private:
    const T* data_ = nullptr;
    std::unique_ptr<T[]> copy_;
};

// ---------------------------------------------------------------- numpy's pairwise order

namespace detail {

inline constexpr index PAIRWISE_BLOCK = 128;  // numpy's PW_BLOCKSIZE
inline constexpr index LANES = 8;

// The split numpy uses above PAIRWISE_BLOCK: half, rounded down to a multiple of 8.
inline index pairwise_split(index len) {
    index half = len / 2;
    return half - half % LANES;
}

// out[p] = pairwise sum of x[p .. p + len) for p in [0, count), numpy's order, without the final
// addition of the initial 0.0.  x must hold count + len - 1 elements.
inline void pairwise_sliding(const double* x, index count, index len, double* out) {
    if (count <= 0) return;
    if (len < LANES) {
        for (index p = 0; p < count; ++p) out[p] = x[p];
        for (index j = 1; j < len; ++j)
            for (index p = 0; p < count; ++p) out[p] += x[p + j];
        return;
    }
    if (len <= PAIRWISE_BLOCK) {
        const index blocks = len / LANES;
        const index tail = len % LANES;
        // Accumulator values for every start position a window's 8 accumulators can begin at.
        const index span = count + LANES - 1;
        std::vector<double> acc(static_cast<size_t>(span)), pairs(static_cast<size_t>(span));
        double* a = acc.data();
        double* b = pairs.data();
        for (index q = 0; q < span; ++q) a[q] = x[q];
        for (index k = 1; k < blocks; ++k) {
            const double* xk = x + k * LANES;
            for (index q = 0; q < span; ++q) a[q] += xk[q];
        }
        // ((r0 + r1) + (r2 + r3)) + ((r4 + r5) + (r6 + r7)), built level by level.
        for (index q = 0; q < span - 1; ++q) b[q] = a[q] + a[q + 1];
        for (index q = 0; q < span - 3; ++q) a[q] = b[q] + b[q + 2];
        for (index p = 0; p < count; ++p) out[p] = a[p] + a[p + 4];
        const double* xt = x + blocks * LANES;
        for (index t = 0; t < tail; ++t)
            for (index p = 0; p < count; ++p) out[p] += xt[p + t];
        return;
    }
    const index left = pairwise_split(len);
    std::vector<double> right(static_cast<size_t>(count));
    pairwise_sliding(x, count, left, out);
    pairwise_sliding(x + left, count, len - left, right.data());
    for (index p = 0; p < count; ++p) out[p] += right[p];
}

inline constexpr index TERM_BLOCK = 256;  // windows processed together by pairwise_terms

// out[p] = pairwise sum over j in [offset, offset + len) of f(p, j), for p in [0, count) with
// count <= TERM_BLOCK; numpy's order, without the final addition of 0.0.
template <class F>
void pairwise_terms_block(index count, index offset, index len, const F& f, double* out) {
    if (len < LANES) {
        for (index p = 0; p < count; ++p) out[p] = f(p, offset);
        for (index j = 1; j < len; ++j)
            for (index p = 0; p < count; ++p) out[p] += f(p, offset + j);
        return;
    }
    if (len <= PAIRWISE_BLOCK) {
        double r[LANES][TERM_BLOCK];
        for (index j = 0; j < LANES; ++j)
            for (index p = 0; p < count; ++p) r[j][p] = f(p, offset + j);
        const index body = len - len % LANES;
        for (index i = LANES; i < body; i += LANES)
            for (index j = 0; j < LANES; ++j)
                for (index p = 0; p < count; ++p) r[j][p] += f(p, offset + i + j);
        for (index p = 0; p < count; ++p)
            out[p] = ((r[0][p] + r[1][p]) + (r[2][p] + r[3][p])) + ((r[4][p] + r[5][p]) + (r[6][p] + r[7][p]));
        for (index i = body; i < len; ++i)
            for (index p = 0; p < count; ++p) out[p] += f(p, offset + i);
        return;
    }
    const index left = pairwise_split(len);
    double right[TERM_BLOCK];
    pairwise_terms_block(count, offset, left, f, out);
    pairwise_terms_block(count, offset + left, len - left, f, right);
    for (index p = 0; p < count; ++p) out[p] += right[p];
}

}  // namespace detail

// Sums of every window of a contiguous float64 series, equal to numpy's
// rolling_window(x, window).sum(axis=1).  out holds output_length(length, window) values.
inline void window_sums(const double* x, index length, index window, double* out) {
    const index count = output_length(length, window);
    detail::pairwise_sliding(x, count, window, out);
    for (index p = 0; p < count; ++p) out[p] = 0.0 + out[p];
}

// out[p] = sum over j in [0, window) of f(p, j) for p in [0, count), in the order numpy sums a row
// of a float64 array of these terms (f(p, j) must be what numpy computes element-wise for that row).
// f is called with p relative to the start of the whole output.
template <class F>
void pairwise_terms(index count, index window, const F& f, double* out) {
    for (index start = 0; start < count; start += detail::TERM_BLOCK) {
        const index block = std::min(detail::TERM_BLOCK, count - start);
        auto shifted = [&f, start](index p, index j) { return f(start + p, j); };
        detail::pairwise_terms_block(block, 0, window, shifted, out + start);
        for (index p = 0; p < block; ++p) out[start + p] = 0.0 + out[start + p];
    }
}

// Window means as numpy's mean along a window view gives them: the sum divided by the window.
inline void window_means(const double* x, index length, index window, double* out) {
    const index count = output_length(length, window);
    window_sums(x, length, window, out);
    const double n = static_cast<double>(window);
    for (index p = 0; p < count; ++p) out[p] = out[p] / n;
}

// Sums of squared deviations of every window from its mean (numpy's two-pass variance before the
// division): sum over j of (x[p + j] - mean[p])^2.
inline void window_squared_deviations(const double* x, index count, index window, const double* mean,
                                      double* out) {
    pairwise_terms(count, window, [x, mean](index p, index j) {
        const double d = x[p + j] - mean[p];
        return d * d;
    }, out);
}

// Population standard deviations of every window (numpy's std with ddof 0) given the window means.
inline void window_stddevs(const double* x, index count, index window, const double* mean, double* out) {
    window_squared_deviations(x, count, window, mean, out);
    const double n = static_cast<double>(window);
    for (index p = 0; p < count; ++p) out[p] = std::sqrt(out[p] / n);
}

}  // namespace kestrium::rolling
