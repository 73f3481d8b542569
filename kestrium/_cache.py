"""A result cache with a lifetime, for the analysis modules' reads of whole histories."""

import functools
import inspect
import threading
import time


def _frozen(value):
    """A hashable stand-in for an argument value (lists, tuples, dicts and sets by content)."""
    if isinstance(value, (list, tuple)):
        return (type(value).__name__,) + tuple(_frozen(v) for v in value)
    if isinstance(value, dict):
        return ("dict",) + tuple(sorted((_frozen(k), _frozen(v)) for k, v in value.items()))
    if isinstance(value, (set, frozenset)):
        return ("set",) + tuple(sorted(_frozen(v) for v in value))
    hash(value)
    return value


def ttl_cache(seconds):
    """Decorator keeping one result per distinct call for ``seconds`` seconds.

    Calls are keyed on their bound arguments with defaults applied, so ``f()`` and ``f(x)`` share
    an entry when x is the default; every caller within the lifetime gets the stored object itself.
    Errors are not kept, and a call with an unhashable argument is not kept either. The wrapper
    has ``cache_clear()``."""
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
                key = _frozen(tuple(bound.arguments.items()))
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
                for stale in [k for k, (made, _) in entries.items() if now - made >= lifetime]:
                    del entries[stale]
            return result

        def cache_clear():
            with lock:
                entries.clear()

        wrapper.cache_clear = cache_clear
        return wrapper

    return decorate
