"""Reading runs of LMA files in batches of arrays: iterate, read, header."""

from __future__ import annotations

import errno
import os
from typing import (
    Any,
    Callable,
    Dict,
    Iterable,
    Iterator,
    List,
    Mapping,
    Optional,
    Tuple,
    Union,
)

from .._internal.threads import thread_count
from ._files import (
    _ALL_EVENTS,
    Files,
    PathLike,
    Progress,
    _arrow_batch,
    _check_library,
    _empty_result,
    _expand,
    _file_batches,
    _float32,
    _header_dict,
    _np_batch,
    _open,
    _parse_step,
    _selection,
    _wanted,
)
from ._stored import _pulse_batches, _pulse_options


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
        return _pulse_batches(names, by_count, step, library, finding, thread_count(threads),
                              progress, bool(prefetch))
    return _batches(names, by_count, step, library, float32, wanted, progress, bool(prefetch))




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




