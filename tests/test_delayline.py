"""ionarc.delayline on simulated detectors with known truth: hits found, one
to one, under lost signals, dead time and noise; position errors against the
bound of the timing jitter; the chosen set against brute force; calibration
against the simulated constants."""

import dataclasses
import itertools
import math

import numpy as np
import pytest
from scipy.optimize import linear_sum_assignment

from ionarc import delayline as dl

JITTER = 0.1  # ns RMS per channel
DEAD = 10.0  # ns


def square(**kw):
    args = dict(scale=0.7, time_sum=140.0, time_sum_half_width=2.0, mcp_radius=40.0, mcp_dead_time=DEAD,
                anode_dead_time=DEAD)
    args.update(kw)
    return dl.Detector.square(**args)


def hexagonal(**kw):
    args = dict(scale=(0.74, 0.71, 0.68), time_sum=(140.0, 145.0, 150.0), time_sum_half_width=2.0,
                mcp_radius=40.0, w_offset=0.3, mcp_dead_time=DEAD, anode_dead_time=DEAD)
    args.update(kw)
    return dl.Detector.hexagonal(**args)


DETECTORS = {"square": square, "hex": hexagonal}


def true_hits(rng, counts, radius=38.0, span=1000.0):
    """Hits uniform over a disc and over `span` ns, `counts[i]` in event i, in order of time."""
    counts = np.asarray(counts)
    off = np.concatenate([[0], np.cumsum(counts)])
    n = int(off[-1])
    r, a = radius * np.sqrt(rng.random(n)), rng.uniform(0, 2 * np.pi, n)
    t = rng.uniform(0, span, n)
    order = np.lexsort((t, np.repeat(np.arange(len(counts)), counts)))
    return t[order], (r * np.cos(a))[order], (r * np.sin(a))[order], off


def match(h, t, x, y, off, tol_t=1.0, tol_r=1.0):
    """Found hits matched one to one to true ones (within 1 ns and 1 mm).

    Returns (found: bool per true hit, unmatched found hits, (dx, dy) per match, flag per true hit).
    """
    found = np.zeros(len(t), bool)
    flag = np.full(len(t), -1)
    extra, errors = 0, []
    for e in range(len(off) - 1):
        a, b, c, d = off[e], off[e + 1], h.offsets[e], h.offsets[e + 1]
        if d == c:
            continue
        dt = h.t[c:d, None] - t[None, a:b]
        dr = np.hypot(h.x[c:d, None] - x[None, a:b], h.y[c:d, None] - y[None, a:b])
        ok = (np.abs(dt) <= tol_t) & (dr <= tol_r)
        rows, cols = linear_sum_assignment(np.where(ok, dr + np.abs(dt), 1e6))
        good = ok[rows, cols]
        found[a + cols[good]] = True
        flag[a + cols[good]] = h.flag[c + rows[good]]
        extra += (d - c) - int(good.sum())
        errors.append(np.stack([h.x[c + rows[good]] - x[a + cols[good]], h.y[c + rows[good]] - y[a + cols[good]]], 1))
    return found, extra, np.concatenate(errors), flag


def run(det, counts, seed, **sim):
    rng = np.random.default_rng(seed)
    t, x, y, off = true_hits(rng, counts)
    s = dl.simulate(det, t, x, y, off, jitter=JITTER, rng=rng, **sim)
    h = dl.reconstruct(det, s.channels, output="numpy", threads=2)
    found, extra, errors, flag = match(h, t, x, y, off)
    return s, found, extra, errors, flag


# ------------------------------------------------------------- efficiencies


@pytest.mark.parametrize("kind", ["square", "hex"])
def test_complete_single_hits_are_all_found_where_they_are(kind):
    det = DETECTORS[kind]()
    s, found, extra, errors, flag = run(det, np.ones(20000, int), seed=1)
    assert found.mean() >= 0.999
    assert extra == 0
    assert np.all(flag[found] == 0)


@pytest.mark.parametrize("kind, minimum", [("square", 0.95), ("hex", 0.99)])
def test_hits_with_one_anode_end_lost(kind, minimum):
    # 1-4 hits per event, each anode end lost with 3%, the MCP never; lost
    # ends include those within the dead time of another hit's pulse.
    det = DETECTORS[kind]()
    loss = {c: 0.03 for c in det.channels[1:]}
    rng = np.random.default_rng(2)
    s, found, extra, errors, flag = run(det, rng.integers(1, 5, 12000), seed=3, loss=loss)
    lost = s.lost
    one_end = (lost.sum(1) == 1) & ~lost[:, 0]
    assert one_end.sum() > 1000
    assert found[one_end].mean() >= minimum
    recovered = flag[one_end & found]
    # found through the time sum, or (hex) from the two other layers; a few
    # take another hit's pulse that happens to fit the time sum
    assert np.mean((recovered & (dl.FLAG_END_RECOVERED | dl.FLAG_LAYER_UNUSED)) != 0) >= 0.98


def test_hex_hits_whose_mcp_signal_is_lost():
    det = hexagonal()
    rng = np.random.default_rng(4)
    s, found, extra, errors, flag = run(det, rng.integers(1, 5, 12000), seed=5, loss={"mcp": 0.05}, noise=0.2)
    mcp_only = s.lost[:, 0] & (s.lost.sum(1) == 1)
    assert mcp_only.sum() > 1000
    assert found[mcp_only].mean() >= 0.95
    # rebuilt from the layers, or now and then with a noise pulse that fits
    assert np.mean((flag[mcp_only & found] & dl.FLAG_MCP_RECOVERED) != 0) >= 0.99


def test_hex_two_hits_closer_than_the_dead_time():
    det = hexagonal()
    rng = np.random.default_rng(6)
    n = 6000
    t1 = rng.uniform(0, 1000, n)
    t = np.stack([t1, t1 + rng.uniform(0.5, DEAD - 0.5, n)], 1).ravel()
    r, a = 38 * np.sqrt(rng.random(2 * n)), rng.uniform(0, 2 * np.pi, 2 * n)
    x, y = r * np.cos(a), r * np.sin(a)
    apart = np.hypot(x[0::2] - x[1::2], y[0::2] - y[1::2]) > 5.0
    off = np.arange(0, 2 * n + 1, 2)
    s = dl.simulate(det, t, x, y, off, jitter=JITTER, rng=rng)
    assert s.lost[1::2, 0].all()  # the second MCP signal is always within the dead time
    found, extra, errors, flag = match(dl.reconstruct(det, s.channels, output="numpy"), t, x, y, off)
    assert found.reshape(-1, 2).all(1)[apart].mean() >= 0.80


def test_hex_events_of_four_hits_with_losses_and_noise():
    det = hexagonal()
    s, found, extra, errors, flag = run(det, np.full(5000, 4), seed=7, loss=0.02, noise=0.3)
    assert found.mean() >= 0.98
    assert extra <= 0.005 * len(found)


@pytest.mark.parametrize("kind, minimum", [("square", 0.90), ("hex", 0.96)])
def test_one_to_eight_hits_with_everything(kind, minimum):
    # All troubles at once: 1-8 hits, jitter, dead time, 3% lost signals, noise.
    det = DETECTORS[kind]()
    rng = np.random.default_rng(8)
    s, found, extra, errors, flag = run(det, rng.integers(1, 9, 4000), seed=9, loss=0.03, noise=0.3)
    complete = ~s.lost.any(1)
    assert found[complete].mean() >= 0.99
    assert found.mean() >= minimum


# ----------------------------------------- hits of the fewest signals, ties

SQ, HX = dl.FLAG_FEWEST_SIGNALS, dl.FLAG_FEWEST_SIGNALS


@pytest.mark.parametrize("kind, lost, flag, minimum", [
    # square: the MCP and one end of each layer
    ("square", ("x2", "y2"), SQ | dl.FLAG_TWO_ENDS_RECOVERED, 0.95),
    ("square", ("x1", "y2"), SQ | dl.FLAG_TWO_ENDS_RECOVERED, 0.95),
    # square: one complete layer and one end of the other, no MCP
    ("square", ("mcp", "y1"), SQ | dl.FLAG_MCP_RECOVERED | dl.FLAG_END_RECOVERED, 0.95),
    ("square", ("mcp", "x2"), SQ | dl.FLAG_MCP_RECOVERED | dl.FLAG_END_RECOVERED, 0.95),
    # hexagonal: the MCP, one complete layer and one end of another
    ("hex", ("w1", "w2", "v2"), HX | dl.FLAG_END_RECOVERED | dl.FLAG_LAYER_UNUSED, 0.90),
    # hexagonal: the MCP and one end of each layer
    ("hex", ("u2", "v1", "w2"), HX | dl.FLAG_THREE_ENDS_RECOVERED, 0.90),
    # hexagonal: one complete layer and one end of each other, no MCP
    ("hex", ("mcp", "u2", "v2"), HX | dl.FLAG_MCP_RECOVERED | dl.FLAG_TWO_ENDS_RECOVERED, 0.90),
])
def test_single_hits_of_the_fewest_signals_that_fix_them(kind, lost, flag, minimum):
    # 50 ps jitter, noise pulses; every hit has lost exactly these signals.
    det = DETECTORS[kind]()
    rng = np.random.default_rng(20)
    t, x, y, off = true_hits(rng, np.ones(1500, int))
    s = dl.simulate(det, t, x, y, off, jitter=0.05, loss={c: 1.0 for c in lost}, noise=0.06, rng=rng)
    h = dl.reconstruct(det, s.channels, output="numpy")
    found, extra, errors, got = match(h, t, x, y, off)
    assert found.mean() >= minimum
    assert np.mean(got[found] == flag) >= 0.99
    assert extra <= 0.005 * len(t)


def test_a_tie_is_flagged_and_favours_neither_end():
    # Single square hits that lost x1 or x2, with a noise pulse on the
    # channel that kept its signal, where it fits the window as well: the
    # true hit and the one built with the noise pulse score the same. Both
    # ends must be found alike, the hit flagged ambiguous, and with
    # ambiguous="drop" left out.
    det = square()
    n = 2000
    rng = np.random.default_rng(21)
    t, x, y, off = true_hits(rng, np.ones(n, int), radius=30.0)
    L = det.layers["x"]
    found_by_end = []
    for lost, kept in (("x1", "x2"), ("x2", "x1")):
        s = dl.simulate(det, t, x, y, off, jitter=0.05, loss={lost: 1.0}, rng=rng)
        ch = dict(s.channels)
        times, _ = ch[kept]
        # a pulse on the kept end, at least 15 ns from the true one, inside the window
        lo, hi = L.end1_window if kept == "x1" else L.end2_window
        shift = rng.choice([-1, 1], n) * rng.uniform(15.0, 25.0, n)
        extra = np.clip(times + shift, t + lo + 1.0, t + hi - 1.0)
        ch[kept] = (np.sort(np.stack([times, extra], 1), 1).ravel(), np.arange(0, 2 * n + 1, 2))
        h = dl.reconstruct(det, ch, output="numpy")
        found, _, _, flag = match(h, t, x, y, off)
        assert np.mean((h.flag & dl.FLAG_AMBIGUOUS) != 0) >= 0.9
        found_by_end.append(found.mean())
        dropped = dl.reconstruct(dataclasses.replace(det, ambiguous="drop"), ch, output="numpy")
        assert len(dropped.t) <= 0.1 * n and not np.any(dropped.flag & dl.FLAG_AMBIGUOUS)
    assert abs(found_by_end[0] - found_by_end[1]) <= 0.06
    assert min(found_by_end) >= 0.4


def test_one_pulse_for_two_hits_whose_signals_came_within_the_dead_time():
    # The x2 signals of two hits 10 ns apart arrive 0.2 ns apart: the channel
    # records one pulse. One hit is built complete with it; the other must be
    # built with its x2 recovered, although a pulse lies at the very time
    # predicted, and neither is a tie (both choices give the same two hits).
    det = square()
    t, x, y = [100.0, 110.0], [5.0, 11.86], [10.0, -20.0]
    s = dl.simulate(det, t, x, y, [0, 2], jitter=0.0)
    assert s.lost.tolist() == [[False] * 5, [False, False, True, False, False]]
    h = dl.reconstruct(det, s.channels, output="numpy")
    np.testing.assert_allclose(np.stack([h.t, h.x, h.y], 1), np.stack([t, x, y], 1), atol=0.1)
    assert sorted(h.flag) == [0, dl.FLAG_END_RECOVERED]


def test_two_hits_that_could_take_each_others_pulse_are_both_ambiguous():
    # Hit A lost x2, hit B lost x1; A's x1 pulse fits B's x1 window and B's
    # x2 pulse fits A's x2 window, so that exchanging them gives two other
    # hits of the same total score (28 mm and 13 mm from the true ones). No
    # single candidate left out replaces one chosen: only the choice of the
    # group as a whole shows the tie.
    det = square()
    s = dl.simulate(square(mcp_dead_time=0.0, anode_dead_time=0.0), [100.0, 130.0], [5.0, -3.0], [10.0, -12.0],
                    [0, 2], jitter=0.0)
    ch = dict(s.channels)
    ch["x1"] = (ch["x1"][0][:1], np.array([0, 1]))
    ch["x2"] = (ch["x2"][0][1:], np.array([0, 1]))
    c = dl.candidates(det, ch, 0)
    exchanged = {(100.0, -24.0), (130.0, -16.0)}
    assert exchanged <= {(float(t), round(float(x), 6)) for t, x in zip(c.t, c.x)}
    h = dl.reconstruct(det, ch, output="numpy")
    assert len(h.t) == 2 and np.all(h.flag == dl.FLAG_END_RECOVERED | dl.FLAG_AMBIGUOUS)
    assert len(dl.reconstruct(dataclasses.replace(det, ambiguous="drop"), ch, output="numpy").t) == 0


@pytest.mark.parametrize("kind", ["square", "hex"])
def test_dropping_ties_trades_few_hits_for_purity(kind):
    # 1-8 hits per event, 50 ps jitter, 5% of the signals lost, noise.
    det = DETECTORS[kind]()
    rng = np.random.default_rng(22)
    t, x, y, off = true_hits(rng, rng.integers(1, 9, 1500))
    s = dl.simulate(det, t, x, y, off, jitter=0.05, loss=0.05, noise=0.06, rng=rng)
    keep = match(dl.reconstruct(det, s.channels, output="numpy"), t, x, y, off)
    drop = match(dl.reconstruct(dataclasses.replace(det, ambiguous="drop"), s.channels, output="numpy"),
                 t, x, y, off)
    assert drop[1] <= keep[1]
    assert drop[0].mean() >= keep[0].mean() - 0.02
    assert not np.any(drop[3][drop[0]] & dl.FLAG_AMBIGUOUS)
    complete = ~s.lost.any(1)
    assert drop[0][complete].mean() >= 0.99


def test_hex_two_hits_within_the_dead_time_at_50_ps():
    det = hexagonal()
    rng = np.random.default_rng(23)
    n = 1500
    t1 = rng.uniform(0, 1000, n)
    t = np.stack([t1, t1 + rng.uniform(0.5, DEAD - 0.5, n)], 1).ravel()
    r, a = 38 * np.sqrt(rng.random(2 * n)), rng.uniform(0, 2 * np.pi, 2 * n)
    x, y = r * np.cos(a), r * np.sin(a)
    apart = np.hypot(x[0::2] - x[1::2], y[0::2] - y[1::2]) > 5.0
    s = dl.simulate(det, t, x, y, np.arange(0, 2 * n + 1, 2), jitter=0.05, rng=rng)
    found, extra, errors, flag = match(dl.reconstruct(det, s.channels, output="numpy"), t, x, y,
                                       np.arange(0, 2 * n + 1, 2))
    assert found.reshape(-1, 2).all(1)[apart].mean() >= 0.95
    assert extra <= 0.005 * len(t)


@pytest.mark.parametrize("directions", [(-60.0, -120.0), (60.0, 120.0)])
def test_both_hexagonal_layouts(directions):
    # The v and w layers along -60/-120 or +60/+120 degrees: the layer
    # coordinates follow the layout, and hits are found where they are.
    det = hexagonal(hex_directions=directions)
    sign = 1.0 if directions[0] > 0 else -1.0
    c = det.layer_coordinates([3.0], [4.0])
    assert c["v"][0] == pytest.approx(1.5 + sign * 4.0 * math.sqrt(3) / 2)
    assert c["w"][0] == pytest.approx(-1.5 + sign * 4.0 * math.sqrt(3) / 2)
    s, found, extra, errors, flag = run(det, np.ones(2000, int), seed=24)
    assert found.mean() >= 0.999 and extra == 0
    other = hexagonal(hex_directions=(-directions[0], -directions[1]))
    h = dl.reconstruct(other, s.channels, output="numpy")
    assert match(h, *true_hits(np.random.default_rng(24), np.ones(2000, int)))[0].mean() < 0.2


def test_channel_time_offsets_are_added_before_anything_else():
    # Cable delays: the recorded times lag by a channel's offset; the
    # description with the offsets finds the hits, the one without does not.
    offsets = {"mcp": 0.8, "x1": -0.656, "x2": 1.3, "y2": -2.5}
    det = square(channel_offsets=offsets)
    s, found, extra, errors, flag = run(det, np.ones(2000, int), seed=25)
    assert found.mean() >= 0.999 and np.all(flag[found] == 0)
    rng = np.random.default_rng(25)
    t, x, y, off = true_hits(rng, np.ones(2000, int))
    got = match(dl.reconstruct(square(), s.channels, output="numpy"), t, x, y, off)
    assert np.mean(got[3][got[0]] == 0) < 0.5


# --------------------------------------------------------- position errors


def jitter_bound(det, x, y, sigma):
    """RMS position error (per coordinate) that timing jitter alone allows.

    The Cramer-Rao bound of (t_mcp, x, y) from all channel times, each with
    RMS `sigma`, with the derivatives of the channel times taken numerically
    from the simulator without jitter.
    """
    h = 1e-3
    names = det.channels
    bounds = []
    for xi, yi in zip(x, y):
        def times(t0, px, py):
            s = dl.simulate(det, [t0], [px], [py], [0, 1], jitter=0.0)
            return np.array([s.channels[n][0][0] for n in names])
        base = (100.0, xi, yi)
        J = np.empty((len(names), 3))
        for k in range(3):
            up = list(base)
            dn = list(base)
            up[k] += h
            dn[k] -= h
            J[:, k] = (times(*up) - times(*dn)) / (2 * h)
        cov = sigma**2 * np.linalg.inv(J.T @ J)
        bounds.append((cov[1, 1] + cov[2, 2]) / 2)
    return math.sqrt(np.mean(bounds))


@pytest.mark.parametrize("kind", ["square", "hex"])
def test_position_error_of_complete_hits_is_the_jitter_bound(kind):
    det = DETECTORS[kind]()
    rng = np.random.default_rng(10)
    s, found, extra, errors, flag = run(det, rng.integers(1, 5, 8000), seed=11)
    complete = found & ~s.lost.any(1)
    rms = math.sqrt(np.mean(errors[(flag[found] == 0) & complete[found]] ** 2))
    probe = rng.uniform(-25, 25, (40, 2))
    assert rms <= 1.1 * jitter_bound(det, probe[:, 0], probe[:, 1], JITTER)


# ------------------------------------------------------ the best consistent set


def best_by_brute_force(c, nch):
    n = len(c.score)
    best = 0.0
    for k in range(1, n + 1):
        for subset in itertools.combinations(range(n), k):
            sig = c.signal[list(subset)]
            if any(len(set(col[col >= 0])) < np.count_nonzero(col >= 0) for col in sig.T):
                continue
            best = max(best, float(c.score[list(subset)].sum()))
    return best


def greedy_total(c):
    used, total = set(), 0.0
    for i in np.argsort(-c.score, kind="stable"):
        sig = {(k, int(s)) for k, s in enumerate(c.signal[i]) if s >= 0}
        if not sig & used:
            used |= sig
            total += float(c.score[i])
    return total


@pytest.mark.parametrize("kind", ["square", "hex"])
def test_chosen_set_is_the_best_consistent_set(kind):
    # Crowded small events (hits close in time, noise, losses) where many
    # candidates compete for the same pulses. The choice is made twice: among
    # the candidates of the first pass, then among those of the fewest
    # signals, formed of the pulses left free; each is the best set of its
    # own candidates. Ties of the fewest signals are left out after the
    # choice (flagged ambiguous, not chosen).
    det = DETECTORS[kind]()
    rng = np.random.default_rng(12)
    t, x, y, off = true_hits(rng, rng.integers(2, 4, 300), span=40.0)
    s = dl.simulate(det, t, x, y, off, jitter=0.3, loss=0.05, noise=1.0, rng=rng)
    checked = beaten_greedy = second = 0
    for e in range(len(off) - 1):
        c = dl.candidates(det, s.channels, e)
        chosen = c.signal[c.chosen]
        for col in chosen.T:  # no pulse used twice
            used = col[col >= 0]
            assert len(set(used)) == len(used)
        kept = c.chosen | ((c.flag & dl.FLAG_AMBIGUOUS) != 0)
        fewest = (c.flag & dl.FLAG_FEWEST_SIGNALS) != 0
        for part in (~fewest, fewest):
            if not 2 <= part.sum() <= 14:
                continue
            sub = c._replace(**{f: getattr(c, f)[part] for f in ("t", "x", "y", "flag", "score", "signal", "chosen")})
            best = best_by_brute_force(sub, len(det.channels))
            assert c.score[kept & part].sum() == pytest.approx(best, abs=1e-9)
            checked += 1
            second += part is fewest
            beaten_greedy += greedy_total(sub) < best - 1e-9
        if fewest.any():  # formed only of pulses that the first choice left free
            first_used = {(k, int(v)) for row in c.signal[kept & ~fewest] for k, v in enumerate(row) if v >= 0}
            assert not first_used & {(k, int(v)) for row in c.signal[fewest] for k, v in enumerate(row) if v >= 0}
    assert checked >= 50
    assert beaten_greedy >= 1  # events where taking the best candidate first is wrong


def test_large_conflict_groups_fall_back_to_greedy_and_say_so():
    det = hexagonal(exact_limit=0)
    rng = np.random.default_rng(13)
    t, x, y, off = true_hits(rng, np.full(200, 3), span=30.0)
    s = dl.simulate(det, t, x, y, off, jitter=JITTER, rng=rng)
    h = dl.reconstruct(det, s.channels, output="numpy")
    exact = dl.reconstruct(hexagonal(), s.channels, output="numpy")
    assert np.any(h.flag & dl.FLAG_GREEDY)
    assert not np.any(exact.flag & dl.FLAG_GREEDY)
    assert exact.score.sum() >= h.score.sum()


# ---------------------------------------------------------------- dead time


@pytest.mark.parametrize("dead, recovered", [(DEAD, True), (0.0, False)])
def test_an_end_is_reconstructed_only_where_the_dead_time_could_hide_it(dead, recovered):
    # Two hits 5 ns apart: the second hit's x2 signal arrives 1.5 ns after the
    # first hit's x2 pulse. With a 10 ns dead time that pulse hid it; without
    # dead time the channel would have recorded it, so it is not made up.
    det = square(anode_dead_time=dead, time_sum_half_width=2.0)
    L = det.layers["x"]
    # x2 - t = S/2 - x/f: choose x of hit 2 so that its x2 lands 1.5 ns after hit 1's.
    x1, t1, t2 = 10.0, 100.0, 105.0
    x2_end1 = t1 + L.time_sum / 2 - x1 / L.scale
    x2 = (t2 + L.time_sum / 2 - (x2_end1 + 1.5)) * L.scale
    s = dl.simulate(square(mcp_dead_time=0.0, anode_dead_time=0.0), [t1, t2], [x1, x2], [0.0, -20.0], [0, 2],
                    jitter=0.0)
    ch = dict(s.channels)
    times, offsets = ch["x2"]
    ch["x2"] = (times[:1], np.array([0, 1]))  # the second pulse was lost
    c = dl.candidates(det, ch, 0)
    x2_rebuilt = (c.t == t2) & (c.signal[:, 2] == -1) & (np.hypot(c.x - x2, c.y + 20.0) < 1e-6)
    assert x2_rebuilt.any() == recovered
    if recovered:
        h = dl.reconstruct(det, ch, output="numpy")
        assert sorted(zip(h.t.round(6), h.flag)) == [(t1, 0), (t2, dl.FLAG_END_RECOVERED)]


# -------------------------------------------------------------- calibration


def test_calibration_recovers_time_sums_scale_factors_w_offset_and_centre():
    truth = hexagonal(scale=(0.74, 0.705, 0.688), time_sum=(141.3, 144.2, 151.7), w_offset=-0.45,
                      centre=(1.2, -0.7))
    rng = np.random.default_rng(14)
    t, x, y, off = true_hits(rng, rng.integers(1, 4, 20000), radius=36.0)
    # Image positions relative to the true centre: the detector sees them shifted by it.
    s = dl.simulate(truth, t, x, y, off, jitter=JITTER, loss=0.02, noise=0.2, rng=rng)
    rough = hexagonal(scale=(0.74, 0.72, 0.67), time_sum=(140.0, 145.0, 150.0), time_sum_half_width=5.0,
                      w_offset=0.0)
    cal, report = dl.calibrate(rough, s.channels, centre="edge")
    assert report.centre_method == "edge"
    for n, L in truth.layers.items():
        r = report.layers[n]
        assert abs(r["time_sum"] - L.time_sum) <= 4 * r["time_sum_error"], n
        assert r["time_sum_error"] < 0.01
    for n in ("v", "w"):
        r = report.layers[n]
        assert abs(r["scale"] - truth.layers[n].scale) <= 4 * r["scale_error"], n
        assert r["scale_error"] < 1e-3
    w = report.layers["w"]
    assert abs(w["offset"] - truth.layers["w"].offset) <= 4 * w["offset_error"]
    for k in range(2):
        assert abs(report.centre[k] - truth.centre[k]) <= 4 * report.centre_error[k] + 0.02
    # The calibrated detector finds the hits where they are.
    found, extra, errors, flag = match(dl.reconstruct(cal, s.channels, output="numpy"), t, x, y, off)
    assert found.mean() >= 0.97


def test_calibration_tables_follow_a_position_dependent_time_sum():
    c = np.linspace(-40, 40, 9)
    bump = tuple(0.8 * np.cos(c / 25.0))
    base = square()
    layers = {n: dl.Layer(**{**vars(L), "time_sum_table": dl.TimeSumTable(-40.0, 40.0, bump)})
              for n, L in base.layers.items()}
    truth = dl.Detector("square", layers, 40.0, mcp_dead_time=DEAD, anode_dead_time=DEAD)
    rng = np.random.default_rng(15)
    t, x, y, off = true_hits(rng, np.ones(30000, int))
    s = dl.simulate(truth, t, x, y, off, jitter=JITTER, rng=rng)
    cal, report = dl.calibrate(square(time_sum_half_width=3.0), s.channels, tables=True, table_bins=16)
    for n, L in cal.layers.items():
        grid = np.linspace(-30, 30, 13)
        got = L.time_sum_at(grid)
        want = truth.layers[n].time_sum_at(grid)
        assert np.max(np.abs(got - want)) < 0.1, n
    # with the tables the time-sum windows can be narrow again
    assert all(L.time_sum_half_width < 1.5 for L in cal.layers.values())


def test_hits_from_simulated_waveforms():
    # True hits -> channel signals -> sampled waveforms -> pulses (CFD) -> hits.
    # Every channel has the same pulse shape, so the discriminator shifts all
    # times alike: the positions are unchanged and the hit times move by one
    # common offset.
    from ionarc.pulses import find_pulses

    det = hexagonal()
    rng = np.random.default_rng(16)
    counts = rng.integers(1, 4, 400)
    off = np.concatenate([[0], np.cumsum(counts)])
    n = int(off[-1])
    t = np.concatenate([np.sort(rng.uniform(40.0, 300.0, c)) for c in counts])
    r, a = 36 * np.sqrt(rng.random(n)), rng.uniform(0, 2 * np.pi, n)
    x, y = r * np.cos(a), r * np.sin(a)
    s = dl.simulate(det, t, x, y, off, jitter=0.0, rng=rng)
    waves = dl.waveforms(s.channels, 0.5, 1000, width=4.0, noise=1.0, rng=rng)
    pulses = {k: find_pulses(w, 0.5, threshold=10.0, dead_time=10.0) for k, w in waves.items()}
    h = dl.reconstruct(det, pulses, output="numpy")
    shift = np.median(h.t[h.offsets[:-1][np.diff(h.offsets) > 0]] - t[off[:-1][np.diff(h.offsets) > 0]])
    found, extra, errors, flag = match(h._replace(t=h.t - shift), t, x, y, off, tol_r=0.5)
    assert found.mean() >= 0.98
    assert extra <= 0.01 * n
