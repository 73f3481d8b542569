"""A fake analysis data source for the notebook entry points: a calendar of weekdays, a few stocks and
one index, recording every call."""

import types

import pandas as pd

# Two weeks without holidays, and the days around them.
DAYS = pd.bdate_range("2021-03-01", "2021-03-19")


class FakeSource:
    """An analysis data source over a calendar of weekdays, with a few stocks and one index."""

    def __init__(self, stocks=None, members=()):
        self.calls = []
        self.stocks = (
            stocks if stocks is not None else pd.DataFrame(columns=["order_book_id", "listed_date", "de_listed_date"])
        )
        self.members = list(members)

    def get_trading_dates(self, start, end):
        self.calls.append(("get_trading_dates", start, end))
        start, end = pd.Timestamp(start), pd.Timestamp(end)
        return DAYS[(DAYS >= start) & (DAYS <= end)]

    def get_previous_trading_date(self, date):
        self.calls.append(("get_previous_trading_date", date))
        return DAYS[DAYS < date][-1]

    def all_instruments(self, type):
        self.calls.append(("all_instruments", type))
        return self.stocks

    def get_combined_index_components(self, index, start, end):
        self.calls.append(("get_combined_index_components", index, start, end))
        return list(self.members)

    def instruments(self, ids):
        self.calls.append(("instruments", ids))
        rows = self.stocks.set_index("order_book_id")
        return [
            types.SimpleNamespace(
                order_book_id=i, listed_date=rows.loc[i, "listed_date"], de_listed_date=rows.loc[i, "de_listed_date"]
            )
            for i in ids
        ]


STOCKS = pd.DataFrame(
    {
        "order_book_id": ["A.XSHE", "B.XSHE", "C.XSHE", "D.XSHE", "E.XSHE"],
        "listed_date": ["2010-01-04", "2021-03-08", "2012-05-05", "2012-05-05", "2012-05-05"],
        "de_listed_date": ["0000-00-00", "0000-00-00", "2021-03-12", "2021-03-15", "2030-01-01"],
    }
)
