"""Notebook entry points."""

from .exposure import execute_factor, factor_analysis

__all__ = ["execute_factor", "factor_analysis"]
