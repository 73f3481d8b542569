from kestrium.interface import CombinedFactor as CombinedFactor
from kestrium.interface import UserDefinedRuvaFactor as UserDefinedRuvaFactor
from kestrium.rolling import CombinedRollingWindowFactor as CombinedRollingWindowFactor
from kestrium.rolling import RollingWindowFactor as RollingWindowFactor
from kestrium.transect import CombinedCrossSectionalFactor as CombinedCrossSectionalFactor
from kestrium.transect import UnaryCrossSectionalFactor as UnaryCrossSectionalFactor
from kestrium.utils import rolling_window as rolling_window

__all__ = [
    "RollingWindowFactor",
    "CombinedRollingWindowFactor",
    "UnaryCrossSectionalFactor",
    "CombinedCrossSectionalFactor",
    "UserDefinedRuvaFactor",
    "CombinedFactor",
    "rolling_window",
]
