"""Work on large arrays split in pieces run side by side on a few threads of the client's own.

numpy copies, filters and computes without the interpreter lock: a large answer's fields, or the
pieces of one large array, go faster on several threads at once."""

import contextvars
import os
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np

# Answers of at least this many values cut their fields side by side: numpy copies and filters
# without the interpreter lock.
_PARALLEL_CUT_SIZE = 1 << 21
_cut_pools = {}
# Large reads are filled in this many pieces side by side, the caller working on one. More
# pieces measured no faster on 8 cores: each piece takes the interpreter lock between its numpy
# calls, and a busy machine leaves the threads waiting for it.
_FILL_PIECES = 4
_cut_pools_lock = threading.Lock()


def _cut_pool():
    """The threads that cut large bar answers; a forked child makes its own (threads do not
    survive a fork)."""
    with _cut_pools_lock:
        pool = _cut_pools.get(os.getpid())
        if pool is None:
            _cut_pools.clear()
            pool = _cut_pools[os.getpid()] = ThreadPoolExecutor(4, thread_name_prefix="norvane-cut")
        return pool


def _forget_cut_pools_in_child():
    # A thread of the parent may have held the lock while it forked: the child starts afresh.
    global _cut_pools_lock
    _cut_pools_lock = threading.Lock()
    _cut_pools.clear()


os.register_at_fork(after_in_child=_forget_cut_pools_in_child)


def _side_by_side(work, items, meanwhile=None):
    """``[work(item) for item in items]`` on the cut threads, each in a copy of the caller's context
    (numpy takes the memory handler of new arrays from it): all but the last item, which the
    caller works on; or, given ``meanwhile``, every item while the caller runs ``meanwhile()``,
    and then (the results, what it returned)."""
    if meanwhile is None and len(items) == 1:
        return [work(items[0])]
    on_threads = items if meanwhile is not None else items[:-1]
    futures = [_cut_pool().submit(contextvars.copy_context().run, work, item) for item in on_threads]
    try:
        mine = meanwhile() if meanwhile is not None else work(items[-1])
    finally:
        results = [future.result() for future in futures]
    return (results, mine) if meanwhile is not None else results + [mine]


# Arrays of at least this many values are written in pieces side by side: their fresh memory is
# faulted in on several threads.
_PARALLEL_FILL_SIZE = 1 << 20


def _chunk_starts(parts):
    """Where each chunk of ``parts`` (arrays, in row order) starts, and then where they end."""
    return np.cumsum([0] + [len(part) for part in parts])


def _stretches(parts, starts, lo, hi):
    """Rows [lo, hi) of operands kept in chunks (``parts``: a list of chunks per operand,
    ``starts``: their _chunk_starts) as stretches lying in one chunk of every operand:
    (a, b, the operands' views of rows [a, b)) in row order."""
    cuts = np.unique(np.concatenate([[lo, hi]] + [first[(first > lo) & (first < hi)] for first in starts]))
    for a, b in zip(cuts[:-1].tolist(), cuts[1:].tolist()):
        views = []
        for chunks, first in zip(parts, starts):
            k = int(np.searchsorted(first, a, "right")) - 1
            views.append(chunks[k][a - first[k] : b - first[k]])
        yield a, b, views


def _in_pieces(ufunc, *operands):
    """``ufunc(*operands)`` (1-d arrays of one length, or lists of arrays: columns kept in chunks,
    see _Columns), large ones in pieces side by side; ``ufunc`` None: the one operand joined into
    a new array. Each value is the one the ufunc gives on whole arrays."""
    parts = [values if isinstance(values, list) else [values] for values in operands]
    if ufunc is not None and all(len(chunks) == 1 for chunks in parts) and len(parts[0][0]) < _PARALLEL_FILL_SIZE:
        return ufunc(*(chunks[0] for chunks in parts))
    starts = [_chunk_starts(chunks) for chunks in parts]
    n = int(starts[0][-1])
    dtypes = tuple(chunks[0].dtype for chunks in parts)
    result = np.empty(n, dtype=dtypes[0] if ufunc is None else ufunc.resolve_dtypes(dtypes + (None,))[-1])

    def fill(lo, hi):
        for a, b, views in _stretches(parts, starts, lo, hi):
            if ufunc is None:
                result[a:b] = views[0]
            else:
                ufunc(*views, out=result[a:b])

    if n < _PARALLEL_FILL_SIZE:
        fill(0, n)
    else:
        edges = np.linspace(0, n, _FILL_PIECES + 1).astype("int64").tolist()
        _side_by_side(lambda k: fill(edges[k], edges[k + 1]), range(_FILL_PIECES))
    return result
