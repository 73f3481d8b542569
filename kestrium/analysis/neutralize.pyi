import pandas as pd

def neutralize(
    series: pd.Series,
    method: str,
    industry_tag: pd.Series | None = None,
    data: pd.Series | pd.DataFrame | None = None,
) -> pd.Series: ...
