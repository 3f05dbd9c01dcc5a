# Type information for the native core behind ionarc.spectrometer (internal).
#
# A description is a dict of plain numbers in the user's units (regions as
# (length mm, field V/cm) pairs); a species a dict with name, mass, charge,
# t_min, t_max and max_radius. Event columns are lists of level tuples as in
# ionarc._columnar.
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

_Level = Optional[Tuple[int, int, int, int, int, int, int, int]]
_Chunk = Tuple[_Level, ...]
_F64 = npt.NDArray[np.float64]

UNITS: Dict[str, float]

def check(description: Dict[str, Any], species: List[Dict[str, Any]]) -> None: ...
def invert(
    description: Dict[str, Any], species: Dict[str, Any], t: npt.ArrayLike, x: npt.ArrayLike, y: npt.ArrayLike,
    threads: int,
) -> Tuple[_F64, _F64, _F64, _F64, npt.NDArray[np.uint8]]: ...
def forward(
    description: Dict[str, Any], species: Dict[str, Any], pz: npt.ArrayLike, px: npt.ArrayLike, py: npt.ArrayLike,
    threads: int,
) -> Tuple[_F64, _F64, _F64]: ...
def branch(description: Dict[str, Any], species: Dict[str, Any]) -> Tuple[float, float]: ...
def attach(
    events: List[_Chunk], description: Dict[str, Any], species: List[Dict[str, Any]], threads: int
) -> Tuple[List[Dict[str, Any]], List[Tuple[int, int, int, int, int]]]: ...
