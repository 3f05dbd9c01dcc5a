# Type information for the compiled module ionarc.coinset.
#
# Records cross the boundary as plain dicts. The TypedDicts below describe the
# dicts that results are made of; they exist for type checkers only. Inputs
# may be any dict (or dict subclass) with at least the required keys, or a
# pyspark.sql.Row, which is read through Row.asDict(True).
from typing import Any, Dict, List, Mapping, Sequence, Set, TypedDict, Union, overload

from pyspark.sql import Row
from typing_extensions import NotRequired

__all__ = ["zip_to_hits", "combine", "as_minsqsum", "filter_duphits"]

class _AnalyzedHit(TypedDict):
    pz: float
    px: float
    py: float
    ke: float

class _Hit(TypedDict):
    t: float
    x: float
    y: float
    as_: Dict[str, _AnalyzedHit]
    flag: NotRequired[int]

class _CombinedHit(TypedDict):
    comb: List[_Hit]
    as_: Dict[str, _AnalyzedHit]
    flag: NotRequired[int]

_Record = Union[Mapping[str, Any], Row]
_Names = Set[Union[str, bytes]]

@overload
def zip_to_hits(t: Sequence[float], x: Sequence[float], y: Sequence[float]) -> List[_Hit]: ...
@overload
def zip_to_hits(
    t: Sequence[float], x: Sequence[float], y: Sequence[float], flag: Sequence[int]
) -> List[_Hit]: ...
@overload
def combine(hits: Sequence[_Record], r: int) -> List[_CombinedHit]: ...
@overload
def combine(hits: Sequence[_Record], r: int, white_list: _Names) -> List[_CombinedHit]: ...
@overload
def as_minsqsum(hit: _Record) -> _CombinedHit: ...
@overload
def as_minsqsum(hit: _Record, white_list: _Names) -> _CombinedHit: ...
@overload
def as_minsqsum(hits: Sequence[_Record]) -> List[_CombinedHit]: ...
@overload
def as_minsqsum(hits: Sequence[_Record], white_list: _Names) -> List[_CombinedHit]: ...
def filter_duphits(hits: Sequence[_Record]) -> List[_CombinedHit]: ...
