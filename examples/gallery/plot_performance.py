"""
Speed of the columnar engine
============================

The coincidence analysis of an event (every group of hits, the best
assignment of each, no hit used twice) can be run three ways:

* with the dict API, event by event:
  ``filter_duphits(as_minsqsum(combine(hits, r)))`` of :mod:`ionarc.coinset`;
* with a vectorised array implementation of combine + minimal square sum
  over all events at once, in numpy and, when it is installed, awkward-array
  (``ak.combinations``, ``ak.cartesian``, ``ak.argmin``); these do not even
  remove groups that share a hit, so they do less work than the others;
* with :func:`ionarc.columnar.best_combinations`, on an Arrow column of all
  events.

This example times the three on the same simulated events while the
documentation is built, so the figures are those of the machine that built
it, and small enough to keep the build short (``benchmarks/bench_columnar.py``
in the repository measures at full size).
"""

import argparse
import itertools
import os
import time
from pathlib import Path

import matplotlib.pyplot as plt
import numpy as np
import pyarrow as pa

from ionarc import coinset, columnar

try:
    import awkward as ak
except ImportError:  # the numpy implementation is measured either way
    ak = None

# Run as a script, the figure opens in a window; without a display (a batch
# job, a terminal over ssh) it is saved as a PNG file instead, in the
# directory given with --output (the current one by default).
parser = argparse.ArgumentParser(description="Speed of the columnar engine")
parser.add_argument("--output", type=Path, default=Path("."), help="where the figure goes without a display")
output = parser.parse_args().output

# %%
# The events
# ----------
# Every event has 8 hits, every hit 3 hypotheses ``p``, ``d``, ``t`` with
# random momenta; groups of ``R = 2`` hits give 28 pairs of 9 assignments each
# per event. The same values are put in the three forms: dicts, Arrow, and
# regular numpy arrays.

HITS, NAMES, R = 8, ["p", "d", "t"], 2
FIELDS = ("pz", "px", "py", "ke")


def make_events(n, seed=1):
    rng = np.random.default_rng(seed)
    k = len(NAMES)
    return {
        "n": n,
        "t": rng.uniform(0, 100, (n, HITS)),
        "x": rng.uniform(-40, 40, (n, HITS)),
        "y": rng.uniform(-40, 40, (n, HITS)),
        # (event, hit, name, field): pz, px, py and ke of each hypothesis
        "values": np.concatenate([rng.normal(size=(n, HITS, k, 3)),
                                  rng.uniform(0, 10, (n, HITS, k, 1))], axis=3),
    }


def as_dicts(ev):
    out = []
    for i in range(ev["n"]):
        hits = coinset.zip_to_hits(ev["t"][i], ev["x"][i], ev["y"][i])
        for h, v in zip(hits, ev["values"][i]):
            h["as_"] = {name: dict(zip(FIELDS, map(float, row))) for name, row in zip(NAMES, v)}
        out.append(hits)
    return out


def as_arrow(ev):
    n, k = ev["n"], len(NAMES)
    nhits = n * HITS
    flat = ev["values"].reshape(nhits * k, 4)
    values = pa.StructArray.from_arrays([pa.array(flat[:, j]) for j in range(4)],
                                        fields=list(columnar.ANALYZED))
    as_ = pa.MapArray.from_arrays(pa.array(np.arange(0, nhits * k + 1, k, dtype=np.int32)),
                                  pa.array(NAMES * nhits), values, type=columnar.HYPOTHESES)
    hits = pa.StructArray.from_arrays(
        [pa.array(ev[c].ravel()) for c in "txy"] + [as_, pa.nulls(nhits, pa.int32())],
        fields=list(columnar.HIT))
    return pa.ListArray.from_arrays(pa.array(np.arange(0, nhits + 1, HITS, dtype=np.int32)), hits)


# %%
# The array implementations
# -------------------------
# numpy: the events are regular (8 hits, 3 names), so the members of every
# group are gathered with one index array per position in the group, and the
# assignments are formed by broadcasting, one axis per member. The winner of
# each group is an ``argmin`` over its assignments.

GROUPS = np.array(list(itertools.combinations(range(HITS), R)))  # (28, R)


def numpy_best(values):
    total = 0.0
    for m in range(R):  # a loop over the members of a group, not over events
        shape = [1] * R
        shape[m] = len(NAMES)
        member = values[:, GROUPS[:, m]]  # (n, groups, names, 4)
        total = total + member.reshape(member.shape[:2] + tuple(shape) + (4,))
    total = total.reshape(len(values), len(GROUPS), -1, 4)  # (n, groups, assignments, 4)
    square = (total[..., 0] ** 2 + total[..., 1] ** 2) + total[..., 2] ** 2
    best = np.argmin(square, axis=2)
    return best, np.take_along_axis(total, best[..., None, None], axis=2)[:, :, 0]


def as_awkward(ev):
    hyp = ak.zip({f: ev["values"][..., j] for j, f in enumerate(FIELDS)})
    hits = ak.zip({"t": ev["t"], "x": ev["x"], "y": ev["y"], "hyp": hyp}, depth_limit=2)
    return ak.from_regular(hits, axis=1)  # events as variable-length lists


def awkward_best(events):
    groups = ak.combinations(events, R, axis=1)
    members = ak.unzip(groups)
    assign = ak.unzip(ak.cartesian([m.hyp for m in members], axis=2))
    sums = {f: sum(a[f] for a in assign) for f in FIELDS}
    square = (sums["pz"] ** 2 + sums["px"] ** 2) + sums["py"] ** 2
    best = ak.argmin(square, axis=2, keepdims=True)
    return groups, {f: s[best] for f, s in sums.items()}


# %%
# All of them find the same winners: the summed momenta chosen by numpy
# equal those of the columnar ``as_minsqsum(combine(...))`` (groups in the
# same order), and the fused call agrees with the dict API event by event.

check = make_events(200, seed=2)
_, chosen = numpy_best(check["values"])
unfused = columnar.as_minsqsum(columnar.combine(as_arrow(check), R))
pz = unfused.flatten().field("as_").items.field("pz").to_numpy()
assert np.allclose(pz, chosen[..., 0].ravel())
dicts = as_dicts(check)
fused = columnar.to_pylist(columnar.best_combinations(as_arrow(check), R, seed=5))
for ev, got in zip(dicts, fused):
    want = coinset.as_minsqsum(coinset.combine(ev, R))
    assert all(g in want for g in got)  # the kept groups, each with its winner

# %%
# Timing
# ------
# Each implementation runs on 300, 1,000, 3,000 and 10,000 events (the dict
# API, the slowest, on at most 1,000); the best of three runs counts (of two
# for the dict API).
# Converting the inputs is not timed. The columnar engine runs once on one
# thread, for a fair comparison with the single-threaded peers, and once on
# every core this process may use; the two take turns, best of seven each, so
# that both see the machine in the same state.
#
# The gain of the second thread is only there when a core is free for it. On
# an otherwise idle 2-core machine two threads run 1.8x one
# (``benchmarks/bench_columnar.py`` on 100,000 events, the figure of the
# README). These pages are often built on a machine busy with other work; the
# load average printed below says how busy it was, and with every core
# already taken the ratio printed here falls towards 1.


def best_of(fn, repeat=3):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def turns(fns, repeat=7):
    """Best times of functions that take turns, so that each sees the same machine."""
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for k, fn in enumerate(fns):
            start = time.perf_counter()
            fn()
            best[k] = min(best[k], time.perf_counter() - start)
    return best


cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
sizes = [300, 1000, 3000, 10000]
rate = {}  # name -> list of (events, events per second)
for n in sizes:
    ev = make_events(n)
    arrow = as_arrow(ev)
    threaded = {"ionarc.columnar (1 thread)": 1}
    if cores > 1:
        threaded[f"ionarc.columnar ({cores} threads)"] = cores
    best = turns([lambda k=k: columnar.best_combinations(arrow, R, seed=1, threads=k) for k in threaded.values()])
    for name, seconds in zip(threaded, best):
        rate.setdefault(name, []).append((n, n / seconds))
    runs = {"numpy (combine + min only)": lambda: numpy_best(ev["values"])}
    if ak is not None:
        events_ak = as_awkward(ev)
        runs["awkward (combine + min only)"] = lambda: awkward_best(events_ak)
    if n <= 1000:
        dicts = as_dicts(ev)
        runs["ionarc.coinset dict chain"] = lambda: [
            coinset.filter_duphits(coinset.as_minsqsum(coinset.combine(h, R))) for h in dicts]
    for name, fn in runs.items():
        repeat = 2 if "dict" in name else 3
        rate.setdefault(name, []).append((n, n / best_of(fn, repeat)))

largest = {name: points[-1] for name, points in rate.items()}
ours = largest["ionarc.columnar (1 thread)"][1]
load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
print(f"{cores} cores for this process; load average {load:.1f} while it ran")
for name, (n, r) in largest.items():
    if name.startswith("ionarc.columnar"):
        note = f"{r / ours:.1f}x the speed of one thread"
    else:
        note = f"columnar on one thread is {ours / r:.1f}x as fast"
    print(f"{name:30s} {r:10,.0f} events/s at {n:6,d} events: {note}")

# %%
# The chart
# ---------
# Events per second against the number of events per call. The dict chain
# pays for a Python object per hit and per group; the array implementations
# form and keep every assignment of every group in memory before choosing;
# the columnar engine keeps only the winner of each group and reads and
# writes Arrow buffers directly.

styles = {"ionarc.columnar (1 thread)": ("C0", "o", "-"),
          f"ionarc.columnar ({cores} threads)": ("C0", "o", "--"),
          "numpy (combine + min only)": ("C2", "s", "-"),
          "awkward (combine + min only)": ("C1", "D", "-"),
          "ionarc.coinset dict chain": ("C3", "^", "-")}
fig, ax = plt.subplots(figsize=(8.4, 4.2))
for name, points in rate.items():
    color, marker, line = styles[name]
    n, r = zip(*points)
    ax.loglog(n, r, marker=marker, ls=line, color=color, label=name)
ax.set_title(f"measured while these pages were built: {cores} cores, load average {load:.1f}\n"
             "(on an idle 2-core machine 2 threads run 1.8x one)", fontsize=9)
ax.set_xlabel("events per call (8 hits, 3 hypotheses, pairs)")
ax.set_ylabel("events per second")
ax.grid(True, which="major", alpha=0.3)
ax.legend(frameon=False, fontsize=8, loc="center left", bbox_to_anchor=(1.0, 0.5))
fig.tight_layout()
if plt.get_backend().lower() == "agg":  # no display
    output.mkdir(parents=True, exist_ok=True)
    fig.savefig(output / "plot_performance.png")
else:
    plt.show()
