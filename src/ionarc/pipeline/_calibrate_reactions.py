"""Calibration of the electron side against the ion side from momentum conservation."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Dict, Optional

import numpy as np

from ._reactions import ReactionRun

_NAMES = ("t0", "magnetic_field", "centre_x", "centre_y")


@dataclass(frozen=True)
class SideCalibration:
    """What :func:`calibrate_electron_side` found.

    Attributes
    ----------
    run : ReactionRun
        The description with the electron detector's ``t0`` (ns) and
        ``centre`` (mm) and the run's ``magnetic_field`` (gauss) fitted.
    values, errors : dict of str to float
        ``t0``, ``magnetic_field``, ``centre_x``, ``centre_y`` and their
        standard errors (from the curvature of the fit, scaled by its residual).
    width_before, width_after : float
        Median length of p_ion + p_e (a.u.) over the rows used, before and after.
    rows : int
        Coincidences used.
    """

    run: ReactionRun
    values: Dict[str, float]
    errors: Dict[str, float]
    width_before: float
    width_after: float
    rows: int


def calibrate_electron_side(run: ReactionRun, table: Any, reaction: str, *,
                            max_sum: Optional[float] = None) -> SideCalibration:
    """Fit the electron side's t0, magnetic field and image centre so that p_ion + p_e ≈ 0.

    Least squares (robust, ``soft_l1``) of the three components of the
    momentum sum of a single-ionisation channel (one ion and one electron,
    e.g. He⁺ + e⁻), the electron's momenta recomputed from its hit for
    every trial; the ion's are kept.

    Parameters
    ----------
    run : ReactionRun
    table : pyarrow.Table or RecordBatch
        The channel's coincidence table (:func:`reaction_schema`), from a run
        with a wide ``max_sum`` so that a miscalibration does not cut rows.
    reaction : str
        The channel: two particles, an ion and an electron on different detectors.
    max_sum : float, optional
        Use only rows whose momentum sum is below this (a.u.) before the fit.

    Returns
    -------
    SideCalibration

    Raises
    ------
    ValueError
        The channel is not one ion and one electron, or too few rows.
    """
    from scipy.optimize import least_squares  # type: ignore[import-untyped,unused-ignore]

    from .. import spectrometer
    from ._coincidences import _reaction_named

    r = _reaction_named(run, reaction)
    if len(r.particles) != 2:
        raise ValueError(f"reaction {reaction!r}: expected one ion and one electron, got {len(r.particles)} particles")
    owners = [run.species_of(p) for p in r.particles]
    charges = [sp.charge for _, sp in owners]
    if not (min(charges) < 0 < max(charges)):
        raise ValueError(f"reaction {reaction!r}: expected one ion and one electron")
    ie, ii = (0, 1) if charges[0] < 0 else (1, 0)
    det, electron = owners[ie]
    side = run.detectors[det]
    col = {k: np.asarray(table.column(k).to_numpy(zero_copy_only=False), dtype=np.float64)
           for k in table.schema.names if k.startswith(("p1_", "p2_", "psum"))}
    keep = np.ones(len(col["psum"]), dtype=bool)
    if max_sum is not None:
        keep &= col["psum"] < max_sum
    if keep.sum() < 10:
        raise ValueError(f"reaction {reaction!r}: {int(keep.sum())} rows, too few for the fit")
    pe = f"p{ie + 1}_"
    pi = f"p{ii + 1}_"
    t, x, y = col[pe + "t"][keep], col[pe + "x"][keep], col[pe + "y"][keep]
    ion = np.column_stack([col[pi + "pz"][keep], col[pi + "px"][keep], col[pi + "py"][keep]])
    d = float(side.direction)
    s0 = side.spectrometer
    start = np.array([s0.t0, run.magnetic_field, s0.centre[0], s0.centre[1] * d])

    def residuals(v: np.ndarray) -> np.ndarray:
        s = s0.replace(t0=float(v[0]), magnetic_field=float(v[1]) * d, centre=(float(v[2]), float(v[3]) * d))
        h = spectrometer.hypotheses(s, electron, t, x, y * d, threads=1)
        p = np.column_stack([np.asarray(h.pz) * d, np.asarray(h.px), np.asarray(h.py) * d])
        return np.nan_to_num(ion + p, nan=3.0).ravel()

    before = float(np.median(np.linalg.norm(residuals(start).reshape(-1, 3), axis=1)))
    fit = least_squares(residuals, start, loss="soft_l1", f_scale=0.2, x_scale=[1.0, 0.05, 0.5, 0.5])
    after = float(np.median(np.linalg.norm(fit.fun.reshape(-1, 3), axis=1)))
    m, n = fit.fun.size, len(start)
    jtj = fit.jac.T @ fit.jac
    try:
        cov = np.linalg.inv(jtj) * (2 * fit.cost / max(m - n, 1))
        err = np.sqrt(np.clip(np.diag(cov), 0, None))
    except np.linalg.LinAlgError:
        err = np.full(n, math.nan)
    v = fit.x
    desc = run.to_dict()
    desc["magnetic_field"] = float(v[1])
    desc["detectors"][det]["t0"] = float(v[0])
    desc["detectors"][det]["centre"] = [float(v[2]), float(v[3])]
    new = ReactionRun.from_dict(desc)
    return SideCalibration(new, dict(zip(_NAMES, map(float, v))), dict(zip(_NAMES, map(float, err))), before, after,
                           int(keep.sum()))
