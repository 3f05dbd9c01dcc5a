"""Caller memory that native calls read in place, while the interpreter lock
is released: arrays that are not aligned, and arrays that another Python
thread writes during the call.

An unaligned array (``numpy.frombuffer`` at an odd offset) gives the results
of the same values aligned; under the sanitizer build a misaligned load would
stop the run. Offsets that another thread writes while a call runs may make
the call fail or give any result, but never read outside the buffers: the
calls are run in a subprocess, so that a crash fails only its row."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import numpy as np
import pytest

from ionarc import spectrometer as sp
from ionarc.pulses import find_pulses, simulate


def unaligned(a):
    """The values of `a` in a new array one byte off the alignment of its type."""
    a = np.ascontiguousarray(a)
    buf = bytearray(a.nbytes + 1)
    out = np.frombuffer(buf, dtype=a.dtype, offset=1, count=a.size).reshape(a.shape)
    out[...] = a
    assert out.ctypes.data % a.dtype.alignment != 0
    return out


SPEC = sp.Spectrometer((sp.Region(40.0, 20.0), sp.Region(100.0, 0.0)), magnetic_field=8.0)
ION = sp.Species("ion", 4.0, 1.0)


def spectrometer_rows():
    rng = np.random.default_rng(1)
    p = rng.normal(0.0, 20.0, (3, 64))
    return {"forward": lambda arr: sp.forward(SPEC, ION, *map(arr, p), threads=2),
            "hypotheses": lambda arr: sp.hypotheses(SPEC, ION, *map(arr, sp.forward(SPEC, ION, *p)), threads=2)}


def pulse_rows():
    rng = np.random.default_rng(2)
    waves = simulate(rng.uniform(10, 90, (50, 3)), 40.0, 100, noise=1.0, rng=rng)
    return {f"find_pulses {dtype.__name__}{' cubic' if cubic else ''}": (
        lambda arr, w=waves.astype(dtype), c=cubic: find_pulses(arr(w), 1.0, 8.0, threads=2,
                                                                 interpolation="cubic" if c else "linear"))
        for dtype in (np.float64, np.float32) for cubic in (False, True)}


UNALIGNED = {**spectrometer_rows(), **pulse_rows()}


@pytest.mark.parametrize("call", UNALIGNED.values(), ids=UNALIGNED.keys())
def test_unaligned_arrays_give_the_aligned_results(call):
    want, got = call(np.ascontiguousarray), call(unaligned)
    for a, b in zip(want, got):
        np.testing.assert_array_equal(np.asarray(a), np.asarray(b))


def test_unaligned_arrays_with_rows_apart():
    # a block whose rows are strided views into an unaligned buffer
    rng = np.random.default_rng(3)
    waves = simulate(rng.uniform(10, 90, (20, 2)), 40.0, 100, noise=1.0, rng=rng)
    wide = unaligned(np.pad(waves, ((0, 0), (0, 28))))
    got, want = find_pulses(wide[:, :100], 1.0, 8.0), find_pulses(waves, 1.0, 8.0)
    np.testing.assert_array_equal(got.offsets, want.offsets)
    np.testing.assert_array_equal(got.time, want.time)


# Event columns whose list offsets are a numpy array (Arrow takes it without
# a copy), rewritten by a second thread with offsets far out of range and
# back, over and over, while the native call runs.
RACE = """
import threading
import numpy as np
import pyarrow as pa
import boost_histogram as bh
from ionarc import columnar, spectra, spectrometer as sp
axis = bh.axis.Regular(8, 0.0, 8.0)
hyp = {"pz": 1.0, "px": 0.0, "py": 0.0, "ke": 0.0}
base = columnar.to_arrow([[{"t": 1.0 + i, "x": 0.0, "y": 0.0, "as_": {"p": hyp}} for i in range(4)]] * 20_000)
n = len(base)
offsets = np.asarray(base.offsets).astype(np.int32)
events = pa.Array.from_buffers(base.type, n, [None, pa.py_buffer(offsets)], children=[base.values])
spec, species = sp.Spectrometer((sp.Region(50.0, 30.0),)), [sp.Species("s", 1.0, 1.0)]
stop = False
good = offsets.copy()
def rewrite():
    while not stop:
        for k in range(0, n, 1000):
            offsets[k:k + 1000] = 2**31 - 1
            offsets[k:k + 1000] = good[k:k + 1000]
writer = threading.Thread(target=rewrite)
writer.start()
try:
    for _ in range(ROUNDS):
        try:
            CALL
        except ValueError:
            pass
finally:
    stop = True
    writer.join()
print("done")
"""

RACES = {
    "columnar combine": ("columnar.combine(events, 2, threads=2)", 12),
    "columnar best_combinations": ("columnar.best_combinations(events, 2, seed=1, threads=2)", 12),
    "spectrometer attach": ("sp.attach(events, spec, species, threads=2)", 25),
    # the spectra kernels copy each block of offsets themselves, after the lock is released
    "spectra pipico": ("spectra.pipico(events, [axis, axis], threads=2)", 25),
    "spectra pipico gated, two columns": (
        "spectra.pipico(events, [axis, axis], second=events, gate={'t': (0.0, 3.5)}, threads=2)", 25),
    "spectra tripico": ("spectra.tripico(events, [axis] * 3, threads=2)", 25),
    "spectra covariance": ("spectra.CovarianceMap([axis, axis]).fill(events, np.ones(n), threads=2)", 25),
}


@pytest.mark.parametrize("call, rounds", RACES.values(), ids=RACES.keys())
def test_offsets_written_during_a_call_are_never_followed_out_of_bounds(call, rounds):
    code = RACE.replace("CALL", call).replace("ROUNDS", str(rounds))
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0 and proc.stdout.split() == ["done"], proc.stderr[-2000:]
