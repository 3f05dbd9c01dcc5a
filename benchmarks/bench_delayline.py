"""Speed of ionarc.delayline.reconstruct against baselines measured in the same run.

    python benchmarks/bench_delayline.py            # 200,000 events per workload
    python benchmarks/bench_delayline.py --quick    # a few seconds
    python benchmarks/bench_delayline.py --against build/main/_delayline.cpython-311-x86_64-linux-gnu.so

With ``--against``, the native module of another build (main's, say) is
timed in the same run, turn about with this one, on the same events: its
figure is printed beside this build's.  Main's module is built from a copy
of its sources in a second build directory::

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
import contextlib
import importlib.util
import os
import time

import numpy as np

from ionarc import delayline as dl
from ionarc.delayline import _reconstruct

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


def load_native(path):
    """The native module of another build, loaded beside this one's."""
    spec = importlib.util.spec_from_file_location("ionarc._delayline", path)
    if spec is None or spec.loader is None:
        raise SystemExit(f"--against: cannot load {path}")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@contextlib.contextmanager
def native(module):
    """Runs ionarc.delayline on `module` (None: this build's own)."""
    own = _reconstruct._delayline
    _reconstruct._delayline = own if module is None else module
    try:
        yield
    finally:
        _reconstruct._delayline = own


def turns(builds, fn, repeat, clock=time.perf_counter):
    """Best time of `fn` on each build, the builds timed turn about."""
    best = {name: float("inf") for name in builds}
    for _ in range(repeat):
        for name, module in builds.items():
            with native(module):
                t0 = clock()
                fn()
                best[name] = min(best[name], clock() - t0)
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
    args = ap.parse_args()
    builds = {"this build": None}
    if args.against:
        builds["against"] = load_native(args.against)
    n = 20_000 if args.quick else 200_000
    n_demo = 1_000 if args.quick else 5_000
    n_numpy = 20_000 if args.quick else 50_000

    square = dl.Detector.square(scale=SPEED, time_sum=2 * HALF_LENGTH / SPEED, time_sum_half_width=2.0,
                                mcp_radius=HALF_LENGTH, mcp_dead_time=10.0, anode_dead_time=10.0)
    hexagonal = dl.Detector.hexagonal(scale=(0.74, 0.71, 0.68), time_sum=(140.0, 145.0, 150.0),
                                      time_sum_half_width=2.0, mcp_radius=40.0, w_offset=0.3, mcp_dead_time=10.0,
                                      anode_dead_time=10.0)
    sq, sq_hits = workload(square, n, 1, 0.95 * HALF_LENGTH)
    hx, hx_hits = workload(hexagonal, n, 2, 38.0)
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"{n} events of 1-4 hits each ({sq_hits} square, {hx_hits} hex hits); {cores} cores available")

    # Wall time, and the process's CPU time (which a busy machine does not
    # inflate as much: one thread, so it is the time of the work itself).
    # Other builds are timed turn about with this one (best of 5 turns each).
    for name, det, ch, hits, target in (("square", square, sq, sq_hits, 3), ("hex", hexagonal, hx, hx_hits, 1.4)):
        run = lambda: dl.reconstruct(det, ch, output="numpy", threads=1)  # noqa: E731
        repeat = 5 if len(builds) > 1 else 3
        wall, cpu = turns(builds, run, repeat), turns(builds, run, repeat, clock=time.process_time)
        for build in builds:
            label = name + ", 1 thread" + ("" if len(builds) == 1 else f" ({build})")
            print(f"{label + ':':32s}{hits / wall[build] / 1e6:6.2f} M hits/s wall, {hits / cpu[build] / 1e6:.2f} cpu"
                  f"   (target >= {target})")
        if len(builds) > 1:
            print(f"{'':32s}this build / against: {wall['against'] / wall['this build']:.2f} x wall, "
                  f"{cpu['against'] / cpu['this build']:.2f} x cpu")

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
    wall = turns(builds, match_ours, 5)
    cpu = turns(builds, match_ours, 5, clock=time.process_time)
    for build in builds:
        t_ours, c_ours = wall[build] / n_numpy, cpu[build] / n_numpy
        label = "vs vectorised numpy" + ("" if len(builds) == 1 else f" ({build})")
        print(f"{label + ':':32s}{t_np / t_ours:6.1f} x   (target >= 5; "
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
