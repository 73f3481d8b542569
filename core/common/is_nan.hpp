// The one test for a missing value in the kernels: NaN is the only value unequal to itself, so
// the test is false for every integer and bool and compiles for any element type.
#pragma once

namespace kestrium::common {

template <class T>
constexpr bool is_nan(T v) {
    return v != v;
}

}  // namespace kestrium::common
