"""Calibration of a spectrometer description from measured hits."""

# mypy: ignore-errors
# (users type-check against the package's stub, __init__.pyi, not this part)

from __future__ import annotations

import math
import sys
from typing import Any, Dict, NamedTuple, Optional, Sequence, Tuple

import numpy as np

if sys.version_info >= (3, 11):
    pass
else:  # pragma: no cover - Python 3.10
    pass


from ._description import (
    _U,
    OK,
    Species,
    Spectrometer,
    _Array,
    _broadcast,
    _number,
    _numbers,
    _species_of,
    _spectrometer_of,
)
from ._momenta import cyclotron_period, forward, hypotheses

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


