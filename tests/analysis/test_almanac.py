"""kestrium.analysis.almanac: the analysis data source over the tiny fixture market of the data client."""

import datetime
import logging
import types

import numpy as np
import pandas as pd
import pytest

import norvane
from kestrium.analysis import almanac
from kestrium.analysis.almanac import AnalysisDataSource
from norvane_fixtures import DAYS, INDEX, A, B, C, D, tiny_frames

T = pd.Timestamp


@pytest.fixture(scope="module")
def shared_tiny_market():
    """The tiny market, built once for this file."""
    return norvane.init_frames(**tiny_frames(), today="2020-01-15")


@pytest.fixture
def shared_tiny_client(shared_tiny_market):
    """The tiny market as the active client (some tests switch to another one)."""
    return norvane.init(shared_tiny_market)


@pytest.fixture
def almanac_source(shared_tiny_client):
    return AnalysisDataSource()


def remote_calls(calls, name):
    return [c for c in calls if c.name == "execute" and c.args[0] == name]


# ---------------------------------------------------------------- the class


def test_members_are_static_apart_from_industry_tag():
    members = vars(AnalysisDataSource)
    static = [
        "get_trading_dates",
        "is_st_stock",
        "get_close_price",
        "is_new_stock",
        "is_suspended",
        "get_price_change_rate",
        "get_combined_index_components",
        "get_style_factor",
        "get_market_cap",
    ]
    assert all(isinstance(members[name], staticmethod) for name in static)
    assert not isinstance(members["get_industry_tag"], staticmethod)
    assert AnalysisDataSource.__bases__ == (object,)
    assert vars(AnalysisDataSource()) == {}


def test_instances_forward_missing_names_to_the_client(almanac_source):
    assert almanac_source.index_components is norvane.index_components
    assert almanac_source.all_instruments is norvane.all_instruments
    # a member of the class wins over the client's function of the same name
    assert isinstance(almanac_source.get_trading_dates("2020-01-02", "2020-01-03"), pd.DatetimeIndex)
    with pytest.raises(AttributeError, match="no_such_call"):
        almanac_source.no_such_call
    with pytest.raises(AttributeError):
        AnalysisDataSource.index_components  # the class itself does not forward


def test_forwarding_follows_the_module_global(almanac_source, monkeypatch):
    fake = types.SimpleNamespace(index_components="fake answer")
    monkeypatch.setattr(almanac, "norvane", fake)
    assert almanac_source.index_components == "fake answer"


def test_arguments_by_name_and_wrong_counts(almanac_source):
    dates = AnalysisDataSource.get_trading_dates(start="2020-01-02", end="2020-01-03")
    assert list(dates) == [T("2020-01-02"), T("2020-01-03")]
    with pytest.raises(TypeError):
        AnalysisDataSource.get_trading_dates("2020-01-02")
    with pytest.raises(TypeError):
        AnalysisDataSource.get_industry_tag([A], "2020-01-02")  # needs an instance


# ---------------------------------------------------------------- market data


@pytest.mark.parametrize(
    "start, end, expected",
    [
        ("2020-01-04", "2020-01-08", ["2020-01-06", "2020-01-07", "2020-01-08"]),
        ("2020-01-02", "2020-01-02", ["2020-01-02"]),
        ("2020-01-04", "2020-01-05", []),  # a weekend
    ],
)
def test_trading_dates(almanac_source, start, end, expected):
    dates = almanac_source.get_trading_dates(start, end)
    assert isinstance(dates, pd.DatetimeIndex)
    assert list(dates) == [T(d) for d in expected]


def test_close_price_table(almanac_source):
    closes = almanac_source.get_close_price([A, D], "2020-01-07", "2020-01-10")
    assert closes.columns.name == "order_book_id" and list(closes.columns) == [A, D]
    assert list(closes.index) == list(DAYS[3:7])
    # A's post-adjustment factor doubles on 01-09; D has no bar on 01-08
    np.testing.assert_array_equal(closes[A], [11.5, 12.0, 12.5, 13.0])
    np.testing.assert_array_equal(closes[D], [23.0, np.nan, 24.0, 26.0])


def test_close_price_without_data_is_an_empty_table(almanac_source, caplog):
    with caplog.at_level(logging.DEBUG):
        closes = almanac_source.get_close_price([C], "2020-01-06", "2020-01-10")
    assert isinstance(closes, pd.DataFrame) and closes.shape == (0, 0)
    assert caplog.records == []


def test_price_change_rate_of_one_id_as_text(almanac_source):
    changes = almanac_source.get_price_change_rate(A, "2020-01-06", "2020-01-10")
    assert list(changes.columns) == [A]
    assert list(changes.index) == list(DAYS[2:7])
    # the first row holds the change against the trading day before the start
    np.testing.assert_allclose(
        changes[A], [11 / 10.5 - 1, 11.5 / 11 - 1, 12 / 11.5 - 1, 12.5 / 12 - 1, 13 / 12.5 - 1], rtol=1e-15
    )


def test_price_change_rate_rows_are_the_trading_days(almanac_source):
    # B first trades on the start day: the client's answer begins there, yet the row is kept
    changes = almanac_source.get_price_change_rate([B, D], "2020-01-04", "2020-01-10")
    assert list(changes.index) == list(DAYS[2:7])  # a weekend start begins on the next trading day
    assert np.isnan(changes.loc[T("2020-01-06"), B])
    np.testing.assert_array_equal(changes[B].iloc[1:], 0.0)
    # D has no bar on 01-08: its close is carried, the change lands on 01-09
    np.testing.assert_allclose(changes[D], [22 / 21 - 1, 23 / 22 - 1, 0.0, 24 / 23 - 1, 26 / 24 - 1], rtol=1e-15)
    without_trades = almanac_source.get_price_change_rate([C], "2020-01-06", "2020-01-08")
    assert list(without_trades.index) == list(DAYS[2:5]) and without_trades.shape[1] == 0


def test_market_cap_series(almanac_source):
    caps = almanac_source.get_market_cap([A, D], "2020-01-06")
    assert caps.name == "market_cap" and caps.index.names == ["order_book_id"]
    assert caps.to_dict() == {A: 11.0 * 1000, D: 22.0 * 500}


def test_market_cap_on_a_date_without_data_is_empty(almanac_source):
    caps = almanac_source.get_market_cap([A, D], "2020-02-06")  # after the calendar
    assert caps.name == "market_cap" and caps.index.name == "order_book_id" and caps.empty


@pytest.mark.parametrize("date", ["2020-01-09", "20200109", datetime.date(2020, 1, 9), T("2020-01-09 15:00")])
def test_industry_tag_asks_citics_2019_with_a_timestamp(almanac_source, date):
    with norvane.recording() as calls:
        tags = almanac_source.get_industry_tag([A, D, B], date)
    # a time of day stands for its day
    assert calls[0].kwargs == {"source": "citics_2019", "date": T(date).normalize()}
    assert isinstance(calls[0].kwargs["date"], pd.Timestamp)
    assert tags.name == "first_industry_name" and tags.index.name == "order_book_id"
    assert tags.to_dict() == {A: "非银行金融", D: "医药"}  # B has no classification


def test_style_factor_table(almanac_source):
    table = almanac_source.get_style_factor([A, D], "2020-01-09", ["beta", "size"])
    assert table.index.names == ["order_book_id"] and list(table.index) == [A]
    assert table.loc[A].to_dict() == {"beta": 0.5, "size": 0.0}


def test_style_factor_none_logs_the_date(almanac_source, caplog):
    with caplog.at_level(logging.WARNING):
        assert almanac_source.get_style_factor([D], "2020-01-09", None) is None
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("root", logging.WARNING, "got none style factors at date: 2020-01-09, ignore.")
    ]


# ---------------------------------------------------------------- status


def test_st_flags_follow_the_list(almanac_source):
    with norvane.recording() as calls:
        flags = almanac_source.is_st_stock([D, A, D, "not-an-id"], "2020-01-08")
    assert flags.dtype == bool and flags.tolist() == [True, False, True, False]
    assert [c.args[2:] for c in remote_calls(calls, "get_st_days")] == [(20200108, 20200108)]
    assert almanac_source.is_st_stock(np.array([D, A]), "2020-01-11").tolist() == [False, False]
    assert almanac_source.is_st_stock(D, "2020-01-08").tolist() == [True]  # one id as text is a list of it


@pytest.mark.parametrize("check", ["is_st_stock", "is_suspended"])
def test_empty_list_gives_an_empty_bool_array_after_one_call(almanac_source, check):
    with norvane.recording() as calls:
        flags = getattr(almanac_source, check)([], "2020-01-08")
    assert flags.dtype == bool and flags.shape == (0,)
    assert len([c for c in calls if c.name == "execute"]) == 1
    assert (~flags).shape == (0,)


@pytest.mark.parametrize(
    "date",
    ["2020-01-08", "20200108", datetime.date(2020, 1, 8), datetime.datetime(2020, 1, 8, 14, 30), T("2020-01-08 09:30")],
)
def test_suspension_date_forms(almanac_source, date):
    with norvane.recording() as calls:
        flags = almanac_source.is_suspended([A, D, D], date)
    assert flags.dtype == bool and flags.tolist() == [False, True, True]
    (call,) = remote_calls(calls, "get_suspended_days")
    assert call.args[1:] == ([A, D, D], 20200108, 20200108)


def test_suspension_of_one_id_as_text_and_unmentioned_ids(almanac_source, monkeypatch):
    with norvane.recording() as calls:
        flags = almanac_source.is_suspended(D, "2020-01-09")
    assert flags.tolist() == [True] and remote_calls(calls, "get_suspended_days")[0].args[1] == [D]
    answers = {"get_suspended_days": {A: [], D: [20200109]}}
    fake_client = types.SimpleNamespace(execute=lambda name, *args: answers[name])
    monkeypatch.setattr(norvane.client, "get_client", lambda: fake_client)
    assert almanac_source.is_suspended([A, B, D], "2020-01-09").tolist() == [False, False, True]


@pytest.mark.parametrize(
    "date, expected",
    [
        (T("2020-01-06") + pd.Timedelta(days=180), False),
        (T("2020-01-06") + pd.Timedelta(days=179), True),
        (T("2020-01-06") + pd.Timedelta(days=179, hours=23), True),
        (datetime.datetime(2020, 7, 4), False),
        (T("2020-01-05"), True),  # before the listing
    ],
)
def test_new_stock_boundary(almanac_source, date, expected):
    result = almanac_source.is_new_stock(B, date)  # B listed 2020-01-06
    assert result is expected


def test_new_stock_of_an_unknown_id_fails(almanac_source):
    with pytest.raises(ValueError, match="order_book_id: the data client does not know 'not-an-id'"):
        almanac_source.is_new_stock("not-an-id", T("2020-01-06"))


# ---------------------------------------------------------------- combined index components


@pytest.mark.parametrize(
    "index, start, end, expected, asks_start",
    [
        (INDEX, "2020-01-10", "2020-01-14", [A, B], True),  # no record inside: the start's components
        (INDEX, "2020-01-09", "2020-01-14", [A, B], False),  # history begins on the start day
        (INDEX, "2020-01-03", "2020-01-10", [A, B, D], True),  # the start's components and the records
        (INDEX, "2019-06-01", "2020-01-14", [A, B, D], True),  # starts before the index's history
        (INDEX, T("2020-01-02"), T("2020-01-15"), [A, B, D], False),
        ("000905.XSHG", "2020-01-02", "2020-01-15", [], True),  # an unknown index
    ],
)
def test_combined_components(almanac_source, index, start, end, expected, asks_start):
    with norvane.recording() as calls:
        result = almanac_source.get_combined_index_components(index, start, end)
    assert result == sorted(expected)
    (history,) = remote_calls(calls, "__internal__index_components")
    assert history.args == ("__internal__index_components",)
    assert history.kwargs == {
        "index_name": index,
        "start_date": norvane.validators.ensure_date_int(start),
        "end_date": norvane.validators.ensure_date_int(end),
    }
    on_start = [c for c in calls if c.name == "index_components"]
    assert on_start == ([norvane.Call("index_components", (index, start), {})] if asks_start else [])


@pytest.mark.parametrize(
    "records, on_start, expected",
    [
        (None, None, []),
        ([], None, []),
        (None, ["b", "a"], ["a", "b"]),
        ([{"trade_date": "2020-03-02", "component_ids": ["c", "a"]}], None, ["a", "c"]),
        (
            [
                {"trade_date": "2020-03-02", "component_ids": ["c", "a"]},
                {"trade_date": "2020-06-01", "component_ids": ["a", "d"]},
            ],
            ["b", "a"],
            ["a", "b", "c", "d"],
        ),
    ],
)
def test_combined_components_with_missing_answers(almanac_source, monkeypatch, records, on_start, expected):
    fake_client = types.SimpleNamespace(execute=lambda name, **kwargs: records)
    fake = types.SimpleNamespace(
        client=types.SimpleNamespace(get_client=lambda: fake_client), index_components=lambda index, date: on_start
    )
    monkeypatch.setattr(almanac, "norvane", fake)
    assert almanac_source.get_combined_index_components("000300.XSHG", "2020-01-02", "2020-12-31") == expected


def test_combined_components_on_the_sample_market_before_its_history():
    from norvane import sample

    norvane.init(sample.build(stocks=12, start="2018-01-02", end="2018-12-28", seed=3))
    result = AnalysisDataSource.get_combined_index_components("000300.XSHG", "2017-06-01", "2018-12-28")
    records = norvane.client.get_client().execute(
        "__internal__index_components", index_name="000300.XSHG", start_date=20170601, end_date=20181228
    )
    assert result == sorted({oid for r in records for oid in r["component_ids"]}) and result
