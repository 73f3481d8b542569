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


class Handle:
    """A stand-in for the client's remote-call handle."""


@pytest.mark.parametrize(
    "switch, kept",
    [
        (lambda owners: None, True),  # the same owner: served again
        (lambda owners: owners.append(Handle()), False),  # another owner
        (lambda owners: owners.append(owners.pop()), True),  # the same object answered again
    ],
)
def test_results_belong_to_their_owner(switch, kept):
    owners = [Handle()]
    made = []

    @_cache.ttl_cache(60, owner=lambda: owners[-1])
    def history(source="citics_2019"):
        made.append(source)
        return [source, len(made)]

    first = history()
    switch(owners)
    assert (history() is first) == kept
    assert history() is history()  # the owner now answered keeps its own result


def test_owners_that_cannot_be_told_apart_keep_nothing():
    made = []
    for owner in (lambda: 7, Handle):  # not weakly referenced; a new object each call

        @_cache.ttl_cache(60, owner=owner)
        def history(source="citics_2019"):
            made.append(source)
            return [source]

        assert history() is not history()
    assert len(made) == 4


def test_a_result_made_across_a_switch_is_not_kept():
    owners = [Handle()]

    @_cache.ttl_cache(60, owner=lambda: owners[-1])
    def history():
        if len(owners) == 1:
            owners.append(Handle())  # the client is switched while the first call runs
        return object()

    first = history()  # maybe the earlier market's: kept for neither
    second = history()
    assert second is not first and history() is second
