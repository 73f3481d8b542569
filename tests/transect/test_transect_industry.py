"""Industry kernels of kestrium.transect (industry_neutralize, fillna) over fixture markets of norvane."""

import contextlib
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest

import norvane
from kestrium import Factor
from kestrium.transect import CS_FILLNA, INDUSTRY_NEUTRALIZE, fillna, industry_neutralize
from norvane import sample

INF = np.inf
NAN = np.nan
KERNELS = [industry_neutralize, fillna]

DAYS = pd.DatetimeIndex(["2021-03-01", "2021-03-02", "2021-03-03", "2021-03-04", "2021-03-05"], name="date")
COLUMNS = [
    "000001.XSHE",
    "000002.XSHE",
    "000003.XSHE",
    "000004.XSHE",
    "000005.XSHE",
    "600000.XSHG",
    "000006.XSHE",
    "000007.XSHE",
]
# citics_2019 on the last day; the last two stocks have no classification.
TAGS = ["银行", "银行", "食品饮料", "食品饮料", "食品饮料", "钢铁", None, None]


def industry_rows():
    rows = [("citics_2019", oid, "2020-01-02", tag, None) for oid, tag in zip(COLUMNS, TAGS) if tag]
    # 000003.XSHE was a bank until the last day: only its class on the last day counts.
    rows.append(("citics_2019", "000003.XSHE", "2019-06-03", "银行", None))
    rows = [r for r in rows if not (r[1] == "000003.XSHE" and r[2] == "2020-01-02")]
    rows.append(("citics_2019", "000003.XSHE", str(DAYS[-1].date()), "食品饮料", None))
    # other sources split the stocks differently
    rows += [("sws", oid, "2021-01-04", "甲" if k < 4 else "乙", 2) for k, oid in enumerate(COLUMNS)]
    rows += [("citics", oid, "2020-01-02", "全部", None) for oid in COLUMNS[:3]]
    rows += [("jy", oid, "2020-01-02", f"单独{k}", None) for k, oid in enumerate(COLUMNS)]
    return pd.DataFrame(rows, columns=["source", "order_book_id", "start_date", "first_industry_name", "version"])


def market_of(industries):
    instruments = pd.DataFrame({"order_book_id": COLUMNS, "type": "CS", "listed_date": "2010-01-04"})
    calendar = pd.DataFrame({"date": pd.bdate_range("2019-06-03", DAYS[-1])})
    return norvane.init_frames(instruments=instruments, calendar=calendar, industries=industries, today=DAYS[-1])


@pytest.fixture(scope="module")
def industry_fixture_market():
    return market_of(industry_rows())


@pytest.fixture
def industry_market(industry_fixture_market):
    """The fixture market as the active client (tests may switch to another client)."""
    return norvane.init(industry_fixture_market)


def table(rows, columns=COLUMNS, index=None):
    index = DAYS[-len(rows) :] if index is None and len(rows) else index
    return pd.DataFrame(rows, index=index if index is not None else DAYS[:0], columns=columns, dtype=float)


def reference(df, tags, fill):
    """Group means of the finite values per date, by pandas."""
    values = df.where(np.isfinite(df))
    keys = pd.Series(tags, index=df.columns).fillna("<untagged>")
    means = values.T.groupby(keys.to_numpy()).transform("mean").T
    means.columns = df.columns
    return values.fillna(means) if fill else values - means


def test_one_client_call_and_untagged_group(industry_market):
    df = table([[1, 3, 10, 20, 60, 5, 7, 9], [2, NAN, INF, 4, -INF, NAN, NAN, 1]])
    with norvane.recording() as calls:
        result = industry_neutralize(df, source="citics_2019")
    assert calls == [norvane.Call("get_instrument_industry", (COLUMNS,), {"source": "citics_2019", "date": DAYS[-1]})]
    np.testing.assert_allclose(
        result.to_numpy(), [[-1, 1, -20, -10, 30, 0, -1, 1], [0, NAN, NAN, 0, NAN, NAN, NAN, 0]], rtol=0, atol=1e-12
    )
    with norvane.recording() as calls:
        filled = fillna(df)
    assert [(c.name, c.kwargs["source"]) for c in calls] == [("get_instrument_industry", "citics_2019")]
    np.testing.assert_array_equal(filled.to_numpy(), [[1, 3, 10, 20, 60, 5, 7, 9], [2, 2, 4, 4, 4, NAN, 1, 1]])


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("kernel, fill", [(industry_neutralize, False), (fillna, True)])
def test_random_tables_match_groupby(industry_market, seed, kernel, fill):
    rng = np.random.default_rng(seed)
    values = rng.normal(size=(len(DAYS), len(COLUMNS)))
    pick = rng.random(values.shape)
    values[pick < 0.25] = NAN
    values[(pick >= 0.25) & (pick < 0.3)] = INF
    values[(pick >= 0.3) & (pick < 0.33)] = -INF
    df = table(values)
    before = df.copy()
    result = kernel(df)
    pd.testing.assert_frame_equal(result, reference(df, TAGS, fill), check_exact=False, rtol=1e-12, atol=1e-14)
    pd.testing.assert_frame_equal(df, before)
    assert result.index.equals(df.index) and result.columns.equals(df.columns)


@pytest.mark.parametrize("kernel, fill", [(industry_neutralize, False), (fillna, True)])
def test_tall_tables_in_either_layout_match_groupby(industry_market, kernel, fill):
    # Many dates: rows are taken in blocks, by columns when the table keeps its columns
    # contiguous; both layouts give the same values, those of the per-date groupby.
    rng = np.random.default_rng(7)
    values = rng.normal(size=(75, len(COLUMNS)))
    values[rng.random(values.shape) < 0.2] = NAN
    values[5] = INF
    values[9] = NAN
    values[20, :5] = 1.25
    index = pd.bdate_range(end=DAYS[-1], periods=len(values), name="date")
    by_rows = pd.DataFrame(np.ascontiguousarray(values), index=index, columns=COLUMNS, copy=False)
    by_columns = pd.DataFrame(np.asfortranarray(values), index=index, columns=COLUMNS, copy=False)
    expected = reference(by_rows, TAGS, fill)
    for df in (by_rows, by_columns):
        pd.testing.assert_frame_equal(kernel(df), expected, check_exact=False, rtol=1e-12, atol=1e-14, check_freq=False)
    np.testing.assert_array_equal(kernel(by_columns).to_numpy(), kernel(by_rows).to_numpy())


@pytest.mark.parametrize(
    "source, groups",
    [
        ("sws", [[0, 1, 2, 3], [4, 5, 6, 7]]),
        ("citics", [[0, 1, 2], [3, 4, 5, 6, 7]]),  # three classified, the rest untagged together
        ("jy", [[k] for k in range(8)]),
    ],
)
def test_source_reaches_the_client(industry_market, capsys, source, groups):
    df = table([np.arange(8.0) ** 2])
    node = INDUSTRY_NEUTRALIZE(Factor("close"), source)
    assert capsys.readouterr().out == f">>> industry nuetralize with source = {source}\n"
    result = node.execute(df)
    for members in groups:
        block = df.iloc[0, members]
        np.testing.assert_allclose(result.iloc[0, members], block - block.mean(), atol=1e-12)
    gaps = df.copy()
    gaps.iloc[0, [1, 5]] = NAN
    filled = CS_FILLNA(Factor("close"), source=source).execute(gaps)
    pd.testing.assert_frame_equal(filled, fillna(gaps, source))


def test_lone_member_and_empty_dates(industry_market):
    df = table([[4, NAN, 1], [NAN, NAN, NAN], [INF, 2, NAN]], columns=["600000.XSHG", "000001.XSHE", "000002.XSHE"])
    np.testing.assert_array_equal(industry_neutralize(df).to_numpy(), [[0, NAN, 0], [NAN, NAN, NAN], [NAN, 0, NAN]])
    # A group without a value on a date leaves its gaps empty that date: nothing is made up.
    np.testing.assert_array_equal(fillna(df).to_numpy(), [[4, 1, 1], [NAN, NAN, NAN], [NAN, 2, 2]])


def test_column_order_does_not_matter(industry_market):
    df = table([[1, 2, 3, 4, 5, 6, 7, 8], [8, 1, 6, 3, 4, 2, 9, 0]])
    reordered = df[COLUMNS[::-1]]
    pd.testing.assert_frame_equal(industry_neutralize(reordered), industry_neutralize(df)[COLUMNS[::-1]])
    pd.testing.assert_frame_equal(fillna(reordered), fillna(df)[COLUMNS[::-1]])


def test_classification_of_last_date_applies_to_every_row(industry_market):
    # 000003.XSHE joins the food group on the last day; on earlier days it was a bank.
    columns = ["000001.XSHE", "000002.XSHE", "000003.XSHE", "000004.XSHE"]
    df = table([[1, 3, 10, 20], [2, 4, 30, 50]], columns=columns)
    np.testing.assert_array_equal(industry_neutralize(df).to_numpy(), [[-1, 1, -5, 5], [-1, 1, -10, 10]])
    earlier = table([[1, 3, 10, 20], [2, 4, 30, 50]], columns=columns, index=DAYS[:2])
    np.testing.assert_array_equal(
        industry_neutralize(earlier).to_numpy(),
        [[-3.666666666666667, -1.666666666666667, 5.333333333333333, 0], [-10, -8, 18, 0]],
    )


def test_unknown_instruments_are_untagged(industry_market):
    df = table([[1, 5, 2, 4]], columns=["000001.XSHE", "000002.XSHE", "999998.XSHE", "999999.XSHG"])
    np.testing.assert_array_equal(industry_neutralize(df).to_numpy(), [[-2, 2, -1, 1]])


def test_integer_table_and_plain_row_labels(industry_market):
    df = pd.DataFrame([[1, 3, 5]], index=["2021-03-05"], columns=COLUMNS[:3])
    with norvane.recording() as calls:
        result = industry_neutralize(df)
    assert calls[0].kwargs["date"] == "2021-03-05"
    assert result.dtypes.eq(np.float64).all()
    assert result.to_numpy().tolist() == [[-1.0, 1.0, 0.0]]


@pytest.mark.parametrize("kernel", KERNELS)
def test_empty_table_fails_before_asking_the_client(industry_market, kernel):
    with norvane.recording() as calls:
        with pytest.raises(IndexError):
            kernel(table([]))
    assert calls == []


class OddClient:
    """A client answering industry questions in a way of its own."""

    def __init__(self, market, answer):
        self._answer = answer

    def get_instrument_industry(self, order_book_ids, source="citics_2019", date=None):
        return self._answer(order_book_ids)


def test_answer_rows_in_any_order(industry_market):
    df = table([[1, 3, 10, 20, 60, 5, 7, 9]])
    expected = industry_neutralize(df)

    def shuffled(ids):
        return industry_market.get_instrument_industry(ids, date=DAYS[-1]).iloc[::-1]

    norvane.init(OddClient(industry_market, shuffled))
    pd.testing.assert_frame_equal(industry_neutralize(df), expected)


def held_in_chunks(names, dtype):
    """Names as a text column of the given str dtype whose Arrow text lies in three chunks, the
    middle one a slice of a longer array."""
    import pyarrow as pa

    text = pa.large_string()
    chunks = [pa.array(names[:2], text), pa.array(["x"] + names[2:5], text).slice(1), pa.array(names[5:], text)]
    return pd.array(pd.arrays.ArrowStringArray(pa.chunked_array(chunks)), dtype=dtype)


@pytest.mark.parametrize("kernel, fill", [(industry_neutralize, False), (fillna, True)])
@pytest.mark.parametrize("dtype", ["str", "string"])
def test_names_held_as_text_of_any_layout(industry_market, kernel, fill, dtype):
    """Names of a str column are numbered alike however Arrow holds them (chunks, slices, missing
    names, an empty name apart from a missing one)."""
    df = table([[1, 3, 10, 20, 60, 5, 7, 9], [2, NAN, INF, 4, -INF, NAN, NAN, 1]])
    names = ["银行", None, "", "银行", "钢铁", "", None, "钢铁"]
    frame = pd.DataFrame({"first_industry_name": held_in_chunks(names, dtype)}, index=pd.Index(COLUMNS, dtype=object))
    norvane.init(OddClient(industry_market, lambda ids: frame))
    expected = reference(df, np.array(names, dtype=object), fill)
    pd.testing.assert_frame_equal(kernel(df), expected, check_exact=False, rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize(
    "answer, error",
    [
        (lambda ids: None, TypeError),
        (lambda ids: pd.DataFrame({"other": ["x"]}, index=["000001.XSHE"]), KeyError),
    ],
)
def test_client_errors_reach_the_caller(industry_market, kernel, answer, error):
    norvane.init(OddClient(industry_market, answer))
    with pytest.raises(error):
        kernel(table([[1, 2]], columns=COLUMNS[:2]))


def test_invalid_source_is_the_clients_to_refuse(industry_market):
    with pytest.raises(ValueError, match="invalid industry source"):
        industry_neutralize(table([[1, 2]], columns=COLUMNS[:2]), source="gildata")


def test_client_is_imported_only_when_a_kernel_runs(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "norvane", None)  # importing it fails
    node = INDUSTRY_NEUTRALIZE(Factor("close"))
    fill = CS_FILLNA(Factor("close"))
    df = table([[1, 2]], columns=COLUMNS[:2])
    with pytest.raises(ImportError):
        node.execute(df)
    with pytest.raises(ImportError):
        fill.execute(df)


def test_sample_market():
    store = sample.build(stocks=20, start="2020-01-01", end="2020-03-31", seed=1)
    norvane.init(store)
    ids = norvane.all_instruments("CS")["order_book_id"].tolist()
    dates = pd.DatetimeIndex(norvane.get_trading_dates("2020-03-02", "2020-03-31"))
    rng = np.random.default_rng(0)
    values = rng.normal(size=(len(dates), len(ids)))
    values[rng.random(values.shape) < 0.2] = NAN
    df = pd.DataFrame(values, index=dates, columns=ids)
    answer = norvane.get_instrument_industry(ids, source="citics_2019", date=dates[-1])
    tags = answer["first_industry_name"].reindex(ids).to_numpy()
    assert pd.notna(tags).sum() > 5
    for kernel, fill in [(industry_neutralize, False), (fillna, True)]:
        pd.testing.assert_frame_equal(kernel(df), reference(df, tags, fill), check_exact=False, rtol=1e-12, atol=1e-14)


@contextlib.contextmanager
def client_answers():
    """The days a market's get_instrument_industry ran for inside the block, on this thread (its
    answer is not replaced to count them: a replaced answer is one the kernels may not keep)."""
    code = norvane.Market.get_instrument_industry.__code__
    days = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code is code:
            days.append(frame.f_locals["date"])

    previous = sys.getprofile()
    sys.setprofile(profile)
    try:
        yield days
    finally:
        sys.setprofile(previous)


def as_the_client_answers(df, source, fill=False):
    answer = norvane.get_instrument_industry(list(df.columns), source=source, date=df.index[-1])
    return reference(df, answer["first_industry_name"].reindex(df.columns).to_numpy(), fill)


SAME_TABLE = table([[1, 3, 10, 20, 60, 5, 7, 9], [2, NAN, 4, 4, -1, NAN, NAN, 1]])


@pytest.mark.parametrize(
    "variant, source, asked",
    [
        (lambda df: df, "citics_2019", 0),
        (lambda df: df.set_axis(pd.Index(list(COLUMNS)), axis=1), "citics_2019", 0),  # equal columns, another Index
        (lambda df: df, "sws", 1),
        (lambda df: df.iloc[:-1], "citics_2019", 1),  # another last date: 000003.XSHE was a bank then
        (lambda df: df[COLUMNS[::-1]], "citics_2019", 1),
        (lambda df: df[COLUMNS[:5]], "citics_2019", 1),
        (lambda df: df.set_axis(pd.Index(COLUMNS, dtype=object), axis=1), "citics_2019", 1),
        (lambda df: df.set_axis(pd.Index([str(d.date()) for d in df.index]), axis=0), "citics_2019", 1),
    ],
)
@pytest.mark.parametrize("kernel, fill", [(industry_neutralize, False), (fillna, True)])
def test_industries_are_asked_once_per_market_source_day_and_columns(
    industry_fixture_market, variant, source, asked, kernel, fill
):
    norvane.init(industry_fixture_market.store)  # a market that has answered nothing
    industry_neutralize(SAME_TABLE)
    df = variant(SAME_TABLE)
    expected = as_the_client_answers(df, source, fill)
    for _ in range(2):
        with client_answers() as days:
            result = kernel(df, source)
        pd.testing.assert_frame_equal(result, expected, check_exact=False, rtol=1e-12, atol=1e-14)
        if isinstance(df.index[-1], pd.Timestamp):
            assert len(days) == asked
            asked = 0  # asked once, then kept
        else:  # labels that are not days: the client is asked every time
            assert days == [df.index[-1]]


def test_another_market_or_client_is_asked_again(industry_fixture_market, monkeypatch):
    # Everyone in one industry: values demeaned by the whole row.
    one_group = [("citics_2019", oid, "2020-01-02", "综合", None) for oid in COLUMNS]
    df = SAME_TABLE
    tagged = industry_neutralize(df)
    norvane.init(industry_fixture_market)
    pd.testing.assert_frame_equal(industry_neutralize(df), tagged)
    whole_rows = df - df.mean(axis=1).to_numpy()[:, None]

    other = market_of(pd.DataFrame(one_group, columns=industry_rows().columns))
    with client_answers() as days:
        pd.testing.assert_frame_equal(industry_neutralize(df), whole_rows)
    assert days == [DAYS[-1]]
    norvane.init(industry_fixture_market)
    with client_answers() as days:
        pd.testing.assert_frame_equal(industry_neutralize(df), tagged)
    assert days == []
    norvane.init(industry_fixture_market.store)  # a new market over the same store
    with client_answers() as days:
        pd.testing.assert_frame_equal(industry_neutralize(df), tagged)
    assert days == [DAYS[-1]]

    # Answers that are not the market's own are asked for at every call.
    with norvane.recording() as calls:
        pd.testing.assert_frame_equal(industry_neutralize(df), tagged)
    assert len(calls) == 1
    client = norvane.current()
    client.get_instrument_industry = other.get_instrument_industry
    try:
        pd.testing.assert_frame_equal(industry_neutralize(df), whole_rows)
    finally:
        del client.get_instrument_industry
    shipped = norvane.Market.get_instrument_industry
    monkeypatch.setattr(norvane.Market, "get_instrument_industry", lambda self, *a, **k: shipped(other, *a, **k))
    pd.testing.assert_frame_equal(industry_neutralize(df), whole_rows)


def test_threads_share_what_is_kept(industry_market):
    rng = np.random.default_rng(3)
    tables = [table(rng.normal(size=(len(DAYS), len(COLUMNS)))).iloc[: 3 + k % 3] for k in range(6)]
    questions = [
        (df, source, kernel) for df in tables for source in ("sws", "citics", "jy", "citics_2019") for kernel in KERNELS
    ]
    expected = [kernel(df, source) for df, source, kernel in questions]
    with ThreadPoolExecutor(8) as pool:
        for _ in range(3):
            results = list(pool.map(lambda q: q[2](q[0], q[1]), questions))
            for got, want in zip(results, expected):
                pd.testing.assert_frame_equal(got, want)
