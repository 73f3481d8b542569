"""Result cache with a lifetime."""

import functools
import inspect
import threading
import time

from . import _state


def _freeze(value):
    """A hashable stand-in for an argument value (lists and dicts by content)."""
    if isinstance(value, (list, tuple)):
        return (type(value).__name__,) + tuple(_freeze(v) for v in value)
    if isinstance(value, dict):
        return ("dict",) + tuple(sorted((_freeze(k), _freeze(v)) for k, v in value.items()))
    if isinstance(value, (set, frozenset)):
        return ("set",) + tuple(sorted(_freeze(v) for v in value))
    hash(value)
    return value


def ttl_cache(seconds):
    """Decorator keeping one result per distinct call for ``seconds`` seconds.

    Calls are keyed on their bound arguments with defaults applied, so ``f()`` and
    ``f('citics_2019')`` share an entry when 'citics_2019' is the default. The stored object
    itself is returned to every caller within the lifetime. Entries also belong to the market
    that was active when they were made: after ``norvane.init`` switches markets, earlier results
    are not served again. Exceptions are not cached. Unhashable arguments bypass the cache.
    The wrapper has ``cache_clear()``.
    """
    lifetime = float(seconds)

    def decorate(func):
        signature = inspect.signature(func)
        entries = {}
        lock = threading.Lock()

        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            bound = signature.bind(*args, **kwargs)
            bound.apply_defaults()
            try:
                key = (_state.generation(), _freeze(tuple(bound.arguments.items())))
            except TypeError:
                return func(*args, **kwargs)
            now = time.monotonic()
            with lock:
                hit = entries.get(key)
                if hit is not None and now - hit[0] < lifetime:
                    return hit[1]
            result = func(*args, **kwargs)
            with lock:
                entries[key] = (time.monotonic(), result)
                # drop expired entries so the cache cannot grow without bound
                if len(entries) > 64:
                    for stale in [k for k, (t, _) in entries.items() if now - t >= lifetime]:
                        del entries[stale]
            return result

        def cache_clear():
            with lock:
                entries.clear()

        wrapper.cache_clear = cache_clear
        return wrapper

    return decorate
