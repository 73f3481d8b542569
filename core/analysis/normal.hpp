// The normal distribution's density, for curves fitted over a sample.
//
// Written out as 1 / (sigma * sqrt(2 pi)) * exp(-(x - mu)^2 / (2 sigma^2)), in that order, so a NaN
// or zero sigma gives what the formula gives (NaN), never a guarded substitute.
#pragma once

#include <cmath>
#include <cstddef>

namespace kestrium::analysis {

inline double normal_density(double x, double mu, double sigma) {
    constexpr double sqrt_two_pi = 2.506628274631000502415765284811;
    const double d = x - mu;
    return 1.0 / (sigma * sqrt_two_pi) * std::exp(-(d * d) / (2.0 * sigma * sigma));
}

inline void normal_density(const double* x, std::size_t n, double mu, double sigma, double* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = normal_density(x[i], mu, sigma);
}

}  // namespace kestrium::analysis
