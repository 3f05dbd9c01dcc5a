"""The record types, the checks and native levels of input columns, and the built output."""

# mypy: ignore-errors
# (users type-check against the package's stub, __init__.pyi, not this part)

from __future__ import annotations

import operator
from typing import Any, Iterable, List, Optional, Sequence, Tuple, Union

import numpy as np
import pyarrow as pa

from .. import _columnar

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




