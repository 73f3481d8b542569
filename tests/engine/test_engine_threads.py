"""execute_factor called from several threads at once: each call's table is the one a call alone
gives, bit for bit.

The engine keeps tables, label lookups and trading days between calls, process-wide; calls on other
threads look them up, add to them and drop from them while a call runs Python between its steps.
The lists of ids below overlap, differ, repeat an id and come in other orders, and there are more
of them than the engine keeps, so entries come and go all the time.  The size is the default run's
unless KESTRIUM_THREAD_STRESS=large (the sanitizer run sets it).
"""

import os
import random
import threading

import numpy as np
import pytest

import norvane
from kestrium import Factor
from kestrium.engine_v2 import execute_factor
from kestrium.func import REF, TS_FILLNA
from kestrium.rolling import MA, STD
from kestrium.transect import CS_FILLNA, CS_ZSCORE, RANK
from norvane import sample

CLOSE, VOLUME = Factor("close"), Factor("volume")
LARGE = os.environ.get("KESTRIUM_THREAD_STRESS") == "large"
THREADS, ROUNDS = (8, 4) if LARGE else (6, 1)

# (expression, universe): the native path with cross-sectional nodes, a universe mask, the industry
# kernels (which keep numberings of the client's answers), a kernel of the reference path's
# (TS_FILLNA by the mean), a field read straight from the client.
CALLS = [
    (RANK(MA(CLOSE, 5) / REF(CLOSE, 3)) + STD(VOLUME, 10), None),
    (CS_ZSCORE(MA(CLOSE, 3) - Factor("open")), "000300.XSHG"),
    (CS_FILLNA(MA(CLOSE, 3) / Factor("pe_ratio")), None),
    (TS_FILLNA(CLOSE / REF(CLOSE, 1) - 1, 3, "MA"), None),
    (Factor("pe_ratio"), None),
]
START, END = "2020-03-02", "2020-06-30"


@pytest.fixture(scope="module")
def threads_sample_store():
    return sample.build(stocks=40 if LARGE else 24, start="2019-06-01", end="2020-06-30", seed=7)


def id_lists(ids):
    """More lists than the engine keeps: slices that overlap, shuffles, a reversal, a repeated id."""
    shuffle = random.Random(3)
    lists = [ids[k : k + 12] for k in range(0, len(ids) - 12, 4)]
    lists += [shuffle.sample(ids, 10) for _ in range(4)]
    lists += [list(reversed(ids)), ids[:6] + ids[2:3]]
    return lists


def same_bits(got, wanted):
    """Equal labels and equal values bit for bit (the NaN layout and signed zeros included)."""
    return (
        got.index.equals(wanted.index)
        and list(got.columns) == list(wanted.columns)
        and got.shape == wanted.shape
        and np.array_equal(got.to_numpy().view(np.uint64), wanted.to_numpy().view(np.uint64))
    )


def run_threads(jobs, work):
    """work(job) for every job on THREADS threads, each starting at another place in the list;
    the (job, result or exception) of every call."""
    done, lock = [], threading.Lock()
    barrier = threading.Barrier(THREADS)

    def thread(t):
        barrier.wait()  # every thread starts at once
        for k in range(len(jobs) * ROUNDS):
            job = jobs[(k + t * len(jobs) // THREADS) % len(jobs)]
            try:
                outcome = work(job)
            except Exception as error:  # reported with the mismatches
                outcome = error
            with lock:
                done.append((job, outcome))

    threads = [threading.Thread(target=thread, args=(t,)) for t in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return done


@pytest.mark.parametrize("client", ["cold", "warm"])
def test_threads_give_the_tables_of_serial_calls(threads_sample_store, client):
    norvane.init(threads_sample_store, today="2020-12-31")
    lists = id_lists(list(norvane.all_instruments("CS").order_book_id))
    jobs = [(c, k) for c in range(len(CALLS)) for k in range(len(lists))]

    def call(job):
        (factor, universe), ids = CALLS[job[0]], lists[job[1]]
        return execute_factor(factor, list(ids), START, END, universe=universe)

    serial = {job: call(job) for job in jobs}
    if client == "cold":  # a new client: none of its rows read yet, none of the engine's tables of them
        norvane.init(threads_sample_store, today="2020-12-31")
    wrong = [
        (job, outcome)
        for job, outcome in run_threads(jobs, call)
        if isinstance(outcome, Exception) or not same_bits(outcome, serial[job])
    ]
    assert not wrong, f"{len(wrong)} of {len(jobs) * ROUNDS * THREADS} calls differ, the first: {wrong[0]!r}"
    # every expression has values to compare (an id list may lie outside the universe)
    assert all(any(serial[c, k].notna().any().any() for k in range(len(lists))) for c in range(len(CALLS)))
