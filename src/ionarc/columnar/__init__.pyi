# Type information for ionarc.columnar.
#
# pyarrow ships no type information, so its arrays and types appear as Any
# under the names below. Dict forms (to_pylist) are those of ionarc.coinset.
from typing import Any, Dict, Iterable, List, Optional, Sequence, Union

import numpy as np

__all__ = [
    "ANALYZED",
    "HYPOTHESES",
    "HIT",
    "COMBINED",
    "zip_to_hits",
    "combine",
    "as_minsqsum",
    "filter_duphits",
    "best_combinations",
    "to_arrow",
    "to_pylist",
]

_DataType = Any  # pyarrow.DataType
_Array = Any  # pyarrow.Array: list<HIT> or list<COMBINED>, one element per event
_Column = Any  # pyarrow Array or ChunkedArray, Arrow PyCapsule exporter, awkward Array
_Names = Iterable[Union[str, bytes]]
_Seed = Union[None, int, np.random.Generator]
_Ids = Any  # one-dimensional integers: numpy array, sequence, pyarrow Array or ChunkedArray

ANALYZED: _DataType
HYPOTHESES: _DataType
HIT: _DataType
COMBINED: _DataType

def zip_to_hits(t: Any, x: Any, y: Any, offsets: Any, flag: Any = None) -> _Array: ...
def combine(
    events: _Column, r: int, white_list: Optional[_Names] = None, *, threads: Optional[int] = None
) -> _Array: ...
def as_minsqsum(
    combined: _Column,
    white_list: Optional[_Names] = None,
    *,
    max_sqsum: Optional[float] = None,
    threads: Optional[int] = None,
) -> _Array: ...
def filter_duphits(
    combined: _Column, seed: _Seed = None, *, event_ids: Optional[_Ids] = None, threads: Optional[int] = None
) -> _Array: ...
def best_combinations(
    events: _Column,
    r: int,
    white_list: Optional[_Names] = None,
    key_white_list: Optional[_Names] = None,
    seed: _Seed = None,
    *,
    max_sqsum: Optional[float] = None,
    event_ids: Optional[_Ids] = None,
    threads: Optional[int] = None,
) -> _Array: ...
def to_arrow(events: Sequence[Sequence[Dict[str, Any]]], combined: Optional[bool] = None) -> _Array: ...
def to_pylist(column: _Column) -> List[List[Dict[str, Any]]]: ...
