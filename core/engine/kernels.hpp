// The kernels of the native evaluation plan that are not plain arithmetic or comparisons:
// numpy's element-wise functions (numpy's results for the element types a plan admits), and the
// core kernels of the operator modules (crossing, NaN filling, smoothing, windows), called
// exactly as their Python kernels call them.
//
//   run(step, args, outputs, dest, len)   computes step over `len` positions into `dest`
//                                         (an array of step.type), reading its operands from
//                                         `outputs` (earlier steps) or constants.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/engine/types.hpp"
#include "core/func/fillna.hpp"
#include "core/func/reference.hpp"
#include "core/func/smoother.hpp"
#include "core/rolling/ops.hpp"

namespace kestrium::engine::kernels {

using detail::Buffer;
using detail::reader;

// numpy's sign: -1, 0, 1, and NaN for NaN (a negative zero gives 0).
inline double sign_of(double v) { return v > 0 ? 1.0 : (v < 0 ? -1.0 : (v == 0 ? 0.0 : v)); }
inline std::int64_t sign_of(std::int64_t v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

template <class T, class F>
inline void unary(const Arg& a, const std::vector<Buffer>& out, index len, T* dest, F f) {
    const Buffer& in = out[a.step];
    switch (a.type) {
        case Type::F64: {
            const double* x = static_cast<const double*>(in.data);
            for (index i = 0; i < len; ++i) dest[i] = f(x[i]);
            break;
        }
        case Type::I64: {
            const std::int64_t* x = static_cast<const std::int64_t*>(in.data);
            for (index i = 0; i < len; ++i) dest[i] = f(x[i]);
            break;
        }
        case Type::BOOL: {
            const bool* x = static_cast<const bool*>(in.data);
            for (index i = 0; i < len; ++i) dest[i] = f(x[i]);
            break;
        }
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

inline void run(const Step& step, const std::vector<Arg>& args, const std::vector<Buffer>& out, void* dest, index len) {
    switch (step.op) {
        case Op::Absolute:
            switch (step.type) {
                case Type::F64:
                    unary(args[0], out, len, static_cast<double*>(dest), [](auto v) { return std::fabs((double)v); });
                    break;
                case Type::I64:
                    unary(args[0], out, len, static_cast<std::int64_t*>(dest), [](auto v) {
                        const std::int64_t x = (std::int64_t)v;
                        return x < 0 ? (std::int64_t)(0 - (std::uint64_t)x) : x;
                    });
                    break;
                case Type::BOOL:
                    unary(args[0], out, len, static_cast<bool*>(dest), [](auto v) { return (bool)v; });
                    break;
            }
            return;
        case Op::Sign:
            if (step.type == Type::F64)
                unary(args[0], out, len, static_cast<double*>(dest), [](auto v) { return sign_of((double)v); });
            else
                unary(args[0], out, len, static_cast<std::int64_t*>(dest),
                      [](auto v) { return sign_of((std::int64_t)v); });
            return;
        case Op::Log:
            unary(args[0], out, len, static_cast<double*>(dest), [](auto v) { return std::log((double)v); });
            return;
        case Op::Exp:
            unary(args[0], out, len, static_cast<double*>(dest), [](auto v) { return std::exp((double)v); });
            return;
        case Op::AsFloat:
            unary(args[0], out, len, static_cast<double*>(dest), [](auto v) { return (double)v; });
            return;
        case Op::Where: {
            auto cond = reader<double>(args[0], out);
            auto pick = [&](auto a, auto b, auto* o) {
                for (index i = 0; i < len; ++i) o[i] = detail::truth(cond[i]) ? a[i] : b[i];
            };
            switch (step.type) {
                case Type::F64:
                    pick(reader<double>(args[1], out), reader<double>(args[2], out), static_cast<double*>(dest));
                    break;
                case Type::I64:
                    pick(reader<std::int64_t>(args[1], out), reader<std::int64_t>(args[2], out),
                         static_cast<std::int64_t*>(dest));
                    break;
                case Type::BOOL: {
                    auto a = reader<std::int64_t>(args[1], out), b = reader<std::int64_t>(args[2], out);
                    bool* o = static_cast<bool*>(dest);
                    for (index i = 0; i < len; ++i) o[i] = (detail::truth(cond[i]) ? a[i] : b[i]) != 0;
                    break;
                }
            }
            return;
        }
        case Op::Cross: {
            // One crossing flag per pair of neighbouring days of the operands.
            const index n = out[args[args[0].is_const() ? 1 : 0].step].size;
            with_elements(args[0], out, [&](auto a, index sa) {
                with_elements(args[1], out, [&](auto b, index sb) {
                    kestrium::func::cross(a, sa, b, sb, n, static_cast<bool*>(dest));
                });
            });
            return;
        }
        case Op::FillValue:
            kestrium::func::fillna_value(static_cast<const double*>(out[args[0].step].data), 1, len, step.fparam,
                                         static_cast<double*>(dest));
            return;
        case Op::FillForward:
            kestrium::func::fillna_forward(static_cast<const double*>(out[args[0].step].data), 1, len, step.fparam,
                                           static_cast<double*>(dest));
            return;
        case Op::Dma:
            kestrium::func::dma(static_cast<const double*>(out[args[0].step].data), 1, len, step.fparam,
                                static_cast<double*>(dest));
            return;
        case Op::DmaArray:
            kestrium::func::dma_array(static_cast<const double*>(out[args[0].step].data), 1,
                                      static_cast<const double*>(out[args[1].step].data), 1, len,
                                      static_cast<double*>(dest));
            return;
        default:
            run_window(step, args, out, dest);
            return;
    }
}

}  // namespace kestrium::engine::kernels
