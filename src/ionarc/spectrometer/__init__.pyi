# Type information for ionarc.spectrometer (the documentation is in the module).
# pyarrow ships no type information, so its arrays appear as Any.
import os
from dataclasses import dataclass
from typing import Any, Dict, List, Literal, Mapping, NamedTuple, Optional, Sequence, Tuple, Union, overload

import numpy as np
import numpy.typing as npt

_ArrayLike = npt.ArrayLike
_ArrowLike = Any
_F64 = npt.NDArray[np.float64]
_Column = Any  # pyarrow Array or ChunkedArray of list<HIT>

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

ELECTRON_MASS: float
BOHR_MM: float
AU_TIME_NS: float
DALTON_ME: float
HARTREE_EV: float
AU_FIELD_V_PER_CM: float
AU_MAGNETIC_FIELD_GAUSS: float
AU_VELOCITY_MM_PER_US: float
AU_MOMENTUM_KG_M_PER_S: float
DALTON_KG: float
OK: int
OUTSIDE: int
NO_SOLUTION: int
NODE: int
INVALID: int
STATUS_NAMES: Tuple[str, ...]

@dataclass(frozen=True)
class Region:
    length: float
    field: float = ...
    def __post_init__(self) -> None: ...
    @classmethod
    def from_voltage(cls, length: float, voltage: float) -> Region: ...
    @property
    def voltage(self) -> float: ...

@dataclass(frozen=True)
class Species:
    name: str
    mass: float
    charge: float
    window: Optional[Tuple[float, float]] = ...
    max_radius: Optional[float] = ...
    def __post_init__(self) -> None: ...
    @classmethod
    def electron(
        cls, name: str = ..., window: Optional[Tuple[float, float]] = ..., max_radius: Optional[float] = ...
    ) -> Species: ...
    @classmethod
    def from_dict(cls, d: Mapping[str, Any]) -> Species: ...
    def to_dict(self) -> Dict[str, Any]: ...

@dataclass(frozen=True)
class Spectrometer:
    regions: Tuple[Region, ...]
    magnetic_field: float = ...
    node_cut: float = ...
    t0: float = ...
    centre: Tuple[float, float] = ...
    rotation: float = ...
    jet: Tuple[float, float] = ...
    shift: Tuple[float, float, float] = ...
    scale: Tuple[float, float, float] = ...
    def __post_init__(self) -> None: ...
    @classmethod
    def from_dict(cls, d: Mapping[str, Any]) -> Spectrometer: ...
    def to_dict(self) -> Dict[str, Any]: ...
    def replace(self, **changes: Any) -> Spectrometer: ...
    def with_fields_scaled(self, factor: float) -> Spectrometer: ...

class Hypothesis(NamedTuple):
    pz: _F64
    px: _F64
    py: _F64
    ke: _F64
    status: npt.NDArray[np.uint8]

class Calibration(NamedTuple):
    spectrometer: Spectrometer
    quality: Dict[str, Any]

def loads(text: str) -> Tuple[Spectrometer, Tuple[Species, ...]]: ...
def load(path: Union[str, os.PathLike[str]]) -> Tuple[Spectrometer, Tuple[Species, ...]]: ...
def dumps(spectrometer: Spectrometer, species: Sequence[Species] = ...) -> str: ...
def forward(
    spectrometer: Spectrometer, species: Species, pz: _ArrayLike, px: _ArrayLike = ..., py: _ArrayLike = ..., *,
    threads: Optional[int] = ...,
) -> Tuple[_F64, _F64, _F64]: ...
def hypotheses(
    spectrometer: Spectrometer, species: Species, t: _ArrayLike, x: _ArrayLike, y: _ArrayLike, *, threads: Optional[int] = ...
) -> Hypothesis: ...
def cyclotron_period(magnetic_field: float, mass: float = ..., charge: float = ...) -> float: ...
def two_body_momenta(
    first: Species, second: Species, ker: Union[float, _ArrayLike], n: int, *,
    seed: Union[None, int, np.random.Generator] = ..., thermal: float = ...,
) -> Tuple[_F64, _F64]: ...
@overload
def attach(
    events: _ArrowLike, spectrometer: Spectrometer, species: Any, *, threads: Optional[int] = ...,
    return_counts: Literal[False] = ...,
) -> _Column: ...
@overload
def attach(
    events: _ArrowLike, spectrometer: Spectrometer, species: Any, *, threads: Optional[int] = ...,
    return_counts: Literal[True],
) -> Tuple[_Column, Dict[str, Dict[str, int]]]: ...
def attach_dicts(events: Sequence[Sequence[dict]], spectrometer: Spectrometer, species: Any) -> List[List[dict]]: ...
def combination_values(combined: _ArrowLike, key: Optional[str] = ...) -> Dict[str, np.ndarray]: ...
def momentum_sum(combined: _ArrowLike, key: Optional[str] = ...) -> np.ndarray: ...
def ker(combined: _ArrowLike, key: Optional[str] = ...) -> np.ndarray: ...
def calibrate_tof(
    spectrometer: Spectrometer, peaks: Sequence[Tuple[Any, float]], sigma: Optional[Sequence[float]] = ...
) -> Calibration: ...
def calibrate_image(
    spectrometer: Spectrometer, groups: Sequence[Tuple[Species, _ArrayLike, _ArrayLike, _ArrayLike]], *,
    fit_jet: Optional[bool] = ...,
) -> Calibration: ...
def fine_tune(
    spectrometer: Spectrometer,
    first: Species,
    second: Species,
    hits_first: Tuple[_ArrayLike, _ArrayLike, _ArrayLike],
    hits_second: Tuple[_ArrayLike, _ArrayLike, _ArrayLike],
    *,
    ker: Optional[float] = ...,
    vary: Optional[Sequence[str]] = ...,
) -> Calibration: ...
def calibrate_cyclotron(
    spectrometer: Spectrometer, node_times: Sequence[float], orders: Optional[Sequence[int]] = ...,
    sigma: Optional[Sequence[float]] = ...,
) -> Calibration: ...
