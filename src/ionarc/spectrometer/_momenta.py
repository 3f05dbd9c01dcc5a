"""Momenta from hits: the forward and inverse maps, attaching hypotheses, combination values."""

# mypy: ignore-errors
# (users type-check against the package's stub, __init__.pyi, not this part)

from __future__ import annotations

import math
import sys
from typing import Any, Dict, List, Literal, NamedTuple, Optional, Sequence, Tuple, Union, overload

import numpy as np
import pyarrow as pa

from .. import _spectrometer, columnar

if sys.version_info >= (3, 11):
    pass
else:  # pragma: no cover - Python 3.10
    pass


from .._internal.threads import thread_count
from ._description import (
    _U,
    ELECTRON_MASS,
    STATUS_NAMES,
    Species,
    Spectrometer,
    _Array,
    _ArrowLike,
    _broadcast,
    _doubles,
    _number,
    _species_of,
    _species_tuple,
    _spectrometer_of,
)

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
    t, x, y = _spectrometer.forward(s._native(), sp._native(), a, b, c, thread_count(threads))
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
    pz, px, py, ke, status = _spectrometer.invert(s._native(), sp._native(), a, b, c, thread_count(threads))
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
        columnar._event_levels(chunks), s._native(), [x._native() for x in sps], thread_count(threads)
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




