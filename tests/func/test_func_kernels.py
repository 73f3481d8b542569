"""Kernels of kestrium.func against their numpy formulation.

Each kernel runs natively on plain bool / int64 / float64 arrays and must give exactly what the
vectorised numpy formulation gives, for every element type, NaN position and memory layout; any
other input (other dtypes, pandas objects) takes the numpy formulation itself.
"""

import warnings

import numpy as np
import pandas as pd
import pytest

from kestrium.func import RefFactor, as_float, cross, fillna_forward, fillna_mean, fillna_value
from kestrium.utils import rolling_window

NAN = np.nan


# ---------------------------------------------------------------- numpy formulations


def cross_reference(s1, s2):
    if not isinstance(s1, np.ndarray):
        s1 = np.repeat(s1, len(s2))
    elif not isinstance(s2, np.ndarray):
        s2 = np.repeat(s2, len(s1))
    return (s1[1:] > s2[1:]) & (s1[:-1] <= s2[:-1])


def fillna_value_reference(s, v):
    return np.where(np.isnan(s), v, s)


def fillna_forward_reference(s, n):
    flag = np.isnan(s)
    if not flag.any():
        return s
    r = np.arange(len(s))
    r1 = r.copy()
    r1[flag] = 0
    r2 = np.maximum.accumulate(r1)
    good_nan = flag & ((r - r2) <= n)
    s1 = s.copy()
    s1[good_nan] = np.take(s, r2[good_nan])
    return s1


def fillna_mean_reference(s, n):
    mask = np.isnan(s[n - 1 :])
    if not mask.any():
        return s
    means = np.nanmean(rolling_window(s, n), axis=1)
    s1 = s.copy()
    s1[n - 1 :][mask] = means[mask]
    return s1


def assert_same(actual, expected):
    """Same dtype, same values bit for bit (NaN matches NaN)."""
    assert isinstance(actual, np.ndarray)
    assert actual.dtype == expected.dtype, (actual.dtype, expected.dtype)
    assert actual.shape == expected.shape
    if actual.dtype == np.float64:
        both_nan = np.isnan(actual) & np.isnan(expected)
        assert np.array_equal(actual.view(np.int64)[~both_nan], expected.view(np.int64)[~both_nan]), (actual, expected)
    np.testing.assert_array_equal(actual, expected)


def assert_same_fill(result, expected, s):
    """A fill the reference leaves undone hands s itself back; any other is a new array."""
    if expected is s:
        assert result is s
    else:
        assert result is not s
        assert_same(result, expected)


# ---------------------------------------------------------------- inputs


def _values(dtype, nan_at, length=12, seed=0):
    rng = np.random.default_rng(seed)
    base = rng.integers(0, 4, length)  # small integers: ties and repeats on purpose
    if dtype == "bool":
        return base > 1
    if dtype == "int64":
        return base.astype(np.int64)
    s = base.astype(np.float64) + rng.choice([0.0, 0.1, 0.25], length)
    positions = {
        "none": [],
        "first": [0],
        "middle": [length // 2, length // 2 + 1],
        "last": [length - 1],
        "run": list(range(3, 8)),
        "all": list(range(length)),
    }[nan_at]
    s[positions] = NAN
    return s


def _layout(a, layout):
    if layout == "contiguous":
        return a.copy()
    if layout == "strided":
        return np.repeat(a, 3)[::3]
    if layout == "reversed":
        return a[::-1].copy()[::-1]
    if layout == "read_only":
        b = a.copy()
        b.flags.writeable = False
        return b
    raise AssertionError(layout)


DTYPES = ["bool", "int64", "float64"]
NAN_POSITIONS = ["none", "first", "middle", "last", "run"]
LAYOUTS = ["contiguous", "strided", "reversed", "read_only"]


def cases(dtypes=DTYPES):
    for dtype in dtypes:
        for nan_at in NAN_POSITIONS if dtype == "float64" else ["none"]:
            for layout in LAYOUTS:
                yield pytest.param(dtype, nan_at, layout, id=f"{dtype}-{nan_at}-{layout}")


def make(dtype, nan_at, layout, seed=0, length=12):
    return _layout(_values(dtype, nan_at, length, seed), layout)


# ---------------------------------------------------------------- as_float


@pytest.mark.parametrize("dtype, nan_at, layout", list(cases()))
def test_as_float(dtype, nan_at, layout):
    s = make(dtype, nan_at, layout)
    result = as_float(s)
    if dtype == "float64":
        assert result is s
    else:
        assert result is not s and not np.shares_memory(result, s)
        assert_same(result, s.astype(float))


@pytest.mark.parametrize(
    "value",
    [
        np.array([1, 2], dtype=np.int32),
        np.array([1.5, NAN], dtype=np.float32),
        np.array([3], dtype=np.uint8),
        np.array([1.0, 2.0], dtype=">f8"),
        np.array([[1, 2]]),
    ],
    ids=["int32", "float32", "uint8", "big_endian", "2d"],
)
def test_as_float_converts_other_element_types(value):
    result = as_float(value)
    assert result is not value
    assert result.dtype == np.float64
    np.testing.assert_array_equal(result, value.astype(float))


def test_as_float_of_pandas_and_scalars():
    series = pd.Series([1.0, 2.0])
    assert as_float(series) is series
    converted = as_float(pd.Series([True, False]))
    assert isinstance(converted, pd.Series) and converted.tolist() == [1.0, 0.0]
    scalar = as_float(np.int64(3))
    assert scalar == 3.0 and scalar.dtype == np.float64
    number = np.float64(2.5)
    assert as_float(number) is number
    with pytest.raises(AttributeError):
        as_float(3.0)


# ---------------------------------------------------------------- _ref


@pytest.mark.parametrize("n, expected", [(3, 7), (0, 10), (10, 0), (12, 0), (True, 9), (np.int64(2), 8)])
def test_ref_drops_the_last_values_as_a_view(n, expected):
    s = np.arange(10.0)
    result = RefFactor._ref(s, n)
    np.testing.assert_array_equal(result, s[:expected])
    assert expected == 0 or np.shares_memory(result, s)


def test_ref_of_strided_read_only_and_pandas_values():
    s = _layout(np.arange(6.0), "read_only")[::2]
    np.testing.assert_array_equal(RefFactor._ref(s, 1), [0.0, 2.0])
    series = pd.Series([1.0, 2.0, 3.0], index=[10, 20, 30])
    assert RefFactor._ref(series, 1).tolist() == [1.0, 2.0]


@pytest.mark.parametrize("n, error", [(1.5, TypeError), (2.0, TypeError), ("1", TypeError), (-1, ValueError)])
def test_ref_refuses_look_backs_it_cannot_slice_with(n, error):
    with pytest.raises(error):
        RefFactor._ref(np.arange(5.0), n)


# ---------------------------------------------------------------- cross


@pytest.mark.parametrize("dtype, nan_at, layout", list(cases()))
@pytest.mark.parametrize("other", DTYPES)
def test_cross_between_arrays(dtype, nan_at, layout, other):
    s1 = make(dtype, nan_at, layout, seed=1)
    s2 = make(other, "middle" if other == "float64" else "none", "contiguous", seed=2)
    before = s1.copy()
    assert_same(cross(s1, s2), cross_reference(s1, s2))
    assert_same(cross(s2, s1), cross_reference(s2, s1))
    np.testing.assert_array_equal(s1, before)


@pytest.mark.parametrize("scalar", [2, 2.5, True, -1, 2**40, NAN], ids=repr)
@pytest.mark.parametrize("dtype", DTYPES)
def test_cross_with_a_plain_number(dtype, scalar):
    s = make(dtype, "middle" if dtype == "float64" else "none", "strided", seed=3)
    assert_same(cross(s, scalar), cross_reference(s, scalar))
    assert_same(cross(scalar, s), cross_reference(scalar, s))


@pytest.mark.parametrize(
    "s1, s2, expected",
    [
        ([1, 3, 2, 4], [2, 2, 2, 2], [True, False, True]),
        ([2, 3], [2, 2], [True]),  # touching counts as below
        ([3, 3], [2, 2], [False]),
        ([1.0, 5.0, 1.0], [1.0, 5.0, 1.0], [False, False]),
        ([1.0, NAN, 3.0, 1.0, 3.0], [2.0, 2.0, 2.0, 2.0, NAN], [False, False, False, False]),
        ([], [], []),
        ([1.0], [0.0], []),
    ],
)
def test_cross_examples(s1, s2, expected):
    result = cross(np.array(s1, dtype=float), np.array(s2, dtype=float))
    assert result.dtype == bool
    assert result.tolist() == expected


def test_cross_with_a_level_marks_rises_and_falls():
    close = np.array([9.0, 10.0, 11.0, 10.5, 9.5, 10.0, 12.0])
    assert cross(close, 10).tolist() == [False, True, False, False, False, True]
    assert cross(10, close).tolist() == [False, False, False, True, False, False]


@pytest.mark.parametrize(
    "s1, s2",
    [
        (np.array([1, 3, 2], dtype=np.float32), np.array([2, 2, 2], dtype=np.float32)),
        (np.array([1, 3, 2], dtype=np.uint8), 2),
        (np.array([1.0, 3.0, 2.0]), np.float32(2.0)),
        (np.int64(2), np.array([1.0, 3.0, 2.0])),
        (np.array([1.0, 3.0, 2.0, 0.0]), np.array([2.0, 1.0])[[0, 0, 1, 1]]),
        (np.array([1.0, 3.0]), np.array([2.0, 2.0, 2.0])[1:]),
    ],
    ids=["float32", "uint8", "numpy_scalar", "numpy_int_first", "fancy", "offset"],
)
def test_cross_other_inputs_follow_numpy(s1, s2):
    assert_same(cross(s1, s2), cross_reference(s1, s2))


def test_cross_of_unequal_lengths_is_refused_as_numpy_does():
    with pytest.raises(ValueError):
        cross(np.arange(5.0), np.arange(4.0))


# ---------------------------------------------------------------- fillna_value


@pytest.mark.parametrize("dtype, nan_at, layout", list(cases()))
@pytest.mark.parametrize("v", [0, 2.5, NAN, True, np.float32(1.5), -7], ids=repr)
def test_fillna_value(dtype, nan_at, layout, v):
    s = make(dtype, nan_at, layout)
    before = s.copy()
    result = fillna_value(s, v)
    assert result is not s
    assert_same(result, fillna_value_reference(s, v))
    np.testing.assert_array_equal(s, before)


def test_fillna_value_example():
    assert fillna_value(np.array([1.0, NAN, 3.0]), 0).tolist() == [1.0, 0.0, 3.0]


# ---------------------------------------------------------------- fillna_forward

FORWARD_NAN_POSITIONS = NAN_POSITIONS + ["all"]


@pytest.mark.parametrize(
    "dtype, nan_at, layout", list(cases()) + [pytest.param("float64", "all", "contiguous", id="float64-all-contiguous")]
)
@pytest.mark.parametrize("n", [1, 2, 3, 100, True, 2**80, -(2**80), 1.5, 0, NAN], ids=repr)
def test_fillna_forward(dtype, nan_at, layout, n):
    s = make(dtype, nan_at, layout)
    before = s.copy()
    result = fillna_forward(s, n)
    expected = fillna_forward_reference(s, n)
    assert_same_fill(result, expected, s)
    np.testing.assert_array_equal(s, before)


@pytest.mark.parametrize(
    "s, n, expected",
    [
        ([NAN, 1, NAN, NAN, NAN, 5, NAN], 2, [NAN, 1, 1, 1, NAN, 5, 5]),
        ([1, NAN, NAN, NAN], 2, [1, 1, 1, NAN]),
        ([1, NAN, NAN, NAN], 3, [1, 1, 1, 1]),
        ([NAN, NAN, 2, NAN], 5, [NAN, NAN, 2, 2]),
    ],
)
def test_fillna_forward_examples(s, n, expected):
    np.testing.assert_array_equal(fillna_forward(np.array(s, dtype=float), n), expected)


@pytest.mark.parametrize(
    "s",
    [np.array([1.0, 2.0]), np.array([], dtype=float), np.array([1, 2]), np.array([True])],
    ids=["no_nan", "empty", "int64", "bool"],
)
def test_fillna_forward_returns_the_input_itself_when_nothing_to_fill(s):
    assert fillna_forward(s, 2) is s


def test_fillna_forward_of_unfillable_nans_is_a_new_equal_array():
    s = np.array([NAN, NAN, NAN])
    result = fillna_forward(s, 2)
    assert result is not s and np.isnan(result).all()


# ---------------------------------------------------------------- fillna_mean


@pytest.mark.parametrize(
    "dtype, nan_at, layout", list(cases()) + [pytest.param("float64", "all", "contiguous", id="float64-all-contiguous")]
)
@pytest.mark.parametrize("n", [1, 2, 3, 5, 12, 13, True])
def test_fillna_mean(dtype, nan_at, layout, n):
    s = make(dtype, nan_at, layout)
    before = s.copy()
    with warnings.catch_warnings(record=True) as expected_warnings:
        warnings.simplefilter("always")
        expected = fillna_mean_reference(s, n)
    with warnings.catch_warnings(record=True) as got_warnings:
        warnings.simplefilter("always")
        result = fillna_mean(s, n)
    assert_same_fill(result, expected, s)
    assert [str(w.message) for w in got_warnings] == [str(w.message) for w in expected_warnings]
    assert all(w.category is RuntimeWarning for w in got_warnings)
    np.testing.assert_array_equal(s, before)


@pytest.mark.parametrize("window", [7, 8, 9, 16, 17, 64, 128, 129, 200, 257, 300])
def test_fillna_mean_sums_long_windows_in_numpys_order(window):
    # Windows of 8 values and more are summed by numpy in interleaved blocks; the filled means
    # must match it bit for bit, not only to rounding.
    rng = np.random.default_rng(window)
    s = rng.normal(size=window * 3) * 10.0 ** rng.integers(-6, 7, window * 3)
    s[rng.random(len(s)) < 0.15] = NAN
    s[window - 1] = NAN
    for view in (s, _layout(s, "strided"), _layout(s, "read_only")):
        assert_same(fillna_mean(view, window), fillna_mean_reference(view, window))


@pytest.mark.parametrize(
    "s, n, expected",
    [
        ([1, 2, NAN, 4, NAN, NAN], 3, [1, 2, 1.5, 4, 4, 4]),
        ([1, NAN, NAN], 2, [1, 1, NAN]),  # windows over input values, never filled ones
    ],
)
def test_fillna_mean_examples(s, n, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        np.testing.assert_array_equal(fillna_mean(np.array(s, dtype=float), n), expected)


def test_fillna_mean_warns_like_numpy_for_a_window_without_values():
    with pytest.warns(RuntimeWarning, match="Mean of empty slice"):
        fillna_mean(np.array([1.0, NAN, NAN]), 2)


@pytest.mark.parametrize(
    "s, n",
    [([NAN, 2.0, 3.0], 2), ([1.0, NAN], 5), ([1.0, 2.0], 1), ([], 3), ([NAN, 1.0], 1)],
    ids=["nan_before_first_window", "window_longer_than_series", "no_nan", "empty", "window_of_one"],
)
def test_fillna_mean_returns_the_input_itself_when_nothing_to_fill(s, n):
    s = np.array(s, dtype=float)
    if n == 1 and np.isnan(s).any():
        # A window of one holds only the NaN itself: a new array, unchanged values.
        with pytest.warns(RuntimeWarning, match="Mean of empty slice"):
            result = fillna_mean(s, n)
        assert result is not s
        np.testing.assert_array_equal(result, s)
    else:
        assert fillna_mean(s, n) is s


# ---------------------------------------------------------------- inputs numpy handles


@pytest.mark.parametrize(
    "kernel, reference, argument",
    [
        (fillna_value, fillna_value_reference, 0.5),
        (fillna_forward, fillna_forward_reference, 2),
        (fillna_mean, fillna_mean_reference, 2),
    ],
)
@pytest.mark.parametrize("kind", ["float32", "pandas_values", "float32_read_only"])
def test_fill_kernels_on_other_inputs_follow_numpy(kernel, reference, argument, kind):
    values = np.array([1.0, NAN, 3.0, NAN, NAN, 6.0])
    if kind == "pandas_values":
        s = pd.Series(values, index=pd.date_range("2020-01-01", periods=6)).to_numpy()  # read-only under pandas 3
    else:
        s = values.astype(np.float32)
        s.flags.writeable = kind == "float32"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        expected = reference(s.copy(), argument)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        result = kernel(s, argument)
    assert_same(result, expected)
    np.testing.assert_array_equal(s, values.astype(s.dtype))


@pytest.mark.parametrize("n", [0, -2])
def test_fillna_mean_window_below_one_is_refused(n):
    with pytest.raises(ValueError):
        fillna_mean(np.array([1.0, NAN, NAN]), n)


def test_fillna_forward_of_integer_values_with_an_odd_limit():
    s = np.array([1, 2, 3])
    assert fillna_forward(s, "2") is s  # nothing to fill: the limit is never compared
