"""Rows, calibrations and options through the native record writer
(LmaWriter.write_events) and the simulator (pulses.simulate_lma).

write_events is checked byte for byte against the pure-Python encoder
(zero_suppress and encode_event, event by event) on int16 rows of any
values, any baselines, thresholds and margins (negative and huge included),
0 to 3 channels, 0 to 40 samples. simulate_lma gets pulse times, heights,
shapes, widths, noise, gains, baselines (at and near the int16 ends),
suppression levels (huge, negative, non-finite) and margins (huge) from the
bytes; without noise its file must equal simulate + write_lma's, and any
file it writes must read back whole (no damaged record). Errors must be
ValueError or TypeError with a message, and leave no simulated file behind.
"""

from __future__ import annotations

import io
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402

import harness  # noqa: E402
from ionarc import lma, pulses  # noqa: E402
from ionarc.lma import LmaChannel, LmaWriter, encode_event, encode_header, zero_suppress  # noqa: E402

_PATH = harness.scratch_file("sim.lma")
_REF = harness.scratch_file("ref.lma")


def check_writer(src: harness.Source) -> None:
    numbers = sorted({src.below(32) for _ in range(src.below(4))})
    chans = [LmaChannel(c, baseline=src.choice([0, 100, -32768, 32767, src.below(65536) - 32768])) for c in numbers]
    n, nsamples = src.below(6), src.below(41)
    threshold = src.choice([None, 0, 5, -1, 2**62, src.below(70000) - 2000])
    margin = src.choice([0, 1, 3, -2, 10**9])
    rows = {c.number: np.frombuffer(src.take(2 * n * nsamples).ljust(2 * n * nsamples, b"\0"), "<i2")
            .reshape(n, nsamples) for c in chans}
    tags = np.arange(n) * 7 - 3
    out = io.BytesIO()
    w = LmaWriter(out, chans, nsamples)
    w.write_events(tags, rows, threshold=threshold, margin=margin, threads=src.choice([1, 2]))
    want = []
    base = {c.number: c.baseline for c in chans}
    for i in range(n):
        parts = {c: ([(0, rows[c][i])] if nsamples else []) if threshold is None
                 else zero_suppress(rows[c][i], base[c], threshold, margin) for c in numbers}
        want.append(encode_event(int(tags[i]), parts, numbers, allow_invalid=True))
    assert out.getvalue() == encode_header(chans, nsamples) + b"".join(want)


def check_simulator(src: harness.Source) -> None:
    n, nsamples = src.below(8), src.choice([0, 1, 5, 60])
    shape, width = src.choice(["gaussian", "lognormal"]), src.choice([0.3, 2.5, 9.0])
    noise = src.choice([0.0, 0.0, 1.0, 50.0])
    gain = src.choice([0.25, 1.0, 1e-3])
    baseline = src.choice([0, 100, 32760, -32768, 32767, -32766, src.below(65536) - 32768])
    suppress = src.choice([None, 0.0, 3.0, -1.0, 1e6, 9.223372036854775e18, 1e300, -1e300, float("inf"),
                           float("nan"), src.below(70000) * 0.25 - 500])
    counts = [src.below(4) for _ in range(n)]
    offsets = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    times = np.array([src.choice([-1e9, -5.0, 0.0, 10.3, 30.0, 59.9, 1e12]) for _ in range(offsets[-1])])
    amps = np.array([src.choice([0.0, 1.0, 80.0, -40.0, 1e7, 1e300]) for _ in range(offsets[-1])])
    margin, polarity = src.choice([0, 4, -1, 10**30, -10**30]), src.choice(["negative", "positive"])
    kw = dict(shape=shape, width=width, gain=gain, baseline=baseline, suppress=suppress, margin=margin,
              polarity=polarity)
    if os.path.exists(_PATH):
        os.remove(_PATH)
    try:
        pulses.simulate_lma(_PATH, {3: (offsets, times, amps)}, nsamples, 1e-9, noise=noise, seed=src.below(1000),
                            threads=src.choice([1, 2]), batch=src.choice([1, 3, 100]), **kw)
    except (ValueError, TypeError):
        assert not os.path.exists(_PATH), "a failed simulation left its file"
        raise
    batch = lma.read(_PATH)  # any damaged record raises
    assert len(batch["tag"]) == n
    if noise == 0.0 and n:
        waves = pulses.simulate([times[offsets[i]:offsets[i + 1]] for i in range(n)],
                                [amps[offsets[i]:offsets[i + 1]] for i in range(n)], nsamples, shape=shape,
                                width=width, polarity=polarity)
        pulses.write_lma(_REF, {3: waves}, 1e-9, **{k: v for k, v in kw.items() if k not in ("shape", "width",
                                                                                         "polarity")})
        assert lma.read(_REF)["channel3"].tobytes() == batch["channel3"].tobytes()


def check(data: bytes) -> None:
    src = harness.Source(data)
    try:
        (check_writer if src.flip() else check_simulator)(src)
    except (ValueError, TypeError) as e:
        assert str(e), "an error without a message"


if __name__ == "__main__":
    harness.main(check)
