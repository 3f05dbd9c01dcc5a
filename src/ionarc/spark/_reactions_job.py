"""A run of several detectors and reaction channels as one Spark job."""

# mypy: ignore-errors
# (users type-check against the package's stub, __init__.pyi, not this part)

from __future__ import annotations

import json
import os
from typing import Any, Dict, List, Optional, Tuple

import pyarrow as pa
from pyspark.sql.types import LongType, StringType, StructField, StructType

from ._workers import _arrow_udf, _parsed, _task_slots, _task_threads


def run_reactions(spark: Any, description: Any, *, output: Optional[str] = None, mode: str = "overwrite") -> Any:
    """Write the coincidence tables of a run of several detectors, one Spark task per file or table piece.

    Each task runs :func:`ionarc.pipeline.write_reactions` on its file and
    writes ``reaction=<name>/part-NNNNN.parquet`` (NNNNN the file's number in
    the run) for every channel; a run from pulse or hit tables has a task per
    natural piece of each file (row group, record batch, HDF5 chunk of rows),
    writing ``part-NNNNN-PPPPP.parquet`` (PPPPP the piece). The rows equal
    those of :func:`ionarc.pipeline.run_reactions` on the same description.

    Parameters
    ----------
    spark : pyspark.sql.SparkSession
    description : ionarc.pipeline.ReactionRun, dict or path of a TOML file
    output : str, optional
        Directory of the dataset (default: the description's ``output``), on a
        file system that the driver and every worker share.
    mode : {"overwrite", "error"}, default "overwrite"

    Returns
    -------
    ionarc.pipeline.ReactionSummary
    """
    import shutil
    import time

    from .. import pipeline
    from ..pipeline._coincidences import _as_reaction_run

    r = _as_reaction_run(description)
    names = r.expand_files()
    target = r.output if output is None else os.fspath(output)
    if mode not in ("overwrite", "error"):
        raise ValueError(f"mode must be 'overwrite' or 'error', got {mode!r}")
    if os.path.exists(target):
        if mode == "error":
            raise FileExistsError(f"ionarc.spark.run_reactions: {target} exists (mode='error')")
        shutil.rmtree(target) if os.path.isdir(target) else os.unlink(target)
    from ._sources import _work_units

    units = _work_units(r, names)
    text = json.dumps(r.to_dict())
    t0 = time.perf_counter()
    os.makedirs(target)
    try:
        events, counts = _on_workers(spark, text, units, target)
    except BaseException:
        shutil.rmtree(target, ignore_errors=True)
        raise
    return pipeline.ReactionSummary(len(names), events, counts, time.perf_counter() - t0, target)


def _on_workers(spark: Any, text: str, units: List[Tuple[str, int, Optional[List[int]]]],
                target: str) -> Tuple[int, Dict[str, int]]:
    slots, executor = _task_slots(spark)

    def task(numbers: pa.Array) -> pa.Array:
        from .. import pipeline

        r = _parsed(text, pipeline.ReactionRun.from_dict)
        out = []
        for k in numbers.to_pylist():
            name, number, pieces = units[k]
            part = number if pieces is None else f"{number:05d}-{pieces[0]:05d}"
            events, counts = pipeline.write_reactions(r, target, [name], file_numbers=[number], part=part,
                                                      threads=_task_threads(k, len(units), slots, executor),
                                                      pieces=pieces)
            out.append({"events": events, "counts": json.dumps(counts)})
        return pa.array(out, pa.struct([("events", pa.int64()), ("counts", pa.string())]))

    schema = StructType([StructField("events", LongType()), StructField("counts", StringType())])
    rows = (spark.range(0, len(units), 1, numPartitions=max(len(units), 1))
            .select(_arrow_udf(task, schema, ["id"]).alias("c")).select("c.*").collect())
    total: Dict[str, int] = {}
    for x in rows:
        for k, v in json.loads(x["counts"]).items():
            total[k] = total.get(k, 0) + int(v)
    return sum(int(x["events"]) for x in rows), total
