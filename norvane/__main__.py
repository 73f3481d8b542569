"""Command line: build the sample market or import market data into a store file.

    python -m norvane build-sample STORE [--stocks N] [--start D] [--end D] [--seed S] [--force]
    python -m norvane import SRC STORE [--force]

STORE is the DuckDB file to write (e.g. market.duckdb); ``norvane.init(STORE)`` serves it.
"""

import argparse
import pathlib
import sys
import time

from . import sample
from .importer import ImportDataError, import_folder
from .store import StoreError, building


def _target(path, force):
    path = pathlib.Path(path)
    if path.is_dir():
        raise IsADirectoryError(
            "{} is a folder: give the store file to write, e.g. {}".format(path, path / "market.duckdb")
        )
    if path.exists() and not force:
        raise FileExistsError(f"{path} exists (use --force to replace it)")
    return path


def _report(path, rows, started):
    size = path.stat().st_size / 1e6
    print(f"wrote {path} ({size:.1f} MB) in {time.perf_counter() - started:.1f} s")
    for table, count in rows.items():
        print(f"  {table:<17} {count:>12,} rows")


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python -m norvane",
        description="norvane market stores: build the sample market or import your own data into a store file",
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    store_help = "the store file to write, a DuckDB database (e.g. market.duckdb); norvane.init(STORE) opens it"
    force_help = "replace STORE if it exists"
    build = commands.add_parser(
        "build-sample",
        help="build the deterministic sample market into STORE",
        description="Build the deterministic sample market (prices, fundamentals, indices, industries) "
        "into STORE; the same seed gives the same market everywhere.",
    )
    build.add_argument("store", metavar="STORE", help=store_help)
    build.add_argument(
        "--stocks",
        type=int,
        default=sample.DEFAULT_STOCKS,
        metavar="N",
        help="number of common stocks (default: %(default)s)",
    )
    build.add_argument(
        "--start",
        default=sample.DEFAULT_START,
        metavar="DATE",
        help="the calendar starts on the first trading day from DATE (default: %(default)s)",
    )
    build.add_argument(
        "--end",
        default=sample.DEFAULT_END,
        metavar="DATE",
        help="the calendar ends on the last trading day up to DATE (default: %(default)s)",
    )
    build.add_argument(
        "--seed",
        type=int,
        default=sample.DEFAULT_SEED,
        metavar="S",
        help="seed of the generators (default: %(default)s)",
    )
    build.add_argument("--force", action="store_true", help=force_help)
    load = commands.add_parser(
        "import",
        help="import CSV/Parquet market data into STORE",
        description="Import CSV/Parquet market data from the folder SRC into STORE; the files and "
        "their columns are described in norvane/README.md. Every row is checked, and a "
        "failed import leaves nothing behind.",
    )
    load.add_argument(
        "src",
        metavar="SRC",
        help="folder with one file (or folder of parts) per table: "
        "instruments.csv, bars.csv, ... (.csv, .csv.gz or .parquet)",
    )
    load.add_argument("store", metavar="STORE", help=store_help)
    load.add_argument("--force", action="store_true", help=force_help)
    args = parser.parse_args(argv)
    started = time.perf_counter()
    try:
        path = _target(args.store, args.force)
        if args.command == "build-sample":
            store = sample.build(path, stocks=args.stocks, start=args.start, end=args.end, seed=args.seed)
        else:
            with building(path) as connection:
                import_folder(connection, args.src)
            from .store import Store

            store = Store.open(path)
        rows = {
            table: store.execute(f"SELECT count(*) FROM {table}").fetchall()[0][0]
            for table in (
                "calendar",
                "instruments",
                "bars",
                "fundamentals",
                "private_factors",
                "index_components",
                "industries",
                "style_exposures",
                "st",
                "suspensions",
            )
        }
        store.close()
    except (ImportDataError, StoreError, OSError, ValueError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 2
    _report(path, rows, started)
    return 0


if __name__ == "__main__":
    sys.exit(main())
