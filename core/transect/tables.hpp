// The views the cross-sectional kernels read and write (a row, a (dates x instruments) table) and the
// walks over a table's rows that hand them to threads: row by row, through tiles of rows, or column
// by column over blocks of rows.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/common/is_nan.hpp"
#include "core/common/workers.hpp"

namespace kestrium::transect {

using common::is_nan;
using common::parallel_rows_with;

// ------------------------------------------------------------------ views

// One row: `size` values `step` elements apart.
struct RowIn {
    const double* data;
    std::ptrdiff_t size;
    std::ptrdiff_t step;
    double operator[](std::ptrdiff_t j) const { return data[j * step]; }
};

template <class T>
struct RowOut {
    T* data;
    std::ptrdiff_t size;
    std::ptrdiff_t step;
    T& operator[](std::ptrdiff_t j) const { return data[j * step]; }
};

// A (dates x instruments) table: element (r, c) at data[r * row_stride + c * col_stride].
struct TableIn {
    const double* data;
    std::ptrdiff_t rows;
    std::ptrdiff_t cols;
    std::ptrdiff_t row_stride;
    std::ptrdiff_t col_stride = 1;
    RowIn row(std::ptrdiff_t r) const { return RowIn{data + r * row_stride, cols, col_stride}; }
};

template <class T>
struct TableOut {
    T* data;
    std::ptrdiff_t rows;
    std::ptrdiff_t cols;
    std::ptrdiff_t row_stride;
    std::ptrdiff_t col_stride = 1;
    RowOut<T> row(std::ptrdiff_t r) const { return RowOut<T>{data + r * row_stride, cols, col_stride}; }
};

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// finite() without a branch: false for NaN and +-inf.
inline bool is_finite(double v) { return std::fabs(v) < std::numeric_limits<double>::infinity(); }

// ------------------------------------------------------------------ rows of a table

// Rows read together from a table whose rows are strided (its columns contiguous, as a table
// keeps them): a cache line of each column serves this many rows.
inline constexpr std::ptrdiff_t kTileRows = 8;

// Columns read ahead of the one in use: a column's few rows lie a page apart from the next
// column's, where the hardware does not look ahead by itself.
inline constexpr std::ptrdiff_t kPrefetchColumns = 8;

// The same for the tiles below, which take a line or two of each column for kTileRows rows and
// so spend less time on a column than the hardware takes to fetch it: they look further ahead
// (measured on rank: 32 columns ahead beat 8 and 16, on one thread and on eight).
inline constexpr std::ptrdiff_t kTilePrefetchColumns = 32;

// Calls row(values, RowOut<T>, scratch) for every row of x and out, rows split between threads
// (`work` element visits per cell, for the thread count), where values[c] = load(x(r, c)) for the
// row's x.cols columns, contiguous.  The table is read and written through tiles of kTileRows
// rows, whole tiles handed to the threads (a thread writes fewer lines that another thread writes
// too): a cache line of each column serves a tile when the rows are strided.  `Scratch` is
// default-constructed once per thread, with the tiles.
template <class Scratch, class E, class T, class Load, class RowFn>
void for_each_tile_row(TableIn x, TableOut<T> out, double work, int threads, Load load, RowFn row) {
    struct State {
        Scratch scratch;
        std::vector<E> tile;
        std::vector<T> done;
    };
    const std::ptrdiff_t tiles = (x.rows + kTileRows - 1) / kTileRows;
    parallel_rows_with<State>(
        tiles, work * (double)x.rows * (double)x.cols, threads,
        [&](State& state, std::ptrdiff_t first_tile, std::ptrdiff_t end_tile) {
            const std::ptrdiff_t begin = first_tile * kTileRows, end = std::min(x.rows, end_tile * kTileRows);
            const std::ptrdiff_t cols = x.cols;
            state.tile.resize((std::size_t)(kTileRows * cols));
            state.done.resize((std::size_t)(kTileRows * cols));
            E* tile = state.tile.data();
            T* done = state.done.data();
            for (std::ptrdiff_t r0 = begin; r0 < end; r0 += kTileRows) {
                const std::ptrdiff_t height = std::min(kTileRows, end - r0);
                for (std::ptrdiff_t c = 0; c < cols; ++c) {
                    const double* from = x.data + r0 * x.row_stride + c * x.col_stride;
                    if (c + kTilePrefetchColumns < cols) {
                        // the tile's rows of a column ahead: a line or two, a page away
                        const double* ahead = from + kTilePrefetchColumns * x.col_stride;
                        __builtin_prefetch(ahead);
                        __builtin_prefetch(ahead + (height - 1) * x.row_stride);
                    }
                    for (std::ptrdiff_t h = 0; h < height; ++h) tile[h * cols + c] = load(from[h * x.row_stride]);
                }
                for (std::ptrdiff_t h = 0; h < height; ++h)
                    row((const E*)(tile + h * cols), RowOut<T>{done + h * cols, cols, 1}, state.scratch);
                for (std::ptrdiff_t c = 0; c < cols; ++c) {
                    T* to = out.data + r0 * out.row_stride + c * out.col_stride;
                    if (c + kTilePrefetchColumns < cols) {
                        T* ahead = to + kTilePrefetchColumns * out.col_stride;
                        __builtin_prefetch(ahead, 1);
                        __builtin_prefetch(ahead + (height - 1) * out.row_stride, 1);
                    }
                    for (std::ptrdiff_t h = 0; h < height; ++h) to[h * out.row_stride] = done[h * cols + c];
                }
            }
        });
}

// Calls row(RowIn, RowOut<T>, scratch) for every row of x and out, rows split between threads
// (`work` element visits per cell, for the thread count); a table with strided rows goes through
// tiles (for_each_tile_row), the row kernel sees the same values either way.  `Scratch` is
// default-constructed once per thread.
template <class Scratch, class T, class RowFn>
void for_each_row(TableIn x, TableOut<T> out, double work, int threads, RowFn row) {
    if (x.col_stride == 1 && out.col_stride == 1) {
        parallel_rows_with<Scratch>(x.rows, work * (double)x.rows * (double)x.cols, threads,
                                    [&](Scratch& scratch, std::ptrdiff_t begin, std::ptrdiff_t end) {
                                        for (std::ptrdiff_t r = begin; r < end; ++r) row(x.row(r), out.row(r), scratch);
                                    });
        return;
    }
    for_each_tile_row<Scratch, double>(
        x, out, work, threads, [](double v) { return v; },
        [&](const double* values, RowOut<T> o, Scratch& scratch) {
            row(RowIn{values, x.cols, 1}, o, scratch);
        });
}

// Rows taken together by the kernels that walk a table's columns (below): their running values
// stay in the first-level cache while each column gives them one value each.
inline constexpr std::ptrdiff_t kBlockRows = 32;

// Whether both tables keep each column's values contiguous (the layout a table keeps its values
// in): the per-row reductions then walk whole columns, keeping one running value per row, which
// reads memory in order and meets each row's values in column order, as the row kernels do.
template <class T>
bool columns_contiguous(TableIn x, TableOut<T> out) {
    return x.row_stride == 1 && out.row_stride == 1;
}

// Calls block(state, begin, end) on ranges of at most kBlockRows rows covering [0, rows), the
// rows handed to threads in whole tiles of kTileRows rows (two threads seldom write one cache line).
template <class State, class BlockFn>
void for_each_row_block(std::ptrdiff_t rows, double work, int threads, BlockFn block) {
    const std::ptrdiff_t tiles = (rows + kTileRows - 1) / kTileRows;
    parallel_rows_with<State>(tiles, work, threads, [&](State& state, std::ptrdiff_t first, std::ptrdiff_t last) {
        const std::ptrdiff_t end = std::min(rows, last * kTileRows);
        for (std::ptrdiff_t r = first * kTileRows; r < end; r += kBlockRows)
            block(state, r, std::min(end, r + kBlockRows));
    });
}

inline void prefetch_span(const double* p, std::ptrdiff_t n, bool write) {
    for (std::ptrdiff_t i = 0; i < n; i += 8) write ? __builtin_prefetch(p + i, 1) : __builtin_prefetch(p + i);
    write ? __builtin_prefetch(p + n - 1, 1) : __builtin_prefetch(p + n - 1);
}

// Calls fn(column, c) with rows [begin, end) of every column c of x, in column order.
template <class Fn>
void read_columns(TableIn x, std::ptrdiff_t begin, std::ptrdiff_t end, Fn fn) {
    const std::ptrdiff_t h = end - begin;
    for (std::ptrdiff_t c = 0; c < x.cols; ++c) {
        if (c + kPrefetchColumns < x.cols)
            prefetch_span(x.data + (c + kPrefetchColumns) * x.col_stride + begin, h, false);
        fn(x.data + c * x.col_stride + begin, c);
    }
}

// Calls fn(column, written, c) with rows [begin, end) of every column c of x and of out.
template <class T, class Fn>
void write_columns(TableIn x, TableOut<T> out, std::ptrdiff_t begin, std::ptrdiff_t end, Fn fn) {
    const std::ptrdiff_t h = end - begin;
    for (std::ptrdiff_t c = 0; c < x.cols; ++c) {
        if (c + kPrefetchColumns < x.cols) {
            prefetch_span(x.data + (c + kPrefetchColumns) * x.col_stride + begin, h, false);
            prefetch_span(out.data + (c + kPrefetchColumns) * out.col_stride + begin, h, true);
        }
        fn(x.data + c * x.col_stride + begin, out.data + c * out.col_stride + begin, c);
    }
}

}  // namespace kestrium::transect
