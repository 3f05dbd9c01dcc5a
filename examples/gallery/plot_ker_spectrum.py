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

import argparse
from pathlib import Path

import matplotlib.pyplot as plt
import numpy as np

from ionarc import spectrometer as sp
from ionarc.coinset import as_minsqsum, combine, filter_duphits

# Run as a script, the figure opens in a window; without a display (a batch
# job, a terminal over ssh) it is saved as a PNG file instead, in the
# directory given with --output (the current one by default).
parser = argparse.ArgumentParser(description="Kinetic-energy release of HD+ break-ups")
parser.add_argument("--output", type=Path, default=Path("."), help="where the figure goes without a display")
output = parser.parse_args().output

# %%
# The spectrometer
# ----------------
# One accelerating field of 30 V/cm over 60 mm brings the ions onto the
# detector (:mod:`ionarc.spectrometer`). An ion's flight time tells its
# momentum along the field, its position the two others, once its mass and
# charge are assumed: the species hypotheses. The time windows of H+ and D+
# overlap, so many hits get both.

spec = sp.Spectrometer((sp.Region(60.0, 30.0),))
H = sp.Species("H+", 1.00728, 1.0, window=(450.0, 1000.0))
D = sp.Species("D+", 2.01355, 1.0, window=(700.0, 1250.0))

# %%
# Simulated events
# ----------------
# Two break-up channels with a KER near 3.2 eV and 6.0 eV, isotropic
# (:func:`~ionarc.spectrometer.two_body_momenta`), each fragment brought to
# the detector by the exact forward model (:func:`~ionarc.spectrometer.forward`)
# with a time resolution of 0.8 ns and a position resolution of 0.25 mm. Each
# fragment is detected with 90 % probability, and up to three stray hits are
# added to every event. The hits carry the flag 1 when they are real
# fragments and 0 when stray.

rng = np.random.default_rng(2024)
n = 4000
true_ker = np.where(rng.random(n) < 0.6, rng.normal(3.2, 0.25, n), rng.normal(6.0, 0.35, n))
p_h, p_d = sp.two_body_momenta(H, D, true_ker, n, seed=rng)


def detect(species, p):
    t, x, y = sp.forward(spec, species, *p.T)
    return t + rng.normal(0.0, 0.8, n), x + rng.normal(0.0, 0.25, n), y + rng.normal(0.0, 0.25, n)


fragments = [detect(H, p_h), detect(D, p_d)]
events = []
for i in range(n):
    hits = [{"t": t[i], "x": x[i], "y": y[i], "flag": 1} for t, x, y in fragments if rng.random() < 0.9]
    for _ in range(rng.integers(0, 4)):
        hits.append({"t": rng.uniform(450.0, 1250.0), "x": rng.uniform(-40, 40), "y": rng.uniform(-40, 40),
                     "flag": 0})
    rng.shuffle(hits)
    events.append(hits)

# %%
# The hypotheses
# --------------
# :func:`~ionarc.spectrometer.attach_dicts` gives every hit its momenta
# (atomic units) and kinetic energy (eV) under each species whose window it
# falls in, in the dict form of :mod:`ionarc.coinset`.

events = sp.attach_dicts(events, spec, (H, D))
print("a hit:", {k: v for k, v in events[0][0].items() if k != "as_"})
print("its hypotheses:", {name: round(h["ke"], 3) for name, h in events[0][0]["as_"].items()}, "(eV)")

# %%
# The coincidence analysis
# ------------------------
# The members of a pair keep their own flags, so we can tell afterwards which
# kept pairs were true H+/D+ pairs. :func:`~ionarc.coinset.filter_duphits`
# draws its visiting order at random, so the counts printed below can differ
# by a pair or two from one run to the next.

PAIR_KEYS = {"H+,D+", "D+,H+"}
all_ker, found_ker, wrong_ker = [], [], []
for hits in events:
    if len(hits) < 2:
        continue
    pairs = as_minsqsum(combine(hits, 2), PAIR_KEYS)
    balanced = []
    for g in pairs:
        (summed,) = g["as_"].values()
        all_ker.append(summed["ke"])
        if np.hypot(np.hypot(summed["px"], summed["py"]), summed["pz"]) < 3.0:
            balanced.append(g)
    for g in filter_duphits(balanced):
        (summed,) = g["as_"].values()
        if all(m["flag"] == 1 for m in g["comb"]):
            found_ker.append(summed["ke"])
        else:
            wrong_ker.append(summed["ke"])

print(f"{n} events, {len(all_ker)} pairs of hits, "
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
if plt.get_backend().lower() == "agg":  # no display
    output.mkdir(parents=True, exist_ok=True)
    fig.savefig(output / "plot_ker_spectrum.png")
else:
    plt.show()
