"""Fixtures of the window tests."""

import numpy as np
import pytest


@pytest.fixture
def quiet_numpy():
    """numpy's floating-point warnings silenced (the references meet 0/0 and inf - inf)."""
    with np.errstate(all="ignore"):
        yield
