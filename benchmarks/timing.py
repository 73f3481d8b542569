"""The timing the benchmark scripts share."""

import time


def best(call, repeat=1):
    """(the shortest of ``repeat`` timed calls of ``call()`` in seconds, the last call's result).
    The machine may be shared: the best run is the least disturbed one."""
    seconds, result = float("inf"), None
    for _ in range(repeat):
        started = time.perf_counter()
        result = call()
        seconds = min(seconds, time.perf_counter() - started)
    return seconds, result
