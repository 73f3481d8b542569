"""kestrium.analysis.appraisal: the replay of the measured dates and its figures (the kernels behind
turnover, the pooled industry samples, the IC decay and the compounded curves), through the module's
private entry points."""

import itertools

import numpy as np
import pytest

from kestrium.analysis import appraisal

NAN = np.nan


def date(
    position, stocks, group, industry=None, factor=None, column=None, returns_row=(), decay=(), flat=False, groups=2
):
    n = len(stocks)
    sizes = [sum(1 for g in group if g == k) for k in range(groups)]
    return {
        "position": position,
        "stocks": np.asarray(stocks, dtype=np.int64),
        "group": np.asarray(group, dtype=np.int32),
        "group_size": np.asarray(sizes, dtype=np.int64),
        "industry": np.asarray(industry if industry is not None else [-1] * n, dtype=np.int32),
        "factor": np.asarray(factor if factor is not None else [0.0] * n, dtype=float),
        "column": np.asarray(column if column is not None else [-1] * n, dtype=np.int64),
        "returns_row": np.asarray(returns_row, dtype=float),
        "decay": np.asarray(decay, dtype=float),
        "flat": flat,
    }


def replay(dates, names=(), instruments=8, groups=2):
    return appraisal._replay_kernel(dates, list(names), instruments, groups)


def test_turnover_against_the_previous_surviving_date():
    dates = [
        date(0, [0, 1, 2, 3], [0, 0, 1, 1]),
        # stock 1 changed group, stock 4 is new to the pool
        date(1, [0, 1, 2, 4], [0, 1, 1, 1]),
        # group 0 without members: nothing turned over
        date(2, [0, 1], [-1, 1]),
        # without spread: no groups, no turnover
        date(3, [5], [-1], flat=True),
        # only the date before counts: stock 1 was in group 1 two dates ago
        date(4, [0, 1], [0, 1]),
    ]
    out = replay(dates)
    np.testing.assert_array_equal(out["survivors"], [0, 1, 2, 3, 4])
    np.testing.assert_array_equal(out["turnover"], [[0.0, 0.0, NAN, 1.0], [2 / 3, 0.0, NAN, 1.0]])


def test_turnover_of_one_date_is_empty():
    out = replay([date(7, [0, 1], [0, 1])])
    assert out["turnover"].shape == (2, 0)
    np.testing.assert_array_equal(out["survivors"], [7])


INDUSTRY_DATES = [
    # (stock, industry, factor, return column) per member; return rows by date
    ([(0, "steel", 1.0, 0), (1, "banks", 2.0, 1), (2, None, 3.0, 2), (3, "steel", 4.0, -1)], [0.1, 0.2, 0.3]),
    ([(0, "media", 5.0, 1), (1, "steel", 6.0, 0)], [0.5, 0.6]),
]
POOLED = [("banks", [2.0], [0.2]), ("steel", [1.0, 4.0, 6.0], [0.1, NAN, 0.5]), ("media", [5.0], [0.6])]


@pytest.mark.parametrize("names", list(itertools.permutations(["steel", "banks", "media"])))
def test_industry_samples_pool_by_name_whatever_the_codes(names):
    # each date's industries in name order, members in pool order, kept in order of first appearance
    code = {name: k for k, name in enumerate(names)}
    dates = []
    for position, (members, returns_row) in enumerate(INDUSTRY_DATES):
        dates.append(
            date(
                position,
                [m[0] for m in members],
                [-1] * len(members),
                industry=[-1 if m[1] is None else code[m[1]] for m in members],
                factor=[m[2] for m in members],
                column=[m[3] for m in members],
                returns_row=returns_row,
            )
        )
    out = replay(dates, names)
    assert [name for name, _, _ in out["industries"]] == [name for name, _, _ in POOLED]
    for (_, f, r), (_, f_expected, r_expected) in zip(out["industries"], POOLED):
        np.testing.assert_array_equal(f, f_expected)
        np.testing.assert_array_equal(r, r_expected)


def test_decay_collects_each_lag_over_the_dates_that_have_it():
    dates = [date(0, [0], [0], decay=[0.1, 0.2]), date(2, [0], [0], decay=[0.3]), date(5, [0], [0], decay=[])]
    out = replay(dates)
    assert [list(lag) for lag in out["decay"]] == [[0.1, 0.3], [0.2]]
    np.testing.assert_array_equal(out["survivors"], [0, 2, 5])


def test_replay_refuses_arrays_that_do_not_match():
    bad = date(0, [0, 1], [0, 1])
    bad["factor"] = np.zeros(3)
    with pytest.raises(ValueError, match="do not match"):
        replay([bad])


@pytest.mark.parametrize(
    "periods, expected",
    [
        # a missing period leaves a gap, the compounding goes on past it (values as wealth - 1)
        (
            [[0.1, NAN], [NAN, 0.5], [0.1, 0.5]],
            [[0.0, 1.1 - 1, NAN, 1.1 * 1.1 - 1], [0.0, NAN, 1.5 - 1, 1.5 * 1.5 - 1]],
        ),
        # one date: the base alone
        (np.zeros((0, 2)), [[0.0], [0.0]]),
    ],
)
def test_compound_periods(periods, expected):
    np.testing.assert_array_equal(appraisal._compound_periods_kernel(np.asarray(periods, dtype=float)), expected)


@pytest.mark.parametrize(
    "days, daily, base, expected",
    [
        # on and before the base day the curve is 0; a missing day is passed over
        ([1, 2, 3, 4, 5], [0.5, 0.5, 0.1, NAN, 0.1], 2, [0.0, 0.0, 1.1 - 1, NAN, 1.1 * 1.1 - 1]),
        ([3, 4], [0.2, 0.2], 1, [1.2 - 1, 1.2 * 1.2 - 1]),
        ([], [], 0, []),
    ],
)
def test_compound_from_a_base_day(days, daily, base, expected):
    out = appraisal._compound_from_kernel(np.asarray(days, dtype=np.int64), np.asarray(daily, dtype=float), base)
    np.testing.assert_array_equal(out, expected)


def test_mean_of_present_sums_as_numpy_does():
    values = np.random.default_rng(3).standard_normal(1001) * 1e6
    values[::7] = NAN
    present = values[~np.isnan(values)]
    assert appraisal._mean_of_present_kernel(values) == np.sum(present) / len(present)
    assert appraisal._mean_of_present_kernel(np.array([1.0, NAN, 2.0])) == 1.5
    assert np.isnan(appraisal._mean_of_present_kernel(np.array([NAN])))
    assert np.isnan(appraisal._mean_of_present_kernel(np.array([])))
