"""Loading market data into a store: from pandas frames, or from a folder of CSV/Parquet files.

The sample market, the test fixtures and ``python -m norvane import`` all go through
``Importer``, so every store is checked the same way: required columns, parseable dates and
numbers, known instrument ids, no duplicate keys, and row counts confirmed after each load.

Folder layout: one file per table named ``<table>.csv``, ``<table>.csv.gz`` or
``<table>.parquet``, or a folder ``<table>/`` of such part files. Tables and columns
(``?`` = optional):

- calendar: date                         (absent: the distinct dates of the bars)
- instruments: order_book_id, type ('CS' or 'INDX'), symbol?, exchange?, listed_date?,
  de_listed_date?   (listed_date empty or '2999-12-31' = not yet listed; de_listed_date empty or
  '0000-00-00' = not delisted)
- bars: order_book_id, date, open, high, low, close, volume, total_turnover?, num_trades?,
  adj_factor?   (unadjusted prices; adj_factor = cumulative post-adjustment factor, default 1)
- fundamentals: wide: order_book_id, date, one column per fundamental field or share count
  (total_shares, a_shares, float_a_shares); an empty cell = not reported in that row.
  Or long: order_book_id, date, field, value.
- private_factors: name, order_book_id, date, value   (served as get_factor('private.<name>'))
- index_components: index_id, date, order_book_id   (each (index_id, date) lists all components
  in force from that date)
- industries: source (citics_2019, citics, sws, jy), order_book_id, start_date,
  first_industry_name, version?   (version = sws edition 1, 2 or 3; required for sws)
- style_exposures: order_book_id, date, any of the 10 style factors
- st, suspensions: order_book_id, start_date, end_date?   (both ends included; empty end =
  ongoing)

Dates may be YYYY-MM-DD, YYYYMMDD (text or integer) or date values.
"""

import csv
import gzip
import pathlib
import re

import numpy as np
import pandas as pd

from . import __version__
from .fields import FUNDAMENTAL_COLUMN_SET, FUNDAMENTAL_COLUMNS, INDUSTRY_SOURCES, INSTRUMENT_TYPES, STYLE_FACTORS
from .validators import to_timestamp

ID_PATTERN = re.compile(r"[0-9A-Za-z_]+\.[0-9A-Za-z_]+")
NOT_LISTED = "2999-12-31"
NOT_DELISTED = "0000-00-00"


class ImportDataError(ValueError):
    """Input data that cannot be loaded; the message names the table or file, the row, the column
    and the value. ``where`` is the table or file, ``row`` the position of the row in the frame
    read (None when no one row is at fault), ``detail`` the message without the place."""

    def __init__(self, message, *, where=None, row=None, detail=None):
        super().__init__(message)
        self.where, self.row, self.detail = where, row, detail


# Kinds of column: 'id', 'text', 'date', 'date?' (nullable), 'num', 'version'.
_TABLES = {
    "calendar": {"columns": {"date": "date"}, "required": ("date",), "key": ("date",)},
    "instruments": {
        "columns": {
            "order_book_id": "id",
            "symbol": "text?",
            "type": "type",
            "exchange": "text?",
            "listed_date": "date?",
            "de_listed_date": "date?",
        },
        "required": ("order_book_id", "type"),
        "key": ("order_book_id",),
    },
    "bars": {
        "columns": {
            "order_book_id": "id",
            "date": "date",
            "open": "num",
            "high": "num",
            "low": "num",
            "close": "num",
            "volume": "num",
            "total_turnover": "num",
            "num_trades": "num",
            "adj_factor": "factor",
        },
        "required": ("order_book_id", "date", "open", "high", "low", "close", "volume"),
        "key": ("order_book_id", "date"),
        "order": ("order_book_id", "date"),
    },
    "fundamentals": {
        "columns": dict({"order_book_id": "id", "date": "date"}, **{name: "num" for name in FUNDAMENTAL_COLUMNS}),
        "required": ("order_book_id", "date"),
        "key": ("order_book_id", "date"),
        "order": ("order_book_id", "date"),
    },
    "private_factors": {
        "columns": {"name": "name", "order_book_id": "id", "date": "date", "value": "num"},
        "required": ("name", "order_book_id", "date", "value"),
        "key": ("name", "order_book_id", "date"),
        "order": ("name", "order_book_id", "date"),
    },
    "index_components": {
        "columns": {"index_id": "id", "date": "date", "order_book_id": "id"},
        "required": ("index_id", "date", "order_book_id"),
        "key": ("index_id", "date", "order_book_id"),
        "order": ("index_id", "date", "order_book_id"),
    },
    "industries": {
        "columns": {
            "source": "source",
            "order_book_id": "id",
            "start_date": "date",
            "first_industry_name": "text",
            "version": "version",
        },
        "required": ("source", "order_book_id", "start_date", "first_industry_name"),
        "key": ("source", "order_book_id", "start_date", "version"),
        "order": ("source", "order_book_id", "start_date"),
    },
    "style_exposures": {
        "columns": dict({"order_book_id": "id", "date": "date"}, **{name: "num" for name in STYLE_FACTORS}),
        "required": ("order_book_id", "date"),
        "key": ("order_book_id", "date"),
        "order": ("order_book_id", "date"),
    },
    "st": {
        "columns": {"order_book_id": "id", "start_date": "date", "end_date": "date?"},
        "required": ("order_book_id", "start_date"),
        "key": ("order_book_id", "start_date"),
    },
    "suspensions": {
        "columns": {"order_book_id": "id", "start_date": "date", "end_date": "date?"},
        "required": ("order_book_id", "start_date"),
        "key": ("order_book_id", "start_date"),
    },
}
TABLES = tuple(_TABLES)

# (table, column) pairs whose ids must name a known instrument.
_ID_REFERENCES = (
    ("bars", "order_book_id"),
    ("fundamentals", "order_book_id"),
    ("private_factors", "order_book_id"),
    ("index_components", "index_id"),
    ("index_components", "order_book_id"),
    ("industries", "order_book_id"),
    ("style_exposures", "order_book_id"),
    ("st", "order_book_id"),
    ("suspensions", "order_book_id"),
)


def _run(connection, sql, parameters=None):
    """Execute and fetch everything: an unfinished result would block the next registration."""
    return connection.execute(sql, parameters or []).fetchall()


def _fail(where, message, row=None):
    place = where if row is None else f"{where}, row {row}"
    raise ImportDataError(f"{place}: {message}", where=where, row=row, detail=message)


def _first(mask):
    """Position of the first true entry."""
    return int(np.flatnonzero(np.asarray(mask))[0])


def _parse_dates(values, where, column, nullable, sentinels=()):
    """Vectorised date parsing through the unique values, naming the first bad one."""
    if pd.api.types.is_datetime64_any_dtype(values):
        parsed = (
            pd.DatetimeIndex(values).tz_localize(None) if getattr(values.dt, "tz", None) else pd.DatetimeIndex(values)
        )
        if not nullable and parsed.isna().any():
            _fail(where, f"column {column}: missing date", _first(parsed.isna()))
        return parsed.normalize().as_unit("ns")
    codes, uniques = pd.factorize(values, use_na_sentinel=True)
    parsed = []
    for k, value in enumerate(uniques):
        if isinstance(value, str) and (value.strip() in sentinels or value.strip() == ""):
            parsed.append(pd.NaT)
            continue
        try:
            parsed.append(to_timestamp(value))
        except ValueError as error:
            _fail(where, f"column {column}: {error}", _first(codes == k))
    if not nullable:
        missing = (codes < 0) | np.isin(codes, [k for k, p in enumerate(parsed) if p is pd.NaT])
        if missing.any():
            _fail(where, f"column {column}: missing date", _first(missing))
    lookup = pd.DatetimeIndex(parsed + [pd.NaT]).as_unit("ns")
    return pd.DatetimeIndex(lookup.take(np.where(codes < 0, len(parsed), codes)))


def _parse_numbers(values, where, column):
    if pd.api.types.is_bool_dtype(values):
        _fail(where, f"column {column}: expected numbers, got booleans")
    if pd.api.types.is_numeric_dtype(values):
        return values.to_numpy(dtype="float64", na_value=np.nan)
    numbers = pd.to_numeric(values, errors="coerce")
    bad = (
        numbers.isna()
        & values.notna()
        & (values.astype(str).str.strip().str.lower() != "nan")
        & (values.astype(str).str.strip() != "")
    )
    if bad.any():
        _fail(where, f"column {column}: not a number: {values[bad].iloc[0]!r}", _first(bad))
    return numbers.to_numpy(dtype="float64", na_value=np.nan)


def _parse_texts(values, where, column, nullable, choices=None, pattern=None):
    if isinstance(values.dtype, pd.CategoricalDtype) and not values.isna().any():
        # large generated frames: check the categories once and keep the compact codes
        try:
            _parse_texts(pd.Series(values.cat.categories), where, column, nullable, choices, pattern)
        except ImportDataError as error:
            _fail(where, error.detail, _first(values.cat.codes == error.row))
        return values.cat.remove_unused_categories().array
    missing = values.isna()
    if not nullable and missing.any():
        _fail(where, f"column {column}: missing value", _first(missing))
    uniques = pd.unique(values[~missing])
    for value in uniques:
        if not isinstance(value, str) or (not nullable and value.strip() == ""):
            message = f"column {column}: expected text, got {value!r}"
        elif choices is not None and value not in choices:
            message = "column {}: invalid value {!r}, expected one of {}".format(column, value, ", ".join(choices))
        elif pattern is not None and not pattern.fullmatch(value):
            message = f"column {column}: invalid id {value!r}"
        else:
            continue
        _fail(where, message, _first(~missing & (values == value)))
    return values.astype(object).where(~missing, None).to_numpy(dtype=object)


def clean_frame(table, frame, where=None):
    """Check one input frame against its table's layout; returns a frame of the table's exact
    columns and types. Raises ImportDataError naming the table, column and bad value."""
    if table not in _TABLES:
        raise ImportDataError("unknown table {!r}, expected one of {}".format(table, ", ".join(TABLES)))
    where = where or table
    if not isinstance(frame, pd.DataFrame):
        _fail(where, f"expected a pandas DataFrame, got {type(frame).__name__}")
    if table == "fundamentals" and {"field", "value"} <= set(frame.columns):
        frame = _widen_fundamentals(frame, where)
    spec = _TABLES[table]
    columns = spec["columns"]
    frame = frame.reset_index(drop=True)
    names = [str(c) for c in frame.columns]
    unknown = [c for c in names if c not in columns]
    if unknown:
        _fail(where, "unexpected column(s) {} (expected {})".format(", ".join(unknown), ", ".join(columns)))
    if len(set(names)) != len(names):
        _fail(where, "repeated column names")
    missing = [c for c in spec["required"] if c not in names]
    if missing:
        _fail(where, "missing column(s) {}".format(", ".join(missing)))
    frame.columns = names
    cleaned = {}
    for column, kind in columns.items():
        if column not in frame:
            if kind == "factor":
                cleaned[column] = np.ones(len(frame))
            elif kind in ("num",):
                cleaned[column] = np.full(len(frame), np.nan)
            else:
                cleaned[column] = np.full(len(frame), None, dtype=object)
            continue
        values = frame[column]
        if kind == "id":
            cleaned[column] = _parse_texts(values, where, column, False, pattern=ID_PATTERN)
        elif kind in ("text", "name"):
            cleaned[column] = _parse_texts(values, where, column, False)
        elif kind == "text?":
            cleaned[column] = _parse_texts(values, where, column, True)
        elif kind == "type":
            cleaned[column] = _parse_texts(values, where, column, False, choices=INSTRUMENT_TYPES)
        elif kind == "source":
            cleaned[column] = _parse_texts(values, where, column, False, choices=INDUSTRY_SOURCES)
        elif kind == "date":
            cleaned[column] = _parse_dates(values, where, column, nullable=False)
        elif kind == "date?":
            sentinels = {"listed_date": (NOT_LISTED,), "de_listed_date": (NOT_DELISTED,)}.get(column, ())
            cleaned[column] = _parse_dates(values, where, column, nullable=True, sentinels=sentinels)
        elif kind in ("num", "factor"):
            numbers = _parse_numbers(values, where, column)
            if kind == "factor":
                bad = np.isnan(numbers) | (numbers <= 0)
                if bad.any():
                    _fail(
                        where,
                        f"column {column}: adjustment factors must be "
                        f"positive numbers, got {values.iloc[_first(bad)]!r}",
                        _first(bad),
                    )
            cleaned[column] = numbers
        elif kind == "version":
            numbers = _parse_numbers(values, where, column)
            present = ~np.isnan(numbers)
            bad = present & ~np.isin(numbers, (1, 2, 3))
            if bad.any():
                _fail(
                    where,
                    f"column version: sws editions are 1, 2 or 3, got {numbers[_first(bad)]!r}",
                    _first(bad),
                )
            cleaned[column] = pd.array(np.where(present, numbers, 0).astype("int64"), dtype="Int64")
            cleaned[column][~present] = pd.NA
    result = pd.DataFrame(cleaned, columns=list(columns))
    if table == "industries":
        sws = result["source"] == "sws"
        for bad, message in (
            (sws & result["version"].isna(), "required for source sws"),
            (~sws & result["version"].notna(), "only source sws has editions"),
        ):
            if bad.any():
                _fail(where, "column version: " + message, _first(bad))
    return result


def _widen_fundamentals(frame, where):
    """Long fundamentals (order_book_id, date, field, value) -> one row per (id, date)."""
    extra = set(frame.columns) - {"order_book_id", "date", "field", "value"}
    if extra:
        _fail(where, "unexpected column(s) {} in the long layout".format(", ".join(sorted(map(str, extra)))))
    fields = pd.unique(frame["field"])
    for field in fields:
        if field == "num_trades":
            _fail(
                where,
                "field num_trades comes from the daily bars and cannot be imported",
                _first(frame["field"] == field),
            )
        if field not in FUNDAMENTAL_COLUMN_SET:
            _fail(where, f"unknown fundamental field {field!r}", _first(frame["field"] == field))
    long = frame.reset_index(drop=True)
    # the ids are checked here, where a row is still a row of the input
    _parse_texts(long["order_book_id"], where, "order_book_id", False, pattern=ID_PATTERN)
    long["date"] = _parse_dates(long["date"], where, "date", nullable=False)
    long["value"] = _parse_numbers(long["value"], where, "value")
    duplicated = long.duplicated(["order_book_id", "date", "field"])
    if duplicated.any():
        row = long[duplicated].iloc[0]
        _fail(
            where,
            "duplicate value for {} {} on {:%Y-%m-%d}".format(row["order_book_id"], row["field"], row["date"]),
            _first(duplicated),
        )
    wide = long.pivot(index=["order_book_id", "date"], columns="field", values="value")
    if int(wide.notna().to_numpy().sum()) != int(long["value"].notna().sum()):
        _fail(where, "values lost while widening the long layout")
    wide.columns = [str(c) for c in wide.columns]
    return wide.reset_index()


class Importer:
    """Loads tables into an empty store connection; ``finish`` runs the cross-table checks."""

    def __init__(self, connection):
        self.connection = connection
        self.loaded = {table: 0 for table in TABLES}
        # table -> [(where, first rowid, end rowid)]: rows are only appended, so each input
        # holds one range of row ids, and an error found later can name the input
        self.sources = {table: [] for table in TABLES}

    def add(self, table, frame, where=None):
        clean = clean_frame(table, frame, where)
        self._insert(table, clean, where or table)
        return len(clean)

    def _insert(self, table, clean, where):
        columns = _TABLES[table]["columns"]
        selected = []
        for column, kind in columns.items():
            quoted = f'"{column}"'
            if kind in ("date", "date?"):
                selected.append(f"CAST({quoted} AS DATE)")
            elif kind == "version":
                selected.append(f"CAST({quoted} AS INTEGER)")
            elif kind in ("num", "factor"):
                selected.append(f"CAST({quoted} AS DOUBLE)")
            else:
                selected.append(f"CAST({quoted} AS VARCHAR)")
        order = _TABLES[table].get("order")
        sql = "INSERT INTO {} SELECT {} FROM incoming{}".format(
            table, ", ".join(selected), " ORDER BY " + ", ".join(order) if order else ""
        )
        before = self._count(table)
        self.connection.register("incoming", clean)
        try:
            _run(self.connection, sql)
        finally:
            self.connection.unregister("incoming")
        added = self._count(table) - before
        if added != len(clean):
            _fail(where, f"stored {added} rows of {len(clean)}")
        self.loaded[table] += added
        self.sources[table].append((where, before, before + added))

    def _sources_of(self, table, key, values):
        """The inputs holding the rows of ``table`` whose ``key`` columns hold ``values``."""
        match = " AND ".join(f"{column} IS NOT DISTINCT FROM ?" for column in key)
        rowids = [r[0] for r in _run(self.connection, f"SELECT rowid FROM {table} WHERE {match}", list(values))]
        names = dict.fromkeys(
            where for where, first, end in self.sources[table] if any(first <= i < end for i in rowids)
        )
        return " and ".join(names) or table

    def _count(self, table):
        return _run(self.connection, f"SELECT count(*) FROM {table}")[0][0]

    def finish(self, **meta):
        """Cross-table checks, the derived calendar and the meta rows."""
        con = self.connection
        for table, spec in _TABLES.items():
            key = ", ".join(spec["key"])
            row = _run(con, f"SELECT {key}, count(*) FROM {table} GROUP BY ALL HAVING count(*) > 1 LIMIT 1")
            if row:
                values = row[0][:-1]
                _fail(
                    self._sources_of(table, spec["key"], values),
                    "duplicate rows for {}".format(dict(zip(spec["key"], map(str, values)))),
                )
        for table, column in _ID_REFERENCES:
            row = _run(
                con,
                f"SELECT t.{column} FROM {table} t ANTI JOIN instruments i ON t.{column} = i.order_book_id LIMIT 1",
            )
            if row:
                _fail(table, f"column {column}: unknown instrument {row[0][0]!r} (not in instruments)")
        if self.loaded["calendar"] == 0:
            _run(con, "INSERT INTO calendar SELECT DISTINCT date FROM bars ORDER BY date")
        else:
            row = _run(con, "SELECT b.date FROM bars b ANTI JOIN calendar c ON b.date = c.date LIMIT 1")
            if row:
                _fail("bars", f"date {row[0][0]:%Y-%m-%d} is not a trading day of the calendar")
        row = _run(
            con,
            "SELECT index_id FROM index_components c JOIN instruments i "
            "ON c.index_id = i.order_book_id WHERE i.type <> 'INDX' LIMIT 1",
        )
        if row:
            _fail("index_components", f"column index_id: {row[0][0]!r} is not an index (type INDX)")
        values = dict(meta, norvane_version=__version__)
        values.setdefault("origin", "import")
        for key, value in values.items():
            _run(con, "INSERT OR REPLACE INTO meta VALUES (?, ?)", [key, str(value)])
        return dict(self.loaded)


def import_frames(connection, frames, **meta):
    """Load a mapping of table name -> DataFrame (or list of DataFrames) and finish."""
    importer = Importer(connection)
    unknown = [name for name in frames if name not in _TABLES]
    if unknown:
        raise ImportDataError("unknown table(s) {}, expected {}".format(", ".join(unknown), ", ".join(TABLES)))
    if "instruments" not in frames:
        raise ImportDataError("instruments: table is required")
    for table in TABLES:
        if table in frames and frames[table] is not None:
            parts = frames[table] if isinstance(frames[table], (list, tuple)) else [frames[table]]
            for part in parts:
                importer.add(table, part)
    return importer.finish(**meta)


_SUFFIXES = (".parquet", ".csv", ".csv.gz")


def _table_of(path):
    name = path.name
    for suffix in _SUFFIXES:
        if name.endswith(suffix):
            return name[: -len(suffix)]
    return None


def find_files(src):
    """Map table -> list of data files in ``src``; every path must stay inside ``src``."""
    root = pathlib.Path(src)
    if not root.is_dir():
        raise ImportDataError(f"{src}: not a folder")
    root = root.resolve(strict=True)

    def inside(path):
        resolved = path.resolve(strict=True)
        if not resolved.is_relative_to(root):
            raise ImportDataError(f"{path}: points outside {root}")
        return resolved

    found = {}
    for entry in sorted(root.iterdir()):
        if entry.name.startswith("."):
            continue
        if entry.is_dir():
            if entry.name not in _TABLES:
                raise ImportDataError("{}: unrecognised folder (tables: {})".format(entry, ", ".join(TABLES)))
            inside(entry)
            parts = [p for p in sorted(entry.iterdir()) if not p.name.startswith(".")]
            for part in parts:
                if _table_of(part) is None or not part.is_file():
                    raise ImportDataError(f"{part}: not a CSV or Parquet file")
            if not parts:
                raise ImportDataError(f"{entry}: empty folder")
            files = [inside(p) for p in parts]
            table = entry.name
        else:
            table = _table_of(entry)
            if table is None:
                continue
            if table not in _TABLES:
                raise ImportDataError("{}: unrecognised file (tables: {})".format(entry, ", ".join(TABLES)))
            files = [inside(entry)]
        if table in found:
            raise ImportDataError(f"{root}: more than one source for table {table}")
        found[table] = files
    return found


def _check_short_rows(path):
    """Refuse a CSV row with fewer fields than the header (the reader would pad it with missing
    values, as it refuses a row with more), naming its line."""
    opener = gzip.open if path.name.endswith(".gz") else open
    with opener(path, "rt", encoding="utf-8", errors="replace", newline="") as handle:
        reader = csv.reader(handle)
        header = next(reader, None)
        if header is None:
            return
        for row in reader:
            if row and len(row) < len(header):
                raise ImportDataError(
                    f"{path}: line {reader.line_num}: {len(row)} field(s), the header has {len(header)}"
                )


def read_file(path):
    """Read one CSV or Parquet file into a DataFrame; errors name the file."""
    path = pathlib.Path(path)
    try:
        if path.name.endswith(".parquet"):
            return pd.read_parquet(path)
        frame = pd.read_csv(path, dtype=str, keep_default_na=False, na_values=[""])
    except Exception as error:  # any reader failure: report the file that could not be read
        raise ImportDataError(f"{path}: cannot read file: {error}") from None
    # A short row leaves its last field missing: only then is the file read again line by line.
    if len(frame.columns) > 1 and frame.iloc[:, -1].isna().any():
        _check_short_rows(path)
    return frame


def import_folder(connection, src, **meta):
    """Load every table file found in ``src``; returns table -> rows loaded."""
    files = find_files(src)
    if "instruments" not in files:
        raise ImportDataError(f"{src}: no instruments file")
    importer = Importer(connection)
    for table in TABLES:
        for path in files.get(table, ()):
            try:
                importer.add(table, read_file(path), where=str(path))
            except ImportDataError as error:
                if error.row is None or path.name.endswith(".parquet"):
                    raise
                line = _csv_line(path, error.row)
                if line is None:
                    raise
                raise ImportDataError(
                    f"{path}, line {line}: {error.detail}",
                    where=error.where,
                    row=error.row,
                    detail=error.detail,
                ) from None
    return importer.finish(**meta)


def _csv_line(path, row):
    """The line of a CSV file on which data row ``row`` (counted as pandas reads the file: after
    the header, blank lines skipped) begins, or None; quoted fields may span lines."""
    opener = gzip.open if path.name.endswith(".gz") else open
    with opener(path, "rt", encoding="utf-8-sig", newline="") as handle:
        reader = csv.reader(handle)
        begins, records = 1, -1  # the first record read is the header
        for fields in reader:
            if fields:
                if records == row:
                    return begins
                records += 1
            begins = reader.line_num + 1
    return None
