"""A result cache with a lifetime, for the analysis modules' reads of whole histories."""

import functools
import inspect
import threading
import time
import weakref


def ttl_cache(seconds, owner=None):
    """Decorator keeping one result per distinct call for ``seconds`` seconds.

    A call is known by its arguments bound to the parameters, defaults applied (``f()`` and
    ``f(x)`` are one call when x is the default); every caller within the lifetime gets the kept
    object itself. An error is not kept, nor is a call with an unhashable argument. The wrapper
    has ``cache_clear()``.

    ``owner``, when given, is asked on every call for the object the results belong to (the data
    client's remote-call handle, which a switch of market replaces): a result is served only while
    the owner answers the object it answered when the result was made. The owner is held weakly;
    one that answers an object that cannot be (or a new object on each call) keeps nothing."""
    lifetime = float(seconds)

    def decorate(func):
        signature = inspect.signature(func)
        kept = {}  # call -> (when made, weak reference to the owner or None, result)
        lock = threading.Lock()

        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            bound = signature.bind(*args, **kwargs)
            bound.apply_defaults()
            call = tuple(bound.arguments.items())
            asked = None if owner is None else owner()
            try:
                with lock:
                    found = kept.get(call)
            except TypeError:  # unhashable: asked each time
                return func(*args, **kwargs)
            if (
                found is not None
                and time.monotonic() - found[0] < lifetime
                and (found[1] is None or found[1]() is asked)
            ):
                return found[2]
            result = func(*args, **kwargs)
            if owner is None:
                reference = None
            else:
                # A switch while the call ran leaves its result unkept: it may be either market's.
                if owner() is not asked:
                    return result
                try:
                    reference = weakref.ref(asked)
                except TypeError:
                    return result
            now = time.monotonic()
            with lock:
                for old in [c for c, (made, _, _) in kept.items() if now - made >= lifetime]:
                    del kept[old]
                kept[call] = (now, reference, result)
            return result

        def cache_clear():
            with lock:
                kept.clear()

        wrapper.cache_clear = cache_clear
        return wrapper

    return decorate
