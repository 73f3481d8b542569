"""Small date helpers."""

from .validators import ensure_date_int, ensure_date_str, to_timestamp


def to_date_str(date):
    """'YYYY-MM-DD' text of a date in any form the client accepts."""
    return ensure_date_str(date)


def to_date_int(date):
    """Integer YYYYMMDD of a date in any form the client accepts."""
    return ensure_date_int(date)


__all__ = ["to_date_str", "to_date_int", "to_timestamp"]
