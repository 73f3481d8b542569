"""Slow pandas/numpy/scipy references for the step-based analysis engine's tables.

Written the way the tables are defined (group-bys, shifts, staggered arrays), so the native steps can
be checked against them on small random tables.
"""

import warnings

import numpy as np
import pandas as pd
from scipy import stats


def ic_pair(func, fs, rs):
    fs, rs = np.asarray(fs, float), np.asarray(rs, float)
    mask = ~(np.isnan(fs) | np.isnan(rs))
    if mask.sum() <= 1:
        return np.nan, np.nan
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = func(fs[mask], rs[mask])
    return float(res[0]), float(res[1])


def base_growth(returns):
    """The growth later returns are measured from: carried over missing returns, 1 before the first."""
    return (returns + 1).cumprod().ffill().fillna(1.0)


def format_factor_data(factor_data, returns, periods):
    growth = (returns + 1).cumprod().ffill()
    common = factor_data.index[factor_data.index.isin(returns.index)]
    fields = {}
    for p in periods:
        fwd = (growth.shift(-p) / base_growth(returns)).loc[common] - 1
        fields[f"P_{p}"] = fwd.to_numpy().ravel()
    index = pd.MultiIndex.from_product([common, returns.columns], names=["datetime", "order_book_id"])
    table = pd.DataFrame(fields, index=index)
    table["factor"] = factor_data.reindex(index=common, columns=returns.columns).to_numpy().ravel()
    return table


def calc_ic(long_table, rank=True):
    func = stats.spearmanr if rank else stats.pearsonr
    fields = [c for c in long_table.columns if c.startswith("P_")]
    ic, pv = {}, {}
    for date, g in long_table.groupby(level="datetime"):
        pairs = [ic_pair(func, g[f], g["factor"]) for f in fields]
        ic[date] = [p[0] for p in pairs]
        pv[date] = [p[1] for p in pairs]
    ic = pd.DataFrame.from_dict(ic, orient="index", columns=fields).rename_axis("datetime")
    pv = pd.DataFrame.from_dict(pv, orient="index", columns=fields).rename_axis("datetime")
    return ic, pv


def my_quantile(arr, q, labels):
    res = np.empty(len(arr), dtype=object)
    mask = ~np.isnan(arr)
    res[~mask] = np.nan
    x = arr[mask]
    if len(x) == 0:
        return res
    # Edges at linspace fractions, interpolated as a + (b - a) * f between sorted neighbours.
    n = len(x)
    s = np.sort(x)
    h = np.linspace(0, 1, q + 1) * (n - 1)
    k = h.astype(int)
    f = h % 1
    edges = s[k] + (s[(k + 1) % n] - s[k]) * f
    edges[0] = s[0] - 1
    res[mask] = labels[np.digitize(x, edges, right=True) - 1]
    return res


def quantile_step(factor_data, returns, periods, quantile, ascending):
    """The quantile return step's tables: (quantile_returns, quantile_turnover, detail, long_short)."""
    factor = factor_data.shift(1)
    tags = np.array([f"q{i}" for i in range(1, quantile + 1)])
    cum = (1 + returns).cumprod().reindex(index=factor.index, columns=factor.columns)
    base = base_growth(returns).reindex(index=factor.index, columns=factor.columns)
    mi = pd.MultiIndex.from_product([cum.index, cum.columns], names=["datetime", "order_book_id"])
    shape = cum.shape
    # equal values share their average rank; a row without spread has no groups
    flat = (factor.max(axis=1) == factor.min(axis=1)) & (factor.count(axis=1) >= 2)
    ranked = factor.rank(method="average", ascending=ascending, axis=1).mask(flat, axis=0)
    tags_value = np.apply_along_axis(my_quantile, 1, ranked.values, quantile, tags)
    cum_value = cum.values
    div_value = base.shift(1, fill_value=1).values
    qidx = pd.MultiIndex.from_product([tags, factor.index], names=["tag", "datetime"])
    qr = pd.DataFrame(index=qidx)
    qt = pd.DataFrame(index=qidx)
    for p in periods:
        ptags = pd.DataFrame(index=mi)
        pret = pd.DataFrame(index=mi)
        for k in range(1, p + 1):
            held = np.roll(np.resize(np.repeat(tags_value[k::p], p, axis=0), shape), k, axis=0).astype(object)
            held[:k] = np.nan
            div = np.roll(np.resize(np.repeat(div_value[k::p], p, axis=0), shape), k, axis=0).astype(float)
            div[:k] = np.nan
            ptags[f"lv{k}"] = held.ravel()
            pret[f"lv{k}"] = (cum_value / div).ravel()

        def level_returns(col, p=p, ptags=ptags):
            labels = ptags[col.name]
            v = col.groupby([labels, col.index.get_level_values("datetime")]).mean().unstack(0)
            r = v.ffill().pct_change(fill_method=None)
            r.iloc[::p] = v.iloc[::p] - 1
            return r.stack(future_stack=True).swaplevel().sort_index()

        def turnover(x):
            frame = x.index.to_frame(index=False)
            sets = frame.groupby("datetime")["order_book_id"].apply(set)
            out, prev = [], None
            for s in sets:
                out.append(np.nan if prev is None else len(s - prev) / len(s))
                prev = s
            return pd.Series(out, index=sets.index)

        cols = [level_returns(pret[c].rename(c)) for c in pret.columns]
        qr[f"P_{p}"] = pd.concat(cols, axis=1).mean(axis=1)
        tcols = []
        for c in ptags.columns:
            col = ptags[c].dropna()
            tcols.append(col.groupby(col.values).apply(turnover))
        qt[f"P_{p}"] = pd.concat(tcols, axis=1).mean(axis=1)
    qr = qr.fillna(0)
    ls = (qr.loc[tags[0]] - qr.loc[tags[-1]] + 1).cumprod() - 1
    qr = qr.groupby(level="tag", group_keys=False).apply(lambda g: (g + 1).cumprod() - 1)
    detail = pd.DataFrame(tags_value, index=factor.index, columns=factor.columns)
    return qr, qt, detail, ls


def factor_return_step(factor_data, returns, periods, ascending):
    factor = factor_data.shift(1)
    demean = factor.sub(factor.mean(axis=1), axis=0)
    weights = demean.div(demean.abs().sum(axis=1), axis=0)
    flat = factor.max(axis=1) == factor.min(axis=1)
    weights = weights.mask(flat, axis=0)
    if ascending:
        weights = -weights
    cum = (1 + returns).cumprod().reindex(index=factor.index, columns=factor.columns)
    base = base_growth(returns).reindex(index=factor.index, columns=factor.columns)
    out = pd.DataFrame(index=factor.index, columns=[f"P_{p}" for p in periods], dtype=float)
    for p in periods:
        res = []
        for k in range(1, p + 1):
            weight = weights.iloc[k::p].reindex(factor.index).ffill()
            div = base.shift(1, fill_value=1).iloc[k::p].reindex(factor.index).ffill()
            r = cum / div - 1
            wr = (weight * r).sum(axis=1)
            change = (1 + wr).pct_change(fill_method=None)
            change.iloc[k::p] = wr.iloc[k::p]
            res.append(change)
        out[f"P_{p}"] = pd.concat(res, axis=1).mean(axis=1)
    return (out.fillna(0) + 1).cumprod() - 1


def ic_decay(long_table, ic, max_decay, rank=True):
    func = stats.spearmanr if rank else stats.pearsonr
    fields = [c for c in long_table.columns if c.startswith("P_")]
    parts = [ic.assign(decay=0).set_index("decay", append=True)]
    for d in range(1, max_decay):
        shifted = long_table[fields].unstack("order_book_id").shift(-d).stack("order_book_id", future_stack=True)
        shifted = shifted.dropna(how="all")
        shifted["factor"] = long_table["factor"]
        shifted = shifted.dropna()
        rows = {}
        for date, g in shifted.groupby(level="datetime"):
            rows[date] = [ic_pair(func, g[f], g["factor"])[0] for f in fields]
        table = pd.DataFrame.from_dict(rows, orient="index", columns=fields).rename_axis("datetime")
        parts.append(table.assign(decay=d).set_index("decay", append=True))
    return pd.concat(parts).sort_index()
