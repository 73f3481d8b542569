"""Instruments: the instrument records, instrument tables and the checking of id lists."""

import dataclasses

import numpy as np
import pandas as pd

from ..fields import INSTRUMENT_TYPES
from ..validators import ensure_order_book_ids, to_timestamp
from .common import NOT_DELISTED, NOT_LISTED, _date_text, _datetimes, _IdListMemo, _ns, _objects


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


class Instruments:
    """The market's instruments (a part of Market: its state is set up by ``_open_instruments``)."""

    INSTRUMENT_TABLES = 16

    def _open_instruments(self, store):
        self._instrument_tables = {}
        self._id_lists_kept = _IdListMemo(self.ID_LISTS)
        rows = store.execute(
            "SELECT order_book_id, symbol, type, exchange, listed_date, de_listed_date "
            "FROM instruments ORDER BY order_book_id"
        ).fetchnumpy()
        self._ids = np.asarray(rows["order_book_id"], dtype=object)
        self._position = {oid: i for i, oid in enumerate(self._ids)}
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
