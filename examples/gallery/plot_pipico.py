"""
PIPICO map of a run with several break-up channels
==================================================

A gas of H2, HD and D2 is ionised twice by a light pulse; each doubly
charged molecule breaks into two ions (H+ + H+, H+ + D+, D+ + D+) that fly
through one accelerating field onto the detector. Every event also holds
stray hits: slow ions of the residual gas near the detector's centre, and
now and then a lone ion whose partner was lost.

The photoion-photoion coincidence map (:func:`ionarc.spectra.pipico`)
counts every pair of hits of every event at (earlier time, later time),
before any hypothesis of what the ions are. True break-ups conserve
momentum, so their pairs lie on short lines of slope about -1; false
coincidences fill the map smoothly. A gate on the hits' radius (here
``r >= 4 mm``) removes the slow background ions and leaves the channels.
"""

import argparse
from pathlib import Path

import boost_histogram as bh
import matplotlib.pyplot as plt
import numpy as np

from ionarc import columnar, spectra
from ionarc import spectrometer as sp

# Run as a script, the figure opens in a window; without a display (a batch
# job, a terminal over ssh) it is saved as a PNG file instead, in the
# directory given with --output (the current one by default).
parser = argparse.ArgumentParser(description="PIPICO map of a run with several break-up channels")
parser.add_argument("--output", type=Path, default=Path("."), help="where the figure goes without a display")
output = parser.parse_args().output

spec = sp.Spectrometer((sp.Region(60.0, 30.0),))
H = sp.Species("H+", 1.00728, 1.0)
D = sp.Species("D+", 2.01355, 1.0)
rng = np.random.default_rng(3)

# %%
# Simulated events: three channels of different KER, stray hits
# -----------------------------------------------------------------

n = 30_000
channels = {("H+", "H+"): (H, H, 18.0), ("H+", "D+"): (H, D, 18.5), ("D+", "D+"): (D, D, 19.0)}
which = rng.integers(0, 3, n)
hits = []  # (event, t, x, y) per kind of hit
for k, (a, b, ker) in enumerate(channels.values()):
    idx = np.flatnonzero(which == k)
    p1, p2 = sp.two_body_momenta(a, b, ker, len(idx), seed=rng, thermal=0.5)
    for frag, p in ((a, p1), (b, p2)):
        keep = rng.uniform(size=len(idx)) < 0.8  # detection efficiency
        hits.append((idx[keep], *sp.forward(spec, frag, *p[keep].T)))
# slow background ions of any mass from 1 to 40 u, within 3 mm of the centre
m = rng.poisson(1.5, n)
owner = np.repeat(np.arange(n), m)
for mass in range(1, 41):
    pick = rng.integers(1, 41, len(owner)) == mass
    r, phi = rng.uniform(0, 3.0, pick.sum()), rng.uniform(0, 2 * np.pi, pick.sum())
    t = sp.forward(spec, sp.Species("bg", float(mass), 1.0), rng.normal(0, 1, pick.sum()), 0.0, 0.0)[0]
    hits.append((owner[pick], t, r * np.cos(phi), r * np.sin(phi)))
event, t, x, y = (np.concatenate(c) for c in zip(*hits))
order = np.argsort(event, kind="stable")
offsets = np.searchsorted(event[order], np.arange(n + 1))
events = columnar.zip_to_hits(t[order], x[order], y[order], offsets)

# %%
# The maps, without and with the gate
# -----------------------------------

axes = [bh.axis.Regular(250, 400.0, 1400.0, metadata="t1 (ns)"), bh.axis.Regular(250, 400.0, 1400.0, metadata="t2 (ns)")]
plain = spectra.pipico(events, axes)
gated = spectra.pipico(events, axes, gate={"r": (4.0, np.inf)})
print(f"pairs: {plain.sum():.0f} without the gate, {gated.sum():.0f} with it "
      f"({gated.rejected} hits stopped, {plain.nan} pairs with a NaN time)")

fig, axs = plt.subplots(1, 2, figsize=(10, 4.6), sharey=True)
for ax, h, title in ((axs[0], plain, "every pair"), (axs[1], gated, "hits with r >= 4 mm")):
    (ex, ey) = h.axes.edges
    ax.pcolormesh(ex.ravel(), ey.ravel(), np.log1p(h.values().T), cmap="magma_r")
    ax.set_title(title)
    ax.set_xlabel(h.axes[0].metadata)
axs[0].set_ylabel(plain.axes[1].metadata)
for label, xy in (("H+ + H+", (660, 700)), ("H+ + D+", (800, 800)), ("D+ + D+", (930, 930))):
    axs[1].annotate(label, xy, fontsize=8)
fig.tight_layout()
if plt.get_backend().lower() == "agg":  # no display
    output.mkdir(parents=True, exist_ok=True)
    fig.savefig(output / "plot_pipico.png")
else:
    plt.show()
