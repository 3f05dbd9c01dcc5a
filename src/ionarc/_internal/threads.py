"""The one rule for a ``threads=`` argument."""

from __future__ import annotations

import numbers
import operator
import os
from typing import Any

#: More threads than this are never started: no batch splits usefully further.
MAX_THREADS = 1024


def usable_cores() -> int:
    """The cores this process may run on (a container or taskset may allow fewer than the machine has)."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0)) or 1
    return os.cpu_count() or 1


def thread_count(threads: Any, name: str = "threads") -> int:
    """A thread count: None for :func:`usable_cores`, else a whole number of at least 1; at most MAX_THREADS.

    ``True`` and ``False`` are refused (TypeError), as are non-numbers; a
    number that is not whole (``2.5``, NaN) or below 1 is a ValueError.
    """
    if threads is None:
        return min(usable_cores(), MAX_THREADS)
    if isinstance(threads, bool) or type(threads).__name__ == "bool_":
        raise TypeError(f"{name} must be an integer or None, got {threads!r}")
    try:
        n = operator.index(threads)
    except TypeError:
        if isinstance(threads, numbers.Real):
            raise ValueError(f"{name} must be a whole number of at least 1 or None, got {threads!r}") from None
        raise TypeError(f"{name} must be an integer or None, got {type(threads).__name__}") from None
    if n < 1:
        raise ValueError(f"{name} must be at least 1, got {n}")
    return min(n, MAX_THREADS)
