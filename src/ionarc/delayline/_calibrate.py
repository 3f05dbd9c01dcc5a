"""Calibration of a delay-line detector from its time sums and positions."""

from __future__ import annotations

import dataclasses
import math
from dataclasses import dataclass, field
from typing import Any, Dict, Mapping, Optional, Tuple, Union

import numpy as np

from ionarc import _delayline

from ._description import Detector, Layer, TimeSumTable, _FloatArray
from ._reconstruct import _Channel, _channels, reconstruct

# --------------------------------------------------------------- calibration


def time_sums(detector: Detector, channels: Mapping[str, _Channel]) -> Dict[str, Tuple[_FloatArray, _FloatArray]]:
    """Layer coordinate and time sum of every MCP pulse, per layer: the diagnostic picture.

    For each MCP pulse (all events, in order) and layer: where each end of the
    layer has exactly one pulse in its window, the coordinate
    ``f/2 (t1 - t2) + offset`` (mm) and the time sum ``t1 + t2 - 2 t_mcp``
    (ns); NaN where not. Plotted against each other they show whether the
    time sum is flat over the layer (and not mirrored: swapped ends); the
    coordinates of the three layers of a hexagonal anode give ``u - v + w``.

    Returns
    -------
    dict
        Layer name to a pair of float64 arrays, coordinate and time sum, one
        entry per MCP pulse.
    """
    if not isinstance(detector, Detector):
        raise TypeError(f"detector: expected a Detector, got {type(detector).__name__}")
    flat = _channels(detector, channels)
    _, ends = _delayline.sample(*detector._native(), flat, list(detector.channels))
    out = {}
    for i, (n, L) in enumerate(detector.layers.items()):
        d1, d2 = ends[2 * i], ends[2 * i + 1]
        out[n] = (L.scale / 2 * (d1 - d2) + L.offset, d1 + d2)
    return out


@dataclass
class CalibrationReport:
    """What :func:`calibrate` found.

    Attributes
    ----------
    pulses : int
        MCP pulses looked at.
    layers : dict
        Per layer: ``time_sum`` and ``time_sum_error`` (ns, the error of the
        mean), ``time_sum_rms`` (ns), ``used`` (pulse pairs),
        ``end1_window``, ``end2_window`` (ns), ``scale`` and ``scale_error``
        (mm/ns), ``offset`` and ``offset_error`` (mm).
    centre, centre_error : (float, float)
        Image centre and its error, mm (the centre kept: its error 0).
    centre_method : str
        How the centre was found: ``"kept"`` (the description's),
        ``"edge"`` (a disc fitted to the image's edge) or ``"mean"`` (the
        mean position of the complete hits).
    hex_residual_rms : float or None
        RMS of ``u - v + w`` after the fit, mm (hexagonal only).
    hits : int
        Complete hits used for the centre.
    """

    pulses: int = 0
    layers: Dict[str, Dict[str, Any]] = field(default_factory=dict)
    centre: Tuple[float, float] = (0.0, 0.0)
    centre_error: Tuple[float, float] = (0.0, 0.0)
    hex_residual_rms: Optional[float] = None
    hits: int = 0
    centre_method: str = "kept"


def _robust_centre(s: np.ndarray, cut: float = 4.0) -> Tuple[float, float, int]:
    """Mean and RMS of the core of a peak: iterated cuts at `cut` RMS around the median."""
    med = float(np.median(s))
    rms = 1.4826 * float(np.median(np.abs(s - med))) or float(np.std(s)) or 1e-9
    mean = med
    for _ in range(5):
        core = s[np.abs(s - mean) <= cut * rms]
        if len(core) < 2:
            break
        mean, rms = float(np.mean(core)), max(float(np.std(core)), 1e-12)
    return mean, rms, int(np.count_nonzero(np.abs(s - mean) <= cut * rms))


def calibrate(detector: Detector, channels: Mapping[str, _Channel], *, half_width_rms: float = 5.0,
              window_margin: float = 2.0, fit_scales: bool = True, tables: bool = False, table_bins: int = 16,
              centre: Union[bool, str] = "keep") -> Tuple[Detector, CalibrationReport]:
    """Calibrate a detector from its own data.

    Starting from a rough description whose end windows and time-sum windows
    are wide enough to hold the true ones:

    1. per layer, the MCP pulses where each end has exactly one pulse in its
       window give the time-sum distribution: its centre (mean of the core,
       cut at 4 RMS around the median, iterated) becomes ``time_sum``, and
       ``half_width_rms`` times its RMS the ``time_sum_half_width``;
    2. each end window becomes the range between the 0.05% and 99.95%
       quantiles of the end-minus-MCP times of the pairs inside the new time
       sum window, widened by ``window_margin`` ns on either side;
    3. hexagonal anode, ``fit_scales``: the scale factors of v and w and the w
       offset by linear least squares on ``u - v + w = 0`` with the u scale
       kept (a closed-form fit; pairs beyond 5 RMS of the first fit's
       residual are dropped and the fit made once more);
    4. ``tables``: a time-sum table per layer, the median deviation from the
       centre in ``table_bins`` bins over the MCP diameter;
    5. ``centre``: ``"keep"`` (default, or False) keeps the description's
       image centre; ``"edge"`` (or True) fits a disc to the edge of the
       image of the complete hits, in detector coordinates: in each of 180
       directions the third-largest projection of the positions is the
       centre's projection plus a constant, solved for the centre by least
       squares (right for any image that reaches the MCP edge all round,
       whatever fills it); ``"mean"`` takes their mean position (right only
       for an image symmetric about its centre). The rotation is kept.

    Returns
    -------
    (Detector, CalibrationReport)
        The calibrated description and what was found, with errors.

    Raises
    ------
    ValueError
        Too few clean pulses on a layer to calibrate it.
    """
    if not isinstance(detector, Detector):
        raise TypeError(f"detector: expected a Detector, got {type(detector).__name__}")
    flat = _channels(detector, channels)
    tm, ends = _delayline.sample(*detector._native(), flat, list(detector.channels))
    report = CalibrationReport(pulses=len(tm))
    names = list(detector.layers)
    new_layers: Dict[str, Layer] = {}
    diffs: Dict[str, np.ndarray] = {}
    for i, n in enumerate(names):
        L = detector.layers[n]
        d1, d2 = ends[2 * i], ends[2 * i + 1]
        ok = np.isfinite(d1) & np.isfinite(d2)
        if np.count_nonzero(ok) < 20:
            raise ValueError(f"layer {n}: {np.count_nonzero(ok)} clean pulse pairs, too few to calibrate")
        s = d1[ok] + d2[ok]
        if L.time_sum_table is not None:
            s = s - L.time_sum_table(L.scale / 2 * (d1[ok] - d2[ok]) + L.offset)
        centre_s, rms, used = _robust_centre(s)
        half = half_width_rms * rms
        inside = np.zeros_like(ok)
        inside[ok] = np.abs(s - centre_s) <= half
        q = (0.0005, 0.9995)
        q1 = np.quantile(d1[inside], q)
        q2 = np.quantile(d2[inside], q)
        w1 = (float(q1[0]) - window_margin, float(q1[1]) + window_margin)
        w2 = (float(q2[0]) - window_margin, float(q2[1]) + window_margin)
        diffs[n] = np.where(inside, d1 - d2, np.nan)
        new_layers[n] = dataclasses.replace(L, time_sum=centre_s, time_sum_half_width=half, end1_window=w1,
                                            end2_window=w2)
        report.layers[n] = {"time_sum": centre_s, "time_sum_error": rms / math.sqrt(max(used, 1)),
                            "time_sum_rms": rms, "used": used, "end1_window": w1, "end2_window": w2,
                            "scale": L.scale, "scale_error": 0.0, "offset": L.offset, "offset_error": 0.0}
    if detector.kind == "hex" and fit_scales:
        du, dv, dw = diffs["u"], diffs["v"], diffs["w"]
        ok = np.isfinite(du) & np.isfinite(dv) & np.isfinite(dw)
        if np.count_nonzero(ok) < 20:
            raise ValueError(f"hexagonal fit: {np.count_nonzero(ok)} pulses with all three layers clean, too few")
        fu, ou = new_layers["u"].scale, new_layers["u"].offset
        # u - v + w = 0 with u = fu/2 du + ou, v = fv/2 dv + ov, w = fw/2 dw + ow:
        # fv * dv/2 - fw * dw/2 - ow = fu/2 du + ou - ov.
        ov = new_layers["v"].offset
        A = np.stack([dv[ok] / 2, -dw[ok] / 2, -np.ones(np.count_nonzero(ok))], axis=1)
        b = fu / 2 * du[ok] + ou - ov
        keep = np.ones(len(b), dtype=bool)
        for _ in range(2):
            sol, *_ = np.linalg.lstsq(A[keep], b[keep], rcond=None)
            res = A @ sol - b
            sigma = float(np.std(res[keep]))
            keep = np.abs(res) <= 5 * sigma + 1e-12
        sol, *_ = np.linalg.lstsq(A[keep], b[keep], rcond=None)
        res = (A @ sol - b)[keep]
        var = float(np.sum(res**2)) / max(len(res) - 3, 1)
        cov = var * np.linalg.inv(A[keep].T @ A[keep])
        fv, fw, ow = (float(v) for v in sol)
        errs = np.sqrt(np.diag(cov))
        if fv <= 0 or fw <= 0:
            raise ValueError(f"hexagonal fit: scale factors v {fv:.4g}, w {fw:.4g} not positive (swapped ends?)")
        new_layers["v"] = dataclasses.replace(new_layers["v"], scale=fv)
        new_layers["w"] = dataclasses.replace(new_layers["w"], scale=fw, offset=ow)
        report.layers["v"].update(scale=fv, scale_error=float(errs[0]))
        report.layers["w"].update(scale=fw, scale_error=float(errs[1]), offset=ow, offset_error=float(errs[2]))
        report.hex_residual_rms = math.sqrt(float(np.mean(res**2)))
    if tables:
        r = detector.mcp_radius + math.hypot(*detector.centre)
        edges = np.linspace(-r, r, table_bins + 1)
        mids = 0.5 * (edges[1:] + edges[:-1])
        for i, n in enumerate(names):
            L = new_layers[n]
            d1, d2 = ends[2 * i], ends[2 * i + 1]
            ok = np.isfinite(d1) & np.isfinite(d2)
            c = L.scale / 2 * (d1[ok] - d2[ok]) + L.offset
            dev = d1[ok] + d2[ok] - L.time_sum
            near = np.abs(dev) <= L.time_sum_half_width * 2
            c, dev = c[near], dev[near]
            idx = np.clip(np.digitize(c, edges) - 1, 0, table_bins - 1)
            vals = np.array([float(np.median(dev[idx == k])) if np.count_nonzero(idx == k) >= 10 else np.nan
                             for k in range(table_bins)])
            if np.all(np.isnan(vals)):
                continue
            good = np.isfinite(vals)
            vals = np.interp(mids, mids[good], vals[good])
            table = TimeSumTable(float(mids[0]), float(mids[-1]), tuple(float(v) for v in vals))
            # The spread left after the table sets the window anew.
            rest, rms, used = _robust_centre(dev - table(c))
            new_layers[n] = dataclasses.replace(L, time_sum_table=table, time_sum=L.time_sum + rest,
                                                time_sum_half_width=half_width_rms * rms)
            report.layers[n].update(time_sum=L.time_sum + rest, time_sum_error=rms / math.sqrt(max(used, 1)),
                                    time_sum_rms=rms)
    out = dataclasses.replace(detector, layers=new_layers)
    method = {False: "keep", True: "edge"}.get(centre, centre) if isinstance(centre, bool) else centre
    if method not in ("keep", "edge", "mean"):
        raise ValueError(f"centre must be 'keep', 'edge' or 'mean' (or a bool), got {centre!r}")
    report.centre = detector.centre
    if method != "keep":
        probe = dataclasses.replace(out, centre=(0.0, 0.0), rotation=0.0, mcp_radius=out.mcp_radius * 2
                                    + math.hypot(*detector.centre), position_table=None)
        h = reconstruct(probe, channels, output="numpy")
        good = h.flag == 0
        if np.count_nonzero(good) < (64 if method == "edge" else 2):
            raise ValueError(f"calibrate: {np.count_nonzero(good)} complete hits are too few to find the centre")
        x, y = h.x[good], h.y[good]
        count = len(x)
        if method == "edge":
            cx, cy, ex, ey = _disc_centre(x, y)
        else:
            cx, cy = float(np.mean(x)), float(np.mean(y))
            ex, ey = float(np.std(x)) / math.sqrt(count), float(np.std(y)) / math.sqrt(count)
        report.centre = (cx, cy)
        report.centre_error = (ex, ey)
        report.centre_method = method
        report.hits = count
        out = dataclasses.replace(out, centre=(cx, cy))
    return out, report


def _disc_centre(x: np.ndarray, y: np.ndarray, directions: int = 180) -> Tuple[float, float, float, float]:
    """Centre (and its errors) of the disc whose edge the points reach.

    The projection of a disc of centre c and radius R on a unit vector n
    reaches c.n + R; the third-largest projection (a stray point or two
    outside the disc moves nothing) stands for that edge less a constant
    that is the same in every direction. A least-squares fit of c.n + R over
    the directions gives c; the residuals give its error.
    """
    th = np.linspace(0.0, 2 * np.pi, directions, endpoint=False)
    k = min(3, len(x))
    edge = np.empty(directions)
    for i, a in enumerate(th):
        p = x * math.cos(a) + y * math.sin(a)
        edge[i] = np.partition(p, len(p) - k)[len(p) - k]
    A = np.stack([np.cos(th), np.sin(th), np.ones(directions)], 1)
    sol, *_ = np.linalg.lstsq(A, edge, rcond=None)
    resid = edge - A @ sol
    # neighbouring directions share their extreme points: about one in six is independent
    sigma = float(np.sqrt(np.mean(resid**2))) * math.sqrt(2.0 * 6.0 / directions)
    return float(sol[0]), float(sol[1]), sigma, sigma




