"""Threads and interpreter exit.

* Calls from several threads at once on shared inputs give the serial
  results (CONCURRENT).
* A native call of 0.2 s or more leaves other Python threads running: the
  longest pause of a ticking thread stays under a quarter of the call
  (LONG_CALLS; not for LmaReader, which keeps the interpreter lock).
* A daemon thread that is inside a native call when the interpreter exits
  never makes the process abort (AT_EXIT).
* Calls given ``threads=2`` do run native work on a second thread
  (MULTITHREADED), and give the serial results (CONCURRENT, rows with
  ``threads=2``).

A new module adds rows to these tables."""

from __future__ import annotations

import functools
import os
import struct
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import numpy as np
import pyarrow as pa
import pytest

import boost_histogram as bh

from ionarc import coinset, columnar, lma, spark, spectra
from ionarc import spectrometer as sp
from ionarc.lma import LmaChannel, LmaWriter
from ionarc.pulses import find_pulses
from ionarc.wavedeck import LmaReader
from reliability import skip_forced_unwind_under_sanitizer


def hyp(v):
    return {"pz": v, "px": 1.0, "py": -2.0, "ke": 0.5}


def event(n=6):
    return [{"t": float(i), "x": 0.5, "y": -0.5, "as_": {"p": hyp(i), "d": hyp(-i), "a": hyp(0.5)},
             "flag": i} for i in range(n)]


def disjoint_groups():
    # No two share a hit: filter_duphits keeps them all, whatever its order.
    return [{"comb": [{"t": float(2 * i), "x": 0.0, "y": 0.0}, {"t": float(2 * i + 1), "x": 0.0, "y": 0.0}],
             "as_": {"p,d": hyp(i)}, "flag": i} for i in range(50)]


@pytest.fixture(scope="module")
def lma_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("lma") / "run.lma"
    with LmaWriter(path, [LmaChannel(0, gain=0.25), LmaChannel(5, baseline=3)], nsamples=64) as w:
        for tag in range(300):
            w.write_event(tag, {0: [(tag % 60, [tag, tag + 1, 7])], 5: [(0, list(range(64)))]})
    return str(path)


def read_tags_and_sums(path):
    with LmaReader(path) as r:
        return [(e["tag"], float(e["channel0"].sum()), float(e["channel5"].sum())) for e in r]


class Arrow:
    """An Arrow array compared by value (the arrays compared here hold no NaN)."""

    def __init__(self, array):
        self.array = array

    def __eq__(self, other):
        return isinstance(other, Arrow) and self.array.equals(other.array)


def digest(obj):
    """A value that compares equal exactly when the results are the same,
    bit for bit (NaN included)."""
    if isinstance(obj, np.ndarray):
        return ("ndarray", obj.dtype.str, obj.shape, obj.tobytes())
    if isinstance(obj, pa.RecordBatch):
        return (obj.schema, tuple(digest(c) for c in obj.columns))
    if isinstance(obj, pa.Array):
        if pa.types.is_fixed_size_list(obj.type):
            return (str(obj.type), digest(obj.flatten().to_numpy()))
        return Arrow(obj)
    if isinstance(obj, dict):
        return tuple((k, digest(v)) for k, v in obj.items())
    if isinstance(obj, (list, tuple)):
        return tuple(digest(v) for v in obj)
    if hasattr(obj, "offsets") and hasattr(obj, "width"):  # ionarc.pulses.Pulses
        return digest((obj.offsets, obj.time, obj.amplitude, obj.width))
    return obj


def arrow_events(n):
    """n events of 0 to 5 hits with three hypotheses each: n >= 512 gives
    the columnar kernels work for two threads."""
    return columnar.to_arrow([event(i % 6) for i in range(n)])


def pulse_block(n, nsamples=400, dtype=np.float64):
    rng = np.random.default_rng(n)
    block = rng.normal(0.0, 1.0, (n, nsamples)).astype(dtype)
    block[:, 100:104] -= np.array([20, 60, 40, 10], dtype)
    block[::3, 250:253] -= np.array([30, 50, 15], dtype)
    return block


def spectrometer_txy():
    """t, x, y of the hits of spectrometer_events(2000) as numpy arrays."""
    hits = spectrometer_events(2000).flatten()
    return [hits.field(f).to_numpy() for f in ("t", "x", "y")]


SPEC = sp.Spectrometer((sp.Region(50.0, 30.0), sp.Region(100.0, 0.0)), t0=5.0)
SPECIES = [sp.Species("H+", 1.00728, 1.0), sp.Species("D+", 2.01355, 1.0, window=(1000.0, 3000.0))]


@functools.lru_cache(maxsize=None)
def spectrometer_events(n):
    """n hits of H+ in events of 4 (drift geometry: the Newton iteration)."""
    rng = np.random.default_rng(n)
    t, x, y = sp.forward(SPEC, SPECIES[0], *rng.normal(0, 15, size=(n, 3)).T)
    return columnar.zip_to_hits(t, x, y, np.arange(0, n + 1, 4))


@functools.lru_cache(maxsize=None)
def spectra_events(n):
    """n events of 40 hits (780 pairs each)."""
    t = np.random.default_rng(n).uniform(0, 1, 40 * n)
    return columnar.zip_to_hits(t, np.zeros_like(t), np.zeros_like(t), np.arange(0, 40 * n + 1, 40))


def concurrent_rows(lma_path):
    hits = event()
    groups = coinset.combine(hits, 3)
    few, many = arrow_events(40), arrow_events(1200)
    few_groups, many_groups = columnar.combine(few, 2), columnar.combine(many, 2)
    block = pulse_block(300)
    return {
        "zip_to_hits": lambda: coinset.zip_to_hits([1.0, 2.0] * 50, [0.0] * 100, [3.0] * 100),
        "zip_to_hits+flag": lambda: coinset.zip_to_hits([1.0, 2.0] * 50, [0.0] * 100, [3.0] * 100, list(range(100))),
        "combine": lambda: coinset.combine(hits, 3),
        "combine+white_list": lambda: coinset.combine(hits, 2, {"p", "a"}),
        "as_minsqsum": lambda: [coinset.as_minsqsum(g) for g in groups],
        "as_minsqsum+white_list": lambda: [coinset.as_minsqsum(g, {"p,d,a"}) for g in groups],
        "as_minsqsum[]": lambda: coinset.as_minsqsum(groups),
        "as_minsqsum[]+white_list": lambda: coinset.as_minsqsum(groups, {"p,d,a", "d,d,d"}),
        "filter_duphits": lambda: coinset.filter_duphits(disjoint_groups()),
        "LmaReader (one per thread)": lambda: read_tags_and_sums(lma_path),
        # columnar, on shared input columns
        "columnar zip_to_hits": lambda: columnar.zip_to_hits(np.arange(100.0), [0.0] * 100, [1.0] * 100,
                                                             [0, 10, 10, 100], np.arange(100)),
        "columnar combine": lambda: columnar.combine(few, 3, threads=1),
        "columnar combine threads=2": lambda: columnar.combine(many, 2, {"p", "a"}, threads=2),
        "columnar as_minsqsum threads=2": lambda: columnar.as_minsqsum(many_groups, {"p,d", "a,a"}, threads=2),
        "columnar filter_duphits": lambda: columnar.filter_duphits(few_groups, 11, threads=1),
        "columnar filter_duphits threads=2": lambda: columnar.filter_duphits(many_groups, 12, threads=2),
        "columnar best_combinations threads=2": lambda: columnar.best_combinations(many, 3, None, None, 13,
                                                                                   threads=2),
        "columnar to_pylist": lambda: columnar.to_pylist(few_groups),
        # lma batches: one iterator per thread, on one file
        "lma iterate np": lambda: list(lma.iterate(lma_path, step_size=7)),
        "lma iterate arrow float32": lambda: list(lma.iterate(lma_path, step_size="20 kB", library="arrow",
                                                              dtype="float32", channels=[5])),
        "lma iterate prefetch": lambda: list(lma.iterate(lma_path, step_size=50, prefetch=True)),
        "lma read": lambda: lma.read(lma_path),
        "lma header": lambda: lma.header(lma_path),
        # pulses, on a shared block
        "find_pulses": lambda: find_pulses(block, 1.0, 5.0, threads=1),
        "find_pulses threads=2": lambda: find_pulses(block, 1.0, 5.0, threads=2, interpolation="cubic"),
        "find_pulses float32 threads=2": lambda: find_pulses(block.astype(np.float32), 1.0, 5.0, threads=2),
        "find_pulses 1-D": lambda: find_pulses(block[7], 1.0, 5.0, baseline="mean"),
        "find_pulses of a batch": lambda: find_pulses(lma.read(lma_path), 1.0, 5.0, baseline=None, threads=2),
        # spectrometer, on a shared column
        "spectrometer attach threads=2": lambda: sp.attach(spectrometer_events(20000), SPEC, SPECIES, threads=2),
        "spectrometer hypotheses": lambda: sp.hypotheses(SPEC, SPECIES[1], *spectrometer_txy()),
        # spectra, on shared columns
        "spectra fill threads=2": lambda: spectra.fill([bh.axis.Regular(30, 0, 3000)] * 2, spectrometer_txy()[0],
                                                       spectrometer_txy()[0][::-1], threads=2).view(flow=True),
        "spectra pipico threads=2": lambda: spectra.pipico(many, [bh.axis.Regular(6, 0, 6)] * 2, threads=2).view(flow=True),
        "spectra covariance threads=2": lambda: spectra.covariance(many, [bh.axis.Regular(6, 0, 6)] * 2,
                                                                   np.arange(1200.0), threads=2).view(flow=True),
        "lma find_pulses threads=2": lambda: lma.find_pulses(
            lma_path, {0: dict(threshold=5.0, baseline=None), 5: dict(threshold=5.0, fraction=0.3)}, threads=2),
        "lma iterate pulses": lambda: list(lma.iterate(lma_path, step_size=40, pulses={5: dict(threshold=5.0)},
                                                       threads=1)),
        # spark's batch functions (no session)
        "spark find_pulses batch": lambda: (lambda out: (out.offsets.to_numpy(), out.flatten().flatten()))(
            spark._pulses_batch(pa.array([list(r) for r in block[:20]]), 1.0, 5.0, {"threads": 2})),
        "spark filter_duphits by id": lambda: spark._by_id(
            lambda e, s, k: columnar.filter_duphits(e, s, event_ids=k, threads=2), many_groups, pa.array(np.arange(1200) * 7),
            5, "filter_duphits"),
    }


def test_concurrent_calls_give_serial_results(lma_path):
    rows = concurrent_rows(lma_path)
    serial = {name: digest(call()) for name, call in rows.items()}
    failures = []
    start = threading.Barrier(4)

    def work():
        start.wait()
        for _ in range(15):
            for name, call in rows.items():
                if digest(call()) != serial[name]:
                    failures.append(name)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


# ------------------------------------------------------------------ stalls


def comma_event(k, r=4):
    """r hits whose k names are runs of "x" joined by commas: k**r
    assignments collapse into r*(k-1)+1 combined keys, so the native work is
    large while the records going in and out stay small."""
    names = [",".join(["x"] * j) for j in range(1, k + 1)]
    return [{"t": float(i), "x": 0.0, "y": 0.0, "as_": {n: hyp(1.0) for n in names}} for i in range(r)]


def at_least(seconds, make_call):
    """A call made by make_call(size) that takes `seconds` or more.

    Timed on its second run: a first run also pays for memory that later runs
    find ready (the batch reader keeps released blocks), and the calls are
    measured again and again afterwards."""
    size = 8
    while True:
        call = make_call(size)
        call()
        t0 = time.perf_counter()
        call()
        if time.perf_counter() - t0 >= seconds or size > 400:
            return call
        size = int(size * 1.3) + 1


def named_event(k, r=2):
    """r hits of k distinct names: a group of all r has k**r keys."""
    return [{"t": float(i), "x": 0.0, "y": 0.0, "as_": {f"n{j}": hyp(j) for j in range(k)}} for i in range(r)]


def many_hits(k):
    """k hits of one name: C(k, 2) groups that share hits."""
    return [{"t": float(i), "x": 0.0, "y": 0.0, "as_": {"p": hyp(i % 7)}} for i in range(k)]


SCRATCH = []


@pytest.fixture(scope="module", autouse=True)
def remove_scratch_files():
    yield
    while SCRATCH:
        os.remove(SCRATCH.pop())


def lma_events(n, nsamples=4096):
    """An LMA file of n events, each one full pulse of nsamples (the file
    made before it, no longer needed, is removed)."""
    while SCRATCH:
        os.remove(SCRATCH.pop())
    fd, path = tempfile.mkstemp(suffix=".lma")
    os.close(fd)
    SCRATCH.append(path)
    record = struct.pack("<idhii", 1, 0.0, 1, 0, nsamples) + np.arange(nsamples, dtype="<i2").tobytes()
    with LmaWriter(path, [LmaChannel(0, gain=0.5)], nsamples=nsamples) as w:
        w.write_raw(record * n)
    return path


def spike_rows(n, threads=1):
    """n rows of 4096 samples, a pulse every 64 (one row, repeated without a copy)."""
    row = np.zeros(4096)
    row[3::64] = -50.0
    block = np.broadcast_to(row, (n, 4096))
    return lambda: find_pulses(block, 1.0, 5.0, threads=threads)


def columnar_call(fn, make_input, *args, **kwargs):
    column = make_input()
    return lambda: fn(column, *args, **kwargs)


def reaction_search(events, threads=1):
    """The native coincidence search of two channels over two detectors, 6 hits on each per event."""
    from ionarc import _reactions

    rng = np.random.default_rng(0)
    offsets = np.arange(0, 6 * events + 1, 6, dtype=np.int64)
    sets = [{"detector": d, "pz": rng.normal(size=6 * events), "px": rng.normal(size=6 * events),
             "py": rng.normal(size=6 * events), "ke": rng.random(6 * events),
             "ok": np.ones(6 * events, dtype=np.uint8)} for d in (0, 1)]
    channels = [{"slots": [(0, True, -1e300, 1e300), (0, True, -1e300, 1e300), (1, True, -1e300, 1e300),
                           (1, True, -1e300, 1e300)], "max_sum": 1e300, "random": r, "exclusive": False,
                 "max_work": 1 << 22} for r in (False, True)]
    keys = np.arange(events, dtype=np.int64)
    return lambda: _reactions.search([offsets, offsets], sets, channels, keys, 1, threads)


LONG_CALLS = {
    "combine": lambda k: (lambda ev: lambda: coinset.combine(ev, 4))(comma_event(k)),
    "combine+white_list": lambda k: (lambda ev: lambda: coinset.combine(ev, 4, {"x"}))(comma_event(k)),
    "columnar combine": lambda k: columnar_call(columnar.combine, lambda: columnar.to_arrow([comma_event(k)]), 4,
                                                threads=1),
    "columnar best_combinations": lambda k: columnar_call(
        columnar.best_combinations, lambda: columnar.to_arrow([comma_event(2 * k)]), 4, seed=1, threads=1),
    "columnar as_minsqsum": lambda k: columnar_call(
        columnar.as_minsqsum, lambda: columnar.combine(columnar.to_arrow([named_event(k)] * 40), 2), threads=1),
    "columnar filter_duphits": lambda k: columnar_call(
        columnar.filter_duphits, lambda: columnar.combine(columnar.to_arrow([many_hits(k)] * 10), 2), 1,
        threads=1),
    "lma read": lambda k: (lambda path: lambda: lma.read(path))(lma_events(50 * k)),
    "lma iterate float32": lambda k: (lambda path: lambda: list(lma.iterate(path, step_size="1 GB", dtype="float32")))(
        lma_events(100 * k)),
    "find_pulses": lambda k: spike_rows(1000 * k),
    "spectrometer attach": lambda k: (lambda ev: lambda: sp.attach(ev, SPEC, SPECIES, threads=1))(
        spectrometer_events(4000 * k)),
    "lma find_pulses": lambda k: (lambda path: lambda: lma.find_pulses(path, {0: dict(threshold=100.0)}))(
        lma_events(200 * k)),
    "reactions search": lambda k: reaction_search(3000 * k),
    "spectra pipico": lambda k: (lambda ev: lambda: spectra.pipico(ev, [bh.axis.Regular(50, 0, 1)] * 2, threads=1))(
        spectra_events(2000 * k)),
}


def longest_pause_during(call):
    """(duration of call(), longest gap between ticks of another thread)."""
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    while not ticks:
        time.sleep(0.001)
    t0 = time.perf_counter()
    call()
    t1 = time.perf_counter()
    stop.set()
    ticker.join()
    inside = [t0] + [t for t in ticks if t0 < t < t1] + [t1]
    return t1 - t0, max(b - a for a, b in zip(inside, inside[1:]))


@pytest.mark.parametrize("name", LONG_CALLS)
def test_long_native_call_does_not_stall_other_threads(name):
    call = at_least(0.2, LONG_CALLS[name])
    # A busy machine may deschedule the ticker itself once; a held lock
    # stalls it on every try.
    results = [longest_pause_during(call) for _ in range(3)]
    assert any(pause <= duration / 4 for duration, pause in results), results


# While a native call runs with the lock released, its frames hold no
# reference of their own to the arguments (a daemon thread ended at exit
# unwinds them without the lock): beyond the caller's, the argument is held
# by the call site's stack and by the argument tuple the interpreter makes
# for the call (neither is released by an unwind), nothing more.
def _columnar_arguments():
    from ionarc import _columnar
    from ionarc.columnar import _event_levels, _normalized, _column

    events = columnar.to_arrow([comma_event(25)])
    levels = _event_levels(_normalized(_column(events, "events"), "events", False))
    white_list = [b"x", b"x,x"]

    def call():
        _columnar.combine(levels, 4, white_list, 1)
        return events  # whose buffers the levels point into

    return levels, call


def _pulse_arguments():
    from ionarc import _pulses

    block = np.zeros((400, 4096))
    block[:, 3::64] = -50.0
    return block, lambda: _pulses.find(block, 1.0, 5.0, 0.5, 3, -1, "median", 0.0, 16, 0.0, "linear", 1)


@pytest.mark.parametrize("make", [_columnar_arguments, _pulse_arguments], ids=["columnar", "pulses"])
def test_native_calls_hold_no_reference_to_their_arguments(make):
    argument, call = make()
    before = sys.getrefcount(argument)
    done = threading.Event()
    seen = []

    def run():
        try:
            for _ in range(3):
                call()
        finally:
            done.set()

    worker = threading.Thread(target=run)
    worker.start()
    while not done.is_set():
        seen.append(sys.getrefcount(argument))
        time.sleep(0.0002)
    worker.join()
    assert max(seen) - before <= 2, (before, sorted(set(seen)))


# ----------------------------------------------------- native worker threads

@functools.lru_cache(maxsize=None)
def base_events():
    return arrow_events(600)


@functools.lru_cache(maxsize=None)
def base_groups():
    return columnar.combine(base_events(), 3)


def chunks(array, k):
    """k chunks of one column (the kernels split events across chunks)."""
    return pa.chunked_array([array] * k)


MULTITHREADED = {
    "columnar combine": lambda k: columnar_call(columnar.combine, lambda: chunks(base_events(), k), 3, threads=2),
    "columnar as_minsqsum": lambda k: columnar_call(
        columnar.as_minsqsum, lambda: chunks(base_groups(), k), threads=2),
    "columnar filter_duphits": lambda k: columnar_call(
        columnar.filter_duphits, lambda: chunks(base_groups(), k), 1, threads=2),
    "columnar best_combinations": lambda k: columnar_call(
        columnar.best_combinations, lambda: chunks(base_events(), k), 3, seed=1, threads=2),
    "find_pulses": lambda k: spike_rows(1000 * k, threads=2),
    "spectrometer attach": lambda k: (lambda ev: lambda: sp.attach(ev, SPEC, SPECIES, threads=2))(
        spectrometer_events(4000 * k)),
    "reactions search": lambda k: reaction_search(3000 * k, threads=2),
    "spectra pipico": lambda k: (lambda ev: lambda: spectra.pipico(ev, [bh.axis.Regular(50, 0, 1)] * 2, threads=2))(
        spectra_events(2000 * k)),
    "spectra covariance": lambda k: (lambda ev: lambda: spectra.covariance(ev, [bh.axis.Regular(50, 0, 1)] * 2,
                                                                          threads=2))(spectra_events(2000 * k)),
}


def most_threads_during(call):
    """The most threads this process ran at once during call()."""
    peak = [0]
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            peak[0] = max(peak[0], len(os.listdir("/proc/self/task")))
            time.sleep(0.0005)

    watcher = threading.Thread(target=watch)
    watcher.start()
    time.sleep(0.01)
    try:
        call()
    finally:
        stop.set()
        watcher.join()
    return peak[0]


@pytest.mark.parametrize("name", MULTITHREADED)
def test_threads_option_runs_native_work_on_more_threads(name):
    call = at_least(0.2, MULTITHREADED[name])
    before = len(os.listdir("/proc/self/task"))
    # This thread, the watcher and at least one native worker.
    assert most_threads_during(call) >= before + 2


# -------------------------------------------------------------------- exit

AT_EXIT = {
    "coinset": pytest.param(
        """
        from ionarc import coinset
        names = [",".join(["x"] * j) for j in range(1, 11)]
        hyp = {"pz": 1.0, "px": 0.0, "py": 0.0, "ke": 0.0}
        ev = [{"t": float(i), "x": 0.0, "y": 0.0, "as_": {n: hyp for n in names}} for i in range(4)]
        groups = coinset.combine(ev, 2)
        def work():  # short calls of every function, one after the other
            while True:
                coinset.zip_to_hits([1.0] * 1000, [2.0] * 1000, [3.0] * 1000, [4] * 1000)
                coinset.combine(ev, 4)
                coinset.combine(ev, 4, {"x"})
                coinset.as_minsqsum(groups[0])
                coinset.as_minsqsum(groups, {"x,x"})
                coinset.filter_duphits(groups)
        """, id="coinset"),
    "wavedeck": pytest.param(
        """
        import sys
        from ionarc.lma import LmaChannel, LmaWriter
        from ionarc.wavedeck import LmaReader
        path = sys.argv[1]
        with LmaWriter(path, [LmaChannel(0)], nsamples=4096) as w:
            for tag in range(200):
                w.write_event(tag, {0: [(0, list(range(4096)))]})
        def work():
            while True:
                with LmaReader(path) as r:
                    for _ in r:
                        pass
        """, id="wavedeck"),
    "columnar": pytest.param(
        """
        from ionarc import columnar
        hyp = {"pz": 1.0, "px": 0.0, "py": 0.0, "ke": 0.0}
        events = columnar.to_arrow([[{"t": float(i), "x": 0.0, "y": 0.0, "as_": {"p": hyp, "d": hyp}}
                                     for i in range(e % 9)] for e in range(2000)])
        groups = columnar.combine(events, 2)
        def work():  # every kernel, on two threads each
            while True:
                columnar.combine(events, 3, threads=2)
                columnar.as_minsqsum(groups, threads=2)
                columnar.filter_duphits(groups, 1, threads=2)
                columnar.best_combinations(events, 3, seed=1, threads=2)
        """, id="columnar"),
    "lma batches": pytest.param(
        """
        import sys
        from ionarc import lma
        path = sys.argv[1]
        with lma.LmaWriter(path, [lma.LmaChannel(0), lma.LmaChannel(1)], nsamples=4096) as w:
            for tag in range(200):
                w.write_event(tag, {0: [(0, list(range(4096)))], 1: [(7, [1, 2, 3])]})
        def work():
            while True:
                lma.read(path)
                for batch in lma.iterate(path, step_size=20, library="arrow", dtype="float32"):
                    pass
                for batch in lma.iterate(path, step_size=30, prefetch=True):
                    pass
        """, id="lma batches"),
    "pulses": pytest.param(
        """
        import numpy as np
        from ionarc.pulses import find_pulses
        row = np.zeros(4096)
        row[3::64] = -50.0
        block = np.broadcast_to(row, (2000, 4096))
        def work():
            while True:
                find_pulses(block, 1.0, 5.0, threads=2)
                find_pulses(block[:100].astype(np.float32), 1.0, 5.0, threads=1, interpolation="cubic")
        """, id="pulses"),
    "spectrometer": pytest.param(
        """
        import numpy as np
        from ionarc import columnar, spectrometer as sp
        spec = sp.Spectrometer((sp.Region(50.0, 30.0), sp.Region(100.0, 0.0)))
        h = sp.Species("H+", 1.00728, 1.0)
        t, x, y = sp.forward(spec, h, *np.random.default_rng(1).normal(0, 15, size=(40000, 3)).T)
        events = columnar.zip_to_hits(t, x, y, np.arange(0, 40001, 4))
        def work():
            while True:
                sp.attach(events, spec, [h, sp.Species("D+", 2.01355, 1.0)], threads=2)
                sp.hypotheses(spec, h, t, x, y, threads=2)
        """, id="spectrometer"),
    "tables": pytest.param(
        """
        import sys
        import pyarrow as pa, pyarrow.parquet as pq
        from ionarc import tables
        path = sys.argv[1] + ".parquet"
        times = pa.array([[float(i), i + 1.0, i + 2.0] for i in range(20000)])
        pq.write_table(pa.table({"mcp": times, "x1": times}), path, row_group_size=1000)
        layout = tables.Table.from_dict({}, "pulses", ("mcp", "x1"))
        def work():  # the next batch read on the prefetch thread while this one is looked at
            while True:
                for batch in tables.read(path, layout, batch_size=500, prefetch=True):
                    pass
        """, id="tables"),
    "spectra": pytest.param(
        """
        import boost_histogram as bh
        import numpy as np
        from ionarc import columnar, spectra
        t = np.random.default_rng(1).uniform(0, 1, 400000)
        events = columnar.zip_to_hits(t, t, t, np.arange(0, 400001, 40))
        axes = [bh.axis.Regular(100, 0, 1)] * 2
        def work():
            while True:
                spectra.pipico(events, axes, threads=2)
                spectra.covariance(events, axes, threads=2)
                spectra.fill(axes, t, t, threads=2)
        """, id="spectra"),
}
# Modules bound with pybind11: see skip_forced_unwind_under_sanitizer.
PYBIND11 = ("coinset", "columnar", "lma batches", "pulses", "spectrometer", "spectra")

EXIT_MAIN = """
import threading, time
started = threading.Event()
def run():
    started.set()
    work()
threading.Thread(target=run, daemon=True).start()
started.wait()
time.sleep(0.05)
print("exiting")
"""


@pytest.mark.parametrize("name, setup", [pytest.param(name, *p.values, id=p.id) for name, p in AT_EXIT.items()])
def test_daemon_thread_in_native_call_at_exit(name, setup, tmp_path):
    if name in PYBIND11:
        skip_forced_unwind_under_sanitizer()
    code = textwrap.dedent(setup) + EXIT_MAIN
    for _ in range(3):
        proc = subprocess.run([sys.executable, "-c", code, str(tmp_path / "f.lma")],
                              capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0 and proc.stdout == "exiting\n", proc.stderr[-2000:]
