"""Immediate results: the constructors of kestrium.func on plain values, without any node."""

import math

import numpy as np
import pytest

from kestrium import Factor, func
from kestrium.func import ABS, EQUAL, FMAX, FMIN, IF, MAX, MIN, REF, SIGNEDPOWER

NAN = float("nan")
CLOSE = Factor("close")


def is_nan(v):
    return isinstance(v, float) and math.isnan(v)


@pytest.mark.parametrize(
    "op, left, right, expected, same_as",
    [
        (MIN, 3, 5, 3, "left"),
        (MAX, 3, 5, 5, "right"),
        (MIN, 5, 5.0, 5.0, "right"),  # equal operands give the right one
        (MAX, 5, 5.0, 5.0, "right"),
        (FMIN, 5, 5.0, 5.0, "right"),
        (FMAX, 5, 5.0, 5.0, "right"),
        (MIN, 1, 2.5, 1, "left"),  # no conversion: the int itself
        (MAX, 1, 2.5, 2.5, "right"),
        (FMIN, -1, 2, -1, "left"),
        (FMAX, -1, 2, 2, "right"),
        (MIN, True, 2, True, "left"),
        (MIN, "a", "b", "a", "left"),
        (EQUAL, 1, 1.0, True, None),
        (EQUAL, 1, 2, False, None),
    ],
)
def test_plain_comparisons(op, left, right, expected, same_as):
    result = op(left, right)
    assert result == expected and type(result) is type(expected)
    if same_as == "left":
        assert result is left
    elif same_as == "right":
        assert result is right


@pytest.mark.parametrize(
    "op, left_nan, right_nan, winner",
    [
        (MIN, True, False, "left"),
        (MIN, False, True, "right"),
        (MIN, True, True, "left"),
        (MAX, True, False, "left"),
        (MAX, False, True, "right"),
        (MAX, True, True, "left"),
        (EQUAL, True, False, "left"),
        (EQUAL, False, True, "right"),
        (EQUAL, True, True, "left"),
        (FMIN, True, False, "right"),
        (FMIN, False, True, "left"),
        (FMIN, True, True, "right"),
        (FMAX, True, False, "right"),
        (FMAX, False, True, "left"),
        (FMAX, True, True, "right"),
    ],
)
def test_nan_operands(op, left_nan, right_nan, winner):
    left = float("nan") if left_nan else 1.0
    right = float("nan") if right_nan else 2.0
    result = op(left, right)
    assert result is (left if winner == "left" else right)


def test_numpy_nan_scalars_count_as_nan():
    assert FMIN(np.float64("nan"), 4) == 4
    assert is_nan(MIN(4, np.nan))
    assert np.isnan(EQUAL(np.float32("nan"), 1))


@pytest.mark.parametrize("op", [MIN, MAX, FMIN, FMAX])
def test_unorderable_operands_raise_the_comparison_error(op):
    with pytest.raises(TypeError):
        op(None, 1)
    with pytest.raises(TypeError):
        op("a", 1)


@pytest.mark.parametrize("op", [MIN, MAX, FMIN, FMAX, EQUAL])
def test_an_array_operand_has_no_single_truth_value(op):
    with pytest.raises(ValueError):
        op(np.array([1.0, 2.0]), 1.0)


@pytest.mark.parametrize(
    "condition, chosen",
    [
        (True, "a"),
        (1, "a"),
        (-0.5, "a"),
        (NAN, "a"),
        ([0], "a"),
        ("x", "a"),
        (False, "b"),
        (0, "b"),
        (0.0, "b"),
        (None, "b"),
        ([], "b"),
        ("", "b"),
    ],
)
def test_if_on_a_plain_condition_returns_the_chosen_value_itself(condition, chosen):
    a, b = object(), object()
    assert IF(condition, a, b) is (a if chosen == "a" else b)


def test_if_returns_a_chosen_node_unchanged():
    node = REF(CLOSE, 1)
    assert IF(True, node, 0) is node
    assert IF(0, 1, node) is node


def test_if_with_an_array_condition_fails():
    with pytest.raises(ValueError):
        IF(np.array([1, 0]), 1, 0)


def test_abs_is_immediate_on_numbers():
    assert ABS(-3) == 3 and type(ABS(-3)) is int
    assert ABS(-2.5) == 2.5
    with pytest.raises(TypeError):
        ABS("x")


@pytest.mark.parametrize(
    "x, e, power",
    [
        (2, 3, 8.0),
        (2**70, 2**70, math.inf),  # as numpy's float64 power, at once: not an exact int that never ends
        (-(2**70), 0.5, 2.0**35),
        (2, -1, 0.5),
    ],
)
def test_signedpower_of_two_numbers_takes_them_as_float64(monkeypatch, x, e, power):
    # A number has no look-back, so the product with SIGN(x) refuses it (as for any number x); a
    # plain sign shows the power itself.
    with pytest.raises(AttributeError, match="shift"):
        SIGNEDPOWER(x, e)
    monkeypatch.setattr(func, "SIGN", lambda value: 1.0)
    got = SIGNEDPOWER(x, e)
    assert got == power and type(got) is float


def test_signedpower_refuses_a_number_beyond_float64():
    with pytest.raises(OverflowError, match="too large to convert to float"):
        SIGNEDPOWER(10**400, 2)


def test_ref_with_zero_look_back_returns_anything_unchanged():
    assert REF(5, 0) == 5
    assert REF(CLOSE, 0) is CLOSE
    assert REF(CLOSE, False) is CLOSE
