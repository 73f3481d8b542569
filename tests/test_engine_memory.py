"""Memory of the arrays an evaluation makes: large buffers are recycled between arrays, and every
array stays an ordinary numpy array whose values nothing else overwrites."""

import numpy as np
import pandas as pd
import pytest

from kestrium import Factor
from kestrium.engine_v2.evaluator import execute_factor
from kestrium.transect import UnaryCrossSectionalFactor

from numpy._core.multiarray import get_handler_name

CLOSE = Factor("close")
LARGE = 1 << 22  # float64 elements: 32 MiB, the smallest block the pool takes
MIDDLE = 1 << 20  # 8 MiB: below the pool, handed on to numpy's own allocator by the evaluation's handler


def evaluate_with(kernel, market, ids):
    return execute_factor(UnaryCrossSectionalFactor(kernel, CLOSE), ids, market.dates[0], market.dates[9])


@pytest.mark.parametrize("size", [LARGE, MIDDLE])
def test_recycled_buffers_hold_what_numpy_promises(market, ids, size):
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
        got = evaluate_with(kernel, market, ids)
        assert isinstance(got, pd.DataFrame)
    assert seen["handler"] != get_handler_name()  # the evaluation's own memory, and only during it
    assert all(seen["zeros"]) and seen["resized"]
    for k, array in enumerate(kept):
        assert array.flags.owndata and array.flags.writeable
        np.testing.assert_array_equal(array, np.full(size, float(k)))
        array[:] = -k  # writable, and independent of the others
    for k, array in enumerate(kept):
        assert (array == -k).all()


def test_default_memory_is_restored_when_the_evaluation_fails(market, ids):
    before = get_handler_name()

    def failing(table):
        np.ones(LARGE)
        raise ValueError("kernel failed")

    with pytest.raises(ValueError, match="kernel failed"):
        evaluate_with(failing, market, ids)
    assert get_handler_name() == before
    assert get_handler_name(np.ones(LARGE)) == before
