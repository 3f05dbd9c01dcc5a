"""A waveform, its CFD signal and the pulse times found in it."""

import matplotlib.pyplot as plt
import numpy as np

from ionarc.pulses import find_pulses, simulate

dt = 0.5  # ns per sample
fraction, delay, threshold = 0.5, 3, 8.0
peaks, heights = [30.3, 42.8, 96.6], [60.0, 25.0, 14.0]
rng = np.random.default_rng(4)
wave = simulate([peaks], [heights], 130, shape="lognormal", width=4.0,
                noise=1.5, baseline=3.0, rng=rng)[0]
(found,) = find_pulses(wave, dt, threshold, fraction, delay)

# The two signals the discriminator works on, as in the rules of find_pulses.
u = -(wave - np.median(wave[:16]))
c = np.full_like(u, np.nan)
c[delay:] = fraction * u[delay:] - u[:-delay]
t = np.arange(len(u)) * dt

fig, (ax1, ax2) = plt.subplots(2, 1, figsize=(7.2, 5.0), sharex=True,
                               gridspec_kw={"height_ratios": [3, 2]})
ax1.plot(t, wave, color="0.55", lw=1, label="recorded waveform (negative pulses)")
ax1.plot(t, u, color="C0", lw=1.4, label="u: baseline subtracted, made positive")
ax1.axhline(threshold, color="C3", lw=0.8, ls="--")
ax1.text(36, threshold + 1.5, "threshold", color="C3", ha="center", fontsize=8)
# Each label sits where the traces leave room (left of the first pulse, above
# and right of the others) and points at its peak.
places = [(-4.0, -4.0, "right"), (4.0, 22.0, "left"), (4.0, 22.0, "left")]
for k, (time, amp, width) in enumerate(zip(*found)):
    ax1.axvline(time, color="C1", lw=1.2, label="found times" if k == 0 else None)
    dx, dy, ha = places[k]
    peak = t[np.argmax(np.where(np.abs(t - time) < 3.0, u, -np.inf))]
    ax1.annotate(f"height {amp:.0f} mV\nFWHM {width:.1f} ns", (peak, amp), xytext=(peak + dx, amp + dy),
                 fontsize=8, ha=ha, va="center",
                 arrowprops={"arrowstyle": "-", "color": "0.3", "lw": 0.6, "shrinkA": 1, "shrinkB": 2})
ax1.set_ylabel("signal (mV)")
ax1.set_ylim(-70, 78)
ax1.legend(frameon=False, fontsize=8, loc="lower right")

ax2.plot(t, c, color="C2", lw=1.4, label=f"CFD signal c = {fraction} u[i] - u[i - {delay}]")
ax2.axhline(0, color="k", lw=0.6)
for k, time in enumerate(found.time):
    crossing = time + delay * dt
    ax2.plot(crossing, 0, "o", color="C1", ms=5,
             label="zero crossing (found time + delay)" if k == 0 else None)
    ax2.annotate("", xy=(time, -9), xytext=(crossing, -9),
                 arrowprops={"arrowstyle": "->", "color": "C1", "lw": 1.2})
    ax2.axvline(time, color="C1", lw=1.2)
ax2.set_ylabel("CFD signal (mV)")
ax2.set_xlabel("time since the first sample (ns)")
ax2.legend(frameon=False, fontsize=8, loc="lower right")
fig.tight_layout()
