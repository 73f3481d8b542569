// kestrium.analysis.appraisal: where the one-call analysis gets its pools, filters, industries,
// style exposures and market caps from.  `AskingSource` asks the caller's data source date by date;
// with the library's own data source, `RangeRequests` sends the whole-range requests up front and
// `RangeSource` answers each date from them.  Included by appraisal.cpp only.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>
#include <memory>
#include <unordered_map>

#include "analysis/appraisal_support.hpp"

namespace appraisal {

// The common stocks of the data client, as arrays by instrument position.
struct Instruments {
    std::vector<std::string> ids;
    std::vector<py::object> id_objects;
    std::vector<std::int64_t> listed_ns;
    std::vector<std::int64_t> delisted_int;
    std::vector<bool> living;
    std::unordered_map<std::string, std::int64_t> position;
    std::vector<std::int64_t> id_order;  // rank of each id in ascending id order
    py::object id_index;                 // pandas index of the ids, taken per date

    static Instruments load() {
        Instruments in;
        py::object all = py::module_::import("norvane").attr("all_instruments")("CS");
        py::object listed = all["listed_date"];
        all = all[compare(listed, py::str("2999-12-31"), Py_NE)];
        py::list ids = all["order_book_id"].attr("tolist")();
        py::list delisted = all["de_listed_date"].attr("tolist")();
        in.listed_ns = nanos_of(pd().attr("to_datetime")(all["listed_date"]));
        for (std::size_t i = 0; i < ids.size(); ++i) {
            std::string id = ids[i].cast<std::string>();
            std::string text = delisted[i].cast<std::string>();
            std::string digits;
            for (char c : text)
                if (c != '-') digits += c;
            in.delisted_int.push_back(std::stoll(digits));
            in.living.push_back(text == "0000-00-00");
            in.position.emplace(id, (std::int64_t)i);
            in.id_objects.push_back(py::reinterpret_borrow<py::object>(ids[i]));
            in.ids.push_back(std::move(id));
        }
        in.id_index = pd().attr("Index")(ids, "dtype"_a = "object");
        std::vector<std::int64_t> by_id(in.ids.size());
        for (std::size_t i = 0; i < by_id.size(); ++i) by_id[i] = (std::int64_t)i;
        std::sort(by_id.begin(), by_id.end(), [&in](std::int64_t a, std::int64_t b) { return in.ids[a] < in.ids[b]; });
        in.id_order.resize(by_id.size());
        for (std::size_t r = 0; r < by_id.size(); ++r) in.id_order[(std::size_t)by_id[r]] = (std::int64_t)r;
        return in;
    }

    std::int64_t find(py::handle id) const {
        if (!py::isinstance<py::str>(id)) return -1;
        auto it = position.find(id.cast<std::string>());
        return it == position.end() ? -1 : it->second;
    }

    py::list list_of(const std::vector<std::int64_t>& stocks) const {
        py::list out(stocks.size());
        for (std::size_t i = 0; i < stocks.size(); ++i) out[i] = id_objects[(std::size_t)stocks[i]];
        return out;
    }

    py::object index_of(const std::vector<std::int64_t>& stocks) const {
        py::array_t<std::int64_t> at((py::ssize_t)stocks.size());
        std::copy(stocks.begin(), stocks.end(), at.mutable_data());
        return id_index.attr("take")(at);
    }
};

// What the per-date stage asks of the data source.  `stocks` are instrument positions.
class DateSource {
  public:
    virtual ~DateSource() = default;
    // Pool positions (unknown ids dropped); false for a None answer.
    virtual bool pool(py::object universe, py::object date, std::size_t row, std::vector<std::int64_t>& out) = 0;
    virtual std::vector<bool> st(const std::vector<std::int64_t>& stocks, py::object date, std::size_t row) = 0;
    virtual std::vector<bool> suspended(const std::vector<std::int64_t>& stocks, py::object date, std::size_t row) = 0;
    // The data source's industry tags of `stocks` on the date.
    virtual py::object industry(const std::vector<std::int64_t>& stocks, py::object date, std::size_t row) = 0;
    // Industry names of every instrument on the date as codes into `names()` (-1 none), when the
    // source holds them already; nullptr otherwise.
    virtual const std::int64_t* industry_codes(std::size_t row) const { return nullptr; }
    // The data source's style exposures of `stocks` on the date.
    virtual py::object style(const std::vector<std::int64_t>& stocks, py::object date, std::size_t row,
                             py::object factors) = 0;
    // The data source's market caps of `stocks` on the date.
    virtual py::object market_cap(const std::vector<std::int64_t>& stocks, py::object date, std::size_t row) = 0;
    virtual py::list names() const { return py::list(); }
};

inline std::vector<bool> bool_flags(py::object answer, std::size_t n) {
    auto a = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(
        np().attr("asarray")(answer, "dtype"_a = "bool"));
    if (!a) throw py::error_already_set();
    if ((std::size_t)a.size() != n)
        throw py::value_error(kx::format("the data source answered {} flags for {} instruments", a.size(), n));
    return std::vector<bool>(a.data(), a.data() + a.size());
}

// Asks the caller's data source date by date.
class AskingSource : public DateSource {
  public:
    AskingSource(py::object source, const Instruments& in) : source_(std::move(source)), in_(in) {}

    bool pool(py::object universe, py::object date, std::size_t, std::vector<std::int64_t>& out) override {
        py::object ids = source_.attr("index_components")(universe, date);
        if (ids.is_none()) return false;
        out.clear();
        for (py::handle id : ids) out.push_back(in_.find(id));
        return true;
    }
    std::vector<bool> st(const std::vector<std::int64_t>& stocks, py::object date, std::size_t) override {
        return bool_flags(source_.attr("is_st_stock")(in_.list_of(stocks), date), stocks.size());
    }
    std::vector<bool> suspended(const std::vector<std::int64_t>& stocks, py::object date, std::size_t) override {
        return bool_flags(source_.attr("is_suspended")(in_.list_of(stocks), date), stocks.size());
    }
    py::object industry(const std::vector<std::int64_t>& stocks, py::object date, std::size_t) override {
        return source_.attr("get_industry_tag")(in_.list_of(stocks), date);
    }
    py::object market_cap(const std::vector<std::int64_t>& stocks, py::object date, std::size_t) override {
        return source_.attr("get_market_cap")(in_.list_of(stocks), date);
    }
    py::object style(const std::vector<std::int64_t>& stocks, py::object date, std::size_t,
                     py::object factors) override {
        return source_.attr("get_style_factor")(in_.list_of(stocks), date, factors);
    }

  private:
    py::object source_;
    const Instruments& in_;
};

// The whole-range requests of the own data source, sent together on a few threads as soon as the
// analysis dates are known: their waits overlap with each other and with the close prices loaded
// meanwhile.  Errors come back when an answer is taken.
class RangeRequests {
  public:
    RangeRequests(const Instruments& in, py::object dates, bool want_st, py::object universe)
        : dates(dates), universe(universe) {
        executor = py::module_::import("concurrent.futures").attr("ThreadPoolExecutor")("max_workers"_a = 4);
        py::object client = py::module_::import("norvane");
        py::object remote = py::module_::import("norvane.client").attr("get_client")();
        std::vector<std::int64_t> all(in.ids.size());
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = (std::int64_t)i;
        all_ids = in.list_of(all);
        py::object first = dates[py::int_(0)], last = dates[py::int_(-1)];
        py::object first_int = date2int(first), last_int = date2int(last);
        py::object submit = executor.attr("submit");
        if (want_st) st = submit(remote.attr("execute"), "get_st_days", all_ids, first_int, last_int);
        suspended = submit(remote.attr("execute"), "get_suspended_days", all_ids, first_int, last_int);
        industry = submit(client.attr("get_instrument_industry"), all_ids, "citics_2019", "start_date"_a = first,
                          "end_date"_a = last);
        if (!universe.is_none())
            components = submit(client.attr("index_components"), universe, "start_date"_a = first, "end_date"_a = last);
    }
    ~RangeRequests() {
        // Leaves nothing running behind a failed analysis (an answer taken has already finished).
        try {
            executor.attr("shutdown")("wait"_a = true, "cancel_futures"_a = true);
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("factor_analysis");
        }
    }
    static py::object answer(py::object future) { return future.is_none() ? future : future.attr("result")(); }

    py::object dates, universe, all_ids, executor;
    py::object st = py::none(), suspended = py::none(), industry = py::none(), components = py::none();
};

// Answers from whole-range requests to the data client, made once for the analysis dates.
class RangeSource : public DateSource {
  public:
    RangeSource(py::object data_source, const Instruments& in, RangeRequests& requests) : in_(in) {
        s_source_ = data_source;
        py::object dates = requests.dates;
        dates_ = nanos_of(dates);
        const std::size_t n_dates = dates_.size();
        py::object first = dates[py::int_(0)], last = dates[py::int_(-1)];
        first_ = first;
        last_ = last;
        dates_index_ = dates;
        auto day_sets = [&](py::object future, std::vector<std::vector<std::int64_t>>& days) {
            days.assign(in.ids.size(), {});
            if (future.is_none()) return;
            py::dict answer = RangeRequests::answer(future);
            for (auto item : answer) {
                const std::int64_t pos = in.find(item.first);
                if (pos < 0) continue;
                auto& d = days[(std::size_t)pos];
                for (py::handle day : item.second) d.push_back(day.cast<std::int64_t>());
                std::sort(d.begin(), d.end());
            }
        };
        day_sets(requests.st, st_days_);
        day_sets(requests.suspended, suspended_days_);
        date_ints_.reserve(n_dates);
        for (std::int64_t ns : dates_) date_ints_.push_back(date_int_of_nanos(ns));

        // industries: one wide answer (trading days x ids), coded once; a name repeats as the same
        // object down a column, so most cells are coded by one pointer comparison with the cell above
        py::object wide = RangeRequests::answer(requests.industry);
        const std::vector<std::int64_t> wide_days = nanos_of(wide.attr("index"));
        auto cells = py::array_t<PyObject*, py::array::c_style>::ensure(wide.attr("to_numpy")("dtype"_a = "object"));
        if (!cells) throw py::error_already_set();
        const std::size_t n_ids = in.ids.size();
        industry_cols_ = n_ids;
        industry_codes_.assign(n_dates * n_ids, -1);
        std::unordered_map<PyObject*, std::int64_t> code_of_object;
        std::unordered_map<std::string, std::int64_t> code_of_name;
        std::vector<PyObject*> last_cell(n_ids, nullptr);  // per column: the cell coded last and its code
        std::vector<std::int64_t> last_code(n_ids, -1);
        auto code = [&](PyObject* cell) -> std::int64_t {
            auto hit = code_of_object.find(cell);
            if (hit != code_of_object.end()) return hit->second;
            py::handle value(cell);
            std::int64_t c = -1;
            if (!is_missing(value)) {
                const std::string name = py::str(value).cast<std::string>();
                auto named = code_of_name.find(name);
                if (named == code_of_name.end()) {
                    named = code_of_name.emplace(name, (std::int64_t)py::len(industry_names_)).first;
                    industry_names_.append(value);
                }
                c = named->second;
            }
            code_of_object.emplace(cell, c);
            return c;
        };
        for (std::size_t t = 0; t < n_dates; ++t) {
            const auto at = std::lower_bound(wide_days.begin(), wide_days.end(), dates_[t]);
            if (at == wide_days.end() || *at != dates_[t]) continue;
            PyObject* const* row = cells.data() + (std::size_t)(at - wide_days.begin()) * n_ids;
            for (std::size_t j = 0; j < n_ids; ++j) {
                if (row[j] != last_cell[j]) {
                    last_cell[j] = row[j];
                    last_code[j] = code(row[j]);
                }
                industry_codes_[t * n_ids + j] = last_code[j];
            }
        }
        industry_name_array_ = np().attr("array")(industry_names_, "dtype"_a = "object");

        if (!requests.universe.is_none()) {
            try {
                components_ = RangeRequests::answer(requests.components);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ValueError)) throw;
                components_ = py::none();  // no history: ask date by date, as the data source would
            }
        }
    }

    bool pool(py::object universe, py::object date, std::size_t, std::vector<std::int64_t>& out) override {
        py::object ids = components_.is_none() ? py::module_::import("norvane").attr("index_components")(universe, date)
                                               : py::reinterpret_borrow<py::dict>(components_).attr("get")(date);
        if (ids.is_none()) return false;
        out.clear();
        for (py::handle id : ids) out.push_back(in_.find(id));
        return true;
    }
    std::vector<bool> st(const std::vector<std::int64_t>& stocks, py::object, std::size_t row) override {
        return st_flags(stocks, row);
    }
    std::vector<bool> suspended(const std::vector<std::int64_t>& stocks, py::object, std::size_t row) override {
        return suspended_flags(stocks, row);
    }
    // The same answers without touching Python (callable without the GIL).
    std::vector<bool> st_flags(const std::vector<std::int64_t>& stocks, std::size_t row) const {
        return flags(st_days_, stocks, row);
    }
    std::vector<bool> suspended_flags(const std::vector<std::int64_t>& stocks, std::size_t row) const {
        return flags(suspended_days_, stocks, row);
    }
    py::object industry(const std::vector<std::int64_t>& stocks, py::object, std::size_t row) override {
        const std::int64_t* codes = industry_codes(row);
        std::vector<std::int64_t> kept, kept_codes;
        for (std::int64_t s : stocks)
            if (codes[s] >= 0) {
                kept.push_back(s);
                kept_codes.push_back(codes[s]);
            }
        py::array_t<std::int64_t> at((py::ssize_t)kept_codes.size());
        std::copy(kept_codes.begin(), kept_codes.end(), at.mutable_data());
        return pd().attr("Series")(industry_name_array_.attr("take")(at), "index"_a = in_.index_of(kept),
                                   "name"_a = "first_industry_name");
    }
    // Style exposures of every instrument, fetched for a block of analysis dates at a time (the whole
    // range at once would hold every exposure of every day); a date without exposures for the
    // stocks is asked of the data source itself, which reports it.
    py::object style(const std::vector<std::int64_t>& stocks, py::object date, std::size_t row,
                     py::object factors) override {
        constexpr std::size_t kBlock = 40;
        if (style_block_.is_none() || row < style_first_ || row >= style_first_ + kBlock) {
            style_first_ = row;
            const std::size_t last = std::min(row + kBlock, dates_.size()) - 1;
            py::object answer = py::module_::import("norvane").attr("get_style_factor_exposure")(
                in_.list_of(all_positions()), dates_index_[py::int_(row)], dates_index_[py::int_(last)], factors);
            py::dict by_date;
            if (!answer.is_none()) {
                for (py::handle pair : answer.attr("groupby")("level"_a = "date")) {
                    py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
                    by_date[kv[0]] = kv[1].attr("droplevel")("date");
                }
            }
            style_block_ = by_date;
        }
        py::dict block = style_block_;
        if (block.contains(date)) {
            py::object rows = block[date];
            py::object wanted = in_.index_of(stocks);
            py::object present = wanted[wanted.attr("isin")(rows.attr("index"))];
            // the stocks that have exposures, in the order asked, as the data source answers
            if (py::len(present) > 0) return rows.attr("reindex")(present);
        }
        return s_source_.attr("get_style_factor")(in_.list_of(stocks), date, factors);
    }

    // Market caps of every instrument over the range, fetched on first use: dates x instruments.
    py::object market_cap(const std::vector<std::int64_t>& stocks, py::object date, std::size_t row) override {
        if (!caps_fetched_) {
            caps_fetched_ = true;
            py::object wide = py::module_::import("norvane").attr("get_factor")(
                in_.list_of(all_positions()), "market_cap", first_, last_, "expect_df"_a = false);
            if (!wide.is_none()) {
                have_caps_ = true;
                wide = wide.attr("reindex")("index"_a = dates_index_, "columns"_a = in_.id_index);
                caps_ = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
                    wide.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = kNaN));
                cap_days_ = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(
                    wide.attr("notna")().attr("any")("axis"_a = 1).attr("to_numpy")());
            }
        }
        // a date the client has no caps for answers an empty series, as the data source does
        if (!have_caps_ || !cap_days_.data()[row])
            return pd().attr("Series")(py::list(), "dtype"_a = "float64", "name"_a = "market_cap");
        py::array_t<double> values((py::ssize_t)stocks.size());
        for (std::size_t i = 0; i < stocks.size(); ++i)
            values.mutable_data()[i] = caps_.data()[row * in_.ids.size() + (std::size_t)stocks[i]];
        return pd().attr("Series")(values, "index"_a = in_.index_of(stocks), "name"_a = "market_cap");
    }

    const std::int64_t* industry_codes(std::size_t row) const override {
        return industry_codes_.data() + row * industry_cols_;
    }
    py::list names() const override { return industry_names_; }

  private:
    std::vector<std::int64_t> all_positions() const {
        std::vector<std::int64_t> all(in_.ids.size());
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = (std::int64_t)i;
        return all;
    }
    std::vector<bool> flags(const std::vector<std::vector<std::int64_t>>& days, const std::vector<std::int64_t>& stocks,
                            std::size_t row) const {
        std::vector<bool> out(stocks.size());
        const std::int64_t day = date_ints_[row];
        for (std::size_t i = 0; i < stocks.size(); ++i) {
            const auto& d = days[(std::size_t)stocks[i]];
            out[i] = std::binary_search(d.begin(), d.end(), day);
        }
        return out;
    }

    const Instruments& in_;
    std::vector<std::int64_t> dates_, date_ints_;
    std::vector<std::vector<std::int64_t>> st_days_, suspended_days_;
    py::list industry_names_;
    py::object industry_name_array_;
    std::vector<std::int64_t> industry_codes_;
    std::size_t industry_cols_ = 0;
    py::object components_ = py::none();
    py::object first_, last_, dates_index_;
    py::object s_source_;
    py::object style_block_ = py::none();
    std::size_t style_first_ = 0;
    bool caps_fetched_ = false, have_caps_ = false;
    py::array_t<double> caps_;
    py::array_t<bool> cap_days_;
};

}  // namespace appraisal
