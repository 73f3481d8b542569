"""Each operator family's public lists agree with the family's own source: the window table
(core/rolling/ops.hpp) and the indicator table, read back through the module's `_operators`, or the
names the module binds where the family has no table.  A row added to a table, or an operator bound,
without its name in `__all__`, the stub, the tests' name tables and the record of docstrings fails
here, by family and by list."""

import ast
import contextlib
import importlib
import io
import pathlib

import pytest

import public_names
import rolling_constructors
from public_surface import recorded_docs

# Public operators built by hand on the table's own (not rows of it): they belong in every list too.
BUILT_ON_THE_TABLE = {"kestrium.rolling": {"EVERY"}}


def _table(module):
    return list(module._operators)


def _upper_case_callables(module):
    """The operators the module binds (its public functions are written in capitals)."""
    return [name for name, value in vars(module).items() if name.isupper() and callable(value)]


def _bound_names(module):
    """Every public name the module binds (a module that only re-exports)."""
    return [name for name in vars(module) if not name.startswith("_")]


# module -> how its operators are read, and the test tables that name them besides public_names
FAMILIES = {
    "kestrium.rolling": (
        _table,
        {"tests/rolling_constructors.py": {**rolling_constructors.ONE_OPERAND, **rolling_constructors.TWO_OPERAND}},
    ),
    "kestrium.indicators": (_table, {}),
    "kestrium.func": (_upper_case_callables, {}),
    "kestrium.transect": (_upper_case_callables, {}),
    "kestrium.fix": (_upper_case_callables, {}),
    "kestrium.extension": (_bound_names, {}),
}


def _import(module_name):
    with contextlib.redirect_stdout(io.StringIO()):
        return importlib.import_module(module_name)


def _stub_names(module):
    """What the stub beside the module's binary declares callable at its top level: its functions,
    the aliases assigned to them and the names it re-exports (`import x as y`), and its own __all__ if
    it has one.  Classes are left out: the node classes are public without being listed."""
    path = pathlib.Path(module.__file__).parent / (module.__name__.rpartition(".")[2] + ".pyi")
    names, stub_all = set(), None
    for node in ast.parse(path.read_text(encoding="utf-8")).body:
        if isinstance(node, ast.FunctionDef):
            names.add(node.name)
        elif isinstance(node, ast.Assign) and [t.id for t in node.targets] == ["__all__"]:
            stub_all = ast.literal_eval(node.value)
        elif isinstance(node, ast.Assign) and isinstance(node.value, ast.Name):
            names.update(t.id for t in node.targets)
        elif isinstance(node, ast.ImportFrom):
            names.update(alias.asname for alias in node.names if alias.asname)
    return {name for name in names if not name.startswith("_")}, stub_all


def _aliases(module, operators):
    """Names of __all__ bound to the very object of one of the operators under another name."""
    objects = {id(getattr(module, name)) for name in operators}
    return {name for name in module.__all__ if name not in operators and id(getattr(module, name)) in objects}


@pytest.mark.parametrize("module_name", FAMILIES)
def test_public_lists_agree_with_the_family_s_source(module_name):
    read_operators, test_tables = FAMILIES[module_name]
    module = _import(module_name)
    operators = read_operators(module)
    assert operators and len(set(operators)) == len(operators)
    public = set(operators) | BUILT_ON_THE_TABLE.get(module_name, set()) | _aliases(module, operators)

    assert len(set(module.__all__)) == len(module.__all__)
    assert set(module.__all__) == public, "__all__"

    stub, stub_all = _stub_names(module)
    assert stub == public, "stub"
    if stub_all is not None:
        assert stub_all == module.__all__, "the stub's __all__"

    assert set(public_names.MODULES[module_name]) == public, "tests/public_names.py"
    for label, table in test_tables.items():
        assert set(table) == set(operators), label

    # The record of docstrings holds every public callable the package itself defines.
    documented = {
        name for name in public if (getattr(getattr(module, name), "__module__", None) or "").startswith("kestrium")
    }
    recorded = recorded_docs()
    assert sorted(name for name in documented if f"{module_name}.{name}" not in recorded) == [], "public_docs.json"
