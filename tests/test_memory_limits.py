"""Under a soft address-space limit, the largest calls end in MemoryError (or
the documented error) and the process goes on.

Each row is run in a fresh interpreter whose address space may grow by
HEADROOM beyond what it uses after importing ionarc: ``setup`` builds the
inputs first, ``call`` is the call that cannot fit, ``errors`` the errors it
may end in. A new module adds rows to CASES."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

from reliability import sanitized

pytestmark = pytest.mark.skipif(sanitized(), reason="the sanitizer runtime reserves address space beyond any limit")

HEADROOM = 768 << 20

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
    "LMA pulse with a huge length": (
        "import struct\n"
        "from ionarc.lma import LmaChannel, LmaWriter\n"
        "with LmaWriter(path, [LmaChannel(0)], nsamples=16) as w:\n"
        "    w.write_raw(struct.pack('<idhii', 1, 0.0, 1, 0, 2**31 - 1) + b'\\0' * 64)",
        "list(LmaReader(path).__enter__())",
        "OSError",
    ),
}

SCRIPT = """
import resource, sys
from ionarc import coinset
from ionarc.wavedeck import LmaReader
path = sys.argv[1]
{setup}
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (vm + {headroom}, hard))
try:
    {call}
except Exception as e:
    print(type(e).__name__)
else:
    print("no error")
# The process goes on, and native work still succeeds.
ok = coinset.combine(coinset.zip_to_hits([1.0, 2.0], [0.0, 0.0], [0.0, 0.0]), 2) == []
print("alive" if ok else "wrong result")
"""


def _params():
    for name, case in CASES.items():
        if not hasattr(case, "marks"):  # a plain (setup, call, errors)
            case = pytest.param(*case)
        yield pytest.param(*case.values, marks=case.marks, id=name)


@pytest.mark.parametrize("setup, call, errors", list(_params()))
def test_largest_calls_end_in_memory_error(setup, call, errors, tmp_path):
    code = SCRIPT.format(setup=setup, call=call, headroom=HEADROOM)
    proc = subprocess.run([sys.executable, "-c", code, str(tmp_path / "f.lma")],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    error, alive = proc.stdout.split()
    assert error in errors.split() and alive == "alive", proc.stdout
