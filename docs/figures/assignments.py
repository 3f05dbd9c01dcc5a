"""The assignments of one group, their combined keys and summed momenta;
as_minsqsum keeps the shortest sum. Both momenta are drawn from the origin."""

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
    # Both momenta from the origin: for a pair that conserves momentum they
    # point opposite ways, and drawn head to tail they would cover each other.
    arrow = {"width": 0.04, "length_includes_head": True, "head_width": 0.22}
    ax.arrow(0, 0, va["px"], va["pz"], color="C0", **arrow)
    ax.arrow(0, 0, vd["px"], vd["pz"], color="C2", **arrow)
    colour = "C3" if won else "0.3"
    if vs["px"] ** 2 + vs["pz"] ** 2 > 0.05:
        ax.arrow(0, 0, vs["px"], vs["pz"], color=colour, ls="--", **arrow)
    ax.plot([vs["px"]], [vs["pz"]], "o", color=colour, ms=5, zorder=3)
    ax.annotate("sum", (vs["px"], vs["pz"]), xytext=(6, -10 if vs["pz"] < 0 else 4), textcoords="offset points",
                color=colour, fontsize=9)
    for v, label, colour_v in ((va, f"A as {name_a}", "C0"), (vd, f"D as {name_d}", "C2")):
        # beside the arrow's far half, on the side away from the sum
        norm = max((v["px"] ** 2 + v["pz"] ** 2) ** 0.5, 1e-9)
        away = -1.0 if v["px"] * vs["pz"] - v["pz"] * vs["px"] < 0 else 1.0  # -1: sum clockwise of v
        off = (away * v["pz"] / norm * 0.45, -away * v["px"] / norm * 0.45)
        ax.text(0.7 * v["px"] + off[0], 0.7 * v["pz"] + off[1], label, color=colour_v, fontsize=9,
                ha="left" if off[0] >= 0 else "right", va="center")
    sq = vs["px"] ** 2 + vs["py"] ** 2 + vs["pz"] ** 2
    ax.set_title(f'key "{key}"', fontsize=11, color="C3" if won else "k",
                 fontweight="bold" if won else "normal")
    ax.text(0.5, 0.04, f"|p|² = {sq:.2f}" + ("  (kept)" if won else ""),
            transform=ax.transAxes, ha="center", fontsize=10, color="C3" if won else "0.3")
    ax.set_xlim(-4.6, 5.2)
    ax.set_ylim(-3.0, 5.2)
    ax.set_aspect("equal")
    if ax in axes[1]:
        ax.set_xlabel("px")
    if ax in axes[:, 0]:
        ax.set_ylabel("pz")
    for side in ("top", "right"):
        ax.spines[side].set_visible(False)
fig.tight_layout()
