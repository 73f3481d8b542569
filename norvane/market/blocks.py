"""Bar blocks: the daily bars of many instruments as one days x ids matrix per field.

An engine that lays bars out by date would read get_price's long answer only to put each value
back at its day and id. ``bar_block`` hands it that layout: the matrices of a field over all the
days of the bar rows the market keeps are laid out once and kept beside the rows, and a range
asked again is a slice of them.
"""

import threading
import weakref

import numpy as np

from . import pieces


class BarBlocks:
    """bar_block (a part of Market: its state is set up by ``_open_bar_blocks``)."""

    def _open_bar_blocks(self):
        # bar rows -> their layout and matrices, dropped with the rows (the bar cache keeps a few)
        self._blocks = weakref.WeakKeyDictionary()
        self._blocks_lock = threading.Lock()

    def bar_block(self, order_book_ids, start_date, end_date, fields, adjust_type):
        """The daily bars get_price(order_book_ids, start_date, end_date, fields=fields,
        adjust_type=adjust_type, expect_df=True) answers, laid out by day and id: a tuple
        (days, ids, matrices, answered).

        days      the trading days from start_date to end_date (datetime64[ns]): the matrices' rows
        ids       the instruments of the matrices' columns (an Index named order_book_id, sorted):
                  those with a bar in the range, and maybe other ones asked, without one
        matrices  one float64 matrix per field, in the order of ``fields``: the answer's column
                  unstacked by order_book_id with 0 where an id has no bar on a day on which others
                  have one, NaN across a day on which none has; read-only, never changed
        answered  the positions in ``ids`` of the instruments with a bar in the range (the ids of
                  get_price's answer), ascending (int64)

        None when get_price answers None, or when its bars do not lie on the calendar's days (ask
        get_price then). Its errors are get_price's."""
        ids, start, end, wanted, _ = self._price_request(
            order_book_ids, start_date, end_date, "1d", fields, adjust_type, True
        )
        if not ids or start > end:
            return None
        rows = self._bar_rows(ids, start, end, wanted)
        first, stop = self._calendar_span(start, end)
        if rows.positions is None or first >= stop:
            return None
        used, _ = rows.ids_in_range(ids, first, stop)
        if not len(used):
            return None
        layout = self._block_layout(rows, len(ids))
        r0, r1 = first - layout.first, stop - layout.first
        # The kept matrices' rows of the range (read-only views), all their columns: copying out
        # the columns of the ids answered is left to a caller that wants them apart.
        matrices = [self._block_matrix(rows, layout, field, adjust_type)[r0:r1] for field in wanted]
        answered = np.searchsorted(layout.columns, used)
        answered.flags.writeable = False
        return self._calendar_values[first:stop], layout.id_level(rows, ids), matrices, answered

    def _block_layout(self, rows, n_ids):
        """Where each of the rows' values goes in a matrix of all their days and ids (_BlockLayout)."""
        with self._blocks_lock:
            found = self._blocks.get(rows)
        if found is not None and found[0].n_ids == n_ids:
            return found[0]
        layout = _BlockLayout(rows, n_ids, *self._calendar_span(rows.start, rows.end))
        with self._blocks_lock:
            found = self._blocks.get(rows)
            if found is None or found[0].n_ids != n_ids:
                found = self._blocks[rows] = (layout, {})
            return found[0]

    def _block_matrix(self, rows, layout, field, adjust_type):
        """The matrix of a field as answered for ``adjust_type`` over all the rows' days and ids,
        laid out once (read-only)."""
        operation = rows.adjusted_as(field, adjust_type)
        key = (field, operation)
        with self._blocks_lock:
            kept = self._blocks[rows][1]
            matrix = kept.get(key)
        if matrix is not None:
            return matrix
        # Laid out from the chunks the rows' columns are kept in, without joining them first; an
        # adjusted value is made of its stored value and its own factor, as the rows' adjusted
        # column would be (a cell without a row stays 0 or NaN).
        factors = None if operation is None else rows.columns.chunks("adj_factor")
        matrix = layout.laid_out(rows.columns.chunks(field), factors, getattr(np, operation) if operation else None)
        with self._blocks_lock:
            return kept.setdefault(key, matrix)


class _BlockLayout:
    """The matrix of bar rows' values over their calendar span [first, stop) by the ids with a
    row (``columns``, positions in the rows' id list, ascending): each row's place in it, and the
    value of a cell without a row (0 on a day with some row, NaN on a day without any).

    A large matrix is written in pieces of columns side by side: ``pieces`` holds for each its
    columns (a slice), its rows [lo, hi) (a run: the rows are sorted by id) and their places."""

    def __init__(self, rows, n_ids, first, stop):
        self.n_ids, self.first = n_ids, first
        self.n_days = n_days = stop - first
        _, counts, _, _ = rows.id_runs(n_ids)
        self.columns = np.flatnonzero(counts)
        column_rows = counts[self.columns]
        row_edges = np.concatenate([[0], np.cumsum(column_rows)]).tolist()
        self.empty_day = np.where(rows.day_counts[first:stop] > 0, 0.0, np.nan)
        self._id_level = None
        size = n_days * len(self.columns)
        n_pieces = pieces._FILL_PIECES if size >= pieces._PARALLEL_FILL_SIZE else 1
        edges = np.linspace(0, len(self.columns), n_pieces + 1).astype("int64").tolist()

        def piece(k):
            # The matrix is column-major: each id's rows go to its column's stretch of days.
            a, b = edges[k], edges[k + 1]
            lo, hi = row_edges[a], row_edges[b]
            places = np.repeat(np.arange(a, b, dtype="int64") * n_days - first, column_rows[a:b])
            places += rows.positions[lo:hi]
            return slice(a, b), lo, hi, places

        self.pieces = pieces._side_by_side(piece, range(n_pieces))

    def id_level(self, rows, ids):
        """The columns' ids as an Index named order_book_id (``ids``: the rows' id list)."""
        if self._id_level is None:
            self._id_level = rows.id_level(ids, self.columns)
        return self._id_level

    def laid_out(self, values, factors=None, operation=None):
        """The rows' values (``values``: the chunks of a column, arrays in row order; with
        ``operation``, a ufunc, each made of its value and its factor, ``factors`` chunked alike)
        in a new read-only column-major matrix, the empty day's value in the cells without a row.
        Its pieces are written side by side, the fresh memory faulted in on several threads."""
        matrix = np.empty((self.n_days, len(self.columns)), order="F")
        flat = matrix.T.reshape(-1)  # a view: the columns one after the other
        operands = [values] if operation is None else [values, factors]
        starts = [pieces._chunk_starts(parts) for parts in operands]

        def piece(part):
            columns, lo, hi, places = part
            matrix[:, columns] = self.empty_day[:, None]
            for a, b, views in pieces._stretches(operands, starts, lo, hi):
                flat[places[a - lo : b - lo]] = views[0] if operation is None else operation(*views)

        pieces._side_by_side(piece, self.pieces)
        matrix.flags.writeable = False
        return matrix
