"""Fixtures shared by several test files (a file's own fixture of the same name takes precedence)."""

import contextlib
import io

import pytest

from kestrium.engine_v2 import evaluator, workspace
from engine_fakes import random_market


@pytest.fixture(scope="module")
def formulary():
    with contextlib.redirect_stdout(io.StringIO()):  # building the alphas announces their industry source
        import kestrium.formulary as module
    return module


@pytest.fixture
def market(monkeypatch):
    """A small fake market that the engine's modules ask instead of the data client."""
    fake, _ = random_market()
    monkeypatch.setattr(workspace, "norvane", fake)
    monkeypatch.setattr(evaluator, "norvane", fake)
    return fake


@pytest.fixture
def ids(market):
    return list(market.bars["volume"].columns)
