"""The 101 alphas through execute_factor, beside pandas evaluations of the same formulas.

    python benchmarks/bench_alphas.py [--market PATH] [--stocks 4000] [--days 261]
                                      [--reference-stocks N] [--plain-stocks 150] [--alphas 1,2,...]
                                      [--check] [--threads 1,2,4,8] [--engine-only] [--sum N]
                                      [--without-bar-block]

Runs on the store --market names, by default on the sample market of --stocks stocks (built once
into benchmarks/out/), and times each alpha three ways over the --days trading days up to
2024-03-29, with enough history before them for the longest look-back:

* engine:    execute_factor over all stocks (data loading included);
* reference: the pandas reference of tests/alpha_oracle.py, window operators reduced for a block
             of instruments at once, over --reference-stocks stocks (default: all);
* plain:     the same reference with every window operator run as plain pandas code would,
             a rolling(...).apply per instrument, over --plain-stocks stocks.

--threads repeats the engine's run of every alpha with KESTRIUM_THREADS set to each count;
--engine-only skips the pandas evaluations; --sum N evaluates instead the sum of the first N
alphas as one expression and prints its time and the process's peak memory (run it in a fresh
process: the peak is the process's); --without-bar-block hides the data client's optional
bar_block, so the engine reads the bars through get_price, as with a client that lacks it.

The pandas timings exclude loading the data (the tables are fetched once beforehand).  Sizes
differ, so ratios compare the cost per evaluated cell (stock x day).  --check also evaluates the
engine on the plain-size subset and counts the cells that differ from the reference.
"""

import argparse
import contextlib
import io
import os
import resource
import sys
import time
import warnings

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [ROOT, os.path.join(ROOT, "tests")]

import alpha_oracle  # noqa: E402
import markets  # noqa: E402
import norvane  # noqa: E402
from kestrium.engine_v2 import execute_factor  # noqa: E402

MARKET_END = "2024-03-29"
LOOKBACK_MARGIN = 260  # trading days of history before the evaluated range (longest look-back: 251)


def open_market(path, days):
    """(ids, trading days): the market's common stocks and its last `days` trading days up to
    MARKET_END with the look-back margin before them."""
    norvane.init(path, today=MARKET_END)
    ids = sorted(norvane.all_instruments("CS").order_book_id)
    calendar = pd.DatetimeIndex(norvane.get_trading_dates("2005-01-01", MARKET_END))
    if len(calendar) < days + LOOKBACK_MARGIN:
        raise SystemExit(f"{path}: {len(calendar)} trading days up to {MARKET_END}, {days + LOOKBACK_MARGIN} needed")
    return ids, calendar[-(days + LOOKBACK_MARGIN) :]


def load_tables(ids, first, end):
    """Wide post-adjusted bars (volumes adjusted too, as the engine loads them), market caps and industries of `ids` from `first` to `end`."""
    fields = ["open", "close", "high", "low", "volume", "total_turnover"]
    dates = pd.DatetimeIndex(norvane.get_trading_dates(first, end))
    bars = norvane.get_price(ids, first, end, fields=fields, adjust_type="post_volume", expect_df=True)
    tables = {f: bars[f].unstack("order_book_id").reindex(index=dates, columns=ids) for f in fields}
    caps = norvane.get_factor(ids, "market_cap", first, end, expect_df=True)
    market_cap = caps["market_cap"].unstack("order_book_id").reindex(index=dates, columns=ids)
    industry = norvane.get_instrument_industry(ids, source="citics_2019", date=end)["first_industry_name"]
    return tables, market_cap, industry.dropna().to_dict()


def reference_timings(numbers, formulary, tables, market_cap, industries, dates, days, plain):
    """Seconds per alpha for the pandas reference over the load range that alpha needs."""
    timings, results = {}, {}
    start = len(dates) - days
    for number in numbers:
        first = dates[start - formulary.ALPHA_(number).shift]
        window = {name: table.loc[first:] for name, table in tables.items()}
        began = time.perf_counter()
        namespace = alpha_oracle.alpha_namespace(window, market_cap.loc[first:], industries, plain=plain)
        results[number] = alpha_oracle.evaluate(number, namespace).iloc[-days:]
        timings[number] = time.perf_counter() - began
    return timings, results


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    markets.add_market_option(parser)
    parser.add_argument("--stocks", type=int, default=4000, help="size of the sample market built without --market")
    parser.add_argument("--days", type=int, default=261)
    parser.add_argument("--reference-stocks", type=int, default=None)
    parser.add_argument("--plain-stocks", type=int, default=150)
    parser.add_argument("--alphas", default=None, help="comma-separated numbers (default: all 101)")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--threads", default=None, help="comma-separated worker counts for the engine")
    parser.add_argument("--engine-only", action="store_true")
    parser.add_argument("--sum", type=int, default=None, help="evaluate the sum of the first N alphas")
    parser.add_argument("--without-bar-block", action="store_true", help="hide the client's bar_block")
    args = parser.parse_args()
    if args.without_bar_block:
        del norvane.bar_block
    numbers = [int(n) for n in args.alphas.split(",")] if args.alphas else list(alpha_oracle.NUMBERS)
    warnings.simplefilter("ignore", RuntimeWarning)

    ids, dates = open_market(markets.market_of(args, args.stocks, args.seed), args.days)
    start, end = dates[-args.days], dates[-1]
    with contextlib.redirect_stdout(io.StringIO()):
        import kestrium.formulary as formulary
    print(f"market: {len(ids)} stocks, evaluating {args.days} trading days {start:%Y-%m-%d} .. {end:%Y-%m-%d}")

    if args.sum:
        expression = formulary.ALPHA_(numbers[0])
        for number in numbers[1 : args.sum]:
            expression = expression + formulary.ALPHA_(number)
        began = time.perf_counter()
        execute_factor(expression, ids, start, end)
        seconds = time.perf_counter() - began
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024**2
        print(f"sum of {args.sum} alphas: {seconds:.2f} s, peak memory of the process {peak:.2f} GB")
        return

    # Engine: every alpha over every stock, data loading included.
    execute_factor(formulary.alpha101, ids[:10], start, end)  # starts pools, warms caches

    def cpu_seconds():
        usage = resource.getrusage(resource.RUSAGE_SELF)
        return usage.ru_utime + usage.ru_stime

    def run_engine():
        timings = {}
        cpu = cpu_seconds()
        for number in numbers:
            began = time.perf_counter()
            execute_factor(formulary.ALPHA_(number), ids, start, end)
            timings[number] = time.perf_counter() - began
        return timings, cpu_seconds() - cpu

    if args.threads:
        # The first pass reads the bars into the data client's cache: every count then finds them there.
        run_engine()
        for count in args.threads.split(","):
            os.environ["KESTRIUM_THREADS"] = count
            timings, cpu = run_engine()
            print(
                f"KESTRIUM_THREADS={count:>2}: all {len(numbers)} alphas "
                f"{sum(timings.values()):.3f} s ({cpu:.1f} s of CPU time)"
            )
        del os.environ["KESTRIUM_THREADS"]
    engine, cpu = run_engine()
    print(
        f"engine: all {len(numbers)} alphas {sum(engine.values()):.3f} s, loading "
        f"included ({cpu:.1f} s of CPU time); load average {os.getloadavg()[0]:.1f}; "
        f"peak memory of the process {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024**2:.2f} GB"
    )
    if args.engine_only:
        return

    sizes = {"engine": len(ids)}
    reference_ids = ids[: args.reference_stocks] if args.reference_stocks else ids
    plain_ids = ids[: args.plain_stocks]
    tables, market_cap, industries = load_tables(reference_ids, dates[0], end)
    sizes["reference"] = len(reference_ids)
    reference, _ = reference_timings(numbers, formulary, tables, market_cap, industries, dates, args.days, False)
    sizes["plain"] = len(plain_ids)
    plain_tables = {name: table[plain_ids] for name, table in tables.items()}
    plain, plain_values = reference_timings(
        numbers, formulary, plain_tables, market_cap[plain_ids], industries, dates, args.days, True
    )

    def per_cell(seconds, kind):
        return seconds / (sizes[kind] * args.days) if sizes[kind] else float("nan")  # nan: not measured

    print()
    print(
        "{:>8} {:>10} {:>12} {:>9} {:>11} {:>9}".format("alpha", "engine s", "reference s", "ratio", "plain s", "ratio")
    )
    for number in numbers:
        print(
            "{:>8} {:>10.4f} {:>12.3f} {:>8.0f}x {:>11.3f} {:>8.0f}x".format(
                f"{number:03}",
                engine[number],
                reference[number],
                per_cell(reference[number], "reference") / per_cell(engine[number], "engine"),
                plain[number],
                per_cell(plain[number], "plain") / per_cell(engine[number], "engine"),
            )
        )
    total = {name: sum(t.values()) for name, t in (("engine", engine), ("reference", reference), ("plain", plain))}
    print(
        "{:>8} {:>10.3f} {:>12.2f} {:>8.0f}x {:>11.2f} {:>8.0f}x".format(
            "total",
            total["engine"],
            total["reference"],
            per_cell(total["reference"], "reference") / per_cell(total["engine"], "engine"),
            total["plain"],
            per_cell(total["plain"], "plain") / per_cell(total["engine"], "engine"),
        )
    )
    print(
        "sizes (stocks x {} days): engine {}, reference {}, plain {}".format(
            args.days, sizes["engine"], sizes["reference"], sizes["plain"]
        )
    )

    if args.check:
        inexact = 0
        for number in numbers:
            got = execute_factor(formulary.ALPHA_(number), plain_ids, start, end).to_numpy(dtype=float)
            want = plain_values[number].to_numpy(dtype=float)
            same = (got == want) | (np.isnan(got) & np.isnan(want))
            close = same | np.isclose(got, want, rtol=1e-9, atol=1e-12)
            if not same.all():
                inexact += 1
                print(
                    f"alpha{number:03}: of {same.size} cells {(~same).sum()} "
                    f"differ, {(~close).sum()} beyond a relative 1e-9"
                )
        print(
            f"check: {len(numbers) - inexact} of {len(numbers)} alphas "
            f"bit-identical to the reference on {len(plain_ids)} stocks"
        )


if __name__ == "__main__":
    main()
