from typing import Any

import pandas as pd
from bokeh.plotting import figure

__all__ = ["ICAnalysisResult", "QuantileReturnAnalysisResult", "FactorReturnAnalysisResult"]

USE_JUPYTER_NOTEBOOK: bool

class ColorGenerator:
    idx: int
    def __init__(self) -> None: ...
    def nxt_color(self) -> str: ...

class BaseResult:
    fig_name: str
    @staticmethod
    def new_figure(**kwargs: Any) -> figure: ...
    def show(self, *args: Any, **kwargs: Any) -> None: ...  # the arguments of the result's figures (rolling=...)

class ICAnalysisResult(BaseResult):
    ic: pd.DataFrame
    ic_decay: pd.DataFrame | None
    ic_industry_distribute: pd.DataFrame | None
    def __init__(
        self,
        ic: pd.DataFrame,
        ic_p_value: pd.DataFrame,
        ic_decay: pd.DataFrame | None,
        ic_industry_distribute: pd.DataFrame | None,
        name: Any,
    ) -> None: ...
    def rolling(self, window: int = 12) -> pd.DataFrame: ...
    def summary(self) -> pd.DataFrame: ...

class QuantileReturnAnalysisResult(BaseResult):
    quantile_turnover: pd.DataFrame | None
    quantile_returns: pd.DataFrame | None
    quantile_detail: pd.DataFrame | None
    benchmark_return: pd.Series | None
    top_minus_bottom_returns: pd.DataFrame | None
    def __init__(
        self,
        quantile_turnover: pd.DataFrame | None = None,
        quantile_returns: pd.DataFrame | None = None,
        quantile_detail: pd.DataFrame | None = None,
        benchmark_return: pd.Series | None = None,
        top_minus_bottom_returns: pd.DataFrame | None = None,
        name: Any = None,
    ) -> None: ...

class FactorReturnAnalysisResult(BaseResult):
    factor_returns: pd.DataFrame | None
    def __init__(self, factor_returns: pd.DataFrame | None = None, name: Any = None) -> None: ...
    def max_drawdown(self) -> pd.Series: ...
    def std(self, ddof: int = 1) -> pd.Series: ...
