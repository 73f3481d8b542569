"""norvane: market data client answering from a DuckDB market store.

``norvane.init()`` opens the bundled sample market (built on first use into a cache folder),
``norvane.init(path)`` a store file, ``norvane.init(store_or_market)`` an open store or a
market object; ``norvane.init_frames(**frames)`` builds an in-memory store from pandas frames.
The module-level functions below answer from the market most recently initialised.
See norvane/README.md for the store layout, the sample market and the test fixtures.
"""

import contextlib
import functools
import os
import threading
from collections import namedtuple

__version__ = "0.1.0"

from . import _state, client, decorators, utils, validators  # noqa: E402,F401
from .market import Instrument, Market  # noqa: E402
from .store import Store, StoreError  # noqa: E402

DEFAULT_SEED = 0


def init(source=None, *, seed=DEFAULT_SEED, today=None):
    """Make a market the process-wide client and return it.

    source: None -> the sample market of ``seed`` (built into the cache folder on first use);
    a path -> that store file, opened read-only; a ``Store`` -> a market over it; a ``Market``
    (or any object offering the client's methods) -> used as it is.
    today: fixes "today" for get_latest_trading_date (default: the real date).
    Calling init again switches the client for every thread of the process; opening a path (or
    the sample market) closes first the stores earlier inits opened from a path, so that the file
    now at the path is served (the store of that very file, not replaced or changed since, stays
    open and serves the new market).
    """
    if source is None or isinstance(source, (str, os.PathLike)):
        if source is None:
            from . import sample

            source = sample.cached_store(seed)
        # The file now at the path is served, not the one the previous init opened there; the
        # store of a file that is still the one opened is kept (DuckDB keeps what it read of it).
        reused = _state.serving(source)
        _state.close_opened(keep=reused)
        store = reused or Store.open(source)
        try:
            market = Market(store, today=today)
        except BaseException:
            if reused is None:
                store.close()
            raise
        _state.activate(market, opened=None if reused else store)
        return market
    market = Market(source, today=today) if isinstance(source, Store) else source
    _state.activate(market)
    return market


def init_frames(*, today=None, **frames):
    """Build an in-memory store from pandas frames (tables of the import layout, see README)
    through the import checks, make it the client and return the Market."""
    from .importer import import_frames

    store = Store.memory()
    import_frames(store._connection, frames)
    return init(store, today=today)


def current():
    """The active market (RuntimeError before init)."""
    return _state.active()


Call = namedtuple("Call", "name args kwargs")


class Recorder:
    """Wraps a market; every method call is appended to ``calls`` as Call(name, args, kwargs)
    exactly as the caller passed it, then forwarded."""

    def __init__(self, target):
        self._target = target
        self._lock = threading.Lock()
        self.calls = []

    def __getattr__(self, name):
        attribute = getattr(self._target, name)
        if not callable(attribute):
            return attribute

        @functools.wraps(attribute)
        def recorded(*args, **kwargs):
            with self._lock:
                self.calls.append(Call(name, args, kwargs))
            return attribute(*args, **kwargs)

        return recorded


@contextlib.contextmanager
def recording():
    """Record the client calls made inside the block: yields the list of Call tuples."""
    recorder = Recorder(_state.active())
    previous = _state.swap(recorder)
    try:
        yield recorder.calls
    finally:
        _state.restore(recorder, previous)


def _delegate(stub):
    """Module-level function with ``stub``'s signature that calls the active market's method."""
    name = stub.__name__

    @functools.wraps(stub)
    def call(*args, **kwargs):
        return getattr(_state.active(), name)(*args, **kwargs)

    return call


@_delegate
def get_trading_dates(start_date, end_date):
    """Trading days from start_date to end_date, both included: a list of Timestamps."""


@_delegate
def get_previous_trading_date(date, n=1):
    """The n-th trading day before date (a Timestamp)."""


@_delegate
def get_next_trading_date(date, n=1):
    """The n-th trading day after date (a Timestamp)."""


@_delegate
def get_latest_trading_date(today=None):
    """The latest trading day on or before today that has daily bars."""


@_delegate
def trading_date_offset(date, n):
    """The trading day n trading days from date (earlier for n < 0)."""


@_delegate
def all_instruments(type=None, date=None):
    """Instruments table: order_book_id, symbol, type, exchange, listed_date, de_listed_date."""


@_delegate
def instruments(order_book_ids):
    """Instrument record(s); None for an unknown id."""


@_delegate
def get_price(order_book_ids, start_date, end_date, frequency="1d", fields=None, adjust_type="post", expect_df=False):
    """Daily bars (see Market.get_price)."""


def _answering_market(name):
    """The active market when it answers the call ``name`` itself, as shipped: a Market, with
    neither the function nor the method replaced (a recorder, a subclass or a patch: None), so
    that a shortcut past that call leaves no such caller unasked."""
    market = _state.active()
    if (
        type(market) is not Market
        or globals()[name] is not _SHIPPED[name]
        or getattr(Market, name) is not _SHIPPED["Market." + name]
    ):
        return None
    return market


def bar_block(order_book_ids, start_date, end_date, fields, adjust_type):
    """The daily bars of get_price(..., expect_df=True) laid out as (days, ids, one days x ids
    matrix per field), or None: see Market.bar_block. An engine that lays bars out by date may
    use it in place of get_price; any client without it is asked get_price instead. None too
    when the active market does not answer get_price itself, as shipped (get_price replaced or
    its calls recorded, another kind of market), so that no such caller goes unasked."""
    market = _answering_market("get_price")
    if market is None:
        return None
    return market.bar_block(order_book_ids, start_date, end_date, fields, adjust_type)


@_delegate
def get_factor(order_book_ids, factor, start_date, end_date, universe=None, expect_df=True):
    """One fundamental or private factor over the trading days (see Market.get_factor)."""


def factor_table(order_book_ids, factor, start_date, end_date, universe=None):
    """The dates x ids table the active market's get_factor answer with expect_df=True would be
    unstacked into, without building it (see Market.factor_table); None when it cannot stand for
    that answer: get_factor replaced or its calls recorded, another kind of market, or no answer."""
    market = _answering_market("get_factor")
    if market is None:
        return None
    return market.factor_table(order_book_ids, factor, start_date, end_date, universe)


# The calls as shipped, which bar_block and factor_table may stand for (and, below,
# get_instrument_industry, whose answers industry_answer_key lets callers keep).
_SHIPPED = {
    "get_price": get_price,
    "Market.get_price": Market.get_price,
    "get_factor": get_factor,
    "Market.get_factor": Market.get_factor,
}


@_delegate
def get_all_factor_names():
    """The 301 fundamental field names and the private factors of the store."""


@_delegate
def index_components(order_book_id, date=None, start_date=None, end_date=None):
    """Index components on a date (list or None) or over a range (dict date -> list)."""


@_delegate
def get_instrument_industry(order_book_ids, source="citics_2019", date=None, start_date=None, end_date=None):
    """First-level industries: table indexed by order_book_id, column first_industry_name; over a
    range (start_date, end_date): a table trading days x ids of names."""


_SHIPPED["get_instrument_industry"] = get_instrument_industry
_SHIPPED["Market.get_instrument_industry"] = Market.get_instrument_industry


class AnswerKey:
    """An object standing for the answers of a call: compared by identity, referenced weakly."""

    __slots__ = ("__weakref__",)


def industry_answer_key():
    """An object standing for the answers get_instrument_industry gives now, or None. While this
    call answers the same object, get_instrument_industry answers the same for the same ids,
    source and day, so that a caller may keep what it derives from one answer under that object
    (held weakly). None when the active market does not answer the call itself, as shipped (a
    recorder, a subclass or a patch, of the class or of the market), which then is asked each time."""
    market = _answering_market("get_instrument_industry")
    if market is None or "get_instrument_industry" in vars(market):
        return None
    # One key per market and store: a market reads a source's records once from its store.
    kept = vars(market).get("_industry_answer_key")
    if kept is None or kept[0] is not market.store:
        kept = (market.store, AnswerKey())
        market._industry_answer_key = kept
    return kept[1]


@_delegate
def get_style_factor_exposure(order_book_ids, start_date, end_date, factors=None):
    """Style exposures: table indexed by (order_book_id, date), one column per factor, or None."""


__all__ = [
    "init",
    "init_frames",
    "current",
    "recording",
    "Recorder",
    "Call",
    "Market",
    "Store",
    "StoreError",
    "Instrument",
    "get_trading_dates",
    "get_previous_trading_date",
    "get_next_trading_date",
    "get_latest_trading_date",
    "trading_date_offset",
    "all_instruments",
    "instruments",
    "get_price",
    "get_factor",
    "get_all_factor_names",
    "index_components",
    "get_instrument_industry",
    "get_style_factor_exposure",
    "client",
    "decorators",
    "validators",
    "utils",
]
