"""The rows of an IC summary, in their order: shared by the tests of the summary and of its result
object."""

IC_SUMMARY_ROWS = [
    "mean",
    "std",
    "positive",
    "negative",
    "significance",
    "sig_positive",
    "sig_negative",
    "t_stat",
    "p_value",
    "skew",
    "kurtosis",
    "ir",
]
