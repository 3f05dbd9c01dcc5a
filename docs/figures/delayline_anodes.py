"""The square and hexagonal delay-line anodes: layers, ends and signs."""

import math

import matplotlib.pyplot as plt
import numpy as np

fig, axes = plt.subplots(1, 2, figsize=(8.6, 4.4))
R = 1.0  # MCP radius (drawing units)
hit = np.array([0.38, 0.22])


def layer(ax, direction, name, colour, offset=0.0):
    d = np.asarray(direction, dtype=float)
    n = np.array([-d[1], d[0]])
    a, b = -1.28 * d + offset * n, 1.28 * d + offset * n
    ax.annotate("", b, a, arrowprops=dict(arrowstyle="->", color=colour, lw=1.6))
    ax.text(*(a - 0.13 * d), f"{name}1", color=colour, ha="center", va="center", fontsize=10, weight="bold")
    ax.text(*(b + 0.13 * d), f"{name}2", color=colour, ha="center", va="center", fontsize=10, weight="bold")
    # the hit's coordinate along this layer
    c = float(hit @ d)
    foot = c * d + offset * n
    ax.plot([hit[0], foot[0]], [hit[1], foot[1]], color=colour, lw=0.8, ls=":")
    ax.plot(*foot, "o", ms=3.5, color=colour)
    ax.text(*(1.05 * d + offset * n + 0.12 * n), f"+{name}", color=colour, fontsize=9, ha="center", va="center")


for ax, kind in zip(axes, ("square", "hexagonal")):
    ax.add_patch(plt.Circle((0, 0), R, fc="0.93", ec="0.6"))
    ax.plot(*hit, "k*", ms=11)
    ax.text(hit[0] + 0.06, hit[1] + 0.07, "hit", fontsize=9)
    if kind == "square":
        layer(ax, (1, 0), "x", "C0", offset=-0.0)
        layer(ax, (0, 1), "y", "C3", offset=0.0)
        ax.set_title("square anode: layers x, y", fontsize=10)
        ax.text(0, -1.62, "x = f/2 (t_x1 - t_x2),  y = f/2 (t_y1 - t_y2)", ha="center", fontsize=9)
    else:
        h = math.sqrt(3) / 2
        layer(ax, (1, 0), "u", "C0")
        layer(ax, (0.5, -h), "v", "C2")
        layer(ax, (-0.5, -h), "w", "C3")
        ax.set_title("hexagonal anode: layers u, v, w at 60 degrees", fontsize=10)
        ax.text(0, -1.62, "u = (1, 0),  v = (1/2, -sqrt3/2),  w = (-1/2, -sqrt3/2):  u - v + w = 0",
                ha="center", fontsize=9)
    ax.text(0, 1.55, "end 1 at the - side: t1 = t_mcp + S/2 + (c - offset)/f", ha="center", fontsize=8.5,
            color="0.3")
    ax.set_xlim(-1.75, 1.75)
    ax.set_ylim(-1.8, 1.75)
    ax.set_aspect("equal")
    ax.axis("off")
fig.tight_layout()
