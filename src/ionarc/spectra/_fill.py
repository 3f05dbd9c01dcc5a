"""Histograms of columns, pair and triple maps, covariance maps, and their fillers."""

from __future__ import annotations

import copy
import math
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple, Union

import boost_histogram as bh
import numpy as np
import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]

from .. import _spectra, columnar
from ._histograms import (
    HIT_QUANTITIES,
    TALLIES,
    AxesLike,
    Gate,
    GateLike,
    add_counts,
    add_tally,
    column_of,
    gate_of,
    histogram_of,
    hit_gate,
    max_hits_of,
    native_axes,
    native_axis,
    threads_of,
)

#: Default bound on the hits of an event for pair maps (about 5e5 pairs).
PAIR_MAX_HITS = 1000
#: Default bound on the hits of an event for triple maps (about 1.3e6 triples).
TRIPLE_MAX_HITS = 200
#: Default bound on the hits of an event for covariance maps (1e8 products).
COVARIANCE_MAX_HITS = 10000

_Column = Any


def _events(obj: Any, name: str) -> Tuple[List[pa.Array], list]:
    # The column's normalisation and levels are ionarc.columnar's own (not in its stub).
    chunks = columnar._normalized(columnar._column(obj, name), name, False)  # type: ignore[attr-defined]
    return chunks, columnar._event_levels(chunks)  # type: ignore[attr-defined]


# ------------------------------------------------------------------ columns


def fill(
    hist: AxesLike, *values: _Column, weight: Optional[_Column] = None, gate: GateLike = None, data: Any = None,
    threads: Optional[int] = None,
) -> bh.Histogram:
    """Fills a histogram from columns, one value column per axis.

    Row ``i`` is counted at ``(values[0][i], values[1][i], ...)`` when every
    condition of `gate` holds for it. Bin ``k`` of an axis holds
    ``edges[k] <= v < edges[k+1]`` (the axis' own ``edges``, the last bin
    included); below the first edge (``-inf`` too) is underflow, from the last
    edge on (``inf`` too) overflow. A row with a NaN value or weight is in no
    bin: it is counted in the histogram's ``nan`` attribute, rows stopped by
    the gate in ``rejected``.

    Parameters
    ----------
    hist : Histogram or axis or sequence of axes
        A boost-histogram ``Histogram`` to add to (in place), or the axes of a
        new one (``Int64`` storage, ``Weight`` with a weight). Regular,
        Variable and Integer axes, with under- and overflow bins.
    *values : array-like or str
        One column per axis (numpy, pyarrow, lists; nulls count as NaN), or
        the name of a column of `data`.
    weight : array-like or str, optional
        A weight per row (needs a Weight or Double storage).
    gate : Gate or dict, optional
        ``{name: (lo, hi)}``: only rows with ``lo <= data[name] < hi`` for every
        name are filled. The names are columns of `data`.
    data : mapping or table, optional
        Columns by name: a dict of arrays, a pyarrow Table or RecordBatch, a
        pandas DataFrame, the result of
        :func:`ionarc.spectrometer.combination_values`.
    threads : int, optional
        Threads; all cores by default. The counts do not depend on it.

    Returns
    -------
    boost_histogram.Histogram
        `hist` itself when a Histogram was given, with the tallies ``nan``,
        ``rejected`` and ``skipped`` (always 0 here) added to its attributes.
    """
    g = gate_of(gate)
    h = histogram_of(hist, weight is not None, len(values), "hist")
    cols = [column_of(v, data, f"values {i}") for i, v in enumerate(values)]
    conds = [(column_of(name, data, f"gate.{name}"), lo, hi) for name, lo, hi in g.conditions]
    w = None if weight is None else column_of(weight, data, "weight")
    return add_counts(h, _spectra.fill(native_axes(h), cols, w, conds, threads_of(threads)))


def hit_columns(events: Any) -> Dict[str, np.ndarray]:
    """The hits of an event column as flat columns, for :func:`fill`.

    Returns
    -------
    dict of numpy.ndarray
        ``"event"`` (index of the hit's event), ``"t"`` (ns), ``"x"``, ``"y"``
        and ``"r"`` (``sqrt(x*x + y*y)``, mm) and ``"flag"`` (NaN where null),
        over every hit of every event in column order.
    """
    return hit_columns_of(events, HIT_COLUMNS)


#: The columns of :func:`hit_columns`.
HIT_COLUMNS = ("event", "t", "x", "y", "r", "flag")


def hit_columns_of(events: Any, names: Any) -> Dict[str, np.ndarray]:
    """The columns of :func:`hit_columns` among `names` (others are left out), each made only when asked for."""
    want = set(names)
    if "r" in want:
        want |= {"x", "y"}
    chunks, levels = _events(events, "events")
    _spectra.check_events(levels)
    parts: Dict[str, List[np.ndarray]] = {k: [] for k in HIT_COLUMNS if k in want and k != "r"}
    first = 0
    for a in chunks:
        hits = a.flatten()
        if "event" in want:
            n: np.ndarray = np.diff(np.asarray(a.offsets, dtype=np.int64)) if len(a) else np.zeros(0, np.int64)
            parts["event"].append(np.repeat(np.arange(first, first + len(a), dtype=np.int64), n))
        fields = dict(zip([f.name for f in hits.type], hits.flatten()))  # flatten: offsets applied
        for f in ("t", "x", "y"):
            if f in want:
                parts[f].append(column_of(fields[f], None, f))
        if "flag" in want:
            flag = fields.get("flag")
            parts["flag"].append(column_of(flag, None, "flag") if flag is not None else np.full(len(hits), np.nan))
        first += len(a)
    out = {k: np.concatenate(v) if v else np.zeros(0) for k, v in parts.items()}
    if "r" in want:
        out["r"] = np.sqrt(out["x"] * out["x"] + out["y"] * out["y"])
    return {k: out[k] for k in HIT_COLUMNS if k in set(names)}


# ------------------------------------------------------------ pairs, triples


def pipico(
    events: Any, hist: AxesLike, *, second: Any = None, gate: GateLike = None, max_hits: int = PAIR_MAX_HITS,
    threads: Optional[int] = None,
) -> bh.Histogram:
    """The photoion-photoion coincidence map: every pair of hits of every event.

    Every unordered pair of distinct hits of an event (hits ``i < j`` of its
    list) is counted once, at ``(earlier t, later t)``: everything lies on or
    above the diagonal. With `second` (the hits of another detector, the same
    events), every pair of one hit of `events` and one of `second` is counted
    at ``(t of the first, t of the second)`` instead.

    Parameters
    ----------
    events : Arrow column of ``list<HIT>``
        As for :mod:`ionarc.columnar`.
    hist : Histogram or two axes
        The map to add to, or its axes (times in ns).
    second : Arrow column of ``list<HIT>``, optional
        As many events as `events`.
    gate : Gate or dict, optional
        Conditions on the hits, over ``t``, ``x``, ``y``, ``r`` (radius) and
        ``flag``: only hits that pass form pairs (stopped hits are counted in
        ``rejected``).
    max_hits : int
        Events with more hits (after the gate, on either side) are skipped and
        counted in ``skipped``: an event of n hits has n(n-1)/2 pairs.
    threads : int, optional

    Returns
    -------
    boost_histogram.Histogram
        With the tallies ``nan`` (pairs with a NaN time), ``rejected`` (hits)
        and ``skipped`` (events).
    """
    h = histogram_of(hist, False, 2, "hist")
    # The normalised chunks hold the buffers the levels point into: kept alive
    # (named) until the native call returns.
    chunks, levels = _events(events, "events")
    chunks2, levels2 = (None, None) if second is None else _events(second, "second")
    return add_counts(h, _spectra.pipico(levels, levels2, native_axes(h), hit_gate(gate_of(gate)),
                                         max_hits_of(max_hits), threads_of(threads)))


def tripico(
    events: Any, hist: AxesLike, *, gate: GateLike = None, max_hits: int = TRIPLE_MAX_HITS,
    threads: Optional[int] = None,
) -> bh.Histogram:
    """The triple-coincidence map: every triple of hits of every event.

    Every set of three distinct hits of an event is counted once, at its
    times in increasing order ``(t1, t2, t3)``, ``t1 <= t2 <= t3``. Projections
    are boost-histogram's: ``h.project(0, 1)`` is the map of the first two
    times of the triples, ``h[:, :, bh.loc(a):bh.loc(b):sum]`` that with the
    last time in a window.

    Parameters are those of :func:`pipico` (three axes, no `second`); the
    ``nan`` tally counts triples with a NaN time.
    """
    h = histogram_of(hist, False, 3, "hist")
    _, levels = _events(events, "events")
    return add_counts(h, _spectra.tripico(levels, native_axes(h), hit_gate(gate_of(gate)),
                                          max_hits_of(max_hits), threads_of(threads)))


# ---------------------------------------------------------------- covariance


def _quantity(q: str, where: str) -> int:
    if q not in HIT_QUANTITIES:
        raise ValueError(f"{where}: one of {', '.join(HIT_QUANTITIES)}, got {q!r}")
    return HIT_QUANTITIES[q]


class CovarianceMap:
    """A covariance map over events, filled batch by batch.

    Per event, ``X_i`` is the number of hits of `events` whose `quantity`
    falls in bin ``i`` of the first axis and ``Y_j`` that of the hits of
    `second` (or of `events` again) on the second axis. The map is
    ``cov(X_i, Y_j) = <X_i Y_j> - <X_i><Y_j>`` over the events, and with an
    intensity ``I`` per event (such as a pulse energy) the partial covariance
    ``cov(X_i, Y_j) - cov(X_i, I) cov(I, Y_j) / var(I)``. Flow bins are bins of
    the map like the others.

    The sums are kept exact where they are counts (64-bit integers, and the
    count part of the covariance in 128-bit integers) and compensated where
    they hold the intensity, which enters shifted by the mean of the first
    batch; maps filled from parts of the events and merged equal one fill.

    Parameters
    ----------
    axes : two boost-histogram axes
        In the unit of the quantities.
    quantity, second_quantity : {"t", "x", "y", "r", "flag"}
        The hit property on each axis (`second_quantity` defaults to `quantity`).
    gate : Gate or dict, optional
        Conditions on the hits (as for :func:`pipico`).
    max_hits : int
        Events with more hits on either axis are skipped (counted in ``skipped``).
    """

    def __init__(self, axes: Sequence[bh.axis.Axis], *, quantity: str = "t", second_quantity: Optional[str] = None,
                 gate: GateLike = None, max_hits: int = COVARIANCE_MAX_HITS) -> None:
        axes = list(axes)
        if len(axes) != 2:
            raise ValueError(f"axes: a covariance map has two axes, got {len(axes)}")
        self.axes = [copy.copy(a) for a in axes]
        self._native = [native_axis(a, f"axes: axis {i}") for i, a in enumerate(axes)]
        _spectra.check_axes(self._native)
        self.quantity = quantity
        self.second_quantity = quantity if second_quantity is None else second_quantity
        self._q = (_quantity(self.quantity, "quantity"), _quantity(self.second_quantity, "second_quantity"))
        self.gate = gate_of(gate)
        self._gate = hit_gate(self.gate)
        self.max_hits = max_hits_of(max_hits)
        nx, ny = (a.size + 2 for a in self.axes)
        self.sums: Dict[str, Any] = {"events": 0, "sx": np.zeros(nx, np.int64), "sy": np.zeros(ny, np.int64),
                                     "sxy": np.zeros(nx * ny, np.int64)}
        self.shift: Optional[float] = None  # intensity shift, set by the first fill with an intensity
        self.with_intensity: Optional[bool] = None
        self.tally = {k: 0 for k in TALLIES}

    @property
    def events(self) -> int:
        """The events in the map (those skipped left out)."""
        return int(self.sums["events"])

    def fill(self, events: Any, intensity: Any = None, *, second: Any = None,
             threads: Optional[int] = None) -> "CovarianceMap":
        """Adds a batch of events.

        Parameters
        ----------
        events : Arrow column of ``list<HIT>``
        intensity : array-like, optional
            One value per event; events with a NaN or infinite intensity are
            skipped (counted in ``skipped``). Either every batch has one or none.
        second : Arrow column of ``list<HIT>``, optional
            The hits on the second axis, as many events as `events`.
        threads : int, optional
        """
        has = intensity is not None
        if self.with_intensity is not None and has != self.with_intensity:
            raise ValueError("intensity: every batch of a map has an intensity, or none has")
        inten = None
        if has:
            inten = column_of(intensity, None, "intensity")
            if self.shift is None:
                finite = inten[np.isfinite(inten)]
                self.shift = float(np.mean(finite)) if finite.size else 0.0
        chunks, levels = _events(events, "events")  # the chunks keep the levels' buffers alive
        chunks2, levels2 = (None, None) if second is None else _events(second, "second")
        d = _spectra.covariance_sums(levels, levels2, self._q[0], self._q[1], self._native, inten,
                                     0.0 if self.shift is None else self.shift, self._gate, self.max_hits,
                                     threads_of(threads))
        self.with_intensity = has
        self._add(d)
        return self

    def _add(self, d: Mapping[str, Any]) -> None:
        s = self.sums
        s["events"] = int(s["events"]) + int(d["events"])
        for k in ("sx", "sy", "sxy"):
            s[k] = s[k] + d[k]
        if "si" in d:
            for k in ("si", "sii"):
                s[k] = _two_sum(s.get(k, (0.0, 0.0)), d[k])
            for k in ("sxi", "syi"):
                v, c = _two_sum_arrays(s.get(k, np.zeros_like(d[k])), s.get(k + "_c", np.zeros_like(d[k])),
                                       d[k], d[k + "_c"])
                s[k], s[k + "_c"] = v, c
        for k, v in zip(TALLIES, d["tally"]):
            self.tally[k] += int(v)

    def merge(self, other: "CovarianceMap") -> "CovarianceMap":
        """Adds the events of another map of the same axes and quantities."""
        if not isinstance(other, CovarianceMap):
            raise TypeError(f"expected a CovarianceMap, got {type(other).__name__}")
        if other.axes != self.axes or other._q != self._q:
            raise ValueError("maps of different axes or quantities cannot be merged")
        if other.with_intensity is None:
            return self
        if self.with_intensity is not None and other.with_intensity != self.with_intensity:
            raise ValueError("a map with an intensity cannot be merged with one without")
        d = {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in other.sums.items()}
        if other.with_intensity:
            if self.shift is None:
                self.shift = other.shift
            delta = float(other.shift) - float(self.shift)  # type: ignore[arg-type]
            if delta:
                n = float(d["events"])
                si = d["si"][0] + d["si"][1]
                d["sii"] = _two_sum(d["sii"], (2.0 * delta * si + n * delta * delta, 0.0))
                d["si"] = _two_sum(d["si"], (n * delta, 0.0))
                d["sxi"] = d["sxi"] + delta * d["sx"]
                d["syi"] = d["syi"] + delta * d["sy"]
        d["tally"] = tuple(other.tally[k] for k in TALLIES)
        self.with_intensity = other.with_intensity
        self._add(d)
        return self

    __iadd__ = merge

    def histogram(self, partial: Optional[bool] = None) -> bh.Histogram:
        """The map as a boost-histogram ``Histogram`` of ``Double`` storage.

        Parameters
        ----------
        partial : bool, optional
            The partial covariance (needs an intensity); by default partial
            when the map has an intensity, plain otherwise. NaN everywhere
            without events, or for a partial map whose intensity does not vary.
        """
        if partial is None:
            partial = bool(self.with_intensity)
        if partial and not self.with_intensity:
            raise ValueError("a partial covariance needs an intensity")
        nx, ny = (a.size + 2 for a in self.axes)
        values = _spectra.covariance_map(self.sums, nx, ny, partial)
        h = bh.Histogram(*self.axes, storage=bh.storage.Double())
        h.view(flow=True)[...] = values.reshape(nx, ny)
        setattr(h, "events", self.events)
        for k in TALLIES:
            setattr(h, k, self.tally[k])
        return h


def _two_sum(a: Any, b: Any) -> Tuple[float, float]:
    s = a[0] + b[0]
    bp = s - a[0]
    err = (a[0] - (s - bp)) + (b[0] - bp)
    return s, a[1] + b[1] + err


def _two_sum_arrays(a: np.ndarray, ac: np.ndarray, b: np.ndarray, bc: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    s = a + b
    bp = s - a
    err = (a - (s - bp)) + (b - bp)
    return s, ac + bc + err


def covariance(
    events: Any, axes: Sequence[bh.axis.Axis], intensity: Any = None, *, quantity: str = "t",
    second: Any = None, second_quantity: Optional[str] = None, gate: GateLike = None,
    max_hits: int = COVARIANCE_MAX_HITS, threads: Optional[int] = None,
) -> bh.Histogram:
    """The covariance map of one batch: partial with an intensity, plain without.

    ``CovarianceMap(axes, ...).fill(events, intensity, second=second).histogram()``;
    see :class:`CovarianceMap`. The histogram carries the tallies and
    ``events``, the number of events in the map.
    """
    m = CovarianceMap(axes, quantity=quantity, second_quantity=second_quantity, gate=gate, max_hits=max_hits)
    return m.fill(events, intensity, second=second, threads=threads).histogram()


# ------------------------------------------------------------------ merging


def merge(*hists: bh.Histogram) -> bh.Histogram:
    """The sum of histograms of the same axes, with their tallies added.

    ``h1 + h2`` adds the bins but keeps the attributes of ``h1`` alone; this
    adds the ``nan``, ``rejected`` and ``skipped`` tallies as well.
    """
    if not hists:
        raise ValueError("nothing to merge")
    out = hists[0].copy()
    for h in hists[1:]:
        out += h
        add_tally(out, [getattr(h, k, 0) for k in TALLIES])
    return out


# ------------------------------------------------------------------ fillers

KINDS = ("histogram", "pipico", "tripico")


class Spectrum:
    """One spectrum, filled batch by batch and merged: what a run fills.

    A description (plain data with a dict/TOML form) and the histogram it
    accumulates. ``kind`` is ``"histogram"`` (columns of a table, by name),
    ``"pipico"`` or ``"tripico"`` (an event column).

    Parameters
    ----------
    kind : {"histogram", "pipico", "tripico"}
    axes : sequence of boost-histogram axes
        In the unit of the quantities (times ns, lengths mm, momenta a.u.,
        energies eV).
    quantities : sequence of str
        For ``"histogram"``: the column on each axis.
    weight : str, optional
        For ``"histogram"``: a column of weights (the histogram gets a Weight storage).
    gate : Gate or dict, optional
        Conditions on columns (``"histogram"``) or on hits (the maps).
    column : str
        For the maps: the event column of a table (``"events"``).
    max_hits : int, optional
        For the maps, as in :func:`pipico`.
    name : str, optional
    """

    def __init__(self, kind: str, axes: Sequence[bh.axis.Axis], *, quantities: Sequence[str] = (),
                 weight: Optional[str] = None, gate: GateLike = None, column: str = "events",
                 max_hits: Optional[int] = None, name: Optional[str] = None) -> None:
        if kind not in KINDS:
            raise ValueError(f"kind: one of {', '.join(KINDS)}, got {kind!r}")
        self.kind = kind
        self.quantities = tuple(quantities)
        self.weight = weight
        self.gate = gate_of(gate)
        self.column = column
        self.name = name
        axes = list(axes)
        if kind == "histogram":
            if len(self.quantities) != len(axes) or not all(isinstance(q, str) for q in self.quantities):
                raise ValueError("quantities: one column name per axis")
        else:
            want = 2 if kind == "pipico" else 3
            if len(axes) != want:
                raise ValueError(f"axes: a {kind} map has {want} axes, got {len(axes)}")
            if weight is not None or self.quantities:
                raise ValueError(f"a {kind} map takes no quantities or weight: it is over hit times")
            hit_gate(self.gate)
        default = PAIR_MAX_HITS if kind == "pipico" else TRIPLE_MAX_HITS
        self.max_hits = max_hits_of(default if max_hits is None else max_hits)
        self.histogram = histogram_of(axes, weight is not None, None, "axes")

    def fill(self, data: Any, *, threads: Optional[int] = None) -> "Spectrum":
        """Adds a batch: a table of columns, or (for the maps) an event column itself."""
        if self.kind == "histogram":
            fill(self.histogram, *self.quantities, weight=self.weight, gate=self.gate, data=data, threads=threads)
            return self
        events = data
        if isinstance(data, (pa.Table, pa.RecordBatch, Mapping)):
            events = data[self.column]
        if self.kind == "pipico":
            pipico(events, self.histogram, gate=self.gate, max_hits=self.max_hits, threads=threads)
        else:
            tripico(events, self.histogram, gate=self.gate, max_hits=self.max_hits, threads=threads)
        return self

    def merge(self, other: "Spectrum") -> "Spectrum":
        """Adds another spectrum of the same description (another thread, file or partition)."""
        if not isinstance(other, Spectrum):
            raise TypeError(f"expected a Spectrum, got {type(other).__name__}")
        if other.to_dict() != self.to_dict():
            raise ValueError("spectra of different descriptions cannot be merged")
        self.histogram = merge(self.histogram, other.histogram)
        return self

    __iadd__ = merge

    def to_dict(self) -> Dict[str, Any]:
        """The description (not the counts) as plain data."""
        d: Dict[str, Any] = {"kind": self.kind, "axes": [axis_to_dict(a) for a in self.histogram.axes]}
        if self.name is not None:
            d["name"] = self.name
        if self.quantities:
            d["quantities"] = list(self.quantities)
        if self.weight is not None:
            d["weight"] = self.weight
        if self.gate.conditions:
            d["gate"] = self.gate.to_dict()
        if self.kind != "histogram":
            d["column"] = self.column
            d["max_hits"] = self.max_hits
        return d

    @classmethod
    def from_dict(cls, d: Mapping[str, Any]) -> "Spectrum":
        """A new (empty) spectrum from its description."""
        if not isinstance(d, Mapping):
            raise TypeError(f"spectrum: expected a table, got {type(d).__name__}")
        allowed = {"kind", "axes", "name", "quantities", "weight", "gate", "column", "max_hits"}
        extra = set(d) - allowed
        if extra:
            raise ValueError(f"spectrum: unknown keys {sorted(extra)}")
        if "kind" not in d or "axes" not in d:
            raise ValueError("spectrum: 'kind' and 'axes' are needed")
        axes = d["axes"]
        if isinstance(axes, (str, bytes, Mapping)) or not isinstance(axes, Sequence):
            raise TypeError("spectrum.axes: expected a list of axis tables")
        return cls(d["kind"], [axis_from_dict(a, f"spectrum.axes[{i}]") for i, a in enumerate(axes)],
                   quantities=d.get("quantities", ()), weight=d.get("weight"), gate=d.get("gate"),
                   column=d.get("column", "events"), max_hits=d.get("max_hits"), name=d.get("name"))


def axis_to_dict(a: bh.axis.Axis) -> Dict[str, Any]:
    """``{"regular": [bins, lo, hi]}``, ``{"integer": [lo, hi]}`` or ``{"edges": [...]}``."""
    if isinstance(a, bh.axis.Regular) and a.transform is None:
        d: Dict[str, Any] = {"regular": [int(a.size), float(a.edges[0]), float(a.edges[-1])]}
    elif isinstance(a, bh.axis.Integer):
        d = {"integer": [int(a.edges[0]), int(a.edges[-1])]}
    else:
        d = {"edges": [float(e) for e in a.edges]}
    if isinstance(a.metadata, str) and a.metadata:
        d["label"] = a.metadata
    return d


def axis_from_dict(d: Any, where: str = "axis") -> bh.axis.Axis:
    """The axis of :func:`axis_to_dict`'s form."""
    if not isinstance(d, Mapping):
        raise TypeError(f"{where}: expected a table, got {type(d).__name__}")
    kinds = [k for k in ("regular", "integer", "edges") if k in d]
    extra = set(d) - {"regular", "integer", "edges", "label"}
    if len(kinds) != 1 or extra:
        raise ValueError(f"{where}: one of regular = [bins, lo, hi], integer = [lo, hi], edges = [...]"
                         + (f" (unknown keys {sorted(extra)})" if extra else ""))
    label = d.get("label", "")
    if not isinstance(label, str):
        raise TypeError(f"{where}.label: expected a string")
    v = d[kinds[0]]
    if isinstance(v, (str, bytes)) or not isinstance(v, Sequence):
        raise TypeError(f"{where}.{kinds[0]}: expected a list of numbers")
    try:
        if kinds[0] == "regular":
            if len(v) != 3 or isinstance(v[0], bool) or not isinstance(v[0], int):
                raise ValueError(f"{where}.regular: expected [bins, lo, hi] with an integer bins")
            bins, lo, hi = int(v[0]), float(v[1]), float(v[2])
            if not 1 <= bins <= _spectra.MAX_BINS:
                raise ValueError(f"{where}.regular: bins must be in [1, {_spectra.MAX_BINS}], got {bins}")
            if not (math.isfinite(lo) and math.isfinite(hi) and lo < hi):
                raise ValueError(f"{where}.regular: finite lo < hi needed, got [{lo}, {hi}]")
            return bh.axis.Regular(bins, lo, hi, metadata=label or None)
        if kinds[0] == "integer":
            if len(v) != 2 or not all(isinstance(x, int) and not isinstance(x, bool) for x in v):
                raise ValueError(f"{where}.integer: expected [lo, hi], integers")
            if not 0 < v[1] - v[0] <= _spectra.MAX_BINS or abs(v[0]) > 2**31 or abs(v[1]) > 2**31:
                raise ValueError(f"{where}.integer: lo < hi within 32 bits and at most {_spectra.MAX_BINS} bins")
            return bh.axis.Integer(int(v[0]), int(v[1]), metadata=label or None)
        edges = [float(x) for x in v]
    except (TypeError, OverflowError):
        raise TypeError(f"{where}.{kinds[0]}: expected numbers") from None
    if not 2 <= len(edges) <= _spectra.MAX_BINS + 1:
        raise ValueError(f"{where}.edges: between 2 and {_spectra.MAX_BINS + 1} edges needed")
    e = np.asarray(edges)
    if not (np.all(np.isfinite(e)) and np.all(np.diff(e) > 0)):
        raise ValueError(f"{where}.edges: finite and increasing edges needed")
    return bh.axis.Variable(edges, metadata=label or None)
