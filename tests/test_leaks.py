"""Called many times, every public entry point, its error paths and the
reader's whole lifecycle leave reference counts, open files and memory as
they were.

One row per entry point or path: ``name: (make, call)``, where ``make()``
builds the arguments once and ``call(*args)`` makes one call, catching the
error it is meant to end in.  A new module adds its rows to ROWS."""

from __future__ import annotations

import struct
from typing import Callable, Dict, Tuple

import numpy as np
import pytest
from pyspark.sql import Row

from ionarc import coinset
from ionarc.lma import LmaChannel, LmaWriter
from ionarc.wavedeck import LmaReader
from reliability import growth, sanitized

CALLS = 2000
# Allowed growth over CALLS calls: well below one leaked allocation (32 bytes
# or more, 64 KiB in all) per call. Measured growth is a few KiB, up to 12 KiB
# on Python 3.13 for calls that raise (the interpreter's own caches).
TRACED_BYTES = 24 * 1024
MALLOC_BYTES = 24 * 1024


def hyp(v):
    return {"pz": v, "px": 1.0, "py": -2.0, "ke": 0.5}


def event():
    return [{"t": float(i), "x": 0.5, "y": -0.5, "as_": {"p": hyp(i), "d": hyp(-i)}, "flag": i} for i in range(6)]


def groups():
    return coinset.combine(event(), 2)


class Boom(Exception):
    pass


class RaisingDict(dict):
    def __getitem__(self, key):
        raise Boom(key)


def expect(exc, fn, *args):
    try:
        fn(*args)
    except exc:
        return
    raise AssertionError(f"{fn.__name__} did not raise {exc.__name__}")


def lma_file(tmp_path_factory, events=20, tail=b""):
    path = tmp_path_factory.mktemp("lma") / "run.lma"
    with LmaWriter(path, [LmaChannel(0, gain=0.5, baseline=2), LmaChannel(3)], nsamples=16) as w:
        for tag in range(events):
            w.write_event(tag, {0: [(1, [5, 6, 7])], 3: [(-4, [1, 2, 3])]})
        w.write_raw(tail)
    return str(path)


def read_all(name):
    with LmaReader(name) as r:
        return [e["channel0"].sum() for e in r]


def read_until_error(name):
    with LmaReader(name) as r:
        expect(OSError, list, r)


def kept_iterator(name):
    r = LmaReader(name)
    with r:
        it = iter(r)
        next(it)
    expect(OSError, next, it)  # the stream is closed
    expect(OSError, lambda: r.pos_cur)


def entered_twice(name):
    r = LmaReader(name)
    r.__enter__()
    r.__enter__()
    next(iter(r))
    r.__exit__(None, None, None)
    r.__exit__(None, None, None)


def dropped_while_open(name):
    r = LmaReader(name).__enter__()
    next(iter(r))
    del r  # the destructor closes the stream


def header_properties(name):
    r = LmaReader(name)
    return (repr(r), r.filename, r.pos_begin, r.pos_end, r.nchannels, r.nsamples, r.sample_interval,
            r.channels, r.channel_info)


def write_file(path):
    with LmaWriter(path, [LmaChannel(1)], nsamples=8) as w:
        w.write_event(1, {1: [(0, [1, 2])]})


Row_ = Tuple[Callable[..., tuple], Callable[..., object]]


def rows(tmp) -> Dict[str, Row_]:
    good = lambda: (lma_file(tmp),)  # noqa: E731
    damaged = lambda: (lma_file(tmp, tail=struct.pack("<id", 1, 0.0) + b"\x01\x00" + b"\0" * 5),)  # noqa: E731
    return {
        # --- coinset: every overload, with lists, tuples, Rows and arrays
        "zip_to_hits": (lambda: ([1.0, 2.0, 3.0], [0.0] * 3, [0.5] * 3), coinset.zip_to_hits),
        "zip_to_hits+flag": (lambda: ([1.0, 2.0], (0.0, 1.0), [0.5, 1.5], [1, -2]), coinset.zip_to_hits),
        "zip_to_hits numpy": (lambda: (np.arange(5.0), np.ones(5), np.zeros(5), np.arange(5, dtype=np.int32)),
                              coinset.zip_to_hits),
        "zip_to_hits refused": (lambda: ([1.0], ["x"], [0.0]), lambda *a: expect(TypeError, coinset.zip_to_hits, *a)),
        "combine": (lambda: (event(), 3), coinset.combine),
        "combine+white_list": (lambda: (event(), 2, {"p"}), coinset.combine),
        "combine Rows": (lambda: ([Row(**h) for h in event()], 2), coinset.combine),
        "combine r=0": (lambda: (event(), 0), lambda *a: expect(IndexError, coinset.combine, *a)),
        "combine too many assignments": (
            lambda: ([{"t": float(i), "x": 0.0, "y": 0.0, "as_": {"a": hyp(1.0), "b": hyp(2.0)}}
                      for i in range(31)], 31),
            lambda *a: expect(OverflowError, coinset.combine, *a)),
        "combine raising record": (lambda: (event()[:2] + [RaisingDict(event()[0])], 2),
                                   lambda *a: expect(Boom, coinset.combine, *a)),
        "combine refused record": (lambda: (event() + [{"t": 1.0}], 2),
                                   lambda *a: expect(TypeError, coinset.combine, *a)),
        "combine name not UTF-8": (lambda: ([{"t": 1.0, "x": 0.0, "y": 0.0, "as_": {b"\xff": hyp(1.0)}}] * 3, 2),
                                   lambda *a: expect(UnicodeDecodeError, coinset.combine, *a)),
        "as_minsqsum one": (lambda: (groups()[0],), coinset.as_minsqsum),
        "as_minsqsum one+white_list": (lambda: (groups()[0], {"p,d"}), coinset.as_minsqsum),
        "as_minsqsum list": (lambda: (groups(),), coinset.as_minsqsum),
        "as_minsqsum list+white_list": (lambda: (tuple(groups()), {"d,d", "x"}), coinset.as_minsqsum),
        "as_minsqsum refused": (lambda: ([{"as_": {}}],), lambda *a: expect(TypeError, coinset.as_minsqsum, *a)),
        "filter_duphits": (lambda: (groups(),), coinset.filter_duphits),
        "filter_duphits refused": (lambda: ([1, 2],), lambda *a: expect(TypeError, coinset.filter_duphits, *a)),
        # --- wavedeck: the reader's lifecycle and its failures
        "reader header": (good, header_properties),
        "reader read all": (good, read_all),
        "reader damaged event": (damaged, read_until_error),
        "reader kept iterator": (good, kept_iterator),
        "reader entered twice": (good, entered_twice),
        "reader dropped while open": (good, dropped_while_open),
        "reader missing file": (lambda: (str(tmp.mktemp("gone") / "none.lma"),),
                                lambda n: expect(FileNotFoundError, LmaReader, n)),
        "reader short header": (lambda: (_short(tmp),),
                                lambda n: expect(OSError, LmaReader, n)),
        # --- the writer
        "writer": (lambda: (str(tmp.mktemp("w") / "out.lma"),), write_file),
    }


def _short(tmp):
    path = tmp.mktemp("short") / "short.lma"
    path.write_bytes(b"\x10\x00\x00\x00\x01\x00")
    return str(path)


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    return rows(tmp_path_factory)


@pytest.mark.parametrize("name", list(rows(None)))  # the table builds nothing until called
def test_repeated_calls_leave_nothing_behind(table, name):
    make, call = table[name]
    args = make()
    g = growth(lambda: call(*args), args, CALLS)
    assert g.refcounts == []
    assert g.fds == 0
    assert g.gc_objects <= 10, g
    if not sanitized():
        assert g.traced <= TRACED_BYTES, g
        assert g.malloc <= MALLOC_BYTES, g
