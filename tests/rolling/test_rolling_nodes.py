"""Rolling node classes: look-back accounting, operand alignment, expressions, reprs, dependencies."""

import numpy as np
import pytest

from kestrium import func
from kestrium import rolling as r
from kestrium.interface import AbstractFactor, BinaryCombinedFactor, ShiftedFactor
from kestrium.rolling import CombinedRollingWindowFactor, RollingWindowFactor
from kestrium.ruva import Factor
from node_evaluation import evaluate

CLOSE = Factor("close")
OPEN = Factor("open")


@pytest.fixture
def prices():
    rng = np.random.default_rng(0)
    days = 40
    return {"close": 10 + rng.standard_normal(days).cumsum(), "open": 10 + rng.standard_normal(days).cumsum()}


class Leaf(AbstractFactor):
    """A leaf-like node with a chosen look-back and a fixed dependencies object."""

    def __init__(self, name, shift=0, deps=None):
        self.name, self._shift, self._deps = name, shift, deps if deps is not None else (name,)

    @property
    def expr(self):
        return self

    @property
    def shift(self):
        return self._shift

    @property
    def dependencies(self):
        return self._deps

    def __repr__(self):
        return f"Leaf({self.name!r})"


# ---------------------------------------------------------------- one operand


def test_one_operand_node():
    node = r.MA(CLOSE, 5)
    assert isinstance(node, RollingWindowFactor) and isinstance(node, AbstractFactor)
    assert node.shift == 4
    func, args = node.expr
    assert func is r.ma and args == (CLOSE, 5) and args[0] is CLOSE
    assert repr(node) == "ma(Factor('close'), 5)"
    assert node.dependencies == [CLOSE]
    assert (node._func, node._factor, node._window) == (r.ma, CLOSE, 5)


def test_nested_windows_add_look_backs(prices):
    inner = r.MA(CLOSE, 3)
    node = r.STD(inner, 5)
    assert node.shift == 6
    values = evaluate(node.expr, prices)
    assert len(values) == len(prices["close"]) - node.shift
    np.testing.assert_array_equal(values, r.std(r.ma(prices["close"], 3), 5))
    assert repr(node) == "std(ma(Factor('close'), 3), 5)"


def test_window_of_one_keeps_the_operand_look_back(prices):
    node = r.SUM(r.MA(CLOSE, 4), 1)
    assert node.shift == 3
    assert len(evaluate(node.expr, prices)) == len(prices["close"]) - 3


def test_shift_is_read_through_the_operand_every_time():
    leaf = Leaf("x", shift=2)
    node = r.MA(leaf, 3)
    assert node.shift == 4
    leaf._shift = 5
    assert node.shift == 7


def test_dependencies_are_the_operand_s_own_object():
    deps = ("a", "b")
    assert r.MA(Leaf("x", deps=deps), 3).dependencies is deps


def test_expr_is_built_on_every_read():
    node = r.MA(CLOSE, 5)
    assert node.expr == node.expr and node.expr is not node.expr


def test_window_reaches_the_node_unconverted():
    node = r.MA(CLOSE, True)
    assert node.expr[1][1] is True
    assert repr(node) == "ma(Factor('close'), True)"
    assert node.shift == 0


# ---------------------------------------------------------------- several operands


def test_operands_of_equal_look_back_are_stored_unwrapped():
    node = r.COVARIANCE(CLOSE, OPEN, 5)
    assert isinstance(node, CombinedRollingWindowFactor)
    assert node._factors[0] is CLOSE and node._factors[1] is OPEN
    assert node.shift == 4
    assert node.expr == (r.covariance, (5, CLOSE, OPEN))
    assert repr(node) == "covariance(Factor('close'), Factor('open'))"


def test_operand_of_smaller_look_back_is_wrapped():
    ma3 = r.MA(CLOSE, 3)
    node = CombinedRollingWindowFactor(r.correlation, 10, ma3, CLOSE)
    first, second = node._factors
    assert first is ma3
    assert isinstance(second, ShiftedFactor) and second.shift == 2 and second._factor is CLOSE
    assert node.shift == 11
    func, args = node.expr
    assert func is r.correlation
    assert args == (10, ma3.expr, second.expr)
    assert repr(node) == "correlation(ma(Factor('close'), 3), shift(Factor('close'), 2))"


def test_aligned_operands_reach_the_kernel_with_equal_length(prices):
    node = r.COVARIANCE(r.MA(CLOSE, 5), CLOSE, 10)
    assert node.shift == 13
    values = evaluate(node.expr, prices)
    close = prices["close"]
    assert len(values) == len(close) - 13
    np.testing.assert_array_equal(values, r.covariance(10, r.ma(close, 5), close[4:]))


def test_the_same_operand_twice_stays_twice():
    node = r.CORRELATION(CLOSE, CLOSE, 3)
    assert node._factors == [CLOSE, CLOSE]
    assert node.expr[1] == (3, CLOSE, CLOSE)
    assert node.dependencies == [CLOSE, CLOSE]


def test_combined_dependencies_are_a_new_list_in_operand_order():
    a, b = Leaf("a", deps=("a1", "a2")), Leaf("b", deps=iter(["b1"]))
    node = CombinedRollingWindowFactor(r.covariance, 2, a, b)
    deps = node.dependencies
    assert deps == ["a1", "a2", "b1"] and isinstance(deps, list)


def test_combined_look_back_is_fixed_at_construction():
    leaf = Leaf("x", shift=1)
    node = CombinedRollingWindowFactor(r.covariance, 4, leaf, CLOSE)
    leaf._shift = 9
    assert node.shift == 4


def test_three_operands_align_to_the_largest_look_back():
    a, b, c = Leaf("a", 0), Leaf("b", 3), Leaf("c", 1)
    node = CombinedRollingWindowFactor(lambda w, *xs: None, 2, a, b, c)
    assert [f.shift for f in node._factors] == [3, 3, 3]
    assert node._factors[1] is b
    assert node.shift == 4


def test_regression_gives_the_regressor_to_the_kernel_first(prices):
    node = r.TS_REGRESSION(CLOSE, OPEN, 6)
    assert node._factors == [OPEN, CLOSE]
    assert repr(node) == "regression(Factor('open'), Factor('close'))"
    assert node.dependencies == [OPEN, CLOSE]
    np.testing.assert_array_equal(evaluate(node.expr, prices), r.regression(6, prices["open"], prices["close"]))


def test_regression_example():
    data = {"y": np.array([2.0, 4, 6, 9]), "x": np.array([1.0, 2, 3, 4])}
    y, x = Factor("y"), Factor("x")
    np.testing.assert_allclose(evaluate(r.TS_REGRESSION(y, x, 4).expr, data), [2.3])
    np.testing.assert_allclose(evaluate(r.TS_REGRESSION(x, y, 4).expr, data), [0.429907], rtol=1e-5)


# ---------------------------------------------------------------- failures


@pytest.mark.parametrize(
    "build",
    [
        lambda: RollingWindowFactor(r.ma, 3, 1.5),
        lambda: r.MA(np.arange(3.0), 3),
        lambda: r.TS_SKEW(20, CLOSE),  # arguments swapped: the number lands in the operand's place
        lambda: CombinedRollingWindowFactor(r.covariance, 3, CLOSE, 2.0),
        lambda: r.CORRELATION("close", CLOSE, 3),
        lambda: r.EVERY(3, 3),
    ],
)
def test_operands_that_are_not_nodes_fail_the_bare_assertion(build):
    with pytest.raises(AssertionError) as info:
        build()
    assert info.value.args == ()


def test_combined_node_without_operands():
    with pytest.raises(ValueError):
        CombinedRollingWindowFactor(r.covariance, 3)
    with pytest.raises(ValueError):
        CombinedRollingWindowFactor(func=r.covariance, window=3)


@pytest.mark.parametrize("window", [0, -1, False, 2.0, 3.5, np.int64(3), "5", None])
@pytest.mark.parametrize(
    "build",
    [
        lambda w: r.MA(CLOSE, w),
        lambda w: RollingWindowFactor(r.ma, w, CLOSE),
        lambda w: r.CORRELATION(CLOSE, OPEN, w),
        lambda w: CombinedRollingWindowFactor(r.covariance, w, CLOSE),
        lambda w: r.EVERY(CLOSE, w),
    ],
)
def test_windows_that_are_not_positive_ints_are_refused(window, build):
    # A window below 1 would report a look-back the kernel does not consume.
    with pytest.raises(ValueError, match="window") as info:
        build(window)
    assert repr(window) in str(info.value)


LIMIT = 2**62  # the longest look-back a node may have


@pytest.mark.parametrize(
    "build, named",
    [
        (lambda: r.MA(CLOSE, 2**63 - 1), "window 9223372036854775807"),
        (lambda: r.MA(CLOSE, 2**64), "window 18446744073709551616"),
        (lambda: r.MA(CLOSE, LIMIT + 2), "window 4611686018427387906"),
        (lambda: r.MA(r.MA(CLOSE, 3), LIMIT), "window 4611686018427387904"),
        (lambda: RollingWindowFactor(r.ma, LIMIT, r.MA(CLOSE, 3)), "window 4611686018427387904"),
        (lambda: r.CORRELATION(CLOSE, r.MA(OPEN, 3), LIMIT), "window 4611686018427387904"),
        (lambda: CombinedRollingWindowFactor(r.covariance, 2**70, CLOSE), "window 1180591620717411303424"),
        (lambda: func.REF(CLOSE, LIMIT + 1), "shift 4611686018427387905"),
        (lambda: func.REF(r.MA(CLOSE, 2), LIMIT), "shift 4611686018427387904"),
        (lambda: ShiftedFactor(r.MA(CLOSE, 2), LIMIT), "n 4611686018427387904"),
    ],
)
def test_look_backs_that_cannot_be_evaluated_are_refused_when_built(build, named):
    # They used to build and then fail in evaluation: an overflowing look-back (an all-NaN table
    # reported as a result) or an opaque cast error.
    with pytest.raises(ValueError, match=named + " is too large"):
        build()


def test_the_longest_look_back_builds():
    assert r.MA(CLOSE, LIMIT + 1).shift == LIMIT
    assert r.MA(r.MA(CLOSE, 2), LIMIT).shift == LIMIT
    assert func.REF(CLOSE, LIMIT).shift == LIMIT
    assert ShiftedFactor(r.MA(CLOSE, 2), LIMIT - 1).shift == LIMIT


def test_bad_arguments_raise_type_error():
    with pytest.raises(TypeError):
        RollingWindowFactor(r.ma, 3)
    with pytest.raises(TypeError):
        RollingWindowFactor(r.ma, 3, CLOSE, 4)
    with pytest.raises(TypeError):
        RollingWindowFactor(r.ma, 3, operand=CLOSE)
    with pytest.raises(TypeError):
        CombinedRollingWindowFactor(r.covariance, 3, CLOSE, factor=OPEN)


def test_keyword_arguments():
    node = RollingWindowFactor(func=r.ma, window=3, factor=CLOSE)
    assert repr(node) == "ma(Factor('close'), 3)"
    node = CombinedRollingWindowFactor(r.covariance, 3, CLOSE, OPEN)
    assert node.shift == 2


def test_properties_are_read_only():
    node = r.MA(CLOSE, 3)
    for name in ("expr", "shift", "dependencies"):
        with pytest.raises(AttributeError):
            setattr(node, name, 1)


# ---------------------------------------------------------------- use as base classes


def test_user_window_operator_with_its_own_kernel(prices):
    def spread(x, n):
        return r.ts_max(x, n) - r.ts_min(x, n)

    node = RollingWindowFactor(spread, 4, CLOSE)
    assert repr(node) == "spread(Factor('close'), 4)" and node.shift == 3
    np.testing.assert_array_equal(
        evaluate(node.expr, prices), r.ts_max(prices["close"], 4) - r.ts_min(prices["close"], 4)
    )


def test_subclasses_may_skip_the_base_initialiser():
    class Doubled(RollingWindowFactor):
        def __init__(self, factor, window):
            self._func, self._factor, self._window = r.sum, factor, 2 * window

    node = Doubled(CLOSE, 3)
    assert node.shift == 5 and repr(node) == "sum(Factor('close'), 6)"

    class Pair(CombinedRollingWindowFactor):
        def __init__(self, a, b):
            CombinedRollingWindowFactor.__init__(self, r.covariance, 5, a, b)

    assert Pair(r.MA(CLOSE, 2), OPEN).shift == 5


def test_nodes_combine_with_arithmetic_and_hash_by_identity():
    node = r.MA(CLOSE, 5)
    other = r.MA(CLOSE, 5)
    assert isinstance(node == other, BinaryCombinedFactor)
    assert isinstance(node / r.STD(CLOSE, 5), BinaryCombinedFactor)
    assert len({node, other}) == 2
    assert (node - CLOSE).shift == 4
