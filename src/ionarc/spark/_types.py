"""Spark types and DDL strings of the event records."""

# mypy: ignore-errors
# (users type-check against the package's stub, __init__.pyi, not this part)

from __future__ import annotations

from typing import Iterable, Optional, Union

from pyspark.sql import Column
from pyspark.sql.types import (
    ArrayType,
    DoubleType,
    IntegerType,
    MapType,
    StringType,
    StructField,
    StructType,
)

# ----------------------------------------------------------------- schemas

#: Momentum and kinetic energy of a hit under one hypothesis.
ANALYZED = StructType([StructField(n, DoubleType()) for n in ("pz", "px", "py", "ke")])
#: Hypothesis name (or combined key) to its values.
HYPOTHESES = MapType(StringType(), ANALYZED, valueContainsNull=True)
#: One hit; a null flag means "no flag", a null ``as_`` no hypotheses.
HIT = StructType(
    [
        StructField("t", DoubleType()),
        StructField("x", DoubleType()),
        StructField("y", DoubleType()),
        StructField("as_", HYPOTHESES),
        StructField("flag", IntegerType()),
    ]
)
#: One combination: its member hits, summed hypotheses and flag.
COMBINED = StructType(
    [StructField("comb", ArrayType(HIT)), StructField("as_", HYPOTHESES), StructField("flag", IntegerType())]
)
#: An event: its hits.
EVENT = ArrayType(HIT)
#: The combinations of an event.
COMBINED_EVENT = ArrayType(COMBINED)
#: One pulse found in a waveform (time in seconds after the first sample).
PULSE = StructType([StructField(n, DoubleType()) for n in ("time", "amplitude", "width")])
#: The pulses of one waveform.
PULSES = ArrayType(PULSE)

_ANALYZED_DDL = "struct<pz:double,px:double,py:double,ke:double>"
_HYPOTHESES_DDL = f"map<string,{_ANALYZED_DDL}>"
#: :data:`HIT` as a DDL string.
HIT_DDL = f"struct<t:double,x:double,y:double,as_:{_HYPOTHESES_DDL},flag:int>"
#: :data:`COMBINED` as a DDL string.
COMBINED_DDL = f"struct<comb:array<{HIT_DDL}>,as_:{_HYPOTHESES_DDL},flag:int>"
#: :data:`EVENT` as a DDL string.
EVENT_DDL = f"array<{HIT_DDL}>"
#: :data:`COMBINED_EVENT` as a DDL string.
COMBINED_EVENT_DDL = f"array<{COMBINED_DDL}>"
#: :data:`PULSES` as a DDL string.
PULSES_DDL = "array<struct<time:double,amplitude:double,width:double>>"

_ColumnOrName = Union[Column, str]
_Names = Optional[Iterable[Union[str, bytes]]]



