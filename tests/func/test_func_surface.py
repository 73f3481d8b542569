"""The surface of kestrium.func: public names, bindings, calling forms and docstrings."""

import builtins

import numpy as np
import pytest

import kestrium
import kestrium.func as func
import public_names
from kestrium import Factor, _smoother, exception, interface, utils

CLOSE = Factor("close")

PUBLIC = public_names.FUNC


def test_aliases_are_the_same_objects():
    assert func.DELAY is func.REF
    assert func.ABS is builtins.abs


def test_module_level_names_that_are_not_public():
    assert func.np is np
    for name in ("UnaryCombinedFactor", "BinaryCombinedFactor", "AbstractFactor", "CombinedFactor"):
        assert getattr(func, name) is getattr(interface, name)
    assert func.FixShift is utils.FixShift and func.rolling_window is utils.rolling_window
    assert func.KestriumUserException is exception.KestriumUserException
    assert func.dma is _smoother.dma and func.dma_array is _smoother.dma_array
    assert list(func.FILLNA_METHODS) == ["value", "forward", "MA"]
    assert func.FILLNA_METHODS["value"] is func.fillna_value
    assert func.FILLNA_METHODS["forward"] is func.fillna_forward
    assert func.FILLNA_METHODS["MA"] is func.fillna_mean
    assert func.RefFactor.__bases__ == (interface.AbstractFactor,)
    assert func.RefFactor.__module__ == "kestrium.func"


@pytest.mark.parametrize(
    "name", ["ABS", "AS_FLOAT", "DELAY", "DELTA", "IF", "LOG", "MAX", "MIN", "REF", "SIGN", "SIGNEDPOWER"]
)
def test_package_reexports_the_same_objects(name):
    assert getattr(kestrium, name) is getattr(func, name)
    assert name in kestrium.__all__
    assert not any("alpha" in n.lower() for n in kestrium.__all__)


@pytest.mark.parametrize("name", ["AS_FLOAT", "SIGN", "LOG", "EXP", "as_float"])
def test_one_argument_operators_take_it_by_position_only(name):
    operator = getattr(func, name)
    argument = np.zeros(2) if name == "as_float" else CLOSE
    operator(argument)
    for call in (
        lambda: operator(factor=argument),
        lambda: operator(s=argument),
        lambda: operator(),
        lambda: operator(argument, argument),
    ):
        with pytest.raises(TypeError):
            call()


@pytest.mark.parametrize(
    "name, keywords",
    [
        ("SIGNEDPOWER", {"x": CLOSE, "e": 2.0}),
        ("EQUAL", {"left": CLOSE, "right": 1}),
        ("MIN", {"left": CLOSE, "right": 1}),
        ("FMIN", {"left": CLOSE, "right": 1}),
        ("MAX", {"left": CLOSE, "right": 1}),
        ("FMAX", {"left": CLOSE, "right": 1}),
        ("IF", {"condition": CLOSE, "true_value": 1, "false_value": 0}),
        ("REF", {"factor": CLOSE, "shift": 1}),
        ("DELTA", {"x": CLOSE, "d": 1}),
        ("PCT_CHANGE", {"factor": CLOSE, "n": 1}),
        ("CROSS", {"f1": CLOSE, "f2": 1}),
        ("TS_FILLNA", {"factor": CLOSE, "nv": 2, "method": "forward"}),
        ("DMA", {"factor": CLOSE, "alpha": 0.5}),
        ("SMA_CN", {"factor": CLOSE, "N": 3, "M": 1}),
        ("EMA_CN", {"factor": CLOSE, "N": 3}),
        ("cross", {"s1": np.zeros(2), "s2": np.zeros(2)}),
        ("fillna_value", {"s": np.zeros(2), "v": 0.0}),
        ("fillna_forward", {"s": np.zeros(2), "n": 1}),
        ("fillna_mean", {"s": np.zeros(2), "n": 1}),
    ],
)
def test_parameters_by_keyword_and_argument_count(name, keywords):
    operator = getattr(func, name)
    by_keyword = operator(**keywords)
    by_position = operator(*keywords.values())
    assert type(by_keyword) is type(by_position)
    assert repr(by_keyword) == repr(by_position)
    with pytest.raises(TypeError):
        operator(*keywords.values(), 1)
    with pytest.raises(TypeError):
        operator(*list(keywords.values())[:1])
    with pytest.raises(TypeError):
        operator(*keywords.values(), unknown=1)


def test_reference_class_and_kernel_parameters():
    node = func.RefFactor(n=2, factor=CLOSE)
    assert node.shift == 2
    np.testing.assert_array_equal(func.RefFactor._ref(s=np.arange(4), n=1), [0, 1, 2])
    with pytest.raises(TypeError):
        func.RefFactor(CLOSE)


@pytest.mark.parametrize(
    "name, title, formula",
    [
        ("DMA", "动态移动平均, 参数alpha", "Y[n] = X[n] * alpha[n] + Y[n-1] * (1 - alpha[n])"),
        ("SMA_CN", "简单移动平均", "Y[n] = X[n] * (M / N) + Y[n-1] * (1 - M / N)"),
        ("EMA_CN", "指数移动平均", "Y[n] = X[n] * (2 / (N + 1)) + Y[n-1] * (1 - 2 / (N + 1))"),
    ],
)
def test_smoothing_docstrings(name, title, formula):
    doc = getattr(func, name).__doc__
    lines = doc.splitlines()
    assert lines[0] == title
    assert "递归公式:" in lines and formula in lines
    assert "kestrium.interface.AbstractFactor" in doc and "kestrium.interface.CombinedFactor" in doc


def test_dma_docstring_has_both_recurrences():
    lines = func.DMA.__doc__.splitlines()
    assert lines.index("(1) 当alpha是一个浮点数") + 1 == lines.index("Y[n] = X[n] * alpha + Y[n-1] * (1 - alpha)")
    assert "(2) 当alpha是一个序列" in lines
    assert "alpha : array_like" in lines


@pytest.mark.parametrize("name", [n for n in PUBLIC if n not in ("ABS", "DELAY")])
def test_constructors_carry_chinese_docstrings_without_signature_lines(name):
    doc = getattr(func, name).__doc__
    assert doc and not doc.startswith(name + "(")
    assert any("\u4e00" <= ch <= "\u9fff" for ch in doc)
    assert "Parameters" in doc and "Returns" in doc


def test_kernel_names_read_as_in_reprs():
    assert func.as_float.__name__ == "as_float"
    assert func.cross.__name__ == "cross"
    assert func.RefFactor._ref.__name__ == "_ref"
    for name in ("fillna_value", "fillna_forward", "fillna_mean"):
        assert getattr(func, name).__name__ == name
