"""
Covariance and partial covariance at a high count rate
======================================================

At a free-electron laser every pulse ionises many molecules: an event holds
tens of ions, most of them from unrelated molecules, and the pulse energy
fluctuates strongly from pulse to pulse. A coincidence map of every pair
(PIPICO) is then flooded by false pairs. Covariance mapping looks instead at
how the numbers of ions in two time-of-flight bins vary together over the
pulses: ``cov(X, Y) = <XY> - <X><Y>``. Unrelated ions still covary, since
both grow with the pulse energy; the partial covariance
``cov(X, Y) - cov(X, I) cov(I, Y) / var(I)`` with the pulse energy ``I``
removes that and leaves the true break-ups.

Here each pulse yields on average 30 background ions of three species and
half a two-body break-up of N2++ into N+ + N+ (a KER near 10 eV), both in
proportion to its energy, which varies by ±50 %.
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
parser = argparse.ArgumentParser(description="Covariance and partial covariance at a high count rate")
parser.add_argument("--output", type=Path, default=Path("."), help="where the figure goes without a display")
output = parser.parse_args().output

spec = sp.Spectrometer((sp.Region(60.0, 30.0),))
N = sp.Species("N+", 14.003, 1.0)
rng = np.random.default_rng(11)
pulses = 20_000
energy = rng.gamma(4.0, 0.25, pulses)  # mean 1, relative spread 50 %

# %%
# Pulses of many ions
# -------------------
# Background ions of H2O+, N2+ and O2+ with thermal momenta; true N+ + N+
# pairs of opposite momenta (each ion seen with 70 % efficiency).

hits = []
for species, rate in ((sp.Species("H2O+", 18.01, 1.0), 10.0), (sp.Species("N2+", 28.01, 1.0), 15.0),
                      (sp.Species("O2+", 31.99, 1.0), 5.0)):
    k = rng.poisson(rate * energy)
    owner = np.repeat(np.arange(pulses), k)
    t, x, y = sp.forward(spec, species, *rng.normal(0, 8.0, (len(owner), 3)).T)
    hits.append((owner, t, x, y))
k = rng.poisson(0.5 * energy)
owner = np.repeat(np.arange(pulses), k)
p1, p2 = sp.two_body_momenta(N, N, rng.normal(10.0, 0.5, len(owner)), len(owner), seed=rng)
for p in (p1, p2):
    seen = rng.uniform(size=len(owner)) < 0.7
    hits.append((owner[seen], *sp.forward(spec, N, *p[seen].T)))
event, t, x, y = (np.concatenate(c) for c in zip(*hits))
order = np.argsort(event, kind="stable")
offsets = np.searchsorted(event[order], np.arange(pulses + 1))
events = columnar.zip_to_hits(t[order], x[order], y[order], offsets)
print(f"{len(t) / pulses:.1f} ions per pulse on average")

# %%
# Plain and partial covariance of the time-of-flight
# --------------------------------------------------
# One map holds the sums of both: :meth:`~ionarc.spectra.CovarianceMap.histogram`
# gives the partial map by default and the plain one with ``partial=False``.

axis = bh.axis.Regular(200, 1900.0, 3900.0, metadata="t (ns)")
m = spectra.CovarianceMap([axis, axis]).fill(events, energy)
plain, partial = m.histogram(partial=False), m.histogram()

fig, axs = plt.subplots(1, 2, figsize=(10, 4.6), sharey=True)
for ax, h, title in ((axs[0], plain, "covariance"), (axs[1], partial, "partial covariance (pulse energy)")):
    v = h.values()
    np.fill_diagonal(v, 0.0)  # the variance of each bin: not a correlation
    lim = np.percentile(np.abs(v), 99.5)
    ex, ey = h.axes.edges
    ax.pcolormesh(ex.ravel(), ey.ravel(), v.T, cmap="RdBu_r", vmin=-lim, vmax=lim)
    ax.set_title(title)
    ax.set_xlabel("t1 (ns)")
axs[0].set_ylabel("t2 (ns)")
fig.tight_layout()
if plt.get_backend().lower() == "agg":  # no display
    output.mkdir(parents=True, exist_ok=True)
    fig.savefig(output / "plot_covariance.png")
else:
    plt.show()

# %%
# The N+ + N+ line (t1 + t2 nearly constant) is the only structure left in the
# partial map; in the plain map every pair of background peaks covaries
# through the pulse energy and swamps it.
