// Row-parallel driver for per-date table kernels.
//
//   parallel_rows(rows, work, threads, fn)   calls fn(begin, end) on disjoint, contiguous row
//                                            ranges that cover [0, rows) exactly once, from up
//                                            to `threads` threads at a time.
//   parallel_rows_with<State>(..., fn)       the same with fn(state, begin, end), one State per
//                                            thread.
//
// Each row of a cross-sectional table is computed by itself, so splitting the rows between threads
// never changes a result: the thread count only decides how many ranges there are.  `threads` <= 0
// picks a count from the amount of work (small tables stay on the calling thread); a positive value
// is used as given (capped at the number of rows); the default cap is the worker count
// (worker_count.hpp).  The first exception thrown by a range (in row order) is rethrown on the
// calling thread after every thread has finished.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

#include "core/common/worker_count.hpp"

namespace kestrium::common {

// Below this many element visits per thread, starting a thread costs more than it saves.
inline constexpr double kRowParallelMinWorkPerThread = 65536.0;
inline constexpr int kRowParallelMaxThreads = 8;

inline int row_thread_count(std::ptrdiff_t rows, double work, int threads) {
    if (rows <= 1) return 1;
    if (threads > 0) return (int)std::min<std::ptrdiff_t>(threads, rows);
    // A configured worker count is the cap as given; by default at most kRowParallelMaxThreads.
    const unsigned configured = configured_worker_count();
    const int cap = configured ? (int)configured
                               : (int)std::min<unsigned>(hardware_worker_count(), (unsigned)kRowParallelMaxThreads);
    double wanted = work / kRowParallelMinWorkPerThread;
    int count = wanted < 1.0 ? 1 : (int)std::min<double>(wanted, cap);
    return (int)std::min<std::ptrdiff_t>(count, rows);
}

// Calls worker(part) for part = 0 .. count - 1, part 0 on the calling thread and each other part on
// a thread of its own, and returns when all have finished.  A std::thread still running when an
// exception leaves its scope ends the process, so when the system refuses a thread (or part 0
// throws), every started thread is joined before the error is rethrown.
template <class Worker>
void run_workers(int count, Worker&& worker) {
    std::vector<std::thread> pool;
    auto join_all = [&pool]() {
        for (auto& t : pool) t.join();
    };
    try {
        pool.reserve(count > 1 ? (std::size_t)(count - 1) : 0);
        for (int part = 1; part < count; ++part) pool.emplace_back(worker, part);
        worker(0);
    } catch (...) {
        join_all();
        throw;
    }
    join_all();
}

// `work` estimates the element visits of the whole table (rows x cols is a good default).
// The rows are cut into a few ranges per thread, handed out as threads come free: a thread
// slowed down by other work on the machine does not hold the others back.  Each thread makes
// one `State` (scratch memory) and passes it to fn(state, begin, end) for each of its ranges.
template <class State, class Fn>
void parallel_rows_with(std::ptrdiff_t rows, double work, int threads, Fn&& fn) {
    if (rows <= 0) return;
    const int count = row_thread_count(rows, work, threads);
    if (count == 1) {
        State state;
        fn(state, std::ptrdiff_t{0}, rows);
        return;
    }
    constexpr std::ptrdiff_t kRangesPerThread = 4;
    const std::ptrdiff_t ranges = std::min<std::ptrdiff_t>(rows, (std::ptrdiff_t)count * kRangesPerThread);
    std::vector<std::exception_ptr> errors((std::size_t)ranges);
    std::atomic<std::ptrdiff_t> next{0};
    run_workers(count, [&](int) {
        std::ptrdiff_t part = next.fetch_add(1);
        if (part >= ranges) return;
        try {
            State state;
            for (; part < ranges; part = next.fetch_add(1)) {
                const std::ptrdiff_t begin = rows * part / ranges;
                const std::ptrdiff_t end = rows * (part + 1) / ranges;
                try {
                    fn(state, begin, end);
                } catch (...) {
                    errors[(std::size_t)part] = std::current_exception();
                }
            }
        } catch (...) {
            errors[(std::size_t)part] = std::current_exception();  // the state could not be made
            for (part = next.fetch_add(1); part < ranges; part = next.fetch_add(1))
                errors[(std::size_t)part] = std::current_exception();
        }
    });
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

struct NoRowState {};

template <class Fn>
void parallel_rows(std::ptrdiff_t rows, double work, int threads, Fn&& fn) {
    parallel_rows_with<NoRowState>(rows, work, threads,
                                   [&fn](NoRowState&, std::ptrdiff_t begin, std::ptrdiff_t end) { fn(begin, end); });
}

}  // namespace kestrium::common
