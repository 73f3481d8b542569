"""kestrium: factor research for Chinese A-share stocks.

Build factor expressions from data fields and operators, evaluate them over
dates and instruments into tables, and test them.
"""

from .func import ABS, AS_FLOAT, DELAY, DELTA, IF, LOG, MAX, MIN, REF, SIGN, SIGNEDPOWER
from .rolling import (
    CORRELATION,
    COVARIANCE,
    DECAY_LINEAR,
    MA,
    PRODUCT,
    STDDEV,
    SUM,
    TS_ARGMAX,
    TS_ARGMIN,
    TS_MAX,
    TS_MIN,
    TS_RANK,
)
from .ruva import Factor, Fundamentals, Pricing
from .transect import INDUSTRY_NEUTRALIZE, RANK, SCALE

__all__ = ["Factor", "Pricing", "Fundamentals"]
__all__ += ["ABS", "AS_FLOAT", "DELAY", "DELTA", "IF", "LOG", "MAX", "MIN", "REF", "SIGN", "SIGNEDPOWER"]
__all__ += [
    "CORRELATION",
    "COVARIANCE",
    "DECAY_LINEAR",
    "MA",
    "PRODUCT",
    "STDDEV",
    "SUM",
    "TS_ARGMAX",
    "TS_ARGMIN",
    "TS_MAX",
    "TS_MIN",
    "TS_RANK",
]
__all__ += ["INDUSTRY_NEUTRALIZE", "RANK", "SCALE"]
