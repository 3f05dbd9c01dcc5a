"""Spectra as boost-histogram objects, filled natively from columns and events.

Histograms of any column (:func:`fill`), the pair and triple maps of every
hit of every event (:func:`pipico`, :func:`tripico`), covariance and partial
covariance maps over events (:class:`CovarianceMap`, :func:`covariance`),
the quantities of a break-up (:func:`cos_theta`, :func:`relative_momentum`,
:func:`newton`, :func:`dalitz`), gates as data (:class:`Gate`), fillers that
accumulate batch by batch and merge (:class:`Spectrum`, :func:`merge`), and
an open file form (:func:`save`, :func:`load`).

The bins are counted in native code over the numpy or Arrow buffers, with
the interpreter lock released and the rows or events split over threads,
and added to a ``boost_histogram.Histogram``: it plots with matplotlib,
mplhep or hist as it is. One edge rule holds everywhere: bin ``k`` of an
axis holds ``edges[k] <= v < edges[k+1]`` (the axis' own ``edges``, the last
bin too), below the first edge is underflow, from the last edge on
overflow, and a NaN is in no bin and no flow bin but counted in the
histogram's ``nan`` attribute.
"""

from __future__ import annotations

from ._fill import (
    COVARIANCE_MAX_HITS,
    PAIR_MAX_HITS,
    TRIPLE_MAX_HITS,
    CovarianceMap,
    Spectrum,
    axis_from_dict,
    axis_to_dict,
    covariance,
    fill,
    hit_columns,
    merge,
    pipico,
    tripico,
)
from ._histograms import HIT_QUANTITIES, TALLIES, Gate
from ._io import load, save
from ._kinematics import cos_theta, dalitz, dalitz_plot, newton, newton_diagram, relative_momentum

__all__ = [
    "COVARIANCE_MAX_HITS",
    "PAIR_MAX_HITS",
    "TRIPLE_MAX_HITS",
    "HIT_QUANTITIES",
    "TALLIES",
    "CovarianceMap",
    "Gate",
    "Spectrum",
    "axis_from_dict",
    "axis_to_dict",
    "cos_theta",
    "covariance",
    "dalitz",
    "dalitz_plot",
    "fill",
    "hit_columns",
    "load",
    "merge",
    "newton",
    "newton_diagram",
    "pipico",
    "relative_momentum",
    "save",
    "tripico",
]
