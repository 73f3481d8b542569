// The measured dates of a factor test replayed in date order, and what they add up to.
//
//   DateReplay            an accumulator fed the surviving dates in order (each with its pool, its
//                         preprocessed factor values, return columns, industry codes and its
//                         FactorDateResult, factor_dates.hpp).  It keeps:
//                           decay      the IC of each lag, one value per date that has the lag;
//                           industry   per industry, in order of first appearance, the pooled factor
//                                      values and returns of its members: the industries of a date
//                                      in name order, members in pool order;
//                           turnover   per date from the second, per group: the share of the group's
//                                      members that were not in that group on the previous date
//                                      (a group the previous date lacked counts as all new), NaN for
//                                      a group without members.
//                         Before the first date every date's industry codes are announced (`expect`),
//                         so that no pooled sample regrows while it fills.
//   compound_periods(p, rows, cols, out)
//                         out: cols x (rows + 1), row-major: each column of the period returns
//                         (p: rows x cols, row-major; row t the period that ends at date t + 1)
//                         compounded over the dates from date 0, whose value is 0; a NaN period
//                         leaves a NaN and the compounding goes on past it.
//   compound_from(days, daily, n, base_day, out)
//                         out: the daily returns compounded from `base_day`: 0 on and before it, a
//                         NaN day NaN (passed over).
//   mean_of_present(v)    the mean of the non-NaN values, summed in numpy's order; NaN for none.
//
// Inputs are only read; no global state, safe without the GIL.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/analysis/factor_dates.hpp"
#include "core/common/numpy_sum.hpp"

namespace kestrium::analysis {

// One surviving date of the replay.
struct ReplayDate {
    std::size_t position;          // the date's position among the analysis dates
    const std::int64_t* stocks;    // n instrument positions
    const double* factor;          // n preprocessed factor values
    const std::int64_t* column;    // n return-table columns (-1: none)
    const std::int32_t* industry;  // n industry codes (-1: none)
    std::ptrdiff_t n;
    const double* returns_row;  // the date's row of the return table
};

class DateReplay {
  public:
    // `names`: the industry names by code; `instruments`: the number of instrument positions.
    DateReplay(std::vector<std::string> names, std::size_t instruments, std::int64_t groups)
        : groups_(groups),
          last_group_(instruments, -1),
          slot_(names.size(), -1),
          pooled_(names.size(), 0),
          members_at_(names.size()),
          members_end_(names.size()) {
        by_name_.resize(names.size());
        for (std::size_t c = 0; c < names.size(); ++c) by_name_[c] = (std::int32_t)c;
        std::sort(by_name_.begin(), by_name_.end(),
                  [&](std::int32_t a, std::int32_t b) { return names[a] < names[b]; });
    }

    // Announces the industry codes of a date (every date, before the first `add`).
    void expect(const std::int32_t* industry, std::ptrdiff_t n) {
        for (std::ptrdiff_t i = 0; i < n; ++i)
            if (industry[i] >= 0) ++pooled_[(std::size_t)industry[i]];
    }

    void add(const ReplayDate& d, const FactorDateResult& r) {
        survivors.push_back(d.position);
        flat.push_back(r.flat);
        pool_industries(d);
        if (have_last_) turnover.push_back(turnover_of(d, r));
        for (std::int64_t p : last_members_) last_group_[(std::size_t)p] = -1;
        for (std::ptrdiff_t i = 0; i < d.n; ++i) last_group_[(std::size_t)d.stocks[i]] = r.group[(std::size_t)i];
        last_members_.assign(d.stocks, d.stocks + d.n);
        have_last_ = true;
        for (std::size_t k = 0; k < r.decay.size(); ++k) {
            if (decay.size() <= k) decay.emplace_back();
            decay[k].push_back(r.decay[k]);
        }
    }

    // The turnover as groups x dates from the second survivor, row-major: a group without members
    // has turned nothing over (0), a date without groups (flat) has no turnover (NaN).
    std::vector<double> turnover_by_group() const {
        const std::size_t n = turnover.size();
        std::vector<double> out((std::size_t)groups_ * n, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            const bool grouped = !flat[i + 1];
            for (std::int64_t g = 0; g < groups_; ++g) {
                const double v = turnover[i][(std::size_t)g];
                out[(std::size_t)g * n + i] = std::isnan(v) && grouped ? 0.0 : v;
            }
        }
        return out;
    }

    std::vector<std::size_t> survivors;                       // date positions
    std::vector<bool> flat;                                   // per survivor
    std::vector<std::vector<double>> decay;                   // by lag - 1
    std::vector<std::vector<double>> industry_f, industry_r;  // by order of first appearance
    std::vector<std::int32_t> industry_order;                 // slot -> industry code
    std::vector<std::vector<double>> turnover;                // per survivor from the second, by group

  private:
    void pool_industries(const ReplayDate& d) {
        // members grouped by industry with a counting sort
        std::fill(members_end_.begin(), members_end_.end(), 0);
        for (std::ptrdiff_t i = 0; i < d.n; ++i)
            if (d.industry[i] >= 0) ++members_end_[(std::size_t)d.industry[i]];
        std::size_t at = 0;
        for (std::size_t c = 0; c < members_at_.size(); ++c) {
            members_at_[c] = at;
            at += members_end_[c];
            members_end_[c] = members_at_[c];
        }
        members_.resize(at);
        for (std::ptrdiff_t i = 0; i < d.n; ++i)
            if (d.industry[i] >= 0) members_[members_end_[(std::size_t)d.industry[i]]++] = (std::size_t)i;
        for (std::int32_t c : by_name_) {
            const std::size_t code = (std::size_t)c;
            if (members_at_[code] == members_end_[code]) continue;
            if (slot_[code] < 0) {
                slot_[code] = (std::int32_t)industry_order.size();
                industry_order.push_back(c);
                industry_f.emplace_back().reserve(pooled_[code]);
                industry_r.emplace_back().reserve(pooled_[code]);
            }
            auto& fv = industry_f[(std::size_t)slot_[code]];
            auto& rv = industry_r[(std::size_t)slot_[code]];
            for (std::size_t k = members_at_[code]; k < members_end_[code]; ++k) {
                const std::size_t i = members_[k];
                fv.push_back(d.factor[i]);
                const std::int64_t col = d.column[i];
                rv.push_back(col < 0 ? std::numeric_limits<double>::quiet_NaN() : d.returns_row[(std::size_t)col]);
            }
        }
    }

    std::vector<double> turnover_of(const ReplayDate& d, const FactorDateResult& r) const {
        std::vector<double> share((std::size_t)groups_, std::numeric_limits<double>::quiet_NaN());
        std::vector<std::int64_t> fresh((std::size_t)groups_, 0);
        for (std::ptrdiff_t i = 0; i < d.n; ++i) {
            const std::int32_t g = r.group[(std::size_t)i];
            if (g >= 0 && last_group_[(std::size_t)d.stocks[i]] != g) ++fresh[(std::size_t)g];
        }
        for (std::int64_t g = 0; g < groups_; ++g)
            if (r.group_size[(std::size_t)g] > 0)
                share[(std::size_t)g] = (double)fresh[(std::size_t)g] / (double)r.group_size[(std::size_t)g];
        return share;
    }

    std::int64_t groups_;
    std::vector<std::int32_t> last_group_;  // by instrument position: its group on the previous date
    std::vector<std::int64_t> last_members_;
    bool have_last_ = false;
    std::vector<std::int32_t> by_name_;  // industry codes in name order
    std::vector<std::int32_t> slot_;     // industry code -> slot, -1 none yet
    std::vector<std::size_t> pooled_;    // industry code -> pooled sample size
    std::vector<std::size_t> members_at_, members_end_, members_;
};

inline void compound_periods(const double* periods, std::size_t rows, std::size_t cols, double* out) {
    const std::size_t dates = rows + 1;
    for (std::size_t g = 0; g < cols; ++g) {
        double acc = 1.0;
        out[g * dates] = 0.0;
        for (std::size_t t = 1; t < dates; ++t) {
            const double v = periods[(t - 1) * cols + g];
            out[g * dates + t] = std::numeric_limits<double>::quiet_NaN();
            if (!std::isnan(v)) {
                acc *= 1.0 + v;
                out[g * dates + t] = acc - 1.0;
            }
        }
    }
}

inline void compound_from(const std::int64_t* days, const double* daily, std::size_t n, std::int64_t base_day,
                          double* out) {
    double acc = 1.0;
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = std::numeric_limits<double>::quiet_NaN();
        if (days[i] <= base_day) {
            out[i] = 0.0;
            continue;
        }
        if (!std::isnan(daily[i])) {
            acc *= 1.0 + daily[i];
            out[i] = acc - 1.0;
        }
    }
}

inline double mean_of_present(const std::vector<double>& v) {
    std::vector<double> present;
    present.reserve(v.size());
    for (double x : v)
        if (!std::isnan(x)) present.push_back(x);
    if (present.empty()) return std::numeric_limits<double>::quiet_NaN();
    return common::numpy_pairwise_sum([&present](std::ptrdiff_t i) { return present[(std::size_t)i]; },
                                      (std::ptrdiff_t)present.size()) /
           (double)present.size();
}

}  // namespace kestrium::analysis
