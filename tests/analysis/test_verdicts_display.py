"""Figures and display of the analysis result objects: the uniform figure, the colour dispenser, the
figure assembly of each result, show() into a notebook or an HTML file, and the notebook probe."""

import os
import re
import subprocess
import types
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from bokeh.io import reset_output
from bokeh.models import DatetimeTickFormatter, HoverTool
from bokeh.palettes import Category20_20

import child_python
import norvane
from kestrium.analysis import verdicts
from kestrium.analysis.verdicts import (
    BaseResult,
    ColorGenerator,
    FactorReturnAnalysisResult,
    ICAnalysisResult,
    QuantileReturnAnalysisResult,
)

ROOT = Path(__file__).resolve().parents[2]
BUILDERS = ["ic_series", "ic_industry_distribute", "ic_decay", "quantile_turnover", "quantile_factor_returns"]


def dates(n):
    return pd.date_range("2021-01-04", periods=n, freq="B", name="datetime")


@pytest.fixture
def built(monkeypatch):
    """Replaces the figure builders by recorders: each call is kept as (builder, data copy, keywords)."""
    calls = []

    def recorder(builder):
        def build(data, **keywords):
            calls.append((builder, data.copy(), keywords))
            return (builder, keywords.get("title"))

        return build

    for builder in BUILDERS:
        monkeypatch.setattr(verdicts, builder, recorder(builder))
    return calls


@pytest.fixture
def display_events(monkeypatch):
    """Replaces bokeh's output switches, layout and show by recorders."""
    events = []
    monkeypatch.setattr(verdicts, "output_file", lambda name, **kwargs: events.append(("output_file", name)))
    monkeypatch.setattr(verdicts, "output_notebook", lambda: events.append(("output_notebook",)))
    monkeypatch.setattr(
        verdicts, "layouts", types.SimpleNamespace(column=lambda figs, sizing_mode: ("column", list(figs), sizing_mode))
    )
    monkeypatch.setattr(
        verdicts, "plotting", types.SimpleNamespace(show=lambda layout: events.append(("show", layout)))
    )
    return events


@pytest.fixture
def html_dir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("BOKEH_BROWSER", "none")
    monkeypatch.delenv("BOKEH_RESOURCES", raising=False)
    yield tmp_path
    reset_output()


# ---------------------------------------------------------------- uniform figure and colours


def test_new_figure_has_the_uniform_look():
    fig = BaseResult.new_figure()
    assert (fig.width, fig.height, fig.sizing_mode) == (600, 300, "scale_width")
    assert [type(tool).__name__ for tool in fig.tools] == [
        "HoverTool",
        "SaveTool",
        "PanTool",
        "BoxZoomTool",
        "ResetTool",
        "WheelZoomTool",
    ]
    assert fig.xgrid[0].grid_line_color == "white" and fig.ygrid[0].grid_line_color == "white"
    assert fig.background_fill_color == "#EFE8E2"
    assert (fig.title.text, fig.title.text_font_size) == ("", "12pt")
    formatter = fig.xaxis[0].formatter
    assert isinstance(formatter, DatetimeTickFormatter) and formatter.months == "%Y-%m"


def test_new_figure_takes_the_callers_keywords():
    fig = BaseResult.new_figure(title="t", x_axis_type="linear", width=800, background_fill_color="red")
    assert (fig.title.text, fig.width) == ("t", 800)
    assert not isinstance(fig.xaxis[0].formatter, DatetimeTickFormatter)
    assert fig.background_fill_color == "#EFE8E2"
    with pytest.raises(TypeError):
        BaseResult.new_figure("t")


def test_colours_follow_the_palette_and_wrap_around():
    first, second = ColorGenerator(), ColorGenerator()
    colours = [first.nxt_color() for _ in range(41)]
    assert colours[:20] == list(Category20_20)
    assert colours[20:40] == list(Category20_20) and colours[40] == Category20_20[0]
    assert first.idx == 41
    assert [second.nxt_color() for _ in range(20)] == list(Category20_20)


# ---------------------------------------------------------------- IC figures


def ic_tables(periods, n_dates=6, industries=("银行", "医药"), lags=3):
    rng = np.random.default_rng(11)
    index = dates(n_dates)
    ic = pd.DataFrame(rng.normal(0, 0.1, (n_dates, len(periods))), index=index, columns=periods)
    by_industry = pd.DataFrame(
        rng.normal(0, 0.1, (len(industries), len(periods))), index=list(industries), columns=periods
    )
    decay_index = pd.MultiIndex.from_product([index, range(lags)], names=["datetime", "decay"])
    decay = pd.DataFrame(rng.normal(0, 0.1, (len(decay_index), len(periods))), index=decay_index, columns=periods)
    return ic, ic.abs() / 10, decay, by_industry


def test_ic_figures_without_the_optional_tables(built):
    ic, p_values, _, _ = ic_tables(["P_1", "P_5"])
    result = ICAnalysisResult(ic=ic, ic_p_value=p_values, ic_decay=None, ic_industry_distribute=None, name="ic")

    assert result._figs() == [("ic_series", "IC 变化图 - P_1"), ("ic_series", "IC 变化图 - P_5")]
    assert [call[2]["rolling"] for call in built] == [None, None]
    pd.testing.assert_series_equal(built[0][1], ic["P_1"])
    result._figs(rolling=12)
    assert [call[2]["rolling"] for call in built[2:]] == [12, 12]


def test_ic_figures_grouped_by_horizon(built):
    periods = ["P_1", "P_5", "P_10"]
    ic, p_values, decay, by_industry = ic_tables(periods)
    result = ICAnalysisResult(ic=ic, ic_p_value=p_values, ic_decay=decay, ic_industry_distribute=by_industry, name="ic")

    figs = result._figs()
    assert figs == [
        entry
        for p in periods
        for entry in [
            ("ic_series", f"IC 变化图 - {p}"),
            ("ic_industry_distribute", f"IC行业分布 - {p}"),
            ("ic_decay", f"IC衰减率 - {p}"),
        ]
    ]
    pd.testing.assert_series_equal(built[1][1], by_industry["P_1"])
    lag_means = built[2][1]
    assert list(lag_means.index) == [0, 1, 2]
    for lag in range(3):
        assert lag_means[lag] == pytest.approx(decay["P_1"].xs(lag, level="decay").mean())


def test_ic_show_passes_the_rolling_window_on(built, display_events):
    ic, p_values, _, _ = ic_tables(["P_1"])
    result = ICAnalysisResult(ic=ic, ic_p_value=p_values, ic_decay=None, ic_industry_distribute=None, name="ic")
    result.show(20)
    result.show(rolling=5)
    assert [call[2]["rolling"] for call in built] == [20, 5]
    assert display_events[1] == ("show", ("column", [("ic_series", "IC 变化图 - P_1")], "stretch_both"))


# ---------------------------------------------------------------- quantile return figures


def quantile_tables(n_groups, periods=("P_1", "P_5"), n_dates=4, benchmark=True):
    rng = np.random.default_rng(5)
    index = dates(n_dates)
    tags = [f"q{g}" for g in rng.permutation(np.arange(1, n_groups + 1))]  # labels in no particular order
    long_index = pd.MultiIndex.from_product([tags, index], names=["tag", "datetime"])
    turnover = pd.DataFrame(rng.uniform(size=(len(long_index), len(periods))), index=long_index, columns=list(periods))
    returns = pd.DataFrame(rng.normal(size=(len(long_index), len(periods))), index=long_index, columns=list(periods))
    spread = pd.DataFrame(rng.normal(size=(n_dates, len(periods))), index=index, columns=list(periods))
    bench = pd.Series(np.linspace(0, 0.1, n_dates), index=index, name="000300.XSHG") if benchmark else None
    return {
        "quantile_turnover": turnover,
        "quantile_returns": returns,
        "quantile_detail": object(),
        "benchmark_return": bench,
        "top_minus_bottom_returns": spread,
    }


@pytest.mark.parametrize("n_groups", [5, 12])
def test_quantile_figures_per_holding_period_in_group_order(built, monkeypatch, n_groups):
    tables = quantile_tables(n_groups)
    held = {name: table.copy() for name, table in tables.items() if isinstance(table, (pd.DataFrame, pd.Series))}
    result = QuantileReturnAnalysisResult(**tables, name="quantile")
    monkeypatch.setattr(result, "_fig_top_minus_bottom_returns", lambda: "spread")

    assert result._figs() == [
        "spread",
        ("quantile_turnover", "分组换手率 - P_1"),
        ("quantile_factor_returns", "分组累积收益分析 - P_1"),
        ("quantile_turnover", "分组换手率 - P_5"),
        ("quantile_factor_returns", "分组累积收益分析 - P_5"),
    ]
    groups = [f"q{g}" for g in range(1, n_groups + 1)]
    for _builder, table, _keywords in built:
        assert list(table.index) == groups and list(table.columns) == list(dates(4))
    turnover = built[0][1]
    assert turnover.loc["q2", dates(4)[1]] == tables["quantile_turnover"].loc[("q2", dates(4)[1]), "P_1"]
    assert (
        built[1][2]["benchmark"] is tables["benchmark_return"]
        and built[3][2]["benchmark"] is tables["benchmark_return"]
    )
    for name, table in held.items():
        assert table.equals(tables[name]) and table.index.equals(tables[name].index)


def test_quantile_figures_without_benchmark(built, monkeypatch):
    result = QuantileReturnAnalysisResult(**quantile_tables(3, benchmark=False), name="quantile")
    monkeypatch.setattr(result, "_fig_top_minus_bottom_returns", lambda: "spread")
    result._figs()
    assert [keywords["benchmark"] for builder, _, keywords in built if builder == "quantile_factor_returns"] == [
        None,
        None,
    ]


# ---------------------------------------------------------------- line figures of the return results


def spread_result():
    return QuantileReturnAnalysisResult(
        **quantile_tables(3), name="quantile"
    )._fig_top_minus_bottom_returns(), "分组多空收益率"


def factor_return_result():
    table = pd.DataFrame({"P_1": [0.01, 0.02, 0.015], "P_5": [0.0, -0.01, 0.03]}, index=dates(3))
    figs = FactorReturnAnalysisResult(factor_returns=table, name="fr")._figs()
    assert len(figs) == 1
    return figs[0], "因子收益率"


@pytest.mark.parametrize("make", [spread_result, factor_return_result])
def test_one_line_per_holding_period(make):
    fig, title = make()
    assert fig.title.text == title and fig.width == 600
    lines = [r.glyph for r in fig.renderers]
    assert [line.y for line in lines] == ["P_1", "P_5"] and all(line.x == "datetime" for line in lines)
    assert [line.line_color for line in lines] == list(Category20_20[:2])
    assert [line.line_width for line in lines] == [2, 2]
    legend = fig.legend[0]
    assert [item.label.value for item in legend.items] == ["P_1", "P_5"]
    assert (legend.location, legend.background_fill_alpha) == ("top_left", 0.4)
    hover = fig.select_one(HoverTool)
    assert hover.tooltips == [("日期", "@datetime{%Y-%m-%d}"), ("P_1", "@P_1{0.0000}"), ("P_5", "@P_5{0.0000}")]
    assert dict(hover.formatters) == {"@datetime": "datetime"}
    assert {"datetime", "P_1", "P_5"} <= set(fig.renderers[0].data_source.data)


def test_line_figure_needs_text_labels():
    table = pd.DataFrame({1: [0.01, 0.02]}, index=dates(2))
    with pytest.raises(ValueError, match="invalid keys"):  # bokeh's data source takes text column names only
        FactorReturnAnalysisResult(factor_returns=table, name="fr")._figs()


# ---------------------------------------------------------------- show


def test_show_without_figures_draws_nothing(display_events):
    assert BaseResult().show() is None
    assert BaseResult()._figs(1, a=2) is None
    assert display_events == []


class EmptyResult(BaseResult):
    def _figs(self):
        return []


@pytest.mark.parametrize(
    "notebook, output", [(False, ("output_file", "AnalysisResult.html")), (True, ("output_notebook",))]
)
def test_show_picks_the_output_by_the_notebook_flag(display_events, monkeypatch, notebook, output):
    monkeypatch.setattr(verdicts, "USE_JUPYTER_NOTEBOOK", notebook)
    EmptyResult().show()
    assert display_events == [output, ("show", ("column", [], "stretch_both"))]


def test_show_refuses_arguments_before_any_output(display_events):
    for result in [FactorReturnAnalysisResult(name="fr"), QuantileReturnAnalysisResult(name="q")]:
        with pytest.raises(TypeError):
            result.show(1)
    assert display_events == []


@pytest.mark.parametrize("name, file", [("factor_return", "factor_return.html"), (None, "None.html")])
def test_show_writes_html_named_after_the_step(html_dir, monkeypatch, name, file):
    monkeypatch.setattr(verdicts, "USE_JUPYTER_NOTEBOOK", False)
    table = pd.DataFrame({"P_1": [0.01, 0.02, 0.015]}, index=dates(3))
    result = FactorReturnAnalysisResult(factor_returns=table, name=name)
    assert result.fig_name == file
    result.show()
    assert os.listdir(html_dir) == [file]
    page = (html_dir / file).read_text(encoding="utf-8")
    assert "P_1" in page
    # bokeh's JavaScript is in the page: it opens without a network
    assert not re.search(r"<script[^>]*\bsrc=[\"']?(https?:)?//", page)


def legend_labels(fig):
    return [item.label.value for legend in fig.legend for item in legend.items]


def test_ic_result_with_the_figure_builders():
    ic, p_values, decay, by_industry = ic_tables(["P_1", "P_5"])
    result = ICAnalysisResult(ic=ic, ic_p_value=p_values, ic_decay=decay, ic_industry_distribute=by_industry, name="ic")
    figs = result._figs(rolling=3)
    assert [fig.title.text for fig in figs] == [
        title for p in ["P_1", "P_5"] for title in [f"IC 变化图 - {p}", f"IC行业分布 - {p}", f"IC衰减率 - {p}"]
    ]
    assert "滚动IC(n=3)" in legend_labels(figs[0])
    assert "滚动IC(n=12)" not in legend_labels(result._figs()[0])
    assert "滚动IC(n=3)" not in legend_labels(result._figs()[0])


def test_quantile_result_with_the_figure_builders(monkeypatch):
    monkeypatch.setattr(norvane, "instruments", lambda order_book_id: types.SimpleNamespace(symbol="沪深300"))
    tables = quantile_tables(12)
    result = QuantileReturnAnalysisResult(**tables, name="quantile")
    groups = [f"分组{g}" for g in range(1, 13)]
    for _ in range(2):  # every show labels the benchmark the same way
        figs = result._figs()
        assert [fig.title.text for fig in figs] == [
            "分组多空收益率",
            "分组换手率 - P_1",
            "分组累积收益分析 - P_1",
            "分组换手率 - P_5",
            "分组累积收益分析 - P_5",
        ]
        assert [legend_labels(fig) for fig in figs[1:]] == [groups, groups + ["基准（沪深300）"]] * 2
    assert tables["benchmark_return"].name == "000300.XSHG"


def test_show_writes_one_file_per_result(html_dir, monkeypatch):
    monkeypatch.setattr(verdicts, "USE_JUPYTER_NOTEBOOK", False)
    ic, p_values, decay, by_industry = ic_tables(["P_1", "P_5"])
    ICAnalysisResult(ic=ic, ic_p_value=p_values, ic_decay=decay, ic_industry_distribute=by_industry, name="ic").show(
        rolling=3
    )
    QuantileReturnAnalysisResult(**quantile_tables(5, benchmark=False), name="quantile").show()
    assert sorted(os.listdir(html_dir)) == ["ic.html", "quantile.html"]
    assert BaseResult.fig_name == "AnalysisResult.html"


# ---------------------------------------------------------------- notebook probe

PROBE = """
import sys, types
{setup}
import kestrium.analysis.verdicts as v
print(v.USE_JUPYTER_NOTEBOOK, hasattr(v, "IPython"))
"""


def fake_ipython(shell_module):
    return (
        "m = types.ModuleType('IPython')\n"
        f"Shell = type('Shell', (), {{'__module__': {shell_module!r}}})\n"
        "m.get_ipython = lambda: Shell()\n"
        "sys.modules['IPython'] = m"
    )


PROBE_CASES = {
    "IPython not installed": ("sys.modules['IPython'] = None", "False False"),
    "notebook kernel": (fake_ipython("ipykernel.zmqshell"), "True True"),
    "terminal shell": (fake_ipython("IPython.terminal.interactiveshell"), "False True"),
    "no get_ipython": ("sys.modules['IPython'] = types.ModuleType('IPython')", "False True"),
}


def test_notebook_probe():
    # The probe runs once at import, so every case needs an interpreter of its own; they run side by side.
    env = child_python.environment()
    runs = {
        case: subprocess.Popen(
            child_python.command(PROBE.format(setup=setup)),
            env=env,
            cwd=ROOT,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for case, (setup, _) in PROBE_CASES.items()
    }
    seen = {}
    for case, run in runs.items():
        out, err = run.communicate(timeout=120)
        assert run.returncode == 0, err
        seen[case] = out.strip().splitlines()[-1]
    assert seen == {case: expected for case, (_, expected) in PROBE_CASES.items()}
