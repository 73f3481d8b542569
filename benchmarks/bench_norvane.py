"""Benchmark of the norvane data client: sample build time and size on disk (default size and
4000 stocks) and the time of large queries on the largest market built, or on the store --market names.

    PYTHONPATH=$PWD python benchmarks/bench_norvane.py [--stocks 300 4000] [--repeat 3] [--keep DIR] [--market PATH]
"""

import argparse
import os
import pathlib
import statistics
import sys
import tempfile
import time

import norvane
from norvane import sample


def timed(call, repeat):
    times = []
    for _ in range(repeat):
        started = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - started)
    return min(times), statistics.median(times), result


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--stocks", type=int, nargs="+", default=[sample.DEFAULT_STOCKS, 4000])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--keep", help="folder to keep the built stores in (default: a temporary folder)")
    parser.add_argument("--market", help="run the queries on this store (default: the largest one built)")
    args = parser.parse_args(argv)
    folder = pathlib.Path(args.keep or tempfile.mkdtemp(prefix="bench-norvane-"))
    folder.mkdir(parents=True, exist_ok=True)
    print(f"python {sys.version.split()[0]} | cores {os.cpu_count()}")
    print("{:>7} {:>10} {:>10} {:>12}".format("stocks", "build s", "size MB", "bar rows"))
    largest = None
    for stocks in args.stocks:
        path = folder / f"sample-{stocks}.duckdb"
        if path.exists():
            path.unlink()
        started = time.perf_counter()
        store = sample.build(path, stocks=stocks)
        seconds = time.perf_counter() - started
        rows = store.execute("SELECT count(*) FROM bars").fetchall()[0][0]
        store.close()
        print(f"{stocks:>7} {seconds:>10.1f} {path.stat().st_size / 1e6:>10.1f} {rows:>12,}")
        largest = path

    if args.market and not os.path.exists(args.market):
        raise SystemExit(f"no market at {args.market}")
    largest = pathlib.Path(args.market) if args.market else largest
    market = norvane.init(str(largest))
    ids = list(norvane.all_instruments("CS").order_book_id)
    days = norvane.get_trading_dates(sample.DEFAULT_START, sample.DEFAULT_END)
    start, end = days[len(days) - 1000], days[-1]
    print(
        f"\nqueries on {largest.name} ({len(ids)} stocks, {start.date()} .. "
        f"{end.date()}: 1000 trading days), best / median of {args.repeat}"
    )
    queries = [
        (
            "get_price close+volume post_volume long",
            lambda: market.get_price(
                ids, start, end, frequency="1d", adjust_type="post_volume", fields=["close", "volume"], expect_df=True
            ),
        ),
        ("get_price 7 fields post long", lambda: market.get_price(ids, start, end, expect_df=True)),
        ("get_price close post wide", lambda: market.get_price(ids, start, end, fields="close")),
        ("get_factor revenue (reported)", lambda: market.get_factor(ids, "revenue", start, end)),
        ("get_factor pe_ratio (derived)", lambda: market.get_factor(ids, "pe_ratio", start, end)),
        ("get_style_factor_exposure all", lambda: market.get_style_factor_exposure(ids, start, end)),
        (
            "index_components 000905 range",
            lambda: market.index_components("000905.XSHG", start_date=start, end_date=end),
        ),
        ("get_suspended_days one day", lambda: market.execute("get_suspended_days", ids, end, end)),
    ]
    for label, call in queries:
        best, median, result = timed(call, args.repeat)
        shape = getattr(result, "shape", None) or len(result)
        print(f"{label:<42} {best:>7.3f} s {median:>7.3f} s   {shape}")
    if not args.keep:
        for path in folder.iterdir():
            path.unlink()
        folder.rmdir()


if __name__ == "__main__":
    main()
