// Cross-sectional (per-date) kernels over (dates x instruments) float64 tables.
//
// Every kernel treats one row (one date) by itself.  Each comes in two forms:
//   *_row(RowIn x, ..., RowOut out, scratch)  one date: reads x.size values, writes x.size values;
//                                             re-entrant, no allocation once the scratch is sized;
//   *_table(TableIn x, ..., TableOut out, threads)  every row, rows split between threads
//                                             (results never depend on the thread count).
// Outputs have the input's shape; the input is never written.  Float outputs are float64, the
// top/bottom flags int64.
//
//   rank         rank among the row's non-NaN values (+-inf are ordinary values), ties by method;
//                "first" breaks ties by column order in both directions; pct divides by the count
//                of non-NaN values (dense: by the count of distinct values).  NaN stays NaN.
//   scale        x / sum(|finite x|) * to.  A row whose finite sum is 0 gives NaN for its finite
//                and NaN entries; infinite entries keep their sign.
//   demean       x - mean(finite x).  Infinite entries stay infinite, NaN stays NaN.
//   zscore       (x - mean(finite x)) / std(finite x), std with divisor n - 1 (NaN for n < 2).
//                When all finite values of a row are equal their mean is that value exactly, so
//                such a row gives NaN (0/0) at every finite entry.
//   quantile     equal-frequency group numbers 1..bins of the non-NaN values: edges are the
//                linear-interpolation quantiles at k/bins; v goes to group i when
//                e[i-1] < v <= e[i], the minimum to group 1; labels reversed when descending.
//                A row that cannot be binned (no values, an infinite value, coinciding edges,
//                bins < 1) is all NaN.  Memory is bounded by the row, whatever bins is.
//   select       top/bottom flags: rank "first" (descending for top) among non-NaN values, as a
//                fraction of the count when pct; 1 where the rank <= limit, else 0 (NaN gives 0).
//   group_demean x - mean of the finite values of its group on that date; non-finite -> NaN.
//   group_fillna finite values kept; NaN and +-inf replaced by the mean of the finite values of
//                their group on that date, NaN when the group has none that date.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "core/common/workers.hpp"
#include "core/common/is_nan.hpp"

namespace kestrium::transect {

using common::is_nan;
using common::parallel_rows_with;

// ------------------------------------------------------------------ views

// One row: `size` values `step` elements apart.
struct RowIn {
    const double* data;
    std::ptrdiff_t size;
    std::ptrdiff_t step;
    double operator[](std::ptrdiff_t j) const { return data[j * step]; }
};

template <class T>
struct RowOut {
    T* data;
    std::ptrdiff_t size;
    std::ptrdiff_t step;
    T& operator[](std::ptrdiff_t j) const { return data[j * step]; }
};

// A (dates x instruments) table: element (r, c) at data[r * row_stride + c * col_stride].
struct TableIn {
    const double* data;
    std::ptrdiff_t rows;
    std::ptrdiff_t cols;
    std::ptrdiff_t row_stride;
    std::ptrdiff_t col_stride = 1;
    RowIn row(std::ptrdiff_t r) const { return RowIn{data + r * row_stride, cols, col_stride}; }
};

template <class T>
struct TableOut {
    T* data;
    std::ptrdiff_t rows;
    std::ptrdiff_t cols;
    std::ptrdiff_t row_stride;
    std::ptrdiff_t col_stride = 1;
    RowOut<T> row(std::ptrdiff_t r) const { return RowOut<T>{data + r * row_stride, cols, col_stride}; }
};

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ------------------------------------------------------------------ rows of a table

// Rows read together from a table whose rows are strided (its columns contiguous, as a table
// keeps them): a cache line of each column serves this many rows.
inline constexpr std::ptrdiff_t kTileRows = 8;

// Columns read ahead of the one in use: a column's few rows lie a page apart from the next
// column's, where the hardware does not look ahead by itself.
inline constexpr std::ptrdiff_t kPrefetchColumns = 8;

// The same for the tiles below, which take a line or two of each column for kTileRows rows and
// so spend less time on a column than the hardware takes to fetch it: they look further ahead
// (measured on rank: 32 columns ahead beat 8 and 16, on one thread and on eight).
inline constexpr std::ptrdiff_t kTilePrefetchColumns = 32;

// Calls row(values, RowOut<T>, scratch) for every row of x and out, rows split between threads
// (`work` element visits per cell, for the thread count), where values[c] = load(x(r, c)) for the
// row's x.cols columns, contiguous.  The table is read and written through tiles of kTileRows
// rows, whole tiles handed to the threads (a thread writes fewer lines that another thread writes
// too): a cache line of each column serves a tile when the rows are strided.  `Scratch` is
// default-constructed once per thread, with the tiles.
template <class Scratch, class E, class T, class Load, class RowFn>
void for_each_tile_row(TableIn x, TableOut<T> out, double work, int threads, Load load, RowFn row) {
    struct State {
        Scratch scratch;
        std::vector<E> tile;
        std::vector<T> done;
    };
    const std::ptrdiff_t tiles = (x.rows + kTileRows - 1) / kTileRows;
    parallel_rows_with<State>(
        tiles, work * (double)x.rows * (double)x.cols, threads,
        [&](State& state, std::ptrdiff_t first_tile, std::ptrdiff_t end_tile) {
            const std::ptrdiff_t begin = first_tile * kTileRows, end = std::min(x.rows, end_tile * kTileRows);
            const std::ptrdiff_t cols = x.cols;
            state.tile.resize((std::size_t)(kTileRows * cols));
            state.done.resize((std::size_t)(kTileRows * cols));
            E* tile = state.tile.data();
            T* done = state.done.data();
            for (std::ptrdiff_t r0 = begin; r0 < end; r0 += kTileRows) {
                const std::ptrdiff_t height = std::min(kTileRows, end - r0);
                for (std::ptrdiff_t c = 0; c < cols; ++c) {
                    const double* from = x.data + r0 * x.row_stride + c * x.col_stride;
                    if (c + kTilePrefetchColumns < cols) {
                        // the tile's rows of a column ahead: a line or two, a page away
                        const double* ahead = from + kTilePrefetchColumns * x.col_stride;
                        __builtin_prefetch(ahead);
                        __builtin_prefetch(ahead + (height - 1) * x.row_stride);
                    }
                    for (std::ptrdiff_t h = 0; h < height; ++h) tile[h * cols + c] = load(from[h * x.row_stride]);
                }
                for (std::ptrdiff_t h = 0; h < height; ++h)
                    row((const E*)(tile + h * cols), RowOut<T>{done + h * cols, cols, 1}, state.scratch);
                for (std::ptrdiff_t c = 0; c < cols; ++c) {
                    T* to = out.data + r0 * out.row_stride + c * out.col_stride;
                    if (c + kTilePrefetchColumns < cols) {
                        T* ahead = to + kTilePrefetchColumns * out.col_stride;
                        __builtin_prefetch(ahead, 1);
                        __builtin_prefetch(ahead + (height - 1) * out.row_stride, 1);
                    }
                    for (std::ptrdiff_t h = 0; h < height; ++h) to[h * out.row_stride] = done[h * cols + c];
                }
            }
        });
}

// Calls row(RowIn, RowOut<T>, scratch) for every row of x and out, rows split between threads
// (`work` element visits per cell, for the thread count); a table with strided rows goes through
// tiles (for_each_tile_row), the row kernel sees the same values either way.  `Scratch` is
// default-constructed once per thread.
template <class Scratch, class T, class RowFn>
void for_each_row(TableIn x, TableOut<T> out, double work, int threads, RowFn row) {
    if (x.col_stride == 1 && out.col_stride == 1) {
        parallel_rows_with<Scratch>(x.rows, work * (double)x.rows * (double)x.cols, threads,
                                    [&](Scratch& scratch, std::ptrdiff_t begin, std::ptrdiff_t end) {
                                        for (std::ptrdiff_t r = begin; r < end; ++r) row(x.row(r), out.row(r), scratch);
                                    });
        return;
    }
    for_each_tile_row<Scratch, double>(
        x, out, work, threads, [](double v) { return v; },
        [&](const double* values, RowOut<T> o, Scratch& scratch) {
            row(RowIn{values, x.cols, 1}, o, scratch);
        });
}

// Rows taken together by the kernels that walk a table's columns (below): their running values
// stay in the first-level cache while each column gives them one value each.
inline constexpr std::ptrdiff_t kBlockRows = 32;

// Whether both tables keep each column's values contiguous (the layout a table keeps its values
// in): the per-row reductions then walk whole columns, keeping one running value per row, which
// reads memory in order and meets each row's values in column order, as the row kernels do.
template <class T>
bool columns_contiguous(TableIn x, TableOut<T> out) {
    return x.row_stride == 1 && out.row_stride == 1;
}

// Calls block(state, begin, end) on ranges of at most kBlockRows rows covering [0, rows), the
// rows handed to threads in whole tiles of kTileRows rows (two threads seldom write one cache line).
template <class State, class BlockFn>
void for_each_row_block(std::ptrdiff_t rows, double work, int threads, BlockFn block) {
    const std::ptrdiff_t tiles = (rows + kTileRows - 1) / kTileRows;
    parallel_rows_with<State>(tiles, work, threads, [&](State& state, std::ptrdiff_t first, std::ptrdiff_t last) {
        const std::ptrdiff_t end = std::min(rows, last * kTileRows);
        for (std::ptrdiff_t r = first * kTileRows; r < end; r += kBlockRows)
            block(state, r, std::min(end, r + kBlockRows));
    });
}

inline void prefetch_span(const double* p, std::ptrdiff_t n, bool write) {
    for (std::ptrdiff_t i = 0; i < n; i += 8) write ? __builtin_prefetch(p + i, 1) : __builtin_prefetch(p + i);
    write ? __builtin_prefetch(p + n - 1, 1) : __builtin_prefetch(p + n - 1);
}

// Calls fn(column, c) with rows [begin, end) of every column c of x, in column order.
template <class Fn>
void read_columns(TableIn x, std::ptrdiff_t begin, std::ptrdiff_t end, Fn fn) {
    const std::ptrdiff_t h = end - begin;
    for (std::ptrdiff_t c = 0; c < x.cols; ++c) {
        if (c + kPrefetchColumns < x.cols)
            prefetch_span(x.data + (c + kPrefetchColumns) * x.col_stride + begin, h, false);
        fn(x.data + c * x.col_stride + begin, c);
    }
}

// Calls fn(column, written, c) with rows [begin, end) of every column c of x and of out.
template <class T, class Fn>
void write_columns(TableIn x, TableOut<T> out, std::ptrdiff_t begin, std::ptrdiff_t end, Fn fn) {
    const std::ptrdiff_t h = end - begin;
    for (std::ptrdiff_t c = 0; c < x.cols; ++c) {
        if (c + kPrefetchColumns < x.cols) {
            prefetch_span(x.data + (c + kPrefetchColumns) * x.col_stride + begin, h, false);
            prefetch_span(out.data + (c + kPrefetchColumns) * out.col_stride + begin, h, true);
        }
        fn(x.data + c * x.col_stride + begin, out.data + c * out.col_stride + begin, c);
    }
}

// ------------------------------------------------------------------ rank

enum class RankMethod { Average, Min, Max, First, Dense };

// Ranks rows with a radix sort of their values: keys whose unsigned order is the order of the
// doubles, sorted together with the columns (equal values stay in column order).
class RankScratch {
  public:
    // The key standing for NaN: no number has it (key_of gives it to no value, and a row's NaN
    // are left out before sorting).
    static constexpr std::uint64_t kNaNKey = 0;

    // An unsigned key whose order is the order of the doubles (-0 counts as +0), kNaNKey for NaN.
    // Made from the bits alone, without a branch: zeros and NaN come unpredictably in a row.
    static std::uint64_t key_of(double v) {
        constexpr std::uint64_t kTop = std::uint64_t(1) << 63;
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        const std::uint64_t magnitude = bits << 1;  // the sign dropped
        const std::uint64_t negative = (std::uint64_t)((std::int64_t)bits >> 63);
        std::uint64_t key = bits ^ (negative | kTop);  // negatives complemented, positives above them
        key = magnitude == 0 ? kTop : key;
        return magnitude > (std::uint64_t(0x7ff0000000000000) << 1) ? kNaNKey : key;
    }

    // Ranks the non-NaN values of x (1-based, ties by `method`, divided by the count, or for
    // "dense" by the number of distinct values, when pct).
    void rank(RowIn x, RankMethod method, bool ascending, bool pct, RowOut<double> out) {
        rank_with(
            x.size, [x](std::ptrdiff_t c) { return key_of(x[c]); }, method, ascending, pct, out);
    }

    // The same for a row given by the key_of of its values.
    void rank_keys(const std::uint64_t* key, std::ptrdiff_t ncols, RankMethod method, bool ascending, bool pct,
                   RowOut<double> out) {
        rank_with(
            ncols, [key](std::ptrdiff_t c) { return key[c]; }, method, ascending, pct, out);
    }

  private:
    // The same for the row of ncols values whose keys are key_at(0 .. ncols - 1).
    template <class KeyAt>
    void rank_with(std::ptrdiff_t ncols, KeyAt key_at, RankMethod method, bool ascending, bool pct,
                   RowOut<double> out) {
        // Descending order is the ascending order of the complemented keys.
        const std::uint64_t flip = ascending ? 0 : ~std::uint64_t(0);
        words_.resize((std::size_t)ncols);
        std::uint64_t* __restrict w = words_.data();
        std::uint32_t low = ~std::uint32_t(0), high = 0;  // of the words' high halves
        std::ptrdiff_t n = 0;
        // Without a branch (NaN come unpredictably): every column's word is written and counted
        // when it is a value; every output is NaN until its rank is written.
        for (std::ptrdiff_t c = 0; c < ncols; ++c) {
            const std::uint64_t k = key_at(c);
            const std::uint32_t value = k != kNaNKey;
            const std::uint32_t all = 0u - value;  // every bit set for a value
            const std::uint32_t h = (std::uint32_t)((k ^ flip) >> 32);
            out[c] = kNaN;
            low = std::min(low, h | ~all);
            high = std::max(high, h & all);
            w[n] = ((std::uint64_t)h << 32) | (std::uint64_t)c;
            n += value;
        }
        if (n == 0) return;
        // Rows seldom need all 32 bits of the high halves to tell their values apart: 24 leave
        // few values together, and 16 (a pass fewer) do too where the values are spread out, but
        // leave long runs where they crowd (returns near 0, say).  A row is sorted by 16 bits
        // unless a recent row left too many values together with them (ordering the runs cost
        // more than the pass saved); 24 then serve for some rows before 16 are tried again.  The
        // ranks are the same either way: only the time differs.
        const int bits = high == low ? 0 : 32 - __builtin_clz(high - low);
        const bool trial = bits > kNarrowBits && narrow_wait_ == 0;
        const std::uint64_t* sorted = sort(n, low, bits, trial ? kNarrowBits : kWideBits);
        merged_ = 0;
        switch (method) {
            case RankMethod::Average:
                assign<RankMethod::Average>(sorted, n, key_at, flip, pct, out);
                break;
            case RankMethod::Min:
                assign<RankMethod::Min>(sorted, n, key_at, flip, pct, out);
                break;
            case RankMethod::Max:
                assign<RankMethod::Max>(sorted, n, key_at, flip, pct, out);
                break;
            case RankMethod::First:
                assign<RankMethod::First>(sorted, n, key_at, flip, pct, out);
                break;
            case RankMethod::Dense:
                assign<RankMethod::Dense>(sorted, n, key_at, flip, pct, out);
                if (pct) {  // divided once the number of distinct values is known
                    for (std::ptrdiff_t c = 0; c < ncols; ++c)
                        if (!is_nan(out[c])) out[c] = out[c] / distinct_;
                }
                break;
        }
        if (bits <= kNarrowBits) return;
        if (!trial) {
            --narrow_wait_;
        } else if (merged_ * kMergedShare > n) {
            narrow_backoff_ = std::min(2 * narrow_backoff_, kMaxNarrowWait);
            narrow_wait_ = narrow_backoff_;
        } else {
            narrow_backoff_ = kMinNarrowWait;
        }
    }

    // The bits of the high halves a row is sorted by (above).
    static constexpr int kNarrowBits = 16, kWideBits = 24;
    // 16 bits left too many values together when the runs held more than n / kMergedShare
    // values that differ from the one before them in the run (measured: above about that share,
    // ordering the runs costs more than the pass saved).  After a failure the next rows are
    // sorted by 24 bits: twice kMinNarrowWait of them, twice as many after each further failure
    // in a row, at most kMaxNarrowWait.
    static constexpr std::ptrdiff_t kMergedShare = 8;
    static constexpr int kMinNarrowWait = 8, kMaxNarrowWait = 64;

    // Writes the ranks of the n values whose words are `sorted` (ordered by their high halves,
    // the bits sort sorted by) to their columns, divided by n when pct ("dense": the group numbers,
    // undivided; their count in distinct_).  A run of equal high halves is first put in the order
    // of the whole keys, the columns of equal keys ascending; merged_ counts the values in runs
    // that differ from the one before them.
    template <RankMethod M, class KeyAt>
    void assign(const std::uint64_t* sorted, std::ptrdiff_t n, KeyAt key_at, std::uint64_t flip, bool pct,
                RowOut<double> out) {
        // Rank k is written as k / divisor, divided as it is written: the divisions overlap the
        // other work.  (A table of k / n had to be made again for every row whose count of
        // values differs from the row before, as most rows of a table with missing values do,
        // one division after another.)
        const double divisor = pct && M != RankMethod::Dense ? (double)n : 1.0;
        std::ptrdiff_t groups = 0;
        auto same_high = [sorted](std::ptrdiff_t i, std::ptrdiff_t j) {
            return (sorted[i] >> 32) == (sorted[j] >> 32);
        };
        if constexpr (M == RankMethod::Dense) {
            for (std::ptrdiff_t i = 0; i < n;) {
                std::ptrdiff_t end = i + 1;
                while (end < n && same_high(end, i)) ++end;
                if (end == i + 1) {  // the usual case: a value of its own
                    out[(std::uint32_t)sorted[i]] = (double)++groups;
                } else {
                    assign_run<M>(sorted, i, end, key_at, flip, divisor, groups, out);
                }
                i = end;
            }
            distinct_ = (double)groups;
            return;
        }
        // Every value is first ranked by its place, without a branch (runs come unpredictably),
        // noting where runs start; the runs are then ranked again.
        run_starts_.resize((std::size_t)n);
        std::ptrdiff_t* starts = run_starts_.data();
        auto rank_by_place = [&](auto rank_at) {
            std::ptrdiff_t runs = 0;
            bool tied_before = false;
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                const bool tied_after = i + 1 < n && same_high(i + 1, i);
                out[(std::uint32_t)sorted[i]] = rank_at(i + 1);
                starts[runs] = i;
                runs += tied_after && !tied_before;
                tied_before = tied_after;
            }
            return runs;
        };
        const std::ptrdiff_t runs = divisor == 1.0
                                        ? rank_by_place([](std::ptrdiff_t k) { return (double)k; })
                                        : rank_by_place([divisor](std::ptrdiff_t k) { return (double)k / divisor; });
        for (std::ptrdiff_t r = 0; r < runs; ++r) {
            const std::ptrdiff_t i = starts[r];
            std::ptrdiff_t end = i + 2;
            while (end < n && same_high(end, i)) ++end;
            if (end - i == 2) {
                // Two values (the usual run): their places' ranks stand when the keys are in
                // order and are swapped when not; equal values share theirs as assign_run would.
                const std::uint32_t c0 = (std::uint32_t)sorted[i], c1 = (std::uint32_t)sorted[i + 1];
                const std::uint64_t k0 = key_at(c0) ^ flip, k1 = key_at(c1) ^ flip;
                merged_ += k0 != k1;
                if (k0 > k1) {
                    std::swap(out[c0], out[c1]);
                } else if (k0 == k1) {
                    if constexpr (M == RankMethod::Average)
                        out[c0] = out[c1] = ((double)(2 * i + 3) / 2.0) / divisor;
                    else if constexpr (M == RankMethod::Min)
                        out[c1] = out[c0];
                    else if constexpr (M == RankMethod::Max)
                        out[c0] = out[c1];
                }
                continue;
            }
            assign_run<M>(sorted, i, end, key_at, flip, divisor, groups, out);
        }
    }

    // The ranks of the values at places [i, end) of `sorted`, a run of equal high halves (as
    // assign; `groups` counts the groups of equal values before the run, then through it).
    template <RankMethod M, class KeyAt>
    void assign_run(const std::uint64_t* sorted, std::ptrdiff_t i, std::ptrdiff_t end, KeyAt key_at, std::uint64_t flip,
                    double divisor, std::ptrdiff_t& groups, RowOut<double> out) {
        // the rank k (a whole number) of column c
        auto whole = [&](std::uint32_t c, std::ptrdiff_t k) { out[c] = (double)k / divisor; };
        order_run(sorted + i, end - i, key_at, flip);
        const std::ptrdiff_t base = i, groups_before = groups;
        for (std::ptrdiff_t a = 0; a < end - base;) {
            std::ptrdiff_t b = a + 1;
            while (b < end - base && run_[(std::size_t)b].first == run_[(std::size_t)a].first) ++b;
            ++groups;
            const std::ptrdiff_t first = base + a + 1, last = base + b;  // 1-based positions
            for (std::ptrdiff_t k = a; k < b; ++k) {
                const std::uint32_t c = run_[(std::size_t)k].second;
                if constexpr (M == RankMethod::Average) {
                    if (b - a == 1) {
                        whole(c, first);
                    } else {
                        // The sum of the positions first .. last is an integer far below 2^53:
                        // exact, as the sum of the positions one by one.
                        const double sum = (double)((first + last) * (last - first + 1) / 2);
                        const double tied = sum / (double)(last - first + 1);
                        out[c] = tied / divisor;
                    }
                } else if constexpr (M == RankMethod::Min) {
                    whole(c, first);
                } else if constexpr (M == RankMethod::Max) {
                    whole(c, last);
                } else if constexpr (M == RankMethod::First) {
                    whole(c, base + k + 1);
                } else {
                    whole(c, groups);
                }
            }
            a = b;
        }
        merged_ += groups - groups_before - 1;
    }

    // run_ = the (whole key, column) of the m words from `words` (equal high halves, columns
    // ascending), ordered by key then column: their stable order.
    template <class KeyAt>
    void order_run(const std::uint64_t* words, std::ptrdiff_t m, KeyAt key_at, std::uint64_t flip) {
        run_.resize((std::size_t)m);
        bool ordered = true;
        for (std::ptrdiff_t k = 0; k < m; ++k) {
            const std::uint32_t c = (std::uint32_t)words[k];
            run_[(std::size_t)k] = {key_at(c) ^ flip, c};
            if (k > 0 && run_[(std::size_t)k].first < run_[(std::size_t)k - 1].first) ordered = false;
        }
        if (ordered) return;
        if (m > kInsertionMax) {
            // values closer than a millionth of their size, many of them (insertion would take
            // time quadratic in their number)
            std::sort(run_.begin(), run_.end());
            return;
        }
        for (std::ptrdiff_t a = 1; a < m; ++a) {
            const auto item = run_[(std::size_t)a];
            std::ptrdiff_t j = a;
            for (; j > 0 && run_[(std::size_t)j - 1].first > item.first; --j)
                run_[(std::size_t)j] = run_[(std::size_t)j - 1];
            run_[(std::size_t)j] = item;
        }
    }

    // Stable sort of the n words (a key's high half, then its column) by the top `sorted_bits`
    // of the `bits` bits of (high half - low) that can differ (the high halves lie in [low, high]):
    // least significant digit first, in digits of 8 bits.  The first pass replaces each word's
    // high half by the bits it is sorted by, which assign compares.  Each digit is counted and
    // moved as four interleaved streams (the four quarters of the array, each with its own
    // counters): runs of equal digits are common (the sign and exponent are the same for most
    // keys of a row, tied values share every digit), and one counter bumped for every word would
    // make each move wait for the one before.  A digit's 256 counters per stream stay in the
    // first-level cache, and the moves write to few places at a time; both cost more with wider
    // digits than the passes they save.  Within a digit, the words of quarter t go before those of
    // quarter t + 1, so the sort stays stable.  Returns the sorted words (words_ or words2_).
    const std::uint64_t* sort(std::ptrdiff_t n, std::uint32_t low, int bits, int sorted_bits) {
        words2_.resize((std::size_t)n);
        std::uint64_t* w = words_.data();
        std::uint64_t* w2 = words2_.data();
        const int drop = std::max(0, bits - sorted_bits);
        const std::uint32_t mask = (std::uint32_t(1) << kDigitBits) - 1;
        for (int shift = 0; shift < bits - drop; shift += kDigitBits) {
            if (shift == 0)
                streamed_pass(
                    w, w2, n, [=](std::uint64_t v) { return ((std::uint32_t(v >> 32) - low) >> drop) & mask; },
                    [=](std::uint64_t v) {
                        return ((std::uint64_t)((std::uint32_t(v >> 32) - low) >> drop) << 32) | (std::uint32_t)v;
                    });
            else
                streamed_pass(
                    w, w2, n, [=](std::uint64_t v) { return std::uint32_t(v >> (32 + shift)) & mask; },
                    [](std::uint64_t v) { return v; });
            std::swap(w, w2);
        }
        return w;
    }

    static constexpr int kDigitBits = 8;

    template <class Digit, class Store>
    static void streamed_pass(const std::uint64_t* w, std::uint64_t* w2, std::ptrdiff_t n, Digit digit, Store store) {
        constexpr int kStreams = 4;
        constexpr int kBuckets = 1 << kDigitBits;
        const std::ptrdiff_t quarter = n / kStreams;
        const std::ptrdiff_t begin[kStreams] = {0, quarter, 2 * quarter, 3 * quarter};
        // next[t][d]: words of stream t with digit d, then where the next of them goes
        std::uint32_t next[kStreams][kBuckets] = {};
        for (std::ptrdiff_t i = 0; i < quarter; ++i)
            for (int t = 0; t < kStreams; ++t) ++next[t][digit(w[begin[t] + i])];
        for (std::ptrdiff_t i = kStreams * quarter; i < n; ++i) ++next[kStreams - 1][digit(w[i])];
        std::uint32_t total = 0;
        for (int d = 0; d < kBuckets; ++d)
            for (int t = 0; t < kStreams; ++t) {
                const std::uint32_t here = next[t][d];
                next[t][d] = total;
                total += here;
            }
        for (std::ptrdiff_t i = 0; i < quarter; ++i)
            for (int t = 0; t < kStreams; ++t) {
                const std::uint64_t v = w[begin[t] + i];
                w2[next[t][digit(v)]++] = store(v);
            }
        for (std::ptrdiff_t i = kStreams * quarter; i < n; ++i) {
            const std::uint64_t v = w[i];
            w2[next[kStreams - 1][digit(v)]++] = store(v);
        }
    }

    static constexpr std::ptrdiff_t kInsertionMax = 32;

    std::vector<std::uint64_t> words_, words2_;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> run_;
    std::vector<std::ptrdiff_t> run_starts_;
    double distinct_ = 0.0;
    std::ptrdiff_t merged_ = 0;  // of the last row, as assign counts them
    int narrow_wait_ = 0;        // rows to sort by kWideBits before kNarrowBits are tried again
    int narrow_backoff_ = kMinNarrowWait;
};

inline void rank_row(RowIn x, RankMethod method, bool ascending, bool pct, RowOut<double> out, RankScratch& s) {
    s.rank(x, method, ascending, pct, out);
}

inline void rank_table(TableIn x, RankMethod method, bool ascending, bool pct, TableOut<double> out, int threads = 0) {
    if (x.col_stride == 1 && out.col_stride == 1)
        return for_each_row<RankScratch>(x, out, 4.0, threads, [&](RowIn in, RowOut<double> o, RankScratch& s) {
            rank_row(in, method, ascending, pct, o, s);
        });
    // strided rows: the tiles hold the values' keys, made while the tile is gathered
    for_each_tile_row<RankScratch, std::uint64_t>(
        x, out, 4.0, threads, [](double v) { return RankScratch::key_of(v); },
        [&](const std::uint64_t* keys, RowOut<double> o, RankScratch& s) {
            s.rank_keys(keys, x.cols, method, ascending, pct, o);
        });
}

// ------------------------------------------------------------------ scale, demean, zscore

// Sum and count of the finite values, summed in column order.
struct FiniteStats {
    double sum = 0.0;
    std::ptrdiff_t count = 0;
    double first = 0.0;     // the first finite value
    bool all_equal = true;  // every finite value equals `first`
};

inline FiniteStats finite_stats(RowIn x) {
    FiniteStats s;
    for (std::ptrdiff_t j = 0; j < x.size; ++j) {
        const double v = x[j];
        if (!std::isfinite(v)) continue;
        if (s.count == 0)
            s.first = v;
        else if (v != s.first)
            s.all_equal = false;
        s.sum += v;
        ++s.count;
    }
    return s;
}

// Mean of the finite values; NaN when there are none.  Equal values give themselves exactly
// (a plain sum / count can miss by an ulp, which would turn a constant row into noise).
inline double finite_mean(const FiniteStats& s) {
    if (s.count == 0) return kNaN;
    if (s.all_equal) return s.first;
    return s.sum / (double)s.count;
}

inline void scale_row(RowIn x, double to, RowOut<double> out) {
    double total = 0.0;
    for (std::ptrdiff_t j = 0; j < x.size; ++j)
        if (std::isfinite(x[j])) total += std::fabs(x[j]);
    for (std::ptrdiff_t j = 0; j < x.size; ++j) out[j] = (x[j] / total) * to;
}

inline void demean_row(RowIn x, RowOut<double> out) {
    const double mean = finite_mean(finite_stats(x));
    for (std::ptrdiff_t j = 0; j < x.size; ++j) out[j] = x[j] - mean;
}

inline void zscore_row(RowIn x, RowOut<double> out) {
    const FiniteStats s = finite_stats(x);
    const double mean = finite_mean(s);
    double std_dev = kNaN;
    if (s.count >= 2) {
        double squares = 0.0;
        for (std::ptrdiff_t j = 0; j < x.size; ++j) {
            const double v = x[j];
            if (!std::isfinite(v)) continue;
            const double d = mean - v;
            squares += d * d;
        }
        std_dev = std::sqrt(squares / (double)(s.count - 1));
    }
    for (std::ptrdiff_t j = 0; j < x.size; ++j) out[j] = (x[j] - mean) / std_dev;
}

struct NoScratch {};

// finite() without a branch: false for NaN and +-inf.
inline bool is_finite(double v) { return std::fabs(v) < std::numeric_limits<double>::infinity(); }

// FiniteStats of rows [begin, end) of a table whose columns are contiguous, gathered column by
// column.  A value left out adds +0.0 instead, which changes no sum: a sum that starts at +0.0 is
// never -0.0 when rounding to nearest.
struct BlockStats {
    std::vector<double> sum, first;
    std::vector<std::ptrdiff_t> count;
    std::vector<unsigned char> unequal;

    void gather(TableIn x, std::ptrdiff_t begin, std::ptrdiff_t end) {
        const std::size_t h = (std::size_t)(end - begin);
        sum.assign(h, 0.0);
        first.assign(h, 0.0);
        count.assign(h, 0);
        unequal.assign(h, 0);
        double* __restrict s = sum.data();
        double* __restrict f = first.data();
        std::ptrdiff_t* __restrict n = count.data();
        unsigned char* __restrict u = unequal.data();
        read_columns(x, begin, end, [&](const double* column, std::ptrdiff_t) {
            for (std::size_t i = 0; i < h; ++i) {
                const double v = column[i];
                const bool finite = is_finite(v);
                f[i] = finite && n[i] == 0 ? v : f[i];
                u[i] |= finite & (v != f[i]);
                s[i] += finite ? v : 0.0;
                n[i] += finite;
            }
        });
    }

    // finite_mean of row begin + i
    double mean(std::size_t i) const {
        if (count[i] == 0) return kNaN;
        if (!unequal[i]) return first[i];
        return sum[i] / (double)count[i];
    }
};

inline void scale_table(TableIn x, double to, TableOut<double> out, int threads = 0) {
    if (!columns_contiguous(x, out))
        return for_each_row<NoScratch>(x, out, 2.0, threads,
                                       [&](RowIn in, RowOut<double> o, NoScratch&) { scale_row(in, to, o); });
    for_each_row_block<std::vector<double>>(
        x.rows, 2.0 * (double)x.rows * (double)x.cols, threads,
        [&](std::vector<double>& total, std::ptrdiff_t begin, std::ptrdiff_t end) {
            const std::size_t h = (std::size_t)(end - begin);
            total.assign(h, 0.0);
            double* __restrict t = total.data();
            read_columns(x, begin, end, [&](const double* column, std::ptrdiff_t) {
                for (std::size_t i = 0; i < h; ++i) t[i] += is_finite(column[i]) ? std::fabs(column[i]) : 0.0;
            });
            write_columns(x, out, begin, end, [&](const double* column, double* __restrict o, std::ptrdiff_t) {
                for (std::size_t i = 0; i < h; ++i) o[i] = (column[i] / t[i]) * to;
            });
        });
}

inline void demean_table(TableIn x, TableOut<double> out, int threads = 0) {
    if (!columns_contiguous(x, out))
        return for_each_row<NoScratch>(x, out, 2.0, threads,
                                       [&](RowIn in, RowOut<double> o, NoScratch&) { demean_row(in, o); });
    struct Scratch {
        BlockStats stats;
        std::vector<double> mean;
    };
    for_each_row_block<Scratch>(x.rows, 2.0 * (double)x.rows * (double)x.cols, threads,
                                [&](Scratch& s, std::ptrdiff_t begin, std::ptrdiff_t end) {
                                    const std::size_t h = (std::size_t)(end - begin);
                                    s.stats.gather(x, begin, end);
                                    s.mean.resize(h);
                                    for (std::size_t i = 0; i < h; ++i) s.mean[i] = s.stats.mean(i);
                                    const double* mean = s.mean.data();
                                    write_columns(x, out, begin, end,
                                                  [&](const double* column, double* __restrict o, std::ptrdiff_t) {
                                                      for (std::size_t i = 0; i < h; ++i) o[i] = column[i] - mean[i];
                                                  });
                                });
}

inline void zscore_table(TableIn x, TableOut<double> out, int threads = 0) {
    if (!columns_contiguous(x, out))
        return for_each_row<NoScratch>(x, out, 3.0, threads,
                                       [&](RowIn in, RowOut<double> o, NoScratch&) { zscore_row(in, o); });
    struct Scratch {
        BlockStats stats;
        std::vector<double> mean, squares, std_dev;
    };
    for_each_row_block<Scratch>(
        x.rows, 3.0 * (double)x.rows * (double)x.cols, threads,
        [&](Scratch& s, std::ptrdiff_t begin, std::ptrdiff_t end) {
            const std::size_t h = (std::size_t)(end - begin);
            s.stats.gather(x, begin, end);
            s.mean.resize(h);
            s.squares.assign(h, 0.0);
            s.std_dev.resize(h);
            for (std::size_t i = 0; i < h; ++i) s.mean[i] = s.stats.mean(i);
            const double* mean = s.mean.data();
            double* __restrict squares = s.squares.data();
            read_columns(x, begin, end, [&](const double* column, std::ptrdiff_t) {
                for (std::size_t i = 0; i < h; ++i) {
                    const double d = mean[i] - column[i];
                    squares[i] += is_finite(column[i]) ? d * d : 0.0;
                }
            });
            for (std::size_t i = 0; i < h; ++i)
                s.std_dev[i] = s.stats.count[i] >= 2 ? std::sqrt(squares[i] / (double)(s.stats.count[i] - 1)) : kNaN;
            const double* std_dev = s.std_dev.data();
            write_columns(x, out, begin, end, [&](const double* column, double* __restrict o, std::ptrdiff_t) {
                for (std::size_t i = 0; i < h; ++i) o[i] = (column[i] - mean[i]) / std_dev[i];
            });
        });
}

// ------------------------------------------------------------------ quantile

struct QuantileScratch {
    std::vector<double> sorted;
    std::vector<double> edges;
};

// Linear interpolation between a and b at t in [0, 1), rounded the way the array library's
// quantile rounds it (from the nearer end), so edges agree with it value for value.
inline double quantile_lerp(double a, double b, double t) {
    const double d = b - a;
    return t >= 0.5 ? b - d * (1.0 - t) : a + d * t;
}

// Edge k of `bins` over n sorted values: the quantile at k / bins, its position k * (n - 1) / bins
// taken in exact integer arithmetic.
inline double quantile_edge(const std::vector<double>& sorted, std::int64_t k, std::int64_t bins) {
    const std::int64_t n = (std::int64_t)sorted.size();
    const __int128 position = (__int128)k * (__int128)(n - 1);
    const std::int64_t lower = (std::int64_t)(position / bins);
    const std::int64_t remainder = (std::int64_t)(position % bins);
    if (remainder == 0 || lower >= n - 1) return sorted[(std::size_t)std::min(lower, n - 1)];
    return quantile_lerp(sorted[(std::size_t)lower], sorted[(std::size_t)lower + 1], (double)remainder / (double)bins);
}

// quantile_row for more groups than values, without materialising the bins + 1 edges (a bin count
// is not bounded by the row).  Edge k lies at position p(k) = k (n - 1) / bins of the sorted values,
// so in exact arithmetic it is at least the value first found at index m exactly when p(k) >= m:
// that value goes to group max(1, ceil(m bins / (n - 1))).  Two edges coincide exactly when two
// positions fall on the closed span of a run of equal values (n = 1: all of them do), and the row
// cannot be binned.  (Distinct values closer than about 1e-16 of their size could give edges
// that round to the same double; here they stay apart.)
inline void quantile_row_many_bins(RowIn x, const std::vector<double>& sorted, std::int64_t bins, bool ascending,
                                   RowOut<double> out) {
    const std::int64_t n = (std::int64_t)sorted.size();
    auto fail = [&] {
        for (std::ptrdiff_t j = 0; j < x.size; ++j) out[j] = kNaN;
    };
    if (n == 1) return fail();
    const __int128 span = n - 1, groups = bins;
    for (std::int64_t i = 0; i + 1 < n;) {
        std::int64_t end = i + 1;  // the run of values equal to sorted[i] is [i, end)
        while (end < n && sorted[(std::size_t)end] == sorted[(std::size_t)i]) ++end;
        const __int128 first = (i * groups + span - 1) / span, last = ((end - 1) * groups) / span;
        if (last > first) return fail();
        i = end;
    }
    for (std::ptrdiff_t j = 0; j < x.size; ++j) {
        const double v = x[j];
        if (std::isnan(v)) {
            out[j] = kNaN;
            continue;
        }
        const __int128 m = std::lower_bound(sorted.begin(), sorted.end(), v) - sorted.begin();
        const std::int64_t group = std::max<std::int64_t>(1, (std::int64_t)((m * groups + span - 1) / span));
        out[j] = (double)(ascending ? group : bins + 1 - group);
    }
}

inline void quantile_row(RowIn x, std::int64_t bins, bool ascending, RowOut<double> out, QuantileScratch& scratch) {
    auto fail = [&] {
        for (std::ptrdiff_t j = 0; j < x.size; ++j) out[j] = kNaN;
    };
    std::vector<double>& sorted = scratch.sorted;
    sorted.clear();
    for (std::ptrdiff_t j = 0; j < x.size; ++j) {
        const double v = x[j];
        if (is_nan(v)) continue;
        if (std::isinf(v)) return fail();
        sorted.push_back(v);
    }
    if (sorted.empty() || bins < 1) return fail();
    std::sort(sorted.begin(), sorted.end());
    if (bins > (std::int64_t)sorted.size()) return quantile_row_many_bins(x, sorted, bins, ascending, out);

    std::vector<double>& edges = scratch.edges;
    edges.resize((std::size_t)bins + 1);
    for (std::int64_t k = 0; k <= bins; ++k) {
        edges[(std::size_t)k] = quantile_edge(sorted, k, bins);
        // Coinciding edges leave a group without a range of its own: the row cannot be binned.
        if (k > 0 && !(edges[(std::size_t)k - 1] < edges[(std::size_t)k])) return fail();
    }
    for (std::ptrdiff_t j = 0; j < x.size; ++j) {
        const double v = x[j];
        if (is_nan(v)) {
            out[j] = kNaN;
            continue;
        }
        // Group i holds (e[i-1], e[i]]; the minimum (== e[0]) joins group 1.
        std::int64_t group = std::lower_bound(edges.begin(), edges.end(), v) - edges.begin();
        if (group == 0) group = 1;
        out[j] = (double)(ascending ? group : bins + 1 - group);
    }
}

inline void quantile_table(TableIn x, std::int64_t bins, bool ascending, TableOut<double> out, int threads = 0) {
    for_each_row<QuantileScratch>(x, out, 4.0, threads, [&](RowIn in, RowOut<double> o, QuantileScratch& s) {
        quantile_row(in, bins, ascending, o, s);
    });
}

// ------------------------------------------------------------------ top / bottom

enum class SelectEnd { Top, Bottom };

// Flags the values whose "first" rank (1 = largest for Top, smallest for Bottom; as a fraction of
// the non-NaN count when pct) is at most `limit`.  NaN values are never flagged.
struct SelectScratch {
    std::vector<double> ranks;
    RankScratch rank;
};

inline void select_row(RowIn x, SelectEnd end, double limit, bool pct, RowOut<std::int64_t> out, SelectScratch& s) {
    s.ranks.resize((std::size_t)x.size);
    rank_row(x, RankMethod::First, end == SelectEnd::Bottom, pct, RowOut<double>{s.ranks.data(), x.size, 1}, s.rank);
    for (std::ptrdiff_t j = 0; j < x.size; ++j) out[j] = s.ranks[(std::size_t)j] <= limit ? 1 : 0;
}

inline void select_table(TableIn x, SelectEnd end, double limit, bool pct, TableOut<std::int64_t> out,
                         int threads = 0) {
    for_each_row<SelectScratch>(x, out, 4.0, threads, [&](RowIn in, RowOut<std::int64_t> o, SelectScratch& s) {
        select_row(in, end, limit, pct, o, s);
    });
}

// ------------------------------------------------------------------ industry groups

// `group[j]` in [0, groups) is the group of column j.  The scratch holds one sum and count per group.
struct GroupScratch {
    std::vector<double> sums;
    std::vector<std::ptrdiff_t> counts;
};

inline void group_means(RowIn x, const std::int32_t* group, std::int32_t groups, GroupScratch& s) {
    s.sums.assign((std::size_t)groups, 0.0);
    s.counts.assign((std::size_t)groups, 0);
    for (std::ptrdiff_t j = 0; j < x.size; ++j) {
        const double v = x[j];
        if (!std::isfinite(v)) continue;
        s.sums[(std::size_t)group[j]] += v;
        ++s.counts[(std::size_t)group[j]];
    }
    for (std::int32_t g = 0; g < groups; ++g)
        s.sums[(std::size_t)g] =
            s.counts[(std::size_t)g] ? s.sums[(std::size_t)g] / (double)s.counts[(std::size_t)g] : kNaN;
}

// group_means of rows [begin, end) of a table whose columns are contiguous, column by column:
// s.sums[g * h + i] is the mean of group g on row begin + i (h = end - begin).
inline void block_group_means(TableIn x, const std::int32_t* group, std::int32_t groups, std::ptrdiff_t begin,
                              std::ptrdiff_t end, GroupScratch& s) {
    const std::size_t h = (std::size_t)(end - begin);
    s.sums.assign((std::size_t)groups * h, 0.0);
    s.counts.assign((std::size_t)groups * h, 0);
    read_columns(x, begin, end, [&](const double* column, std::ptrdiff_t c) {
        double* __restrict sums = s.sums.data() + (std::size_t)group[c] * h;
        std::ptrdiff_t* __restrict counts = s.counts.data() + (std::size_t)group[c] * h;
        for (std::size_t i = 0; i < h; ++i) {
            const bool finite = is_finite(column[i]);
            sums[i] += finite ? column[i] : 0.0;
            counts[i] += finite;
        }
    });
    for (std::size_t k = 0; k < s.sums.size(); ++k) s.sums[k] = s.counts[k] ? s.sums[k] / (double)s.counts[k] : kNaN;
}

// out = fill(value, mean of its group) over every row, column by column when both tables keep
// their columns contiguous.
template <class Fill>
void group_table(TableIn x, const std::int32_t* group, std::int32_t groups, TableOut<double> out, int threads,
                 Fill fill) {
    if (!columns_contiguous(x, out))
        return for_each_row<GroupScratch>(x, out, 2.0, threads, [&](RowIn in, RowOut<double> o, GroupScratch& s) {
            group_means(in, group, groups, s);
            for (std::ptrdiff_t j = 0; j < in.size; ++j) o[j] = fill(in[j], s.sums[(std::size_t)group[j]]);
        });
    for_each_row_block<GroupScratch>(
        x.rows, 2.0 * (double)x.rows * (double)x.cols, threads,
        [&](GroupScratch& s, std::ptrdiff_t begin, std::ptrdiff_t end) {
            const std::size_t h = (std::size_t)(end - begin);
            block_group_means(x, group, groups, begin, end, s);
            write_columns(x, out, begin, end, [&](const double* column, double* __restrict o, std::ptrdiff_t c) {
                const double* means = s.sums.data() + (std::size_t)group[c] * h;
                for (std::size_t i = 0; i < h; ++i) o[i] = fill(column[i], means[i]);
            });
        });
}

inline void group_demean_table(TableIn x, const std::int32_t* group, std::int32_t groups, TableOut<double> out,
                               int threads = 0) {
    group_table(x, group, groups, out, threads, [](double v, double mean) { return is_finite(v) ? v - mean : kNaN; });
}

inline void group_fillna_table(TableIn x, const std::int32_t* group, std::int32_t groups, TableOut<double> out,
                               int threads = 0) {
    group_table(x, group, groups, out, threads, [](double v, double mean) { return is_finite(v) ? v : mean; });
}

}  // namespace kestrium::transect
