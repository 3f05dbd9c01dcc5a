"""
Pulses in simulated waveforms
=============================

A microchannel-plate detector answers every ion with a short negative pulse,
and the digitizer records a window of samples per event. The hit times of an
event are the times of those pulses. This example simulates such waveforms
with :func:`~ionarc.pulses.simulate` (pulses of a realistic shape at known
sub-sample times, with noise and a baseline), finds the pulses with the
constant-fraction discriminator :func:`~ionarc.pulses.find_pulses`, and
compares the found times with the true ones.
"""

import argparse
from pathlib import Path

import matplotlib.pyplot as plt
import numpy as np

from ionarc.pulses import find_pulses, simulate

# Run as a script, the figures open in a window; without a display (a batch
# job, a terminal over ssh) they are saved as PNG files instead, in the
# directory given with --output (the current one by default).
parser = argparse.ArgumentParser(description="Pulses in simulated waveforms")
parser.add_argument("--output", type=Path, default=Path("."), help="where the figures go without a display")
output = parser.parse_args().output
display = plt.get_backend().lower() != "agg"
if not display:
    output.mkdir(parents=True, exist_ok=True)

# %%
# A block of simulated events
# ---------------------------
# 5,000 events of 400 samples at 0.5 ns, each with zero to four pulses at
# random times and heights; the noise is 2 mV RMS on a baseline of 3 mV.

rng = np.random.default_rng(12)
dt = 0.5  # ns per sample
nevents, nsamples = 5000, 400
true_times = [np.sort(rng.uniform(20, 380, rng.integers(0, 5))) for _ in range(nevents)]
true_heights = [rng.uniform(15.0, 150.0, len(t)) for t in true_times]
waves = simulate(true_times, true_heights, nsamples, shape="lognormal", width=4.0,
                 noise=2.0, baseline=3.0, rng=rng)

# %%
# Finding the pulses
# ------------------
# One call for the whole block. The threshold is five times the noise; the
# result holds ragged arrays (no Python object per pulse): the pulses of
# event ``i`` are ``offsets[i]:offsets[i + 1]`` of ``time``, ``amplitude``
# and ``width``.

pulses = find_pulses(waves, dt, threshold=10.0, fraction=0.5, delay=3)
print(pulses)
print("pulses per event:", np.bincount(pulses.counts))

# %%
# One event
# ---------
# The waveform (baseline included, pulses negative), the found times and the
# true peak positions. The discriminator times a fixed point on each pulse's
# leading edge, a little before its peak.

event = max(range(50), key=lambda i: len(true_times[i]))
t = np.arange(nsamples) * dt
fig, ax = plt.subplots(figsize=(7.5, 3.4))
ax.plot(t, waves[event], color="0.3", lw=1, label="waveform")
for k, time in enumerate(pulses[event].time):
    ax.axvline(time, color="C1", lw=1.2, label="found time" if k == 0 else None)
ax.plot(np.asarray(true_times[event]) * dt, -np.asarray(true_heights[event]) + 3.0, "v",
        color="C0", label="true peak")
ax.set_xlabel("time since the first sample (ns)")
ax.set_ylabel("signal (mV)")
ax.legend(frameon=False, loc="lower right")
fig.tight_layout()
if not display:
    fig.savefig(output / "plot_pulses_event.png")

# %%
# Found against true
# ------------------
# Events where as many pulses were found as were simulated are matched pulse
# by pulse. The found time lies a fixed distance before the peak; its spread
# is the time resolution. Two pulses closer than a few widths are not
# separated, which is where most of the missing pulses go.

counts_true = np.array([len(x) for x in true_times])
same = pulses.counts == counts_true
found = np.concatenate([pulses[i].time for i in np.flatnonzero(same)])
true = np.concatenate([true_times[i] for i in np.flatnonzero(same)]) * dt
residual = found - true
print(f"events with every pulse found once: {same.mean():.1%}")
print(f"found - true peak: median {np.median(residual):.3f} ns, "
      f"spread (std) {residual.std():.3f} ns")

height = np.concatenate([pulses[i].amplitude for i in np.flatnonzero(same)])
fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(8, 3.3))
ax1.hist(residual, bins=80, color="C0")
ax1.set_xlabel("found time - true peak (ns)")
ax1.set_ylabel("pulses")
ax2.plot(height, residual - np.median(residual), ".", ms=2, alpha=0.3, color="C0")
ax2.set_xlabel("amplitude found (mV)")
ax2.set_ylabel("time error (ns)")
ax2.set_ylim(-0.4, 0.4)
fig.tight_layout()
if display:
    plt.show()
else:
    fig.savefig(output / "plot_pulses_residuals.png")
