"""Readers of bokeh figure models for the figure tests: glyphs, data, tooltips, legends."""

import pandas as pd
from bokeh.models import GlyphRenderer, HoverTool, Legend

DAY_MS = 86400 * 1000.0


def days(n, start="2020-01-01"):
    return pd.date_range(start, periods=n, freq="D")


def renderers(fig, glyph=None):
    """The figure's glyph renderers in drawing order, optionally only those of one glyph type name."""
    found = [r for r in fig.renderers if isinstance(r, GlyphRenderer)]
    return [r for r in found if glyph is None or type(r.glyph).__name__ == glyph]


def data(renderer):
    return renderer.data_source.data


def tooltips(fig):
    return list(fig.select_one(HoverTool).tooltips)


def legend_labels(fig):
    legends = list(fig.select(type=Legend))
    return [item.label.value for legend in legends for item in legend.items]


def field(spec):
    """The column name of a glyph property given as a field."""
    return spec.field if hasattr(spec, "field") else spec["field"]
