"""One batch, and a whole run: analyse, batches, schema, run, write."""

from __future__ import annotations

import dataclasses
import math
import os
import time
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
import pyarrow as pa

from .. import columnar
from .._internal.fields import boolean
from .._internal.threads import thread_count
from ._description import KEY_FILE_SHIFT, ON_DAMAGE, Run, _as_run
from ._steps import _attach, _best, _pulse_batches, _reconstruct

# ------------------------------------------------------------- one batch


def _out_schema(keep_hits: bool) -> pa.Schema:
    fields = [
        pa.field("file", pa.string()),
        pa.field("offset", pa.int64()),
        pa.field("tag", pa.int32()),
        pa.field("key", pa.int64()),
        pa.field("nhits", pa.int32()),
        pa.field("ncombinations", pa.int32()),
    ]
    if keep_hits:
        fields.append(pa.field("hits", pa.list_(columnar.HIT)))
    fields.append(pa.field("best", pa.list_(columnar.COMBINED)))
    return pa.schema(fields)


#: The columns written per event: ``file``, ``offset`` (byte offset of the
#: event record), ``tag``, ``key`` (of the random choices), ``nhits`` (hits
#: found), ``ncombinations`` (combinations kept), ``best`` (``list<COMBINED>``);
#: with ``keep_hits`` also ``hits`` (``list<HIT>``) before ``best``.
OUTPUT_SCHEMA = _out_schema(False)


def _keys(run: Run, file_number: int, first: int, tags: np.ndarray) -> np.ndarray:
    if run.event_key == "tag":
        return np.asarray(tags, dtype=np.int64)
    return (np.int64(file_number) << KEY_FILE_SHIFT) + first + np.arange(len(tags), dtype=np.int64)


def _hits_of(run: Run, found: Mapping[str, Any], threads: int) -> pa.Array:
    hits = _reconstruct(run.detector, found, threads)
    if run.spectrometer is not None:
        hits = _attach(run.spectrometer, hits, threads)
    return hits


def spectra_path(target: str) -> str:
    """The file of a run's spectra, beside its Parquet output."""
    return target + ".spectra.json"


def fillers(run: Run) -> List[Any]:
    """Empty spectra of the run's ``[[spectra]]`` tables, as (source, Spectrum) pairs."""
    from .. import spectra

    out = []
    for d in run.spectra:
        d = dict(d)
        source = d.pop("source")
        out.append((source, spectra.Spectrum.from_dict(d)))
    return out


def _fill_spectra(fill: Sequence[Any], hits: pa.Array, best: pa.Array, threads: int) -> None:
    """Adds one batch to the run's spectra: the columns are made once per source."""
    from .. import spectrometer
    from ..spectra._fill import hit_columns_of

    data: Dict[str, Any] = {}
    for source, s in fill:
        if s.kind != "histogram":
            s.fill(hits, threads=threads)
            continue
        if source not in data:
            if source == "hits":  # only the columns that the hit spectra read
                data[source] = hit_columns_of(hits, {n for src, h in fill if src == "hits" and h.kind == "histogram"
                                                     for n in (*h.quantities, *h.gate.names(), h.weight) if n})
            else:
                v = spectrometer.combination_values(best)
                v["psum"] = np.sqrt(v["pz"] * v["pz"] + v["px"] * v["px"] + v["py"] * v["py"])
                data[source] = v
        s.fill(data[source], threads=threads)


def analyse(run: Run, file: str, tags: np.ndarray, offsets: np.ndarray, found: Mapping[str, Any],
            keys: np.ndarray, threads: int = 1, spectra: Optional[Sequence[Any]] = None) -> pa.RecordBatch:
    """The output rows of one batch of events from their pulses.

    Parameters
    ----------
    run : Run
    file : str
        The events' file.
    tags, offsets : numpy.ndarray
        The events' LMA tags and record offsets.
    found : mapping of str to pulses
        Per detector channel, the pulses of the events (times in ns), in any
        form :func:`ionarc.delayline.reconstruct` takes.
    keys : numpy.ndarray
        int64 keys of the events' random choices.
    threads : int, default 1
    spectra : sequence of (source, Spectrum), optional
        Spectra to add the batch to (:func:`fillers`).

    Returns
    -------
    pyarrow.RecordBatch
        Rows of :data:`OUTPUT_SCHEMA` (with ``hits`` when ``run.keep_hits``).
    """
    return _rows(run, file, tags, offsets, _hits_of(run, found, threads), keys, threads, spectra)


def _rows(run: Run, file: str, tags: np.ndarray, offsets: np.ndarray, hits: pa.Array, keys: np.ndarray,
          threads: int, spectra: Optional[Sequence[Any]] = None) -> pa.RecordBatch:
    best = _best(hits, run.combination, run.seed, keys, threads)
    if spectra:
        _fill_spectra(spectra, hits, best, threads)
    return _assemble(run, file, tags, offsets, hits, keys, best)


def _assemble(run: Run, file: str, tags: np.ndarray, offsets: np.ndarray, hits: pa.Array, keys: np.ndarray,
              best: pa.Array) -> pa.RecordBatch:
    n = len(tags)
    nhits = np.diff(np.asarray(hits.offsets, dtype=np.int64)).astype(np.int32)
    cols: List[pa.Array] = [
        _file_column(file, n),
        pa.array(np.asarray(offsets, dtype=np.int64)),
        pa.array(np.asarray(tags, dtype=np.int32)),
        pa.array(keys),
        pa.array(nhits),
        pa.array(np.diff(np.asarray(best.offsets, dtype=np.int64)).astype(np.int32)),
    ]
    if run.keep_hits:
        cols.append(hits)
    cols.append(best)
    return pa.RecordBatch.from_arrays(cols, schema=_out_schema(run.keep_hits))


def _sample_interval_ns(head: Mapping[str, Any]) -> float:
    dt = float(head["sample_interval"]) * 1e9
    if not (math.isfinite(dt) and dt > 0):
        raise ValueError(f"{head['file']}: sample interval {head['sample_interval']!r} s in the header is not usable")
    return dt


def _pulse_schema(run: Run) -> pa.Schema:
    pulse = pa.list_(pa.struct([("time", pa.float64()), ("amplitude", pa.float64()), ("width", pa.float64())]))
    return pa.schema([pa.field("file", pa.string()), pa.field("offset", pa.int64()), pa.field("tag", pa.int32()),
                      pa.field("key", pa.int64())] + [pa.field(n, pulse) for n in run.detector_channels])


def _hit_schema() -> pa.Schema:
    return pa.schema([pa.field("file", pa.string()), pa.field("offset", pa.int64()), pa.field("tag", pa.int32()),
                      pa.field("key", pa.int64()), pa.field("hits", pa.list_(columnar.HIT))])


def schema(run: Run, level: str = "combinations") -> pa.Schema:
    """The columns :func:`batches` yields at `level` (see there)."""
    if level == "pulses":
        return _pulse_schema(run)
    if level == "hits":
        return _hit_schema()
    if level == "combinations":
        return _out_schema(run.keep_hits)
    raise ValueError(f"level must be 'pulses', 'hits' or 'combinations', got {level!r}")


def _file_column(file: str, n: int) -> pa.Array:
    return pa.repeat(pa.scalar(file, pa.string()), n)


@dataclass(frozen=True)
class Damage:
    """A damaged file that a run with ``on_damage = "skip"`` went on past.

    Attributes
    ----------
    file : str
        The file.
    offset : int
        Byte offset of the damaged event record (of the header's failing
        field when the header is damaged): no event from there on is analysed.
    events_read : int
        Intact events before it, analysed.
    bytes_lost : int
        Bytes of the file from `offset` to its end.
    events_lost : int or None
        The events lost: `bytes_lost` over the intact events' mean record
        size, rounded up (1 for a file cut within its last record); None
        when no intact event gives that size.
    error : str
        The message the run would have stopped with.
    """

    file: str
    offset: int
    events_read: int
    bytes_lost: int
    events_lost: Optional[int]
    error: str

    def to_dict(self) -> Dict[str, Any]:
        """The report's form of it."""
        return {"file": self.file, "offset": self.offset, "events_read": self.events_read,
                "bytes_lost": self.bytes_lost, "events_lost": self.events_lost, "error": self.error}


def _damage(name: str, error: BaseException, first_record: Optional[int], events: int) -> Optional[Damage]:
    """The damage of `name` that `error` reports, or None for an error that is no damage of the file."""
    record = getattr(error, "lma_record", None)
    offset = getattr(error, "lma_offset", None)
    if offset is None:
        return None
    at = int(record) if record is not None else int(offset)
    size = os.path.getsize(name)
    lost = max(size - at, 0)
    events_lost: Optional[int] = None
    if record is None:
        at = 0
        lost = size
    elif events > 0 and first_record is not None and at > first_record:
        mean = (at - first_record) / events
        events_lost = max(1, math.ceil(lost / mean))
    return Damage(name, at, events, lost, events_lost, str(error))


def batches(run: Run, names: Optional[Sequence[str]] = None, *, file_numbers: Optional[Sequence[int]] = None,
            level: str = "combinations", threads: int = 1, progress: Any = False,
            pieces: Optional[Sequence[int]] = None,
            spectra: Optional[Sequence[Any]] = None,
            damaged: Optional[List[Damage]] = None) -> Iterator[pa.RecordBatch]:
    """The rows of a run (or of some of its files), batch by batch.

    Parameters
    ----------
    run : Run
    names : sequence of str, optional
        Files to read (default: all of the run's, :meth:`Run.expand_files`).
    file_numbers : sequence of int, optional
        The number of each of `names` in the run (for the event keys);
        default 0, 1, ...
    level : {"combinations", "hits", "pulses"}
        How far to go: the output rows (:data:`OUTPUT_SCHEMA`); the hits
        with their hypotheses (``file``, ``offset``, ``tag``, ``key``,
        ``hits``); or per detector channel its pulses (times in ns, as
        :meth:`ionarc.pulses.Pulses.to_arrow`).
    threads : int, default 1
    progress : bool, "always" or dict
        A progress bar over the bytes read (as in :func:`ionarc.lma.iterate`).
    pieces : sequence of int, optional
        Table sources: only these natural pieces of each file (row groups,
        record batches, HDF5 chunks; :func:`ionarc.tables.pieces` with
        ``run.batch_size``). The rows of an event do not depend on the split.
    spectra : sequence of (source, Spectrum), optional
        At level ``"combinations"``, spectra that every batch is added to
        (:func:`fillers`).
    damaged : list, optional
        With ``run.on_damage == "skip"``, a :class:`Damage` is appended to it
        for every damaged file (its intact events before the damage are
        yielded, the rest of the file is not read); without the list, or
        with ``"error"``, a damaged file raises.

    Yields
    ------
    pyarrow.RecordBatch
        Of :func:`schema` ``(run, level)``.
    """
    out_schema = schema(run, level)
    if names is None:
        names = run.expand_files()
    numbers = list(range(len(names))) if file_numbers is None else list(file_numbers)
    if run.source != "lma":
        yield from _table_batches(run, names, numbers, level, out_schema, threads, progress, pieces, spectra)
        return
    if pieces is not None:
        raise ValueError("pieces: only for runs from tables (an LMA file is read whole)")
    for name, tags, offsets, found, keys in _lma_inputs(run, names, numbers, threads, progress, damaged):
        if level == "combinations":
            yield analyse(run, name, tags, offsets, found, keys, threads, spectra)
            continue
        head = [_file_column(name, len(tags)), pa.array(np.asarray(offsets, dtype=np.int64)),
                pa.array(np.asarray(tags, dtype=np.int32)), pa.array(keys)]
        if level == "hits":
            yield pa.RecordBatch.from_arrays(head + [_hits_of(run, found, threads)], schema=out_schema)
        else:
            yield pa.RecordBatch.from_arrays(head + [found[c].to_arrow() for c in run.detector_channels],
                                             schema=out_schema)


def _lma_heads(wanted: Sequence[int], names: Sequence[str], damaged: Optional[List[Damage]]) -> Dict[str, float]:
    """The sample interval (ns) of every file whose header is intact and uses the `wanted` LMA channels; a
    damaged header raises, or with `damaged` (skipping) goes there."""
    from .. import lma

    wanted = sorted(wanted)
    heads = {}
    for n in names:
        try:
            h = lma.header(n)
        except (OSError, ValueError, IndexError) as e:
            found_damage = _damage(n, e, None, 0) if damaged is not None else None
            if found_damage is None or damaged is None:
                raise
            damaged.append(found_damage)
            continue
        missing = [c for c in wanted if c not in h["channels"]]
        if missing:
            raise ValueError(f"{n}: LMA channel {missing[0]} of the run description is not in use in the file "
                             f"(channels {h['channels']})")
        heads[n] = _sample_interval_ns(h)
    return heads


def _lma_inputs(run: Run, names: Sequence[str], numbers: Sequence[int], threads: int, progress: Any,
                damaged: Optional[List[Damage]]) -> Iterator[Tuple[str, np.ndarray, np.ndarray, Dict[str, Any],
                                                                    np.ndarray]]:
    """``(file, tags, offsets, pulses per detector channel, keys)`` of every batch of LMA files, in run order.

    The pulses are found up to two batches ahead on a thread of their own
    (each batch with `threads` threads), across the files' boundaries.
    Damaged files as in :func:`batches`.
    """
    skip = run.on_damage == "skip" and damaged is not None
    heads = _lma_heads(list(run.channels.values()), names, damaged if skip else None)
    bar = _progress_bar(progress, names)
    source = _Ahead(_file_pulses(run, names, numbers, heads, threads), depth=2)
    try:
        start = done = 0  # of the file being read
        first_record: Optional[int] = None
        for name, number, batch, error in source:
            if error is not None:
                found_damage = _damage(name, error, first_record, start) if skip else None
                if found_damage is None:
                    raise error
                damaged.append(found_damage)  # type: ignore[union-attr]
                continue
            if batch is None:  # the end of the file
                if bar is not None:
                    bar.update(os.path.getsize(name) - done)
                start = done = 0
                first_record = None
                continue
            tags, offsets = batch["tag"], batch["offset"]
            if first_record is None and len(offsets):
                first_record = int(offsets[0])
            found = {c: batch[f"channel{run.channels[c]}"] for c in run.detector_channels}
            keys = _keys(run, number, start, tags)
            start += len(tags)
            if bar is not None and len(offsets):
                reached = int(offsets[-1])
                bar.update(reached - done)
                done = reached
            yield name, tags, offsets, found, keys
    finally:
        source.close()
        if bar is not None:
            bar.close()


def _file_pulses(run: Run, names: Sequence[str], numbers: Sequence[int], heads: Mapping[str, float],
                 threads: int) -> Iterator[Tuple[str, int, Optional[Mapping[str, Any]], Optional[BaseException]]]:
    """``(name, number, batch, None)`` per batch of the files in turn, then ``(name, number, None, error)``
    where a file is damaged (none of it is read after that) and ``(name, number, None, None)`` at its end."""
    for name, number in zip(names, numbers):
        if name not in heads:  # its header is damaged
            continue
        dt = heads[name]
        options = {run.channels[c]: dict(run.pulses[c], sample_interval=dt) for c in run.detector_channels}
        try:
            for batch in _pulse_batches(name, run.batch_size, options, threads, prefetch=False):
                yield name, number, batch, None
        except (OSError, ValueError, IndexError) as e:
            yield name, number, None, e
        yield name, number, None, None


class _Ahead:
    """The items of an iterator, made up to `depth` items ahead on a thread of its own.

    The thread goes from one file to the next without waiting, so that no
    file starts with an empty pipeline. An error of the iterator reaches
    the consumer in its place; :meth:`close` stops the thread.
    """

    def __init__(self, items: Iterator[Any], depth: int) -> None:
        import queue
        import threading

        self._queue: "queue.Queue[Tuple[bool, Any]]" = queue.Queue(maxsize=depth)
        self._stop = threading.Event()
        self._items = items
        self._thread = threading.Thread(target=self._produce, name="ionarc-run-prefetch")
        self._thread.start()

    def _put(self, item: Tuple[bool, Any]) -> bool:
        import queue

        while not self._stop.is_set():
            try:
                self._queue.put(item, timeout=0.05)
                return True
            except queue.Full:
                continue
        return False

    def _produce(self) -> None:
        try:
            for item in self._items:
                if not self._put((True, item)):
                    return
        except BaseException as e:  # noqa: BLE001 - handed to the consumer
            self._put((False, e))
            return
        finally:
            close = getattr(self._items, "close", None)
            if close is not None and self._stop.is_set():
                close()
        self._put((False, None))

    def __iter__(self) -> "_Ahead":
        return self

    def __next__(self) -> Any:
        ok, item = self._queue.get()
        if ok:
            return item
        self._queue.put((False, item))  # every later call ends the same way
        if item is None:
            raise StopIteration
        raise item

    def close(self) -> None:
        """Stop making items and wait for the thread."""
        import queue

        self._stop.set()
        while self._thread.is_alive():
            try:
                self._queue.get(timeout=0.05)
            except queue.Empty:
                pass
        self._thread.join()


def _table_batches(run: Run, names: Sequence[str], numbers: Sequence[int], level: str, out_schema: pa.Schema,
                   threads: int, progress: Any, pieces: Optional[Sequence[int]] = None,
                   spectra: Optional[Sequence[Any]] = None) -> Iterator[pa.RecordBatch]:
    """The batches of a run from pulse or hit tables: the table's columns enter at the step they feed."""
    from .. import tables

    if level == "pulses" and run.source == "hits":
        raise ValueError("level 'pulses': a run from hit tables has no pulses")
    bar = _progress_bar(progress, names)
    try:
        for name, number in zip(names, numbers):
            for batch in tables.read(name, run.table, batch_size=run.batch_size, pieces=pieces, prefetch=True):
                offsets = batch.column("offset").to_numpy()
                tags = batch.column("tag").to_numpy()
                if run.event_key == "position":
                    if len(offsets) and int(offsets.max()) >= 1 << KEY_FILE_SHIFT:
                        raise ValueError(f"{name}: event place {int(offsets.max())} is too large for the "
                                         "position keys: use event_key = 'event'")
                    keys = (np.int64(number) << KEY_FILE_SHIFT) + offsets
                else:
                    keys = np.asarray(batch.column("event" if run.event_key == "event" else "tag").to_numpy(),
                                      dtype=np.int64)
                head = [_file_column(name, len(tags)), batch.column("offset"), batch.column("tag"), pa.array(keys)]
                if run.source == "pulses":
                    found = {c: batch.column(c) for c in run.detector_channels}
                    if level == "pulses":
                        yield pa.RecordBatch.from_arrays(head + [_pulse_list(found[c]) for c in run.detector_channels],
                                                         schema=out_schema)
                        continue
                    hits = _hits_of(run, found, threads)
                else:
                    hits = batch.column("hits")
                    if run.spectrometer is not None:
                        hits = _attach(run.spectrometer, hits, threads)
                if level == "hits":
                    yield pa.RecordBatch.from_arrays(head + [hits], schema=out_schema)
                else:
                    yield _rows(run, name, tags, offsets, hits, keys, threads, spectra)
            if bar is not None:
                bar.update(os.path.getsize(name))
    finally:
        if bar is not None:
            bar.close()


def _pulse_list(times: pa.Array) -> pa.Array:
    """list<double> times as the pulses level's list<struct<time, amplitude, width>> (amplitude, width NaN)."""
    flat = times.values
    nan = pa.array(np.full(len(flat), np.nan))
    values = pa.StructArray.from_arrays([flat, nan, nan], names=["time", "amplitude", "width"])
    return pa.ListArray.from_arrays(times.offsets, values)


def _progress_bar(progress: Any, names: Sequence[str]) -> Any:
    if progress is False or progress is None:
        return None
    from tqdm.auto import tqdm  # type: ignore[import-untyped,unused-ignore]

    options: Dict[str, Any] = {"total": sum(os.path.getsize(n) for n in names), "unit": "B", "unit_scale": True,
                               "unit_divisor": 1024, "desc": "run"}
    if progress is True:
        options["disable"] = None  # shown on a terminal only
    elif progress == "always":
        options["disable"] = False
    elif isinstance(progress, Mapping):
        options["disable"] = False
        options.update(progress)
    else:
        raise ValueError(f"progress must be True, False, 'always' or a dict of tqdm options, got {progress!r}")
    return tqdm(**options)


# ------------------------------------------------------------------ a run


@dataclass
class Summary:
    """What a run did.

    Attributes
    ----------
    files : int
        Files read.
    events, hits, combinations : int
        Events read, hits found, combinations kept.
    seconds : float
        Wall time of the run.
    output : str
        The Parquet output written (a directory of parts, see :func:`run`).
    spectra : str or None
        The file of the run's spectra (:func:`ionarc.spectra.load` reads it),
        when the description has ``[[spectra]]``.
    damaged : list of Damage
        The damaged files skipped (``on_damage = "skip"``), also in the
        report :func:`damage_report` names.
    """

    files: int
    events: int
    hits: int
    combinations: int
    seconds: float
    output: str
    spectra: Optional[str] = None
    damaged: List[Damage] = dataclasses.field(default_factory=list)

    @property
    def events_per_second(self) -> float:
        """Events per second of wall time."""
        return self.events / self.seconds if self.seconds > 0 else float("inf")

    def __str__(self) -> str:
        return (f"{self.events:,} events from {self.files} file{'s' if self.files != 1 else ''}: "
                f"{self.hits:,} hits, {self.combinations:,} combinations kept; "
                f"{self.seconds:.2f} s, {self.events_per_second:,.0f} events/s; written to {self.output}"
                + (f"; {len(self.damaged)} damaged file{'s' if len(self.damaged) != 1 else ''} skipped "
                   f"(report: {damage_report(self.output)})" if self.damaged else ""))


def run(description: Union[Run, Mapping[str, Any], str, "os.PathLike[str]"], *, output: Optional[str] = None,
        threads: Optional[int] = None, progress: Any = True, overwrite: bool = True,
        on_damage: Optional[str] = None) -> Summary:
    """Run the whole analysis of a run description and write its Parquet output.

    The output is a directory of Parquet parts, ``part-NNNNNNNN.parquet``,
    one per batch of events, numbered in the order of the rows: read as a
    dataset (``pyarrow.parquet.read_table(output)``, Spark's
    ``spark.read.parquet``, pandas' ``read_parquet``) they give the rows in
    run order, the same for any thread count and batch size. The parts are
    encoded by up to `threads` threads at once beside the analysis of the
    next batches, so that the writing does not bound the run.

    Parameters
    ----------
    description : Run, dict or path of a TOML file
        A description with ``[detectors.<name>]`` tables (a
        :class:`ReactionRun`) goes to :func:`run_reactions`, which writes
        the coincidence tables and returns a :class:`ReactionSummary`.
    output : str, optional
        Directory of the Parquet parts to write instead of the description's
        ``output`` (an existing file or directory of that name is replaced
        as a whole when `overwrite`).
    threads : int, optional
        Worker threads of the run (default: every core this process may
        use): one pool for the whole run, each worker reading the next batch
        of the first file no other worker reads, then analysing it with one
        thread and writing its part, so that several files are in flight
        (runs from tables: threads of the native steps, and up to as many
        parts encoded at once). Memory: about `threads` batches (their
        stored bytes, pulses, hits and rows) and the open files' read
        windows (8 MiB each at most, a few per file). The result does not
        depend on it.
    progress : bool, "always" or dict, default True
        A tqdm progress bar over the bytes read (True: on a terminal only).
    on_damage : {"error", "skip"}, optional
        Instead of the description's ``on_damage``: ``"skip"`` goes on past
        damaged files (their intact events before the damage are analysed)
        and writes the report :func:`damage_report` names beside the output.
    overwrite : bool, default True
        Replace an output file (or the spectra file beside it) that exists
        already. With False an existing one is refused before anything is
        read (``python -m ionarc run`` does that unless given ``--overwrite``).

    Returns
    -------
    Summary

    Raises
    ------
    FileExistsError
        The output exists and `overwrite` is False.
    ValueError, TypeError
        A bad description (the field named).
    FileNotFoundError
        A file of the run is missing.
    OSError, ValueError, IndexError
        A damaged file (unless skipped): the message names the file and the
        byte offset of the event (as :func:`ionarc.lma.iterate` does).
        Nothing is written then.
    """
    from ._coincidences import _reaction_description, run_reactions

    if _reaction_description(description):
        # A run of several detectors and reaction channels: its coincidence tables (ReactionSummary).
        return run_reactions(description, output=output, threads=threads,  # type: ignore[return-value,arg-type]
                             overwrite=overwrite, on_damage=on_damage)
    r = _as_run(description)
    if on_damage is not None:
        if on_damage not in ON_DAMAGE:
            raise ValueError(f"on_damage must be one of {', '.join(map(repr, ON_DAMAGE))}, got {on_damage!r}")
        r = dataclasses.replace(r, on_damage=on_damage)
    nthreads = thread_count(threads)
    names = r.expand_files()
    target = r.output if output is None else os.fspath(output)
    if not boolean(overwrite, "overwrite"):
        for there in [target] + ([spectra_path(target)] if r.spectra else []):
            if os.path.lexists(there):
                raise FileExistsError(f"{there}: the output exists already (overwrite=True, or --overwrite on "
                                      "the command line, replaces it)")
    t0 = time.perf_counter()
    damaged: List[Damage] = []
    events, hits, combinations = write(r, target, names, threads=nthreads, progress=progress, damaged=damaged,
                                       parts=True)
    return Summary(len(names), events, hits, combinations, time.perf_counter() - t0, target,
                   spectra_path(target) if r.spectra else None, damaged)


def damage_report(output: str) -> str:
    """The damage report of a run written to `output`: ``<output>.damaged.json``.

    A JSON list of the damaged files that a run with ``on_damage = "skip"``
    went on past (:meth:`Damage.to_dict` of each, files in run order); a
    run that met no damaged file writes none (and removes an old one).
    """
    return os.fspath(output) + ".damaged.json"


def write(run: Run, target: str, names: Optional[Sequence[str]] = None, *,
          file_numbers: Optional[Sequence[int]] = None, threads: int = 1,
          progress: Any = False, pieces: Optional[Sequence[int]] = None,
          damaged: Optional[List[Damage]] = None, parts: bool = False) -> Tuple[int, int, int]:
    """Analyse files of a run and write their rows to Parquet.

    What :func:`run` does, for some of the run's files (a Spark task writes
    one file's rows this way). The rows go to ``target + ".partial"``,
    renamed to `target` at the end; on an error it is removed. The run's
    ``[[spectra]]`` are filled on the way and written to
    :func:`spectra_path` ``(target)`` (the same way, after the rows).

    Parameters
    ----------
    run : Run
    target : str
        The Parquet file, or with `parts` the directory of the parts.
    names, file_numbers, threads, progress, pieces
        As in :func:`batches`.
    damaged : list, optional
        Receives the damaged files skipped, as in :func:`batches`. With
        ``run.on_damage == "skip"`` the report :func:`damage_report` names
        is written beside `target` when there are any.
    parts : bool, default False
        Write `target` as a directory of ``part-NNNNNNNN.parquet`` files,
        one per batch, numbered in the order of the rows (read as a dataset,
        e.g. ``pyarrow.parquet.read_table(target)``, they give the rows of
        one file), encoded by up to `threads` threads at once beside the
        analysis of the next batches: the Parquet encoding of one stream
        costs about 1 s per 10^6 events on one core and would otherwise
        bound the run. False: one file, encoded on one thread beside the
        analysis.

    Returns
    -------
    (events, hits, combinations) : tuple of int
    """
    import shutil

    if names is None:
        names = run.expand_files()
    if damaged is None:
        damaged = []
    partial = target + ".partial"
    os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
    _remove(partial)
    schema_ = _out_schema(run.keep_hits)
    sink: Union[_PartSink, _FileSink] = _PartSink(partial, schema_, threads) if parts else _FileSink(partial, schema_)
    fill = fillers(run)
    try:
        if isinstance(sink, _PartSink) and run.source == "lma" and pieces is None:
            numbers = list(range(len(names))) if file_numbers is None else list(file_numbers)
            sink.add(_Files(_RunWork(run, partial), names, numbers, threads, progress, fill, damaged).run())
        else:
            for out in batches(run, names, file_numbers=file_numbers, threads=threads, progress=progress,
                               pieces=pieces, spectra=fill, damaged=damaged):
                sink.put(out)
        events, hits, combinations = sink.close()
    except BaseException:
        sink.abort()
        _remove(partial)
        raise
    if fill:
        from .. import spectra

        spectra.save(spectra_path(target) + ".partial", {s.name: s for _, s in fill})
        os.replace(spectra_path(target) + ".partial", spectra_path(target))
    if os.path.isdir(target) and not os.path.islink(target):
        shutil.rmtree(target)
    elif parts and os.path.lexists(target):
        os.unlink(target)
    os.replace(partial, target)
    if run.on_damage == "skip":
        _report_damage(target, damaged or [])
    return events, hits, combinations


def _report_damage(target: str, damaged: List[Damage]) -> None:
    """The damage report beside an output written with ``on_damage = "skip"``; none (an old one removed)
    when no file was damaged."""
    report = damage_report(target)
    if damaged:
        import json

        with open(report + ".partial", "w", encoding="utf-8") as f:
            json.dump([d.to_dict() for d in damaged], f, indent=1)
            f.write("\n")
        os.replace(report + ".partial", report)
    elif os.path.exists(report):
        os.unlink(report)


def _remove(path: str) -> None:
    """Remove a file or a directory tree, if there."""
    import shutil

    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    elif os.path.lexists(path):
        os.unlink(path)


# Dictionary encoding for the file names only: tried on the momenta and
# times, which rarely repeat, it costs 2 to 3 times the rest of the writing.
# Larger write batches than pyarrow's 1024 rows: about 20 % less encoding time.
_PARQUET_OPTIONS: Dict[str, Any] = {"use_dictionary": ["file"], "write_batch_size": 65536}


def _counts(batch: pa.RecordBatch) -> Tuple[int, int, int]:
    """Events, hits and combinations of a batch of output rows."""
    return (batch.num_rows, int(np.sum(batch.column("nhits").to_numpy(), dtype=np.int64)),
            int(np.sum(batch.column("ncombinations").to_numpy(), dtype=np.int64)))


def _add(a: Tuple[int, ...], b: Tuple[int, ...]) -> Tuple[int, ...]:
    return tuple(x + y for x, y in zip(a, b))


class _FileSink:
    """One Parquet file: a batch is encoded (without the interpreter lock) on a thread of its own while
    the next is analysed; one batch waits at most."""

    def __init__(self, path: str, schema_: pa.Schema, count: Any = None, zero: Tuple[int, ...] = (0, 0, 0)) -> None:
        import pyarrow.parquet as pq

        self._writer = pq.ParquetWriter(path, schema_, **_PARQUET_OPTIONS)
        self._pool = ThreadPoolExecutor(max_workers=1, thread_name_prefix="ionarc-parquet")
        self._pending: Optional[Future] = None
        self._count = _counts if count is None else count  # a batch's counts (by default events, hits, combinations)
        self._counts: Tuple[int, ...] = tuple(zero)

    def put(self, batch: pa.RecordBatch) -> None:
        if self._pending is not None:
            self._pending.result()
        self._pending = self._pool.submit(self._writer.write_batch, batch)
        self._counts = _add(self._counts, self._count(batch))

    def close(self) -> Tuple[int, ...]:
        if self._pending is not None:
            self._pending.result()
        self._pool.shutdown(wait=True)
        self._writer.close()
        return self._counts

    def abort(self) -> None:
        self._pool.shutdown(wait=True)
        self._writer.close()


#: Parts of a run's output directory: ``part-FFFFFF-BBBBBBBB.parquet``, the file's place in the run and
#: the batch's in the file, the widths fixed so that the names sort in the order of the rows.
PART_NAME = "part-{:06d}-{:08d}.parquet"


def _write_part(directory: str, schema_: pa.Schema, file: int, batch: int,
                rows: pa.RecordBatch, count: Any = None) -> Tuple[int, ...]:
    import pyarrow.parquet as pq

    if file >= 10**6 or batch >= 10**8:
        raise ValueError(f"more than 10^6 files or 10^8 batches of a file in one output: use a larger batch_size "
                         f"or several runs (file {file}, batch {batch})")
    with pq.ParquetWriter(os.path.join(directory, PART_NAME.format(file, batch)), schema_, **_PARQUET_OPTIONS) as w:
        w.write_batch(rows)
    return (_counts if count is None else count)(rows)


class _PartSink:
    """A directory of Parquet parts, one per batch, encoded by up to `workers` threads at once.

    At most `workers` batches wait for their encoding: the memory beside the
    analysis is that of `workers` batches of rows.
    """

    def __init__(self, directory: str, schema_: pa.Schema, workers: int) -> None:
        from collections import deque

        os.makedirs(directory)
        self._directory, self._schema = directory, schema_
        self._workers = max(1, int(workers))
        self._pool = ThreadPoolExecutor(max_workers=self._workers, thread_name_prefix="ionarc-parquet")
        self._pending: "deque[Future]" = deque()
        self._file, self._batch = 0, 0  # the next part's numbers
        self._last: Optional[str] = None
        self._counts: Tuple[int, ...] = (0, 0, 0)
        self._written = False

    def put(self, batch: pa.RecordBatch) -> None:
        # A new file name starts the next file's numbers: the names keep the order of the rows.
        name = batch.column("file")[0].as_py() if batch.num_rows else self._last
        if self._last is not None and name != self._last:
            self._file, self._batch = self._file + 1, 0
        self._last = name
        while len(self._pending) >= self._workers:
            self._counts = _add(self._counts, self._pending.popleft().result())
        self._pending.append(self._pool.submit(_write_part, self._directory, self._schema, self._file, self._batch,
                                               batch))
        self._batch += 1
        self._written = True

    def add(self, counts: Tuple[int, ...]) -> None:
        """Counts of parts written by others (:class:`_Files`)."""
        self._counts = _add(self._counts, counts)

    def close(self) -> Tuple[int, ...]:
        while self._pending:
            self._counts = _add(self._counts, self._pending.popleft().result())
        self._pool.shutdown(wait=True)
        if not os.listdir(self._directory):  # an empty run: one empty part, so that the dataset has its columns
            _write_part(self._directory, self._schema, 0, 0, pa.RecordBatch.from_pylist([], schema=self._schema))
        return self._counts

    def abort(self) -> None:
        for f in self._pending:
            f.cancel()
        self._pool.shutdown(wait=True)


class _File:
    """A file of a run that :class:`_Files` reads."""

    def __init__(self, place: int, name: str, number: int) -> None:
        self.place, self.name, self.number = place, name, number
        self.source: Optional[Iterator[Any]] = None
        self.busy = False        # a worker reads its next batch
        self.read = False        # no batch is left
        self.batches = 0         # batches read
        self.events = 0          # events read
        self.done_bytes = 0      # bytes counted on the progress bar
        self.first_record: Optional[int] = None
        self.open = 0            # batches read and not yet written
        self.fill: List[Any] = []
        self.filled = 0          # batches whose spectra are filled


class _RunWork:
    """What the workers of :class:`_Files` do with the batches of a one-detector run from LMA files.

    The pool asks a work for: the LMA channels the files must use; a
    file's batches (:meth:`open`); a batch's tags, offsets and keys
    (:meth:`head`, under the pool's lock, so cheap); and the rows of a batch
    written as its part (:meth:`analyse`, without the lock), returning
    counts that the pool adds up from :attr:`zero`. A run of several
    detectors has its own work (``_coincidences._ReactionWork``) on the same
    pool.
    """

    #: Offsets are byte offsets of the records: the progress bar follows them.
    byte_offsets = True

    def __init__(self, run: Run, directory: str) -> None:
        self.run, self.directory, self.schema = run, directory, _out_schema(run.keep_hits)
        self.zero: Tuple[int, ...] = (0, 0, 0)
        self.skip = run.on_damage == "skip"

    def heads(self, names: Sequence[str], damaged: Optional[List[Damage]]) -> Dict[str, Any]:
        return _lma_heads(list(self.run.channels.values()), names, damaged)

    def open(self, name: str, head: Any, threads: int) -> Iterator[Any]:
        options = {self.run.channels[c]: dict(self.run.pulses[c], sample_interval=head)
                   for c in self.run.detector_channels}
        return _pulse_batches(name, self.run.batch_size, options, threads, prefetch=False)

    def fillers(self) -> List[Any]:
        return fillers(self.run)

    def head(self, f: _File, batch: Any) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        tags, offsets = batch["tag"], batch["offset"]
        return tags, offsets, _keys(self.run, f.number, f.events, tags)

    def analyse(self, pool: "_Files", f: _File, k: int, batch: Any, tags: np.ndarray, offsets: np.ndarray,
                keys: np.ndarray) -> Tuple[int, ...]:
        run = self.run
        found = {c: batch[f"channel{run.channels[c]}"] for c in run.detector_channels}
        hits = _hits_of(run, found, 1)
        best = _best(hits, run.combination, run.seed, keys, 1)
        if f.fill:
            pool.in_turn(f, k, lambda: _fill_spectra(f.fill, hits, best, 1))
        return _write_part(self.directory, self.schema, f.place, k,
                           _assemble(run, f.name, tags, offsets, hits, keys, best))


def _import_parquet() -> None:
    import pyarrow.parquet  # noqa: F401


class _Files:
    """The rows of a run's files, made by one pool of workers for the whole run.

    Every worker takes the next batch of the first file of the run that no
    other worker is reading (opening the next file when every open one is
    taken), finds its pulses, and then, while others read on, analyses it
    with one thread and writes its part: several files are in flight at
    once, batches spread over the cores, and no step waits for one thread.
    A file's pulses are found with one thread while there are more files
    left than workers, with more as the run's last files are read. At most
    two files per worker are open (read, or waiting for the spectra of an
    earlier one), and a worker holds one batch: the memory is that of
    `threads` batches (stored bytes, pulses and rows) and the files' read
    windows. The spectra of each file are filled in the order of its
    batches and merged in run order as files end, as a Spark run merges
    its parts, so that they do not depend on the threads.

    What is read and written is the `work`'s (:class:`_RunWork` for one
    detector; the coincidence tables of several detectors have theirs).
    """

    def __init__(self, work: Any, names: Sequence[str], numbers: Sequence[int], threads: int, progress: Any,
                 fill: List[Any], damaged: List[Damage]) -> None:
        import threading

        self.work, self.names, self.numbers = work, list(names), list(numbers)
        self.workers = max(1, int(threads))
        self.fill, self.damaged = fill, damaged
        self.skip = bool(work.skip)
        self.progress = progress
        self.changed = threading.Condition()
        self.files: List[_File] = []    # open, in run order
        self.next = 0                   # place of the next file to open
        self.merged = 0                 # files whose spectra are in `fill`
        self.ended: Dict[int, List[Any]] = {}  # spectra of ended files waiting for earlier ones
        self.late: List[Tuple[int, Damage]] = []
        self.error: Optional[BaseException] = None
        self.counts: Tuple[int, ...] = tuple(work.zero)
        self.heads: Dict[str, Any] = {}
        self.bar: Any = None

    def run(self) -> Tuple[int, ...]:
        import threading

        self.heads = self.work.heads(self.names, self.damaged if self.skip else None)
        self.bar = _progress_bar(self.progress, self.names)
        try:
            helpers = [threading.Thread(target=self._work, name=f"ionarc-run-{i}") for i in range(self.workers - 1)]
            if self.workers > 1:
                # The Parquet writer's module is imported (tens of ms, holding the interpreter lock) while the
                # workers read their first batches, not by the first worker to write while the others wait.
                helpers.append(threading.Thread(target=_import_parquet, name="ionarc-run-import"))
            started = []
            try:
                for t in helpers:
                    t.start()
                    started.append(t)
            finally:
                self._work()  # the calling thread is a worker too
                for t in started:
                    t.join()
        finally:
            if self.bar is not None:
                self.bar.close()
            for f in self.files:
                self._close(f)
        if self.error is not None:
            raise self.error
        self.damaged.extend(d for _, d in sorted(self.late, key=lambda x: x[0]))
        return self.counts

    def in_turn(self, f: _File, k: int, fill: Any) -> None:
        """Call `fill` for batch `k` of `f` once those before it are done (the spectra's order)."""
        with self.changed:
            while f.filled != k and self.error is None:
                self.changed.wait()
            if self.error is not None:
                raise RuntimeError("the run stopped")
        fill()
        with self.changed:
            f.filled += 1
            self.changed.notify_all()

    # ---- under the lock

    def _take(self) -> Optional[_File]:
        """The file to read a batch of next, or None when the run is over (or failed)."""
        while True:
            if self.error is not None:
                return None
            for f in self.files:
                if not f.busy and not f.read:
                    return f
            while self.next < len(self.names) and self.next - self.merged < 2 * self.workers:
                place = self.next
                self.next += 1
                name = self.names[place]
                f = _File(place, name, self.numbers[place])
                if name not in self.heads:  # its header is damaged: nothing to read
                    self._ended(f)
                    continue
                self.files.append(f)
                return f
            if not self.files and self.next >= len(self.names):
                return None
            self.changed.wait()

    def _ended(self, f: _File) -> None:
        """A file whose batches are all written: its spectra merged in run order."""
        if f in self.files:
            self.files.remove(f)
            self._close(f)
        self.ended[f.place] = f.fill
        while self.merged in self.ended:
            for (_, total), (_, part) in zip(self.fill, self.ended.pop(self.merged)):
                total.merge(part)
            self.merged += 1
        self.changed.notify_all()

    def _fail(self, error: BaseException) -> None:
        if self.error is None:
            self.error = error
        self.changed.notify_all()

    @staticmethod
    def _close(f: _File) -> None:
        close = getattr(f.source, "close", None)
        f.source = None
        if close is not None:
            close()

    # ---- a worker

    def _work(self) -> None:
        try:
            while True:
                with self.changed:
                    f = self._take()
                    if f is None:
                        return
                    f.busy = True
                    if f.source is None:
                        left = len(self.names) - f.place
                        threads = max(1, self.workers // max(1, min(left, self.workers)))
                        f.source = self.work.open(f.name, self.heads[f.name], threads)
                        f.fill = self.work.fillers() if self.fill else []
                try:
                    batch: Any = next(f.source)
                    damage: Optional[BaseException] = None
                except StopIteration:
                    batch, damage = None, None
                except (OSError, ValueError, IndexError) as e:
                    batch, damage = None, e
                with self.changed:
                    f.busy = False
                    if batch is None:
                        f.read = True
                        self._close(f)  # its reader's memory goes now, not when its last batch is written
                        if damage is not None:
                            lost = _damage(f.name, damage, f.first_record, f.events) if self.skip else None
                            if lost is None:
                                self._fail(damage)
                                return
                            self.late.append((f.place, lost))
                        if self.bar is not None:
                            self.bar.update(os.path.getsize(f.name) - f.done_bytes)
                        if f.open == 0:
                            self._ended(f)
                        self.changed.notify_all()
                        continue
                    tags, offsets, keys = self.work.head(f, batch)
                    if f.first_record is None and len(offsets):
                        f.first_record = int(offsets[0])
                    k = f.batches
                    f.batches += 1
                    f.events += len(tags)
                    f.open += 1
                    if self.bar is not None and self.work.byte_offsets and len(offsets):
                        reached = int(offsets[-1])
                        self.bar.update(reached - f.done_bytes)
                        f.done_bytes = reached
                    self.changed.notify_all()
                counts = self.work.analyse(self, f, k, batch, tags, offsets, keys)
                with self.changed:
                    self.counts = _add(self.counts, counts)
                    f.open -= 1
                    if f.read and f.open == 0:
                        self._ended(f)
        except BaseException as e:  # noqa: BLE001 - the run stops with it
            with self.changed:
                self._fail(e)
