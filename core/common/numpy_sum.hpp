// Sums in numpy's float64 add-reduction order, bit for bit: numpy adds a row with its pairwise
// scheme (8 interleaved accumulators for up to 128 elements, recursive halving above) and then adds
// the result to the reduction's initial 0.0.  Three ways of computing it are provided:
//   * window_sums: sums of every window of one series.  Accumulator j of the window starting at p
//     sums x[p + j], x[p + j + 8], ... - the same as accumulator 0 of the window starting at p + j -
//     so the accumulators are computed once per position and shared by 8 windows;
//   * pairwise_terms (and pairwise_terms_at, for some windows only): sums of per-window terms f(p, j)
//     (deviations from the window's own mean, weighted values ...) that cannot be shared; a few
//     windows are summed side by side so the additions vectorise across windows, each window
//     keeping numpy's order of additions;
//   * numpy_pairwise_sum(load, n): one sum, of load(0) ... load(n - 1) (np.sum(x, axis=-1) of one
//     row, and so np.mean / np.nanmean of rows), starting from numpy's reduction identity 0.0 (0.0
//     for n = 0).  `load(i)` returns the i-th value (for example x[i * step], or 0 for a NaN to skip).
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/common/avx.hpp"
#include "core/common/scratch_buffer.hpp"

#if defined(__FAST_MATH__)
#error "numpy's order of additions needs a fixed order of operations: no -ffast-math"
#endif

namespace kestrium::common {

using index = std::ptrdiff_t;

// The number of windows of `window` elements in a series of `length` (none when it is shorter).
inline index window_count(index length, index window) {
    return (window >= 1 && length >= window) ? length - window + 1 : 0;
}

namespace detail {

inline constexpr index PAIRWISE_BLOCK = 128;  // numpy's PW_BLOCKSIZE
inline constexpr index LANES = 8;

// The split numpy uses above PAIRWISE_BLOCK: half, rounded down to a multiple of 8.
inline index pairwise_split(index len) {
    index half = len / 2;
    return half - half % LANES;
}

// The value a window's raw pairwise sum becomes: numpy adds the row's sum to the reduction's initial
// 0.0 (which turns -0.0 into 0.0), and the caller may go on (divide by the window ...).
struct KeepSum {
    double operator()(double sum) const { return sum; }
};

// The sum as numpy's reduction leaves it (0.0 + sum), when the caller does no more.
struct RowSum {
    double operator()(double sum) const { return 0.0 + sum; }
};

// Windows shorter than 8 elements: numpy adds them one after the other.
template <index LEN, class Finish>
[[gnu::always_inline]] inline void sliding_short(const double* x, index count, double* out, const Finish& finish) {
    for (index p = 0; p < count; ++p) {
        double s = x[p];
#pragma GCC unroll 8
        for (index j = 1; j < LEN; ++j) s += x[p + j];
        out[p] = finish(s);
    }
}

// Combines the 8 accumulators of every window, ((r0 + r1) + (r2 + r3)) + ((r4 + r5) + (r6 + r7)),
// then adds the TAIL elements past the last full group of 8, one after the other.  The accumulators
// of the window starting at p are acc[p .. p + 7].
template <index TAIL, class Finish>
[[gnu::always_inline]] inline void sliding_combine(const double* acc, const double* tail, index count, double* out,
                                                   const Finish& finish) {
    for (index p = 0; p < count; ++p) {
        const double* a = acc + p;
        double s = ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
#pragma GCC unroll 8
        for (index t = 0; t < TAIL; ++t) s += tail[p + t];
        out[p] = finish(s);
    }
}

#if KESTRIUM_AVX
// (r[q] + r[q + 1]) + (r[q + 2] + r[q + 3]) for the four positions q .. q + 3: the first four of
// the accumulators of the windows starting there, and the last four of the windows four before.
KESTRIUM_AVX_TARGET inline __m256d four_accumulators_avx(const double* r, index q) {
    return _mm256_add_pd(_mm256_add_pd(_mm256_loadu_pd(r + q), _mm256_loadu_pd(r + q + 1)),
                         _mm256_add_pd(_mm256_loadu_pd(r + q + 2), _mm256_loadu_pd(r + q + 3)));
}

// sliding_combine four windows at a time.  The first four accumulators of window p,
// (r0 + r1) + (r2 + r3), are the last four of window p - 4: formed once and carried, four
// additions per four windows for seven.
template <index TAIL, class Finish>
KESTRIUM_AVX_TARGET void sliding_combine_avx(const double* acc, const double* tail, index count, double* out,
                                             const Finish& finish) {
    index p = 0;
    if (count >= 4) {
        __m256d first_four = four_accumulators_avx(acc, 0);
        for (; p + 4 <= count; p += 4) {
            const __m256d last_four = four_accumulators_avx(acc, p + 4);
            __m256d s = _mm256_add_pd(first_four, last_four);
#pragma GCC unroll 8
            for (index t = 0; t < TAIL; ++t) s = _mm256_add_pd(s, _mm256_loadu_pd(tail + p + t));
            _mm256_storeu_pd(out + p, s);
            first_four = last_four;
        }
        for (index k = 0; k < p; ++k) out[k] = finish(out[k]);
    }
    sliding_combine<TAIL>(acc + p, tail + p, count - p, out + p, finish);
}
#endif

// The combining pass at the widest vectors the processor has.
template <index TAIL, class Finish>
[[gnu::always_inline]] inline void sliding_combine_widest(const double* acc, const double* tail, index count,
                                                          double* out, const Finish& finish) {
#if KESTRIUM_AVX
    if (avx_available()) return sliding_combine_avx<TAIL>(acc, tail, count, out, finish);
#endif
    sliding_combine<TAIL>(acc, tail, count, out, finish);
}

// sums[q] = x[q] + x[q + 8] + ... + x[q + 8 (blocks - 1)], added in that order, for q in [0, span):
// accumulator 0 of the window of blocks groups of 8 that starts at q (blocks >= 2).
inline void sliding_accumulators(const double* x, index span, index blocks, double* sums) {
    for (index q = 0; q < span; ++q) sums[q] = x[q] + x[q + LANES];
    for (index k = 2; k < blocks; ++k) {
        const double* xk = x + k * LANES;
        for (index q = 0; q < span; ++q) sums[q] += xk[q];
    }
}

#if KESTRIUM_AVX
// The same, 32 start positions at a time with their accumulators held in registers across the
// groups (a pass per group stores and loads every accumulator again): eight vectors, enough that
// the additions, each waiting on the one before it in its vector, overlap.
KESTRIUM_AVX_TARGET inline void sliding_accumulators_avx(const double* x, index span, index blocks, double* sums) {
    constexpr int kVectors = 8;
    index q = 0;
    for (; q + 4 * kVectors <= span; q += 4 * kVectors) {
        __m256d s[kVectors];
#pragma GCC unroll 8
        for (int v = 0; v < kVectors; ++v)
            s[v] = _mm256_add_pd(_mm256_loadu_pd(x + q + 4 * v), _mm256_loadu_pd(x + q + 4 * v + LANES));
        for (index k = 2; k < blocks; ++k) {
            const double* xk = x + q + k * LANES;
#pragma GCC unroll 8
            for (int v = 0; v < kVectors; ++v) s[v] = _mm256_add_pd(s[v], _mm256_loadu_pd(xk + 4 * v));
        }
#pragma GCC unroll 8
        for (int v = 0; v < kVectors; ++v) _mm256_storeu_pd(sums + q + 4 * v, s[v]);
    }
    for (; q < span; ++q) {
        double s = x[q] + x[q + LANES];
        for (index k = 2; k < blocks; ++k) s += x[q + k * LANES];
        sums[q] = s;
    }
}
#endif

// pairwise_sliding for windows of at most PAIRWISE_BLOCK elements.  Every loop runs across
// windows, each window's additions in numpy's order, so the vector width changes no value: the
// 256-bit build below does the same operations four windows at a time (the division of a mean
// and the like included, which the narrower one waits on).
template <class Finish>
[[gnu::always_inline]] inline void pairwise_sliding_block(const double* x, index count, index len, double* out,
                                                          const Finish& finish) {
    if (len < LANES) {
        switch (len) {
            case 1:
                return sliding_short<1>(x, count, out, finish);
            case 2:
                return sliding_short<2>(x, count, out, finish);
            case 3:
                return sliding_short<3>(x, count, out, finish);
            case 4:
                return sliding_short<4>(x, count, out, finish);
            case 5:
                return sliding_short<5>(x, count, out, finish);
            case 6:
                return sliding_short<6>(x, count, out, finish);
            default:
                return sliding_short<7>(x, count, out, finish);
        }
    }
    const index blocks = len / LANES;
    // Accumulator j of the window starting at p sums x[p + j], x[p + j + 8], ... in order, which is
    // accumulator 0 of the window starting at p + j: compute it once per start position.
    // With one group of 8 the accumulators are the elements themselves.
    const index span = count + LANES - 1;
    Buffer<double> acc(blocks > 1 ? span : 0);
    const double* a = x;
    if (blocks > 1) {
        double* sums = acc.data();
#if KESTRIUM_AVX
        if (avx_available())
            sliding_accumulators_avx(x, span, blocks, sums);
        else
#endif
            sliding_accumulators(x, span, blocks, sums);
        a = sums;
    }
    const double* tail = x + blocks * LANES;
    switch (len % LANES) {
        case 0:
            return sliding_combine_widest<0>(a, tail, count, out, finish);
        case 1:
            return sliding_combine_widest<1>(a, tail, count, out, finish);
        case 2:
            return sliding_combine_widest<2>(a, tail, count, out, finish);
        case 3:
            return sliding_combine_widest<3>(a, tail, count, out, finish);
        case 4:
            return sliding_combine_widest<4>(a, tail, count, out, finish);
        case 5:
            return sliding_combine_widest<5>(a, tail, count, out, finish);
        case 6:
            return sliding_combine_widest<6>(a, tail, count, out, finish);
        default:
            return sliding_combine_widest<7>(a, tail, count, out, finish);
    }
}

#if KESTRIUM_AVX
template <class Finish>
KESTRIUM_AVX_TARGET void pairwise_sliding_block_avx(const double* x, index count, index len, double* out,
                                                    const Finish& finish) {
    pairwise_sliding_block(x, count, len, out, finish);
}
#endif

// out[p] = finish(pairwise sum of x[p .. p + len)) for p in [0, count), numpy's order.  x must hold
// count + len - 1 elements.
template <class Finish>
void pairwise_sliding(const double* x, index count, index len, double* out, const Finish& finish) {
    if (count <= 0) return;
    if (len <= PAIRWISE_BLOCK) {
#if KESTRIUM_AVX
        if (avx_available()) return pairwise_sliding_block_avx(x, count, len, out, finish);
#endif
        return pairwise_sliding_block(x, count, len, out, finish);
    }
    // Longer windows: the sum of the first half plus the sum of the rest.
    const index left = pairwise_split(len);
    Buffer<double> right(count);
    pairwise_sliding(x, count, left, out, KeepSum{});
    pairwise_sliding(x + left, count, len - left, right.data(), KeepSum{});
    for (index p = 0; p < count; ++p) out[p] = finish(out[p] + right[p]);
}

// Whether the terms F can also give f(p, j) and f(p + 1, j) together, as one vector: F::pair(p, j).
template <class F, class = void>
struct has_pair : std::false_type {};
#if defined(__SSE2__)
template <class F>
struct has_pair<F, std::void_t<decltype((void)std::declval<const F&>().pair(index{}, index{}))>> : std::true_type {};
#endif

// Whether the terms F can also give f(p + k, j) for k = 0 .. 3 together, as one 256-bit vector:
// F::quad(p, j).
template <class F, class = void>
struct has_quad : std::false_type {};
#if KESTRIUM_AVX
template <class F>
struct has_quad<F, std::void_t<decltype((void)std::declval<const F&>().quad(index{}, index{}))>> : std::true_type {};

#endif

// The terms f(start + p, j) (with their pair and quad when f has them).
template <class F>
struct ShiftedTerms {
    const F& f;
    index start;
    double operator()(index p, index j) const { return f(start + p, j); }
    template <class G = F>
    auto pair(index p, index j) const -> decltype(std::declval<const G&>().pair(p, j)) {
        return f.pair(start + p, j);
    }
#if KESTRIUM_AVX
    template <class G = F>
    KESTRIUM_AVX_TARGET auto quad(index p, index j) const -> decltype(std::declval<const G&>().quad(p, j)) {
        return f.quad(start + p, j);
    }
#endif
};

#if defined(__SSE2__)
// sum = the pairwise sums over j in [offset, offset + len) of the terms of neighbouring windows, one
// window per lane of a vector, each lane adding its own window's terms in the order of the
// one-window loop.  Lanes sets and adds the vectors in place: its members carry the target their
// vector needs, which this template (inlined into a caller that has it) does not, and a vector
// passed by value across that boundary would change the calling convention.
template <class Lanes, class Vector>
[[gnu::always_inline]] inline void pairwise_lane_sums(index offset, index len, index body, index rest,
                                                      const Lanes& lanes, Vector& sum) {
    if (len < LANES) {
        lanes.set(sum, offset);
    } else {
        Vector r[LANES];
#pragma GCC unroll 8
        for (index j = 0; j < LANES; ++j) lanes.set(r[j], offset + j);
        for (index i = LANES; i < body; i += LANES)
#pragma GCC unroll 8
            for (index j = 0; j < LANES; ++j) lanes.add_term(r[j], offset + i + j);
        // sum = ((r0 + r1) + (r2 + r3)) + ((r4 + r5) + (r6 + r7)), gathered into r0
        lanes.add(r[0], r[1]);
        lanes.add(r[2], r[3]);
        lanes.add(r[4], r[5]);
        lanes.add(r[6], r[7]);
        lanes.add(r[0], r[2]);
        lanes.add(r[4], r[6]);
        lanes.add(r[0], r[4]);
        sum = r[0];
    }
    for (index i = rest; i < len; ++i) lanes.add_term(sum, offset + i);
}

// Windows p0 and p0 + 1 of f, two lanes.
template <class F>
struct PairLanes {
    const F& f;
    index p0;
    void set(__m128d& v, index j) const { v = f.pair(p0, j); }
    void add_term(__m128d& v, index j) const { v = _mm_add_pd(v, f.pair(p0, j)); }
    void add(__m128d& v, const __m128d& w) const { v = _mm_add_pd(v, w); }
};
#endif

#if KESTRIUM_AVX
// Windows p0 .. p0 + 3 of f, four lanes.
template <class F>
struct QuadLanes {
    const F& f;
    index p0;
    KESTRIUM_AVX_TARGET void set(__m256d& v, index j) const { v = f.quad(p0, j); }
    KESTRIUM_AVX_TARGET void add_term(__m256d& v, index j) const { v = _mm256_add_pd(v, f.quad(p0, j)); }
    KESTRIUM_AVX_TARGET void add(__m256d& v, const __m256d& w) const { v = _mm256_add_pd(v, w); }
};

// The windows of pairwise_terms_block four at a time, each lane adding its own window's terms in
// the order of the one-window loop; returns how many windows it did (a multiple of 4).
template <class F, class Finish>
KESTRIUM_AVX_TARGET index pairwise_terms_quads(index count, index offset, index len, index body, index rest, const F& f,
                                               double* out, const Finish& finish) {
    index p0 = 0;
    for (; p0 + 4 <= count; p0 += 4) {
        __m256d sum;
        pairwise_lane_sums(offset, len, body, rest, QuadLanes<F>{f, p0}, sum);
        if constexpr (std::is_same_v<Finish, KeepSum> || std::is_same_v<Finish, RowSum>) {
            // Bare sums are stored one by one: measured faster into the result table (a vector
            // store across two cache lines) than one wide store.  Other finishes store the sums
            // whole and finish them in the pass below.
            double each[4];
            _mm256_storeu_pd(each, sum);
            for (index k = 0; k < 4; ++k) out[p0 + k] = finish(each[k]);
        } else {
            _mm256_storeu_pd(out + p0, sum);
        }
    }
    // Other finishes (a division per window, mostly) in a pass of their own, which vectorises.
    if constexpr (!std::is_same_v<Finish, KeepSum> && !std::is_same_v<Finish, RowSum>)
        for (index p = 0; p < p0; ++p) out[p] = finish(out[p]);
    return p0;
}
#endif

inline constexpr index TERM_BLOCK = 256;  // windows per call of pairwise_terms_block
inline constexpr index TILE = 4;          // windows whose accumulators are kept in registers together

// out[p] = finish(pairwise sum over j in [offset, offset + len) of f(p, j)), for p in [0, count) with
// count <= TERM_BLOCK; numpy's order.  TILE windows are summed side by side so their accumulators
// stay in registers and the additions vectorise across windows.
template <class F, class Finish>
void pairwise_terms_block(index count, index offset, index len, const F& f, double* out, const Finish& finish) {
    if (len > PAIRWISE_BLOCK) {
        const index left = pairwise_split(len);
        double right[TERM_BLOCK];
        pairwise_terms_block(count, offset, left, f, out, KeepSum{});
        pairwise_terms_block(count, offset + left, len - left, f, right, KeepSum{});
        for (index p = 0; p < count; ++p) out[p] = finish(out[p] + right[p]);
        return;
    }
    const index body = len < LANES ? 0 : len - len % LANES;
    const index rest = len < LANES ? 1 : body;  // first term added one after the other
    index p0 = 0;
#if KESTRIUM_AVX
    if constexpr (has_quad<F>::value)
        if (avx_available()) p0 = pairwise_terms_quads(count, offset, len, body, rest, f, out, finish);
#endif
#if defined(__SSE2__)
    if constexpr (has_pair<F>::value) {
        // Two neighbouring windows per vector, each lane adding its own window's terms in the
        // order below: the same sums, with the terms themselves computed two at a time.
        for (; p0 + 2 <= count; p0 += 2) {
            __m128d sum;
            pairwise_lane_sums(offset, len, body, rest, PairLanes<F>{f, p0}, sum);
            double both[2];
            _mm_storeu_pd(both, sum);
            out[p0] = finish(both[0]);
            out[p0 + 1] = finish(both[1]);
        }
    }
#endif
    for (; p0 + TILE <= count; p0 += TILE) {
        double sum[TILE];
        if (len < LANES) {
#pragma GCC unroll 4
            for (index t = 0; t < TILE; ++t) sum[t] = f(p0 + t, offset);
        } else {
            double r[LANES][TILE];
#pragma GCC unroll 8
            for (index j = 0; j < LANES; ++j)
#pragma GCC unroll 4
                for (index t = 0; t < TILE; ++t) r[j][t] = f(p0 + t, offset + j);
            for (index i = LANES; i < body; i += LANES)
#pragma GCC unroll 8
                for (index j = 0; j < LANES; ++j)
#pragma GCC unroll 4
                    for (index t = 0; t < TILE; ++t) r[j][t] += f(p0 + t, offset + i + j);
#pragma GCC unroll 4
            for (index t = 0; t < TILE; ++t)
                sum[t] = ((r[0][t] + r[1][t]) + (r[2][t] + r[3][t])) + ((r[4][t] + r[5][t]) + (r[6][t] + r[7][t]));
        }
        for (index i = rest; i < len; ++i)
#pragma GCC unroll 4
            for (index t = 0; t < TILE; ++t) sum[t] += f(p0 + t, offset + i);
#pragma GCC unroll 4
        for (index t = 0; t < TILE; ++t) out[p0 + t] = finish(sum[t]);
    }
    for (; p0 < count; ++p0) {
        double sum;
        if (len < LANES) {
            sum = f(p0, offset);
        } else {
            double r[LANES];
            for (index j = 0; j < LANES; ++j) r[j] = f(p0, offset + j);
            for (index i = LANES; i < body; i += LANES)
                for (index j = 0; j < LANES; ++j) r[j] += f(p0, offset + i + j);
            sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        }
        for (index i = rest; i < len; ++i) sum += f(p0, offset + i);
        out[p0] = finish(sum);
    }
}

}  // namespace detail

// Sums of every window of a contiguous float64 series, equal to numpy's
// rolling_window(x, window).sum(axis=1), passed through finish(sum) before they are stored.
// out holds window_count(length, window) values.
template <class Finish = detail::KeepSum>
void window_sums(const double* x, index length, index window, double* out, const Finish& finish = {}) {
    detail::pairwise_sliding(x, window_count(length, window), window, out,
                             [&finish](double sum) { return finish(0.0 + sum); });
}

// out[p] = finish(sum over j in [0, window) of f(p, j)) for p in [0, count), the sum in the order
// numpy sums a row of a float64 array of these terms (f(p, j) must be what numpy computes
// element-wise for that row).  f is called with p relative to the start of the whole output.
template <class F, class Finish = detail::KeepSum>
void pairwise_terms(index count, index window, const F& f, double* out, const Finish& finish = {}) {
    auto finish_row = [&finish](double sum) { return finish(0.0 + sum); };
    for (index start = 0; start < count; start += detail::TERM_BLOCK) {
        const index block = std::min(detail::TERM_BLOCK, count - start);
        if constexpr (std::is_same_v<Finish, detail::KeepSum>)
            detail::pairwise_terms_block(block, 0, window, detail::ShiftedTerms<F>{f, start}, out + start,
                                         detail::RowSum{});
        else
            detail::pairwise_terms_block(block, 0, window, detail::ShiftedTerms<F>{f, start}, out + start, finish_row);
    }
}

// pairwise_terms for the windows listed only: out[p] for p = which[0 .. listed), count the number of
// windows f covers.  Each window's sum is the one pairwise_terms gives; a few windows are summed one
// by one, many together (side by side, as pairwise_terms sums them, into a scratch table): one
// window alone costs about 32 terms' worth more, and side by side windows go four at a time.
template <class F, class Finish = detail::KeepSum>
void pairwise_terms_at(const index* which, index listed, index count, index window, const F& f, double* out,
                       const Finish& finish = {}) {
    if (listed == 0) return;
    if (4 * listed * (32 + window) > count * window) {
        Buffer<double> all(count);
        pairwise_terms(count, window, f, all.data(), finish);
        for (index k = 0; k < listed; ++k) out[which[k]] = all[which[k]];
        return;
    }
    auto finish_row = [&finish](double sum) { return finish(0.0 + sum); };
    for (index k = 0; k < listed; ++k) {
        const index p = which[k];
        if constexpr (std::is_same_v<Finish, detail::KeepSum>)
            detail::pairwise_terms_block(1, 0, window, detail::ShiftedTerms<F>{f, p}, out + p, detail::RowSum{});
        else
            detail::pairwise_terms_block(1, 0, window, detail::ShiftedTerms<F>{f, p}, out + p, finish_row);
    }
}

// One sum in numpy's order: load(0) ... load(n - 1) added as np.sum adds a row of them.
template <class Load>
double numpy_pairwise_sum(const Load& load, std::ptrdiff_t n) {
    if (n <= 0) return 0.0;
    double sum;
    pairwise_terms(
        1, n, [&load](std::ptrdiff_t, std::ptrdiff_t j) { return load(j); }, &sum);
    return sum;
}

}  // namespace kestrium::common
