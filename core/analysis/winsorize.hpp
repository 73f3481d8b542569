// Winsorising one cross-section: bounds from the values themselves, then a clip to them.
//
//   std_bounds(x, n)               mean -+ n sample standard deviations (divisor N - 1)
//   percentile_bounds(x, lo, hi)   the lo-th and hi-th percentiles, linear interpolation (ranks 0..100)
//   mad_bounds(x, n)               median -+ n median absolute deviations (unscaled); none when
//                                  the deviation is 0
//   clip_row(x, bounds, out)       x limited to the bounds; a NaN bound clips nothing on its side
//
// Every statistic is taken over the non-NaN values only, so NaN entries neither move a bound nor
// change (they stay NaN).  With no value left the bounds are NaN and nothing is clipped.  The
// arithmetic follows the data-frame library's reductions (pairwise sum for the mean, two
// left-to-right passes for the variance, mean of the two middle values for an even median, the
// array library's rounding of the percentile interpolation), so the bounds agree with what the same
// statistics give there.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "core/analysis/magnitude.hpp"
#include "core/common/numpy_sum.hpp"
#include "core/transect/kernels.hpp"

namespace kestrium::analysis {

using common::is_nan;
using common::numpy_pairwise_sum;
using transect::kNaN;
using transect::quantile_lerp;
using transect::RowIn;
using transect::RowOut;

struct Bounds {
    double lower = kNaN;
    double upper = kNaN;
};

// The non-NaN values of x, in column order.
inline void present_values(RowIn x, std::vector<double>& values) {
    values.clear();
    for (std::ptrdiff_t j = 0; j < x.size; ++j)
        if (!is_nan(x[j])) values.push_back(x[j]);
}

inline Bounds std_bounds(RowIn x, double n) {
    std::ptrdiff_t count = 0;
    for (std::ptrdiff_t j = 0; j < x.size; ++j) count += !is_nan(x[j]);
    if (count < 2) return {};  // the sample standard deviation needs two values
    // Values whose squares would leave the range of doubles are scaled by a power of two (exact),
    // and the bounds scaled back: the bounds of 1e300 x are 1e300 times those of x.
    const double scale = power_of_two_scale([&](std::ptrdiff_t j) { return x[j]; }, x.size);
    const auto at = [&](std::ptrdiff_t j) { return x[j] * scale; };
    // NaN entries count as 0 in the sums, keeping the summation order of the whole row.
    const double mean =
        numpy_pairwise_sum([&](std::ptrdiff_t j) { return is_nan(x[j]) ? 0.0 : at(j); }, x.size) / (double)count;
    // The deviations are taken from a left-to-right mean, as the data-frame library's
    // standard deviation takes them.
    double sum = 0.0;
    for (std::ptrdiff_t j = 0; j < x.size; ++j)
        if (!is_nan(x[j])) sum += at(j);
    const double centre = sum / (double)count;
    double squares = 0.0;
    for (std::ptrdiff_t j = 0; j < x.size; ++j) {
        if (is_nan(x[j])) continue;
        const double d = at(j) - centre;
        squares += d * d;
    }
    const double std_dev = std::sqrt(squares / (double)(count - 1));
    return {(mean - std_dev * n) / scale, (mean + std_dev * n) / scale};
}

// The q-quantile (q in [0, 1]) of ascending `sorted` values, linear interpolation at (N - 1) q.
inline double sorted_quantile(const std::vector<double>& sorted, double q) {
    const std::ptrdiff_t count = (std::ptrdiff_t)sorted.size();
    if (count == 0) return kNaN;
    const double position = (double)(count - 1) * q;
    if (is_nan(position) || position >= (double)(count - 1)) return sorted.back();
    if (position < 0.0) return sorted.front();
    const double below = std::floor(position);
    const std::size_t i = (std::size_t)below;
    return quantile_lerp(sorted[i], sorted[i + 1], position - below);
}

// `lower_rank` and `upper_rank` are percentile ranks (2.5 and 97.5 for the 2.5% tails).
inline Bounds percentile_bounds(RowIn x, double lower_rank, double upper_rank, std::vector<double>& scratch) {
    present_values(x, scratch);
    if (scratch.empty()) return {};
    std::sort(scratch.begin(), scratch.end());
    return {sorted_quantile(scratch, lower_rank / 100.0), sorted_quantile(scratch, upper_rank / 100.0)};
}

// Median of `values` (reordered); NaN when empty.
inline double median_of(std::vector<double>& values) {
    const std::size_t count = values.size();
    if (count == 0) return kNaN;
    const std::size_t mid = count / 2;
    std::nth_element(values.begin(), values.begin() + (std::ptrdiff_t)mid, values.end());
    const double upper = values[mid];
    if (count % 2 == 1) return upper;
    const double lower = *std::max_element(values.begin(), values.begin() + (std::ptrdiff_t)mid);
    return (lower + upper) / 2.0;
}

// A deviation of 0 (more than half of the values equal to the median) bounds nothing: clipping
// to the median itself would flatten the cross-section, so the values stay as they are.
inline Bounds mad_bounds(RowIn x, double n, std::vector<double>& scratch) {
    present_values(x, scratch);
    if (scratch.empty()) return {};
    const double median = median_of(scratch);
    for (double& v : scratch) v = std::fabs(v - median);
    const double deviation = median_of(scratch);
    if (deviation == 0.0) return {};
    return {median - deviation * n, median + deviation * n};
}

// Bounds in the wrong order are swapped, as the data-frame library's clip swaps them.
inline void clip_row(RowIn x, Bounds b, RowOut<double> out) {
    if (b.lower > b.upper) std::swap(b.lower, b.upper);
    for (std::ptrdiff_t j = 0; j < x.size; ++j) {
        double v = x[j];
        if (v < b.lower) v = b.lower;
        if (v > b.upper) v = b.upper;
        out[j] = v;
    }
}

}  // namespace kestrium::analysis
