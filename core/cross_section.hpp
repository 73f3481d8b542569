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
//                bins < 1) is all NaN.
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
#include <limits>
#include <vector>

#include "row_parallel.hpp"
#include "is_nan.hpp"

namespace kestrium::core {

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

// ------------------------------------------------------------------ rank

enum class RankMethod { Average, Min, Max, First, Dense };

// A value to rank and its column.
struct RankItem {
    double value;
    std::ptrdiff_t column;
};

// Ranks the non-NaN values of x (1-based, ties by `method`); `items` is scratch.
inline void rank_row(RowIn x, RankMethod method, bool ascending, bool pct, RowOut<double> out,
                     std::vector<RankItem>& items) {
    items.clear();
    for (std::ptrdiff_t j = 0; j < x.size; ++j) {
        const double v = x[j];
        if (is_nan(v))
            out[j] = kNaN;
        else
            items.push_back(RankItem{v, j});
    }
    const std::ptrdiff_t n = (std::ptrdiff_t)items.size();
    if (n == 0) return;
    // Equal values keep column order, whatever the direction.
    if (ascending)
        std::sort(items.begin(), items.end(), [](const RankItem& a, const RankItem& b) {
            return a.value < b.value || (a.value == b.value && a.column < b.column);
        });
    else
        std::sort(items.begin(), items.end(), [](const RankItem& a, const RankItem& b) {
            return a.value > b.value || (a.value == b.value && a.column < b.column);
        });

    std::ptrdiff_t groups = 0;
    for (std::ptrdiff_t i = 0; i < n;) {
        std::ptrdiff_t end = i + 1;
        while (end < n && items[end].value == items[i].value) ++end;
        ++groups;
        double tied_rank = 0.0;
        switch (method) {
            case RankMethod::Average: {
                double sum = 0.0;
                for (std::ptrdiff_t k = i; k < end; ++k) sum += (double)(k + 1);
                tied_rank = sum / (double)(end - i);
                break;
            }
            case RankMethod::Min: tied_rank = (double)(i + 1); break;
            case RankMethod::Max: tied_rank = (double)end; break;
            case RankMethod::Dense: tied_rank = (double)groups; break;
            case RankMethod::First: break;
        }
        for (std::ptrdiff_t k = i; k < end; ++k)
            items[k].value = method == RankMethod::First ? (double)(k + 1) : tied_rank;
        i = end;
    }
    const double divisor = (double)(method == RankMethod::Dense ? groups : n);
    for (const RankItem& item : items) out[item.column] = pct ? item.value / divisor : item.value;
}

inline void rank_table(TableIn x, RankMethod method, bool ascending, bool pct, TableOut<double> out,
                       int threads = 0) {
    parallel_rows(x.rows, 4.0 * (double)x.rows * (double)x.cols, threads,
                  [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
                      std::vector<RankItem> items;
                      items.reserve(x.cols);
                      for (std::ptrdiff_t r = begin; r < end; ++r)
                          rank_row(x.row(r), method, ascending, pct, out.row(r), items);
                  });
}

// ------------------------------------------------------------------ scale, demean, zscore

// Sum and count of the finite values, summed in column order.
struct FiniteStats {
    double sum = 0.0;
    std::ptrdiff_t count = 0;
    double first = 0.0;      // the first finite value
    bool all_equal = true;   // every finite value equals `first`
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

inline void scale_table(TableIn x, double to, TableOut<double> out, int threads = 0) {
    parallel_rows(x.rows, 2.0 * (double)x.rows * (double)x.cols, threads,
                  [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
                      for (std::ptrdiff_t r = begin; r < end; ++r) scale_row(x.row(r), to, out.row(r));
                  });
}

inline void demean_table(TableIn x, TableOut<double> out, int threads = 0) {
    parallel_rows(x.rows, 2.0 * (double)x.rows * (double)x.cols, threads,
                  [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
                      for (std::ptrdiff_t r = begin; r < end; ++r) demean_row(x.row(r), out.row(r));
                  });
}

inline void zscore_table(TableIn x, TableOut<double> out, int threads = 0) {
    parallel_rows(x.rows, 3.0 * (double)x.rows * (double)x.cols, threads,
                  [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
                      for (std::ptrdiff_t r = begin; r < end; ++r) zscore_row(x.row(r), out.row(r));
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
    return quantile_lerp(sorted[(std::size_t)lower], sorted[(std::size_t)lower + 1],
                         (double)remainder / (double)bins);
}

inline void quantile_row(RowIn x, std::int64_t bins, bool ascending, RowOut<double> out,
                         QuantileScratch& scratch) {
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

inline void quantile_table(TableIn x, std::int64_t bins, bool ascending, TableOut<double> out,
                           int threads = 0) {
    parallel_rows(x.rows, 4.0 * (double)x.rows * (double)x.cols, threads,
                  [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
                      QuantileScratch scratch;
                      scratch.sorted.reserve(x.cols);
                      for (std::ptrdiff_t r = begin; r < end; ++r)
                          quantile_row(x.row(r), bins, ascending, out.row(r), scratch);
                  });
}

// ------------------------------------------------------------------ top / bottom

enum class SelectEnd { Top, Bottom };

// Flags the values whose "first" rank (1 = largest for Top, smallest for Bottom; as a fraction of
// the non-NaN count when pct) is at most `limit`.  NaN values are never flagged.
inline void select_row(RowIn x, SelectEnd end, double limit, bool pct, RowOut<std::int64_t> out,
                       std::vector<double>& ranks, std::vector<RankItem>& items) {
    ranks.resize((std::size_t)x.size);
    rank_row(x, RankMethod::First, end == SelectEnd::Bottom, pct, RowOut<double>{ranks.data(), x.size, 1},
             items);
    for (std::ptrdiff_t j = 0; j < x.size; ++j) out[j] = ranks[(std::size_t)j] <= limit ? 1 : 0;
}

inline void select_table(TableIn x, SelectEnd end, double limit, bool pct, TableOut<std::int64_t> out,
                         int threads = 0) {
    parallel_rows(x.rows, 4.0 * (double)x.rows * (double)x.cols, threads,
                  [&](std::ptrdiff_t begin, std::ptrdiff_t stop) {
                      std::vector<double> ranks;
                      std::vector<RankItem> items;
                      items.reserve(x.cols);
                      for (std::ptrdiff_t r = begin; r < stop; ++r)
                          select_row(x.row(r), end, limit, pct, out.row(r), ranks, items);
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
        s.sums[(std::size_t)g] = s.counts[(std::size_t)g] ? s.sums[(std::size_t)g] / (double)s.counts[(std::size_t)g]
                                                         : kNaN;
}

inline void group_demean_row(RowIn x, const std::int32_t* group, std::int32_t groups, RowOut<double> out,
                             GroupScratch& s) {
    group_means(x, group, groups, s);
    for (std::ptrdiff_t j = 0; j < x.size; ++j) {
        const double v = x[j];
        out[j] = std::isfinite(v) ? v - s.sums[(std::size_t)group[j]] : kNaN;
    }
}

inline void group_fillna_row(RowIn x, const std::int32_t* group, std::int32_t groups, RowOut<double> out,
                             GroupScratch& s) {
    group_means(x, group, groups, s);
    for (std::ptrdiff_t j = 0; j < x.size; ++j) {
        const double v = x[j];
        out[j] = std::isfinite(v) ? v : s.sums[(std::size_t)group[j]];
    }
}

inline void group_demean_table(TableIn x, const std::int32_t* group, std::int32_t groups,
                               TableOut<double> out, int threads = 0) {
    parallel_rows(x.rows, 2.0 * (double)x.rows * (double)x.cols, threads,
                  [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
                      GroupScratch s;
                      for (std::ptrdiff_t r = begin; r < end; ++r)
                          group_demean_row(x.row(r), group, groups, out.row(r), s);
                  });
}

inline void group_fillna_table(TableIn x, const std::int32_t* group, std::int32_t groups,
                               TableOut<double> out, int threads = 0) {
    parallel_rows(x.rows, 2.0 * (double)x.rows * (double)x.cols, threads,
                  [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
                      GroupScratch s;
                      for (std::ptrdiff_t r = begin; r < end; ++r)
                          group_fillna_row(x.row(r), group, groups, out.row(r), s);
                  });
}

}  // namespace kestrium::core
