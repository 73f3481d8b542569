"""What a walk of an expression reports: its leaves, recursive smoothers and pinned instruments
(kestrium.utils), whether the engine's native path takes it, and the refusal of a pinned
expression holding a cross-sectional node, over the formulary, the indicators and trees made to
hold every part an expression has (calls, leaves, cross-sectional, pinned and composite nodes,
constants), shared and nested."""

import contextlib
import io

import numpy as np
import pytest

from kestrium import Factor, indicators
from kestrium.engine_v2.evaluator import _native_eligible, execute_factor
from kestrium.exception import KestriumUserException
from kestrium.fix import FIX, FixedFactor
from kestrium.func import DMA, EMA_CN, REF, SMA_CN
from kestrium.interface import (
    AbstractFactor,
    CombinedFactor,
    RuvaFactor,
    ShiftedFactor,
    UnaryCombinedFactor,
    UserDefinedRuvaFactor,
)
from kestrium.rolling import MA
from kestrium.ruva import _Factor
from kestrium.transect import CS_REGRESSION_RESIDUAL, RANK, CrossSectionalFactor, UnaryCrossSectionalFactor
from kestrium.utils import FixShift, _survey, get_fixed_order_book_ids, get_leaves, use_smoother

CLOSE, OPEN, HIGH, LOW = Factor("close"), Factor("open"), Factor("high"), Factor("low")


def reference_survey(factor):
    """The walk as the library states it, spelled plainly: depth first, operands left to right,
    each node object entered once; leaves and instruments once each by equality."""
    from kestrium._smoother import dma, dma_array

    leaves, pinned, smoother, seen = {}, {}, False, set()

    def visit(item):
        nonlocal smoother
        if isinstance(item, tuple) and len(item) == 2 and callable(item[0]):
            smoother = smoother or item[0] is dma or item[0] is dma_array
            for arg in tuple(item[1]):
                visit(arg)
            return
        if not isinstance(item, AbstractFactor) or id(item) in seen:
            return
        seen.add(id(item))
        if isinstance(item, CrossSectionalFactor):
            for sub in list(item.sub_factors):
                visit(sub)
        elif isinstance(item, FixedFactor):
            pinned.setdefault(item.order_book_id, None)
            visit(item.factor)
        elif isinstance(item, RuvaFactor):
            leaves.setdefault(item, item)
        else:
            visit(item.expr)

    visit(factor)
    return list(leaves), smoother, list(pinned)


def quietly(make):
    with contextlib.redirect_stdout(io.StringIO()):  # the industry kernels announce their source
        return make()


def indicator_lines():
    for name in indicators.__all__:
        outputs = quietly(getattr(indicators, name))
        for k, line in enumerate(outputs if isinstance(outputs, tuple) else (outputs,)):
            yield f"{name}[{k}]", line


class Mine(UserDefinedRuvaFactor):
    name = "mine"

    def execute(self, order_book_ids, start_date, end_date):
        return None


class Doubled(AbstractFactor):
    """A user's composite node: its expr is its own."""

    def __init__(self, factor):
        self._factor = factor

    expr = property(lambda self: (np.multiply, (self._factor.expr, 2)))
    shift = property(lambda self: self._factor.shift)
    dependencies = property(lambda self: list(self._factor.dependencies))


class Pinned(FixedFactor):
    """A user's own pinned class."""


def my_kernel(values):
    return values


SHARED = CLOSE - OPEN
FIRST_CLOSE = _Factor("close")  # equal to CLOSE, another object
MINE, OTHER_MINE = Mine(), Mine()

# (name, expression, leaves, uses a smoother, pinned instruments, takes the native path)
TREES = [
    ("a leaf", CLOSE, [CLOSE], False, [], True),
    ("equal leaves: the first met", FIRST_CLOSE + _Factor("close") * OPEN, [FIRST_CLOSE, OPEN], False, [], True),
    ("user leaves are kept apart", MINE + OTHER_MINE + MINE, [MINE, OTHER_MINE], False, [], False),
    ("a number alone", CombinedFactor(np.add, 1, 2.5), [], False, [], True),
    ("numpy scalars", CombinedFactor(np.add, CLOSE, np.float64(2)) * np.int64(3), [CLOSE], False, [], True),
    (
        "shared subexpressions",
        RANK(SHARED) + SHARED * FIX(SHARED, "B") + MA(SHARED, 3),
        [CLOSE, OPEN],
        False,
        ["B"],
        True,
    ),
    (
        "pinned instruments in order of appearance",
        FIX(CLOSE, "B") + FIX(OPEN + HIGH, "A") * FIX(LOW, "B"),
        [CLOSE, OPEN, HIGH, LOW],
        False,
        ["B", "A"],
        True,
    ),
    ("a smoother under a cross-section", RANK(DMA(CLOSE, 0.5)) + OPEN, [CLOSE, OPEN], True, [], True),
    ("a smoother under a pin", FIX(EMA_CN(HIGH, 5), "A") - LOW, [HIGH, LOW], True, ["A"], True),
    ("a smoother with a node weight", DMA(CLOSE, OPEN / HIGH), [CLOSE, OPEN, HIGH], True, [], True),
    ("nested smoothers", SMA_CN(REF(EMA_CN(CLOSE, 3), 2), 5, 1), [CLOSE], True, [], True),
    (
        "cross-sections of several operands, nested",
        CS_REGRESSION_RESIDUAL(RANK(HIGH), LOW - CLOSE) * OPEN,
        [HIGH, LOW, CLOSE, OPEN],
        False,
        [],
        True,
    ),
    ("composite nodes of every class", ShiftedFactor(UnaryCombinedFactor(np.abs, LOW), 2), [LOW], False, [], True),
    ("the look-back wrapper", FixShift(HIGH - OPEN, 3) + CLOSE, [HIGH, OPEN, CLOSE], False, [], True),
    ("a user's composite node", Doubled(HIGH + LOW) - CLOSE, [HIGH, LOW, CLOSE], False, [], True),
    (
        "a composite node inside a call made by hand",
        CombinedFactor(np.add, (np.multiply, (OPEN - CLOSE, 2)), HIGH),
        [OPEN, CLOSE, HIGH],
        False,
        [],
        True,
    ),
    (
        "a pair that is no call is a constant",
        CombinedFactor(np.add, CLOSE, (1, (OPEN,))),
        [CLOSE],
        False,
        [],
        False,
    ),
    ("a tuple of three is a constant", CombinedFactor(np.add, CLOSE, (1, OPEN, 2)), [CLOSE], False, [], True),
    ("other constants", CombinedFactor(np.add, CLOSE, "text", None, [OPEN]), [CLOSE], False, [], True),
    ("a user's kernel", CombinedFactor(my_kernel, HIGH) + OPEN, [HIGH, OPEN], False, [], False),
    (
        "a user's cross-sectional kernel",
        UnaryCrossSectionalFactor(my_kernel, CLOSE) + OPEN,
        [CLOSE, OPEN],
        False,
        [],
        False,
    ),
    ("a user's pinned class", Pinned(HIGH, "A") + CLOSE, [HIGH, CLOSE], False, ["A"], False),
]


@pytest.mark.parametrize("name, factor, leaves, smoother, pinned, native", TREES, ids=[t[0] for t in TREES])
def test_walk_of_trees_holding_every_part(name, factor, leaves, smoother, pinned, native):
    assert [id(leaf) for leaf in get_leaves(factor)] == [id(leaf) for leaf in leaves]
    assert use_smoother(factor) is smoother
    assert get_fixed_order_book_ids(factor, ["000001.XSHE"]) == pinned
    assert tuple(_survey(factor)) == reference_survey(factor)
    assert _native_eligible(factor) is native


def test_walk_of_the_formulary_and_the_indicators(formulary):
    expressions = list(quietly(formulary.ALPHAS).items()) + list(indicator_lines())
    assert expressions
    for name, factor in expressions:
        surveyed = _survey(factor)
        assert tuple(surveyed) == reference_survey(factor), name
        assert surveyed.leaves and all(isinstance(leaf, RuvaFactor) for leaf in surveyed.leaves), name
        assert _native_eligible(factor), name


def test_walk_of_a_deep_expression():
    # The walk keeps its own stack: an expression deeper than any call stack is walked whole.
    node = CLOSE
    for k in range(3000):
        node = CombinedFactor(np.add, (np.multiply, (node.expr if k else node, 1.0)), OPEN if k % 2 else HIGH)
    assert [id(leaf) for leaf in get_leaves(node)] == [id(CLOSE), id(HIGH), id(OPEN)]


class NoExpr(AbstractFactor):
    shift = 0


class NoOperands(CrossSectionalFactor):
    shift = 0


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: NoExpr() + CLOSE, NotImplementedError),  # a node without an expr
        (lambda: CombinedFactor(np.add, CLOSE, (np.negative, 5)), TypeError),  # operands that are no sequence
        (lambda: NoOperands() + CLOSE, NotImplementedError),  # a cross-section without operands
    ],
)
def test_walk_errors_come_from_the_node(make, error):
    with pytest.raises(error):
        get_leaves(make())


@pytest.mark.parametrize(
    "make, refused",
    [
        (lambda: MA(RANK(CLOSE), 3), True),
        (lambda: CLOSE * REF(RANK(OPEN) + 1, 1), True),
        (lambda: CS_REGRESSION_RESIDUAL(CLOSE, OPEN) - 1, True),
        (lambda: MA(CLOSE, 3) + OPEN, False),
    ],
)
def test_pinned_expression_of_an_instrument_not_evaluated(fake_market, fake_ids, make, refused):
    pinned = FIX(make(), fake_ids[5])
    if refused:
        with pytest.raises(KestriumUserException, match="FIX: .* holds a cross-sectional factor"):
            execute_factor(pinned, fake_ids[:3], fake_market.dates[0], fake_market.dates[9])
    else:
        got = execute_factor(pinned, fake_ids[:3], fake_market.dates[0], fake_market.dates[9])
        assert list(got.columns) == fake_ids[:3]
