"""The recursive smoothing kernels dma and dma_array of kestrium._smoother."""

import array

import numpy as np
import pytest

from kestrium import _smoother
from kestrium._smoother import dma, dma_array

NAN = float("nan")


def dma_reference(s, alpha):
    """The recurrence in plain float arithmetic: two rounded products, then a rounded sum."""
    s = [float(v) for v in s]
    out = []
    m_alpha = 1.0 - alpha
    for i, v in enumerate(s):
        out.append(v if i == 0 else (out[-1] * m_alpha) + (alpha * v))
    return np.array(out, dtype=np.float64)


def dma_array_reference(s, alpha):
    s = [float(v) for v in s]
    alpha = [float(v) for v in alpha]
    out = []
    for i, v in enumerate(s):
        out.append(v if i == 0 else ((1.0 - alpha[i]) * out[-1]) + (alpha[i] * v))
    return np.array(out, dtype=np.float64)


def assert_bits_equal(actual, expected):
    """Equal bit for bit, except that any two NaNs count as equal."""
    assert actual.dtype == np.float64
    assert actual.shape == expected.shape
    both_nan = np.isnan(actual) & np.isnan(expected)
    assert np.array_equal(actual.view(np.int64)[~both_nan], expected.view(np.int64)[~both_nan]), (actual, expected)
    assert np.array_equal(np.isnan(actual), np.isnan(expected))


# ---------------------------------------------------------------- values


@pytest.mark.parametrize(
    "s, alpha, expected",
    [
        ([1.0, 2.0, 3.0], 0.5, [1.0, 1.5, 2.25]),
        ([1.0, 2.0, 3.0], 2, [1.0, 3.0, 3.0]),  # weights outside [0, 1] are used unchanged
        ([0.1, 0.1], 0.2, [0.1, 0.10000000000000002]),  # two-product form, not bit-for-bit constant
        ([], 0.5, []),
        ([7.0], NAN, [7.0]),  # the weight plays no part for one element
        ([1.0, 5.0, -2.0], 1, [1.0, 5.0, -2.0]),
        ([1.0, 5.0, -2.0], 0, [1.0, 1.0, 1.0]),
        ([1.0, 2.0], True, [1.0, 2.0]),
        ([1.0, 2.0], np.float32(0.5), [1.0, 1.5]),
    ],
)
def test_dma_values(s, alpha, expected):
    result = dma(np.array(s, dtype=np.float64), alpha)
    assert_bits_equal(result, np.array(expected, dtype=np.float64))


@pytest.mark.parametrize(
    "s, alpha, expected",
    [
        ([1.0, 2.0, 3.0], [NAN, 1.0, 0.0], [1.0, 2.0, 2.0]),  # alpha[0] is never read
        ([], [], []),
        ([4.0], [NAN], [4.0]),
        ([1.0, 2.0, 3.0], [0.0, 0.5, 0.5], [1.0, 1.5, 2.25]),
    ],
)
def test_dma_array_values(s, alpha, expected):
    result = dma_array(np.array(s, dtype=np.float64), np.array(alpha, dtype=np.float64))
    assert_bits_equal(result, np.array(expected, dtype=np.float64))


@pytest.mark.parametrize("length", [2, 3, 17, 500])
@pytest.mark.parametrize("alpha", [0.1, 1.0 / 3.0, 0.9, 2.0 / 13.0, -0.7, 1.9, 0.0, 1.0])
def test_dma_is_bit_for_bit_the_two_product_recurrence(length, alpha):
    rng = np.random.default_rng(length)
    s = rng.normal(10.0, 3.0, length) * 10.0 ** rng.integers(-3, 4, length)
    assert_bits_equal(dma(s, alpha), dma_reference(s, alpha))


@pytest.mark.parametrize("length", [2, 3, 17, 500])
def test_dma_array_is_bit_for_bit_the_two_product_recurrence(length):
    rng = np.random.default_rng(100 + length)
    s = rng.normal(10.0, 3.0, length) * 10.0 ** rng.integers(-3, 4, length)
    alpha = rng.uniform(-0.5, 1.5, length)
    assert_bits_equal(dma_array(s, alpha), dma_array_reference(s, alpha))


@pytest.mark.parametrize("nan_at", [0, 2, 4])
def test_a_nan_value_poisons_itself_and_every_later_value(nan_at):
    s = np.array([1.0, 2.0, 3.0, 4.0, 5.0])
    s[nan_at] = NAN
    for result in (dma(s, 0.3), dma(s, 1.0), dma_array(s, np.full(5, 0.3))):
        assert np.isfinite(result[:nan_at]).all()
        assert np.isnan(result[nan_at:]).all()


@pytest.mark.parametrize("nan_at, first_nan", [(0, None), (1, 1), (3, 3), (4, 4)])
def test_a_nan_weight_poisons_from_its_position_except_the_first(nan_at, first_nan):
    alpha = np.full(5, 0.5)
    alpha[nan_at] = NAN
    result = dma_array(np.arange(1.0, 6.0), alpha)
    if first_nan is None:
        assert np.isfinite(result).all()
    else:
        assert np.isfinite(result[:first_nan]).all()
        assert np.isnan(result[first_nan:]).all()


def test_infinite_previous_value_times_zero_complement_gives_nan():
    result = dma(np.array([np.inf, 1.0, 2.0]), 1.0)
    assert np.isnan(result[1:]).all()


# ---------------------------------------------------------------- buffers and layouts


def _read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def _record_field(a):
    # A packed record field: its stride is not a whole number of float64 elements.
    records = np.zeros(len(a), dtype=np.dtype([("tag", "i4"), ("value", "f8")], align=False))
    records["value"] = a
    return records["value"]


LAYOUTS = {
    "strided": lambda a: np.repeat(a, 2)[::2],
    "reversed": lambda a: a[::-1].copy()[::-1],
    "read_only": _read_only,
    "pandas": lambda a: __import__("pandas").Series(a).to_numpy(),
    "record_field": _record_field,
    "memoryview": lambda a: memoryview(a.copy()),
    "array_module": lambda a: array.array("d", a.tolist()),
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_any_float64_buffer_layout_gives_the_contiguous_result(layout):
    rng = np.random.default_rng(7)
    s = rng.normal(size=40)
    alpha = rng.uniform(size=40)
    view_s, view_alpha = LAYOUTS[layout](s), LAYOUTS[layout](alpha)
    assert_bits_equal(dma(view_s, 0.25), dma(s, 0.25))
    assert_bits_equal(dma_array(view_s, view_alpha), dma_array(s, alpha))
    assert_bits_equal(dma_array(s, view_alpha), dma_array(s, alpha))


def test_read_only_input_is_accepted():
    s = _read_only(np.array([1.0, 2.0, 3.0]))
    assert_bits_equal(dma(s, 0.5), np.array([1.0, 1.5, 2.25]))
    assert_bits_equal(dma_array(s, _read_only(np.array([0.0, 0.5, 0.5]))), np.array([1.0, 1.5, 2.25]))


@pytest.mark.parametrize("kernel, second", [(dma, 0.5), (dma_array, np.full(6, 0.5))])
def test_result_is_a_new_contiguous_array_and_inputs_stay_unchanged(kernel, second):
    s = np.arange(6.0)
    before = s.copy()
    result = kernel(s, second)
    assert type(result) is np.ndarray and result.dtype == np.float64
    assert result.flags.c_contiguous and result.flags.writeable and result.flags.owndata
    assert not np.shares_memory(result, s)
    np.testing.assert_array_equal(s, before)
    result[:] = -1.0
    np.testing.assert_array_equal(s, before)


# ---------------------------------------------------------------- errors


@pytest.mark.parametrize(
    "bad",
    [
        np.arange(3),
        np.array([True, False]),
        np.zeros(3, np.float32),
        np.zeros(3, ">f8"),
        np.array([1.0, None], dtype=object),
        np.zeros(2, np.complex128),
    ],
    ids=["int64", "bool", "float32", "big_endian", "object", "complex"],
)
def test_wrong_element_type_is_a_value_error_naming_double(bad):
    with pytest.raises(ValueError, match="double"):
        dma(bad, 0.5)
    with pytest.raises(ValueError, match="double"):
        dma_array(np.zeros(len(bad)), bad)


@pytest.mark.parametrize("bad, found", [(np.zeros((2, 2)), "2"), (np.float64(1.0), "0")])
def test_wrong_dimension_is_a_value_error_naming_both_counts(bad, found):
    with pytest.raises(ValueError, match=r"expected 1, got " + found):
        dma(bad, 0.5)


@pytest.mark.parametrize("bad", [[1.0, 2.0], 1.0, None, "abc"], ids=["list", "float", "None", "str"])
def test_a_value_without_a_buffer_is_a_type_error(bad):
    with pytest.raises(TypeError):
        dma(bad, 0.5)
    with pytest.raises(TypeError):
        dma_array(np.zeros(2), bad)


@pytest.mark.parametrize("alpha", ["0.5", None, [0.5]])
def test_dma_weight_must_convert_to_float(alpha):
    with pytest.raises(TypeError):
        dma(np.zeros(2), alpha)


def test_series_is_converted_before_the_weight():
    with pytest.raises(ValueError, match="double"):
        dma(np.arange(3), "not a number")


@pytest.mark.parametrize("len_s, len_alpha", [(5, 4), (4, 5), (0, 1), (1_000_000, 1)])
def test_dma_array_refuses_unequal_lengths_with_a_bare_assertion(len_s, len_alpha):
    with pytest.raises(AssertionError) as info:
        dma_array(np.zeros(len_s), np.zeros(len_alpha))
    assert info.value.args == ()


def test_arguments_by_keyword_and_argument_errors():
    s = np.array([1.0, 2.0, 3.0])
    assert_bits_equal(dma(s=s, alpha=0.5), dma(s, 0.5))
    assert_bits_equal(dma_array(alpha=np.full(3, 0.5), s=s), dma(s, 0.5))
    for call in (
        lambda: dma(s),
        lambda: dma(s, 0.5, 1),
        lambda: dma(s, weight=0.5),
        lambda: dma_array(s),
        lambda: dma_array(s=s, a=s),
    ):
        with pytest.raises(TypeError):
            call()


def test_module_surface():
    assert _smoother.np is np
    assert dma.__name__ == "dma" and dma_array.__name__ == "dma_array"
    assert not dma.__doc__ and not dma_array.__doc__
