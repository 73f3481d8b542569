import datetime
from multiprocessing.pool import ThreadPool

import numpy as np
import pandas as pd

from kestrium.exception import KestriumDataUnavailable as KestriumDataUnavailable
from kestrium.fix import FixedFactor as FixedFactor
from kestrium.interface import AbstractFactor
from kestrium.interface import AbstractUserDefinedRuvaFactor as AbstractUserDefinedRuvaFactor
from kestrium.ruva import Factor as Factor
from kestrium.ruva import _Factor

_Date = str | int | datetime.date | np.datetime64 | pd.Timestamp

PRICING_FACTORS: set[_Factor]
ADJUSTED_PRICING_FACTORS: set[_Factor]
UNADJUSTED_PRICING_FACTORS: set[_Factor]
TURNOVER_NUM_TRADES: set[_Factor]
UNADJUSTED_FIELD_MAPPING: dict[str, str]
VOLUME_FACTOR: _Factor
VOLUME_UNADJUSTED_FACTOR: _Factor

def get_universe_mask(
    order_book_ids: list[str], start_date: _Date, end_date: _Date, universe: str | None
) -> pd.DataFrame | None: ...

class ThreadingExecContext:
    pool: ThreadPool
    universe_mask: pd.DataFrame | None
    def __init__(
        self,
        leaves: list[AbstractFactor],
        order_book_ids: list[str],
        start_date: _Date,
        end_date: _Date,
        universe: str | None = None,
    ) -> None: ...
    @property
    def ndays(self) -> int: ...
    def update(self, factor: AbstractFactor, value: pd.DataFrame) -> None: ...
    def get_mask_for(self, order_book_id: str) -> np.ndarray | None: ...
    def get_factor_value(self, factor: AbstractFactor, order_book_id: str) -> np.ndarray: ...
