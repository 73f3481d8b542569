// The C library's allocator, set for the engine's many large, short-lived tables.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kx {

// The largest block glibc can be told to serve from its heap; larger tables the engine's own pool
// keeps (pooled_arrays.hpp).
inline constexpr std::size_t kLargestHeapBlock = std::size_t(32) << 20;

// An evaluation allocates and frees tables of a few to tens of MB, one after another. By default
// glibc maps each such block fresh from the system and unmaps it when freed, so every table's
// pages are faulted in again (and threads writing a new table contend on the page tables). Blocks
// below 32 MB are instead taken from the heap, and up to 256 MB of freed heap is kept for the next
// tables rather than returned at once. The settings a user gave the C library (its environment
// variables) are left as they are.
inline void keep_freed_tables_mapped() {
#if defined(__GLIBC__)
    if (std::getenv("MALLOC_MMAP_THRESHOLD_") || std::getenv("MALLOC_TRIM_THRESHOLD_")) return;
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables && std::strstr(tunables, "glibc.malloc.")) return;
    mallopt(M_MMAP_THRESHOLD, (int)kLargestHeapBlock);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

}  // namespace kx
