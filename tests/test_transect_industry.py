"""Industry kernels of kestrium.transect (industry_neutralize, fillna) over a recording data client."""
import sys
import types

import numpy as np
import pandas as pd
import pytest

from kestrium import Factor
from kestrium.transect import CS_FILLNA, INDUSTRY_NEUTRALIZE, fillna, industry_neutralize

INF = np.inf
NAN = np.nan
KERNELS = [industry_neutralize, fillna]


class RecordingClient(types.ModuleType):
    """A data client answering industry queries from a fixed map, recording every call."""

    def __init__(self, industries, shuffle=True):
        super().__init__("norvane")
        self.industries = industries
        self.shuffle = shuffle
        self.calls = []

    def get_instrument_industry(self, order_book_ids, source="citics_2019", date=None):
        self.calls.append((list(order_book_ids), source, date))
        known = [oid for oid in order_book_ids if oid in self.industries]
        if self.shuffle:  # answer rows in an order of its own
            known = known[::-1]
        return pd.DataFrame({"first_industry_name": [self.industries[oid] for oid in known],
                             "industry_code": ["c" + self.industries[oid] for oid in known]},
                            index=pd.Index(known, name="order_book_id"))


@pytest.fixture
def client(monkeypatch):
    industries = {"A.XSHE": "bank", "B.XSHE": "bank", "C.XSHE": "food", "D.XSHE": "food", "E.XSHE": "food",
                  "F.XSHG": "steel"}
    fake = RecordingClient(industries)
    monkeypatch.setitem(sys.modules, "norvane", fake)
    return fake


def table(rows, columns):
    return pd.DataFrame(rows, index=pd.date_range("2021-03-01", periods=len(rows), name="date"),
                        columns=columns, dtype=float)


def reference(df, tags, fill):
    """Group means of the finite values per date, by pandas."""
    values = df.where(np.isfinite(df))
    keys = pd.Series(tags, index=df.columns).fillna("<untagged>")
    means = values.T.groupby(keys.to_numpy()).transform("mean").T
    means.columns = df.columns
    return values.fillna(means) if fill else values - means


COLUMNS = ["A.XSHE", "B.XSHE", "C.XSHE", "D.XSHE", "E.XSHE", "F.XSHG", "G.XSHE", "H.XSHE"]
TAGS = ["bank", "bank", "food", "food", "food", "steel", None, None]


def test_client_call_and_untagged_group(client):
    df = table([[1, 3, 10, 20, 60, 5, 7, 9],
                [2, NAN, INF, 4, -INF, NAN, NAN, 1]], COLUMNS)
    result = industry_neutralize(df, source="sws")
    assert client.calls == [(COLUMNS, "sws", df.index[-1])]
    expected = [[-1, 1, -20, -10, 30, 0, -1, 1],
                [0, NAN, NAN, 0, NAN, NAN, NAN, 0]]
    np.testing.assert_allclose(result.to_numpy(), expected, rtol=0, atol=1e-12)
    filled = fillna(df)
    assert client.calls[-1][1] == "citics_2019"
    np.testing.assert_allclose(filled.to_numpy(), [[1, 3, 10, 20, 60, 5, 7, 9],
                                                   [2, 2, 4, 4, 4, NAN, 1, 1]], rtol=0, atol=0)


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("kernel, fill", [(industry_neutralize, False), (fillna, True)])
def test_random_tables_match_groupby(client, seed, kernel, fill):
    rng = np.random.default_rng(seed)
    values = rng.normal(size=(20, len(COLUMNS)))
    pick = rng.random(values.shape)
    values[pick < 0.25] = NAN
    values[(pick >= 0.25) & (pick < 0.3)] = INF
    values[(pick >= 0.3) & (pick < 0.33)] = -INF
    df = table(values, COLUMNS)
    before = df.copy()
    result = kernel(df)
    pd.testing.assert_frame_equal(result, reference(df, TAGS, fill), check_exact=False, rtol=1e-12, atol=1e-14,
                                  check_freq=False)
    pd.testing.assert_frame_equal(df, before)
    assert result.index.equals(df.index) and result.columns.equals(df.columns)


def test_lone_member_and_empty_dates(client):
    df = table([[4, NAN, 1], [NAN, NAN, NAN], [INF, 2, NAN]], ["F.XSHG", "A.XSHE", "B.XSHE"])
    np.testing.assert_array_equal(industry_neutralize(df).to_numpy(),
                                  [[0, NAN, 0], [NAN, NAN, NAN], [NAN, 0, NAN]])
    # No value in a group on a date leaves its gaps empty: nothing is made up.
    np.testing.assert_array_equal(fillna(df).to_numpy(),
                                  [[4, 1, 1], [NAN, NAN, NAN], [NAN, 2, 2]])


def test_answer_order_and_coverage_do_not_matter(client, monkeypatch):
    df = table([[1, 2, 3, 4, 5, 6, 7, 8]], COLUMNS)
    shuffled = industry_neutralize(df)
    client.shuffle = False
    pd.testing.assert_frame_equal(industry_neutralize(df), shuffled)
    # columns in another order give the same values per instrument
    reordered = df[COLUMNS[::-1]]
    pd.testing.assert_frame_equal(industry_neutralize(reordered), shuffled[COLUMNS[::-1]])


def test_classification_of_last_date_applies_to_every_row(client):
    dates = []

    def by_date(order_book_ids, source, date):
        dates.append(date)
        industry = {"A.XSHE": "bank", "B.XSHE": "bank", "C.XSHE": "food"}
        return pd.DataFrame({"first_industry_name": [industry[o] for o in order_book_ids]}, index=order_book_ids)

    client.get_instrument_industry = by_date
    df = table([[1, 3, 7], [10, 20, 30], [5, 5, 5]], ["A.XSHE", "B.XSHE", "C.XSHE"])
    result = industry_neutralize(df)
    assert dates == [df.index[-1]]
    np.testing.assert_array_equal(result.to_numpy(), [[-1, 1, 0], [-5, 5, 0], [0, 0, 0]])


def test_integer_and_unlabelled_inputs(client):
    df = pd.DataFrame([[1, 3, 5]], index=["2021-01-04"], columns=["A.XSHE", "B.XSHE", "C.XSHE"])
    result = industry_neutralize(df)
    assert result.dtypes.eq(np.float64).all()
    assert result.to_numpy().tolist() == [[-1.0, 1.0, 0.0]]
    assert client.calls[-1][2] == "2021-01-04"


@pytest.mark.parametrize("kernel", KERNELS)
def test_empty_table_fails_before_asking_the_client(client, kernel):
    with pytest.raises(IndexError):
        kernel(table([], COLUMNS))
    assert client.calls == []


@pytest.mark.parametrize("kernel", KERNELS)
def test_client_errors_reach_the_caller(client, kernel):
    df = table([[1, 2]], ["A.XSHE", "B.XSHE"])
    client.get_instrument_industry = lambda *a, **k: None
    with pytest.raises(TypeError):
        kernel(df)
    client.get_instrument_industry = lambda *a, **k: pd.DataFrame({"other": ["x"]}, index=["A.XSHE"])
    with pytest.raises(KeyError):
        kernel(df)


def test_client_is_imported_only_when_a_kernel_runs(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "norvane", None)  # importing it fails
    node = INDUSTRY_NEUTRALIZE(Factor("close"))
    fill = CS_FILLNA(Factor("close"))
    df = table([[1, 2]], ["A.XSHE", "B.XSHE"])
    with pytest.raises(ImportError):
        node.execute(df)
    with pytest.raises(ImportError):
        fill.execute(df)


@pytest.mark.parametrize("source", ["sws", "citics", "citics_2019", "jy"])
def test_nodes_pass_their_source(client, source, capsys):
    df = table([[1, 3, 10, 20]], COLUMNS[:4])
    pd.testing.assert_frame_equal(INDUSTRY_NEUTRALIZE(Factor("close"), source).execute(df),
                                  industry_neutralize(df, source))
    pd.testing.assert_frame_equal(CS_FILLNA(Factor("close"), source=source).execute(df), fillna(df, source))
    assert [call[1] for call in client.calls] == [source] * 4
