"""Fresh interpreters that import the package under test wherever it is installed, not the checkout's sources."""

import os
import pathlib
import sys

import kestrium

TESTS = pathlib.Path(__file__).resolve().parent


def command(code):
    """`python -P -c code`: -P keeps the working directory off the module path."""
    return [sys.executable, "-P", "-c", code]


def environment():
    """The environment with the package under test first on the module path, then the checkout (for the data
    client when only the package was copied elsewhere) and the test helpers."""
    package_parent = pathlib.Path(kestrium.__file__).resolve().parent.parent
    return dict(os.environ, PYTHONPATH=os.pathsep.join([str(package_parent), str(TESTS.parent), str(TESTS)]))
