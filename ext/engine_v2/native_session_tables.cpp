// The tables the native session reads and makes (native.hpp): the instruments as labels, each
// table's columns among them, the trading days, the universe mask, and the built-in
// cross-sectional kernels run on the session's own values.
#include "engine_v2/native.hpp"

#include "engine_v2/native_memory.hpp"
#include "engine_v2/native_registry.hpp"
#include "engine_v2/tables.hpp"

#include <algorithm>
#include <cstdint>

namespace kx::native {
namespace {

// Whether the labels are a plain index held as texts or objects (where a str matches equal
// strs only).
bool labels_of_texts(py::handle labels) {
    if (Py_TYPE(labels.ptr()) != (PyTypeObject*)KX_CACHED_ATTR("pandas", "Index").ptr()) return false;
    py::object dtype = labels.attr("dtype");
    if (py::isinstance(dtype, KX_CACHED_ATTR("pandas", "StringDtype"))) return true;
    return py::isinstance<py::dtype>(dtype) && py::reinterpret_borrow<py::dtype>(dtype).kind() == 'O';
}

}  // namespace

// The instruments as the column labels of a table (what pandas makes of the list).
py::handle Session::ids_index() {
    if (!ids_index_) ids_index_ = LabelMemory::get().ids_index(ids_);
    return ids_index_;
}

bool Session::ids_unique() {
    // Asked once per list of instruments: a list of texts keeps the answer with its index, the
    // kept index's copies share its cache.
    if (ids_unique_ < 0) {
        py::handle index = ids_index();
        std::optional<bool> kept = LabelMemory::get().kept_distinct(ids_);
        ids_unique_ = (kept ? *kept : py::bool_(index.attr("is_unique")).cast<bool>()) ? 1 : 0;
    }
    return ids_unique_ == 1;
}

// Whether every instrument is a str.
bool Session::ids_are_texts() {
    if (ids_texts_ < 0) ids_texts_ = LabelMemory::all_texts(ids_) ? 1 : 0;
    return ids_texts_ == 1;
}

// Each instrument's column in the session's own values, as a table of them reads it: its own
// column, or the first of an instrument listed twice.
const std::vector<index>& Session::own_columns() {
    if (own_columns_.empty() && !ids_.empty()) {
        if (ids_unique()) {
            own_columns_.resize(ids_.size());
            for (size_t j = 0; j < own_columns_.size(); ++j) own_columns_[j] = (index)j;
        } else {
            own_columns_ = column_map(ids_index());
        }
    }
    return own_columns_;
}

// Each instrument's column among `columns` (the first of equal labels), -1 when it has none;
// tables of one load share their columns, so each set is looked up once (and kept for the
// calls that follow, LabelMemory).
const std::vector<index>& Session::column_map(py::handle columns) {
    auto known = column_maps_.find(columns.ptr());
    if (known != column_maps_.end()) return known->second;
    keep_.push_back(py::reinterpret_borrow<py::object>(columns));
    if (std::shared_ptr<const std::vector<index>> kept = LabelMemory::get().column_map(columns, ids_))
        return column_maps_.emplace(columns.ptr(), *kept).first->second;
    std::vector<index> map((size_t)ids_.size(), -1);
    // Texts among labels of texts are found by the strs themselves: the columns' labels are
    // made strs once (tolist), where is_unique and get_indexer on text indexes would make
    // new strs of every label of both sides at each call.
    const bool texts = ids_are_texts() && labels_of_texts(columns);
    if (ids_unique() && py::bool_(columns.attr("equals")(ids_index()))) {
        // The usual case: the table's columns are the instruments, in order.
        for (size_t j = 0; j < map.size(); ++j) map[j] = (index)j;
    } else if (!texts && py::bool_(columns.attr("is_unique"))) {
        auto found = kx::tables::level_codes(columns.attr("get_indexer")(ids_index()));
        std::copy(found.data(), found.data() + found.shape(0), map.begin());
    } else {
        py::dict first;
        py::list labels =
            texts ? py::list(columns.attr("tolist")()) : py::list(py::reinterpret_borrow<py::object>(columns));
        for (size_t k = 0; k < labels.size(); ++k) {
            py::int_ position(k);
            if (!PyDict_SetDefault(first.ptr(), PyList_GET_ITEM(labels.ptr(), k), position.ptr()))
                throw py::error_already_set();
        }
        for (size_t j = 0; j < map.size(); ++j) {
            PyObject* hit = PyDict_GetItemWithError(first.ptr(), PyList_GET_ITEM(ids_.ptr(), j));
            if (!hit && PyErr_Occurred()) throw py::error_already_set();
            if (hit) map[j] = PyLong_AsSsize_t(hit);
        }
    }
    LabelMemory::get().keep_column_map(columns, ids_, map);
    return column_maps_.emplace(columns.ptr(), std::move(map)).first->second;
}

// Every instrument's trading-day positions, found at the first plan (or kept from an earlier
// call over rows of the same table).
const ke::DayWindow& Session::day_window() {
    if (!positions_) {
        PositionsMemory::Found found = PositionsMemory::get().find(volume_, days_, (index)ids_.size(), 0);
        positions_ = std::move(found.positions);
        window_ = found.window;
    }
    return window_;
}

// Every instrument's trading days, from the volume table as get_mask_for reads it.
void Session::trading_days() {
    py::object volume = workspace_.attr("_trading_volume")();
    volume_ = volume.attr("to_numpy")(py::arg("dtype") = "float64");
    // A table of some days of a longer one is read in place, its columns apart.
    if (!columns_apart(volume_)) volume_ = fortran(volume_);
    days_.volume = static_cast<const double*>(volume_.data());
    days_.rows = ndays_;
    days_.column_step = column_stride(volume_, ndays_);
    days_.column = column_map(volume.attr("columns"));
}

// A built-in cross-sectional kernel run here on the operand tables, with the parameters its
// node stores bound as the kernel's own signature binds them; nothing for anything else
// (a user's kernel, parameters the binding does not take), which the node's execute runs.
std::optional<Table> Session::native_transect(py::handle factor, const std::vector<Table>& args) {
    const Classes& c = Classes::get();
    py::object kernel = transect_kernel(factor);
    if (kernel.is_none()) return std::nullopt;
    std::optional<kcs::Kernel> which = Registry::get().transect(kernel);
    if (!which) return std::nullopt;
    py::object extra, keywords;
    if (exact(factor, c.unary_transect)) {
        // kernel(table, *node._args, **node._kwargs)
        extra = factor.attr("_args");
        keywords = factor.attr("_kwargs");
    } else if (Registry::exact_type(kernel, c.partial)) {
        // partial(kernel, *args, **keywords)(*tables): fixed arguments before the tables are
        // not a form the constructors make
        if (py::len(kernel.attr("args")) != 0) return std::nullopt;
        extra = py::tuple();
        keywords = kernel.attr("keywords");
    } else {
        extra = py::tuple();
        keywords = py::dict();
    }
    if (!PyTuple_CheckExact(extra.ptr()) || !PyDict_CheckExact(keywords.ptr())) return std::nullopt;
    if ((*which == kcs::Kernel::Regression) != exact(factor, c.combined_transect)) return std::nullopt;
    if (*which != kcs::Kernel::Regression && args.size() != 1) return std::nullopt;
    std::optional<kcs::Bound> bound =
        kcs::bind(*which, py::reinterpret_borrow<py::tuple>(extra), py::reinterpret_borrow<py::dict>(keywords));
    if (!bound) return std::nullopt;
    // The session's own values are handed to the kernel as they are; frames made elsewhere
    // have their numbers read once.
    std::vector<py::object> tables;
    for (const Table& table : args) {
        if (table.own())
            tables.push_back(table.values);
        else if (kx::tables::is_dataframe(table.frame))
            tables.push_back(table.frame);
        else
            return std::nullopt;
    }
    const bool industry = bound->kernel == kcs::Kernel::IndustryNeutralize || bound->kernel == kcs::Kernel::Fillna;
    if (industry && args[0].own()) {
        tables[0] = frame(args[0]);  // the industry kernels read the instruments and the last day off the table
    } else if (bound->kernel != kcs::Kernel::Regression && !industry && !args[0].own()) {
        py::object numbers = kcs::numeric_values(tables[0]);
        if (!numbers.is_none())
            tables[0] = numbers;
        else if (bound->kernel == kcs::Kernel::Rank)
            return std::nullopt;
    }
    // The industry kernels match the client's answer to the instruments, the table's columns.
    const bool labels_at_hand = industry && args[0].own() && ids_are_texts() && ids_unique();
    py::array values = kcs::compute(*bound, tables, labels_at_hand ? &ids_ : nullptr);
    // The result has the first operand's labels.
    if (args[0].own()) return Table::of_values(std::move(values));
    return Table::of_frame(kx::frame_of(values, args[0].frame.attr("index"), args[0].frame.attr("columns")));
}

// The table masked with the universe (NaN outside it), as DataFrame.where does it.
Table Session::mask_with_universe(const Table& table, py::handle mask) {
    auto by_pandas = [&] { return Table::of_frame(frame(table).attr("where")(mask)); };
    py::array values;
    if (table.own()) {
        if (!same_universe_columns(mask)) return by_pandas();
        values = py::reinterpret_borrow<py::array>(table.values);
    } else {
        if (!kx::tables::is_dataframe(table.frame) || !py::bool_(table.frame.attr("index").attr("equals")(index_)) ||
            !py::bool_(table.frame.attr("columns").attr("equals")(mask.attr("columns"))))
            return by_pandas();
        values = table.frame.attr("to_numpy")();
    }
    if (!values.dtype().is(py::dtype::of<double>())) return by_pandas();
    values = fortran(values);
    if (!universe_) aligned_universe(mask);
    const index n = (index)ids_.size();
    auto out = kx::tables::new_matrix(ndays_, n, kx::tables::NaN);
    double* o = out.mutable_data();
    const double* in = static_cast<const double*>(values.data());
    const std::uint8_t* inside = universe_->data();
    for (index k = 0; k < ndays_ * n; ++k)
        if (inside[k]) o[k] = in[k];
    if (table.own()) return Table::of_values(std::move(out));
    return Table::of_frame(kx::frame_of(out, index_, table.frame.attr("columns")));
}

// Whether the universe mask's columns are the instruments (asked once).
bool Session::same_universe_columns(py::handle mask) {
    if (universe_columns_ < 0) universe_columns_ = py::bool_(ids_index().attr("equals")(mask.attr("columns"))) ? 1 : 0;
    return universe_columns_ == 1;
}

// The universe mask over the workspace's days and the instruments' columns (false where the
// mask has no row).
void Session::aligned_universe(py::handle mask) {
    const index n = (index)ids_.size();
    auto aligned = std::make_unique<std::vector<std::uint8_t>>((size_t)(ndays_ * n), 0);
    py::array_t<Py_ssize_t> rows = kx::tables::level_codes(index_.attr("get_indexer")(mask.attr("index")));
    py::array m = py::module_::import("numpy").attr("asfortranarray")(mask.attr("to_numpy")(py::arg("dtype") = "bool"));
    const bool* mv = static_cast<const bool*>(m.data());
    const index mask_rows = (index)py::len(mask.attr("index"));
    for (index r = 0; r < mask_rows; ++r) {
        const Py_ssize_t row = rows.data()[r];
        if (row < 0) continue;
        for (index j = 0; j < n; ++j) (*aligned)[j * ndays_ + row] = mv[j * mask_rows + r];
    }
    universe_ = std::move(aligned);
}

}  // namespace kx::native
