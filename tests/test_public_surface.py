"""The public surface: each module's public names, and every public callable showing its parameters to
inspect.signature (help(), IDEs and notebooks read them from there) with the docstring it had."""

import ast
import contextlib
import importlib
import inspect
import io
import pathlib

import pytest

import public_names
from public_surface import public_callables, recorded_docs

CALLABLES = public_callables()
DOCS = recorded_docs()


@pytest.mark.parametrize("name, value", sorted(CALLABLES.items()), ids=sorted(CALLABLES))
def test_signature_is_visible(name, value):
    inspect.signature(value)


def test_docstrings_are_unchanged():
    changed = {
        name: (DOCS[name], CALLABLES[name].__doc__)
        for name in DOCS
        if name in CALLABLES and CALLABLES[name].__doc__ != DOCS[name]
    }
    assert changed == {}
    assert sorted(set(DOCS) - set(CALLABLES)) == []


@pytest.mark.parametrize("module_name, names", public_names.MODULES.items(), ids=list(public_names.MODULES))
def test_all_lists_the_public_names_and_star_import_binds_them(module_name, names):
    module = importlib.import_module(module_name)
    assert module.__all__ == names
    namespace = {}
    with contextlib.redirect_stdout(io.StringIO()):  # the alphas announce their industry source when built
        exec(f"from {module_name} import *", namespace)
    namespace.pop("__builtins__")
    assert sorted(namespace) == sorted(names)


STUBBED = ["kestrium.ruva", "kestrium.fix", "kestrium.func", "kestrium.rolling", "kestrium.transect",
           "kestrium.indicators", "kestrium.formulary", "kestrium.extension", "kestrium.engine_v2.evaluator",
           "kestrium.engine_v2.workspace", "kestrium._smoother", "kestrium.analysis.almanac",
           "kestrium.analysis.appraisal", "kestrium.analysis.assayer", "kestrium.analysis.neutralize",
           "kestrium.analysis.plot", "kestrium.analysis.verdicts", "kestrium.analysis.winsorize",
           "kestrium.notebook.exposure"]  # fmt: skip


def _decorators(node):
    return {d.id for d in node.decorator_list if isinstance(d, ast.Name)}


def _stub(module):
    """The stub beside the module's binary, parsed: {name: definition} of its functions and of its classes'
    methods ("Class.method"; properties left out), and its other names."""
    path = pathlib.Path(module.__file__).parent / (module.__name__.rpartition(".")[2] + ".pyi")
    body = ast.parse(path.read_text(encoding="utf-8")).body
    functions = {node.name: node for node in body if isinstance(node, ast.FunctionDef)}
    for cls in (node for node in body if isinstance(node, ast.ClassDef)):
        for node in cls.body:
            if isinstance(node, ast.FunctionDef) and "property" not in _decorators(node):
                functions[f"{cls.name}.{node.name}"] = node
    others = {node.name for node in body if isinstance(node, ast.ClassDef)}
    others |= {target.id for node in body if isinstance(node, ast.Assign) for target in node.targets}
    others |= {alias.asname or alias.name for node in body if isinstance(node, ast.ImportFrom) for alias in node.names}
    return functions, others


def _stub_parameters(node):
    args = node.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + args.defaults
    described = [(a.arg, "POSITIONAL_ONLY" if a in args.posonlyargs else "POSITIONAL_OR_KEYWORD", d is not None)
                 for a, d in zip(positional, defaults)]  # fmt: skip
    if described and described[0][0] == "self":  # a method's own first parameter goes by any name
        described[0] = (None,) + described[0][1:]
    if args.vararg:
        described.append((args.vararg.arg, "VAR_POSITIONAL", False))
    described += [(a.arg, "KEYWORD_ONLY", d is not None) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    if args.kwarg:
        described.append((args.kwarg.arg, "VAR_KEYWORD", False))
    return described


@pytest.mark.parametrize("module_name", STUBBED)
def test_stubs_describe_the_functions_as_bound(module_name):
    module = importlib.import_module(module_name)
    functions, others = _stub(module)
    for name, node in functions.items():
        owner, _, attribute = name.rpartition(".")
        owner = getattr(module, owner) if owner else module
        if attribute.startswith("__") and not hasattr(owner, attribute):
            continue  # a special method that only tells type checkers how the class behaves
        value = getattr(owner, attribute)
        try:
            signature = inspect.signature(value)
        except ValueError:  # bound without a signature yet (a class's __init__): the test above lists the public ones
            continue
        bound = [(p.name, p.kind.name, p.default is not p.empty) for p in signature.parameters.values()]
        if "." in name and "staticmethod" not in _decorators(node) and bound:
            bound[0] = (None,) + bound[0][1:]
        assert _stub_parameters(node) == bound, name
    assert set(getattr(module, "__all__", [])) <= set(functions) | others


def test_every_extension_module_has_a_stub():
    package = pathlib.Path(importlib.import_module("kestrium").__file__).parent
    binaries = {path.with_name(path.name.split(".")[0]) for path in package.rglob("*.so")}
    assert sorted(str(b.relative_to(package)) for b in binaries if not b.with_suffix(".pyi").exists()) == []
    assert {f"kestrium.{'.'.join(b.relative_to(package).parts)}" for b in binaries} <= set(STUBBED)


def test_each_field_of_the_one_call_record_says_what_it_holds():
    from kestrium.analysis import FactorAnalysisResult

    docs = {field: getattr(FactorAnalysisResult, field).__doc__ for field in FactorAnalysisResult._fields}
    assert [f for f, doc in docs.items() if not doc or doc.startswith("Alias for field number")] == []
    assert "不是累积收益率" in docs["total_return"]  # per period, not compounded


def test_dates_in_docstrings_lie_in_the_sample_calendar():
    """Examples a user runs on the sample market name dates it has (2018 to 2025)."""
    import re

    found = {
        (name, day)
        for name, doc in DOCS.items()
        for day in re.findall(r"(?<!\d)((?:19|20)\d\d-?\d\d-?\d\d)(?!\d)", doc or "")
    }
    assert sorted((n, d) for n, d in found if not "20180101" <= d.replace("-", "") <= "20251231") == []
