"""The market's store connection: queries over a list of wanted ids, and the (order_book_id,
date) index of the long answers built from their rows."""

import numpy as np
import pandas as pd

from .common import _WANTED, _datetimes


class StoreConnection:
    """The market's store and the queries over a list of wanted ids (a part of Market)."""

    @staticmethod
    def _long_index(ids, id_codes, days, day_codes):
        return pd.MultiIndex(
            levels=[pd.Index(ids, name="order_book_id"), pd.DatetimeIndex(days, name="date")],
            codes=[id_codes, day_codes],
            names=["order_book_id", "date"],
            verify_integrity=False,
        )

    def _fetch_rows(self, sql, ids, parameters):
        """Run a query over the wanted ids; returns (id codes, dates, columns) with dates as ns."""
        result = self.store.arrays(_WANTED + sql, dict(parameters, ids=list(ids)))
        codes = np.asarray(result.pop("pos"), dtype="int64")
        dates = _datetimes(result.pop("date"))
        return codes, dates, result

    def _calendar_positions(self, dates):
        """Positions of ``dates`` in the calendar, or None when some date is not a calendar day."""
        positions = np.searchsorted(self._calendar_values, dates)
        positions[positions >= len(self._calendar_values)] = 0
        if len(dates) and np.array_equal(self._calendar_values[positions], dates):
            return positions
        return None

    def _compact_long_index(self, ids, codes, dates, positions=None):
        """(order_book_id, date) index of rows given as id positions and dates; O(n) for the
        usual case of calendar days (``positions``: their calendar positions, when known)."""
        id_used = np.zeros(len(ids), dtype=bool)
        id_used[codes] = True
        id_lookup = np.cumsum(id_used) - 1
        if positions is None:
            positions = self._calendar_positions(dates)
        if positions is not None:
            day_used = np.zeros(len(self._calendar_values), dtype=bool)
            day_used[positions] = True
            used_days, day_codes = self._calendar_values[day_used], (np.cumsum(day_used) - 1)[positions]
        else:
            used_days, day_codes = np.unique(dates, return_inverse=True)
        return self._long_index([ids[i] for i in np.flatnonzero(id_used)], id_lookup[codes], used_days, day_codes)
