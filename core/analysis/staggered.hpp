// Staggered buy-and-hold portfolios over (dates x instruments) float64 tables.
//
// For a holding period p, stagger k = 1 .. p rebalances on rows k, k + p, k + 2p, ... (row 0 never
// rebalances) and holds its selection until its next rebalance.  On row t >= k its latest rebalance
// row is d = k + p * floor((t - k) / p), and an instrument's growth since rebalance is
// cum[t] / base[d - 1], with cum the cumulative growth index (1 + return multiplied down a column)
// and base the same index carried over missing returns, 1 before the first: a stock bought on the
// close of its first day grows from there.
//
//   linspace_group_row(values, q, out)    group numbers 1..q of one row of values: edges
//                                         at the linear quantiles of the ranks at i / q (fractions
//                                         as the array library's linspace computes them), the first
//                                         edge lowered by 1, bins closed on the right; NaN stays NaN
//   rank_group_row(values, q, ...)        the same cut of the row's average ranks (equal values
//                                         share a group); a row without spread has no group
//   group_period_returns(...)             per group and date, the mean over the staggers of the
//                                         group's daily return and of its share of new members
//   weighted_period_returns(...)          per date, the mean over the staggers of the daily return
//                                         of a weighted portfolio
//
// Per-date work runs in parallel over rows; the carries along the dates are short sequential passes
// over per-date results, so the thread count never changes a result.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/analysis/magnitude.hpp"
#include "core/transect/rank.hpp"
#include "core/common/workers.hpp"

namespace kestrium::analysis {

using common::parallel_rows;
using transect::kNaN;
using transect::RowIn;
using transect::RowOut;
using transect::TableIn;
using transect::TableOut;

// ------------------------------------------------------------------ growth

// Cumulative growth down every column: 1 + x multiplied down the rows; a NaN return leaves its own
// cell NaN and the product goes on past it.  With `fill`, NaN cells then take the last earlier value
// of their column, and cells before the first return take `leading` (NaN: they stay NaN; 1: the
// growth at each close that later returns are measured from, which a missing return on the day
// itself, such as a stock's first day, does not blank).  Columns are independent.
inline void cumulative_growth_table(TableIn returns, bool fill, TableOut<double> out, int threads = 0,
                                    double leading = kNaN) {
    parallel_rows(returns.cols, (double)returns.rows * (double)returns.cols, threads,
                  [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
                      for (std::ptrdiff_t j = begin; j < end; ++j) {
                          double product = 1.0, last = leading;
                          bool started = false;
                          for (std::ptrdiff_t t = 0; t < returns.rows; ++t) {
                              const double r = returns.data[t * returns.row_stride + j * returns.col_stride];
                              double& cell = out.data[t * out.row_stride + j * out.col_stride];
                              if (std::isnan(r)) {
                                  cell = fill ? last : kNaN;
                                  continue;
                              }
                              product = started ? product * (1.0 + r) : 1.0 + r;
                              started = true;
                              cell = last = product;
                          }
                      }
                  });
}

// ------------------------------------------------------------------ tagging

// `sorted` is scratch.  Equal fractions, order of operations and the right-closed bins follow the
// array library, so a rank lying on an edge lands where it lands there (19 ranks in 6 groups put
// rank 16 in group 6).
// `sorted` holds the row's present values in ascending order.
inline void linspace_group_sorted(RowIn ranks, std::int64_t q, RowOut<double> out, const std::vector<double>& sorted) {
    for (std::ptrdiff_t j = 0; j < ranks.size; ++j) out[j] = kNaN;
    const std::ptrdiff_t n = (std::ptrdiff_t)sorted.size();
    if (n == 0 || q < 1) return;
    std::vector<double> edges((std::size_t)q + 1);
    const double step = 1.0 / (double)q;
    for (std::int64_t i = 0; i <= q; ++i) {
        const double fraction = i == q ? 1.0 : (double)i * step;
        const double h = fraction * (double)(n - 1);
        const std::ptrdiff_t k = (std::ptrdiff_t)h;
        const double f = std::fmod(h, 1.0);
        const double a = sorted[(std::size_t)k];
        const double b = sorted[(std::size_t)((k + 1) % n)];
        edges[(std::size_t)i] = a + (b - a) * f;
    }
    edges[0] = sorted[0] - 1.0;
    for (std::ptrdiff_t j = 0; j < ranks.size; ++j) {
        const double v = ranks[j];
        if (std::isnan(v)) continue;
        // Number of edges strictly below v.
        const std::int64_t d = std::lower_bound(edges.begin(), edges.end(), v) - edges.begin();
        out[j] = (double)std::clamp<std::int64_t>(d, 1, q);
    }
}

inline void linspace_group_row(RowIn values, std::int64_t q, RowOut<double> out, std::vector<double>& sorted) {
    sorted.clear();
    for (std::ptrdiff_t j = 0; j < values.size; ++j)
        if (!std::isnan(values[j])) sorted.push_back(values[j]);
    std::sort(sorted.begin(), sorted.end());
    linspace_group_sorted(values, q, out, sorted);
}

// Group numbers of a row of factor values: their average ranks in the given direction, so that
// equal values always share a group whatever their columns, cut by linspace_group_row.  A row of
// two or more values that are all equal has no spread to cut and gets no group.
inline void rank_group_row(RowIn values, std::int64_t q, bool ascending, RowOut<double> out, std::vector<double>& ranks,
                           std::vector<double>& sorted, transect::RankScratch& scratch) {
    if (without_spread(values)) {
        for (std::ptrdiff_t j = 0; j < values.size; ++j) out[j] = kNaN;
        return;
    }
    ranks.resize((std::size_t)values.size);
    RowOut<double> rank_out{ranks.data(), values.size, 1};
    transect::rank_row(values, transect::RankMethod::Average, ascending, false, rank_out, scratch);
    linspace_group_row(RowIn{ranks.data(), values.size, 1}, q, out, sorted);
}

// ------------------------------------------------------------------ staggers

inline std::ptrdiff_t rebalance_row(std::ptrdiff_t t, std::ptrdiff_t k, std::ptrdiff_t p) {
    return k + p * ((t - k) / p);
}

// Quantile groups held in staggers.
//   groups   T x N group numbers 1..q (NaN: no group) of each row's own selection
//   cum      T x N cumulative growth (NaN on a missing return)
//   base     T x N growth at each close that later returns are measured from (cum carried over
//            missing returns, 1 before the first return)
//   period   p >= 1, q >= 1 groups
//   returns, turnover  q x T outputs (row g - 1 for group g), mean over the staggers of
//            - the group's daily return: with V_t the group's mean growth since rebalance (members
//              without a value skipped, NaN when none has one) carried forward over missing values,
//              V_t - 1 on rebalance rows and V_t / V_{t-1} - 1 otherwise;
//            - the share of the group's members on t that were not members on the group's previous
//              date with members (0 inside a holding block; NaN on the group's first such date,
//              which has no earlier book to turn over).
//            A stagger contributes no return on a date on which it holds nothing at all, and no
//            turnover for a group it holds no member of.
inline void group_period_returns(TableIn groups, TableIn cum, TableIn base_growth, std::ptrdiff_t p, std::int64_t q,
                                 TableOut<double> returns, TableOut<double> turnover, int threads = 0) {
    const std::ptrdiff_t T = groups.rows, N = groups.cols;
    const std::size_t Q = (std::size_t)q;
    const std::size_t cells = (std::size_t)p * (std::size_t)T * Q;
    // Per stagger, date and group: mean growth since rebalance and member count.
    std::vector<double> mean(cells, kNaN);
    std::vector<std::int64_t> members(cells, 0);
    auto at = [&](std::ptrdiff_t k, std::ptrdiff_t t, std::size_t g) {
        return ((std::size_t)(k - 1) * (std::size_t)T + (std::size_t)t) * Q + g;
    };

    parallel_rows(T, (double)T * (double)N * (double)p, threads, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        std::vector<double> sums(Q);
        std::vector<std::int64_t> counts(Q), held(Q);
        for (std::ptrdiff_t t = begin; t < end; ++t) {
            for (std::ptrdiff_t k = 1; k <= std::min(p, t); ++k) {
                const std::ptrdiff_t d = rebalance_row(t, k, p);
                std::fill(sums.begin(), sums.end(), 0.0);
                std::fill(counts.begin(), counts.end(), 0);
                std::fill(held.begin(), held.end(), 0);
                const RowIn label = groups.row(d), now = cum.row(t), base = base_growth.row(d - 1);
                for (std::ptrdiff_t j = 0; j < N; ++j) {
                    const double g = label[j];
                    if (std::isnan(g)) continue;
                    const std::size_t gi = (std::size_t)g - 1;
                    ++held[gi];
                    const double growth = now[j] / base[j];
                    if (std::isnan(growth)) continue;
                    sums[gi] += growth;
                    ++counts[gi];
                }
                for (std::size_t g = 0; g < Q; ++g) {
                    members[at(k, t, g)] = held[g];
                    mean[at(k, t, g)] = counts[g] ? sums[g] / (double)counts[g] : kNaN;
                }
            }
        }
    });

    // Per stagger, along the dates: the carried mean growth, and each group's members on a
    // rebalance row against its previous holding block with members.
    std::vector<double> stagger_returns(cells, kNaN), fresh(cells, kNaN);
    parallel_rows(p, (double)T * (double)N, threads, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        std::vector<double> carried(Q);
        std::vector<std::ptrdiff_t> previous_block(Q);
        std::vector<std::int64_t> added(Q);
        for (std::ptrdiff_t k = begin + 1; k <= end; ++k) {
            std::fill(carried.begin(), carried.end(), kNaN);
            std::fill(previous_block.begin(), previous_block.end(), -1);
            for (std::ptrdiff_t t = k; t < T; ++t) {
                const std::ptrdiff_t d = rebalance_row(t, k, p);
                bool holds_any = false;
                for (std::size_t g = 0; g < Q; ++g) holds_any = holds_any || members[at(k, t, g)] > 0;
                if (!holds_any) continue;
                for (std::size_t g = 0; g < Q; ++g) {
                    const double v = mean[at(k, t, g)];
                    const double filled = std::isnan(v) ? carried[g] : v;
                    stagger_returns[at(k, t, g)] = t == d ? v - 1.0 : filled / carried[g] - 1.0;
                    carried[g] = filled;
                    if (members[at(k, t, g)] && t != d) fresh[at(k, t, g)] = 0.0;
                }
                if (t != d) continue;
                // Rebalance row: each member's group against the group's previous block with members.
                std::fill(added.begin(), added.end(), 0);
                const RowIn now_label = groups.row(d);
                for (std::ptrdiff_t j = 0; j < N; ++j) {
                    const double label = now_label[j];
                    if (std::isnan(label)) continue;
                    const std::size_t g = (std::size_t)label - 1;
                    if (previous_block[g] >= 0 && groups.row(previous_block[g])[j] != label) ++added[g];
                }
                for (std::size_t g = 0; g < Q; ++g) {
                    const std::int64_t size = members[at(k, t, g)];
                    if (size == 0) continue;
                    fresh[at(k, t, g)] = previous_block[g] >= 0 ? (double)added[g] / (double)size : kNaN;
                    previous_block[g] = d;
                }
            }
        }
    });

    // Means over the staggers, in stagger order.
    for (std::size_t g = 0; g < Q; ++g) {
        RowOut<double> r_out = returns.row((std::ptrdiff_t)g), to_out = turnover.row((std::ptrdiff_t)g);
        for (std::ptrdiff_t t = 0; t < T; ++t) {
            double rs = 0.0, ts = 0.0;
            std::ptrdiff_t rc = 0, tc = 0;
            for (std::ptrdiff_t k = 1; k <= p; ++k) {
                const double r = stagger_returns[at(k, t, g)], f = fresh[at(k, t, g)];
                if (!std::isnan(r)) {
                    rs += r;
                    ++rc;
                }
                if (!std::isnan(f)) {
                    ts += f;
                    ++tc;
                }
            }
            r_out[t] = rc ? rs / (double)rc : kNaN;
            to_out[t] = tc ? ts / (double)tc : kNaN;
        }
    }
}

// Weighted long-short portfolio held in staggers.
//   weights  T x N weights of each row's own selection (NaN: none)
//   cum      T x N cumulative growth
//   base     T x N growth that later returns are measured from, as for group_period_returns
//   out      T daily returns: the mean over the staggers of the stagger's daily return, NaN on row 0.
// A stagger carries its weights, and the growth it measures from, forward per instrument over its
// rebalance rows (a missing weight on a rebalance row keeps the previous rebalance row's); its value
// since rebalance is wr_t = sum of weight * (cum_t / base - 1) over the present products (0 when
// none, and on the rows before its first rebalance); its daily return is wr_t on rebalance rows and
// (1 + wr_t) / (1 + wr_{t-1}) - 1 elsewhere.
inline void weighted_period_returns(TableIn weights, TableIn cum, TableIn base_growth, std::ptrdiff_t p, double* out,
                                    int threads = 0) {
    const std::ptrdiff_t T = weights.rows, N = weights.cols;
    std::vector<double> mean_sum((std::size_t)T, 0.0);
    std::vector<std::ptrdiff_t> mean_count((std::size_t)T, 0);
    std::vector<double> value((std::size_t)T);
    std::vector<double> held_weight, held_base;
    for (std::ptrdiff_t k = 1; k <= p; ++k) {
        // Carried weights and bases per holding block.
        const std::ptrdiff_t blocks = k < T ? (T - 1 - k) / p + 1 : 0;
        held_weight.assign((std::size_t)blocks * N, kNaN);
        held_base.assign((std::size_t)blocks * N, kNaN);
        for (std::ptrdiff_t b = 0; b < blocks; ++b) {
            const std::ptrdiff_t d = k + b * p;
            const RowIn w = weights.row(d), base = base_growth.row(d - 1);
            double* hw = held_weight.data() + b * N;
            double* hb = held_base.data() + b * N;
            const double* pw = b ? hw - N : nullptr;
            const double* pb = b ? hb - N : nullptr;
            for (std::ptrdiff_t j = 0; j < N; ++j) {
                hw[j] = !std::isnan(w[j]) || !pw ? w[j] : pw[j];
                hb[j] = !std::isnan(base[j]) || !pb ? base[j] : pb[j];
            }
        }
        std::fill(value.begin(), value.end(), 0.0);
        parallel_rows(T, (double)T * (double)N, threads, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
            for (std::ptrdiff_t t = std::max(begin, k); t < end; ++t) {
                const std::ptrdiff_t b = (t - k) / p;
                const double* hw = held_weight.data() + b * N;
                const double* hb = held_base.data() + b * N;
                const RowIn now = cum.row(t);
                double sum = 0.0;
                for (std::ptrdiff_t j = 0; j < N; ++j) {
                    const double product = hw[j] * (now[j] / hb[j] - 1.0);
                    if (!std::isnan(product)) sum += product;
                }
                value[(std::size_t)t] = sum;
            }
        });
        for (std::ptrdiff_t t = 1; t < T; ++t) {
            const bool rebalance = t >= k && (t - k) % p == 0;
            const double r = rebalance ? value[(std::size_t)t]
                                       : (1.0 + value[(std::size_t)t]) / (1.0 + value[(std::size_t)t - 1]) - 1.0;
            if (std::isnan(r)) continue;
            mean_sum[(std::size_t)t] += r;
            ++mean_count[(std::size_t)t];
        }
    }
    out[0] = kNaN;
    for (std::ptrdiff_t t = 1; t < T; ++t)
        out[t] = mean_count[(std::size_t)t] ? mean_sum[(std::size_t)t] / (double)mean_count[(std::size_t)t] : kNaN;
}

}  // namespace kestrium::analysis
