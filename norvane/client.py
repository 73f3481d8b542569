"""The remote-call handle: ``get_client().execute(name, ...)``."""

from . import _state


class RemoteClient:
    """Handle bound to the market that was active when ``get_client()`` was called."""

    def __init__(self, market):
        self._market = market

    def execute(self, name, *args, **kwargs):
        """Run a remote method by name; an unknown name raises ValueError. Dates may be
        integers YYYYMMDD (any date form of the client is accepted)."""
        return self._market.execute(name, *args, **kwargs)

    def __repr__(self):
        return f"RemoteClient({self._market!r})"


def get_client():
    """The remote-call handle on the active market: the same object until the client is switched
    (``norvane.init``, ``norvane.recording``)."""
    return _state.handle(RemoteClient)
