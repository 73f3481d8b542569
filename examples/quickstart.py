"""Evaluates a handful of factors on the sample market and prints the head of each table.

    make demo        (or: PYTHONPATH=$PWD python examples/quickstart.py)

The sample market is built into a cache folder the first time (a few seconds).
"""
import time

import norvane
import pandas as pd

from kestrium import Factor, Fundamentals
from kestrium.engine_v2 import execute_factor
from kestrium.func import DELTA, EMA_CN, LOG, REF
from kestrium.rolling import CORRELATION, MA, STD
from kestrium.transect import CS_ZSCORE, RANK


def main():
    norvane.init()
    ids = list(norvane.all_instruments("CS", date="2023-06-30").order_book_id)
    start, end = "2023-07-03", "2023-12-29"
    close, volume = Factor("close"), Factor("volume")
    factors = [
        ("5-day reversal, ranked", RANK(-1 * DELTA(close, 5)), None),
        ("MACD line", EMA_CN(close, 12) - EMA_CN(close, 26), None),
        ("20-day volatility of returns", STD(close / REF(close, 1) - 1, 20), None),
        ("price-volume correlation", CORRELATION(close, volume, 10), None),
        ("log volume z-score in CSI 300", CS_ZSCORE(LOG(MA(volume, 5))), "000300.XSHG"),
        ("P/E ratio", Fundamentals.pe_ratio, None),
    ]
    print("{} stocks, {} to {}\n".format(len(ids), start, end))
    with pd.option_context("display.width", 120, "display.max_columns", 6, "display.precision", 4):
        for label, factor, universe in factors:
            started = time.perf_counter()
            table = execute_factor(factor, ids, start, end, universe=universe)
            seconds = time.perf_counter() - started
            print("== {}  {!r}".format(label, factor))
            print("   {} rows x {} columns, {:.3f} s{}".format(
                table.shape[0], table.shape[1], seconds, ", universe " + universe if universe else ""))
            print(table.dropna(how="all", axis=1).head(), end="\n\n")


if __name__ == "__main__":
    main()
