"""ionarc demo: a short coincidence analysis on events made up here.

Run with ``python examples/demo.py``; it needs nothing but the installed package.
"""

from __future__ import annotations

import random


# A toy spectrometer: an ion of mass m (in u) and momentum p arrives after
#   t = T0 * sqrt(m) * (1 - pz / (m * V)),  at  x = px / m * t,  y = py / m * t,
# so that, given a mass hypothesis, a hit (t, x, y) tells the momentum back.
T0 = 1000.0  # flight time of a resting proton, ns
V = 50.0  # momentum scale of the extraction, a.u. per u
MASSES = {"H+": 1.0, "D+": 2.0}


def momentum(t: float, x: float, y: float, m: float) -> dict:
    return {
        "pz": m * V * (1.0 - t / (T0 * m**0.5)),
        "px": m * x / t,
        "py": m * y / t,
        "ke": 0.0,
    }


def detect(p: tuple, m: float) -> tuple:
    px, py, pz = p
    t = T0 * m**0.5 * (1.0 - pz / (m * V))
    return t, px / m * t, py / m * t


def simulate_event(rng: random.Random) -> tuple:
    """One HD+ -> H+ + D+ break-up (back-to-back momenta) among stray hits."""
    p = (rng.gauss(0, 5), rng.gauss(0, 5), rng.gauss(0, 5))
    fragments = [detect(p, MASSES["H+"]), detect(tuple(-c for c in p), MASSES["D+"])]
    noise = [(rng.uniform(800, 1600), rng.uniform(-40, 40), rng.uniform(-40, 40))
             for _ in range(rng.randint(0, 3))]
    return fragments, noise


def coinset_demo(nevents: int = 2000, seed: int = 7) -> None:
    """Find the H+/D+ pair of each simulated event with ionarc.coinset."""
    from ionarc.coinset import as_minsqsum, combine, filter_duphits, zip_to_hits

    rng = random.Random(seed)
    found = right = 0
    for _ in range(nevents):
        fragments, noise = simulate_event(rng)
        t, x, y = zip(*(fragments + noise))
        hits = zip_to_hits(t, x, y, [1] * len(fragments) + [0] * len(noise))
        for h in hits:  # every hit could be either ion
            h["as_"] = {name: momentum(h["t"], h["x"], h["y"], m) for name, m in MASSES.items()}
        # every pair, the mass assignment that conserves momentum best, then
        # only pairs that nearly do, no hit used twice
        pairs = as_minsqsum(combine(hits, 2), {"H+,D+", "D+,H+"})
        good = [g for g in pairs if sum(v * v for k, v in next(iter(g["as_"].values())).items()
                                        if k != "ke") < 1.0]
        for g in filter_duphits(good):
            found += 1
            right += g.get("flag") == 1 and all(m["flag"] == 1 for m in g["comb"])
    print(f"coinset: {nevents} simulated events, {found} momentum-conserving H+/D+ pairs found, "
          f"{right} of them the true break-up pair ({100.0 * right / max(found, 1):.1f}%)")


def lma_demo(nevents: int = 5, seed: int = 11) -> None:
    """Write a small LMA run and read it back with ionarc.wavedeck."""
    import os
    import tempfile

    import numpy as np

    from ionarc.lma import LmaChannel, LmaWriter, zero_suppress
    from ionarc.wavedeck import LmaReader

    # Three digitizer channels (0, 2 and 5) of 128 samples at 1 ns, baseline
    # 200 counts, 0.5 mV per count; each pulse is a Gaussian bump on noise and
    # only the stretches above threshold are stored, as a digitizer would.
    rng = np.random.default_rng(seed)
    baseline, nsamples = 200, 128
    chans = [LmaChannel(c, gain=0.5, baseline=baseline, fullscale=4095) for c in (0, 2, 5)]
    t = np.arange(nsamples)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "run.lma")
        with LmaWriter(path, chans, nsamples, sample_interval=1e-9, digitizer_channels=8) as w:
            for tag in range(1, nevents + 1):
                pulses = {}
                for ch in (0, 2, 5):
                    raw = baseline + rng.normal(0.0, 2.0, nsamples)
                    t0, amp = rng.uniform(20, 100), rng.uniform(100, 1500)
                    raw += amp * np.exp(-0.5 * ((t - t0) / 3.0) ** 2)
                    pulses[ch] = zero_suppress(np.round(raw).astype(np.int16), baseline, 10, margin=2)
                w.write_event(tag, pulses)

        with LmaReader(path) as reader:
            print(f"wavedeck: {reader!r}, {os.path.getsize(path)} bytes")
            print(f"  channels {reader.channels}, {reader.nsamples} samples of "
                  f"{reader.sample_interval * 1e9:g} ns, events from byte {reader.pos_begin}")
            for event in reader:
                peaks = ", ".join(
                    f"{key} {wave.max():6.1f} mV at {wave.argmax():3d} ns"
                    for key, wave in event.items() if key != "tag"
                )
                print(f"  event {event['tag']}: {peaks}")


def main() -> None:
    coinset_demo()
    lma_demo()


if __name__ == "__main__":
    main()
