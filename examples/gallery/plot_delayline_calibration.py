"""
Calibrating a hexagonal delay-line detector
===========================================

A hexagonal delay-line anode behind an MCP: seven digitizer channels (the
MCP and the two ends of the layers u, v, w). This example simulates the
waveforms of a run, finds the pulses with the constant-fraction
discriminator, turns the pulse times into hits with
:func:`~ionarc.delayline.reconstruct` and calibrates the detector from the
data with :func:`~ionarc.delayline.calibrate`: time sums, end windows, the
scale factors of v and w, the w offset and the image centre. It draws the
pictures to check after a calibration: the time sum against the position
per layer, the consistency ``u - v + w`` of the three layers, and the image.
"""

import argparse
from pathlib import Path

import matplotlib.pyplot as plt
import numpy as np
from matplotlib.colors import LogNorm
from matplotlib.lines import Line2D

from ionarc import delayline as dl
from ionarc.pulses import find_pulses

# Run as a script, the figure opens in a window; without a display (a batch
# job, a terminal over ssh) it is saved as a PNG file instead, in the
# directory given with --output (the current one by default).
parser = argparse.ArgumentParser(description="Calibrating a hexagonal delay-line detector")
parser.add_argument("--output", type=Path, default=Path("."), help="where the figure goes without a display")
output = parser.parse_args().output

# %%
# The detector and its hits
# -------------------------
# The true detector has scale factors 0.740, 0.706 and 0.688 mm/ns, time
# sums a few ns apart, a w offset of -0.45 mm and its image centre at
# (1.2, -0.7) mm. The hits: a ring and a spot on a flat background, one to
# three hits per event within 300 ns.

truth = dl.Detector.hexagonal(scale=(0.740, 0.706, 0.688), time_sum=(131.2, 135.8, 142.1), time_sum_half_width=1.0,
                              mcp_radius=40.0, w_offset=-0.45, centre=(1.2, -0.7), mcp_dead_time=10.0,
                              anode_dead_time=10.0)
rng = np.random.default_rng(3)
nevents = 3000
counts = rng.integers(1, 4, nevents)
offsets = np.concatenate([[0], np.cumsum(counts)])
n = int(offsets[-1])
kind = rng.random(n)
r = np.where(kind < 0.45, rng.normal(22.0, 0.6, n), np.where(kind < 0.7, np.abs(rng.normal(0, 3.0, n)),
                                                              36.0 * np.sqrt(rng.random(n))))
phi = rng.uniform(0, 2 * np.pi, n)
x, y = r * np.cos(phi), r * np.sin(phi)
t = np.concatenate([np.sort(rng.uniform(40.0, 300.0, c)) for c in counts])
signals = dl.simulate(truth, t, x, y, offsets, jitter=0.05, loss=0.02, noise=0.2, rng=rng)

# %%
# Waveforms and pulses
# --------------------
# Each channel is sampled every 0.5 ns for 1000 samples (negative pulses of
# 4 samples FWHM, 1 mV of noise), and the pulses are found again with the
# constant-fraction discriminator. The pulse times are in ns from the first
# sample; the discriminator's delay against the peak differs a little from
# the true time, which the calibration absorbs into the time sums.

dt, nsamples = 0.5, 1000
waves = dl.waveforms(signals.channels, dt, nsamples, width=4.0, noise=1.0, rng=rng)
pulses = {name: find_pulses(block, dt, threshold=10.0, dead_time=10.0) for name, block in waves.items()}
print({name: len(p.time) for name, p in pulses.items()})

# %%
# From a rough description to a calibrated one
# --------------------------------------------
# The rough description knows the u scale factor and little else: the time
# sums are off by up to 2 ns, the v and w scale factors by 2 %, there is no w
# offset and no centre; its windows are wide.

rough = dl.Detector.hexagonal(scale=(0.740, 0.72, 0.675), time_sum=(130.0, 137.0, 140.0), time_sum_half_width=4.0,
                              mcp_radius=42.0, mcp_dead_time=10.0, anode_dead_time=10.0)
calibrated, report = dl.calibrate(rough, pulses)
print(f"{'layer':6s} {'time sum (ns)':>22s} {'scale (mm/ns)':>24s}")
for name, L in truth.layers.items():
    got = report.layers[name]
    print(f"{name:6s} {got['time_sum']:9.3f} ± {got['time_sum_error']:.3f} "
          f"{got['scale']:12.4f} ± {got['scale_error']:.4f}   (true scale {L.scale:.4f})")
w = report.layers["w"]
print(f"w offset {w['offset']:.3f} ± {w['offset_error']:.3f} mm (true -0.45); centre "
      f"({report.centre[0]:.2f}, {report.centre[1]:.2f}) ± {report.centre_error[0]:.2f} mm (true (1.2, -0.7))")

# %%
# The diagnostic pictures
# -----------------------
# Top: the time sum against the position per layer, with the rough time sums
# (grey lines) and the calibrated ones and their windows (red): flat, and
# narrow after the calibration. Bottom left: the consistency ``u - v + w`` of
# the complete hits with the rough and the calibrated constants. Bottom
# right: the image of the calibrated detector, its colour the hits per bin on
# a logarithmic scale (the ring, the spot and the flat background).

fig = plt.figure(figsize=(9.5, 7.4))
sums = dl.time_sums(calibrated, pulses)
for i, (name, L) in enumerate(calibrated.layers.items()):
    ax = fig.add_subplot(2, 3, i + 1)
    c, s = sums[name]
    ax.plot(c, s, ",", color="C0", alpha=0.5)
    ax.axhline(rough.layers[name].time_sum, color="0.6", lw=1)
    for k in (0, -1, 1):
        ax.axhline(L.time_sum + k * L.time_sum_half_width, color="C3", lw=1 if k == 0 else 0.7,
                   ls="-" if k == 0 else "--")
    ax.set_ylim(L.time_sum - 4, L.time_sum + 4)
    ax.set_xlabel(f"{name} (mm)")
    ax.set_ylabel("time sum (ns)" if i == 0 else None)
    ax.set_title(f"layer {name}", fontsize=10)
fig.legend([Line2D([], [], color="0.6", lw=1), Line2D([], [], color="C3", lw=1),
            Line2D([], [], color="C3", lw=0.7, ls="--"),
            Line2D([], [], ls="", marker="s", ms=3, color="C0")],
           ["rough time sum", "calibrated time sum", "calibrated window (± half width)", "hits"],
           loc="upper center", ncol=4, frameon=False, fontsize=9)

ax = fig.add_subplot(2, 3, 4)
for det, label, colour in ((rough, "rough", "0.6"), (calibrated, "calibrated", "C0")):
    c = {k: v[0] for k, v in dl.time_sums(det, pulses).items()}
    res = c["u"] - c["v"] + c["w"]
    ax.hist(res[np.isfinite(res)], bins=np.linspace(-3, 3, 121), histtype="step", color=colour, label=label)
ax.set_xlabel("u - v + w (mm)")
ax.set_ylabel("complete hits per 0.05 mm")
ax.set_title("consistency of the layers", fontsize=10)
ax.legend(frameon=False, fontsize=8)

ax = fig.add_subplot(2, 3, (5, 6))
hits = dl.reconstruct(calibrated, pulses, output="numpy")
*_, image = ax.hist2d(hits.x, hits.y, bins=160, range=[[-40, 40], [-40, 40]], cmap="viridis", cmin=1,
                      norm=LogNorm())
fig.colorbar(image, ax=ax, label="hits per 0.5 mm × 0.5 mm", pad=0.02)
ax.set_aspect("equal")
ax.set_xlabel("x (mm)")
ax.set_ylabel("y (mm)")
ax.set_title(f"image: {len(hits.t)} hits of {n}", fontsize=10)
fig.tight_layout(rect=(0, 0, 1, 0.96))
if plt.get_backend().lower() == "agg":  # no display
    output.mkdir(parents=True, exist_ok=True)
    fig.savefig(output / "plot_delayline_calibration.png")
else:
    plt.show()
