from collections.abc import Callable
from typing import Any, NamedTuple

import pandas as pd

from kestrium.analysis.almanac import AnalysisDataSource

USE_JUPYTER_NOTEBOOK: bool

class FactorAnalysisResult(NamedTuple):
    ic: pd.Series
    ic_rolling: pd.Series
    ic_summary: dict[str, float]
    ic_decay: pd.Series
    quantile_factor_returns: pd.DataFrame
    quantile_turnover: pd.DataFrame
    ic_industry_distribute: pd.Series
    benchmark_return: pd.Series | None
    total_return: pd.Series
    max_drawdown: float
    volatility: float
    def draw(self, mode: str = "column", **kwargs: Any) -> None: ...
    def show(self, mode: str = "column", **kwargs: Any) -> None: ...
    def save_figs(
        self,
        mode: str = "split",
        to: str = "factor_analysis",
        filetype: str = "html",
        silent: bool = True,
        **kwargs: Any,
    ) -> None: ...

def draw_verdicts(result: FactorAnalysisResult, mode: str = "column", **kwargs: Any) -> None: ...
def save_analysis_figs(
    result: FactorAnalysisResult,
    mode: str = "split",
    to: str = "factor_analysis",
    filetype: str = "html",
    silent: bool = True,
    **kwargs: Any,
) -> None: ...
def normalize(data: pd.Series) -> pd.Series: ...
def ic_summary(ic: pd.Series, ic_p_value: pd.Series) -> dict[str, float]: ...
def date2str(d: Any) -> Any: ...
def date2int(d: Any) -> Any: ...
def load_returns(
    data_source: AnalysisDataSource, order_book_ids: str | list[str], start_date: Any, end_date: Any, interval: int
) -> pd.DataFrame: ...
def load_returns_v2(
    order_book_ids: str | list[str],
    start_date: Any,
    end_date: Any,
    index: pd.DatetimeIndex,
    shift: int = -1,
    data_source: AnalysisDataSource | None = None,
) -> pd.DataFrame: ...
def get_ic_func(rank_ic: bool = False, ascending: bool = False) -> Callable[[Any, Any], tuple[float, float]]: ...

class ProgressBar:
    current: float
    end: float
    def __init__(self) -> None: ...
    def more(self, value: float) -> None: ...
    def update_state(self, value: float) -> None: ...
    @property
    def progress(self) -> float: ...

def adjust_index_by_frequency(
    index: pd.DatetimeIndex, interval: int = 1, frequency: str = "D"
) -> pd.DatetimeIndex | None: ...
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
