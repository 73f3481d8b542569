"""The evaluation engine's walk over a node's `expr` for one instrument, shared by the node tests."""

from kestrium.interface import RuvaFactor


def evaluate(expr, data):
    """Numbers pass, a leaf reads its array from `data`, a `(kernel, arguments)` pair calls the
    kernel on its evaluated arguments in order."""
    if isinstance(expr, tuple):
        func, args = expr
        return func(*[evaluate(a, data) for a in args])
    if isinstance(expr, RuvaFactor):
        return data[expr.name]
    return expr
