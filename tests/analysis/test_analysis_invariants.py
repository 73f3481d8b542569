"""What both analysis entry points (the one-call analysis and the step engine) owe a researcher:
results that do not depend on the order of the columns or on the factor's scale, no IC where a side
has no spread, the same IC sign for the same settings, forward returns that start on a stock's first
day, and the caller's tables left alone."""

import logging

import numpy as np
import pandas as pd
import pytest

from appraisal_fakes import CAL, IDS, IND, FakeSource, closes, factor_table
from kestrium.analysis import appraisal
from kestrium.analysis import assayer as A
from kestrium.analysis.appraisal import factor_analysis, get_ic_func

NAN = np.nan
# six analysis dates on which every instrument of the market is listed and trading
DATES = CAL[:6]
ONE_CALL = {"shift": 0, "include_new": True, "end_date": CAL[6]}
NO_SPREAD = "without cross-sectional spread"


def engine_run(factor, returns, ascending=False):
    engine = A.FactorAnalysisEngine()
    engine.append(("win", A.Winzorization("mad")))
    engine.append(("norm", A.Normalization()))
    engine.append(("ic", A.ICAnalysis(max_decay=3, industry_classification=IND)))
    engine.append(("q", A.QuantileReturnAnalysis(3)))
    engine.append(("f", A.FactorReturnAnalysis()))
    return engine.analysis(factor, returns, ascending=ascending, periods=[1, 2])


def assert_engine_results_close(a, b, rtol=1e-10):
    for step, fields in (
        ("ic", ("ic", "_ic_p_value", "ic_decay", "ic_industry_distribute")),
        ("q", ("quantile_returns", "quantile_turnover", "top_minus_bottom_returns")),
        ("f", ("factor_returns",)),
    ):
        for field in fields:
            pd.testing.assert_frame_equal(getattr(a[step], field), getattr(b[step], field), rtol=rtol, atol=1e-14)
    detail = b["q"].quantile_detail
    pd.testing.assert_frame_equal(detail[a["q"].quantile_detail.columns], a["q"].quantile_detail)


def assert_records_equal(a, b):
    for name, x, y in zip(a._fields, a, b):
        if isinstance(x, (pd.Series, pd.DataFrame)):
            assert x.equals(y), name
        elif isinstance(x, dict):
            assert x.keys() == y.keys() and np.allclose(list(x.values()), list(y.values()), equal_nan=True), name
        else:
            assert x == y or (np.isnan(x) and np.isnan(y)), name


# ---------------------------------------------------------------- column order


def test_column_order_changes_no_result_of_either_entry_point(listing_market):
    close = closes()
    table = factor_table(dates=CAL[:8]).round(0)  # a few distinct values: ties on every date
    table.loc[CAL[3]] = 0.7  # and a date without spread
    order = np.random.default_rng(0).permutation(len(IDS))

    one = factor_analysis(table, FakeSource(close=close), 1, shift=0, include_new=True, end_date=CAL[8])
    turned = factor_analysis(
        table.iloc[:, order], FakeSource(close=close.iloc[:, order]), 1, shift=0, include_new=True, end_date=CAL[8]
    )
    assert_records_equal(one, turned)

    returns = close.pct_change()
    with pytest.warns(UserWarning, match=NO_SPREAD + r" \(all equal\) on 1 of 8 dates"):
        steps = engine_run(table, returns)
    with pytest.warns(UserWarning, match=NO_SPREAD):
        turned_steps = engine_run(table.iloc[:, order], returns.iloc[:, ::-1])
    assert_engine_results_close(steps, turned_steps)


# ---------------------------------------------------------------- scale


@pytest.mark.parametrize("scale", [1e-300, 2.0**-1000, 1e-165, 1e160, 2.0**1000, 1e300])
@pytest.mark.parametrize("winzorization", ["mad", "std"])
def test_rank_ic_does_not_see_the_factors_scale(listing_market, scale, winzorization):
    close = closes()
    table = factor_table(dates=CAL[:8])
    table.iloc[2, 3] = 40.0  # an outlier for the winsorising to clip
    args = dict(ONE_CALL, end_date=CAL[8], winzorization=winzorization)
    plain = factor_analysis(table, FakeSource(close=close), 1, **args)
    scaled = factor_analysis(table * scale, FakeSource(close=close), 1, **args)
    assert plain.ic.notna().all()
    for name in ("ic", "ic_decay", "quantile_factor_returns", "quantile_turnover", "total_return"):
        np.testing.assert_allclose(
            np.asarray(getattr(scaled, name)), np.asarray(getattr(plain, name)), rtol=1e-9, atol=1e-14, err_msg=name
        )

    returns = close.pct_change()
    steps, scaled_steps = engine_run(table, returns), engine_run(table * scale, returns)
    assert steps["ic"].ic.notna().all().all()
    assert_engine_results_close(steps, scaled_steps, rtol=1e-9)


# ---------------------------------------------------------------- no spread, no IC


@pytest.mark.parametrize(
    "fs, rs",
    [
        ([3.3] * 7, [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0]),  # constant factor
        ([1.0, 5.0, 2.0, 4.0], [0.02] * 4),  # constant returns
        ([0.0, -0.0, 0.0, NAN], [0.1, 0.2, 0.3, 0.4]),  # -0 and +0 are one value
    ],
)
@pytest.mark.parametrize("rank_ic", [True, False])
def test_ic_functions_give_nothing_for_a_constant_side(fs, rs, rank_ic):
    for func in (get_ic_func(rank_ic, False), get_ic_func(rank_ic, True), A._get_ic_func(rank_ic)):
        assert np.isnan(func(pd.Series(fs), pd.Series(rs))).all()


@pytest.mark.parametrize("rank_ic", [True, False])
def test_a_side_without_spread_has_no_ic_in_the_one_call_analysis(listing_market, caplog, rank_ic):
    close = closes()
    table = factor_table(dates=CAL[:10])
    table.loc[CAL[2]] = 1.5  # no spread in the factor
    close.loc[CAL[5]] = close.loc[CAL[4]] * 1.01  # every forward return of CAL[4] the same
    args = dict(ONE_CALL, end_date=CAL[10], rank_ic=rank_ic)
    with caplog.at_level(logging.WARNING):
        r = factor_analysis(table, FakeSource(close=close), 1, **args)
    assert [m for m in caplog.messages if NO_SPREAD in m] == [
        "factor values without cross-sectional spread (all equal) on 1 of 10 dates: no IC, groups or turnover on them"
    ]
    assert r.ic[[CAL[2], CAL[4]]].isna().all() and r.ic.drop([CAL[2], CAL[4]]).notna().all()
    # the date without spread has no groups: no group return in the column after it, no turnover;
    # the next date's groups are all new
    assert r.quantile_factor_returns[CAL[3]].isna().all() and r.quantile_factor_returns[CAL[4]].notna().all()
    assert r.quantile_turnover[CAL[2]].isna().all() and (r.quantile_turnover[CAL[3]] == 1).all()
    # the decay leaves the dates without IC out, as the summary does
    assert r.ic_decay.notna().all()
    assert r.ic_decay[0] == pytest.approx(r.ic_summary["mean"], rel=1e-15)
    assert r.ic_summary["positive"] + r.ic_summary["negative"] == 8

    flat = factor_analysis(table * 0 + 1.5, FakeSource(close=close), 1, **args)
    assert flat.ic.isna().all() and flat.ic_decay.isna().all() and flat.ic_industry_distribute.isna().all()
    assert flat.ic_summary["positive"] == flat.ic_summary["negative"] == 0
    assert flat.quantile_turnover.isna().all().all()


@pytest.mark.parametrize("rank_ic", [True, False])
def test_a_side_without_spread_has_no_ic_in_the_step_engine(rank_ic):
    returns = pd.DataFrame(np.random.default_rng(4).normal(0, 0.02, size=(8, 6)), index=CAL[:8], columns=IDS[:6])
    factor = pd.DataFrame(2.0, index=CAL[:8], columns=IDS[:6])
    step = A.ICAnalysis(rank_ic=rank_ic, max_decay=3, industry_classification={i: IND[i] for i in IDS})
    result = step.analysis(factor, returns, [1, 2])
    for table in (result.ic, result._ic_p_value, result.ic_decay, result.ic_industry_distribute):
        assert table.isna().all().all()
    # constant forward returns on one date
    factor = pd.DataFrame(np.random.default_rng(5).normal(size=(8, 6)), index=CAL[:8], columns=IDS[:6])
    returns.iloc[3] = 0.01
    result = step.analysis(factor, returns, [1])
    assert np.isnan(result.ic["P_1"].iloc[2]) and result.ic["P_1"].drop(CAL[2]).iloc[:-1].notna().all()


def test_the_engine_warns_once_about_dates_without_spread():
    factor = pd.DataFrame(np.random.default_rng(6).normal(size=(6, 4)), index=CAL[:6], columns=IDS[:4])
    factor.iloc[[1, 4]] = 3.0
    factor.iloc[2, 1:] = NAN  # a single value is no cross-section to speak of
    returns = pd.DataFrame(0.01, index=CAL[:6], columns=IDS[:4])
    engine = A.FactorAnalysisEngine()
    engine.append(("ic", A.ICAnalysis()))
    engine.append(("q", A.QuantileReturnAnalysis(2)))
    with pytest.warns(UserWarning) as caught:
        engine.analysis(factor, returns)
    assert [str(w.message) for w in caught] == [
        "factor values without cross-sectional spread (all equal) on 2 of 6 dates: no IC, groups or turnover on them"
    ]


def test_a_median_deviation_of_zero_clips_nothing(listing_market):
    close = closes()
    table = (factor_table(dates=CAL[:8]) > 0.3).astype(float)  # on every date most values are 0
    args = dict(ONE_CALL, end_date=CAL[8])
    clipped = factor_analysis(table, FakeSource(close=close), 1, winzorization="mad", **args)
    assert clipped.ic.notna().all()
    assert_records_equal(clipped, factor_analysis(table, FakeSource(close=close), 1, winzorization="none", **args))


# ---------------------------------------------------------------- the IC sign


@pytest.mark.parametrize("rank_ic", [True, False])
@pytest.mark.parametrize("ascending", [True, False])
def test_both_entry_points_measure_the_same_ic(listing_market, rank_ic, ascending):
    close = closes()
    table = factor_table(dates=DATES)
    one = factor_analysis(
        table,
        FakeSource(close=close),
        1,
        **ONE_CALL,
        winzorization="none",
        normalization=False,
        rank_ic=rank_ic,
        ascending=ascending,
    )
    # a percentage change has no return on its first row: the first date keeps its forward return
    returns = close.pct_change()
    steps = A.ICAnalysis(rank_ic=rank_ic).analysis(table, returns, [1], ascending=ascending)
    assert list(one.ic.index) == list(DATES)
    np.testing.assert_allclose(one.ic.to_numpy(), steps.ic["P_1"].to_numpy(), rtol=1e-12)


# ---------------------------------------------------------------- forward returns


def test_a_stocks_first_day_does_not_blank_its_first_holding():
    dates = CAL[:4]
    # b is listed on the second day: no return that day, its factor value from then on
    factor = pd.DataFrame({"a": 1.0, "b": [NAN, 2.0, 2.0, 2.0]}, index=dates)
    returns = pd.DataFrame({"a": 0.01, "b": [NAN, NAN, 0.30, 0.10]}, index=dates)
    groups = A.QuantileReturnAnalysis(2).analysis(factor, returns, [1], ascending=False)
    daily = (1 + groups.quantile_returns["P_1"]).groupby(level="tag").pct_change()
    assert daily.loc[("q1", dates[2])] == pytest.approx(0.30)  # b, bought on the close of its first day
    weighted = A.FactorReturnAnalysis().analysis(factor, returns, [1], ascending=False)
    assert (1 + weighted.factor_returns["P_1"]).pct_change().iloc[2] == pytest.approx(0.5 * 0.30 - 0.5 * 0.01)
    long_table = A._format_factor_data(factor, returns, [1, 2])
    assert long_table.loc[(dates[1], "b"), "P_2"] == pytest.approx(1.3 * 1.1 - 1)


# ---------------------------------------------------------------- the caller's tables


@pytest.mark.parametrize(
    "view",
    [
        lambda t: t.iloc[::-1].copy().iloc[::-1],  # rows read backwards, dates ascending
        lambda t: t.iloc[:, ::2],  # every other column
        lambda t: t.iloc[:, ::-1],  # columns read backwards
    ],
    ids=["reversed rows", "stepped columns", "reversed columns"],
)
def test_infinities_are_replaced_through_any_view(listing_market, view):
    table = factor_table(dates=DATES)
    table.iloc[1, 2], table.iloc[4, 0] = np.inf, -np.inf
    given = view(table)
    values = given.to_numpy()
    assert values.strides != np.ascontiguousarray(values).strides  # the view's own layout
    finite = values[np.isfinite(values)]
    expected = given.replace([np.inf, -np.inf], [finite.max(), finite.min()])
    r = factor_analysis(given, FakeSource(), 1, **ONE_CALL)
    pd.testing.assert_frame_equal(given, expected)  # only the infinities changed
    assert_records_equal(r, factor_analysis(expected.copy(), FakeSource(), 1, **ONE_CALL))


@pytest.mark.parametrize(
    "view",
    [lambda t: t.iloc[::-1], lambda t: t.iloc[::-1, ::-2], lambda t: t.T.iloc[1:, ::3]],
    ids=["rows", "both", "T"],
)
def test_filter_inf_inplace_reads_the_view_it_is_given(view):
    table = pd.DataFrame(np.arange(40.0).reshape(8, 5))
    table.iloc[0, 0], table.iloc[7, 4], table.iloc[6, 0] = np.inf, -np.inf, -np.inf
    given = view(table)
    values = given.to_numpy()
    finite = values[np.isfinite(values)]
    expected = given.replace([np.inf, -np.inf], [finite.max(), finite.min()])
    appraisal._filter_inf_inplace(given)
    pd.testing.assert_frame_equal(given, expected)


def test_the_engine_leaves_the_callers_tables_alone():
    factor = pd.DataFrame(np.random.default_rng(7).normal(size=(6, 4)), index=CAL[:6], columns=IDS[:4])
    factor.index.name, factor.columns.name = "when", "who"
    returns = pd.DataFrame(0.01, index=CAL[:6], columns=IDS[:4])
    before = factor.copy(), returns.copy()
    engine = A.FactorAnalysisEngine()
    engine.append(("f", A.FactorReturnAnalysis()))
    result = engine.analysis(factor, returns)
    pd.testing.assert_frame_equal(factor, before[0])
    pd.testing.assert_frame_equal(returns, before[1])
    assert (factor.index.name, factor.columns.name) == ("when", "who")
    assert result["f"].factor_returns.index.name == "datetime"


# ---------------------------------------------------------------- tables the engine refuses


@pytest.mark.parametrize(
    "which, dates, message",
    [
        ("factor_data", CAL[:6][::-1], r"^factor_data: dates must be strictly increasing, 2020-06-05 00:00:00 follows"),
        (
            "returns",
            CAL[[0, 1, 2, 2, 3, 4]],
            r"^returns: date 2020-06-03 00:00:00 occurs in more than one row",
        ),
        (
            "returns",
            CAL[[0, 2, 1, 3, 4, 5]],
            r"^returns: dates must be strictly increasing, 2020-06-02 00:00:00 follows",
        ),
    ],
)
def test_the_engine_refuses_dates_out_of_order(which, dates, message):
    tables = {
        "factor_data": pd.DataFrame(np.arange(24.0).reshape(6, 4), index=CAL[:6], columns=IDS[:4]),
        "returns": pd.DataFrame(0.01, index=CAL[:6], columns=IDS[:4]),
    }
    tables[which] = tables[which].set_axis(dates)
    engine = A.FactorAnalysisEngine()
    engine.append(("f", A.FactorReturnAnalysis()))
    with pytest.raises(ValueError, match=message):
        engine.analysis(tables["factor_data"], tables["returns"])


def test_more_groups_than_instruments_are_refused(listing_market):
    with pytest.raises(
        ValueError, match=r"^quantile: expect at most 12 \(the number of instruments of the table\), got 13$"
    ):
        factor_analysis(factor_table(dates=DATES), FakeSource(), 1, quantile=13, **ONE_CALL)
    factor = pd.DataFrame(np.arange(24.0).reshape(6, 4), index=CAL[:6], columns=IDS[:4])
    returns = pd.DataFrame(0.01, index=CAL[:6], columns=IDS[:4])
    with pytest.raises(
        ValueError, match=r"^quantile: expect at most 4 \(the number of instruments of the table\), got 5$"
    ):
        A.QuantileReturnAnalysis(5).analysis(factor, returns, [1])
    assert A.QuantileReturnAnalysis(4).analysis(factor, returns, [1]).quantile_detail.shape == (6, 4)
