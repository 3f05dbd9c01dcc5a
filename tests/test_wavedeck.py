"""Tests of ionarc.wavedeck.LmaReader: header, lifecycle, events, bad input."""

from __future__ import annotations

import copy
import gc
import os
import pickle
import struct
import sys
import threading
import weakref
from pathlib import Path

import numpy as np
import pytest

from ionarc import wavedeck
from ionarc.lma import LmaChannel, LmaWriter, encode_event, encode_header
from ionarc.wavedeck import LmaReader

DATA = Path(__file__).parent / "data"


# --- raw byte builders, independent of ionarc.lma ---------------------------


def general(header_field=46, n=1, nsamples=4, mask=1, interval=1.0):
    return struct.pack("<ihhdidhdhIIh", header_field, n, 2, interval, nsamples, 0.0, 0, 0.0, 0, mask, 0, 0)


def chblock(fullscale=0, offset=0, gain=1.0, baseline=0):
    return struct.pack("<hhdhhii", fullscale, offset, gain, baseline, 0, 0, 0)


def pulse(first, samples, length=None):
    n = len(samples) if length is None else length
    return struct.pack(f"<ii{len(samples)}h", first, n, *samples)


def event_head(tag, horpos=0.0):
    return struct.pack("<id", tag, horpos)


def count(m):
    return struct.pack("<h", m)


# Header of one used channel (0), 4 samples, gain 1, baseline 0.
ONE_CHANNEL = general(46 + 24, 1, 4, 1) + chblock()
GOOD_EVENT = event_head(1) + count(1) + pulse(0, [1, 2, 3, 4])


@pytest.fixture
def lma(tmp_path):
    """Write bytes to a fresh file and return its name."""
    counter = iter(range(1000))

    def make(data: bytes) -> str:
        path = tmp_path / f"f{next(counter)}.lma"
        path.write_bytes(data)
        return str(path)

    return make


def read_all(name):
    with LmaReader(name) as r:
        return list(r)


def numpy_error(fn):
    """Message of the ValueError numpy itself raises from fn()."""
    with pytest.raises(ValueError) as info:
        fn()
    return str(info.value)


# --- module ------------------------------------------------------------------


def test_module_attributes():
    assert wavedeck.__all__ == ["LmaReader"]
    assert wavedeck.zeros is np.zeros and wavedeck.empty is np.empty
    assert wavedeck.__doc__ is None
    doc = LmaReader.__doc__
    assert doc.startswith("Deserializer of LMA format")
    assert doc.rstrip().endswith("break")
    assert "with LmaReader(filename) as r:" in doc
    assert repr(LmaReader) == "<class 'ionarc.wavedeck.LmaReader'>"


# --- hand-spelled files --------------------------------------------------------


def gaps_bytes():
    # general block: header size - 4, n, bytes/sample, interval, nsamples,
    # unused f64, i16, f64, i16, mask, unused u32, i16
    b = struct.pack("<ihhdidhdhIIh", 118, 4, 2, 0.25, 6, 0.0, 0, 0.0, 0, 13, 0, 0)
    # channel blocks for channels 0, 2, 3: fullscale, offset, gain, baseline, unused x3
    b += struct.pack("<hhdhhii", 4095, -1, 0.5, 0, 0, 0, 0)
    b += struct.pack("<hhdhhii", -1, 0, 2.0, -1, 0, 0, 0)
    b += struct.pack("<hhdhhii", 0, 0, -1.0, 100, 0, 0, 0)
    # event 1
    b += struct.pack("<id", 1, 1.5)
    b += struct.pack("<h", 2)  # channel 0: two overlapping pulses
    b += struct.pack("<ii2h", 1, 2, -32768, 10)
    b += struct.pack("<ii2h", 2, 2, 20, 30)
    b += struct.pack("<h", 0)  # channel 2: none
    b += struct.pack("<h", 1)  # channel 3: negative first index
    b += struct.pack("<ii2h", -3, 2, 101, 90)
    # event 2
    b += struct.pack("<id", -7, 0.0)
    b += struct.pack("<h", -1)  # channel 0: negative count, nothing follows
    b += struct.pack("<h", 2)  # channel 2: one sample in the row, one past it
    b += struct.pack("<iih", 5, 1, 3)
    b += struct.pack("<iih", 9, 1, 7)
    b += struct.pack("<h", 1)  # channel 3: the whole row
    b += struct.pack("<ii6h", 0, 6, 99, 98, 97, 96, 95, 94)
    return b


def nochannels_bytes():
    # n = 0: the mask is ignored, no channel block, events are 12 bytes
    b = struct.pack("<ihhdidhdhIIh", 46, 0, 2, 1e-9, 3, 0.0, 0, 0.0, 0, 0xFFFFFFFF, 0, 0)
    b += struct.pack("<id", 5, 0.0)
    b += struct.pack("<id", 6, 2.5)
    b += struct.pack("<i", 7) + b"\x00" * 4  # cut inside horpos
    return b


def test_gaps_file():
    path = DATA / "gaps.lma"
    assert path.read_bytes() == gaps_bytes()
    r = LmaReader(str(path))
    assert (r.channels, r.nchannels, r.nsamples, r.sample_interval) == ([0, 2, 3], 3, 6, 0.25)
    assert (r.pos_begin, r.pos_end) == (122, 234)
    assert r.channel_info == [
        {"fullscale": 4095, "offset": -1, "baseline": 0, "gain": 0.5},
        {"fullscale": -1, "offset": 0, "baseline": -1, "gain": 2.0},
        {"fullscale": 0, "offset": 0, "baseline": 100, "gain": -1.0},
    ]
    with r:
        events = list(r)
    assert [list(e) for e in events] == [["tag", "channel0", "channel2", "channel3"]] * 2
    expected = [
        (1, [0, -16384, 10, 15, 0, 0], [0] * 6, [0, 0, 0, -1, 10, 0]),
        (-7, [0] * 6, [0, 0, 0, 0, 0, 8], [1, 2, 3, 4, 5, 6]),
    ]
    for e, (tag, c0, c2, c3) in zip(events, expected):
        assert e["tag"] == tag
        for key, want in (("channel0", c0), ("channel2", c2), ("channel3", c3)):
            assert e[key].dtype == np.float64
            assert e[key].tolist() == want
            assert not np.signbit(e[key][np.asarray(want) == 0]).any()


def test_nochannels_file():
    path = DATA / "nochannels.lma"
    assert path.read_bytes() == nochannels_bytes()
    r = LmaReader(str(path))
    assert (r.channels, r.channel_info, r.pos_begin, r.pos_end) == ([], [], 50, 82)
    # The last record is cut inside horpos: with no channel block to read,
    # it is still yielded and the next step finds the end of the file.
    assert read_all(str(path)) == [{"tag": 5}, {"tag": 6}, {"tag": 7}]


# --- header ------------------------------------------------------------------------

HEADER_CASES = {
    # name: (bytes, channels, pos_begin, pos_end or None for len(bytes))
    "mask with gaps": (general(118, 4, 8, 13) + chblock() * 3, [0, 2, 3], 122, None),
    "bits at or above n": (general(70, 2, 8, 13) + chblock(), [0], 74, None),
    "n zero, file ends after mask": (general(46, 0, 8, 0xFFFFFFFF)[:44], [], 50, 44),
    "n negative": (general(46, -3, 8, 0xFFFFFFFF), [], 50, None),
    "mask zero": (general(46, 4, 8, 0), [], 50, None),
    "n above 32 uses the 32 mask bits": (general(94, 40, 8, 0x80000001) + chblock() * 2, [0, 31], 98, None),
    "ends after the last baseline": (ONE_CHANNEL[:64], [0], 74, 64),
    "header size beyond the file": (general(10_000, 1, 8, 1) + chblock(), [0], 10_004, 74),
    "header size negative": (general(-100, 1, 8, 1) + chblock(), [0], -96, 74),
}


@pytest.mark.parametrize("data, channels, pos_begin, pos_end", HEADER_CASES.values(), ids=HEADER_CASES.keys())
def test_header(lma, data, channels, pos_begin, pos_end):
    r = LmaReader(lma(data))
    assert r.channels == channels and r.nchannels == len(channels)
    assert len(r.channel_info) == len(channels)
    assert r.pos_begin == pos_begin
    assert r.pos_end == (len(data) if pos_end is None else pos_end)


def test_header_values_are_signed_and_exact(lma):
    gain_bits = struct.pack("<Q", 0x7FF8000000000123)  # a NaN with a payload
    block = struct.pack("<hhdhhii", -1, -1, 0.0, -1, 0, 0, 0)[:4] + gain_bits + struct.pack("<h", -1) + bytes(10)
    r = LmaReader(lma(general(70, 1, -1, 1, interval=-0.0) + block))
    (info,) = r.channel_info
    assert list(info) == ["fullscale", "offset", "baseline", "gain"]
    assert (info["fullscale"], info["offset"], info["baseline"]) == (-1, -1, -1)
    assert struct.pack("<d", info["gain"]) == gain_bits
    assert r.nsamples == -1 and str(r.sample_interval) == "-0.0"


@pytest.mark.parametrize("cut", [0, 3, 5, 12, 19, 20, 43, 44, 51, 53, 61, 63])
def test_header_cut_short(lma, cut):
    # cuts inside every kept field (the skipped gaps are only sought over)
    with pytest.raises(OSError, match=r"^Fail to read a block: 0!$") as info:
        LmaReader(lma(ONE_CHANNEL[:cut]))
    assert type(info.value) is OSError


def test_header_of_a_directory(tmp_path):
    with pytest.raises(OSError, match=r"^Fail to read a block: 0!$"):
        LmaReader(str(tmp_path))


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
def test_header_of_an_unseekable_file(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    # The reader's open blocks until a writer opens the pipe.
    feeder = threading.Thread(target=lambda: open(fifo, "wb").close())
    feeder.start()
    try:
        with pytest.raises(OSError, match=r"^Fail to seek a position: -1!$"):
            LmaReader(str(fifo))
    finally:
        feeder.join()


# --- construction ------------------------------------------------------------------


class StrName(str):
    pass


@pytest.mark.parametrize("arg", [b"run.lma", Path("run.lma"), StrName("run.lma"), 3])
def test_constructor_rejects_non_str(arg):
    with pytest.raises(TypeError) as info:
        LmaReader(arg)
    got = type(arg).__name__
    assert str(info.value) == f"Argument 'filename' has incorrect type (expected str, got {got})"


@pytest.mark.parametrize(
    "args, kwargs", [((), {}), ((None,), {}), (("a", "b"), {}), ((), {"name": "a"}), (("a",), {"filename": "a"})]
)
def test_constructor_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        LmaReader(*args, **kwargs)


def test_constructor_missing_and_unencodable_names(tmp_path):
    missing = str(tmp_path / "run7.lma")
    with pytest.raises(FileNotFoundError) as info:
        LmaReader(filename=missing)
    assert str(info.value) == f"No such a file: {missing}!"
    with pytest.raises(UnicodeEncodeError):
        LmaReader("bad\udcffname")
    with pytest.raises(FileNotFoundError, match="No such a file"):
        LmaReader(str(DATA / "gaps.lma") + "\0ignored")


def test_non_ascii_name_round_trips(tmp_path):
    path = tmp_path / "mesure-été.lma"
    path.write_bytes(ONE_CHANNEL)
    r = LmaReader(str(path))
    assert r.filename == str(path)
    assert repr(r) == f"LmaReader({path})"


# --- properties and object rules --------------------------------------------------


def test_properties_are_read_only_and_fresh():
    r = LmaReader(str(DATA / "gaps.lma"))
    for name in ("filename", "pos_begin", "pos_end", "pos_cur", "nchannels", "nsamples", "sample_interval",
                 "channels", "channel_info"):
        with pytest.raises(AttributeError):
            setattr(r, name, 1)
    with pytest.raises(AttributeError):
        r.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(r)
    r.channels.append(9)
    r.channel_info[0]["gain"] = 7.0
    assert r.channels == [0, 2, 3] and r.channel_info[0]["gain"] == 0.5


@pytest.mark.parametrize("action", [pickle.dumps, copy.copy, copy.deepcopy, lambda r: r.__setstate__({})])
def test_pickling_and_copying_refused(action):
    with pytest.raises(TypeError):
        action(LmaReader(str(DATA / "gaps.lma")))


def test_subclass_repr_and_attributes():
    class Renamed(LmaReader):
        @property
        def filename(self):
            return "other.lma"

    r = Renamed(str(DATA / "gaps.lma"))
    assert repr(r) == "LmaReader(other.lma)"
    r.note = "subclasses have a dict"
    assert r.nchannels == 3
    assert repr(LmaReader(str(DATA / "gaps.lma"))) == f"LmaReader({DATA / 'gaps.lma'})"


# --- lifecycle ------------------------------------------------------------------------


def test_with_blocks_and_positions():
    r = LmaReader(str(DATA / "gaps.lma"))
    with pytest.raises(OSError, match=r"^File is closed!$"):
        r.pos_cur
    for _ in range(2):  # each block works on a fresh stream
        with r as entered:
            assert entered is r and r.pos_cur == 0
            offsets = []
            for _event in r:
                offsets.append(r.pos_cur)
            assert offsets == [176, 234]
            assert r.__enter__() is r and r.pos_cur == 0  # entering again: a fresh stream
    assert r.nchannels == 3 and r.pos_end == 234
    it = iter(r)  # creating an iterator checks nothing
    with pytest.raises(OSError, match=r"^File is closed!$"):
        next(it)
    with pytest.raises(StopIteration):
        next(it)
    assert r.__exit__(None, None, None) is None  # nothing to close


def test_constructing_an_open_reader_again_closes_it(lma):
    other = lma(general(46 + 24, 1, 2, 1, interval=0.5) + chblock(gain=3.0) + event_head(9) + count(0))
    r = LmaReader(str(DATA / "gaps.lma"))
    with r:
        it = iter(r)
        assert next(it)["tag"] == 1
        with pytest.raises(OSError):  # a failed construction changes nothing
            r.__init__(other + ".missing")
        assert (r.nsamples, r.pos_cur) == (6, 176)
        r.__init__(other)
        assert (r.filename, r.nsamples, r.sample_interval, r.channels) == (other, 2, 0.5, [0])
        for step in (lambda: next(it), lambda: next(iter(r)), lambda: r.pos_cur):
            with pytest.raises(OSError, match=r"^File is closed!$"):
                step()
    with r:  # the new file from the start
        assert [e["channel0"].tolist() for e in r] == [[0.0, 0.0]]


def test_exception_in_with_body_passes_on():
    r = LmaReader(str(DATA / "gaps.lma"))
    with pytest.raises(KeyError):
        with r:
            raise KeyError("body")
    with pytest.raises(OSError, match=r"^File is closed!$"):
        r.pos_cur


def test_iterator_kept_after_the_with_block():
    with LmaReader(str(DATA / "gaps.lma")) as r:
        it = iter(r)
        assert next(it)["tag"] == 1
    with pytest.raises(OSError, match=r"^File is closed!$"):
        next(it)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((None, None), {}, "__exit__() takes exactly 3 positional arguments (2 given)"),
        ((), {}, "__exit__() takes exactly 3 positional arguments (0 given)"),
        ((1, 2, 3, 4), {}, "__exit__() takes exactly 3 positional arguments (4 given)"),
        ((None,), {"exc_tb": None}, "__exit__() takes exactly 3 positional arguments (2 given)"),
        ((), {"exc_val": 1}, "__exit__() takes exactly 3 positional arguments (1 given)"),
        ((1, 2, 3, 4), {"exc_tb": None}, "__exit__() takes exactly 3 positional arguments (5 given)"),
        ((None, None, None), {"exc_type": None}, "__exit__() got multiple values for keyword argument 'exc_type'"),
        ((None, None), {"tb": None}, "__exit__() got an unexpected keyword argument 'tb'"),
    ],
)
def test_exit_argument_errors(args, kwargs, message):
    r = LmaReader(str(DATA / "gaps.lma"))
    r.__enter__()
    with pytest.raises(TypeError) as info:
        r.__exit__(*args, **kwargs)
    assert str(info.value) == message
    assert r.pos_cur == 0  # still open
    assert r.__exit__(exc_tb=None, exc_val=None, exc_type=None) is None
    with pytest.raises(OSError, match="File is closed"):
        r.pos_cur


def test_file_removed_after_construction(lma):
    name = lma(ONE_CHANNEL)
    r = LmaReader(name)
    os.remove(name)
    assert (r.channels, r.pos_end, r.filename) == ([0], 74, name)
    with pytest.raises(FileNotFoundError) as info:
        r.__enter__()
    assert str(info.value) == f"No such a file: {name.encode()!r}!"
    with pytest.raises(OSError, match=r"^File is closed!$"):
        r.pos_cur


def _fd_of(path):
    target = os.path.realpath(path)
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == target:
                return int(fd)
        except OSError:
            pass
    raise AssertionError("no descriptor found")


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc")
def test_failed_close_is_reported(monkeypatch):
    name = str(DATA / "gaps.lma")
    r = LmaReader(name)
    r.__enter__()
    os.close(_fd_of(name))  # pull the descriptor from under the stream
    with pytest.raises(OSError) as info:
        r.__exit__(None, None, None)
    assert str(info.value) == "Fail to close a file: -1!"
    with pytest.raises(OSError, match="File is closed"):  # closed all the same
        r.pos_cur

    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    r.__enter__()
    os.close(_fd_of(name))
    del r
    gc.collect()
    assert len(reports) == 1
    assert type(reports[0].exc_value) is OSError
    assert str(reports[0].exc_value) == "Fail to close a file: -1!"


# --- events ---------------------------------------------------------------------------


def test_empty_event_part_and_restarts(lma):
    assert read_all(lma(ONE_CHANNEL)) == []
    name = lma(ONE_CHANNEL + GOOD_EVENT + event_head(2) + count(0))
    with LmaReader(name) as r:
        for d in r:
            break
        assert [d["tag"] for d in r] == [1, 2]  # a new loop starts over
        first, second = iter(r), iter(r)
        assert next(first)["tag"] == 1
        assert next(second)["tag"] == 1  # rewinds the shared position
        assert next(first)["tag"] == 2
        with pytest.raises(StopIteration):
            next(first)


def test_calibration_and_uncovered_positions(lma):
    hdr = general(70, 1, 5, 1) + chblock(gain=0.5, baseline=-7)
    ev = event_head(3) + count(1) + pulse(1, [-32768, 32767, -7])
    (d,) = read_all(lma(hdr + ev))
    assert d["channel0"].tolist() == [0.0, 0.5 * (-32768 + 7), 0.5 * (32767 + 7), 0.0, 0.0]
    hdr0 = general(70, 1, 3, 1) + chblock(gain=0.5, baseline=0)
    (d,) = read_all(lma(hdr0 + event_head(1) + count(1) + pulse(0, [-32768])))
    assert d["channel0"].tolist() == [-16384.0, 0.0, 0.0]


def test_counts_of_zero_or_less_skip_the_channel(lma):
    hdr = general(94, 2, 3, 3) + chblock() + chblock(gain=2.0)
    ev = event_head(1) + count(-5) + count(1) + pulse(0, [1, 2, 3])
    ev += event_head(2) + count(0) + count(0)
    events = read_all(lma(hdr + ev))
    assert [d["channel0"].tolist() for d in events] == [[0, 0, 0], [0, 0, 0]]
    assert [d["channel1"].tolist() for d in events] == [[2, 4, 6], [0, 0, 0]]


@pytest.mark.parametrize(
    "first, samples, row",
    [
        (0, [1, 2, 3, 4], [1, 2, 3, 4]),
        (-4, [1, 2, 3], [1, 2, 3, 0]),  # a negative first index counts from the row end
        (-3, [5, 6], [0, 5, 6, 0]),
        (-1, [5], [0, 0, 0, 0]),  # row[-1:0] is empty: the one value is dropped
        (-9, [5], [0, 0, 0, 0]),  # before the row: an empty slice, dropped
        (1, [5], [0, 5, 0, 0]),
        (4, [5], [0, 0, 0, 0]),  # one sample past the row: dropped
        (2, [5, 6], [0, 0, 5, 6]),
    ],
)
def test_placement(lma, first, samples, row):
    (d,) = read_all(lma(ONE_CHANNEL + event_head(1) + count(1) + pulse(first, samples)))
    assert d["channel0"].tolist() == row


def test_rows_are_views_of_one_matrix_per_event():
    with LmaReader(str(DATA / "gaps.lma")) as r:
        e1, e2 = list(r)
    rows = [e1[k] for k in ("channel0", "channel2", "channel3")]
    assert all(row.base is rows[0].base for row in rows)
    assert rows[0].base.shape == (3, 6) and rows[0].base.flags.c_contiguous
    rows[0][:] = 99.0
    assert rows[1].tolist() == [0] * 6
    assert not np.shares_memory(e1["channel0"], e2["channel0"])


def test_matrix_comes_from_module_zeros(lma, monkeypatch):
    calls = []

    def counting_zeros(*args, **kwargs):
        calls.append((args, kwargs))
        return np.zeros(*args, **kwargs)

    monkeypatch.setattr(wavedeck, "zeros", counting_zeros)
    name = str(DATA / "gaps.lma")
    assert len(read_all(name)) == 2
    assert calls == [(((3, 6),), {"dtype": "float64"})] * 2
    monkeypatch.setattr(wavedeck, "zeros", lambda shape, dtype: np.zeros((1, 1)))
    with pytest.raises(ValueError, match="zeros"):
        read_all(name)


def _event_failures():
    past_row = numpy_error(lambda: np.zeros(4).__setitem__(slice(3, 5), np.ones(2)))
    before_row = numpy_error(lambda: np.zeros(4).__setitem__(slice(-10, -8), np.ones(2)))
    negative = numpy_error(lambda: np.empty(-1, dtype="int16"))
    head = event_head(2)
    return {
        # name: (tail after one good event, exception, message)
        "one stray byte": (b"\x01", OSError, "Fail to read a block: 0!"),
        "three stray bytes": (b"\x01\x02\x03", OSError, "Fail to read a block: 0!"),
        "cut inside horpos": (struct.pack("<i", 2) + b"\0" * 3, OSError, "Fail to read a block: 0!"),
        "count cut": (head + b"\x01", OSError, "Fail to read a block: 0!"),
        "pair cut after first": (head + count(1) + struct.pack("<i", 0), OSError, "Fail to read a block: 1!"),
        "pair cut inside first": (head + count(1) + b"\0\0", OSError, "Fail to read a block: 0!"),
        "second pulse missing": (head + count(2) + pulse(0, [1]), OSError, "Fail to read a block: 0!"),
        "samples cut": (head + count(1) + pulse(0, [1, 2], length=3) + b"\x05", OSError, "Fail to read a block: 2!"),
        "huge length": (head + count(1) + pulse(0, [1, 2, 3], length=2**31 - 1), OSError, "Fail to read a block: 3!"),
        "length zero": (head + count(1) + pulse(0, [1], length=0), IndexError, "Out of bounds on buffer access (axis 0)"),
        "length zero at the end": (head + count(1) + pulse(0, [], length=0), IndexError,
                                   "Out of bounds on buffer access (axis 0)"),
        "length negative": (head + count(1) + pulse(0, [], length=-1), ValueError, negative),
        "range past the row": (head + count(1) + pulse(3, [1, 2]), ValueError, past_row),
        "range before the row": (head + count(1) + pulse(-10, [1, 2]), ValueError, before_row),
        "mismatch read before it is raised": (head + count(1) + pulse(3, [1], length=2), OSError,
                                              "Fail to read a block: 1!"),
    }


EVENT_FAILURES = _event_failures()


@pytest.mark.parametrize("tail, exc, message", EVENT_FAILURES.values(), ids=EVENT_FAILURES.keys())
def test_event_failures(lma, tail, exc, message):
    with LmaReader(lma(ONE_CHANNEL + GOOD_EVENT + tail)) as r:
        it = iter(r)
        assert next(it)["channel0"].tolist() == [1, 2, 3, 4]
        with pytest.raises(exc) as info:
            next(it)
        assert type(info.value) is exc and str(info.value) == message
        with pytest.raises(StopIteration):  # an iterator ends after an error
            next(it)


def test_messages_of_numpy_errors_match_numpy():
    assert EVENT_FAILURES["range past the row"][2] == "could not broadcast input array from shape (2,) into shape (1,)"
    assert EVENT_FAILURES["length negative"][2] == "negative dimensions are not allowed"


@pytest.mark.parametrize(
    "header, exc, message",
    [
        (general(70, 1, -1, 1) + chblock(), ValueError, None),  # the matrix cannot be created
        (general(-100, 1, 4, 1) + chblock(), OSError, "Fail to seek a position: -1!"),
    ],
)
def test_iteration_failures_from_the_header(lma, header, exc, message):
    with LmaReader(lma(header + GOOD_EVENT)) as r:
        with pytest.raises(exc) as info:
            next(iter(r))
    if message is None:
        message = numpy_error(lambda: np.zeros((1, -1)))
    assert str(info.value) == message


def test_memory_stays_that_of_one_event(tmp_path):
    path = tmp_path / "many.lma"
    chans = [LmaChannel(0), LmaChannel(1)]
    with LmaWriter(path, chans, nsamples=16) as w:
        for tag in range(2000):
            w.write_event(tag, {0: [(0, [tag % 100] * 16)], 1: [(3, [1, 2])]})
    with LmaReader(str(path)) as r:
        refs = [weakref.ref(d["channel0"].base) for d in r]
    # every matrix was released as soon as its event was dropped
    assert len(refs) == 2000 and all(ref() is None for ref in refs)


# --- randomised checks ---------------------------------------------------------------


def model_decode(path, channels, info, nsamples, pos_begin):
    """Decode the event part with numpy slice assignment.

    Returns (events, error): error is the exception class numpy raised for
    the event after the last one in events, or None.
    """
    data = Path(path).read_bytes()
    pos, events = pos_begin, []
    while pos < len(data):
        tag, _horpos = struct.unpack_from("<id", data, pos)
        pos += 12
        arr = np.zeros((len(channels), nsamples), dtype="float64")
        for i, ch in enumerate(info):
            (m,) = struct.unpack_from("<h", data, pos)
            pos += 2
            for _ in range(max(m, 0)):
                first, length = struct.unpack_from("<ii", data, pos)
                pos += 8
                samples = np.frombuffer(data, dtype="<i2", count=length, offset=pos)
                pos += 2 * length
                values = (samples.astype("float64") - ch["baseline"]) * ch["gain"]
                try:
                    arr[i, first:first + length] = values
                except ValueError:
                    return events, ValueError
        events.append({"tag": tag, **{f"channel{c}": arr[i] for i, c in enumerate(channels)}})
    return events, None


def random_pulse(rng, n, odd_rate):
    kind = rng.random()
    if kind < odd_rate:  # anything: mostly a shape mismatch
        first, length = int(rng.integers(-2 * n - 3, 2 * n + 3)), int(rng.integers(1, 2 * n + 3))
        return first, rng.integers(-32768, 32768, size=length)
    if kind < 0.85 and n > 0:  # fits the row, given from the start or (if it ends early) from the end
        start = int(rng.integers(0, n))
        length = int(rng.integers(1, n - start + 1))
        first = start - n if start + length < n and rng.random() < 0.3 else start
    else:  # one sample anywhere: broadcast, possibly dropped
        first, length = int(rng.integers(-2 * n - 3, 2 * n + 3)), 1
    return first, rng.integers(-32768, 32768, size=length)


@pytest.mark.parametrize("seed", range(12))
def test_random_files_match_numpy_model(tmp_path, seed):
    rng = np.random.default_rng(seed)
    numbers = sorted(rng.choice(32, size=int(rng.integers(0, 5)), replace=False).tolist())
    chans = [LmaChannel(int(c), gain=float(rng.normal(0, 3)), baseline=int(rng.integers(-32768, 32768)))
             for c in numbers]
    nsamples = int(rng.integers(0, 40))
    odd_rate = 0.0 if seed % 2 else 0.02
    path = tmp_path / "random.lma"
    with LmaWriter(path, chans, nsamples, digitizer_channels=int(rng.integers(max(numbers, default=0) + 1, 33))) as w:
        for tag in rng.integers(-2**31, 2**31, size=int(rng.integers(0, 30))):
            w.write_event(int(tag), {c: [random_pulse(rng, nsamples, odd_rate) for _ in range(int(rng.integers(0, 5)))]
                                     for c in numbers}, horpos=float(rng.normal()), allow_invalid=True)
    reader = LmaReader(str(path))
    assert reader.channels == numbers
    want, error = model_decode(path, numbers, reader.channel_info, nsamples, reader.pos_begin)
    got = []
    with reader:
        it = iter(reader)
        while True:
            try:
                got.append(next(it))
            except StopIteration:
                assert error is None
                break
            except ValueError:
                assert error is ValueError
                break
    assert len(got) == len(want)
    for g, w_ in zip(got, want):
        assert list(g) == list(w_) and g["tag"] == w_["tag"]
        for key in numbers:
            assert g[f"channel{key}"].tobytes() == w_[f"channel{key}"].tobytes()


LISTED = (OSError, ValueError, IndexError, MemoryError)


def mutate(rng, data: bytes) -> bytes:
    buf = bytearray(data)
    for _ in range(int(rng.integers(1, 6))):
        op = rng.random()
        pos = int(rng.integers(0, len(buf) + 1))
        if op < 0.5 and buf:
            buf[min(pos, len(buf) - 1)] = int(rng.integers(0, 256))
        elif op < 0.7:
            del buf[pos:pos + int(rng.integers(1, 9))]
        elif op < 0.85:
            buf[pos:pos] = rng.bytes(int(rng.integers(1, 9)))
        else:  # an extreme 32-bit value, e.g. a huge or negative length
            value = int(rng.choice([0, -1, 2**31 - 1, -2**31, 2**16, -2**15]))
            buf[pos:pos + 4] = struct.pack("<i", value)
    return bytes(buf)


def test_any_bytes_end_in_a_listed_exception(tmp_path):
    rng = np.random.default_rng(2024)
    base = (DATA / "gaps.lma").read_bytes()
    path = tmp_path / "fuzz.lma"
    for trial in range(400):
        data = rng.bytes(int(rng.integers(0, 200))) if trial % 4 == 0 else mutate(rng, base)
        path.write_bytes(data)
        try:
            r = LmaReader(str(path))
        except OSError:
            continue
        if r.nchannels * max(r.nsamples, 0) > 1 << 22:
            continue  # a legitimately huge event matrix: not what this test is about
        try:
            with r:
                for _ in r:
                    pass
        except LISTED:
            pass
