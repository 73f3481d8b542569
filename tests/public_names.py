"""The public names of each extension module, in their order in ``__all__``."""

FUNC = [
    "AS_FLOAT", "ABS", "SIGN", "LOG", "EXP", "EQUAL", "SIGNEDPOWER", "REF", "DELAY", "DELTA", "PCT_CHANGE",
    "MIN", "FMIN", "MAX", "FMAX", "IF", "CROSS", "TS_FILLNA", "DMA", "SMA_CN", "EMA_CN",
]  # fmt: skip

ROLLING = [
    "COUNT", "TS_RANK", "EVERY", "PRODUCT", "COV", "COVARIANCE", "TS_REGRESSION", "TS_ZSCORE", "TS_SKEW",
    "TS_KURT", "AVEDEV", "TS_ARGMAX", "TS_ARGMIN", "CORR", "CORRELATION", "MA", "EMA", "WMA", "SMA", "STD",
    "STDDEV", "VAR", "DECAY_LINEAR", "SLOPE", "SUM", "TS_MIN", "TS_MAX", "HHV", "LLV",
]  # fmt: skip

TRANSECT = [
    "RANK", "SCALE", "DEMEAN", "CS_ZSCORE", "QUANTILE", "TOP", "BOTTOM", "INDUSTRY_NEUTRALIZE",
    "CS_REGRESSION_RESIDUAL", "CS_FILLNA",
]  # fmt: skip

INDICATORS = [
    "KDJ", "DMI", "MACD", "RSI", "BOLL", "WR", "BIAS", "ASI", "VR", "ARBR", "DPO", "TRIX", "BBIBOLL",
    "MCST", "OBOS", "LWR", "ACCER", "CYF", "FSL", "ADTM", "ATR", "DKX", "TAPI", "OSC", "CCI", "ROC",
    "MFI", "MARSI", "MTM", "SKD", "UDL", "CR", "MASS", "PSY", "PCNT", "CYR",
]  # fmt: skip

# kestrium.extension binds each name from its home module.
EXTENSION_HOMES = [
    ("RollingWindowFactor", "kestrium.rolling"),
    ("CombinedRollingWindowFactor", "kestrium.rolling"),
    ("UnaryCrossSectionalFactor", "kestrium.transect"),
    ("CombinedCrossSectionalFactor", "kestrium.transect"),
    ("UserDefinedRuvaFactor", "kestrium.interface"),
    ("CombinedFactor", "kestrium.interface"),
    ("rolling_window", "kestrium.utils"),
]

# module -> its __all__; `from module import *` binds exactly these names
MODULES = {
    "kestrium.fix": ["FIX"],
    "kestrium.ruva": ["Pricing", "Fundamentals", "Factor"],
    "kestrium.func": FUNC,
    "kestrium.rolling": ROLLING,
    "kestrium.transect": TRANSECT,
    "kestrium.indicators": INDICATORS,
    "kestrium.extension": [name for name, _ in EXTENSION_HOMES],
    "kestrium.formulary": ["ALPHA_", "ALPHAS"],
}
