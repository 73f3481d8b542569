"""The README's quick start on the sample market: evaluate a factor and an alpha, test a factor in one
call, save the report as HTML.

    make demo        (or: PYTHONPATH=$PWD python examples/quickstart.py)

The sample market is built into a cache folder the first time (a few seconds); the report is written
to the current folder, with bokeh's JavaScript inline, so it opens without a network.
"""
import os
import time

started = time.perf_counter()

# ---- evaluating a factor (the README's first block)
import norvane  # noqa: E402
from kestrium import DELTA, Factor, RANK  # noqa: E402
from kestrium.engine_v2 import execute_factor  # noqa: E402

norvane.init()                        # the sample market (built into a cache folder on first use)
members = norvane.index_components('000300.XSHG', '2024-01-02')     # the index's stocks that day
close = Factor('close')
reversal = RANK(-1 * DELTA(close, 5))   # minus the 5-day price change, ranked each day
table = execute_factor(reversal, members, '2024-01-02', '2024-06-28', universe='000300.XSHG')

print(table.shape)                    # (117, 100): trading days x stocks
print(table.iloc[:3, :4].round(3))    # ranks in (0, 1], a spread of values on every day
print(table.count(axis=1).loc['2024-06-13':'2024-06-18'])   # fewer after the June rebalance

# ---- one of the 101 alphas (the README's second block)
from kestrium.formulary import alpha012  # noqa: E402

alpha = execute_factor(alpha012, members, '2024-01-02', '2024-06-28')
print(alpha012)                       # the expression tree it evaluates
print(alpha.iloc[-3:, :4].round(3))

# ---- testing a factor in one call (the README's third block)
import pandas as pd  # noqa: E402
from kestrium.func import REF  # noqa: E402
from kestrium.notebook import factor_analysis  # noqa: E402

change = close / REF(close, 5) - 1      # the 5-day price change, every common stock
result = factor_analysis(change, 5, '2022-01-04', '2024-06-28')   # held 5 days, IC on the next 5
summary = pd.Series(result.ic_summary)
print(summary.round(4).to_string())   # ascending=True: low values are the long side
result.save_figs(mode='column', to='factor_analysis')              # one page: factor_analysis.html

print("\nreport: {}".format(os.path.abspath('factor_analysis.html')))
print(f"demo finished in {time.perf_counter() - started:.1f} s")
