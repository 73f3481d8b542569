"""Values the client carries forward day by day (reported fields, the last close, industries) and
bar rows read in any order: the answers must not depend on what the client keeps in memory."""

import numpy as np
import pandas as pd
import pytest

import norvane
from norvane import sample
from norvane.importer import import_frames
from norvane_fixtures import DAYS, INDEX, A, B, C, D, tiny_frames

E = "600001.XSHG"  # listed throughout; bars on the first two days only, then suspended without bars
F = "600002.XSHG"  # a bar without a close on 01-08 between two closes


def _carried_frames():
    frames = tiny_frames()
    frames["instruments"] = pd.concat(
        [
            frames["instruments"],
            pd.DataFrame(
                {
                    "order_book_id": [E, F],
                    "type": "CS",
                    "listed_date": "2015-01-05",
                    "de_listed_date": "0000-00-00",
                }
            ),
        ],
        ignore_index=True,
    )
    extra = []
    for k, day in enumerate(DAYS[:2]):
        extra.append((E, day, 8.0, 8.0, 8.0, 8.0 + k, 100.0, 800.0, 1.0, 1.0))
    for k, day in enumerate(DAYS):
        close = np.nan if day == pd.Timestamp("2020-01-08") else 30.0 + k
        extra.append((F, day, 30.0, 30.0, 30.0, close, 100.0, 3000.0, 1.0, 1.0))
    bars = frames["bars"]
    frames["bars"] = pd.concat([bars, pd.DataFrame(extra, columns=bars.columns)], ignore_index=True)
    frames["fundamentals"] = pd.concat(
        [
            frames["fundamentals"],
            pd.DataFrame(
                {
                    "order_book_id": [E, F, F],
                    # a report on a Sunday counts from the next trading day; one after the calendar
                    "date": ["2019-06-30", "2020-01-05", "2020-03-01"],
                    "revenue": [5.0, 7.0, 9.0],
                    "total_shares": [100.0, 10.0, np.nan],
                }
            ),
        ],
        ignore_index=True,
    )
    return frames


@pytest.fixture(scope="module")
def carried_store():
    store = norvane.Store.memory()
    import_frames(store._connection, _carried_frames())
    return store


def _fresh(store):
    return norvane.init(store, today="2020-01-15")


IDS = [F, A, "nope.XSHE", B, C, D, E]


def _factor_answers(ids):
    """Every answer form of a reported and a derived field over a few ranges."""
    answers = {}
    for field in ("revenue", "market_cap"):
        for start, end in [("2019-12-01", "2020-01-15"), ("2020-01-08", "2020-01-14"), ("2020-01-15", "2020-02-01")]:
            answers[field, start, end] = norvane.get_factor(ids, field, start, end)
        answers[field, "wide"] = norvane.get_factor(ids, field, "2020-01-06", "2020-01-10", expect_df=False)
        answers[field, "universe"] = norvane.get_factor(ids, field, "2020-01-02", "2020-01-15", universe=INDEX)
    answers["dividend_yield"] = norvane.get_factor(ids, "dividend_yield", "2020-01-02", "2020-01-15")
    return answers


def _assert_same_answers(got, want):
    assert got.keys() == want.keys()
    for key, answer in got.items():
        if want[key] is None:
            assert answer is None, key
            continue
        pd.testing.assert_frame_equal(answer, want[key], check_exact=True, obj=str(key))


def test_carried_values_by_hand(carried_store):
    _fresh(carried_store)
    revenue = norvane.get_factor(IDS, "revenue", "2020-01-02", "2020-01-15", expect_df=False)
    assert list(revenue.columns) == [F, A, B, C, D, E]
    assert revenue[E].eq(5.0).all()  # reported before the range
    # the Sunday report counts from Monday; the later one lies after the calendar
    assert revenue[F].isna().tolist() == [True] * 2 + [False] * 8 and revenue[F].iloc[2:].eq(7.0).all()
    assert revenue[[B, C, D]].isna().all().all()  # nothing reported (B, D) or not listed (C)
    cap = norvane.get_factor([E, F], "market_cap", "2020-01-06", "2020-01-09", expect_df=False)
    assert cap[E].tolist() == [9.0 * 100.0] * 4  # the last close, long before the range
    assert cap[F].tolist() == [32.0 * 10.0, 33.0 * 10.0, 33.0 * 10.0, 35.0 * 10.0]  # no close on 01-08


# What the client keeps before get_factor is asked: nothing, bar rows covering the range, bar rows
# starting inside it (a later start than the store's: older closes are asked of the store), bar
# rows of other ids.
@pytest.mark.parametrize(
    "kept",
    [
        [],
        [(IDS, "2019-12-01", "2020-01-15")],
        [(IDS, "2020-01-09", "2020-01-15")],
        [(IDS, "2020-01-06", "2020-01-15", ["open"])],
        [([A, E], "2020-01-02", "2020-01-15")],
        [([E, A, D, F], "2020-01-06", "2020-01-15")],
    ],
)
@pytest.mark.parametrize("read_ahead", [0, 256])
def test_factor_answers_do_not_depend_on_kept_bars(carried_store, cold_factor_answers, monkeypatch, kept, read_ahead):
    monkeypatch.setattr(norvane.Market, "BAR_READ_AHEAD", read_ahead)
    for ids, want in cold_factor_answers.items():
        _fresh(carried_store)
        for request in kept:
            fields = request[3] if len(request) > 3 else ["close", "volume"]
            norvane.get_price(request[0], request[1], request[2], fields=fields, expect_df=True)
        _assert_same_answers(_factor_answers(list(ids)), want)


@pytest.fixture(scope="module")
def cold_factor_answers(carried_store):
    """The answers of a client that keeps nothing, for a few id lists."""
    answers = {}
    for ids in (IDS, [E, A, D, F], [E]):
        _fresh(carried_store)
        answers[tuple(ids)] = _factor_answers(ids)
    return answers


def _as_of_oracle(store, column, ids, days):
    """days x ids: the latest non-null report on or before each day, one id at a time."""
    table = pd.DataFrame(np.nan, index=days, columns=ids)
    for oid in ids:
        rows = store.execute(
            f'SELECT date, "{column}" FROM fundamentals WHERE '
            f'order_book_id = ? AND "{column}" IS NOT NULL ORDER BY date',
            [oid],
        ).fetchall()
        if rows:
            dates = pd.DatetimeIndex([r[0] for r in rows])
            found = np.searchsorted(dates.values, days.values, "right") - 1
            values = np.array([r[1] for r in rows])
            table[oid] = np.where(found >= 0, values[np.maximum(found, 0)], np.nan)
    return table


@pytest.fixture(scope="module")
def carried_sample_store():
    return sample.build(stocks=24, start="2019-01-01", end="2020-12-31", seed=3)


@pytest.mark.parametrize("start, end", [("2018-06-01", "2019-03-01"), ("2019-05-01", "2020-12-31")])
def test_reported_fields_match_a_per_id_lookup(carried_sample_store, start, end):
    market = norvane.init(carried_sample_store)
    ids = list(norvane.all_instruments("CS").order_book_id)
    days = market._data_days(pd.Timestamp(start), pd.Timestamp(end))
    listed = market._listed_mask(ids, days)
    for column in ("revenue", "net_profit"):
        got = norvane.get_factor(ids, column, start, end, expect_df=False)
        want = _as_of_oracle(carried_sample_store, column, ids, days).where(listed)
        np.testing.assert_array_equal(got.to_numpy(), want.to_numpy())


# ---------------------------------------------------------------- industries


@pytest.mark.parametrize("source", ["citics_2019", "citics", "sws", "jy"])
@pytest.mark.parametrize(
    "ids, start, end",
    [
        ([D, A, C, "nope.XSHE", B], "2019-12-01", "2020-01-31"),  # unknown and unclassified ids
        ([A], "2020-01-09", "2020-01-09"),
        ([A, D], "2019-12-01", "2019-12-31"),  # no trading day
    ],
)
def test_industry_range_matches_each_day(tiny_market, source, ids, start, end):
    table = norvane.get_instrument_industry(ids, source=source, start_date=start, end_date=end)
    days = pd.DatetimeIndex(norvane.get_trading_dates(start, end))
    assert table.index.equals(days) and table.columns.tolist() == ids
    assert table.columns.dtype == object and all(dtype == np.dtype(object) for dtype in table.dtypes)
    for day in days:
        one = norvane.get_instrument_industry(ids, source=source, date=day)["first_industry_name"]
        assert table.loc[day].dropna().to_dict() == one.to_dict()
        assert one.index.tolist() == [oid for oid in ids if oid in one.index]  # asked order


def test_industry_answers_by_hand():
    norvane.init_frames(**tiny_frames(), today="2020-01-15")
    table = norvane.get_instrument_industry([A, C, D], start_date="2020-01-07", end_date="2020-01-10")
    assert table[A].tolist() == ["银行", "银行", "非银行金融", "非银行金融"]
    assert table[C].isna().all() and table[D].eq("医药").all()
    early = norvane.get_instrument_industry([A, "nope.XSHE"], date="2019-06-03")
    assert early.empty and early.index.name == "order_book_id"
    assert norvane.get_instrument_industry([A, D], source="sws", start_date="2020-01-02", end_date="2020-01-06")[
        D
    ].tolist() == ["医药生物一", "医药生物一", "医药生物"]


def test_industry_range_matches_each_day_on_a_sample_market(carried_sample_store):
    norvane.init(carried_sample_store)
    ids = list(norvane.all_instruments().order_book_id)[::-1] + ["nope.XSHE"]
    for source in ("citics_2019", "sws"):
        table = norvane.get_instrument_industry(ids, source=source, start_date="2018-12-01", end_date="2020-12-31")
        for day in table.index[::7].append(table.index[-1:]):
            one = norvane.get_instrument_industry(ids, source=source, date=day)["first_industry_name"]
            assert table.loc[day].dropna().to_dict() == one.to_dict()


# ---------------------------------------------------------------- bar rows in any stored order


def _reordered_store(order_sql, extra_rows=()):
    store = norvane.Store.memory()
    import_frames(store._connection, _carried_frames())
    connection = store._connection
    for row in extra_rows:
        connection.execute("INSERT INTO bars VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", list(row))
    connection.execute("CREATE TABLE shuffled AS SELECT * FROM bars ORDER BY " + order_sql)
    connection.execute("DELETE FROM bars")
    connection.execute("INSERT INTO bars SELECT * FROM shuffled")
    return store


def _bar_answers():
    ids = [D, A, B, INDEX, F, E]
    answers = {}
    for start, end in [("2020-01-08", "2020-01-15"), ("2020-01-02", "2020-01-15"), ("2020-01-06", "2020-01-09")]:
        answers[start, end] = norvane.get_price(ids, start, end, expect_df=True)
        answers[start, end, "close"] = norvane.get_price(ids, start, end, fields="close", adjust_type="none")
        answers[start, end, "one"] = norvane.get_price(A, start, end, fields=["close", "volume"])
        answers[start, end, "cap"] = norvane.get_factor(ids, "market_cap", start, end)
    return answers


@pytest.mark.parametrize(
    "order_sql", ["date DESC, order_book_id DESC", "hash(order_book_id, date)", "order_book_id, date"]
)
def test_bar_rows_in_any_stored_order(carried_store, monkeypatch, order_sql):
    monkeypatch.setattr(norvane.Market, "BAR_READ_AHEAD", 1)  # the later ranges extend the kept rows
    _fresh(carried_store)
    want = _bar_answers()
    _fresh(_reordered_store(order_sql))
    _assert_same_answers(_bar_answers(), want)


@pytest.mark.parametrize("order_sql", ["date DESC", "order_book_id, date", "hash(order_book_id, date)"])
@pytest.mark.parametrize("fields", ["close", ["close", "volume"]])
def test_one_id_is_answered_as_among_others(carried_store, order_sql, fields):
    # One id's bars are read on their own: the same rows, in date order whatever the stored order,
    # a bar off the calendar (a Saturday) included.
    store = _reordered_store(order_sql, [(A, pd.Timestamp("2020-01-11").date(), 1, 1, 1, 6.6, 5, 5, 1, 2.0)])
    _fresh(store)
    for start, end in [("2020-01-09", "2020-01-14"), ("2020-01-02", "2020-01-15")]:
        one = norvane.get_price(A, start, end, fields=fields, adjust_type="post_volume")
        among = norvane.get_price([D, A], start, end, fields=fields, adjust_type="post_volume", expect_df=True).loc[A]
        among = among[fields] if isinstance(fields, str) else among
        assert one.index.is_monotonic_increasing and pd.Timestamp("2020-01-11") in one.index
        assert one.index.equals(among.index)
        assert np.array_equal(one.to_numpy(), among.to_numpy())


@pytest.mark.parametrize(
    "order_sql, ids, scanned",
    [
        ("date DESC", [A, D], False),
        ("order_book_id, date", [A, B, D, E, F], True),  # each id's rows together: scanned
        ("order_book_id, date DESC", [A, B, D, E, F], True),  # scanned, then sorted
    ],
)
@pytest.mark.parametrize("parallel", [False, True])  # large reads are filled in pieces side by side
def test_bar_rows_off_the_calendar_are_still_answered(carried_store, monkeypatch, order_sql, ids, scanned, parallel):
    # an old store may hold a bar on a day its calendar lacks (a Saturday): it is answered in order
    if parallel:
        monkeypatch.setattr("norvane.market.pieces._PARALLEL_CUT_SIZE", 0)
    store = _reordered_store(order_sql, [(A, pd.Timestamp("2020-01-11").date(), 1, 1, 1, 6.6, 5, 5, 1, 2.0)])
    fetch, queries = store.chunks, []
    monkeypatch.setattr(store, "chunks", lambda sql, parameters=None: queries.append(sql) or fetch(sql, parameters))
    _fresh(store)
    answer = norvane.get_price(ids, "2020-01-09", "2020-01-14", fields="close", expect_df=True)
    assert ("b.rowid BETWEEN" in queries[0]) == scanned
    dates = answer.loc[A].index
    assert dates.is_monotonic_increasing and pd.Timestamp("2020-01-11") in dates
    assert answer.loc[(A, pd.Timestamp("2020-01-11")), "close"] == 6.6 * 2.0
    _fresh(carried_store)
    clean = norvane.get_price(ids, "2020-01-09", "2020-01-14", fields="close", expect_df=True)
    pd.testing.assert_frame_equal(answer.drop((A, pd.Timestamp("2020-01-11"))), clean, check_index_type=False)


@pytest.mark.parametrize(
    "start, end", [("2019-01-02", "2020-12-31"), ("2019-06-03", "2019-09-30"), ("2020-12-31", "2020-12-31")]
)
def test_last_close_from_kept_bar_rows_is_the_stores(carried_sample_store, start, end):
    # from bar rows kept over the whole store (of ids listed late, suspended for days, delisted)
    market = norvane.init(carried_sample_store)
    ids = list(norvane.all_instruments("CS").order_book_id)
    days = market._data_days(pd.Timestamp(start), pd.Timestamp(end))
    want = market._last_close(ids, days)  # nothing kept: read from the store
    norvane.get_price(ids, "2019-01-01", "2020-12-31", fields=["close"])
    got = market._cached_last_close(ids, days)
    assert got is not None
    np.testing.assert_array_equal(got, want)
