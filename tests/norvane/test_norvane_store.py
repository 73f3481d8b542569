"""Store building and import checks, the process-wide client, the result cache and the CLI."""

import os
import threading
import time

import duckdb
import pandas as pd
import pytest

import norvane
from norvane import __main__ as cli
from norvane import _state, decorators, sample
from norvane.importer import ImportDataError, import_folder, import_frames
from norvane.store import Store, StoreError, building
from norvane_fixtures import INDEX, A, B, D, tiny_frames

T = pd.Timestamp


def load(frames):
    store = Store.memory()
    return store, import_frames(store._connection, frames)


# ---------------------------------------------------------------- import checks


def test_import_keeps_every_row():
    frames = tiny_frames()
    store, loaded = load(frames)
    for table, frame in frames.items():
        assert loaded[table] == len(frame), table
        assert store.execute(f"SELECT count(*) FROM {table}").fetchall()[0][0] == len(frame)


def _edit(table, change):
    def apply(frames):
        frames[table] = change(frames[table].copy())
        return frames

    return apply


def _set(table, row, column, value):
    def change(frame):
        frame[column] = frame[column].astype(object)
        frame.loc[row, column] = value
        return frame

    return _edit(table, change)


BAD_INPUTS = [
    (_edit("bars", lambda f: f.drop(columns="close")), "bars: missing column(s) close"),
    (_edit("bars", lambda f: f.assign(vwap=1.0)), "unexpected column(s) vwap"),
    (_set("bars", 3, "date", "2020-02-30"), "'2020-02-30'"),
    (_set("bars", 3, "close", "abc"), "not a number: 'abc'"),
    (_set("bars", 3, "adj_factor", 0.0), "positive"),
    (_set("bars", 3, "order_book_id", "999999.XSHE"), "unknown instrument '999999.XSHE'"),
    (_set("bars", 3, "order_book_id", "bad id"), "invalid id 'bad id'"),
    (_edit("bars", lambda f: pd.concat([f, f.iloc[[0]]])), "duplicate rows"),
    (_set("bars", 3, "date", "2020-01-04"), "not a trading day"),
    (_set("instruments", 1, "type", "ETF"), "'ETF'"),
    (_set("instruments", 1, "listed_date", "2020-01-32"), "'2020-01-32'"),
    (_set("industries", 5, "version", None), "required for source sws"),
    (_set("industries", 0, "version", 2), "only source sws"),
    (_set("industries", 0, "source", "gildata"), "'gildata'"),
    (_set("index_components", 0, "index_id", A), "is not an index"),
    (_edit("fundamentals", lambda f: f.rename(columns={"revenue": "revenu"})), "revenu"),
    (_set("st", 0, "start_date", None), "missing date"),
]


@pytest.mark.parametrize("change, message", BAD_INPUTS)
def test_bad_input_is_named(change, message):
    with pytest.raises(ImportDataError) as error:
        load(change(tiny_frames()))
    assert message in str(error.value)


def test_long_fundamentals_equal_wide():
    frames = tiny_frames()
    long = frames["fundamentals"].melt(id_vars=["order_book_id", "date"], var_name="field").dropna()
    wide_store, _ = load(frames)
    frames["fundamentals"] = long
    long_store, loaded = load(frames)
    assert loaded["fundamentals"] == 4
    answers = []
    for store in (wide_store, long_store):
        norvane.init(store)
        answers.append(norvane.get_factor([A, D], "market_cap", "2020-01-02", "2020-01-15"))
    pd.testing.assert_frame_equal(*answers)
    frames["fundamentals"] = pd.concat([long, long.iloc[[0]]])
    with pytest.raises(ImportDataError, match="duplicate value"):
        load(frames)
    frames["fundamentals"] = long.assign(field=long.field.replace("revenue", "num_trades"))
    with pytest.raises(ImportDataError, match="num_trades"):
        load(frames)


def test_init_frames_without_calendar_takes_the_bar_dates():
    frames = tiny_frames()
    del frames["calendar"]
    market = norvane.init_frames(instruments=frames["instruments"], bars=frames["bars"])
    assert market is norvane.current()
    assert len(norvane.get_trading_dates("2020-01-01", "2020-01-31")) == 10
    assert norvane.get_factor([A], "revenue", "2020-01-02", "2020-01-15")["revenue"].isna().all()
    with pytest.raises(ImportDataError, match="instruments"):
        norvane.init_frames(bars=frames["bars"])
    with pytest.raises(ImportDataError, match="prices"):
        norvane.init_frames(instruments=frames["instruments"], prices=frames["bars"])


# ---------------------------------------------------------------- folders and files


def append_line(path, line):
    with open(path, "a") as handle:
        handle.write(line + "\n")


def append_gzip_line(path, line):
    import gzip

    text = gzip.decompress(path.read_bytes()).decode() + line + "\n"
    path.write_bytes(gzip.compress(text.encode()))


def write_folder(folder, frames):
    folder.mkdir()
    for table, frame in frames.items():
        if table == "bars":  # a folder of parts, CSV and Parquet
            (folder / "bars").mkdir()
            frame.iloc[:15].to_csv(folder / "bars" / "part-1.csv", index=False)
            frame.iloc[15:].to_parquet(folder / "bars" / "part-2.parquet", index=False)
        elif table in ("fundamentals", "style_exposures"):
            frame.to_parquet(folder / (table + ".parquet"), index=False)
        elif table == "st":
            frame.to_csv(folder / "st.csv.gz", index=False)
        else:
            frame.to_csv(folder / (table + ".csv"), index=False)
    (folder / "notes.txt").write_text("ignored: not a data file")


def test_folder_import_matches_frames(tmp_path):
    write_folder(tmp_path / "src", tiny_frames())
    path = tmp_path / "market.duckdb"
    assert cli.main(["import", str(tmp_path / "src"), str(path)]) == 0
    from_files = norvane.init(str(path))
    from_frames, _ = load(tiny_frames())
    for market in (from_files, norvane.Market(from_frames)):
        norvane.init(market)
        price = norvane.get_price([A, B, D, INDEX], "2020-01-02", "2020-01-15", expect_df=True)
        factor = norvane.get_factor([A, D], "market_cap", "2020-01-02", "2020-01-15")
        answers = (
            price,
            factor,
            norvane.all_instruments(),
            norvane.get_instrument_industry([A, D], source="sws", date="2020-01-06"),
            norvane.client.get_client().execute("get_st_days", [D], 20200101, 20200131),
        )
        if market is from_files:
            expected = answers
    for got, want in zip(answers, expected):
        if isinstance(got, pd.DataFrame):
            pd.testing.assert_frame_equal(got, want)
        else:
            assert got == want
    with pytest.raises(duckdb.InvalidInputException, match="read-only mode"):  # stores are opened read-only
        from_files.store.execute("DELETE FROM bars")


@pytest.mark.parametrize(
    "spoil, message",
    [
        (lambda src, outside: (src / "suspensions.csv").symlink_to(outside), "points outside"),
        (lambda src, outside: (src / "prices.csv").write_text("a,b\n1,2\n"), "unrecognised file"),
        (lambda src, outside: (src / "style_exposures.parquet").write_bytes(b"not parquet"), "cannot read file"),
        (
            lambda src, outside: (
                (src / "fundamentals.parquet").unlink()
                or (src / "fundamentals.csv").write_text("order_book_id,date,revenue\n000001.XSHE,2020-01-40,1\n")
            ),
            "'2020-01-40'",
        ),
        (lambda src, outside: (src / "calendar.parquet").write_bytes(b""), "more than one source"),
        (lambda src, outside: (src / "instruments.csv").unlink(), "no instruments"),
        # a short row used to be imported with its missing prices and volume as NaN
        (
            lambda src, outside: append_line(src / "bars" / "part-1.csv", "000001.XSHE,2021-01-06,1"),
            "bars/part-1.csv: line 17: 3 field(s), the header has",
        ),
        (
            lambda src, outside: append_line(src / "bars" / "part-1.csv", "000001.XSHE,2021-01-06,1,2,3,4,5,6,7,8,9"),
            "cannot read file",
        ),
        (
            lambda src, outside: append_gzip_line(src / "st.csv.gz", "000002.XSHE"),
            "st.csv.gz: line 3: 1 field(s), the header has 3",
        ),
    ],
)
def test_folder_problems_are_reported(tmp_path, spoil, message):
    outside = tmp_path / "elsewhere.csv"
    outside.write_text("order_book_id,start_date\n000002.XSHE,2020-01-08\n")
    frames = tiny_frames()
    del frames["suspensions"]
    write_folder(tmp_path / "src", frames)
    spoil(tmp_path / "src", outside)
    path = tmp_path / "market.duckdb"
    with pytest.raises(ImportDataError) as error:
        with building(path) as connection:
            import_folder(connection, tmp_path / "src")
    assert message in str(error.value)
    assert sorted(os.listdir(tmp_path)) == ["elsewhere.csv", "src"]  # no store, no temporary file


def test_failed_rebuild_keeps_the_old_store(tmp_path):
    path = tmp_path / "market.duckdb"
    sample.build(path, stocks=3, start="2020-01-01", end="2020-03-31", seed=1).close()
    before = path.read_bytes()
    with pytest.raises(RuntimeError):
        with building(path) as connection:
            import_frames(connection, tiny_frames())
            raise RuntimeError("killed")
    assert path.read_bytes() == before
    assert [p.name for p in tmp_path.iterdir()] == ["market.duckdb"]


def test_opening_something_else_is_a_clear_error(tmp_path):
    with pytest.raises(StoreError, match="no market store"):
        norvane.init(str(tmp_path / "missing.duckdb"))
    (tmp_path / "text.duckdb").write_text("hello")
    with pytest.raises(StoreError, match="cannot open"):
        norvane.init(str(tmp_path / "text.duckdb"))
    import duckdb

    other = duckdb.connect(str(tmp_path / "other.duckdb"))
    other.execute("CREATE TABLE t(x INT)")
    other.close()
    with pytest.raises(StoreError, match="not a norvane market store"):
        Store.open(tmp_path / "other.duckdb")


@pytest.fixture
def small_store(tmp_path):
    path = tmp_path / "market.duckdb"
    sample.build(path, stocks=3, start="2020-01-01", end="2020-03-31", seed=1).close()
    return path


def test_a_damaged_store_says_so_and_why(small_store):
    # A store cut short opens, then fails to read its tables: it used to pass for another database.
    data = small_store.read_bytes()
    small_store.write_bytes(data[: len(data) // 3])
    with pytest.raises(StoreError, match=r"market store .*market\.duckdb is damaged: .*read"):
        Store.open(small_store)


@pytest.mark.parametrize("version", ["one", "1.5", ""])
def test_an_unreadable_schema_version_is_a_store_error(small_store, version):
    import duckdb

    connection = duckdb.connect(str(small_store))
    connection.execute("UPDATE meta SET value = ? WHERE key = 'schema_version'", [version])
    connection.close()
    with pytest.raises(
        StoreError, match="market store .*market.duckdb has an unreadable schema version " + repr(version)
    ):
        Store.open(small_store)


def test_default_sample_is_built_once_into_the_cache(tmp_path, monkeypatch, capfd):
    monkeypatch.setenv("NORVANE_HOME", str(tmp_path))
    monkeypatch.setattr(sample, "DEFAULT_STOCKS", 5)
    monkeypatch.setattr(sample, "DEFAULT_START", "2020-01-01")
    monkeypatch.setattr(sample, "DEFAULT_END", "2020-06-30")
    folder = tmp_path / f"{norvane.__version__}-sample{sample.SAMPLE_VERSION}-seed0"
    folder.mkdir()
    (folder / ".market.duckdb.999.dead.tmp").write_bytes(b"left by a killed build")
    market = norvane.init()
    assert capfd.readouterr().err == f"norvane: building the sample market (first use) in {folder}\n"
    assert sorted(p.name for p in folder.iterdir()) == [".build.lock", "market.duckdb"]
    assert market.store.meta()["origin"] == "sample"
    stamp = (folder / "market.duckdb").stat().st_mtime_ns
    again = norvane.init()
    assert (folder / "market.duckdb").stat().st_mtime_ns == stamp
    assert capfd.readouterr().err == ""  # nothing built: nothing said
    assert norvane.current() is again
    pd.testing.assert_frame_equal(norvane.all_instruments(), market.all_instruments())
    assert len(norvane.init(seed=1).all_instruments("CS")) == 5
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([folder.name, folder.name.replace("seed0", "seed1")])


@pytest.mark.parametrize("between", ["nothing", "another store", "a market over the same store"])
def test_init_again_serves_the_file_now_at_the_path(tmp_path, between):
    # DuckDB keeps serving a file the process holds open: init closes what an earlier init opened.
    path = tmp_path / "market.duckdb"
    sample.build(path, stocks=3, start="2020-01-01", end="2020-03-31", seed=1).close()
    first = norvane.init(path)
    assert len(norvane.all_instruments("CS")) == 3
    if between == "another store":
        norvane.init(load(tiny_frames())[0])
    elif between == "a market over the same store":  # the store stays open while that market answers
        norvane.init(norvane.Market(first.store))
        assert norvane.get_trading_dates("2020-01-02", "2020-01-03")
    replacement = tmp_path / "replacement.duckdb"
    sample.build(replacement, stocks=4, start="2020-01-01", end="2020-03-31", seed=2).close()
    os.replace(replacement, path)
    norvane.init(path)
    assert len(norvane.all_instruments("CS")) == 4
    prices = norvane.get_price(
        norvane.all_instruments("CS").order_book_id.tolist(), "2020-01-02", "2020-03-31", "1d", "close"
    )
    assert prices.shape[1] == 4
    with pytest.raises(duckdb.ConnectionException):  # the earlier connection is closed
        first.store.execute("SELECT count(*) FROM bars").fetchall()


@pytest.mark.parametrize(
    "between, kept",
    [
        (lambda path, store: None, True),
        (lambda path, store: os.utime(path, ns=(1, 1)), False),  # changed since it was opened
        (lambda path, store: store.close(), False),  # closed by its user
        (lambda path, store: norvane.init(load(tiny_frames())[0]), True),
    ],
)
def test_init_again_keeps_the_store_of_the_same_file(tmp_path, between, kept):
    path = tmp_path / "market.duckdb"
    sample.build(path, stocks=3, start="2020-01-01", end="2020-03-31", seed=1).close()
    first = norvane.init(path)
    norvane.get_price(["000001.XSHE"], "2020-01-02", "2020-01-10", fields="close")
    between(path, first.store)
    second = norvane.init(path)
    assert second is not first and (second.store is first.store) == kept
    assert second.get_trading_dates("2020-01-02", "2020-01-03") and len(norvane.all_instruments("CS")) == 3
    if not kept:
        with pytest.raises(duckdb.ConnectionException):  # the earlier connection is closed
            first.store.execute("SELECT count(*) FROM bars").fetchall()


# ---------------------------------------------------------------- the process-wide client


def test_calls_before_init_are_refused(monkeypatch):
    monkeypatch.setattr(_state, "_active", None)
    with pytest.raises(RuntimeError, match="norvane.init"):
        norvane.get_trading_dates("2020-01-01", "2020-01-31")
    with pytest.raises(RuntimeError):
        norvane.client.get_client()


def test_recording_calls_as_passed():
    store, _ = load(tiny_frames())
    market = norvane.init(store)
    with norvane.recording() as calls:
        norvane.get_price([A], "2020-01-02", "2020-01-03", fields=["close"], expect_df=True)
        norvane.get_previous_trading_date(T("2020-01-06"))
        norvane.client.get_client().execute("get_st_days", [D], 20200108, 20200108)
    assert calls == [
        ("get_price", ([A], "2020-01-02", "2020-01-03"), {"fields": ["close"], "expect_df": True}),
        ("get_previous_trading_date", (T("2020-01-06"),), {}),
        ("execute", ("get_st_days", [D], 20200108, 20200108), {}),
    ]
    assert norvane.current() is market


def test_init_accepts_a_market_object():
    store, _ = load(tiny_frames())

    class NoFactors(norvane.Market):
        def get_factor(self, *args, **kwargs):
            return None

    norvane.init(NoFactors(store))
    assert norvane.get_factor([A], "revenue", "2020-01-02", "2020-01-03") is None
    assert norvane.get_trading_dates("2020-01-02", "2020-01-03") == [T("2020-01-02"), T("2020-01-03")]


# ---------------------------------------------------------------- ttl_cache


def test_ttl_cache_keys_on_bound_arguments_and_expires(monkeypatch):
    clock = [1000.0]
    monkeypatch.setattr(decorators.time, "monotonic", lambda: clock[0])
    runs = []

    @decorators.ttl_cache(10800)
    def history(source="citics_2019"):
        runs.append(source)
        return pd.DataFrame({"source": [source]})

    first = history()
    assert history("citics_2019") is first and history(source="citics_2019") is first
    assert history("sws") is not first and runs == ["citics_2019", "sws"]
    clock[0] += 10799
    assert history() is first
    clock[0] += 2
    assert history() is not first and runs == ["citics_2019", "sws", "citics_2019"]
    history.cache_clear()
    history()
    assert len(runs) == 4


def test_ttl_cache_failures_unhashables_and_market_switches():
    runs = []

    @decorators.ttl_cache(60)
    def load_it(value):
        runs.append(value)
        if value == "bad":
            raise KeyError(value)
        return [value]

    for _ in range(2):
        with pytest.raises(KeyError):
            load_it("bad")
    assert runs == ["bad", "bad"]
    assert load_it(["a"]) == [["a"]] and load_it(["a"]) == [["a"]] and runs.count(["a"]) == 1
    assert load_it({"k": 1}) is load_it({"k": 1})
    kept = load_it("x")
    store, _ = load(tiny_frames())
    norvane.init(store)  # another market: earlier results are not served
    assert load_it("x") is not kept


def test_ttl_cache_is_thread_safe():
    runs = []

    @decorators.ttl_cache(60)
    def slow(key):
        runs.append(key)
        time.sleep(0.001)
        return key * 2

    results = []
    threads = [threading.Thread(target=lambda k=k: results.extend(slow(k % 4) for _ in range(50))) for k in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(set(results)) == [0, 2, 4, 6] and len(results) == 400
    assert set(runs) == {0, 1, 2, 3} and len(runs) <= 8


# ---------------------------------------------------------------- command line


def test_cli_build_sample(tmp_path, capsys):
    path = tmp_path / "sample.duckdb"
    args = ["build-sample", str(path), "--stocks", "4", "--start", "2020-01-01", "--end", "2020-03-31", "--seed", "2"]
    assert cli.main(args) == 0
    assert "bars" in capsys.readouterr().out
    assert cli.main(args) == 2
    assert "exists" in capsys.readouterr().err
    assert cli.main(args + ["--force"]) == 0
    assert norvane.init(str(path)).store.meta()["stocks"] == "4"
    assert cli.main(["import", str(tmp_path / "nowhere"), str(tmp_path / "x.duckdb")]) == 2
    assert "not a folder" in capsys.readouterr().err
