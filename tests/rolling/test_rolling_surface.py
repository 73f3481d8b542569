"""The public surface of kestrium.rolling: names, aliases, constructors, EVERY and docstrings."""

import itertools

import numpy as np
import pytest

import kestrium
import public_names
from kestrium import interface, utils
from kestrium import rolling as r
from kestrium.interface import BinaryCombinedFactor
from kestrium.ruva import Factor
from node_evaluation import evaluate
from rolling_constructors import ONE_OPERAND, TWO_OPERAND

PUBLIC = public_names.ROLLING

ALIASES = {
    "COV": "COVARIANCE",
    "CORR": "CORRELATION",
    "SMA": "MA",
    "DECAY_LINEAR": "WMA",
    "STDDEV": "STD",
    "HHV": "TS_MAX",
    "LLV": "TS_MIN",
}

CLOSE = Factor("close")


@pytest.mark.parametrize("alias, target", sorted(ALIASES.items()))
def test_aliases_are_the_same_functions(alias, target):
    assert getattr(r, alias) is getattr(r, target)


def test_alias_keeps_the_target_s_name():
    assert r.SMA.__name__ == "MA"
    assert repr(r.DECAY_LINEAR(CLOSE, 4)) == "wma(Factor('close'), 4)"


def test_module_bindings():
    assert r.chain is itertools.chain and r.np is np
    assert r.AbstractFactor is interface.AbstractFactor
    assert r.ShiftedFactor is interface.ShiftedFactor
    assert r.BinaryCombinedFactor is interface.BinaryCombinedFactor
    assert r.rolling_window is utils.rolling_window
    for name in ("RollingWindowFactor", "CombinedRollingWindowFactor"):
        assert hasattr(r, name) and name not in r.__all__


@pytest.mark.parametrize("name", sorted(ONE_OPERAND))
def test_one_operand_constructors(name):
    kernel, summary, window_keyword = ONE_OPERAND[name]
    constructor = getattr(r, name)
    node = constructor(CLOSE, 7)
    assert type(node) is r.RollingWindowFactor
    assert node.expr == (getattr(r, kernel), (CLOSE, 7))
    assert node.shift == 6
    assert repr(node) == f"{kernel}(Factor('close'), 7)"
    keyword_node = constructor(factor=CLOSE, **{window_keyword: 7})
    assert keyword_node.expr == node.expr
    doc = constructor.__doc__
    assert doc.splitlines()[0] == summary
    assert "Parameters" in doc and "Returns" in doc and "kestrium.rolling.RollingWindowFactor" in doc
    assert "factor : kestrium.interface.AbstractFactor" in doc and f"{window_keyword} : int" in doc


@pytest.mark.parametrize("name", sorted(TWO_OPERAND))
def test_two_operand_constructors(name):
    kernel, summary, (first, second) = TWO_OPERAND[name]
    constructor = getattr(r, name)
    node = constructor(CLOSE, r.MA(CLOSE, 3), 5)
    assert type(node) is r.CombinedRollingWindowFactor
    assert node.expr[0] is getattr(r, kernel)
    assert node.shift == 2 + 5 - 1
    assert constructor(**{first: CLOSE, second: CLOSE, "window": 5}).shift == 4
    doc = constructor.__doc__
    assert doc.splitlines()[0] == summary
    assert "kestrium.rolling.CombinedRollingWindowFactor" in doc
    assert f"{first} : kestrium.interface.AbstractFactor" in doc and "window : int" in doc


def test_argmax_and_argmin_name_their_window_n():
    assert r.TS_ARGMAX(CLOSE, n=10).shift == 9
    with pytest.raises(TypeError):
        r.TS_ARGMAX(CLOSE, window=10)
    with pytest.raises(TypeError):
        r.TS_ARGMIN(CLOSE, window=10)
    assert "See also" in r.TS_ARGMAX.__doc__ and "TS_ARGMIN : vice versa" in r.TS_ARGMAX.__doc__
    assert "TS_ARGMAX : vice versa" in r.TS_ARGMIN.__doc__


@pytest.mark.parametrize("name", PUBLIC)
def test_constructors_check_their_argument_count(name):
    constructor = getattr(r, name)
    with pytest.raises(TypeError):
        constructor(CLOSE)
    with pytest.raises(TypeError):
        constructor(CLOSE, CLOSE, CLOSE, 3)


def test_class_docstrings():
    assert r.RollingWindowFactor.__doc__.splitlines()[0] == "滑动窗口因子类"
    doc = r.CombinedRollingWindowFactor.__doc__
    assert doc.splitlines()[0] == "组合滑动因子类"
    assert "args中所有参数都必须为AbstractFactor的子类对象" in doc


# ---------------------------------------------------------------- EVERY


def test_every_builds_an_equality_over_the_count():
    node = r.EVERY(CLOSE, 3)
    assert type(node) is BinaryCombinedFactor
    assert repr(node) == "equal(count(Factor('close'), 3), 3)"
    func, (count_expr, window) = node.expr
    assert func is np.equal and window == 3 and count_expr[0] is r.count
    assert node.shift == 2
    assert r.EVERY.__doc__.splitlines()[0] == "滑动计数全部为真"
    assert "kestrium.interface.BinaryCombinedFactor" in r.EVERY.__doc__


@pytest.mark.parametrize(
    "values, window, expected",
    [
        ([False, False, True, True, True, False], 3, [False, False, True, False]),
        ([False, False, True, True, True, False], 1, [False, False, True, True, True, False]),
        ([1.0, np.nan, -2.0, 0.0, 5.0], 2, [True, True, False, False]),  # NaN counts as true, 0 as false
        ([3, 1, 2, 0], 3, [True, False]),
    ],
)
def test_every_values(values, window, expected):
    flag = Factor("flag")
    got = evaluate(r.EVERY(flag, window).expr, {"flag": np.array(values)})
    assert got.dtype == np.bool_
    assert got.tolist() == expected


# ---------------------------------------------------------------- package level

PACKAGE_NAMES = [
    "CORRELATION",
    "COVARIANCE",
    "DECAY_LINEAR",
    "MA",
    "PRODUCT",
    "STDDEV",
    "SUM",
    "TS_ARGMAX",
    "TS_ARGMIN",
    "TS_MAX",
    "TS_MIN",
    "TS_RANK",
]


@pytest.mark.parametrize("name", PACKAGE_NAMES)
def test_package_re_exports(name):
    assert getattr(kestrium, name) is getattr(r, name)
    assert name in kestrium.__all__
