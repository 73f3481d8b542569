"""The market the benchmarks run on: a store given with --market, or by default the 4000-stock sample
market, built on first use into benchmarks/out/ (about a minute) and reused by every later run."""

import os
import time

from norvane import sample

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.path.join(HERE, "out")
STOCKS = 4000


def sample_market(stocks=STOCKS, seed=sample.DEFAULT_SEED):
    """Path of the sample market of `stocks` stocks over the sample's default range, built once into
    the cache folder (the build is atomic: an interrupted one leaves nothing behind)."""
    path = os.path.join(CACHE, "sample-{}-seed{}-v{}.duckdb".format(stocks, seed, sample.SAMPLE_VERSION))
    if not os.path.exists(path):
        os.makedirs(CACHE, exist_ok=True)
        print("building the sample market of {} stocks into {} (once) ...".format(stocks, path), flush=True)
        began = time.perf_counter()
        sample.build(path, stocks=stocks, seed=seed).close()
        print("built in {:.1f} s".format(time.perf_counter() - began), flush=True)
    return path


def add_market_option(parser):
    parser.add_argument(
        "--market",
        help="a norvane store to run on (default: the {}-stock sample market, built once into {})".format(
            STOCKS, os.path.relpath(CACHE)
        ),
    )


def market_of(args, stocks=STOCKS, seed=sample.DEFAULT_SEED):
    """The store --market names, else the sample market of `stocks` stocks (built when missing)."""
    if args.market:
        if not os.path.exists(args.market):
            raise SystemExit("no market at {}".format(args.market))
        return args.market
    return sample_market(stocks, seed)
