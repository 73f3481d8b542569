// How many threads the native kernels may use: the environment variable KESTRIUM_THREADS when it
// is set (a positive integer), else the machine's hardware threads.  Read at every call, so a
// process may change it between evaluations; results never depend on it.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace kestrium::common {

inline constexpr const char* kWorkerCountVariable = "KESTRIUM_THREADS";

// The configured count, or 0 when the variable is not set (or empty).
inline unsigned configured_worker_count() {
    const char* text = std::getenv(kWorkerCountVariable);
    if (!text || !*text) return 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 1 || value > 4096)
        throw std::invalid_argument(std::string(kWorkerCountVariable) +
                                    " must be a whole number of threads from 1 to 4096, got '" + text + "'");
    return (unsigned)value;
}

// Asked once: the C library reads the count from /sys at each asking, and every parallel
// section asks.
inline unsigned hardware_worker_count() {
    static const unsigned count = [] {
        const unsigned n = std::thread::hardware_concurrency();
        return n ? n : 1;
    }();
    return count;
}

inline unsigned worker_count() {
    const unsigned configured = configured_worker_count();
    return configured ? configured : hardware_worker_count();
}

}  // namespace kestrium::common
