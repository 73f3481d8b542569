"""Nodes built by the constructors of kestrium.func: structure, look-back, checks and values."""

import numpy as np
import pytest

import kestrium.func as func
from kestrium import Factor
from kestrium._smoother import dma, dma_array
from kestrium.exception import KestriumUserException
from kestrium.fix import FIX
from kestrium.func import (
    ABS,
    AS_FLOAT,
    CROSS,
    DELAY,
    DELTA,
    DMA,
    EMA_CN,
    EQUAL,
    EXP,
    FMAX,
    FMIN,
    IF,
    LOG,
    MAX,
    MIN,
    PCT_CHANGE,
    REF,
    SIGN,
    SIGNEDPOWER,
    SMA_CN,
    TS_FILLNA,
    RefFactor,
)
from kestrium.interface import AbstractFactor, BinaryCombinedFactor, CombinedFactor, UnaryCombinedFactor
from kestrium.utils import FixShift, use_smoother

NAN = np.nan
CLOSE = Factor("close")
OPEN = Factor("open")
HIGH = Factor("high")
LONG = REF(OPEN, 4)  # a node with look-back 4


def evaluate(node, values):
    """A minimal evaluation of one instrument: leaves and pinned nodes read `values`."""

    def run(expr):
        if isinstance(expr, tuple):
            kernel, args = expr
            return kernel(*[run(a) for a in args])
        if isinstance(expr, AbstractFactor):
            return values[expr]
        return expr

    return run(node.expr)


# ---------------------------------------------------------------- structure and look-back


@pytest.mark.parametrize(
    "build, kind, kernel, shift",
    [
        (lambda: AS_FLOAT(LONG), UnaryCombinedFactor, func.as_float, 4),
        (lambda: SIGN(LONG), UnaryCombinedFactor, np.sign, 4),
        (lambda: LOG(LONG), UnaryCombinedFactor, np.log, 4),
        (lambda: EXP(LONG), UnaryCombinedFactor, np.exp, 4),
        (lambda: ABS(LONG), UnaryCombinedFactor, np.absolute, 4),
        (lambda: EQUAL(CLOSE, LONG), BinaryCombinedFactor, np.equal, 4),
        (lambda: MIN(LONG, 0), BinaryCombinedFactor, np.minimum, 4),
        (lambda: FMIN(1, CLOSE), BinaryCombinedFactor, np.fmin, 0),
        (lambda: MAX(CLOSE, LONG), BinaryCombinedFactor, np.maximum, 4),
        (lambda: FMAX(LONG, CLOSE), BinaryCombinedFactor, np.fmax, 4),
        (lambda: IF(CLOSE > 1, LONG, 0), CombinedFactor, np.where, 4),
        (lambda: SIGNEDPOWER(LONG, 2), BinaryCombinedFactor, np.multiply, 4),
        (lambda: SIGNEDPOWER(CLOSE, LONG), BinaryCombinedFactor, np.multiply, 4),
        (lambda: REF(LONG, 3), RefFactor, RefFactor._ref, 7),
        (lambda: DELAY(CLOSE, 2), RefFactor, RefFactor._ref, 2),
        (lambda: DELTA(LONG, 2), BinaryCombinedFactor, np.subtract, 6),
        (lambda: PCT_CHANGE(LONG, 1), BinaryCombinedFactor, np.subtract, 5),
        (lambda: TS_FILLNA(LONG, 0), UnaryCombinedFactor, func.fillna_value, 4),
        (lambda: TS_FILLNA(LONG, 2, "forward"), UnaryCombinedFactor, func.fillna_forward, 4),
        (lambda: TS_FILLNA(LONG, 3, "MA"), UnaryCombinedFactor, func.fillna_mean, 4),
        (lambda: DMA(LONG, 0.5), CombinedFactor, dma, 4),
        (lambda: DMA(CLOSE, LONG), CombinedFactor, dma_array, 4),
        (lambda: SMA_CN(LONG, 3, 1), CombinedFactor, dma, 4),
        (lambda: EMA_CN(CLOSE, 5), CombinedFactor, dma, 0),
    ],
)
def test_node_kind_kernel_identity_and_look_back(build, kind, kernel, shift):
    node = build()
    assert type(node) is kind
    assert node.expr[0] is kernel
    assert node.shift == shift


def test_cross_node_declares_the_consumed_value():
    node = CROSS(LONG, 10)
    assert type(node) is FixShift
    kernel, operands = node.expr
    assert kernel is func.cross
    assert operands == (LONG.expr, 10)
    assert node.shift == 5
    assert repr(node) == "cross(REF(Factor('open'), 4), 10)"
    swapped = CROSS(10, CLOSE)
    assert swapped.expr[1] == (10, CLOSE) and swapped.shift == 1


@pytest.mark.parametrize(
    "node, text",
    [
        (SIGN(CLOSE), "sign(Factor('close'))"),
        (AS_FLOAT(CLOSE > 1), "as_float(greater(Factor('close'), 1))"),
        (MAX(CLOSE, 0), "maximum(Factor('close'), 0)"),
        (MAX(0, CLOSE), "maximum(0, Factor('close'))"),
        (FMIN(CLOSE, OPEN), "fmin(Factor('close'), Factor('open'))"),
        (IF(CLOSE > OPEN, 1, 0), "where(greater(Factor('close'), Factor('open')), 1, 0)"),
        (REF(CLOSE, 1), "REF(Factor('close'), 1)"),
        (REF(REF(CLOSE, 2), 3), "REF(REF(Factor('close'), 2), 3)"),
        (REF(CLOSE, True), "REF(Factor('close'), True)"),
        (
            DELTA(CLOSE, 1) / REF(CLOSE, 1),
            "true_divide(subtract(shift(Factor('close'), 1), REF(Factor('close'), 1)), REF(Factor('close'), 1))",
        ),
        (PCT_CHANGE(CLOSE, 2), "subtract(true_divide(shift(Factor('close'), 2), REF(Factor('close'), 2)), 1)"),
        (SIGNEDPOWER(CLOSE, 2), "multiply(sign(Factor('close')), power(absolute(Factor('close')), 2))"),
        (TS_FILLNA(CLOSE, 3, "MA"), "fillna_mean(Factor('close'), 3)"),
        (DMA(CLOSE, 1), "dma(Factor('close'), 1.0)"),
        (DMA(CLOSE, OPEN), "dma_array(Factor('close'), Factor('open'))"),
    ],
)
def test_printed_forms(node, text):
    assert repr(node) == text


def test_reference_node_members():
    node = REF(LONG, 3)
    assert node._factor is LONG and node._n == 3
    kernel, (inner, n) = node.expr
    assert kernel is RefFactor._ref and n == 3
    assert inner == LONG.expr
    assert node.expr is not node.expr  # a new pair at each access
    pinned = FIX(CLOSE, "000001.XSHE")
    assert REF(pinned, 1).dependencies == [pinned]
    deps = LONG.dependencies
    assert RefFactor(LONG, 1).dependencies == deps
    assert DELAY(CLOSE, 2).__class__ is REF(CLOSE, 2).__class__
    assert vars(DELAY(CLOSE, 2)) == vars(REF(CLOSE, 2))


def test_reference_dependencies_are_the_factors_own_object():
    class Leafish(AbstractFactor):
        marker = ["sentinel"]

        @property
        def dependencies(self):
            return self.marker

        shift = 0
        expr = None

    leaf = Leafish()
    assert REF(leaf, 1).dependencies is Leafish.marker


@pytest.mark.parametrize("shift", [-1, 1.0, 1.5, 2.0, np.int64(1), NAN])
def test_ref_refuses_look_backs_that_are_not_non_negative_ints(shift):
    with pytest.raises(AssertionError) as info:
        REF(CLOSE, shift)
    assert info.value.args == ()


@pytest.mark.parametrize("shift", ["1", None])
def test_ref_look_back_that_cannot_be_compared_raises_type_error(shift):
    with pytest.raises(TypeError):
        REF(CLOSE, shift)


def test_ref_refuses_a_plain_factor_for_a_positive_look_back():
    with pytest.raises(AssertionError):
        REF(5, 1)
    with pytest.raises(AssertionError):
        RefFactor("close", 1)


def test_delta_and_pct_change_accept_zero_and_refuse_negative():
    assert DELTA(CLOSE, 0).shift == 0
    assert PCT_CHANGE(CLOSE, 0).shift == 0
    with pytest.raises(AssertionError):
        DELTA(CLOSE, -1)
    with pytest.raises(AssertionError):
        PCT_CHANGE(CLOSE, 2.0)


def test_delta_looks_ref_up_at_call_time(monkeypatch):
    calls = []
    monkeypatch.setattr(func, "REF", lambda factor, shift: calls.append(shift) or OPEN)
    DELTA(CLOSE, 3)
    PCT_CHANGE(CLOSE, 4)
    assert calls == [3, 4]


def test_operands_are_passed_unchanged_and_in_order():
    marker = object()
    node = IF(CLOSE, marker, OPEN)
    assert node._args[1] is marker
    node = MAX(0, CLOSE)
    assert node._args[0] == 0 and node._args[1] is CLOSE
    node = SIGN(5)  # a number where a node belongs is handed on unchecked
    assert node._factor == 5


@pytest.mark.parametrize(
    "nv, method, message",
    [
        (3, "mean", "TS_FILLNA: method should be one of ['value', 'forward', 'MA'], got mean"),
        (3, "ma", "TS_FILLNA: method should be one of ['value', 'forward', 'MA'], got ma"),
        (3, None, "TS_FILLNA: method should be one of ['value', 'forward', 'MA'], got None"),
        (2.5, "Forward", "TS_FILLNA: method should be one of ['value', 'forward', 'MA'], got Forward"),
        (0, "forward", "TS_FILLNA: nv should be an int greater than 0, got 0"),
        (-2, "MA", "TS_FILLNA: nv should be an int greater than 0, got -2"),
        (2.0, "MA", "TS_FILLNA: nv should be an int greater than 0, got 2.0"),
        (2.5, "forward", "TS_FILLNA: nv should be an int greater than 0, got 2.5"),
        ("3", "forward", "TS_FILLNA: nv should be an int greater than 0, got 3"),
        (np.int64(3), "MA", "TS_FILLNA: nv should be an int greater than 0, got 3"),
        (False, "MA", "TS_FILLNA: nv should be an int greater than 0, got False"),
    ],
)
def test_ts_fillna_refusals(nv, method, message):
    with pytest.raises(ValueError) as info:
        TS_FILLNA(CLOSE, nv, method)
    assert str(info.value) == message


def test_ts_fillna_acceptance():
    assert TS_FILLNA(CLOSE, 0).expr == (func.fillna_value, (CLOSE, 0))
    assert TS_FILLNA(CLOSE, "anything", "value").expr[1][1] == "anything"
    assert TS_FILLNA(CLOSE, True, "forward").expr[1][1] is True
    with pytest.raises(TypeError):
        TS_FILLNA(CLOSE, 1, ["value"])


def test_ts_fillna_reads_the_table_at_each_call(monkeypatch):
    monkeypatch.setitem(func.FILLNA_METHODS, "zero", func.fillna_value)
    assert TS_FILLNA(CLOSE, 0, "zero").expr[0] is func.fillna_value


@pytest.mark.parametrize(
    "alpha, kernel, weight",
    [
        (0.5, dma, 0.5),
        (1, dma, 1.0),
        (True, dma, 1.0),
        ("0.5", dma, 0.5),
        (np.float32(0.25), dma, 0.25),
        (-3, dma, -3.0),
    ],
)
def test_dma_weight_conversion(alpha, kernel, weight):
    node = DMA(CLOSE, alpha)
    got_kernel, (factor, got_weight) = node.expr
    assert got_kernel is kernel and factor is CLOSE
    assert type(got_weight) is float and got_weight == weight


def test_dma_with_a_node_weight_holds_the_node():
    node = DMA(CLOSE, OPEN)
    assert node.expr[0] is dma_array
    assert node._args[1] is OPEN


@pytest.mark.parametrize(
    "alpha, error", [(None, TypeError), ([0.5], TypeError), ("x", ValueError), (np.array([0.1, 0.2]), TypeError)]
)
def test_dma_weight_that_does_not_convert(alpha, error):
    with pytest.raises(error):
        DMA(CLOSE, alpha)


@pytest.mark.parametrize(
    "node, weight",
    [
        (SMA_CN(CLOSE, 3, 1), 0.3333333333333333),
        (SMA_CN(CLOSE, 2, 3), 1.5),
        (EMA_CN(CLOSE, 12), 0.15384615384615385),
        (EMA_CN(CLOSE, 1), 1.0),
        (EMA_CN(CLOSE, 0), 2.0),
    ],
)
def test_conventional_weights(node, weight):
    assert node.expr[0] is dma
    assert node.expr[1][1] == weight


def test_conventional_weights_from_nodes_choose_the_array_kernel():
    node = EMA_CN(CLOSE, OPEN)
    assert node.expr[0] is dma_array
    assert repr(node._args[1]) == "true_divide(2.0, add(Factor('open'), 1))"
    assert SMA_CN(CLOSE, OPEN, 1).expr[0] is dma_array


@pytest.mark.parametrize("build", [lambda: SMA_CN(CLOSE, 0, 1), lambda: EMA_CN(CLOSE, -1)])
def test_conventional_weights_divide_by_zero(build):
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        build()


def test_conventional_forms_call_dma_at_call_time(monkeypatch):
    seen = []
    monkeypatch.setattr(func, "DMA", lambda factor, alpha: seen.append(alpha))
    SMA_CN(CLOSE, 4, 1)
    EMA_CN(CLOSE, 3)
    assert seen == [0.25, 0.5]


def test_use_smoother_finds_the_smoothing_kernels():
    assert use_smoother(DMA(CLOSE, 0.1))
    assert use_smoother(REF(EMA_CN(CLOSE, OPEN), 2) + 1)
    assert use_smoother(FIX(SMA_CN(CLOSE, 3, 1), "000001.XSHE") * CLOSE)
    assert not use_smoother(TS_FILLNA(DELTA(CLOSE, 1), 2, "MA"))


@pytest.mark.parametrize(
    "f1, f2, shown",
    [(1, 2, "1 2"), ("a", "b", "a b"), (None, 2.5, "None 2.5")],
)
def test_cross_needs_a_node(f1, f2, shown):
    with pytest.raises(KestriumUserException) as info:
        CROSS(f1, f2)
    assert info.value.args == ("CROSS: at least one factor expected, got two number: " + shown,)


def test_building_nodes_calls_no_kernel():
    # Each kernel would fail on node operands, so building proves none ran.
    for build in (
        lambda: AS_FLOAT(CLOSE),
        lambda: CROSS(CLOSE, OPEN),
        lambda: TS_FILLNA(CLOSE, 1, "forward"),
        lambda: TS_FILLNA(CLOSE, 2, "MA"),
        lambda: DMA(CLOSE, 0.3),
        lambda: DMA(CLOSE, OPEN),
    ):
        assert isinstance(build(), AbstractFactor)
    with pytest.raises(TypeError):
        func.cross(CLOSE, OPEN)


# ---------------------------------------------------------------- values of evaluated nodes

VALUES = {
    CLOSE: np.array([-3.0, 0.0, 2.0, NAN, 4.0]),
    OPEN: np.array([1.0, 2.0, 3.0, 4.0, 5.0]),
    HIGH: np.array([3.0, 1.0, 2.0, 5.0, 4.0]),
}


@pytest.mark.parametrize(
    "node, expected",
    [
        (SIGN(CLOSE), [-1.0, 0.0, 1.0, NAN, 1.0]),
        (SIGNEDPOWER(CLOSE, 2), [-9.0, 0.0, 4.0, NAN, 16.0]),
        (SIGNEDPOWER(CLOSE, 0.5), [-np.sqrt(3.0), 0.0, np.sqrt(2.0), NAN, 2.0]),
        (SIGNEDPOWER(CLOSE, -1), [-1.0 / 3.0, NAN, 0.5, NAN, 0.25]),
        (SIGNEDPOWER(CLOSE, OPEN - 4), [-1.0 / 27.0, NAN, 0.5, NAN, 4.0]),
        (EXP(CLOSE), np.exp([-3.0, 0.0, 2.0, NAN, 4.0])),
        (MIN(CLOSE, OPEN), [-3.0, 0.0, 2.0, NAN, 4.0]),
        (FMIN(CLOSE, 1), [-3.0, 0.0, 1.0, 1.0, 1.0]),
        (FMAX(CLOSE, 1), [1.0, 1.0, 2.0, 1.0, 4.0]),
        (MAX(CLOSE, 1), [1.0, 1.0, 2.0, NAN, 4.0]),
        (EQUAL(CLOSE, CLOSE), [True, True, True, False, True]),
        (IF(CLOSE, 1, 0), [1, 0, 1, 1, 1]),  # NaN counts as true
        (IF(CLOSE > 0, OPEN, CLOSE), [-3.0, 0.0, 3.0, NAN, 5.0]),
        (REF(OPEN, 2), [1.0, 2.0, 3.0]),
        (DELAY(REF(OPEN, 1), 1), [1.0, 2.0, 3.0]),
        (DELTA(OPEN, 2), [2.0, 2.0, 2.0]),
        (DELTA(CLOSE, 0), [0.0, 0.0, 0.0, NAN, 0.0]),
        (PCT_CHANGE(OPEN, 1), [1.0, 0.5, 1.0 / 3.0, 0.25]),
        (CROSS(OPEN, 2.5), [False, True, False, False]),
        (CROSS(2.5, CLOSE), [False, False, False, False]),
        (CROSS(HIGH, REF(OPEN, 1)), [False, True, False]),
        (TS_FILLNA(CLOSE, 0), [-3.0, 0.0, 2.0, 0.0, 4.0]),
        (TS_FILLNA(CLOSE, 1, "forward"), [-3.0, 0.0, 2.0, 2.0, 4.0]),
        (TS_FILLNA(CLOSE, 2, "MA"), [-3.0, 0.0, 2.0, 2.0, 4.0]),
        (AS_FLOAT(CLOSE > 0), [0.0, 0.0, 1.0, 0.0, 1.0]),
        (DMA(OPEN, 0.5), [1.0, 1.5, 2.25, 3.125, 4.0625]),
        (DMA(OPEN, REF(OPEN, 1) / 10), [2.0, 2.2, 2.74, 3.644]),
        (EMA_CN(OPEN, 1), [1.0, 2.0, 3.0, 4.0, 5.0]),
    ],
)
def test_evaluated_values(node, expected):
    with np.errstate(divide="ignore", invalid="ignore"):
        result = evaluate(node, VALUES)
    assert len(result) == len(VALUES[OPEN]) - node.shift
    np.testing.assert_allclose(np.asarray(result, dtype=float), np.asarray(expected, dtype=float), rtol=1e-15)


def test_log_values_without_errors():
    with np.errstate(divide="ignore", invalid="ignore"):
        result = evaluate(LOG(CLOSE), {CLOSE: np.array([1.0, 0.0, -1.0, NAN])})
    np.testing.assert_array_equal(result, [0.0, -np.inf, NAN, NAN])


def test_evaluated_reference_slices_are_views_of_the_values():
    node = REF(OPEN, 2)
    result = evaluate(node, VALUES)
    assert np.shares_memory(result, VALUES[OPEN])


def test_smoothing_a_boolean_series_needs_as_float():
    with pytest.raises(ValueError):
        evaluate(DMA(CLOSE > 0, 0.5), VALUES)
    assert evaluate(DMA(AS_FLOAT(CLOSE > 0), 0.5), VALUES).dtype == np.float64
