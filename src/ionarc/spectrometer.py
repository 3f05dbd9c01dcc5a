"""From hits to momenta: spectrometer descriptions, species hypotheses and calibration.

A momentum spectrometer guides the fragments of a break-up through regions of
uniform electric field along its axis (and, optionally, a magnetic field
along the same axis) onto a position-sensitive detector. From the measured
time ``t`` and position ``x``, ``y`` of a hit, and the mass and charge of the
species it is assumed to be, this module computes its momentum
(``pz``, ``px``, ``py``, atomic units) and kinetic energy (``ke``, eV) at the
break-up.

- :class:`Region`, :class:`Spectrometer` and :class:`Species` describe the
  apparatus and the hypotheses; plain data with a dict and a TOML form
  (:meth:`Spectrometer.from_dict`, :func:`load`, :func:`dumps`).
- :func:`forward` is the exact forward model: time of flight and image
  position of particles of given momenta.
- :func:`hypotheses` inverts hits (numpy arrays) under one species;
  :func:`attach` fills the ``as_`` map of a whole event column
  (``list<HIT>`` of :mod:`ionarc.columnar`) for several species at once;
  :func:`attach_dicts` does the same for the dict form of :mod:`ionarc.coinset`.
- :func:`combination_values`, :func:`momentum_sum` and :func:`ker` read the
  summed momenta and kinetic-energy release of combinations
  (the output of :func:`ionarc.columnar.combine` or
  :func:`ionarc.columnar.best_combinations`).
- :func:`calibrate_tof`, :func:`calibrate_image`, :func:`fine_tune` and
  :func:`calibrate_cyclotron` fit a description to data and return a new one
  with the quality of the fit.

Units everywhere: lengths mm, times ns, fields V/cm, potentials V, magnetic
field gauss, masses u, charges e, velocities mm/µs (= km/s), momenta atomic
units, energies eV.

Conventions
-----------
The break-up happens at the origin, where the first region begins; the regions
follow one another along +z towards the detector. (x, y, z) is right-handed,
``pz`` > 0 points towards the detector. A region's ``field`` is the field
component along +z: positive fields accelerate positive charges towards the
detector (an electron spectrometer has negative fields). A particle emitted
backwards turns around in the first region when that region pulls it
forwards. The magnetic field is along +z.

Where the time of flight does not fall steadily with ``pz`` (backward
particles in long drifts or behind retarding regions), only the branch that
contains the forward particles is inverted: hits later than that branch
allows have no hypothesis (status :data:`NO_SOLUTION`).
"""

from __future__ import annotations

import dataclasses
import math
import numbers
import os
import sys
from dataclasses import dataclass
from typing import Any, Dict, Iterable, List, Literal, Mapping, NamedTuple, Optional, Sequence, Tuple, Union, overload

import numpy as np
import pyarrow as pa

from . import _spectrometer, columnar

if sys.version_info >= (3, 11):
    import tomllib
else:  # pragma: no cover - Python 3.10
    import tomli as tomllib

__all__ = [
    "Region",
    "Spectrometer",
    "Species",
    "ELECTRON_MASS",
    "OK",
    "OUTSIDE",
    "NO_SOLUTION",
    "NODE",
    "INVALID",
    "STATUS_NAMES",
    "Hypothesis",
    "Calibration",
    "load",
    "loads",
    "dumps",
    "forward",
    "hypotheses",
    "attach",
    "attach_dicts",
    "combination_values",
    "momentum_sum",
    "ker",
    "cyclotron_period",
    "two_body_momenta",
    "calibrate_tof",
    "calibrate_image",
    "fine_tune",
    "calibrate_cyclotron",
]

_U = _spectrometer.UNITS
#: Electron mass in u.
ELECTRON_MASS: float = _U["electron_mass_u"]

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
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name}: expected a number, got {type(value).__name__}")
    v = float(value)
    if not math.isfinite(v):
        raise ValueError(f"{name}: must be a finite number, got {v}")
    return v


def _numbers(value: Any, n: int, name: str) -> Tuple[float, ...]:
    if isinstance(value, (str, bytes)) or not isinstance(value, Iterable):
        raise TypeError(f"{name}: expected {n} numbers, got {type(value).__name__}")
    items = list(value)
    if len(items) != n:
        raise ValueError(f"{name}: expected {n} numbers, got {len(items)}")
    return tuple(_number(v, f"{name}[{i}]") for i, v in enumerate(items))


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
        _keys(d, {"name", "mass", "charge"}, {"window", "max_radius"}, "species")
        return cls(d["name"], d["mass"], d["charge"], d.get("window"), d.get("max_radius"))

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
    if not isinstance(d, Mapping):
        raise TypeError(f"{where}: expected a table (dict), got {type(d).__name__}")
    missing = sorted(required - set(d))
    if missing:
        raise ValueError(f"{where}: missing key {missing[0]!r}")
    unknown = sorted(set(d) - required - optional, key=str)
    if unknown:
        raise ValueError(f"{where}: unknown key {unknown[0]!r}")


def loads(text: str) -> Tuple[Spectrometer, Tuple[Species, ...]]:
    """A spectrometer and its species from TOML text (see :func:`load`)."""
    d = tomllib.loads(text)
    species = d.get("species", [])
    if not isinstance(species, list):
        raise TypeError("species: expected an array of tables ([[species]])")
    return Spectrometer.from_dict(d), _species_tuple([Species.from_dict(s) for s in species])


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


def _toml_value(v: Any) -> str:
    if isinstance(v, str):
        return '"' + v.replace("\\", "\\\\").replace('"', '\\"') + '"'
    if isinstance(v, (list, tuple)):
        return "[" + ", ".join(_toml_value(x) for x in v) + "]"
    return repr(float(v))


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
        return Species.from_dict(s)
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


def _threads(threads: Optional[int]) -> int:
    return columnar._threads(threads)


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


# ----------------------------------------------------- forward and inverse


def forward(
    spectrometer: Spectrometer, species: Species, pz: _Array, px: _Array = 0.0, py: _Array = 0.0, *,
    threads: Optional[int] = None,
) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Measured time and detector position of particles of given momenta.

    The exact motion through every region (and the cyclotron motion in the
    magnetic field); the inverse of :func:`hypotheses`, the species' cuts
    aside.

    Parameters
    ----------
    spectrometer : Spectrometer
    species : Species
    pz, px, py : array-like of float
        Momenta at the break-up, a.u., in the target's frame (scalars broadcast).
    threads : int, optional
        Threads to split the particles over; all cores by default.

    Returns
    -------
    tuple of numpy.ndarray
        ``(t, x, y)``: measured time (ns, ``t0`` included) and detector
        position (mm); NaN for a particle that never reaches the detector.
    """
    s, sp = _spectrometer_of(spectrometer), _species_of(species)
    a, b, c = _broadcast(("pz", "px", "py"), (pz, px, py))
    t, x, y = _spectrometer.forward(s._native(), sp._native(), a, b, c, _threads(threads))
    return t, x, y


class Hypothesis(NamedTuple):
    """Momenta of hits under one species; NaN where ``status`` is not :data:`OK`."""

    pz: np.ndarray
    px: np.ndarray
    py: np.ndarray
    ke: np.ndarray
    status: np.ndarray


def hypotheses(
    spectrometer: Spectrometer, species: Species, t: _Array, x: _Array, y: _Array, *,
    threads: Optional[int] = None,
) -> Hypothesis:
    """Momenta and kinetic energy of hits under one species.

    ``pz`` comes in closed form for one region and from a safeguarded Newton
    iteration on the exact time of flight (bracketed, to double precision)
    for several; ``px``, ``py`` from the position, through the cyclotron
    phase in a magnetic field.

    Parameters
    ----------
    spectrometer : Spectrometer
    species : Species
    t, x, y : array-like of float
        Measured time (ns) and detector position (mm) of every hit.
    threads : int, optional
        Threads to split the hits over; all cores by default.

    Returns
    -------
    Hypothesis
        ``pz``, ``px``, ``py`` (a.u.), ``ke`` (eV) and ``status`` (uint8:
        :data:`OK`, :data:`OUTSIDE`, :data:`NO_SOLUTION`, :data:`NODE`,
        :data:`INVALID`) per hit; the momenta are NaN where status is not OK.
    """
    s, sp = _spectrometer_of(spectrometer), _species_of(species)
    a, b, c = _broadcast(("t", "x", "y"), (t, x, y))
    pz, px, py, ke, status = _spectrometer.invert(s._native(), sp._native(), a, b, c, _threads(threads))
    return Hypothesis(pz, px, py, ke, status)


def cyclotron_period(magnetic_field: float, mass: float = ELECTRON_MASS, charge: float = -1.0) -> float:
    """Cyclotron period (ns) of a particle of `mass` (u) and `charge` (e) in `magnetic_field` gauss."""
    b = _number(magnetic_field, "magnetic_field")
    if b == 0:
        return math.inf
    omega = abs(_number(charge, "charge")) * (abs(b) / _U["b_gauss"]) / (_number(mass, "mass") * _U["dalton_me"])
    return 2 * math.pi / omega * _U["time_ns"]


def two_body_momenta(
    first: Species, second: Species, ker: Union[float, _Array], n: int, *,
    seed: Union[None, int, np.random.Generator] = None, thermal: float = 0.0,
) -> Tuple[np.ndarray, np.ndarray]:
    """Momenta of `n` isotropic two-body break-ups releasing `ker` eV, for simulations.

    Parameters
    ----------
    first, second : Species
        The fragments (their masses are used).
    ker : float or array of float
        Kinetic-energy release of each break-up, eV (a scalar for all).
    n : int
        Number of break-ups.
    seed : int or numpy.random.Generator, optional
        Random directions (and thermal motion) from this seed.
    thermal : float
        Standard deviation of the parent's momentum along each axis (a.u.),
        shared by the fragments in proportion to their masses.

    Returns
    -------
    p1, p2 : numpy.ndarray
        Shape (n, 3): (pz, px, py) of each fragment, a.u.
    """
    a, b = _species_of(first, "first"), _species_of(second, "second")
    rng = seed if isinstance(seed, np.random.Generator) else np.random.default_rng(seed)
    e = np.broadcast_to(_doubles(ker, "ker"), (n,)) if np.ndim(ker) else np.full(n, _number(ker, "ker"))
    if np.any(e < 0):
        raise ValueError("ker: must not be negative")
    mu = a.mass * b.mass / (a.mass + b.mass) * _U["dalton_me"]
    p = np.sqrt(2 * mu * e / _U["hartree_ev"])
    d = rng.normal(size=(n, 3))
    d /= np.linalg.norm(d, axis=1)[:, None]
    rel = d * p[:, None]
    parent = rng.normal(scale=_number(thermal, "thermal"), size=(n, 3)) if thermal else np.zeros((n, 3))
    fa = a.mass / (a.mass + b.mass)
    return rel + fa * parent, -rel + (1 - fa) * parent


# ------------------------------------------------------------- attaching


@overload
def attach(events: _ArrowLike, spectrometer: Spectrometer, species: Any, *, threads: Optional[int] = ...,
           return_counts: Literal[False] = ...) -> Union[pa.Array, pa.ChunkedArray]: ...
@overload
def attach(events: _ArrowLike, spectrometer: Spectrometer, species: Any, *, threads: Optional[int] = ...,
           return_counts: Literal[True]) -> Tuple[Union[pa.Array, pa.ChunkedArray], Dict[str, Dict[str, int]]]: ...


def attach(
    events: _ArrowLike, spectrometer: Spectrometer, species: Any, *, threads: Optional[int] = None,
    return_counts: bool = False,
) -> Any:
    """An event column with the ``as_`` map of every hit filled from species hypotheses.

    Every hit gets one ``as_`` entry per species (in the order given) whose
    window and radius cut it passes and whose inversion has a solution; other
    hits of that species are counted by why they have none. Existing ``as_``
    entries are replaced; ``t``, ``x``, ``y`` and ``flag`` are kept (fields
    other than those of :data:`ionarc.columnar.HIT` are dropped). The work
    runs natively on the column's buffers, split over threads, without the
    interpreter lock.

    Parameters
    ----------
    events : Arrow column of ``list<HIT>``
        As for :func:`ionarc.columnar.combine` (``as_`` and ``flag`` may be missing).
    spectrometer : Spectrometer
    species : Species or sequence of Species
        Names must differ.
    threads : int, optional
        Threads; all cores by default. The result does not depend on it.
    return_counts : bool
        Also return, per species name, the hits by status
        (``{"ok": .., "outside": .., "no_solution": .., "node": .., "invalid": ..}``).

    Returns
    -------
    pyarrow.Array or pyarrow.ChunkedArray
        ``list<HIT>``, a ChunkedArray when the input was one; with
        `return_counts`, a tuple (column, counts).

    Raises
    ------
    ValueError, TypeError
        A damaged column (naming the column and the event), or a bad description.
    """
    s = _spectrometer_of(spectrometer)
    sps = _species_tuple(species)
    chunks = columnar._normalized(columnar._column(events, "events"), "events", False)
    results, counts = _spectrometer.attach(
        columnar._event_levels(chunks), s._native(), [x._native() for x in sps], _threads(threads)
    )
    arrays = [_assemble(a, d) for a, d in zip(chunks, results)]
    if isinstance(events, pa.Array) and len(arrays) == 1:
        out: Any = arrays[0]
    else:
        out = pa.chunked_array(arrays, type=pa.list_(columnar.HIT))
    if return_counts:
        return out, {sp.name: dict(zip(STATUS_NAMES, map(int, c))) for sp, c in zip(sps, counts)}
    return out


def _assemble(a: pa.Array, d: Dict[str, Any]) -> pa.Array:
    first, n = int(d["first_hit"]), int(d["hits"])
    offsets = np.asarray(a.offsets, dtype=np.int32)
    if len(offsets) == 0:
        offsets = np.zeros(1, dtype=np.int32)
    offsets = (offsets - np.int32(first)).astype(np.int32, copy=False)
    hits = a.values
    as_ = columnar._map(d["map_offsets"], d["key_offsets"], d["key_bytes"], [d["pz"], d["px"], d["py"], d["ke"]])
    cols = [columnar._child(hits, f).slice(first, n) for f in ("t", "x", "y")]  # type: ignore[union-attr]
    flag = columnar._child(hits, "flag")
    flag = pa.nulls(n, pa.int32()) if flag is None else flag.slice(first, n)
    struct = pa.StructArray.from_arrays(cols + [as_, flag], fields=list(columnar.HIT))
    return pa.Array.from_buffers(pa.list_(columnar.HIT), len(a), [None, pa.py_buffer(offsets)], children=[struct])


def attach_dicts(events: Sequence[Sequence[dict]], spectrometer: Spectrometer, species: Any) -> List[List[dict]]:
    """:func:`attach` on the dict form of :mod:`ionarc.coinset`.

    Parameters
    ----------
    events : sequence of sequences of dict
        Per event, its hits as ``{"t", "x", "y", "as_"?, "flag"?}``.

    Returns
    -------
    list of list of dict
        The hits with ``"as_"`` filled, ready for :mod:`ionarc.coinset`.
    """
    return columnar.to_pylist(attach(columnar.to_arrow(events, combined=False), spectrometer, species, threads=1))


# ---------------------------------------------------- combination values


def combination_values(combined: _ArrowLike, key: Optional[str] = None) -> Dict[str, np.ndarray]:
    """Summed momenta and kinetic energy of every combination, flat.

    For the output of :func:`ionarc.columnar.combine`,
    :func:`~ionarc.columnar.as_minsqsum` or
    :func:`~ionarc.columnar.best_combinations`: per combination, the ``as_``
    entry under `key` (such as ``"p,d"``), or its only entry when `key` is
    None. Combinations without such an entry are left out.

    Returns
    -------
    dict of numpy.ndarray
        ``"event"`` (index of the event in the column), ``"combination"``
        (index of the combination in its event), ``"pz"``, ``"px"``, ``"py"``
        (the momentum sum, a.u.) and ``"ke"`` (the summed kinetic energy, eV:
        the kinetic-energy release of a complete break-up).

    Raises
    ------
    ValueError
        `key` is None and a combination has several entries.
    """
    chunks = columnar._normalized(columnar._column(combined, "combined"), "combined", True)
    parts: Dict[str, List[np.ndarray]] = {k: [] for k in ("event", "combination", "pz", "px", "py", "ke")}
    first_event = 0
    for a in chunks:
        if a.null_count:
            raise ValueError(f"combined: null event (event {first_event + int(np.flatnonzero(np.asarray(a.is_null()))[0])})")
        offsets = np.asarray(a.offsets, dtype=np.int64)
        groups = a.values.slice(int(offsets[0]), int(offsets[-1] - offsets[0])) if len(offsets) else a.values.slice(0, 0)
        ng = len(groups)
        event_of = np.repeat(np.arange(len(a), dtype=np.int64), np.diff(offsets)) + first_event
        comb_of = np.arange(ng, dtype=np.int64) - np.repeat(offsets[:-1] - offsets[0], np.diff(offsets))
        as_ = columnar._child(groups, "as_")
        if as_ is None or ng == 0:
            first_event += len(a)
            continue
        if pa.types.is_map(as_.type):
            moff = np.asarray(as_.offsets, dtype=np.int64)
            keys, items = as_.keys, as_.items
        else:
            moff = np.asarray(as_.offsets, dtype=np.int64)
            entries = as_.values
            keys, items = entries.field(0), entries.field(1)
        valid = np.asarray(as_.is_valid()) if as_.null_count else np.ones(ng, dtype=bool)
        counts = np.where(valid, np.diff(moff), 0)
        base = moff[:-1]
        if key is None:
            if np.any(counts > 1):
                g = int(np.flatnonzero(counts > 1)[0])
                raise ValueError(
                    f"combined: combination {int(comb_of[g])} of event {int(event_of[g])} has {int(counts[g])} "
                    "entries: give a key"
                )
            pick = counts == 1
            entry = base[pick]
        else:
            k = keys.slice(int(moff[0]), int(moff[-1] - moff[0]))
            match = np.asarray(pa.compute.equal(k, key).fill_null(False), dtype=bool)
            # first matching entry of each combination
            idx = np.flatnonzero(match) + moff[0]
            owner = np.searchsorted(moff, idx, side="right") - 1
            has = np.zeros(ng, dtype=bool)
            firsts = np.full(ng, -1, dtype=np.int64)
            uniq, at = np.unique(owner, return_index=True)
            ok = valid[uniq]
            firsts[uniq[ok]] = idx[at][ok]
            has[uniq[ok]] = True
            pick = has
            entry = firsts[pick]
        parts["event"].append(event_of[pick])
        parts["combination"].append(comb_of[pick])
        for f in ("pz", "px", "py", "ke"):
            values = items.field(f).to_numpy(zero_copy_only=False).astype(np.float64, copy=False)
            parts[f].append(values[entry])
        first_event += len(a)
    return {k: (np.concatenate(v) if v else np.zeros(0, dtype=np.int64 if k in ("event", "combination") else np.float64))
            for k, v in parts.items()}


def momentum_sum(combined: _ArrowLike, key: Optional[str] = None) -> np.ndarray:
    """The momentum sum (pz, px, py) of every combination, shape (n, 3), a.u.

    The same combinations, in the same order, as :func:`ker` and
    :func:`combination_values` with the same `key`.
    """
    v = combination_values(combined, key)
    return np.stack([v["pz"], v["px"], v["py"]], axis=1)


def ker(combined: _ArrowLike, key: Optional[str] = None) -> np.ndarray:
    """The kinetic-energy release (the summed kinetic energy, eV) of every combination.

    The same combinations, in the same order, as :func:`momentum_sum`.
    """
    return combination_values(combined, key)["ke"]


# ------------------------------------------------------------ calibration


class Calibration(NamedTuple):
    """A fitted description and the quality of its fit.

    ``quality`` holds at least ``"parameters"`` and ``"errors"`` (dicts by
    parameter name, in the units of the description), ``"residuals"``, and a
    goodness figure (``"chi2"`` with ``"ndf"``, or the widths before and after).
    """

    spectrometer: Spectrometer
    quality: Dict[str, Any]


def _linear_fit(x: np.ndarray, y: np.ndarray, sigma: Optional[np.ndarray]) -> Tuple[np.ndarray, np.ndarray, float, int]:
    """Weighted straight line y = a + b x: (params, covariance, chi2, ndf)."""
    w = np.ones_like(x) if sigma is None else 1.0 / np.asarray(sigma, dtype=np.float64) ** 2
    A = np.stack([np.ones_like(x), x], axis=1)
    AtW = A.T * w
    cov = np.linalg.inv(AtW @ A)
    params = cov @ (AtW @ y)
    res = y - A @ params
    chi2 = float(np.sum(w * res**2))
    ndf = len(x) - 2
    if sigma is None:
        cov = cov * (chi2 / ndf if ndf > 0 else math.nan)
    return params, cov, chi2, ndf


def calibrate_tof(
    spectrometer: Spectrometer, peaks: Sequence[Tuple[Any, float]], sigma: Optional[Sequence[float]] = None,
) -> Calibration:
    """Time zero and field strength from the flight times of known species.

    Fits ``t = t0 + k * sqrt(m / q)`` to the times of zero-momentum fragments
    (peak centres) and returns the spectrometer with that ``t0`` and every
    field scaled by one factor so that its zero-momentum flight times have
    slope ``k`` (the ratios of the fields are kept).

    Parameters
    ----------
    spectrometer : Spectrometer
        The geometry (lengths, field ratios) to keep.
    peaks : sequence of (Species or (mass, charge), float)
        Each known species (or its mass in u and charge in e) with its
        measured peak time, ns; at least two different m/q.
    sigma : sequence of float, optional
        Uncertainties of the peak times, ns; without them the errors come
        from the scatter of the fit (three peaks or more).

    Returns
    -------
    Calibration
        ``quality``: ``parameters`` and ``errors`` of ``t0`` (ns), ``k``
        (ns/sqrt(u/e)) and ``field_factor``; ``residuals`` (ns), ``chi2``, ``ndf``.
    """
    s = _spectrometer_of(spectrometer)
    ratios, times = [], []
    for i, item in enumerate(peaks):
        try:
            what, t = item
        except (TypeError, ValueError):
            raise TypeError(f"peaks[{i}]: expected (species, time)") from None
        if isinstance(what, Species):
            m, q = what.mass, what.charge
        else:
            m, q = _numbers(what, 2, f"peaks[{i}] (mass, charge)")
        if not (m > 0 and q != 0 and m / q > 0):
            raise ValueError(f"peaks[{i}]: m/q must be positive (the fields accelerate this sign of charge)")
        ratios.append(math.sqrt(m / q))
        times.append(_number(t, f"peaks[{i}] time"))
    x, y = np.array(ratios), np.array(times)
    if len(x) < 2 or np.ptp(x) == 0:
        raise ValueError("peaks: at least two species of different m/q are needed")
    sig = None if sigma is None else np.array([_number(v, f"sigma[{i}]") for i, v in enumerate(sigma)])
    if sig is not None and (len(sig) != len(x) or np.any(sig <= 0)):
        raise ValueError("sigma: one positive uncertainty per peak")
    params, cov, chi2, ndf = _linear_fit(x, y, sig)
    t0, k = float(params[0]), float(params[1])
    if not k > 0:
        raise ValueError(f"peaks: the fitted slope is not positive ({k} ns per sqrt(u/e))")
    # zero-momentum flight time of m/q = 1 in the present fields
    unit = Species("unit", 1.0, 1.0)
    t_unit = float(forward(s.replace(t0=0.0, shift=(0.0, 0.0, 0.0), scale=(1.0, 1.0, 1.0)), unit, 0.0)[0][0])
    if not math.isfinite(t_unit):
        raise ValueError("spectrometer: a particle at rest never arrives: the fields do not extract positive ions")
    factor = (t_unit / k) ** 2
    errs = np.sqrt(np.diag(cov))
    quality = {
        "parameters": {"t0": t0, "k": k, "field_factor": factor},
        "errors": {"t0": float(errs[0]), "k": float(errs[1]), "field_factor": float(2 * factor * errs[1] / k)},
        "residuals": y - (t0 + k * x),
        "chi2": chi2,
        "ndf": ndf,
    }
    return Calibration(s.with_fields_scaled(factor).replace(t0=t0), quality)


def _selected(s: Spectrometer, sp: Species, t: np.ndarray, x: np.ndarray, y: np.ndarray) -> np.ndarray:
    return hypotheses(s, sp, t, x, y, threads=1).status == OK


def calibrate_image(
    spectrometer: Spectrometer, groups: Sequence[Tuple[Species, _Array, _Array, _Array]], *, fit_jet: Optional[bool] = None,
) -> Calibration:
    """Image centre and jet velocity from hits of species whose mean transverse momentum is zero.

    For each species the mean ``px`` and ``py`` of its hits (in the target's
    frame) must vanish; they are linear in the centre and the jet velocity,
    which a weighted linear least-squares fit determines. Hits are selected
    with the species' cuts under the given description.

    Parameters
    ----------
    spectrometer : Spectrometer
    groups : sequence of tuples
        Per species, ``(species, t, x, y)``: the :class:`Species` and the
        measured times (ns) and positions (mm) of its hits.
    fit_jet : bool, optional
        Fit the jet velocity too; by default when species of at least two
        different flight times are given (with one, only the centre is fitted).

    Returns
    -------
    Calibration
        ``quality``: ``parameters`` and ``errors`` (``centre_x``, ``centre_y``
        in mm; ``jet_x``, ``jet_y`` in mm/µs), ``residuals`` (mean transverse
        velocity per species after the fit, mm/µs), ``chi2``, ``ndf``.
    """
    s = _spectrometer_of(spectrometer)
    if fit_jet is None:
        fit_jet = len(groups) >= 2
    names = ["centre_x", "centre_y"] + (["jet_x", "jet_y"] if fit_jet else [])
    steps = [("centre", 0), ("centre", 1), ("jet", 0), ("jet", 1)][: len(names)]
    rows, rhs, weights = [], [], []
    for i, group in enumerate(groups):
        try:
            sp, t, x, y = group
        except (TypeError, ValueError):
            raise TypeError(f"groups[{i}]: expected (species, t, x, y)") from None
        sp = _species_of(sp, f"groups[{i}] species")
        t, x, y = _broadcast(("t", "x", "y"), (t, x, y))
        keep = _selected(s, sp, t, x, y)
        if keep.sum() < 2:
            raise ValueError(f"groups[{i}]: fewer than two hits of {sp.name!r} pass its cuts")
        t, x, y = t[keep], x[keep], y[keep]
        bare = Species(sp.name, sp.mass, sp.charge)  # the hits stay those selected above

        def mean_v(desc: Spectrometer) -> np.ndarray:
            h = hypotheses(desc, bare, t, x, y, threads=1)
            ok = h.status == OK
            return np.array([h.px[ok].mean(), h.py[ok].mean()]) / (sp.mass * _U["dalton_me"]) * _U["velocity_mm_per_us"]

        base = mean_v(s)
        cols = []
        for field_name, k in steps:
            v = list(getattr(s, field_name))
            v[k] += 1.0
            cols.append(mean_v(s.replace(**{field_name: tuple(v)})) - base)
        h = hypotheses(s, sp, t, x, y, threads=1)
        ok = h.status == OK
        err = np.array([h.px[ok].std(ddof=1), h.py[ok].std(ddof=1)]) / math.sqrt(ok.sum()) / (
            sp.mass * _U["dalton_me"]) * _U["velocity_mm_per_us"]
        rows.append(np.stack(cols, axis=1))
        rhs.append(-base)
        weights.append(1.0 / np.maximum(err, 1e-300) ** 2)
    A, b, w = np.concatenate(rows), np.concatenate(rhs), np.concatenate(weights)
    if len(b) < len(names):
        raise ValueError("groups: too few species for the parameters to fit")
    AtW = A.T * w
    cov = np.linalg.pinv(AtW @ A)
    delta = cov @ (AtW @ b)
    res = b - A @ delta
    chi2 = float(np.sum(w * res**2))
    centre = (s.centre[0] + delta[0], s.centre[1] + delta[1])
    jet = (s.jet[0] + delta[2], s.jet[1] + delta[3]) if fit_jet else s.jet
    out = s.replace(centre=centre, jet=jet)
    errs = np.sqrt(np.diag(cov))
    params = {"centre_x": centre[0], "centre_y": centre[1]}
    if fit_jet:
        params.update(jet_x=jet[0], jet_y=jet[1])
    return Calibration(out, {
        "parameters": params,
        "errors": dict(zip(names, map(float, errs))),
        "residuals": res,
        "chi2": chi2,
        "ndf": len(b) - len(names),
    })


_TUNABLE = ("t0", "field", "centre_x", "centre_y")


def _tuned(s: Spectrometer, names: Sequence[str], values: np.ndarray) -> Spectrometer:
    changes: Dict[str, Any] = {}
    centre = list(s.centre)
    for n, v in zip(names, values):
        if n == "t0":
            changes["t0"] = float(v)
        elif n == "field":
            s = s.with_fields_scaled(float(v))
        elif n == "centre_x":
            centre[0] = float(v)
        elif n == "centre_y":
            centre[1] = float(v)
    return s.replace(centre=tuple(centre), **changes)


def fine_tune(
    spectrometer: Spectrometer,
    first: Species,
    second: Species,
    hits_first: Tuple[_Array, _Array, _Array],
    hits_second: Tuple[_Array, _Array, _Array],
    *,
    ker: Optional[float] = None,
    vary: Optional[Sequence[str]] = None,
) -> Calibration:
    """t0, field and centre that make the momentum sum of a two-body break-up narrowest.

    Pairs of hits of a known break-up into `first` + `second` have a momentum
    sum of zero (up to the target's thermal spread). A least-squares fit of
    ``t0`` and the centre minimises the spread of the sum. The width of the
    sum alone cannot fix the field: a weaker field shrinks every momentum,
    the spread with them, and the fit would drift that way. With `ker` the
    field is therefore tied to the known kinetic-energy release: at every
    step of the fit it is the one for which the mean relative momentum of
    the pairs is that of `ker`. The fit starts from the given description.

    Parameters
    ----------
    spectrometer : Spectrometer
    first, second : Species
        The two fragments.
    hits_first, hits_second : tuple of three array-likes
        The hits ``(t, x, y)`` of the pairs: hit ``i`` of `first` belongs
        with hit ``i`` of `second`.
    ker : float, optional
        The known kinetic-energy release, eV.
    vary : sequence of str, optional
        Parameters to fit, among ``"t0"`` (ns), ``"field"`` (a factor on
        every field; only with `ker`), ``"centre_x"``, ``"centre_y"`` (mm).
        By default all of them with `ker`, all but the field without.

    Returns
    -------
    Calibration
        ``quality``: ``parameters``, ``errors`` (from the fit's Jacobian and
        its residual variance; the field's from the spread of the relative
        momentum), ``width_before`` and ``width_after`` (rms momentum sum per
        axis, a.u.), ``ker_mean`` (eV), ``pairs`` used, ``residuals``,
        ``success`` and ``message`` of the optimiser.
    """
    from scipy.optimize import least_squares

    s = _spectrometer_of(spectrometer)
    a, b = _species_of(first, "first"), _species_of(second, "second")
    if vary is None:
        vary = _TUNABLE if ker is not None else tuple(v for v in _TUNABLE if v != "field")
    vary = list(vary)
    for v in vary:
        if v not in _TUNABLE:
            raise ValueError(f"vary: unknown parameter {v!r} (choose from {', '.join(_TUNABLE)})")
    if "field" in vary and ker is None:
        raise ValueError("vary: the field needs a known ker (the momentum-sum width alone favours weaker fields)")
    free = [v for v in vary if v != "field"]
    tie_field = "field" in vary
    t1, x1, y1 = _broadcast(("hits_first t", "hits_first x", "hits_first y"), hits_first)
    t2, x2, y2 = _broadcast(("hits_second t", "hits_second x", "hits_second y"), hits_second)
    if len(t1) != len(t2):
        raise ValueError(f"hits_second: {len(t2)} hits for {len(t1)} of hits_first")
    if ker is not None and not _number(ker, "ker") > 0:
        raise ValueError("ker: must be positive")
    mu = a.mass * b.mass / (a.mass + b.mass) * _U["dalton_me"]
    p_known = math.sqrt(2 * mu * ker / _U["hartree_ev"]) if ker is not None else 0.0
    start = {"t0": s.t0, "centre_x": s.centre[0], "centre_y": s.centre[1]}
    x0 = np.array([start[v] for v in free])
    scales = {"t0": 1.0, "centre_x": 0.1, "centre_y": 0.1}

    def evaluate(values: np.ndarray, factor: float) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        d = _tuned(s, free, values).with_fields_scaled(factor)
        h1 = hypotheses(d, a, t1, x1, y1)
        h2 = hypotheses(d, b, t2, x2, y2)
        ok = (h1.status == OK) & (h2.status == OK)
        psum = np.stack([h1.pz + h2.pz, h1.px + h2.px, h1.py + h2.py])
        prel = np.stack([(b.mass * p1 - a.mass * p2) / (a.mass + b.mass)
                         for p1, p2 in ((h1.pz, h2.pz), (h1.px, h2.px), (h1.py, h2.py))])
        return psum, np.sqrt((prel**2).sum(axis=0)), ok

    base_ok = evaluate(x0, 1.0)[2]
    if base_ok.sum() < len(vary) + 1:
        raise ValueError("hits: too few pairs with both hypotheses under the starting description")
    state = {"factor": 1.0}

    def factor_for(values: np.ndarray) -> float:
        """The field factor whose mean relative momentum is that of `ker` (secant steps)."""
        if not tie_field:
            return 1.0

        def g(f: float) -> float:
            _, prel, ok = evaluate(values, f)
            use = ok & base_ok
            return float(prel[use].mean()) - p_known if use.any() else math.nan

        f0 = state["factor"]
        f1 = f0 * (1 + 1e-3)
        g0, g1 = g(f0), g(f1)
        for _ in range(50):
            if not (math.isfinite(g0) and math.isfinite(g1)) or g1 == g0:
                break
            f2 = f1 - g1 * (f1 - f0) / (g1 - g0)
            if not (f2 > 0):
                f2 = 0.5 * f1
            f0, g0, f1 = f1, g1, f2
            g1 = g(f1)
            if abs(f1 - f0) <= 1e-13 * abs(f1):
                break
        state["factor"] = f1
        return f1

    def residuals(values: np.ndarray) -> np.ndarray:
        psum, prel, ok = evaluate(values, factor_for(values))
        use = ok & base_ok
        r = np.where(use, psum, 0.0).ravel()
        if ker is not None and not tie_field:
            n = max(int(use.sum()), 1)
            r = np.append(r, math.sqrt(n) * (prel[use].mean() - p_known) if use.any() else 1e6)
        return r

    before = evaluate(x0, 1.0)
    if free:
        fit = least_squares(residuals, x0, x_scale=np.array([scales[v] for v in free]), method="lm",
                            xtol=1e-12, ftol=1e-12)
        values, cost, jac, fun, success, message = fit.x, fit.cost, fit.jac, fit.fun, fit.success, fit.message
    else:
        fun = residuals(x0)
        values, cost, jac, success, message = x0, 0.5 * float(fun @ fun), np.zeros((len(fun), 0)), True, "nothing free"
    factor = factor_for(values)
    tuned = _tuned(s, free, values).with_fields_scaled(factor)
    after = evaluate(values, factor)
    use = after[2] & base_ok
    npairs = int(use.sum())
    dof = max(3 * npairs + (1 if ker is not None and not tie_field else 0) - len(free), 1)
    params = dict(zip(free, map(float, values)))
    errors: Dict[str, float] = {}
    if free:
        try:
            cov = np.linalg.inv(jac.T @ jac) * (2 * cost / dof)
            errors.update(zip(free, map(float, np.sqrt(np.diag(cov)))))
        except np.linalg.LinAlgError:
            errors.update((v, math.nan) for v in free)
    if tie_field:
        # The field's error from the statistical error of the mean relative momentum.
        prel = after[1][use]
        slope = (evaluate(values, factor * (1 + 1e-4))[1][use].mean() - prel.mean()) / (factor * 1e-4)
        params["field"] = factor
        errors["field"] = float(prel.std(ddof=1) / math.sqrt(npairs) / abs(slope)) if slope else math.nan

    def width(r: Tuple[np.ndarray, np.ndarray, np.ndarray]) -> np.ndarray:
        u = r[2] & base_ok
        return np.sqrt((r[0][:, u] ** 2).mean(axis=1))

    h1 = hypotheses(tuned, a, t1, x1, y1)
    h2 = hypotheses(tuned, b, t2, x2, y2)
    both = (h1.status == OK) & (h2.status == OK)
    return Calibration(tuned, {
        "parameters": {v: params[v] for v in vary},
        "errors": {v: errors[v] for v in vary},
        "width_before": width(before),
        "width_after": width(after),
        "ker_mean": float((h1.ke + h2.ke)[both].mean()) if both.any() else math.nan,
        "pairs": npairs,
        "residuals": fun,
        "success": bool(success),
        "message": str(message),
    })


def calibrate_cyclotron(
    spectrometer: Spectrometer, node_times: Sequence[float], orders: Optional[Sequence[int]] = None,
    sigma: Optional[Sequence[float]] = None,
) -> Calibration:
    """Magnetic field and time zero from the times of the cyclotron nodes of electrons.

    Electrons return to the axis (the image radius collapses) at the times
    ``t0 + n * T`` with ``T`` the electron cyclotron period (357.2 ns / B[G]);
    a straight-line fit of the node times against ``n`` gives ``T`` and
    ``t0``. The sign of the field is kept.

    Parameters
    ----------
    spectrometer : Spectrometer
    node_times : sequence of float
        Measured times of the nodes, ns (at least two).
    orders : sequence of int, optional
        The node numbers n (>= 1); by default 1, 2, 3, ... in the given order.
    sigma : sequence of float, optional
        Uncertainties of the node times, ns.

    Returns
    -------
    Calibration
        ``quality``: ``parameters`` and ``errors`` of ``t0`` (ns),
        ``period`` (ns) and ``magnetic_field`` (gauss); ``residuals``, ``chi2``, ``ndf``.
    """
    s = _spectrometer_of(spectrometer)
    times = np.array([_number(t, f"node_times[{i}]") for i, t in enumerate(node_times)])
    if len(times) < 2:
        raise ValueError("node_times: at least two nodes are needed")
    if orders is None:
        n = np.arange(1, len(times) + 1, dtype=np.float64)
    else:
        n = np.array([_number(o, f"orders[{i}]") for i, o in enumerate(orders)])
        if len(n) != len(times) or np.any(n < 1) or np.any(n != np.round(n)):
            raise ValueError("orders: one integer >= 1 per node time")
        if np.ptp(n) == 0:
            raise ValueError("orders: at least two different nodes are needed")
    sig = None if sigma is None else np.array([_number(v, f"sigma[{i}]") for i, v in enumerate(sigma)])
    params, cov, chi2, ndf = _linear_fit(n, times, sig)
    t0, period = float(params[0]), float(params[1])
    if not period > 0:
        raise ValueError(f"node_times: the fitted period is not positive ({period} ns)")
    b = math.copysign(cyclotron_period(1.0) / period, s.magnetic_field if s.magnetic_field else 1.0)
    errs = np.sqrt(np.diag(cov))
    return Calibration(s.replace(magnetic_field=b, t0=t0), {
        "parameters": {"t0": t0, "period": period, "magnetic_field": b},
        "errors": {"t0": float(errs[0]), "period": float(errs[1]), "magnetic_field": float(abs(b) * errs[1] / period)},
        "residuals": times - (t0 + period * n),
        "chi2": chi2,
        "ndf": ndf,
    })
