"""
KER under a momentum-sum gate, Newton diagram and Dalitz plot
=============================================================

Three spectra of break-ups, each a boost-histogram filled by
:mod:`ionarc.spectra`:

* the kinetic-energy release (KER) of ion pairs, of every pair and of the
  pairs whose momentum sum is near zero (a gate ``psum < 3 a.u.``): false
  pairs of unrelated ions fill the first, momentum conservation removes them;
* the Newton diagram of a three-body break-up CO2³⁺ → O⁺ + C⁺ + O⁺: the
  momenta of the C⁺ and of the second O⁺ in the frame of the first O⁺ (along
  x, of length 1), the second fragment in the upper half;
* its Dalitz plot: with ``ε_i = E_i / ΣE``, ``x = (ε_2 − ε_1)/√3``,
  ``y = ε_3 − 1/3``, fragment 3 the C⁺.
"""

import argparse
from pathlib import Path

import boost_histogram as bh
import matplotlib.pyplot as plt
import numpy as np

from ionarc import spectra

# Run as a script, the figure opens in a window; without a display (a batch
# job, a terminal over ssh) it is saved as a PNG file instead, in the
# directory given with --output (the current one by default).
parser = argparse.ArgumentParser(description="KER under a momentum-sum gate, Newton diagram and Dalitz plot")
parser.add_argument("--output", type=Path, default=Path("."), help="where the figure goes without a display")
output = parser.parse_args().output

HARTREE_EV, U_ME = 27.211386, 1822.888
rng = np.random.default_rng(5)


def energy(p, mass_u):
    """Kinetic energy (eV) of momenta (n, 3) in a.u."""
    return np.einsum("ij,ij->i", p, p) / (2 * mass_u * U_ME) * HARTREE_EV


# %%
# Pairs: true H+ + D+ break-ups among false pairs
# -----------------------------------------------

n = 40_000
ker = rng.normal(8.0, 0.3, n)
mu = 1.00728 * 2.01355 / (1.00728 + 2.01355) * U_ME
d = rng.normal(size=(n, 3))
d /= np.linalg.norm(d, axis=1)[:, None]
p_h = d * np.sqrt(2 * mu * ker / HARTREE_EV)[:, None] + rng.normal(0, 0.7, (n, 3))
p_d = -p_h + rng.normal(0, 1.0, (n, 3))
false = rng.uniform(size=n) < 0.6  # the D+ of a false pair comes from another molecule
p_d[false] = rng.normal(0, 25.0, (false.sum(), 3))
pairs = {"ke": energy(p_h, 1.00728) + energy(p_d, 2.01355), "psum": np.linalg.norm(p_h + p_d, axis=1)}
ker_axis = bh.axis.Regular(120, 0.0, 24.0)
all_pairs = spectra.fill(ker_axis, "ke", data=pairs)
gated = spectra.fill(ker_axis, "ke", data=pairs, gate={"psum": (0.0, 3.0)})
print(f"{gated.sum():.0f} of {all_pairs.sum():.0f} pairs pass the gate ({gated.rejected} stopped)")

# %%
# Three bodies: O+ + C+ + O+
# --------------------------
# A concerted break-up of a slightly bent molecule: the two O+ leave nearly
# back to back (a bend of 25° ± 8°), the C+ takes up the rest of the
# momentum; every event in a random orientation.

m = 20_000
p = rng.normal(75.0, 6.0, (m, 2))
half = np.radians(90.0 - rng.normal(25.0, 8.0, m) / 2)  # half the angle between the O+ momenta
o1 = np.stack([p[:, 0] * np.sin(half), p[:, 0] * np.cos(half), np.zeros(m)], axis=1)
o2 = np.stack([-p[:, 1] * np.sin(half), p[:, 1] * np.cos(half), np.zeros(m)], axis=1)
c = -(o1 + o2)
q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
o1, o2, c = (v @ q for v in (o1, o2, c))  # one random rotation for all: any would do
newton = spectra.newton_diagram([bh.axis.Regular(120, -1.5, 1.5)] * 2, o1, o2, c)
dalitz = spectra.dalitz_plot([bh.axis.Regular(100, -0.6, 0.6), bh.axis.Regular(100, -0.4, 0.7)],
                             energy(o1, 15.995), energy(o2, 15.995), energy(c, 12.0))

fig, axs = plt.subplots(1, 3, figsize=(13, 4.2))
centres = ker_axis.centers
axs[0].step(centres, all_pairs.values(), where="mid", color="0.6", label="every pair")
axs[0].step(centres, gated.values(), where="mid", color="C0", label="|p_sum| < 3 a.u.")
axs[0].set_xlabel("KER (eV)")
axs[0].set_ylabel("pairs per 0.2 eV")
axs[0].legend(frameon=False)
for ax, h, title in ((axs[1], newton, "Newton diagram (frame of O⁺ 1)"), (axs[2], dalitz, "Dalitz plot")):
    ex, ey = h.axes.edges
    ax.pcolormesh(ex.ravel(), ey.ravel(), h.values().T, cmap="viridis")
    ax.set_title(title)
    ax.set_aspect("equal")
axs[1].annotate("", xy=(1, 0), xytext=(0, 0), arrowprops=dict(arrowstyle="->", color="w"))
axs[1].set_xlabel("p ∥ p(O⁺ 1) / |p(O⁺ 1)|")
axs[1].set_ylabel("p ⊥ / |p(O⁺ 1)|")
axs[1].text(0.05, 0.85, "O⁺ 2", color="w", transform=axs[1].transAxes)
axs[1].text(0.05, 0.1, "C⁺", color="w", transform=axs[1].transAxes)
axs[2].add_patch(plt.Polygon([(-1 / np.sqrt(3), -1 / 3), (1 / np.sqrt(3), -1 / 3), (0, 2 / 3)], fill=False, ec="w"))
axs[2].set_xlabel("(ε₂ − ε₁)/√3")
axs[2].set_ylabel("ε₃ − 1/3 (C⁺)")
fig.tight_layout()
if plt.get_backend().lower() == "agg":  # no display
    output.mkdir(parents=True, exist_ok=True)
    fig.savefig(output / "plot_breakup_spectra.png")
else:
    plt.show()
