"""What the column functions share on the workers: argument checks, UDF wrappers, the row path."""

# mypy: ignore-errors
# (users type-check against the package's stub, __init__.pyi, not this part)

from __future__ import annotations

import operator
import warnings
from typing import Any, Callable, List, Optional, Sequence, Tuple

import numpy as np
import pyarrow as pa
from pyspark.sql import Column
from pyspark.sql.types import (
    DataType,
)

from ._types import _ColumnOrName, _Names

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


# ------------------------------------------------ the whole-run jobs' tasks


def _task_slots(spark: Any) -> Tuple[int, int]:
    """(task slots of the session, cores of one executor), read on the driver.

    A run's tasks use one thread each while there are at least as many tasks
    left as slots; the last ones (fewer left than slots: the others' cores
    fall idle as they end) take more, up to the cores of their executor.
    """
    sc = spark.sparkContext
    slots = max(1, int(sc.defaultParallelism))
    master = sc.master or ""
    executor: Optional[int] = None
    if master.startswith("local"):
        executor = slots
    else:
        value = sc.getConf().get("spark.executor.cores", None)
        if value:
            try:
                executor = max(1, int(value))
            except ValueError:
                executor = None
    return slots, (executor or 0)


def _task_threads(place: int, tasks: int, slots: int, executor: int) -> int:
    """Threads of the task at `place` (0-based, tasks start in order) of `tasks`, on `slots` slots.

    Fewer tasks than slots: they start together and share the slots. Else
    the first `slots` tasks start together with one thread each, and a
    later task, started as an earlier one ended, takes one thread while at
    least `slots` tasks are left (every slot stays busy) and the slots
    shared among the tasks left otherwise. Never more than the executor's
    cores (0: unknown, the cores this worker process may use).
    """
    from .._internal.threads import usable_cores

    if tasks <= slots:
        threads = slots // max(1, tasks)
    elif place < slots:
        threads = 1
    else:
        threads = max(1, slots // max(1, min(tasks - place, slots)))
    if threads > 1:
        threads = max(1, min(threads, executor if executor > 0 else usable_cores()))
    return threads


_PARSED: dict = {}


def _parsed(text: str, parse: Callable[[dict], Any]) -> Any:
    """A run description's JSON parsed once per Python worker (workers are reused across tasks)."""
    import json

    key = (getattr(parse, "__qualname__", ""), text)
    r = _PARSED.get(key)
    if r is None:
        r = parse(json.loads(text))
        _PARSED.clear()  # one run's description at a time
        _PARSED[key] = r
    return r
