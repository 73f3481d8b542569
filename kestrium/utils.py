"""Helpers shared by the operator modules and the evaluation engine."""

from __future__ import annotations

from typing import Any, NamedTuple

import numpy as np
from numpy.lib.stride_tricks import as_strided
from numpy.typing import ArrayLike

from .interface import AbstractFactor, RuvaFactor

__all__ = ["rolling_window", "FixShift", "get_leaves", "use_smoother", "is_transect", "get_fixed_order_book_ids"]


def rolling_window(x: ArrayLike, n: int) -> np.ndarray:
    """A read-only 2-D view of ``x``: ``len(x) - n + 1`` rows of ``n``; row i is ``x[i:i + n]``.

    No data is copied.  A series shorter than the window gives no rows; a window
    that is not an integer or is below 1 is refused with a ValueError.
    """
    x = np.asarray(x)
    if x.ndim != 1:
        raise ValueError(f"rolling_window: a 1-D array expected, got {x.ndim} dimensions")
    if not isinstance(n, (int, np.integer)):
        raise ValueError(f"rolling_window: window must be an integer, got {n!r}")
    n = int(n)
    if n < 1:
        raise ValueError(f"rolling_window: window must be at least 1, got {n}")
    step = x.strides[0]
    return as_strided(x, shape=(max(len(x) - n + 1, 0), n), strides=(step, step), writeable=False)


class FixShift(AbstractFactor):
    """A node whose look-back is ``node``'s plus ``n`` while its values stay ``node``'s.

    Wraps a node whose kernel returns ``n`` fewer values than its aligned operands.
    """

    def __init__(self, node: AbstractFactor, n: int) -> None:
        self._node = node
        self._n = n

    @property
    def expr(self) -> Any:
        return self._node.expr

    @property
    def shift(self) -> int:
        return self._node.shift + self._n

    @property
    def dependencies(self) -> list[AbstractFactor]:
        return list(self._node.dependencies)

    def __repr__(self) -> str:
        return repr(self._node)

    __hash__ = object.__hash__


def _transect_class() -> type | None:
    try:
        from .transect import CrossSectionalFactor
    except ImportError:
        return None
    return CrossSectionalFactor


class _Survey(NamedTuple):
    """What an evaluation needs to know of an expression before loading anything."""

    leaves: list[RuvaFactor]
    """The data-field and user-defined leaves, once each, in order of appearance."""
    uses_smoother: bool
    """Whether a recursive smoothing kernel (``dma`` or ``dma_array``) is applied."""
    pinned_ids: list[str]
    """The instruments of the pinned nodes, once each, in order of appearance."""


def _survey(factor: AbstractFactor) -> _Survey:
    """Leaves, smoothing kernels and pinned instruments of an expression, from one walk of it.

    The walk follows ``expr`` pairs, cross-sectional ``sub_factors`` and pinned ``factor``.
    Cross-sectional and pinned nodes are their own ``expr``, so they are recognised before
    anything is treated as a leaf.  Each node object is entered once.
    """
    # The evaluation engine's walk (imported here: the engine imports this module).
    from .engine_v2.evaluator import _survey_walk

    return _Survey(*_survey_walk(factor))


def get_leaves(factor: AbstractFactor) -> list[RuvaFactor]:
    """The data-field and user-defined leaves an expression reads, once each, in order of appearance."""
    return _survey(factor).leaves


def use_smoother(factor: AbstractFactor) -> bool:
    """True when the expression applies a recursive smoothing kernel (``dma`` or ``dma_array``)."""
    return _survey(factor).uses_smoother


def is_transect(node: object) -> bool:
    """True for a cross-sectional node."""
    transect_cls = _transect_class()
    return transect_cls is not None and isinstance(node, transect_cls)


def get_fixed_order_book_ids(factor: AbstractFactor, order_book_ids: list[str]) -> list[str]:
    """The instruments pinned in the expression, once each, in order of appearance.

    Requested instruments are not left out: the execution context receives
    ``order_book_ids + get_fixed_order_book_ids(...)`` as it stands, repeats included.
    """
    return _survey(factor).pinned_ids
