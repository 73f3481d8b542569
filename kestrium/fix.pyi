from kestrium.interface import AbstractFactor

class FixedFactor(AbstractFactor):
    factor: AbstractFactor
    order_book_id: str
    def __init__(self, factor: AbstractFactor, order_book_id: str) -> None: ...

def FIX(factor: AbstractFactor, order_book_id: str) -> FixedFactor: ...
