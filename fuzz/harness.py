"""Shared parts of the Python fuzz harnesses.

A harness is a module in this directory with a function ``check(data: bytes)``
that raises (or crashes) only on a fault, and the lines::

    if __name__ == "__main__":
        harness.main(check)

``python fuzz/NAME.py [libFuzzer options] [corpus dirs]`` then fuzzes it with
atheris; ``tests/test_fuzz_regressions.py`` replays the files of
``fuzz/corpus/NAME/`` and ``fuzz/regressions/NAME/`` through the same
``check`` without atheris.
"""

from __future__ import annotations

import atexit
import os
import shutil
import struct
import sys
import tempfile
from typing import Callable, List, Sequence, TypeVar

T = TypeVar("T")


class Source:
    """Reads choices from the fuzzer's bytes; once they run out, every
    choice is the first (smallest) one, so building always ends."""

    def __init__(self, data: bytes) -> None:
        self.data = data
        self.pos = 0

    def byte(self) -> int:
        if self.pos >= len(self.data):
            return 0
        b = self.data[self.pos]
        self.pos += 1
        return b

    def below(self, n: int) -> int:
        """An int in [0, n), n <= 65536."""
        if n <= 1:
            return 0
        v = self.byte() if n <= 256 else self.byte() | self.byte() << 8
        return v % n

    def flip(self) -> bool:
        return bool(self.byte() & 1)

    def choice(self, items: Sequence[T]) -> T:
        return items[self.below(len(items))]

    def take(self, n: int) -> bytes:
        out = self.data[self.pos:self.pos + n]
        self.pos += len(out)
        return out

    def double(self) -> float:
        raw = self.take(8)
        return struct.unpack("<d", raw.ljust(8, b"\0"))[0]

    def rest(self) -> bytes:
        return self.take(len(self.data) - self.pos)


def scratch_file(name: str) -> str:
    """A path for the input of one execution, in memory where the system
    offers it (it is written once per input). The folder is removed at exit;
    libFuzzer ends some runs without Python's exit handlers, so a caller that
    runs many may name the parent folder in IONARC_FUZZ_SCRATCH and remove it
    itself."""
    shm = "/dev/shm"
    parent = os.environ.get("IONARC_FUZZ_SCRATCH") or (shm if os.access(shm, os.W_OK) else None)
    folder = tempfile.mkdtemp(prefix="ionarc-fuzz-", dir=parent)
    atexit.register(shutil.rmtree, folder, True)
    return os.path.join(folder, name)


def main(check: Callable[[bytes], None], instrument: Sequence[str] = ()) -> None:
    """Fuzz `check` with atheris; `instrument` names modules whose Python
    code gives coverage feedback (imported here under instrumentation)."""
    import importlib

    import atheris

    with atheris.instrument_imports():
        for name in instrument:
            # Already imported by the harness: load it again, instrumented,
            # into the same module object.
            importlib.reload(importlib.import_module(name))
    atheris.instrument_func(check)
    argv: List[str] = list(sys.argv)
    atheris.Setup(argv, check)
    atheris.Fuzz()
