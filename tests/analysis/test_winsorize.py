"""kestrium.analysis.winsorize against numpy, scipy and pandas references."""

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from kestrium.analysis import winsorize as module
from kestrium.analysis.winsorize import (
    WINSORIZE_METHODS,
    winsorize,
    winsorize_mad,
    winsorize_percentile,
    winsorize_std,
)
from kestrium.exception import InvalidArgument

NAN = np.nan
CLIPPING = ["std", "percentile", "mad"]


def cross_section(values, name=pd.Timestamp("2020-01-02")):
    return pd.Series(values, index=[f"{k:06d}.XSHE" for k in range(len(values))], name=name, dtype=float)


def reference_bounds(series, how):
    """Bounds by the libraries, over the non-NaN values."""
    values = series.dropna()
    if how == "std":
        return series.mean() - 3 * series.std(), series.mean() + 3 * series.std()
    if how == "percentile":
        return tuple(np.nanpercentile(series, [2.5, 97.5])) if len(values) else (NAN, NAN)
    median = np.median(values) if len(values) else NAN
    deviation = stats.median_abs_deviation(values) if len(values) else NAN
    return median - 3 * deviation, median + 3 * deviation


def random_sections():
    rng = np.random.default_rng(7)
    for size in [2, 3, 8, 9, 40, 129, 1000, 4001]:
        values = rng.standard_t(3, size) * rng.uniform(0.01, 100)
        values[rng.random(size) < 0.15] = NAN
        yield cross_section(values)


@pytest.mark.parametrize("how", CLIPPING)
def test_clipping_matches_the_libraries(how):
    for series in random_sections():
        lower, upper = reference_bounds(series, how)
        result = WINSORIZE_METHODS[how](series)
        expected = series.clip(lower, upper)
        np.testing.assert_allclose(result, expected, rtol=1e-13, atol=0)
        assert result.isna().equals(series.isna())


@pytest.mark.parametrize("how", CLIPPING)
def test_bounds_agree_with_pandas_statistics_exactly(how):
    # the bounds are the library's own statistics, so clipped values equal them bit for bit
    for series in random_sections():
        if how == "std":
            lower, upper = series.mean() - series.std() * 3, series.mean() + series.std() * 3
        elif how == "mad":
            median = series.median()
            deviation = (series - median).abs().median()
            lower, upper = median - deviation * 3, median + deviation * 3
        else:
            lower, upper = np.percentile(series.dropna(), [2.5, 97.5])
        pd.testing.assert_series_equal(WINSORIZE_METHODS[how](series), series.clip(lower, upper))


@pytest.mark.parametrize("how", CLIPPING)
@pytest.mark.parametrize(
    "values",
    [
        [],  # empty: all statistics NaN
        [NAN, NAN, NAN],  # all NaN
        [4.5],  # one value
        [NAN, 4.5, NAN],  # one value among NaN
    ],
)
def test_degenerate_sections_come_back_unchanged(how, values):
    series = cross_section(values)
    result = winsorize(series, how)
    pd.testing.assert_series_equal(result, series)
    assert result is not series


def test_percentile_of_0_to_100():
    series = cross_section(np.arange(101))
    result = winsorize(series, "percentile")
    expected = np.arange(101.0)
    expected[:3], expected[-3:] = 2.5, 97.5
    np.testing.assert_array_equal(result, expected)


def test_percentile_ignores_nan_when_taking_bounds():
    values = np.r_[np.arange(101.0), [NAN] * 20]
    np.random.default_rng(1).shuffle(values)
    series = cross_section(values)
    result = winsorize(series, "percentile")
    assert result.isna().equals(series.isna())
    assert result.min() == 2.5 and result.max() == 97.5


def test_mad_of_zero_leaves_the_values_as_they_are():
    # more than half of the values equal: the deviation is 0, and clipping to the median would
    # flatten the cross-section
    for values in ([3.0, 3.0, 3.0, 1.0, 100.0, NAN], [0.0, 1.0, 0.0, 0.0, 0.0]):
        series = cross_section(values)
        np.testing.assert_array_equal(winsorize(series, "mad"), values)


def test_std_clips_to_exactly_the_bound_in_one_pass():
    series = cross_section(np.r_[np.zeros(20), [1000.0]])
    bound = series.mean() + 3 * series.std()
    result = winsorize(series, "std")
    assert result.iloc[-1] == bound and (result.iloc[:-1] == 0).all()


@pytest.mark.parametrize(
    "function, kwargs, bounds",
    [
        (winsorize_std, {"n": 1}, lambda s: (s.mean() - s.std(), s.mean() + s.std())),
        (
            winsorize_mad,
            {"n": 0.5},
            lambda s: (
                s.median() - 0.5 * (s - s.median()).abs().median(),
                s.median() + 0.5 * (s - s.median()).abs().median(),
            ),
        ),
        (winsorize_percentile, {"left": 0.1, "right": 0.8}, lambda s: np.nanpercentile(s, [10, 80])),
        (winsorize_percentile, {"left": 0.8, "right": 0.1}, lambda s: np.nanpercentile(s, [10, 80])),  # swapped
    ],
)
def test_parameters(function, kwargs, bounds):
    series = cross_section(np.r_[np.arange(30.0) ** 2, NAN])
    lower, upper = bounds(series)
    pd.testing.assert_series_equal(function(series, **kwargs), series.clip(lower, upper))


def test_results_are_new_series_and_inputs_stay_unwritten():
    series = cross_section([5.0, -100.0, 1.0, 2.0, NAN, 300.0, 3.0, 4.0])
    series.index.name = "order_book_id"
    before = series.copy()
    for how in CLIPPING:
        result = winsorize(series, how)
        assert result is not series
        assert result.index.equals(series.index) and result.name == series.name
    pd.testing.assert_series_equal(series, before)
    assert winsorize(series, "none") is series


def test_integer_sections_and_a_date_row():
    table = pd.DataFrame([[1, 2, 3, 400], [5, 6, 7, 8]], columns=list("abcd"))
    result = table.apply(WINSORIZE_METHODS["percentile"], axis=1)
    expected = table.astype(float).apply(lambda row: row.clip(*np.percentile(row, [2.5, 97.5])), axis=1)
    pd.testing.assert_frame_equal(result, expected)


@pytest.mark.parametrize("how", ["MAD", "Std", "winsor", "", None, 3])
def test_unknown_method(how):
    with pytest.raises(InvalidArgument) as raised:
        winsorize(cross_section([1.0]), how)
    assert str(raised.value) == f"invalid winsorize method: {how}. valid methods: ['std', 'percentile', 'mad', 'none']"


def test_unhashable_method_and_bad_percentiles():
    with pytest.raises(TypeError):
        winsorize(cross_section([1.0]), ["mad"])
    with pytest.raises(ValueError, match=r"range \[0, 100\]"):
        winsorize_percentile(cross_section([1.0, 2.0]), left=-0.1)
    with pytest.raises(ValueError):
        winsorize_std(pd.Series(["a", "b"]))


def test_the_table_is_read_at_each_call(monkeypatch):
    assert list(WINSORIZE_METHODS) == ["std", "percentile", "mad", "none"]
    monkeypatch.setitem(module.WINSORIZE_METHODS, "double", lambda series: series * 2)
    pd.testing.assert_series_equal(winsorize(cross_section([1.0, 2.0]), "double"), cross_section([2.0, 4.0]))
    with pytest.raises(InvalidArgument, match=r"\['std', 'percentile', 'mad', 'none', 'double'\]"):
        winsorize(cross_section([1.0]), "triple")


@pytest.mark.parametrize("function", [winsorize_std, winsorize_percentile, winsorize_mad])
@pytest.mark.parametrize(
    "values, words",
    [([1.0, 2.0], "got list [1.0, 2.0]"), (np.array([1.0, 2.0]), "got ndarray"), (None, "got NoneType None")],
)
def test_clipping_refuses_what_is_no_series(function, values, words):
    with pytest.raises(TypeError, match="series: expect a pandas Series") as caught:
        function(values)
    assert words in str(caught.value)
