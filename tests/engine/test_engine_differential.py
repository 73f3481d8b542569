"""The native path against the reference path on random expression trees.

The reference path runs for a caller's workspace class; a subclass that changes nothing
therefore evaluates the very same expression the reference way, per instrument, through Python.
"""

import collections
import operator
import warnings

import numpy as np
import pandas as pd
import pytest

import norvane
from engine_fakes import random_market
from kestrium import Factor, func, rolling, transect
from kestrium.engine_v2 import evaluator, workspace
from kestrium.engine_v2.evaluator import _native_eligible, execute_factor
from kestrium.engine_v2.workspace import ThreadingExecContext
from kestrium.fix import FIX, FixedFactor
from kestrium.interface import AbstractFactor, ShiftedFactor
from kestrium.utils import get_fixed_order_book_ids


class Reference(ThreadingExecContext):
    """The built-in workspace under another class: forces the reference path."""


LEAVES = ["close", "open", "high", "low", "volume", "pe_ratio"]


class TreeMaker:
    """Random expressions over the leaves, the numbers numpy promotes alike and the interface's
    operators.  Each node comes with its element kind ('f' float, 'i' int, 'b' bool) so the maker
    can keep to the combinations the native path evaluates itself (numpy refuses to subtract
    booleans, for one); `declined` lists the others."""

    NUMBERS = [0, 1, 2, -1, 0.5, 3.25, True, np.float64(1.5), np.int64(2), np.nan]

    def __init__(self, rng, ids=()):
        self.rng = rng
        self.ids = list(ids)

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
        kind = int(r.integers(0, 11))
        a, ka = self._node(depth - 1)
        if kind == 0:
            b, kb = self._node(depth - 1) if r.random() < 0.6 else self.number()
            common = self.promote(ka, kb)
            ops = ["+", "*"] + (["-", "/"] if common != "b" else []) + (["**"] if common == "f" else [])
            op = ops[int(r.integers(0, len(ops)))]
            if r.random() < 0.3:
                a, b = b, a
            value = {
                "+": lambda: a + b,
                "-": lambda: a - b,
                "*": lambda: a * b,
                "/": lambda: a / b,
                "**": lambda: a**b,
            }[op]()
            return value, "f" if op in ("/", "**") else common
        if kind == 1:
            b, _ = self._node(depth - 1) if r.random() < 0.6 else self.number()
            compare = [lambda: a < b, lambda: a <= b, lambda: a > b, lambda: a >= b, lambda: a == b, lambda: a != b][
                int(r.integers(0, 6))
            ]
            node = compare()
            # Two leaves compare as leaves (by field name), not as a node.
            return (node if isinstance(node, AbstractFactor) else a < b), "b"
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
        if kind == 8:
            return self.cross_section(a, ka, depth)
        if kind == 9 and self.ids and not self.pinned(a):
            return FIX(a, self.ids[int(r.integers(0, len(self.ids)))]), ka
        b, kb = self._node(depth - 1)
        return a + b, self.promote(ka, kb)

    @staticmethod
    def pinned(node):
        return isinstance(node, FixedFactor) or any(isinstance(d, FixedFactor) for d in node.dependencies)

    def cross_section(self, a, ka, depth):
        r = self.rng
        choice = int(r.integers(0, 10))
        if choice == 0:
            method = ["average", "min", "max", "first", "dense"][int(r.integers(0, 5))]
            return transect.RANK(a, method=method, ascending=bool(r.random() < 0.7)), "f"
        if choice == 1:
            return transect.SCALE(a, to=[1, 2.5][int(r.integers(0, 2))]), "f"
        if choice == 2:
            return transect.DEMEAN(a), "f"
        if choice == 3:
            return transect.CS_ZSCORE(a), "f"
        if choice == 4:
            return transect.QUANTILE(a, bins=int(r.integers(2, 5)), ascending=bool(r.random() < 0.5)), "f"
        if choice == 5:
            top = transect.TOP if r.random() < 0.5 else transect.BOTTOM
            return (top(a, 2) if r.random() < 0.5 else top(a, 40, pct=True)), "i"
        if choice == 6:
            b, _ = self._node(depth - 1)
            return transect.CS_REGRESSION_RESIDUAL(a, b, add_const=bool(r.random() < 0.7)), "f"
        if choice == 7:
            return transect.INDUSTRY_NEUTRALIZE(a), "f"
        if choice == 8:
            return transect.CS_FILLNA(a), "f"
        node = transect.RANK(a)
        return node + node * 2, "f"  # one node object met twice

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
        one = [
            "COUNT",
            "TS_RANK",
            "PRODUCT",
            "TS_ZSCORE",
            "TS_SKEW",
            "TS_KURT",
            "AVEDEV",
            "TS_ARGMAX",
            "TS_ARGMIN",
            "MA",
            "EMA",
            "WMA",
            "STD",
            "VAR",
            "SLOPE",
            "SUM",
            "TS_MIN",
            "TS_MAX",
            "EVERY",
        ]
        if r.random() < 0.8:
            name = one[int(r.integers(0, len(one)))]
            node = getattr(rolling, name)(a, n)
            kind = {
                "COUNT": "i",
                "SUM": "f" if ka == "f" else "i",
                "PRODUCT": "f" if ka == "f" else "i",
                "TS_MIN": ka,
                "TS_MAX": ka,
                "EVERY": "b",
            }.get(name, "f")
            return node, kind
        b, _ = self._node(depth - 1)
        name = ["COVARIANCE", "CORRELATION", "TS_REGRESSION"][int(r.integers(0, 3))]
        return getattr(rolling, name)(a, b, n), "f"


def assert_same(native_call, reference_call):
    """Both calls give the same table, or the same error and warnings; returns the table or the error."""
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
        return reference
    assert not isinstance(native, Exception), native
    pd.testing.assert_frame_equal(native, reference, check_exact=True)
    return reference


@pytest.fixture(scope="module")
def differential_market():
    m, ids = random_market(n_ids=9, n_days=60, seed=3)
    return m, ids


@pytest.fixture
def reference_reads(monkeypatch, differential_market):
    """Counts the per-instrument reads of the built-in workspace: the native path makes none."""
    m, _ = differential_market
    monkeypatch.setattr(workspace, "norvane", m)
    monkeypatch.setattr(evaluator, "norvane", m)
    norvane.init(m)  # the industry kernels ask the client module itself
    reads = []
    original = ThreadingExecContext.get_factor_value

    def counting(self, factor, order_book_id):
        if type(self) is ThreadingExecContext:
            reads.append(order_book_id)
        return original(self, factor, order_book_id)

    monkeypatch.setattr(ThreadingExecContext, "get_factor_value", counting)
    return reads


def client_calls(m, call):
    """Runs `call` and returns its data-client calls (a multiset: pool workers run concurrently)."""
    del m.calls[:]
    try:
        return call()
    finally:
        workspace.ThreadingExecContext.pool.apply(lambda: None)  # the jobs submitted so far are done
        m.calls_made = collections.Counter(repr(c) for c in m.calls)


def compare_paths(market, factor, rng, ids=None, universe=None):
    m, all_ids = market
    ids = all_ids if ids is None else ids
    start, end = m.dates[int(rng.integers(0, 20))], m.dates[int(rng.integers(30, 60))]
    calls = {}

    def run(**options):
        def call():
            try:
                return client_calls(m, lambda: execute_factor(factor, ids, start, end, universe=universe, **options))
            finally:
                calls[bool(options)] = m.calls_made

        return call

    result = assert_same(run(), run(workspace_class=Reference))
    assert calls[False] == calls[True]
    return result


@pytest.mark.parametrize("seed", range(200))
def test_random_trees(differential_market, reference_reads, seed, capsys):
    m, all_ids = differential_market
    rng = np.random.default_rng(seed)
    ids = list(all_ids)
    if rng.random() < 0.15:
        ids = ids[:5] + [ids[2]] + ids[5:]  # an instrument asked for twice
    factor = TreeMaker(rng, all_ids).node(4)
    universe = "000300.XSHG" if rng.random() < 0.3 else None
    # Agreeing on an error would compare nothing: every random tree evaluates on both paths.
    assert isinstance(compare_paths(differential_market, factor, rng, ids, universe), pd.DataFrame)
    # Kernels whose numpy loops the native kernels were not found to reproduce on this machine
    # (fmax/fmin of signed zeros here) leave the expression to the reference path.
    if _native_eligible(factor):
        # Pinned nodes are computed for their one instrument the reference way on both paths.
        assert set(reference_reads) <= set(get_fixed_order_book_ids(factor, []))


CLOSE, OPEN = Factor("close"), Factor("open")


@pytest.mark.parametrize(
    "make",
    [
        lambda: (CLOSE > OPEN) - (OPEN > CLOSE),  # numpy refuses to subtract booleans
        lambda: (CLOSE > OPEN) ** 2,  # integer power
        lambda: (CLOSE > OPEN) / (OPEN < CLOSE),  # float16 division
        lambda: (CLOSE > OPEN) / True,
        lambda: CLOSE * np.float32(2.5),  # a float32 scalar
        lambda: CLOSE + 2**70,  # an integer beyond int64
        lambda: func.LOG(CLOSE > OPEN),  # float16 logarithm
        lambda: func.DMA(CLOSE > OPEN, 0.5),  # the smoother takes float64 only
        lambda: func.TS_FILLNA(CLOSE / (CLOSE > OPEN), 3, "MA"),  # may warn about empty windows
        lambda: CLOSE * np.int32(3),  # an int32 scalar
    ],
)
def test_declined_combinations_give_the_reference_result(differential_market, reference_reads, make):
    compare_paths(differential_market, make(), np.random.default_rng(0))
    assert reference_reads != []


# Operands of each element type: float64, int64 and bool.
FLOATS, INTEGERS, BOOLEANS = CLOSE, rolling.COUNT(CLOSE > OPEN, 3), CLOSE > OPEN


# Each element-wise operator over operand types the random trees leave out: the native path takes
# the expression exactly where numpy answers in one of its element types, and gives its values.
@pytest.mark.parametrize(
    "make, native",
    [
        (lambda: func.SIGN(INTEGERS), True),
        (lambda: func.LOG(INTEGERS + 1) + func.EXP(INTEGERS), True),
        (lambda: abs(BOOLEANS) + abs(INTEGERS - 2), True),
        (lambda: func.AS_FLOAT(FLOATS) + func.AS_FLOAT(BOOLEANS), True),  # float64 passed on as it is
        (lambda: func.TS_FILLNA(INTEGERS, 2, "forward"), True),  # no NaN among integers: passed on
        (lambda: func.TS_FILLNA(BOOLEANS, 0.5, "value"), False),  # the kernel fills float64
        (lambda: func.DMA(FLOATS, INTEGERS / 4), True),
        (lambda: INTEGERS / INTEGERS + INTEGERS**0.5, True),
        (lambda: INTEGERS**2, False),  # integer power
        (lambda: BOOLEANS + BOOLEANS * BOOLEANS, True),  # or and and
        (lambda: func.MAX(BOOLEANS, func.MIN(BOOLEANS, INTEGERS)), True),
        (lambda: INTEGERS - BOOLEANS, True),
        (lambda: (INTEGERS < BOOLEANS) & (INTEGERS | FLOATS), True),
        (lambda: func.IF(FLOATS, INTEGERS, BOOLEANS) + func.IF(INTEGERS, BOOLEANS, True), True),
        (lambda: func.CROSS(INTEGERS, BOOLEANS) | func.EQUAL(BOOLEANS, INTEGERS), True),
    ],
)
def test_element_types_of_each_operator(differential_market, reference_reads, make, native):
    factor = make()
    compare_paths(differential_market, factor, np.random.default_rng(0))
    assert (reference_reads == []) == (native and _native_eligible(factor))


def test_table_whose_columns_differ_in_type_gives_the_reference_result(differential_market, reference_reads):
    # One column of integers beyond float64's precision in a table of floats: the values compare
    # as integers on the reference path, which the native one must leave the table to.
    m, ids = differential_market
    big = 2**53 + 1

    def evaluate(context_class):
        ctx = context_class([CLOSE], ids, m.dates[0], m.dates[-1])
        ctx.universe_mask = None
        table = ctx._resolved(CLOSE).copy()
        table[ids[0]] = np.int64(big)
        ctx.update(CLOSE, table)
        return lambda: evaluator._evaluate(CLOSE > 2**53, ids, ctx)

    result = assert_same(evaluate(ThreadingExecContext), evaluate(Reference))
    assert reference_reads != []
    traded = m.bars["volume"][ids[0]].reindex(result.index) > 0
    assert result[ids[0]][traded].eq(1.0).all()


def _declined():
    return (CLOSE > OPEN) - (OPEN > CLOSE)  # numpy refuses to subtract booleans: the reference loop runs


@pytest.mark.parametrize(
    "make, universe",
    [
        # an operand from the reference loop, ranked natively
        (lambda: transect.RANK(_declined()), None),
        # a cross-sectional value computed natively, then read by the reference loop
        (lambda: transect.RANK(CLOSE) + _declined(), None),
        (lambda: transect.RANK(CLOSE) * 2 + transect.RANK(transect.RANK(CLOSE) - _declined()), "000300.XSHG"),
        # a built-in kernel with a parameter its native binding does not take runs through Python
        (lambda: transect.UnaryCrossSectionalFactor(transect.rank, CLOSE, ascending=1) + CLOSE, None),
        (lambda: transect.SCALE(transect.UnaryCrossSectionalFactor(transect.rank, CLOSE, ascending=0)), None),
        # integer flags masked with the universe
        (lambda: transect.RANK(transect.TOP(CLOSE, 3)) + transect.TOP(OPEN, 2), "000300.XSHG"),
    ],
)
def test_cross_sections_mixed_with_tables_from_elsewhere(differential_market, reference_reads, make, universe):
    # Values computed natively and tables made by the reference loop or a Python kernel meet in
    # one evaluation: each must reach the computations that read it.
    compare_paths(differential_market, make(), np.random.default_rng(5), universe=universe)


@pytest.mark.parametrize("order", ["reversed", "shuffled", "one missing", "one unknown"])
@pytest.mark.parametrize("seed", range(8))
def test_random_trees_over_ids_in_another_order(differential_market, reference_reads, seed, order):
    # The loaded tables list the instruments sorted: asked in another order, or with one the
    # client lacks, every column must still come from its own instrument.
    m, all_ids = differential_market
    rng = np.random.default_rng(1000 + seed)
    ids = list(all_ids)
    if order == "reversed":
        ids = ids[::-1]
    elif order == "shuffled":
        ids = [ids[k] for k in rng.permutation(len(ids))]
    elif order == "one missing":
        ids = ids[:3] + ids[4:]
    else:
        ids = ids[:3] + ["999999.XSHE"] + ids[3:]
    factor = TreeMaker(rng, all_ids).node(4)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        compare_paths(differential_market, factor, rng, ids)


@pytest.fixture(scope="module")
def wide_market():
    return random_market(n_ids=130, n_days=60, seed=11)


@pytest.mark.parametrize("method", ["average", "min", "max", "first", "dense"])
@pytest.mark.parametrize("ascending", [True, False])
def test_rank_of_wide_cross_sections_with_ties(monkeypatch, wide_market, method, ascending):
    m, ids = wide_market
    monkeypatch.setattr(workspace, "norvane", m)
    monkeypatch.setattr(evaluator, "norvane", m)
    close = Factor("close")
    ties = func.SIGN(func.DELTA(close, 1))  # -1, 0, 1
    signed_zeros = func.IF(close > Factor("open"), close * 0, -1 * (close * 0))
    infinite = func.IF(Factor("high") > close * 1.019, 1 / (close * 0), ties)
    # values over many magnitudes: the row sort moves the keys by several of their bytes
    spread = (close - Factor("open")) * close * close * close
    for operand in (ties, signed_zeros, infinite, close, spread):
        factor = transect.RANK(operand, method=method, ascending=ascending)
        compare_paths(wide_market, factor, np.random.default_rng(1))


@pytest.mark.parametrize("window", [2, 3, 5, 6, 9, 12])
def test_window_extremes_of_signed_zeros(monkeypatch, wide_market, window):
    m, ids = wide_market
    monkeypatch.setattr(workspace, "norvane", m)
    monkeypatch.setattr(evaluator, "norvane", m)
    close = Factor("close")
    # zeros of both signs and, below them, -1 (which decides where numpy's folding keeps which zero)
    zeros_and_less = func.IF(close > Factor("open"), close * 0, func.IF(func.DELTA(close, 1) > 0, -1 * (close * 0), -1))
    for extreme, operand in ((rolling.TS_MAX, zeros_and_less), (rolling.TS_MIN, -1 * zeros_and_less)):
        factor = extreme(operand, window)
        assert _native_eligible(factor)
        native = execute_factor(factor, ids, m.dates[10], m.dates[-1]).to_numpy()
        reference = execute_factor(factor, ids, m.dates[10], m.dates[-1], workspace_class=Reference).to_numpy()
        np.testing.assert_array_equal(native, reference)
        # frames compare -0.0 equal to 0.0: the zeros' signs are compared apart
        np.testing.assert_array_equal(np.signbit(native), np.signbit(reference))


# Days without trading (rows of the 90-day market) per instrument: the native path places each
# instrument's values a run of consecutive trading days at a time, testing a cache line (16
# days) at a time, so runs shorter, as long as and longer than that, gaps on its edges and at
# the ends of the range are the cases.
SUSPENSIONS = [
    [],
    [0],
    [89],
    [16],
    [15, 16],
    [17, 33, 49, 65, 81],
    list(range(1, 90, 2)),  # runs of one day
    [30, 31, 32, 47],
    list(range(0, 40)),  # listed late, then a gap after 16 days
]


@pytest.fixture(scope="module")
def gapped_market():
    m, ids = random_market(n_ids=len(SUSPENSIONS) + 1, n_days=90, seed=5, gaps=False)
    for column, rows in enumerate(SUSPENSIONS):
        m.bars["volume"].iloc[rows, column] = np.nan
    m.bars["volume"].iloc[56, len(SUSPENSIONS)] = 0.0  # a bar without trading
    m.bars["volume"].iloc[[48, 64], len(SUSPENSIONS)] = np.nan
    return m, ids


@pytest.mark.parametrize(
    "make",
    [
        lambda: CLOSE,
        lambda: CLOSE > OPEN,  # booleans placed as 0 and 1
        lambda: CLOSE * 2 - OPEN,
        lambda: rolling.MA(CLOSE, 10),
        lambda: rolling.STD(CLOSE, 20),
        lambda: rolling.TS_ARGMAX(CLOSE, 17),
        lambda: rolling.CORRELATION(CLOSE, Factor("volume"), 9),
        lambda: func.REF(CLOSE, 3),
    ],
)
def test_values_on_runs_of_trading_days(monkeypatch, gapped_market, make):
    m, ids = gapped_market
    monkeypatch.setattr(workspace, "norvane", m)
    monkeypatch.setattr(evaluator, "norvane", m)
    factor = make()
    assert _native_eligible(factor)
    for start in (m.dates[0], m.dates[40]):
        # assert_same calls both at once, within this iteration
        assert_same(
            lambda: execute_factor(factor, ids, start, m.dates[-1]),  # noqa: B023
            lambda: execute_factor(factor, ids, start, m.dates[-1], workspace_class=Reference),  # noqa: B023
        )


@pytest.mark.parametrize(
    "make",
    [
        lambda: Factor("pe_ratio") + Factor("capital"),  # the first read fails
        lambda: Factor("capital") * CLOSE,
        lambda: rolling.MA(CLOSE, 3) / Factor("capital"),
        lambda: transect.RANK(Factor("capital")) + CLOSE,  # inside a cross-section
        lambda: rolling.MA(Factor("capital"), 200),  # no instrument reaches the look-back
        lambda: FIX(Factor("capital"), "000002.XSHE") + CLOSE,
    ],
)
def test_first_error_is_the_reference_one(differential_market, reference_reads, make):
    """ "capital" has no answer in the market: both paths fail (or not) the same way."""
    m, ids = differential_market
    assert_same(
        lambda: execute_factor(make(), ids, m.dates[10], m.dates[40]),
        lambda: execute_factor(make(), ids, m.dates[10], m.dates[40], workspace_class=Reference),
    )


@pytest.mark.slow
@pytest.mark.parametrize("seed", range(200, 1200))
def test_random_trees_wider_sweep(differential_market, reference_reads, seed):
    test_random_trees(differential_market, reference_reads, seed, None)


# ---------------------------------------------------------------- hypothesis-built trees


def hypothesis_trees():
    """Expressions built (and shrunk on failure) by hypothesis: leaves, numbers, element-wise,
    window, smoothing and cross-sectional operators."""
    from hypothesis import strategies as st

    leaves = st.sampled_from(LEAVES).map(Factor)
    numbers = st.sampled_from([0, 1, -1, 0.5, 2.5, np.nan])
    windows = st.integers(1, 6)

    def extend(children):
        operand = st.one_of(children, numbers)
        one = st.sampled_from(
            ["MA", "STD", "SUM", "TS_MIN", "TS_MAX", "TS_RANK", "SLOPE", "PRODUCT", "TS_ARGMAX", "DECAY_LINEAR"]
        )
        two = st.sampled_from(["CORRELATION", "COVARIANCE", "TS_REGRESSION"])
        arithmetic = st.sampled_from([operator.add, operator.sub, operator.mul, operator.truediv, func.MAX])
        return st.one_of(
            st.builds(lambda f, a, b, swap: f(b, a) if swap else f(a, b), arithmetic, children, operand, st.booleans()),
            st.builds(lambda name, a, n: getattr(rolling, name)(a, n), one, children, windows),
            st.builds(lambda name, a, b, n: getattr(rolling, name)(a, b, n), two, children, children, windows),
            st.builds(lambda a, n: func.REF(a, n), children, st.integers(1, 3)),
            st.builds(lambda a, b, c: func.IF(a > b, a, c), children, children, operand),
            st.builds(lambda a: func.EMA_CN(func.AS_FLOAT(a), 4), children),
            st.builds(transect.RANK, children),
            st.builds(transect.CS_ZSCORE, children),
            st.builds(lambda a, bins: transect.QUANTILE(a, bins=bins), children, st.integers(1, 12)),
        )

    return st.recursive(leaves, extend, max_leaves=8)


@pytest.mark.slow
def test_hypothesis_trees_agree_on_both_paths(differential_market, reference_reads):
    from hypothesis import HealthCheck, given, settings
    from hypothesis import strategies as st

    @settings(max_examples=300, deadline=None, suppress_health_check=list(HealthCheck))
    @given(hypothesis_trees(), st.integers(0, 2**32 - 1))
    def check(factor, seed):
        compare_paths(differential_market, factor, np.random.default_rng(seed))

    check()
