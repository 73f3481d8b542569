"""The return figures: quantile turnover and cumulative returns (with the benchmark line) and the
top-minus-bottom spread on two y axes."""

import numpy as np
import pandas as pd
import pytest
from bokeh.models import HoverTool, LinearAxis, Range1d
from bokeh.palettes import Category20_20, Spectral6

import norvane
from kestrium.analysis import plot
from plot_models import DAY_MS, data, days, legend_labels, renderers, tooltips


@pytest.fixture
def client_calls(monkeypatch):
    """Replaces the data client's instrument lookup by a table of answers and records the calls."""
    calls = []

    def answer_with(answers):
        def instruments(order_book_id):
            calls.append(order_book_id)
            result = answers[order_book_id]
            if isinstance(result, Exception):
                raise result
            return result

        monkeypatch.setattr(norvane, "instruments", instruments)
        return calls

    return answer_with


def groups_table(labels, n=6, seed=0):
    rng = np.random.default_rng(seed)
    return pd.DataFrame(rng.normal(size=(len(labels), n)), index=labels, columns=days(n))


def line_fields(fig):
    return [r.glyph.y for r in renderers(fig, "Line")]


# ------------------------------------------------------------------ quantile_turnover / quantile_factor_returns


@pytest.mark.parametrize(
    "builder, title", [("quantile_turnover", "分组换手率"), ("quantile_factor_returns", "分组累积收益分析")]
)
def test_one_line_per_group_numbered_by_position(builder, title):
    table = groups_table(["q0", "q1", "q2", "q3", "q4"])
    fig = getattr(plot, builder)(table)
    lines = renderers(fig, "Line")
    assert line_fields(fig) == ["q0", "q1", "q2", "q3", "q4"]
    assert legend_labels(fig) == ["分组1", "分组2", "分组3", "分组4", "分组5"]
    assert [r.glyph.line_color for r in lines] == list(Category20_20[:5])
    assert all(r.glyph.x == "index" and r.glyph.line_width == 2 for r in lines)
    source = data(lines[0])
    assert list(source) == ["index", "q0", "q1", "q2", "q3", "q4"]
    assert list(source["index"]) == list(table.columns)
    np.testing.assert_array_equal(source["q3"], table.loc["q3"].to_numpy())
    assert tooltips(fig) == [("日期", "@index{%Y-%m-%d}")] + [(f"分组{k + 1}", f"@q{k}{{0.0000}}") for k in range(5)]
    assert fig.select_one(HoverTool).formatters == {"@index": "datetime"}
    assert fig.title.text == title and fig.xaxis[0].formatter.months == "%Y-%m"
    assert (fig.background_fill_color, fig.xgrid[0].grid_line_color, fig.ygrid[0].grid_line_color) == (
        "#EFE8E2",
        "white",
        "white",
    )
    assert (fig.legend[0].location, fig.legend[0].background_fill_alpha, fig.title.text_font_size) == (
        "top_left",
        0.4,
        "12pt",
    )


@pytest.mark.parametrize("builder", ["quantile_turnover", "quantile_factor_returns"])
def test_labels_are_drawn_as_text_on_a_copy(builder):
    table = groups_table([1, 2, 3])
    fig = getattr(plot, builder)(table)
    assert line_fields(fig) == ["1", "2", "3"]
    assert list(table.index) == [1, 2, 3]
    wide = plot.quantile_turnover(groups_table([f"q{k}" for k in range(21)]))
    colours = [r.glyph.line_color for r in renderers(wide, "Line")]
    assert colours[20] == colours[0] == Category20_20[0]


@pytest.mark.parametrize("labels, match", [([1, "1"], "more than once"), (["q1", "index"], "reserved")])
def test_labels_that_would_share_a_column_are_refused(labels, match):
    with pytest.raises(ValueError, match=match):
        plot.quantile_turnover(groups_table(labels))


def test_labels_that_are_no_plain_word_are_quoted_in_tooltips():
    fig = plot.quantile_turnover(groups_table(["group 1", "第2组"]))
    assert [row[1] for row in tooltips(fig)[1:]] == ["@{group 1}{0.0000}", "@{第2组}{0.0000}"]


def test_an_empty_table_draws_no_line():
    fig = plot.quantile_turnover(pd.DataFrame(index=pd.Index([], dtype=object), columns=days(3), dtype=float))
    assert renderers(fig, "Line") == [] and legend_labels(fig) == []
    assert tooltips(fig) == [("日期", "@index{%Y-%m-%d}")]


def test_benchmark_line_named_by_symbol(plot_market):
    table = groups_table(["q0", "q1", "q2", "q3", "q4"])
    benchmark = pd.Series(np.linspace(0, 0.1, 6), index=days(6), name="000300.XSHG")
    for _ in range(2):  # one series drawn for several periods keeps its name
        fig = plot.quantile_factor_returns(table, benchmark, "q")
        assert legend_labels(fig)[-1] == "基准（沪深300）"
        assert benchmark.name == "000300.XSHG"
    lines = renderers(fig, "Line")
    assert line_fields(fig)[-1] == "benchmark" and lines[-1].glyph.line_color == Category20_20[5]
    assert tooltips(fig)[-1] == ("基准", "@benchmark{0.0000}")
    np.testing.assert_array_equal(data(lines[0])["benchmark"], benchmark.to_numpy())
    assert "benchmark" not in table.index and len(table) == 5


@pytest.mark.parametrize(
    "answer, legend", [(None, "基准（000300_XSHG）"), (type("Record", (), {"symbol": "CSI 300"})(), "基准（CSI 300）")]
)
def test_benchmark_name_without_a_symbol(client_calls, answer, legend):
    calls = client_calls({"000300.XSHG": answer})
    benchmark = pd.Series([0.0, 0.01], index=days(2), name="000300.XSHG")
    fig = plot.quantile_factor_returns(groups_table(["q1", "q2"], n=2), benchmark)
    assert legend_labels(fig) == ["分组1", "分组2", legend]
    assert calls == ["000300.XSHG"]


def test_benchmark_lookup_errors_reach_the_caller(client_calls):
    client_calls({"000300.XSHG": RuntimeError("client down")})
    with pytest.raises(RuntimeError, match="client down"):
        plot.quantile_factor_returns(groups_table(["q1"]), pd.Series([0.0], index=days(1), name="000300.XSHG"))


def test_without_benchmark_every_row_is_a_group_and_the_client_is_not_asked(client_calls):
    calls = client_calls({})
    fig = plot.quantile_factor_returns(groups_table(["q1", "top", "q3"]))
    assert legend_labels(fig) == ["分组1", "分组2", "分组3"]
    assert calls == []


def test_benchmark_dates_are_matched_to_the_table(plot_market):
    table = pd.DataFrame([[0.1, 0.2]], index=["q1"], columns=pd.DatetimeIndex(["2020-01-02", "2020-01-06"]))
    benchmark = pd.Series([1.0, 2.0], index=pd.DatetimeIndex(["2020-01-03", "2020-01-06"]), name="000300.XSHG")
    source = data(renderers(plot.quantile_factor_returns(table, benchmark), "Line")[0])
    assert list(source["index"]) == list(pd.DatetimeIndex(["2020-01-02", "2020-01-03", "2020-01-06"]))
    np.testing.assert_array_equal(source["q1"], [0.1, np.nan, 0.2])
    np.testing.assert_array_equal(source["benchmark"], [np.nan, 1.0, 2.0])


def test_a_group_labelled_benchmark_is_refused_beside_a_benchmark(plot_market):
    with pytest.raises(ValueError, match="reserved"):
        plot.quantile_factor_returns(
            groups_table(["q1", "benchmark"]), pd.Series(0.0, index=days(6), name="000300.XSHG")
        )


# ------------------------------------------------------------------ top_bottom_spread_returns


def spread_figure(rows):
    rows = np.asarray(rows, dtype=float)
    return plot.top_bottom_spread_returns(pd.DataFrame(rows, columns=days(rows.shape[1])))


def ranges(fig):
    right = fig.extra_y_ranges["Cumulative Returns"]
    return (fig.y_range.start, fig.y_range.end), (right.start, right.end)


def test_spread_bars_cumulative_line_axes_and_look():
    fig = spread_figure([[0.03, 0.02], [5.0, 5.0], [0.02, 0.00]])  # the middle row is never read
    bars, line = renderers(fig)
    source = data(bars)
    assert list(source) == ["date", "diff", "cumulative"]
    np.testing.assert_allclose(source["diff"], [0.01, 0.02])
    np.testing.assert_allclose(source["cumulative"], [0.01, 0.0302])
    (left, right) = ranges(fig)
    assert left == pytest.approx((0.0, 0.022)) and right == pytest.approx((0.0, 1.1 * 0.0302))
    assert isinstance(fig.y_range, Range1d) and list(fig.extra_y_ranges) == ["Cumulative Returns"]
    (axis,) = [a for a in fig.right if isinstance(a, LinearAxis)]
    assert axis.y_range_name == "Cumulative Returns" and axis.axis_label is None
    assert (bars.glyph.x, bars.glyph.top, bars.glyph.bottom, bars.glyph.fill_color) == (
        "date",
        "diff",
        0,
        Spectral6[-1],
    )
    assert (line.y_range_name, line.glyph.y, line.glyph.line_color, line.glyph.line_width) == (
        "Cumulative Returns",
        "cumulative",
        "navy",
        2,
    )
    assert legend_labels(fig) == ["高低分组收益差值", "高低分组累积收益"]
    assert tooltips(fig) == [
        ("日期", "@date{%Y-%m-%d}"),
        ("高低分组收益差值", "@diff{0.0000}"),
        ("高低分组累积收益", "@cumulative{0.0000}"),
    ]
    assert fig.select_one(HoverTool).formatters == {"@date": "datetime"}
    assert (fig.title.text, fig.toolbar_location, fig.xaxis[0].formatter.months) == (
        "高低分组收益分析",
        "above",
        "%Y-%m",
    )
    assert (fig.background_fill_color, fig.xgrid[0].grid_line_color, fig.legend[0].location) == (
        "#EFE8E2",
        "white",
        "top_left",
    )


@pytest.mark.parametrize(
    "rows, left, right",
    [
        ([[0.01, 0.02, 0.03]], (0, 0), (0, 0)),  # one row: no spread
        ([[0.05, 0.01], [0.0, 0.0]], (0, 0.055), (0, 1.1 * (1.05 * 1.01 - 1))),  # all positive
        ([[-0.05, -0.01], [0.0, 0.0]], (-0.055, 0), (1.1 * (0.95 * 0.99 - 1), 0)),
        ([[np.nan, np.nan], [0.0, 0.0]], (0, 0), (0, 0)),  # no spread at all
    ],
)
def test_spread_ranges_include_zero(rows, left, right):
    fig = spread_figure(rows)
    assert ranges(fig) == (pytest.approx(left), pytest.approx(right))


def test_a_missing_spread_leaves_a_gap_and_compounding_goes_on():
    fig = spread_figure([[0.1, np.nan, 0.1], [0.0, 0.0, 0.0]])
    cumulative = data(renderers(fig)[0])["cumulative"]
    assert cumulative[0] == pytest.approx(0.1) and np.isnan(cumulative[1]) and cumulative[2] == pytest.approx(0.21)


@pytest.mark.parametrize("n, width_in_days", [(10, 0.63), (1, 0.0)])
def test_spread_bar_width(n, width_in_days):
    fig = spread_figure(np.ones((2, n)))
    assert renderers(fig)[0].glyph.width == pytest.approx(width_in_days * DAY_MS)


@pytest.mark.parametrize(
    "table, error",
    [
        (pd.DataFrame(columns=days(2), dtype=float), IndexError),
        (pd.DataFrame([[0.1]], index=["q1"], columns=days(1)).iloc[:, :0], IndexError),
        (pd.DataFrame([[0.1, 0.2]], columns=["a", "b"]), (TypeError, AttributeError)),
    ],
)
def test_spread_refuses_tables_without_rows_or_dates(table, error):
    with pytest.raises(error):
        plot.top_bottom_spread_returns(table)
