"""Evaluation benchmark: execute_factor against the same computation in plain pandas/numpy.

The store --market names, by default the sample market of --stocks stocks (4000; built once into
benchmarks/out/), 500 requested trading days up to 2024-12-31.  For each expression of the suite:
  * engine: execute_factor end to end, its first (cold) call and the best of --repeat, the
    best split into loading (the workspace:
    data-client requests, pivoting, pool loads) and computing (the evaluation on a loaded
    workspace, with the final masking and cut);
  * pandas: the same values computed with pandas/numpy from the same loaded data (the long
    answer of the data client), each instrument's time series taken over its own trading days
    as the engine does;
  * the largest difference between the two tables (a correctness check of the baseline).
Loading is also set beside what pandas needs to read the same store into wide tables (the data
client's long answer unstacked per field).

The whole suite runs --rounds times, each round on a new client with the expressions built
afresh: every round's first calls are cold (nothing the client or the engine keeps between calls
is there for them).  As for every other figure, the least disturbed round counts (a shared
machine slows some rounds down); the median round is printed beside it.

    PYTHONPATH=$PWD python benchmarks/bench_engine.py [--market PATH] [--stocks 4000] [--days 500] [--repeat 5]
                                                       [--rounds 3]
"""

import argparse
import os
import statistics
import sys

import numpy as np
import pandas as pd

import markets
import norvane
from kestrium import Factor
from kestrium.engine_v2 import evaluator, execute_factor
from kestrium.engine_v2.workspace import ThreadingExecContext
from kestrium.func import DELTA, DMA, EMA_CN, REF
from kestrium.rolling import CORRELATION, DECAY_LINEAR, MA, STD, TS_ARGMAX, TS_RANK
from kestrium.transect import CS_ZSCORE, INDUSTRY_NEUTRALIZE, RANK
from kestrium.utils import get_leaves, use_smoother
from timing import best

START, END = "2022-01-01", "2024-12-31"
CLOSE, VOLUME = Factor("close"), Factor("volume")


# ------------------------------------------------------------------ the pandas side


class Panel:
    """Wide tables of the loaded bars and the packing that puts each instrument's trading days
    together at the end of its column, so that pandas' window functions over rows run over the
    instrument's own trading days (as the engine's per-instrument arrays do)."""

    def __init__(self, long, ids, dates):
        trading = long[long["volume"] > 0]
        self.wide = {f: trading[f].unstack("order_book_id").reindex(index=dates, columns=ids) for f in long.columns}
        mask = self.wide["volume"].notna().to_numpy()
        rows = len(dates)
        # order[k, j]: the date row of the k-th row of packed column j (trading days last).
        self.order = np.argsort(mask, axis=0, kind="stable")
        self.count = mask.sum(axis=0)
        self.valid = np.arange(rows)[:, None] >= rows - self.count[None, :]
        self.dates, self.ids = dates, ids

    def pack(self, table):
        values = np.take_along_axis(table.to_numpy(), self.order, axis=0)
        return pd.DataFrame(np.where(self.valid, values, np.nan), columns=self.ids)

    def unpack(self, packed):
        values = np.where(self.valid, np.asarray(packed, dtype=float), np.nan)
        out = np.full(values.shape, np.nan)
        np.put_along_axis(out, self.order, values, axis=0)
        return pd.DataFrame(out, index=self.dates, columns=self.ids)


def windows(packed, n):
    return np.lib.stride_tricks.sliding_window_view(packed.to_numpy(), n, axis=0)


def rolling_apply(packed, n, reduce):
    out = np.full(packed.shape, np.nan)
    out[n - 1 :] = reduce(windows(packed, n))
    return pd.DataFrame(out, columns=packed.columns)


def ts_rank(packed, n):
    def rank(w):
        newest = w[..., -1:]
        return np.where(np.isnan(newest[..., 0]), n - 1, np.sum(w[..., :-1] <= newest, axis=-1)) / n

    return rolling_apply(packed, n, rank)


def wma(packed, n):
    weights = 2.0 * np.arange(1, n + 1) / (n * (n + 1))
    return rolling_apply(packed, n, lambda w: w @ weights)


def dma(packed, alpha):
    return packed.ewm(alpha=alpha, adjust=False, ignore_na=False).mean().where(packed.notna())


def zscore(df):
    finite = df.where(np.isfinite(df))
    return df.sub(finite.mean(axis=1), axis=0).div(finite.std(axis=1), axis=0)


def industry_neutralize(df):
    # The industries of the table's last date, asked of the data client as the kernel does.
    industries = norvane.get_instrument_industry(list(df.columns), date=df.index[-1])["first_industry_name"]
    tags = industries.reindex(df.columns)
    finite = df.where(np.isfinite(df))
    means = finite.T.groupby(tags.fillna("(none)").to_numpy()).transform("mean").T
    return finite - means


def suite():
    """(label, expression, pandas computation over a Panel)."""

    def rank(df):
        return df.rank(axis=1, pct=True)

    def c(p):
        return p.pack(p.wide["close"])

    def v(p):
        return p.pack(p.wide["volume"])

    return [
        ("MA(close, 20)", MA(CLOSE, 20), lambda p: p.unpack(c(p).rolling(20).mean())),
        ("STD(close, 20)", STD(CLOSE, 20), lambda p: p.unpack(c(p).rolling(20).std(ddof=0))),
        ("TS_RANK(volume, 10)", TS_RANK(VOLUME, 10), lambda p: p.unpack(ts_rank(v(p), 10))),
        (
            "TS_ARGMAX(close, 30)",
            TS_ARGMAX(CLOSE, 30),
            lambda p: p.unpack(rolling_apply(c(p), 30, lambda w: np.argmax(w, axis=-1).astype(float))),
        ),
        ("DECAY_LINEAR(close, 10)", DECAY_LINEAR(CLOSE, 10), lambda p: p.unpack(wma(c(p), 10))),
        (
            "CORRELATION(RANK(close), RANK(volume), 10)",
            CORRELATION(RANK(CLOSE), RANK(VOLUME), 10),
            lambda p: p.unpack(p.pack(rank(p.wide["close"])).rolling(10).corr(p.pack(rank(p.wide["volume"])))),
        ),
        (
            "EMA_CN(close, 12) - EMA_CN(close, 26)",
            EMA_CN(CLOSE, 12) - EMA_CN(CLOSE, 26),
            lambda p: p.unpack(dma(c(p), 2 / 13) - dma(c(p), 2 / 27)),
        ),
        ("DMA(close, 0.1)", DMA(CLOSE, 0.1), lambda p: p.unpack(dma(c(p), 0.1))),
        (
            "DELTA(close, 5) / REF(close, 5)",
            DELTA(CLOSE, 5) / REF(CLOSE, 5),
            lambda p: p.unpack(c(p).diff(5) / c(p).shift(5)),
        ),
        ("RANK(close / REF(close, 5))", RANK(CLOSE / REF(CLOSE, 5)), lambda p: rank(p.unpack(c(p) / c(p).shift(5)))),
        ("CS_ZSCORE(volume)", CS_ZSCORE(VOLUME), lambda p: zscore(p.wide["volume"])),
        (
            "INDUSTRY_NEUTRALIZE(close / REF(close, 20) - 1)",
            INDUSTRY_NEUTRALIZE(CLOSE / REF(CLOSE, 20) - 1),
            lambda p: industry_neutralize(p.unpack(c(p) / c(p).shift(20) - 1)),
        ),
    ]


def load_range(factor, start):
    shift = factor.shift
    lookback = shift + (126 if use_smoother(factor) else 0)
    return norvane.trading_date_offset(start, -lookback) if lookback > 0 else start


def main(argv=None):
    parser = argparse.ArgumentParser()
    markets.add_market_option(parser)
    parser.add_argument("--stocks", type=int, default=4000, help="size of the sample market built without --market")
    parser.add_argument("--days", type=int, default=500)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args(argv)

    path = markets.market_of(args, args.stocks)
    norvane.init(str(path), today=END)
    days = norvane.get_trading_dates(START, END)
    start, end = days[-args.days], days[-1]
    ids = list(norvane.all_instruments("CS").order_book_id)
    print(
        f"python {sys.version.split()[0]} | numpy {np.__version__} | pandas {pd.__version__} | cores {os.cpu_count()}"
    )
    print(
        f"{len(ids)} stocks, {args.days} requested trading days ({start.date()} "
        f".. {end.date()}), best of {args.repeat}, {args.rounds} rounds\n"
    )

    # What pandas needs to read the same store into wide tables (close and volume, the longest
    # load range of the suite), and the long answer the pandas computations start from.
    cases = suite()
    earliest = min(pd.Timestamp(load_range(f, start)) for _, f, _ in cases)
    read_client, long = best(
        lambda: norvane.get_price(
            ids, earliest, end, adjust_type="post_volume", fields=["close", "volume"], expect_df=True
        ),
        args.repeat,
    )
    read_unstack, _ = best(lambda: {f: long[f].unstack("order_book_id") for f in long.columns}, 1)
    pandas_read = read_client + read_unstack
    answer_dates = long.index.get_level_values("date")

    header = "{:<48} {:>9} {:>9} {:>9} {:>9} {:>10} {:>8} {:>10}".format(
        "expression", "first ms", "total ms", "load ms", "calc ms", "pandas ms", "x pandas", "max diff"
    )
    rounds = [measure_round(path, ids, start, end, long, answer_dates, args.repeat) for _ in range(args.rounds)]
    least_disturbed = min(rounds, key=lambda found: sum(row["first"] for row in found.values()))
    rows = {
        label: dict(
            {key: min(found[label][key] for found in rounds) for key in ("engine", "load", "calc", "pandas")},
            first=least_disturbed[label]["first"],
            diff=rounds[-1][label]["diff"],
        )
        for label in least_disturbed
    }
    print(header)
    print("-" * len(header))
    totals = {key: sum(row[key] for row in rows.values()) for key in ("first", "engine", "load", "calc", "pandas")}
    slower = []
    for label, row in rows.items():
        ratio = row["pandas"] / row["calc"]
        if ratio < 1:
            slower.append(label)
        if row["pandas"] < row["first"]:
            slower.append(label + " (end to end, first call)")
        print(
            "{:<48} {:>9.1f} {:>9.1f} {:>9.1f} {:>9.1f} {:>10.1f} {:>8.1f} {:>10.2e}".format(
                label,
                row["first"] * 1e3,
                row["engine"] * 1e3,
                row["load"] * 1e3,
                row["calc"] * 1e3,
                row["pandas"] * 1e3,
                ratio,
                row["diff"],
            )
        )
    print("-" * len(header))
    print(
        "{:<48} {:>9.1f} {:>9.1f} {:>9.1f} {:>9.1f} {:>10.1f} {:>8.1f}".format(
            "suite",
            totals["first"] * 1e3,
            totals["engine"] * 1e3,
            totals["load"] * 1e3,
            totals["calc"] * 1e3,
            totals["pandas"] * 1e3,
            totals["pandas"] / totals["calc"],
        )
    )
    median_first = statistics.median(sum(row["first"] for row in found.values()) for found in rounds)
    print("\nx pandas: pandas time over the engine's compute time, both from the same loaded data")
    print(
        "end to end (execute_factor, loading included): engine {:.1f} ms, pandas compute alone {:.1f} ms ({:.1f}x)".format(
            totals["engine"] * 1e3, totals["pandas"] * 1e3, totals["pandas"] / totals["engine"]
        )
    )
    print(
        "end to end, each expression's first call (cold caches): engine {:.1f} ms ({:.1f}x); "
        "median of {} rounds {:.1f} ms ({:.1f}x)".format(
            totals["first"] * 1e3,
            totals["pandas"] / totals["first"],
            len(rounds),
            median_first * 1e3,
            totals["pandas"] / median_first,
        )
    )
    print(
        f"loading (close and volume, {earliest.date()} .. {end.date()}): engine "
        f"{best_load(ids, earliest, end, args.repeat) * 1e3:.1f} ms, pandas read of the store "
        f"{pandas_read * 1e3:.1f} ms (client {read_client * 1e3:.1f} + unstack {read_unstack * 1e3:.1f})"
    )
    if slower:
        print("slower than pandas: " + ", ".join(slower))


def measure_round(path, ids, start, end, long, answer_dates, repeat):
    """Every expression of the suite on a new client: its first call (the expressions are built
    afresh, so nothing is kept for them), the best of ``repeat`` calls, loading and computing, the
    pandas equivalent and the largest difference. A dict label -> figures in seconds."""
    # A new client: the first calls below meet the data as a fresh process does (nothing cached,
    # then each longer look-back extending what earlier expressions read).
    norvane.init(str(path), today=END)
    found = {}
    for label, factor, pandas_calc in suite():
        first_call, _ = best(lambda: execute_factor(factor, ids, start, end), 1)
        total, table = best(lambda: execute_factor(factor, ids, start, end), repeat)
        first = pd.Timestamp(load_range(factor, start))
        # pandas starts from the same loaded data: the bars of this expression's load range.
        panel = Panel(long[answer_dates >= first], ids, pd.DatetimeIndex(norvane.get_trading_dates(first, end)))

        def load():
            workspace = ThreadingExecContext(get_leaves(factor), list(ids), first, end)
            for leaf in get_leaves(factor):
                workspace._resolved(leaf)
            workspace.universe_mask = None
            return workspace

        loading, workspace = best(load, repeat)
        calc, _ = best(lambda: evaluator._evaluate(factor, ids, workspace).loc[start:end], repeat)
        pandas_time, expected = best(lambda: pandas_calc(panel).loc[start:end], repeat)
        diff = (table - expected.reindex_like(table)).abs().max().max()
        found[label] = {
            "first": first_call,
            "engine": total,
            "load": loading,
            "calc": calc,
            "pandas": pandas_time,
            "diff": diff,
        }
    return found


def best_load(ids, first, end, repeat):
    def load():
        return ThreadingExecContext([CLOSE], list(ids), first, end)

    seconds, _ = best(load, repeat)
    return seconds


if __name__ == "__main__":
    main()
