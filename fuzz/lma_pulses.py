"""Any bytes as an LMA file through the pulse finding on the stored data,
ionarc.lma.find_pulses and iterate(..., pulses=), with options from the first
bytes (threshold, fraction, delay, polarity, every baseline mode, dead time,
interpolation, step size, threads, library).

Checked against ionarc.pulses.find_pulses on the waveforms that
ionarc.lma.iterate writes out for the same batches: the same pulses bit for
bit, the same batches before an error, and the same error (class, and for a
damaged file the same message naming the file and offsets; for a failing
sample, the same kind of failure). Nothing else may be raised.
"""

from __future__ import annotations

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402

import harness  # noqa: E402
from ionarc import lma, pulses  # noqa: E402

_PATH = harness.scratch_file("input.lma")
MAX_CELLS = 1 << 14
ERRORS = (OSError, ValueError, IndexError)


def collect(it):
    out, error = [], None
    try:
        for b in it:
            out.append(b)
    except ERRORS as e:
        error = e
    return out, error


def same(a, b) -> bool:
    return all(getattr(a, k).tobytes() == getattr(b, k).tobytes() for k in ("offsets", "time", "amplitude", "width"))


def check(data: bytes) -> None:
    src = harness.Source(data)
    options = dict(
        threshold=src.choice([0.5, 3.0, 100.0, 1e300]),
        fraction=src.choice([0.2, 0.5, 1.0]),
        delay=src.choice([1, 2, 3, 7]),
        polarity=src.choice(["negative", "positive"]),
        baseline=src.choice([None, "median", "mean", 0.0, -50.0, 50.0, 1e308]),
        baseline_samples=src.choice([1, 4, 16]),
        dead_time=src.choice([0.0, 2.5, 40.0]),  # in units of the sample interval
        interpolation=src.choice(["linear", "cubic"]),
    )
    step = src.choice([1, 2, 5, 1000])
    threads = src.choice([1, 2])
    library = src.choice(["np", "arrow"])
    with open(_PATH, "wb") as f:
        f.write(src.rest())
    try:
        head = lma.header(_PATH)
    except OSError:
        return
    chans = head["channels"]
    if not chans or len(chans) * max(head["nsamples"], 0) > MAX_CELLS:
        return
    dt = head["sample_interval"] if np.isfinite(head["sample_interval"]) and head["sample_interval"] > 0 else 1.0
    want, error = collect(lma.iterate(_PATH, step_size=step))
    refs = []
    for w in want:
        try:
            refs.append(pulses.find_pulses(w, dt, **options))
        except ValueError as e:  # a failing sample
            error = e
            break
    finding = {c: dict(options, sample_interval=dt) for c in chans}
    got, got_error = collect(lma.iterate(_PATH, step_size=step, pulses=finding, threads=threads, library=library))
    assert type(got_error) is type(error), (got_error, error)
    if error is not None:
        if "waveform" in str(error):  # find_pulses names the block's row; the file path names the record
            kind = "non-finite" if "non-finite" in str(error) else "out of range"
            assert kind in str(got_error) and str(got_error).startswith(f"{_PATH}: event record at byte "), got_error
        else:
            assert str(got_error) == str(error)
    assert len(got) == len(refs)
    for g, ref in zip(got, refs):
        for key, p in ref.items():
            if library == "np":
                assert same(g[key], p), key
            else:
                col = g.column(key)
                assert col.offsets.to_numpy().tolist() == p.offsets.tolist()
                for name in ("time", "amplitude", "width"):
                    assert col.values.field(name).to_numpy().tobytes() == getattr(p, name).tobytes()
    # the one-file call: all pulses, or the first error
    try:
        whole = lma.find_pulses(_PATH, finding, threads=threads)
    except ERRORS as e:
        assert error is not None and type(e) is type(error)
        return
    assert error is None
    for key in whole:
        if key.startswith("channel"):
            cat = np.concatenate([r[key].time for r in refs]) if refs else np.zeros(0)
            assert whole[key].time.tobytes() == cat.tobytes()


if __name__ == "__main__":
    harness.main(check)
