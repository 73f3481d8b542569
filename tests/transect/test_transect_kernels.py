"""Table kernels of kestrium.transect against pandas/numpy references."""

from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

from kestrium import transect
from kestrium.transect import bottom, demean, quantile, rank, regression, scale, top, zscore

INF = np.inf
NAN = np.nan


def random_table(seed, rows=12, cols=9, ties=True, special=True):
    """Dates x instruments, with ties, NaN and +-inf sprinkled in."""
    rng = np.random.default_rng(seed)
    values = rng.integers(-4, 5, size=(rows, cols)).astype(float) if ties else rng.normal(size=(rows, cols))
    if special:
        pick = rng.random((rows, cols))
        values[pick < 0.15] = NAN
        values[(pick >= 0.15) & (pick < 0.2)] = INF
        values[(pick >= 0.2) & (pick < 0.24)] = -INF
        values[rows // 2] = NAN  # a date without values
    index = pd.date_range("2020-01-01", periods=rows, name="date")
    columns = [f"{i:06d}.XSHE" for i in range(cols)]
    return pd.DataFrame(values, index=index, columns=columns)


def finite(df):
    return df.where(np.isfinite(df))


def layouts(df):
    """The same table stored row-major, column-major, strided and with mixed column types."""
    values = df.to_numpy()
    wide = np.repeat(values, 2, axis=1)
    yield pd.DataFrame(np.ascontiguousarray(values), index=df.index, columns=df.columns, copy=False)
    yield pd.DataFrame(np.asfortranarray(values), index=df.index, columns=df.columns, copy=False)
    yield pd.DataFrame(wide[:, ::2], index=df.index, columns=df.columns, copy=False)


def assert_same(result, expected, exact=False):
    assert list(result.index) == list(expected.index)
    assert list(result.columns) == list(expected.columns)
    if exact:
        pd.testing.assert_frame_equal(result, expected, check_exact=True, check_freq=False)
    else:
        pd.testing.assert_frame_equal(result, expected, check_exact=False, rtol=1e-11, atol=1e-12, check_freq=False)


# ---------------------------------------------------------------- rank

METHODS = ["average", "min", "max", "first", "dense"]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("ascending", [True, False])
@pytest.mark.parametrize("seed", range(3))
def test_rank_matches_pandas_exactly(method, ascending, seed):
    df = random_table(seed)
    expected = df.rank(axis=1, pct=True, method=method, ascending=ascending)
    for table in layouts(df):
        assert_same(rank(table, method=method, ascending=ascending), expected, exact=True)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("ascending", [True, False])
def test_rank_of_many_values_closer_than_a_millionth(method, ascending):
    # values that share their leading bits, many of them in one row, with ties, signs and NaN
    rng = np.random.default_rng(5)
    steps = rng.integers(0, 120, size=(4, 300)).astype(float)
    values = np.where(rng.random((4, 300)) < 0.5, 1.0, -1.0) * (1.0 + steps * 2.0**-40)
    values[rng.random((4, 300)) < 0.05] = NAN
    df = pd.DataFrame(values)
    expected = df.rank(axis=1, pct=True, method=method, ascending=ascending)
    for table in layouts(df):
        assert_same(rank(table, method=method, ascending=ascending), expected, exact=True)


def spread_rows(kind, rng, rows, cols):
    """Rows whose values span a chosen number of leading bits (the sort's passes follow it)."""
    k = rng.integers(0, {"equal": 1, "byte": 256, "twelve": 4096, "sixteen": 65536}.get(kind, 1), (rows, cols))
    if kind == "positive":
        return np.exp(rng.normal(size=(rows, cols)) * 3.0) * 20.0
    if kind == "mixed":
        return rng.normal(size=(rows, cols)) * 0.02
    if kind == "few":  # long runs of equal values, already in column order
        return rng.integers(0, 4, (rows, cols)).astype(float) / 4.0
    return 1.0 + k * 2.0**-20  # k steps in the low bits of the high half


@pytest.mark.parametrize("kind", ["equal", "byte", "twelve", "sixteen", "positive", "mixed", "few"])
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("ascending", [True, False])
def test_rank_of_wide_rows_of_any_spread(kind, method, ascending):
    rng = np.random.default_rng(11)
    values = spread_rows(kind, rng, 20, 700)
    values[rng.random(values.shape) < 0.03] = NAN  # counts differ from row to row
    values[3:6, :50] = NAN  # and repeat on neighbouring rows
    values[7] = NAN
    values[8, 1:] = NAN
    values[9, ::7] = -INF
    values[10, ::5] = -0.0
    df = pd.DataFrame(values)
    expected = df.rank(axis=1, pct=True, method=method, ascending=ascending)
    for table in layouts(df):
        assert_same(rank(table, method=method, ascending=ascending), expected, exact=True)


def near_pairs_row(rng, cols):
    """Values spread over 2^20 steps of the high half's lowest bit, a few of them in pairs and
    triples that differ only in the lowest three of those bits (either order, or equal)."""
    steps = rng.permutation(2**17)[:cols] * 8
    near = rng.random(cols) < 0.04
    steps[near] = steps[np.roll(near, 1)] + rng.integers(0, 8, near.sum())
    return 1.0 + steps * 2.0**-20


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("ascending", [True, False])
def test_rank_of_rows_that_crowd_now_and_then(method, ascending):
    # Rows of a few values that share their leading bits, and in bursts of varied length rows where
    # most values crowd near zero: how finely a row is sorted follows the rows before it, and the
    # ranks must not
    rng = np.random.default_rng(17)
    rows, cols = 90, 600
    values = np.array([near_pairs_row(rng, cols) for _ in range(rows)])
    for start, length in [(2, 1), (5, 3), (20, 2), (31, 12), (60, 1), (70, 4)]:
        values[start : start + length] = rng.normal(size=(length, cols)) * 0.02
    values[rng.random(values.shape) < 0.02] = NAN
    df = pd.DataFrame(values)
    expected = df.rank(axis=1, pct=True, method=method, ascending=ascending)
    for table in layouts(df):
        assert_same(rank(table, method=method, ascending=ascending), expected, exact=True)


def bit_patterns(*words):
    return np.array(words, dtype=np.uint64).view(np.float64)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("ascending", [True, False])
def test_rank_of_every_kind_of_double(method, ascending):
    # NaN of either sign and any payload, subnormals, both zeros, the extremes; runs of equal
    # leading bits at both ends of the order and side by side
    nans = bit_patterns(0x7FF8000000000000, 0xFFF8000000000000, 0x7FF0000000000001, 0xFFFFFFFFFFFFFFFF)
    near = 1.0 + 2.0**-40
    row = np.concatenate(
        [
            nans,
            [5e-324, -5e-324, 0.0, -0.0, INF, -INF, INF, -INF, 1.7976931348623157e308, -1.7976931348623157e308],
            [near, 1.0, near, 1.0, 2.0, 2.0 + 2.0**-40, 2.0, -0.0, 0.0, 5e-324],
        ]
    )
    df = pd.DataFrame([row, row[::-1], np.roll(row, 7)])
    expected = df.rank(axis=1, pct=True, method=method, ascending=ascending)
    for table in layouts(df):
        assert_same(rank(table, method=method, ascending=ascending), expected, exact=True)


@pytest.mark.parametrize(
    "row, kwargs, expected",
    [
        ([1, NAN, 3, 3], {}, [1 / 3, NAN, 2.5 / 3, 2.5 / 3]),
        ([1, 3, 3], {"method": "dense"}, [0.5, 1, 1]),
        ([5, 5, 1], {"method": "first"}, [2 / 3, 1, 1 / 3]),
        ([5, 5, 1], {"method": "first", "ascending": False}, [1 / 3, 2 / 3, 1]),
        ([1, 2], {"ascending": False}, [1, 0.5]),
        ([INF, -INF, NAN, 0], {}, [1, 1 / 3, NAN, 2 / 3]),
        ([NAN, NAN], {}, [NAN, NAN]),
    ],
)
def test_rank_cases(row, kwargs, expected):
    result = rank(pd.DataFrame([row], dtype=float), **kwargs)
    np.testing.assert_array_equal(result.to_numpy(), np.array([expected]))


def test_rank_other_requests_reach_pandas():
    df = random_table(7)
    pd.testing.assert_frame_equal(rank(df, na_option="bottom"), df.rank(axis=1, pct=True, na_option="bottom"))
    pd.testing.assert_frame_equal(rank(df, ascending=0), df.rank(axis=1, pct=True, ascending=0))
    words = pd.DataFrame([["b", "a", "c"]])
    pd.testing.assert_frame_equal(rank(words), words.rank(axis=1, pct=True))
    with pytest.raises(TypeError):
        rank(df, axis=0)
    with pytest.raises(TypeError):
        rank(df, pct=False)
    with pytest.raises((KeyError, ValueError)):  # whatever pandas raises for an unknown method
        rank(df, method="bogus")


# ---------------------------------------------------------------- scale, demean, zscore


def reference_scale(df, to):
    return df.divide(finite(df).abs().sum(axis=1), axis="index") * to


def reference_demean(df):
    return df.subtract(finite(df).mean(axis=1), axis="index")


def reference_zscore(df):
    return df.subtract(finite(df).mean(axis=1), axis="index").divide(finite(df).std(axis=1), axis="index")


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("ties", [True, False])
def test_scale_demean_zscore_match_reference(seed, ties):
    df = random_table(seed, ties=ties)
    if ties:  # keep away from rows whose finite values are all equal: there the reference is noise
        df.iloc[:, 0] = np.arange(len(df)) + 100.0
        df.iloc[:, 1] = -3.5
    for table in layouts(df):
        assert_same(scale(table, to=2), reference_scale(df, 2))
        assert_same(scale(table), reference_scale(df, 1))
        assert_same(demean(table), reference_demean(df))
        assert_same(zscore(table), reference_zscore(df))


def edge_rows_table(rows=75, cols=40):
    """A tall table (several blocks of rows, a count no tile size divides) whose rows hold the
    cases a per-row statistic must keep apart: all NaN, constant, only infinities, zeros of both
    signs, a lone finite value, and random values with gaps."""
    values = random_table(5, rows=rows, cols=cols, ties=False)
    values.iloc[3] = NAN
    values.iloc[10:12] = 0.1
    values.iloc[11, :20] = NAN  # a constant row whose first values are not finite
    values.iloc[11, 0] = INF
    values.iloc[17] = np.where(np.arange(cols) % 2, INF, -INF)
    values.iloc[29] = np.where(np.arange(cols) % 2, 0.0, -0.0)
    values.iloc[40] = NAN
    values.iloc[40, 7] = 2.5
    return values


@pytest.mark.parametrize(
    "kernel", [scale, lambda df: scale(df, to=-3), demean, zscore], ids=["scale", "scale_to", "demean", "zscore"]
)
def test_row_and_column_layouts_give_identical_values(kernel):
    # A table keeping its columns contiguous is walked column by column; the values must be the
    # very ones of the row-by-row walk over the same table stored by rows.
    df = edge_rows_table()
    by_rows, by_columns, strided = (kernel(table) for table in layouts(df))
    assert by_columns.to_numpy().flags.f_contiguous
    for result in (by_columns, strided):
        np.testing.assert_array_equal(result.to_numpy(), by_rows.to_numpy())
        assert (np.signbit(result.to_numpy()) == np.signbit(by_rows.to_numpy())).all()


@pytest.mark.parametrize(
    "kernel, row, expected",
    [
        (lambda df: scale(df, to=2), [1, -3, NAN], [0.5, -1.5, NAN]),
        (lambda df: scale(df, to=2), [2, INF], [2, INF]),
        (lambda df: scale(df, to=2), [-2, -INF, 0], [-2, -INF, 0]),
        (lambda df: scale(df), [0, 0], [NAN, NAN]),
        (lambda df: scale(df), [0, INF, -INF, NAN], [NAN, INF, -INF, NAN]),
        (lambda df: scale(df, to=float("nan")), [1, 2], [NAN, NAN]),
        (demean, [1, 2, NAN, INF], [-0.5, 0.5, NAN, INF]),
        (demean, [0.1, 0.1, 0.1], [0, 0, 0]),
        (demean, [INF, NAN], [NAN, NAN]),
        (zscore, [1, 2, 3], [-1, 0, 1]),
        (zscore, [1, 2, 3, INF, -INF, NAN], [-1, 0, 1, INF, -INF, NAN]),
        (zscore, [7, NAN, INF], [NAN, NAN, NAN]),
        (zscore, [0.1, 0.1, 0.1], [NAN, NAN, NAN]),
        (zscore, [0.1, 0.1, INF], [NAN, NAN, INF]),
    ],
)
def test_row_statistics_cases(kernel, row, expected):
    result = kernel(pd.DataFrame([row], dtype=float))
    np.testing.assert_allclose(result.to_numpy(), np.array([expected]), rtol=1e-15, atol=0)


def test_integer_and_mixed_tables():
    df = pd.DataFrame({"a": [1, 2, 3], "b": [4.0, NAN, 6.0], "c": [True, False, True]})
    as_float = df.astype(float)
    assert_same(demean(df), reference_demean(as_float))
    assert_same(rank(df), as_float.rank(axis=1, pct=True), exact=True)
    ints = pd.DataFrame([[1, 5, 3]])
    assert_same(scale(ints), reference_scale(ints.astype(float), 1))
    with pytest.raises((TypeError, ValueError)):
        demean(pd.DataFrame([["x", 1.0]]))


# The kernels over one table with their defaults; the tests below add regression and other settings.
ONE_TABLE_KERNELS = [rank, scale, demean, zscore, quantile, top, bottom]


@pytest.mark.parametrize("kernel", [*ONE_TABLE_KERNELS, lambda df: regression(df, df * 2)])
def test_kernels_keep_labels_and_input(kernel):
    df = random_table(3)
    df.iloc[0] = NAN  # a row without values keeps its place
    df.index.name, df.columns.name = "date", "order_book_id"
    before = df.copy()
    result = kernel(df)
    assert result.index.equals(df.index) and result.columns.equals(df.columns)
    assert (result.index.name, result.columns.name) == ("date", "order_book_id")
    assert result.shape == df.shape
    # an ordinary frame of its own: one dtype, writable without touching the input or a second result
    assert len(set(result.dtypes)) == 1
    again = kernel(df)
    result.iloc[1, 0] = 7
    assert result.iloc[1, 0] == 7
    pd.testing.assert_frame_equal(df, before)
    pd.testing.assert_frame_equal(again, kernel(df))
    empty = kernel(df.iloc[:0])
    assert empty.shape == (0, df.shape[1])
    assert kernel(df.iloc[:, :0]).shape == (len(df), 0)


@pytest.mark.parametrize(
    "kernel",
    [
        *ONE_TABLE_KERNELS,
        lambda df: regression(df, df.abs() + 1.0, df**2),
        lambda df: rank(df, method="dense", ascending=False),
        lambda df: top(df, threshold=30, pct=True),
    ],
)
def test_large_tables_split_between_threads_agree_with_row_by_row(kernel):
    # a table stored by columns goes through tiles of rows: 261 rows leave a short last tile
    df = random_table(11, rows=261, cols=700, ties=False)
    by_row = pd.concat([kernel(df.iloc[[i]]) for i in range(0, len(df), 7)])
    wholes = [kernel(table) for table in layouts(df)]
    pd.testing.assert_frame_equal(wholes[0].iloc[::7], by_row, check_exact=True, check_freq=False)
    for whole in wholes[1:]:
        np.testing.assert_array_equal(whole.to_numpy(), wholes[0].to_numpy())


# ---------------------------------------------------------------- quantile


def exact_edges(values, bins):
    """Quantiles at k / bins with the position k * (n - 1) / bins taken exactly."""
    ordered = np.sort(values)
    edges = []
    for k in range(bins + 1):
        position = Fraction(k * (len(ordered) - 1), bins)
        lower = int(position)
        gamma = float(position - lower)
        if gamma == 0:
            edges.append(ordered[lower])
        else:
            a, b = ordered[lower], ordered[lower + 1]
            edges.append(b - (b - a) * (1 - gamma) if gamma >= 0.5 else a + (b - a) * gamma)
    return edges


def reference_quantile(df, bins, ascending, edges=None):
    """Binning per row by pandas (qcut, or cut over `edges(values, bins)`); a row that cannot be
    binned (coinciding edges, an infinity, no values) is NaN."""
    labels = list(range(1, bins + 1))
    if not ascending:
        labels.reverse()
    rows = []
    for _, row in df.iterrows():
        values = row.dropna().to_numpy()
        failed = len(values) == 0 or np.isinf(values).any() or (bins == 1 and len(set(values)) < 2)
        if not failed:
            try:
                if edges is None:
                    binned = pd.qcut(row, bins, labels)
                else:
                    binned = pd.cut(row, edges(values, bins), labels=labels, include_lowest=True)
                rows.append(binned.astype(float))
                continue
            except ValueError:
                pass
        rows.append(row * NAN)
    return pd.DataFrame(rows, index=df.index, columns=df.columns).astype(float)


@pytest.mark.parametrize("bins", [1, 2, 3, 5, 10])
@pytest.mark.parametrize("ascending", [True, False])
@pytest.mark.parametrize("seed", range(3))
def test_quantile_matches_qcut(bins, ascending, seed):
    df = random_table(seed, rows=30, cols=25, ties=False, special=False)
    rng = np.random.default_rng(seed)
    df = df.mask(rng.random(df.shape) < 0.2)
    expected = reference_quantile(df, bins, ascending)
    assert expected.notna().any().any()
    for table in layouts(df):
        assert_same(quantile(table, bins=bins, ascending=ascending), expected, exact=True)


@pytest.mark.parametrize("bins", [1, 2, 3, 4, 5, 6, 7, 10])
@pytest.mark.parametrize("seed", range(3))
def test_quantile_with_ties_and_values_on_edges(bins, seed):
    # Small integers put many values exactly on edges: each joins the group whose upper edge it is.
    df = random_table(seed, rows=40, cols=19, ties=True, special=False)
    rng = np.random.default_rng(seed)
    df = df.mask(rng.random(df.shape) < 0.15)
    df.iloc[::4] = np.arange(19.0) * rng.integers(1, 4)  # evenly spaced rows
    for ascending in (True, False):
        expected = reference_quantile(df, bins, ascending, edges=exact_edges)
        assert expected.notna().any().any()
        assert_same(quantile(df, bins=bins, ascending=ascending), expected, exact=True)


def test_quantile_value_on_edge_joins_lower_group():
    # 15 is exactly the 5/6 quantile of 0..18, so it belongs to group 5, (e4, e5].
    row = pd.DataFrame([np.arange(19.0)])
    assert quantile(row, bins=6).iloc[0, 15] == 5.0
    assert quantile(row, bins=6).iloc[0, 16] == 6.0


@pytest.mark.parametrize(
    "row, kwargs, expected",
    [
        ([10, 20, 30, 40, 50], {}, [1, 2, 3, 4, 5]),
        ([10, 20, 30, 40, 50], {"ascending": False}, [5, 4, 3, 2, 1]),
        ([10, NAN, 20, 30, 40, 50], {}, [1, NAN, 2, 3, 4, 5]),
        ([3, 1, 2, 4], {"bins": 2}, [2, 1, 1, 2]),
        ([3, 1, 2, 4], {"bins": 2, "ascending": 0}, [1, 2, 2, 1]),
        # rows that cannot be binned are NaN, never the raw values
        ([0.5, 0.5, 0.5, 0.5, 0.7], {}, [NAN] * 5),
        ([7, NAN, NAN], {"bins": 3}, [NAN] * 3),
        ([7, NAN, NAN], {"bins": 1}, [NAN] * 3),
        ([2, 2, 2], {"bins": 2}, [NAN] * 3),
        ([NAN, NAN], {}, [NAN, NAN]),
        ([1, 2, 3, INF], {"bins": 2}, [NAN] * 4),
        ([-INF, 1, 2, 3, 4], {"bins": 2}, [NAN] * 5),
        ([1, 2, 3, 4], {"bins": 0}, [NAN] * 4),
        ([1, 2], {"bins": 1}, [1, 1]),
        ([1, 2], {"bins": 3}, [1, 3]),
    ],
)
def test_quantile_cases(row, kwargs, expected):
    result = quantile(pd.DataFrame([row], dtype=float), **kwargs)
    assert result.dtypes.eq(np.float64).all()
    np.testing.assert_array_equal(result.to_numpy(), np.array([expected], dtype=float))


@pytest.mark.parametrize("seed", range(4))
def test_quantile_with_more_groups_than_values(seed):
    # Beyond one group per value the edges are no longer materialised: the groups must not change.
    rng = np.random.default_rng(seed)
    df = random_table(seed, rows=30, cols=9, ties=True, special=False)
    df = df.mask(rng.random(df.shape) < 0.2)
    df.iloc[::5] = rng.permutation(9) * 1.5
    for bins in (8, 9, 10, 13, 17, 40):
        for ascending in (True, False):
            expected = reference_quantile(df, bins, ascending, edges=exact_edges)
            assert_same(quantile(df, bins=bins, ascending=ascending), expected, exact=True)


@pytest.mark.parametrize(
    "bins, expected",
    [
        (10**7, [5_000_000, 1, 10**7, NAN]),
        (2**40, [2**39, 1, 2**40, NAN]),
        (2**62, [2**61, 1, 2**62, NAN]),
        (2**63 - 1, [2**62, 1, 2**63 - 1, NAN]),
    ],
)
def test_quantile_memory_does_not_grow_with_the_bin_count(bins, expected):
    # Each worker used to hold bins + 1 edges per row: 0.9 GB for 10**7, failures beyond.
    df = pd.DataFrame([[2.0, 1.0, 3.0, NAN], [2.0, 2.0, 3.0, NAN]] * 50)
    got = quantile(df, bins=bins).to_numpy()
    np.testing.assert_array_equal(got[::2], np.array([expected] * 50, dtype=float))
    assert np.isnan(got[1::2]).all()  # equal values: coinciding edges


def test_quantile_failed_row_does_not_affect_others():
    df = pd.DataFrame([[1.0, 1.0, 1.0, 1.0], [4.0, 3.0, 2.0, 1.0]])
    np.testing.assert_array_equal(quantile(df, bins=2).to_numpy(), [[NAN] * 4, [2, 2, 1, 1]])


@pytest.mark.parametrize("bins", [5.0, "5", None])
def test_quantile_bins_must_be_integer(bins):
    with pytest.raises(TypeError):
        quantile(pd.DataFrame([[1.0, 2.0]]), bins=bins)


def test_quantile_accepts_numpy_integer_bins():
    df = pd.DataFrame([[10.0, 20.0, 30.0, 40.0]])
    pd.testing.assert_frame_equal(quantile(df, bins=np.int64(2)), quantile(df, bins=2))


def test_cut_wrapper():
    s = pd.Series([3.0, 1.0, 2.0, 4.0], index=list("abcd"))
    result = transect.cut_wrapper(s, 2, [1, 2])
    assert list(result) == [2, 1, 1, 2] and isinstance(result.dtype, pd.CategoricalDtype)
    flat = pd.Series([1.0, 1.0, 1.0])
    assert transect.cut_wrapper(flat, 2, [1, 2]) is flat
    assert transect.cut_wrapper(s, 2, [1, 2, 3]) is s


# ---------------------------------------------------------------- top / bottom


@pytest.mark.parametrize(
    "threshold, pct",
    [
        (2, False),
        (50, False),
        (3.5, False),
        (0, False),
        (-1, False),
        (50, True),
        (30, True),
        (100, True),
        (0.5, True),
        (NAN, False),
    ],
)
@pytest.mark.parametrize("seed", range(3))
def test_top_bottom_match_reference(threshold, pct, seed):
    df = random_table(seed)
    limit = threshold / 100.0 if pct else threshold
    for kernel, ascending in [(top, False), (bottom, True)]:
        ranks = df.rank(axis=1, method="first", ascending=ascending, pct=pct)
        expected = (ranks <= limit).astype(np.int64)
        for table in layouts(df):
            assert_same(kernel(table, threshold=threshold, pct=pct), expected, exact=True)


@pytest.mark.parametrize(
    "kernel, row, kwargs, expected",
    [
        (top, [3, NAN, 1, 2], {"threshold": 2}, [1, 0, 0, 1]),
        (bottom, [3, NAN, 1, 2], {"threshold": 2}, [0, 0, 1, 1]),
        (top, [3, 3, 1], {"threshold": 1}, [1, 0, 0]),
        (bottom, [3, 1, 1], {"threshold": 1}, [0, 1, 0]),
        (top, [3, NAN, 1, 2], {"threshold": 50, "pct": True}, [1, 0, 0, 0]),
        (top, [3, NAN, 1, 2], {"threshold": 0.5, "pct": True}, [0, 0, 0, 0]),
        (top, [INF, 1, -INF], {"threshold": 1}, [1, 0, 0]),
        (bottom, [INF, 1, -INF], {"threshold": 1}, [0, 0, 1]),
        (top, [NAN, NAN], {}, [0, 0]),
        (top, [1, 2], {"threshold": 0}, [0, 0]),
    ],
)
def test_top_bottom_cases(kernel, row, kwargs, expected):
    result = kernel(pd.DataFrame([row], dtype=float), **kwargs)
    assert result.dtypes.eq(np.int64).all()
    assert result.to_numpy().tolist() == [expected]


# ---------------------------------------------------------------- regression residual


def reference_regression(Y, *X, add_const=True):
    """The normal equations solved with numpy's pseudo-inverse, date by date."""
    y_values = Y.to_numpy(dtype=float)
    x_values = [x.to_numpy(dtype=float) for x in X]
    result = np.full(y_values.shape, NAN)
    for i in range(len(y_values)):
        usable = np.isfinite(y_values[i])
        for x in x_values:
            usable &= np.isfinite(x[i])
        columns = [x[i][usable] for x in x_values]
        if add_const:
            columns.append(np.ones(usable.sum()))
        x = np.stack(columns).T
        y = y_values[i][usable]
        rhs = np.linalg.pinv(x.T.dot(x)).dot(x.T.dot(y))
        result[i][usable] = y - x.dot(rhs)
    return pd.DataFrame(result, index=Y.index, columns=Y.columns)


def assert_residuals(result, expected, scale=1.0):
    assert result.index.equals(expected.index) and result.columns.equals(expected.columns)
    np.testing.assert_array_equal(np.isnan(result.to_numpy()), np.isnan(expected.to_numpy()))
    np.testing.assert_allclose(result.to_numpy(), expected.to_numpy(), rtol=0, atol=1e-9 * scale)


@pytest.mark.parametrize("k", [1, 2, 3])
@pytest.mark.parametrize("add_const", [True, False])
@pytest.mark.parametrize("seed", range(3))
def test_regression_matches_pinv_reference(k, add_const, seed):
    rng = np.random.default_rng(seed)
    Y = random_table(seed, rows=15, cols=30, ties=False)
    X = [random_table(seed * 10 + j + 1, rows=15, cols=30, ties=False) + rng.normal() for j in range(k)]
    Y.iloc[3, : 30 - k] = NAN  # a date with no more usable instruments than regressors
    result = regression(Y, *X, add_const=add_const)
    assert_residuals(result, reference_regression(Y, *X, add_const=add_const))
    for table_y, table_x in zip(layouts(Y), layouts(X[0])):
        assert_residuals(regression(table_y, table_x, *X[1:], add_const=add_const), result)


def test_regression_degenerate_fits_match_reference():
    rng = np.random.default_rng(5)
    Y = pd.DataFrame(rng.normal(size=(6, 12)))
    X1 = pd.DataFrame(rng.integers(-3, 4, size=(6, 12)).astype(float))
    cases = [
        (X1, X1 * 2),  # collinear regressors
        (X1 * 0 + 3,),  # constant regressor with the constant term
        (X1 * 0,),  # a regressor of zeros
    ]
    for X in cases:
        for add_const in (True, False):
            assert_residuals(regression(Y, *X, add_const=add_const), reference_regression(Y, *X, add_const=add_const))


def test_regression_properties():
    rng = np.random.default_rng(9)
    X1 = pd.DataFrame(rng.normal(size=(5, 20)))
    on_line = 3.0 * X1 + 2.0
    assert np.abs(regression(on_line, X1).to_numpy()).max() < 1e-12
    through_origin = regression(on_line, X1, add_const=False)
    assert np.abs(through_origin.to_numpy()).max() > 0.1
    assert np.abs(regression(3.0 * X1, X1, add_const=False).to_numpy()).max() < 1e-12
    Y = pd.DataFrame(rng.normal(size=(5, 20)))
    assert np.abs(regression(Y, X1).sum(axis=1)).max() < 1e-12
    assert np.abs(regression(Y, Y).to_numpy()).max() < 1e-12
    # as many usable instruments as regressors (with the constant): an exact fit
    few = Y.copy()
    few.iloc[:, 3:] = NAN
    exact = regression(few, X1, X1**2)
    assert np.abs(exact.iloc[:, :3].to_numpy()).max() < 1e-9 and exact.iloc[:, 3:].isna().all().all()


def test_regression_usable_instruments():
    Y = pd.DataFrame([[1.0, 2.0, 4.0, NAN, 5.0], [1.0, 2.0, 3.0, 4.0, 5.0], [NAN, INF, NAN, NAN, NAN]])
    X = pd.DataFrame([[0.0, 1.0, 2.0, 3.0, -INF], [0.0, 1.0, 2.0, 3.0, 4.0], [1.0, 1.0, 1.0, 1.0, 1.0]])
    result = regression(Y, X)
    assert np.isnan(result.iloc[0, 3]) and np.isnan(result.iloc[0, 4])
    np.testing.assert_allclose(result.iloc[0, :3], [1 / 6, -1 / 3, 1 / 6], atol=1e-12)
    np.testing.assert_allclose(result.iloc[1], 0.0, atol=1e-12)
    assert result.iloc[2].isna().all()


def test_regression_without_regressors():
    Y = pd.DataFrame([[1.0, 2.0, 6.0, INF], [NAN, NAN, NAN, NAN]])
    result = regression(Y)
    np.testing.assert_allclose(result.to_numpy(), [[-2.0, -1.0, 3.0, NAN], [NAN] * 4], atol=1e-12)
    with pytest.raises(ValueError, match="need at least one array to stack"):
        regression(Y, add_const=False)
    assert regression(Y.iloc[:0], add_const=False).shape == (0, 4)


def test_regression_refuses_tables_of_other_shapes():
    Y = pd.DataFrame(np.ones((3, 4)))
    with pytest.raises(ValueError, match="shape"):
        regression(Y, pd.DataFrame(np.ones((3, 5))))
    with pytest.raises(ValueError, match="shape"):
        regression(Y, Y, pd.DataFrame(np.ones((2, 4))))


def test_regression_node_executes_the_partial():
    from kestrium import Factor

    Y = random_table(1, ties=False)
    X = random_table(2, ties=False)
    node = transect.CS_REGRESSION_RESIDUAL(Factor("close"), Factor("open"), add_const=False)
    pd.testing.assert_frame_equal(node.execute(Y, X), regression(Y, X, add_const=False))
