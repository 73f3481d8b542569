// Per-date measurements of a factor test over sampled dates: IC, long-short return, quantile groups
// and IC decay, one date at a time, dates measured on the worker team as they come.
//
// A date brings its cross-section (the preprocessed factor values of its pool, NaN allowed) and,
// per instrument, the column of the forward-return table (dates x columns, row-major) that holds
// its returns, or -1 when the table has none (its returns are NaN).  The date's own row of that
// table holds the return to the next sampled date; rows after it serve the IC decay.
//
//   IC            the correlation (rank or linear, see correlation.hpp) of sign * factor against
//                 the return, over the instruments with a factor value; a NaN return among them
//                 makes it NaN.
//   long-short    weights (f - mean f) / sum |f - mean f| (means and sums skip NaN, in numpy's
//                 summation order), negated when ascending; the sum of weight * return over the
//                 instruments with a weight (a NaN return makes it NaN; no weight gives 0).
//   groups        average ranks of the factor values (ascending or descending; equal values
//                 share their average rank, so no group depends on the order of the columns) cut
//                 into equal-count groups at the linear quantiles of the ranks, edges rounded
//                 exactly as the table library's quantile cut rounds them; a rank r joins the
//                 lowest group g with r <= edge g+1 (edge g < r <= edge g+1 where the edges
//                 differ), the lowest rank group 0.  Fewer than two ranked values cannot be cut;
//                 values that are all equal have no spread to cut and form no group (`flat`).
//                 Each group's return is the mean of its members' non-NaN returns.
//   decay         for lag k = 1 .. min(20, rows left) - 1: the IC against the return compounded
//                 over the k + 1 rows from the date's own (a NaN row is passed over, and gives NaN
//                 in its own row only).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/analysis/correlation.hpp"
#include "core/analysis/magnitude.hpp"
#include "core/common/workers.hpp"
#include "core/common/numpy_sum.hpp"

namespace kestrium::analysis {

using common::numpy_pairwise_sum;
using common::parallel_rows;
using transect::RankMethod;
using transect::RankScratch;
using transect::RowIn;
using transect::RowOut;

struct FactorDateInput {
    const double* factor;        // n preprocessed factor values
    const std::int64_t* column;  // n return-table columns (-1: none)
    std::ptrdiff_t n;
    std::ptrdiff_t row;  // the date's row in the return table
};

struct FactorDateResult {
    double ic = 0.0, ic_p_value = 0.0;
    double long_short = 0.0;
    bool cut_failed = false;
    bool flat = false;                     // two or more factor values, all equal: no groups, no IC
    std::vector<std::int32_t> group;       // per instrument, -1 without a factor value or group
    std::vector<double> group_return;      // per group, NaN when no member has a return
    std::vector<std::int64_t> group_size;  // per group
    std::vector<double> decay;             // IC of lags 1, 2, ...
};

struct FactorDateSettings {
    const double* returns;  // return table, row-major
    std::ptrdiff_t return_rows;
    std::ptrdiff_t return_cols;
    bool rank_ic;
    double sign;  // -1 for a rank IC of an ascending factor, else +1
    bool ascending;
    std::int64_t groups;
    std::ptrdiff_t max_decay_rows = 20;
};

// The z-score of one cross-section as the data-frame library forms it: (x - mean) / std over the
// non-NaN values (std with divisor n - 1, NaN below two values), NaN staying NaN; when every present
// value is equal (std exactly 0) the present values become 0.  Values whose squares would leave the
// range of doubles are scaled by a power of two first (magnitude.hpp): a z-score does not see the
// scale, so 1e300 x and 1e-300 x standardise as x does.
inline void standardize_row(const double* x, std::ptrdiff_t n, double* out) {
    std::ptrdiff_t count = 0;
    for (std::ptrdiff_t j = 0; j < n; ++j) count += !std::isnan(x[j]);
    const double scale = power_of_two_scale(x, n);
    const auto present = [x, scale](std::ptrdiff_t j) { return std::isnan(x[j]) ? 0.0 : x[j] * scale; };
    const double mean =
        count ? numpy_pairwise_sum(present, n) / (double)count : std::numeric_limits<double>::quiet_NaN();
    double std_dev = std::numeric_limits<double>::quiet_NaN();
    if (count >= 2) {
        const double squares = numpy_pairwise_sum(
            [x, mean, scale](std::ptrdiff_t j) {
                const double d = mean - x[j] * scale;
                return std::isnan(x[j]) ? 0.0 : d * d;
            },
            n);
        std_dev = std::sqrt(squares / (double)(count - 1));
    }
    for (std::ptrdiff_t j = 0; j < n; ++j)
        out[j] = std_dev == 0.0 ? (std::isnan(x[j]) ? x[j] : 0.0) : (x[j] * scale - mean) / std_dev;
}

// Edges of `groups` equal-count groups over m >= 2 ascending ranks: the quantile levels as the
// table library forms them (k / groups, nudged up where not exact), the array library's linear
// interpolation between neighbouring ranks.
inline void rank_group_edges(const double* sorted, std::ptrdiff_t m, std::int64_t groups, std::vector<double>& edges) {
    edges.resize((std::size_t)groups + 1);
    const double step = 1.0 / (double)groups;
    for (std::int64_t k = 0; k <= groups; ++k) {
        double level = k == groups ? 1.0 : (double)k * step;
        if ((double)groups * level != (double)k) level = std::nextafter(level, 1.0);
        const double virtual_index = (double)(m - 1) * level;
        double edge;
        if (virtual_index >= (double)(m - 1)) {
            edge = sorted[m - 1];
        } else {
            const double below = std::floor(virtual_index);
            const double t = virtual_index - below;
            const std::ptrdiff_t i = (std::ptrdiff_t)below;
            const double a = sorted[i], b = sorted[i + 1];  // ranks at the two neighbours
            const double d = b - a;
            edge = t >= 0.5 ? b - d * (1.0 - t) : a + d * t;
        }
        edges[(std::size_t)k] = edge;
    }
}

// m average ranks (whole or half numbers in [1, m]) in ascending order, counted rather than sorted.
inline void sort_average_ranks(const double* ranks, std::ptrdiff_t m, std::vector<double>& sorted,
                               std::vector<std::ptrdiff_t>& counts) {
    counts.assign((std::size_t)(2 * m + 1), 0);
    for (std::ptrdiff_t i = 0; i < m; ++i) ++counts[(std::size_t)(2.0 * ranks[i])];
    sorted.resize((std::size_t)m);
    std::size_t at = 0;
    for (std::size_t twice = 2; twice < counts.size(); ++twice)
        for (std::ptrdiff_t c = 0; c < counts[twice]; ++c) sorted[at++] = 0.5 * (double)twice;
}

namespace detail {

struct Scratch {
    std::vector<double> x, x_ranks, y, y_ranks, w, acc, edges, present, present_ranks, sorted_ranks;
    std::vector<std::ptrdiff_t> valid, rank_counts;
    std::vector<std::int64_t> col;
    RankScratch rank;
};

inline double cell(const FactorDateSettings& s, std::ptrdiff_t row, std::int64_t col) {
    return col < 0 ? std::numeric_limits<double>::quiet_NaN() : s.returns[row * s.return_cols + col];
}

inline void measure(const FactorDateInput& in, const FactorDateSettings& s, FactorDateResult& out, Scratch& w) {
    const std::ptrdiff_t n = in.n;
    const double* f = in.factor;
    w.valid.clear();
    for (std::ptrdiff_t j = 0; j < n; ++j)
        if (!std::isnan(f[j])) w.valid.push_back(j);
    const std::ptrdiff_t m = (std::ptrdiff_t)w.valid.size();

    // IC
    w.x.resize((std::size_t)m);
    w.y.resize((std::size_t)m);
    w.col.resize((std::size_t)m);
    for (std::ptrdiff_t i = 0; i < m; ++i) {
        const std::ptrdiff_t j = w.valid[(std::size_t)i];
        w.x[(std::size_t)i] = s.sign * f[j];
        w.col[(std::size_t)i] = in.column[j];
        w.y[(std::size_t)i] = cell(s, in.row, in.column[j]);
    }
    w.x_ranks.resize((std::size_t)m);
    if (s.rank_ic && m >= 2) average_ranks(w.x.data(), m, w.x_ranks.data(), w.rank);
    const double* x_for_ic = s.rank_ic ? w.x_ranks.data() : w.x.data();
    const Correlation ic = Correlation::of(w.x.data(), x_for_ic, w.y.data(), m, s.rank_ic, w.y_ranks, w.rank);
    out.ic = ic.coefficient;
    out.ic_p_value = ic.p_value;

    // long-short
    const double total = numpy_pairwise_sum([f](std::ptrdiff_t j) { return std::isnan(f[j]) ? 0.0 : f[j]; }, n);
    const double mean = m ? total / (double)m : std::numeric_limits<double>::quiet_NaN();
    const double spread =
        numpy_pairwise_sum([f, mean](std::ptrdiff_t j) { return std::isnan(f[j]) ? 0.0 : std::fabs(f[j] - mean); }, n);
    w.w.clear();
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        double weight = (f[j] - mean) / spread;
        if (s.ascending) weight = -weight;
        if (std::isnan(weight)) continue;
        w.w.push_back(weight * cell(s, in.row, in.column[j]));
    }
    out.long_short =
        numpy_pairwise_sum([&](std::ptrdiff_t i) { return w.w[(std::size_t)i]; }, (std::ptrdiff_t)w.w.size());

    // groups
    out.group.assign((std::size_t)n, -1);
    out.group_return.assign((std::size_t)s.groups, std::numeric_limits<double>::quiet_NaN());
    out.group_size.assign((std::size_t)s.groups, 0);
    out.cut_failed = m < 2 || s.groups < 1;
    w.present.resize((std::size_t)m);
    for (std::ptrdiff_t i = 0; i < m; ++i) w.present[(std::size_t)i] = f[w.valid[(std::size_t)i]];
    out.flat = without_spread(RowIn{f, n, 1});
    if (!out.cut_failed && !out.flat) {
        w.present_ranks.resize((std::size_t)m);
        w.rank.rank(RowIn{w.present.data(), m, 1}, RankMethod::Average, s.ascending, false,
                    RowOut<double>{w.present_ranks.data(), m, 1});
        sort_average_ranks(w.present_ranks.data(), m, w.sorted_ranks, w.rank_counts);
        rank_group_edges(w.sorted_ranks.data(), m, s.groups, w.edges);
        const auto upper_edges = w.edges.begin() + 1;
        for (std::ptrdiff_t i = 0; i < m; ++i) {
            const double rank = w.present_ranks[(std::size_t)i];
            const std::int64_t g = std::lower_bound(upper_edges, w.edges.end(), rank) - upper_edges;
            out.group[(std::size_t)w.valid[(std::size_t)i]] = (std::int32_t)std::min<std::int64_t>(g, s.groups - 1);
        }
        // group means in instrument order
        std::vector<std::vector<double>> members((std::size_t)s.groups);
        for (std::ptrdiff_t j = 0; j < n; ++j) {
            const std::int32_t g = out.group[(std::size_t)j];
            if (g >= 0) members[(std::size_t)g].push_back(cell(s, in.row, in.column[j]));
        }
        for (std::int64_t k = 0; k < s.groups; ++k) {
            const auto& r = members[(std::size_t)k];
            out.group_size[(std::size_t)k] = (std::int64_t)r.size();
            std::ptrdiff_t count = 0;
            for (double v : r) count += !std::isnan(v);
            const double sum = numpy_pairwise_sum(
                [&r](std::ptrdiff_t i) { return std::isnan(r[(std::size_t)i]) ? 0.0 : r[(std::size_t)i]; },
                (std::ptrdiff_t)r.size());
            out.group_return[(std::size_t)k] = count ? sum / (double)count : std::numeric_limits<double>::quiet_NaN();
        }
    }

    // decay
    const std::ptrdiff_t rows = std::min<std::ptrdiff_t>(s.max_decay_rows, s.return_rows - in.row);
    out.decay.clear();
    w.acc.assign((std::size_t)m, 1.0);
    for (std::ptrdiff_t i = 0; i < m; ++i) {  // row 0 of the compounding
        const double r = cell(s, in.row, w.col[(std::size_t)i]);
        if (!std::isnan(r)) w.acc[(std::size_t)i] *= 1.0 + r;
    }
    for (std::ptrdiff_t k = 1; k < rows; ++k) {
        for (std::ptrdiff_t i = 0; i < m; ++i) {
            const double r = cell(s, in.row + k, w.col[(std::size_t)i]);
            if (std::isnan(r)) {
                w.y[(std::size_t)i] = r;
            } else {
                w.acc[(std::size_t)i] *= 1.0 + r;
                w.y[(std::size_t)i] = w.acc[(std::size_t)i] - 1.0;
            }
        }
        out.decay.push_back(
            Correlation::of(w.x.data(), x_for_ic, w.y.data(), m, s.rank_ic, w.y_ranks, w.rank).coefficient);
    }
}

}  // namespace detail

using FactorDateScratch = detail::Scratch;

// Measures one date (`scratch`: working memory reused from date to date on one thread).
inline void measure_factor_date(const FactorDateInput& input, const FactorDateSettings& s, FactorDateResult& out,
                                FactorDateScratch& scratch) {
    detail::measure(input, s, out, scratch);
}

// Measures dates as they are handed in, on the worker team (core/common/workers.hpp): the caller
// hands in each date as soon as it is ready and goes on preparing the next while the team measures,
// then joins in for what is left.  The team's threads stay at the core count, so the caller's own
// work is not crowded out.  Each date's result lands in its own slot, so neither the thread count nor
// the order of hand-in changes a result.
class FactorDateStream {
  public:
    // `threads` <= 0: as many as a row-parallel kernel with plenty of work takes, the caller included.
    FactorDateStream(const FactorDateSettings& settings, std::vector<FactorDateResult>& results, int threads = 0)
        : settings_(settings), results_(results), tasks_(threads) {}

    // Queues one date; its result goes to results[slot].  The input's arrays must outlive finish().
    void add(const FactorDateInput& input, std::size_t slot) {
        tasks_.add([this, input, slot](FactorDateScratch& scratch) {
            measure_factor_date(input, settings_, results_[slot], scratch);
        });
    }

    // Measures what is left on the calling thread as well and waits for the team; the failure of
    // the earliest date handed in, if any, is rethrown.
    void finish() { tasks_.finish(); }

  private:
    const FactorDateSettings& settings_;
    std::vector<FactorDateResult>& results_;
    common::TaskStream<FactorDateScratch> tasks_;
};

// The correlation of pooled samples (factor values with NaN, returns), one pool per task, pools
// split between threads.
inline void pooled_correlations(const std::vector<std::vector<double>>& factor,
                                const std::vector<std::vector<double>>& returns, bool rank, double sign,
                                std::vector<Correlation>& out, int threads = 0) {
    out.assign(factor.size(), Correlation::missing());
    double work = 0.0;
    for (const auto& f : factor) work += 20.0 * (double)f.size();
    parallel_rows((std::ptrdiff_t)factor.size(), work, threads, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        std::vector<double> x, xr, y, yr;
        RankScratch s;
        for (std::ptrdiff_t p = begin; p < end; ++p) {
            const auto& f = factor[(std::size_t)p];
            const auto& r = returns[(std::size_t)p];
            x.clear();
            y.clear();
            for (std::size_t j = 0; j < f.size(); ++j)
                if (!std::isnan(f[j])) {
                    x.push_back(sign * f[j]);
                    y.push_back(r[j]);
                }
            const std::ptrdiff_t m = (std::ptrdiff_t)x.size();
            xr.resize(x.size());
            if (rank && m >= 2) average_ranks(x.data(), m, xr.data(), s);
            out[(std::size_t)p] = Correlation::of(x.data(), rank ? xr.data() : x.data(), y.data(), m, rank, yr, s);
        }
    });
}

}  // namespace kestrium::analysis
