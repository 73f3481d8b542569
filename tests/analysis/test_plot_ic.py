"""The IC figures: series with its rolling mean, decay, industry bars, the monthly heat map and the
histogram with its fitted normal curve."""

import datetime
import itertools
import math
import warnings

import numpy as np
import pandas as pd
import pytest
from bokeh.models import ColorBar, FactorRange, HoverTool, Span
from scipy import stats

from kestrium.analysis import plot
from plot_models import DAY_MS, data, days, legend_labels, renderers, tooltips


def assert_look(fig, white_x_grid):
    assert fig.background_fill_color == "#EFE8E2"
    assert fig.ygrid[0].grid_line_color == "white"
    assert (fig.xgrid[0].grid_line_color == "white") is white_x_grid
    assert fig.title.text_font_size == "12pt"


# ------------------------------------------------------------------ ic_series


def test_ic_series_bars_rolling_line_hover_and_look():
    series = pd.Series(np.linspace(-0.1, 0.2, 20), index=days(20))
    fig = plot.ic_series(series)
    bars, line = renderers(fig)
    assert (type(bars.glyph).__name__, type(line.glyph).__name__) == ("VBar", "Line")
    assert (bars.glyph.x, bars.glyph.top, bars.glyph.bottom) == ("date", "value", 0)
    source = data(bars)
    assert line.data_source is bars.data_source
    assert list(source) == ["date", "value", "rolling"]
    np.testing.assert_array_equal(source["value"], series.to_numpy())
    rolling = source["rolling"]
    assert np.isnan(rolling[:11]).all()
    np.testing.assert_allclose(rolling[11:], series.rolling(12).mean().to_numpy()[11:])
    assert (line.glyph.line_color, line.glyph.line_width) == ("firebrick", 2)
    assert legend_labels(fig) == ["IC", "滚动IC(n=12)"]
    assert tooltips(fig) == [("日期", "@date{%Y-%m-%d}"), ("IC", "@value{0.0000}"), ("滚动IC", "@rolling{0.0000}")]
    assert fig.select_one(HoverTool).formatters == {"@date": "datetime"}
    assert fig.title.text == "IC 变化图"
    assert fig.xaxis[0].formatter.months == "%Y-%m"
    assert (fig.legend[0].location, fig.legend[0].background_fill_alpha) == ("top_left", 0.4)
    assert_look(fig, white_x_grid=True)


@pytest.mark.parametrize("rolling", [None, 0, False])
def test_ic_series_without_rolling(rolling):
    fig = plot.ic_series(pd.Series([0.1, 0.2, 0.3], index=days(3)), "IC 变化图 - 5", rolling)
    assert len(renderers(fig)) == 1
    assert "rolling" not in data(renderers(fig)[0])
    assert legend_labels(fig) == ["IC"]
    assert tooltips(fig) == [("日期", "@date{%Y-%m-%d}"), ("IC", "@value{0.0000}")]
    assert fig.title.text == "IC 变化图 - 5"


def test_ic_series_window_longer_than_series_and_missing_values():
    short = plot.ic_series(pd.Series([0.1] * 5, index=days(5)))
    assert np.isnan(data(renderers(short)[0])["rolling"]).all()
    assert legend_labels(short) == ["IC", "滚动IC(n=12)"] and len(tooltips(short)) == 3

    values = np.arange(10.0)
    values[4] = np.nan
    gapped = plot.ic_series(pd.Series(values, index=days(10)), rolling=3)
    rolling = data(renderers(gapped)[0])["rolling"]
    # The missing value leaves a gap of `rolling` means from its date on.
    assert np.isnan(rolling[[0, 1, 4, 5, 6]]).all() and not np.isnan(rolling[[2, 3, 7, 8, 9]]).any()


@pytest.mark.parametrize("n, width_in_days", [(10, 0.72), (1, 0.0)])
def test_ic_series_bar_width(n, width_in_days):
    fig = plot.ic_series(pd.Series(np.ones(n), index=days(n)), rolling=None)
    assert renderers(fig)[0].glyph.width == pytest.approx(width_in_days * DAY_MS)


@pytest.mark.parametrize(
    "series, error",
    [
        (pd.Series([], dtype=float, index=pd.DatetimeIndex([])), IndexError),
        (pd.Series([0.1, 0.2], index=[1, 2]), (AttributeError, TypeError)),
    ],
)
def test_ic_series_refuses_what_has_no_date_span(series, error):
    with pytest.raises(error):
        plot.ic_series(series)


def test_ic_series_refuses_a_bad_window():
    with pytest.raises(ValueError):
        plot.ic_series(pd.Series([0.1, 0.2], index=days(2)), rolling=-1)


# ------------------------------------------------------------------ ic_decay


@pytest.mark.parametrize(
    "lags, periods",
    [
        ([0, 1, 2, 3, 4], [1, 2, 3, 4, 5]),
        (list(range(1, 20)), list(range(2, 21))),
        ([0, 2, 5], [1, 3, 6]),
        ([], []),
    ],
)
def test_ic_decay_draws_lag_k_at_k_plus_one(lags, periods):
    decay = pd.Series(np.linspace(0.1, 0.0, len(lags)), index=pd.Index(lags, dtype="int64"))
    fig = plot.ic_decay(decay)
    (bars,) = renderers(fig)
    assert list(data(bars)["period"]) == periods
    np.testing.assert_array_equal(data(bars)["value"], decay.to_numpy())
    assert (bars.glyph.x, bars.glyph.top, bars.glyph.width, bars.glyph.fill_color) == ("period", "value", 0.5, "purple")
    assert tooltips(fig) == [("滞后期数", "@period"), ("衰减率", "@value{0.0000}")]
    assert fig.title.text == "IC衰减率" and legend_labels(fig) == []
    assert_look(fig, white_x_grid=False)


# ------------------------------------------------------------------ ic_industry_distribute


def test_ic_industry_bars_stand_at_their_category():
    ic = pd.Series([0.05, np.nan, -0.02], index=["银行", "医药", "电子"])
    fig = plot.ic_industry_distribute(ic, "IC行业分布 - 1")
    (bars,) = renderers(fig)
    assert isinstance(fig.x_range, FactorRange) and list(fig.x_range.factors) == ["银行", "医药", "电子"]
    # Placed by category name: bokeh would centre numeric positions 1..n on category boundaries.
    assert bars.glyph.x == "industry" and list(data(bars)["industry"]) == ["银行", "医药", "电子"]
    np.testing.assert_array_equal(data(bars)["value"], [0.05, np.nan, -0.02])
    assert (bars.glyph.fill_color, bars.glyph.width, bars.glyph.fill_alpha) == ("firebrick", 0.4, 0.7)
    assert fig.xaxis[0].major_label_orientation == pytest.approx(math.pi / 2)
    assert tooltips(fig) == [("申万一级", "@industry"), ("IC", "@value{0.0000}")]
    assert fig.title.text == "IC行业分布 - 1"
    assert_look(fig, white_x_grid=True)


def test_ic_industry_labels_that_are_no_text():
    empty = plot.ic_industry_distribute(pd.Series([], dtype=float, index=pd.Index([], dtype=object)), "IC")
    assert isinstance(empty.x_range, FactorRange) and list(empty.x_range.factors) == []
    # Numbers are drawn as category names (two numbers as a list would make a numeric range).
    numbered = plot.ic_industry_distribute(pd.Series([0.1, 0.2], index=[1, 2]), "IC")
    assert list(numbered.x_range.factors) == ["1", "2"]
    with pytest.raises(ValueError, match="more than once"):
        plot.ic_industry_distribute(pd.Series([0.1, 0.2], index=[1, "1"]), "IC")
    with pytest.raises(TypeError):
        plot.ic_industry_distribute(pd.Series([0.1], index=["银行"]))


# ------------------------------------------------------------------ ic_heatmap


def heatmap_cells(fig):
    (cells,) = renderers(fig, "Rect")
    return list(zip(data(cells)["year"], data(cells)["month"], data(cells)["ic"]))


def test_ic_heatmap_cells_ranges_colour_bar_and_hover():
    index = pd.DatetimeIndex(["2019-10-08", "2019-10-20", "2020-01-06", "2020-02-03", "2020-02-04"])
    fig = plot.ic_heatmap(pd.Series([0.01, 0.03, -0.02, 0.05, np.nan], index=index))
    assert heatmap_cells(fig) == [("2019", "10", pytest.approx(0.02)), ("2020", "1", -0.02), ("2020", "2", 0.05)]
    assert list(fig.x_range.factors) == ["1", "2", "10"]  # numeric order; absent months are no factor
    assert list(fig.y_range.factors) == ["2019", "2020"]
    assert fig.title.text == "IC 热度图 (2019-2020)"
    (cells,) = renderers(fig, "Rect")
    assert (cells.glyph.x, cells.glyph.y, cells.glyph.width, cells.glyph.height) == ("month", "year", 1, 1)
    mapper = cells.glyph.fill_color.transform
    assert cells.glyph.fill_color.field == "ic" and list(mapper.palette) == plot.HEATMAP_COLORS
    (bar,) = fig.select(type=ColorBar)
    assert bar in fig.right and bar.color_mapper is mapper
    assert bar.ticker.desired_num_ticks == 11
    # Mean IC values are shown as they are: 0.05 reads 0.05 on the scale, as in the hover.
    assert bar.formatter.format == "%.2f"
    assert (bar.label_standoff, bar.major_label_text_font_size, bar.border_line_color) == (6, "5pt", None)
    assert tooltips(fig) == [("日期", "@year年@month月"), ("IC值", "@ic{0.00}")]
    assert fig.toolbar_location == "above" and fig.xaxis[0].major_label_text_font_size == "10pt"


def test_ic_heatmap_groups_by_calendar_month_whatever_the_time_of_day():
    index = pd.DatetimeIndex(["2020-03-02 09:30", "2020-03-02 15:00", "2020-03-31 10:00"])
    fig = plot.ic_heatmap(pd.Series([0.01, 0.02, 0.06], index=index))
    assert heatmap_cells(fig) == [("2020", "3", pytest.approx(0.03))]
    assert fig.title.text == "IC 热度图 (2020-2020)"


def test_ic_heatmap_on_plain_dates_and_empty_months():
    index = [datetime.date(2021, 5, 4), datetime.date(2021, 5, 5), datetime.date(2021, 12, 1)]
    cells = heatmap_cells(plot.ic_heatmap(pd.Series([np.nan, np.nan, 0.1], index=index)))
    assert [(y, m) for y, m, _ in cells] == [("2021", "5"), ("2021", "12")]
    assert np.isnan(cells[0][2]) and cells[1][2] == 0.1


@pytest.mark.parametrize(
    "series, error",
    [
        (pd.Series([], dtype=float, index=pd.DatetimeIndex([])), IndexError),
        (pd.Series([0.1], index=[3]), AttributeError),
    ],
)
def test_ic_heatmap_refuses(series, error):
    with pytest.raises(error):
        plot.ic_heatmap(series)


# ------------------------------------------------------------------ ic_histogram


def test_ic_histogram_against_numpy_and_scipy():
    rng = np.random.default_rng(11)
    values = rng.normal(0.02, 0.1, 200)
    values[[3, 50]] = np.nan
    series = pd.Series(values, index=days(200))
    fig = plot.ic_histogram(series)
    mu, sigma = series.mean(), series.std()
    hist, edges = np.histogram(values[~np.isnan(values)], bins="auto", density=True)

    bars, curve = renderers(fig)
    bar_data = data(bars)
    np.testing.assert_array_equal(bar_data["hist"], hist)
    np.testing.assert_array_equal(bar_data["left"], edges[:-1])
    np.testing.assert_array_equal(bar_data["right"], edges[1:])
    np.testing.assert_array_equal(bar_data["bottom"], np.zeros(len(hist)))
    assert list(bar_data["interval"]) == [
        (round(float(a), 3), round(float(b), 3)) for a, b in itertools.pairwise(edges)
    ]
    np.testing.assert_allclose(bar_data["point"], stats.norm.pdf((edges[:-1] + edges[1:]) / 2, mu, sigma), rtol=1e-12)
    grid = np.linspace(np.nanmin(values) - 0.05, np.nanmax(values) + 0.05, 1000)
    np.testing.assert_array_equal(data(curve)["x"], grid)
    np.testing.assert_allclose(data(curve)["pdf"], stats.norm.pdf(grid, mu, sigma), rtol=1e-12)

    assert (bars.glyph.top, bars.glyph.bottom, bars.glyph.left, bars.glyph.right) == ("hist", "bottom", "left", "right")
    assert (bars.glyph.fill_color, bars.glyph.line_color) == ("#fc8d59", "firebrick")
    assert (curve.glyph.line_color, curve.glyph.line_width, curve.glyph.line_alpha) == ("purple", 2, 0.7)
    assert fig.title.text == f"IC频率分布图(mu={mu:.2f}, sigma={sigma:.2f})"
    (span,) = fig.select(type=Span)
    assert (span.name, span.location, span.dimension, span.line_dash) == ("mean_ic_data", mu, "height", [6])
    hover = fig.select_one(HoverTool)
    assert hover.tooltips == [("IC", "(@interval)"), ("PDF", "@point{0.000}"), ("频率", "@hist")]
    # bokeh's default tools and the histogram's own hover tool.
    assert {type(t).__name__ for t in fig.tools} == {
        "PanTool",
        "WheelZoomTool",
        "BoxZoomTool",
        "SaveTool",
        "ResetTool",
        "HelpTool",
        "HoverTool",
    }
    assert_look(fig, white_x_grid=False)


@pytest.mark.parametrize(
    "values, title, mean_line",
    [
        ([], "IC频率分布图(mu=nan, sigma=nan)", None),
        ([np.nan, np.nan], "IC频率分布图(mu=nan, sigma=nan)", None),
        ([0.04], "IC频率分布图(mu=0.04, sigma=nan)", 0.04),
        ([0.03, 0.03, 0.03], "IC频率分布图(mu=0.03, sigma=0.00)", 0.03),  # sigma 0: the density is 0 / 0
    ],
)
def test_ic_histogram_of_too_few_values(values, title, mean_line):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        fig = plot.ic_histogram(pd.Series(values, dtype=float))
    assert fig.title.text == title
    assert np.isnan(data(renderers(fig)[1])["pdf"]).all()
    assert [s.location for s in fig.select(type=Span)] == ([] if mean_line is None else [mean_line])


def test_ic_histogram_refuses_infinite_values():
    with pytest.raises(ValueError):
        plot.ic_histogram(pd.Series([0.1, np.inf, 0.2]))
