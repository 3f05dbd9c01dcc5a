"""Spectrometer and species descriptions, their dict and TOML forms."""

# mypy: ignore-errors
# (users type-check against the package's stub, __init__.pyi, not this part)

from __future__ import annotations

import dataclasses
import math
import os
import sys
from dataclasses import dataclass
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

from .. import _spectrometer
from .._internal import fields
from .._internal.toml import toml_value

if sys.version_info >= (3, 11):
    import tomllib
else:  # pragma: no cover - Python 3.10
    import tomli as tomllib


from ._constants import ELECTRON_MASS

_U = _spectrometer.UNITS

#: Status of a hit under a species: the hypothesis is attached.
OK = 0
#: Outside the species' time window or radius cut.
OUTSIDE = 1
#: No momentum gives this time of flight (before t0, too early, or later than the branch allows).
NO_SOLUTION = 2
#: Within ``node_cut`` of a cyclotron node: the position says nothing of the transverse momentum.
NODE = 3
#: ``t``, ``x`` or ``y`` is not finite.
INVALID = 4
#: Names of the statuses, by value (the keys of the counts of :func:`attach`).
STATUS_NAMES = ("ok", "outside", "no_solution", "node", "invalid")

_Array = Any
_ArrowLike = Any


# ----------------------------------------------------------- descriptions


def _number(value: Any, name: str) -> float:
    return fields.number(value, name)


def _numbers(value: Any, n: int, name: str) -> Tuple[float, ...]:
    return fields.numbers_of(value, n, name)


@dataclass(frozen=True)
class Region:
    """A region of uniform electric field along the axis.

    Parameters
    ----------
    length : float
        Length along the axis, mm (positive).
    field : float
        Field component along +z, V/cm: positive accelerates positive charges
        towards the detector, 0 is a field-free drift. A region given by its
        potential difference is ``Region.from_voltage(length, voltage)``.
    """

    length: float
    field: float = 0.0

    def __post_init__(self) -> None:
        object.__setattr__(self, "length", _number(self.length, "length"))
        object.__setattr__(self, "field", _number(self.field, "field"))
        if not self.length > 0:
            raise ValueError(f"length: must be positive, got {self.length}")

    @classmethod
    def from_voltage(cls, length: float, voltage: float) -> "Region":
        """A region of `length` mm over which a positive unit charge gains `voltage` eV."""
        return cls(length, _number(voltage, "voltage") / (_number(length, "length") / 10.0))

    @property
    def voltage(self) -> float:
        """Energy gained by a positive unit charge across the region, eV (= V)."""
        return self.field * self.length / 10.0


@dataclass(frozen=True)
class Species:
    """A species hypothesis.

    Parameters
    ----------
    name : str
        Name of the hypothesis in ``as_`` (non-empty).
    mass : float
        Mass, u (:data:`ELECTRON_MASS` for an electron).
    charge : float
        Charge, e (-1 for an electron).
    window : (float, float), optional
        Measured times (ns, as recorded, before ``t0`` is subtracted) outside
        which the hypothesis is not attached.
    max_radius : float, optional
        Distance from the image centre (mm) beyond which it is not attached.
    """

    name: str
    mass: float
    charge: float
    window: Optional[Tuple[float, float]] = None
    max_radius: Optional[float] = None

    def __post_init__(self) -> None:
        if not isinstance(self.name, str) or not self.name:
            raise TypeError(f"name: expected a non-empty str, got {self.name!r}")
        p = f"species {self.name!r}"
        object.__setattr__(self, "mass", _number(self.mass, f"{p}: mass"))
        object.__setattr__(self, "charge", _number(self.charge, f"{p}: charge"))
        if not self.mass > 0:
            raise ValueError(f"{p}: mass: must be positive, got {self.mass}")
        if self.charge == 0:
            raise ValueError(f"{p}: charge: must not be zero")
        if self.window is not None:
            w = _numbers(self.window, 2, f"{p}: window")
            if not w[0] <= w[1]:
                raise ValueError(f"{p}: window: the first time must not be after the second, got {w}")
            object.__setattr__(self, "window", w)
        if self.max_radius is not None:
            r = _number(self.max_radius, f"{p}: max_radius")
            if not r > 0:
                raise ValueError(f"{p}: max_radius: must be positive, got {r}")
            object.__setattr__(self, "max_radius", r)
        _spectrometer.check(_DEFAULT_NATIVE, [self._native()])

    @classmethod
    def electron(cls, name: str = "e", window: Optional[Tuple[float, float]] = None,
                 max_radius: Optional[float] = None) -> "Species":
        """An electron (mass :data:`ELECTRON_MASS`, charge -1)."""
        return cls(name, ELECTRON_MASS, -1.0, window, max_radius)

    @classmethod
    def from_dict(cls, d: Mapping[str, Any]) -> "Species":
        """A species from ``{"name", "mass", "charge", "window"?, "max_radius"?}``."""
        return _species_from(d)

    def to_dict(self) -> Dict[str, Any]:
        """The dict form (keys with ``None`` left out)."""
        out: Dict[str, Any] = {"name": self.name, "mass": self.mass, "charge": self.charge}
        if self.window is not None:
            out["window"] = list(self.window)
        if self.max_radius is not None:
            out["max_radius"] = self.max_radius
        return out

    def _native(self) -> Dict[str, Any]:
        lo, hi = self.window if self.window is not None else (-math.inf, math.inf)
        return {
            "name": self.name,
            "mass": self.mass,
            "charge": self.charge,
            "t_min": lo,
            "t_max": hi,
            "max_radius": math.inf if self.max_radius is None else self.max_radius,
        }


@dataclass(frozen=True)
class Spectrometer:
    """A momentum spectrometer and the calibration of its detector image.

    Parameters
    ----------
    regions : sequence of Region
        The regions from the break-up to the detector, in order (at least one).
    magnetic_field : float
        Field along +z, gauss (0: none).
    node_cut : float
        Hits whose cyclotron phase is within this fraction of a period of a
        node (1, 2, ... turns) get no hypothesis (status :data:`NODE`); in [0, 0.5).
    t0 : float
        Measured time of the break-up, ns.
    centre : (float, float)
        Image of the origin (zero transverse momentum, no jet), detector mm.
    rotation : float
        Angle from the detector axes to the spectrometer axes, degrees,
        counter-clockwise: spectrometer (x, y) = R(rotation) (detector (x, y) - centre).
    jet : (float, float)
        Velocity of the target (x, y) in spectrometer axes, mm/µs; momenta are
        those in the target's frame.
    shift, scale : (float, float, float)
        Final corrections of (pz, px, py): ``p = scale * p + shift`` (a.u.);
        the kinetic energy is that of the corrected momenta.
    """

    regions: Tuple[Region, ...]
    magnetic_field: float = 0.0
    node_cut: float = 0.02
    t0: float = 0.0
    centre: Tuple[float, float] = (0.0, 0.0)
    rotation: float = 0.0
    jet: Tuple[float, float] = (0.0, 0.0)
    shift: Tuple[float, float, float] = (0.0, 0.0, 0.0)
    scale: Tuple[float, float, float] = (1.0, 1.0, 1.0)

    def __post_init__(self) -> None:
        if isinstance(self.regions, Region):
            raise TypeError("regions: expected a sequence of Region, got one Region")
        regions = tuple(self.regions)
        if not regions:
            raise ValueError("regions: at least one region is needed")
        for i, r in enumerate(regions):
            if not isinstance(r, Region):
                raise TypeError(f"regions[{i}]: expected a Region, got {type(r).__name__}")
        object.__setattr__(self, "regions", regions)
        for name in ("magnetic_field", "node_cut", "t0", "rotation"):
            object.__setattr__(self, name, _number(getattr(self, name), name))
        object.__setattr__(self, "centre", _numbers(self.centre, 2, "centre"))
        object.__setattr__(self, "jet", _numbers(self.jet, 2, "jet"))
        object.__setattr__(self, "shift", _numbers(self.shift, 3, "shift"))
        object.__setattr__(self, "scale", _numbers(self.scale, 3, "scale"))
        _spectrometer.check(self._native(), [_PROTON])

    # -------------------------------------------------------------- forms

    @classmethod
    def from_dict(cls, d: Mapping[str, Any]) -> "Spectrometer":
        """A spectrometer from its dict form (see :func:`load`); a ``"species"`` key is ignored."""
        optional = {f.name for f in dataclasses.fields(cls)} - {"regions"}
        _keys(d, {"regions"}, optional | {"species"}, "spectrometer")
        regions = d["regions"]
        if isinstance(regions, Mapping) or isinstance(regions, (str, bytes)) or not isinstance(regions, Iterable):
            raise TypeError("regions: expected a list of tables")
        rs = []
        for i, r in enumerate(regions):
            if not isinstance(r, Mapping):
                raise TypeError(f"regions[{i}]: expected a table, got {type(r).__name__}")
            _keys(r, {"length"}, {"field", "voltage"}, f"regions[{i}]")
            try:
                if "field" in r and "voltage" in r:
                    raise ValueError("give field (V/cm) or voltage (V), not both")
                if "voltage" in r:
                    rs.append(Region.from_voltage(r["length"], r["voltage"]))
                else:
                    rs.append(Region(r["length"], r.get("field", 0.0)))
            except (TypeError, ValueError) as e:
                raise type(e)(f"regions[{i}].{e}" if str(e).split(":")[0] in ("length", "field", "voltage")
                              else f"regions[{i}]: {e}") from None
        kwargs = {k: d[k] for k in optional if k in d}
        return cls(tuple(rs), **kwargs)

    def to_dict(self) -> Dict[str, Any]:
        """The dict form: plain numbers, lists and dicts."""
        return {
            "regions": [{"length": r.length, "field": r.field} for r in self.regions],
            "magnetic_field": self.magnetic_field,
            "node_cut": self.node_cut,
            "t0": self.t0,
            "centre": list(self.centre),
            "rotation": self.rotation,
            "jet": list(self.jet),
            "shift": list(self.shift),
            "scale": list(self.scale),
        }

    def replace(self, **changes: Any) -> "Spectrometer":
        """A copy with some fields changed."""
        return dataclasses.replace(self, **changes)

    def with_fields_scaled(self, factor: float) -> "Spectrometer":
        """A copy with every region's field multiplied by `factor`."""
        f = _number(factor, "factor")
        return self.replace(regions=tuple(Region(r.length, r.field * f) for r in self.regions))

    def _native(self) -> Dict[str, Any]:
        return {
            "regions": [(r.length, r.field) for r in self.regions],
            "magnetic_field": self.magnetic_field,
            "node_cut": self.node_cut,
            "t0": self.t0,
            "centre": list(self.centre),
            "rotation": self.rotation,
            "jet": list(self.jet),
            "shift": list(self.shift),
            "scale": list(self.scale),
        }


_PROTON = {"name": "p", "mass": 1.0, "charge": 1.0, "t_min": -math.inf, "t_max": math.inf, "max_radius": math.inf}
_DEFAULT_NATIVE = {
    "regions": [(1.0, 1.0)], "magnetic_field": 0.0, "node_cut": 0.02, "t0": 0.0, "centre": [0.0, 0.0],
    "rotation": 0.0, "jet": [0.0, 0.0], "shift": [0.0, 0.0, 0.0], "scale": [1.0, 1.0, 1.0],
}


def _keys(d: Any, required: set, optional: set, where: str) -> None:
    fields.keys(d, required, optional, where)


def _species_from(d: Any, where: str = "species") -> Species:
    """A species from its dict form, the errors naming it `where` and its name (``species[1] 'D+'``)."""
    name = d.get("name") if isinstance(d, Mapping) else None
    label = f"{where} {name!r}" if isinstance(name, str) and name else where
    _keys(d, {"name", "mass", "charge"}, {"window", "max_radius"}, label)
    try:
        return Species(d["name"], d["mass"], d["charge"], d.get("window"), d.get("max_radius"))
    except (TypeError, ValueError) as e:
        message, own = str(e), f"species {name!r}: "
        raise type(e)(f"{label}: {message[len(own):] if message.startswith(own) else message}") from None


def loads(text: str) -> Tuple[Spectrometer, Tuple[Species, ...]]:
    """A spectrometer and its species from TOML text (see :func:`load`)."""
    d = tomllib.loads(text)
    species = d.get("species", [])
    if not isinstance(species, list):
        raise TypeError("species: expected an array of tables ([[species]])")
    return Spectrometer.from_dict(d), _species_tuple([_species_from(s, f"species[{i}]")
                                                      for i, s in enumerate(species)])


def load(path: Union[str, "os.PathLike[str]"]) -> Tuple[Spectrometer, Tuple[Species, ...]]:
    """A spectrometer and its species from a TOML file.

    The file holds the fields of :class:`Spectrometer` at the top level, one
    ``[[regions]]`` table per region (``length`` in mm and either ``field`` in
    V/cm or ``voltage`` in V) and one ``[[species]]`` table per species::

        t0 = 12.5                 # ns
        centre = [0.3, -0.1]      # mm
        jet = [1.2, 0.0]          # mm/us

        [[regions]]
        length = 60.0             # mm
        field = 20.0              # V/cm

        [[regions]]
        length = 120.0            # mm, a drift

        [[species]]
        name = "p"
        mass = 1.00728            # u
        charge = 1                # e
        window = [1500.0, 2500.0] # ns
        max_radius = 40.0         # mm

    Returns
    -------
    (Spectrometer, tuple of Species)
    """
    with open(path, "rb") as f:
        text = f.read().decode("utf-8")
    return loads(text)


def _floats(v: Any) -> Any:
    if isinstance(v, str):
        return v
    if isinstance(v, (list, tuple)):
        return [_floats(x) for x in v]
    return float(v)


def _toml_value(v: Any) -> str:
    """A value of the TOML form, every number written as a float."""
    return toml_value(_floats(v))


def dumps(spectrometer: Spectrometer, species: Sequence[Species] = ()) -> str:
    """The TOML form of a spectrometer and its species (read back by :func:`loads`)."""
    d = spectrometer.to_dict()
    units = {"magnetic_field": "gauss", "node_cut": "fraction of a cyclotron period", "t0": "ns",
             "centre": "mm", "rotation": "degrees", "jet": "mm/us", "shift": "a.u. (pz, px, py)",
             "scale": "(pz, px, py)"}
    lines = [f"{k} = {_toml_value(d[k])}  # {units[k]}" for k in units]
    for r in d["regions"]:
        lines += ["", "[[regions]]", f"length = {_toml_value(r['length'])}  # mm",
                  f"field = {_toml_value(r['field'])}  # V/cm"]
    for s in species:
        sd = s.to_dict()
        lines += ["", "[[species]]", f"name = {_toml_value(sd['name'])}", f"mass = {_toml_value(sd['mass'])}  # u",
                  f"charge = {_toml_value(sd['charge'])}  # e"]
        if "window" in sd:
            lines.append(f"window = {_toml_value(sd['window'])}  # ns")
        if "max_radius" in sd:
            lines.append(f"max_radius = {_toml_value(sd['max_radius'])}  # mm")
    return "\n".join(lines) + "\n"


def _spectrometer_of(s: Any, name: str = "spectrometer") -> Spectrometer:
    if isinstance(s, Spectrometer):
        return s
    if isinstance(s, Mapping):
        return Spectrometer.from_dict(s)
    raise TypeError(f"{name}: expected a Spectrometer or its dict form, got {type(s).__name__}")


def _species_of(s: Any, name: str = "species") -> Species:
    if isinstance(s, Species):
        return s
    if isinstance(s, Mapping):
        return _species_from(s, name)
    raise TypeError(f"{name}: expected a Species or its dict form, got {type(s).__name__}")


def _species_tuple(species: Any) -> Tuple[Species, ...]:
    if isinstance(species, (Species, Mapping)):
        species = [species]
    if isinstance(species, (str, bytes)) or not isinstance(species, Iterable):
        raise TypeError(f"species: expected a sequence of Species, got {type(species).__name__}")
    out = tuple(_species_of(s, f"species[{i}]") for i, s in enumerate(species))
    names = [s.name for s in out]
    for i, n in enumerate(names):
        if n in names[:i]:
            raise ValueError(f"species[{i}]: name {n!r} appears twice")
    return out


def _doubles(a: _Array, name: str) -> np.ndarray:
    try:
        arr = np.asarray(a, dtype=np.float64)
    except (TypeError, ValueError) as e:
        raise type(e)(f"{name}: {e}") from None
    if arr.ndim == 0:
        arr = arr.reshape(1)
    if arr.ndim != 1:
        raise ValueError(f"{name}: expected a one-dimensional array, got {arr.ndim} dimensions")
    return np.ascontiguousarray(arr)


def _broadcast(names: Sequence[str], values: Sequence[_Array]) -> List[np.ndarray]:
    arrs = [_doubles(v, n) for n, v in zip(names, values)]
    n = max(len(a) for a in arrs)
    out = []
    for name, a in zip(names, arrs):
        if len(a) == 1 and n != 1:
            a = np.full(n, a[0])
        elif len(a) != n:
            raise ValueError(f"{name}: length {len(a)} differs from {n}")
        out.append(a)
    return out




