"""Command line: build the sample market or import market data into a store file.

    python -m norvane build-sample PATH [--stocks N] [--start D] [--end D] [--seed S] [--force]
    python -m norvane import SRC PATH [--force]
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
    if path.exists() and not force:
        raise FileExistsError('{} exists (use --force to replace it)'.format(path))
    return path


def _report(path, rows, started):
    size = path.stat().st_size / 1e6
    print('wrote {} ({:.1f} MB) in {:.1f} s'.format(path, size, time.perf_counter() - started))
    for table, count in rows.items():
        print('  {:<17} {:>12,} rows'.format(table, count))


def main(argv=None):
    parser = argparse.ArgumentParser(prog='python -m norvane', description='norvane market stores')
    commands = parser.add_subparsers(dest='command', required=True)
    build = commands.add_parser('build-sample', help='build the deterministic sample market')
    build.add_argument('path')
    build.add_argument('--stocks', type=int, default=sample.DEFAULT_STOCKS)
    build.add_argument('--start', default=sample.DEFAULT_START)
    build.add_argument('--end', default=sample.DEFAULT_END)
    build.add_argument('--seed', type=int, default=sample.DEFAULT_SEED)
    build.add_argument('--force', action='store_true', help='replace an existing file')
    load = commands.add_parser('import', help='import CSV/Parquet market data (layout in norvane/README.md)')
    load.add_argument('src')
    load.add_argument('path')
    load.add_argument('--force', action='store_true', help='replace an existing file')
    args = parser.parse_args(argv)
    started = time.perf_counter()
    try:
        path = _target(args.path, args.force)
        if args.command == 'build-sample':
            store = sample.build(path, stocks=args.stocks, start=args.start, end=args.end, seed=args.seed)
        else:
            with building(path) as connection:
                import_folder(connection, args.src)
            from .store import Store
            store = Store.open(path)
        rows = {table: store.execute('SELECT count(*) FROM {}'.format(table)).fetchall()[0][0]
                for table in ('calendar', 'instruments', 'bars', 'fundamentals', 'private_factors',
                              'index_components', 'industries', 'style_exposures', 'st', 'suspensions')}
        store.close()
    except (ImportDataError, StoreError, FileExistsError, ValueError) as error:
        print('error: {}'.format(error), file=sys.stderr)
        return 2
    _report(path, rows, started)
    return 0


if __name__ == '__main__':
    sys.exit(main())
