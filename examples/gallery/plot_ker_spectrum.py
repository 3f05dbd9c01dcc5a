"""
Kinetic-energy release of HD+ break-ups
=======================================

A beam of HD+ ions breaks up into H+ and D+. Both ions fly through a
spectrometer onto a detector that reports a time and a position per hit,
together with a few stray hits that belong to no break-up. Nothing in the
hits says which one is the H+ and which the D+.

The analysis gives every hit both interpretations, lets
:func:`~ionarc.coinset.combine` form every pair of hits of an event,
keeps per pair the assignment that conserves momentum best
(:func:`~ionarc.coinset.as_minsqsum`), keeps the pairs whose summed momentum
is nearly zero and removes pairs that reuse a hit
(:func:`~ionarc.coinset.filter_duphits`). The summed kinetic energy of a pair
is the kinetic-energy release (KER) of the break-up. The simulation knows the
true KER of every event, so the measured spectrum can be compared with it.
"""

import math
import random

import matplotlib.pyplot as plt

from ionarc.coinset import as_minsqsum, combine, filter_duphits, zip_to_hits

# %%
# A toy spectrometer
# ------------------
# An ion of mass ``m`` (in u) with momentum ``(px, py, pz)`` (atomic units)
# arrives at ``t = T0 * sqrt(m) - K * pz`` (ns) and at ``x = S * px * t / m``,
# ``y = S * py * t / m`` (mm). Given a mass hypothesis, a hit tells its
# momentum back, and with it its kinetic energy.

T0 = 1000.0  # flight time of a resting proton, ns
K = 4.0  # ns per atomic unit of momentum along the spectrometer axis
S = 1.2e-3  # mm per (a.u. of momentum * ns / u)
AU_MASS = 1822.888  # electron masses per u
HARTREE = 27.211  # eV
MASSES = {"H+": 1.00728, "D+": 2.01355}
MU = MASSES["H+"] * MASSES["D+"] / (MASSES["H+"] + MASSES["D+"])


def detect(p, m, rng):
    px, py, pz = p
    t = T0 * math.sqrt(m) - K * pz + rng.gauss(0.0, 0.8)
    x = S * px * t / m + rng.gauss(0.0, 0.25)
    y = S * py * t / m + rng.gauss(0.0, 0.25)
    return t, x, y


def hypothesis(t, x, y, m):
    """Momentum and kinetic energy (eV) of a hit under the mass ``m``."""
    pz = (T0 * math.sqrt(m) - t) / K
    px, py = x * m / (S * t), y * m / (S * t)
    ke = (px * px + py * py + pz * pz) / (2.0 * m * AU_MASS) * HARTREE
    return {"pz": pz, "px": px, "py": py, "ke": ke}


# %%
# Simulated events
# ----------------
# Two break-up channels with a KER near 3.2 eV and 6.0 eV. The momentum of
# each fragment follows from the KER and the reduced mass; the direction is
# isotropic. Each fragment is detected with 90 % probability, and up to three
# stray hits are added to every event.


def simulate(rng):
    ker = rng.gauss(3.2, 0.25) if rng.random() < 0.6 else rng.gauss(6.0, 0.35)
    p = math.sqrt(2.0 * MU * AU_MASS * ker / HARTREE)
    cos = rng.uniform(-1.0, 1.0)
    phi = rng.uniform(0.0, 2.0 * math.pi)
    sin = math.sqrt(1.0 - cos * cos)
    direction = (sin * math.cos(phi), sin * math.sin(phi), cos)
    hits = []
    for name, sign in (("H+", 1.0), ("D+", -1.0)):
        if rng.random() < 0.9:
            momentum = [sign * p * c for c in direction]
            hits.append(detect(momentum, MASSES[name], rng) + (1,))
    for _ in range(rng.randint(0, 3)):
        stray = (rng.uniform(900.0, 1550.0), rng.uniform(-40, 40), rng.uniform(-40, 40))
        hits.append(stray + (0,))
    rng.shuffle(hits)
    return ker, hits


rng = random.Random(2024)
events = [simulate(rng) for _ in range(4000)]

# %%
# The coincidence analysis
# ------------------------
# Hits carry the flag 1 when they are real fragments and 0 when stray. The
# members of a pair keep their own flags, so we can tell afterwards which
# kept pairs were true H+/D+ pairs. :func:`~ionarc.coinset.filter_duphits`
# draws its visiting order at random, so the counts printed below can differ
# by a pair or two from one run to the next.

PAIR_KEYS = {"H+,D+", "D+,H+"}
true_ker, all_ker, found_ker, wrong_ker = [], [], [], []
for ker, event in events:
    true_ker.append(ker)
    if len(event) < 2:
        continue
    t, x, y, flag = zip(*event)
    hits = zip_to_hits(t, x, y, flag)
    for h in hits:
        h["as_"] = {name: hypothesis(h["t"], h["x"], h["y"], m)
                    for name, m in MASSES.items()}
    pairs = as_minsqsum(combine(hits, 2), PAIR_KEYS)
    balanced = []
    for g in pairs:
        (summed,) = g["as_"].values()
        all_ker.append(summed["ke"])
        if math.hypot(summed["px"], summed["py"], summed["pz"]) < 3.0:
            balanced.append(g)
    for g in filter_duphits(balanced):
        (summed,) = g["as_"].values()
        if all(m["flag"] == 1 for m in g["comb"]):
            found_ker.append(summed["ke"])
        else:
            wrong_ker.append(summed["ke"])

print(f"{len(events)} events, {len(all_ker)} pairs of hits, "
      f"{len(found_ker) + len(wrong_ker)} pairs kept, "
      f"{len(wrong_ker)} of them not a true H+/D+ pair")

# %%
# The spectrum
# ------------
# Without the momentum cut, every pair of hits contributes, most of them
# stray hits paired at random (grey). The pairs kept by the cut reproduce
# the two peaks of the simulated KER distribution.

bins = [0.1 * i for i in range(121)]
fig, ax = plt.subplots(figsize=(7, 4))
ax.hist(all_ker, bins=bins, color="0.85", label="every pair, best assignment")
ax.hist(found_ker + wrong_ker, bins=bins, color="C0", alpha=0.85,
        label="pairs with |p_sum| < 3 a.u., no hit shared")
ax.hist(true_ker, bins=bins, histtype="step", color="k", ls="--", lw=1.0,
        label="simulated KER")
ax.set_xlabel("kinetic-energy release (eV)")
ax.set_ylabel("pairs per 0.1 eV")
ax.set_xlim(0, 12)
ax.legend(frameon=False)
fig.tight_layout()
plt.show()
