"""What the command line and the import say when something is wrong: the place of a bad row (file
and line, or row), the files holding a duplicate key, and one-line errors and help of the CLI."""

import gzip

import pytest

from norvane import __main__ as cli
from norvane import sample
from norvane.importer import ImportDataError, import_folder, import_frames
from norvane.store import Store, building
from norvane_fixtures import tiny_frames

HEADER = "order_book_id,date,open,high,low,close,volume\n"
GOOD = "000001.XSHE,2020-01-02,1,2,0.5,1.5,100\n"
GOOD2 = "000001.XSHE,2020-01-03,1,2,0.5,1.5,100\n"


def source_folder(tmp_path, **files):
    """The tiny market as CSV files, with the given tables replaced by raw texts (name -> text)."""
    src = tmp_path / "src"
    src.mkdir()
    frames = tiny_frames()
    for table in ("instruments", "calendar"):
        frames[table].to_csv(src / (table + ".csv"), index=False)
    for name, text in files.items():
        path = src / name
        path.parent.mkdir(exist_ok=True)
        if name.endswith(".gz"):
            with gzip.open(path, "wt") as handle:
                handle.write(text)
        else:
            path.write_text(text)
    return src


def import_error(tmp_path, **files):
    src = source_folder(tmp_path, **files)
    with pytest.raises(ImportDataError) as error:
        with building(tmp_path / "market.duckdb") as connection:
            import_folder(connection, src)
    return str(error.value), src


@pytest.mark.parametrize(
    "name, text, line, detail",
    [
        (
            "bars.csv",
            HEADER + GOOD + "000001.XSHE,2020-01-03,1,2,0.5,abc,100\n",
            3,
            "column close: not a number: 'abc'",
        ),
        (
            "bars.csv",
            HEADER + GOOD + "\n\n" + GOOD2 + "000001.XSHE,2020-01-32,1,2,0.5,1,100\n",
            6,
            "column date: invalid date: '2020-01-32'",
        ),
        (
            "bars.csv",
            HEADER + GOOD + GOOD2 + "bad id,2020-01-06,1,2,0.5,1,100\n",
            4,
            "column order_book_id: invalid id 'bad id'",
        ),
        ("bars.csv", HEADER + GOOD + ",2020-01-03,1,2,0.5,1,100\n", 3, "column order_book_id: missing value"),
        ("bars.csv.gz", HEADER + GOOD + GOOD2 + "000001.XSHE,,1,2,0.5,1,100\n", 4, "column date: missing date"),
        (
            "industries.csv",
            "source,order_book_id,start_date,first_industry_name\n"
            'citics,000001.XSHE,2020-01-02,"银行\n（两行）"\nsws,000001.XSHE,2020-01-02,银行\n',
            4,
            "column version: required for source sws",
        ),
        (
            "bars/part-2.csv",
            HEADER + GOOD2 + "000001.XSHE,2020-01-06,1,2,0.5,1,-\n",
            3,
            "column volume: not a number: '-'",
        ),
    ],
)
def test_csv_errors_name_the_file_and_line(tmp_path, name, text, line, detail):
    message, src = import_error(tmp_path, **{name: text})
    assert message.startswith(f"{src / name}, line {line}: {detail}")


def test_parquet_and_frame_errors_name_the_row(tmp_path):
    frames = tiny_frames()
    frames["bars"]["close"] = frames["bars"]["close"].astype(str)
    frames["bars"].loc[4, "close"] = "x"
    src = source_folder(tmp_path)
    frames["bars"].to_parquet(src / "bars.parquet", index=False)
    with pytest.raises(ImportDataError, match=r"bars\.parquet, row 4: column close: not a number: 'x'"):
        with building(tmp_path / "market.duckdb") as connection:
            import_folder(connection, src)
    with pytest.raises(ImportDataError, match=r"^bars, row 4: column close: not a number: 'x'$"):
        import_frames(Store.memory()._connection, frames)


@pytest.mark.parametrize(
    "files, named",
    [
        ({"bars.csv": HEADER + GOOD + GOOD2 + GOOD}, ["bars.csv"]),
        (
            {"bars/a.csv": HEADER + GOOD, "bars/b.csv": HEADER + GOOD2, "bars/c.csv": HEADER + GOOD},
            ["bars/a.csv", "bars/c.csv"],
        ),
    ],
)
def test_duplicate_keys_name_the_files_holding_them(tmp_path, files, named):
    message, src = import_error(tmp_path, **files)
    assert message == "{}: duplicate rows for {}".format(
        " and ".join(str(src / name) for name in named), "{'order_book_id': '000001.XSHE', 'date': '2020-01-02'}"
    )


# ---------------------------------------------------------------- command line


@pytest.mark.parametrize(
    "args",
    [
        ["build-sample", "{tmp}", "--force", "--stocks", "3"],
        ["build-sample", "{tmp}", "--stocks", "3"],
        ["import", "{tmp}/src", "{tmp}"],
    ],
)
def test_cli_target_that_is_a_folder_is_a_one_line_error(tmp_path, capsys, args):
    (tmp_path / "src").mkdir()
    code = cli.main([a.format(tmp=tmp_path) for a in args])
    err = capsys.readouterr().err
    assert code == 2
    assert err == f"error: {tmp_path} is a folder: give the store file to write, e.g. {tmp_path}/market.duckdb\n"


def test_cli_help_describes_arguments_and_defaults(capsys):
    for command, expected in [
        (
            "build-sample",
            [
                "STORE",
                "the store file to write",
                f"(default: {sample.DEFAULT_STOCKS})",
                f"(default: {sample.DEFAULT_START})",
                f"(default: {sample.DEFAULT_END})",
                f"(default: {sample.DEFAULT_SEED})",
                "--force",
            ],
        ),
        ("import", ["SRC STORE", "folder with one file", "the store file to write", "replace STORE"]),
    ]:
        with pytest.raises(SystemExit) as stop:
            cli.main([command, "--help"])
        assert stop.value.code == 0
        text = " ".join(capsys.readouterr().out.split())
        for phrase in expected:
            assert phrase in text, (command, phrase)
