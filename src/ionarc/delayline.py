"""Delay-line anodes: from pulse times to hits (t, x, y).

A microchannel plate (MCP) gives the arrival time of a particle; behind it a
delay-line anode gives its position: the charge cloud starts a signal on each
layer of wire that runs to both ends of the layer, and the difference of the
two arrival times is the position along the layer.  A square anode has two
layers (x, y), a hexagonal one three (u, v, w, at 60 degrees).

* :class:`Detector` (with :class:`Layer`) describes a detector: plain data
  with a dict and TOML form, a unit on every field.
* :func:`reconstruct` turns the pulse times of every channel into hits for
  whole runs of events: native code without the interpreter lock, events
  split over threads, no Python object per pulse or hit.  It recovers lost
  signals (an anode end from its layer's time sum, the MCP time from the
  layers) and chooses, per event, the best-scoring set of hits that uses no
  pulse twice.
* :func:`candidates` lists the candidate hits of one event and which were chosen.
* :func:`calibrate` finds time sums, end windows, hexagonal scale factors and
  w offset, and the image centre from the data.
* :func:`simulate` and :func:`waveforms` make the signals of known hits, with
  timing jitter, dead time, lost signals and noise pulses.

Conventions
-----------
Channel ``mcp`` is the MCP; layer ``x`` has the ends ``x1`` and ``x2``, and so
on.  A hit at layer coordinate ``c`` (mm) reaches end 1 at
``t_mcp + S/2 + (c - offset)/f`` and end 2 at ``t_mcp + S/2 - (c - offset)/f``,
with ``f`` the layer's scale factor (mm/ns) and ``S`` its time sum (ns), so

    c = f/2 * (t1 - t2) + offset,     S = t1 + t2 - 2 t_mcp.

Square: ``x`` and ``y`` are the coordinates.  Hexagonal: the layers run along
the unit vectors u = (1, 0), v = (1/2, -sqrt(3)/2), w = (-1/2, -sqrt(3)/2), so
that every point satisfies ``u - v + w = 0``; the position is the weighted
least-squares point of the layers used.  The image is the detector position
less :attr:`Detector.centre`, turned counter-clockwise by
:attr:`Detector.rotation`.  The user guide draws both anodes.

Hit flags (bits, 0 = every signal seen and used):

====  ==================================================================
1     MCP time recovered from the complete layers
2     one anode end recovered from its layer's time sum and the MCP time
4     two anode ends recovered (hexagonal, on two layers)
8     hexagonal: position from two layers, the third not used
16    chosen by the greedy fallback (conflict group larger than ``exact_limit``)
32    the event's candidate search stopped at ``max_candidates`` or ``max_work``
====  ==================================================================
"""

from __future__ import annotations

import dataclasses
import math
import operator
import os
import warnings
from dataclasses import dataclass, field
from typing import Any, Dict, List, Mapping, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from ionarc import _delayline

__all__ = [
    "Layer",
    "TimeSumTable",
    "PositionTable",
    "Detector",
    "HitArrays",
    "Candidates",
    "Simulated",
    "CalibrationReport",
    "FLAG_MCP_RECOVERED",
    "FLAG_END_RECOVERED",
    "FLAG_TWO_ENDS_RECOVERED",
    "FLAG_LAYER_UNUSED",
    "FLAG_GREEDY",
    "FLAG_CAPPED",
    "FLAG_AMBIGUOUS",
    "FLAG_THREE_ENDS_RECOVERED",
    "FLAG_FEWEST_SIGNALS",
    "channel_names",
    "reconstruct",
    "candidates",
    "time_sums",
    "calibrate",
    "simulate",
    "waveforms",
]

FLAG_MCP_RECOVERED = 1
FLAG_END_RECOVERED = 2
FLAG_TWO_ENDS_RECOVERED = 4
FLAG_LAYER_UNUSED = 8
FLAG_GREEDY = 16
FLAG_CAPPED = 32
FLAG_AMBIGUOUS = 64
FLAG_THREE_ENDS_RECOVERED = 128
FLAG_FEWEST_SIGNALS = 256

_FloatArray = np.ndarray[Any, np.dtype[np.float64]]
_IntArray = np.ndarray[Any, np.dtype[np.int64]]

_LAYERS = {"square": ("x", "y"), "hex": ("u", "v", "w")}
_DIRECTIONS = {
    "square": np.array([[1.0, 0.0], [0.0, 1.0]]),
    "hex": np.array([[1.0, 0.0], [0.5, -math.sqrt(3) / 2], [-0.5, -math.sqrt(3) / 2]]),
}


def channel_names(kind: str) -> Tuple[str, ...]:
    """The channel names of an anode kind: ``mcp`` then the ends of each layer.

    ``("mcp", "x1", "x2", "y1", "y2")`` for ``"square"``,
    ``("mcp", "u1", "u2", "v1", "v2", "w1", "w2")`` for ``"hex"``.
    """
    if kind not in _LAYERS:
        raise ValueError(f"kind must be 'square' or 'hex', got {kind!r}")
    return ("mcp",) + tuple(f"{n}{e}" for n in _LAYERS[kind] for e in (1, 2))


# --------------------------------------------------------------- descriptions


def _real(where: str, value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{where}: expected a number, got {type(value).__name__}")
    v = float(value)
    if not math.isfinite(v):
        raise ValueError(f"{where}: must be finite, got {v}")
    return v


def _pair(where: str, value: Any) -> Tuple[float, float]:
    try:
        a, b = value
    except (TypeError, ValueError):
        raise TypeError(f"{where}: expected a pair of numbers") from None
    return (_real(where, a), _real(where, b))


@dataclass(frozen=True)
class TimeSumTable:
    """A correction of a layer's time sum over its coordinate.

    The time sum at coordinate ``c`` is ``time_sum + values(c)``, with
    ``values`` given at ``len(values)`` evenly spaced coordinates from ``low``
    to ``high`` (mm), linear between them and held beyond the ends.

    Attributes
    ----------
    low, high : float
        Coordinate range, mm.
    values : tuple of float
        Corrections, ns (at least two).
    """

    low: float
    high: float
    values: Tuple[float, ...]

    def __post_init__(self) -> None:
        object.__setattr__(self, "low", _real("time_sum_table.low", self.low))
        object.__setattr__(self, "high", _real("time_sum_table.high", self.high))
        vals = tuple(_real("time_sum_table.values", v) for v in self.values)
        if len(vals) < 2:
            raise ValueError("time_sum_table.values: at least two values")
        if not self.low < self.high:
            raise ValueError("time_sum_table: low must be below high")
        if not (self.high - self.low) / (len(vals) - 1) > 0:
            raise ValueError("time_sum_table: range too narrow for its values")
        object.__setattr__(self, "values", vals)

    def __call__(self, c: npt.ArrayLike) -> _FloatArray:
        """The correction (ns) at coordinates ``c`` (mm)."""
        grid = np.linspace(self.low, self.high, len(self.values))
        out: _FloatArray = np.interp(np.asarray(c, dtype=np.float64), grid, np.asarray(self.values))
        return out


@dataclass(frozen=True)
class PositionTable:
    """A correction of the image position: ``(x, y) += (dx, dy)(x, y)``.

    ``dx`` and ``dy`` are given on a grid of ``ny`` rows by ``nx`` columns
    evenly spaced over ``x_range`` and ``y_range`` (mm), bilinear between the
    nodes and held beyond the edges.

    Attributes
    ----------
    x_range, y_range : (float, float)
        Grid extent, mm.
    dx, dy : tuple of tuple of float
        Corrections, mm, ``ny`` rows of ``nx`` values each (at least 2 x 2).
    """

    x_range: Tuple[float, float]
    y_range: Tuple[float, float]
    dx: Tuple[Tuple[float, ...], ...]
    dy: Tuple[Tuple[float, ...], ...]

    def __post_init__(self) -> None:
        object.__setattr__(self, "x_range", _pair("position_table.x_range", self.x_range))
        object.__setattr__(self, "y_range", _pair("position_table.y_range", self.y_range))
        shapes = []
        for name in ("dx", "dy"):
            a = np.asarray(getattr(self, name), dtype=np.float64)
            if a.ndim != 2 or a.shape[0] < 2 or a.shape[1] < 2:
                raise ValueError(f"position_table.{name}: expected rows of values, at least 2 x 2")
            if not np.all(np.isfinite(a)):
                raise ValueError(f"position_table.{name}: values must be finite")
            shapes.append(a.shape)
            object.__setattr__(self, name, tuple(tuple(float(v) for v in row) for row in a))
        if shapes[0] != shapes[1]:
            raise ValueError("position_table: dx and dy differ in shape")
        for name, (lo, hi) in (("x_range", self.x_range), ("y_range", self.y_range)):
            if not lo < hi:
                raise ValueError(f"position_table.{name}: low must be below high")

    def apply(self, x: _FloatArray, y: _FloatArray) -> Tuple[_FloatArray, _FloatArray]:
        """Corrected copies of the positions ``x``, ``y`` (mm)."""
        dx, dy = np.asarray(self.dx), np.asarray(self.dy)
        ny, nx = dx.shape
        fx = np.clip((x - self.x_range[0]) / (self.x_range[1] - self.x_range[0]) * (nx - 1), 0, nx - 1)
        fy = np.clip((y - self.y_range[0]) / (self.y_range[1] - self.y_range[0]) * (ny - 1), 0, ny - 1)
        ix, iy = np.minimum(fx.astype(np.int64), nx - 2), np.minimum(fy.astype(np.int64), ny - 2)
        ux, uy = fx - ix, fy - iy

        def at(g: np.ndarray) -> _FloatArray:
            v: _FloatArray = ((1 - uy) * ((1 - ux) * g[iy, ix] + ux * g[iy, ix + 1])
                              + uy * ((1 - ux) * g[iy + 1, ix] + ux * g[iy + 1, ix + 1]))
            return v

        return x + at(dx), y + at(dy)


@dataclass(frozen=True)
class Layer:
    """One delay-line layer.

    Attributes
    ----------
    scale : float
        Scale factor ``f``, mm/ns: the coordinate is ``f/2 * (t1 - t2) + offset``.
    time_sum : float
        Time sum centre ``S0 = t1 + t2 - 2 t_mcp``, ns.
    time_sum_half_width : float
        Accepted ``|S - S0|``, ns.
    end1_window, end2_window : (float, float)
        Accepted ``t_end - t_mcp`` of each end, ns.
    offset : float, default 0
        Added to the coordinate, mm (the hexagonal w offset lives here).
    time_sum_table : TimeSumTable, optional
        Position-dependent correction of the time sum.
    """

    scale: float
    time_sum: float
    time_sum_half_width: float
    end1_window: Tuple[float, float]
    end2_window: Tuple[float, float]
    offset: float = 0.0
    time_sum_table: Optional[TimeSumTable] = None

    def __post_init__(self) -> None:
        for name in ("scale", "time_sum", "time_sum_half_width", "offset"):
            object.__setattr__(self, name, _real(name, getattr(self, name)))
        for name in ("end1_window", "end2_window"):
            lo, hi = _pair(name, getattr(self, name))
            if lo > hi:
                raise ValueError(f"{name}: low {lo} above high {hi}")
            object.__setattr__(self, name, (lo, hi))
        if self.scale <= 0:
            raise ValueError(f"scale: must be positive, got {self.scale}")
        if not 1e-6 <= self.scale <= 1e6:
            raise ValueError(f"scale: must be within [1e-6, 1e6] mm/ns, got {self.scale}")
        if self.time_sum_half_width <= 0:
            raise ValueError(f"time_sum_half_width: must be positive, got {self.time_sum_half_width}")
        t = self.time_sum_table
        if t is not None and not isinstance(t, TimeSumTable):
            object.__setattr__(self, "time_sum_table", _table_from(t))

    def time_sum_at(self, c: npt.ArrayLike) -> _FloatArray:
        """The time sum (ns) at layer coordinates ``c`` (mm)."""
        base: _FloatArray = np.full(np.shape(c), self.time_sum)
        return base + self.time_sum_table(c) if self.time_sum_table is not None else base


def _table_from(d: Any) -> TimeSumTable:
    if not isinstance(d, Mapping):
        raise TypeError("time_sum_table: expected a table or a mapping with low, high, values")
    unknown = set(d) - {"low", "high", "values"}
    if unknown:
        raise ValueError(f"time_sum_table: unknown keys {sorted(unknown)}")
    try:
        return TimeSumTable(d["low"], d["high"], tuple(d["values"]))
    except KeyError as e:
        raise ValueError(f"time_sum_table: missing {e.args[0]!r}") from None


_LAYER_KEYS = {f.name for f in dataclasses.fields(Layer)}


@dataclass(frozen=True)
class Detector:
    """An MCP with a square or hexagonal delay-line anode.

    Build one with :meth:`square` or :meth:`hexagonal` (which derive the end
    windows), from a dict (:meth:`from_dict`) or a TOML file (:meth:`load`).

    Attributes
    ----------
    kind : {"square", "hex"}
        Anode kind.
    layers : dict of str to Layer
        ``x``, ``y`` (square) or ``u``, ``v``, ``w`` (hex).
    mcp_radius : float
        Active radius around :attr:`centre`, mm; hits outside are not formed.
    mcp_dead_time, anode_dead_time : float
        Dead time of the MCP and of each anode channel, ns: a signal may be
        reconstructed where a pulse of its channel lies within this time
        before it.
    centre : (float, float), default (0, 0)
        Image centre in detector coordinates, mm.
    rotation : float, default 0
        Image rotation, degrees counter-clockwise.
    time_offset : float, default 0
        Added to the MCP time to give the hit time, ns.
    mcp_tolerance : float, optional
        How far the MCP times implied by two layers may differ, ns (default:
        the mean of the layers' time-sum half widths).
    hex_tolerance : float, default 1.5
        Accepted ``|u - v + w|``, mm.
    recovery_cost : float, default 1
        Score lost per reconstructed signal (in [0, 3]), beside the point a
        seen signal earns.
    exact_limit : int, default 64
        Conflict groups (candidates linked by shared pulses) of up to this
        many candidates (at most 64) are solved exactly by branch and bound
        within 2**20 branches, which groups of up to 19 candidates never
        need; larger groups, or searches that run out, are chosen greedily
        (flag 16).
    max_candidates : int, default 4096
        Candidates formed per event at most.
    max_work : int, default 1_000_000
        Combinations tried per event at most.
    position_table : PositionTable, optional
        Correction of the image positions.
    ambiguous : {"keep", "drop"}, default "keep"
        What becomes of a hit that another candidate explains exactly as well
        (a tie, flag 64): ``"keep"`` builds it flagged, ``"drop"`` leaves it
        out. Ties of hits of the fewest signals (flag 256) are always left out.
    hex_directions : (float, float), default (-60, -120)
        Hexagonal anode: the directions of the v and w layers, degrees from
        the u layer: ``(-60, -120)`` or the mirrored layout ``(60, 120)``.
    channel_offsets : dict of str to float, optional
        Per channel, ns added to its pulse times before anything else (cable
        delays, a discriminator's own offset); channels not named get 0.
    """

    kind: str
    layers: Mapping[str, Layer]
    mcp_radius: float
    mcp_dead_time: float = 0.0
    anode_dead_time: float = 0.0
    centre: Tuple[float, float] = (0.0, 0.0)
    rotation: float = 0.0
    time_offset: float = 0.0
    mcp_tolerance: Optional[float] = None
    hex_tolerance: float = 1.5
    recovery_cost: float = 1.0
    exact_limit: int = 64
    max_candidates: int = 4096
    max_work: int = 1_000_000
    position_table: Optional[PositionTable] = None
    ambiguous: str = "keep"
    hex_directions: Tuple[float, float] = (-60.0, -120.0)
    channel_offsets: Mapping[str, float] = field(default_factory=dict)

    def __post_init__(self) -> None:
        if self.kind not in _LAYERS:
            raise ValueError(f"kind: must be 'square' or 'hex', got {self.kind!r}")
        if not isinstance(self.layers, Mapping):
            raise TypeError("layers: expected a mapping of layer name to Layer")
        names = _LAYERS[self.kind]
        if set(self.layers) != set(names):
            raise ValueError(f"layers: a {self.kind} anode has layers {', '.join(names)}, got {sorted(self.layers)}")
        layers = {}
        for n in names:
            v = self.layers[n]
            if isinstance(v, Mapping):
                v = _layer_from(v, n)
            elif not isinstance(v, Layer):
                raise TypeError(f"layers.{n}: expected a Layer or a mapping")
            layers[n] = v
        object.__setattr__(self, "layers", layers)
        for name in ("mcp_radius", "mcp_dead_time", "anode_dead_time", "rotation", "time_offset",
                     "hex_tolerance", "recovery_cost"):
            object.__setattr__(self, name, _real(name, getattr(self, name)))
        object.__setattr__(self, "centre", _pair("centre", self.centre))
        if self.mcp_tolerance is not None:
            object.__setattr__(self, "mcp_tolerance", _real("mcp_tolerance", self.mcp_tolerance))
            if self.mcp_tolerance <= 0:
                raise ValueError("mcp_tolerance: must be positive")
        if self.mcp_radius <= 0:
            raise ValueError("mcp_radius: must be positive")
        if self.mcp_dead_time < 0 or self.anode_dead_time < 0:
            raise ValueError("dead times must not be negative")
        if self.hex_tolerance <= 0:
            raise ValueError("hex_tolerance: must be positive")
        if not 0 <= self.recovery_cost <= 3:
            raise ValueError("recovery_cost: must be within [0, 3]")
        for name, lo, hi in (("exact_limit", 0, 64), ("max_candidates", 1, 2**62), ("max_work", 1, 2**62)):
            raw = getattr(self, name)
            if isinstance(raw, bool):
                raise TypeError(f"{name}: expected an integer")
            iv = operator.index(raw)
            if not lo <= iv <= hi:
                raise ValueError(f"{name}: must be within [{lo}, {hi}], got {iv}")
            object.__setattr__(self, name, iv)
        if self.ambiguous not in ("keep", "drop"):
            raise ValueError(f"ambiguous: must be 'keep' or 'drop', got {self.ambiguous!r}")
        dirs = _pair("hex_directions", self.hex_directions)
        if dirs not in ((-60.0, -120.0), (60.0, 120.0)):
            raise ValueError(f"hex_directions: must be (-60, -120) or (60, 120) degrees, got {list(dirs)}")
        object.__setattr__(self, "hex_directions", dirs)
        if not isinstance(self.channel_offsets, Mapping):
            raise TypeError("channel_offsets: expected a mapping of channel name to ns")
        unknown = sorted(set(self.channel_offsets) - set(self.channels))
        if unknown:
            raise ValueError(f"channel_offsets: unknown channels {unknown} (a {self.kind} anode has "
                             f"{', '.join(self.channels)})")
        offs = {k: _real(f"channel_offsets.{k}", v) for k, v in self.channel_offsets.items()}
        if any(abs(v) > 1e15 for v in offs.values()):
            raise ValueError("channel_offsets: must be within 1e15 ns")
        object.__setattr__(self, "channel_offsets", {k: offs[k] for k in self.channels if k in offs})
        t = self.position_table
        if t is not None and not isinstance(t, PositionTable):
            if not isinstance(t, Mapping):
                raise TypeError("position_table: expected a PositionTable or a mapping")
            try:
                object.__setattr__(self, "position_table", PositionTable(**t))
            except TypeError as e:
                raise ValueError(f"position_table: {e}") from None

    # -- construction

    @classmethod
    def square(cls, *, scale: Union[float, Sequence[float]], time_sum: Union[float, Sequence[float]],
               time_sum_half_width: float, mcp_radius: float, **kwargs: Any) -> "Detector":
        """A square anode with end windows that admit every hit within the MCP.

        Parameters
        ----------
        scale : float or (float, float)
            Scale factors of x and y, mm/ns.
        time_sum : float or (float, float)
            Time sums of x and y, ns.
        time_sum_half_width : float
            Accepted time-sum deviation, ns, both layers.
        mcp_radius : float
            mm.
        **kwargs
            Further :class:`Detector` fields.
        """
        return cls._build("square", scale, time_sum, time_sum_half_width, mcp_radius, None, kwargs)

    @classmethod
    def hexagonal(cls, *, scale: Union[float, Sequence[float]], time_sum: Union[float, Sequence[float]],
                  time_sum_half_width: float, mcp_radius: float, w_offset: float = 0.0,
                  **kwargs: Any) -> "Detector":
        """A hexagonal anode with end windows that admit every hit within the MCP.

        Parameters
        ----------
        scale : float or (float, float, float)
            Scale factors of u, v, w, mm/ns.
        time_sum : float or (float, float, float)
            Time sums of u, v, w, ns.
        time_sum_half_width : float
            Accepted time-sum deviation, ns, all layers.
        mcp_radius : float
            mm.
        w_offset : float, default 0
            Offset of the w coordinate, mm.
        **kwargs
            Further :class:`Detector` fields.
        """
        return cls._build("hex", scale, time_sum, time_sum_half_width, mcp_radius, w_offset, kwargs)

    @classmethod
    def _build(cls, kind: str, scale: Any, time_sum: Any, half: float, radius: float, w_offset: Optional[float],
               kwargs: Dict[str, Any]) -> "Detector":
        names = _LAYERS[kind]
        scales = np.broadcast_to(np.asarray(scale, dtype=np.float64), (len(names),))
        sums = np.broadcast_to(np.asarray(time_sum, dtype=np.float64), (len(names),))
        centre = kwargs.get("centre", (0.0, 0.0))
        reach = float(radius) + math.hypot(*_pair("centre", centre))
        layers = {}
        for i, n in enumerate(names):
            off = float(w_offset) if n == "w" and w_offset else 0.0
            span = (reach + abs(off)) / float(scales[i]) + float(half)
            mid = float(sums[i]) / 2
            layers[n] = Layer(float(scales[i]), float(sums[i]), half, (mid - span, mid + span), (mid - span, mid + span),
                              offset=off)
        return cls(kind, layers, radius, **kwargs)

    # -- dict and TOML forms

    def to_dict(self) -> Dict[str, Any]:
        """The description as plain data (the TOML form); units in :meth:`from_dict`."""
        d: Dict[str, Any] = {"kind": self.kind, "mcp_radius": self.mcp_radius, "mcp_dead_time": self.mcp_dead_time,
                             "anode_dead_time": self.anode_dead_time, "centre": list(self.centre),
                             "rotation": self.rotation, "time_offset": self.time_offset}
        if self.mcp_tolerance is not None:
            d["mcp_tolerance"] = self.mcp_tolerance
        d.update(hex_tolerance=self.hex_tolerance, recovery_cost=self.recovery_cost, exact_limit=self.exact_limit,
                 max_candidates=self.max_candidates, max_work=self.max_work)
        d["layers"] = {}
        for n, L in self.layers.items():
            e: Dict[str, Any] = {"scale": L.scale, "time_sum": L.time_sum,
                                 "time_sum_half_width": L.time_sum_half_width,
                                 "end1_window": list(L.end1_window), "end2_window": list(L.end2_window),
                                 "offset": L.offset}
            if L.time_sum_table is not None:
                t = L.time_sum_table
                e["time_sum_table"] = {"low": t.low, "high": t.high, "values": list(t.values)}
            d["layers"][n] = e
        if self.position_table is not None:
            p = self.position_table
            d["position_table"] = {"x_range": list(p.x_range), "y_range": list(p.y_range),
                                   "dx": [list(r) for r in p.dx], "dy": [list(r) for r in p.dy]}
        d["ambiguous"] = self.ambiguous
        if self.kind == "hex":
            d["hex_directions"] = list(self.hex_directions)
        if self.channel_offsets:
            d["channel_offsets"] = dict(self.channel_offsets)
        return d

    @classmethod
    def from_dict(cls, d: Mapping[str, Any]) -> "Detector":
        """A detector from its dict form.

        Keys (units): ``kind`` ("square" or "hex"), ``mcp_radius`` (mm),
        ``mcp_dead_time`` and ``anode_dead_time`` (ns), ``centre`` ([x, y],
        mm), ``rotation`` (degrees), ``time_offset`` (ns), ``mcp_tolerance``
        (ns), ``hex_tolerance`` (mm), ``recovery_cost``, ``exact_limit``,
        ``max_candidates``, ``max_work`` (numbers), ``layers`` (a table per
        layer: ``scale`` mm/ns, ``time_sum`` and ``time_sum_half_width`` ns,
        ``end1_window`` and ``end2_window`` [low, high] ns, ``offset`` mm,
        optional ``time_sum_table`` {``low``, ``high`` mm, ``values`` ns}),
        optional ``position_table`` {``x_range``, ``y_range`` mm, ``dx``,
        ``dy`` rows of mm}, ``ambiguous`` ("keep" or "drop"),
        ``hex_directions`` ([v, w] degrees), ``channel_offsets`` {channel: ns}.

        Raises
        ------
        ValueError, TypeError
            A missing, unknown or bad field, named.
        """
        if not isinstance(d, Mapping):
            raise TypeError(f"detector: expected a mapping, got {type(d).__name__}")
        known = {f.name for f in dataclasses.fields(cls)}
        unknown = set(d) - known
        if unknown:
            raise ValueError(f"detector: unknown keys {sorted(unknown)}")
        for k in ("kind", "layers", "mcp_radius"):
            if k not in d:
                raise ValueError(f"detector: missing {k!r}")
        layers = d["layers"]
        if not isinstance(layers, Mapping):
            raise TypeError("layers: expected a table per layer")
        args = dict(d)
        for k in ("centre", "hex_directions"):
            if k in args:
                args[k] = _pair(k, args[k])
        args["layers"] = {n: _layer_from(v, n) for n, v in layers.items()}
        return cls(**args)

    def save(self, path: Union[str, "os.PathLike[str]"]) -> None:
        """Write the description as a TOML file."""
        with open(path, "w", encoding="utf-8") as f:
            f.write(_toml(self.to_dict()))

    @classmethod
    def load(cls, path: Union[str, "os.PathLike[str]"]) -> "Detector":
        """Read a description written by :meth:`save` (or by hand) from a TOML file."""
        try:
            import tomllib  # type: ignore[import-not-found,unused-ignore]
        except ModuleNotFoundError:  # Python 3.10
            import tomli as tomllib  # type: ignore[import-not-found,no-redef,unused-ignore]
        with open(path, "rb") as f:
            return cls.from_dict(tomllib.load(f))

    # -- derived

    @property
    def channels(self) -> Tuple[str, ...]:
        """The channel names, in the order of the native code."""
        return channel_names(self.kind)

    @property
    def _mirrored(self) -> bool:
        # hexagonal v and w layers along +60 and +120 degrees
        return self.kind == "hex" and self.hex_directions[0] > 0

    def layer_coordinates(self, x: npt.ArrayLike, y: npt.ArrayLike) -> Dict[str, _FloatArray]:
        """Layer coordinates (mm) of image positions ``x``, ``y`` (mm)."""
        px, py = self._detector_position(np.asarray(x, dtype=np.float64), np.asarray(y, dtype=np.float64))
        dirs = _DIRECTIONS[self.kind] * ([1.0, -1.0] if self._mirrored else [1.0, 1.0])
        return {n: dirs[i, 0] * px + dirs[i, 1] * py for i, n in enumerate(self.layers)}

    def _detector_position(self, x: _FloatArray, y: _FloatArray) -> Tuple[_FloatArray, _FloatArray]:
        a = math.radians(self.rotation)
        c, s = math.cos(a), math.sin(a)
        return self.centre[0] + c * x + s * y, self.centre[1] - s * x + c * y

    def _native(self) -> Tuple[np.ndarray, List[np.ndarray], np.ndarray, np.ndarray, np.ndarray]:
        layers = np.array([[L.scale, L.offset, L.time_sum, L.time_sum_half_width, *L.end1_window, *L.end2_window]
                           for L in self.layers.values()], dtype=np.float64)
        tables, ranges = [], []
        for L in self.layers.values():
            t = L.time_sum_table
            tables.append(np.asarray(t.values if t else [], dtype=np.float64))
            ranges += [t.low, t.high] if t else [0.0, 0.0]
        tol = self.mcp_tolerance
        if tol is None:
            # (each term divided first: the mean of half widths near the largest doubles stays finite)
            tol = sum(L.time_sum_half_width / len(self.layers) for L in self.layers.values())
        scalars = np.array([self.mcp_radius, self.mcp_dead_time, self.anode_dead_time, self.centre[0], self.centre[1],
                            math.radians(self.rotation), self.time_offset, tol, self.hex_tolerance,
                            self.recovery_cost, 1.0 if self._mirrored else -1.0, 0.0]
                           + [self.channel_offsets.get(n, 0.0) for n in self.channels] + [0.0] * (7 - len(self.channels)),
                           dtype=np.float64)
        limits = np.array([self.exact_limit, self.max_candidates, self.max_work, self.ambiguous == "drop"],
                          dtype=np.int64)
        return layers, tables, np.asarray(ranges, dtype=np.float64), scalars, limits


def _layer_from(v: Any, name: str) -> Layer:
    if isinstance(v, Layer):
        return v
    if not isinstance(v, Mapping):
        raise TypeError(f"layers.{name}: expected a table")
    unknown = set(v) - _LAYER_KEYS
    if unknown:
        raise ValueError(f"layers.{name}: unknown keys {sorted(unknown)}")
    try:
        args = dict(v)
        if "end1_window" in args:
            args["end1_window"] = _pair(f"layers.{name}.end1_window", args["end1_window"])
        if "end2_window" in args:
            args["end2_window"] = _pair(f"layers.{name}.end2_window", args["end2_window"])
        if args.get("time_sum_table") is not None:
            args["time_sum_table"] = _table_from(args["time_sum_table"])
        return Layer(**args)
    except TypeError as e:
        if "missing" in str(e):
            raise ValueError(f"layers.{name}: {e}") from None
        raise TypeError(f"layers.{name}: {e}") from None
    except ValueError as e:
        raise ValueError(f"layers.{name}: {e}") from None


def _toml_value(v: Any) -> str:
    if isinstance(v, str):
        return '"' + v.replace("\\", "\\\\").replace('"', '\\"') + '"'
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return repr(v)
    if isinstance(v, list):
        return "[" + ", ".join(_toml_value(x) for x in v) + "]"
    raise TypeError(f"cannot write {type(v).__name__} to TOML")


def _toml(d: Dict[str, Any], prefix: str = "") -> str:
    lines = []
    tables = []
    for k, v in d.items():
        if isinstance(v, dict):
            tables.append((k, v))
        else:
            lines.append(f"{k} = {_toml_value(v)}")
    out = "\n".join(lines) + ("\n" if lines else "")
    for k, v in tables:
        name = f"{prefix}{k}"
        out += f"\n[{name}]\n" + _toml(v, name + ".")
    return out


# ------------------------------------------------------------------ channels

_Channel = Any  # Pulses, Arrow list<double> column, or (times, offsets)


def _arrow_times(name: str, a: Any) -> Tuple[np.ndarray, np.ndarray]:
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]

    try:
        return _arrow_times_of(name, a, pa)
    except pa.ArrowException as e:  # a damaged column
        raise ValueError(f"channel '{name}': {e}") from None


def _arrow_times_of(name: str, a: Any, pa: Any) -> Tuple[np.ndarray, np.ndarray]:
    if isinstance(a, pa.ChunkedArray):
        a = a.combine_chunks() if a.num_chunks != 1 else a.chunk(0)
    t = a.type
    if not (pa.types.is_list(t) or pa.types.is_large_list(t)):
        raise TypeError(f"channel '{name}': expected a list<double> column, got {t}")
    values = a.values
    if pa.types.is_struct(values.type):
        idx = values.type.get_field_index("time")
        if idx < 0:
            raise TypeError(f"channel '{name}': pulses without a 'time' field ({values.type})")
        values = values.field(idx)
    if not (pa.types.is_floating(values.type) or pa.types.is_integer(values.type)):
        raise TypeError(f"channel '{name}': expected pulse times as numbers, got {values.type}")
    if values.null_count:
        raise ValueError(f"channel '{name}': null pulse time")
    offsets = np.asarray(a.offsets, dtype=np.int64)
    if a.null_count:  # a null event has no pulses
        valid = np.asarray(a.is_valid())
        counts = np.where(valid, np.diff(offsets), 0)
        keep = np.repeat(valid, np.diff(offsets))
        times = np.asarray(values.cast(pa.float64()))[offsets[0]:offsets[-1]][keep]
        return np.ascontiguousarray(times), np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    times = np.asarray(values.cast(pa.float64()).to_numpy(zero_copy_only=False), dtype=np.float64)
    return times, offsets


def _flat(name: str, value: Any) -> Tuple[np.ndarray, np.ndarray]:
    from ionarc.pulses import Pulses

    if isinstance(value, Pulses):
        return np.ascontiguousarray(value.time, dtype=np.float64), np.ascontiguousarray(value.offsets, dtype=np.int64)
    if isinstance(value, tuple) and len(value) == 2:
        times, offsets = value
        try:
            t = np.ascontiguousarray(times, dtype=np.float64)
            o = np.asarray(offsets)
        except (TypeError, ValueError) as e:
            raise TypeError(f"channel '{name}': {e}") from None
        if t.ndim != 1:
            raise TypeError(f"channel '{name}': times must be one-dimensional")
        if o.ndim != 1 or not (o.dtype.kind in "iu" or o.size == 0):
            raise TypeError(f"channel '{name}': offsets must be a one-dimensional array of integers")
        if o.size == 0:
            raise ValueError(f"channel '{name}': offsets need at least one entry")
        if o.dtype.kind == "u" and o.size and o.max() > np.iinfo(np.int64).max:
            raise ValueError(f"channel '{name}': offsets out of range")
        return t, np.ascontiguousarray(o, dtype=np.int64)
    mod = type(value).__module__ or ""
    if mod.startswith("pyarrow"):
        return _arrow_times(name, value)
    raise TypeError(f"channel '{name}': expected Pulses, an Arrow list column or (times, offsets), "
                    f"got {type(value).__name__}")


def _channels(det: Detector, channels: Mapping[str, _Channel]) -> List[Tuple[np.ndarray, np.ndarray]]:
    if not isinstance(channels, Mapping):
        raise TypeError(f"channels: expected a mapping of channel name to pulses, got {type(channels).__name__}")
    names = det.channels
    unknown = set(channels) - set(names)
    if unknown:
        raise ValueError(f"channels: unknown {sorted(map(str, unknown))}; a {det.kind} anode has {', '.join(names)}")
    missing = [n for n in names if n not in channels]
    if missing:
        raise ValueError(f"channels: missing {', '.join(missing)}")
    return [_flat(n, channels[n]) for n in names]


def _threads(threads: Optional[int]) -> int:
    if threads is None:
        return os.cpu_count() or 1
    if isinstance(threads, bool):
        raise TypeError("threads: expected an integer")
    n = operator.index(threads)
    if n < 1:
        raise ValueError(f"threads must be at least 1, got {n}")
    return min(n, 1024)


# ------------------------------------------------------------ reconstruction


class HitArrays(NamedTuple):
    """Hits as flat arrays: event ``i`` holds entries ``offsets[i]:offsets[i+1]``.

    The fields: ``offsets`` (int64, one more than there are events); ``t``,
    ``x``, ``y`` (float64: hit time in ns, image position in mm); ``flag``
    (int32, how each hit was built, see the module docstring); ``score``
    (float64: signals seen, less the cost of the reconstructed ones and of
    the deviations from the time sums, the hexagonal consistency and the
    MCP-time agreement); ``capped`` (bool per event: the candidate search
    stopped at ``max_candidates`` or ``max_work``; the event's hits, if any,
    also carry the flag 32).
    """

    offsets: _IntArray
    t: _FloatArray
    x: _FloatArray
    y: _FloatArray
    flag: np.ndarray
    score: _FloatArray
    capped: np.ndarray


def reconstruct(detector: Detector, channels: Mapping[str, _Channel], *, output: str = "arrow",
                threads: Optional[int] = None) -> Any:
    """Hits (t, x, y) of every event from the pulse times of every channel.

    Per event, every candidate hit is formed (see the user guide for the
    rules: windows, time sums, recovery of lost signals), scored, and the set
    of candidates with the highest total score that uses no pulse twice is
    kept: exactly for conflict groups of up to ``detector.exact_limit``
    candidates, greedily (best score first) beyond, flagged.

    Parameters
    ----------
    detector : Detector
    channels : mapping of str to pulses
        One entry per channel of the detector (:attr:`Detector.channels`):
        :class:`ionarc.pulses.Pulses` (pulse times in ns: pass the sample
        interval in ns to ``find_pulses``), an Arrow ``list<double>`` column
        (or the ``list<struct<time, ...>>`` of pulses; a null event has no
        pulses), or a pair ``(times, offsets)`` of flat times and ``n + 1``
        event offsets.  Times in ns from a start common to all channels of
        an event, increasing within each event.
    output : {"arrow", "numpy"}
        ``"arrow"``: a ``list<HIT>`` column (``ionarc.columnar.HIT``; hits
        without hypotheses, ``flag`` as in the module docstring) that
        :mod:`ionarc.columnar` takes as it is.  ``"numpy"``: :class:`HitArrays`.
    threads : int, optional
        Threads to split the events over (default: all cores).

    Returns
    -------
    pyarrow.ListArray or HitArrays
        Hits of each event, in order of time.

    Raises
    ------
    ValueError
        A missing or unknown channel, channels of different event counts, bad
        offsets, pulse times that are not finite or not increasing (named by
        channel and event).
    TypeError
        A channel of an unusable type.
    """
    if not isinstance(detector, Detector):
        raise TypeError(f"detector: expected a Detector, got {type(detector).__name__}")
    if output not in ("arrow", "numpy"):
        raise ValueError(f"output must be 'arrow' or 'numpy', got {output!r}")
    flat = _channels(detector, channels)
    offsets, t, x, y, flag, score, capped, nonfinite, _ = _delayline.reconstruct(
        *detector._native(), flat, list(detector.channels), _threads(threads))
    if nonfinite:
        warnings.warn(f"{nonfinite} candidate hits left out: their t, x or y was not finite (windows, mcp_radius, "
                      "time_offset or pulse times too large)", RuntimeWarning, stacklevel=2)
    if detector.position_table is not None:
        x, y = detector.position_table.apply(x, y)
    if output == "numpy":
        return HitArrays(offsets, t, x, y, flag, score, capped.view(np.bool_))
    from ionarc import columnar

    if offsets[-1] >= 2**31:
        raise OverflowError(f"{offsets[-1]} hits do not fit a list<HIT> column (32-bit offsets)")
    return columnar.zip_to_hits(t, x, y, offsets, flag)


class Candidates(NamedTuple):
    """The candidate hits of one event (from :func:`candidates`).

    The fields: ``t``, ``x``, ``y``, ``flag``, ``score`` as in
    :class:`HitArrays`; ``signal`` (int32, ``(n, channels)``: the pulse, by
    its index within the event, that each candidate uses on each channel, -1
    for none: reconstructed or unused); ``chosen`` (bool: the candidates
    :func:`reconstruct` keeps).
    """

    t: _FloatArray
    x: _FloatArray
    y: _FloatArray
    flag: np.ndarray
    score: _FloatArray
    signal: np.ndarray
    chosen: np.ndarray


def candidates(detector: Detector, channels: Mapping[str, _Channel], event: int) -> Candidates:
    """Every candidate hit of one event, and which of them are chosen.

    For diagnostics: why a hit was or was not found.  ``channels`` as in
    :func:`reconstruct`; the position table is not applied.
    """
    if not isinstance(detector, Detector):
        raise TypeError(f"detector: expected a Detector, got {type(detector).__name__}")
    flat = _channels(detector, channels)
    t, x, y, flag, score, signal, chosen = _delayline.candidates(*detector._native(), flat, list(detector.channels),
                                                                 operator.index(event))
    return Candidates(t, x, y, flag, score, signal, chosen)


# --------------------------------------------------------------- calibration


def time_sums(detector: Detector, channels: Mapping[str, _Channel]) -> Dict[str, Tuple[_FloatArray, _FloatArray]]:
    """Layer coordinate and time sum of every MCP pulse, per layer: the diagnostic picture.

    For each MCP pulse (all events, in order) and layer: where each end of the
    layer has exactly one pulse in its window, the coordinate
    ``f/2 (t1 - t2) + offset`` (mm) and the time sum ``t1 + t2 - 2 t_mcp``
    (ns); NaN where not. Plotted against each other they show whether the
    time sum is flat over the layer (and not mirrored: swapped ends); the
    coordinates of the three layers of a hexagonal anode give ``u - v + w``.

    Returns
    -------
    dict
        Layer name to a pair of float64 arrays, coordinate and time sum, one
        entry per MCP pulse.
    """
    if not isinstance(detector, Detector):
        raise TypeError(f"detector: expected a Detector, got {type(detector).__name__}")
    flat = _channels(detector, channels)
    _, ends = _delayline.sample(*detector._native(), flat, list(detector.channels))
    out = {}
    for i, (n, L) in enumerate(detector.layers.items()):
        d1, d2 = ends[2 * i], ends[2 * i + 1]
        out[n] = (L.scale / 2 * (d1 - d2) + L.offset, d1 + d2)
    return out


@dataclass
class CalibrationReport:
    """What :func:`calibrate` found.

    Attributes
    ----------
    pulses : int
        MCP pulses looked at.
    layers : dict
        Per layer: ``time_sum`` and ``time_sum_error`` (ns, the error of the
        mean), ``time_sum_rms`` (ns), ``used`` (pulse pairs),
        ``end1_window``, ``end2_window`` (ns), ``scale`` and ``scale_error``
        (mm/ns), ``offset`` and ``offset_error`` (mm).
    centre, centre_error : (float, float)
        Image centre and its error, mm (the centre kept: its error 0).
    centre_method : str
        How the centre was found: ``"kept"`` (the description's),
        ``"edge"`` (a disc fitted to the image's edge) or ``"mean"`` (the
        mean position of the complete hits).
    hex_residual_rms : float or None
        RMS of ``u - v + w`` after the fit, mm (hexagonal only).
    hits : int
        Complete hits used for the centre.
    """

    pulses: int = 0
    layers: Dict[str, Dict[str, Any]] = field(default_factory=dict)
    centre: Tuple[float, float] = (0.0, 0.0)
    centre_error: Tuple[float, float] = (0.0, 0.0)
    hex_residual_rms: Optional[float] = None
    hits: int = 0
    centre_method: str = "kept"


def _robust_centre(s: np.ndarray, cut: float = 4.0) -> Tuple[float, float, int]:
    """Mean and RMS of the core of a peak: iterated cuts at `cut` RMS around the median."""
    med = float(np.median(s))
    rms = 1.4826 * float(np.median(np.abs(s - med))) or float(np.std(s)) or 1e-9
    mean = med
    for _ in range(5):
        core = s[np.abs(s - mean) <= cut * rms]
        if len(core) < 2:
            break
        mean, rms = float(np.mean(core)), max(float(np.std(core)), 1e-12)
    return mean, rms, int(np.count_nonzero(np.abs(s - mean) <= cut * rms))


def calibrate(detector: Detector, channels: Mapping[str, _Channel], *, half_width_rms: float = 5.0,
              window_margin: float = 2.0, fit_scales: bool = True, tables: bool = False, table_bins: int = 16,
              centre: Union[bool, str] = "keep") -> Tuple[Detector, CalibrationReport]:
    """Calibrate a detector from its own data.

    Starting from a rough description whose end windows and time-sum windows
    are wide enough to hold the true ones:

    1. per layer, the MCP pulses where each end has exactly one pulse in its
       window give the time-sum distribution: its centre (mean of the core,
       cut at 4 RMS around the median, iterated) becomes ``time_sum``, and
       ``half_width_rms`` times its RMS the ``time_sum_half_width``;
    2. each end window becomes the range between the 0.05% and 99.95%
       quantiles of the end-minus-MCP times of the pairs inside the new time
       sum window, widened by ``window_margin`` ns on either side;
    3. hexagonal anode, ``fit_scales``: the scale factors of v and w and the w
       offset by linear least squares on ``u - v + w = 0`` with the u scale
       kept (a closed-form fit; pairs beyond 5 RMS of the first fit's
       residual are dropped and the fit made once more);
    4. ``tables``: a time-sum table per layer, the median deviation from the
       centre in ``table_bins`` bins over the MCP diameter;
    5. ``centre``: ``"keep"`` (default, or False) keeps the description's
       image centre; ``"edge"`` (or True) fits a disc to the edge of the
       image of the complete hits, in detector coordinates: in each of 180
       directions the third-largest projection of the positions is the
       centre's projection plus a constant, solved for the centre by least
       squares (right for any image that reaches the MCP edge all round,
       whatever fills it); ``"mean"`` takes their mean position (right only
       for an image symmetric about its centre). The rotation is kept.

    Returns
    -------
    (Detector, CalibrationReport)
        The calibrated description and what was found, with errors.

    Raises
    ------
    ValueError
        Too few clean pulses on a layer to calibrate it.
    """
    if not isinstance(detector, Detector):
        raise TypeError(f"detector: expected a Detector, got {type(detector).__name__}")
    flat = _channels(detector, channels)
    tm, ends = _delayline.sample(*detector._native(), flat, list(detector.channels))
    report = CalibrationReport(pulses=len(tm))
    names = list(detector.layers)
    new_layers: Dict[str, Layer] = {}
    diffs: Dict[str, np.ndarray] = {}
    for i, n in enumerate(names):
        L = detector.layers[n]
        d1, d2 = ends[2 * i], ends[2 * i + 1]
        ok = np.isfinite(d1) & np.isfinite(d2)
        if np.count_nonzero(ok) < 20:
            raise ValueError(f"layer {n}: {np.count_nonzero(ok)} clean pulse pairs, too few to calibrate")
        s = d1[ok] + d2[ok]
        if L.time_sum_table is not None:
            s = s - L.time_sum_table(L.scale / 2 * (d1[ok] - d2[ok]) + L.offset)
        centre_s, rms, used = _robust_centre(s)
        half = half_width_rms * rms
        inside = np.zeros_like(ok)
        inside[ok] = np.abs(s - centre_s) <= half
        q = (0.0005, 0.9995)
        q1 = np.quantile(d1[inside], q)
        q2 = np.quantile(d2[inside], q)
        w1 = (float(q1[0]) - window_margin, float(q1[1]) + window_margin)
        w2 = (float(q2[0]) - window_margin, float(q2[1]) + window_margin)
        diffs[n] = np.where(inside, d1 - d2, np.nan)
        new_layers[n] = dataclasses.replace(L, time_sum=centre_s, time_sum_half_width=half, end1_window=w1,
                                            end2_window=w2)
        report.layers[n] = {"time_sum": centre_s, "time_sum_error": rms / math.sqrt(max(used, 1)),
                            "time_sum_rms": rms, "used": used, "end1_window": w1, "end2_window": w2,
                            "scale": L.scale, "scale_error": 0.0, "offset": L.offset, "offset_error": 0.0}
    if detector.kind == "hex" and fit_scales:
        du, dv, dw = diffs["u"], diffs["v"], diffs["w"]
        ok = np.isfinite(du) & np.isfinite(dv) & np.isfinite(dw)
        if np.count_nonzero(ok) < 20:
            raise ValueError(f"hexagonal fit: {np.count_nonzero(ok)} pulses with all three layers clean, too few")
        fu, ou = new_layers["u"].scale, new_layers["u"].offset
        # u - v + w = 0 with u = fu/2 du + ou, v = fv/2 dv + ov, w = fw/2 dw + ow:
        # fv * dv/2 - fw * dw/2 - ow = fu/2 du + ou - ov.
        ov = new_layers["v"].offset
        A = np.stack([dv[ok] / 2, -dw[ok] / 2, -np.ones(np.count_nonzero(ok))], axis=1)
        b = fu / 2 * du[ok] + ou - ov
        keep = np.ones(len(b), dtype=bool)
        for _ in range(2):
            sol, *_ = np.linalg.lstsq(A[keep], b[keep], rcond=None)
            res = A @ sol - b
            sigma = float(np.std(res[keep]))
            keep = np.abs(res) <= 5 * sigma + 1e-12
        sol, *_ = np.linalg.lstsq(A[keep], b[keep], rcond=None)
        res = (A @ sol - b)[keep]
        var = float(np.sum(res**2)) / max(len(res) - 3, 1)
        cov = var * np.linalg.inv(A[keep].T @ A[keep])
        fv, fw, ow = (float(v) for v in sol)
        errs = np.sqrt(np.diag(cov))
        if fv <= 0 or fw <= 0:
            raise ValueError(f"hexagonal fit: scale factors v {fv:.4g}, w {fw:.4g} not positive (swapped ends?)")
        new_layers["v"] = dataclasses.replace(new_layers["v"], scale=fv)
        new_layers["w"] = dataclasses.replace(new_layers["w"], scale=fw, offset=ow)
        report.layers["v"].update(scale=fv, scale_error=float(errs[0]))
        report.layers["w"].update(scale=fw, scale_error=float(errs[1]), offset=ow, offset_error=float(errs[2]))
        report.hex_residual_rms = math.sqrt(float(np.mean(res**2)))
    if tables:
        r = detector.mcp_radius + math.hypot(*detector.centre)
        edges = np.linspace(-r, r, table_bins + 1)
        mids = 0.5 * (edges[1:] + edges[:-1])
        for i, n in enumerate(names):
            L = new_layers[n]
            d1, d2 = ends[2 * i], ends[2 * i + 1]
            ok = np.isfinite(d1) & np.isfinite(d2)
            c = L.scale / 2 * (d1[ok] - d2[ok]) + L.offset
            dev = d1[ok] + d2[ok] - L.time_sum
            near = np.abs(dev) <= L.time_sum_half_width * 2
            c, dev = c[near], dev[near]
            idx = np.clip(np.digitize(c, edges) - 1, 0, table_bins - 1)
            vals = np.array([float(np.median(dev[idx == k])) if np.count_nonzero(idx == k) >= 10 else np.nan
                             for k in range(table_bins)])
            if np.all(np.isnan(vals)):
                continue
            good = np.isfinite(vals)
            vals = np.interp(mids, mids[good], vals[good])
            table = TimeSumTable(float(mids[0]), float(mids[-1]), tuple(float(v) for v in vals))
            # The spread left after the table sets the window anew.
            rest, rms, used = _robust_centre(dev - table(c))
            new_layers[n] = dataclasses.replace(L, time_sum_table=table, time_sum=L.time_sum + rest,
                                                time_sum_half_width=half_width_rms * rms)
            report.layers[n].update(time_sum=L.time_sum + rest, time_sum_error=rms / math.sqrt(max(used, 1)),
                                    time_sum_rms=rms)
    out = dataclasses.replace(detector, layers=new_layers)
    method = {False: "keep", True: "edge"}.get(centre, centre) if isinstance(centre, bool) else centre
    if method not in ("keep", "edge", "mean"):
        raise ValueError(f"centre must be 'keep', 'edge' or 'mean' (or a bool), got {centre!r}")
    report.centre = detector.centre
    if method != "keep":
        probe = dataclasses.replace(out, centre=(0.0, 0.0), rotation=0.0, mcp_radius=out.mcp_radius * 2
                                    + math.hypot(*detector.centre), position_table=None)
        h = reconstruct(probe, channels, output="numpy")
        good = h.flag == 0
        if np.count_nonzero(good) < (64 if method == "edge" else 2):
            raise ValueError(f"calibrate: {np.count_nonzero(good)} complete hits are too few to find the centre")
        x, y = h.x[good], h.y[good]
        count = len(x)
        if method == "edge":
            cx, cy, ex, ey = _disc_centre(x, y)
        else:
            cx, cy = float(np.mean(x)), float(np.mean(y))
            ex, ey = float(np.std(x)) / math.sqrt(count), float(np.std(y)) / math.sqrt(count)
        report.centre = (cx, cy)
        report.centre_error = (ex, ey)
        report.centre_method = method
        report.hits = count
        out = dataclasses.replace(out, centre=(cx, cy))
    return out, report


def _disc_centre(x: np.ndarray, y: np.ndarray, directions: int = 180) -> Tuple[float, float, float, float]:
    """Centre (and its errors) of the disc whose edge the points reach.

    The projection of a disc of centre c and radius R on a unit vector n
    reaches c.n + R; the third-largest projection (a stray point or two
    outside the disc moves nothing) stands for that edge less a constant
    that is the same in every direction. A least-squares fit of c.n + R over
    the directions gives c; the residuals give its error.
    """
    th = np.linspace(0.0, 2 * np.pi, directions, endpoint=False)
    k = min(3, len(x))
    edge = np.empty(directions)
    for i, a in enumerate(th):
        p = x * math.cos(a) + y * math.sin(a)
        edge[i] = np.partition(p, len(p) - k)[len(p) - k]
    A = np.stack([np.cos(th), np.sin(th), np.ones(directions)], 1)
    sol, *_ = np.linalg.lstsq(A, edge, rcond=None)
    resid = edge - A @ sol
    # neighbouring directions share their extreme points: about one in six is independent
    sigma = float(np.sqrt(np.mean(resid**2))) * math.sqrt(2.0 * 6.0 / directions)
    return float(sol[0]), float(sol[1]), sigma, sigma


# ----------------------------------------------------------------- simulation


class Simulated(NamedTuple):
    """Signals of simulated hits (from :func:`simulate`).

    The fields: ``channels`` (a dict of channel name to a pair of arrays,
    the pulse times in ns and the event offsets, ready for
    :func:`reconstruct`); ``lost`` (bool, ``(hits, channels)``: the signals
    of each true hit that were not recorded, lost or within the dead time of
    an earlier pulse).
    """

    channels: Dict[str, Tuple[_FloatArray, _IntArray]]
    lost: np.ndarray


def _dead(times: np.ndarray, event: np.ndarray, dead: float) -> np.ndarray:
    """Which pulses (sorted by event, then time) a channel of this dead time records."""
    keep = np.ones(len(times), dtype=bool)
    if dead <= 0 or len(times) < 2:
        return keep
    close = np.flatnonzero((np.diff(times) < dead) & (event[1:] == event[:-1])) + 1
    for i in close:  # in order; a pulse is lost within the dead time after the last one recorded
        j = i - 1
        while not keep[j]:
            j -= 1
        keep[i] = times[i] - times[j] >= dead
    return keep


def simulate(detector: Detector, t: npt.ArrayLike, x: npt.ArrayLike, y: npt.ArrayLike, offsets: npt.ArrayLike, *,
             jitter: Union[float, Mapping[str, float]] = 0.1, loss: Union[float, Mapping[str, float]] = 0.0,
             noise: float = 0.0, noise_window: Optional[Tuple[float, float]] = None,
             rng: Optional[np.random.Generator] = None) -> Simulated:
    """The channel signals of known hits, as the detector would record them.

    Each hit at time ``t`` (ns, as :func:`reconstruct` reports it) and image
    position ``x``, ``y`` (mm) gives an MCP pulse at ``t - time_offset`` and
    two end pulses per layer (by the conventions of the module docstring,
    with the layer's time sum and table).  Then per channel: Gaussian timing
    jitter, each signal lost with probability ``loss``, noise pulses, and the
    dead time (a pulse within the channel's dead time after the last recorded
    one is lost).

    Parameters
    ----------
    detector : Detector
    t, x, y : array-like of float
        True hits, all events one after another.
    offsets : array-like of int
        Event ``i`` holds hits ``offsets[i]:offsets[i+1]``.
    jitter : float or mapping of channel to float, default 0.1
        RMS timing error of each channel, ns.
    loss : float or mapping of channel to float, default 0
        Probability that a signal is not recorded.
    noise : float, default 0
        Mean number of noise pulses per channel and event (Poisson), uniform
        in `noise_window`.
    noise_window : (float, float), optional
        ns, default: from the earliest hit time less 100 ns to the latest plus
        the longest end window.
    rng : numpy.random.Generator, optional

    Returns
    -------
    Simulated
    """
    if rng is None:
        rng = np.random.default_rng()
    t = np.asarray(t, dtype=np.float64)
    x = np.asarray(x, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    off = np.asarray(offsets, dtype=np.int64)
    nev = len(off) - 1
    event = np.repeat(np.arange(nev), np.diff(off))
    names = detector.channels
    nch = len(names)

    def per(value: Union[float, Mapping[str, float]], k: str) -> float:
        return float(value.get(k, 0.0)) if isinstance(value, Mapping) else float(value)

    coords = detector.layer_coordinates(x, y)
    tm = t - detector.time_offset
    true = [tm]
    for n, L in detector.layers.items():
        c = coords[n]
        half = L.time_sum_at(c) / 2
        true += [tm + half + (c - L.offset) / L.scale, tm + half - (c - L.offset) / L.scale]
    if noise_window is None:
        longest = max(max(L.end1_window[1], L.end2_window[1]) for L in detector.layers.values())
        lo = float(t.min()) - 100.0 if len(t) else 0.0
        hi = float(t.max()) + longest if len(t) else 1.0
        noise_window = (lo - detector.time_offset, hi - detector.time_offset)
    lost = np.zeros((len(t), nch), dtype=bool)
    out: Dict[str, Tuple[_FloatArray, _IntArray]] = {}
    for k, name in enumerate(names):
        times = true[k] - detector.channel_offsets.get(name, 0.0)  # the times as recorded, before the offsets
        if per(jitter, name) > 0:
            times = times + rng.normal(0.0, per(jitter, name), len(t))
        seen = rng.random(len(t)) >= per(loss, name)
        nnoise = rng.poisson(noise, nev) if noise > 0 else np.zeros(nev, dtype=np.int64)
        ntimes = rng.uniform(noise_window[0], noise_window[1], int(nnoise.sum()))
        nevent = np.repeat(np.arange(nev), nnoise)
        all_t = np.concatenate([times[seen], ntimes])
        all_e = np.concatenate([event[seen], nevent])
        src = np.concatenate([np.flatnonzero(seen), np.full(len(ntimes), -1)])
        order = np.lexsort((all_t, all_e))
        all_t, all_e, src = all_t[order], all_e[order], src[order]
        dead = detector.mcp_dead_time if k == 0 else detector.anode_dead_time
        keep = _dead(all_t, all_e, dead)
        recorded = np.zeros(len(t), dtype=bool)
        recorded[src[keep & (src >= 0)]] = True
        lost[:, k] = ~recorded
        counts = np.bincount(all_e[keep], minlength=nev)
        out[name] = (np.ascontiguousarray(all_t[keep]), np.concatenate([[0], np.cumsum(counts)]).astype(np.int64))
    return Simulated(out, lost)


def waveforms(channels: Mapping[str, Tuple[npt.ArrayLike, npt.ArrayLike]], sample_interval: float, nsamples: int,
              *, start: float = 0.0, amplitude: float = 100.0, amplitude_spread: float = 0.3,
              shape: str = "gaussian", width: float = 4.0, noise: float = 1.0,
              rng: Optional[np.random.Generator] = None) -> Dict[str, _FloatArray]:
    """Sampled waveforms of simulated channel signals, through :func:`ionarc.pulses.simulate`.

    Parameters
    ----------
    channels : mapping
        Channel name to a pair of arrays, pulse times (ns) and event
        offsets, e.g. the ``channels`` of :class:`Simulated`.
    sample_interval : float
        ns.
    nsamples : int
        Samples per waveform.
    start : float, default 0
        Time of the first sample, ns.
    amplitude, amplitude_spread : float
        Pulse heights: ``amplitude * exp(N(0, amplitude_spread))``.
    shape, width, noise
        As in :func:`ionarc.pulses.simulate` (``width`` in samples).

    Returns
    -------
    dict of str to numpy.ndarray
        Per channel a ``(events, nsamples)`` block of negative pulses.
    """
    from ionarc.pulses import simulate as _simulate

    if rng is None:
        rng = np.random.default_rng()
    out = {}
    for name, (times, offsets) in channels.items():
        t = np.asarray(times, dtype=np.float64)
        o = np.asarray(offsets, dtype=np.int64)
        samples = [(t[o[i]:o[i + 1]] - start) / sample_interval for i in range(len(o) - 1)]
        amps = [amplitude * np.exp(rng.normal(0.0, amplitude_spread, len(s))) for s in samples]
        out[name] = _simulate(samples, amps, nsamples, shape=shape, width=width, noise=noise, rng=rng)
    return out
