"""Shared helpers: window views, leaf search, smoother detection, pinned instruments."""

import numpy as np
import pytest

from kestrium.interface import CombinedFactor, UserDefinedRuvaFactor
from kestrium.ruva import Factor
from kestrium.utils import get_fixed_order_book_ids, get_leaves, is_transect, rolling_window, use_smoother

CLOSE, OPEN, HIGH = Factor("close"), Factor("open"), Factor("high")


@pytest.mark.parametrize("x", [np.arange(6.0), np.arange(12.0)[::2], np.arange(6, dtype=np.int64)])
def test_rolling_window_rows_are_read_only_views(x):
    view = rolling_window(x, 3)
    assert view.shape == (4, 3)
    for i in range(4):
        np.testing.assert_array_equal(view[i], x[i : i + 3])
    assert not view.flags.writeable
    assert np.shares_memory(view, x)


def test_rolling_window_edges():
    assert rolling_window(np.arange(3.0), 5).shape == (0, 5)
    assert rolling_window(np.arange(3.0), 3).shape == (1, 3)
    read_only = np.arange(4.0)
    read_only.flags.writeable = False
    assert rolling_window(read_only, 2).shape == (3, 2)
    for bad in (0, -1, 2.0):
        with pytest.raises(ValueError):
            rolling_window(np.arange(4.0), bad)


class Mine(UserDefinedRuvaFactor):
    name = "mine"

    def execute(self, order_book_ids, start_date, end_date):
        return None


def test_get_leaves_finds_each_leaf_once_in_order():
    mine = Mine()
    node = (CLOSE + OPEN) * (CLOSE - mine) / HIGH
    leaves = get_leaves(node)
    assert leaves == [CLOSE, OPEN, mine, HIGH]
    assert get_leaves(CLOSE) == [CLOSE]
    assert get_leaves(CombinedFactor(np.add, 1, 2)) == []


def test_use_smoother_and_is_transect_on_plain_trees():
    assert not use_smoother(CLOSE + OPEN)
    assert not is_transect(CLOSE + OPEN)
    assert not is_transect(CLOSE)


def test_fixed_order_book_ids_without_pins_is_empty():
    assert get_fixed_order_book_ids(CLOSE + 1, ["000001.XSHE"]) == []


def test_searches_look_through_cross_sectional_and_pinned_nodes():
    from kestrium.fix import FIX
    from kestrium.func import DMA, EMA_CN
    from kestrium.rolling import MA
    from kestrium.transect import RANK

    low = Factor("low")
    pinned = FIX(MA(HIGH, 3), "600000.XSHG")
    node = RANK(CLOSE - OPEN) + pinned * low
    assert get_leaves(node) == [CLOSE, OPEN, HIGH, low]
    assert is_transect(RANK(CLOSE)) and not is_transect(pinned)
    assert get_fixed_order_book_ids(node, ["000001.XSHE"]) == ["600000.XSHG"]
    assert get_fixed_order_book_ids(node + FIX(CLOSE, "600000.XSHG"), ["000001.XSHE"]) == ["600000.XSHG"]
    assert get_fixed_order_book_ids(node, ["600000.XSHG"]) == ["600000.XSHG"]
    assert use_smoother(RANK(DMA(CLOSE, 0.5)))
    assert use_smoother(FIX(EMA_CN(CLOSE, 5), "000001.XSHE") + 1)
    assert not use_smoother(node)
