"""How iterate cuts a run of files into batches."""

import os
import tempfile

import matplotlib.pyplot as plt
import numpy as np

from ionarc import lma
from ionarc.pulses import simulate, write_lma

rng = np.random.default_rng(5)
with tempfile.TemporaryDirectory() as tmp:
    for k, nevents in enumerate((20, 12, 19)):
        times = rng.uniform(10, 90, (nevents, 2))
        waves = simulate(times, 40.0, 100, noise=1.0, rng=rng)
        write_lma(os.path.join(tmp, f"run7_{k:03d}.lma"), {0: waves}, 1e-9, gain=0.25,
                  suppress=4.0)
    sizes = {f: os.path.getsize(os.path.join(tmp, f)) for f in sorted(os.listdir(tmp))}
    batches = [(os.path.basename(b["file"]), b["offset"].copy())
               for b in lma.iterate(os.path.join(tmp, "*.lma"), step_size=8)]

names = list(sizes)
COLORS = ["C0", "C1", "C2", "C3", "C4", "C5", "C6", "C8", "C9"]  # no grey: the header is
fig, ax = plt.subplots(figsize=(7.2, 2.6))
for i, (name, offsets) in enumerate(batches):
    row = names.index(name)
    first_of_file = i == 0 or batches[i - 1][0] != name
    n_in_file = sum(len(o) for f, o in batches[:i] if f == name)
    end = (batches[i + 1][1][0] if i + 1 < len(batches) and batches[i + 1][0] == name
           else sizes[name])
    start = offsets[0]
    color = COLORS[i % len(COLORS)]
    ax.barh(row, end - start, left=start, height=0.6, color=color, alpha=0.35, ec=color)
    ax.vlines(offsets, row - 0.3, row + 0.3, color=color, lw=0.6)
    ax.text((start + end) / 2, row, f"batch {i}: {len(offsets)} events", ha="center",
            va="center", fontsize=7.5)
    if first_of_file:
        ax.barh(row, start, left=0, height=0.6, color="0.85", ec="0.5", hatch="///",
                label="header" if row == 0 else None)
ax.set_yticks(range(len(names)), names, fontsize=8)
ax.invert_yaxis()
ax.set_xlabel("byte offset in the file (thin lines: event records)")
ax.set_xlim(0, max(sizes.values()) * 1.01)
ax.legend(frameon=False, fontsize=8, loc="lower right", bbox_to_anchor=(1.0, 0.98))
fig.tight_layout()
