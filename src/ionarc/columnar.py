"""Whole batches of events through ``combine``, ``as_minsqsum`` and
``filter_duphits``: Arrow in, Arrow out.

The operations of :mod:`ionarc.coinset`, applied to every event of a column
at once. An event column is a ``list<HIT>`` array (one element per event); the
combinations of an event are a ``list<COMBINED>`` element. Per event, every
function returns what the function of the same name in :mod:`ionarc.coinset`
returns for that event, bit for bit (see :func:`to_pylist`), with one
exception: where a choice is between equals (two assignments of a group that
give the same combined key, as names with commas can; square sums that tie or
are NaN), the columnar functions keep the first in a fixed order (assignment
order, member 0 changing fastest, each hit's names in its map's entry order),
while :mod:`ionarc.coinset` keeps the first in the order of its own internal
tables, which may differ.

The native kernels read the Arrow buffers in place, run with the interpreter
lock released and split the events over threads; results are built as Arrow
buffers directly, and the memory of released results (up to 256 MiB) is kept
for the next ones. Input columns are checked first: a null where a value is
needed, offsets out of range or a wrong type end in :class:`ValueError` or
:class:`TypeError` naming the column and the event.

Accepted event columns: a :class:`pyarrow.Array` or :class:`pyarrow.ChunkedArray`
(e.g. a column of a Table), anything that exports the Arrow PyCapsule interface
(``__arrow_c_array__`` or ``__arrow_c_stream__``), and an awkward Array when
awkward is installed.
"""

from __future__ import annotations

import operator
import os
from typing import Any, Iterable, List, Optional, Sequence, Tuple, Union

import numpy as np
import pyarrow as pa

from . import _columnar

__all__ = [
    "ANALYZED",
    "HYPOTHESES",
    "HIT",
    "COMBINED",
    "zip_to_hits",
    "combine",
    "as_minsqsum",
    "filter_duphits",
    "best_combinations",
    "to_arrow",
    "to_pylist",
]

#: Momentum and kinetic energy of a hit under one hypothesis.
ANALYZED = pa.struct([("pz", pa.float64()), ("px", pa.float64()), ("py", pa.float64()), ("ke", pa.float64())])
#: Hypothesis name (or combined key) to its values; a null map has no entries.
HYPOTHESES = pa.map_(pa.string(), ANALYZED)
#: One hit; a null flag means "no flag".
HIT = pa.struct(
    [("t", pa.float64()), ("x", pa.float64()), ("y", pa.float64()), ("as_", HYPOTHESES), ("flag", pa.int32())]
)
#: One combination of hits: its members, its summed hypotheses and its flag.
COMBINED = pa.struct([("comb", pa.list_(HIT)), ("as_", HYPOTHESES), ("flag", pa.int32())])

_ArrowLike = Any
_WhiteList = Optional[Iterable[Union[str, bytes]]]
_Seed = Union[None, int, np.random.Generator]

_Level = Tuple[int, int, int, int, int, int, int, int]


# ------------------------------------------------------------------ input


def _column(obj: _ArrowLike, name: str) -> List[pa.Array]:
    """The chunks of an event column, whatever form it comes in."""
    if isinstance(obj, pa.ChunkedArray):
        return list(obj.chunks)
    if isinstance(obj, pa.Array):
        return [obj]
    if type(obj).__module__.split(".")[0] == "awkward":
        import awkward as ak

        return _column(ak.to_arrow(obj, list_to32=True, string_to32=True, extensionarray=False), name)
    if hasattr(obj, "__arrow_c_stream__"):
        return list(pa.chunked_array(obj).chunks)
    if hasattr(obj, "__arrow_c_array__"):
        return [pa.array(obj)]
    raise TypeError(
        f"{name}: expected a pyarrow Array or ChunkedArray, an Arrow PyCapsule exporter or an awkward Array, "
        f"got {type(obj).__name__} (use ionarc.columnar.to_arrow for lists of dicts)"
    )


def _float(t: pa.DataType, col: str) -> pa.DataType:
    if pa.types.is_floating(t) or pa.types.is_integer(t):
        return pa.float64()
    raise TypeError(f"{col}: expected double, got {t}")


def _field(t: pa.StructType, name: str) -> Optional[pa.Field]:
    i = t.get_field_index(name)
    if i < 0:
        return None
    return t.field(i)


def _struct(t: pa.DataType, col: str, required: Sequence[str], normalize: Any) -> pa.DataType:
    """`t` with the named fields normalized; other fields left as they are."""
    if not pa.types.is_struct(t):
        raise TypeError(f"{col}: expected a struct, got {t}")
    for name in required:
        if _field(t, name) is None:
            raise TypeError(f"{col}: missing field {name!r} in {t}")
    fields = []
    for i in range(t.num_fields):
        f = t.field(i)
        fields.append(f.with_type(normalize(f.name, f.type)))
    return pa.struct(fields)


def _list(t: pa.DataType, col: str) -> pa.DataType:
    if pa.types.is_list(t) or pa.types.is_large_list(t):
        return t.value_type
    raise TypeError(f"{col}: expected a list, got {t}")


def _hypotheses(t: pa.DataType, col: str) -> pa.DataType:
    """map<string, struct<pz, px, py, ke>>, or a list of key-value structs."""

    def value(name: str, ft: pa.DataType) -> pa.DataType:
        return _float(ft, f"{col}.value.{name}") if name in ("pz", "px", "py", "ke") else ft

    def key(kt: pa.DataType) -> pa.DataType:
        if pa.types.is_string(kt) or pa.types.is_large_string(kt):
            return pa.string()
        raise TypeError(f"{col}.key: expected string, got {kt}")

    if pa.types.is_map(t):
        return pa.map_(
            key(t.key_type), _struct(t.item_type, f"{col}.value", ("pz", "px", "py", "ke"), value)
        )
    if pa.types.is_list(t) or pa.types.is_large_list(t):
        entry = t.value_type
        if pa.types.is_struct(entry) and entry.num_fields == 2:
            k, v = entry.field(0), entry.field(1)
            return pa.list_(
                pa.struct(
                    [
                        k.with_type(key(k.type)),
                        v.with_type(_struct(v.type, f"{col}.value", ("pz", "px", "py", "ke"), value)),
                    ]
                )
            )
    raise TypeError(f"{col}: expected map<string, struct<pz, px, py, ke>>, got {t}")


def _hit_type(t: pa.DataType, col: str) -> pa.DataType:
    def normalize(name: str, ft: pa.DataType) -> pa.DataType:
        if name in ("t", "x", "y"):
            return _float(ft, f"{col}.{name}")
        if name == "as_":
            return _hypotheses(ft, f"{col}.as_")
        if name == "flag":
            if pa.types.is_integer(ft):
                return pa.int32()
            raise TypeError(f"{col}.flag: expected int32, got {ft}")
        return ft

    return _struct(t, col, ("t", "x", "y"), normalize)


def _combined_type(t: pa.DataType, col: str) -> pa.DataType:
    def normalize(name: str, ft: pa.DataType) -> pa.DataType:
        if name == "comb":
            return pa.list_(_hit_type(_list(ft, f"{col}.comb"), f"{col}.comb"))
        if name == "as_":
            return _hypotheses(ft, f"{col}.as_")
        if name == "flag":
            if pa.types.is_integer(ft):
                return pa.int32()
            raise TypeError(f"{col}.flag: expected int32, got {ft}")
        return ft

    return _struct(t, col, ("comb",), normalize)


def _normalized(chunks: List[pa.Array], col: str, combined: bool) -> List[pa.Array]:
    out = []
    for a in chunks:
        element = (_combined_type if combined else _hit_type)(_list(a.type, col), col)
        target = pa.list_(element)
        if a.type != target:
            try:
                a = a.cast(target)
            except (pa.ArrowInvalid, pa.ArrowNotImplementedError) as e:
                raise ValueError(f"{col}: cannot convert {a.type} to {target}: {e}") from None
        out.append(a)
    return out


def _buffer(b: Optional[pa.Buffer]) -> Tuple[int, int]:
    if b is None:
        return 0, 0
    if not b.is_cpu:
        raise TypeError("Arrow buffers must be in CPU memory")
    return b.address, b.size


def _level(a: pa.Array, nbuffers: int) -> _Level:
    bufs = a.buffers()[:nbuffers] + [None] * 3
    return (len(a), a.offset) + _buffer(bufs[0]) + _buffer(bufs[1] if nbuffers > 1 else None) + _buffer(
        bufs[2] if nbuffers > 2 else None
    )  # type: ignore[return-value]


def _child(a: pa.StructArray, name: str) -> Optional[pa.Array]:
    i = a.type.get_field_index(name)
    return None if i < 0 else a.field(i)


def _map_levels(m: Optional[pa.Array]) -> List[Optional[_Level]]:
    if m is None:
        return [None] * 8
    entries = m.values
    key, value = entries.field(0), entries.field(1)
    return [_level(m, 2), _level(entries, 1), _level(key, 3), _level(value, 1)] + [
        _level(_child(value, f), 2) for f in ("pz", "px", "py", "ke")  # type: ignore[arg-type]
    ]


def _hit_levels(h: pa.StructArray) -> List[Optional[_Level]]:
    flag = _child(h, "flag")
    return (
        [_level(h, 1)]
        + [_level(_child(h, f), 2) for f in ("t", "x", "y")]  # type: ignore[arg-type]
        + _map_levels(_child(h, "as_"))
        + [None if flag is None else _level(flag, 2)]
    )


def _event_levels(chunks: List[pa.Array]) -> List[Tuple[Optional[_Level], ...]]:
    return [tuple([_level(a, 2)] + _hit_levels(a.values)) for a in chunks]


def _combined_levels(chunks: List[pa.Array]) -> List[Tuple[Optional[_Level], ...]]:
    out = []
    for a in chunks:
        group = a.values
        comb = _child(group, "comb")
        flag = _child(group, "flag")
        out.append(
            tuple(
                [_level(a, 2), _level(group, 1), _level(comb, 2)]  # type: ignore[arg-type]
                + _hit_levels(comb.values)  # type: ignore[union-attr]
                + _map_levels(_child(group, "as_"))
                + [None if flag is None else _level(flag, 2)]
            )
        )
    return out


def _white_list(white_list: _WhiteList, name: str) -> Optional[List[bytes]]:
    if white_list is None:
        return None
    if isinstance(white_list, (str, bytes)):
        raise TypeError(f"{name}: expected a set of names, got {type(white_list).__name__}")
    out = []
    for s in white_list:
        if isinstance(s, str):
            out.append(s.encode("utf-8"))
        elif isinstance(s, bytes):
            out.append(s)
        else:
            raise TypeError(f"{name}: names must be str or bytes, got {type(s).__name__}")
    return out


def _threads(threads: Optional[int]) -> int:
    if threads is None:
        return os.cpu_count() or 1
    n = operator.index(threads)
    if n < 1:
        raise ValueError(f"threads must be at least 1, got {n}")
    return min(n, 1024)


def _r(r: int) -> int:
    n = operator.index(r)
    if not -(2**31) <= n < 2**31:
        raise OverflowError(f"r must fit a 32-bit signed integer, got {n}")
    return n


def _max_sqsum(max_sqsum: Optional[float]) -> Optional[float]:
    if max_sqsum is None:
        return None
    try:
        if isinstance(max_sqsum, (str, bytes, bytearray)):
            raise TypeError
        value = float(max_sqsum)
    except (TypeError, ValueError, OverflowError):
        raise TypeError(f"max_sqsum must be a number or None, got {max_sqsum!r}") from None
    if not value >= 0.0:  # also NaN, which would keep nothing
        raise ValueError(f"max_sqsum must be a number >= 0 (a bound on pz**2 + px**2 + py**2), got {value!r}")
    return value


def _seed(seed: _Seed) -> int:
    if seed is None:
        return int(_columnar.random_seed())
    if isinstance(seed, np.random.Generator):
        return int(seed.integers(0, 2**64, dtype=np.uint64))
    n = operator.index(seed)
    if not 0 <= n < 2**64:
        raise ValueError(f"seed must be in [0, 2**64), got {n}")
    return n


def _event_ids(event_ids: Any, chunks: List[pa.Array]) -> Optional[np.ndarray]:
    """Per-event keys of the random choices as int64, one per event of the column."""
    if event_ids is None:
        return None
    if isinstance(event_ids, pa.ChunkedArray):
        event_ids = event_ids.combine_chunks()
    if isinstance(event_ids, pa.Array):
        if event_ids.null_count:
            row = int(np.flatnonzero(np.asarray(event_ids.is_null()))[0])
            raise ValueError(f"event_ids: null id (event {row})")
        if not pa.types.is_integer(event_ids.type):
            raise TypeError(f"event_ids: expected integers, got {event_ids.type}")
        event_ids = event_ids.to_numpy(zero_copy_only=False)
    ids = np.asarray(event_ids)
    if ids.ndim != 1 or not (ids.dtype.kind in "iu" or ids.size == 0):
        raise TypeError("event_ids: expected a one-dimensional sequence of integers")
    if ids.dtype == np.uint64 and ids.size and int(ids.max()) >= 2**63:
        raise ValueError("event_ids: values out of the 64-bit signed range")
    events = sum(len(c) for c in chunks)
    if ids.size != events:
        raise ValueError(f"event_ids: {ids.size} ids for {events} events")
    return np.ascontiguousarray(ids, dtype=np.int64)


# ----------------------------------------------------------------- output


def _py_buffer(a: np.ndarray) -> pa.Buffer:
    return pa.py_buffer(a)


def _doubles(a: np.ndarray) -> pa.Array:
    return pa.Array.from_buffers(pa.float64(), len(a), [None, _py_buffer(a)])


def _ints(a: np.ndarray, valid: np.ndarray, nulls: int) -> pa.Array:
    return pa.Array.from_buffers(
        pa.int32(), len(a), [_py_buffer(valid) if nulls else None, _py_buffer(a)], null_count=nulls
    )


def _map(offsets: np.ndarray, key_offsets: np.ndarray, key_bytes: np.ndarray, values: Sequence[np.ndarray]) -> pa.Array:
    n = len(key_offsets) - 1
    keys = pa.Array.from_buffers(pa.string(), n, [None, _py_buffer(key_offsets), _py_buffer(key_bytes)])
    value = pa.StructArray.from_arrays([_doubles(v) for v in values], fields=list(ANALYZED))
    entries = pa.StructArray.from_arrays([keys, value], fields=[HYPOTHESES.key_field, HYPOTHESES.item_field])
    return pa.Array.from_buffers(HYPOTHESES, len(offsets) - 1, [None, _py_buffer(offsets)], children=[entries])


def _build(d: dict) -> pa.Array:
    hit_map = _map(
        d["hit_map_offsets"], d["hit_key_offsets"], d["hit_key_bytes"],
        [d["hit_pz"], d["hit_px"], d["hit_py"], d["hit_ke"]],
    )
    hits = pa.StructArray.from_arrays(
        [
            _doubles(d["hit_t"]), _doubles(d["hit_x"]), _doubles(d["hit_y"]), hit_map,
            _ints(d["hit_flag"], d["hit_flag_valid"], d["hit_flag_nulls"]),
        ],
        fields=list(HIT),
    )
    comb = pa.Array.from_buffers(
        pa.list_(HIT), len(d["comb_offsets"]) - 1, [None, _py_buffer(d["comb_offsets"])], children=[hits]
    )
    as_ = _map(d["map_offsets"], d["key_offsets"], d["key_bytes"], [d["pz"], d["px"], d["py"], d["ke"]])
    groups = pa.StructArray.from_arrays(
        [comb, as_, _ints(d["flag"], d["flag_valid"], d["flag_nulls"])], fields=list(COMBINED)
    )
    return pa.Array.from_buffers(
        pa.list_(COMBINED), len(d["event_offsets"]) - 1, [None, _py_buffer(d["event_offsets"])], children=[groups]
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
        cols[name] = a.cast(pa.float64())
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
            flags = f.cast(pa.int32())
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
        _event_levels(chunks), _r(r), _white_list(white_list, "white_list"), _threads(threads)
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
        _combined_levels(chunks), _white_list(white_list, "white_list"), _threads(threads), _max_sqsum(max_sqsum)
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
        _combined_levels(chunks), _seed(seed), _threads(threads), _event_ids(event_ids, chunks)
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
        _threads(threads),
        _max_sqsum(max_sqsum),
        _event_ids(event_ids, chunks),
    )
    return _build(out)


# ------------------------------------------------------------- dict forms


def _hit_record(h: dict) -> dict:
    return {
        "t": h["t"],
        "x": h["x"],
        "y": h["y"],
        "as_": list((h.get("as_") or {}).items()),
        "flag": h.get("flag"),
    }


def to_arrow(events: Sequence[Sequence[dict]], combined: Optional[bool] = None) -> pa.Array:
    """An event column from the dict form of :mod:`ionarc.coinset`.

    Parameters
    ----------
    events : sequence of sequences of dict
        Per event, its hit dicts (or combination dicts, with ``"comb"``).
    combined : bool, optional
        Whether the records are combinations; by default, whether the first
        record has a ``"comb"`` key.

    Returns
    -------
    pyarrow.Array
        ``list<HIT>`` or ``list<COMBINED>``.
    """
    if combined is None:
        combined = any("comb" in rec for ev in events for rec in ev[:1])
    if combined:
        rows = [
            [
                {"comb": [_hit_record(h) for h in g["comb"]], "as_": list((g.get("as_") or {}).items()),
                 "flag": g.get("flag")}
                for g in ev
            ]
            for ev in events
        ]
        return pa.array(rows, type=pa.list_(COMBINED))
    return pa.array([[_hit_record(h) for h in ev] for ev in events], type=pa.list_(HIT))


def _names(entries: Optional[List[Any]]) -> dict:
    """A map's entries (pairs, or key-value records) as a dict: the first of equal keys."""
    out: dict = {}
    for entry in entries or ():
        k, v = entry.values() if isinstance(entry, dict) else entry
        if k not in out:
            out[k] = {"pz": v["pz"], "px": v["px"], "py": v["py"], "ke": v["ke"]}
    return out


def _hit_dict(h: dict) -> dict:
    d = {"t": h["t"], "x": h["x"], "y": h["y"], "as_": _names(h.get("as_"))}
    if h.get("flag") is not None:
        d["flag"] = h["flag"]
    return d


def to_pylist(column: _ArrowLike) -> List[List[dict]]:
    """The dict form of :mod:`ionarc.coinset` of an event column.

    Parameters
    ----------
    column : Arrow column of ``list<HIT>`` or ``list<COMBINED>``

    Returns
    -------
    list of list of dict
        Per event, its hit or combination dicts: ``"as_"`` a dict (the first
        of equal names), ``"flag"`` only where it is not null.
    """
    out: List[List[dict]] = []
    for chunk in _column(column, "column"):
        element = _list(chunk.type, "column")
        is_combined = pa.types.is_struct(element) and element.get_field_index("comb") >= 0
        for ev in chunk.to_pylist():
            if ev is None:
                raise ValueError(f"column: null event (event {len(out)})")
            if is_combined:
                rows = []
                for g in ev:
                    d = {"comb": [_hit_dict(h) for h in g["comb"]], "as_": _names(g.get("as_"))}
                    if g.get("flag") is not None:
                        d["flag"] = g["flag"]
                    rows.append(d)
                out.append(rows)
            else:
                out.append([_hit_dict(h) for h in ev])
    return out
