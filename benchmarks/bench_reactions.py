"""A run of two detectors (14 digitizer channels: two hexagonal anodes) and reaction channels, end to end.

    python benchmarks/bench_reactions.py                 # 40,000 events in 4 files, each read 4 times
    python benchmarks/bench_reactions.py --events 8000 --copies 2
    python benchmarks/bench_reactions.py --threads 1,2,4,8

On the simulated two-detector run of the tests (He+ + e- and D+ + D+ + e- + e-,
stray hits on both detectors, both anodes hexagonal), written as LMA files
(each file written again under `--copies` names, so that the run has enough
files and events for many threads without simulating more), prints in one
run on the same files:

* the scaling of ``ionarc.pipeline.run_reactions`` end to end (reading,
  pulses from the stored data of 14 channels, hits of both detectors,
  momenta under every species, the coincidence search of both channels,
  the Parquet tables) over 1, 2, 4, ... threads up to the cores, timed in
  alternating rounds (best of `--repeats`), each speed-up beside the target
  >= 0.75 N on N threads, and the rate on 2 threads beside the target
  >= 100,000 events/s;
* the same run from a Parquet pulse table and a Parquet hit table of both
  detectors (``ionarc.tables.convert``; no waveform step, or no hit step),
  1 and 2 threads;
* the baseline: the one-detector ``ionarc.pipeline.run`` of the ion
  detector alone (its 7 channels, best pairs of ions) on the same files and
  2 threads, and the ratio;
* where the time of the two-detector run goes, on the first file.

The machine may be shared: the figures are then noisy, and the core count
(and this process's affinity) is printed.
"""

from __future__ import annotations

import argparse
import os
import shutil
import tempfile
import time

import numpy as np


def _fresh(fn, run, output, threads):
    """A timed run into an output that does not exist: deleting the last round's tables (one thread, up to
    a tenth of a short run) is no part of the run, and would be timed at random otherwise."""
    shutil.rmtree(output, ignore_errors=True)
    return fn(run, output=output, threads=threads)


def _threads(text: str, cores: int) -> list:
    if text:
        return [int(x) for x in text.split(",")]
    out, n = [], 1
    while n < cores:
        out.append(n)
        n *= 2
    return out + [cores]


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=40_000, help="events simulated (default 40,000)")
    ap.add_argument("--files", type=int, default=4, help="LMA files they are written to (default 4)")
    ap.add_argument("--copies", type=int, default=4,
                    help="times each file is read, under names of its own (default 4: 160,000 events in 16 files)")
    ap.add_argument("--batch-size", type=int, default=10_000,
                    help="events per batch (10,000, the description's default)")
    ap.add_argument("--threads", default="", help="thread counts of the scaling, e.g. 1,2,4 (default: 1, 2, 4, "
                                                   "... and the cores of this process)")
    ap.add_argument("--repeats", type=int, default=3, help="alternating rounds of the scaling (best taken)")
    args = ap.parse_args()

    import shutil

    from ionarc import pipeline
    from ionarc.pipeline import _simulate_reactions as sim

    cores = len(os.sched_getaffinity(0))
    print(f"cores: {os.cpu_count()} (affinity {cores}); the machine may be shared")
    with tempfile.TemporaryDirectory() as tmp:
        t = time.perf_counter()
        found, _ = sim.simulate(args.events, seed=2, noise=0.0, ion_anode="hex")
        d = sim.write_lma_run(tmp, found, files=args.files, ion_anode="hex")
        print(f"simulated and written {args.events:,} events in {time.perf_counter() - t:.1f} s")
        run0 = pipeline.ReactionRun.from_dict(d, tmp)
        files = []
        for c in range(args.copies):
            for f in run0.expand_files():
                if c == 0:
                    files.append(f)
                    continue
                copy = os.path.join(tmp, f"copy{c}_" + os.path.basename(f))
                shutil.copyfile(f, copy)
                files.append(copy)
        d["files"] = files
        d["batch_size"] = args.batch_size
        run = pipeline.ReactionRun.from_dict(d, tmp)
        chans = sum(len(s.channels) for s in run.detectors.values())
        print(f"{args.events * args.copies:,} events in {len(files)} files, batch size {args.batch_size:,} events, "
              f"two detectors ({chans} channels)")
        counts = _threads(args.threads, cores)
        results: dict = {}
        for _ in range(args.repeats):
            for threads in counts:
                s = _fresh(pipeline.run_reactions, run, os.path.join(tmp, "tables"), threads)
                if threads not in results or s.seconds < results[threads].seconds:
                    results[threads] = s
        single = results[1].events_per_second if 1 in results else None
        print("run_reactions end to end, best of alternating rounds:")
        print(f"  {'threads':>7}  {'events/s':>10}  {'speed-up':>8}  {'target':>7}")
        for threads in counts:
            rate = results[threads].events_per_second
            if single is None:
                print(f"  {threads:>7}  {rate:>10,.0f}")
                continue
            up = rate / single
            target = 0.75 * threads
            print(f"  {threads:>7}  {rate:>10,.0f}  {up:>7.2f}x  {target:>6.2f}x  {'met' if up >= target else 'NOT met'}")
        if 2 in results:
            rate = results[2].events_per_second
            print(f"2 threads: {rate:,.0f} events/s, target >= 100,000: {'met' if rate >= 100_000 else 'NOT met'}"
                  f" (rows {results[2].coincidences})")
        assert len({tuple(r.coincidences.items()) for r in results.values()}) == 1
        for threads in (1, 2):
            if threads not in results:
                results[threads] = _fresh(pipeline.run_reactions, run, os.path.join(tmp, "tables"), threads)
        # The same run from tables (converted once): no pulse finding, or no hits either.
        from ionarc import tables

        for level in ("pulses", "hits"):
            td = tables.convert(run, os.path.join(tmp, f"{level}.parquet"), level=level, threads=2)
            trun = pipeline.ReactionRun.from_dict(td)
            for threads in (1, 2):
                best = None
                for _ in range(2):
                    s = _fresh(pipeline.run_reactions, trun, os.path.join(tmp, "tables"), threads)
                    best = s if best is None or s.seconds < best.seconds else best
                assert best.coincidences == results[threads].coincidences
                print(f"from a Parquet {level[:-1]} table, {threads} thread(s): {best.events_per_second:,.0f} events/s "
                      f"({best.seconds:.2f} s)")
        # Baseline: the ion detector alone through today's one-detector pipeline.
        ion = run.detectors["ion"]
        one = {"files": list(files), "output": os.path.join(tmp, "one.parquet"), "batch_size": args.batch_size,
               "channels": {c: i for c, (i, _) in ion.channels.items()},
               "pulses": {c: dict(p) for c, p in ion.pulses.items()}, "detector": ion.delayline.to_dict(),
               "spectrometer": ion.spectrometer.to_dict(), "species": [x.to_dict() for x in ion.species],
               "combination": {"r": 2, "max_sqsum": 4.0}}
        base = None
        for _ in range(2):
            shutil.rmtree(one["output"], ignore_errors=True)
            s = pipeline.run(one, threads=2, progress=False)
            base = s if base is None or s.seconds < base.seconds else base
        print(f"baseline, the ion detector alone (7 channels, best pairs), 2 threads: "
              f"{base.events_per_second:,.0f} events/s")
        print(f"two detectors / one detector, 2 threads: {results[2].events_per_second / base.events_per_second:.2f}x;"
              f" 2 threads / 1 thread: {results[2].events_per_second / results[1].events_per_second:.2f}x")
        # Where the time goes, first file, 2 threads.
        from ionarc.pipeline._coincidences import _momenta

        first = run.expand_files()[:1]
        timing = {"pulses": 0.0, "hits": 0.0, "momenta": 0.0, "search+rows": 0.0}
        from ionarc.pipeline._steps import _pulse_batches
        from ionarc import lma

        dt = float(lma.header(first[0])["sample_interval"]) * 1e9
        options = {i: dict(s.pulses[c], sample_interval=dt) for s in run.detectors.values()
                   for c, (i, _) in s.channels.items()}
        t = time.perf_counter()
        events = 0
        for batch in _pulse_batches(first[0], 10_000, options, 2):
            t1 = time.perf_counter()
            timing["pulses"] += t1 - t
            fd = {dn: {c: batch[f"channel{i}"] for c, (i, _) in s.channels.items()} for dn, s in run.detectors.items()}
            hits = pipeline.hits_of_detectors(run, fd, 2)
            t2 = time.perf_counter()
            timing["hits"] += t2 - t1
            _momenta(run, hits, 2)
            t3 = time.perf_counter()
            timing["momenta"] += t3 - t2
            n = len(batch["tag"])
            keys = np.arange(events, events + n, dtype=np.int64)
            pipeline.coincidences(run, first[0], batch["tag"], batch["offset"], hits, keys, 2)
            t = time.perf_counter()
            timing["search+rows"] += t - t3 - (t3 - t2)  # coincidences computes the momenta again
            events += n
        print("first file, 2 threads, seconds per step: " + ", ".join(f"{k} {v:.3f}" for k, v in timing.items())
              + f" ({events:,} events)")


if __name__ == "__main__":
    main()
