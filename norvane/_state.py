"""The process-wide active market and a counter that changes whenever it is switched."""

import threading

_lock = threading.Lock()
_active = None
_generation = 0


def activate(market):
    global _active, _generation
    with _lock:
        _active = market
        _generation += 1


def swap(market):
    """Replace the active object without a new generation (recording wrappers); returns the old one."""
    global _active
    with _lock:
        previous, _active = _active, market
        return previous


def restore(expected, previous):
    """Put ``previous`` back if ``expected`` is still active (an init() in between wins)."""
    global _active
    with _lock:
        if _active is expected:
            _active = previous


def active():
    market = _active
    if market is None:
        raise RuntimeError(
            "norvane is not initialised: call norvane.init() for the sample market "
            "or norvane.init(path) for a market store"
        )
    return market


def generation():
    return _generation
