from typing import Any

import pandas as pd

from kestrium.analysis.almanac import AnalysisDataSource

class FactorAnalysisResult:
    def __init__(
        self,
        ic: Any,
        ic_rolling: Any,
        ic_summary: Any,
        ic_decay: Any,
        quantile_factor_returns: Any,
        quantile_turnover: Any,
        ic_industry_distribute: Any,
        benchmark_return: Any,
        total_return: Any,
        max_drawdown: Any,
        volatility: Any,
    ) -> None: ...

def factor_analysis(
    full_factor_value: pd.DataFrame,
    data_source: AnalysisDataSource,
    interval: int,
    frequency: str = "D",
    universe: str | None = None,
    shift: int = 1,
    start_date: Any = None,
    end_date: Any = None,
    rank_ic: bool = True,
    quantile: int = 5,
    ascending: bool = True,
    winzorization: str = "mad",
    normalization: bool = True,
    neutralization: str | tuple[str, list[str]] = "none",
    include_st: bool = False,
    include_new: bool = False,
    update_class: Any = None,
    benchmark: str | None = None,
) -> FactorAnalysisResult: ...
