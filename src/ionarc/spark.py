"""ionarc on Spark: schemas, column functions and an LMA data source.

Everything here runs on a Spark engine (local or a cluster) and returns
ordinary Spark objects:

- :data:`HIT`, :data:`COMBINED`, :data:`EVENT`, :data:`COMBINED_EVENT` and
  :data:`PULSES` are the Spark types of the records of :mod:`ionarc.columnar`
  and :mod:`ionarc.pulses` (``*_DDL`` are the same as DDL strings). Spark's
  Arrow form of each is exactly the pyarrow type of the columnar engine.
- :func:`zip_to_hits`, :func:`combine`, :func:`as_minsqsum`,
  :func:`filter_duphits`, :func:`best_combinations` and :func:`find_pulses`
  take DataFrame columns and return :class:`pyspark.sql.Column`\\ s.
- :func:`register` adds the data sources ``lma`` (events) and ``lma.header``
  (header values) to a session: ``spark.read.format("lma").load("run/*.lma")``.

How the column functions run
----------------------------
They are Arrow UDFs (:func:`pyspark.sql.functions.arrow_udf`): Spark hands
each Python worker whole Arrow record batches of the input columns
(``spark.sql.execution.arrow.maxRecordsPerBatch`` rows, 10,000 by default) and
takes an Arrow array back, so the native kernels of :mod:`ionarc.columnar` and
:mod:`ionarc.pulses` read Spark's buffers in place and no Python object is made
per event, hit or pulse. Every function also takes ``mode="rows"``: a plain
Python UDF that hands each event to :mod:`ionarc.coinset` as a list of dicts,
the reference the columnar path is tested against (and much slower).

Nulls and errors
----------------
A null ``flag`` is "no flag" and a null ``as_`` "no hypotheses", on both
paths. A null event is an error, as in :mod:`ionarc.columnar`: the job fails
with a message naming the function, the row within the Arrow batch and what
to do. Every error raised in a worker reaches the driver as a
``PythonException`` whose message holds ionarc's own message (for the data
source: the file and the byte offset of the damaged event).
"""

from __future__ import annotations

import glob as _glob
import inspect
import json
import operator
import os
import warnings
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
from pyspark.sql import Column
from pyspark.sql.datasource import DataSource, DataSourceReader, InputPartition
from pyspark.sql.types import (
    ArrayType,
    DataType,
    DoubleType,
    FloatType,
    IntegerType,
    LongType,
    MapType,
    StringType,
    StructField,
    StructType,
)

from . import columnar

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
]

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

# ----------------------------------------------------- shared worker helpers


def _names(white_list: _Names, name: str) -> Optional[List[str]]:
    """A white list as a list of str, checked on the driver (and picklable)."""
    if white_list is None:
        return None
    if isinstance(white_list, (str, bytes)):
        raise TypeError(f"{name}: expected a set of names, got {type(white_list).__name__}")
    out = []
    for s in white_list:
        if isinstance(s, bytes):
            s = s.decode("utf-8")
        if not isinstance(s, str):
            raise TypeError(f"{name}: names must be str or bytes, got {type(s).__name__}")
        out.append(s)
    return out


def _seed(seed: Optional[int]) -> Optional[int]:
    if seed is None:
        return None
    n = operator.index(seed)
    if not 0 <= n < 2**64:
        raise ValueError(f"seed must be in [0, 2**64), got {n}")
    return n


def _threads(threads: int) -> int:
    n = operator.index(threads)
    if n < 1:
        raise ValueError(f"threads must be at least 1, got {n}")
    return n


def _mode(mode: str) -> str:
    if mode not in ("arrow", "rows"):
        raise ValueError(f"mode must be 'arrow' or 'rows', got {mode!r}")
    return mode


def _no_null_events(events: pa.Array, fn: str) -> None:
    if events.null_count:
        row = int(np.flatnonzero(np.asarray(events.is_null()))[0])
        raise ValueError(
            f"ionarc.spark.{fn}: null event (row {row} of an Arrow batch of {len(events)}); "
            "drop the rows or use coalesce(col, array()) for events without hits"
        )


def _arrow_udf(fn: Callable[..., pa.Array], return_type: DataType, cols: Sequence[_ColumnOrName]) -> Column:
    """A scalar Arrow UDF: Spark passes each Arrow batch's columns as pyarrow Arrays."""
    from pyspark.sql.functions import ArrowUDFType, arrow_udf

    with warnings.catch_warnings():
        # The explicit function type is what lets our inner functions go without type hints.
        warnings.simplefilter("ignore", UserWarning)
        return arrow_udf(fn, returnType=return_type, functionType=ArrowUDFType.SCALAR)(*cols)  # type: ignore[no-any-return]


def _row_udf(fn: Callable[..., Any], return_type: DataType, cols: Sequence[_ColumnOrName]) -> Column:
    """A plain (pickled, row-at-a-time) Python UDF: Spark passes Rows, lists and dicts."""
    from pyspark.sql.functions import udf

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return udf(fn, returnType=return_type, useArrow=False)(*cols)  # type: ignore[no-any-return]


# Seeded operations: an event's random order is that of the columnar kernel
# for the key `id` (ionarc.columnar's `event_ids`), a function of the seed and
# the id only, never of the partitioning or the Arrow batch size.


def _by_id(
    op: Callable[[pa.Array, int, np.ndarray], pa.Array], events: pa.Array, ids: pa.Array, seed: int, fn: str
) -> pa.Array:
    if ids.null_count:
        row = int(np.flatnonzero(np.asarray(ids.is_null()))[0])
        raise ValueError(f"ionarc.spark.{fn}: null event id (row {row} of an Arrow batch)")
    return op(events, seed, np.asarray(ids.to_numpy(zero_copy_only=False), dtype=np.int64))


# --------------------------------------------------------- the row path


def _hit_dict(h: Any) -> dict:
    as_ = h["as_"]
    items = as_.items() if isinstance(as_, dict) else (as_ or ())
    d = {
        "t": h["t"],
        "x": h["x"],
        "y": h["y"],
        "as_": {k: {"pz": v["pz"], "px": v["px"], "py": v["py"], "ke": v["ke"]} for k, v in items},
    }
    if h["flag"] is not None:
        d["flag"] = h["flag"]
    return d


def _combined_dict(g: Any) -> dict:
    d = _hit_dict({"t": 0.0, "x": 0.0, "y": 0.0, "as_": g["as_"], "flag": g["flag"]})
    del d["t"], d["x"], d["y"]
    d["comb"] = [_hit_dict(h) for h in g["comb"]]
    return d


def _row_factories() -> Tuple[Any, Any, Any]:
    from pyspark.sql import Row

    return Row("pz", "px", "py", "ke"), Row("t", "x", "y", "as_", "flag"), Row("comb", "as_", "flag")


# Rows (not tuples): when row UDFs are chained, Spark hands one UDF's Python
# result straight to the next, which reads fields by name.
_VALUES_ROW, _HIT_ROW, _COMBINED_ROW = _row_factories()


def _hit_row(h: dict) -> Any:
    as_ = {k: _VALUES_ROW(v["pz"], v["px"], v["py"], v["ke"]) for k, v in h.get("as_", {}).items()}
    return _HIT_ROW(h["t"], h["x"], h["y"], as_, h.get("flag"))


def _combined_row(g: dict) -> Any:
    as_ = {k: _VALUES_ROW(v["pz"], v["px"], v["py"], v["ke"]) for k, v in g.get("as_", {}).items()}
    return _COMBINED_ROW([_hit_row(h) for h in g["comb"]], as_, g.get("flag"))


def _rows_event(event: Any, fn: str, combined: bool) -> list:
    if event is None:
        raise ValueError(f"ionarc.spark.{fn}: null event")
    return [(_combined_dict if combined else _hit_dict)(h) for h in event]


def _wl(names: Optional[List[str]]) -> tuple:
    """The white-list argument of a coinset call: none, or a set."""
    return () if names is None else (set(names),)


def _unseeded(seed: Optional[int], fn: str) -> None:
    if seed is not None:
        raise ValueError(
            f"ionarc.spark.{fn}: mode='rows' takes no seed (ionarc.coinset.filter_duphits draws from the "
            "system's random device); use the default mode for reproducible results"
        )


# ---------------------------------------------------------- column functions


def zip_to_hits(
    t: _ColumnOrName, x: _ColumnOrName, y: _ColumnOrName, flag: Optional[_ColumnOrName] = None, *, mode: str = "arrow"
) -> Column:
    """Events of hits from array columns of times, positions and flags.

    Per row, what :func:`ionarc.coinset.zip_to_hits` returns for the row's
    arrays: one hit per index up to the shortest array, without hypotheses.

    Parameters
    ----------
    t, x, y : Column or str
        ``array<double>`` (or any numeric array) columns. A null array is an
        error, as a null event is.
    flag : Column or str, optional
        ``array<int>``: the hits' flags (a null element or a null array: no
        flag). Without it no hit has a flag; it does not shorten the event.
    mode : {"arrow", "rows"}, default "arrow"
        ``"rows"`` runs :func:`ionarc.coinset.zip_to_hits` per row.

    Returns
    -------
    Column
        :data:`EVENT` (``array<HIT>``).
    """
    cols = [t, x, y] + ([] if flag is None else [flag])
    if _mode(mode) == "rows":
        has_flag = flag is not None

        def rows(*arrays: Any) -> list:
            from ionarc import coinset

            for name, a in zip("txy", arrays):
                if a is None:
                    raise ValueError(f"ionarc.spark.zip_to_hits: null {name} array")
            ts, xs, ys = (list(map(float, a)) for a in arrays[:3])
            flags = arrays[3] if has_flag else None
            n = min(len(ts), len(xs), len(ys))
            hits = coinset.zip_to_hits(ts[:n], xs[:n], ys[:n])
            out = []
            for i, h in enumerate(hits):
                f = flags[i] if flags is not None and i < len(flags) else None
                out.append(_HIT_ROW(h["t"], h["x"], h["y"], {}, f))
            return out

        return _row_udf(rows, EVENT, cols)

    def batch(*arrays: pa.Array) -> pa.Array:
        return _zip_batch(list(arrays[:3]), arrays[3] if len(arrays) > 3 else None)

    return _arrow_udf(batch, EVENT, cols)


def _zip_batch(txy: List[pa.Array], flag: Optional[pa.Array]) -> pa.Array:
    for name, a in zip("txy", txy):
        if a.null_count:
            row = int(np.flatnonzero(np.asarray(a.is_null()))[0])
            raise ValueError(f"ionarc.spark.zip_to_hits: null {name} array (row {row} of an Arrow batch)")
    n = len(txy[0])
    lens = np.min([np.asarray(pc.list_value_length(a).fill_null(0)) for a in txy], axis=0) if n else np.zeros(0)
    lens = np.asarray(lens, dtype=np.int64)
    out_off = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(lens, out=out_off[1:])
    total = int(out_off[-1])

    def gather(a: pa.Array) -> pa.Array:
        a = a.cast(pa.large_list(a.type.value_type)) if not pa.types.is_large_list(a.type) else a
        starts = np.asarray(a.offsets)[:-1]
        index = np.repeat(starts - out_off[:-1], lens) + np.arange(total)
        return a.values.take(pa.array(index))

    flat = [gather(a) for a in txy]
    if flag is None:
        flags = None
    else:
        flen = np.asarray(pc.list_value_length(flag).fill_null(0), dtype=np.int64)
        have = np.minimum(flen, lens)
        fa = flag.cast(pa.large_list(pa.int32()))
        starts = np.asarray(fa.offsets)[:-1]
        # Positions past a row's flags (or in a null flag array) take the null at the end.
        values = pa.concat_arrays([fa.values, pa.nulls(1, pa.int32())])
        within = np.arange(total) - np.repeat(out_off[:-1], lens)
        index = np.where(within < np.repeat(have, lens), np.repeat(starts, lens) + within, len(values) - 1)
        flags = values.take(pa.array(index))
    return columnar.zip_to_hits(flat[0], flat[1], flat[2], out_off, flags)


def combine(
    col: _ColumnOrName, r: int, white_list: _Names = None, *, mode: str = "arrow", threads: int = 1
) -> Column:
    """Every group of `r` hits of every event, with its summed hypotheses.

    Per event, what :func:`ionarc.columnar.combine` (and so
    :func:`ionarc.coinset.combine`) returns.

    Parameters
    ----------
    col : Column or str
        An :data:`EVENT` column.
    r : int
        Hits per group.
    white_list : set of str, optional
        Hypothesis names that let a hit take part.
    mode : {"arrow", "rows"}, default "arrow"
        ``"rows"``: :func:`ionarc.coinset.combine` per event, the reference.
    threads : int, default 1
        Threads per Arrow batch in each worker (Spark already runs one worker
        per task slot).

    Returns
    -------
    Column
        :data:`COMBINED_EVENT`.
    """
    r = operator.index(r)
    names = _names(white_list, "white_list")
    nthreads = _threads(threads)
    if _mode(mode) == "rows":

        def rows(event: Any) -> list:
            from ionarc import coinset

            groups = coinset.combine(_rows_event(event, "combine", False), r, *_wl(names))
            return [_combined_row(g) for g in groups]

        return _row_udf(rows, COMBINED_EVENT, [col])

    def batch(events: pa.Array) -> pa.Array:
        _no_null_events(events, "combine")
        return columnar.combine(events, r, names, threads=nthreads)

    return _arrow_udf(batch, COMBINED_EVENT, [col])


def _cut_rows(groups: list, max_sqsum: Optional[float]) -> list:
    """The combinations of a row-mode result whose one entry passes the cut (as the native kernels cut)."""
    if max_sqsum is None:
        return groups
    kept = []
    for g in groups:
        (a,) = g["as_"].values()
        if (a["pz"] * a["pz"] + a["px"] * a["px"]) + a["py"] * a["py"] <= max_sqsum:
            kept.append(g)
    return kept


def as_minsqsum(
    col: _ColumnOrName,
    white_list: _Names = None,
    *,
    max_sqsum: Optional[float] = None,
    mode: str = "arrow",
    threads: int = 1,
) -> Column:
    """Per combination, the combined key with the least summed-momentum square sum.

    Per event, what :func:`ionarc.columnar.as_minsqsum` returns (the list
    form of :func:`ionarc.coinset.as_minsqsum`).

    Parameters
    ----------
    col : Column or str
        A :data:`COMBINED_EVENT` column.
    white_list : set of str, optional
        Combined keys (such as ``"p,d"``) that may win.
    max_sqsum : float, optional
        The selection cut (a.u.²): keep a combination only if its winning
        entry's ``pz² + px² + py²`` is at most this (a NaN never passes), as in
        :func:`ionarc.columnar.as_minsqsum`.
    mode : {"arrow", "rows"}, default "arrow"
        ``"rows"``: :func:`ionarc.coinset.as_minsqsum` per event.
    threads : int, default 1
        Threads per Arrow batch.

    Returns
    -------
    Column
        :data:`COMBINED_EVENT`.
    """
    names = _names(white_list, "white_list")
    nthreads = _threads(threads)
    cut = columnar._max_sqsum(max_sqsum)
    if _mode(mode) == "rows":

        def rows(event: Any) -> list:
            from ionarc import coinset

            groups = coinset.as_minsqsum(_rows_event(event, "as_minsqsum", True), *_wl(names))
            return [_combined_row(g) for g in _cut_rows(groups, cut)]

        return _row_udf(rows, COMBINED_EVENT, [col])

    def batch(events: pa.Array) -> pa.Array:
        _no_null_events(events, "as_minsqsum")
        return columnar.as_minsqsum(events, names, max_sqsum=cut, threads=nthreads)

    return _arrow_udf(batch, COMBINED_EVENT, [col])


def filter_duphits(
    col: _ColumnOrName,
    seed: Optional[int] = None,
    event_id: Optional[_ColumnOrName] = None,
    *,
    mode: str = "arrow",
    threads: int = 1,
) -> Column:
    """Per event, a random maximal set of combinations that share no hit time.

    Parameters
    ----------
    col : Column or str
        A :data:`COMBINED_EVENT` column.
    seed : int, optional
        Makes the result reproducible (see `event_id`). Without it every
        batch draws from the system's random device.
    event_id : Column or str, optional
        An integer column identifying each event (an event number, or e.g.
        ``monotonically_increasing_id()`` of a DataFrame read the same way).
        With `seed`, an event's random order is a function of the seed and
        its id only: the same whatever the partitioning, batch size or
        cluster, and the order that :func:`ionarc.columnar.filter_duphits`
        gives with the same seed and ``event_ids`` (or the event at position
        ``id`` of a column without them). Without it the order depends on
        the event's position in its Arrow batch, that is on the partitioning.
    mode : {"arrow", "rows"}, default "arrow"
        ``"rows"``: :func:`ionarc.coinset.filter_duphits` per event; it
        draws from the system's random device and so takes no `seed`.
    threads : int, default 1
        Threads per Arrow batch.

    Returns
    -------
    Column
        :data:`COMBINED_EVENT`.
    """
    s = _seed(seed)
    nthreads = _threads(threads)
    cols = [col] + ([] if event_id is None else [event_id])
    if _mode(mode) == "rows":
        _unseeded(s, "filter_duphits")

        def rows(event: Any) -> list:
            from ionarc import coinset

            kept = coinset.filter_duphits(_rows_event(event, "filter_duphits", True))
            return [_combined_row(g) for g in kept]

        return _row_udf(rows, COMBINED_EVENT, [col])

    def op(events: pa.Array, seed_: Optional[int], ids: Optional[np.ndarray] = None) -> pa.Array:
        return columnar.filter_duphits(events, seed_, event_ids=ids, threads=nthreads)

    def batch(events: pa.Array, *ids: pa.Array) -> pa.Array:
        _no_null_events(events, "filter_duphits")
        if ids and s is not None:
            return _by_id(op, events, ids[0], s, "filter_duphits")
        return op(events, s)

    return _arrow_udf(batch, COMBINED_EVENT, cols)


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
) -> Column:
    """``filter_duphits(as_minsqsum(combine(col, r, white_list), key_white_list, max_sqsum=...), seed)`` in one pass.

    Parameters
    ----------
    col : Column or str
        An :data:`EVENT` column.
    r : int
        Hits per group.
    white_list, key_white_list : set of str, optional
        As in :func:`combine` and :func:`as_minsqsum`.
    seed : int, optional
        As in :func:`filter_duphits`.
    event_id : Column or str, optional
        As in :func:`filter_duphits`: with `seed`, the result of an event
        depends on the seed and its id only.
    max_sqsum : float, optional
        As in :func:`as_minsqsum`; the cut comes before the duplicate filter,
        so that a group failing it cannot push out one that passes.
    mode : {"arrow", "rows"}, default "arrow"
        ``"rows"``: the chain of :mod:`ionarc.coinset` calls per event
        (unseeded, as in :func:`filter_duphits`).
    threads : int, default 1
        Threads per Arrow batch.

    Returns
    -------
    Column
        :data:`COMBINED_EVENT`, each combination with one ``as_`` entry.
    """
    r = operator.index(r)
    names = _names(white_list, "white_list")
    keys = _names(key_white_list, "key_white_list")
    s = _seed(seed)
    nthreads = _threads(threads)
    cut = columnar._max_sqsum(max_sqsum)
    cols = [col] + ([] if event_id is None else [event_id])
    if _mode(mode) == "rows":
        _unseeded(s, "best_combinations")

        def rows(event: Any) -> list:
            from ionarc import coinset

            groups = coinset.combine(_rows_event(event, "best_combinations", False), r, *_wl(names))
            best = _cut_rows(coinset.as_minsqsum(groups, *_wl(keys)), cut)
            return [_combined_row(g) for g in coinset.filter_duphits(best)]

        return _row_udf(rows, COMBINED_EVENT, [col])

    def op(events: pa.Array, seed_: Optional[int], ids: Optional[np.ndarray] = None) -> pa.Array:
        return columnar.best_combinations(events, r, names, keys, seed_, max_sqsum=cut, event_ids=ids,
                                          threads=nthreads)

    def batch(events: pa.Array, *ids: pa.Array) -> pa.Array:
        _no_null_events(events, "best_combinations")
        if ids and s is not None:
            return _by_id(op, events, ids[0], s, "best_combinations")
        return op(events, s)

    return _arrow_udf(batch, COMBINED_EVENT, cols)


def _pulses_batch(waves: pa.Array, sample_interval: float, threshold: float, kwargs: Dict[str, Any]) -> pa.Array:
    from . import pulses

    n = len(waves)
    if not (pa.types.is_list(waves.type) or pa.types.is_large_list(waves.type) or pa.types.is_fixed_size_list(waves.type)):
        raise TypeError(f"ionarc.spark.find_pulses: expected an array of numbers, got {waves.type}")
    valid = np.ones(n, dtype=bool) if not waves.null_count else ~np.asarray(waves.is_null())
    lens = np.asarray(pc.list_value_length(waves).fill_null(-1), dtype=np.int64)
    counts = np.zeros(n, dtype=np.int64)
    parts: List[Tuple[np.ndarray, Any]] = []
    for length in np.unique(lens[valid]):
        rows = np.flatnonzero(valid & (lens == length))
        sub = waves if rows.size == n else waves.take(pa.array(rows))
        if not pa.types.is_fixed_size_list(sub.type):
            sub = sub.cast(pa.list_(sub.type.value_type, int(length)))
        found = pulses.find_pulses(sub, sample_interval, threshold, **kwargs)
        counts[rows] = found.counts
        parts.append((rows, found))
    offsets = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(counts, out=offsets[1:])
    total = int(offsets[-1])
    fields = {k: np.empty(total) for k in ("time", "amplitude", "width")}
    for rows, found in parts:
        dest = np.repeat(offsets[rows], found.counts) + (np.arange(len(found.time)) - np.repeat(found.offsets[:-1], found.counts))
        for k in fields:
            fields[k][dest] = getattr(found, k)
    if total > np.iinfo(np.int32).max:
        raise OverflowError(f"ionarc.spark.find_pulses: {total} pulses in one batch")
    values = pa.StructArray.from_arrays([pa.array(fields[k]) for k in fields], names=list(fields))
    mask = None if valid.all() else pa.array(~valid)
    return pa.ListArray.from_arrays(pa.array(offsets.astype(np.int32)), values, mask=mask)


def find_pulses(col: _ColumnOrName, sample_interval: float, threshold: float, **kwargs: Any) -> Column:
    """Pulses of every waveform of a column (constant-fraction discriminator).

    Per row, what :func:`ionarc.pulses.find_pulses` finds in the row's
    waveform, as ``array<struct<time, amplitude, width>>``. A null waveform
    gives null; waveforms of different lengths may share a column.

    Parameters
    ----------
    col : Column or str
        ``array<double>`` or ``array<float>`` waveforms (such as a ``channel{N}``
        column of the ``lma`` data source).
    sample_interval : float
        Time between samples (seconds, for example the header's ``sample_interval``).
    threshold : float
        Arming threshold of the discriminator.
    **kwargs
        Further arguments of :func:`ionarc.pulses.find_pulses` (``fraction``,
        ``delay``, ``polarity``, ``baseline``, ``dead_time`` in the units of
        `sample_interval`, ...); ``threads`` defaults to 1.  They are checked
        when the column is made.

    Returns
    -------
    Column
        :data:`PULSES`.
    """
    from . import pulses

    opts = dict(kwargs)
    opts.setdefault("threads", 1)
    dt, thr = float(sample_interval), float(threshold)
    unknown = sorted(set(opts) - set(inspect.signature(pulses._cfd_options).parameters))
    if unknown:
        raise TypeError(f"ionarc.spark.find_pulses: unknown options {unknown} (those of ionarc.pulses.find_pulses)")
    pulses._cfd_options(dt, thr, **opts)  # a wrong option fails here, not on the executors

    def batch(waves: pa.Array) -> pa.Array:
        return _pulses_batch(waves, dt, thr, opts)

    return _arrow_udf(batch, PULSES, [col])


# ------------------------------------------------ species hypotheses

__all__ += ["hypotheses"]


def hypotheses(col: _ColumnOrName, spectrometer: Any, species: Any, *, mode: str = "arrow", threads: int = 1) -> Column:
    """Every hit's ``as_`` filled from species hypotheses.

    Per event, what :func:`ionarc.spectrometer.attach` returns: one ``as_``
    entry per species whose window and radius cut the hit passes and whose
    inversion has a solution (existing entries are replaced).

    Parameters
    ----------
    col : Column or str
        An :data:`EVENT` column (hypotheses and flags may be null).
    spectrometer : ionarc.spectrometer.Spectrometer or its dict form
    species : ionarc.spectrometer.Species or a sequence of them (or dict forms)
    mode : {"arrow", "rows"}, default "arrow"
        ``"rows"``: :func:`ionarc.spectrometer.attach_dicts` per event, the reference.
    threads : int, default 1
        Threads per Arrow batch in each worker.

    Returns
    -------
    Column
        :data:`EVENT`.
    """
    from . import spectrometer as _sp

    spec = _sp._spectrometer_of(spectrometer)
    sps = _sp._species_tuple(species)
    nthreads = _threads(threads)
    if _mode(mode) == "rows":

        def rows(event: Any) -> list:
            from ionarc import spectrometer as sp_

            hits = _rows_event(event, "hypotheses", False)
            return [_hit_row(h) for h in sp_.attach_dicts([hits], spec, sps)[0]]

        return _row_udf(rows, EVENT, [col])

    def batch(events: pa.Array) -> pa.Array:
        _no_null_events(events, "hypotheses")
        return _sp.attach(events, spec, sps, threads=nthreads)

    return _arrow_udf(batch, EVENT, [col])


# ------------------------------------------------------------ data sources


def _option_paths(options: Dict[str, str]) -> List[str]:
    raw: List[str] = []
    if options.get("paths"):
        value = options["paths"]
        raw += json.loads(value) if value.lstrip().startswith("[") else [p for p in value.split(",") if p]
    if options.get("path"):
        raw.append(options["path"])
    if not raw:
        raise ValueError("lma: no files given; use load(path), load([paths]) or option('path', ...)")
    names: List[str] = []
    for p in raw:
        if os.path.exists(p):
            names.append(p)
            continue
        matches = sorted(_glob.glob(p, recursive=True))
        if not matches:
            raise FileNotFoundError(f"lma: no file matches {p!r}")
        names += matches
    return names


def _channels_option(options: Dict[str, str]) -> Optional[List[int]]:
    value = options.get("channels")
    if value is None or not value.strip():
        return None
    try:
        return [int(c) for c in value.replace("[", "").replace("]", "").split(",") if c.strip()]
    except ValueError:
        raise ValueError(f"lma: option channels must be channel numbers separated by commas, got {value!r}") from None


def _dtype_option(options: Dict[str, str]) -> str:
    value = options.get("dtype", "float64").lower()
    if value not in ("float64", "float32", "double", "float"):
        raise ValueError(f"lma: option dtype must be float64 or float32, got {value!r}")
    return "float32" if value in ("float32", "float") else "float64"


def _step_option(options: Dict[str, str]) -> Union[int, str]:
    value = options.get("step_size", options.get("batch_size", "16 MB")).strip()
    return int(value) if value.isdigit() else value


def _headers(names: List[str]) -> List[Dict[str, Any]]:
    from . import lma

    return [lma.header(n) for n in names]


def _event_schema(names: List[str], channels: Optional[List[int]], dtype: str) -> StructType:
    heads = _headers(names)
    first = heads[0]
    for h in heads[1:]:
        if h["channels"] != first["channels"] or h["nsamples"] != first["nsamples"]:
            raise ValueError(
                f"lma: {h['file']} has channels {h['channels']} of {h['nsamples']} samples, but "
                f"{first['file']} has channels {first['channels']} of {first['nsamples']} samples; "
                "every file of a read must agree"
            )
    used = first["channels"] if channels is None else channels
    for c in used:
        if c not in first["channels"]:
            raise ValueError(f"lma: channel {c} is not in use in {first['file']} (channels {first['channels']})")
    sample = FloatType() if dtype == "float32" else DoubleType()
    return StructType(
        [StructField("file", StringType()), StructField("offset", LongType()), StructField("tag", IntegerType())]
        + [StructField(f"channel{c}", ArrayType(sample, containsNull=False)) for c in sorted(set(used))]
    )


class _FilePartition(InputPartition):  # type: ignore[misc]
    def __init__(self, name: str, number: int = 0, pieces: Optional[List[int]] = None) -> None:
        super().__init__(name)
        self.name = name
        self.number = number
        self.pieces = pieces


def _work_units(run: Any, names: List[str]) -> List[Tuple[str, int, Optional[List[int]]]]:
    """(file, its number, pieces) of each task: a file, or for tables each natural piece of a file."""
    if getattr(run, "source", "lma") == "lma":
        return [(n, i, None) for i, n in enumerate(names)]
    from . import tables

    return [(n, i, [p]) for i, n in enumerate(names) for p in range(tables.pieces(n, run.table, run.batch_size))]


_OUTPUTS = ("waveforms", "pulses", "hits", "combinations")


def _output_option(options: Dict[str, str]) -> str:
    value = options.get("output", "waveforms")
    if value not in _OUTPUTS:
        raise ValueError(f"lma: option output must be one of {', '.join(_OUTPUTS)}, got {value!r}")
    if value != "waveforms" and not options.get("description"):
        raise ValueError(f"lma: option output={value!r} needs option description (a run description: the path "
                         "of its TOML file or its dict form as JSON)")
    return value


def _run_option(options: Dict[str, str]) -> Any:
    from . import pipeline

    text = options["description"]
    if text.lstrip().startswith("{"):
        try:
            d = json.loads(text)
        except ValueError as e:
            raise ValueError(f"lma: option description: not valid JSON: {e}") from None
        return pipeline.Run.from_dict(d)
    return pipeline.load(text)


def _run_schema(run: Any, level: str) -> StructType:
    head = [StructField("file", StringType()), StructField("offset", LongType()), StructField("tag", IntegerType()),
            StructField("key", LongType())]
    if level == "pulses":
        return StructType(head + [StructField(n, PULSES) for n in run.detector_channels])
    if level == "hits":
        return StructType(head + [StructField("hits", EVENT)])
    return StructType(head + [StructField("nhits", IntegerType()), StructField("ncombinations", IntegerType())]
                      + ([StructField("hits", EVENT)] if run.keep_hits else [])
                      + [StructField("best", COMBINED_EVENT)])


class _RunReader(DataSourceReader):  # type: ignore[misc]
    """Pulses, hits or combinations of a run: the steps of ionarc.pipeline inside the reader."""

    def __init__(self, run: Any, names: List[str], schema: StructType, level: str) -> None:
        self.run = run
        self.names = names
        self.schema = schema
        self.level = level

    def partitions(self) -> List[_FilePartition]:
        return [_FilePartition(n, i, p) for n, i, p in _work_units(self.run, self.names)]

    def read(self, partition: _FilePartition) -> Iterator[pa.RecordBatch]:
        from pyspark.sql.pandas.types import to_arrow_schema

        from . import pipeline

        target = to_arrow_schema(self.schema)
        for batch in pipeline.batches(self.run, [partition.name], file_numbers=[partition.number],
                                      level=self.level, threads=1, pieces=partition.pieces):
            yield pa.RecordBatch.from_arrays(
                [batch.column(f.name).cast(f.type) for f in target], schema=target
            )


class _LmaReader(DataSourceReader):  # type: ignore[misc]
    def __init__(self, names: List[str], schema: StructType, options: Dict[str, str]) -> None:
        self.names = names
        self.schema = schema
        self.channels = [int(f.name[len("channel"):]) for f in schema.fields if f.name.startswith("channel")]
        self.dtype = _dtype_option(options)
        self.step = _step_option(options)

    def partitions(self) -> List[_FilePartition]:
        return [_FilePartition(n) for n in self.names]

    def read(self, partition: _FilePartition) -> Iterator[pa.RecordBatch]:
        from pyspark.sql.pandas.types import to_arrow_schema

        from . import lma

        target = to_arrow_schema(self.schema)
        for batch in lma.iterate(partition.name, step_size=self.step, library="arrow", dtype=self.dtype,
                                 channels=self.channels):
            yield pa.RecordBatch.from_arrays(
                [batch.column(f.name).cast(f.type) for f in target], schema=target
            )


class LmaDataSource(DataSource):  # type: ignore[misc]
    """The ``lma`` data source: the events of LMA files, one row per event.

    ``spark.read.format("lma").load(path)`` after :func:`register`, with
    `path` a file, a glob pattern (``*``, ``?``, ``[...]``, ``**``) or a list
    of them (also ``.option("path", ...)``). Rows: ``file`` (string),
    ``offset`` (long, byte offset of the event record), ``tag`` (int) and per
    channel ``channel{N}`` (``array<double>``, or ``array<float>``; the
    elements are declared non-null, which spares Spark a null check per
    sample), the values of :func:`ionarc.lma.iterate`. One partition per
    file (the format has no event index, so a file cannot be split safely).
    The schema comes from the headers, read on the driver: every file must
    use the same channels and number of samples.

    Options: ``channels`` (``"0,3"``; default every used channel), ``dtype``
    (``float64`` or ``float32``), ``step_size`` (events per Arrow batch, or a
    size such as ``"16 MB"``), ``mode`` (``"header"``: the rows of
    :class:`LmaHeaderDataSource`). A damaged file fails the job with the file
    name and byte offset in the message (no event is dropped); a file without
    events gives no rows.

    With a run description (option ``description``: the path of its TOML
    file, or its dict form as JSON; see :mod:`ionarc.pipeline`), option
    ``output`` makes the reader run the analysis itself, so that waveforms
    never leave the Python worker: ``"pulses"`` (``file``, ``offset``,
    ``tag``, ``key`` and per detector channel its :data:`PULSES`, times in
    ns), ``"hits"`` (``hits``, an :data:`EVENT` with the hypotheses of the
    description's species) or ``"combinations"`` (the rows of
    :data:`ionarc.pipeline.OUTPUT_SCHEMA`: ``nhits`` and ``best``). The files
    are the description's unless ``load`` names others; batches follow its
    ``batch_size``, and the random choices its ``seed`` and ``event_key``, so
    the rows equal those of :func:`ionarc.pipeline.run`.
    """

    @classmethod
    def name(cls) -> str:
        """The format name, ``"lma"``."""
        return "lma"

    def _header_mode(self) -> bool:
        mode = self.options.get("mode", "events")
        if mode not in ("events", "header"):
            raise ValueError(f"lma: option mode must be 'events' or 'header', got {mode!r}")
        return mode == "header"

    def schema(self) -> StructType:
        """The columns, from the headers of the files (read on the driver).

        Returns
        -------
        pyspark.sql.types.StructType

        Raises
        ------
        ValueError
            The files disagree in channels or samples, or a bad option.
        FileNotFoundError
            A pattern matches nothing.
        """
        if self._header_mode():
            _option_paths(self.options)
            return _HEADER_SCHEMA
        level = _output_option(self.options)
        if level != "waveforms":
            run = _run_option(self.options)
            self._run_files(run)
            return _run_schema(run, level)
        names = _option_paths(self.options)
        return _event_schema(names, _channels_option(self.options), _dtype_option(self.options))

    def _run_files(self, run: Any) -> List[str]:
        """The files of a run: those given to load(), else the description's."""
        if self.options.get("path") or self.options.get("paths"):
            return _option_paths(self.options)
        return run.expand_files()  # type: ignore[no-any-return]

    def reader(self, schema: StructType) -> DataSourceReader:
        """The reader of the files: one partition per file.

        Parameters
        ----------
        schema : pyspark.sql.types.StructType
            The columns to produce (those of :meth:`schema`, or a user's).

        Returns
        -------
        pyspark.sql.datasource.DataSourceReader
        """
        if self._header_mode():
            return _HeaderReader(_option_paths(self.options))
        level = _output_option(self.options)
        if level != "waveforms":
            run = _run_option(self.options)
            return _RunReader(run, self._run_files(run), schema, level)
        return _LmaReader(_option_paths(self.options), schema, self.options)


_HEADER_SCHEMA = StructType(
    [
        StructField("file", StringType()),
        StructField("nchannels", IntegerType()),
        StructField("nsamples", IntegerType()),
        StructField("sample_interval", DoubleType()),
        StructField("channels", ArrayType(IntegerType())),
        StructField(
            "channel_info",
            ArrayType(
                StructType(
                    [
                        StructField("channel", IntegerType()),
                        StructField("fullscale", IntegerType()),
                        StructField("offset", IntegerType()),
                        StructField("baseline", IntegerType()),
                        StructField("gain", DoubleType()),
                    ]
                )
            ),
        ),
        StructField("pos_begin", LongType()),
        StructField("pos_end", LongType()),
    ]
)


def _header_row(h: Dict[str, Any]) -> tuple:
    info = [(c, i["fullscale"], i["offset"], i["baseline"], i["gain"]) for c, i in zip(h["channels"], h["channel_info"])]
    return (h["file"], h["nchannels"], h["nsamples"], h["sample_interval"], list(h["channels"]), info,
            h["pos_begin"], h["pos_end"])


class _HeaderReader(DataSourceReader):  # type: ignore[misc]
    def __init__(self, names: List[str]) -> None:
        self.names = names

    def read(self, partition: Any) -> Iterator[tuple]:
        for h in _headers(self.names):
            yield _header_row(h)


class LmaHeaderDataSource(LmaDataSource):
    """The ``lma.header`` data source: one row per file with its header values.

    Columns ``file``, ``nchannels``, ``nsamples``, ``sample_interval``,
    ``channels``, ``channel_info`` (per used channel ``channel``,
    ``fullscale``, ``offset``, ``baseline``, ``gain``), ``pos_begin`` and
    ``pos_end``: the values of :func:`ionarc.lma.header`. The same as
    ``format("lma").option("mode", "header")``.
    """

    @classmethod
    def name(cls) -> str:
        """The format name, ``"lma.header"``."""
        return "lma.header"

    def _header_mode(self) -> bool:
        return True


def register(spark: Any) -> None:
    """Add the data sources ``lma`` and ``lma.header`` to a Spark session.

    Parameters
    ----------
    spark : pyspark.sql.SparkSession
    """
    spark.dataSource.register(LmaDataSource)
    spark.dataSource.register(LmaHeaderDataSource)


def lma_headers(spark: Any, paths: Union[str, "os.PathLike[str]", Sequence[Union[str, "os.PathLike[str]"]]]) -> Any:
    """The header values of LMA files as a DataFrame (one row per file).

    Parameters
    ----------
    spark : pyspark.sql.SparkSession
    paths : str, path object or sequence of them
        Files or glob patterns.

    Returns
    -------
    pyspark.sql.DataFrame
        The rows of :class:`LmaHeaderDataSource`.
    """
    names = [os.fspath(paths)] if isinstance(paths, (str, os.PathLike)) else [os.fspath(p) for p in paths]
    rows = [_header_row(h) for h in _headers(_option_paths({"paths": json.dumps(names)}))]
    return spark.createDataFrame(rows, _HEADER_SCHEMA)


def run(spark: Any, description: Any, *, output: Optional[str] = None, mode: str = "overwrite",
        writer: str = "workers") -> Any:
    """Run the whole analysis of a run description as one Spark job.

    One task per file runs every step of :mod:`ionarc.pipeline` on it, batch
    by batch, in its Python worker (pulses, hits, hypotheses, best
    combinations: one stage, no Python worker started per step). The rows
    equal those of :func:`ionarc.pipeline.run` on the same description.

    Parameters
    ----------
    spark : pyspark.sql.SparkSession
    description : ionarc.pipeline.Run, dict or path of a TOML file
    output : str, optional
        Directory of the Parquet output (default: the description's
        ``output``). On a cluster it must be on a file system that the
        driver and every worker share, as the LMA files must.
    mode : {"overwrite", "error"}, default "overwrite"
        What to do when `output` exists: replace it, or fail.
    writer : {"workers", "spark"}, default "workers"
        ``"workers"``: each task writes its file's rows with pyarrow, as
        ``part-NNNNN.parquet`` (NNNNN the file's number in the run), and only
        the counts reach the JVM. ``"spark"``: the ``lma`` data source with
        ``output="combinations"`` and Spark's Parquet writer (the rows pass
        through the JVM, which is slower for nested rows).

    Returns
    -------
    ionarc.pipeline.Summary
        ``seconds`` from the start of the job to its end (the session's
        start not included).

    Raises
    ------
    ValueError, TypeError, FileNotFoundError
        A bad description, on the driver before the job starts.
    pyspark.errors.PythonException
        A damaged file: the message names the file and the byte offset.
    """
    import shutil
    import time

    from pyspark.sql import functions as F

    from . import pipeline

    r = pipeline._as_run(description)
    names = r.expand_files()
    target = r.output if output is None else os.fspath(output)
    if mode not in ("overwrite", "error"):
        raise ValueError(f"mode must be 'overwrite' or 'error', got {mode!r}")
    if writer not in ("workers", "spark"):
        raise ValueError(f"writer must be 'workers' or 'spark', got {writer!r}")
    if os.path.exists(target):
        if mode == "error":
            raise FileExistsError(f"ionarc.spark.run: {target} exists (mode='error')")
        if writer == "workers":
            shutil.rmtree(target) if os.path.isdir(target) else os.unlink(target)
    text = json.dumps(r.to_dict())
    t0 = time.perf_counter()
    if writer == "spark":
        register(spark)
        (spark.read.format("lma").option("output", "combinations").option("description", text).load()
         .write.mode(mode).option("parquet.enable.dictionary", "false").parquet(target))
        row = spark.read.parquet(target).agg(
            F.count(F.lit(1)).alias("events"),
            F.coalesce(F.sum("nhits"), F.lit(0)).alias("hits"),
            F.coalesce(F.sum("ncombinations"), F.lit(0)).alias("combinations"),
        ).collect()[0]
        counts = (int(row["events"]), int(row["hits"]), int(row["combinations"]))
    else:
        os.makedirs(target)
        try:
            counts = _run_on_workers(spark, text, _work_units(r, names), target)
        except BaseException:
            shutil.rmtree(target, ignore_errors=True)  # no output that looks whole
            raise
    return pipeline.Summary(len(names), *counts, time.perf_counter() - t0, target)


def _run_on_workers(spark: Any, text: str, units: List[Tuple[str, int, Optional[List[int]]]],
                    target: str) -> Tuple[int, int, int]:
    """One task per file, or per piece of a table (an Arrow UDF over the units' numbers), each writing its
    part; the counts summed."""

    def task(numbers: pa.Array) -> pa.Array:
        from . import pipeline

        r = pipeline.Run.from_dict(json.loads(text))
        counts = []
        for unit in numbers.to_pylist():
            name, number, pieces = units[unit]
            part = os.path.join(target, f"part-{number:05d}" + (f"-{pieces[0]:05d}" if pieces else "") + ".parquet")
            counts.append(pipeline.write(r, part, [name], file_numbers=[number], pieces=pieces))
        return pa.array([dict(zip(("events", "hits", "combinations"), c)) for c in counts],
                        pa.struct([("events", pa.int64()), ("hits", pa.int64()), ("combinations", pa.int64())]))

    counts = StructType([StructField(k, LongType()) for k in ("events", "hits", "combinations")])
    rows = (spark.range(0, len(units), 1, numPartitions=max(len(units), 1))
            .select(_arrow_udf(task, counts, ["id"]).alias("c")).select("c.*").collect())
    return (sum(int(x["events"]) for x in rows), sum(int(x["hits"]) for x in rows),
            sum(int(x["combinations"]) for x in rows))
# ------------------------------------------------------- delay-line anodes

__all__ += ["delayline_hits"]


def delayline_hits(detector: Any, channels: Dict[str, _ColumnOrName], *, time_unit: float = 1.0,
                   threads: int = 1) -> Column:
    """Hits of a delay-line detector from its channels' pulse columns.

    Per row, what :func:`ionarc.delayline.reconstruct` finds from the row's
    pulses of every channel.

    Parameters
    ----------
    detector : ionarc.delayline.Detector
    channels : dict of str to Column or str
        One column per channel of the detector (``detector.channels``):
        :data:`PULSES` (as :func:`find_pulses` makes them; their ``time``) or
        ``array<double>`` of pulse times, increasing within a row. A null row
        has no pulses.
    time_unit : float, default 1
        ns per unit of the pulse times: 1e9 for times in seconds (the
        :func:`find_pulses` times with the header's ``sample_interval``).
    threads : int, default 1
        Threads per Arrow batch.

    Returns
    -------
    Column
        :data:`EVENT` (``array<HIT>``), ``flag`` as documented in
        :mod:`ionarc.delayline`.
    """
    from . import delayline

    if not isinstance(detector, delayline.Detector):
        raise TypeError(f"ionarc.spark.delayline_hits: expected a Detector, got {type(detector).__name__}")
    names = detector.channels
    if not isinstance(channels, dict) or set(channels) != set(names):
        raise ValueError(f"ionarc.spark.delayline_hits: channels must map exactly {', '.join(names)} to columns")
    scale = float(time_unit)
    if not (scale > 0 and np.isfinite(scale)):
        raise ValueError(f"ionarc.spark.delayline_hits: time_unit must be positive, got {time_unit}")
    n_threads = _threads(threads)

    def batch(*arrays: pa.Array) -> pa.Array:
        cols = {}
        for name, a in zip(names, arrays):
            times, offsets = delayline._arrow_times(name, a)
            cols[name] = (times * scale if scale != 1.0 else times, offsets)
        return delayline.reconstruct(detector, cols, threads=n_threads)

    return _arrow_udf(batch, EVENT, [channels[n] for n in names])
