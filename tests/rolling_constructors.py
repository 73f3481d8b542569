"""The window constructors of kestrium.rolling, with the kernel, docstring summary and operand names each
should have: read by the surface tests and by the check of the operator lists."""

# constructor -> (kernel name, docstring summary line, window keyword)
ONE_OPERAND = {
    "COUNT": ("count", "滑动真值计数", "window"),
    "SUM": ("sum", "滑动求和", "window"),
    "MA": ("ma", "简单移动平均", "window"),
    "STD": ("std", "移动标准差", "window"),
    "VAR": ("var", "移动方差", "window"),
    "TS_MIN": ("ts_min", "滑动最小值", "window"),
    "TS_MAX": ("ts_max", "滑动最大值", "window"),
    "PRODUCT": ("product", "滑动乘积", "window"),
    "AVEDEV": ("avedev", "滑动平均绝对离差", "window"),
    "TS_ZSCORE": ("zscore", "滑动z分数", "window"),
    "TS_RANK": ("ts_rank", "滑动排序（在时间序列上）", "window"),
    "TS_ARGMAX": ("ts_argmax", "滑动最大值索引", "n"),
    "TS_ARGMIN": ("ts_argmin", "滑动最小值索引", "n"),
    "EMA": ("ema", "指数移动平均 (平滑系数=2)", "window"),
    "WMA": ("wma", "加权移动平均", "window"),
    "TS_SKEW": ("skew", "滑动偏度", "window"),
    "TS_KURT": ("kurt", "滑动峰度", "window"),
    "SLOPE": ("slope", "滑动线性拟合斜率", "window"),
}

TWO_OPERAND = {
    "COVARIANCE": ("covariance", "滑动协方差", ("a", "b")),
    "CORRELATION": ("correlation", "滑动皮尔逊相关系数", ("a", "b")),
    "TS_REGRESSION": ("regression", "滑动拟合回归", ("Y", "X")),
}
