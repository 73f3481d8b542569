"""The trading calendar: trading days, offsets by trading days, the latest day with bars."""

import datetime as _dt

import numpy as np
import pandas as pd

from ..validators import to_timestamp
from .common import _code_dtype, _datetimes, _ns


class Calendar:
    """The market's trading calendar and the days with bars (a part of Market: its state is set
    up by ``_open_calendar``)."""

    def _open_calendar(self, store):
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
            raise TypeError(f"n: expected an integer, got {n!r}")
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
                f"no trading day {n} trading days from {day:%Y-%m-%d}: the calendar runs from "
                f"{self._calendar[0]:%Y-%m-%d} to {self._calendar[-1]:%Y-%m-%d}"
            )
        return self._calendar_stamp(position)

    def get_previous_trading_date(self, date, n=1):
        """The n-th trading day before ``date``."""
        if isinstance(n, bool) or not isinstance(n, (int, np.integer)) or n < 1:
            raise ValueError(f"n: expected an integer >= 1, got {n!r}")
        return self.trading_date_offset(date, -int(n))

    def get_next_trading_date(self, date, n=1):
        """The n-th trading day after ``date``."""
        if isinstance(n, bool) or not isinstance(n, (int, np.integer)) or n < 1:
            raise ValueError(f"n: expected an integer >= 1, got {n!r}")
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
            raise ValueError(f"no trading day with daily bars on or before {today:%Y-%m-%d}")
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
