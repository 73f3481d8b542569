"""The data client's reads the engine waits for: a derived factor, industries, the cold bar read.

    PYTHONPATH=$PWD python benchmarks/bench_client_reads.py [--market PATH] [--repeat 5] [--cold 3]

On the store --market names, by default the 4000-stock sample market (built once into
benchmarks/out/):

* warm calls as in the 101-alpha pass of bench_alphas.py: get_factor of market_cap and pe_ratio over
  its 261 days with the bars of the engine's load range kept, get_instrument_industry on one day
  and over 500 days, best of --repeat;
* the cold first call of bench_engine.py (MA(close, 20) at 4000 stocks x 500 days through
  execute_factor, and the bar read alone), each in a fresh process, best of --cold.
"""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path += [ROOT, HERE]  # after PYTHONPATH: another norvane put first is the one measured

import markets  # noqa: E402
from timing import best  # noqa: E402

COLD = """
import sys, time
sys.path += [{root!r}, {here!r}]
import norvane
import bench_engine as be
norvane.init({market!r}, today=be.END)
days = norvane.get_trading_dates(be.START, be.END)
start, end = days[-500], days[-1]
ids = list(norvane.all_instruments("CS").order_book_id)
if {engine!r}:
    from kestrium.engine_v2 import execute_factor
    from kestrium.rolling import MA
    began = time.perf_counter()
    execute_factor(MA(be.CLOSE, 20), ids, start, end)
else:
    first = norvane.trading_date_offset(start, -19)
    began = time.perf_counter()
    norvane.get_price(ids, first, end, fields=["close", "volume"], adjust_type="post_volume", expect_df=True)
print(time.perf_counter() - began)
"""


def cold(market, engine, repeat):
    script = COLD.format(root=ROOT, here=HERE, market=market, engine=engine)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [os.environ.get("PYTHONPATH"), ROOT])))
    runs = [
        float(
            subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, env=env, text=True).stdout
        )
        for _ in range(repeat)
    ]
    return min(runs)


def main(argv=None):
    parser = argparse.ArgumentParser()
    markets.add_market_option(parser)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--cold", type=int, default=3)
    args = parser.parse_args(argv)

    import norvane

    print(
        f"python {sys.version.split()[0]} | cores {os.cpu_count()} | norvane from {os.path.dirname(norvane.__file__)}"
    )
    import bench_alphas

    market = markets.market_of(args)
    ids, days = bench_alphas.open_market(market, 261)
    start, end = days[-261], days[-1]
    # the bars an alpha pass keeps: its load range (the longest look-back) of the OHLCV fields
    fields = ["open", "close", "high", "low", "volume", "total_turnover"]
    norvane.get_price(ids, days[0], end, fields=fields, adjust_type="post_volume", expect_df=True)
    print(f"\n{len(ids)} stocks x {261} days, best of {args.repeat}")
    for field in ("market_cap", "pe_ratio"):
        seconds, _ = best(lambda: norvane.get_factor(ids, field, start, end), args.repeat)
        print(f"  get_factor {field:<28} {seconds * 1e3:8.1f} ms")
    seconds, _ = best(lambda: norvane.get_instrument_industry(ids, "citics_2019", date=end), args.repeat * 4)
    print(f"  get_instrument_industry, one day   {seconds * 1e3:8.2f} ms")
    seconds, _ = best(
        lambda: norvane.get_instrument_industry(ids, "citics_2019", start_date=days[-500], end_date=end),
        args.repeat,
    )
    print(f"  get_instrument_industry, 500 days  {seconds * 1e3:8.2f} ms")

    print(f"\ncold first call, fresh process each, best of {args.cold} (4000 stocks x 500 days)")
    print(f"  get_price close+volume             {cold(market, False, args.cold) * 1e3:8.1f} ms")
    print(f"  execute_factor(MA(close, 20))      {cold(market, True, args.cold) * 1e3:8.1f} ms")


if __name__ == "__main__":
    main()
