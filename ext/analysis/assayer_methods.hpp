// kestrium.analysis.assayer: the methods of the step classes and of the engine, defined in
// assayer_engine.cpp (the engine and the preprocessing steps) and assayer_analysers.cpp (the analysis
// steps), bound to their classes in assayer.cpp.  `m` is the module: the methods read its constants and
// call its helpers through it, as a user's patch of them would be seen.
#pragma once

#include <string>

#include "assayer_ic.hpp"
#include "common/pyhelpers.hpp"

namespace assayer {

inline void warn(const std::string& message) { kx::warn(message, PyExc_UserWarning, 2); }

// ------------------------------------------------------------------ engine

void engine_init(py::object self, py::handle analyser_class);
void engine_append(py::object self, py::object step, py::handle preprocessor_class, py::handle analyser_class);
py::object engine_analysis(py::object self, py::object factor_data, py::object returns, py::object ascending,
                           py::object periods, py::object keep_preprocess_result, const py::module_& m);

// ------------------------------------------------------------------ preprocessing steps

void winzorization_init(py::object self, py::object method, const py::module_& m);
py::object winzorization_process(py::object self, py::object factor_data, const py::module_& m);
py::object normalization_process(py::object factor_data);
void neutralization_init(py::object self, py::object industry, py::object style_factors, py::object other_factors,
                         const py::module_& m);
py::object neutralization_process(py::object self, py::object df, const py::module_& m);

// ------------------------------------------------------------------ analysis steps

void ic_init(py::object self, py::object rank_ic, py::object industry_classification, py::object max_decay,
             const py::module_& m);
Correlator correlator_of(py::object self, const py::module_& m);
py::object ic_get_industry_data(py::object self, py::object long_table, const py::module_& m);
py::object ic_calc_industry_distribute(py::object self, py::object long_table, const py::module_& m);
py::object ic_calc_ic_decay(py::object self, py::object long_table, py::object ic, const py::module_& m);
py::object ic_analysis(py::object self, py::object factor_data, py::object returns, py::object periods,
                       py::object ascending, const py::module_& m);

void quantile_init(py::object self, py::object quantile, py::object benchmark);
py::object load_benchmark_series(py::object self, py::object index, const py::module_& m);
py::object quantile_analysis(py::object self, py::object factor_data, py::object returns, py::object periods,
                             py::object ascending, const py::module_& m);

py::object factor_return_analysis(py::object self, py::object factor_data, py::object returns, py::object periods,
                                  py::object ascending, const py::module_& m);

}  // namespace assayer
