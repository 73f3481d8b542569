"""Evaluations, and the worker facility itself, whose threads the system refuses to start: an error,
not an aborted process.

A small preload library replaces pthread_create: once armed, it lets a given number of threads
start and refuses the rest.  Each case runs in a child interpreter, which an unjoined thread would
abort ("terminate called without an active exception").
"""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import kestrium

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
static int remaining = -1;  /* threads still allowed to start; negative: no limit */

void refuse_threads_after(int n) { __atomic_store_n(&remaining, n, __ATOMIC_SEQ_CST); }

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    static create_fn real;
    if (!real) real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
    int left = __atomic_load_n(&remaining, __ATOMIC_SEQ_CST);
    while (left >= 0) {
        if (left == 0) return EAGAIN;
        if (__atomic_compare_exchange_n(&remaining, &left, left - 1, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) break;
    }
    return real(thread, attr, start, arg);
}
"""

# The child: evaluates CASE on one thread, then with threads refused, then again with threads allowed.
CHILD = """
import ctypes, os, sys
import numpy as np, pandas as pd
sys.path.insert(0, os.path.join({root!r}, "tests"))
from engine_fakes import random_market
from kestrium import Factor
from kestrium.engine_v2 import evaluator, workspace
from kestrium.engine_v2.evaluator import execute_factor
from kestrium.rolling import MA
from kestrium.transect import RANK

shim = ctypes.CDLL({shim!r})
{setup}
evaluator.norvane = workspace.norvane = market
# on the calling thread alone: the worker threads, once started, are kept, so they are refused
# before any evaluation has started them
os.environ["KESTRIUM_THREADS"] = "1"
expected = execute_factor(expr, ids, market.dates[0], market.dates[-1])
del os.environ["KESTRIUM_THREADS"]
shim.refuse_threads_after({allowed})
try:
    execute_factor(expr, ids, market.dates[0], market.dates[-1])
except RuntimeError as error:
    print("refused:", error)
shim.refuse_threads_after(-1)
pd.testing.assert_frame_equal(execute_factor(expr, ids, market.dates[0], market.dates[-1]), expected)
print("evaluated again")
"""

CASES = {
    # instruments shared between threads by the native evaluation
    # (the cases with one thread allowed abort a process that does not join a started thread)
    "instruments": "market, ids = random_market(n_ids=96, n_days=30)\nexpr = MA(Factor('close'), 3) + 1",
    # dates of a cross-sectional rank shared between threads (a table large enough for several)
    "rank rows": "market, ids = random_market(n_ids=200, n_days=400)\nexpr = RANK(Factor('close'))",
    # a large data-client answer spread over a wide table by several threads
    "wide table": textwrap.dedent("""\
        market, ids = random_market(n_ids=1600, n_days=1000, gaps=False)
        market.factors['pe_ratio'] = market.bars['close'] * 3
        expr = Factor('pe_ratio')"""),
}


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler")
    folder = tmp_path_factory.mktemp("shim")
    (folder / "shim.c").write_text(SHIM)
    library = folder / "refuse_threads.so"
    subprocess.run(
        [compiler, "-shared", "-fPIC", "-O1", "-o", str(library), str(folder / "shim.c"), "-ldl"], check=True
    )
    return str(library)


def run_child(script, shim):
    """Runs `script` in a child interpreter with the shim preloaded; returns the finished process."""
    env = dict(os.environ)
    # after the sanitizer runtime when the suite runs under one
    env["LD_PRELOAD"] = ":".join(p for p in (env.get("LD_PRELOAD"), shim) if p)
    # the package this suite tests (the sanitizer build keeps its own copy)
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(kestrium.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, ROOT, env.get("PYTHONPATH")) if p)
    child = subprocess.run([sys.executable, "-P", "-c", script], env=env, capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr[-2000:]
    return child


@pytest.mark.parametrize(
    "case, allowed",
    [("instruments", 0), ("instruments", 1), ("rank rows", 0), ("rank rows", 1), ("wide table", 0), ("wide table", 1)],
)
def test_a_refused_thread_is_an_error_and_the_process_goes_on(shim, case, allowed):
    if (os.cpu_count() or 1) < allowed + 2:
        pytest.skip("too few processors: the evaluation starts no thread to refuse")
    child = run_child(CHILD.format(root=ROOT, shim=shim, setup=CASES[case], allowed=allowed), shim)
    assert "refused: Resource temporarily unavailable" in child.stdout
    assert "evaluated again" in child.stdout


# The facility's own rules when every helper thread is refused: a section fails before any of its
# rows runs; a stream runs its tasks on the caller and keeps its first error; both work again once
# threads are allowed.
PROBE = """
import ctypes
from kestrium.engine_v2.workspace import _worker_probe as probe
shim = ctypes.CDLL({shim!r})
shim.refuse_threads_after(0)
print("rows", probe("rows", 100, [], 4))
print("tasks", probe("tasks", 100, [60, 5], 4))
shim.refuse_threads_after(-1)
print("again", probe("rows", 100, [], 4))
"""


def test_a_refused_helper_fails_a_section_and_leaves_a_stream_to_its_caller(shim):
    child = run_child(PROBE.format(shim=shim), shim)
    lines = dict(line.split(" ", 1) for line in child.stdout.splitlines())
    assert lines["rows"] == repr(([0] * 100, 0, "Resource temporarily unavailable"))
    assert lines["tasks"] == repr(([1] * 100, 0, "task 5"))
    assert lines["again"] == repr(([1] * 100, 0, None))
