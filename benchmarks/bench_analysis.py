"""Analysis benchmark: the step engine against alphalens on a 4000-stock market.

A 5-day reversal factor over ~1000 trading days of the 4000-stock sample market, periods 1/5/10 and
5 quantiles:
- the step engine's IC, quantile-return and turnover analysis, timed against alphalens'
  get_clean_factor_and_forward_returns + factor_information_coefficient + mean_return_by_quantile +
  quantile_turnover on the same table (when alphalens-reloaded is installed), with the values
  compared where the definitions coincide (daily Spearman IC per period, mean 1-day return by
  quantile);
- the neutralisation step (industry + 10 style factors, one least-squares fit per date) against a
  statsmodels OLS loop over the dates, residuals compared.

Timings are the best of several runs (the machine may be shared).  Run:
    python benchmarks/bench_analysis.py [--market PATH] [--repeat N]
Build the market with `python -m norvane build-sample PATH --stocks 4000`.
"""
import argparse
import os
import time
import warnings

import numpy as np
import pandas as pd

import norvane

MARKET = '/work/bench-data/market4000.duckdb'
START, END = '2019-01-02', '2023-01-31'
PERIODS = (1, 5, 10)
QUANTILES = 5


def best_of(repeat, fn):
    """The shortest of `repeat` timed calls, and the last result."""
    best, result = float('inf'), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def build_factor_table(market=MARKET, start=START, end=END):
    """(factor, prices, returns): a 5-day reversal factor, post-adjusted closes and daily returns."""
    norvane.init(market)
    ids = norvane.all_instruments('CS').order_book_id.tolist()
    prices = norvane.get_price(ids, start, end, fields='close', expect_df=False)
    prices.index.name = 'date'
    factor = -(prices / prices.shift(5) - 1)
    factor = factor.iloc[:-max(PERIODS)]      # every factor date has forward prices
    returns = prices.ffill().pct_change(fill_method=None)
    return factor, prices, returns


def alphalens_section(factor, prices, repeat):
    """Times the peer's pipeline; returns (seconds, clean factor, ic, mean return by quantile by date)."""
    try:
        import alphalens.performance as perf
        from alphalens import utils
    except ImportError:
        return None

    def run():
        with warnings.catch_warnings():
            warnings.simplefilter('ignore')
            clean = utils.get_clean_factor_and_forward_returns(factor.stack(), prices, quantiles=QUANTILES,
                                                               periods=PERIODS, max_loss=1.0)
            ic = perf.factor_information_coefficient(clean)
            by_date, _ = perf.mean_return_by_quantile(clean, by_date=True, demeaned=False)
            turnover = {p: pd.concat([perf.quantile_turnover(clean['factor_quantile'], q, p)
                                      for q in range(1, QUANTILES + 1)], axis=1) for p in PERIODS}
        return clean, ic, by_date, turnover

    seconds, (clean, ic, by_date, _) = best_of(repeat, run)
    return seconds, clean, ic, by_date


def step_engine_section(factor, returns, repeat):
    """Times the step engine's IC and quantile (returns and turnover) analysis."""
    from kestrium.analysis.assayer import (
        FactorAnalysisEngine,
        ICAnalysis,
        QuantileReturnAnalysis,
    )

    def run():
        engine = FactorAnalysisEngine()
        engine.append(('ic', ICAnalysis()))
        engine.append(('quantile', QuantileReturnAnalysis(QUANTILES)))
        return engine.analysis(factor, returns, ascending=True, periods=list(PERIODS))

    return best_of(repeat, run)


def peer_long_table(clean):
    """The peer's forward returns and factor as a long factor table (every date x instrument)."""
    table = clean[[f'{p}D' for p in PERIODS] + ['factor']]
    table.columns = [f'P_{p}' for p in PERIODS] + ['factor']
    dates = pd.DatetimeIndex(table.index.get_level_values(0).unique(), name='datetime')
    ids = table.index.get_level_values(1).unique()
    table.index = table.index.set_levels(pd.DatetimeIndex(table.index.levels[0]), level=0)
    full = pd.MultiIndex.from_product([dates, ids], names=['datetime', 'order_book_id'])
    return table.reindex(full)


def compare_with_alphalens(result, clean, ic, by_date):
    """Largest differences where the definitions coincide."""
    from kestrium.analysis.assayer import ICAnalysis
    theirs = ic.rename(columns=lambda c: 'P_{}'.format(int(str(c).rstrip('D'))))
    theirs.index = pd.DatetimeIndex(theirs.index)
    # End to end: the engine compounds daily returns into forward returns, whose last bits differ
    # from the peer's price ratios; equal returns of the peer then rank apart.  The engine ran
    # ascending (q1 = lowest values), which turns the IC round.
    ours = -result['ic'].ic
    common = ours.index.intersection(theirs.index)
    ic_diff = (ours.loc[common] - theirs.loc[common]).abs().max().max()
    # The same IC computation on the peer's own forward returns.
    kernel_ic, _ = ICAnalysis()._calc_ic(peer_long_table(clean))
    kernel_diff = (kernel_ic.loc[common] - theirs.loc[common]).abs().max().max()
    # Our 1-day group return on date t is the peer's 1-day forward return of the groups of t - 1.
    cum = result['quantile'].quantile_returns['P_1'].unstack('tag')
    daily = (1 + cum).pct_change(fill_method=None).shift(-1)
    peer = by_date['1D'].unstack('factor_quantile')
    peer.index = pd.DatetimeIndex(peer.index)
    peer.columns = [f'q{q}' for q in peer.columns]
    dates = daily.index.intersection(peer.index)[:-1]
    mean_diff = (daily.loc[dates].mean() - peer.loc[dates].mean()).abs().max()
    return ic_diff, kernel_diff, mean_diff, len(common)


def neutralisation_section(factor, repeat, statsmodels_dates=60):
    """Times the neutralisation step and a statsmodels loop (on a slice of dates, scaled)."""
    import statsmodels.api as sm
    from kestrium.analysis.assayer import Neutralization, get_all_industry_category

    step = Neutralization(industry='citics_2019', style_factors='all')
    seconds, ours = best_of(repeat, lambda: step.process(factor))

    ids = list(factor.columns)
    style = norvane.get_style_factor_exposure(ids, factor.index[0], factor.index[-1], None)
    names = list(style.columns)
    wide = style.unstack('order_book_id').reindex(factor.index)
    category = get_all_industry_category('citics_2019').reindex(columns=ids, fill_value=-1)
    n_ind = int(category.to_numpy().max()) + 1
    rows = np.maximum(category.index.searchsorted(factor.index, side='right') - 1, 0)
    picked = np.linspace(0, len(factor) - 1, statsmodels_dates).astype(int)

    def statsmodels_loop():
        out = {}
        for t in picked:
            y = factor.iloc[t].to_numpy()
            if np.isnan(y).all():
                continue
            x = np.column_stack([wide[n].reindex(columns=ids).iloc[t].to_numpy() for n in names] +
                                [(category.iloc[rows[t]].to_numpy() == g).astype(float) for g in range(n_ind)])
            with warnings.catch_warnings():
                warnings.simplefilter('ignore')
                fit = sm.OLS(y, x, missing='drop', hasconst=False).fit()
            keep = ~(np.isnan(y) | np.isnan(x).any(axis=1))
            out[t] = (keep, fit.resid)
        return out

    sm_seconds, reference = best_of(1, statsmodels_loop)
    worst = 0.0
    for t, (keep, resid) in reference.items():
        mine = ours.iloc[t].to_numpy()[keep]
        if len(resid):   # relative to the date's largest residual
            worst = max(worst, float(np.max(np.abs(mine - resid)) / np.max(np.abs(resid))))
    per_date = sm_seconds / max(len(reference), 1)
    return seconds, per_date * len(factor), worst, len(names), n_ind


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--market', default=MARKET)
    parser.add_argument('--repeat', type=int, default=3)
    args = parser.parse_args()
    if not os.path.exists(args.market):
        print(f'no market at {args.market}: build it with python -m norvane build-sample PATH --stocks 4000')
        return

    factor, prices, returns = build_factor_table(args.market)
    print(f'factor table: {factor.shape[0]} dates x {factor.shape[1]} instruments, periods {PERIODS}, {QUANTILES} quantiles, threads {os.cpu_count()}')

    peer = alphalens_section(factor, prices, args.repeat)
    if peer is None:
        engine_seconds, result = step_engine_section(factor, returns, args.repeat)
        print(f'step engine IC + quantile + turnover: {engine_seconds:.3f} s (alphalens not installed)')
    else:
        peer_seconds, clean, ic, by_date = peer
        # The peer drops rows without every forward return: give the engine the same rows.
        masked = clean['factor'].unstack().reindex(index=factor.index, columns=factor.columns)
        engine_seconds, result = step_engine_section(masked, returns, args.repeat)
        ic_diff, kernel_diff, mean_diff, dates = compare_with_alphalens(result, clean, ic, by_date)
        print(f'step engine IC + quantile + turnover: {engine_seconds:.3f} s')
        print(f'alphalens clean + IC + mean return by quantile + turnover: {peer_seconds:.3f} s')
        print(f'speed-up: {peer_seconds / engine_seconds:.1f}x')
        print(f'daily Spearman IC, {dates} dates: max |difference| {ic_diff:.2e} end to end (compounded vs price-ratio '
              f'forward returns), {kernel_diff:.2e} on the peer\'s forward returns')
        print(f'mean 1-day return by quantile: max |difference| {mean_diff:.2e} (groups of equal factor values: the engine '
              'ranks ties apart, the peer bins them together)')

    seconds, sm_estimate, worst, n_style, n_ind = neutralisation_section(factor, args.repeat)
    print(f'neutralisation ({n_style} style + {n_ind} industry regressors): {seconds:.3f} s; statsmodels loop (estimated from a '
          f'sample of dates): {sm_estimate:.1f} s; speed-up {sm_estimate / seconds:.0f}x; max residual difference relative to the date\'s largest {worst:.1e}')


if __name__ == '__main__':
    main()
