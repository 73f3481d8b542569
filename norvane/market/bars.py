"""Daily bars: get_price's answers, cut from the bar rows the market keeps."""

import numpy as np
import pandas as pd

from ..fields import ADJUST_TYPES, ADJUSTED_PRICE_FIELDS, PRICE_FIELDS
from ..validators import ensure_order_book_ids, to_timestamp
from .common import _NOT_READ, FREQUENCIES, _keep_newest, ensure_fields


class Bars:
    """get_price (a part of Market: its state is set up by ``_open_bars``)."""

    ONE_ID_ANSWERS = 16

    def _open_bars(self):
        self._one_id_answers = {}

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
        return pd.DataFrame(dict(zip(wanted, columns)), index=index, columns=wanted, copy=False)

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
