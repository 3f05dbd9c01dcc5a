"""The description of a table's layout: which column or dataset holds what, and in which unit."""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Any, Dict, Mapping, Optional, Sequence, Tuple

from .._internal import fields

__all__ = ["Table", "Quantity", "HIT_QUANTITIES", "FORMATS", "LAYOUTS", "PULSE_SHIFT"]

#: The quantities of a hit table: time (ns), position (mm); ``flag`` is optional.
HIT_QUANTITIES = ("t", "x", "y")
FORMATS = ("parquet", "arrow", "hdf5")
LAYOUTS = {"parquet": ("wide", "long"), "arrow": ("wide", "long"), "hdf5": ("ragged", "padded")}
#: Events split by a pulse id within a row (a train): ``key = event_id << PULSE_SHIFT | pulse``.
PULSE_SHIFT = 16

_EXTENSIONS = {".parquet": "parquet", ".pq": "parquet", ".arrow": "arrow", ".feather": "arrow", ".ipc": "arrow",
               ".arrows": "arrow", ".h5": "hdf5", ".hdf5": "hdf5", ".hdf": "hdf5", ".nxs": "hdf5"}
_TIME_UNITS = {"ns": 1.0, "ps": 1e-3, "us": 1e3}
_TOP = ("format", "layout", "event", "tag", "time_unit", "position_unit", "offsets", "sort", "columns", "channel",
        "time", "first", "count", "pulse")
_QUANTITY = ("data", "row", "first", "count")


def _error(where: str, what: str, kind: type = ValueError) -> Exception:
    return kind(f"table: {where}: {what}")


@dataclass(frozen=True)
class Quantity:
    """Where one quantity (a detector channel's times, or a hit's t, x or y) is stored.

    Attributes
    ----------
    data : str
        The column (Parquet, Arrow) or the HDF5 dataset path of its values.
        Long layout: the value of the channel column that marks the channel.
    row : int, optional
        HDF5: the index along the second axis of a dataset of shape
        ``(events, rows, width)`` (padded) or ``(rows, n)`` (ragged) that
        holds this quantity.
    first, count : str, optional
        HDF5 ragged: the datasets of the first element and the element count
        of each event (default: the table's ``first`` and ``count``).
    """

    data: str
    row: Optional[int] = None
    first: Optional[str] = None
    count: Optional[str] = None

    def to_dict(self) -> Any:
        d: Dict[str, Any] = {"data": self.data}
        for k in ("row", "first", "count"):
            if getattr(self, k) is not None:
                d[k] = getattr(self, k)
        return d if len(d) > 1 else self.data


@dataclass(frozen=True)
class Table:
    """The layout of a pulse table or a hit table (the ``[table]`` section of a run description).

    Build one with :meth:`from_dict`; the fields and their units are in the
    :mod:`ionarc.tables` docstring.
    """

    kind: str
    quantities: Mapping[str, Quantity]
    format: Optional[str] = None
    layout: Optional[str] = None
    event: Optional[str] = None
    tag: Optional[str] = None
    time_unit: float = 1.0
    position_unit: float = 1.0
    offsets: Mapping[str, float] = field(default_factory=dict)
    sort: bool = False
    channel: str = "channel"
    time: str = "time"
    first: Optional[str] = None
    count: Optional[str] = None
    pulse: Optional[Quantity] = None
    flag: Optional[Quantity] = None
    #: A hit table of several detectors: their names; the quantities are then ``<detector>.t``, ``.x``, ``.y``.
    detectors: Tuple[str, ...] = ()
    #: Per detector of `detectors` its optional flag column or dataset (``columns."<detector>.flag"``).
    flags: Mapping[str, Quantity] = field(default_factory=dict)

    @classmethod
    def from_dict(cls, d: Mapping[str, Any], kind: str, channels: Sequence[str] = (),
                  detectors: Sequence[str] = ()) -> "Table":
        """The layout from its dict form.

        Parameters
        ----------
        d : mapping
            The ``[table]`` section (fields in the module docstring).
        kind : {"pulses", "hits"}
            A pulse table (one quantity per detector channel) or a hit table
            (``t``, ``x``, ``y``, optionally ``flag``).
        channels : sequence of str
            The detector's channels (pulse tables); for a run of several
            detectors ``<detector>.<channel>``.
        detectors : sequence of str, optional
            A hit table of several detectors (a run of reaction channels):
            their names. Each has its hits ``<detector>.t``, ``.x``, ``.y``
            (and optionally ``.flag``); the ``[table.offsets]`` key of its
            times is ``<detector>.t``.

        Raises
        ------
        ValueError, TypeError
            A missing, unknown or bad field, named.
        """
        if kind not in ("pulses", "hits"):
            raise ValueError(f"kind must be 'pulses' or 'hits', got {kind!r}")
        fields.table(d, "table")
        unknown = sorted(set(d) - set(_TOP))
        if unknown:
            raise _error(unknown[0], f"unknown field (known: {', '.join(_TOP)})")
        detectors = tuple(detectors)
        if detectors and kind != "hits":
            raise ValueError("detectors: only for hit tables")
        names = tuple(channels) if kind == "pulses" else (
            tuple(f"{g}.{q}" for g in detectors for q in HIT_QUANTITIES) if detectors else HIT_QUANTITIES)
        flag_names = ({f"{g}.flag" for g in detectors} if detectors else {"flag"}) if kind == "hits" else set()
        if kind == "pulses" and not names:
            raise ValueError("a pulse table needs the detector's channels")
        fmt = d.get("format")
        if fmt is not None:
            fields.choice(fmt, "table: format", FORMATS)
        layout = d.get("layout")
        if layout is not None:
            fields.choice(layout, "table: layout",
                          LAYOUTS[fmt] if fmt is not None else tuple(dict.fromkeys(sum(LAYOUTS.values(), ()))))
        for k in ("event", "tag", "channel", "time", "first", "count"):
            if k in d and (not isinstance(d[k], str) or not d[k]):
                raise _error(k, f"expected a column or dataset name, got {d[k]!r}", TypeError)
        columns = fields.table(d.get("columns", {}), "table: columns")
        extra = sorted(set(columns) - set(names) - flag_names)
        if extra:
            raise _error(f"columns.{extra[0]}", f"not a quantity of this table ({', '.join(names)})")
        quantities = {n: _quantity(columns.get(n, n), f"columns.{n}") for n in names}
        flag = _quantity(columns["flag"], "columns.flag") if "flag" in columns and not detectors else None
        flags = {g: _quantity(columns[f"{g}.flag"], f"columns.{g}.flag") for g in detectors if f"{g}.flag" in columns}
        pulse = _quantity(d["pulse"], "pulse") if "pulse" in d else None
        if pulse is not None and detectors:
            raise _error("pulse", "events split by a pulse id are for hit tables of one detector")
        offsets_in = fields.table(d.get("offsets", {}), "table: offsets")
        timed = names if kind == "pulses" else (tuple(f"{g}.t" for g in detectors) if detectors else ("t",))
        bad = sorted(set(offsets_in) - set(timed))
        if bad:
            raise _error(f"offsets.{bad[0]}", f"not a channel of the table ({', '.join(timed)})")
        offsets = {k: fields.number(v, f"table: offsets.{k}") for k, v in offsets_in.items()}
        sort = fields.boolean(d.get("sort", False), "table: sort")
        return cls(kind=kind, quantities=quantities, format=fmt, layout=layout, event=d.get("event"),
                   tag=d.get("tag"), time_unit=_unit(d.get("time_unit", "ns"), "time_unit", _TIME_UNITS, "ns"),
                   position_unit=_unit(d.get("position_unit", 1.0), "position_unit", {"mm": 1.0}, "mm"),
                   offsets=offsets, sort=sort, channel=d.get("channel", "channel"), time=d.get("time", "time"),
                   first=d.get("first"), count=d.get("count"), pulse=pulse, flag=flag, detectors=detectors,
                   flags=flags)

    def to_dict(self) -> Dict[str, Any]:
        """The dict form; :meth:`from_dict` gives the layout back."""
        d: Dict[str, Any] = {}
        for k in ("format", "layout", "event", "tag"):
            if getattr(self, k) is not None:
                d[k] = getattr(self, k)
        d["time_unit"] = self.time_unit
        if self.kind == "hits":
            d["position_unit"] = self.position_unit
        if self.sort:
            d["sort"] = True
        if self.layout == "long":
            d["channel"], d["time"] = self.channel, self.time
        for k in ("first", "count"):
            if getattr(self, k) is not None:
                d[k] = getattr(self, k)
        if self.pulse is not None:
            d["pulse"] = self.pulse.to_dict()
        cols = {k: q.to_dict() for k, q in self.quantities.items()}
        if self.flag is not None:
            cols["flag"] = self.flag.to_dict()
        for g, q in self.flags.items():
            cols[f"{g}.flag"] = q.to_dict()
        d["columns"] = cols
        if self.offsets:
            d["offsets"] = dict(self.offsets)
        return d

    @property
    def names(self) -> Tuple[str, ...]:
        """The quantities in order: the detector channels, or ``t``, ``x``, ``y``."""
        return tuple(self.quantities)

    def format_of(self, path: str) -> Tuple[str, str]:
        """``(format, layout)`` of a file: as described, else from its extension."""
        fmt = self.format
        if fmt is None:
            ext = os.path.splitext(path)[1].lower()
            if ext not in _EXTENSIONS:
                raise ValueError(f"{path}: cannot tell the table's format from the extension {ext!r}: "
                                 f"give table.format ({', '.join(FORMATS)})")
            fmt = _EXTENSIONS[ext]
        layout = self.layout
        if layout is None:
            layout = LAYOUTS[fmt][0]
        elif layout not in LAYOUTS[fmt]:
            raise ValueError(f"{path}: a {fmt} file has the layouts {', '.join(LAYOUTS[fmt])}, not {layout!r}")
        return fmt, layout


def _quantity(v: Any, where: str) -> Quantity:
    if isinstance(v, str) and v:
        return Quantity(v)
    if not isinstance(v, Mapping):
        raise _error(where, f"expected a name or a table with data, row, first, count; got {v!r}", TypeError)
    unknown = sorted(set(v) - set(_QUANTITY))
    if unknown:
        raise _error(f"{where}.{unknown[0]}", f"unknown field (known: {', '.join(_QUANTITY)})")
    if not isinstance(v.get("data"), str) or not v["data"]:
        raise _error(f"{where}.data", "missing: the column or dataset of the values", TypeError)
    row = v.get("row")
    if row is not None and (isinstance(row, bool) or not isinstance(row, int) or not 0 <= row < 2**31):
        raise _error(f"{where}.row", f"expected a row number (0 or more), got {row!r}", TypeError)
    for k in ("first", "count"):
        if k in v and (not isinstance(v[k], str) or not v[k]):
            raise _error(f"{where}.{k}", f"expected a dataset path, got {v[k]!r}", TypeError)
    return Quantity(v["data"], row, v.get("first"), v.get("count"))


def _unit(v: Any, where: str, names: Mapping[str, float], unit: str) -> float:
    if isinstance(v, str):
        if v not in names:
            raise _error(where, f"expected a number ({unit} per stored unit) or one of {', '.join(names)}, got {v!r}")
        return names[v]
    x = fields.number(v, f"table: {where}")
    if not x > 0:
        raise _error(where, f"must be positive, got {x}")
    return x
