"""Factor node base classes.

Every node of the expression language derives from ``AbstractFactor``.  A node
offers three read-only properties the evaluation engine relies on:

``expr``
    what to compute: a number, a leaf-like node whose values the execution
    context holds, or a pair ``(function, sub_expressions)`` meaning
    ``function(*evaluated_sub_expressions)``.
``shift``
    the look-back in trading days: how many leading values of the load range
    the node consumes.
``dependencies``
    the nodes to compute before it (cross-sectional and pinned nodes list
    themselves; combined nodes chain their operands').

Subclasses never run ``AbstractFactor.__init__``; node classes written in C++
are plain Python types deriving from these classes.
"""

from __future__ import annotations

import itertools
import operator
import weakref
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, TypeAlias, Union

import numpy as np
from numpy.typing import ArrayLike

if TYPE_CHECKING:
    import pandas as pd

__all__ = [
    "AbstractFactor",
    "RuvaFactor",
    "AbstractUserDefinedRuvaFactor",
    "UserDefinedRuvaFactor",
    "CombinedFactor",
    "UnaryCombinedFactor",
    "BinaryCombinedFactor",
    "ShiftedFactor",
    "true_divide",
    "drop_first",
    "MAX_LOOKBACK",
]

# The longest look-back a node may have, in trading days: far beyond any market's history, and
# sums of look-backs plus the evaluator's warm-up stay within 64-bit integers.
MAX_LOOKBACK = 2**62

# What a node's operand may be: another node or a plain number.
Operand: TypeAlias = Union["AbstractFactor", float]


def true_divide(x1: ArrayLike, x2: ArrayLike) -> Any:
    """Element-wise true division, IEEE rules (x/0 is an infinity, 0/0 NaN)."""
    return np.divide(x1, x2)


def drop_first(values: ArrayLike, n: int) -> ArrayLike:
    """The values without their first ``n`` elements; a plain number is every element."""
    if isinstance(values, np.ndarray) and values.ndim:
        return values[n:]
    return values


def _is_node(value: object) -> bool:
    return isinstance(value, AbstractFactor)


def _align(operands: tuple[Operand, ...]) -> tuple[tuple[Operand, ...], int]:
    """Wrap node operands of smaller look-back so all end on the same day with equal length."""
    shifts = [op.shift for op in operands if _is_node(op)]
    shift = max(shifts) if shifts else 0
    aligned = tuple(ShiftedFactor(op, shift - op.shift) if _is_node(op) and op.shift < shift else op for op in operands)
    return aligned, shift


def _sub_expr(value: Operand) -> Any:
    return value.expr if _is_node(value) else value


def _chain_dependencies(operands: tuple[Operand, ...]) -> list[AbstractFactor]:
    return list(itertools.chain.from_iterable(op.dependencies for op in operands if _is_node(op)))


# A combined node's ``expr`` and ``dependencies`` are read at every evaluation, often several
# times, and each read would rebuild them from the whole tree below it.  Nodes never change once
# built, so each is built once: kept here (not on the node, whose attributes are its operands)
# by the node's id for as long as the node lives.  Neither holds the node itself.
_KEPT: dict[tuple[int, str], tuple[weakref.ref, Any]] = {}


def _kept(node: AbstractFactor, name: str, build: Callable[[], Any]) -> Any:
    key = (id(node), name)
    entry = _KEPT.get(key)
    if entry is not None and entry[0]() is node:
        return entry[1]
    value = build()

    def forget(ref: weakref.ref, key: tuple[int, str] = key) -> None:
        if _KEPT.get(key, (None,))[0] is ref:
            del _KEPT[key]

    _KEPT[key] = (weakref.ref(node, forget), value)
    return value


class AbstractFactor:
    """Base of every factor node: the node protocol and the operators that build nodes."""

    @property
    def expr(self) -> Any:
        raise NotImplementedError

    @property
    def dependencies(self) -> list[AbstractFactor]:
        raise NotImplementedError

    @property
    def shift(self) -> int:
        raise NotImplementedError

    # Arithmetic: a number on the left reaches the reflected form, which keeps it on the left.
    def __add__(self, other: Operand) -> BinaryCombinedFactor:
        return BinaryCombinedFactor(np.add, self, other)

    def __radd__(self, other: Operand) -> BinaryCombinedFactor:
        return BinaryCombinedFactor(np.add, other, self)

    def __sub__(self, other: Operand) -> BinaryCombinedFactor:
        return BinaryCombinedFactor(np.subtract, self, other)

    def __rsub__(self, other: Operand) -> BinaryCombinedFactor:
        return BinaryCombinedFactor(np.subtract, other, self)

    def __mul__(self, other: Operand) -> BinaryCombinedFactor:
        return BinaryCombinedFactor(np.multiply, self, other)

    def __rmul__(self, other: Operand) -> BinaryCombinedFactor:
        return BinaryCombinedFactor(np.multiply, other, self)

    def __truediv__(self, other: Operand) -> BinaryCombinedFactor:
        return BinaryCombinedFactor(true_divide, self, other)

    def __rtruediv__(self, other: Operand) -> BinaryCombinedFactor:
        return BinaryCombinedFactor(true_divide, other, self)

    def __pow__(self, other: Operand) -> BinaryCombinedFactor:
        return BinaryCombinedFactor(np.power, self, other)

    def __rpow__(self, other: Operand) -> BinaryCombinedFactor:
        return BinaryCombinedFactor(np.power, other, self)

    def __abs__(self) -> UnaryCombinedFactor:
        return UnaryCombinedFactor(np.absolute, self)

    # Comparisons: with a number on the left Python asks the node for the swapped comparison.
    def __lt__(self, other: Operand) -> BinaryCombinedFactor:
        return BinaryCombinedFactor(np.less, self, other)

    def __le__(self, other: Operand) -> BinaryCombinedFactor:
        return BinaryCombinedFactor(np.less_equal, self, other)

    def __gt__(self, other: Operand) -> BinaryCombinedFactor:
        return BinaryCombinedFactor(np.greater, self, other)

    def __ge__(self, other: Operand) -> BinaryCombinedFactor:
        return BinaryCombinedFactor(np.greater_equal, self, other)

    def __eq__(self, other: Operand) -> BinaryCombinedFactor:
        return BinaryCombinedFactor(np.equal, self, other)

    def __ne__(self, other: Operand) -> BinaryCombinedFactor:
        return BinaryCombinedFactor(np.not_equal, self, other)

    # Logical, not bitwise, so float 0/1 values combine as truth values.
    def __and__(self, other: Operand) -> BinaryCombinedFactor:
        return BinaryCombinedFactor(np.logical_and, self, other)

    def __rand__(self, other: Operand) -> BinaryCombinedFactor:
        return BinaryCombinedFactor(np.logical_and, other, self)

    def __or__(self, other: Operand) -> BinaryCombinedFactor:
        return BinaryCombinedFactor(np.logical_or, self, other)

    def __ror__(self, other: Operand) -> BinaryCombinedFactor:
        return BinaryCombinedFactor(np.logical_or, other, self)

    # Defining __eq__ would drop the inherited hash; nodes are keys by identity unless a class says otherwise.
    __hash__ = object.__hash__


class RuvaFactor(AbstractFactor):
    """Base of every leaf: its values come from the execution context."""

    @property
    def expr(self) -> Any:
        return self

    @property
    def shift(self) -> int:
        return 0

    @property
    def dependencies(self) -> list[AbstractFactor]:
        return [self]

    __hash__ = object.__hash__


class AbstractUserDefinedRuvaFactor(RuvaFactor):
    """A leaf whose values a user's ``execute(order_book_ids, start_date, end_date)`` provides."""

    @property
    def name(self) -> str:
        raise NotImplementedError

    def execute(
        self, order_book_ids: list[str], start_date: pd.Timestamp, end_date: pd.Timestamp
    ) -> pd.DataFrame | None:
        raise NotImplementedError

    __hash__ = object.__hash__


class UserDefinedRuvaFactor(AbstractUserDefinedRuvaFactor):
    """Base class for users' own leaves.

    A subclass sets ``name`` (an attribute or property) and implements
    ``execute(order_book_ids, start_date, end_date)`` returning None or a table
    with one row per trading day of the range and one column per instrument.
    """

    def __repr__(self) -> str:
        try:
            name = self.name
        except Exception:
            return object.__repr__(self)
        return f"{type(self).__name__}({name!r})"

    __hash__ = object.__hash__


class CombinedFactor(AbstractFactor):
    """``func(*values)`` over node operands (aligned at their ends) and plain values."""

    def __init__(self, func: Callable[..., Any], *args: Operand) -> None:
        self._func = func
        self._args, self._shift = _align(args)

    @property
    def expr(self) -> Any:
        return _kept(self, "expr", lambda: (self._func, tuple(_sub_expr(a) for a in self._args)))

    @property
    def shift(self) -> int:
        return self._shift

    @property
    def dependencies(self) -> list[AbstractFactor]:
        return list(_kept(self, "dependencies", lambda: tuple(_chain_dependencies(self._args))))

    def __repr__(self) -> str:
        return "{}({})".format(
            getattr(self._func, "__name__", repr(self._func)), ", ".join(repr(a) for a in self._args)
        )

    __hash__ = object.__hash__


class BinaryCombinedFactor(CombinedFactor):
    """``func(left, right)`` element-wise; either side may be a plain number."""

    def __init__(self, func: Callable[..., Any], left: Operand, right: Operand) -> None:
        CombinedFactor.__init__(self, func, left, right)

    __hash__ = object.__hash__


class UnaryCombinedFactor(AbstractFactor):
    """``func(values, *extra)`` over one node; the extra arguments pass unchanged."""

    def __init__(self, func: Callable[..., Any], factor: AbstractFactor, *extra: Any) -> None:
        self._func = func
        self._factor = factor
        self._extra = extra

    @property
    def expr(self) -> Any:
        return _kept(self, "expr", lambda: (self._func, (_sub_expr(self._factor),) + tuple(self._extra)))

    @property
    def shift(self) -> int:
        return self._factor.shift

    @property
    def dependencies(self) -> list[AbstractFactor]:
        return list(_kept(self, "dependencies", lambda: tuple(self._factor.dependencies)))

    def __repr__(self) -> str:
        parts = [repr(self._factor)] + [repr(e) for e in self._extra]
        return "{}({})".format(getattr(self._func, "__name__", repr(self._func)), ", ".join(parts))

    __hash__ = object.__hash__


class ShiftedFactor(AbstractFactor):
    """The values of ``factor`` without their first ``n``: aligns a shorter look-back to a longer one."""

    def __init__(self, factor: AbstractFactor, n: int) -> None:
        try:
            n = operator.index(n)
        except TypeError:
            raise ValueError(f"ShiftedFactor: n must be an int of at least 0, got {n!r}") from None
        if n < 0:
            raise ValueError(f"ShiftedFactor: n must be an int of at least 0, got {n!r}")
        if factor.shift + n > MAX_LOOKBACK:
            raise ValueError(
                f"ShiftedFactor: n {n!r} is too large: look-backs beyond 2**62 trading days cannot be evaluated"
            )
        self._factor = factor
        self._n = n

    @property
    def expr(self) -> Any:
        return _kept(self, "expr", lambda: (drop_first, (_sub_expr(self._factor), self._n)))

    @property
    def shift(self) -> int:
        return self._factor.shift + self._n

    @property
    def dependencies(self) -> list[AbstractFactor]:
        return list(_kept(self, "dependencies", lambda: tuple(self._factor.dependencies)))

    def __repr__(self) -> str:
        return f"shift({self._factor!r}, {self._n})"

    __hash__ = object.__hash__
