"""A result cache with a lifetime, for the analysis modules' reads of whole histories."""

import functools
import inspect
import threading
import time


def ttl_cache(seconds):
    """Decorator keeping one result per distinct call for ``seconds`` seconds.

    A call is known by its arguments bound to the parameters, defaults applied (``f()`` and
    ``f(x)`` are one call when x is the default); every caller within the lifetime gets the kept
    object itself. An error is not kept, nor is a call with an unhashable argument. The wrapper
    has ``cache_clear()``."""
    lifetime = float(seconds)

    def decorate(func):
        signature = inspect.signature(func)
        kept = {}  # call -> (when made, result)
        lock = threading.Lock()

        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            bound = signature.bind(*args, **kwargs)
            bound.apply_defaults()
            call = tuple(bound.arguments.items())
            try:
                with lock:
                    found = kept.get(call)
            except TypeError:  # unhashable: asked each time
                return func(*args, **kwargs)
            if found is not None and time.monotonic() - found[0] < lifetime:
                return found[1]
            result = func(*args, **kwargs)
            now = time.monotonic()
            with lock:
                for old in [c for c, (made, _) in kept.items() if now - made >= lifetime]:
                    del kept[old]
                kept[call] = (now, result)
            return result

        def cache_clear():
            with lock:
                kept.clear()

        wrapper.cache_clear = cache_clear
        return wrapper

    return decorate
