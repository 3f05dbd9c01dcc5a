"""Waveforms and options from the fuzzer's bytes through
ionarc.pulses.find_pulses.

Waveforms: 1-D or 2-D, float32, float64 or int16, with pulses, steps,
noise, NaN, inf and huge values, empty or short, in any layout (contiguous,
Fortran order, every other column, a repeated row of stride 0, reversed
rows, unaligned memory, a list, a fixed-size list array, a mapping of
channels). Options: in and out of range (zero, negative, NaN, inf, huge,
fractional counts, wrong types).

Checked: bad options, non-finite samples and signals out of range end in
ValueError or TypeError naming the parameter or the first bad waveform and
sample; otherwise times and amplitudes are finite, the
ragged offsets are consistent, every finite time lies in the window and the
times of a waveform increase, by at least the dead time less the delay;
amplitudes reach the threshold; widths are not negative (or NaN); the Arrow form
holds the numpy form; the same block in contiguous memory gives the same
result bit for bit.
"""

from __future__ import annotations

import math
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402
import pyarrow as pa  # noqa: E402

import harness  # noqa: E402
from ionarc.pulses import find_pulses  # noqa: E402

SAMPLES = [0.0, -1.0, 1.0, -20.0, -100.0, 50.0, 3.0, -0.0]
ODD = [math.nan, math.inf, -math.inf, 1e300, -1e300, 1e-300, 3e38, -3e38, 1.7e308, -1.7e308, 1.5e307, -1.5e307]
# A signal beyond this is an error (pulses.hpp); samples near it are not.
MAX_SIGNAL = 2.0**1020


def waveforms(src: harness.Source) -> np.ndarray:
    n, nsamples = src.below(5), src.choice([0, 1, 2, 4, 5, 8, 13, 20, 40])
    block = np.zeros((n, nsamples))
    for row in block:
        for _ in range(src.below(4)):  # pulses: a few samples below the baseline
            at, height, width = src.below(max(nsamples, 1)), src.choice([5.0, 20.0, 100.0, 1e6]), 1 + src.below(4)
            for j in range(-width, width + 1):
                if 0 <= at + j < nsamples:
                    row[at + j] -= height * (1 - abs(j) / (width + 1))
        for _ in range(src.below(6)):  # single samples: noise, steps, odd values
            if nsamples:
                j = src.below(nsamples)
                row[j] = src.choice(ODD) if src.below(6) == 0 else src.choice(SAMPLES)
        if src.below(4) == 0:
            with np.errstate(over="ignore"):  # a level near the largest double: some samples become inf
                row += src.choice([0.0, 120.0, -7.5, 1e300, 1.5e307, -1.7e308])
    dtype = src.choice([np.float64, np.float64, np.float32, np.int16])
    with np.errstate(all="ignore"):
        if dtype is np.int16:
            block = np.nan_to_num(block, nan=0.0, posinf=0.0, neginf=0.0).clip(-30000, 30000)
        return block.astype(dtype)


def layout(src: harness.Source, block: np.ndarray):
    """The same samples in another form, and its rows as a contiguous block."""
    kind = src.below(10)
    if kind == 9 and block.dtype.itemsize > 1:
        # One byte off the alignment of the type (numpy.frombuffer at an odd offset).
        buf = bytearray(block.nbytes + 1)
        odd = np.frombuffer(buf, dtype=block.dtype, offset=1, count=block.size).reshape(block.shape)
        odd[...] = block
        return odd, block
    if kind == 1:
        return np.asfortranarray(block), block
    if kind == 2:
        wide = np.repeat(block, 2, axis=1)
        return wide[:, ::2], block
    if kind == 3 and len(block):
        rows = np.broadcast_to(block[0], (3, block.shape[1]))
        return rows, np.ascontiguousarray(rows)
    if kind == 4:
        return block[::-1], np.ascontiguousarray(block[::-1])
    if kind == 5 and len(block) == 1:
        return (block[0].tolist(), block.astype(np.float64)) if src.flip() else (block[0], block)
    if kind == 6 and block.dtype != np.int16 and block.shape[1] > 0:
        return pa.FixedSizeListArray.from_arrays(pa.array(block.ravel()), block.shape[1]), block
    if kind == 7:
        return {"file": "x", "tag": np.arange(len(block)), "channel3": block}, block
    if kind == 8:
        # An Arrow batch with a list<...> waveform column, as Spark or Parquet give it.
        n, size = block.shape
        lists = pa.ListArray.from_arrays(pa.array(np.arange(n + 1, dtype=np.int32) * size),
                                         pa.array(block.ravel()))
        batch = pa.record_batch([pa.array(np.arange(n, dtype=np.int32)), lists], names=["tag", "channel3"])
        return (batch if src.flip() else pa.Table.from_batches([batch])), block
    return block, block


def options(src: harness.Source) -> dict:
    def pick(good, bad):
        return src.choice(bad) if src.below(10) == 0 else src.choice(good)

    opts = {
        "sample_interval": pick([1.0, 2.0, 0.25, 1e-300], [0.0, -1.0, math.nan, math.inf, 1e300, 10**400, "x"]),
        "threshold": pick([5.0, 0.5, 30.0, 1e-300, 1e306], [0.0, -5.0, math.nan, math.inf, None]),
    }
    if src.flip():
        opts["fraction"] = pick([0.5, 1.0, 0.2, 1e-9], [0.0, 1.5, math.nan, -0.5])
    if src.flip():
        opts["delay"] = pick([1, 2, 3, 7, 2.0], [0, -1, 2.5, 10**30, math.nan, "3"])
    if src.flip():
        opts["polarity"] = pick(["negative", "positive", -1, 1], ["up", 0, 2])
    if src.flip():
        opts["baseline"] = pick(["median", "mean", "none", None, 0.0, 120.0, -1.5e308], ["mode", math.inf, math.nan])
    if src.flip():
        opts["baseline_samples"] = pick([1, 3, 16, 2**40], [0, -1, 1.5])
    if src.flip():
        opts["dead_time"] = pick([0.0, 2.5, 10.0, 1e300], [-1.0, math.nan, math.inf])
    if src.flip():
        opts["interpolation"] = pick(["linear", "cubic"], ["spline", ""])
    if src.flip():
        opts["threads"] = pick([None, 1, 2], [0, -3, math.nan])
    return opts


def bad_option(opts: dict):
    """The first parameter out of range, by the documented rules, or None."""
    def real(v, ok):
        try:
            f = float(v)
        except (TypeError, ValueError, OverflowError):
            return False
        return ok(f)

    def count(v):
        try:
            return int(v) == v and 1 <= int(v) < 2**63
        except (TypeError, ValueError, OverflowError):
            return False

    rules = [
        ("sample_interval", lambda v: real(v, lambda f: math.isfinite(f) and f > 0)),
        ("threshold", lambda v: real(v, lambda f: math.isfinite(f) and f > 0)),
        ("fraction", lambda v: real(v, lambda f: 0 < f <= 1)),
        ("delay", count),
        ("polarity", lambda v: v in ("negative", "positive", -1, 1)),
        ("baseline", lambda v: v is None or v in ("median", "mean", "none") or real(v, math.isfinite)),
        ("baseline_samples", count),
        ("dead_time", lambda v: real(v, lambda f: math.isfinite(f) and f >= 0)),
        ("interpolation", lambda v: v in ("linear", "cubic")),
        ("threads", lambda v: v is None or (real(v, math.isfinite) and int(v) >= 1)),
    ]
    bad = [name for name, ok in rules if name in opts and not ok(opts[name])]
    return bad


def first_nonfinite(block: np.ndarray):
    for i, row in enumerate(block):
        bad = np.flatnonzero(~np.isfinite(row.astype(np.float64)))
        if bad.size:
            return i, int(bad[0])
    return None


def check_result(p, block: np.ndarray, opts: dict) -> None:
    n, nsamples = block.shape
    dt = float(opts["sample_interval"])
    assert p.offsets.dtype == np.int64 and len(p.offsets) == n + 1 and p.offsets[0] == 0
    assert (np.diff(p.offsets) >= 0).all() and p.offsets[-1] == len(p.time)
    assert len(p.time) == len(p.amplitude) == len(p.width)
    for a in (p.time, p.amplitude, p.width):
        assert a.dtype == np.float64
    delay = int(opts.get("delay", 3))
    dead = float(opts.get("dead_time", 0.0)) / dt  # in samples
    threshold = float(opts["threshold"])
    # the signal is bounded: no time or amplitude is NaN or infinite
    assert np.isfinite(p.time).all() and np.isfinite(p.amplitude).all(), (p.time, p.amplitude)
    for w in p:
        t = w.time / dt
        finite = np.isfinite(t)
        assert ((t[finite] >= 0) & (t[finite] < nsamples * (1 + 1e-12))).all(), (t, nsamples)
        ft = t[finite]
        assert (np.diff(ft) > 0).all(), ft
        if math.isfinite(dead) and dead < 1e15 and len(ft) > 1:
            assert (np.diff(ft) >= dead - delay - 1e-9 * max(1.0, dead)).all(), (ft, dead, delay)
        amp = w.amplitude[np.isfinite(w.amplitude)]
        assert (amp >= threshold * (1 - 1e-12)).all(), (amp, threshold)
        # 0 where the two half-maximum points round together (edges of 1e38)
        assert not (w.width < 0).any(), w.width
    arrow = p.to_arrow()
    assert np.asarray(arrow.offsets).tolist() == p.offsets.tolist()
    for name in ("time", "amplitude", "width"):
        assert arrow.values.field(name).to_numpy().tobytes() == getattr(p, name).tobytes()


def check(data: bytes) -> None:
    src = harness.Source(data)
    block = waveforms(src)
    given, rows = layout(src, block)
    opts = options(src)
    bad = bad_option(opts)
    nonfinite = first_nonfinite(rows) if rows.dtype != np.int16 else None
    try:
        out = find_pulses(given, **opts)
    except (ValueError, TypeError) as e:
        text = str(e)
        assert text, type(e)
        if bad:
            # in this module's words, naming the parameter ("delay must be ...")
            assert "incompatible function arguments" not in text, text
            assert any(f"{name} must" in text or f"{name} mode must" in text for name in bad), (text, bad)
        elif "signal out of range" in text:
            # a finite sample whose signal leaves the range: far out, itself or
            # its baseline, and before any non-finite sample
            m = re.match(r"(?:channel3: )?waveform (\d+) has a signal out of range at sample (\d+): .* = (\S+), beyond", text)
            assert m, text
            i, j, signal = int(m[1]), int(m[2]), float(m[3])
            assert abs(signal) > MAX_SIGNAL * (1 - 1e-6), text
            assert nonfinite is None or (i, j) < nonfinite, (text, nonfinite)
            level = max(abs(float(v)) for v in rows[i])
            fixed = opts.get("baseline")
            if isinstance(fixed, float):
                level = max(level, abs(fixed))
            assert level >= MAX_SIGNAL / 2, (text, level)
        else:
            assert nonfinite is not None, text
            i, j = nonfinite
            assert re.match(rf"(channel3: )?waveform {i} has a non-finite value \(.*\) at sample {j}$", text), (text, nonfinite)
        return
    assert not bad, (bad, opts)
    assert nonfinite is None, nonfinite
    p = out["channel3"] if isinstance(out, dict) else out
    if isinstance(out, dict):
        assert list(out) == ["channel3"]
    check_result(p, rows, opts)
    again = find_pulses(np.ascontiguousarray(rows), **opts)
    for name in ("offsets", "time", "amplitude", "width"):
        assert getattr(again, name).tobytes() == getattr(p, name).tobytes(), name


if __name__ == "__main__":
    harness.main(check)
