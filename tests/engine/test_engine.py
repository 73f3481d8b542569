"""execute_factor end to end on small in-memory markets."""

import warnings

import numpy as np
import pandas as pd
import pytest

from engine_fakes import FakeMarket, Leaf, business_days, random_market
from kestrium import Factor, func, transect
from kestrium.engine_v2 import evaluator, workspace
from kestrium.engine_v2.evaluator import execute_factor
from kestrium.engine_v2.workspace import ThreadingExecContext
from kestrium.exception import KestriumDataUnavailable, KestriumUserException
from kestrium.fix import FIX
from kestrium.interface import CombinedFactor, ShiftedFactor, UnaryCombinedFactor
from kestrium.transect import RANK, CombinedCrossSectionalFactor, UnaryCrossSectionalFactor

CLOSE = Factor("close")


def use(monkeypatch, market):
    monkeypatch.setattr(workspace, "norvane", market)
    monkeypatch.setattr(evaluator, "norvane", market)
    return market


def on_trading_days(market, table, start, end, ids):
    """`table` (dates x ids) where the instrument trades, NaN elsewhere, over [start, end]."""
    volume = market.bars["volume"].loc[start:end, ids]
    return table.loc[start:end, ids].where(volume > 0)


def loaded_range(market):
    (call,) = market.calls_to("get_trading_dates")
    return call[1]


# ------------------------------------------------------------------ main path and look-back


def test_bare_price_field_takes_the_main_path_from_the_requested_start(fake_market, fake_ids):
    start, end = fake_market.dates[3], fake_market.dates[20]
    got = execute_factor(CLOSE, fake_ids, start.strftime("%Y%m%d"), end.strftime("%Y-%m-%d"))
    expected = on_trading_days(fake_market, fake_market.bars["close"], start, end, fake_ids)
    pd.testing.assert_frame_equal(got, expected, check_names=False, check_freq=False, check_index_type=False)
    assert list(got.columns) == fake_ids and got.dtypes.eq(np.float64).all()
    assert fake_market.calls_to("trading_date_offset") == []
    assert loaded_range(fake_market) == (start, end)


def test_lookback_loads_shift_trading_days_before_the_start(fake_market, fake_ids):
    start, end = fake_market.dates[10], fake_market.dates[20]
    got = execute_factor(ShiftedFactor(CLOSE, 4), fake_ids, start, end)
    assert fake_market.calls_to("trading_date_offset") == [("trading_date_offset", (start, -4), {})]
    assert loaded_range(fake_market)[0] == fake_market.dates[6].date()
    # every instrument trading through the look-back has values from the first requested day
    assert got.loc[start, fake_ids[0]] == fake_market.bars["close"].loc[start, fake_ids[0]]


@pytest.mark.parametrize("shift", [0, 3])
def test_recursive_smoothers_get_a_warm_up(monkeypatch, shift):
    func = pytest.importorskip("kestrium.func")
    m, ids = random_market(n_days=200, gaps=False)
    use(monkeypatch, m)
    expr = func.EMA_CN(ShiftedFactor(CLOSE, shift) if shift else CLOSE, 10)
    start, end = m.dates[150], m.dates[160]
    got = execute_factor(expr, ids, start, end)
    assert m.calls_to("trading_date_offset")[0][1] == (start, -shift - 126)
    # the recursion has run over the warm-up, so the value no longer depends on where it started
    later = execute_factor(expr, ids, m.dates[155], end)
    pd.testing.assert_frame_equal(got.loc[m.dates[155] :], later, atol=1e-6, rtol=0, check_freq=False)


def test_start_on_a_non_trading_day_begins_at_the_next_trading_day(fake_market, fake_ids):
    saturday = fake_market.dates[4] + pd.Timedelta(days=1)
    assert saturday.day_of_week == 5
    got = execute_factor(CLOSE, fake_ids, saturday, fake_market.dates[9])
    assert got.index[0] == fake_market.dates[5]


# ------------------------------------------------------------------ end date


@pytest.mark.parametrize(
    "end_shift, has_bars, used, warning",
    [
        (-1, True, "end", None),
        (0, True, "latest", None),
        (3, True, "latest", "volumes after {latest} is not available currently! fallback to date: {latest}!"),
        (0, False, "previous", "volumes at {end} is not available currently! fallback to date: {previous}!"),
        (3, False, "previous", "volumes at {end} is not available currently! fallback to date: {previous}!"),
    ],
)
def test_end_date_clamp(monkeypatch, end_shift, has_bars, used, warning):
    m, ids = random_market(n_days=20)
    latest = m.dates[15]
    m.latest, m.latest_has_bars = latest, has_bars
    use(monkeypatch, m)
    end = latest + pd.Timedelta(days=end_shift) if end_shift >= 0 else m.dates[14]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = execute_factor(CLOSE, ids, m.dates[5], end)
    expected_end = {"end": m.dates[14], "latest": latest, "previous": m.dates[14]}[used]
    assert got.index[-1] == expected_end
    messages = [str(w.message) for w in caught]
    if warning is None:
        assert messages == []
    else:
        assert messages == [warning.format(latest=latest, end=pd.Timestamp(end), previous=m.dates[14].date())]
    probes = [c for c in m.calls_to("get_price") if isinstance(c[1][0], str)]
    assert len(probes) == (0 if end_shift < 0 else 1)


@pytest.mark.parametrize(
    "layout",
    [
        lambda ids: pd.DataFrame({"symbol": ["x"] * len(ids), "order_book_id": ids}),  # the id column not first
        lambda ids: pd.DataFrame({"order_book_id": ids}, index=range(10, 10 + len(ids))),  # rows not numbered from 0
        lambda ids: pd.DataFrame([ids, ["x"] * len(ids)], index=["order_book_id", "symbol"]).T,  # object columns
    ],
)
def test_end_date_probe_asks_the_first_listed_stock(monkeypatch, layout):
    m, ids = random_market(n_days=20)
    stocks = list(reversed(ids))
    monkeypatch.setattr(m, "all_instruments", lambda type, date=None: layout(stocks))
    use(monkeypatch, m)
    execute_factor(CLOSE, ids, m.dates[5], m.dates[-1])
    probes = [c[1] for c in m.calls_to("get_price") if isinstance(c[1][0], str)]
    assert probes == [(stocks[0], m.dates[-1], m.dates[-1])]


# ------------------------------------------------------------------ direct field path


def test_bare_non_price_field_is_one_factor_query(fake_market, fake_ids):
    start, end = fake_market.dates[2].strftime("%Y%m%d"), "2099-01-01"
    got = execute_factor(Factor("pe_ratio"), fake_ids[:3], start, end)
    assert [c[0] for c in fake_market.calls] == ["get_factor"]
    assert fake_market.calls[0][1] == (fake_ids[:3], "pe_ratio", start, end)
    expected = fake_market.factors["pe_ratio"].loc[fake_market.dates[2] :, fake_ids[:3]]
    np.testing.assert_array_equal(got.to_numpy(), expected.to_numpy())
    assert list(got.columns) == fake_ids[:3] and list(got.index) == list(expected.index)


def test_direct_field_without_answer_is_unavailable(fake_market, fake_ids):
    with pytest.raises(KestriumDataUnavailable, match="factor capital@2020-02-03 not available"):
        execute_factor(Factor("capital"), fake_ids, "2020-01-06", "20200203")


def test_direct_field_with_universe(monkeypatch):
    m, ids = random_market(n_days=10)
    m.components["000300.XSHG"] = {d: ids[:2] for d in m.dates[:5]}
    use(monkeypatch, m)
    got = execute_factor(Factor("pe_ratio"), ids, m.dates[0], m.dates[9], universe="000300.XSHG")
    assert got.loc[m.dates[:5], ids[:2]].notna().all().all()
    assert got.loc[m.dates[:5], ids[2:]].isna().all().all()
    assert got.loc[m.dates[5] :].isna().all().all()  # the mask has no row for these dates


# ------------------------------------------------------------------ universe


@pytest.mark.parametrize("universe", [None, "all"])
def test_no_universe_masks_nothing(fake_market, fake_ids, universe):
    got = execute_factor(CLOSE, fake_ids, fake_market.dates[0], fake_market.dates[9], universe=universe)
    assert fake_market.calls_to("index_components") == []
    assert got.notna().sum().sum() > 0


def test_universe_masks_the_result_and_cross_sectional_operands(monkeypatch):
    m, ids = random_market(n_days=12, gaps=False)
    members = {d: ids[:3] if i < 6 else ids[2:] for i, d in enumerate(m.dates)}
    m.components["000905.XSHG"] = members
    use(monkeypatch, m)
    got = execute_factor(RANK(CLOSE), ids, m.dates[0], m.dates[11], universe="000905.XSHG")
    close = m.bars["close"]
    mask = pd.DataFrame({d: [i in ids_ for i in ids] for d, ids_ in members.items()}, index=ids).T
    expected = close.where(mask).rank(axis=1, pct=True).where(mask)
    pd.testing.assert_frame_equal(got, expected, check_freq=False, check_names=False, check_index_type=False)


# ------------------------------------------------------------------ cross-sectional and pinned nodes


def counting(kernel):
    def wrapped(*args, **kwargs):
        wrapped.calls += 1
        return kernel(*args, **kwargs)

    wrapped.calls = 0
    wrapped.__name__ = kernel.__name__
    return wrapped


def test_nested_cross_sectional_node_computed_once_per_pass(fake_market, fake_ids):
    rank = counting(lambda df: df.rank(axis=1, pct=True))
    node = UnaryCrossSectionalFactor(rank, CLOSE)
    twin = UnaryCrossSectionalFactor(rank, CLOSE)
    got = execute_factor(node + node * 2 - twin, fake_ids, fake_market.dates[0], fake_market.dates[9])
    assert rank.calls == 2
    ranked = on_trading_days(
        fake_market, fake_market.bars["close"], fake_market.dates[0], fake_market.dates[9], fake_ids
    )
    ranked = ranked.rank(axis=1, pct=True)
    pd.testing.assert_frame_equal(got, ranked * 2, check_freq=False, check_names=False, check_index_type=False)


def test_combined_cross_sectional_operands_are_whole_tables(fake_market, fake_ids):
    seen = []

    def spread(a, b):
        seen.append((a.shape, b.shape))
        return a - b

    node = CombinedCrossSectionalFactor(spread, CLOSE, ShiftedFactor(Factor("open"), 2))
    got = execute_factor(node, fake_ids, fake_market.dates[5], fake_market.dates[9])
    assert seen == [((7, 6), (7, 6))]  # the load range starts 2 trading days early
    expected = fake_market.bars["close"] - fake_market.bars["open"]
    expected = on_trading_days(fake_market, expected, fake_market.dates[5], fake_market.dates[9], fake_ids)
    pd.testing.assert_frame_equal(got, expected, check_freq=False, check_names=False, check_index_type=False)


def test_pinned_leaf_is_served_on_each_instruments_trading_days(fake_market, fake_ids):
    pinned = fake_ids[5]
    got = execute_factor(FIX(CLOSE, pinned), fake_ids[:3], fake_market.dates[0], fake_market.dates[9])
    close = fake_market.bars["close"].loc[: fake_market.dates[9], pinned]
    expected = pd.DataFrame({i: close for i in fake_ids[:3]})
    expected = on_trading_days(fake_market, expected, fake_market.dates[0], fake_market.dates[9], fake_ids[:3])
    pd.testing.assert_frame_equal(got, expected, check_freq=False, check_names=False, check_index_type=False)
    (call,) = fake_market.calls_to("get_price")
    assert call[1][0] == fake_ids[:3] + [pinned]


@pytest.mark.parametrize("context", [None, "recording"])
def test_requested_pinned_instrument_is_listed_twice_for_the_context(fake_market, fake_ids, context):
    seen = []

    class Recording(ThreadingExecContext):
        def __init__(self, leaves, order_book_ids, start_date, end_date, universe=None):
            seen.append(list(order_book_ids))
            super().__init__(leaves, order_book_ids, start_date, end_date, universe=universe)

    requested = fake_ids[:3]
    node = CLOSE - FIX(CLOSE, fake_ids[1])
    got = execute_factor(
        node, requested, fake_market.dates[0], fake_market.dates[9], workspace_class=Recording if context else None
    )
    if context:
        assert seen == [requested + [fake_ids[1]]]
    assert list(got.columns) == requested
    close = on_trading_days(
        fake_market, fake_market.bars["close"], fake_market.dates[0], fake_market.dates[9], requested
    )
    pinned = fake_market.bars["close"][fake_ids[1]].where(fake_market.bars["volume"][fake_ids[1]] > 0)
    expected = on_trading_days(
        fake_market, close.sub(pinned, axis=0), fake_market.dates[0], fake_market.dates[9], requested
    )
    pd.testing.assert_frame_equal(got, expected, check_freq=False, check_names=False, check_index_type=False)


def test_pinned_cross_sectional_factor(fake_market, fake_ids):
    node = RANK(CLOSE)
    got = execute_factor(FIX(node, fake_ids[0]) - node, fake_ids, fake_market.dates[0], fake_market.dates[9])
    ranked = on_trading_days(
        fake_market, fake_market.bars["close"], fake_market.dates[0], fake_market.dates[9], fake_ids
    )
    ranked = ranked.rank(axis=1, pct=True)
    expected = on_trading_days(
        fake_market, -ranked.sub(ranked[fake_ids[0]], axis=0), fake_market.dates[0], fake_market.dates[9], fake_ids
    )
    pd.testing.assert_frame_equal(got, expected, check_freq=False, check_names=False, check_index_type=False)


def test_pinned_expression_holding_a_cross_sectional_node(fake_market, fake_ids):
    got = execute_factor(FIX(RANK(CLOSE) * 10, fake_ids[0]), fake_ids, fake_market.dates[0], fake_market.dates[9])
    ranked = on_trading_days(
        fake_market, fake_market.bars["close"], fake_market.dates[0], fake_market.dates[9], fake_ids
    )
    ranked = ranked.rank(axis=1, pct=True)
    expected = on_trading_days(
        fake_market,
        pd.DataFrame({i: ranked[fake_ids[0]] * 10 for i in fake_ids}),
        fake_market.dates[0],
        fake_market.dates[9],
        fake_ids,
    )
    pd.testing.assert_frame_equal(got, expected, check_freq=False, check_names=False, check_index_type=False)


@pytest.mark.parametrize("make", [lambda: RANK(CLOSE), lambda: RANK(CLOSE) + 1])
def test_pinned_cross_section_of_an_instrument_not_evaluated_is_refused(fake_market, fake_ids, make):
    with pytest.raises(KestriumUserException, match="FIX: .* holds a cross-sectional factor"):
        execute_factor(FIX(make(), fake_ids[5]), fake_ids[:3], fake_market.dates[0], fake_market.dates[9])


# ------------------------------------------------------------------ user leaves, kernels and workspaces


def test_user_leaf_and_user_kernel_through_the_reference_path(fake_market, fake_ids):
    index = fake_market.dates[:10]
    table = pd.DataFrame(np.arange(60.0).reshape(10, 6), index=index, columns=fake_ids)
    leaf = Leaf("mine", table)

    def twice_minus(values, other):
        return values * 2 - other

    got = execute_factor(CombinedFactor(twice_minus, leaf, CLOSE), fake_ids, index[0], index[-1])
    expected = on_trading_days(fake_market, table * 2 - fake_market.bars["close"], index[0], index[-1], fake_ids)
    pd.testing.assert_frame_equal(got, expected, check_freq=False, check_names=False, check_index_type=False)
    assert leaf.calls == [(fake_ids, index[0], index[-1])]


def test_user_leaf_alone_takes_the_main_path(fake_market, fake_ids):
    table = pd.DataFrame(1.5, index=fake_market.dates[:5], columns=fake_ids)
    got = execute_factor(Leaf("mine", table), fake_ids, fake_market.dates[0], fake_market.dates[4])
    assert got.loc[fake_market.dates[0], fake_ids[0]] == 1.5 and np.isnan(got.loc[fake_market.dates[0], fake_ids[3]])


def test_caller_workspace_class(fake_market, fake_ids):
    created = []

    class Recording(ThreadingExecContext):
        def __init__(self, leaves, order_book_ids, start_date, end_date, universe=None):
            created.append((list(leaves), list(order_book_ids), start_date, end_date, universe))
            super().__init__(leaves, order_book_ids, start_date, end_date, universe=universe)
            self.reads = 0

        def get_factor_value(self, factor, order_book_id):
            self.reads += 1
            return super().get_factor_value(factor, order_book_id)

    got = execute_factor(CLOSE * 2, fake_ids, fake_market.dates[0], fake_market.dates[9], workspace_class=Recording)
    assert created == [([CLOSE], fake_ids, fake_market.dates[0], fake_market.dates[9], None)]
    expected = on_trading_days(
        fake_market, fake_market.bars["close"] * 2, fake_market.dates[0], fake_market.dates[9], fake_ids
    )
    pd.testing.assert_frame_equal(got, expected, check_freq=False, check_names=False, check_index_type=False)


class MinimalWorkspace:
    """The workspace protocol and nothing else, over fixed in-memory tables."""

    def __init__(self, leaves, order_book_ids, start_date, end_date, universe=None):
        self.index = pd.DatetimeIndex(business_days("2020-01-06", 4))
        self.values = {}
        self.universe_mask = "unset"

    @property
    def ndays(self):
        return len(self.index)

    def update(self, node, value):
        self.values[node] = value

    def get_mask_for(self, order_book_id):
        return np.array([True, True, order_book_id == "A", True])

    def get_factor_value(self, node, order_book_id):
        return np.arange(self.get_mask_for(order_book_id).sum(), dtype=float)[node.shift :]


def test_minimal_protocol_workspace(fake_market):
    with pytest.warns(UserWarning, match="does not know 2 of the ids"):  # the workspace serves them
        got = execute_factor(
            ShiftedFactor(CLOSE, 1) + 1,
            ["A", "B"],
            fake_market.dates[0],
            fake_market.dates[3],
            workspace_class=MinimalWorkspace,
        )
    assert got["A"].tolist()[1:] == [2.0, 3.0, 4.0] and np.isnan(got["A"].iloc[0])
    assert np.isnan(got["B"].iloc[2]) and got["B"].iloc[3] == 3.0


# ------------------------------------------------------------------ placement


def test_instruments_with_too_few_trading_days_stay_nan(monkeypatch):
    dates = business_days("2021-03-01", 6)
    volume = pd.DataFrame({"A": [1.0] * 6, "B": [np.nan] * 3 + [1.0] * 3, "C": [np.nan] * 2 + [1.0] * 4}, index=dates)
    use(monkeypatch, FakeMarket(dates, {"volume": volume, "close": volume.fillna(0) + 1}))
    with pytest.warns(UserWarning, match="does not know 1 of the ids, which get no values: 'D'"):
        got = execute_factor(ShiftedFactor(CLOSE, 3), ["A", "B", "C", "D"], dates[0], dates[5])
    # the look-back reaches before the market's first day, so the load starts on it
    assert got["A"].notna().sum() == 3
    assert got["B"].isna().all()  # exactly 3 trading days
    assert got["C"].notna().tolist() == [False] * 5 + [True]
    assert got["D"].isna().all()


def test_number_and_boolean_values(fake_market, fake_ids):
    constant = CombinedFactor(lambda a: 7, ShiftedFactor(CLOSE, 2))
    constant._func.__name__ = "seven"
    got = execute_factor(constant, fake_ids, fake_market.dates[0], fake_market.dates[9])
    trading = fake_market.bars["volume"].loc[: fake_market.dates[9], fake_ids] > 0
    # a number lands on every trading day, the look-back days included
    assert (got.where(trading) == 7).sum().sum() == trading.sum().sum()
    got = execute_factor(CLOSE > Factor("open"), fake_ids, fake_market.dates[0], fake_market.dates[9])
    assert set(np.unique(got.to_numpy()[~np.isnan(got.to_numpy())])) <= {0.0, 1.0}


def test_duplicated_instrument_gives_equal_columns(fake_market, fake_ids):
    got = execute_factor(
        RANK(CLOSE) + CLOSE, [fake_ids[0], fake_ids[1], fake_ids[0]], fake_market.dates[0], fake_market.dates[9]
    )
    assert list(got.columns) == [fake_ids[0], fake_ids[1], fake_ids[0]]
    np.testing.assert_array_equal(got.iloc[:, 0].to_numpy(), got.iloc[:, 2].to_numpy())


def test_calls_over_changed_instrument_lists_and_renamed_results(fake_market, fake_ids):
    # Labels and column lookups are kept from call to call: a list changed in place must be looked
    # up again, and renaming one result's columns must not rename another's.
    expr = RANK(CLOSE) + CLOSE
    asked = list(fake_ids)
    first = execute_factor(expr, asked, fake_market.dates[0], fake_market.dates[9])
    asked.reverse()
    second = execute_factor(expr, asked, fake_market.dates[0], fake_market.dates[9])
    pd.testing.assert_frame_equal(second, first[asked])
    first.columns.name = "renamed"
    third = execute_factor(expr, list(fake_ids), fake_market.dates[0], fake_market.dates[9])
    assert third.columns.name is None and list(third.columns) == fake_ids


def test_empty_kernel_result_writes_nothing(fake_market, fake_ids):
    node = UnaryCombinedFactor(lambda values: values[:0], CLOSE)
    got = execute_factor(node, fake_ids, fake_market.dates[0], fake_market.dates[9])
    assert got.isna().all().all()


# ------------------------------------------------------------------ errors


def test_unavailable_leaf_names_field_and_last_day(fake_market, fake_ids):
    fake_market.factors["pe_ratio"] = None
    with pytest.raises(KestriumDataUnavailable, match="factor pe_ratio@2020-01-17 not available"):
        execute_factor(Factor("pe_ratio") + 1, fake_ids, fake_market.dates[0], fake_market.dates[9])


def test_unavailable_cross_sectional_table_names_the_node(fake_market, fake_ids):
    node = UnaryCrossSectionalFactor(lambda df: df.iloc[:-1], CLOSE)
    node._func.__name__ = "short"
    with pytest.raises(
        KestriumDataUnavailable, match=r"factor CrossSectional\(short, Factor\('close'\)\)@2020-01-17 not available"
    ):
        execute_factor(node + 1, fake_ids, fake_market.dates[0], fake_market.dates[9])


def test_user_leaf_error_reaches_the_caller(fake_market, fake_ids):
    with pytest.raises(ZeroDivisionError):
        execute_factor(
            Leaf("bad", error=ZeroDivisionError("x")) + 1, fake_ids, fake_market.dates[0], fake_market.dates[9]
        )


@pytest.mark.parametrize(
    "expr, message",
    [
        ((np.add, (CLOSE, 1), 3), "too many values to unpack"),
        ((np.add,), "not enough values to unpack"),
    ],
)
def test_malformed_expression_tuple(fake_market, fake_ids, expr, message):
    ctx = ThreadingExecContext([CLOSE], fake_ids, fake_market.dates[0], fake_market.dates[9])
    with pytest.raises(ValueError, match=message):
        evaluator._exec_expr(expr, fake_ids[0], ctx)


def test_constants_reach_kernels_unchanged(fake_market, fake_ids):
    ctx = ThreadingExecContext([CLOSE], fake_ids, fake_market.dates[0], fake_market.dates[9])
    seen = []
    got = evaluator._exec_expr((lambda *a: seen.append(a) or 1.0, ("text", None, [1], 2)), fake_ids[0], ctx)
    assert got == 1.0 and seen == [("text", None, [1], 2)]
    assert evaluator._exec_expr([1, 2], fake_ids[0], ctx) == [1, 2]


@pytest.mark.parametrize("as_given", [tuple, np.array, pd.Index, lambda ids: np.array(ids, dtype=object)])
def test_order_book_ids_as_a_sequence_or_an_index(fake_market, fake_ids, as_given):
    # A frame's columns come as a pandas Index; pinning an instrument not evaluated used to add the
    # extra id to every id of the index, text-wise.
    created = []

    class Recording(ThreadingExecContext):
        def __init__(self, leaves, order_book_ids, *args, **kwargs):
            created.append(order_book_ids)
            super().__init__(leaves, order_book_ids, *args, **kwargs)

    expr = CLOSE - FIX(CLOSE, fake_ids[5])
    expected = execute_factor(expr, fake_ids[:3], fake_market.dates[0], fake_market.dates[9])
    for workspace_class in (None, Recording):
        got = execute_factor(
            expr, as_given(fake_ids[:3]), fake_market.dates[0], fake_market.dates[9], workspace_class=workspace_class
        )
        pd.testing.assert_frame_equal(got, expected)
    assert created == [fake_ids[:3] + [fake_ids[5]]] and type(created[0]) is list
    got = execute_factor(Factor("pe_ratio"), as_given(fake_ids[:3]), fake_market.dates[0], fake_market.dates[9])
    assert list(got.columns) == fake_ids[:3]


@pytest.mark.parametrize(
    "given, name",
    [("000001.XSHE", "str"), ({"000001.XSHE"}, "set"), (pd.Series(["000001.XSHE"]), "Series"), (None, "NoneType")],
)
def test_order_book_ids_of_another_type_are_refused(fake_market, given, name):
    with pytest.raises(
        TypeError, match="order_book_ids must be a list, tuple, numpy array or pandas Index of ids, got " + name
    ):
        execute_factor(CLOSE, given, fake_market.dates[0], fake_market.dates[9])


RANK_CLOSE = RANK(CLOSE)


@pytest.mark.parametrize("expr", [CLOSE, CLOSE + 1, RANK_CLOSE, Factor("pe_ratio")])
def test_repeated_ids_with_a_universe(monkeypatch, expr):
    m, ids = random_market(n_days=12, gaps=False)
    m.components["000905.XSHG"] = {d: ids[:3] for d in m.dates}
    use(monkeypatch, m)
    asked = [ids[0], ids[4], ids[0]]
    got = execute_factor(expr, asked, m.dates[0], m.dates[9], universe="000905.XSHG")
    alone = execute_factor(expr, asked, m.dates[0], m.dates[9])
    # the columns as without a universe, the instrument outside the index masked
    assert list(got.columns) == list(alone.columns)
    assert got[ids[4]].isna().all().all() and alone[ids[4]].notna().any().any()
    if expr is not RANK_CLOSE:  # a universe changes cross sections
        pd.testing.assert_frame_equal(got.loc[:, got.columns != ids[4]], alone.loc[:, alone.columns != ids[4]])
    elif len(got.columns) == 3:
        np.testing.assert_array_equal(got.iloc[:, 0].to_numpy(), got.iloc[:, 2].to_numpy())


class Reference(ThreadingExecContext):
    """The built-in workspace under another class: the reference path."""


@pytest.mark.parametrize("workspace_class", [None, Reference])
def test_no_floating_point_warnings(fake_market, fake_ids, workspace_class):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        execute_factor(
            CLOSE / (CLOSE - CLOSE) + func.LOG(-1 * CLOSE) * 0,
            fake_ids,
            fake_market.dates[0],
            fake_market.dates[9],
            workspace_class=workspace_class,
        )


def test_no_daily_bars_at_all_gives_an_empty_result(monkeypatch):
    dates = business_days("2021-03-01", 5)
    volume = pd.DataFrame(np.nan, index=dates, columns=["A", "B"])
    use(monkeypatch, FakeMarket(dates, {"volume": volume, "close": volume}))
    got = execute_factor(CLOSE + 1, ["A", "B"], dates[0], dates[3])
    assert got.shape == (4, 2) and got.isna().all().all()


@pytest.mark.parametrize(
    "make",
    [
        lambda ids: CLOSE,
        lambda ids: FIX(CLOSE, ids[0]) + CLOSE,
        lambda ids: transect.INDUSTRY_NEUTRALIZE(CLOSE),
    ],
)
def test_a_range_without_trading_days_gives_an_empty_table(fake_market, fake_ids, make, capsys):
    saturday = fake_market.dates[4] + pd.Timedelta(days=1)
    got = execute_factor(make(fake_ids), fake_ids, saturday, saturday + pd.Timedelta(days=1))
    assert got.shape == (0, len(fake_ids)) and list(got.columns) == fake_ids


@pytest.mark.parametrize("shift", [2**63, 2**63 - 100])
def test_a_look_back_that_cannot_be_evaluated_is_refused(fake_market, fake_ids, shift):
    # A user's node reports its own look-back; the smoother's warm-up is added to it.
    class Far(UnaryCombinedFactor):
        @property
        def shift(self):
            return shift

    with pytest.raises(ValueError, match=r"the look-back of .* is too large"):
        execute_factor(func.EMA_CN(Far(np.negative, CLOSE), 3), fake_ids, fake_market.dates[0], fake_market.dates[9])
