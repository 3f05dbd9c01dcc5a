"""The groups that combine forms from one event of four hits."""

import matplotlib.pyplot as plt

from ionarc.coinset import combine


def hyp(pz, px=0.0, py=0.0, ke=1.0):
    return {"pz": pz, "px": px, "py": py, "ke": ke}


# Four hits of one event; C has no hypotheses and takes no part.
hits = [
    {"t": 1.0, "x": -20.0, "y": 12.0, "as_": {"p": hyp(1.0), "d": hyp(2.0)}},
    {"t": 2.0, "x": 18.0, "y": 20.0, "as_": {"p": hyp(-1.0)}},
    {"t": 3.0, "x": -6.0, "y": -22.0, "as_": {}},
    {"t": 4.0, "x": 22.0, "y": -10.0, "as_": {"p": hyp(0.5), "q": hyp(-2.0)}},
]
names = {h["t"]: n for h, n in zip(hits, "ABCD")}
groups = combine(hits, 2)

fig, axes = plt.subplots(2, 2, figsize=(6.4, 6.6), sharex=True, sharey=True)
axes = axes.ravel()


def detector(ax, title):
    ax.add_patch(plt.Circle((0, 0), 40, fill=False, color="0.6", lw=1))
    ax.set_xlim(-44, 44)
    ax.set_ylim(-44, 44)
    ax.set_aspect("equal")
    ax.set_xticks([])
    ax.set_yticks([])
    ax.set_title(title, fontsize=11)


def draw_hits(ax, members=()):
    for h in hits:
        label = names[h["t"]]
        taking_part = bool(h["as_"])
        inside = h["t"] in members
        color = "C3" if inside else ("0.25" if taking_part else "0.7")
        ax.plot(h["x"], h["y"], "o", ms=9, mfc=color if taking_part else "white",
                mec=color, mew=1.5)
        text = label if not h["as_"] else f"{label}: {', '.join(h['as_'])}"
        ax.annotate(text, (h["x"], h["y"]), xytext=(6, 6), textcoords="offset points",
                    fontsize=10, color=color)


detector(axes[0], "the event")
draw_hits(axes[0])
axes[0].text(0, -37, "C has no hypotheses", ha="center", fontsize=9, color="0.45")

for k, (ax, g) in enumerate(zip(axes[1:], groups), start=1):
    members = [m["t"] for m in g["comb"]]
    detector(ax, f"group {k}: " + " + ".join(names[t] for t in members))
    xs = [m["x"] for m in g["comb"]]
    ys = [m["y"] for m in g["comb"]]
    ax.plot(xs, ys, "-", color="C3", lw=2, alpha=0.6)
    draw_hits(ax, members)

fig.tight_layout()
