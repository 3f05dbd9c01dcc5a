"""Spectra of a real facility file read through the tables input, against a plain h5py/numpy reading.

The file (20 bunch trains of a momentum microscope at a free-electron laser,
delay-line hits padded with NaN) lives outside the project, in
../shared/data/facility/; the tests skip when it is not there.
"""

import os
from pathlib import Path

import boost_histogram as bh
import numpy as np
import pyarrow as pa
import pytest

from ionarc import pipeline, spectra

h5py = pytest.importorskip("h5py", reason="the facility file is HDF5: h5py (the hdf5 extra) is needed")

FACILITY = Path(__file__).resolve().parents[2] / "shared" / "data" / "facility" / "flash_hextof_run43878.h5"
pytestmark = pytest.mark.skipif(not FACILITY.exists(),
                                reason=f"the facility file is not at {FACILITY} (../shared/data/facility/)")

DLD = "uncategorised/FLASH.EXP/HEXTOF.DAQ/DLD1"
GMD = "FL1/Photon Diagnostic/GMD/Pulse resolved energy/energy tunnel"
STEP = 0.020576  # ns per time-of-flight step
PULSE = 1 << 16  # event key = train id * PULSE + pulse id


@pytest.fixture(scope="module")
def plain():
    """The file by h5py alone: per train row its hits (y, x, pulse id, t in ns) and the pulse energies.

    Hit rows: 0 y, 1 x, 2 pulse id, 3 time of flight (steps); the padding is
    NaN. The pulse energy of pulse p of a train is column p of the first
    sub-channel of the tunnel energy (pulse ids beyond its 500 columns have
    none).
    """
    with h5py.File(FACILITY, "r") as f:
        v = f[f"{DLD}/value"][...]
        trains = f[f"{DLD}/index"][...].astype(np.int64)
        energy = f[f"{GMD}/value"][:, 0, :].astype(np.float64)
        assert (f[f"{GMD}/index"][...] == trains).all()
    keep = ~np.isnan(v[:, 3])
    row = np.repeat(np.arange(len(trains)), keep.sum(1))
    return {
        "y": v[:, 0][keep].astype(np.float64), "x": v[:, 1][keep].astype(np.float64),
        "pulse": v[:, 2][keep].astype(np.int64), "t": v[:, 3][keep].astype(np.float64) * STEP,
        "row": row, "trains": trains, "energy": energy,
    }


@pytest.fixture(scope="module")
def hits(tmp_path_factory):
    """The events (train, pulse) with their hits, read through a run description of the file's layout."""
    desc = {
        "source": "hits", "files": [os.fspath(FACILITY)], "event_key": "event", "keep_hits": True,
        "batch_size": 7, "output": os.fspath(tmp_path_factory.mktemp("facility") / "out.parquet"),
        "table": {"format": "hdf5", "layout": "padded", "event": f"{DLD}/index", "time_unit": STEP,
                  "pulse": {"data": f"{DLD}/value", "row": 2},
                  "columns": {"y": {"data": f"{DLD}/value", "row": 0}, "x": {"data": f"{DLD}/value", "row": 1},
                              "t": {"data": f"{DLD}/value", "row": 3}}},
    }
    got = pa.Table.from_batches(list(pipeline.batches(pipeline.Run.from_dict(desc), level="hits")))
    return got.column("key").to_numpy(), got.column("hits").combine_chunks()


def exact_counts(values, edges):
    """Counts with explicit edges, flow bins included: edges[k] <= v < edges[k+1], NaN nowhere."""
    values = [np.asarray(v, np.float64) for v in values]
    ok = np.logical_and.reduce([~np.isnan(v) for v in values])
    idx = [np.searchsorted(e, v[ok], side="right") for v, e in zip(values, edges)]
    shape = tuple(len(e) + 1 for e in edges)
    return np.bincount(np.ravel_multi_index(idx, shape), minlength=int(np.prod(shape))).reshape(shape)


def test_the_tables_input_reads_the_hits_h5py_reads(plain, hits):
    # What the spectra below stand on: the same hits, event by event.
    keys, events = hits
    cols = spectra.hit_columns(events)
    ev_key = keys[cols["event"]]
    ref_key = plain["trains"][plain["row"]] * PULSE + plain["pulse"]
    order = np.lexsort((np.arange(len(ref_key)), ref_key))  # by event, stored order within one
    np.testing.assert_array_equal(ev_key, ref_key[order])
    for q in ("t", "x", "y"):
        np.testing.assert_array_equal(cols[q], plain[q][order])


def test_detector_image(plain, hits):
    image = bh.Histogram(bh.axis.Regular(70, 200.0, 970.0), bh.axis.Regular(70, 200.0, 970.0))
    cols = spectra.hit_columns(hits[1])
    spectra.fill(image, "x", "y", data=cols, threads=3)
    ref = exact_counts([plain["x"], plain["y"]], [a.edges for a in image.axes])
    np.testing.assert_array_equal(image.view(flow=True), ref)
    assert image.sum() == len(plain["x"]) and image.nan == 0


def test_time_of_flight_spectrum(plain, hits):
    # Edges inside the data, so that both flow bins hold hits, and a variable axis beside the regular one.
    for axis in (bh.axis.Regular(400, 600.0, 1080.0), bh.axis.Variable(np.geomspace(600.0, 1080.0, 57))):
        tof = spectra.fill(axis, spectra.hit_columns(hits[1])["t"], threads=2)
        ref = exact_counts([plain["t"]], [axis.edges])
        assert ref[0] > 0 and ref[-1] > 0
        np.testing.assert_array_equal(tof.view(flow=True), ref)


def light_pulses(plain, keys, events):
    """Every light pulse with a pulse energy as an event, with the hits the tables input gave it (most have none)."""
    trains, energy = plain["trains"], plain["energy"]
    n_rows, n_pulses = energy.shape
    slot_keys = (trains[:, None] * PULSE + np.arange(n_pulses)[None, :]).ravel()
    slot = {int(k): i for i, k in enumerate(slot_keys)}
    lengths = np.zeros(len(slot_keys), np.int64)
    where = np.array([slot.get(int(k), -1) for k in keys])
    counts = np.diff(np.asarray(events.offsets, np.int64))
    lengths[where[where >= 0]] = counts[where >= 0]
    order = np.argsort(where[where >= 0], kind="stable")
    taken = events.filter(pa.array(where >= 0)).take(pa.array(order))
    offsets = np.zeros(len(slot_keys) + 1, np.int32)
    np.cumsum(lengths, out=offsets[1:])
    return pa.ListArray.from_arrays(pa.array(offsets), taken.flatten()), energy.ravel()


def reference_partial_covariance(plain, edges):
    """cov(X_i, X_j) - cov(X_i, I) cov(I, X_j) / var(I) in float64 over the light pulses, X per pulse by bincount."""
    energy = plain["energy"]
    n_rows, n_pulses = energy.shape
    nb = len(edges) + 1
    ok = plain["pulse"] < n_pulses
    pulse_of_hit = plain["row"][ok] * n_pulses + plain["pulse"][ok]
    b = np.searchsorted(edges, plain["t"][ok], side="right")
    X = np.bincount(pulse_of_hit * nb + b, minlength=n_rows * n_pulses * nb).reshape(-1, nb).astype(np.float64)
    i = energy.ravel()
    Xc, ic = X - X.mean(0), i - i.mean()
    n = len(i)
    cov = Xc.T @ Xc / n
    cxi = Xc.T @ ic / n
    return cov - np.outer(cxi, cxi) / (ic @ ic / n), cov


def test_partial_covariance_over_the_light_pulses(plain, hits):
    axis = bh.axis.Regular(60, 600.0, 1080.0)
    events, intensity = light_pulses(plain, *hits)
    assert np.isfinite(intensity).all()
    ref_partial, ref_plain = reference_partial_covariance(plain, axis.edges)
    m = spectra.CovarianceMap([axis, axis])
    half = len(events) // 2  # two batches, merged, as a run fills them
    m.fill(events[:half], intensity[:half], threads=2).fill(events[half:], intensity[half:], threads=1)
    assert m.events == len(events) and m.tally == {k: 0 for k in spectra.TALLIES}
    for partial, ref in ((True, ref_partial), (False, ref_plain)):
        got = m.histogram(partial=partial).view(flow=True)
        np.testing.assert_allclose(got, ref, rtol=1e-9, atol=1e-12 * np.abs(ref).max())
    assert not np.allclose(ref_partial, ref_plain, rtol=1e-6, atol=0)  # the intensity entered the partial map
