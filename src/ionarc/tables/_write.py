"""The writer of pulse and hit tables, in every layout the readers take."""

from __future__ import annotations

import os
from typing import Any, Dict, Iterable, List, Optional, Tuple

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from ._layout import FORMATS, LAYOUTS, Table

_HEAD = ("file", "offset", "tag", "key", "event")


def _flat(a: pa.Array) -> Tuple[np.ndarray, np.ndarray]:
    """Flat values and int64 offsets of a list column (a list of structs gives its ``time`` field)."""
    if isinstance(a, pa.ChunkedArray):
        a = a.combine_chunks()
    flat = pc.list_flatten(a)
    if pa.types.is_struct(flat.type):
        flat = flat.field("time")
    counts = pc.list_value_length(a).fill_null(0).to_numpy(zero_copy_only=False).astype(np.int64)
    off = np.zeros(len(a) + 1, dtype=np.int64)
    np.cumsum(counts, out=off[1:])
    return np.asarray(flat.to_numpy(zero_copy_only=False), dtype=np.float64), off


def _hits(a: pa.Array) -> Dict[str, Tuple[np.ndarray, np.ndarray]]:
    if isinstance(a, pa.ChunkedArray):
        a = a.combine_chunks()
    flat = pc.list_flatten(a)
    counts = pc.list_value_length(a).fill_null(0).to_numpy(zero_copy_only=False).astype(np.int64)
    off = np.zeros(len(a) + 1, dtype=np.int64)
    np.cumsum(counts, out=off[1:])
    out = {q: (np.asarray(flat.field(q).to_numpy(zero_copy_only=False), dtype=np.float64), off) for q in "txy"}
    f = flat.field("flag").fill_null(0)
    out["flag"] = (np.asarray(f.to_numpy(zero_copy_only=False), dtype=np.int32), off)
    return out


def _kind_of(schema: pa.Schema) -> Tuple[str, List[str]]:
    """("hits", its detector prefixes: "" for one, "<detector>." for ``<detector>.hits`` columns), or
    ("pulses", the channel columns)."""
    if "hits" in schema.names:
        return "hits", [""]
    groups = [f.name[:-4] for f in schema if f.name.endswith(".hits") and len(f.name) > 5]
    if groups:
        return "hits", groups
    chans = [f.name for f in schema if f.name not in _HEAD and (pa.types.is_list(f.type) or pa.types.is_large_list(f.type))]
    if not chans:
        raise ValueError("batches: expected a 'hits' column or list columns of pulses per channel")
    return "pulses", chans


def _to_list(values: np.ndarray, off: np.ndarray) -> pa.Array:
    return pa.ListArray.from_arrays(pa.array(off.astype(np.int32)), pa.array(values))


class _H5Writer:
    """Resizable chunked datasets, appended batch by batch."""

    def __init__(self, path: str, chunk: int) -> None:
        from ._read import _h5

        self.f = _h5().File(path, "w")
        self.chunk = chunk
        self.ds: Dict[str, Any] = {}

    def append(self, name: str, v: np.ndarray) -> None:
        d = self.ds.get(name)
        if d is None:
            shape = (0,) + v.shape[1:]
            d = self.ds[name] = self.f.create_dataset(
                name, shape=shape, maxshape=(None,) * v.ndim, dtype=v.dtype,
                chunks=(self.chunk,) + tuple(max(1, s) for s in v.shape[1:]),
                fillvalue=np.nan if v.dtype.kind == "f" else 0)
        n = d.shape[0]
        if v.ndim == 2 and v.shape[1] > d.shape[1]:
            old = d.shape[1]
            d.resize((n, v.shape[1]))
            if n:
                d[:, old:] = np.nan
        if v.ndim == 2 and v.shape[1] < d.shape[1]:
            w = np.full((v.shape[0], d.shape[1]), np.nan, dtype=v.dtype)
            w[:, : v.shape[1]] = v
            v = w
        d.resize((n + v.shape[0],) + d.shape[1:])
        d[n:] = v

    def close(self) -> None:
        self.f.close()


def _padded(values: np.ndarray, off: np.ndarray) -> np.ndarray:
    counts = np.diff(off)
    n = len(counts)
    w = int(counts.max()) if n else 0
    out = np.full((n, max(w, 1)), np.nan)
    rows = np.repeat(np.arange(n), counts)
    cols = np.arange(len(values)) - np.repeat(off[:-1], counts)
    out[rows, cols] = values
    return out


def write(path: "str | os.PathLike[str]", batches: Iterable[pa.RecordBatch], *, format: Optional[str] = None,
          layout: Optional[str] = None) -> Dict[str, Any]:
    """Write pulses or hits as a table file that :func:`read` takes back.

    Parameters
    ----------
    path : path
        The file written (replaced if it exists; written under
        ``path + ".partial"`` and renamed at the end).
    batches : iterable of pyarrow.RecordBatch
        ``pipeline.batches(run, level="pulses")`` (a ``list`` column of
        pulses per channel, times in ns) or ``level="hits"`` (a ``hits``
        column of ``list<HIT>``), or the batches of :func:`read`. Each
        event's ``key`` (or ``event``) becomes its event id, its ``tag``
        its tag.
    format : {"parquet", "arrow", "hdf5"}, optional
        Default: from the extension of `path`.
    layout : str, optional
        ``"wide"`` (default) or ``"long"`` for Parquet and Arrow,
        ``"ragged"`` (default) or ``"padded"`` for HDF5.

    Returns
    -------
    dict
        The ``[table]`` description of the file written (times in ns,
        positions in mm): ``Table.from_dict`` of it reads the file.
    """
    path = os.fspath(path)
    if format is not None and format not in FORMATS:
        raise ValueError(f"format must be one of {', '.join(FORMATS)}, got {format!r}")
    fmt, lay = Table(kind="hits", quantities={}, format=format, layout=layout).format_of(path)
    partial = path + ".partial"
    it = iter(batches)
    first = next(it, None)
    if first is None:
        raise ValueError("batches: nothing to write (no batch)")
    kind, names = _kind_of(first.schema)
    h5: Optional[_H5Writer] = None
    writer: Any = None
    try:
        if fmt == "hdf5":
            h5 = _H5Writer(partial, 1 << 14)
        for b in _chain(first, it):
            key_col = "key" if "key" in b.schema.names else "event"
            ev = np.asarray(b.column(key_col).to_numpy(zero_copy_only=False), dtype=np.int64)
            tag = (np.asarray(b.column("tag").to_numpy(zero_copy_only=False), dtype=np.int32)
                   if "tag" in b.schema.names else np.zeros(len(ev), np.int32))
            if kind == "hits":
                q = {g + k: v for g in names for k, v in _hits(b.column(g + "hits")).items()}
                cols = [g + k for g in names for k in ("t", "x", "y", "flag")]
            else:
                q = {c: _flat(b.column(c)) for c in names}
                cols = list(names)
            if fmt != "hdf5":
                if lay == "wide":
                    arrays = [pa.array(ev), pa.array(tag)] + [_to_list(*q[c]) if c != "flag" else
                                                              pa.ListArray.from_arrays(pa.array(q[c][1].astype(np.int32)),
                                                                                       pa.array(q[c][0]))
                                                              for c in cols]
                    t = pa.RecordBatch.from_arrays(arrays, names=["event", "tag"] + cols)
                elif kind == "pulses":
                    # One row per pulse, in order of event, then channel, then time.
                    evs: List[np.ndarray] = []
                    chans: List[np.ndarray] = []
                    times: List[np.ndarray] = []
                    for k, c in enumerate(names):
                        v, off = q[c]
                        per = np.diff(off)
                        evi = np.repeat(np.arange(len(ev)), per)
                        evs.append(evi)
                        chans.append(np.full(len(v), k, np.int32))
                        times.append(v)
                    evi = np.concatenate(evs)
                    ch = np.concatenate(chans)
                    tm = np.concatenate(times)
                    order = np.lexsort((ch, evi))  # stable: times stay in order within a channel
                    evi, ch, tm = evi[order], ch[order], tm[order]
                    channel = pa.DictionaryArray.from_arrays(pa.array(ch), pa.array(names))
                    t = pa.RecordBatch.from_arrays([pa.array(ev[evi]), pa.array(tag[evi]), channel, pa.array(tm)],
                                                   names=["event", "tag", "channel", "time"])
                else:
                    if names != [""]:
                        raise ValueError("layout 'long': a hit table of several detectors is written wide "
                                         "(Parquet, Arrow) or to HDF5")
                    off = q["t"][1]
                    evi = np.repeat(np.arange(len(ev)), np.diff(off))
                    t = pa.RecordBatch.from_arrays([pa.array(ev[evi]), pa.array(tag[evi])] +
                                                   [pa.array(q[c][0]) for c in cols], names=["event", "tag"] + cols)
                if writer is None:
                    if fmt == "parquet":
                        import pyarrow.parquet as pq

                        writer = pq.ParquetWriter(partial, t.schema)
                    else:
                        writer = pa.ipc.new_file(partial, t.schema)
                if fmt == "parquet":
                    writer.write_batch(t, row_group_size=max(t.num_rows, 1))
                else:
                    writer.write_batch(t)
                continue
            assert h5 is not None
            h5.append("event", ev)
            h5.append("tag", tag)
            if lay == "ragged":
                for c in cols:
                    v, off = q[c]
                    det, _, quantity = c.rpartition(".")
                    grp = c if kind == "pulses" else _h5_group(det)
                    if kind == "pulses" or quantity == "t":
                        base = _last_end(h5, grp) if f"{grp}/first" in h5.ds else 0
                        h5.append(f"{grp}/first", (off[:-1] + base).astype(np.int64))
                        h5.append(f"{grp}/count", np.diff(off).astype(np.int64))
                    h5.append(f"{grp}/{'time' if kind == 'pulses' else quantity}", v)
            else:
                for c in cols:
                    v, off = q[c]
                    det, _, quantity = c.rpartition(".")
                    h5.append(c if kind == "pulses" else f"{_h5_group(det)}/{quantity}",
                              _padded(v.astype(np.float64), off))
        if writer is not None:
            writer.close()
            writer = None
        if h5 is not None:
            h5.close()
            h5 = None
    except BaseException:
        if writer is not None:
            writer.close()
        if h5 is not None:
            h5.close()
        if os.path.exists(partial):
            os.unlink(partial)
        raise
    os.replace(partial, path)
    return _description(fmt, lay, kind, names)


def _chain(first: pa.RecordBatch, rest: Any) -> Any:
    yield first
    yield from rest


def _last_end(h5: _H5Writer, grp: str) -> int:
    d = h5.ds[f"{grp}/first"]
    c = h5.ds[f"{grp}/count"]
    n = d.shape[0]
    return int(d[n - 1]) + int(c[n - 1]) if n else 0


def _h5_group(g: str) -> str:
    """The HDF5 group of a hit table's detector: ``hits`` for one, its name for several."""
    return g if g else "hits"


def _description(fmt: str, lay: str, kind: str, names: List[str]) -> Dict[str, Any]:
    d: Dict[str, Any] = {"format": fmt, "layout": lay, "event": "event", "tag": "tag", "time_unit": "ns"}
    if kind == "hits" and names != [""]:
        # Several detectors: per detector <detector>.t, .x, .y, .flag.
        cols: Dict[str, Any] = {}
        for g in names:
            for k in ("t", "x", "y", "flag"):
                if fmt != "hdf5":
                    cols[g + k] = g + k
                elif lay == "ragged":
                    grp = _h5_group(g[:-1])
                    cols[g + k] = {"data": f"{grp}/{k}", "first": f"{grp}/first", "count": f"{grp}/count"}
                else:
                    cols[g + k] = f"{_h5_group(g[:-1])}/{k}"
        d["columns"] = cols
        return d
    if kind == "hits":
        names = ["t", "x", "y"]
    if fmt != "hdf5":
        if lay == "long" and kind == "pulses":
            d["columns"] = {c: c for c in names}
        else:
            d["columns"] = {c: c for c in names} | ({"flag": "flag"} if kind == "hits" else {})
        return d
    if lay == "ragged":
        if kind == "pulses":
            d["columns"] = {c: {"data": f"{c}/time", "first": f"{c}/first", "count": f"{c}/count"} for c in names}
        else:
            d["first"], d["count"] = "hits/first", "hits/count"
            d["columns"] = {c: f"hits/{c}" for c in names + ["flag"]}
    else:
        d["columns"] = {c: (c if kind == "pulses" else f"hits/{c}") for c in names + ([] if kind == "pulses" else ["flag"])}
    return d
