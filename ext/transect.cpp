// kestrium.transect: cross-sectional (per-date) nodes, their constructors and table kernels.
//
// The node classes are plain Python types (users subclass them freely); the table kernels convert
// the factor value table to a float64 matrix once, run the per-date kernels of core/ with the GIL
// released, and wrap the result in a new table with the input's dates and columns.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/float_table.hpp"
#include "common/doc.hpp"
#include "common/pyhelpers.hpp"
#include "transect_docs.hpp"
#include "common/cross_section_kernels.hpp"

namespace py = pybind11;

namespace {

// ------------------------------------------------------------------ docstrings

using namespace transect_docs;

// ------------------------------------------------------------------ kernels

namespace kcs = kx::cross_section;
using kx::frame_like;

// The kernel's values over one table, as a table like it.
py::object run(const kcs::Bound& bound, py::object df) { return frame_like(kcs::compute(bound, {df}), df); }

// Ranks across the columns of each date, on the native path when it can and otherwise through the
// table's own rank. The native path needs two things at once: bind_rank must accept the keywords
// and the table must be numeric.
py::object rank_kernel(py::object df, py::kwargs kwargs) {
    // The native ranking covers the method and direction RANK stores; any other request (other
    // keywords, other values, non-numeric columns) is answered by the table's own rank.
    std::optional<kcs::Bound> bound = kcs::bind_rank(kwargs);
    // None stands for both refusals, keywords that did not bind and a table that is not numeric.
    // Past the next test bound is therefore sure to hold a value, which the dereference in the
    // last line needs.
    py::object values = bound ? kcs::numeric_values(df) : py::object(py::none());
    // axis=1 ranks within a row, and pct=True turns ranks into fractions: 10, 30, 20 give 1/3, 1,
    // 2/3. Both are fixed here, so a caller who also passes axis or pct gets a TypeError for the
    // repeated keyword.
    if (values.is_none()) return df.attr("rank")(py::arg("axis") = 1, py::arg("pct") = true, **kwargs);
    return run(*bound, df);
}

// Bins a series by quantile and hands the series back unbinned if qcut raises. That happens, for
// example, when repeated values make bin edges coincide: 1, 1, 1, 2 in four bins has the edges 1,
// 1, 1, 1.25, 2. Any Python error takes this path, so a result identical to the input can mean
// that nothing was binned.
py::object cut_wrapper(py::object s, py::object bins, py::object labels) {
    try {
        return KX_CACHED_ATTR("pandas", "qcut")(s, bins, labels);
    } catch (py::error_already_set&) {
        // Constructing error_already_set took the pending error out of the interpreter, so a
        // normal return leaves no exception behind.
        return s;
    }
}

// Y goes first because position alone tells the kernel which table is the dependent one, and the
// result takes its dates and columns from Y. The number of X tables is not checked here;
// CS_REGRESSION_RESIDUAL does that when it builds the node.
py::object regression_kernel(py::object Y, py::args X, py::object add_const) {
    kcs::Bound bound = kcs::bind_regression(add_const);
    std::vector<py::object> tables{Y};
    for (py::handle x : X) tables.push_back(py::reinterpret_borrow<py::object>(x));
    return frame_like(kcs::compute(bound, tables), Y);
}

// The industry classification sources the constructors accept, compared in this order.
void check_industry_source(py::handle source) {
    // Matching is Python equality on the whole string, so "citics" and "citics_2019" are separate
    // sources and neither stands in for the other.
    for (const char* known : {"sws", "citics", "citics_2019", "jy"})
        if (source.equal(py::str(known))) return;
    // A bad source is refused with an assertion, unlike the value errors that RANK, SCALE and
    // QUANTILE raise.
    kx::raise_assertion();
}

// The modules and names the module exposes as its own attributes, then its public surface; returns
// the node base the classes build on.
py::object bind_imports(py::module_& m) {
    // These become ordinary module attributes, as import statements in a Python module would make
    // them, and __all__ keeps them out of star imports. bind_regression reads partial back, so
    // this function has to run before it.
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    py::module_ collections = py::module_::import("collections");
    py::module_ functools = py::module_::import("functools");
    m.attr("defaultdict") = collections.attr("defaultdict");
    m.attr("partial") = functools.attr("partial");
    py::object abstract_factor = py::module_::import("kestrium.interface").attr("AbstractFactor");
    m.attr("AbstractFactor") = abstract_factor;
    m.attr("__all__") = py::list(py::make_tuple("RANK", "SCALE", "DEMEAN", "CS_ZSCORE", "QUANTILE", "TOP", "BOTTOM",
                                                "INDUSTRY_NEUTRALIZE", "CS_REGRESSION_RESIDUAL", "CS_FILLNA"));
    return abstract_factor;
}

// Carries the two classes to the later binders: unary for one-table operators, base as the parent
// of the several-table node.
struct NodeClasses {
    py::object base, unary;
};

// CrossSectionalFactor and UnaryCrossSectionalFactor, the node of one table and a kernel.
NodeClasses bind_node_classes(py::module_& m, py::object abstract_factor) {
    // In this base class expr and dependencies work as they stand, while execute and sub_factors
    // raise NotImplementedError until a subclass supplies them.
    py::object base = kx::make_class(m, "CrossSectionalFactor", py::make_tuple(abstract_factor), CROSS_SECTIONAL_DOC);
    kx::def_method(base, "__hash__", [](py::object self) { return kx::identity_hash(self); });
    kx::def_method(
        base, "execute",
        [](py::object self, py::args factors) -> py::object {
            // The exception is set first because error_already_set picks up whatever is pending
            // and carries it through C++ to the Python caller.
            PyErr_SetNone(PyExc_NotImplementedError);
            throw py::error_already_set();
        },
        kx::doc("execute(self, *factors)"));
    // As a property this raises on mere access. NotImplementedError is not an AttributeError, so
    // hasattr lets it through instead of answering False.
    kx::def_property(base, "sub_factors", [](py::object self) -> py::object {
        PyErr_SetNone(PyExc_NotImplementedError);
        throw py::error_already_set();
    });
    // Here and in dependencies the node names itself, so it presents itself as one unit; its
    // inputs are reached through sub_factors.
    kx::def_property(base, "expr", [](py::object self) { return self; });
    kx::def_property(base, "dependencies", [](py::object self) { return py::list(py::make_tuple(self)); });

    // ---------------------------------------------------------------- UnaryCrossSectionalFactor
    py::object unary = kx::make_class(m, "UnaryCrossSectionalFactor", py::make_tuple(base),
                                      kx::doc("UnaryCrossSectionalFactor(func, factor, *args, **kwargs)", UNARY_DOC));
    // Stores the kernel, its one input and the extras without checking or computing anything.
    // Extras keep the form in which they were passed: positional ones go to _args, keywords to
    // _kwargs.
    kx::def_method(
        unary, "__init__",
        [](py::object self, py::object func, py::object factor, py::args args, py::kwargs kwargs) {
            py::setattr(self, "_func", func);
            py::setattr(self, "_factor", factor);
            py::setattr(self, "_args", py::tuple(args));
            py::setattr(self, "_kwargs", py::dict(kwargs));
        },
        py::arg("func"), py::arg("factor"));
    // The kernel must have a __name__. RANK over the close leaf prints as CrossSectional(rank,
    // Factor('close')), without the stored extras.
    kx::def_method(unary, "__repr__", [](py::object self) {
        return kx::format("CrossSectional({}, {!r})", self.attr("_func").attr("__name__"), self.attr("_factor"));
    });
    kx::def_method(
        unary, "execute",
        [](py::object self, py::args factors) {
            // Tables first, then the stored extras; the keywords are copied so a kernel that edits
            // its keyword dictionary leaves the node as it was.
            py::tuple call_args =
                py::reinterpret_steal<py::tuple>(PySequence_Concat(factors.ptr(), py::tuple(self.attr("_args")).ptr()));
            // Stealing a null pointer raises nothing by itself, so a failed concatenation has to
            // be caught here before the tuple is used.
            if (!call_args) throw py::error_already_set();
            py::dict call_kwargs(self.attr("_kwargs"));
            return kx::steal_or_throw(PyObject_Call(self.attr("_func").ptr(), call_args.ptr(), call_kwargs.ptr()));
        },
        kx::doc("execute(self, *factors)"));
    kx::def_property(unary, "sub_factors",
                     [](py::object self) { return py::list(py::make_tuple(self.attr("_factor"))); });
    // A per-date kernel adds no shift of its own, so the input's value is passed on, read afresh
    // at each access.
    kx::def_property(unary, "shift", [](py::object self) { return self.attr("_factor").attr("shift"); });
    return {base, unary};
}

// The one-table kernels and their node constructors, RANK through INDUSTRY_NEUTRALIZE.
void bind_unary_operators(py::module_& m, py::object unary) {
    // The kernels carried by the nodes: reprs show their __name__, and the evaluation engine knows
    // them by identity.
    py::object rank = m.def("rank", &rank_kernel, py::arg("df"), RANK_KERNEL_DOC).attr("rank");
    // Checks its arguments when the node is built, so a mistake shows up before any evaluation. It
    // is stricter than the kernel, which leaves unusual requests to the table's own rank.
    m.def(
        "RANK",
        [unary, rank](py::object factor, py::object method, py::object ascending) {
            bool known = false;
            for (const char* name : {"average", "min", "max", "first", "dense"})
                if (!known && method.equal(py::str(name))) known = true;
            if (!known)
                kx::raise_value_error(
                    kx::format("invalid method value({}), valid: {}", method, "first, min, max, average, dense"));
            // Only a real Python bool passes; 1 and numpy.bool_ are refused although they can be
            // truthy.
            if (!PyBool_Check(ascending.ptr()))
                kx::raise_value_error(kx::format("invalid ascending value({}), should be True/False", ascending));
            return unary(rank, factor, py::arg("method") = method, py::arg("ascending") = ascending);
        },
        py::arg("factor"), py::arg("method") = "average", py::arg("ascending") = true,
        kx::doc("RANK(factor, method='average', ascending=True)", RANK_DOC));

    // m.def returns the module, so the attribute is read back to get the function object itself.
    // That same object becomes _func in the SCALE nodes, which keeps recognition by identity
    // working.
    py::object scale = m.def(
                            "scale",
                            [](py::object df, py::object to) {
                                // the table is read first: a table that cannot be read fails before a bad target
                                kcs::float_table(df);
                                return run(kcs::bind_scale(to), df);
                            },
                            py::arg("df"), py::arg("to") = 1, SCALE_KERNEL_DOC)
                           .attr("scale");
    m.def(
        "SCALE",
        [unary, scale](py::object factor, py::object to) {
            // The comparison is Python's own, so 0.5 passes, 0 fails, and a value that cannot be
            // compared with an integer raises here.
            if (to <= py::int_(0)) kx::raise_value_error("scale target should be greater than 0");
            return unary(scale, factor, py::arg("to") = to);
        },
        py::arg("factor"), py::arg("to") = 1, kx::doc("SCALE(factor, to=1)", SCALE_DOC));

    // This kernel has no options, so bind_plain needs only the enumerator and the node's extras
    // stay empty. zscore follows the same pattern with another enumerator.
    py::object demean = m.def(
                             "demean", [](py::object df) { return run(kcs::bind_plain(kcs::Kernel::Demean), df); },
                             py::arg("df"), DEMEAN_KERNEL_DOC)
                            .attr("demean");
    m.def(
        "DEMEAN", [unary, demean](py::object factor) { return unary(demean, factor); }, py::arg("factor"),
        kx::doc("DEMEAN(factor)", DEMEAN_DOC));

    py::object zscore = m.def(
                             "zscore", [](py::object df) { return run(kcs::bind_plain(kcs::Kernel::Zscore), df); },
                             py::arg("df"), ZSCORE_KERNEL_DOC)
                            .attr("zscore");
    m.def(
        "CS_ZSCORE", [unary, zscore](py::object factor) { return unary(zscore, factor); }, py::arg("factor"),
        kx::doc("CS_ZSCORE(factor)", ZSCORE_DOC));

    // A standalone helper: the quantile kernel below binds through bind_quantile and does not call
    // it.
    m.def("cut_wrapper", &cut_wrapper, py::arg("s"), py::arg("bins"), py::arg("labels"));
    py::object quantile = m.def(
                               "quantile",
                               [](py::object df, py::object bins, py::object ascending) {
                                   return run(kcs::bind_quantile(bins, ascending), df);
                               },
                               py::arg("df"), py::arg("bins") = 5, py::arg("ascending") = true, QUANTILE_KERNEL_DOC)
                              .attr("quantile");
    m.def(
        "QUANTILE",
        [unary, quantile](py::object factor, py::object bins, py::object ascending) {
            // The smallest integer accepted is 1. The check belongs to the constructor; a direct
            // call to the kernel goes straight to bind_quantile.
            if (bins <= py::int_(0)) kx::raise_value_error(kx::format("bins should be greater than 0, got {}", bins));
            return unary(quantile, factor, py::arg("bins") = bins, py::arg("ascending") = ascending);
        },
        py::arg("factor"), py::arg("bins") = 5, py::arg("ascending") = true,
        kx::doc("QUANTILE(factor, bins=5, ascending=True)", QUANTILE_DOC));

    // top and bottom share bind_select and differ only in the enumerator, so a change in how
    // threshold or pct is read affects both.
    py::object top = m.def(
                          "top",
                          [](py::object df, py::object threshold, py::object pct) {
                              return run(kcs::bind_select(kcs::Kernel::Top, threshold, pct), df);
                          },
                          py::arg("df"), py::arg("threshold") = 50, py::arg("pct") = false, TOP_KERNEL_DOC)
                         .attr("top");
    py::object bottom = m.def(
                             "bottom",
                             [](py::object df, py::object threshold, py::object pct) {
                                 return run(kcs::bind_select(kcs::Kernel::Bottom, threshold, pct), df);
                             },
                             py::arg("df"), py::arg("threshold") = 50, py::arg("pct") = false, BOTTOM_KERNEL_DOC)
                            .attr("bottom");
    // TOP and BOTTOM do not check threshold or pct; the kernel first meets them when the node
    // executes.
    m.def(
        "TOP",
        [unary, top](py::object factor, py::object threshold, py::object pct) {
            return unary(top, factor, py::arg("threshold") = threshold, py::arg("pct") = pct);
        },
        py::arg("factor"), py::arg("threshold") = 50, py::arg("pct") = false,
        kx::doc("TOP(factor, threshold=50, pct=False)", TOP_DOC));
    m.def(
        "BOTTOM",
        [unary, bottom](py::object factor, py::object threshold, py::object pct) {
            return unary(bottom, factor, py::arg("threshold") = threshold, py::arg("pct") = pct);
        },
        py::arg("factor"), py::arg("threshold") = 50, py::arg("pct") = false,
        kx::doc("BOTTOM(factor, threshold=50, pct=False)", BOTTOM_DOC));

    py::object industry_neutralize =
        m.def(
             "industry_neutralize",
             [](py::object df, py::object source) {
                 return run(kcs::bind_industry(kcs::Kernel::IndustryNeutralize, source), df);
             },
             py::arg("df"), py::arg("source") = "citics_2019", INDUSTRY_NEUTRALIZE_KERNEL_DOC)
            .attr("industry_neutralize");
    m.def(
        "INDUSTRY_NEUTRALIZE",
        [unary, industry_neutralize](py::object factor, py::object source) {
            // The message comes before the check, so a source that is then refused has already
            // been printed.
            kx::print_line(kx::format(">>> industry nuetralize with source = {}", source));
            check_industry_source(source);
            // source is passed by position and lands in _args, so execute calls
            // industry_neutralize(table, 'citics_2019') for the default.
            return unary(industry_neutralize, factor, source);
        },
        py::arg("factor"), py::arg("source") = "citics_2019",
        kx::doc("INDUSTRY_NEUTRALIZE(factor, source='citics_2019')", INDUSTRY_NEUTRALIZE_DOC));
}

// CombinedCrossSectionalFactor, the node of several tables, and CS_REGRESSION_RESIDUAL built on it.
void bind_regression(py::module_& m, py::object base) {
    // The order of the factors is part of this node's meaning, because execute passes the tables
    // on by position.
    py::object combined = kx::make_class(m, "CombinedCrossSectionalFactor", py::make_tuple(base),
                                         kx::doc("CombinedCrossSectionalFactor(func, *factors)", COMBINED_DOC));
    kx::def_method(
        combined, "__init__",
        [](py::object self, py::object func, py::args factors) {
            py::setattr(self, "_func", func);
            py::setattr(self, "_factors", factors);
            py::list shifts;
            for (py::handle factor : factors) shifts.append(factor.attr("shift"));
            // The node takes the largest shift among its inputs, so 0, 2 and 1 give 2. max raises
            // ValueError on an empty list, so at least one factor is required.
            py::setattr(self, "_shift", py::module_::import("builtins").attr("max")(shifts));
        },
        py::arg("func"));
    // This value was fixed at construction, so a later change to an input's shift is not seen,
    // whereas the unary node asks its input each time.
    kx::def_property(combined, "shift", [](py::object self) { return self.attr("_shift"); });
    kx::def_property(combined, "sub_factors", [](py::object self) { return self.attr("_factors"); });
    kx::def_method(
        combined, "execute",
        [](py::object self, py::args args) {
            // There are no stored extras here, so any option must already be bound into _func.
            return kx::steal_or_throw(PyObject_Call(self.attr("_func").ptr(), args.ptr(), nullptr));
        },
        kx::doc("execute(self, *args)"));
    // The callable itself is formatted, because a functools.partial has no __name__.
    kx::def_method(combined, "__repr__", [](py::object self) {
        return kx::format("CrossSectional({}, {})", self.attr("_func"), self.attr("_factors"));
    });

    // add_const comes after the variable arguments, so it can be given only by keyword; each
    // positional argument after Y is another X.
    py::object regression =
        m.def("regression", &regression_kernel, py::arg("Y"), py::arg("add_const") = true, REGRESSION_KERNEL_DOC)
            .attr("regression");
    py::object partial = m.attr("partial");
    m.def(
        "CS_REGRESSION_RESIDUAL",
        [combined, regression, partial](py::object Y, py::args X, py::object add_const) {
            // The node class would accept Y alone, so the need for a regressor is enforced here.
            if (X.empty()) kx::raise_value_error("CS_REGRESSION: at least one X required");
            // With two regressors, evaluation amounts to regression(Y, X1, X2, add_const=True).
            // Each node gets its own partial, so its _func is not the regression function; that is
            // found in the partial's func attribute.
            py::object kernel = partial(regression, py::arg("add_const") = add_const);
            return combined(kernel, Y, *X);
        },
        py::arg("Y"), py::arg("add_const") = true,
        kx::doc("CS_REGRESSION_RESIDUAL(Y, *X, add_const=True)", REGRESSION_DOC));
}

// The industry fill kernel and CS_FILLNA.
void bind_fillna(py::module_& m, py::object unary) {
    py::object fillna =
        m.def(
             "fillna",
             [](py::object df, py::object source) { return run(kcs::bind_industry(kcs::Kernel::Fillna, source), df); },
             py::arg("df"), py::arg("source") = "citics_2019", FILLNA_KERNEL_DOC)
            .attr("fillna");
    // Accepts the same sources as INDUSTRY_NEUTRALIZE but prints nothing.
    m.def(
        "CS_FILLNA",
        [unary, fillna](py::object factor, py::object source) {
            check_industry_source(source);
            return unary(fillna, factor, source);
        },
        py::arg("factor"), py::arg("source") = "citics_2019",
        kx::doc("CS_FILLNA(factor, source='citics_2019')", FILLNA_DOC));
}

}  // namespace

// The first two calls must stay first and in this order, since they supply the base class, partial
// and the node classes. The last three do not depend on one another.
PYBIND11_MODULE(transect, m) {
    KX_MODULE_OPTIONS;
    py::object abstract_factor = bind_imports(m);
    NodeClasses classes = bind_node_classes(m, abstract_factor);
    // The constructors capture the class objects themselves, so rebinding
    // UnaryCrossSectionalFactor on the module later does not change what they build.
    bind_unary_operators(m, classes.unary);
    bind_regression(m, classes.base);
    bind_fillna(m, classes.unary);
}
