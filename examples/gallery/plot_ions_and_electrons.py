"""
Ions and electrons: a two-detector run to electron and KER spectra
===================================================================

A simulated run of two detectors at the two ends of one spectrometer (ions
to one side, electrons on cyclotron loops to the other, 5 G): He -> He+ + e-
events with a 5 eV photoelectron line and an anisotropy beta = 1.5, and
D2 -> D+ + D+ + e- + e- with a kinetic-energy release of 8 eV, with stray
hits on both detectors and lost electrons (:func:`ionarc.pipeline.simulate_reactions`,
flights integrated numerically). One description with ``[detectors.ion]``,
``[detectors.electron]`` and two ``[[reactions]]``
(:func:`ionarc.pipeline.run_reactions`) writes one flat table per channel;
the figures come from those tables alone: the photoelectrons' energy and
angular distribution, the momentum sum of the ion and the electron, and the
KER of the dissociative channel.
"""

import argparse
import tempfile
from pathlib import Path

import matplotlib.pyplot as plt
import numpy as np
import pyarrow.dataset as ds

from ionarc import pipeline

# Run as a script, the figure opens in a window; without a display (a batch
# job, a terminal over ssh) it is saved as a PNG file instead, in the
# directory given with --output (the current one by default).
parser = argparse.ArgumentParser(description="A two-detector run to electron and KER spectra")
parser.add_argument("--output", type=Path, default=Path("."), help="where the figure goes without a display")
output = parser.parse_args().output

# %%
# The run and its coincidence tables
# ----------------------------------
workspace = tempfile.TemporaryDirectory()
directory = Path(workspace.name)
run, truth = pipeline.simulate_reactions(directory, 3000, seed=2)
print(pipeline.run_reactions(run, threads=2))

he = ds.dataset(directory / "tables" / "reaction=He").to_table()
d2 = ds.dataset(directory / "tables" / "reaction=D2").to_table()
print(he.schema.names[:12], "...")

# %%
# Electron energy, angular distribution, momentum sum and KER
# -----------------------------------------------------------
# The angle is that of the electron's momentum to the spectrometer axis; for
# one-photon ionisation by light polarised along it, 1 + beta P2(cos theta).
e = he.column("p2_energy").to_numpy()
pz, px, py = (he.column(f"p2_{a}").to_numpy() for a in ("pz", "px", "py"))
cos = pz / np.sqrt(pz * pz + px * px + py * py)
p2 = 1.5 * cos * cos - 0.5
beta, err = 5 * p2.mean(), 5 * p2.std() / np.sqrt(len(p2))
ker = d2.column("ker").to_numpy()

fig, axes = plt.subplots(1, 4, figsize=(15, 3.6))
ax = axes[0]
ax.hist(e, bins=80, range=(4.5, 5.5), histtype="step")
ax.axvline(5.0, color="0.6", ls=":", label="5 eV (simulated)")
ax.set_xlabel("electron energy (eV)")
ax.set_ylabel("coincidences per 0.0125 eV")
ax.legend(fontsize=8, frameon=False, loc="upper left")
ax.set_title("He+ + e-: the photoelectron line", fontsize=9)
ax = axes[1]
counts, edges, _ = ax.hist(cos, bins=20, range=(-1, 1), histtype="step", label="measured")
c = np.linspace(-1, 1, 200)
scale = len(cos) * (edges[1] - edges[0]) / 2
ax.plot(c, scale * (1 + 1.5 * (1.5 * c * c - 0.5)), color="0.6", ls=":", label="1 + 1.5 P2 (simulated)")
ax.set_xlabel(r"cos $\theta$ (electron to the axis)")
ax.set_ylabel("coincidences per 0.1")
ax.legend(fontsize=8, frameon=False, loc="upper center")
ax.set_title(f"anisotropy: beta = {beta:.2f} ± {err:.2f}", fontsize=9)
ax = axes[2]
for a in ("z", "x", "y"):
    ax.hist(he.column(f"psum_{a}").to_numpy(), bins=80, range=(-0.4, 0.4), histtype="step", label=f"$p_{a}$")
ax.set_xlabel("p(He+) + p(e-) (a.u.)")
ax.set_ylabel("coincidences per 0.01 a.u.")
ax.legend(fontsize=8, frameon=False, loc="upper left")
ax.set_title("momentum conservation", fontsize=9)
ax = axes[3]
ax.hist(ker, bins=60, range=(7.85, 8.15), histtype="step", color="C3")
ax.axvline(8.0, color="0.6", ls=":", label="8 eV (simulated)")
ax.set_xlabel("KER (eV)")
ax.set_ylabel("coincidences per 0.005 eV")
ax.legend(fontsize=8, frameon=False, loc="upper left")
ax.set_title("D+ + D+ + e- + e-: kinetic-energy release", fontsize=9)
fig.tight_layout()
if plt.get_backend().lower() == "agg":  # no display
    output.mkdir(parents=True, exist_ok=True)
    fig.savefig(output / "plot_ions_and_electrons.png")
else:
    plt.show()
workspace.cleanup()
