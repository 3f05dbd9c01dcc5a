"""The pulse records and the checked options of the constant-fraction discriminator.

Shared by the finder on waveforms (:mod:`ionarc.pulses`) and the one on the
stored data of LMA files (:mod:`ionarc.lma`).
"""

from __future__ import annotations

import importlib
import math
import sys
from typing import (
    Any,
    Iterator,
    NamedTuple,
    Optional,
    Tuple,
    Union,
)

import numpy as np

from .threads import thread_count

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
    nthreads = thread_count(threads)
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


#: The discriminator's options as a description or a caller names them, in the
#: order of :func:`find_pulses` (the sample interval and the threads come from
#: elsewhere: the file and the run).
CFD_OPTIONS: Tuple[str, ...] = tuple(
    n for n in _cfd_options.__code__.co_varnames[:_cfd_options.__code__.co_argcount]
    if n not in ("sample_interval", "threads"))
