"""Making and reading a demo-like run: simulation and writing, and pulses.

Two comparisons on a run like the demo's (5 channels x 2600 samples of
0.5 ns, log-normal pulses, 2 mV noise, zero-suppressed at 4 noise RMS with 6
samples of margin; 2 to 5 hits per event):

* simulating and writing the run: ``pulses.simulate_lma`` against the path
  the demo used, ``pulses.simulate`` for every waveform and the
  pure-Python writer of before (``zero_suppress`` and ``LmaWriter.write_event``
  event by event, as ``write_lma`` did), measured on a slice of the run;
* finding the pulses of the run: ``lma.iterate(..., pulses=)`` on the stored
  stretches against ``lma.iterate`` + ``pulses.find_pulses`` on the
  written-out waveforms (each with its best batch size of those tried, and
  float64 or float32 waveforms for the latter), and
  a check that both give the same pulses.

Run with ``python benchmarks/bench_run.py [--events N] [--threads T]``.
Prints rates (events/s) and ratios.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import tempfile
import time

import numpy as np

from ionarc import lma, pulses
from ionarc.lma import LmaChannel, LmaWriter, zero_suppress

SAMPLE, NSAMPLES, WINDOW_START = 0.5, 2600, 500.0
NOISE, GAIN, BASELINE, SUPPRESS, MARGIN = 2.0, 0.25, 100, 8.0, 6
SHAPES = {0: ("lognormal", 4.0), 1: ("lognormal", 5.0), 2: ("lognormal", 5.0), 3: ("lognormal", 5.0),
          4: ("lognormal", 5.0)}
CFD = dict(threshold=10.0, fraction=0.5, delay=3, dead_time=5e-9, baseline=None)  # dead time in seconds


def truth(n: int, rng: np.random.Generator):
    """Per channel (offsets, times in samples, amplitudes) of n demo-like events."""
    hits = 2 + rng.integers(0, 4, n)
    offsets = np.concatenate([[0], np.cumsum(hits)])
    m = int(offsets[-1])
    t = rng.uniform(1000.0, 1500.0, m)
    x, y = rng.uniform(-35.0, 35.0, m), rng.uniform(-35.0, 35.0, m)
    ends = {0: t, 1: t + 50.0 + x, 2: t + 50.0 - x, 3: t + 50.0 + y, 4: t + 50.0 - y}
    out = {}
    for c, tt in ends.items():
        amps = 100.0 * np.exp(rng.normal(0.0, 0.4, m)) * (1.0 if c == 0 else 0.6)
        out[c] = (offsets, (tt - WINDOW_START) / SAMPLE, amps)
    return out


def ragged(values, offsets, i):
    return values[offsets[i]:offsets[i + 1]]


def before(path: str, run, n: int, rng: np.random.Generator) -> None:
    """simulate() per waveform and the pure-Python writer, as the demo did."""
    chans = [LmaChannel(c, gain=GAIN, baseline=BASELINE) for c in SHAPES]
    limit = int(math.floor(SUPPRESS / GAIN))
    with LmaWriter(path, chans, NSAMPLES, SAMPLE * 1e-9) as w:
        for first in range(0, n, 200):
            last = min(first + 200, n)
            raw = {}
            for c, (shape, width) in SHAPES.items():
                off, t, a = run[c]
                block = pulses.simulate([ragged(t, off, i) for i in range(first, last)],
                                        [ragged(a, off, i) for i in range(first, last)], NSAMPLES,
                                        shape=shape, width=width, noise=NOISE, rng=rng)
                raw[c] = np.clip(np.round(block / GAIN) + BASELINE, -32768, 32767).astype(np.int16)
            for i in range(last - first):
                w.write_event(first + i + 1, {c: list(zero_suppress(raw[c][i], BASELINE, limit, MARGIN))
                                              for c in SHAPES})


def after(path: str, run, n: int, threads) -> None:
    sliced = {c: (off[:n + 1], t, a) if n + 1 < len(off) else (off, t, a) for c, (off, t, a) in run.items()}
    sliced = {c: (o, t[:o[-1]], a[:o[-1]]) for c, (o, t, a) in sliced.items()}
    pulses.simulate_lma(path, sliced, NSAMPLES, SAMPLE * 1e-9, shape={c: s for c, (s, _) in SHAPES.items()},
                        width={c: w for c, (_, w) in SHAPES.items()}, noise=NOISE, gain=GAIN, baseline=BASELINE,
                        suppress=SUPPRESS, margin=MARGIN, seed=7, threads=threads)


def best(f, turns: int = 3) -> float:
    times = []
    for _ in range(turns):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return min(times)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--events", type=int, default=100_000)
    parser.add_argument("--before-events", type=int, default=2_000, help="events for the old writer (a slice)")
    parser.add_argument("--threads", type=int, default=None)
    parser.add_argument("--turns", type=int, default=3)
    parser.add_argument("--dir", default=None, help="directory for the files (default: a temporary one)")
    args = parser.parse_args(argv)
    n = args.events
    rng = np.random.default_rng(11)
    run = truth(n, rng)
    print(f"demo-like run: {n} events, 5 channels x {NSAMPLES} samples, zero-suppressed; "
          f"threads={args.threads or len(os.sched_getaffinity(0))}")
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        path = os.path.join(tmp, "run.lma")
        old = os.path.join(tmp, "before.lma")
        k = min(args.before_events, n)
        t_old = best(lambda: before(old, run, k, np.random.default_rng(1)), 1)
        t_new = best(lambda: after(path, run, n, args.threads), args.turns)
        size = os.path.getsize(path)
        r_old, r_new = k / t_old, n / t_new
        print(f"simulate + write: simulate_lma {r_new:,.0f} events/s ({t_new:.2f} s, {size / n:.0f} B/event); "
              f"simulate + pure-Python writer {r_old:,.0f} events/s ({k} events, "
              f"{os.path.getsize(old) / k:.0f} B/event)  ratio {r_new / r_old:.1f}x")

        options = {c: CFD for c in SHAPES}

        def stored(step):
            npulses = 0
            for b in lma.iterate(path, step_size=step, pulses=options, threads=args.threads):
                npulses += len(b["channel0"].time)
            return npulses

        def expanded(step):
            size, dtype = step
            npulses = 0
            for b in lma.iterate(path, step_size=size, dtype=dtype):
                found = pulses.find_pulses(b, SAMPLE * 1e-9, threads=args.threads, **CFD)
                npulses += len(found["channel0"].time)
            return npulses

        assert stored(50_000) == expanded(("16 MB", "float64"))
        rates = {}
        tried = [("16 MB", "float64"), ("64 MB", "float64"), ("16 MB", "float32")]
        for label, f, steps in (("stored", stored, [2_000, 10_000, 50_000]), ("expanded", expanded, tried)):
            for step in steps:
                rates[(label, step)] = n / best(lambda: f(step), args.turns)
        r_stored = max(v for (lab, _), v in rates.items() if lab == "stored")
        r_exp = max(v for (lab, _), v in rates.items() if lab == "expanded")
        for (label, step), rate in rates.items():
            print(f"  pulses, {label:8s} step {step!s:>22}: {rate:,.0f} events/s")
        print(f"pulses: from the stored stretches {r_stored:,.0f} events/s; iterate + find_pulses "
              f"{r_exp:,.0f} events/s  ratio {r_stored / r_exp:.1f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
