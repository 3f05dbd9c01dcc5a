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

import math
import random

import matplotlib.pyplot as plt

from ionarc.coinset import as_minsqsum, combine, zip_to_hits

# %%
# The toy spectrometer and the events
# -----------------------------------
# The same model as in the kinetic-energy-release example: ``t = T0 *
# sqrt(m) - K * pz``, ``x = S * px * t / m``, ``y = S * py * t / m``, with a
# time resolution of 0.8 ns and a position resolution of 0.25 mm.

T0, K, S = 1000.0, 4.0, 1.2e-3
AU_MASS, HARTREE = 1822.888, 27.211
MASSES = {"H+": 1.00728, "D+": 2.01355}
MU = MASSES["H+"] * MASSES["D+"] / (MASSES["H+"] + MASSES["D+"])


def detect(p, m, rng):
    px, py, pz = p
    t = T0 * math.sqrt(m) - K * pz + rng.gauss(0.0, 0.8)
    x = S * px * t / m + rng.gauss(0.0, 0.25)
    y = S * py * t / m + rng.gauss(0.0, 0.25)
    return t, x, y


def hypothesis(t, x, y, m):
    pz = (T0 * math.sqrt(m) - t) / K
    px, py = x * m / (S * t), y * m / (S * t)
    ke = (px * px + py * py + pz * pz) / (2.0 * m * AU_MASS) * HARTREE
    return {"pz": pz, "px": px, "py": py, "ke": ke}


def simulate(rng):
    ker = rng.gauss(4.5, 0.8)
    p = math.sqrt(2.0 * MU * AU_MASS * ker / HARTREE)
    cos, phi = rng.uniform(-1.0, 1.0), rng.uniform(0.0, 2.0 * math.pi)
    sin = math.sqrt(1.0 - cos * cos)
    direction = (sin * math.cos(phi), sin * math.sin(phi), cos)
    hits = [detect([p * c for c in direction], MASSES["H+"], rng) + (1,),
            detect([-p * c for c in direction], MASSES["D+"], rng) + (1,)]
    for _ in range(rng.randint(1, 3)):
        stray = (rng.uniform(900.0, 1550.0), rng.uniform(-40, 40), rng.uniform(-40, 40))
        hits.append(stray + (0,))
    return hits


rng = random.Random(7)
events = [simulate(rng) for _ in range(3000)]

# %%
# Every pair, best assignment
# ---------------------------
# No cut is applied here: every pair of hits of an event is kept with the
# assignment (H+,D+ or D+,H+) whose momentum sum is smallest.

true_sums, random_sums = [], []
for event in events:
    hits = zip_to_hits(*zip(*event))
    for h in hits:
        h["as_"] = {name: hypothesis(h["t"], h["x"], h["y"], m)
                    for name, m in MASSES.items()}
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
plt.show()
