"""kestrium's result cache with a lifetime."""

import pytest

from kestrium import _cache


def test_results_are_kept_per_bound_call_for_their_lifetime(monkeypatch):
    clock = [100.0]
    monkeypatch.setattr(_cache.time, "monotonic", lambda: clock[0])
    made = []

    @_cache.ttl_cache(60)
    def history(source="citics_2019", *, fields=None):
        made.append((source, fields))
        if source == "bad":
            raise ValueError(source)
        return [source]

    first = history()
    assert history("citics_2019") is first and history(source="citics_2019", fields=None) is first
    assert history("sws") is not first and len(made) == 2
    with pytest.raises(ValueError):
        history("bad")
    with pytest.raises(ValueError):  # errors are not kept
        history("bad")
    history(fields=["a"])  # unhashable: asked each time
    history(fields=["a"])
    assert len(made) == 6
    clock[0] += 59.9
    assert history() is first
    clock[0] += 0.2  # expired
    assert history() is not first and len(made) == 7
    history.cache_clear()
    history("sws")
    assert len(made) == 8 and history.__name__ == "history"
