// numpy's summation order for float64 reductions along a contiguous axis (np.sum(x, axis=-1),
// and so np.mean / np.nanmean of window rows): blocks below 8 values are added left to right,
// blocks up to 128 values use eight interleaved partial sums, longer blocks are split in two at
// a multiple of 8.  Matching this order keeps results bit-for-bit equal to numpy's.
//
//   numpy_pairwise_sum(load, n)   the sum of load(0) ... load(n - 1) in numpy's order, starting
//                                 from numpy's reduction identity 0.0.  `load(i)` returns the
//                                 i-th value (for example x[i * step], or 0 for a NaN to skip).
#pragma once

#include <cstddef>

namespace kestrium::core {

namespace detail {

template <class Load>
double pairwise_block(const Load& load, std::ptrdiff_t begin, std::ptrdiff_t n) {
    if (n < 8) {
        double sum = -0.0;
        for (std::ptrdiff_t i = 0; i < n; ++i) sum += load(begin + i);
        return sum;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = load(begin + j);
        std::ptrdiff_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += load(begin + i + j);
        double sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) sum += load(begin + i);
        return sum;
    }
    std::ptrdiff_t half = n / 2;
    half -= half % 8;
    return pairwise_block(load, begin, half) + pairwise_block(load, begin + half, n - half);
}

}  // namespace detail

template <class Load>
double numpy_pairwise_sum(const Load& load, std::ptrdiff_t n) {
    return 0.0 + detail::pairwise_block(load, 0, n);
}

}  // namespace kestrium::core
