import numpy as np
import pandas as pd
import pytest

from engine_fakes import FakeMarket, Leaf, business_days
from kestrium import Factor
from kestrium.engine_v2 import workspace
from kestrium.engine_v2.workspace import (
    PRICING_FACTORS,
    ThreadingExecContext,
    _allocate_price_call,
    _ensure_data_frame_get_factor,
    get_universe_mask,
)
from kestrium.exception import KestriumDataUnavailable


def names(leaves):
    return [leaf.name for leaf in leaves]


# ------------------------------------------------------------------ tables and allocation


def test_pricing_tables():
    assert len(PRICING_FACTORS) == 12
    assert Factor("close_unadjusted") in PRICING_FACTORS
    assert Factor("pe_ratio") not in PRICING_FACTORS
    assert workspace.VOLUME_FACTOR is Factor("volume")
    assert list(workspace.UNADJUSTED_FIELD_MAPPING.items()) == [
        ("open_unadjusted", "open"),
        ("close_unadjusted", "close"),
        ("high_unadjusted", "high"),
        ("low_unadjusted", "low"),
        ("volume_unadjusted", "volume"),
        ("total_turnover", "total_turnover"),
        ("num_trades", "num_trades"),
    ]


@pytest.mark.parametrize(
    "asked, volume, adjusted, unadjusted",
    [
        ("close", "volume", "close volume", ""),
        ("close total_turnover", "volume", "close total_turnover volume", ""),
        ("volume num_trades", "volume", "volume num_trades", ""),
        ("close_unadjusted", "volume_unadjusted", "", "close_unadjusted volume_unadjusted"),
        ("high_unadjusted num_trades", "volume_unadjusted", "", "high_unadjusted num_trades volume_unadjusted"),
        ("total_turnover", "volume_unadjusted", "", "volume_unadjusted total_turnover"),
        ("", "volume_unadjusted", "", "volume_unadjusted"),
        ("close volume high_unadjusted num_trades", "volume", "close volume", "high_unadjusted num_trades"),
        (
            "close high_unadjusted num_trades",
            "volume_unadjusted",
            "close",
            "high_unadjusted volume_unadjusted num_trades",
        ),
        ("volume_unadjusted open", "volume_unadjusted", "open", "volume_unadjusted"),
        ("close close", "volume", "close close volume", ""),
    ],
)
def test_allocate_price_call(asked, volume, adjusted, unadjusted):
    leaves = [Factor(n) for n in asked.split()]
    got_volume, got_adjusted, got_unadjusted = _allocate_price_call(tuple(leaves))
    assert got_volume is Factor(volume)
    assert names(got_adjusted) == adjusted.split()
    assert names(got_unadjusted) == unadjusted.split()


# ------------------------------------------------------------------ construction


def test_context_loads_in_two_batched_requests(fake_market, fake_ids):
    leaves = [Factor("close"), Factor("pe_ratio"), Factor("high_unadjusted"), Factor("num_trades")]
    ctx = ThreadingExecContext(leaves, fake_ids, fake_market.dates[2], fake_market.dates[20])
    prices = fake_market.calls_to("get_price")
    assert [(c[2]["adjust_type"], c[2]["fields"]) for c in prices] == [
        ("post_volume", ["close"]),
        ("none", ["high", "volume", "num_trades"]),
    ]
    # The factor leaf loads on the context's pool: reading it waits for that load.
    assert len(ctx.get_factor_value(Factor("pe_ratio"), fake_ids[0])) == ctx.ndays
    assert len(fake_market.calls_to("get_factor")) == 1
    assert ctx.ndays == 19 and list(ctx.index) == fake_market.dates[2:21]
    assert ctx._volume_factor is Factor("volume_unadjusted")


def test_only_non_price_leaves_still_know_trading_days(fake_market, fake_ids):
    ctx = ThreadingExecContext([Factor("pe_ratio")], fake_ids, fake_market.dates[0], fake_market.dates[9])
    (call,) = fake_market.calls_to("get_price")
    assert call[2]["adjust_type"] == "none" and call[2]["fields"] == ["volume"]
    assert ctx.get_mask_for(fake_ids[1]).tolist() == [True] * 5 + [False] * 4 + [True]


def test_daily_bar_tables_fill_missing_cells_with_zero_and_missing_days_with_nan(monkeypatch):
    dates = business_days("2021-03-01", 5)
    ids = ["A.XSHE", "B.XSHE"]
    volume = pd.DataFrame(
        [[1.0, 1.0], [1.0, np.nan], [np.nan, np.nan], [2.0, 3.0], [1.0, 1.0]], index=dates, columns=ids
    )
    m = FakeMarket(dates, {"volume": volume, "close": volume * 10})
    monkeypatch.setattr(workspace, "norvane", m)
    ctx = ThreadingExecContext([Factor("close")], ids + ["C.XSHE"], dates[0], dates[-1])
    close = ctx._context[Factor("close")]
    assert list(close.columns) == ids and close.index.equals(ctx.index)
    assert close["B.XSHE"].tolist()[:2] == [10.0, 0.0]
    assert close.iloc[2].isna().all()
    assert ctx.get_mask_for("B.XSHE").tolist() == [True, False, False, True, True]
    absent = ctx.get_mask_for("C.XSHE")
    assert absent.dtype == bool and not absent.any() and len(absent) == 5
    assert len(ctx.get_factor_value(Factor("close"), "C.XSHE")) == 0


# A study's requests on the data client's own market: each answer is cut from the bar rows the
# client keeps, and the tables come from those rows (laid out once) instead of from the answer.
BAR_REQUESTS = [  # (leaves, start, end): widest first, then ranges inside it, then wider ones
    ("close volume", "2020-01-02", "2020-01-15"),
    ("open close high low volume", "2020-01-06", "2020-01-15"),
    ("close", "2020-01-14", "2020-01-15"),  # B no longer trades
    ("close", "2020-01-02", "2020-01-03"),  # B not listed yet
    ("close close_unadjusted num_trades", "2020-01-07", "2020-01-09"),
    ("high_unadjusted volume_unadjusted", "2020-01-08", "2020-01-08"),
    ("close", "2020-01-02", "2020-01-15"),
]


def expected_bar_tables(ctx, leaves, ids, start, end):
    """The tables as the answers laid out by pandas give them."""
    _, adjusted, unadjusted = _allocate_price_call(leaves)
    tables = {}
    for batch, adjust_type in ((adjusted, "post_volume"), (unadjusted, "none")):
        fields = [
            workspace.UNADJUSTED_FIELD_MAPPING[leaf.name] if adjust_type == "none" else leaf.name for leaf in batch
        ]
        if not fields:
            continue
        answer = workspace.norvane.get_price(
            ids, start, end, frequency="1d", adjust_type=adjust_type, fields=fields, expect_df=True
        )
        for leaf, field in zip(batch, fields):
            tables[leaf] = (
                pd.DataFrame(index=ctx.index, columns=[], dtype="float64")
                if answer is None
                else answer[field].unstack("order_book_id", fill_value=0).reindex(ctx.index)
            )
    return tables


@pytest.mark.parametrize("source", ["block", "row-major block", "block answers none", "no block"])
@pytest.mark.parametrize("ids", [["000001.XSHE", "600000.XSHG", "000002.XSHE"], ["600000.XSHG"]])
def test_daily_bar_tables_from_the_clients_bar_blocks_are_the_answers_laid_out(tiny_market, ids, source, monkeypatch):
    import norvane

    real = norvane.bar_block
    if source == "row-major block":  # another client's layout, new writable matrices

        def row_major(*args):
            block = real(*args)
            if block is None:
                return None
            days, columns, matrices, answered = block
            return days, columns, [np.ascontiguousarray(m) for m in matrices], answered

        monkeypatch.setattr(norvane, "bar_block", row_major)
    elif source == "block answers none":
        monkeypatch.setattr(norvane, "bar_block", lambda *args: None)
    elif source == "no block":  # a client offering only get_price
        monkeypatch.delattr(norvane, "bar_block")
    for asked, start, end in BAR_REQUESTS:
        leaves = [Factor(name) for name in asked.split()]
        ctx = ThreadingExecContext(leaves, ids, start, end)
        for leaf, table in expected_bar_tables(ctx, leaves, ids, start, end).items():
            pd.testing.assert_frame_equal(ctx._context[leaf], table, check_freq=False)


def test_daily_bar_tables_from_the_clients_bar_blocks_cut_no_answer(tiny_market, monkeypatch):
    """Fields of one batch come from the client's blocks, some kept from earlier contexts and some
    not: none of them may fall back to having the client cut an answer."""
    import norvane
    from norvane_fixtures import tiny_frames

    ids = ["000001.XSHE", "600000.XSHG", "000002.XSHE"]
    expected = []
    for asked, start, end in BAR_REQUESTS:
        leaves = [Factor(name) for name in asked.split()]
        expected.append(expected_bar_tables(ThreadingExecContext(leaves, ids, start, end), leaves, ids, start, end))
    norvane.init_frames(**tiny_frames(), today="2020-01-15")  # nothing laid out yet

    def refused(*args):
        raise AssertionError("an answer was cut")

    monkeypatch.setattr("norvane.market.rows._Selection.cut", refused)
    for (asked, start, end), wanted in zip(BAR_REQUESTS, expected):
        ctx = ThreadingExecContext([Factor(name) for name in asked.split()], ids, start, end)
        for leaf, table in wanted.items():
            pd.testing.assert_frame_equal(ctx._context[leaf], table, check_freq=False)


@pytest.mark.parametrize("answered_first", [False, True], ids=["laid-out-first", "answered-first"])
def test_adjusted_bar_tables_hold_the_answers_values_exactly(answered_first):
    """Adjusted fields are laid out from the stored values and the adjustment factors: every value
    must be the answer's own, bit for bit, whether or not the client made its adjusted column before."""
    import norvane
    from norvane_fixtures import tiny_frames

    frames = tiny_frames()
    bars = frames["bars"]
    bars["adj_factor"] = 1.0 + np.arange(len(bars)) / 7.0  # factors whose products and quotients round
    norvane.init_frames(**frames, today="2020-01-15")
    requests = [
        (["000001.XSHE", "600000.XSHG", "000002.XSHE"], "2020-01-02", "2020-01-15"),
        (["000001.XSHE", "600000.XSHG", "000002.XSHE"], "2020-01-07", "2020-01-10"),
        (["000002.XSHE"], "2020-01-03", "2020-01-14"),
    ]
    leaves = [Factor(name) for name in ("open", "close", "high", "low", "volume", "total_turnover")]
    for ids, start, end in requests:
        if answered_first:
            norvane.get_price(ids, start, end, adjust_type="post_volume", fields=["close", "volume"], expect_df=True)
        ctx = ThreadingExecContext(leaves, ids, start, end)
        for leaf, table in expected_bar_tables(ctx, leaves, ids, start, end).items():
            pd.testing.assert_frame_equal(ctx._context[leaf], table, check_freq=False, check_exact=True)


def test_daily_bar_tables_from_rows_kept_in_the_stores_chunks(monkeypatch):
    """A large read keeps its columns in the chunks the store read them in, and the blocks are laid
    out from those: chunks ending inside an id's rows, and values and factors chunked apart (the
    fields read after the first ones), must give the answers' values bit for bit."""
    import norvane
    from norvane_fixtures import tiny_frames

    monkeypatch.setattr("norvane.market.pieces._PARALLEL_CUT_SIZE", 0)  # every read a large one
    frames = tiny_frames()
    frames["bars"]["adj_factor"] = 1.0 + np.arange(len(frames["bars"])) / 7.0
    market = norvane.init_frames(**frames, today="2020-01-15")
    fetch, reads = market.store.chunks, []

    def chunked(sql, parameters=None):  # each read cut at other rows, chunks 1, 2, 3, ... rows long apart
        columns = {name: np.concatenate(parts) for name, parts in fetch(sql, parameters).items()}
        reads.append(sql)
        cuts = np.cumsum(np.arange(1, 30)) + len(reads) % 3
        return {
            name: [part.copy() for part in np.split(values, cuts[cuts < len(values)])]
            for name, values in columns.items()
        }

    monkeypatch.setattr(market.store, "chunks", chunked)
    ids = ["000001.XSHE", "600000.XSHG", "000002.XSHE"]
    # every table laid out before any answer is cut (an answer joins the chunks it is cut from)
    contexts = [
        ThreadingExecContext([Factor(name) for name in asked.split()], ids, start, end)
        for asked, start, end in BAR_REQUESTS
    ]
    assert len(reads) > 1
    for ctx, (asked, start, end) in zip(contexts, BAR_REQUESTS):
        leaves = [Factor(name) for name in asked.split()]
        for leaf, table in expected_bar_tables(ctx, leaves, ids, start, end).items():
            pd.testing.assert_frame_equal(ctx._context[leaf], table, check_freq=False, check_exact=True)


def _block_of_other_days(block):
    days, ids, matrices, answered = block
    return days[1:], ids, [m[1:] for m in matrices], answered


def _block_missing_a_field(block):
    days, ids, matrices, answered = block
    return days, ids, matrices[:-1], answered


def _block_of_other_ids(block):
    days, ids, matrices, answered = block
    return days, ids[:-1], matrices, answered[:-1]


def _block_of_integers(block):
    days, ids, matrices, answered = block
    return days, ids, [m.astype("int64") for m in matrices], answered


def _block_answering_beyond_its_ids(block):
    days, ids, matrices, answered = block
    return days, ids, matrices, np.append(answered, len(ids))


def _block_answering_an_id_twice(block):
    days, ids, matrices, answered = block
    return days, ids, matrices, np.append(answered[:1], answered[:1])


@pytest.mark.parametrize(
    "damage, message",
    [
        (_block_of_other_days, "its days are not the trading days of the range"),
        (_block_missing_a_field, "expected one matrix per field"),
        (_block_of_other_ids, "expected float64 matrices of its days by its ids"),
        (_block_of_integers, "expected float64 matrices of its days by its ids"),
        (_block_answering_beyond_its_ids, "expected the positions of the ids answered"),
        (_block_answering_an_id_twice, "expected the positions of the ids answered"),
        (lambda block: block[:3], "expected \\(days, ids, matrices, answered\\)"),
    ],
)
def test_bar_blocks_not_of_the_request_are_refused(tiny_market, monkeypatch, damage, message):
    """A client's block that does not fit the request is its fault: reported, never laid out."""
    import norvane

    real = norvane.bar_block
    monkeypatch.setattr(norvane, "bar_block", lambda *args: damage(real(*args)))
    with pytest.raises(ValueError, match="bar_block of the data client: " + message):
        ThreadingExecContext(
            [Factor("close"), Factor("open")], ["000001.XSHE", "000002.XSHE"], "2020-01-02", "2020-01-15"
        )


def test_the_engine_keeps_no_block_matrix_the_client_has_dropped():
    """The engine keeps the client's matrices marked for later calls only while the client keeps
    them: a market that goes takes its laid-out bars with it."""
    import gc
    import weakref

    import norvane
    from norvane_fixtures import tiny_frames

    ids = ["000001.XSHE", "600000.XSHG", "000002.XSHE"]
    norvane.init_frames(**tiny_frames(), today="2020-01-15")
    table = ThreadingExecContext([Factor("close")], ids, "2020-01-02", "2020-01-15")._context[Factor("close")]
    matrix = norvane.bar_block(ids, "2020-01-02", "2020-01-15", ["close"], "post_volume")[2][0]
    assert np.shares_memory(table.to_numpy(), matrix)  # the context's table is the client's matrix
    client_matrix = weakref.ref(matrix.base)
    del table, matrix
    norvane.init_frames(**tiny_frames(), today="2020-01-15")  # the first market goes, and its rows
    ThreadingExecContext([Factor("close")], ids, "2020-01-02", "2020-01-15")
    gc.collect()
    assert client_matrix() is None


def test_daily_bar_tables_built_from_several_threads_equal_sequential_ones(tiny_market):
    from concurrent.futures import ThreadPoolExecutor

    ids = ["000001.XSHE", "600000.XSHG", "000002.XSHE"]
    requests = [([Factor(name) for name in asked.split()], start, end) for asked, start, end in BAR_REQUESTS] * 6

    def tables(request):
        leaves, start, end = request
        ctx = ThreadingExecContext(leaves, ids, start, end)
        return {leaf: ctx._context[leaf] for leaf in leaves}

    expected = [tables(request) for request in requests]
    import norvane
    from norvane_fixtures import tiny_frames

    norvane.init_frames(**tiny_frames(), today="2020-01-15")  # nothing laid out yet
    with ThreadPoolExecutor(8) as pool:
        answers = list(pool.map(tables, requests))
    for got, wanted in zip(answers, expected):
        for leaf, table in wanted.items():
            pd.testing.assert_frame_equal(got[leaf], table)


def test_daily_bar_tables_follow_a_reinitialised_client():
    import norvane
    from norvane_fixtures import tiny_frames

    ids = ["000001.XSHE", "000002.XSHE"]
    closes = []
    for scale in (1.0, 2.0):
        frames = tiny_frames()
        frames["bars"]["close"] *= scale
        norvane.init_frames(**frames, today="2020-01-15")
        ctx = ThreadingExecContext([Factor("close")], ids, "2020-01-02", "2020-01-15")
        closes.append(ctx._context[Factor("close")])
    pd.testing.assert_frame_equal(closes[1], closes[0] * 2.0)


@pytest.mark.parametrize("universe", [None, "000300.XSHG"])
def test_factor_tables_from_the_client_are_its_answers_unstacked(tiny_market, universe, monkeypatch):
    import norvane

    leaves = [Factor(name) for name in ("market_cap", "revenue", "private.alpha")]
    ids = ["000002.XSHE", "000001.XSHE", "600000.XSHG"]
    for start, end in [("2020-01-07", "2020-01-10"), ("2020-01-02", "2020-01-15"), ("2020-01-08", "2020-01-09")]:
        ctx = ThreadingExecContext(leaves, ids, start, end, universe)
        tables = {leaf: ctx._resolved(leaf) for leaf in leaves}
        with monkeypatch.context() as patch:  # the long answers, unstacked
            patch.setattr(norvane, "factor_table", lambda *args: None)
            expected = ThreadingExecContext(leaves, ids, start, end, universe)
            for leaf in leaves:
                pd.testing.assert_frame_equal(tables[leaf], expected._resolved(leaf), check_exact=True)
    # calls recorded still reach get_factor, once per field
    with norvane.recording() as calls:
        ctx = ThreadingExecContext(leaves, ids, "2020-01-02", "2020-01-15", universe)
        for leaf in leaves:  # each fetch runs on the pool: all are done before the block ends
            ctx._resolved(leaf)
    assert sorted(call.args[1] for call in calls if call.name == "get_factor") == sorted(leaf.name for leaf in leaves)


# The first context's days are the span of the rows the client keeps (its table is a view of
# the whole span); a later one's are some of them (a view of some rows).
@pytest.mark.parametrize("written", ["2020-01-02", "2020-01-06"])
@pytest.mark.parametrize("leaf", ["close", "volume"])
@pytest.mark.parametrize("write", ["iloc", "column", "values"])
def test_a_table_written_in_one_context_leaves_the_next_one_alone(tiny_market, written, leaf, write):
    ids = ["000001.XSHE", "000002.XSHE"]

    def table(start):
        return ThreadingExecContext([Factor(leaf)], ids, start, "2020-01-15")._context[Factor(leaf)]

    before = {start: table(start).copy() for start in ("2020-01-02", "2020-01-06")}
    values = table(written)
    if write == "iloc":
        values.iloc[:, 0] = -1.0
    elif write == "column":
        values["000001.XSHE"] = -1.0
    else:
        with pytest.raises(ValueError, match="read-only"):
            values.to_numpy()[0, 0] = -1.0
    for start, expected in before.items():
        pd.testing.assert_frame_equal(table(start), expected, check_freq=False)


@pytest.mark.parametrize(
    "units, tz",
    [
        (["us"] * 6, None),
        (["s", "s", "s", "ns", "ns", "ns"], None),
        (["ns"] * 6, None),  # the client's own days
        (["ns"] * 6, "Asia/Shanghai"),
    ],
)
def test_trading_days_index_is_to_datetime_of_each_answer(fake_market, fake_ids, monkeypatch, units, tz):
    # Answers are runs of the same Timestamp objects, as the data client hands them out; the
    # resolution of to_datetime's index depends on the run's own Timestamps.
    days = [pd.Timestamp("2021-03-01", tz=tz).as_unit(unit) + pd.Timedelta(days=k) for k, unit in enumerate(units)]
    contexts = []
    for i, j in [(0, 6), (1, 4), (0, 6), (3, 6), (0, 2), (0, 1), (5, 6)]:
        monkeypatch.setattr(fake_market, "get_trading_dates", lambda start, end, i=i, j=j: days[i:j])
        ctx = ThreadingExecContext([], fake_ids, fake_market.dates[0], fake_market.dates[9])
        pd.testing.assert_index_equal(ctx.index, pd.to_datetime(days[i:j]), exact=True)
        contexts.append(ctx)
    contexts[0].index.name = "renamed"
    assert [ctx.index.name for ctx in contexts[1:]] == [None] * 6


def test_mask_cache_holds_one_instrument(fake_market, fake_ids):
    ctx = ThreadingExecContext([Factor("close")], fake_ids, fake_market.dates[0], fake_market.dates[9])
    a = ctx.get_mask_for(fake_ids[0])
    assert ctx.get_mask_for(fake_ids[0]) is a
    b = ctx.get_mask_for(fake_ids[1])
    assert b is not a
    again = ctx.get_mask_for(fake_ids[0])
    assert again is not a and (again == a).all()


# ------------------------------------------------------------------ reading values


def test_factor_value_on_trading_days_less_shift(fake_market, fake_ids):
    ctx = ThreadingExecContext(
        [Factor("close"), Factor("pe_ratio")], fake_ids, fake_market.dates[0], fake_market.dates[9]
    )
    close = fake_market.bars["close"].iloc[:10]
    got = ctx.get_factor_value(Factor("close"), fake_ids[1])
    np.testing.assert_array_equal(got, close[fake_ids[1]].to_numpy()[[0, 1, 2, 3, 4, 9]])
    pe = fake_market.factors["pe_ratio"].iloc[:10]
    got = ctx.get_factor_value(Factor("pe_ratio"), fake_ids[1])
    np.testing.assert_array_equal(got, pe[fake_ids[1]].to_numpy()[[0, 1, 2, 3, 4, 9]])


def test_missing_factor_answer_fails_at_each_read(fake_market, fake_ids):
    fake_market.factors["pe_ratio"] = None
    ctx = ThreadingExecContext([Factor("pe_ratio")], fake_ids, fake_market.dates[0], fake_market.dates[9])
    expected = f"factor pe_ratio@{fake_market.dates[9].date()} not available"
    for _ in range(2):
        with pytest.raises(KestriumDataUnavailable, match=expected):
            ctx.get_factor_value(Factor("pe_ratio"), fake_ids[0])


def test_factor_table_ending_before_the_last_day_is_unavailable(fake_market, fake_ids):
    fake_market.factors["pe_ratio"] = fake_market.factors["pe_ratio"].iloc[:9]
    ctx = ThreadingExecContext([Factor("pe_ratio")], fake_ids, fake_market.dates[0], fake_market.dates[9])
    with pytest.raises(KestriumDataUnavailable, match=f"factor pe_ratio@{fake_market.dates[9].date()} not available"):
        ctx.get_factor_value(Factor("pe_ratio"), fake_ids[0])


def test_factor_table_missing_an_interior_day_is_aligned_by_date(fake_market, fake_ids):
    pe = fake_market.factors["pe_ratio"]
    fake_market.factors["pe_ratio"] = pe.drop(index=pe.index[4])
    ctx = ThreadingExecContext([Factor("pe_ratio")], fake_ids, fake_market.dates[0], fake_market.dates[9])
    got = ctx.get_factor_value(Factor("pe_ratio"), fake_ids[0])
    expected = pe[fake_ids[0]].to_numpy()[:10].copy()
    expected[4] = np.nan
    np.testing.assert_array_equal(got, expected)


def test_user_leaf_error_is_raised_at_each_read(fake_market, fake_ids):
    leaf = Leaf("mine", error=ZeroDivisionError("boom"))
    ctx = ThreadingExecContext([leaf, Factor("close")], fake_ids, fake_market.dates[0], fake_market.dates[9])
    for _ in range(2):
        with pytest.raises(ZeroDivisionError, match="boom"):
            ctx.get_factor_value(leaf, fake_ids[0])
    assert leaf.calls == [(fake_ids, fake_market.dates[0], fake_market.dates[9])]


def test_stored_cross_sectional_table_read_with_its_shift(fake_market, fake_ids):
    ctx = ThreadingExecContext([Factor("close")], fake_ids, fake_market.dates[0], fake_market.dates[9])

    class Node:  # a keyed stand-in with a shift
        shift = 3

        def __repr__(self):
            return "Node()"

    node = Node()
    table = pd.DataFrame(np.arange(20.0).reshape(10, 2), index=ctx.index, columns=[fake_ids[0], fake_ids[4]])
    ctx.update(node, table)
    assert len(ctx.get_factor_value(node, fake_ids[0])) == 7
    np.testing.assert_array_equal(ctx.get_factor_value(node, fake_ids[0]), table[fake_ids[0]].to_numpy()[3:])
    missing = ctx.get_factor_value(node, fake_ids[1])  # no column: NaN on its own 6 trading days less 3
    assert len(missing) == 3 and np.isnan(missing).all()
    ctx.update(node, table.iloc[:8])
    with pytest.raises(KestriumDataUnavailable, match=r"factor Node\(\)@"):
        ctx.get_factor_value(node, fake_ids[0])


# ------------------------------------------------------------------ universe mask and field fetch


def test_universe_mask(monkeypatch):
    dates = business_days("2021-03-01", 4)
    m = FakeMarket(
        dates,
        {"volume": pd.DataFrame(1.0, index=dates, columns=["A"])},
        components={"000300.XSHG": {dates[0]: ["A", "X"], dates[1]: ["A", "B"], dates[3]: ["B"]}},
    )
    monkeypatch.setattr(workspace, "norvane", m)
    mask = get_universe_mask(["A", "B", "C"], dates[0], dates[3], "000300.XSHG")
    assert list(mask.index) == [dates[0], dates[1], dates[3]]
    assert list(mask.columns) == ["A", "B", "C"]
    assert mask.to_numpy().tolist() == [[True, False, False], [True, True, False], [False, True, False]]
    assert mask.dtypes.eq(bool).all()
    for universe in (None, "all"):
        assert get_universe_mask(["A"], dates[0], dates[3], universe) is None
    assert m.calls_to("index_components") == [
        ("index_components", ("000300.XSHG",), {"start_date": dates[0], "end_date": dates[3]})
    ]
    with pytest.raises(KestriumDataUnavailable, match="index components of 000905.XSHG not available"):
        get_universe_mask(["A"], dates[0], dates[3], "000905.XSHG")


def test_field_fetch_keeps_answer_rows_and_leaves_missing_cells_nan(fake_market, fake_ids):
    pe = fake_market.factors["pe_ratio"].copy()
    pe.iloc[3, 0] = np.nan
    fake_market.factors["pe_ratio"] = pe
    got = _ensure_data_frame_get_factor(fake_ids, "pe_ratio", fake_market.dates[0], fake_market.dates[9])
    assert list(got.index) == fake_market.dates[:10]
    assert np.isnan(got.iloc[3, 0]) and got.iloc[4, 0] == pe.iloc[4, 0]
    fake_market.factors["pe_ratio"] = None
    assert _ensure_data_frame_get_factor(fake_ids, "pe_ratio", fake_market.dates[0], fake_market.dates[9]) is None


# ------------------------------------------------------------------ pivoting the long answers


def long_table(rng, ids, dates, holes, shuffle_levels):
    index = pd.MultiIndex.from_product([ids, dates], names=["order_book_id", "date"])
    series = pd.Series(rng.normal(size=len(index)), index=index)
    series = series[rng.random(len(series)) > holes]
    if shuffle_levels:
        perm = rng.permutation(len(ids))
        level = pd.Index([ids[i] for i in perm], name="order_book_id")
        codes = np.argsort(perm)[series.index.codes[0]]
        series.index = pd.MultiIndex(
            levels=[level, series.index.levels[1]], codes=[codes, series.index.codes[1]], names=series.index.names
        )
    return series


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("shuffle_levels", [False, True])
def test_native_unstack_matches_pandas(monkeypatch, seed, shuffle_levels):
    rng = np.random.default_rng(seed)
    ids = [f"S{i}" for i in range(7)]
    dates = business_days("2022-01-03", 12)
    series = long_table(rng, ids, dates, 0.3, shuffle_levels)
    frame = series.to_frame("pe_ratio")

    class Client:
        def get_factor(self, *args, **kwargs):
            return frame

    monkeypatch.setattr(workspace, "norvane", Client())
    got = _ensure_data_frame_get_factor(ids, "pe_ratio", dates[0], dates[-1])
    pd.testing.assert_frame_equal(got, frame["pe_ratio"].unstack("order_book_id"))


def test_duplicate_entries_are_refused_as_pandas_does(monkeypatch):
    index = pd.MultiIndex.from_tuples([("A", pd.Timestamp("2022-01-03"))] * 2, names=["order_book_id", "date"])
    frame = pd.DataFrame({"pe_ratio": [1.0, 2.0]}, index=index)

    class Client:
        def get_factor(self, *args, **kwargs):
            return frame

    monkeypatch.setattr(workspace, "norvane", Client())
    with pytest.raises(ValueError, match="duplicate"):
        _ensure_data_frame_get_factor(["A"], "pe_ratio", "2022-01-03", "2022-01-03")


def test_interpreter_exits_cleanly_while_a_factor_query_is_still_running(tmp_path):
    """A job nobody waits for is still on a worker at exit: the process must end normally."""
    import os
    import subprocess
    import sys
    import textwrap

    script = textwrap.dedent("""
        import time
        import pandas as pd
        from kestrium import Factor
        from kestrium.engine_v2 import workspace

        class Slow:
            def get_trading_dates(self, start, end):
                return [pd.Timestamp("2021-03-01")]
            def get_price(self, *args, **kwargs):
                return None
            def get_factor(self, *args, **kwargs):
                until = time.perf_counter() + 1.0
                while time.perf_counter() < until:  # keeps asking for the interpreter
                    pass
                return None

        workspace.norvane = Slow()
        workspace.ThreadingExecContext([Factor("pe_ratio")], ["A"], "2021-03-01", "2021-03-01")
        print("done")
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "done"
