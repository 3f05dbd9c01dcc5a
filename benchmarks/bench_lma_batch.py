"""Benchmark: reading a run of LMA files in batches with ionarc.lma.iterate.

Run with ``python benchmarks/bench_lma_batch.py [--quick]``.  Writes a run of
simulated, zero-suppressed files (4 channels x 1,000 samples, two partial
pulses of 64 samples per channel and event) to a temporary directory, then
measures in one process:

* ``iterate`` against ``LmaReader`` event by event with ``np.stack`` into the
  same batches (target: iterate at least 5x faster);
* ``iterate`` against the floor: reading the files' bytes plus zero-filling
  output arrays of the same batches (target: within 1.5x of the floor);
* peak memory (RSS, each case in a fresh process) of ``iterate`` with small
  and larger batches, next to the batch size and the size of the files (target:
  bounded by the batch, not the file);
* two threads reading two files against one thread reading both one after the
  other (target: at least 1.7x).

Timings are the best of several repeats, the contenders taking turns; the
files are read once beforehand so that every contender reads them from the
page cache.  The floor allocates fresh arrays for every batch, as np.zeros
would; iterate recycles the memory of batches that were released, which is
why it can come in under the floor.  Peak memory is read from
/proc/self/status (Linux).
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import numpy as np

from ionarc import lma
from ionarc.lma import LmaChannel, encode_header
from ionarc.wavedeck import LmaReader

NCHANNELS = 4
NSAMPLES = 1000
NPULSES = 2
PULSE = 64


def record_dtype():
    fields = [("tag", "<i4"), ("horpos", "<f8")]
    for c in range(NCHANNELS):
        fields.append((f"m{c}", "<i2"))
        for k in range(NPULSES):
            fields += [(f"first{c}_{k}", "<i4"), (f"length{c}_{k}", "<i4"), (f"samples{c}_{k}", "<i2", (PULSE,))]
    return np.dtype(fields)  # packed: no padding, as in the file


def write_run(directory, files, events_per_file, rng):
    """Write the files with numpy: every record has the same layout."""
    chans = [LmaChannel(c, gain=0.1 * (c + 1), baseline=200) for c in (0, 1, 3, 6)]
    header = encode_header(chans, NSAMPLES, 2e-9, digitizer_channels=8)
    dtype = record_dtype()
    t = np.arange(PULSE)
    shape = 200 + 2000 * np.exp(-0.5 * ((t - 20) / 5.0) ** 2)
    paths = []
    for f in range(files):
        rec = np.zeros(events_per_file, dtype=dtype)
        rec["tag"] = np.arange(events_per_file) + f * events_per_file
        for c in range(NCHANNELS):
            rec[f"m{c}"] = NPULSES
            half = NSAMPLES // NPULSES
            for k in range(NPULSES):
                rec[f"first{c}_{k}"] = k * half + rng.integers(0, half - PULSE, size=events_per_file)
                rec[f"length{c}_{k}"] = PULSE
                amp = rng.uniform(0.2, 1.0, size=(events_per_file, 1))
                noise = rng.normal(0, 2, size=(events_per_file, PULSE))
                rec[f"samples{c}_{k}"] = np.round(200 + (shape - 200) * amp + noise).astype(np.int16)
        path = os.path.join(directory, f"run{f:02d}.lma")
        with open(path, "wb") as out:
            out.write(header)
            out.write(rec.tobytes())
        paths.append(path)
    return paths


def best_of(contenders, repeat):
    """Best time of each function, running them in turns."""
    times = [float("inf")] * len(contenders)
    for _ in range(repeat):
        for k, fn in enumerate(contenders):
            t0 = time.perf_counter()
            fn()
            times[k] = min(times[k], time.perf_counter() - t0)
    return times


def events_per_batch(step_bytes):
    return max(1, step_bytes // (12 + NCHANNELS * NSAMPLES * 8))


def run_iterate(paths, step_bytes):
    events = 0
    for batch in lma.iterate(paths, step_size=f"{step_bytes} B"):
        events += len(batch["tag"])
    return events


def run_reader_stack(paths, step_bytes):
    """LmaReader event by event, stacked into batches of the same size."""
    n = events_per_batch(step_bytes)
    events = 0
    for path in paths:
        with LmaReader(path) as r:
            keys = [f"channel{c}" for c in r.channels]
            rows = {k: [] for k in keys}
            tags = []

            def flush():
                batch = {"tag": np.array(tags, dtype=np.int32)}
                for k in keys:
                    batch[k] = np.stack(rows[k])
                    rows[k].clear()
                tags.clear()
                return batch

            for event in r:
                tags.append(event["tag"])
                for k in keys:
                    rows[k].append(event[k])
                if len(tags) == n:
                    events += len(flush()["tag"])
            if tags:
                events += len(flush()["tag"])
    return events


def run_floor(paths, step_bytes, total_events):
    """Read every byte of the files, and zero-fill output arrays of the same batches."""
    n = events_per_batch(step_bytes)
    buf = bytearray(8 << 20)
    for path in paths:
        with open(path, "rb", buffering=0) as f:
            while f.readinto(buf):
                pass
    left = total_events
    while left > 0:
        k = min(n, left)
        arrays = [np.empty((k, NSAMPLES)) for _ in range(NCHANNELS)]
        for a in arrays:
            a.fill(0.0)
        left -= k
    return total_events


MEMORY_SCRIPT = textwrap.dedent(
    """
    import sys
    from ionarc import lma
    paths, step = sys.argv[2:], sys.argv[1]
    if step != "none":
        for batch in lma.iterate(paths, step_size=step):
            total = sum(float(batch[k].sum()) for k in batch if k.startswith("channel"))  # touch every value
    else:
        lma.header(paths[0])
    # the high-water mark of this process's own memory (ru_maxrss would carry the parent's over exec)
    with open("/proc/self/status") as status:
        print(next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:")))
    """
)


def peak_rss(paths, step):
    out = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT, step, *paths], capture_output=True, text=True,
                         check=True)
    return int(out.stdout.split()[-1])


def run_threads(pair, step_bytes, threads):
    if not threads:
        for p in pair:
            run_iterate([p], step_bytes)
        return
    workers = [threading.Thread(target=run_iterate, args=([p], step_bytes)) for p in pair]
    for w in workers:
        w.start()
    for w in workers:
        w.join()


def mb(n):
    return f"{n / 1e6:,.1f} MB"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, a few seconds")
    parser.add_argument("--events", type=int, help="events in the whole run (default 100,000; quick 4,000)")
    parser.add_argument("--files", type=int, default=4, help="files in the run (default 4)")
    parser.add_argument("--steps", default="16 MB,64 MB",
                        help="batch sizes to compare, comma-separated (default '16 MB,64 MB'; 16 MB is iterate's default)")
    args = parser.parse_args()
    events = args.events or (4_000 if args.quick else 100_000)
    repeat = 5 if args.quick else 3
    steps = [s.strip() for s in args.steps.split(",")]
    rng = np.random.default_rng(1)

    with tempfile.TemporaryDirectory() as tmp:
        t0 = time.perf_counter()
        paths = write_run(tmp, args.files, events // args.files, rng)
        total = (events // args.files) * args.files
        size = sum(os.path.getsize(p) for p in paths)
        out_bytes = total * NCHANNELS * NSAMPLES * 8
        print(f"run: {args.files} files, {total:,} events x {NCHANNELS} channels x {NSAMPLES} samples; "
              f"{mb(size)} of files, {mb(out_bytes)} of float64 output; written in {time.perf_counter() - t0:.1f} s")

        # Agreement on a sample of events, and warm page cache for everyone.
        first = next(iter(lma.iterate(paths[0], step_size=50)))
        with LmaReader(paths[0]) as r:
            for k, event in zip(range(50), r):
                for c in (0, 1, 3, 6):
                    assert np.array_equal(first[f"channel{c}"][k], event[f"channel{c}"])
        step_bytes = lma._parse_step(steps[0])[1]
        assert run_iterate(paths, step_bytes) == total

        for step in steps:
            step_bytes = lma._parse_step(step)[1]
            t_iter, t_floor, t_reader = best_of(
                [lambda: run_iterate(paths, step_bytes), lambda: run_floor(paths, step_bytes, total),
                 lambda: run_reader_stack(paths, step_bytes)],
                repeat,
            )
            print()
            print(f"batches of {step} ({events_per_batch(step_bytes):,} events)")
            print(f"{'  iterate':<34}{t_iter:8.3f} s  {total / t_iter:12,.0f} events/s  "
                  f"{out_bytes / t_iter / 1e9:6.1f} GB/s out")
            print(f"{'  LmaReader + np.stack':<34}{t_reader:8.3f} s  {total / t_reader:12,.0f} events/s")
            print(f"{'  floor (read bytes + zero-fill)':<34}{t_floor:8.3f} s")
            print(f"  iterate vs LmaReader + np.stack: {t_reader / t_iter:6.1f}x faster   (target >= 5x)")
            print(f"  iterate vs floor:                {t_iter / t_floor:6.2f}x the floor  (target <= 1.5x)")

        print()
        base = peak_rss(paths, "none")
        for step in ("8 MB", "64 MB"):
            peak = peak_rss(paths, step)
            one_file = peak_rss(paths[:1], step)
            print(f"  peak RSS, batches of {step:>6}: {mb(peak - base):>10} above a process that only reads a header, "
                  f"{mb(one_file - base):>10} for one file alone")
        print(f"  (files: {mb(size)}, output: {mb(out_bytes)}; target: bounded by the batch, not the file)")

        print()
        pair = paths[:2]
        step_bytes = lma._parse_step(steps[0])[1]
        # More turns here: on a shared virtual machine the second core's speed drifts.
        t_one, t_two = best_of([lambda: run_threads(pair, step_bytes, False),
                                lambda: run_threads(pair, step_bytes, True)], 7)
        print(f"  batches of {steps[0]}: one thread, two files: {t_one:.3f} s; two threads, one file each: {t_two:.3f} s")
        print(f"  2 threads vs 1: {t_one / t_two:5.2f}x  (target >= 1.7x; machine has {os.cpu_count()} cores)")


if __name__ == "__main__":
    main()
