"""A reference evaluation of the 101 alphas in pandas and numpy, independent of kestrium.

The tests compare ``execute_factor`` against it and ``benchmarks/bench_alphas.py`` times it
beside the engine.  It follows the evaluation rules of the engine, not its code:

* time-series operators run along each instrument's own trading days (days with volume > 0),
  so a suspension is skipped, not filled;
* a node with look-back k has no value on an instrument's first k trading days;
* cross-sectional operators work per date on the table of all instruments;
* comparisons give 1.0 / 0.0, conditions choose by truth value.

Values live in a "per-instrument" layout: an (instruments x days) float64 array whose row j
holds instrument j's values over its own trading days, oldest first, aligned at the right (the
last column is each instrument's last trading day).  Element-wise work happens there directly,
window operators reduce contiguous sliding windows along each row (so their sums add up in the
order numpy gives one instrument's series), and cross-sectional operators turn the array back into
a dates x instruments table for their per-date step.

The 101 formulas at the end of this file are written in the expression language itself.  They
are plain functions without arguments whose names (RANK, CLOSE, ADV, ...) are resolved in a
namespace chosen at call time: ``formula(n, namespace)`` rebinds one to ``alpha_namespace(...)``
(pandas values) or to the alpha module's own namespace (factor nodes).
"""

import builtins
import types
import warnings

import numpy as np
import pandas as pd
from numpy.lib.stride_tricks import sliding_window_view

__all__ = ["Space", "Values", "alpha_namespace", "formula", "evaluate", "NUMBERS"]

NUMBERS = range(1, 102)
# Window work is done for blocks of instruments of at most this many window elements, to bound memory.
_BLOCK_ELEMENTS = 1 << 22


class Space:
    """The per-instrument layout of one market: which dates are each instrument's trading days.

    plain: run window operators the way plain pandas code does, one instrument at a time with a
    ``rolling(...).apply`` that calls the window function on every window (same function, same
    values; only much slower).  The default reduces all windows of a block of instruments at once.
    """

    def __init__(self, trading, plain=False):
        self.plain = plain
        trading = trading.astype(bool)
        self.dates = trading.index
        self.ids = trading.columns
        mask = trading.to_numpy().T
        self.width, self.ndays = mask.shape
        # Per instrument: its non-trading days first, then its trading days in date order.
        self.source_days = np.argsort(mask, axis=1, kind="stable")
        self.rows = np.arange(self.width)[:, None]
        first_day = self.ndays - mask.sum(axis=1)
        # Position of each layout column among the instrument's trading days (negative: no day).
        self.ordinal = np.arange(self.ndays)[None, :] - first_day[:, None]

    def compress(self, table):
        """A dates x instruments table (or array) into the per-instrument layout."""
        values = np.asarray(table, dtype=float).T[self.rows, self.source_days]
        values[self.ordinal < 0] = np.nan
        return values

    def expand(self, values):
        """Per-instrument values back onto their dates; NaN where an instrument does not trade."""
        out = np.empty((self.width, self.ndays))
        out[self.rows, self.source_days] = values
        return pd.DataFrame(out.T, index=self.dates, columns=self.ids)

    def finish(self, values, shift):
        """Wraps fresh result values: float64, and nothing before an instrument's (shift+1)-th day."""
        values = np.ascontiguousarray(values, dtype=float)
        values[self.ordinal < shift] = np.nan
        return Values(self, values, shift)


def _raw(x):
    return x.values if isinstance(x, Values) else x


def _combine(func, *operands):
    nodes = [x for x in operands if isinstance(x, Values)]
    with np.errstate(all="ignore"):
        out = func(*(_raw(x) for x in operands))
    return nodes[0].space.finish(np.asarray(out, dtype=float), max(x.shift for x in nodes))


class Values:
    """One expression's values in the per-instrument layout, with its look-back."""

    __slots__ = ("space", "values", "shift")
    __hash__ = None

    def __init__(self, space, values, shift):
        self.space, self.values, self.shift = space, values, shift

    def __add__(self, other):
        return _combine(np.add, self, other)

    def __radd__(self, other):
        return _combine(np.add, other, self)

    def __sub__(self, other):
        return _combine(np.subtract, self, other)

    def __rsub__(self, other):
        return _combine(np.subtract, other, self)

    def __mul__(self, other):
        return _combine(np.multiply, self, other)

    def __rmul__(self, other):
        return _combine(np.multiply, other, self)

    def __truediv__(self, other):
        return _combine(np.true_divide, self, other)

    def __rtruediv__(self, other):
        return _combine(np.true_divide, other, self)

    def __pow__(self, other):
        return _combine(np.power, self, other)

    def __abs__(self):
        return _combine(np.absolute, self)

    def __lt__(self, other):
        return _combine(np.less, self, other)

    def __gt__(self, other):
        return _combine(np.greater, self, other)

    def __eq__(self, other):
        return _combine(np.equal, self, other)

    def __or__(self, other):
        return _combine(np.logical_or, self, other)

    def table(self):
        """The values as a dates x instruments table."""
        return self.space.expand(self.values)


# ---------------------------------------------------------------- element-wise and reference


def REF(x, n):
    out = np.full_like(x.values, np.nan)
    out[:, n:] = x.values[:, :-n]
    return x.space.finish(out, x.shift + n)


DELAY = REF


def DELTA(x, n):
    return x - REF(x, n)


def IF(condition, true_value, false_value):
    # A condition counts as true where it is non-zero (NaN included).
    return _combine(lambda c, t, f: np.where(c != 0, t, f), condition, true_value, false_value)


def MAX(a, b):
    return _combine(np.maximum, a, b)


def MIN(a, b):
    return _combine(np.minimum, a, b)


def SIGN(x):
    return _combine(np.sign, x)


def LOG(x):
    return _combine(np.log, x)


def AS_FLOAT(x):
    return _combine(lambda v: v.astype(float), x)


ABS = abs


def SIGNEDPOWER(x, e):
    return SIGN(x) * (ABS(x) ** e)


# ---------------------------------------------------------------- time series


def _windows(x, n, reduce, shift=None, others=()):
    """Applies reduce(window_a, window_b, ...) to the trailing windows of n days along every row.

    reduce works on the last axis, so it takes one window or a block of them alike."""
    arrays = [np.ascontiguousarray(a) for a in [x.values] + [o.values for o in others]]
    width, ndays = arrays[0].shape
    out = np.full((width, ndays), np.nan)
    with np.errstate(all="ignore"):
        if x.space.plain:
            _plain_windows(arrays, n, reduce, out)
        elif n <= ndays:
            views = [sliding_window_view(a, n, axis=1) for a in arrays]
            step = max(1, _BLOCK_ELEMENTS // ((ndays - n + 1) * n))
            for start in range(0, width, step):
                block = slice(start, start + step)
                out[block, n - 1 :] = reduce(*(v[block] for v in views))
    if shift is None:
        shift = x.shift + n - 1
    return x.space.finish(out, shift)


def _plain_windows(arrays, n, reduce, out):
    # Rolls over window positions rather than over the values themselves: pandas' rolling treats
    # infinities as missing, and the operators must see them as they are.
    ndays = arrays[0].shape[1]
    starts = pd.Series(np.arange(ndays, dtype=float) - (n - 1))
    for row in range(arrays[0].shape[0]):
        series = [a[row] for a in arrays]

        def window(first):  # applied to this row only, within its iteration
            first = int(first[0])
            return reduce(*(s[first : first + n] for s in series)) if first >= 0 else np.nan  # noqa: B023

        out[row] = starts.rolling(1).apply(window, raw=True).to_numpy()


def SUM(x, n):
    return _windows(x, n, lambda w: w.sum(axis=-1))


def MA(x, n):
    return _windows(x, n, lambda w: w.mean(axis=-1))


def STDDEV(x, n):
    return _windows(x, n, lambda w: w.std(axis=-1))


def TS_MIN(x, n):
    return _windows(x, n, lambda w: w.min(axis=-1))


def TS_MAX(x, n):
    return _windows(x, n, lambda w: w.max(axis=-1))


def PRODUCT(x, n):
    return _windows(x, n, lambda w: w.prod(axis=-1))


# argmax / argmin take the oldest of equal extremes, and a NaN counts as the extreme.
def TS_ARGMAX(x, n):
    return _windows(x, n, lambda w: w.argmax(axis=-1).astype(float))


def TS_ARGMIN(x, n):
    return _windows(x, n, lambda w: w.argmin(axis=-1).astype(float))


def DECAY_LINEAR(x, n):
    weights = np.arange(1, n + 1) * 2 / (n * (n + 1))
    return _windows(x, n, lambda w: (w * weights).sum(axis=-1))


def TS_RANK(x, n):
    def rank(w):
        # The newest value's place among its window: the older values that sort before it or equal
        # it (so among equal values the newest ranks last); NaN sorts after every number and
        # equals NaN.
        newest = w[..., -1:]
        before = (w[..., :-1] <= newest) | np.isnan(newest)
        return before.sum(axis=-1) / n

    return _windows(x, n, rank)


def _constant(w):
    return (w == w[..., :1]).all(axis=-1)


def _centred_covariance(a, b):
    # Two passes: the windows' means, then the mean product of the deviations from them.
    return ((a - a.mean(axis=-1)[..., None]) * (b - b.mean(axis=-1)[..., None])).mean(axis=-1)


def CORRELATION(a, b, n):
    # mean(ab) - mean(a) mean(b) where its rounding error is bounded by 1e-10 of sd(a) sd(b) (the
    # engine's test: (ma^2 + sa^2)(mb^2 + sb^2) <= 1e7 (sa sb)^2, with sa sb >= 1e-150), the
    # centred form elsewhere; held to [-1, 1]; none where either series is constant.
    def corr(wa, wb):
        ma, mb, mab = wa.mean(axis=-1), wb.mean(axis=-1), (wa * wb).mean(axis=-1)
        sa, sb = wa.std(axis=-1), wb.std(axis=-1)
        spread = sa * sb
        one_pass = (spread >= 1e-150) & ((ma * ma + sa * sa) * (mb * mb + sb * sb) <= 1e7 * (spread * spread))
        covariance = np.where(one_pass, mab - ma * mb, _centred_covariance(wa, wb))
        value = np.clip(covariance / spread, -1.0, 1.0)
        return np.where(_constant(wa) | _constant(wb), np.nan, value)

    return _windows(a, n, corr, max(a.shift, b.shift) + n - 1, (b,))


def COVARIANCE(a, b, n):
    # mean(ab) - mean(a) mean(b) from window sums where its rounding error is bounded by 1e-10 of
    # sd(a) sd(b) (the engine's test, on the one-pass variances va = mean(aa) - mean(a)^2 and vb: both
    # at least 1e-290 and mean(aa) mean(bb) <= 1e7 va vb; means are sums times 1 / n), the centred
    # form elsewhere.
    def cov(wa, wb):
        k = 1.0 / wa.shape[-1]
        ma, mb = wa.sum(axis=-1) * k, wb.sum(axis=-1) * k
        maa, mbb = (wa * wa).sum(axis=-1) * k, (wb * wb).sum(axis=-1) * k
        va, vb, moments = maa - ma * ma, mbb - mb * mb, maa * mbb
        one_pass = (va >= 1e-290) & (vb >= 1e-290) & (moments <= np.finfo(float).max) & (moments <= 1e7 * (va * vb))
        return np.where(one_pass, (wa * wb).sum(axis=-1) * k - ma * mb, _centred_covariance(wa, wb))

    return _windows(a, n, cov, max(a.shift, b.shift) + n - 1, (b,))


# ---------------------------------------------------------------- cross sections


def _per_date(x, kernel):
    space = x.space
    return space.finish(space.compress(kernel(space.expand(x.values))), x.shift)


def RANK(x):
    return _per_date(x, lambda table: table.rank(axis=1, pct=True))


def SCALE(x):
    def scale(table):
        total = table.abs().where(np.isfinite(table)).sum(axis=1)
        return table.divide(total, axis="index") * 1

    return _per_date(x, scale)


def _industry_neutralize(industries):
    def INDUSTRY_NEUTRALIZE(x):
        def neutralize(table):
            # Industries as of the table's last date apply to every date; instruments without
            # one form a group of their own.
            tags = pd.Series(industries, dtype=object).reindex(table.columns)
            values = table.to_numpy(dtype=float, copy=True)
            values[np.isinf(values)] = np.nan
            for _, members in pd.Series(np.arange(len(tags))).groupby(tags.to_numpy(), dropna=False):
                block = values[:, members.to_numpy()]
                with np.errstate(all="ignore"), warnings.catch_warnings():
                    warnings.simplefilter("ignore", RuntimeWarning)
                    values[:, members.to_numpy()] = block - np.nanmean(block, axis=1)[:, None]
            return pd.DataFrame(values, index=table.index, columns=table.columns)

        return _per_date(x, neutralize)

    return INDUSTRY_NEUTRALIZE


# ---------------------------------------------------------------- the namespace of one market

_OPERATORS = {
    name: globals()[name]
    for name in (
        "REF",
        "DELAY",
        "DELTA",
        "IF",
        "MAX",
        "MIN",
        "SIGN",
        "LOG",
        "AS_FLOAT",
        "ABS",
        "SIGNEDPOWER",
        "SUM",
        "MA",
        "STDDEV",
        "TS_MIN",
        "TS_MAX",
        "PRODUCT",
        "TS_ARGMAX",
        "TS_ARGMIN",
        "TS_RANK",
        "DECAY_LINEAR",
        "CORRELATION",
        "COVARIANCE",
        "RANK",
        "SCALE",
    )
}


def alpha_namespace(bars, market_cap, industries, plain=False):
    """The names the formulas use, bound to one market's data.

    bars: dict of dates x instruments tables for open, close, high, low, volume and
    total_turnover over the whole load range (NaN or volume 0 where an instrument has no bar);
    market_cap: a table of the same shape; industries: order_book_id -> level-one industry
    (missing or None: no industry); plain: see Space.
    """
    volume = bars["volume"]
    space = Space(volume > 0, plain)

    def leaf(table):
        return space.finish(space.compress(table.reindex(index=space.dates, columns=space.ids)), 0)

    ns = dict(_OPERATORS)
    ns["INDUSTRY_NEUTRALIZE"] = _industry_neutralize(dict(industries))
    ns.update(
        OPEN=leaf(bars["open"]),
        CLOSE=leaf(bars["close"]),
        LOW=leaf(bars["low"]),
        HIGH=leaf(bars["high"]),
        VOLUME=leaf(volume),
    )
    close = ns["CLOSE"]
    ns["RETURNS"] = (close - REF(close, 1)) / REF(close, 1)
    ns["CAP"] = leaf(market_cap)
    ns["VWAP"] = leaf(bars["total_turnover"]) / ns["VOLUME"]
    ns["ADV"] = lambda n: MA(ns["VOLUME"], n)
    ns["space"] = space
    return ns


def formula(number, namespace):
    """The formula of one alpha as a function of no arguments whose names resolve in `namespace`,
    which serves as its globals (builtins are added to it when missing)."""
    namespace.setdefault("__builtins__", builtins)
    code = globals()[f"alpha{number:03}"]
    return types.FunctionType(code.__code__, namespace, code.__name__)


def evaluate(number, namespace):
    """One alpha's values as a dates x instruments table over the namespace's dates."""
    return formula(number, namespace)().table()


# ---------------------------------------------------------------- the 101 formulas
# Each is called through formula(), which resolves its names in the namespace given there.
# flake8: noqa: F821


def alpha001():
    return RANK(TS_ARGMAX(SIGNEDPOWER(IF(RETURNS < 0, STDDEV(RETURNS, 20), CLOSE), 2.0), 5)) - 0.5


def alpha002():
    return -1 * CORRELATION(RANK(DELTA(LOG(VOLUME), 2)), RANK((CLOSE - OPEN) / OPEN), 6)


def alpha003():
    return -1 * CORRELATION(RANK(OPEN), RANK(VOLUME), 10)


def alpha004():
    return -1 * TS_RANK(RANK(LOW), 9)


def alpha005():
    return RANK(OPEN - SUM(VWAP, 10) / 10) * (-1 * ABS(RANK(CLOSE - VWAP)))


def alpha006():
    return -1 * CORRELATION(OPEN, VOLUME, 10)


def alpha007():
    return IF(ADV(20) < VOLUME, -1 * TS_RANK(ABS(DELTA(CLOSE, 7)), 60) * SIGN(DELTA(CLOSE, 7)), -1)


def alpha008():
    return -1 * RANK(SUM(OPEN, 5) * SUM(RETURNS, 5) - DELAY(SUM(OPEN, 5) * SUM(RETURNS, 5), 10))


def alpha009():
    return IF(
        0 < TS_MIN(DELTA(CLOSE, 1), 5),
        DELTA(CLOSE, 1),
        IF(TS_MAX(DELTA(CLOSE, 1), 5) < 0, DELTA(CLOSE, 1), -1 * DELTA(CLOSE, 1)),
    )


def alpha010():
    return RANK(
        IF(
            0 < TS_MIN(DELTA(CLOSE, 1), 4),
            DELTA(CLOSE, 1),
            IF(TS_MAX(DELTA(CLOSE, 1), 4) < 0, DELTA(CLOSE, 1), -1 * DELTA(CLOSE, 1)),
        )
    )


def alpha011():
    return (RANK(TS_MAX(VWAP - CLOSE, 3)) + RANK(TS_MIN(VWAP - CLOSE, 3))) * RANK(DELTA(VOLUME, 3))


def alpha012():
    return SIGN(DELTA(VOLUME, 1)) * (-1 * DELTA(CLOSE, 1))


def alpha013():
    return -1 * RANK(COVARIANCE(RANK(CLOSE), RANK(VOLUME), 5))


def alpha014():
    return -1 * RANK(DELTA(RETURNS, 3)) * CORRELATION(OPEN, VOLUME, 10)


def alpha015():
    return -1 * SUM(RANK(CORRELATION(RANK(HIGH), RANK(VOLUME), 3)), 3)


def alpha016():
    return -1 * RANK(COVARIANCE(RANK(HIGH), RANK(VOLUME), 5))


def alpha017():
    return -1 * RANK(TS_RANK(CLOSE, 10)) * RANK(DELTA(DELTA(CLOSE, 1), 1)) * RANK(TS_RANK(VOLUME / ADV(20), 5))


def alpha018():
    return -1 * RANK(STDDEV(ABS(CLOSE - OPEN), 5) + (CLOSE - OPEN) + CORRELATION(CLOSE, OPEN, 10))


def alpha019():
    return -1 * SIGN(CLOSE - DELAY(CLOSE, 7) + DELTA(CLOSE, 7)) * (1 + RANK(1 + SUM(RETURNS, 250)))


def alpha020():
    return -1 * RANK(OPEN - DELAY(HIGH, 1)) * RANK(OPEN - DELAY(CLOSE, 1)) * RANK(OPEN - DELAY(LOW, 1))


def alpha021():
    return IF(
        SUM(CLOSE, 8) / 8 + STDDEV(CLOSE, 8) < SUM(CLOSE, 2) / 2,
        -1,
        IF(
            SUM(CLOSE, 2) / 2 < SUM(CLOSE, 8) / 8 - STDDEV(CLOSE, 8),
            1,
            IF((1 < VOLUME / ADV(20)) | (VOLUME / ADV(20) == 1), 1, -1),
        ),
    )


def alpha022():
    return -1 * (DELTA(CORRELATION(HIGH, VOLUME, 5), 5) * RANK(STDDEV(CLOSE, 20)))


def alpha023():
    return IF(SUM(HIGH, 20) / 20 < HIGH, -1 * DELTA(HIGH, 2), 0)


def alpha024():
    return IF(
        (DELTA(SUM(CLOSE, 100) / 100, 100) / DELAY(CLOSE, 100) < 0.05)
        | (DELTA(SUM(CLOSE, 100) / 100, 100) / DELAY(CLOSE, 100) == 0.05),
        -1 * (CLOSE - TS_MIN(CLOSE, 100)),
        -1 * DELTA(CLOSE, 3),
    )


def alpha025():
    return RANK(-1 * RETURNS * ADV(20) * VWAP * (HIGH - CLOSE))


def alpha026():
    return -1 * TS_MAX(CORRELATION(TS_RANK(VOLUME, 5), TS_RANK(HIGH, 5), 5), 3)


def alpha027():
    return IF(0.5 < RANK(SUM(CORRELATION(RANK(VOLUME), RANK(VWAP), 6), 2) / 2.0), -1, 1)


def alpha028():
    return SCALE(CORRELATION(ADV(20), LOW, 5) + (HIGH + LOW) / 2 - CLOSE)


def alpha029():
    return MIN(
        PRODUCT(RANK(RANK(SCALE(LOG(SUM(TS_MIN(RANK(RANK(-1 * RANK(DELTA(CLOSE - 1, 5)))), 2), 1))))), 1), 5
    ) + TS_RANK(DELAY(-1 * RETURNS, 6), 5)


def alpha030():
    return (
        (
            1.0
            - RANK(
                SIGN(CLOSE - DELAY(CLOSE, 1))
                + SIGN(DELAY(CLOSE, 1) - DELAY(CLOSE, 2))
                + SIGN(DELAY(CLOSE, 2) - DELAY(CLOSE, 3))
            )
        )
        * SUM(VOLUME, 5)
        / SUM(VOLUME, 20)
    )


def alpha031():
    return (
        RANK(RANK(RANK(DECAY_LINEAR(-1 * RANK(RANK(DELTA(CLOSE, 10))), 10))))
        + RANK(-1 * DELTA(CLOSE, 3))
        + SIGN(SCALE(CORRELATION(ADV(20), LOW, 12)))
    )


def alpha032():
    return SCALE(SUM(CLOSE, 7) / 7 - CLOSE) + 20 * SCALE(CORRELATION(VWAP, DELAY(CLOSE, 5), 230))


def alpha033():
    return RANK(-1 * (1 - OPEN / CLOSE) ** 1)


def alpha034():
    return RANK(1 - RANK(STDDEV(RETURNS, 2) / STDDEV(RETURNS, 5)) + (1 - RANK(DELTA(CLOSE, 1))))


def alpha035():
    return TS_RANK(VOLUME, 32) * (1 - TS_RANK(CLOSE + HIGH - LOW, 16)) * (1 - TS_RANK(RETURNS, 32))


def alpha036():
    return (
        2.21 * RANK(CORRELATION(CLOSE - OPEN, DELAY(VOLUME, 1), 15))
        + 0.7 * RANK(OPEN - CLOSE)
        + 0.73 * RANK(TS_RANK(DELAY(-1 * RETURNS, 6), 5))
        + RANK(ABS(CORRELATION(VWAP, ADV(20), 6)))
        + 0.6 * RANK((SUM(CLOSE, 200) / 200 - OPEN) * (CLOSE - OPEN))
    )


def alpha037():
    return RANK(CORRELATION(DELAY(OPEN - CLOSE, 1), CLOSE, 200)) + RANK(OPEN - CLOSE)


def alpha038():
    return -1 * RANK(TS_RANK(CLOSE, 10)) * RANK(CLOSE / OPEN)


def alpha039():
    return -1 * RANK(DELTA(CLOSE, 7) * (1 - RANK(DECAY_LINEAR(VOLUME / ADV(20), 9)))) * (1 + RANK(SUM(RETURNS, 250)))


def alpha040():
    return -1 * RANK(STDDEV(HIGH, 10)) * CORRELATION(HIGH, VOLUME, 10)


def alpha041():
    return (HIGH * LOW) ** 0.5 - VWAP


def alpha042():
    return RANK(VWAP - CLOSE) / RANK(VWAP + CLOSE)


def alpha043():
    return TS_RANK(VOLUME / ADV(20), 20) * TS_RANK(-1 * DELTA(CLOSE, 7), 8)


def alpha044():
    return -1 * CORRELATION(HIGH, RANK(VOLUME), 5)


def alpha045():
    return -1 * (
        RANK(SUM(DELAY(CLOSE, 5), 20) / 20)
        * CORRELATION(CLOSE, VOLUME, 2)
        * RANK(CORRELATION(SUM(CLOSE, 5), SUM(CLOSE, 20), 2))
    )


def alpha046():
    return IF(
        0.25 < (DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10 - (DELAY(CLOSE, 10) - CLOSE) / 10,
        -1,
        IF(
            (DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10 - (DELAY(CLOSE, 10) - CLOSE) / 10 < 0,
            1,
            -1 * (CLOSE - DELAY(CLOSE, 1)),
        ),
    )


def alpha047():
    return RANK(1 / CLOSE) * VOLUME / ADV(20) * (HIGH * RANK(HIGH - CLOSE) / (SUM(HIGH, 5) / 5)) - RANK(
        VWAP - DELAY(VWAP, 5)
    )


def alpha048():
    return INDUSTRY_NEUTRALIZE(
        CORRELATION(DELTA(CLOSE, 1), DELTA(DELAY(CLOSE, 1), 1), 250) * DELTA(CLOSE, 1) / CLOSE
    ) / SUM((DELTA(CLOSE, 1) / DELAY(CLOSE, 1)) ** 2, 250)


def alpha049():
    return IF(
        (DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10 - (DELAY(CLOSE, 10) - CLOSE) / 10 < -0.1,
        1,
        -1 * (CLOSE - DELAY(CLOSE, 1)),
    )


def alpha050():
    return -1 * TS_MAX(RANK(CORRELATION(RANK(VOLUME), RANK(VWAP), 5)), 5)


def alpha051():
    return IF(
        (DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10 - (DELAY(CLOSE, 10) - CLOSE) / 10 < -0.05,
        1,
        -1 * (CLOSE - DELAY(CLOSE, 1)),
    )


def alpha052():
    return (
        (-1 * TS_MIN(LOW, 5) + DELAY(TS_MIN(LOW, 5), 5))
        * RANK((SUM(RETURNS, 240) - SUM(RETURNS, 20)) / 220)
        * TS_RANK(VOLUME, 5)
    )


def alpha053():
    return -1 * DELTA((CLOSE - LOW - (HIGH - CLOSE)) / (CLOSE - LOW), 9)


def alpha054():
    return -1 * ((LOW - CLOSE) * OPEN**5) / ((LOW - HIGH) * CLOSE**5)


def alpha055():
    return -1 * CORRELATION(RANK((CLOSE - TS_MIN(LOW, 12)) / (TS_MAX(HIGH, 12) - TS_MIN(LOW, 12))), RANK(VOLUME), 6)


def alpha056():
    return 0 - 1 * (RANK(SUM(RETURNS, 10) / SUM(SUM(RETURNS, 2), 3)) * RANK(RETURNS * CAP))


def alpha057():
    return 0 - 1 * ((CLOSE - VWAP) / DECAY_LINEAR(RANK(TS_ARGMAX(CLOSE, 30)), 2))


def alpha058():
    return -1 * TS_RANK(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(VWAP), VOLUME, 4), 8), 6)


def alpha059():
    return -1 * TS_RANK(
        DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(VWAP * 0.728317 + VWAP * 0.271683), VOLUME, 4), 16), 8
    )


def alpha060():
    return 0 - 1 * (
        2 * SCALE(RANK((CLOSE - LOW - (HIGH - CLOSE)) / (HIGH - LOW) * VOLUME)) - SCALE(RANK(TS_ARGMAX(CLOSE, 10)))
    )


def alpha061():
    return RANK(VWAP - TS_MIN(VWAP, 16)) < RANK(CORRELATION(VWAP, ADV(180), 18))


def alpha062():
    return (
        RANK(CORRELATION(VWAP, SUM(ADV(20), 22), 10))
        < RANK(RANK(OPEN) + RANK(OPEN) < RANK((HIGH + LOW) / 2) + RANK(HIGH))
    ) * -1


def alpha063():
    return (
        RANK(DECAY_LINEAR(DELTA(INDUSTRY_NEUTRALIZE(CLOSE), 2), 8))
        - RANK(DECAY_LINEAR(CORRELATION(VWAP * 0.318108 + OPEN * 0.6818919999999999, SUM(ADV(180), 37), 14), 12))
    ) * -1


def alpha064():
    return (
        RANK(CORRELATION(SUM(OPEN * 0.178404 + LOW * 0.821596, 13), SUM(ADV(120), 13), 17))
        < RANK(DELTA((HIGH + LOW) / 2 * 0.178404 + VWAP * 0.821596, 4))
    ) * -1


def alpha065():
    return (
        RANK(CORRELATION(OPEN * 0.00817205 + VWAP * 0.99182795, SUM(ADV(60), 9), 6)) < RANK(OPEN - TS_MIN(OPEN, 14))
    ) * -1


def alpha066():
    return (
        RANK(DECAY_LINEAR(DELTA(VWAP, 4), 7))
        + TS_RANK(DECAY_LINEAR((LOW * 0.96633 + LOW * 0.03366999999999998 - VWAP) / (OPEN - (HIGH + LOW) / 2), 11), 7)
    ) * -1


def alpha067():
    return (
        RANK(HIGH - TS_MIN(HIGH, 2)) ** RANK(CORRELATION(INDUSTRY_NEUTRALIZE(VWAP), INDUSTRY_NEUTRALIZE(ADV(20)), 6))
        * -1
    )


def alpha068():
    return (
        TS_RANK(CORRELATION(RANK(HIGH), RANK(ADV(15)), 9), 14) < RANK(DELTA(CLOSE * 0.518371 + LOW * 0.481629, 1))
    ) * -1


def alpha069():
    return (
        RANK(TS_MAX(DELTA(INDUSTRY_NEUTRALIZE(VWAP), 3), 5))
        ** TS_RANK(CORRELATION(CLOSE * 0.490655 + VWAP * 0.5093449999999999, ADV(20), 5), 9)
        * -1
    )


def alpha070():
    return RANK(DELTA(VWAP, 1)) ** TS_RANK(CORRELATION(INDUSTRY_NEUTRALIZE(CLOSE), ADV(50), 18), 18) * -1


def alpha071():
    return MAX(
        TS_RANK(DECAY_LINEAR(CORRELATION(TS_RANK(CLOSE, 3), TS_RANK(ADV(180), 12), 18), 4), 16),
        TS_RANK(DECAY_LINEAR(RANK(LOW + OPEN - (VWAP + VWAP)) ** 2, 16), 4),
    )


def alpha072():
    return RANK(DECAY_LINEAR(CORRELATION((HIGH + LOW) / 2, ADV(40), 9), 10)) / RANK(
        DECAY_LINEAR(CORRELATION(TS_RANK(VWAP, 4), TS_RANK(VOLUME, 19), 7), 3)
    )


def alpha073():
    return (
        MAX(
            RANK(DECAY_LINEAR(DELTA(VWAP, 5), 3)),
            TS_RANK(
                DECAY_LINEAR(DELTA(OPEN * 0.147155 + LOW * 0.852845, 2) / (OPEN * 0.147155 + LOW * 0.852845) * -1, 3),
                17,
            ),
        )
        * -1
    )


def alpha074():
    return (
        RANK(CORRELATION(CLOSE, SUM(ADV(30), 37), 15))
        < RANK(CORRELATION(RANK(HIGH * 0.0261661 + VWAP * 0.9738339), RANK(VOLUME), 11))
    ) * -1


def alpha075():
    return RANK(CORRELATION(VWAP, VOLUME, 4)) < RANK(CORRELATION(RANK(LOW), RANK(ADV(50)), 12))


def alpha076():
    return (
        MAX(
            RANK(DECAY_LINEAR(DELTA(VWAP, 1), 12)),
            TS_RANK(DECAY_LINEAR(TS_RANK(CORRELATION(INDUSTRY_NEUTRALIZE(LOW), ADV(81), 8), 20), 17), 19),
        )
        * -1
    )


def alpha077():
    return MIN(
        RANK(DECAY_LINEAR((HIGH + LOW) / 2 + HIGH - (VWAP + HIGH), 20)),
        RANK(DECAY_LINEAR(CORRELATION((HIGH + LOW) / 2, ADV(40), 3), 6)),
    )


def alpha078():
    return RANK(CORRELATION(SUM(LOW * 0.352233 + VWAP * 0.647767, 20), SUM(ADV(40), 20), 7)) ** RANK(
        CORRELATION(RANK(VWAP), RANK(VOLUME), 6)
    )


def alpha079():
    return RANK(DELTA(INDUSTRY_NEUTRALIZE(CLOSE * 0.60733 + OPEN * 0.39266999999999996), 1)) < RANK(
        CORRELATION(TS_RANK(VWAP, 4), TS_RANK(ADV(150), 9), 15)
    )


def alpha080():
    return (
        RANK(SIGN(DELTA(INDUSTRY_NEUTRALIZE(OPEN * 0.868128 + HIGH * 0.131872), 4)))
        ** TS_RANK(CORRELATION(HIGH, ADV(10), 5), 6)
        * -1
    )


def alpha081():
    return (
        RANK(LOG(PRODUCT(RANK(RANK(CORRELATION(VWAP, SUM(ADV(10), 50), 8)) ** 4), 15)))
        < RANK(CORRELATION(RANK(VWAP), RANK(VOLUME), 5))
    ) * -1


def alpha082():
    return (
        MIN(
            RANK(DECAY_LINEAR(DELTA(OPEN, 1), 15)),
            TS_RANK(
                DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(VOLUME), OPEN * 0.634196 + OPEN * 0.365804, 17), 7), 13
            ),
        )
        * -1
    )


def alpha083():
    return (
        RANK(DELAY((HIGH - LOW) / (SUM(CLOSE, 5) / 5), 2))
        * RANK(RANK(VOLUME))
        / ((HIGH - LOW) / (SUM(CLOSE, 5) / 5) / (VWAP - CLOSE))
    )


def alpha084():
    return SIGNEDPOWER(TS_RANK(VWAP - TS_MAX(VWAP, 15), 21), DELTA(CLOSE, 5))


def alpha085():
    return RANK(CORRELATION(HIGH * 0.876703 + CLOSE * 0.12329699999999999, ADV(30), 10)) ** RANK(
        CORRELATION(TS_RANK((HIGH + LOW) / 2, 4), TS_RANK(VOLUME, 10), 7)
    )


def alpha086():
    return (TS_RANK(CORRELATION(CLOSE, SUM(ADV(20), 15), 6), 20) < RANK(OPEN + CLOSE - (VWAP + OPEN))) * -1


def alpha087():
    return (
        MAX(
            RANK(DECAY_LINEAR(DELTA(CLOSE * 0.369701 + VWAP * 0.6302989999999999, 2), 3)),
            TS_RANK(DECAY_LINEAR(ABS(CORRELATION(INDUSTRY_NEUTRALIZE(ADV(81)), CLOSE, 13)), 5), 14),
        )
        * -1
    )


def alpha088():
    return MIN(
        RANK(DECAY_LINEAR(RANK(OPEN) + RANK(LOW) - (RANK(HIGH) + RANK(CLOSE)), 8)),
        TS_RANK(DECAY_LINEAR(CORRELATION(TS_RANK(CLOSE, 8), TS_RANK(ADV(60), 21), 8), 7), 3),
    )


def alpha089():
    return TS_RANK(DECAY_LINEAR(CORRELATION(LOW * 0.967285 + LOW * 0.03271500000000005, ADV(10), 7), 6), 4) - TS_RANK(
        DECAY_LINEAR(DELTA(INDUSTRY_NEUTRALIZE(VWAP), 3), 10), 15
    )


def alpha090():
    return RANK(CLOSE - TS_MAX(CLOSE, 5)) ** TS_RANK(CORRELATION(INDUSTRY_NEUTRALIZE(ADV(40)), LOW, 5), 3) * -1


def alpha091():
    return (
        TS_RANK(DECAY_LINEAR(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(CLOSE), VOLUME, 10), 16), 4), 5)
        - RANK(DECAY_LINEAR(CORRELATION(VWAP, ADV(30), 4), 3))
    ) * -1


def alpha092():
    return MIN(
        TS_RANK(DECAY_LINEAR(AS_FLOAT((HIGH + LOW) / 2 + CLOSE < LOW + OPEN), 15), 19),
        TS_RANK(DECAY_LINEAR(CORRELATION(RANK(LOW), RANK(ADV(30)), 8), 7), 7),
    )


def alpha093():
    return TS_RANK(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(VWAP), ADV(81), 17), 20), 8) / RANK(
        DECAY_LINEAR(DELTA(CLOSE * 0.524434 + VWAP * 0.47556600000000004, 3), 16)
    )


def alpha094():
    return RANK(VWAP - TS_MIN(VWAP, 12)) ** TS_RANK(CORRELATION(TS_RANK(VWAP, 20), TS_RANK(ADV(60), 4), 18), 3) * -1


def alpha095():
    return RANK(OPEN - TS_MIN(OPEN, 12)) < TS_RANK(
        RANK(CORRELATION(SUM((HIGH + LOW) / 2, 19), SUM(ADV(40), 19), 13)) ** 5, 12
    )


def alpha096():
    return (
        MAX(
            TS_RANK(DECAY_LINEAR(CORRELATION(RANK(VWAP), RANK(VOLUME), 4), 4), 8),
            TS_RANK(DECAY_LINEAR(TS_ARGMAX(CORRELATION(TS_RANK(CLOSE, 7), TS_RANK(ADV(60), 4), 4), 13), 14), 13),
        )
        * -1
    )


def alpha097():
    return (
        RANK(DECAY_LINEAR(DELTA(INDUSTRY_NEUTRALIZE(LOW * 0.721001 + VWAP * 0.278999), 3), 20))
        - TS_RANK(DECAY_LINEAR(TS_RANK(CORRELATION(TS_RANK(LOW, 8), TS_RANK(ADV(60), 17), 5), 19), 16), 7)
    ) * -1


def alpha098():
    return RANK(DECAY_LINEAR(CORRELATION(VWAP, SUM(ADV(5), 26), 6), 7)) - RANK(
        DECAY_LINEAR(TS_RANK(TS_ARGMIN(CORRELATION(RANK(OPEN), RANK(ADV(15)), 21), 9), 7), 8)
    )


def alpha099():
    return (RANK(CORRELATION(SUM((HIGH + LOW) / 2, 20), SUM(ADV(60), 20), 9)) < RANK(CORRELATION(LOW, VOLUME, 6))) * -1


def alpha100():
    return 0 - 1 * (
        (
            1.5
            * SCALE(
                INDUSTRY_NEUTRALIZE(INDUSTRY_NEUTRALIZE(RANK((CLOSE - LOW - (HIGH - CLOSE)) / (HIGH - LOW) * VOLUME)))
            )
            - SCALE(INDUSTRY_NEUTRALIZE(CORRELATION(CLOSE, RANK(ADV(20)), 5) - RANK(TS_ARGMIN(CLOSE, 30))))
        )
        * (VOLUME / ADV(20))
    )


def alpha101():
    return (CLOSE - OPEN) / (HIGH - LOW + 0.001)
