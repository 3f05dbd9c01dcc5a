"""Called many times, every public entry point, its error paths and the
reader's whole lifecycle leave reference counts, open files and memory as
they were.

One row per entry point or path: ``name: (make, call)``, where ``make()``
builds the arguments once and ``call(*args)`` makes one call, catching the
error it is meant to end in.  A new module adds its rows to ROWS."""

from __future__ import annotations

import io
import struct
from typing import Callable, Dict, Tuple

import numpy as np
import pyarrow as pa
import pytest
from pyspark.sql import Row

import boost_histogram as bh

from ionarc import _reactions, coinset, columnar, lma, spark, spectra
from ionarc import spectrometer as sp
from ionarc.lma import LmaChannel, LmaWriter
from ionarc.pulses import find_pulses, simulate_lma
from ionarc.wavedeck import LmaReader
from reliability import growth, sanitized

CALLS = 2000
# Allowed growth over CALLS calls: well below one leaked allocation (32 bytes
# or more, 64 KiB in all) per call. Measured growth is a few KiB, up to 12 KiB
# on Python 3.13 for calls that raise (the interpreter's own caches), and up to
# 22 KiB, the same after 8000 calls, for calls that start a thread (prefetch)
# or go through pyarrow's compute functions (spark's batch functions).
TRACED_BYTES = 24 * 1024
MALLOC_BYTES = 24 * 1024
# Calls that start and join a thread every time (prefetch) leave the
# allocator's per-thread state a little different at each measurement: up to
# 30 KiB measured on Python 3.10, and 56 KiB on 3.12 when the thread raises,
# the same after 2000 calls as after 8000. A row over its bound is measured
# again over four times the calls (see the test).
THREAD_MALLOC_BYTES = 48 * 1024


def reaction_inputs():
    """Two detectors of 4 hits per event, two channels (one random), for the native search."""
    rng = np.random.default_rng(0)
    n = 300
    offsets = [np.arange(0, 4 * n + 1, 4, dtype=np.int64)] * 2
    sets = [{"detector": d, "pz": rng.normal(size=4 * n), "px": rng.normal(size=4 * n), "py": rng.normal(size=4 * n),
             "ke": rng.random(4 * n), "ok": np.ones(4 * n, dtype=np.uint8)} for d in (0, 1)]
    channels = [{"slots": [(0, True, -1e300, 1e300), (1, True, 0.1, 0.9)], "max_sum": 2.0, "random": r,
                 "exclusive": not r, "max_work": 1000} for r in (False, True)]
    return offsets, sets, channels, np.arange(n, dtype=np.int64)

def malloc_bound(name: str) -> int:
    return THREAD_MALLOC_BYTES if "prefetch" in name else MALLOC_BYTES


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


def expect(exc, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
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


# --- ionarc.columnar


def arrow_events(n=8):
    return columnar.to_arrow([event()[: i % 5] for i in range(n)])


def arrow_groups():
    return columnar.combine(arrow_events(), 2)


def overwrite(column, buffer, index, value, dtype=np.int32):
    """`column` with one value of one of its buffers overwritten in place,
    after pyarrow has checked it (as hostile memory would be)."""
    view = np.frombuffer(column.buffers()[buffer], dtype)
    view[index] = value
    return column


def damaged_events():
    events = arrow_events()
    return (overwrite(events, 1, 8, 1000),)  # the last event's end offset past the hits


def damaged_groups():
    groups = arrow_groups()
    comb = groups.values.field("comb")
    overwrite(comb, 1, 1, -5)  # the first group's members end before they begin
    return (groups,)


def null_event():
    events = arrow_events()
    mask = pa.array([False, True] + [False] * 6)  # event 1 is null
    return (pa.ListArray.from_arrays(events.offsets, events.values, mask=mask),)


class CapsuleOnly:
    """An Arrow producer that is not a pyarrow object."""

    def __init__(self, array):
        self._array = array

    def __arrow_c_array__(self, requested_schema=None):
        return self._array.__arrow_c_array__(requested_schema)


def too_many_assignments():
    hits = [{"t": float(i), "x": 0.0, "y": 0.0, "as_": {"a": hyp(1.0), "b": hyp(2.0)}} for i in range(31)]
    return (columnar.to_arrow([hits]), 31)


# --- ionarc.lma batches


def batches(name, **kwargs):
    return [len(b["tag"] if isinstance(b, dict) else b.column("tag")) for b in lma.iterate(name, **kwargs)]


def batches_until_error(name, **kwargs):
    out = []
    try:
        for b in lma.iterate(name, step_size=7, **kwargs):
            out.append(b["channel0"].sum())
    except OSError:
        return out
    raise AssertionError("the damaged file did not raise")


def abandoned(name, **kwargs):
    it = lma.iterate(name, step_size=3, **kwargs)
    next(it)
    del it  # dropped part way: the generator's finally closes the file


def closed_early(name, **kwargs):
    it = lma.iterate(name, step_size=3, **kwargs)
    next(it)
    it.close()
    expect(StopIteration, next, it)


# --- ionarc.pulses


def pulse_rows(n=6, nsamples=200, dtype=np.float64):
    rows = np.zeros((n, nsamples), dtype)
    rows[:, 40:44] = [-10, -40, -30, -8]
    rows[1::2, 120:123] = [-20, -35, -5]
    return rows


def pulses_of(waves, **kwargs):
    p = find_pulses(waves, 1e-9, 5.0, **kwargs)
    return [(v.offsets, v.time) for v in p.values()] if isinstance(p, dict) else (p.offsets, p.time, p.width)


def wave_batch(name):
    return (next(lma.iterate(name, step_size=5)),)


# --- ionarc.spark without a session


def spark_source_rows(name):
    source = spark.LmaDataSource({"path": name, "dtype": "float32", "step_size": "4"})
    reader = source.reader(source.schema())
    return [b.num_rows for p in reader.partitions() for b in reader.read(p)]


def spark_header_rows(name):
    source = spark.LmaHeaderDataSource({"path": name})
    return list(source.reader(source.schema()).read(None))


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
        # --- columnar: every operation, chunked and capsule input, threads
        "columnar zip_to_hits": (lambda: ([0.0, 1.0, 2.0, 3.0, 4.0, 5.0], np.ones(6), np.zeros(6), [0, 2, 2, 6],
                                          np.arange(6, dtype=np.int32)),
                                 columnar.zip_to_hits),
        "columnar zip_to_hits arrow": (lambda: (pa.array([1.0, 2.0]), pa.array([0, 1]), pa.array([0.5, 0.5]),
                                                pa.array([0, 1, 2]), pa.array([None, 7], pa.int32())),
                                       columnar.zip_to_hits),
        "columnar zip_to_hits bad offsets": (lambda: ([1.0, 2.0], [0.0] * 2, [0.0] * 2, [0, 3]),
                                             lambda *a: expect(ValueError, columnar.zip_to_hits, *a)),
        "columnar zip_to_hits null": (lambda: (pa.array([1.0, None]), [0.0] * 2, [0.0] * 2, [0, 2]),
                                      lambda *a: expect(ValueError, columnar.zip_to_hits, *a)),
        "columnar combine": (lambda: (arrow_events(), 3), columnar.combine),
        "columnar combine+white_list": (lambda: (arrow_events(), 2, {"p", b"d"}), columnar.combine),
        "columnar combine chunked, threads=2": (
            lambda: (pa.chunked_array([arrow_events(600), arrow_events(3)]), 2),
            lambda e, r: columnar.combine(e, r, threads=2)),
        "columnar combine capsule": (lambda: (CapsuleOnly(arrow_events()), 2), columnar.combine),
        "columnar combine too many assignments": (too_many_assignments,
                                                  lambda *a: expect(OverflowError, columnar.combine, *a)),
        "columnar as_minsqsum": (lambda: (arrow_groups(),), columnar.as_minsqsum),
        "columnar as_minsqsum+white_list": (lambda: (arrow_groups(), ["p,d", "d,d"]), columnar.as_minsqsum),
        "columnar filter_duphits": (lambda: (arrow_groups(), 5), columnar.filter_duphits),
        "columnar filter_duphits unseeded": (lambda: (arrow_groups(),), columnar.filter_duphits),
        "columnar filter_duphits Generator": (lambda: (arrow_groups(), np.random.default_rng(1)),
                                              columnar.filter_duphits),
        "columnar best_combinations": (lambda: (arrow_events(), 2, None, {"p,d"}, 3), columnar.best_combinations),
        "columnar best_combinations threads=2": (lambda: (arrow_events(600), 2),
                                                 lambda e, r: columnar.best_combinations(e, r, seed=1, threads=2)),
        "columnar to_arrow": (lambda: ([event()[:3], []],), columnar.to_arrow),
        "columnar to_pylist": (lambda: (arrow_groups(),), columnar.to_pylist),
        # --- columnar: hostile Arrow input
        "columnar offsets past the hits": (damaged_events, lambda e: expect(ValueError, columnar.combine, e, 2)),
        "columnar offsets past the hits, fused": (
            damaged_events, lambda e: expect(ValueError, columnar.best_combinations, e, 2, seed=1)),
        "columnar null event": (null_event, lambda e: expect(ValueError, columnar.combine, e, 2)),
        "columnar members end before they begin": (
            damaged_groups, lambda g: expect(ValueError, columnar.filter_duphits, g, 1)),
        "columnar members end before they begin, as_minsqsum": (
            damaged_groups, lambda g: expect(ValueError, columnar.as_minsqsum, g)),
        "columnar wrong type": (lambda: (pa.array([[1.0]]),), lambda e: expect(TypeError, columnar.combine, e, 1)),
        "columnar not Arrow": (lambda: ([event()],), lambda e: expect(TypeError, columnar.combine, e, 1)),
        "columnar bad white_list": (lambda: (arrow_events(), [1]),
                                    lambda e, w: expect(TypeError, columnar.combine, e, 1, w)),
        # --- lma batches: every form, and files that end early or badly
        "lma iterate np": (good, batches),
        "lma iterate arrow": (good, lambda n: batches(n, library="arrow", step_size=6)),
        "lma iterate float32, channels": (good, lambda n: batches(n, dtype="float32", channels=[3], step_size="1 kB")),
        "lma iterate progress off": (good, lambda n: batches(n, progress=False)),
        "lma iterate prefetch": (good, lambda n: batches(n, step_size=4, prefetch=True)),
        "lma read": (good, lma.read),
        "lma read arrow float32": (good, lambda n: lma.read(n, library="arrow", dtype=np.float32, channels=[0])),
        "lma header": (good, lma.header),
        "lma damaged": (damaged, batches_until_error),
        "lma damaged, prefetch": (damaged, lambda n: batches_until_error(n, prefetch=True)),
        "lma read damaged": (damaged, lambda n: expect(OSError, lma.read, n)),
        "lma abandoned": (good, abandoned),
        "lma abandoned, arrow prefetch": (good, lambda n: abandoned(n, library="arrow", prefetch=True)),
        "lma closed early": (good, closed_early),
        "lma closed early, prefetch": (good, lambda n: closed_early(n, prefetch=True)),
        "lma missing file": (lambda: (str(tmp.mktemp("gone") / "none.lma"),),
                             lambda n: expect(FileNotFoundError, lma.iterate, n)),
        "lma short header": (lambda: (_short(tmp),), lambda n: expect(OSError, lma.header, n)),
        "lma channel not in use": (good, lambda n: expect(ValueError, batches, n, channels=[1])),
        # --- pulses on the stored data, and native writing
        "lma iterate pulses": (good, lambda n: batches(n, step_size=4, pulses={0: dict(threshold=1.0)}, threads=2)),
        "lma iterate pulses arrow, prefetch": (good, lambda n: batches(
            n, library="arrow", prefetch=True, pulses={3: dict(threshold=1.0, baseline=None)})),
        "lma find_pulses": (good, lambda n: lma.find_pulses(n, {0: dict(threshold=1.0), 3: dict(threshold=2.0)})),
        "lma find_pulses damaged": (damaged, lambda n: expect(OSError, lma.find_pulses, n, {0: dict(threshold=1.0)})),
        "lma find_pulses bad option": (good, lambda n: expect(ValueError, lma.find_pulses, n,
                                                              {0: dict(threshold=1.0, delay=0)})),
        "lma write_events": (lambda: (np.arange(-20, 20, dtype=np.int16).reshape(4, 10),), lambda rows: LmaWriter(
            io.BytesIO(), [LmaChannel(0), LmaChannel(2)], 10).write_events([1, 2, 3, 4], {0: rows, 2: rows},
                                                                           threshold=5, margin=1)),
        "simulate_lma": (lambda: (str(tmp.mktemp("sim") / "s.lma"),), lambda n: simulate_lma(
            n, {0: (np.array([0, 2, 3]), np.array([5.0, 20.0, 9.5]), 50.0)}, 40, 1e-9, noise=1.0, suppress=3.0,
            seed=1, threads=2)),
        # --- pulses: every form of waveforms, and bad ones
        "find_pulses 1-D": (lambda: (pulse_rows(1)[0],), pulses_of),
        "find_pulses 2-D": (lambda: (pulse_rows(),), pulses_of),
        "find_pulses float32": (lambda: (pulse_rows(dtype=np.float32),), pulses_of),
        "find_pulses strided, threads=2": (lambda: (pulse_rows(400, 400)[:, ::2],),
                                           lambda w: pulses_of(w, threads=2, interpolation="cubic")),
        "find_pulses batch from iterate": (lambda: wave_batch(lma_file(tmp)), lambda b: pulses_of(b, baseline=None)),
        "find_pulses arrow": (lambda: (pa.FixedSizeListArray.from_arrays(pa.array(pulse_rows().ravel()), 200),),
                              pulses_of),
        "find_pulses to_arrow": (lambda: (pulse_rows(),), lambda w: find_pulses(w, 1.0, 5.0).to_arrow()),
        "find_pulses bad option": (lambda: (pulse_rows(),), lambda w: expect(ValueError, pulses_of, w, fraction=2.0)),
        "find_pulses non-finite sample": (lambda: (np.where(pulse_rows() == -40, np.nan, pulse_rows()),),
                                          lambda w: expect(ValueError, pulses_of, w, threads=2)),
        "find_pulses not numbers": (lambda: (np.array([["a", "b"]]),), lambda w: expect(TypeError, pulses_of, w)),
        "find_pulses 3-D": (lambda: (np.zeros((2, 2, 2)),), lambda w: expect(ValueError, pulses_of, w)),
        # --- spark: the batch functions its workers run
        "spark zip_to_hits batch": (
            lambda: ([pa.array([[1.0, 2.0], [3.0]])] * 3, pa.array([[1, None], None], pa.list_(pa.int32()))),
            spark._zip_batch),
        "spark find_pulses batch": (
            lambda: (pa.array([list(r) for r in pulse_rows()[:3]] + [None, [0.0] * 10]), 1.0, 5.0, {"threads": 1}),
            spark._pulses_batch),
        "spark filter_duphits by id": (
            lambda: (arrow_groups(), pa.array(np.arange(8)[::-1] * 1000)),
            lambda g, ids: spark._by_id(
                lambda e, s, k: columnar.filter_duphits(e, s, event_ids=k), g, ids, 7, "filter_duphits")),
        "spark lma source": (good, spark_source_rows),
        "spark lma header source": (good, spark_header_rows),
        # --- spectrometer: every native path, and bad input
        "spectrometer attach": (lambda: (arrow_events(20), SPEC, SPECIES),
                                lambda e, s, k: sp.attach(e, s, k, return_counts=True)),
        "spectrometer attach threads=2": (lambda: (spectrometer_column(), SPEC, SPECIES),
                                          lambda e, s, k: sp.attach(e, s, k, threads=2)),
        "spectrometer hypotheses": (lambda: (SPEC, SPECIES[1], [1500.0, np.nan, -1.0], [1.0, 0.0, 0.0], [0.0] * 3),
                                    sp.hypotheses),
        "spectrometer forward": (lambda: (SPEC, SPECIES[0], np.linspace(-20, 20, 50), 1.0, 2.0), sp.forward),
        "spectrometer bad description": (lambda: ({"regions": [{"length": 1.0, "field": float("nan")}]},),
                                         lambda d: expect(ValueError, sp.Spectrometer.from_dict, d)),
        "spectrometer null event": (null_event, lambda e: expect(ValueError, sp.attach, e, SPEC, SPECIES)),
        # --- the coincidence search of reaction channels, and bad input
        "reactions search": (reaction_inputs, lambda o, s, c, k: _reactions.search(o, s, c, k, 5, 2)),
        "reactions bad offsets": (reaction_inputs, lambda o, s, c, k: expect(
            ValueError, _reactions.search, [o[0][::-1].copy(), o[1]], s, c, k, 5, 1)),
        "reactions short arrays": (reaction_inputs, lambda o, s, c, k: expect(
            ValueError, _reactions.search, o, [dict(s[0], pz=s[0]["pz"][:3]), s[1]], c, k, 5, 1)),
        # --- spectra: every kernel, the fillers, files, and bad input
        "spectra fill 1-D": (lambda: (np.array([0.5, np.nan, np.inf, 2.0] * 50),),
                             lambda v: spectra.fill(bh.axis.Regular(4, 0, 2), v)),
        "spectra fill 2-D weighted, gated, threads=2": (
            # Column names no other code uses: the reference counts of the
            # arguments are compared, and a one-letter string is shared by
            # whatever else runs in the process.
            lambda: ({"fill_x": np.linspace(-1, 3, 300), "fill_w": np.ones(300), "fill_g": np.arange(300.0)},),
            lambda d: spectra.fill([bh.axis.Regular(4, 0, 2), bh.axis.Variable([0, 1, 5])], "fill_x", "fill_x",
                                   weight="fill_w", gate={"fill_g": (10, 200)}, data=d, threads=2)),
        "spectra pipico, gate": (lambda: (arrow_events(20),),
                                 lambda e: spectra.pipico(e, [bh.axis.Regular(8, 0, 8)] * 2, gate={"r": (0, 1)})),
        "spectra pipico second, threads=2": (lambda: (arrow_events(20),), lambda e: spectra.pipico(
            e, [bh.axis.Regular(8, 0, 8)] * 2, second=e, threads=2)),
        "spectra tripico": (lambda: (arrow_events(20),), lambda e: spectra.tripico(e, [bh.axis.Regular(8, 0, 8)] * 3)),
        "spectra covariance map": (lambda: (arrow_events(20), np.linspace(1, 2, 20)), lambda e, i: spectra.CovarianceMap(
            [bh.axis.Regular(8, 0, 8)] * 2).fill(e, i).merge(spectra.CovarianceMap([bh.axis.Regular(8, 0, 8)] * 2).fill(
                e, i[::-1])).histogram()),
        "spectra too many bins": (lambda: ([bh.axis.Regular(10_000, 0, 1)] * 2,),
                                  lambda a: expect(ValueError, spectra.fill, a, [0.5], [0.5])),
        "spectra null event": (null_event, lambda e: expect(ValueError, spectra.pipico, e, [bh.axis.Regular(4, 0, 4)] * 2)),
        "spectra bad gate": (lambda: (arrow_events(2),),
                             lambda e: expect(ValueError, spectra.pipico, e, [bh.axis.Regular(4, 0, 4)] * 2,
                                              gate={"ker": (0, 1)})),
    }


SPEC = sp.Spectrometer((sp.Region(50.0, 30.0), sp.Region(100.0, 0.0)), t0=5.0, magnetic_field=3.0)
SPECIES = (sp.Species("p", 1.00728, 1.0), sp.Species("d", 2.01355, 1.0, window=(1000.0, 3000.0), max_radius=30.0))


def spectrometer_column():
    rng = np.random.default_rng(2)
    t, x, y = sp.forward(SPEC, SPECIES[0], *rng.normal(0, 10, size=(10000, 3)).T)
    return columnar.zip_to_hits(t, x, y, np.arange(0, 10001, 4))


def _short(tmp):
    path = tmp.mktemp("short") / "short.lma"
    path.write_bytes(b"\x10\x00\x00\x00\x01\x00")
    return str(path)


def within_bounds(g, name: str) -> bool:
    memory = sanitized() or (g.traced <= TRACED_BYTES and g.malloc <= malloc_bound(name))
    return not g.refcounts and g.fds == 0 and g.gc_objects <= 10 and memory


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    return rows(tmp_path_factory)


@pytest.mark.parametrize("name", list(rows(None)))  # the table builds nothing until called
def test_repeated_calls_leave_nothing_behind(table, name):
    make, call = table[name]
    args = make()
    g = growth(lambda: call(*args), args, CALLS)
    if within_bounds(g, name):
        return
    # Over a bound: a leak grows with the number of calls, while the state
    # that allocators and the interpreter keep (per-thread caches, for calls
    # that start a thread) stays about the same. Four times the calls must not
    # leave much more behind than the first run.
    g4 = growth(lambda: call(*args), args, 4 * CALLS)
    assert g4.refcounts == []
    assert g4.fds == 0
    assert g4.gc_objects <= 10, g4
    if not sanitized():
        assert g4.traced <= max(TRACED_BYTES, 1.5 * g.traced), (g, g4)
        assert g4.malloc <= max(malloc_bound(name), 1.5 * g.malloc), (g, g4)
