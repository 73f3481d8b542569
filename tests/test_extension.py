"""kestrium.extension: the classes and window function users build their own factors with."""

import importlib

import numpy as np
import pandas as pd
import pytest

import kestrium.extension as extension
import kestrium.interface
import kestrium.rolling
import kestrium.transect
import public_names
from kestrium import Factor
from kestrium.utils import is_transect

HOMES = [(name, importlib.import_module(home)) for name, home in public_names.EXTENSION_HOMES]


@pytest.mark.parametrize("name, home", HOMES)
def test_names_are_the_home_objects(name, home):
    assert getattr(extension, name) is getattr(home, name)


def test_star_import_leaves_the_base_classes():
    namespace = {}
    exec("from kestrium.extension import *", namespace)
    assert "CrossSectionalFactor" not in namespace and "AbstractFactor" not in namespace


def test_reimport_gives_the_same_module():
    assert importlib.import_module("kestrium.extension") is extension


class CumMax(extension.UnaryCrossSectionalFactor):
    def __init__(self, factor):
        extension.UnaryCrossSectionalFactor.__init__(self, lambda df: df.cummax(axis=1), factor)


class MyLeaf(extension.UserDefinedRuvaFactor):
    name = "my_leaf"

    def execute(self, order_book_ids, start_date, end_date):
        return None


def test_user_classes_are_recognised_through_the_home_classes():
    node = CumMax(Factor("close"))
    assert isinstance(node, kestrium.transect.CrossSectionalFactor) and is_transect(node)
    table = pd.DataFrame([[1.0, 3.0, 2.0]])
    assert node.execute(table).to_numpy().tolist() == [[1.0, 3.0, 3.0]]
    combined = extension.CombinedCrossSectionalFactor(lambda a, b: a - b, Factor("close"), Factor("open"))
    assert is_transect(combined)
    leaf = MyLeaf()
    assert isinstance(leaf, kestrium.interface.AbstractUserDefinedRuvaFactor) and leaf.shift == 0
    window = extension.RollingWindowFactor(lambda x, n: extension.rolling_window(x, n).max(axis=1), 3, leaf)
    assert window.shift == 2
    assert extension.rolling_window(np.arange(4.0), 2).tolist() == [[0, 1], [1, 2], [2, 3]]
    element = extension.CombinedFactor(np.add, Factor("close"), 1.0)
    assert element.shift == 0
