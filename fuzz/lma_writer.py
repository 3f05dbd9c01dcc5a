"""Runs written by ionarc.lma read back through LmaReader as what was written.

The bytes choose channels (numbers, calibrations, int16 limits), the pulse
length, the event tags and the partial pulses (anywhere, overlapping, past
either end of the row, empty). The writer either refuses the values with
ValueError or TypeError, or writes a file whose header and events LmaReader
reports exactly as numpy slice assignment of the written pulses gives them,
ending in the same error where that assignment fails."""

from __future__ import annotations

import io
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402

import harness  # noqa: E402
import lma_model  # noqa: E402
from ionarc.lma import LmaChannel, LmaWriter  # noqa: E402
from ionarc.wavedeck import LmaReader  # noqa: E402

_PATH = harness.scratch_file("written.lma")
INT16 = [0, 1, -1, 32767, -32768, 32768, -32769, 100, -7]


def expected_events(chans, nsamples, events):
    """The events numpy makes of the written pulses, and the error that ends them."""
    out = []
    for tag, pulses in events:
        arr = np.zeros((len(chans), nsamples))
        for i, ch in enumerate(chans):
            for first, samples in pulses.get(ch.number, []):
                if len(samples) == 0:
                    return out, IndexError
                with np.errstate(all="ignore"):
                    values = (np.asarray(samples, dtype=np.float64) - ch.baseline) * ch.gain
                try:
                    arr[i, first:first + len(samples)] = values
                except ValueError:
                    return out, ValueError
        out.append((tag, arr))
    return out, None


def check(data: bytes) -> None:
    src = harness.Source(data)
    numbers = sorted({src.below(34) - 1 for _ in range(src.below(5))})
    try:
        chans = [LmaChannel(n, gain=src.choice([1.0, 0.5, -2.0, 0.0, 1e300, src.double()]),
                            baseline=src.choice(INT16), fullscale=src.choice(INT16), offset=src.choice(INT16))
                 for n in numbers]
    except ValueError:
        return  # a channel number or an int16 out of range
    nsamples = src.below(40)
    events = []
    for _ in range(src.below(6)):
        tag = src.choice([0, 1, -1, 2**31 - 1, -(2**31), src.below(1000)])
        pulses = {}
        for ch in chans:
            pulses[ch.number] = [
                (src.below(2 * nsamples + 5) - nsamples - 2,
                 [src.choice(INT16[:5]) if src.flip() else src.below(200) - 100 for _ in range(src.below(nsamples + 3))])
                for _ in range(src.below(4))]
        events.append((tag, pulses))
    buffer = io.BytesIO()
    try:
        with LmaWriter(buffer, chans, nsamples, sample_interval=src.double(),
                       digitizer_channels=max(numbers, default=-1) + 1 + src.below(3)) as w:
            for tag, pulses in events:
                w.write_event(tag, pulses, horpos=src.double())
    except (ValueError, TypeError):
        return
    blob = buffer.getvalue()
    with open(_PATH, "wb") as f:
        f.write(blob)
    want, error = expected_events(chans, nsamples, events)
    modelled = lma_model.decode(blob)
    assert modelled.end_error is None or modelled.end_error[0] is error, (modelled.end_error, error)

    reader = LmaReader(_PATH)
    assert reader.channels == numbers and reader.nsamples == nsamples
    assert [(c["baseline"], c["fullscale"], c["offset"]) for c in reader.channel_info] == [
        (c.baseline, c.fullscale, c.offset) for c in chans]
    assert [struct.pack("<d", c["gain"]) for c in reader.channel_info] == [struct.pack("<d", c.gain) for c in chans]
    got, raised = [], None
    with reader:
        try:
            for event in reader:
                got.append(event)
        except (IndexError, ValueError) as e:
            raised = type(e)
    assert raised is error and len(got) == len(want), (raised, error, len(got), len(want))
    for event, (tag, arr) in zip(got, want):
        assert event["tag"] == tag
        for i, ch in enumerate(chans):
            assert event[f"channel{ch.number}"].tobytes() == arr[i].tobytes()


if __name__ == "__main__":
    harness.main(check, instrument=["ionarc.lma"])
