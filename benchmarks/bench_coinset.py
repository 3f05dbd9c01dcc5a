"""Speed of ionarc.coinset against baselines measured in the same run.

    python benchmarks/bench_coinset.py

For each operation it prints the time of the ionarc call, of merely creating
its result objects in Python (marshal.loads of the result) and of a plain
Python implementation, and the ratios. Below 1.0 against marshal means the
call costs less than building its own output would.
"""

from __future__ import annotations

import itertools
import marshal
import random
import statistics
import time

from ionarc import coinset


def best_of(fn, repeat=7):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def make_event(rng, nhits, names):
    hits = []
    for i in range(nhits):
        hits.append({
            "t": rng.uniform(0, 100), "x": rng.uniform(-40, 40), "y": rng.uniform(-40, 40),
            "as_": {n: {"pz": rng.gauss(0, 1), "px": rng.gauss(0, 1), "py": rng.gauss(0, 1),
                        "ke": rng.uniform(0, 10)} for n in names},
            "flag": i % 3,
        })
    return hits


def py_combine(hits, r):
    filtered = [h for h in hits if h["as_"]]
    out = []
    for members in itertools.combinations(filtered, r):
        as_ = {}
        for names in itertools.product(*(m["as_"] for m in members)):
            pz = px = py = ke = 0.0
            for m, n in zip(members, names):
                a = m["as_"][n]
                pz += a["pz"]; px += a["px"]; py += a["py"]; ke += a["ke"]
            as_.setdefault(",".join(names), {"pz": pz, "px": px, "py": py, "ke": ke})
        g = {"comb": [{"t": m["t"], "x": m["x"], "y": m["y"],
                       "as_": {k: dict(v) for k, v in m["as_"].items()}, "flag": m["flag"]}
                      for m in members], "as_": as_}
        flags = [m["flag"] for m in members if "flag" in m]
        if flags:
            g["flag"] = max(flags)
        out.append(g)
    return out


def py_minsqsum(groups):
    out = []
    for g in groups:
        if not g["as_"]:
            continue
        k = min(g["as_"], key=lambda k: (lambda a: (a["pz"] ** 2 + a["px"] ** 2) + a["py"] ** 2)(g["as_"][k]))
        out.append({"comb": [dict(m, as_={n: dict(v) for n, v in m["as_"].items()}) for m in g["comb"]],
                    "as_": {k: dict(g["as_"][k])}, **({"flag": g["flag"]} if "flag" in g else {})})
    return out


def py_filter(groups):
    order = list(range(len(groups)))
    random.shuffle(order)
    pool, keep = set(), [False] * len(groups)
    for i in order:
        ts = [m["t"] for m in groups[i]["comb"]]
        if any(t in pool for t in ts):
            continue
        keep[i] = True
        pool.update(ts)
    return [g for g, k in zip(groups, keep) if k]


def report(name, ours, fn_marshal, python):
    print(f"{name:<34} ionarc {ours * 1e3:9.2f} ms | marshal.loads {fn_marshal * 1e3:9.2f} ms "
          f"(ratio {ours / fn_marshal:5.2f}) | pure Python {python * 1e3:9.2f} ms "
          f"(ratio {ours / python:5.3f})")


def main():
    rng = random.Random(42)
    for nhits, names, r in [(12, "pd", 2), (12, "pdt", 3), (20, "pdha", 2), (8, "pdt", 4)]:
        hits = make_event(rng, nhits, names)
        result = coinset.combine(hits, r)
        blob = marshal.dumps(result)
        ours = best_of(lambda: coinset.combine(hits, r))
        report(f"combine n={nhits} names={len(names)} r={r}", ours,
               best_of(lambda: marshal.loads(blob)), best_of(lambda: py_combine(hits, r), 3))

        reduced = coinset.as_minsqsum(result)
        blob = marshal.dumps(reduced)
        report(f"as_minsqsum of that ({len(result)})", best_of(lambda: coinset.as_minsqsum(result)),
               best_of(lambda: marshal.loads(blob)), best_of(lambda: py_minsqsum(result), 3))

        kept = coinset.filter_duphits(reduced)
        blob = marshal.dumps(kept)
        report(f"filter_duphits of that", best_of(lambda: coinset.filter_duphits(reduced)),
               best_of(lambda: marshal.loads(blob)), best_of(lambda: py_filter(reduced), 3))

    n = 200_000
    t = [rng.random() for _ in range(n)]
    out = coinset.zip_to_hits(t, t, t)
    blob = marshal.dumps(out)
    report(f"zip_to_hits n={n}", best_of(lambda: coinset.zip_to_hits(t, t, t)),
           best_of(lambda: marshal.loads(blob)),
           best_of(lambda: [{"t": a, "x": b, "y": c, "as_": {}} for a, b, c in zip(t, t, t)], 3))


if __name__ == "__main__":
    main()
