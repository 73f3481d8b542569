// The kernels of the native evaluation plan that are not plain arithmetic or comparisons:
// numpy's element-wise functions, with numpy's results for the element types a plan admits.
//
//   run(step, args, outputs, dest, len)   computes step over `len` positions into `dest`
//                                         (an array of step.type), reading its operands from
//                                         `outputs` (earlier steps) or constants.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine_types.hpp"

namespace kestrium::engine::kernels {

using detail::Buffer;
using detail::reader;

// numpy's sign: -1, 0, 1, and NaN for NaN (a negative zero gives 0).
inline double sign_of(double v) { return v > 0 ? 1.0 : (v < 0 ? -1.0 : (v == 0 ? 0.0 : v)); }
// The lambdas in run cast before calling sign_of because a bool argument would convert equally
// well to either overload, and the call would be ambiguous.
inline std::int64_t sign_of(std::int64_t v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

// Switches on the operand's type once, outside the loops, so each loop runs over a plain typed
// array. f is instantiated for double, int64 and bool elements and must accept all three; its
// result converts to T on assignment.
template <class T, class F>
inline void unary(const Arg& a, const std::vector<Buffer>& out, index len, T* dest, F f) {
    // a.step must index an existing buffer in out, and a.type must be the element type stored
    // there, because the data pointer is cast on that basis alone.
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

// dest must hold len elements of the type the chosen case writes. Log, Exp and AsFloat write
// doubles without looking at step.type.
inline void run(const Step& step, const std::vector<Arg>& args, const std::vector<Buffer>& out, void* dest,
                index len) {
    switch (step.op) {
        case Op::Absolute:
            switch (step.type) {
                case Type::F64: unary(args[0], out, len, static_cast<double*>(dest), [](auto v) { return std::fabs((double)v); }); break;
                case Type::I64:
                    // Negating as unsigned avoids signed overflow. For -5 the subtraction wraps to
                    // 5; for the smallest int64 it gives 2^63, which converts back to that same
                    // negative value, as in numpy.
                    unary(args[0], out, len, static_cast<std::int64_t*>(dest), [](auto v) {
                        const std::int64_t x = (std::int64_t)v;
                        return x < 0 ? (std::int64_t)(0 - (std::uint64_t)x) : x;
                    });
                    break;
                case Type::BOOL: unary(args[0], out, len, static_cast<bool*>(dest), [](auto v) { return (bool)v; }); break;
            }
            return;
        case Op::Sign:
            // Every type other than F64 is written as int64, so dest must then be an int64 array.
            if (step.type == Type::F64)
                unary(args[0], out, len, static_cast<double*>(dest), [](auto v) { return sign_of((double)v); });
            else
                unary(args[0], out, len, static_cast<std::int64_t*>(dest), [](auto v) { return sign_of((std::int64_t)v); });
            return;
        case Op::Log:
            unary(args[0], out, len, static_cast<double*>(dest), [](auto v) { return std::log((double)v); });
            return;
        case Op::Exp:
            unary(args[0], out, len, static_cast<double*>(dest), [](auto v) { return std::exp((double)v); });
            return;
        case Op::AsFloat:
            // An int64 beyond 2^53 may round here: 2^53 + 1 becomes 2^53.
            unary(args[0], out, len, static_cast<double*>(dest), [](auto v) { return (double)v; });
            return;
        case Op::Where: {
            // Reading the condition as double cannot turn a nonzero int64 into zero, even where it
            // rounds.
            auto cond = reader<double>(args[0], out);
            auto pick = [&](auto a, auto b, auto* o) {
                for (index i = 0; i < len; ++i) o[i] = detail::truth(cond[i]) ? a[i] : b[i];
            };
            switch (step.type) {
                case Type::F64:
                    pick(reader<double>(args[1], out), reader<double>(args[2], out), static_cast<double*>(dest));
                    break;
                // Integer branches stay int64 throughout, so values beyond 2^53 keep their last
                // digits, which a detour through double would lose.
                case Type::I64:
                    pick(reader<std::int64_t>(args[1], out), reader<std::int64_t>(args[2], out),
                         static_cast<std::int64_t*>(dest));
                    break;
                case Type::BOOL: {
                    // Both branches are read as int64, and the comparison with 0 turns the chosen
                    // one back into a bool: true is read as 1 and stored as true.
                    auto a = reader<std::int64_t>(args[1], out), b = reader<std::int64_t>(args[2], out);
                    bool* o = static_cast<bool*>(dest);
                    for (index i = 0; i < len; ++i) o[i] = (detail::truth(cond[i]) ? a[i] : b[i]) != 0;
                    break;
                }
            }
            return;
        }
        // Any other operation leaves dest untouched.
        default:
            return;
    }
}

}  // namespace kestrium::engine::kernels
