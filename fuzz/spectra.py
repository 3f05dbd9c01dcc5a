"""Axes, values, gates and event columns from the fuzzer's bytes through
ionarc._spectra and ionarc.spectra: the column fill, the pair and triple
maps and the covariance sums.

Axes: one to three, evenly spaced or not, from one to a few hundred bins;
now and then edges that are not finite, not increasing, too few or too many
(the native check must refuse them with ValueError). Values: usual ones and
odd ones (NaN, inf, edges themselves, the doubles beside them, huge), in
columns of random length (a wrong length must be a ValueError). Event
columns: random event sizes, sliced or chunked, and now and then a level
with damaged offsets (a ValueError naming the column, never a crash).

Checked: counts equal the rule edges[k] <= v < edges[k+1] computed by numpy
bin by bin, flow included, with NaN in the tally; gates; the pair map equals
a plain loop over pairs; triples are counted C(n, 3) per event; every call
gives the same on one thread and on two.
"""

from __future__ import annotations

import itertools
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402
import pyarrow as pa  # noqa: E402

import harness  # noqa: E402
from ionarc import _spectra, columnar  # noqa: E402
from ionarc import spectra  # noqa: E402,F401  (the Python layer's imports)

ODD = [math.nan, math.inf, -math.inf, 1e308, -1e308, 0.0, -0.0, 5e-324]


def axis(src: harness.Source):
    """(edges, regular, valid)."""
    n = 1 + src.below(300) if src.below(4) else 1 + src.below(3)
    lo = src.choice([0.0, -1.0, 0.1, 1e-300, -1e300, 7.0])
    width = src.choice([1.0, 0.7, 1e-12, 1e300, 3.0])
    if src.flip():
        edges = lo + width * np.arange(n + 1) / n
        regular = True
    else:
        edges = np.sort(np.unique(lo + width * np.cumsum(np.abs([src.double() % 3.0 + 0.01 for _ in range(n + 1)]))))
        regular = False
    edges = np.asarray(edges, dtype=np.float64)
    if src.below(12) == 0 and len(edges):
        edges[src.below(len(edges))] = src.choice(ODD + [edges[0]])
    if src.below(20) == 0:
        edges = edges[:1]
    ok = len(edges) >= 2 and np.all(np.isfinite(edges)) and np.all(np.diff(edges) > 0)
    return edges, regular, bool(ok)


def values(src: harness.Source, edges, n):
    pool = list(ODD) + list(edges[: min(len(edges), 6)]) + [float(np.nextafter(edges[-1], -np.inf)),
                                                          float(np.nextafter(edges[0], np.inf))]
    out = np.empty(n)
    for i in range(n):
        out[i] = src.choice(pool) if src.below(3) == 0 else edges[0] + (edges[-1] - edges[0]) * (src.byte() / 200.0 - 0.1)
    return out


def flow_index(edges, v):
    return np.where(np.isnan(v), -1, np.searchsorted(edges, v, side="right"))


def check_fill(src: harness.Source):
    dims = 1 + src.below(3)
    axes = [axis(src) for _ in range(dims)]
    n = src.below(200)
    cols = [values(src, a[0], n) if a[2] else np.zeros(n) for a in axes]
    if src.below(16) == 0 and dims > 1:
        cols[1] = cols[1][: max(n - 1, 0)]
    gate_col = values(src, np.array([0.0, 1.0]), n)
    gate = [(gate_col, 0.25, 0.75)] if src.flip() else []
    weight = values(src, np.array([0.0, 2.0]), n) if src.flip() else None
    valid = all(a[2] for a in axes) and all(len(c) == n for c in cols)
    size = int(np.prod([len(a[0]) + 1 for a in axes])) if all(a[2] for a in axes) else 0
    if size > _spectra.MAX_BINS:
        valid = False
    native = [(a[0], a[1]) for a in axes]
    try:
        first, second, tally = _spectra.fill(native, cols, weight, gate, 1)
    except ValueError:
        assert not valid
        return
    assert valid
    again = _spectra.fill(native, cols, weight, gate, 2)
    assert np.array_equal(first, again[0], equal_nan=True) and tally == again[2]
    keep = np.ones(n, bool)
    if gate:
        keep &= (gate_col >= 0.25) & (gate_col < 0.75)
    idx = [flow_index(a[0], c) for a, c in zip(axes, cols)]
    ok = keep & np.all([i >= 0 for i in idx], axis=0)
    if weight is not None:
        ok &= ~np.isnan(weight)
    shape = tuple(len(a[0]) + 1 for a in axes)
    ref = np.zeros(shape)
    with np.errstate(all="ignore"):
        np.add.at(ref, tuple(i[ok] for i in idx), 1.0 if weight is None else weight[ok])
    got = first.reshape(shape)
    if weight is None:
        assert np.array_equal(got, ref)
    else:
        with np.errstate(invalid="ignore"):
            assert np.allclose(got, ref, rtol=1e-9, atol=0, equal_nan=True)
    assert tally == (int((keep & ~ok).sum()), int((~keep).sum()), 0)


def events_column(src: harness.Source):
    n_events = src.below(12)
    events = []
    for _ in range(n_events):
        k = src.below(7)
        events.append([{"t": src.choice([0.5, 1.5, 2.0, 3.25, math.nan, math.inf, -1.0, 2.0]),
                        "x": src.choice([0.0, 1.0, -3.0, math.nan]), "y": src.choice([0.0, 2.0]),
                        "flag": src.below(3)} for _ in range(k)])
    col = columnar.to_arrow(events, combined=False)
    if src.flip() and len(col) > 2:
        a = src.below(len(col))
        col = col.slice(a, src.below(len(col) - a + 1))
        events = events[a:a + len(col)]
    chunks = [col]
    if src.flip() and len(col) > 1:
        k = src.below(len(col))
        chunks = [col.slice(0, k), col.slice(k)]
    return events, chunks


def check_events(src: harness.Source):
    events, chunks = events_column(src)
    edges = np.array([0.0, 1.0, 2.0, 3.0])
    axes = [(edges, True)] * 2
    levels = columnar._event_levels(chunks)
    damaged = False
    if src.below(6) == 0 and len(chunks[0]):
        # offsets pointing anywhere
        offsets = np.frombuffer(chunks[0].buffers()[1], dtype=np.int32).copy()
        offsets[src.below(len(offsets))] = src.choice([-1, 2**31 - 1, 10**6, 3])
        buf = pa.py_buffer(offsets)
        lev = list(levels[0])
        lev[0] = lev[0][:4] + (buf.address, buf.size) + lev[0][6:]
        levels = [tuple(lev)] + levels[1:]
        damaged = True
    gate = [(3, 0.0, 2.0)] if src.flip() else []
    max_hits = src.choice([1000, 3, 0])
    try:
        counts, _, tally = _spectra.pipico(levels, None, axes, gate, max_hits, 1)
        again = _spectra.pipico(levels, None, axes, gate, max_hits, 2)
        triples, _, t3 = _spectra.tripico(levels, axes + axes[:1], gate, max_hits, 1 + src.below(2))
        sums = _spectra.covariance_sums(levels, None, 0, 0, axes, None, 0.0, gate, max_hits, 1)
    except ValueError as e:
        assert damaged, e
        return
    if damaged:
        return  # offsets that happen to stay in range: any counts will do
    assert np.array_equal(counts, again[0]) and tally == again[2]
    ref = np.zeros((5, 5), np.int64)
    nan = skipped = 0
    n3 = 0
    for ev in events:
        kept = [h for h in ev if not gate or 0.0 <= math.hypot(h["x"], h["y"]) < 2.0]
        if len(kept) > max_hits:
            skipped += 1
            continue
        n3 += math.comb(len(kept), 3)
        for a, b in itertools.combinations(kept, 2):
            if math.isnan(a["t"]) or math.isnan(b["t"]):
                nan += 1
                continue
            lo, hi = sorted((a["t"], b["t"]))
            ref[flow_index(edges, lo), flow_index(edges, hi)] += 1
    assert np.array_equal(counts.reshape(5, 5), ref)
    assert tally[0] == nan and tally[2] == skipped
    assert int(triples.sum()) + t3[0] == n3
    assert sums["events"] == sum(1 for ev in events) - sums["tally"][2]


def check(data: bytes) -> None:
    src = harness.Source(data)
    if src.flip():
        check_fill(src)
    else:
        check_events(src)


if __name__ == "__main__":
    harness.main(check)
