"""Finding pulses in sampled waveforms: a constant-fraction discriminator.

:func:`find_pulses` turns waveforms (one pulse, a ``(n, nsamples)`` block, an
Arrow list array, or a batch of LMA channels in any form ``ionarc.lma`` reads) into
pulse times, amplitudes and widths, returned as ragged arrays (:class:`Pulses`):
no Python object per pulse or sample.  The work is native, runs without the
interpreter lock and is split over threads by waveform.

:func:`simulate` makes sampled pulses of a realistic shape at known
sub-sample times, with noise and a baseline, and :func:`write_lma` writes such
waveforms to an LMA file as a digitizer would, for tests and demonstrations.

The discriminator, per waveform ``x`` with baseline ``b``:

* the signal ``u = polarity * (x - b)`` makes pulses positive;
* the CFD signal is ``c[i] = fraction * u[i] - u[i - delay]``;
* a pulse is armed where ``u`` reaches ``threshold`` while ``c`` is positive
  (on a leading edge);
* its time is where ``c`` then crosses zero, minus ``delay``: for a pulse of a
  fixed shape this point does not move with the amplitude, which is what
  removes the walk of a plain threshold.

The exact rules are listed in the docstring of :func:`find_pulses`.

Example::

    import numpy as np
    from ionarc.pulses import find_pulses, simulate

    rng = np.random.default_rng(1)
    waves = simulate([[30.2], [55.7, 80.1]], [[40.0], [25.0, 60.0]], 128, noise=1.0, rng=rng)
    pulses = find_pulses(waves, 1e-9, threshold=5.0)
    pulses[1].time          # seconds since the first sample, two pulses
"""

from __future__ import annotations

import importlib
import itertools
import math
import os
import sys
from typing import (
    Any,
    Dict,
    Iterable,
    Iterator,
    List,
    Mapping,
    NamedTuple,
    Optional,
    Sequence,
    Tuple,
    Union,
    overload,
)

import numpy as np
import numpy.typing as npt

from ionarc import _pulses

__all__ = ["Pulses", "WaveformPulses", "find_pulses", "pulse_shape", "simulate", "simulate_lma", "write_lma"]

# Spelled out rather than through npt.NDArray, whose runtime form on newer
# Pythons is not a class that type checkers can compare against.
_FloatArray = np.ndarray[Any, np.dtype[np.float64]]
_IntArray = np.ndarray[Any, np.dtype[np.int64]]


class WaveformPulses(NamedTuple):
    """The pulses of one waveform: three float64 arrays of equal length."""

    time: _FloatArray
    amplitude: _FloatArray
    width: _FloatArray


class Pulses:
    """Pulses of a block of waveforms, as ragged arrays.

    The pulses of waveform ``i`` are entries ``offsets[i]:offsets[i + 1]`` of
    :attr:`time`, :attr:`amplitude` and :attr:`width`, in order of time.

    Attributes
    ----------
    offsets : numpy.ndarray
        int64, one more entry than there are waveforms, starting at 0.
    time : numpy.ndarray
        float64, the pulse times in the units of the sample interval, counted
        from the first sample of the waveform.
    amplitude : numpy.ndarray
        float64, the peak heights in signal units (positive, after baseline and
        polarity).
    width : numpy.ndarray
        float64, the full widths at half maximum in the units of the sample
        interval; NaN where a half-maximum point is not in the waveform.
    """

    __slots__ = ("offsets", "time", "amplitude", "width")

    def __init__(self, offsets: _IntArray, time: _FloatArray, amplitude: _FloatArray, width: _FloatArray) -> None:
        self.offsets = offsets
        self.time = time
        self.amplitude = amplitude
        self.width = width

    def __len__(self) -> int:
        """Number of waveforms."""
        return len(self.offsets) - 1

    def __getitem__(self, i: int) -> WaveformPulses:
        """The pulses of waveform ``i`` (negative counts from the end), as views."""
        n = len(self)
        j = int(i)
        if j < 0:
            j += n
        if not 0 <= j < n:
            raise IndexError(f"waveform {i} out of range for {n} waveforms")
        a, b = int(self.offsets[j]), int(self.offsets[j + 1])
        return WaveformPulses(self.time[a:b], self.amplitude[a:b], self.width[a:b])

    def __iter__(self) -> Iterator[WaveformPulses]:
        """The pulses of each waveform in turn."""
        for i in range(len(self)):
            yield self[i]

    def __repr__(self) -> str:
        return f"<Pulses: {len(self.time)} pulses in {len(self)} waveforms>"

    @property
    def counts(self) -> _IntArray:
        """int64, the number of pulses of each waveform."""
        return np.diff(self.offsets)

    @property
    def waveform(self) -> _IntArray:
        """int64, the waveform index of each pulse."""
        return np.repeat(np.arange(len(self), dtype=np.int64), self.counts)

    def to_arrow(self) -> Any:
        """The pulses as a pyarrow ``list<struct<time, amplitude, width>>`` array.

        One list per waveform, sharing no Python object per pulse.  The list
        offsets are 32-bit, so a block may hold at most 2**31 - 1 pulses
        (OverflowError beyond).

        Returns
        -------
        pyarrow.ListArray
        """
        pa = importlib.import_module("pyarrow")

        if len(self.time) > np.iinfo(np.int32).max:
            raise OverflowError(f"{len(self.time)} pulses do not fit 32-bit list offsets")
        values = pa.StructArray.from_arrays(
            [pa.array(self.time), pa.array(self.amplitude), pa.array(self.width)],
            names=["time", "amplitude", "width"],
        )
        return pa.ListArray.from_arrays(pa.array(self.offsets.astype(np.int32)), values)

    def to_awkward(self) -> Any:
        """The pulses as an awkward Array of records ``{time, amplitude, width}``.

        Needs the ``awkward`` package (ImportError otherwise); the arrays are
        shared, not copied.

        Returns
        -------
        awkward.Array
        """
        ak = importlib.import_module("awkward")

        content = ak.contents.RecordArray(
            [ak.contents.NumpyArray(a) for a in (self.time, self.amplitude, self.width)],
            ["time", "amplitude", "width"],
        )
        return ak.Array(ak.contents.ListOffsetArray(ak.index.Index64(self.offsets), content))


_POLARITY = {"negative": -1, "positive": 1, -1: -1, 1: 1}


def _is_arrow(obj: Any) -> bool:
    return type(obj).__module__.startswith("pyarrow")


def _arrow_channels(batch: Any) -> Optional[Dict[str, Any]]:
    """The ``channel*`` columns of an Arrow RecordBatch or Table, or None for other objects."""
    if not _is_arrow(batch):
        return None
    pa = importlib.import_module("pyarrow")
    if not isinstance(batch, (pa.RecordBatch, pa.Table)):
        return None
    return {name: batch.column(name) for name in batch.schema.names if name.startswith("channel")}


def _arrow_block(waveforms: Any) -> np.ndarray:
    """The waveforms of an Arrow array as a numpy block: one row per list or one row for numbers."""
    pa = importlib.import_module("pyarrow")
    arr = waveforms.combine_chunks() if isinstance(waveforms, pa.ChunkedArray) else waveforms
    kind = arr.type
    if pa.types.is_integer(kind) or pa.types.is_floating(kind):  # one waveform
        if arr.null_count:
            raise ValueError(f"{arr.null_count} null samples; fill them first")
        return _block(arr.to_numpy(zero_copy_only=False))
    if not (pa.types.is_fixed_size_list(kind) or pa.types.is_list(kind) or pa.types.is_large_list(kind)):
        raise TypeError(f"waveforms must be numbers or lists of numbers, got Arrow type {kind}")
    if not (pa.types.is_integer(kind.value_type) or pa.types.is_floating(kind.value_type)):
        raise TypeError(f"waveforms must be lists of numbers, got Arrow type {kind}")
    if arr.null_count:
        first = int(np.flatnonzero(np.asarray(arr.is_null()))[0])
        raise ValueError(f"{arr.null_count} null waveforms (the first is waveform {first}); drop or fill them first")
    if pa.types.is_fixed_size_list(kind):
        size = kind.list_size
    else:
        # Variable-size lists (as from Spark or Parquet) of one length are a block.
        pc = importlib.import_module("pyarrow.compute")
        lengths = np.asarray(pc.list_value_length(arr), dtype=np.int64)
        size = int(lengths[0]) if len(lengths) else 0
        other = np.flatnonzero(lengths != size)
        if other.size:
            i = int(other[0])
            raise ValueError(f"waveforms of different lengths: waveform 0 has {size} samples, "
                             f"waveform {i} has {int(lengths[i])}; search each length on its own")
    flat = arr.flatten()
    if flat.null_count:
        raise ValueError(f"{flat.null_count} null samples; fill them first")
    values = flat.to_numpy(zero_copy_only=False)
    return _block(values.reshape(len(arr), size))


def _block(waveforms: Any) -> np.ndarray:
    """A 2-D float32/float64 block with contiguous rows from any accepted form."""
    # pyarrow is imported only for its own objects: numpy callers do not pay for it.
    if _is_arrow(waveforms) and _arrow_channels(waveforms) is None:
        pa = importlib.import_module("pyarrow")
        if isinstance(waveforms, (pa.Array, pa.ChunkedArray)):
            return _arrow_block(waveforms)
    block = np.asarray(waveforms)
    if block.dtype.kind not in "fiub":
        raise TypeError(f"waveforms must be numbers, got dtype {block.dtype}")
    if block.ndim == 1:
        block = block[np.newaxis, :]
    elif block.ndim != 2:
        raise ValueError(f"waveforms must be 1-D or 2-D, got {block.ndim} dimensions")
    if block.dtype != np.float32:
        block = block.astype(np.float64, copy=False)
    if block.shape[1] > 1 and block.strides[1] != block.itemsize or block.strides[0] < 0:
        block = np.ascontiguousarray(block)
    if block.strides[0] % block.itemsize:
        block = np.ascontiguousarray(block)
    return block


@overload
def find_pulses(
    waveforms: Mapping[str, Any],
    sample_interval: float,
    threshold: float,
    fraction: float = ...,
    delay: int = ...,
    polarity: Union[str, int] = ...,
    *,
    baseline: Union[str, float, None] = ...,
    baseline_samples: int = ...,
    dead_time: float = ...,
    interpolation: str = ...,
    threads: Optional[int] = ...,
) -> Dict[str, Pulses]: ...
@overload
def find_pulses(
    waveforms: Any,
    sample_interval: float,
    threshold: float,
    fraction: float = ...,
    delay: int = ...,
    polarity: Union[str, int] = ...,
    *,
    baseline: Union[str, float, None] = ...,
    baseline_samples: int = ...,
    dead_time: float = ...,
    interpolation: str = ...,
    threads: Optional[int] = ...,
) -> Pulses: ...
def find_pulses(
    waveforms: Any,
    sample_interval: float,
    threshold: float,
    fraction: float = 0.5,
    delay: int = 3,
    polarity: Union[str, int] = "negative",
    *,
    baseline: Union[str, float, None] = "median",
    baseline_samples: int = 16,
    dead_time: float = 0.0,
    interpolation: str = "linear",
    threads: Optional[int] = None,
) -> Union[Pulses, Dict[str, Pulses]]:
    """Find pulses with a constant-fraction discriminator.

    Parameters
    ----------
    waveforms : array_like, pyarrow array, mapping or pyarrow batch
        One waveform (1-D), a block of ``n`` waveforms ``(n, nsamples)`` (any
        real dtype; float32 is used as it is, others as float64), or an Arrow
        array (or chunked array) of them: ``fixed_size_list`` or
        ``list``/``large_list`` of one length, of float or integer values,
        no nulls.  A batch of channels, as :func:`ionarc.lma.iterate` and
        :func:`ionarc.lma.read` yield in either form (a dict of arrays, or a
        ``pyarrow.RecordBatch``; also a ``pyarrow.Table`` or an event of
        :class:`ionarc.wavedeck.LmaReader`), has every entry or column whose
        name starts with ``"channel"`` searched on its own; the others
        (``"file"``, ``"tag"``, ``"offset"``) are ignored.  Every form gives
        the same pulses for the same samples.
    sample_interval : float
        Time between two samples, e.g. ``reader.sample_interval``.  Times and
        widths are returned in its units, and ``dead_time`` is taken in them.
    threshold : float
        Arming level in signal units, after baseline subtraction and polarity
        (so positive also for negative pulses).  A pulse is found only where
        the signal reaches it before the CFD signal crosses zero; about five
        times the noise RMS keeps noise from arming it.
    fraction : float, default 0.5
        The constant fraction, in (0, 1].  The time is where the leading edge
        reaches this fraction of the value it has ``delay`` samples later.
    delay : int, default 3
        CFD delay in samples (>= 1).  It should be at least the rise time
        (10 to 90 %) times ``1 - fraction``, so that the crossing comes near or
        after the peak and every pulse that reaches the threshold is found; the
        defaults suit fast pulses of two to five samples' width at half
        maximum, as from MCPs and delay-line anodes.
    polarity : {"negative", "positive"} or {-1, 1}, default "negative"
        Sign of the pulses relative to the baseline; MCP and delay-line anode
        pulses are negative.
    baseline : {"median", "mean", "none"}, float or None, default "median"
        What to subtract from the samples first: the median or mean of the
        first ``baseline_samples`` samples of each waveform, nothing
        (``"none"`` or None, e.g. for calibrated LMA data), or a fixed value.
    baseline_samples : int, default 16
        Number of leading samples the median or mean is taken over (fewer if
        the waveform is shorter).
    dead_time : float, default 0.0
        In the units of ``sample_interval``, as every time here: after a
        pulse, no pulse is armed before ``dead_time`` past its time (so
        ``dead_time=5e-9`` with ``sample_interval=0.5e-9`` is 10 samples).
        Noise on the tail of a large pulse can reach
        the threshold again; a dead time of a few pulse widths suppresses such
        second pulses (and those of ringing), at the price of losing true ones
        that close.
    interpolation : {"linear", "cubic"}, default "linear"
        How the zero crossing is placed between two samples: on the straight
        line through them, or on the cubic through the four samples around it
        (linear at the ends of the waveform).
    threads : int or None, default None
        Number of threads, split by waveform; None uses every core this
        process may run on, and never more than the cores.  Small
        blocks use fewer (each thread gets at least about 32000 samples).
        The results do not depend on it.

    Returns
    -------
    Pulses or dict of str to Pulses
        The pulses of every waveform (a 1-D input gives one waveform); for a
        batch of channels, one :class:`Pulses` per channel name.

    Raises
    ------
    ValueError
        For a parameter out of range, a NaN or infinite sample, or a signal
        ``polarity * (sample - baseline)`` beyond 2**1020 in size (about
        1.1e307, so that no sum formed from it overflows; the message names
        the first such waveform and sample), null waveforms or samples
        in an Arrow array, or a list array whose waveforms differ in length.
        For a batch of channels the message starts with the channel's name.
    TypeError
        For waveforms that are not numbers.

    Notes
    -----
    With ``u`` the signal after baseline and polarity and
    ``c[i] = fraction * u[i] - u[i - delay]`` (for ``i >= delay``):

    * A pulse is armed at the first sample ``a >= delay`` where
      ``u[a] >= threshold`` and ``c[a] > 0``, and either
      ``u[a - 1] < threshold`` or ``c[a - 1] <= 0`` (a fresh leading edge on
      the tail of an earlier pulse).
    * Its zero crossing lies between ``k`` and ``k + 1``, where ``k + 1`` is
      the first sample after ``a`` with ``c <= 0``.  When ``c`` stays
      positive to the end of the waveform, the pulse is cut before its
      crossing and not reported.
    * Its peak ``p`` is the highest sample from ``a`` to ``k + 1 + delay``,
      not going past a sample where ``c`` turns positive again (the leading
      edge of the next pulse).
    * The scan then resumes after ``k``, and not before ``time + dead_time``
      (the first sample at or after it).
    * ``time = (k + s - delay) * sample_interval`` with ``s`` in [0, 1) from
      the interpolation.
    * ``amplitude`` is the vertex of the parabola through the peak sample and
      its two neighbours when both are positive and not above it (else the
      peak sample itself, as at an end of the waveform).
    * ``width`` is the full width at half ``amplitude``, between linearly
      interpolated points found after the previous pulse's peak and before
      the next pulse's arming sample; NaN when one is not found.

    Edge cases: an empty waveform, or one of at most ``delay + 1`` samples,
    has no pulses; a flat line has none (its CFD signal is never positive
    above the threshold); a pulse that is already above the threshold at
    sample ``delay - 1``, or whose crossing lies after the last sample, is not
    reported; one cut after its crossing is reported with the time it would
    have whole, the amplitude of the samples it has, and NaN width if a
    half-maximum point is cut off.  As with any constant-fraction
    discriminator, a much smaller pulse on the falling edge of a larger one
    (closer than about the delay plus the width) can keep the CFD signal
    negative and go unseen.
    """
    options = _cfd_options(sample_interval, threshold, fraction, delay, polarity, baseline, baseline_samples,
                             dead_time, interpolation, threads)
    channels = _arrow_channels(waveforms)
    if channels is None and isinstance(waveforms, Mapping):
        channels = {k: v for k, v in waveforms.items() if isinstance(k, str) and k.startswith("channel")}
    if channels is None:
        return _find_block(waveforms, options)
    found = {}
    for key, channel in channels.items():
        try:
            found[key] = _find_block(channel, options)
        except (ValueError, TypeError) as e:
            raise type(e)(f"{key}: {e}") from None
    return found


def _find_block(waveforms: Any, options: Tuple[Any, ...]) -> Pulses:
    offsets, time, amplitude, width = _pulses.find(_block(waveforms), *options)
    return Pulses(offsets, time, amplitude, width)


def _count(name: str, count: Any) -> int:
    """A whole number of samples that the native code can hold (int64)."""
    try:
        whole = int(count) == count
    except (TypeError, ValueError, OverflowError):
        whole = False
    if not whole:
        raise ValueError(f"{name} must be a whole number of samples, got {count!r}")
    n = int(count)
    if not -(2**63) <= n < 2**63:
        raise ValueError(f"{name} must be below 2**63 samples, got {n}")
    return n


def _real(name: str, value: Any) -> float:
    """A parameter as a float; the error names it."""
    try:
        return float(value)
    except OverflowError:
        raise ValueError(f"{name} must be a finite number, got {value!r}") from None
    except (TypeError, ValueError) as e:
        raise type(e)(f"{name} must be a number, got {value!r}") from None


def _cfd_options(
    sample_interval: float,
    threshold: float,
    fraction: float = 0.5,
    delay: int = 3,
    polarity: Union[str, int] = "negative",
    baseline: Union[str, float, None] = "median",
    baseline_samples: int = 16,
    dead_time: float = 0.0,
    interpolation: str = "linear",
    threads: Optional[int] = None,
) -> Tuple[Any, ...]:
    """The discriminator's options of :func:`find_pulses`, checked and in the native units.

    The one place these options are checked: every way of finding pulses
    takes them through here.  Returns the arguments of ``_pulses.find`` that
    follow the block (``dead_time`` converted to samples, the thread count
    resolved); raises ValueError or TypeError naming the parameter.
    """
    if polarity not in _POLARITY:
        raise ValueError(f"polarity must be 'negative' or 'positive', got {polarity!r}")
    delay, baseline_samples = _count("delay", delay), _count("baseline_samples", baseline_samples)
    if baseline is None or isinstance(baseline, str):
        mode, value = ("none" if baseline is None else baseline), 0.0
    else:
        mode, value = "fixed", _real("baseline", baseline)
    if threads is None:
        # The cores this process may run on (a container or taskset may allow
        # fewer than the machine has).
        nthreads = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
        nthreads = min(nthreads, 1024)
    else:
        try:
            nthreads = int(threads)
        except (TypeError, ValueError, OverflowError):
            raise ValueError(f"threads must be at least 1 or None, got {threads!r}") from None
        if nthreads < 1:
            raise ValueError(f"threads must be at least 1 or None, got {threads}")
        nthreads = min(nthreads, 1024)  # never more than one per waveform anyway
    sample_interval, threshold, fraction, dead_time = (
        _real("sample_interval", sample_interval), _real("threshold", threshold), _real("fraction", fraction),
        _real("dead_time", dead_time))
    if not (math.isfinite(sample_interval) and sample_interval > 0.0):
        raise ValueError(f"sample_interval must be a positive finite number, got {sample_interval!r}")
    if not (math.isfinite(dead_time) and dead_time >= 0.0):
        raise ValueError(f"dead_time must be a finite number >= 0, got {dead_time!r}")
    # The native scan counts in samples; a dead time beyond the float range
    # in samples is as good as the largest float.
    dead_samples = min(dead_time / sample_interval, sys.float_info.max)
    return (sample_interval, threshold, fraction, delay, _POLARITY[polarity], mode, value, baseline_samples,
            dead_samples, interpolation, nthreads)


def _threads(threads: Optional[int]) -> int:
    """A thread count as :func:`find_pulses` resolves it (None: the cores this process may run on)."""
    return int(_cfd_options(1.0, 1.0, threads=threads)[-1])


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
    from ionarc.lma import LmaChannel, LmaWriter, zero_suppress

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
    :func:`simulate` adds it to, too little to change any other rounding.  Each event and channel
    draws from its own stream, keyed by ``seed``, the event's number in the
    run and the channel number: the file does not depend on ``threads`` or
    ``batch``.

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
    run_seed, nthreads = _seed(seed), _threads(threads)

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
