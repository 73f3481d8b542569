// Faults in the pages of a new large block on the worker team, before its first writer does.
//
// Why: the first write to a page the process has not used yet (or gave back to the system) makes
// the kernel find, zero and map it, and on a virtual machine that costs about as much as the
// work done on the table.  The writer of a table often sweeps it along its rows (a cross-section
// kernel fills a column-major table a few dates at a time, all instruments each), so every
// thread of the kernel touches every page and the faults are taken one after another, each
// thread waiting on the one zeroing the page it needs next.  Faulted in by contiguous pieces
// here, the pages are zeroed by all the threads at once.
//
// Only pages not mapped yet are touched (mincore), so a block made of memory the process already
// uses costs one system call; the contents are never changed (each page is touched by an atomic
// OR of zero into one of its bytes, which maps it writable as the writer's first store would).
// Pieces are whole 2 MiB ranges of addresses, the size of a transparent huge page, so no two
// threads fault the same huge page.
//
// Plain C++ (Linux system calls); safe to call from any thread.  It never throws: its callers
// include numpy's allocator hook, C code an exception must not cross, and faulting in is only a
// head start for the writer (which faults the pages itself if this does not).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "core/common/workers.hpp"

namespace kestrium::common {

// Blocks below this are left to their writer: their faults cost less than a parallel section.
inline constexpr std::size_t kFaultInSmallest = std::size_t(4) << 20;

// The pages of [block, block + bytes) the process has not mapped yet, faulted in on the worker
// team; whole pages only (a partial page at either end is left to the writer).  Returns the
// number of pages faulted in (0 when all were mapped, the block is small, or mincore, the
// bookkeeping or starting the team fails: the team starts no part when a thread is refused).
// Elsewhere than on Linux (where mincore describes anonymous memory) nothing is done.
inline std::size_t fault_in(void* block, std::size_t bytes) noexcept {
#if !defined(__linux__)
    (void)block;
    (void)bytes;
    return 0;
#else
    if (!block || bytes < kFaultInSmallest) return 0;
    static const std::uintptr_t page = (std::uintptr_t)::sysconf(_SC_PAGESIZE);
    constexpr std::uintptr_t kPiece = std::uintptr_t(2) << 20;
    if (page == 0 || kPiece % page != 0) return 0;
    const std::uintptr_t start = (std::uintptr_t)block;
    const std::uintptr_t begin = (start + page - 1) / page * page, end = (start + bytes) / page * page;
    if (end <= begin) return 0;
    const std::size_t pages = (end - begin) / page;
    try {
        std::vector<unsigned char> mapped(pages);
        if (::mincore((void*)begin, end - begin, mapped.data()) != 0) return 0;
        std::size_t missing = 0;
        for (unsigned char m : mapped) missing += !(m & 1);
        if (missing == 0) return 0;
        // Pieces: the 2 MiB ranges of addresses the block's pages fall in.
        const std::uintptr_t first_piece = begin / kPiece, pieces = (end - 1) / kPiece - first_piece + 1;
        // A page's fault (finding, zeroing, mapping 4 KiB) weighs about as much as visiting its 512
        // doubles, which is what the thread count is chosen from.
        parallel_rows((std::ptrdiff_t)pieces, (double)missing * (double)(page / sizeof(double)), 0,
                      [&](std::ptrdiff_t p0, std::ptrdiff_t p1) {
                          const std::uintptr_t lo = std::max(begin, (first_piece + (std::uintptr_t)p0) * kPiece);
                          const std::uintptr_t hi = std::min(end, (first_piece + (std::uintptr_t)p1) * kPiece);
                          for (std::uintptr_t at = lo; at < hi; at += page)
                              if (!(mapped[(at - begin) / page] & 1))
                                  // volatile: an OR of zero must stay a write (a compiler may
                                  // otherwise make it a load, which maps the zero page).
                                  __atomic_fetch_or(reinterpret_cast<volatile unsigned char*>(at), (unsigned char)0,
                                                    __ATOMIC_RELAXED);
                      });
        return missing;
    } catch (...) {
        return 0;
    }
#endif
}

}  // namespace kestrium::common
