"""Trading calendar and date handling of the data client."""

import datetime as dt

import numpy as np
import pandas as pd
import pytest

import norvane
from norvane import utils, validators
from norvane_fixtures import DAYS, A, D, tiny_frames

T = pd.Timestamp


@pytest.fixture(scope="module")
def tiny_store_day_ahead():
    from norvane.importer import import_frames

    store = norvane.Store.memory()
    frames = tiny_frames()
    # one calendar day past the last bars, as when today's bars are not in yet
    frames["calendar"] = pd.DataFrame({"date": DAYS.append(pd.DatetimeIndex(["2020-01-16"]))})
    import_frames(store._connection, frames)
    return store


@pytest.fixture
def tiny_client_day_ahead(tiny_store_day_ahead):
    return norvane.init(tiny_store_day_ahead)


DATE_FORMS = [
    "20200106",
    "2020-01-06",
    "2020-1-6",
    20200106,
    np.int64(20200106),
    dt.date(2020, 1, 6),
    dt.datetime(2020, 1, 6, 15, 30),
    T("2020-01-06 09:31"),
    np.datetime64("2020-01-06"),
    " 2020-01-06 ",
    "2020-01-06T10:00:00",
]


@pytest.mark.parametrize("form", DATE_FORMS)
def test_every_date_form(tiny_client_day_ahead, form):
    assert validators.ensure_date_int(form) == 20200106
    assert utils.to_date_str(form) == "2020-01-06"
    assert norvane.get_trading_dates(form, form) == [T("2020-01-06")]
    assert norvane.get_previous_trading_date(form) == T("2020-01-03")
    assert norvane.get_next_trading_date(form, 1) == T("2020-01-07")
    assert norvane.trading_date_offset(form, -2) == T("2020-01-02")


@pytest.mark.parametrize(
    "bad", ["2020-13-01", "2020/02/30", "yesterday", "", "202001", 20201301, 2020, 1.5, None, True, [20200102]]
)
def test_bad_dates_are_named(tiny_client_day_ahead, bad):
    with pytest.raises(ValueError) as error:
        norvane.get_trading_dates(bad, "2020-01-10")
    assert repr(bad) in str(error.value)
    with pytest.raises(ValueError):
        validators.ensure_date_int(bad)


def test_trading_dates_range(tiny_client_day_ahead):
    days = norvane.get_trading_dates("2020-01-03", "2020-01-08")
    assert days == [T("2020-01-03"), T("2020-01-06"), T("2020-01-07"), T("2020-01-08")]
    assert all(type(d) is pd.Timestamp and d == d.normalize() for d in days)
    assert norvane.get_trading_dates("2020-01-04", "2020-01-05") == []
    assert norvane.get_trading_dates("2020-01-08", "2020-01-03") == []
    assert norvane.get_trading_dates("2019-01-01", "2020-01-03") == [T("2020-01-02"), T("2020-01-03")]


def test_days_made_as_asked_make_up_the_calendar_and_are_shared(tiny_store_day_ahead):
    # A new client makes the calendar's Timestamps as answers ask for them: days asked in pieces,
    # in any order, are the calendar's days, and later answers hand out the same objects (the
    # engine knows a list of days again by them).
    market = norvane.init(tiny_store_day_ahead)
    one = market.trading_date_offset("2020-01-08", 0)
    middle = market.get_trading_dates("2020-01-07", "2020-01-10")
    latest = market.get_latest_trading_date(today="2020-01-14")
    every = market.get_trading_dates("2019-01-01", "2021-01-01")
    assert every == list(DAYS) + [T("2020-01-16")]
    assert all(type(day) is pd.Timestamp for day in every)
    assert every[every.index(one)] is one and every[every.index(latest)] is latest
    assert all(every[every.index(day)] is day for day in middle)
    assert market.get_trading_dates("2020-01-07", "2020-01-10") == middle


@pytest.mark.parametrize(
    "date, n, expected",
    [
        ("2020-01-06", 0, "2020-01-06"),
        ("2020-01-05", 0, "2020-01-03"),  # a Sunday: the trading day before it
        ("2020-01-06", 1, "2020-01-07"),
        ("2020-01-06", -1, "2020-01-03"),
        ("2020-01-05", 1, "2020-01-06"),  # counted from the weekend's position
        ("2020-01-05", -1, "2020-01-03"),
        ("2020-01-05", -4, "2019-12-31"),
        ("2020-01-06", -2, "2020-01-02"),
    ],
)
def test_trading_date_offset(tiny_client_day_ahead, date, n, expected):
    if expected < "2020-01-02":
        with pytest.raises(ValueError, match="2020-01-02"):
            norvane.trading_date_offset(date, n)
    else:
        assert norvane.trading_date_offset(date, n) == T(expected)


def test_offsets_beyond_the_calendar_are_errors(tiny_client_day_ahead):
    with pytest.raises(ValueError, match="calendar runs from 2020-01-02 to 2020-01-16"):
        norvane.get_next_trading_date("2020-01-15", 2)
    with pytest.raises(ValueError):
        norvane.get_previous_trading_date("2020-01-02")
    assert norvane.get_previous_trading_date("2030-01-01") == T("2020-01-16")
    assert norvane.get_next_trading_date("2020-01-10", n=2) == T("2020-01-14")
    with pytest.raises(ValueError, match="n"):
        norvane.get_next_trading_date("2020-01-10", 0)
    with pytest.raises(TypeError):
        norvane.trading_date_offset("2020-01-10", 1.0)


@pytest.mark.parametrize(
    "far", ["99991231", 99991231, T("2300-01-01"), "16000101", dt.date(1, 1, 1), T("1500-06-30 10:00")]
)
def test_days_nanoseconds_cannot_hold_fall_outside_the_calendar(tiny_store_day_ahead, far):
    # Days before 1677 or after 2262 do not fit in nanoseconds: they lie before or after every
    # trading day, instead of wrapping around onto some other day.
    market = norvane.init(tiny_store_day_ahead)
    after = validators.to_timestamp(far) > T("2020-01-01")
    every_day = list(DAYS) + [T("2020-01-16")]
    if after:
        assert market.get_trading_dates("2020-01-14", far) == every_day[-3:]
        assert market.get_trading_dates(far, far) == []
        assert market.trading_date_offset(far, -1) == T("2020-01-16")
        assert market.get_latest_trading_date(today=far) == T("2020-01-15")
        assert list(market.all_instruments("CS", date=far).order_book_id) == [A, D]  # B delisted, C not listed
    else:
        assert market.get_trading_dates(far, "2020-01-03") == every_day[:2]
        assert market.trading_date_offset(far, 1) == T("2020-01-02")
        with pytest.raises(ValueError, match="no trading day with daily bars"):
            market.get_latest_trading_date(today=far)
        assert market.all_instruments("CS", date=far).empty


@pytest.mark.parametrize(
    "stamp",
    [
        T("2020-01-06"),
        T(np.datetime64("2020-01-06", "ns")),  # the calendar's own unit
        T(np.datetime64("2020-01-06", "s")),
        T("2020-01-06 00:00:00.000000001"),
        T("2020-01-06 09:30", tz="Asia/Shanghai"),
    ],
)
def test_timestamps_become_midnight_in_one_unit(stamp):
    got = validators.to_timestamp(stamp)
    assert type(got) is pd.Timestamp and got.tzinfo is None
    assert got == T(2020, 1, 6) and got.unit == T(2020, 1, 6).unit


@pytest.mark.parametrize(
    "today, expected",
    [
        ("2020-01-16", "2020-01-15"),  # a calendar day whose bars are not in yet
        ("2020-01-12", "2020-01-10"),  # a Sunday
        ("2020-01-10", "2020-01-10"),
        ("2021-06-01", "2020-01-15"),
    ],
)
def test_latest_trading_date_has_bars(tiny_store_day_ahead, today, expected):
    norvane.init(tiny_store_day_ahead, today=today)
    assert norvane.get_latest_trading_date() == T(expected)
    norvane.init(tiny_store_day_ahead)
    assert norvane.get_latest_trading_date(today=today) == T(expected)


def test_latest_trading_date_defaults_to_the_real_today(tiny_client_day_ahead):
    assert norvane.get_latest_trading_date() == T("2020-01-15")
    with pytest.raises(ValueError, match="2019-12-31"):
        norvane.get_latest_trading_date(today="2019-12-31")


def test_ids_must_be_texts(tiny_client_day_ahead):
    with pytest.raises(TypeError, match="1"):
        norvane.get_price([1], "2020-01-02", "2020-01-03")
    with pytest.raises(TypeError):
        norvane.instruments(None)
