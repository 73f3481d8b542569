"""Analysis benchmark: the one-call analysis and the step engine against alphalens on a 4000-stock market.

A 5-day reversal factor over ~1000 trading days of the 4000-stock sample market, 5 quantiles:
- one-call: `factor_analysis` with daily sampling (data loading, pools, preprocessing, IC, quantile
  returns, turnover, IC decay, IC by industry, long-short curve) timed against alphalens'
  get_clean_factor_and_forward_returns + factor_information_coefficient + mean_return_by_quantile +
  quantile_turnover for the 1-day period on the same table, with the daily Spearman IC compared where
  the definitions coincide (no winsorising, every listed stock, the factor of the date itself);
- step engine: the IC, quantile-return and turnover analysis for periods 1/5/10, timed against the
  same alphalens pipeline for those periods, with the daily Spearman IC per period and the mean 1-day
  return by quantile compared;
- neutralisation step (industry + 10 style factors, one least-squares fit per date) against a
  statsmodels OLS loop over the dates, residuals compared.
The alphalens parts run when alphalens-reloaded is installed (a benchmark extra).

Timings are the best of several runs (the machine may be shared).  Run:
    python benchmarks/bench_analysis.py [--market PATH] [--repeat N]
Without --market it runs on the 4000-stock sample market, built once into benchmarks/out/.
"""

import argparse
import os
import warnings

import numpy as np
import pandas as pd

import markets
import norvane
from timing import best

START, END = "2019-01-02", "2023-01-31"
QUANTILES = 5
PERIODS = (1, 5, 10)


def build_factor_table(market, start=START, end=END):
    """(factor, prices): a 5-day reversal factor and post-adjusted closes.

    The factor is blank where the stock is suspended or has no close on the date or the next one:
    the one-call analysis leaves suspended stocks out of its pools and the peer drops rows without
    a forward return, so both then measure the same cross-sections."""
    norvane.init(market)
    ids = norvane.all_instruments("CS").order_book_id.tolist()
    prices = norvane.get_price(ids, start, end, fields="close", expect_df=False)
    prices.index.name = "date"
    factor = -(prices / prices.shift(5) - 1)
    suspended = norvane.client.get_client().execute("get_suspended_days", list(prices.columns), start, end)
    day_int = prices.index.year * 10000 + prices.index.month * 100 + prices.index.day
    blank = pd.DataFrame({oid: day_int.isin(suspended.get(oid, [])) for oid in prices.columns}, index=prices.index)
    blank |= prices.isna() | prices.shift(-1).isna()
    return factor.mask(blank).iloc[:-1], prices


def alphalens_run(factor, prices, periods, repeat):
    """Times the peer's tear-sheet computations (clean factor, IC, mean return by quantile, turnover)
    for `periods`; returns (seconds, clean factor, ic, mean return by quantile by date), or None
    without alphalens."""
    try:
        import alphalens.performance as perf
        from alphalens import utils
    except ImportError:
        return None

    def run():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            clean = utils.get_clean_factor_and_forward_returns(
                factor.stack(), prices, quantiles=QUANTILES, periods=periods, max_loss=1.0
            )
            ic = perf.factor_information_coefficient(clean)
            by_date, _ = perf.mean_return_by_quantile(clean, by_date=True, demeaned=False)
            for p in periods:
                pd.concat(
                    [perf.quantile_turnover(clean["factor_quantile"], q, p) for q in range(1, QUANTILES + 1)], axis=1
                )
        return clean, ic, by_date

    seconds, (clean, ic, by_date) = best(run, repeat)
    return seconds, clean, ic, by_date


def alphalens_one_day(factor, prices, repeat):
    """The peer for the 1-day period; returns (seconds, ic) or None."""
    peer = alphalens_run(factor, prices, (1,), repeat)
    return None if peer is None else (peer[0], peer[2])


def one_call_section(factor, repeat):
    """Times factor_analysis with daily sampling; returns (seconds, record, record for the IC check)."""
    from kestrium.analysis.almanac import AnalysisDataSource
    from kestrium.analysis.appraisal import factor_analysis

    def run():
        return factor_analysis(
            factor.copy(),
            AnalysisDataSource(),
            1,
            quantile=QUANTILES,
            end_date=factor.index[-1],
            benchmark="000300.XSHG",
        )

    seconds, record = best(run, repeat)
    # the peer's definitions: no winsorising, factor of the date itself, raw sign, every listed stock
    plain = factor_analysis(
        factor.copy(),
        AnalysisDataSource(),
        1,
        shift=0,
        winzorization="none",
        ascending=False,
        include_st=True,
        include_new=True,
        end_date=factor.index[-1],
    )
    return seconds, record, plain


def compare_ic(plain, peer_ic):
    theirs = peer_ic.iloc[:, 0]
    theirs.index = pd.DatetimeIndex(theirs.index)
    common = plain.ic.index.intersection(theirs.index)
    diff = (plain.ic.loc[common] - theirs.loc[common]).abs()
    return len(common), float((diff < 1e-10).mean()), float(diff.median()), float(diff.max())


def step_engine_section(factor, returns, repeat):
    """Times the step engine's IC and quantile (returns and turnover) analysis."""
    from kestrium.analysis.assayer import (
        FactorAnalysisEngine,
        ICAnalysis,
        QuantileReturnAnalysis,
    )

    def run():
        engine = FactorAnalysisEngine()
        engine.append(("ic", ICAnalysis()))
        engine.append(("quantile", QuantileReturnAnalysis(QUANTILES)))
        return engine.analysis(factor, returns, ascending=True, periods=list(PERIODS))

    return best(run, repeat)


def peer_long_table(clean):
    """The peer's forward returns and factor as a long factor table (every date x instrument)."""
    table = clean[[f"{p}D" for p in PERIODS] + ["factor"]]
    table.columns = [f"P_{p}" for p in PERIODS] + ["factor"]
    dates = pd.DatetimeIndex(table.index.get_level_values(0).unique(), name="datetime")
    ids = table.index.get_level_values(1).unique()
    table.index = table.index.set_levels(pd.DatetimeIndex(table.index.levels[0]), level=0)
    full = pd.MultiIndex.from_product([dates, ids], names=["datetime", "order_book_id"])
    return table.reindex(full)


def compare_step_engine(result, clean, ic, by_date):
    """Largest differences where the definitions coincide."""
    from kestrium.analysis.assayer import ICAnalysis

    theirs = ic.rename(columns=lambda c: "P_{}".format(int(str(c).rstrip("D"))))
    theirs.index = pd.DatetimeIndex(theirs.index)
    # End to end: the engine compounds daily returns into forward returns, whose last bits differ
    # from the peer's price ratios; equal returns of the peer then rank apart.  The engine ran
    # ascending (q1 = lowest values), which turns the IC round.
    ours = -result["ic"].ic
    common = ours.index.intersection(theirs.index)
    ic_diff = (ours.loc[common] - theirs.loc[common]).abs().max().max()
    # The same IC computation on the peer's own forward returns.
    kernel_ic, _ = ICAnalysis()._calc_ic(peer_long_table(clean))
    kernel_diff = (kernel_ic.loc[common] - theirs.loc[common]).abs().max().max()
    # Our 1-day group return on date t is the peer's 1-day forward return of the groups of t - 1.
    cum = result["quantile"].quantile_returns["P_1"].unstack("tag")
    daily = (1 + cum).pct_change(fill_method=None).shift(-1)
    peer = by_date["1D"].unstack("factor_quantile")
    peer.index = pd.DatetimeIndex(peer.index)
    peer.columns = [f"q{q}" for q in peer.columns]
    dates = daily.index.intersection(peer.index)[:-1]
    mean_diff = (daily.loc[dates].mean() - peer.loc[dates].mean()).abs().max()
    return ic_diff, kernel_diff, mean_diff, len(common)


def neutralisation_section(factor, repeat, statsmodels_dates=60):
    """Times the neutralisation step and a statsmodels loop (on a slice of dates, scaled)."""
    import statsmodels.api as sm

    from kestrium.analysis.assayer import Neutralization, get_all_industry_category

    step = Neutralization(industry="citics_2019", style_factors="all")
    seconds, ours = best(lambda: step.process(factor), repeat)

    ids = list(factor.columns)
    style = norvane.get_style_factor_exposure(ids, factor.index[0], factor.index[-1], None)
    names = list(style.columns)
    wide = style.unstack("order_book_id").reindex(factor.index)
    category = get_all_industry_category("citics_2019").reindex(columns=ids, fill_value=-1)
    n_ind = int(category.to_numpy().max()) + 1
    rows = np.maximum(category.index.searchsorted(factor.index, side="right") - 1, 0)
    picked = np.linspace(0, len(factor) - 1, statsmodels_dates).astype(int)

    def statsmodels_loop():
        out = {}
        for t in picked:
            y = factor.iloc[t].to_numpy()
            if np.isnan(y).all():
                continue
            x = np.column_stack(
                [wide[n].reindex(columns=ids).iloc[t].to_numpy() for n in names]
                + [(category.iloc[rows[t]].to_numpy() == g).astype(float) for g in range(n_ind)]
            )
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                fit = sm.OLS(y, x, missing="drop", hasconst=False).fit()
            keep = ~(np.isnan(y) | np.isnan(x).any(axis=1))
            out[t] = (keep, fit.resid)
        return out

    sm_seconds, reference = best(statsmodels_loop, 1)
    worst = 0.0
    for t, (keep, resid) in reference.items():
        mine = ours.iloc[t].to_numpy()[keep]
        if len(resid):  # relative to the date's largest residual
            worst = max(worst, float(np.max(np.abs(mine - resid)) / np.max(np.abs(resid))))
    per_date = sm_seconds / max(len(reference), 1)
    return seconds, per_date * len(factor), worst, len(names), n_ind


def step_engine_report(factor, prices, repeat):
    """The step engine's section: every factor date has prices for the longest period after it."""
    factor = factor.iloc[: -max(PERIODS)]
    returns = prices.ffill().pct_change(fill_method=None)
    print(f"step engine: periods {PERIODS}, {QUANTILES} quantiles")
    peer = alphalens_run(factor, prices, PERIODS, repeat)
    if peer is None:
        engine_seconds, result = step_engine_section(factor, returns, repeat)
        print(f"step engine IC + quantile + turnover: {engine_seconds:.3f} s (alphalens not installed)")
    else:
        peer_seconds, clean, ic, by_date = peer
        # The peer drops rows without every forward return: give the engine the same rows.
        masked = clean["factor"].unstack().reindex(index=factor.index, columns=factor.columns)
        engine_seconds, result = step_engine_section(masked, returns, repeat)
        ic_diff, kernel_diff, mean_diff, dates = compare_step_engine(result, clean, ic, by_date)
        print(f"step engine IC + quantile + turnover: {engine_seconds:.3f} s")
        print(f"alphalens clean + IC + mean return by quantile + turnover: {peer_seconds:.3f} s")
        print(f"speed-up: {peer_seconds / engine_seconds:.1f}x")
        print(
            f"daily Spearman IC, {dates} dates: max |difference| {ic_diff:.2e} end to end (compounded vs price-ratio "
            f"forward returns), {kernel_diff:.2e} on the peer's forward returns"
        )
        print(
            f"mean 1-day return by quantile: max |difference| {mean_diff:.2e} (the engine cuts the factor's average "
            "ranks, the peer the factor values themselves)"
        )

    seconds, sm_estimate, worst, n_style, n_ind = neutralisation_section(factor, repeat)
    print(
        f"neutralisation ({n_style} style + {n_ind} industry regressors): {seconds:.3f} s; statsmodels loop (estimated from a "
        f"sample of dates): {sm_estimate:.1f} s; speed-up {sm_estimate / seconds:.0f}x; max residual difference relative to the date's largest {worst:.1e}"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    markets.add_market_option(parser)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    factor, prices = build_factor_table(markets.market_of(args))
    print(
        f"factor table: {factor.shape[0]} dates x {factor.shape[1]} instruments, daily sampling, {QUANTILES} quantiles, threads {os.cpu_count()}"
    )
    seconds, record, plain = one_call_section(factor, args.repeat)
    print(
        f"one-call factor_analysis (loading, pools, IC, groups, turnover, decay, industries): {seconds:.3f} s; "
        f"mean rank IC {record.ic.mean():.4f}"
    )
    peer = alphalens_one_day(factor, prices, max(1, args.repeat - 1))
    if peer is None:
        print("alphalens not installed")
    else:
        peer_seconds, peer_ic = peer
        print(f"alphalens clean + IC + mean return by quantile + turnover (1D): {peer_seconds:.3f} s")
        print(f"speed-up: {peer_seconds / seconds:.1f}x")
        dates, equal, median, worst = compare_ic(plain, peer_ic)
        print(
            f"daily Spearman IC on {dates} dates: {equal:.0%} equal within 1e-10, median |difference| {median:.1e}, "
            f"max {worst:.1e}"
        )
    step_engine_report(factor, prices, args.repeat)


if __name__ == "__main__":
    main()
