"""Runs of several detectors and reaction channels: the description and its checks.

A run with ``[detectors.<name>]`` tables and ``[[reactions]]`` is a
:class:`ReactionRun`; the analysis of its batches is in ``_coincidences``.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from typing import Any, Dict, List, Mapping, Sequence, Tuple, Union

from .._internal import fields
from ._description import KEY_FILE_SHIFT, ON_DAMAGE, _error, _pulse_options, _top_level
from ._description import _located as _rethrow

#: Names that stand for an electron in a detector's species list.
_ELECTRON_NAMES = ("e-", "e")

_TOP = ("source", "files", "output", "batch_size", "seed", "event_key", "on_damage", "magnetic_field", "t0",
        "node_cut", "detectors", "reactions", "table")
_SOURCES = ("lma", "pulses", "hits")
_DETECTOR = ("direction", "channels", "pulses", "delayline", "regions", "centre", "rotation", "jet", "t0", "species")
_REACTION = ("name", "particles", "sum_of", "max_sum", "energies", "choice", "exclusive", "max_work")
_CHOICES = ("smallest_sum", "random")


@dataclass(frozen=True)
class DetectorSide:
    """One detector of a run and its side of the spectrometer.

    ``name`` is the detector's name (the key of ``[detectors.<name>]``).

    Attributes
    ----------
    direction : int
        +1: the detector lies along +z of the run's frame (the ion side by
        convention), -1: along -z (the electron side).
    channels : mapping of str to (int, float)
        Per detector channel its LMA channel and time offset (ns, added to
        its pulse times). From pulse tables the LMA channel is -1 (the
        table's column ``<detector>.<channel>`` holds the times); from hit
        tables there are none.
    pulses : mapping of str to mapping
        Per detector channel its constant-fraction options (LMA runs only).
    delayline : ionarc.delayline.Detector or None
        None for a run from hit tables.
    spectrometer : ionarc.spectrometer.Spectrometer
        The side in its own frame (z towards this detector), with the run's
        magnetic field (its sign turned for ``direction = -1``) and t0 (or
        the detector's own ``t0``, ns, where a calibration gave one: cable
        delays of one detector against the other).
    species : tuple of ionarc.spectrometer.Species
        The hypotheses of this detector's hits.
    """

    name: str
    direction: int
    channels: Mapping[str, Tuple[int, float]]
    pulses: Mapping[str, Mapping[str, Any]]
    delayline: Any
    spectrometer: Any
    species: Tuple[Any, ...]


@dataclass(frozen=True)
class Reaction:
    """A reaction channel, named by ``name`` (the ``reaction=`` partition of its table).

    Attributes
    ----------
    particles : tuple of str
        Species names (each the species of one detector).
    sum_of : tuple of int
        Particles (0-based here; 1-based in the dict form) whose momenta are summed.
    max_sum : float
        Largest length of the momentum sum, a.u. (inf: no cut).
    energies : tuple of (float, float)
        Per particle its kinetic-energy window, eV.
    choice : str
        ``"smallest_sum"`` or ``"random"``.
    exclusive : bool
        The hits of this channel's coincidences are not offered to the channels after it.
    max_work : int
        Assignments (whole or partial) formed per event before the event is
        given up: it then has no row in this channel.
    """

    name: str
    particles: Tuple[str, ...]
    sum_of: Tuple[int, ...]
    max_sum: float
    energies: Tuple[Tuple[float, float], ...]
    choice: str = "smallest_sum"
    exclusive: bool = False
    max_work: int = 1 << 22


@dataclass(frozen=True)
class ReactionRun:
    """A run of several detectors and reaction channels (see :func:`load_reactions`).

    ``source`` says where its events come from: ``"lma"`` (waveforms, the
    default), ``"pulses"`` or ``"hits"`` (tables, read as ``table``, an
    :class:`ionarc.tables.Table` whose quantities are
    ``<detector>.<channel>`` or ``<detector>.t``, ``.x``, ``.y``).
    """

    files: Tuple[str, ...]
    output: str
    detectors: Mapping[str, DetectorSide]
    reactions: Tuple[Reaction, ...]
    magnetic_field: float = 0.0
    t0: float = 0.0
    node_cut: float = 0.02
    batch_size: int = 10_000
    seed: int = 0
    event_key: str = "position"
    # Where the events come from: "lma" (waveforms), "pulses" or "hits" (tables), and the layout of the
    # table files (an ionarc.tables.Table, quantities <detector>.<channel> or <detector>.t, .x, .y).
    source: str = "lma"
    table: Any = None
    #: What a damaged file does: stop the run ("error"), or lose the file's events from the damage on ("skip").
    on_damage: str = "error"

    @classmethod
    def from_dict(cls, d: Mapping[str, Any], base: Union[str, "os.PathLike[str]"] = ".") -> "ReactionRun":
        """A run from its dict form (the TOML file's content); every check before any file is read.

        Raises
        ------
        ValueError, TypeError
            A missing, unknown or bad field; the message names it.
        """
        _top_level(d, _TOP)
        for k in ("files", "output", "detectors", "reactions"):
            if k not in d:
                raise _error(k, "missing")
        source = fields.choice(d.get("source", "lma"), "run description: source", _SOURCES)
        if source == "lma" and "table" in d:
            raise _error("table", "only for source = 'pulses' or 'hits'")
        base = os.path.abspath(os.fspath(base))
        files = d["files"]
        if isinstance(files, str):
            files = [files]
        if not isinstance(files, (list, tuple)) or not files or not all(isinstance(f, str) for f in files):
            raise _error("files", "expected a list of file names or glob patterns", TypeError)
        output = d["output"]
        if not isinstance(output, str) or not output:
            raise _error("output", "expected the name of a directory", TypeError)
        b = _number(d.get("magnetic_field", 0.0), "magnetic_field")
        t0 = _number(d.get("t0", 0.0), "t0")
        node_cut = _number(d.get("node_cut", 0.02), "node_cut")
        dets = fields.table(d["detectors"], "run description: detectors")
        if not dets:
            raise _error("detectors", "at least one detector is needed")
        sides: Dict[str, DetectorSide] = {}
        for name, t in dets.items():
            sides[name] = _side(name, t, b, t0, node_cut, source)
        if source == "lma":
            _no_shared_channels(sides)
        table = _table_of(d.get("table", {}), source, sides) if source != "lma" else None
        owner = _species_owners(sides)
        reactions = d["reactions"]
        if not isinstance(reactions, list) or not reactions:
            raise _error("reactions", "expected a list of reaction tables ([[reactions]])", TypeError)
        rs = tuple(_reaction(i, r, owner) for i, r in enumerate(reactions))
        names = [r.name for r in rs]
        for i, n in enumerate(names):
            if n in names[:i]:
                raise _error(f"reactions[{i}].name", f"{n!r} is also the name of reactions[{names.index(n)}]")
        return cls(
            files=tuple(f if os.path.isabs(f) else os.path.join(base, f) for f in files),
            output=output if os.path.isabs(output) else os.path.join(base, output),
            detectors=sides, reactions=rs, magnetic_field=b, t0=t0, node_cut=node_cut,
            batch_size=fields.integer_in(d.get("batch_size", 10_000), "run description: batch_size", 1, 2**31 - 1),
            seed=fields.integer_in(d.get("seed", 0), "run description: seed", 0, 2**64 - 1),
            event_key=fields.choice(d.get("event_key", "position"), "run description: event_key",
                                    ("position", "tag") + (("event",) if source != "lma" else ())),
            source=source, table=table,
            on_damage=fields.choice(d.get("on_damage", "error"), "run description: on_damage", ON_DAMAGE),
        )

    def to_dict(self) -> Dict[str, Any]:
        """The dict form (absolute paths); :meth:`from_dict` gives the run back."""
        dets: Dict[str, Any] = {}
        for n, s in self.detectors.items():
            sp = s.spectrometer
            cy = sp.centre[1] * s.direction
            dets[n] = {"direction": s.direction}
            if self.source == "lma":
                dets[n]["channels"] = {c: ({"index": i, "offset": o} if o else i) for c, (i, o) in s.channels.items()}
                dets[n]["pulses"] = {c: dict(p) for c, p in s.pulses.items()}
            elif self.source == "pulses":
                dets[n]["channels"] = {c: {"offset": o} for c, (_, o) in s.channels.items() if o}
            if s.delayline is not None:
                dets[n]["delayline"] = s.delayline.to_dict()
            dets[n].update({
                "regions": [{"length": r.length, "field": r.field} for r in sp.regions],
                "centre": [sp.centre[0], cy],
                "rotation": sp.rotation * s.direction,
                "jet": [sp.jet[0], sp.jet[1] * s.direction],
                "species": [x.to_dict() for x in s.species],
            })
            if sp.t0 != self.t0:
                dets[n]["t0"] = sp.t0
        reactions = []
        for r in self.reactions:
            e = {}
            for p, w in zip(r.particles, r.energies):
                if w != (-math.inf, math.inf):
                    e[p] = list(w)
            rd: Dict[str, Any] = {"name": r.name, "particles": list(r.particles),
                                  "sum_of": [i + 1 for i in r.sum_of], "choice": r.choice,
                                  "exclusive": r.exclusive, "max_work": r.max_work}
            if math.isfinite(r.max_sum):
                rd["max_sum"] = r.max_sum
            if e:
                rd["energies"] = e
            reactions.append(rd)
        out = {"files": list(self.files), "output": self.output, "batch_size": self.batch_size, "seed": self.seed,
               "event_key": self.event_key, "magnetic_field": self.magnetic_field, "t0": self.t0,
               "node_cut": self.node_cut, "detectors": dets, "reactions": reactions}
        if self.on_damage != "error":
            out["on_damage"] = self.on_damage
        if self.source != "lma":
            out["source"] = self.source
            out["table"] = self.table.to_dict()
        return out

    def species_of(self, name: str) -> Tuple[str, Any]:
        """The detector name and the :class:`~ionarc.spectrometer.Species` of a species name."""
        for dn, s in self.detectors.items():
            for sp in s.species:
                if sp.name == name:
                    return dn, sp
        raise KeyError(name)

    def expand_files(self) -> List[str]:
        """The files of the run: patterns expanded (sorted), in the order given."""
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


def _number(v: Any, where: str) -> float:
    return fields.number(v, f"run description: {where}")


def _side(name: str, t: Any, b: float, t0: float, node_cut: float, source: str = "lma") -> DetectorSide:
    from .. import delayline, spectrometer

    w = f"detectors.{name}"
    t = fields.table(t, f"run description: {w}")
    unknown = sorted(set(t) - set(_DETECTOR))
    if unknown:
        raise _error(f"{w}.{unknown[0]}", f"unknown field (known: {', '.join(_DETECTOR)})")
    if source != "lma" and (not name or any(c in name for c in "./\\\0")):
        raise _error(w, "from tables a detector's name (the prefix of its columns) must be non-empty and hold "
                     f"no '.', '/' or '\\', got {name!r}")
    needed = {"lma": ("channels", "pulses", "delayline"), "pulses": ("delayline",), "hits": ()}[source]
    for k in needed + ("regions", "species"):
        if k not in t:
            raise _error(f"{w}.{k}", "missing")
    unused = {"lma": (), "pulses": ("pulses",), "hits": ("channels", "pulses", "delayline")}[source]
    for k in unused:
        if k in t:
            raise _error(f"{w}.{k}", f"not used with source = {source!r} (the table gives the "
                         f"{'pulse times' if source == 'pulses' else 'hits'})")
    direction = t.get("direction", 1)
    if direction not in (1, -1) or isinstance(direction, bool):
        raise _error(f"{w}.direction", f"must be 1 (along +z) or -1 (along -z), got {direction!r}")
    det = None
    channels: Dict[str, Tuple[int, float]] = {}
    pulses: Dict[str, Dict[str, Any]] = {}
    if source != "hits":
        try:
            det = delayline.Detector.from_dict(fields.table(t["delayline"], "delayline"))
        except (ValueError, TypeError) as e:
            raise _rethrow(f"{w}.delayline", e) from None
        names = tuple(det.channels)
        if source == "lma":
            channels = _channels(t["channels"], names, f"{w}.channels")
            try:
                pulses = _pulse_options(t["pulses"], names)
            except (ValueError, TypeError) as e:
                raise type(e)(str(e).replace("run description: pulses", f"run description: {w}.pulses", 1)) from None
        else:
            channels = _table_channels(t.get("channels", {}), names, f"{w}.channels")
    centre = fields.numbers_of(t.get("centre", (0.0, 0.0)), 2, f"run description: {w}.centre")
    rotation = _number(t.get("rotation", 0.0), f"{w}.rotation")
    jet = fields.numbers_of(t.get("jet", (0.0, 0.0)), 2, f"run description: {w}.jet")
    t0 = _number(t.get("t0", t0), f"{w}.t0")
    # The side's own frame is the run's turned by pi about x: (x, -y, -z) for direction -1.
    try:
        spec = spectrometer.Spectrometer.from_dict({
            "regions": t["regions"], "magnetic_field": b * direction, "node_cut": node_cut, "t0": t0,
            "centre": [centre[0], centre[1] * direction], "rotation": rotation * direction,
            "jet": [jet[0], jet[1] * direction]})
    except (ValueError, TypeError) as e:
        raise _rethrow(f"{w}.regions" if "regions" in str(e) else w, e) from None
    species = _species(t["species"], f"{w}.species")
    first = spec.regions[0].field
    for i, sp in enumerate(species):
        if sp.charge * first <= 0:
            raise _error(f"{w}.regions[0].field",
                         f"{first} V/cm does not pull {sp.name!r} (charge {sp.charge:g} e) towards detector {name!r}")
        if sp.charge < 0 and b == 0:
            raise _error("magnetic_field", f"missing or zero: the electrons {sp.name!r} of {w}.species[{i}] need "
                         "the magnetic field along the axis (gauss)")
    return DetectorSide(name, int(direction), channels, pulses, det, spec, species)


def _channel_table(v: Any, names: Sequence[str], w: str) -> Mapping[str, Any]:
    """A detector's ``channels`` table, with no key that is not one of its channels."""
    t = fields.table(v, f"run description: {w}")
    unknown = sorted(set(t) - set(names))
    if unknown:
        raise _error(f"{w}.{unknown[0]}", f"not a channel of the detector ({', '.join(names)})")
    return t


def _channels(v: Any, names: Sequence[str], w: str) -> Dict[str, Tuple[int, float]]:
    from .. import lma

    t = _channel_table(v, names, w)
    out = {}
    for n in names:
        if n not in t:
            raise _error(f"{w}.{n}", "missing: the LMA channel of every detector channel is needed")
        c = t[n]
        if isinstance(c, Mapping):
            fields.keys(c, {"index"}, {"offset"}, f"run description: {w}.{n}")
            index = fields.integer_in(c["index"], f"run description: {w}.{n}.index", 0, lma.MAX_CHANNEL)
            offset = _number(c.get("offset", 0.0), f"{w}.{n}.offset")
        else:
            index, offset = fields.integer_in(c, f"run description: {w}.{n}", 0, lma.MAX_CHANNEL), 0.0
        out[n] = (index, offset)
    return out


def _table_channels(v: Any, names: Sequence[str], w: str) -> Dict[str, Tuple[int, float]]:
    """From a pulse table: per detector channel only its time offset (ns), ``{offset = ...}``."""
    t = _channel_table(v, names, w)
    out = {}
    for n in names:
        c = t.get(n, {})
        if not isinstance(c, Mapping) or "index" in c:
            raise _error(f"{w}.{n}", "with source = 'pulses' a channel has no LMA channel (the table's column "
                         "gives its times): give {offset = ...} (ns) or nothing")
        fields.keys(c, set(), {"offset"}, f"run description: {w}.{n}")
        out[n] = (-1, _number(c.get("offset", 0.0), f"{w}.{n}.offset"))
    return out


def _flattened(v: Any, detectors: Sequence[str], where: str) -> Dict[str, Any]:
    """``[table.columns]`` or ``[table.offsets]`` with ``{ion = {mcp = ...}}`` (TOML's ``ion.mcp = ...``)
    written as ``{"ion.mcp": ...}``."""
    t = fields.table(v, f"run description: {where}")
    out: Dict[str, Any] = {}
    for k, x in t.items():
        if k in detectors and isinstance(x, Mapping):
            for c, y in x.items():
                out[f"{k}.{c}"] = y
        else:
            out[k] = x
    return out


def _table_of(v: Any, source: str, sides: Mapping[str, DetectorSide]) -> Any:
    from .. import tables

    t = dict(fields.table(v, "run description: table"))
    names = list(sides)
    for k in ("columns", "offsets"):
        if k in t:
            t[k] = _flattened(t[k], names, f"table.{k}")
    try:
        if source == "pulses":
            out = tables.Table.from_dict(
                t, "pulses", [f"{dn}.{c}" for dn, s in sides.items() for c in s.delayline.channels])
        else:
            out = tables.Table.from_dict(t, "hits", detectors=names)
    except (ValueError, TypeError) as e:
        raise type(e)(f"run description: {e}") from None
    for q in out.offsets:
        dn, _, c = q.partition(".")
        if source == "pulses" and sides[dn].channels[c][1] != 0:
            raise _error(f"table.offsets.{q}", f"time offset given here and in detectors.{dn}.channels.{c}.offset")
    return out


def _no_shared_channels(sides: Mapping[str, DetectorSide]) -> None:
    seen: Dict[int, str] = {}
    for dn, s in sides.items():
        for c, (i, _) in s.channels.items():
            here = f"detectors.{dn}.channels.{c}"
            if i in seen:
                raise _error(here, f"LMA channel {i} is also {seen[i]}")
            seen[i] = here


def _species(v: Any, w: str) -> Tuple[Any, ...]:
    from .. import spectrometer

    if not isinstance(v, list) or not v:
        raise _error(w, "expected a list of species (tables, or \"e-\" for an electron)", TypeError)
    out = []
    for i, s in enumerate(v):
        try:
            if isinstance(s, str):
                if s not in _ELECTRON_NAMES:
                    raise ValueError(f"a species given by name alone must be one of {', '.join(_ELECTRON_NAMES)}")
                out.append(spectrometer.Species.electron(s))
            else:
                s = dict(fields.table(s, "species"))
                if s.get("mass") == "electron":
                    s["mass"] = spectrometer.ELECTRON_MASS
                out.append(spectrometer.Species.from_dict(s))
        except (ValueError, TypeError) as e:
            raise _rethrow(f"{w}[{i}]", e) from None
    names = [s.name for s in out]
    for i, n in enumerate(names):
        if n in names[:i]:
            raise _error(f"{w}[{i}].name", f"{n!r} is also {w}[{names.index(n)}]")
    return tuple(out)


def _species_owners(sides: Mapping[str, DetectorSide]) -> Dict[str, str]:
    owner: Dict[str, str] = {}
    for dn, s in sides.items():
        for i, sp in enumerate(s.species):
            if sp.name in owner:
                raise _error(f"detectors.{dn}.species[{i}].name",
                             f"{sp.name!r} is also a species of detector {owner[sp.name]!r}: a species lies on one "
                             "detector (name them apart)")
            owner[sp.name] = dn
    return owner


def _reaction(i: int, r: Any, owner: Mapping[str, str]) -> Reaction:
    w = f"reactions[{i}]"
    r = fields.table(r, f"run description: {w}")
    unknown = sorted(set(r) - set(_REACTION))
    if unknown:
        raise _error(f"{w}.{unknown[0]}", f"unknown field (known: {', '.join(_REACTION)})")
    for k in ("name", "particles"):
        if k not in r:
            raise _error(f"{w}.{k}", "missing")
    name = r["name"]
    if not isinstance(name, str) or not name or any(c in name for c in "/\\=\0") or name in (".", ".."):
        raise _error(f"{w}.name", f"expected a non-empty name without '/', '\\' or '=', got {name!r}")
    parts = r["particles"]
    if not isinstance(parts, list) or not parts or not all(isinstance(p, str) for p in parts):
        raise _error(f"{w}.particles", "expected a list of species names", TypeError)
    if len(parts) > 16:
        raise _error(f"{w}.particles", f"at most 16 particles, got {len(parts)}")
    known = ", ".join(f"{s} on {d}" for s, d in owner.items())
    for j, p in enumerate(parts):
        if p not in owner:
            raise _error(f"{w}.particles[{j}]", f"{p!r} is the species of no detector (known: {known})")
    sum_of = r.get("sum_of", list(range(1, len(parts) + 1)))
    if not isinstance(sum_of, list) or not sum_of:
        raise _error(f"{w}.sum_of", "expected a list of particle numbers (1 for the first)", TypeError)
    idx: List[int] = []
    for j, v in enumerate(sum_of):
        number = fields.integer_in(v, f"run description: {w}.sum_of[{j}]", 1, len(parts))
        if number - 1 in idx:
            raise _error(f"{w}.sum_of[{j}]", f"particle {number} is given twice")
        idx.append(number - 1)
    max_sum = r.get("max_sum", math.inf)
    if max_sum != math.inf:
        max_sum = _number(max_sum, f"{w}.max_sum")
        if not max_sum >= 0:
            raise _error(f"{w}.max_sum", f"must not be negative, got {max_sum}")
    e = fields.table(r.get("energies", {}), f"run description: {w}.energies")
    for k in e:
        if k not in parts:
            raise _error(f"{w}.energies.{k}", f"not a particle of the channel ({', '.join(parts)})")
    windows = []
    for p in parts:
        if p in e:
            lo, hi = fields.numbers_of(e[p], 2, f"run description: {w}.energies.{p}")
            if not lo <= hi:
                raise _error(f"{w}.energies.{p}", f"the low end must not be above the high one, got {[lo, hi]}")
            windows.append((lo, hi))
        else:
            windows.append((-math.inf, math.inf))
    choice = fields.choice(r.get("choice", "smallest_sum"), f"run description: {w}.choice", _CHOICES)
    exclusive = fields.boolean(r.get("exclusive", False), f"run description: {w}.exclusive")
    max_work = fields.integer_in(r.get("max_work", 1 << 22), f"run description: {w}.max_work", 1, 2**40)
    return Reaction(name, tuple(parts), tuple(sorted(idx)), float(max_sum), tuple(windows), choice, exclusive,
                    max_work)


def load_reactions(path: Union[str, "os.PathLike[str]"]) -> ReactionRun:
    """Read a run of several detectors and reaction channels from a TOML file.

    Relative ``files`` and ``output`` are taken from the file's directory.
    """
    d = _toml(path)
    return ReactionRun.from_dict(d, os.path.dirname(os.path.abspath(os.fspath(path))))


def _toml(path: Union[str, "os.PathLike[str]"]) -> Dict[str, Any]:
    try:
        import tomllib  # type: ignore[import-not-found,unused-ignore]
    except ModuleNotFoundError:  # Python 3.10
        import tomli as tomllib  # type: ignore[import-not-found,no-redef,unused-ignore]
    path = os.fspath(path)
    with open(path, "rb") as f:
        try:
            return dict(tomllib.load(f))
        except tomllib.TOMLDecodeError as e:
            raise ValueError(f"run description: {path}: not valid TOML: {e}") from None


def is_reaction_description(d: Any) -> bool:
    """Whether a description's dict form is one of several detectors (``detectors`` or ``reactions``)."""
    return isinstance(d, Mapping) and ("detectors" in d or "reactions" in d)

