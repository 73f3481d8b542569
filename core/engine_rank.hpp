// Cross-sectional rank of a (dates x instruments) table for the native evaluation: the values of
// the ranking kernel of the cross-sectional operators (rank among the row's non-NaN values, ties
// by method, divided by the count or, for "dense", by the number of distinct values; equal values
// in column order), computed with a radix sort of the row instead of a comparison sort.
//
//   rank_table_radix(x, rows, cols, row_step, col_step, method, ascending, out, threads)
//       x(r, c) = x[r * row_step + c * col_step]; out is column-major (rows x cols), float64.
//
// Every rank is formed by the same floating-point operations as the kernel's (an exact sum of
// positions divided by the group size, then by the divisor), so results are equal bit for bit.
// No Python here; rows are split between threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "row_parallel.hpp"

namespace kestrium::engine {

enum class RankOrder { Average, Min, Max, First, Dense };

namespace detail_rank {

// An unsigned key whose order is the order of the doubles (no NaN; -0 counts as +0).
inline std::uint64_t key_of(double v) {
    if (v == 0.0) v = 0.0;
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits >> 63) ? ~bits : (bits | (std::uint64_t(1) << 63));
}

struct RowRanker {
    std::vector<std::uint64_t> keys, keys2;
    std::vector<std::uint32_t> cols, cols2;
    std::vector<std::uint32_t> count;

    // Ranks one row (cols values at v[0..cols)) into r[0..cols).
    void rank(const double* v, std::ptrdiff_t ncols, RankOrder method, bool ascending, double* r) {
        keys.resize(ncols);
        cols.resize(ncols);
        std::ptrdiff_t n = 0;
        for (std::ptrdiff_t c = 0; c < ncols; ++c) {
            if (std::isnan(v[c])) {
                r[c] = std::numeric_limits<double>::quiet_NaN();
                continue;
            }
            const std::uint64_t k = key_of(v[c]);
            keys[n] = ascending ? k : ~k;
            cols[n] = (std::uint32_t)c;
            ++n;
        }
        if (n == 0) return;
        full.resize(std::max<std::ptrdiff_t>((std::ptrdiff_t)full.size(), ncols));
        sort(n);
        keys2.resize(std::max<std::ptrdiff_t>(n, (std::ptrdiff_t)keys2.size()));
        std::ptrdiff_t groups = 0;
        for (std::ptrdiff_t i = 0; i < n;) {
            std::ptrdiff_t end = i + 1;
            while (end < n && keys[end] == keys[i]) ++end;
            ++groups;
            double tied = 0.0;
            switch (method) {
                case RankOrder::Average: {
                    // The sum of the positions i+1 .. end is an integer far below 2^53: exact
                    // (and a group of one is its own position, x / 1 being x).
                    const double sum = (double)((i + 1 + end) * (end - i) / 2);
                    tied = end - i == 1 ? sum : sum / (double)(end - i);
                    break;
                }
                case RankOrder::Min: tied = (double)(i + 1); break;
                case RankOrder::Max: tied = (double)end; break;
                case RankOrder::Dense: tied = (double)groups; break;
                case RankOrder::First: break;
            }
            for (std::ptrdiff_t k = i; k < end; ++k)
                reinterpret_cast<double*>(keys2.data())[k] = method == RankOrder::First ? (double)(k + 1) : tied;
            i = end;
        }
        const double divisor = (double)(method == RankOrder::Dense ? groups : n);
        const double* ranks = reinterpret_cast<const double*>(keys2.data());
        for (std::ptrdiff_t k = 0; k < n; ++k) r[cols[k]] = ranks[k] / divisor;
    }

    // Stable sort of (keys, cols)[0..n) by key.  Words of the key's high 32 bits and the column
    // are sorted by their high half, least significant byte first (a pass skipped when its byte
    // is the same for every key); runs of equal high halves, rare, are then put in order of the
    // low halves by insertion, which keeps equal keys in column order.
    //
    // The words are counted and moved as four interleaved streams (the four quarters of the
    // array, each with its own counters): most keys of a row share their top bytes, and one
    // counter bumped for every word would make each move wait for the one before.  Within a
    // digit, the words of quarter t go before those of quarter t + 1, so the sort stays stable.
    void sort(std::ptrdiff_t n) {
        words.resize(n);
        words2.resize(n);
        constexpr int kStreams = 4;
        const std::ptrdiff_t quarter = n / kStreams;
        const std::ptrdiff_t begin[kStreams] = {0, quarter, 2 * quarter, 3 * quarter};
        std::uint64_t all_and = ~std::uint64_t(0), all_or = 0;
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const std::uint64_t k = keys[i];
            words[i] = (k & 0xffffffff00000000ull) | cols[i];
            all_and &= k;
            all_or |= k;
        }
        const std::uint64_t varying = all_and ^ all_or;
        std::uint64_t* w = words.data();
        std::uint64_t* w2 = words2.data();
        for (int b = 0; b < 4; ++b) {
            const int shift = 32 + 8 * b;
            if (((varying >> shift) & 0xff) == 0) continue;
            // next[t][d]: words of stream t (a quarter of the current order) with byte d, then
            // where the next of them goes
            std::uint32_t next[kStreams][256] = {};
            for (std::ptrdiff_t i = 0; i < quarter; ++i)
                for (int t = 0; t < kStreams; ++t) ++next[t][(w[begin[t] + i] >> shift) & 0xff];
            for (std::ptrdiff_t i = kStreams * quarter; i < n; ++i) ++next[kStreams - 1][(w[i] >> shift) & 0xff];
            std::uint32_t total = 0;
            for (int d = 0; d < 256; ++d)
                for (int t = 0; t < kStreams; ++t) {
                    const std::uint32_t here = next[t][d];
                    next[t][d] = total;
                    total += here;
                }
            for (std::ptrdiff_t i = 0; i < quarter; ++i)
                for (int t = 0; t < kStreams; ++t) {
                    const std::uint64_t v = w[begin[t] + i];
                    w2[next[t][(v >> shift) & 0xff]++] = v;
                }
            for (std::ptrdiff_t i = kStreams * quarter; i < n; ++i) {
                const std::uint64_t v = w[i];
                w2[next[kStreams - 1][(v >> shift) & 0xff]++] = v;
            }
            std::swap(w, w2);
        }
        // keys by column, to order runs of equal high halves and to find ties
        for (std::ptrdiff_t i = 0; i < n; ++i) full[cols[i]] = keys[i];
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            cols[i] = (std::uint32_t)w[i];
            keys[i] = full[cols[i]];
        }
        if ((varying & 0xffffffffull) == 0) return;
        for (std::ptrdiff_t i = 0; i < n;) {
            std::ptrdiff_t end = i + 1;
            while (end < n && (keys[end] >> 32) == (keys[i] >> 32)) ++end;
            for (std::ptrdiff_t a = i + 1; a < end; ++a) {
                const std::uint64_t k = keys[a];
                const std::uint32_t c = cols[a];
                std::ptrdiff_t j = a;
                for (; j > i && keys[j - 1] > k; --j) {
                    keys[j] = keys[j - 1];
                    cols[j] = cols[j - 1];
                }
                keys[j] = k;
                cols[j] = c;
            }
            i = end;
        }
    }
    std::vector<std::uint64_t> words, words2, full;
};

}  // namespace detail_rank

inline void rank_table_radix(const double* x, std::ptrdiff_t rows, std::ptrdiff_t cols, std::ptrdiff_t row_step,
                             std::ptrdiff_t col_step, RankOrder method, bool ascending, double* out,
                             unsigned threads) {
    constexpr std::ptrdiff_t kBlock = 8;  // rows read together: one cache line of each column
    const std::ptrdiff_t blocks = (rows + kBlock - 1) / kBlock;
    // Blocks are handed out one at a time, so a thread slowed down by other work does not hold
    // the others back.
    std::atomic<std::ptrdiff_t> next{0};
    auto work = [&](int) {
        detail_rank::RowRanker ranker;
        std::vector<double> tile((std::size_t)(kBlock * std::max<std::ptrdiff_t>(cols, 1)));
        std::vector<double> ranked(tile.size());
        for (std::ptrdiff_t b; (b = next.fetch_add(1)) < blocks;) {
            const std::ptrdiff_t r0 = b * kBlock;
            const std::ptrdiff_t height = std::min(kBlock, rows - r0);
            for (std::ptrdiff_t c = 0; c < cols; ++c)
                for (std::ptrdiff_t h = 0; h < height; ++h) tile[h * cols + c] = x[(r0 + h) * row_step + c * col_step];
            for (std::ptrdiff_t h = 0; h < height; ++h)
                ranker.rank(tile.data() + h * cols, cols, method, ascending, ranked.data() + h * cols);
            for (std::ptrdiff_t c = 0; c < cols; ++c)
                for (std::ptrdiff_t h = 0; h < height; ++h) out[c * rows + r0 + h] = ranked[h * cols + c];
        }
    };
    threads = std::max(1u, std::min<unsigned>(threads, (unsigned)std::max<std::ptrdiff_t>(blocks / 2, 1)));
    core::run_workers((int)threads, work);
}

}  // namespace kestrium::engine
