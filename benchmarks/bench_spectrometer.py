"""Speed of ionarc.spectrometer.attach against a vectorised numpy version, in one run.

    python benchmarks/bench_spectrometer.py            # 10^6 hits
    python benchmarks/bench_spectrometer.py --quick    # 10^5 hits

Three species' hypotheses (H+, D+, H2+, overlapping windows) are attached to
the hits of an event column (4 hits per event) on two geometries: one
accelerating region (closed form) and a Wiley-McLaren geometry (acceleration
and a drift twice as long: Newton iteration on the flight time). The
baseline is a competent numpy implementation that builds the same Arrow
column: masks and momenta per species as whole-array operations (closed
form, or Newton steps over all hits at once until every hit has converged),
entries laid out with boolean indexing, key bytes gathered with one fancy
index, the column assembled from buffers without a copy. Its result is
checked against attach's before timing.

Printed: time per hit of each, the ratio (target >= 5x), the same ratio in
the process's CPU time (steadier on a machine shared with other work), and
attach with 2 threads against 1 (target >= 1.8x; wall time, so it needs two
idle cores), each the best of several turns.
"""

from __future__ import annotations

import argparse
import os
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # no spinning BLAS threads in the CPU times

import numpy as np
import pyarrow as pa

from ionarc import _spectrometer, columnar
from ionarc import spectrometer as S

U = _spectrometer.UNITS
SPECIES = [
    S.Species("H+", 1.00728, 1.0, window=(500.0, 2600.0), max_radius=40.0),
    S.Species("D+", 2.01355, 1.0, window=(1500.0, 3500.0), max_radius=40.0),
    S.Species("H2+", 2.01565, 1.0, window=(1500.0, 3500.0), max_radius=40.0),
]
GEOMETRIES = {
    "one region": S.Spectrometer((S.Region(60.0, 25.0),), t0=5.0, centre=(0.2, -0.1), jet=(1.0, 0.0)),
    "drift": S.Spectrometer((S.Region(50.0, 30.0), S.Region(100.0, 0.0)), t0=5.0, centre=(0.2, -0.1), jet=(1.0, 0.0)),
}


def best_of(fn, repeat, clock=time.perf_counter):
    out, times = None, []
    for _ in range(repeat):
        t0 = clock()
        out = fn()
        times.append(clock() - t0)
    return min(times), out


def cpu_best_of(fn, repeat):
    """Best CPU time of the process (single-threaded work): robust against a busy machine."""
    return best_of(fn, repeat, time.process_time)


def make_events(spec, n_hits, seed=1):
    """Hits of the three species (and some outside every window), 4 per event."""
    rng = np.random.default_rng(seed)
    sp = rng.integers(0, 3, n_hits)
    p = rng.normal(0, 15.0, size=(n_hits, 3))
    t = np.empty(n_hits)
    x = np.empty(n_hits)
    y = np.empty(n_hits)
    for k, s in enumerate(SPECIES):
        m = sp == k
        t[m], x[m], y[m] = S.forward(spec, s, *p[m].T)
    stray = rng.random(n_hits) < 0.05
    t[stray] = rng.uniform(0, 5000, stray.sum())
    offsets = np.arange(0, n_hits + 1, 4, dtype=np.int32)
    return columnar.zip_to_hits(t, x, y, offsets), t, x, y


# ---------------------------------------------------------------- baseline


def numpy_pz(spec, s, tau, sel):
    """pz (a.u.) of the hits in `sel` and whether it exists, from flight times tau (a.u.)."""
    m = s.mass * U["dalton_me"]
    q = s.charge
    L = spec.regions[0].length / U["bohr_mm"]
    E = spec.regions[0].field / U["field_v_per_cm"]
    c = 2 * m * q * E * L
    ok = sel & (tau > 0)
    pz = np.full(len(tau), np.nan)
    if len(spec.regions) == 1:
        a = 2 * m * L / tau[ok]
        pz[ok] = 0.5 * (a - c / a)
        return pz, ok
    D = spec.regions[1].length / U["bohr_mm"]
    # t(p) = 2 m L / (p + P) + m D / P, P = sqrt(p^2 + c): Newton from the line
    # through p = 0 over the selected hits, each dropped once it has converged.
    P0 = np.sqrt(c)
    t_zero = 2 * m * L / P0 + m * D / P0
    active = np.flatnonzero(ok)
    tau_a = tau[active]
    p = (t_zero - tau_a) * (q * E)
    for _ in range(50):
        P = np.sqrt(p * p + c)
        s_ = np.where(p >= 0, p + P, c / (P - p))
        f = 2 * m * L / s_ + m * D / P - tau_a
        d = -2 * m * L * (1 + p / P) / s_**2 - m * D * p / P**3
        step = f / d
        p = p - step
        done = np.abs(step) <= 1e-12 * np.maximum(np.abs(p), 1.0)
        pz[active[done]] = p[done]
        keep = ~done
        active, tau_a, p = active[keep], tau_a[keep], p[keep]
        if not len(active):
            break
    return pz, ok & np.isfinite(pz)


def numpy_attach(spec, t, x, y, offsets):
    n = len(t)
    k = len(SPECIES)
    mask = np.zeros((n, k), dtype=bool)
    vals = np.empty((4, n, k))
    dx, dy = x - spec.centre[0], y - spec.centre[1]
    r2 = dx * dx + dy * dy
    tau = (t - spec.t0) / U["time_ns"]
    wx, wy = dx / U["bohr_mm"], dy / U["bohr_mm"]
    jx, jy = spec.jet[0] / U["velocity_mm_per_us"], spec.jet[1] / U["velocity_mm_per_us"]
    for j, s in enumerate(SPECIES):
        m = s.mass * U["dalton_me"]
        sel = (t >= s.window[0]) & (t <= s.window[1]) & (r2 <= s.max_radius**2)
        pz, ok = numpy_pz(spec, s, tau, sel)
        px = m * (wx / tau - jx)
        py = m * (wy / tau - jy)
        mask[:, j] = ok
        vals[0, :, j], vals[1, :, j], vals[2, :, j] = pz, px, py
        vals[3, :, j] = (pz * pz + px * px + py * py) / (2 * m) * U["hartree_ev"]
    counts = mask.sum(axis=1)
    map_offsets = np.zeros(n + 1, dtype=np.int32)
    np.cumsum(counts, out=map_offsets[1:])
    flat = mask.ravel()
    values = [v.ravel()[flat] for v in vals]
    which = np.broadcast_to(np.arange(k), (n, k)).ravel()[flat]
    names = [s.name.encode() for s in SPECIES]
    lengths = np.array([len(b) for b in names], dtype=np.int32)
    starts = np.concatenate([[0], np.cumsum(lengths)[:-1]])
    all_names = np.frombuffer(b"".join(names), dtype=np.uint8)
    entry_len = lengths[which]
    key_offsets = np.zeros(len(which) + 1, dtype=np.int32)
    np.cumsum(entry_len, out=key_offsets[1:])
    byte_src = np.repeat(starts[which] - key_offsets[:-1], entry_len) + np.arange(key_offsets[-1])
    key_bytes = all_names[byte_src]
    buf = pa.py_buffer
    keys = pa.Array.from_buffers(pa.string(), len(which), [None, buf(key_offsets), buf(key_bytes)])
    value = pa.StructArray.from_arrays([pa.Array.from_buffers(pa.float64(), len(v), [None, buf(v)]) for v in values],
                                       fields=list(columnar.ANALYZED))
    entries = pa.StructArray.from_arrays([keys, value], fields=[columnar.HYPOTHESES.key_field,
                                                                columnar.HYPOTHESES.item_field])
    as_ = pa.Array.from_buffers(columnar.HYPOTHESES, n, [None, buf(map_offsets)], children=[entries])
    hits = pa.StructArray.from_arrays([pa.array(t), pa.array(x), pa.array(y), as_, pa.nulls(n, pa.int32())],
                                      fields=list(columnar.HIT))
    return pa.Array.from_buffers(pa.list_(columnar.HIT), len(offsets) - 1, [None, buf(offsets)], children=[hits])


def check_same(a, b):
    ha, hb = a.flatten(), b.flatten()
    ma, mb = ha.field("as_"), hb.field("as_")
    assert np.array_equal(ma.offsets, mb.offsets), "different entries"
    assert ma.keys.equals(mb.keys), "different names"
    for f in ("pz", "px", "py", "ke"):
        np.testing.assert_allclose(ma.items.field(f), mb.items.field(f), rtol=1e-9, atol=1e-9)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    n_hits = 100_000 if args.quick else 1_000_000
    repeat = 3 if args.quick else 5
    print(f"{n_hits} hits, 3 species, 4 hits per event")
    for name, spec in GEOMETRIES.items():
        events, t, x, y = make_events(spec, n_hits)
        offsets = np.asarray(events.offsets)
        native = S.attach(events, spec, SPECIES, threads=1)
        check_same(native, numpy_attach(spec, t, x, y, offsets))
        t_np, _ = best_of(lambda: numpy_attach(spec, t, x, y, offsets), repeat)
        t1, _ = best_of(lambda: S.attach(events, spec, SPECIES, threads=1), repeat)
        c_np, _ = cpu_best_of(lambda: numpy_attach(spec, t, x, y, offsets), repeat)
        c1, _ = cpu_best_of(lambda: S.attach(events, spec, SPECIES, threads=1), repeat)
        t2, _ = best_of(lambda: S.attach(events, spec, SPECIES, threads=2), repeat)
        # one and two threads once more, in turns, against drift of a busy machine
        t1 = min(t1, best_of(lambda: S.attach(events, spec, SPECIES, threads=1), repeat)[0])
        t2 = min(t2, best_of(lambda: S.attach(events, spec, SPECIES, threads=2), repeat)[0])
        print(f"\n{name}:")
        print(f"  numpy baseline        {t_np / n_hits * 1e9:8.1f} ns/hit")
        print(f"  attach, 1 thread      {t1 / n_hits * 1e9:8.1f} ns/hit   {t_np / t1:5.1f}x numpy (target >= 5x)")
        print(f"  in CPU time: numpy {c_np / n_hits * 1e9:.1f} ns/hit, attach {c1 / n_hits * 1e9:.1f} ns/hit: "
              f"{c_np / c1:5.1f}x (one thread each; the same figure on a busy machine)")
        print(f"  attach, 2 threads     {t2 / n_hits * 1e9:8.1f} ns/hit   {t1 / t2:5.2f}x 1 thread (target >= 1.8x)")


if __name__ == "__main__":
    main()
