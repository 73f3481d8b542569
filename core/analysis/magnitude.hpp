// Magnitudes of cross-sections: scaling that keeps sums of squares in range, and the finite extremes
// of a table.
//
//   power_of_two_scale(at, n)     1 while the largest magnitude of the n values at(i) lies within
//                                 [2^-200, 2^200], else the power of two that brings it into [1, 2).
//                                 Multiplying by a power of two is exact, so a statistic taken on the
//                                 scaled values is the one of the values themselves, and a z-score or
//                                 a correlation of scaled values equals the unscaled one bit for bit
//                                 wherever the unscaled arithmetic neither overflows nor underflows.
//   row_scales(table)             power_of_two_scale of every row.
//   without_spread(row)           two or more present values, all equal (-0 and +0 alike).
//   finite_range(table)           smallest and largest finite value of a table read through its own
//                                 strides (any view: reversed, stepped), and whether it holds an
//                                 infinity.
//
// No Python here; every function is re-entrant.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "core/transect/tables.hpp"

namespace kestrium::analysis {

template <class At>
inline double power_of_two_scale(At at, std::ptrdiff_t n) {
    double largest = 0.0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double v = std::fabs(at(i));
        if (v > largest && v <= 1.7976931348623157e308) largest = v;  // NaN and infinities skipped
    }
    if (largest == 0.0 || (largest >= 0x1p-200 && largest <= 0x1p200)) return 1.0;
    int exponent = 0;
    std::frexp(largest, &exponent);  // largest = m * 2^exponent, m in [0.5, 1)
    int shift = 1 - exponent;
    if (shift > 1000) shift = 1000;  // subnormal values: into range, never to an infinite factor
    return std::ldexp(1.0, shift);
}

inline double power_of_two_scale(const double* x, std::ptrdiff_t n) {
    return power_of_two_scale([x](std::ptrdiff_t i) { return x[i]; }, n);
}

// power_of_two_scale of every row of a table.
inline std::vector<double> row_scales(transect::TableIn t) {
    std::vector<double> out((std::size_t)t.rows);
    for (std::ptrdiff_t i = 0; i < t.rows; ++i) {
        const transect::RowIn row = t.row(i);
        out[(std::size_t)i] = power_of_two_scale([&row](std::ptrdiff_t j) { return row[j]; }, t.cols);
    }
    return out;
}

// Two or more present values, all equal: a cross-section without spread, which no correlation,
// rank cut or z-score can tell anything about.
inline bool without_spread(transect::RowIn row) {
    std::ptrdiff_t count = 0;
    double first = 0.0;
    for (std::ptrdiff_t j = 0; j < row.size; ++j) {
        const double v = row[j];
        if (std::isnan(v)) continue;
        if (count++ == 0) {
            first = v;
        } else if (v != first) {
            return false;
        }
    }
    return count >= 2;
}

// The rows of a table without spread.
inline std::ptrdiff_t rows_without_spread(transect::TableIn t) {
    std::ptrdiff_t count = 0;
    for (std::ptrdiff_t i = 0; i < t.rows; ++i) count += without_spread(t.row(i));
    return count;
}

struct FiniteRange {
    double lowest = 0.0, highest = 0.0;
    bool any_finite = false, any_infinite = false;
};

inline FiniteRange finite_range(transect::TableIn t) {
    FiniteRange r;
    double lo = INFINITY, hi = -INFINITY;
    for (std::ptrdiff_t i = 0; i < t.rows; ++i) {
        const transect::RowIn row = t.row(i);
        for (std::ptrdiff_t j = 0; j < t.cols; ++j) {
            const double v = row[j];
            if (std::isfinite(v)) {
                lo = v < lo ? v : lo;
                hi = v > hi ? v : hi;
                r.any_finite = true;
            } else if (std::isinf(v)) {
                r.any_infinite = true;
            }
        }
    }
    if (r.any_finite) {
        r.lowest = lo;
        r.highest = hi;
    }
    return r;
}

}  // namespace kestrium::analysis
