"""Cross-sectional node classes and the operator constructors of kestrium.transect."""

import functools
import math

import numpy as np
import pandas as pd
import pytest

import kestrium.transect as transect
from kestrium import Factor
from kestrium.interface import AbstractFactor
from kestrium.transect import (
    BOTTOM,
    CS_FILLNA,
    CS_REGRESSION_RESIDUAL,
    CS_ZSCORE,
    DEMEAN,
    INDUSTRY_NEUTRALIZE,
    QUANTILE,
    RANK,
    SCALE,
    TOP,
    CombinedCrossSectionalFactor,
    CrossSectionalFactor,
    UnaryCrossSectionalFactor,
)
from kestrium.utils import get_leaves, is_transect


class Lookback(AbstractFactor):
    """A stand-in operand with a given look-back."""

    def __init__(self, shift, name="x"):
        self._shift = shift
        self._name = name

    @property
    def shift(self):
        return self._shift

    @property
    def expr(self):
        return self

    @property
    def dependencies(self):
        return [self]

    def __repr__(self):
        return f"Lookback({self._name})"


def cummin(df, **kwargs):
    return df.cummin(axis=1, **kwargs)


def add(*dfs):
    return sum(dfs[1:], dfs[0])


CLOSE, OPEN = Factor("close"), Factor("open")


# ---------------------------------------------------------------- module surface


def test_module_bindings_and_public_names():
    assert transect.np is np and transect.pd is pd
    assert transect.AbstractFactor is AbstractFactor
    assert transect.partial is functools.partial
    import collections

    assert transect.defaultdict is collections.defaultdict


def test_kernel_names_and_defaults():
    for name in [
        "rank",
        "scale",
        "demean",
        "zscore",
        "quantile",
        "top",
        "bottom",
        "industry_neutralize",
        "regression",
        "fillna",
        "cut_wrapper",
    ]:
        assert getattr(transect, name).__name__ == name
    df = pd.DataFrame([[1.0, -3.0, 2.0, 4.0, 5.0, 6.0]])
    pd.testing.assert_frame_equal(transect.scale(df), transect.scale(df, to=1))
    pd.testing.assert_frame_equal(transect.quantile(df), transect.quantile(df, bins=5, ascending=True))
    pd.testing.assert_frame_equal(transect.top(df), transect.top(df, threshold=50, pct=False))


@pytest.mark.parametrize(
    "func, title",
    [
        (transect.rank, "横截面排名"),
        (RANK, "横截面排名"),
        (transect.scale, "横截面缩放函数"),
        (SCALE, "横截面缩放"),
        (transect.demean, "横截面去平均函数"),
        (DEMEAN, "横截面去平均"),
        (transect.zscore, "横截面z-score函数"),
        (CS_ZSCORE, "横截面z-score"),
        (QUANTILE, "横截面分位数"),
        (transect.quantile, "横截面分为数函数"),
        (TOP, "横截面截取排名最高（顶部）"),
        (transect.top, "横截面截取排名最高（顶部）函数"),
        (BOTTOM, "横截面截取排名最低（底部）"),
        (transect.bottom, "横截面截取排名最低（底部）函数"),
    ],
)
def test_docstring_layout(func, title):
    doc = func.__doc__
    assert doc.startswith("\n    " + title + "\n")
    assert "    Parameters\n    ----------\n" in doc
    assert "    Returns\n    -------\n" in doc


def test_class_docstrings():
    assert CrossSectionalFactor.__doc__ == "基础横截面因子抽象类"
    assert UnaryCrossSectionalFactor.__doc__.startswith("单元横截面因子类")
    assert "CrossSectional(cummin, Factor('close'))" in UnaryCrossSectionalFactor.__doc__
    assert CombinedCrossSectionalFactor.__doc__.startswith("组合多个因子为新的横截面因子类")
    assert transect.cut_wrapper.__doc__ is None


# ---------------------------------------------------------------- CrossSectionalFactor


def test_bare_cross_sectional_factor():
    node = CrossSectionalFactor()
    with pytest.raises(NotImplementedError):
        node.sub_factors
    with pytest.raises(NotImplementedError):
        node.execute(pd.DataFrame())
    assert node.expr is node
    deps = node.dependencies
    assert deps == [node] and deps is not node.dependencies
    assert hash(node) == id(node)
    assert issubclass(CrossSectionalFactor, AbstractFactor)
    assert type(CrossSectionalFactor) is type(AbstractFactor)


# ---------------------------------------------------------------- UnaryCrossSectionalFactor


def test_unary_node_fields_repr_and_protocol():
    node = UnaryCrossSectionalFactor(cummin, CLOSE, 3, key=1)
    assert node._func is cummin and node._factor is CLOSE
    assert node._args == (3,) and node._kwargs == {"key": 1}
    assert repr(node) == "CrossSectional(cummin, Factor('close'))"
    subs = node.sub_factors
    assert subs == [CLOSE] and isinstance(subs, list) and subs is not node.sub_factors
    assert node.expr is node and node.dependencies == [node]
    assert node.shift == 0
    assert is_transect(node) and get_leaves(node) == [CLOSE]
    # A wrong operand is accepted and only fails when used.
    loose = UnaryCrossSectionalFactor(cummin, 5)
    with pytest.raises(AttributeError):
        loose.shift


def test_unary_shift_follows_operand():
    operand = Lookback(4)
    node = UnaryCrossSectionalFactor(cummin, operand)
    assert node.shift == 4
    operand._shift = 7
    assert node.shift == 7


def test_unary_execute_argument_assembly():
    calls = []

    def kernel(*args, **kwargs):
        calls.append((args, dict(kwargs)))
        kwargs["key"] = "changed"
        return "result"

    node = UnaryCrossSectionalFactor(kernel, CLOSE, 3, key=1)
    assert node.execute("T") == "result"
    assert node.execute("T1", "T2") == "result"
    assert calls == [(("T", 3), {"key": 1}), (("T1", "T2", 3), {"key": 1})]
    assert node._kwargs == {"key": 1}  # the kernel edited a copy


def test_unary_kernel_errors_pass_through():
    def failing(df):
        raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        UnaryCrossSectionalFactor(failing, CLOSE).execute(pd.DataFrame())


def test_unary_missing_arguments_and_nameless_kernel():
    with pytest.raises(TypeError):
        UnaryCrossSectionalFactor(cummin)
    node = UnaryCrossSectionalFactor(functools.partial(cummin), CLOSE)
    with pytest.raises(AttributeError):
        repr(node)


def test_nodes_hash_by_identity():
    a = UnaryCrossSectionalFactor(cummin, CLOSE)
    b = UnaryCrossSectionalFactor(cummin, CLOSE)
    table = {a: "a", b: "b"}
    assert len(table) == 2 and table[a] == "a" and table[b] == "b"
    assert hash(a) == id(a)
    c = CombinedCrossSectionalFactor(add, CLOSE)
    assert hash(c) == id(c)


# ---------------------------------------------------------------- CombinedCrossSectionalFactor


def test_combined_node_fields_repr_and_protocol():
    node = CombinedCrossSectionalFactor(add, CLOSE, OPEN)
    assert repr(node) == f"CrossSectional({add}, (Factor('close'), Factor('open')))"
    single = CombinedCrossSectionalFactor(add, CLOSE)
    assert repr(single) == f"CrossSectional({add}, (Factor('close'),))"
    assert node.sub_factors is node.sub_factors and node.sub_factors == (CLOSE, OPEN)
    assert node.expr is node and node.dependencies == [node]
    assert sorted(map(repr, get_leaves(node))) == ["Factor('close')", "Factor('open')"]


def test_combined_shift_is_largest_and_tables_reach_kernel_unshifted():
    received = []

    def kernel(*tables):
        received.append(tables)
        return tables[0]

    operands = (Lookback(0, "a"), Lookback(4, "b"), Lookback(2, "c"))
    node = CombinedCrossSectionalFactor(kernel, *operands)
    assert node.shift == 4
    operands[1]._shift = 9
    assert node.shift == 4  # fixed at construction
    assert node.execute("A", "B", "C") == "A"
    assert received == [("A", "B", "C")]


def test_combined_construction_errors():
    with pytest.raises(ValueError):
        CombinedCrossSectionalFactor(add)
    with pytest.raises(AttributeError):
        CombinedCrossSectionalFactor(add, CLOSE, 1)
    with pytest.raises(TypeError):
        CombinedCrossSectionalFactor()


# ---------------------------------------------------------------- user subclasses


class CumMin(UnaryCrossSectionalFactor):
    """A user's operator with its own kernel and an extra field."""

    def __init__(self, factor, label):
        self.label = label
        UnaryCrossSectionalFactor.__init__(self, cummin, factor)


class Spread(CombinedCrossSectionalFactor):
    def __init__(self, left, right):
        self._func = lambda a, b: a - b
        self._factors = (left, right)
        self._shift = max(left.shift, right.shift)

    def __repr__(self):
        return f"Spread{self._factors}"


class LastRow(CrossSectionalFactor):
    """Subclass of the abstract base supplying the protocol itself."""

    def __init__(self, factor):
        self.factor = factor

    @property
    def sub_factors(self):
        return (self.factor,)

    @property
    def shift(self):
        return self.factor.shift

    def execute(self, table):
        return table.iloc[[-1] * len(table)].set_axis(table.index)


def test_user_subclasses():
    table = pd.DataFrame([[3.0, 1.0, 2.0], [1.0, 5.0, 0.0]], columns=["a", "b", "c"])
    node = CumMin(Lookback(2), "mine")
    assert is_transect(node) and node.shift == 2 and node.label == "mine"
    assert repr(node) == "CrossSectional(cummin, Lookback(x))"
    pd.testing.assert_frame_equal(node.execute(table), table.cummin(axis=1))
    spread = Spread(Lookback(1), Lookback(3))
    assert spread.shift == 3 and is_transect(spread)
    pd.testing.assert_frame_equal(spread.execute(table, table * 2), -table)
    assert repr(spread) == "Spread(Lookback(x), Lookback(x))"
    last = LastRow(Lookback(5))
    assert last.shift == 5 and last.expr is last and last.dependencies == [last]
    assert last.execute(table).values.tolist() == [[1.0, 5.0, 0.0]] * 2
    assert hash(last) == id(last)
    # the inherited operators still build element-wise nodes
    assert "CrossSectional(cummin" in repr(node + 1)


# ---------------------------------------------------------------- constructors


@pytest.mark.parametrize(
    "build, kernel, kwargs",
    [
        (lambda f: RANK(f), transect.rank, {"method": "average", "ascending": True}),
        (lambda f: RANK(f, method="dense", ascending=False), transect.rank, {"method": "dense", "ascending": False}),
        (lambda f: SCALE(f), transect.scale, {"to": 1}),
        (lambda f: SCALE(f, to=2.5), transect.scale, {"to": 2.5}),
        (lambda f: DEMEAN(f), transect.demean, {}),
        (lambda f: CS_ZSCORE(f), transect.zscore, {}),
        (lambda f: QUANTILE(f), transect.quantile, {"bins": 5, "ascending": True}),
        (lambda f: QUANTILE(f, 10, False), transect.quantile, {"bins": 10, "ascending": False}),
        (lambda f: TOP(f), transect.top, {"threshold": 50, "pct": False}),
        (lambda f: BOTTOM(f, 10, True), transect.bottom, {"threshold": 10, "pct": True}),
    ],
)
def test_constructors_build_unary_nodes(build, kernel, kwargs):
    node = build(CLOSE)
    assert type(node) is UnaryCrossSectionalFactor
    assert node._func is kernel and node._factor is CLOSE
    assert node._args == () and node._kwargs == kwargs
    assert all(type(node._kwargs[k]) is type(v) for k, v in kwargs.items())
    assert repr(node) == f"CrossSectional({kernel.__name__}, Factor('close'))"


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: RANK(CLOSE, method="Average"),
            "invalid method value(Average), valid: first, min, max, average, dense",
        ),
        (lambda: RANK(CLOSE, method=None), "invalid method value(None), valid: first, min, max, average, dense"),
        (
            lambda: RANK(CLOSE, method="x", ascending=1),
            "invalid method value(x), valid: first, min, max, average, dense",
        ),
        (lambda: RANK(CLOSE, ascending=1), "invalid ascending value(1), should be True/False"),
        (lambda: RANK(CLOSE, ascending=np.bool_(True)), "invalid ascending value(True), should be True/False"),
        (lambda: SCALE(CLOSE, to=0), "scale target should be greater than 0"),
        (lambda: SCALE(CLOSE, to=-1), "scale target should be greater than 0"),
        (lambda: QUANTILE(CLOSE, bins=0), "bins should be greater than 0, got 0"),
        (lambda: QUANTILE(CLOSE, bins=-3), "bins should be greater than 0, got -3"),
        (lambda: CS_REGRESSION_RESIDUAL(CLOSE), "CS_REGRESSION: at least one X required"),
    ],
)
def test_constructor_errors(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


def test_constructor_argument_edge_cases():
    for method in ["average", "min", "max", "first", "dense"]:
        RANK(CLOSE, method=method)
    with pytest.raises(TypeError):
        SCALE(CLOSE, to="1")
    with pytest.raises(TypeError):
        QUANTILE(CLOSE, bins="5")
    nan_scale = SCALE(CLOSE, to=float("nan"))
    assert math.isnan(nan_scale._kwargs["to"])
    assert transect.scale(pd.DataFrame([[1.0, 2.0]]), **nan_scale._kwargs).isna().all().all()
    # bins that is not an integer is only refused when the kernel runs
    node = QUANTILE(CLOSE, bins=5.0)
    with pytest.raises(TypeError):
        node.execute(pd.DataFrame([[1.0, 2.0]]))


def test_regression_constructor():
    node = CS_REGRESSION_RESIDUAL(CLOSE, OPEN)
    assert type(node) is CombinedCrossSectionalFactor
    assert node.sub_factors == (CLOSE, OPEN)
    assert isinstance(node._func, functools.partial)
    assert node._func.func is transect.regression and node._func.keywords == {"add_const": True}
    assert repr(node).startswith("CrossSectional(functools.partial(")
    assert repr(node).endswith(", (Factor('close'), Factor('open')))")
    no_const = CS_REGRESSION_RESIDUAL(CLOSE, OPEN, Factor("high"), add_const=False)
    assert no_const.sub_factors == (CLOSE, OPEN, Factor("high"))
    assert no_const._func.keywords == {"add_const": False}


def test_industry_constructors(capsys):
    node = INDUSTRY_NEUTRALIZE(CLOSE)
    assert capsys.readouterr().out == ">>> industry nuetralize with source = citics_2019\n"
    assert node._func is transect.industry_neutralize and node._args == ("citics_2019",) and node._kwargs == {}
    assert repr(node) == "CrossSectional(industry_neutralize, Factor('close'))"
    for source in ["sws", "citics", "citics_2019", "jy"]:
        assert INDUSTRY_NEUTRALIZE(CLOSE, source)._args == (source,)
        assert capsys.readouterr().out == f">>> industry nuetralize with source = {source}\n"
        fill = CS_FILLNA(CLOSE, source=source)
        assert fill._func is transect.fillna and fill._args == (source,)
    assert capsys.readouterr().out == ""
    assert CS_FILLNA(CLOSE)._args == ("citics_2019",)


@pytest.mark.parametrize("source", ["gildata", "SWS", None, 1])
def test_industry_constructors_refuse_unknown_source(capsys, source):
    with pytest.raises(AssertionError) as info:
        INDUSTRY_NEUTRALIZE(CLOSE, source)
    assert str(info.value) == ""
    assert capsys.readouterr().out == f">>> industry nuetralize with source = {source}\n"
    with pytest.raises(AssertionError):
        CS_FILLNA(CLOSE, source)
    assert capsys.readouterr().out == ""
