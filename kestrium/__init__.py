"""kestrium: factor research for Chinese A-share stocks.

Build factor expressions from data fields and operators, evaluate them over
dates and instruments into tables, and test them.
"""
from .ruva import Factor, Pricing, Fundamentals
from .transect import INDUSTRY_NEUTRALIZE, RANK, SCALE

__all__ = ["Factor", "Pricing", "Fundamentals"]
__all__ += ["INDUSTRY_NEUTRALIZE", "RANK", "SCALE"]
