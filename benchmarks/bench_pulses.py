"""Benchmark: find_pulses against a vectorised numpy implementation of the same
constant-fraction discriminator, and two threads against one.

Run with ``python benchmarks/bench_pulses.py [--quick] [--waveforms N] [--passes P]``.

``--stored`` measures instead the pulse step of a run on its stored data
(``lma.iterate(..., pulses=)`` over the LMA files of the demo's simulated run,
as ``pipeline.run`` reads them) and ``pipeline.run(threads=1)`` end to end,
each in a child process pinned to one core, and prints events per second per
core.  With ``--baseline SITE`` (a directory where another build of ionarc is
installed, e.g. ``pip install --target SITE`` of main's code), the same
figures of that build are measured in the same run, the two builds taking
turns over ``--rounds`` rounds (the best round of each counts), and the
ratios are printed beside their targets (stored-data pulse step >= 1.5x the
baseline's per-core rate; one thread >= 700,000 events/s end to end)::

    python benchmarks/bench_pulses.py --stored --baseline /tmp/main_site
    python benchmarks/bench_pulses.py --stored --events 200000 --files 2 --dir /tmp/run
The waveforms are simulated (noise and a few fast negative pulses each) in
blocks of ``--waveforms`` rows of 1000 samples; every pass makes a new block,
and each implementation runs on the same blocks, ``--repeat`` times each (the
fastest run counts, which tames a busy machine).  Before timing, the numpy
implementation is checked against find_pulses on the first block (same
pulses, same values).  Printed: the time of each, samples per second, and the
ratios next to their targets (numpy / native one thread >= 10,
one thread / two threads >= 1.8).

The numpy peer implements the discriminator as documented in
``ionarc.pulses.find_pulses`` with no dead time (the setting used here): with
none, the pulses are the first arming sample of every positive stretch of the
CFD signal that has one, which vectorises over the whole block; the peak and
half-maximum searches step over all pulses at once.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time

import numpy as np

from ionarc.pulses import find_pulses, simulate

NSAMPLES = 1000
PARAMS = dict(threshold=10.0, fraction=0.5, delay=3, baseline_samples=16)


def numpy_find(waves, threshold, fraction, delay, baseline_samples):
    """The discriminator (negative pulses, median baseline, linear
    interpolation, no dead time) in vectorised numpy.

    Returns (offsets, time, amplitude, width) in sample units.
    """
    n, ns = waves.shape
    d, f, thr = delay, fraction, threshold
    base = np.median(waves[:, :min(baseline_samples, ns)], axis=1)
    u = base[:, None] - waves
    c = np.full_like(u, np.nan)
    c[:, d:] = f * u[:, d:] - u[:, :-d]
    pos = c > 0
    cand = np.zeros_like(pos)
    cand[:, 1:] = (u[:, 1:] >= thr) & pos[:, 1:] & ((u[:, :-1] < thr) | (c[:, :-1] <= 0))

    uf, cf, posf = u.ravel(), c.ravel(), pos.ravel()
    size = uf.size
    idx = np.arange(size)
    # Positive stretches of c, numbered over the whole block (a row starts a new one).
    prev_pos = np.zeros_like(posf)
    prev_pos[1:] = posf[:-1]
    prev_pos[::ns] = False
    stretch = np.cumsum(posf & ~prev_pos)
    a = np.flatnonzero(cand.ravel())
    a = a[np.r_[True, stretch[a][1:] != stretch[a][:-1]]] if len(a) else a
    # The crossing: the first sample after a with c <= 0 (then k = j - 1), in the row.
    nonpos_at = np.where(~posf, idx, size)
    next_nonpos = np.minimum.accumulate(nonpos_at[::-1])[::-1]
    next_nonpos = np.append(next_nonpos, size)
    row_end = (a // ns + 1) * ns  # one past the row of each pulse
    j = next_nonpos[a + 1]
    inside = j < row_end
    # A pulse cut before its crossing ends its row: it is always the row's last.
    a, j, row_end = a[inside], j[inside], row_end[inside]
    k = j - 1
    t = (k % ns) + cf[k] / (cf[k] - cf[j]) - d

    # The peak: the highest sample from a to j + d, not past a later positive c.
    pos_at = np.where(posf, idx, size)
    next_pos = np.append(np.minimum.accumulate(pos_at[::-1])[::-1], size)
    last = np.minimum(np.minimum(j + d, row_end - 1), next_pos[j + 1] - 1)
    p = a.copy()
    best = uf[a].copy()
    span = int((last - a).max()) if len(a) else 0
    for o in range(1, span + 1):
        q = a + o
        ok = q <= last
        qv = np.where(ok, uf[np.minimum(q, size - 1)], -np.inf)
        better = qv > best
        p = np.where(better, q, p)
        best = np.where(better, qv, best)
    col = p % ns
    amp = uf[p].copy()
    inner = (col > 0) & (col < ns - 1)
    pi = p[inner]
    um, u0, up = uf[pi - 1], uf[pi], uf[pi + 1]
    curv = um - 2.0 * u0 + up
    use = (u0 >= um) & (u0 >= up) & (um > 0) & (up > 0) & (curv < 0)
    with np.errstate(divide="ignore", invalid="ignore"):
        delta = 0.5 * (um - up) / curv
        amp[inner] = np.where(use, u0 - 0.25 * (um - up) * delta, u0)
    half = 0.5 * amp

    # Half-maximum points: back to the previous peak, forward to the next arming.
    rows = a // ns
    same_prev = np.r_[False, rows[1:] == rows[:-1]]
    lower = np.where(same_prev, np.r_[0, p[:-1]], rows * ns - 1)
    same_next = np.r_[rows[:-1] == rows[1:], False]
    upper = np.where(same_next, np.r_[a[1:], 0], (rows + 1) * ns)
    lead = np.full(len(a), np.nan)
    q = p - 1
    todo = np.flatnonzero(q > lower)
    while len(todo):
        qq = q[todo]
        hit = uf[qq] < half[todo]
        done = todo[hit]
        qd = q[done]
        lead[done] = (qd % ns) + (half[done] - uf[qd]) / (uf[qd + 1] - uf[qd])
        q[todo] -= 1
        todo = todo[~hit]
        todo = todo[q[todo] > lower[todo]]
    trail = np.full(len(a), np.nan)
    q = p + 1
    todo = np.flatnonzero(q < upper)
    while len(todo):
        qq = q[todo]
        hit = uf[qq] < half[todo]
        done = todo[hit]
        qd = q[done]
        trail[done] = (qd % ns) - 1 + (uf[qd - 1] - half[done]) / (uf[qd - 1] - uf[qd])
        q[todo] += 1
        todo = todo[~hit]
        todo = todo[q[todo] < upper[todo]]
    offsets = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(np.bincount(rows, minlength=n), out=offsets[1:])
    return offsets, t, amp, trail - lead


def make_block(n, rng):
    counts = rng.integers(0, 6, n)
    times = [rng.uniform(-10.0, NSAMPLES + 10.0, m) for m in counts]  # some cut by the window
    amps = [rng.uniform(15.0, 400.0, m) for m in counts]
    return simulate(times, amps, NSAMPLES, shape="lognormal", width=4.0, noise=2.0, baseline=50.0, rng=rng)


def check(waves):
    ref = find_pulses(waves, 1.0, **PARAMS)
    off, t, amp, width = numpy_find(waves, **PARAMS)
    np.testing.assert_array_equal(off, ref.offsets)
    np.testing.assert_allclose(t, ref.time, rtol=0, atol=1e-9)
    np.testing.assert_allclose(amp, ref.amplitude, rtol=1e-12, atol=1e-9)
    np.testing.assert_allclose(width, ref.width, rtol=0, atol=1e-9)
    return len(ref.time)


_STORED_CHILD = r"""
import json, os, shutil, sys, time
os.sched_setaffinity(0, {int(sys.argv[3])})  # the whole process on one core, its helper threads included
from ionarc import lma, pipeline
run = pipeline.load(sys.argv[1])
t = time.perf_counter()
events = 0
if sys.argv[2] == "pulses":
    for name in run.expand_files():
        dt = lma.header(name)["sample_interval"] * 1e9
        opts = {run.channels[c]: dict(run.pulses[c], sample_interval=dt) for c in run.detector_channels}
        for b in lma.iterate(name, step_size=run.batch_size, pulses=opts, threads=1):
            events += len(b["tag"])
else:
    out = sys.argv[4]
    shutil.rmtree(out, ignore_errors=True)
    events = pipeline.run(run, output=out, threads=1, progress=False).events
print(json.dumps({"seconds": time.perf_counter() - t, "events": events}))
"""


def _stored_child(toml, what, core, site, out):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    cmd = [sys.executable]
    if site is not None:
        # The other build first on the path; -S keeps this environment's
        # editable install (a path hook) from taking its place.
        env["PYTHONPATH"] = os.pathsep.join([site, sysconfig.get_paths()["platlib"], sysconfig.get_paths()["purelib"]])
        cmd.append("-S")
    cmd += ["-c", _STORED_CHILD, toml, what, str(core), out]
    p = subprocess.run(cmd, capture_output=True, text=True, env=env, check=True)
    import json

    return json.loads(p.stdout.strip().splitlines()[-1])


def stored(args):
    from ionarc import pipeline

    core = min(os.sched_getaffinity(0))
    print(f"machine: {os.cpu_count()} cores; every figure on one core ({core}), "
          f"the process pinned to it")
    directory = args.dir or tempfile.mkdtemp(prefix="ionarc_stored_")
    try:
        toml = os.path.join(directory, "run.toml")
        if not os.path.exists(toml):
            pipeline.simulate(directory, args.events, files=args.files, seed=3)
        run = pipeline.load(toml)
        size = sum(os.path.getsize(f) for f in run.expand_files())
        builds = {"this build": None}
        if args.baseline:
            builds["baseline"] = os.path.abspath(args.baseline)
        best = {}
        for r in range(args.rounds):
            order = list(builds.items()) if r % 2 == 0 else list(builds.items())[::-1]  # alternating
            for what in ("pulses", "run"):
                for name, site in order:
                    got = _stored_child(toml, what, core, site, os.path.join(directory, "out"))
                    key = (name, what)
                    if key not in best or got["seconds"] < best[key]["seconds"]:
                        best[key] = got
        events = best[("this build", "pulses")]["events"]
        print(f"demo run: {events:,} events in {len(run.expand_files())} files ({size / 2**20:,.0f} MiB), "
              f"best of {args.rounds} rounds")
        for what, label in (("pulses", "stored-data pulse step"), ("run", "pipeline.run(threads=1) end to end")):
            rates = {name: best[(name, what)]["events"] / best[(name, what)]["seconds"] for name in builds}
            line = f"  {label:36s} " + "   ".join(f"{name} {rate:>10,.0f} events/s" for name, rate in rates.items())
            print(line)
        mine = {w: best[("this build", w)]["events"] / best[("this build", w)]["seconds"] for w in ("pulses", "run")}
        if "baseline" in builds:
            base = {w: best[("baseline", w)]["events"] / best[("baseline", w)]["seconds"] for w in ("pulses", "run")}
            print(f"stored-data pulse step, this build / baseline: {mine['pulses'] / base['pulses']:5.2f}x "
                  f"per core   (target >= 1.5x)")
            print(f"end to end, this build / baseline:             {mine['run'] / base['run']:5.2f}x")
        print(f"one thread end to end: {mine['run']:,.0f} events/s   (target >= 700,000 events/s)")
    finally:
        if not args.dir:
            shutil.rmtree(directory, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--stored", action="store_true",
                        help="the stored-data pulse step and the one-thread run instead (see above)")
    parser.add_argument("--baseline", metavar="SITE", help="--stored: another build of ionarc to compare with")
    parser.add_argument("--events", type=int, default=1_000_000, help="--stored: events of the run (default 10^6)")
    parser.add_argument("--files", type=int, default=11, help="--stored: files of the run (default 11)")
    parser.add_argument("--rounds", type=int, default=3, help="--stored: rounds (default 3)")
    parser.add_argument("--dir", help="--stored: keep the simulated run here (reused when it exists)")
    parser.add_argument("--quick", action="store_true", help="small sizes, a few seconds")
    parser.add_argument("--waveforms", type=int, default=None, help="waveforms per block (default 10000)")
    parser.add_argument("--passes", type=int, default=None, help="blocks (default 10: 1e8 samples)")
    parser.add_argument("--repeat", type=int, default=3,
                        help="runs per block and implementation; the fastest counts (default 3)")
    args = parser.parse_args()
    if args.stored:
        stored(args)
        return
    nwave = args.waveforms or (1000 if args.quick else 10000)
    passes = args.passes or (2 if args.quick else 10)
    rng = np.random.default_rng(1)

    timings = {"numpy": 0.0, "1 thread": 0.0, "2 threads": 0.0}
    npulses = 0
    for i in range(passes):
        waves = make_block(nwave, rng)
        if i == 0:
            checked = check(waves)
            print(f"check: numpy and find_pulses agree on {nwave} waveforms ({checked} pulses)")
        best = dict.fromkeys(timings, float("inf"))
        for _ in range(args.repeat):
            for name, run in (("numpy", lambda: numpy_find(waves, **PARAMS)),
                              ("1 thread", lambda: find_pulses(waves, 1.0, threads=1, **PARAMS)),
                              ("2 threads", lambda: find_pulses(waves, 1.0, threads=2, **PARAMS))):
                start = time.perf_counter()
                run()
                best[name] = min(best[name], time.perf_counter() - start)
        for name in timings:
            timings[name] += best[name]
        npulses += len(find_pulses(waves, 1.0, **PARAMS).time)
    samples = passes * nwave * NSAMPLES
    print(f"{samples:.2e} samples in {passes} blocks of {nwave} x {NSAMPLES}, {npulses} pulses, "
          f"best of {args.repeat} runs per block")
    for name, seconds in timings.items():
        print(f"  {name:10s} {seconds:8.3f} s   {samples / seconds / 1e6:8.1f} Msamples/s")
    speedup = timings["numpy"] / timings["1 thread"]
    scaling = timings["1 thread"] / timings["2 threads"]
    print(f"numpy / find_pulses (1 thread): {speedup:6.1f}x   (target >= 10x)")
    print(f"1 thread / 2 threads:           {scaling:6.2f}x   (target >= 1.8x)")


if __name__ == "__main__":
    main()
