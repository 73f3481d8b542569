"""Memory of the arrays an evaluation makes: large buffers are recycled between arrays, their pages
are mapped before numpy hands them out, and every array stays an ordinary numpy array whose values
nothing else overwrites; KESTRIUM_MEMORY_TUNING=0 turns that tuning off without changing a result."""

import ctypes
import os
import pickle
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from numpy._core.multiarray import get_handler_name

import kestrium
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


# A child interpreter with the memory tuning set by KESTRIUM_MEMORY_TUNING: reports whether a 24 MiB
# malloc is mapped afresh (the C library's default) or served from the heap (the tuning), which
# memory handler numpy uses inside an evaluation, and saves the evaluation's tables.
SWITCHED = """
import ctypes, os, pickle, sys
import numpy as np
sys.path.insert(0, os.path.join({root!r}, "tests"))
from numpy._core.multiarray import get_handler_name
from engine_fakes import random_market
from kestrium import Factor
from kestrium.engine_v2 import evaluator, workspace
from kestrium.rolling import MA, STD
from kestrium.transect import RANK, UnaryCrossSectionalFactor

libc = ctypes.CDLL(None)
if hasattr(libc, "mallinfo2") and not hasattr(libc, "__asan_init"):  # glibc's own allocator
    class MallInfo(ctypes.Structure):
        _fields_ = [(n, ctypes.c_size_t) for n in "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]
    libc.mallinfo2.restype = MallInfo
    libc.malloc.restype, libc.malloc.argtypes = ctypes.c_void_p, [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    before = libc.mallinfo2().hblks
    block = libc.malloc(24 << 20)
    print("mapped", libc.mallinfo2().hblks - before)
    libc.free(block)

market, ids = random_market(n_ids=1500, n_days=700, gaps=False)
evaluator.norvane = workspace.norvane = market
seen = {{}}

def kernel(table):
    seen["handler"] = get_handler_name()
    scratch = np.empty({large})  # a pooled block, its pages faulted in, when the tuning is on
    scratch[: table.size] = table.to_numpy().ravel()
    return table * 2 - scratch[: table.size].reshape(table.shape)

close = Factor("close")
tables = [evaluator.execute_factor(e, ids, market.dates[0], market.dates[-1])
          for e in (RANK(MA(close, 5)) + STD(Factor("volume"), 10), UnaryCrossSectionalFactor(kernel, close))]
print("handler", seen["handler"])
with open({out!r}, "wb") as f:
    pickle.dump(tables, f)
"""

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_switched(setting, out):
    """Runs SWITCHED with KESTRIUM_MEMORY_TUNING=setting (None: unset) and no setting of the C
    library's own; returns the finished process."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("MALLOC_") and k != "GLIBC_TUNABLES"}
    env.pop("KESTRIUM_MEMORY_TUNING", None)
    if setting is not None:
        env["KESTRIUM_MEMORY_TUNING"] = setting
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(kestrium.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, ROOT, env.get("PYTHONPATH")) if p)
    script = SWITCHED.format(root=ROOT, large=LARGE, out=str(out))
    return subprocess.run([sys.executable, "-P", "-c", script], env=env, capture_output=True, text=True, timeout=300)


def test_the_memory_tuning_switch_turns_the_tuning_off_and_changes_no_result(tmp_path):
    runs = {}
    for setting, mapped, handler in [(None, "0", "kestrium_pooled"), ("1", "0", "kestrium_pooled"),
                                     ("0", "1", "default_allocator")]:  # fmt: skip
        child = run_switched(setting, tmp_path / f"{setting}.pkl")
        assert child.returncode == 0, child.stderr[-2000:]
        report = dict(line.split(" ", 1) for line in child.stdout.splitlines())
        assert report.get("mapped", mapped) == mapped and report["handler"] == handler, setting
        runs[setting] = pickle.loads((tmp_path / f"{setting}.pkl").read_bytes())
    for setting in ("1", "0"):
        for got, wanted in zip(runs[setting], runs[None]):
            pd.testing.assert_frame_equal(got, wanted, check_exact=True)
            assert got.to_numpy().tobytes() == wanted.to_numpy().tobytes()  # NaN layout and signed zeros


def test_a_malformed_memory_tuning_setting_fails_the_engine_s_import_saying_so(tmp_path):
    child = run_switched("yes", tmp_path / "unused.pkl")
    assert child.returncode != 0
    assert "KESTRIUM_MEMORY_TUNING must be 0 (off) or 1 (on), got 'yes'" in child.stderr
