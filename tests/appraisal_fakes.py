"""A hand-made market of twelve stocks over three summer months of 2020 and a fake analysis data source
over it, shared by the tests of the one-call analysis and of the entry points' date arguments."""

import numpy as np
import pandas as pd

import norvane

T = pd.Timestamp
CAL = pd.bdate_range("2020-06-01", "2020-08-31")
X = T("2020-06-10")  # the date the pool filters are checked on
IDS = [f"0000{k:02d}.XSHE" for k in range(1, 13)]
P1, P2, P3, P4, P5, P6, P7 = IDS[:7]
FILLERS = IDS[7:]
NOT_LISTED = "300013.XSHE"
IND = {i: ("银行" if k % 2 else "医药") for k, i in enumerate(IDS)}


def instruments():
    listed = {P2: X - pd.Timedelta(days=180), P3: X - pd.Timedelta(days=179)}
    delisted = {P4: "2020-06-10", P5: "2020-06-11"}
    rows = [(i, "CS", listed.get(i, T("2010-01-04")).strftime("%Y-%m-%d"), delisted.get(i, "0000-00-00")) for i in IDS]
    rows.append((NOT_LISTED, "CS", "2999-12-31", "0000-00-00"))
    rows.append(("000300.XSHG", "INDX", "2005-04-08", "0000-00-00"))
    return pd.DataFrame(rows, columns=["order_book_id", "type", "listed_date", "de_listed_date"])


def closes(ids=IDS, seed=3):
    rng = np.random.default_rng(seed)
    walk = 10 * np.exp(np.cumsum(rng.normal(0, 0.02, size=(len(CAL), len(ids))), axis=0))
    return pd.DataFrame(walk, index=CAL, columns=ids)


class FakeSource:
    """The data source protocol with answers set by the test; records its calls."""

    def __init__(self, close=None, st=(), suspended=(), industry=IND, components=None, caps=None):
        self.close = closes() if close is None else close
        self.st, self.suspended, self.industry = set(st), set(suspended), dict(industry)
        self.components, self.caps = components, caps
        self.calls = []

    def get_trading_dates(self, start, end):
        return pd.DatetimeIndex(norvane.get_trading_dates(start, end))

    def get_close_price(self, ids, start, end):
        window = self.close.loc[T(start) : T(end)]
        return window[[i for i in ids if i in window.columns]]

    def index_components(self, universe, date):
        self.calls.append(("index_components", universe, date))
        return self.components.get(date)

    def is_st_stock(self, ids, date):
        self.calls.append(("is_st_stock", list(ids), date))
        return np.array([(i, date) in self.st for i in ids], dtype=bool)

    def is_suspended(self, ids, date):
        self.calls.append(("is_suspended", list(ids), date))
        return np.array([(i, date) in self.suspended for i in ids], dtype=bool)

    def get_industry_tag(self, ids, date):
        return pd.Series({i: self.industry[i] for i in ids if self.industry.get(i) is not None}, dtype=object)

    def get_market_cap(self, ids, date):
        self.calls.append(("get_market_cap", list(ids), date))
        return pd.Series({i: self.caps(i, date) for i in ids}, dtype=float)


def factor_table(ids=IDS, dates=None, seed=5):
    dates = CAL[:10] if dates is None else dates
    return pd.DataFrame(np.random.default_rng(seed).normal(size=(len(dates), len(ids))), index=dates, columns=ids)
