"""Descriptions, species and hits from the fuzzer's bytes through
ionarc.spectrometer: the native forward model, inversion and attach kernel.

Descriptions: one to four regions (lengths and fields zero, negative, tiny,
huge, NaN, inf, retarding, drifts), magnetic fields, node cuts, t0, centre,
rotation, jet, shift and scale in and out of range. Species: masses and
charges zero, negative, NaN, huge, electrons; windows and radius cuts. Hits:
times and positions from the forward model of random momenta (so that most
have a solution), and odd values (NaN, inf, huge, before t0, zero), as flat
arrays and as event columns (random event sizes, sliced, chunked).

Checked: a bad description ends in ValueError or TypeError whose message
names the parameter; otherwise every status is one of the five, values are
finite exactly where the status is OK and NaN elsewhere; a solution
reproduces the hit through the forward model; attach gives the OK entries of
the flat inversion in species order, counts that agree with the statuses,
never a non-finite value, and the same column on one thread and on two.
"""

from __future__ import annotations

import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402
import pyarrow as pa  # noqa: E402

import harness  # noqa: E402
from ionarc import columnar  # noqa: E402
from ionarc import spectrometer as S  # noqa: E402

ODD = [math.nan, math.inf, -math.inf, 1e300, -1e300, 1e-300, 0.0, -0.0]
PARAMETERS = ("regions", "length", "field", "magnetic_field", "node_cut", "t0", "centre", "rotation", "jet",
              "shift", "scale", "species", "mass", "charge", "window", "max_radius", "name")


def number(src: harness.Source, usual, bad=()):
    """Mostly a usual value; now and then an odd or out-of-range one."""
    if src.below(24) == 0:
        return src.choice(list(ODD) + list(bad))
    return src.choice(usual)


def description(src: harness.Source):
    regions = [(number(src, [50.0, 10.0, 120.0, 1.0, 1e-3], [0.0, -5.0, 1e5, 2e5]),
                number(src, [30.0, 0.0, -15.0, 200.0, -8.0, 1e-3, 5.0, 0.0], [1e6, 2e6]))
               for _ in range(1 + src.below(4))]
    spec = dict(
        regions=tuple(S.Region(l, f) for l, f in regions),
        magnetic_field=number(src, [0.0, 0.0, 0.0, 5.0, -12.0, 40.0], [1e6, 2e6]),
        node_cut=number(src, [0.02, 0.0, 0.1, 0.49], [0.5, -0.1]),
        t0=number(src, [0.0, 12.5, -100.0], [1e12, 2e12]),
        centre=(number(src, [0.0, 0.5, -3.0]), number(src, [0.0, -0.2], [1e7])),
        rotation=number(src, [0.0, 30.0, -90.0], [1e7]),
        jet=(number(src, [0.0, 1.5, -2.0], [1e6]), number(src, [0.0, 0.3])),
        shift=(number(src, [0.0, 0.5]), 0.0, number(src, [0.0, -1.0], [1e10])),
        scale=(number(src, [1.0, 1.01, -1.0], [0.0]), 1.0, number(src, [1.0, 2.0])),
    )
    return S.Spectrometer(**spec)


def species(src: harness.Source, k: int):
    window = None
    if src.flip():
        window = (number(src, [0.0, 500.0, 1500.0, -10.0]), number(src, [5000.0, 1e5, 100.0, 1e9]))
    radius = number(src, [40.0, 5.0, 1e-3], [0.0, -1.0]) if src.flip() else None
    mass = number(src, [1.00728, 2.01355, 28.0, S.ELECTRON_MASS, 39.96], [0.0, -1.0, 1e7])
    charge = number(src, [1.0, 2.0, -1.0, 0.5, -3.0], [0.0, 2e3])
    return S.Species(f"s{k}", mass, charge, window, radius)


def names_parameter(e: Exception) -> bool:
    return any(p in str(e) for p in PARAMETERS)


def hits(src: harness.Source, spec, sps):
    n = src.below(40)
    rng = np.random.default_rng(src.below(1 << 16))
    p = rng.normal(0, src.choice([1.0, 20.0, 0.3, 300.0]), size=(n, 3))
    which = rng.integers(0, len(sps), n) if n else np.zeros(0, dtype=int)
    t, x, y = np.empty(n), np.empty(n), np.empty(n)
    for k, sp in enumerate(sps):
        m = which == k
        if m.any():
            t[m], x[m], y[m] = S.forward(spec, sp, *p[m].T, threads=1)
    for _ in range(src.below(6)):
        if n:
            i = src.below(n)
            col = src.choice([t, x, y])
            col[i] = src.choice(ODD + [spec.t0, spec.t0 - 1.0, 1e12])
    return t, x, y, p, which


def check(data: bytes) -> None:
    src = harness.Source(data)
    try:
        spec = description(src)
        sps = [species(src, k) for k in range(1 + src.below(3))]
    except (ValueError, TypeError) as e:
        assert names_parameter(e), repr(e)
        return
    t, x, y, p, which = hits(src, spec, sps)
    flat = []
    for k, sp in enumerate(sps):
        h = S.hypotheses(spec, sp, t, x, y, threads=1 + src.below(2))
        assert h.status.dtype == np.uint8 and np.all(h.status <= S.INVALID)
        ok = h.status == S.OK
        for v in (h.pz, h.px, h.py, h.ke):
            assert np.isfinite(v[ok]).all() and np.isnan(v[~ok]).all()
        assert np.all(h.ke[ok] >= 0)
        assert np.all(h.status[~(np.isfinite(t) & np.isfinite(x) & np.isfinite(y))] == S.INVALID)
        # A solution reproduces its hit through the forward model.
        if ok.any():
            bt, bx, by = S.forward(spec, sp, h.pz[ok], h.px[ok], h.py[ok], threads=1)
            with np.errstate(all="ignore"):
                assert np.all(np.abs(bt - t[ok]) <= 1e-6 * np.maximum(np.abs(t[ok] - spec.t0), 1.0) + 1e-6), (bt, t[ok])
                # After many cyclotron turns the image turns with the last
                # digits of the time: positions are compared within 1000 turns.
                turns = np.abs(t[ok] - spec.t0) / S.cyclotron_period(spec.magnetic_field, sp.mass, sp.charge)
                # The position is known to the precision of the larger of the
                # image and the jet's drift over the flight (mm/us * ns / 1000):
                # a hit near the centre after a long flight is the small
                # difference of the two.
                drift = np.hypot(*spec.jet) * np.abs(t[ok] - spec.t0) / 1000.0
                scale = np.maximum(np.maximum(np.hypot(x[ok] - spec.centre[0], y[ok] - spec.centre[1]), drift), 1.0)
                near = turns < 1000
                assert np.all(np.abs(bx - x[ok])[near] <= 1e-6 * scale[near])
                assert np.all(np.abs(by - y[ok])[near] <= 1e-6 * scale[near])
        flat.append(h)

    # The same hits as events, sliced or chunked.
    n = len(t)
    cuts = sorted(src.below(n + 1) for _ in range(src.below(5)))
    offsets = np.array([0] + cuts + [n], dtype=np.int32)
    events = columnar.zip_to_hits(t, x, y, offsets)
    shape = src.below(3)
    if shape == 1 and len(events) > 1:
        events = pa.chunked_array([events.slice(0, 1), events.slice(1)])
    out, counts = S.attach(events, spec, sps, threads=1, return_counts=True)
    again = S.attach(events, spec, sps, threads=2)
    col = out.combine_chunks() if isinstance(out, pa.ChunkedArray) else out
    col2 = again.combine_chunks() if isinstance(again, pa.ChunkedArray) else again
    hv = col.flatten()
    as_ = hv.field("as_")
    assert col.offsets.equals(col2.offsets) and as_.equals(col2.flatten().field("as_"))  # t may hold NaN
    keys = as_.keys.to_pylist()
    values = {f: as_.items.field(f).to_numpy(zero_copy_only=False) for f in ("pz", "px", "py", "ke")}
    for f, v in values.items():
        assert np.isfinite(v).all(), f
    want = []
    for i in range(n):
        for sp, h in zip(sps, flat):
            if h.status[i] == S.OK:
                want.append((sp.name, h.pz[i], h.px[i], h.py[i], h.ke[i]))
    got = list(zip(keys, values["pz"], values["px"], values["py"], values["ke"]))
    assert got == want
    for sp, h in zip(sps, flat):
        assert counts[sp.name] == {name: int((h.status == k).sum()) for k, name in enumerate(S.STATUS_NAMES)}


if __name__ == "__main__":
    harness.main(check)
