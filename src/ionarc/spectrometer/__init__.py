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
units, energies eV. The conversions to and from atomic units use CODATA 2022,
whose constants are exported in full: :data:`BOHR_MM`, :data:`AU_TIME_NS`,
:data:`ELECTRON_MASS`, :data:`DALTON_ME`, :data:`HARTREE_EV`,
:data:`AU_FIELD_V_PER_CM`, :data:`AU_MAGNETIC_FIELD_GAUSS` and
:data:`AU_VELOCITY_MM_PER_US`, and for comparisons in SI
:data:`AU_MOMENTUM_KG_M_PER_S` and :data:`DALTON_KG`.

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

# mypy: ignore-errors
# (users type-check against the package's stub, __init__.pyi, not this part)

from __future__ import annotations

from ._constants import (  # noqa: F401
    AU_FIELD_V_PER_CM,
    AU_MAGNETIC_FIELD_GAUSS,
    AU_MOMENTUM_KG_M_PER_S,
    AU_TIME_NS,
    AU_VELOCITY_MM_PER_US,
    BOHR_MM,
    DALTON_KG,
    DALTON_ME,
    ELECTRON_MASS,
    HARTREE_EV,
)
from ._description import (  # noqa: F401
    INVALID,
    NODE,
    NO_SOLUTION,
    OK,
    OUTSIDE,
    Region,
    STATUS_NAMES,
    Species,
    Spectrometer,
    _ArrowLike,
    _species_from,
    _species_tuple,
    _spectrometer_of,
    dumps,
    load,
    loads,
)
from ._momenta import (  # noqa: F401
    Hypothesis,
    attach,
    attach_dicts,
    combination_values,
    cyclotron_period,
    forward,
    hypotheses,
    ker,
    momentum_sum,
    two_body_momenta,
)
from ._calibrate import (  # noqa: F401
    Calibration,
    calibrate_cyclotron,
    calibrate_image,
    calibrate_tof,
    fine_tune,
)

__all__ = [
    "Region",
    "Spectrometer",
    "Species",
    "ELECTRON_MASS",
    "BOHR_MM",
    "AU_TIME_NS",
    "DALTON_ME",
    "HARTREE_EV",
    "AU_FIELD_V_PER_CM",
    "AU_MAGNETIC_FIELD_GAUSS",
    "AU_VELOCITY_MM_PER_US",
    "AU_MOMENTUM_KG_M_PER_S",
    "DALTON_KG",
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
