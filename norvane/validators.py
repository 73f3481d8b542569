"""Date and identifier checks shared by every call of the client.

Dates come in many forms: 'YYYYMMDD', 'YYYY-MM-DD' (optionally with a time of day), an int
YYYYMMDD, ``datetime.date``, ``datetime.datetime``, ``pandas.Timestamp`` or ``numpy.datetime64``.
Every form becomes a midnight ``pandas.Timestamp``; the time of day is dropped.
"""

import datetime as _dt
import re

import numpy as np
import pandas as pd

_DIGITS8 = re.compile(r"\d{8}")
_ISO_DAY = re.compile(r"\d{4}-\d{1,2}-\d{1,2}(?:[ T].*)?")


def _bad_date(value):
    return ValueError(
        f"invalid date: {value!r} (expected YYYYMMDD, YYYY-MM-DD, an int YYYYMMDD, a date, a datetime or a Timestamp)"
    )


def _from_int(value):
    year, month, day = value // 10000, value // 100 % 100, value % 100
    try:
        return pd.Timestamp(_dt.date(year, month, day))
    except ValueError:
        raise _bad_date(value) from None


# The unit of the Timestamps answered (that of pd.Timestamp(year, month, day)).
_UNIT = pd.Timestamp(2000, 1, 1).unit


def _is_midnight(ts):
    return not (ts.hour or ts.minute or ts.second or ts.microsecond or ts.nanosecond)


def to_timestamp(value):
    """Any accepted date form -> midnight ``pandas.Timestamp``; ValueError naming a bad value."""
    # Most dates come back from earlier answers: midnight Timestamps without a time zone.
    if type(value) is pd.Timestamp and value.tzinfo is None and _is_midnight(value):
        return value if value.unit == _UNIT else value.as_unit(_UNIT)
    if isinstance(value, pd.Timestamp):
        ts = value
    elif isinstance(value, (_dt.datetime, _dt.date, np.datetime64)):
        ts = pd.Timestamp(value)
    elif isinstance(value, (bool, np.bool_)):
        raise _bad_date(value)
    elif isinstance(value, (int, np.integer)):
        if not 10000101 <= value <= 99991231:
            raise _bad_date(value)
        return _from_int(int(value))
    elif isinstance(value, str):
        text = value.strip()
        if _DIGITS8.fullmatch(text):
            return _from_int(int(text))
        if not _ISO_DAY.fullmatch(text):
            raise _bad_date(value)
        try:
            ts = pd.Timestamp(text)
        except (ValueError, OverflowError):
            raise _bad_date(value) from None
    else:
        raise _bad_date(value)
    if ts is pd.NaT:
        raise _bad_date(value)
    if ts.tzinfo is not None:
        ts = ts.tz_localize(None)
    return pd.Timestamp(ts.year, ts.month, ts.day)


def ensure_date_int(date):
    """The integer year * 10000 + month * 100 + day of any accepted date form."""
    ts = to_timestamp(date)
    return ts.year * 10000 + ts.month * 100 + ts.day


def ensure_date_str(date):
    """'YYYY-MM-DD' text of any accepted date form."""
    return to_timestamp(date).strftime("%Y-%m-%d")


def ensure_order_book_ids(order_book_ids):
    """One id or an iterable of ids -> list of distinct ids in their first order.

    Ids must be texts; anything else raises TypeError naming it.
    """
    if isinstance(order_book_ids, str):
        items = [order_book_ids]
    else:
        try:
            items = list(order_book_ids)
        except TypeError:
            raise TypeError(f"order_book_ids: expected an id or a list of ids, got {order_book_ids!r}") from None
    # Every call of a study passes the same few thousand ids: the usual all-text list is checked
    # at C speed, and is its own answer when no id repeats (a set of it tells, cheaper than a dict
    # of its ids in order); anything else item by item for the message.
    if set(map(type, items)) <= {str}:
        return items if len(set(items)) == len(items) else list(dict.fromkeys(items))
    seen = {}
    for item in items:
        if not isinstance(item, str):
            raise TypeError(f"order_book_ids: expected text ids, got {item!r}")
        seen.setdefault(item, None)
    return list(seen)
