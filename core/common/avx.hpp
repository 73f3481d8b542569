// 256-bit vectors where the processor has them, chosen at run time (the build targets the baseline):
// where KESTRIUM_AVX is 1, a function marked KESTRIUM_AVX_TARGET may use them, and is called only
// when avx_available().
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KESTRIUM_AVX 1
#define KESTRIUM_AVX_TARGET __attribute__((target("avx")))
#else
#define KESTRIUM_AVX 0
#endif

namespace kestrium::common {

#if KESTRIUM_AVX
inline bool avx_available() {
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx") != 0;
    }();
    return available;
}
#endif

}  // namespace kestrium::common
