"""Cross-sectional rank of whole tables (kestrium.transect.rank, the kernel RANK evaluates with), on
tables of the value kinds the 101 alphas rank: prices in cents (many ties), daily returns (both signs,
zeros), ranks of ranks (fractions k/n) and rolling correlations (in [-1, 1], with NaN).  Tables are
dates x instruments, stored column by column as the engine keeps them.  Prints the best of
--repeat runs per kind and shape; the host's other load shows in the spread, so compare trees by
alternating runs.

    PYTHONPATH=$PWD python benchmarks/bench_rank.py [--rows 261 500] [--cols 4000] [--repeat 15]
                                                     [--method average] [--descending]
"""

import argparse

import numpy as np
import pandas as pd

from kestrium.transect import rank
from timing import best


def value_tables(rows, cols, seed=0):
    rng = np.random.default_rng(seed)
    level = np.exp(rng.normal(2.5, 1.0, size=cols))
    steps = rng.normal(0.0, 0.02, size=(rows + 1, cols))
    steps[rng.random(steps.shape) < 0.03] = 0.0  # suspended or unchanged
    prices = np.round(level * np.exp(np.cumsum(steps, axis=0)), 2)
    returns = prices[1:] / prices[:-1] - 1.0
    prices = prices[1:]
    first = pd.DataFrame(returns).rank(axis=1, pct=True).to_numpy()
    ranks = pd.DataFrame(first * np.sign(returns)).rank(axis=1, pct=True).to_numpy()
    correlations = np.tanh(rng.normal(0.0, 0.5, size=(rows, cols)))
    correlations[rng.random((rows, cols)) < 0.1] = np.nan
    correlations[:, : cols // 20] = np.nan  # instruments without enough history
    kinds = {"prices": prices, "returns": returns, "ranks of ranks": ranks, "correlations": correlations}
    index = pd.date_range("2020-01-01", periods=rows, freq="B", name="date")
    columns = [f"{i:06d}.XSHE" for i in range(cols)]
    return {name: pd.DataFrame(np.asfortranarray(v), index=index, columns=columns) for name, v in kinds.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, nargs="+", default=[261, 500])
    parser.add_argument("--cols", type=int, default=4000)
    parser.add_argument("--repeat", type=int, default=15)
    parser.add_argument("--method", default="average")
    parser.add_argument("--descending", action="store_true")
    args = parser.parse_args()
    for rows in args.rows:
        total = 0.0
        for name, table in value_tables(rows, args.cols).items():
            seconds, _ = best(lambda: rank(table, method=args.method, ascending=not args.descending), args.repeat)
            total += seconds
            print(
                f"{rows} x {args.cols} {name:15s} {seconds * 1e3:8.2f} ms  {seconds * 1e9 / table.size:6.2f} ns/value"
            )
        print(f"{rows} x {args.cols} {'all kinds':15s} {total * 1e3:8.2f} ms")


if __name__ == "__main__":
    main()
