"""Bar rows as the client keeps them: read once per id list, sorted by (id, day), never changed.

What is derived from them (adjusted columns, a range's rows, each id's run of rows) is made once
and kept read-only, so answers copy out of them.
"""

import threading
import typing
from collections.abc import Mapping

import numpy as np
import pandas as pd

from ..fields import ADJUSTED_PRICE_FIELDS
from . import pieces
from .common import _code_dtype, _keep_newest
from .pieces import _in_pieces, _side_by_side


class _Columns(Mapping):
    """The float columns of bar rows by name, read-only. A column may be kept as the chunks it was
    read in (an array each, in row order): a large read in the store's order keeps the store's
    own memory that way instead of copying millions of values, and an engine lays its tables out
    from the chunks themselves (``chunks``). Anything asking for the column gets it as one array,
    joined when first asked and kept in place of the chunks."""

    def __init__(self, columns):
        """``columns``: name -> an array, or a list of the arrays of a column's chunks."""
        self._lock = threading.Lock()
        self._parts = {}
        for name, values in columns.items():
            parts = [values] if isinstance(values, np.ndarray) else list(values)
            for part in parts:
                part.flags.writeable = False
            self._parts[name] = parts

    def __getitem__(self, name):
        return self.joined([name])[0]

    def __contains__(self, name):
        return name in self._parts

    def __iter__(self):
        return iter(list(self._parts))

    def __len__(self):
        return len(self._parts)

    def chunks(self, name):
        """The column ``name`` as a list of arrays, in row order (one array once joined)."""
        with self._lock:
            return list(self._parts[name])

    def joined(self, names):
        """The columns ``names`` as arrays, those still in chunks joined (large ones in pieces side by side)."""
        with self._lock:
            chunked = {name: self._parts[name] for name in names if len(self._parts[name]) > 1}
        if chunked:
            arrays = [_in_pieces(None, parts) for parts in chunked.values()]
            with self._lock:
                for name, values in zip(chunked, arrays):
                    if len(self._parts[name]) > 1:  # another thread may have joined it meanwhile
                        values.flags.writeable = False
                        self._parts[name] = [values]
        with self._lock:
            return [self._parts[name][0] for name in names]

    def updated(self, columns):
        """These columns, as kept now, with ``columns`` (name -> an array or chunks) added or in
        place of those of the same names."""
        with self._lock:
            parts = dict(self._parts)
        parts.update(columns)
        return _Columns(parts)


class _BarRows:
    """Bar rows read for one id list over [start, end], sorted by (id position, date). The rows
    never change; what is derived from them (adjusted columns, range selections) is computed
    once under the lock and kept read-only, so answers must copy out of them.

    ``calendar``: the calendar's days (datetime64[ns]); ``dates`` may be None when ``positions``
    (calendar positions) are given: they are then made from those when first asked. ``columns``:
    a _Columns, or what makes one. ``same_rows``: rows with these very codes, positions and the
    columns they share, whose derived state holds for these too.

    ``codes`` and ``positions`` are kept in the narrow integer types a pandas MultiIndex keeps the
    codes of so many ids and days in (_code_dtype): an answer's index codes are cut straight from
    them, and millions of rows touch a quarter of the memory int64 would. ``facts``: what the
    read found out about its rows (_RowFacts), so as not to pass over millions of them again."""

    def __init__(self, start, end, codes, dates, positions, columns, calendar, same_rows=None, facts=None):
        self.start, self.end = start, end
        self.codes, self._dates, self.positions = codes, dates, positions
        self.columns = columns if isinstance(columns, _Columns) else _Columns(columns)
        self.calendar = calendar
        n_calendar = len(calendar)
        self.stride = n_calendar + 1
        self._lock = threading.Lock()
        if same_rows is not None:
            with same_rows._lock:
                self.narrow_positions, self.day_counts = same_rows.narrow_positions, same_rows.day_counts
                self.last_position, self._id_index, self._id_counts, self._runs, self._table = (
                    same_rows.last_position,
                    same_rows._id_index,
                    same_rows._id_counts,
                    same_rows._runs,
                    same_rows._table,
                )
                self._bounds, self._selections = dict(same_rows._bounds), dict(same_rows._selections)
                self._ranges, self._adjusted = dict(same_rows._ranges), dict(same_rows._adjusted)
            return
        if positions is not None:
            self.positions = positions = positions.astype(_code_dtype(n_calendar), copy=False)
            self.codes.flags.writeable = False
            self.positions.flags.writeable = False
            self.narrow_positions = positions
            self.day_counts = _day_counts(positions, n_calendar, None if facts is None else facts.breaks)
            days_with_rows = np.flatnonzero(self.day_counts)
            self.last_position = int(days_with_rows[-1]) if len(days_with_rows) else -1
        self._id_index = None
        self._id_counts = None if facts is None else facts.id_counts
        self._runs = None
        self._table = None
        self._bounds = {}
        self._selections = {}
        self._ranges = {}
        self._adjusted = {}

    SELECTIONS = 4

    def id_index(self, ids):
        """``ids`` (the rows' id list) as the id level of answers, built once."""
        if self._id_index is None:
            self._id_index = pd.Index(ids, name="order_book_id")
        return self._id_index

    def id_level(self, ids, used):
        """The ids at positions ``used`` of ``ids`` (the rows' id list) as an answer's id level."""
        id_index = self.id_index(ids)
        return id_index if len(used) == len(ids) else id_index.take(used)

    @property
    def dates(self):
        """Each row's date (datetime64[ns], read-only)."""
        dates = self._dates
        if dates is None:
            dates = self.calendar[self.positions]
            dates.flags.writeable = False
            with self._lock:
                if self._dates is None:
                    self._dates = dates
                dates = self._dates
        return dates

    BOUNDS = 64

    def run_bounds(self, n_ids, first, stop):
        """For each id position, the rows [lo, hi) whose calendar position lies in [first, stop)."""
        return self._rows_before(n_ids, first), self._rows_before(n_ids, stop)

    def _rows_before(self, n_ids, position):
        """For each id position, the first of its rows on or after calendar ``position`` (where its
        rows end when none is), read-only. An engine asks the bounds of every expression's range:
        the last few are kept (every range of a study ends on the same day)."""
        position = min(max(position, 0), self.stride - 1)
        with self._lock:
            bounds = self._bounds.get((n_ids, position))
        if bounds is not None:
            return bounds
        begins, counts, first_days, skipping = self._runs_of(n_ids)
        # An id whose rows cover every day of their span has as many rows before the position as
        # days; the ids whose rows skip a day (suspensions) have theirs searched.
        bounds = begins + np.clip(position - first_days, 0, counts)
        if len(skipping):
            bounds[skipping] = self._first_on_or_after(begins[skipping], counts[skipping], position)
        bounds.flags.writeable = False
        with self._lock:
            _keep_newest(self._bounds, (n_ids, position), bounds, self.BOUNDS)
        return bounds

    def _first_on_or_after(self, begins, counts, position):
        """For runs of rows (sorted by day) starting at ``begins``, ``counts`` long: the first row
        of each on or after calendar ``position`` (its end when none is), all runs searched by
        halves at once."""
        lo, hi = begins.copy(), begins + counts
        for _ in range(int(counts.max()).bit_length()):
            searching = lo < hi
            middle = (lo + hi) // 2
            before = self.positions[np.minimum(middle, len(self.positions) - 1)] < position
            lo = np.where(searching & before, middle + 1, lo)
            hi = np.where(searching & ~before, middle, hi)
        return lo

    def latest_rows(self, n_ids, first, n_days):
        """ids x days: for each id position and each calendar position from ``first`` on
        (``n_days`` of them), its last row on or before that day, -1 where it has none."""
        begins, counts, first_days, skipping = self._runs_of(n_ids)
        p0, table = self._day_table(n_ids)
        positions = np.arange(first, first + n_days, dtype="int64")
        # the rows of each id up to each day: one a day from its first day on, or (ids whose rows
        # skip a day) counted in the table
        latest = positions[None, :] - first_days[:, None] + 1
        np.clip(latest, 0, counts[:, None], out=latest)
        if len(skipping):
            latest[skipping] = table[:, np.clip(positions + 1 - p0, 0, table.shape[1] - 1)]
        none = latest == 0
        latest += begins[:, None] - 1
        latest[none] = -1
        return latest

    def id_runs(self, n_ids):
        """Per id position: its first row, its row count and its first calendar position; the id
        positions whose rows skip a calendar day of their span (read-only, made once)."""
        return self._runs_of(n_ids)

    def _runs_of(self, n_ids):
        """_id_runs(n_ids), made once for the last n_ids asked."""
        return self._kept("_runs", n_ids, self._id_runs)

    def _day_table(self, n_ids):
        """_skipping_table(n_ids), made once for the last n_ids asked."""
        return self._kept("_table", n_ids, self._skipping_table)

    def _kept(self, attribute, n_ids, make):
        """``make(n_ids)``, kept in ``attribute`` with the n_ids it was made for."""
        with self._lock:
            found = getattr(self, attribute)
        if found is None or found[0] != n_ids:
            found = (n_ids, *make(n_ids))
            with self._lock:
                setattr(self, attribute, found)
        return found[1:]

    def _id_runs(self, n_ids):
        """Per id position: its first row, its row count and its first calendar position; the id
        positions whose rows skip a calendar day of their span."""
        if self._id_counts is not None and len(self._id_counts) == n_ids:
            edges = np.concatenate([[0], np.cumsum(self._id_counts)])
        else:  # the rows are sorted by id: each id's rows start where the codes reach it
            edges = np.searchsorted(self.codes, np.arange(n_ids + 1, dtype=self.codes.dtype), "left")
        begins, counts = edges[:-1], np.diff(edges)
        present = np.flatnonzero(counts)
        first_days = np.zeros(n_ids, dtype="int64")
        first_days[present] = self.positions[begins[present]]
        spans = np.zeros(n_ids, dtype="int64")
        spans[present] = self.positions[begins[present] + counts[present] - 1] - first_days[present] + 1
        skipping = np.flatnonzero(spans != counts)
        return begins, counts, first_days, skipping

    def _skipping_table(self, n_ids):
        """p0 and, for the id positions whose rows skip a calendar day of their span, a table of
        their rows before each day from calendar position p0 on (the last column: all of them)."""
        begins, counts, first_days, skipping = self._runs_of(n_ids)
        present = np.flatnonzero(counts)
        p0 = int(first_days[present].min()) if len(present) else 0
        width = max(self.last_position + 2 - p0, 1)
        table = np.zeros((len(skipping), width), dtype="int32" if len(self.codes) < 2**31 else "int64")
        if len(skipping):
            # their rows (runs of rows): a mark on each row's day, one column on, so that the
            # running sum counts the rows before a day
            marks = np.repeat(np.arange(len(skipping), dtype="int64") * width + (1 - p0), counts[skipping])
            their_rows = np.zeros(n_ids, dtype=bool)
            their_rows[skipping] = True
            marks += self.positions[np.repeat(their_rows, counts)]
            table.reshape(-1)[marks] = 1
            np.cumsum(table, axis=1, out=table)
        return p0, table

    RANGES = 32

    def ids_in_range(self, ids, first, stop):
        """(positions in ``ids``, the rows' id list, of the ids with a row whose calendar position
        lies in [first, stop); those ids as an index). An engine asks this for every expression,
        over ranges that differ by its look-back: the last ranges are kept, and ranges with the
        same ids share one index."""
        with self._lock:
            found = self._ranges.pop((first, stop), None)
            if found is not None:
                self._ranges[first, stop] = found
                return found
            known = list(self._ranges.values())
        lo, ends = self.run_bounds(len(ids), first, stop)
        used = np.flatnonzero(ends > lo)
        used.flags.writeable = False
        level = next((level for other, level in known if np.array_equal(other, used)), None)
        if level is None:
            level = self.id_level(ids, used)
        found = (used, level)
        with self._lock:
            _keep_newest(self._ranges, (first, stop), found, self.RANGES)
        return found

    def selection(self, n_ids, first, stop):
        """The rows whose calendar position lies in [first, stop), as a _Selection or None when
        there is none. Studies ask the same few ranges over and over: the last few are kept."""
        with self._lock:
            found = self._selections.pop((first, stop), None)
            if found is not None:
                self._selections[first, stop] = found
                return found
        found = _Selection(self, n_ids, first, stop)
        found = found if found.total else None
        with self._lock:
            _keep_newest(self._selections, (first, stop), found, self.SELECTIONS)
        return found

    @staticmethod
    def _adjustment(field, adjust_type):
        """The ufunc making a field's answered values of its stored ones and the adjustment factor
        (element by element, in that order), or None when they are answered as stored."""
        if adjust_type != "none" and field in ADJUSTED_PRICE_FIELDS:
            return np.multiply
        if adjust_type == "post_volume" and field == "volume":
            return np.divide
        return None

    def adjusted_as(self, field, adjust_type):
        """How a field's values as answered for ``adjust_type`` are made of the stored ones:
        "multiply" or "divide" (by the adjustment factor), or None (as stored)."""
        operation = self._adjustment(field, adjust_type)
        return None if operation is None else operation.__name__

    def column(self, field, adjust_type):
        """A field's values as answered for ``adjust_type``: computed once, never changed."""
        operation = self._adjustment(field, adjust_type)
        if operation is None:
            return self.columns[field]
        key = (field, operation.__name__)
        with self._lock:
            values = self._adjusted.get(key)
        if values is None:
            values = _in_pieces(operation, self.columns.chunks(field), self.columns.chunks("adj_factor"))
            values.flags.writeable = False
            with self._lock:
                values = self._adjusted.setdefault(key, values)
        return values

    def with_columns(self, columns):
        """These rows with ``columns`` (their own columns and the same rows' values of more fields)
        in place of theirs: what was derived from them holds for the new rows too."""
        same_rows = self if self.positions is not None else None
        return _BarRows(
            self.start, self.end, self.codes, self._dates, self.positions, columns, self.calendar, same_rows
        )

    def extended(self, start, end, codes, positions, columns):
        """These rows and rows of other days (at calendar ``positions``, sorted the same way) as
        the rows of [start, end]: the rows one read of the whole range would give, in its order."""
        if not len(codes):
            return _BarRows(start, end, self.codes, self._dates, self.positions, self.columns, self.calendar)
        all_codes = np.concatenate([self.codes, codes])
        all_positions = np.concatenate([self.positions, positions])
        # Sorted runs of (id, day) keys: a stable sort merges them.
        order = np.argsort(all_codes.astype("int64") * self.stride + all_positions, kind="stable")
        return _BarRows(
            start,
            end,
            all_codes[order],
            None,
            all_positions[order],
            {name: np.concatenate(self.columns.chunks(name) + [columns[name]])[order] for name in self.columns},
            self.calendar,
        )

    def cut(self, start, end, fields):
        """Rows within [start, end] of ``fields`` and the adjustment factor, as new arrays."""
        if start <= self.start and self.end <= end:
            keep = slice(None)
        elif self.positions is not None:  # by calendar positions: the rows' dates are not needed
            first = np.searchsorted(self.calendar, np.datetime64(start, "ns"), "left")
            stop = np.searchsorted(self.calendar, np.datetime64(end, "ns"), "right")
            keep = np.flatnonzero((self.positions >= first) & (self.positions < stop))
        else:
            keep = np.flatnonzero((self.dates >= np.datetime64(start, "ns")) & (self.dates <= np.datetime64(end, "ns")))
        # Fancy indexing and slicing-then-copy both hand out new arrays: answers never share memory.
        names = list(fields) + ["adj_factor"]
        if self.positions is None:
            positions, dates = None, self.dates[keep].copy()
        else:
            positions = self.positions[keep].copy()
            dates = self.calendar[positions]
        return (
            self.codes[keep].copy(),
            dates,
            positions,
            {name: values[keep].copy() for name, values in zip(names, self.columns.joined(names))},
        )


# Answers of at least this many values cut their fields side by side: numpy copies and filters


def _day_counts(positions, n_days, breaks=None):
    """The number of ``positions`` (calendar positions, any integer type, in any order) on each of
    ``n_days``. Counted by runs of positions one day apart: each day of a run holds one of its
    rows, so the count is a running sum of run starts less run ends. Bar rows come in runs as long
    as an instrument trades without a break: a few thousand runs instead of millions of rows.
    ``breaks``: _breaks(positions), when known."""
    if not len(positions):
        return np.zeros(n_days, dtype="int64")
    starts = np.insert(_breaks(positions) if breaks is None else breaks, 0, 0)
    ends = np.append(starts[1:], len(positions)) - 1
    steps = np.bincount(positions[starts], minlength=n_days + 1)
    steps -= np.bincount(positions[ends].astype("int64") + 1, minlength=n_days + 1)
    return np.cumsum(steps[:n_days])


class _RowFacts(typing.NamedTuple):
    """What a large read found out about its bar rows on the way: ``id_counts``, the rows of each
    id position; ``breaks``, _breaks of their positions (None when not found)."""

    id_counts: np.ndarray
    breaks: np.ndarray | None


# Passes over the millions of rows of a large read go block by block through a few reused buffers:
# temporaries as long as the rows would be fresh memory, whose pages a first read faults in one by
# one at several times the cost of the pass itself.
_ROW_BLOCK = 1 << 16


def _breaks(positions):
    """The rows (from 1 on) whose position is not the one before plus one, ascending."""
    n = len(positions)
    step = np.empty(min(n, _ROW_BLOCK), dtype=positions.dtype)  # steps between positions fit their type
    broken = np.empty(len(step), dtype=bool)
    found = [np.empty(0, dtype=np.intp)]
    for lo in range(1, n, _ROW_BLOCK):
        hi = min(lo + _ROW_BLOCK, n)
        np.subtract(positions[lo:hi], positions[lo - 1 : hi - 1], out=step[: hi - lo])
        np.not_equal(step[: hi - lo], 1, out=broken[: hi - lo])
        where = np.flatnonzero(broken[: hi - lo])
        if len(where):
            found.append(where + lo)
    return np.concatenate(found)


class _Selection:
    """Which bar rows a calendar range keeps and the index of the answer built from them. Never
    changed: answers get copies.

    The rows of one id are contiguous and sorted by day, so the rows a range keeps of an id are one
    run of them, found per id by a lookup; the kept rows are those on a day of the range (``keep``,
    None when every row is kept)."""

    def __init__(self, rows, n_ids, first, stop):
        lo, ends = rows.run_bounds(n_ids, first, stop)
        counts = ends - lo
        self.total = total = int(counts.sum())
        if not total:
            return
        self.used = np.flatnonzero(counts)
        self.id_codes = np.repeat(np.arange(len(self.used), dtype=_code_dtype(len(self.used))), counts[self.used])
        narrow = rows.narrow_positions
        self.keep = None
        positions = narrow
        if total < len(narrow):
            self.keep = narrow >= first
            if stop <= rows.last_position:
                self.keep &= narrow < stop
            positions = narrow[self.keep]
        # Every row of the range is kept, so the days with a kept row are the days with a row.
        self.day_used = day_used = rows.day_counts[first:stop] > 0
        self.day_codes = np.empty(total, dtype=_code_dtype(int(day_used.sum())))
        if day_used.all():
            np.subtract(positions, first, out=self.day_codes, casting="unsafe")
        else:  # a day without any row: the days of the rows are numbered through a table
            day_of_position = np.zeros(stop, dtype=self.day_codes.dtype)
            day_of_position[first:stop] = np.cumsum(day_used) - 1
            np.take(day_of_position, positions, out=self.day_codes, mode="clip")
        # Never written: every answer of the range shares its index codes.
        for array in (self.id_codes, self.day_codes, self.keep):
            if array is not None:
                array.flags.writeable = False
        self._levels = None

    def levels(self, rows, ids, days):
        """The two levels of the range's answer index: the ids with a row, the days with a row
        (``ids``: the id list of the ``rows``; ``days``: the calendar days of the range)."""
        if self._levels is None:
            self._levels = (rows.id_level(ids, self.used), pd.DatetimeIndex(days[self.day_used], name="date"))
        return self._levels

    def cut(self, sources):
        """The kept entries of each array of ``sources``, as new arrays: each field filtered (or
        copied) in one stream, large answers' fields side by side."""

        def one(values):
            return values.copy() if self.keep is None else values[self.keep]

        if len(sources) > 1 and len(sources) * self.total >= pieces._PARALLEL_CUT_SIZE:
            return _side_by_side(one, sources)
        return [one(values) for values in sources]


class _BarCache:
    """The bar rows of the few id lists read last (least recently used goes first)."""

    SIZE = 4

    def __init__(self):
        self._lock = threading.Lock()
        self._entries = {}

    def get(self, key):
        with self._lock:
            rows = self._entries.pop(key, None)
            if rows is not None:
                self._entries[key] = rows
            return rows

    def put(self, key, rows):
        with self._lock:
            self._entries.pop(key, None)
            _keep_newest(self._entries, key, rows, self.SIZE)


def _row_order(keys):
    """The order that sorts rows by their keys (stable), or None when the keys already ascend
    strictly (checked in one pass, never assumed)."""
    if len(keys) < 2 or np.all(keys[1:] > keys[:-1]):
        return None
    return np.argsort(keys, kind="stable")


def _bar_row_order(codes, positions, n_positions, id_starts=None, breaks=None):
    """The order that sorts bar rows by (id code, calendar position) (stable), or None when they
    already ascend strictly (checked, never assumed). ``id_starts`` (by id code: where its rows
    start) tells that the codes ascend: only each id's positions are then checked (``breaks``:
    _breaks(positions), when known)."""
    n = len(codes)
    if n < 2:
        return None
    if id_starts is not None:
        # Positions one day apart ascend: only where a position is not the one before plus one can
        # the order break, and there it must still ascend unless an id starts there.
        breaks = _breaks(positions) if breaks is None else breaks
        # the breaks that are no id's first row, found by a search among the sorted starts (a
        # few thousand; a general membership test hashes both sides)
        starts = np.sort(id_starts)
        at = np.minimum(np.searchsorted(starts, breaks), len(starts) - 1)
        within = breaks[starts[at] != breaks] if len(starts) else breaks
        in_order = bool(np.all(positions[within] > positions[within - 1]))
    else:
        later = positions[1:] > positions[:-1]
        same = codes[1:] == codes[:-1]
        later &= same
        later |= ~same & (codes[1:] > codes[:-1])
        in_order = bool(later.all())
    if in_order:
        return None
    return np.argsort(codes.astype("int64") * (n_positions + 1) + positions, kind="stable")
