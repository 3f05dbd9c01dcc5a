# Type information for the native core behind ionarc.spectra (internal).
#
# Axes are lists of (edges, evenly spaced); event columns lists of level
# tuples as in ionarc._columnar; hit conditions (quantity code, lo, hi) with
# the codes of ionarc.spectra.HIT_QUANTITIES. Counts come back flat, in C
# order, flow bins included, with the tally (nan, rejected, skipped events).
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

_Level = Optional[Tuple[int, int, int, int, int, int, int, int]]
_Chunk = Tuple[_Level, ...]
_Axis = Tuple[npt.ArrayLike, bool]
_Tally = Tuple[int, int, int]
_Result = Tuple[npt.NDArray[Any], Optional[npt.NDArray[np.float64]], _Tally]

MAX_BINS: int

def check_axes(axes: Sequence[_Axis]) -> int: ...
def check_events(events: List[_Chunk]) -> None: ...
def fill(
    axes: Sequence[_Axis], values: Sequence[npt.ArrayLike], weight: Optional[npt.ArrayLike],
    gate: Sequence[Tuple[npt.ArrayLike, float, float]], threads: int,
) -> _Result: ...
def pipico(
    events: List[_Chunk], second: Optional[List[_Chunk]], axes: Sequence[_Axis],
    gate: Sequence[Tuple[int, float, float]], max_hits: int, threads: int,
) -> _Result: ...
def tripico(
    events: List[_Chunk], axes: Sequence[_Axis], gate: Sequence[Tuple[int, float, float]], max_hits: int,
    threads: int,
) -> _Result: ...
def covariance_sums(
    events: List[_Chunk], second: Optional[List[_Chunk]], qx: int, qy: int, axes: Sequence[_Axis],
    intensity: Optional[npt.ArrayLike], shift: float, gate: Sequence[Tuple[int, float, float]], max_hits: int,
    threads: int,
) -> Dict[str, Any]: ...
def covariance_map(sums: Dict[str, Any], nx: int, ny: int, partial: bool) -> npt.NDArray[np.float64]: ...
def json_int_lists(values: npt.ArrayLike) -> str: ...
