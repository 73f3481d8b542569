"""The notebook entry points: argument handling, the instruments and dates they choose, and what they
hand to the evaluation engine and the one-call analysis (both replaced by recorders here)."""

import subprocess
import sys
import textwrap
import types

import pandas as pd
import pytest

import kestrium.analysis
import kestrium.engine_v2
from exposure_fakes import DAYS, STOCKS, FakeSource
from kestrium import Factor
from kestrium.exception import KestriumDataUnavailable
from kestrium.notebook import exposure

SENTINEL = object()


@pytest.fixture
def engine(monkeypatch):
    """Replaces the evaluation engine with a recorder returning a table of the requested days."""
    calls = []

    def execute_factor(*args, **kwargs):
        calls.append((args, kwargs))
        bound = dict(zip(("factor", "order_book_ids", "start_date", "end_date"), args), **kwargs)
        days = DAYS[(DAYS >= pd.Timestamp(bound["start_date"])) & (DAYS <= pd.Timestamp(bound["end_date"]))]
        return pd.DataFrame(1.0, index=days, columns=bound["order_book_ids"])

    monkeypatch.setattr(kestrium.engine_v2, "execute_factor", execute_factor)
    return calls


@pytest.fixture
def analysis(monkeypatch):
    """Replaces the one-call analysis with a recorder; returns the sentinel as its result."""
    calls = []

    def factor_analysis(*args, **kwargs):
        calls.append((args, kwargs))
        return SENTINEL

    monkeypatch.setattr(kestrium.analysis, "factor_analysis", factor_analysis, raising=False)
    return calls


@pytest.fixture
def exposure_source(monkeypatch):
    fake = FakeSource(STOCKS, members=["E.XSHE", "A.XSHE", "B.XSHE"])
    monkeypatch.setattr(exposure, "_almanac", fake)
    return fake


def run_python(code):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


# ---------------------------------------------------------------- module and evaluation entry


def test_module_surface_on_a_fresh_import():
    out = run_python("""
        import sys
        import kestrium.notebook.exposure as e
        assert e._almanac is None and e.__doc__ is None and not hasattr(e, '__all__')
        assert 'kestrium.engine_v2' not in sys.modules and 'kestrium.analysis.almanac' not in sys.modules
        ns = {}
        exec('from kestrium.notebook.exposure import *', ns)
        print(sorted(k for k in ns if k != '__builtins__'))
    """)
    assert out.strip() == "['AbstractFactor', 'execute_factor', 'factor_analysis', 'pd']"


def test_signatures_are_visible():
    import inspect

    assert (
        str(inspect.signature(exposure.execute_factor))
        == "(factor, order_book_ids, start_date, end_date, universe=None)"
    )
    parameters = inspect.signature(exposure.factor_analysis).parameters
    assert list(parameters)[:4] == ["f", "period", "start_date", "end_date"]
    assert {k: v.default for k, v in parameters.items() if k in ("include_st", "include_new", "benchmark")} == {
        "include_st": True,
        "include_new": True,
        "benchmark": "000300.XSHG",
    }
    assert exposure.execute_factor.__doc__.startswith("因子计算")
    assert exposure.factor_analysis.__doc__.startswith("因子检验")


def test_execute_factor_forwards_the_same_objects(engine):
    factor, ids, start, end = Factor("close"), ["A.XSHE"], "2021-03-02", "2021-03-05"
    result = exposure.execute_factor(factor, ids, start, end)
    assert engine[0][0][0] is factor and engine[0][0][1] is ids
    assert engine[0][0][2:] == (start, end) and engine[0][1] == {"universe": None}
    assert list(result.index) == list(DAYS[1:5])
    exposure.execute_factor(factor=factor, order_book_ids=ids, start_date=start, end_date=end, universe="X")
    exposure.execute_factor(factor, ids, start_date=start, end_date=end, universe=None)
    assert [call[1] for call in engine[1:]] == [{"universe": "X"}, {"universe": None}]


def test_execute_factor_returns_the_engine_result_and_binds_late(monkeypatch):
    monkeypatch.setattr(kestrium.engine_v2, "execute_factor", lambda *a, **k: SENTINEL)
    assert exposure.execute_factor(1, 2, 3, 4) is SENTINEL
    monkeypatch.setattr(kestrium.engine_v2, "execute_factor", lambda *a, **k: "rebound")
    assert exposure.execute_factor(1, 2, 3, 4) == "rebound"


def test_argument_errors_come_before_the_engine_is_imported():
    run_python("""
        import sys
        from kestrium.notebook.exposure import execute_factor, factor_analysis
        for call in (lambda: execute_factor(1, 2, 3), lambda: execute_factor(1, 2, 3, 4, 5, 6),
                     lambda: execute_factor(1, 2, 3, 4, workspace_class=None),
                     lambda: execute_factor(1, 2, 3, 4, factor=1),
                     lambda: factor_analysis(1), lambda: factor_analysis(1, 2, nope=3)):
            try:
                call()
            except TypeError:
                pass
            else:
                raise SystemExit('no TypeError')
        assert 'kestrium.engine_v2' not in sys.modules and 'kestrium.analysis' not in sys.modules
    """)


def test_missing_names_raise_import_errors_naming_them():
    run_python("""
        import kestrium.engine_v2 as engine
        del engine.execute_factor
        import kestrium.notebook.exposure as e
        for _ in range(2):
            try:
                e.execute_factor(1, 2, 3, 4)
            except ImportError as error:
                assert 'execute_factor' in str(error), error
            else:
                raise SystemExit('no ImportError')
    """)
    run_python("""
        import sys
        import kestrium.interface as interface
        del interface.AbstractFactor
        try:
            import kestrium.notebook.exposure
        except ImportError as error:
            assert 'AbstractFactor' in str(error), error
        else:
            raise SystemExit('no ImportError')
        assert 'kestrium.notebook.exposure' not in sys.modules
    """)


def test_evaluation_errors_pass_unchanged(monkeypatch, exposure_source, analysis):
    error = KestriumDataUnavailable("factor nothing@A.XSHE not available")

    def fail(*args, **kwargs):
        raise error

    monkeypatch.setattr(kestrium.engine_v2, "execute_factor", fail)
    with pytest.raises(KestriumDataUnavailable) as caught:
        exposure.factor_analysis(Factor("close"), 1, "2021-03-02", "2021-03-05")
    assert caught.value is error and analysis == []


# ---------------------------------------------------------------- factor test entry: checks


def test_data_source_made_once_even_when_the_first_call_fails(monkeypatch, analysis):
    made = []

    class AnalysisDataSource:
        def __init__(self):
            made.append(self)

    monkeypatch.setitem(
        sys.modules, "kestrium.analysis.almanac", types.SimpleNamespace(AnalysisDataSource=AnalysisDataSource)
    )
    monkeypatch.setattr(exposure, "_almanac", None)
    with pytest.raises(ValueError, match="^Benchmark required!$"):
        exposure.factor_analysis(None, 5, benchmark=None)  # the benchmark is checked before the factor
    with pytest.raises(ValueError, match="non-empty dataframe"):
        exposure.factor_analysis(None, 5)
    assert len(made) == 1 and exposure._almanac is made[0]


@pytest.mark.parametrize(
    "f",
    [
        None,
        pd.DataFrame(),
        pd.DataFrame(index=DAYS[:3]),
        pd.DataFrame(columns=["A.XSHE"]),
        [1.0, 2.0],
        pd.Series([1.0], index=DAYS[:1]),
        "close",
    ],
)
def test_refuses_what_is_no_table_or_expression(exposure_source, analysis, f):
    with pytest.raises(ValueError, match=r"^non-empty dataframe or AbstractFactor object is required!$"):
        exposure.factor_analysis(f, 5)


@pytest.mark.parametrize("dates", [{"start_date": "2021-03-01"}, {"end_date": "2021-03-05"}, {}])
def test_an_expression_needs_both_dates(exposure_source, analysis, dates):
    with pytest.raises(ValueError, match=r"^both start_date and end_date must not be None!$"):
        exposure.factor_analysis(Factor("close"), 5, **dates)


# ---------------------------------------------------------------- factor test entry: tables


def table(labels):
    return pd.DataFrame({"A.XSHE": range(len(labels))}, index=labels, dtype=float)


def test_table_dates_come_from_its_rows(exposure_source, analysis):
    given = table(list(DAYS[:5]))
    for start, end in [(None, None), ("2000-01-01", "2030-01-01")]:
        assert exposure.factor_analysis(given, 3, start_date=start, end_date=end) is SENTINEL
    first, second = analysis
    assert first[1]["start_date"] == second[1]["start_date"] == DAYS[1]
    assert first[1]["end_date"] == second[1]["end_date"] == DAYS[4]
    assert first[0][1] is exposure_source and first[0][2] == 3


def test_every_setting_reaches_the_analysis_as_the_same_object(exposure_source, analysis):
    settings = {
        name: object()
        for name in (
            "frequency",
            "universe",
            "shift",
            "rank_ic",
            "quantile",
            "ascending",
            "winzorization",
            "normalization",
            "neutralization",
            "include_st",
            "include_new",
            "benchmark",
        )
    }
    exposure.factor_analysis(table(list(DAYS[:5])), 1, **settings)
    kwargs = analysis[0][1]
    assert all(kwargs[name] is value for name, value in settings.items())
    assert kwargs["update_class"] is None


def test_defaults_reach_the_analysis(exposure_source, analysis):
    exposure.factor_analysis(table(list(DAYS[:5])), 1)
    kwargs = analysis[0][1]
    assert (
        kwargs["include_st"],
        kwargs["include_new"],
        kwargs["benchmark"],
        kwargs["frequency"],
        kwargs["winzorization"],
        kwargs["neutralization"],
        kwargs["shift"],
    ) == (True, True, "000300.XSHG", "D", "mad", "none", 1)


def test_text_labels_become_timestamps_for_the_analysis_not_on_the_callers_table(exposure_source, analysis):
    labels = [d.strftime("%Y-%m-%d") for d in DAYS[:5]]
    given = table(labels)
    before = given.copy()
    exposure.factor_analysis(given, 1)
    assert list(given.index) == labels and given.equals(before)
    passed = analysis[0][0][0]
    assert list(passed.index) == list(DAYS[:5]) and passed is not given


@pytest.mark.filterwarnings("ignore:Could not infer format")
def test_unreadable_labels_keep_the_parser_error_as_context(exposure_source, analysis):
    with pytest.raises(ValueError, match=r"^index must be datetime likely object$") as caught:
        exposure.factor_analysis(table(["not a date", "nor this"]), 1)
    assert isinstance(caught.value.__context__, ValueError) and caught.value.__cause__ is None


def test_missing_trading_days(exposure_source, analysis):
    mon, tue, wed, thu, fri = DAYS[:5]
    four = table([mon, tue, thu, fri])
    with pytest.raises(ValueError, match=r"^not enough trading dates!$"):
        exposure.factor_analysis(four, 1)
    with_saturday = table([d.strftime("%Y-%m-%d") for d in (mon, tue, thu, fri, fri + pd.Timedelta(days=1))])
    with pytest.raises(
        ValueError,
        match=r"^Ambiguous index! dates \[Timestamp\('2021-03-03 00:00:00'\)\] "
        r"is outside the index!$",
    ):
        exposure.factor_analysis(with_saturday, 1)
    assert not isinstance(with_saturday.index, pd.DatetimeIndex)  # the caller's labels stay as given


def test_weekend_rows_are_dropped(exposure_source, analysis):
    days = pd.date_range(DAYS[0], DAYS[9])  # every calendar day of two weeks
    exposure.factor_analysis(table(days), 1)
    passed = analysis[0][0][0]
    assert list(passed.index) == list(DAYS[:10])
    assert passed["A.XSHE"].tolist() == [float(list(days).index(d)) for d in DAYS[:10]]


def test_too_short_tables_raise_index_errors(exposure_source, analysis):
    with pytest.raises(IndexError):
        exposure.factor_analysis(table([DAYS[0]]), 1)
    exposure.factor_analysis(table(list(DAYS[:2])), 1)
    assert analysis[0][1]["start_date"] == analysis[0][1]["end_date"] == DAYS[1]


@pytest.mark.parametrize(
    "f, kwargs, error, words",
    [
        (table(list(DAYS[:5])), {"period": 1.5}, TypeError, "period: expect an integer, got float 1.5"),
        (table(list(DAYS[:5])), {"period": None}, TypeError, "period: expect an integer"),
        (table(list(DAYS[4::-1])), {}, ValueError, "rows out of date order: 2021-03-04 comes after 2021-03-05"),
        (table(list(DAYS[:3]) + list(DAYS[2:5])), {}, ValueError, "date 2021-03-03 occurs in more than one row"),
        (table(list(DAYS[:5] + pd.Timedelta(hours=15))), {}, ValueError, "is stamped with a time of day"),
        (
            table(list(DAYS[:5])).set_axis(["A.XSHE"], axis=1).pipe(lambda t: pd.concat([t, t], axis=1)),
            {},
            ValueError,
            "column 'A.XSHE' occurs more than once",
        ),
        (table(list(DAYS[:5])), {"start_date": "2021-03-05", "end_date": "2021-03-02"}, ValueError, "is after"),
        (table(list(DAYS[:5])), {"start_date": "2021-03-15"}, ValueError, "none of them from 2021-03-15 to its end"),
        (table(list(DAYS[:5])), {"end_date": "02-03-2021"}, ValueError, "end_date: invalid date '02-03-2021'"),
        (Factor("close"), {"start_date": "2021-03-10", "end_date": "2021-03-02"}, ValueError, "is after"),
        (Factor("close"), {"start_date": "1990-01-01", "end_date": "1990-02-01"}, ValueError, "no trading day from"),
        (Factor("close"), {"start_date": "2/3/2021", "end_date": "2021-03-10"}, ValueError, "invalid date '2/3/2021'"),
    ],
)
def test_bad_arguments_raise_before_the_analysis(exposure_source, engine, analysis, f, kwargs, error, words):
    with pytest.raises(error) as caught:
        exposure.factor_analysis(f, **{"period": 1, **kwargs})
    assert words in str(caught.value)
    assert engine == [] and analysis == []


@pytest.mark.parametrize(
    "labels, words",
    [
        (range(5), "the rows are labelled by numbers (0 first), not by dates"),
        (["02-03-2021", "03-03-2021"], "f: row label: invalid date '02-03-2021'"),
        (["2021/03/02", "2021/03/03"], "f: row label: invalid date '2021/03/02'"),
    ],
)
def test_labels_that_are_no_dates_are_named_in_the_context(exposure_source, analysis, labels, words):
    with pytest.raises(ValueError, match=r"^index must be datetime likely object$") as caught:
        exposure.factor_analysis(table(list(labels)), 1)
    assert words in str(caught.value.__context__)


def test_dates_beside_a_table_cut_the_analysis(exposure_source, analysis):
    given = table(list(DAYS[:10]))
    exposure.factor_analysis(given, 1, start_date="20210303", end_date=pd.Timestamp("2021-03-10 15:00"))
    kwargs = analysis[0][1]
    assert (kwargs["start_date"], kwargs["end_date"]) == (DAYS[2], DAYS[7])


# ---------------------------------------------------------------- factor test entry: expressions


def test_expression_without_universe_evaluates_stocks_listed_throughout(exposure_source, engine, analysis):
    factor = Factor("close")
    exposure.factor_analysis(factor, 1, start_date="2021-03-08", end_date="2021-03-15")
    ((args, kwargs),) = engine
    # B is listed on the first day, C delisted before and D on the last: none of them is evaluated.
    assert args[0] is factor and args[1] == ["A.XSHE", "E.XSHE"]
    assert args[2:] == (DAYS[4], DAYS[10]) and kwargs == {"universe": None}
    passed = analysis[0]
    assert list(passed[0][0].index) == list(DAYS[4:11])
    assert passed[1]["start_date"] == DAYS[5] and passed[1]["end_date"] == DAYS[10]


def test_expression_with_universe_samples_the_components_by_period(exposure_source, engine, analysis):
    exposure.factor_analysis(Factor("close"), 5, start_date=DAYS[1], end_date=DAYS[12], universe="000300.XSHG")
    index_call = [c for c in exposure_source.calls if c[0] == "get_combined_index_components"]
    assert index_call == [("get_combined_index_components", "000300.XSHG", DAYS[1], DAYS[11])]
    assert ("instruments", ["E.XSHE", "A.XSHE", "B.XSHE"]) in exposure_source.calls
    ((args, kwargs),) = engine
    assert args[1] == ["E.XSHE", "A.XSHE"]  # B listed after the first day; components' order kept
    assert args[2:] == (DAYS[0], DAYS[12]) and kwargs["universe"] == "000300.XSHG"


def test_universe_all_means_every_common_stock(exposure_source, engine, analysis):
    exposure.factor_analysis(Factor("close"), 5, start_date="2021-03-08", end_date="2021-03-15", universe="all")
    assert not [c for c in exposure_source.calls if c[0] == "get_combined_index_components"]
    assert engine[0][0][1] == ["A.XSHE", "E.XSHE"]


@pytest.mark.parametrize("period", [-5, 5])
def test_negative_period_samples_forward(exposure_source, engine, analysis, period):
    exposure.factor_analysis(
        Factor("close"), period, start_date=DAYS[1], end_date=DAYS[12], frequency="W", universe="000300.XSHG"
    )
    (index_call,) = [c for c in exposure_source.calls if c[0] == "get_combined_index_components"]
    assert index_call[2:] == (DAYS[1], DAYS[11])
    assert analysis[0][0][2] == period


# ---------------------------------------------------------------- end to end on a sample market


@pytest.fixture(scope="module")
def exposure_sample_store():
    from norvane import sample

    return sample.build(stocks=40, start="2021-01-01", end="2022-12-30", seed=3)


@pytest.fixture
def exposure_sample_market(exposure_sample_store, monkeypatch):
    import norvane

    monkeypatch.setattr(exposure, "_almanac", None)  # a data source of this process, made on first use
    return norvane.init(exposure_sample_store, today="2022-12-30")


def test_expression_table_and_universe_all_give_one_record(exposure_sample_market):
    from kestrium.analysis.almanac import AnalysisDataSource
    from kestrium.func import REF

    close = Factor("close")
    change = close / REF(close, 5) - 1
    by_expression = exposure.factor_analysis(change, 5, "2021-06-01", "2022-06-30")
    assert isinstance(exposure._almanac, AnalysisDataSource)
    assert type(by_expression).__name__ == "FactorAnalysisResult"
    assert by_expression.ic_summary["mean"] > 0  # the planted reversal: low 5-day changes do better

    days = exposure._almanac.get_trading_dates("2021-06-01", "2022-06-30")
    stocks = exposure_sample_market.all_instruments("CS")
    first, last = days[0].strftime("%Y-%m-%d"), days[-1].strftime("%Y-%m-%d")
    ids = [
        i
        for i, listed, delisted in zip(stocks.order_book_id, stocks.listed_date, stocks.de_listed_date)
        if listed < first and (delisted == "0000-00-00" or delisted > last)
    ]
    table = exposure.execute_factor(change, ids, exposure._almanac.get_previous_trading_date(days[0]), days[-1])
    by_table = exposure.factor_analysis(table, 5)
    pd.testing.assert_series_equal(by_table.ic, by_expression.ic)

    everyone = exposure.factor_analysis(change, 5, "2021-06-01", "2022-06-30", universe="all")
    pd.testing.assert_series_equal(everyone.ic, by_expression.ic)
