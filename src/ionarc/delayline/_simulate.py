"""A delay-line detector simulator: hits to channel times and waveforms."""

from __future__ import annotations

from typing import Dict, Mapping, NamedTuple, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from ._description import Detector, _FloatArray, _IntArray

# ----------------------------------------------------------------- simulation


class Simulated(NamedTuple):
    """Signals of simulated hits (from :func:`simulate`).

    The fields: ``channels`` (a dict of channel name to a pair of arrays,
    the pulse times in ns and the event offsets, ready for
    :func:`reconstruct`); ``lost`` (bool, ``(hits, channels)``: the signals
    of each true hit that were not recorded, lost or within the dead time of
    an earlier pulse).
    """

    channels: Dict[str, Tuple[_FloatArray, _IntArray]]
    lost: np.ndarray


def _dead(times: np.ndarray, event: np.ndarray, dead: float) -> np.ndarray:
    """Which pulses (sorted by event, then time) a channel of this dead time records."""
    keep = np.ones(len(times), dtype=bool)
    if dead <= 0 or len(times) < 2:
        return keep
    close = np.flatnonzero((np.diff(times) < dead) & (event[1:] == event[:-1])) + 1
    for i in close:  # in order; a pulse is lost within the dead time after the last one recorded
        j = i - 1
        while not keep[j]:
            j -= 1
        keep[i] = times[i] - times[j] >= dead
    return keep


def simulate(detector: Detector, t: npt.ArrayLike, x: npt.ArrayLike, y: npt.ArrayLike, offsets: npt.ArrayLike, *,
             jitter: Union[float, Mapping[str, float]] = 0.1, loss: Union[float, Mapping[str, float]] = 0.0,
             noise: float = 0.0, noise_window: Optional[Tuple[float, float]] = None,
             rng: Optional[np.random.Generator] = None) -> Simulated:
    """The channel signals of known hits, as the detector would record them.

    Each hit at time ``t`` (ns, as :func:`reconstruct` reports it) and image
    position ``x``, ``y`` (mm) gives an MCP pulse at ``t - time_offset`` and
    two end pulses per layer (by the conventions of the module docstring,
    with the layer's time sum and table).  Then per channel: Gaussian timing
    jitter, each signal lost with probability ``loss``, noise pulses, and the
    dead time (a pulse within the channel's dead time after the last recorded
    one is lost).

    Parameters
    ----------
    detector : Detector
    t, x, y : array-like of float
        True hits, all events one after another.
    offsets : array-like of int
        Event ``i`` holds hits ``offsets[i]:offsets[i+1]``.
    jitter : float or mapping of channel to float, default 0.1
        RMS timing error of each channel, ns.
    loss : float or mapping of channel to float, default 0
        Probability that a signal is not recorded.
    noise : float, default 0
        Mean number of noise pulses per channel and event (Poisson), uniform
        in `noise_window`.
    noise_window : (float, float), optional
        ns, default: from the earliest hit time less 100 ns to the latest plus
        the longest end window.
    rng : numpy.random.Generator, optional

    Returns
    -------
    Simulated
    """
    if rng is None:
        rng = np.random.default_rng()
    t = np.asarray(t, dtype=np.float64)
    x = np.asarray(x, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    off = np.asarray(offsets, dtype=np.int64)
    nev = len(off) - 1
    event = np.repeat(np.arange(nev), np.diff(off))
    names = detector.channels
    nch = len(names)

    def per(value: Union[float, Mapping[str, float]], k: str) -> float:
        return float(value.get(k, 0.0)) if isinstance(value, Mapping) else float(value)

    coords = detector.layer_coordinates(x, y)
    tm = t - detector.time_offset
    true = [tm]
    for n, L in detector.layers.items():
        c = coords[n]
        half = L.time_sum_at(c) / 2
        true += [tm + half + (c - L.offset) / L.scale, tm + half - (c - L.offset) / L.scale]
    if noise_window is None:
        longest = max(max(L.end1_window[1], L.end2_window[1]) for L in detector.layers.values())
        lo = float(t.min()) - 100.0 if len(t) else 0.0
        hi = float(t.max()) + longest if len(t) else 1.0
        noise_window = (lo - detector.time_offset, hi - detector.time_offset)
    lost = np.zeros((len(t), nch), dtype=bool)
    out: Dict[str, Tuple[_FloatArray, _IntArray]] = {}
    for k, name in enumerate(names):
        times = true[k] - detector.channel_offsets.get(name, 0.0)  # the times as recorded, before the offsets
        if per(jitter, name) > 0:
            times = times + rng.normal(0.0, per(jitter, name), len(t))
        seen = rng.random(len(t)) >= per(loss, name)
        nnoise = rng.poisson(noise, nev) if noise > 0 else np.zeros(nev, dtype=np.int64)
        ntimes = rng.uniform(noise_window[0], noise_window[1], int(nnoise.sum()))
        nevent = np.repeat(np.arange(nev), nnoise)
        all_t = np.concatenate([times[seen], ntimes])
        all_e = np.concatenate([event[seen], nevent])
        src = np.concatenate([np.flatnonzero(seen), np.full(len(ntimes), -1)])
        order = np.lexsort((all_t, all_e))
        all_t, all_e, src = all_t[order], all_e[order], src[order]
        dead = detector.mcp_dead_time if k == 0 else detector.anode_dead_time
        keep = _dead(all_t, all_e, dead)
        recorded = np.zeros(len(t), dtype=bool)
        recorded[src[keep & (src >= 0)]] = True
        lost[:, k] = ~recorded
        counts = np.bincount(all_e[keep], minlength=nev)
        out[name] = (np.ascontiguousarray(all_t[keep]), np.concatenate([[0], np.cumsum(counts)]).astype(np.int64))
    return Simulated(out, lost)


def waveforms(channels: Mapping[str, Tuple[npt.ArrayLike, npt.ArrayLike]], sample_interval: float, nsamples: int,
              *, start: float = 0.0, amplitude: float = 100.0, amplitude_spread: float = 0.3,
              shape: str = "gaussian", width: float = 4.0, noise: float = 1.0,
              rng: Optional[np.random.Generator] = None) -> Dict[str, _FloatArray]:
    """Sampled waveforms of simulated channel signals, through :func:`ionarc.pulses.simulate`.

    Parameters
    ----------
    channels : mapping
        Channel name to a pair of arrays, pulse times (ns) and event
        offsets, e.g. the ``channels`` of :class:`Simulated`.
    sample_interval : float
        ns.
    nsamples : int
        Samples per waveform.
    start : float, default 0
        Time of the first sample, ns.
    amplitude, amplitude_spread : float
        Pulse heights: ``amplitude * exp(N(0, amplitude_spread))``.
    shape, width, noise
        As in :func:`ionarc.pulses.simulate` (``width`` in samples).

    Returns
    -------
    dict of str to numpy.ndarray
        Per channel a ``(events, nsamples)`` block of negative pulses.
    """
    from ionarc.pulses import simulate as _simulate

    if rng is None:
        rng = np.random.default_rng()
    out = {}
    for name, (times, offsets) in channels.items():
        t = np.asarray(times, dtype=np.float64)
        o = np.asarray(offsets, dtype=np.int64)
        samples = [(t[o[i]:o[i + 1]] - start) / sample_interval for i in range(len(o) - 1)]
        amps = [amplitude * np.exp(rng.normal(0.0, amplitude_spread, len(s))) for s in samples]
        out[name] = _simulate(samples, amps, nsamples, shape=shape, width=width, noise=noise, rng=rng)
    return out


