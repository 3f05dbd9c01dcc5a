"""Axes, gates, columns and the hand-over of native counts to boost-histogram."""

from __future__ import annotations

import math
import operator
import sys
from dataclasses import dataclass
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple, Union

import boost_histogram as bh
import numpy as np
import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]

from .. import _spectra
from .._internal.threads import thread_count
from .._internal.toml import toml_value

if sys.version_info >= (3, 11):
    import tomllib
else:  # pragma: no cover
    import tomli as tomllib

#: The tallies every filled histogram carries as attributes (see the guide).
TALLIES = ("nan", "rejected", "skipped")

#: Hit properties that pair maps, triple maps, covariance maps and their gates use.
HIT_QUANTITIES = {"t": 0, "x": 1, "y": 2, "r": 3, "flag": 4}

AxesLike = Union[bh.Histogram, bh.axis.Axis, Sequence[bh.axis.Axis]]


def threads_of(threads: Optional[int]) -> int:
    return thread_count(threads)


def max_hits_of(max_hits: Any) -> int:
    n = operator.index(max_hits)
    if n < 0:
        raise ValueError(f"max_hits must be at least 0, got {n}")
    return min(n, 2**62)


# ------------------------------------------------------------------ gates


def _bound(v: Any, where: str) -> float:
    if isinstance(v, (bool, str, bytes)) or not isinstance(v, (int, float, np.integer, np.floating)):
        raise TypeError(f"{where}: expected a number, got {v!r}")
    f = float(v)
    if math.isnan(f):
        raise ValueError(f"{where}: a bound cannot be NaN")
    return f


@dataclass(frozen=True)
class Gate:
    """Conditions ``lo <= q < hi`` on named quantities, all of which must hold.

    Each bound is in the unit of its quantity (times ns, positions and radii
    mm, momenta a.u., energies eV); ``-inf`` and ``inf`` leave a side open. A
    NaN value never passes. The dict form is ``{"ker": [2.0, 8.0], ...}``, the
    TOML form a table of the same (``ker = [2.0, 8.0]``).

    Parameters
    ----------
    conditions : tuple of (name, lo, hi)
    """

    conditions: Tuple[Tuple[str, float, float], ...] = ()

    def __post_init__(self) -> None:
        out = []
        seen = set()
        for c in self.conditions:
            if not isinstance(c, tuple) or len(c) != 3 or not isinstance(c[0], str):
                raise TypeError(f"gate: a condition is (name, lo, hi), got {c!r}")
            name = c[0]
            if name in seen:
                raise ValueError(f"gate: {name!r} appears twice")
            seen.add(name)
            lo, hi = _bound(c[1], f"gate.{name}"), _bound(c[2], f"gate.{name}")
            if not lo < hi:
                raise ValueError(f"gate.{name}: lo must be below hi, got [{lo}, {hi})")
            out.append((name, lo, hi))
        object.__setattr__(self, "conditions", tuple(out))

    @classmethod
    def from_dict(cls, d: Mapping[str, Sequence[float]]) -> "Gate":
        """A gate from ``{name: [lo, hi]}``."""
        if not isinstance(d, Mapping):
            raise TypeError(f"gate: expected a table of name = [lo, hi], got {type(d).__name__}")
        out = []
        for k, v in d.items():
            if not isinstance(k, str):
                raise TypeError(f"gate: names must be strings, got {k!r}")
            if isinstance(v, (str, bytes)) or not isinstance(v, Sequence) or len(v) != 2:
                raise TypeError(f"gate.{k}: expected [lo, hi], got {v!r}")
            out.append((k, v[0], v[1]))
        return cls(tuple(out))

    def to_dict(self) -> Dict[str, List[float]]:
        return {n: [lo, hi] for n, lo, hi in self.conditions}

    @classmethod
    def loads(cls, text: str) -> "Gate":
        """A gate from TOML text: a table ``name = [lo, hi]`` per condition."""
        return cls.from_dict(tomllib.loads(text))

    def dumps(self) -> str:
        """The TOML form (infinite bounds as ``inf`` and ``-inf``)."""
        return "".join(f"{toml_value(n)} = {toml_value([lo, hi])}\n" for n, lo, hi in self.conditions)

    def names(self) -> Tuple[str, ...]:
        return tuple(n for n, _, _ in self.conditions)


GateLike = Union[None, Gate, Mapping[str, Sequence[float]]]


def gate_of(gate: GateLike) -> Gate:
    if gate is None:
        return Gate()
    if isinstance(gate, Gate):
        return gate
    return Gate.from_dict(gate)


def hit_gate(gate: Gate) -> List[Tuple[int, float, float]]:
    out = []
    for n, lo, hi in gate.conditions:
        if n not in HIT_QUANTITIES:
            raise ValueError(f"gate.{n}: hits are gated on {', '.join(HIT_QUANTITIES)}, not {n!r}")
        out.append((HIT_QUANTITIES[n], lo, hi))
    return out


# ------------------------------------------------------------------ axes


def native_axis(ax: Any, where: str) -> Tuple[np.ndarray, bool]:
    """(edges, evenly spaced) of a boost-histogram axis; its own edges are the bins."""
    if not isinstance(ax, (bh.axis.Regular, bh.axis.Variable, bh.axis.Integer)) or isinstance(ax, bh.axis.Boolean):
        raise TypeError(f"{where}: expected a Regular, Variable or Integer axis, got {type(ax).__name__}")
    t = ax.traits
    if not (t.underflow and t.overflow):
        raise ValueError(f"{where}: the axis needs both under- and overflow bins (every value lands somewhere)")
    if t.circular or t.growth:
        raise ValueError(f"{where}: circular and growing axes are not supported")
    regular = isinstance(ax, bh.axis.Integer) or (isinstance(ax, bh.axis.Regular) and ax.transform is None)
    return np.ascontiguousarray(ax.edges, dtype=np.float64), regular


def histogram_of(target: AxesLike, weighted: bool, dims: Optional[int], where: str) -> bh.Histogram:
    """The histogram to fill into: the one given, or a new one on the axes given."""
    if isinstance(target, bh.Histogram):
        h = target
    else:
        axes = [target] if isinstance(target, bh.axis.Axis) else list(target)
        size = 1
        for i, a in enumerate(axes):
            if not isinstance(a, bh.axis.Axis):
                raise TypeError(f"{where}: expected a Histogram or boost-histogram axes, got {type(a).__name__}")
            size *= a.size + 2
        if size > _spectra.MAX_BINS:  # before boost-histogram allocates it
            raise ValueError(f"{where}: histogram too large: {size} bins with under- and overflow, more than "
                             f"{_spectra.MAX_BINS}")
        h = bh.Histogram(*axes, storage=bh.storage.Weight() if weighted else bh.storage.Int64())
    if dims is not None and h.ndim != dims:
        raise ValueError(f"{where}: expected {dims} axes, got {h.ndim}")
    st = h.storage_type
    if not issubclass(st, (bh.storage.Int64, bh.storage.Double, bh.storage.Weight, bh.storage.AtomicInt64,
                           bh.storage.Unlimited)):
        raise TypeError(f"{where}: storage {st.__name__} cannot take counts (use Int64, Double or Weight)")
    if weighted and issubclass(st, (bh.storage.Int64, bh.storage.AtomicInt64)):
        raise TypeError(f"{where}: weights need a Weight or Double storage, got {st.__name__}")
    for i, a in enumerate(h.axes):
        native_axis(a, f"{where}: axis {i}")
    for k in TALLIES:
        if not isinstance(getattr(h, k, 0), int):
            setattr(h, k, 0)
    return h


def native_axes(h: bh.Histogram) -> List[Tuple[np.ndarray, bool]]:
    return [native_axis(a, f"axis {i}") for i, a in enumerate(h.axes)]


def add_counts(h: bh.Histogram, result: Tuple[Any, Any, Tuple[int, int, int]]) -> bh.Histogram:
    """Adds native counts (C order, flow included) and tallies to `h`."""
    first, second, tally = result
    shape = tuple(a.size + 2 for a in h.axes)
    view = h.view(flow=True)
    if h.storage_type is bh.storage.Weight:
        view["value"] += first.reshape(shape)
        view["variance"] += (first if second is None else second).reshape(shape)
    elif second is None:
        view[...] += first.reshape(shape)
    else:
        view[...] += first.reshape(shape)  # Double storage: sums of weights
    add_tally(h, tally)
    return h


def add_tally(h: bh.Histogram, tally: Sequence[int]) -> None:
    for k, v in zip(TALLIES, tally):
        setattr(h, k, int(getattr(h, k, 0)) + int(v))


# ---------------------------------------------------------------- columns


def column_of(value: Any, data: Any, where: str) -> np.ndarray:
    """A float64 numpy array from an array-like or the name of a column of `data`."""
    if isinstance(value, str):
        if data is None:
            raise ValueError(f"{where}: {value!r} names a column, but no data was given")
        try:
            value = data[value]
        except (KeyError, IndexError):
            raise ValueError(f"{where}: no column {value!r} in the data") from None
        except TypeError:
            raise TypeError(f"{where}: data must be a mapping or a table of columns") from None
    if isinstance(value, pa.ChunkedArray):
        value = value.combine_chunks() if value.num_chunks != 1 else value.chunk(0)
    if isinstance(value, pa.Array):
        if not (pa.types.is_floating(value.type) or pa.types.is_integer(value.type)):
            raise TypeError(f"{where}: expected numbers, got {value.type}")
        value = value.cast(pa.float64()).to_numpy(zero_copy_only=False)  # nulls become NaN
    a = np.asarray(value)
    if a.dtype.kind not in "fiub":
        raise TypeError(f"{where}: expected numbers, got an array of {a.dtype}")
    if a.ndim != 1:
        raise ValueError(f"{where}: expected a one-dimensional array, got shape {a.shape}")
    return np.ascontiguousarray(a, dtype=np.float64)
