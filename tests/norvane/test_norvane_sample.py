"""The sample market: determinism and the consistency of its answers."""

import threading

import numpy as np
import pandas as pd
import pytest

import norvane
from norvane import client, names, sample
from norvane.fields import FUNDAMENTAL_FIELDS, STYLE_FACTORS

T = pd.Timestamp
START, END = "2019-01-01", "2020-12-31"


@pytest.fixture(scope="module")
def sample_store():
    return sample.build(stocks=40, start=START, end=END, seed=3)


@pytest.fixture
def sample_market(sample_store):
    return norvane.init(sample_store)


@pytest.fixture(scope="module")
def stocks(sample_store):
    norvane.init(sample_store)
    return norvane.all_instruments("CS")


def test_same_seed_same_market_and_stock_data_depends_on_its_id_only():
    first = sample.frames(stocks=8, start="2020-01-01", end="2020-06-30", seed=5)
    second = sample.frames(stocks=8, start="2020-01-01", end="2020-06-30", seed=5)
    assert first.keys() == second.keys()
    for table in first:
        pd.testing.assert_frame_equal(first[table], second[table])
    other = sample.frames(stocks=8, start="2020-01-01", end="2020-06-30", seed=6)
    assert not other["bars"]["close"].equals(first["bars"]["close"])
    larger = sample.frames(stocks=12, start="2020-01-01", end="2020-06-30", seed=5)

    def probe(frames):
        bars = frames["bars"]
        return bars[bars.order_book_id == sample.PROBE_STOCK].reset_index(drop=True)

    pd.testing.assert_frame_equal(probe(first), probe(larger))


def test_calendar_is_the_exchange_calendar(sample_market):
    days = norvane.get_trading_dates(START, END)
    assert days[0] == T("2019-01-02") and days[-1] == T("2020-12-31")
    assert T("2019-10-01") not in days and T("2020-01-24") not in days and T("2020-02-03") in days
    assert len(days) == 244 + 243


def test_listing_windows_hold_the_bars(sample_market, stocks):
    bars = norvane.get_price(
        list(stocks.order_book_id), START, END, fields=["close", "volume"], adjust_type="none", expect_df=True
    )
    first_last = bars.reset_index().groupby("order_book_id")["date"].agg(["min", "max"])
    kinds = set()
    for row in stocks.itertuples():
        if row.listed_date == "2999-12-31":
            assert row.order_book_id not in first_last.index
            kinds.add("future")
            continue
        first, last = first_last.loc[row.order_book_id]
        assert first >= T(row.listed_date)
        if row.listed_date >= START:
            kinds.add("listed inside")
            assert first == T(row.listed_date)
        if row.de_listed_date != "0000-00-00":
            kinds.add("delisted")
            assert last < T(row.de_listed_date)
            assert norvane.get_next_trading_date(last) == T(row.de_listed_date)
    assert {"listed inside", "future", "delisted"} <= kinds


def test_price_sanity_and_post_adjustment(sample_market, stocks):
    ids = list(stocks.order_book_id)
    raw = norvane.get_price(ids, START, END, adjust_type="none", expect_df=True)
    post = norvane.get_price(ids, START, END, adjust_type="post", expect_df=True)
    post_volume = norvane.get_price(ids, START, END, adjust_type="post_volume", expect_df=True)
    assert (raw.low <= raw[["open", "close"]].min(axis=1)).all()
    assert (raw.high >= raw[["open", "close"]].max(axis=1)).all()
    trading = raw.volume > 0
    average = raw.total_turnover[trading] / raw.volume[trading]
    assert ((average >= raw.low[trading] - 0.01) & (average <= raw.high[trading] + 0.01)).all()
    factor = post.close / raw.close
    assert (factor >= 1 - 1e-12).all()
    np.testing.assert_allclose(post.open / raw.open, factor)
    np.testing.assert_allclose(post_volume.volume * factor, raw.volume)
    np.testing.assert_allclose(
        post_volume.total_turnover[trading] / post_volume.volume[trading], average * factor[trading]
    )
    # ex-dates: the raw close drops, the post-adjusted close stays within the price limit
    jumps = factor.groupby(level="order_book_id").pct_change(fill_method=None)
    assert (jumps.dropna() > 1e-9).sum() > 10
    post_change = post.close.groupby(level="order_book_id").pct_change(fill_method=None)
    assert post_change.abs().max() < 0.205


def test_suspension_and_special_treatment_are_consistent(sample_market, stocks):
    ids = list(stocks.order_book_id)
    handle = client.get_client()
    suspended = handle.execute("get_suspended_days", ids, 20190101, 20201231)
    st = handle.execute("get_st_days", ids, 20190101, 20201231)
    assert set(suspended) == set(ids) == set(st)
    assert sum(map(len, suspended.values())) > 20 and sum(map(len, st.values())) > 20
    assert not suspended[sample.PROBE_STOCK] and not st[sample.PROBE_STOCK]
    volume = norvane.get_price(ids, START, END, fields="volume", adjust_type="none")
    days = pd.DatetimeIndex(norvane.get_trading_dates(START, END))
    volume = volume.reindex(index=days, columns=ids)
    kinds = set()
    for row in stocks.itertuples():
        if row.listed_date == "2999-12-31":
            assert suspended[row.order_book_id] == []
            continue
        listed = (days >= T(row.listed_date)) & (
            (days < T(row.de_listed_date)) if row.de_listed_date != "0000-00-00" else True
        )
        idle = listed & ~(volume[row.order_book_id].fillna(0) > 0).to_numpy()
        assert [d.year * 10000 + d.month * 100 + d.day for d in days[idle]] == suspended[row.order_book_id]
        kinds |= {"no bar" if np.isnan(v) else "volume 0" for v in volume[row.order_book_id][idle]}
        # daily moves under special treatment stay within the 5% limit (prices are in fen)
        if st[row.order_book_id]:
            close = norvane.get_price(row.order_book_id, START, END, fields="close", adjust_type="post")
            raw = norvane.get_price(row.order_book_id, START, END, fields="close", adjust_type="none")
            moves = close.pct_change(fill_method=None)
            on_st = moves.index.isin(pd.to_datetime([str(d) for d in st[row.order_book_id]]))
            assert (moves.abs() <= 0.05 + 0.006 / raw.shift())[on_st].all()
    assert kinds == {"no bar", "volume 0"}


def test_index_components_follow_the_rules(sample_market, stocks):
    listed = stocks.set_index("order_book_id")
    sizes = {}
    for index_id, *_ in names.INDICES:
        history = norvane.index_components(index_id, start_date=START, end_date=END)
        assert len(history) == len(norvane.get_trading_dates(START, END))
        sizes[index_id] = max(map(len, history.values()))
        for day, members in list(history.items())[::20]:
            assert members == norvane.index_components(index_id, day)
            for oid in members:
                assert listed.loc[oid, "listed_date"] <= day.strftime("%Y-%m-%d")
                delisted = listed.loc[oid, "de_listed_date"]
                assert delisted == "0000-00-00" or delisted > day.strftime("%Y-%m-%d")
        records = client.get_client().execute(
            "__internal__index_components", index_name=index_id, start_date=20190101, end_date=20201231
        )
        assert [r["trade_date"] for r in records] == sorted(r["trade_date"] for r in records)
        assert len(records) >= 4  # June and December rebalances
        bars = norvane.get_price(index_id, START, END, fields="close")
        assert len(bars) == len(history) and norvane.instruments(index_id).type == "INDX"
    assert sizes == {"000300.XSHG": 14, "000905.XSHG": 20, "000016.XSHG": 3}
    day = T("2020-06-30")
    big, mid = norvane.index_components("000300.XSHG", day), norvane.index_components("000905.XSHG", day)
    assert not set(big) & set(mid)
    assert all(oid.endswith(".XSHG") for oid in norvane.index_components("000016.XSHG", day))
    caps = norvane.get_factor(big + mid, "market_cap", "2020-06-15", "2020-06-15", expect_df=False).iloc[0]
    assert caps[big].median() > caps[mid].median()


def test_industry_histories(sample_market, stocks):
    living = stocks[stocks.listed_date <= END]["order_book_id"].tolist()
    for source in ("citics_2019", "citics", "sws", "jy"):
        tags = norvane.get_instrument_industry(living, source=source, date=END)["first_industry_name"]
        assert set(tags.index) == set(living)
    tags = norvane.get_instrument_industry(living, date=END)["first_industry_name"]
    assert set(tags) <= set(names.CITICS_2019)
    zx = pd.DataFrame(
        client.get_client().execute("__internal__zx2019_industry"),
        columns=["first_industry_name", "order_book_id", "start_date"],
    )
    assert zx.start_date.max() == T(END)  # the histories reach the last trading day
    assert zx.duplicated("order_book_id").any()  # reclassifications
    # the step-based engine's edition rule leaves one record per stock and date
    sw = pd.DataFrame(
        client.get_client().execute("__internal__shenwan_industry"),
        columns=["index_name", "order_book_id", "start_date", "version"],
    )
    select = np.where(sw.start_date > T("2021-07-31"), 3, np.where(sw.start_date > T("2014-01-01"), 2, 1))
    kept = sw[sw.version == select]
    assert len(kept) < len(sw) and not kept.duplicated(["order_book_id", "start_date"]).any()
    kept.pivot(index="start_date", columns="order_book_id", values="index_name")
    assert set(kept.index_name) <= set(names.SOURCE_NAMES["sws"][2])


def test_every_fundamental_field_answers(sample_market, stocks):
    ids = stocks[stocks.listed_date < START]["order_book_id"].tolist()
    missing_somewhere = 0
    for field in FUNDAMENTAL_FIELDS:
        values = norvane.get_factor(ids, field, "2020-06-01", "2020-06-05", expect_df=False)
        assert values is not None and values.shape == (5, len(ids)), field
        assert values.notna().to_numpy().mean() > 0.5, field
        missing_somewhere += bool(values.isna().to_numpy().any())
    assert missing_somewhere > 5
    cap = norvane.get_factor(ids, "market_cap", "2020-06-01", "2020-06-05", expect_df=False)
    assert (cap > 0).all().all()


def test_style_exposures_are_standardised(sample_market, stocks):
    ids = list(stocks.order_book_id)
    exposure = norvane.get_style_factor_exposure(ids, "2020-06-01", "2020-06-30", None)
    assert list(exposure.columns) == list(STYLE_FACTORS) and not exposure.isna().any().any()
    by_day = exposure.groupby(level="date")
    assert by_day.mean().abs().max().max() < 0.2
    assert (by_day.std() > 0.5).all().all()


def test_planted_reversal_has_a_negative_ic(sample_market, stocks):
    close = norvane.get_price(list(stocks.order_book_id), START, END, fields="close", adjust_type="post")
    past = close.pct_change(5, fill_method=None)
    following = close.pct_change(fill_method=None).shift(-1)
    ics = [past.loc[d].corr(following.loc[d], method="spearman") for d in close.index[10:-1]]
    assert np.nanmean(ics) < -0.04


def test_eight_threads_give_the_sequential_answers(sample_market, stocks):
    ids = list(stocks.order_book_id)

    def calls():
        yield lambda: norvane.get_price(
            ids, "2019-06-01", "2020-06-30", fields=["close", "volume"], adjust_type="post_volume", expect_df=True
        )
        yield lambda: norvane.get_factor(ids, "pe_ratio", "2019-06-01", "2020-06-30", universe="000300.XSHG")
        yield lambda: norvane.get_factor(ids, "revenue", "2019-06-01", "2020-06-30")
        yield lambda: norvane.index_components("000905.XSHG", start_date="2019-06-01", end_date="2020-06-30")
        yield lambda: norvane.get_instrument_industry(ids, source="sws", date="2020-03-02")
        yield lambda: norvane.get_style_factor_exposure(ids, "2020-01-01", "2020-03-01")
        yield lambda: client.get_client().execute("get_suspended_days", ids, 20190601, 20200630)
        yield lambda: norvane.trading_date_offset("2020-03-02", -40)

    expected = [call() for call in calls()]
    results, errors = {}, []
    barrier = threading.Barrier(8)

    def worker(k):
        try:
            barrier.wait()
            for repeat in range(3):
                for j, call in enumerate(calls()):
                    if (j + k + repeat) % 2 == 0:
                        results[(k, repeat, j)] = call()
        except Exception as error:  # reported below
            errors.append(error)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    assert len(results) == 8 * 3 * 4
    for (_, _, j), value in results.items():
        if isinstance(value, pd.DataFrame):
            pd.testing.assert_frame_equal(value, expected[j])
        else:
            assert value == expected[j]
