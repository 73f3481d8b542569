"""Factor evaluation engine."""

from .evaluator import execute_factor

__all__ = ["execute_factor"]
