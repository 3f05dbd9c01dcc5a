"""Speed and memory of ionarc.columnar against baselines measured in the same run.

    python benchmarks/bench_columnar.py            # 100,000 events per workload
    python benchmarks/bench_columnar.py --quick    # a few seconds

Two workloads: 8 hits per event with 3 hypothesis names and groups of 2, and
8 hits with 4 names and groups of 3. For each it prints, per event:

* ``best_combinations`` against the dict chain
  ``filter_duphits(as_minsqsum(combine(event, r)))`` of ionarc.coinset and
  against a vectorised awkward-array version of combine + minimal square sum
  (``ak.combinations``, ``ak.cartesian``, ``ak.argmin``; it does not even
  filter duplicates);
* unfused ``combine`` (Arrow in, Arrow out) against the dict ``combine``;
* 2 threads against 1 (the best of 7 turns each);
* the peak memory of the fused call (in a fresh process) against its input.

The dict and awkward peers run on a slice of the events (they are slower, or
need all assignments in memory), and so does the unfused combine of the second
workload (its result holds every assignment: ~190 kB per event); all figures
are per event. Each figure is
printed next to its target.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import time

import numpy as np
import pyarrow as pa

from ionarc import coinset
from ionarc import columnar as col

NAMES = ["p", "d", "t", "a"]


def best_of(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def make_columns(n, names, seed=1):
    """Flat numpy columns of n events of 8 hits, every hit with every name."""
    rng = np.random.default_rng(seed)
    hits, k = n * 8, len(names)
    entries = hits * k
    return {
        "n": n, "names": names,
        "t": rng.uniform(0, 100, hits), "x": rng.uniform(-40, 40, hits), "y": rng.uniform(-40, 40, hits),
        "flag": (np.arange(hits) % 3).astype(np.int32),
        "pz": rng.normal(size=entries), "px": rng.normal(size=entries), "py": rng.normal(size=entries),
        "ke": rng.uniform(0, 10, entries),
    }


def to_arrow(c):
    n, names = c["n"], c["names"]
    hits, k = n * 8, len(names)
    buf = pa.py_buffer
    key_bytes = np.frombuffer("".join(names).encode() * hits, np.uint8)
    keys = pa.Array.from_buffers(pa.string(), hits * k,
                                 [None, buf(np.arange(hits * k + 1, dtype=np.int32)), buf(key_bytes)])
    value = pa.StructArray.from_arrays([pa.array(c[f]) for f in ("pz", "px", "py", "ke")], fields=list(col.ANALYZED))
    entries = pa.StructArray.from_arrays([keys, value], fields=[col.HYPOTHESES.key_field, col.HYPOTHESES.item_field])
    as_ = pa.Array.from_buffers(col.HYPOTHESES, hits, [None, buf(np.arange(0, hits * k + 1, k, dtype=np.int32))],
                                children=[entries])
    hit = pa.StructArray.from_arrays([pa.array(c["t"]), pa.array(c["x"]), pa.array(c["y"]), as_,
                                      pa.array(c["flag"])], fields=list(col.HIT))
    return pa.ListArray.from_arrays(pa.array(np.arange(0, hits + 1, 8, dtype=np.int32)), hit)


def to_awkward(c):
    import awkward as ak

    n, k = c["n"], len(c["names"])
    hyp = ak.unflatten(ak.zip({f: c[f] for f in ("pz", "px", "py", "ke")}), k)
    hits = ak.zip({"t": c["t"], "x": c["x"], "y": c["y"], "flag": c["flag"], "hyp": hyp}, depth_limit=1)
    return ak.unflatten(hits, 8)


def awkward_best(events, r):
    """combine + minimal square sum, vectorised: per group the members, the
    winning assignment's place among the assignments and its sums."""
    import awkward as ak

    groups = ak.combinations(events, r, axis=1)
    members = ak.unzip(groups)
    assign = ak.unzip(ak.cartesian([m.hyp for m in members], axis=2))
    pz = sum(a.pz for a in assign)
    px = sum(a.px for a in assign)
    py = sum(a.py for a in assign)
    ke = sum(a.ke for a in assign)
    best = ak.argmin((pz * pz + px * px) + py * py, axis=2, keepdims=True)
    return groups, best, pz[best], px[best], py[best], ke[best]


def dict_chain(events, r):
    return [coinset.filter_duphits(coinset.as_minsqsum(coinset.combine(ev, r))) for ev in events]


def rss_child(n, names, r):
    """In a fresh process: input size, output size and the peak growth of RSS
    during one fused call."""
    events = to_arrow(make_columns(n, names))
    col.best_combinations(events.slice(0, 10), r, seed=1)  # load everything first
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # reset the peak
        reset = True
    except OSError:
        reset = False
    before = rss_kib("VmRSS")
    out = col.best_combinations(events, r, seed=1)
    peak = rss_kib("VmHWM") if reset else None
    print(json.dumps({"input": events.nbytes, "output": out.nbytes, "before": before * 1024,
                      "peak": None if peak is None else peak * 1024}))


def rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def line(what, ours, peer, target):
    ratio = peer / ours
    ok = "ok" if ratio >= target else "BELOW TARGET"
    print(f"  {what:<44} {ours * 1e6:9.2f} us/event vs {peer * 1e6:9.2f} us/event: "
          f"{ratio:7.1f}x (target >= {target:g}x) {ok}")


def workload(names, r, n, n_dict, n_awkward, n_combine):
    print(f"\n{n:,} events, 8 hits, {len(names)} names, r = {r}")
    c = make_columns(n, names)
    events = to_arrow(c)

    col.best_combinations(events, r, seed=1)  # warm up
    fused = best_of(lambda: col.best_combinations(events, r, seed=1)) / n
    one = best_of(lambda: col.best_combinations(events, r, seed=1, threads=1)) / n
    dict_events = col.to_pylist(events.slice(0, n_dict))
    chain = best_of(lambda: dict_chain(dict_events, r), 1) / n_dict
    line("best_combinations vs dict chain", fused, chain, 100)
    line("  the same, one thread", one, chain, 100)

    try:
        import awkward  # noqa: F401
    except ImportError:
        print("  (awkward not installed: pip install '.[bench]')")
    else:
        small = make_columns(n_awkward, names)
        ak_events = to_awkward(small)
        peer = best_of(lambda: awkward_best(ak_events, r), 2) / n_awkward
        line("best_combinations vs awkward combine+minsqsum", fused, peer, 10)
        line("  the same, one thread", one, peer, 10)

    part = events.slice(0, n_combine)
    ours = best_of(lambda: col.combine(part, r)) / n_combine
    ours_one = best_of(lambda: col.combine(part, r, threads=1)) / n_combine
    theirs = best_of(lambda: [coinset.combine(ev, r) for ev in dict_events], 1) / n_dict
    line("combine vs dict combine", ours, theirs, 20)
    line("  the same, one thread", ours_one, theirs, 20)

    # One thread and two take turns, so that both see the same machine (on a
    # shared virtual machine the other core's speed drifts from run to run).
    one_two = [float("inf"), float("inf")]
    for _ in range(7):
        for k, threads in enumerate((1, 2)):
            t0 = time.perf_counter()
            col.best_combinations(events, r, seed=1, threads=threads)
            one_two[k] = min(one_two[k], time.perf_counter() - t0)
    line("best_combinations 2 threads vs 1", one_two[1] / n, one_two[0] / n, 1.8)

    proc = subprocess.run([sys.executable, __file__, "--rss-child", str(n), "".join(names), str(r)],
                          capture_output=True, text=True, check=True)
    m = json.loads(proc.stdout)
    mib = 1 << 20
    if m["peak"] is None:
        print("  peak RSS: not available on this system")
    else:
        work = m["peak"] - m["before"] - m["output"]
        print(f"  memory of best_combinations: input {m['input'] / mib:.1f} MiB, output {m['output'] / mib:.1f} MiB, "
              f"RSS before {m['before'] / mib:.1f} MiB, peak {m['peak'] / mib:.1f} MiB: working set "
              f"{work / mib:.1f} MiB ({work / m['input']:.2f}x the input; target: bounded, input + output + "
              f"a working set)")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="small sizes, a few seconds")
    ap.add_argument("--events", type=int, default=None, help="events per workload (default 100,000)")
    ap.add_argument("--rss-child", nargs=3, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.rss_child:
        n, names, r = args.rss_child
        rss_child(int(n), list(names), int(r))
        return
    n = args.events or (5_000 if args.quick else 100_000)
    print(f"ionarc.columnar benchmark ({'quick' if args.quick else 'full'}), threads = all cores by default")
    # The unfused combine result of the second workload takes ~190 kB per
    # event (every assignment, every member copied): it runs on fewer events.
    workload(NAMES[:3], 2, n, 200 if args.quick else 2_000, 1_000 if args.quick else 20_000, n)
    workload(NAMES[:4], 3, n, 20 if args.quick else 200, 200 if args.quick else 3_000, min(n, 5_000))


if __name__ == "__main__":
    main()
