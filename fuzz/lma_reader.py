"""Any bytes as an LMA file through LmaReader: the header, the events and the
error that ends the reading are exactly those of the numpy model
(lma_model.py); nothing else may be raised and nothing may crash."""

from __future__ import annotations

import math
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
import lma_model  # noqa: E402
from ionarc.wavedeck import LmaReader  # noqa: E402

_PATH = harness.scratch_file("input.lma")


def same_float(a: float, b: float) -> bool:
    return struct.pack("<d", a) == struct.pack("<d", b) or (math.isnan(a) and math.isnan(b))


def check(data: bytes) -> None:
    with open(_PATH, "wb") as f:
        f.write(data)
    want = lma_model.decode(data)
    try:
        reader = LmaReader(_PATH)
    except OSError as e:
        assert want.header_error == (type(e), str(e)), (e, want.header_error)
        return
    h = want.header
    assert h is not None, want.header_error
    assert (reader.pos_begin, reader.pos_end, reader.nsamples) == (h.pos_begin, h.pos_end, h.nsamples)
    assert reader.nchannels == len(h.channels) and reader.channels == h.channels
    assert same_float(reader.sample_interval, h.sample_interval)
    info = reader.channel_info
    assert len(info) == len(h.channel_info)
    for got, ch in zip(info, h.channel_info):
        assert {k: got[k] for k in ("fullscale", "offset", "baseline")} == {
            k: ch[k] for k in ("fullscale", "offset", "baseline")}
        assert same_float(got["gain"], ch["gain"])
    if want.events is None:
        return  # an event matrix too large to model here
    error = None
    count = 0
    with reader:
        it = iter(reader)
        while True:
            try:
                event = next(it)
            except StopIteration:
                break
            except (OSError, ValueError, IndexError, MemoryError) as e:
                error = (type(e), str(e))
                break
            assert count < len(want.events), "more events than the model"
            expected = want.events[count]
            assert list(event) == list(expected)
            assert event["tag"] == expected["tag"]
            for key in list(expected)[1:]:
                assert event[key].dtype == "float64"
                assert event[key].tobytes() == expected[key].tobytes(), key
            count += 1
        assert reader.pos_cur >= 0
    assert count == len(want.events), (count, len(want.events))
    assert error == want.end_error, (error, want.end_error)


if __name__ == "__main__":
    harness.main(check, instrument=["lma_model"])
