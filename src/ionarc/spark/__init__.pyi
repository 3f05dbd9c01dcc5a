# Type information for ionarc.spark.
#
# Column arguments are pyspark Columns or column names; white lists are sets
# of names. See the module's docstrings for the rules.
import os
from typing import Any, Iterable, Mapping, Optional, Sequence, Union, overload

from pyspark.sql import Column, DataFrame, SparkSession
from pyspark.sql.datasource import DataSource, DataSourceReader
from pyspark.sql.types import ArrayType, MapType, StructType

from ionarc.pipeline import ReactionRun, ReactionSummary, Run, Summary

__all__ = [
    "ANALYZED",
    "HYPOTHESES",
    "HIT",
    "COMBINED",
    "EVENT",
    "COMBINED_EVENT",
    "PULSE",
    "PULSES",
    "HIT_DDL",
    "COMBINED_DDL",
    "EVENT_DDL",
    "COMBINED_EVENT_DDL",
    "PULSES_DDL",
    "zip_to_hits",
    "combine",
    "as_minsqsum",
    "filter_duphits",
    "best_combinations",
    "find_pulses",
    "register",
    "lma_headers",
    "LmaDataSource",
    "LmaHeaderDataSource",
    "run",
    "run_reactions",
]

_ColumnOrName = Union[Column, str]
_Names = Optional[Iterable[Union[str, bytes]]]
_Path = Union[str, os.PathLike[str]]

ANALYZED: StructType
HYPOTHESES: MapType
HIT: StructType
COMBINED: StructType
EVENT: ArrayType
COMBINED_EVENT: ArrayType
PULSE: StructType
PULSES: ArrayType
HIT_DDL: str
COMBINED_DDL: str
EVENT_DDL: str
COMBINED_EVENT_DDL: str
PULSES_DDL: str

def zip_to_hits(
    t: _ColumnOrName, x: _ColumnOrName, y: _ColumnOrName, flag: Optional[_ColumnOrName] = None, *, mode: str = "arrow"
) -> Column: ...
def combine(col: _ColumnOrName, r: int, white_list: _Names = None, *, mode: str = "arrow", threads: int = 1) -> Column: ...
def as_minsqsum(
    col: _ColumnOrName,
    white_list: _Names = None,
    *,
    max_sqsum: Optional[float] = None,
    mode: str = "arrow",
    threads: int = 1,
) -> Column: ...
def filter_duphits(
    col: _ColumnOrName,
    seed: Optional[int] = None,
    event_id: Optional[_ColumnOrName] = None,
    *,
    mode: str = "arrow",
    threads: int = 1,
) -> Column: ...
def best_combinations(
    col: _ColumnOrName,
    r: int,
    white_list: _Names = None,
    key_white_list: _Names = None,
    seed: Optional[int] = None,
    event_id: Optional[_ColumnOrName] = None,
    *,
    max_sqsum: Optional[float] = None,
    mode: str = "arrow",
    threads: int = 1,
) -> Column: ...
def find_pulses(col: _ColumnOrName, sample_interval: float, threshold: float, **kwargs: Any) -> Column: ...

class LmaDataSource(DataSource):
    @classmethod
    def name(cls) -> str: ...
    def schema(self) -> StructType: ...
    def reader(self, schema: StructType) -> DataSourceReader: ...

class LmaHeaderDataSource(LmaDataSource): ...

def register(spark: SparkSession) -> None: ...
def lma_headers(spark: SparkSession, paths: Union[_Path, Sequence[_Path]]) -> DataFrame: ...
@overload
def run(
    spark: SparkSession,
    description: ReactionRun,
    *,
    output: Optional[str] = None,
    mode: str = "overwrite",
    writer: str = "workers",
) -> ReactionSummary: ...
@overload
def run(
    spark: SparkSession,
    description: Union[Run, Mapping[str, Any], _Path],
    *,
    output: Optional[str] = None,
    mode: str = "overwrite",
    writer: str = "workers",
) -> Summary: ...

def run_reactions(
    spark: SparkSession,
    description: Union[ReactionRun, Mapping[str, Any], _Path],
    *,
    output: Optional[str] = None,
    mode: str = "overwrite",
) -> ReactionSummary: ...

# Delay-line anodes.
import typing

__all__ += ["delayline_hits"]

def delayline_hits(
    detector: Any, channels: typing.Dict[str, _ColumnOrName], *, time_unit: float = 1.0, threads: int = 1
) -> Column: ...

# species hypotheses (ionarc.spectrometer)
__all__ += ["hypotheses"]

def hypotheses(col: _ColumnOrName, spectrometer: Any, species: Any, *, mode: str = "arrow", threads: int = 1) -> Column: ...
