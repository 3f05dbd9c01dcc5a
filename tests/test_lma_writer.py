"""Tests of the LMA writer (ionarc.lma)."""

from __future__ import annotations

import io
import struct
from pathlib import Path

import numpy as np
import pytest

from ionarc.lma import LmaChannel, LmaWriter, encode_event, encode_header, zero_suppress
from ionarc.wavedeck import LmaReader

DATA = Path(__file__).parent / "data"


def test_writer_reproduces_the_hand_spelled_header_and_first_event():
    gaps = (DATA / "gaps.lma").read_bytes()
    chans = [
        LmaChannel(3, gain=-1.0, baseline=100),  # any order: written ascending
        LmaChannel(0, gain=0.5, baseline=0, fullscale=4095, offset=-1),
        LmaChannel(2, gain=2.0, baseline=-1, fullscale=-1),
    ]
    buf = io.BytesIO()
    with LmaWriter(buf, chans, nsamples=6, sample_interval=0.25, digitizer_channels=4) as w:
        assert w.channels == [0, 2, 3]
        w.write_event(1, {0: [(1, [-32768, 10]), (2, [20, 30])], 3: [(-3, [101, 90])]}, horpos=1.5)
    assert buf.getvalue() == gaps[:len(buf.getvalue())]
    assert len(buf.getvalue()) == 122 + 54


def test_round_trip_through_the_reader(tmp_path):
    path = tmp_path / "run.lma"
    chans = [LmaChannel(5, gain=0.25, baseline=10), LmaChannel(1)]
    raw = np.array([10, 10, 50, 90, 30, 10], dtype=np.int16)
    with LmaWriter(path, chans, nsamples=6, sample_interval=4e-9) as w:
        w.write_event(42, [[(0, [7, 8])], zero_suppress(raw, baseline=10)])  # sequence form
        w.write_event(43, {})
        w.write_raw(b"")
        assert w.events == 2
    with LmaReader(str(path)) as r:
        assert (r.channels, r.nsamples, r.sample_interval) == ([1, 5], 6, 4e-9)
        first, second = list(r)
    assert first["channel1"].tolist() == [7, 8, 0, 0, 0, 0]
    assert first["channel5"].tolist() == [0, 0, 10, 20, 5, 0]
    assert second["tag"] == 43 and not second["channel1"].any() and not second["channel5"].any()


@pytest.mark.parametrize(
    "make, exc",
    [
        (lambda: LmaChannel(32), ValueError),
        (lambda: LmaChannel(-1), ValueError),
        (lambda: LmaChannel(0, baseline=40000), ValueError),
        (lambda: encode_header([LmaChannel(1), LmaChannel(1)], 4), ValueError),
        (lambda: encode_header([LmaChannel(3)], 4, digitizer_channels=3), ValueError),
        (lambda: encode_event(1, {2: []}, [0, 1]), ValueError),
        (lambda: encode_event(1, [[]], [0, 1]), ValueError),
        (lambda: encode_event(1, {0: [(0, [40000])]}, [0]), ValueError),
        (lambda: encode_event(1, {0: [(0, [1.5])]}, [0]), TypeError),
        (lambda: encode_event(1, {0: [(0, [[1]])]}, [0]), ValueError),
    ],
)
def test_invalid_input_is_refused(make, exc):
    with pytest.raises(exc):
        make()


@pytest.mark.parametrize(
    "pulse, fits",
    [
        ((0, [1] * 6), True),
        ((4, [1, 2]), True),
        ((-3, [1, 2]), True),  # counted from the end, as the reader places it
        ((-6, [1]), True),
        ((0, []), False),  # the reader refuses it
        ((5, [1, 2]), False),  # the reader refuses it
        ((-2, [1, 2]), False),  # the reader refuses it
        ((6, [1]), False),  # the reader drops it
        ((-7, [1]), False),  # the reader drops it
    ],
)
def test_writer_refuses_partial_pulses_the_reader_cannot_place(tmp_path, pulse, fits):
    path = tmp_path / "run.lma"
    with LmaWriter(path, [LmaChannel(0), LmaChannel(1)], nsamples=6) as w:
        if not fits:
            with pytest.raises(ValueError, match="partial pulse of channel 1 at "):
                w.write_event(1, {1: [pulse]})
            with pytest.raises(ValueError, match="partial pulse of channel 1 at "):
                encode_event(1, {1: [pulse]}, [0, 1], nsamples=6)
        w.write_event(1, {1: [pulse]}, allow_invalid=not fits)
    assert (w.events, path.stat().st_size) == (1, 98 + 12 + 4 + 8 + 2 * len(pulse[1]))
    if fits:
        with LmaReader(str(path)) as r:
            (event,) = r
        expected = np.zeros(6)
        expected[pulse[0]:pulse[0] + len(pulse[1])] = pulse[1]
        assert event["channel1"].tolist() == expected.tolist()


def test_encode_event_layout():
    data = encode_event(-2, {4: [(3, [1, -1])], 0: []}, [0, 4], horpos=0.5)
    assert data == struct.pack("<idh" "hii2h", -2, 0.5, 0, 1, 3, 2, 1, -1)


@pytest.mark.parametrize(
    "raw, baseline, threshold, margin, expected",
    [
        ([0, 0, 5, 6, 0, 0, 7, 0], 0, 1, 0, [(2, [5, 6]), (6, [7])]),
        ([0, 0, 5, 6, 0, 0, 7, 0], 0, 1, 1, [(1, [0, 5, 6, 0, 0, 7, 0])]),  # widened runs merge
        ([9, 0, 0, 0, 0, 0, 0, 9], 0, 0, 2, [(0, [9, 0, 0]), (5, [0, 0, 9])]),  # cut at the edges
        ([100, 100, 100], 100, 0, 3, []),
        ([], 0, 0, 0, []),
    ],
)
def test_zero_suppress(raw, baseline, threshold, margin, expected):
    got = zero_suppress(raw, baseline, threshold, margin)
    assert [(first, samples.tolist()) for first, samples in got] == expected
    assert all(samples.dtype == np.int16 for _, samples in got)
