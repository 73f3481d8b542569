"""Times the rolling-window kernels against pandas rolling windows.

Data: DAYS x INSTRUMENTS float64 prices (default 4000 x 1000) in a column-major matrix, a few NaN.
Our side calls each kernel once per instrument column, as the evaluation engine does; pandas runs
its rolling operation over the whole table (its fastest form).  Where pandas has no built-in, its
side is ``rolling(...).apply(f, raw=True)``; that is slow, so it runs on APPLY_COLUMNS columns and
is scaled to the full table (marked ``*``).

    python benchmarks/bench_rolling.py [--days 4000] [--instruments 1000] [--window 20]
"""

import argparse

import numpy as np
import pandas as pd

from kestrium import rolling as r
from timing import best

APPLY_COLUMNS = 25


def per_column(kernel, matrix, window):
    columns = [matrix[:, j] for j in range(matrix.shape[1])]
    return lambda: [kernel(c, window) for c in columns]


def per_column_pair(kernel, a, b, window):
    pairs = [(a[:, j], b[:, j]) for j in range(a.shape[1])]
    return lambda: [kernel(window, x, y) for x, y in pairs]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--days", type=int, default=4000)
    parser.add_argument("--instruments", type=int, default=1000)
    parser.add_argument("--window", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    n, days, width = args.window, args.days, args.instruments

    rng = np.random.default_rng(0)
    close = np.asfortranarray(100 * np.exp(np.cumsum(rng.standard_normal((days, width)) * 0.02, axis=0)))
    volume = np.asfortranarray(rng.lognormal(10, 1, (days, width)))
    close[rng.integers(0, days, 200), rng.integers(0, width, 200)] = np.nan
    df, dv = pd.DataFrame(close), pd.DataFrame(volume)
    sub = df.iloc[:, :APPLY_COLUMNS]
    scale = width / APPLY_COLUMNS

    positions = np.arange(n, dtype=float)
    centred = positions - positions.mean()
    alpha = 2.0 / (n + 1)
    ema_w = (1.0 - alpha) ** np.arange(n - 1, -1, -1.0) * alpha
    wma_w = (2 * np.arange(1, n + 1)) / (n * (n + 1))

    def applied(f):
        return lambda: sub.rolling(n).apply(f, raw=True)

    # (kernel name, ours, pandas, pandas uses apply)
    cases = [
        ("count", per_column(r.count, close, n), lambda: (df != 0).rolling(n).sum(), False),
        ("sum", per_column(r.sum, close, n), lambda: df.rolling(n).sum(), False),
        ("ma", per_column(r.ma, close, n), lambda: df.rolling(n).mean(), False),
        ("std", per_column(r.std, close, n), lambda: df.rolling(n).std(ddof=0), False),
        ("var", per_column(r.var, close, n), lambda: df.rolling(n).var(ddof=0), False),
        ("ts_min", per_column(r.ts_min, close, n), lambda: df.rolling(n).min(), False),
        ("ts_max", per_column(r.ts_max, close, n), lambda: df.rolling(n).max(), False),
        (
            "zscore",
            per_column(r.zscore, close, n),
            lambda: (df - df.rolling(n).mean()) / df.rolling(n).std(ddof=0),
            False,
        ),
        ("ts_rank", per_column(r.ts_rank, close, n), lambda: df.rolling(n).rank(), False),
        ("skew", per_column(r.skew, close, n), lambda: df.rolling(n).skew(), False),
        ("kurt", per_column(r.kurt, close, n), lambda: df.rolling(n).kurt(), False),
        ("covariance", per_column_pair(r.covariance, close, volume, n), lambda: df.rolling(n).cov(dv, ddof=0), False),
        ("correlation", per_column_pair(r.correlation, close, volume, n), lambda: df.rolling(n).corr(dv), False),
        (
            "regression",
            per_column_pair(r.regression, volume, close, n),
            lambda: dv.rolling(n).cov(df, ddof=0) / dv.rolling(n).var(ddof=0),
            False,
        ),
        ("product", per_column(r.product, close, n), applied(np.prod), True),
        ("avedev", per_column(r.avedev, close, n), applied(lambda v: np.mean(np.abs(v - v.mean()))), True),
        ("ts_argmax", per_column(r.ts_argmax, close, n), applied(np.argmax), True),
        ("ts_argmin", per_column(r.ts_argmin, close, n), applied(np.argmin), True),
        ("ema", per_column(r.ema, close, n), applied(lambda v: v @ ema_w), True),
        ("wma", per_column(r.wma, close, n), applied(lambda v: v @ wma_w), True),
        ("slope", per_column(r.slope, close, n), applied(lambda v: v @ centred), True),
    ]

    print(f"{days} days x {width} instruments, window {n}, best of {args.repeat}")
    print(f"{'kernel':<12}{'kestrium s':>12}{'pandas s':>12}{'pandas/ours':>13}")
    total_ours = total_pandas = 0.0
    for name, ours, theirs, uses_apply in cases:
        t_ours, _ = best(ours, args.repeat)
        t_theirs = best(theirs, 1 if uses_apply else args.repeat)[0] * (scale if uses_apply else 1.0)
        total_ours += t_ours
        total_pandas += t_theirs
        mark = "*" if uses_apply else " "
        print(f"{name:<12}{t_ours:>12.4f}{t_theirs:>11.3f}{mark}{t_theirs / t_ours:>13.1f}")
    print(f"{'total':<12}{total_ours:>12.4f}{total_pandas:>12.3f}{total_pandas / total_ours:>13.1f}")
    print(f"* rolling().apply(raw=True) on {APPLY_COLUMNS} columns, scaled to {width}")


if __name__ == "__main__":
    main()
