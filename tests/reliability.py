"""Helpers of the reliability tests (leaks, threads, exit, memory limits)."""

from __future__ import annotations

import ctypes
import ctypes.util
import gc
import os
import sys
import tracemalloc
from dataclasses import dataclass
from typing import Callable, Dict, List


def sanitized() -> bool:
    """Whether this interpreter runs with a sanitizer runtime loaded: its
    allocator and address-space reservations make memory figures meaningless."""
    with open("/proc/self/maps") as maps:
        return any("libasan" in line or "asan_with_fuzzer" in line for line in maps)


def open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


def _libc_in_use() -> Callable[[], int]:
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
        mallinfo2 = libc.mallinfo2
    except (OSError, AttributeError):
        return lambda: 0
    mallinfo2.restype = _MallInfo2
    return lambda: (lambda m: m.uordblks + m.hblkhd)(mallinfo2())


malloc_in_use = _libc_in_use()
"""Bytes the C allocator has handed out and not got back (0 if unknown)."""


def reachable(obj, out: Dict[int, object], depth: int = 6) -> Dict[int, object]:
    """The objects an argument is made of, through lists, tuples, sets,
    frozensets and dicts (keys and values), by identity."""
    if id(obj) in out or depth < 0:
        return out
    shared = obj is None or isinstance(obj, bool) or (type(obj) is int and -5 <= obj <= 256)
    if not shared:  # the interpreter's own shared objects change counts elsewhere
        out[id(obj)] = obj
    if isinstance(obj, dict):
        for k, v in obj.items():
            reachable(k, out, depth - 1)
            reachable(v, out, depth - 1)
    elif isinstance(obj, (list, tuple, set, frozenset)):
        for v in obj:
            reachable(v, out, depth - 1)
    return out


@dataclass
class Growth:
    refcounts: List[str]  # inputs whose reference count changed
    fds: int  # open file descriptors
    gc_objects: int  # objects tracked by the cyclic collector
    traced: int  # bytes held by Python's allocators (tracemalloc)
    malloc: int  # bytes held by the C allocator


def growth(call: Callable[[], object], args: tuple, calls: int, warmup: int = 50) -> Growth:
    """What `calls` more calls of call() leave behind, after `warmup` calls."""
    for _ in range(warmup):
        call()
    probes = {}
    for a in args:
        reachable(a, probes)
    gc.collect()
    before_refs = {k: sys.getrefcount(v) for k, v in probes.items()}
    fds, objects = open_fds(), len(gc.get_objects())
    tracemalloc.start()
    traced = tracemalloc.get_traced_memory()[0]
    c_bytes = malloc_in_use()
    for _ in range(calls):
        call()
    gc.collect()
    c_bytes = malloc_in_use() - c_bytes
    traced = tracemalloc.get_traced_memory()[0] - traced
    tracemalloc.stop()
    changed = [f"{type(v).__name__} {v!r:.60}: {before_refs[k]} -> {sys.getrefcount(v)}"
               for k, v in probes.items() if sys.getrefcount(v) != before_refs[k]]
    return Growth(changed, open_fds() - fds, len(gc.get_objects()) - objects, traced, c_bytes)


def skip_forced_unwind_under_sanitizer() -> None:
    """Skip a test of a thread ended at interpreter exit on the sanitizer build.

    Python ends such a thread by a forced unwind, which pybind11's dispatcher
    catches by reference and rethrows; the undefined-behaviour checker takes
    that reference (to an exception with no object) for a null reference and
    halts. The normal builds run these tests.
    """
    import pytest

    if sanitized():
        pytest.skip("forced unwinds trip the sanitizer build's null-reference check inside pybind11")
