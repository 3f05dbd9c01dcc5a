"""Spark column functions over event, hit and pulse columns."""

# mypy: ignore-errors
# (users type-check against the package's stub, __init__.pyi, not this part)

from __future__ import annotations

import inspect
import operator
from typing import Any, Dict, List, Optional, Tuple

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
from pyspark.sql import Column

from .. import columnar
from .._internal.threads import thread_count
from ._types import COMBINED_EVENT, EVENT, PULSES, _ColumnOrName, _Names
from ._workers import (
    _HIT_ROW,
    _arrow_udf,
    _by_id,
    _combined_row,
    _hit_row,
    _mode,
    _names,
    _no_null_events,
    _row_udf,
    _rows_event,
    _seed,
    _unseeded,
    _wl,
)

# ---------------------------------------------------------- column functions


def zip_to_hits(
    t: _ColumnOrName, x: _ColumnOrName, y: _ColumnOrName, flag: Optional[_ColumnOrName] = None, *, mode: str = "arrow"
) -> Column:
    """Events of hits from array columns of times, positions and flags.

    Per row, what :func:`ionarc.coinset.zip_to_hits` returns for the row's
    arrays: one hit per index up to the shortest array, without hypotheses.

    Parameters
    ----------
    t, x, y : Column or str
        ``array<double>`` (or any numeric array) columns. A null array is an
        error, as a null event is.
    flag : Column or str, optional
        ``array<int>``: the hits' flags (a null element or a null array: no
        flag). Without it no hit has a flag; it does not shorten the event.
    mode : {"arrow", "rows"}, default "arrow"
        ``"rows"`` runs :func:`ionarc.coinset.zip_to_hits` per row.

    Returns
    -------
    Column
        :data:`EVENT` (``array<HIT>``).
    """
    cols = [t, x, y] + ([] if flag is None else [flag])
    if _mode(mode) == "rows":
        has_flag = flag is not None

        def rows(*arrays: Any) -> list:
            from ionarc import coinset

            for name, a in zip("txy", arrays):
                if a is None:
                    raise ValueError(f"ionarc.spark.zip_to_hits: null {name} array")
            ts, xs, ys = (list(map(float, a)) for a in arrays[:3])
            flags = arrays[3] if has_flag else None
            n = min(len(ts), len(xs), len(ys))
            hits = coinset.zip_to_hits(ts[:n], xs[:n], ys[:n])
            out = []
            for i, h in enumerate(hits):
                f = flags[i] if flags is not None and i < len(flags) else None
                out.append(_HIT_ROW(h["t"], h["x"], h["y"], {}, f))
            return out

        return _row_udf(rows, EVENT, cols)

    def batch(*arrays: pa.Array) -> pa.Array:
        return _zip_batch(list(arrays[:3]), arrays[3] if len(arrays) > 3 else None)

    return _arrow_udf(batch, EVENT, cols)


def _zip_batch(txy: List[pa.Array], flag: Optional[pa.Array]) -> pa.Array:
    for name, a in zip("txy", txy):
        if a.null_count:
            row = int(np.flatnonzero(np.asarray(a.is_null()))[0])
            raise ValueError(f"ionarc.spark.zip_to_hits: null {name} array (row {row} of an Arrow batch)")
    n = len(txy[0])
    lens = np.min([np.asarray(pc.list_value_length(a).fill_null(0)) for a in txy], axis=0) if n else np.zeros(0)
    lens = np.asarray(lens, dtype=np.int64)
    out_off = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(lens, out=out_off[1:])
    total = int(out_off[-1])

    def gather(a: pa.Array) -> pa.Array:
        a = a.cast(pa.large_list(a.type.value_type)) if not pa.types.is_large_list(a.type) else a
        starts = np.asarray(a.offsets)[:-1]
        index = np.repeat(starts - out_off[:-1], lens) + np.arange(total)
        return a.values.take(pa.array(index))

    flat = [gather(a) for a in txy]
    if flag is None:
        flags = None
    else:
        flen = np.asarray(pc.list_value_length(flag).fill_null(0), dtype=np.int64)
        have = np.minimum(flen, lens)
        fa = flag.cast(pa.large_list(pa.int32()))
        starts = np.asarray(fa.offsets)[:-1]
        # Positions past a row's flags (or in a null flag array) take the null at the end.
        values = pa.concat_arrays([fa.values, pa.nulls(1, pa.int32())])
        within = np.arange(total) - np.repeat(out_off[:-1], lens)
        index = np.where(within < np.repeat(have, lens), np.repeat(starts, lens) + within, len(values) - 1)
        flags = values.take(pa.array(index))
    return columnar.zip_to_hits(flat[0], flat[1], flat[2], out_off, flags)


def combine(
    col: _ColumnOrName, r: int, white_list: _Names = None, *, mode: str = "arrow", threads: int = 1
) -> Column:
    """Every group of `r` hits of every event, with its summed hypotheses.

    Per event, what :func:`ionarc.columnar.combine` (and so
    :func:`ionarc.coinset.combine`) returns.

    Parameters
    ----------
    col : Column or str
        An :data:`EVENT` column.
    r : int
        Hits per group.
    white_list : set of str, optional
        Hypothesis names that let a hit take part.
    mode : {"arrow", "rows"}, default "arrow"
        ``"rows"``: :func:`ionarc.coinset.combine` per event, the reference.
    threads : int, default 1
        Threads per Arrow batch in each worker (Spark already runs one worker
        per task slot).

    Returns
    -------
    Column
        :data:`COMBINED_EVENT`.
    """
    r = operator.index(r)
    names = _names(white_list, "white_list")
    nthreads = thread_count(threads)
    if _mode(mode) == "rows":

        def rows(event: Any) -> list:
            from ionarc import coinset

            groups = coinset.combine(_rows_event(event, "combine", False), r, *_wl(names))
            return [_combined_row(g) for g in groups]

        return _row_udf(rows, COMBINED_EVENT, [col])

    def batch(events: pa.Array) -> pa.Array:
        _no_null_events(events, "combine")
        return columnar.combine(events, r, names, threads=nthreads)

    return _arrow_udf(batch, COMBINED_EVENT, [col])


def _cut_rows(groups: list, max_sqsum: Optional[float]) -> list:
    """The combinations of a row-mode result whose one entry passes the cut (as the native kernels cut)."""
    if max_sqsum is None:
        return groups
    kept = []
    for g in groups:
        (a,) = g["as_"].values()
        if (a["pz"] * a["pz"] + a["px"] * a["px"]) + a["py"] * a["py"] <= max_sqsum:
            kept.append(g)
    return kept


def as_minsqsum(
    col: _ColumnOrName,
    white_list: _Names = None,
    *,
    max_sqsum: Optional[float] = None,
    mode: str = "arrow",
    threads: int = 1,
) -> Column:
    """Per combination, the combined key with the least summed-momentum square sum.

    Per event, what :func:`ionarc.columnar.as_minsqsum` returns (the list
    form of :func:`ionarc.coinset.as_minsqsum`).

    Parameters
    ----------
    col : Column or str
        A :data:`COMBINED_EVENT` column.
    white_list : set of str, optional
        Combined keys (such as ``"p,d"``) that may win.
    max_sqsum : float, optional
        The selection cut (a.u.²): keep a combination only if its winning
        entry's ``pz² + px² + py²`` is at most this (a NaN never passes), as in
        :func:`ionarc.columnar.as_minsqsum`.
    mode : {"arrow", "rows"}, default "arrow"
        ``"rows"``: :func:`ionarc.coinset.as_minsqsum` per event.
    threads : int, default 1
        Threads per Arrow batch.

    Returns
    -------
    Column
        :data:`COMBINED_EVENT`.
    """
    names = _names(white_list, "white_list")
    nthreads = thread_count(threads)
    cut = columnar._max_sqsum(max_sqsum)
    if _mode(mode) == "rows":

        def rows(event: Any) -> list:
            from ionarc import coinset

            groups = coinset.as_minsqsum(_rows_event(event, "as_minsqsum", True), *_wl(names))
            return [_combined_row(g) for g in _cut_rows(groups, cut)]

        return _row_udf(rows, COMBINED_EVENT, [col])

    def batch(events: pa.Array) -> pa.Array:
        _no_null_events(events, "as_minsqsum")
        return columnar.as_minsqsum(events, names, max_sqsum=cut, threads=nthreads)

    return _arrow_udf(batch, COMBINED_EVENT, [col])


def filter_duphits(
    col: _ColumnOrName,
    seed: Optional[int] = None,
    event_id: Optional[_ColumnOrName] = None,
    *,
    mode: str = "arrow",
    threads: int = 1,
) -> Column:
    """Per event, a random maximal set of combinations that share no hit time.

    Parameters
    ----------
    col : Column or str
        A :data:`COMBINED_EVENT` column.
    seed : int, optional
        Makes the result reproducible (see `event_id`). Without it every
        batch draws from the system's random device.
    event_id : Column or str, optional
        An integer column identifying each event (an event number, or e.g.
        ``monotonically_increasing_id()`` of a DataFrame read the same way).
        With `seed`, an event's random order is a function of the seed and
        its id only: the same whatever the partitioning, batch size or
        cluster, and the order that :func:`ionarc.columnar.filter_duphits`
        gives with the same seed and ``event_ids`` (or the event at position
        ``id`` of a column without them). Without it the order depends on
        the event's position in its Arrow batch, that is on the partitioning.
    mode : {"arrow", "rows"}, default "arrow"
        ``"rows"``: :func:`ionarc.coinset.filter_duphits` per event; it
        draws from the system's random device and so takes no `seed`.
    threads : int, default 1
        Threads per Arrow batch.

    Returns
    -------
    Column
        :data:`COMBINED_EVENT`.
    """
    s = _seed(seed)
    nthreads = thread_count(threads)
    cols = [col] + ([] if event_id is None else [event_id])
    if _mode(mode) == "rows":
        _unseeded(s, "filter_duphits")

        def rows(event: Any) -> list:
            from ionarc import coinset

            kept = coinset.filter_duphits(_rows_event(event, "filter_duphits", True))
            return [_combined_row(g) for g in kept]

        return _row_udf(rows, COMBINED_EVENT, [col])

    def op(events: pa.Array, seed_: Optional[int], ids: Optional[np.ndarray] = None) -> pa.Array:
        return columnar.filter_duphits(events, seed_, event_ids=ids, threads=nthreads)

    def batch(events: pa.Array, *ids: pa.Array) -> pa.Array:
        _no_null_events(events, "filter_duphits")
        if ids and s is not None:
            return _by_id(op, events, ids[0], s, "filter_duphits")
        return op(events, s)

    return _arrow_udf(batch, COMBINED_EVENT, cols)


def best_combinations(
    col: _ColumnOrName,
    r: int,
    white_list: _Names = None,
    key_white_list: _Names = None,
    seed: Optional[int] = None,
    event_id: Optional[_ColumnOrName] = None,
    *,
    max_sqsum: Optional[float] = None,
    mode: str = "arrow",
    threads: int = 1,
) -> Column:
    """``filter_duphits(as_minsqsum(combine(col, r, white_list), key_white_list, max_sqsum=...), seed)`` in one pass.

    Parameters
    ----------
    col : Column or str
        An :data:`EVENT` column.
    r : int
        Hits per group.
    white_list, key_white_list : set of str, optional
        As in :func:`combine` and :func:`as_minsqsum`.
    seed : int, optional
        As in :func:`filter_duphits`.
    event_id : Column or str, optional
        As in :func:`filter_duphits`: with `seed`, the result of an event
        depends on the seed and its id only.
    max_sqsum : float, optional
        As in :func:`as_minsqsum`; the cut comes before the duplicate filter,
        so that a group failing it cannot push out one that passes.
    mode : {"arrow", "rows"}, default "arrow"
        ``"rows"``: the chain of :mod:`ionarc.coinset` calls per event
        (unseeded, as in :func:`filter_duphits`).
    threads : int, default 1
        Threads per Arrow batch.

    Returns
    -------
    Column
        :data:`COMBINED_EVENT`, each combination with one ``as_`` entry.
    """
    r = operator.index(r)
    names = _names(white_list, "white_list")
    keys = _names(key_white_list, "key_white_list")
    s = _seed(seed)
    nthreads = thread_count(threads)
    cut = columnar._max_sqsum(max_sqsum)
    cols = [col] + ([] if event_id is None else [event_id])
    if _mode(mode) == "rows":
        _unseeded(s, "best_combinations")

        def rows(event: Any) -> list:
            from ionarc import coinset

            groups = coinset.combine(_rows_event(event, "best_combinations", False), r, *_wl(names))
            best = _cut_rows(coinset.as_minsqsum(groups, *_wl(keys)), cut)
            return [_combined_row(g) for g in coinset.filter_duphits(best)]

        return _row_udf(rows, COMBINED_EVENT, [col])

    def op(events: pa.Array, seed_: Optional[int], ids: Optional[np.ndarray] = None) -> pa.Array:
        return columnar.best_combinations(events, r, names, keys, seed_, max_sqsum=cut, event_ids=ids,
                                          threads=nthreads)

    def batch(events: pa.Array, *ids: pa.Array) -> pa.Array:
        _no_null_events(events, "best_combinations")
        if ids and s is not None:
            return _by_id(op, events, ids[0], s, "best_combinations")
        return op(events, s)

    return _arrow_udf(batch, COMBINED_EVENT, cols)


def _pulses_batch(waves: pa.Array, sample_interval: float, threshold: float, kwargs: Dict[str, Any]) -> pa.Array:
    from .. import pulses

    n = len(waves)
    if not (pa.types.is_list(waves.type) or pa.types.is_large_list(waves.type) or pa.types.is_fixed_size_list(waves.type)):
        raise TypeError(f"ionarc.spark.find_pulses: expected an array of numbers, got {waves.type}")
    valid = np.ones(n, dtype=bool) if not waves.null_count else ~np.asarray(waves.is_null())
    lens = np.asarray(pc.list_value_length(waves).fill_null(-1), dtype=np.int64)
    counts = np.zeros(n, dtype=np.int64)
    parts: List[Tuple[np.ndarray, Any]] = []
    for length in np.unique(lens[valid]):
        rows = np.flatnonzero(valid & (lens == length))
        sub = waves if rows.size == n else waves.take(pa.array(rows))
        if not pa.types.is_fixed_size_list(sub.type):
            sub = sub.cast(pa.list_(sub.type.value_type, int(length)))
        found = pulses.find_pulses(sub, sample_interval, threshold, **kwargs)
        counts[rows] = found.counts
        parts.append((rows, found))
    offsets = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(counts, out=offsets[1:])
    total = int(offsets[-1])
    fields = {k: np.empty(total) for k in ("time", "amplitude", "width")}
    for rows, found in parts:
        dest = np.repeat(offsets[rows], found.counts) + (np.arange(len(found.time)) - np.repeat(found.offsets[:-1], found.counts))
        for k in fields:
            fields[k][dest] = getattr(found, k)
    if total > np.iinfo(np.int32).max:
        raise OverflowError(f"ionarc.spark.find_pulses: {total} pulses in one batch")
    values = pa.StructArray.from_arrays([pa.array(fields[k]) for k in fields], names=list(fields))
    mask = None if valid.all() else pa.array(~valid)
    return pa.ListArray.from_arrays(pa.array(offsets.astype(np.int32)), values, mask=mask)


def find_pulses(col: _ColumnOrName, sample_interval: float, threshold: float, **kwargs: Any) -> Column:
    """Pulses of every waveform of a column (constant-fraction discriminator).

    Per row, what :func:`ionarc.pulses.find_pulses` finds in the row's
    waveform, as ``array<struct<time, amplitude, width>>``. A null waveform
    gives null; waveforms of different lengths may share a column.

    Parameters
    ----------
    col : Column or str
        ``array<double>`` or ``array<float>`` waveforms (such as a ``channel{N}``
        column of the ``lma`` data source).
    sample_interval : float
        Time between samples (seconds, for example the header's ``sample_interval``).
    threshold : float
        Arming threshold of the discriminator.
    **kwargs
        Further arguments of :func:`ionarc.pulses.find_pulses` (``fraction``,
        ``delay``, ``polarity``, ``baseline``, ``dead_time`` in the units of
        `sample_interval`, ...); ``threads`` defaults to 1.  They are checked
        when the column is made.

    Returns
    -------
    Column
        :data:`PULSES`.
    """
    from .. import pulses

    opts = dict(kwargs)
    opts.setdefault("threads", 1)
    dt, thr = float(sample_interval), float(threshold)
    unknown = sorted(set(opts) - set(inspect.signature(pulses._cfd_options).parameters))
    if unknown:
        raise TypeError(f"ionarc.spark.find_pulses: unknown options {unknown} (those of ionarc.pulses.find_pulses)")
    pulses._cfd_options(dt, thr, **opts)  # a wrong option fails here, not on the executors

    def batch(waves: pa.Array) -> pa.Array:
        return _pulses_batch(waves, dt, thr, opts)

    return _arrow_udf(batch, PULSES, [col])


# ------------------------------------------------ species hypotheses



def hypotheses(col: _ColumnOrName, spectrometer: Any, species: Any, *, mode: str = "arrow", threads: int = 1) -> Column:
    """Every hit's ``as_`` filled from species hypotheses.

    Per event, what :func:`ionarc.spectrometer.attach` returns: one ``as_``
    entry per species whose window and radius cut the hit passes and whose
    inversion has a solution (existing entries are replaced).

    Parameters
    ----------
    col : Column or str
        An :data:`EVENT` column (hypotheses and flags may be null).
    spectrometer : ionarc.spectrometer.Spectrometer or its dict form
    species : ionarc.spectrometer.Species or a sequence of them (or dict forms)
    mode : {"arrow", "rows"}, default "arrow"
        ``"rows"``: :func:`ionarc.spectrometer.attach_dicts` per event, the reference.
    threads : int, default 1
        Threads per Arrow batch in each worker.

    Returns
    -------
    Column
        :data:`EVENT`.
    """
    from .. import spectrometer as _sp

    spec = _sp._spectrometer_of(spectrometer)
    sps = _sp._species_tuple(species)
    nthreads = thread_count(threads)
    if _mode(mode) == "rows":

        def rows(event: Any) -> list:
            from ionarc import spectrometer as sp_

            hits = _rows_event(event, "hypotheses", False)
            return [_hit_row(h) for h in sp_.attach_dicts([hits], spec, sps)[0]]

        return _row_udf(rows, EVENT, [col])

    def batch(events: pa.Array) -> pa.Array:
        _no_null_events(events, "hypotheses")
        return _sp.attach(events, spec, sps, threads=nthreads)

    return _arrow_udf(batch, EVENT, [col])




# ------------------------------------------------------- delay-line anodes



def delayline_hits(detector: Any, channels: Dict[str, _ColumnOrName], *, time_unit: float = 1.0,
                   threads: int = 1) -> Column:
    """Hits of a delay-line detector from its channels' pulse columns.

    Per row, what :func:`ionarc.delayline.reconstruct` finds from the row's
    pulses of every channel.

    Parameters
    ----------
    detector : ionarc.delayline.Detector
    channels : dict of str to Column or str
        One column per channel of the detector (``detector.channels``):
        :data:`PULSES` (as :func:`find_pulses` makes them; their ``time``) or
        ``array<double>`` of pulse times, increasing within a row. A null row
        has no pulses.
    time_unit : float, default 1
        ns per unit of the pulse times: 1e9 for times in seconds (the
        :func:`find_pulses` times with the header's ``sample_interval``).
    threads : int, default 1
        Threads per Arrow batch.

    Returns
    -------
    Column
        :data:`EVENT` (``array<HIT>``), ``flag`` as documented in
        :mod:`ionarc.delayline`.
    """
    from .. import delayline

    if not isinstance(detector, delayline.Detector):
        raise TypeError(f"ionarc.spark.delayline_hits: expected a Detector, got {type(detector).__name__}")
    names = detector.channels
    if not isinstance(channels, dict) or set(channels) != set(names):
        raise ValueError(f"ionarc.spark.delayline_hits: channels must map exactly {', '.join(names)} to columns")
    scale = float(time_unit)
    if not (scale > 0 and np.isfinite(scale)):
        raise ValueError(f"ionarc.spark.delayline_hits: time_unit must be positive, got {time_unit}")
    n_threads = thread_count(threads)

    def batch(*arrays: pa.Array) -> pa.Array:
        cols = {}
        for name, a in zip(names, arrays):
            times, offsets = delayline._arrow_times(name, a)
            cols[name] = (times * scale if scale != 1.0 else times, offsets)
        return delayline.reconstruct(detector, cols, threads=n_threads)

    return _arrow_udf(batch, EVENT, [channels[n] for n in names])


