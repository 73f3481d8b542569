"""Per-date cost of the analysis data source, winsorising and neutralising on one cross-section of a
large market, against the same steps written with pandas, numpy and statsmodels (the formulation
the residuals are checked against; the largest difference is printed).

    PYTHONPATH=$PWD python benchmarks/bench_preprocess.py [--market PATH] [--date 2023-06-30] [--repeat 20]

Without --market it runs on the 4000-stock sample market, built once into benchmarks/out/.
"""

import argparse
import os
import sys
import warnings

import numpy as np
import pandas as pd
import statsmodels.api as sm

import markets
import norvane
from kestrium.analysis.almanac import AnalysisDataSource
from kestrium.analysis.neutralize import neutralize
from kestrium.analysis.winsorize import winsorize
from timing import best


def best_ms(call, repeat):
    return best(call, repeat)[0] * 1e3


# ---------------------------------------------------------------- library formulations


def pandas_winsorize(series, how):
    if how == "std":
        mean, std = series.mean(), series.std()
        return series.clip(mean - 3 * std, mean + 3 * std)
    if how == "percentile":
        return series.clip(*np.nanpercentile(series, [2.5, 97.5]))
    median = series.median()
    deviation = (series - median).abs().median()
    return series.clip(median - 3 * deviation, median + 3 * deviation)


def statsmodels_neutralize(series, method, industry_tag, data):
    industry_tag = industry_tag.reindex(series.index)
    if data is not None:
        data = data.reindex(series.index)

    def dummies():
        table = pd.DataFrame({tag: (industry_tag == tag).astype(int) for tag in set(industry_tag.values)})
        return table.loc[:, table.any()]

    if method == "market":
        exog, keywords = np.log(data), {}
    elif method == "industry_market":
        exog, keywords = pd.concat([np.log(data), dummies()], axis=1), {}
    elif method == "industry":
        exog, keywords = dummies(), {"hasconst": False}
    elif method == "style":
        exog, keywords = data, {}
    else:
        exog, keywords = pd.concat([data, dummies()], axis=1), {"hasconst": False}
    exog = exog.replace([np.inf, -np.inf], np.nan)
    return sm.OLS(series, exog, missing="drop", **keywords).fit().resid.reindex(series.index)


def main(argv=None):
    parser = argparse.ArgumentParser()
    markets.add_market_option(parser)
    parser.add_argument("--date", default="2023-06-30")
    parser.add_argument("--repeat", type=int, default=20)
    args = parser.parse_args(argv)
    norvane.init(markets.market_of(args))
    source = AnalysisDataSource()
    date = source.get_trading_dates(pd.Timestamp(args.date) - pd.Timedelta(days=10), args.date)[-1]
    pool = norvane.all_instruments("CS", date=date).order_book_id.tolist()
    print(
        f"python {sys.version.split()[0]} | cores {os.cpu_count()} | {len(pool)} "
        f"stocks on {date.date()} | best of {args.repeat} runs, milliseconds per call"
    )

    print("\ndata source (per sampled date)          ours    client call")
    client = norvane.client.get_client
    day = norvane.validators.ensure_date_int(date)
    rows = [
        (
            "is_st_stock",
            lambda: source.is_st_stock(pool, date),
            lambda: client().execute("get_st_days", pool, day, day),
        ),
        (
            "is_suspended",
            lambda: source.is_suspended(pool, date),
            lambda: client().execute("get_suspended_days", pool, day, day),
        ),
        (
            "get_industry_tag",
            lambda: source.get_industry_tag(pool, date),
            lambda: norvane.get_instrument_industry(pool, source="citics_2019", date=date),
        ),
        (
            "get_market_cap",
            lambda: source.get_market_cap(pool, date),
            lambda: norvane.get_factor(pool, "market_cap", date, date, expect_df=True),
        ),
        (
            "get_style_factor",
            lambda: source.get_style_factor(pool, date, None),
            lambda: norvane.get_style_factor_exposure(pool, date, date, None),
        ),
    ]
    for name, ours, raw in rows:
        print(f"  {name:<34} {best_ms(ours, args.repeat):>8.2f} {best_ms(raw, args.repeat):>10.2f}")

    closes = source.get_close_price(pool, norvane.get_previous_trading_date(date, 5), date)
    series = (closes.iloc[-1] / closes.iloc[0] - 1).reindex(pool).rename(date)
    series.index.name = "order_book_id"
    tags = source.get_industry_tag(pool, date)
    caps = source.get_market_cap(pool, date)
    styles = source.get_style_factor(pool, date, None)

    print(f"\nwinsorize ({series.notna().sum()} non-NaN values)            ours     pandas")
    for how in ["std", "percentile", "mad"]:
        assert np.allclose(winsorize(series, how), pandas_winsorize(series, how), equal_nan=True)
        print(
            f"  {how:<34} {best_ms(lambda: winsorize(series, how), args.repeat):>8.3f} "
            f"{best_ms(lambda: pandas_winsorize(series, how), args.repeat):>10.3f}"
        )

    print("\nneutralize                               ours  statsmodels   max |diff| / max |y|")
    scale = series.abs().max()
    for method, data in [
        ("market", caps),
        ("industry_market", caps),
        ("industry", None),
        ("style", styles),
        ("industry_style", styles),
    ]:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            ours = neutralize(series, method, tags, data)
            theirs = statsmodels_neutralize(series, method, tags, data)
            ours_ms = best_ms(lambda: neutralize(series, method, tags, data), args.repeat)
            theirs_ms = best_ms(lambda: statsmodels_neutralize(series, method, tags, data), max(3, args.repeat // 4))
        assert ours.isna().equals(theirs.isna()), method
        print(f"  {method:<34} {ours_ms:>8.2f} {theirs_ms:>10.2f}   {(ours - theirs).abs().max() / scale:.1e}")


if __name__ == "__main__":
    main()
