"""Window moments of series whose spread is small against their level, against two passes in numpy.

Sums of raw products and powers (mean(ab) - mean(a) mean(b) and the like) cancel to noise where a
window's values are equal but for their last bits, as adjusted prices are on quiet days, or where
large volumes move by little: correlations of several thousand came out of such windows.  Every
kernel here must give, within 1e-9 of the statistic's own scale, what two passes over the window
give in float64 (the window's mean first, then sums of deviations from it), directly and through
the engine alike.
"""

import os

import numpy as np
import pandas as pd
import pytest

import norvane
from engine_fakes import FakeMarket, business_days
from kestrium import Factor
from kestrium import rolling as r
from kestrium.engine_v2 import evaluator, execute_factor, workspace
from kestrium.utils import rolling_window as rw

pytestmark = pytest.mark.usefixtures("quiet_numpy")

WINDOWS = [2, 3, 5, 10, 20, 60, 250]
LENGTH = 400
LEVEL = 2.38721013298321694  # an adjusted price, equal across days but for its last bits

SERIES = {
    "price": lambda rng: 10 + np.cumsum(rng.normal(0, 0.1, LENGTH)),
    "volume, fine noise": lambda rng: 2.1e7 + rng.normal(0, 1e-3, LENGTH),
    "volume, coarse noise": lambda rng: 2.1e7 + rng.normal(0, 1e5, LENGTH),
    "last bits": lambda rng: LEVEL + rng.integers(-2, 3, LENGTH) * np.spacing(LEVEL),
    "normal": lambda rng: rng.standard_normal(LENGTH),
}


def series(kind, seed, gaps=False):
    x = SERIES[kind](np.random.default_rng([seed, len(kind)]))
    if gaps:  # NaN and infinities inside windows of every length
        x[[37, 38, 150]] = np.nan
        x[[90, 300]] = [np.inf, -np.inf]
    return x


# ---------------------------------------------------------------- two passes in numpy


def deviations(windows):
    return windows - np.mean(windows, axis=-1)[..., None]


def constant(windows):
    return (windows == windows[..., :1]).all(axis=-1)


def two_pass_covariance(a, b):  # windows of a and b
    return np.mean(deviations(a) * deviations(b), axis=-1)


def two_pass(kernel, *windows):
    """(value, scale) of a statistic over the windows (last axis), every product and quotient
    associated as the statistic's definition has it."""
    if kernel == "covariance":
        a, b = windows
        return two_pass_covariance(a, b), np.std(a, axis=-1) * np.std(b, axis=-1)
    if kernel == "correlation":
        a, b = windows
        value = np.clip(two_pass_covariance(a, b) / (np.std(a, axis=-1) * np.std(b, axis=-1)), -1, 1)
        return np.where(constant(a) | constant(b), np.nan, value), 1.0
    if kernel == "regression":
        x, y = windows
        value = np.sum(deviations(x) * deviations(y), axis=-1) / np.sum(deviations(x) ** 2, axis=-1)
        value = np.where(constant(x), np.nan, value)
    else:
        (w,) = windows
        n = w.shape[-1]
        d, std = deviations(w), np.std(w, axis=-1)
        if kernel == "slope":
            centred = np.arange(n) - (n - 1) / 2
            value = np.sum(d * centred, axis=-1) / np.sum(centred * centred)
        elif kernel == "skew":
            value = np.mean((d * d) * d, axis=-1) / ((std * std) * std)
            value = value * ((n * (n - 1)) ** 0.5 / (n - 2)) if n > 2 else value
        elif kernel == "kurt":
            if n > 3:
                m2, m4 = np.mean(d * d, axis=-1), np.mean((d * d) ** 2, axis=-1)
                value = 1.0 / ((n - 2) * (n - 3)) * (((n * n - 1.0) * m4) / (m2 * m2) - 3 * (n - 1) * (n - 1))
            else:
                value = np.full(w.shape[:-1], {2: -2.0, 3: -1.5}[n])
        else:  # zscore
            value = d[..., -1] / std
    return value, np.abs(value) + 1e-300


def assert_two_pass(got, kernel, *windows):
    want, scale = two_pass(kernel, *windows)
    scale = np.broadcast_to(scale, np.shape(want))
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    finite = np.isfinite(want)
    np.testing.assert_array_equal(got[~finite & ~np.isnan(want)], want[~finite & ~np.isnan(want)])
    error = np.abs(got[finite] - want[finite])
    far = ~(error <= 1e-9 * scale[finite])
    assert not far.any(), f"{kernel}: {got[finite][far][:3]} where two passes give {want[finite][far][:3]}"
    if kernel == "correlation":
        assert not (np.abs(got) > 1).any()


# ---------------------------------------------------------------- the kernels


@pytest.mark.parametrize("gaps", [False, True], ids=["clean", "nan-inf"])
@pytest.mark.parametrize("kind_b", sorted(SERIES))
@pytest.mark.parametrize("kind_a", sorted(SERIES))
def test_two_series_kernels_hold_to_two_passes(kind_a, kind_b, gaps):
    a, b = series(kind_a, 1, gaps), series(kind_b, 2)
    for window in WINDOWS:
        wa, wb = rw(a, window), rw(b, window)
        for kernel in ("covariance", "correlation", "regression"):
            assert_two_pass(getattr(r, kernel)(window, a, b), kernel, wa, wb)


@pytest.mark.parametrize("gaps", [False, True], ids=["clean", "nan-inf"])
@pytest.mark.parametrize("kind", sorted(SERIES))
def test_one_series_kernels_hold_to_two_passes(kind, gaps):
    x = series(kind, 3, gaps)
    for window in WINDOWS:
        for kernel in ("slope", "skew", "kurt", "zscore"):
            assert_two_pass(getattr(r, kernel)(x, window), kernel, rw(x, window))


@pytest.mark.parametrize("factor", [3.0, -0.1, 1e6])
def test_proportional_series_correlate_by_one_at_most(factor):
    # Quotients of sums rounded on their own passed 1 by up to 7e-11 on windows of 2.
    a = np.random.default_rng(4).standard_normal(500) * 7 + 3
    for window in WINDOWS:
        got = r.correlation(window, a, factor * a)
        assert not (np.abs(got) > 1).any()
        np.testing.assert_allclose(got, np.sign(factor), rtol=1e-9)


def test_prices_equal_but_for_a_bit_against_a_moving_volume():
    # (high + low) / 2 of a stock on three quiet days against its rising average volume: the
    # one-pass sums gave a correlation of 514; two passes give numpy's corrcoef of the window.
    prices = np.array([2.38721013298321694, 2.38721013298321694, 2.38721013298321738])
    volumes = np.array([40894555.5, 41054361.6, 41170427.1])
    got = r.correlation(3, prices, volumes)
    assert_two_pass(got, "correlation", rw(prices, 3), rw(volumes, 3))
    np.testing.assert_allclose(got, [np.corrcoef(prices, volumes)[0, 1]], rtol=1e-12)


# ---------------------------------------------------------------- through the engine

FIELDS = {  # field -> kind of its values
    "close": "price",
    "volume": "volume, fine noise",
    "high": "volume, coarse noise",
    "open": "last bits",
    "low": "normal",
}
PAIRS = [("open", "volume"), ("volume", "open"), ("high", "close"), ("close", "low"), ("low", "high"), ("open", "open")]
N_DAYS = LENGTH
EVALUATED = 60


@pytest.fixture(scope="module")
def precision_market():
    """Two stocks over LENGTH days with every field of its own kind; the second with NaN and
    infinities among its values (on trading days: its volume stays positive)."""
    dates = business_days("2020-01-06", N_DAYS)
    ids = ["000001.XSHE", "000002.XSHE"]
    bars = {}
    for field, kind in FIELDS.items():
        columns = [series(kind, 10 + i, gaps=(i == 1 and field != "volume")) for i in range(len(ids))]
        bars[field] = pd.DataFrame(np.column_stack(columns), index=dates, columns=ids)
    bars["total_turnover"] = bars["volume"] * 10
    return FakeMarket(dates, bars), ids


@pytest.fixture
def engine_market(monkeypatch, precision_market):
    m, ids = precision_market
    monkeypatch.setattr(workspace, "norvane", m)
    monkeypatch.setattr(evaluator, "norvane", m)
    return m, ids


def evaluated(m, ids, factor):
    return execute_factor(factor, ids, m.dates[-EVALUATED], m.dates[-1]).to_numpy()


@pytest.mark.parametrize("window", WINDOWS)
def test_engine_holds_to_two_passes(engine_market, window):
    m, ids = engine_market
    constructors = {"covariance": r.COVARIANCE, "correlation": r.CORRELATION}
    for first, second in PAIRS:
        a, b = m.bars[first].to_numpy(), m.bars[second].to_numpy()
        for kernel, make in constructors.items():
            got = evaluated(m, ids, make(Factor(first), Factor(second), window))
            for j in range(len(ids)):
                assert_two_pass(got[:, j], kernel, rw(a[:, j], window)[-EVALUATED:], rw(b[:, j], window)[-EVALUATED:])
        # TS_REGRESSION(Y, X): the slope of `second` on `first`
        got = evaluated(m, ids, r.TS_REGRESSION(Factor(second), Factor(first), window))
        for j in range(len(ids)):
            assert_two_pass(got[:, j], "regression", rw(a[:, j], window)[-EVALUATED:], rw(b[:, j], window)[-EVALUATED:])
    constructors = {"slope": r.SLOPE, "skew": r.TS_SKEW, "kurt": r.TS_KURT, "zscore": r.TS_ZSCORE}
    for field in FIELDS:
        x = m.bars[field].to_numpy()
        for kernel, make in constructors.items():
            got = evaluated(m, ids, make(Factor(field), window))
            for j in range(len(ids)):
                assert_two_pass(got[:, j], kernel, rw(x[:, j], window)[-EVALUATED:])


# ---------------------------------------------------------------- the benchmark store

STORE = os.path.join(
    os.path.dirname(__file__), os.pardir, os.pardir, "benchmarks", "out", "alphas-market-4000x261-seed0.duckdb"
)


@pytest.mark.slow
@pytest.mark.skipif(not os.path.exists(STORE), reason="the 4000-stock store is built by benchmarks/bench_alphas.py")
def test_correlations_of_the_benchmark_store_stay_within_one():
    # Where the report came from: 226 values outside [-1, 1] over these two years, up to 6,559.
    try:
        previous = norvane.current()
    except RuntimeError:
        previous = None
    norvane.init(STORE, today="2024-03-29")
    try:
        ids = sorted(norvane.all_instruments("CS").order_book_id)
        factor = r.CORRELATION((Factor("high") + Factor("low")) / 2, r.MA(Factor("volume"), 40), 3)
        values = execute_factor(factor, ids, "2022-03-29", "2024-03-29").to_numpy()
    finally:
        if previous is not None:
            norvane.init(previous)
    assert np.isfinite(values).mean() > 0.5
    assert not (np.abs(values) > 1).any()
