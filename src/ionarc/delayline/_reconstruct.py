"""Hits from the pulse times of the anode's channels."""

from __future__ import annotations

import operator
import warnings
from typing import Any, List, Mapping, NamedTuple, Optional, Tuple

import numpy as np

from ionarc import _delayline

from .._internal.threads import thread_count
from ._description import Detector, _FloatArray, _IntArray

# ------------------------------------------------------------------ channels

_Channel = Any  # Pulses, Arrow list<double> column, or (times, offsets)


def _arrow_times(name: str, a: Any) -> Tuple[np.ndarray, np.ndarray]:
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]

    try:
        return _arrow_times_of(name, a, pa)
    except pa.ArrowException as e:  # a damaged column
        raise ValueError(f"channel '{name}': {e}") from None


def _arrow_times_of(name: str, a: Any, pa: Any) -> Tuple[np.ndarray, np.ndarray]:
    if isinstance(a, pa.ChunkedArray):
        a = a.combine_chunks() if a.num_chunks != 1 else a.chunk(0)
    t = a.type
    if not (pa.types.is_list(t) or pa.types.is_large_list(t)):
        raise TypeError(f"channel '{name}': expected a list<double> column, got {t}")
    values = a.values
    if pa.types.is_struct(values.type):
        idx = values.type.get_field_index("time")
        if idx < 0:
            raise TypeError(f"channel '{name}': pulses without a 'time' field ({values.type})")
        values = values.field(idx)
    if not (pa.types.is_floating(values.type) or pa.types.is_integer(values.type)):
        raise TypeError(f"channel '{name}': expected pulse times as numbers, got {values.type}")
    if values.null_count:
        raise ValueError(f"channel '{name}': null pulse time")
    offsets = np.asarray(a.offsets, dtype=np.int64)
    if a.null_count:  # a null event has no pulses
        valid = np.asarray(a.is_valid())
        counts = np.where(valid, np.diff(offsets), 0)
        keep = np.repeat(valid, np.diff(offsets))
        times = np.asarray(values.cast(pa.float64()))[offsets[0]:offsets[-1]][keep]
        return np.ascontiguousarray(times), np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    times = np.asarray(values.cast(pa.float64()).to_numpy(zero_copy_only=False), dtype=np.float64)
    return times, offsets


def _flat(name: str, value: Any) -> Tuple[np.ndarray, np.ndarray]:
    from ionarc.pulses import Pulses

    if isinstance(value, Pulses):
        return np.ascontiguousarray(value.time, dtype=np.float64), np.ascontiguousarray(value.offsets, dtype=np.int64)
    if isinstance(value, tuple) and len(value) == 2:
        times, offsets = value
        try:
            t = np.ascontiguousarray(times, dtype=np.float64)
            o = np.asarray(offsets)
        except (TypeError, ValueError) as e:
            raise TypeError(f"channel '{name}': {e}") from None
        if t.ndim != 1:
            raise TypeError(f"channel '{name}': times must be one-dimensional")
        if o.ndim != 1 or not (o.dtype.kind in "iu" or o.size == 0):
            raise TypeError(f"channel '{name}': offsets must be a one-dimensional array of integers")
        if o.size == 0:
            raise ValueError(f"channel '{name}': offsets need at least one entry")
        if o.dtype.kind == "u" and o.size and o.max() > np.iinfo(np.int64).max:
            raise ValueError(f"channel '{name}': offsets out of range")
        return t, np.ascontiguousarray(o, dtype=np.int64)
    mod = type(value).__module__ or ""
    if mod.startswith("pyarrow"):
        return _arrow_times(name, value)
    raise TypeError(f"channel '{name}': expected Pulses, an Arrow list column or (times, offsets), "
                    f"got {type(value).__name__}")


def _channels(det: Detector, channels: Mapping[str, _Channel]) -> List[Tuple[np.ndarray, np.ndarray]]:
    if not isinstance(channels, Mapping):
        raise TypeError(f"channels: expected a mapping of channel name to pulses, got {type(channels).__name__}")
    names = det.channels
    unknown = set(channels) - set(names)
    if unknown:
        raise ValueError(f"channels: unknown {sorted(map(str, unknown))}; a {det.kind} anode has {', '.join(names)}")
    missing = [n for n in names if n not in channels]
    if missing:
        raise ValueError(f"channels: missing {', '.join(missing)}")
    return [_flat(n, channels[n]) for n in names]


# ------------------------------------------------------------ reconstruction


class HitArrays(NamedTuple):
    """Hits as flat arrays: event ``i`` holds entries ``offsets[i]:offsets[i+1]``.

    The fields: ``offsets`` (int64, one more than there are events); ``t``,
    ``x``, ``y`` (float64: hit time in ns, image position in mm); ``flag``
    (int32, how each hit was built, see the module docstring); ``score``
    (float64: signals seen, less the cost of the reconstructed ones and of
    the deviations from the time sums, the hexagonal consistency and the
    MCP-time agreement); ``capped`` (bool per event: the candidate search
    stopped at ``max_candidates`` or ``max_work``; the event's hits, if any,
    also carry the flag 32).
    """

    offsets: _IntArray
    t: _FloatArray
    x: _FloatArray
    y: _FloatArray
    flag: np.ndarray
    score: _FloatArray
    capped: np.ndarray


def reconstruct(detector: Detector, channels: Mapping[str, _Channel], *, output: str = "arrow",
                threads: Optional[int] = None) -> Any:
    """Hits (t, x, y) of every event from the pulse times of every channel.

    Per event, every candidate hit is formed (see the user guide for the
    rules: windows, time sums, recovery of lost signals), scored, and the set
    of candidates with the highest total score that uses no pulse twice is
    kept: exactly for conflict groups of up to ``detector.exact_limit``
    candidates, greedily (best score first) beyond, flagged.

    Parameters
    ----------
    detector : Detector
    channels : mapping of str to pulses
        One entry per channel of the detector (:attr:`Detector.channels`):
        :class:`ionarc.pulses.Pulses` (pulse times in ns: pass the sample
        interval in ns to ``find_pulses``), an Arrow ``list<double>`` column
        (or the ``list<struct<time, ...>>`` of pulses; a null event has no
        pulses), or a pair ``(times, offsets)`` of flat times and ``n + 1``
        event offsets.  Times in ns from a start common to all channels of
        an event, increasing within each event.
    output : {"arrow", "numpy"}
        ``"arrow"``: a ``list<HIT>`` column (``ionarc.columnar.HIT``; hits
        without hypotheses, ``flag`` as in the module docstring) that
        :mod:`ionarc.columnar` takes as it is.  ``"numpy"``: :class:`HitArrays`.
    threads : int, optional
        Threads to split the events over (default: all cores).

    Returns
    -------
    pyarrow.ListArray or HitArrays
        Hits of each event, in order of time.

    Raises
    ------
    ValueError
        A missing or unknown channel, channels of different event counts, bad
        offsets, pulse times that are not finite or not increasing (named by
        channel and event).
    TypeError
        A channel of an unusable type.
    """
    if not isinstance(detector, Detector):
        raise TypeError(f"detector: expected a Detector, got {type(detector).__name__}")
    if output not in ("arrow", "numpy"):
        raise ValueError(f"output must be 'arrow' or 'numpy', got {output!r}")
    flat = _channels(detector, channels)
    offsets, t, x, y, flag, score, capped, nonfinite, _ = _delayline.reconstruct(
        *detector._native(), flat, list(detector.channels), thread_count(threads))
    if nonfinite:
        warnings.warn(f"{nonfinite} candidate hits left out: their t, x or y was not finite (windows, mcp_radius, "
                      "time_offset or pulse times too large)", RuntimeWarning, stacklevel=2)
    if detector.position_table is not None:
        x, y = detector.position_table.apply(x, y)
    if output == "numpy":
        return HitArrays(offsets, t, x, y, flag, score, capped.view(np.bool_))
    from ionarc import columnar

    if offsets[-1] >= 2**31:
        raise OverflowError(f"{offsets[-1]} hits do not fit a list<HIT> column (32-bit offsets)")
    return columnar.zip_to_hits(t, x, y, offsets, flag)


class Candidates(NamedTuple):
    """The candidate hits of one event (from :func:`candidates`).

    The fields: ``t``, ``x``, ``y``, ``flag``, ``score`` as in
    :class:`HitArrays`; ``signal`` (int32, ``(n, channels)``: the pulse, by
    its index within the event, that each candidate uses on each channel, -1
    for none: reconstructed or unused); ``chosen`` (bool: the candidates
    :func:`reconstruct` keeps).
    """

    t: _FloatArray
    x: _FloatArray
    y: _FloatArray
    flag: np.ndarray
    score: _FloatArray
    signal: np.ndarray
    chosen: np.ndarray


def candidates(detector: Detector, channels: Mapping[str, _Channel], event: int) -> Candidates:
    """Every candidate hit of one event, and which of them are chosen.

    For diagnostics: why a hit was or was not found.  ``channels`` as in
    :func:`reconstruct`; the position table is not applied.
    """
    if not isinstance(detector, Detector):
        raise TypeError(f"detector: expected a Detector, got {type(detector).__name__}")
    flat = _channels(detector, channels)
    t, x, y, flag, score, signal, chosen = _delayline.candidates(*detector._native(), flat, list(detector.channels),
                                                                 operator.index(event))
    return Candidates(t, x, y, flag, score, signal, chosen)




