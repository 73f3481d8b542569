"""Builds a few factor expressions and prints them with their look-back."""
from kestrium import Factor, Fundamentals, Pricing


def main():
    close = Pricing.close
    expressions = {
        "intraday return": (close - Pricing.open) / Pricing.open,
        "range over close": (Pricing.high - Pricing.low) / close,
        "earnings yield": 1 / Fundamentals.pe_ratio,
        "up day": close > Factor("open"),
    }
    for label, expr in expressions.items():
        print("{:<18} shift={}  {!r}".format(label, expr.shift, expr))


if __name__ == "__main__":
    main()
