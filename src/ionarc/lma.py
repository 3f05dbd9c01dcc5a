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

Reading a run of files in batches of arrays, decoded natively::

    from ionarc import lma

    for batch in lma.iterate("run7/*.lma", step_size="16 MB"):
        batch["file"], batch["tag"], batch["channel0"]   # str, (n,), (n, nsamples)

See :func:`iterate`, :func:`read` and :func:`header`.
"""

from __future__ import annotations

import errno
import glob as _glob
import json
import os
import re
import struct
from dataclasses import dataclass
from typing import (
    Any,
    BinaryIO,
    Callable,
    Dict,
    Iterable,
    Iterator,
    List,
    Mapping,
    Optional,
    Sequence,
    Tuple,
    Union,
)

import numpy as np

__all__ = [
    "LmaChannel",
    "LmaWriter",
    "encode_header",
    "encode_event",
    "zero_suppress",
    "GENERAL_BLOCK",
    "CHANNEL_BLOCK",
    "iterate",
    "read",
    "find_pulses",
    "header",
    "ARROW_METADATA_KEYS",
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
        from ionarc.pulses import _threads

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
                                     baselines, limit, int(np.clip(int(margin), -1, 2**40)), _threads(threads))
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


# --- reading in batches ---------------------------------------------------------

PathLike = Union[str, "os.PathLike[str]"]
"""A file name: ``str`` or a path object such as :class:`pathlib.Path`."""

Files = Union[PathLike, Iterable[PathLike]]
"""One path or glob pattern, or an iterable of them."""

Progress = Union[bool, str, Mapping[str, Any]]
"""``False``, ``True``, ``"always"`` or a dict of tqdm keyword arguments."""

_GLOB_MAGIC = re.compile(r"[*?[]")
_SIZE = re.compile(r"\s*([0-9]*\.?[0-9]+(?:[eE][+-]?[0-9]+)?)\s*([A-Za-z]+)\s*")
_UNITS = {
    "b": 1,
    "kb": 10**3, "mb": 10**6, "gb": 10**9, "tb": 10**12,
    "kib": 2**10, "mib": 2**20, "gib": 2**30, "tib": 2**40,
}
_ALL_EVENTS = 2**62

#: Keys of the schema metadata of an Arrow batch, each holding the JSON text of
#: the header value of the same name (see :func:`header`).
ARROW_METADATA_KEYS = (
    "file", "nchannels", "nsamples", "sample_interval", "channels", "channel_info", "pos_begin", "pos_end",
)


def _expand(files: Files) -> List[str]:
    """File names from a path, a glob pattern or an iterable of them."""
    items: List[Any]
    if isinstance(files, (str, os.PathLike)):
        items = [files]
    elif isinstance(files, (bytes, bytearray)):
        raise TypeError("files must be str or path objects, not bytes")
    else:
        try:
            items = list(files)
        except TypeError:
            raise TypeError(f"files must be a path, a glob pattern or a list of them, not {type(files).__name__}")
    names: List[str] = []
    for item in items:
        name = os.fspath(item) if isinstance(item, (str, os.PathLike)) else item
        if not isinstance(name, str):
            raise TypeError(f"a file must be a str or a path object, not {type(item).__name__}")
        if _GLOB_MAGIC.search(name) and not os.path.lexists(name):
            matches = sorted(_glob.glob(name, recursive=True))
            if not matches:
                raise FileNotFoundError(f"no file matches {name!r}")
            names.extend(matches)
        else:
            names.append(name)
    return names


def _parse_step(step_size: Union[int, str]) -> Tuple[bool, int]:
    """(True, events) for a count, (False, bytes) for a size."""
    if isinstance(step_size, (int, np.integer)) and not isinstance(step_size, (bool, np.bool_)):
        if step_size < 1:
            raise ValueError(f"step_size must be at least 1 event, got {step_size}")
        # More events than any file holds: one batch per file, as `read` asks for.
        return True, min(int(step_size), _ALL_EVENTS)
    if isinstance(step_size, str):
        m = _SIZE.fullmatch(step_size)
        unit = m.group(2).lower() if m else ""
        if m is None or unit not in _UNITS:
            raise ValueError(f"step_size must be an event count or a size such as '100 MB', got {step_size!r}")
        # Beyond 2**62 bytes (or beyond floats, "1e400 B") no batch is larger.
        size = int(min(float(m.group(1)) * _UNITS[unit], _ALL_EVENTS))
        if size < 1:
            raise ValueError(f"step_size must be at least 1 byte, got {step_size!r}")
        return False, size
    raise TypeError(f"step_size must be an int or a str, not {type(step_size).__name__}")


def _float32(dtype: Any) -> bool:
    kind = np.dtype(dtype)
    if kind == np.float64:
        return False
    if kind == np.float32:
        return True
    raise ValueError(f"dtype must be float64 or float32, got {kind}")


def _check_library(library: str) -> None:
    if library not in ("np", "arrow"):
        raise ValueError(f"library must be 'np' or 'arrow', got {library!r}")


def _wanted(channels: Optional[Iterable[int]]) -> Optional[List[int]]:
    if channels is None:
        return None
    if isinstance(channels, (int, np.integer)):
        raise TypeError("channels must be an iterable of channel numbers, e.g. [0, 3]")
    return sorted({int(c) for c in channels})


def _selection(name: str, used: List[int], wanted: Optional[List[int]]) -> List[int]:
    """Positions among the used channels of the wanted channel numbers."""
    if wanted is None:
        return list(range(len(used)))
    missing = [c for c in wanted if c not in used]
    if missing:
        raise ValueError(f"{name}: channel {missing[0]} is not in use (used channels: {used})")
    return [used.index(c) for c in wanted]


def _progress_bar(progress: Progress, total: int) -> Any:
    if progress is False or progress is None:
        return None
    from tqdm.auto import tqdm  # type: ignore[import-untyped,unused-ignore]

    options: Dict[str, Any] = {"total": total, "unit": "B", "unit_scale": True, "unit_divisor": 1024,
                               "desc": "LMA"}
    if progress is True:
        options["disable"] = None  # tqdm's rule: shown only on a terminal
    elif progress == "always":
        options["disable"] = False
    elif isinstance(progress, Mapping):
        options["disable"] = False
        options.update(progress)
    else:
        raise ValueError(f"progress must be True, False, 'always' or a dict of tqdm options, got {progress!r}")
    return tqdm(**options)


def _open(name: str) -> Any:
    from ionarc import _lmabatch

    return _lmabatch.Reader(os.fsencode(name), name)


def _header_dict(name: str, reader: Any) -> Dict[str, Any]:
    values: Dict[str, Any] = {"file": name}
    values.update(reader.header())
    return values


def _np_batch(name: str, keys: List[str], result: Any) -> Dict[str, Any]:
    tags, offsets, arrays, _ = result
    batch: Dict[str, Any] = {"file": name, "tag": tags, "offset": offsets}
    batch.update(zip(keys, arrays))
    return batch


def _arrow_batch(head: Dict[str, Any], keys: List[str], result: Any, float32: bool) -> Any:
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]

    tags, offsets, arrays, _ = result
    n = len(tags)
    nsamples = max(head["nsamples"], 0)
    item = pa.float32() if float32 else pa.float64()
    columns = [pa.repeat(pa.scalar(head["file"], pa.string()), n), pa.array(offsets), pa.array(tags)]
    for arr in arrays:
        columns.append(pa.Array.from_buffers(pa.list_(item, nsamples), n, [None],
                                             children=[pa.array(arr.reshape(-1))]))
    metadata = {key: json.dumps(head[key]) for key in ARROW_METADATA_KEYS}
    return pa.RecordBatch.from_arrays(columns, names=["file", "offset", "tag"] + keys, metadata=metadata)


def _empty_result(nsel: int, nsamples: int, float32: bool) -> Any:
    dtype = np.float32 if float32 else np.float64
    arrays = [np.zeros((0, max(nsamples, 0)), dtype=dtype) for _ in range(nsel)]
    return np.zeros(0, dtype=np.int32), np.zeros(0, dtype=np.int64), arrays, 0


def iterate(
    files: Files,
    step_size: Union[int, str] = "16 MB",
    library: str = "np",
    dtype: Any = "float64",
    channels: Optional[Iterable[int]] = None,
    progress: Progress = False,
    prefetch: bool = False,
    pulses: Optional[Mapping[int, Mapping[str, Any]]] = None,
    threads: Optional[int] = None,
) -> Iterator[Any]:
    """Read the events of one or more LMA files in batches of arrays.

    The events are decoded natively, one batch at a time, with the
    interpreter lock released; memory is that of the batches held plus a
    read window of at most 8 MiB, whatever the size of the files.  The
    memory of released batches (up to 128 MiB) is kept and reused, so the
    waveform arrays do not own their data: their ``base`` is the capsule
    that gives the memory back.  The values are exactly
    those that :class:`ionarc.wavedeck.LmaReader` yields for the same events:
    ``gain * (sample - baseline)`` computed in float64, at the positions the
    reader places them, 0.0 where nothing was recorded.

    Parameters
    ----------
    files : str, path object, or iterable of them
        File names or glob patterns (``*``, ``?``, ``[...]``, ``**``).  A
        pattern expands to its matches in sorted order and must match at
        least one file; a name that exists is taken as it is.  The files are
        read in the order given.
    step_size : int or str, default "16 MB"
        Largest batch: a number of events, or the size of a batch's output
        arrays (tag, offset and channel arrays together) such as
        ``"100 MB"``, ``"1.5 GB"`` or ``"64 MiB"`` (units B, kB, MB, GB, TB
        and KiB, MiB, GiB, TiB).  A batch holds at least one event and never
        events of two files; a step beyond any file (``2**63``, ``"1e30
        TB"``) reads each file in one batch, as :func:`read` does.  Batches of a few to some tens of MB are the
        fastest: their arrays are filled while they are still in the CPU's
        cache, and the memory of a released batch is reused.
    library : {"np", "arrow"}, default "np"
        Form of each batch.  ``"np"``: a dict with ``"file"`` (the file name,
        str), ``"tag"`` (int32, shape ``(n,)``), ``"offset"`` (int64, shape
        ``(n,)``, byte offset of each event record in the file) and, per
        selected channel in ascending channel order, ``"channel{N}"`` (a
        C-contiguous ``(n, nsamples)`` array; N is the channel number, as in
        ``LmaReader``'s event dicts).  ``"arrow"``: a ``pyarrow.RecordBatch``
        with the columns ``file`` (string), ``offset`` (int64), ``tag``
        (int32) and ``channel{N}`` (``fixed_size_list<float64>[nsamples]``
        or float32), sharing the numpy form's memory; its schema metadata
        holds the header values under the keys of
        :data:`ARROW_METADATA_KEYS`, each as JSON text.
    dtype : {"float64", "float32"}, default "float64"
        Type of the waveform arrays.  float32 values are the float64 values
        rounded to float32, at half the memory.
    channels : iterable of int, optional
        Channel numbers to keep (default: every used channel).  Each must be
        in use in every file read.
    progress : bool, "always" or dict, default False
        ``True`` shows a tqdm progress bar over the bytes of all files when
        its output (standard error) is a terminal; ``"always"`` shows it
        everywhere; a dict of tqdm keyword arguments (e.g. ``{"file":
        sys.stdout, "desc": "run 7"}``) shows it with those options.
    prefetch : bool, default False
        Decode the next batch on a worker thread while the caller works on
        the current one (one more batch in memory).  Worth it when the work
        on each batch is heavy and itself releases the interpreter lock, as
        numpy does for large arrays.
    pulses : mapping of int to mapping, optional
        Find pulses on the stored data instead of reading waveforms: channel
        number to the options of :func:`ionarc.pulses.find_pulses` for it
        (``threshold`` and any of its keyword options; ``sample_interval``
        defaults to the file's).  Each ``channel{N}`` entry of a batch is
        then the :class:`ionarc.pulses.Pulses` of those events (``"np"``)
        or a ``list<struct<time, amplitude, width>>`` column (``"arrow"``),
        equal to ``find_pulses`` on the waveforms that the batch would hold
        otherwise; no waveform is written out.  See :func:`find_pulses`
        (this module's) for what it means on zero-suppressed data.
        ``channels`` and ``dtype`` are not used with it (``channels`` must
        be None); a byte ``step_size`` is counted on the events' records
        as the file stores them.
    threads : int or None, default None
        With ``pulses``: threads for the pulse finding, split by event (None:
        the cores this process may run on).  The results do not depend on it.

    Yields
    ------
    dict or pyarrow.RecordBatch
        One batch of up to ``step_size`` events of one file.  A file without
        events yields no batch.  Every batch owns its arrays: later batches
        and errors leave it valid.

    Raises
    ------
    FileNotFoundError
        A file does not exist or a pattern matches nothing (raised by the
        call itself).
    OSError, ValueError, IndexError
        A damaged header or event, raised with the class ``LmaReader`` would
        raise, its message prefixed with the file name and the byte offset of
        the event record, and followed by the offset of the failing field.
        The events before the damaged one are yielded first (in a batch cut
        short); nothing is skipped.  A file cut while it is read ends where
        it is cut: the intact events come first, then the error names the
        record the cut damaged.
    ValueError, TypeError
        Invalid arguments (raised by the call itself), or a selected channel
        that a file does not use (raised when that file is reached).

    Examples
    --------
    >>> for batch in iterate(["run7_*.lma"], step_size=10_000, channels=[0]):  # doctest: +SKIP
    ...     peak = batch["channel0"].max(axis=1)
    """
    names = _expand(files)
    for name in names:
        if not os.path.exists(name):  # here, not when the first batch is asked for
            raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), name)
    by_count, step = _parse_step(step_size)
    _check_library(library)
    float32 = _float32(dtype)
    wanted = _wanted(channels)
    if not (progress is True or progress is False or progress is None or progress == "always"
            or isinstance(progress, Mapping)):
        raise ValueError(f"progress must be True, False, 'always' or a dict of tqdm options, got {progress!r}")
    if pulses is not None:
        if wanted is not None:
            raise ValueError("channels: give the channels as the keys of pulses, not both")
        finding = _pulse_options(pulses)
        return _pulse_batches(names, by_count, step, library, finding, _pulses_module()._threads(threads),
                              progress, bool(prefetch))
    return _batches(names, by_count, step, library, float32, wanted, progress, bool(prefetch))


class _Ahead:
    """Calls of one reader's ``next``, one call ahead on a worker thread."""

    def __init__(self, pool: Optional[Any], reader: Any, args: Tuple[Any, ...]) -> None:
        self._pool, self._reader, self._args = pool, reader, args
        self._pending: Optional[Any] = None

    def next(self) -> Any:
        if self._pool is None:
            return self._reader.next(*self._args)
        pending = self._pending or self._pool.submit(self._reader.next, *self._args)
        self._pending = None
        result = pending.result()  # a damaged event raises here, in order
        if result is not None:
            self._pending = self._pool.submit(self._reader.next, *self._args)
        return result

    def close(self) -> None:
        """Wait for the call in flight, if any, then close the reader."""
        pending, self._pending = self._pending, None
        if pending is not None:
            try:
                pending.result()
            except Exception:  # noqa: BLE001 - the batch is dropped: so is its error
                pass
        self._reader.close()


def _file_batches(
    names: List[str], by_count: bool, step: int, itemsize: int, progress: Progress, prefetch: bool,
    plan: Callable[[str, Dict[str, Any], Any], Tuple[int, Any, Tuple[Any, ...], Callable[[Any], Any]]],
) -> Iterator[Any]:
    """The batches of every file in turn, read one call ahead and counted on a progress bar.

    ``plan(name, head, reader)`` gives, per file, the number of channels
    selected (with ``itemsize``, the size of a batch given in bytes), the
    object whose ``next`` is called, its arguments after ``max_events``, and
    the function that makes the yielded batch of one result.
    """
    pool = None
    if prefetch:
        from concurrent.futures import ThreadPoolExecutor

        pool = ThreadPoolExecutor(max_workers=1, thread_name_prefix="ionarc-lma-prefetch")
    bar = None
    if progress is not False and progress is not None:
        bar = _progress_bar(progress, sum(os.stat(name).st_size for name in names))
    try:
        for name in names:
            reader = _open(name)
            ahead = _Ahead(pool, reader, ())
            try:
                head = _header_dict(name, reader)
                nselect, source, args, emit = plan(name, head, reader)
                if by_count:
                    max_events = step
                else:
                    per_event = 12 + nselect * max(head["nsamples"], 0) * itemsize
                    max_events = max(1, step // per_event)
                done = 0
                size = head["pos_end"]
                ahead = _Ahead(pool, source, (max_events,) + args)
                while True:
                    result = ahead.next()
                    if result is None:
                        break
                    if bar is not None:
                        reached = min(result[3], size)
                        bar.update(reached - done)
                        done = reached
                    yield emit(result)
                if bar is not None and size > done:
                    bar.update(size - done)
            finally:
                ahead.close()
    finally:
        if bar is not None:
            bar.close()
        if pool is not None:
            pool.shutdown(wait=True)


def _batches(
    names: List[str], by_count: bool, step: int, library: str, float32: bool,
    wanted: Optional[List[int]], progress: Progress, prefetch: bool,
) -> Iterator[Any]:
    def plan(name: str, head: Dict[str, Any], reader: Any) -> Tuple[int, Any, Tuple[Any, ...], Callable[[Any], Any]]:
        select = _selection(name, head["channels"], wanted)
        keys = [f"channel{head['channels'][i]}" for i in select]
        if library == "np":
            return len(select), reader, (select, float32), lambda result: _np_batch(name, keys, result)
        return len(select), reader, (select, float32), lambda result: _arrow_batch(head, keys, result, float32)

    yield from _file_batches(names, by_count, step, 4 if float32 else 8, progress, prefetch, plan)


def read(
    file: PathLike,
    library: str = "np",
    dtype: Any = "float64",
    channels: Optional[Iterable[int]] = None,
) -> Any:
    """Read every event of one LMA file as a single batch.

    For files that fit in memory; :func:`iterate` reads any number of files
    of any size.  A file without events gives a batch of 0 events (arrays of
    shape ``(0, nsamples)``).  A damaged event raises, as in :func:`iterate`;
    no partial result is returned.

    Parameters
    ----------
    file : str or path object
        One file name, or a glob pattern matching exactly one file.
    library : {"np", "arrow"}, default "np"
        Form of the batch, as in :func:`iterate`.
    dtype : {"float64", "float32"}, default "float64"
        Type of the waveform arrays.
    channels : iterable of int, optional
        Channel numbers to keep (default: every used channel).

    Returns
    -------
    dict or pyarrow.RecordBatch
        The batch, in the form chosen by ``library``.

    Raises
    ------
    FileNotFoundError, OSError, ValueError, IndexError
        As :func:`iterate`; ValueError also when ``file`` names several files.
    """
    names = _expand(file)
    if len(names) != 1:
        raise ValueError(f"read takes one file, got {len(names)}: use iterate for several")
    _check_library(library)
    float32 = _float32(dtype)
    wanted = _wanted(channels)
    (name,) = names
    reader = _open(name)
    try:
        head = _header_dict(name, reader)
        select = _selection(name, head["channels"], wanted)
        keys = [f"channel{head['channels'][i]}" for i in select]
        result = reader.next(_ALL_EVENTS, select, float32)
        if result is None:
            result = _empty_result(len(select), head["nsamples"], float32)
        elif reader.next(_ALL_EVENTS, select, float32) is not None:  # pragma: no cover - one call reads all
            raise RuntimeError(f"{name}: events left after reading the whole file")
    finally:
        reader.close()
    if library == "np":
        return _np_batch(name, keys, result)
    return _arrow_batch(head, keys, result, float32)


def header(file: PathLike) -> Dict[str, Any]:
    """Read the header of an LMA file, without reading its events.

    Parameters
    ----------
    file : str or path object
        The file name.

    Returns
    -------
    dict
        ``"file"`` (the name, str), ``"nchannels"``, ``"nsamples"``,
        ``"sample_interval"``, ``"channels"`` (used channel numbers,
        ascending), ``"channel_info"`` (per used channel a dict of
        ``"fullscale"``, ``"offset"``, ``"baseline"``, ``"gain"``),
        ``"pos_begin"`` (offset of the first event record) and ``"pos_end"``
        (the file size): the values of :class:`ionarc.wavedeck.LmaReader`'s
        properties of the same names.

    Raises
    ------
    FileNotFoundError
        The file does not exist.
    OSError
        The file is not a regular file or its header is cut short (message
        prefixed with the file name, offset of the missing field after it).
    """
    names = _expand(file)
    if len(names) != 1:
        raise ValueError(f"header takes one file, got {len(names)}")
    reader = _open(names[0])
    try:
        return _header_dict(names[0], reader)
    finally:
        reader.close()


# --- pulses straight from the stored data -----------------------------------------

_PULSE_OPTIONS = ("threshold", "fraction", "delay", "polarity", "baseline", "baseline_samples", "dead_time",
                  "interpolation", "sample_interval")


def _pulses_module() -> Any:
    from ionarc import pulses

    return pulses


def _pulse_options(pulses: Any) -> Dict[int, Dict[str, Any]]:
    """Per channel, the find_pulses options, checked once (sample interval 1 if not given)."""
    if not isinstance(pulses, Mapping):
        raise TypeError(f"pulses must be a mapping of channel number to options, not {type(pulses).__name__}")
    if not pulses:
        raise ValueError("pulses: no channel given")
    finder = _pulses_module().find_pulses
    import inspect

    defaults = {name: p.default for name, p in inspect.signature(finder).parameters.items()
                if name in _PULSE_OPTIONS and p.default is not inspect.Parameter.empty}
    checked: Dict[int, Dict[str, Any]] = {}
    for channel, options in pulses.items():
        if isinstance(channel, (bool, np.bool_)) or not isinstance(channel, (int, np.integer)):
            raise TypeError(f"pulses: channel numbers must be integers, got {channel!r}")
        if not isinstance(options, Mapping):
            raise TypeError(f"pulses[{channel}]: options must be a mapping, not {type(options).__name__}")
        unknown = sorted(str(k) for k in options if k not in _PULSE_OPTIONS)
        if unknown:
            raise TypeError(f"pulses[{channel}]: unknown option {unknown[0]!r} (options: {', '.join(_PULSE_OPTIONS)})")
        if "threshold" not in options:
            raise TypeError(f"pulses[{channel}]: the option 'threshold' is required")
        merged = dict(defaults)
        merged.update(options)
        try:
            _native_pulse_options(merged, merged.get("sample_interval", 1.0))
        except (TypeError, ValueError) as e:
            raise type(e)(f"pulses[{channel}]: {e}") from None
        checked[int(channel)] = merged
    return dict(sorted(checked.items()))


def _native_pulse_options(options: Mapping[str, Any], sample_interval: Any) -> Tuple[Any, ...]:
    """The native options through the validation of ionarc.pulses.find_pulses (its _cfd_options)."""
    interpolation = options["interpolation"]
    if not isinstance(interpolation, str):
        raise TypeError(f"interpolation must be 'linear' or 'cubic', got {interpolation!r}")
    native = _pulses_module()._cfd_options(
        options.get("sample_interval", sample_interval), options["threshold"], options["fraction"],
        options["delay"], options["polarity"], options["baseline"], options["baseline_samples"],
        options["dead_time"], interpolation)[:-1]  # the thread count is the call's
    _pulses_module()._pulses.check_options(*native)
    return tuple(native)


def _file_pulse_setup(
    name: str, head: Dict[str, Any], finding: Dict[int, Dict[str, Any]]
) -> Tuple[List[int], List[str], List[Tuple[Any, ...]]]:
    select = _selection(name, head["channels"], list(finding))
    keys = [f"channel{head['channels'][i]}" for i in select]
    try:
        options = [_native_pulse_options(finding[head["channels"][i]], head["sample_interval"]) for i in select]
    except (TypeError, ValueError) as e:
        raise type(e)(f"{name}: {e}") from None
    return select, keys, options


def _pulses_result(result: Any) -> Any:
    tags, offsets, channels, position = result
    return tags, offsets, [_pulses_module().Pulses(*c) for c in channels], position


def _np_pulse_batch(name: str, keys: List[str], result: Any) -> Dict[str, Any]:
    tags, offsets, found, _ = result
    batch: Dict[str, Any] = {"file": name, "tag": tags, "offset": offsets}
    batch.update(zip(keys, found))
    return batch


def _arrow_pulse_batch(head: Dict[str, Any], keys: List[str], result: Any) -> Any:
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]

    tags, offsets, found, _ = result
    n = len(tags)
    columns = [pa.repeat(pa.scalar(head["file"], pa.string()), n), pa.array(offsets), pa.array(tags)]
    columns.extend(p.to_arrow() for p in found)
    metadata = {key: json.dumps(head[key]) for key in ARROW_METADATA_KEYS}
    return pa.RecordBatch.from_arrays(columns, names=["file", "offset", "tag"] + keys, metadata=metadata)


def _pulse_batches(
    names: List[str], by_count: bool, step: int, library: str, finding: Dict[int, Dict[str, Any]],
    threads: int, progress: Progress, prefetch: bool,
) -> Iterator[Any]:
    def plan(name: str, head: Dict[str, Any], reader: Any) -> Tuple[int, Any, Tuple[Any, ...], Callable[[Any], Any]]:
        select, keys, options = _file_pulse_setup(name, head, finding)
        if library == "np":
            def emit(result: Any) -> Any:
                return _np_pulse_batch(name, keys, _pulses_result(result))
        else:
            def emit(result: Any) -> Any:
                return _arrow_pulse_batch(head, keys, _pulses_result(result))
        return len(select), _PulseReader(reader), (select, options, threads, -1 if by_count else step), emit

    # A size in bytes counts the bytes of the events' records, as stored.
    yield from _file_batches(names, True, step if by_count else _ALL_EVENTS, 8, progress, prefetch, plan)


class _PulseReader:
    """A reader whose ``next`` finds the pulses of the next batch."""

    def __init__(self, reader: Any) -> None:
        self._reader = reader

    def next(self, *args: Any) -> Any:
        return self._reader.pulses(*args)

    def close(self) -> None:
        self._reader.close()


def find_pulses(
    file: PathLike,
    pulses: Mapping[int, Mapping[str, Any]],
    library: str = "np",
    threads: Optional[int] = None,
) -> Any:
    """Find the pulses of one LMA file on its stored data, as one batch.

    The constant-fraction discriminator of :func:`ionarc.pulses.find_pulses`
    runs on the partial pulses that the file stores (the zero-suppressed
    stretches of each channel), natively, without the interpreter lock and
    split over threads by event.  No full waveform is written out: the work
    is that of the stored samples and of the pulses, not of ``nsamples``
    per channel and event.  :func:`iterate` with ``pulses=`` does the same
    batch by batch over any number of files.

    The result equals ``ionarc.pulses.find_pulses(read(file)["channelN"],
    header(file)["sample_interval"], **options)`` for every channel, bit for
    bit, for every option: the waveform that ``read`` writes out holds 0.0
    wherever the file recorded nothing, and the stored-data path treats
    those samples as such.  What the options mean on zero-suppressed data:

    * ``baseline=None`` (or ``"none"``) is what calibrated LMA data want:
      the readers give ``gain * (sample - baseline)``, so that 0.0 already
      is the channel's baseline.  A fixed value shifts every sample, the
      unrecorded ones included.
    * ``"median"`` or ``"mean"`` (the default of ``find_pulses``) is taken
      over the first ``baseline_samples`` samples of the written-out
      waveform, mostly unrecorded 0.0 values: it is 0.0 unless a stored
      stretch covers the start of the waveform, and then picks up that
      stretch (noise, or the leading edge of a pulse) and shifts the whole
      waveform, the unrecorded samples included.  It estimates nothing that
      the calibration does not already give: use ``baseline=None``.
    * The samples between the stretches hold the baseline-subtracted 0.0.
      When that lies below the threshold (always with ``baseline=None``),
      no pulse is armed there and the scan jumps over them.

    Parameters
    ----------
    file : str or path object
        One file name, or a glob pattern matching exactly one file.
    pulses : mapping of int to mapping
        Channel number to the options of :func:`ionarc.pulses.find_pulses`
        for it: ``threshold`` (required), ``fraction``, ``delay``,
        ``polarity``, ``baseline``, ``baseline_samples``, ``dead_time``,
        ``interpolation``, with the same meaning, units, defaults and
        checks, and ``sample_interval`` (default: the file's, so that times
        and widths come in its units, seconds for digitizer files).
    library : {"np", "arrow"}, default "np"
        ``"np"``: a dict with ``"file"``, ``"tag"``, ``"offset"`` as
        :func:`read` gives them and, per channel in ascending order,
        ``"channel{N}"``: a :class:`ionarc.pulses.Pulses` with one
        waveform per event.  ``"arrow"``: a ``pyarrow.RecordBatch`` with
        the columns ``file``, ``offset``, ``tag`` and ``channel{N}``
        (``list<struct<time, amplitude, width>>``, as
        :meth:`ionarc.pulses.Pulses.to_arrow`), and the header in its schema
        metadata as :func:`iterate` puts it.
    threads : int or None, default None
        Threads, split by event; None uses every core this process may run
        on.  The results do not depend on it.

    Returns
    -------
    dict or pyarrow.RecordBatch
        The pulses of every event of the file.

    Raises
    ------
    FileNotFoundError, OSError, ValueError, IndexError
        As :func:`read`: a damaged header or event names the file and the
        byte offsets of the record and of the failing field.  ValueError
        also for a non-finite stored value (a gain of NaN or infinity),
        naming the file, the record's byte offset, the channel and the
        sample.
    ValueError, TypeError
        Options out of range or of the wrong type (naming the channel and
        the option, as ``find_pulses`` names it), an unknown option, or a
        channel that the file does not use.

    Examples
    --------
    >>> batch = find_pulses("run7.lma", {0: dict(threshold=10.0, baseline=None)})  # doctest: +SKIP
    >>> batch["channel0"][3].time   # seconds, the pulses of the fourth event  # doctest: +SKIP
    """
    names = _expand(file)
    if len(names) != 1:
        raise ValueError(f"find_pulses takes one file, got {len(names)}: use iterate(..., pulses=) for several")
    _check_library(library)
    finding = _pulse_options(pulses)
    nthreads = _pulses_module()._threads(threads)
    (name,) = names
    reader = _open(name)
    try:
        head = _header_dict(name, reader)
        select, keys, options = _file_pulse_setup(name, head, finding)
        result = reader.pulses(_ALL_EVENTS, select, options, nthreads)
        if result is None:
            empty = (np.zeros(1, dtype=np.int64), np.zeros(0), np.zeros(0), np.zeros(0))
            result = (np.zeros(0, dtype=np.int32), np.zeros(0, dtype=np.int64), [empty] * len(select), 0)
        elif reader.pulses(_ALL_EVENTS, select, options, nthreads) is not None:  # pragma: no cover
            raise RuntimeError(f"{name}: events left after reading the whole file")
    finally:
        reader.close()
    result = _pulses_result(result)
    if library == "np":
        return _np_pulse_batch(name, keys, result)
    return _arrow_pulse_batch(head, keys, result)
