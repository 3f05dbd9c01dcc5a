"""Time found for pulses of one shape and many heights: a plain threshold
against the constant-fraction discriminator."""

import matplotlib.pyplot as plt
import numpy as np

from ionarc.pulses import find_pulses, simulate

dt, threshold, true_peak = 0.5, 8.0, 30.37
heights = np.geomspace(10.0, 400.0, 60)
waves = simulate([[true_peak]] * len(heights), heights[:, None], 80,
                 shape="lognormal", width=4.0, noise=1.0, rng=np.random.default_rng(2))
pulses = find_pulses(waves, dt, threshold)
cfd = np.array([p.time[0] if len(p.time) else np.nan for p in pulses])

# A leading-edge discriminator: the first crossing of the threshold, linearly
# interpolated between the two samples around it.
u = -waves
first = np.argmax(u >= threshold, axis=1)
before, after = u[np.arange(len(u)), first - 1], u[np.arange(len(u)), first]
leading = (first - 1 + (threshold - before) / (after - before)) * dt

fig, ax = plt.subplots(figsize=(6.4, 3.4))
ax.semilogx(heights, leading - np.nanmedian(leading), "s", ms=3.5, color="C3",
            label="threshold crossing (leading edge)")
ax.semilogx(heights, cfd - np.nanmedian(cfd), "o", ms=3.5, color="C0",
            label="find_pulses (constant fraction)")
ax.axhline(0, color="k", lw=0.6)
ax.set_xlabel("pulse height (mV); threshold 8 mV, noise 1 mV RMS")
ax.set_ylabel("time found - median (ns)")
ax.legend(frameon=False, fontsize=8)
fig.tight_layout()
