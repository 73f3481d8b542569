"""Reading bar rows from the store: by a join to the wanted ids, by one id, or by a scan of the
instruments' runs of stored rows in the store's own order; rows placed on the calendar and
sorted by (id, day) where the store did not hand them out so."""

import os

import numpy as np

from ..fields import PRICE_FIELDS
from ..store import joined
from . import pieces
from .common import _NOT_READ, _WANTED, _code_dtype, _datetimes, _floats, _joined_floats
from .pieces import _cut_pool, _side_by_side
from .rows import _bar_row_order, _BarCache, _BarRows, _breaks, _Columns, _row_order, _RowFacts

_NO_POSITIONS = np.empty(0, dtype="int64")
# Days are looked up on the calendar in pieces of this many rows (see Market._place_days).
_LOOKUP_PIECE = 1 << 16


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
            f"SELECT w.pos, b.date, {self.columns}, b.adj_factor FROM bars b JOIN wanted w USING (order_book_id) "
            f"WHERE b.date BETWEEN $start AND $end{self.condition}"
        )

    @property
    def of_one_id(self):
        return (
            f"SELECT b.date, {self.columns}, b.adj_factor FROM bars b WHERE "
            f"b.order_book_id = $id AND b.date BETWEEN $start AND $end{self.condition}"
        )

    def scanned(self, row_ids):
        return "SELECT {}b.date, {}, b.adj_factor FROM bars b WHERE b.date BETWEEN $start AND $end{}".format(
            "b.rowid AS rowid, " if row_ids else "", self.columns, self.condition
        )


class BarReads:
    """The market's part that reads and keeps bar rows (a part of Market: its state is set up by
    ``_open_bar_reads``)."""

    def _open_bar_reads(self):
        self._bar_cache = _BarCache()
        self._bar_runs = _NOT_READ
        self._bar_runs_finder = (None, None)  # (process id, future) of the runs being read
        # A client is opened to read bars: the runs a large read scans by are looked for from now
        # on, beside the rest of the client's start and the calls before its first large read.
        self._find_bar_runs()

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

        large = len(names) * sum(len(part) for part in day_parts) >= pieces._PARALLEL_CUT_SIZE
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

        The rows are filled in pieces side by side: the fresh memory of millions of rows is
        faulted in on every cut thread at once."""
        bounds = np.cumsum([0] + [len(part) for part in day_parts])
        n = int(bounds[-1])
        by_numbers = all(isinstance(part, np.ndarray) and part.dtype == np.dtype("int32") for part in day_parts)
        run_ends = np.cumsum(lengths)
        codes = np.empty(n, dtype=kept.dtype)
        positions = np.empty(n, dtype=self._day_number_positions.dtype) if by_numbers else None
        edges = np.linspace(0, n, pieces._FILL_PIECES + 1).astype("int64")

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

        if not (n > 0 and all(_side_by_side(piece, range(pieces._FILL_PIECES)))):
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
            condition += f" AND b.rowid NOT BETWEEN $hole_first{k} AND $hole_last{k}"
            bounds[f"hole_first{k}"] = int(lasts[hole]) + 1
            bounds[f"hole_last{k}"] = int(firsts[hole + 1]) - 1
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
        return _BarQuery(", ".join(f"b.{f}" for f in PRICE_FIELDS if f in fields))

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
