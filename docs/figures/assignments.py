"""The assignments of one group, their combined keys and summed momenta;
as_minsqsum keeps the shortest sum."""

import matplotlib.pyplot as plt

from ionarc.coinset import as_minsqsum, combine


def hyp(px, pz):
    return {"pz": pz, "px": px, "py": 0.0, "ke": 1.0}


# Hit A may be a p or a d, hit D a p or a q (momenta in the x-z plane).
a = {"t": 1.0, "x": 0.0, "y": 0.0, "as_": {"p": hyp(2.0, 1.0), "d": hyp(3.0, 2.5)}}
d = {"t": 4.0, "x": 0.0, "y": 0.0, "as_": {"p": hyp(-1.0, 1.5), "q": hyp(-2.8, -2.2)}}
(group,) = combine([a, d], 2)
best = as_minsqsum(group)
(winner,) = best["as_"]

keys = sorted(group["as_"])
fig, axes = plt.subplots(2, 2, figsize=(6.4, 6.2), sharex=True, sharey=True)
for ax, key in zip(axes.ravel(), keys):
    name_a, name_d = key.split(",")
    va, vd, vs = a["as_"][name_a], d["as_"][name_d], group["as_"][key]
    won = key == winner
    ax.axhline(0, color="0.85", lw=0.8, zorder=0)
    ax.axvline(0, color="0.85", lw=0.8, zorder=0)
    arrow = {"width": 0.04, "length_includes_head": True, "head_width": 0.22}
    ax.arrow(0, 0, va["px"], va["pz"], color="C0", **arrow)
    ax.arrow(va["px"], va["pz"], vd["px"], vd["pz"], color="C2", **arrow)
    if vs["px"] ** 2 + vs["pz"] ** 2 > 0.05:
        ax.arrow(0, 0, vs["px"], vs["pz"], color="C3" if won else "0.3", **arrow)
    ax.plot([vs["px"]], [vs["pz"]], "o", color="C3" if won else "0.3", ms=5)
    ax.text(va["px"] / 2 - 0.2, va["pz"] / 2 + 0.35, f"A as {name_a}", color="C0", fontsize=9,
            ha="right")
    ax.text(va["px"] + vd["px"] / 2 + 0.2, va["pz"] + vd["pz"] / 2, f"D as {name_d}",
            color="C2", fontsize=9)
    sq = vs["px"] ** 2 + vs["py"] ** 2 + vs["pz"] ** 2
    ax.set_title(f'key "{key}"', fontsize=11, color="C3" if won else "k",
                 fontweight="bold" if won else "normal")
    ax.text(0.5, 0.04, f"|p|² = {sq:.2f}" + ("  (kept)" if won else ""),
            transform=ax.transAxes, ha="center", fontsize=10, color="C3" if won else "0.3")
    ax.set_xlim(-3.2, 5.2)
    ax.set_ylim(-2.2, 5.2)
    ax.set_aspect("equal")
    if ax in axes[1]:
        ax.set_xlabel("px")
    if ax in axes[:, 0]:
        ax.set_ylabel("pz")
    for side in ("top", "right"):
        ax.spines[side].set_visible(False)
fig.tight_layout()
