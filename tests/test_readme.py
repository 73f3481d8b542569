"""The README's quick start runs as written and prints what the README shows."""

import pathlib
import re

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def test_quick_start_runs_and_prints_what_the_readme_shows(capsys):
    text = README.read_text(encoding="utf-8")
    code = re.search(r"```python\n(.*?)```", text, re.S).group(1)
    shown = re.search(r"```python\n.*?```\s*```\n(.*?)```", text, re.S).group(1)
    namespace = {}
    exec(compile(code, str(README), "exec"), namespace)
    printed = capsys.readouterr().out
    assert shown in printed
    table = namespace["table"]
    assert list(table.columns) == namespace["members"]
    values = table.stack().dropna()
    assert values.between(0, 1).all() and values.std() > 0.2  # a spread, not a constant


def test_the_demo_runs_every_line_of_the_quick_start():
    """`make demo` is the README's quick start: each of its code lines stands in the demo, in order."""
    text = README.read_text(encoding="utf-8")
    demo = (README.parent / "examples" / "quickstart.py").read_text(encoding="utf-8")
    demo_lines = [line.split("  # noqa")[0].rstrip() for line in demo.splitlines()]
    position = 0
    for block in re.findall(r"```python\n(.*?)```", text, re.S):
        for line in filter(None, (line.rstrip() for line in block.splitlines())):
            assert line in demo_lines[position:], line
            position = demo_lines.index(line, position) + 1
