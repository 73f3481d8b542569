"""The factor distribution figures: per-date box plots, autocorrelation bars, industry means and
market-cap bucket lines."""

import math

import numpy as np
import pandas as pd
import pytest
from bokeh.models import FactorRange, HoverTool, Range1d
from bokeh.palettes import Set1_5

from kestrium.analysis import plot
from plot_models import DAY_MS, data, days, legend_labels, renderers, tooltips

# ------------------------------------------------------------------ factor_distribute


def box_plot(factors):
    fig = plot.factor_distribute(factors)
    source = data(renderers(fig, "VBar")[0])
    (dots,) = renderers(fig, "Scatter")
    return fig, source, list(data(dots)["x"]), list(data(dots)["y"])


def reference_boxes(factors):
    """Quartiles by numpy's linear interpolation, fences at 1.5 interquartile ranges, and the values
    strictly beyond them, date by date and within a date in column order."""
    stats, xs, ys = [], [], []
    for date, row in factors.iterrows():
        values = row.to_numpy(dtype=float)
        values = values[~np.isnan(values)]
        if len(values) == 0:
            stats.append([np.nan] * 5)
            continue
        q1, q2, q3 = np.percentile(values, [25, 50, 75])
        upper, lower = q3 + 1.5 * (q3 - q1), q1 - 1.5 * (q3 - q1)
        stats.append([upper, lower, q1, q2, q3])
        for value in values:
            if value > upper or value < lower:
                xs.append(date)
                ys.append(value)
    return np.array(stats), xs, ys


@pytest.mark.parametrize(
    "values, boxes, outliers",
    [
        ([1, 2, 3, 4, 100], [7, -1, 2, 3, 4], [100]),
        ([1, 2, 3, 4], [5.5, -0.5, 1.75, 2.5, 3.25], []),
        ([1, 2, 3, 4, 7], [7, -1, 2, 3, 4], []),  # on the fence: no outlier
        ([np.nan, np.nan], [np.nan] * 5, []),  # a date without values: no box
    ],
)
def test_one_date_box(values, boxes, outliers):
    factors = pd.DataFrame([values], index=days(1), dtype=float)
    _, source, xs, ys = box_plot(factors)
    got = [source[name][0] for name in ["upper", "lower", "q1", "q2", "q3"]]
    np.testing.assert_array_equal(got, boxes)
    assert ys == outliers and xs == [factors.index[0]] * len(outliers)


def test_boxes_and_outliers_against_a_reference():
    rng = np.random.default_rng(5)
    values = rng.normal(size=(12, 30))
    values[rng.random(values.shape) < 0.1] = np.nan
    values[2, [3, 7, 20]] = [9.0, -8.0, 12.0]  # three outliers on one date
    values[6, :] = np.nan
    factors = pd.DataFrame(values, index=days(12))
    _, source, xs, ys = box_plot(factors)
    stats, ref_x, ref_y = reference_boxes(factors)
    for k, name in enumerate(["upper", "lower", "q1", "q2", "q3"]):
        np.testing.assert_allclose(source[name], stats[:, k], rtol=1e-14)
    assert xs == ref_x and ys == ref_y
    assert xs.count(factors.index[2]) >= 3
    assert list(source) == ["index", "upper", "lower", "q1", "q2", "q3"] and list(source["index"]) == list(
        factors.index
    )


def test_box_glyphs_widths_and_look():
    fig = plot.factor_distribute(pd.DataFrame(np.arange(30.0).reshape(10, 3), index=days(10)))
    segments, boxes, caps = renderers(fig, "Segment"), renderers(fig, "VBar"), renderers(fig, "Rect")
    assert [(s.glyph.y0, s.glyph.y1) for s in segments] == [("upper", "q3"), ("lower", "q1")]
    assert [(b.glyph.bottom, b.glyph.top, b.glyph.fill_color) for b in boxes] == [
        ("q2", "q3", "#E08E79"),
        ("q1", "q2", "#3B8686"),
    ]
    assert [c.glyph.y for c in caps] == ["lower", "upper"]
    assert boxes[0].glyph.width == pytest.approx(0.63 * DAY_MS)
    assert caps[0].glyph.width == pytest.approx(0.315 * DAY_MS) and caps[0].glyph.height == 0.01
    (dots,) = renderers(fig, "Scatter")
    assert (dots.glyph.marker, dots.glyph.size, dots.glyph.fill_color, dots.glyph.fill_alpha) == (
        "circle",
        6,
        "#F38630",
        0.6,
    )
    assert fig.select_one(HoverTool) is None and fig.title.text == "因子分布箱形图"
    assert [g.grid_line_width for g in fig.grid] == [2, 2]
    assert (fig.background_fill_color, fig.ygrid[0].grid_line_color, fig.xgrid[0].grid_line_color) == (
        "#EFE8E2",
        "white",
        "#e5e5e5",
    )
    single = plot.factor_distribute(pd.DataFrame([[1.0, 2.0]], index=days(1)))
    assert renderers(single, "VBar")[0].glyph.width == 0 and renderers(single, "Rect")[0].glyph.width == 0


@pytest.mark.parametrize(
    "factors, error",
    [
        (pd.DataFrame(columns=["a"], index=pd.DatetimeIndex([]), dtype=float), IndexError),
        (pd.DataFrame([[1.0], [2.0]], index=[1, 2]), (AttributeError, TypeError)),
    ],
)
def test_box_plot_refuses_tables_without_a_date_span(factors, error):
    with pytest.raises(error):
        plot.factor_distribute(factors)


# ------------------------------------------------------------------ factor_correlation


@pytest.mark.parametrize(
    "corr, lags",
    [
        ([], []),
        (pd.Series([1.0, 0.6, 0.3, 0.1, -0.2], index=[1, 2, 3, 4, 5]), [0, 1, 2, 3, 4]),
        (np.array([1.0, 0.5]), [0, 1]),
    ],
)
def test_correlation_bars_stand_at_their_lags(corr, lags):
    fig = plot.factor_correlation(corr)
    (bars,) = renderers(fig)
    assert list(data(bars)["index"]) == lags
    np.testing.assert_array_equal(data(bars)["correlation"], np.asarray(corr, dtype=float))
    assert isinstance(fig.y_range, Range1d) and (fig.y_range.start, fig.y_range.end) == (0, 1.1)
    assert (bars.glyph.fill_color, bars.glyph.width, bars.glyph.fill_alpha) == ("#3B8686", 0.5, 0.7)
    assert tooltips(fig) == [("滞后期数", "@index"), ("自相关系数", "@correlation")]
    assert fig.title.text == "因子自相关性"


def test_correlation_needs_a_length():
    with pytest.raises(TypeError):
        plot.factor_correlation(0.5)


# ------------------------------------------------------------------ factor_industry_distribute


def test_industry_means_as_bars_at_their_category():
    distribute = pd.DataFrame(
        [[1.0, 3.0, np.nan], [np.nan, np.nan, np.nan], [-1.0, 0.0, 1.0]],
        index=["银行", "医药", "电子"],
        columns=days(3),
    )
    fig = plot.factor_industry_distribute(distribute, title="行业因子")
    (bars,) = renderers(fig)
    assert isinstance(fig.x_range, FactorRange) and list(fig.x_range.factors) == ["银行", "医药", "电子"]
    assert bars.glyph.x == "industry" and list(data(bars)["industry"]) == ["银行", "医药", "电子"]
    np.testing.assert_array_equal(data(bars)["value"], [2.0, np.nan, 0.0])
    assert (bars.glyph.fill_color, bars.glyph.width) == ("firebrick", 0.4)
    assert fig.xaxis[0].major_label_orientation == pytest.approx(math.pi / 2)
    assert tooltips(fig) == [("申万一级", "@industry"), ("因子值", "@value{0.0000}")]
    assert (fig.title.text, fig.xgrid[0].grid_line_color, fig.ygrid[0].grid_line_color) == (
        "行业因子",
        "#e5e5e5",
        "white",
    )

    empty = plot.factor_industry_distribute(pd.DataFrame(columns=days(2), dtype=float), "空")
    assert list(empty.x_range.factors) == [] and len(data(renderers(empty)[0])["value"]) == 0
    with pytest.raises(TypeError):
        plot.factor_industry_distribute(distribute)


# ------------------------------------------------------------------ factor_market_cap_distribute


@pytest.mark.parametrize("order", [list(plot.MARKET_CAP_LABELS), list(reversed(plot.MARKET_CAP_LABELS))])
def test_market_cap_lines_coloured_by_row_position(order):
    table = pd.DataFrame(np.arange(15.0).reshape(5, 3), index=order, columns=days(3))
    fig = plot.factor_market_cap_distribute(table, "市值分布")
    lines = renderers(fig, "Line")
    assert [r.glyph.y for r in lines] == order
    assert legend_labels(fig) == [plot.MARKET_CAP_LABELS[key] for key in order]
    assert [r.glyph.line_color for r in lines] == list(Set1_5)
    assert tooltips(fig) == [("日期", "@index{%Y-%m-%d}")] + [
        (plot.MARKET_CAP_LABELS[key], f"@{key}{{0.0000}}") for key in order
    ]
    source = data(lines[0])
    assert list(source["index"]) == list(table.columns)
    np.testing.assert_array_equal(source[order[1]], table.iloc[1].to_numpy())
    assert fig.select_one(HoverTool).formatters == {"@index": "datetime"}
    assert (fig.xgrid[0].grid_line_color, fig.legend[0].location, fig.xaxis[0].formatter.months) == (
        "white",
        "top_left",
        "%Y-%m",
    )


def test_market_cap_categorical_buckets_and_an_empty_table():
    table = pd.DataFrame([[1.0, 2.0]], index=pd.CategoricalIndex(["medium"]), columns=days(2))
    fig = plot.factor_market_cap_distribute(table, "t")
    assert legend_labels(fig) == ["中型"] and list(data(renderers(fig)[0])) == ["index", "medium"]
    empty = plot.factor_market_cap_distribute(pd.DataFrame(columns=days(2), dtype=float), "t")
    assert renderers(empty) == [] and tooltips(empty) == [("日期", "@index{%Y-%m-%d}")]


@pytest.mark.parametrize("labels, error", [(["small", "tiny"], KeyError), (["small", "small"], ValueError)])
def test_market_cap_refuses_unknown_or_repeated_buckets(labels, error):
    with pytest.raises(error):
        plot.factor_market_cap_distribute(pd.DataFrame(0.0, index=labels, columns=days(2)), "t")
