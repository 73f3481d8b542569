"""The timing the benchmark scripts share."""

import gc
import time


def best(call, repeat=1):
    """(the shortest of ``repeat`` timed calls of ``call()`` in seconds, the last call's result).
    The machine may be shared: the best run is the least disturbed one. As timeit does, the
    garbage collector is paused while a call is timed: a collection the call happens to start
    would charge it for the objects the script made before (tables of the pandas side, say)."""
    seconds, result = float("inf"), None
    for _ in range(repeat):
        collecting = gc.isenabled()
        gc.disable()
        try:
            started = time.perf_counter()
            result = call()
            seconds = min(seconds, time.perf_counter() - started)
        finally:
            if collecting:
                gc.enable()
    return seconds, result
