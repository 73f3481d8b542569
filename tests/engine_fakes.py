"""A small in-memory data client for the engine tests.

It answers the calls the evaluation engine makes, in the layouts the data client gives
(long tables indexed by (order_book_id, date)), and records every call so tests can check
what was asked and how often.  Edge cases the tests need (a factor query without answer,
the latest day without bars, a missing interior day) are plain switches here.
"""

import threading
from types import SimpleNamespace

import numpy as np
import pandas as pd

from kestrium.interface import UserDefinedRuvaFactor


def business_days(start, n):
    return list(pd.bdate_range(start, periods=n))


class FakeMarket:
    def __init__(
        self,
        dates,
        bars,
        factors=None,
        components=None,
        unadjusted=None,
        latest=None,
        latest_has_bars=True,
        industries=None,
    ):
        self.dates = [pd.Timestamp(d) for d in dates]
        self.bars = bars  # field -> wide table (dates x ids); NaN volume: no bar
        self.unadjusted = unadjusted or {}  # field -> wide table for adjust_type "none"
        self.factors = factors or {}  # name -> wide table, or None for "no answer"
        self.components = components or {}  # universe -> {date: [ids]}
        self.latest = pd.Timestamp(latest) if latest is not None else self.dates[-1]
        self.latest_has_bars = latest_has_bars
        self.industries = industries or {}
        self.calls = []
        self._lock = threading.Lock()

    # -------------------------------------------------------------- recording
    def _record(self, name, *args, **kwargs):
        with self._lock:
            self.calls.append((name, args, kwargs))

    def calls_to(self, name):
        return [c for c in self.calls if c[0] == name]

    # -------------------------------------------------------------- calendar
    def _range(self, start, end):
        start, end = pd.Timestamp(start), pd.Timestamp(end)
        return [d for d in self.dates if start <= d <= end]

    def get_trading_dates(self, start_date, end_date):
        self._record("get_trading_dates", start_date, end_date)
        return [d.date() for d in self._range(start_date, end_date)]

    def trading_date_offset(self, date, n):
        self._record("trading_date_offset", date, n)
        pos = int(
            np.searchsorted(np.array(self.dates, dtype="datetime64[ns]"), np.datetime64(pd.Timestamp(date), "ns"))
        )
        return self.dates[max(pos + n, 0)].date()

    def get_latest_trading_date(self):
        self._record("get_latest_trading_date")
        return self.latest.date()

    def get_previous_trading_date(self, date):
        self._record("get_previous_trading_date", date)
        earlier = [d for d in self.dates if d < pd.Timestamp(date)]
        return earlier[-1].date()

    def all_instruments(self, type, date=None):
        self._record("all_instruments", type, date=date)
        return pd.DataFrame({"order_book_id": list(self.bars["volume"].columns)})

    def instruments(self, order_book_ids):
        self._record("instruments", order_book_ids)
        known = self.bars["volume"].columns
        return [SimpleNamespace(order_book_id=oid) for oid in order_book_ids if oid in known]

    # -------------------------------------------------------------- data
    def _long(self, tables, ids, start, end, fields):
        volume = tables.get("volume", self.bars["volume"])
        rows = [d for d in self._range(start, end) if d in volume.index]
        present = [oid for oid in dict.fromkeys(ids) if oid in volume.columns]
        if not rows or not present:
            return None
        has_bar = volume.loc[rows, present].notna().to_numpy()
        day, col = np.nonzero(has_bar.T)[1], np.nonzero(has_bar.T)[0]  # instrument-major
        if not len(day):
            return None
        index = pd.MultiIndex.from_arrays(
            [np.array(present, dtype=object)[col], pd.DatetimeIndex(rows)[day]], names=["order_book_id", "date"]
        )
        data = {f: tables[f].loc[rows, present].to_numpy(dtype=float)[day, col] for f in fields}
        return pd.DataFrame(data, index=index, columns=list(dict.fromkeys(fields))).sort_index()

    def get_price(
        self,
        order_book_ids,
        start_date,
        end_date,
        frequency="1d",
        adjust_type="post_volume",
        fields=None,
        expect_df=True,
    ):
        self._record(
            "get_price",
            order_book_ids,
            start_date,
            end_date,
            frequency=frequency,
            adjust_type=adjust_type,
            fields=fields,
            expect_df=expect_df,
        )
        if isinstance(order_book_ids, str):  # the probe of the latest day
            day = pd.Timestamp(start_date)
            if day == self.latest and not self.latest_has_bars:
                return None
            frame = self._long(self.bars, [order_book_ids], start_date, end_date, [fields])
            return None if frame is None else frame[fields]
        tables = dict(self.bars)
        if adjust_type == "none":
            tables.update(self.unadjusted)
        return self._long(tables, order_book_ids, start_date, end_date, list(fields))

    def get_factor(self, order_book_ids, factor, start_date, end_date, universe=None, expect_df=True):
        self._record("get_factor", order_book_ids, factor, start_date, end_date, universe=universe, expect_df=expect_df)
        table = self.factors.get(factor)
        if table is None:
            return None
        table = table.loc[
            pd.Timestamp(start_date) : pd.Timestamp(end_date), [c for c in table.columns if c in order_book_ids]
        ]
        long = table.stack()
        long.index = long.index.set_names(["date", "order_book_id"])
        long = long.reorder_levels(["order_book_id", "date"]).sort_index()
        return long.to_frame(factor)

    def index_components(self, universe, start_date=None, end_date=None):
        self._record("index_components", universe, start_date=start_date, end_date=end_date)
        members = self.components.get(universe)
        if members is None:
            return None
        start, end = pd.Timestamp(start_date), pd.Timestamp(end_date)
        return {d: list(ids) for d, ids in members.items() if start <= pd.Timestamp(d) <= end}

    def get_instrument_industry(self, order_book_ids, source="citics_2019", date=None):
        self._record("get_instrument_industry", order_book_ids, source=source, date=date)
        ids = [i for i in dict.fromkeys(order_book_ids) if i in self.industries]  # distinct, as the client's
        return pd.DataFrame(
            {"first_industry_name": [self.industries[i] for i in ids]}, index=pd.Index(ids, name="order_book_id")
        )


def random_market(n_ids=6, n_days=40, seed=0, start="2020-01-06", gaps=True):
    """A market of `n_ids` stocks over `n_days` business days with suspensions, a late listing
    and a stock without any bar, deterministic for a seed."""
    rng = np.random.default_rng(seed)
    dates = business_days(start, n_days)
    ids = [f"{i + 1:06d}.XSHE" for i in range(n_ids)]
    close = pd.DataFrame(np.exp(np.cumsum(rng.normal(0, 0.02, (n_days, n_ids)), axis=0)) * 10, index=dates, columns=ids)
    volume = pd.DataFrame(rng.integers(100, 1000, (n_days, n_ids)).astype(float), index=dates, columns=ids)
    if gaps and n_ids >= 4:
        volume.iloc[5:9, 1] = np.nan  # suspended: no bar
        volume.iloc[min(12, n_days - 1), 1] = 0.0  # a bar with zero volume
        volume.iloc[: n_days // 2, 2] = np.nan  # listed half way
        volume.iloc[:, 3] = np.nan  # never trades
    bars = {
        "close": close,
        "open": close * (1 + rng.normal(0, 0.01, close.shape)),
        "high": close * 1.02,
        "low": close * 0.98,
        "volume": volume,
        "total_turnover": volume * close,
        "num_trades": (volume / 10).round(),
    }
    unadjusted = {k: bars[k] / 2 for k in ("open", "close", "high", "low")}
    unadjusted["volume"] = volume * 2
    factors = {
        "pe_ratio": pd.DataFrame(rng.normal(15, 3, (n_days, n_ids)), index=dates, columns=ids),
        "pb_ratio": pd.DataFrame(rng.normal(2, 0.5, (n_days, n_ids)), index=dates, columns=ids),
    }
    # Two industries, and one stock the client knows no industry of.
    industries = {oid: ("银行" if i % 2 else "电子") for i, oid in enumerate(ids[:-1])}
    # An index whose members change half way.
    half = n_days // 2
    members = {d: ids[: max(n_ids // 2, 1)] if i < half else ids[max(n_ids // 3, 1) :] for i, d in enumerate(dates)}
    return FakeMarket(
        dates, bars, factors=factors, unadjusted=unadjusted, industries=industries, components={"000300.XSHG": members}
    ), ids


class Leaf(UserDefinedRuvaFactor):
    """A user-defined leaf answering a fixed table (or raising), recording its calls."""

    def __init__(self, name, table=None, error=None):
        self._name = name
        self.table = table
        self.error = error
        self.calls = []

    @property
    def name(self):
        return self._name

    def execute(self, order_book_ids, start_date, end_date):
        self.calls.append((list(order_book_ids), start_date, end_date))
        if self.error is not None:
            raise self.error
        return self.table
