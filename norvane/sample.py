"""The deterministic sample market.

Everything is drawn from random generators seeded by a stable hash of (seed, name), so one
seed gives the same market on every machine, and a stock's own data depends only on the seed,
its id and the calendar. ``frames()`` returns the market as tables of the import layout;
``build()`` loads them into a store through the importer; ``cached_store()`` keeps the default
sample in the cache folder.

The planted signal: each stock's idiosyncratic daily return carries a short-term reversal,
x[t] = sigma * e[t] - REVERSAL * (x[t-1] + ... + x[t-5]) - PULL * (x[0] + ... + x[t-1]),
so the return of the next day is negatively related to the return of the last five days: the
cross-sectional IC of the 5-day return against the next day's return is clearly negative
(about -0.1 for the default market).
"""

import contextlib
import hashlib
import os
import pathlib
import sys

import numpy as np
import pandas as pd

from . import __version__, names
from .fields import BALANCE_SHEET_FIELDS, DERIVED_VALUATION_FIELDS, FUNDAMENTAL_COLUMNS, SHARE_FIELDS, STYLE_FACTORS
from .importer import Importer
from .store import MEMORY, Store, building

SAMPLE_VERSION = 1  # change whenever the generated data changes: it keys the cache
DEFAULT_STOCKS = 300
DEFAULT_START = "2018-01-01"
DEFAULT_END = "2025-12-31"
DEFAULT_SEED = 0

REVERSAL = 0.05  # strength of the planted 5-day reversal
PULL = 0.003  # slow pull of idiosyncratic prices back to their start
PROBE_STOCK = "000001.XSHE"  # always listed, never suspended, delisted or under special treatment

# Boards: first code, last code, exchange, share of the stocks, earliest listing date.
_BOARDS = (
    (600000, 603999, "XSHG", 0.30, "1990-12-19"),
    (605000, 605599, "XSHG", 0.03, "2020-01-02"),
    (688000, 688799, "XSHG", 0.09, "2019-07-22"),
    (2, 1999, "XSHE", 0.18, "1991-04-03"),
    (2001, 2999, "XSHE", 0.17, "2004-06-25"),
    (300001, 301599, "XSHE", 0.23, "2009-10-30"),
)
_WIDE_LIMIT_FROM = pd.Timestamp("2020-08-24")  # ChiNext moved to a 20% price limit


def stable_seed(*parts):
    """64-bit seed from text parts (a stable hash: the same on every run and machine)."""
    key = "/".join(str(p) for p in parts).encode()
    return int.from_bytes(hashlib.blake2b(key, digest_size=8).digest(), "little")


def rng_for(*parts):
    return np.random.default_rng(stable_seed(*parts))


def _unit_hash(text):
    return stable_seed("field", text) / 2.0**64


def trading_calendar(start, end):
    """XSHG trading days from start to end (exchange_calendars)."""
    import exchange_calendars

    start, end = pd.Timestamp(start).normalize(), pd.Timestamp(end).normalize()
    calendar = exchange_calendars.get_calendar("XSHG", start=start, end=end)
    sessions = pd.DatetimeIndex(calendar.sessions)
    if sessions.tz is not None:
        sessions = sessions.tz_localize(None)
    return sessions[(sessions >= start) & (sessions <= end)].as_unit("ns")


# ---------------------------------------------------------------------------------- stocks


def _pick_ids(stocks, seed):
    if stocks < 1:
        raise ValueError(f"stocks: expected at least 1, got {stocks}")
    rng = rng_for(seed, "ids")
    weights = np.array([b[3] for b in _BOARDS])
    counts = rng.multinomial(stocks - 1, weights / weights.sum())
    ids = [PROBE_STOCK]
    for (first, last, exchange, _, _), count in zip(_BOARDS, counts):
        pool = np.arange(first, last + 1)
        if count > len(pool):
            raise ValueError(
                f"stocks: at most about {int(len(pool) / weights.max() * weights.sum())} stocks can be generated"
            )
        codes = np.sort(rng.choice(pool, size=count, replace=False))
        ids.extend(f"{code:06d}.{exchange}" for code in codes)
    return sorted(ids)


def _board(oid):
    code, exchange = int(oid[:6]), oid[7:]
    for first, last, board_exchange, _, earliest in _BOARDS:
        if board_exchange == exchange and first <= code <= last:
            return pd.Timestamp(earliest), code
    return pd.Timestamp("1990-12-19"), code


class _Stock:
    """Profile of one sample stock (positions are calendar indices)."""


def _profile(oid, seed, calendar):
    rng = rng_for(seed, oid, "profile")
    days = len(calendar)
    start, end = calendar[0], calendar[-1]
    earliest, code = _board(oid)
    s = _Stock()
    s.oid = oid
    s.industry = int(rng.choice(len(names.CITICS_2019), p=np.array(names.WEIGHTS) / sum(names.WEIGHTS)))
    endings = names.NAME_ENDINGS[names.CITICS_2019[s.industry]]
    s.symbol = (
        names.NAME_STEMS[rng.integers(len(names.NAME_STEMS))]
        + names.NAME_STEMS[rng.integers(len(names.NAME_STEMS))]
        + endings[rng.integers(len(endings))]
    )
    probe = oid == PROBE_STOCK
    draw = rng.random()
    if probe:
        kind = "before"
    elif draw < 0.03 or earliest > end:
        kind = "future"
    elif draw < 0.18 or earliest >= start:
        kind = "inside"
    else:
        kind = "before"
    s.first = 0
    if kind == "before":
        low = max(earliest, pd.Timestamp("1991-01-02"))
        day = low + pd.Timedelta(days=int(rng.integers(max((start - low).days - 30, 1))))
        if day.weekday() >= 5:  # listings happen on weekdays
            day += pd.Timedelta(days=7 - day.weekday())
        s.listed = pd.Timestamp("1991-04-03") if probe else min(day, start - pd.Timedelta(days=28))
    elif kind == "inside":
        low = max(5, int(np.searchsorted(calendar.values, np.datetime64(earliest, "ns"))))
        s.first = int(rng.integers(low, max(low + 1, days - 5)))
        s.first = min(s.first, days - 1)
        s.listed = calendar[s.first]
    else:
        s.listed = None
        s.first = days
    s.end = days  # first calendar index without listing
    s.delisted = None
    if not probe and kind != "future" and rng.random() < 0.05 and s.first + 250 < days - 1:
        s.end = int(rng.integers(s.first + 250, days - 1))
        s.delisted = calendar[s.end]
    s.beta = float(np.clip(rng.normal(1.0, 0.25), 0.3, 1.8))
    s.sigma = float(np.clip(rng.lognormal(np.log(0.02), 0.3), 0.008, 0.06))
    s.gamma = float(np.clip(rng.normal(1.0, 0.3), 0.2, 2.0))
    s.shares = float(np.clip(np.round(rng.lognormal(np.log(8e8), 1.0), -4), 5e7, 5e10))
    s.a_fraction = 1.0 if rng.random() < 0.85 else float(rng.uniform(0.6, 0.95))
    s.float_fraction = float(rng.uniform(0.5, 1.0))
    s.price = float(np.clip(np.round(rng.lognormal(np.log(12.0), 0.6), 2), 2.0, 200.0))
    s.turnover = float(rng.lognormal(np.log(0.012), 0.5))
    s.trade_size = float(rng.lognormal(np.log(2500.0), 0.4))
    s.base_factor = 1.0 if kind != "before" or probe else float(np.exp(rng.uniform(0.0, 1.5)))
    if probe:
        s.base_factor = 2.5
    s.limit = 0.2 if code >= 688000 and code < 689000 else 0.1
    s.wide_limit_from = _WIDE_LIMIT_FROM if 300000 <= code < 302000 else None
    # fundamentals
    s.price_to_sales = float(rng.lognormal(np.log(2.5), 0.6))
    s.margin = float(rng.uniform(-0.08, 0.0)) if rng.random() < 0.08 else float(rng.uniform(0.02, 0.3))
    s.gross_margin = min(0.95, max(s.margin, 0.0) + float(rng.uniform(0.05, 0.4)))
    s.asset_turnover = float(rng.uniform(0.3, 1.5))
    s.equity_ratio = float(rng.uniform(0.25, 0.75))
    s.parent_share = float(rng.uniform(0.85, 1.0))
    s.payout = float(rng.uniform(0.0, 0.5))
    s.growth = float(rng.normal(0.015, 0.01))
    # events inside the listing window
    last = min(s.end, days) - 1
    s.suspensions, s.st = [], None
    s.reclass = None
    events = []
    if s.first < last:
        if not probe:
            years = (last - s.first) / 244.0
            for _ in range(rng.poisson(0.3 * years)):
                begin = int(rng.integers(s.first + 1, last + 1))
                length = 1 + min(int(rng.exponential(6.0)), 59)
                s.suspensions.append((begin, min(begin + length - 1, last), "gap" if rng.random() < 0.5 else "zero"))
            if rng.random() < 0.04 and s.first + 20 < last:
                begin = int(rng.integers(s.first + 20, last + 1))
                finish = begin + int(rng.integers(60, 400))
                s.st = (begin, None if finish >= days - 1 and s.end == days else min(finish, last))
        if rng.random() < 0.06 and s.first + 60 < last - 1:
            other = int(rng.integers(len(names.CITICS_2019) - 1))
            s.reclass = (int(rng.integers(s.first + 60, last)), other + (other >= s.industry))
        for year in range(calendar[0].year, calendar[-1].year + 1):
            if rng.random() < 0.7:
                events.append(
                    (
                        pd.Timestamp(year, 6, 10) + pd.Timedelta(days=int(rng.integers(0, 50))),
                        float(rng.uniform(0.003, 0.03)),
                        False,
                    )
                )
            if rng.random() < 0.08:
                events.append(
                    (
                        pd.Timestamp(year, 1, 15) + pd.Timedelta(days=int(rng.integers(0, 330))),
                        float(rng.choice([0.2, 0.3, 0.5, 1.0])),
                        True,
                    )
                )
    s.suspensions = _merge_spells(s.suspensions)
    suspended = np.zeros(days, dtype=bool)
    for begin, finish, _ in s.suspensions:
        suspended[begin : finish + 1] = True
    s.events = []
    for date, size, bonus in events:
        position = int(np.searchsorted(calendar.values, np.datetime64(date, "ns")))
        if s.first < position <= last and not suspended[position]:
            s.events.append((position, size, bonus))
    s.suspended = suspended
    return s


def _merge_spells(spells):
    merged = []
    for begin, finish, kind in sorted(spells):
        if merged and begin <= merged[-1][1] + 1:
            merged[-1] = (merged[-1][0], max(finish, merged[-1][1]), merged[-1][2])
        else:
            merged.append((begin, finish, kind))
    return merged


# ---------------------------------------------------------------------------------- prices


def _common_series(seed, calendar):
    days = len(calendar)
    rng = rng_for(seed, "market")
    regime = np.zeros(days)
    shocks = rng.normal(size=days)
    for t in range(1, days):
        regime[t] = 0.98 * regime[t - 1] + 0.2 * shocks[t]
    market = 0.0003 + 0.012 * np.exp(0.25 * regime) * rng.normal(size=days)
    industry = np.stack([0.007 * rng_for(seed, "industry", name).normal(size=days) for name in names.CITICS_2019])
    return market, industry


CHUNK = 500  # stocks generated together: bounds memory for large markets


def _price_chunk(stocks, seed, calendar, market, industry):
    """Daily bars of some stocks as (n, T) matrices, NaN outside each listing window."""
    n, days = len(stocks), len(calendar)
    noise = np.empty((n, days))
    shape_noise = np.empty((4, n, days), dtype=np.float32)
    for i, s in enumerate(stocks):
        rng = rng_for(seed, s.oid, "noise")
        noise[i] = rng.normal(size=days)
        shape_noise[:, i] = rng.normal(size=(4, days))
    sigma = np.array([s.sigma for s in stocks])
    first = np.array([s.first for s in stocks])
    end = np.array([s.end for s in stocks])
    position = np.arange(days)
    window = (position[None, :] >= first[:, None]) & (position[None, :] < end[:, None])
    suspended = np.stack([s.suspended for s in stocks]) & window

    idio = np.empty((n, days))
    recent = np.zeros(n)
    level = np.zeros(n)
    for t in range(days):
        x = sigma * noise[:, t] - REVERSAL * recent - PULL * level
        idio[:, t] = x
        recent += x
        if t >= 5:
            recent -= idio[:, t - 5]
        level += x
    del noise
    beta = np.array([s.beta for s in stocks])[:, None]
    gamma = np.array([s.gamma for s in stocks])[:, None]
    returns = beta * market[None, :] + gamma * industry[[s.industry for s in stocks]] + idio
    limit = np.array([s.limit for s in stocks])[:, None] * np.ones((1, days))
    for i, s in enumerate(stocks):
        if s.wide_limit_from is not None:
            limit[i, calendar >= s.wide_limit_from] = 0.2
        if s.st is not None:
            finish = s.st[1] if s.st[1] is not None else days - 1
            limit[i, s.st[0] : finish + 1] = 0.05
    np.clip(returns, -limit + 0.0005, limit - 0.0005, out=returns)
    listing_day = position[None, :] == first[:, None]
    returns[~window | suspended | listing_day] = 0.0

    jumps = np.zeros((n, days))
    share_jumps = np.zeros((n, days))
    for i, s in enumerate(stocks):
        for day, size, bonus in s.events:
            jumps[i, day] += np.log1p(size)
            if bonus:
                share_jumps[i, day] += np.log1p(size)
    factor = np.array([s.base_factor for s in stocks])[:, None] * np.exp(np.cumsum(jumps, axis=1))
    shares = np.array([s.shares for s in stocks])[:, None] * np.exp(np.cumsum(share_jumps, axis=1))
    del jumps, share_jumps
    start_price = np.array([s.price for s in stocks])[:, None]
    close = np.maximum(np.round(start_price * np.exp(np.cumsum(np.log1p(returns), axis=1)) / factor, 2), 0.01)
    previous = np.empty_like(close)
    previous[:, 1:] = close[:, :-1] * factor[:, :-1] / factor[:, 1:]
    previous[:, 0] = close[:, 0]
    previous[listing_day] = close[listing_day]
    cap_up, cap_down = np.round(previous * (1 + limit), 2), np.round(previous * (1 - limit), 2)
    open_ = np.clip(np.round(previous * np.exp(0.3 * returns + 0.004 * shape_noise[0]), 2), cap_down, cap_up)
    del previous, limit
    high = np.clip(np.round(np.maximum(open_, close) * (1 + np.abs(0.006 * shape_noise[1])), 2), None, cap_up)
    low = np.clip(np.round(np.minimum(open_, close) * (1 - np.abs(0.006 * shape_noise[2])), 2), cap_down, None)
    del cap_up, cap_down
    high = np.maximum(high, np.maximum(open_, close))
    low = np.minimum(low, np.minimum(open_, close))

    float_shares = shares * np.array([s.a_fraction * s.float_fraction for s in stocks])[:, None]
    rate = np.array([s.turnover for s in stocks])[:, None] * np.exp(
        0.4 * np.abs(idio) / sigma[:, None] + 0.25 * shape_noise[3]
    )
    del idio, shape_noise
    volume = np.maximum(np.round(float_shares * np.clip(rate, 0.0005, 0.3) / 100.0), 1.0) * 100.0
    del rate
    num_trades = np.maximum(np.round(volume / np.array([s.trade_size for s in stocks])[:, None]), 1.0)
    turnover = np.round(volume * ((open_ + high + low + close) / 4.0), 2)

    zero = suspended & np.stack([_kind_mask(s, "zero", days) for s in stocks])
    for values in (open_, high, low):
        values[zero] = close[zero]
    volume[zero] = 0.0
    num_trades[zero] = 0.0
    turnover[zero] = 0.0
    bars = {
        "open": open_,
        "high": high,
        "low": low,
        "close": close,
        "volume": volume,
        "total_turnover": turnover,
        "num_trades": num_trades,
        "adj_factor": factor,
    }
    for values in bars.values():
        values[~window] = np.nan
    returns[~window] = np.nan
    return {
        "bars": bars,
        "has_bar": window & ~(suspended & ~zero),
        "window": window,
        "returns": returns,
        "shares": shares,
        "float_shares": float_shares,
        "suspended": suspended,
    }


# matrices of every stock that the indices and the style exposures need
_KEPT = (
    "close",
    "volume",
    "total_turnover",
    "num_trades",
    "returns",
    "shares",
    "float_shares",
    "has_bar",
    "window",
    "suspended",
)


def _price_paths(stocks, ids, seed, calendar, market, industry):
    """Yields ('bars', frame) per chunk of stocks; the last item is ('paths', kept matrices)."""
    n, days = len(stocks), len(calendar)
    kept = {
        name: np.empty((n, days), dtype=bool if name in ("has_bar", "window", "suspended") else float) for name in _KEPT
    }
    for begin in range(0, n, CHUNK):
        part = _price_chunk(stocks[begin : begin + CHUNK], seed, calendar, market, industry)
        rows, columns = np.nonzero(part["has_bar"])
        frame = {
            "order_book_id": pd.Categorical.from_codes(rows + begin, categories=ids),
            "date": calendar.values[columns],
        }
        for name, values in part["bars"].items():
            frame[name] = values[rows, columns]
        yield "bars", pd.DataFrame(frame)
        del frame
        for name in _KEPT:
            source = part["bars"][name] if name in part["bars"] else part[name]
            kept[name][begin : begin + len(source)] = source
    yield "paths", kept


def _kind_mask(stock, kind, days):
    mask = np.zeros(days, dtype=bool)
    for begin, finish, spell_kind in stock.suspensions:
        if spell_kind == kind:
            mask[begin : finish + 1] = True
    return mask


# ---------------------------------------------------------------------------------- indices


def _index_history(stocks, calendar, paths):
    """Component snapshots of each index, rebalanced in June and December by mean market cap."""
    n, days = len(stocks), len(calendar)
    close = paths["close"]
    cap = np.where(paths["has_bar"], close * paths["shares"], np.nan)
    cap = pd.DataFrame(cap.T).ffill().to_numpy(copy=True).T
    cap[~paths["window"]] = np.nan
    first = np.array([s.first for s in stocks])
    end = np.array([s.end for s in stocks])
    shanghai = np.array([s.oid.endswith("XSHG") for s in stocks])
    st = np.zeros((n, days), dtype=bool)
    for i, s in enumerate(stocks):
        if s.st is not None:
            st[i, s.st[0] : (s.st[1] if s.st[1] is not None else days - 1) + 1] = True

    rebalances = {0}
    for year in range(calendar[0].year, calendar[-1].year + 1):
        for month in (6, 12):
            position = int(np.searchsorted(calendar.values, np.datetime64(pd.Timestamp(year, month, 15), "ns")))
            if 0 < position < days:
                rebalances.add(position)
    delistings = sorted({int(e) for e in end if 0 < e < days})
    sizes = [min(cap_size, max(1, int(np.ceil(n * share)))) for _, _, _, _, share, cap_size, _ in names.INDICES]

    snapshots = {index[0]: [] for index in names.INDICES}
    members = {index[0]: [] for index in names.INDICES}
    ranking = {index[0]: [] for index in names.INDICES}
    for t in sorted(rebalances | set(delistings)):
        alive = (first < t - 60) | ((first == 0) & (t <= 60))
        alive &= (end > t) & ~st[:, t] & ~paths["suspended"][:, t]
        if t in rebalances:
            recent = cap[:, max(0, t - 60) : t + 1]
            seen = (~np.isnan(recent)).sum(axis=1)
            score = np.where(seen > 0, np.nansum(recent, axis=1) / np.maximum(seen, 1), -np.inf)
            score[~alive] = -np.inf
            order = [int(i) for i in np.argsort(-score, kind="stable") if np.isfinite(score[i])]
            shanghai_order = [i for i in order if shanghai[i]]
            big = order[: sizes[0]]
            ranking["000300.XSHG"] = order
            ranking["000905.XSHG"] = order[sizes[0] :]
            ranking["000016.XSHG"] = shanghai_order
            members["000300.XSHG"] = big
            members["000905.XSHG"] = order[sizes[0] : sizes[0] + sizes[1]]
            members["000016.XSHG"] = shanghai_order[: sizes[2]]
            for index_id in snapshots:
                snapshots[index_id].append((t, sorted(members[index_id])))
            continue
        for (index_id, *_), size in zip(names.INDICES, sizes):
            current = [i for i in members[index_id] if end[i] > t]
            if len(current) == len(members[index_id]):
                continue
            taken = set(current) | (set(members["000300.XSHG"]) if index_id == "000905.XSHG" else set())
            for candidate in ranking[index_id]:
                if len(current) >= size:
                    break
                if candidate not in taken and end[candidate] > t and alive[candidate]:
                    current.append(candidate)
                    taken.add(candidate)
            members[index_id] = current
            snapshots[index_id].append((t, sorted(current)))
    return snapshots, cap


def _index_bars(snapshots, calendar, paths, cap, market_seed):
    days = len(calendar)
    returns = np.nan_to_num(paths["returns"])
    volume = np.nan_to_num(np.where(paths["has_bar"], paths["volume"], 0.0))
    turnover = np.nan_to_num(np.where(paths["has_bar"], paths["total_turnover"], 0.0))
    trades = np.nan_to_num(np.where(paths["has_bar"], paths["num_trades"], 0.0))
    weight = np.nan_to_num(np.concatenate([cap[:, :1], cap[:, :-1]], axis=1))
    frames = []
    for index_id, _, _, base, *_ in names.INDICES:
        member = np.zeros(cap.shape, dtype=bool)
        history = snapshots[index_id]
        for k, (t, ids) in enumerate(history):
            until = history[k + 1][0] if k + 1 < len(history) else days
            member[ids, t:until] = True
        w = np.where(member, weight, 0.0)
        total = w.sum(axis=0)
        day_return = np.divide((w * returns).sum(axis=0), total, out=np.zeros(days), where=total > 0)
        day_return[0] = 0.0
        close = base * np.cumprod(1 + day_return)
        previous = np.concatenate([[base], close[:-1]])
        rng = rng_for(market_seed, index_id)
        open_ = previous * (1 + 0.25 * day_return + 0.001 * rng.normal(size=days))
        high = np.maximum(open_, close) * (1 + np.abs(0.003 * rng.normal(size=days)))
        low = np.minimum(open_, close) * (1 - np.abs(0.003 * rng.normal(size=days)))
        frames.append(
            pd.DataFrame(
                {
                    "order_book_id": index_id,
                    "date": calendar.values,
                    "open": np.round(open_, 2),
                    "high": np.round(high, 2),
                    "low": np.round(low, 2),
                    "close": np.round(close, 2),
                    "volume": np.where(member, volume, 0).sum(axis=0),
                    "total_turnover": np.round(np.where(member, turnover, 0).sum(axis=0), 2),
                    "num_trades": np.where(member, trades, 0).sum(axis=0),
                    "adj_factor": 1.0,
                }
            )
        )
    return pd.concat(frames, ignore_index=True)


# ---------------------------------------------------------------------------------- industries


def _sws_edition(date):
    if date > pd.Timestamp("2021-07-31"):
        return 3
    if date > pd.Timestamp("2014-01-01"):
        return 2
    return 1


def _industry_frame(stocks, calendar, seed):
    """Change histories of the four sources. Each stock gets a record where it enters the
    calendar, one per later sws edition, and one at its reclassification; the stock with the
    lowest draw among those listed throughout is reclassified on the last trading day, so the
    histories reach the end of the calendar."""
    days = len(calendar)
    candidates = [s for s in stocks if s.listed is not None and s.first == 0 and s.end == days and s.oid != PROBE_STOCK]
    if candidates:
        last_mover = min(candidates, key=lambda s: stable_seed(seed, s.oid, "last-reclass"))
        other = stable_seed(seed, last_mover.oid, "last-industry") % (len(names.CITICS_2019) - 1)
        last_mover.reclass = (days - 1, int(other + (other >= last_mover.industry)))
    edition_starts = [(2, pd.Timestamp("2014-01-02")), (3, pd.Timestamp("2021-08-01"))]
    rows = []
    for s in stocks:
        if s.listed is None or s.first >= days:
            continue
        entry = calendar[s.first]
        changes = [(entry, s.industry)]
        if s.reclass is not None:
            changes.append((calendar[s.reclass[0]], s.reclass[1]))

        def industry_on(day):  # called for this stock only, within its iteration
            current = s.industry  # noqa: B023
            for when, which in changes:  # noqa: B023
                if when <= day:
                    current = which
            return current

        for when, which in changes:
            for source in ("citics_2019", "citics", "jy"):
                rows.append((source, s.oid, when, names.SOURCE_NAMES[source][which], None))
        sws_dates = {when for when, _ in changes}
        for _edition, begins in edition_starts:
            position = int(np.searchsorted(calendar.values, np.datetime64(begins, "ns")))
            if entry < begins and position < min(s.end, days):
                sws_dates.add(calendar[position])
        for when in sorted(sws_dates):
            edition = _sws_edition(when)
            rows.append(("sws", s.oid, when, names.SOURCE_NAMES["sws"][edition][industry_on(when)], edition))
        if _sws_edition(entry) < 3:
            # a later edition's label dated back to the entry day, as real histories carry;
            # readers keep only the edition in force on each record's date
            rows.append(("sws", s.oid, entry, names.SOURCE_NAMES["sws"][3][s.industry], 3))
    return pd.DataFrame(rows, columns=["source", "order_book_id", "start_date", "first_industry_name", "version"])


# ---------------------------------------------------------------------------------- fundamentals

_KEY_FIELDS = frozenset(
    (
        "revenue",
        "operating_revenue",
        "cost_of_goods_sold",
        "gross_profit",
        "net_profit",
        "net_profit_parent_company",
        "profit_before_tax",
        "income_tax",
        "ebit",
        "ebitda",
        "depreciation_and_amortization",
        "total_assets",
        "total_liabilities",
        "total_equity",
        "equity_parent_company",
        "minority_interest",
        "total_equity_and_liabilities",
        "current_assets",
        "non_current_assets",
        "current_liabilities",
        "non_current_liabilities",
        "cash",
        "interest_bearing_debt",
        "net_debt",
        "inventory",
        "cash_flow_from_operating_activities",
        "earnings_per_share",
        "basic_earnings_per_share",
        "diluted_earnings_per_share",
        "fully_diluted_earnings_per_share",
        "book_value_per_share",
        "operating_revenue_per_share",
        "dividend_per_share",
        "return_on_equity",
        "return_on_asset",
        "debt_to_asset_ratio",
        "current_ratio",
        "quick_ratio",
        "gross_profit_margin",
        "net_profit_margin",
        "inc_revenue",
        "inc_net_profit",
        "inc_operating_revenue",
        "capital",
        "paid_in_capital",
    )
)
_KEY_AMOUNTS = tuple(
    name
    for name in sorted(_KEY_FIELDS)
    if not any(token in name for token in ("per_share", "ratio", "margin", "return_on", "inc_"))
    and name not in ("capital", "paid_in_capital")
)
_SIGNED = frozenset(
    (
        "exchange_gains_or_losses",
        "non_operating_net_profit",
        "pnl_adjustment",
        "unrealised_investment_losses",
        "unrealised_investment_loss",
        "cash_flow_from_investing_activities",
        "cash_flow_from_financing_activities",
        "fcff",
        "fcfe",
        "profit_from_ma",
        "non_recurring_profit_and_loss",
        "investment_income",
        "other_income",
    )
)
_RATIO_TOKENS = (
    "ratio",
    "margin",
    "return_on",
    "_rate",
    "_to_",
    "multiplier",
    "turnover",
    "days",
    "yield",
    "du_",
    "annual_return",
)
_GENERIC = tuple(
    c
    for c in FUNDAMENTAL_COLUMNS
    if c not in _KEY_FIELDS and c not in DERIVED_VALUATION_FIELDS and c not in SHARE_FIELDS
)


def _generic_plan():
    """Kind (0 revenue-scaled, 1 asset-scaled, 2 per share, 3 ratio, 4 growth), scale and sign
    of every other fundamental field, fixed by the field name."""
    kinds, scales, signed = [], [], []
    for name in _GENERIC:
        h = _unit_hash(name)
        if "per_share" in name:
            kinds.append(2), scales.append(np.exp(np.log(0.01) + h * np.log(60)))
        elif name.startswith("inc_"):
            kinds.append(4), scales.append(5.0 + 20.0 * h)
        elif any(token in name for token in _RATIO_TOKENS):
            kinds.append(3), scales.append(np.exp(np.log(0.3) + h * np.log(200)))
        elif name in BALANCE_SHEET_FIELDS:
            kinds.append(1), scales.append(np.exp(np.log(0.002) + h * np.log(125)))
        else:
            kinds.append(0), scales.append(np.exp(np.log(0.002) + h * np.log(150)))
        signed.append(name in _SIGNED)
    return np.array(kinds), np.array(scales), np.array(signed)


def _quarter_grid(calendar):
    first = (calendar[0] - pd.DateOffset(months=15)).to_period("Q")
    last = calendar[-1].to_period("Q")
    periods = pd.period_range(first - 4, last, freq="Q")
    return periods


# Days from a quarter's end to its report (high end exclusive); the ranges never overlap, so a
# stock never publishes two reports on one day.
_ANNOUNCE_LAG = {1: (16, 31), 2: (40, 63), 3: (15, 32), 4: (75, 106)}


def _fundamental_frames(stocks, seed, calendar, paths, asof):
    """Yields frames of quarterly reports (one row per report) and share-count rows, per chunk
    of stocks; fills ``asof`` with the reports that the style exposures use."""
    for begin in range(0, len(stocks), CHUNK):
        yield (
            "fundamentals",
            _fundamental_rows(stocks, range(begin, min(begin + CHUNK, len(stocks))), seed, calendar, paths, asof),
        )


def _fundamental_rows(stocks, chunk, seed, calendar, paths, asof):
    periods = _quarter_grid(calendar)
    plan_kind, plan_scale, plan_signed = _generic_plan()
    column = {name: k for k, name in enumerate(FUNDAMENTAL_COLUMNS)}
    generic_columns = np.array([column[name] for name in _GENERIC])
    amount_columns = np.zeros(len(FUNDAMENTAL_COLUMNS), dtype=bool)
    amount_columns[generic_columns[plan_kind <= 1]] = True
    amount_columns[[column[name] for name in _KEY_AMOUNTS]] = True
    blocks, ids, dates = [], [], []
    period_ends = periods.end_time.normalize()
    lag_low = np.array([_ANNOUNCE_LAG[q][0] for q in periods.quarter])
    lag_high = np.array([_ANNOUNCE_LAG[q][1] for q in periods.quarter])
    for i in chunk:
        s = stocks[i]
        if s.listed is None:
            continue
        rng = rng_for(seed, s.oid, "fundamentals")
        count = len(periods)
        lags = rng.integers(lag_low, lag_high)
        announced = period_ends + pd.to_timedelta(lags, unit="D")
        price0 = s.price / s.base_factor
        revenue0 = price0 * s.shares / s.price_to_sales
        growth = np.cumsum(rng.normal(s.growth, 0.05, size=count))
        revenue = revenue0 * np.exp(growth - growth[min(8, count - 1)])
        margin = s.margin + rng.normal(0.0, 0.02 + 0.2 * abs(s.margin), size=count)
        profit = revenue * margin
        gross = np.clip(s.gross_margin + rng.normal(0, 0.02, size=count), np.maximum(margin, 0) + 0.01, 0.95)
        assets = revenue / s.asset_turnover * np.exp(rng.normal(0, 0.03, size=count))
        equity = assets * s.equity_ratio * np.exp(rng.normal(0, 0.02, size=count))
        liabilities = assets - equity
        shares = np.full(count, s.shares)
        values = np.full((count, len(FUNDAMENTAL_COLUMNS)), np.nan)

        def put(name, array):  # called for this stock only, within its iteration
            values[:, column[name]] = array  # noqa: B023

        current_assets = assets * rng.uniform(0.3, 0.7)
        current_liabilities = liabilities * rng.uniform(0.5, 0.9)
        cash = assets * rng.uniform(0.05, 0.25)
        debt = liabilities * rng.uniform(0.2, 0.6)
        inventory = current_assets * rng.uniform(0.1, 0.4)
        depreciation = assets * 0.04
        before_tax = np.where(profit > 0, profit * 1.25, profit)
        ebit = before_tax + 0.02 * liabilities
        parent = profit * s.parent_share
        parent_equity = equity * s.parent_share
        eps = parent / shares
        put("revenue", revenue)
        put("operating_revenue", revenue * 0.98)
        put("cost_of_goods_sold", revenue * (1 - gross))
        put("gross_profit", revenue * gross)
        put("net_profit", profit)
        put("net_profit_parent_company", parent)
        put("profit_before_tax", before_tax)
        put("income_tax", before_tax - profit)
        put("ebit", ebit)
        put("ebitda", ebit + depreciation)
        put("depreciation_and_amortization", depreciation)
        put("total_assets", assets)
        put("total_liabilities", liabilities)
        put("total_equity", equity)
        put("equity_parent_company", parent_equity)
        put("minority_interest", equity - parent_equity)
        put("total_equity_and_liabilities", assets)
        put("current_assets", current_assets)
        put("non_current_assets", assets - current_assets)
        put("current_liabilities", current_liabilities)
        put("non_current_liabilities", liabilities - current_liabilities)
        put("cash", cash)
        put("interest_bearing_debt", debt)
        put("net_debt", debt - cash)
        put("inventory", inventory)
        put("cash_flow_from_operating_activities", profit * rng.uniform(0.5, 1.5) * np.exp(rng.normal(0, 0.2, count)))
        for name in ("earnings_per_share", "basic_earnings_per_share"):
            put(name, eps)
        put("diluted_earnings_per_share", eps * 0.99)
        put("fully_diluted_earnings_per_share", eps * 0.985)
        put("book_value_per_share", parent_equity / shares)
        put("operating_revenue_per_share", revenue * 0.98 / shares)
        put("dividend_per_share", np.maximum(eps, 0) * s.payout)
        put("return_on_equity", profit / equity * 100)
        put("return_on_asset", profit / assets * 100)
        put("debt_to_asset_ratio", liabilities / assets * 100)
        put("current_ratio", current_assets / current_liabilities)
        put("quick_ratio", (current_assets - inventory) / current_liabilities)
        put("gross_profit_margin", gross * 100)
        put("net_profit_margin", margin * 100)
        year_ago = np.concatenate([np.full(4, np.nan), revenue[:-4]])
        put("inc_revenue", (revenue / year_ago - 1) * 100)
        put("inc_operating_revenue", (revenue / year_ago - 1) * 100)
        profit_year_ago = np.concatenate([np.full(4, np.nan), profit[:-4]])
        put("inc_net_profit", np.clip((profit - profit_year_ago) / np.abs(profit_year_ago) * 100, -300, 1000))
        put("capital", shares)
        put("paid_in_capital", shares)

        base = np.stack([revenue, assets, revenue / shares, np.ones(count), np.ones(count)])
        level = plan_scale[:, None] * np.exp(rng.normal(0, 0.4, size=len(_GENERIC)))[:, None]
        generic = base[plan_kind] * level * np.exp(rng.normal(0, 0.08, size=(len(_GENERIC), count)))
        generic[plan_kind == 4] = plan_scale[plan_kind == 4, None] * rng.normal(
            0.5, 1.0, size=((plan_kind == 4).sum(), count)
        )
        flips = plan_signed[:, None] & (rng.random(size=(len(_GENERIC), count)) < 0.35)
        generic[flips] *= -1
        generic[rng.random(len(_GENERIC)) < 0.04] = np.nan  # never reported
        generic[rng.random(size=generic.shape) < 0.01] = np.nan  # skipped in one report
        values[:, generic_columns] = generic.T

        keep = np.asarray(announced >= s.listed - pd.Timedelta(days=365)) & np.asarray(announced <= calendar[-1])
        keep[:4] = False
        if s.delisted is not None:
            keep &= np.asarray(announced < s.delisted)
        rounded = values[keep]
        rounded[:, amount_columns] = np.round(rounded[:, amount_columns], 2)
        rounded[:, ~amount_columns] = np.round(rounded[:, ~amount_columns], 4)
        blocks.append(rounded)
        ids.extend([i] * int(keep.sum()))
        dates.append(np.asarray(announced[keep], dtype="datetime64[ns]"))
        asof[i] = (
            np.asarray(announced[keep], dtype="datetime64[ns]"),
            {name: rounded[:, column[name]] for name in _REPORTED},
        )
    report_frame = pd.DataFrame(
        np.concatenate(blocks) if blocks else np.zeros((0, len(FUNDAMENTAL_COLUMNS))), columns=list(FUNDAMENTAL_COLUMNS)
    )
    report_frame.insert(0, "date", np.concatenate(dates) if dates else np.array([], dtype="datetime64[ns]"))
    report_frame.insert(0, "order_book_id", [stocks[i].oid for i in ids])
    share_rows = []
    for i in chunk:
        s = stocks[i]
        if s.listed is None:
            continue
        moments = [(s.listed, s.first)] + [(calendar[day], day) for day, _, bonus in s.events if bonus]
        for when, day in moments:
            total = paths["shares"][i, min(day, len(calendar) - 1)]
            share_rows.append((s.oid, when, total, total * s.a_fraction, total * s.a_fraction * s.float_fraction))
    shares = pd.DataFrame(share_rows, columns=["order_book_id", "date"] + list(SHARE_FIELDS))
    merged = report_frame.merge(shares, on=["order_book_id", "date"], how="outer", suffixes=("", "_share"))
    for name in SHARE_FIELDS:
        merged[name] = merged[name].fillna(merged.pop(name + "_share"))
    return merged.sort_values(["order_book_id", "date"], kind="stable").reset_index(drop=True)


# ---------------------------------------------------------------------------------- style


def _rolling_sum(values, window):
    total = np.cumsum(values, axis=1)
    result = total.copy()
    result[:, window:] = total[:, window:] - total[:, :-window]
    return result


def _moments(values, listed):
    """Per-day mean and standard deviation over the listed stocks with a value."""
    present = listed & ~np.isnan(values)
    count = present.sum(axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.where(present, values, 0.0).sum(axis=0, dtype=np.float64) / count
        spread = np.where(present, (values - mean[None, :]) ** 2, 0.0).sum(axis=0, dtype=np.float64) / count
    std = np.sqrt(spread)
    return mean, np.where(std > 0, std, np.nan)


def _standardise(values, listed, moments):
    """z-score with the day's moments, clipped at 3; missing values of listed stocks -> 0."""
    mean, std = moments
    with np.errstate(invalid="ignore"):
        z = np.clip((values - mean[None, :]) / std[None, :], -3.0, 3.0)
    return np.where(listed, np.nan_to_num(z, nan=0.0), np.nan)


_REPORTED = ("equity_parent_company", "net_profit", "inc_revenue", "total_liabilities", "total_assets")


def _raw_descriptors(rows, calendar, paths, cap, market, asof):
    """Unstandardised style descriptors of the stocks ``rows`` (a slice)."""
    listed = paths["window"][rows]
    n, days = listed.shape
    with np.errstate(all="ignore"):
        returns = np.nan_to_num(paths["returns"][rows])
        valid = (listed & ~paths["suspended"][rows]).astype(float)
        r = returns * valid
        m = market[None, :] * valid
        count = _rolling_sum(valid, 252)
        sum_r, sum_m = _rolling_sum(r, 252), _rolling_sum(m, 252)
        cov = _rolling_sum(r * m, 252) / count - sum_r * sum_m / count**2
        var_m = _rolling_sum(m * m, 252) / count - (sum_m / count) ** 2
        var_r = _rolling_sum(r * r, 252) / count - (sum_r / count) ** 2
        enough = count >= 60
        beta = np.where(enough, cov / var_m, np.nan)
        residual = np.where(enough, np.sqrt(np.maximum(var_r - beta * cov, 0.0)), np.nan)
        del r, m, sum_r, sum_m, cov, var_m, var_r, count
        log_returns = np.log1p(returns) * listed
        momentum = np.where(
            _rolling_sum(listed.astype(float), 252) >= 60,
            _rolling_sum(log_returns, 252) - _rolling_sum(log_returns, 21),
            np.nan,
        )
        volume = np.where(paths["has_bar"][rows], np.nan_to_num(paths["volume"][rows]), 0.0)
        turnover = volume / paths["float_shares"][rows] * listed
        liquidity = np.log(_rolling_sum(turnover, 21) / np.maximum(_rolling_sum(listed.astype(float), 21), 1) + 1e-6)
        reported = {name: np.full((n, days), np.nan) for name in _REPORTED}
        for i in range(n):
            if rows.start + i not in asof:
                continue
            announced, fields = asof[rows.start + i]
            position = np.searchsorted(announced, calendar.values, "right") - 1
            known = position >= 0
            for name, values in fields.items():
                reported[name][i, known] = pd.Series(values).ffill().to_numpy()[position[known]]
        chunk_cap = cap[rows]
        return {
            "beta": beta,
            "book_to_price": reported["equity_parent_company"] / chunk_cap,
            "earnings_yield": reported["net_profit"] / chunk_cap,
            "growth": reported["inc_revenue"],
            "leverage": reported["total_liabilities"] / reported["total_assets"],
            "liquidity": liquidity,
            "momentum": momentum,
            "residual_volatility": residual,
            "size": np.log(chunk_cap),
        }


def _style_frames(ids, calendar, paths, cap, market, asof):
    """Yields style exposure frames per chunk of stocks: descriptors standardised per day
    across all listed stocks."""
    listed = paths["window"]
    n, days = listed.shape
    raw = {name: np.empty((n, days), dtype=np.float32) for name in STYLE_FACTORS}
    for begin in range(0, n, CHUNK):
        rows = slice(begin, min(begin + CHUNK, n))
        for name, values in _raw_descriptors(rows, calendar, paths, cap, market, asof).items():
            raw[name][rows] = values
    # non-linear size: the cube of standardised size, less its per-day regression on size
    size = _standardise(raw["size"], listed, _moments(raw["size"], listed))
    cube = size**3
    mean_s, _ = _moments(size, listed)
    mean_c, _ = _moments(cube, listed)
    with np.errstate(invalid="ignore", divide="ignore"):
        centred = np.where(listed, size - mean_s[None, :], 0.0)
        slope = (centred * np.where(listed, cube - mean_c[None, :], 0.0)).sum(axis=0) / (centred**2).sum(axis=0)
    raw["non_linear_size"][:] = cube - mean_c[None, :] - np.nan_to_num(slope)[None, :] * (size - mean_s[None, :])
    del size, cube, centred
    moments = {name: _moments(raw[name], listed) for name in STYLE_FACTORS}
    for begin in range(0, n, CHUNK):
        rows = slice(begin, min(begin + CHUNK, n))
        positions, columns = np.nonzero(listed[rows])
        frame = {
            "order_book_id": pd.Categorical.from_codes(positions + begin, categories=ids),
            "date": calendar.values[columns],
        }
        for name in STYLE_FACTORS:
            frame[name] = np.round(_standardise(raw[name][rows], listed[rows], moments[name])[positions, columns], 4)
        yield "style_exposures", pd.DataFrame(frame)


# ---------------------------------------------------------------------------------- assembly


def _spell_frame(stocks, calendar, spells_of):
    rows = []
    for s in stocks:
        for begin, finish in spells_of(s):
            rows.append((s.oid, calendar[begin], calendar[finish] if finish is not None else pd.NaT))
    frame = pd.DataFrame(rows, columns=["order_book_id", "start_date", "end_date"])
    frame["end_date"] = pd.to_datetime(frame["end_date"])
    return frame


def generate(stocks=DEFAULT_STOCKS, start=DEFAULT_START, end=DEFAULT_END, seed=DEFAULT_SEED):
    """Yield (table, frame) pairs of the sample market, one table at a time to bound memory."""
    calendar = trading_calendar(start, end)
    if len(calendar) < 30:
        raise ValueError(f"the sample market needs at least 30 trading days, got {len(calendar)} from {start} to {end}")
    ids = _pick_ids(int(stocks), seed)
    profiles = [_profile(oid, seed, calendar) for oid in ids]
    yield "calendar", pd.DataFrame({"date": calendar})
    instruments = pd.DataFrame(
        {
            "order_book_id": ids + [index[0] for index in names.INDICES],
            "symbol": [s.symbol for s in profiles] + [index[1] for index in names.INDICES],
            "type": ["CS"] * len(ids) + ["INDX"] * len(names.INDICES),
            "exchange": [oid[7:] for oid in ids] + ["XSHG"] * len(names.INDICES),
            "listed_date": [s.listed if s.listed is not None else pd.NaT for s in profiles]
            + [pd.Timestamp(index[2]) for index in names.INDICES],
            "de_listed_date": [s.delisted if s.delisted is not None else pd.NaT for s in profiles]
            + [pd.NaT] * len(names.INDICES),
        }
    )
    instruments["listed_date"] = pd.to_datetime(instruments["listed_date"])
    instruments["de_listed_date"] = pd.to_datetime(instruments["de_listed_date"])
    yield "instruments", instruments
    market, industry = _common_series(seed, calendar)
    for table, item in _price_paths(profiles, ids, seed, calendar, market, industry):
        if table == "paths":
            paths = item
        else:
            yield table, item
    snapshots, cap = _index_history(profiles, calendar, paths)
    yield "bars", _index_bars(snapshots, calendar, paths, cap, seed)
    yield (
        "index_components",
        pd.DataFrame(
            [
                (index_id, calendar[t], ids[i])
                for index_id, history in snapshots.items()
                for t, members in history
                for i in members
            ],
            columns=["index_id", "date", "order_book_id"],
        ),
    )
    yield "industries", _industry_frame(profiles, calendar, seed)
    asof = {}
    yield from _fundamental_frames(profiles, seed, calendar, paths, asof)
    yield from _style_frames(ids, calendar, paths, cap, market, asof)
    yield "st", _spell_frame(profiles, calendar, lambda s: [s.st] if s.st is not None else [])
    yield "suspensions", _spell_frame(profiles, calendar, lambda s: [(b, f) for b, f, _ in s.suspensions])


def frames(stocks=DEFAULT_STOCKS, start=DEFAULT_START, end=DEFAULT_END, seed=DEFAULT_SEED):
    """The sample market as a dict table -> DataFrame (the import layout; bars of stocks and
    indices concatenated)."""
    result = {}
    for table, frame in generate(stocks, start, end, seed):
        result[table] = pd.concat([result[table], frame], ignore_index=True) if table in result else frame
    return result


def _load(connection, stocks, start, end, seed):
    importer = Importer(connection)
    for table, frame in generate(stocks, start, end, seed):
        importer.add(table, frame)
    importer.finish(origin="sample", sample_version=SAMPLE_VERSION, seed=seed, stocks=stocks, start=start, end=end)


def build(path=MEMORY, *, stocks=DEFAULT_STOCKS, start=DEFAULT_START, end=DEFAULT_END, seed=DEFAULT_SEED):
    """Build the sample market and return it as an open Store. ``path`` ':memory:' builds in
    memory; a file path is built atomically (temporary file, then renamed) and opened read-only."""
    if str(path) == MEMORY:
        store = Store.memory()
        _load(store._connection, stocks, start, end, seed)
        return store
    with building(path) as connection:
        _load(connection, stocks, start, end, seed)
    return Store.open(path)


def cache_root():
    """Folder of cached sample markets: $NORVANE_HOME, else $XDG_CACHE_HOME/kestrium-norvane,
    else ~/.cache/kestrium-norvane."""
    home = os.environ.get("NORVANE_HOME")
    if home:
        return pathlib.Path(home)
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return pathlib.Path(cache) / "kestrium-norvane"


def cached_store(seed=DEFAULT_SEED):
    """Path of the default sample market of ``seed``, built on first use."""
    folder = cache_root() / f"{__version__}-sample{SAMPLE_VERSION}-seed{seed}"
    path = folder / "market.duckdb"
    if path.is_file():
        return path
    folder.mkdir(parents=True, exist_ok=True)
    with _exclusive(folder / ".build.lock"):
        if not path.is_file():
            for leftover in folder.glob(f".{path.name}.*.tmp*"):  # from a killed build
                leftover.unlink()
            # A first use waits several seconds for the build: say what it waits for.
            print(f"norvane: building the sample market (first use) in {folder}", file=sys.stderr, flush=True)
            with building(path) as connection:
                _load(connection, DEFAULT_STOCKS, DEFAULT_START, DEFAULT_END, seed)
    return path


@contextlib.contextmanager
def _exclusive(lock_path):
    """Serialise builds of one cache folder between processes (where file locks exist)."""
    try:
        import fcntl
    except ImportError:  # no advisory locks here: the atomic rename still keeps the cache sound
        yield
        return
    with open(lock_path, "a") as handle:
        fcntl.flock(handle, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(handle, fcntl.LOCK_UN)
