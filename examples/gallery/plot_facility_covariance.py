"""
Partial covariance of a real free-electron-laser run
====================================================

A facility file: 20 bunch trains of a time-of-flight momentum microscope at a
free-electron laser, each train up to 500 light pulses, the electrons of a
delay-line detector stored per train in an HDF5 dataset padded with NaN, and
beside them the energy of every light pulse. The run description states that
layout (``source = "hits"``, a padded ``[table]``): every light pulse is an
event, its hits the electrons of its train with its pulse id.

The time × time covariance over the light pulses, and the partial covariance
with the pulse energy as intensity, from one :class:`~ionarc.spectra.CovarianceMap`.
The file lives outside the project (``../shared/data/facility/`` from the
project root, or ``--file``); without it, or without the tables input and
h5py, the figure says so and nothing else is drawn.
"""

import argparse
from pathlib import Path

import boost_histogram as bh
import matplotlib.pyplot as plt
import numpy as np
import pyarrow as pa

from ionarc import pipeline, spectra

# Run as a script, the figure opens in a window; without a display (a batch
# job, a terminal over ssh) it is saved as a PNG file instead, in the
# directory given with --output (the current one by default).
try:
    ROOT = Path(__file__).resolve().parents[2]
except NameError:  # run by a tool that gives no file name
    ROOT = Path.cwd()
parser = argparse.ArgumentParser(description="Partial covariance of a real free-electron-laser run")
parser.add_argument("--output", type=Path, default=Path("."), help="where the figure goes without a display")
parser.add_argument("--file", type=Path, default=ROOT.parent / "shared" / "data" / "facility" /
                    "flash_hextof_run43878.h5", help="the facility file")
args = parser.parse_args()

DLD = "uncategorised/FLASH.EXP/HEXTOF.DAQ/DLD1"
GMD = "FL1/Photon Diagnostic/GMD/Pulse resolved energy/energy tunnel"
STEP = 0.020576  # ns per time-of-flight step of the detector
PULSE = 1 << 16  # event key: train id * 2**16 + pulse id


def missing():
    """Why the file cannot be read here, or None."""
    if not args.file.exists():
        return f"the facility file is not at\n{args.file}"
    try:
        import h5py  # noqa: F401

        from ionarc import tables  # noqa: F401
    except ImportError as e:
        return f"reading it needs h5py and ionarc.tables\n({e})"
    return None


def light_pulses(keys, hits, trains, n_pulses):
    """Every light pulse of the trains as an event (in train, pulse order), with the hits read for it."""
    slots = (trains[:, None] * PULSE + np.arange(n_pulses)[None, :]).ravel()
    where = np.searchsorted(slots, keys)
    known = (where < len(slots)) & (slots[np.minimum(where, len(slots) - 1)] == keys)  # pulse ids past the energies
    lengths = np.zeros(len(slots), np.int32)
    lengths[where[known]] = np.diff(np.asarray(hits.offsets))[known]
    kept = hits.filter(pa.array(known)).take(pa.array(np.argsort(where[known], kind="stable")))
    offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int32)
    return pa.ListArray.from_arrays(pa.array(offsets), kept.flatten())


why = missing()
if why is None:
    import h5py

    # %%
    # The run description of the file's layout
    # ----------------------------------------
    # Rows 0, 1, 2 and 3 of the DLD dataset are y, x, the pulse id and the
    # time of flight (in steps of 20.576 ps); the padding is NaN.
    run = pipeline.Run.from_dict({
        "source": "hits", "files": [str(args.file)], "event_key": "event", "keep_hits": True,
        "output": str(args.output / "facility.parquet"),
        "table": {"format": "hdf5", "layout": "padded", "event": f"{DLD}/index", "time_unit": STEP,
                  "pulse": {"data": f"{DLD}/value", "row": 2},
                  "columns": {"y": {"data": f"{DLD}/value", "row": 0}, "x": {"data": f"{DLD}/value", "row": 1},
                              "t": {"data": f"{DLD}/value", "row": 3}}},
    })
    read = pa.Table.from_batches(list(pipeline.batches(run, level="hits")))
    with h5py.File(args.file, "r") as f:
        trains = f[f"{DLD}/index"][...].astype(np.int64)
        energy = f[f"{GMD}/value"][:, 0, :].astype(np.float64)  # first sub-channel: the tunnel energy
    events = light_pulses(read.column("key").to_numpy(), read.column("hits").combine_chunks(), np.sort(trains),
                          energy.shape[1])
    intensity = energy[np.argsort(trains)].ravel()
    print(f"{len(events)} light pulses, {pa.compute.sum(pa.compute.list_value_length(events))} electrons")

    # %%
    # Plain and partial covariance of the time of flight
    # --------------------------------------------------
    axis = bh.axis.Regular(50, 700.0, 1000.0, metadata="t (ns)")  # where the electrons arrive
    m = spectra.CovarianceMap([axis, axis]).fill(events, intensity)
    maps = ((m.histogram(partial=False), "covariance"), (m.histogram(), "partial covariance (pulse energy)"))

    fig, axs = plt.subplots(1, 2, figsize=(10, 4.6), sharey=True)
    for ax, (h, title) in zip(axs, maps):
        v = h.values()
        np.fill_diagonal(v, 0.0)  # the variance of each bin: not a correlation
        lim = max(np.percentile(np.abs(v), 99.5), 1e-12)
        ex, ey = h.axes.edges
        ax.pcolormesh(ex.ravel(), ey.ravel(), v.T, cmap="RdBu_r", vmin=-lim, vmax=lim)
        ax.set_title(title)
        ax.set_xlabel("t1 (ns)")
    axs[0].set_ylabel("t2 (ns)")
else:
    print(f"Nothing to draw: {why}")
    fig, ax = plt.subplots(figsize=(6, 2))
    ax.axis("off")
    ax.text(0.5, 0.5, f"Not drawn: {why}", ha="center", va="center", wrap=True)
fig.tight_layout()
if plt.get_backend().lower() == "agg":  # no display
    args.output.mkdir(parents=True, exist_ok=True)
    fig.savefig(args.output / "plot_facility_covariance.png")
else:
    plt.show()

# %%
# At a few hundred electrons per train, most light pulses hold none (0.4
# electrons per pulse on average): the maps are grainy, and the pulse
# energy, which drives the count rate, takes out little here; at the rates
# of a gas-phase experiment (tens of ions per pulse) its share dominates the
# plain map (see the simulated case beside this one).
