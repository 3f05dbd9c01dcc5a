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
    from .. import spectra, spectrometer

    data: Dict[str, Any] = {}
    for source, s in fill:
        if s.kind != "histogram":
            s.fill(hits, threads=threads)
            continue
        if source not in data:
            if source == "hits":
                data[source] = spectra.hit_columns(hits)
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
    from .. import lma

    out_schema = schema(run, level)
    if names is None:
        names = run.expand_files()
    numbers = list(range(len(names))) if file_numbers is None else list(file_numbers)
    if run.source != "lma":
        yield from _table_batches(run, names, numbers, level, out_schema, threads, progress, pieces, spectra)
        return
    if pieces is not None:
        raise ValueError("pieces: only for runs from tables (an LMA file is read whole)")
    wanted = sorted(run.channels.values())
    skip = run.on_damage == "skip" and damaged is not None
    heads = {}
    for n in names:
        try:
            h = lma.header(n)
        except (OSError, ValueError, IndexError) as e:
            found_damage = _damage(n, e, None, 0) if skip else None
            if found_damage is None:
                raise
            damaged.append(found_damage)  # type: ignore[union-attr]
            continue
        missing = [c for c in wanted if c not in h["channels"]]
        if missing:
            raise ValueError(f"{n}: LMA channel {missing[0]} of the run description is not in use in the file "
                             f"(channels {h['channels']})")
        heads[n] = _sample_interval_ns(h)
    bar = _progress_bar(progress, names)
    try:
        for name, number in zip(names, numbers):
            if name not in heads:  # its header is damaged
                continue
            dt = heads[name]
            options = {run.channels[c]: dict(run.pulses[c], sample_interval=dt) for c in run.detector_channels}
            start = done = 0
            first_record: Optional[int] = None
            source = _pulse_batches(name, run.batch_size, options, threads)
            while True:
                try:
                    batch = next(source)
                except StopIteration:
                    break
                except (OSError, ValueError, IndexError) as e:
                    found_damage = _damage(name, e, first_record, start) if skip else None
                    if found_damage is None:
                        raise
                    damaged.append(found_damage)  # type: ignore[union-attr]
                    break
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
            if bar is not None:
                bar.update(os.path.getsize(name) - done)
    finally:
        if bar is not None:
            bar.close()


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
        The Parquet output written.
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
    """Run the whole analysis of a run description and write its Parquet file.

    Parameters
    ----------
    description : Run, dict or path of a TOML file
        A description with ``[detectors.<name>]`` tables (a
        :class:`ReactionRun`) goes to :func:`run_reactions`, which writes
        the coincidence tables and returns a :class:`ReactionSummary`.
    output : str, optional
        Parquet file to write instead of the description's ``output``.
    threads : int, optional
        Threads of the native steps (default: every core this process may use).
        The result does not depend on it.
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
                             overwrite=overwrite)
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
    events, hits, combinations = write(r, target, names, threads=nthreads, progress=progress, damaged=damaged)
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
          damaged: Optional[List[Damage]] = None) -> Tuple[int, int, int]:
    """Analyse files of a run and write their rows to one Parquet file.

    What :func:`run` does, for some of the run's files (a Spark task writes
    one file's rows this way). The rows go to ``target + ".partial"``,
    renamed to `target` at the end; on an error that file is removed. The
    run's ``[[spectra]]`` are filled on the way and written to
    :func:`spectra_path` ``(target)`` (the same way, after the rows).

    Parameters
    ----------
    run : Run
    target : str
        The Parquet file.
    names, file_numbers, threads, progress, pieces
        As in :func:`batches`.
    damaged : list, optional
        Receives the damaged files skipped, as in :func:`batches`. With
        ``run.on_damage == "skip"`` the report :func:`damage_report` names
        is written beside `target` when there are any.

    Returns
    -------
    (events, hits, combinations) : tuple of int
    """
    import pyarrow.parquet as pq

    if names is None:
        names = run.expand_files()
    if damaged is None:
        damaged = []
    partial = target + ".partial"
    events = hits = combinations = 0
    os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
    # Dictionary encoding for the file names only: tried on the momenta and
    # times, which rarely repeat, it costs 2 to 3 times the rest of the writing.
    writer = pq.ParquetWriter(partial, _out_schema(run.keep_hits), use_dictionary=["file"])
    fill = fillers(run)
    # The Parquet encoding of one batch (without the interpreter lock) runs on
    # a thread of its own while the next batch is analysed; one batch waits at most.
    pool = ThreadPoolExecutor(max_workers=1, thread_name_prefix="ionarc-parquet")
    pending: Optional[Future] = None
    try:
        for out in batches(run, names, file_numbers=file_numbers, threads=threads, progress=progress,
                           pieces=pieces, spectra=fill, damaged=damaged):
            if pending is not None:
                pending.result()
            pending = pool.submit(writer.write_batch, out)
            events += out.num_rows
            hits += int(np.sum(out.column("nhits").to_numpy(), dtype=np.int64))
            combinations += int(np.sum(out.column("ncombinations").to_numpy(), dtype=np.int64))
        if pending is not None:
            pending.result()
        writer.close()
    except BaseException:
        pool.shutdown(wait=True)
        writer.close()
        os.unlink(partial)
        raise
    finally:
        pool.shutdown(wait=True)
    if fill:
        from .. import spectra

        spectra.save(spectra_path(target) + ".partial", {s.name: s for _, s in fill})
        os.replace(spectra_path(target) + ".partial", spectra_path(target))
    os.replace(partial, target)
    if run.on_damage == "skip":
        report = damage_report(target)
        if damaged:
            import json

            with open(report + ".partial", "w", encoding="utf-8") as f:
                json.dump([d.to_dict() for d in damaged], f, indent=1)
                f.write("\n")
            os.replace(report + ".partial", report)
        elif os.path.exists(report):
            os.unlink(report)
    return events, hits, combinations




