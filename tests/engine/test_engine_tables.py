"""Every built-in operator takes the engine's native path: a kernel the engine does not know would
silently send its expressions down the per-instrument Python loop."""

import pytest

from kestrium import Factor, func, rolling, transect
from kestrium.engine_v2.evaluator import _native_eligible

CLOSE, OPEN = Factor("close"), Factor("open")

ROLLING = [
    (name, lambda f, name=name: getattr(rolling, name)(f, 5))
    for name in rolling.__all__
    if name not in {"COV", "COVARIANCE", "CORR", "CORRELATION", "TS_REGRESSION"}
]
ROLLING += [
    (name, lambda f, name=name: getattr(rolling, name)(f, OPEN, 5))
    for name in ("COV", "COVARIANCE", "CORR", "CORRELATION", "TS_REGRESSION")
]

FUNC = [
    ("AS_FLOAT", lambda f: func.AS_FLOAT(f)),
    ("ABS", lambda f: func.ABS(f)),
    ("SIGN", lambda f: func.SIGN(f)),
    ("LOG", lambda f: func.LOG(f)),
    ("EXP", lambda f: func.EXP(f)),
    ("EQUAL", lambda f: func.EQUAL(f, OPEN)),
    ("SIGNEDPOWER", lambda f: func.SIGNEDPOWER(f, 2)),
    ("REF", lambda f: func.REF(f, 2)),
    ("DELAY", lambda f: func.DELAY(f, 2)),
    ("DELTA", lambda f: func.DELTA(f, 2)),
    ("PCT_CHANGE", lambda f: func.PCT_CHANGE(f, 2)),
    ("MIN", lambda f: func.MIN(f, OPEN)),
    ("MAX", lambda f: func.MAX(f, OPEN)),
    ("IF", lambda f: func.IF(f > OPEN, f, OPEN)),
    ("CROSS", lambda f: func.CROSS(f, OPEN)),
    ("TS_FILLNA", lambda f: func.TS_FILLNA(f, 0.0)),
    ("DMA", lambda f: func.DMA(f, 0.5)),
    ("SMA_CN", lambda f: func.SMA_CN(f, 5, 1)),
    ("EMA_CN", lambda f: func.EMA_CN(f, 5)),
    ("arithmetic", lambda f: (f + 1) * OPEN / 2 - f**2),
    ("comparisons", lambda f: (f < OPEN) | (f >= 1)),
]

# FMIN and FMAX are left out: numpy's fmin/fmax choose between +0 and -0 differently by array length
# on some processors, and the engine then leaves them to numpy.

TRANSECT = [
    (name, lambda f, name=name: getattr(transect, name)(f))
    for name in transect.__all__
    if name != "CS_REGRESSION_RESIDUAL"
]
TRANSECT.append(("CS_REGRESSION_RESIDUAL", lambda f: transect.CS_REGRESSION_RESIDUAL(f, OPEN)))


@pytest.mark.parametrize("name, build", ROLLING + FUNC + TRANSECT, ids=lambda v: v if isinstance(v, str) else "")
def test_every_built_in_operator_is_native(name, build, capsys):
    assert _native_eligible(build(CLOSE)), name
    assert _native_eligible(transect.RANK(build(CLOSE)) + 1), name


def test_checked_operations_decide_the_same_whatever_meets_them_first():
    """The operations checked against numpy (extremes, power, log, exp) are checked when an expression
    first uses them: that decision must not depend on what the process evaluated before."""
    import json
    import subprocess
    import textwrap

    import child_python

    checked = [
        "MAX(close, open)",
        "MIN(close, open)",
        "FMAX(close, open)",
        "FMIN(close, open)",
        "LOG(close)",
        "EXP(close)",
        "close ** 2",
    ]
    code = textwrap.dedent(
        """
        import json, sys
        from kestrium import Factor
        from kestrium.func import EXP, FMAX, FMIN, LOG, MAX, MIN
        from kestrium.rolling import MA
        from kestrium.engine_v2.evaluator import _native_eligible
        close, open = Factor("close"), Factor("open")
        order = json.loads(sys.argv[1])
        print(json.dumps({text: _native_eligible(eval(text)) for text in order}))
        """
    )

    def decisions(order):
        done = subprocess.run(
            child_python.command(code) + [json.dumps(order)],
            capture_output=True,
            text=True,
            env=child_python.environment(),
            check=True,
        )
        return json.loads(done.stdout.strip().splitlines()[-1])

    met_first = decisions(checked)
    met_later = decisions(["MA(close, 5)"] + checked[::-1])
    assert met_later.pop("MA(close, 5)") is True
    assert met_first == met_later
    assert all(met_first[text] for text in ("MAX(close, open)", "MIN(close, open)", "LOG(close)", "EXP(close)"))
