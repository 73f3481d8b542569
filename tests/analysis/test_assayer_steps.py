"""The step-based analysis engine: step protocol, table checks, preprocessing and analysis steps."""

import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import assayer_reference as ref
from kestrium.analysis import assayer as A

DAYS = pd.bdate_range("2021-03-01", periods=12)
IDS = ["000001.XSHE", "000002.XSHE", "600000.XSHG", "600001.XSHG", "300001.XSHE", "000004.XSHE"]


def random_tables(seed, rows=12, cols=6, holes=0.15):
    """A factor table and a returns table with scattered missing values (no all-missing row)."""
    rng = np.random.default_rng(seed)
    factor = pd.DataFrame(rng.normal(size=(rows, cols)), index=DAYS[:rows], columns=IDS[:cols])
    returns = pd.DataFrame(rng.normal(0, 0.02, size=(rows, cols)), index=DAYS[:rows], columns=IDS[:cols])
    factor = factor.mask(rng.random(factor.shape) < holes)
    returns = returns.mask(rng.random(returns.shape) < holes)
    factor.iloc[:, 0] = factor.iloc[:, 0].fillna(0.5)
    return factor, returns


def assert_frames(native, reference, **kw):
    pd.testing.assert_frame_equal(
        native, reference, check_dtype=False, check_freq=False, check_names=False, rtol=1e-10, atol=1e-12, **kw
    )


# ---------------------------------------------------------------- engine and step protocol


def test_module_layout():
    assert A.__all__ == [
        "Winzorization",
        "Normalization",
        "Neutralization",
        "ICAnalysis",
        "QuantileReturnAnalysis",
        "FactorReturnAnalysis",
        "FactorAnalysisEngine",
    ]
    assert A.VALID_INDUSTRY_SOURCE == ("citics_2019", "sws")
    assert A.VALID_WINSORIZE_METHODS == ("none", "mad", "std", "percentile")
    assert A.FIELD_MAPPING == {"citics_2019": "first_industry_name", "sws": "index_name"}
    assert issubclass(A.Winzorization, A.FactorPreprocessor) and issubclass(A.ICAnalysis, A.FactorAnalyser)
    assert A.FactorAnalyser.step_name == "FactorAnalysisStep"


def test_engine_without_steps_warns_before_checking_anything():
    with pytest.warns(UserWarning, match="no pipelines to execute."):
        assert A.FactorAnalysisEngine().analysis(None, None, periods=1.5) is None


@pytest.mark.parametrize(
    "step, error, message",
    [
        (["a", A.ICAnalysis()], TypeError, "step"),
        (None, TypeError, None),
        (("a", A.ICAnalysis(), 1), ValueError, None),
        (("x", 3), ValueError, "Invalid step=x, unknown processor=3"),
        # an analysis step's figures go to "<name>.html": a name that is no file name is refused
        (("out/ic", A.ICAnalysis()), ValueError, "step name='out/ic' is not a file name"),
        (("", A.QuantileReturnAnalysis()), ValueError, "step name='' is not a file name"),
        (("a\0b", A.FactorReturnAnalysis()), ValueError, "not a file name"),
    ],
)
def test_append_refusals_leave_the_engine_and_the_name_free(step, error, message):
    engine = A.FactorAnalysisEngine()
    with pytest.raises(error, match=message):
        engine.append(step)
    assert engine.preprocess_pipelines == [] and len(engine.analysis_pipelines) == 0
    engine.append(("x", A.Normalization()))  # the name of a refused step is still free
    engine.append(("a", A.ICAnalysis()))


def test_append_routes_names_and_refuses_duplicates():
    from collections import namedtuple

    engine = A.FactorAnalysisEngine()
    norm = ("a", A.Normalization())
    engine.append(norm)
    with pytest.raises(RuntimeError, match="pipeline step name=a already exists, please use another name."):
        engine.append(("a", A.ICAnalysis()))
    with pytest.raises(TypeError):
        engine.append(namedtuple("Step", "name step")("b", A.ICAnalysis()))
    ic = A.ICAnalysis()
    engine.append(("ic", ic))
    assert engine.preprocess_pipelines == [norm] and engine.preprocess_pipelines[0] is norm
    assert ic.step_name == "ic" and engine.analysis_pipelines["ic"] is ic
    assert engine._FactorAnalysisEngine__exists_step_names == ["a", "ic"]

    class Both(A.FactorPreprocessor, A.FactorAnalyser):
        def process(self, df):
            return df

    both = Both()
    engine.append(("both", both))
    assert engine.preprocess_pipelines[-1][1] is both and "step_name" not in vars(both)


def test_bases_raise_not_implemented():
    with pytest.raises(NotImplementedError, match="Need implement FactorPreprocessor.process"):
        A.FactorPreprocessor().process(None)
    with pytest.raises(NotImplementedError, match="Need implement FactorAnalyser.analysis"):
        A.FactorAnalyser().analysis(None, None, [1])
    engine = A.FactorAnalysisEngine()
    engine.append(("n", A.Normalization()))
    engine.analysis_pipelines["missing"]  # reading an absent name stores a bare analyser
    factor, returns = random_tables(0)
    with pytest.raises(NotImplementedError, match="Need implement FactorAnalyser.analysis"):
        engine.analysis(factor, returns)


# ---------------------------------------------------------------- checks and frequency


def test_validate_data_frame():
    df = pd.DataFrame({"x": [1.0]}, index=DAYS[:1])
    assert A._validate_data_frame(df, "factor_data") is None
    with pytest.raises(ValueError, match=f"returns: expect pd.DataFrame, got {pd.Series}".replace(".", r"\.")):
        A._validate_data_frame(df["x"], "returns")
    with pytest.raises(ValueError, match="factor_data: expect index type=pd.DatetimeIndex, got"):
        A._validate_data_frame(df.reset_index(drop=True), name="factor_data")


def test_return_fields():
    assert A._get_return_fields(["P_1", "factor", "P_5", "p_2", "P_"]) == ["P_1", "P_5", "P_"]
    assert A._get_return_fields(pd.Index([])) == []
    with pytest.raises(AttributeError):
        A._get_return_fields([1])
    with pytest.raises(TypeError):
        A._get_return_fields(columns=["P_1"])


@pytest.mark.parametrize(
    "stamps, freq",
    [
        (["2020-01-02", "2020-01-03"], "1d"),
        (["2020-01-02 09:31", "2020-01-02 09:32"], "1m"),
        (["2020-01-02 09:30"], "1m"),
        (["2020-01-02 09:31:03"], "tick"),
        ([], "1d"),
    ],
)
def test_datetime_freq(stamps, freq):
    index = pd.DatetimeIndex(stamps)
    assert A._get_datetime_freq(index) == freq
    assert A._is_date_frequency_index(index) == (freq == "1d")


def test_whole_hours_are_no_known_frequency():
    index = pd.DatetimeIndex(["2020-01-02 10:00", "2020-01-02 11:00"])
    for fn in (A._get_datetime_freq, A._is_date_frequency_index):
        with pytest.raises(ValueError, match="Unknown datetime index"):
            fn(index)


# ---------------------------------------------------------------- preprocessing


@pytest.mark.parametrize("method", ["MAD", None, "clip"])
def test_winzorization_refuses_unknown_methods(method):
    with pytest.raises(ValueError) as info:
        A.Winzorization(method)
    assert str(info.value) == f"method: expect one of ('none', 'mad', 'std', 'percentile'), got {method}"


@pytest.mark.parametrize("method", ["none", "mad", "std", "percentile"])
def test_winzorization_applies_the_method_per_date(method):
    factor, _ = random_tables(1)
    before = factor.copy()
    out = A.Winzorization(method).process(factor)
    pd.testing.assert_frame_equal(factor, before)
    pd.testing.assert_frame_equal(out, factor.apply(A.WINSORIZE_METHODS[method], axis=1))
    assert out is not factor
    assert A.Winzorization().method == "mad"


def test_normalization():
    factor, _ = random_tables(2)
    factor.iloc[3] = [0.1, 0.1, 0.1, np.nan, 0.1, 0.1]  # all present values equal
    factor.iloc[4] = [np.nan, 2.0, np.nan, np.nan, np.nan, np.nan]  # a single value
    before = factor.copy()
    out = A.Normalization().process(factor)
    pd.testing.assert_frame_equal(factor, before)
    expected = factor.sub(factor.mean(axis=1), axis=0).div(factor.std(axis=1), axis=0)
    expected.iloc[3] = np.nan
    assert_frames(out, expected)
    assert out.iloc[[3, 4]].isna().all().all()


@pytest.mark.parametrize(
    "kwargs, stored",
    [
        ({}, ("citics_2019", True, None, None)),
        ({"industry": "sws", "style_factors": None}, ("sws", False, None, None)),
        ({"industry": None, "style_factors": ["beta"]}, (None, True, ["beta"], None)),
        ({"industry": "", "style_factors": "all"}, ("", True, None, None)),
    ],
)
def test_neutralization_settings(kwargs, stored):
    step = A.Neutralization(**kwargs)
    assert (step.industry, step.style_neutralize, step.style_factors, step.other_factors) == stored


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"industry": "citics"}, "industry: expect one of ('citics_2019', 'sws'), got citics"),
        ({"industry": {"a": 1}}, "industry: expect one of ('citics_2019', 'sws'), got {'a': 1}"),
        (
            {"industry": None, "style_factors": None},
            "Expect at least one of [industry, style_factors, other_factors] not None, but get both None.",
        ),
        ({"industry": False, "style_factors": None}, "Expect at least one regressor"),
        ({"industry": None, "style_factors": []}, "Expect at least one regressor"),
        ({"industry": None, "style_factors": None, "other_factors": []}, "Expect at least one regressor"),
        ({"industry": None, "style_factors": None, "other_factors": [None]}, "Expect at least one regressor"),
    ],
)
def test_neutralization_refuses_settings_without_a_regressor(kwargs, message):
    with pytest.raises(ValueError) as info:
        A.Neutralization(**kwargs)
    assert str(info.value).startswith(message)


# ---------------------------------------------------------------- IC


def test_ic_constructor():
    step = A.ICAnalysis()
    assert (step.rank_ic, step.industry, step.max_decay) == (True, None, None)
    assert A.ICAnalysis(max_decay=0).max_decay == 0
    for good in ("citics_2019", "sws", {"a": "b"}, pd.Series({"a": "b"})):
        A.ICAnalysis(industry_classification=good)
    with pytest.raises(
        ValueError, match=r"industry_classification: expect one of \('citics_2019', 'sws'\), got CITICS_2019"
    ):
        A.ICAnalysis(industry_classification="CITICS_2019")
    for bad in (3, ["a"]):
        with pytest.raises(
            ValueError,
            match="Unsupported industry_classification type, expect one of "
            r"None/str/pd.Series/dict, got type=<class",
        ):
            A.ICAnalysis(industry_classification=bad)


@pytest.mark.parametrize("rank_ic", [True, False])
def test_ic_function(rank_ic):
    func = A._get_ic_func(rank_ic)
    routine = stats.spearmanr if rank_ic else stats.pearsonr
    x = pd.Series([1.0, 2.0, np.nan, 4.0, 3.0])
    y = pd.Series([0.3, np.nan, 0.1, 0.5, 0.2])
    expected = routine([1.0, 4.0, 3.0], [0.3, 0.5, 0.2])
    assert func(x, y) == pytest.approx((expected[0], expected[1]))
    # Fewer than two pairs measure nothing; a constant side has no correlation, quietly.
    assert np.isnan(func(pd.Series([1.0, np.nan]), pd.Series([np.nan, 2.0]))).all()
    assert np.isnan(func(pd.Series([1.0]), pd.Series([2.0]))).all()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert np.isnan(func(pd.Series([1.0, 1.0, 1.0]), pd.Series([1.0, 2.0, 3.0]))).all()


@pytest.mark.parametrize("rank_ic", [True, False])
@pytest.mark.parametrize("seed", [3, 4])
def test_ic_tables_match_the_library_per_date_and_horizon(rank_ic, seed):
    factor, returns = random_tables(seed, holes=0.3)
    factor.iloc[5] = np.nan
    factor.iloc[6, 1:] = np.nan  # one usable pair
    factor.iloc[7, :] = 1.0  # constant factor
    result = A.ICAnalysis(rank_ic=rank_ic).analysis(factor, returns, (3, 1), ascending=False)
    ic, pv = ref.calc_ic(ref.format_factor_data(factor, returns, (3, 1)), rank=rank_ic)
    assert list(result.ic.columns) == ["P_3", "P_1"] and result.ic.index.name == "datetime"
    assert_frames(result.ic, ic)
    # A perfect rank correlation over a few pairs may come out a rounding short of 1, whose p-value
    # is then ~1e-8 rather than 0.
    pd.testing.assert_frame_equal(result._ic_p_value, pv, check_freq=False, check_names=False, rtol=1e-10, atol=1e-7)
    assert result.ic.iloc[[5, 6, 7]].isna().all().all() and result._ic_p_value.iloc[[5, 6, 7]].isna().all().all()
    assert result.ic_decay is None and result.ic_industry_distribute is None
    assert result.fig_name == "FactorAnalysisStep.html"


@pytest.mark.parametrize("rank_ic", [True, False])
def test_ascending_turns_the_ic_for_both_routines(rank_ic):
    factor, returns = random_tables(5)
    step = A.ICAnalysis(rank_ic=rank_ic)
    up = step.analysis(factor, returns, [1, 2], ascending=True)
    down = step.analysis(factor, returns, [1, 2], ascending=False)
    assert_frames(up.ic, -down.ic)
    assert_frames(up._ic_p_value, down._ic_p_value)


def test_a_missing_return_leaves_only_its_horizon():
    factor, returns = random_tables(6, holes=0.0)
    # The 2-day forward return of instrument 3 on date 0 needs rows 1 and 2.
    returns.iloc[2, 3] = np.nan
    long_table = A._format_factor_data(factor, returns, [1, 2])
    assert not np.isnan(long_table.loc[(DAYS[0], IDS[3]), "P_1"])
    assert long_table.loc[(DAYS[0], IDS[3]), "P_2"] == pytest.approx(returns.iloc[1, 3])  # missing day is 0
    result = A.ICAnalysis().analysis(factor, returns, [1, 2], ascending=False)
    ic, _ = ref.calc_ic(long_table)
    assert_frames(result.ic, ic)


def test_ic_of_a_long_table_without_some_rows():
    factor, returns = random_tables(18)
    long_table = A._format_factor_data(factor, returns, [1, 2])
    step = A.ICAnalysis()
    complete = step._calc_ic(long_table)
    gappy = step._calc_ic(long_table.dropna())
    for full, cut in zip(complete, gappy):
        assert list(cut.index) == list(full.index[:10])  # the last two dates had no complete row
        assert_frames(cut, full.iloc[:10])


def test_user_ic_function_is_called_as_it_is():
    factor, returns = random_tables(7)
    step = A.ICAnalysis(max_decay=3, industry_classification={IDS[0]: "a", IDS[1]: "b"})
    native = step.analysis(factor, returns, [1, 2])
    step.ic_func = lambda fs, rs: A._get_ic_func(True)(fs, rs)
    called = step.analysis(factor, returns, [1, 2])
    for name in ("ic", "_ic_p_value", "ic_decay", "ic_industry_distribute"):
        assert_frames(getattr(native, name), getattr(called, name))


@pytest.mark.parametrize("max_decay", [1, 4, 40])
def test_ic_decay(max_decay):
    factor, returns = random_tables(8, holes=0.25)
    factor.iloc[9, 2:] = np.nan  # a date left with a single complete row at some lags
    step = A.ICAnalysis(max_decay=max_decay)
    result = step.analysis(factor, returns, [1, 3], ascending=False)
    long_table = ref.format_factor_data(factor, returns, [1, 3])
    expected = ref.ic_decay(long_table, result.ic, max_decay)
    assert result.ic_decay.index.names == ["datetime", "decay"]
    assert_frames(result.ic_decay, expected)
    assert "decay" not in result.ic.columns and result.ic.index.nlevels == 1
    if max_decay == 4:
        lag3 = result.ic_decay.xs(3, level="decay")
        assert lag3.index.max() <= DAYS[11 - 3]
    assert A.ICAnalysis(max_decay=0).analysis(factor, returns, [1]).ic_decay is None


def test_ic_by_industry_from_a_mapping():
    factor, returns = random_tables(9)
    mapping = {IDS[0]: "b", IDS[1]: "a", IDS[2]: "b", IDS[3]: "a", IDS[4]: np.nan, "OTHER.XSHE": "c"}
    result = A.ICAnalysis(industry_classification=mapping).analysis(factor, returns, [1, 2], ascending=False)
    long_table = ref.format_factor_data(factor, returns, [1, 2])
    labels = long_table.index.get_level_values("order_book_id").map(
        lambda i: mapping.get(i) if isinstance(mapping.get(i), str) else "Unknown"
    )
    expected = {}
    for name, g in long_table.groupby(np.asarray(labels)):
        expected[name] = [ref.ic_pair(stats.spearmanr, g[f], g["factor"])[0] for f in ("P_1", "P_2")]
    expected = pd.DataFrame.from_dict(expected, orient="index", columns=["P_1", "P_2"])
    assert list(result.ic_industry_distribute.index) == ["Unknown", "a", "b"]
    assert_frames(result.ic_industry_distribute, expected)
    # An industry short of pairs has no IC.
    single = A.ICAnalysis(industry_classification={IDS[0]: "solo"})
    table = single.analysis(factor.iloc[:1], returns, [1]).ic_industry_distribute
    assert np.isnan(table.loc["solo", "P_1"])


def test_replaced_industry_setting_of_another_type():
    step = A.ICAnalysis(industry_classification={"a": "b"})
    step.industry = 3
    factor, returns = random_tables(10)
    with pytest.raises(RuntimeError, match="Invalid industry type, expect str/dict/pd.Series, go <class 'int'> "):
        step.analysis(factor, returns, [1])


# ---------------------------------------------------------------- quantile tagging and returns


def quantile_detail(values, q, ascending=True):
    """Labels that the quantile step gives from one row of factor values (instruments without a
    value added up to q, as a table needs at least as many instruments as groups)."""
    row = list(values) + [np.nan] * max(q - len(values), 0)
    factor = pd.DataFrame([row, row], index=DAYS[:2], columns=[f"c{i}" for i in range(len(row))])
    returns = pd.DataFrame(0.0, index=factor.index, columns=factor.columns)
    result = A.QuantileReturnAnalysis(q).analysis(factor, returns, [1], ascending=ascending)
    assert result.quantile_detail.iloc[0].isna().all()
    return list(result.quantile_detail.iloc[1])[: len(values)]


@pytest.mark.parametrize(
    "n, q, expected",
    [
        (10, 5, ["q1", "q1", "q2", "q2", "q3", "q3", "q4", "q4", "q5", "q5"]),
        (11, 5, ["q1", "q1", "q1", "q2", "q2", "q3", "q3", "q4", "q4", "q5", "q5"]),
        (7, 5, ["q1", "q1", "q2", "q3", "q4", "q5", "q5"]),
        (3, 5, ["q1", "q3", "q5"]),
        (2, 5, ["q1", "q5"]),
        (1, 5, ["q1"]),
    ],
)
def test_tagging_boundaries(n, q, expected):
    assert quantile_detail(np.arange(1.0, n + 1), q) == expected


def test_tagging_follows_the_interpolated_edges():
    # Rank 16 of 19 in 6 groups lies just above the computed fifth edge.
    assert quantile_detail(np.arange(1.0, 20.0), 6)[15] == "q6"
    for n in range(1, 25):
        for q in range(1, 9):
            values = np.random.default_rng(n * 10 + q).permutation(n).astype(float)
            tags = np.array([f"q{i}" for i in range(1, q + 1)])
            ranks = pd.Series(values).rank(method="first").to_numpy()
            assert quantile_detail(values, q) == list(ref.my_quantile(ranks, q, tags))
            if n >= 2 * q:  # edges well apart: the same groups as equal-count binning of the ranks
                cut = pd.qcut(ranks, q, labels=list(tags))
                agree = np.mean(np.asarray(cut, dtype=object) == np.array(quantile_detail(values, q)))
                assert agree > 0.8


def test_tagging_direction_ties_and_missing_values():
    tags = quantile_detail([3.0, np.nan, 1.0, 2.0], 3)
    assert [tags[0], tags[2], tags[3]] == ["q3", "q1", "q2"] and pd.isna(tags[1])
    assert quantile_detail([3.0, 1.0, 2.0], 3, ascending=False) == ["q1", "q3", "q2"]
    # equal values share the group of their average rank, in whatever columns they stand
    assert quantile_detail([2.0, 1.0, 2.0, 3.0], 3) == ["q1", "q1", "q1", "q3"]
    assert quantile_detail([3.0, 2.0, 1.0, 2.0], 3, ascending=False) == ["q1", "q1", "q3", "q1"]
    assert pd.isna(quantile_detail([5.0, 5.0, 5.0], 3)).all()  # no spread: no groups


@pytest.mark.parametrize("seed", [11, 12, 13])
@pytest.mark.parametrize("ascending", [True, False])
def test_quantile_tables_match_the_staggered_reference(seed, ascending):
    factor, returns = random_tables(seed, rows=12, holes=0.2)
    periods = [1, 3, 2]
    result = A.QuantileReturnAnalysis(3).analysis(factor, returns, periods, ascending=ascending)
    qr, qt, detail, ls = ref.quantile_step(factor, returns, periods, 3, ascending)
    assert result.quantile_returns.index.names == ["tag", "datetime"]
    assert list(result.quantile_returns.columns) == ["P_1", "P_3", "P_2"]
    assert_frames(result.quantile_returns, qr)
    assert_frames(result.quantile_turnover, qt)
    assert_frames(result.top_minus_bottom_returns, ls)
    pd.testing.assert_frame_equal(result.quantile_detail, detail.astype(object), check_names=False, check_freq=False)
    assert result.benchmark_return is None


def test_stagger_layout_period_three_over_seven_dates():
    # One instrument whose return on row t is 10^-t-ish: each stagger's growth shows which rows it holds.
    dates = DAYS[:7]
    factor = pd.DataFrame({"a": np.arange(7.0), "b": np.arange(7.0) + 10}, index=dates)
    returns = pd.DataFrame({"a": [0.0, 0.01, 0.02, 0.03, 0.04, 0.05, 0.06], "b": 0.0}, index=dates)
    result = A.QuantileReturnAnalysis(2).analysis(factor, returns, [3], ascending=True)
    qr, _qt, _, _ = ref.quantile_step(factor, returns, [3], 2, True)
    assert_frames(result.quantile_returns, qr)
    daily = (1 + result.quantile_returns.loc["q1", "P_3"]).pct_change()
    # Row 1 only stagger 1 holds (its rebalance day's return), rows 2.. every stagger that started.
    assert daily.iloc[1] == pytest.approx(0.01)
    assert daily.iloc[2] == pytest.approx(np.mean([(1.01 * 1.02) / 1.01 - 1, 0.02]))
    # 'a' is always q1, 'b' always q2: turnover 0 wherever a stagger holds the group; none on row 0,
    # nor on row 1, stagger 1's first book with nothing earlier to turn over.
    assert result.quantile_turnover.loc["q1", "P_3"].iloc[:2].isna().all()
    assert (result.quantile_turnover.loc["q1", "P_3"].iloc[2:] == 0).all()


def test_turnover_counts_new_members():
    dates = DAYS[:5]
    # Each day's order flips: the top pair becomes the bottom pair.
    factor = pd.DataFrame(
        [[1, 2, 3, 4], [4, 3, 2, 1], [1, 2, 3, 4], [4, 3, 2, 1], [1, 2, 3, 4]],
        index=dates,
        columns=list("abcd"),
        dtype=float,
    )
    returns = pd.DataFrame(0.01, index=dates, columns=factor.columns)
    result = A.QuantileReturnAnalysis(2).analysis(factor, returns, [1])
    turnover = result.quantile_turnover["P_1"].unstack("datetime")
    assert turnover.iloc[:, :2].isna().all().all()  # no book, then the first book: nothing turned over
    assert (turnover.iloc[:, 2:] == 1).all().all()


def test_quantile_periods_and_benchmark_checks():
    factor, returns = random_tables(14, rows=10)
    with pytest.warns(UserWarning, match=r"Invalid periods found: \[10\], will ignore."):
        result = A.QuantileReturnAnalysis().analysis(factor, returns, [1, 5, 10])
    assert list(result.quantile_returns.columns) == ["P_1", "P_5"]
    with pytest.raises(ValueError, match="Invalid periods, must be less than 10"):
        A.QuantileReturnAnalysis().analysis(factor, returns, [10, 20])
    for bad in (0, -1):
        with pytest.raises(ValueError, match=f"periods: expect an integer >= 1, got {bad}"):
            A.QuantileReturnAnalysis().analysis(factor, returns, [1, bad])
    for bad in (0, -3, "x"):
        with pytest.raises(ValueError, match="quantile: expect an integer >= 1"):
            A.QuantileReturnAnalysis(bad)


def test_empty_first_rows_still_rebalance_on_their_own_dates():
    factor, returns = random_tables(15, rows=12, holes=0.0)
    factor.iloc[:3] = np.nan
    result = A.QuantileReturnAnalysis(2).analysis(factor, returns, [2])
    # Compare with the reference on the table cut to the rows that carry values.
    cut = factor.iloc[3:], returns.iloc[3:]
    qr, _, _, _ = ref.quantile_step(cut[0], cut[1], [2], 2, True)
    daily = (1 + result.quantile_returns["P_2"]).groupby(level="tag").pct_change().fillna(0)
    daily_ref = (1 + qr["P_2"]).groupby(level="tag").pct_change().fillna(0)
    # Row 4 (the first with labels) is stagger 2's first rebalance in both (after the cut: stagger 1).
    assert daily.loc[("q1", DAYS[4])] == pytest.approx(daily_ref.loc[("q1", DAYS[4])])


# ---------------------------------------------------------------- factor returns


@pytest.mark.parametrize("seed", [16, 17])
@pytest.mark.parametrize("ascending", [True, False])
def test_factor_returns_match_the_staggered_reference(seed, ascending):
    factor, returns = random_tables(seed, holes=0.2)
    factor.iloc[4] = [0.3, 0.3, np.nan, 0.3, 0.3, 0.3]  # equal values: no weights, carried instead
    result = A.FactorReturnAnalysis().analysis(factor, returns, [1, 3, 20], ascending=ascending)
    expected = ref.factor_return_step(factor, returns, [1, 3, 20], ascending)
    assert list(result.factor_returns.columns) == ["P_1", "P_3", "P_20"]
    assert_frames(result.factor_returns, expected)
    assert (result.factor_returns.iloc[0] == 0).all() and not result.factor_returns.isna().any().any()


def test_factor_returns_period_one_by_hand():
    dates = DAYS[:3]
    factor = pd.DataFrame({"a": [1.0, 3.0, 0.0], "b": [3.0, 1.0, 0.0]}, index=dates)
    returns = pd.DataFrame({"a": [0.0, 0.10, -0.20], "b": [0.0, 0.30, 0.10]}, index=dates)
    factor.index.name = "when"
    result = A.FactorReturnAnalysis().analysis(factor, returns, [1], ascending=False)
    daily = (1 + result.factor_returns["P_1"]).pct_change()
    assert daily.iloc[1] == pytest.approx(-0.5 * 0.10 + 0.5 * 0.30)
    assert daily.iloc[2] == pytest.approx(0.5 * -0.20 - 0.5 * 0.10)
    assert factor.index.name == "when" and result.factor_returns.index.name == "datetime"
    for bad in (0, -2):
        with pytest.raises(ValueError, match=f"periods: expect an integer >= 1, got {bad}"):
            A.FactorReturnAnalysis().analysis(factor, returns, [bad])
