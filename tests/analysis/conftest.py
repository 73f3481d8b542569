"""Fixtures of the analysis tests."""

import pandas as pd
import pytest

import norvane
from appraisal_fakes import CAL, instruments
from norvane_fixtures import tiny_frames


@pytest.fixture
def listing_market():
    """The twelve stocks of appraisal_fakes and their calendar as the active client: listings and trading
    days only, the prices come from the fake data source."""
    return norvane.init_frames(instruments=instruments(), calendar=pd.DataFrame({"date": CAL}), today="2020-08-31")


@pytest.fixture
def plot_market():
    """The tiny market of norvane_fixtures as the active client (the figures read the benchmark's name from it)."""
    norvane.init_frames(**tiny_frames())
