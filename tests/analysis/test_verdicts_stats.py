"""Statistics of the analysis result objects: IC summary and rolling mean, factor-return drawdown and
volatility, and the caching of the expensive ones."""

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from ic_summary_rows import IC_SUMMARY_ROWS
from kestrium.analysis.verdicts import FactorReturnAnalysisResult, ICAnalysisResult


def dates(n):
    return pd.date_range("2021-01-04", periods=n, freq="B", name="datetime")


def ic_result(ic, p_values, name="ic"):
    return ICAnalysisResult(ic=ic, ic_p_value=p_values, ic_decay=None, ic_industry_distribute=None, name=name)


def reference_summary(ic, p_values):
    """The summary written out column by column with scipy, dates with a missing IC in any column dropped."""
    kept = ic.dropna()
    table = {}
    for column in ic.columns:
        x = kept[column].to_numpy()
        p_kept = p_values[column].reindex(kept.index).to_numpy()
        p_all = p_values[column].to_numpy()
        with np.errstate(all="ignore"):
            test = stats.ttest_1samp(x, 0)
            table[column] = [
                x.mean() if len(x) else np.nan,
                x.std(ddof=1) if len(x) > 1 else np.nan,
                float((x >= 0).sum()),
                float((x < 0).sum()),
                (p_all < 0.01).sum() / np.isfinite(p_all).sum(),
                ((x > 0) & (p_kept < 0.01)).sum() / len(x),
                ((x < 0) & (p_kept < 0.01)).sum() / len(x),
                test.statistic,
                test.pvalue,
                stats.skew(x),
                stats.kurtosis(x),
                x.mean() / x.std(ddof=1),
            ]
    return pd.DataFrame(table, index=IC_SUMMARY_ROWS)


# ---------------------------------------------------------------- IC summary


def test_summary_of_the_worked_example():
    index = dates(4)
    ic = pd.DataFrame({"P_1": [0.1, -0.2, 0.0, 0.3]}, index=index)
    p_values = pd.DataFrame({"P_1": [0.005, 0.02, 0.5, 0.001]}, index=index)
    summary = ic_result(ic, p_values).summary()

    assert list(summary.index) == IC_SUMMARY_ROWS and summary.index.name is None
    assert list(summary.columns) == ["P_1"] and summary["P_1"].dtype == np.float64
    expected = {
        "mean": 0.05,
        "std": 0.2081666,
        "positive": 3,
        "negative": 1,
        "significance": 0.5,
        "sig_positive": 0.5,
        "sig_negative": 0,
        "t_stat": 0.48038446,
        "p_value": 0.66380801,
        "skew": 0,
        "kurtosis": -1.14792899,
        "ir": 0.24019223,
    }
    for row, value in expected.items():
        assert summary.loc[row, "P_1"] == pytest.approx(value, abs=1e-7), row


def test_summary_matches_scipy_on_a_random_table():
    rng = np.random.default_rng(7)
    index = dates(60)
    ic = pd.DataFrame(rng.normal(0.03, 0.1, (60, 3)), index=index, columns=["P_1", "P_5", "P_10"])
    p_values = pd.DataFrame(rng.uniform(0, 0.05, (60, 3)), index=index, columns=ic.columns)
    # Dates whose IC could not be computed: missing IC and p-value, here in one horizon each.
    for row, column in [(3, "P_1"), (20, "P_5"), (57, "P_10"), (58, "P_10"), (59, "P_10")]:
        ic.iloc[row, ic.columns.get_loc(column)] = np.nan
        p_values.iloc[row, p_values.columns.get_loc(column)] = np.nan
    ic.iloc[10, 0] = 0.0  # an IC of exactly zero counts as positive but not as significantly positive
    p_values.iloc[10, 0] = 0.001

    summary = ic_result(ic, p_values).summary()
    pd.testing.assert_frame_equal(summary, reference_summary(ic, p_values), rtol=1e-12)


def test_dates_without_an_ic_leave_every_statistic():
    # Horizon P_5 has no IC on the second date; P_1 has one there.
    index = dates(4)
    ic = pd.DataFrame({"P_1": [0.2, -0.4, 0.1, 0.3], "P_5": [0.1, np.nan, -0.1, 0.2]}, index=index)
    p_values = pd.DataFrame({"P_1": [0.001, 0.001, 0.5, 0.002], "P_5": [0.001, np.nan, 0.3, 0.004]}, index=index)
    summary = ic_result(ic, p_values).summary()

    # The date is dropped from both horizons' statistics ...
    assert summary.loc["mean", "P_1"] == pytest.approx(0.2)
    assert summary.loc[["positive", "negative"], "P_1"].tolist() == [3.0, 0.0]
    assert summary.loc["sig_positive", "P_1"] == pytest.approx(2 / 3)
    assert summary.loc["sig_negative", "P_1"] == 0.0
    # ... and the significance of each horizon counts the dates that have a p-value.
    assert summary.loc["significance", "P_1"] == pytest.approx(3 / 4)
    assert summary.loc["significance", "P_5"] == pytest.approx(2 / 3)


def test_summary_with_no_complete_date():
    index = dates(3)
    ic = pd.DataFrame({"P_1": [0.1, np.nan, 0.2], "P_5": [np.nan, 0.3, np.nan]}, index=index)
    p_values = pd.DataFrame({"P_1": [0.001, np.nan, 0.5], "P_5": [np.nan, np.nan, np.nan]}, index=index)
    with pytest.warns(Warning):  # scipy: the samples are too small
        summary = ic_result(ic, p_values).summary()

    assert summary.loc[["positive", "negative"]].to_numpy().tolist() == [[0.0, 0.0], [0.0, 0.0]]
    assert summary.loc["significance", "P_1"] == pytest.approx(0.5)
    assert np.isnan(summary.loc["significance", "P_5"])  # no p-value at all: no share of significant dates
    others = [row for row in IC_SUMMARY_ROWS if row not in ("positive", "negative", "significance")]
    assert summary.loc[others].isna().all().all()


def test_summary_is_computed_once():
    index = dates(5)
    ic = pd.DataFrame({"P_1": [0.1, 0.2, -0.1, 0.05, 0.0]}, index=index)
    p_values = pd.DataFrame({"P_1": [0.001] * 5}, index=index)
    ic_before, p_before = ic.copy(), p_values.copy()
    result = ic_result(ic, p_values)

    first = result.summary()
    result.ic = ic * 10
    ic.iloc[0, 0] = 9.0
    assert result.summary() is first
    assert first.loc["mean", "P_1"] == pytest.approx(0.05)
    pd.testing.assert_frame_equal(p_values, p_before)
    assert ic_before.iloc[1:].equals(ic.iloc[1:])


# ---------------------------------------------------------------- rolling IC


@pytest.mark.parametrize("window", [1, 5, 12])
def test_rolling_mean_of_each_column(window):
    rng = np.random.default_rng(3)
    ic = pd.DataFrame(rng.normal(size=(30, 2)), index=dates(30), columns=["P_1", "P_5"])
    ic.iloc[20, 1] = np.nan
    result = ic_result(ic, ic.abs())

    rolled = result.rolling(window)
    assert rolled.shape == ic.shape and rolled is not ic
    for row in range(30):
        for col in range(2):
            values = ic.iloc[max(row - window + 1, 0) : row + 1, col]
            expected = values.mean() if row >= window - 1 and not values.isna().any() else np.nan
            assert rolled.iloc[row, col] == pytest.approx(expected, nan_ok=True)
    assert result.rolling().iloc[:11].isna().all().all()
    assert result.rolling().iloc[11, 0] == pytest.approx(ic.iloc[:12, 0].mean())


# ---------------------------------------------------------------- factor returns


def cumulative(per_date):
    """Cumulative returns compounded from the first date, as the factor return step hands them over."""
    return np.cumprod(1 + np.asarray(per_date, dtype=float)) - 1


@pytest.mark.parametrize(
    "values, drawdown",
    [
        (cumulative([0.1, -0.5, 0.2]), 0.5),  # cumulative 0.1, -0.45, -0.34
        (cumulative([0.02, 0.0, 0.05, 0.01]), 0.0),  # wealth never falls
        (cumulative([-0.1, 0.0]), 0.0),  # a loss on the first date alone is no drawdown
        (cumulative([0.2, -0.25, 0.5, -0.4]), 0.4),  # a later, deeper fall from a new peak
        ([0.1, np.nan, -0.45], 0.5),  # a missing date is skipped, not the end
        ([np.nan, 0.1, -0.45], 0.5),  # the peak starts at the first valid date
        ([np.nan, np.nan], np.nan),
    ],
)
def test_max_drawdown_of_the_cumulative_curve(values, drawdown):
    table = pd.DataFrame({"P_1": values, "P_5": np.zeros(len(values))}, index=dates(len(values)))
    result = FactorReturnAnalysisResult(factor_returns=table, name="fr").max_drawdown()
    assert list(result.index) == ["P_1", "P_5"]
    assert result["P_1"] == pytest.approx(drawdown, nan_ok=True)
    assert result["P_5"] == 0.0


@pytest.mark.parametrize(
    "values, per_date",
    [
        (cumulative([0.1, -0.5, 0.2]), [0.1, -0.5, 0.2]),
        (cumulative([0.01, 0.03, -0.02, 0.0, 0.04]), [0.01, 0.03, -0.02, 0.0, 0.04]),
        ([0.1, np.nan, -0.45], [0.1, -0.5]),  # the return after a gap relates to the last valid date
    ],
)
@pytest.mark.parametrize("ddof", [0, 1])
def test_volatility_of_the_per_date_returns(values, per_date, ddof):
    table = pd.DataFrame({"P_1": values}, index=dates(len(values)))
    result = FactorReturnAnalysisResult(factor_returns=table, name="fr")
    assert result.std(ddof=ddof)["P_1"] == pytest.approx(np.std(per_date, ddof=ddof), rel=1e-12)


def test_volatility_of_one_date():
    result = FactorReturnAnalysisResult(factor_returns=pd.DataFrame({"P_1": [0.03]}, index=dates(1)))
    assert np.isnan(result.std()["P_1"])
    assert result.std(ddof=0)["P_1"] == 0.0


def test_max_drawdown_is_computed_once_and_tables_stay_unchanged():
    table = pd.DataFrame({"P_1": cumulative([0.1, -0.5, 0.2])}, index=dates(3))
    before = table.copy()
    result = FactorReturnAnalysisResult(factor_returns=table, name="fr")
    first = result.max_drawdown()
    result.std()
    pd.testing.assert_frame_equal(table, before)
    result.factor_returns = table * 0
    assert result.max_drawdown() is first
    assert result.std()["P_1"] == 0.0  # std is not cached


def test_nullable_columns_count_their_missing_values_as_missing():
    values = [0.1, None, -0.45]
    nullable = pd.DataFrame({"P_1": pd.array(values, dtype="Float64")}, index=dates(3))
    plain = pd.DataFrame({"P_1": np.array(values, dtype=float)}, index=dates(3))
    for method in ["max_drawdown", "std"]:
        pd.testing.assert_series_equal(
            getattr(FactorReturnAnalysisResult(factor_returns=nullable), method)(),
            getattr(FactorReturnAnalysisResult(factor_returns=plain), method)(),
        )


def test_factor_return_statistics_need_a_numeric_table():
    with pytest.raises(AttributeError):
        FactorReturnAnalysisResult().max_drawdown()
    text = pd.DataFrame({"P_1": ["a", "b"]}, index=dates(2))
    with pytest.raises(ValueError):
        FactorReturnAnalysisResult(factor_returns=text).std()
