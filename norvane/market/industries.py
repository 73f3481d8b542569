"""Index components and industry classifications (their change history per source)."""

import numpy as np
import pandas as pd

from ..fields import INDUSTRY_SOURCES
from ..validators import ensure_order_book_ids, to_timestamp
from .common import _datetimes, _floats, _IdListMemo, _keep_newest, _objects

# sws editions: a record belongs to the edition in force on its own start date.
SWS_EDITION_STARTS = ((pd.Timestamp("2021-07-31"), 3), (pd.Timestamp("2014-01-01"), 2))


def sws_edition(start_dates):
    """sws edition (1, 2, 3) in force on each date."""
    dates = pd.DatetimeIndex(start_dates)
    return np.where(dates > SWS_EDITION_STARTS[0][0], 3, np.where(dates > SWS_EDITION_STARTS[1][0], 2, 1))


class Industries:
    """Index components and industry classifications (a part of Market: its state is set up by
    ``_open_industries``)."""

    def _open_industries(self):
        self._index_cache = {}
        self._industry_cache = {}
        self._industry_days = {}
        self._industry_answers = _IdListMemo(self.INDUSTRY_DAYS)

    def _index_snapshots(self, index_id):
        """(snapshot dates, component tuples) of an index, or None when it has no history."""
        with self._lock:
            if index_id in self._index_cache:
                return self._index_cache[index_id]
        rows = self.store.execute(
            "SELECT date, list(order_book_id ORDER BY order_book_id) AS ids FROM index_components "
            "WHERE index_id = ? GROUP BY date ORDER BY date",
            [index_id],
        ).fetchall()
        snapshots = None
        if rows:
            snapshots = (np.array([np.datetime64(r[0], "ns") for r in rows]), tuple(tuple(r[1]) for r in rows))
        with self._lock:
            self._index_cache[index_id] = snapshots
        return snapshots

    def index_components(self, order_book_id, date=None, start_date=None, end_date=None):
        """Components of an index.

        One date (default: the last day with bars): the sorted list of ids in force that day, or
        None (unknown index, a day before its first record or after the calendar).
        start_date and end_date: a dict Timestamp -> list for each trading day of the range
        from the index's first record on; an index without history raises ValueError.
        """
        if not isinstance(order_book_id, str):
            raise TypeError(f"index: expected an index id, got {order_book_id!r}")
        snapshots = self._index_snapshots(order_book_id)
        if start_date is not None or end_date is not None:
            if date is not None:
                raise ValueError("index_components: give either date or start_date and end_date")
            if start_date is None or end_date is None:
                raise ValueError("index_components: both start_date and end_date are needed")
            start, end = to_timestamp(start_date), to_timestamp(end_date)
            if snapshots is None:
                raise ValueError(f"unknown index {order_book_id!r}: no component history")
            snapshot_dates, members = snapshots
            days = self._trading_slice(max(start, pd.Timestamp(snapshot_dates[0])), end)
            positions = np.searchsorted(snapshot_dates, days.values, "right") - 1
            return {day: list(members[p]) for day, p in zip(days, positions)}
        if snapshots is None:
            return None
        if date is None:
            day = self._default_day()
        else:
            day = to_timestamp(date)
        snapshot_dates, members = snapshots
        if np.datetime64(day, "ns") < snapshot_dates[0] or (len(self._calendar) and day > self._calendar[-1]):
            return None
        return list(members[int(np.searchsorted(snapshot_dates, np.datetime64(day, "ns"), "right")) - 1])

    def _universe_mask(self, universe, ids, days):
        components = self.index_components(universe, start_date=days[0], end_date=days[-1])
        mask = np.zeros((len(days), len(ids)), dtype=bool)
        column = {oid: j for j, oid in enumerate(ids)}
        for i, day in enumerate(days):
            for oid in components.get(day, ()):
                j = column.get(oid)
                if j is not None:
                    mask[i, j] = True
        return mask

    def _index_records(self, index_name, start_date, end_date):
        snapshots = self._index_snapshots(index_name) if isinstance(index_name, str) else None
        if snapshots is None:
            return []
        start, end = np.datetime64(to_timestamp(start_date), "ns"), np.datetime64(to_timestamp(end_date), "ns")
        snapshot_dates, members = snapshots
        return [
            {"trade_date": pd.Timestamp(day), "component_ids": list(ids)}
            for day, ids in zip(snapshot_dates, members)
            if start <= day <= end
        ]

    def _industry_records(self, source, effective):
        """Records of a source sorted by (order_book_id, start_date); ``effective`` keeps, for
        sws, only records of the edition in force on their start date."""
        key = (source, effective)
        with self._lock:
            if key in self._industry_cache:
                return self._industry_cache[key]
        query = "SELECT first_industry_name, order_book_id, start_date, version FROM industries WHERE source = ?"
        # Stores hold each source's records in this order, as they are written: the sort in the
        # query, a good part of its cost, runs only for records that are not.
        records = _industry_records_of(self.store.execute(query, [source]).fetchnumpy())
        if not records.strictly_sorted():
            records = _industry_records_of(
                self.store.execute(query + " ORDER BY order_book_id, start_date, version", [source]).fetchnumpy()
            )
        if effective and source == "sws":
            records = records.take(np.flatnonzero(records.versions == sws_edition(records.starts)))
        with self._lock:
            self._industry_cache[key] = records
        return records

    def get_instrument_industry(self, order_book_ids, source="citics_2019", date=None, start_date=None, end_date=None):
        """First-level industry of each id on ``date`` (default: the last day with bars): a table
        indexed by order_book_id with the column first_industry_name, in the order asked; ids
        without a classification that day are left out.

        start_date and end_date: a table of the trading days of the range (rows) by the ids asked
        (columns), holding each day's industry name, NaN where an id has none that day."""
        if source not in INDUSTRY_SOURCES:
            raise ValueError(
                "invalid industry source {!r}, expected one of {}".format(source, ", ".join(INDUSTRY_SOURCES))
            )
        if start_date is not None or end_date is not None:
            ids = ensure_order_book_ids(order_book_ids)
            records = self._industry_records(source, effective=True)
            if date is not None:
                raise ValueError("get_instrument_industry: give either date or start_date and end_date")
            if start_date is None or end_date is None:
                raise ValueError("get_instrument_industry: both start_date and end_date are needed")
            days = self._trading_slice(to_timestamp(start_date), to_timestamp(end_date))
            return self._industry_by_day(records, ids, days)
        day = to_timestamp(date) if date is not None else self._default_day()
        # A study neutralises expression after expression by the same ids' industries on the same
        # day: the last few answers are kept and handed out as copies.
        answer = self._industry_answers.get(order_book_ids, (source, day))
        if answer is None:
            ids = ensure_order_book_ids(order_book_ids)
            names = self._industry_on(source, self._industry_records(source, effective=True), day)
            present = list(filter(names.__contains__, ids))  # C-speed lookups: thousands of ids
            answer = pd.DataFrame(
                {"first_industry_name": np.array(list(map(names.__getitem__, present)), dtype=object)},
                index=pd.Index(np.array(present, dtype=object), name="order_book_id", dtype=object),
            )
            self._industry_answers.put(order_book_ids, (source, day), answer)
        return answer.copy()

    INDUSTRY_DAYS = 8

    def _industry_on(self, source, records, day):
        """Each id's industry in force on ``day`` (a dict id -> name, never changed).
        Studies ask the same day over and over: the last few days asked are kept."""
        key = (source, day)
        with self._lock:
            names = self._industry_days.pop(key, None)
            if names is not None:
                self._industry_days[key] = names
                return names
        names = records.in_force(day)
        with self._lock:
            _keep_newest(self._industry_days, key, names, self.INDUSTRY_DAYS)
        return names

    @staticmethod
    def _industry_by_day(records, ids, days):
        """Names in force on each day (the last record starting on or before it), days x ids."""
        columns = pd.Index(ids, dtype=object)  # distinct ids
        n_ids, n_days = len(columns), len(days)
        codes = columns.get_indexer(records.ids).astype("int64")
        wanted = np.flatnonzero(codes >= 0)
        # the records of the asked ids in column order; records are sorted by (id, start date),
        # and the stable sort keeps each id's in that order
        wanted = wanted[np.argsort(codes[wanted], kind="stable")]
        codes = codes[wanted]
        names = records.names[wanted]
        # each record holds from its start to the next one's (or the end)
        begins = np.searchsorted(days.values, records.starts.values[wanted], "left")
        ends = np.full(len(begins), n_days, dtype="int64")
        followed = codes[1:] == codes[:-1]
        ends[:-1][followed] = begins[1:][followed]
        # Each id's row of the ids x days table is a run of NaN up to its first record, then a run
        # per record: every run written by one repeat.
        per_id = np.bincount(codes, minlength=n_ids)
        records_before = np.cumsum(per_id) - per_id
        lead = np.full(n_ids, n_days, dtype="int64")
        lead[per_id > 0] = begins[records_before[per_id > 0]]
        lead_runs = np.arange(n_ids) + records_before
        record_runs = codes + np.arange(len(codes)) + 1
        values = np.empty(n_ids + len(codes), dtype=object)
        values[lead_runs] = np.nan
        values[record_runs] = names
        lengths = np.empty(n_ids + len(codes), dtype="int64")
        lengths[lead_runs] = lead
        lengths[record_runs] = ends - begins
        table = np.repeat(values, lengths).reshape(n_ids, n_days)
        # the table is new: the answer takes it over without a copy (its transpose is the layout
        # the answer keeps)
        return pd.DataFrame(table.T, index=pd.DatetimeIndex(days), columns=columns, dtype=object, copy=False)

    def _industry_history(self, source, with_version):
        records = self._industry_records(source, effective=False).frame()
        columns = [records["first_industry_name"], records["order_book_id"], records["start_date"]]
        if with_version:
            columns.append(records["version"].astype("int64"))
        return [tuple(row) for row in zip(*(list(c) for c in columns))]


def _industry_records_of(rows):
    """_IndustryRecords of the columns of an industries query (first_industry_name,
    order_book_id, start_date, version), in the rows' order."""
    return _IndustryRecords(
        _objects(rows["first_industry_name"]),
        _objects(rows["order_book_id"]),
        pd.DatetimeIndex(_datetimes(rows["start_date"])),
        _floats(rows["version"]),
    )


class _IndustryRecords:
    """A source's classification records sorted by (order_book_id, start_date, version), as
    arrays: names and ids (objects), starts (a DatetimeIndex) and versions (float64, NaN for
    none). Never changed once made."""

    def __init__(self, names, ids, starts, versions):
        self.names, self.ids, self.starts, self.versions = names, ids, starts, versions
        # records of one id are neighbours: each record's last in force on a day is found by
        # whether the next record belongs to the same id
        self._same_id_next = np.zeros(len(ids), dtype=bool)
        self._same_id_next[:-1] = ids[1:] == ids[:-1]

    def take(self, rows):
        return _IndustryRecords(self.names[rows], self.ids[rows], self.starts[rows], self.versions[rows])

    def strictly_sorted(self):
        """Whether the records ascend by (order_book_id, start_date, version; no version last) with no
        two alike: the one order the store's sort can give them in (alike records it may give in
        any order)."""
        ids, starts = self.ids, self.starts.asi8
        versions = np.where(np.isnan(self.versions), np.inf, self.versions)
        same_id, same_start = ids[1:] == ids[:-1], starts[1:] == starts[:-1]
        after = (ids[1:] > ids[:-1]) | (
            same_id & ((starts[1:] > starts[:-1]) | (same_start & (versions[1:] > versions[:-1])))
        )
        return bool(np.all(after))

    def in_force(self, day):
        """Each id's name on ``day``, from its last record starting on or before it (a dict)."""
        started = np.asarray(self.starts <= day)
        # a record is the last started one of its id unless the next record, of the same id,
        # has started too (records of an id are in start order)
        next_started = np.zeros(len(started), dtype=bool)
        next_started[:-1] = started[1:]
        last = started & ~(self._same_id_next & next_started)
        return dict(zip(self.ids[last].tolist(), self.names[last].tolist()))

    def frame(self):
        """The records as a table: first_industry_name, order_book_id, start_date, version."""
        return pd.DataFrame(
            {
                "first_industry_name": self.names,
                "order_book_id": self.ids,
                "start_date": self.starts,
                "version": self.versions,
            }
        )
