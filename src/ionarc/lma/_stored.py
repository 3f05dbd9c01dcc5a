"""Pulses found on the stored (zero-suppressed) data of LMA files."""

from __future__ import annotations

import json
from typing import (
    Any,
    Callable,
    Dict,
    Iterator,
    List,
    Mapping,
    Optional,
    Tuple,
)

import numpy as np

from .. import _pulses
from .._internal.pulse_records import CFD_OPTIONS, Pulses, _cfd_options
from .._internal.threads import thread_count
from ._files import (
    _ALL_EVENTS,
    ARROW_METADATA_KEYS,
    PathLike,
    Progress,
    _check_library,
    _expand,
    _file_batches,
    _header_dict,
    _open,
    _selection,
)

# --- pulses straight from the stored data -----------------------------------------

_PULSE_OPTIONS = CFD_OPTIONS + ("sample_interval",)


def _pulse_options(pulses: Any) -> Dict[int, Dict[str, Any]]:
    """Per channel, the find_pulses options, checked once (sample interval 1 if not given)."""
    if not isinstance(pulses, Mapping):
        raise TypeError(f"pulses must be a mapping of channel number to options, not {type(pulses).__name__}")
    if not pulses:
        raise ValueError("pulses: no channel given")
    finder = _cfd_options  # the options and defaults of ionarc.pulses.find_pulses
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
    native = _cfd_options(
        options.get("sample_interval", sample_interval), options["threshold"], options["fraction"],
        options["delay"], options["polarity"], options["baseline"], options["baseline_samples"],
        options["dead_time"], interpolation)[:-1]  # the thread count is the call's
    _pulses.check_options(*native)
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
    return tags, offsets, [Pulses(*c) for c in channels], position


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
    nthreads = thread_count(threads)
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


