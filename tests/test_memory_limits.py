"""Under a soft address-space limit, the largest calls end in MemoryError (or
the documented error) and the process goes on.

Each row is run in a fresh interpreter whose address space may grow by
HEADROOM beyond what it uses after importing ionarc: ``setup`` builds the
inputs first, ``call`` is the call that cannot fit, ``errors`` the errors it
may end in ("completed" where the call must still succeed, e.g. with the
address space left too small for more threads). A new module adds rows to
CASES."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

from reliability import sanitized

pytestmark = pytest.mark.skipif(sanitized(), reason="the sanitizer runtime reserves address space beyond any limit")

HEADROOM = 768 << 20

IN_THREAD = """
import threading
def in_thread(call):
    out = []
    def run():
        try:
            call()
        except BaseException as e:
            out.append(e)
    t = threading.Thread(target=run)
    t.start()
    t.join()
    if out:
        raise out[0]"""

COLUMNAR_EVENTS = (
    "from ionarc import columnar\n"
    "hyp = {'pz': 1.0, 'px': 0.0, 'py': 0.0, 'ke': 0.0}\n"
    "events = columnar.to_arrow([[{'t': float(i), 'x': 0.0, 'y': 0.0, 'as_': {'p': hyp}} for i in range(16)]] * 2000)"
)

HEAVY_FIRST = (
    "import pyarrow as pa\n"
    "from ionarc import columnar\n"
    "hyp = {'pz': 1.0, 'px': 0.0, 'py': 0.0, 'ke': 0.0}\n"
    "heavy = [[{'t': float(i), 'x': 0.0, 'y': 0.0, 'as_': {'p': hyp}} for i in range(2000)]] * 16\n"
    "events = pa.concat_arrays([columnar.to_arrow(heavy), columnar.to_arrow([[]] * 199_984)])"
)

PULSE_ROW = (
    "import numpy as np\n"
    "from ionarc.pulses import find_pulses\n"
    "row = np.zeros(4096)\n"
    "row[3::8] = -50.0"
)

HUGE_NSAMPLES = (
    "from ionarc import lma\n"
    "with lma.LmaWriter(path, [lma.LmaChannel(0)], nsamples=2**31 - 1) as w:\n"
    "    for tag in range(3):\n"
    "        w.write_event(tag, {0: [(0, [1, 2, 3])]})"
)

MANY_EVENTS = (
    "from ionarc import lma\n"
    "with lma.LmaWriter(path, [lma.LmaChannel(0)], nsamples=65536) as w:\n"
    "    record = lma.encode_event(0, {0: [(5, [1, 2, 3])]}, [0])\n"
    "    w.write_raw(record * 20_000)"
)

SIMULATED = (
    "import os\n"
    "import numpy as np\n"
    "from ionarc.pulses import simulate_lma\n"
    "one = (np.array([0, 1]), np.array([1e8]), np.array([50.0]))"
)

CASES = {
    # C(40, 20) groups: the native result outgrows memory long before it ends.
    "combine of many hits": (
        "hits = [{'t': float(i), 'x': 0.0, 'y': 0.0, 'as_': {'p': {'pz': 1.0, 'px': 0.0, 'py': 0.0, 'ke': 0.0}}}"
        " for i in range(40)]",
        "coinset.combine(hits, 20)",
        "MemoryError",
    ),
    # The same in a thread that has never raised a C++ exception before.
    "combine of many hits, in a new thread": pytest.param(
        "hits = [{'t': float(i), 'x': 0.0, 'y': 0.0, 'as_': {'p': {'pz': 1.0, 'px': 0.0, 'py': 0.0, 'ke': 0.0}}}"
        " for i in range(40)]\n"
        "import threading\n"
        "def in_thread(call):\n"
        "    out = []\n"
        "    def run():\n"
        "        try:\n"
        "            call()\n"
        "        except BaseException as e:\n"
        "            out.append(e)\n"
        "    t = threading.Thread(target=run)\n"
        "    t.start()\n"
        "    t.join()\n"
        "    if out:\n"
        "        raise out[0]",
        "in_thread(lambda: coinset.combine(hits, 20))",
        "MemoryError",
    ),
    # 5M hits fit natively; their dicts do not.
    "zip_to_hits result": (
        "import numpy as np; col = np.zeros(5_000_000)",
        "coinset.zip_to_hits(col, col, col)",
        "MemoryError RuntimeError",
    ),
    # A header claiming 2**31 - 1 samples per pulse: a 16 GiB event matrix.
    "LMA header with a huge nsamples": (
        "from ionarc.lma import LmaChannel, LmaWriter\n"
        "with LmaWriter(path, [LmaChannel(0)], nsamples=2**31 - 1) as w:\n"
        "    w.write_event(1, {0: [(0, [1, 2, 3])]})",
        "list(LmaReader(path).__enter__())",
        "MemoryError",
    ),
    # A pulse claiming 2**31 - 1 samples in a small file: read in bounded
    # chunks, it fails on the missing bytes without allocating the claim.
    # --- ionarc.columnar: 2000 events of C(16, 8) groups, some 16 GB of result.
    "columnar combine with a huge result": (
        COLUMNAR_EVENTS,
        "columnar.combine(events, 8, threads=1)",
        "MemoryError",
    ),
    "columnar combine with a huge result, threads=2": (
        COLUMNAR_EVENTS,
        "columnar.combine(events, 8, threads=2)",
        "MemoryError",
    ),
    # The fused chain keeps every group of an event until it draws among them.
    "columnar best_combinations of many hits": (
        COLUMNAR_EVENTS.replace("* 2000", "* 2").replace("range(16)", "range(40)"),
        "columnar.best_combinations(events, 20, seed=1, threads=2)",
        "MemoryError OverflowError",
    ),
    # Threads that cannot be started (no room for their stacks) leave their
    # share to the calling thread: the call still gives the serial result.
    "columnar combine when threads cannot start": (
        COLUMNAR_EVENTS.replace("* 2000", "* 1200").replace("range(16)", "range(4)")
        + "\nexpected = columnar.combine(events, 2, threads=1)",
        "with_room(12 << 20, lambda: check(columnar.combine(events, 2, threads=4) == expected))",
        "completed",
    ),
    # Heavy events first, then many empty ones: room for the result is not
    # guessed from the first events (which would ask for some 50 GB here).
    "columnar best_combinations, heavy events first": (
        HEAVY_FIRST,
        "check(len(columnar.best_combinations(events, 1, seed=1, threads=1)) == len(events))",
        "completed",
    ),
    "columnar as_minsqsum, heavy events first": (
        HEAVY_FIRST + "\ngroups = columnar.combine(events, 1, threads=1)",
        "check(len(columnar.as_minsqsum(groups, threads=1)) == len(events))",
        "completed",
    ),
    "columnar filter_duphits, heavy events first": (
        HEAVY_FIRST + "\ngroups = columnar.combine(events, 1, threads=1)",
        "check(len(columnar.filter_duphits(groups, 1, threads=2)) == len(events))",
        "completed",
    ),
    # More threads than cores or work: no more memory than two threads.
    "columnar best_combinations with threads=64": (
        COLUMNAR_EVENTS.replace("* 2000", "* 20_000").replace("range(16)", "range(4)"),
        "with_room(160 << 20, lambda: check(len(columnar.best_combinations(events, 2, seed=1, threads=64)) == 20_000))",
        "completed",
    ),
    "find_pulses with threads=64": (
        PULSE_ROW + "\nblock = np.broadcast_to(row, (4000, 4096))",
        "with_room(160 << 20, lambda: check(len(find_pulses(block, 1.0, 5.0, threads=64)) == 4000))",
        "completed",
    ),
    # --- ionarc.pulses: a row of 512 pulses repeated 200,000 times (no copy):
    # some 2.5 GB of pulses.
    "find_pulses on a huge block": (
        PULSE_ROW + "\nblock = np.broadcast_to(row, (200_000, 4096))",
        "find_pulses(block, 1.0, 5.0, threads=2)",
        "MemoryError",
    ),
    "find_pulses on a huge block, in a new thread": (
        PULSE_ROW + "\nblock = np.broadcast_to(row, (200_000, 4096))\n" + IN_THREAD,
        "in_thread(lambda: find_pulses(block, 1.0, 5.0, threads=1))",
        "MemoryError",
    ),
    "find_pulses when threads cannot start": (
        PULSE_ROW + "\nblock = np.broadcast_to(row, (64, 4096))\n"
        "expected = find_pulses(block, 1.0, 5.0, threads=1)",
        "with_room(12 << 20, lambda: check(np.array_equal(find_pulses(block, 1.0, 5.0, threads=4).time,"
        " expected.time)))",
        "completed",
    ),
    # --- ionarc.lma batches: a header claiming 2**31 - 1 samples per pulse
    # (16 GiB per event), and 20,000 events of 65,536 samples in one batch.
    "lma iterate, header with a huge nsamples": (
        HUGE_NSAMPLES,
        "list(lma.iterate(path, step_size=10))",
        "MemoryError",
    ),
    "lma read, header with a huge nsamples, float32": (
        HUGE_NSAMPLES,
        "lma.read(path, dtype='float32')",
        "MemoryError",
    ),
    "lma iterate with a huge step_size": (
        MANY_EVENTS,
        "list(lma.iterate(path, step_size=10**9))",
        "MemoryError",
    ),
    "lma iterate with a huge step_size as bytes, arrow": (
        MANY_EVENTS,
        "list(lma.iterate(path, step_size='1 TB', library='arrow'))",
        "MemoryError",
    ),
    # Raised in the prefetching worker thread, handed on in order.
    "lma iterate with a huge step_size, prefetch": (
        MANY_EVENTS,
        "list(lma.iterate(path, step_size=10**9, prefetch=True))",
        "MemoryError",
    ),
    "LMA pulse with a huge length": (
        "import struct\n"
        "from ionarc.lma import LmaChannel, LmaWriter\n"
        "with LmaWriter(path, [LmaChannel(0)], nsamples=16) as w:\n"
        "    w.write_raw(struct.pack('<idhii', 1, 0.0, 1, 0, 2**31 - 1) + b'\\0' * 64)",
        "list(LmaReader(path).__enter__())",
        "OSError",
    ),
    # --- ionarc.pulses.simulate_lma: one zero-suppressed event of 4 x 2**28
    # samples makes a file of a few hundred bytes, and needs the memory of
    # those; stored in full, it cannot fit, and leaves no file.
    "simulate_lma of a long zero-suppressed event": (
        SIMULATED,
        "simulate_lma(path, {c: one for c in range(4)}, 2**28, 1e-9, noise=1.0, suppress=8.0, seed=1);"
        " check(os.path.getsize(path) < 2048)",
        "completed",
    ),
    "simulate_lma of a long event stored in full": (
        SIMULATED + "\ndef run():\n    try:\n"
        "        simulate_lma(path, {c: one for c in range(4)}, 2**28, 1e-9, seed=1)\n"
        "    finally:\n        check(not os.path.exists(path))",
        "run()",
        "MemoryError",
    ),
    # --- ionarc.spectrometer: 1M hits under 200 species need some 7 GB of entries.
    "spectrometer attach of many species": (
        "import numpy as np\n"
        "from ionarc import columnar, spectrometer as sp\n"
        "spec = sp.Spectrometer((sp.Region(50.0, 30.0),))\n"
        "species = [sp.Species(f's{i}', 1.0 + i, 1.0) for i in range(200)]\n"
        "events = columnar.zip_to_hits(np.full(1_000_000, 2000.0), np.zeros(1_000_000), np.zeros(1_000_000),"
        " np.arange(0, 1_000_001, 4))",
        "sp.attach(events, spec, species, threads=2)",
        "MemoryError",
    ),
    # --- ionarc.spectra: the largest histograms (2^26 bins with flow, 512 MiB of counts).
    "spectra fill of the largest histogram": (
        "import boost_histogram as bh, numpy as np\n"
        "from ionarc import spectra\n"
        "axes = [bh.axis.Regular(8190, 0, 1), bh.axis.Regular(8190, 0, 1)]",
        "spectra.fill(axes, np.full(100, 0.5), np.full(100, 0.5), threads=4)",
        "MemoryError",
    ),
    "spectra covariance of the largest map": (
        "import boost_histogram as bh, numpy as np\n"
        "from ionarc import columnar, spectra\n"
        "events = columnar.zip_to_hits(np.full(40, 0.5), np.zeros(40), np.zeros(40), np.arange(0, 41, 4))",
        "spectra.covariance(events, [bh.axis.Regular(8190, 0, 1)] * 2, np.arange(10.0), threads=4)",
        "MemoryError",
    ),
}

SCRIPT = """
import resource, sys
from ionarc import coinset
from ionarc.wavedeck import LmaReader
path = sys.argv[1]
{setup}
import mmap
def with_room(room, call):
    # call() with only `room` bytes of address space left
    with open("/proc/self/status") as f:
        used = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    ballast = mmap.mmap(-1, resource.getrlimit(resource.RLIMIT_AS)[0] - used - room)
    try:
        return call()
    finally:
        ballast.close()
def check(ok):
    if not ok:
        raise AssertionError("wrong result")
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (vm + {headroom}, hard))
try:
    {call}
except Exception as e:
    print(type(e).__name__)
else:
    print("completed")
# The process goes on, and native work still succeeds.
ok = coinset.combine(coinset.zip_to_hits([1.0, 2.0], [0.0, 0.0], [0.0, 0.0]), 2) == []
print("alive" if ok else "wrong result")
"""


# The thread counts of calls with threads=... follow the cores, and so does
# the memory they take: the ids show which machine a run was on (the cores it
# has, and those this process may run on).
CORES = f"{os.cpu_count()} cores, {len(os.sched_getaffinity(0))} usable"


def _params():
    for name, case in CASES.items():
        if not hasattr(case, "marks"):  # a plain (setup, call, errors)
            case = pytest.param(*case)
        yield pytest.param(*case.values, marks=case.marks, id=f"{name} ({CORES})")


@pytest.mark.parametrize("setup, call, errors", list(_params()))
def test_largest_calls_end_in_memory_error(setup, call, errors, tmp_path):
    code = SCRIPT.format(setup=setup, call=call, headroom=HEADROOM)
    proc = subprocess.run([sys.executable, "-c", code, str(tmp_path / "f.lma")],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    error, alive = proc.stdout.split()
    assert error in errors.split() and alive == "alive", proc.stdout
