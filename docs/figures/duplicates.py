"""filter_duphits on three overlapping pairs: which survive, and how often."""

from collections import Counter

import matplotlib.pyplot as plt

from ionarc.coinset import filter_duphits


def hit(t):
    return {"t": t, "x": 0.0, "y": 0.0}


pairs = {"A": [1.0, 2.0], "B": [2.0, 3.0], "C": [3.0, 4.0]}
groups = [{"comb": [hit(t) for t in ts], "as_": {}} for ts in pairs.values()]
name_of = {tuple(ts): n for n, ts in pairs.items()}

calls = 3000
outcomes = Counter()
for _ in range(calls):
    kept = filter_duphits(groups)
    outcomes[" and ".join(name_of[tuple(m["t"] for m in g["comb"])] for g in kept)] += 1

fig, (ax1, ax2) = plt.subplots(2, 1, figsize=(6.4, 5.0), gridspec_kw={"height_ratios": [1.4, 1]})
for row, (name, ts) in enumerate(pairs.items()):
    y = 2 - row
    ax1.plot(ts, [y, y], "-", color=f"C{row}", lw=6, alpha=0.35, solid_capstyle="round")
    ax1.plot(ts, [y, y], "o", color=f"C{row}", ms=9)
    ax1.text(0.55, y, f"pair {name}", va="center", ha="right", fontsize=10, color=f"C{row}")
for t in (2.0, 3.0):
    ax1.axvline(t, color="0.6", ls=":", lw=1, zorder=0)
ax1.set_xlim(-0.3, 4.5)
ax1.set_ylim(-0.7, 2.7)
ax1.set_yticks([])
ax1.set_xticks([1, 2, 3, 4])
ax1.set_xlabel("hit time t (pairs sharing a time share a hit)")
for side in ("left", "top", "right"):
    ax1.spines[side].set_visible(False)
ax1.set_title("three pairs: A and B share t = 2, B and C share t = 3", fontsize=10)

labels = ["A and C", "B"]
counts = [outcomes[k] / calls for k in labels]
bars = ax2.barh(labels, counts, color=["C0", "C1"], alpha=0.8)
for bar, c in zip(bars, counts):
    ax2.text(c + 0.01, bar.get_y() + bar.get_height() / 2, f"{c:.0%}", va="center", fontsize=9)
ax2.set_xlim(0, 1)
ax2.invert_yaxis()
ax2.set_xlabel(f"share of {calls} calls")
ax2.set_title("what filter_duphits keeps", fontsize=10)
for side in ("top", "right"):
    ax2.spines[side].set_visible(False)
fig.tight_layout()
