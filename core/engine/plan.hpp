// The native evaluation of one expression over many instruments.
//
// A Plan is an expression compiled into steps (common sub-expressions merged), in an order where
// every step comes after its operands.  Each instrument is evaluated on its own trading days,
// exactly as the per-instrument evaluation does it: a step consumes `offset` leading trading days
// and yields max(n - offset, 0) values for an instrument with n trading days, aligned at the end.
// The last step is the result, written onto the instrument's last trading days of a
// column-major float64 matrix (NaN elsewhere).
//
// Element types follow numpy's rules for the combinations a Plan admits (the compiler refuses
// the others): float64, int64 (wrapping arithmetic) and bool.  Kernels are the core kernels the
// Python kernels call, so both evaluations give the same values bit for bit.
//
// No Python here: run() is called with the GIL released and splits instruments between threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "core/engine/kernels.hpp"
#include "core/common/workers.hpp"
#include "core/engine/types.hpp"

namespace kestrium::engine {

// Whether the ascending positions p[0 .. len) are consecutive days.
inline bool contiguous(const DayPositions::Position* p, index len) {
    return len > 0 && (index)p[len - 1] - (index)p[0] == len - 1;
}

// The end of the run of consecutive days that starts at p[i]: the first k > i whose day does not
// follow p[k - 1], else len.  p[k] - k never decreases and stays p[i] - i along the run, so one
// test at the end settles the last run (the whole of an instrument without gaps), and a run ends
// within the first block of positions whose last one leaves it: a test per cache line of
// positions, then a few within that line.
inline index run_end(const DayPositions::Position* p, index i, index len) {
    const index key = (index)p[i] - i;
    if ((index)p[len - 1] - (len - 1) == key) return len;
    constexpr index kBlock = 64 / sizeof(DayPositions::Position);
    index k = i + 1;
    while (k + kBlock <= len && (index)p[k + kBlock - 1] - (k + kBlock - 1) == key) k += kBlock;
    while ((index)p[k] - k == key) ++k;  // stops before len: p[len - 1] is past the run
    return k;
}

// Runs one instrument's steps; `scratch` holds one row-sized slot per step.
class InstrumentRun {
  public:
    InstrumentRun(const Plan& plan, index rows) : plan_(plan), rows_(rows) {
        storage_.resize(plan.steps.size() * (std::size_t)std::max<index>(rows, 1));
        out_.resize(plan.steps.size());
    }

    // Evaluates the plan for instrument j over its trading days and returns the result step;
    // `positions` are rows of the sources once `base` is taken off.  A result step that computes
    // its values writes them to `into` when given (room for all of them: the result's own place
    // in the table, where they need no copy).
    const detail::Buffer& evaluate(index j, const DayPositions::Position* positions, index n, index base,
                                   void* into = nullptr) {
        base_ = base;
        into_ = into;
        for (std::size_t s = 0; s < plan_.steps.size(); ++s) run_step(s, j, positions, n);
        return out_.back();
    }

  private:
    void* slot(std::size_t s) { return storage_.data() + s * (std::size_t)std::max<index>(rows_, 1); }

    void run_step(std::size_t s, index j, const DayPositions::Position* positions, index n) {
        using namespace detail;
        const Step& step = plan_.steps[s];
        const index len = std::max<index>(n - step.offset, 0);
        Buffer& result = out_[s];
        result.size = len;
        void* dest = into_ && s + 1 == plan_.steps.size() ? into_ : slot(s);
        result.data = dest;
        const std::vector<Arg>& args = step.args;
        auto input = [&](int k) -> const Buffer& { return out_[args[k].step]; };
        switch (step.op) {
            case Op::Read: {
                const Source& src = plan_.sources[step.param];
                const index col = src.column_of(j);
                const DayPositions::Position* p = positions + step.offset;
                if (col < 0) {
                    double* o = static_cast<double*>(dest);
                    for (index i = 0; i < len; ++i) o[i] = std::numeric_limits<double>::quiet_NaN();
                    return;
                }
                const index base = col * src.rows - base_;
                if (contiguous(p, len)) {  // no day without trading in between: the source's own values
                    result.data = static_cast<const char*>(src.data) + (base + p[0]) * (index)type_size(src.type);
                    return;
                }
                switch (src.type) {
                    case Type::F64:
                        gather(static_cast<const double*>(src.data), base, p, len, static_cast<double*>(dest));
                        break;
                    case Type::I64:
                        gather(static_cast<const std::int64_t*>(src.data), base, p, len,
                               static_cast<std::int64_t*>(dest));
                        break;
                    case Type::BOOL:
                        gather(static_cast<const bool*>(src.data), base, p, len, static_cast<bool*>(dest));
                        break;
                }
                return;
            }
            case Op::DropFirst: {  // values[k:]: a view
                const Buffer& in = input(0);
                result.data =
                    static_cast<const char*>(in.data) + std::min(step.param, in.size) * (index)type_size(step.type);
                return;
            }
            case Op::Ref:  // values[:len - k]: a view of the front
            case Op::Same:
                result.data = input(0).data;
                return;
            default:
                break;
        }
        compute(step, args, dest, len);
    }

    // out[i] = data[base + p[i]] (base + p[i] is inside the source; base itself may be negative).
    template <class T>
    static void gather(const T* data, index base, const DayPositions::Position* p, index len, T* out) {
        for (index i = 0, k; i < len; i = k) {
            k = run_end(p, i, len);
            std::memcpy(out + i, data + base + p[i], (std::size_t)(k - i) * sizeof(T));
        }
    }

    // An element-wise step runs its row's kernel; the rest are window steps.
    void compute(const Step& step, const std::vector<Arg>& args, void* dest, index len) {
        switch (step.op) {
#define KESTRIUM_COMPUTE(op, kind, output, kernel, ...)                           \
    case Op::op:                                                                  \
        kernels::run<Kind::kind>(kernels::kernel{}, step, args, out_, dest, len); \
        return;
            KESTRIUM_ELEMENTWISE_OPS(KESTRIUM_COMPUTE)
#undef KESTRIUM_COMPUTE
            default:
                kernels::run_window(step, args, out_, dest);
                return;
        }
    }

    const Plan& plan_;
    index rows_;
    index base_ = 0;        // taken off a position to give its row
    void* into_ = nullptr;  // where the result step writes, when not in its slot
    std::vector<std::uint64_t> storage_;
    std::vector<detail::Buffer> out_;
};

// Evaluates `plan` for every instrument j whose trading-day count exceeds `skip`, writing column
// j of `result` (rows x instruments, column-major, not initialised): NaN, and the values on the
// instrument's last trading days.  Instruments are shared between up to `threads` threads; the
// values do not depend on the split.
inline void run(const Plan& plan, const DayWindow& days, index rows, index instruments, index skip, double* result,
                unsigned threads) {
    const Type out_type = plan.steps.back().type;
    const index result_offset = plan.steps.back().offset;
    std::atomic<index> next{0};
    auto worker = [&](int) {
        InstrumentRun run(plan, rows);
        for (;;) {
            // Eight instruments at a time, fewer as they run out: the threads end together.
            index first = next.load(std::memory_order_relaxed), chunk = 1;
            do {
                if (first >= instruments) break;
                chunk = std::clamp<index>((instruments - first) / (4 * (index)threads), 1, 8);
            } while (!next.compare_exchange_weak(first, first + chunk, std::memory_order_relaxed));
            if (first >= instruments) break;
            const index last = std::min(first + chunk, instruments);
            for (index j = first; j < last; ++j) {
                double* column = result + j * rows;
                constexpr double nan = std::numeric_limits<double>::quiet_NaN();
                index n = 0;
                const DayPositions::Position* p = days.of(j, n);
                if (n <= skip) {
                    for (index r = 0; r < rows; ++r) column[r] = nan;
                    continue;
                }
                // The result's days, known before it is computed: when they are consecutive,
                // float64 values are computed in their place in the column.
                const index len = std::min(std::max<index>(n - result_offset, 0), n);
                const DayPositions::Position* dest = p + (n - len);
                void* into = out_type == Type::F64 && contiguous(dest, len) ? column + (dest[0] - days.first) : nullptr;
                const detail::Buffer& value = run.evaluate(j, p, n, days.first, into);
                // One pass over the column, a run of consecutive days at a time: NaN up to
                // the run's first day, then its values.
                index row = 0;
                auto place = [&](auto read) {
                    for (index i = 0, k; i < len; i = k) {
                        k = run_end(dest, i, len);
                        const index r = dest[i] - days.first;
                        for (; row < r; ++row) column[row] = nan;
                        read(column + r, i, k);
                        row = r + (k - i);
                    }
                    for (; row < rows; ++row) column[row] = nan;
                };
                switch (out_type) {
                    case Type::F64: {
                        const double* v = static_cast<const double*>(value.data);
                        place([v](double* to, index i, index k) {
                            if (to != v + i) std::memcpy(to, v + i, (std::size_t)(k - i) * sizeof(double));
                        });
                        break;
                    }
                    case Type::I64: {
                        const std::int64_t* v = static_cast<const std::int64_t*>(value.data);
                        place([v](double* to, index i, index k) {
                            for (; i < k; ++i) *to++ = (double)v[i];
                        });
                        break;
                    }
                    case Type::BOOL: {
                        const bool* v = static_cast<const bool*>(value.data);
                        place([v](double* to, index i, index k) {
                            for (; i < k; ++i) *to++ = v[i] ? 1.0 : 0.0;
                        });
                        break;
                    }
                }
            }
        }
    };
    threads = std::max(1u, std::min<unsigned>(threads, (unsigned)std::max<index>(instruments / 16, 1)));
    common::run_workers((int)threads, worker);  // rethrows the first part's failure
}

}  // namespace kestrium::engine
