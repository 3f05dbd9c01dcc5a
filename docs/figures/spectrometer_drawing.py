"""A spectrometer of three regions with the paths of a forward and a backward ion,
and the image radius of electrons in a magnetic field against their flight time."""

import matplotlib.pyplot as plt
import numpy as np

from ionarc import _spectrometer, spectrometer as sp

spec = sp.Spectrometer((sp.Region(40.0, 30.0), sp.Region(20.0, 120.0), sp.Region(110.0, 0.0)))
ion = sp.Species("H+", 1.00728, 1.0)
U = _spectrometer.UNITS


def path(pz, px, n=400):
    """(z, x) along the flight, integrated in small time steps (mm)."""
    m = ion.mass * U["dalton_me"]
    vz, vx = pz / m * U["velocity_mm_per_us"] / 1000, px / m * U["velocity_mm_per_us"] / 1000  # mm/ns
    t_end = sp.forward(spec, ion, pz, px)[0][0]
    dt = t_end / n
    z = x = 0.0
    zs, xs = [0.0], [0.0]
    edges = np.cumsum([0.0] + [r.length for r in spec.regions])
    for _ in range(n):
        k = min(max(np.searchsorted(edges, z, side="right") - 1, 0), len(spec.regions) - 1)
        a = spec.regions[k].field * 100 * 1.602176634e-19 / (ion.mass * 1.66053906892e-27) * 1e-15  # mm/ns^2
        vz += a * dt
        z += vz * dt
        x += vx * dt
        zs.append(z)
        xs.append(x)
        if z >= edges[-1]:
            break
    return np.array(zs), np.array(xs)


fig, (ax, ax2) = plt.subplots(1, 2, figsize=(9.0, 3.6), gridspec_kw={"width_ratios": [3, 2]})
edges = np.cumsum([0.0] + [r.length for r in spec.regions])
colours = ["#dbe9f6", "#b7d3ee", "#f4f4f4"]
labels = ["region 1\n$E_1$ = 30 V/cm\n$L_1$ = 40 mm", "region 2\n$E_2$\n20 mm", "drift, $E_3$ = 0\n$L_3$ = 110 mm"]
for k in range(3):
    ax.axvspan(edges[k], edges[k + 1], color=colours[k], zorder=0)
    ax.text((edges[k] + edges[k + 1]) / 2, 17, labels[k], ha="center", va="top", fontsize=7.5)
ax.axvspan(-12, 0, color=colours[0], alpha=0.5, zorder=0)
ax.plot([edges[-1]] * 2, [-20, 20], color="k", lw=4)
ax.text(edges[-1] - 2, -19, "detector\n(t, x, y)", ha="right", va="bottom", fontsize=8)
for pz, px, c, lab in ((25.0, 6.0, "C0", "$p_z$ > 0"), (-25.0, -6.0, "C3", "$p_z$ < 0: turns around")):
    z, x = path(pz, px)
    ax.plot(z, x, color=c, lw=1.5, label=lab)
ax.plot(0, 0, "ko", ms=4)
ax.text(2, 1.5, "break-up", fontsize=8)
ax.annotate("", xy=(edges[-1] - 25, -12), xytext=(edges[-1] - 60, -12),
            arrowprops=dict(arrowstyle="->", lw=1.2))
ax.text(edges[-1] - 42, -11, "+z (B along +z)", ha="center", fontsize=8)
ax.set_xlim(-12, edges[-1] + 4)
ax.set_ylim(-20, 20)
ax.set_xlabel("z (mm)")
ax.set_ylabel("x (mm)")
ax.legend(loc="lower left", fontsize=7.5, frameon=False)
ax.set_title("ions through three regions", fontsize=9)

# Electrons in 10 G: the image radius collapses at every cyclotron period.
e = sp.Species.electron()
espec = sp.Spectrometer((sp.Region(60.0, -4.0), sp.Region(120.0, 0.0)), magnetic_field=10.0)
rng = np.random.default_rng(2)
p = rng.normal(0, 0.3, size=(4000, 3))
t, x, y = sp.forward(espec, e, *p.T)
ax2.plot(t, np.hypot(x, y), ".", ms=1.5, color="C2")
period = sp.cyclotron_period(10.0)
for n in range(1, int(np.nanmax(t) / period) + 1):
    ax2.axvline(n * period, color="0.5", lw=0.8, ls="--")
ax2.set_xlim(np.nanmin(t) - 2, np.nanmax(t) + 2)
ax2.set_xlabel("flight time (ns)")
ax2.set_ylabel("image radius (mm)")
ax2.set_title(f"electrons, B = 10 G: nodes every {period:.1f} ns", fontsize=9)
fig.tight_layout()
