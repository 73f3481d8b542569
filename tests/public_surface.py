"""The package's public callables, and a record of their docstrings.

Run as a script to add the callables not yet recorded to public_docs.json.  Recorded entries are kept (a
changed docstring fails test_public_surface); a deliberate new text is recorded by naming its callable:
``python tests/public_surface.py kestrium.engine_v2.evaluator.execute_factor``.
"""

import contextlib
import importlib
import inspect
import io
import json
import pathlib
import pkgutil
import sys

import kestrium

DOCS_FILE = pathlib.Path(__file__).with_name("public_docs.json")


def public_modules():
    """kestrium and its submodules, the private ones (a leading underscore) left out."""
    names = ["kestrium"] + [info.name for info in pkgutil.walk_packages(kestrium.__path__, "kestrium.")]
    return sorted(name for name in names if not any(part.startswith("_") for part in name.split(".")))


def _is_callable_member(value):
    return callable(value) or isinstance(value, (staticmethod, classmethod))


def public_callables():
    """{qualified name: callable} for every public function and class of the package and the public
    methods those classes define; names re-exported from another module of the package count once per
    module, since each is a place a user meets them."""
    found = {}
    with contextlib.redirect_stdout(io.StringIO()):  # some modules build nodes at import and say so
        modules = [importlib.import_module(name) for name in public_modules()]
    for module in modules:
        names = getattr(module, "__all__", None) or [n for n in dir(module) if not n.startswith("_")]
        for name in names:
            value = getattr(module, name)
            if not callable(value) or not (getattr(value, "__module__", None) or "").startswith("kestrium"):
                continue
            key = f"{module.__name__}.{name}"
            found[key] = value
            if inspect.isclass(value):
                for member_name, member in vars(value).items():
                    if not member_name.startswith("_") and _is_callable_member(member):
                        found[f"{key}.{member_name}"] = getattr(value, member_name)
    return found


def recorded_docs():
    return json.loads(DOCS_FILE.read_text(encoding="utf-8")) if DOCS_FILE.exists() else {}


if __name__ == "__main__":
    docs = recorded_docs()
    for name, value in public_callables().items():
        if name in sys.argv[1:]:
            docs[name] = value.__doc__
        docs.setdefault(name, value.__doc__)
    DOCS_FILE.write_text(json.dumps(docs, ensure_ascii=False, indent=1, sort_keys=True) + "\n", encoding="utf-8")
