"""The step-based analysis engine on fixture markets: the run loop, the long factor table, the
benchmark series, industry histories and tables, and the neutralisation step."""

import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm

import assayer_reference as ref
import norvane
from kestrium.analysis import assayer as A

# A calendar with a gap on 2021-03-06/07 (weekend) and 2021-03-10 (holiday).
DAYS = pd.DatetimeIndex(
    [
        "2021-03-01",
        "2021-03-02",
        "2021-03-03",
        "2021-03-04",
        "2021-03-05",
        "2021-03-08",
        "2021-03-09",
        "2021-03-11",
        "2021-03-12",
        "2021-03-15",
    ]
)
IDS = ["000001.XSHE", "000002.XSHE", "000003.XSHE", "600000.XSHG", "600001.XSHG"]
INDEX = "000300.XSHG"
CLOSES = {
    "000001.XSHE": [10, 10.5, 10.2, 10.8, 11.0, 11.3, 11.1, 11.6, 11.9, 12.0],
    "000002.XSHE": [20, 19.5, 19.0, None, 19.4, 19.9, 20.5, 20.0, 19.6, 19.8],
    "000003.XSHE": [5, 5.1, 5.3, 5.2, 5.6, 5.5, 5.4, 5.8, 6.0, 5.9],
    "600000.XSHG": [8, 8.2, 8.1, 8.3, 8.0, 7.9, 8.4, 8.6, 8.5, 8.8],
    "600001.XSHG": [30, 30.6, 31.0, 30.2, 29.5, 29.9, 30.8, 31.5, 31.0, 32.0],
    INDEX: [100, 102, None, 99, 100, 101, 103, 102, 104, 105],
}


def bars():
    rows = []
    for oid, closes in CLOSES.items():
        for day, close in zip(DAYS, closes):
            if close is not None:
                rows.append((oid, day, close, close, close, close, 1000.0))
    return pd.DataFrame(rows, columns=["order_book_id", "date", "open", "high", "low", "close", "volume"])


def industry_rows():
    rows = [
        # 000001 changes industry on a Saturday: the record must not be lost.
        ("citics_2019", "000001.XSHE", "2021-03-01", "银行", None),
        ("citics_2019", "000001.XSHE", "2021-03-06", "非银行金融", None),
        ("citics_2019", "000002.XSHE", "2021-03-02", "医药", None),
        ("citics_2019", "000003.XSHE", "2021-03-01", "医药", None),
        ("citics_2019", "600000.XSHG", "2021-03-03", "银行", None),
        # 600001.XSHG has no record at all.
        ("sws", "000001.XSHE", "2021-03-01", "银行一", 2),
        ("sws", "000001.XSHE", "2021-03-01", "银行三", 3),
        ("sws", "000002.XSHE", "2013-06-03", "医药一", 1),
        ("sws", "000002.XSHE", "2021-03-04", "医药二", 2),
        ("sws", "000003.XSHE", "2021-03-01", "电子二", 2),
    ]
    return pd.DataFrame(rows, columns=["source", "order_book_id", "start_date", "first_industry_name", "version"])


def style_rows():
    rng = np.random.default_rng(3)
    rows = []
    for oid in IDS:
        for day in DAYS:
            if oid == "600001.XSHG" and day == DAYS[4]:
                continue  # no exposure on one date
            if day == DAYS[6]:
                continue  # nobody has exposures on this date
            rows.append((oid, day, rng.normal(), rng.normal()))
    return pd.DataFrame(rows, columns=["order_book_id", "date", "beta", "size"])


@pytest.fixture(scope="module")
def assayer_fixture_market():
    instruments = pd.DataFrame(
        {
            "order_book_id": IDS + [INDEX],
            "type": ["CS"] * len(IDS) + ["INDX"],
            "symbol": [f"s{k}" for k in range(len(IDS))] + ["沪深300"],
            "listed_date": "2010-01-04",
        }
    )
    calendar = pd.DataFrame({"date": DAYS})
    return norvane.init_frames(
        instruments=instruments,
        calendar=calendar,
        bars=bars(),
        industries=industry_rows(),
        style_exposures=style_rows(),
        today=DAYS[-1],
    )


@pytest.fixture
def assayer_market(assayer_fixture_market):
    return norvane.init(assayer_fixture_market)


def closes():
    return pd.DataFrame({oid: CLOSES[oid] for oid in IDS}, index=DAYS, dtype=float)


def factor_table(rows=8, seed=0):
    rng = np.random.default_rng(seed)
    return pd.DataFrame(rng.normal(size=(rows, len(IDS))), index=DAYS[:rows], columns=IDS)


def assert_frames(native, reference, **kw):
    pd.testing.assert_frame_equal(
        native, reference, check_dtype=False, check_freq=False, check_names=False, rtol=1e-10, atol=1e-12, **kw
    )


# ---------------------------------------------------------------- engine run


def test_run_with_caller_returns_over_several_steps(assayer_market):
    factor = factor_table()
    returns = closes().ffill().pct_change(fill_method=None)
    factor_before, returns_before = factor.copy(), returns.copy()
    engine = A.FactorAnalysisEngine()
    ic, quantile, factor_return = A.ICAnalysis(), A.QuantileReturnAnalysis(2), A.FactorReturnAnalysis()
    engine.append(("ic", ic))
    engine.append(("win", A.Winzorization("none")))
    engine.append(("norm", A.Normalization()))
    engine.append(("q", quantile))
    engine.append(("f", factor_return))
    result = engine.analysis(factor, returns, periods=(1, 2), keep_preprocess_result=True)
    assert list(result) == ["win", "norm", "ic", "q", "f"]
    normalized = A.Normalization().process(factor_before)
    assert_frames(result["norm"], normalized)
    assert_frames(result["win"], factor_before)
    # Every analyser saw the preprocessed table with the engine's own direction (descending).
    expected = A.ICAnalysis().analysis(normalized, returns_before, (1, 2), ascending=False)
    assert_frames(result["ic"].ic, expected.ic)
    assert [result[k].fig_name for k in ("ic", "q", "f")] == ["ic.html", "q.html", "f.html"]
    # The caller's tables are left as they were, their axis names included.
    for table, before in ((factor, factor_before), (returns, returns_before)):
        assert (table.index.name, table.columns.name) == (None, None)
        pd.testing.assert_frame_equal(table, before)


def test_kept_tables_are_copies_and_preprocessing_only_gives_an_empty_result(assayer_market):
    factor = factor_table()
    engine = A.FactorAnalysisEngine()
    engine.append(("a", A.Winzorization("none")))
    engine.append(("b", A.Normalization()))
    assert engine.analysis(factor, closes().pct_change()) == {}
    result = engine.analysis(factor, closes().pct_change(), keep_preprocess_result=True)
    assert list(result) == ["a", "b"]
    assert_frames(result["a"], factor)


@pytest.mark.parametrize("periods", [1.0, "1", None])
def test_run_refuses_periods_of_another_type_always(assayer_market, periods):
    engine = A.FactorAnalysisEngine()
    engine.append(("ic", A.ICAnalysis()))
    with pytest.raises(AssertionError, match=f"periods must be tuple/list/int, but got {type(periods)}"):
        engine.analysis(factor_table(), "daily", periods=periods)


@pytest.mark.parametrize(
    "returns, message",
    [
        ("Daily", 'returns: expect pd.DataFrame or "daily", got Daily'),
        (None, "returns: expect pd.DataFrame, got"),
        (pd.DataFrame({"a": [1.0]}), "returns: expect index type=pd.DatetimeIndex"),
    ],
)
def test_run_refuses_bad_returns(assayer_market, returns, message):
    engine = A.FactorAnalysisEngine()
    engine.append(("ic", A.ICAnalysis()))
    with pytest.raises(ValueError, match=message):
        engine.analysis(factor_table(), returns)
    with pytest.raises(ValueError, match="factor_data: expect pd.DataFrame"):
        engine.analysis(factor_table().to_numpy(), "daily")


def returns_with(change):
    def make():
        returns = closes().pct_change()
        return change(returns)

    return make


@pytest.mark.parametrize(
    "run, error, words",
    [
        ({"periods": 0}, ValueError, "periods: expect an integer >= 1, got 0"),
        ({"periods": []}, ValueError, "periods: expect at least one holding period, got []"),
        ({"periods": [1, -2]}, ValueError, "periods: expect an integer >= 1, got -2"),
        ({"periods": (1, 2.5)}, TypeError, "periods: expect an integer, got float 2.5"),
        ({"ascending": "False"}, TypeError, "ascending: expect True or False, got str 'False'"),
        ({"factor_data": lambda: factor_table().set_axis([IDS[0]] * len(IDS), axis=1)}, ValueError, "occurs more"),
        (
            {"factor_data": lambda: factor_table().set_axis(pd.MultiIndex.from_product([["f"], IDS]), axis=1)},
            ValueError,
            "factor_data: expect one column level",
        ),
        (
            {"returns": returns_with(lambda r: pd.concat([r.iloc[:3], r.iloc[2:]]))},
            ValueError,
            "returns: date 2021-03-03 00:00:00 occurs in more than one row",
        ),
        (
            {"returns": returns_with(lambda r: r.mask(r.index.to_series() == DAYS[4], np.inf, axis=0))},
            ValueError,
            "returns: infinite return inf on 2021-03-05 00:00:00 for '000001.XSHE'",
        ),
    ],
)
def test_run_refuses_bad_arguments_before_any_step(assayer_market, run, error, words):
    engine = A.FactorAnalysisEngine()
    engine.append(("ic", A.ICAnalysis()))
    args = {"factor_data": factor_table, "returns": "daily"}
    args.update(run)
    args = {k: v() if callable(v) else v for k, v in args.items()}
    with norvane.recording() as calls, pytest.raises(error) as caught:
        engine.analysis(**args)
    assert words in str(caught.value)
    assert calls == []


def test_run_takes_an_integer_of_the_array_library_as_periods(assayer_market):
    engine = A.FactorAnalysisEngine()
    engine.append(("ic", A.ICAnalysis()))
    got = engine.analysis(factor_table(), "daily", periods=np.int64(2))
    assert list(got["ic"].ic.columns) == ["P_2"]


@pytest.mark.parametrize(
    "make, error, words",
    [
        (lambda: A.ICAnalysis(max_decay=-1), ValueError, "max_decay: expect an integer >= 0, got -1"),
        (lambda: A.ICAnalysis(max_decay="x"), TypeError, "max_decay: expect an integer, got str 'x'"),
        (lambda: A.ICAnalysis(max_decay=2.5), TypeError, "max_decay: expect an integer, got float 2.5"),
        (lambda: A.QuantileReturnAnalysis(benchmark=[INDEX]), TypeError, "benchmark: expect an index order_book_id"),
    ],
)
def test_steps_refuse_bad_settings(assayer_market, make, error, words):
    with pytest.raises(error) as caught:
        make()
    assert words in str(caught.value)


def test_daily_returns_from_post_adjusted_closes(assayer_market):
    factor = factor_table(rows=6).iloc[1:]  # starts on 2021-03-02
    seen = {}

    class Spy(A.FactorAnalyser):
        def analysis(self, factor_data, returns, periods, ascending=True):
            seen.update(returns=returns, periods=periods, ascending=ascending)
            return "done"

    engine = A.FactorAnalysisEngine()
    engine.append(("spy", Spy()))
    with norvane.recording() as calls:
        assert engine.analysis(factor, "daily", periods=2) == {"spy": "done"}
    assert seen["periods"] == [2] and seen["ascending"] is False
    returns = seen["returns"]
    price_call = next(c for c in calls if c.name == "get_price")
    assert pd.Timestamp(price_call.kwargs["start_date"]) == DAYS[0]
    assert pd.Timestamp(price_call.kwargs["end_date"]) == DAYS[5 + 2]
    expected = closes().loc[DAYS[0] : DAYS[7]].ffill().pct_change(fill_method=None).iloc[1:]
    assert list(returns.index) == list(DAYS[1:8])
    assert returns.loc[DAYS[3], "000002.XSHE"] == 0.0  # no bar: no change
    assert_frames(returns, expected, check_index_type=False)
    assert (returns.index.name, returns.columns.name) == ("datetime", "order_book_id")


def test_daily_returns_keep_the_first_date_when_nobody_traded_the_day_before(assayer_market):
    # 000002.XSHE has no bar on 2021-03-04, the day before the factor table's first date.
    factor = pd.DataFrame([[1.0], [2.0]], index=DAYS[4:6], columns=["000002.XSHE"])
    seen = {}

    class Spy(A.FactorAnalyser):
        def analysis(self, factor_data, returns, periods, ascending=True):
            seen["returns"] = returns

    engine = A.FactorAnalysisEngine()
    engine.append(("spy", Spy()))
    engine.analysis(factor, "daily", periods=1)
    returns = seen["returns"]["000002.XSHE"]
    assert list(returns.index) == list(DAYS[4:7])
    assert np.isnan(returns.iloc[0])  # no close on the day before, and none fetched earlier
    assert returns.iloc[1:].tolist() == pytest.approx([19.9 / 19.4 - 1, 20.5 / 19.9 - 1])


def test_daily_returns_from_the_calendars_first_day(assayer_market):
    # No trading day before 2021-03-01: that row has no return, every later row is measured as usual.
    factor = factor_table(rows=6)
    engine = A.FactorAnalysisEngine()
    engine.append(("ic", A.ICAnalysis()))
    engine.append(("q", A.QuantileReturnAnalysis(quantile=2)))
    result = engine.analysis(factor, "daily", periods=[1, 2])
    expected = ref.format_factor_data(factor, closes().ffill().pct_change(fill_method=None), [1, 2])
    assert list(result["ic"].ic.index) == list(DAYS[:6])
    assert_frames(result["ic"].ic, ref.calc_ic(expected)[0], check_index_type=False)


def test_daily_returns_clamp_at_the_calendars_end(assayer_market):
    factor = factor_table(rows=10).iloc[1:]
    engine = A.FactorAnalysisEngine()
    ic = A.ICAnalysis()
    engine.append(("ic", ic))
    result = engine.analysis(factor, "daily", periods=[1, 3])
    # The last rows have no forward returns, the rest do.
    assert result["ic"].ic["P_3"].iloc[-3:].isna().all() and result["ic"].ic["P_3"].iloc[:-3].notna().all()


def test_daily_returns_without_any_price(assayer_market):
    factor = pd.DataFrame(1.0, index=DAYS[:3], columns=["300999.XSHE", "300998.XSHE"])
    engine = A.FactorAnalysisEngine()
    engine.append(("ic", A.ICAnalysis()))
    with pytest.raises(ValueError, match="returns: no price data from 2021-03-01 to 2021-03-04"):
        engine.analysis(factor.iloc[1:], "daily", periods=1)


# ---------------------------------------------------------------- long factor table


def test_long_table_layout_and_masking():
    returns = closes().pct_change()
    factor = factor_table(rows=7)[IDS[:4]]
    factor.loc[DAYS[2], IDS[1]] = np.nan
    table = A._format_factor_data(factor, returns, [3, 1, 3])
    assert table.index.names == ["datetime", "order_book_id"]
    assert list(table.columns) == ["P_3", "P_1", "factor"]
    assert len(table) == 7 * len(IDS)
    assert list(table.index.get_level_values("order_book_id")[:5]) == IDS
    assert table.loc[(DAYS[0], IDS[4]), "factor"] != table.loc[(DAYS[0], IDS[4]), "factor"]  # not in factor
    assert np.isnan(table.loc[(DAYS[2], IDS[1]), "factor"])
    assert_frames(table, ref.format_factor_data(factor, returns, [3, 1]))
    # Returns running past the factor's last date give every factor date its forward returns.
    assert table.loc[DAYS[6], "P_3"].loc[IDS[0]] == pytest.approx(12.0 / 11.1 - 1)
    # An empty list of periods leaves the factor column alone; no common date is no table.
    assert list(A._format_factor_data(factor, returns, []).columns) == ["factor"]
    with pytest.raises(ValueError):
        A._format_factor_data(factor.set_axis(factor.index + pd.Timedelta(hours=1)), returns, [1])
    with pytest.raises(TypeError):
        A._format_factor_data(factor, returns, 1)


def test_long_table_counts_missing_days_as_no_change():
    returns = pd.DataFrame(
        {"a": [0.0, np.nan, np.nan, 0.05, 0.01], "b": [np.nan, np.nan, 0.1, 0.2, 0.3]}, index=DAYS[:5]
    )
    factor = pd.DataFrame(1.0, index=DAYS[:2], columns=["a", "b"])
    table = A._format_factor_data(factor, returns, [3])
    assert table.loc[(DAYS[0], "a"), "P_3"] == pytest.approx(0.05)
    # a missing return on the date itself (a first day listed) does not blank what follows it
    assert table.loc[(DAYS[0], "b"), "P_3"] == pytest.approx(1.1 * 1.2 - 1)
    assert table.loc[(DAYS[1], "b"), "P_3"] == pytest.approx(1.1 * 1.2 * 1.3 - 1)


# ---------------------------------------------------------------- benchmark


def test_benchmark_series(assayer_market):
    step = A.QuantileReturnAnalysis(benchmark=INDEX)
    series = step._load_benchmark_series(DAYS[:4])
    assert series.name == INDEX and list(series.index) == list(DAYS[:4])
    np.testing.assert_allclose(series.to_numpy(), [0, 0.02, 0.02, -0.01], atol=1e-12)
    assert A.QuantileReturnAnalysis()._load_benchmark_series(DAYS) is None


def test_benchmark_in_the_quantile_result_and_refused_benchmarks(assayer_market):
    factor = factor_table()
    result = A.QuantileReturnAnalysis(2, benchmark=INDEX).analysis(factor, closes().pct_change(), [1])
    assert list(result.benchmark_return.index) == list(factor.index) and result.benchmark_return.iloc[0] == 0
    with pytest.warns(UserWarning, match="Invalid benchmark: 000001.XSHE is not INDX order_book_id."):
        assert A.QuantileReturnAnalysis(benchmark="000001.XSHE").benchmark is None
    with pytest.warns(UserWarning, match="Invalid benchmark: 999999.XSHG is not INDX order_book_id."):
        assert A.QuantileReturnAnalysis(benchmark="999999.XSHG").benchmark is None
    with norvane.recording() as calls:
        A.QuantileReturnAnalysis()
    assert calls == []


def test_benchmark_without_prices_warns(assayer_market):
    step = A.QuantileReturnAnalysis(benchmark=INDEX)
    minutes = pd.DatetimeIndex(["2021-03-01 09:31", "2021-03-01 09:32"])
    with pytest.warns(UserWarning, match="no price data for benchmark 000300.XSHG from 2021-03-01 to 2021-03-01"):
        assert step._load_benchmark_series(minutes) is None


# ---------------------------------------------------------------- industry histories


def test_industry_history_tables(assayer_market):
    history = A.get_all_industry_data()
    assert list(history.columns) == ["first_industry_name", "order_book_id", "start_date"]
    assert list(history["order_book_id"]) == ["000001.XSHE", "000001.XSHE", "000002.XSHE", "000003.XSHE", "600000.XSHG"]
    assert A.get_all_industry_data("citics_2019") is history  # cached
    sws = A.get_all_industry_data("sws")
    assert list(sws.columns) == ["index_name", "order_book_id", "start_date"]
    # One edition per period, by each record's own start date.
    assert list(sws["index_name"]) == ["银行一", "医药一", "医药二", "电子二"]
    for bad in ("citics", None):
        with pytest.raises(ValueError, match=rf"source: invalid source={bad}, expect one of \[sws, citics_2019\]"):
            A.get_all_industry_data(bad)


def test_industry_histories_follow_a_switch_of_market(assayer_fixture_market):
    """The kept histories are the bound market's: another market inside their lifetime is read
    anew, and so is the first one when it is bound again."""
    norvane.init(assayer_fixture_market)
    history, category = A.get_all_industry_data(), A.get_all_industry_category()
    assert A.get_all_industry_data() is history and A.get_all_industry_category() is category
    other = industry_rows().assign(first_industry_name=lambda rows: rows.first_industry_name + "乙")
    norvane.init_frames(
        instruments=pd.DataFrame({"order_book_id": IDS, "type": "CS", "listed_date": "2010-01-04"}),
        calendar=pd.DataFrame({"date": DAYS}),
        industries=other[other.order_book_id != "000003.XSHE"],
    )
    switched = A.get_all_industry_data()
    assert list(switched["first_industry_name"]) == ["银行乙", "非银行金融乙", "医药乙", "银行乙"]
    assert list(A.get_all_industry_category().columns) == ["000001.XSHE", "000002.XSHE", "600000.XSHG"]
    assert list(A.get_all_industry_data("sws")["index_name"]) == ["银行一乙", "医药一乙", "医药二乙"]
    norvane.init(assayer_fixture_market)
    again = A.get_all_industry_data()
    assert again is not history
    pd.testing.assert_frame_equal(again, history)
    pd.testing.assert_frame_equal(A.get_all_industry_category(), category)


def test_industry_labels_spread_over_trading_days(assayer_market):
    dates = pd.DatetimeIndex(list(DAYS) + [pd.Timestamp("2021-03-03 10:00")], name="datetime")
    ids = pd.Index(IDS, name="order_book_id")
    labels = A._load_industry_data(order_book_ids=ids, dates=dates)
    assert labels.index.names == ["datetime", "order_book_id"]
    one = labels.xs("000001.XSHE", level="order_book_id")
    # The Saturday change holds from the next trading day; dates after the last change keep it.
    assert list(one.loc[DAYS[:5]]) == ["银行"] * 5
    assert list(one.loc[DAYS[5:]]) == ["非银行金融"] * 5
    # Before an instrument's first record: its first industry; no record at all: no entry.
    assert labels.loc[(DAYS[0], "000002.XSHE")] == "医药"
    assert "600001.XSHG" not in labels.index.get_level_values("order_book_id")
    assert pd.Timestamp("2021-03-03 10:00") not in labels.index.get_level_values("datetime")
    before = A._load_industry_data(IDS, pd.DatetimeIndex(["2021-02-26"]), "citics_2019")
    assert len(before) == 0
    with pytest.raises(ValueError, match="source: invalid source=citics"):
        A._load_industry_data(IDS, DAYS, "citics")


def test_ic_by_industry_from_a_source(assayer_market):
    factor = factor_table(rows=8)
    returns = closes().pct_change()
    result = A.ICAnalysis(industry_classification="citics_2019").analysis(factor, returns, [1], ascending=False)
    table = result.ic_industry_distribute
    assert list(table.index) == sorted(["银行", "非银行金融", "医药"])
    long_table = ref.format_factor_data(factor, returns, [1])
    labels = A._load_industry_data(IDS, factor.index)
    rows = long_table.loc[labels.index[labels == "医药"]]
    from scipy import stats

    assert table.loc["医药", "P_1"] == pytest.approx(ref.ic_pair(stats.spearmanr, rows["P_1"], rows["factor"])[0])


def test_industry_category_table(assayer_market):
    table = A.get_all_industry_category()
    assert table.index.name == "start_date" and table.columns.name == "order_book_id"
    assert list(table.columns) == ["000001.XSHE", "000002.XSHE", "000003.XSHE", "600000.XSHG"]
    assert table.dtypes.unique().tolist() == [np.dtype("int64")]
    names = sorted(["银行", "非银行金融", "医药"])
    assert table.loc["2021-03-01", "600000.XSHG"] == names.index("银行")  # before its first change
    assert table.loc["2021-03-06", "000001.XSHE"] == names.index("非银行金融")
    assert A.get_all_industry_data("citics_2019")["first_industry_name"].iloc[0] == "银行"  # history untouched
    assert A.get_all_industry_category("citics_2019") is table


# ---------------------------------------------------------------- neutralisation


def statsmodels_residuals(y, x):
    fit = sm.OLS(y, x, missing="drop", hasconst=False).fit()
    return fit.resid


@pytest.mark.filterwarnings("ignore:The design matrix is rank-deficient")
def test_neutralization_against_statsmodels(assayer_market):
    factor = factor_table(rows=10, seed=4)
    factor.iloc[2, 1] = np.nan
    factor.iloc[8] = np.nan
    other = factor_table(rows=10, seed=5) * 0.5
    step = A.Neutralization(
        industry="citics_2019", style_factors=["beta", "size"], other_factors=[None, other, other.iloc[:0]]
    )
    with pytest.warns(UserWarning, match="2021-03-09"):
        result = step.process(factor)
    assert result.columns.name is None and list(result.index) == list(factor.index)
    style = norvane.get_style_factor_exposure(IDS, DAYS[0], DAYS[-1], ["beta", "size"])
    category = A.get_all_industry_category("citics_2019").reindex(columns=IDS, fill_value=-1)
    for t, day in enumerate(factor.index):
        if t in (6, 8):  # no exposures / no values
            assert result.loc[day].isna().all()
            continue
        exposures = style.xs(day, level=1).reindex(IDS) if day in style.index.get_level_values(1) else None
        row = category.iloc[max(category.index.searchsorted(day, side="right") - 1, 0)]
        dummies = pd.DataFrame({g: (row == g).astype(float) for g in range(int(category.max().max()) + 1)})
        x = pd.concat([exposures, dummies, other.loc[day].rename("o")], axis=1).to_numpy()
        expected = statsmodels_residuals(factor.loc[day].to_numpy(), x)
        present = result.loc[day].notna().to_numpy()
        np.testing.assert_allclose(result.loc[day].to_numpy()[present], expected, rtol=1e-10, atol=1e-12)
    assert result.iloc[4].isna().to_numpy()[IDS.index("600001.XSHG")]


def test_neutralization_dates_before_the_first_change_use_the_earliest_codes(assayer_market):
    dates = pd.DatetimeIndex(["2021-02-25", "2021-02-26"])
    factor = pd.DataFrame(np.arange(10.0).reshape(2, 5), index=dates, columns=IDS)
    result = A.Neutralization(style_factors=None).process(factor)
    category = A.get_all_industry_category().reindex(columns=IDS, fill_value=-1).iloc[0]
    for day in dates:
        x = np.column_stack([(category == g).astype(float) for g in range(category.max() + 1)])
        y = factor.loc[day].to_numpy()
        coef, *_ = np.linalg.lstsq(x, y, rcond=None)
        np.testing.assert_allclose(result.loc[day].to_numpy(), y - x @ coef, rtol=1e-10, atol=1e-12)


def test_neutralization_only_other_factors_and_empty_tables(assayer_market):
    factor = factor_table(rows=4, seed=6)
    other = factor_table(rows=4, seed=7)
    result = A.Neutralization(industry=None, style_factors=None, other_factors=[other]).process(factor)
    for day in factor.index:
        x, y = other.loc[day].to_numpy()[:, None], factor.loc[day].to_numpy()
        coef, *_ = np.linalg.lstsq(x, y, rcond=None)
        np.testing.assert_allclose(result.loc[day].to_numpy(), y - x @ coef, rtol=1e-10, atol=1e-12)
    with pytest.raises(ValueError, match="other_factors: every table is empty"):
        A.Neutralization(industry=None, style_factors=None, other_factors=[other.iloc[:0]]).process(factor)


def test_engine_end_to_end_on_the_sample_market(tmp_path, monkeypatch):
    norvane.init()
    ids = norvane.index_components("000300.XSHG", "2020-06-30")[:60]
    close = norvane.get_price(ids, "2020-01-02", "2020-06-30", fields="close", expect_df=False)
    factor = -(close / close.shift(5) - 1)
    engine = A.FactorAnalysisEngine()
    engine.append(("winsorize", A.Winzorization()))
    engine.append(("neutralize", A.Neutralization()))
    engine.append(("ic", A.ICAnalysis(industry_classification="sws", max_decay=3)))
    engine.append(("quantile", A.QuantileReturnAnalysis(benchmark="000300.XSHG")))
    engine.append(("factor", A.FactorReturnAnalysis()))
    result = engine.analysis(factor, "daily", periods=[1, 5])
    assert list(result) == ["ic", "quantile", "factor"]
    ic = result["ic"].ic
    assert ic["P_1"].iloc[:5].isna().all() and ic["P_1"].iloc[5:].notna().all()
    assert result["quantile"].benchmark_return.iloc[0] == 0
    assert not result["factor"].factor_returns.isna().any().any()
    # The results draw from the tables the steps built, into files named after the steps.
    monkeypatch.chdir(tmp_path)
    for name in ("ic", "quantile", "factor"):
        result[name].show()
        assert (tmp_path / f"{name}.html").stat().st_size > 0
