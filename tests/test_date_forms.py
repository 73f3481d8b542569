"""Every entry point reads a date argument the same way: each accepted form stands for its day (a time
of day included), and texts the data client does not read, such as day-first ones, are refused with
a ValueError naming the value."""

import numpy as np
import pandas as pd
import pytest

import appraisal_fakes
import exposure_fakes
import kestrium.analysis
import kestrium.engine_v2
import norvane
from kestrium import Factor
from kestrium.analysis import appraisal
from kestrium.analysis.almanac import AnalysisDataSource
from kestrium.engine_v2.evaluator import execute_factor
from kestrium.func import REF
from kestrium.notebook import exposure
from norvane_fixtures import A, tiny_frames

GOOD = {
    "text": lambda d: d.strftime("%Y-%m-%d"),
    "digits": lambda d: d.strftime("%Y%m%d"),
    "int": lambda d: int(d.strftime("%Y%m%d")),
    "numpy int": lambda d: np.int64(d.strftime("%Y%m%d")),
    "text with a time": lambda d: f"{d:%Y-%m-%d} 15:00",
    "date": lambda d: d.date(),
    "datetime with a time": lambda d: d.to_pydatetime().replace(hour=15, minute=30),
    "Timestamp with a time": lambda d: d + pd.Timedelta(hours=15),
    "datetime64": lambda d: np.datetime64(d.date()),
}

BAD = {
    "day first": lambda d: d.strftime("%d-%m-%Y"),
    "slashes": lambda d: f"{d.month}/{d.day}/{d.year}",
    "a word": lambda d: "not a date",
    "a bool": lambda d: True,
    "no such day": lambda d: int(d.strftime("%Y0230")),
}


def read_by_the_engine(request):
    market = request.getfixturevalue("fake_market")
    ids = request.getfixturevalue("fake_ids")
    day, end = market.dates[5], market.dates[10]
    return day, lambda value: execute_factor(REF(Factor("close"), 2), ids, value, end).index[0]


def read_by_the_data_source(request):
    norvane.init_frames(today="2020-01-15", **tiny_frames())
    day = pd.Timestamp("2020-01-09")

    def read(value):
        with norvane.recording() as calls:
            AnalysisDataSource().get_industry_tag([A], value)
        return calls[0].kwargs["date"]

    return day, read


def read_by_the_one_call_analysis(request):
    request.getfixturevalue("monkeypatch")
    norvane.init_frames(
        instruments=appraisal_fakes.instruments(),
        calendar=pd.DataFrame({"date": appraisal_fakes.CAL}),
        today="2020-08-31",
    )
    table = appraisal_fakes.factor_table(dates=appraisal_fakes.CAL[:12])
    day = appraisal_fakes.CAL[3]

    def read(value):
        return appraisal.factor_analysis(
            table, appraisal_fakes.FakeSource(), 1, start_date=value, include_new=True
        ).ic.index[0]

    return day, read


def read_by_the_notebook(request):
    monkeypatch = request.getfixturevalue("monkeypatch")
    days = exposure_fakes.DAYS
    monkeypatch.setattr(exposure, "_almanac", exposure_fakes.FakeSource(exposure_fakes.STOCKS))
    monkeypatch.setattr(
        kestrium.engine_v2, "execute_factor", lambda f, ids, *args, **kw: pd.DataFrame(1.0, index=days, columns=ids)
    )
    seen = []
    monkeypatch.setattr(kestrium.analysis, "factor_analysis", lambda *a, **kw: seen.append(kw), raising=False)

    def read(value):
        exposure.factor_analysis(Factor("close"), 1, start_date=value, end_date=days[9])
        return exposure._almanac.calls[0][1]  # the first trading day asked for

    return days[3], read


ENTRY_POINTS = {
    "execute_factor": read_by_the_engine,
    "AnalysisDataSource": read_by_the_data_source,
    "appraisal.factor_analysis": read_by_the_one_call_analysis,
    "notebook factor_analysis": read_by_the_notebook,
}


@pytest.fixture(params=list(ENTRY_POINTS))
def entry(request):
    return ENTRY_POINTS[request.param](request)


@pytest.mark.parametrize("form", list(GOOD))
def test_every_accepted_form_stands_for_its_day(entry, form):
    day, read = entry
    assert read(GOOD[form](day)) == day


@pytest.mark.parametrize("form", list(BAD))
def test_other_forms_are_refused_naming_the_value(entry, form):
    day, read = entry
    value = BAD[form](day)
    with pytest.raises(ValueError, match="invalid date") as caught:
        read(value)
    assert repr(value) in str(caught.value)
