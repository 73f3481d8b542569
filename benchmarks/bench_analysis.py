"""Analysis benchmark: the one-call factor analysis against alphalens on a 4000-stock market.

A 5-day reversal factor over ~1000 trading days of the 4000-stock sample market, daily sampling,
5 quantiles: `factor_analysis` (data loading, pools, preprocessing, IC, quantile returns,
turnover, IC decay, IC by industry, long-short curve) timed against alphalens'
get_clean_factor_and_forward_returns + factor_information_coefficient + mean_return_by_quantile +
quantile_turnover for the 1-day period on the same table (when alphalens-reloaded is installed),
with the daily Spearman IC compared where the definitions coincide (no winsorising, every listed
stock, the factor of the date itself).

Timings are the best of several runs (the machine may be shared).  Run:
    python benchmarks/bench_analysis.py [--market PATH] [--repeat N]
Build the market with `python -m norvane build-sample PATH --stocks 4000`.
"""
import argparse
import os
import time
import warnings

import pandas as pd

import norvane

MARKET = '/work/bench-data/market4000.duckdb'
START, END = '2019-01-02', '2023-01-31'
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
    """(factor, prices): a 5-day reversal factor and post-adjusted closes.

    The factor is blank where the stock is suspended or has no close on the date or the next one:
    the one-call analysis leaves suspended stocks out of its pools and the peer drops rows without
    a forward return, so both then measure the same cross-sections."""
    norvane.init(market)
    ids = norvane.all_instruments('CS').order_book_id.tolist()
    prices = norvane.get_price(ids, start, end, fields='close', expect_df=False)
    prices.index.name = 'date'
    factor = -(prices / prices.shift(5) - 1)
    suspended = norvane.client.get_client().execute('get_suspended_days', list(prices.columns), start, end)
    day_int = prices.index.year * 10000 + prices.index.month * 100 + prices.index.day
    blank = pd.DataFrame({oid: day_int.isin(suspended.get(oid, [])) for oid in prices.columns}, index=prices.index)
    blank |= prices.isna() | prices.shift(-1).isna()
    return factor.mask(blank).iloc[:-1], prices


def alphalens_one_day(factor, prices, repeat):
    """Times the peer's tear-sheet computations for the 1-day period; returns (seconds, ic) or None."""
    try:
        import alphalens.performance as perf
        from alphalens import utils
    except ImportError:
        return None

    def run():
        with warnings.catch_warnings():
            warnings.simplefilter('ignore')
            clean = utils.get_clean_factor_and_forward_returns(factor.stack(), prices, quantiles=QUANTILES,
                                                               periods=(1,), max_loss=1.0)
            ic = perf.factor_information_coefficient(clean)
            perf.mean_return_by_quantile(clean, by_date=True, demeaned=False)
            pd.concat([perf.quantile_turnover(clean['factor_quantile'], q, 1) for q in range(1, QUANTILES + 1)],
                      axis=1)
        return ic

    return best_of(repeat, run)


def one_call_section(factor, repeat):
    """Times factor_analysis with daily sampling; returns (seconds, record, record for the IC check)."""
    from kestrium.analysis.almanac import AnalysisDataSource
    from kestrium.analysis.appraisal import factor_analysis

    def run():
        return factor_analysis(factor.copy(), AnalysisDataSource(), 1, quantile=QUANTILES, end_date=factor.index[-1],
                               benchmark='000300.XSHG')

    seconds, record = best_of(repeat, run)
    # the peer's definitions: no winsorising, factor of the date itself, raw sign, every listed stock
    plain = factor_analysis(factor.copy(), AnalysisDataSource(), 1, shift=0, winzorization='none',
                            ascending=False, include_st=True, include_new=True, end_date=factor.index[-1])
    return seconds, record, plain


def compare_ic(plain, peer_ic):
    theirs = peer_ic.iloc[:, 0]
    theirs.index = pd.DatetimeIndex(theirs.index)
    common = plain.ic.index.intersection(theirs.index)
    diff = (plain.ic.loc[common] - theirs.loc[common]).abs()
    return len(common), float((diff < 1e-10).mean()), float(diff.median()), float(diff.max())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--market', default=MARKET)
    parser.add_argument('--repeat', type=int, default=3)
    args = parser.parse_args()
    if not os.path.exists(args.market):
        print(f'no market at {args.market}: build it with python -m norvane build-sample PATH --stocks 4000')
        return
    factor, prices = build_factor_table(args.market)
    print(f'factor table: {factor.shape[0]} dates x {factor.shape[1]} instruments, daily sampling, {QUANTILES} quantiles, threads {os.cpu_count()}')
    seconds, record, plain = one_call_section(factor, args.repeat)
    print(f'one-call factor_analysis (loading, pools, IC, groups, turnover, decay, industries): {seconds:.3f} s; '
          f'mean rank IC {record.ic.mean():.4f}')
    peer = alphalens_one_day(factor, prices, max(1, args.repeat - 1))
    if peer is None:
        print('alphalens not installed')
        return
    peer_seconds, peer_ic = peer
    print(f'alphalens clean + IC + mean return by quantile + turnover (1D): {peer_seconds:.3f} s')
    print(f'speed-up: {peer_seconds / seconds:.1f}x')
    dates, equal, median, worst = compare_ic(plain, peer_ic)
    print(f'daily Spearman IC on {dates} dates: {equal:.0%} equal within 1e-10, median |difference| {median:.1e}, max {worst:.1e}')


if __name__ == '__main__':
    main()
