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
* ``pipeline.run`` from the LMA files, for comparison.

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


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--events", type=int, default=1_000_000)
    p.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4])
    p.add_argument("--batch-size", type=int, default=65_536)
    p.add_argument("--repeat", type=int, default=3)
    args = p.parse_args()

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
