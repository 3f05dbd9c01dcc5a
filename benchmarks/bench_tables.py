"""Runs from pulse tables: events per second from a pulse table to the best combinations.

    python benchmarks/bench_tables.py                  # the demo's run, 10^6 events
    python benchmarks/bench_tables.py --events 200000 --threads 1 2 4

The demo's run is simulated as LMA files and converted once into a Parquet
pulse table (wide) and an HDF5 one (ragged, and padded). Printed, in one run
on the same files:

* ``pipeline.run`` from each table on 1 thread (per core) and on more
  (scaling), end to end: reading, checking, hits, hypotheses, best
  combinations, Parquet output;
* the baseline the table reading competes with: the same native steps on
  batches already in memory (no reading, no checks, no output): the bound
  the reading can at best reach;
* the reading alone (``tables.read``) of each table;
* ``pipeline.run`` from the LMA files, for comparison;
* per core (one thread, this process's first core), from the Parquet table
  to combinations (reading, checks, hits, hypotheses, best combinations, no
  output) and ``pipeline.run`` end to end, each in a fresh process, beside
  the same with ``--baseline`` (another tree of ionarc with its extension
  modules built in place, such as main's: ``cmake -S TREE -B TREE/build &&
  cmake --build TREE/build && cp TREE/build/*.so TREE/src/ionarc/``),
  measured alternately on the same files.

Targets: from a pulse table to combinations >= 10^6 events/s per core; HDF5
ragged within 1.5x of Parquet.
"""

from __future__ import annotations

import argparse
import os
import shutil
import tempfile
import time

import numpy as np


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def child(description: str, repeat: int) -> None:
    """One core, in this process: the Parquet table to combinations, and ``pipeline.run``; prints JSON."""
    import json
    import sys

    if os.environ.get("IONARC_BENCH_TREE"):
        # Another tree first on the path, and no finder of an editable install in front of it.
        sys.path.insert(0, os.path.join(os.environ["IONARC_BENCH_TREE"], "src"))
        sys.meta_path[:] = [f for f in sys.meta_path if not type(f).__module__.startswith("_editable")]
    from ionarc import columnar, delayline, pipeline, spectrometer, tables

    with open(description, encoding="utf-8") as f:
        r = pipeline.Run.from_dict(json.load(f))
    spec, species = r.spectrometer
    c = r.combination

    def to_combinations():
        events = 0
        for b in tables.read(r.files[0], r.table, batch_size=r.batch_size):
            hits = delayline.reconstruct(r.detector, {ch: b.column(ch) for ch in r.detector_channels}, threads=1)
            hits = spectrometer.attach(hits, spec, species, threads=1)
            columnar.best_combinations(hits, c.r, c.white_list, c.key_white_list, r.seed, max_sqsum=c.max_sqsum,
                                       event_ids=b.column("event").to_numpy(), threads=1)
            events += b.num_rows
        return events

    n = to_combinations()
    out = {"package": os.path.dirname(pipeline.__file__), "events": n,
           "to_combinations": best_of(to_combinations, repeat),
           "pipeline_run": best_of(lambda: pipeline.run(r, threads=1, progress=False), repeat)}
    print(json.dumps(out))


def per_core(description: str, baseline: str, repeat: int, rounds: int) -> None:
    """This tree and the baseline alternately, each in fresh processes on one core."""
    import json
    import subprocess
    import sys

    core = min(os.sched_getaffinity(0))
    trees = [("this tree", None)] + ([("baseline", baseline)] if baseline else [])
    best: dict = {}
    for _ in range(rounds):
        for name, tree in trees:
            env = dict(os.environ)
            env.pop("IONARC_BENCH_TREE", None)
            if tree:
                env["IONARC_BENCH_TREE"] = os.path.abspath(tree)
            res = subprocess.run(["taskset", "-c", str(core), sys.executable, __file__, "--child", description,
                                  "--repeat", str(repeat)], env=env, capture_output=True, text=True, check=True)
            got = json.loads(res.stdout.strip().splitlines()[-1])
            prev = best.get(name)
            if prev is None:
                best[name] = got
            else:
                for k in ("to_combinations", "pipeline_run"):
                    prev[k] = min(prev[k], got[k])
    print(f"\nper core (1 thread on core {core}; {rounds} alternating rounds of fresh processes, best of "
          f"{repeat} each), events/s")
    print(f"  {'':12s}{'table to combinations':>24s}{'pipeline.run':>16s}   package")
    for name, got in best.items():
        n = got["events"]
        print(f"  {name:12s}{n / got['to_combinations']:>24,.0f}{n / got['pipeline_run']:>16,.0f}   {got['package']}")
    mine = best["this tree"]
    n = mine["events"]
    rate = n / mine["to_combinations"]
    print(f"target >= 1,000,000 events/s per core from a pulse table to combinations: {rate:,.0f} "
          f"({'met' if rate >= 1e6 else 'not met'})")
    if "baseline" in best:
        b = best["baseline"]
        print(f"  this tree / baseline: {b['to_combinations'] / mine['to_combinations']:.2f}x to combinations, "
              f"{b['pipeline_run'] / mine['pipeline_run']:.2f}x pipeline.run")


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--events", type=int, default=1_000_000)
    p.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4])
    p.add_argument("--batch-size", type=int, default=65_536)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--baseline", metavar="TREE", help="another ionarc tree (extension modules built in place) "
                   "measured per core alternately with this one")
    p.add_argument("--rounds", type=int, default=3, help="alternating rounds of the per-core measurement")
    p.add_argument("--per-core-only", action="store_true", help="only the per-core measurement")
    p.add_argument("--child", metavar="DESCRIPTION", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        child(args.child, args.repeat)
        return

    import pyarrow as pa

    from ionarc import columnar, delayline, pipeline, spectrometer, tables

    cores = len(os.sched_getaffinity(0))
    load = os.getloadavg()[0]
    print(f"{args.events:,} demo events; {cores} cores available, load average {load:.1f} "
          f"({'busy' if load > 1 else 'idle'} machine)")
    work = tempfile.mkdtemp(prefix="bench_tables_")
    try:
        t0 = time.perf_counter()
        run, _ = pipeline.simulate(os.path.join(work, "lma"), args.events, seed=1, threads=cores)
        run = pipeline.Run.from_dict(dict(run.to_dict(), batch_size=args.batch_size))
        print(f"simulated in {time.perf_counter() - t0:.1f} s")
        d = run.to_dict()
        for k in ("channels", "pulses"):
            d.pop(k)
        runs = {}
        for name, fmt, layout, ext in (("Parquet (wide)", "parquet", "wide", ".parquet"),
                                       ("HDF5 (ragged)", "hdf5", "ragged", ".h5"),
                                       ("HDF5 (padded)", "hdf5", "padded", ".h5")):
            path = os.path.join(work, f"pulses_{layout}{ext}")
            table = tables.write(path, pipeline.batches(run, level="pulses", threads=cores), format=fmt, layout=layout)
            runs[name] = pipeline.Run.from_dict(dict(d, source="pulses", files=[path], table=table,
                                                     event_key="event", output=os.path.join(work, "out.parquet")))
            print(f"{name}: {os.path.getsize(path) / 2**20:.0f} MiB")
        n = args.events
        import json

        description = os.path.join(work, "run.json")
        with open(description, "w", encoding="utf-8") as f:
            json.dump(runs["Parquet (wide)"].to_dict(), f)
        per_core(description, args.baseline, args.repeat, args.rounds)
        if args.per_core_only:
            return

        print("\nreading alone (tables.read), events/s")
        read_rate = {}
        for name, r in runs.items():
            s = best_of(lambda r=r: [None for _ in tables.read(r.files[0], r.table, batch_size=r.batch_size)],
                        args.repeat)
            read_rate[name] = n / s
            print(f"  {name:16s} {n / s:>14,.0f}")

        # The baseline: the native steps on batches in memory.
        batches = list(tables.read(runs["Parquet (wide)"].files[0], runs["Parquet (wide)"].table,
                                   batch_size=args.batch_size))
        spec, species = run.spectrometer
        c = run.combination

        def steps(threads):
            for b in batches:
                hits = delayline.reconstruct(run.detector, {ch: b.column(ch) for ch in run.detector_channels},
                                             threads=threads)
                hits = spectrometer.attach(hits, spec, species, threads=threads)
                columnar.best_combinations(hits, c.r, c.white_list, c.key_white_list, run.seed,
                                           max_sqsum=c.max_sqsum, event_ids=b.column("event").to_numpy(),
                                           threads=threads)

        print("\npulse table to combinations, events/s (per core = rate / threads)")
        print(f"  {'':28s}" + "".join(f"{f'{t} thr':>14s}" for t in args.threads) + f"{'per core (1)':>14s}")
        rows = {}
        for name, r in runs.items():
            rates = [n / best_of(lambda t=t, r=r: pipeline.run(r, threads=t, progress=False), args.repeat)
                     for t in args.threads]
            rows[name] = rates
            print(f"  {'pipeline.run ' + name:28s}" + "".join(f"{x:>14,.0f}" for x in rates) + f"{rates[0]:>14,.0f}")
        base = [n / best_of(lambda t=t: steps(t), args.repeat) for t in args.threads]
        print(f"  {'steps in memory (baseline)':28s}" + "".join(f"{x:>14,.0f}" for x in base) + f"{base[0]:>14,.0f}")
        lma = [n / best_of(lambda t=t: pipeline.run(run, threads=t, progress=False, output=os.path.join(
            work, "lma_out.parquet")), 1) for t in args.threads]
        print(f"  {'pipeline.run from LMA':28s}" + "".join(f"{x:>14,.0f}" for x in lma) + f"{lma[0]:>14,.0f}")

        par, rag = rows["Parquet (wide)"][0], rows["HDF5 (ragged)"][0]
        print(f"\ntarget >= 1,000,000 events/s per core: {par:,.0f} from Parquet "
              f"({'met' if par >= 1e6 else 'not met'}); {par / base[0]:.2f}x the steps in memory")
        print(f"target HDF5 ragged within 1.5x of Parquet: {par / rag:.2f}x end to end, "
              f"{read_rate['Parquet (wide)'] / read_rate['HDF5 (ragged)']:.2f}x reading alone "
              f"({'met' if par / rag <= 1.5 else 'not met'})")
        _ = pa
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
