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
#include <limits>
#include <vector>

#include "core/transect/groups.hpp"
#include "core/transect/rank.hpp"
#include "core/transect/tables.hpp"

namespace kestrium::transect {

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

}  // namespace kestrium::transect
