// Building blocks of the rolling-window kernels (the other headers of core/rolling/).
//
// Conventions shared by every window kernel:
//   * input: `length` elements read at x[0], x[stride], ...; strided and read-only input is fine,
//     it is never written;
//   * output: `output_length(length, window)` = length - window + 1 values (none when the series is
//     shorter than the window), written contiguously to `out`; out[i] belongs to the window that ends
//     at input element i + window - 1;
//   * window >= 1 (callers check); no Python types, no global state, re-entrant (safe from worker
//     threads without the GIL); temporaries are allocated per chunk of CHUNK windows (see
//     for_each_chunk), never per window.
//
// Sums reproduce numpy's float64 add-reduction bit for bit: numpy adds a row with its pairwise
// scheme (8 interleaved accumulators for up to 128 elements, recursive halving above) and then adds
// the result to the reduction's initial 0.0.  Two ways of computing it are provided:
//   * window_sums: sums of every window of one series.  Accumulator j of the window starting at p
//     sums x[p + j], x[p + j + 8], ... - the same as accumulator 0 of the window starting at p + j -
//     so the accumulators are computed once per position and shared by 8 windows;
//   * pairwise_terms: sums of per-window terms f(p, j) (deviations from the window's own mean,
//     weighted values ...) that cannot be shared; a few windows are summed side by side so the
//     additions vectorise across windows, each window keeping numpy's order of additions.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// 256-bit vectors where the processor has them, chosen at run time (the build targets the baseline).
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KESTRIUM_ROLLING_AVX 1
#define KESTRIUM_AVX_TARGET __attribute__((target("avx")))
#else
#define KESTRIUM_ROLLING_AVX 0
#endif

#if defined(__FAST_MATH__)
#error "the window kernels rely on IEEE NaN handling and a fixed order of operations: no -ffast-math"
#endif

namespace kestrium::rolling {

using index = std::ptrdiff_t;

inline index output_length(index length, index window) {
    return (window >= 1 && length >= window) ? length - window + 1 : 0;
}

// ---------------------------------------------------------------- contiguous input

namespace detail {

// Memory for the temporaries of the thread's kernel calls, kept for the calls that follow: the
// kernels run for one instrument after another with temporaries of the same few sizes, mostly
// too large for the allocator's quick path.  Blocks are powers of two from 64 bytes; a few of
// each size up to kLargestKept are kept per thread, larger ones go back at once.
class BlockCache {
  public:
    static int size_class(std::size_t bytes) {
        int c = 0;
        while ((kSmallest << c) < bytes) ++c;
        return c;
    }

    static void* take(int c) {
        if (c < kClasses) {
            Shelf& shelf = shelves().of[c];
            if (shelf.count > 0) return shelf.blocks[--shelf.count];
        }
        return ::operator new(kSmallest << c);
    }

    static void give(void* block, int c) {
        if (c < kClasses) {
            Shelf& shelf = shelves().of[c];
            if (shelf.count < kKept) {
                shelf.blocks[shelf.count++] = block;
                return;
            }
        }
        ::operator delete(block);
    }

  private:
    static constexpr std::size_t kSmallest = 64;
    static constexpr int kClasses = 13;  // up to kSmallest << 12 = 256 KB (kLargestKept)
    static constexpr int kKept = 4;

    struct Shelf {
        void* blocks[kKept];
        int count = 0;
    };
    struct Shelves {
        Shelf of[kClasses];
        ~Shelves() {
            for (Shelf& shelf : of)
                while (shelf.count > 0) ::operator delete(shelf.blocks[--shelf.count]);
        }
    };
    static Shelves& shelves() {
        thread_local Shelves kept;
        return kept;
    }
};

}  // namespace detail

// An uninitialised array of n elements of a trivial type (std::vector<bool> packs bits and has
// no data()), its memory from the thread's BlockCache.
template <class T>
class Buffer {
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);

  public:
    explicit Buffer(index n)
        : size_class_(detail::BlockCache::size_class(sizeof(T) * static_cast<size_t>(std::max<index>(n, 1)))),
          data_(static_cast<T*>(detail::BlockCache::take(size_class_))) {}
    ~Buffer() { detail::BlockCache::give(data_, size_class_); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    T* data() { return data_; }
    const T* data() const { return data_; }
    T& operator[](index i) { return data_[i]; }
    const T& operator[](index i) const { return data_[i]; }

  private:
    int size_class_;
    T* data_;
};

// Windows are computed in chunks of at most CHUNK consecutive windows.  Every output depends on its
// own window only, so chunking changes no value; it keeps the temporaries of a call small and in
// cache (whole-series temporaries are returned to the system after every call and fault back in).
inline constexpr index CHUNK = 1024;

// Calls body(v, count, out + first) for consecutive chunks of windows, where v points at the `count +
// window - 1` input elements of windows first .. first + count - 1 as a contiguous array of U: the
// input itself when it already is one, otherwise a converted copy (bool -> 0/1, int64 -> double ...).
template <class U, class T, class Out, class Body>
void for_each_chunk(const T* x, index stride, index length, index window, Out* out, const Body& body) {
    const index n_out = output_length(length, window);
    if (n_out == 0) return;
    const bool direct = std::is_same_v<T, U> && stride == 1;
    Buffer<U> converted(direct ? 0 : std::min(CHUNK, n_out) + window - 1);
    for (index first = 0; first < n_out; first += CHUNK) {
        const index count = std::min(CHUNK, n_out - first);
        const U* v = nullptr;
        if constexpr (std::is_same_v<T, U>) {
            if (direct) v = x + first;
        }
        if (!direct) {
            const index span = count + window - 1;
            const T* from = x + first * stride;
            for (index i = 0; i < span; ++i) converted[i] = static_cast<U>(from[i * stride]);
            v = converted.data();
        }
        body(v, count, out + first);
    }
}

// The same over two series of equal length: body(a, b, count, out + first), both as float64.
template <class A, class B, class Body>
void for_each_chunk(const A* a, index sa, const B* b, index sb, index length, index window, double* out,
                    const Body& body) {
    const index n_out = output_length(length, window);
    if (n_out == 0) return;
    const bool direct_a = std::is_same_v<A, double> && sa == 1;
    const bool direct_b = std::is_same_v<B, double> && sb == 1;
    const index span_max = std::min(CHUNK, n_out) + window - 1;
    Buffer<double> copy_a(direct_a ? 0 : span_max), copy_b(direct_b ? 0 : span_max);
    for (index first = 0; first < n_out; first += CHUNK) {
        const index count = std::min(CHUNK, n_out - first);
        const index span = count + window - 1;
        auto chunk_of = [&](const auto* x, index stride, bool direct, Buffer<double>& copy) -> const double* {
            using T = std::remove_cv_t<std::remove_pointer_t<decltype(x)>>;
            if constexpr (std::is_same_v<T, double>) {
                if (direct) return x + first;
            }
            const T* from = x + first * stride;
            for (index i = 0; i < span; ++i) copy[i] = static_cast<double>(from[i * stride]);
            return copy.data();
        };
        body(chunk_of(a, sa, direct_a, copy_a), chunk_of(b, sb, direct_b, copy_b), count, out + first);
    }
}

// ---------------------------------------------------------------- numpy's pairwise order

namespace detail {

#if KESTRIUM_ROLLING_AVX
inline bool avx_available() {
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx") != 0;
    }();
    return available;
}
#endif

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

// sums[q] = x[q] + x[q + 8] + ... + x[q + 8 (blocks - 1)], added in that order, for q in [0, span):
// accumulator 0 of the window of blocks groups of 8 that starts at q (blocks >= 2).
inline void sliding_accumulators(const double* x, index span, index blocks, double* sums) {
    for (index q = 0; q < span; ++q) sums[q] = x[q] + x[q + LANES];
    for (index k = 2; k < blocks; ++k) {
        const double* xk = x + k * LANES;
        for (index q = 0; q < span; ++q) sums[q] += xk[q];
    }
}

#if KESTRIUM_ROLLING_AVX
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
#if KESTRIUM_ROLLING_AVX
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
            return sliding_combine<0>(a, tail, count, out, finish);
        case 1:
            return sliding_combine<1>(a, tail, count, out, finish);
        case 2:
            return sliding_combine<2>(a, tail, count, out, finish);
        case 3:
            return sliding_combine<3>(a, tail, count, out, finish);
        case 4:
            return sliding_combine<4>(a, tail, count, out, finish);
        case 5:
            return sliding_combine<5>(a, tail, count, out, finish);
        case 6:
            return sliding_combine<6>(a, tail, count, out, finish);
        default:
            return sliding_combine<7>(a, tail, count, out, finish);
    }
}

#if KESTRIUM_ROLLING_AVX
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
#if KESTRIUM_ROLLING_AVX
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
#if KESTRIUM_ROLLING_AVX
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
#if KESTRIUM_ROLLING_AVX
    template <class G = F>
    KESTRIUM_AVX_TARGET auto quad(index p, index j) const -> decltype(std::declval<const G&>().quad(p, j)) {
        return f.quad(start + p, j);
    }
#endif
};

#if KESTRIUM_ROLLING_AVX
// The windows of pairwise_terms_block four at a time, each lane adding its own window's terms in
// the order of the one-window loop; returns how many windows it did (a multiple of 4).
template <class F, class Finish>
KESTRIUM_AVX_TARGET index pairwise_terms_quads(index count, index offset, index len, index body, index rest, const F& f,
                                               double* out, const Finish& finish) {
    index p0 = 0;
    for (; p0 + 4 <= count; p0 += 4) {
        __m256d sum;
        if (len < LANES) {
            sum = f.quad(p0, offset);
        } else {
            __m256d r[LANES];
#pragma GCC unroll 8
            for (index j = 0; j < LANES; ++j) r[j] = f.quad(p0, offset + j);
            for (index i = LANES; i < body; i += LANES)
#pragma GCC unroll 8
                for (index j = 0; j < LANES; ++j) r[j] = _mm256_add_pd(r[j], f.quad(p0, offset + i + j));
            sum = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(r[0], r[1]), _mm256_add_pd(r[2], r[3])),
                                _mm256_add_pd(_mm256_add_pd(r[4], r[5]), _mm256_add_pd(r[6], r[7])));
        }
        for (index i = rest; i < len; ++i) sum = _mm256_add_pd(sum, f.quad(p0, offset + i));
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
#if KESTRIUM_ROLLING_AVX
    if constexpr (has_quad<F>::value)
        if (avx_available()) p0 = pairwise_terms_quads(count, offset, len, body, rest, f, out, finish);
#endif
#if defined(__SSE2__)
    if constexpr (has_pair<F>::value) {
        // Two neighbouring windows per vector, each lane adding its own window's terms in the
        // order below: the same sums, with the terms themselves computed two at a time.
        for (; p0 + 2 <= count; p0 += 2) {
            __m128d sum;
            if (len < LANES) {
                sum = f.pair(p0, offset);
            } else {
                __m128d r[LANES];
#pragma GCC unroll 8
                for (index j = 0; j < LANES; ++j) r[j] = f.pair(p0, offset + j);
                for (index i = LANES; i < body; i += LANES)
#pragma GCC unroll 8
                    for (index j = 0; j < LANES; ++j) r[j] = _mm_add_pd(r[j], f.pair(p0, offset + i + j));
                sum = _mm_add_pd(_mm_add_pd(_mm_add_pd(r[0], r[1]), _mm_add_pd(r[2], r[3])),
                                 _mm_add_pd(_mm_add_pd(r[4], r[5]), _mm_add_pd(r[6], r[7])));
            }
            for (index i = rest; i < len; ++i) sum = _mm_add_pd(sum, f.pair(p0, offset + i));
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
// out holds output_length(length, window) values.
template <class Finish = detail::KeepSum>
void window_sums(const double* x, index length, index window, double* out, const Finish& finish = {}) {
    detail::pairwise_sliding(x, output_length(length, window), window, out,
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

// Window means as numpy's mean along a window view gives them: the sum divided by the window.
inline void window_means(const double* x, index length, index window, double* out) {
    const double n = static_cast<double>(window);
    window_sums(x, length, window, out, [n](double sum) { return sum / n; });
}

namespace detail {
#if KESTRIUM_ROLLING_AVX
// sqrt_each four at a time (the narrower instruction takes twice as long per value); returns
// how many it did.
KESTRIUM_AVX_TARGET inline index sqrt_quads(double* v, index n) {
    index i = 0;
    for (; i + 4 <= n; i += 4) _mm256_storeu_pd(v + i, _mm256_sqrt_pd(_mm256_loadu_pd(v + i)));
    return i;
}
#endif
}  // namespace detail

// v[i] = sqrt(v[i]) (IEEE square root).  std::sqrt may set errno, which keeps the compiler from
// vectorising a loop of it; the SSE2 instruction is the same correctly rounded operation.
inline void sqrt_each(double* v, index n) {
    index i = 0;
#if KESTRIUM_ROLLING_AVX
    if (detail::avx_available()) i = detail::sqrt_quads(v, n);
#endif
#if defined(__SSE2__)
    for (; i + 2 <= n; i += 2) _mm_storeu_pd(v + i, _mm_sqrt_pd(_mm_loadu_pd(v + i)));
#endif
    for (; i < n; ++i) v[i] = std::sqrt(v[i]);
}

namespace detail {

// x[p + j] - mean[p]: element j's deviation from the mean of window p, also for windows p, p + 1
// (and p + 2, p + 3) at once; the terms below are built on it.
inline double deviation(const double* x, const double* mean, index p, index j) { return x[p + j] - mean[p]; }
#if defined(__SSE2__)
inline __m128d deviation_pair(const double* x, const double* mean, index p, index j) {
    return _mm_sub_pd(_mm_loadu_pd(x + p + j), _mm_loadu_pd(mean + p));
}
#endif
#if KESTRIUM_ROLLING_AVX
KESTRIUM_AVX_TARGET inline __m256d deviation_quad(const double* x, const double* mean, index p, index j) {
    return _mm256_sub_pd(_mm256_loadu_pd(x + p + j), _mm256_loadu_pd(mean + p));
}
#endif

// d * d (Power 2) or (d * d) * d (Power 3) with d = x[p + j] - mean[p].
template <int Power>
struct DeviationPowers {
    static_assert(Power == 2 || Power == 3);
    const double* x;
    const double* mean;
    double operator()(index p, index j) const {
        const double d = deviation(x, mean, p, j);
        return Power == 2 ? d * d : (d * d) * d;
    }
#if defined(__SSE2__)
    __m128d pair(index p, index j) const {
        const __m128d d = deviation_pair(x, mean, p, j), square = _mm_mul_pd(d, d);
        return Power == 2 ? square : _mm_mul_pd(square, d);
    }
#endif
#if KESTRIUM_ROLLING_AVX
    KESTRIUM_AVX_TARGET __m256d quad(index p, index j) const {
        const __m256d d = deviation_quad(x, mean, p, j), square = _mm256_mul_pd(d, d);
        return Power == 2 ? square : _mm256_mul_pd(square, d);
    }
#endif
};
using SquaredDeviations = DeviationPowers<2>;
using CubedDeviations = DeviationPowers<3>;

// |x[p + j] - mean[p]| (the sign bit cleared, as fabs does).
struct AbsoluteDeviations {
    const double* x;
    const double* mean;
    double operator()(index p, index j) const { return std::fabs(deviation(x, mean, p, j)); }
#if defined(__SSE2__)
    __m128d pair(index p, index j) const { return _mm_andnot_pd(_mm_set1_pd(-0.0), deviation_pair(x, mean, p, j)); }
#endif
#if KESTRIUM_ROLLING_AVX
    KESTRIUM_AVX_TARGET __m256d quad(index p, index j) const {
        return _mm256_andnot_pd(_mm256_set1_pd(-0.0), deviation_quad(x, mean, p, j));
    }
#endif
};

// x[p + j] * weight[j], also for windows p and p + 1 at once.
struct WeightedTerms {
    const double* x;
    const double* weight;
    double operator()(index p, index j) const { return x[p + j] * weight[j]; }
#if defined(__SSE2__)
    __m128d pair(index p, index j) const { return _mm_mul_pd(_mm_loadu_pd(x + p + j), _mm_set1_pd(weight[j])); }
#endif
#if KESTRIUM_ROLLING_AVX
    KESTRIUM_AVX_TARGET __m256d quad(index p, index j) const {
        return _mm256_mul_pd(_mm256_loadu_pd(x + p + j), _mm256_set1_pd(weight[j]));
    }
#endif
};

// (x[p + j] - mean[p]) * weight[j].
struct CentredWeightedTerms {
    const double* x;
    const double* mean;
    const double* weight;
    double operator()(index p, index j) const { return deviation(x, mean, p, j) * weight[j]; }
#if defined(__SSE2__)
    __m128d pair(index p, index j) const { return _mm_mul_pd(deviation_pair(x, mean, p, j), _mm_set1_pd(weight[j])); }
#endif
#if KESTRIUM_ROLLING_AVX
    KESTRIUM_AVX_TARGET __m256d quad(index p, index j) const {
        return _mm256_mul_pd(deviation_quad(x, mean, p, j), _mm256_set1_pd(weight[j]));
    }
#endif
};

// (a[p + j] - mean_a[p]) * (b[p + j] - mean_b[p]): products of deviations from each window's own
// means.
struct CrossDeviations {
    const double* a;
    const double* mean_a;
    const double* b;
    const double* mean_b;
    double operator()(index p, index j) const { return deviation(a, mean_a, p, j) * deviation(b, mean_b, p, j); }
#if defined(__SSE2__)
    __m128d pair(index p, index j) const {
        return _mm_mul_pd(deviation_pair(a, mean_a, p, j), deviation_pair(b, mean_b, p, j));
    }
#endif
#if KESTRIUM_ROLLING_AVX
    KESTRIUM_AVX_TARGET __m256d quad(index p, index j) const {
        return _mm256_mul_pd(deviation_quad(a, mean_a, p, j), deviation_quad(b, mean_b, p, j));
    }
#endif
};

}  // namespace detail

// Sums of squared deviations of every window from its mean (numpy's two-pass variance before the
// division): finish(sum over j of (x[p + j] - mean[p])^2).
template <class Finish = detail::KeepSum>
void window_squared_deviations(const double* x, index count, index window, const double* mean, double* out,
                               const Finish& finish = {}) {
    pairwise_terms(count, window, detail::SquaredDeviations{x, mean}, out, finish);
}

// Population variances of every window (numpy's var with ddof 0) given the window means.
inline void window_variances(const double* x, index count, index window, const double* mean, double* out) {
    const double n = static_cast<double>(window);
    window_squared_deviations(x, count, window, mean, out, [n](double sum) { return sum / n; });
}

// Population standard deviations of every window (numpy's std with ddof 0) given the window means.
inline void window_stddevs(const double* x, index count, index window, const double* mean, double* out) {
    window_variances(x, count, window, mean, out);
    sqrt_each(out, count);
}

}  // namespace kestrium::rolling
