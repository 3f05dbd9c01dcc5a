"""ionarc on Spark: from LMA files to momentum-conserving ion pairs in Parquet.

The run of the demo (``examples/demo.py``: HD+ -> H+ + D+ break-ups on an MCP
with a delay-line anode), written as several LMA files, then one Spark job:

1. ``spark.read.format("lma")`` reads the files (one partition per file);
2. ``ionarc.spark.find_pulses`` finds the pulses of the five channels;
3. Spark SQL pairs each MCP time with the anode ends whose times sum to the
   delay line's, giving hit positions; ``ionarc.spark.zip_to_hits`` makes the
   hits, and each gets an H+ and a D+ momentum hypothesis;
4. ``ionarc.spark.best_combinations`` gives every pair of hits the mass
   assignment that conserves momentum best, keeps the pairs that nearly do
   (the cut ``max_sqsum``, before the duplicate filter) and of those a set
   that shares no hit (seeded by the event tag, so the same result on any
   cluster);
5. the pairs are written to Parquet and a short summary is printed.

Run with ``python examples/spark_pipeline.py [--events N] [--files F]
[--master URL] [--output DIR] [--keep DIR]`` (``local[*]`` by default);
``--keep DIR`` keeps the LMA files of the run in DIR (and, without
``--output``, the pairs as ``DIR/pairs.parquet``).
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from typing import Any, Optional

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo  # noqa: E402  (the toy spectrometer and detector of the demo)


def _position(t: str, a: str, b: str, time_sum: float) -> str:
    """SQL: position (mm) from the end times a, b whose sum best fits the hit at t, or NULL."""
    miss = f"abs(ai + bj - 2D * {t} - {time_sum!r}D)"
    best = (
        f"aggregate({a}, named_struct('miss', 1e9D, 'pos', 0D), (acc, ai) -> "
        f"aggregate({b}, acc, (acc2, bj) -> IF({miss} < acc2.miss, "
        f"named_struct('miss', {miss}, 'pos', (ai - bj) * {demo.SPEED!r}D / 2D), acc2)))"
    )
    return f"(CASE WHEN {best}.miss <= 2D AND abs({best}.pos) <= {demo.HALF_LENGTH!r}D THEN {best}.pos END)"


def _momentum(m: float) -> str:
    """SQL: the hypothesis struct of hit h for mass m (as demo.momentum)."""
    pz = f"({m!r}D * {demo.V!r}D * (1D - h.t / ({demo.T0!r}D * sqrt({m!r}D))))"
    px = f"({m!r}D * h.x / ({demo.K!r}D * h.t))"
    py = f"({m!r}D * h.y / ({demo.K!r}D * h.t))"
    ke = f"(({px} * {px} + {py} * {py} + {pz} * {pz}) / (2D * {m!r}D * {demo.ELECTRON_MASSES_PER_U!r}D) * {demo.HARTREE_EV!r}D)"
    return f"named_struct('pz', {pz}, 'px', {px}, 'py', {py}, 'ke', {ke})"


def write_run(directory: str, events: int, files: int, seed: int) -> int:
    """Simulate `events` break-ups into `files` LMA files; returns the stray hits."""
    from ionarc.pulses import write_lma

    rng = np.random.default_rng(seed)
    fragments, strays, _ = demo.simulate_breakups(events, rng)
    all_hits = [np.concatenate([f, s]) for f, s in zip(fragments, strays)]
    bounds = np.linspace(0, events, files + 1).astype(int)
    for k in range(files):
        lo, hi = bounds[k], bounds[k + 1]
        write_lma(os.path.join(directory, f"run_{k:03d}.lma"), demo.record(all_hits[lo:hi], rng),
                  demo.SAMPLE * 1e-9, gain=demo.GAIN, baseline=100, suppress=4 * demo.NOISE, margin=6,
                  tags=range(lo + 1, hi + 1))  # tags number the events of the whole run
    return sum(len(s) for s in strays)


def main(argv: Optional[list] = None, spark: Any = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--events", type=int, default=20_000, help="number of break-ups (default 20,000)")
    parser.add_argument("--files", type=int, default=4, help="LMA files to spread them over (default 4)")
    parser.add_argument("--master", default="local[*]", help="Spark master URL (default local[*])")
    parser.add_argument("--output", default=None, help="Parquet directory (default: a temporary one)")
    parser.add_argument("--keep", metavar="DIR", default=None,
                        help="keep the LMA files of the run in DIR, and the pairs as DIR/pairs.parquet unless "
                             "--output is given (default: both in a temporary directory, deleted)")
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args(argv)
    if args.events < args.files or args.files < 1:
        parser.error("need at least one event per file")

    from pyspark.sql import SparkSession
    from pyspark.sql import functions as F

    from ionarc import spark as isp

    own = spark is None
    if own:
        os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
        spark = (SparkSession.builder.master(args.master).appName("ionarc-pipeline")
                 .config("spark.ui.showConsoleProgress", "false").getOrCreate())
        spark.sparkContext.setLogLevel("ERROR")
    isp.register(spark)

    with tempfile.TemporaryDirectory() as tmp:
        run_dir = args.keep or tmp
        os.makedirs(run_dir, exist_ok=True)
        start = time.perf_counter()
        nstray = write_run(run_dir, args.events, args.files, args.seed)
        print(f"ionarc on Spark ({spark.sparkContext.master}): {args.events} simulated break-ups "
              f"(+{nstray} stray hits) in {args.files} LMA files, written in {time.perf_counter() - start:.1f} s")
        output = args.output or os.path.join(run_dir, "pairs.parquet")

        start = time.perf_counter()
        mcp_offset, anode_offset = demo.cfd_offset(demo.MCP_SHAPE), demo.cfd_offset(demo.ANODE_SHAPE)
        time_sum = demo.TIME_SUM + 2.0 * (anode_offset - mcp_offset)
        dt = demo.SAMPLE  # ns: pulse times and the CFD's dead time are in ns too
        events = spark.read.format("lma").load(os.path.join(run_dir, "run_*.lma"))
        # Pulse times in ns after the break-up, per channel.
        for ch in demo.CHANNELS:
            found = isp.find_pulses(f"channel{ch}", dt, demo.THRESHOLD, **demo.CFD)
            events = events.withColumn(f"p{ch}", F.transform(found.getField("time"),
                                                             lambda s: s + demo.WINDOW_START))
        pos = F.expr(f"transform(p0, t -> named_struct('t', t - {mcp_offset!r}D, "
                     f"'x', {_position('t', 'p1', 'p2', time_sum)}, 'y', {_position('t', 'p3', 'p4', time_sum)}))")
        events = events.withColumn("pos", F.filter(pos, lambda h: h.x.isNotNull() & h.y.isNotNull()))
        # Stages end in localCheckpoint() where a Python UDF would take the
        # output of a higher-order function over another UDF's output:
        # pyspark 4.2 cannot always plan such nests.
        events = events.select("file", "offset", "tag", "pos").localCheckpoint()
        hits = isp.zip_to_hits("pos.t", "pos.x", "pos.y")
        with_names = F.expr(
            "transform(hits, h -> named_struct('t', h.t, 'x', h.x, 'y', h.y, "
            f"'as_', map('H+', {_momentum(demo.MASSES['H+'])}, 'D+', {_momentum(demo.MASSES['D+'])}), 'flag', h.flag))"
        )
        events = events.withColumn("hits", hits).withColumn("hits", with_names).localCheckpoint()
        # Every pair with the mass assignment that conserves momentum best; only
        # the pairs whose summed momentum is at most 2 a.u. (the cut comes
        # before the duplicate filter, or random pairs sharing a hit push true
        # ones out); then no hit used twice (seeded by the event tag: the same
        # pairs on any cluster).
        kept = isp.best_combinations("hits", 2, key_white_list=["H+,D+", "D+,H+"], max_sqsum=2.0**2,
                                     seed=args.seed, event_id="tag")
        (events.select("file", "offset", "tag", F.size("pos").alias("nhits"), kept.alias("pairs"))
         .write.mode("overwrite").parquet(output))

        result = spark.read.parquet(output).select(
            "nhits", F.transform("pairs", lambda g: F.map_values(g["as_"])[0]["ke"]).alias("ker")).toArrow()
        ker = result["ker"].combine_chunks().flatten().to_numpy()
        low, high = ker[ker < 2.3], ker[ker >= 2.3]
        print(f"  read {result.num_rows} events, found {sum(result['nhits'].to_pylist())} hits, kept "
              f"{len(ker)} momentum-conserving H+/D+ pairs in {time.perf_counter() - start:.1f} s")
        print(f"  kinetic-energy release {low.mean() if len(low) else 0.0:.2f} eV ({len(low)} pairs) and "
              f"{high.mean() if len(high) else 0.0:.2f} eV ({len(high)} pairs)")
        if args.keep or args.output:
            print(f"  pairs written to {output}")
        else:
            print("  pairs written to a temporary Parquet directory (--keep DIR or --output DIR keeps them)")
        if args.keep:
            print(f"  the run is kept in {run_dir}: {args.files} LMA files run_*.lma, events tagged 1 to "
                  f"{args.events} (read them with spark.read.format(\"lma\") or ionarc.lma.iterate)")
    if own:
        spark.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
