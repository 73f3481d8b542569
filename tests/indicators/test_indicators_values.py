"""Indicator values on one instrument, against small pandas references.

`evaluate` walks a node's `expr` the way the engine does for one instrument: numbers pass, a leaf
reads its array, `(func, args)` calls the kernel on the evaluated arguments.  A node's values are
aligned at the end, so the first `shift` days have none (NaN here).
"""

import numpy as np
import pandas as pd
import pytest

import kestrium.indicators as ind
from node_evaluation import evaluate

FIELDS = ("open", "high", "low", "close", "volume", "total_turnover", "capital")


def values(node, data):
    """The node's values over all days of `data`, NaN on the first `shift` days."""
    with np.errstate(divide="ignore", invalid="ignore"):  # 0 / 0 and x / 0 are part of the formulas
        result = np.asarray(evaluate(node.expr, data), dtype=float)
    days = len(data["close"])
    assert len(result) == days - node.shift
    return np.concatenate([np.full(node.shift, np.nan), result])


def market(close, open_=None, high=None, low=None, volume=None, turnover=None, capital=None):
    close = np.asarray(close, dtype=float)
    days = len(close)
    open_ = close if open_ is None else np.asarray(open_, dtype=float)
    high = np.maximum(open_, close) if high is None else np.asarray(high, dtype=float)
    low = np.minimum(open_, close) if low is None else np.asarray(low, dtype=float)
    volume = np.full(days, 1000.0) if volume is None else np.asarray(volume, dtype=float)
    turnover = volume * close if turnover is None else np.asarray(turnover, dtype=float)
    capital = np.full(days, 1e6) if capital is None else np.asarray(capital, dtype=float)
    return dict(zip(FIELDS, (open_, high, low, close, volume, turnover, capital)))


@pytest.fixture(scope="module")
def bars():
    rng = np.random.default_rng(20240611)
    days = 80
    close = np.round(10 + np.cumsum(rng.normal(0, 0.2, days)), 2)
    close[30:33] = close[29]  # unchanged closes
    open_ = np.round(close + rng.normal(0, 0.1, days), 2)
    high = np.maximum(open_, close) + np.round(np.abs(rng.normal(0, 0.1, days)), 2)
    low = np.minimum(open_, close) - np.round(np.abs(rng.normal(0, 0.1, days)), 2)
    volume = rng.integers(1_000, 5_000, days).astype(float)
    turnover = volume * (high + low) / 2
    capital = np.full(days, 2e5)
    return market(close, open_, high, low, volume, turnover, capital)


def frame(data):
    return pd.DataFrame(data)


def recursive(series, weight):
    """Recursive smoothing seeded with the first value: y0 = x0, y = y * (1 - w) + x * w."""
    return series.ewm(alpha=weight, adjust=False).mean()


def close_to(actual, expected):
    np.testing.assert_allclose(actual, np.asarray(expected, dtype=float), rtol=1e-9, atol=1e-9, equal_nan=True)


# ---------------------------------------------------------------- against pandas


@pytest.mark.parametrize("N", [1, 6, 14])
def test_rsi_is_mean_rise_over_mean_move(bars, N):
    df = frame(bars)
    move = df.close - df.close.shift(1)
    expected = move.clip(lower=0).rolling(N).mean() / move.abs().rolling(N).mean() * 100
    close_to(values(ind.RSI(N), bars), expected)


@pytest.mark.parametrize("N, P", [(20, 2), (5, 1.5), (1, 2)])
def test_boll_uses_the_population_standard_deviation(bars, N, P):
    df = frame(bars)
    mid = df.close.rolling(N).mean()
    std = df.close.rolling(N).std(ddof=0)
    boll = ind.BOLL(N, P)
    close_to(values(boll.MID, bars), mid)
    close_to(values(boll.UPPER, bars), mid + P * std)
    close_to(values(boll.LOWER, bars), mid - P * std)


def test_lwr_smooths_williams_r_with_weight_one_over_m(bars):
    df = frame(bars)
    N, M1, M2 = 9, 3, 4
    highest, lowest = df.high.rolling(N).max(), df.low.rolling(N).min()
    williams = (highest - df.close) / (highest - lowest) * 100
    close_to(values(ind.WR(N), bars), williams)
    lwr1 = recursive(williams.iloc[N - 1 :], 1 / M1)
    lwr2 = recursive(lwr1, 1 / M2)
    lwr = ind.LWR(N, M1, M2)
    close_to(values(lwr.LWR1, bars)[N - 1 :], lwr1)
    close_to(values(lwr.LWR2, bars)[N - 1 :], lwr2)


def test_kdj_smooths_rsv_twice_and_j_extrapolates(bars):
    df = frame(bars)
    N = 9
    lowest, highest = df.low.rolling(N).min(), df.high.rolling(N).max()
    rsv = ((df.close - lowest) / (highest - lowest) * 100).iloc[N - 1 :]
    k = recursive(rsv, 1 / 3)
    d = recursive(k, 1 / 3)
    kdj = ind.KDJ()
    close_to(values(kdj.K, bars)[N - 1 :], k)
    close_to(values(kdj.D, bars)[N - 1 :], d)
    close_to(values(kdj.J, bars)[N - 1 :], 3 * k - 2 * d)


def true_range(df):
    previous = df.close.shift(1)
    return pd.concat([df.high - df.low, (df.high - previous).abs(), (df.low - previous).abs()], axis=1).max(
        axis=1, skipna=False
    )


def test_atr_with_m_1_holds_the_daily_true_range(bars):
    df = frame(bars)
    tr = true_range(df)
    atr = ind.ATR(N=5, M=1)
    close_to(values(atr.TR, bars), tr)
    close_to(values(atr.ATR, bars), tr.rolling(5).mean())


def test_atr_field_tr_is_an_m_day_sum(bars):
    df = frame(bars)
    tr = true_range(df).rolling(9).sum()
    atr = ind.ATR()
    close_to(values(atr.TR, bars), tr)
    close_to(values(atr.ATR, bars), tr.rolling(23).mean())


def test_dmi_uses_simple_sums(bars):
    df = frame(bars)
    M1, M2 = 14, 6
    hd = df.high - df.high.shift(1)
    ld = df.low.shift(1) - df.low
    dmp = hd.where((hd > 0) & (hd > ld), 0).rolling(M1).sum()
    dmm = ld.where((ld > 0) & (ld > hd), 0).rolling(M1).sum()
    tr = true_range(df).rolling(M1).sum()
    di1, di2 = dmp * 100 / tr, dmm * 100 / tr
    adx = ((di2 - di1).abs() / (di1 + di2) * 100).rolling(M2).mean()
    dmi = ind.DMI(M1, M2)
    for field, expected in (("DI1", di1), ("DI2", di2), ("ADX", adx), ("ADXR", (adx + adx.shift(M2)) / 2)):
        actual = values(getattr(dmi, field), bars)
        shift = getattr(dmi, field).shift
        close_to(actual[shift:], expected[shift:])


def test_mfi_is_the_share_of_rising_money_flow(bars):
    df = frame(bars)
    N = 14
    typical = (df.high + df.low + df.close) / 3
    flow = typical * df.volume
    rising = flow.where(typical > typical.shift(1), 0).rolling(N).sum()
    falling = flow.where(typical < typical.shift(1), 0).rolling(N).sum()
    expected = 100 * rising / (rising + falling)
    mfi = values(ind.MFI(N), bars)
    assert np.isnan(mfi[:N]).all()
    close_to(mfi[N:], expected[N:])


def test_cci_divides_by_the_mean_absolute_deviation(bars):
    df = frame(bars)
    N = 14
    typical = (df.high + df.low + df.close) / 3
    deviation = typical.rolling(N).apply(lambda w: np.abs(w - w.mean()).mean(), raw=True)
    close_to(values(ind.CCI(N), bars), (typical - typical.rolling(N).mean()) / (0.015 * deviation))


def test_marsi_averages_an_rsi_with_chinese_sma(bars):
    df = frame(bars)
    N = 6
    move = (df.close - df.close.shift(1)).iloc[1:]
    rsi = recursive(move.clip(lower=0), 1 / N) / recursive(move.abs(), 1 / N) * 100
    close_to(values(ind.MARSI(N), bars)[1:], rsi.rolling(N).mean())


def test_bias_and_bbiboll(bars):
    df = frame(bars)
    bias = ind.BIAS()
    for field, window in (("BIAS1", 5), ("BIAS2", 3), ("BIAS3", 10)):
        average = df.close.rolling(window).mean()
        close_to(values(getattr(bias, field), bars), (df.close - average) / average * 100)
    line = sum(df.close.rolling(w).mean() for w in (3, 6, 12, 24)) / 4
    band = 6 * line.rolling(11).std(ddof=0)
    bbiboll = ind.BBIBOLL()
    close_to(values(bbiboll.BBIBOLL, bars), line)
    close_to(values(bbiboll.BBIBOLL_UP, bars), line + band)
    close_to(values(bbiboll.BBIBOLL_DOWN, bars), line - band)


def test_cr_and_its_lagged_averages(bars):
    df = frame(bars)
    mid = (df.high + df.low).shift(1) / 2
    cr = (df.high - mid).clip(lower=0).rolling(26).sum() / (mid - df.low).clip(lower=0).rolling(26).sum() * 100
    result = ind.CR(M1=10, M2=5, M3=3, M4=2)
    close_to(values(result.CR, bars), cr)
    for field, window, lag in (("MACR1", 10, 5), ("MACR2", 5, 3), ("MACR3", 3, 2), ("MACR4", 2, 1)):
        close_to(values(getattr(result, field), bars), cr.rolling(window).mean().shift(lag))


def test_vr_counts_unchanged_closes_with_the_down_days(bars):
    df = frame(bars)
    previous = df.close.shift(1)
    up = df.volume.where(df.close > previous, 0).rolling(26).sum()
    down = df.volume.where(df.close <= previous, 0).rolling(26).sum()
    vr = ind.VR()
    assert (df.close == previous).any()
    close_to(values(vr.VR, bars)[26:], (up / down * 100)[26:])


def test_momentum_family(bars):
    df = frame(bars)
    c = df.close
    close_to(values(ind.OSC(), bars), 100 * (c - c.rolling(10).mean()))
    close_to(values(ind.ROC(), bars), 100 * (c - c.shift(12)) / c.shift(12))
    close_to(values(ind.PCNT(), bars), (c - c.shift(1)) / c * 100)
    mtm = ind.MTM()
    close_to(values(mtm.MTM, bars), c - c.shift(14))
    close_to(values(mtm.MAMTM, bars), (c - c.shift(14)).rolling(6).mean())
    up = (c > c.shift(1)).astype(float)
    obos = values(ind.OBOS(), bars)
    close_to(obos[10:], (2 * up - 1).rolling(10).sum()[10:])
    assert set(obos[10:] % 2) == {0}
    psy = ind.PSY()
    close_to(values(psy.PSY, bars)[9:], (up.rolling(9).sum() / 9 * 100)[9:])
    slope = c.rolling(8).apply(lambda w: np.polyfit(np.arange(8), w, 1)[0], raw=True)
    close_to(values(ind.ACCER(), bars), slope / c)


def test_adtm_and_arbr(bars):
    df = frame(bars)
    prev_open = df.open.shift(1)
    dtm = np.maximum(df.high - df.open, df.open - prev_open).where(df.open > prev_open, 0)
    dbm = np.maximum(df.open - df.low, df.open - prev_open).where(df.open < prev_open, 0)
    stm, sbm = dtm.rolling(23).sum(), dbm.rolling(23).sum()
    expected = np.where(stm > sbm, (stm - sbm) / stm, np.where(stm == sbm, 0, (stm - sbm) / sbm))
    close_to(values(ind.ADTM().ADTM, bars)[23:], expected[23:])
    arbr = ind.ARBR()
    close_to(values(arbr.AR, bars), (df.high - df.open).rolling(26).sum() / (df.open - df.low).rolling(26).sum() * 100)
    previous = df.close.shift(1)
    close_to(
        values(arbr.BR, bars),
        (df.high - previous).clip(lower=0).rolling(26).sum()
        / (previous - df.low).clip(lower=0).rolling(26).sum()
        * 100,
    )


def test_smoothed_lines_start_at_the_first_value(bars):
    df = frame(bars)
    macd = ind.MACD()
    diff = recursive(df.close, 2 / 13) - recursive(df.close, 2 / 27)
    dea = recursive(diff, 2 / 10)
    close_to(values(macd.DIFF, bars), diff)
    close_to(values(macd.DEA, bars), dea)
    close_to(values(macd.HIST, bars), (diff - dea) * 2)
    assert values(macd.DIFF, bars)[0] == 0 and values(macd.HIST, bars)[0] == 0
    tr = recursive(recursive(recursive(df.close, 2 / 13), 2 / 13), 2 / 13)
    close_to(values(ind.TRIX().TRIX, bars), (tr - tr.shift(1)) / tr.shift(1) * 100)
    swl = (recursive(df.close, 2 / 6) * 7 + recursive(df.close, 2 / 11) * 3) / 10
    close_to(values(ind.FSL().SWL, bars), swl)


def test_cyr_and_tapi(bars):
    df = frame(bars)
    dive = 0.01 * recursive(df.total_turnover, 2 / 14) / recursive(df.volume, 2 / 14)
    cyr = ind.CYR()
    close_to(values(cyr.CYR, bars), (dive / dive.shift(1) - 1) * 100)
    tapi = ind.TAPI(1)
    close_to(values(tapi.TAPI, bars), df.total_turnover / df.close)
    close_to(values(tapi.MATAPI, bars), values(tapi.TAPI, bars))


def test_mass_and_udl_and_dpo(bars):
    df = frame(bars)
    spread = df.high - df.low
    ratio = spread.rolling(9).mean() / spread.rolling(9).mean().rolling(9).mean()
    close_to(values(ind.MASS().MASS, bars), ratio.rolling(25).sum())
    udl = sum(df.close.rolling(w).mean() for w in (3, 5, 10, 20)) / 4
    close_to(values(ind.UDL().UDL, bars), udl)
    close_to(values(ind.DPO().DPO, bars), df.close - df.close.rolling(20).mean().shift(10))


# ---------------------------------------------------------------- edge cases the formulas fix


def test_rsi_1_is_100_on_up_days_0_on_down_days_nan_when_unchanged():
    data = market([10, 11, 10.5, 10.5, 12])
    close_to(values(ind.RSI(1), data), [np.nan, 100, 0, np.nan, 100])


def test_williams_r_bounds_and_flat_window():
    data = market([10, 12, 11, 10, 10, 10], high=[10, 12, 11, 10, 10, 10], low=[10, 12, 11, 10, 10, 10])
    close_to(values(ind.WR(2), data), [np.nan, 0, 100, 100, np.nan, np.nan])


def test_a_flat_window_makes_kdj_and_lwr_nan_forever_after():
    close = [10, 11, 12, 11, 11, 11, 12, 13, 12, 11]
    data = market(close, high=close, low=close)
    kdj, lwr = ind.KDJ(N=3), ind.LWR(N=3)
    # Days 3..5 span one price: RSV is 0 / 0 on day 5, and the smoothing never recovers.
    for node in (kdj.K, kdj.D, kdj.J, lwr.LWR1, lwr.LWR2):
        result = values(node, data)
        assert np.isfinite(result[2:5]).all()
        assert np.isnan(result[5:]).all()


def test_skd_smooths_twice_with_weight_one_half():
    close = np.array([10, 11, 12, 11, 13, 14, 12, 13, 15, 14], dtype=float)
    data = market(close, high=close + 1, low=close - 1)
    df = frame(data)
    lowest, highest = df.low.rolling(3).min(), df.high.rolling(3).max()
    rsv = ((df.close - lowest) / (highest - lowest) * 100).iloc[2:]
    k = recursive(recursive(rsv, 0.5), 0.5)
    skd = ind.SKD(3, 3)
    close_to(values(skd.SKD_K, data)[2:], k)
    close_to(values(skd.SKD_D, data)[2:], k.rolling(3).mean())


def test_mfi_extremes():
    rising = market([10, 11, 12, 12, 13])
    falling = market([13, 12, 11, 11, 10])
    flat = market([10, 10, 10, 10, 10])
    assert values(ind.MFI(3), rising)[-1] == 100
    assert values(ind.MFI(3), falling)[-1] == 0
    assert np.isnan(values(ind.MFI(3), flat)[-1])


def test_dkx_weights_skip_the_lag_19():
    mid = np.full(30, 7.0)
    assert values(ind.DKX().DKX, market(mid))[-1] == 7.0
    changed_19 = mid.copy()
    changed_19[-20] = 9.0
    changed_20 = mid.copy()
    changed_20[-21] = 9.0
    assert values(ind.DKX().DKX, market(changed_19))[-1] == 7.0
    close_to(values(ind.DKX().DKX, market(changed_20))[-1:], [(7.0 * 209 + 9.0) / 210])


def test_dkx_mid_weights_the_close_three_times():
    data = market([10.0] * 25, open_=[7.0] * 25, high=[13.0] * 25, low=[4.0] * 25)
    assert values(ind.DKX().DKX, data)[-1] == (3 * 10 + 4 + 7 + 13) / 6


def test_adtm_is_zero_where_both_sums_vanish():
    data = market([10.0] * 6, open_=[10.0] * 6, high=[10.5] * 6, low=[9.5] * 6)
    result = values(ind.ADTM(N=2, M=1).ADTM, data)
    assert np.isnan(result[:2]).all() and (result[2:] == 0).all()


def test_pcnt_divides_by_the_current_close_and_roc_by_the_earlier_one():
    data = market([10.0] * 12 + [10.0, 11.0])
    close_to(values(ind.PCNT(), data)[-1:], [100 / 11])
    close_to(values(ind.ROC(), data)[-1:], [10.0])


def test_cyf_of_a_constant_ratio():
    data = market(np.full(10, 5.0), volume=np.full(10, 250.0), capital=np.full(10, 1000.0))
    close_to(values(ind.CYF(), data), np.full(10, 20.0))


def test_mcst_with_weight_one_is_the_average_price():
    volume = np.full(6, 10_000.0)
    turnover = np.array([1.0, 2.0, 3.0, 5.0, 8.0, 13.0]) * volume
    data = market(np.full(6, 5.0), volume=volume, turnover=turnover, capital=np.full(6, 1e6))
    close_to(values(ind.MCST(), data), turnover / volume)


def test_fsl_sws_follows_its_recursion_even_with_weights_above_one():
    # 100 * SUM(VOL, 5) / (3 * CAPITAL) is far above 1 here: the recursion overshoots the line it
    # smooths, as the formula has it.
    close = np.array([10, 10.5, 11, 10.8, 11.5, 12, 11.7, 12.4, 12.1, 12.9])
    data = market(close, volume=np.full(10, 3000.0), capital=np.full(10, 1000.0))
    df = frame(data)
    line = recursive(df.close, 2 / 13).to_numpy()
    weight = np.maximum(1, 100 * (df.volume.rolling(5).sum() / (3 * df.capital))).to_numpy()
    expected = np.full(10, np.nan)
    expected[4] = line[4]
    for t in range(5, 10):
        expected[t] = (1 - weight[t]) * expected[t - 1] + weight[t] * line[t]
    sws = values(ind.FSL().SWS, data)
    close_to(sws, expected)
    assert np.abs(sws[5:] - line[5:]).max() > 10 * np.abs(np.diff(line)).max()


def test_fsl_weight_of_one_gives_the_smoothed_close():
    close = np.array([10, 10.5, 11, 10.8, 11.5, 12, 11.7])
    data = market(close, volume=np.full(7, 1.0), capital=np.full(7, 1e6))
    line = recursive(frame(data).close, 2 / 13).to_numpy()
    close_to(values(ind.FSL().SWS, data)[4:], line[4:])
