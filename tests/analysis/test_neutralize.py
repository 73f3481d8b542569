"""kestrium.analysis.neutralize against least-squares residuals of the full design by numpy."""

import warnings

import numpy as np
import pandas as pd
import pytest

from kestrium.analysis.neutralize import neutralize

NAN = np.nan
DATE = pd.Timestamp("2020-01-02")
STYLES = ["beta", "size", "momentum"]


def ids(n, start=0):
    return [f"{k:06d}.XSHE" for k in range(start, start + n)]


def lstsq_residuals(series, method, tags, data):
    """The regression as stated: log caps or styles, then one 0/1 column per industry; rows with a
    missing or non-finite value dropped; residuals put back on the series' index."""
    index = series.index
    columns = []
    if method in ("market", "industry_market"):
        columns.append(np.log(data.reindex(index).to_numpy(dtype=float)).reshape(len(index), -1))
    if method in ("style", "industry_style"):
        columns.append(data.reindex(index).to_numpy(dtype=float))
    if "industry" in method:
        aligned = tags.reindex(index)
        labels = sorted(set(aligned.dropna()))
        columns.append(np.column_stack([(aligned == label).to_numpy(dtype=float) for label in labels]))
    design = np.column_stack(columns)
    y = series.to_numpy(dtype=float)
    kept = np.isfinite(y) & np.isfinite(design).all(axis=1)
    coef = np.linalg.lstsq(design[kept], y[kept], rcond=None)[0]
    residuals = np.full(len(y), NAN)
    residuals[kept] = y[kept] - design[kept] @ coef
    return pd.Series(residuals, index=index, name=series.name)


def random_market(n, seed):
    """A cross-section with NaN values, untagged instruments, missing caps and exposures, and extra
    instruments in the tags and the data that are not in the series."""
    rng = np.random.default_rng(seed)
    index = ids(n)
    extra = ids(5, start=n)
    tags = pd.Series(rng.choice(["银行", "医药", "电子", "计算机", "钢铁", "有色金属"], n + 5), index=index + extra)
    tags.iloc[rng.random(n + 5) < 0.05] = None
    caps = pd.Series(np.exp(rng.normal(22, 1.5, n + 5)), index=index + extra, name="market_cap")
    caps.iloc[rng.random(n + 5) < 0.05] = NAN
    styles = pd.DataFrame(rng.normal(size=(n + 5, len(STYLES))), index=index + extra, columns=STYLES)
    styles[rng.random(styles.shape) < 0.03] = NAN
    values = 0.4 * np.log(caps.to_numpy()[:n]) + rng.normal(size=n)
    series = pd.Series(values, index=index, name=DATE)
    series.iloc[rng.random(n) < 0.1] = NAN
    # the inputs arrive in another order than the series
    return series, tags.iloc[::-1], caps.sample(frac=1, random_state=seed), styles.sample(frac=1, random_state=seed)


METHODS = ["market", "industry_market", "industry", "style", "industry_style"]


def data_for(method, caps, styles):
    return caps if "market" in method else styles if "style" in method else None


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("n, seed", [(12, 1), (300, 2), (4000, 3)])
def test_residuals_match_lstsq(method, n, seed):
    series, tags, caps, styles = random_market(n, seed)
    data = data_for(method, caps, styles)
    before = (series.copy(), tags.copy(), caps.copy(), styles.copy())
    result = neutralize(series, method, tags, data)
    expected = lstsq_residuals(series, method, tags, data)
    assert result.index.equals(series.index) and result.name == DATE
    assert result.isna().equals(expected.isna())
    np.testing.assert_allclose(result, expected, rtol=1e-10, atol=1e-10 * series.abs().max())
    for original, now in zip(before, (series, tags, caps, styles)):
        assert original.equals(now)


def test_market_cap_as_a_one_column_table():
    series, tags, caps, _ = random_market(50, 4)
    pd.testing.assert_series_equal(
        neutralize(series, "industry_market", tags, caps.to_frame()), neutralize(series, "industry_market", tags, caps)
    )


def test_industry_is_demeaning_by_industry():
    series = pd.Series([1.0, 3.0, 10.0, 7.0, NAN], index=list("abcde"))
    tags = pd.Series(["A", "A", "B", None, "B"], index=list("abcde"))
    result = neutralize(series, "industry", tags)
    np.testing.assert_allclose(result, [-1.0, 1.0, 0.0, 7.0, NAN])  # untagged keeps its value
    series, tags, _, _ = random_market(500, 5)
    aligned = tags.reindex(series.index).fillna("<none>")
    demeaned = series - series.groupby(aligned).transform("mean")
    demeaned[aligned == "<none>"] = series[aligned == "<none>"]
    np.testing.assert_allclose(neutralize(series, "industry", tags), demeaned, rtol=1e-12, atol=1e-12)


def test_market_removes_an_exact_log_cap_line():
    caps = pd.Series([1e9, 5e9, 2e10, 7e10], index=list("abcd"))
    series = 0.25 * np.log(caps)
    np.testing.assert_allclose(neutralize(series, "market", None, caps), 0.0, atol=1e-12)


def test_zero_and_negative_caps_leave_the_fit():
    series, tags, caps, _ = random_market(40, 6)
    caps = caps.copy()
    caps[series.index[0]] = 0.0
    caps[series.index[1]] = -5.0
    series = series.copy()
    series.iloc[:2] = [1.0, 2.0]
    for method in ["market", "industry_market"]:
        result = neutralize(series, method, tags, caps)
        assert result.iloc[:2].isna().all() and result.iloc[2:].notna().sum() > 30
        dropped = caps.drop(series.index[:2])
        np.testing.assert_allclose(
            result.iloc[2:], lstsq_residuals(series.iloc[2:], method, tags, dropped), rtol=1e-10, atol=1e-10
        )


def test_infinite_values_are_left_out():
    series, tags, _, styles = random_market(40, 7)
    series = series.copy()
    series.iloc[0] = np.inf
    styles = styles.copy()
    styles.loc[series.index[1], "beta"] = -np.inf
    result = neutralize(series, "industry_style", tags, styles)
    assert result.iloc[:2].isna().all()
    rest = series.iloc[2:]
    np.testing.assert_allclose(
        result.iloc[2:], lstsq_residuals(rest, "industry_style", tags, styles), rtol=1e-10, atol=1e-10
    )


def test_regressors_explained_by_the_industries():
    # a style constant within each industry adds nothing beyond the industry levels
    series = pd.Series([1.0, 2.0, 4.0, 8.0, 9.0, 3.0], index=list("abcdef"), name=DATE)
    tags = pd.Series(["A", "A", "A", "B", "B", "B"], index=list("abcdef"))
    styles = pd.DataFrame({"level": [0.3, 0.3, 0.3, -1.7, -1.7, -1.7]}, index=list("abcdef"))
    pd.testing.assert_series_equal(
        neutralize(series, "industry_style", tags, styles), neutralize(series, "industry", tags)
    )


@pytest.mark.parametrize("method", ["none", "Industry", "winsor", None])
def test_other_methods_return_the_values(method):
    series = pd.Series([1.0, NAN, 3.0], index=list("abc"), name=DATE)
    result = neutralize(series, method)
    pd.testing.assert_series_equal(result, series)
    assert result is not series


def test_style_without_data_warns_and_skips_the_styles():
    series, tags, _, _ = random_market(60, 8)
    with pytest.warns(UserWarning, match=str(DATE)):
        result = neutralize(series, "style", tags, None)
    pd.testing.assert_series_equal(result, series)
    with pytest.warns(UserWarning, match=str(DATE)):
        result = neutralize(series, "industry_style", tags, None)
    pd.testing.assert_series_equal(result, neutralize(series, "industry", tags))


@pytest.mark.parametrize(
    "method, tags, data, error",
    [
        ("industry", None, None, AttributeError),
        ("industry_style", None, pd.DataFrame({"beta": [1.0, 2.0]}, index=list("ab")), AttributeError),
        ("market", None, None, AttributeError),
        ("industry", pd.Series(["A", "B"], index=list("ab")), None, ValueError),  # nothing left to fit
    ],
)
def test_missing_inputs(method, tags, data, error):
    series = pd.Series([NAN, NAN], index=list("ab"), name=DATE)
    with pytest.raises(error):
        neutralize(series, method, tags, data)


def test_order_of_the_instruments_does_not_matter():
    series, tags, caps, styles = random_market(200, 9)
    shuffled = series.sample(frac=1, random_state=1)
    for method in METHODS:
        data = data_for(method, caps, styles)
        pd.testing.assert_series_equal(
            neutralize(shuffled, method, tags, data).reindex(series.index),
            neutralize(series, method, tags, data),
            rtol=1e-10,
            atol=1e-12,
        )


def test_no_warnings_on_ordinary_input():
    series, tags, caps, styles = random_market(100, 10)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for method in METHODS:
            neutralize(series, method, tags, data_for(method, caps, styles))
