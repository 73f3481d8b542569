// Industry-group kernels: each value against the mean of the finite values of its group on that date.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/transect/tables.hpp"

namespace kestrium::transect {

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
