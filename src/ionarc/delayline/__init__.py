"""Delay-line anodes: from pulse times to hits (t, x, y).

A microchannel plate (MCP) gives the arrival time of a particle; behind it a
delay-line anode gives its position: the charge cloud starts a signal on each
layer of wire that runs to both ends of the layer, and the difference of the
two arrival times is the position along the layer.  A square anode has two
layers (x, y), a hexagonal one three (u, v, w, at 60 degrees).

* :class:`Detector` (with :class:`Layer`) describes a detector: plain data
  with a dict and TOML form, a unit on every field.
* :func:`reconstruct` turns the pulse times of every channel into hits for
  whole runs of events: native code without the interpreter lock, events
  split over threads, no Python object per pulse or hit.  It recovers lost
  signals (an anode end from its layer's time sum, the MCP time from the
  layers) and chooses, per event, the best-scoring set of hits that uses no
  pulse twice; then, of the pulses left free, the hits that the fewest
  signals fix.
* :func:`candidates` lists the candidate hits of one event and which were chosen.
* :func:`calibrate` finds time sums, end windows, hexagonal scale factors and
  w offset, and the image centre from the data.
* :func:`simulate` and :func:`waveforms` make the signals of known hits, with
  timing jitter, dead time, lost signals and noise pulses.

Conventions
-----------
Channel ``mcp`` is the MCP; layer ``x`` has the ends ``x1`` and ``x2``, and so
on.  A hit at layer coordinate ``c`` (mm) reaches end 1 at
``t_mcp + S/2 + (c - offset)/f`` and end 2 at ``t_mcp + S/2 - (c - offset)/f``,
with ``f`` the layer's scale factor (mm/ns) and ``S`` its time sum (ns), so

    c = f/2 * (t1 - t2) + offset,     S = t1 + t2 - 2 t_mcp.

Square: ``x`` and ``y`` are the coordinates.  Hexagonal: the layers run along
the unit vectors u = (1, 0), v = (1/2, -sqrt(3)/2), w = (-1/2, -sqrt(3)/2)
(:attr:`Detector.hex_directions` ``(-60, -120)``), or v = (1/2, sqrt(3)/2),
w = (-1/2, sqrt(3)/2) (``(60, 120)``), so that every point satisfies
``u - v + w = 0``; the position is the weighted
least-squares point of the layers used.  The image is the detector position
less :attr:`Detector.centre`, turned counter-clockwise by
:attr:`Detector.rotation`.  The user guide draws both anodes.

Hit flags (bits, 0 = every signal seen and used):

====  ==================================================================
1     MCP time recovered from the complete layer(s)
2     one anode end recovered from its layer's time sum and the MCP time
4     two anode ends recovered, of two layers
8     hexagonal: position from two layers, the third not used
16    chosen by the greedy fallback (conflict group larger than ``exact_limit``)
32    the event's candidate search stopped at ``max_candidates`` or ``max_work``
64    ambiguous: another candidate explains the signals exactly as well
128   three anode ends recovered (hexagonal: the MCP and one end of each layer)
256   a hit of the fewest signals that fix it, of pulses no other hit uses
====  ==================================================================
"""

from __future__ import annotations

from ._description import (  # noqa: F401
    Detector,
    FLAG_CAPPED,
    FLAG_AMBIGUOUS,
    FLAG_THREE_ENDS_RECOVERED,
    FLAG_FEWEST_SIGNALS,
    FLAG_END_RECOVERED,
    FLAG_GREEDY,
    FLAG_LAYER_UNUSED,
    FLAG_MCP_RECOVERED,
    FLAG_TWO_ENDS_RECOVERED,
    Layer,
    PositionTable,
    TimeSumTable,
    _FloatArray,
    _IntArray,
    _real,
    channel_names,
    default_half_width,
)
from ._reconstruct import (  # noqa: F401
    Candidates,
    HitArrays,
    _arrow_times,
    candidates,
    reconstruct,
)
from ._calibrate import (  # noqa: F401
    CalibrationReport,
    calibrate,
    time_sums,
)
from ._simulate import (  # noqa: F401
    Simulated,
    simulate,
    waveforms,
)

__all__ = [
    "Layer",
    "TimeSumTable",
    "PositionTable",
    "Detector",
    "HitArrays",
    "Candidates",
    "Simulated",
    "CalibrationReport",
    "FLAG_MCP_RECOVERED",
    "FLAG_END_RECOVERED",
    "FLAG_TWO_ENDS_RECOVERED",
    "FLAG_LAYER_UNUSED",
    "FLAG_GREEDY",
    "FLAG_CAPPED",
    "FLAG_AMBIGUOUS",
    "FLAG_THREE_ENDS_RECOVERED",
    "FLAG_FEWEST_SIGNALS",
    "channel_names",
    "default_half_width",
    "reconstruct",
    "candidates",
    "time_sums",
    "calibrate",
    "simulate",
    "waveforms",
]
