"""The engine needs nothing of the data client but its documented calls.

A child interpreter installs, as `norvane`, a module offering only those calls (and `norvane.client`),
each handed on to a market of the real client over a store file; kestrium is imported after it. Its
answers must be those of the real client, which reads its bars through its own bar blocks."""

import json
import pathlib
import pickle
import re
import subprocess
import textwrap

import numpy as np
import pandas as pd
import pytest

import child_python
import norvane
from kestrium import Factor
from kestrium.engine_v2 import execute_factor
from norvane import sample

TODAY = "2020-12-31"

# (expression, universe): daily-bar leaves of both adjustments, a field of the factor query (alone:
# the direct path), index members and industries
EXPRESSIONS = [
    ("RANK(MA(close, 5)) - open / high", "000300.XSHG"),
    ("close_unadjusted * volume_unadjusted + low", None),
    ("STD(total_turnover / volume, 10) + REF(close, 3)", "all"),
    ("pe_ratio", None),
    ("pe_ratio", "000300.XSHG"),
    ("MA(pb_ratio, 3) * close", "000905.XSHG"),
    ("INDUSTRY_NEUTRALIZE(close / REF(close, 1), 'citics_2019')", None),
    ("INDUSTRY_NEUTRALIZE(MA(volume, 2), 'sws')", "000300.XSHG"),
    ("EMA_CN(close, 12) - EMA_CN(close, 26)", None),
]

DEFINITIONS = """
from kestrium import Factor
from kestrium.func import EMA_CN, REF
from kestrium.rolling import MA, STD
from kestrium.transect import INDUSTRY_NEUTRALIZE, RANK
names = ["open", "close", "high", "low", "volume", "total_turnover", "pe_ratio", "pb_ratio",
         "close_unadjusted", "volume_unadjusted"]
leaves = {name: Factor(name) for name in names}
"""

# The calls the engine and the analysis modules are documented to make of the client.
CHILD = textwrap.dedent(
    """
    import importlib, json, pickle, pkgutil, sys, types

    store_path, out_path, expressions = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    import norvane as real

    market = real.Market(real.Store.open(store_path), today="{today}")
    for name in [name for name in sys.modules if name == "norvane" or name.startswith("norvane.")]:
        del sys.modules[name]

    CALLS = [
        "get_trading_dates", "get_previous_trading_date", "get_next_trading_date", "get_latest_trading_date",
        "trading_date_offset", "all_instruments", "instruments", "get_price", "get_factor", "index_components",
        "get_instrument_industry", "get_style_factor_exposure", "get_all_factor_names",
    ]
    contract = types.ModuleType("norvane")
    contract.__path__ = []  # a package whose one module is client
    for name in CALLS:
        setattr(contract, name, (lambda name: lambda *args, **kwargs: getattr(market, name)(*args, **kwargs))(name))

    class Remote:
        def execute(self, name, *args, **kwargs):
            return market.execute(name, *args, **kwargs)

    contract.client = types.ModuleType("norvane.client")
    contract.client.get_client = Remote
    sys.modules["norvane"], sys.modules["norvane.client"] = contract, contract.client

    asked = []  # modules of the client other than the contract's, as they are looked for

    class Beyond:
        @staticmethod
        def find_spec(name, path=None, target=None):
            if name.startswith("norvane.") and name != "norvane.client":
                asked.append(name)

    sys.meta_path.insert(0, Beyond)
    failed = {{}}
    import kestrium
    for info in pkgutil.walk_packages(kestrium.__path__, "kestrium.", onerror=lambda name: None):
        del asked[:]
        try:
            importlib.import_module(info.name)
        except Exception as error:
            failed[info.name] = "{{}}: {{}} (asked for {{}})".format(type(error).__name__, error, ", ".join(asked))
    {definitions}
    from kestrium.engine_v2 import execute_factor
    ids = sorted(market.all_instruments("CS").order_book_id)
    results = [
        execute_factor(eval(text, {{}}, dict(globals(), **leaves)), ids, "2020-06-01", "2020-12-31", universe=universe)
        for text, universe in expressions
    ]
    with open(out_path, "wb") as out:
        pickle.dump((failed, results), out)
    """
).format(today=TODAY, definitions=DEFINITIONS.strip())


@pytest.fixture(scope="module")
def store_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("contract") / "market.duckdb"
    sample.build(path, stocks=16, start="2019-06-01", end=TODAY, seed=3).close()
    return path


@pytest.fixture(scope="module")
def contract_run(store_path, tmp_path_factory):
    """(modules that failed to import, results of EXPRESSIONS) in a child with a contract-only client."""
    out = tmp_path_factory.mktemp("contract") / "results.pickle"
    done = subprocess.run(
        child_python.command(CHILD) + [str(store_path), str(out), json.dumps(EXPRESSIONS)],
        capture_output=True,
        text=True,
        env=child_python.environment(),
        timeout=600,
    )
    assert done.returncode == 0, done.stderr
    with open(out, "rb") as results:
        return pickle.load(results)


def test_execute_factor_with_a_contract_only_client_answers_as_the_real_one(store_path, contract_run):
    _, results = contract_run
    namespace = {}
    exec(DEFINITIONS, namespace)
    norvane.init(store_path, today=TODAY)
    ids = sorted(norvane.all_instruments("CS").order_book_id)
    assert norvane.bar_block(ids, "2020-06-01", "2020-12-31", ["close"], "post") is not None
    for (text, universe), got in zip(EXPRESSIONS, results, strict=True):
        expected = execute_factor(
            eval(text, {}, dict(namespace, **namespace["leaves"])), ids, "2020-06-01", "2020-12-31", universe=universe
        )
        assert np.isfinite(expected.to_numpy()).any(), text
        pd.testing.assert_frame_equal(got, expected, check_exact=True, obj=text)


def test_every_kestrium_module_imports_with_only_the_contracts_modules(contract_run):
    failed, _ = contract_run
    assert failed == {}


def test_no_kestrium_source_names_a_module_of_the_client_beyond_the_contract():
    """No module of kestrium imports a module of the client other than norvane and norvane.client
    (the imports in the sources, where the child above stops at a module's first)."""
    root = pathlib.Path(__file__).resolve().parents[2]
    if not (root / "ext").is_dir():
        pytest.skip("the sources are not beside the tests")
    pattern = re.compile(r"""(?:import\(\s*"|\bfrom\s+|\bimport\s+)(norvane\.[A-Za-z_.]+)""")
    found = {}
    for path in sorted([*(root / "ext").rglob("*.[ch]pp"), *(root / "kestrium").rglob("*.py")]):
        for name in pattern.findall(path.read_text(encoding="utf-8")):
            if name != "norvane.client":
                found.setdefault(str(path.relative_to(root)), []).append(name)
    assert found == {}


def test_a_contract_only_client_is_asked_get_price_for_the_bars(store_path, monkeypatch):
    """Without bar_block the bars come from get_price: one request per adjustment, as documented."""
    norvane.init(store_path, today=TODAY)
    ids = sorted(norvane.all_instruments("CS").order_book_id)
    monkeypatch.delattr(norvane, "bar_block")
    with norvane.recording() as calls:
        execute_factor(Factor("close") / Factor("close_unadjusted"), ids, "2020-06-01", "2020-12-31")
    prices = [call for call in calls if call.name == "get_price" and call.kwargs.get("frequency") == "1d"]
    assert sorted(call.kwargs["adjust_type"] for call in prices) == ["none", "post_volume"]
