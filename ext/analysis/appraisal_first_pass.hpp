// kestrium.analysis.appraisal: the first pass over one analysis date: its pool, the filters and the
// preprocessing of its factor values, as a `DateOutcome` (skipped with a warning, or ready to be
// measured).  Included by appraisal.cpp only.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>
#include <unordered_map>
#include <unordered_set>

#include "analysis/appraisal_sources.hpp"
#include "core/analysis/factor_dates.hpp"
#include "core/analysis/winsorize.hpp"

namespace appraisal {

namespace ka = kestrium::analysis;
namespace kt = kestrium::transect;

// ------------------------------------------------------------------ native preprocessing

// The preprocessing functions as the package binds them, kept at import: when the analysis still
// sees these very functions (nobody replaced them) and the neutralisation is a no-op, it
// preprocesses the cross-sections on arrays, with the same statistics, and never builds the
// per-date series.
struct Preprocessors {
    py::object winsorize, methods, neutralize, normalize;
};
inline Preprocessors* g_preprocessors = nullptr;

enum class Winsorizing { None, Mad, Std, Percentile, Python };

inline const char* const KNOWN_NEUTRALIZATIONS[] = {"market", "industry_market", "industry", "style", "industry_style"};

inline Winsorizing native_winsorizing(py::object how, py::object normalization_on, py::object neutralization) {
    const Preprocessors& p = *g_preprocessors;
    if (!mod("winsorize").is(p.winsorize) || !mod("neutralize").is(p.neutralize)) return Winsorizing::Python;
    if (py::bool_(normalization_on) && !mod("normalize").is(p.normalize)) return Winsorizing::Python;
    if (!py::isinstance<py::str>(neutralization)) return Winsorizing::Python;
    for (const char* known : KNOWN_NEUTRALIZATIONS)
        if (is_text(neutralization, known)) return Winsorizing::Python;
    if (!py::isinstance<py::str>(how)) return Winsorizing::Python;
    py::object current = py::module_::import("kestrium.analysis.winsorize").attr("WINSORIZE_METHODS");
    const std::string name = how.cast<std::string>();
    if (!current.contains(how) || !p.methods.contains(how) || !current[how].is(p.methods[how]))
        return Winsorizing::Python;
    if (name == "none") return Winsorizing::None;
    if (name == "mad") return Winsorizing::Mad;
    if (name == "std") return Winsorizing::Std;
    if (name == "percentile") return Winsorizing::Percentile;
    return Winsorizing::Python;
}

inline void native_preprocess(Winsorizing how, bool normalization, std::vector<double>& x,
                              std::vector<double>& scratch) {
    const std::ptrdiff_t n = (std::ptrdiff_t)x.size();
    kt::RowIn row{x.data(), n, 1};
    kt::RowOut<double> out{x.data(), n, 1};
    switch (how) {
        case Winsorizing::Mad:
            ka::clip_row(row, ka::mad_bounds(row, 3.0, scratch), out);
            break;
        case Winsorizing::Std:
            ka::clip_row(row, ka::std_bounds(row, 3.0), out);
            break;
        case Winsorizing::Percentile:
            ka::clip_row(row, ka::percentile_bounds(row, 2.5, 97.5, scratch), out);
            break;
        default:
            break;
    }
    if (normalization) {
        scratch.resize(x.size());
        ka::standardize_row(x.data(), n, scratch.data());
        x.swap(scratch);
    }
}

// ------------------------------------------------------------------ a date's first pass

struct Settings {
    py::object data_source, universe, winzorization, neutralization, style_factors, update_class, update_interval;
    bool include_st, include_new, normalization, ascending, rank_ic;
    std::int64_t quantile;
    Winsorizing winsorizing = Winsorizing::Python;
};

// One analysis date after the first pass.
struct DateOutcome {
    enum Kind { Skipped, Measured } kind = Skipped;
    std::string warning;                 // Skipped
    std::vector<std::int64_t> stocks;    // Measured: pool positions, ascending ids
    std::vector<double> factor;          // preprocessed values
    std::vector<std::int64_t> column;    // return-table columns
    std::vector<std::int32_t> industry;  // codes into the run's industry names, -1 none
};

struct IndustryNames {
    std::unordered_map<std::string, std::int32_t> code;
    std::vector<std::string> names;
    std::vector<py::object> objects;
    std::vector<std::int32_t> source_codes;  // codes of a source's own name list, made once
    const std::vector<std::int32_t>& codes_of(py::list source_names) {
        if (source_codes.size() != source_names.size()) {
            source_codes.clear();
            for (py::handle name : source_names) source_codes.push_back(of(name));
        }
        return source_codes;
    }
    std::int32_t of(py::handle name) {
        std::string key = py::str(name).cast<std::string>();
        auto it = code.find(key);
        if (it != code.end()) return it->second;
        const std::int32_t c = (std::int32_t)names.size();
        code.emplace(key, c);
        names.push_back(key);
        objects.push_back(py::reinterpret_borrow<py::object>(name));
        return c;
    }
};

inline bool all_missing(py::object values) { return py::bool_(values.attr("isna")().attr("all")()); }

inline bool any_present(const double* values, std::size_t n) {
    for (std::size_t j = 0; j < n; ++j)
        if (!std::isnan(values[j])) return true;
    return false;
}

// The pool of a date without the instruments delisted by then, listed for less than 180 days
// (unless new ones are included), under special treatment (unless included) or suspended; in id
// order.  `st` and `suspended` flag the instruments of a list.
template <class StFlags, class SuspendedFlags>
inline std::vector<std::int64_t> filtered_pool(const Settings& s, const Instruments& in,
                                               const std::vector<std::int64_t>& stocks, std::int64_t date_ns,
                                               StFlags&& st, SuspendedFlags&& suspended) {
    const std::int64_t day_int = date_int_of_nanos(date_ns);
    std::vector<std::int64_t> kept;
    kept.reserve(stocks.size());
    for (std::int64_t p : stocks) {
        const std::size_t i = (std::size_t)p;
        if (!(in.living[i] || in.delisted_int[i] > day_int)) continue;
        if (!s.include_new && !(date_ns - in.listed_ns[i] >= 180 * kNanosPerDay)) continue;
        kept.push_back(p);
    }
    auto drop_flagged = [&](const std::vector<bool>& flags) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < kept.size(); ++i)
            if (!flags[i]) kept[n++] = kept[i];
        kept.resize(n);
    };
    if (!s.include_st) drop_flagged(st(kept));
    drop_flagged(suspended(kept));
    auto by_id = [&in](std::int64_t a, std::int64_t b) {
        return in.id_order[(std::size_t)a] < in.id_order[(std::size_t)b];
    };
    if (!std::is_sorted(kept.begin(), kept.end(), by_id)) std::sort(kept.begin(), kept.end(), by_id);
    return kept;
}

// Industry codes of a pool from a source that holds them as codes of its own name list (`local`:
// those names' codes in the run).
inline void pool_industry_codes(const std::vector<std::int64_t>& kept, const std::int64_t* source_codes,
                                const std::vector<std::int32_t>& local, std::vector<std::int32_t>& out) {
    out.reserve(kept.size());
    for (std::int64_t p : kept) {
        const std::int64_t c = source_codes[p];
        out.push_back(c < 0 ? -1 : local[(std::size_t)c]);
    }
}

// The arrays-only end of a date's first pass, once `out.industry` holds the pool's industry codes:
// a date without any industry is skipped, else its factor values are preprocessed and measured.
inline void preprocess_pool(const Settings& s, std::vector<std::int64_t>&& kept, const double* factor_row,
                            const std::vector<std::int64_t>& factor_col, const std::vector<std::int64_t>& return_col,
                            const std::string& day_text, DateOutcome& out) {
    if (std::all_of(out.industry.begin(), out.industry.end(), [](std::int32_t c) { return c < 0; })) {
        out.industry.clear();
        out.warning = day_text + "行业分类数据缺失";
        return;
    }
    std::vector<double> x(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const std::int64_t c = factor_col[(std::size_t)kept[i]];
        x[i] = c < 0 ? kNaN : factor_row[c];
    }
    std::vector<double> scratch;
    native_preprocess(s.winsorizing, s.normalization, x, scratch);
    out.kind = DateOutcome::Measured;
    out.factor = std::move(x);
    out.column.reserve(kept.size());
    for (std::int64_t p : kept) out.column.push_back(return_col[(std::size_t)p]);
    out.stocks = std::move(kept);
}

// YYYY-MM-DD of a midnight date.
inline std::string day_text_of(std::int64_t date_ns) {
    const std::int64_t d = date_int_of_nanos(date_ns);
    char text[32];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld", (long long)(d / 10000), (long long)(d / 100 % 100),
                  (long long)(d % 100));
    return text;
}

// The first pass of one date on arrays alone, for the whole market as the pool, a range source's
// filters and industries, and preprocessing on arrays: touches no Python object (runs without the
// GIL, dates in parallel).  The same outcome as prepare_date.
inline DateOutcome prepare_date_on_arrays(const Settings& s, const RangeSource& source, const Instruments& in,
                                          const std::vector<std::int32_t>& local, const double* factor_row,
                                          const std::vector<std::int64_t>& factor_col,
                                          const std::vector<std::int64_t>& return_col, std::size_t factor_cols,
                                          std::int64_t date_ns, std::size_t row) {
    DateOutcome out;
    const std::string day_text = day_text_of(date_ns);
    if (!any_present(factor_row, factor_cols)) {
        out.warning = day_text + "因子值缺失";
        return out;
    }
    std::vector<std::int64_t> all(in.ids.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = (std::int64_t)i;
    std::vector<std::int64_t> kept = filtered_pool(
        s, in, all, date_ns, [&](const std::vector<std::int64_t>& k) { return source.st_flags(k, row); },
        [&](const std::vector<std::int64_t>& k) { return source.suspended_flags(k, row); });
    pool_industry_codes(kept, source.industry_codes(row), local, out.industry);
    preprocess_pool(s, std::move(kept), factor_row, factor_col, return_col, day_text, out);
    return out;
}

// Pool, filters and preprocessing of one date (the first pass).
inline DateOutcome prepare_date(const Settings& s, DateSource& source, const Instruments& in, IndustryNames& industries,
                                const double* factor_row, const std::vector<std::int64_t>& factor_col,
                                const std::vector<std::int64_t>& return_col, std::size_t factor_cols, py::object date,
                                std::int64_t date_ns, std::size_t row) {
    DateOutcome out;
    const std::string day_text = day_text_of(date_ns);
    if (!any_present(factor_row, factor_cols)) {
        out.warning = day_text + "因子值缺失";
        return out;
    }
    std::vector<std::int64_t> stocks;
    if (!s.universe.is_none()) {
        std::vector<std::int64_t> pool;
        if (!source.pool(s.universe, date, row, pool)) {
            out.warning = kx::format("has None pool stocks at {} for universe={}", date, s.universe);
            return out;
        }
        std::unordered_set<std::int64_t> seen;
        for (std::int64_t p : pool)
            if (p >= 0 && seen.insert(p).second) stocks.push_back(p);
    } else {
        for (std::size_t i = 0; i < in.ids.size(); ++i) stocks.push_back((std::int64_t)i);
    }
    std::vector<std::int64_t> kept = filtered_pool(
        s, in, stocks, date_ns, [&](const std::vector<std::int64_t>& k) { return source.st(k, date, row); },
        [&](const std::vector<std::int64_t>& k) { return source.suspended(k, date, row); });

    const std::int64_t* source_codes = source.industry_codes(row);
    if (s.winsorizing != Winsorizing::Python) {
        // arrays only: the industry tags are needed for their codes alone
        if (source_codes) {
            pool_industry_codes(kept, source_codes, industries.codes_of(source.names()), out.industry);
        } else {
            py::object industry_tag = source.industry(kept, date, row);
            py::list tags = industry_tag.attr("reindex")(in.list_of(kept)).attr("tolist")();
            for (py::handle tag : tags) out.industry.push_back(is_missing(tag) ? -1 : industries.of(tag));
        }
        preprocess_pool(s, std::move(kept), factor_row, factor_col, return_col, day_text, out);
        return out;
    }
    py::object industry_tag = source.industry(kept, date, row);
    if (all_missing(industry_tag)) {
        out.warning = day_text + "行业分类数据缺失";
        return out;
    }
    py::object stock_index = in.index_of(kept);
    py::array_t<double> values((py::ssize_t)kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const std::int64_t c = factor_col[(std::size_t)kept[i]];
        values.mutable_data()[i] = c < 0 ? kNaN : factor_row[c];
    }
    py::object series = pd().attr("Series")(values, "index"_a = stock_index, "name"_a = date);
    py::object winsorized = mod("winsorize")(series, s.winzorization);
    py::object normalized = s.normalization ? mod("normalize")(winsorized) : winsorized;
    py::object data = py::none();
    if (is_text(s.neutralization, "style") || is_text(s.neutralization, "industry_style")) {
        data = source.style(kept, date, row, s.style_factors);
    } else if (is_text(s.neutralization, "market") || is_text(s.neutralization, "industry_market")) {
        data = source.market_cap(kept, date, row);
        if (all_missing(data)) {
            out.warning = day_text + " market_cap 数据缺失";
            return out;
        }
    }
    py::object f_s = mod("neutralize")(normalized, s.neutralization, industry_tag, data);
    py::object f_index = f_s.attr("index");
    if (!f_index.is(stock_index) && !py::bool_(f_index.attr("equals")(stock_index)))
        f_s = f_s.attr("reindex")(stock_index);
    auto f = float_values(f_s);
    out.kind = DateOutcome::Measured;
    out.factor.assign(f.data(), f.data() + f.size());
    out.column.reserve(kept.size());
    out.industry.reserve(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) out.column.push_back(return_col[(std::size_t)kept[i]]);
    if (source_codes) {
        pool_industry_codes(kept, source_codes, industries.codes_of(source.names()), out.industry);
    } else {
        py::list tags = industry_tag.attr("reindex")(stock_index).attr("tolist")();
        for (py::handle tag : tags) out.industry.push_back(is_missing(tag) ? -1 : industries.of(tag));
    }
    out.stocks = std::move(kept);
    return out;
}

}  // namespace appraisal
