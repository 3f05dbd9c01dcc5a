"""What the digitizer stores of a pulse, and what the reader gives back."""

import os
import tempfile

import matplotlib.pyplot as plt
import numpy as np

from ionarc.lma import LmaChannel, LmaWriter, zero_suppress
from ionarc.wavedeck import LmaReader

rng = np.random.default_rng(3)
nsamples, baseline, gain, dt = 160, 200, 0.25, 1e-9
t = np.arange(nsamples)
raw = baseline + rng.normal(0.0, 2.0, nsamples)
for t0, amp in ((40, -900.0), (52, -350.0), (118, -600.0)):
    raw += amp * np.exp(-0.5 * ((t - t0) / 2.5) ** 2)
raw = np.round(raw).astype(np.int16)
stored = zero_suppress(raw, baseline, threshold=12, margin=3)

with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "pulse.lma")
    with LmaWriter(path, [LmaChannel(3, gain=gain, baseline=baseline)], nsamples, dt) as w:
        w.write_event(1, {3: stored})
    with LmaReader(path) as reader:
        (event,) = list(reader)
wave = event["channel3"]

fig, (ax1, ax2) = plt.subplots(2, 1, figsize=(7.2, 5.2), sharex=True)
ax1.plot(t, raw, color="0.6", lw=1, label="raw samples of the digitizer")
for k, (first, samples) in enumerate(stored):
    span = np.arange(first, first + len(samples))
    ax1.axvspan(first - 0.5, first + len(samples) - 0.5, color="C1", alpha=0.15, lw=0)
    ax1.plot(span, samples, color="C1", lw=1.6, label="stored partial pulses" if k == 0 else None)
    ax1.text(first + len(samples) / 2, 235, f"first {first}, length {len(samples)}",
             ha="center", va="bottom", fontsize=8, color="C1")
ax1.axhline(baseline, color="k", lw=0.6, ls=":")
ax1.text(85, baseline + 15, "baseline 200", ha="center", va="bottom", fontsize=8)
ax1.set_ylim(-780, 420)
ax1.set_ylabel("raw value (counts)")
ax1.legend(frameon=False, loc="lower right", fontsize=8)

ax2.plot(t, wave, color="C0", lw=1.4, label='event["channel3"]: gain × (sample − baseline)')
ax2.axhline(0, color="k", lw=0.6, ls=":")
ax2.set_ylabel("calibrated value")
ax2.set_xlabel("sample index (× sample interval = time)")
ax2.legend(frameon=False, loc="lower right", fontsize=8)
ax2.text(85, -25, "positions not stored: 0.0", ha="center", fontsize=8, color="0.35")
fig.tight_layout()
