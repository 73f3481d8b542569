from collections.abc import Hashable
from typing import Any

import pandas as pd

__all__ = [
    "Winzorization",
    "Normalization",
    "Neutralization",
    "ICAnalysis",
    "QuantileReturnAnalysis",
    "FactorReturnAnalysis",
    "FactorAnalysisEngine",
]

class FactorPreprocessor:
    def process(self, factor_data: pd.DataFrame) -> pd.DataFrame: ...

class Winzorization(FactorPreprocessor):
    def __init__(self, method: str = "mad") -> None: ...

class Normalization(FactorPreprocessor): ...

class Neutralization(FactorPreprocessor):
    def __init__(
        self, industry: str = "citics_2019", style_factors: str | list[str] = "all", other_factors: Any = None
    ) -> None: ...
    def process(self, df: pd.DataFrame) -> pd.DataFrame: ...  # type: ignore[override]

class FactorAnalyser:
    step_name: str
    def analysis(
        self, factor_data: pd.DataFrame, returns: pd.DataFrame, periods: Any, ascending: bool = True
    ) -> Any: ...

class ICAnalysis(FactorAnalyser):
    def __init__(
        self, rank_ic: bool = True, industry_classification: str | None = None, max_decay: int | None = None
    ) -> None: ...

class QuantileReturnAnalysis(FactorAnalyser):
    def __init__(self, quantile: int = 5, benchmark: str | None = None) -> None: ...

class FactorReturnAnalysis(FactorAnalyser): ...

class FactorAnalysisEngine:
    def __init__(self) -> None: ...
    def append(self, step: tuple[Hashable, FactorPreprocessor | FactorAnalyser]) -> None: ...
    def analysis(
        self,
        factor_data: pd.DataFrame,
        returns: pd.DataFrame,
        ascending: bool = False,
        periods: Any = 1,
        keep_preprocess_result: bool = False,
    ) -> Any: ...
