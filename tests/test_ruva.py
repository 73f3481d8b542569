"""Data-field leaves, the leaf cache and the field namespaces."""

import subprocess
import sys

import pytest

from kestrium import ruva
from kestrium.interface import BinaryCombinedFactor, RuvaFactor
from kestrium.ruva import Factor, Fundamentals, Pricing, _Factor
from norvane.fields import FUNDAMENTAL_FIELDS, PRICE_FIELDS

PRICE_NAMES = ["open", "close", "high", "low", "volume", "total_turnover"]


def _leaf_names(cls):
    return [k for k, v in vars(cls).items() if isinstance(v, _Factor)]


def test_cache_after_import_holds_the_307_fields_in_order():
    code = "import kestrium.ruva as r; keys = list(r._factors); print(len(keys), keys[:7], keys[-1])"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert (
        out.stdout.strip() == "307 ['open', 'close', 'high', 'low', 'volume', 'total_turnover', 'num_trades'] capital"
    )


def test_namespaces_hold_the_cached_leaves():
    assert _leaf_names(Pricing) == PRICE_NAMES
    names = _leaf_names(Fundamentals)
    assert len(names) == 301 and len(set(names) | set(PRICE_NAMES)) == 307
    assert names[0] == "num_trades" and names[-1] == "capital"
    for name in PRICE_NAMES:
        assert getattr(Pricing, name) is Factor(name)
    for name in names:
        assert getattr(Fundamentals, name) is Factor(name)
    assert Factor("devidend_receivable") is Fundamentals.devidend_receivable
    assert Pricing.__bases__ == (object,) and Pricing.__doc__ is None
    assert Pricing.__module__ == "kestrium.ruva"


def test_namespaces_name_the_data_client_s_fields_in_its_order():
    # The client never imports kestrium, so the two lists of names are tied here: a field added,
    # dropped, renamed or moved on one side only fails.
    assert _leaf_names(Fundamentals) == list(FUNDAMENTAL_FIELDS)
    # num_trades comes with the daily bars but is named among the fundamentals.
    assert _leaf_names(Pricing) == [f for f in PRICE_FIELDS if f not in FUNDAMENTAL_FIELDS]


@pytest.mark.parametrize("cls,name", [(Pricing, "num_trades"), (Fundamentals, "close"), (Fundamentals, "pe_ratios")])
def test_unlisted_namespace_attributes_raise(cls, name):
    with pytest.raises(AttributeError):
        getattr(cls, name)


@pytest.mark.parametrize(
    "a,b",
    [
        ("unrealised_investment_loss", "unrealised_investment_losses"),
        ("ev", "ev_2"),
        ("pe_ratio", "pe_ratio_1"),
        ("a_share_market_val", "a_share_market_val_2"),
    ],
)
def test_look_alike_fields_are_distinct(a, b):
    assert (getattr(Fundamentals, a) == getattr(Fundamentals, b)) is False


def test_factor_caches_any_name():
    before = len(ruva._factors)
    leaf = Factor("no_such_field_xyz")
    assert len(ruva._factors) == before + 1
    assert Factor("no_such_field_xyz") is leaf
    assert repr(Factor(5)) == "Factor(5)"
    assert repr(Factor("private.my_factor")) == "Factor('private.my_factor')"
    size = len(ruva._factors)
    with pytest.raises(TypeError):
        Factor(["close"])
    assert len(ruva._factors) == size


def test_factor_takes_its_name_by_position_only():
    with pytest.raises(TypeError):
        Factor(name="close")
    with pytest.raises(TypeError):
        Factor()
    assert _Factor(name="close").name == "close"


def test_leaf_equality_and_hash():
    close = Factor("close")
    fresh = _Factor("close")
    assert fresh == close and fresh is not close
    assert hash(fresh) == hash(close) == hash("close")
    assert fresh in {close} and close in {fresh}
    for other in ("close", 1, None, Factor("open"), close + 1):
        result = close == other
        assert result is False
    assert isinstance(close, RuvaFactor)
    assert close.expr is close and close.shift == 0
    # Only a leaf on the left compares by name; on another node == builds a node.
    assert isinstance((close + 1) == close, BinaryCombinedFactor)


def test_leaf_subclass_compares_by_name():
    class Special(_Factor):
        pass

    assert Factor("close") == Special("close")


def test_get_series_forwards_to_the_data_source():
    calls = []

    class Source:
        def get_factor(self, *args):
            calls.append(args)
            return "answer"

    leaf = Factor("close")
    assert leaf.get_series(Source(), "000001.XSHE", "2020-01-02", 10) == "answer"
    assert leaf.get_series(data_source=Source(), order_book_id="X", end_date="d", length=1) == "answer"
    assert calls == [("000001.XSHE", "close", "2020-01-02", 10), ("X", "close", "d", 1)]


def test_module_surface():
    assert ruva.Factor.__doc__.startswith("基础叶子节点因子")
    assert "norvane.get_all_factor_names()" in ruva.Factor.__doc__
    assert list(vars(_Factor))[:7] == [
        "__module__",
        "__doc__",
        "__init__",
        "__hash__",
        "__repr__",
        "get_series",
        "__eq__",
    ]
    assert _Factor.__doc__ is None
