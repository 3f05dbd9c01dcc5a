"""The coincidence tables of a run of several detectors: one batch, batches, writing, a whole run."""

from __future__ import annotations

import os
import time
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
import pyarrow as pa

from .._internal.threads import thread_count
from ._reactions import Reaction, ReactionRun, _toml, is_reaction_description

if TYPE_CHECKING:
    from ._run import Damage

_PARTICLE = (("t", pa.float64()), ("x", pa.float64()), ("y", pa.float64()), ("pz", pa.float64()),
             ("px", pa.float64()), ("py", pa.float64()), ("energy", pa.float64()), ("flag", pa.int32()))


def reaction_schema(run: ReactionRun, reaction: Union[str, Reaction]) -> pa.Schema:
    """The columns of one reaction channel's coincidence table.

    ``file``, ``offset``, ``tag``, ``key`` (of the event); per particle
    ``p1_`` ... ``pN_`` (in the order of the channel's ``particles``):
    ``t`` (ns, as measured), ``x``, ``y`` (mm, detector), ``pz``, ``px``,
    ``py`` (a.u., in the run's frame: z towards the detector of
    ``direction = 1``), ``energy`` (eV) and ``flag`` (how the delay-line hit
    was built); ``psum_z``, ``psum_x``, ``psum_y`` and ``psum`` (its length)
    of the momenta in ``sum_of``; ``ker`` (eV, the summed energy of the
    positive particles) when the channel has any, ``electron_energy`` (eV,
    the summed energy of the negative ones) when it has any; ``candidates``
    (the assignments of the event that passed the channel's cuts).
    """
    r = reaction if isinstance(reaction, Reaction) else _reaction_named(run, reaction)
    cols = [pa.field("file", pa.string()), pa.field("offset", pa.int64()), pa.field("tag", pa.int32()),
            pa.field("key", pa.int64())]
    for i in range(len(r.particles)):
        cols += [pa.field(f"p{i + 1}_{n}", t) for n, t in _PARTICLE]
    cols += [pa.field(n, pa.float64()) for n in ("psum_z", "psum_x", "psum_y", "psum")]
    charges = [run.species_of(p)[1].charge for p in r.particles]
    if any(c > 0 for c in charges):
        cols.append(pa.field("ker", pa.float64()))
    if any(c < 0 for c in charges):
        cols.append(pa.field("electron_energy", pa.float64()))
    cols.append(pa.field("candidates", pa.int32()))
    return pa.schema(cols)


def _reaction_named(run: ReactionRun, name: str) -> Reaction:
    for r in run.reactions:
        if r.name == name:
            return r
    raise ValueError(f"no reaction channel {name!r} (channels: {', '.join(r.name for r in run.reactions)})")


# ------------------------------------------------------------- one batch


@dataclass
class _Hits:
    offsets: np.ndarray
    t: np.ndarray
    x: np.ndarray
    y: np.ndarray
    flag: np.ndarray
    momenta: Dict[str, Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray]] = field(default_factory=dict)


def _shifted(p: Any, offset: float) -> Any:
    """A channel's pulses with its time offset added (ns)."""
    if offset == 0:
        return p
    if hasattr(p, "time") and hasattr(p, "offsets"):
        return (np.asarray(p.time, dtype=np.float64) + offset, np.asarray(p.offsets, dtype=np.int64))
    if isinstance(p, tuple) and len(p) == 2:
        return (np.asarray(p[0], dtype=np.float64) + offset, np.asarray(p[1], dtype=np.int64))
    a = p.combine_chunks() if isinstance(p, pa.ChunkedArray) else p
    if isinstance(a, (pa.ListArray, pa.LargeListArray)):
        values = a.values
        if pa.types.is_struct(values.type):
            values = values.field("time")
        offs = np.asarray(a.offsets, dtype=np.int64)
        times = np.asarray(values.to_numpy(zero_copy_only=False), dtype=np.float64)
        return (times[offs[0]:offs[-1]] + offset, offs - offs[0])
    raise TypeError(f"pulses of type {type(p).__name__} cannot take a time offset")


def hits_of_detectors(run: ReactionRun, found: Mapping[str, Mapping[str, Any]], threads: int = 1) -> Dict[str, Any]:
    """Per detector its hits (:class:`ionarc.delayline.HitArrays`) from the pulses of its channels.

    `found` holds per detector name, per channel name its pulses (any form
    :func:`ionarc.delayline.reconstruct` takes), before the channel's time
    offset.
    """
    from .. import delayline

    if run.source == "hits":
        raise ValueError("a run from hit tables has no pulses: its hits come from the table")
    out = {}
    for dn, side in run.detectors.items():
        if dn not in found:
            raise ValueError(f"found: no pulses of detector {dn!r}")
        chans = {c: _shifted(found[dn][c], side.channels[c][1]) for c in side.delayline.channels}
        out[dn] = delayline.reconstruct(side.delayline, chans, output="numpy", threads=threads)
    return out


def _momenta(run: ReactionRun, hits: Mapping[str, Any], threads: int) -> Dict[str, _Hits]:
    from .. import spectrometer

    out = {}
    for dn, side in run.detectors.items():
        h = hits[dn]
        hs = _Hits(np.asarray(h.offsets, dtype=np.int64), np.asarray(h.t, dtype=np.float64),
                   np.asarray(h.x, dtype=np.float64), np.asarray(h.y, dtype=np.float64),
                   np.asarray(h.flag, dtype=np.int32))
        d = float(side.direction)
        for sp in side.species:
            hy = spectrometer.hypotheses(side.spectrometer, sp, hs.t, hs.x, hs.y * d, threads=threads)
            ok = (np.asarray(hy.status) == spectrometer.OK).astype(np.uint8)
            hs.momenta[sp.name] = (np.asarray(hy.pz) * d, np.asarray(hy.px), np.asarray(hy.py) * d,
                                   np.asarray(hy.ke), ok)
        out[dn] = hs
    return out


def coincidences(run: ReactionRun, file: str, tags: np.ndarray, offsets: np.ndarray,
                 hits: Mapping[str, Any], keys: np.ndarray, threads: int = 1) -> Dict[str, pa.RecordBatch]:
    """The coincidence rows of one batch of events, per reaction channel.

    Parameters
    ----------
    run : ReactionRun
    file : str
        The events' file.
    tags, offsets : numpy.ndarray
        The events' tags and places in the file (LMA record offsets, or the
        ``offset`` of :func:`ionarc.tables.read`).
    hits : mapping of str to ionarc.delayline.HitArrays
        Per detector its hits (:func:`hits_of_detectors`; anything with
        ``offsets``, ``t``, ``x``, ``y`` and ``flag`` arrays).
    keys : numpy.ndarray
        int64 keys of the events (of the random choices).
    threads : int, default 1

    Returns
    -------
    dict of str to pyarrow.RecordBatch
        Per channel name the rows of :func:`reaction_schema`.
    """
    from .. import _reactions

    keys = np.ascontiguousarray(keys, dtype=np.int64)
    n = len(keys)
    if len(tags) != n or len(offsets) != n:
        raise ValueError(f"tags, offsets and keys: expected {n} events each, got {len(tags)} and {len(offsets)}")
    hs = _momenta(run, hits, threads)
    dets = list(run.detectors)
    for dn in dets:
        if len(hs[dn].offsets) != n + 1:
            raise ValueError(f"hits of detector {dn!r}: {len(hs[dn].offsets) - 1} events, expected {n}")
    sets: List[Dict[str, Any]] = []
    set_index: Dict[str, int] = {}
    for dn in dets:
        for name, (pz, px, py, ke, ok) in hs[dn].momenta.items():
            set_index[name] = len(sets)
            sets.append({"detector": dets.index(dn), "pz": pz, "px": px, "py": py, "ke": ke, "ok": ok})
    channels = []
    for r in run.reactions:
        slots = [(set_index[p], i in r.sum_of, lo, hi) for i, (p, (lo, hi)) in enumerate(zip(r.particles, r.energies))]
        channels.append({"slots": slots, "max_sum": r.max_sum if np.isfinite(r.max_sum) else 1e300,
                         "random": r.choice == "random", "exclusive": r.exclusive, "max_work": r.max_work})
    found = _reactions.search([hs[dn].offsets for dn in dets], sets, channels, keys, run.seed, threads)
    tags = np.asarray(tags, dtype=np.int32)
    offsets = np.asarray(offsets, dtype=np.int64)
    out = {}
    for r, res in zip(run.reactions, found):
        ev = np.asarray(res["event"], dtype=np.int64)
        hit = np.asarray(res["hit"], dtype=np.int64).reshape(len(ev), len(r.particles))
        psum = np.asarray(res["sum"], dtype=np.float64).reshape(len(ev), 3)
        cols: List[Any] = [pa.repeat(pa.scalar(file, pa.string()), len(ev)), offsets[ev], tags[ev], keys[ev]]
        ker = np.zeros(len(ev))
        ee = np.zeros(len(ev))
        charges = []
        for i, p in enumerate(r.particles):
            dn, sp = run.species_of(p)
            h, j = hs[dn], hit[:, i]
            pz, px, py, ke, _ = h.momenta[p]
            cols += [h.t[j], h.x[j], h.y[j], pz[j], px[j], py[j], ke[j], h.flag[j]]
            charges.append(sp.charge)
            if sp.charge > 0:
                ker += ke[j]
            else:
                ee += ke[j]
        cols += [psum[:, 0], psum[:, 1], psum[:, 2], np.sqrt(np.sum(psum * psum, axis=1))]
        if any(c > 0 for c in charges):
            cols.append(ker)
        if any(c < 0 for c in charges):
            cols.append(ee)
        cols.append(np.asarray(res["count"], dtype=np.int32))
        schema = reaction_schema(run, r)
        out[r.name] = pa.RecordBatch.from_arrays([c if isinstance(c, pa.Array) else pa.array(c) for c in cols],
                                                 schema=schema)
    return out


# ------------------------------------------------------------- batches


def _keys(run: ReactionRun, file_number: int, first: int, tags: np.ndarray) -> np.ndarray:
    """The keys of a batch of an LMA file: those of a one-detector run."""
    from ._run import _keys as keys_of_lma

    return keys_of_lma(run, file_number, first, tags)  # type: ignore[arg-type]


def _lma_channels(run: ReactionRun) -> List[int]:
    """The LMA channels of every detector of the run."""
    return sorted(i for s in run.detectors.values() for i, _ in s.channels.values())


def _lma_options(run: ReactionRun, dt: float) -> Dict[int, Dict[str, Any]]:
    """The pulse options per LMA channel of a file of sample interval `dt` (ns)."""
    return {i: dict(s.pulses[c], sample_interval=dt) for s in run.detectors.values() for c, (i, _) in s.channels.items()}


def _lma_found(run: ReactionRun, batch: Mapping[str, Any]) -> Dict[str, Dict[str, Any]]:
    """Per detector, per channel the pulses of a batch of an LMA file."""
    return {dn: {c: batch[f"channel{i}"] for c, (i, _) in s.channels.items()} for dn, s in run.detectors.items()}


def _event_batches(run: ReactionRun, names: Sequence[str], numbers: Sequence[int], threads: int,
                   pieces: Optional[Sequence[int]]) -> Iterator[Tuple[str, np.ndarray, np.ndarray, np.ndarray, Any, Any]]:
    """Per batch (file, tags, offsets, keys, found, hits): the pulses per detector and channel (before the
    channels' time offsets; None from hit tables), or the hits per detector (from hit tables; else None)."""
    if run.source != "lma":
        yield from _table_event_batches(run, names, numbers, pieces)
        return
    from ._run import _lma_heads
    from ._steps import _pulse_batches

    if pieces is not None:
        raise ValueError("pieces: only for runs from tables (an LMA file is read whole)")
    heads = _lma_heads(_lma_channels(run), names, None)
    for name, number in zip(names, numbers):
        start = 0
        for batch in _pulse_batches(name, run.batch_size, _lma_options(run, heads[name]), threads):
            tags, offsets = batch["tag"], batch["offset"]
            keys = _keys(run, number, start, tags)
            start += len(tags)
            yield name, tags, offsets, keys, _lma_found(run, batch), None


def _table_head(run: ReactionRun, name: str, number: int, batch: pa.RecordBatch) -> Tuple[np.ndarray, np.ndarray,
                                                                                            np.ndarray]:
    """Tags, offsets and keys of a batch of a table."""
    from ._description import KEY_FILE_SHIFT

    offsets = np.asarray(batch.column("offset").to_numpy(), dtype=np.int64)
    tags = np.asarray(batch.column("tag").to_numpy(), dtype=np.int32)
    if run.event_key == "position":
        if len(offsets) and int(offsets.max()) >= 1 << KEY_FILE_SHIFT:
            raise ValueError(f"{name}: event place {int(offsets.max())} is too large for the "
                             "position keys: use event_key = 'event'")
        keys = (np.int64(number) << KEY_FILE_SHIFT) + offsets
    elif run.event_key == "event":
        keys = np.asarray(batch.column("event").to_numpy(), dtype=np.int64)
    else:
        keys = tags.astype(np.int64)
    return tags, offsets, keys


def _table_inputs(run: ReactionRun, batch: pa.RecordBatch) -> Tuple[Any, Any]:
    """(found, hits) of a batch of a table: the pulses per detector and channel of a pulse table, or the hits
    per detector of a hit table (the other None)."""
    if run.source == "pulses":
        return {dn: {c: batch.column(f"{dn}.{c}") for c in s.delayline.channels}
                for dn, s in run.detectors.items()}, None
    return None, {dn: _hit_arrays(batch.column(f"{dn}.hits")) for dn in run.detectors}


def _table_event_batches(run: ReactionRun, names: Sequence[str], numbers: Sequence[int],
                         pieces: Optional[Sequence[int]]) -> Iterator[Tuple[str, np.ndarray, np.ndarray, np.ndarray,
                                                                            Any, Any]]:
    from .. import tables

    for name, number in zip(names, numbers):
        for batch in tables.read(name, run.table, batch_size=run.batch_size, pieces=pieces, prefetch=True):
            tags, offsets, keys = _table_head(run, name, number, batch)
            found, hits = _table_inputs(run, batch)
            yield name, tags, offsets, keys, found, hits


def _hit_arrays(a: Any) -> Any:
    """A list<HIT> column as flat arrays (offsets, t, x, y, flag)."""
    import types

    import pyarrow.compute as pc

    if isinstance(a, pa.ChunkedArray):
        a = a.combine_chunks()
    counts = pc.list_value_length(a).fill_null(0).to_numpy(zero_copy_only=False).astype(np.int64)
    off = np.zeros(len(a) + 1, dtype=np.int64)
    np.cumsum(counts, out=off[1:])
    flat = pc.list_flatten(a)

    def col(k: str, dtype: Any) -> np.ndarray:
        return np.asarray(flat.field(k).fill_null(0).to_numpy(zero_copy_only=False), dtype=dtype)

    return types.SimpleNamespace(offsets=off, t=col("t", np.float64), x=col("x", np.float64),
                                 y=col("y", np.float64), flag=col("flag", np.int32))


def reaction_batches(run: ReactionRun, names: Optional[Sequence[str]] = None, *,
                     file_numbers: Optional[Sequence[int]] = None, threads: int = 1,
                     pieces: Optional[Sequence[int]] = None) -> Iterator[Tuple[int, Dict[str, pa.RecordBatch]]]:
    """The coincidence rows of a run's files (LMA, pulse tables or hit tables), batch by batch.

    Parameters
    ----------
    run : ReactionRun
    names : sequence of str, optional
        Files to read (default: the run's, :meth:`ReactionRun.expand_files`).
    file_numbers : sequence of int, optional
        The number of each of `names` in the run (for the event keys); default 0, 1, ...
    threads : int, default 1
    pieces : sequence of int, optional
        Table sources: only these natural pieces of each file (row groups,
        record batches, HDF5 chunks; :func:`ionarc.tables.pieces` with
        ``run.batch_size``). The rows of an event do not depend on the split.

    Yields
    ------
    (events, dict of str to pyarrow.RecordBatch)
        The events of the batch and, per channel, its rows.
    """
    if names is None:
        names = run.expand_files()
    numbers = list(range(len(names))) if file_numbers is None else list(file_numbers)
    for name, tags, offsets, keys, found, hits in _event_batches(run, names, numbers, threads, pieces):
        if hits is None:
            hits = hits_of_detectors(run, found, threads)
        yield len(tags), coincidences(run, name, tags, offsets, hits, keys, threads)


def detector_batches(run: ReactionRun, names: Optional[Sequence[str]] = None, *, level: str = "pulses",
                     file_numbers: Optional[Sequence[int]] = None, threads: int = 1,
                     pieces: Optional[Sequence[int]] = None) -> Iterator[pa.RecordBatch]:
    """The pulses or hits of every detector of a run, batch by batch: what its tables hold.

    :func:`ionarc.tables.write` writes them as a pulse table or a hit table
    of several detectors (:func:`ionarc.tables.convert` does it for a whole
    run and gives the description that reads it back).

    Parameters
    ----------
    run : ReactionRun
    names, file_numbers, threads, pieces
        As in :func:`reaction_batches`.
    level : {"pulses", "hits"}, default "pulses"
        ``"pulses"``: per detector channel a column ``<detector>.<channel>``
        of its pulses (``list<struct<time, amplitude, width>>``, times in ns
        before the channel's time offset; amplitude and width NaN from a
        pulse table). ``"hits"``: per detector a column ``<detector>.hits``
        (``list<HIT>``, t in ns after the offsets, x and y in mm, the
        delay-line flag; no hypotheses).

    Yields
    ------
    pyarrow.RecordBatch
        ``file``, ``offset``, ``tag``, ``key`` and the columns of `level`.
    """
    from .. import columnar
    from ._run import _pulse_list

    if level not in ("pulses", "hits"):
        raise ValueError(f"level must be 'pulses' or 'hits', got {level!r}")
    if level == "pulses" and run.source == "hits":
        raise ValueError("level 'pulses': a run from hit tables has no pulses")
    if names is None:
        names = run.expand_files()
    numbers = list(range(len(names))) if file_numbers is None else list(file_numbers)
    for name, tags, offsets, keys, found, hits in _event_batches(run, names, numbers, threads, pieces):
        n = len(tags)
        cols: List[Any] = [pa.repeat(pa.scalar(name, pa.string()), n), pa.array(np.asarray(offsets, np.int64)),
                           pa.array(np.asarray(tags, np.int32)), pa.array(np.asarray(keys, np.int64))]
        colnames = ["file", "offset", "tag", "key"]
        if level == "pulses":
            for dn, s in run.detectors.items():
                for c in s.delayline.channels:
                    p = found[dn][c]
                    cols.append(p.to_arrow() if hasattr(p, "to_arrow") else _pulse_list(p))
                    colnames.append(f"{dn}.{c}")
        else:
            if hits is None:
                hits = hits_of_detectors(run, found, threads)
            for dn in run.detectors:
                h = hits[dn]
                cols.append(columnar.zip_to_hits(np.asarray(h.t, np.float64), np.asarray(h.x, np.float64),
                                                 np.asarray(h.y, np.float64), np.asarray(h.offsets, np.int64),
                                                 np.asarray(h.flag, np.int32)))
                colnames.append(f"{dn}.hits")
        yield pa.RecordBatch.from_arrays(cols, names=colnames)


# ------------------------------------------------------------------ writing


@dataclass
class ReactionSummary:
    """What a run of reaction channels did.

    Attributes
    ----------
    files, events : int
    coincidences : dict of str to int
        Rows written per channel.
    seconds : float
    output : str
        The directory of the Parquet dataset.
    damaged : list of Damage
        The damaged files skipped (``on_damage = "skip"``), also in the
        report beside the output (:func:`damage_report`).
    """

    files: int
    events: int
    coincidences: Dict[str, int]
    seconds: float
    output: str
    damaged: List["Damage"] = field(default_factory=list)

    @property
    def events_per_second(self) -> float:
        """Events per second of wall time."""
        return self.events / self.seconds if self.seconds > 0 else float("inf")

    def __str__(self) -> str:
        per = ", ".join(f"{k} {v:,}" for k, v in self.coincidences.items())
        from ._run import damage_report

        return (f"{self.events:,} events from {self.files} file{'s' if self.files != 1 else ''}: coincidences {per}; "
                f"{self.seconds:.2f} s, {self.events_per_second:,.0f} events/s; written to {self.output}"
                + (f"; {len(self.damaged)} damaged file{'s' if len(self.damaged) != 1 else ''} skipped "
                   f"(report: {damage_report(self.output)})" if self.damaged else ""))


def _rows_of(batch: pa.RecordBatch) -> Tuple[int]:
    return (batch.num_rows,)


class _ReactionWork:
    """What the run's pool of workers (``_run._Files``) does with the batches of a run of several detectors.

    Each worker finds the hits, momenta and coincidences of its batch with
    one thread and writes every channel's rows of it as a part of its own,
    ``reaction=<name>/part-FFFFFF-BBBBBBBB.parquet`` (the file's place in the
    run, the batch's in the file); a batch without rows of a channel writes
    no part of it. Counts: events, then the rows per channel.
    """

    def __init__(self, run: ReactionRun, directory: str) -> None:
        self.run, self.directory = run, directory
        self.skip = run.on_damage == "skip"  # else a damaged file stops the run
        self.byte_offsets = run.source == "lma"
        self.schemas = {r.name: reaction_schema(run, r) for r in run.reactions}
        self.dirs = {r.name: os.path.join(directory, f"reaction={r.name}") for r in run.reactions}
        self.zero: Tuple[int, ...] = (0,) * (1 + len(run.reactions))

    def heads(self, names: Sequence[str], damaged: Any) -> Dict[str, Any]:
        if self.run.source != "lma":
            return {n: None for n in names}
        from ._run import _lma_heads

        return _lma_heads(_lma_channels(self.run), names, damaged)

    def open(self, name: str, head: Any, threads: int) -> Iterator[Any]:
        if self.run.source != "lma":
            from .. import tables

            return tables.read(name, self.run.table, batch_size=self.run.batch_size)  # the pool overlaps the reading
        from ._steps import _pulse_batches

        return _pulse_batches(name, self.run.batch_size, _lma_options(self.run, head), threads, prefetch=False)

    def fillers(self) -> List[Any]:
        return []

    def head(self, f: Any, batch: Any) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        if self.run.source != "lma":
            return _table_head(self.run, f.name, f.number, batch)
        tags = batch["tag"]
        return tags, batch["offset"], _keys(self.run, f.number, f.events, tags)

    def analyse(self, pool: Any, f: Any, k: int, batch: Any, tags: np.ndarray, offsets: np.ndarray,
                keys: np.ndarray) -> Tuple[int, ...]:
        from ._run import _write_part

        run = self.run
        if run.source == "lma":
            found, hits = _lma_found(run, batch), None
        else:
            found, hits = _table_inputs(run, batch)
        if hits is None:
            hits = hits_of_detectors(run, found, 1)
        rows = coincidences(run, f.name, tags, offsets, hits, keys, 1)
        counts = [len(tags)]
        for r in run.reactions:
            b = rows[r.name]
            if b.num_rows:
                _write_part(self.dirs[r.name], self.schemas[r.name], f.place, k, b, _rows_of)
            counts.append(b.num_rows)
        return tuple(counts)


def write_reactions(run: ReactionRun, target: str, names: Optional[Sequence[str]] = None, *,
                    file_numbers: Optional[Sequence[int]] = None, part: Union[int, str, None] = None,
                    threads: int = 1, pieces: Optional[Sequence[int]] = None,
                    damaged: Optional[List["Damage"]] = None) -> Tuple[int, Dict[str, int]]:
    """Analyse files of a run and write each channel's rows under ``target/reaction=<name>/``.

    Without `part` (what :func:`run_reactions` does), `target` is written
    as a whole: per channel a directory of Parquet parts
    ``part-FFFFFF-BBBBBBBB.parquet``, one per batch that has rows of the
    channel (FFFFFF the file's place in `names`, BBBBBBBB the batch's in the
    file; a channel without rows has one empty part), so that the parts,
    read in the order of their names (as a dataset), give the rows in run
    order, the same for any `threads` and batch size. One pool of `threads`
    workers serves the whole run: each takes the next batch of the first
    file no other worker reads, and analyses it and encodes its parts with
    one thread while the others read on, so that several files are in
    flight. Memory: about `threads` batches (stored bytes, pulses, hits and
    rows). The tree is written as ``target + ".partial"`` and replaces
    `target` (a file or a directory) at the end; on an error it is removed
    and `target` is left as it was.

    With `part` (a number, written with five digits, or a name; a Spark task
    does this), each channel's rows go to one file
    ``target/reaction=<name>/part-<part>.parquet`` beside the other parts of
    `target`, written as ``.partial`` and renamed at the end (removed on an
    error), encoded on a thread of their own beside the analysis of the next
    batch (with `threads` threads, batch by batch). `pieces` (table sources
    only) needs `part`.

    `names`, `file_numbers`, `threads` and `pieces` are those of
    :func:`reaction_batches`. With ``on_damage = "skip"`` (and no `part`),
    the damaged files met are appended to `damaged` in run order and the
    damage report is written beside `target` (:func:`damage_report`).

    Returns
    -------
    (events, dict of str to int)
        Events read and rows written per channel.
    """
    from ._run import _Files, _remove, _report_damage

    if names is None:
        names = run.expand_files()
    numbers = list(range(len(names))) if file_numbers is None else list(file_numbers)
    if part is None:
        if pieces is not None:
            raise ValueError("pieces: only with part (the parts of a whole output are numbered by file and batch)")
        partial = target + ".partial"
        os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
        _remove(partial)
        work = _ReactionWork(run, partial)
        try:
            for d in work.dirs.values():
                os.makedirs(d)
            met: List["Damage"] = []
            counted = _Files(work, names, numbers, threads, False, [], met).run()
            for r in run.reactions:
                if not os.listdir(work.dirs[r.name]):  # one empty part, so that the channel's table has its columns
                    _write_part_empty(work.dirs[r.name], work.schemas[r.name])
        except BaseException:
            _remove(partial)
            raise
        _remove(target)
        os.replace(partial, target)
        if work.skip:
            _report_damage(target, met)
            if damaged is not None:
                damaged.extend(met)
        return counted[0], {r.name: c for r, c in zip(run.reactions, counted[1:])}
    return _write_labelled(run, target, names, numbers, part, threads, pieces)


def _write_part_empty(directory: str, schema: pa.Schema) -> None:
    from ._run import _write_part

    _write_part(directory, schema, 0, 0, pa.RecordBatch.from_pylist([], schema=schema), _rows_of)


def _write_labelled(run: ReactionRun, target: str, names: Sequence[str], numbers: Sequence[int],
                    part: Union[int, str], threads: int,
                    pieces: Optional[Sequence[int]]) -> Tuple[int, Dict[str, int]]:
    """One file per channel, ``part-<part>.parquet``, beside the other parts of `target`."""
    from ._run import _FileSink

    label = f"{part:05d}" if isinstance(part, int) else str(part)
    paths = {r.name: os.path.join(target, f"reaction={r.name}", f"part-{label}.parquet") for r in run.reactions}
    sinks: Dict[str, _FileSink] = {}
    events = 0
    try:
        for r in run.reactions:
            os.makedirs(os.path.dirname(paths[r.name]), exist_ok=True)
            sinks[r.name] = _FileSink(paths[r.name] + ".partial", reaction_schema(run, r), _rows_of, (0,))
        for n, rows in reaction_batches(run, names, file_numbers=numbers, threads=threads, pieces=pieces):
            events += n
            for k, b in rows.items():
                sinks[k].put(b)
        counts = {k: sink.close()[0] for k, sink in sinks.items()}
    except BaseException:
        for k, sink in sinks.items():
            sink.abort()
            if os.path.exists(paths[k] + ".partial"):
                os.unlink(paths[k] + ".partial")
        raise
    for p in paths.values():
        os.replace(p + ".partial", p)
    return events, counts


def _reaction_description(description: Any) -> bool:
    """Whether a description (object, dict or TOML path) is one of several detectors."""
    if isinstance(description, ReactionRun):
        return True
    if isinstance(description, Mapping):
        return is_reaction_description(description)
    if isinstance(description, (str, os.PathLike)) and os.path.isfile(description):
        try:
            return is_reaction_description(_toml(description))
        except (OSError, ValueError):
            return False  # the one-detector path reports it
    return False


def _as_reaction_run(description: Union[ReactionRun, Mapping[str, Any], str, "os.PathLike[str]"]) -> ReactionRun:
    if isinstance(description, ReactionRun):
        return description
    if isinstance(description, Mapping):
        return ReactionRun.from_dict(description)
    if isinstance(description, (str, os.PathLike)):
        d = _toml(description)
        if not is_reaction_description(d):
            raise ValueError(f"run description: {os.fspath(description)}: no [detectors.<name>] tables")
        return ReactionRun.from_dict(d, os.path.dirname(os.path.abspath(os.fspath(description))))
    raise TypeError(f"description: expected a ReactionRun, a dict or the path of a TOML file, "
                    f"got {type(description).__name__}")


def run_reactions(description: Union[ReactionRun, Mapping[str, Any], str, "os.PathLike[str]"], *,
                  output: Optional[str] = None, threads: Optional[int] = None,
                  overwrite: bool = True, on_damage: Optional[str] = None) -> ReactionSummary:
    """Run a description of several detectors and reaction channels and write its coincidence tables.

    Per channel a directory ``output/reaction=<name>/`` of Parquet parts, one
    per batch with rows of the channel, named in the order of the rows
    (:func:`write_reactions`): read as a dataset (pyarrow, pandas, polars,
    awkward, Spark) they give the rows in run order.

    Parameters
    ----------
    description : ReactionRun, dict or path of a TOML file
    output : str, optional
        Directory to write instead of the description's ``output``.
    threads : int, optional
        Worker threads of the run (default: every core this process may
        use): one pool for the whole run, as :func:`ionarc.pipeline.run`
        has, each worker analysing a batch with one thread and writing its
        parts while the others read on (see :func:`write_reactions`). The
        rows, and their order read back, do not depend on it, nor on the
        batch size.
    overwrite : bool, default True
        Replace an output directory that exists, as a whole (False: refuse
        it, before any file is read; the command line does so unless given
        ``--overwrite``).
    on_damage : {"error", "skip"}, optional
        Instead of the description's ``on_damage``: ``"skip"`` goes on past
        a damaged LMA file (its intact events analysed), names it in the
        summary and writes the report :func:`damage_report`; ``"error"``
        (the default) stops the run at it and writes nothing.

    Returns
    -------
    ReactionSummary

    Raises
    ------
    FileExistsError
        The output exists and `overwrite` is False.
    """
    from .._internal.fields import boolean

    r = _as_reaction_run(description)
    if on_damage is not None:
        import dataclasses

        from ._description import ON_DAMAGE

        if on_damage not in ON_DAMAGE:
            raise ValueError(f"on_damage must be one of {', '.join(map(repr, ON_DAMAGE))}, got {on_damage!r}")
        r = dataclasses.replace(r, on_damage=on_damage)
    names = r.expand_files()
    target = r.output if output is None else os.fspath(output)
    if not boolean(overwrite, "overwrite") and os.path.lexists(target):
        raise FileExistsError(f"{target}: the output exists already (overwrite=True, or --overwrite on the "
                              "command line, replaces it)")
    t0 = time.perf_counter()
    damaged: List["Damage"] = []
    events, counts = write_reactions(r, target, names, threads=thread_count(threads), damaged=damaged)
    return ReactionSummary(len(names), events, counts, time.perf_counter() - t0, target, damaged)
