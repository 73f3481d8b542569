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
    path = os.path.join(CACHE, f"sample-{stocks}-seed{seed}-v{sample.SAMPLE_VERSION}.duckdb")
    if not os.path.exists(path):
        os.makedirs(CACHE, exist_ok=True)
        print(f"building the sample market of {stocks} stocks into {path} (once) ...", flush=True)
        began = time.perf_counter()
        sample.build(path, stocks=stocks, seed=seed).close()
        print(f"built in {time.perf_counter() - began:.1f} s", flush=True)
    return path


def add_market_option(parser):
    parser.add_argument(
        "--market",
        help=(
            f"a norvane store to run on (default: the {STOCKS}-stock "
            f"sample market, built once into {os.path.relpath(CACHE)})"
        ),
    )


def market_of(args, stocks=STOCKS, seed=sample.DEFAULT_SEED):
    """The store --market names, else the sample market of `stocks` stocks (built when missing)."""
    if args.market:
        if not os.path.exists(args.market):
            raise SystemExit(f"no market at {args.market}")
        return args.market
    return sample_market(stocks, seed)
