"""The whole run as one Spark job."""

# mypy: ignore-errors
# (users type-check against the package's stub, __init__.pyi, not this part)

from __future__ import annotations

import json
import os
from typing import Any, List, Optional, Tuple

import pyarrow as pa
from pyspark.sql.types import (
    LongType,
    StructField,
    StructType,
)

from ._sources import _work_units, register
from ._workers import _arrow_udf, _parsed, _task_slots, _task_threads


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
        A description with ``[detectors.<name>]`` tables (an
        :class:`ionarc.pipeline.ReactionRun`) goes to :func:`run_reactions`,
        which writes the coincidence tables and returns an
        :class:`ionarc.pipeline.ReactionSummary` (`writer` must then be
        ``"workers"``).
    output : str, optional
        Directory of the Parquet output (default: the description's
        ``output``). On a cluster it must be on a file system that the
        driver and every worker share, as the LMA files must.
    mode : {"overwrite", "error"}, default "overwrite"
        What to do when `output` exists: replace it, or fail.
    writer : {"workers", "spark"}, default "workers"
        ``"workers"``: each task writes its file's rows with pyarrow, as
        ``part-NNNNN.parquet`` (NNNNN the file's number in the run; for a
        run from tables ``part-NNNNN-PPPPP.parquet``, one per natural piece
        PPPPP of the file), and only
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

    from .. import pipeline
    from ..pipeline._coincidences import _reaction_description

    if _reaction_description(description):
        if writer != "workers":
            raise ValueError(f"writer: a run of several detectors is written by its workers, got {writer!r}")
        from ._reactions_job import run_reactions

        return run_reactions(spark, description, output=output, mode=mode)
    r = pipeline._as_run(description)
    names = r.expand_files()
    target = r.output if output is None else os.fspath(output)
    if mode not in ("overwrite", "error"):
        raise ValueError(f"mode must be 'overwrite' or 'error', got {mode!r}")
    if writer not in ("workers", "spark"):
        raise ValueError(f"writer must be 'workers' or 'spark', got {writer!r}")
    if writer == "spark" and r.spectra:
        raise ValueError("the run's [[spectra]] are filled by writer='workers' (Spark's writer fills none)")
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
            units = _work_units(r, names)
            counts = _run_on_workers(spark, text, units, target)
            if r.spectra:
                _merge_spectra(target, [_part(target, n, p) for _, n, p in units])
        except BaseException:
            shutil.rmtree(target, ignore_errors=True)  # no output that looks whole
            raise
    return pipeline.Summary(len(names), *counts, time.perf_counter() - t0, target,
                            pipeline.spectra_path(target) if r.spectra and writer == "workers" else None)


def _part(target: str, number: int, pieces: Optional[List[int]]) -> str:
    """The Parquet part of a task: ``part-NNNNN.parquet`` per file, ``part-NNNNN-PPPPP.parquet`` per piece."""
    return os.path.join(target, f"part-{number:05d}" + (f"-{pieces[0]:05d}" if pieces else "") + ".parquet")


def _merge_spectra(target: str, parts: List[str]) -> None:
    """The spectra of every part, added into one file beside the output directory (the parts' files removed)."""
    from .. import pipeline, spectra

    files = [pipeline.spectra_path(p) for p in parts]
    loaded = [spectra.load(f) for f in files]
    merged = {name: spectra.merge(*(d[name] for d in loaded)) for name in loaded[0]} if loaded else {}
    spectra.save(pipeline.spectra_path(target), merged)
    for f in files:
        os.unlink(f)


def _run_on_workers(spark: Any, text: str, units: List[Tuple[str, int, Optional[List[int]]]],
                    target: str) -> Tuple[int, int, int]:
    """One task per file, or per piece of a table (an Arrow UDF over the units' numbers), each writing its
    part; the counts summed. A task runs its file with one thread while every slot has a task, and with
    more as the run's last tasks leave slots idle (the rows do not depend on the threads)."""

    slots, executor = _task_slots(spark)

    def task(numbers: pa.Array) -> pa.Array:
        from .. import pipeline

        r = _parsed(text, pipeline.Run.from_dict)
        counts = []
        for unit in numbers.to_pylist():
            name, number, pieces = units[unit]
            part = _part(target, number, pieces)
            threads = _task_threads(unit, len(units), slots, executor)
            counts.append(pipeline.write(r, part, [name], file_numbers=[number], pieces=pieces, threads=threads))
        return pa.array([dict(zip(("events", "hits", "combinations"), c)) for c in counts],
                        pa.struct([("events", pa.int64()), ("hits", pa.int64()), ("combinations", pa.int64())]))

    counts = StructType([StructField(k, LongType()) for k in ("events", "hits", "combinations")])
    rows = (spark.range(0, len(units), 1, numPartitions=max(len(units), 1))
            .select(_arrow_udf(task, counts, ["id"]).alias("c")).select("c.*").collect())
    return (sum(int(x["events"]) for x in rows), sum(int(x["hits"]) for x in rows),
            sum(int(x["combinations"]) for x in rows))


