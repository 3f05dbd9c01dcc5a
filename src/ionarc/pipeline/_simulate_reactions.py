"""A simulated two-detector run with known truth: :func:`simulate_reactions`.

He -> He+ + e- (a 5 eV photoelectron line, anisotropy beta = 1.5) and
D2 -> D+ + D+ + e- + e- (KER 8 eV), stray hits on both detectors, lost
electrons. The flights are integrated numerically (classic Runge-Kutta
steps of the Lorentz force in the run's frame, all particles at once, the
steps cut where a particle crosses a region boundary, found by bisection),
not taken from :mod:`ionarc.spectrometer`'s inversion, so that the run
tests it. Constants are the CODATA values, typed in here.
"""

from __future__ import annotations

from dataclasses import dataclass
import os
from typing import Any, Dict, List, Tuple, Union

import numpy as np

E_CHARGE = 1.602176634e-19  # C
U_KG = 1.66053906892e-27  # kg
ME_U = 5.485799090441e-4  # electron mass, u
P_AU = 1.99285191545e-24  # kg m/s
HARTREE_EV = 27.211386245981

HE, D = 4.001506, 2.013553  # He+ and D+ masses, u (nuclei: close enough for ions)
T0 = 15.0  # ns
B_GAUSS = 5.0
# (length mm, field V/cm along the side's own z): a weak field on both sides of the reaction point, which
# spreads the electrons' flight times, then the ions' second acceleration and the drifts.
ION_REGIONS = [(20.0, 10.0), (40.0, 100.0), (120.0, 0.0)]
ELECTRON_REGIONS = [(20.0, -10.0), (80.0, 0.0)]
E_LINE = 5.0  # eV, the He photoelectrons
KER_D2 = 8.0  # eV
BETA = 1.5
OFFSETS = {"ion": {"x1": 0.8, "u1": 0.8}, "electron": {"v2": -0.6}}  # ns, cable delays the description corrects


def _accel(charge: float, mass_u: float) -> Tuple[float, float]:
    """mm/ns² per V/cm, and rad/ns per gauss."""
    m = mass_u * U_KG
    return charge * E_CHARGE * 100.0 / m * 1e-15, charge * E_CHARGE * 1e-4 / m * 1e-9


def fly(mass_u: float, charge: float, p: np.ndarray, dt: float) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Time of flight and the point where each particle meets its detector plane.

    `p` (n, 3) in a.u. in the run's frame (pz, px, py); ions fly to +z, electrons to -z.
    Returns t (ns, from the break-up), x, y (mm, in the run's frame); NaN for
    particles that never arrive.
    """
    ka, kb = _accel(charge, mass_u)
    edges = [-sum(L for L, _ in ELECTRON_REGIONS)]
    fields = []
    for L, f in reversed(ELECTRON_REGIONS):
        fields.append(-f)  # the side's own z is the run's -z
        edges.append(edges[-1] + L)
    edges[-1] = 0.0
    for L, f in ION_REGIONS:
        fields.append(f)
        edges.append(edges[-1] + L)
    edges_a = np.array(edges)
    field_a = np.array(fields)
    n = len(p)
    v = p[:, [1, 2, 0]] * P_AU / (mass_u * U_KG) * 1e-6  # mm/ns, (vx, vy, vz)
    s = np.zeros((n, 6))
    s[:, 3:] = v
    k = np.where(v[:, 2] >= 0, len(ELECTRON_REGIONS), len(ELECTRON_REGIONS) - 1)
    t = np.zeros(n)
    done = np.zeros(n, dtype=bool)
    out = np.full((n, 3), np.nan)
    w = kb * B_GAUSS

    def step(y: np.ndarray, a: np.ndarray, h: np.ndarray) -> np.ndarray:
        def f(u: np.ndarray) -> np.ndarray:
            d = np.empty_like(u)
            d[:, :3] = u[:, 3:]
            d[:, 3] = w * u[:, 4]
            d[:, 4] = -w * u[:, 3]
            d[:, 5] = a
            return d

        hh = h[:, None]
        k1 = f(y)
        k2 = f(y + hh / 2 * k1)
        k3 = f(y + hh / 2 * k2)
        k4 = f(y + hh * k3)
        return y + hh / 6 * (k1 + 2 * k2 + 2 * k3 + k4)

    for _ in range(200_000):
        live = np.flatnonzero(~done)
        if len(live) == 0:
            break
        y, kk = s[live], k[live]
        a = ka * field_a[kk]
        h = np.full(len(live), dt)
        y1 = step(y, a, h)
        lo, hi = edges_a[kk], edges_a[kk + 1]
        up, down = y1[:, 2] >= hi, y1[:, 2] < lo
        cross = up | down
        if cross.any():
            c = np.flatnonzero(cross)
            target = np.where(up[c], hi[c], lo[c])
            sign = np.where(up[c], 1.0, -1.0)
            a_lo, a_hi = np.zeros(len(c)), h[c].copy()
            for _ in range(60):  # the first crossing time within the step, by bisection
                mid = (a_lo + a_hi) / 2
                z = step(y[c], a[c], mid)[:, 2]
                beyond = sign * (z - target) >= 0
                a_hi = np.where(beyond, mid, a_hi)
                a_lo = np.where(beyond, a_lo, mid)
            h[c] = a_hi
            y1[c] = step(y[c], a[c], a_hi)
            y1[c, 2] = target
            kk = kk.copy()
            kk[c] += np.where(up[c], 1, -1)
        s[live] = y1
        t[live] += h
        k[live] = kk
        arrived = (kk < 0) | (kk >= len(field_a))
        if arrived.any():
            j = live[arrived]
            out[j] = np.column_stack([t[j], s[j, 0], s[j, 1]])
            done[j] = True
            k[j] = 0
    return out[:, 0], out[:, 1], out[:, 2]


def _unit(rng: np.random.Generator, n: int) -> np.ndarray:
    v = rng.normal(size=(n, 3))
    return v / np.linalg.norm(v, axis=1)[:, None]


def _p_of(mass_u: float, energy_ev: np.ndarray) -> np.ndarray:
    return np.sqrt(2 * mass_u / ME_U * np.asarray(energy_ev) / HARTREE_EV)


def _beta_directions(rng: np.random.Generator, n: int, beta: float) -> np.ndarray:
    """Directions (pz, px, py) with 1 + beta P2(cos theta) about the z axis."""
    out = np.empty((0, 3))
    while len(out) < n:
        u = _unit(rng, 4 * n)
        c = u[:, 0]
        w = (1 + beta * (1.5 * c * c - 0.5)) / (1 + max(beta, -0.5 * beta))
        out = np.vstack([out, u[rng.random(len(u)) < w]])
    return out[:n]


@dataclass
class ReactionTruth:
    """What :func:`simulate_reactions` made.

    The fields: ``channel`` (per event "He", "D2" or ""), ``particles`` (per
    event and particle its detector and the index of its true hit there, -1
    for a particle that did not arrive), ``seen`` (per event and particle:
    arrived with enough signals: the MCP's and every anode end but one, or
    two whole layers of a hexagonal anode), ``ion_hits`` and
    ``electron_hits`` (the true hits ``t``, ``x``, ``y``, ``offsets``) and
    ``electron_momenta`` (the He photoelectrons', (pz, px, py) a.u.).
    """

    channel: np.ndarray
    particles: List[List[Tuple[str, int]]]  # per event: (detector, index of the hit in the detector's true hits)
    seen: List[List[bool]]                  # per event and particle: reached its detector with enough signals
    ion_hits: Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]  # t, x, y, offsets
    electron_hits: Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]
    electron_momenta: np.ndarray            # of the He photoelectron per He event (pz, px, py), a.u.


def detector_dict(kind: str = "square") -> Dict[str, Any]:
    """The ion side's square anode, the electron side's hexagonal one (it separates two hits close in time)."""
    from .. import delayline

    if kind == "hex":
        return delayline.Detector.hexagonal(scale=(0.74, 0.71, 0.68), time_sum=(110.0, 112.0, 115.0),
                                            time_sum_half_width=2.0, mcp_radius=45.0, mcp_dead_time=5.0,
                                            anode_dead_time=5.0).to_dict()
    return delayline.Detector.square(scale=1.0, time_sum=100.0, time_sum_half_width=2.0, mcp_radius=45.0,
                                     mcp_dead_time=10.0, anode_dead_time=10.0).to_dict()


def _channels(kind: str, first: int, offsets: Dict[str, float]) -> Dict[str, Any]:
    from .. import delayline

    return {c: ({"index": first + i, "offset": offsets[c]} if c in offsets else first + i)
            for i, c in enumerate(delayline.channel_names(kind))}


def description(ion_anode: str = "square", **reactions: Any) -> Dict[str, Any]:
    """The run description of the simulation (files and output placeholders)."""
    he_w = [T0 + 2570.0, T0 + 2615.0]
    d_w = [T0 + 1400.0, T0 + 2450.0]
    e_w = [T0 + 30.0, T0 + 62.0]
    base = {"threshold": 10.0}
    r = [
        {"name": "He", "particles": ["He+", "e-"], "max_sum": 0.5, "energies": {"e-": [2.0, 8.0]}},
        {"name": "D2", "particles": ["D+", "D+", "e-", "e-"], "max_sum": 1.0, "energies": {"e-": [0.3, 10.0]}},
    ]
    for i, extra in reactions.items():
        r[int(i[1:])].update(extra)
    return {
        "files": ["none.lma"], "output": "out", "magnetic_field": B_GAUSS, "t0": T0,
        "detectors": {
            "ion": {"channels": _channels(ion_anode, 0, OFFSETS["ion"]),
                    "pulses": base, "delayline": detector_dict(ion_anode),
                    "regions": [{"length": L, "field": f} for L, f in ION_REGIONS],
                    "species": [{"name": "He+", "mass": HE, "charge": 1, "window": he_w},
                                {"name": "D+", "mass": D, "charge": 1, "window": d_w}]},
            "electron": {"direction": -1,
                         "channels": _channels("hex", 8, OFFSETS["electron"]),
                         "pulses": base, "delayline": detector_dict("hex"),
                         "regions": [{"length": L, "field": f} for L, f in ELECTRON_REGIONS],
                         "species": [{"name": "e-", "mass": "electron", "charge": -1, "window": e_w,
                                      "max_radius": 44.0}]},
        },
        "reactions": r,
    }


def simulate(n: int, seed: int = 1, *, jitter: float = 0.05, loss: float = 0.02, noise: float = 0.05,
             efficiency: float = 0.75, strays: float = 0.3,
             ion_anode: str = "square") -> Tuple[Dict[str, Dict[str, Any]], ReactionTruth]:
    """`n` events: per detector, per channel its pulses (times, offsets), and the truth."""
    from .. import delayline

    rng = np.random.default_rng(seed)
    kind = rng.choice(np.array(["He", "D2", ""]), size=n, p=[0.55, 0.35, 0.10])
    he = np.flatnonzero(kind == "He")
    d2 = np.flatnonzero(kind == "D2")
    # He -> He+ + e-: the electron on its line, with its anisotropy; the ion recoils.
    pe_he = _beta_directions(rng, len(he), BETA) * _p_of(ME_U, np.full(len(he), E_LINE))[:, None]
    # D2 -> D+ + D+ + e- + e-: the axis at random, the KER shared equally, the electrons' sum recoiled by the ions.
    ee = rng.uniform(1.0, 8.0, size=(len(d2), 2))
    pe1 = _unit(rng, len(d2)) * _p_of(ME_U, ee[:, 0])[:, None]
    pe2 = _unit(rng, len(d2)) * _p_of(ME_U, ee[:, 1])[:, None]
    rel = _unit(rng, len(d2)) * _p_of(D, np.full(len(d2), KER_D2 / 2))[:, None]
    cm = -(pe1 + pe2)
    # Flights.
    particles: List[List[Tuple[str, float, float, float, bool]]] = [[] for _ in range(n)]
    seen_e = rng.random(n * 4) < efficiency

    def add(events: np.ndarray, det: str, mass: float, charge: float, p: np.ndarray, detected: np.ndarray) -> None:
        t, x, y = fly(mass, charge, p, 0.05 if charge < 0 else 5.0)
        for e, ti, xi, yi, ok in zip(events, t, x, y, detected):
            particles[e].append((det, ti, xi, yi, bool(ok) and np.isfinite(ti)))

    add(he, "ion", HE, 1.0, -pe_he, np.ones(len(he), bool))
    add(he, "electron", ME_U, -1.0, pe_he, seen_e[:len(he)])
    add(d2, "ion", D, 1.0, cm / 2 + rel, np.ones(len(d2), bool))
    add(d2, "ion", D, 1.0, cm / 2 - rel, np.ones(len(d2), bool))
    add(d2, "electron", ME_U, -1.0, pe1, seen_e[n:n + len(d2)])
    add(d2, "electron", ME_U, -1.0, pe2, seen_e[2 * n:2 * n + len(d2)])
    # Per detector: true hits (the particles' and strays), sorted by time in each event.
    hits: Dict[str, List[List[Tuple[float, float, float, int]]]] = {"ion": [[] for _ in range(n)],
                                                                     "electron": [[] for _ in range(n)]}
    for e in range(n):
        for j, (det, ti, xi, yi, ok) in enumerate(particles[e]):
            if ok and xi * xi + yi * yi < 44.0 ** 2:
                hits[det][e].append((T0 + ti, xi, yi, j))
        for det, (lo, hi) in (("ion", (T0 + 1300.0, T0 + 2700.0)), ("electron", (T0 + 25.0, T0 + 65.0))):
            for _ in range(rng.poisson(strays)):
                r, a = 40.0 * np.sqrt(rng.random()), rng.uniform(0, 2 * np.pi)
                hits[det][e].append((rng.uniform(lo, hi), r * np.cos(a), r * np.sin(a), -1))
    found: Dict[str, Dict[str, Any]] = {}
    index: Dict[str, Dict[Tuple[int, int], int]] = {}
    flat: Dict[str, Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]] = {}
    seen_sig: Dict[str, np.ndarray] = {}
    for name in ("ion", "electron"):
        anode = ion_anode if name == "ion" else "hex"
        anode_det = delayline.Detector.from_dict(detector_dict(anode))
        rows = [sorted(h) for h in hits[name]]
        off = np.zeros(n + 1, dtype=np.int64)
        off[1:] = np.cumsum([len(h) for h in rows])
        t = np.array([h[0] for r in rows for h in r])
        x = np.array([h[1] for r in rows for h in r])
        y = np.array([h[2] for r in rows for h in r])
        index[name] = {(e, h[3]): off[e] + i for e, r in enumerate(rows) for i, h in enumerate(r) if h[3] >= 0}
        sim = delayline.simulate(anode_det, t, x, y, off, jitter=jitter, loss=loss, noise=noise, rng=rng)
        found[name] = {c: (tt - OFFSETS[name].get(c, 0.0), oo) for c, (tt, oo) in sim.channels.items()}
        lost = np.asarray(sim.lost)
        # Enough signals: the MCP's, and every anode end but at most one (square), or two whole layers (hex).
        if anode == "square":
            seen_sig[name] = ~lost[:, 0] & (lost[:, 1:].sum(axis=1) <= 1)
        else:
            whole = ~lost[:, 1:].reshape(len(lost), 3, 2).any(axis=2)
            seen_sig[name] = ~lost[:, 0] & (whole.sum(axis=1) >= 2)
        flat[name] = (t, x, y, off)
    truth_particles: List[List[Tuple[str, int]]] = []
    truth_seen: List[List[bool]] = []
    for e in range(n):
        ps, ss = [], []
        for j, (dname, *_rest) in enumerate(particles[e]):
            i = index[dname].get((e, j), -1)
            ps.append((dname, i))
            ss.append(i >= 0 and bool(seen_sig[dname][i]))
        truth_particles.append(ps)
        truth_seen.append(ss)
    return found, ReactionTruth(kind, truth_particles, truth_seen, flat["ion"], flat["electron"], pe_he)


def write_lma_run(directory: str, found: Dict[str, Dict[str, Any]], files: int = 2,
                  ion_anode: str = "square") -> Dict[str, Any]:
    """The simulated signals as digitizer files (0.5 ns samples from the break-up's clock), and their description."""
    from .. import pulses
    from .._internal.toml import toml_text
    from . import _simulate as demo

    d = description(ion_anode)
    d["files"] = [f"run_{i:03d}.lma" for i in range(files)]
    d["output"] = "tables"
    d["batch_size"] = 256
    cfd = dict(demo._CFD)
    delay = demo._cfd_delay()
    numbers = {}
    for det in ("ion", "electron"):
        d["detectors"][det]["pulses"] = dict(cfd)
        for c, v in d["detectors"][det]["channels"].items():
            numbers[(det, c)] = v["index"] if isinstance(v, dict) else v
    n = len(next(iter(found["ion"].values()))[1]) - 1
    bounds = np.linspace(0, n, files + 1).astype(np.int64)
    rng = np.random.default_rng(7)
    for i in range(files):
        lo, hi = int(bounds[i]), int(bounds[i + 1])
        chans = {}
        for (det, c), number in numbers.items():
            t, o = found[det][c]
            a, b = int(o[lo]), int(o[hi])
            chans[number] = (o[lo:hi + 1] - a, (t[a:b] + delay) / demo._SAMPLE_NS,
                             demo._AMPLITUDE * np.exp(rng.normal(0.0, 0.2, b - a)))
        pulses.simulate_lma(os.path.join(directory, d["files"][i]), chans, 5800, demo._SAMPLE_NS * 1e-9,
                            width=demo._WIDTH, noise=demo._NOISE, gain=demo._GAIN, suppress=4 * demo._NOISE,
                            seed=11 + i, tags=np.arange(lo + 1, hi + 1), threads=2)
    with open(os.path.join(directory, "run.toml"), "w", encoding="utf-8") as f:
        f.write(toml_text(d))
    return d


def simulate_reactions(directory: Union[str, "os.PathLike[str]"], events: int, *, files: int = 2, seed: int = 1,
                       ion_anode: str = "square") -> Tuple[Any, ReactionTruth]:
    """Simulate a two-detector run and write it (LMA files and ``run.toml``) with its description.

    An ion detector (a square anode, or hexagonal with ``ion_anode="hex"``)
    and a hexagonal electron detector at the two ends of one spectrometer
    (5 G); 55 % He -> He+ + e- events (a 5 eV photoelectron line, beta = 1.5
    about z), 35 % D2 -> D+ + D+ + e- + e- (KER 8 eV), 10 % without a
    break-up; 0.3 stray hits per detector and event, 75 % electron
    efficiency; the signals with 0.05 ns jitter, 2 % loss and the dead times.
    The description's reaction channels are "He" and "D2".

    Parameters
    ----------
    directory : path
        Where ``run_NNN.lma`` and ``run.toml`` are written (created if needed).
    events : int
    files : int, default 2
    seed : int, default 1
    ion_anode : {"square", "hex"}

    Returns
    -------
    (ReactionRun, ReactionTruth)
    """
    from ._reactions import load_reactions

    directory = os.fspath(directory)
    os.makedirs(directory, exist_ok=True)
    found, truth = simulate(int(events), seed, noise=0.0, ion_anode=ion_anode)
    write_lma_run(directory, found, files, ion_anode)
    return load_reactions(os.path.join(directory, "run.toml")), truth
