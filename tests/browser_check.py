"""Renders every analysis figure in headless Chromium and fails on a JavaScript error, an empty plot or a
title drawn as missing-glyph boxes.

One HTML page (bokeh's JavaScript inline, so no network) holds a figure of each builder of
kestrium.analysis.plot.  A probe script at the top of the page records errors (uncaught exceptions,
rejected promises, console.error), waits until bokeh has rendered every document and then measures
each figure: its size on the page, the number of drawn pixels inside its plot frame (pixels that
are neither the frame's background colour nor near white, so grid lines alone do not count) and the
characters of its title that come out as the box of a missing glyph (the titles are Chinese: without
a CJK font, such as Debian's fonts-noto-cjk, they are unreadable).
Chromium prints the page's DOM, which carries the probe's findings back.

    python3 tests/browser_check.py [--screenshot page.png] [--keep DIR]
    python3 tests/browser_check.py --page report.html [--screenshot page.png]

With --page, the same probe runs on a saved report instead (a copy of it with the probe added): it
must hold at least one figure and render all of them.

Needs /usr/bin/chromium and a CJK font (Debian: apt-get install -y chromium fonts-noto-cjk).  Exit status 0 when every figure
rendered with content and no error was recorded.
"""

import argparse
import html
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)

WINDOW_WIDTH = 1000
MIN_FRAME = (100, 50)  # css pixels: a collapsed layout gives a frame far below this
MIN_DRAWN_PIXELS = 30

PROBE = r"""<script>
(function () {
  var problems = [], warnings = [];
  function text(args) { return Array.prototype.map.call(args, String).join(' '); }
  window.addEventListener('error', function (e) { problems.push('uncaught: ' + e.message); });
  window.addEventListener('unhandledrejection', function (e) { problems.push('rejected: ' + e.reason); });
  var error = console.error, warn = console.warn;
  console.error = function () { problems.push('console.error: ' + text(arguments)); error.apply(console, arguments); };
  console.warn = function () { warnings.push(text(arguments)); warn.apply(console, arguments); };

  function drawn(view) {
    var layer = view.canvas_view.primary, canvas = layer.canvas, box = view.frame.bbox;
    var ratio = canvas.width / Math.max(1, canvas.getBoundingClientRect().width);
    var x = Math.floor(box.x * ratio), y = Math.floor(box.y * ratio);
    var w = Math.floor(box.width * ratio), h = Math.floor(box.height * ratio);
    if (w <= 0 || h <= 0) return 0;
    var data = canvas.getContext('2d').getImageData(x, y, w, h).data, counts = {}, top = null;
    for (var i = 0; i < data.length; i += 4) {
      var key = data[i] + ',' + data[i + 1] + ',' + data[i + 2];
      counts[key] = (counts[key] || 0) + 1;
      if (top === null || counts[key] > counts[top]) top = key;
    }
    var bg = top.split(',').map(Number), ink = 0;
    for (var j = 0; j < data.length; j += 4) {
      var r = data[j], g = data[j + 1], b = data[j + 2];
      var far = Math.abs(r - bg[0]) > 40 || Math.abs(g - bg[1]) > 40 || Math.abs(b - bg[2]) > 40;
      var whitish = r > 225 && g > 225 && b > 225;
      if (data[j + 3] > 0 && far && !whitish) ink++;
    }
    return ink;
  }

  // The characters of `text` that render as the missing-glyph box in `font`: each is drawn alone and
  // compared, pixel for pixel, with characters no font has (an unassigned code point, one of the
  // last private use plane), which every browser draws as the same box (or as nothing).
  function missing(text, font) {
    var canvas = document.createElement('canvas'), size = 64;
    canvas.width = canvas.height = size;
    var ctx = canvas.getContext('2d');
    function pixels(ch) {
      ctx.clearRect(0, 0, size, size);
      ctx.font = font;
      ctx.textBaseline = 'middle';
      ctx.fillStyle = '#000';
      ctx.fillText(ch, 4, size / 2);
      return Array.prototype.join.call(ctx.getImageData(0, 0, size, size).data, ',');
    }
    var boxes = ['\u0378', '\udbff\udffd'].map(pixels), found = [];
    Array.from(text).forEach(function (ch) {
      if (ch.charCodeAt(0) < 0x80 || /\s/.test(ch)) return;
      if (boxes.indexOf(pixels(ch)) >= 0 && found.indexOf(ch) < 0) found.push(ch);
    });
    return found.join('');
  }

  function report(ready) {
    var figures = [];
    if (ready) {
      Bokeh.index.all_views().forEach(function (view) {
        if (view.model.type !== 'Figure') return;
        var rect = view.el.getBoundingClientRect(), entry = {title: view.model.title.text,
          width: Math.round(rect.width), height: Math.round(rect.height),
          frame: [Math.round(view.frame.bbox.width), Math.round(view.frame.bbox.height)]};
        try { entry.drawn = drawn(view); } catch (e) { problems.push('probe: ' + e); entry.drawn = 0; }
        var title = view.model.title;
        entry.missing = missing(title.text, [title.text_font_style, title.text_font_size, title.text_font].join(' '));
        figures.push(entry);
      });
    }
    var pre = document.createElement('pre');
    pre.id = 'browser-check';
    pre.textContent = JSON.stringify({ready: ready, problems: problems, warnings: warnings, figures: figures});
    document.body.appendChild(pre);
  }

  function poll(tries) {
    var ready = !!(window.Bokeh && Bokeh.documents && Bokeh.documents.length > 0 &&
                   Bokeh.documents.every(function (d) { return d.is_idle; }));
    if (ready) { setTimeout(function () { report(true); }, 300); return; }
    if (tries > 600) { report(false); return; }
    setTimeout(function () { poll(tries + 1); }, 50);
  }
  document.addEventListener('DOMContentLoaded', function () { poll(0); });
})();
</script>"""


def build_figures():
    """One figure of each builder, from a small deterministic market (the benchmark name comes from
    the data client's fixture market)."""
    import norvane
    from kestrium.analysis import plot
    from norvane_fixtures import tiny_frames

    norvane.init_frames(**tiny_frames())
    rng = np.random.default_rng(7)
    dates = pd.bdate_range("2019-06-03", periods=300)
    factors = pd.DataFrame(rng.standard_t(4, size=(40, 50)), index=dates[:40], columns=[f"s{k:02d}" for k in range(50)])
    ic = pd.Series(rng.normal(0.03, 0.08, len(dates)), index=dates)
    groups = [f"q{k}" for k in range(5)]
    returns = pd.DataFrame(
        rng.normal(0.0005, 0.01, (5, len(dates))) + np.linspace(0.002, -0.002, 5)[:, None], index=groups, columns=dates
    )
    cumulative = (1 + returns).cumprod(axis=1) - 1
    benchmark = pd.Series(np.cumprod(1 + rng.normal(0.0003, 0.01, len(dates))) - 1, index=dates, name="000300.XSHG")
    industries = ["银行", "非银行金融", "医药", "电子", "计算机", "食品饮料"]
    return [
        plot.factor_distribute(factors),
        plot.factor_correlation(np.exp(-np.arange(10) / 4.0)),
        plot.factor_industry_distribute(pd.DataFrame(rng.normal(size=(6, 20)), index=industries), "行业因子均值"),
        plot.factor_market_cap_distribute(
            pd.DataFrame(
                rng.normal(size=(5, len(dates))).cumsum(axis=1), index=list(plot.MARKET_CAP_LABELS), columns=dates
            ),
            "市值分组因子值",
        ),
        plot.ic_series(ic),
        plot.ic_heatmap(ic),
        plot.ic_histogram(ic),
        plot.ic_industry_distribute(pd.Series(rng.normal(0.02, 0.05, 6), index=industries), "IC 行业分布"),
        plot.ic_decay(pd.Series(0.05 * np.exp(-np.arange(10) / 5.0), index=range(10))),
        plot.quantile_factor_returns(cumulative, benchmark),
        plot.top_bottom_spread_returns(returns),
        plot.quantile_turnover(pd.DataFrame(rng.uniform(0.2, 0.6, (5, len(dates))), index=groups, columns=dates)),
    ]


def write_page(figures, path):
    from bokeh.embed import file_html
    from bokeh.layouts import column
    from bokeh.resources import INLINE

    write_probed(file_html(column(*figures, sizing_mode="scale_width"), INLINE, "kestrium figures"), path)


def write_probed(page, path):
    with open(path, "w", encoding="utf-8") as out:
        out.write(page.replace("<head>", "<head>" + PROBE, 1))


def chromium(*args, timeout=120):
    binary = shutil.which("chromium") or "/usr/bin/chromium"
    command = [
        binary,
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--hide-scrollbars",
        "--virtual-time-budget=30000",
        *args,
    ]
    return subprocess.run(command, check=False, capture_output=True, text=True, timeout=timeout)


def check(page, expected):
    run = chromium(f"--window-size={WINDOW_WIDTH},1000", "--dump-dom", "file://" + page)
    found = re.search(r'<pre id="browser-check">(.*?)</pre>', run.stdout, re.DOTALL)
    if not found:
        return [f"no findings in the page (chromium exit {run.returncode}): {run.stderr[-2000:]}"], None
    result = json.loads(html.unescape(found.group(1)))
    failures = list(result["problems"])
    if not result["ready"]:
        failures.append("bokeh did not finish rendering")
    if (expected is None and not result["figures"]) or (expected is not None and len(result["figures"]) != expected):
        failures.append(f"{len(result['figures'])} figures rendered, {expected or 'at least one'} expected")
    for fig in result["figures"]:
        if fig["frame"][0] < MIN_FRAME[0] or fig["frame"][1] < MIN_FRAME[1]:
            failures.append(f"{fig['title']}: plot frame {fig['frame']} collapsed")
        elif fig["drawn"] < MIN_DRAWN_PIXELS:
            failures.append(f"{fig['title']}: empty plot ({fig['drawn']} drawn pixels)")
        if fig["missing"]:
            failures.append(
                f"{fig['title']}: {fig['missing']!r} drawn as missing-glyph boxes (no CJK font: apt-get install fonts-noto-cjk)"
            )
    return failures, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--screenshot", help="also save a screenshot of the whole page to this PNG file")
    parser.add_argument("--keep", help="keep the HTML page in this directory")
    parser.add_argument("--page", help="check this saved HTML report instead of the built-in figures")
    options = parser.parse_args()

    started = time.perf_counter()
    work = tempfile.mkdtemp(prefix="kestrium-browser-")
    try:
        page = os.path.join(options.keep or work, "figures.html")
        if options.page:
            with open(options.page, encoding="utf-8") as saved:
                write_probed(saved.read(), page)
            expected = None
        else:
            figures = build_figures()
            write_page(figures, page)
            expected = len(figures)
        failures, result = check(page, expected)
        if result:
            for fig in result["figures"]:
                (frame_width, frame_height), drawn = fig["frame"], fig["drawn"]
                print(
                    f"{fig['title']:<32} {fig['width']:4}x{fig['height']:<4} "
                    f"frame {frame_width:4}x{frame_height:<4} drawn {drawn:6}"
                )
            for warning in result["warnings"]:
                print("warning:", warning)
        if options.screenshot:
            # The figures keep their aspect ratio (2:1) across the window's width.
            height = len(result["figures"] if result else []) * (WINDOW_WIDTH // 2 + 40) + 100
            shot = chromium(
                f"--window-size={WINDOW_WIDTH},{height}",
                "--screenshot=" + os.path.abspath(options.screenshot),
                "file://" + page,
            )
            if shot.returncode != 0 or not os.path.exists(options.screenshot):
                failures.append("screenshot failed: " + shot.stderr[-2000:])
    finally:
        shutil.rmtree(work, ignore_errors=True)
    elapsed = time.perf_counter() - started
    for failure in failures:
        print("FAIL:", failure)
    print(f"browser check {'failed' if failures else 'passed'} in {elapsed:.1f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
