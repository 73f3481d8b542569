"""execute_factor's checks of its arguments: date forms, values that are no factor, ids the data
client does not know, and a look-back that reaches before the first day of the calendar."""

import warnings

import numpy as np
import pandas as pd
import pytest

import norvane
from kestrium import Factor
from kestrium.engine_v2.evaluator import execute_factor
from kestrium.exception import KestriumDataUnavailable
from kestrium.func import REF
from kestrium.indicators import MACD, RSI
from kestrium.rolling import MA
from norvane_fixtures import DAYS, A, B, D

CLOSE = Factor("close")


def no_warnings(call):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return call()


# ------------------------------------------------------------------ dates


@pytest.mark.parametrize(
    "convert",
    [
        lambda d: int(d.strftime("%Y%m%d")),
        lambda d: np.int64(d.strftime("%Y%m%d")),
        lambda d: d.strftime("%Y%m%d"),
        lambda d: d.date(),
        lambda d: np.datetime64(d.date()),
        lambda d: float(d.strftime("%Y%m%d")),
    ],
    ids=["int", "numpy int", "text", "date", "datetime64", "whole float"],
)
def test_integer_dates_read_as_yyyymmdd_like_every_other_form(fake_market, fake_ids, convert):
    start, end = fake_market.dates[5], fake_market.dates[15]
    expected = execute_factor(REF(CLOSE, 2), fake_ids, start, end)
    got = no_warnings(lambda: execute_factor(REF(CLOSE, 2), fake_ids, convert(start), convert(end)))
    pd.testing.assert_frame_equal(got, expected)
    assert got.index[0] == start and got.index[-1] == end


@pytest.mark.parametrize(
    "start, end, argument",
    [
        (20241301, "2024-01-31", "start_date: invalid date 20241301"),
        (20240230, "2024-03-31", "start_date: invalid date 20240230"),
        (2024010, "2024-01-31", "start_date: invalid date 2024010"),
        ("2024-13-01", "2024-01-31", "start_date: invalid date '2024-13-01'"),
        ("20240102", "not a date", "end_date: invalid date 'not a date'"),
        ("20240102", None, "end_date: invalid date None"),
        ("20240102", 20240131.5, r"end_date: invalid date 20240131\.5"),
        ("20240102", float("nan"), r"end_date: invalid date nan"),
        (True, "2024-01-31", "start_date: invalid date True"),
    ],
)
@pytest.mark.parametrize("factor", [REF(CLOSE, 1), Factor("pe_ratio")], ids=["main path", "direct field"])
def test_bad_dates_raise_naming_the_argument_before_any_call(fake_market, start, end, argument, factor):
    with pytest.raises(ValueError, match=argument):
        execute_factor(factor, ["000001.XSHE"], start, end)
    assert fake_market.calls == []


def test_direct_field_passes_integer_dates_unchanged(tiny_market):
    with norvane.recording() as calls:
        got = execute_factor(Factor("revenue"), [A, D], 20200103, 20200110)
    assert [c.args[2:] for c in calls] == [(20200103, 20200110)]
    pd.testing.assert_frame_equal(got, execute_factor(Factor("revenue"), [A, D], "2020-01-03", "2020-01-10"))
    assert got.index[0] == DAYS[1] and got.index[-1] == DAYS[6]
    # the message of a missing answer reads the integer as a date too
    with pytest.raises(KestriumDataUnavailable, match="factor private.nothing@2020-01-10 not available"):
        execute_factor(Factor("private.nothing"), [A], 20200103, 20200110)


# ------------------------------------------------------------------ the factor


@pytest.mark.parametrize(
    "value, message",
    [
        (MACD, r"got the indicator MACD: call it and pick a line of its record, e\.g\. MACD\(\)\.DIFF"),
        (MACD(), r"got a MACDResult record of the lines DIFF, DEA, HIST: pick one, e\.g\. MACD\(\)\.DIFF"),
        (RSI, r"got the indicator RSI: call it, e\.g\. RSI\(\)"),
        (1.5, "got float 1.5"),
        ("close", r"got the text 'close' \(a data field is Factor\('close'\)\)"),
        (None, "got None"),
        ([CLOSE], r"got list \[Factor\('close'\)\]"),
    ],
    ids=["indicator", "indicator record", "one-line indicator", "number", "text", "None", "list"],
)
def test_a_value_that_is_no_factor_is_a_type_error(fake_market, value, message):
    with pytest.raises(TypeError, match="factor: expected a factor expression .*" + message):
        execute_factor(value, ["000001.XSHE"], "2020-01-06", "2020-01-31")
    assert fake_market.calls == []


# ------------------------------------------------------------------ unknown ids


def test_unknown_ids_keep_their_column_and_are_named_in_one_warning(fake_market, fake_ids):
    asked = [fake_ids[0], "000001", "000001.SZ", fake_ids[1], "000001.xshe", "000001"]
    with pytest.warns(UserWarning) as caught:
        got = execute_factor(REF(CLOSE, 1), asked, fake_market.dates[3], fake_market.dates[10])
    assert [str(w.message) for w in caught] == [
        "order_book_ids: the data client does not know 3 of the ids, which get no values: "
        "'000001', '000001.SZ', '000001.xshe' (ids look like '000001.XSHE' or '600000.XSHG')"
    ]
    assert list(got.columns) == asked
    assert got[["000001.SZ", "000001.xshe"]].isna().all().all() and got[fake_ids[0]].notna().any()


@pytest.mark.parametrize("factor", [REF(CLOSE, 1), Factor("pe_ratio")], ids=["main path", "direct field"])
def test_many_unknown_ids_show_the_first_ten_and_the_count(fake_market, fake_ids, factor):
    unknown = [f"{i:06d}" for i in range(12)]
    with pytest.warns(UserWarning) as caught:
        execute_factor(factor, fake_ids[:2] + unknown, fake_market.dates[3], fake_market.dates[10])
    (message,) = [str(w.message) for w in caught]
    assert "does not know 12 of the ids" in message
    assert ", ".join(repr(i) for i in unknown[:10]) + ", ... (first 10 of 12)" in message
    assert "'000010'" not in message


@pytest.mark.parametrize("factor", [REF(CLOSE, 1), Factor("pe_ratio")], ids=["main path", "direct field"])
def test_known_ids_give_no_warning(fake_market, fake_ids, factor):
    no_warnings(lambda: execute_factor(factor, fake_ids, fake_market.dates[3], fake_market.dates[10]))


@pytest.mark.parametrize("unknown", [[], ["000001"]], ids=["all known", "one unknown"])
def test_repeated_ids_are_checked_alike_at_every_call(fake_market, fake_ids, unknown):
    """The second call with an equal list (its answers kept from the first) warns as the first."""
    asked = [fake_ids[0], fake_ids[1], fake_ids[0]] + unknown
    for _ in range(2):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            got = execute_factor(REF(CLOSE, 1), list(asked), fake_market.dates[3], fake_market.dates[10])
        messages = [str(w.message) for w in caught]
        assert messages == (
            [
                "order_book_ids: the data client does not know 1 of the ids, which get no values: "
                "'000001' (ids look like '000001.XSHE' or '600000.XSHG')"
            ]
            if unknown
            else []
        )
        assert list(got.columns) == asked


# ------------------------------------------------------------------ look-back before the calendar


@pytest.mark.parametrize(
    "start", [DAYS[0], DAYS[1], pd.Timestamp("2019-12-02")], ids=["first day", "second day", "before the calendar"]
)
def test_lookback_before_the_first_day_loads_from_it(tiny_market, start):
    ids = [A, D, B]
    got = execute_factor(MA(CLOSE, 3), ids, start, DAYS[-1])
    assert got.index[0] == max(start, DAYS[0]) and got.index[-1] == DAYS[-1]
    # a window of 3 is complete from the third trading day of each stock on; NaN before
    close = norvane.get_price(ids, DAYS[0], DAYS[-1], fields="close", adjust_type="post_volume")
    volume = norvane.get_price(ids, DAYS[0], DAYS[-1], fields="volume", adjust_type="post_volume")
    expected = pd.DataFrame({oid: close[oid][volume[oid] > 0].rolling(3).mean() for oid in ids}, index=close.index).loc[
        got.index[0] :
    ]
    pd.testing.assert_frame_equal(got, expected, check_names=False, check_freq=False)
    assert got[A].isna().sum() == max(0, 2 - DAYS.get_loc(got.index[0]))


def test_lookback_inside_the_calendar_still_starts_the_load_there(tiny_market):
    with norvane.recording() as calls:
        got = execute_factor(MA(CLOSE, 3), [A], DAYS[4], DAYS[-1])
    assert [c.args for c in calls if c.name == "trading_date_offset"] == [(DAYS[4], -2)]
    assert "get_trading_dates" in [c.name for c in calls] and got[A].notna().all()
