"""The 101 alphas evaluated by the engine against the pandas reference on a small market."""

import numpy as np
import pandas as pd
import pytest

import alpha_oracle
import norvane
from kestrium.engine_v2 import execute_factor

N_STOCKS = 24
N_DAYS = 300  # trading days with data; the longest look-back is 251
EVALUATED = 20  # the last trading days, evaluated
SUSPENDED = 3  # an instrument with a 15-day suspension (bars with volume 0) in the middle
LATE = 5  # an instrument listed 140 days before the end: too short for the long look-backs
GAPPY = 8  # an instrument without bars on scattered days
UNCLASSIFIED = 7  # an instrument without industry
INDUSTRIES = ["银行", "医药", "电子", "机械"]


def fixture_frames(seed=20240601):
    """Tables of the data client's import layout, with the wide tables the reference reads."""
    rng = np.random.default_rng(seed)
    calendar = pd.bdate_range("2022-01-04", periods=N_DAYS + 5)  # a few days past the evaluated end
    days = calendar[:N_DAYS]
    ids = [f"{1 + i:06d}.XSHE" for i in range(N_STOCKS)]
    shape = (N_DAYS, N_STOCKS)

    close = 10 * np.exp(np.cumsum(rng.normal(0.0003, 0.02, shape), axis=0)) * rng.uniform(0.8, 1.25, N_STOCKS)
    close = np.round(close, 2)
    previous = np.vstack([close[:1], close[:-1]])
    open_ = np.round(previous * (1 + rng.normal(0, 0.008, shape)), 2)
    high = np.round(np.maximum(open_, close) * (1 + np.abs(rng.normal(0, 0.006, shape))), 2)
    low = np.round(np.minimum(open_, close) * (1 - np.abs(rng.normal(0, 0.006, shape))), 2)
    # A few days without range: HIGH == LOW.
    flat = rng.random(shape) < 0.01
    open_[flat] = high[flat] = low[flat] = close[flat]
    volume = np.round(rng.lognormal(12, 0.5, shape), -2)
    turnover = volume * (low + (high - low) * rng.uniform(0.2, 0.8, shape))

    volume[100:115, SUSPENDED] = 0.0
    for table in (open_, high, low):
        table[100:115, SUSPENDED] = close[99, SUSPENDED]
    close[100:115, SUSPENDED] = close[99, SUSPENDED]
    turnover[100:115, SUSPENDED] = 0.0
    has_bar = np.ones(shape, dtype=bool)
    has_bar[: N_DAYS - 140, LATE] = False
    has_bar[rng.random(N_DAYS) < 0.05, GAPPY] = False

    cap = close * rng.uniform(1e8, 1e9, N_STOCKS)

    wide = {"open": open_, "close": close, "high": high, "low": low, "volume": volume, "total_turnover": turnover}
    tables = {name: pd.DataFrame(np.where(has_bar, v, np.nan), index=days, columns=ids) for name, v in wide.items()}
    market_cap = pd.DataFrame(np.where(has_bar, cap, np.nan), index=days, columns=ids)

    rows = np.nonzero(has_bar.T.ravel())[0]
    long = lambda v: v.T.ravel()[rows]  # noqa: E731  (instrument-major, like the index below)
    bar_index = pd.MultiIndex.from_product([ids, days], names=["order_book_id", "date"])[rows]
    bars = pd.DataFrame({name: long(v) for name, v in wide.items()}, index=bar_index).reset_index()
    fundamentals = pd.DataFrame({"market_cap": long(cap)}, index=bar_index).reset_index()
    industries = pd.DataFrame(
        {
            "source": "citics_2019",
            "order_book_id": [oid for i, oid in enumerate(ids) if i != UNCLASSIFIED],
            "start_date": calendar[0],
            "first_industry_name": [INDUSTRIES[i % 4] for i in range(N_STOCKS) if i != UNCLASSIFIED],
        }
    )
    instruments = pd.DataFrame(
        {
            "order_book_id": ids,
            "type": "CS",
            "listed_date": [days[N_DAYS - 140] if i == LATE else calendar[0] for i in range(N_STOCKS)],
        }
    )
    frames = dict(
        calendar=pd.DataFrame({"date": calendar}),
        instruments=instruments,
        bars=bars,
        fundamentals=fundamentals,
        industries=industries,
    )
    tag = {oid: INDUSTRIES[i % 4] for i, oid in enumerate(ids) if i != UNCLASSIFIED}
    return frames, tables, market_cap, tag, calendar


@pytest.fixture(scope="module")
def alpha_market():
    frames, tables, market_cap, industries, calendar = fixture_frames()
    try:
        previous = norvane.current()
    except RuntimeError:
        previous = None
    norvane.init_frames(today=calendar[-1], **frames)
    yield tables, market_cap, industries
    if previous is not None:
        norvane.init(previous)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("number", alpha_oracle.NUMBERS)
def test_alpha_matches_the_reference(alpha_market, formulary, number):
    tables, market_cap, industries = alpha_market
    days = tables["close"].index
    ids = list(tables["close"].columns)
    start, end = days[-EVALUATED], days[-1]
    alpha = formulary.ALPHA_(number)

    got = execute_factor(alpha, ids, start, end)

    # The reference reads exactly the days the engine loads: the look-back before the start.
    first = days[len(days) - EVALUATED - alpha.shift]
    window = {name: table.loc[first:end] for name, table in tables.items()}
    namespace = alpha_oracle.alpha_namespace(window, market_cap.loc[first:end], industries)
    expected = alpha_oracle.evaluate(number, namespace).loc[start:end]

    assert list(got.columns) == ids
    assert list(got.index) == list(expected.index)
    got_values, expected_values = got.to_numpy(dtype=float), expected.to_numpy(dtype=float)
    # alpha015 correlates three-day ranks among 24 instruments: a rank often holds for three days,
    # a window without correlation, and a sum over three of them is undefined three times as often.
    undefined_limit = 0.6 if number == 15 else 0.5
    assert np.isnan(expected_values).mean() < undefined_limit, "the fixture should give most cells a value"
    np.testing.assert_array_equal(np.isnan(got_values), np.isnan(expected_values))
    np.testing.assert_allclose(got_values, expected_values, rtol=1e-9, atol=1e-12)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("number", [1, 13, 29, 50, 71, 96, 98])  # every window operator
def test_plain_pandas_reference_equals_the_vectorised_one(number):
    # The benchmark's plain pandas baseline must compute exactly what the reference computes.
    _, tables, market_cap, industries, _ = fixture_frames()
    tables = {name: table.iloc[-150:, :10] for name, table in tables.items()}
    market_cap = market_cap.iloc[-150:, :10]
    vectorised = alpha_oracle.evaluate(number, alpha_oracle.alpha_namespace(tables, market_cap, industries))
    plain = alpha_oracle.evaluate(number, alpha_oracle.alpha_namespace(tables, market_cap, industries, plain=True))
    pd.testing.assert_frame_equal(plain, vectorised, check_exact=True)
