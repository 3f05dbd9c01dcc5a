"""Writing LMA waveform files.

An LMA file is what :class:`ionarc.wavedeck.LmaReader` reads: a header that
describes the digitizer channels in use, then one record per event holding,
for every used channel, the partial pulses (zero-suppressed stretches of raw
int16 samples) of that channel.  This module writes such files, for tests,
benchmarks and for simulating acquisitions.

Layout (all fields little-endian, integers signed unless noted)::

    general block, 50 bytes
        int32    header size - 4        int16    digitizer channels, n
        int16    bytes per sample       float64  sample interval
        int32    samples per full pulse float64  (unused)
        int16    (unused)               float64  (unused)
        int16    (unused)               uint32   used-channel mask (bit j: channel j)
        uint32   (unused)               int16    (unused)
    one channel block per used channel, ascending channel number, 24 bytes
        int16 full scale, int16 offset, float64 gain, int16 baseline,
        int16 (unused), int32 (unused), int32 (unused)
    event records up to the end of the file
        int32 tag, float64 horpos, then per used channel:
            int16 m, then m partial pulses: int32 first index, int32 length,
            length x int16 raw samples

The reader turns raw samples into ``gain * (sample - baseline)`` at positions
``first .. first + length - 1`` of a zero-filled full pulse of ``nsamples``
values.

Example::

    from ionarc.lma import LmaChannel, LmaWriter

    chans = [LmaChannel(0, gain=0.5, baseline=100), LmaChannel(2)]
    with LmaWriter("run.lma", chans, nsamples=64, sample_interval=2e-9) as w:
        w.write_event(1, {0: [(10, [120, 180, 130])], 2: []})
"""

from __future__ import annotations

import os
import struct
from dataclasses import dataclass
from typing import BinaryIO, Iterable, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

__all__ = [
    "LmaChannel",
    "LmaWriter",
    "encode_header",
    "encode_event",
    "zero_suppress",
    "GENERAL_BLOCK",
    "CHANNEL_BLOCK",
]

#: The 12 fields of the general block (50 bytes).
GENERAL_BLOCK = struct.Struct("<ihhdidhdhIIh")
#: The 7 fields of one channel block (24 bytes).
CHANNEL_BLOCK = struct.Struct("<hhdhhii")
_EVENT_HEAD = struct.Struct("<id")
_COUNT = struct.Struct("<h")
_PULSE_HEAD = struct.Struct("<ii")

#: Highest channel number the 32-bit used-channel mask can express.
MAX_CHANNEL = 31

PartialPulse = Tuple[int, Sequence[int]]
"""A partial pulse: ``(first_index, raw_samples)``."""

EventPulses = Union[Mapping[int, Sequence[PartialPulse]], Sequence[Sequence[PartialPulse]]]


@dataclass(frozen=True)
class LmaChannel:
    """Calibration of one used digitizer channel.

    ``number`` is the digitizer channel (bit position in the used-channel
    mask, 0 to 31); ``gain`` and ``baseline`` calibrate a raw sample as
    ``gain * (sample - baseline)``; ``fullscale`` and ``offset`` are stored
    but not used by the reader.  The three integers must fit int16.
    """

    number: int
    gain: float = 1.0
    baseline: int = 0
    fullscale: int = 0
    offset: int = 0

    def __post_init__(self) -> None:
        if not 0 <= self.number <= MAX_CHANNEL:
            raise ValueError(f"channel number must be 0..{MAX_CHANNEL}, got {self.number}")
        for name in ("baseline", "fullscale", "offset"):
            _check_int16(name, getattr(self, name))


def _check_int16(name: str, value: int) -> None:
    if not -32768 <= value <= 32767:
        raise ValueError(f"{name} must fit int16, got {value}")


def _sorted_channels(channels: Iterable[LmaChannel]) -> List[LmaChannel]:
    chans = sorted(channels, key=lambda c: c.number)
    numbers = [c.number for c in chans]
    if len(set(numbers)) != len(numbers):
        raise ValueError(f"channel numbers must be distinct, got {numbers}")
    return chans


def encode_header(
    channels: Iterable[LmaChannel],
    nsamples: int,
    sample_interval: float = 1.0,
    *,
    digitizer_channels: Optional[int] = None,
) -> bytes:
    """Return the header bytes for ``channels`` (in any order).

    ``digitizer_channels`` is the header's channel count n (only mask bits
    below n count as used); it defaults to the highest channel number plus
    one, and must exceed every used channel number.
    """
    chans = _sorted_channels(channels)
    top = chans[-1].number + 1 if chans else 0
    n = top if digitizer_channels is None else digitizer_channels
    if n < top:
        raise ValueError(f"digitizer_channels={n} hides channel {top - 1}")
    _check_int16("digitizer_channels", n)
    mask = 0
    for c in chans:
        mask |= 1 << c.number
    size = GENERAL_BLOCK.size + CHANNEL_BLOCK.size * len(chans)
    parts = [
        GENERAL_BLOCK.pack(size - 4, n, 2, sample_interval, nsamples, 0.0, 0, 0.0, 0, mask, 0, 0)
    ]
    for c in chans:
        parts.append(CHANNEL_BLOCK.pack(c.fullscale, c.offset, c.gain, c.baseline, 0, 0, 0))
    return b"".join(parts)


def _samples_bytes(samples: Sequence[int]) -> Tuple[int, bytes]:
    arr = np.asarray(samples)
    if arr.ndim != 1:
        raise ValueError("samples of a partial pulse must be one-dimensional")
    if arr.size == 0:
        return 0, b""
    if arr.dtype.kind not in "iu":
        raise TypeError(f"samples must be integers, got dtype {arr.dtype}")
    if arr.min() < -32768 or arr.max() > 32767:
        raise ValueError("samples must fit int16")
    return arr.size, arr.astype("<i2").tobytes()


def _check_pulse(channel: int, first: int, length: int, nsamples: Optional[int]) -> None:
    if length == 0:
        raise ValueError(f"partial pulse of channel {channel} at {first} has no samples")
    # The reader places the samples as row[first:first + length] of a full
    # pulse: all of them must land, or it fails or drops them.
    if nsamples is not None and len(range(max(nsamples, 0))[first:first + length]) != length:
        raise ValueError(
            f"partial pulse of channel {channel} at {first} with {length} samples "
            f"does not fit a full pulse of {nsamples} samples"
        )


def encode_event(
    tag: int,
    pulses: EventPulses,
    channels: Sequence[int],
    horpos: float = 0.0,
    *,
    nsamples: Optional[int] = None,
    allow_invalid: bool = False,
) -> bytes:
    """Return the bytes of one event record.

    Parameters
    ----------
    tag : int
        The event's tag (int32).
    pulses : mapping or sequence
        Either a mapping from channel number to that channel's partial pulses
        (a missing channel gets none) or a sequence with one entry per used
        channel, in ``channels`` order.  A partial pulse is
        ``(first_index, raw_samples)``; ``raw_samples`` is any
        one-dimensional integer sequence fitting int16.
    channels : sequence of int
        The used channel numbers in ascending order (the header's order).
    horpos : float
        The event's horizontal position (stored, not read back).
    nsamples : int, optional
        Samples of a full pulse.  When given, every partial pulse must lie
        within it: ``first_index .. first_index + len(raw_samples) - 1``,
        where a negative first index counts from the end of the full pulse
        as in a Python slice.
    allow_invalid : bool
        Write partial pulses that the reader refuses or drops (no samples,
        or not within the full pulse) instead of raising: for test files of
        damaged runs.

    Returns
    -------
    bytes
        The event record.

    Raises
    ------
    ValueError
        A partial pulse without samples or, with ``nsamples``, one that does
        not fit the full pulse (unless ``allow_invalid``); pulses for channels
        not in use; samples that do not fit int16.
    """
    if isinstance(pulses, Mapping):
        unknown = set(pulses) - set(channels)
        if unknown:
            raise ValueError(f"pulses for channels not in use: {sorted(unknown)}")
        per_channel = [pulses.get(ch, ()) for ch in channels]
    else:
        per_channel = list(pulses)
        if len(per_channel) != len(channels):
            raise ValueError(f"expected pulses for {len(channels)} channels, got {len(per_channel)}")
    parts = [_EVENT_HEAD.pack(tag, horpos)]
    for channel, block in zip(channels, per_channel):
        block = list(block)
        parts.append(_COUNT.pack(len(block)))
        for first, samples in block:
            length, raw = _samples_bytes(samples)
            if not allow_invalid:
                _check_pulse(channel, first, length, nsamples)
            parts.append(_PULSE_HEAD.pack(first, length))
            parts.append(raw)
    return b"".join(parts)


def zero_suppress(
    raw: Sequence[int], baseline: int = 0, threshold: int = 0, margin: int = 0
) -> List[Tuple[int, np.ndarray]]:
    """Cut a full raw pulse into partial pulses, as a digitizer does.

    Keeps the stretches where ``abs(raw - baseline) > threshold``, each
    widened by ``margin`` samples on both sides (within the pulse); stretches
    that touch or overlap are merged.  Returns ``[(first_index, samples)]``
    with ``samples`` an int16 array.
    """
    arr = np.asarray(raw)
    if arr.ndim != 1:
        raise ValueError("raw must be one-dimensional")
    n = arr.size
    over = np.abs(arr.astype(np.int64) - baseline) > threshold
    if margin > 0 and over.any():
        # Widen every kept sample by `margin` on both sides.
        idx = np.flatnonzero(over)
        marks = np.zeros(n + 1, dtype=np.int64)
        np.add.at(marks, np.maximum(idx - margin, 0), 1)
        np.add.at(marks, np.minimum(idx + margin + 1, n), -1)
        over = np.cumsum(marks[:n]) > 0
    edges = np.flatnonzero(np.diff(np.concatenate(([0], over.astype(np.int8), [0]))))
    return [(int(a), arr[a:b].astype(np.int16)) for a, b in zip(edges[::2], edges[1::2])]


class LmaWriter:
    """Write an LMA file: the header at once, then one record per event.

    ``path`` is a file name (or an already open binary file, which is not
    closed by :meth:`close`).  ``channels`` are the used channels'
    :class:`LmaChannel` calibrations in any order; events list their pulses by
    channel number (see :func:`encode_event`).  Use as a context manager or
    call :meth:`close`.
    """

    def __init__(
        self,
        path: Union[str, os.PathLike, BinaryIO],
        channels: Iterable[LmaChannel],
        nsamples: int,
        sample_interval: float = 1.0,
        *,
        digitizer_channels: Optional[int] = None,
    ) -> None:
        chans = _sorted_channels(channels)
        header = encode_header(chans, nsamples, sample_interval, digitizer_channels=digitizer_channels)
        self.channels: List[int] = [c.number for c in chans]
        self.nsamples = nsamples
        self.events = 0
        if hasattr(path, "write"):
            self._file: BinaryIO = path  # type: ignore[assignment]
            self._owned = False
        else:
            self._file = open(path, "wb")
            self._owned = True
        self._file.write(header)

    def write_event(
        self, tag: int, pulses: EventPulses, horpos: float = 0.0, *, allow_invalid: bool = False
    ) -> None:
        """Append one event record.

        See :func:`encode_event` for ``pulses``.  A partial pulse without
        samples, or one that does not lie within the writer's ``nsamples``,
        raises ValueError, unless ``allow_invalid`` is true (for test files
        of damaged runs).
        """
        self._file.write(
            encode_event(tag, pulses, self.channels, horpos, nsamples=self.nsamples, allow_invalid=allow_invalid)
        )
        self.events += 1

    def write_raw(self, data: bytes) -> None:
        """Append bytes as they are (e.g. a hand-made or damaged record)."""
        self._file.write(data)

    def close(self) -> None:
        """Flush, and close the file if this writer opened it."""
        if self._owned:
            self._file.close()
        else:
            self._file.flush()

    def __enter__(self) -> "LmaWriter":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
