"""The buffers of a small event column in the columnar form."""

import matplotlib.pyplot as plt
import numpy as np
from matplotlib.patches import Rectangle

from ionarc import columnar


def hyp(pz):
    return {"pz": pz, "px": 0.0, "py": 0.0, "ke": 1.0}


events = columnar.to_arrow([
    [{"t": 1.5, "x": 0.2, "y": 0.1, "as_": {"p": hyp(1.0), "d": hyp(2.0)}, "flag": 1},
     {"t": 2.5, "x": -0.4, "y": 0.3, "as_": {"p": hyp(-1.0)}}],
    [],
    [{"t": 0.5, "x": 1.1, "y": -0.2, "as_": {"p": hyp(0.5), "d": hyp(1.0)}, "flag": 2},
     {"t": 3.0, "x": 0.0, "y": 0.7, "as_": {"d": hyp(-1.5)}},
     {"t": 4.5, "x": -1.0, "y": -0.9, "as_": {"p": hyp(0.1)}, "flag": 1}],
])
hits = events.values
as_ = hits.field("as_")
rows = [
    ("events: list offsets", events.offsets.to_pylist(), "C0"),
    ("hit t", hits.field("t").to_pylist(), "C1"),
    ("hit x", hits.field("x").to_pylist(), "C1"),
    ("hit y", hits.field("y").to_pylist(), "C1"),
    ("hit flag (null: no flag)", hits.field("flag").to_pylist(), "C1"),
    ("as_: map offsets", as_.offsets.to_pylist(), "C2"),
    ("as_ keys", as_.keys.to_pylist(), "C2"),
    ("as_ values: pz", as_.items.field("pz").to_pylist(), "C2"),
]

fig, ax = plt.subplots(figsize=(7.0, 4.1))
for r, (label, values, color) in enumerate(rows):
    y = -r if r < 5 else -r - 0.8  # room for the event labels under the hits
    ax.text(-0.3, y, label, ha="right", va="center", fontsize=8.5)
    for i, v in enumerate(values):
        empty = v is None
        ax.add_patch(Rectangle((i, y - 0.38), 0.92, 0.76, fc="white" if empty else color,
                               alpha=1.0 if empty else 0.25, ec=color, ls=":" if empty else "-"))
        text = "null" if empty else (f"{v:g}" if isinstance(v, float) else str(v))
        ax.text(i + 0.46, y, text, ha="center", va="center", fontsize=8,
                color="0.5" if empty else "k")
# Event boundaries over the hit columns, from the offsets.
for k, off in enumerate(events.offsets.to_pylist()):
    ax.plot([off - 0.04] * 2, [-0.55, -4.95], color="C0", lw=1.2, ls="--")
for e, (a, b) in enumerate(zip(events.offsets.to_pylist()[:-1], events.offsets.to_pylist()[1:])):
    where = (a + b) / 2 - 0.04 if b > a else a - 0.04
    ax.text(where, -4.75, f"event {e}" + ("\n(empty)" if a == b else ""), ha="center",
            va="top", fontsize=7.5, color="C0", bbox={"fc": "white", "ec": "none", "pad": 0.5})
ax.set_xlim(-4.3, 7.4)
ax.set_ylim(-len(rows) - 0.4, 0.5)
ax.axis("off")
fig.tight_layout()
