// numpy's summation order for float64 reductions along a contiguous axis (np.sum(x, axis=-1),
// and so np.mean / np.nanmean of rows): the one implementation is the window kernels'
// (window.hpp, pairwise_terms), which sums many windows at once; this is its single sum, for the
// element-wise and analysis kernels that reduce one row.
//
//   numpy_pairwise_sum(load, n)   the sum of load(0) ... load(n - 1) in numpy's order, starting
//                                 from numpy's reduction identity 0.0 (0.0 for n = 0).  `load(i)`
//                                 returns the i-th value (for example x[i * step], or 0 for a
//                                 NaN to skip).
#pragma once

#include <cstddef>

#include "core/rolling/window.hpp"

namespace kestrium::rolling {

template <class Load>
double numpy_pairwise_sum(const Load& load, std::ptrdiff_t n) {
    if (n <= 0) return 0.0;
    double sum;
    pairwise_terms(
        1, n, [&load](std::ptrdiff_t, std::ptrdiff_t j) { return load(j); }, &sum);
    return sum;
}

}  // namespace kestrium::rolling
