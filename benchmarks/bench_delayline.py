"""Speed of ionarc.delayline.reconstruct against baselines measured in the same run.

    python benchmarks/bench_delayline.py            # 200,000 events per workload
    python benchmarks/bench_delayline.py --quick    # a few seconds
    python benchmarks/bench_delayline.py --against build/main/_delayline.cpython-311-x86_64-linux-gnu.so

With ``--against``, the native module of another build (main's, say) is
timed in the same run, turn about with this one, on the same events: its
figures are printed beside this build's.  Each build is timed in a process of
its own that loads that one module only, the same way (two copies loaded in
one process do not run at the same speed: the one imported first was measured
some 5 % slower than an identical copy loaded after it).  Main's module is
built from a copy of its sources in a second build directory::

    git archive main | tar -x -C /tmp/main-src
    cmake -S /tmp/main-src -B build/main -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -Dpybind11_DIR=$(python -m pybind11 --cmakedir)
    cmake --build build/main --target _delayline

Workloads: simulated events of 1-4 hits (uniform over the MCP and over 1 us),
timing jitter 0.1 ns, dead time 10 ns, 2% of the signals lost and 0.2 noise
pulses per channel and event, on

* a square anode with the constants of ``examples/demo.py`` (1 mm/ns, half
  length 50 mm, so a time sum of 100 ns), and
* a hexagonal anode (0.74, 0.71, 0.68 mm/ns).

It prints, with the target beside each figure:

* hits per second on one thread, square and hex (wall and CPU time);
* against the demo's hand-written matching (``best_pair`` per MCP pulse and
  layer, a Python loop over events, reproduced here), on the same pulses;
* against a vectorised numpy matcher (every MCP pulse paired with the
  end pair of least time-sum deviation per layer, all events at once with
  numpy index arithmetic; like the greedy matchers it recovers nothing and
  lets two hits share a pulse);
* 2 threads against 1 (best of 5 turns each).

The baselines run on a slice of the events; all figures are per event.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import os
import subprocess
import sys
import time

if __name__ == "__main__" and "--time-module" in sys.argv:
    # A child of --against: the given native module stands for this build's,
    # loaded before ionarc.delayline imports one.
    _path = sys.argv[sys.argv.index("--time-module") + 1]
    _spec = importlib.util.spec_from_file_location("ionarc._delayline", _path)
    if _spec is None or _spec.loader is None:
        raise SystemExit(f"cannot load {_path}")
    _module = importlib.util.module_from_spec(_spec)
    _spec.loader.exec_module(_module)
    sys.modules["ionarc._delayline"] = _module

import numpy as np  # noqa: E402

from ionarc import delayline as dl  # noqa: E402

SPEED, HALF_LENGTH = 1.0, 50.0  # the demo's detector


def best_of(fn, repeat=3, clock=time.perf_counter):
    best = float("inf")
    for _ in range(repeat):
        t0 = clock()
        fn()
        best = min(best, clock() - t0)
    return best


def workload(det, n, seed, radius):
    rng = np.random.default_rng(seed)
    counts = rng.integers(1, 5, n)
    off = np.concatenate([[0], np.cumsum(counts)])
    m = int(off[-1])
    t = rng.uniform(0, 1000, m)
    order = np.lexsort((t, np.repeat(np.arange(n), counts)))
    r, a = radius * np.sqrt(rng.random(m)), rng.uniform(0, 2 * np.pi, m)
    s = dl.simulate(det, t[order], (r * np.cos(a))[order], (r * np.sin(a))[order], off, jitter=0.1, loss=0.02,
                    noise=0.2, rng=rng)
    return s.channels, m


def detectors():
    square = dl.Detector.square(scale=SPEED, time_sum=2 * HALF_LENGTH / SPEED, time_sum_half_width=2.0,
                                mcp_radius=HALF_LENGTH, mcp_dead_time=10.0, anode_dead_time=10.0)
    hexagonal = dl.Detector.hexagonal(scale=(0.74, 0.71, 0.68), time_sum=(140.0, 145.0, 150.0),
                                      time_sum_half_width=2.0, mcp_radius=40.0, w_offset=0.3, mcp_dead_time=10.0,
                                      anode_dead_time=10.0)
    return square, hexagonal


def sizes(quick):
    """Events per workload, for the demo's matching, for the numpy matcher."""
    return (20_000, 1_000, 20_000) if quick else (200_000, 5_000, 50_000)


def time_module(quick):
    """In a child of --against: this process's module on the workloads, as JSON (seconds)."""
    n, _, n_numpy = sizes(quick)
    square, hexagonal = detectors()
    sq, _ = workload(square, n, 1, 0.95 * HALF_LENGTH)
    hx, _ = workload(hexagonal, n, 2, 38.0)
    mid = head(sq, n_numpy)
    out = {}
    for name, det, ch in (("square", square, sq), ("hex", hexagonal, hx), ("numpy", square, mid)):
        run = lambda: dl.reconstruct(det, ch, output="numpy", threads=1)  # noqa: E731
        out[name] = [best_of(run, 3), best_of(run, 3, clock=time.process_time)]
    print(json.dumps(out))


def against(path, quick, turns=3):
    """Best (wall, cpu) per workload of this build's module and of the one at `path`, each timed in
    processes of its own, turn about."""
    own = importlib.util.find_spec("ionarc._delayline")
    if own is None or own.origin is None:
        raise SystemExit("this build's ionarc._delayline not found")
    builds = {"this build": own.origin, "against": path}
    best = {b: {} for b in builds}
    for _ in range(turns):
        for build, module in builds.items():
            cmd = [sys.executable, __file__, "--time-module", module] + (["--quick"] if quick else [])
            got = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)
            for k, (wall, cpu) in got.items():
                old = best[build].get(k, (float("inf"), float("inf")))
                best[build][k] = (min(old[0], wall), min(old[1], cpu))
    return best


def head(channels, n):
    return {k: (t[:o[n]], o[:n + 1]) for k, (t, o) in channels.items()}


# --- the demo's matching, as examples/demo.py writes it -----------------------

def best_pair(t, a, b, time_sum):
    """Position (mm) from the end times a, b of one direction whose sum fits the hit at t."""
    if not len(a) or not len(b):
        return None
    miss = np.abs(a[:, None] + b[None, :] - 2.0 * t - time_sum)
    i, j = np.unravel_index(np.argmin(miss), miss.shape)
    position = (a[i] - b[j]) * SPEED / 2.0
    if miss[i, j] > 2.0 or abs(position) > HALF_LENGTH:
        return None
    return position


def demo_matching(events, time_sum):
    """events: per event, the pulse times of mcp, x1, x2, y1, y2 (as the demo reads them)."""
    out = []
    for tm, x1, x2, y1, y2 in events:
        ts, xs, ys = [], [], []
        for t in tm:
            x, y = best_pair(t, x1, x2, time_sum), best_pair(t, y1, y2, time_sum)
            if x is not None and y is not None:
                ts.append(t)
                xs.append(x)
                ys.append(y)
        out.append((ts, xs, ys))
    return out


# --- a vectorised numpy matcher ----------------------------------------------

def pairs_per_mcp(mcp, e1, e2, half, time_sum, scale):
    """For every MCP pulse, the (e1, e2) pair of least |time-sum deviation| within `half`.

    Returns (mcp index, coordinate) of the MCP pulses that have one.
    """
    (tm, om), (t1, o1), (t2, o2) = mcp, e1, e2
    nev = len(om) - 1
    cm, c1, c2 = np.diff(om), np.diff(o1), np.diff(o2)
    per_event = cm * c1 * c2
    total = int(per_event.sum())
    ev = np.repeat(np.arange(nev), per_event)
    k = np.arange(total) - np.repeat(np.cumsum(per_event) - per_event, per_event)
    n12 = (c1 * c2)[ev]
    im = om[ev] + k // n12
    r = k % n12
    i1 = o1[ev] + r // c2[ev]
    i2 = o2[ev] + r % c2[ev]
    dev = np.abs(t1[i1] + t2[i2] - 2 * tm[im] - time_sum)
    ok = dev <= half
    im, i1, i2, dev = im[ok], i1[ok], i2[ok], dev[ok]
    order = np.lexsort((dev, im))
    im, i1, i2 = im[order], i1[order], i2[order]
    first = np.ones(len(im), dtype=bool)
    first[1:] = im[1:] != im[:-1]
    return im[first], scale / 2 * (t1[i1[first]] - t2[i2[first]])


def numpy_matching(ch, time_sum, half, scale):
    mx, x = pairs_per_mcp(ch["mcp"], ch["x1"], ch["x2"], half, time_sum, scale)
    my, y = pairs_per_mcp(ch["mcp"], ch["y1"], ch["y2"], half, time_sum, scale)
    both, ix, iy = np.intersect1d(mx, my, assume_unique=True, return_indices=True)
    return ch["mcp"][0][both], x[ix], y[iy]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--against", metavar="MODULE", help="the _delayline module of another build (main's) to time "
                    "beside this one")
    ap.add_argument("--time-module", metavar="MODULE", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.time_module:
        time_module(args.quick)
        return
    n, n_demo, n_numpy = sizes(args.quick)
    square, hexagonal = detectors()
    sq, sq_hits = workload(square, n, 1, 0.95 * HALF_LENGTH)
    hx, hx_hits = workload(hexagonal, n, 2, 38.0)
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"{n} events of 1-4 hits each ({sq_hits} square, {hx_hits} hex hits); {cores} cores available")

    # Wall time, and the process's CPU time (which a busy machine does not
    # inflate as much: one thread, so it is the time of the work itself).
    # With --against, both builds timed in processes of their own (best of 3 turns of 3 each).
    timed = against(args.against, args.quick) if args.against else None
    for name, det, ch, hits, target in (("square", square, sq, sq_hits, 3), ("hex", hexagonal, hx, hx_hits, 1.4)):
        if timed is None:
            wall = best_of(lambda: dl.reconstruct(det, ch, output="numpy", threads=1))
            cpu = best_of(lambda: dl.reconstruct(det, ch, output="numpy", threads=1), clock=time.process_time)
            print(f"{name + ', 1 thread:':32s}{hits / wall / 1e6:6.2f} M hits/s wall, {hits / cpu / 1e6:.2f} cpu"
                  f"   (target >= {target})")
            continue
        for build, got in timed.items():
            wall, cpu = got[name]
            print(f"{name + ', 1 thread (' + build + '):':32s}{hits / wall / 1e6:6.2f} M hits/s wall, "
                  f"{hits / cpu / 1e6:.2f} cpu   (target >= {target})")
        (w1, c1), (w0, c0) = timed["this build"][name], timed["against"][name]
        print(f"{'':32s}this build / against: {w0 / w1:.2f} x wall, {c0 / c1:.2f} x cpu")

    small = head(sq, n_demo)
    events = [tuple(small[c][0][small[c][1][i]:small[c][1][i + 1]] for c in square.channels) for i in range(n_demo)]
    t_demo = best_of(lambda: demo_matching(events, square.layers["x"].time_sum), repeat=1) / n_demo
    t_ours = best_of(lambda: dl.reconstruct(square, small, output="numpy", threads=1)) / n_demo
    n_theirs = sum(len(ts) for ts, _, _ in demo_matching(events, square.layers["x"].time_sum))
    n_ours = len(dl.reconstruct(square, small, output="numpy").t)
    print(f"vs the demo's matching:     {t_demo / t_ours:7.1f} x   (target >= 20; "
          f"{t_ours * 1e9:.0f} ns against {t_demo * 1e9:.0f} ns per event; {n_ours} hits against {n_theirs})")

    mid = head(sq, n_numpy)
    match_np = lambda: numpy_matching(mid, square.layers["x"].time_sum, 2.0, SPEED)  # noqa: E731
    match_ours = lambda: dl.reconstruct(square, mid, output="numpy", threads=1)  # noqa: E731
    t_np, c_np = best_of(match_np, 5) / n_numpy, best_of(match_np, 5, clock=time.process_time) / n_numpy
    if timed is None:
        ours = {"": (best_of(match_ours, 5), best_of(match_ours, 5, clock=time.process_time))}
    else:
        ours = {f" ({build})": got["numpy"] for build, got in timed.items()}
    for label, (wall, cpu) in ours.items():
        t_ours, c_ours = wall / n_numpy, cpu / n_numpy
        print(f"{'vs vectorised numpy' + label + ':':32s}{t_np / t_ours:6.1f} x   (target >= 5; "
              f"{t_ours * 1e9:.0f} ns against {t_np * 1e9:.0f} ns per event; CPU time {c_np / c_ours:.1f} x)")

    one = two = cpu_one = cpu_two = float("inf")
    for _ in range(5):
        for threads in (1, 2):
            w0, c0 = time.perf_counter(), time.process_time()
            dl.reconstruct(square, sq, output="numpy", threads=threads)
            wall, cpu = time.perf_counter() - w0, time.process_time() - c0
            if threads == 1:
                one, cpu_one = min(one, wall), min(cpu_one, cpu)
            else:
                two, cpu_two = min(two, wall), min(cpu_two, cpu)
    print(f"2 threads vs 1 (square):    {one / two:7.2f} x   (target >= 1.8; CPU time of 2 threads "
          f"{cpu_two / cpu_one:.2f} x that of 1: the work added by splitting)")


if __name__ == "__main__":
    main()
