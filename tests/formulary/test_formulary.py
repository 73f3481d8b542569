"""The alpha module: its namespace, base series, catalogue functions and the 101 trees."""

import contextlib
import io
import os
import subprocess
import textwrap

import pytest

import alpha_oracle
import child_python
import kestrium
from kestrium import Factor, Fundamentals, Pricing
from kestrium.interface import AbstractFactor, BinaryCombinedFactor, CombinedFactor, RuvaFactor
from kestrium.transect import UnaryCrossSectionalFactor

LINE = ">>> industry nuetralize with source = citics_2019"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BASE_SERIES = ["OPEN", "CLOSE", "LOW", "HIGH", "VOLUME", "RETURNS", "CAP", "VWAP"]
ALPHA_NAMES = [f"alpha{n:03}" for n in alpha_oracle.NUMBERS]

# Look-back (shift) of every alpha, in number order.
LOOKBACKS = [
    24,
    7,
    9,
    8,
    9,
    9,
    66,
    15,
    5,
    4,
    3,
    1,
    4,
    9,
    4,
    4,
    23,
    9,  # 1-18
    250,
    1,
    19,
    19,
    19,
    199,
    19,
    10,
    6,
    23,
    11,
    19,
    30,
    234,
    0,
    5,
    32,  # 19-35
    199,
    200,
    9,
    250,
    9,
    0,
    0,
    38,
    4,
    24,
    20,
    19,
    251,
    20,
    8,
    20,
    240,
    9,  # 36-53
    0,
    16,
    10,
    30,
    15,
    25,
    9,
    196,
    49,
    239,
    147,
    72,
    16,
    24,
    35,
    31,
    83,
    225,  # 54-71
    56,
    20,
    79,
    60,
    140,
    46,
    64,
    171,
    18,
    79,
    34,
    6,
    34,
    38,
    57,
    109,  # 72-87
    94,
    26,
    45,
    34,
    48,
    122,
    81,
    80,
    102,
    118,
    55,
    86,
    29,
    0,  # 88-101
]

# The operation at the top of every tree, by the kernel it carries.
TOP_KERNELS = dict(
    pair.split(":")
    for pair in """
    1:subtract 2:multiply 3:multiply 4:multiply 5:multiply 6:multiply 7:where 8:multiply 9:where 10:rank
    11:multiply 12:multiply 13:multiply 14:multiply 15:multiply 16:multiply 17:multiply 18:multiply 19:multiply
    20:multiply 21:where 22:multiply 23:where 24:where 25:rank 26:multiply 27:where 28:scale 29:add
    30:true_divide 31:add 32:add 33:rank 34:rank 35:multiply 36:add 37:add 38:multiply 39:multiply 40:multiply
    41:subtract 42:true_divide 43:multiply 44:multiply 45:multiply 46:where 47:subtract 48:true_divide
    49:where 50:multiply 51:where 52:multiply 53:multiply 54:true_divide 55:multiply 56:subtract 57:subtract
    58:multiply 59:multiply 60:subtract 61:less 62:multiply 63:multiply 64:multiply 65:multiply 66:multiply
    67:multiply 68:multiply 69:multiply 70:multiply 71:maximum 72:true_divide 73:multiply 74:multiply 75:less
    76:multiply 77:minimum 78:power 79:less 80:multiply 81:multiply 82:multiply 83:true_divide 84:multiply
    85:power 86:multiply 87:multiply 88:minimum 89:subtract 90:multiply 91:multiply 92:minimum 93:true_divide
    94:multiply 95:less 96:multiply 97:multiply 98:subtract 99:multiply 100:subtract 101:true_divide
""".split()
)


def run_python(code):
    """Runs `code` in a fresh interpreter; returns (stdout, stderr, exit code)."""
    done = subprocess.run(
        child_python.command(textwrap.dedent(code)),
        capture_output=True,
        text=True,
        env=child_python.environment(),
        cwd=ROOT,
        timeout=300,
    )
    return done.stdout, done.stderr, done.returncode


def kernel_name(node):
    """The kernel a node applies, as its text form names it."""
    text = repr(node)
    if text.startswith("CrossSectional("):
        return text[len("CrossSectional(") :].split(",", 1)[0]
    return text.split("(", 1)[0]


def shape(node, formulary):
    """The tree below `node` as a flat list: node classes, operands and constants in attribute order,
    with each node numbered by first visit so that a node met twice shows as shared.  Base series and
    field leaves show by name and are not descended into."""
    names = {id(getattr(formulary, name)): name for name in BASE_SERIES}
    seen, out = {}, []

    def visit(obj):
        if isinstance(obj, AbstractFactor):
            if id(obj) in names:
                out.append(("base", names[id(obj)]))
            elif isinstance(obj, RuvaFactor):
                out.append(("leaf", repr(obj)))
            elif id(obj) in seen:
                out.append(("again", seen[id(obj)]))
            else:
                seen[id(obj)] = len(seen)
                out.append((type(obj).__name__, seen[id(obj)]))
                for value in vars(obj).values():
                    visit(value)
        elif isinstance(obj, (list, tuple)):
            out.append((type(obj).__name__, len(obj)))
            for value in obj:
                visit(value)
        elif isinstance(obj, dict):
            out.append(("dict", sorted(obj)))
            for value in obj.values():
                visit(value)
        elif callable(obj):
            out.append(("function", getattr(obj, "__name__", repr(obj))))
        else:
            out.append((type(obj).__name__, repr(obj)))

    visit(node)
    return out


def inner_nodes(node, formulary):
    """The ids of every node of the tree other than base series and field leaves."""
    names = {id(getattr(formulary, name)) for name in BASE_SERIES}
    found = set()

    def visit(obj):
        if isinstance(obj, AbstractFactor):
            if id(obj) in names or isinstance(obj, RuvaFactor) or id(obj) in found:
                return
            found.add(id(obj))
            for value in vars(obj).values():
                visit(value)
        elif isinstance(obj, (list, tuple)):
            for value in obj:
                visit(value)
        elif isinstance(obj, dict):
            for value in obj.values():
                visit(value)

    visit(node)
    return found


# ---------------------------------------------------------------- import and namespace


def test_import_prints_one_line_per_industry_node_and_nothing_again():
    out, err, code = run_python("""
        import importlib
        import kestrium
        print("-- imported kestrium")
        import kestrium.formulary
        print("-- imported formulary")
        import kestrium.formulary
        importlib.import_module("kestrium.formulary")
    """)
    assert code == 0, err
    assert out.splitlines() == ["-- imported kestrium"] + [LINE] * 21 + ["-- imported formulary"]


def test_namespace_is_filled_in_building_order(formulary):
    names = list(vars(formulary))
    first_public = names.index(kestrium.__all__[0])
    # Before it only the module attributes the import system sets.
    assert all(n.startswith("__") and n.endswith("__") for n in names[:first_public])
    expected = list(kestrium.__all__) + ["__all__"] + BASE_SERIES + ["ADV", "ALPHA_", "ALPHAS"] + ALPHA_NAMES
    assert names[first_public:] == expected
    for name in kestrium.__all__:
        assert getattr(formulary, name) is getattr(kestrium, name)


def test_only_the_alphas_have_alpha_in_their_name(formulary):
    assert [name for name in vars(formulary) if "alpha" in name] == ALPHA_NAMES


# ---------------------------------------------------------------- base series


@pytest.mark.parametrize(
    "name, field", [("OPEN", "open"), ("CLOSE", "close"), ("LOW", "low"), ("HIGH", "high"), ("VOLUME", "volume")]
)
def test_price_series_are_the_shared_field_leaves(formulary, name, field):
    series = getattr(formulary, name)
    assert series is getattr(Pricing, field)
    assert series is Factor(field)
    assert series.shift == 0


def test_cap_is_the_market_cap_leaf(formulary):
    assert formulary.CAP is Fundamentals.market_cap
    assert formulary.CAP is Factor("market_cap")
    assert formulary.CAP.shift == 0


def test_vwap_divides_turnover_by_the_volume_leaf(formulary):
    vwap = formulary.VWAP
    assert isinstance(vwap, BinaryCombinedFactor)
    assert repr(vwap) == "true_divide(Factor('total_turnover'), Factor('volume'))"
    turnover, volume = vwap._args
    assert turnover is Pricing.total_turnover
    assert volume is formulary.VOLUME
    assert vwap.shift == 0


def test_returns_holds_two_separate_references(formulary):
    returns = formulary.RETURNS
    assert returns.shift == 1
    assert repr(returns) == (
        "true_divide(subtract(shift(Factor('close'), 1), REF(Factor('close'), 1)), REF(Factor('close'), 1))"
    )
    difference, divisor = returns._args
    _, subtrahend = difference._args
    assert subtrahend is not divisor
    assert repr(subtrahend) == repr(divisor) == "REF(Factor('close'), 1)"


# ---------------------------------------------------------------- the trees


@pytest.mark.parametrize("number", alpha_oracle.NUMBERS)
def test_lookback_and_top_node(formulary, number):
    alpha = getattr(formulary, f"alpha{number:03}")
    assert alpha.shift == LOOKBACKS[number - 1]
    kernel = TOP_KERNELS[str(number)]
    assert kernel_name(alpha) == kernel
    if kernel in ("rank", "scale"):
        assert isinstance(alpha, UnaryCrossSectionalFactor)
    elif kernel == "where":
        assert type(alpha) is CombinedFactor
    else:
        assert isinstance(alpha, BinaryCombinedFactor)


@pytest.mark.parametrize("number", alpha_oracle.NUMBERS)
def test_tree_is_the_formula_as_written(formulary, number):
    # The same formula built by the interpreter's own operators over the module's names: equal
    # classes, kernels, operands, constants and sharing, node by node.
    with contextlib.redirect_stdout(io.StringIO()):
        reference = alpha_oracle.formula(number, dict(vars(formulary)))()
    alpha = getattr(formulary, f"alpha{number:03}")
    assert repr(alpha) == repr(reference)
    assert shape(alpha, formulary) == shape(reference, formulary)


def test_alphas_share_only_base_series_and_leaves(formulary):
    owner = {}
    for name in ALPHA_NAMES:
        for node in inner_nodes(getattr(formulary, name), formulary):
            assert owner.setdefault(node, name) == name, f"{name} shares a node with {owner[node]}"


def test_import_builds_every_tree_in_formula_order():
    # Records every constructor call and node operator while the module is imported, then while
    # the interpreter evaluates the same formulas; the two records must agree step by step,
    # including which side's operator ran (-1 * X is X.__rmul__, 0 < X is X.__gt__).
    out, err, code = run_python("""
        import contextlib, io
        import kestrium
        from kestrium.interface import AbstractFactor
        import alpha_oracle

        log = []

        def recording(name, function):
            def record(*args, **kwargs):
                result = function(*args, **kwargs)
                log.append(name)
                return result
            return record

        for name in kestrium.__all__:
            if name not in ("Factor", "Pricing", "Fundamentals"):
                setattr(kestrium, name, recording(name, getattr(kestrium, name)))
        for op in ("add", "sub", "mul", "truediv", "pow", "lt", "gt", "eq", "or", "abs"):
            for name in ("__%s__" % op, "__r%s__" % op):
                if name in vars(AbstractFactor):
                    setattr(AbstractFactor, name, recording(name, vars(AbstractFactor)[name]))

        with contextlib.redirect_stdout(io.StringIO()):
            import kestrium.formulary as F
            built = list(log)
            del log[:]
            close = F.CLOSE
            returns = (close - F.REF(close, 1)) / F.REF(close, 1)
            vwap = F.Pricing.total_turnover / F.Pricing.volume
            for number in alpha_oracle.NUMBERS:
                alpha_oracle.formula(number, dict(vars(F)))()
        print(len(built))
        print(built == log)
    """)
    assert code == 0, err
    count, same = out.split()
    assert int(count) > 1000
    assert same == "True"


@pytest.mark.parametrize(
    "number, condition",
    [
        (9, "where(greater(ts_min("),  # 0 < TS_MIN(...)
        (21, "where(logical_or(greater(true_divide(shift(Factor('volume'), 19), ma("),  # 1 < VOLUME / ADV(20)
        (27, "where(greater(CrossSectional(rank, "),  # 0.5 < RANK(...)
        (46, "where(greater(subtract(true_divide(subtract(REF(Factor('close'), 20), "),  # 0.25 < ...
    ],
)
def test_number_on_the_left_of_less_than_is_the_nodes_greater_than(formulary, number, condition):
    assert condition in repr(getattr(formulary, f"alpha{number:03}"))


def test_number_on_the_left_keeps_its_place(formulary):
    assert repr(formulary.alpha100).startswith(
        "subtract(0, multiply(1, multiply(subtract(shift(multiply(1.5, CrossSectional(scale, "
    )
    assert repr(formulary.alpha019).startswith("multiply(shift(multiply(-1, sign(")
    assert repr(formulary.alpha073).endswith(", -1)")
    assert repr(formulary.alpha033).startswith("CrossSectional(rank, multiply(-1, power(subtract(1, ")


@pytest.mark.parametrize(
    "number, weight, folded",
    [
        (59, 0.728317, "0.271683"),
        (63, 0.318108, "0.6818919999999999"),
        (64, 0.178404, "0.821596"),
        (65, 0.00817205, "0.99182795"),
        (66, 0.96633, "0.03366999999999998"),
        (68, 0.518371, "0.481629"),
        (69, 0.490655, "0.5093449999999999"),
        (73, 0.147155, "0.852845"),
        (74, 0.0261661, "0.9738339"),
        (78, 0.352233, "0.647767"),
        (79, 0.60733, "0.39266999999999996"),
        (80, 0.868128, "0.131872"),
        (82, 0.634196, "0.365804"),
        (85, 0.876703, "0.12329699999999999"),
        (87, 0.369701, "0.6302989999999999"),
        (89, 0.967285, "0.03271500000000005"),
        (93, 0.524434, "0.47556600000000004"),
        (97, 0.721001, "0.278999"),
    ],
)
def test_second_weights_are_the_folded_doubles(formulary, number, weight, folded):
    assert repr(1 - weight) == folded
    text = repr(getattr(formulary, f"alpha{number:03}"))
    assert f", {weight})" in text
    assert f", {folded})" in text


# ---------------------------------------------------------------- catalogue


def test_alpha_by_number_returns_the_global(formulary):
    for number, name in zip(alpha_oracle.NUMBERS, ALPHA_NAMES):
        assert formulary.ALPHA_(number) is getattr(formulary, name)


@pytest.mark.parametrize("number", [0, 102, -1, 1000, 1.0])
def test_alpha_by_number_outside_the_catalogue_is_none(formulary, number):
    assert formulary.ALPHA_(number) is None


def test_alpha_by_number_refuses_what_the_pattern_cannot_format(formulary):
    with pytest.raises(TypeError):
        formulary.ALPHA_(None)
    with pytest.raises(TypeError):
        formulary.ALPHA_((1,))
    with pytest.raises(TypeError):
        formulary.ALPHA_(n=1)
    with pytest.raises(TypeError):
        formulary.ALPHA_()


def test_alpha_by_number_reads_the_live_namespace(formulary, monkeypatch):
    replacement = Factor("close") + 1
    monkeypatch.setattr(formulary, "alpha005", replacement)
    assert formulary.ALPHA_(5) is replacement


def test_catalogue_lists_the_alphas_in_number_order(formulary):
    catalogue = formulary.ALPHAS()
    assert list(catalogue) == ["WorldQuant_" + name for name in ALPHA_NAMES]
    for name in ALPHA_NAMES:
        assert catalogue["WorldQuant_" + name] is getattr(formulary, name)


def test_catalogue_is_a_new_mapping_per_call(formulary):
    first, second = formulary.ALPHAS(), formulary.ALPHAS()
    assert first is not second
    first.clear()
    assert len(second) == 101
    assert len(formulary.ALPHAS()) == 101
    with pytest.raises(TypeError):
        formulary.ALPHAS(1)


def test_catalogue_sees_new_globals(formulary, monkeypatch):
    extra = Factor("close") * 2
    monkeypatch.setattr(formulary, "my_alpha", extra, raising=False)
    catalogue = formulary.ALPHAS()
    assert list(catalogue)[-1] == "WorldQuant_my_alpha"
    assert catalogue["WorldQuant_my_alpha"] is extra


def test_adv_builds_a_new_moving_average_of_volume(formulary):
    first, second = formulary.ADV(20), formulary.ADV(20)
    assert first is not second
    assert repr(first) == repr(second) == repr(kestrium.MA(formulary.VOLUME, 20)) == "ma(Factor('volume'), 20)"
    assert first.shift == 19
    assert first._factor is formulary.VOLUME
    with pytest.raises(TypeError):
        formulary.ADV(n=20)
    with pytest.raises(TypeError):
        formulary.ADV(20, 1)


def test_adv_looks_its_names_up_at_each_call(formulary, monkeypatch):
    monkeypatch.setattr(formulary, "MA", lambda factor, window: ("MA", factor, window))
    assert formulary.ADV(3) == ("MA", formulary.VOLUME, 3)
    monkeypatch.delattr(formulary, "MA")
    with pytest.raises(NameError, match="name 'MA' is not defined"):
        formulary.ADV(3)


# ---------------------------------------------------------------- a failing import


def test_failed_import_leaves_nothing_and_a_later_import_starts_over():
    out, err, code = run_python("""
        import sys
        import kestrium
        arg_min = kestrium.TS_ARGMIN
        kestrium.__all__ = [n for n in kestrium.__all__ if n != "TS_ARGMIN"]
        del kestrium.TS_ARGMIN
        try:
            import kestrium.formulary
        except NameError as error:
            print("failed:", error)
        print("loaded:", "kestrium.formulary" in sys.modules, hasattr(kestrium, "formulary"))
        kestrium.TS_ARGMIN = arg_min
        kestrium.__all__.append("TS_ARGMIN")
        import kestrium.formulary as F
        print("complete:", len(F.ALPHAS()), F.TS_ARGMIN is arg_min)
    """)
    assert code == 0, err
    lines = out.splitlines()
    # TS_ARGMIN first stands in alpha098: the 18 industry nodes before it were built and printed.
    assert lines[:18] == [LINE] * 18
    assert lines[18] == "failed: name 'TS_ARGMIN' is not defined"
    assert lines[19] == "loaded: False False"
    assert lines[20:41] == [LINE] * 21
    assert lines[41:] == ["complete: 101 True"]


def test_constructor_error_ends_the_import():
    out, err, code = run_python("""
        import sys
        import kestrium

        def refuse(*args):
            raise ValueError("no industry today")

        kestrium.INDUSTRY_NEUTRALIZE = refuse
        try:
            import kestrium.formulary
        except ValueError as error:
            print("failed:", error)
        print("loaded:", "kestrium.formulary" in sys.modules)
    """)
    assert code == 0, err
    assert out.splitlines() == ["failed: no industry today", "loaded: False"]
