"""Notebook entry points."""
