"""The figure module as a whole: its names, the figure constructor and its version switch, the table
preparation, and what every builder leaves alone (the caller's data, the screen, the disk)."""

import copy
import inspect
import warnings

import bokeh.io
import bokeh.palettes
import bokeh.plotting
import numpy as np
import pandas as pd
import pytest

from kestrium.analysis import plot
from plot_models import days

BUILDERS = [
    "factor_distribute",
    "factor_correlation",
    "factor_industry_distribute",
    "factor_market_cap_distribute",
    "ic_series",
    "ic_heatmap",
    "ic_histogram",
    "ic_industry_distribute",
    "ic_decay",
    "quantile_factor_returns",
    "top_bottom_spread_returns",
    "quantile_turnover",
]


def test_public_names_are_what_the_result_classes_import():
    # Without __all__, importing all public names takes every name without a leading underscore.
    assert not hasattr(plot, "__all__")
    names = {name: getattr(plot, name) for name in dir(plot) if not name.startswith("_")}
    assert names["np"] is np and names["pd"] is pd
    for name in [
        "TOOLS",
        "Category20_20",
        "HoverTool",
        "DatetimeTickFormatter",
        "MARKET_CAP_LABELS",
        "HEATMAP_COLORS",
        "ColumnDataSource",
        "Span",
        "Range1d",
        "LinearAxis",
        "LinearColorMapper",
        "ColorBar",
        "BasicTicker",
        "PrintfTickFormatter",
        "Set1_5",
        "Spectral5",
        "Spectral6",
        "figure",
        "norvane",
        "bokeh",
        *BUILDERS,
    ]:
        assert name in names, name
    assert "_figure" not in names and "_ensure_column" not in names
    assert names["Category20_20"] is bokeh.palettes.Category20_20
    assert names["HoverTool"] is bokeh.models.HoverTool


def test_constants():
    assert plot.TOOLS == "hover, save, pan, box_zoom, reset, wheel_zoom"
    assert list(plot.MARKET_CAP_LABELS.items()) == [
        ("smallest", "超小型"),
        ("small", "小型"),
        ("medium", "中型"),
        ("large", "大型"),
        ("largest", "超大型"),
    ]
    # ColorBrewer's RdYlBu from dark red to dark blue, reversed (bokeh lists it blue first).
    assert plot.HEATMAP_COLORS == list(bokeh.palettes.RdYlBu11)
    assert (plot.HEATMAP_COLORS[0], plot.HEATMAP_COLORS[5], plot.HEATMAP_COLORS[-1]) == (
        "#313695",
        "#ffffbf",
        "#a50026",
    )


@pytest.mark.parametrize(
    "version, keyword",
    [
        ("0.12.10", ("sizing_mode", "scale_width")),
        ("0.12.9", ("responsive", True)),  # numeric, not textual, comparison
        ("0.12.10rc1", ("responsive", True)),  # a pre-release sorts before its release
        ("2.4.3", ("sizing_mode", "scale_width")),
        ("3.10.0rc1", ("sizing_mode", "scale_width")),
        ("3.10.0.dev1", ("sizing_mode", "scale_width")),
    ],
)
def test_version_switch(version, keyword):
    assert plot._figure_keyword(version) == keyword


def test_version_switch_refuses_what_is_no_version():
    with pytest.raises(ValueError):
        plot._figure_keyword("three point nine")


@pytest.mark.parametrize(
    "builder, defaults",
    [
        ("ic_series", {"title": "IC 变化图", "rolling": 12}),
        ("ic_decay", {"title": "IC衰减率"}),
        ("quantile_factor_returns", {"benchmark": None, "title": "分组累积收益分析"}),
        ("quantile_turnover", {"title": "分组换手率"}),
        ("factor_industry_distribute", {}),
        ("ic_heatmap", {}),
    ],
)
def test_signatures_show_the_default_titles(builder, defaults):
    parameters = inspect.signature(getattr(plot, builder)).parameters.values()
    assert {p.name: p.default for p in parameters if p.default is not p.empty} == defaults


def test_figure_adds_the_sizing_keyword_and_refuses_it_twice():
    fig = plot._figure(width=600, height=300, title="t")
    assert (fig.sizing_mode, fig.width, fig.height, fig.title.text) == ("scale_width", 600, 300, "t")
    with pytest.raises(TypeError, match="sizing_mode"):
        plot._figure(sizing_mode="fixed")


def test_ensure_column_on_categorical_columns_works_on_a_copy():
    table = pd.DataFrame(
        [[1.0, 2.0]], index=pd.Index(["d"], name="date"), columns=pd.CategoricalIndex(["small", "large"])
    )
    prepared = plot._ensure_column(table)
    assert prepared is not table
    assert type(prepared.columns) is not pd.CategoricalIndex and list(prepared.columns) == ["small", "large"]
    assert prepared.index.name == "index"
    assert isinstance(table.columns, pd.CategoricalIndex) and table.index.name == "date"


def test_ensure_column_names_the_row_index_of_the_table_passed_in_only():
    table = pd.DataFrame([[1.0, 2.0]], index=pd.Index(["small"], name="bucket"), columns=pd.Index(days(2), name="date"))
    transposed = table.T
    assert plot._ensure_column(transposed) is transposed
    assert transposed.index.name == "index"
    # The transposed table's row index is the caller's column index object: it keeps its name.
    assert table.columns.name == "date"


# ------------------------------------------------------------------ every builder


def _inputs():
    rng = np.random.default_rng(3)
    dates = pd.Index(days(40), name="date")
    groups = pd.Index([1, 2, 3], name="group")  # integer labels: the builders draw their text forms
    industries = pd.Index(["银行", "医药"], name="industry")
    ic = pd.Series(rng.normal(size=40), index=dates, name="ic")
    return {
        "factor_distribute": (
            pd.DataFrame(
                rng.normal(size=(40, 8)), index=dates, columns=pd.Index(list("abcdefgh"), name="order_book_id")
            ),
        ),
        "factor_correlation": (pd.Series([1.0, 0.5, 0.2], index=[1, 2, 3]),),
        "factor_industry_distribute": (pd.DataFrame(rng.normal(size=(2, 40)), index=industries, columns=dates), "行业"),
        "factor_market_cap_distribute": (
            pd.DataFrame(rng.normal(size=(2, 40)), columns=dates, index=pd.Index(["small", "large"], name="bucket")),
            "市值",
        ),
        "ic_series": (ic,),
        "ic_heatmap": (ic,),
        "ic_histogram": (ic,),
        "ic_industry_distribute": (pd.Series([0.1, -0.1], index=industries), "IC"),
        "ic_decay": (pd.Series([0.1, 0.05], index=pd.Index([0, 1], name="decay")),),
        "quantile_factor_returns": (
            pd.DataFrame(rng.normal(size=(3, 40)), index=groups, columns=dates),
            pd.Series(rng.normal(size=40), index=dates, name="000300.XSHG"),
        ),
        "top_bottom_spread_returns": (pd.DataFrame(rng.normal(size=(3, 40)), index=groups, columns=dates),),
        "quantile_turnover": (pd.DataFrame(rng.normal(size=(3, 40)), index=groups, columns=dates),),
    }


def _assert_same(before, after):
    if isinstance(before, pd.DataFrame):
        pd.testing.assert_frame_equal(after, before)
    elif isinstance(before, pd.Series):
        pd.testing.assert_series_equal(after, before)
    else:
        assert after == before


@pytest.mark.parametrize("builder", BUILDERS)
def test_builder_leaves_everything_alone(builder, plot_market, tmp_path, monkeypatch):
    """A builder returns a figure and changes nothing: not the caller's values, labels, index names or
    series names, nothing on screen, no file, no warning."""

    def refuse(*args, **kwargs):
        raise AssertionError("a builder showed or saved its figure")

    for module in (bokeh.io, bokeh.plotting):
        monkeypatch.setattr(module, "show", refuse)
        monkeypatch.setattr(module, "save", refuse)
    monkeypatch.chdir(tmp_path)
    arguments = _inputs()[builder]
    kept = copy.deepcopy(arguments)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        fig = getattr(plot, builder)(*arguments)
    assert isinstance(fig, bokeh.plotting.figure)
    for before, after in zip(kept, arguments):
        _assert_same(before, after)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("builder", BUILDERS)
def test_common_size_and_sizing(builder, plot_market):
    fig = getattr(plot, builder)(*_inputs()[builder])
    assert (fig.width, fig.height, fig.sizing_mode) == (600, 300, "scale_width")
