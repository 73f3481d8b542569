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
// calling thread after every thread has finished.  The threads are the module's worker team
// (WorkerTeam below), kept between calls.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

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

// The worker threads of this module, started when first needed and kept for the life of the
// process (parallel sections are many and short: starting threads for each cost more than some
// sections themselves).  A section is a job of `count` parts; idle team threads and the calling
// thread take its parts one at a time, and the caller returns once every part has finished.  The
// caller takes parts too, so a job always completes, even when every team thread is busy with
// other jobs (sections started from inside a part included).  A process made by fork() starts a
// team of its own (the threads of the parent's team do not exist there).
class WorkerTeam {
  public:
    static WorkerTeam& get() {
        static std::mutex made_lock;
        static WorkerTeam* team = nullptr;
        static pid_t owner = 0;
        std::lock_guard<std::mutex> hold(made_lock);
        if (!team || owner != ::getpid()) {
            team = new WorkerTeam();  // never destroyed: its threads wait on it until the process ends
            owner = ::getpid();
        }
        return *team;
    }

    // Runs worker(part) for every part in [0, count), part 0 on the calling thread first.  When
    // the system refuses to start a needed thread, its error is thrown before any part runs.  The
    // first exception of a part (in part order) is rethrown once every part has finished.
    template <class Worker>
    void run(int count, Worker& worker) {
        Job job;
        job.call = [](void* context, int part) { (*static_cast<Worker*>(context))(part); };
        job.context = const_cast<void*>(static_cast<const void*>(&worker));
        job.count = count;
        job.unfinished.store(count, std::memory_order_relaxed);
        job.errors.resize((std::size_t)count);
        if (count > 1) {
            bool whole_team;
            {
                std::lock_guard<std::mutex> hold(lock_);
                grow(count - 1);
                job.next = 1;
                queue_.push_back(&job);
                whole_team = count - 1 >= threads_;
            }
            wake(count - 1, whole_team);
        }
        perform(job, 0);
        for (int part; (part = claim(job)) >= 0;) perform(job, part);
        await(job);
        for (auto& e : job.errors)
            if (e) std::rethrow_exception(e);
    }

  private:
    struct Job {
        void (*call)(void*, int) = nullptr;
        void* context = nullptr;
        int count = 0;
        int next = 0;                    // the next part nobody has taken (guarded by the team's lock)
        std::atomic<int> unfinished{0};  // parts not yet finished (changed under `lock`)
        std::vector<std::exception_ptr> errors;
        std::mutex lock;
        std::condition_variable finished;
    };

    // How long the caller of a section watches for its last parts to finish before it sleeps.
    // Most sections' parts end within some tens of microseconds of one another; a sleep costs a
    // wake-up of about as long (longer on a virtual machine) at the end of the section.
    static constexpr std::chrono::microseconds kFinishWatch{50};

    WorkerTeam() = default;

    // Starts team threads until there are `wanted` (called with the team's lock held).
    void grow(int wanted) {
        while (threads_ < wanted) {
            std::thread(&WorkerTeam::serve, this).detach();
            ++threads_;
        }
    }

    // Tells the sleeping team threads that a job has parts for `helpers` of them.  A job for the
    // whole team wakes them with one call: the system then wakes them together rather than each
    // after the one before, and the caller starts its own part sooner.
    void wake(int helpers, bool whole_team) {
        posted_.fetch_add(1, std::memory_order_release);
        if (whole_team)
            posted_.notify_all();
        else
            for (int i = 0; i < helpers; ++i) posted_.notify_one();
    }

    // Takes the job's next part, -1 when all are taken; the job leaves the queue with its last part.
    int claim(Job& job) {
        std::lock_guard<std::mutex> hold(lock_);
        return claim_locked(job);
    }

    int claim_locked(Job& job) {
        if (job.next >= job.count) return -1;
        const int part = job.next++;
        if (job.next == job.count) queue_.erase(std::find(queue_.begin(), queue_.end(), &job));
        return part;
    }

    static void perform(Job& job, int part) {
        try {
            job.call(job.context, part);
        } catch (...) {
            job.errors[(std::size_t)part] = std::current_exception();
        }
        std::lock_guard<std::mutex> hold(job.lock);  // notified under the lock: the caller's job outlives it
        if (job.unfinished.fetch_sub(1, std::memory_order_release) == 1) job.finished.notify_all();
    }

    // Returns once every part of the job has finished: watches for a moment (kFinishWatch), then
    // sleeps until the last part wakes it.
    static void await(Job& job) {
        if (job.unfinished.load(std::memory_order_acquire) != 0) {
            const auto until = std::chrono::steady_clock::now() + kFinishWatch;
            do {
                for (int i = 0; i < 16; ++i) cpu_relax();
            } while (job.unfinished.load(std::memory_order_acquire) != 0 && std::chrono::steady_clock::now() < until);
        }
        // Taken even when the count is already 0: the last part may still hold the job's lock.
        std::unique_lock<std::mutex> hold(job.lock);
        job.finished.wait(hold, [&job] { return job.unfinished.load(std::memory_order_relaxed) == 0; });
    }

    static void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    // A team thread: takes the parts of queued jobs, and sleeps while there are none.
    void serve() {
        for (;;) {
            const unsigned seen = posted_.load(std::memory_order_acquire);
            Job* job = nullptr;
            int part = -1;
            {
                std::lock_guard<std::mutex> hold(lock_);
                if (!queue_.empty()) {
                    job = queue_.front();
                    part = claim_locked(*job);
                }
            }
            if (job)
                perform(*job, part);
            else
                posted_.wait(seen, std::memory_order_acquire);  // returns at once if a job came after `seen` was read
        }
    }

    std::mutex lock_;
    std::deque<Job*> queue_;  // jobs with parts nobody has taken, oldest first
    int threads_ = 0;
    std::atomic<unsigned> posted_{0};  // counts the jobs queued; sleeping team threads wait for it to change
};

// Calls worker(part) for part = 0 .. count - 1 on the worker team (part 0 on the calling thread)
// and returns when all have finished.
template <class Worker>
void run_workers(int count, Worker&& worker) {
    if (count <= 1) {
        if (count == 1) worker(0);
        return;
    }
    WorkerTeam::get().run(count, worker);
}

// Starts the worker team on a thread of its own, once per process, and returns at once: a caller
// about to wait on something else (a data load) then finds the threads ready at its first section,
// which would otherwise start them one after another before any of its parts could begin.
inline void start_worker_team() {
    static std::atomic<pid_t> started{0};  // the process that started it: a forked child starts its own
    const pid_t self = ::getpid();
    if (started.exchange(self, std::memory_order_relaxed) == self) return;
    try {
        const int count = row_thread_count(kRowParallelMaxThreads, 1e18, 0);  // as many as a large section takes
        if (count <= 1) return;
        std::thread([count] {
            try {
                run_workers(count, [](int) {});
            } catch (...) {  // a refused thread: the first section meets the refusal itself
            }
        }).detach();
    } catch (...) {  // a malformed worker count or a refused thread: left to the first section
    }
}

// `work` estimates the element visits of the whole table (rows x cols is a good default).
// The rows are cut into several ranges per thread, handed out in order as threads come free: a
// thread slowed down by other work on the machine does not hold the others back.  The ranges
// shrink as the rows run out, so the last ones to finish are short and the threads end together.
// Each thread makes one `State` (scratch memory) and passes it to fn(state, begin, end) for each
// of its ranges.
template <class State, class Fn>
void parallel_rows_with(std::ptrdiff_t rows, double work, int threads, Fn&& fn) {
    if (rows <= 0) return;
    const int count = row_thread_count(rows, work, threads);
    if (count == 1) {
        State state;
        fn(state, std::ptrdiff_t{0}, rows);
        return;
    }
    // Ranges of rows / (8 x the thread count) rows (rounded up) while more than a quarter of the
    // rows are left, then of the rows left over twice the thread count (at least one row).
    constexpr std::ptrdiff_t kRangesPerThread = 8;
    const std::ptrdiff_t widest = (rows + count * kRangesPerThread - 1) / (count * kRangesPerThread);
    std::vector<std::ptrdiff_t> bounds{0};
    for (std::ptrdiff_t begin = 0; begin < rows;) {
        begin += std::clamp<std::ptrdiff_t>((rows - begin) / (2 * count), 1, widest);
        bounds.push_back(std::min(begin, rows));
    }
    const std::ptrdiff_t ranges = (std::ptrdiff_t)bounds.size() - 1;
    auto range_begin = [&](std::ptrdiff_t part) { return bounds[(std::size_t)part]; };
    std::vector<std::exception_ptr> errors((std::size_t)ranges);
    std::atomic<std::ptrdiff_t> next{0};
    run_workers(count, [&](int) {
        std::ptrdiff_t part = next.fetch_add(1);
        if (part >= ranges) return;
        try {
            State state;
            for (; part < ranges; part = next.fetch_add(1)) {
                const std::ptrdiff_t begin = range_begin(part);
                const std::ptrdiff_t end = range_begin(part + 1);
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
