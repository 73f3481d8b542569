"""``Market``: the client's answers, computed from one market store.

Every answer is a new object. A Market is safe to call from several threads: its own caches are
filled under a lock and never changed afterwards, and each thread queries the store through its
own cursor.
"""

import contextvars
import dataclasses
import datetime as _dt
import os
import threading
import typing
import weakref
from collections.abc import Mapping
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd

from .fields import (
    ADJUST_TYPES,
    ADJUSTED_PRICE_FIELDS,
    DERIVED_VALUATION_FIELDS,
    FUNDAMENTAL_COLUMN_SET,
    FUNDAMENTAL_COLUMNS,
    FUNDAMENTAL_FIELD_SET,
    FUNDAMENTAL_FIELDS,
    INDUSTRY_SOURCES,
    INSTRUMENT_TYPES,
    PRICE_FIELDS,
    PRIVATE_PREFIX,
    STYLE_FACTORS,
)
from .store import joined
from .validators import ensure_order_book_ids, to_timestamp

NOT_LISTED = "2999-12-31"
NOT_DELISTED = "0000-00-00"
FREQUENCIES = ("1d", "1m", "tick")

# Days as int64 nanoseconds since 1970, the calendar's own unit; days beyond what nanoseconds
# hold (before 1677, after 2262) are clamped so that they fall before or after every stored day.
_NS_BEFORE = np.iinfo(np.int64).min + 1  # the minimum itself is NaT
_NS_AFTER = np.iinfo(np.int64).max


def _ns(day):
    """A Timestamp as nanoseconds since 1970, clamped to the stored days' range."""
    try:
        return day.value
    except OverflowError:
        return _NS_BEFORE if day.year < 1970 else _NS_AFTER


def _keep_newest(entries, key, value, limit):
    """``entries[key] = value``, then the oldest entries dropped down to ``limit`` (the caller holds
    the lock that guards ``entries``)."""
    entries[key] = value
    while len(entries) > limit:
        del entries[next(iter(entries))]


class _IdListMemo:
    """The last few results kept per id list (and a hashable ``extra``, such as a day). A study
    passes the same few thousand ids to every call: comparing them item by item, which mostly
    compares each id with itself, costs far less than hashing them as a key. Only plain lists
    and tuples are kept (a list and a tuple of the same ids are kept apart)."""

    def __init__(self, size):
        self._size = size
        self._lock = threading.Lock()
        self._entries = []  # (ids, extra, result), the most recently used last

    def get(self, ids, extra=None):
        """The result kept for an equal list (or tuple) of ids and an equal ``extra``, or None."""
        if type(ids) is not list and type(ids) is not tuple:
            return None
        with self._lock:
            entries = list(self._entries)
        for entry in reversed(entries):
            kept, kept_extra, result = entry
            if type(kept) is not type(ids) or len(kept) != len(ids) or kept_extra != extra:
                continue
            try:
                same = kept == ids
            except (TypeError, ValueError):  # items that cannot be compared: never kept
                return None
            if same:
                with self._lock:
                    for i, other in enumerate(self._entries):
                        if other is entry:
                            self._entries.append(self._entries.pop(i))
                            break
                return result
        return None

    def put(self, ids, extra, result):
        """Keep ``result`` for ``ids`` (a plain list or tuple of texts, copied) and ``extra``."""
        if type(ids) is not list and type(ids) is not tuple:
            return
        entry = (type(ids)(ids), extra, result)
        with self._lock:
            self._entries.append(entry)
            while len(self._entries) > self._size:
                del self._entries[0]


# sws editions: a record belongs to the edition in force on its own start date.
SWS_EDITION_STARTS = ((pd.Timestamp("2021-07-31"), 3), (pd.Timestamp("2014-01-01"), 2))

_WANTED = "WITH wanted AS (SELECT unnest($ids) AS order_book_id, generate_subscripts($ids, 1) - 1 AS pos) "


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

    def column_parts(self, field, adjust_type):
        """What column(field, adjust_type) is made of, without making it: (values, None, None) when
        the column is at hand (stored, or adjusted already), else (stored values, adjustment
        factors, "multiply" or "divide"); values and factors each a list of arrays, the column's
        chunks in row order (see _Columns). A caller copying the column out anyway can adjust as
        it copies and read the chunks where they lie: the rows then hold no joined or adjusted
        copy it would read once."""
        operation = self._adjustment(field, adjust_type)
        if operation is None:
            return self.columns.chunks(field), None, None
        with self._lock:
            values = self._adjusted.get((field, operation.__name__))
        if values is not None:
            return [values], None, None
        return self.columns.chunks(field), self.columns.chunks("adj_factor"), operation.__name__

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
# without the interpreter lock.
_PARALLEL_CUT_SIZE = 1 << 21
_cut_pools = {}
# Large reads are filled in this many pieces side by side, the caller working on one. More
# pieces measured no faster on 8 cores: each piece takes the interpreter lock between its numpy
# calls, and a busy machine leaves the threads waiting for it.
_FILL_PIECES = 4
_cut_pools_lock = threading.Lock()


def _cut_pool():
    """The threads that cut large bar answers; a forked child makes its own (threads do not
    survive a fork)."""
    with _cut_pools_lock:
        pool = _cut_pools.get(os.getpid())
        if pool is None:
            _cut_pools.clear()
            pool = _cut_pools[os.getpid()] = ThreadPoolExecutor(4, thread_name_prefix="norvane-cut")
        return pool


def _forget_cut_pools_in_child():
    # A thread of the parent may have held the lock while it forked: the child starts afresh.
    global _cut_pools_lock
    _cut_pools_lock = threading.Lock()
    _cut_pools.clear()


os.register_at_fork(after_in_child=_forget_cut_pools_in_child)


def _side_by_side(work, items, meanwhile=None):
    """``[work(item) for item in items]`` on the cut threads, each in a copy of the caller's context
    (numpy takes the memory handler of new arrays from it): all but the last item, which the
    caller works on; or, given ``meanwhile``, every item while the caller runs ``meanwhile()``,
    and then (the results, what it returned)."""
    if meanwhile is None and len(items) == 1:
        return [work(items[0])]
    on_threads = items if meanwhile is not None else items[:-1]
    futures = [_cut_pool().submit(contextvars.copy_context().run, work, item) for item in on_threads]
    try:
        mine = meanwhile() if meanwhile is not None else work(items[-1])
    finally:
        results = [future.result() for future in futures]
    return (results, mine) if meanwhile is not None else results + [mine]


# Arrays of at least this many values are written in pieces side by side: their fresh memory is
# faulted in on several threads.
_PARALLEL_FILL_SIZE = 1 << 20


def _in_pieces(ufunc, *operands):
    """``ufunc(*operands)`` (1-d arrays of one length, or lists of arrays: columns kept in chunks,
    see _Columns), large ones in pieces side by side; ``ufunc`` None: the one operand joined into
    a new array. Each value is the one the ufunc gives on whole arrays."""
    parts = [values if isinstance(values, list) else [values] for values in operands]
    if ufunc is not None and all(len(chunks) == 1 for chunks in parts) and len(parts[0][0]) < _PARALLEL_FILL_SIZE:
        return ufunc(*(chunks[0] for chunks in parts))
    starts = [np.cumsum([0] + [len(part) for part in chunks]) for chunks in parts]
    n = int(starts[0][-1])
    dtypes = tuple(chunks[0].dtype for chunks in parts)
    result = np.empty(n, dtype=dtypes[0] if ufunc is None else ufunc.resolve_dtypes(dtypes + (None,))[-1])

    def fill(lo, hi):
        # rows [lo, hi) in stretches that lie in one chunk of every operand
        cuts = np.unique(np.concatenate([[lo, hi]] + [first[(first > lo) & (first < hi)] for first in starts]))
        for a, b in zip(cuts[:-1].tolist(), cuts[1:].tolist()):
            views = []
            for chunks, first in zip(parts, starts):
                k = int(np.searchsorted(first, a, "right")) - 1
                views.append(chunks[k][a - first[k] : b - first[k]])
            if ufunc is None:
                result[a:b] = views[0]
            else:
                ufunc(*views, out=result[a:b])

    if n < _PARALLEL_FILL_SIZE:
        fill(0, n)
    else:
        edges = np.linspace(0, n, _FILL_PIECES + 1).astype("int64").tolist()
        _side_by_side(lambda k: fill(edges[k], edges[k + 1]), range(_FILL_PIECES))
    return result


_NO_POSITIONS = np.empty(0, dtype="int64")
# Days are looked up on the calendar in pieces of this many rows (see Market._place_days).
_LOOKUP_PIECE = 1 << 16
_NOT_READ = object()


class _BarQuery:
    """The bar rows query of some price fields (``columns``, SQL of fixed field names) and the
    factor over [$start, $end] and a further date ``condition``, three ways: ``joined`` to the
    wanted ids ($ids, any list), ``of_one_id`` ($id), or ``scanned(row_ids)``, every
    instrument's rows in the store's order, with their row ids when asked."""

    def __init__(self, columns, condition=""):
        self.columns, self.condition = columns, condition

    def where(self, condition):
        return _BarQuery(self.columns, condition)

    @property
    def joined(self):
        return (
            "SELECT w.pos, b.date, {}, b.adj_factor FROM bars b JOIN wanted w USING (order_book_id) "
            "WHERE b.date BETWEEN $start AND $end{}"
        ).format(self.columns, self.condition)

    @property
    def of_one_id(self):
        return (
            "SELECT b.date, {}, b.adj_factor FROM bars b WHERE b.order_book_id = $id AND b.date BETWEEN $start AND $end{}"
        ).format(self.columns, self.condition)

    def scanned(self, row_ids):
        return "SELECT {}b.date, {}, b.adj_factor FROM bars b WHERE b.date BETWEEN $start AND $end{}".format(
            "b.rowid AS rowid, " if row_ids else "", self.columns, self.condition
        )


def _code_dtype(n):
    """The integer type a pandas MultiIndex keeps the codes of a level of n labels in."""
    for dtype in ("int8", "int16", "int32"):
        if n < np.iinfo(dtype).max:
            return np.dtype(dtype)
    return np.dtype("int64")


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
    breaks: typing.Optional[np.ndarray]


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

        if len(sources) > 1 and len(sources) * self.total >= _PARALLEL_CUT_SIZE:
            return _side_by_side(one, sources)
        return [one(values) for values in sources]


class BarCut:
    """Where a long bar answer of get_price (expect_df=True) came from: the rows of the bar cache
    it was cut from, so that a caller who lays the answer out by date can reuse what it derived
    from the same rows for an earlier answer instead of reading this one.

    rows         the bar rows (read-only: ``codes`` id positions, ``positions`` calendar
                 positions, both in the narrowest integer type that holds them (int16 for up to
                 32766 ids or days), sorted by (id, day); ``column(field, adjust_type)`` the values as
                 answered; ``day_counts`` rows per calendar day); the same object for as long as
                 the cache keeps them, so it can key what is derived from them
    span         calendar positions [first, stop) the rows cover
    first, stop  calendar positions [first, stop) of the answer's range
    adjust_type, fields   as asked; field i is the answer's column i
    n_ids        length of the rows' id list
    used         positions in that list of the ids the answer holds (its first index level)
    days         calendar days of [first, stop), datetime64[ns]
    """

    __slots__ = ("rows", "span", "first", "stop", "adjust_type", "fields", "n_ids", "used", "days")

    def __init__(self, rows, span, first, stop, adjust_type, fields, n_ids, used, days):
        self.rows, self.span, self.first, self.stop = rows, span, first, stop
        self.adjust_type, self.fields, self.n_ids, self.used, self.days = adjust_type, list(fields), n_ids, used, days


class _BarAnswers:
    """The long bar answers alive and what they were cut from.

    An answer is vouched for only while it is exactly what get_price built: the same index and
    columns objects, every column still the array it was cut into. A shallow copy is kept beside
    each answer so that pandas copies a column before writing into it (copy-on-write): a changed
    answer no longer holds that array and is not vouched for."""

    _lock = threading.Lock()
    _entries = {}

    @classmethod
    def register(cls, answer, columns, cut):
        key = id(answer)
        entry = (weakref.ref(answer), answer.copy(deep=False), columns, answer.index, answer.columns, cut)
        with cls._lock:
            cls._entries[key] = entry
        weakref.finalize(answer, cls._forget, key, entry)

    @classmethod
    def _forget(cls, key, entry):
        with cls._lock:
            if cls._entries.get(key) is entry:
                del cls._entries[key]

    @classmethod
    def source(cls, answer):
        with cls._lock:
            entry = cls._entries.get(id(answer))
        if entry is None:
            return None
        ref, _, arrays, index, columns, cut = entry
        if ref() is not answer or answer.index is not index or answer.columns is not columns:
            return None
        # Each column still the array it was cut into (after a write, pandas holds a copy).
        for field, array in zip(cut.fields, arrays):
            values = answer[field].to_numpy()
            if (
                values.dtype != array.dtype
                or values.shape != array.shape
                or values.strides != array.strides
                or values.__array_interface__["data"][0] != array.__array_interface__["data"][0]
            ):
                return None
        return cut


# A native routine filling the id codes, calendar positions and breaks of a large read, as
# _filled_in_pieces does (None: the client fills them itself).
_row_filler = None


def use_row_filler(fill):
    """Hand the client a native filler of its large reads' rows: ``fill(kept, lengths, day_parts,
    base, table)`` returns what _filled_in_pieces would, (codes, positions, breaks), or None for
    inputs it does not take. An engine that lays the rows out natively registers one at import;
    None goes back to the client's own fill."""
    global _row_filler
    _row_filler = fill


def bar_answer_source(answer):
    """The BarCut a long bar answer of get_price was cut from, or None for anything else (another
    client's answer, a changed or derived table)."""
    return _BarAnswers.source(answer)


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


@dataclasses.dataclass(frozen=True)
class Instrument:
    """One instrument. Dates are 'YYYY-MM-DD' texts; listed_date '2999-12-31' = not yet listed,
    de_listed_date '0000-00-00' = not delisted."""

    order_book_id: str
    symbol: str
    type: str
    exchange: str
    listed_date: str
    de_listed_date: str


def sws_edition(start_dates):
    """sws edition (1, 2, 3) in force on each date."""
    dates = pd.DatetimeIndex(start_dates)
    return np.where(dates > SWS_EDITION_STARTS[0][0], 3, np.where(dates > SWS_EDITION_STARTS[1][0], 2, 1))


def _floats(array):
    if isinstance(array, np.ma.MaskedArray):
        return np.ma.filled(array.astype("float64"), np.nan)
    return np.asarray(array, dtype="float64")


def _joined_floats(parts):
    """A float column's chunks as one array of floats (NULLs as NaN)."""
    return _floats(joined(parts))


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


def _datetimes(array):
    if isinstance(array, np.ma.MaskedArray):
        array = np.ma.filled(array.astype("datetime64[ns]"), np.datetime64("NaT"))
    return np.asarray(array, dtype="datetime64[ns]")


def _date_text(value, missing):
    return missing if pd.isna(value) else pd.Timestamp(value).strftime("%Y-%m-%d")


def _day_ints(days):
    days = pd.DatetimeIndex(days)
    return (days.year * 10000 + days.month * 100 + days.day).astype("int64").tolist()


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


class Market:
    """The data client over one store. ``today`` fixes "today" for get_latest_trading_date."""

    INSTRUMENT_TABLES = 16

    def __init__(self, store, today=None):
        self.store = store
        self.today = None if today is None else to_timestamp(today)
        self._lock = threading.Lock()
        self._index_cache = {}
        self._industry_cache = {}
        self._industry_days = {}
        self._industry_answers = _IdListMemo(self.INDUSTRY_DAYS)
        self._bar_cache = _BarCache()
        self._instrument_tables = {}
        self._one_id_answers = {}
        self._id_lists_kept = _IdListMemo(self.ID_LISTS)

        calendar = store.execute("SELECT date FROM calendar ORDER BY date").fetchnumpy()["date"]
        self._calendar = pd.DatetimeIndex(_datetimes(calendar))
        np.asarray(self._calendar).flags.writeable = False  # answers' days are views of it
        self._calendar_values = self._calendar.values
        self._calendar_ns = self._calendar_values.view("int64")
        self._calendar_days = [None] * len(self._calendar)  # see _calendar_stamps
        self._calendar_made = np.zeros(len(self._calendar), dtype=bool)
        bar_days = store.execute("SELECT date, count(*) AS n FROM bars GROUP BY date ORDER BY date").fetchnumpy()
        self._bar_days = _datetimes(bar_days["date"])
        self._stored_bars = int(np.sum(bar_days["n"]))
        self._bar_days_ns = self._bar_days.view("int64")
        self._data_end = pd.Timestamp(self._bar_days[-1]) if len(self._bar_days) else None

        rows = store.execute(
            "SELECT order_book_id, symbol, type, exchange, listed_date, de_listed_date "
            "FROM instruments ORDER BY order_book_id"
        ).fetchnumpy()
        self._ids = np.asarray(rows["order_book_id"], dtype=object)
        self._position = {oid: i for i, oid in enumerate(self._ids)}
        self._bar_runs = _NOT_READ
        self._bar_runs_finder = (None, None)  # (process id, future) of the runs being read
        # A client is opened to read bars: the runs a large read scans by are looked for from now
        # on, beside the rest of the client's start and the calls before its first large read.
        self._find_bar_runs()
        self._types = np.asarray(rows["type"], dtype=object)
        self._listed = _datetimes(rows["listed_date"])
        self._delisted = _datetimes(rows["de_listed_date"])
        self._instrument_rows = pd.DataFrame(
            {
                "order_book_id": self._ids,
                "symbol": [s if isinstance(s, str) else o for s, o in zip(_objects(rows["symbol"]), self._ids)],
                "type": self._types,
                "exchange": [
                    e if isinstance(e, str) else o.rsplit(".", 1)[-1]
                    for e, o in zip(_objects(rows["exchange"]), self._ids)
                ],
                "listed_date": [_date_text(v, NOT_LISTED) for v in self._listed],
                "de_listed_date": [_date_text(v, NOT_DELISTED) for v in self._delisted],
            }
        )

        self._instrument_records = [Instrument(*row) for row in self._instrument_rows.itertuples(index=False)]

        counts = store.execute(
            "SELECT {} FROM fundamentals".format(", ".join('count("{}")'.format(c) for c in FUNDAMENTAL_COLUMNS))
        ).fetchall()[0]
        self._stored_columns = frozenset(c for c, n in zip(FUNDAMENTAL_COLUMNS, counts) if n)
        self._private_names = frozenset(
            r[0] for r in store.execute("SELECT DISTINCT name FROM private_factors").fetchall()
        )
        # calendar position of each day number (days since 1970) from day `_day_number_base` to
        # the day after the last calendar day, -1 for days off the calendar: bar rows read as days
        # are placed by one lookup each. Both ends are off the calendar, so a day outside the
        # table clips onto a -1; the table starts at day 0 when the calendar starts after it (the
        # lookup then needs no offset).
        day_numbers = self._calendar_values.astype("datetime64[D]").astype("int64")
        first_day = int(day_numbers[0]) if len(day_numbers) else 1
        self._day_number_base = min(0, first_day - 1)
        self._day_number_positions = np.full(
            (int(day_numbers[-1]) if len(day_numbers) else 0) - self._day_number_base + 2,
            -1,
            dtype=_code_dtype(len(day_numbers)),
        )
        self._day_number_positions[day_numbers - self._day_number_base] = np.arange(len(day_numbers))
        self._reported_records = {}
        self._factor_tables = {}

    def __repr__(self):
        return "Market({!r})".format(self.store)

    # ------------------------------------------------------------------ calendar

    def _calendar_span(self, start, end):
        """Calendar positions [first, stop) of the trading days from ``start`` to ``end``, both included."""
        first = int(self._calendar_ns.searchsorted(_ns(start), "left"))
        stop = int(self._calendar_ns.searchsorted(_ns(end), "right"))
        return first, stop

    def _calendar_stamps(self, first, stop):
        """The calendar's days [first, stop) as Timestamps, each made once, when first asked
        (they are immutable: answers share them, and callers may know them again by identity). A
        long calendar's days are not all made for a first answer of a few hundred."""
        with self._lock:
            days, made = self._calendar_days, self._calendar_made
            if not made[first:stop].all():
                fresh = np.flatnonzero(~made[first:stop]) + first
                for position, day in zip(fresh.tolist(), self._calendar[fresh]):
                    days[position] = day
                made[fresh] = True
            return days[first:stop]

    def _calendar_stamp(self, position):
        """The calendar's day at ``position`` as a Timestamp (see _calendar_stamps). Asked by every
        evaluation: a day made already is read without the lock."""
        day = self._calendar_days[position]
        return day if day is not None else self._calendar_stamps(position, position + 1)[0]

    def _trading_slice(self, start, end):
        i, j = self._calendar_span(start, end)
        return self._calendar[i:j] if i < j else self._calendar[:0]

    def get_trading_dates(self, start_date, end_date):
        """Trading days from start_date to end_date, both included: list of Timestamps."""
        i, j = self._calendar_span(to_timestamp(start_date), to_timestamp(end_date))
        return self._calendar_stamps(i, j) if i < j else []

    def trading_date_offset(self, date, n):
        """The trading day n trading days from ``date``: n > 0 counts days after it, n < 0 days
        before it (a non-trading ``date`` is counted from its position), n == 0 gives ``date``
        when it is a trading day, else the trading day before it."""
        if isinstance(n, bool) or not isinstance(n, (int, np.integer)):
            raise TypeError("n: expected an integer, got {!r}".format(n))
        day = to_timestamp(date)
        value = _ns(day)
        if n > 0:
            position = int(self._calendar_ns.searchsorted(value, "right")) + n - 1
        elif n < 0:
            position = int(self._calendar_ns.searchsorted(value, "left")) + n
        else:
            position = int(self._calendar_ns.searchsorted(value, "right")) - 1
        if not 0 <= position < len(self._calendar):
            if not len(self._calendar):
                raise ValueError("the market calendar is empty")
            raise ValueError(
                "no trading day {} trading days from {:%Y-%m-%d}: the calendar runs from "
                "{:%Y-%m-%d} to {:%Y-%m-%d}".format(n, day, self._calendar[0], self._calendar[-1])
            )
        return self._calendar_stamp(position)

    def get_previous_trading_date(self, date, n=1):
        """The n-th trading day before ``date``."""
        if isinstance(n, bool) or not isinstance(n, (int, np.integer)) or n < 1:
            raise ValueError("n: expected an integer >= 1, got {!r}".format(n))
        return self.trading_date_offset(date, -int(n))

    def get_next_trading_date(self, date, n=1):
        """The n-th trading day after ``date``."""
        if isinstance(n, bool) or not isinstance(n, (int, np.integer)) or n < 1:
            raise ValueError("n: expected an integer >= 1, got {!r}".format(n))
        return self.trading_date_offset(date, int(n))

    def get_latest_trading_date(self, today=None):
        """The latest trading day on or before today that has daily bars."""
        if today is not None:
            today = to_timestamp(today)
        elif self.today is not None:
            today = self.today
        else:
            today = pd.Timestamp(_dt.date.today())
        position = int(self._bar_days_ns.searchsorted(_ns(today), "right")) - 1
        if position < 0:
            raise ValueError("no trading day with daily bars on or before {:%Y-%m-%d}".format(today))
        # Asked by every evaluation: the calendar's Timestamp of the day (_calendar_stamp), a new
        # one for a day off the calendar.
        day = self._bar_days_ns[position]
        at = int(self._calendar_ns.searchsorted(day))
        if at < len(self._calendar_ns) and self._calendar_ns[at] == day:
            return self._calendar_stamp(at)
        return pd.Timestamp(self._bar_days[position])

    def _default_day(self):
        """The day a call without a date is about: the last day with bars."""
        if self._data_end is not None:
            return self._data_end
        if not len(self._calendar):
            raise ValueError("the market calendar is empty")
        return self._calendar[-1]

    def _data_days(self, start, end):
        """Trading days of [start, end] that do not lie after the last day with bars."""
        if self._data_end is None:
            return self._calendar[:0]
        return self._trading_slice(start, min(end, self._data_end))

    # ------------------------------------------------------------------ instruments

    def all_instruments(self, type=None, date=None):
        """Instruments of a type ('CS', 'INDX'; None = all), sorted by id, as a table with a
        RangeIndex and the columns order_book_id, symbol, type, exchange, listed_date,
        de_listed_date. With ``date``: only those listed on that day."""
        if type is not None and type not in INSTRUMENT_TYPES:
            raise ValueError(
                "invalid instrument type {!r}, expected one of {}".format(type, ", ".join(INSTRUMENT_TYPES))
            )
        day = None if date is None else _ns(to_timestamp(date))
        # Every evaluation asks the stocks listed on the last day: the tables are kept per
        # (type, day) and answered as deep copies.
        key = (type, day)
        with self._lock:
            table = self._instrument_tables.get(key)
        if table is None:
            keep = np.ones(len(self._ids), dtype=bool)
            if type is not None:
                keep &= self._types == type
            if day is not None:
                day = np.datetime64(day, "ns")
                keep &= self._listed <= day
                keep &= np.isnat(self._delisted) | (self._delisted > day)
            table = self._instrument_rows[keep].reset_index(drop=True)
            with self._lock:
                if len(self._instrument_tables) >= self.INSTRUMENT_TABLES:
                    del self._instrument_tables[next(iter(self._instrument_tables))]
                table = self._instrument_tables.setdefault(key, table)
        return table.copy()

    def _instrument(self, order_book_id):
        position = self._position.get(order_book_id)
        return None if position is None else self._instrument_records[position]

    def instruments(self, order_book_ids):
        """One id: its Instrument or None. A list: the Instruments of the known ids, in order."""
        if isinstance(order_book_ids, str):
            return self._instrument(order_book_ids)
        return list(self._id_lists(order_book_ids)[0])

    def _known(self, order_book_ids):
        """Known ids among the requested ones, sorted: a tuple, shared (the caches key by it)."""
        return self._id_lists(order_book_ids)[1]

    ID_LISTS = 4

    def _id_lists(self, order_book_ids):
        """(the Instruments of the known ids in order, the known ids sorted) as tuples. A study
        passes the same few thousand ids to every call: the last few lists are kept."""
        found = self._id_lists_kept.get(order_book_ids)
        if found is not None:
            return found
        records, positions = self._instrument_records, self._position
        ids = ensure_order_book_ids(order_book_ids)  # every item a text from here on
        places = list(map(positions.get, ids))
        if None not in places:  # the usual list, of known ids only: looked up at C speed
            found = (tuple(map(records.__getitem__, places)), tuple(sorted(ids)))
        else:
            found = (
                tuple(records[p] for p in places if p is not None),
                tuple(sorted(filter(positions.__contains__, ids))),
            )
        self._id_lists_kept.put(order_book_ids, None, found)
        return found

    def _listed_mask(self, ids, days):
        positions = [self._position[oid] for oid in ids]
        listed = self._listed[positions]
        delisted = self._delisted[positions]
        values = days.values[:, None]
        return (values >= listed[None, :]) & (np.isnat(delisted)[None, :] | (values < delisted[None, :]))

    # ------------------------------------------------------------------ long tables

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

    # ------------------------------------------------------------------ daily bars

    def _bar_rows(self, ids, start, end, fields):
        """The cached _BarRows of ``ids`` (sorted) covering [start, end], read when missing.
        Shared and read-only: callers cut their answers out of them as new arrays.

        A study asks the same instruments' bars for every expression it evaluates, over ranges that
        differ only by each expression's look-back; those answers are cut from the last rows read.
        """
        key = tuple(ids)
        cached = self._bar_cache.get(key)
        if cached is not None:
            if any(field not in cached.columns for field in fields):
                # The first read takes only the fields asked. More fields asked of the same rows
                # means a study going through them: every price field the rows lack joins them in
                # one read, as one query costs about the same for one field as for all of them.
                missing = [field for field in PRICE_FIELDS if field not in cached.columns]
                cached = self._bar_fields(ids, cached, missing)
                self._bar_cache.put(key, cached)
            if cached.start <= start and end <= cached.end:
                return cached
            fields = [field for field in cached.columns if field != "adj_factor"]
        # Rows are read a year of look-back ahead: the next expressions' longer look-backs then
        # find them here instead of merging a few more days into all the rows each time.
        start = self._read_ahead(start)
        select = self._bar_select(fields)
        if cached is not None and cached.start <= end and start <= cached.end and cached.positions is not None:
            # Overlapping ranges: the union is kept, and only the dates the cached rows lack are
            # read (before them, after them: two narrow range queries).
            lo, hi = min(start, cached.start), max(end, cached.end)
            parts = []
            if lo < cached.start:
                parts.append(
                    self._fetch_bar_rows(
                        select.where(" AND b.date < $have"),
                        ids,
                        {"start": lo.date(), "end": hi.date(), "have": cached.start.date()},
                    )
                )
            if cached.end < hi:
                parts.append(
                    self._fetch_bar_rows(
                        select.where(" AND b.date > $have"),
                        ids,
                        {"start": lo.date(), "end": hi.date(), "have": cached.end.date()},
                    )
                )
            if all(part[2] is not None or not len(part[0]) for part in parts):  # on calendar days
                codes = np.concatenate([part[0] for part in parts])
                positions = np.concatenate([part[2] for part in parts if part[2] is not None] + [_NO_POSITIONS])
                columns = {
                    name: np.concatenate([chunk for part in parts for chunk in part[3].chunks(name)])
                    for name in parts[0][3]
                }
                rows = cached.extended(lo, hi, codes, positions, columns)
                self._bar_cache.put(key, rows)
                return rows
        lo, hi = start, end
        if cached is not None and cached.start <= end and start <= cached.end:
            lo, hi = min(start, cached.start), max(end, cached.end)  # overlapping: read the union once
        rows = self._read_bar_rows(ids, lo, hi, select)
        self._bar_cache.put(key, rows)
        return rows

    def _read_bar_rows(self, ids, start, end, select):
        """The _BarRows of ``ids`` over [start, end] read whole by ``select`` (of _bar_select)."""
        codes, dates, positions, columns, facts = self._fetch_bar_rows(
            select, ids, {"start": start.date(), "end": end.date()}
        )
        return _BarRows(start, end, codes, dates, positions, columns, self._calendar_values, facts=facts)

    def _fetch_one_id_rows(self, select, ids, parameters):
        """_fetch_bar_rows of one id (an engine's probe of the last day): its rows are found by the
        id itself, which the store, keeping each instrument's bars together, finds in a few of
        its blocks of rows, where the join to a list of ids reads every bar's id."""
        # One id's rows are few (one a day at most): fetched as numpy arrays, for so few rows cheaper
        # than through Arrow.
        found = self.store.execute(select.of_one_id, dict(parameters, id=ids[0])).fetchnumpy()
        days = _datetimes(found.pop("date")).astype("datetime64[D]").astype("int64").astype("int32")
        codes = np.zeros(len(days), dtype=_code_dtype(1))
        codes, dates, positions, order = self._sorted_rows(codes, None, [days])
        columns = {name: _floats(values) for name, values in found.items()}
        if order is not None:
            columns = {name: values[order] for name, values in columns.items()}
        return codes, dates, positions, _Columns(columns), None

    def _fetch_bar_rows(self, select, ids, parameters):
        """Run a bar rows query of _bar_select over the wanted ids: (id codes, dates as ns or None
        when the positions are known, calendar positions or None when some date is not a calendar
        day, columns, what the read found out about its rows (_RowFacts) or None), sorted by (id,
        date). Dates come as day numbers and are placed on the
        calendar by one lookup each.

        The query leaves the order to the store, which hands a join's rows out in a few sorted
        runs: checking the order here and sorting only when it fails costs a fraction of a sort
        in the query. The values are copied once, from the store's chunks to their sorted places.
        Scanned rows come in order (but from a store written out of order): large reads have their
        rows' ids and days filled in pieces of rows on the cut threads, and their columns kept as
        the store's chunks (a _Columns): millions of values neither copied nor in fresh memory.
        One id's rows are read by the id itself (_fetch_one_id_rows).

        The runs of stored rows (_scan_bar_rows needs them) are looked for on a cut thread from
        the client's start on (a first read starts that search if it has not begun), and the
        reads of ids too few to use them do not wait for them: an engine's first read of one
        stock then overlaps the search its next read needs."""
        self._find_bar_runs()
        if len(ids) == 1:
            return self._fetch_one_id_rows(select, ids, parameters)
        read = self._scan_bar_rows(select, ids, parameters)
        code_dtype = _code_dtype(len(ids))
        if read is None:
            chunks = self.store.chunks(_WANTED + select.joined, dict(parameters, ids=list(ids)))
            id_parts = chunks.pop("pos")
        else:
            kept, lengths, chunks = read
        day_parts = chunks.pop("date")
        names = list(chunks)
        parts = [chunks.pop(name) for name in names]

        def id_starts():  # scanned rows: each id's rows follow those of the one before
            starts = np.zeros(len(ids), dtype="int64")
            starts[kept] = np.cumsum(lengths) - lengths
            return starts

        def rows_in_order():
            if read is None:
                codes, starts = np.concatenate(id_parts, dtype=code_dtype, casting="unsafe"), None
            else:
                codes, starts = np.repeat(kept.astype(code_dtype), lengths), id_starts()
            return self._sorted_rows(codes, starts, day_parts)

        large = len(names) * sum(len(part) for part in day_parts) >= _PARALLEL_CUT_SIZE
        if read is not None and large:  # large reads: every row's id and day filled in pieces
            codes, positions, breaks = self._filled_in_pieces(kept.astype(code_dtype), lengths, day_parts)
            if positions is None:  # a day off the calendar, or days read as another type
                codes, dates, positions, order = self._sorted_rows(codes, id_starts(), day_parts)
            else:
                dates = None
                order = _bar_row_order(codes, positions, len(self._calendar_values), id_starts(), breaks)
                if order is not None:
                    codes, positions = codes[order], positions[order]
            if order is None:  # in the store's order: the values stay where the store read them
                columns = _Columns({name: list(map(_floats, p)) for name, p in zip(names, parts)})
                id_counts = np.zeros(len(ids), dtype="int64")
                id_counts[kept] = lengths
                return codes, dates, positions, columns, _RowFacts(id_counts, breaks)
        else:
            codes, dates, positions, order = rows_in_order()
            if order is None:
                columns = (_side_by_side if large else map)(_joined_floats, parts)
                return codes, dates, positions, _Columns(dict(zip(names, columns))), None
        # Row i of the read goes to place[i]: each chunk is written straight to its rows' places.
        place = np.empty_like(order)
        place[order] = np.arange(len(order))
        bounds = np.cumsum([0] + [len(part) for part in parts[0]])

        def placed(parts):
            values = np.empty(len(order))
            for lo, hi, part in zip(bounds[:-1], bounds[1:], parts):
                values[place[lo:hi]] = part
            return values

        return (
            codes,
            dates,
            positions,
            _Columns(dict(zip(names, (_side_by_side if large else map)(placed, parts)))),
            None,
        )

    def _filled_in_pieces(self, kept, lengths, day_parts):
        """(id codes, calendar positions or None, _breaks(positions) or None) of a large scanned
        read (see _scan_bar_rows: ``kept`` as id codes, ``lengths``; ``day_parts``: the chunks of
        the days), in the order read. Positions are None when there is no row, some day is not a
        calendar day or the days come as another type than day numbers.

        An engine's native filler (use_row_filler) fills them when it takes the read; otherwise
        the rows are filled here in pieces side by side: the fresh memory of millions of rows is
        faulted in on every cut thread at once."""
        bounds = np.cumsum([0] + [len(part) for part in day_parts])
        n = int(bounds[-1])
        by_numbers = all(isinstance(part, np.ndarray) and part.dtype == np.dtype("int32") for part in day_parts)
        filler = _row_filler
        if filler is not None and by_numbers and n > 0:
            filled = filler(kept, lengths, day_parts, self._day_number_base, self._day_number_positions)
            if filled is not None:
                return filled
        run_ends = np.cumsum(lengths)
        codes = np.empty(n, dtype=kept.dtype)
        positions = np.empty(n, dtype=self._day_number_positions.dtype) if by_numbers else None
        edges = np.linspace(0, n, _FILL_PIECES + 1).astype("int64")

        def piece(k):
            lo, hi = int(edges[k]), int(edges[k + 1])
            if lo == hi:
                return True
            # the ids' runs of rows overlapping [lo, hi), each cut to it
            runs = slice(np.searchsorted(run_ends, lo, "right"), np.searchsorted(run_ends - lengths, hi, "left"))
            starts = np.maximum(run_ends[runs] - lengths[runs], lo)
            codes[lo:hi] = np.repeat(kept[runs], np.maximum(np.minimum(run_ends[runs], hi) - starts, 0))
            if positions is None:
                return True
            chunk = int(np.searchsorted(bounds, lo, "right")) - 1
            while lo < hi:
                stop = min(hi, int(bounds[chunk + 1]))
                a, b = lo - int(bounds[chunk]), stop - int(bounds[chunk])
                self._place_days(day_parts[chunk][a:b], positions[lo:stop])
                lo, chunk = stop, chunk + 1
            return positions[edges[k] : edges[k + 1]].min() >= 0

        if not (n > 0 and all(_side_by_side(piece, range(_FILL_PIECES)))):
            return codes, None, None
        return codes, positions, _breaks(positions)

    def _sorted_rows(self, codes, id_starts, day_parts):
        """(id codes, dates as ns or None, calendar positions or None, the order that sorts the
        rows or None when they are sorted) of rows read with ``codes`` and dates ``day_parts`` (the
        column's chunks); ``id_starts``: see _bar_row_order. Codes and dates come sorted."""
        positions = self._day_positions(day_parts)
        if positions is not None:
            order = _bar_row_order(codes, positions, len(self._calendar_values), id_starts)
            if order is not None:
                codes, positions = codes[order], positions[order]
            return codes, None, positions, order  # dates: the calendar's days at the positions, made when asked
        days = joined(day_parts)
        dates = _datetimes(days.astype("datetime64[D]") if days.dtype == np.dtype("int32") else days)
        day_ranks = np.unique(dates, return_inverse=True)[1].reshape(-1)
        order = _row_order(codes.astype("int64") * (len(dates) + 1) + day_ranks)
        if order is not None:
            codes, dates = codes[order], dates[order]
        return codes, dates, self._calendar_positions(dates), order

    SCAN_HOLES = 16

    def _scan_bar_rows(self, select, ids, parameters):
        """(positions in ``ids`` of the ids with stored rows, the number of rows read of each,
        columns as chunks) of the rows of ``select`` for ``ids`` (known ids, sorted), read by a
        scan of the bars in the store's order where that keeps the ids' rows together, in id
        order: no join finds their ids and the rows need no sort. The scan is kept to the
        ids' runs of stored rows (the other instruments' runs among them, a few, left out). None
        when that does not pay (the ids hold less than half of the stored rows) or does not hold."""
        if 2 * len(ids) * len(self._bar_days) < self._stored_bars:
            return None
        runs = self._stored_bar_runs()
        if runs is None:
            return None
        first_rows, counts = runs
        places = np.fromiter(map(self._position.__getitem__, ids), dtype="int64", count=len(ids))
        kept = np.flatnonzero(counts[places] > 0)  # positions in ids of the ids with stored rows
        asked = places[kept]
        if not len(asked) or 2 * int(counts[asked].sum()) < int(counts.sum()):
            return None
        firsts = first_rows[asked]
        lasts = firsts + counts[asked] - 1
        holes = np.flatnonzero(firsts[1:] > lasts[:-1] + 1)
        if np.any(firsts[1:] <= lasts[:-1]) or len(holes) > self.SCAN_HOLES:
            return None  # the runs out of id order, or too many others among them: joined
        condition = " AND b.rowid BETWEEN $first_row AND $last_row"
        bounds = {"first_row": int(firsts[0]), "last_row": int(lasts[-1])}
        for k, hole in enumerate(holes.tolist()):  # row ids are integers passed as parameters
            condition += " AND b.rowid NOT BETWEEN $hole_first{0} AND $hole_last{0}".format(k)
            bounds["hole_first{}".format(k)] = int(lasts[hole]) + 1
            bounds["hole_last{}".format(k)] = int(firsts[hole + 1]) - 1
        if (
            not select.condition
            and self._covers_stored_days(parameters["start"], parameters["end"])
            and self._scans_keep_order()
        ):
            # Every stored row of the runs is read, in the store's order: each id has all of its
            # rows, and no row ids are needed to count them.
            chunks = self.store.chunks(select.scanned(False) + condition, dict(parameters, **bounds))
            lengths = counts[asked]
            if sum(len(part) for part in chunks["date"]) != int(lengths.sum()):
                return None
            return kept, lengths, chunks
        chunks = self.store.chunks(select.scanned(True) + condition, dict(parameters, **bounds))
        # Each id's rows are those of its run of stored rows, the runs one after the other: counted
        # chunk by chunk (row ids are not kept).
        lengths = np.zeros(len(kept), dtype="int64")
        n_rows, last_row = 0, -1
        for row_ids in chunks.pop("rowid"):
            if not len(row_ids):
                continue
            if row_ids[0] <= last_row or not np.all(row_ids[1:] > row_ids[:-1]):
                return None  # not as the store said after all: joined
            lengths += np.searchsorted(row_ids, lasts, "right") - np.searchsorted(row_ids, firsts, "left")
            n_rows, last_row = n_rows + len(row_ids), row_ids[-1]
        if int(lengths.sum()) != n_rows:
            return None
        return kept, lengths, chunks

    def _scans_keep_order(self):
        """Whether scans hand the rows out in the store's order (the store's default; a setting)."""
        return bool(self.store.execute("SELECT current_setting('preserve_insertion_order')").fetchall()[0][0])

    def _covers_stored_days(self, start, end):
        """Whether the dates [start, end] hold every day with stored bars."""
        days = self._bar_days
        return bool(len(days)) and np.datetime64(start, "ns") <= days[0] and days[-1] <= np.datetime64(end, "ns")

    def _find_bar_runs(self):
        """Start reading _stored_bar_runs on a cut thread, unless they are read or being read (by
        this process: a forked child reads them itself)."""
        with self._lock:
            if self._bar_runs is not _NOT_READ or self._bar_runs_finder[0] == os.getpid():
                return
            try:
                self._bar_runs_finder = (os.getpid(), _cut_pool().submit(self._read_bar_runs))
            except RuntimeError:  # no new threads while the interpreter shuts down: read when needed
                pass

    def _stored_bar_runs(self):
        """(first row id, row count) of each instrument's bars by instrument position, when the
        store keeps every instrument's bars together (as it writes them; stores do not change once
        opened), else None. Read once; waited for when a cut thread is reading them."""
        with self._lock:
            runs, (pid, finder) = self._bar_runs, self._bar_runs_finder
        if runs is not _NOT_READ:
            return runs
        if pid == os.getpid():
            try:
                return finder.result()
            except Exception:  # read again here: the error is the caller's
                pass
        return self._read_bar_runs()

    def _read_bar_runs(self):
        found = self.store.arrays(
            "SELECT order_book_id, min(rowid) AS first_row, max(rowid) AS last_row, count(*) AS n "
            "FROM bars GROUP BY order_book_id"
        )
        places = [self._position.get(oid) for oid in found["order_book_id"]]
        runs = None
        if len(places) and None not in places:
            places = np.array(places, dtype="int64")
            first_rows = np.full(len(self._ids), -1, dtype="int64")
            counts = np.zeros(len(self._ids), dtype="int64")
            first_rows[places] = found["first_row"]
            counts[places] = found["n"]
            if np.array_equal(np.asarray(found["last_row"]) - found["first_row"] + 1, found["n"]):
                runs = (first_rows, counts)
        with self._lock:
            self._bar_runs = runs
        return runs

    def _day_positions(self, parts):
        """Calendar positions of dates read as day numbers (the chunks of a column of int32 days
        since 1970-01-01), or None when there is none, some date is not a calendar day or the
        dates come as another type. Each chunk is looked up straight into its place."""
        if not all(isinstance(part, np.ndarray) and part.dtype == np.dtype("int32") for part in parts):
            return None
        positions, lo = np.empty(sum(len(part) for part in parts), dtype=self._day_number_positions.dtype), 0
        if not len(positions):
            return None
        for part in parts:
            self._place_days(part, positions[lo : lo + len(part)])
            lo += len(part)
        return positions if positions.min() >= 0 else None

    def _place_days(self, numbers, out):
        """Write the calendar positions of day numbers (int32 days since 1970-01-01) into ``out``, -1
        for days off the calendar. Looked up in pieces through one buffer of table indices: numpy
        takes by those, and converting them outside the lookup leaves the interpreter lock free."""
        base, table = self._day_number_base, self._day_number_positions
        indices = np.empty(min(len(numbers), _LOOKUP_PIECE), dtype=np.intp)
        for lo in range(0, len(numbers), _LOOKUP_PIECE):
            piece = indices[: min(len(numbers) - lo, _LOOKUP_PIECE)]
            np.subtract(numbers[lo : lo + len(piece)], base, out=piece)
            # a day off the table's span clips onto one of its ends, -1 both
            np.take(table, piece, out=out[lo : lo + len(piece)], mode="clip")

    @staticmethod
    def _bar_select(fields):
        """The bar rows query of ``fields`` (names from PRICE_FIELDS only) and the factor."""
        return _BarQuery(", ".join("b.{}".format(f) for f in PRICE_FIELDS if f in fields))

    def _bar_fields(self, ids, rows, fields):
        """``rows`` with ``fields`` added, read over the same range: the same query gives the
        same rows in the same order (checked; otherwise the rows are read again whole)."""
        codes, dates, positions, result, _ = self._fetch_bar_rows(
            self._bar_select(fields), ids, {"start": rows.start.date(), "end": rows.end.date()}
        )
        if positions is not None and rows.positions is not None:
            same = np.array_equal(positions, rows.positions)
        else:
            same = np.array_equal(self._calendar_values[positions] if dates is None else dates, rows.dates)
        if same and np.array_equal(codes, rows.codes):
            return rows.with_columns(rows.columns.updated({name: result.chunks(name) for name in fields}))
        return self._read_bar_rows(ids, rows.start, rows.end, self._bar_select(set(fields) | set(rows.columns)))

    BAR_READ_AHEAD = 256

    def _read_ahead(self, start):
        """The day BAR_READ_AHEAD trading days before ``start`` (the first calendar day at most)."""
        position = int(np.searchsorted(self._calendar_values, np.datetime64(start, "ns"), "left"))
        if not len(self._calendar):
            return start
        return min(start, self._calendar[max(position - self.BAR_READ_AHEAD, 0)])

    def _long_bars(self, ids, rows, start, end, wanted, adjust_type):
        """The expect_df answer of get_price cut from bar rows known to lie on calendar days: the
        fields are written straight into one new float block that the table takes over without
        copying; the rows kept and the index codes come from the range's selection."""
        first, stop = self._calendar_span(start, end)
        if first >= stop:
            return None
        selection = rows.selection(len(ids), first, stop)
        if selection is None:
            return None
        columns = selection.cut([rows.column(field, adjust_type) for field in wanted])
        id_level, day_level = selection.levels(rows, ids, self._calendar_values[first:stop])
        index = pd.MultiIndex(
            levels=[id_level, day_level],
            codes=[selection.id_codes, selection.day_codes],
            names=["order_book_id", "date"],
            verify_integrity=False,
        )
        # Each field's new array becomes the table's column as it is (a block of its own).
        answer = pd.DataFrame(dict(zip(wanted, columns)), index=index, columns=wanted, copy=False)
        _BarAnswers.register(
            answer, columns, self._bar_cut(rows, len(ids), first, stop, adjust_type, wanted, selection.used)
        )
        return answer

    def _bar_cut(self, rows, n_ids, first, stop, adjust_type, fields, used):
        """The BarCut of an answer of ``fields`` over calendar positions [first, stop) cut from ``rows``."""
        span = self._calendar_span(rows.start, rows.end)
        return BarCut(rows, span, first, stop, adjust_type, fields, n_ids, used, self._calendar_values[first:stop])

    def _wide_bars(self, order_book_ids, ids, rows, start, end, field, adjust_type):
        """The dates x ids answer of get_price for one field, cut from bar rows known to lie on
        calendar days: every trading day from the first to the last day answered, the asked ids
        that have a bar as columns."""
        first, stop = self._calendar_span(start, end)
        selection = rows.selection(len(ids), first, stop) if first < stop else None
        if selection is None:
            return None
        used_days = np.flatnonzero(selection.day_used)
        days = self._calendar[first + used_days[0] : first + used_days[-1] + 1]
        day_rows = (used_days - used_days[0])[selection.day_codes]
        present = set(ids[i] for i in selection.used)
        requested = [oid for oid in ensure_order_book_ids(order_book_ids) if oid in present]
        column_of = {oid: j for j, oid in enumerate(requested)}
        columns = np.array([column_of[ids[i]] for i in selection.used], dtype="int64")
        wide = np.full((len(days), len(requested)), np.nan)
        wide[day_rows, columns[selection.id_codes]] = selection.cut([rows.column(field, adjust_type)])[0]
        return pd.DataFrame(wide, index=pd.DatetimeIndex(days, name="date"), columns=pd.Index(requested, dtype=object))

    def _price_request(self, order_book_ids, start_date, end_date, frequency, fields, adjust_type, expect_df):
        """get_price's arguments checked: (known ids sorted, start, end, fields wanted, whether one
        field was asked); a ValueError for a bad frequency, adjustment, field or combination."""
        if frequency not in FREQUENCIES:
            raise ValueError("invalid frequency {!r}, expected one of {}".format(frequency, ", ".join(FREQUENCIES)))
        if adjust_type not in ADJUST_TYPES:
            raise ValueError(
                "invalid adjust_type {!r}, expected one of {}".format(adjust_type, ", ".join(ADJUST_TYPES))
            )
        ids = self._known(order_book_ids)
        start, end = to_timestamp(start_date), to_timestamp(end_date)
        if frequency != "1d":
            return ids, start, end, None, False
        if fields is None:
            wanted, single_field = list(PRICE_FIELDS), False
        else:
            single_field = isinstance(fields, str)
            wanted = ensure_fields(fields)
            if not wanted:
                raise ValueError("fields: expected at least one of {}".format(", ".join(PRICE_FIELDS)))
            for field in wanted:
                if field not in PRICE_FIELDS:
                    raise ValueError(
                        "invalid price field {!r}, expected some of {}".format(field, ", ".join(PRICE_FIELDS))
                    )
            single_field = single_field or len(wanted) == 1
        if not expect_df and not single_field and not isinstance(order_book_ids, str):
            raise ValueError("get_price: several fields of several instruments need expect_df=True")
        return ids, start, end, wanted, single_field

    def long_bar_source(self, order_book_ids, start_date, end_date, fields, adjust_type):
        """What the daily answer of get_price(order_book_ids, start_date, end_date, fields=fields,
        adjust_type=adjust_type, expect_df=True) would be cut from, without building it: a pair
        (BarCut, the answer's id level), or None when that answer would be nothing or an error, or
        its bars are not laid out on calendar days (the answer itself then tells).

        A caller that lays bars out by date reads them from the rows; the long table it would
        otherwise get, index and all, is only read back into those same rows."""
        try:
            ids, start, end, wanted, _ = self._price_request(
                order_book_ids, start_date, end_date, "1d", fields, adjust_type, True
            )
        except ValueError:  # get_price raises it
            return None
        if not ids or start > end:
            return None
        # As get_price: the first read takes the fields asked (a single expression's first call
        # waits for it), the next field asked brings every other one.
        rows = self._bar_rows(ids, start, end, wanted)
        first, stop = self._calendar_span(start, end)
        if rows.positions is None or first >= stop:
            return None
        used, id_level = rows.ids_in_range(ids, first, stop)
        if not len(used):
            return None
        return self._bar_cut(rows, len(ids), first, stop, adjust_type, wanted, used), id_level

    def get_price(
        self, order_book_ids, start_date, end_date, frequency="1d", fields=None, adjust_type="post", expect_df=False
    ):
        """Daily bars.

        expect_df=True: a table indexed by (order_book_id, date) with one column per field.
        Otherwise, for one field: a table of dates x ids (a series for one id given as text);
        for several fields of one id: a table of dates x fields.
        None when there is no bar. Only daily bars are stored: '1m' and 'tick' answer None.
        adjust_type: 'none' raw; 'post' prices times the cumulative factor; 'post_volume' also
        divides volume by it, so total_turnover / volume is the post-adjusted average price.
        """
        single_id = isinstance(order_book_ids, str)
        ids, start, end, wanted, single_field = self._price_request(
            order_book_ids, start_date, end_date, frequency, fields, adjust_type, expect_df
        )
        if frequency != "1d" or not ids or start > end:
            return None
        if single_id and not expect_df:
            # An engine asks one stock's volume on the last day before every evaluation: the last
            # few answers of one id are kept and handed out as deep copies.
            key = (ids[0], start, end, tuple(wanted), adjust_type)
            with self._lock:
                answer = self._one_id_answers.pop(key, _NOT_READ)
                if answer is not _NOT_READ:
                    self._one_id_answers[key] = answer
            if answer is _NOT_READ:
                answer = self._bar_answer(order_book_ids, ids, start, end, wanted, single_field, adjust_type, False)
                with self._lock:
                    _keep_newest(self._one_id_answers, key, answer, self.ONE_ID_ANSWERS)
            return None if answer is None else answer.copy()
        return self._bar_answer(order_book_ids, ids, start, end, wanted, single_field, adjust_type, expect_df)

    ONE_ID_ANSWERS = 16

    def _bar_answer(self, order_book_ids, ids, start, end, wanted, single_field, adjust_type, expect_df):
        """get_price's daily answer to checked arguments (see _price_request)."""
        single_id = isinstance(order_book_ids, str)
        rows = self._bar_rows(ids, start, end, wanted)
        if expect_df and rows.positions is not None:
            return self._long_bars(ids, rows, start, end, wanted, adjust_type)
        if single_field and not single_id and rows.positions is not None:
            return self._wide_bars(order_book_ids, ids, rows, start, end, wanted[0], adjust_type)
        codes, dates, positions, result = rows.cut(start, end, wanted)
        if not len(codes):
            return None
        factor = result["adj_factor"]
        data = {}
        for field in wanted:
            values = result[field]
            if adjust_type != "none" and field in ADJUSTED_PRICE_FIELDS:
                values = values * factor
            elif adjust_type == "post_volume" and field == "volume":
                values = values / factor
            data[field] = values
        if expect_df:
            return pd.DataFrame(data, index=self._compact_long_index(ids, codes, dates, positions), columns=wanted)
        if single_id:  # rows of the one instrument, by date
            by_date = pd.DatetimeIndex(dates, name="date")
            if single_field:
                return pd.Series(data[wanted[0]], index=by_date, name=wanted[0])
            return pd.DataFrame(data, index=by_date, columns=wanted)
        # dates x ids over every trading day from the first to the last date answered
        days = self._trading_slice(pd.Timestamp(dates.min()), pd.Timestamp(dates.max()))
        present = set(ids[c] for c in np.unique(codes))
        requested = [oid for oid in ensure_order_book_ids(order_book_ids) if oid in present]
        column_of = {oid: j for j, oid in enumerate(requested)}
        columns = np.array([column_of[oid] for oid in ids if oid in column_of])
        remap = np.full(len(ids), -1)
        remap[[i for i, oid in enumerate(ids) if oid in column_of]] = columns
        wide = np.full((len(days), len(requested)), np.nan)
        wide[np.searchsorted(days.values, dates), remap[codes]] = data[wanted[0]]
        return pd.DataFrame(wide, index=pd.DatetimeIndex(days, name="date"), columns=pd.Index(requested, dtype=object))

    # ------------------------------------------------------------------ factors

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
            raise TypeError("factor: expected a field name, got {!r}".format(factor))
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
            raise TypeError('universe: expected an index id or "all", got {!r}'.format(universe))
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
            raise ValueError("unknown fundamental column {!r}".format(column))
        key = (column, tuple(ids))
        with self._lock:
            records = self._reported_records.pop(key, None)
            if records is not None:
                self._reported_records[key] = records
                return records
        codes, dates, result = self._fetch_rows(
            'SELECT w.pos, b.date, b."{0}" AS value FROM fundamentals b JOIN wanted w USING (order_book_id) '
            'WHERE b."{0}" IS NOT NULL ORDER BY w.pos, b.date'.format(column),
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

    # ------------------------------------------------------------------ indices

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
            raise TypeError("index: expected an index id, got {!r}".format(order_book_id))
        snapshots = self._index_snapshots(order_book_id)
        if start_date is not None or end_date is not None:
            if date is not None:
                raise ValueError("index_components: give either date or start_date and end_date")
            if start_date is None or end_date is None:
                raise ValueError("index_components: both start_date and end_date are needed")
            start, end = to_timestamp(start_date), to_timestamp(end_date)
            if snapshots is None:
                raise ValueError("unknown index {!r}: no component history".format(order_book_id))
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

    # ------------------------------------------------------------------ industries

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

    # ------------------------------------------------------------------ style exposures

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
        columns = ", ".join("b.{}".format(name) for name in wanted)  # names checked above
        codes, dates, result = self._fetch_rows(
            "SELECT w.pos, b.date, {} FROM style_exposures b JOIN wanted w USING (order_book_id) "
            "WHERE b.date BETWEEN $start AND $end ORDER BY w.pos, b.date".format(columns),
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

    # ------------------------------------------------------------------ status days

    def _day_lists(self, order_book_ids, start_date, end_date, days_of):
        ids = ensure_order_book_ids(order_book_ids)
        days = self._trading_slice(to_timestamp(start_date), to_timestamp(end_date))
        known = sorted(oid for oid in ids if oid in self._position)
        found = days_of(known, days) if known and len(days) else {}
        return {oid: found.get(oid, []) for oid in ids}

    def _spell_mask(self, table, ids, days):
        """Days x ids: whether the day lies inside a stored spell of the id."""
        rows = self.store.execute(
            _WANTED
            + "SELECT w.pos, s.start_date, s.end_date FROM {} s JOIN wanted w USING (order_book_id) "
            "WHERE s.start_date <= $end AND (s.end_date IS NULL OR s.end_date >= $start)".format(table),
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

    # ------------------------------------------------------------------ remote calls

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
    "get_st_days": Market._remote_st_days,
    "get_suspended_days": Market._remote_suspended_days,
    "__internal__index_components": Market._remote_index_components,
    "__internal__zx2019_industry": Market._remote_zx2019_industry,
    "__internal__shenwan_industry": Market._remote_shenwan_industry,
}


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


def _objects(array):
    if isinstance(array, np.ma.MaskedArray):
        return np.ma.filled(array.astype(object), None)
    return np.asarray(array, dtype=object)


def ensure_fields(fields):
    """A name or a list of names -> list of distinct names in their first order."""
    if isinstance(fields, str):
        return [fields]
    try:
        items = list(fields)
    except TypeError:
        raise TypeError("fields: expected a name or a list of names, got {!r}".format(fields)) from None
    for item in items:
        if not isinstance(item, str):
            raise TypeError("fields: expected names, got {!r}".format(item))
    return list(dict.fromkeys(items))
