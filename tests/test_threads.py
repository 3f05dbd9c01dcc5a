"""Threads and interpreter exit.

* Calls from several threads at once on shared inputs give the serial
  results (CONCURRENT).
* A native call of 0.2 s or more leaves other Python threads running: the
  longest pause of a ticking thread stays under a quarter of the call
  (LONG_CALLS; not for LmaReader, which keeps the interpreter lock).
* A daemon thread that is inside a native call when the interpreter exits
  never makes the process abort (AT_EXIT).

A new module adds rows to these tables."""

from __future__ import annotations

import subprocess
import sys
import textwrap
import threading
import time

import pytest

from ionarc import coinset
from ionarc.lma import LmaChannel, LmaWriter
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


def concurrent_rows(lma_path):
    hits = event()
    groups = coinset.combine(hits, 3)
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
    }


def test_concurrent_calls_give_serial_results(lma_path):
    rows = concurrent_rows(lma_path)
    serial = {name: call() for name, call in rows.items()}
    failures = []
    start = threading.Barrier(4)

    def work():
        start.wait()
        for _ in range(15):
            for name, call in rows.items():
                if call() != serial[name]:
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
    """A call made by make_call(size) that takes `seconds` or more."""
    size = 8
    while True:
        call = make_call(size)
        t0 = time.perf_counter()
        call()
        if time.perf_counter() - t0 >= seconds or size > 400:
            return call
        size = int(size * 1.3) + 1


LONG_CALLS = {
    "combine": lambda k: (lambda ev: lambda: coinset.combine(ev, 4))(comma_event(k)),
    "combine+white_list": lambda k: (lambda ev: lambda: coinset.combine(ev, 4, {"x"}))(comma_event(k)),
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
}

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


@pytest.mark.parametrize("setup", AT_EXIT.values())
def test_daemon_thread_in_native_call_at_exit(setup, tmp_path):
    if "from ionarc import coinset" in setup:
        skip_forced_unwind_under_sanitizer()
    code = textwrap.dedent(setup) + EXIT_MAIN
    for _ in range(3):
        proc = subprocess.run([sys.executable, "-c", code, str(tmp_path / "f.lma")],
                              capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0 and proc.stdout == "exiting\n", proc.stderr[-2000:]
