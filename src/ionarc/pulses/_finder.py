"""Constant-fraction pulse finding on blocks of waveforms."""

from __future__ import annotations

import importlib
from typing import (
    Any,
    Dict,
    Mapping,
    Optional,
    Tuple,
    Union,
    overload,
)

import numpy as np

from ionarc import _pulses

from .._internal.pulse_records import Pulses, _cfd_options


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




