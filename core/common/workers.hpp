// The worker threads of the native kernels: one team per module, kept between calls, and the two
// ways of handing it work.
//
//   parallel_rows(rows, work, threads, fn)   calls fn(begin, end) on disjoint, contiguous row
//                                            ranges that cover [0, rows) exactly once, from up
//                                            to `threads` threads at a time.
//   parallel_rows_with<State>(..., fn)       the same with fn(state, begin, end), one State per
//                                            thread.
//   run_workers(count, worker)               worker(part) for part = 0 .. count - 1, part 0 on
//                                            the calling thread (a section of `count` parts).
//   TaskStream<State>                        tasks handed in one at a time while the caller goes
//                                            on with its own work; finish() waits for them all.
//
// The rules every user keeps to:
//   * Worker count.  KESTRIUM_THREADS (1 to 4096) when set, else the machine's hardware threads
//     (worker_count.hpp), read at every section.  A row section picks its count from the amount
//     of work (a small table stays on the calling thread; by default at most
//     kRowParallelMaxThreads, a configured count as given); a positive `threads` is used as given.
//     Results never depend on the count: each row, part or task writes only its own output.
//   * The team.  Started when first needed (start_worker_team starts it ahead of a first section)
//     and kept for the life of the process; it grows to the helpers of its largest section.  Each
//     extension module has a team of its own, and a process made by fork() starts a new one.
//   * Nesting.  The caller of a section takes its parts too, and the caller of a stream runs at
//     finish() the tasks nobody has taken: work always completes, even when every team thread is
//     busy, so a part or a task may start sections of its own.  No part waits for another.
//   * Errors.  An exception of a part, a row range or a task is caught where it is thrown and
//     rethrown on the calling thread once all of the section's (or the stream's) work has ended:
//     the earliest by order (part, row, task handed in) wins, whatever the timing.  The rest goes
//     on: other ranges' rows and the other tasks are still computed (a range stops at its failing
//     row, a part of run_workers at its exception).  A section whose helper thread the system
//     refuses to start throws that error before any part runs; a stream goes on with the threads
//     it has, its caller running the rest.
//   * The GIL.  Parts and tasks are plain C++: they never run Python nor take the GIL, so a
//     section may start with the GIL held (numpy's allocation hook starts one).  The glue in ext/
//     releases the GIL (py::gil_scoped_release) around a section or a stream's finish() of any
//     length, so other Python threads run meanwhile; it may hand tasks in with the GIL held.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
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

// The error of the earliest failing piece of work (by the order its caller gives the pieces),
// offered from any thread.
class FirstError {
  public:
    void offer(std::size_t order, std::exception_ptr error) {
        std::lock_guard<std::mutex> hold(lock_);
        if (!error_ || order < order_) {
            error_ = std::move(error);
            order_ = order;
        }
    }
    // Called once every piece has ended.
    void rethrow() {
        std::lock_guard<std::mutex> hold(lock_);
        if (error_) std::rethrow_exception(error_);
    }

  private:
    std::mutex lock_;
    std::exception_ptr error_;
    std::size_t order_ = 0;
};

// The module's worker threads (parallel sections are many and short: starting threads for each
// cost more than some sections themselves).  A job is a run of parts: a section's, all known at
// its start, or a stream's, handed in one at a time.  Idle team threads take the parts of queued
// jobs one at a time, oldest job first; the job's caller takes the parts nobody has taken and
// returns once every part has finished.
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

    struct Job {
        void (*call)(void*, std::size_t) = nullptr;
        void* context = nullptr;
        std::size_t count = 0;                   // parts so far (guarded by the team's lock)
        std::size_t next = 0;                    // the next part nobody has taken (guarded likewise)
        bool queued = false;                     // in the team's queue (guarded likewise)
        std::atomic<std::size_t> unfinished{0};  // parts not yet finished (changed under `lock`)
        FirstError errors;                       // by part
        std::mutex lock;
        std::condition_variable finished;
    };

    // Runs worker(part) for every part in [0, count), part 0 on the calling thread first.  When
    // the system refuses to start a needed thread, its error is thrown before any part runs.  The
    // first exception of a part (in part order) is rethrown once every part has finished.
    template <class Worker>
    void run(int count, Worker& worker) {
        Job job;
        job.call = [](void* context, std::size_t part) { (*static_cast<Worker*>(context))((int)part); };
        job.context = const_cast<void*>(static_cast<const void*>(&worker));
        job.count = (std::size_t)count;
        job.unfinished.store((std::size_t)count, std::memory_order_relaxed);
        if (count > 1) {
            bool whole_team;
            {
                std::lock_guard<std::mutex> hold(lock_);
                grow(count - 1);
                job.next = 1;
                queue_.push_back(&job);
                job.queued = true;
                whole_team = count - 1 >= threads_;
            }
            wake(count - 1, whole_team);
        }
        perform(job, 0);
        complete(job);
        job.errors.rethrow();
    }

    // Starts team threads until there are `helpers`; throws the system's refusal of a thread (the
    // threads started before it stay).
    void prepare(int helpers) {
        std::lock_guard<std::mutex> hold(lock_);
        grow(helpers);
    }

    // One more part for an open job (a stream's): taken by the next idle team thread when `post`,
    // else left to the job's caller.
    void add_part(Job& job, bool post) {
        job.unfinished.fetch_add(1, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> hold(lock_);
            ++job.count;
            if (post && !job.queued) {
                queue_.push_back(&job);
                job.queued = true;
            }
        }
        if (post) wake(1, false);
    }

    // Runs on the calling thread the job's parts nobody has taken, then waits for the others.
    void complete(Job& job) {
        for (std::size_t part; claim(job, part);) perform(job, part);
        await(job);
    }

    // Drops the job's parts nobody has taken and waits for the others.
    void withdraw(Job& job) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            job.unfinished.fetch_sub(job.count - job.next, std::memory_order_relaxed);
            job.count = job.next;
            unqueue(job);
        }
        await(job);
    }

  private:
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

    // Takes the job's next part into `part`, false when all are taken.
    bool claim(Job& job, std::size_t& part) {
        std::lock_guard<std::mutex> hold(lock_);
        return claim_locked(job, part);
    }

    // The job leaves the queue with its last part taken (a stream's comes back with its next part).
    bool claim_locked(Job& job, std::size_t& part) {
        if (job.next >= job.count) return false;
        part = job.next++;
        if (job.next == job.count) unqueue(job);
        return true;
    }

    void unqueue(Job& job) {
        if (!job.queued) return;
        queue_.erase(std::find(queue_.begin(), queue_.end(), &job));
        job.queued = false;
    }

    static void perform(Job& job, std::size_t part) {
        try {
            job.call(job.context, part);
        } catch (...) {
            job.errors.offer(part, std::current_exception());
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
            std::size_t part = 0;
            {
                std::lock_guard<std::mutex> hold(lock_);
                if (!queue_.empty()) {
                    job = queue_.front();
                    claim_locked(*job, part);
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
    std::atomic<unsigned> posted_{0};  // counts the parts posted; sleeping team threads wait for it to change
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
// of its ranges; a thread whose State cannot be made fails the range it took and takes no more.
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
    FirstError errors;  // by range
    std::atomic<std::ptrdiff_t> next{0};
    run_workers(count, [&](int) {
        std::ptrdiff_t part = next.fetch_add(1);
        if (part >= ranges) return;
        std::optional<State> state;
        try {
            state.emplace();
        } catch (...) {
            errors.offer((std::size_t)part, std::current_exception());
            return;
        }
        for (; part < ranges; part = next.fetch_add(1)) {
            try {
                fn(*state, bounds[(std::size_t)part], bounds[(std::size_t)part + 1]);
            } catch (...) {
                errors.offer((std::size_t)part, std::current_exception());
            }
        }
    });
    errors.rethrow();
}

struct NoRowState {};

template <class Fn>
void parallel_rows(std::ptrdiff_t rows, double work, int threads, Fn&& fn) {
    parallel_rows_with<NoRowState>(rows, work, threads,
                                   [&fn](NoRowState&, std::ptrdiff_t begin, std::ptrdiff_t end) { fn(begin, end); });
}

// Tasks handed in one at a time and run on the worker team while the caller goes on with its own
// work (preparing the next task, with the GIL held if it likes); finish() runs on the calling
// thread the tasks nobody has taken yet, waits for the others and rethrows the exception of the
// earliest task handed in that failed.  Tasks run in any order and on any thread: each writes its
// own output.  A task gets a State (scratch memory) that it may leave for a later task to reuse.
// A stream dropped unfinished (its caller failed meanwhile) runs no more of its tasks; it waits
// for those running.
template <class State>
class TaskStream {
  public:
    using Task = std::function<void(State&)>;

    // `threads`: how many threads run the tasks, the caller's included; <= 0: as many as a
    // row-parallel kernel with plenty of work takes.  A helper thread the system refuses to start
    // leaves the tasks to fewer threads.
    explicit TaskStream(int threads = 0) {
        const int count = threads > 0 ? threads
                                      : row_thread_count(std::numeric_limits<std::ptrdiff_t>::max(),
                                                         std::numeric_limits<double>::max(), 0);
        job_.call = [](void* context, std::size_t task) { static_cast<TaskStream*>(context)->run(task); };
        job_.context = this;
        helped_ = count > 1;
        if (!helped_) return;
        try {
            WorkerTeam::get().prepare(count - 1);
        } catch (const std::system_error&) {  // the team threads there are take the tasks; the caller the rest
        }
    }
    TaskStream(const TaskStream&) = delete;
    TaskStream& operator=(const TaskStream&) = delete;
    ~TaskStream() {
        if (!finished_) WorkerTeam::get().withdraw(job_);
    }

    // Hands in a task.
    void add(Task task) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            tasks_.push_back(std::move(task));
        }
        WorkerTeam::get().add_part(job_, helped_);
    }

    // Runs what is left on the calling thread as well and waits for every task; rethrows the
    // exception of the earliest failing task.
    void finish() {
        finished_ = true;
        WorkerTeam::get().complete(job_);
        job_.errors.rethrow();
    }

  private:
    void run(std::size_t index) {
        Task task;
        std::unique_ptr<State> state;
        {
            std::lock_guard<std::mutex> hold(lock_);
            task = std::move(tasks_[index]);
            if (!spare_.empty()) {
                state = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        if (!state) state = std::make_unique<State>();
        task(*state);
        std::lock_guard<std::mutex> hold(lock_);
        spare_.push_back(std::move(state));
    }

    WorkerTeam::Job job_;  // a task is a part: errors by part are by hand-in order
    bool helped_ = false;
    bool finished_ = false;
    std::mutex lock_;
    std::deque<Task> tasks_;                     // by hand-in order (guarded by lock_)
    std::vector<std::unique_ptr<State>> spare_;  // States of finished tasks (guarded by lock_)
};

}  // namespace kestrium::common
