# Type information for the compiled kernels behind ionarc.columnar (internal).
#
# A level is (length, offset, validity address, validity size, data address,
# data size, bytes address, bytes size); a chunk is a tuple of levels, None for
# a missing field. Results are dicts of numpy arrays (and two null counts).
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

_Level = Optional[Tuple[int, int, int, int, int, int, int, int]]
_Chunk = Tuple[_Level, ...]
_Result = Dict[str, Any]

def combine(events: List[_Chunk], r: int, white_list: Optional[Sequence[bytes]], threads: int) -> _Result: ...
def best_combinations(
    events: List[_Chunk],
    r: int,
    white_list: Optional[Sequence[bytes]],
    key_white_list: Optional[Sequence[bytes]],
    seed: int,
    threads: int,
    max_sqsum: Optional[float] = None,
) -> _Result: ...
def as_minsqsum(
    combined: List[_Chunk], white_list: Optional[Sequence[bytes]], threads: int, max_sqsum: Optional[float] = None
) -> _Result: ...
def filter_duphits(combined: List[_Chunk], seed: int, threads: int) -> _Result: ...
def check_offsets(offsets: npt.NDArray[np.int32], values: int, name: str) -> None: ...
def random_seed() -> int: ...
