"""The whole run, end to end: events per second of ionarc.pipeline and of the
same run on Spark local[2], on a simulated demo run.

    python benchmarks/bench_pipeline.py                   # 10^6 events in 8 files
    python benchmarks/bench_pipeline.py --events 50000 --no-spark

Prints, in one run on the same files:

* the simulation and writing of the run (``ionarc.pipeline.simulate``);
* the single-process pipeline (``ionarc.pipeline.run``, every core), end to
  end: reading, pulses from the stored data, hits, hypotheses, best
  combinations, Parquet;
* the same steps with the pulses found on the expanded waveforms
  (``lma.iterate`` + ``pulses.find_pulses``, as before pulses came from the
  stored data), on the first file only: the baseline;
* each step alone on the first file (where the time goes);
* ``ionarc.spark.run`` on ``local[2]``, the session's start excluded (and the
  Python workers warmed by a run over one file), and its ratio to the single
  process; also with Spark's own Parquet writer.

Targets: the single process >= 100,000 events/s on 2 cores; Spark local[2]
>= 25,000 events/s and >= 0.3x the single process.
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import shutil
import sys
import tempfile
import time

import numpy as np


def single(run, threads):
    from ionarc import pipeline

    best = None
    for _ in range(2):
        s = pipeline.run(run, threads=threads, progress=False)
        best = s if best is None or s.seconds < best.seconds else best
    return best


def steps(run, name, number, threads):
    """Seconds of each step over one file, and its events."""
    from ionarc import columnar, delayline, lma, pipeline, pulses, spectrometer

    dt = lma.header(name)["sample_interval"] * 1e9
    opts = {run.channels[c]: dict(run.pulses[c], sample_interval=dt) for c in run.detector_channels}
    t = {"pulses (stored data)": 0.0, "hits": 0.0, "hypotheses": 0.0, "best combinations": 0.0,
         "pulses (iterate + find_pulses)": 0.0}
    events = 0
    start = time.perf_counter()
    for b in lma.iterate(name, step_size=run.batch_size, pulses=opts, threads=threads):
        t0 = time.perf_counter()
        t["pulses (stored data)"] += t0 - start
        found = {c: b[f"channel{run.channels[c]}"] for c in run.detector_channels}
        hits = delayline.reconstruct(run.detector, found, threads=threads)
        t1 = time.perf_counter()
        spec, species = run.spectrometer
        hits = spectrometer.attach(hits, spec, species, threads=threads)
        t2 = time.perf_counter()
        c = run.combination
        keys = (number << pipeline.KEY_FILE_SHIFT) + events + np.arange(len(hits))
        columnar.best_combinations(hits, c.r, c.white_list, c.key_white_list, run.seed, max_sqsum=c.max_sqsum,
                                   event_ids=keys, threads=threads)
        t3 = time.perf_counter()
        t["hits"] += t1 - t0
        t["hypotheses"] += t2 - t1
        t["best combinations"] += t3 - t2
        events += len(hits)
        start = time.perf_counter()
    # The baseline: waveforms expanded, then find_pulses on them (batches of about 64 MB).
    chans = [run.channels[c] for c in run.detector_channels]
    start = time.perf_counter()
    for b in lma.iterate(name, step_size="64 MB", channels=chans):
        for c in run.detector_channels:
            pulses.find_pulses(b[f"channel{run.channels[c]}"], dt, threads=threads, **run.pulses[c])
    t["pulses (iterate + find_pulses)"] = time.perf_counter() - start
    return t, events


def spark_rate(run, directory):
    os.environ["PYSPARK_PYTHON"] = sys.executable
    os.environ["PYSPARK_DRIVER_PYTHON"] = sys.executable
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")  # every server of the session on loopback
    from pyspark.sql import SparkSession

    from ionarc import spark as isp

    session = (
        SparkSession.builder.master("local[2]").appName("bench_pipeline")
        .config("spark.ui.enabled", "false").config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.bindAddress", "127.0.0.1").config("spark.driver.memory", "2g")
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("ERROR")
    try:
        # A first run over one file starts the Python workers and warms the JVM,
        # as any earlier job of a session would have.
        first = dataclasses.replace(run, files=(run.expand_files()[0],))
        isp.run(session, first, output=os.path.join(directory, "spark_warm.parquet"))
        out = {}
        for writer in ("workers", "spark"):
            out[writer] = isp.run(session, run, output=os.path.join(directory, f"spark_{writer}.parquet"),
                                  writer=writer)
        return out
    finally:
        session.stop()


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--events", type=int, default=1_000_000)
    p.add_argument("--files", type=int, default=8)
    p.add_argument("--threads", type=int, default=None, help="threads of the single process (default: every core)")
    p.add_argument("--dir", help="where the run is written (default: a temporary directory, removed)")
    p.add_argument("--no-spark", action="store_true")
    args = p.parse_args(argv)

    from ionarc import pipeline

    directory = args.dir or tempfile.mkdtemp(prefix="bench_pipeline_")
    try:
        t0 = time.perf_counter()
        run, _ = pipeline.simulate(directory, args.events, files=args.files, seed=1, threads=args.threads)
        sim = time.perf_counter() - t0
        size = sum(os.path.getsize(n) for n in run.expand_files())
        print(f"run: {args.events:,} events in {args.files} files, {size / 2**20:,.0f} MiB "
              f"({size / args.events:,.0f} B/event); simulated and written in {sim:.1f} s "
              f"({args.events / sim:,.0f} events/s)")
        threads = args.threads or len(os.sched_getaffinity(0))
        s = single(run, threads)
        print(f"single process ({threads} threads), end to end: {s.events_per_second:,.0f} events/s "
              f"({s.seconds:.2f} s; {s.hits:,} hits, {s.combinations:,} combinations)   target >= 100,000")
        names = run.expand_files()
        t, events = steps(run, names[0], 0, threads)
        print(f"steps on {os.path.basename(names[0])} ({events:,} events):")
        for k, v in t.items():
            print(f"  {k:34s} {events / v:>12,.0f} events/s")
        base = events / (t["pulses (iterate + find_pulses)"] + t["hits"] + t["hypotheses"] + t["best combinations"])
        print(f"baseline (waveforms expanded, then the same steps): {base:,.0f} events/s; "
              f"the pipeline is {s.events_per_second / base:.1f}x that")
        if not args.no_spark:
            rates = spark_rate(run, directory)
            sp = rates["workers"]
            ratio = sp.events_per_second / s.events_per_second
            print(f"spark local[2], session start excluded: {sp.events_per_second:,.0f} events/s "
                  f"({sp.seconds:.2f} s)   target >= 25,000; {ratio:.2f}x the single process   target >= 0.3")
            w = rates["spark"]
            print(f"  with Spark's own Parquet writer (rows through the JVM): {w.events_per_second:,.0f} events/s "
                  f"({w.seconds:.2f} s)")
    finally:
        if not args.dir:
            shutil.rmtree(directory, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
