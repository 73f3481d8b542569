"""Pinned factors: FIX and FixedFactor of kestrium.fix."""

import numpy as np
import pytest

import kestrium.fix as fix_module
from kestrium import Factor
from kestrium.fix import FIX, FixedFactor
from kestrium.func import IF, REF, SIGN
from kestrium.interface import AbstractFactor, BinaryCombinedFactor, RuvaFactor
from kestrium.utils import get_fixed_order_book_ids, get_leaves

CLOSE = Factor("close")


def test_module_surface():
    assert fix_module.AbstractFactor is AbstractFactor
    assert FixedFactor.__bases__ == (AbstractFactor,)


def test_node_protocol():
    node = FIX(CLOSE, "000001.XSHE")
    assert type(node) is FixedFactor
    assert node.factor is CLOSE and node.order_book_id == "000001.XSHE"
    assert node.expr is node
    assert node.dependencies == [node] and node.dependencies[0] is node
    assert node.dependencies is not node.dependencies  # a new list at each access
    assert repr(node) == "FIX(Factor('close'), 000001.XSHE)"
    assert str(node) == repr(node)


@pytest.mark.parametrize(
    "factor, shift",
    [(CLOSE, 0), (REF(CLOSE, 3), 3), (REF(REF(CLOSE, 2), 1) - CLOSE, 3)],
)
def test_shift_is_the_pinned_factors(factor, shift):
    assert FIX(factor, "000001.XSHE").shift == shift


def test_shift_is_read_anew_from_the_factor():
    class Growing(RuvaFactor):  # a leaf whose look-back can change
        look_back = 2

        @property
        def shift(self):
            return self.look_back

    leaf = Growing()
    node = FIX(leaf, "000001.XSHE")
    assert node.shift == 2
    leaf.look_back = 5
    assert node.shift == 5


def test_identity_hash_and_equality_builds_a_node():
    first = FIX(CLOSE, "000001.XSHE")
    second = FIX(CLOSE, "000001.XSHE")
    assert hash(first) == id(first)
    assert hash(first) != hash(second)
    assert len({first, second}) == 2
    assert {first: 1}.get(second) is None
    comparison = first == second
    assert isinstance(comparison, BinaryCombinedFactor)


def test_building_over_a_pinned_node_is_allowed():
    pinned = FIX(CLOSE, "000001.XSHE")
    combined = pinned + 1
    assert pinned in combined.dependencies
    assert REF(pinned, 2).dependencies == [pinned]


@pytest.mark.parametrize(
    "make_factor, shown",
    [
        (lambda p: p, "FIX(Factor('close'), 000001.XSHE)"),
        (lambda p: REF(p, 1), "REF(FIX(Factor('close'), 000001.XSHE), 1)"),
        (lambda p: CLOSE - p, "subtract(Factor('close'), FIX(Factor('close'), 000001.XSHE))"),
        (lambda p: IF(CLOSE > 1, SIGN(p), 0), None),
    ],
    ids=["pinned", "reference", "arithmetic", "deep"],
)
def test_pinning_again_is_refused_with_the_arguments_text(make_factor, shown):
    factor = make_factor(FIX(CLOSE, "000001.XSHE"))
    with pytest.raises(ValueError) as info:
        FIX(factor, "000002.XSHE")
    assert str(info.value) == f"FIX: factor {shown or factor} is already fixed"


def test_a_subclass_of_the_pinned_class_counts_as_pinned():
    class MyPin(FixedFactor):
        pass

    with pytest.raises(ValueError, match="already fixed"):
        FIX(MyPin(CLOSE, "000001.XSHE") * 2, "000002.XSHE")


def test_the_class_itself_does_not_refuse():
    inner = FixedFactor(CLOSE, "000001.XSHE")
    outer = FixedFactor(inner, "000002.XSHE")
    assert outer.factor is inner


def test_instrument_and_factor_are_stored_unchecked():
    node = FIX(CLOSE, 12345)
    assert node.order_book_id == 12345
    with pytest.raises(AttributeError):
        FIX(3.0, "000001.XSHE")  # a plain number has no dependencies


def test_arguments():
    node = FIX(order_book_id="000001.XSHE", factor=CLOSE)
    assert node.factor is CLOSE
    assert FixedFactor(factor=CLOSE, order_book_id="x").order_book_id == "x"
    for call in (lambda: FIX(CLOSE), lambda: FIX(CLOSE, "a", "b"), lambda: FIX(CLOSE, instrument="a")):
        with pytest.raises(TypeError):
            call()


def test_utilities_reach_through_pinned_nodes():
    open_ = Factor("open")
    expression = CLOSE / FIX(open_, "000300.XSHG") + FIX(CLOSE, "000001.XSHE")
    assert get_fixed_order_book_ids(expression, ["000001.XSHE"]) == ["000300.XSHG", "000001.XSHE"]
    assert set(get_leaves(expression)) == {CLOSE, open_}


def test_docstrings_are_chinese():
    assert "固定" in FixedFactor.__doc__ and "FIX(Factor('close'), 000001.XSHE)" in FixedFactor.__doc__
    assert "Parameters" in FIX.__doc__ and "kestrium.fix.FixedFactor" in FIX.__doc__
    assert "order_book_id : str" in FIX.__doc__


def test_values_are_served_from_the_context_under_the_node():
    pinned = FIX(CLOSE, "000001.XSHE")
    expression = CLOSE - pinned
    func, (left, right) = expression.expr
    context = {CLOSE: np.array([3.0, 4.0]), pinned: np.array([1.0, 1.0])}
    assert right is pinned
    np.testing.assert_array_equal(func(context[left], context[right]), [2.0, 3.0])
