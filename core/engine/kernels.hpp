// How the native evaluation plan runs its kernels: the element-wise table's kernels
// (core/engine/elementwise.hpp) by their row's kind, and the window kernels, called exactly as
// their Python kernels call them.
//
//   run<kind>(kernel, step, args, outputs, dest, len)
//                                 computes an element-wise step over `len` positions into `dest`
//                                 (an array of step.type), reading its operands from `outputs`
//                                 (earlier steps) or constants.
//   run_window(step, args, outputs, dest)   the same for a window step.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "core/engine/elementwise.hpp"
#include "core/engine/types.hpp"
#include "core/rolling/ops.hpp"

namespace kestrium::engine::kernels {

using detail::Buffer;
using detail::reader;

// A Unary kernel over the operand's values, read in their own type; its results are the
// output's values.
template <class F>
inline void run_unary(F f, const Arg& a, const std::vector<Buffer>& out, index len, void* dest) {
    auto apply = [&](auto* x) {
        using T = std::remove_const_t<std::remove_pointer_t<decltype(x)>>;
        if constexpr (std::is_invocable_v<F, T>) {
            auto* o = static_cast<std::invoke_result_t<F, T>*>(dest);
            for (index i = 0; i < len; ++i) o[i] = f(x[i]);
        }
    };
    const void* in = out[a.step].data;
    switch (a.type) {
        case Type::F64:
            return apply(static_cast<const double*>(in));
        case Type::I64:
            return apply(static_cast<const std::int64_t*>(in));
        case Type::BOOL:
            return apply(static_cast<const bool*>(in));
    }
}

// A Binary kernel over the operands' values read in the type the step runs in (float64, or
// int64 for integers and booleans); a bool output holds the truth of an int64 result.
template <class F>
inline void run_binary(F f, const Step& step, const std::vector<Arg>& args, const std::vector<Buffer>& out, index len,
                       void* dest) {
    auto apply = [&](auto a, auto b, auto g) {
        using R = decltype(g(a.constant, b.constant));
        if (std::is_same_v<R, bool> || step.type == Type::BOOL)
            detail::binary(a, b, len, static_cast<bool*>(dest), g);
        else
            detail::binary(a, b, len, static_cast<R*>(dest), g);
    };
    if (step.work == Type::F64) {
        auto a = reader<double>(args[0], out), b = reader<double>(args[1], out);
        if constexpr (requires { F::by_number; }) {
            if (args[1].is_const()) return apply(a, b, F::by_number);
        }
        apply(a, b, f);
    } else {
        apply(reader<std::int64_t>(args[0], out), reader<std::int64_t>(args[1], out), f);
    }
}

// The Where kernel: the condition read as float64, the values in the output's type (int64 for
// a bool output, whose values are the truth of the int64 chosen).
template <class F>
inline void run_where(F f, const Step& step, const std::vector<Arg>& args, const std::vector<Buffer>& out, index len,
                      void* dest) {
    auto cond = reader<double>(args[0], out);
    auto pick = [&](auto a, auto b, auto* o) {
        for (index i = 0; i < len; ++i) o[i] = f(cond[i], a[i], b[i]);
    };
    switch (step.type) {
        case Type::F64:
            return pick(reader<double>(args[1], out), reader<double>(args[2], out), static_cast<double*>(dest));
        case Type::I64:
            return pick(reader<std::int64_t>(args[1], out), reader<std::int64_t>(args[2], out),
                        static_cast<std::int64_t*>(dest));
        case Type::BOOL:
            return pick(reader<std::int64_t>(args[1], out), reader<std::int64_t>(args[2], out),
                        static_cast<bool*>(dest));
    }
}

// Calls f(pointer, step) with an operand's elements in their own type (a constant: step 0).
template <class F>
inline void with_elements(const Arg& a, const std::vector<Buffer>& out, F&& f) {
    if (a.is_const()) {
        switch (a.type) {
            case Type::F64: {
                const double c = a.f;
                f(&c, (index)0);
                return;
            }
            case Type::I64: {
                const std::int64_t c = a.i;
                f(&c, (index)0);
                return;
            }
            case Type::BOOL: {
                const bool c = a.i != 0;
                f(&c, (index)0);
                return;
            }
        }
    }
    const void* p = out[a.step].data;
    switch (a.type) {
        case Type::F64:
            f(static_cast<const double*>(p), (index)1);
            return;
        case Type::I64:
            f(static_cast<const std::int64_t*>(p), (index)1);
            return;
        case Type::BOOL:
            f(static_cast<const bool*>(p), (index)1);
            return;
    }
}

// A window kernel of one series: `in` holds in_len values, the output window-1 fewer.
template <class Kernel>
inline void window_one(const Arg& a, const std::vector<Buffer>& out, index window, Kernel kernel) {
    const index n = out[a.step].size;
    with_elements(a, out, [&](auto x, index) { kernel(x, n, window); });
}

inline void run_window(const Step& step, const std::vector<Arg>& args, const std::vector<Buffer>& out, void* dest) {
    namespace kr = kestrium::rolling;
    const index w = step.param;
    switch (step.op) {
#define KESTRIUM_RUN_WINDOW_ONE(name, function, output, ...)                                          \
    case Op::name:                                                                                    \
        window_one(args[0], out, w, [&](auto x, index n, index w) {                                   \
            using T = std::remove_const_t<std::remove_pointer_t<decltype(x)>>;                        \
            kr::function(x, 1, n, w, static_cast<kr::window_out_t<kr::WindowOut::output, T>*>(dest)); \
        });                                                                                           \
        return;
        KESTRIUM_WINDOW_ONE_OPS(KESTRIUM_RUN_WINDOW_ONE)
#undef KESTRIUM_RUN_WINDOW_ONE
#define KESTRIUM_RUN_WINDOW_PAIR(name, function, ...)                                                          \
    case Op::name: {                                                                                           \
        const index n = out[args[0].step].size;                                                                \
        with_elements(args[0], out, [&](auto x, index) {                                                       \
            with_elements(args[1], out,                                                                        \
                          [&](auto y, index) { kr::function(x, 1, y, 1, n, w, static_cast<double*>(dest)); }); \
        });                                                                                                    \
        return;                                                                                                \
    }
        KESTRIUM_WINDOW_PAIR_OPS(KESTRIUM_RUN_WINDOW_PAIR)
#undef KESTRIUM_RUN_WINDOW_PAIR
        default:
            return;
    }
}

// Runs an element-wise step of the given kind with its row's kernel.  The views (DropFirst, Ref)
// compute nothing: the plan hands on their operand's values.
template <Kind K, class F>
inline void run(F f, const Step& step, const std::vector<Arg>& args, const std::vector<Buffer>& out, void* dest,
                index len) {
    if constexpr (K == Kind::Unary) {
        run_unary(f, args[0], out, len, dest);
    } else if constexpr (K == Kind::Binary) {
        run_binary(f, step, args, out, len, dest);
    } else if constexpr (K == Kind::Where) {
        run_where(f, step, args, out, len, dest);
    } else if constexpr (K == Kind::Cross) {
        // One crossing flag per pair of neighbouring days of the operands.
        const index n = out[args[args[0].is_const() ? 1 : 0].step].size;
        with_elements(args[0], out, [&](auto a, index sa) {
            with_elements(args[1], out, [&](auto b, index sb) { f(a, sa, b, sb, n, static_cast<bool*>(dest)); });
        });
    } else if constexpr (K == Kind::FillValue || K == Kind::FillForward || K == Kind::Dma) {
        f(static_cast<const double*>(out[args[0].step].data), (index)1, len, step.fparam, static_cast<double*>(dest));
    } else if constexpr (K == Kind::DmaArray) {
        f(static_cast<const double*>(out[args[0].step].data), (index)1,
          static_cast<const double*>(out[args[1].step].data), (index)1, len, static_cast<double*>(dest));
    }
}

}  // namespace kestrium::engine::kernels
