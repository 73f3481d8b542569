"""Per-call cost of the data client's long daily-bar answers, as execute_factor meets them.

    PYTHONPATH=$PWD python benchmarks/bench_bar_answers.py [--market PATH] [--repeat 3] [--no-alphas]

On the market of bench_alphas (by default the 4000-stock sample market, built once into
benchmarks/out/; the 521 trading days up to 2024-03-29), the best single call of 10 x --repeat
(the 101-alpha pass: the best of --repeat passes):

* a warm get_price(expect_df=True) of 4000 ids over ~520 days, 2 and 6 fields;
* the same over a range not asked before (the range's row selection is built);
* get_trading_dates over 520 days;
* execute_factor(Factor('close')) over 4000 ids and 261 days;
* the 101 alphas (engine only, 261 days) with the time spent inside norvane.get_price.
"""

import argparse
import os
import sys
import time
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [ROOT, os.path.join(ROOT, "tests"), HERE]

import bench_alphas  # noqa: E402
import markets  # noqa: E402
import norvane  # noqa: E402
from timing import best  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    markets.add_market_option(parser)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--no-alphas", action="store_true", help="skip the 101-alpha pass")
    args = parser.parse_args()
    warnings.simplefilter("ignore", RuntimeWarning)

    ids, dates = bench_alphas.open_market(markets.market_of(args), 261)
    market = norvane.current()
    start, end = dates[-520], dates[-1]
    print(f"market: {len(ids)} stocks; python {sys.version.split()[0]}; cores {os.cpu_count()}")

    def long_price(fields, first=start):
        return market.get_price(ids, first, end, adjust_type="post_volume", fields=fields, expect_df=True)

    two, six = ["close", "volume"], ["open", "close", "high", "low", "volume", "total_turnover"]
    long_price(six)  # reads the bars
    for label, fields in (("2 fields", two), ("6 fields", six)):
        rows = len(long_price(fields))
        seconds = best(lambda: long_price(fields), args.repeat * 10)[0]
        print(f"warm get_price long, 4000 ids x 520 days, {label}: {seconds * 1e3:.2f} ms ({rows:,} rows)")
    # New ranges: each call asks a start not asked before (the selection of the range is built).
    firsts = iter(dates[-519:-300])
    seconds = best(lambda: long_price(two, next(firsts)), args.repeat * 10)[0]
    print(f"get_price long over a new range, 2 fields: {seconds * 1e3:.2f} ms")
    seconds = best(lambda: market.get_trading_dates(start, end), args.repeat * 100)[0]
    print(f"get_trading_dates, 520 days: {seconds * 1e3:.3f} ms")

    from kestrium import Factor
    from kestrium.engine_v2 import execute_factor

    first261 = dates[-261]
    execute_factor(Factor("close"), ids, first261, end)
    seconds = best(lambda: execute_factor(Factor("close"), ids, first261, end), args.repeat * 5)[0]
    print(f"execute_factor(Factor('close')), 4000 ids x 261 days: {seconds * 1e3:.2f} ms")
    if args.no_alphas:
        return

    import contextlib
    import io

    with contextlib.redirect_stdout(io.StringIO()):
        import kestrium.formulary as formulary
    import alpha_oracle

    spent = []
    original = norvane.get_price

    def timed_get_price(*a, **k):
        began = time.perf_counter()
        try:
            return original(*a, **k)
        finally:
            spent.append(time.perf_counter() - began)

    execute_factor(formulary.alpha101, ids[:10], first261, end)
    norvane.get_price = timed_get_price
    try:
        results = []
        for _ in range(args.repeat):
            del spent[:]
            began = time.perf_counter()
            for number in alpha_oracle.NUMBERS:
                execute_factor(formulary.ALPHA_(number), ids, first261, end)
            results.append((time.perf_counter() - began, sum(spent), len(spent)))
    finally:
        norvane.get_price = original
    total, in_price, calls = min(results)
    print(
        f"101 alphas, 4000 ids x 261 days: {total:.2f} s, of which get_price "
        f"{in_price:.2f} s over {calls} calls ({in_price / calls * 1e3:.1f} ms each)"
    )


if __name__ == "__main__":
    main()
