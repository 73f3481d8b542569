"""Window kernels of kestrium.rolling against plain numpy computations over window views.

The references below compute each statistic the way its definition reads (numpy reductions along
the last axis of ``rolling_window`` views, element-wise products formed before windowing), so the
kernels must agree with them bit for bit: every comparison here is exact.
"""

import zlib

import numpy as np
import pytest

from kestrium import rolling as r
from kestrium.utils import rolling_window as rw
from rolling_constructors import ONE_OPERAND, TWO_OPERAND

# The references divide 0 by 0 and subtract infinities on purpose.
pytestmark = pytest.mark.usefixtures("quiet_numpy")


# ---------------------------------------------------------------- references


def ref_count(x, n):
    b = x if x.dtype == np.bool_ else x.astype(bool)
    return rw(b, n).sum(axis=1)


def ref_avedev(s, n):
    v = rw(s, n)
    return np.mean(np.abs(v - np.mean(v, axis=1)[:, None]), axis=1)


def ref_zscore(s, n):
    v = rw(s, n)
    return (s[n - 1 :] - np.mean(v, axis=1)) / np.std(v, axis=1)


def ref_ts_rank(x, n):
    v = rw(x, n)
    order = np.argsort(v, axis=1, kind="stable")
    return np.argsort(order, axis=1, kind="stable")[:, -1] / n


def ref_ema(x, n):
    alpha = 2.0 / (n + 1)
    # Python's float power is the C library's pow, element by element.
    weights = np.array([(1.0 - alpha) ** e * alpha for e in np.arange(n - 1, -1, -1.0)])
    return (rw(x, n) * weights).sum(axis=1)


def ref_wma(x, n):
    weights = (2 * np.arange(1, n + 1)) / (n * (n + 1))
    return (rw(x, n) * weights).sum(axis=1)


def deviations(windows):
    return windows - np.mean(windows, axis=1)[:, None]


def ref_skew(s, n):
    r_s = rw(s.astype(float), n)
    d = deviations(r_s)
    std = np.std(r_s, axis=1)
    result = np.mean((d * d) * d, axis=1) / ((std * std) * std)
    if n > 2:
        c = (n * (n - 1)) ** 0.5 / (n - 2)
        result = c * result
    return result


def ref_kurt(s, n):
    if n <= 3:
        return np.full(len(s) - n + 1, {1: -3.0, 2: -2.0, 3: -1.5}[n])
    r_s = rw(s.astype(float), n)
    dev = r_s - np.mean(r_s, axis=1)[:, None]
    r2 = dev**2
    m2 = np.sum(r2, axis=1) / n
    m4 = np.sum(r2**2, axis=1) / n
    k = 1.0 / ((n - 2) * (n - 3))
    return k * (((n**2 - 1.0) * m4) / (m2 * m2) - 3 * (n - 1) * (n - 1))


def centred_covariance(n, a, b):
    return np.mean(deviations(rw(a.astype(float), n)) * deviations(rw(b.astype(float), n)), axis=1)


def constant_windows(windows):
    return (windows == windows[:, :1]).all(axis=1)


# The one-pass forms the kernels keep where their rounding error is bounded well below the
# statistic's scale (the guards of core/rolling/pair.hpp, operation for operation).
ONE_PASS_RATIO, ONE_PASS_SPREAD = 1e7, 3e3
SMALLEST_SPREAD, SMALLEST_SUM = 1e-150, 1e-290


def ref_correlation(n, a, b):
    a, b = a.astype(float), b.astype(float)
    r_a, r_b = rw(a, n), rw(b, n)
    ma, mb, sa, sb = np.mean(r_a, axis=1), np.mean(r_b, axis=1), np.std(r_a, axis=1), np.std(r_b, axis=1)
    spread = sa * sb
    one_pass = (spread >= SMALLEST_SPREAD) & (
        (ma * ma + sa * sa) * (mb * mb + sb * sb) <= ONE_PASS_RATIO * (spread * spread)
    )
    covariance = np.where(one_pass, np.mean(rw(a * b, n), axis=1) - ma * mb, centred_covariance(n, a, b))
    result = np.clip(covariance / spread, -1.0, 1.0)
    return np.where(constant_windows(r_a) | constant_windows(r_b), np.nan, result)


def window_sum(x, n):
    return np.sum(rw(x, n), axis=1)


# Covariance and regression take their means as window sums times 1 / n (no division per window).
def ref_covariance(n, a, b):
    a, b = a.astype(float), b.astype(float)
    k = 1.0 / n
    ma, mb = window_sum(a, n) * k, window_sum(b, n) * k
    maa, mbb = window_sum(a * a, n) * k, window_sum(b * b, n) * k
    va, vb, moments = maa - ma * ma, mbb - mb * mb, maa * mbb
    one_pass = (
        (va >= SMALLEST_SUM)
        & (vb >= SMALLEST_SUM)
        & (moments <= np.finfo(float).max)
        & (moments <= ONE_PASS_RATIO * (va * vb))
    )
    return np.where(one_pass, window_sum(a * b, n) * k - ma * mb, centred_covariance(n, a, b))


def pairwise_depth(n):  # the longest chain of additions in numpy's sum of n terms
    if n > 128:
        left = n // 2 - (n // 2) % 8
        return 1 + max(pairwise_depth(left), pairwise_depth(n - left))
    return n - 1 if n < 8 else (n // 8 - 1) + 3 + n % 8


def slope_ratio(n):  # the regression numerator's guard, per window
    steps = 3.0 * pairwise_depth(n) + 10.0
    return 1e-20 / ((steps * steps) * 2.0**-106)


def ref_regression(n, x, y):
    x, y = x.astype(float), y.astype(float)
    r_x, r_y = rw(x, n), rw(y, n)
    mx, my = window_sum(x, n) * (1.0 / n), window_sum(y, n) * (1.0 / n)
    sum_x2, sum_y2 = np.sum(rw(x * x, n), axis=1), np.sum(rw(y * y, n), axis=1)
    numerator = np.sum(rw(x * y, n), axis=1) - (mx * my) * n
    denominator = sum_x2 - (mx * mx) * n
    numerator_holds = (np.abs(numerator) >= SMALLEST_SPREAD) & (
        sum_x2 * sum_y2 <= slope_ratio(n) * (numerator * numerator)
    )
    denominator_holds = (
        (denominator >= SMALLEST_SUM) & (denominator <= np.finfo(float).max) & (sum_x2 <= ONE_PASS_SPREAD * denominator)
    )
    dx, dy = deviations(r_x), deviations(r_y)
    numerator = np.where(numerator_holds, numerator, np.sum(dx * dy, axis=1))
    denominator = np.where(denominator_holds, denominator, np.sum(dx * dx, axis=1))
    return np.where(constant_windows(r_x), np.nan, numerator / denominator)


def ref_slope(y, n):
    centred = np.arange(n) - (n - 1) / 2
    return np.sum(deviations(rw(y.astype(float), n)) * centred, axis=1) / np.sum(centred * centred)


ONE_SERIES = {
    "count": ref_count,
    "sum": lambda x, n: rw(x, n).sum(axis=1),
    "ma": lambda x, n: rw(x, n).mean(axis=1),
    "std": lambda x, n: rw(x, n).std(axis=1),
    "var": lambda x, n: rw(x, n).var(axis=1),
    "ts_min": lambda x, n: rw(x, n).min(axis=1),
    "ts_max": lambda x, n: rw(x, n).max(axis=1),
    "product": lambda x, n: np.prod(rw(x, n), axis=1),
    "avedev": ref_avedev,
    "zscore": ref_zscore,
    "ts_rank": ref_ts_rank,
    "ts_argmax": lambda x, n: np.argmax(rw(x, n), axis=1).astype(float),
    "ts_argmin": lambda x, n: np.argmin(rw(x, n), axis=1).astype(float),
    "ema": ref_ema,
    "wma": ref_wma,
    "skew": ref_skew,
    "kurt": ref_kurt,
    "slope": ref_slope,
}

TWO_SERIES = {
    "covariance": ref_covariance,
    "correlation": ref_correlation,
    "regression": ref_regression,
}


def test_every_window_kernel_has_a_reference():
    # Every constructor's kernel is checked against numpy below only through these tables: a new
    # operator without its reference would go untested.
    assert set(ONE_SERIES) == {kernel for kernel, *_ in ONE_OPERAND.values()}
    assert set(TWO_SERIES) == {kernel for kernel, *_ in TWO_OPERAND.values()}


# Result element type per input kind ("same" keeps the input's).
RESULT_KIND = {"count": "int", "sum": "int-or-float", "product": "int-or-float", "ts_min": "same", "ts_max": "same"}


def expected_dtype(kernel, x):
    kind = RESULT_KIND.get(kernel, "float")
    if kind == "int":
        return np.dtype(np.int64)
    if kind == "int-or-float":
        return np.dtype(np.float64) if x.dtype == np.float64 else np.dtype(np.int64)
    if kind == "same":
        return x.dtype
    return np.dtype(np.float64)


def check(kernel, got, want, x):
    assert isinstance(got, np.ndarray) and got.ndim == 1
    assert got.dtype == expected_dtype(kernel, x), (kernel, got.dtype)
    np.testing.assert_array_equal(got, np.asarray(want).astype(got.dtype, copy=False), strict=False)


def run_one(kernel, x, n):
    before = x.copy()
    got = getattr(r, kernel)(x, n)
    np.testing.assert_array_equal(x, before)  # inputs are never written
    check(kernel, got, ONE_SERIES[kernel](x, n), x)
    assert len(got) == len(x) - n + 1
    return got


# ---------------------------------------------------------------- data


def float_series(rng, length, scale_spread=True):
    values = rng.standard_normal(length)
    if scale_spread:
        values *= 10.0 ** rng.integers(-3, 4, length)
    return values + rng.integers(-5, 5) * 100.0


def series_of_kind(kind, rng, length):
    if kind == "float":
        return float_series(rng, length)
    if kind == "int":
        return rng.integers(-50, 50, length).astype(np.int64)
    if kind == "bool":
        return rng.random(length) < 0.5
    raise AssertionError(kind)


# ---------------------------------------------------------------- examples of the definitions

EXAMPLES = [
    # (kernel, values, window, expected)
    ("ma", [1, 2, 3, 4], 4, [2.5]),
    ("std", [1, 2, 3, 4], 4, [1.118033988749895]),
    ("var", [1, 2, 3, 4], 4, [1.25]),
    ("avedev", [1, 2, 3, 4], 4, [1.0]),
    ("zscore", [1, 2, 3, 4], 4, [1.3416407864998738]),
    ("sum", [1, 2, 3, 4], 4, [10.0]),
    ("product", [1, 2, 3, 4], 4, [24.0]),
    ("ts_min", [1, 2, 3, 4], 4, [1.0]),
    ("ts_max", [1, 2, 3, 4], 4, [4.0]),
    ("count", [1.0, 0.0, np.nan, 2.0], 2, [1, 1, 2]),
    ("ma", [1.0, np.nan, 3.0], 2, [np.nan, np.nan]),
    ("ts_min", [1.0, np.nan, 3.0], 2, [np.nan, np.nan]),
    ("ts_max", [1.0, np.nan, 3.0], 2, [np.nan, np.nan]),
    ("ts_rank", [3, 1, 2], 3, [0.3333333333333333]),
    ("ts_rank", [1, 2, 3], 3, [0.6666666666666666]),
    ("ts_rank", [3, 2, 1], 3, [0.0]),
    ("ts_rank", [1.0, np.nan, 0.5], 3, [0.0]),
    ("ts_rank", [1.0, 2.0, np.nan], 3, [0.6666666666666666]),
    ("ts_rank", [5.0, 5.0, 5.0], 3, [0.6666666666666666]),
    ("ts_argmax", [5, 4, 3], 3, [0.0]),
    ("ts_argmax", [3, 4, 5], 3, [2.0]),
    ("ts_argmax", [1, 3, 3], 3, [1.0]),
    ("ts_argmin", [2, 1, 1], 3, [1.0]),
    ("ts_argmax", [1.0, np.nan, 3.0], 3, [1.0]),
    ("ts_argmin", [1.0, np.nan, 3.0], 3, [1.0]),
    ("ema", [1, 1, 1], 3, [0.875]),
    ("ema", [8, 4, 2], 3, [3.0]),
    ("wma", [1, 2, 3], 3, [2.333333333333333]),
    ("wma", [1, 1, 1, 1], 4, [1.0]),
    ("skew", [1, 2, 3, 10], 4, [1.7636326]),
    ("skew", [1, 2, 4], 3, [0.935220]),
    ("skew", [1, 2], 2, [0.0]),
    ("kurt", [1, 2, 3, 10], 4, [3.228]),
    ("kurt", [1, 2, 3, 4, 5], 5, [-1.2]),
    ("slope", [2, 4, 6, 9], 4, [2.3]),
    ("slope", [5, 6, 7, 8, 9], 5, [1.0]),
    ("slope", [9, 8, 7, 6, 5], 5, [-1.0]),
]


@pytest.mark.parametrize("kernel, values, window, expected", EXAMPLES)
def test_examples(kernel, values, window, expected):
    got = getattr(r, kernel)(np.array(values, dtype=float), window)
    np.testing.assert_allclose(got, expected, rtol=1e-6, atol=1e-12)


@pytest.mark.parametrize(
    "kernel, window, a, b, expected",
    [
        ("covariance", 4, [1, 2, 3, 4], [2, 4, 6, 9], [2.875]),
        ("correlation", 4, [1, 2, 3, 4], [2, 4, 6, 9], [0.994377]),
        ("regression", 4, [1, 2, 3, 4], [2, 4, 6, 9], [2.3]),  # TS_REGRESSION(Y=b, X=a)
        ("regression", 4, [2, 4, 6, 9], [1, 2, 3, 4], [0.429907]),  # TS_REGRESSION(Y=a, X=b)
        ("covariance", 4, [1, 1, 1, 1], [2, 4, 6, 9], [0.0]),
        ("correlation", 4, [1, 1, 1, 1], [2, 4, 6, 9], [np.nan]),
        ("regression", 4, [1, 1, 1, 1], [2, 4, 6, 9], [np.nan]),
    ],
)
def test_two_series_examples(kernel, window, a, b, expected):
    got = getattr(r, kernel)(window, np.array(a, dtype=float), np.array(b, dtype=float))
    np.testing.assert_allclose(got, expected, rtol=1e-5)


# Over a constant window the sums leave rounding residue (0.6 * 3 / 3 is not 0.6), which divided by
# a residual spread gave arbitrary finite values and infinities.
CONSTANT_WINDOW_CASES = [
    # kernel, a (x for regression), b (y), which of the three windows of 3 are undefined
    ("correlation", [0.6, 0.6, 0.6, 0.6, 1.0], [1.0, 2.0, 3.0, 4.0, 6.0], [True, True, False]),
    ("correlation", [1.0, 2.0, 3.0, 4.0, 6.0], [0.6, 0.6, 0.6, 0.6, 1.0], [True, True, False]),
    ("correlation", [0.1, 0.1, 0.1, 0.7, 0.7], [0.3, 0.3, 0.3, 0.3, 0.3], [True, True, True]),
    ("correlation", [1.0, 2.0, 0.6, 0.6, 0.6], [3.0, 1.0, 2.0, 5.0, 4.0], [False, False, True]),
    ("regression", [0.6, 0.6, 0.6, 0.6, 1.0], [1.0, 2.0, 3.0, 4.0, 6.0], [True, True, False]),
    # a constant y is a slope of (about) 0, not undefined
    ("regression", [1.0, 2.0, 3.0, 4.0, 6.0], [0.6, 0.6, 0.6, 0.6, 1.0], [False, False, False]),
]


def independent_value(kernel, a, b):
    if kernel == "correlation":
        return np.corrcoef(a, b)[0, 1]
    return np.polyfit(a, b, 1)[0]


@pytest.mark.parametrize("kernel, a, b, undefined", CONSTANT_WINDOW_CASES)
def test_constant_windows_have_no_correlation_or_slope(kernel, a, b, undefined):
    a, b = np.array(a), np.array(b)
    got = getattr(r, kernel)(3, a, b)
    np.testing.assert_array_equal(np.isnan(got), undefined)
    for p in np.flatnonzero(~np.array(undefined)):
        np.testing.assert_allclose(got[p], independent_value(kernel, a[p : p + 3], b[p : p + 3]), atol=1e-12)
    # the same through a strided input
    np.testing.assert_array_equal(getattr(r, kernel)(3, np.repeat(a, 2)[::2], b), got)


def test_constant_windows_of_long_series_across_chunks():
    # Runs of equal values (suspended days) spanning the kernels' chunk boundaries.
    rng = np.random.default_rng(21)
    a = np.repeat(rng.standard_normal(300), rng.integers(1, 12, 300))
    b = rng.standard_normal(len(a))
    for window in (2, 5, 9):
        np.testing.assert_array_equal(r.correlation(window, a, b), ref_correlation(window, a, b))
        np.testing.assert_array_equal(r.correlation(window, b, a), ref_correlation(window, b, a))
        np.testing.assert_array_equal(r.regression(window, a, b), ref_regression(window, a, b))
        assert np.isnan(r.correlation(window, a, b)[constant_windows(rw(a, window))]).all()


def test_constant_windows_of_both_series_for_every_window():
    # Runs of equal values in both series, NaN among them (never equal, so never constant) and
    # every window up to 40: the constant windows of either series are found for each length,
    # whether or not it is a power of two plus one.
    rng = np.random.default_rng(22)
    a = np.repeat(rng.standard_normal(60), rng.integers(1, 30, 60))[:800]
    b = np.repeat(rng.standard_normal(90), rng.integers(1, 20, 90))[:800]
    a[[40, 41, 300]] = np.nan
    for window in range(1, 41):
        np.testing.assert_array_equal(r.correlation(window, a, b), ref_correlation(window, a, b))


@pytest.mark.parametrize("kernel, reduce", [("ts_max", np.max), ("ts_min", np.min)])
def test_extremes_keep_the_signed_zero_numpy_keeps(kernel, reduce):
    # Which zero numpy's reduction returns follows its vectorised folding order; the windows'
    # extremes used to keep the newest zero instead.
    rng = np.random.default_rng(17)
    for window in list(range(2, 12)) + [31, 32, 33, 40, 41, 70, 130]:
        x = rng.choice([-0.0, 0.0, 0.0, -0.0, 1.0, -1.0], 300)
        got = getattr(r, kernel)(x, window)
        expected = reduce(rw(x, window), axis=1)
        np.testing.assert_array_equal(np.signbit(got), np.signbit(expected), err_msg=str(window))
        np.testing.assert_array_equal(got, expected)
        np.testing.assert_array_equal(
            np.signbit(getattr(r, kernel)(np.repeat(x, 3)[::3], window)), np.signbit(expected)
        )


def test_window_of_one():
    x = np.array([1.5, -2.0, 0.0, 7.25, 3.0])
    for kernel in ("sum", "ma", "ts_min", "ts_max", "product", "ema", "wma"):
        np.testing.assert_array_equal(getattr(r, kernel)(x, 1), x)
    for kernel in ("std", "var", "avedev"):
        np.testing.assert_array_equal(getattr(r, kernel)(x, 1), np.zeros(5))
    for kernel in ("zscore", "skew", "slope"):
        assert np.isnan(getattr(r, kernel)(x, 1)).all()
    for kernel in ("ts_rank", "ts_argmax", "ts_argmin"):
        np.testing.assert_array_equal(getattr(r, kernel)(x, 1), np.zeros(5))
    np.testing.assert_array_equal(r.covariance(1, x, x[::-1].copy()), np.zeros(5))
    assert np.isnan(r.correlation(1, x, x[::-1].copy())).all()
    assert np.isnan(r.regression(1, x, x[::-1].copy())).all()


@pytest.mark.parametrize("window, constant", [(1, -3.0), (2, -2.0), (3, -1.5)])
@pytest.mark.parametrize(
    "values",
    [
        np.array([1.0, np.nan, 3.0, 3.0, 3.0]),
        np.full(5, 2.0),
        np.array([True, False, True, True, False]),
        np.arange(5),
    ],
)
def test_kurt_small_windows_are_constants_in_float64(window, constant, values):
    got = r.kurt(values, window)
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, np.full(len(values) - window + 1, constant))


def test_kurt_accepts_a_float_window_equal_to_a_small_window():
    np.testing.assert_array_equal(r.kurt(np.arange(4.0), 1.0), np.full(4, -3.0))
    np.testing.assert_array_equal(r.kurt(np.arange(4.0), 3.0), np.full(2, -1.5))


def test_two_series_operand_order_does_not_matter_for_symmetric_kernels():
    rng = np.random.default_rng(5)
    a, b = float_series(rng, 60), float_series(rng, 60)
    for kernel in (r.covariance, r.correlation):
        np.testing.assert_array_equal(kernel(7, a, b), kernel(7, b, a))


# ---------------------------------------------------------------- tables against the references

WINDOWS = [1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 20, 31]


@pytest.mark.parametrize("kind", ["float", "int", "bool"])
@pytest.mark.parametrize("kernel", sorted(ONE_SERIES))
def test_one_series_kernels_match_reference(kernel, kind):
    rng = np.random.default_rng(zlib.crc32(f"{kernel}-{kind}".encode()))
    length = 40
    x = series_of_kind(kind, rng, length)
    for window in WINDOWS + [length]:
        run_one(kernel, x, window)


@pytest.mark.parametrize("kernel", sorted(ONE_SERIES))
@pytest.mark.parametrize("window", [63, 64, 65, 127, 128, 129, 130, 200, 255, 256, 257, 300, 1000, 2100])
def test_long_windows_match_reference(kernel, window):
    # Long windows sum in halves: the order of additions must still be numpy's.
    rng = np.random.default_rng(window)
    length = window + 1100
    x = float_series(rng, length)
    if kernel == "product":
        x = rng.uniform(0.99, 1.01, length)
    run_one(kernel, x, window)


@pytest.mark.parametrize("kernel", sorted(ONE_SERIES))
def test_long_series_across_chunk_boundaries(kernel):
    # Thousands of windows: long series are computed in chunks of windows, and the results must not
    # show where one chunk ends; converted and strided input is copied chunk by chunk.
    rng = np.random.default_rng(11)
    x = float_series(rng, 2600)
    x[rng.integers(0, 2600, 12)] = np.nan
    for window in (6, 10, 24, 150):
        run_one(kernel, x, window)
    for series in (x[::-1], rng.integers(-20, 20, 5200)[::2], rng.random(2600) < 0.3):
        for window in (5, 33):
            check(
                kernel,
                getattr(r, kernel)(series, window),
                ONE_SERIES[kernel](np.ascontiguousarray(series), window),
                series,
            )


@pytest.mark.parametrize("kernel", ["ts_argmax", "ts_argmin"])
@pytest.mark.parametrize("nan_at", [None, 0, 57, 299])
def test_positions_of_extremes_among_ties(kernel, nan_at):
    # Few distinct values (zeros of both signs and infinities among them): the oldest of equal
    # extremes is the answer, and a NaN anywhere in a window wins, in float64 series with and
    # without one (the kernel has a way of its own for series without NaN).
    rng = np.random.default_rng(7)
    x = rng.choice([-np.inf, -1.0, -0.0, 0.0, 2.0, 2.0, 3.5, np.inf], 300)
    if nan_at is not None:
        x[nan_at] = np.nan
    for window in (2, 3, 7, 16, 30, 64, 300):
        run_one(kernel, x, window)


@pytest.mark.parametrize("kernel", sorted(TWO_SERIES))
def test_two_long_series_across_chunk_boundaries(kernel):
    rng = np.random.default_rng(12)
    a, b = float_series(rng, 2600), rng.integers(-9, 9, 5200)[::2]
    a[[100, 1500]] = np.nan
    for window in (7, 40, 140):
        np.testing.assert_array_equal(getattr(r, kernel)(window, a, b), TWO_SERIES[kernel](window, a, b))


@pytest.mark.parametrize("kernel", sorted(ONE_SERIES))
@pytest.mark.parametrize("position", ["first", "middle", "last", "all"])
def test_nan_positions(kernel, position):
    length, window = 12, 4
    x = np.arange(1.0, length + 1) ** 1.5
    at = {"first": [0], "middle": [6], "last": [length - 1], "all": list(range(length))}[position]
    x[at] = np.nan
    got = run_one(kernel, x, window)
    touched = np.array([any(i <= k < i + window for k in at) for i in range(len(got))])
    if kernel in ("count", "ts_rank", "ts_argmax", "ts_argmin"):
        assert not np.isnan(got).any()
    else:
        assert np.isnan(got[touched]).all()
    # Windows without the NaN are unaffected.
    clean = run_one(kernel, np.arange(1.0, length + 1) ** 1.5, window)
    np.testing.assert_array_equal(got[~touched], clean[~touched])


@pytest.mark.parametrize("kernel", sorted(ONE_SERIES))
def test_infinities_follow_ieee_rules(kernel):
    x = np.array([1.0, np.inf, 2.0, 3.0, -np.inf, 4.0, 5.0, 6.0, 7.0, 8.0])
    for window in (1, 2, 3, 5):
        run_one(kernel, x, window)


@pytest.mark.parametrize("kernel", sorted(ONE_SERIES))
def test_ties_and_signed_zeros(kernel):
    x = np.array([0.0, -0.0, 1.0, 1.0, 0.0, 2.0, 2.0, 2.0, -1.0, -1.0, 0.0, -0.0, 3.0])
    for window in (2, 3, 4, 13):
        run_one(kernel, x, window)


@pytest.mark.parametrize("kernel", sorted(ONE_SERIES))
@pytest.mark.parametrize("layout", ["step2", "reversed", "column", "readonly"])
def test_strided_and_readonly_input(kernel, layout):
    rng = np.random.default_rng(3)
    base = float_series(rng, 200)
    base[[5, 77]] = np.nan
    if layout == "step2":
        x = base[::2]
    elif layout == "reversed":
        x = base[::-1]
    elif layout == "column":
        x = base.reshape(40, 5)[:, 3]
    else:
        x = base.copy()
        x.setflags(write=False)
    for window in (1, 3, 9, 30):
        got = getattr(r, kernel)(x, window)
        np.testing.assert_array_equal(got, getattr(r, kernel)(np.ascontiguousarray(x), window))
        check(kernel, got, ONE_SERIES[kernel](np.ascontiguousarray(x), window), x)


@pytest.mark.parametrize("kernel", sorted(ONE_SERIES))
def test_strided_integer_and_boolean_input(kernel):
    rng = np.random.default_rng(4)
    for x in (rng.integers(-9, 9, 80)[::3], (rng.random(80) < 0.4)[::-2]):
        for window in (1, 4, 9):
            check(kernel, getattr(r, kernel)(x, window), ONE_SERIES[kernel](np.ascontiguousarray(x), window), x)


@pytest.mark.parametrize("kernel", sorted(TWO_SERIES))
@pytest.mark.parametrize("kinds", [("float", "float"), ("int", "float"), ("float", "bool"), ("bool", "int")])
def test_two_series_kernels_match_reference(kernel, kinds):
    rng = np.random.default_rng(zlib.crc32(f"{kernel}-{kinds}".encode()))
    length = 45
    a, b = series_of_kind(kinds[0], rng, length), series_of_kind(kinds[1], rng, length)
    if kinds == ("float", "float"):
        a[[3, 30]] = np.nan
        b[17] = np.inf
    for window in WINDOWS + [length, 130]:
        if window > length:
            a2, b2 = float_series(rng, 300), float_series(rng, 300)
            got = getattr(r, kernel)(window, a2, b2)
            np.testing.assert_array_equal(got, TWO_SERIES[kernel](window, a2, b2))
            continue
        a0, b0 = a.copy(), b.copy()
        got = getattr(r, kernel)(window, a, b)
        np.testing.assert_array_equal(a, a0)
        np.testing.assert_array_equal(b, b0)
        assert got.dtype == np.float64 and len(got) == length - window + 1
        np.testing.assert_array_equal(got, TWO_SERIES[kernel](window, a, b))


@pytest.mark.parametrize("kernel", sorted(TWO_SERIES))
def test_two_series_strided_input(kernel):
    rng = np.random.default_rng(8)
    m = float_series(rng, 300).reshape(60, 5)
    a, b = m[:, 1], m[::-1, 4]
    for window in (1, 5, 12):
        got = getattr(r, kernel)(window, a, b)
        np.testing.assert_array_equal(got, TWO_SERIES[kernel](window, np.ascontiguousarray(a), np.ascontiguousarray(b)))


def test_values_of_large_magnitude_keep_the_defined_arithmetic():
    # Large values of small spread, where sums of raw powers and products cancel: the kernels
    # compute exactly the defined arithmetic (deviations from the window mean there).
    rng = np.random.default_rng(9)
    x = 1e6 + rng.standard_normal(50)
    y = 1e6 + rng.standard_normal(50)
    for window in (4, 10, 50):
        np.testing.assert_array_equal(r.skew(x, window), ref_skew(x, window))
        np.testing.assert_array_equal(r.covariance(window, x, y), ref_covariance(window, x, y))
        np.testing.assert_array_equal(r.correlation(window, x, y), ref_correlation(window, x, y))


def test_integer_sums_and_products_wrap_like_numpy():
    x = np.array([2**62, 2**62, 2**62, 3, -(2**63), 7], dtype=np.int64)
    for window in (1, 2, 3, 4, 6):
        np.testing.assert_array_equal(r.sum(x, window), rw(x, window).sum(axis=1))
        with np.errstate(over="ignore"):
            np.testing.assert_array_equal(r.product(x, window), np.prod(rw(x, window), axis=1))


def test_other_integer_widths_are_widened():
    x = np.arange(10, dtype=np.int32)
    got = r.sum(x, 3)
    assert got.dtype == np.int64
    np.testing.assert_array_equal(got, rw(x.astype(np.int64), 3).sum(axis=1))
    np.testing.assert_array_equal(r.ma(x.astype(np.uint8), 4), rw(x.astype(float), 4).mean(axis=1))


def test_bool_results_keep_their_kind():
    x = np.array([False, True, True, False, True])
    assert r.sum(x, 2).tolist() == [1, 2, 1, 1]
    assert r.ts_max(x, 2).tolist() == [True, True, True, True]
    assert r.ts_min(x, 2).tolist() == [False, True, False, False]
    assert r.ma(x, 2).tolist() == [0.5, 1.0, 0.5, 0.5]
    assert r.product(x, 2).dtype == np.int64


# ---------------------------------------------------------------- arguments


@pytest.mark.parametrize("kernel", sorted(ONE_SERIES))
def test_series_shorter_than_the_window_gives_an_empty_result(kernel):
    x = np.arange(3.0)
    got = getattr(r, kernel)(x, 5)
    assert got.shape == (0,)
    assert got.dtype == expected_dtype(kernel, x)


@pytest.mark.parametrize("kernel", sorted(TWO_SERIES))
def test_two_series_shorter_than_the_window(kernel):
    assert getattr(r, kernel)(5, np.arange(3.0), np.arange(3.0)).shape == (0,)


@pytest.mark.parametrize("kernel", sorted(ONE_SERIES))
@pytest.mark.parametrize("window", [0, -2, 2.0, 2.5, "3", None])
def test_bad_windows_are_refused(kernel, window):
    if kernel == "kurt" and window == 2.0:
        pytest.skip("a float window equal to 1, 2 or 3 selects kurt's constants")
    with pytest.raises(ValueError, match="window"):
        getattr(r, kernel)(np.arange(10.0), window)


@pytest.mark.parametrize("kernel", sorted(TWO_SERIES))
def test_two_series_argument_errors(kernel):
    f = getattr(r, kernel)
    with pytest.raises(ValueError, match="window"):
        f(0, np.arange(5.0), np.arange(5.0))
    with pytest.raises(ValueError, match="length"):
        f(2, np.arange(5.0), np.arange(6.0))


def test_integer_like_windows_are_accepted():
    x = np.arange(10.0)
    np.testing.assert_array_equal(r.ma(x, np.int64(3)), r.ma(x, 3))
    np.testing.assert_array_equal(r.ma(x, True), x)


def test_kernels_take_their_documented_keywords():
    x = np.arange(6.0)
    assert r.count(x=x, window=2).tolist() == [1, 2, 2, 2, 2]
    assert len(r.sum(x=x, n=2)) == 5
    assert len(r.product(s=x, window=2)) == 5
    assert len(r.skew(s=x, n=3)) == 4
    assert len(r.ts_argmax(x=x, n=3)) == 4
    assert len(r.slope(y=x, n=3)) == 4
    assert len(r.regression(window=3, x=x, y=x)) == 4
    assert len(r.covariance(window=3, a=x, b=x)) == 4
    with pytest.raises(TypeError):
        r.ma(x)
    with pytest.raises(TypeError):
        r.ma(x, 2, 3)
    with pytest.raises(TypeError):
        r.ts_argmax(x=x, window=3)


def test_multidimensional_input_is_refused():
    with pytest.raises(ValueError):
        r.ma(np.zeros((4, 3)), 2)


def test_results_are_new_arrays():
    x = np.arange(5.0)
    got = r.sum(x, 1)
    assert not np.shares_memory(got, x)
    got[:] = -1
    assert x.tolist() == [0.0, 1.0, 2.0, 3.0, 4.0]


@pytest.mark.parametrize("window", [2**62, 2**63 - 1, 2**70])
def test_huge_windows_give_empty_results(window):
    # Nothing may be computed from such a window first (slope's sums of positions overflowed 128
    # bits before the length check: undefined behaviour the sanitizer build reports).
    x = np.arange(5.0)
    for kernel in sorted(ONE_SERIES):
        assert getattr(r, kernel)(x, window).shape == (0,), kernel
    for kernel in sorted(TWO_SERIES):
        assert getattr(r, kernel)(window, x, x).shape == (0,), kernel


def test_negative_huge_window_is_refused():
    with pytest.raises(ValueError):
        r.ma(np.arange(5.0), -(2**70))


def test_kernels_run_concurrently():
    # Kernels release the interpreter lock; evaluation threads call them at the same time.
    from concurrent.futures import ThreadPoolExecutor

    rng = np.random.default_rng(13)
    columns = [float_series(rng, 3000) for _ in range(16)]
    kernels = [(k, w) for k in sorted(ONE_SERIES) for w in (5, 20)]
    expected = {(k, w, i): getattr(r, k)(c, w) for k, w in kernels for i, c in enumerate(columns)}
    with ThreadPoolExecutor(8) as pool:
        jobs = {key: pool.submit(getattr(r, key[0]), columns[key[2]], key[1]) for key in expected}
        for key, job in jobs.items():
            np.testing.assert_array_equal(job.result(), expected[key])
