from kestrium.interface import RuvaFactor

class _Factor(RuvaFactor):
    name: str
    def __init__(self, name: str) -> None: ...

def Factor(name: str, /) -> _Factor: ...

class Pricing:
    open: _Factor
    close: _Factor
    high: _Factor
    low: _Factor
    volume: _Factor
    total_turnover: _Factor
    num_trades: _Factor
    def __getattr__(self, name: str) -> _Factor: ...

class Fundamentals:
    def __getattr__(self, name: str) -> _Factor: ...
