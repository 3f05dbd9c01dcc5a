"""How the whole run scales with threads: ionarc.pipeline.run on 1, 2, 4, ...
threads up to the cores this process may use, and ionarc.spark.run on
local[N], on one simulated demo run.

    python benchmarks/bench_scaling.py                        # 10^6 events in 11 files
    taskset -c 4-11 python benchmarks/bench_scaling.py        # on 8 cores
    python benchmarks/bench_scaling.py --events 200000 --no-spark --rounds 1

Prints the machine's core count and the cores used, then, in one run on the
same files:

* ``pipeline.run(threads=1)`` with the whole process pinned to one core
  (threads=N is the run's pool of N workers, each reading, analysing and
  writing whole batches; threads=1 is one thread);
* ``pipeline.run(threads=N)`` end to end (Parquet written), each N in its own
  process, the N alternating over ``--rounds`` rounds (best round kept), with
  the speed-up over one thread against the target 0.75 N, and the peak
  resident memory of the process against 2x the one-thread peak plus N
  batches (batch size x the mean stored bytes of an event);
* the share of the run that does not spread over the threads, from the
  speed-ups (Amdahl: s = (T_N / T_1 - 1/N) / (1 - 1/N)), target <= 2 %;
* a per-phase profile of one thread (pulses from the stored data, hits,
  hypotheses, best combinations, Parquet), in seconds and shares;
* ``spark.run`` on ``local[N]`` for the largest N (and 2), the session's
  start excluded and its N Python workers warmed by one file each, against
  ``pipeline.run(threads=N)`` (target >= 0.8x).

A busy machine (other jobs on the cores) makes every figure noisy and the
speed-ups low: pin the run with taskset to cores that are free.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

_CHILD = r"""
import json, os, sys, time
if sys.argv[4] == "one-core":  # the whole process on one core: prefetch and Parquet threads included
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
import shutil
from ionarc import pipeline
run = pipeline.load(sys.argv[1])
# The last round's output is removed before the clock starts: deleting it (20-150 ms of unlinks in one
# directory, on one thread) is no part of the run, and the rounds would otherwise time it at random.
shutil.rmtree(sys.argv[2], ignore_errors=True)
t = time.perf_counter()
s = pipeline.run(run, output=sys.argv[2], threads=int(sys.argv[3]), progress=False)
seconds = time.perf_counter() - t
# the high-water mark of this process's own memory (ru_maxrss would carry the parent's over exec,
# the simulation's when the parent simulated the run)
with open("/proc/self/status") as status:
    peak = next(int(line.split()[1]) / 1024 for line in status if line.startswith("VmHWM:"))
print(json.dumps({"seconds": seconds, "events": s.events, "peak_mib": peak}))
"""


def cores():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)


def thread_counts(n):
    out, k = [], 1
    while k < n:
        out.append(k)
        k *= 2
    out.append(n)
    return out


def one_run(toml, directory, threads, one_core=False):
    out = os.path.join(directory, f"scaling_{threads}.parquet")
    p = subprocess.run([sys.executable, "-c", _CHILD, toml, out, str(threads), "one-core" if one_core else "all"],
                       capture_output=True, text=True, check=True)
    return json.loads(p.stdout.strip().splitlines()[-1])


def phases(run):
    """Seconds of each step with one thread, over the whole run."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.parquet as pq

    from ionarc import columnar, delayline, lma, pipeline, spectrometer

    t = {"pulses (stored data)": 0.0, "hits": 0.0, "hypotheses": 0.0, "best combinations": 0.0,
         "rows and Parquet": 0.0}
    with tempfile.TemporaryDirectory() as d:
        writer = pq.ParquetWriter(os.path.join(d, "p.parquet"), pipeline.OUTPUT_SCHEMA, use_dictionary=["file"])
        for number, name in enumerate(run.expand_files()):
            dt = lma.header(name)["sample_interval"] * 1e9
            opts = {run.channels[c]: dict(run.pulses[c], sample_interval=dt) for c in run.detector_channels}
            events = 0
            start = time.perf_counter()
            for b in lma.iterate(name, step_size=run.batch_size, pulses=opts, threads=1):
                t0 = time.perf_counter()
                found = {c: b[f"channel{run.channels[c]}"] for c in run.detector_channels}
                hits = delayline.reconstruct(run.detector, found, threads=1)
                t1 = time.perf_counter()
                spec, species = run.spectrometer
                hits = spectrometer.attach(hits, spec, species, threads=1)
                t2 = time.perf_counter()
                c = run.combination
                keys = (number << pipeline.KEY_FILE_SHIFT) + events + np.arange(len(hits))
                best = columnar.best_combinations(hits, c.r, c.white_list, c.key_white_list, run.seed,
                                                  max_sqsum=c.max_sqsum, event_ids=keys, threads=1)
                t3 = time.perf_counter()
                n = len(hits)
                table = pa.RecordBatch.from_arrays(
                    [pa.repeat(pa.scalar(name, pa.string()), n), pa.array(b["offset"]), pa.array(b["tag"]),
                     pa.array(keys), pa.array(np.diff(np.asarray(hits.offsets)).astype(np.int32)),
                     pa.array(np.diff(np.asarray(best.offsets)).astype(np.int32)), best],
                    schema=pipeline.OUTPUT_SCHEMA)
                writer.write_batch(table)
                t4 = time.perf_counter()
                t["pulses (stored data)"] += t0 - start
                t["hits"] += t1 - t0
                t["hypotheses"] += t2 - t1
                t["best combinations"] += t3 - t2
                t["rows and Parquet"] += t4 - t3
                events += n
                start = time.perf_counter()
        writer.close()
    return t


def spark_rates(run, directory, counts):
    os.environ["PYSPARK_PYTHON"] = sys.executable
    os.environ["PYSPARK_DRIVER_PYTHON"] = sys.executable
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")  # every server of the session on loopback
    from pyspark.sql import SparkSession

    from ionarc import spark as isp

    out = {}
    for n in counts:
        session = (
            SparkSession.builder.master(f"local[{n}]").appName("bench_scaling")
            .config("spark.ui.enabled", "false").config("spark.driver.host", "127.0.0.1")
            .config("spark.driver.bindAddress", "127.0.0.1").config("spark.driver.memory", "2g")
            .getOrCreate()
        )
        session.sparkContext.setLogLevel("ERROR")
        try:
            # one file per slot, so that every Python worker of the timed run has started (one file would
            # start one worker, and the others would start, importing, inside the timed run)
            first = dataclasses.replace(run, files=tuple(run.expand_files()[:n]))
            isp.run(session, first, output=os.path.join(directory, "spark_warm.parquet"))
            s = isp.run(session, run, output=os.path.join(directory, f"spark_{n}.parquet"))
            out[n] = s.events_per_second
        finally:
            session.stop()
    return out


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--events", type=int, default=1_000_000)
    p.add_argument("--files", type=int, default=11)
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--dir", help="keep the simulated run here (reused when its description exists)")
    p.add_argument("--no-spark", action="store_true")
    args = p.parse_args(argv)

    from ionarc import pipeline

    ncores = cores()
    print(f"machine: {os.cpu_count()} cores, {ncores} usable by this process "
          f"(affinity {sorted(os.sched_getaffinity(0)) if hasattr(os, 'sched_getaffinity') else 'n/a'})")
    directory = args.dir or tempfile.mkdtemp(prefix="ionarc_scaling_")
    try:
        toml = os.path.join(directory, "run.toml")
        if not os.path.exists(toml):
            t = time.perf_counter()
            pipeline.simulate(directory, args.events, files=args.files, seed=3)
            print(f"simulated {args.events:,} events in {args.files} files: {time.perf_counter() - t:.1f} s")
        run = pipeline.load(toml)
        size = sum(os.path.getsize(f) for f in run.expand_files())
        print(f"run: {size / 2**20:,.0f} MiB, batch_size {run.batch_size:,} events")

        counts = thread_counts(ncores)
        best = {}
        for r in range(args.rounds):
            for n in (counts if r % 2 == 0 else counts[::-1]):  # alternating
                got = one_run(toml, directory, n)
                if n not in best or got["seconds"] < best[n]["seconds"]:
                    best[n] = got
            got = one_run(toml, directory, 1, one_core=True)
            if "core" not in best or got["seconds"] < best["core"]["seconds"]:
                best["core"] = got
        events = best[1]["events"]
        c = best["core"]
        print(f"\none core (threads=1, the process pinned to one core): {events / c['seconds']:,.0f} events/s, "
              f"peak {c['peak_mib']:.0f} MiB")
        batch_bytes = run.batch_size * size / max(events, 1) / 2**20
        t1 = best[1]["seconds"]
        print(f"\npipeline.run end to end, best of {args.rounds} rounds (target: speed-up >= 0.75 N; "
              f"one thread >= 700,000 events/s; peak <= 2 x one-thread peak + N batches of {batch_bytes:.1f} MiB)")
        print(f"{'threads':>8} {'events/s':>12} {'speed-up':>9} {'0.75 N':>7} {'serial':>7} {'peak MiB':>9} "
              f"{'limit':>7}")
        for n in counts:
            b = best[n]
            rate = events / b["seconds"]
            speedup = t1 / b["seconds"]
            serial = (b["seconds"] / t1 - 1 / n) / (1 - 1 / n) if n > 1 else float("nan")
            limit = 2 * best[1]["peak_mib"] + n * batch_bytes
            print(f"{n:>8} {rate:>12,.0f} {speedup:>8.2f}x {0.75 * n:>7.2f} {serial:>7.1%} {b['peak_mib']:>9.0f} "
                  f"{limit:>7.0f}")

        print("\nper phase, one thread (where the time goes):")
        t = phases(run)
        total = sum(t.values())
        for k, v in t.items():
            print(f"  {k:<22} {v:7.2f} s  {v / total:6.1%}  {events / v:>12,.0f} events/s")
        print(f"  {'total':<22} {total:7.2f} s          {events / total:>12,.0f} events/s")

        if not args.no_spark:
            wanted = sorted({min(2, ncores), ncores})
            rates = spark_rates(run, directory, wanted)
            print("\nspark.run on local[N], session start excluded (target >= 0.8x pipeline.run(threads=N)):")
            for n, rate in rates.items():
                single = events / best[n]["seconds"] if n in best else float("nan")
                print(f"  local[{n}]: {rate:,.0f} events/s, {rate / single:.2f}x pipeline.run(threads={n})")
    finally:
        if not args.dir:
            shutil.rmtree(directory, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
