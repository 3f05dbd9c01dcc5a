"""ionarc demo: from detector waveforms to coincident ion pairs.

HD+ ions break up into H+ and D+; both fragments fly to a position-sensitive
detector: a microchannel plate (MCP) whose pulse gives the arrival time, and a
delay-line anode whose two ends per direction give the position from the
difference of their pulse times.  The demo

1. simulates the break-ups (with stray hits) and the five digitizer channels
   that record them, and writes the run to an LMA file (``ionarc.pulses``,
   ``ionarc.lma``);
2. reads the file back in batches of events (``ionarc.lma.iterate``) and finds
   the pulses with the constant-fraction discriminator
   (``ionarc.pulses.find_pulses``);
3. turns the pulse times into hits (t, x, y), gives each hit an H+ and a D+
   momentum hypothesis, and finds the momentum-conserving pairs
   (``ionarc.coinset``: ``zip_to_hits``, ``combine``, ``as_minsqsum``,
   ``filter_duphits``);
4. prints a summary and, if matplotlib is installed, draws a waveform with its
   CFD signal and the kinetic-energy release of the pairs found.

Run with ``python examples/demo.py [--events N] [--output DIR] [--keep DIR]``;
``--keep DIR`` keeps the LMA file of the run (``DIR/run.lma``) to go on with.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import tempfile
import time

import numpy as np

# --- A toy spectrometer -------------------------------------------------------
# An ion of mass m (in u) and momentum p (atomic units) arrives after
#   t = T0 * sqrt(m) * (1 - pz / (m * V)),  at  x = K * px / m * t,  y = K * py / m * t,
# so that, given a mass hypothesis, a hit (t, x, y) tells the momentum back.
T0 = 1000.0  # flight time of a resting proton, ns
V = 50.0  # momentum scale of the extraction, a.u. per u
K = 0.002  # position scale, mm per (a.u. / u * ns)
MASSES = {"H+": 1.0, "D+": 2.0}
ELECTRON_MASSES_PER_U = 1822.888
HARTREE_EV = 27.2114

# --- The detector -------------------------------------------------------------
# Signals run along the delay line at SPEED mm/ns from the hit to both ends
# HALF_LENGTH mm away at most, so the two end times always sum to TIME_SUM.
SPEED = 1.0  # mm/ns
HALF_LENGTH = 50.0  # mm
TIME_SUM = 2 * HALF_LENGTH / SPEED  # ns
WINDOW_START = 500.0  # ns after the break-up, first sample
SAMPLE = 0.5  # ns
NSAMPLES = 2600  # 1.3 us
CHANNELS = {0: "mcp", 1: "x1", 2: "x2", 3: "y1", 4: "y2"}
MCP_SHAPE = dict(shape="lognormal", width=4.0)  # FWHM 2 ns
ANODE_SHAPE = dict(shape="lognormal", width=5.0)  # FWHM 2.5 ns
NOISE = 2.0  # mV RMS
GAIN = 0.25  # mV per digitizer count
THRESHOLD = 5 * NOISE  # mV
CFD = dict(fraction=0.5, delay=3, dead_time=5.0, baseline=None)  # ns; LMA data come calibrated


def momentum(t: float, x: float, y: float, m: float) -> dict:
    """Momentum (a.u.) and kinetic energy (eV) of an ion of mass m at hit (t, x, y)."""
    pz = m * V * (1.0 - t / (T0 * math.sqrt(m)))
    px, py = m * x / (K * t), m * y / (K * t)
    ke = (px * px + py * py + pz * pz) / (2.0 * m * ELECTRON_MASSES_PER_U) * HARTREE_EV
    return {"pz": pz, "px": px, "py": py, "ke": ke}


def detect(p: np.ndarray, m: float) -> np.ndarray:
    """Hits (t, x, y) of ions of mass m with momenta p (rows px, py, pz)."""
    t = T0 * math.sqrt(m) * (1.0 - p[:, 2] / (m * V))
    return np.stack([t, K * p[:, 0] / m * t, K * p[:, 1] / m * t], axis=1)


def simulate_breakups(n: int, rng: np.random.Generator):
    """True hits of n events: the H+ and D+ fragments and 0 to 3 stray hits each."""
    # Two break-up channels, of about 1.2 eV and 3.5 eV kinetic-energy release.
    ker = np.where(rng.random(n) < 0.4, rng.normal(1.2, 0.1, n), rng.normal(3.5, 0.2, n))
    mu = MASSES["H+"] * MASSES["D+"] / (MASSES["H+"] + MASSES["D+"]) * ELECTRON_MASSES_PER_U
    p_rel = np.sqrt(2.0 * mu * ker / HARTREE_EV)
    cos, phi = rng.uniform(-1.0, 1.0, n), rng.uniform(0.0, 2.0 * math.pi, n)
    sin = np.sqrt(1.0 - cos**2)
    direction = np.stack([sin * np.cos(phi), sin * np.sin(phi), cos], axis=1)
    p_ion = rng.normal(0.0, 0.3, (n, 3))  # thermal motion of the HD+ ion
    p_h = p_ion / 3.0 + p_rel[:, None] * direction
    p_d = 2.0 * p_ion / 3.0 - p_rel[:, None] * direction
    fragments = np.stack([detect(p_h, MASSES["H+"]), detect(p_d, MASSES["D+"])], axis=1)
    strays = [np.stack([rng.uniform(650.0, 1650.0, k), rng.uniform(-35.0, 35.0, k),
                        rng.uniform(-35.0, 35.0, k)], axis=1) for k in rng.integers(0, 4, n)]
    return fragments, strays, ker


def channel_times(hits: np.ndarray) -> dict:
    """Per channel, the true pulse times (ns) of the hits (t, x, y)."""
    t, x, y = hits[:, 0], hits[:, 1], hits[:, 2]
    return {0: t, 1: t + (HALF_LENGTH + x) / SPEED, 2: t + (HALF_LENGTH - x) / SPEED,
            3: t + (HALF_LENGTH + y) / SPEED, 4: t + (HALF_LENGTH - y) / SPEED}


def record(all_hits, rng: np.random.Generator, batch: int = 200):
    """Digitizer channels of every event, in batches of mappings channel -> block (mV)."""
    from ionarc.pulses import simulate

    for first in range(0, len(all_hits), batch):
        events = all_hits[first:first + batch]
        times = [channel_times(h) for h in events]
        block = {}
        for ch in CHANNELS:
            samples = [(tt[ch] - WINDOW_START) / SAMPLE for tt in times]
            amps = [100.0 * np.exp(rng.normal(0.0, 0.4, len(s))) * (1.0 if ch == 0 else 0.6) for s in samples]
            shape = MCP_SHAPE if ch == 0 else ANODE_SHAPE
            block[ch] = simulate(samples, amps, NSAMPLES, noise=NOISE, rng=rng, **shape)
        yield block


def cfd_offset(shape: dict) -> float:
    """How far (ns) the CFD time of a pulse of this shape lies from its peak."""
    from ionarc.pulses import find_pulses, simulate

    peaks = 100.0 + np.linspace(0.0, 1.0, 16, endpoint=False)
    found = find_pulses(simulate(peaks[:, None], 100.0, 200, **shape), SAMPLE, THRESHOLD, **CFD)
    return float(np.mean(found.time - peaks * SAMPLE))


def read_pulses(path: str, batch_size: int = 250):
    """Pulses of every channel, event by event, read back in batches of events.

    Returns ({channel: [pulses of event 0, ...]}, the MCP waveforms of the
    first batch, sample interval in ns).
    """
    from ionarc import lma
    from ionarc.pulses import find_pulses

    pulses = {ch: [] for ch in CHANNELS}
    dt = lma.header(path)["sample_interval"] * 1e9
    first = None
    # Each batch holds one (events, samples) block per channel, all searched in one call.
    for batch in lma.iterate(path, step_size=batch_size):
        if first is None:
            first = batch["channel0"]
        found = find_pulses(batch, dt, THRESHOLD, **CFD)
        for ch in CHANNELS:
            pulses[ch].extend(found[f"channel{ch}"])
    return pulses, first, dt


def best_pair(t: float, a: np.ndarray, b: np.ndarray, time_sum: float):
    """Position (mm) from the end times a, b of one direction whose sum fits the hit at t."""
    if not len(a) or not len(b):
        return None
    miss = np.abs(a[:, None] + b[None, :] - 2.0 * t - time_sum)
    i, j = np.unravel_index(np.argmin(miss), miss.shape)
    position = (a[i] - b[j]) * SPEED / 2.0
    if miss[i, j] > 2.0 or abs(position) > HALF_LENGTH:
        return None
    return position


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--events", type=int, default=1000, help="number of break-ups (default 1000)")
    parser.add_argument("--output", default="ionarc-demo", help="directory for the pictures (default ./ionarc-demo)")
    parser.add_argument("--keep", metavar="DIR", default=None,
                        help="keep the simulated run as DIR/run.lma (default: written to a temporary directory "
                             "and deleted)")
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args(argv)
    if args.events < 10:
        parser.error("--events must be at least 10")

    from ionarc.coinset import as_minsqsum, combine, filter_duphits, zip_to_hits
    from ionarc.pulses import write_lma

    rng = np.random.default_rng(args.seed)
    fragments, strays, true_ker = simulate_breakups(args.events, rng)
    all_hits = [np.concatenate([f, s]) for f, s in zip(fragments, strays)]
    nstray = sum(len(s) for s in strays)
    print("ionarc demo: HD+ -> H+ + D+ break-ups on an MCP with a delay-line anode")
    print(f"  simulated {args.events} events: {2 * args.events} fragment hits and {nstray} stray hits, "
          f"{len(CHANNELS)} channels x {NSAMPLES} samples of {SAMPLE:g} ns, noise {NOISE:g} mV RMS")

    with tempfile.TemporaryDirectory() as tmp:
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
        path = os.path.join(args.keep or tmp, "run.lma")
        start = time.perf_counter()
        # Stored as int16 counts of GAIN mV on a baseline of 100 counts, only
        # the stretches beyond 4 noise RMS (and 6 samples around them).
        write_lma(path, record(all_hits, rng), SAMPLE * 1e-9, gain=GAIN, baseline=100,
                  suppress=4 * NOISE, margin=6)
        print(f"  wrote the run to an LMA file: {os.path.getsize(path) / 1e6:.1f} MB "
              f"(zero-suppressed) in {time.perf_counter() - start:.1f} s")

        start = time.perf_counter()
        pulses, first_mcp, dt = read_pulses(path)
        npulses = sum(len(p.time) for ch in CHANNELS for p in pulses[ch])
        print(f"  read it back and found {npulses} pulses in {time.perf_counter() - start:.2f} s")
    if args.keep:
        print(f"  the run is kept in {path} (events tagged 1 to {args.events}; channels 0 to 4: MCP, x1, x2, "
              f"y1, y2; read it with ionarc.lma.iterate or ionarc.lma.read)")

    # Pulse times to hits: the MCP gives t, the anode ends give x and y.
    mcp_offset, anode_offset = cfd_offset(MCP_SHAPE), cfd_offset(ANODE_SHAPE)
    time_sum = TIME_SUM + 2.0 * (anode_offset - mcp_offset)
    t_err, x_err, nhits, nmissed = [], [], 0, 0
    found_pairs = true_pairs = 0
    kept_pairs, kept_ker = 0, []
    white_list = {"H+,D+", "D+,H+"}
    for i in range(args.events):
        tm, x1, x2, y1, y2 = (WINDOW_START + pulses[ch][i].time for ch in CHANNELS)
        ts, xs, ys = [], [], []
        for t in tm:
            x, y = best_pair(t, x1, x2, time_sum), best_pair(t, y1, y2, time_sum)
            if x is not None and y is not None:
                ts.append(t - mcp_offset)
                xs.append(x)
                ys.append(y)
        truth = fragments[i]
        # Flag the hits that are one of the two fragments (to check the result).
        flags = []
        for t, x in zip(ts, xs):
            d = np.abs(truth[:, 0] - t)
            j = int(np.argmin(d))
            flags.append(int(d[j] < 0.5))
            if flags[-1]:
                t_err.append(t - truth[j, 0])
                x_err.append(x - truth[j, 1])
        nhits += len(ts)
        nmissed += 2 - sum(flags)

        hits = zip_to_hits(ts, xs, ys, flags)
        for h in hits:  # every hit could be either ion
            h["as_"] = {name: momentum(h["t"], h["x"], h["y"], m) for name, m in MASSES.items()}
        # Every pair, the mass assignment that conserves momentum best, then
        # only the pairs that nearly do; no hit used twice.
        pairs = as_minsqsum(combine(hits, 2), white_list)
        good = [g for g in pairs
                if sum(v * v for k, v in next(iter(g["as_"].values())).items() if k != "ke") < 2.0**2]
        found_pairs += len(good)
        true_pairs += sum(all(m["flag"] == 1 for m in g["comb"]) for g in good)
        for g in filter_duphits(good):
            kept_pairs += 1
            kept_ker.append(next(iter(g["as_"].values()))["ke"])

    x_err = np.abs(x_err)
    wrong = np.count_nonzero(x_err > 1.0)  # an anode end paired with another hit's pulse
    print(f"  {nhits} hits from the pulse times; {2 * args.events - nmissed} of the {2 * args.events} "
          f"fragments among them (the others overlap another pulse within a few ns)")
    print(f"  hit time error {1e3 * np.sqrt(np.mean(np.square(t_err))):.0f} ps RMS, x error "
          f"{1e3 * np.sqrt(np.mean(np.square(x_err[x_err <= 1.0]))):.0f} um RMS "
          f"({wrong} hits with a wrong anode pairing)")
    print(f"  coinset: {found_pairs} momentum-conserving H+/D+ pairs found, {true_pairs} of them "
          f"the true break-up pair ({100.0 * true_pairs / max(found_pairs, 1):.1f}%)")
    ker = np.asarray(kept_ker)
    print(f"  filter_duphits kept {kept_pairs} pairs sharing no hit; kinetic-energy release "
          f"{np.mean(ker[ker < 2.3]):.2f} eV ({np.count_nonzero(ker < 2.3)} pairs) and "
          f"{np.mean(ker[ker >= 2.3]):.2f} eV ({np.count_nonzero(ker >= 2.3)} pairs)")
    print("  (filter_duphits picks at random among pairs that share a hit, so its figures may "
          "change from run to run; the counts above it do not)")

    # The picture's event: the first with stray hits whose MCP pulses are all found apart.
    picture = next((i for i in range(len(first_mcp)) if len(strays[i]) >= 2
                    and len(pulses[0][i].time) == 2 + len(strays[i])), 0)
    draw(args.output, first_mcp[picture], dt, mcp_offset, fragments[picture], strays[picture], ker, true_ker,
         args.events)
    return 0


def draw(output: str, wave: np.ndarray, dt: float, mcp_offset: float, fragments: np.ndarray, strays: np.ndarray,
         ker: np.ndarray, true_ker: np.ndarray, nevents: int) -> None:
    """Save the pictures, if matplotlib is there."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("  pictures skipped: matplotlib is not installed (pip install \".[plot]\")")
        return
    from ionarc.pulses import find_pulses

    os.makedirs(output, exist_ok=True)
    found = find_pulses(wave, dt, THRESHOLD, **CFD)[0]
    u = -wave  # the pulses, made positive
    d, f = CFD["delay"], CFD["fraction"]
    cfd = np.full_like(u, np.nan)
    cfd[d:] = f * u[d:] - u[:-d]
    t = WINDOW_START + dt * np.arange(len(u))
    cfd_times = WINDOW_START + found.time
    hit_times = cfd_times - mcp_offset  # the hit times of the analysis
    # What each pulse is: the hit it comes from (true times, within 1 ns).
    truth = [(ft, name) for ft, name in zip(fragments[:, 0], ("H+", "D+"))] + [(st, "stray") for st in strays[:, 0]]
    names = []
    for ht in hit_times:
        tt, name = min(truth, key=lambda x: abs(x[0] - ht))
        names.append(name if abs(tt - ht) < 1.0 else "?")

    fig, axes = plt.subplots(2, 1, figsize=(9, 7), constrained_layout=True)
    ax = axes[0]
    ax.plot(t, u, color="tab:blue", lw=1, label="MCP signal (inverted)")
    ax.plot(t, cfd, color="tab:orange", lw=0.8, alpha=0.8,
            label=f"CFD signal: {f:g} x signal - signal {d} samples ({d * dt:g} ns) earlier")
    ax.axhline(THRESHOLD, color="gray", ls="--", lw=1, label=f"threshold {THRESHOLD:g} mV")
    ax.axhline(0.0, color="black", lw=0.5)
    top = np.nanmax(u)
    ax.plot(cfd_times, np.full(len(cfd_times), -0.12 * top), "^", color="tab:red", ms=7,
            label="pulse found: its CFD time")
    for ct, name in zip(cfd_times, names):
        peak = np.max(u[np.abs(t - ct) < 4.0])
        colour = "tab:green" if name in ("H+", "D+") else "0.35"
        ax.annotate(name if name != "stray" else "stray hit", (ct, peak), xytext=(0, 6), textcoords="offset points",
                    ha="center", fontsize=9, color=colour, fontweight="bold" if colour != "0.35" else "normal")
    ax.set_xlim(cfd_times[0] - 40.0, cfd_times[-1] + 40.0)
    ax.set_ylim(-0.25 * top, 1.2 * top)
    ax.set_xlabel("time after the break-up (ns)")
    ax.set_ylabel("mV")
    # The legend between the pulses (the first is 40 ns from the left edge).
    ax.legend(loc="center left", bbox_to_anchor=(0.12, 0.62), fontsize=8)
    nstray = sum(n == "stray" for n in names)
    ax.set_title(f"one event's MCP channel: {len(found.time)} pulses found, the H+ and D+ of the break-up "
                 f"and {nstray} stray hits", fontsize=10)

    # Zoom on the H+ pulse (the lighter fragment arrives first).
    ax = axes[1]
    k = names.index("H+") if "H+" in names else 0
    ct, ht = cfd_times[k], hit_times[k]
    style = dict(lw=1, ms=4, marker=".")
    ax.plot(t, u, color="tab:blue", label="MCP signal (inverted), one dot per sample", **style)
    ax.plot(t, cfd, color="tab:orange", label="CFD signal", **style)
    ax.axhline(THRESHOLD, color="gray", ls="--", lw=1)
    ax.axhline(0.0, color="black", lw=0.5)
    ax.plot([ct + d * dt], [0.0], "x", color="tab:red", ms=9, mew=2, label="CFD zero crossing")
    ax.axvline(ct, color="tab:red", lw=1.2, label=f"CFD time: the zero crossing less the delay ({d * dt:g} ns)")
    ax.axvline(ht, color="tab:green", lw=1.2, ls="--",
               label=f"hit time of the analysis = CFD time - the pulse shape's offset ({mcp_offset:+.2f} ns)")
    ax.set_xlim(min(ct, ht) - 3.0, max(ct, ht) + 7.0)
    ax.set_xlabel("time after the break-up (ns)")
    ax.set_ylabel("mV")
    ax.legend(loc="upper right", fontsize=8)
    ax.set_title(f"the H+ pulse up close: the hit time (true time {fragments[0, 0]:.2f} ns) is where "
                 f"its peak is", fontsize=10)
    waveform_png = os.path.join(output, "waveform.png")
    fig.savefig(waveform_png, dpi=110)
    plt.close(fig)

    fig, ax = plt.subplots(figsize=(7, 4.5), constrained_layout=True)
    bins = np.linspace(0.0, 5.0, 101)
    ax.hist(true_ker, bins=bins, histtype="step", color="gray", label=f"simulated break-ups ({nevents})")
    ax.hist(ker, bins=bins, histtype="stepfilled", alpha=0.6, color="tab:blue",
            label=f"pairs found from the waveforms ({len(ker)})")
    ax.set_xlabel("kinetic-energy release (eV)")
    ax.set_ylabel("pairs per 0.05 eV")
    ax.set_title(f"HD+ -> H+ + D+: {nevents} break-ups simulated, {len(ker)} pairs found", fontsize=10)
    ax.legend(fontsize=8)
    ker_png = os.path.join(output, "ker.png")
    fig.savefig(ker_png, dpi=110)
    plt.close(fig)
    print(f"  pictures written: {waveform_png}, {ker_png}")


if __name__ == "__main__":
    sys.exit(main())
