// The id code and calendar position of every row of a large bar read, filled in place.
//
// A read that scans the store in its order hands its rows out one id after another: `runs`
// ids, id `run_codes[k]` holding the next `run_lengths[k]` rows.  Each row's day comes as a day
// number (days since 1970-01-01) in the read's chunks, and its calendar position is a lookup in
// a table of day numbers: table[day - base], where a day outside the table takes the entry at
// the nearer end (both ends are -1, off the calendar).  The rows also tell where their
// positions break: row i (from 1 on) breaks when its position is not the one before plus one.
// No Python here.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/common/row_parallel.hpp"

namespace kestrium::engine {

struct DayNumbers {
    const std::int32_t* days;
    std::ptrdiff_t size;
};

// Rows filled per part: a part's positions and codes stay in cache while its breaks are found.
inline constexpr std::ptrdiff_t kBarRowsPart = std::ptrdiff_t(1) << 16;

// Fills codes[i] and positions[i] of every row and `breaks` (ascending); returns false when
// some day is off the calendar (codes and positions are then filled still, breaks left empty).
// The runs' lengths (none negative) add up to the chunks' rows: the caller checks.
template <class Code, class Position>
bool fill_bar_rows(const Code* run_codes, const std::int64_t* run_lengths, std::ptrdiff_t runs,
                   const std::vector<DayNumbers>& chunks, std::int64_t base, const Position* table,
                   std::ptrdiff_t table_size, Code* codes, Position* positions, std::vector<std::int64_t>& breaks,
                   int threads = 0) {
    // run_ends[k]: the end of run k's rows; chunk_ends[c]: the end of chunk c's rows
    std::vector<std::int64_t> run_ends((std::size_t)runs), chunk_ends(chunks.size());
    std::int64_t total = 0;
    for (std::ptrdiff_t k = 0; k < runs; ++k) run_ends[(std::size_t)k] = total += run_lengths[k];
    std::int64_t rows = 0;
    for (std::size_t c = 0; c < chunks.size(); ++c) chunk_ends[c] = rows += chunks[c].size;
    if (rows != total) throw std::invalid_argument("bar rows: the runs' lengths do not add up to the rows read");
    const std::int64_t last_entry = (std::int64_t)table_size - 1;
    auto position_of = [&](std::int32_t day) {
        return table[std::clamp<std::int64_t>((std::int64_t)day - base, 0, last_entry)];
    };
    const std::ptrdiff_t parts = (std::ptrdiff_t)((rows + kBarRowsPart - 1) / kBarRowsPart);
    std::vector<std::vector<std::int64_t>> part_breaks((std::size_t)parts);
    std::vector<char> part_on_calendar((std::size_t)parts, 1);
    kestrium::common::parallel_rows(parts, 4.0 * (double)rows, threads, [&](std::ptrdiff_t p0, std::ptrdiff_t p1) {
        for (std::ptrdiff_t p = p0; p < p1; ++p) {
            const std::int64_t lo = p * kBarRowsPart, hi = std::min<std::int64_t>(rows, lo + kBarRowsPart);
            // codes: the runs overlapping [lo, hi)
            std::size_t k = (std::size_t)(std::upper_bound(run_ends.begin(), run_ends.end(), lo) - run_ends.begin());
            for (std::int64_t i = lo; i < hi; ++k) {
                const std::int64_t stop = std::min<std::int64_t>(hi, run_ends[k]);
                std::fill(codes + i, codes + stop, run_codes[k]);
                i = stop;
            }
            // positions: the chunks overlapping [lo, hi)
            std::size_t c =
                (std::size_t)(std::upper_bound(chunk_ends.begin(), chunk_ends.end(), lo) - chunk_ends.begin());
            Position lowest = 0;
            for (std::int64_t i = lo; i < hi; ++c) {
                const std::int64_t stop = std::min<std::int64_t>(hi, chunk_ends[c]);
                const std::int32_t* days = chunks[c].days + (i - (chunk_ends[c] - chunks[c].size));
                for (std::int64_t j = i; j < stop; ++j) {
                    const Position at = position_of(days[j - i]);
                    positions[j] = at;
                    lowest = std::min(lowest, at);
                }
                i = stop;
            }
            if (lowest < 0) {
                part_on_calendar[(std::size_t)p] = 0;
                continue;
            }
            // breaks: the row before the part is the last of the part before, looked up again here
            // (that part may still be filling it)
            std::vector<std::int64_t>& found = part_breaks[(std::size_t)p];
            std::int64_t before = -1;
            if (lo > 0) {
                const std::size_t b =
                    (std::size_t)(std::upper_bound(chunk_ends.begin(), chunk_ends.end(), lo - 1) - chunk_ends.begin());
                before = position_of(chunks[b].days[(lo - 1) - (chunk_ends[b] - chunks[b].size)]);
            }
            for (std::int64_t i = lo; i < hi; ++i) {
                if (i > 0 && (std::int64_t)positions[i] != before + 1) found.push_back(i);
                before = positions[i];
            }
        }
    });
    breaks.clear();
    if (std::find(part_on_calendar.begin(), part_on_calendar.end(), 0) != part_on_calendar.end()) return false;
    for (const std::vector<std::int64_t>& found : part_breaks) breaks.insert(breaks.end(), found.begin(), found.end());
    return true;
}

}  // namespace kestrium::engine
