"""ionarc on Spark: the demo's run, from LMA files to momentum-conserving ion pairs in Parquet.

The run of the demo (``examples/demo.py``: HD+ -> H+ + D+ break-ups on an MCP
with a delay-line anode) is simulated into several LMA files with its run
description (``ionarc.pipeline.simulate``), and then analysed as one Spark job
from that same description (``ionarc.spark.run``): one task per file finds
the pulses on the stored data, the hits of the delay-line anode, the H+ and
D+ momenta of every hit and per event the best H+/D+ pairs sharing no hit,
and writes its rows to Parquet.  The rows are those of
``ionarc.pipeline.run`` (or ``python -m ionarc run run.toml``) on the same
description, in one process: the random choices are seeded per event.  A
first job on one file starts Spark's Python workers before the whole run is
timed.

Run with ``python examples/spark_pipeline.py [--events N] [--files F]
[--master URL] [--output DIR] [--keep DIR]`` (``local[*]`` by default);
``--keep DIR`` keeps the run (LMA files and ``run.toml``) in DIR and, without
``--output``, the pairs as ``DIR/pairs.parquet``.
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import sys
import tempfile
import time
from typing import Any, Optional

import numpy as np


def main(argv: Optional[list] = None, spark: Any = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--events", type=int, default=20_000, help="number of break-ups (default 20,000)")
    parser.add_argument("--files", type=int, default=4, help="LMA files to spread them over (default 4)")
    parser.add_argument("--master", default="local[*]", help="Spark master URL (default local[*])")
    parser.add_argument("--output", default=None, help="Parquet directory (default: a temporary one)")
    parser.add_argument("--keep", metavar="DIR", default=None,
                        help="keep the run (LMA files run_*.lma and run.toml) in DIR, and the pairs as "
                             "DIR/pairs.parquet unless --output is given (default: a temporary directory, deleted)")
    parser.add_argument("--seed", type=int, default=7, help="seed of the simulation and of the analysis")
    args = parser.parse_args(argv)
    if args.events < args.files or args.files < 1:
        parser.error("need at least one event per file")

    import pyarrow.parquet as pq

    from ionarc import pipeline
    from ionarc import spark as isp
    from ionarc import spectrometer as sp

    own = spark is None
    if own:
        from pyspark.sql import SparkSession

        os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
        spark = (SparkSession.builder.master(args.master).appName("ionarc-pipeline")
                 .config("spark.ui.showConsoleProgress", "false").getOrCreate())
        spark.sparkContext.setLogLevel("ERROR")

    with tempfile.TemporaryDirectory() as tmp:
        run_dir = args.keep or tmp
        start = time.perf_counter()
        run, truth = pipeline.simulate(run_dir, args.events, files=args.files, seed=args.seed)
        seconds = time.perf_counter() - start
        nstray = int(truth.hits.sum()) - 2 * args.events
        print(f"ionarc on Spark ({spark.sparkContext.master}): {args.events:,} simulated break-ups "
              f"(+{nstray:,} stray hits) in {args.files} LMA files, written in {seconds:.2f} s "
              f"({args.events / seconds:,.0f} events/s)")
        output = args.output or os.path.join(run_dir, "pairs.parquet")

        # The first job of a session starts Spark's Python workers and imports
        # ionarc in them (seconds on a busy machine); a job on the first file
        # does that before the run is timed, as a session that goes on would.
        warm = isp.run(spark, dataclasses.replace(run, files=run.files[:1]), output=os.path.join(tmp, "warm-up"))
        print(f"  warm-up job on {os.path.basename(run.files[0])} (starts the Python workers): {warm.seconds:.2f} s")
        # The whole analysis as one job, from the run description.
        summary = isp.run(spark, run, output=output)
        print(f"  ionarc.spark.run: {summary.events:,} events, {summary.hits:,} hits, {summary.combinations:,} "
              f"H+/D+ pairs kept in {summary.seconds:.2f} s, {summary.events_per_second:,.0f} events/s")

        ker = sp.ker(pq.read_table(output, columns=["best"]).column("best"))
        low, high = ker[ker < 2.3], ker[ker >= 2.3]
        print(f"  kinetic-energy release {np.median(low) if len(low) else np.nan:.2f} eV ({len(low):,} pairs) and "
              f"{np.median(high) if len(high) else np.nan:.2f} eV ({len(high):,} pairs)")
        if args.keep or args.output:
            print(f"  pairs written to {output}")
        else:
            print("  pairs written to a temporary Parquet directory (--keep DIR or --output DIR keeps them)")
        if args.keep:
            print(f"  the run is kept in {run_dir}: {args.files} LMA files run_*.lma, events tagged 1 to "
                  f"{args.events}, and its description run.toml (`python -m ionarc run "
                  f"{os.path.join(run_dir, 'run.toml')}` gives the same rows in one process)")
    if own:
        spark.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
