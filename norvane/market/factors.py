"""Factors: get_factor's answers, from reported fundamentals carried forward, valuations
derived from them and the last close, and users' private factors."""

import numpy as np
import pandas as pd

from ..fields import (
    DERIVED_VALUATION_FIELDS,
    FUNDAMENTAL_COLUMN_SET,
    FUNDAMENTAL_COLUMNS,
    FUNDAMENTAL_FIELD_SET,
    FUNDAMENTAL_FIELDS,
    PRIVATE_PREFIX,
)
from ..validators import ensure_order_book_ids, to_timestamp
from .common import _WANTED, _floats, _keep_newest


def _divide(numerator, denominator):
    with np.errstate(divide="ignore", invalid="ignore"):
        result = numerator / denominator
    result[~np.isfinite(result)] = np.nan
    return result


def _only_finite(values):
    values[~np.isfinite(values)] = np.nan
    return values


def _latest_records(codes, placed, n_ids, n_days):
    """days x ids: the index of the latest record placed on or before each day, -1 where none.

    Records are sorted by (id code, date); ``placed`` is the first day (0 .. n_days, n_days =
    after the last day) each record's date counts on, so it never decreases within an id. Each
    record is written at its own day (one write per record, not one search per cell) and a
    running maximum carries it down the days: record indices grow with the date within an id.
    The work runs over ids x days, the records' own order; the answer is its transpose (a view).
    """
    kind = "int32" if len(codes) < np.iinfo("int32").max else "int64"
    latest = np.full((n_ids, n_days), -1, dtype=kind)
    if len(codes):
        # several records of an id counting on one day: the last (latest) of them holds
        last = np.ones(len(codes), dtype=bool)
        last[:-1] = (codes[1:] != codes[:-1]) | (placed[1:] != placed[:-1])
        last &= placed < n_days
        keep = np.flatnonzero(last)
        latest.reshape(-1)[codes[keep] * n_days + placed[keep]] = keep
        np.maximum.accumulate(latest, axis=1, out=latest)
    return latest.T


def _latest_values(latest, record_values):
    """The records' values (an array of numbers or objects) at ``latest`` (of _latest_records),
    NaN where there is none."""
    # index -1 reads the NaN appended at the end; taken in the ids x days order of the indices
    return np.append(record_values, np.nan)[latest.T].T


# Valuation fields computed from other fields when the store has no values of their own.
# '@close' is the last close, carried over days without a bar.
_DERIVATIONS = {
    "market_cap": lambda f: _only_finite(f("@close") * f("total_shares")),
    "a_share_market_val": lambda f: _only_finite(f("@close") * f("a_shares")),
    "a_share_market_val_2": lambda f: _only_finite(f("@close") * f("float_a_shares")),
    "pe_ratio": lambda f: _divide(f("market_cap"), f("net_profit")),
    "pe_ratio_1": lambda f: _divide(f("market_cap"), f("net_profit_parent_company")),
    "pb_ratio": lambda f: _divide(f("market_cap"), f("equity_parent_company")),
    "ps_ratio": lambda f: _divide(f("market_cap"), f("revenue")),
    "peg_ratio": lambda f: _divide(f("pe_ratio"), f("inc_net_profit")),
    "ev": lambda f: _only_finite(f("market_cap") + f("total_liabilities") - f("cash")),
    "ev_2": lambda f: _only_finite(f("market_cap") + f("interest_bearing_debt") - f("cash")),
    "ev_to_ebit": lambda f: _divide(f("ev"), f("ebit")),
    "dividend_yield": lambda f: _divide(f("dividend_per_share") * 100.0, f("@close")),
}
assert set(_DERIVATIONS) == set(DERIVED_VALUATION_FIELDS)


class Factors:
    """get_factor: fundamental, derived valuation and private factors (a part of Market: its
    state is set up by ``_open_factors``)."""

    def _open_factors(self, store):
        counts = store.execute(
            "SELECT {} FROM fundamentals".format(", ".join(f'count("{c}")' for c in FUNDAMENTAL_COLUMNS))
        ).fetchall()[0]
        self._stored_columns = frozenset(c for c, n in zip(FUNDAMENTAL_COLUMNS, counts) if n)
        self._private_names = frozenset(
            r[0] for r in store.execute("SELECT DISTINCT name FROM private_factors").fetchall()
        )
        self._reported_records = {}
        self._factor_tables = {}

    def get_all_factor_names(self):
        """The 301 fundamental field names, then 'private.<name>' of each imported private factor."""
        return list(FUNDAMENTAL_FIELDS) + sorted(PRIVATE_PREFIX + n for n in self._private_names)

    def get_factor(self, order_book_ids, factor, start_date, end_date, universe=None, expect_df=True):
        """One factor field over every trading day of the range (up to the last day with bars).

        expect_df=True: a table indexed by (order_book_id, date) with the column ``factor``, a
        row for each known id and trading day (NaN where there is no value: outside the
        listing, before the first report, outside the universe). expect_df=False: dates x ids.
        None for an unknown field, no known id or no trading day. ``universe`` (an index id)
        blanks the values of instruments outside the index on each day.
        """
        found = self._factor_request(order_book_ids, factor, start_date, end_date, universe)
        if found is None:
            return None
        ids, days, values = found  # values are kept: the answer copies them
        if not expect_df:  # dates x ids, ids in the asked order
            asked = [oid for oid in ensure_order_book_ids(order_book_ids) if oid in self._position]
            column_of = {oid: j for j, oid in enumerate(ids)}
            order = [column_of[oid] for oid in asked]
            return pd.DataFrame(
                values[:, order], index=pd.DatetimeIndex(days, name="date"), columns=pd.Index(asked, dtype=object)
            )
        n_days, n_ids = values.shape
        index = self._long_index(ids, np.repeat(np.arange(n_ids), n_days), days, np.tile(np.arange(n_days), n_ids))
        return pd.DataFrame({factor: values.T.flatten()}, index=index, copy=False)

    def factor_table(self, order_book_ids, factor, start_date, end_date, universe=None):
        """The table get_factor(order_book_ids, factor, start_date, end_date, universe,
        expect_df=True)[factor].unstack('order_book_id') would be, without building the long answer
        only to unstack it: the days answered (named 'date') by the known ids sorted (named
        'order_book_id'), a new column-major block. None where get_factor answers None; its errors
        are get_factor's."""
        found = self._factor_request(order_book_ids, factor, start_date, end_date, universe)
        if found is None:
            return None
        ids, days, values = found
        return pd.DataFrame(
            np.array(values, order="F"),
            index=pd.DatetimeIndex(days, name="date"),
            columns=pd.Index(ids, name="order_book_id"),
            copy=False,
        )

    def _factor_request(self, order_book_ids, factor, start_date, end_date, universe):
        """get_factor's arguments checked and its values: (known ids sorted, days, days x ids values,
        read-only), or None when it answers None."""
        if not isinstance(factor, str):
            raise TypeError(f"factor: expected a field name, got {factor!r}")
        if factor.startswith(PRIVATE_PREFIX):
            if factor[len(PRIVATE_PREFIX) :] not in self._private_names:
                return None
        elif factor not in FUNDAMENTAL_FIELD_SET:
            return None
        ids = self._known(order_book_ids)
        start, end = to_timestamp(start_date), to_timestamp(end_date)
        days = self._data_days(start, end)
        if not ids or not len(days):
            return None
        if isinstance(universe, str) and universe == "all":
            universe = None
        if universe is not None and not isinstance(universe, str):
            raise TypeError(f'universe: expected an index id or "all", got {universe!r}')
        return ids, days, self._factor_values(factor, ids, days, universe)

    FACTOR_TABLES = 8
    FACTOR_TABLE_BYTES = 1 << 28

    def _factor_values(self, factor, ids, days, universe):
        """days x ids values of a factor as answered (listing and universe applied), read-only.

        A study asks the same factors of the same ids over ranges that differ by each expression's
        look-back. A day's values do not depend on the range asked, so the values of the last few
        (factor, ids, universe) are kept over the union of the ranges asked, and a range inside it
        is a slice of them (least recently used go first, within a bound on their memory)."""
        first = int(np.searchsorted(self._calendar_values, days.values[0]))
        stop = first + len(days)
        key = (factor, tuple(ids), universe)
        with self._lock:
            kept = self._factor_tables.pop(key, None)
            if kept is not None:
                self._factor_tables[key] = kept
        lo, hi = first, stop
        if kept is not None:
            kept_first, values = kept
            kept_stop = kept_first + len(values)
            if kept_first <= first and stop <= kept_stop:
                return values[first - kept_first : stop - kept_first]
            if kept_first <= stop and first <= kept_stop:  # overlapping or adjacent: the union
                lo, hi = min(first, kept_first), max(stop, kept_stop)
        values = self._computed_factor(factor, ids, self._calendar[lo:hi], universe)
        values.flags.writeable = False
        with self._lock:
            self._factor_tables.pop(key, None)
            self._factor_tables[key] = (lo, values)
            size = sum(table.nbytes for _, table in self._factor_tables.values())
            while len(self._factor_tables) > 1 and (
                len(self._factor_tables) > self.FACTOR_TABLES or size > self.FACTOR_TABLE_BYTES
            ):
                size -= self._factor_tables.pop(next(iter(self._factor_tables)))[1].nbytes
        return values[first - lo : stop - lo]

    def _computed_factor(self, factor, ids, days, universe):
        """days x ids values of a factor over ``days`` (days with bars), read from the store."""
        if factor.startswith(PRIVATE_PREFIX):
            values = self._exact_matrix(
                "SELECT w.pos, b.date, b.value FROM private_factors b JOIN wanted w USING (order_book_id) "
                "WHERE b.name = $name AND b.date BETWEEN $start AND $end",
                ids,
                days,
                {"name": factor[len(PRIVATE_PREFIX) :]},
                "value",
            )
        else:
            values = self._field_matrix(factor, ids, days, {})
            values[~self._listed_mask(ids, days)] = np.nan
        if universe is not None:
            values[~self._universe_mask(universe, ids, days)] = np.nan
        return values

    def _field_matrix(self, field, ids, days, memo):
        """days x ids values of a fundamental field (or '@close'), before the listing mask."""
        if field in memo:
            return memo[field].copy(order="K")  # in the layout it was made in
        if field == "@close":
            values = self._last_close(ids, days)
        elif field == "num_trades":
            values = self._exact_matrix(
                "SELECT w.pos, b.date, b.num_trades FROM bars b JOIN wanted w USING (order_book_id) "
                "WHERE b.date BETWEEN $start AND $end",
                ids,
                days,
                {},
                "num_trades",
            )
        elif field in _DERIVATIONS and field not in self._stored_columns:
            values = _DERIVATIONS[field](lambda name: self._field_matrix(name, ids, days, memo))
        else:
            values = self._reported(field, ids, days)
        # Derivations only read the values of their fields, and the caller that asked the field
        # first gets the array itself; a field asked again gets a copy.
        memo[field] = values
        return values

    def _exact_matrix(self, sql, ids, days, parameters, column):
        """days x ids matrix of values found on exactly those days, NaN elsewhere."""
        codes, dates, result = self._fetch_rows(sql, ids, dict(parameters, start=days[0].date(), end=days[-1].date()))
        values = np.full((len(days), len(ids)), np.nan)
        rows = np.searchsorted(days.values, dates)
        inside = rows < len(days)
        inside[inside] = days.values[rows[inside]] == dates[inside]
        values[rows[inside], codes[inside]] = _floats(result[column])[inside]
        return values

    @staticmethod
    def _as_of(codes, dates, record_values, n_ids, days):
        """Value of the latest record on or before each day, per id (records sorted by id, date)."""
        placed = np.searchsorted(days.values, dates, "left")
        return _latest_values(_latest_records(codes, placed, n_ids, len(days)), record_values)

    REPORTED_RECORDS = 8

    def _reported(self, column, ids, days):
        """days x ids: the latest value of a reported column on or before each day."""
        return self._as_of(*self._reported_records_of(column, ids), len(ids), days)

    def _reported_records_of(self, column, ids):
        """(id codes, dates, values) of every report of ``column`` by ``ids``, sorted by (id, date);
        read-only. A study asks the same fields of the same ids again: the last few are kept."""
        if column not in FUNDAMENTAL_COLUMN_SET:  # only fixed column names reach the SQL text
            raise ValueError(f"unknown fundamental column {column!r}")
        key = (column, tuple(ids))
        with self._lock:
            records = self._reported_records.pop(key, None)
            if records is not None:
                self._reported_records[key] = records
                return records
        codes, dates, result = self._fetch_rows(
            f'SELECT w.pos, b.date, b."{column}" AS value FROM fundamentals b JOIN wanted w USING (order_book_id) '
            f'WHERE b."{column}" IS NOT NULL ORDER BY w.pos, b.date',
            ids,
            {},
        )
        records = (codes, dates, _floats(result["value"]))
        for values in records:
            values.flags.writeable = False
        with self._lock:
            _keep_newest(self._reported_records, key, records, self.REPORTED_RECORDS)
        return records

    def _last_close(self, ids, days):
        """days x ids: the last raw close on or before each day."""
        cached = self._cached_last_close(ids, days)
        if cached is not None:
            return cached
        codes, dates, result = self._fetch_rows(
            "SELECT * FROM ("
            "SELECT w.pos, b.date, b.close FROM bars b JOIN wanted w USING (order_book_id) "
            "WHERE b.date BETWEEN $start AND $end AND b.close IS NOT NULL "
            "UNION ALL "
            "SELECT w.pos, max(b.date) AS date, arg_max(b.close, b.date) AS close FROM bars b "
            "JOIN wanted w USING (order_book_id) WHERE b.date < $start AND b.close IS NOT NULL GROUP BY w.pos"
            ") ORDER BY pos, date",
            ids,
            {"start": days[0].date(), "end": days[-1].date()},
        )
        return self._as_of(codes, dates, _floats(result["close"]), len(ids), days)

    def _cached_last_close(self, ids, days):
        """_last_close from the bar rows kept for ``ids`` when they cover ``days`` (None otherwise):
        only ids without a kept close on or before the first day ask the store for an older one."""
        rows = self._bar_cache.get(tuple(ids))
        if (
            rows is None
            or rows.positions is None
            or not len(rows.codes)
            or "close" not in rows.columns
            or not (rows.start <= days[0] and days[-1] <= rows.end)
        ):
            return None
        n_ids, n_days = len(ids), len(days)
        first = int(np.searchsorted(self._calendar_values, days.values[0], "left"))
        latest = rows.latest_rows(n_ids, first, n_days)  # ids x days
        values = np.take(rows.columns["close"], latest, mode="clip")
        none = latest < 0
        if np.isnan(values).any() and np.isnan(values[~none]).any():
            return None  # a missing close is no value of the store: ask it which one came before
        values[none] = np.nan
        values, latest = values.T, latest.T  # days x ids
        none_kept = np.flatnonzero(latest[0] < 0)
        if len(none_kept) and len(self._bar_days) and rows.start > self._bar_days[0]:
            # ids without a kept close by the first day: their last close before the kept rows
            older = self.store.arrays(
                _WANTED + "SELECT w.pos, arg_max(b.close, b.date) AS close FROM bars b "
                "JOIN wanted w USING (order_book_id) WHERE b.date < $start AND b.close IS NOT NULL GROUP BY w.pos",
                {"ids": [ids[j] for j in none_kept], "start": rows.start.date()},
            )
            by_column = np.full(n_ids, np.nan)
            by_column[none_kept[np.asarray(older["pos"], dtype="int64")]] = _floats(older["close"])
            values = np.where(latest < 0, by_column[None, :], values)
        return values
