// Ranking within a row: the radix-sort ranking scratch, rank over rows and tables, and the top/bottom
// flags built on its "first" rank.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "core/transect/tables.hpp"

namespace kestrium::transect {

// ------------------------------------------------------------------ rank

enum class RankMethod { Average, Min, Max, First, Dense };

// Ranks rows with a radix sort of their values: keys whose unsigned order is the order of the
// doubles, sorted together with the columns (equal values stay in column order).
class RankScratch {
  public:
    // The key standing for NaN: no number has it (key_of gives it to no value, and a row's NaN
    // are left out before sorting).
    static constexpr std::uint64_t kNaNKey = 0;

    // An unsigned key whose order is the order of the doubles (-0 counts as +0), kNaNKey for NaN.
    // Made from the bits alone, without a branch: zeros and NaN come unpredictably in a row.
    static std::uint64_t key_of(double v) {
        constexpr std::uint64_t kTop = std::uint64_t(1) << 63;
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        const std::uint64_t magnitude = bits << 1;  // the sign dropped
        const std::uint64_t negative = (std::uint64_t)((std::int64_t)bits >> 63);
        std::uint64_t key = bits ^ (negative | kTop);  // negatives complemented, positives above them
        key = magnitude == 0 ? kTop : key;
        return magnitude > (std::uint64_t(0x7ff0000000000000) << 1) ? kNaNKey : key;
    }

    // Ranks the non-NaN values of x (1-based, ties by `method`, divided by the count, or for
    // "dense" by the number of distinct values, when pct).
    void rank(RowIn x, RankMethod method, bool ascending, bool pct, RowOut<double> out) {
        rank_with(
            x.size, [x](std::ptrdiff_t c) { return key_of(x[c]); }, method, ascending, pct, out);
    }

    // The same for a row given by the key_of of its values.
    void rank_keys(const std::uint64_t* key, std::ptrdiff_t ncols, RankMethod method, bool ascending, bool pct,
                   RowOut<double> out) {
        rank_with(
            ncols, [key](std::ptrdiff_t c) { return key[c]; }, method, ascending, pct, out);
    }

  private:
    // The same for the row of ncols values whose keys are key_at(0 .. ncols - 1).
    template <class KeyAt>
    void rank_with(std::ptrdiff_t ncols, KeyAt key_at, RankMethod method, bool ascending, bool pct,
                   RowOut<double> out) {
        // Descending order is the ascending order of the complemented keys.
        const std::uint64_t flip = ascending ? 0 : ~std::uint64_t(0);
        words_.resize((std::size_t)ncols);
        std::uint64_t* __restrict w = words_.data();
        std::uint32_t low = ~std::uint32_t(0), high = 0;  // of the words' high halves
        std::ptrdiff_t n = 0;
        // Without a branch (NaN come unpredictably): every column's word is written and counted
        // when it is a value; every output is NaN until its rank is written.
        for (std::ptrdiff_t c = 0; c < ncols; ++c) {
            const std::uint64_t k = key_at(c);
            const std::uint32_t value = k != kNaNKey;
            const std::uint32_t all = 0u - value;  // every bit set for a value
            const std::uint32_t h = (std::uint32_t)((k ^ flip) >> 32);
            out[c] = kNaN;
            low = std::min(low, h | ~all);
            high = std::max(high, h & all);
            w[n] = ((std::uint64_t)h << 32) | (std::uint64_t)c;
            n += value;
        }
        if (n == 0) return;
        // Rows seldom need all 32 bits of the high halves to tell their values apart: 24 leave
        // few values together, and 16 (a pass fewer) do too where the values are spread out, but
        // leave long runs where they crowd (returns near 0, say).  A row is sorted by 16 bits
        // unless a recent row left too many values together with them (ordering the runs cost
        // more than the pass saved); 24 then serve for some rows before 16 are tried again.  The
        // ranks are the same either way: only the time differs.
        const int bits = high == low ? 0 : 32 - __builtin_clz(high - low);
        const bool trial = bits > kNarrowBits && narrow_wait_ == 0;
        const std::uint64_t* sorted = sort(n, low, bits, trial ? kNarrowBits : kWideBits);
        merged_ = 0;
        switch (method) {
            case RankMethod::Average:
                assign<RankMethod::Average>(sorted, n, key_at, flip, pct, out);
                break;
            case RankMethod::Min:
                assign<RankMethod::Min>(sorted, n, key_at, flip, pct, out);
                break;
            case RankMethod::Max:
                assign<RankMethod::Max>(sorted, n, key_at, flip, pct, out);
                break;
            case RankMethod::First:
                assign<RankMethod::First>(sorted, n, key_at, flip, pct, out);
                break;
            case RankMethod::Dense:
                assign<RankMethod::Dense>(sorted, n, key_at, flip, pct, out);
                if (pct) {  // divided once the number of distinct values is known
                    for (std::ptrdiff_t c = 0; c < ncols; ++c)
                        if (!is_nan(out[c])) out[c] = out[c] / distinct_;
                }
                break;
        }
        if (bits <= kNarrowBits) return;
        if (!trial) {
            --narrow_wait_;
        } else if (merged_ * kMergedShare > n) {
            narrow_backoff_ = std::min(2 * narrow_backoff_, kMaxNarrowWait);
            narrow_wait_ = narrow_backoff_;
        } else {
            narrow_backoff_ = kMinNarrowWait;
        }
    }

    // The bits of the high halves a row is sorted by (above).
    static constexpr int kNarrowBits = 16, kWideBits = 24;
    // 16 bits left too many values together when the runs held more than n / kMergedShare
    // values that differ from the one before them in the run (measured: above about that share,
    // ordering the runs costs more than the pass saved).  After a failure the next rows are
    // sorted by 24 bits: twice kMinNarrowWait of them, twice as many after each further failure
    // in a row, at most kMaxNarrowWait.
    static constexpr std::ptrdiff_t kMergedShare = 8;
    static constexpr int kMinNarrowWait = 8, kMaxNarrowWait = 64;

    // Writes the ranks of the n values whose words are `sorted` (ordered by their high halves,
    // the bits sort sorted by) to their columns, divided by n when pct ("dense": the group numbers,
    // undivided; their count in distinct_).  A run of equal high halves is first put in the order
    // of the whole keys, the columns of equal keys ascending; merged_ counts the values in runs
    // that differ from the one before them.
    template <RankMethod M, class KeyAt>
    void assign(const std::uint64_t* sorted, std::ptrdiff_t n, KeyAt key_at, std::uint64_t flip, bool pct,
                RowOut<double> out) {
        // Rank k is written as k / divisor, divided as it is written: the divisions overlap the
        // other work.  (A table of k / n had to be made again for every row whose count of
        // values differs from the row before, as most rows of a table with missing values do,
        // one division after another.)
        const double divisor = pct && M != RankMethod::Dense ? (double)n : 1.0;
        std::ptrdiff_t groups = 0;
        auto same_high = [sorted](std::ptrdiff_t i, std::ptrdiff_t j) {
            return (sorted[i] >> 32) == (sorted[j] >> 32);
        };
        if constexpr (M == RankMethod::Dense) {
            for (std::ptrdiff_t i = 0; i < n;) {
                std::ptrdiff_t end = i + 1;
                while (end < n && same_high(end, i)) ++end;
                if (end == i + 1) {  // the usual case: a value of its own
                    out[(std::uint32_t)sorted[i]] = (double)++groups;
                } else {
                    assign_run<M>(sorted, i, end, key_at, flip, divisor, groups, out);
                }
                i = end;
            }
            distinct_ = (double)groups;
            return;
        }
        // Every value is first ranked by its place, without a branch (runs come unpredictably),
        // noting where runs start; the runs are then ranked again.
        run_starts_.resize((std::size_t)n);
        std::ptrdiff_t* starts = run_starts_.data();
        auto rank_by_place = [&](auto rank_at) {
            std::ptrdiff_t runs = 0;
            bool tied_before = false;
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                const bool tied_after = i + 1 < n && same_high(i + 1, i);
                out[(std::uint32_t)sorted[i]] = rank_at(i + 1);
                starts[runs] = i;
                runs += tied_after && !tied_before;
                tied_before = tied_after;
            }
            return runs;
        };
        const std::ptrdiff_t runs = divisor == 1.0
                                        ? rank_by_place([](std::ptrdiff_t k) { return (double)k; })
                                        : rank_by_place([divisor](std::ptrdiff_t k) { return (double)k / divisor; });
        for (std::ptrdiff_t r = 0; r < runs; ++r) {
            const std::ptrdiff_t i = starts[r];
            std::ptrdiff_t end = i + 2;
            while (end < n && same_high(end, i)) ++end;
            if (end - i == 2) {
                // Two values (the usual run): their places' ranks stand when the keys are in
                // order and are swapped when not; equal values share theirs as assign_run would.
                const std::uint32_t c0 = (std::uint32_t)sorted[i], c1 = (std::uint32_t)sorted[i + 1];
                const std::uint64_t k0 = key_at(c0) ^ flip, k1 = key_at(c1) ^ flip;
                merged_ += k0 != k1;
                if (k0 > k1) {
                    std::swap(out[c0], out[c1]);
                } else if (k0 == k1) {
                    if constexpr (M == RankMethod::Average)
                        out[c0] = out[c1] = ((double)(2 * i + 3) / 2.0) / divisor;
                    else if constexpr (M == RankMethod::Min)
                        out[c1] = out[c0];
                    else if constexpr (M == RankMethod::Max)
                        out[c0] = out[c1];
                }
                continue;
            }
            assign_run<M>(sorted, i, end, key_at, flip, divisor, groups, out);
        }
    }

    // The ranks of the values at places [i, end) of `sorted`, a run of equal high halves (as
    // assign; `groups` counts the groups of equal values before the run, then through it).
    template <RankMethod M, class KeyAt>
    void assign_run(const std::uint64_t* sorted, std::ptrdiff_t i, std::ptrdiff_t end, KeyAt key_at, std::uint64_t flip,
                    double divisor, std::ptrdiff_t& groups, RowOut<double> out) {
        // the rank k (a whole number) of column c
        auto whole = [&](std::uint32_t c, std::ptrdiff_t k) { out[c] = (double)k / divisor; };
        order_run(sorted + i, end - i, key_at, flip);
        const std::ptrdiff_t base = i, groups_before = groups;
        for (std::ptrdiff_t a = 0; a < end - base;) {
            std::ptrdiff_t b = a + 1;
            while (b < end - base && run_[(std::size_t)b].first == run_[(std::size_t)a].first) ++b;
            ++groups;
            const std::ptrdiff_t first = base + a + 1, last = base + b;  // 1-based positions
            for (std::ptrdiff_t k = a; k < b; ++k) {
                const std::uint32_t c = run_[(std::size_t)k].second;
                if constexpr (M == RankMethod::Average) {
                    if (b - a == 1) {
                        whole(c, first);
                    } else {
                        // The sum of the positions first .. last is an integer far below 2^53:
                        // exact, as the sum of the positions one by one.
                        const double sum = (double)((first + last) * (last - first + 1) / 2);
                        const double tied = sum / (double)(last - first + 1);
                        out[c] = tied / divisor;
                    }
                } else if constexpr (M == RankMethod::Min) {
                    whole(c, first);
                } else if constexpr (M == RankMethod::Max) {
                    whole(c, last);
                } else if constexpr (M == RankMethod::First) {
                    whole(c, base + k + 1);
                } else {
                    whole(c, groups);
                }
            }
            a = b;
        }
        merged_ += groups - groups_before - 1;
    }

    // run_ = the (whole key, column) of the m words from `words` (equal high halves, columns
    // ascending), ordered by key then column: their stable order.
    template <class KeyAt>
    void order_run(const std::uint64_t* words, std::ptrdiff_t m, KeyAt key_at, std::uint64_t flip) {
        run_.resize((std::size_t)m);
        bool ordered = true;
        for (std::ptrdiff_t k = 0; k < m; ++k) {
            const std::uint32_t c = (std::uint32_t)words[k];
            run_[(std::size_t)k] = {key_at(c) ^ flip, c};
            if (k > 0 && run_[(std::size_t)k].first < run_[(std::size_t)k - 1].first) ordered = false;
        }
        if (ordered) return;
        if (m > kInsertionMax) {
            // values closer than a millionth of their size, many of them (insertion would take
            // time quadratic in their number)
            std::sort(run_.begin(), run_.end());
            return;
        }
        for (std::ptrdiff_t a = 1; a < m; ++a) {
            const auto item = run_[(std::size_t)a];
            std::ptrdiff_t j = a;
            for (; j > 0 && run_[(std::size_t)j - 1].first > item.first; --j)
                run_[(std::size_t)j] = run_[(std::size_t)j - 1];
            run_[(std::size_t)j] = item;
        }
    }

    // Stable sort of the n words (a key's high half, then its column) by the top `sorted_bits`
    // of the `bits` bits of (high half - low) that can differ (the high halves lie in [low, high]):
    // least significant digit first, in digits of 8 bits.  The first pass replaces each word's
    // high half by the bits it is sorted by, which assign compares.  Each digit is counted and
    // moved as four interleaved streams (the four quarters of the array, each with its own
    // counters): runs of equal digits are common (the sign and exponent are the same for most
    // keys of a row, tied values share every digit), and one counter bumped for every word would
    // make each move wait for the one before.  A digit's 256 counters per stream stay in the
    // first-level cache, and the moves write to few places at a time; both cost more with wider
    // digits than the passes they save.  Within a digit, the words of quarter t go before those of
    // quarter t + 1, so the sort stays stable.  Returns the sorted words (words_ or words2_).
    const std::uint64_t* sort(std::ptrdiff_t n, std::uint32_t low, int bits, int sorted_bits) {
        words2_.resize((std::size_t)n);
        std::uint64_t* w = words_.data();
        std::uint64_t* w2 = words2_.data();
        const int drop = std::max(0, bits - sorted_bits);
        const std::uint32_t mask = (std::uint32_t(1) << kDigitBits) - 1;
        for (int shift = 0; shift < bits - drop; shift += kDigitBits) {
            if (shift == 0)
                streamed_pass(
                    w, w2, n, [=](std::uint64_t v) { return ((std::uint32_t(v >> 32) - low) >> drop) & mask; },
                    [=](std::uint64_t v) {
                        return ((std::uint64_t)((std::uint32_t(v >> 32) - low) >> drop) << 32) | (std::uint32_t)v;
                    });
            else
                streamed_pass(
                    w, w2, n, [=](std::uint64_t v) { return std::uint32_t(v >> (32 + shift)) & mask; },
                    [](std::uint64_t v) { return v; });
            std::swap(w, w2);
        }
        return w;
    }

    static constexpr int kDigitBits = 8;

    template <class Digit, class Store>
    static void streamed_pass(const std::uint64_t* w, std::uint64_t* w2, std::ptrdiff_t n, Digit digit, Store store) {
        constexpr int kStreams = 4;
        constexpr int kBuckets = 1 << kDigitBits;
        const std::ptrdiff_t quarter = n / kStreams;
        const std::ptrdiff_t begin[kStreams] = {0, quarter, 2 * quarter, 3 * quarter};
        // next[t][d]: words of stream t with digit d, then where the next of them goes
        std::uint32_t next[kStreams][kBuckets] = {};
        for (std::ptrdiff_t i = 0; i < quarter; ++i)
            for (int t = 0; t < kStreams; ++t) ++next[t][digit(w[begin[t] + i])];
        for (std::ptrdiff_t i = kStreams * quarter; i < n; ++i) ++next[kStreams - 1][digit(w[i])];
        std::uint32_t total = 0;
        for (int d = 0; d < kBuckets; ++d)
            for (int t = 0; t < kStreams; ++t) {
                const std::uint32_t here = next[t][d];
                next[t][d] = total;
                total += here;
            }
        for (std::ptrdiff_t i = 0; i < quarter; ++i)
            for (int t = 0; t < kStreams; ++t) {
                const std::uint64_t v = w[begin[t] + i];
                w2[next[t][digit(v)]++] = store(v);
            }
        for (std::ptrdiff_t i = kStreams * quarter; i < n; ++i) {
            const std::uint64_t v = w[i];
            w2[next[kStreams - 1][digit(v)]++] = store(v);
        }
    }

    static constexpr std::ptrdiff_t kInsertionMax = 32;

    std::vector<std::uint64_t> words_, words2_;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> run_;
    std::vector<std::ptrdiff_t> run_starts_;
    double distinct_ = 0.0;
    std::ptrdiff_t merged_ = 0;  // of the last row, as assign counts them
    int narrow_wait_ = 0;        // rows to sort by kWideBits before kNarrowBits are tried again
    int narrow_backoff_ = kMinNarrowWait;
};

inline void rank_row(RowIn x, RankMethod method, bool ascending, bool pct, RowOut<double> out, RankScratch& s) {
    s.rank(x, method, ascending, pct, out);
}

inline void rank_table(TableIn x, RankMethod method, bool ascending, bool pct, TableOut<double> out, int threads = 0) {
    if (x.col_stride == 1 && out.col_stride == 1)
        return for_each_row<RankScratch>(x, out, 4.0, threads, [&](RowIn in, RowOut<double> o, RankScratch& s) {
            rank_row(in, method, ascending, pct, o, s);
        });
    // strided rows: the tiles hold the values' keys, made while the tile is gathered
    for_each_tile_row<RankScratch, std::uint64_t>(
        x, out, 4.0, threads, [](double v) { return RankScratch::key_of(v); },
        [&](const std::uint64_t* keys, RowOut<double> o, RankScratch& s) {
            s.rank_keys(keys, x.cols, method, ascending, pct, o);
        });
}

// ------------------------------------------------------------------ top / bottom

enum class SelectEnd { Top, Bottom };

// Flags the values whose "first" rank (1 = largest for Top, smallest for Bottom; as a fraction of
// the non-NaN count when pct) is at most `limit`.  NaN values are never flagged.
struct SelectScratch {
    std::vector<double> ranks;
    RankScratch rank;
};

inline void select_row(RowIn x, SelectEnd end, double limit, bool pct, RowOut<std::int64_t> out, SelectScratch& s) {
    s.ranks.resize((std::size_t)x.size);
    rank_row(x, RankMethod::First, end == SelectEnd::Bottom, pct, RowOut<double>{s.ranks.data(), x.size, 1}, s.rank);
    for (std::ptrdiff_t j = 0; j < x.size; ++j) out[j] = s.ranks[(std::size_t)j] <= limit ? 1 : 0;
}

inline void select_table(TableIn x, SelectEnd end, double limit, bool pct, TableOut<std::int64_t> out,
                         int threads = 0) {
    for_each_row<SelectScratch>(x, out, 4.0, threads, [&](RowIn in, RowOut<std::int64_t> o, SelectScratch& s) {
        select_row(in, end, limit, pct, o, s);
    });
}

}  // namespace kestrium::transect
