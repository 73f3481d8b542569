"""kestrium.analysis.appraisal.factor_analysis: set-up, per-date stage, aggregation, figures."""

import logging
import re

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import norvane
from appraisal_fakes import (
    CAL,
    FILLERS,
    IDS,
    IND,
    P1,
    P2,
    P3,
    P4,
    P5,
    P6,
    P7,
    FakeSource,
    X,
    closes,
    factor_table,
    instruments,
)
from kestrium.analysis import appraisal
from kestrium.analysis.almanac import AnalysisDataSource
from kestrium.analysis.appraisal import ProgressBar, factor_analysis
from kestrium.exception import InvalidArgument, KestriumUserException
from norvane import sample

T = pd.Timestamp
NAN = np.nan
TAGS = [f"q{g}" for g in range(5)]


@pytest.fixture
def pools(monkeypatch):
    """date -> the cross-section that reached winsorisation."""
    seen = {}
    real = appraisal.winsorize

    def recorder(series, how):
        seen[series.name] = series.copy()
        return real(series, how)

    monkeypatch.setattr(appraisal, "winsorize", recorder)
    return seen


# ---------------------------------------------------------------- pools and filters


def test_pool_filters(listing_market, pools):
    source = FakeSource(st={(P6, X)}, suspended={(P7, X)})
    factor_analysis(factor_table(IDS[:-1]), source, 1, shift=0)
    pool = pools[X]
    assert list(pool.index) == [P1, P2, P5, *FILLERS]
    assert np.isnan(pool[IDS[-1]])  # in the pool, not in the table
    assert P4 in pools[X - pd.Timedelta(days=1)]  # delisted the next day: still there
    assert P2 not in pools[X - pd.Timedelta(days=1)]  # 179 days listed
    st_asked = [c for c in source.calls if c[0] == "is_st_stock" and c[2] == X]
    assert st_asked and P6 in st_asked[0][1]


def test_pool_filters_can_keep_new_and_special_treatment_stocks(listing_market, pools):
    source = FakeSource(st={(P6, X)}, suspended={(P7, X), (P6, T("2020-06-09"))})
    factor_analysis(factor_table(), source, 1, shift=0, include_new=True, include_st=True)
    assert {P2, P3, P6}.issubset(pools[X].index) and P7 not in pools[X].index
    assert P6 not in pools[T("2020-06-09")].index  # suspension always counts
    assert not [c for c in source.calls if c[0] == "is_st_stock"]


def test_universe_pool(listing_market, pools):
    components = {d: [P1, P5, *FILLERS, "ZZZ.XSHE"] for d in CAL}
    factor_analysis(factor_table(), FakeSource(components=components), 1, shift=0, universe="000300.XSHG")
    assert list(pools[X].index) == [P1, P5, *FILLERS]
    pools.clear()
    factor_analysis(factor_table(), FakeSource(components=components), 1, shift=0, universe="all")
    assert P2 in pools[X].index


# ---------------------------------------------------------------- skips


class CountingBar(ProgressBar):
    def __init__(self):
        super().__init__()
        self.steps = []

    def more(self, value):
        self.steps.append(value)
        super().more(value)


def test_skipped_dates_warn_and_leave_no_trace(listing_market, caplog):
    table = factor_table()
    table.loc[CAL[1]] = NAN
    components = {d: IDS for d in CAL if d != CAL[3]}
    industry = dict(IND)
    source = FakeSource(components=components, industry=industry, caps=lambda i, d: NAN if d == CAL[5] else 1e9)
    source.get_industry_tag = lambda ids, date: (
        pd.Series(dtype=object) if date == CAL[4] else FakeSource.get_industry_tag(source, ids, date)
    )
    bar = CountingBar()
    with caplog.at_level(logging.INFO):
        r = factor_analysis(
            table, source, 1, shift=0, universe="000300.XSHG", neutralization="market", update_class=bar
        )
    warnings = [rec.getMessage() for rec in caplog.records if rec.levelno == logging.WARNING]
    assert warnings == [
        "2020-06-02因子值缺失",
        "has None pool stocks at 2020-06-04 00:00:00 for universe=000300.XSHG",
        "2020-06-05行业分类数据缺失",
        "2020-06-08 market_cap 数据缺失",
    ]
    skipped = {CAL[1], CAL[3], CAL[4], CAL[5]}
    assert not skipped & set(r.ic.index)
    assert len(r.ic) == 10 - 4 and len(bar.steps) == 1 + 6
    assert bar.current == bar.end == 1
    # group returns: a skipped date leaves the next column missing, compounding goes on past it
    qfr = r.quantile_factor_returns
    assert qfr[CAL[2]].isna().all() and qfr[CAL[1]].notna().all()


def test_record_when_no_date_survives(listing_market):
    r = factor_analysis(factor_table(), FakeSource(components={}), 1, shift=0, universe="000300.XSHG", benchmark=None)
    assert r.ic.empty and r.ic_rolling.empty and r.quantile_turnover.shape == (5, 0)
    assert list(r.ic_decay.index) == [0] and np.isnan(r.ic_decay[0])
    assert r.max_drawdown == 0
    assert np.isnan(r.volatility)
    assert r.benchmark_return is None
    assert r.total_return.iloc[0] == 0 and r.total_return.iloc[1:].isna().all()


def test_a_single_ranked_value_cannot_be_cut(listing_market):
    table = factor_table()
    table.loc[CAL[2]] = NAN
    table.loc[CAL[2], P1] = 1.0
    with pytest.raises(KestriumUserException, match="can not cut factor value to 5 quantiles"):
        factor_analysis(table, FakeSource(), 1, shift=0)


# ---------------------------------------------------------------- values against a plain re-computation


def reference(table, close, shift_dates, ascending=True):
    """The per-date stage for winzorization 'none', no normalisation, all stocks of IDS in the pool."""
    returns = close.reindex(shift_dates).pct_change(fill_method=None).shift(-1)
    out = {"ic": {}, "qret": {}, "ls": {}, "decay1": {}}
    delisted = {P4: T("2020-06-10"), P5: T("2020-06-11")}
    for k, date in enumerate(shift_dates[:-1]):
        f = table.loc[date]
        f = f[[i for i in f.index if delisted.get(i, T("2099-01-01")) > date]]
        r = returns.loc[date, f.index]
        keep = f.notna()
        out["ic"][date] = stats.spearmanr(-f[keep] if ascending else f[keep], r[keep])[0]
        # equal values share their average rank; a rank joins the lowest group whose upper edge
        # reaches it
        ranks = f.rank(ascending=ascending).dropna()
        edges = ranks.quantile(np.linspace(0, 1, 6)).to_numpy()
        tags = pd.Series(np.minimum(np.searchsorted(edges[1:], ranks), 4), index=ranks.index).map("q{}".format)
        out["qret"][date] = r.groupby(tags).mean().reindex(TAGS)
        w = (f - f.mean()) / (f - f.mean()).abs().sum()
        out["ls"][date] = float(((-w if ascending else w) * r).sum())
        if k + 2 < len(shift_dates):
            two = (1 + returns.iloc[k : k + 2][f.index]).cumprod() - 1
            out["decay1"][date] = stats.spearmanr(-f[keep] if ascending else f[keep], two.iloc[1][keep])[0]
    return out


def plain_analysis(table, source, period, end_date, **kwargs):
    """The analysis of the factor as it stands: no winsorizing or normalizing, new listings kept."""
    return factor_analysis(
        table,
        source,
        period,
        shift=0,
        winzorization="none",
        normalization=False,
        include_new=True,
        end_date=end_date,
        **kwargs,
    )


@pytest.mark.parametrize("ascending", [True, False])
def test_values_match_a_plain_recomputation(listing_market, ascending):
    close = closes()
    table = factor_table(dates=CAL[:12])
    table.iloc[:, 2] = NAN
    r = plain_analysis(table, FakeSource(close=close), 2, CAL[11], ascending=ascending)
    sampled = CAL[:14:2]
    ref = reference(table, close, sampled, ascending)
    assert list(r.ic.index) == list(sampled[:-1])
    np.testing.assert_allclose(r.ic.to_numpy(), list(ref["ic"].values()), rtol=1e-12)
    np.testing.assert_allclose(r.ic_decay.loc[1], np.mean(list(ref["decay1"].values())), rtol=1e-12)
    # lag k needs k more periods: six analysis dates give lags 1 to 5, then lag 0 (the mean IC)
    assert list(r.ic_decay.index) == [1, 2, 3, 4, 5, 0] and r.ic_decay.loc[0] == pytest.approx(r.ic.mean())
    qret = pd.DataFrame(ref["qret"]).reindex(sampled[:-1], axis=1)
    expected = (1 + qret.shift(1, axis=1, fill_value=0)).cumprod(axis=1) - 1
    np.testing.assert_allclose(r.quantile_factor_returns.to_numpy(), expected.to_numpy(), rtol=1e-12)
    assert list(r.quantile_factor_returns.index) == ["q0", "q1", "q2", "q3", "q4"]
    # returns index: the last sampled date is after end_date, so the value index is used
    assert list(r.total_return.index) == list(sampled[:-1])
    np.testing.assert_allclose(r.total_return.to_numpy(), [0.0] + list(ref["ls"].values())[:-1], atol=1e-15)
    assert r.volatility == pytest.approx(r.total_return.std() * (252 / 2) ** 0.5)


@pytest.mark.parametrize("ascending", [True, False])
def test_tied_values_share_the_group_of_their_average_rank(listing_market, ascending):
    close = closes()
    table = factor_table(dates=CAL[:12]).round(0)  # a few distinct values, -0.0 and 0.0 among them
    assert (np.signbit(table.to_numpy()) & (table.to_numpy() == 0)).any()
    r = plain_analysis(table, FakeSource(close=close), 2, CAL[11], ascending=ascending)
    sampled = CAL[:14:2]
    qret = pd.DataFrame(reference(table, close, sampled, ascending)["qret"]).reindex(sampled[:-1], axis=1)
    expected = (1 + qret.shift(1, axis=1, fill_value=0)).cumprod(axis=1) - 1
    np.testing.assert_allclose(r.quantile_factor_returns.to_numpy(), expected.to_numpy(), rtol=1e-12)


def test_industry_ic_pools_every_date(listing_market, pools):
    close = closes()
    table = factor_table(dates=CAL[:6])
    r = plain_analysis(table, FakeSource(close=close), 1, CAL[6])
    returns = close.reindex(CAL[:7]).pct_change(fill_method=None).shift(-1)
    assert list(r.ic_industry_distribute.index) == ["医药", "银行"]
    for name in ("医药", "银行"):
        members = [i for i in IDS if IND[i] == name]
        f = np.concatenate([table.loc[d, members].to_numpy() for d in CAL[:6]])
        ret = np.concatenate([returns.loc[d, members].to_numpy() for d in CAL[:6]])
        assert r.ic_industry_distribute[name] == pytest.approx(stats.spearmanr(-f, ret)[0], rel=1e-12)


# ---------------------------------------------------------------- groups and turnover


def test_turnover_counts_a_group_missing_the_day_before_as_new(listing_market):
    table = factor_table(dates=CAL[:4])
    table.loc[CAL[0]] = NAN
    table.loc[CAL[0], [P1, *FILLERS[:2]]] = [1.0, 2.0, 3.0]  # three values in five groups: q1, q3 empty
    r = plain_analysis(table, FakeSource(), 1, CAL[4])
    first = r.quantile_turnover.iloc[:, 0]
    assert first["q1"] == 1.0 and first["q3"] == 1.0
    assert r.quantile_factor_returns[CAL[1]][["q1", "q3"]].isna().all()


def test_group_tables_follow_the_labels(listing_market):
    ids = IDS + [f"0001{k:02d}.XSHE" for k in range(30)]
    norvane.init_frames(
        instruments=pd.DataFrame({"order_book_id": ids, "type": "CS"}),
        calendar=pd.DataFrame({"date": CAL}),
        today="2020-08-31",
    )
    r = factor_analysis(
        factor_table(ids),
        FakeSource(close=closes(ids), industry={i: "银行" for i in ids}),
        1,
        shift=0,
        quantile=12,
        include_new=True,
    )
    labels = [f"q{g}" for g in range(12)]
    assert list(r.quantile_factor_returns.index) == labels and list(r.quantile_turnover.index) == labels


# ---------------------------------------------------------------- set-up


def test_sampling_worked_example(listing_market, caplog):
    table = factor_table(dates=CAL[:21])
    with caplog.at_level(logging.INFO):
        r = factor_analysis(table, FakeSource(), 5, shift=1, end_date=CAL[20], include_new=True)
    assert list(r.ic.index) == [CAL[1], CAL[6], CAL[11], CAL[16]]
    assert list(r.total_return.index) == list(r.ic.index)
    info = [rec.getMessage() for rec in caplog.records if rec.levelno == logging.INFO]
    assert info[0].startswith("Begin factor analysis: \nfactor: ") and "using value-index as returns index" in info
    assert f"load_returns from None to {CAL[21]} with interval=5, frequency=D" in info


def test_sampling_when_the_calendar_ends_with_the_table(caplog):
    norvane.init_frames(instruments=instruments(), calendar=pd.DataFrame({"date": CAL[:21]}), today=CAL[20])
    with caplog.at_level(logging.INFO):
        r = factor_analysis(factor_table(dates=CAL[:21]), FakeSource(), 5, end_date=CAL[20], include_new=True)
    assert list(r.ic.index) == [CAL[1], CAL[6], CAL[11]]
    assert list(r.total_return.index) == [CAL[1], CAL[6], CAL[11], CAL[16]]
    assert "using more-index as returns index" in caplog.messages


def test_missing_dates_and_benchmark_have_defaults(listing_market):
    # no end date: the table's last date; no start date: prices from the first sampled date; no
    # benchmark: no benchmark curve
    r = factor_analysis(factor_table(dates=CAL[:21]), FakeSource(), 5, include_new=True)
    assert list(r.total_return.index) == [CAL[1], CAL[6], CAL[11], CAL[16]]
    assert r.benchmark_return is None


def test_benchmark_curve_starts_at_the_first_analysis_date(listing_market):
    close = closes(IDS + ["000300.XSHG"])
    r = factor_analysis(
        factor_table(dates=CAL[:21]),
        FakeSource(close=close),
        2,
        "W",
        start_date=CAL[0],
        end_date=CAL[20],
        include_new=True,
        benchmark="000300.XSHG",
    )
    dates = r.quantile_factor_returns.columns
    bench = close["000300.XSHG"]
    assert r.benchmark_return.name == "000300.XSHG" and list(r.benchmark_return.index) == list(dates)
    assert r.benchmark_return.iloc[0] == 0
    np.testing.assert_allclose(
        r.benchmark_return.to_numpy(), (bench[dates] / bench[dates[0]] - 1).to_numpy(), rtol=1e-12
    )


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"frequency": "d"}, InvalidArgument, "frequency only support D/W/M"),
        ({"frequency": None}, InvalidArgument, "frequency only support D/W/M"),
        ({"interval": 0}, InvalidArgument, "expect interval >= 1 for D frequency, got 0."),
        ({"neutralization": ("market", ["size"])}, ValueError, "invalid neutralization method"),
    ],
)
def test_argument_errors(listing_market, kwargs, error, message):
    args = {"interval": 1, **kwargs}
    with pytest.raises(error, match=message.replace("(", r"\(")):
        factor_analysis(factor_table(), FakeSource(), **args)


def shuffled_rows(t):
    return t.iloc[[1, 0] + list(range(2, len(t)))]


def repeated_row(t):
    return pd.concat([t.iloc[:3], t.iloc[2:]])


def stamped_rows(t):
    return t.set_axis(t.index + pd.Timedelta(hours=15))


def numbered_rows(t):
    return t.reset_index(drop=True)


def repeated_column(t):
    return t.set_axis([IDS[0]] + IDS[:-1], axis=1)


def two_column_levels(t):
    return t.set_axis(pd.MultiIndex.from_product([["f"], t.columns]), axis=1)


def no_values(t):
    return t * NAN


@pytest.mark.parametrize(
    "change, error, words",
    [
        ({"neutralization": "industy"}, ValueError, "neutralization: expect one of ('none', 'industry',"),
        ({"neutralization": "INDUSTRY"}, ValueError, "got 'INDUSTRY'"),
        ({"neutralization": 42}, ValueError, "neutralization: expect one of"),
        ({"start_date": "2020-06-08", "end_date": "2020-06-03"}, ValueError, "start_date 2020-06-08 is after end_date"),
        ({"start_date": "2010-01-04", "end_date": "2010-02-01"}, ValueError, "no date of the table from 2010-01-04"),
        ({"start_date": "02-06-2020"}, ValueError, "start_date: invalid date '02-06-2020'"),
        (shuffled_rows, ValueError, "rows out of date order: 2020-06-01 comes after 2020-06-02"),
        (repeated_row, ValueError, "date 2020-06-03 occurs in more than one row"),
        (stamped_rows, ValueError, "2020-06-01 15:00:00 is stamped with a time of day"),
        (numbered_rows, ValueError, "full_factor_value: expect rows labelled by dates"),
        (repeated_column, ValueError, "column '000001.XSHE' occurs more than once"),
        (two_column_levels, ValueError, "one column level"),
        (no_values, ValueError, "no factor value on any analysis date from 2020-06-02 to"),
        ({"full_factor_value": None}, TypeError, "full_factor_value: expect a pandas DataFrame"),
        ({"full_factor_value": np.ones((3, 3))}, TypeError, "got ndarray"),
        ({"full_factor_value": [[1.0]]}, TypeError, "got list"),
        ({"full_factor_value": pd.Series(1.0, index=CAL[:3])}, TypeError, "got Series"),
        ({"shift": -1}, ValueError, "shift: expect an integer >= 0, got -1"),
        ({"shift": 1.5}, TypeError, "shift: expect an integer, got float 1.5"),
        ({"shift": None}, TypeError, "shift: expect an integer"),
        ({"interval": 1.5}, TypeError, "interval: expect an integer"),
        ({"interval": None}, TypeError, "interval: expect an integer"),
        ({"quantile": -1}, ValueError, "quantile: expect an integer >= 1"),
        ({"quantile": 2.5}, TypeError, "quantile: expect an integer"),
        ({"quantile": "5"}, TypeError, "got str '5'"),
        ({"quantile": None}, TypeError, "quantile: expect an integer"),
        ({"quantile": 10**12}, ValueError, "quantile: expect at most 12"),
        ({"ascending": "False"}, TypeError, "ascending: expect True or False, got str 'False'"),
        ({"universe": ""}, ValueError, "universe: expect an order_book_id"),
        ({"universe": "000999.XSHG"}, ValueError, "universe: the data client does not know '000999.XSHG'"),
        ({"universe": ["000300.XSHG"]}, TypeError, "universe: expect an order_book_id text"),
        ({"benchmark": "000999.XSHG"}, ValueError, "'000999.XSHG' (benchmark of the analysis from 2020-06-01 to"),
        ({"benchmark": ["000300.XSHG"]}, TypeError, "benchmark: expect an order_book_id text"),
    ],
)
def test_bad_arguments_raise_before_any_per_date_work(listing_market, change, error, words):
    source = FakeSource()
    args = {"full_factor_value": factor_table(), "data_source": source, "interval": 1}
    if callable(change):
        args["full_factor_value"] = change(args["full_factor_value"])
    else:
        args.update(change)
    with pytest.raises(error) as caught:
        factor_analysis(**args)
    assert words in str(caught.value)
    assert source.calls == []


def test_dates_beside_the_table_cut_the_analysis(listing_market):
    table = factor_table(dates=CAL[:12])
    r = factor_analysis(table, FakeSource(), 1, start_date=CAL[3], end_date=CAL[7], include_new=True)
    assert list(r.ic.index) == list(CAL[3:8])
    # the same dates given in other forms, a time of day standing for its day
    same = factor_analysis(
        table,
        FakeSource(),
        1,
        start_date=CAL[3].strftime("%Y%m%d"),
        end_date=f"{CAL[7]:%Y-%m-%d} 15:00",
        include_new=True,
    )
    pd.testing.assert_series_equal(same.ic, r.ic)


def test_not_enough_trading_days():
    norvane.init_frames(instruments=instruments(), calendar=pd.DataFrame({"date": CAL[:5]}), today=CAL[4])
    with pytest.raises(
        KestriumUserException,
        match=r"^Not enough trading days from 2020-06-02 to 2020-06-04 for period 5 @ D frequency. $",
    ):
        factor_analysis(factor_table(dates=CAL[:4]), FakeSource(), 5, end_date=CAL[3])


def test_infinities_of_the_callers_table_are_replaced(listing_market):
    table = factor_table()
    table.iloc[0, 0], table.iloc[1, 1] = np.inf, -np.inf
    high, low = (
        table.to_numpy()[np.isfinite(table.to_numpy())].max(),
        table.to_numpy()[np.isfinite(table.to_numpy())].min(),
    )
    with pytest.raises(InvalidArgument):
        factor_analysis(table, FakeSource(), 1, frequency="D", winzorization="nope")
    assert table.iloc[0, 0] == high and table.iloc[1, 1] == low


def test_progress_sink(listing_market, monkeypatch):
    bar = CountingBar()
    monkeypatch.setattr("random.random", lambda: 0.5)
    factor_analysis(factor_table(), FakeSource(), 1, shift=0, update_class=bar, include_new=True)
    assert bar.steps[0] == pytest.approx(0.025)
    assert bar.steps[0] + sum(bar.steps[1:]) == pytest.approx(0.98)
    assert bar.current == 1

    class NoEnd:
        current = 0

        def more(self, value):
            pass

    with pytest.raises(AttributeError):
        factor_analysis(factor_table(), FakeSource(), 1, update_class=NoEnd())


def test_max_drawdown_skips_a_missing_period(listing_market):
    table = factor_table(dates=CAL[:12])
    table.loc[CAL[4]] = NAN
    r = factor_analysis(table, FakeSource(), 1, shift=0, include_new=True, end_date=CAL[12])
    wealth = np.exp(np.log1p(r.total_return).cumsum()).to_numpy()
    assert np.isnan(wealth[5])
    peak = np.fmax.accumulate(wealth)
    assert r.max_drawdown == pytest.approx(np.nanmax((peak - wealth) / peak))
    assert r.max_drawdown > 0 or np.nanmax((peak - wealth) / peak) == 0


# ---------------------------------------------------------------- figures


@pytest.fixture(scope="module")
def record():
    norvane.init_frames(instruments=instruments(), calendar=pd.DataFrame({"date": CAL}), today="2020-08-31")
    close = closes(IDS + ["000300.XSHG"])
    return factor_analysis(
        factor_table(dates=CAL[:30]),
        FakeSource(close=close),
        1,
        shift=0,
        include_new=True,
        benchmark="000300.XSHG",
        end_date=CAL[30],
    )


@pytest.mark.parametrize(
    "mode, to, files",
    [
        (
            "split",
            "factor_analysis",
            [
                "factor_analysis_ic.html",
                "factor_analysis_ic_decay.html",
                "factor_analysis_ic_industry_distribute.html",
                "factor_analysis_quantile_factor_returns.html",
                "factor_analysis_quantile_turnover.html",
            ],
        ),
        ("column", "result.html", ["result.html"]),
        ("grid", "result", ["result.html"]),
        ("column", "result.HTML", ["result.HTML"]),
        (
            "split",
            "r.Html",
            [
                f"r{key}.Html"
                for key in (
                    "_ic",
                    "_ic_decay",
                    "_ic_industry_distribute",
                    "_quantile_factor_returns",
                    "_quantile_turnover",
                )
            ],
        ),
    ],
)
def test_save_figs_writes_the_named_files(record, tmp_path, monkeypatch, mode, to, files):
    monkeypatch.chdir(tmp_path)
    assert record.save_figs(mode=mode, to=to) is None
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(files)


def test_save_figs_defaults_and_absolute_names(record, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    record.save_figs()
    assert len(list(tmp_path.iterdir())) == 5
    out = tmp_path / "sub"
    out.mkdir()
    appraisal.save_analysis_figs(record, "split", str(out / "r.html"))
    assert (out / "r_ic.html").exists() and (out / "r_quantile_turnover.html").exists()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda r: r.save_figs(mode="Split"), "Invalid mode Split, support [split/column/grid] only."),
        (lambda r: r.show(False), "Invalid mode False, support [split/column/grid] only."),
        (lambda r: r.save_figs(mode="", filetype="HTML"), "Invalid mode , support [split/column/grid] only."),
        (lambda r: r.save_figs(filetype="HTML"), "Invalid filetype HTML, support [html] only."),
    ],
)
def test_figure_argument_errors(record, call, message):
    with pytest.raises(InvalidArgument) as err:
        call(record)
    assert str(err.value) == message


def test_drawing_leaves_the_record_unchanged(record, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    before = (
        record.benchmark_return.name,
        list(record.quantile_factor_returns.index),
        list(record.quantile_turnover.index),
    )
    record.save_figs(mode="column")
    record.save_figs(mode="column", to="second")
    assert (
        record.benchmark_return.name,
        list(record.quantile_factor_returns.index),
        list(record.quantile_turnover.index),
    ) == before
    assert (tmp_path / "second.html").read_text().count("000300") == (
        tmp_path / "factor_analysis.html"
    ).read_text().count("000300")


def script_sources(page):
    return re.findall(r"<script[^>]*\bsrc=[\"']([^\"']*)", page)


@pytest.mark.parametrize("resources", [None, "cdn"])
def test_saved_pages_carry_bokehs_javascript_unless_the_user_chose_otherwise(record, tmp_path, monkeypatch, resources):
    # Inline by default: the page opens without a network.  A user's BOKEH_RESOURCES wins.
    monkeypatch.chdir(tmp_path)
    if resources is None:
        monkeypatch.delenv("BOKEH_RESOURCES", raising=False)
    else:
        monkeypatch.setenv("BOKEH_RESOURCES", resources)
    record.save_figs(mode="column", to="page")
    record.save_figs(mode="split", to="split")
    for path in tmp_path.iterdir():
        sources = script_sources(path.read_text(encoding="utf-8"))
        if resources is None:
            assert [s for s in sources if re.match(r"(?i)https?:|//", s)] == [], path.name
            assert "Bokeh" in path.read_text(encoding="utf-8")
        else:
            assert any(s.startswith("https://cdn.bokeh.org/") for s in sources), path.name


def fail_on_the_third_page(tmp_path, monkeypatch):
    import bokeh.io

    real, calls = bokeh.io.save, []

    def save(*args, **kwargs):
        calls.append(1)
        if len(calls) == 3:
            raise OSError("disk full")
        return real(*args, **kwargs)

    monkeypatch.setattr(bokeh.io, "save", save)
    return OSError


def third_target_is_a_folder(tmp_path, monkeypatch):
    (tmp_path / "r_ic_industry_distribute.html").mkdir()
    return IsADirectoryError


@pytest.mark.parametrize("failure", [fail_on_the_third_page, third_target_is_a_folder])
def test_a_split_save_writes_every_page_or_none(record, tmp_path, monkeypatch, failure):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "r_ic.html").write_text("an earlier page")
    error = failure(tmp_path, monkeypatch)
    before = sorted(p.name for p in tmp_path.iterdir())
    with pytest.raises(error):
        record.save_figs(mode="split", to="r")
    # no page of the set was added, the page it was to replace is back, no temporary is left
    assert sorted(p.name for p in tmp_path.iterdir()) == before
    assert (tmp_path / "r_ic.html").read_text() == "an earlier page"
    monkeypatch.undo()
    monkeypatch.chdir(tmp_path)
    if (tmp_path / "r_ic_industry_distribute.html").is_dir():
        (tmp_path / "r_ic_industry_distribute.html").rmdir()
    record.save_figs(mode="split", to="r")
    assert len(list(tmp_path.iterdir())) == 5 and (tmp_path / "r_ic.html").read_text() != "an earlier page"


@pytest.mark.parametrize("silent, browser", [(True, "none"), (False, None)])  # None: the system's browser
def test_each_saved_page_is_opened_in_the_browser_silent_names(record, tmp_path, monkeypatch, silent, browser):
    import bokeh.util.browser

    monkeypatch.chdir(tmp_path)
    seen = []
    monkeypatch.setattr(bokeh.util.browser, "view", lambda page, browser=None, **kwargs: seen.append((page, browser)))
    record.save_figs(mode="split", to="r", silent=silent)
    keys = ["_ic", "_ic_decay", "_ic_industry_distribute", "_quantile_factor_returns", "_quantile_turnover"]
    assert seen == [(f"r{key}.html", browser) for key in keys]


@pytest.mark.parametrize(
    "to, error",
    [
        ("", ValueError),
        (".html", ValueError),
        ("out/", ValueError),
        ("no_such_folder/report", FileNotFoundError),
        (None, TypeError),
        (3, TypeError),
    ],
)
def test_a_target_that_names_no_file_is_refused(record, tmp_path, monkeypatch, to, error):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error, match="to"):
        record.save_figs(mode="column", to=to)
    assert list(tmp_path.iterdir()) == []


def test_a_record_without_dates_has_nothing_to_draw(listing_market, tmp_path, monkeypatch, bokeh_shown):
    monkeypatch.chdir(tmp_path)
    empty = factor_analysis(factor_table(), FakeSource(components={}), 1, shift=0, universe="000300.XSHG")
    for call in (empty.show, empty.draw, empty.save_figs):
        with pytest.raises(ValueError, match="FactorAnalysisResult has no analysis dates: nothing to draw"):
            call()
    assert bokeh_shown == [] and list(tmp_path.iterdir()) == []


# ---------------------------------------------------------------- the sample market


@pytest.fixture(scope="module")
def appraisal_sample_store():
    return sample.build(stocks=60, start="2019-01-01", end="2020-12-31", seed=2)


def five_day_return(start, end):
    ids = norvane.all_instruments("CS").order_book_id.tolist()
    close = norvane.get_price(ids, start, end, fields="close", adjust_type="post", expect_df=False)
    return close.ffill().pct_change(5, fill_method=None)


def test_planted_reversal_gives_a_negative_rank_ic(appraisal_sample_store):
    norvane.init(appraisal_sample_store)
    factor = five_day_return("2020-01-02", "2020-12-31")
    r = factor_analysis(
        factor, AnalysisDataSource(), 1, ascending=False, end_date=factor.index[-1], benchmark="000300.XSHG"
    )
    assert r.ic.mean() < -0.03 and r.ic_summary["t_stat"] < -3
    assert r.quantile_factor_returns.iloc[0, -1] < r.quantile_factor_returns.iloc[-1, -1]


class AskingDataSource(AnalysisDataSource):
    """The library's data source under another type: asked date by date."""


@pytest.mark.parametrize(
    "kwargs",
    [
        {"universe": "000300.XSHG", "interval": 3},
        {"interval": 1, "frequency": "W", "include_st": True, "include_new": True},
        {"interval": 1},  # every date prepared on arrays, in parallel
        {"interval": 2, "neutralization": "industry_market"},
        {"interval": 5, "neutralization": ("style", ["size", "beta"])},
    ],
)
def test_range_answers_equal_date_by_date_answers(appraisal_sample_store, caplog, kwargs):
    norvane.init(appraisal_sample_store)
    factor = five_day_return("2020-03-02", "2020-09-30")
    factor.iloc[[3, 4, 40]] = np.nan  # skipped dates, warned about in date order
    args = dict(kwargs, end_date=factor.index[-1], benchmark="000300.XSHG")
    caplog.set_level(logging.INFO)
    with norvane.recording() as calls:
        fast = factor_analysis(factor, AnalysisDataSource(), **args)
    fast_log = [(r.levelname, r.getMessage()) for r in caplog.records]
    caplog.clear()
    slow = factor_analysis(factor, AskingDataSource(), **args)
    assert fast_log == [(r.levelname, r.getMessage()) for r in caplog.records]
    assert any(m.endswith("因子值缺失") for _, m in fast_log)
    assert len(calls) < 20
    for name, a, b in zip(fast._fields, fast, slow):
        if isinstance(a, (pd.Series, pd.DataFrame)):
            assert a.equals(b), name
        else:
            assert a == b or (np.isnan(a) and np.isnan(b)), name


@pytest.mark.parametrize("own_winsorize", [True, False])  # dates prepared in parallel / one by one
def test_results_do_not_depend_on_the_thread_count(appraisal_sample_store, monkeypatch, own_winsorize):
    norvane.init(appraisal_sample_store)
    factor = five_day_return("2020-03-02", "2020-06-30")
    if not own_winsorize:
        real = appraisal.winsorize
        monkeypatch.setattr(appraisal, "winsorize", lambda series, how: real(series, how))
    runs = []
    for threads in ("1", "3"):
        monkeypatch.setenv("KESTRIUM_THREADS", threads)
        runs.append(factor_analysis(factor, AnalysisDataSource(), 1, end_date=factor.index[-1]))
    for name, a, b in zip(runs[0]._fields, *runs):
        if isinstance(a, (pd.Series, pd.DataFrame)):
            assert a.equals(b), name
        else:
            assert a == b or (np.isnan(a) and np.isnan(b)), name


@pytest.mark.parametrize(
    "winzorization, normalization", [("mad", True), ("std", False), ("percentile", True), ("none", True)]
)
def test_array_preprocessing_equals_the_preprocessing_functions(
    appraisal_sample_store, monkeypatch, winzorization, normalization
):
    norvane.init(appraisal_sample_store)
    factor = five_day_return("2020-03-02", "2020-06-30")
    factor.iloc[10, :] = 0.5  # a constant cross-section normalises to zeros
    args = {"winzorization": winzorization, "normalization": normalization, "end_date": factor.index[-1]}
    fast = factor_analysis(factor, AnalysisDataSource(), 1, **args)
    real = appraisal.winsorize
    monkeypatch.setattr(appraisal, "winsorize", lambda series, how: real(series, how))
    slow = factor_analysis(factor, AnalysisDataSource(), 1, **args)
    for name in (
        "ic",
        "ic_decay",
        "quantile_factor_returns",
        "quantile_turnover",
        "total_return",
        "ic_industry_distribute",
    ):
        np.testing.assert_allclose(
            np.asarray(getattr(fast, name), dtype=float),
            np.asarray(getattr(slow, name), dtype=float),
            rtol=1e-9,
            atol=1e-12,
            err_msg=name,
        )


@pytest.fixture
def bokeh_shown(monkeypatch):
    """What draw_verdicts hands to bokeh's show (nothing is opened)."""
    import bokeh.plotting

    calls = []
    monkeypatch.setattr(bokeh.plotting, "show", lambda obj, **kwargs: calls.append(obj))
    return calls


def figure_titles(layout):
    children = getattr(layout, "children", None)
    if children is None:
        return [layout.title.text]
    return [figure_titles(c[0] if isinstance(c, tuple) else c)[0] for c in children]


def test_draw_lays_out_the_five_figures(record, bokeh_shown):
    assert record.show() is None
    (column,) = bokeh_shown
    assert column.sizing_mode == "stretch_both"
    assert figure_titles(column) == ["IC 变化图", "IC衰减率", "IC 行业分布", "分组累积收益分析", "分组换手率"]
    record.draw("column", sizing_mode="scale_width")
    assert bokeh_shown[-1].sizing_mode == "scale_width"
    record.draw(mode="grid", ncols=3)
    assert [cell[1:3] for cell in bokeh_shown[-1].children] == [(0, 0), (0, 1), (0, 2), (1, 0), (1, 1)]
    record.draw("grid")
    assert [cell[1:3] for cell in bokeh_shown[-1].children] == [(0, 0), (0, 1), (1, 0), (1, 1), (2, 0)]
    bokeh_shown.clear()
    record.draw("split", sizing_mode="fixed")
    assert [f.title.text for f in bokeh_shown] == [
        "IC 变化图",
        "IC衰减率",
        "IC 行业分布",
        "分组累积收益分析",
        "分组换手率",
    ]


@pytest.mark.parametrize(
    "shell_module, expected",
    [("ipykernel.zmqshell", True), ("ipykernel", False), ("IPython.terminal.interactiveshell", False), (None, False)],
)
def test_notebook_probe(tmp_path, shell_module, expected):
    import os
    import subprocess
    import sys

    package = tmp_path / "IPython"
    package.mkdir()
    if shell_module is None:
        body = 'def get_ipython():\n    raise RuntimeError("no shell")\n'
    else:
        body = f"class Shell:\n    pass\nShell.__module__ = {shell_module!r}\ndef get_ipython():\n    return Shell()\n"
    (package / "__init__.py").write_text(body)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), os.getcwd(), os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run(
        [sys.executable, "-c", "import kestrium.analysis.appraisal as a; print(a.USE_JUPYTER_NOTEBOOK)"],
        env=env,
        capture_output=True,
        text=True,
        check=True,
    )
    assert out.stdout.strip() == str(expected)
