"""execute_factor on a fixture market of the data client (the real store, built in memory)."""

import numpy as np
import pandas as pd
import pytest

import norvane
from kestrium import Factor
from kestrium import transect as cs
from kestrium.engine_v2 import execute_factor
from kestrium.engine_v2.workspace import ThreadingExecContext
from kestrium.func import EMA_CN, REF
from kestrium.rolling import MA, STD
from norvane import sample

CLOSE, VOLUME = Factor("close"), Factor("volume")


@pytest.fixture(scope="module")
def engine_sample_store():
    return sample.build(stocks=24, start="2019-01-01", end="2020-12-31", seed=1)


@pytest.fixture
def engine_sample_market(engine_sample_store):
    return norvane.init(engine_sample_store, today="2020-12-31")


@pytest.fixture
def engine_sample_ids(engine_sample_market):
    return list(norvane.all_instruments("CS").order_book_id)


def bars(ids, start, end, field):
    long = norvane.get_price(ids, start, end, adjust_type="post_volume", fields=[field, "volume"], expect_df=True)
    return (
        long[field].unstack("order_book_id").reindex(columns=ids),
        long["volume"].unstack("order_book_id").reindex(columns=ids),
    )


def per_instrument(values, volume, func):
    """`func` applied to each instrument's own trading days (volume > 0), laid back on the dates."""
    out = {}
    for oid in values.columns:
        trading = volume[oid] > 0
        out[oid] = func(values[oid][trading]).reindex(values.index)
    return pd.DataFrame(out, index=values.index)


def test_road_of_one_request(engine_sample_market, engine_sample_ids):
    """RANK(MA(close, 5)) over a universe: the rank among the index members of each date."""
    from kestrium.transect import RANK

    start, end = "2020-03-02", "2020-08-31"
    with norvane.recording() as calls:
        got = execute_factor(RANK(MA(CLOSE, 5)), engine_sample_ids, start, end, universe="000300.XSHG")
    names = [c.name for c in calls]
    assert names.count("get_price") == 1 and names.count("index_components") == 1
    (price,) = [c for c in calls if c.name == "get_price"]
    assert price.kwargs["adjust_type"] == "post_volume" and price.kwargs["fields"] == ["close", "volume"]
    assert [c.args for c in calls if c.name == "trading_date_offset"] == [(pd.Timestamp(start), -4)]

    load_start = norvane.trading_date_offset(start, -4)
    close, volume = bars(engine_sample_ids, load_start, end, "close")
    ma = per_instrument(close, volume, lambda s: s.rolling(5).mean())
    members = norvane.index_components("000300.XSHG", start_date=load_start, end_date=end)
    mask = pd.DataFrame({d: [i in m for i in engine_sample_ids] for d, m in members.items()}, index=engine_sample_ids).T
    expected = ma.where(mask).rank(axis=1, pct=True).where(mask).loc[start:end]
    np.testing.assert_allclose(got.to_numpy(), expected.to_numpy(), rtol=1e-12, atol=0)
    assert list(got.index) == list(expected.index) and list(got.columns) == engine_sample_ids


def test_smoothed_field_does_not_depend_on_the_start(engine_sample_market, engine_sample_ids):
    """The smoothers get a warm-up even for a look-back of 0 (values otherwise restart on the start):
    126 days leave a residual of (1 - 2/27)^126, about 1e-4, of the slower average's start."""
    factor = EMA_CN(CLOSE, 12) - EMA_CN(CLOSE, 26)
    early = execute_factor(factor, engine_sample_ids, "2020-06-01", "2020-09-30")
    late = execute_factor(factor, engine_sample_ids, "2020-07-01", "2020-09-30")
    common = late.index
    diff = (early.loc[common] - late).abs().max().max()
    scale = late.abs().max().max()
    assert diff < 1e-3 * scale


def test_paths_agree_on_the_store(engine_sample_market, engine_sample_ids):
    class Reference(ThreadingExecContext):
        pass

    factor = (STD(REF(CLOSE, 1) / CLOSE, 10) * MA(VOLUME, 3) > 5) + Factor("pe_ratio") / 100
    native = execute_factor(factor, engine_sample_ids, "2020-01-02", "2020-06-30", universe="000905.XSHG")
    reference = execute_factor(
        factor, engine_sample_ids, "2020-01-02", "2020-06-30", universe="000905.XSHG", workspace_class=Reference
    )
    pd.testing.assert_frame_equal(native, reference, check_exact=True)
    assert native.notna().sum().sum() > 100


@pytest.mark.parametrize("first", range(1, 102, 25))
def test_alphas_evaluate_alike_on_both_paths(engine_sample_market, engine_sample_ids, formulary, first):
    """The 101 formulaic alphas: every one is native, with the reference path's values."""
    from kestrium.engine_v2.evaluator import _native_eligible

    class Reference(ThreadingExecContext):
        pass

    for number in range(first, min(first + 25, 102)):
        factor = getattr(formulary, f"alpha{number:03}")
        assert _native_eligible(factor), number
        native = execute_factor(factor, engine_sample_ids, "2020-09-01", "2020-12-31", universe="000300.XSHG")
        reference = execute_factor(
            factor, engine_sample_ids, "2020-09-01", "2020-12-31", universe="000300.XSHG", workspace_class=Reference
        )
        pd.testing.assert_frame_equal(native, reference, check_exact=True, obj=f"alpha{number:03}")


@pytest.mark.parametrize(
    "build",
    [
        lambda f: cs.RANK(f, method="min", ascending=False),
        lambda f: cs.SCALE(f, 3),
        lambda f: cs.DEMEAN(f),
        lambda f: cs.CS_ZSCORE(f),
        lambda f: cs.QUANTILE(f, 4, ascending=False),
        lambda f: cs.TOP(f, 10, pct=True),
        lambda f: cs.BOTTOM(f, 3),
        lambda f: cs.INDUSTRY_NEUTRALIZE(f, "sws"),
        lambda f: cs.CS_FILLNA(f),
        lambda f: cs.CS_REGRESSION_RESIDUAL(f, MA(f, 3), add_const=False),
    ],
)
def test_built_in_cross_sections_run_natively_with_the_kernels_values(
    engine_sample_market, engine_sample_ids, monkeypatch, capsys, build
):
    """The engine runs every built-in cross-sectional kernel itself (the nodes' execute is never
    called) and gives the values of the reference path, which calls it."""
    factor = build(MA(CLOSE, 2) - REF(CLOSE, 1)) * 2

    class Reference(ThreadingExecContext):
        pass

    reference = execute_factor(factor, engine_sample_ids, "2020-06-01", "2020-07-31", workspace_class=Reference)

    def refuse(self, *tables):
        raise AssertionError("called the node's kernel")

    for cls in (cs.UnaryCrossSectionalFactor, cs.CombinedCrossSectionalFactor):
        monkeypatch.setattr(cls, "execute", refuse)
    native = execute_factor(factor, engine_sample_ids, "2020-06-01", "2020-07-31")
    pd.testing.assert_frame_equal(native, reference, check_exact=True)


def _one_more_row(answer):
    extra = pd.DataFrame(
        {"first_industry_name": [answer["first_industry_name"].iloc[0]]},
        index=pd.Index(["999999.XSHE"], dtype=object, name="order_book_id"),
    )
    return pd.concat([answer.iloc[1:], extra])


@pytest.mark.parametrize(
    "answer, repeat",
    [
        (lambda answer: answer.iloc[::3], False),  # some ids left out, the others in the order asked
        (lambda answer: answer.iloc[::-2], False),
        (_one_more_row, False),  # an id that was not asked
        (lambda answer: answer.set_axis(answer.index.astype("str"), axis=0), False),
        (lambda answer: answer.iloc[::2], True),  # an instrument listed twice
    ],
)
def test_industry_answers_are_matched_to_the_instruments(
    engine_sample_market, engine_sample_ids, monkeypatch, capsys, answer, repeat
):
    """Whatever rows the client's industry answer lists, in whatever order, the engine's columns get
    the industries the kernel itself finds for them."""
    asked = engine_sample_ids + engine_sample_ids[:1] if repeat else engine_sample_ids
    answers = norvane.Market.get_instrument_industry
    monkeypatch.setattr(norvane.Market, "get_instrument_industry", lambda self, *a, **k: answer(answers(self, *a, **k)))
    factor = cs.INDUSTRY_NEUTRALIZE(MA(CLOSE, 2) - REF(CLOSE, 1))

    class Reference(ThreadingExecContext):
        pass

    reference = execute_factor(factor, asked, "2020-06-01", "2020-07-31", workspace_class=Reference)
    native = execute_factor(factor, asked, "2020-06-01", "2020-07-31")
    pd.testing.assert_frame_equal(native, reference, check_exact=True)


def test_worker_count_setting(engine_sample_market, engine_sample_ids, monkeypatch):
    """KESTRIUM_THREADS sets the kernels' thread count: values do not depend on it, and a value that
    is not a positive whole number is refused before anything is loaded."""
    factor = cs.RANK(MA(CLOSE, 3)) + cs.CS_ZSCORE(STD(CLOSE, 4))
    results = []
    for count in ("1", "3", "16", ""):
        monkeypatch.setenv("KESTRIUM_THREADS", count)
        results.append(execute_factor(factor, engine_sample_ids, "2020-06-01", "2020-07-31"))
    for result in results[1:]:
        pd.testing.assert_frame_equal(result, results[0], check_exact=True)
    for bad in ("0", "-2", "four", "2.5"):
        monkeypatch.setenv("KESTRIUM_THREADS", bad)
        with norvane.recording() as calls, pytest.raises(ValueError, match="KESTRIUM_THREADS"):
            execute_factor(factor, engine_sample_ids, "2020-06-01", "2020-07-31")
        assert list(calls) == []


def test_cross_sectional_values_are_released_after_their_last_read(engine_sample_market, engine_sample_ids):
    """The native path drops each stored cross-sectional value once nothing reads it again (shared
    and nested nodes included); with a pinned node everything is kept.  Values stay the reference's."""
    from kestrium.engine_v2 import evaluator
    from kestrium.fix import FIX
    from kestrium.utils import get_leaves

    inner = cs.RANK(MA(CLOSE, 3))
    shared = cs.CS_ZSCORE(inner * CLOSE)
    cases = [(shared + cs.DEMEAN(shared + inner) * inner, False), (shared + FIX(CLOSE, engine_sample_ids[0]), True)]
    for factor, kept in cases:
        start = norvane.trading_date_offset("2020-06-01", -factor.shift)
        workspace = ThreadingExecContext(
            get_leaves(factor), engine_sample_ids + ([engine_sample_ids[0]] if kept else []), start, "2020-07-31"
        )
        workspace.universe_mask = None
        got = evaluator._evaluate(factor, engine_sample_ids, workspace)
        stored = [node for node in workspace._context if isinstance(node, cs.CrossSectionalFactor)]
        assert bool(stored) == kept
        # the leaves stay: the workspace serves another evaluation alike
        pd.testing.assert_frame_equal(evaluator._evaluate(factor, engine_sample_ids, workspace), got, check_exact=True)

        class Reference(ThreadingExecContext):
            pass

        reference = execute_factor(factor, engine_sample_ids, "2020-06-01", "2020-07-31", workspace_class=Reference)
        pd.testing.assert_frame_equal(got.loc["2020-06-01":], reference, check_exact=True)


@pytest.mark.parametrize("ids_asked", ["all", "some"])
def test_values_do_not_depend_on_the_days_read_before(engine_sample_store, ids_asked):
    """The leaves of a range within days the client already holds are read in place from them
    (their columns lie apart); the values are those of a client that read only that range."""
    from kestrium.transect import RANK

    factor = RANK(MA(CLOSE, 5) * VOLUME - Factor("open")) + STD(Factor("high"), 3)
    start, end = "2020-06-01", "2020-07-31"

    def evaluate(earlier):
        norvane.init(engine_sample_store, today="2020-12-31")
        ids = list(norvane.all_instruments("CS").order_book_id)
        asked = ids if ids_asked == "all" else ids[3:11]
        for first in earlier:  # ranges around the one evaluated: the client keeps their days
            execute_factor(factor, asked, first, "2020-09-30")
        return execute_factor(factor, asked, start, end)

    fresh = evaluate([])
    for earlier in (["2020-01-02"], ["2019-03-01", "2020-05-04"]):
        pd.testing.assert_frame_equal(evaluate(earlier), fresh, check_exact=True)


@pytest.mark.parametrize("pick", [lambda ids: ids, lambda ids: ids[5:9] + ids[5:6]])
def test_trading_days_found_by_an_earlier_call_serve_other_look_backs(engine_sample_market, engine_sample_ids, pick):
    """Calls over days the client holds reuse the trading days an earlier call found on them (each
    call's days are other rows of the same table): the values stay the reference path's."""

    class Reference(ThreadingExecContext):
        pass

    asked = pick(engine_sample_ids)
    start, end = "2020-06-01", "2020-09-30"
    factors = [MA(CLOSE, 40), STD(REF(CLOSE, 7) - VOLUME, 4), CLOSE * 2, MA(VOLUME, 12) > 1000, MA(CLOSE, 40)]
    for factor in factors:
        native = execute_factor(factor, asked, start, end)
        reference = execute_factor(factor, asked, start, end, workspace_class=Reference)
        pd.testing.assert_frame_equal(native, reference, check_exact=True)
        assert native.notna().sum().sum() > 0


@pytest.mark.parametrize(
    "start, end",
    [
        ("2020-03-07", "2020-03-15"),  # weekend bounds
        ("2020-06-01", "2020-06-01"),  # one day
        ("2018-06-01", "2019-01-10"),  # from before the first trading day
        ("1600-01-01", "2019-01-10"),  # from before the days nanoseconds hold
        ("2020-12-20", "2021-03-01"),  # past the last one
        ("2020-05-30", "2020-05-31"),  # no trading day between
        ("2020-05-10", "2020-05-01"),  # end before start
        (pd.Timestamp("2020-03-02 10:00"), pd.Timestamp("2020-03-06 09:00")),  # times of day stand for their days
    ],
)
@pytest.mark.filterwarnings("ignore:volumes after")
def test_rows_are_the_days_between_the_bounds(engine_sample_market, engine_sample_ids, start, end):
    """The rows are those a label slice of the whole table gives, index included, and the result is
    the caller's own: writing into it changes nothing evaluated later."""
    factor = MA(CLOSE, 3)
    whole = execute_factor(factor, engine_sample_ids, "2019-01-01", "2020-12-31")
    got = execute_factor(factor, engine_sample_ids, start, end)
    first, last = pd.Timestamp(start).normalize(), pd.Timestamp(end).normalize()
    expected = whole.loc[max(first, whole.index[0]) : last]  # pandas refuses 1600
    if len(expected):
        pd.testing.assert_frame_equal(got, expected, check_exact=True, check_freq=True)
        got.iloc[:, :] = -1.0
        pd.testing.assert_frame_equal(execute_factor(factor, engine_sample_ids, start, end), expected, check_exact=True)
    else:
        assert got.shape == (0, len(engine_sample_ids)) and list(got.columns) == engine_sample_ids


@pytest.mark.parametrize("factor", [MA(CLOSE, 5), CLOSE, Factor("pe_ratio")], ids=["computed", "bars", "field"])
def test_a_result_index_does_not_write_through_to_other_tables(engine_sample_market, engine_sample_ids, factor):
    """The days of a result are a slice of days kept for every call (the engine's, the client's
    calendar): they are read-only, so a write there cannot move the days of other tables."""
    first = execute_factor(factor, engine_sample_ids, "2020-03-02", "2020-07-31")
    with pytest.raises(ValueError, match="read-only"):
        np.asarray(first.index)[0] = np.datetime64("2020-07-31")
    again = execute_factor(factor, engine_sample_ids, "2020-03-02", "2020-07-31")
    pd.testing.assert_frame_equal(again, first, check_exact=True)
    assert again.index[0] == pd.Timestamp("2020-03-02")
