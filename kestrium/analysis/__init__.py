"""Factor analysis."""
from .appraisal import FactorAnalysisResult, factor_analysis
