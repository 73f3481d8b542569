"""The market store: one DuckDB database holding a whole market.

Schema (version 1). Ids are ``order_book_id`` texts such as '000001.XSHE'; dates are DATE.

- ``meta(key, value)``: store facts as text: ``schema_version``, ``norvane_version``, ``origin``
  ('sample' or 'import') and, for a sample market, its build parameters.
- ``calendar(date)``: the trading days.
- ``instruments(order_book_id, symbol, type, exchange, listed_date, de_listed_date)``: ``type`` is
  'CS' (common stock) or 'INDX' (index); ``listed_date`` NULL = not yet listed;
  ``de_listed_date`` NULL = not delisted. A stock trades on days listed_date <= d < de_listed_date.
- ``bars(order_book_id, date, open, high, low, close, volume, total_turnover, num_trades,
  adj_factor)``: unadjusted daily bars of stocks and indices, sorted by (order_book_id, date).
  ``adj_factor`` is the cumulative post-adjustment factor (post price = raw price * adj_factor).
  A suspended stock has no bar, or a bar with volume 0, that day.
- ``fundamentals(order_book_id, date, <one DOUBLE column per fundamental field except
  num_trades>, total_shares, a_shares, float_a_shares)``: reported values, each known from
  ``date`` on until a later row of the same instrument reports that column again; NULL = not
  reported in that row. Valuation fields with no stored value are derived at query time.
- ``private_factors(name, order_book_id, date, value)``: users' factors, one value per day.
- ``index_components(index_id, date, order_book_id)``: the full component list of an index in
  force from ``date`` until the next date of that index.
- ``industries(source, order_book_id, start_date, first_industry_name, version)``: industry
  change history per classification source (citics_2019, citics, sws, jy); ``version`` is the
  sws edition (1, 2 or 3), NULL for the other sources.
- ``style_exposures(order_book_id, date, <the 10 style factors>)``.
- ``st(order_book_id, start_date, end_date)``: special-treatment spells, both ends included,
  ``end_date`` NULL = still under special treatment.
- ``suspensions(order_book_id, start_date, end_date)``: suspension spells, same convention.
"""

import contextlib
import os
import pathlib
import threading
import uuid

import duckdb
import numpy as np
import pyarrow as pa

from .fields import FUNDAMENTAL_COLUMNS, STYLE_FACTORS

SCHEMA_VERSION = 1

MEMORY = ":memory:"


def _doubles(names):
    return ", ".join(f'"{name}" DOUBLE' for name in names)


# Column names below come only from the fixed field tables of norvane.fields.
SCHEMA = (
    "CREATE TABLE meta(key VARCHAR PRIMARY KEY, value VARCHAR)",
    "CREATE TABLE calendar(date DATE NOT NULL)",
    "CREATE TABLE instruments(order_book_id VARCHAR NOT NULL, symbol VARCHAR, type VARCHAR NOT NULL,"
    " exchange VARCHAR, listed_date DATE, de_listed_date DATE)",
    "CREATE TABLE bars(order_book_id VARCHAR NOT NULL, date DATE NOT NULL, open DOUBLE, high DOUBLE,"
    " low DOUBLE, close DOUBLE, volume DOUBLE, total_turnover DOUBLE, num_trades DOUBLE,"
    " adj_factor DOUBLE NOT NULL)",
    "CREATE TABLE fundamentals(order_book_id VARCHAR NOT NULL, date DATE NOT NULL, "
    + _doubles(FUNDAMENTAL_COLUMNS)
    + ")",
    "CREATE TABLE private_factors(name VARCHAR NOT NULL, order_book_id VARCHAR NOT NULL,"
    " date DATE NOT NULL, value DOUBLE)",
    "CREATE TABLE index_components(index_id VARCHAR NOT NULL, date DATE NOT NULL, order_book_id VARCHAR NOT NULL)",
    "CREATE TABLE industries(source VARCHAR NOT NULL, order_book_id VARCHAR NOT NULL,"
    " start_date DATE NOT NULL, first_industry_name VARCHAR NOT NULL, version INTEGER)",
    "CREATE TABLE style_exposures(order_book_id VARCHAR NOT NULL, date DATE NOT NULL, " + _doubles(STYLE_FACTORS) + ")",
    "CREATE TABLE st(order_book_id VARCHAR NOT NULL, start_date DATE NOT NULL, end_date DATE)",
    "CREATE TABLE suspensions(order_book_id VARCHAR NOT NULL, start_date DATE NOT NULL, end_date DATE)",
)


class StoreError(Exception):
    """A store that cannot be opened or used."""


class Store:
    """An open market store. Queries run on a cursor of the calling thread."""

    def __init__(self, connection, path):
        self._connection = connection
        self.path = path
        self.file = None  # the file_identity of the file opened, for a store opened from one
        self._local = threading.local()
        self._lock = threading.Lock()

    @classmethod
    def memory(cls):
        """A new, empty in-memory store with the schema created."""
        connection = duckdb.connect(MEMORY)
        create_schema(connection)
        return cls(connection, MEMORY)

    @classmethod
    def open(cls, path):
        """Open a store file read-only (several processes may share it)."""
        path = pathlib.Path(path)
        if not path.is_file():
            raise StoreError(f"no market store at {path}")
        identity = file_identity(path)
        try:
            connection = duckdb.connect(str(path), read_only=True)
        except duckdb.Error as error:
            raise StoreError(f"cannot open market store {path}: {error}") from None
        store = cls(connection, str(path))
        store.file = identity
        store.check_version()
        return store

    def serves(self, path):
        """Whether this store, opened from a file, still serves the file now at ``path``: the same
        file (not replaced or written since it was opened) and the connection still usable."""
        if self.file is None or file_identity(path) != self.file:
            return False
        try:
            self.check_version()
        except Exception:  # closed meanwhile, or no longer readable
            return False
        return True

    def check_version(self):
        try:
            rows = self.cursor().execute("SELECT value FROM meta WHERE key = 'schema_version'").fetchall()
        except duckdb.CatalogException:
            rows = []  # no meta table: some other database
        except duckdb.Error as error:
            raise StoreError(f"market store {self.path} is damaged: {error}") from None
        row = rows[0] if rows else None
        if row is None:
            raise StoreError(f"{self.path} is not a norvane market store")
        try:
            version = int(row[0])
        except (TypeError, ValueError):
            raise StoreError(f"market store {self.path} has an unreadable schema version {row[0]!r}") from None
        if version != SCHEMA_VERSION:
            raise StoreError(
                f"market store {self.path} has schema version {row[0]}, this "
                f"norvane reads version {SCHEMA_VERSION}: rebuild or re-import it"
            )

    def cursor(self):
        """This thread's cursor (DuckDB connections must not be shared between threads)."""
        cursor = getattr(self._local, "cursor", None)
        if cursor is None:
            with self._lock:
                cursor = self._connection.cursor()
            self._local.cursor = cursor
        return cursor

    def execute(self, sql, parameters=None):
        return self.cursor().execute(sql, parameters or [])

    def arrays(self, sql, parameters=None):
        """Run a query; its columns as numpy arrays (NULL numbers as NaN, NULL dates as NaT).
        Read through Arrow: several times faster than fetchnumpy for millions of rows."""
        table = self.cursor().sql(sql, params=parameters).to_arrow_table()
        return {name: _joined(table.column(name)) for name in table.column_names}

    def chunks(self, sql, parameters=None):
        """Run a query; each column as the numpy arrays of its Arrow chunks (at least one), Arrow's
        own memory where it can be viewed, for callers that reorder the rows and so copy them
        anyway. NULL numbers as NaN; DATE columns as int32 days since 1970-01-01 (with NULLs or
        without rows: datetime64, NaT)."""
        table = self.cursor().sql(sql, params=parameters).to_arrow_table()
        columns = {}
        for name in table.column_names:
            column = table.column(name)
            if pa.types.is_date32(column.type) and column.num_chunks and not column.null_count:
                columns[name] = [chunk.view(pa.int32()).to_numpy() for chunk in column.chunks]
            else:
                columns[name] = _chunk_arrays(column)
        return columns

    def meta(self):
        return dict(self.execute("SELECT key, value FROM meta").fetchall())

    def close(self):
        self._connection.close()

    def __repr__(self):
        return f"Store({self.path!r})"


def file_identity(path):
    """What tells the file at ``path`` from one put there later: device, inode, size and the time
    of its last change (None when there is no file)."""
    try:
        found = os.stat(path)
    except OSError:
        return None
    return (found.st_dev, found.st_ino, found.st_size, found.st_mtime_ns)


def _chunk_arrays(column):
    """An Arrow column's chunks as numpy arrays (at least one, maybe empty)."""
    if not column.num_chunks:
        return [column.to_numpy()]
    return [chunk.to_numpy(zero_copy_only=False) for chunk in column.chunks]


def joined(parts):
    """Arrays of a column's chunks as one array: the one part itself, or the parts copied into
    memory numpy allocates (faster to fill in a fresh process than Arrow's own concatenation)."""
    return parts[0] if len(parts) == 1 else np.concatenate(parts)


def _joined(column):
    return joined(_chunk_arrays(column))


def create_schema(connection):
    for statement in SCHEMA:
        connection.execute(statement).fetchall()
    connection.execute("INSERT INTO meta VALUES ('schema_version', ?)", [str(SCHEMA_VERSION)]).fetchall()


@contextlib.contextmanager
def building(path):
    """Build a store file atomically: yields a writable connection to a temporary file beside
    ``path`` with the schema created; on success the file is renamed to ``path``, on any failure
    it is removed, so a killed or failed build never leaves a half-written store behind."""
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    temporary = path.with_name(f".{path.name}.{os.getpid()}.{uuid.uuid4().hex[:8]}.tmp")
    connection = duckdb.connect(str(temporary))
    try:
        create_schema(connection)
        yield connection
        connection.execute("CHECKPOINT").fetchall()
        connection.close()
        os.replace(temporary, path)
    except BaseException:
        connection.close()
        raise
    finally:
        for leftover in (temporary, temporary.with_name(temporary.name + ".wal")):
            if leftover.exists():
                leftover.unlink()
