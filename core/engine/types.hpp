// Types of the native evaluation plan (see plan.hpp): element types, operations, steps,
// data sources and the readers the kernels use.  No Python here.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "core/engine/elementwise.hpp"
#include "core/rolling/ops.hpp"
#include "core/common/workers.hpp"

namespace kestrium::engine {

using index = std::ptrdiff_t;

enum class Type : std::uint8_t { F64, I64, BOOL };

// The operations a step performs: reading a source, passing an operand on (a kernel that
// returns its input), and the operations of the tables.  DropFirst and Ref take their count as
// param; FillValue, FillForward and Dma take fparam (fill value, fill limit, weight); window
// operations take their window as param.
enum class Op : std::uint8_t {
    Read,  // a leaf-like node's values on the trading days (param: source)
    Same,
#define KESTRIUM_OP_NAME(name, ...) name,
    KESTRIUM_ELEMENTWISE_OPS(KESTRIUM_OP_NAME) KESTRIUM_WINDOW_ONE_OPS(KESTRIUM_OP_NAME)
        KESTRIUM_WINDOW_PAIR_OPS(KESTRIUM_OP_NAME)
#undef KESTRIUM_OP_NAME
};

inline std::size_t type_size(Type t) { return t == Type::BOOL ? 1 : 8; }

template <class T>
constexpr Type type_of() {
    if constexpr (std::is_same_v<T, double>)
        return Type::F64;
    else if constexpr (std::is_same_v<T, bool>)
        return Type::BOOL;
    else
        return Type::I64;
}

template <rolling::WindowOut R>
constexpr Type window_output_of(Type in) {
    switch (in) {
        case Type::F64:
            return type_of<rolling::window_out_t<R, double>>();
        case Type::I64:
            return type_of<rolling::window_out_t<R, std::int64_t>>();
        default:
            return type_of<rolling::window_out_t<R, bool>>();
    }
}

// The element type of a window operation's output for input elements of type `in`.
inline Type window_output(Op op, Type in) {
    switch (op) {
#define KESTRIUM_WINDOW_OUTPUT(name, function, out, ...) \
    case Op::name:                                       \
        return window_output_of<rolling::WindowOut::out>(in);
        KESTRIUM_WINDOW_ONE_OPS(KESTRIUM_WINDOW_OUTPUT)
#undef KESTRIUM_WINDOW_OUTPUT
        default:
            return Type::F64;  // the two-series windows
    }
}

// numpy's promotion among the three element types: bool < int64 < float64.
inline Type promote(Type a, Type b) {
    auto rank = [](Type t) { return t == Type::BOOL ? 0 : (t == Type::I64 ? 1 : 2); };
    return rank(a) >= rank(b) ? a : b;
}

// The element types of an element-wise step: its output's, the one its kernel runs in, and
// whether it hands its operand on unchanged (a step of Op::Same).
struct ElementTypes {
    Type type;
    Type work;
    bool pass = false;
};

// The element types of an element-wise operation whose output follows `rule`, for operands of
// the types `operands` (at least one); nothing where the plan cannot give numpy's answer.
inline std::optional<ElementTypes> element_types(ElementOut rule, const std::vector<Type>& operands) {
    Type common = operands[0];
    bool all_float = true;
    for (Type t : operands) {
        common = promote(common, t);
        all_float = all_float && t == Type::F64;
    }
    switch (rule) {
        case ElementOut::Common:
            return ElementTypes{common, common};
        case ElementOut::Number:
            if (common == Type::BOOL) return std::nullopt;
            return ElementTypes{common, common};
        case ElementOut::Bool:
            return ElementTypes{Type::BOOL, common};
        case ElementOut::Float:
            if (common == Type::BOOL) return std::nullopt;
            return ElementTypes{Type::F64, Type::F64};
        case ElementOut::FloatCommon:
            if (common != Type::F64) return std::nullopt;
            return ElementTypes{Type::F64, Type::F64};
        case ElementOut::FloatOnly:
            if (!all_float) return std::nullopt;
            return ElementTypes{Type::F64, Type::F64};
        case ElementOut::ToFloat:
            return ElementTypes{Type::F64, Type::F64, common == Type::F64};
        case ElementOut::NanFree:
            return ElementTypes{common, common, common != Type::F64};
    }
    return std::nullopt;
}

// An operand: the output of an earlier step, or a constant of the step's element types.
struct Arg {
    int step = -1;  // >= 0: a step's output; -1: the constant below
    Type type = Type::F64;
    double f = 0.0;
    std::int64_t i = 0;  // int64 and bool constants
    bool is_const() const { return step < 0; }
};

// A data source read by the Read step: a column-major (rows x columns) matrix of one element
// type; `column[j]` is instrument j's column, -1 when it has none (its values are NaN).
struct Source {
    Type type = Type::F64;
    const void* data = nullptr;
    index rows = 0;
    std::vector<index> column;  // empty: column 0 for every instrument (a pinned vector)
    index column_of(index instrument) const { return column.empty() ? 0 : column[instrument]; }
};

struct Step {
    Op op = Op::Read;
    Type type = Type::F64;  // output element type
    Type work = Type::F64;  // the type the operation runs in (that of its operands' values, for Binary)
    index offset = 0;       // leading trading days consumed
    std::vector<Arg> args;
    index param = 0;      // window, lag, count to drop, source number
    double fparam = 0.0;  // smoothing weight, fill value, fill limit
};

struct Plan {
    std::vector<Step> steps;
    std::vector<Source> sources;
};

// Trading days of every instrument, read from the volume table (days with volume > 0).
struct TradingDays {
    const double* volume = nullptr;  // rows x columns, each column contiguous
    index rows = 0;
    index column_step = 0;      // elements from one column's first row to the next's (rows or more)
    std::vector<index> column;  // instrument j: its column, -1 when it has none

    // Writes instrument j's trading-day positions (ascending) to `out`; returns their number.
    template <class Position>
    index positions(index j, Position* out) const {
        if (column[j] < 0) return 0;
        const double* v = volume + column[j] * column_step;
        index k = 0;
        for (index r = 0; r < rows; ++r) {
            out[k] = (Position)r;
            k += v[r] > 0;
        }
        return k;
    }
};

// Each instrument's trading-day positions among the rows of a volume table, found for every
// instrument at once (threads share the instruments) and never changed after: the evaluations
// over some of the table's rows (DayWindow) read them, from any number of threads.  A slot of
// `rows` positions per instrument.
class DayPositions {
  public:
    using Position = std::int32_t;

    DayPositions(const TradingDays& days, index instruments, int threads)
        : rows_(std::max<index>(days.rows, 1)),
          slots_(new Position[(std::size_t)rows_ * (std::size_t)std::max<index>(instruments, 1)]),
          spans_((std::size_t)instruments) {
        if (days.rows > (index)std::numeric_limits<Position>::max())
            throw std::length_error("too many days for the trading-day positions");
        common::parallel_rows(instruments, (double)instruments * (double)days.rows, threads,
                              [&](std::ptrdiff_t first, std::ptrdiff_t last) {
                                  for (index j = first; j < last; ++j) {
                                      const Position* p = slot(j);
                                      Span& span = spans_[(std::size_t)j];
                                      span.count = days.positions(j, slot(j));
                                      if (span.count > 0) span.gaps = p[span.count - 1] - p[0] + 1 - span.count;
                                  }
                              });
    }

    index instruments() const { return (index)spans_.size(); }
    std::size_t bytes() const { return (std::size_t)rows_ * spans_.size() * sizeof(Position); }

    // Instrument j's positions (ascending), their number in `n`.
    const Position* of(index j, index& n) const {
        n = spans_[(std::size_t)j].count;
        return slot(j);
    }

    // How many of instrument j's positions come before `row`.  A position lies at most `gaps`
    // rows (the days without trading between its first and last) before the row its rank would
    // give with none, so the search spans those few: none for the many instruments without gaps.
    index before(index j, index row) const {
        const Span& span = spans_[(std::size_t)j];
        const Position* p = slot(j);
        if (span.count == 0 || row <= p[0]) return 0;
        if (row > p[span.count - 1]) return span.count;
        const index rank = row - p[0];  // its index if no day lacked trading
        return std::lower_bound(p + std::max<index>(rank - span.gaps, 0), p + std::min(rank, span.count),
                                (Position)row) -
               p;
    }

  private:
    struct Span {
        index count = 0;
        index gaps = 0;  // rows without trading between the first and the last position
    };

    const Position* slot(index j) const { return slots_.get() + (std::size_t)j * (std::size_t)rows_; }
    Position* slot(index j) { return slots_.get() + (std::size_t)j * (std::size_t)rows_; }

    index rows_;
    std::unique_ptr<Position[]> slots_;
    std::vector<Span> spans_;
};

// The trading days of the rows [first, first + rows) of a DayPositions' table: an evaluation's
// days are often some rows of a longer table whose positions are known.  Positions stay those
// of the longer table: a day's row in the window is its position less `first`.
struct DayWindow {
    const DayPositions* days = nullptr;
    index first = 0;
    index rows = 0;
    bool whole = true;  // the window is every row of the table

    // Instrument j's positions inside the window (ascending), their number in `n`.
    const DayPositions::Position* of(index j, index& n) const {
        index count = 0;
        const DayPositions::Position* p = days->of(j, count);
        if (whole) {
            n = count;
            return p;
        }
        const index begin = days->before(j, first);
        n = days->before(j, first + rows) - begin;
        return p + begin;
    }
};

namespace detail {

struct Buffer {
    const void* data = nullptr;
    index size = 0;
};

template <class T>
inline const T* as(const Buffer& b) {
    return static_cast<const T*>(b.data);
}

// Reads an operand as elements of type W: arrays element by element, constants repeated.
template <class W>
struct Reader {
    const void* data;
    Type type;
    index step;  // 0 for a constant
    W constant;
    W operator[](index i) const {
        if (step == 0) return constant;
        switch (type) {
            case Type::F64:
                return static_cast<W>(static_cast<const double*>(data)[i]);
            case Type::I64:
                return static_cast<W>(static_cast<const std::int64_t*>(data)[i]);
            default:
                return static_cast<W>(static_cast<const bool*>(data)[i]);
        }
    }
};

template <class W>
inline Reader<W> reader(const Arg& a, const std::vector<Buffer>& out) {
    if (a.is_const()) {
        W c = a.type == Type::F64 ? static_cast<W>(a.f) : static_cast<W>(a.i);
        return Reader<W>{nullptr, a.type, 0, c};
    }
    return Reader<W>{out[a.step].data, a.type, 1, W()};
}

template <class W, class Out, class F>
inline void binary(const Reader<W>& a, const Reader<W>& b, index n, Out* out, F f) {
    // The common case (two float64 arrays, or an array and a constant) runs without dispatch.
    if constexpr (std::is_same_v<W, double>) {
        if (a.step && b.step && a.type == Type::F64 && b.type == Type::F64) {
            const double* x = static_cast<const double*>(a.data);
            const double* y = static_cast<const double*>(b.data);
            for (index i = 0; i < n; ++i) out[i] = f(x[i], y[i]);
            return;
        }
        if (a.step && !b.step && a.type == Type::F64) {
            const double* x = static_cast<const double*>(a.data);
            const double c = b.constant;
            for (index i = 0; i < n; ++i) out[i] = f(x[i], c);
            return;
        }
        if (!a.step && b.step && b.type == Type::F64) {
            const double c = a.constant;
            const double* y = static_cast<const double*>(b.data);
            for (index i = 0; i < n; ++i) out[i] = f(c, y[i]);
            return;
        }
    }
    for (index i = 0; i < n; ++i) out[i] = f(a[i], b[i]);
}

}  // namespace detail

}  // namespace kestrium::engine
