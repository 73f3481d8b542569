import datetime

import numpy as np
import pandas as pd

from kestrium.engine_v2.workspace import ThreadingExecContext
from kestrium.interface import AbstractFactor

_Date = str | int | datetime.date | np.datetime64 | pd.Timestamp

def execute_factor(
    factor: AbstractFactor,
    order_book_ids: list[str],
    start_date: _Date,
    end_date: _Date,
    universe: str | None = None,
    workspace_class: type[ThreadingExecContext] | None = None,
) -> pd.DataFrame: ...
