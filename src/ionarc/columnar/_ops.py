"""The hit operations on whole batches of events."""

# mypy: ignore-errors
# (users type-check against the package's stub, __init__.pyi, not this part)

from __future__ import annotations

from typing import Optional

import numpy as np
import pyarrow as pa

from .. import _columnar
from .._internal.threads import thread_count
from ._arrays import (
    ANALYZED,
    HIT,
    HYPOTHESES,
    _ArrowLike,
    _build,
    _column,
    _combined_levels,
    _event_ids,
    _event_levels,
    _max_sqsum,
    _normalized,
    _r,
    _Seed,
    _seed,
    _white_list,
    _WhiteList,
)

# ------------------------------------------------------------- operations


def zip_to_hits(t: _ArrowLike, x: _ArrowLike, y: _ArrowLike, offsets: _ArrowLike, flag: _ArrowLike = None) -> pa.Array:
    """Events of hits from flat columns and event offsets.

    Parameters
    ----------
    t, x, y : array-like of float
        Time and position of every hit, all events one after another; all
        three (and `flag`) must have the same length and no nulls.
    offsets : array-like of int
        Event ``i`` holds the hits ``offsets[i]`` to ``offsets[i+1] - 1``;
        nondecreasing, within the columns.
    flag : array-like of int, optional
        Flag of every hit; a null is a hit without flag. Without it no hit has one.

    Returns
    -------
    pyarrow.Array
        ``list<HIT>``, one element per event, hits without hypotheses.

    Raises
    ------
    ValueError
        Columns of unequal length, nulls in `t`, `x`, `y` (named by event, or
        by position when no event holds the hit), or bad offsets.
    TypeError
        A column that is not numbers (integers for `flag`), in any byte order.
    """
    cols = {}
    for name, values in (("t", t), ("x", x), ("y", y)):
        if isinstance(values, pa.Array):
            a = values
        else:
            try:
                arr = np.asarray(values, dtype=np.float64)
            except (TypeError, ValueError) as e:
                raise type(e)(f"{name}: {e}") from None
            if arr.ndim != 1:
                raise TypeError(f"{name}: expected a one-dimensional sequence of numbers")
            a = pa.array(arr)
        if not (pa.types.is_floating(a.type) or pa.types.is_integer(a.type)):
            raise TypeError(f"{name}: expected numbers, got {a.type}")
        cols[name] = a if a.type == pa.float64() else a.cast(pa.float64())  # a cast imports pyarrow.compute
    n = len(cols["t"])
    if flag is None:
        flags = pa.nulls(n, pa.int32())
    else:
        if isinstance(flag, pa.Array):
            f = flag
        else:
            if isinstance(flag, np.ndarray) and not flag.dtype.isnative:
                flag = flag.astype(flag.dtype.newbyteorder("="))  # Arrow takes native byte order only
            try:
                f = pa.array(flag)
            except pa.ArrowException as e:
                raise TypeError(f"flag: {e}") from None
        if not (pa.types.is_integer(f.type) or pa.types.is_null(f.type)):
            raise TypeError(f"flag: expected integers, got {f.type}")
        try:
            flags = f if f.type == pa.int32() else f.cast(pa.int32())
        except pa.ArrowInvalid as e:
            raise ValueError(f"flag: {e}") from None
    for name, a in list(cols.items()) + [("flag", flags)]:
        if len(a) != n:
            raise ValueError(f"{name}: length {len(a)} differs from the length of t ({n})")
    off = np.asarray(offsets.to_numpy(zero_copy_only=False) if isinstance(offsets, pa.Array) else offsets)
    if off.ndim != 1 or not (off.dtype.kind in "iu" or off.size == 0):
        raise TypeError("offsets: expected a one-dimensional sequence of integers")
    if off.size and (off.min() < -(2**31) or off.max() >= 2**31):
        raise ValueError("offsets: values out of the 32-bit range")
    off32 = np.ascontiguousarray(off, dtype=np.int32)
    if off32.size == 0:
        off32 = np.zeros(1, dtype=np.int32)
    _columnar.check_offsets(off32, n, "offsets")
    for name, a in cols.items():
        if a.null_count:
            pos = int(np.flatnonzero(np.asarray(a.is_null()))[0])
            first, end = int(off32[0]), int(off32[-1])
            if not first <= pos < end:
                cover = f"events cover hits {first} to {end - 1}" if end > first else "no event holds a hit"
                raise ValueError(f"{name}: null value at hit {pos}, outside every event ({cover})")
            event = int(np.searchsorted(off32, pos, side="right")) - 1
            raise ValueError(f"{name}: null value (event {event})")
    no_names = pa.MapArray.from_arrays(
        pa.array(np.zeros(n + 1, dtype=np.int32)), pa.array([], pa.string()), pa.array([], ANALYZED), type=HYPOTHESES
    )
    hits = pa.StructArray.from_arrays([cols["t"], cols["x"], cols["y"], no_names, flags], fields=list(HIT))
    return pa.ListArray.from_arrays(pa.array(off32), hits, type=pa.list_(HIT))


def combine(events: _ArrowLike, r: int, white_list: _WhiteList = None, *, threads: Optional[int] = None) -> pa.Array:
    """Every group of `r` hits of every event, with its summed hypotheses.

    Per event, what :func:`ionarc.coinset.combine` returns: groups of hits that
    have hypotheses (with `white_list`, a listed one) in lexicographic order of
    their positions; per group one ``as_`` entry per assignment of one name per
    member, under the names joined by ",", summed in member order; the group
    flag is the largest member flag.

    Parameters
    ----------
    events : Arrow column of ``list<HIT>``
        One element per event.
    r : int
        Hits per group; a negative `r`, or one larger than the hits that take
        part, gives no groups.
    white_list : set of str, optional
        Hypothesis names; only hits that have one of them take part (with all
        their names).
    threads : int, optional
        Threads to split the events over; all cores by default, never more
        than the cores (nor one per fewer than 256 events). The result does
        not depend on it.

    Returns
    -------
    pyarrow.Array
        ``list<COMBINED>``, one element per event.

    Raises
    ------
    ValueError
        `r` is 0, or the column holds a null or bad offsets where a value is needed.
    TypeError
        The column is not of the event layout.
    OverflowError
        A group has 2**31 or more assignments, or the result outgrows one array.
    """
    chunks = _normalized(_column(events, "events"), "events", False)
    out = _columnar.combine(
        _event_levels(chunks), _r(r), _white_list(white_list, "white_list"), thread_count(threads)
    )
    return _build(out)


def as_minsqsum(
    combined: _ArrowLike,
    white_list: _WhiteList = None,
    *,
    max_sqsum: Optional[float] = None,
    threads: Optional[int] = None,
) -> pa.Array:
    """Per combination, the combined key of the least summed-momentum square sum.

    Per event, what the list form of :func:`ionarc.coinset.as_minsqsum`
    returns: every combination keeps the one ``as_`` entry whose
    ``(pz*pz + px*px) + py*py`` is least (the first of equal ones in map
    order; a NaN never replaces an earlier entry); combinations left without
    an entry are dropped, and with `max_sqsum` so are those whose kept entry
    is above the cut.

    Parameters
    ----------
    combined : Arrow column of ``list<COMBINED>``
        One element per event, as from :func:`combine`.
    white_list : set of str, optional
        Combined keys (such as ``"p,d"``) that may win; others are ignored.
    max_sqsum : float, optional
        The selection cut, in the units of the momenta squared (a.u.²): a
        combination is kept only if its winning entry's
        ``(pz*pz + px*px) + py*py`` is at most this (so ``max_sqsum=4.0``
        keeps ``|p_sum| <= 2``). A NaN sum never passes. None (the default)
        keeps every combination that has a winner.
    threads : int, optional
        Threads to split the events over; all cores by default, never more
        than the cores (nor one per fewer than 256 events).

    Returns
    -------
    pyarrow.Array
        ``list<COMBINED>``, one element per event.

    Raises
    ------
    ValueError, TypeError
        The column is not a valid ``list<COMBINED>`` column.
    """
    chunks = _normalized(_column(combined, "combined"), "combined", True)
    out = _columnar.as_minsqsum(
        _combined_levels(chunks), _white_list(white_list, "white_list"), thread_count(threads), _max_sqsum(max_sqsum)
    )
    return _build(out)


def filter_duphits(
    combined: _ArrowLike, seed: _Seed = None, *, event_ids: _ArrowLike = None, threads: Optional[int] = None
) -> pa.Array:
    """Per event, a random maximal set of combinations that share no hit time.

    The combinations of each event are visited in a uniformly random order and
    each is kept when none of its member times ``t`` equals one of those kept
    before it; the kept ones stay in input order.

    Parameters
    ----------
    combined : Arrow column of ``list<COMBINED>``
        One element per event.
    seed : int or numpy.random.Generator, optional
        Makes the result reproducible: each event's random order is a function
        of the seed and the event's key only (not of threads or chunks).
        A Generator gives one seed drawn from it. Without a seed, the system's
        random device seeds the call.
    event_ids : array-like of int, optional
        The key of every event (64-bit signed, one per event, no nulls), such
        as its LMA tag or its number in the run, so that an event's order does
        not depend on the batch it comes in. By default an event's key is its
        position in the column: ``event_ids=range(n)`` gives the same result.
    threads : int, optional
        Threads to split the events over; all cores by default, never more
        than the cores (nor one per fewer than 256 events).

    Returns
    -------
    pyarrow.Array
        ``list<COMBINED>``, one element per event.

    Raises
    ------
    ValueError, TypeError
        The column is not a valid ``list<COMBINED>`` column, or a bad seed.
    """
    chunks = _normalized(_column(combined, "combined"), "combined", True)
    out = _columnar.filter_duphits(
        _combined_levels(chunks), _seed(seed), thread_count(threads), _event_ids(event_ids, chunks)
    )
    return _build(out)


def best_combinations(
    events: _ArrowLike,
    r: int,
    white_list: _WhiteList = None,
    key_white_list: _WhiteList = None,
    seed: _Seed = None,
    *,
    max_sqsum: Optional[float] = None,
    event_ids: _ArrowLike = None,
    threads: Optional[int] = None,
) -> pa.Array:
    """``filter_duphits(as_minsqsum(combine(events, r, white_list), key_white_list, max_sqsum=...), seed)`` in one pass.

    Only the winning assignment of each group is kept on the way, so memory
    and time do not grow with the assignments kept by :func:`combine`. With
    the same seed the result equals the unfused chain exactly.

    The cut `max_sqsum` is applied to each group's winning assignment
    *before* the duplicate filter, as an analysis cuts: a group that would
    fail the cut takes no part in the random choice among groups sharing a
    hit, and so cannot push out a group that passes it.

    Parameters
    ----------
    events : Arrow column of ``list<HIT>``
        One element per event.
    r : int
        Hits per group.
    white_list : set of str, optional
        Hypothesis names that let a hit take part (as in :func:`combine`).
    key_white_list : set of str, optional
        Combined keys that may win (as in :func:`as_minsqsum`).
    seed : int or numpy.random.Generator, optional
        As in :func:`filter_duphits`.
    max_sqsum : float, optional
        As in :func:`as_minsqsum`: keep a group only if its winning
        assignment's ``(pz*pz + px*px) + py*py`` is at most this (a NaN never
        passes); the cut comes before the duplicate filter.
    event_ids : array-like of int, optional
        As in :func:`filter_duphits`.
    threads : int, optional
        Threads to split the events over; all cores by default, never more
        than the cores (nor one per fewer than 256 events).

    Returns
    -------
    pyarrow.Array
        ``list<COMBINED>``, one element per event, each combination with one ``as_`` entry.

    Raises
    ------
    ValueError, TypeError, OverflowError
        As for :func:`combine`; `OverflowError` also for an event with
        2**31 or more groups of `r` hits, before they are formed.
    """
    chunks = _normalized(_column(events, "events"), "events", False)
    out = _columnar.best_combinations(
        _event_levels(chunks),
        _r(r),
        _white_list(white_list, "white_list"),
        _white_list(key_white_list, "key_white_list"),
        _seed(seed),
        thread_count(threads),
        _max_sqsum(max_sqsum),
        _event_ids(event_ids, chunks),
    )
    return _build(out)




