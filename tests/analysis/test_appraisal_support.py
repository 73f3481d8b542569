"""kestrium.analysis.appraisal: the record, the progress sink, IC functions and summary, cross-section
utilities, date sampling and return loading."""

import datetime

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import norvane
from ic_summary_rows import IC_SUMMARY_ROWS
from kestrium.analysis import appraisal
from kestrium.analysis.appraisal import (
    FactorAnalysisResult,
    ProgressBar,
    adjust_index_by_frequency,
    date2int,
    date2str,
    get_ic_func,
    ic_summary,
    load_returns,
    load_returns_v2,
    normalize,
)
from kestrium.exception import InvalidArgument, KestriumUserException

T = pd.Timestamp
NAN = np.nan


# ---------------------------------------------------------------- record and progress sink


def test_record_fields_and_figure_methods():
    assert FactorAnalysisResult._fields == (
        "ic",
        "ic_rolling",
        "ic_summary",
        "ic_decay",
        "quantile_factor_returns",
        "quantile_turnover",
        "ic_industry_distribute",
        "benchmark_return",
        "total_return",
        "max_drawdown",
        "volatility",
    )
    r = FactorAnalysisResult(*range(11))
    assert r[9] == r.max_drawdown == 9
    assert FactorAnalysisResult.draw is FactorAnalysisResult.show is appraisal.draw_verdicts
    assert FactorAnalysisResult.save_figs is appraisal.save_analysis_figs
    with pytest.raises(TypeError):
        FactorAnalysisResult(*range(10))
    assert appraisal.USE_JUPYTER_NOTEBOOK is False


def test_progress_bar():
    bar = ProgressBar()
    assert (bar.current, bar.end, bar.progress) == (0, 1, 0)
    bar.more(0.25)
    bar.more(value=0.25)
    assert bar.progress == 0.5
    bar.update_state(3)
    assert bar.progress == 3
    with pytest.raises(TypeError):
        bar.more()
    with pytest.raises(TypeError):
        bar.more("x")
    assert bar.current == 3


# ---------------------------------------------------------------- IC functions


@pytest.mark.parametrize(
    "args, correlation, sign",
    [
        ((), stats.pearsonr, 1),
        ((False, True), stats.pearsonr, -1),  # ascending turns the linear IC round as well
        ((True, False), stats.spearmanr, 1),
        ((True, True), stats.spearmanr, -1),
    ],
)
def test_ic_function_matches_the_statistics_library(args, correlation, sign):
    rng = np.random.default_rng(7)
    f = rng.normal(size=300)
    r = 0.1 * f + rng.normal(size=300)
    f[[3, 50, 77]] = NAN
    ic, p = get_ic_func(*args)(pd.Series(f), pd.Series(r))
    keep = ~np.isnan(f)
    expected = correlation(sign * f[keep], r[keep])
    assert ic == pytest.approx(expected[0], rel=1e-12)
    assert p == pytest.approx(expected[1], rel=1e-9)


def test_ic_function_edges():
    rank = get_ic_func(True, True)
    assert rank([1, 2, 3, 4], [1, 2, 3, 4])[0] == pytest.approx(-1.0)
    # fewer than two valid pairs measure nothing: (NaN, NaN), not a significant 0
    for fs, rs in [([], []), ([NAN, NAN], [1.0, 2.0]), ([1.0, NAN], [1.0, 2.0])]:
        assert np.isnan(rank(fs, rs)).all()
        assert np.isnan(get_ic_func()(fs, rs)).all()
    # a missing return next to a valid factor value stays in: the IC is missing
    assert np.isnan(rank([1.0, 2.0, 3.0], [1.0, NAN, 2.0])).all()
    assert np.isnan(rank([1.0, 1.0, 1.0], [1.0, 2.0, 3.0])).all()  # constant side
    with pytest.raises(ValueError):
        rank([1.0, 2.0], [1.0])


def test_ic_summary_worked_example():
    summary = ic_summary(pd.Series([0.1, 0.2, 0.3]), pd.Series([0.001, 0.5, 0.009]))
    assert list(summary) == IC_SUMMARY_ROWS
    expected = {
        "mean": 0.2,
        "std": 0.1,
        "positive": 3,
        "negative": 0,
        "significance": 2 / 3,
        "sig_positive": 2 / 3,
        "sig_negative": 0,
        "t_stat": 2 * 3**0.5,
        "skew": 0,
        "kurtosis": -1.5,
        "ir": 2,
    }
    for key, value in expected.items():
        assert summary[key] == pytest.approx(value, abs=1e-12), key
    assert type(summary["positive"]) is int and type(summary["mean"]) is float


def test_ic_summary_leaves_out_dates_without_an_ic():
    with_gap = ic_summary(pd.Series([0.1, NAN, 0.2, 0.3]), pd.Series([0.001, NAN, 0.5, 0.009]))
    plain = ic_summary(pd.Series([0.1, 0.2, 0.3]), pd.Series([0.001, 0.5, 0.009]))
    assert with_gap == pytest.approx(plain)
    empty = ic_summary(pd.Series([], dtype=float), pd.Series([], dtype=float))
    assert empty["positive"] == 0 and np.isnan(empty["mean"]) and np.isnan(empty["significance"])


# ---------------------------------------------------------------- cross-section utilities


@pytest.mark.parametrize(
    "values, expected",
    [
        ([1.0, 2.0, 3.0], [-1.0, 0.0, 1.0]),
        ([5.0, 5.0, NAN], [0.0, 0.0, NAN]),  # a missing value stays missing
        ([4.0, NAN], [NAN, NAN]),
    ],
)
def test_normalize(values, expected):
    data = pd.Series(values, index=list("abc")[: len(values)])
    out = normalize(data)
    assert out.index.equals(data.index) and out is not data
    np.testing.assert_allclose(out.to_numpy(), expected)
    assert data.tolist()[0] == values[0]


def test_filter_inf_inplace_takes_the_whole_tables_extremes():
    df = pd.DataFrame({"a": [1.0, np.inf], "b": [-np.inf, 7.0], "c": [NAN, 2.0]})
    assert appraisal._filter_inf_inplace(df) is None
    assert df.to_dict("list") == {"a": [1.0, 7.0], "b": [1.0, 7.0], "c": [pytest.approx(NAN, nan_ok=True), 2.0]}
    clean = pd.DataFrame({"a": [1.0, NAN]})
    appraisal._filter_inf_inplace(clean)
    assert clean["a"].iloc[0] == 1.0 and np.isnan(clean["a"].iloc[1])


@pytest.mark.parametrize(
    "how, expected",
    [
        ("none", ("none", None)),
        ("industry", ("industry", None)),
        (("style", ["size"]), ("style", ["size"])),
        (("industry_style", ["beta"]), ("industry_style", ["beta"])),
        (("market", None), ("market", None)),
        (["style", ["size"]], (["style", ["size"]], None)),
    ],
)
def test_parse_neutralization(how, expected):
    assert appraisal._parse_neutralization(how) == expected


@pytest.mark.parametrize(
    "how, message",
    [
        (("market", ["size"]), "invalid neutralization method"),
        (("style",), "unpack"),
        (("a", "b", "c"), "unpack"),
    ],
)
def test_parse_neutralization_errors(how, message):
    with pytest.raises(ValueError, match=message):
        appraisal._parse_neutralization(how)


# ---------------------------------------------------------------- dates


def test_date_texts_and_integers():
    assert date2str(datetime.date(2020, 1, 2)) == "2020-01-02"
    assert date2str(T("2020-01-02 13:45")) == "2020-01-02"
    assert date2int(datetime.datetime(2020, 1, 2, 23, 59)) == 20200102
    for passthrough in ("20200102", "2020-01-02", 20200102, None):
        assert date2str(passthrough) == passthrough and date2int(passthrough) == passthrough


@pytest.fixture
def calendar_market():
    """January-February 2020 trading days (1/1 and the spring festival off)."""
    days = [
        d
        for d in pd.bdate_range("2019-12-30", "2020-03-06")
        if d not in pd.DatetimeIndex(["2020-01-01"]) and not T("2020-01-24") <= d <= T("2020-02-02")
    ]
    instruments = pd.DataFrame({"order_book_id": ["000001.XSHE"], "type": ["CS"]})
    norvane.init_frames(instruments=instruments, calendar=pd.DataFrame({"date": days}), today="2020-03-06")
    return pd.DatetimeIndex(days)


def days(text):
    return pd.DatetimeIndex(text.split())


@pytest.mark.parametrize(
    "start, end, interval, frequency, expected",
    [
        ("2020-01-02", "2020-01-10", 2, "D", days("2020-01-02 2020-01-06 2020-01-08 2020-01-10")),
        ("2020-01-02", "2020-01-09", 2, "D", days("2020-01-02 2020-01-06 2020-01-08")),
        ("2020-01-02", "2020-01-17", 5, "D", days("2020-01-02 2020-01-09 2020-01-16")),
        # a week starting mid-index counts from the dates present
        ("2020-01-08", "2020-01-22", 1, "W", days("2020-01-08 2020-01-13 2020-01-20")),
        ("2020-01-06", "2020-01-22", 3, "W", days("2020-01-08 2020-01-15 2020-01-22")),
        ("2020-01-06", "2020-01-17", -1, "W", days("2020-01-10 2020-01-17")),
        # the last week is completed from the calendar; its Friday is after the end and dropped
        ("2020-01-06", "2020-01-22", -1, "W", days("2020-01-10 2020-01-17")),
        ("2019-12-30", "2020-03-06", 1, "M", days("2019-12-30 2020-01-02 2020-02-03 2020-03-02")),
        ("2020-01-02", "2020-03-06", -2, "M", days("2020-01-22 2020-02-27 2020-03-05")),
        ("2020-01-02", "2020-03-04", -2, "M", days("2020-01-22 2020-02-27")),
    ],
)
def test_adjust_index_by_frequency(calendar_market, start, end, interval, frequency, expected):
    index = calendar_market[(calendar_market >= start) & (calendar_market <= end)]
    result = adjust_index_by_frequency(index, interval, frequency)
    assert list(result) == list(expected)


def test_adjust_index_by_frequency_empty_answers(calendar_market):
    first_half = calendar_market[(calendar_market >= "2020-02-03") & (calendar_market <= "2020-02-14")]
    dropped = adjust_index_by_frequency(first_half, -1, "M")
    assert dropped is not None and len(dropped) == 0
    assert adjust_index_by_frequency(first_half, 22, "M") is None
    assert len(adjust_index_by_frequency(pd.DatetimeIndex([]), 1, "D")) == 0


@pytest.mark.parametrize(
    "interval, frequency, message",
    [
        (0, "D", "expect interval >= 1 for D frequency, got 0."),
        (6, "W", "expect 1 <= abs(interval) <= 5 for W frequency."),
        (0, "W", "expect 1 <= abs(interval) <= 5 for W frequency."),
        (-23, "M", "expect 1 <= abs(interval) <= 22 for M frequency."),
    ],
)
def test_adjust_index_by_frequency_refuses_intervals(interval, frequency, message):
    with pytest.raises(InvalidArgument, match=message.replace("(", r"\(").replace(")", r"\)")):
        adjust_index_by_frequency(days("2020-01-02 2020-01-03"), interval, frequency)


# ---------------------------------------------------------------- return loading


class PriceSource:
    """A data source holding a daily close table."""

    def __init__(self, close):
        self.close = close
        self.calls = []

    def get_close_price(self, order_book_ids, start_date, end_date):
        self.calls.append((order_book_ids, start_date, end_date))
        window = self.close.loc[T(start_date) : T(end_date)]
        window = window[[c for c in order_book_ids if c in window.columns]].dropna(how="all", axis=1)
        return window if len(window.columns) else pd.DataFrame()  # nothing: an empty table

    def get_price_change_rate(self, order_book_ids, start_date, end_date):
        close = self.close[order_book_ids if isinstance(order_book_ids, list) else [order_book_ids]]
        return close.ffill().pct_change(fill_method=None).loc[T(start_date) : T(end_date)]


DAYS = pd.bdate_range("2020-01-06", periods=7)
CLOSE = pd.DataFrame(
    {"a": [10.0, 11.0, 12.0, 13.0, 14.0, 15.0, 16.0], "b": [20.0, 22.0, NAN, 30.0, 33.0, 33.0, NAN]}, index=DAYS
)


@pytest.mark.parametrize(
    "shift, expected_a",
    [
        (-1, [12 / 10 - 1, 14 / 12 - 1, 16 / 14 - 1, 0.0]),
        (0, [NAN, 12 / 10 - 1, 14 / 12 - 1, 16 / 14 - 1]),
        (1, [0.0, NAN, 12 / 10 - 1, 14 / 12 - 1]),
    ],
)
def test_load_returns_v2_shifts(shift, expected_a):
    index = DAYS[::2]
    out = load_returns_v2(["a", "b"], DAYS[0], DAYS[-1], index, shift, data_source=PriceSource(CLOSE))
    assert list(out.index) == list(index) and list(out.columns) == ["a", "b"]
    np.testing.assert_allclose(out["a"].to_numpy(), expected_a)


def test_load_returns_v2_carries_daily_closes_forward():
    # b has no close on the sampled day 01-08: that day takes 01-07's close (22), so the move to it
    # is counted in its own period and the next period starts from 22
    out = load_returns_v2(["b"], DAYS[0], DAYS[-1], DAYS[::2], data_source=PriceSource(CLOSE))
    np.testing.assert_allclose(out["b"].to_numpy(), [22 / 20 - 1, 33 / 22 - 1, 33 / 33 - 1, 0.0])
    one = load_returns_v2("a", DAYS[0], DAYS[-1], DAYS[::3], data_source=PriceSource(CLOSE))
    assert list(one.columns) == ["a"]


def test_load_returns_v2_needs_prices_up_to_the_end():
    source = PriceSource(CLOSE.iloc[:5])
    load_returns_v2(["a"], DAYS[0], DAYS[4], DAYS[:5], data_source=source)
    with pytest.raises(KestriumUserException, match="daily return @ 2020-01-13 is missing!"):
        load_returns_v2(["a"], DAYS[0], "2020-01-13", DAYS[:5], data_source=source)
    with pytest.raises(KestriumUserException, match="is missing!"):
        load_returns_v2(["zzz"], DAYS[0], DAYS[4], DAYS[:5], data_source=source)


def test_load_returns_compounds_daily_returns():
    out = load_returns(PriceSource(CLOSE), ["a", "b"], DAYS[0], DAYS[-1], 3)
    assert list(out.index) == [DAYS[0], DAYS[3], DAYS[6]]
    np.testing.assert_allclose(out["a"].to_numpy(), [13 / 10 - 1, 16 / 13 - 1, NAN])
    with pytest.raises(KestriumUserException, match="daily return @ 2020-02-01 is missing!"):
        load_returns(PriceSource(CLOSE), ["a"], DAYS[0], "2020-02-01", 1)
