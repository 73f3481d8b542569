"""Style exposures, special-treatment and suspended days, and the remote calls of get_client()."""

import numpy as np
import pandas as pd

from ..fields import STYLE_FACTORS
from ..validators import ensure_order_book_ids, to_timestamp
from .common import _WANTED, _datetimes, _day_ints, _floats, ensure_fields


class Status:
    """Style exposures, special-treatment and suspended days, and the remote calls (a part of Market)."""

    def get_style_factor_exposure(self, order_book_ids, start_date, end_date, factors=None):
        """Style factor exposures: a table indexed by (order_book_id, date) with one column per
        factor (all ten for None), or None when there is none."""
        if factors is None:
            wanted = list(STYLE_FACTORS)
        else:
            wanted = ensure_fields(factors)
            for name in wanted:
                if name not in STYLE_FACTORS:
                    raise ValueError(
                        "invalid style factor {!r}, expected some of {}".format(name, ", ".join(STYLE_FACTORS))
                    )
        ids = self._known(order_book_ids)
        start, end = to_timestamp(start_date), to_timestamp(end_date)
        if not ids or start > end or not wanted:
            return None
        columns = ", ".join(f"b.{name}" for name in wanted)  # names checked above
        codes, dates, result = self._fetch_rows(
            f"SELECT w.pos, b.date, {columns} FROM style_exposures b JOIN wanted w USING (order_book_id) "
            "WHERE b.date BETWEEN $start AND $end ORDER BY w.pos, b.date",
            ids,
            {"start": start.date(), "end": end.date()},
        )
        if not len(codes):
            return None
        return pd.DataFrame(
            {name: _floats(result[name]) for name in wanted},
            index=self._compact_long_index(ids, codes, dates),
            columns=wanted,
        )

    def _day_lists(self, order_book_ids, start_date, end_date, days_of):
        ids = ensure_order_book_ids(order_book_ids)
        days = self._trading_slice(to_timestamp(start_date), to_timestamp(end_date))
        known = sorted(oid for oid in ids if oid in self._position)
        found = days_of(known, days) if known and len(days) else {}
        return {oid: found.get(oid, []) for oid in ids}

    def _spell_mask(self, table, ids, days):
        """Days x ids: whether the day lies inside a stored spell of the id."""
        rows = self.store.execute(
            _WANTED + f"SELECT w.pos, s.start_date, s.end_date FROM {table} s JOIN wanted w USING (order_book_id) "
            "WHERE s.start_date <= $end AND (s.end_date IS NULL OR s.end_date >= $start)",
            {"ids": list(ids), "start": days[0].date(), "end": days[-1].date()},
        ).fetchnumpy()
        day_values = days.values
        positions = np.asarray(rows["pos"], dtype="int64")
        begin = np.searchsorted(day_values, _datetimes(rows["start_date"]), "left")
        last = _datetimes(rows["end_date"])
        end = np.where(np.isnat(last), len(days), np.searchsorted(day_values, last, "right"))
        mask = np.zeros((len(days), len(ids)), dtype=bool)
        for pos, first, stop in zip(positions.tolist(), begin.tolist(), end.tolist()):
            mask[first:stop, pos] = True
        return mask

    @staticmethod
    def _masked_day_lists(mask, ids, days):
        """id -> sorted YYYYMMDD ints of its marked days, for the ids with any."""
        day_ints = np.asarray(_day_ints(days), dtype="int64")
        return {ids[j]: day_ints[mask[:, j]].tolist() for j in np.flatnonzero(mask.any(axis=0))}

    def _st_days(self, ids, days):
        return self._masked_day_lists(self._spell_mask("st", ids, days), ids, days)

    def _suspended_days(self, ids, days):
        """Listed trading days without a bar with volume > 0, and days of stored spells."""
        # bar days come as day numbers, placed on the trading days by a table over their span
        result = self.store.arrays(
            _WANTED + "SELECT w.pos, datediff('day', DATE '1970-01-01', b.date) AS day FROM bars b "
            "JOIN wanted w USING (order_book_id) WHERE b.date BETWEEN $start AND $end AND b.volume > 0",
            {"ids": list(ids), "start": days[0].date(), "end": days[-1].date()},
        )
        codes = np.asarray(result["pos"], dtype="int64")
        day_numbers = np.asarray(result["day"], dtype="int64")
        traded = np.zeros((len(days), len(ids)), dtype=bool)
        if len(day_numbers):
            first = int(day_numbers.min())
            span = np.arange(first, int(day_numbers.max()) + 1, dtype="int64").astype("datetime64[D]")
            row_of_day = np.searchsorted(days.values, span.astype("datetime64[ns]"))
            traded.reshape(-1)[row_of_day[day_numbers - first] * len(ids) + codes] = True
        idle = self._listed_mask(ids, days) & ~traded
        return self._masked_day_lists(idle | self._spell_mask("suspensions", ids, days), ids, days)

    def execute(self, name, *args, **kwargs):
        """Remote-call methods: get_st_days and get_suspended_days (ids, start, end -> dict id ->
        list of YYYYMMDD ints, every id present), __internal__index_components (index_name,
        start_date, end_date -> records earliest first), __internal__zx2019_industry and
        __internal__shenwan_industry (-> (name, order_book_id, start_date[, version]) rows)."""
        method = _REMOTE.get(name) if isinstance(name, str) else None
        if method is None:
            raise ValueError("unknown remote method {!r}, expected one of {}".format(name, ", ".join(_REMOTE)))
        return method(self, *args, **kwargs)

    def _remote_st_days(self, order_book_ids, start_date, end_date):
        return self._day_lists(order_book_ids, start_date, end_date, self._st_days)

    def _remote_suspended_days(self, order_book_ids, start_date, end_date):
        return self._day_lists(order_book_ids, start_date, end_date, self._suspended_days)

    def _remote_index_components(self, index_name, start_date, end_date):
        return self._index_records(index_name, start_date, end_date)

    def _remote_zx2019_industry(self):
        return self._industry_history("citics_2019", with_version=False)

    def _remote_shenwan_industry(self):
        return self._industry_history("sws", with_version=True)


_REMOTE = {
    "get_st_days": Status._remote_st_days,
    "get_suspended_days": Status._remote_suspended_days,
    "__internal__index_components": Status._remote_index_components,
    "__internal__zx2019_industry": Status._remote_zx2019_industry,
    "__internal__shenwan_industry": Status._remote_shenwan_industry,
}
