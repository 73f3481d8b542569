"""Small hand-made markets for the norvane tests, with values simple enough to check by hand."""

import numpy as np
import pandas as pd

DAYS = pd.DatetimeIndex(
    [
        "2020-01-02",
        "2020-01-03",
        "2020-01-06",
        "2020-01-07",
        "2020-01-08",
        "2020-01-09",
        "2020-01-10",
        "2020-01-13",
        "2020-01-14",
        "2020-01-15",
    ]
)

A = "000001.XSHE"  # listed long ago; factor 1 -> 2 on 2020-01-09
B = "600000.XSHG"  # listed 2020-01-06, delisted 2020-01-14 (trades 01-06 .. 01-13)
C = "300001.XSHE"  # not yet listed
D = "000002.XSHE"  # no bar on 01-08, volume 0 on 01-09; special treatment 01-07 .. 01-10
INDEX = "000300.XSHG"


def _bars():
    rows = []
    raw_a = [10.0, 10.5, 11.0, 11.5, 12.0, 6.25, 6.5, 6.75, 7.0, 7.25]
    for k, day in enumerate(DAYS):
        factor = 1.0 if day < pd.Timestamp("2020-01-09") else 2.0
        close = raw_a[k]
        rows.append(
            (A, day, close - 0.1, close + 0.2, close - 0.3, close, 1000.0 + k, close * (1000.0 + k), 10 + k, factor)
        )
    for day in DAYS[2:8]:
        rows.append((B, day, 5.0, 5.5, 4.5, 5.0, 200.0, 1000.0, 3, 1.0))
    for k, day in enumerate(DAYS):
        if day == pd.Timestamp("2020-01-08"):
            continue
        volume = 0.0 if day == pd.Timestamp("2020-01-09") else 300.0
        rows.append(
            (D, day, 20.0, 20.0, 20.0, 20.0 + (k if volume else 4), volume, volume * 20.0, 5 if volume else 0, 1.0)
        )
    for k, day in enumerate(DAYS):
        rows.append((INDEX, day, 3999.0 + k, 4001.0 + k, 3998.0 + k, 4000.0 + k, 1e6, 4e9, 1e4, 1.0))
    return pd.DataFrame(
        rows,
        columns=[
            "order_book_id",
            "date",
            "open",
            "high",
            "low",
            "close",
            "volume",
            "total_turnover",
            "num_trades",
            "adj_factor",
        ],
    )


def tiny_frames():
    """The tiny market as import tables (dates in the mixed forms a user file might hold)."""
    instruments = pd.DataFrame(
        {
            "order_book_id": [A, B, C, D, INDEX],
            "symbol": ["甲公司", "乙公司", "丙公司", "丁公司", "沪深300"],
            "type": ["CS", "CS", "CS", "CS", "INDX"],
            "exchange": ["XSHE", "XSHG", "XSHE", "XSHE", "XSHG"],
            "listed_date": ["2010-01-04", "20200106", "2999-12-31", "2015-05-05", "2005-04-08"],
            "de_listed_date": ["0000-00-00", "2020-01-14", "0000-00-00", "", "0000-00-00"],
        }
    )
    fundamentals = pd.DataFrame(
        {
            "order_book_id": [A, A, A, D],
            "date": ["2019-10-30", "2020-01-09", "2020-01-10", "2019-12-01"],
            "revenue": [100.0, 120.0, np.nan, np.nan],
            "net_profit": [10.0, np.nan, np.nan, np.nan],
            "equity_parent_company": [50.0, np.nan, np.nan, np.nan],
            "total_shares": [1000.0, np.nan, 2000.0, 500.0],
        }
    )
    industries = pd.DataFrame(
        [
            ("citics_2019", A, "2020-01-02", "银行", None),
            ("citics_2019", A, "2020-01-09", "非银行金融", None),
            ("citics_2019", D, "2020-01-02", "医药", None),
            ("citics", A, "2020-01-02", "银行", None),
            ("jy", A, "2020-01-02", "银行", None),
            ("sws", A, "2020-01-02", "银行", 2),
            ("sws", A, "2020-01-02", "银行三", 3),
            ("sws", D, "2013-06-03", "医药生物一", 1),
            ("sws", D, "2020-01-06", "医药生物", 2),
        ],
        columns=["source", "order_book_id", "start_date", "first_industry_name", "version"],
    )
    style = pd.DataFrame({"order_book_id": A, "date": DAYS, "beta": np.arange(10) / 10.0, "size": np.arange(10) - 5.0})
    return {
        "calendar": pd.DataFrame({"date": DAYS}),
        "instruments": instruments,
        "bars": _bars(),
        "fundamentals": fundamentals,
        "private_factors": pd.DataFrame(
            {"name": "alpha", "order_book_id": A, "date": ["2020-01-03", "2020-01-06"], "value": [1.5, 2.5]}
        ),
        "index_components": pd.DataFrame(
            {
                "index_id": INDEX,
                "date": ["2020-01-02", "2020-01-02", "2020-01-09", "2020-01-09"],
                "order_book_id": [A, D, A, B],
            }
        ),
        "industries": industries,
        "style_exposures": style,
        "st": pd.DataFrame({"order_book_id": [D], "start_date": ["2020-01-07"], "end_date": ["2020-01-10"]}),
        "suspensions": pd.DataFrame({"order_book_id": [D], "start_date": ["2020-01-08"], "end_date": ["2020-01-09"]}),
    }
