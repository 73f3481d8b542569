"""Factor analysis."""

from .appraisal import FactorAnalysisResult, factor_analysis
from .assayer import (
    FactorAnalysisEngine,
    FactorReturnAnalysis,
    ICAnalysis,
    Neutralization,
    Normalization,
    QuantileReturnAnalysis,
    Winzorization,
)
