"""Detector descriptions and channels from the fuzzer's bytes through
ionarc.delayline (from_dict, reconstruct, candidates, time_sums).

Descriptions: the dict form of a square or hexagonal detector with fields
removed, added, of the wrong type, NaN, inf, negative or swapped, or with
windows, radius and time offset up to the largest doubles. Channels: pulse
times (sorted or not, NaN, inf, huge, up to the largest doubles, empty
events) as (times, offsets) pairs with lying offsets, unaligned arrays,
Pulses, Arrow list<double> or list<struct<time>> columns, sliced, chunked,
with null events or null times, of other types.

Checked: a bad description or channel ends in ValueError, TypeError or
OverflowError with a message (naming the channel where one is at fault);
otherwise every form of the same channels gives the same hits as the plain
(times, offsets) form, with consistent offsets, finite values and flags of
known bits, and a chosen candidate set of each event that uses no pulse twice.
"""

from __future__ import annotations

import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402
import pyarrow as pa  # noqa: E402

import harness  # noqa: E402
from ionarc import delayline as dl  # noqa: E402
from ionarc.pulses import Pulses  # noqa: E402

ODD = [math.nan, math.inf, -math.inf, 1e300, -1e300, 0.0, -5.0, 1e-300]


def description(src: harness.Source) -> dict:
    if src.flip():
        det = dl.Detector.square(scale=0.5 + src.below(8) / 10, time_sum=20.0 + src.below(40),
                                 time_sum_half_width=0.5 + src.below(8), mcp_radius=5.0 + src.below(60))
    else:
        det = dl.Detector.hexagonal(scale=(0.7, 0.6 + src.below(4) / 10, 0.65), time_sum=30.0 + src.below(20),
                                    time_sum_half_width=0.5 + src.below(8), mcp_radius=5.0 + src.below(60),
                                    w_offset=src.below(5) / 4)
    d = det.to_dict()
    d["mcp_dead_time"] = float(src.below(20))
    d["anode_dead_time"] = float(src.below(20))
    d["max_work"] = 1 + src.below(50000)
    for _ in range(src.below(3)):  # damage
        kind = src.below(7)
        layer = src.choice(list(d["layers"]))
        key = src.choice(["scale", "time_sum", "time_sum_half_width", "end1_window", "offset"])
        if kind == 0:
            d["layers"][layer][key] = src.choice(ODD)
        elif kind == 1:
            d["layers"][layer].pop(key, None)
        elif kind == 2:
            d[src.choice(["mcp_radius", "hex_tolerance", "recovery_cost", "rotation"])] = src.choice(ODD)
        elif kind == 3:
            d[src.choice(["exact_limit", "max_candidates"])] = src.choice([-1, 0, 65, 2**63, "3", 1.5])
        elif kind == 4:
            d["layers"][layer]["end2_window"] = src.choice([[5.0, 1.0], [1.0], "wide", [math.nan, 1.0]])
        elif kind == 5:  # accepted, but far beyond any detector
            big = src.choice([1e5, 1e12, 1e100, 1e200, 1e308, 1.7e308])
            for L in d["layers"].values():
                L["end1_window"] = L["end2_window"] = [-big, big]
                L["time_sum_half_width"] = big
            d["mcp_radius"] = src.choice([1e5, 1e200, 1.7e308])
            d["time_offset"] = src.choice([0.0, 1e308, -1e308])
        else:
            d[src.choice(["colour", "kind"])] = "round"
    return d


def channel(src: harness.Source, n: int) -> tuple:
    counts = [src.below(6) for _ in range(n)]
    times = []
    for c in counts:
        t = float(src.below(40))
        if src.below(8) == 0:
            t = src.choice([8e307, -8e307, 1.6e308, -1.6e308, 1e15])
        for _ in range(c):
            t += src.byte() / 4
            times.append(src.choice(ODD) if src.below(40) == 0 else t)
    offsets = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    if src.below(30) == 0 and len(offsets):
        offsets[src.below(len(offsets))] += src.choice([-1, 1, 100])
    return np.array(times, dtype=np.float64), offsets


def form(src: harness.Source, times: np.ndarray, offsets: np.ndarray):
    kind = src.below(8)
    if kind == 0:
        return times, offsets
    if kind == 7:  # unaligned copies
        def unaligned(a):
            buf = bytearray(a.nbytes + 1)
            out = np.frombuffer(buf, dtype=a.dtype, count=len(a), offset=1)
            out[:] = a
            return out
        return unaligned(times), unaligned(offsets)
    if kind == 1:
        return Pulses(offsets, times, np.ones_like(times), np.ones_like(times))
    try:
        values = pa.array(times)
        off = pa.array(offsets.astype(np.int32))
        if kind == 2:
            return pa.ListArray.from_arrays(off, values)
        if kind == 3:
            return pa.ListArray.from_arrays(off, pa.StructArray.from_arrays([values], names=["time"]))
        if kind == 4:  # sliced and chunked
            pad = pa.ListArray.from_arrays(pa.array(np.concatenate([[0], offsets + 1]).astype(np.int32)),
                                           pa.array(np.concatenate([[0.0], times])))
            part = pad.slice(1)
            k = src.below(len(part) + 1)
            return pa.chunked_array([part.slice(0, k), part.slice(k)], type=part.type)
        if kind == 5:
            return src.choice([pa.array(times), pa.array([["x"]]), [1.0], (times,), (times, offsets.astype(float))])
    except (pa.ArrowInvalid, ValueError, IndexError, OverflowError):
        return times, offsets
    return times, offsets.astype(np.int32)


def check(data: bytes) -> None:
    src = harness.Source(data)
    d = description(src)
    try:
        det = dl.Detector.from_dict(d)
    except (ValueError, TypeError, OverflowError) as e:
        assert str(e), type(e)
        return
    n = src.below(6)
    plain = {name: channel(src, n) for name in det.channels}
    given = {name: form(src, *plain[name]) for name in det.channels}
    if src.below(20) == 0:
        given.pop(src.choice(list(given)))
    try:
        got = dl.reconstruct(det, given, output="numpy", threads=1 + src.below(2))
    except (ValueError, TypeError, OverflowError) as e:
        text = str(e)
        assert text, type(e)
        assert "incompatible function arguments" not in text, text
        assert "channel" in text or "offsets" in text, text
        return
    try:
        want = dl.reconstruct(det, plain, output="numpy", threads=1)
    except ValueError:
        # damaged offsets that another form reads as a valid column
        return
    for a, b in zip(got, want):
        assert np.array_equal(a, b, equal_nan=True)
    assert len(got.offsets) == n + 1 and got.offsets[0] == 0 and got.offsets[-1] == len(got.t)
    assert (np.diff(got.offsets) >= 0).all()
    assert np.isfinite(got.t).all() and np.isfinite(got.x).all() and np.isfinite(got.y).all()
    assert not (got.flag & ~511).any()
    col = dl.reconstruct(det, plain)
    assert len(col) == n
    for e in range(n):
        c = dl.candidates(det, plain, e)
        used = c.signal[c.chosen]
        for k in range(used.shape[1]):
            s = used[:, k][used[:, k] >= 0]
            assert len(set(s.tolist())) == len(s)
        assert c.chosen.sum() == got.offsets[e + 1] - got.offsets[e]
    sums = dl.time_sums(det, plain)
    assert len({len(v[0]) for v in sums.values()}) <= 1


if __name__ == "__main__":
    harness.main(check)
