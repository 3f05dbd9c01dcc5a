"""Checks of the fields of a description's dict form.

Each takes the value and ``where``, the field's place as the error names it
(``"detector.layers.x.speed"``), and raises TypeError for a value of the
wrong kind and ValueError for one out of range.
"""

from __future__ import annotations

import math
import numbers
from typing import Any, Iterable, Mapping, Sequence, Tuple


def number(value: Any, where: str) -> float:
    """A finite real number (``True``/``False`` refused) as a float."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{where}: expected a number, got {type(value).__name__}")
    v = float(value)
    if not math.isfinite(v):
        raise ValueError(f"{where}: must be a finite number, got {v}")
    return v


def numbers_of(value: Any, n: int, where: str) -> Tuple[float, ...]:
    """``n`` finite numbers (a list or tuple), each named ``where[i]`` in an error."""
    if isinstance(value, (str, bytes)) or not isinstance(value, Iterable):
        raise TypeError(f"{where}: expected {n} numbers, got {type(value).__name__}")
    items = list(value)
    if len(items) != n:
        raise ValueError(f"{where}: expected {n} numbers, got {len(items)}")
    return tuple(number(v, f"{where}[{i}]") for i, v in enumerate(items))


def integer_in(value: Any, where: str, lo: int, hi: int) -> int:
    """An integer (``True``/``False`` refused) within ``[lo, hi]``."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{where}: expected an integer, got {value!r}")
    n = int(value)
    if not lo <= n <= hi:
        raise ValueError(f"{where}: must be within [{lo}, {hi}], got {n}")
    return n


def boolean(value: Any, where: str) -> bool:
    """``True`` or ``False``, nothing else."""
    if not isinstance(value, bool):
        raise TypeError(f"{where}: expected true or false, got {value!r}")
    return value


def choice(value: Any, where: str, options: Sequence[str]) -> str:
    """One of ``options``."""
    if value not in options:
        raise ValueError(f"{where}: must be one of {', '.join(repr(o) for o in options)}, got {value!r}")
    return str(value)


def table(value: Any, where: str) -> Mapping[str, Any]:
    """A table (a mapping)."""
    if not isinstance(value, Mapping):
        raise TypeError(f"{where}: expected a table, got {type(value).__name__}")
    return value


def keys(d: Any, required: set, optional: set, where: str) -> None:
    """A table holding every key of ``required`` and no key outside ``required | optional``."""
    if not isinstance(d, Mapping):
        raise TypeError(f"{where}: expected a table (dict), got {type(d).__name__}")
    # Unknown keys first: a misspelt key is both, and its spelling is the news.
    unknown = sorted(set(d) - required - optional, key=str)
    if unknown:
        raise ValueError(f"{where}: unknown key {unknown[0]!r}")
    missing = sorted(required - set(d))
    if missing:
        raise ValueError(f"{where}: missing key {missing[0]!r}")


def within(where: str, error: Exception) -> Exception:
    """`error` again, of the same kind, its message placed under `where`.

    ``where: message``; a message that starts at `where` already (``where:``,
    ``where.field``, ``where[i]``) is kept as it is rather than named twice.
    """
    message = str(error)
    if not message.startswith((f"{where}:", f"{where}.", f"{where}[")):
        message = f"{where}: {message}"
    return type(error)(message)
