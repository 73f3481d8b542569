// The built-in cross-sectional kernels, as both kestrium.transect (its Python-callable kernels) and
// the evaluation engine (natively, on the tables it holds) run them: one row each in the table
// below, one parameter binding and one computation over core/transect/kernels.hpp.
//
//   X(Kernel, name, pure)   `kestrium.transect.<name>` is the kernel; a pure kernel's result
//                           depends only on its tables and parameters (the industry kernels ask
//                           the data client for the industries at every call).
#pragma once

#include "common/float_table.hpp"
#include "common/kept_entries.hpp"
#include "common/pyhelpers.hpp"
#include "core/transect/kernels.hpp"
#include "core/transect/regression.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#define KESTRIUM_CROSS_SECTION_KERNELS(X)               \
    X(Rank, "rank", true)                               \
    X(Scale, "scale", true)                             \
    X(Demean, "demean", true)                           \
    X(Zscore, "zscore", true)                           \
    X(Quantile, "quantile", true)                       \
    X(Top, "top", true)                                 \
    X(Bottom, "bottom", true)                           \
    X(Regression, "regression", true)                   \
    X(IndustryNeutralize, "industry_neutralize", false) \
    X(Fillna, "fillna", false)

namespace kx::cross_section {
namespace py = pybind11;
namespace kt = kestrium::transect;

enum class Kernel : std::uint8_t {
#define KESTRIUM_CROSS_SECTION_NAME(kernel, ...) kernel,
    KESTRIUM_CROSS_SECTION_KERNELS(KESTRIUM_CROSS_SECTION_NAME)
#undef KESTRIUM_CROSS_SECTION_NAME
};

using kx::float_table;
using kx::FloatTable;
using kx::new_table;
using kx::numeric_values;

// ------------------------------------------------------------------ parameters

inline double as_double(py::handle value) {
    double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

inline bool parse_rank_method(py::handle method, kt::RankMethod* out) {
    if (!PyUnicode_Check(method.ptr())) return false;
    const std::string name = method.cast<std::string>();
    if (name == "average")
        *out = kt::RankMethod::Average;
    else if (name == "min")
        *out = kt::RankMethod::Min;
    else if (name == "max")
        *out = kt::RankMethod::Max;
    else if (name == "first")
        *out = kt::RankMethod::First;
    else if (name == "dense")
        *out = kt::RankMethod::Dense;
    else
        return false;
    return true;
}

// A kernel with its parameters read.
struct Bound {
    explicit Bound(Kernel k) : kernel(k) {}
    Kernel kernel;
    kt::RankMethod method = kt::RankMethod::Average;
    bool ascending = true;
    double number = 0.0;  // scale's target, top/bottom's limit (a fraction when pct)
    long long bins = 0;
    bool pct = false;
    bool add_const = true;
    py::object source;  // industry classification source
};

// The rank kernel's keywords; nothing when the request is one the table's own rank answers
// (other keywords or values).
inline std::optional<Bound> bind_rank(const py::dict& kwargs) {
    Bound b(Kernel::Rank);
    for (auto item : kwargs) {
        if (!PyUnicode_Check(item.first.ptr())) return std::nullopt;
        const std::string key = item.first.cast<std::string>();
        if (key == "method") {
            if (!parse_rank_method(item.second, &b.method)) return std::nullopt;
        } else if (key == "ascending" && PyBool_Check(item.second.ptr())) {
            b.ascending = item.second.ptr() == Py_True;
        } else {
            return std::nullopt;
        }
    }
    return b;
}

inline Bound bind_scale(py::handle to) {
    Bound b(Kernel::Scale);
    b.number = as_double(to);
    return b;
}

// The group numbers are the integers 1..bins: a bins that is not an integer is refused the way
// range() refuses it.
inline Bound bind_quantile(py::handle bins, py::handle ascending) {
    PyObject* index = PyNumber_Index(bins.ptr());
    if (!index) throw py::error_already_set();
    const long long count = PyLong_AsLongLong(index);
    Py_DECREF(index);
    if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
    Bound b(Kernel::Quantile);
    b.bins = count;
    b.ascending = kx::truthy(ascending);
    return b;
}

inline Bound bind_select(Kernel kernel, py::handle threshold, py::handle pct) {
    Bound b(kernel);
    b.pct = kx::truthy(pct);
    b.number = b.pct ? as_double(threshold) / 100.0 : as_double(threshold);
    return b;
}

inline Bound bind_plain(Kernel kernel) { return Bound(kernel); }

inline Bound bind_industry(Kernel kernel, py::handle source) {
    Bound b(kernel);
    b.source = py::reinterpret_borrow<py::object>(source);
    return b;
}

inline Bound bind_regression(py::handle add_const) {
    Bound b(Kernel::Regression);
    b.add_const = kx::truthy(add_const);
    return b;
}

// The parameters of kernel `kernel` called as kernel(tables..., *args, **kwargs), bound the way
// its Python signature binds them (defaults included); nothing for anything else (a missing,
// repeated or unknown argument), which the Python call then reports.
inline std::optional<Bound> bind(Kernel kernel, const py::tuple& args, const py::dict& kwargs) {
    struct Parameter {
        const char* name;
        py::object fallback;
    };
    auto read = [&](std::vector<Parameter> parameters) -> std::optional<std::vector<py::object>> {
        if ((size_t)args.size() > parameters.size()) return std::nullopt;
        std::vector<py::object> values;
        size_t used = 0;
        for (size_t i = 0; i < parameters.size(); ++i) {
            PyObject* given = PyDict_GetItemString(kwargs.ptr(), parameters[i].name);
            if (i < (size_t)args.size()) {
                if (given) return std::nullopt;
                values.push_back(args[i]);
            } else if (given) {
                values.push_back(py::reinterpret_borrow<py::object>(given));
                ++used;
            } else {
                values.push_back(parameters[i].fallback);
            }
        }
        if (used != (size_t)kwargs.size()) return std::nullopt;
        return values;
    };
    const py::str citics("citics_2019");
    switch (kernel) {
        case Kernel::Rank:
            if (args.size()) return std::nullopt;
            return bind_rank(kwargs);
        case Kernel::Scale:
            if (auto v = read({{"to", py::int_(1)}})) return bind_scale((*v)[0]);
            return std::nullopt;
        case Kernel::Demean:
        case Kernel::Zscore:
            if (args.size() || kwargs.size()) return std::nullopt;
            return bind_plain(kernel);
        case Kernel::Quantile:
            if (auto v = read({{"bins", py::int_(5)}, {"ascending", py::bool_(true)}}))
                return bind_quantile((*v)[0], (*v)[1]);
            return std::nullopt;
        case Kernel::Top:
        case Kernel::Bottom:
            if (auto v = read({{"threshold", py::int_(50)}, {"pct", py::bool_(false)}}))
                return bind_select(kernel, (*v)[0], (*v)[1]);
            return std::nullopt;
        case Kernel::IndustryNeutralize:
        case Kernel::Fillna:
            if (auto v = read({{"source", citics}})) return bind_industry(kernel, (*v)[0]);
            return std::nullopt;
        case Kernel::Regression:
            if (args.size()) return std::nullopt;
            if (auto v = read({{"add_const", py::bool_(true)}})) return bind_regression((*v)[0]);
            return std::nullopt;
    }
    return std::nullopt;
}

// ------------------------------------------------------------------ industry numbering

// The group numbers of a table's columns (see industry_groups) and what they were asked for.  A
// client offering industry_answer_key (an optional call) answers get_instrument_industry the same
// for the same ids, source and day while that call answers the same object: the numbers made from
// one answer are kept under it and handed out again.  The key is held weakly (a key that has gone
// never matches), the columns as the Index they are (immutable).
struct IndustryNumbering {
    py::weakref key;
    std::string source;
    std::int64_t day = 0;  // nanoseconds since 1970 of a day without a time zone
    py::object columns;
    std::vector<std::int32_t> group;
    std::int32_t groups = 0;
};

// The numbering a call would keep, without its numbers; nothing when the call is not one whose
// answer can be kept (another kind of client, a day that is not a plain Timestamp, a source that is
// not a text, columns that are not a plain Index).  Nothing too when a look here fails: the call
// then asks the client as any other does, which reports what is wrong.
inline std::optional<IndustryNumbering> industry_question(py::handle client, py::handle source, py::handle latest_date,
                                                          py::handle columns) {
    auto exactly = [](py::handle value, py::handle type) { return Py_TYPE(value.ptr()) == (PyTypeObject*)type.ptr(); };
    if (!PyUnicode_CheckExact(source.ptr()) || !exactly(latest_date, KX_CACHED_ATTR("pandas", "Timestamp")) ||
        !exactly(columns, KX_CACHED_ATTR("pandas", "Index")))
        return std::nullopt;
    try {
        if (!latest_date.attr("tz").is_none()) return std::nullopt;
        py::object answer_key = py::getattr(client, "industry_answer_key", py::none());
        if (answer_key.is_none()) return std::nullopt;
        py::object key = answer_key();
        if (key.is_none() || !PyType_SUPPORTS_WEAKREFS(Py_TYPE(key.ptr()))) return std::nullopt;
        IndustryNumbering question;
        question.key = py::weakref(key);
        question.source = source.cast<std::string>();
        question.day = latest_date.attr("value").cast<std::int64_t>();  // raises beyond nanoseconds' years
        question.columns = py::reinterpret_borrow<py::object>(columns);
        return question;
    } catch (py::error_already_set&) {
        return std::nullopt;
    } catch (py::cast_error&) {
        return std::nullopt;
    }
}

// The numberings kept, process-wide by the rule of kx::KeptEntries (a lookup walks a copy of the
// list, since comparing columns may let another thread change the list meanwhile).
class IndustryNumberings {
  public:
    static constexpr std::size_t kKept = 8;

    static std::shared_ptr<const IndustryNumbering> find(const IndustryNumbering& question) {
        return entries().find([&](const IndustryNumbering& k) {
            return k.day == question.day && k.source == question.source && alive_and_same(k.key, question.key) &&
                   same_columns(k.columns, question.columns);
        });
    }

    static void keep(IndustryNumbering numbering) {
        entries().keep(std::make_shared<const IndustryNumbering>(std::move(numbering)));
    }

  private:
    // Never destroyed: its Python references must not be released after the interpreter ends.
    static KeptEntries<IndustryNumbering>& entries() {
        static auto* list = new KeptEntries<IndustryNumbering>(kKept);
        return *list;
    }

    static bool alive_and_same(const py::weakref& kept, const py::weakref& asked) {
        PyObject* target = PyWeakref_GetObject(kept.ptr());
        return target != Py_None && target == PyWeakref_GetObject(asked.ptr());
    }

    // Equal labels of the same type in the same order ask the client the same question.
    static bool same_columns(const py::object& kept, const py::object& asked) {
        if (kept.is(asked)) return true;
        return py::bool_(kept.attr("dtype").equal(asked.attr("dtype"))) && py::bool_(kept.attr("equals")(asked));
    }
};

// The row of each of `ids` (distinct) among `answer_ids`, an index of objects that lists some of
// them in their order, as a client answers for the ids asked (the answer's rows are then found by
// one walk, without an index of the ids); nothing when the answer is not such a list.
inline std::optional<std::vector<std::int64_t>> rows_in_order(py::handle answer_ids, const py::list& ids) {
    py::object dtype = answer_ids.attr("dtype");
    if (!py::isinstance<py::dtype>(dtype) || py::reinterpret_borrow<py::dtype>(dtype).kind() != 'O')
        return std::nullopt;
    py::array labels = answer_ids.attr("values");
    if (labels.ndim() != 1) return std::nullopt;
    const Py_ssize_t n = labels.shape(0), step = labels.strides(0);
    const char* data = static_cast<const char*>(labels.data());
    std::vector<std::int64_t> rows((std::size_t)PyList_GET_SIZE(ids.ptr()), -1);
    Py_ssize_t r = 0;
    for (std::size_t j = 0; j < rows.size() && r < n; ++j) {
        PyObject* label = *reinterpret_cast<PyObject* const*>(data + r * step);
        PyObject* id = PyList_GET_ITEM(ids.ptr(), (Py_ssize_t)j);
        int same = label == id ? 1 : PyObject_RichCompareBool(label, id, Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (same) rows[j] = r++;
    }
    // Every row matched an id of its own: the ids being distinct, no other id is in the answer.
    if (r != n) return std::nullopt;
    return rows;
}

// pandas.factorize of names held as Arrow text (pandas' str dtype): one number per distinct name in
// order of first appearance, -1 for a missing one, and how many names there are.  The text is
// read where Arrow keeps it, each name's bytes once; converting it to strs first costs more than
// the numbering.  Nothing for another layout.
inline std::optional<std::pair<std::vector<std::int64_t>, std::int32_t>> number_arrow_names(py::handle names) {
    py::object array = names.attr("array");
    if (!py::hasattr(array, "__arrow_array__")) return std::nullopt;
    py::object chunked = array.attr("__arrow_array__")();
    if (!py::hasattr(chunked, "chunks")) return std::nullopt;
    std::vector<std::int64_t> codes;
    codes.reserve(py::len(names));
    std::unordered_map<std::string_view, std::int64_t> numbers;
    for (py::handle chunk : chunked.attr("chunks")) {
        if (py::str(chunk.attr("type")).cast<std::string>() != "large_string") return std::nullopt;
        py::list buffers = chunk.attr("buffers")();
        if (buffers.size() != 3 || buffers[1].is_none()) return std::nullopt;
        auto address = [](py::handle buffer) -> const std::uint8_t* {
            return buffer.is_none()
                       ? nullptr
                       : reinterpret_cast<const std::uint8_t*>(buffer.attr("address").cast<std::uintptr_t>());
        };
        const std::uint8_t* valid = address(buffers[0]);
        const std::uint8_t* offsets = address(buffers[1]);
        const char* text = reinterpret_cast<const char*>(address(buffers[2]));
        const std::int64_t first = chunk.attr("offset").cast<std::int64_t>();
        const std::int64_t n = (std::int64_t)py::len(chunk);
        for (std::int64_t i = first; i < first + n; ++i) {
            if (valid && !((valid[i >> 3] >> (i & 7)) & 1)) {
                codes.push_back(-1);
                continue;
            }
            std::int64_t begin, end;
            std::memcpy(&begin, offsets + 8 * i, 8);
            std::memcpy(&end, offsets + 8 * (i + 1), 8);
            const std::string_view name =
                end > begin ? std::string_view(text + begin, (std::size_t)(end - begin)) : std::string_view();
            codes.push_back(numbers.emplace(name, (std::int64_t)numbers.size()).first->second);
        }
    }
    if (codes.size() != py::len(names)) return std::nullopt;
    return std::make_pair(std::move(codes), (std::int32_t)numbers.size());
}

// Industry tags of the table's columns on its last date, as group numbers per column.  Columns the
// data client gives no industry share one group of their own.  The client's answer is numbered
// once (pandas.factorize: one number per name, -1 for a missing one) and each column takes the
// number of its row in the answer (Index.get_indexer, -1 for a column the answer leaves out).
// `distinct_ids`, when given, is the columns' labels as a list of distinct strs (a caller that
// has them at hand spares reading them back from the columns).
inline std::vector<std::int32_t> industry_groups(py::handle df, py::handle source, std::int32_t* groups,
                                                 const py::list* distinct_ids = nullptr) {
    py::module_ client = py::module_::import("norvane");
    py::object index = df.attr("index");
    py::object latest_date = index[py::int_(-1)];
    py::object columns = df.attr("columns");
    std::optional<IndustryNumbering> question = industry_question(client, source, latest_date, columns);
    if (question) {
        if (std::shared_ptr<const IndustryNumbering> kept = IndustryNumberings::find(*question)) {
            *groups = kept->groups;
            return kept->group;
        }
    }
    // (A copy of the caller's list: the client may keep what it is given.)
    py::object ids = distinct_ids ? py::reinterpret_steal<py::object>(
                                        PyList_GetSlice(distinct_ids->ptr(), 0, PyList_GET_SIZE(distinct_ids->ptr())))
                                  : columns.attr("tolist")();
    if (!ids) throw py::error_already_set();
    py::object answer =
        client.attr("get_instrument_industry")(ids, py::arg("source") = source, py::arg("date") = latest_date);
    py::object tags = answer[py::str("first_industry_name")];
    // Names held as text (pandas' str dtype) are numbered where they lie, or as the objects they
    // are: the numbers of pandas.factorize without the Arrow kernel, whose first use in a process
    // costs a few milliseconds.
    using Codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
    Codes codes;
    std::int32_t named = 0;
    std::optional<std::pair<std::vector<std::int64_t>, std::int32_t>> text_numbers;
    const bool text = py::isinstance(py::getattr(tags, "dtype", py::none()), KX_CACHED_ATTR("pandas", "StringDtype"));
    if (text) text_numbers = number_arrow_names(tags);
    if (!text_numbers) {
        py::object names = text ? tags.attr("to_numpy")(py::arg("dtype") = "object") : tags;
        py::tuple numbered = KX_CACHED_ATTR("pandas", "factorize")(names);
        codes = Codes::ensure(numbered[0]);
        if (!codes) throw py::error_already_set();
        named = (std::int32_t)py::len(numbered[1]);
    } else {
        named = text_numbers->second;
    }
    // Text columns are matched against an index of objects as objects: get_indexer would convert
    // them once more, to the objects listed just above.
    py::object answer_ids = tags.attr("index");
    std::optional<std::vector<std::int64_t>> walked;
    if (distinct_ids) walked = rows_in_order(answer_ids, py::reinterpret_borrow<py::list>(ids));
    Codes rows;
    if (!walked) {
        py::object targets = columns;
        py::object answer_type = answer_ids.attr("dtype");
        if (py::isinstance<py::dtype>(answer_type) && py::reinterpret_borrow<py::dtype>(answer_type).kind() == 'O' &&
            py::isinstance(columns.attr("dtype"), KX_CACHED_ATTR("pandas", "StringDtype")))
            targets = KX_CACHED_ATTR("pandas", "Index")(ids, py::arg("dtype") = "object");
        rows = Codes::ensure(answer_ids.attr("get_indexer")(targets));
        if (!rows) throw py::error_already_set();
    }
    const std::int64_t* code = text_numbers ? text_numbers->first.data() : codes.data();
    const std::int64_t* row = walked ? walked->data() : rows.data();

    std::vector<std::int32_t> group(walked ? walked->size() : (std::size_t)rows.size());
    bool untagged = false;
    for (std::size_t j = 0; j < group.size(); ++j) {
        const std::int64_t number = row[j] < 0 ? -1 : code[row[j]];
        untagged |= number < 0;
        group[j] = number < 0 ? named : (std::int32_t)number;
    }
    *groups = named + (untagged ? 1 : 0);
    if (question) {
        question->group = group;
        question->groups = *groups;
        IndustryNumberings::keep(std::move(*question));
    }
    return group;
}

// ------------------------------------------------------------------ computation

// The kernel's values over `tables` (the factor value tables, dates x instruments): a new
// column-major matrix of the first table's shape, float64 (int64 flags for top and bottom).
inline py::array compute(const Bound& b, const std::vector<py::object>& tables,
                         const py::list* distinct_ids = nullptr) {
    if (b.kernel == Kernel::Regression) {
        FloatTable y = float_table(tables[0]);
        std::vector<FloatTable> xs;
        xs.reserve(tables.size() - 1);
        for (size_t i = 1; i < tables.size(); ++i) {
            xs.push_back(float_table(tables[i]));
            const kt::TableIn& v = xs.back().view;
            if (v.rows != y.view.rows || v.cols != y.view.cols)
                kx::raise_value_error(kx::format("CS_REGRESSION: every table must have the shape of Y {}, got {}",
                                                 py::make_tuple(y.view.rows, y.view.cols),
                                                 py::make_tuple(v.rows, v.cols)));
        }
        if (xs.empty() && !b.add_const && y.view.rows > 0) kx::raise_value_error("need at least one array to stack");
        std::vector<kt::TableIn> views;
        for (const FloatTable& x : xs) views.push_back(x.view);
        auto [out, view] = new_table<double>(y.view.rows, y.view.cols);
        {
            py::gil_scoped_release release;
            kt::regression_residual_table(y.view, views.data(), (int)views.size(), b.add_const, view);
        }
        return out;
    }
    const bool industry = b.kernel == Kernel::IndustryNeutralize || b.kernel == Kernel::Fillna;
    std::vector<std::int32_t> group;
    std::int32_t groups = 0;
    if (industry) group = industry_groups(tables[0], b.source, &groups, distinct_ids);
    FloatTable in = float_table(tables[0]);
    if (industry && (std::size_t)in.view.cols != group.size())
        kx::raise_value_error("industry tags do not match the table's columns");
    if (b.kernel == Kernel::Top || b.kernel == Kernel::Bottom) {
        auto [out, view] = new_table<std::int64_t>(in.view.rows, in.view.cols);
        {
            py::gil_scoped_release release;
            kt::select_table(in.view, b.kernel == Kernel::Top ? kt::SelectEnd::Top : kt::SelectEnd::Bottom, b.number,
                             b.pct, view);
        }
        return out;
    }
    auto [out, view] = new_table<double>(in.view.rows, in.view.cols);
    {
        py::gil_scoped_release release;
        switch (b.kernel) {
            case Kernel::Rank:
                kt::rank_table(in.view, b.method, b.ascending, true, view);
                break;
            case Kernel::Scale:
                kt::scale_table(in.view, b.number, view);
                break;
            case Kernel::Demean:
                kt::demean_table(in.view, view);
                break;
            case Kernel::Zscore:
                kt::zscore_table(in.view, view);
                break;
            case Kernel::Quantile:
                kt::quantile_table(in.view, b.bins, b.ascending, view);
                break;
            case Kernel::IndustryNeutralize:
                kt::group_demean_table(in.view, group.data(), groups, view);
                break;
            case Kernel::Fillna:
                kt::group_fillna_table(in.view, group.data(), groups, view);
                break;
            default:
                break;
        }
    }
    return out;
}

}  // namespace kx::cross_section
