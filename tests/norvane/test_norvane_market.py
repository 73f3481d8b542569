"""Answers of the data client on a tiny hand-made market, checked against the shapes its callers use."""

import numpy as np
import pandas as pd
import pytest

import norvane
from norvane import client
from norvane.fields import PRICE_FIELDS
from norvane_fixtures import DAYS, INDEX, A, B, C, D, tiny_frames

T = pd.Timestamp


@pytest.fixture(scope="module")
def tiny_store():
    store = norvane.Store.memory()
    from norvane.importer import import_frames

    import_frames(store._connection, tiny_frames())
    return store


@pytest.fixture
def tiny_client(tiny_store):
    return norvane.init(tiny_store, today="2020-01-15")


# ---------------------------------------------------------------- instruments


def test_all_instruments_layout_and_sentinels(tiny_client):
    table = norvane.all_instruments("CS")
    assert isinstance(table.index, pd.RangeIndex)
    assert list(table.columns) == ["order_book_id", "symbol", "type", "exchange", "listed_date", "de_listed_date"]
    assert list(table.order_book_id) == sorted([A, B, C, D])
    rows = table.set_index("order_book_id")
    assert rows.loc[C, "listed_date"] == "2999-12-31"
    assert rows.loc[A, "de_listed_date"] == "0000-00-00" and rows.loc[D, "de_listed_date"] == "0000-00-00"
    assert rows.loc[B, ["listed_date", "de_listed_date"]].tolist() == ["2020-01-06", "2020-01-14"]
    assert list(norvane.all_instruments("INDX").order_book_id) == [INDEX]
    assert len(norvane.all_instruments()) == 5


@pytest.mark.parametrize(
    "date, expected",
    [
        ("2020-01-03", [A, D]),  # B not listed yet, C never
        ("2020-01-06", [A, B, D]),  # listing day counts
        ("2020-01-13", [A, B, D]),
        ("2020-01-14", [A, D]),  # delisting day does not
    ],
)
def test_all_instruments_on_a_date(tiny_client, date, expected):
    assert list(norvane.all_instruments("CS", date=date).order_book_id) == sorted(expected)


def test_all_instruments_rejects_unknown_type(tiny_client):
    with pytest.raises(ValueError, match="'ETF'"):
        norvane.all_instruments("ETF")


def test_instruments_single_list_and_unknown(tiny_client):
    record = norvane.instruments(A)
    assert (record.order_book_id, record.symbol, record.type, record.listed_date, record.de_listed_date) == (
        A,
        "甲公司",
        "CS",
        "2010-01-04",
        "0000-00-00",
    )
    assert norvane.instruments(INDEX).type == "INDX"
    assert norvane.instruments("999999.XSHE") is None
    assert [r.order_book_id for r in norvane.instruments([D, "nope.XSHE", A])] == [D, A]


# ---------------------------------------------------------------- daily bars


def test_get_price_long_table_shape(tiny_client):
    answer = norvane.get_price(
        [D, A],
        "2020-01-06",
        "2020-01-09",
        frequency="1d",
        adjust_type="none",
        fields=["close", "volume"],
        expect_df=True,
    )
    assert answer.index.names == ["order_book_id", "date"]
    assert list(answer.columns) == ["close", "volume"]
    assert answer.index.get_level_values("date").dtype.kind == "M"
    # D has no bar on 01-08: no row; its volume-0 bar of 01-09 is there
    assert answer.loc[D].index.tolist() == [T("2020-01-06"), T("2020-01-07"), T("2020-01-09")]
    assert answer.loc[(D, T("2020-01-09")), "volume"] == 0
    assert answer.loc[A, "close"].tolist() == [11.0, 11.5, 12.0, 6.25]
    # the engine's way of reading it: unstack the ids into columns, align to trading days
    close = (
        answer["close"]
        .unstack("order_book_id", fill_value=0)
        .reindex(pd.to_datetime(norvane.get_trading_dates("2020-01-06", "2020-01-09")))
    )
    assert close.loc[T("2020-01-08"), D] == 0 and close.loc[T("2020-01-08"), A] == 12.0


def test_get_price_adjustments(tiny_client):
    def one(adjust):
        return norvane.get_price(
            A,
            "2020-01-08",
            "2020-01-09",
            fields=["close", "volume", "total_turnover"],
            adjust_type=adjust,
            expect_df=True,
        ).loc[A]

    raw, post, post_volume = one("none"), one("post"), one("post_volume")
    assert raw.close.tolist() == [12.0, 6.25]
    assert post.close.tolist() == [12.0, 12.5]  # continuous across the ex-date
    assert post.volume.tolist() == raw.volume.tolist()
    assert post_volume.volume.tolist() == [1004.0, 1005.0 / 2]
    assert post_volume.total_turnover.tolist() == raw.total_turnover.tolist()
    # turnover / volume is the post-adjusted average price
    np.testing.assert_allclose(post_volume.total_turnover / post_volume.volume, post.close)


def test_get_price_wide_close_table(tiny_client):
    wide = norvane.get_price([D, A, B, C], "2020-01-03", "2020-01-09", fields="close", adjust_type="post")
    assert list(wide.columns) == [D, A, B]  # asked order, C has no bar
    assert list(wide.index) == list(DAYS[1:6])  # every trading day answered
    assert np.isnan(wide.loc[T("2020-01-08"), D]) and np.isnan(wide.loc[T("2020-01-03"), B])
    assert wide.loc[T("2020-01-09"), A] == 12.5


def test_get_price_single_id_forms(tiny_client):
    series = norvane.get_price(A, "2020-01-02", "2020-01-03", fields="volume")
    assert isinstance(series, pd.Series) and series.name == "volume"
    assert series.tolist() == [1000.0, 1001.0]
    frame = norvane.get_price(A, "2020-01-02", "2020-01-03", fields=["open", "close"], adjust_type="none")
    assert list(frame.columns) == ["open", "close"] and frame.loc[T("2020-01-03"), "close"] == 10.5
    long = norvane.get_price(A, "2020-01-02", "2020-01-03", frequency="1d", fields=["close"], expect_df=True)
    assert long.index.names == ["order_book_id", "date"]


@pytest.mark.parametrize(
    "ids, start, end, kwargs",
    [
        (D, "2020-01-08", "2020-01-08", {"fields": "volume"}),  # the engine's volume probe
        (C, "2020-01-02", "2020-01-15", {"fields": "close"}),  # never listed
        (["nope.XSHE"], "2020-01-02", "2020-01-15", {"expect_df": True}),
        ([A], "2020-01-04", "2020-01-05", {"expect_df": True}),  # a weekend
        ([A], "2020-01-09", "2020-01-02", {"expect_df": True}),  # start after end
        ([], "2020-01-02", "2020-01-15", {"expect_df": True}),
        (INDEX, "2020-01-02", "2020-01-15", {"frequency": "1m", "fields": ["close"], "expect_df": True}),
        (INDEX, "2020-01-02", "2020-01-15", {"frequency": "tick", "fields": ["last"], "expect_df": True}),
    ],
)
def test_get_price_none_when_no_bar(tiny_client, ids, start, end, kwargs):
    assert norvane.get_price(ids, start, end, **kwargs) is None


def test_get_price_repeated_fields_and_ids_asked_once(tiny_client):
    answer = norvane.get_price([A, A], "2020-01-02", "2020-01-03", fields=["close", "close", "volume"], expect_df=True)
    assert list(answer.columns) == ["close", "volume"] and len(answer) == 2


def test_get_price_index_bars_for_benchmarks(tiny_client):
    answer = norvane.get_price(
        INDEX, start_date="2020-01-02", end_date="2020-01-15", frequency="1d", fields=["close"], expect_df=True
    )
    series = answer["close"].droplevel("order_book_id")
    assert series.index.equals(DAYS) and series.iloc[0] == 4000.0


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"fields": "vwap"}, "'vwap'"),
        ({"adjust_type": "pre"}, "'pre'"),
        ({"frequency": "5m"}, "'5m'"),
        ({"fields": ["close", "volume"]}, "expect_df"),
        ({"fields": []}, "at least one"),
    ],
)
def test_get_price_bad_arguments(tiny_client, kwargs, message):
    with pytest.raises(ValueError, match=message):
        norvane.get_price([A, D], "2020-01-02", "2020-01-03", **kwargs)


# ---------------------------------------------------------------- factors


def test_get_factor_covers_every_trading_day(tiny_client):
    answer = norvane.get_factor(
        [B, A, "nope.XSHE"], "revenue", "2020-01-01", "2020-01-20", universe=None, expect_df=True
    )
    assert answer.index.names == ["order_book_id", "date"] and list(answer.columns) == ["revenue"]
    assert answer.index.get_level_values("order_book_id").unique().tolist() == [A, B]
    assert answer.loc[A].index.equals(DAYS)
    revenue = answer.loc[A, "revenue"]
    assert revenue.loc[:"2020-01-08"].eq(100.0).all() and revenue.loc["2020-01-09":].eq(120.0).all()
    assert answer.loc[B, "revenue"].isna().all()
    # the engine's single-field fetch: unstack without reindexing must already cover the days
    table = answer["revenue"].unstack("order_book_id")
    assert table.index.equals(DAYS) and table.index[-1] == T("2020-01-15")


def test_get_factor_derives_valuation_from_close_and_shares(tiny_client):
    cap = norvane.get_factor([D, A], "market_cap", "2020-01-07", "2020-01-10", expect_df=False)
    assert list(cap.columns) == [D, A] and cap.index.name == "date"
    # A: raw close x shares (1000, then 2000 from 01-10); D: no bar on 01-08 carries the last close
    assert cap[A].tolist() == [11500.0, 12000.0, 6250.0, 13000.0]
    assert cap[D].tolist() == [23.0 * 500, 23.0 * 500, 24.0 * 500, 26.0 * 500]
    pe = norvane.get_factor([A], "pe_ratio", "2020-01-07", "2020-01-07", expect_df=False)
    assert pe.iloc[0, 0] == 11500.0 / 10.0
    pb = norvane.get_factor([D], "pb_ratio", "2020-01-07", "2020-01-07", expect_df=False)
    assert np.isnan(pb.iloc[0, 0])  # no equity reported


def test_get_factor_masks_outside_listing(tiny_client):
    cap = norvane.get_factor([B], "market_cap", "2020-01-02", "2020-01-15", expect_df=False)[B]
    assert cap.index.equals(DAYS)
    assert cap.isna().all()  # B has no shares reported
    trades = norvane.get_factor([B], "num_trades", "2020-01-02", "2020-01-15", expect_df=False)[B]
    assert trades.notna().tolist() == [False, False] + [True] * 6 + [False, False]


def test_get_factor_universe_blanks_outside_members(tiny_client):
    trades = norvane.get_factor([A, B, D], "num_trades", "2020-01-06", "2020-01-10", universe=INDEX, expect_df=False)
    assert trades[D].notna().tolist() == [True, True, False, False, False]  # member until 01-08, no bar then
    assert trades[B].notna().tolist() == [False, False, False, True, True]
    assert trades[A].notna().all()
    assert norvane.get_factor([A], "num_trades", "2020-01-06", "2020-01-10", universe="all").notna().all().all()


def test_get_factor_private_and_names(tiny_client):
    values = norvane.get_factor([A, D], "private.alpha", "2020-01-02", "2020-01-07", expect_df=False)
    assert values[A].tolist()[:3] == [pytest.approx(np.nan, nan_ok=True), 1.5, 2.5]
    assert values[D].isna().all()
    names = norvane.get_all_factor_names()
    assert len(names) == 302 and names[0] == "num_trades" and names[300] == "capital" and names[-1] == "private.alpha"


@pytest.mark.parametrize(
    "ids, field, start, end",
    [
        ([A], "no_such_field", "2020-01-02", "2020-01-15"),
        ([A], "private.beta", "2020-01-02", "2020-01-15"),
        (["nope.XSHE"], "revenue", "2020-01-02", "2020-01-15"),
        ([A], "revenue", "2020-01-16", "2020-01-20"),  # after the last day with bars
        ([A], "revenue", "2020-01-04", "2020-01-05"),
    ],
)
def test_get_factor_none_answers(tiny_client, ids, field, start, end):
    assert norvane.get_factor(ids, field, start, end) is None


def test_get_factor_unknown_universe_is_an_error(tiny_client):
    with pytest.raises(ValueError, match="000905.XSHG"):
        norvane.get_factor([A], "revenue", "2020-01-02", "2020-01-15", universe="000905.XSHG")


FACTOR_RANGES = [
    ("2020-01-14", "2020-01-15"),
    ("2020-01-07", "2020-01-08"),  # apart: these are kept instead
    ("2020-01-08", "2020-01-08"),  # inside what is kept
    ("2020-01-02", "2020-01-07"),  # overlapping on the left: the union is kept
    ("2020-01-09", "2020-01-20"),  # next to it on the right, past the last day with bars
    ("2020-01-03", "2020-01-14"),
]


@pytest.mark.parametrize("universe", [None, INDEX])
@pytest.mark.parametrize("field", ["market_cap", "pe_ratio", "revenue", "num_trades", "private.alpha"])
def test_factor_answers_from_kept_values_equal_a_fresh_market(tiny_store, field, universe):
    # Each day's values are the same whatever range asked them: answers sliced from the values
    # kept for earlier ranges, and the engine's table, are what a fresh market answers.
    ids = [D, A, B]
    expected = {}
    for start, end in FACTOR_RANGES:
        fresh = norvane.Market(tiny_store, today="2020-01-15")
        long = fresh.get_factor(ids, field, start, end, universe=universe)
        wide = fresh.get_factor(ids, field, start, end, universe=universe, expect_df=False)
        expected[start, end] = long, wide, long[field].unstack("order_book_id")
    market = norvane.init(tiny_store, today="2020-01-15")
    for _ in range(2):  # the second round is sliced from the union of the first
        for (start, end), (long, wide, unstacked) in expected.items():
            for answer, want in [
                (market.get_factor(ids, field, start, end, universe=universe), long),
                (market.get_factor(ids, field, start, end, universe, False), wide),
            ]:
                pd.testing.assert_frame_equal(answer, want, check_exact=True)
                answer.iloc[:, :] = -1.0  # changing an answer changes nothing later
            table = norvane.factor_table(ids, field, start, end, universe)
            pd.testing.assert_frame_equal(table, unstacked, check_exact=True, check_freq=True)
            assert table.columns.dtype == unstacked.columns.dtype and table.to_numpy().flags.f_contiguous
            table.iloc[:, :] = -1.0


def test_factor_values_follow_what_changes_the_answer(tiny_store):
    market = norvane.init(tiny_store, today="2020-01-15")
    cap = market.get_factor([A, D], "market_cap", "2020-01-06", "2020-01-10", expect_df=False)
    pd.testing.assert_frame_equal(
        market.get_factor([A], "market_cap", "2020-01-06", "2020-01-10", expect_df=False), cap[[A]]
    )
    members = market.get_factor([A, D], "market_cap", "2020-01-06", "2020-01-10", universe=INDEX, expect_df=False)
    assert cap[D].notna().all() and members[D].isna().tolist() == [False, False, False, True, True]
    # another market: nothing kept by the one before is answered
    frames = tiny_frames()
    frames["fundamentals"]["total_shares"] *= 2.0
    norvane.init_frames(**frames, today="2020-01-15")
    doubled = norvane.get_factor([A, D], "market_cap", "2020-01-06", "2020-01-10", expect_df=False)
    pd.testing.assert_frame_equal(doubled, cap * 2.0)


@pytest.mark.parametrize(
    "args, error",
    [
        (([A], 7, "2020-01-02", "2020-01-15"), TypeError),
        (([A], "revenue", "2020-01-02", "2020-01-15", ["000300.XSHG"]), TypeError),
        (([A], "revenue", "2020-01-02", "2020-01-15", "000905.XSHG"), ValueError),
    ],
)
def test_factor_table_raises_what_get_factor_raises(tiny_client, args, error):
    for call in (norvane.get_factor, norvane.factor_table):
        with pytest.raises(error):
            call(*args)


def test_factor_table_answers_none_where_get_factor_does(tiny_client):
    assert norvane.factor_table([A], "private.beta", "2020-01-02", "2020-01-15") is None
    assert norvane.factor_table([A], "revenue", "2020-01-16", "2020-01-20") is None


# ---------------------------------------------------------------- index components


def test_index_components_one_date(tiny_client):
    assert norvane.index_components(INDEX, "2020-01-08") == sorted([A, D])
    assert [r.order_book_id for r in norvane.instruments([D, A, "XXX"])] == [D, A]
    assert norvane.index_components(INDEX, T("2020-01-11")) == sorted([A, B])  # a Saturday
    assert norvane.index_components(INDEX) == sorted([A, B])  # the last day
    assert norvane.index_components(INDEX, "2019-12-31") is None
    assert norvane.index_components("000905.XSHG", "2020-01-08") is None


def test_index_components_range_for_the_universe_mask(tiny_client):
    components = norvane.index_components(INDEX, start_date=T("2020-01-07"), end_date=T("2020-01-10"))
    assert list(components) == list(DAYS[3:7])
    assert components[T("2020-01-08")] == sorted([A, D]) and components[T("2020-01-09")] == sorted([A, B])
    # the keys compare equal to the engine's day index
    assert pd.to_datetime(norvane.get_trading_dates("2020-01-07", "2020-01-10")).equals(
        pd.DatetimeIndex(list(components))
    )
    with pytest.raises(ValueError, match="000905.XSHG"):
        norvane.index_components("000905.XSHG", start_date="2020-01-07", end_date="2020-01-10")


def test_remote_index_components_history(tiny_client):
    handle = client.get_client()
    records = handle.execute("__internal__index_components", index_name=INDEX, start_date=20200101, end_date=20200131)
    assert [r["trade_date"] for r in records] == [T("2020-01-02"), T("2020-01-09")]
    assert records[1]["component_ids"] == sorted([A, B])
    assert (
        handle.execute("__internal__index_components", index_name=INDEX, start_date=20200103, end_date=20200108) == []
    )
    assert (
        handle.execute("__internal__index_components", index_name="nope", start_date=20200101, end_date=20200131) == []
    )


# ---------------------------------------------------------------- industries and styles


def test_get_instrument_industry(tiny_client):
    answer = norvane.get_instrument_industry([D, A, C], source="citics_2019", date=T("2020-01-08"))
    assert answer.index.name == "order_book_id" and list(answer.columns) == ["first_industry_name"]
    assert answer["first_industry_name"].to_dict() == {D: "医药", A: "银行"}
    assert norvane.get_instrument_industry([A], date="2020-01-09").iloc[0, 0] == "非银行金融"
    assert norvane.get_instrument_industry([A]).iloc[0, 0] == "非银行金融"
    assert norvane.get_instrument_industry([A], source="citics", date="2020-01-09").iloc[0, 0] == "银行"
    assert norvane.get_instrument_industry([A], source="jy").iloc[0, 0] == "银行"
    # sws keeps only the edition in force on each record's date: A's edition-3 label is dropped
    assert norvane.get_instrument_industry([A, D], source="sws", date="2020-01-03")[
        "first_industry_name"
    ].to_dict() == {A: "银行", D: "医药生物一"}
    assert norvane.get_instrument_industry([D], source="sws", date="2020-01-06").iloc[0, 0] == "医药生物"
    assert norvane.get_instrument_industry([A], date="2019-12-31").empty
    with pytest.raises(ValueError, match="gildata"):
        norvane.get_instrument_industry([A], source="gildata")


def test_industry_answers_repeated_and_alternating_days(tiny_client):
    # Days asked again are answered from memory: every answer is still new and right for its day,
    # whatever was asked in between, and changing one answer changes no later one.
    asked = [
        ("2020-01-08", "citics_2019"),
        ("2020-01-09", "citics_2019"),
        ("2020-01-08", "citics"),
        ("2020-01-08", "citics_2019"),
        ("2020-01-09", "citics_2019"),
    ]
    want = {"2020-01-08": "银行", "2020-01-09": "非银行金融"}
    for day, source in asked * 2:
        answer = norvane.get_instrument_industry([A, D], source=source, date=day)
        if source == "citics_2019":
            assert answer["first_industry_name"].to_dict() == {A: want[day], D: "医药"}
        else:
            assert answer.loc[A, "first_industry_name"] == "银行"
        answer.iloc[0, 0] = "changed"
        answer.index.name = "changed"
    assert norvane.get_instrument_industry([D, A], date="2020-01-08")["first_industry_name"].to_dict() == {
        D: "医药",
        A: "银行",
    }
    assert norvane.get_instrument_industry([A, D], date="2020-01-08").index.name == "order_book_id"
    for bad in ([A, ["x"]], [A, 7]):  # not kept, still refused
        with pytest.raises(TypeError, match="text ids"):
            norvane.get_instrument_industry(bad, date="2020-01-08")


def test_industry_records_stored_out_of_order():
    # Records appended after the sorted ones (a store imported in pieces) answer as if imported at
    # once: each id's records are read in start order whatever order the store holds them in.
    from norvane.importer import import_frames

    later = [
        ("citics_2019", A, "2019-12-02", "电子", None),
        ("citics_2019", D, "2020-01-07", "化工", None),
        ("sws", D, "2019-06-03", "电子", 2),
    ]
    frames = tiny_frames()
    frames["industries"] = pd.concat(
        [frames["industries"], pd.DataFrame(later, columns=frames["industries"].columns)], ignore_index=True
    )
    at_once = norvane.Store.memory()
    import_frames(at_once._connection, frames)
    appended = norvane.Store.memory()
    import_frames(appended._connection, tiny_frames())
    appended._connection.executemany("INSERT INTO industries VALUES (?, ?, ?, ?, ?)", later)
    markets = [norvane.Market(store, today="2020-01-15") for store in (at_once, appended)]
    for source in ("citics_2019", "sws"):
        for day in ("2019-12-31", "2020-01-03", "2020-01-08", "2020-01-10"):
            want, got = (m.get_instrument_industry([A, D], source=source, date=day) for m in markets)
            pd.testing.assert_frame_equal(got, want)
        want, got = (
            m.get_instrument_industry([D, A], source, start_date="2019-12-30", end_date="2020-01-10") for m in markets
        )
        pd.testing.assert_frame_equal(got, want)
    assert markets[1].get_instrument_industry([A, D], date="2020-01-03")["first_industry_name"].to_dict() == {
        A: "银行",
        D: "医药",
    }
    assert markets[1].get_instrument_industry([A, D], date="2020-01-08")["first_industry_name"].to_dict() == {
        A: "银行",
        D: "化工",
    }
    assert markets[1].get_instrument_industry([A], date="2019-12-31").iloc[0, 0] == "电子"


def test_remote_industry_histories(tiny_client):
    handle = client.get_client()
    zx = handle.execute("__internal__zx2019_industry")
    assert sorted(zx) == sorted(
        [("银行", A, T("2020-01-02")), ("非银行金融", A, T("2020-01-09")), ("医药", D, T("2020-01-02"))]
    )
    sw = pd.DataFrame(
        handle.execute("__internal__shenwan_industry"), columns=["index_name", "order_book_id", "start_date", "version"]
    )
    assert sorted(sw.version.tolist()) == [1, 2, 2, 3]
    assert (sw.start_date > T("2014-01-01")).sum() == 3  # comparable with timestamps


def test_get_style_factor_exposure(tiny_client):
    answer = norvane.get_style_factor_exposure([A, D], "2020-01-02", "2020-01-03", None)
    assert answer.index.names == ["order_book_id", "date"]
    assert list(answer.columns) == [
        "beta",
        "book_to_price",
        "earnings_yield",
        "growth",
        "leverage",
        "liquidity",
        "momentum",
        "non_linear_size",
        "residual_volatility",
        "size",
    ]
    assert answer.loc[A, "beta"].tolist() == [0.0, 0.1] and answer["growth"].isna().all()
    assert list(
        norvane.get_style_factor_exposure(
            order_book_ids=[A], start_date="2020-01-02", end_date="2020-01-02", factors=["size"]
        ).columns
    ) == ["size"]
    assert norvane.get_style_factor_exposure([D], "2020-01-02", "2020-01-03") is None
    with pytest.raises(ValueError, match="quality"):
        norvane.get_style_factor_exposure([A], "2020-01-02", "2020-01-03", ["size", "quality"])


# ---------------------------------------------------------------- special treatment and suspension


def test_st_days_map_every_id(tiny_client):
    answer = client.get_client().execute("get_st_days", [A, D, "nope.XSHE"], 20200108, 20200108)
    assert answer == {A: [], D: [20200108], "nope.XSHE": []}
    spell = client.get_client().execute("get_st_days", [D], 20200101, 20200131)[D]
    assert spell == [20200107, 20200108, 20200109, 20200110]


@pytest.mark.parametrize(
    "day, suspended",
    [
        (20200107, set()),
        (20200108, {D}),  # no bar
        (20200109, {D}),  # bar with volume 0
        (20200103, set()),  # B is not listed yet: not suspended
        (20200114, set()),  # B is delisted
    ],
)
def test_suspended_days(tiny_client, day, suspended):
    answer = client.get_client().execute("get_suspended_days", [A, B, C, D], day, day)
    assert set(answer) == {A, B, C, D}
    assert {oid for oid, days in answer.items() if days} == suspended


def test_unknown_remote_method(tiny_client):
    with pytest.raises(ValueError, match="get_halt_days"):
        client.get_client().execute("get_halt_days", [A], 20200102, 20200102)


def test_answers_are_fresh_objects(tiny_client):
    first = norvane.get_price([A, D], "2020-01-02", "2020-01-15", fields=["close"], expect_df=True)
    first.iloc[:, :] = -1.0
    dates = norvane.get_trading_dates("2020-01-02", "2020-01-15")
    dates.clear()
    components = norvane.index_components(INDEX, "2020-01-08")
    components.append("x")
    records = norvane.instruments([D, A, "XXX"])
    records.append(None)
    table = norvane.all_instruments("CS")
    table.loc[0, "symbol"] = "changed"
    industry = norvane.get_instrument_industry([A])
    industry.iloc[0, 0] = "changed"
    history = norvane.index_components(INDEX, start_date="2020-01-02", end_date="2020-01-03")
    history[T("2020-01-02")].append("x")
    assert norvane.get_price([A, D], "2020-01-02", "2020-01-15", fields=["close"], expect_df=True)["close"].min() > 0
    assert len(norvane.get_trading_dates("2020-01-02", "2020-01-15")) == 10
    assert norvane.index_components(INDEX, "2020-01-08") == sorted([A, D])
    assert norvane.all_instruments("CS").loc[0, "symbol"] == "甲公司"
    assert norvane.get_instrument_industry([A]).iloc[0, 0] == "非银行金融"
    assert "x" not in norvane.index_components(INDEX, start_date="2020-01-02", end_date="2020-01-03")[T("2020-01-02")]


@pytest.mark.parametrize(
    "first, second",
    [
        (("2020-01-02", "2020-01-15"), ("2020-01-06", "2020-01-10")),  # inside what was read
        (("2020-01-06", "2020-01-10"), ("2020-01-02", "2020-01-08")),  # overlapping: read the union
        (("2020-01-02", "2020-01-03"), ("2020-01-13", "2020-01-15")),  # apart: read anew
    ],
)
def test_repeated_bar_requests_answer_as_a_fresh_market(tiny_store, first, second):
    kwargs = dict(fields=["open", "close", "volume"], adjust_type="post_volume", expect_df=True)
    ids = [A, B, D]
    market = norvane.init(tiny_store, today="2020-01-15")
    earlier = market.get_price(ids, *first, **kwargs)
    earlier.iloc[:, :] = -1.0  # mutating an answer changes nothing later
    answer = market.get_price(ids, *second, **kwargs)
    unadjusted = market.get_price(ids, *second, fields=["close"], adjust_type="none", expect_df=True)
    fresh = norvane.init(tiny_store, today="2020-01-15")
    pd.testing.assert_frame_equal(answer, fresh.get_price(ids, *second, **kwargs))
    pd.testing.assert_frame_equal(
        unadjusted, fresh.get_price(ids, *second, fields=["close"], adjust_type="none", expect_df=True)
    )


BAR_RANGES = [
    ("2020-01-02", "2020-01-15"),
    ("2020-01-07", "2020-01-09"),
    ("2020-01-08", "2020-01-08"),
    ("2020-01-04", "2020-01-05"),
    ("2020-01-14", "2020-01-20"),
]


@pytest.mark.parametrize("parallel", [False, True])  # large blocks are laid out in pieces side by side
@pytest.mark.parametrize("ids", [[A, B, D], [D, B], [D]])
def test_bar_block_is_the_long_answer_laid_out(tiny_client, ids, parallel, monkeypatch):
    # D has no bar on 01-08 (0 there) and none after 01-14; no stock has one on the weekend
    if parallel:
        monkeypatch.setattr("norvane.market.pieces._PARALLEL_FILL_SIZE", 0)
    fields = ["close", "volume", "open"]
    # The second round finds the ranges kept: slices of the blocks laid out in the first.
    for start, end in (BAR_RANGES + [("2020-01-15", "2020-01-02")]) * 2:
        for adjust_type in ("post_volume", "post", "none"):
            block = norvane.bar_block(ids, start, end, fields, adjust_type)
            answer = norvane.get_price(ids, start, end, fields=fields, adjust_type=adjust_type, expect_df=True)
            if answer is None:
                assert block is None
                continue
            days, columns, matrices, answered = block
            np.testing.assert_array_equal(days, pd.DatetimeIndex(norvane.get_trading_dates(start, end)).values)
            assert columns.take(answered).equals(answer.index.levels[0]) and columns.name == "order_book_id"
            assert columns.is_monotonic_increasing and set(columns) <= set(ids)
            for field, matrix in zip(fields, matrices, strict=True):
                expected = answer[field].unstack("order_book_id", fill_value=0).reindex(days)
                assert matrix.dtype == np.float64 and not matrix.flags.writeable
                # the ids answered hold the answer's values; any other column holds no bar
                np.testing.assert_array_equal(matrix[:, answered], expected.to_numpy())
                no_bar = np.where(expected.isna().all(axis=1).to_numpy(), np.nan, 0.0)
                for j in np.setdiff1d(np.arange(len(columns)), answered):
                    np.testing.assert_array_equal(matrix[:, j], no_bar)


@pytest.mark.parametrize("parallel", [False, True])
def test_bar_block_from_columns_kept_in_chunks(tiny_client, parallel, monkeypatch):
    # A large read keeps its columns in the chunks it was read in, each column cut apart at rows of
    # its own (a field read later joins them): the matrices are laid out from the chunks as they are.
    from norvane.market.rows import _Columns

    if parallel:
        monkeypatch.setattr("norvane.market.pieces._PARALLEL_FILL_SIZE", 0)
    joined = _Columns.chunks

    def cut(self, name):
        values = np.concatenate(joined(self, name))
        n = len(values)
        cuts = {"adj_factor": (0, n // 2 + 1, n - 1), "close": (1, n // 3, n // 3, n - 2)}.get(name, (n // 2,))
        return chunked(values, sorted(min(n, c) for c in cuts))

    monkeypatch.setattr(_Columns, "chunks", cut)
    ids, fields = [A, B, D], ["close", "volume", "open"]
    for adjust_type in ("post_volume", "post", "none"):
        days, columns, matrices, answered = norvane.bar_block(ids, "2020-01-02", "2020-01-15", fields, adjust_type)
        answer = norvane.get_price(
            ids, "2020-01-02", "2020-01-15", fields=fields, adjust_type=adjust_type, expect_df=True
        )
        for field, matrix in zip(fields, matrices, strict=True):
            expected = answer[field].unstack("order_book_id", fill_value=0).reindex(days)
            np.testing.assert_array_equal(matrix[:, answered], expected.to_numpy())


def test_bar_block_reads_the_fields_asked_then_every_other_at_once(tiny_store, monkeypatch):
    # an engine goes through the fields expression by expression: the second read serves the rest
    market = norvane.init(tiny_store, today="2020-01-15")
    fetch, reads = market._fetch_bar_rows, []
    monkeypatch.setattr(market, "_fetch_bar_rows", lambda *args: reads.append(args) or fetch(*args))
    read_fields = []
    for fields in (["close"], ["volume", "open"], ["num_trades", "high", "low", "total_turnover"]):
        assert len(norvane.bar_block([A, B, D], "2020-01-06", "2020-01-15", fields, "post_volume")[2]) == len(fields)
        read_fields.append(sorted(market._bar_cache.get(tuple(sorted([A, B, D]))).columns))
    assert read_fields[0] == ["adj_factor", "close"]
    assert read_fields[1] == read_fields[2] == sorted([*PRICE_FIELDS, "adj_factor"])
    assert len(reads) == 2


@pytest.mark.parametrize("fields, adjust_type", [(["close", "bogus"], "post"), (["close"], "forward"), ([], "post")])
def test_bar_block_raises_what_get_price_raises(tiny_client, fields, adjust_type):
    for call in (norvane.bar_block, norvane.get_price):
        with pytest.raises(ValueError):
            call([A, B], "2020-01-02", "2020-01-15", fields=fields, adjust_type=adjust_type)


@pytest.mark.parametrize(
    "shortcut, args, call",
    [
        ("bar_block", ([A, B], "2020-01-02", "2020-01-15", ["close"], "post"), "get_price"),
        ("factor_table", ([A, B], "revenue", "2020-01-02", "2020-01-15"), "get_factor"),
    ],
)
def test_shortcuts_stand_down_when_their_call_is_replaced_or_recorded(tiny_client, monkeypatch, shortcut, args, call):
    def ask():
        return getattr(norvane, shortcut)(*args)

    assert ask() is not None
    with norvane.recording():  # the calls must reach the recorder
        assert ask() is None
    for owner in (norvane, norvane.Market):
        with monkeypatch.context() as patch:
            patch.setattr(owner, call, lambda *args, **kwargs: None)
            assert ask() is None
    norvane.init(type("Own", (norvane.Market,), {})(norvane.current().store))  # a subclass may answer otherwise
    assert ask() is None


@pytest.mark.parametrize("parallel", [False, True])  # large answers cut their fields on several threads
@pytest.mark.parametrize("ids", [[A, B, D], [B, D], [D]])  # D has no bar on 01-08: a day or an id drops out
def test_bar_answers_cut_from_cached_rows_equal_a_fresh_market(tiny_store, monkeypatch, ids, parallel):
    if parallel:
        monkeypatch.setattr("norvane.market.pieces._PARALLEL_CUT_SIZE", 0)
    market = norvane.init(tiny_store, today="2020-01-15")
    market.get_price(ids, "2020-01-02", "2020-01-20", expect_df=True)  # every range below is cut from this
    for _ in range(2):  # the second round reuses the adjusted columns and row selections
        for start, end in BAR_RANGES:
            for adjust_type in ("none", "post", "post_volume"):
                kwargs = dict(fields=["close", "volume", "open", "num_trades"], adjust_type=adjust_type, expect_df=True)
                answer = market.get_price(ids, start, end, **kwargs)
                expected = norvane.init(tiny_store, today="2020-01-15").get_price(ids, start, end, **kwargs)
                if expected is None:
                    assert answer is None
                    continue
                pd.testing.assert_frame_equal(answer, expected, check_exact=True)
                assert [c.dtype for c in answer.index.codes] == [c.dtype for c in expected.index.codes]
                answer.iloc[:, :] = -1.0  # mutating an answer changes nothing later
    assert market.get_price(ids, "2020-01-02", "2020-01-15", fields="close", expect_df=True)["close"].min() > 0


@pytest.mark.parametrize("ids", [[A, B, D], [D]])
@pytest.mark.parametrize(
    "ranges",
    [
        [("2020-01-07", "2020-01-09"), ("2020-01-02", "2020-01-08"), ("2020-01-08", "2020-01-20")],  # left, right
        [("2020-01-08", "2020-01-08"), ("2020-01-02", "2020-01-20")],  # both sides
        [
            ("2020-01-07", "2020-01-09"),
            ("2020-01-08", "2020-01-09"),
            ("2020-01-09", "2020-01-10"),
        ],  # inside, then right
    ],
)
def test_extending_cached_bars_reads_only_the_missing_dates(tiny_store, monkeypatch, ids, ranges):
    market = norvane.init(tiny_store, today="2020-01-15")
    reads = []
    fetch = market._fetch_rows

    def recording(sql, wanted, parameters):
        codes, dates, result = fetch(sql, wanted, parameters)
        reads.append(set(dates.tolist()))
        return codes, dates, result

    monkeypatch.setattr(market, "_fetch_rows", recording)
    kwargs = dict(fields=["close", "volume", "num_trades"], adjust_type="post_volume", expect_df=True)
    for start, end in ranges:
        answer = market.get_price(ids, start, end, **kwargs)
        expected = norvane.init(tiny_store, today="2020-01-15").get_price(ids, start, end, **kwargs)
        if expected is None:  # D alone has no bar on 01-08
            assert answer is None
            continue
        pd.testing.assert_frame_equal(answer, expected, check_exact=True)
    # every bar row is read once at most, whichever way the range grew
    assert sum(len(r) for r in reads) == len(set().union(*reads))


def test_bar_answers_from_several_threads_equal_sequential_ones(tiny_store):
    from concurrent.futures import ThreadPoolExecutor

    requests = [
        ([A, B, D], start, end, adjust_type)
        for start, end in BAR_RANGES
        for adjust_type in ("none", "post", "post_volume")
    ] * 4
    fresh = norvane.init(tiny_store, today="2020-01-15")
    expected = [
        fresh.get_price(ids, start, end, adjust_type=adjust_type, expect_df=True)
        for ids, start, end, adjust_type in requests
    ]
    market = norvane.init(tiny_store, today="2020-01-15")
    with ThreadPoolExecutor(8) as pool:
        answers = list(
            pool.map(lambda r: market.get_price(r[0], r[1], r[2], adjust_type=r[3], expect_df=True), requests)
        )
    for answer, wanted in zip(answers, expected):
        if wanted is None:
            assert answer is None
        else:
            pd.testing.assert_frame_equal(answer, wanted, check_exact=True)


@pytest.mark.parametrize("type, date", [("CS", "2020-01-08"), ("CS", None), (None, "2020-01-14"), ("INDX", None)])
def test_repeated_instrument_tables_are_fresh_copies(tiny_store, type, date):
    market = norvane.init(tiny_store, today="2020-01-15")
    first = market.all_instruments(type, date=date)
    first.loc[0, "symbol"] = "changed"
    first.loc[len(first) - 1, "order_book_id"] = "changed"
    answer = market.all_instruments(type, date=date)
    pd.testing.assert_frame_equal(answer, norvane.init(tiny_store, today="2020-01-15").all_instruments(type, date=date))
    assert answer is not market.all_instruments(type, date=date)


@pytest.mark.parametrize("ids", [[D, A, B, C], [B, D], [D]])  # asked order; C has no bar, D none on 01-08
def test_wide_answers_cut_from_cached_rows_match_the_long_answer(tiny_store, ids):
    market = norvane.init(tiny_store, today="2020-01-15")
    market.get_price(ids, "2020-01-02", "2020-01-20", expect_df=True)
    for _ in range(2):  # the second round reuses the row selections
        for start, end in BAR_RANGES:
            for adjust_type in ("none", "post"):
                answer = market.get_price(ids, start, end, fields="close", adjust_type=adjust_type)
                long = market.get_price(ids, start, end, fields="close", adjust_type=adjust_type, expect_df=True)
                if long is None:
                    assert answer is None
                    continue
                table = long["close"].unstack("order_book_id")
                days = market.get_trading_dates(table.index[0], table.index[-1])
                expected = table.reindex(
                    index=pd.DatetimeIndex(days, name="date"),
                    columns=pd.Index([i for i in ids if i in table.columns], dtype=object),
                )
                expected.columns.name = None
                pd.testing.assert_frame_equal(answer, expected, check_exact=True, check_freq=False)
                answer.iloc[:, :] = -1.0  # mutating an answer changes nothing later


@pytest.mark.parametrize(
    "ids, expected",
    [
        (["B", "A", "B", "C", "A"], ["B", "A", "C"]),
        ("A", ["A"]),
        (("A", type("Text", (str,), {})("B")), ["A", "B"]),  # text subclasses are ids too
        (["A", 3, "B"], "expected text ids, got 3"),
        (["A", ["B"], "C"], r"expected text ids, got \['B'\]"),  # unhashable
        (5, "expected an id or a list of ids, got 5"),
    ],
)
def test_id_lists_are_deduplicated_in_order_and_checked(ids, expected):
    from norvane.validators import ensure_order_book_ids

    if isinstance(expected, str):
        with pytest.raises(TypeError, match=expected):
            ensure_order_book_ids(ids)
    else:
        assert ensure_order_book_ids(ids) == expected


@pytest.mark.parametrize("rows_change", [False, True])  # True: the second read differs, all is read again
@pytest.mark.parametrize(
    "steps",
    [
        [["close"], ["volume", "close"], ["open", "num_trades", "volume"]],
        [["volume"], ["high", "low"], None],  # None: every field
    ],
)
def test_fields_asked_later_join_the_cached_rows(tiny_store, monkeypatch, steps, rows_change):
    market = norvane.init(tiny_store, today="2020-01-15")
    fetch, reads = market._fetch_bar_rows, []

    def recording(select, wanted, parameters):
        codes, dates, positions, result, id_counts = fetch(select, wanted, parameters)
        reads.append(sorted(result))
        if rows_change and len(reads) == 2:  # one row fewer than the rows cached
            dates = None if dates is None else dates[1:]
            return codes[1:], dates, positions[1:], {name: values[1:] for name, values in result.items()}, None
        return codes, dates, positions, result, id_counts

    monkeypatch.setattr(market, "_fetch_bar_rows", recording)
    ranges = [("2020-01-06", "2020-01-10"), ("2020-01-02", "2020-01-15"), ("2020-01-08", "2020-01-20")]
    for fields, (start, end) in zip(steps, ranges):
        for adjust_type in ("none", "post_volume"):
            kwargs = dict(fields=fields, adjust_type=adjust_type, expect_df=True)
            answer = market.get_price([A, B, D], start, end, **kwargs)
            expected = norvane.init(tiny_store, today="2020-01-15").get_price([A, B, D], start, end, **kwargs)
            pd.testing.assert_frame_equal(answer, expected, check_exact=True)
    # The first read takes the fields asked; the first field asked later brings every other one.
    assert reads[0] == sorted(steps[0] + ["adj_factor"])
    assert reads[1] == sorted({*PRICE_FIELDS, "adj_factor"} - set(steps[0]))


# ---------------------------------------------------------------- bar answers of a larger market


@pytest.fixture(scope="module")
def sample_bar_frames():
    """A 30-stock year with stocks listed during it, a stock without bars for a month, one whose
    bars stop in November and a day without any stock bar: the frames and the stock ids."""
    from norvane import sample

    frames = sample.frames(stocks=30, start="2019-01-01", end="2019-12-31", seed=4)
    bars = frames["bars"]
    stocks = sorted(frames["instruments"].query("type == 'CS'").order_book_id)
    gap = (bars.order_book_id == stocks[3]) & bars.date.between("2019-05-06", "2019-06-05")
    stopped = (bars.order_book_id == stocks[5]) & (bars.date > "2019-11-15")
    no_stock_day = (bars.date == "2019-09-10") & bars.order_book_id.isin(stocks)
    frames["bars"] = bars[~(gap | stopped | no_stock_day)].reset_index(drop=True)
    return frames, stocks


@pytest.fixture(scope="module")
def sample_bars(sample_bar_frames):
    """The store of sample_bar_frames, its stock ids and the stock bars."""
    from norvane.importer import import_frames

    frames, stocks = sample_bar_frames
    store = norvane.Store.memory()
    import_frames(store._connection, frames)
    stock_bars = frames["bars"][frames["bars"].order_book_id.isin(stocks)]
    return store, stocks, stock_bars


def expected_long_bars(bars, ids, start, end, fields, adjust_type):
    """The long answer built with pandas straight from the imported bars."""
    rows = bars[bars.order_book_id.isin(ids) & bars.date.between(start, end)]
    rows = rows.sort_values(["order_book_id", "date"])
    data = {}
    for field in fields:
        values = rows[field].to_numpy()
        if adjust_type != "none" and field in ("open", "close", "high", "low"):
            values = values * rows["adj_factor"].to_numpy()
        elif adjust_type == "post_volume" and field == "volume":
            values = values / rows["adj_factor"].to_numpy()
        data[field] = values
    index = pd.MultiIndex.from_arrays(
        [pd.Index(rows.order_book_id.to_numpy(dtype=object)), pd.DatetimeIndex(rows.date)],
        names=["order_book_id", "date"],
    )
    return pd.DataFrame(data, index=index, columns=fields)


@pytest.mark.parametrize("parallel", [False, True])
def test_bar_answers_of_many_ranges_match_the_imported_bars(sample_bars, monkeypatch, parallel):
    if parallel:
        monkeypatch.setattr("norvane.market.pieces._PARALLEL_CUT_SIZE", 0)
    store, stocks, bars = sample_bars
    market = norvane.init(store, today="2019-12-31")
    asked = stocks[::-1] + [stocks[0], "999999.XSHE"]  # another order, a repeated id, an unknown id
    fields = ["close", "volume", "open", "num_trades"]
    market.get_price(asked, "2019-01-01", "2019-12-31", fields="close", expect_df=True)  # all rows cached
    ranges = [
        ("2019-01-01", "2019-12-31"),  # every row
        ("2019-03-01", "2019-12-31"),  # to the end: each id's last rows
        ("2019-05-20", "2019-10-08"),  # cuts ids at both ends, inside a gap, over the day without bars
        ("2019-11-20", "2019-12-31"),  # after one id's last bar, ids listed inside the range
        ("2019-12-02", "2019-12-30"),  # all but the last day
        ("2019-09-10", "2019-09-10"),  # the day without stock bars
        ("2019-06-03", "2019-06-03"),  # one day
    ]
    rows_before = {name: values.copy() for name, values in market._bar_cache.get(tuple(sorted(stocks))).columns.items()}
    for _ in range(2):  # the second round reuses the ranges' selections
        for start, end in ranges:
            for adjust_type in ("post_volume", "none"):
                answer = market.get_price(asked, start, end, fields=fields, adjust_type=adjust_type, expect_df=True)
                expected = expected_long_bars(bars, stocks, start, end, fields, adjust_type)
                if expected.empty:
                    assert answer is None
                    continue
                pd.testing.assert_frame_equal(answer, expected, check_exact=True)
                assert [c.dtype for c in answer.index.codes] == [c.dtype for c in expected.index.codes]
                rows = market._bar_cache.get(tuple(sorted(stocks)))
                for field in fields:  # the answer's own memory, shared with nothing kept
                    column = answer[field].to_numpy()
                    assert not any(np.shares_memory(column, kept) for kept in rows.columns.values())
                answer.iloc[:, :] = -1.0
    cached = market._bar_cache.get(tuple(sorted(stocks))).columns
    assert all(np.array_equal(cached[name], values, equal_nan=True) for name, values in rows_before.items())


@pytest.mark.parametrize("parallel", [False, True])
@pytest.mark.parametrize(
    "arrival",
    [
        "sorted",  # in order: nothing to sort
        "runs",  # a few sorted runs out of order, as a parallel scan hands them out
        "reversed",
    ],
)
@pytest.mark.parametrize("n_chunks", [1, 4])
def test_bar_rows_read_in_any_order_and_chunking(sample_bars, monkeypatch, arrival, n_chunks, parallel):
    if parallel:
        monkeypatch.setattr("norvane.market.pieces._PARALLEL_CUT_SIZE", 0)
    store, stocks, bars = sample_bars
    fetch = store.chunks

    def rearranged(sql, parameters=None):
        columns = {name: np.concatenate(parts) for name, parts in fetch(sql, parameters).items() if parts}
        if "pos" in columns:  # rows joined to the ids asked
            key = columns["pos"] * 100000 + columns["date"]
        elif "rowid" in columns:  # rows in the store's order
            key = columns["rowid"]
        else:  # nothing read
            return fetch(sql, parameters)
        order = np.argsort(key, kind="stable")
        if arrival == "runs":
            runs = np.array_split(order, 5)
            order = np.concatenate([runs[3], runs[0], runs[4], runs[2], runs[1]])
        elif arrival == "reversed":
            order = order[::-1]
        cuts = np.linspace(0, len(order), n_chunks + 1).astype(int)[1:-1]
        return {name: np.split(values[order], cuts) for name, values in columns.items()}

    monkeypatch.setattr(store, "chunks", rearranged)
    market = norvane.init(store, today="2019-12-31")
    fields = ["close", "volume", "open", "num_trades"]
    for start, end in [("2019-03-01", "2019-12-31"), ("2019-01-01", "2019-12-31")]:  # the second extends
        answer = market.get_price(stocks, start, end, fields=fields, adjust_type="post_volume", expect_df=True)
        expected = expected_long_bars(bars, stocks, start, end, fields, "post_volume")
        pd.testing.assert_frame_equal(answer, expected, check_exact=True)


@pytest.mark.parametrize(
    "stored_order, scanned",
    [
        ("order_book_id, date", True),  # as stores are written: the rows are scanned
        ("order_book_id DESC, date", False),  # each id's rows together, out of id order: joined
        ("order_book_id, date DESC", True),  # together, days out of order: scanned, then sorted
        ("hash(order_book_id, date)", False),  # scattered: joined
    ],
)
@pytest.mark.parametrize("every", [1, 2, 4])  # every stock, half of them (half the rows), fewer (joined)
@pytest.mark.parametrize(
    "parallel",
    [
        False,  # as small reads
        True,  # as large ones: filled side by side
    ],
)
def test_bar_rows_of_any_stored_order_match_the_imported_bars(
    sample_bar_frames, monkeypatch, stored_order, scanned, every, parallel
):
    from norvane.importer import import_frames

    if parallel:
        monkeypatch.setattr("norvane.market.pieces._PARALLEL_CUT_SIZE", 0)
        monkeypatch.setattr("norvane.market.pieces._PARALLEL_FILL_SIZE", 0)
    frames, stocks = sample_bar_frames
    store = norvane.Store.memory()
    import_frames(store._connection, frames)
    store.execute("CREATE TABLE stored AS SELECT * FROM bars ORDER BY " + stored_order)
    store.execute("DROP TABLE bars")
    store.execute("ALTER TABLE stored RENAME TO bars")
    market = norvane.init(store, today="2019-12-31")
    fetch, scans = store.chunks, []
    store.chunks = lambda sql, parameters=None: scans.append("rowid" in sql) or fetch(sql, parameters)
    asked = stocks[::every]
    bars = frames["bars"]
    fields = ["close", "volume"]
    # a read, one extended on both sides, more fields joining the rows
    for start, end, more in [("2019-05-01", "2019-08-30", []), ("2019-01-01", "2019-12-31", ["open", "high"])]:
        for wanted in (fields, fields + more):
            answer = market.get_price(asked, start, end, fields=wanted, adjust_type="post_volume", expect_df=True)
            expected = expected_long_bars(bars, asked, start, end, wanted, "post_volume")
            pd.testing.assert_frame_equal(answer, expected, check_exact=True)
    if every == 1:
        assert scans[0] == scanned


@pytest.mark.parametrize(
    "start, end, keep_order, row_ids",
    [
        ("2018-06-01", "2020-06-30", True, False),  # every stored day: each id's whole run of rows
        ("2019-01-01", "2019-12-31", True, False),  # the same days exactly
        ("2019-01-01", "2019-12-30", True, True),  # all but the last day: each id's rows counted by row id
        ("2019-01-01", "2019-12-31", False, True),  # scans free to reorder rows: their row ids tell
    ],
)
def test_scans_count_rows_by_row_ids_only_when_some_days_are_left_out(
    sample_bars, monkeypatch, start, end, keep_order, row_ids
):
    store, stocks, bars = sample_bars
    market = norvane.init(store, today="2019-12-31")
    fetch, queries = store.chunks, []
    monkeypatch.setattr(store, "chunks", lambda sql, parameters=None: queries.append(sql) or fetch(sql, parameters))
    store.execute(f"SET preserve_insertion_order = {str(keep_order).lower()}")
    try:
        answer = market.get_price(stocks, start, end, fields=["close", "volume"], adjust_type="none", expect_df=True)
    finally:
        store.execute("SET preserve_insertion_order = true")
    pd.testing.assert_frame_equal(
        answer, expected_long_bars(bars, stocks, start, end, ["close", "volume"], "none"), check_exact=True
    )
    assert len(queries) == 1 and "b.rowid BETWEEN" in queries[0]  # scanned
    assert ("rowid AS rowid" in queries[0]) == row_ids


def _held_bar_runs(monkeypatch, first_fails=False):
    """Market._read_bar_runs made to wait on this process's cut threads until the returned event is
    set (and, with ``first_fails``, to fail there once); the threads that read them are listed in
    the event."""
    import os
    import threading

    release, read_runs, pid = threading.Event(), norvane.Market._read_bar_runs, os.getpid()
    release.readers = []

    def held(self):
        release.readers.append(threading.current_thread().name)
        if os.getpid() == pid and threading.current_thread().name.startswith("norvane-cut"):
            assert release.wait(30)
            if first_fails and len(release.readers) == 1:
                raise RuntimeError("interrupted")
        return read_runs(self)

    monkeypatch.setattr(norvane.Market, "_read_bar_runs", held)
    return release


def test_bar_runs_are_found_beside_a_first_read_of_few_ids(sample_bars, monkeypatch):
    # An engine's first read is one stock's last day: it starts the search for the runs the
    # read of every stock that follows scans, and is answered without waiting for it.
    store, stocks, bars = sample_bars
    release = _held_bar_runs(monkeypatch)
    market = norvane.init(store, today="2019-12-31")
    try:
        assert market.get_price(stocks[0], "2019-06-03", "2019-06-03", fields="close", adjust_type="none").tolist() == [
            bars.set_index(["order_book_id", "date"]).loc[(stocks[0], pd.Timestamp("2019-06-03")), "close"]
        ]
        assert not market._bar_runs_finder[1].done()
    finally:
        release.set()
    fetch, queries = store.chunks, []
    monkeypatch.setattr(store, "chunks", lambda sql, parameters=None: queries.append(sql) or fetch(sql, parameters))
    answer = market.get_price(stocks, "2019-01-01", "2019-12-31", fields="close", adjust_type="none", expect_df=True)
    pd.testing.assert_frame_equal(
        answer, expected_long_bars(bars, stocks, "2019-01-01", "2019-12-31", ["close"], "none")
    )
    assert len(queries) == 1 and "b.rowid BETWEEN" in queries[0]  # scanned by the runs found beside
    assert len(release.readers) == 1 and release.readers[0].startswith("norvane-cut")


def test_bar_runs_failing_on_a_cut_thread_are_read_by_the_read_needing_them(sample_bars, monkeypatch):
    store, stocks, bars = sample_bars
    release = _held_bar_runs(monkeypatch, first_fails=True)
    release.set()
    market = norvane.init(store, today="2019-12-31")
    for _ in range(2):  # the second read finds them read
        answer = market.get_price(
            stocks, "2019-01-01", "2019-12-31", fields="close", adjust_type="none", expect_df=True
        )
        expected = expected_long_bars(bars, stocks, "2019-01-01", "2019-12-31", ["close"], "none")
        pd.testing.assert_frame_equal(answer, expected)
    assert len(release.readers) == 2 and not release.readers[1].startswith("norvane-cut")
    assert market._stored_bar_runs() is not None


@pytest.mark.parametrize("every_stock", [False, True])
def test_row_bounds_of_every_day_match_a_search_of_the_rows(sample_bars, monkeypatch, every_stock):
    # Stocks listed late, one without bars for a month, one stopped early and a day without any
    # stock bar: every id's rows skip some day. Every stock's rows, read as a large scan, tell
    # each id's number of rows; half of them are found in the rows' codes.
    store, stocks, _ = sample_bars
    market = norvane.init(store, today="2019-12-31")
    monkeypatch.setattr(norvane.market.pieces, "_PARALLEL_CUT_SIZE", 1)
    ids = stocks if every_stock else stocks[::2]
    market.get_price(ids, "2019-01-01", "2019-12-31", fields=["close"], adjust_type="none", expect_df=True)
    rows = market._bar_cache.get(tuple(sorted(ids)))
    assert (rows._id_counts is not None) == every_stock
    keys = rows.codes.astype("int64") * rows.stride + rows.positions
    n_days = rows.stride - 1
    np.testing.assert_array_equal(rows.day_counts, np.bincount(rows.positions, minlength=n_days))
    for position in range(-1, rows.stride + 2):
        on_day = min(max(position, 0), n_days)
        expected = np.searchsorted(keys, np.arange(len(ids)) * rows.stride + on_day)
        lo, hi = rows.run_bounds(len(ids), position, position + 3)
        np.testing.assert_array_equal(lo, expected)
    # each id's last row on or before each day, -1 before its first
    latest = rows.latest_rows(len(ids), 0, n_days)
    for k in range(len(ids)):
        last = np.searchsorted(keys, k * rows.stride + np.arange(n_days), "right") - 1
        last[(last < 0) | (rows.codes[np.maximum(last, 0)] != k)] = -1
        np.testing.assert_array_equal(latest[k], last)


@pytest.mark.parametrize("first_day", ["1969-12-29", "1970-01-01", "1970-01-02"])
def test_bar_rows_on_a_calendar_around_1970(monkeypatch, first_day):
    # Days are read as day numbers from 1970-01-01 and found on the calendar by their number:
    # calendars starting before, on and after it.
    from norvane.importer import import_frames

    days = pd.bdate_range(first_day, periods=6)
    bars = pd.DataFrame({"order_book_id": A, "date": days, "close": np.arange(1.0, 7.0)})
    bars["open"] = bars["high"] = bars["low"] = 1.0
    bars["volume"] = 10.0
    store = norvane.Store.memory()
    import_frames(
        store._connection, {"instruments": pd.DataFrame({"order_book_id": [A], "type": ["CS"]}), "bars": bars}
    )
    market = norvane.init(store, today=days[-1])
    found, day_positions = [], market._day_positions
    monkeypatch.setattr(market, "_day_positions", lambda parts: found.append(day_positions(parts)) or found[-1])
    answer = market.get_price([A], days[1], days[-1], fields="close", adjust_type="none", expect_df=True)
    assert found and all(positions is not None for positions in found)
    assert answer["close"].tolist() == [2.0, 3.0, 4.0, 5.0, 6.0]
    assert answer.index.get_level_values("date").equals(pd.DatetimeIndex(days[1:], name="date"))


def test_cut_threads_work_in_the_callers_context():
    # numpy takes the memory handler of new arrays from the context: the caller's holds for the
    # work done on its behalf
    import contextvars

    from norvane.market.pieces import _side_by_side

    var = contextvars.ContextVar("var", default="unset")
    var.set("caller")
    assert _side_by_side(lambda _: var.get(), list(range(6))) == ["caller"] * 6
    assert _side_by_side(lambda _: var.get(), [1, 2], lambda: "meanwhile") == (["caller"] * 2, "meanwhile")


def _answer_in_child(ids, start, end):
    return norvane.get_price(ids, start, end, fields=["close", "volume"], adjust_type="post_volume", expect_df=True)


def test_forked_child_cuts_bar_answers_on_threads_of_its_own(sample_bars, monkeypatch):
    import gc
    import multiprocessing

    monkeypatch.setattr("norvane.market.pieces._PARALLEL_CUT_SIZE", 0)  # every answer uses the cut threads
    store, stocks, _ = sample_bars
    market = norvane.init(store, today="2019-12-31")
    kwargs = dict(fields=["close", "volume"], adjust_type="post_volume", expect_df=True)
    market.get_price(stocks, "2019-01-01", "2019-12-31", **kwargs)  # the parent's threads are running
    # Earlier tests' garbage is collected here, not in the child: a store among it would close its
    # database there, whose threads a forked child does not have.
    gc.collect()
    with multiprocessing.get_context("fork").Pool(1) as pool:
        answer = pool.apply_async(_answer_in_child, (stocks, "2019-04-01", "2019-08-30")).get(timeout=60)
    pd.testing.assert_frame_equal(answer, market.get_price(stocks, "2019-04-01", "2019-08-30", **kwargs))


def test_forked_child_reads_the_bar_runs_its_parent_is_still_finding(sample_bars, monkeypatch):
    import gc
    import multiprocessing

    store, stocks, _ = sample_bars
    release = _held_bar_runs(monkeypatch)  # the parent's cut thread waits: the child must not
    market = norvane.init(store, today="2019-12-31")
    try:
        market.get_price(stocks[0], "2019-06-03", "2019-06-03", fields="close")
        gc.collect()  # see test_forked_child_cuts_bar_answers_on_threads_of_its_own
        with multiprocessing.get_context("fork").Pool(1) as pool:
            answer = pool.apply_async(_answer_in_child, (stocks, "2019-04-01", "2019-08-30")).get(timeout=60)
    finally:
        release.set()
    kwargs = dict(fields=["close", "volume"], adjust_type="post_volume", expect_df=True)
    pd.testing.assert_frame_equal(answer, market.get_price(stocks, "2019-04-01", "2019-08-30", **kwargs))


@pytest.mark.parametrize(
    "positions",
    [
        [],
        [3],
        [0, 1, 2, 3, 5, 6, 1, 2, 3, 7],  # runs of ids, a gap, the next id starting on the day after
        [2, 2, 3, 3, 4],  # a day twice in a row
        [7, 6, 5, 0, 2, 1, 7],  # out of order, the last day of the calendar
    ],
)
@pytest.mark.parametrize("dtype", ["int8", "int16", "int64"])
def test_day_counts_count_every_position(positions, dtype):
    from norvane.market.rows import _day_counts

    positions = np.array(positions, dtype=dtype)
    np.testing.assert_array_equal(_day_counts(positions, 8), np.bincount(positions.astype("int64"), minlength=8))


def _long_bar_positions(breaks_at):
    """Ids' calendar positions over 200000 rows (int32), each id's rows one day after another from
    day 0 but for a jump back by two days at each row of ``breaks_at``; ids start at rows 0,
    40000, 65537 (where the second block of rows starts), 131072 and 170000."""
    starts = np.array([0, 40000, 65537, 131072, 170000])
    codes = np.repeat(np.arange(len(starts), dtype="int16"), np.diff(np.append(starts, 200000)))
    steps = np.ones(200000, dtype="int64")
    steps[starts] = 0
    steps[list(breaks_at)] = -2
    positions = np.cumsum(steps) - np.repeat(np.cumsum(steps)[starts], np.diff(np.append(starts, 200000)))
    return codes, (positions + 2).astype("int32"), starts


@pytest.mark.parametrize(
    "breaks_at, in_order",
    [
        ([], True),
        ([5], False),  # inside a block
        ([65536], False),  # the last row of the first block
        ([131073], False),  # the first row of a block, an id's second row
        ([169999, 199999], False),  # the last row of an id, and the very last row
    ],
)
def test_long_reads_are_checked_and_counted_across_blocks(breaks_at, in_order):
    # Rows of a large read are checked and counted block by block: a break on either side of a
    # block's edge is found, and an id starting at one is no break.
    from norvane.market.rows import _bar_row_order, _day_counts

    codes, positions, starts = _long_bar_positions(breaks_at)
    order = _bar_row_order(codes, positions, 70000, starts)
    assert (order is None) == in_order
    if order is not None:
        keys = codes.astype("int64") * 70001 + positions
        np.testing.assert_array_equal(order, np.argsort(keys, kind="stable"))
    np.testing.assert_array_equal(
        _day_counts(positions, 70000), np.bincount(positions.astype("int64"), minlength=70000)
    )


def test_repeated_id_lists_answer_as_a_fresh_market(tiny_store):
    market = norvane.init(tiny_store, today="2020-01-15")
    ids = [D, A, "XXX"]
    market.instruments(ids)
    market.get_instrument_industry(ids)
    ids[0] = C  # the caller's list changes after the calls
    ids.append(B)
    fresh = norvane.init(tiny_store, today="2020-01-15")
    for asked in (ids, tuple(ids), [D, A, "XXX"], (D, A, "XXX"), [A, D, "XXX"]):
        assert market.instruments(asked) == fresh.instruments(asked)
        pd.testing.assert_frame_equal(market.get_instrument_industry(asked), fresh.get_instrument_industry(asked))
        expected = fresh.get_price(asked, "2020-01-06", "2020-01-10", fields="close", expect_df=True)
        pd.testing.assert_frame_equal(
            market.get_price(asked, "2020-01-06", "2020-01-10", fields="close", expect_df=True), expected
        )
    with pytest.raises(TypeError, match="expected text ids"):
        market.instruments([A, [B]])


@pytest.mark.parametrize("fields", ["volume", ["close", "volume"]])
def test_repeated_one_stock_answers_are_fresh_copies(tiny_store, fields):
    market = norvane.init(tiny_store, today="2020-01-15")
    first = market.get_price(A, "2020-01-06", "2020-01-10", fields=fields)
    first.iloc[0] = -1.0  # writing into an answer changes no later answer
    again = market.get_price(A, "2020-01-06", "2020-01-10", fields=fields)
    assert again is not market.get_price(A, "2020-01-06", "2020-01-10", fields=fields)
    fresh = norvane.init(tiny_store, today="2020-01-15").get_price(A, "2020-01-06", "2020-01-10", fields=fields)
    (pd.testing.assert_series_equal if isinstance(fresh, pd.Series) else pd.testing.assert_frame_equal)(again, fresh)
    assert market.get_price(C, "2020-01-06", "2020-01-10", fields=fields) is None  # not listed: no bar
    assert market.get_price(C, "2020-01-06", "2020-01-10", fields=fields) is None


def chunked(values, cuts):
    """``values`` cut at the row positions ``cuts`` (repeats give empty chunks), as a list."""
    edges = [0] + list(cuts) + [len(values)]
    return [values[a:b] for a, b in zip(edges[:-1], edges[1:])]


@pytest.mark.parametrize("n", [0, 1, 37, (1 << 20) + 5])
@pytest.mark.parametrize("ufunc", [np.multiply, np.divide, None])
def test_columns_in_chunks_give_what_whole_arrays_give(n, ufunc):
    # Values and factors cut apart at different rows, empty chunks among them, below and above the
    # size that is filled in pieces side by side: every value is the one of the whole arrays.
    from norvane.market.pieces import _in_pieces

    rng = np.random.default_rng(n)
    values, factors = rng.normal(size=n), rng.uniform(0.5, 2.0, size=n)
    value_cuts = sorted(min(n, max(c, 0)) for c in (1, n // 3, n // 3, n - 2))
    factor_cuts = sorted(min(n, max(c, 0)) for c in (0, n // 2 + 1, n - 1))
    if ufunc is None:
        got, expected = _in_pieces(None, chunked(values, value_cuts)), values
    else:
        got = _in_pieces(ufunc, chunked(values, value_cuts), chunked(factors, factor_cuts))
        expected = ufunc(values, factors)
    assert got.dtype == expected.dtype
    np.testing.assert_array_equal(got, expected)
