"""
From simulated break-ups to a calibrated KER spectrum
======================================================

HD+ ions break up into H+ + D+ in a Wiley-McLaren spectrometer (an
acceleration region and a drift twice as long). Residual-gas ions (H2O+,
N2+, Ar+, Kr+), nearly at rest, land on the same detector, and so do random
stray hits. The apparatus's true t0, field, image centre and jet velocity are
known only to the simulation; the analysis starts from the nominal values and
calibrates them from the data alone:

1. t0 and the field from the peak times of the residual-gas ions
   (:func:`~ionarc.spectrometer.calibrate_tof`),
2. the image centre and the jet velocity from their images
   (:func:`~ionarc.spectrometer.calibrate_image`),
3. a fine-tuning of t0 and the centre on the momentum sum of the H+ + D+
   pairs (:func:`~ionarc.spectrometer.fine_tune`),

and then attaches the hypotheses to every event
(:func:`~ionarc.spectrometer.attach`), picks the best pair per event
(:func:`ionarc.columnar.best_combinations`), cuts on the momentum sum and
histograms the kinetic-energy release, against the simulation's truth.
"""

import argparse
from pathlib import Path

import matplotlib.pyplot as plt
import numpy as np

from ionarc import columnar
from ionarc import spectrometer as sp

# Run as a script, the figure opens in a window; without a display (a batch
# job, a terminal over ssh) it is saved as a PNG file instead, in the
# directory given with --output (the current one by default).
parser = argparse.ArgumentParser(description="From simulated break-ups to a calibrated KER spectrum")
parser.add_argument("--output", type=Path, default=Path("."), help="where the figure goes without a display")
output = parser.parse_args().output

rng = np.random.default_rng(11)

# %%
# The apparatus and the simulated run
# -----------------------------------
# The true spectrometer differs from the nominal one by a few percent in the
# field, a few ns in t0 and a fraction of a mm in the centre.

nominal = sp.Spectrometer((sp.Region(50.0, 30.0), sp.Region(100.0, 0.0)))
truth = nominal.with_fields_scaled(1.03).replace(t0=23.0, centre=(0.8, -0.5), jet=(1.4, 0.0))
H = sp.Species("H+", 1.00728, 1.0, window=(900.0, 1500.0), max_radius=40.0)
D = sp.Species("D+", 2.01355, 1.0, window=(1350.0, 2000.0), max_radius=40.0)
GAS = [sp.Species(n, m, 1.0) for n, m in (("H2O+", 18.0106), ("N2+", 28.0061), ("Ar+", 39.9624), ("Kr+", 83.9115))]

n = 20000
ker_true = np.where(rng.random(n) < 0.6, rng.normal(4.5, 0.25, n), rng.normal(7.5, 0.4, n))
p1, p2 = sp.two_body_momenta(H, D, ker_true, n, seed=rng, thermal=1.0)


def detect(species, p):
    t, x, y = sp.forward(truth, species, *p.T)
    k = len(t)
    return t + rng.normal(0, 0.3, k), x + rng.normal(0, 0.1, k), y + rng.normal(0, 0.1, k)


hit_h, hit_d = detect(H, p1), detect(D, p2)
# residual gas: thermal momenta (a few a.u.), one ion in every other event
gas = {g.name: detect(g, rng.normal(0, 4.0, size=(n // 8, 3))) for g in GAS}
gas_t = np.concatenate([g[0] for g in gas.values()])
stray = (rng.uniform(500, 6000, n), rng.uniform(-40, 40, n), rng.uniform(-40, 40, n))

# Events: the two fragments, a stray hit and (for some) a residual-gas ion.
per_event = [hit_h, hit_d, stray]
t = np.stack([h[0] for h in per_event], axis=1)
x = np.stack([h[1] for h in per_event], axis=1)
y = np.stack([h[2] for h in per_event], axis=1)
events = columnar.zip_to_hits(t.ravel(), x.ravel(), y.ravel(), np.arange(0, 3 * n + 1, 3))

# %%
# Step 1: t0 and the field from the residual-gas peaks
# ----------------------------------------------------
# Each gas peak's centre is the flight time of an ion at rest: the highest
# bin within 6 % of its nominal time, refined by the median of the hits
# within 40 ns of it.

peaks = []
for g in GAS:
    nominal_t = sp.forward(nominal, g, 0.0)[0][0]
    counts, edges = np.histogram(gas_t, bins=200, range=(0.94 * nominal_t, 1.06 * nominal_t))
    top = edges[np.argmax(counts)]
    peaks.append((g, float(np.median(gas_t[np.abs(gas_t - top) < 40.0]))))
tof = sp.calibrate_tof(nominal, peaks)
print("t0 = {t0:.2f} ns, field factor = {field_factor:.4f}".format(**tof.quality["parameters"]),
      "(truth 23.00 ns, 1.0300)")

# %%
# Step 2: the image centre and the jet velocity
# ---------------------------------------------
image = sp.calibrate_image(tof.spectrometer, [(g, *gas[g.name]) for g in GAS])
q = image.quality["parameters"]
print(f"centre = ({q['centre_x']:.3f}, {q['centre_y']:.3f}) mm, jet = ({q['jet_x']:.2f}, {q['jet_y']:.2f}) mm/us",
      "(truth (0.800, -0.500), (1.40, 0.00))")

# %%
# Step 3: fine-tuning on the momentum sum of the pairs
# ----------------------------------------------------
# The H+ + D+ pairs are the best pair of every event whose momentum sum is
# small under the calibration so far.

calibrated = image.spectrometer
best = columnar.best_combinations(sp.attach(events, calibrated, [H, D]), 2, key_white_list={"H+,D+"}, seed=1)
values = sp.combination_values(best)
pairs = best.flatten().field("comb").flatten()
pt, px_, py_ = (pairs.field(f).to_numpy() for f in ("t", "x", "y"))
first, second = slice(0, None, 2), slice(1, None, 2)
sums_before = sp.momentum_sum(best)
good = np.linalg.norm(sums_before, axis=1) < 10
tuned = sp.fine_tune(calibrated, H, D,
                     (pt[first][good], px_[first][good], py_[first][good]),
                     (pt[second][good], px_[second][good], py_[second][good]))
print("fine-tuned:", {k: round(v, 3) for k, v in tuned.quality["parameters"].items()},
      "rms momentum sum", np.round(tuned.quality["width_before"], 2), "->", np.round(tuned.quality["width_after"], 2))

# %%
# The KER spectrum
# ----------------
final = sp.attach(events, tuned.spectrometer, [H, D])
best = columnar.best_combinations(final, 2, key_white_list={"H+,D+"}, seed=1)
psum = sp.momentum_sum(best)
keep = np.linalg.norm(psum, axis=1) < 4.0
ker = sp.ker(best)[keep]
print(f"{keep.sum()} of {n} events pass the momentum-sum cut")
# for comparison: the momentum sum under the nominal description
psum_nominal = sp.momentum_sum(columnar.best_combinations(sp.attach(events, nominal, [H, D]), 2,
                                                          key_white_list={"H+,D+"}, seed=1))

fig, axes = plt.subplots(1, 3, figsize=(11, 3.6))
ax = axes[0]
lo, hi, nbins = 0.9 * peaks[0][1], 1.05 * peaks[-1][1], 400
counts, _, _ = ax.hist(gas_t, bins=nbins, range=(lo, hi), color="0.4")
top = counts.max()
for g, tp in peaks:
    ax.annotate(g.name, (tp, top * 1.04), ha="center", va="bottom", fontsize=8, color="C1")
    ax.plot(tp, top * 1.02, "v", color="C1", ms=4)
ax.set_ylim(0, top * 1.2)
ax.set_xlabel("time of flight (ns)")
ax.set_ylabel(f"ions per {(hi - lo) / nbins:.0f} ns")
ax.set_title("residual gas: peaks for t0 and field", fontsize=9)
ax = axes[1]
h1, _, _ = ax.hist(psum_nominal[:, 0], bins=120, range=(-15, 15), histtype="step", label="nominal description")
h2, _, _ = ax.hist(psum[:, 0], bins=120, range=(-15, 15), histtype="step", label="calibrated")
ax.set_ylim(0, 1.15 * max(h1.max(), h2.max()))
ax.set_xlabel("momentum sum $p_z$ (a.u.)")
ax.set_ylabel("pairs per 0.25 a.u.")
ax.legend(fontsize=8, frameon=False, loc="upper left")
ax.set_title("H+ + D+ momentum sum", fontsize=9)
ax = axes[2]
h1, _, _ = ax.hist(ker_true, bins=100, range=(2, 10), histtype="stepfilled", color="0.85", label="simulated (truth)")
h2, _, _ = ax.hist(ker, bins=100, range=(2, 10), histtype="step", color="C3", label="measured, calibrated")
ax.set_ylim(0, 1.15 * max(h1.max(), h2.max()))
ax.set_xlabel("KER (eV)")
ax.set_ylabel("events per 0.08 eV")
ax.legend(fontsize=8, frameon=False, loc="upper right")
ax.set_title("kinetic-energy release", fontsize=9)
fig.tight_layout()
if plt.get_backend().lower() == "agg":  # no display
    output.mkdir(parents=True, exist_ok=True)
    fig.savefig(output / "plot_spectrometer_calibration.png")
else:
    plt.show()
