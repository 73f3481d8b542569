"""The worker threads the native kernels keep between calls: how a table's rows are shared
between them, a process made by fork(), and the facility's rules for errors and nesting.

The parent's threads do not exist in the child: its kernels must start threads of their own
rather than wait for the parent's.  Runs in a child interpreter (a hang ends at the timeout).
"""

import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest

import kestrium
from kestrium.engine_v2 import workspace
from kestrium.transect import rank

CHILD = """
import os
import numpy as np, pandas as pd
from kestrium.transect import rank
table = pd.DataFrame(np.random.default_rng(0).random((600, 2000)))
expected = rank(table)  # starts the worker threads
pid = os.fork()
if pid == 0:
    os._exit(0 if rank(table).equals(expected) else 3)
_, status = os.waitpid(pid, 0)
print("child", os.waitstatus_to_exitcode(status))
"""


def run_child(code, threads, timeout):
    """Runs `code` in a child interpreter with KESTRIUM_THREADS=threads; returns what it printed."""
    env = dict(os.environ, KESTRIUM_THREADS=threads)
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(kestrium.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    child = subprocess.run([sys.executable, "-P", "-c", code], env=env, capture_output=True, text=True, timeout=timeout)
    assert child.returncode == 0, child.stderr[-2000:]
    return child.stdout


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork() here")
def test_a_forked_process_computes_with_threads_of_its_own():
    assert "child 0" in run_child(CHILD, "4", timeout=120)


@pytest.mark.parametrize("threads", ["2", "3", "8"])
@pytest.mark.parametrize("rows", [1, 61, 203])
def test_rows_cut_into_uneven_ranges_are_each_computed_once(monkeypatch, threads, rows):
    """The rows of a table are handed to the threads in ranges (longer ones first when they do not
    divide evenly): every row is computed, once, whatever the thread count."""
    monkeypatch.setenv("KESTRIUM_THREADS", threads)
    table = pd.DataFrame(np.random.default_rng(rows).normal(size=(rows, 900)))
    expected = table.rank(axis=1, pct=True)
    pd.testing.assert_frame_equal(rank(table), expected, check_exact=True)
    pd.testing.assert_frame_equal(rank(pd.DataFrame(np.asfortranarray(table.to_numpy()))), expected, check_exact=True)


CONCURRENT = """
from concurrent.futures import ThreadPoolExecutor
import numpy as np, pandas as pd
from kestrium.transect import rank
rng = np.random.default_rng(7)
rank(pd.DataFrame(rng.random((64, 4000))))  # the whole team started
# 2 to 12 rows: sections of 2 to 8 parts, some for a few team threads and some for all of them
tables = [pd.DataFrame(rng.normal(size=(rows, 3000))) for rows in range(2, 13)]
expected = [t.rank(axis=1, pct=True) for t in tables]

def calls(start):
    wrong = 0
    for i in range(150):
        k = (start + i) % len(tables)
        wrong += not rank(tables[k]).equals(expected[k])
    return wrong

with ThreadPoolExecutor(6) as pool:
    print("wrong", sum(pool.map(calls, range(6))))
"""


def test_sections_started_by_several_threads_at_once_each_complete_with_their_own_results():
    """Threads of the caller start sections at the same time, small ones (a few team threads
    woken) and large ones (the whole team): each returns once all of its own parts are done."""
    assert "wrong 0" in run_child(CONCURRENT, "8", timeout=300)


# The facility itself, through the probe: numbered items run as rows of a section, parts, or tasks
# of a stream, some failing with "<kind> <item>".  (kind, items, failing, threads, the error that
# comes back): the earliest failing item's, whatever the timing, once the others have run.
FAILURES = [
    ("rows", 203, [150, 40, 41], 4, "row 40"),
    ("rows", 203, [202], 8, "row 202"),
    ("rows", 5, [3, 1], 1, "row 1"),  # the caller alone: the one range stops at its failing row
    ("rows", 203, [], 3, None),
    ("parts", 6, [4, 2], 0, "part 2"),
    ("tasks", 300, [250, 17, 18], 4, "task 17"),
    ("tasks", 300, [299, 0], 1, "task 0"),  # no helper: the caller runs every task at finish()
    ("tasks", 40, [], 8, None),
]


@pytest.mark.parametrize("kind, items, failing, threads, error", FAILURES)
def test_the_earliest_failing_item_gives_the_error_and_the_others_still_run(kind, items, failing, threads, error):
    first = min(failing, default=items)
    for _ in range(5):  # other timings
        ran, _, got = workspace._worker_probe(kind, items, failing, threads)
        assert got == error
        assert ran[:first] == [1] * first and max(ran) == 1
        if kind != "rows":  # a part or task that fails stops nothing else
            assert ran == [1] * items


@pytest.mark.parametrize("kind, items, threads", [("rows", 64, 4), ("parts", 6, 0), ("tasks", 64, 4)])
def test_sections_started_inside_rows_parts_and_tasks_complete(kind, items, threads):
    """Every item starts a section of its own while the team is busy with the items: the callers of
    the inner sections take their parts, so all of them complete."""
    ran, nested, error = workspace._worker_probe(kind, items, [], threads, nested_rows=30)
    assert (ran, nested, error) == ([1] * items, items * 30, None)


def test_a_stream_dropped_unfinished_runs_no_task_twice_and_leaves_the_team_working():
    ran, _, error = workspace._worker_probe("dropped", 300, [], 4)
    assert error is None and max(ran) <= 1
    assert workspace._worker_probe("tasks", 300, [7], 4) == ([1] * 300, 0, "task 7")


def test_callers_on_several_threads_at_once_each_get_their_own_items_and_error():
    calls = [(kind, 120, [k + 3, 110], 4) for k, kind in enumerate(["rows", "tasks", "tasks", "rows", "tasks", "rows"])]

    def call(args):
        kind, items, failing, threads = args
        return [workspace._worker_probe(kind, items, failing, threads) for _ in range(10)]

    with ThreadPoolExecutor(6) as pool:
        for (kind, _items, failing, _), results in zip(calls, pool.map(call, calls)):
            for ran, _, error in results:
                assert error == f"{kind[:-1]} {failing[0]}"
                assert ran[: failing[0]] == [1] * failing[0] and max(ran) == 1
