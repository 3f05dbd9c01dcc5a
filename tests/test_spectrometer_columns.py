"""ionarc.spectrometer on event columns: attach, the dict form, the
momentum sum and kinetic-energy release of combinations, hostile columns."""

import numpy as np
import pyarrow as pa
import pytest

from ionarc import coinset, columnar
from ionarc import spectrometer as S

SPEC = S.Spectrometer((S.Region(50.0, 30.0), S.Region(100.0, 0.0)), t0=20.0, centre=(0.3, -0.2), jet=(1.0, 0.0))
H = S.Species("H+", 1.00728, 1.0, window=(1000.0, 1400.0), max_radius=45.0)
D = S.Species("D+", 2.01355, 1.0, window=(1500.0, 1900.0), max_radius=45.0)
KER = 4.5  # eV


@pytest.fixture(scope="module")
def breakups():
    """Events of one H+ + D+ break-up (known KER) and one random hit, the truth alongside."""
    rng = np.random.default_rng(7)
    n = 3000
    p1, p2 = S.two_body_momenta(H, D, KER, n, seed=rng)
    t1, x1, y1 = S.forward(SPEC, H, *p1.T)
    t2, x2, y2 = S.forward(SPEC, D, *p2.T)
    tn, xn, yn = rng.uniform(500, 5000, n), rng.uniform(-40, 40, n), rng.uniform(-40, 40, n)
    t = np.stack([t1, t2, tn], axis=1).ravel()
    x = np.stack([x1, x2, xn], axis=1).ravel()
    y = np.stack([y1, y2, yn], axis=1).ravel()
    flag = np.tile(np.array([1, 2, 3], dtype=np.int32), n)
    events = columnar.zip_to_hits(t, x, y, np.arange(0, 3 * n + 1, 3), flag=flag)
    return events, (t, x, y), (p1, p2)


def _as_arrays(column):
    """Per hit of a list<HIT> column: its hypothesis names and values (flat)."""
    col = column.combine_chunks() if isinstance(column, pa.ChunkedArray) else column
    hits = col.flatten()
    as_ = hits.field("as_")
    return as_.offsets.to_numpy(), as_.keys.to_pylist(), {f: as_.items.field(f).to_numpy() for f in ("pz", "px", "py", "ke")}


def test_attach_agrees_with_hypotheses_and_counts(breakups):
    events, (t, x, y), _ = breakups
    out, counts = S.attach(events, SPEC, [H, D], threads=2, return_counts=True)
    assert out.type == pa.list_(columnar.HIT)
    np.testing.assert_array_equal(out.offsets, events.offsets)
    np.testing.assert_array_equal(out.flatten().field("flag"), events.flatten().field("flag"))
    offsets, names, values = _as_arrays(out)
    hyp = {sp.name: S.hypotheses(SPEC, sp, t, x, y) for sp in (H, D)}
    # The expected entries, hit by hit, in species order.
    want_names, want = [], {f: [] for f in values}
    for i in range(len(t)):
        for sp in (H, D):
            h = hyp[sp.name]
            if h.status[i] == S.OK:
                want_names.append(sp.name)
                for f in want:
                    want[f].append(getattr(h, f)[i])
    assert names == want_names
    for f in values:
        np.testing.assert_array_equal(values[f], want[f])
        assert np.isfinite(values[f]).all()
    assert offsets[-1] == len(names)
    for sp in (H, D):
        st = hyp[sp.name].status
        assert counts[sp.name] == {n: int((st == k).sum()) for k, n in enumerate(S.STATUS_NAMES)}
    assert counts["H+"]["outside"] > 0 and counts["D+"]["outside"] > 0


def test_attach_chunks_slices_threads_and_existing_hypotheses(breakups):
    events = breakups[0]
    whole = S.attach(events, SPEC, [H, D], threads=1)
    # Sliced and chunked input, with old hypotheses to replace, give the same column.
    old = S.attach(events, SPEC, [S.Species("junk", 4.0, 1.0)], threads=1)
    chunked = pa.chunked_array([old.slice(0, 1000), old.slice(1000, 7), old.slice(1007)])
    again = S.attach(chunked, SPEC, [H, D], threads=2)
    assert isinstance(again, pa.ChunkedArray) and again.num_chunks == 3
    assert again.combine_chunks().equals(whole)
    assert S.attach(events.slice(5, 40), SPEC, [H, D], threads=2).equals(whole.slice(5, 40))


def test_dict_form_for_coinset(breakups):
    events = breakups[0]
    records = columnar.to_pylist(events.slice(0, 20))
    attached = S.attach_dicts(records, SPEC, [H, D])
    assert attached == columnar.to_pylist(S.attach(events.slice(0, 20), SPEC, [H, D]))
    assert coinset.combine(attached[0], 2)  # coinset takes them as they are


def test_ker_and_momentum_sum_of_best_combinations(breakups):
    # The simulated break-ups come back: KER = 4.5 eV and a zero momentum sum.
    events = S.attach(breakups[0], SPEC, [H, D])
    best = columnar.best_combinations(events, 2, key_white_list={"H+,D+"}, seed=1)
    v = S.combination_values(best)
    assert len(v["ke"]) == len(breakups[0])
    # Random hits make some false pairs; the momentum-sum cut removes them.
    keep = np.linalg.norm(S.momentum_sum(best), axis=1) < 1.0
    assert keep.mean() > 0.9
    np.testing.assert_allclose(S.ker(best)[keep], KER, rtol=1e-9)
    np.testing.assert_allclose(S.momentum_sum(best)[keep], 0.0, atol=1e-6)
    np.testing.assert_array_equal(v["event"], np.arange(len(breakups[0])))
    # With overlapping hypotheses combine keeps every assignment: pick one by its key.
    overlapping = S.attach(breakups[0].slice(0, 50), SPEC, [H, D, S.Species("X", 2.0, 1.0)])
    every = columnar.combine(overlapping, 2)
    v = S.combination_values(every, "H+,D+")
    assert len(v["ke"]) >= 50 and np.abs(v["ke"] - KER).min() < 1e-9
    with pytest.raises(ValueError, match="give a key"):
        S.ker(every)


def test_hostile_columns():
    bad_hits = columnar.zip_to_hits([np.nan, -5.0, 0.0, 1e300, 1200.0], [0, 0, np.inf, 0, 0], [0] * 5, [0, 2, 5])
    out, counts = S.attach(bad_hits, SPEC, [H], return_counts=True)
    assert counts["H+"]["invalid"] == 2 and counts["H+"]["ok"] == 1
    assert np.isfinite(_as_arrays(out)[2]["pz"]).all()
    events = pa.array([[{"t": 1.0, "x": 0.0, "y": 0.0}], None], pa.list_(columnar.HIT))
    with pytest.raises(ValueError, match=r"events: null event \(event 1\)"):
        S.attach(events, SPEC, [H])
    with pytest.raises(TypeError, match="events"):
        S.attach(pa.array([1.0, 2.0]), SPEC, [H])
    with pytest.raises(ValueError, match="appears twice"):
        S.attach(bad_hits, SPEC, [H, H])
    with pytest.raises(TypeError, match="species"):
        S.attach(bad_hits, SPEC, "H+")
