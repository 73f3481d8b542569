"""Memory of the arrays an evaluation makes: large buffers are recycled between arrays, their pages
are mapped before numpy hands them out, and every array stays an ordinary numpy array whose values
nothing else overwrites."""

import ctypes
import os
import sys

import numpy as np
import pandas as pd
import pytest
from numpy._core.multiarray import get_handler_name

from kestrium import Factor
from kestrium.engine_v2.evaluator import execute_factor
from kestrium.transect import UnaryCrossSectionalFactor

CLOSE = Factor("close")
LARGE = 1 << 22  # float64 elements: 32 MiB, the smallest block the pool takes
MIDDLE = 1 << 20  # 8 MiB: below the pool, handed on to numpy's own allocator by the evaluation's handler
# A buffer whose pages are faulted in before numpy hands it out, ending inside a page: the partial
# page and the memory beyond it are the writer's and the C library's, never touched.
ODD = MIDDLE + 3


def evaluate_with(kernel, market, ids):
    return execute_factor(UnaryCrossSectionalFactor(kernel, CLOSE), ids, market.dates[0], market.dates[9])


@pytest.mark.parametrize("size", [LARGE, MIDDLE, ODD])
def test_recycled_buffers_hold_what_numpy_promises(fake_market, fake_ids, size):
    # Large arrays made, freed and made again during an evaluation (here by a user's kernel, which
    # runs on the evaluating thread) reuse blocks: zeros must still be zeros, a resize must keep
    # its prefix, and an array kept after the call must not be overwritten by later evaluations.
    kept, seen = [], {}

    def kernel(table):
        seen["handler"] = get_handler_name()
        for fill in (7.0, -1.0):
            scratch = np.full(size, fill)
            del scratch
            zeros = np.zeros(size)
            seen.setdefault("zeros", []).append(bool((zeros == 0).all()))
            del zeros
        grown = np.arange(size // 4, dtype=np.float64)
        grown.resize(size, refcheck=False)
        seen["resized"] = bool((grown[: size // 4] == np.arange(size // 4)).all() and (grown[size // 4 :] == 0).all())
        kept.append(np.full(size, float(len(kept))))
        return table

    for _ in range(3):
        got = evaluate_with(kernel, fake_market, fake_ids)
        assert isinstance(got, pd.DataFrame)
    assert seen["handler"] != get_handler_name()  # the evaluation's own memory, and only during it
    assert all(seen["zeros"]) and seen["resized"]
    for k, array in enumerate(kept):
        assert array.flags.owndata and array.flags.writeable
        np.testing.assert_array_equal(array, np.full(size, float(k)))
        array[:] = -k  # writable, and independent of the others
    for k, array in enumerate(kept):
        assert (array == -k).all()


def test_default_memory_is_restored_when_the_evaluation_fails(fake_market, fake_ids):
    before = get_handler_name()

    def failing(table):
        np.ones(LARGE)
        raise ValueError("kernel failed")

    with pytest.raises(ValueError, match="kernel failed"):
        evaluate_with(failing, fake_market, fake_ids)
    assert get_handler_name() == before
    assert get_handler_name(np.ones(LARGE)) == before


def unmapped_pages(array):
    """The whole pages of the array's buffer the process has not mapped yet (mincore)."""
    libc = ctypes.CDLL(None, use_errno=True)
    page = os.sysconf("SC_PAGE_SIZE")
    start = array.ctypes.data
    begin, end = -(-start // page) * page, (start + array.nbytes) // page * page
    mapped = (ctypes.c_ubyte * ((end - begin) // page))()
    assert libc.mincore(ctypes.c_void_p(begin), ctypes.c_size_t(end - begin), mapped) == 0, ctypes.get_errno()
    return sum(1 for m in mapped if not m & 1)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="mincore on anonymous memory is Linux's")
def test_new_large_buffers_come_with_their_pages(fake_market, fake_ids):
    # An uninitialised buffer of the evaluation comes with its pages mapped, fresh memory included
    # (the largest size here is new to the process); zeros (calloc) are left to whoever writes
    # them, as numpy leaves them.
    seen = {}

    def kernel(table):
        empty = [np.empty(size) for size in (ODD, 3 * LARGE + 3)]
        seen["empty"] = [unmapped_pages(a) for a in empty]
        seen["zeros"] = unmapped_pages(np.zeros(5 * LARGE))
        return table

    evaluate_with(kernel, fake_market, fake_ids)
    assert seen["empty"] == [0, 0]
    assert seen["zeros"] > 0
    assert unmapped_pages(np.empty(5 * LARGE)) > 0  # outside an evaluation: numpy's own allocator
