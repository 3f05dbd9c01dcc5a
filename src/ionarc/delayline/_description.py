"""Delay-line detector descriptions: layers, tables, the detector, their dict and TOML forms."""

from __future__ import annotations

import dataclasses
import math
import os
from dataclasses import dataclass, field
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from .._internal import fields
from .._internal.toml import toml_text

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


def default_half_width(timing_resolution: float) -> float:
    """The time-sum half width (ns) for signals of RMS timing error ``timing_resolution`` (ns).

    A time sum ``t1 + t2 - 2 t_mcp`` of three signals of RMS ``s`` each has
    the RMS ``sqrt(6) s``; the half width is five times that, as
    :func:`calibrate` sets it (``half_width_rms=5``): 0.61 ns for 50 ps.
    Where the time sum also varies over the layer (a time-sum table not yet
    made), start wider and let :func:`calibrate` narrow it.
    """
    s = _real("timing_resolution", timing_resolution)
    if not s > 0:
        raise ValueError("timing_resolution: must be positive")
    return 5.0 * math.sqrt(6.0) * s


def _half_width(half: Optional[float], resolution: Optional[float]) -> float:
    if half is not None:
        return _real("time_sum_half_width", half)
    if resolution is None:
        raise TypeError("give time_sum_half_width or timing_resolution")
    return default_half_width(resolution)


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
    return fields.number(value, where)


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


def _known_keys(d: Mapping[str, Any], required: Sequence[str], optional: Sequence[str], where: str) -> None:
    """Unknown keys (all of them) before a missing one: a misspelt key is both."""
    unknown = set(d) - set(required) - set(optional)
    if unknown:
        raise ValueError(f"{where}unknown keys {sorted(unknown, key=str)}")
    for k in required:
        if k not in d:
            raise ValueError(f"{where}missing {k!r}")


def _table_from(d: Any) -> TimeSumTable:
    if not isinstance(d, Mapping):
        raise TypeError("time_sum_table: expected a table or a mapping with low, high, values")
    _known_keys(d, ("low", "high", "values"), (), "time_sum_table: ")
    values = d["values"]
    if isinstance(values, (str, bytes, Mapping)) or not isinstance(values, Sequence):
        raise TypeError(f"time_sum_table.values: expected a list of numbers, got {type(values).__name__}")
    return TimeSumTable(d["low"], d["high"], tuple(values))


def _position_table_from(d: Any) -> PositionTable:
    if not isinstance(d, Mapping):
        raise TypeError("position_table: expected a PositionTable or a mapping")
    names = tuple(f.name for f in dataclasses.fields(PositionTable))
    _known_keys(d, names, (), "position_table: ")
    return PositionTable(**{k: d[k] for k in names})


_LAYER_KEYS = tuple(f.name for f in dataclasses.fields(Layer))
_LAYER_REQUIRED = tuple(f.name for f in dataclasses.fields(Layer) if f.default is dataclasses.MISSING)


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
        for name in ("mcp_dead_time", "anode_dead_time"):
            if getattr(self, name) < 0:
                raise ValueError(f"{name}: must not be negative, got {getattr(self, name)}")
        if self.hex_tolerance <= 0:
            raise ValueError("hex_tolerance: must be positive")
        if not 0 <= self.recovery_cost <= 3:
            raise ValueError("recovery_cost: must be within [0, 3]")
        for name, lo, hi in (("exact_limit", 0, 64), ("max_candidates", 1, 2**62), ("max_work", 1, 2**62)):
            object.__setattr__(self, name, fields.integer_in(getattr(self, name), name, lo, hi))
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
            object.__setattr__(self, "position_table", _position_table_from(t))

    # -- construction

    @classmethod
    def square(cls, *, scale: Union[float, Sequence[float]], time_sum: Union[float, Sequence[float]],
               mcp_radius: float, time_sum_half_width: Optional[float] = None,
               timing_resolution: Optional[float] = None, **kwargs: Any) -> "Detector":
        """A square anode with end windows that admit every hit within the MCP.

        Parameters
        ----------
        scale : float or (float, float)
            Scale factors of x and y, mm/ns.
        time_sum : float or (float, float)
            Time sums of x and y, ns.
        mcp_radius : float
            mm: the MCP's active radius and a margin for the position error
            (see the user guide).
        time_sum_half_width : float, optional
            Accepted time-sum deviation, ns, both layers (default: from
            ``timing_resolution``).
        timing_resolution : float, optional
            RMS timing error of one signal, ns; without a half width given,
            the half width is :func:`default_half_width` of it.
        **kwargs
            Further :class:`Detector` fields.
        """
        half = _half_width(time_sum_half_width, timing_resolution)
        return cls._build("square", scale, time_sum, half, mcp_radius, None, kwargs)

    @classmethod
    def hexagonal(cls, *, scale: Union[float, Sequence[float]], time_sum: Union[float, Sequence[float]],
                  mcp_radius: float, time_sum_half_width: Optional[float] = None,
                  timing_resolution: Optional[float] = None, w_offset: float = 0.0,
                  **kwargs: Any) -> "Detector":
        """A hexagonal anode with end windows that admit every hit within the MCP.

        Parameters
        ----------
        scale : float or (float, float, float)
            Scale factors of u, v, w, mm/ns.
        time_sum : float or (float, float, float)
            Time sums of u, v, w, ns.
        mcp_radius : float
            mm: the MCP's active radius and a margin for the position error
            (see the user guide).
        time_sum_half_width : float, optional
            Accepted time-sum deviation, ns, all layers (default: from
            ``timing_resolution``).
        timing_resolution : float, optional
            RMS timing error of one signal, ns; without a half width given,
            the half width is :func:`default_half_width` of it.
        w_offset : float, default 0
            Offset of the w coordinate, mm.
        **kwargs
            Further :class:`Detector` fields.
        """
        half = _half_width(time_sum_half_width, timing_resolution)
        return cls._build("hex", scale, time_sum, half, mcp_radius, w_offset, kwargs)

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
        required = ("kind", "layers", "mcp_radius")
        _known_keys(d, required, [f.name for f in dataclasses.fields(cls)], "detector: ")
        if not isinstance(d["layers"], Mapping):
            raise TypeError("layers: expected a table per layer")
        # The layers' tables are read by the constructor, once their names are
        # known to be the anode's.
        return cls(**d)

    def save(self, path: Union[str, "os.PathLike[str]"]) -> None:
        """Write the description as a TOML file."""
        with open(path, "w", encoding="utf-8") as f:
            f.write(toml_text(self.to_dict()))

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
    _known_keys(v, _LAYER_REQUIRED, _LAYER_KEYS, f"layers.{name}: ")
    try:
        return Layer(**v)
    except (TypeError, ValueError) as e:
        raise type(e)(f"layers.{name}: {e}") from None




