"""The run description: its types, its dict and TOML forms and their checks."""

from __future__ import annotations

import json
import numbers
import os
from dataclasses import dataclass, field
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

from .._internal import fields
from .._internal.pulse_records import CFD_OPTIONS
from ._steps import (
    _detector_channels,
    _detector_dict,
    _detector_from,
    _find_pulses,
    _spectrometer_dict,
    _spectrometer_from,
)

#: ``event_key = "position"``: the key of event ``e`` of file ``f`` is ``f << KEY_FILE_SHIFT | e``.
KEY_FILE_SHIFT = 40

# What each option of the discriminator takes: numbers, names or both
# (find_pulses checks the values themselves).
_PULSE_TAKES = {
    "threshold": ("number", "a number (signal units)"),
    "fraction": ("number", "a number in (0, 1]"),
    "delay": ("number", "a number of samples"),
    "polarity": ("name or number", '"negative", "positive", -1 or 1'),
    "baseline": ("name or number", '"median", "mean", "none" or a number (signal units)'),
    "baseline_samples": ("number", "a number of samples"),
    "dead_time": ("number", "a number (ns)"),
    "interpolation": ("name", '"linear" or "cubic"'),
}
_PULSE_OPTIONS = CFD_OPTIONS
assert set(_PULSE_TAKES) == set(_PULSE_OPTIONS), "an option of the discriminator without its kind here"
_TOP = ("source", "files", "output", "batch_size", "seed", "event_key", "keep_hits", "on_damage", "channels",
        "pulses", "detector", "spectrometer", "species", "combination", "spectra", "table")
_SOURCES = ("lma", "pulses", "hits")
#: What a damaged file does to a run: stop it, or lose the file's events from the damage on.
ON_DAMAGE = ("error", "skip")
_COMBINATION = ("r", "white_list", "key_white_list", "max_sqsum")


def _error(where: str, what: str, kind: type = ValueError) -> Exception:
    return kind(f"run description: {where}: {what}")


def _top_level(d: Any, known: Sequence[str]) -> None:
    """A description is a table whose keys are all among `known`."""
    if not isinstance(d, Mapping):
        raise _error("description", f"expected a table, got {type(d).__name__}", TypeError)
    unknown = sorted(set(d) - set(known))
    if unknown:
        raise _error(unknown[0], f"unknown field (known: {', '.join(known)})")


def _located(where: str, error: Exception) -> Exception:
    """An error of another module's description, placed in the run's (`where` once)."""
    return type(error)(f"run description: {fields.within(where, error)}")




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
    on_damage: str = "error"
    spectra: Tuple[Mapping[str, Any], ...] = ()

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
        _top_level(d, _TOP)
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
            raise _error("files", f"expected a list of file names or glob patterns, got the string {files!r}: "
                                  f"write files = [{json.dumps(files)}]", TypeError)
        if not isinstance(files, (list, tuple)) or not files:
            raise _error("files", f"expected a list of file names or glob patterns, got {files!r}", TypeError)
        for i, f in enumerate(files):
            if not isinstance(f, str) or not f:
                raise _error(f"files[{i}]", f"expected a file name or a glob pattern, got {f!r}", TypeError)
        output = d["output"]
        if not isinstance(output, str) or not output:
            raise _error("output", "expected the name of the Parquet output", TypeError)
        detector = None
        names: Tuple[str, ...] = ()
        if "detector" in d:
            detector_dict = _table(d["detector"], "detector")
            try:
                detector = _detector_from(detector_dict)
            except (ValueError, TypeError) as e:
                raise _located("detector", e) from None
            names = _detector_channels(detector)
        channels: Dict[str, int] = {}
        if source == "lma":
            channels, offsets = _channels(d["channels"], names)
            if offsets:
                assert detector is not None  # the channels' names come from it
                given = sorted(set(offsets) & set(detector.channel_offsets))
                if given:
                    raise _error(f"channels.{given[0]}", "time offset given here and in detector.channel_offsets")
                import dataclasses

                detector = dataclasses.replace(detector, channel_offsets={**detector.channel_offsets, **offsets})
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
                spectrometer = _spectrometer_from(*tables)  # errors name spectrometer or species[i]
            except (ValueError, TypeError) as e:
                raise type(e)(f"run description: {e}") from None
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
            on_damage=_choice(d.get("on_damage", "error"), "on_damage", ON_DAMAGE),
            source=source,
            table=table,
            spectra=_spectra(d.get("spectra", [])),
        )

    def to_dict(self) -> Dict[str, Any]:
        """The dict form (absolute paths); :meth:`from_dict` gives the run back."""
        d: Dict[str, Any] = {
            "files": list(self.files), "output": self.output, "batch_size": self.batch_size, "seed": self.seed,
            "event_key": self.event_key, "keep_hits": self.keep_hits, "on_damage": self.on_damage,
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
        if self.spectra:
            d["spectra"] = [dict(s) for s in self.spectra]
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
        from .. import lma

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
    from .. import tables

    try:
        return tables.Table.from_dict(_table(v, "table"), source, names)
    except (ValueError, TypeError) as e:
        raise type(e)(f"run description: {e}") from None


def _table(v: Any, where: str) -> Mapping[str, Any]:
    return fields.table(v, f"run description: {where}")


def _int_in(v: Any, where: str, lo: int, hi: int) -> int:
    return fields.integer_in(v, f"run description: {where}", lo, hi)


def _bool(v: Any, where: str) -> bool:
    return fields.boolean(v, f"run description: {where}")


def _choice(v: Any, where: str, options: Sequence[str]) -> str:
    return fields.choice(v, f"run description: {where}", options)


def _channels(v: Any, names: Sequence[str]) -> Tuple[Dict[str, int], Dict[str, float]]:
    """The LMA channel of every detector channel, and the time offsets (ns) given with them."""
    t = _table(v, "channels")
    unknown = sorted(set(t) - set(names))
    if unknown:
        raise _error(f"channels.{unknown[0]}", f"not a channel of the detector ({', '.join(names)})")
    out: Dict[str, int] = {}
    offsets: Dict[str, float] = {}
    for n in names:
        if n not in t:
            raise _error(f"channels.{n}", "missing: the LMA channel of every detector channel is needed")
        from .. import lma

        value = t[n]
        if isinstance(value, Mapping):  # {index = 7, offset = -0.656}
            extra = sorted(set(value) - {"index", "offset"})
            if extra:
                raise _error(f"channels.{n}.{extra[0]}", "unknown field (known: index, offset)")
            if "index" not in value:
                raise _error(f"channels.{n}.index", "missing")
            if "offset" in value:
                offsets[n] = fields.number(value["offset"], f"run description: channels.{n}.offset")
            value = value["index"]
            out[n] = _int_in(value, f"channels.{n}.index", 0, lma.MAX_CHANNEL)
        else:
            out[n] = _int_in(value, f"channels.{n}", 0, lma.MAX_CHANNEL)
    seen: Dict[int, str] = {}
    for n, c in out.items():
        if c in seen:
            raise _error(f"channels.{n}", f"LMA channel {c} is also channels.{seen[c]}")
        seen[c] = n
    return out, offsets


def _pulse_options(v: Any, names: Sequence[str]) -> Dict[str, Dict[str, Any]]:
    t = _table(v, "pulses")
    common = {}
    for k, value in t.items():
        if isinstance(value, Mapping):
            if k not in names:
                raise _error(f"pulses.{k}", f"not a channel of the detector ({', '.join(names)})")
        else:
            common[k] = _pulse_option(k, value, "pulses")
    out = {}
    for n in names:
        opts = dict(common)
        for k, value in t.get(n, {}).items():
            opts[k] = _pulse_option(k, value, f"pulses.{n}")
        if "threshold" not in opts:
            raise _error(f"pulses.{n}.threshold", "missing (give pulses.threshold or pulses.<channel>.threshold)")
        # find_pulses checks its options itself: on no waveform, with errors named here.
        try:
            _find_pulses(np.zeros((0, 8)), 1.0, opts, 1)
        except (ValueError, TypeError) as e:
            where = f"pulses.{n}" if n in t and any(k in str(e) for k in t[n]) else "pulses"
            raise type(e)(f"run description: {where}: {e}") from None
        out[n] = opts
    return out


def _pulse_option(k: str, value: Any, where: str) -> Any:
    if k not in _PULSE_TAKES:
        raise _error(f"{where}.{k}", f"unknown option (known: {', '.join(_PULSE_OPTIONS)})")
    kinds, what = _PULSE_TAKES[k]
    number = isinstance(value, numbers.Real) and not isinstance(value, bool)
    if not (number and "number" in kinds or isinstance(value, str) and "name" in kinds):
        raise _error(f"{where}.{k}", f"expected {what}, got {value!r}", TypeError)
    return value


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


#: The columns a ``[[spectra]]`` table of each source may name: of the hits
#: (:func:`ionarc.spectra.hit_columns`) or of the kept combinations
#: (:func:`ionarc.spectrometer.combination_values`, and ``psum``, the length
#: of the momentum sum, a.u.).
SPECTRA_COLUMNS = {
    "hits": ("event", "t", "x", "y", "r", "flag"),
    "combinations": ("event", "combination", "pz", "px", "py", "ke", "psum"),
}


def _spectra(v: Any) -> Tuple[Mapping[str, Any], ...]:
    """The checked ``[[spectra]]`` tables (each a Spectrum description and its ``source``)."""
    from .. import spectra as _sp

    if not isinstance(v, list) or not all(isinstance(t, Mapping) for t in v):
        raise _error("spectra", "expected a list of spectrum tables ([[spectra]])", TypeError)
    out = []
    names = set()
    for i, t in enumerate(v):
        where = f"spectra[{i}]"
        t = dict(t)
        name = t.get("name")
        if not isinstance(name, str) or not name:
            raise _error(f"{where}.name", "missing (every spectrum of a run has a name)")
        if name in names:
            raise _error(f"{where}.name", f"{name!r} is used twice")
        names.add(name)
        source = t.pop("source", "hits" if t.get("kind") in ("pipico", "tripico") else "combinations")
        if source not in SPECTRA_COLUMNS:
            raise _error(f"{where}.source", f"one of {', '.join(SPECTRA_COLUMNS)}, got {source!r}")
        try:
            s = _sp.Spectrum.from_dict(t)
        except (ValueError, TypeError) as e:
            raise type(e)(f"run description: {where}: {e}") from None
        if s.kind == "histogram":
            used = list(s.quantities) + ([s.weight] if s.weight else []) + list(s.gate.names())
            for q in used:
                if q not in SPECTRA_COLUMNS[source]:
                    raise _error(where, f"{q!r} is not a column of the {source} "
                                        f"({', '.join(SPECTRA_COLUMNS[source])})")
        elif source != "hits":
            raise _error(f"{where}.source", f"a {s.kind} map is filled from the hits")
        d = s.to_dict()
        d["source"] = source
        out.append(d)
    return tuple(out)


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




