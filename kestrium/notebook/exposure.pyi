from typing import Any

import pandas as pd

from kestrium.analysis.appraisal import FactorAnalysisResult
from kestrium.interface import AbstractFactor

def execute_factor(
    factor: AbstractFactor, order_book_ids: list[str], start_date: Any, end_date: Any, universe: str | None = None
) -> pd.DataFrame: ...
def factor_analysis(
    f: AbstractFactor,
    period: int,
    start_date: Any = None,
    end_date: Any = None,
    frequency: str = "D",
    universe: str | None = None,
    shift: int = 1,
    rank_ic: bool = True,
    quantile: int = 5,
    ascending: bool = True,
    winzorization: str = "mad",
    normalization: bool = True,
    neutralization: str | tuple[str, list[str]] = "none",
    include_st: bool = True,
    include_new: bool = True,
    benchmark: str | None = "000300.XSHG",
) -> FactorAnalysisResult: ...
