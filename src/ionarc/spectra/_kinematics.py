"""Quantities of a break-up for spectra: angles, Newton diagram, Dalitz plot.

Momenta are arrays of shape (n, 3) in ionarc's component order (pz, px, py),
a.u.; energies in eV. Every function works on whole columns (numpy), and
gives NaN where the quantity is undefined (a zero momentum, a zero energy
sum), which :func:`~ionarc.spectra.fill` then counts in its ``nan`` tally.
"""

from __future__ import annotations

from typing import Any, Dict, Optional, Tuple

import boost_histogram as bh
import numpy as np

from ._histograms import AxesLike, GateLike
from ._fill import fill


def _vectors(p: Any, name: str) -> np.ndarray:
    a = np.asarray(p, dtype=np.float64)
    if a.ndim == 1 and a.shape == (3,):
        a = a[None, :]
    if a.ndim != 2 or a.shape[1] != 3:
        raise ValueError(f"{name}: expected momenta of shape (n, 3) (pz, px, py), got {a.shape}")
    return a


def _norm(a: np.ndarray) -> np.ndarray:
    return np.sqrt(np.einsum("ij,ij->i", a, a))


def cos_theta(p: Any, axis: Any) -> np.ndarray:
    """cos θ between each momentum and an axis.

    Parameters
    ----------
    p : array (n, 3)
        Momenta (pz, px, py).
    axis : array (3,) or (n, 3)
        One lab direction for all (such as the light's polarisation, which
        need not be normalised), or one per row (such as a molecular axis from
        :func:`relative_momentum`).

    Returns
    -------
    numpy.ndarray
        ``p . axis / (|p| |axis|)`` in [-1, 1]; NaN where either is zero.
    """
    a = _vectors(p, "p")
    b = _vectors(axis, "axis")
    if b.shape[0] not in (1, a.shape[0]):
        raise ValueError(f"axis: {b.shape[0]} directions for {a.shape[0]} momenta")
    with np.errstate(invalid="ignore", divide="ignore"):
        c = np.einsum("ij,ij->i", a, np.broadcast_to(b, a.shape)) / (_norm(a) * _norm(np.broadcast_to(b, a.shape)))
    return np.clip(c, -1.0, 1.0)


def relative_momentum(p1: Any, p2: Any, m1: Optional[float] = None, m2: Optional[float] = None) -> np.ndarray:
    """The relative momentum of two fragments: the axis at the break-up.

    ``(m2 p1 - m1 p2) / (m1 + m2)``, the momentum of fragment 1 in the pair's
    centre-of-mass frame; with no masses (or equal ones) ``(p1 - p2) / 2``. It
    points from fragment 2 to fragment 1.
    """
    a, b = _vectors(p1, "p1"), _vectors(p2, "p2")
    if a.shape != b.shape:
        raise ValueError(f"p1, p2: shapes {a.shape} and {b.shape} differ")
    if m1 is None and m2 is None:
        return (a - b) / 2.0
    if m1 is None or m2 is None or not (m1 > 0 and m2 > 0):
        raise ValueError("m1, m2: give both masses, positive (u)")
    return (m2 * a - m1 * b) / (m1 + m2)


def newton(p1: Any, p2: Any, p3: Any) -> Dict[str, np.ndarray]:
    """Newton-diagram coordinates of fragments 2 and 3 in the frame of fragment 1.

    The x axis is along ``p1``; the y axis lies in the plane of ``p1`` and ``p2``,
    perpendicular to ``p1``, on the side of ``p2``; every coordinate is divided
    by ``|p1|``. Fragment 1 is then the point (1, 0), fragment 2 lies in the
    upper half (``y2 >= 0``) and, for a momentum-conserving break-up, fragment
    3 in the lower half.

    Returns
    -------
    dict of numpy.ndarray
        ``"x2"``, ``"y2"``, ``"x3"``, ``"y3"``; NaN where ``p1`` is zero or ``p2``
        is parallel to it.
    """
    a, b, c = _vectors(p1, "p1"), _vectors(p2, "p2"), _vectors(p3, "p3")
    if not a.shape == b.shape == c.shape:
        raise ValueError("p1, p2, p3: shapes differ")
    with np.errstate(invalid="ignore", divide="ignore"):
        n1 = _norm(a)
        ex = a / n1[:, None]
        b_par = np.einsum("ij,ij->i", b, ex)
        perp = b - b_par[:, None] * ex
        ey = perp / _norm(perp)[:, None]
        return {
            "x2": b_par / n1,
            "y2": np.einsum("ij,ij->i", b, ey) / n1,
            "x3": np.einsum("ij,ij->i", c, ex) / n1,
            "y3": np.einsum("ij,ij->i", c, ey) / n1,
        }


def dalitz(e1: Any, e2: Any, e3: Any) -> Tuple[np.ndarray, np.ndarray]:
    """Dalitz coordinates of a three-body break-up from the three energies.

    With ``ε_i = E_i / (E_1 + E_2 + E_3)``: ``x = (ε_2 - ε_1) / √3`` and
    ``y = ε_3 - 1/3``. Every point with ε_i >= 0 lies in the triangle of
    height 1 centred at the origin; momentum conservation confines three equal
    masses to its inscribed circle of radius 1/3.

    Returns
    -------
    (numpy.ndarray, numpy.ndarray)
        x and y; NaN where the energy sum is zero.
    """
    a, b, c = (np.asarray(e, dtype=np.float64) for e in (e1, e2, e3))
    with np.errstate(invalid="ignore", divide="ignore"):
        s = a + b + c
        return (b / s - a / s) / np.sqrt(3.0), c / s - 1.0 / 3.0


def newton_diagram(hist: AxesLike, p1: Any, p2: Any, p3: Any, *, threads: Optional[int] = None) -> bh.Histogram:
    """The Newton diagram of :func:`newton` as a 2-D histogram: both points of every event.

    Each event adds (x2, y2) and (x3, y3); fragment 1 would be at (1, 0).
    """
    c = newton(p1, p2, p3)
    return fill(hist, np.concatenate([c["x2"], c["x3"]]), np.concatenate([c["y2"], c["y3"]]), threads=threads)


def dalitz_plot(hist: AxesLike, e1: Any, e2: Any, e3: Any, *, gate: GateLike = None, data: Any = None,
                threads: Optional[int] = None) -> bh.Histogram:
    """The Dalitz plot of :func:`dalitz` as a 2-D histogram (gated on columns of `data`)."""
    x, y = dalitz(e1, e2, e3)
    return fill(hist, x, y, gate=gate, data=data, threads=threads)
