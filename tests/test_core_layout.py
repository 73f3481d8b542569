"""core/common holds what the operator families share: it includes nothing from a family's folder, so
every family can build on it without a cycle."""

import pathlib
import re

CORE = pathlib.Path(__file__).resolve().parents[1] / "core"


def test_common_headers_include_only_common_headers():
    headers = sorted((CORE / "common").glob("*.hpp"))
    assert headers  # the folder was found
    outside = [
        (path.name, included)
        for path in headers
        for included in re.findall(r'^#include "(core/[^"]+)"', path.read_text(encoding="utf-8"), re.MULTILINE)
        if not included.startswith("core/common/")
    ]
    assert outside == []
