"""``Market``: the client's answers, computed from one market store.

Every answer is a new object. A Market is safe to call from several threads: its own caches are
filled under a lock and never changed afterwards, and each thread queries the store through its
own cursor.

The market is made of parts, one module each: the store connection (connection), the calendar,
the instruments, the bar rows it keeps (rows, read by reads) and get_price (bars), factors,
index components and industries, style exposures and status days (status), and the block
reads an engine may use in place of get_price (blocks).
"""

import threading

from ..validators import to_timestamp
from .bars import Bars
from .blocks import BarBlocks
from .calendar import Calendar
from .common import FREQUENCIES, NOT_DELISTED, NOT_LISTED, ensure_fields
from .connection import StoreConnection
from .factors import Factors
from .industries import SWS_EDITION_STARTS, Industries, sws_edition
from .instruments import Instrument, Instruments
from .reads import BarReads
from .status import Status

__all__ = [
    "Market",
    "Instrument",
    "NOT_LISTED",
    "NOT_DELISTED",
    "FREQUENCIES",
    "SWS_EDITION_STARTS",
    "sws_edition",
    "ensure_fields",
]


class Market(StoreConnection, Calendar, Instruments, BarReads, Bars, BarBlocks, Factors, Industries, Status):
    """The data client over one store. ``today`` fixes "today" for get_latest_trading_date."""

    def __init__(self, store, today=None):
        self.store = store
        self.today = None if today is None else to_timestamp(today)
        self._lock = threading.Lock()
        self._open_calendar(store)
        self._open_instruments(store)
        self._open_bar_reads()
        self._open_bars()
        self._open_bar_blocks()
        self._open_factors(store)
        self._open_industries()

    def __repr__(self):
        return f"Market({self.store!r})"
