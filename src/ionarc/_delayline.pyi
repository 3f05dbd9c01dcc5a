# Type information for the compiled core behind ionarc.delayline (internal).
#
# The detector travels as plain arrays: layers (n, 8) of scale, offset, time
# sum, half width, end 1 window, end 2 window; one time-sum table per layer
# and their ranges; twelve scalars then the time offset of each of the seven
# possible channels, and four limits (see delayline._native). The channels
# are copied before the native work starts.
from typing import List, Tuple

import numpy as np
import numpy.typing as npt

_Doubles = npt.NDArray[np.float64]
_Ints = npt.NDArray[np.int64]

def reconstruct(
    layers: _Doubles,
    tables: List[_Doubles],
    table_ranges: _Doubles,
    scalars: _Doubles,
    limits: _Ints,
    channels: List[Tuple[_Doubles, _Ints]],
    names: List[str],
    threads: int,
) -> Tuple[_Ints, _Doubles, _Doubles, _Doubles, npt.NDArray[np.int32], _Doubles, npt.NDArray[np.uint8], int, int]: ...
def candidates(
    layers: _Doubles,
    tables: List[_Doubles],
    table_ranges: _Doubles,
    scalars: _Doubles,
    limits: _Ints,
    channels: List[Tuple[_Doubles, _Ints]],
    names: List[str],
    event: int,
) -> Tuple[_Doubles, _Doubles, _Doubles, npt.NDArray[np.int32], _Doubles, npt.NDArray[np.int32], npt.NDArray[np.bool_]]: ...
def sample(
    layers: _Doubles,
    tables: List[_Doubles],
    table_ranges: _Doubles,
    scalars: _Doubles,
    limits: _Ints,
    channels: List[Tuple[_Doubles, _Ints]],
    names: List[str],
) -> Tuple[_Doubles, List[_Doubles]]: ...
