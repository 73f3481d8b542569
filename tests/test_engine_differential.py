"""The native path against the reference path on random expression trees.

The reference path runs for a caller's workspace class; a subclass that changes nothing
therefore evaluates the very same expression the Parts' way, per instrument, through Python.
"""
import warnings

import numpy as np
import pandas as pd
import pytest

from kestrium import Factor
from kestrium import func, rolling
from kestrium.engine_v2 import evaluator, workspace
from kestrium.engine_v2.evaluator import _native_eligible, execute_factor
from kestrium.engine_v2.workspace import ThreadingExecContext
from kestrium.interface import ShiftedFactor

from test_engine_fakes import random_market


class Reference(ThreadingExecContext):
    """The built-in workspace under another class: forces the reference path."""


LEAVES = ["close", "open", "high", "low", "volume", "pe_ratio"]


class TreeMaker:
    """Random expressions over the leaves, the numbers numpy promotes alike and the interface's
    operators.  Each node comes with its element kind ('f' float, 'i' int, 'b' bool) so the maker
    can keep to the combinations the native path evaluates itself (numpy refuses to subtract
    booleans, for one); `declined` lists the others."""

    NUMBERS = [0, 1, 2, -1, 0.5, 3.25, True, np.float64(1.5), np.int64(2), np.nan]

    def __init__(self, rng):
        self.rng = rng

    def leaf(self):
        return Factor(self.rng.choice(LEAVES)), "f"

    def number(self):
        value = self.NUMBERS[int(self.rng.integers(0, len(self.NUMBERS)))]
        kind = "b" if isinstance(value, (bool, np.bool_)) else "i" if isinstance(value, (int, np.integer)) else "f"
        return value, kind

    @staticmethod
    def promote(a, b):
        return "f" if "f" in (a, b) else "i" if "i" in (a, b) else "b"

    def node(self, depth):
        return self._node(depth)[0]

    def _node(self, depth):
        r = self.rng
        if depth <= 0 or r.random() < 0.2:
            return self.leaf()
        kind = int(r.integers(0, 9))
        a, ka = self._node(depth - 1)
        if kind == 0:
            b, kb = self._node(depth - 1) if r.random() < 0.6 else self.number()
            common = self.promote(ka, kb)
            ops = ["+", "*"] + (["-", "/"] if common != "b" else []) + (["**"] if common == "f" else [])
            op = ops[int(r.integers(0, len(ops)))]
            if r.random() < 0.3:
                a, b = b, a
            value = {"+": lambda: a + b, "-": lambda: a - b, "*": lambda: a * b, "/": lambda: a / b,
                     "**": lambda: a ** b}[op]()
            return value, "f" if op in ("/", "**") else common
        if kind == 1:
            b, _ = self._node(depth - 1) if r.random() < 0.6 else self.number()
            compare = [lambda: a < b, lambda: a <= b, lambda: a > b, lambda: a >= b, lambda: a == b,
                       lambda: a != b][int(r.integers(0, 6))]
            return compare(), "b"
        if kind == 2:
            b, _ = self._node(depth - 1)
            return ((a & b) if r.random() < 0.5 else (a | b)), "b"
        if kind == 3:
            return abs(a), ka
        if kind == 4:
            return ShiftedFactor(a, int(r.integers(0, 4))), ka
        if kind == 5:
            return self.operator(a, ka, depth)
        if kind == 6:
            return self.window(a, ka, depth)
        b, kb = self._node(depth - 1)
        return a + b, self.promote(ka, kb)

    def as_float(self, a, ka):
        return (a, "f") if ka == "f" else (func.AS_FLOAT(a), "f")

    def operator(self, a, ka, depth):
        r = self.rng
        choice = int(r.integers(0, 13))
        if choice == 0:
            n = int(r.integers(1, 4))
            return (func.REF(a, n) if r.random() < 0.5 else func.DELAY(a, n)), ka
        if choice == 1:
            b, kb = self._node(depth - 1) if r.random() < 0.7 else self.number()
            op = [func.MAX, func.MIN, func.FMAX, func.FMIN][int(r.integers(0, 4))]
            return op(a, b), self.promote(ka, kb)
        if choice == 2:
            b, kb = self._node(depth - 1)
            c, kc = self._node(depth - 1) if r.random() < 0.6 else self.number()
            return func.IF(a, b, c), self.promote(kb, kc)
        if choice == 3:
            b, _ = self._node(depth - 1) if r.random() < 0.7 else self.number()
            return (func.CROSS(a, b) if r.random() < 0.8 else func.EQUAL(a, b)), "b"
        a, ka = self.as_float(a, ka)
        if choice == 4:
            return func.LOG(abs(a) + 1), "f"
        if choice == 5:
            return func.EXP(a / 100), "f"
        if choice == 6:
            return func.SIGN(a), "f"
        if choice == 7:
            return func.DELTA(a, int(r.integers(1, 4))), "f"
        if choice == 8:
            return func.PCT_CHANGE(a, int(r.integers(1, 4))), "f"
        if choice == 9:
            return func.SIGNEDPOWER(a, [0.5, 2, 1.5][int(r.integers(0, 3))]), "f"
        if choice == 10:
            method = ["value", "forward"][int(r.integers(0, 2))]
            return func.TS_FILLNA(a, 2 if method == "forward" else 0.5, method), "f"
        if choice == 11:
            smoother = [lambda: func.DMA(a, 0.3), lambda: func.EMA_CN(a, 5), lambda: func.SMA_CN(a, 7, 2)]
            return smoother[int(r.integers(0, 3))](), "f"
        b, kb = self.as_float(*self._node(depth - 1))
        return func.DMA(a, func.FMIN(func.FMAX(abs(b) / 100, 0.01), 0.99)), "f"

    def window(self, a, ka, depth):
        r = self.rng
        n = int(r.integers(1, 8))
        one = ["COUNT", "TS_RANK", "PRODUCT", "TS_ZSCORE", "TS_SKEW", "TS_KURT", "AVEDEV", "TS_ARGMAX",
               "TS_ARGMIN", "MA", "EMA", "WMA", "STD", "VAR", "SLOPE", "SUM", "TS_MIN", "TS_MAX", "EVERY"]
        if r.random() < 0.8:
            name = one[int(r.integers(0, len(one)))]
            node = getattr(rolling, name)(a, n)
            kind = {"COUNT": "i", "SUM": "f" if ka == "f" else "i", "PRODUCT": "f" if ka == "f" else "i",
                    "TS_MIN": ka, "TS_MAX": ka, "EVERY": "b"}.get(name, "f")
            return node, kind
        b, _ = self._node(depth - 1)
        name = ["COVARIANCE", "CORRELATION", "TS_REGRESSION"][int(r.integers(0, 3))]
        return getattr(rolling, name)(a, b, n), "f"


def assert_same(native_call, reference_call):
    with warnings.catch_warnings(record=True) as w1:
        warnings.simplefilter("always")
        try:
            native = native_call()
        except Exception as e:  # noqa: BLE001 - the error itself is compared
            native = e
    with warnings.catch_warnings(record=True) as w2:
        warnings.simplefilter("always")
        try:
            reference = reference_call()
        except Exception as e:  # noqa: BLE001
            reference = e
    assert [str(w.message) for w in w1] == [str(w.message) for w in w2]
    if isinstance(reference, Exception):
        assert type(native) is type(reference) and str(native) == str(reference)
        return
    assert not isinstance(native, Exception), native
    pd.testing.assert_frame_equal(native, reference, check_exact=True)


@pytest.fixture(scope="module")
def market():
    m, ids = random_market(n_ids=9, n_days=60, seed=3)
    return m, ids


@pytest.fixture
def reference_reads(monkeypatch, market):
    """Counts the per-instrument reads of the built-in workspace: the native path makes none."""
    m, _ = market
    monkeypatch.setattr(workspace, "norvane", m)
    monkeypatch.setattr(evaluator, "norvane", m)
    reads = []
    original = ThreadingExecContext.get_factor_value

    def counting(self, factor, order_book_id):
        if type(self) is ThreadingExecContext:
            reads.append(factor)
        return original(self, factor, order_book_id)

    monkeypatch.setattr(ThreadingExecContext, "get_factor_value", counting)
    return reads


def compare_paths(market, factor, rng):
    m, ids = market
    start, end = m.dates[int(rng.integers(0, 20))], m.dates[int(rng.integers(30, 60))]
    assert_same(lambda: execute_factor(factor, ids, start, end),
                lambda: execute_factor(factor, ids, start, end, workspace_class=Reference))


@pytest.mark.parametrize("seed", range(150))
def test_random_trees(market, reference_reads, seed):
    rng = np.random.default_rng(seed)
    factor = TreeMaker(rng).node(4)
    assert _native_eligible(factor)
    compare_paths(market, factor, rng)
    assert reference_reads == []


CLOSE, OPEN = Factor("close"), Factor("open")


@pytest.mark.parametrize("make", [
    lambda: (CLOSE > OPEN) - (OPEN > CLOSE),       # numpy refuses to subtract booleans
    lambda: (CLOSE > OPEN) ** 2,                   # integer power
    lambda: (CLOSE > OPEN) / (OPEN < CLOSE),       # float16 division
    lambda: (CLOSE > OPEN) / True,
    lambda: CLOSE * np.float32(2.5),               # a float32 scalar
    lambda: CLOSE + 2 ** 70,                       # an integer beyond int64
    lambda: func.LOG(CLOSE > OPEN),                # float16 logarithm
    lambda: func.DMA(CLOSE > OPEN, 0.5),           # the smoother takes float64 only
    lambda: func.TS_FILLNA(CLOSE / (CLOSE > OPEN), 3, "MA"),  # may warn about empty windows
    lambda: CLOSE * np.int32(3),                   # an int32 scalar
])
def test_declined_combinations_give_the_reference_result(market, reference_reads, make):
    compare_paths(market, make(), np.random.default_rng(0))
    assert reference_reads != []
