"""Native batch decoding of LMA files (used by ionarc.lma)."""

from typing import Any, Dict, List, Optional, Tuple

import numpy as np
import numpy.typing as npt

_Ragged = Tuple[npt.NDArray[np.int64], npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.float64]]
_PulseResult = Tuple[npt.NDArray[np.int32], npt.NDArray[np.int64], List[_Ragged], int]
_Result = Tuple[npt.NDArray[np.int32], npt.NDArray[np.int64], List[npt.NDArray[Any]], int]

class Reader:
    """One open LMA file, read in batches."""

    def __init__(self, path: bytes, name: str) -> None: ...
    def header(self) -> Dict[str, Any]: ...
    def position(self) -> int: ...
    def next(self, max_events: int, select: List[int], float32: bool) -> Optional[_Result]: ...
    def pulses(
        self, max_events: int, select: List[int], options: List[Tuple[Any, ...]], threads: int, max_bytes: int = -1
    ) -> Optional[_PulseResult]: ...
    def close(self) -> None: ...
