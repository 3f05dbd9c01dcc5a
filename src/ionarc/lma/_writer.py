"""The LMA format writer: channel blocks, event records, zero suppression."""

from __future__ import annotations

import os
import struct
from dataclasses import dataclass
from typing import (
    Any,
    BinaryIO,
    Iterable,
    List,
    Mapping,
    Optional,
    Sequence,
    Tuple,
    Union,
)

import numpy as np

from .._internal.threads import thread_count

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
        self._baselines = {c.number: c.baseline for c in chans}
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

    def write_events(
        self,
        tags: Any,
        blocks: Mapping[int, Any],
        *,
        threshold: Optional[int] = None,
        margin: int = 0,
        threads: Optional[int] = None,
    ) -> int:
        """Append the records of many events given as full raw rows, natively.

        The bytes are those of :meth:`write_event` for each event with the
        partial pulses that :func:`zero_suppress` cuts from its rows (or,
        without ``threshold``, each row whole), encoded without a Python
        object per event or partial pulse and split over threads.

        Parameters
        ----------
        tags : array_like of int
            One tag (int32) per event.
        blocks : mapping of int to array_like
            Every used channel (no other) to its raw samples, an integer
            array of shape ``(len(tags), nsamples)`` whose values fit int16.
        threshold : int, optional
            Zero suppression: keep the stretches where ``abs(raw -
            baseline) > threshold``, with each channel's own ``baseline``
            (its :class:`LmaChannel`), widened by ``margin`` samples on
            each side, as :func:`zero_suppress` does.  None keeps every
            sample.
        margin : int, default 0
            See ``threshold``.
        threads : int or None, default None
            Threads, split by event (None: the cores this process may run
            on).  The bytes do not depend on it.

        Returns
        -------
        int
            The number of events written.

        Raises
        ------
        ValueError, TypeError
            Missing or extra channels, blocks of the wrong shape, samples
            that do not fit int16, tags that do not fit int32, or more than
            32767 partial pulses in one channel of an event.
        """
        from ionarc import _lmawrite

        tag_array = np.asarray(tags)
        if tag_array.ndim != 1:
            raise ValueError(f"tags must be one-dimensional, got {tag_array.ndim} dimensions")
        if tag_array.size and tag_array.dtype.kind not in "iu":
            raise TypeError(f"tags must be integers, got dtype {tag_array.dtype}")
        if tag_array.size and (tag_array.min() < -2**31 or tag_array.max() > 2**31 - 1):
            raise ValueError("tags must fit int32")
        if not isinstance(blocks, Mapping):
            raise TypeError(f"blocks must be a mapping of channel number to raw rows, not {type(blocks).__name__}")
        if sorted(blocks) != self.channels:
            raise ValueError(f"blocks must hold exactly the channels {self.channels}, got {sorted(blocks)}")
        n = len(tag_array)
        raw = []
        for c in self.channels:
            arr = np.asarray(blocks[c])
            if arr.ndim != 2 or arr.shape != (n, self.nsamples):
                raise ValueError(f"channel {c}: raw rows must have shape ({n}, {self.nsamples}), got {arr.shape}")
            if arr.dtype != np.int16:
                if arr.size and arr.dtype.kind not in "iu":
                    raise TypeError(f"channel {c}: samples must be integers, got dtype {arr.dtype}")
                if arr.size and (arr.min() < -32768 or arr.max() > 32767):
                    raise ValueError(f"channel {c}: samples must fit int16")
            raw.append(np.ascontiguousarray(arr, dtype=np.int16))
        suppress = threshold is not None
        limit = 0
        if suppress:
            if isinstance(threshold, (bool, np.bool_)) or not isinstance(threshold, (int, np.integer)):
                raise TypeError(f"threshold must be an int or None, got {threshold!r}")
            limit = int(np.clip(int(threshold), -2**40, 2**40))
        if isinstance(margin, (bool, np.bool_)) or not isinstance(margin, (int, np.integer)):
            raise TypeError(f"margin must be an int, got {margin!r}")
        baselines = [self._baselines[c] for c in self.channels]
        data = _lmawrite.encode_rows(tag_array.astype(np.int32), self.channels, raw, max(self.nsamples, 0), suppress,
                                     baselines, limit, int(np.clip(int(margin), -1, 2**40)), thread_count(threads))
        self._file.write(data)
        self.events += n
        return n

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




