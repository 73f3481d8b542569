"""Helpers every part of the market shares: day arithmetic, small keyed caches, array conversions."""

import threading

import numpy as np
import pandas as pd

from ..store import joined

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


# What a cache holds for a key not looked up yet (None may be an answer).
_NOT_READ = object()

_WANTED = "WITH wanted AS (SELECT unnest($ids) AS order_book_id, generate_subscripts($ids, 1) - 1 AS pos) "


def _code_dtype(n):
    """The integer type a pandas MultiIndex keeps the codes of a level of n labels in."""
    for dtype in ("int8", "int16", "int32"):
        if n < np.iinfo(dtype).max:
            return np.dtype(dtype)
    return np.dtype("int64")


def _floats(array):
    if isinstance(array, np.ma.MaskedArray):
        return np.ma.filled(array.astype("float64"), np.nan)
    return np.asarray(array, dtype="float64")


def _joined_floats(parts):
    """A float column's chunks as one array of floats (NULLs as NaN)."""
    return _floats(joined(parts))


def _datetimes(array):
    if isinstance(array, np.ma.MaskedArray):
        array = np.ma.filled(array.astype("datetime64[ns]"), np.datetime64("NaT"))
    return np.asarray(array, dtype="datetime64[ns]")


def _date_text(value, missing):
    return missing if pd.isna(value) else pd.Timestamp(value).strftime("%Y-%m-%d")


def _day_ints(days):
    days = pd.DatetimeIndex(days)
    return (days.year * 10000 + days.month * 100 + days.day).astype("int64").tolist()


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
        raise TypeError(f"fields: expected a name or a list of names, got {fields!r}") from None
    for item in items:
        if not isinstance(item, str):
            raise TypeError(f"fields: expected names, got {item!r}")
    return list(dict.fromkeys(items))
