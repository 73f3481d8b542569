"""The process-wide active market and a counter that changes whenever it is switched."""

import threading

_lock = threading.Lock()
_active = None
_generation = 0
_opened = []  # the stores init opened from a path, still open
_handle = None  # (market, its remote-call handle): one handle per active market, made when first asked


def activate(market, opened=None):
    """Make ``market`` the active one; ``opened``: the store init opened for it from a path."""
    global _active, _generation, _handle
    with _lock:
        _active = market
        _generation += 1
        _handle = None
        if opened is not None:
            _opened.append(opened)


def serving(path):
    """A store an earlier init opened from a path that still serves the file now at ``path``
    (see Store.serves), or None."""
    with _lock:
        stores = list(_opened)
    return next((store for store in stores if store.serves(path)), None)


def close_opened(keep=None):
    """Close the stores init opened from a path, but ``keep``. DuckDB serves a file the process
    holds open as it read it, even after the file was replaced: a path is opened again only once
    the earlier connections are closed. Nothing is active afterwards, until the next activate,
    when the active market answered from one of the stores closed."""
    global _active, _generation, _handle
    with _lock:
        stores = [store for store in _opened if store is not keep]
        _opened[:] = [store for store in _opened if store is keep]
        if stores and getattr(_active, "store", None) in stores:
            _active = None
            _generation += 1
            _handle = None
    for store in stores:
        store.close()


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


def handle(make):
    """The remote-call handle on the active market: ``make(market)`` the first time it is asked
    while that market (or recording wrapper) is active, the same object afterwards, so that a
    caller can tell by the handle alone whether the client was switched."""
    global _handle
    market = active()
    with _lock:
        if _handle is None or _handle[0] is not market:
            _handle = (market, make(market))
        return _handle[1]


def generation():
    return _generation
