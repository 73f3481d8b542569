"""Factor analysis."""
from .assayer import (FactorAnalysisEngine, FactorReturnAnalysis, ICAnalysis, Neutralization, Normalization,
                      QuantileReturnAnalysis, Winzorization)
