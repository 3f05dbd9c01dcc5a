"""The physical constants of the unit conversions: CODATA 2022, in full.

The conversions between the user's units and atomic units happen in the
native code; the constants it uses are exported here as it holds them, with
two SI values beside them for comparisons with tools that work in SI.
"""

# mypy: ignore-errors
# (users type-check against the package's stub, __init__.pyi, not this part)

from __future__ import annotations

from .. import _spectrometer

_U = _spectrometer.UNITS

#: Atomic unit of length (the Bohr radius) in mm: 5.29177210544e-8 (CODATA 2022).
BOHR_MM: float = _U["bohr_mm"]
#: Atomic unit of time in ns: 2.4188843265864e-8 (CODATA 2022).
AU_TIME_NS: float = _U["time_ns"]
#: Electron mass in u: 5.485799090441e-4 (CODATA 2022).
ELECTRON_MASS: float = _U["electron_mass_u"]
#: The dalton (1 u) in electron masses (the atomic unit of mass): 1822.88848627814, 1 / :data:`ELECTRON_MASS`.
DALTON_ME: float = _U["dalton_me"]
#: Hartree energy in eV: 27.211386245981 (CODATA 2022).
HARTREE_EV: float = _U["hartree_ev"]
#: Atomic unit of electric field in V/cm: 5.14220675112e9 (CODATA 2022).
AU_FIELD_V_PER_CM: float = _U["field_v_per_cm"]
#: Atomic unit of magnetic flux density in gauss: 2.35051757077e9 (CODATA 2022).
AU_MAGNETIC_FIELD_GAUSS: float = _U["b_gauss"]
#: Atomic unit of velocity in mm/µs (= km/s): 2187.69126216 (CODATA 2022).
AU_VELOCITY_MM_PER_US: float = _U["velocity_mm_per_us"]
#: Atomic unit of momentum in kg m/s: 1.99285191545e-24 (CODATA 2022), for comparisons in SI.
AU_MOMENTUM_KG_M_PER_S: float = 1.99285191545e-24
#: The dalton (1 u) in kg: 1.66053906892e-27 (CODATA 2022), for comparisons in SI.
DALTON_KG: float = 1.66053906892e-27
