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
#include "common/pyhelpers.hpp"
#include "common/cross_section_kernels.hpp"

namespace py = pybind11;

namespace {

// ------------------------------------------------------------------ docstrings

const char* const CROSS_SECTIONAL_DOC = "基础横截面因子抽象类";

const char* const UNARY_DOC =
    "单元横截面因子类\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    func : callable\n"
    "        横截面计算函数，第一个参数为因子值表（pandas.DataFrame，行为日期，列为股票），\n"
    "        其后依次为 args 与 kwargs，返回相同行列的 pandas.DataFrame\n"
    "    factor : kestrium.interface.AbstractFactor\n"
    "        因子\n"
    "    args :\n"
    "        传给 func 的其他位置参数\n"
    "    kwargs :\n"
    "        传给 func 的关键字参数\n"
    "\n"
    "    Examples\n"
    "    --------\n"
    "    >>> def cummin(df, **kwargs):\n"
    "    ...     return df.cummin(axis=1, **kwargs)\n"
    "    >>> UnaryCrossSectionalFactor(cummin, Factor('close'))\n"
    "    CrossSectional(cummin, Factor('close'))\n"
    "    ";

const char* const COMBINED_DOC =
    "组合多个因子为新的横截面因子类\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    func : callable\n"
    "        横截面计算函数，依次接收每个因子的因子值表（pandas.DataFrame，行为日期，列为股票），\n"
    "        返回相同行列的 pandas.DataFrame\n"
    "    factors :\n"
    "        参与计算的因子（kestrium.interface.AbstractFactor）\n"
    "\n"
    "    Examples\n"
    "    --------\n"
    "    >>> def add(*dfs):\n"
    "    ...     return sum(dfs[1:], dfs[0])\n"
    "    >>> CombinedCrossSectionalFactor(add, Factor('close'), Factor('open'))\n"
    "    CrossSectional(<function add at 0x...>, (Factor('close'), Factor('open')))\n"
    "    ";

const char* const RANK_KERNEL_DOC =
    "\n"
    "    横截面排名\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    df : pandas.DataFrame\n"
    "        因子值，行为日期，列为股票\n"
    "    kwargs :\n"
    "        method : str, 默认 'average'\n"
    "            相同值的排名方式：average 取相同值的平均排名；min 取最低排名；max 取最高排名；\n"
    "            first 按在截面中出现的顺序排名；dense 与 min 相同，但组与组之间排名只增加 1\n"
    "        ascending : boolean, 默认 True\n"
    "            是否升序排名\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    pandas.DataFrame\n"
    "    ";

const char* const RANK_DOC =
    "\n"
    "    横截面排名\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    factor : kestrium.interface.AbstractFactor\n"
    "        因子\n"
    "    method : str, 默认 'average'\n"
    "        相同值的排名方式：\n"
    "        - average: 相同值取其所在组的平均排名\n"
    "        - min: 相同值取其所在组的最低排名\n"
    "        - max: 相同值取其所在组的最高排名\n"
    "        - first: 相同值按照在截面中出现的顺序排名\n"
    "        - dense: 与 min 相同，但组与组之间的排名只增加 1\n"
    "    ascending : boolean, 默认 True\n"
    "        是否升序排名\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    kestrium.transect.UnaryCrossSectionalFactor\n"
    "    ";

const char* const SCALE_KERNEL_DOC =
    "\n"
    "    横截面缩放函数\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    df : pandas.DataFrame\n"
    "        因子值，行为日期，列为股票\n"
    "    to : float or int, 默认 1\n"
    "        缩放系数，缩放后每个截面因子值的绝对值之和等于该值\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    pandas.DataFrame\n"
    "    ";

const char* const SCALE_DOC =
    "\n"
    "    横截面缩放\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    factor : kestrium.interface.AbstractFactor\n"
    "        因子\n"
    "    to : float or int, 默认 1\n"
    "        缩放系数，缩放后每个截面因子值的绝对值之和等于该值\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    kestrium.transect.UnaryCrossSectionalFactor\n"
    "    ";

const char* const DEMEAN_KERNEL_DOC =
    "\n"
    "    横截面去平均函数\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    df : pandas.DataFrame\n"
    "        因子值，行为日期，列为股票\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    pandas.DataFrame\n"
    "    ";

const char* const DEMEAN_DOC =
    "\n"
    "    横截面去平均\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    factor : kestrium.interface.AbstractFactor\n"
    "        因子\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    kestrium.transect.UnaryCrossSectionalFactor\n"
    "    ";

const char* const ZSCORE_KERNEL_DOC =
    "\n"
    "    横截面z-score函数\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    df : pandas.DataFrame\n"
    "        因子值，行为日期，列为股票\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    pandas.DataFrame\n"
    "    ";

const char* const ZSCORE_DOC =
    "\n"
    "    横截面z-score\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    factor : kestrium.interface.AbstractFactor\n"
    "        因子\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    kestrium.transect.UnaryCrossSectionalFactor\n"
    "    ";

const char* const QUANTILE_KERNEL_DOC =
    "\n"
    "    横截面分为数函数\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    df : pandas.DataFrame\n"
    "        因子值，行为日期，列为股票\n"
    "    bins : int, 默认 5\n"
    "        分位数个数，例如 10 表示分为十组\n"
    "    ascending : boolean, 默认 True\n"
    "        升序或降序，降序时组号为 [bins, bins-1, ..., 1]\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    pandas.DataFrame\n"
    "    ";

const char* const QUANTILE_DOC =
    "\n"
    "    横截面分位数\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    factor : kestrium.interface.AbstractFactor\n"
    "        因子\n"
    "    bins : int, 默认 5\n"
    "        分位数个数，例如 10 表示分为十组\n"
    "    ascending : boolean, 默认 True\n"
    "        升序或降序，降序时组号为 [bins, bins-1, ..., 1]\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    kestrium.transect.UnaryCrossSectionalFactor\n"
    "    ";

const char* const TOP_KERNEL_DOC =
    "\n"
    "    横截面截取排名最高（顶部）函数\n"
    "    按照横截面rank之后截取排名最高的若干并设置为1，其他设置为0\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    df : pandas.DataFrame\n"
    "        因子值，行为日期，列为股票\n"
    "    threshold : int or float, 默认 50(%)\n"
    "        截取阈值\n"
    "    pct : boolean, 默认 False\n"
    "        是否按照百分比截取\n"
    "\n"
    "    See also\n"
    "    --------\n"
    "    bottom : 截取底部\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    pandas.DataFrame\n"
    "    ";

const char* const BOTTOM_KERNEL_DOC =
    "\n"
    "    横截面截取排名最低（底部）函数\n"
    "    按照横截面rank之后截取排名最低的若干并设置为1，其他设置为0\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    df : pandas.DataFrame\n"
    "        因子值，行为日期，列为股票\n"
    "    threshold : int or float, 默认 50(%)\n"
    "        截取阈值\n"
    "    pct : boolean, 默认 False\n"
    "        是否按照百分比截取\n"
    "\n"
    "    See also\n"
    "    --------\n"
    "    top : 截取顶部\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    pandas.DataFrame\n"
    "    ";

const char* const TOP_DOC =
    "\n"
    "    横截面截取排名最高（顶部）\n"
    "    按照横截面rank之后截取排名最高的若干并设置为1，其他设置为0\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    factor : kestrium.interface.AbstractFactor\n"
    "        因子\n"
    "    threshold : int or float, 默认 50(%)\n"
    "        截取阈值\n"
    "    pct : boolean, 默认 False\n"
    "        是否按照百分比截取\n"
    "\n"
    "    See also\n"
    "    --------\n"
    "    BOTTOM : 底部 N(%)\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    kestrium.transect.UnaryCrossSectionalFactor\n"
    "    ";

const char* const BOTTOM_DOC =
    "\n"
    "    横截面截取排名最低（底部）\n"
    "    按照横截面rank之后截取排名最低的若干并设置为1，其他设置为0\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    factor : kestrium.interface.AbstractFactor\n"
    "        因子\n"
    "    threshold : int or float, 默认 50(%)\n"
    "        截取阈值\n"
    "    pct : boolean, 默认 False\n"
    "        是否按照百分比截取\n"
    "\n"
    "    See also\n"
    "    --------\n"
    "    TOP : 顶部 N(%)\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    kestrium.transect.UnaryCrossSectionalFactor\n"
    "    ";

const char* const INDUSTRY_NEUTRALIZE_KERNEL_DOC =
    "\n"
    "    行业中性化函数：每个交易日的因子值减去其所属行业当日的均值\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    df : pandas.DataFrame\n"
    "        因子值，行为日期，列为股票\n"
    "    source : str, 默认 'citics_2019'\n"
    "        行业分类来源，例如 sws: 申万, citics: 中信, citics_2019: 中信, gildata: 聚源，\n"
    "        其他取值参见 norvane 文档\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    pandas.DataFrame\n"
    "    ";

const char* const INDUSTRY_NEUTRALIZE_DOC =
    "\n"
    "    行业中性化：每个交易日的因子值减去其所属行业当日的均值\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    factor : kestrium.interface.AbstractFactor\n"
    "        因子\n"
    "    source : str, 默认 'citics_2019'\n"
    "        行业分类来源，可选 sws: 申万, citics: 中信, citics_2019: 中信, jy: 聚源\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    kestrium.transect.UnaryCrossSectionalFactor\n"
    "    ";

const char* const FILLNA_KERNEL_DOC =
    "\n"
    "    行业均值填充函数：每个交易日的缺失值用其所属行业当日的均值填充\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    df : pandas.DataFrame\n"
    "        因子值，行为日期，列为股票\n"
    "    source : str, 默认 'citics_2019'\n"
    "        行业分类来源，例如 sws: 申万, citics: 中信, citics_2019: 中信, gildata: 聚源，\n"
    "        其他取值参见 norvane 文档\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    pandas.DataFrame\n"
    "    ";

const char* const FILLNA_DOC =
    "\n"
    "    行业均值填充：每个交易日的缺失值用其所属行业当日的均值填充\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    factor : kestrium.interface.AbstractFactor\n"
    "        因子\n"
    "    source : str, 默认 'citics_2019'\n"
    "        行业分类来源，可选 sws: 申万, citics: 中信, citics_2019: 中信, jy: 聚源\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    kestrium.transect.UnaryCrossSectionalFactor\n"
    "    ";

const char* const REGRESSION_KERNEL_DOC =
    "\n"
    "    横截面回归残差函数\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    Y : pandas.DataFrame\n"
    "        拟合目标的因子值，行为日期，列为股票\n"
    "    X : pandas.DataFrame\n"
    "        回归因子 X1, X2, ..., Xk 的因子值，与 Y 行列相同\n"
    "    add_const : boolean, 默认 True\n"
    "        是否添加常数项：True 时拟合 X·θ + C = Y，False 时拟合 X·θ = Y\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    pandas.DataFrame\n"
    "    ";

const char* const REGRESSION_DOC =
    "\n"
    "    横截面回归残差\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    Y : kestrium.interface.AbstractFactor\n"
    "        拟合目标\n"
    "    X : kestrium.interface.AbstractFactor\n"
    "        回归因子 X1, X2, ..., Xk\n"
    "    add_const : boolean, 默认 True\n"
    "        是否添加常数项：True 时拟合 X·θ + C = Y，False 时拟合 X·θ = Y\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    kestrium.transect.CombinedCrossSectionalFactor\n"
    "\n"
    "    Examples\n"
    "    --------\n"
    "    >>> CS_REGRESSION_RESIDUAL(Factor('close'), Factor('open'))\n"
    "    ";

// ------------------------------------------------------------------ kernels

namespace kcs = kx::cross_section;
using kx::equals;
using kx::frame_like;

// The kernel's values over one table, as a table like it.
py::object run(const kcs::Bound& bound, py::object df) { return frame_like(kcs::compute(bound, {df}), df); }

py::object rank_kernel(py::object df, py::kwargs kwargs) {
    // The native ranking covers the method and direction RANK stores; any other request (other
    // keywords, other values, non-numeric columns) is answered by the table's own rank.
    std::optional<kcs::Bound> bound = kcs::bind_rank(kwargs);
    py::object values = bound ? kcs::numeric_values(df) : py::object(py::none());
    if (values.is_none()) return df.attr("rank")(py::arg("axis") = 1, py::arg("pct") = true, **kwargs);
    return run(*bound, df);
}

py::object cut_wrapper(py::object s, py::object bins, py::object labels) {
    try {
        return KX_CACHED_ATTR("pandas", "qcut")(s, bins, labels);
    } catch (py::error_already_set&) {
        return s;
    }
}

py::object regression_kernel(py::object Y, py::args X, py::object add_const) {
    kcs::Bound bound = kcs::bind_regression(add_const);
    std::vector<py::object> tables{Y};
    for (py::handle x : X) tables.push_back(py::reinterpret_borrow<py::object>(x));
    return frame_like(kcs::compute(bound, tables), Y);
}

// The industry classification sources the constructors accept, compared in this order.
void check_industry_source(py::handle source) {
    for (const char* known : {"sws", "citics", "citics_2019", "jy"})
        if (equals(source, known)) return;
    kx::raise_assertion();
}

}  // namespace

PYBIND11_MODULE(transect, m) {
    KX_MODULE_OPTIONS;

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

    // ---------------------------------------------------------------- CrossSectionalFactor
    py::object base = kx::make_class(m, "CrossSectionalFactor", py::make_tuple(abstract_factor), CROSS_SECTIONAL_DOC);
    kx::def_method(base, "__hash__", [](py::object self) { return kx::identity_hash(self); });
    kx::def_method(base, "execute", [](py::object self, py::args factors) -> py::object {
        PyErr_SetNone(PyExc_NotImplementedError);
        throw py::error_already_set();
    });
    kx::def_property(base, "sub_factors", [](py::object self) -> py::object {
        PyErr_SetNone(PyExc_NotImplementedError);
        throw py::error_already_set();
    });
    kx::def_property(base, "expr", [](py::object self) { return self; });
    kx::def_property(base, "dependencies", [](py::object self) { return py::list(py::make_tuple(self)); });

    // ---------------------------------------------------------------- UnaryCrossSectionalFactor
    py::object unary = kx::make_class(m, "UnaryCrossSectionalFactor", py::make_tuple(base), UNARY_DOC);
    kx::def_method(unary, "__init__", [](py::object self, py::object func, py::object factor, py::args args,
                                         py::kwargs kwargs) {
        py::setattr(self, "_func", func);
        py::setattr(self, "_factor", factor);
        py::setattr(self, "_args", py::tuple(args));
        py::setattr(self, "_kwargs", py::dict(kwargs));
    }, py::arg("func"), py::arg("factor"));
    kx::def_method(unary, "__repr__", [](py::object self) {
        return kx::format("CrossSectional({}, {!r})", self.attr("_func").attr("__name__"), self.attr("_factor"));
    });
    kx::def_method(unary, "execute", [](py::object self, py::args factors) {
        // Tables first, then the stored extras; the keywords are copied so a kernel that edits
        // its keyword dictionary leaves the node as it was.
        py::tuple call_args = py::reinterpret_steal<py::tuple>(
            PySequence_Concat(factors.ptr(), py::tuple(self.attr("_args")).ptr()));
        if (!call_args) throw py::error_already_set();
        py::dict call_kwargs(self.attr("_kwargs"));
        PyObject* result = PyObject_Call(self.attr("_func").ptr(), call_args.ptr(), call_kwargs.ptr());
        if (!result) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(result);
    });
    kx::def_property(unary, "sub_factors", [](py::object self) { return py::list(py::make_tuple(self.attr("_factor"))); });
    kx::def_property(unary, "shift", [](py::object self) { return self.attr("_factor").attr("shift"); });

    // The kernels carried by the nodes: reprs show their __name__, and the evaluation engine knows
    // them by identity.
    py::object rank = m.def("rank", &rank_kernel, py::arg("df"), RANK_KERNEL_DOC).attr("rank");
    m.def("RANK", [unary, rank](py::object factor, py::object method, py::object ascending) {
        bool known = false;
        for (const char* name : {"average", "min", "max", "first", "dense"})
            if (!known && equals(method, name)) known = true;
        if (!known)
            kx::raise_value_error(kx::format("invalid method value({}), valid: {}", method,
                                             "first, min, max, average, dense"));
        if (!PyBool_Check(ascending.ptr()))
            kx::raise_value_error(kx::format("invalid ascending value({}), should be True/False", ascending));
        return unary(rank, factor, py::arg("method") = method, py::arg("ascending") = ascending);
    }, py::arg("factor"), py::arg("method") = "average", py::arg("ascending") = true, RANK_DOC);

    py::object scale = m.def("scale", [](py::object df, py::object to) {
        // the table is read first: a table that cannot be read fails before a bad target
        kcs::float_table(df);
        return run(kcs::bind_scale(to), df);
    }, py::arg("df"), py::arg("to") = 1, SCALE_KERNEL_DOC).attr("scale");
    m.def("SCALE", [unary, scale](py::object factor, py::object to) {
        int not_positive = PyObject_RichCompareBool(to.ptr(), py::int_(0).ptr(), Py_LE);
        if (not_positive < 0) throw py::error_already_set();
        if (not_positive) kx::raise_value_error("scale target should be greater than 0");
        return unary(scale, factor, py::arg("to") = to);
    }, py::arg("factor"), py::arg("to") = 1, SCALE_DOC);

    py::object demean = m.def("demean", [](py::object df) { return run(kcs::bind_plain(kcs::Kernel::Demean), df); }, py::arg("df"), DEMEAN_KERNEL_DOC).attr("demean");
    m.def("DEMEAN", [unary, demean](py::object factor) { return unary(demean, factor); }, py::arg("factor"),
          DEMEAN_DOC);

    py::object zscore = m.def("zscore", [](py::object df) { return run(kcs::bind_plain(kcs::Kernel::Zscore), df); }, py::arg("df"), ZSCORE_KERNEL_DOC).attr("zscore");
    m.def("CS_ZSCORE", [unary, zscore](py::object factor) { return unary(zscore, factor); }, py::arg("factor"),
          ZSCORE_DOC);

    m.def("cut_wrapper", &cut_wrapper, py::arg("s"), py::arg("bins"), py::arg("labels"));
    py::object quantile = m.def("quantile", [](py::object df, py::object bins, py::object ascending) {
        return run(kcs::bind_quantile(bins, ascending), df);
    }, py::arg("df"), py::arg("bins") = 5,
                                py::arg("ascending") = true, QUANTILE_KERNEL_DOC).attr("quantile");
    m.def("QUANTILE", [unary, quantile](py::object factor, py::object bins, py::object ascending) {
        int not_positive = PyObject_RichCompareBool(bins.ptr(), py::int_(0).ptr(), Py_LE);
        if (not_positive < 0) throw py::error_already_set();
        if (not_positive) kx::raise_value_error(kx::format("bins should be greater than 0, got {}", bins));
        return unary(quantile, factor, py::arg("bins") = bins, py::arg("ascending") = ascending);
    }, py::arg("factor"), py::arg("bins") = 5, py::arg("ascending") = true, QUANTILE_DOC);

    py::object top = m.def("top", [](py::object df, py::object threshold, py::object pct) {
        return run(kcs::bind_select(kcs::Kernel::Top, threshold, pct), df);
    }, py::arg("df"), py::arg("threshold") = 50, py::arg("pct") = false, TOP_KERNEL_DOC).attr("top");
    py::object bottom = m.def("bottom", [](py::object df, py::object threshold, py::object pct) {
        return run(kcs::bind_select(kcs::Kernel::Bottom, threshold, pct), df);
    }, py::arg("df"), py::arg("threshold") = 50, py::arg("pct") = false, BOTTOM_KERNEL_DOC).attr("bottom");
    m.def("TOP", [unary, top](py::object factor, py::object threshold, py::object pct) {
        return unary(top, factor, py::arg("threshold") = threshold, py::arg("pct") = pct);
    }, py::arg("factor"), py::arg("threshold") = 50, py::arg("pct") = false, TOP_DOC);
    m.def("BOTTOM", [unary, bottom](py::object factor, py::object threshold, py::object pct) {
        return unary(bottom, factor, py::arg("threshold") = threshold, py::arg("pct") = pct);
    }, py::arg("factor"), py::arg("threshold") = 50, py::arg("pct") = false, BOTTOM_DOC);

    py::object industry_neutralize = m.def("industry_neutralize", [](py::object df, py::object source) {
        return run(kcs::bind_industry(kcs::Kernel::IndustryNeutralize, source), df);
    }, py::arg("df"), py::arg("source") = "citics_2019", INDUSTRY_NEUTRALIZE_KERNEL_DOC).attr("industry_neutralize");
    m.def("INDUSTRY_NEUTRALIZE", [unary, industry_neutralize](py::object factor, py::object source) {
        kx::print_line(kx::format(">>> industry nuetralize with source = {}", source));
        check_industry_source(source);
        return unary(industry_neutralize, factor, source);
    }, py::arg("factor"), py::arg("source") = "citics_2019", INDUSTRY_NEUTRALIZE_DOC);

    // ---------------------------------------------------------------- CombinedCrossSectionalFactor
    py::object combined = kx::make_class(m, "CombinedCrossSectionalFactor", py::make_tuple(base), COMBINED_DOC);
    kx::def_method(combined, "__init__", [](py::object self, py::object func, py::args factors) {
        py::setattr(self, "_func", func);
        py::setattr(self, "_factors", factors);
        py::list shifts;
        for (py::handle factor : factors) shifts.append(factor.attr("shift"));
        py::setattr(self, "_shift", py::module_::import("builtins").attr("max")(shifts));
    }, py::arg("func"));
    kx::def_property(combined, "shift", [](py::object self) { return self.attr("_shift"); });
    kx::def_property(combined, "sub_factors", [](py::object self) { return self.attr("_factors"); });
    kx::def_method(combined, "execute", [](py::object self, py::args args) {
        PyObject* result = PyObject_Call(self.attr("_func").ptr(), args.ptr(), nullptr);
        if (!result) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(result);
    });
    kx::def_method(combined, "__repr__", [](py::object self) {
        return kx::format("CrossSectional({}, {})", self.attr("_func"), self.attr("_factors"));
    });

    py::object regression = m.def("regression", &regression_kernel, py::arg("Y"),
                                  py::arg("add_const") = true, REGRESSION_KERNEL_DOC).attr("regression");
    py::object partial = m.attr("partial");
    m.def("CS_REGRESSION_RESIDUAL", [combined, regression, partial](py::object Y, py::args X, py::object add_const) {
        if (X.empty()) kx::raise_value_error("CS_REGRESSION: at least one X required");
        py::object kernel = partial(regression, py::arg("add_const") = add_const);
        return combined(kernel, Y, *X);
    }, py::arg("Y"), py::arg("add_const") = true, REGRESSION_DOC);

    py::object fillna = m.def("fillna", [](py::object df, py::object source) {
        return run(kcs::bind_industry(kcs::Kernel::Fillna, source), df);
    }, py::arg("df"), py::arg("source") = "citics_2019", FILLNA_KERNEL_DOC).attr("fillna");
    m.def("CS_FILLNA", [unary, fillna](py::object factor, py::object source) {
        check_industry_source(source);
        return unary(fillna, factor, source);
    }, py::arg("factor"), py::arg("source") = "citics_2019", FILLNA_DOC);
}
