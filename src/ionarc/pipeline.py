"""A whole run, from LMA files to the best combinations of every event, in one call.

A run is described once, as plain data (a TOML file or its dict):

* the LMA files and the Parquet file to write,
* which LMA channel carries which detector signal, and the constant-fraction
  settings of each (the options of :func:`ionarc.pulses.find_pulses`),
* the delay-line detector (the dict form of :class:`ionarc.delayline.Detector`),
* the spectrometer and the species (the dict forms of :mod:`ionarc.spectrometer`),
* the combination (hits per group, white lists, the cut on the square sum of
  the summed momenta) and the seed of the random choices.

:func:`run` then reads the files batch by batch: pulses, hits
(:func:`ionarc.delayline.reconstruct`), hypotheses (:mod:`ionarc.spectrometer`),
the best combinations (:func:`ionarc.columnar.best_combinations`), and writes
one Parquet row per event. Memory is bounded by the batch. The random choices
of an event depend on the seed and the event's key only (its place in the
run, or its LMA tag), so the result does not depend on the batch size, the
threads or, on Spark (:func:`ionarc.spark.run`), the partitioning: the Spark
job gives the same rows.

From the command line::

    python -m ionarc run run.toml

Description fields and their units
----------------------------------
Top level:

``source`` (``"lma"``, ``"pulses"`` or ``"hits"``), default ``"lma"``
    Where the events come from: LMA waveform files, or pulse tables or hit
    tables (:mod:`ionarc.tables`, laid out as the ``[table]`` section says).
    A run from pulse tables has no ``[channels]`` and ``[pulses]``; a run
    from hit tables no ``[detector]`` either (the hits enter at the momenta).
``files`` (list of str)
    LMA files (or table files) or glob patterns, relative to the
    description's directory.
``output`` (str)
    The Parquet file written, relative to the description's directory.
``batch_size`` (int, events), default 10000
    Largest batch of events analysed at once (memory grows with it: a few
    hundred bytes per event, plus the stored data of the batch).
``seed`` (int in [0, 2**64)), default 0
    Seed of the random choices of :func:`ionarc.columnar.best_combinations`.
``event_key`` (``"position"`` or ``"tag"``), default ``"position"``
    The key of an event's random choices: ``"position"`` is
    ``file_number * 2**40 + event_number`` (both from 0, files in the order
    given, patterns sorted); ``"tag"`` the event's LMA tag (for runs written
    with unique tags). Runs from tables: ``"position"`` is ``file_number *
    2**40 + offset`` (the event's place in its file), ``"tag"`` the table's
    tag, ``"event"`` the table's event id.
``keep_hits`` (bool), default false
    Also write each event's hits (with their hypotheses).

``[channels]``: per detector channel (``mcp``, ``x1``, ``x2``, ``y1``,
``y2``; ``u1`` ... ``w2`` for a hexagonal anode) its LMA channel number.

``[pulses]``: constant-fraction settings for every channel, and
``[pulses.<channel>]`` tables overriding them for one channel. The keys are
those of :func:`ionarc.pulses.find_pulses`: ``threshold`` (signal units, the
LMA values ``gain * (sample - baseline)``; required), ``fraction`` (1),
``delay`` (samples), ``polarity`` (``"negative"``/``"positive"``),
``baseline`` (``"median"``, ``"mean"``, ``"none"`` or a value in signal
units), ``baseline_samples`` (samples), ``dead_time`` (ns), ``interpolation``
(``"linear"``/``"cubic"``). Pulse times are in ns from the first sample of
the event's waveforms (the sample interval comes from each file's header).
The pulses are found on the stretches the files store, without writing the
waveforms out (:func:`ionarc.lma.iterate` with ``pulses=``): ``baseline =
"none"`` is what calibrated LMA data want.

``[detector]``: :meth:`ionarc.delayline.Detector.from_dict` (lengths mm,
times ns, scale factors mm/ns).

``[spectrometer]`` and ``[[species]]``: the dict forms of
:mod:`ionarc.spectrometer` (lengths mm, fields V/cm, magnetic field gauss,
times ns, masses u, charges e). Without them the hits have no hypotheses
and no combination forms (of use with ``keep_hits``, for the detector alone).

``[table]``: the layout of the table files (:class:`ionarc.tables.Table`:
format, layout, column or dataset of each quantity, ``time_unit`` in ns per
stored unit, per-channel ``offsets`` in ns); only with a table source.

``[combination]``: ``r`` (hits per group, default 2), ``white_list``
(hypothesis names that let a hit take part), ``key_white_list`` (combined
keys such as ``"p,d"`` that may win), ``max_sqsum`` (a.u.², the largest
square sum of the summed momenta a combination may have).
"""

from __future__ import annotations

import math
import operator
import os
import time
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Any, Dict, Iterator, List, Mapping, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
import pyarrow as pa

from . import columnar

__all__ = ["Run", "Combination", "Summary", "Truth", "load", "run", "write", "batches", "analyse", "schema", "simulate",
           "OUTPUT_SCHEMA", "KEY_FILE_SHIFT"]

#: ``event_key = "position"``: the key of event ``e`` of file ``f`` is ``f << KEY_FILE_SHIFT | e``.
KEY_FILE_SHIFT = 40

_PULSE_OPTIONS = ("threshold", "fraction", "delay", "polarity", "baseline", "baseline_samples", "dead_time",
                  "interpolation")
_TOP = ("source", "files", "output", "batch_size", "seed", "event_key", "keep_hits", "channels", "pulses", "detector",
        "spectrometer", "species", "combination", "table")
_SOURCES = ("lma", "pulses", "hits")
_COMBINATION = ("r", "white_list", "key_white_list", "max_sqsum")


def _error(where: str, what: str, kind: type = ValueError) -> Exception:
    return kind(f"run description: {where}: {what}")


# ---------------------------------------------------------- the other modules
#
# Each step of the run goes through one small function here, the only place
# that knows the calls of the module behind it.


def _detector_from(d: Mapping[str, Any]) -> Any:
    from . import delayline

    return delayline.Detector.from_dict(d)


def _detector_channels(detector: Any) -> Tuple[str, ...]:
    return tuple(detector.channels)


def _detector_dict(detector: Any) -> Dict[str, Any]:
    return detector.to_dict()  # type: ignore[no-any-return]


def _reconstruct(detector: Any, channels: Mapping[str, Any], threads: int) -> pa.Array:
    from . import delayline

    return delayline.reconstruct(detector, channels, output="arrow", threads=threads)


def _spectrometer_from(d: Mapping[str, Any], species: Sequence[Mapping[str, Any]]) -> Any:
    from . import spectrometer

    spec = spectrometer.Spectrometer.from_dict(d)
    return spec, [spectrometer.Species.from_dict(s) for s in species]


def _spectrometer_dict(spec: Any) -> Tuple[Dict[str, Any], List[Dict[str, Any]]]:
    s, species = spec
    return s.to_dict(), [x.to_dict() for x in species]


def _attach(spec: Any, hits: pa.Array, threads: int) -> pa.Array:
    from . import spectrometer

    s, species = spec
    return spectrometer.attach(hits, s, species, threads=threads)


def _best(events: pa.Array, comb: "Combination", seed: int, keys: np.ndarray, threads: int) -> pa.Array:
    extra = {} if comb.max_sqsum is None else {"max_sqsum": comb.max_sqsum}
    return columnar.best_combinations(events, comb.r, comb.white_list, comb.key_white_list, seed,
                                      event_ids=keys, threads=threads, **extra)


def _find_pulses(waveforms: Any, sample_interval_ns: float, options: Mapping[str, Any], threads: int) -> Any:
    from . import pulses

    return pulses.find_pulses(waveforms, sample_interval_ns, threads=threads, **options)


def _pulse_batches(name: str, batch_size: Union[int, str], options: Mapping[int, Mapping[str, Any]],
                   threads: int) -> Iterator[Mapping[str, Any]]:
    """Batches of one file: ``tag``, ``offset`` and per LMA channel its Pulses.

    Found on the stored data where :func:`ionarc.lma.iterate` can
    (``pulses=``), else on the written-out waveforms in batches of at most
    64 MB (the same pulses, slower).
    """
    import inspect

    from . import lma

    iterate: Any = lma.iterate
    if "pulses" in inspect.signature(iterate).parameters:
        # The next batch is read and its pulses found on a thread of its own while this one is analysed.
        yield from iterate(name, step_size=batch_size, pulses=options, threads=threads, prefetch=True)
        return
    head = lma.header(name)
    per_event = 8 * max(int(head["nsamples"]), 1) * len(options)
    step = max(1, min(int(batch_size), (64 << 20) // per_event))
    for batch in lma.iterate(name, step_size=step, channels=sorted(options)):
        out: Dict[str, Any] = {"tag": batch["tag"], "offset": batch["offset"]}
        for c, opts in options.items():
            o = dict(opts)
            dt = o.pop("sample_interval")
            out[f"channel{c}"] = _find_pulses(batch[f"channel{c}"], dt, o, threads)
        yield out


# ------------------------------------------------------------ description


@dataclass(frozen=True)
class Combination:
    """The combination step: ``r`` hits per group, white lists and the cut.

    Attributes
    ----------
    r : int
        Hits per group.
    white_list : tuple of str, optional
        Hypothesis names that let a hit take part.
    key_white_list : tuple of str, optional
        Combined keys that may win.
    max_sqsum : float, optional
        Largest square sum of the summed momenta, a.u.².
    """

    r: int = 2
    white_list: Optional[Tuple[str, ...]] = None
    key_white_list: Optional[Tuple[str, ...]] = None
    max_sqsum: Optional[float] = None


@dataclass(frozen=True)
class Run:
    """A run's analysis: what :func:`load` makes of a description.

    Build one with :meth:`from_dict` or :func:`load`; the attributes are the
    checked fields (see the module docstring for their meaning and units),
    paths made absolute.
    """

    files: Tuple[str, ...]
    output: str
    channels: Mapping[str, int]
    pulses: Mapping[str, Mapping[str, Any]]
    detector: Any
    spectrometer: Any = None
    #: Where the events come from: "lma" (waveforms), "pulses" or "hits" (tables, :mod:`ionarc.tables`).
    source: str = "lma"
    #: The layout of the table files (:class:`ionarc.tables.Table`), for the table sources.
    table: Any = None
    combination: Combination = field(default_factory=Combination)
    batch_size: int = 10_000
    seed: int = 0
    event_key: str = "position"
    keep_hits: bool = False

    # -- forms

    @classmethod
    def from_dict(cls, d: Mapping[str, Any], base: Union[str, "os.PathLike[str]"] = ".") -> "Run":
        """A run from its dict form (the TOML file's content).

        Parameters
        ----------
        d : mapping
            The description; fields and units in the module docstring.
        base : path, default "."
            Directory that relative ``files`` and ``output`` are taken from.

        Raises
        ------
        ValueError, TypeError
            A missing, unknown or bad field; the message names it.
        """
        if not isinstance(d, Mapping):
            raise _error("description", f"expected a table, got {type(d).__name__}", TypeError)
        unknown = sorted(set(d) - set(_TOP))
        if unknown:
            raise _error(unknown[0], f"unknown field (known: {', '.join(_TOP)})")
        source = _choice(d.get("source", "lma"), "source", _SOURCES)
        needed = {"lma": ("channels", "pulses", "detector"), "pulses": ("detector",), "hits": ()}[source]
        for k in ("files", "output") + needed:
            if k not in d:
                raise _error(k, "missing")
        if source != "lma":
            for k in ("channels", "pulses") + (("detector",) if source == "hits" else ()):
                if k in d:
                    raise _error(k, f"not used with source = {source!r} (the table gives the "
                                 f"{'pulse times' if source == 'pulses' else 'hits'})")
        elif "table" in d:
            raise _error("table", "only for source = 'pulses' or 'hits'")
        base = os.path.abspath(os.fspath(base))
        files = d["files"]
        if isinstance(files, str):
            files = [files]
        if not isinstance(files, (list, tuple)) or not files or not all(isinstance(f, str) for f in files):
            raise _error("files", "expected a list of file names or glob patterns", TypeError)
        output = d["output"]
        if not isinstance(output, str) or not output:
            raise _error("output", "expected the name of a Parquet file", TypeError)
        detector = None
        names: Tuple[str, ...] = ()
        if "detector" in d:
            detector_dict = _table(d["detector"], "detector")
            try:
                detector = _detector_from(detector_dict)
            except (ValueError, TypeError) as e:
                raise type(e)(f"run description: detector: {e}") from None
            names = _detector_channels(detector)
        channels = _channels(d["channels"], names) if source == "lma" else {}
        pulses = _pulse_options(d["pulses"], names) if source == "lma" else {}
        table = _table_layout(d.get("table", {}), source, names) if source != "lma" else None
        event_key = _choice(d.get("event_key", "position"), "event_key",
                            ("position", "tag") + (("event",) if source != "lma" else ()))
        spectrometer = None
        if "spectrometer" in d or "species" in d:
            if "spectrometer" not in d:
                raise _error("spectrometer", "missing (species are given)")
            species = d.get("species")
            if not isinstance(species, list) or not species:
                raise _error("species", "expected a list of species tables ([[species]])", TypeError)
            tables = (_table(d["spectrometer"], "spectrometer"),
                      [_table(s, f"species[{i}]") for i, s in enumerate(species)])
            try:
                spectrometer = _spectrometer_from(*tables)
            except (ValueError, TypeError) as e:
                raise type(e)(f"run description: spectrometer: {e}") from None
        return cls(
            files=tuple(f if os.path.isabs(f) else os.path.join(base, f) for f in files),
            output=output if os.path.isabs(output) else os.path.join(base, output),
            channels=channels,
            pulses=pulses,
            detector=detector,
            spectrometer=spectrometer,
            combination=_combination(d.get("combination", {})),
            batch_size=_int_in(d.get("batch_size", 10_000), "batch_size", 1, 2**31 - 1),
            seed=_int_in(d.get("seed", 0), "seed", 0, 2**64 - 1),
            event_key=event_key,
            keep_hits=_bool(d.get("keep_hits", False), "keep_hits"),
            source=source,
            table=table,
        )

    def to_dict(self) -> Dict[str, Any]:
        """The dict form (absolute paths); :meth:`from_dict` gives the run back."""
        d: Dict[str, Any] = {
            "files": list(self.files), "output": self.output, "batch_size": self.batch_size, "seed": self.seed,
            "event_key": self.event_key, "keep_hits": self.keep_hits,
        }
        if self.source == "lma":
            d["channels"] = dict(self.channels)
            d["pulses"] = {name: dict(opts) for name, opts in self.pulses.items()}
        else:
            d["source"] = self.source
            d["table"] = self.table.to_dict()
        if self.detector is not None:
            d["detector"] = _detector_dict(self.detector)
        if self.spectrometer is not None:
            d["spectrometer"], d["species"] = _spectrometer_dict(self.spectrometer)
        c = self.combination
        comb: Dict[str, Any] = {"r": c.r}
        for k in ("white_list", "key_white_list"):
            if getattr(c, k) is not None:
                comb[k] = list(getattr(c, k))
        if c.max_sqsum is not None:
            comb["max_sqsum"] = c.max_sqsum
        d["combination"] = comb
        return d

    @property
    def detector_channels(self) -> Tuple[str, ...]:
        """The detector's channel names, in the order of its native code (none without a detector)."""
        return () if self.detector is None else _detector_channels(self.detector)

    def expand_files(self) -> List[str]:
        """The files of the run: patterns expanded (sorted), in the order given.

        Raises
        ------
        FileNotFoundError
            A file is missing or a pattern matches nothing (named).
        """
        from . import lma

        try:
            names = lma._expand(list(self.files))
        except FileNotFoundError as e:
            raise FileNotFoundError(f"run description: files: {e}") from None
        for n in names:
            if not os.path.exists(n):
                raise FileNotFoundError(f"run description: files: no file {n!r}")
        if len(names) >= 2 ** (63 - KEY_FILE_SHIFT):
            raise _error("files", f"{len(names)} files are too many for the event keys")
        return names


def _table_layout(v: Any, source: str, names: Sequence[str]) -> Any:
    from . import tables

    try:
        return tables.Table.from_dict(_table(v, "table"), source, names)
    except (ValueError, TypeError) as e:
        raise type(e)(f"run description: {e}") from None


def _table(v: Any, where: str) -> Mapping[str, Any]:
    if not isinstance(v, Mapping):
        raise _error(where, f"expected a table, got {type(v).__name__}", TypeError)
    return v


def _int_in(v: Any, where: str, lo: int, hi: int) -> int:
    if isinstance(v, bool) or not isinstance(v, (int, np.integer)):
        raise _error(where, f"expected an integer, got {v!r}", TypeError)
    n = int(v)
    if not lo <= n <= hi:
        raise _error(where, f"must be within [{lo}, {hi}], got {n}")
    return n


def _bool(v: Any, where: str) -> bool:
    if not isinstance(v, bool):
        raise _error(where, f"expected true or false, got {v!r}", TypeError)
    return v


def _choice(v: Any, where: str, options: Sequence[str]) -> str:
    if v not in options:
        raise _error(where, f"must be one of {', '.join(repr(o) for o in options)}, got {v!r}")
    return str(v)


def _channels(v: Any, names: Sequence[str]) -> Dict[str, int]:
    t = _table(v, "channels")
    unknown = sorted(set(t) - set(names))
    if unknown:
        raise _error(f"channels.{unknown[0]}", f"not a channel of the detector ({', '.join(names)})")
    out = {}
    for n in names:
        if n not in t:
            raise _error(f"channels.{n}", "missing: the LMA channel of every detector channel is needed")
        from . import lma

        out[n] = _int_in(t[n], f"channels.{n}", 0, lma.MAX_CHANNEL)
    seen: Dict[int, str] = {}
    for n, c in out.items():
        if c in seen:
            raise _error(f"channels.{n}", f"LMA channel {c} is also channels.{seen[c]}")
        seen[c] = n
    return out


def _pulse_options(v: Any, names: Sequence[str]) -> Dict[str, Dict[str, Any]]:
    t = _table(v, "pulses")
    common = {}
    for k, value in t.items():
        if isinstance(value, Mapping):
            if k not in names:
                raise _error(f"pulses.{k}", f"not a channel of the detector ({', '.join(names)})")
        elif k in _PULSE_OPTIONS:
            common[k] = value
        else:
            raise _error(f"pulses.{k}", f"unknown option (known: {', '.join(_PULSE_OPTIONS)})")
    out = {}
    for n in names:
        opts = dict(common)
        own = t.get(n, {})
        for k, value in own.items():
            if k not in _PULSE_OPTIONS:
                raise _error(f"pulses.{n}.{k}", f"unknown option (known: {', '.join(_PULSE_OPTIONS)})")
            opts[k] = value
        if "threshold" not in opts:
            raise _error(f"pulses.{n}.threshold", "missing (give pulses.threshold or pulses.<channel>.threshold)")
        for k, value in opts.items():
            if not isinstance(value, (int, float, str)) or isinstance(value, bool):
                raise _error(f"pulses.{n}.{k}", f"expected a number or a name, got {value!r}", TypeError)
        # find_pulses checks its options itself: on no waveform, with errors named here.
        try:
            _find_pulses(np.zeros((0, 8)), 1.0, opts, 1)
        except (ValueError, TypeError) as e:
            where = f"pulses.{n}" if n in t and any(k in str(e) for k in t[n]) else "pulses"
            raise type(e)(f"run description: {where}: {e}") from None
        out[n] = opts
    return out


def _names(v: Any, where: str) -> Optional[Tuple[str, ...]]:
    if v is None:
        return None
    if not isinstance(v, list) or not all(isinstance(s, str) for s in v):
        raise _error(where, "expected a list of names", TypeError)
    return tuple(v)


def _combination(v: Any) -> Combination:
    t = _table(v, "combination")
    unknown = sorted(set(t) - set(_COMBINATION))
    if unknown:
        raise _error(f"combination.{unknown[0]}", f"unknown field (known: {', '.join(_COMBINATION)})")
    r = _int_in(t.get("r", 2), "combination.r", 1, 2**31 - 1)
    cut = t.get("max_sqsum")
    if cut is not None:
        if isinstance(cut, bool) or not isinstance(cut, (int, float)):
            raise _error("combination.max_sqsum", f"expected a number (a.u.²), got {cut!r}", TypeError)
        cut = float(cut)
        if not cut >= 0:
            raise _error("combination.max_sqsum", f"must not be negative, got {cut}")
    return Combination(r, _names(t.get("white_list"), "combination.white_list"),
                       _names(t.get("key_white_list"), "combination.key_white_list"), cut)


def load(path: Union[str, "os.PathLike[str]"]) -> Run:
    """Read a run description from a TOML file.

    Relative ``files`` and ``output`` are taken from the file's directory.

    Raises
    ------
    ValueError, TypeError
        Bad TOML, or a missing, unknown or bad field (named).
    OSError
        The file cannot be read.
    """
    try:
        import tomllib  # type: ignore[import-not-found,unused-ignore]
    except ModuleNotFoundError:  # Python 3.10
        import tomli as tomllib  # type: ignore[import-not-found,no-redef,unused-ignore]
    path = os.fspath(path)
    with open(path, "rb") as f:
        try:
            d = tomllib.load(f)
        except tomllib.TOMLDecodeError as e:
            raise ValueError(f"run description: {path}: not valid TOML: {e}") from None
    return Run.from_dict(d, os.path.dirname(os.path.abspath(path)))


def _as_run(description: Union[Run, Mapping[str, Any], str, "os.PathLike[str]"]) -> Run:
    if isinstance(description, Run):
        return description
    if isinstance(description, Mapping):
        return Run.from_dict(description)
    if isinstance(description, (str, os.PathLike)):
        return load(description)
    raise TypeError(f"description: expected a Run, a dict or the path of a TOML file, got {type(description).__name__}")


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


def analyse(run: Run, file: str, tags: np.ndarray, offsets: np.ndarray, found: Mapping[str, Any],
            keys: np.ndarray, threads: int = 1) -> pa.RecordBatch:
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

    Returns
    -------
    pyarrow.RecordBatch
        Rows of :data:`OUTPUT_SCHEMA` (with ``hits`` when ``run.keep_hits``).
    """
    return _rows(run, file, tags, offsets, _hits_of(run, found, threads), keys, threads)


def _rows(run: Run, file: str, tags: np.ndarray, offsets: np.ndarray, hits: pa.Array, keys: np.ndarray,
          threads: int) -> pa.RecordBatch:
    best = _best(hits, run.combination, run.seed, keys, threads)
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


def batches(run: Run, names: Optional[Sequence[str]] = None, *, file_numbers: Optional[Sequence[int]] = None,
            level: str = "combinations", threads: int = 1, progress: Any = False,
            pieces: Optional[Sequence[int]] = None) -> Iterator[pa.RecordBatch]:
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

    Yields
    ------
    pyarrow.RecordBatch
        Of :func:`schema` ``(run, level)``.
    """
    from . import lma

    out_schema = schema(run, level)
    if names is None:
        names = run.expand_files()
    numbers = list(range(len(names))) if file_numbers is None else list(file_numbers)
    if run.source != "lma":
        yield from _table_batches(run, names, numbers, level, out_schema, threads, progress, pieces)
        return
    if pieces is not None:
        raise ValueError("pieces: only for runs from tables (an LMA file is read whole)")
    wanted = sorted(run.channels.values())
    heads = {}
    for n in names:
        h = lma.header(n)
        missing = [c for c in wanted if c not in h["channels"]]
        if missing:
            raise ValueError(f"{n}: LMA channel {missing[0]} of the run description is not in use in the file "
                             f"(channels {h['channels']})")
        heads[n] = _sample_interval_ns(h)
    bar = _progress_bar(progress, names)
    try:
        for name, number in zip(names, numbers):
            dt = heads[name]
            options = {run.channels[c]: dict(run.pulses[c], sample_interval=dt) for c in run.detector_channels}
            start = done = 0
            for batch in _pulse_batches(name, run.batch_size, options, threads):
                tags, offsets = batch["tag"], batch["offset"]
                found = {c: batch[f"channel{run.channels[c]}"] for c in run.detector_channels}
                keys = _keys(run, number, start, tags)
                start += len(tags)
                if bar is not None and len(offsets):
                    reached = int(offsets[-1])
                    bar.update(reached - done)
                    done = reached
                if level == "combinations":
                    yield analyse(run, name, tags, offsets, found, keys, threads)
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
                   threads: int, progress: Any, pieces: Optional[Sequence[int]] = None) -> Iterator[pa.RecordBatch]:
    """The batches of a run from pulse or hit tables: the table's columns enter at the step they feed."""
    from . import tables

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
                    yield _rows(run, name, tags, offsets, hits, keys, threads)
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
    """

    files: int
    events: int
    hits: int
    combinations: int
    seconds: float
    output: str

    @property
    def events_per_second(self) -> float:
        """Events per second of wall time."""
        return self.events / self.seconds if self.seconds > 0 else float("inf")

    def __str__(self) -> str:
        return (f"{self.events:,} events from {self.files} file{'s' if self.files != 1 else ''}: "
                f"{self.hits:,} hits, {self.combinations:,} combinations kept; "
                f"{self.seconds:.2f} s, {self.events_per_second:,.0f} events/s; written to {self.output}")


def _threads(threads: Optional[int]) -> int:
    if threads is None:
        return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    n = operator.index(threads)
    if n < 1:
        raise ValueError(f"threads must be at least 1, got {n}")
    return n


def run(description: Union[Run, Mapping[str, Any], str, "os.PathLike[str]"], *, output: Optional[str] = None,
        threads: Optional[int] = None, progress: Any = True) -> Summary:
    """Run the whole analysis of a run description and write its Parquet file.

    Parameters
    ----------
    description : Run, dict or path of a TOML file
    output : str, optional
        Parquet file to write instead of the description's ``output``.
    threads : int, optional
        Threads of the native steps (default: every core this process may use).
        The result does not depend on it.
    progress : bool, "always" or dict, default True
        A tqdm progress bar over the bytes read (True: on a terminal only).

    Returns
    -------
    Summary

    Raises
    ------
    ValueError, TypeError
        A bad description (the field named).
    FileNotFoundError
        A file of the run is missing.
    OSError, ValueError, IndexError
        A damaged file: the message names the file and the byte offset of the
        event (as :func:`ionarc.lma.iterate` does). Nothing is written then.
    """
    r = _as_run(description)
    nthreads = _threads(threads)
    names = r.expand_files()
    target = r.output if output is None else os.fspath(output)
    t0 = time.perf_counter()
    events, hits, combinations = write(r, target, names, threads=nthreads, progress=progress)
    return Summary(len(names), events, hits, combinations, time.perf_counter() - t0, target)


def write(run: Run, target: str, names: Optional[Sequence[str]] = None, *,
          file_numbers: Optional[Sequence[int]] = None, threads: int = 1,
          progress: Any = False, pieces: Optional[Sequence[int]] = None) -> Tuple[int, int, int]:
    """Analyse files of a run and write their rows to one Parquet file.

    What :func:`run` does, for some of the run's files (a Spark task writes
    one file's rows this way). The rows go to ``target + ".partial"``,
    renamed to `target` at the end; on an error that file is removed.

    Parameters
    ----------
    run : Run
    target : str
        The Parquet file.
    names, file_numbers, threads, progress, pieces
        As in :func:`batches`.

    Returns
    -------
    (events, hits, combinations) : tuple of int
    """
    import pyarrow.parquet as pq

    if names is None:
        names = run.expand_files()
    partial = target + ".partial"
    events = hits = combinations = 0
    os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
    # Dictionary encoding for the file names only: tried on the momenta and
    # times, which rarely repeat, it costs 2 to 3 times the rest of the writing.
    writer = pq.ParquetWriter(partial, _out_schema(run.keep_hits), use_dictionary=["file"])
    # The Parquet encoding of one batch (without the interpreter lock) runs on
    # a thread of its own while the next batch is analysed; one batch waits at most.
    pool = ThreadPoolExecutor(max_workers=1, thread_name_prefix="ionarc-parquet")
    pending: Optional[Future] = None
    try:
        for out in batches(run, names, file_numbers=file_numbers, threads=threads, progress=progress, pieces=pieces):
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
    os.replace(partial, target)
    return events, hits, combinations


# ------------------------------------------------------------ a demo run


class Truth(NamedTuple):
    """What :func:`simulate` made, per event of the run (files in order).

    The fields: ``ker`` (the kinetic-energy release of the break-up, eV);
    ``p1``, ``p2`` (``(events, 3)``: momenta (pz, px, py) of the first and
    the second fragment, a.u.); ``hits`` (int64, the true hits of each event:
    the two fragments and the stray hits).
    """

    ker: np.ndarray
    p1: np.ndarray
    p2: np.ndarray
    hits: np.ndarray


# The demo's digitizer: 5 channels of 2,600 samples of 0.5 ns from 500 ns
# after the break-up; pulses of 2 to 2.5 ns FWHM, 2 mV noise, 0.25 mV counts.
_SAMPLE_NS = 0.5
_NSAMPLES = 2600
_WINDOW_NS = 500.0
_NOISE = 2.0
_GAIN = 0.25
_AMPLITUDE = 60.0
_WIDTH = 4.5  # samples
_CFD: Dict[str, Any] = {"threshold": 10.0, "fraction": 0.5, "delay": 3, "baseline": "none", "dead_time": 10.0}


def _demo_description(files: List[str], output: str, seed: int, t0: float) -> Dict[str, Any]:
    return {
        "files": files,
        "output": output,
        "batch_size": 20_000,
        "seed": seed,
        "channels": {"mcp": 0, "x1": 1, "x2": 2, "y1": 3, "y2": 4},
        "pulses": dict(_CFD),
        "detector": _demo_detector().to_dict(),
        "spectrometer": {"regions": [{"length": 50.0, "field": 10.44}], "t0": t0},
        "species": [{"name": "H+", "mass": 1.00728, "charge": 1.0, "window": [700.0 + t0, 1300.0 + t0]},
                    {"name": "D+", "mass": 2.01355, "charge": 1.0, "window": [1150.0 + t0, 1750.0 + t0]}],
        "combination": {"r": 2, "key_white_list": ["H+,D+", "D+,H+"], "max_sqsum": 25.0},
    }


def _demo_detector() -> Any:
    from . import delayline

    return delayline.Detector.square(scale=1.0, time_sum=100.0, time_sum_half_width=2.0, mcp_radius=40.0,
                                     mcp_dead_time=10.0, anode_dead_time=10.0)


def _cfd_delay() -> float:
    """How much earlier than its peak the discriminator times a demo pulse, ns."""
    from . import pulses

    wave = pulses.simulate([[100.0]], _AMPLITUDE, 256, width=_WIDTH)
    found = pulses.find_pulses(wave, _SAMPLE_NS, float(_CFD["threshold"]), float(_CFD["fraction"]), int(_CFD["delay"]),
                               baseline=None)
    return 100.0 * _SAMPLE_NS - float(found.time[0])


def _write_lma(path: str, times: Mapping[int, Tuple[np.ndarray, np.ndarray]], amplitudes: Mapping[int, np.ndarray],
               seed: int, first_tag: int, threads: int) -> None:
    """One file of simulated channels: pulse times (samples) per LMA channel, zero-suppressed."""
    from . import pulses

    events = len(next(iter(times.values()))[1]) - 1
    tags = np.arange(first_tag, first_tag + events, dtype=np.int64)
    if hasattr(pulses, "simulate_lma"):
        pulses.simulate_lma(path, {c: (o, t, amplitudes[c]) for c, (t, o) in times.items()}, _NSAMPLES,
                            _SAMPLE_NS * 1e-9, width=_WIDTH, noise=_NOISE, gain=_GAIN, suppress=4 * _NOISE,
                            seed=seed, tags=tags, threads=threads)
        return
    rng = np.random.default_rng(seed)

    def blocks() -> Iterator[Dict[int, np.ndarray]]:
        for lo in range(0, events, 500):
            hi = min(lo + 500, events)
            out = {}
            for c, (t, o) in times.items():
                rows = [t[o[i]:o[i + 1]] for i in range(lo, hi)]
                amps = [amplitudes[c][o[i]:o[i + 1]] for i in range(lo, hi)]
                out[c] = pulses.simulate(rows, amps, _NSAMPLES, width=_WIDTH, noise=_NOISE, rng=rng)
            yield out

    pulses.write_lma(path, blocks(), _SAMPLE_NS * 1e-9, gain=_GAIN, suppress=4 * _NOISE, tags=list(tags))


def simulate(directory: Union[str, "os.PathLike[str]"], events: int, *, files: int = 1, seed: int = 0,
             strays: float = 0.5, threads: Optional[int] = None, source: str = "lma",
             tdc_bin: float = 0.025) -> Tuple[Run, Truth]:
    """Simulate the demo's run and write it with its run description.

    HD+ ions break up into H+ and D+ (kinetic-energy release of about 1.2
    or 3.5 eV, isotropic) in a one-region spectrometer (50 mm, 10.44 V/cm);
    both fragments and a Poisson number of stray hits (mean `strays`) reach a
    square delay-line detector, whose five channels a digitizer records
    (2,600 samples of 0.5 ns from 500 ns after the break-up, zero-suppressed).

    Parameters
    ----------
    directory : path
        Where ``run_NNN.lma`` and ``run.toml`` are written (created if needed).
    events : int
        Events of the run, shared out over the files.
    files : int, default 1
    seed : int, default 0
        Seed of the simulation and of the run's random choices.
    strays : float, default 0.5
        Mean number of stray hits per event.
    threads : int, optional
    source : {"lma", "pulses"}, default "lma"
        ``"pulses"``: a multi-hit TDC's run instead of a digitizer's: per
        event and channel the signal times (the digitizer's timing, without
        its waveforms) in TDC bins of `tdc_bin` ns, as Parquet pulse tables
        ``run_NNN.parquet`` (wide layout, int64 bins; the description's
        ``[table]`` says so).
    tdc_bin : float, default 0.025
        The TDC's bin, ns.

    Returns
    -------
    (Run, Truth)
        The description (also in ``directory/run.toml``) and the truth.
    """
    from . import delayline, spectrometer

    nthreads = _threads(threads)
    if source not in ("lma", "pulses"):
        raise ValueError(f"source must be 'lma' or 'pulses', got {source!r}")
    if not (isinstance(tdc_bin, (int, float)) and math.isfinite(tdc_bin) and tdc_bin > 0):
        raise ValueError(f"tdc_bin must be a positive number of ns, got {tdc_bin!r}")
    directory = os.fspath(directory)
    os.makedirs(directory, exist_ok=True)
    rng = np.random.default_rng(seed)
    detector = _demo_detector()
    t0 = -_WINDOW_NS + _cfd_delay()  # the times are the discriminator's, counted from the first sample
    ext = "lma" if source == "lma" else "parquet"
    desc = _demo_description([f"run_{i:03d}.{ext}" for i in range(files)], "run.parquet", seed, t0)
    if source == "pulses":
        for k in ("channels", "pulses"):
            desc.pop(k)
        desc["source"] = "pulses"
        desc["table"] = {"format": "parquet", "layout": "wide", "event": "event", "tag": "tag",
                         "time_unit": float(tdc_bin)}
    spec = spectrometer.Spectrometer.from_dict(desc["spectrometer"])
    h, d = (spectrometer.Species.from_dict(x) for x in desc["species"])
    ker = np.where(rng.random(events) < 0.5, 1.2, 3.5) * np.exp(rng.normal(0.0, 0.03, events))
    p1, p2 = spectrometer.two_body_momenta(h, d, ker, events, seed=rng)
    ta, xa, ya = spectrometer.forward(spec, h, p1[:, 0], p1[:, 1], p1[:, 2], threads=nthreads)
    tb, xb, yb = spectrometer.forward(spec, d, p2[:, 0], p2[:, 1], p2[:, 2], threads=nthreads)
    nstray = rng.poisson(strays, events)
    nhits = 2 + nstray
    offsets = np.zeros(events + 1, dtype=np.int64)
    np.cumsum(nhits, out=offsets[1:])
    total = int(offsets[-1])
    first = offsets[:-1]
    t = rng.uniform(600.0, 1700.0, total) + t0  # measured times, ns; strays uniform
    radius = 35.0 * np.sqrt(rng.random(total))
    angle = rng.uniform(0.0, 2 * np.pi, total)
    x, y = radius * np.cos(angle), radius * np.sin(angle)
    for k, (tt, xx, yy) in ((0, (ta, xa, ya)), (1, (tb, xb, yb))):
        t[first + k], x[first + k], y[first + k] = tt, xx, yy
    # Hits in order of time within each event, as a detector records them.
    order = np.lexsort((t, np.repeat(np.arange(events), nhits)))
    t, x, y = t[order], x[order], y[order]
    # The channel signals: the peaks come the discriminator's delay after the measured times.
    signals = delayline.simulate(detector, t + _cfd_delay(), x, y, offsets, jitter=0.05, rng=rng).channels
    bounds = np.linspace(0, events, files + 1).astype(np.int64)
    if source == "pulses":
        for i in range(files):
            _write_tdc(os.path.join(directory, desc["files"][i]), signals, int(bounds[i]), int(bounds[i + 1]),
                       _cfd_delay(), float(tdc_bin))
        with open(os.path.join(directory, "run.toml"), "w", encoding="utf-8") as f:
            f.write(_toml(desc))
        return load(os.path.join(directory, "run.toml")), Truth(ker, p1, p2, nhits)
    numbers = desc["channels"]
    for i in range(files):
        lo, hi = int(bounds[i]), int(bounds[i + 1])
        times, amps = {}, {}
        for name, (ct, co) in signals.items():
            a, b = int(co[lo]), int(co[hi])
            times[numbers[name]] = (ct[a:b] / _SAMPLE_NS, co[lo:hi + 1] - a)
            amps[numbers[name]] = _AMPLITUDE * np.exp(rng.normal(0.0, 0.2, b - a))
        _write_lma(os.path.join(directory, desc["files"][i]), times, amps, seed * 1000 + i, lo + 1, nthreads)
    with open(os.path.join(directory, "run.toml"), "w", encoding="utf-8") as f:
        f.write(_toml(desc))
    return load(os.path.join(directory, "run.toml")), Truth(ker, p1, p2, nhits)


def _write_tdc(path: str, signals: Mapping[str, Tuple[np.ndarray, np.ndarray]], lo: int, hi: int, delay: float,
               tdc_bin: float) -> None:
    """Events lo..hi-1 of simulated channel signals as a TDC's pulse table: int64 bins per channel."""
    import pyarrow.parquet as pq

    cols: Dict[str, pa.Array] = {"event": pa.array(np.arange(lo, hi, dtype=np.int64)),
                                 "tag": pa.array(np.arange(lo + 1, hi + 1, dtype=np.int32))}
    for name, (ct, co) in signals.items():
        a, b = int(co[lo]), int(co[hi])
        bins = np.rint((ct[a:b] - delay) / tdc_bin).astype(np.int64)
        cols[name] = pa.ListArray.from_arrays(pa.array((co[lo:hi + 1] - a).astype(np.int32)), pa.array(bins))
    pq.write_table(pa.table(cols), path, row_group_size=20_000)


def _toml_value(v: Any) -> str:
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, str):
        return '"' + v.replace("\\", "\\\\").replace('"', '\\"') + '"'
    if isinstance(v, (list, tuple)):
        return "[" + ", ".join(_toml_value(x) for x in v) + "]"
    if isinstance(v, float):
        return repr(v) if math.isfinite(v) else ("nan" if v != v else ("inf" if v > 0 else "-inf"))
    return str(v)


def _toml(d: Mapping[str, Any], prefix: str = "") -> str:
    """TOML text of a description: plain values first, then tables and arrays of tables."""
    lines = []
    for k, v in d.items():
        if v is None or isinstance(v, Mapping) or (isinstance(v, list) and v and all(isinstance(x, Mapping) for x in v)):
            continue
        lines.append(f"{k} = {_toml_value(v)}")
    out = "\n".join(lines) + ("\n" if lines else "")
    for k, v in d.items():
        name = f"{prefix}{k}"
        if isinstance(v, Mapping):
            out += f"\n[{name}]\n" + _toml(v, name + ".")
        elif isinstance(v, list) and v and all(isinstance(x, Mapping) for x in v):
            for x in v:
                out += f"\n[[{name}]]\n" + _toml(x, name + ".")
    return out
