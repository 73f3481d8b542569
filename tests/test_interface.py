"""Node base classes: operators, alignment, reprs, dependencies and hashing."""

import operator

import numpy as np
import pytest

from kestrium.interface import (
    AbstractFactor,
    BinaryCombinedFactor,
    CombinedFactor,
    RuvaFactor,
    ShiftedFactor,
    UnaryCombinedFactor,
    UserDefinedRuvaFactor,
    drop_first,
    true_divide,
)
from kestrium.ruva import Factor
from kestrium.utils import FixShift
from node_evaluation import evaluate

CLOSE = Factor("close")
OPEN = Factor("open")


class Lagged(AbstractFactor):
    """A minimal node with a look-back of its own, as operator modules build them."""

    def __init__(self, factor, n):
        self.factor, self.n = factor, n

    @property
    def expr(self):
        return (lambda v, n: v[n:]), (self.factor.expr, self.n)

    @property
    def shift(self):
        return self.factor.shift + self.n

    @property
    def dependencies(self):
        return self.factor.dependencies

    def __repr__(self):
        return f"LAG({self.factor!r}, {self.n})"


BINARY = [
    (operator.add, "add"),
    (operator.sub, "subtract"),
    (operator.mul, "multiply"),
    (operator.truediv, "true_divide"),
    (operator.pow, "power"),
    (operator.lt, "less"),
    (operator.le, "less_equal"),
    (operator.gt, "greater"),
    (operator.ge, "greater_equal"),
    (operator.eq, "equal"),
    (operator.ne, "not_equal"),
    (operator.and_, "logical_and"),
    (operator.or_, "logical_or"),
]
SWAPPED = {
    "less": "greater",
    "less_equal": "greater_equal",
    "greater": "less",
    "greater_equal": "less_equal",
    "equal": "equal",
    "not_equal": "not_equal",
}


@pytest.mark.parametrize("op,name", BINARY)
def test_binary_operators_build_named_nodes_on_both_sides(op, name):
    lagged = Lagged(OPEN, 2)
    node = op(lagged, CLOSE)
    assert isinstance(node, BinaryCombinedFactor)
    assert repr(node) == f"{name}(LAG(Factor('open'), 2), shift(Factor('close'), 2))"
    assert node.shift == 2
    with_number = op(lagged, 3)
    assert repr(with_number) == f"{name}(LAG(Factor('open'), 2), 3)"
    reflected = op(3, lagged)
    # A number on the left: arithmetic keeps it on the left, comparisons swap.
    if name in SWAPPED:
        assert repr(reflected) == f"{SWAPPED[name]}(LAG(Factor('open'), 2), 3)"
    else:
        assert repr(reflected) == f"{name}(3, LAG(Factor('open'), 2))"
    assert reflected.shift == 2


def test_arithmetic_values_align_at_the_end():
    data = {"close": np.array([1.0, 2.0, 4.0, 8.0]), "open": np.array([1.0, 1.0, 2.0, 0.0])}
    node = (CLOSE - Lagged(CLOSE, 1)) / Lagged(CLOSE, 1)
    assert repr(node) == (
        "true_divide(subtract(shift(Factor('close'), 1), LAG(Factor('close'), 1)), LAG(Factor('close'), 1))"
    )
    values = evaluate(node.expr, data)
    # Only shift-many values are dropped from the longer operand.
    np.testing.assert_array_equal(values, [0.0, 0.0, 0.0])
    with np.errstate(all="ignore"):
        np.testing.assert_array_equal(evaluate((1 / OPEN).expr, data), [1.0, 1.0, 0.5, np.inf])
    np.testing.assert_array_equal(evaluate((2 - CLOSE).expr, data), [1.0, 0.0, -2.0, -6.0])
    np.testing.assert_array_equal(evaluate((CLOSE**2).expr, data), [1.0, 4.0, 16.0, 64.0])
    np.testing.assert_array_equal(evaluate((0 < OPEN).expr, data), [True, True, True, False])


def test_logical_operators_treat_floats_as_truth_values():
    data = {"close": np.array([0.0, 0.5, 2.0, np.nan]), "open": np.array([1.0, 0.0, 3.0, 0.0])}
    np.testing.assert_array_equal(evaluate((CLOSE & OPEN).expr, data), [False, False, True, False])
    np.testing.assert_array_equal(evaluate((CLOSE | OPEN).expr, data), [True, True, True, True])


def test_abs_and_unary_nodes_keep_the_operand_shift():
    node = abs(Lagged(CLOSE, 3))
    assert isinstance(node, UnaryCombinedFactor)
    assert repr(node) == "absolute(LAG(Factor('close'), 3))"
    assert node.shift == 3
    extra = UnaryCombinedFactor(np.round, CLOSE, 2)
    assert repr(extra) == "round(Factor('close'), 2)"
    assert evaluate(extra.expr, {"close": np.array([1.234])})[0] == 1.23


def test_combined_factor_aligns_every_node_operand():
    node = CombinedFactor(np.where, CLOSE > 0, Lagged(OPEN, 2), 0.0)
    assert node.shift == 2
    assert repr(node) == "where(shift(greater(Factor('close'), 0), 2), LAG(Factor('open'), 2), 0.0)"
    data = {"close": np.array([1.0, -1.0, 1.0, -1.0]), "open": np.array([5.0, 6.0, 7.0, 8.0])}
    np.testing.assert_array_equal(evaluate(node.expr, data), [7.0, 0.0])


def test_shifted_factor_drops_leading_values():
    node = ShiftedFactor(CLOSE, 2)
    assert node.shift == 2 and repr(node) == "shift(Factor('close'), 2)"
    np.testing.assert_array_equal(evaluate(node.expr, {"close": np.arange(5.0)}), [2.0, 3.0, 4.0])
    assert drop_first(3.5, 2) == 3.5  # a plain number stands for every element


def test_fix_shift_adds_look_back_only():
    inner = CombinedFactor(np.add, CLOSE, OPEN)
    node = FixShift(inner, 1)
    assert node.shift == 1 and node.expr == inner.expr and repr(node) == repr(inner)
    assert (node + CLOSE).shift == 1


def test_dependencies_chain_operands_and_are_reusable():
    node = (CLOSE + OPEN) * Lagged(CLOSE, 1)
    deps = node.dependencies
    assert list(deps) == [CLOSE, OPEN, CLOSE]
    assert set(deps) == {CLOSE, OPEN}  # iterable more than once
    assert RuvaFactor.dependencies.fget(CLOSE) == [CLOSE]


@pytest.mark.parametrize(
    "build",
    [
        lambda: (CLOSE + OPEN) * Lagged(CLOSE, 1),
        lambda: abs(Lagged(CLOSE, 2) - 1),
        lambda: ShiftedFactor(CLOSE / OPEN, 3),
    ],
)
def test_structure_read_again_is_the_same_and_goes_with_the_node(build):
    import gc
    import weakref

    from kestrium import interface

    gc.collect()
    kept = len(interface._KEPT)

    def outline(expr):
        if isinstance(expr, tuple):
            return tuple(outline(e) for e in expr)
        return getattr(expr, "__name__", expr) if callable(expr) else expr

    node, twin = build(), build()  # built alike: equal structures, never shared
    assert outline(node.expr) == outline(twin.expr) and node.expr is node.expr
    deps = node.dependencies
    deps.append(OPEN)  # the caller's own list
    assert node.dependencies == twin.dependencies and node.dependencies is not node.dependencies
    assert len(node.dependencies) == len(deps) - 1
    assert vars(node) == vars(build())  # nothing stored on the node
    gone = weakref.ref(node)
    del node, twin, deps
    gc.collect()
    assert gone() is None and len(interface._KEPT) == kept


def test_nodes_hash_by_identity_and_leaves_by_name():
    a, b = CLOSE + 1, CLOSE + 1
    assert len({a, b}) == 2 and {a: 1}[a] == 1
    assert hash(CLOSE) == hash("close")


def test_true_divide_keeps_its_name_and_ieee_rules():
    assert true_divide.__name__ == "true_divide"
    with np.errstate(all="ignore"):
        np.testing.assert_array_equal(true_divide(np.array([1.0, 0.0, -1.0]), 0.0), [np.inf, np.nan, -np.inf])


def test_user_defined_leaf_is_a_hashable_ruva_leaf():
    class Mine(UserDefinedRuvaFactor):
        name = "mine"

        def execute(self, order_book_ids, start_date, end_date):
            return None

    leaf = Mine()
    assert leaf.expr is leaf and leaf.shift == 0 and list(leaf.dependencies) == [leaf]
    assert {leaf: 1}[leaf] == 1
    assert repr(leaf) == "Mine('mine')"
    assert repr(leaf + 1) == "add(Mine('mine'), 1)"


@pytest.mark.parametrize("n", [1.5, 2.0, "1", None, -1])
def test_shifted_factor_refuses_what_is_not_a_look_back(n):
    with pytest.raises(ValueError, match=r"ShiftedFactor: n must be an int of at least 0, got " + repr(n)):
        ShiftedFactor(CLOSE, n)


def test_shifted_factor_takes_integer_types():
    node = ShiftedFactor(Lagged(CLOSE, 2), np.int64(3))
    assert node.shift == 5 and type(node.shift) is int
