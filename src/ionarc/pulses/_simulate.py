"""Pulse shapes, waveform and digitizer simulators, simulated LMA files."""

from __future__ import annotations

import itertools
import math
import os
from typing import (
    Any,
    Dict,
    Iterable,
    Iterator,
    List,
    Mapping,
    Optional,
    Sequence,
    Union,
)

import numpy as np
import numpy.typing as npt

from .._internal.pulse_records import _POLARITY, _count, _FloatArray, _IntArray, _real
from .._internal.threads import thread_count

# --- Simulation -------------------------------------------------------------

_SHAPES = ("gaussian", "lognormal")
#: Width parameter of the log-normal shape: its fall is about twice its rise.
_LOGNORMAL_S = 0.5


def pulse_shape(x: npt.ArrayLike, shape: str = "gaussian", width: float = 2.5) -> _FloatArray:
    """A unit pulse at times ``x`` (in samples) from its peak.

    Parameters
    ----------
    x : array_like
        Times relative to the peak, in samples.
    shape : {"gaussian", "lognormal"}, default "gaussian"
        ``"gaussian"``: symmetric.  ``"lognormal"``:
        ``exp(-ln(t / tm)**2 / (2 * 0.5**2))`` for ``t > 0`` (``tm`` after its
        start), 0 before: it starts smoothly, rises fast and falls about twice
        as slowly, as a fast detector pulse after an amplifier.
    width : float, default 2.5
        Full width at half maximum, in samples.

    Returns
    -------
    numpy.ndarray
        float64 values, 1 at ``x == 0``, 0 far away.
    """
    if shape not in _SHAPES:
        raise ValueError(f"shape must be one of {_SHAPES}, got {shape!r}")
    if not width > 0:
        raise ValueError(f"width must be positive, got {width}")
    xs = np.asarray(x, dtype=np.float64)
    if shape == "gaussian":
        sigma = width / (2.0 * math.sqrt(2.0 * math.log(2.0)))
        return np.exp(-0.5 * (xs / sigma) ** 2)
    s = _LOGNORMAL_S
    half = s * math.sqrt(2.0 * math.log(2.0))
    tm = width / (math.exp(half) - math.exp(-half))  # peak, counted from the start
    t = (xs + tm) / tm
    out = np.zeros_like(t)
    pos = t > 0
    out[pos] = np.exp(-0.5 * (np.log(t[pos]) / s) ** 2)
    return out


def simulate(
    times: Sequence[Any],
    amplitudes: Union[float, Sequence[Any]],
    nsamples: int,
    *,
    shape: str = "gaussian",
    width: float = 2.5,
    noise: float = 0.0,
    baseline: float = 0.0,
    polarity: Union[str, int] = "negative",
    rng: Optional[np.random.Generator] = None,
) -> _FloatArray:
    """Sampled waveforms with pulses at known sub-sample times.

    Parameters
    ----------
    times : sequence of sequences of float
        Per waveform, the peak times of its pulses in samples from the first
        sample (any real number: pulses may be cut by either end).
    amplitudes : float or sequence of sequences of float
        Peak heights (positive), one per pulse in the layout of ``times``, or
        one value for all.
    nsamples : int
        Samples per waveform.
    shape, width
        Pulse shape and full width at half maximum in samples; see
        :func:`pulse_shape`.
    noise : float, default 0
        RMS of white Gaussian noise added to every sample.
    baseline : float, default 0
        Constant level the pulses sit on.
    polarity : {"negative", "positive"}, default "negative"
        Sign of the pulses.
    rng : numpy.random.Generator, optional
        Source of the noise (a fresh unseeded one when not given).

    Returns
    -------
    numpy.ndarray
        float64 array ``(len(times), nsamples)``.
    """
    if polarity not in _POLARITY:
        raise ValueError(f"polarity must be 'negative' or 'positive', got {polarity!r}")
    sign = float(_POLARITY[polarity])
    n = len(times)
    out = np.full((n, nsamples), float(baseline))
    if rng is None:
        rng = np.random.default_rng()
    if noise:
        out += rng.normal(0.0, noise, (n, nsamples))
    # Pulses reach 1e-6 of their peak within this many FWHM of it.
    reach = int(math.ceil(6.0 * width)) + 2
    grid = np.arange(nsamples, dtype=np.float64)
    scalar = isinstance(amplitudes, (int, float, np.number))
    for i, row in enumerate(times):
        amps = np.broadcast_to(np.asarray(amplitudes if scalar else amplitudes[i], dtype=np.float64),  # type: ignore[index]
                               (len(row),))
        for t0, amp in zip(row, amps):
            lo, hi = max(int(math.floor(t0)) - reach, 0), min(int(math.ceil(t0)) + 4 * reach, nsamples)
            if lo < hi:
                out[i, lo:hi] += sign * amp * pulse_shape(grid[lo:hi] - t0, shape, width)
    return out


def write_lma(
    path: Union[str, "os.PathLike[str]"],
    channels: Union[Mapping[int, npt.ArrayLike], Iterable[Mapping[int, npt.ArrayLike]]],
    sample_interval: float,
    *,
    gain: float = 1.0,
    baseline: int = 0,
    suppress: Optional[float] = None,
    margin: int = 4,
    tags: Optional[Sequence[int]] = None,
) -> int:
    """Write waveforms to an LMA file as a digitizer would record them.

    Parameters
    ----------
    path : str or path-like
        The file to write.
    channels : mapping of int to array_like, or an iterable of such mappings
        Digitizer channel number to its waveforms ``(nevents, nsamples)`` in
        signal units (every channel the same shape); row ``i`` of every
        channel is event ``i``.  An iterable of mappings (the same channels
        and number of samples in each) is written batch after batch, so that
        a long run need not be in memory at once.
    sample_interval : float
        Time between samples, stored in the header.
    gain : float, default 1.0
        Signal units per raw count: samples are stored as
        ``round(value / gain) + baseline``, clipped to int16, so that the
        reader's ``gain * (raw - baseline)`` gives them back to within
        ``gain / 2``.
    baseline : int, default 0
        The raw count of a zero signal (the channel's baseline).
    suppress : float, optional
        Zero suppression: keep only the stretches where ``|value|`` exceeds
        this (in signal units, finite), widened by ``margin`` samples on each
        side.  None keeps every sample.
    margin : int, default 4
        See ``suppress``.
    tags : sequence of int, optional
        Event tags, one per event of the whole run (default 1, 2, ...).

    Returns
    -------
    int
        The number of events written.
    """
    from ionarc.lma import LmaChannel, LmaWriter

    if not gain > 0:
        raise ValueError(f"gain must be positive, got {gain}")
    batches = iter([channels] if isinstance(channels, Mapping) else channels)
    first = next(batches, None)
    if first is None:
        raise ValueError("no waveforms to write")
    numbers = sorted(first)
    limit = _suppress_limit(suppress, gain)
    tag_iter = iter(tags) if tags is not None else None
    nsamples = -1
    written = 0
    writer: Optional[LmaWriter] = None
    try:
        for batch in _chain(first, batches):
            if sorted(batch) != numbers:
                raise ValueError(f"every batch needs channels {numbers}, got {sorted(batch)}")
            blocks = {c: np.asarray(batch[c], dtype=np.float64) for c in numbers}
            shapes = {b.shape for b in blocks.values()}
            if len(shapes) != 1 or len(next(iter(shapes))) != 2:
                raise ValueError(f"every channel needs the same (nevents, nsamples) shape, got {sorted(shapes)}")
            nevents, width = next(iter(shapes))
            if writer is None:
                nsamples = width
                chans = [LmaChannel(c, gain=gain, baseline=baseline) for c in numbers]
                writer = LmaWriter(path, chans, nsamples, sample_interval)
            elif width != nsamples:
                raise ValueError(f"batches of {width} samples after batches of {nsamples}")
            raw = {c: np.clip(np.round(b / gain) + baseline, -32768, 32767).astype(np.int16)
                   for c, b in blocks.items()}
            batch_tags: _IntArray
            if tag_iter is None:
                batch_tags = np.arange(written + 1, written + nevents + 1, dtype=np.int64)
            else:
                batch_tags = np.array(list(itertools.islice(tag_iter, nevents)), dtype=np.int64)
                if len(batch_tags) < nevents:
                    raise ValueError(f"fewer tags than the {written + len(batch_tags) + 1} events")
            # Zero suppression and encoding in native code, the bytes of
            # zero_suppress and LmaWriter.write_event event by event.
            writer.write_events(batch_tags, raw, threshold=limit, margin=margin)
            written += nevents
    finally:
        if writer is not None:
            writer.close()
    if tag_iter is not None and next(tag_iter, None) is not None:
        raise ValueError(f"more tags than the {written} events")
    return written


def _chain(first: Mapping[int, npt.ArrayLike],
           rest: Iterator[Mapping[int, npt.ArrayLike]]) -> Iterator[Mapping[int, npt.ArrayLike]]:
    yield first
    yield from rest


def _suppress_limit(suppress: Optional[float], gain: float) -> Optional[int]:
    """The zero-suppression level in counts (None: none), held to a range
    beyond any int16 difference, as LmaWriter.write_events holds it."""
    if suppress is None:
        return None
    level = _real("suppress", suppress)
    if not math.isfinite(level):
        raise ValueError(f"suppress must be a finite number (signal units) or None, got {level}")
    return max(-2**40, min(2**40, math.floor(level / gain))) if math.isfinite(level / gain) else (
        2**40 if level > 0 else -2**40)


def _per_channel(name: str, value: Any, numbers: List[int]) -> Dict[int, Any]:
    if isinstance(value, Mapping):
        if sorted(value) != numbers:
            raise ValueError(f"{name} must give every channel {numbers}, got {sorted(value)}")
        return {c: value[c] for c in numbers}
    return {c: value for c in numbers}


def _seed(seed: Union[None, int, np.random.Generator]) -> int:
    if isinstance(seed, np.random.Generator):
        return int(seed.integers(0, 2**63))
    if seed is None:
        return int(np.random.default_rng().integers(0, 2**63))
    if isinstance(seed, (bool, np.bool_)) or not isinstance(seed, (int, np.integer)):
        raise TypeError(f"seed must be an int, a numpy Generator or None, got {seed!r}")
    return int(seed) % 2**64


def simulate_lma(
    path: Union[str, "os.PathLike[str]"],
    pulses: Mapping[int, Sequence[Any]],
    nsamples: int,
    sample_interval: float,
    *,
    shape: Union[str, Mapping[int, str]] = "gaussian",
    width: Union[float, Mapping[int, float]] = 2.5,
    noise: float = 0.0,
    gain: float = 1.0,
    baseline: int = 0,
    suppress: Optional[float] = None,
    margin: int = 4,
    polarity: Union[str, int] = "negative",
    seed: Union[None, int, np.random.Generator] = None,
    tags: Optional[npt.ArrayLike] = None,
    threads: Optional[int] = None,
    batch: int = 50_000,
) -> int:
    """Simulate a digitizer's run and write it to an LMA file, natively.

    What :func:`simulate` followed by :func:`write_lma` makes, for runs of
    millions of events: the pulses of known shape, times and heights, white
    Gaussian noise, the int16 raw counts ``round(value / gain) +
    baseline`` and the zero suppression, without a Python object per event
    or pulse and without drawing the samples that the file does not store.

    Near the pulses (where one is at least 1/1024 of a count) every sample
    is drawn.  Elsewhere a sample is noise alone, and which samples pass the
    zero suppression is drawn directly: the gaps between them are geometric
    with the probability ``p`` that ``round(noise / gain)`` passes the
    threshold (on either side of the baseline, or on the one side where the
    int16 range leaves room to pass), each passing sample is drawn from the
    noise beyond the threshold and the samples of its margin from the noise
    that does not pass.  The stored stretches thus have the distribution
    they have when every sample is drawn and suppressed, at the cost (in
    time and memory) of the stored samples and the pulses, not of
    ``nsamples``.  The random numbers are not numpy's: the file is not the
    one ``write_lma(simulate(...))`` gives for a seed, but one of the same
    distribution.  Without noise it is that file, up to the rounding of
    values exactly half-way between two counts: each pulse is then added
    wherever it reaches 2**-60 of a count within the samples that
    :func:`simulate` adds it to, too little to change any other rounding.
    Each event and channel draws from its own stream, keyed by ``seed``, the
    event's number in the run and the channel number: the file does not
    depend on ``threads`` or ``batch``.

    Parameters
    ----------
    path : str or path-like
        The file to write.
    pulses : mapping of int to tuple
        Digitizer channel number to the pulses of every event, as ragged
        arrays ``(offsets, times, amplitudes)``: the pulses of event ``i`` are entries ``offsets[i]`` to
        ``offsets[i + 1] - 1`` of ``times`` (peak times in samples from the
        first sample, finite, possibly outside the waveform) and of
        ``amplitudes`` (peak heights in signal units, finite; or one value
        for all).  ``offsets`` starts at 0, ascends, ends at ``len(times)``
        and has one more entry than there are events, the same number for
        every channel.
    nsamples : int
        Samples per waveform.
    sample_interval : float
        Time between samples, stored in the header.
    shape, width : str and float, or mappings of channel to them
        Pulse shape (``"gaussian"`` or ``"lognormal"``) and full width at half
        maximum in samples, as in :func:`pulse_shape`.
    noise : float, default 0
        RMS of the white Gaussian noise, in signal units.
    gain, baseline, suppress, margin
        As in :func:`write_lma`: signal units per count, the raw count of a
        zero signal (int16), the zero-suppression level in signal units
        (finite; None keeps every sample: then every sample is drawn; a
        level beyond any int16 difference keeps only the stretches of the
        pulses, a negative one every sample) and the samples kept on each
        side.
    polarity : {"negative", "positive"}, default "negative"
        Sign of the pulses.
    seed : int, numpy.random.Generator or None
        The run's seed (a Generator gives one draw of it; None a fresh one).
    tags : array_like of int, optional
        Event tags, one per event (default 1, 2, ...).
    threads : int or None, default None
        Threads, split by event (None: the cores this process may run on).
    batch : int, default 50000
        Events simulated and encoded per native call: memory is that of the
        encoded records of one batch.

    Returns
    -------
    int
        The number of events written.

    Raises
    ------
    ValueError, TypeError
        Ragged arrays that do not fit together (naming the channel), values
        out of range, non-finite times or amplitudes, a non-finite
        ``suppress``, or more than 32767 stored stretches in one channel of
        an event.  No file is left behind by an error (nor by
        MemoryError or KeyboardInterrupt).

    Examples
    --------
    >>> offsets = np.array([0, 1, 3])                   # two events
    >>> times, amps = np.array([30.2, 55.7, 80.1]), 40.0
    >>> simulate_lma("run.lma", {0: (offsets, times, amps)}, 128, 1e-9,
    ...              noise=1.0, suppress=4.0, seed=1)   # doctest: +SKIP
    2
    """
    from ionarc import _lmawrite
    from ionarc.lma import LmaChannel, LmaWriter

    if polarity not in _POLARITY:
        raise ValueError(f"polarity must be 'negative' or 'positive', got {polarity!r}")
    if not isinstance(pulses, Mapping) or not pulses:
        raise TypeError("pulses must be a non-empty mapping of channel number to (offsets, times, amplitudes)")
    numbers = sorted(int(c) for c in pulses)
    nsamples = _count("nsamples", nsamples)
    if not 0 <= nsamples < 2**31:
        raise ValueError(f"nsamples must be 0 to 2**31 - 1, got {nsamples}")
    gain, noise = _real("gain", gain), _real("noise", noise)
    if not (math.isfinite(gain) and gain > 0):
        raise ValueError(f"gain must be a positive finite number, got {gain}")
    if not (math.isfinite(noise) and noise >= 0):
        raise ValueError(f"noise must be a finite number >= 0, got {noise}")
    limit = _suppress_limit(suppress, gain)
    shapes, widths = _per_channel("shape", shape, numbers), _per_channel("width", width, numbers)
    ragged: Dict[int, Any] = {}
    nevents = None
    for c in numbers:
        try:
            offsets, times, amplitudes = pulses[c]
        except (TypeError, ValueError):
            raise TypeError(f"channel {c}: pulses must be (offsets, times, amplitudes)") from None
        off = np.asarray(offsets)
        if off.ndim != 1 or len(off) < 1 or (off.size and off.dtype.kind not in "iu"):
            raise ValueError(f"channel {c}: offsets must be a 1-D integer array of one more entry than events")
        t = np.ascontiguousarray(times, dtype=np.float64)
        a = np.asarray(amplitudes, dtype=np.float64)
        a = np.ascontiguousarray(np.broadcast_to(a, t.shape) if a.ndim == 0 else a)
        if t.ndim != 1 or a.shape != t.shape:
            raise ValueError(f"channel {c}: times and amplitudes must be 1-D of the same length")
        if off[0] != 0 or off[-1] != len(t) or np.any(np.diff(off) < 0):
            raise ValueError(f"channel {c}: offsets must start at 0, ascend and end at len(times) = {len(t)}")
        if not (np.isfinite(t).all() and np.isfinite(a).all()):
            raise ValueError(f"channel {c}: times and amplitudes must be finite")
        if nevents is None:
            nevents = len(off) - 1
        elif len(off) - 1 != nevents:
            raise ValueError(f"channel {c}: {len(off) - 1} events, other channels {nevents}")
        ragged[c] = (off.astype(np.int64), t, a)
    assert nevents is not None
    tag_array: _IntArray
    if tags is None:
        tag_array = np.arange(1, nevents + 1, dtype=np.int64)
    else:
        tag_array = np.asarray(tags)
        if tag_array.shape != (nevents,):
            raise ValueError(f"tags must hold one tag per event ({nevents}), got shape {tag_array.shape}")
    if tag_array.size and (tag_array.dtype.kind not in "iu" or tag_array.min() < -2**31
                           or tag_array.max() > 2**31 - 1):
        raise ValueError("tags must be integers that fit int32")
    tags32 = tag_array.astype(np.int32)
    batch = _count("batch", batch)
    if batch < 1:
        raise ValueError(f"batch must be at least 1 event, got {batch}")
    try:
        base = int(baseline)
        whole = base == baseline and -32768 <= base <= 32767
    except (TypeError, ValueError, OverflowError):
        whole = False
    if not whole:
        raise ValueError(f"baseline must be a whole number of counts that fits int16, got {baseline!r}")
    margin_ = max(-1, min(2**40, _count("margin", margin)))
    recordings = []
    for c in numbers:
        if shapes[c] not in _SHAPES:
            raise ValueError(f"shape must be one of {_SHAPES}, got {shapes[c]!r}")
        recordings.append((nsamples, shapes[c], _real("width", widths[c]), _POLARITY[polarity], noise, gain,
                           base, limit is not None, 0 if limit is None else limit, margin_))
    run_seed, nthreads = _seed(seed), thread_count(threads)

    def simulate(k0: int, k1: int) -> bytes:
        return _lmawrite.simulate(
            tags32[k0:k1], numbers, recordings, [ragged[c][0][k0:k1 + 1] for c in numbers],
            [ragged[c][1] for c in numbers], [ragged[c][2] for c in numbers], run_seed, k0, nthreads)

    simulate(0, 0)  # the recordings checked natively, before the file is made
    chans = [LmaChannel(c, gain=gain, baseline=base) for c in numbers]
    writer = LmaWriter(path, chans, nsamples, sample_interval)
    try:
        with writer:
            for k0 in range(0, nevents, batch):
                k1 = min(k0 + batch, nevents)
                writer.write_raw(simulate(k0, k1))
                writer.events += k1 - k0
    except BaseException:
        if writer._owned:
            os.remove(path)  # no part of a run is left behind
        raise
    return nevents


