"""ionarc.spectra against references computed independently: numpy with
explicit edges, plain Python loops over pairs and triples, the covariance
formula in float64; and the conventions on hand-worked events."""

from __future__ import annotations

import itertools
import json
import math

import boost_histogram as bh
import numpy as np
import pyarrow as pa
import pytest

from ionarc import _spectra, columnar, spectra

NAN, INF = math.nan, math.inf


def flow_index(edges, v):
    """The flow-included bin of every value by the stated rule, -1 for NaN."""
    v = np.asarray(v, dtype=float)
    k = np.searchsorted(np.asarray(edges), v, side="right")  # edges[k-1] <= v < edges[k]
    return np.where(np.isnan(v), -1, k)


def reference(axes, cols, weight=None):
    shape = tuple(len(e) + 1 for e in axes)
    idx = [flow_index(e, c) for e, c in zip(axes, cols)]
    ok = np.all([i >= 0 for i in idx], axis=0)
    if weight is not None:
        ok &= ~np.isnan(weight)
    out = np.zeros(shape)
    out2 = np.zeros(shape)
    w = np.ones(len(cols[0])) if weight is None else np.asarray(weight, float)
    np.add.at(out, tuple(i[ok] for i in idx), w[ok])
    np.add.at(out2, tuple(i[ok] for i in idx), w[ok] ** 2)
    return out, out2, int((~ok).sum())


AXES = [
    bh.axis.Regular(10, -1.0, 1.0),
    bh.axis.Regular(7, 0.1, 0.8),  # edges that are not exact in binary
    bh.axis.Regular(1000, 1000.0, 1001.0),  # narrow bins far from 0: the computed bin often one off
    bh.axis.Regular(5, 1.0, 100.0, transform=bh.axis.transform.log),
    bh.axis.Variable([-3.0, -1.0, 0.0, 0.5, 2.0, 10.0]),
    bh.axis.Integer(-2, 5),
]


def hostile_values(edges, rng, n=5000):
    e = np.asarray(edges)
    specials = np.concatenate([e, np.nextafter(e, -INF), np.nextafter(e, INF), [NAN, INF, -INF, 0.0, -0.0, 1e308]])
    return rng.permutation(np.concatenate([specials, rng.uniform(e[0] - 1, e[-1] + 1, n)]))


@pytest.mark.parametrize("axis", AXES, ids=lambda a: repr(a)[:30])
@pytest.mark.parametrize("threads", [1, 4])
def test_edge_rule_bin_by_bin(axis, threads):
    rng = np.random.default_rng(1)
    v = hostile_values(axis.edges, rng, 300_000 if threads > 1 else 5000)
    h = spectra.fill(axis, v, threads=threads)
    counts, _, nans = reference([axis.edges], [v])
    np.testing.assert_array_equal(h.view(flow=True), counts)
    assert h.nan == nans == int(np.isnan(v).sum())
    # the top edge is overflow, the bottom edge the first bin
    top = spectra.fill(axis, [axis.edges[-1], axis.edges[0]])
    assert top.view(flow=True)[-1] == 1 and top.view(flow=True)[1] == 1


@pytest.mark.parametrize("axes", [
    [bh.axis.Regular(7, 0.1, 0.8), bh.axis.Regular(1000, 1000.0, 1001.0)],
    [bh.axis.Regular(3, -1e-3, 2e-3), bh.axis.Variable([-3.0, -1.0, 0.0, 0.5, 2.0, 10.0])],
    [bh.axis.Regular(2_000_000, -7.3, 1e4)],  # many bins: the guess' rounding near its bound
], ids=["regular", "regular-variable", "wide"])
def test_unweighted_fills_at_every_edge(axes):
    # Every edge and its two neighbouring doubles on each axis, NaN and the
    # infinities, against numpy with the axes' own edges.
    rng = np.random.default_rng(7)
    edges = [a.edges if a.size < 1000 else np.sort(rng.choice(a.edges, 3000)) for a in axes]
    cols = [hostile_values(e, rng) for e in edges]
    n = max(len(c) for c in cols)
    cols = [rng.permutation(np.resize(c, n)) for c in cols]
    h = spectra.fill(axes, *cols, threads=1)
    counts, _, nans = reference([a.edges for a in axes], cols)
    np.testing.assert_array_equal(h.view(flow=True), counts)
    assert h.nan == nans


@pytest.mark.parametrize("threads", [1, 3])
def test_2d_weighted_gated_against_numpy(threads):
    rng = np.random.default_rng(2)
    n = 200_000
    x, y = rng.normal(0, 1, n), rng.uniform(-1, 3, n)
    w = rng.exponential(2.0, n)
    g = rng.uniform(0, 10, n)
    x[::97] = NAN
    w[::101] = NAN
    g[::89] = NAN  # never passes
    ax = [bh.axis.Regular(20, -2, 2), bh.axis.Variable([-1.0, 0.0, 0.3, 1.0, 2.5])]
    h = spectra.fill(ax, "x", "y", weight="w", gate={"g": (2.0, 7.5)}, data={"x": x, "y": y, "w": w, "g": g},
                     threads=threads)
    keep = (g >= 2.0) & (g < 7.5)
    ref, ref2, nans = reference([a.edges for a in ax], [x[keep], y[keep]], w[keep])
    v = h.view(flow=True)
    np.testing.assert_allclose(v["value"], ref, rtol=1e-9, atol=0)
    np.testing.assert_allclose(v["variance"], ref2, rtol=1e-9, atol=0)
    assert (h.nan, h.rejected) == (nans, int((~keep).sum()))


def test_fill_adds_into_a_histogram_and_columns_of_arrow():
    h = bh.Histogram(bh.axis.Regular(4, 0, 4), storage=bh.storage.Double())
    table = pa.table({"q": pa.array([0.5, None, 3.5, 9.0])})  # a null is NaN
    spectra.fill(h, "q", data=table)
    spectra.fill(h, pa.chunked_array([[1.5], [1.5, 2.5]]))
    np.testing.assert_array_equal(h.view(flow=True), [0, 1, 2, 1, 1, 1])
    assert h.nan == 1


# ------------------------------------------------------------------ pairs


def random_events(rng, n_events, most=7, nan_every=0):
    events = []
    for i in range(n_events):
        k = int(rng.integers(0, most + 1))
        t = np.round(rng.uniform(0, 10, k), 1)  # equal times happen
        if nan_every and i % nan_every == 0 and k:
            t[0] = NAN
        x, y = rng.normal(0, 3, k), rng.normal(0, 3, k)
        flag = rng.integers(0, 4, k)
        events.append([{"t": float(a), "x": float(b), "y": float(c), "flag": int(f)}
                       for a, b, c, f in zip(t, x, y, flag)])
    return events


def passes(h, gate):
    r = math.sqrt(h["x"] ** 2 + h["y"] ** 2)
    q = {"t": h["t"], "x": h["x"], "y": h["y"], "r": r, "flag": h.get("flag", NAN)}
    return all(lo <= q[k] < hi for k, (lo, hi) in gate.items())


def one_index(edges, v):
    return int(flow_index(edges, [v])[0])


@pytest.mark.parametrize("gate", [{}, {"r": (0.0, 4.0), "flag": (1, 3)}])
def test_pipico_against_a_pair_loop(gate):
    rng = np.random.default_rng(3)
    events = random_events(rng, 600, nan_every=17)
    column = columnar.to_arrow(events, combined=False)
    ax = [bh.axis.Regular(25, 0, 10), bh.axis.Variable([0, 2, 3, 3.5, 8, 10])]
    ref = np.zeros((27, 7), np.int64)
    nan = rejected = 0
    for ev in events:
        kept = [h for h in ev if passes(h, gate)]
        rejected += len(ev) - len(kept)
        for a, b in itertools.combinations(kept, 2):
            if math.isnan(a["t"]) or math.isnan(b["t"]):
                nan += 1
                continue
            lo, hi = sorted((a["t"], b["t"]))
            ref[one_index(ax[0].edges, lo), one_index(ax[1].edges, hi)] += 1
    # chunked and sliced input, one thread and several
    chunked = pa.chunked_array([column.slice(0, 250), column.slice(250)])
    for col, threads in [(column, 1), (chunked, 4)]:
        h = spectra.pipico(col, ax, gate=gate, threads=threads)
        np.testing.assert_array_equal(h.view(flow=True), ref)
        assert (h.nan, h.rejected, h.skipped) == (nan, rejected, 0)


def test_pipico_two_detectors_and_tripico_against_loops():
    rng = np.random.default_rng(4)
    ions, electrons = random_events(rng, 300, 6, 11), random_events(rng, 300, 3)
    ax = [bh.axis.Regular(10, 0, 10)] * 3
    ref2 = np.zeros((12, 12), np.int64)
    ref3 = np.zeros((12, 12, 12), np.int64)
    nan2 = nan3 = 0
    for ion, el in zip(ions, electrons):
        for a, b in itertools.product(ion, el):
            if math.isnan(a["t"]):
                nan2 += 1
            else:
                ref2[one_index(ax[0].edges, a["t"]), one_index(ax[1].edges, b["t"])] += 1
        for tri in itertools.combinations(ion, 3):
            ts = [h["t"] for h in tri]
            if any(map(math.isnan, ts)):
                nan3 += 1
                continue
            ref3[tuple(one_index(ax[0].edges, t) for t in sorted(ts))] += 1
    ic, ec = columnar.to_arrow(ions, combined=False), columnar.to_arrow(electrons, combined=False)
    h2 = spectra.pipico(ic, ax[:2], second=ec, threads=2)
    np.testing.assert_array_equal(h2.view(flow=True), ref2)
    assert h2.nan == nan2
    h3 = spectra.tripico(ic, ax, threads=2)
    np.testing.assert_array_equal(h3.view(flow=True), ref3)
    assert h3.nan == nan3


def test_maps_split_over_threads_by_work_equal_one_thread():
    # Large events first, then many small ones, in chunks: the threads' parts
    # are cut by pairs (or triples, or products), not by events.
    rng = np.random.default_rng(8)
    sizes = np.concatenate([np.full(40, 60), rng.integers(0, 4, 30_000)])
    offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int32)
    t = rng.uniform(0, 10, offsets[-1])
    t[::53] = NAN
    flat = columnar.zip_to_hits(t=t, x=rng.normal(0, 3, len(t)), y=rng.normal(0, 3, len(t)), offsets=offsets)
    column = pa.chunked_array([flat.slice(0, 25), flat.slice(25, 9000), flat.slice(9025)])
    ax = bh.axis.Regular(12, 0, 10)
    intensity = rng.uniform(0.5, 1.5, len(sizes))
    calls = {
        "pipico": lambda th: spectra.pipico(column, [ax, ax], threads=th),
        "pipico gated": lambda th: spectra.pipico(column, [ax, ax], gate={"r": (0.0, 4.0)}, second=column,
                                                  threads=th),
        "tripico": lambda th: spectra.tripico(column, [ax] * 3, threads=th),
        "covariance": lambda th: spectra.CovarianceMap([ax, ax]).fill(column, intensity, threads=th).histogram(),
    }
    for name, call in calls.items():
        one, many = call(1), call(4)
        np.testing.assert_allclose(many.view(flow=True), one.view(flow=True), rtol=1e-12, atol=1e-15, err_msg=name)
        assert [getattr(many, k, 0) for k in spectra.TALLIES] == [getattr(one, k, 0) for k in spectra.TALLIES], name


def test_pipico_hand_worked_event():
    # hits at 5, 2, 7 ns: pairs (2, 5), (5, 7), (2, 7); later time on the second axis
    column = columnar.zip_to_hits(t=[5.0, 2.0, 7.0], x=[0.0] * 3, y=[0.0] * 3, offsets=[0, 3])
    h = spectra.pipico(column, [bh.axis.Regular(10, 0, 10)] * 2)
    assert sorted(map(tuple, np.argwhere(h.values()))) == [(2, 5), (2, 7), (5, 7)]


@pytest.mark.parametrize("gate", [None, {"t": (-INF, INF)}])
@pytest.mark.parametrize("max_hits, pairs, skipped", [(0, 0, 3), (1, 0, 2), (2, 1, 1), (3, 4, 0)])
def test_pipico_max_hits_counts_every_event_beyond_it(gate, max_hits, pairs, skipped):
    # events of 0, 1, 2 and 3 hits: one of a single hit is beyond max_hits = 0 too
    column = columnar.zip_to_hits(t=[1.0, 1.0, 2.0, 1.0, 2.0, 3.0], x=[0.0] * 6, y=[0.0] * 6, offsets=[0, 0, 1, 3, 6])
    for threads in (1, 4):
        h = spectra.pipico(column, [bh.axis.Regular(4, 0, 4)] * 2, gate=gate, max_hits=max_hits, threads=threads)
        assert (h.values().sum(), h.skipped) == (pairs, skipped)


@pytest.mark.parametrize("gate", [None, {"r": (0.0, 10.0)}])
def test_pipico_names_the_first_faulty_event_on_any_threads(gate):
    # faults in several blocks of events (4096 each): the first is named, whichever thread meets it
    n = 20_000
    offsets = pa.array(np.arange(0, 2 * n + 1, 2, dtype=np.int32))
    t = np.arange(2 * n, dtype=float)
    mask = np.zeros(2 * n, bool)
    mask[[2 * 15_000, 2 * 9_000 + 1, 2 * 19_999]] = True
    hits = pa.StructArray.from_arrays([pa.array(t, mask=mask), pa.array(np.zeros(2 * n)), pa.array(np.zeros(2 * n))],
                                      names=["t", "x", "y"])
    column = pa.ListArray.from_arrays(offsets, hits)
    for threads in (1, 4):
        with pytest.raises(ValueError, match=r"events\.t: null value \(event 9000\)"):
            spectra.pipico(column, [bh.axis.Regular(4, 0, 4)] * 2, gate=gate, threads=threads)


def test_pipico_bounds_large_events_and_checks_columns():
    n = 100_000  # an event of 10^5 hits: skipped and counted, not 5e9 pairs
    column = columnar.zip_to_hits(t=np.arange(n, dtype=float), x=np.zeros(n), y=np.zeros(n),
                                  offsets=[0, 2, n])
    h = spectra.pipico(column, [bh.axis.Regular(4, 0, 4)] * 2)
    assert (h.values().sum(), h.skipped) == (1, 1)
    bad = pa.array([[{"t": 1.0, "x": 0.0, "y": 0.0}], [{"t": None, "x": 0.0, "y": 0.0}]],
                   type=pa.list_(pa.struct([("t", pa.float64()), ("x", pa.float64()), ("y", pa.float64())])))
    with pytest.raises(ValueError, match=r"events\.t: null value \(event 1\)"):
        spectra.pipico(bad, [bh.axis.Regular(4, 0, 4)] * 2)
    with pytest.raises(ValueError, match="gate.ker"):
        spectra.pipico(column, [bh.axis.Regular(4, 0, 4)] * 2, gate={"ker": (0, 1)})
    with pytest.raises(ValueError, match="second: 1 events for 2"):
        spectra.pipico(column, [bh.axis.Regular(4, 0, 4)] * 2, second=column.slice(0, 1))
    empty = spectra.pipico(column.slice(0, 0), [bh.axis.Regular(4, 0, 4)] * 2)
    assert empty.values().sum() == 0


# ------------------------------------------------------------- covariance


def per_event_counts(events, edges):
    out = np.zeros((len(events), len(edges) + 1))
    for i, ev in enumerate(events):
        for h in ev:
            k = one_index(edges, h["t"])
            if k >= 0:
                out[i, k] += 1
    return out


def test_covariance_against_the_formula_and_merging():
    rng = np.random.default_rng(5)
    n = 3000
    intensity = rng.uniform(0.5e3, 1.5e3, n)  # a large offset: the sums must not cancel
    events = []
    for i in range(n):
        k = rng.poisson(intensity[i] / 200)
        ts = list(rng.uniform(0, 10, k))
        if rng.uniform() < 0.3:
            ts += [2.25 + rng.normal(0, 0.05), 6.25 + rng.normal(0, 0.05)]
        events.append([{"t": float(t), "x": 0.0, "y": 0.0} for t in ts])
    column = columnar.to_arrow(events, combined=False)
    ax = [bh.axis.Regular(20, 0, 10), bh.axis.Regular(20, 0, 10)]
    X = per_event_counts(events, ax[0].edges)
    cov = X.T @ X / n - np.outer(X.mean(0), X.mean(0))
    di = intensity - intensity.mean()
    cxi = X.T @ di / n - X.mean(0) * di.mean()
    pcov = cov - np.outer(cxi, cxi) / np.mean(di * di)
    scale = np.abs(pcov).max()
    m = spectra.CovarianceMap(ax).fill(column, intensity, threads=3)
    np.testing.assert_allclose(m.histogram().view(flow=True), pcov, rtol=0, atol=1e-12 * scale)
    np.testing.assert_allclose(m.histogram(partial=False).view(flow=True), cov, rtol=0, atol=1e-12 * scale)
    assert m.histogram().events == n
    # batches of different intensity level (each its own shift), merged
    parts = [spectra.CovarianceMap(ax).fill(column.slice(a, b - a), intensity[a:b], threads=1)
             for a, b in [(0, 1), (1, 1200), (1200, n)]]
    merged = parts[0]
    merged.merge(parts[1]).merge(parts[2])
    np.testing.assert_allclose(merged.histogram().view(flow=True), pcov, rtol=0, atol=1e-12 * scale)
    # the true pair (2.25, 6.25 ns) stands out in the partial map, hidden in the plain one
    i2, i6 = ax[0].index(2.25) + 1, ax[0].index(6.25) + 1
    far = np.abs(np.subtract.outer(range(22), range(22))) > 3
    far[[i2, i6], [i6, i2]] = False
    far[[0, -1], :] = far[:, [0, -1]] = False
    assert pcov[i2, i6] > 5 * np.abs(pcov[far]).max()
    # the intensity makes the plain background positive; the partial one is flat
    assert cov[far].mean() > 5 * abs(pcov[far].mean())


def test_covariance_two_columns_and_a_nan_intensity():
    a = columnar.zip_to_hits(t=[1.0, 2.0, 1.0, NAN], x=[0.0] * 4, y=[0.0] * 4, offsets=[0, 2, 3, 4])
    b = columnar.zip_to_hits(t=[5.0, 5.0, 6.0], x=[0.0] * 3, y=[0.0] * 3, offsets=[0, 1, 2, 3])
    ax = [bh.axis.Regular(3, 0, 3), bh.axis.Regular(3, 4, 7)]
    h = spectra.covariance(a, ax, [1.0, NAN, 2.0], second=b)
    assert (h.events, h.skipped, h.nan) == (2, 1, 1)
    # events 0 and 2: X = [1 at bin1, 1 at bin2] and [1 at bin1]; Y = [1 at 5] and [1 at 6]
    X = np.array([[0, 0, 1, 1, 0], [0, 0, 1, 0, 0]], float)
    Y = np.array([[0, 0, 1, 0, 0], [0, 0, 0, 1, 0]], float)
    plain = spectra.covariance(a, ax, second=b)
    assert plain.events == 3
    ref = X.T @ Y / 2 - np.outer(X.mean(0), Y.mean(0))
    di = np.array([-0.5, 0.5])
    pc = ref - np.outer(X.T @ di / 2, Y.T @ di / 2) / 0.25
    np.testing.assert_allclose(h.view(flow=True), pc, atol=1e-15)


# ------------------------------------------------------------ conventions


def test_angles_newton_and_dalitz_on_hand_worked_events():
    # momenta are (pz, px, py)
    np.testing.assert_allclose(spectra.cos_theta([[0, 0, 2], [3, 0, 0], [1, 1, 0]], [0, 0, 5]),
                               [1.0, 0.0, 0.0])
    assert np.isnan(spectra.cos_theta([[0, 0, 0]], [1, 0, 0])[0])
    rel = spectra.relative_momentum([[2.0, 0, 0]], [[-1.0, 0, 0]], m1=1.0, m2=2.0)
    np.testing.assert_allclose(rel, [[(2 * 2 + 1 * 1) / 3, 0, 0]])
    # p1 along pz, p2 in the (pz, px) plane at 120 degrees, p3 balancing them
    p1 = np.array([[2.0, 0, 0]])
    p2 = np.array([[-1.0, math.sqrt(3), 0]])
    p3 = -(p1 + p2)
    c = spectra.newton(p1, p2, p3)
    np.testing.assert_allclose([c["x2"][0], c["y2"][0], c["x3"][0], c["y3"][0]],
                               [-0.5, math.sqrt(3) / 2, -0.5, -math.sqrt(3) / 2], atol=1e-15)
    x, y = spectra.dalitz([1.0, 0.0, 0.0, 0.0], [1.0, 2.0, 0.0, 0.0], [1.0, 0.0, 3.0, 0.0])
    np.testing.assert_allclose(x[:3], [0.0, 1 / math.sqrt(3), 0.0], atol=1e-15)
    np.testing.assert_allclose(y[:3], [0.0, -1 / 3, 2 / 3], atol=1e-15)
    assert np.isnan(x[3]) and np.isnan(y[3])
    h = spectra.newton_diagram([bh.axis.Regular(4, -1, 1)] * 2, p1, p2, p3)
    assert h.values().sum() == 2


# ------------------------------------------------ fillers, merging, files


def test_spectrum_batches_merge_to_one_fill_and_files_reload(tmp_path):
    rng = np.random.default_rng(6)
    events = columnar.to_arrow(random_events(rng, 400, nan_every=9), combined=False)
    desc = {"kind": "pipico", "axes": [{"regular": [20, 0.0, 10.0], "label": "t1 (ns)"},
                                       {"edges": [0.0, 1.0, 4.0, 10.0]}], "gate": {"r": [0.0, 5.0]}}
    whole = spectra.Spectrum.from_dict(desc).fill({"events": events})
    parts = [spectra.Spectrum.from_dict(desc).fill(events.slice(a, b - a), threads=1)
             for a, b in [(0, 150), (150, 151), (151, 400)]]
    merged = parts[0].merge(parts[1]).merge(parts[2])
    np.testing.assert_array_equal(merged.histogram.view(flow=True), whole.histogram.view(flow=True))
    assert (merged.histogram.nan, merged.histogram.rejected) == (whole.histogram.nan, whole.histogram.rejected)
    assert spectra.Spectrum.from_dict(whole.to_dict()).to_dict() == whole.to_dict()

    ke = spectra.Spectrum("histogram", [bh.axis.Regular(5, 0, 5)], quantities=["ke"], weight="w",
                          gate={"psum": (0, 1)})
    ke.fill({"ke": [0.5, 4.9, NAN, 2.0], "w": [1.0, 2.0, 1.0, 1.0], "psum": [0.1, 0.2, 0.3, 3.0]})
    cov = spectra.CovarianceMap([bh.axis.Regular(3, 0, 10)] * 2).fill(events, rng.uniform(1, 2, len(events)))
    ints = spectra.fill(bh.axis.Integer(-2, 3), [-3, 0, 2, 5])
    path = tmp_path / "spectra.json"
    spectra.save(path, {"pipico": whole, "ke": ke, "cov": cov, "ints": ints,
                        "empty": spectra.CovarianceMap([bh.axis.Regular(2, 0, 1)] * 2).fill(events.slice(0, 0))})
    back = spectra.load(path)
    for name, h in [("pipico", whole.histogram), ("ke", ke.histogram), ("cov", cov.histogram()), ("ints", ints)]:
        assert back[name] == h, name  # same axes (types, edges) and contents
        assert type(back[name].axes[0]) is type(h.axes[0])
        assert all(getattr(back[name], k) == getattr(h, k) for k in spectra.TALLIES)
    assert back["ke"].nan == 1 and back["ke"].rejected == 1
    assert np.isnan(back["empty"].values()).all()


def test_int_counts_reload_exactly_and_bad_files_are_refused(tmp_path):
    # Counts beyond 2**53 are not representable as floats: they must come back as written.
    h = bh.Histogram(bh.axis.Regular(2, 0.0, 1.0), storage=bh.storage.Int64())
    big = [2**62 + 1, 2**53 + 1, -(2**53) - 3, 7]
    h.view(flow=True)[...] = big
    path = tmp_path / "big.json"
    spectra.save(path, {"big": h})
    assert spectra.load(path)["big"].view(flow=True).tolist() == big

    def document(values, kind="int"):
        axis = {"type": "regular", "lower": 0.0, "upper": 1.0, "bins": 2, "underflow": True, "overflow": True,
                "circular": False, "metadata": {}}
        return {"format": "ionarc-spectra", "version": 1,
                "spectra": {"h": {"axes": [axis], "storage": {"type": kind, "values": values}}}}

    for values, message in [([0, 1.5, 0, 0], "not integers"), ([0, None, 0, 0], "not integers"),
                            ([0, 2**64, 0, 0], "64-bit range"), ([0, 2**63, 0, 0], "beyond 2\\*\\*53"), ([0, 2.0**60, 0, 0], "beyond 2\\*\\*53"),
                            ([0, [1], 0, 0], "not integers"), ([0, 1, 0], "shape"), ([[0, 1, 0, 0]], "shape")]:
        path.write_text(json.dumps(document(values)))
        with pytest.raises(ValueError, match=r"spectra\['h'\].*" + message):
            spectra.load(path)
    path.write_text(json.dumps(document([0, 3.0, -2, 0])))  # integral floats, as other writers may give them
    assert spectra.load(path)["h"].view(flow=True).tolist() == [0, 3, -2, 0]


def _document(hists):
    """The spectra file as json.dumps writes it from plain nested lists."""
    def floats(a):
        return [None if not math.isfinite(v) else v for v in a.ravel().tolist()] if a.ndim == 1 else \
            [floats(r) for r in a]

    def axis(a):
        meta = {"label": a.metadata} if isinstance(a.metadata, str) and a.metadata else {}
        if isinstance(a, bh.axis.Regular):
            d = {"type": "regular", "lower": float(a.edges[0]), "upper": float(a.edges[-1]), "bins": int(a.size)}
        elif isinstance(a, bh.axis.Integer):
            d = {"type": "integer", "lower": int(a.edges[0]), "upper": int(a.edges[-1])}
        else:
            d = {"type": "variable", "edges": [float(e) for e in a.edges]}
        d.update(underflow=bool(a.traits.underflow), overflow=bool(a.traits.overflow),
                 circular=bool(a.traits.circular), metadata=meta)
        return d

    out = {}
    for name, h in hists.items():
        v = h.view(flow=True)
        if h.storage_type is bh.storage.Int64:
            st = {"type": "int", "values": np.asarray(v).tolist()}
        elif h.storage_type is bh.storage.Double:
            st = {"type": "double", "values": floats(np.asarray(v))}
        else:
            st = {"type": "weighted", "values": floats(np.asarray(v["value"])),
                  "variances": floats(np.asarray(v["variance"]))}
        meta = {k: getattr(h, k) for k in spectra.TALLIES + ("events",) if isinstance(getattr(h, k, None), int)}
        out[name] = {"uhi_schema": 1, "axes": [axis(a) for a in h.axes], "storage": st, "metadata": meta}
    return json.dumps({"format": "ionarc-spectra", "version": 1, "spectra": out}, allow_nan=False)


def test_saved_text_is_that_of_json_dumps(tmp_path):
    # The counts are written natively: the text must stay the documented
    # JSON, byte for byte what json.dumps gives for the same document.
    rng = np.random.default_rng(12)
    big = bh.Histogram(bh.axis.Regular(3, 0, 1), bh.axis.Integer(-1, 2, underflow=False), bh.axis.Variable([0, 1, 5]),
                       storage=bh.storage.Int64())
    big.view(flow=True)[...] = rng.integers(-(2**62), 2**62, big.view(flow=True).shape)
    big.view(flow=True)[0, 0, 0] = -(2**63)
    big.view(flow=True)[-1, -1, -1] = 2**63 - 1
    big.nan, big.skipped = 3, 0
    one = bh.Histogram(bh.axis.Regular(1, 0, 1, underflow=False, overflow=False), storage=bh.storage.Int64())
    dbl = bh.Histogram(bh.axis.Regular(2, 0, 1), storage=bh.storage.Double())
    dbl.view(flow=True)[...] = [0.1, NAN, INF, -2.5]
    wt = bh.Histogram(bh.axis.Regular(2, 0, 1, metadata="t (ns)"), storage=bh.storage.Weight())
    wt.fill([0.3, 0.7, 5.0], weight=[0.5, 2.0, 1e300])
    hists = {"big": big, "one": one, "dbl": dbl, "wt": wt, 'name "quoted" \u00e9': spectra.fill(bh.axis.Regular(4, 0, 1),
                                                                                           rng.uniform(0, 1, 50))}
    path = tmp_path / "s.json"
    spectra.save(path, hists)
    assert path.read_text(encoding="utf-8") == _document(hists)


def test_gate_forms():
    g = spectra.Gate.from_dict({"ker": [2.0, 8.0], "t": [-INF, 100]})
    assert spectra.Gate.loads(g.dumps()) == g
    assert spectra.Gate.loads("psum = [0.0, 1.5]\n").to_dict() == {"psum": [0.0, 1.5]}
    for bad, err in [({"k": [2.0, 1.0]}, "lo must be below hi"), ({"k": [NAN, 1.0]}, "NaN"),
                     ({"k": [1.0]}, "expected \\[lo, hi\\]"), ({"k": ["a", 1.0]}, "expected a number")]:
        with pytest.raises((ValueError, TypeError), match=err):
            spectra.Gate.from_dict(bad)


# ------------------------------------------------------------ hostile input


@pytest.mark.parametrize("axes, err", [
    ([(np.array([0.0, 1.0, 1.0]), False)], "edges must increase"),
    ([(np.array([0.0, NAN, 2.0]), True)], "not finite"),
    ([(np.array([1.0]), True)], "at least two edges"),
    ([(np.linspace(0, 1, 10_001), True), (np.linspace(0, 1, 10_001), True)], "histogram too large"),
])
def test_bad_axes_end_in_clear_errors(axes, err):
    with pytest.raises(ValueError, match=err):
        _spectra.fill(axes, [np.zeros(3)] * len(axes), None, [], 1)


def test_hostile_requests():
    with pytest.raises(ValueError, match="histogram too large"):
        spectra.fill([bh.axis.Regular(10_000, 0, 1), bh.axis.Regular(10_000, 0, 1)], [0.5], [0.5])
    with pytest.raises(ValueError, match="bins must be in"):
        spectra.axis_from_dict({"regular": [10**8 * 2, 0.0, 1.0]})
    with pytest.raises(ValueError, match="finite and increasing"):
        spectra.axis_from_dict({"edges": [0.0, 2.0, 1.0]})
    with pytest.raises(ValueError, match="under- and overflow"):
        spectra.fill(bh.axis.Regular(3, 0, 1, underflow=False), [0.5])
    with pytest.raises(ValueError, match="values 1: 2 values for 3 rows"):
        spectra.fill([bh.axis.Regular(3, 0, 1)] * 2, [0.1, 0.2, 0.3], [0.1, 0.2])
    with pytest.raises(TypeError, match="weights need a Weight or Double storage"):
        spectra.fill(bh.Histogram(bh.axis.Regular(3, 0, 1), storage=bh.storage.Int64()), [0.5], weight=[1.0])
    with pytest.raises(ValueError, match="no column 'q'"):
        spectra.fill(bh.axis.Regular(3, 0, 1), "q", data={"p": [1.0]})
    everything = np.array([NAN, INF, -INF, NAN])
    h = spectra.fill([bh.axis.Regular(3, 0, 1)] * 2, everything, everything[::-1], weight=[1.0, NAN, 1.0, 1.0])
    assert h.nan == 3 and h.view(flow=True)["value"].sum() == 1.0  # only (-inf, inf) lands: under x over
