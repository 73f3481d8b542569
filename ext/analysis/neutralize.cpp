// kestrium.analysis.neutralize: removing size, industry or style exposure from one date's factor values.
//
// The regressors are aligned onto the series' index, turned into float64 columns (the logarithm of
// the market caps for the market methods) and industry numbers, and core/analysis/neutralize.hpp computes the
// least-squares residuals without a constant; instruments missing from the fit get NaN.
#include <cmath>
#include <string>
#include <vector>

#include "common/pyhelpers.hpp"
#include "common/series.hpp"
#include "core/analysis/neutralize.hpp"

namespace py = pybind11;
namespace ka = kestrium::analysis;
namespace kt = kestrium::transect;

namespace {

const char* const NEUTRALIZE_DOC =
    "neutralize(series, method, industry_tag=None, data=None)\n--\n\n"
    "因子中性化\n"
    "\n"
    "    :param series: 因子值截面，pandas.Series，以 order_book_id 为索引\n"
    "    :param method: 中性化方法：market, industry_market, industry, style, industry_style；其他值不做中性化\n"
    "    :param industry_tag: 行业分类，pandas.Series，以 order_book_id 为索引\n"
    "    :param data: 市值（market, industry_market）或风格因子暴露度（style, industry_style），以 order_book_id "
    "为索引\n"
    "    :return: 中性化后的 pandas.Series，索引与 series 相同\n";

enum class Method { None, Market, IndustryMarket, Industry, Style, IndustryStyle };

Method method_of(py::handle method) {
    static const std::pair<const char*, Method> names[] = {{"market", Method::Market},
                                                           {"industry_market", Method::IndustryMarket},
                                                           {"industry", Method::Industry},
                                                           {"style", Method::Style},
                                                           {"industry_style", Method::IndustryStyle}};
    for (const auto& [name, which] : names)
        if (method.equal(py::str(name))) return which;
    return Method::None;
}

// The regressor columns of `data` (a series or a table, already aligned), as float64 rows.
struct Regressors {
    py::array values;  // n x k, or n for a series
    std::vector<double> logs;
    std::vector<kt::RowIn> rows;
};

Regressors regressors(py::handle data, bool take_log) {
    Regressors r;
    r.values = py::array::ensure(data.attr("to_numpy")(py::arg("dtype") = KX_CACHED_ATTR("numpy", "float64"),
                                                       py::arg("na_value") = KX_CACHED_ATTR("numpy", "nan")));
    if (!r.values) throw py::error_already_set();
    const py::ssize_t n = r.values.shape(0);
    const py::ssize_t k = r.values.ndim() == 1 ? 1 : r.values.shape(1);
    const py::ssize_t row_step = r.values.strides(0) / (py::ssize_t)sizeof(double);
    const py::ssize_t col_step = r.values.ndim() == 1 ? 0 : r.values.strides(1) / (py::ssize_t)sizeof(double);
    const auto* data_ptr = static_cast<const double*>(r.values.data());
    if (take_log) {
        // log(0) is -inf and a negative cap gives NaN: both leave the instrument out of the fit.
        r.logs.resize((std::size_t)(n * k));
        for (py::ssize_t a = 0; a < k; ++a)
            for (py::ssize_t j = 0; j < n; ++j)
                r.logs[(std::size_t)(a * n + j)] = std::log(data_ptr[j * row_step + a * col_step]);
        for (py::ssize_t a = 0; a < k; ++a) r.rows.push_back(kt::RowIn{r.logs.data() + a * n, n, 1});
    } else {
        for (py::ssize_t a = 0; a < k; ++a) r.rows.push_back(kt::RowIn{data_ptr + a * col_step, n, row_step});
    }
    return r;
}

py::object neutralize(py::object series, py::object method, py::object industry_tag, py::object data) {
    const Method which = method_of(method);
    if (which == Method::None) return series.attr("copy")();
    const bool with_industry =
        which == Method::Industry || which == Method::IndustryMarket || which == Method::IndustryStyle;
    const bool with_style = which == Method::Style || which == Method::IndustryStyle;
    const bool with_market = which == Method::Market || which == Method::IndustryMarket;

    // Only the inputs the method reads are aligned onto the series' rows.
    py::object index = series.attr("index");
    if (with_industry && !industry_tag.is_none()) industry_tag = industry_tag.attr("reindex")(index);
    if ((with_market || with_style) && !data.is_none()) data = data.attr("reindex")(index);
    const std::string name = py::str(method);
    if (with_industry && industry_tag.is_none())
        throw py::attribute_error("neutralize: method '" + name + "' needs industry_tag");
    if (with_market && data.is_none())
        throw py::attribute_error("neutralize: method '" + name + "' needs data (market caps)");
    bool use_data = with_market || with_style;
    if (with_style && data.is_none()) {
        // A date without style exposures: neutralised without them (the values unchanged for "style").
        kx::warn(kx::format("got none style factors at date: {}, neutralize without them.", series.attr("name")));
        if (which == Method::Style) return series.attr("copy")();
        use_data = false;
    }

    kx::FloatValues y = kx::float_values(series);
    Regressors x;
    if (use_data) x = regressors(data, with_market);
    py::array_t<std::int64_t> codes;
    std::int64_t groups = 0;
    if (with_industry) {
        // Industry numbers in order of appearance; a missing tag gets -1 (no industry).
        py::tuple factorized = KX_CACHED_ATTR("pandas", "factorize")(industry_tag);
        codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(factorized[0]);
        if (!codes) throw py::error_already_set();
        groups = (std::int64_t)py::len(factorized[1]);
    }
    for (const kt::RowIn& row : x.rows)
        if (row.size != y.row.size) kx::raise_value_error("neutralize: data does not align with the series");

    auto [out, row] = kx::new_row(y.row.size);
    std::ptrdiff_t used;
    {
        py::gil_scoped_release release;
        ka::NeutralizeScratch scratch;
        used = ka::neutralize_row(y.row, x.rows.data(), (int)x.rows.size(), with_industry ? codes.data() : nullptr,
                                  groups, row, scratch);
    }
    if (used == 0 && y.row.size > 0)
        kx::raise_value_error(kx::format("neutralize: no instrument left to fit at date: {}", series.attr("name")));
    return kx::series_like(out, series);
}

}  // namespace

PYBIND11_MODULE(neutralize, m) {
    KX_MODULE_OPTIONS;
    m.doc() = "因子中性化";
    m.attr("pd") = py::module_::import("pandas");
    m.attr("np") = py::module_::import("numpy");
    m.def("neutralize", &neutralize, py::arg("series"), py::arg("method"), py::arg("industry_tag") = py::none(),
          py::arg("data") = py::none(), NEUTRALIZE_DOC);
}
