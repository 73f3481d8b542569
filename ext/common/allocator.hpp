// The engine's memory tuning, and the C library's allocator set for its many large, short-lived
// tables.
//
// The tuning is for speed alone, never for a result: this allocator setting, and the pooled memory
// of the evaluation's arrays whose new pages are faulted in ahead of their writer
// (pooled_arrays.hpp).  KESTRIUM_MEMORY_TUNING=0 turns all of it off (the C library's allocator and
// numpy's memory are left as they come); unset, empty or 1 keeps it, the default.  Read when the
// engine is imported.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kx {

inline constexpr const char* kMemoryTuningVariable = "KESTRIUM_MEMORY_TUNING";

// Whether the memory tuning is on: the setting, read once by each extension module that asks.
inline bool memory_tuning() {
    static const bool on = [] {
        const char* text = std::getenv(kMemoryTuningVariable);
        if (!text || !*text || std::strcmp(text, "1") == 0) return true;
        if (std::strcmp(text, "0") == 0) return false;
        throw std::invalid_argument(std::string(kMemoryTuningVariable) + " must be 0 (off) or 1 (on), got '" + text +
                                    "'");
    }();
    return on;
}

// The largest block glibc can be told to serve from its heap; larger tables the engine's own pool
// keeps (pooled_arrays.hpp).
inline constexpr std::size_t kLargestHeapBlock = std::size_t(32) << 20;

// An evaluation allocates and frees tables of a few to tens of MB, one after another. By default
// glibc maps each such block fresh from the system and unmaps it when freed, so every table's
// pages are faulted in again (and threads writing a new table contend on the page tables). Blocks
// below 32 MB are instead taken from the heap, and up to 256 MB of freed heap is kept for the next
// tables rather than returned at once. The settings a user gave the C library (its environment
// variables) are left as they are, and so is everything when the tuning is off.
inline void keep_freed_tables_mapped() {
    if (!memory_tuning()) return;
#if defined(__GLIBC__)
    if (std::getenv("MALLOC_MMAP_THRESHOLD_") || std::getenv("MALLOC_TRIM_THRESHOLD_")) return;
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables && std::strstr(tunables, "glibc.malloc.")) return;
    mallopt(M_MMAP_THRESHOLD, (int)kLargestHeapBlock);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

}  // namespace kx
