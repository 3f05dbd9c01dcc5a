"""
Momentum-sum check
==================

When a molecular ion breaks into two fragments and nothing else, the
fragments fly apart with opposite momenta: the momentum sum of a true pair
is zero up to the detector's resolution. A pair made of unrelated hits has
no reason to balance. Plotting the momentum sum of every pair of hits is
therefore the first check of a coincidence analysis: a narrow peak at zero
says that the spectrometer's calibration (the conversion of times and
positions into momenta) is right, and its width tells where to cut.

This example simulates HD+ → H+ + D+ break-ups among stray hits, forms every
pair of hits with :func:`~ionarc.coinset.combine`, keeps per pair the
assignment with the smallest momentum sum
(:func:`~ionarc.coinset.as_minsqsum`) and compares the sums of the true
pairs with those of pairs that contain a stray hit.
"""

import argparse
import math
from pathlib import Path

import matplotlib.pyplot as plt
import numpy as np

from ionarc import spectrometer as sp
from ionarc.coinset import as_minsqsum, combine

# Run as a script, the figure opens in a window; without a display (a batch
# job, a terminal over ssh) it is saved as a PNG file instead, in the
# directory given with --output (the current one by default).
parser = argparse.ArgumentParser(description="Momentum-sum check")
parser.add_argument("--output", type=Path, default=Path("."), help="where the figure goes without a display")
output = parser.parse_args().output

# %%
# The spectrometer and the events
# -------------------------------
# The same spectrometer as in the kinetic-energy-release example (one
# accelerating field of 30 V/cm over 60 mm, :mod:`ionarc.spectrometer`),
# a time resolution of 0.8 ns and a position resolution of 0.25 mm. Every
# event holds both fragments of one break-up and one to three stray hits
# (flag 1: a fragment, 0: stray).

spec = sp.Spectrometer((sp.Region(60.0, 30.0),))
H = sp.Species("H+", 1.00728, 1.0, window=(450.0, 1000.0))
D = sp.Species("D+", 2.01355, 1.0, window=(700.0, 1250.0))

rng = np.random.default_rng(7)
n = 3000
p_h, p_d = sp.two_body_momenta(H, D, rng.normal(4.5, 0.8, n).clip(0.0), n, seed=rng)


def detect(species, p):
    t, x, y = sp.forward(spec, species, *p.T)
    return t + rng.normal(0.0, 0.8, n), x + rng.normal(0.0, 0.25, n), y + rng.normal(0.0, 0.25, n)


fragments = [detect(H, p_h), detect(D, p_d)]
events = []
for i in range(n):
    hits = [{"t": t[i], "x": x[i], "y": y[i], "flag": 1} for t, x, y in fragments]
    for _ in range(rng.integers(1, 4)):
        hits.append({"t": rng.uniform(450.0, 1250.0), "x": rng.uniform(-40, 40), "y": rng.uniform(-40, 40),
                     "flag": 0})
    events.append(hits)

# Momenta and kinetic energy of every hit under each species, for coinset.
events = sp.attach_dicts(events, spec, (H, D))

# %%
# Every pair, best assignment
# ---------------------------
# No cut is applied here: every pair of hits of an event is kept with the
# assignment (H+,D+ or D+,H+) whose momentum sum is smallest.

true_sums, random_sums = [], []
for hits in events:
    for g in as_minsqsum(combine(hits, 2), {"H+,D+", "D+,H+"}):
        (summed,) = g["as_"].values()
        p = (summed["px"], summed["py"], summed["pz"])
        true_pair = all(m["flag"] == 1 for m in g["comb"])
        (true_sums if true_pair else random_sums).append(p)

rms = [math.sqrt(sum(p[i] ** 2 for p in true_sums) / len(true_sums))
       for i in range(3)]
print(f"{len(true_sums)} true pairs, {len(random_sums)} random pairs")
print("rms momentum sum of true pairs (px, py, pz):",
      ", ".join(f"{s:.2f}" for s in rms))

# %%
# The true pairs form a narrow peak at zero in every component; the random
# pairs spread far beyond the frame. A cut on the length of the momentum sum
# at a few times the peak's width keeps nearly all true pairs and few random
# ones.

fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(10, 4.2))
bins = [-8 + 0.2 * i for i in range(81)]
ax1.hist([p[2] for p in random_sums], bins=bins, color="C1", alpha=0.7,
         label="random pairs")
ax1.hist([p[2] for p in true_sums], bins=bins, histtype="step", color="C0",
         lw=1.5, label="true pairs")
ax1.set_xlabel("momentum sum along z, $p_{z,1} + p_{z,2}$ (a.u.)")
ax1.set_ylabel("pairs per 0.2 a.u.")
ax1.legend(frameon=False)

ax2.plot([p[0] for p in random_sums], [p[2] for p in random_sums], ".", ms=3,
         color="C1", alpha=0.5, label="random pairs")
ax2.plot([p[0] for p in true_sums], [p[2] for p in true_sums], ".", ms=2,
         color="C0", alpha=0.4, label="true pairs")
ax2.add_patch(plt.Circle((0, 0), 3.0, fill=False, ls="--", color="k", lw=1))
ax2.annotate("|p_sum| = 3 a.u.", (2.1, 2.1), xytext=(2.0, 5.6), fontsize=9,
             bbox={"facecolor": "white", "edgecolor": "none", "pad": 1},
             arrowprops={"arrowstyle": "-", "color": "k", "lw": 0.8,
                         "shrinkA": 2})
ax2.set_xlim(-8, 8)
ax2.set_ylim(-8, 8)
ax2.set_aspect("equal")
ax2.set_xlabel("momentum sum along x (a.u.)")
ax2.set_ylabel("momentum sum along z (a.u.)")
ax2.legend(framealpha=0.9, markerscale=4, loc="lower right")
fig.tight_layout()
if plt.get_backend().lower() == "agg":  # no display
    output.mkdir(parents=True, exist_ok=True)
    fig.savefig(output / "plot_momentum_sum.png")
else:
    plt.show()
