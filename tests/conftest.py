"""Fixtures shared by test files across the tree.

The test folders mirror the package and hold no __init__.py: pytest puts this folder on the module path
when it loads this file, so the helper modules beside it (engine_fakes, norvane_fixtures, ...) import by
their plain names from every folder below."""

import contextlib
import io

import pytest

import norvane
from engine_fakes import random_market
from kestrium.engine_v2 import evaluator, workspace
from norvane_fixtures import tiny_frames


@pytest.fixture(scope="module")
def formulary():
    with contextlib.redirect_stdout(io.StringIO()):  # building the alphas announces their industry source
        import kestrium.formulary as module
    return module


@pytest.fixture
def fake_market(monkeypatch):
    """A small fake market that the engine's modules ask instead of the data client."""
    fake, _ = random_market()
    monkeypatch.setattr(workspace, "norvane", fake)
    monkeypatch.setattr(evaluator, "norvane", fake)
    return fake


@pytest.fixture
def fake_ids(fake_market):
    return list(fake_market.bars["volume"].columns)


@pytest.fixture
def tiny_market():
    """The tiny market of norvane_fixtures, built afresh as the active client, today fixed at 2020-01-15."""
    return norvane.init_frames(**tiny_frames(), today="2020-01-15")
