"""Readers of pulse and hit tables: Parquet and Arrow IPC (wide, long), HDF5 (ragged, padded).

Every reader turns a batch of events into a ``_Raw`` (per quantity its flat
values and event offsets, still in the stored unit), and ``_finish`` checks
and converts it into the batch the pipeline takes. No Python object is made
per event, pulse or hit: every step is a numpy or Arrow operation over the
whole batch.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from ._layout import PULSE_SHIFT, Quantity, Table

#: The first columns of every batch a reader yields.
HEAD = (("offset", pa.int64()), ("tag", pa.int32()), ("event", pa.int64()))
_MAX_LIST = 2**31 - 1
_GAP = 1 << 16  # HDF5 ragged: unused elements between events read through rather than skipped
#: The most values of one quantity an HDF5 batch may read (1 GiB of float64): a file may declare
#: datasets far larger than what it stores, and an index may claim counts to match.
MAX_BATCH_VALUES = 1 << 27


@dataclass
class _Raw:
    offset: np.ndarray  # int64: the event's place in its file
    event: np.ndarray  # int64: the event's id
    tag: np.ndarray  # int32
    values: Dict[str, Tuple[np.ndarray, np.ndarray]]  # quantity -> (flat values, int64 offsets)
    locate: Callable[[str, int], str]  # quantity, flat position -> "column 'x1', row 12"


def batch_schema(table: Table) -> pa.Schema:
    """The columns of the batches :func:`read` yields for `table`."""
    from ionarc import columnar

    head = [pa.field(n, t) for n, t in HEAD]
    if table.kind == "hits":
        return pa.schema(head + [pa.field(f"{p}hits", pa.list_(columnar.HIT)) for p in _groups(table)])
    return pa.schema(head + [pa.field(n, pa.list_(pa.float64())) for n in table.names])


# ----------------------------------------------------------- checks


def _fail(path: str, where: str, what: str, kind: type = ValueError) -> Exception:
    return kind(f"{path}: {where}: {what}")


def _first_true(mask: np.ndarray) -> int:
    return int(np.argmax(mask))


def _unsorted_at(t: np.ndarray, offsets: np.ndarray) -> int:
    """Flat position of the first time smaller than the one before it in the same event, or -1."""
    if len(t) < 2:
        return -1
    bad = t[1:] < t[:-1]
    starts = offsets[1:-1]
    starts = starts[(starts > 0) & (starts < len(t))]
    bad[starts - 1] = False
    if not bad.any():
        return -1
    return _first_true(bad) + 1


def _sort_within(t: np.ndarray, offsets: np.ndarray) -> np.ndarray:
    ev = np.repeat(np.arange(len(offsets) - 1), np.diff(offsets))
    return t[np.lexsort((t, ev))]


def _as_float(path: str, raw: _Raw, name: str, values: np.ndarray, unit: float, offset: float) -> np.ndarray:
    t = values.astype(np.float64, copy=True) if values.dtype != np.float64 else values.copy()
    if unit != 1.0:
        t *= unit
    if offset != 0.0:
        t += offset
    ok = np.isfinite(t)
    if not ok.all():
        p = _first_true(~ok)
        raise _fail(path, raw.locate(name, p), f"value {values[p].item()!r} is not a finite number")
    return t


def _finish(path: str, table: Table, raw: _Raw) -> pa.RecordBatch:
    head = [pa.array(raw.offset, pa.int64()), pa.array(raw.tag, pa.int32()), pa.array(raw.event, pa.int64())]
    schema = batch_schema(table)
    if table.kind == "pulses":
        cols = []
        for name in table.names:
            values, offsets = raw.values[name]
            t = _as_float(path, raw, name, values, table.time_unit, table.offsets.get(name, 0.0))
            p = _unsorted_at(t, offsets)
            if p >= 0:
                if not table.sort:
                    raise _fail(path, raw.locate(name, p),
                                f"time {float(t[p])!r} ns is before the one before it in the same event ({float(t[p - 1])!r} ns): "
                                "the times of a channel must increase within an event (or set table.sort = true)")
                t = _sort_within(t, offsets)
            if offsets[-1] > _MAX_LIST:
                raise OverflowError(f"{path}: {offsets[-1]} pulses in one batch: make the batch smaller")
            cols.append(pa.ListArray.from_arrays(pa.array(offsets.astype(np.int32)), pa.array(t)))
        return pa.RecordBatch.from_arrays(head + cols, schema=schema)
    return pa.RecordBatch.from_arrays(head + [_hits_column(path, table, raw, p) for p in _groups(table)],
                                      schema=schema)


def _groups(table: Table) -> List[str]:
    """The prefixes of a hit table's detectors: ``""`` for one, ``"<detector>."`` for several."""
    return [f"{g}." for g in table.detectors] if table.detectors else [""]


def _hits_column(path: str, table: Table, raw: _Raw, g: str) -> pa.Array:
    """The list<HIT> of the detector of prefix `g` (quantities ``g + "t"``, ...)."""
    from ionarc import columnar

    offsets = raw.values[g + "t"][1]
    for q in (g + "x", g + "y"):
        if not np.array_equal(raw.values[q][1], offsets):
            e = _first_true(raw.values[q][1] != offsets) - 1
            raise _fail(path, raw.locate(q, int(raw.values[q][1][max(e, 0)])),
                        f"event has {int(np.diff(raw.values[q][1])[e])} values of {q}, "
                        f"but {int(np.diff(offsets)[e])} of {g}t")
    t = _as_float(path, raw, g + "t", raw.values[g + "t"][0], table.time_unit, table.offsets.get(g + "t", 0.0))
    x = _as_float(path, raw, g + "x", raw.values[g + "x"][0], table.position_unit, 0.0)
    y = _as_float(path, raw, g + "y", raw.values[g + "y"][0], table.position_unit, 0.0)
    flag = None
    fq = g + "flag"
    if fq in raw.values:
        f, fo = raw.values[fq]
        if not np.array_equal(fo, offsets):
            raise _fail(path, raw.locate(fq, 0), f"flag values do not match the hits of {g}t")
        if f.dtype.kind == "f":
            good = np.isfinite(f) & (f == np.round(f)) & (np.abs(f) < 2**31)
            if not good.all():
                p = _first_true(~good)
                raise _fail(path, raw.locate(fq, p), f"flag {f[p].item()!r} is not a 32-bit integer")
        elif len(f) and (f.min() < -(2**31) or f.max() >= 2**31):
            p = _first_true((f < -(2**31)) | (f >= 2**31))
            raise _fail(path, raw.locate(fq, p), f"flag {f[p].item()!r} is not a 32-bit integer")
        flag = f.astype(np.int32)
    if offsets[-1] > _MAX_LIST:
        raise OverflowError(f"{path}: {offsets[-1]} hits in one batch: make the batch smaller")
    return columnar.zip_to_hits(t, x, y, offsets, flag)


def _check_numeric(path: str, where: str, dtype: Any) -> None:
    if isinstance(dtype, np.dtype):
        if dtype.kind not in "iuf":
            raise _fail(path, where, f"expected numbers, got {dtype}", TypeError)
        return
    if not (pa.types.is_integer(dtype) or pa.types.is_floating(dtype)):
        raise _fail(path, where, f"expected numbers, got {dtype}", TypeError)


# ---------------------------------------------------- Parquet, Arrow IPC


class _ArrowFile:
    """Record batches of a Parquet or Arrow IPC file, by natural piece (row group, record batch)."""

    def __init__(self, path: str, fmt: str) -> None:
        self.path = path
        self.fmt = fmt
        try:
            if fmt == "parquet":
                import pyarrow.parquet as pq

                self.pf: Any = pq.ParquetFile(path)
                self.schema = self.pf.schema_arrow
                self.names = self.schema.names
                md = self.pf.metadata
                self.rows: Any = [md.row_group(i).num_rows for i in range(md.num_row_groups)]
            else:
                self.source = pa.memory_map(path)
                try:
                    self.reader: Any = pa.ipc.open_file(self.source)
                    self.schema = self.reader.schema
                    self.names = self.schema.names
                    self.rows = None  # counted when read
                    self.pieces_n = self.reader.num_record_batches
                except pa.ArrowInvalid:
                    self.source.seek(0)
                    self.reader = pa.ipc.open_stream(self.source)
                    self.schema = self.reader.schema
                    self.names = self.schema.names
                    self.pieces_n = 1  # a stream is read in one go
        except (pa.ArrowException, OSError, UnicodeDecodeError) as e:
            raise _fail(path, f"not a readable {'Parquet' if fmt == 'parquet' else 'Arrow IPC'} file", str(e),
                        ValueError) from None

    @property
    def pieces(self) -> int:
        return len(self.rows) if self.fmt == "parquet" else self.pieces_n

    def field(self, name: str, what: str) -> pa.DataType:
        i = self.schema.get_field_index(name)
        if i < 0:
            raise _fail(self.path, f"column {name!r}", f"missing ({what}; columns: {', '.join(self.names)})")
        return self.schema.field(i).type

    def batches(self, columns: List[str], pieces: Sequence[int], batch_size: int) -> Iterator[Tuple[int, pa.RecordBatch]]:
        """(first row, batch) of the pieces, in order."""
        try:
            if self.fmt == "parquet":
                starts = np.concatenate([[0], np.cumsum(self.rows, dtype=np.int64)])
                for g in pieces:
                    row = int(starts[g])
                    for b in self.pf.iter_batches(batch_size=batch_size, row_groups=[g], columns=columns):
                        b.validate(full=True)
                        yield row, b
                        row += b.num_rows
                return
            if self.pieces_n and hasattr(self.reader, "get_batch"):
                row = 0
                counted = 0
                for g in pieces:
                    while counted < g:  # rows of the pieces before (their metadata only is read)
                        row += self.reader.get_batch(counted).num_rows
                        counted += 1
                    b = self.reader.get_batch(g).select(columns)
                    b.validate(full=True)  # a damaged file can state any lengths and offsets
                    counted = g + 1
                    for lo in range(0, max(b.num_rows, 1), batch_size):
                        part = b.slice(lo, batch_size)
                        if part.num_rows:
                            yield row + lo, part
                    row += b.num_rows
                return
            if list(pieces) == [0]:
                row = 0
                for b in self.reader:
                    b = b.select(columns)
                    b.validate(full=True)
                    for lo in range(0, b.num_rows, batch_size):
                        yield row + lo, b.slice(lo, batch_size)
                    row += b.num_rows
        except (pa.ArrowException, OSError, UnicodeDecodeError) as e:
            raise _fail(self.path, "cut short or damaged", str(e), ValueError) from None


def _list_column(path: str, name: str, a: pa.Array, what: str) -> Tuple[np.ndarray, np.ndarray]:
    t = a.type
    if not (pa.types.is_list(t) or pa.types.is_large_list(t)):
        raise _fail(path, f"column {name!r}", f"expected a list of numbers per event ({what}), got {t}", TypeError)
    flat = pc.list_flatten(a)
    vt = t.value_type
    if pa.types.is_struct(vt):
        if vt.get_field_index("time") < 0:
            raise _fail(path, f"column {name!r}", f"a list of structs needs a field 'time', got {vt}", TypeError)
        flat = flat.field("time")
        vt = flat.type
    if not (pa.types.is_integer(vt) or pa.types.is_floating(vt)):
        raise _fail(path, f"column {name!r}", f"expected a list of numbers per event ({what}), got {t}", TypeError)
    counts = pc.list_value_length(a).fill_null(0).to_numpy(zero_copy_only=False).astype(np.int64)
    offsets = np.zeros(len(a) + 1, dtype=np.int64)
    np.cumsum(counts, out=offsets[1:])
    if flat.null_count:
        p = _first_true(np.asarray(flat.is_null().to_numpy(zero_copy_only=False)))
        e = int(np.searchsorted(offsets, p, "right") - 1)
        raise _fail(path, f"column {name!r}, row {e}", "a null value within the event's list")
    return flat.to_numpy(zero_copy_only=False), offsets


def _ints(path: str, name: str, a: pa.Array, target: Any) -> np.ndarray:
    if not pa.types.is_integer(a.type):
        raise _fail(path, f"column {name!r}", f"expected integers, got {a.type}", TypeError)
    if a.null_count:
        raise _fail(path, f"column {name!r}, row {_first_true(a.is_null().to_numpy(zero_copy_only=False))}",
                    "null value")
    v = a.to_numpy(zero_copy_only=False)
    info = np.iinfo(target)
    if len(v) and (int(v.min()) < info.min or int(v.max()) > info.max):
        p = _first_true((v < info.min) | (v > info.max))
        raise _fail(path, f"column {name!r}, row {p}", f"{v[p]} does not fit {np.dtype(target).name}")
    return v.astype(target)


def _columns_of(table: Table) -> Dict[str, str]:
    """quantity -> column."""
    return {n: q.data for n, q in _specs(table).items()}


def _specs(table: Table) -> Dict[str, Quantity]:
    """quantity -> where it is stored: the quantities, then the flags of the hits."""
    out = dict(table.quantities)
    if table.flag is not None:
        out["flag"] = table.flag
    for g, q in table.flags.items():
        out[f"{g}.flag"] = q
    return out


def _wide(path: str, table: Table, f: _ArrowFile, pieces: Sequence[int], batch_size: int) -> Iterator[_Raw]:
    cols = _columns_of(table)
    for q, c in cols.items():
        f.field(c, f"the {q} column")
    event = table.event if table.event is not None else ("event" if "event" in f.names else None)
    if event is not None:
        f.field(event, "the event column")
    if table.tag is not None:
        f.field(table.tag, "the tag column")
    wanted = list(dict.fromkeys(list(cols.values()) + [c for c in (event, table.tag) if c is not None]))
    for row, b in f.batches(wanted, pieces, batch_size):
        n = b.num_rows
        place = row + np.arange(n, dtype=np.int64)
        values = {}
        for q, c in cols.items():
            values[q] = _list_column(path, c, b.column(c), "pulse times" if table.kind == "pulses" else q)

        def locate(q: str, p: int, row: int = row, values: Dict[str, Tuple[np.ndarray, np.ndarray]] = values) -> str:
            e = int(np.searchsorted(values[q][1], p, "right") - 1)
            return f"column {cols[q]!r}, row {row + e}"

        ev = place if event is None else _ints(path, event, b.column(event), np.int64)
        tag = np.zeros(n, np.int32) if table.tag is None else _ints(path, table.tag, b.column(table.tag), np.int32)
        yield _Raw(place, ev, tag, values, locate)


def _long(path: str, table: Table, f: _ArrowFile, batch_size: int) -> Iterator[_Raw]:
    event = table.event or "event"
    f.field(event, "the event column")
    if table.kind == "pulses":
        cols = [table.channel, table.time]
        ctype = f.field(table.channel, "the channel column")
        _check_numeric(path, f"column {table.time!r}", f.field(table.time, "the time column"))
        if pa.types.is_dictionary(ctype):
            ctype = ctype.value_type
        if pa.types.is_integer(ctype):
            try:
                keys = pa.array([int(q.data) for q in table.quantities.values()], pa.int64())
            except ValueError:
                raise _fail(path, f"column {table.channel!r}", "holds channel numbers: give table.columns.<channel> "
                            "as the number (a string such as \"3\") of each channel", TypeError) from None
        elif pa.types.is_string(ctype) or pa.types.is_large_string(ctype):
            keys = pa.array([q.data for q in table.quantities.values()], pa.string())
        else:
            raise _fail(path, f"column {table.channel!r}", f"expected channel names or numbers, got {ctype}",
                        TypeError)
    else:
        if table.detectors:
            raise _fail(path, "table.layout", "a long hit table holds the hits of one detector: a run of several "
                        "detectors reads hits from a wide (Parquet, Arrow) or an HDF5 table")
        cols = list(_columns_of(table).values())
        for q, c in _columns_of(table).items():
            _check_numeric(path, f"column {c!r}", f.field(c, f"the {q} column"))
    if table.tag is not None:
        f.field(table.tag, "the tag column")
    wanted = list(dict.fromkeys([event] + cols + ([table.tag] if table.tag else [])))
    pending: Optional[pa.Table] = None
    pending_row = 0
    last = None  # the last event id of the rows handed on, for the order check across batches

    def flush(t: pa.Table, row: int) -> _Raw:
        ev_all = _ints(path, event, t.column(event).combine_chunks(), np.int64)
        m = len(ev_all)
        change = np.empty(m, dtype=bool)
        change[:1] = True
        np.not_equal(ev_all[1:], ev_all[:-1], out=change[1:])
        starts = np.flatnonzero(change)
        idx = np.cumsum(change) - 1
        n = len(starts)
        values: Dict[str, Tuple[np.ndarray, np.ndarray]] = {}
        masks: Dict[str, np.ndarray] = {}
        if table.kind == "pulses":
            chan = t.column(table.channel).combine_chunks()
            if pa.types.is_dictionary(chan.type):
                chan = chan.dictionary_decode()
            if pa.types.is_integer(chan.type):
                chan = chan.cast(pa.int64())
            code = pc.index_in(chan, value_set=keys).to_numpy(zero_copy_only=False)
            if np.isnan(code).any() if code.dtype.kind == "f" else False:
                p = _first_true(np.isnan(code))
                raise _fail(path, f"column {table.channel!r}, row {row + p}",
                            f"channel {chan[p].as_py()!r} is not one of the table's "
                            f"({', '.join(repr(q.data) for q in table.quantities.values())})")
            times = t.column(table.time).combine_chunks()
            if times.null_count:
                raise _fail(path, f"column {table.time!r}, row {row + _first_true(times.is_null().to_numpy())}",
                            "null time")
            tv = times.to_numpy(zero_copy_only=False)
            for k, q in enumerate(table.names):
                m_k = code == k
                masks[q] = m_k
                counts = np.bincount(idx[m_k], minlength=n)
                off = np.zeros(n + 1, dtype=np.int64)
                np.cumsum(counts, out=off[1:])
                values[q] = (tv[m_k], off)
        else:
            off = np.append(starts, m).astype(np.int64)
            for q, c in _columns_of(table).items():
                a = t.column(c).combine_chunks()
                if a.null_count:
                    raise _fail(path, f"column {c!r}, row {row + _first_true(a.is_null().to_numpy())}", "null value")
                values[q] = (a.to_numpy(zero_copy_only=False), off)

        def locate(q: str, p: int) -> str:
            r = int(np.flatnonzero(masks[q])[p]) if q in masks else p
            return f"column {(table.time if q in masks else _columns_of(table)[q])!r}, row {row + r}"

        tag = (np.zeros(n, np.int32) if table.tag is None
               else _ints(path, table.tag, t.column(table.tag).combine_chunks().take(pa.array(starts)), np.int32))
        return _Raw(row + starts.astype(np.int64), ev_all[starts], tag, values, locate)

    for row, b in f.batches(wanted, range(f.pieces), batch_size):
        ev = _ints(path, event, b.column(event), np.int64)
        if len(ev) == 0:
            continue
        if last is not None and ev[0] < last:
            raise _fail(path, f"column {event!r}, row {row}",
                        f"event {ev[0]} after event {last}: the rows must be in order of event")
        down = np.flatnonzero(ev[1:] < ev[:-1])
        if len(down):
            p = int(down[0]) + 1
            raise _fail(path, f"column {event!r}, row {row + p}",
                        f"event {ev[p]} after event {ev[p - 1]}: the rows must be in order of event")
        t = pa.Table.from_batches([b])
        if pending is not None:
            t = pa.concat_tables([pending, t])
            row0 = pending_row
        else:
            row0 = row
        # The last event may go on in the next batch: it waits for it.
        all_ev = ev if pending is None else np.concatenate([np.full(pending.num_rows, last, np.int64), ev])
        cut = int(np.searchsorted(all_ev, all_ev[-1], "left"))
        last = int(all_ev[-1])
        if cut > 0:
            yield flush(t.slice(0, cut), row0)
        pending, pending_row = t.slice(cut), row0 + cut
    if pending is not None and pending.num_rows:
        yield flush(pending, pending_row)


# ---------------------------------------------------------------- HDF5


def _h5() -> Any:
    try:
        import h5py  # type: ignore[import-untyped,import-not-found,unused-ignore]
    except ModuleNotFoundError:
        raise ModuleNotFoundError("HDF5 tables need h5py: pip install 'ionarc[hdf5]'") from None
    return h5py


class _H5File:
    def __init__(self, path: str) -> None:
        self.path = path
        h5py = _h5()
        try:
            self.f = h5py.File(path, "r")
        except OSError as e:
            raise _fail(path, "not a readable HDF5 file", str(e), ValueError) from None

    def close(self) -> None:
        self.f.close()

    def dataset(self, name: str, what: str) -> Any:
        h5py = _h5()
        try:
            d = self.f[name]
        except KeyError:
            raise _fail(self.path, f"dataset {name!r}", f"missing ({what})") from None
        except OSError as e:
            raise _fail(self.path, f"dataset {name!r}", f"cannot be opened: {e}") from None
        if not isinstance(d, h5py.Dataset):
            raise _fail(self.path, f"dataset {name!r}", f"is a group, not a dataset ({what})", TypeError)
        try:
            dtype = d.dtype
        except (ValueError, TypeError, OSError) as e:
            raise _fail(self.path, f"dataset {name!r}", f"a type that cannot be read: {e}", TypeError) from None
        _check_numeric(self.path, f"dataset {name!r}", dtype)
        return d

    def read(self, d: Any, sel: Any) -> np.ndarray:
        try:
            return np.asarray(d[sel])
        except (OSError, ValueError, TypeError) as e:
            raise _fail(self.path, f"dataset {d.name!r}", f"cannot be read (cut short or damaged?): {e}",
                        ValueError) from None


def _h5_index(path: str, ds: Any, v: np.ndarray, where: str) -> np.ndarray:
    if v.dtype.kind not in "iu":
        raise _fail(path, f"dataset {ds.name!r}", f"expected integers ({where}), got {v.dtype}", TypeError)
    if v.dtype == np.uint64 and len(v) and v.max() > np.iinfo(np.int64).max:
        raise _fail(path, f"dataset {ds.name!r}, row {_first_true(v > np.iinfo(np.int64).max)}", "value too large")
    return v.astype(np.int64)


def _events_of(path: str, h: _H5File, table: Table, shape: Tuple[int, ...]) -> Optional[Any]:
    if table.event is None:
        return None
    d = h.dataset(table.event, "the event ids")
    if d.dtype.kind not in "iu":
        raise _fail(path, f"dataset {table.event!r}", f"expected integer event ids, got {d.dtype}", TypeError)
    if d.shape[:1] != shape[:1] or len(d.shape) != 1:
        raise _fail(path, f"dataset {table.event!r}", f"shape {d.shape}: expected ({shape[0]},), one id per row")
    return d


def _ragged(path: str, table: Table, h: _H5File, pieces: Optional[Sequence[int]], batch_size: int) -> Iterator[_Raw]:
    spec = _specs(table)
    names = list(spec)
    data, first, count = {}, {}, {}
    shape: Optional[Tuple[int, ...]] = None
    for n in names:
        q: Quantity = spec[n]
        first_name, count_name = q.first or table.first, q.count or table.count
        if first_name is None or count_name is None:
            raise _fail(path, f"columns.{n}", "a ragged HDF5 table needs the first and count datasets "
                        "(table.first/table.count or columns.<name>.first/count)", ValueError)
        data[n] = h.dataset(q.data, f"the values of {n}")
        first[n] = h.dataset(first_name, f"the first element of {n} per event")
        count[n] = h.dataset(count_name, f"the count of {n}")
        nd = 2 if q.row is not None else 1
        if len(data[n].shape) != nd:
            raise _fail(path, f"dataset {q.data!r}", f"shape {data[n].shape}: expected {nd} dimension"
                        + (" (rows, values) with row given" if nd == 2 else " (give columns.<name>.row for 2)"))
        if q.row is not None and q.row >= data[n].shape[0]:
            raise _fail(path, f"dataset {q.data!r}", f"row {q.row} is beyond its {data[n].shape[0]} rows")
        for d in (first[n], count[n]):
            if d.shape != first[n].shape or len(d.shape) not in (1, 2):
                raise _fail(path, f"dataset {d.name!r}", f"shape {d.shape}: expected that of {first[n].name!r} "
                            f"{first[n].shape}, one or two dimensions (rows, or rows and pulses)")
        if shape is None:
            shape = first[n].shape
        elif first[n].shape != shape:
            raise _fail(path, f"dataset {first[n].name!r}", f"shape {first[n].shape}: the other quantities' "
                        f"index has {shape}: every quantity needs the same events")
    assert shape is not None
    events = _events_of(path, h, table, shape)
    tags = None
    if table.tag is not None:
        tags = h.dataset(table.tag, "the tags")
        if tags.shape[:1] != shape[:1]:
            raise _fail(path, f"dataset {table.tag!r}", f"shape {tags.shape}: expected one tag per row")
    rows = shape[0]
    per_row = shape[1] if len(shape) == 2 else 1
    step = _natural_rows(first[names[0]], batch_size, per_row)
    ends = {n: -1 for n in names}  # end of the last range read, per quantity: the ranges must follow in order
    ends_at = {n: -1 for n in names}
    for g in (range(-(-rows // step)) if pieces is None else pieces):
        a, b = g * step, min(rows, (g + 1) * step)
        if a >= b:
            continue
        if pieces is not None and g > 0 and ends[names[0]] < 0:
            for n in names:  # the range before this piece, for the order check
                f0 = _h5_index(path, first[n], h.read(first[n], slice(a - 1, a)).reshape(-1), "first")
                c0 = _h5_index(path, count[n], h.read(count[n], slice(a - 1, a)).reshape(-1), "count")
                nz = np.flatnonzero(c0 > 0)
                if len(nz):
                    ends[n], ends_at[n] = int(f0[nz[-1]] + c0[nz[-1]]), (a - 1) * per_row + int(nz[-1])
        values = {}
        for n in names:
            q = spec[n]
            fi = _h5_index(path, first[n], h.read(first[n], slice(a, b)).reshape(-1), "first elements")
            co = _h5_index(path, count[n], h.read(count[n], slice(a, b)).reshape(-1), "counts")
            total_len = data[n].shape[-1]

            def where(d: Any, i: int) -> str:
                r = a + i // per_row
                return f"dataset {d.name!r}, row {r}" + (f", pulse {i % per_row}" if per_row > 1 else "")

            if len(co) and co.min() < 0:
                i = _first_true(co < 0)
                raise _fail(path, where(count[n], i), f"negative count {co[i]}")
            if len(fi) and fi.min() < 0:
                i = _first_true(fi < 0)
                raise _fail(path, where(first[n], i), f"negative first element {fi[i]}")
            end = fi + co
            if len(end) and end.max() > total_len:
                i = _first_true(end > total_len)
                raise _fail(path, where(first[n], i), f"first {fi[i]} + count {co[i]} = {end[i]} is beyond the "
                            f"{total_len} values of {data[n].name!r}")
            nz = np.flatnonzero(co > 0)
            if len(nz):
                f_nz, e_nz = fi[nz], end[nz]
                prev_end = np.concatenate([[ends[n]], e_nz[:-1]])
                bad = f_nz < prev_end
                if bad.any():
                    k = _first_true(bad)
                    before = (ends_at[n] - a * per_row) if k == 0 else int(nz[k - 1])
                    raise _fail(path, where(first[n], int(nz[k])),
                                f"range [{f_nz[k]}, {e_nz[k]}) overlaps or precedes that of the event before it "
                                f"(ending at {prev_end[k]}, {where(first[n], before).split(', ', 1)[1]}): the ranges "
                                "must follow each other in the order of the events")
                ends[n], ends_at[n] = int(e_nz[-1]), a * per_row + int(nz[-1])
            offsets = np.zeros(len(co) + 1, dtype=np.int64)
            np.cumsum(co, out=offsets[1:])
            if offsets[-1] > MAX_BATCH_VALUES:
                raise _fail(path, f"dataset {count[n].name!r}, rows {a} to {b - 1}",
                            f"{int(offsets[-1]):,} values in one batch (at most {MAX_BATCH_VALUES:,}): "
                            "make batch_size smaller")
            flat = _gather(h, data[n], q.row, fi[nz], co[nz], int(offsets[-1]))
            values[n] = (flat, offsets)
        nev = (b - a) * per_row
        place = np.arange(a * per_row, b * per_row, dtype=np.int64)
        if events is not None:
            ids = _h5_index(path, events, h.read(events, slice(a, b)), "event ids")
            ev = (ids[:, None] << PULSE_SHIFT | np.arange(per_row)[None, :]).reshape(-1) if per_row > 1 else ids
        else:
            ev = place
        if per_row > 1:
            place = (np.arange(a, b, dtype=np.int64)[:, None] << PULSE_SHIFT | np.arange(per_row)[None, :]).reshape(-1)
        tag = np.zeros(nev, np.int32)
        if tags is not None:
            tv = _h5_index(path, tags, h.read(tags, slice(a, b)), "tags")
            tag = np.repeat(tv, per_row).astype(np.int32)

        def locate(q: str, p: int, values: Dict[str, Tuple[np.ndarray, np.ndarray]] = values,
                   fi_of: Dict[str, Any] = first, a: int = a) -> str:
            off = values[q][1]
            e = int(np.searchsorted(off, p, "right") - 1)
            fe = int(_h5_index(path, fi_of[q], h.read(fi_of[q], slice(a + e // per_row, a + e // per_row + 1))
                               .reshape(-1), "first")[e % per_row])
            return f"dataset {data[q].name!r}, element {fe + p - int(off[e])} (event row {a + e // per_row})"

        yield _Raw(place, ev, tag, values, locate)


def _natural_rows(d: Any, batch_size: int, per_row: int) -> int:
    """Rows per piece: the dataset's chunk along its first axis, or about `batch_size` events."""
    want = max(1, batch_size // max(per_row, 1))
    chunk = d.chunks[0] if d.chunks else None
    if chunk:
        return max(chunk, (want // chunk) * chunk)
    return want


def _gather(h: _H5File, d: Any, row: Optional[int], fi: np.ndarray, co: np.ndarray, total: int) -> np.ndarray:
    """The values of ranges that follow each other in order, read in as few contiguous pieces as gaps allow."""
    if total == 0:
        return np.zeros(0, dtype=d.dtype)
    end = fi + co
    gaps = fi[1:] - end[:-1]
    breaks = np.flatnonzero(gaps > _GAP) + 1
    bounds = np.concatenate([[0], breaks, [len(fi)]])
    parts = []
    for s, e in zip(bounds[:-1], bounds[1:]):  # one piece unless the file leaves long gaps
        lo, hi = int(fi[s]), int(end[e - 1])
        sel = slice(lo, hi) if row is None else (row, slice(lo, hi))
        span = h.read(d, sel)
        f_, c_ = fi[s:e] - lo, co[s:e]
        if hi - lo == int(c_.sum()):
            parts.append(span)
            continue
        starts = np.zeros(len(c_), dtype=np.int64)
        np.cumsum(c_[:-1], out=starts[1:])
        idx = np.repeat(f_ - starts, c_) + np.arange(int(c_.sum()))
        parts.append(span[idx])
    return parts[0] if len(parts) == 1 else np.concatenate(parts)


def _padded(path: str, table: Table, h: _H5File, pieces: Optional[Sequence[int]], batch_size: int) -> Iterator[_Raw]:
    spec = _specs(table)
    names = list(spec)
    if table.pulse is not None:
        if table.kind != "hits":
            raise _fail(path, "table.pulse", "events split by a pulse id are for hit tables")
        spec["__pulse"] = table.pulse
    data = {}
    rows = None
    width: Dict[str, Tuple[int, str]] = {}  # per detector of a hit table: the width of its datasets
    for n, q in spec.items():
        d = h.dataset(q.data, f"the values of {n.strip('_')}")
        nd = 3 if q.row is not None else 2
        if len(d.shape) != nd:
            raise _fail(path, f"dataset {q.data!r}", f"shape {d.shape}: expected (events, "
                        + ("rows, width) with row given" if nd == 3 else "width), or give columns.<name>.row"))
        if q.row is not None and q.row >= d.shape[1]:
            raise _fail(path, f"dataset {q.data!r}", f"row {q.row} is beyond its {d.shape[1]} rows")
        if rows is None:
            rows = d.shape[0]
        elif d.shape[0] != rows:
            raise _fail(path, f"dataset {q.data!r}", f"{d.shape[0]} events, the other datasets have {rows}")
        if table.kind == "hits":
            det = n.rpartition(".")[0] if table.detectors else ""
            if det not in width:
                width[det] = (d.shape[-1], q.data)
            elif d.shape[-1] != width[det][0]:
                raise _fail(path, f"dataset {q.data!r}", f"width {d.shape[-1]}: the hits' datasets need one width "
                            f"({width[det][0]}, that of {width[det][1]!r})")
        data[n] = d
    assert rows is not None
    events = _events_of(path, h, table, (rows,))
    tags = None
    if table.tag is not None:
        tags = h.dataset(table.tag, "the tags")
        if tags.shape != (rows,):
            raise _fail(path, f"dataset {table.tag!r}", f"shape {tags.shape}: expected ({rows},)")
    step = _padded_step(list(data.values()), batch_size)
    for n, d in data.items():
        if d.shape[-1] > MAX_BATCH_VALUES:
            raise _fail(path, f"dataset {d.name!r}", f"rows of {d.shape[-1]:,} values are more than one batch "
                        f"may read ({MAX_BATCH_VALUES:,})")
    for g in (range(-(-rows // step)) if pieces is None else pieces):
        a, b = g * step, min(rows, (g + 1) * step)
        if a >= b:
            continue
        arrays = {}
        for n, q in spec.items():
            arr = h.read(data[n], slice(a, b) if q.row is None else (slice(a, b), q.row))
            arrays[n] = arr.reshape(b - a, -1)
        ids = np.arange(a, b, dtype=np.int64) if events is None else _h5_index(
            path, events, h.read(events, slice(a, b)), "event ids")
        tv = np.zeros(b - a, np.int64) if tags is None else _h5_index(path, tags, h.read(tags, slice(a, b)), "tags")

        def where(n: str, r: int, c: int) -> str:
            return f"dataset {spec[n].data!r}, row {a + r}" + (f" (row {spec[n].row})" if spec[n].row is not None
                                                               else "") + f", element {c}"

        masks = {}
        for n, arr in arrays.items():
            if arr.dtype.kind == "f":
                valid = ~np.isnan(arr)
            else:
                valid = np.ones(arr.shape, dtype=bool)
            cnt = valid.sum(axis=1)
            trailing = np.arange(arr.shape[1])[None, :] < cnt[:, None]
            if not np.array_equal(valid, trailing):
                r, c = np.argwhere(valid != trailing)[0]
                raise _fail(path, where(n, int(r), int(c)), "a value after the NaN padding: the padding must "
                            "come at the end of each row")
            masks[n] = (valid, cnt)
        if table.kind == "hits":
            for n in spec:
                tn = n.rpartition(".")[0] + ".t" if table.detectors else "t"
                v_t, _ = masks[tn]
                if not np.array_equal(masks[n][0], v_t):
                    r, c = np.argwhere(masks[n][0] != v_t)[0]
                    raise _fail(path, where(n, int(r), int(c)), f"padding differs from that of {tn} "
                                f"({spec[tn].data!r})")
        if table.pulse is not None:
            valid, cnt = masks["t"]
            pid = arrays["__pulse"][valid]
            good = np.isfinite(pid) & (pid >= 0) & (pid < 2**PULSE_SHIFT) & (pid == np.floor(pid))
            if not good.all():
                p = _first_true(~good)
                r = int(np.searchsorted(np.cumsum(cnt), p, "right"))
                raise _fail(path, where("__pulse", r, p - int(np.sum(cnt[:r]))),
                            f"pulse id {pid[p].item()!r} is not an integer in [0, {2**PULSE_SHIFT})")
            pid = pid.astype(np.int64)
            rowof = np.repeat(np.arange(b - a), cnt)
            order = np.lexsort((pid, rowof))  # stable: the hits of a pulse keep their order
            keyed = rowof[order] << PULSE_SHIFT | pid[order]
            change = np.empty(len(keyed), dtype=bool)
            change[:1] = True
            np.not_equal(keyed[1:], keyed[:-1], out=change[1:])
            starts = np.flatnonzero(change)
            offsets = np.append(starts, len(keyed)).astype(np.int64)
            r_ev, p_ev = keyed[starts] >> PULSE_SHIFT, keyed[starts] & (2**PULSE_SHIFT - 1)
            values = {n: (arrays[n][valid][order], offsets) for n in names}
            flat_rows: Optional[np.ndarray]
            flat_cols: Optional[np.ndarray]
            place = (a + r_ev) << PULSE_SHIFT | p_ev
            ev = ids[r_ev] << PULSE_SHIFT | p_ev
            tag = tv[r_ev].astype(np.int32)
            flat_rows = rowof[order]
            flat_cols = (np.arange(len(keyed)) - np.repeat(np.concatenate([[0], np.cumsum(cnt)[:-1]]), cnt))[order]
        else:
            values = {}
            for n in names:
                valid, cnt = masks[n]
                off = np.zeros(b - a + 1, dtype=np.int64)
                np.cumsum(cnt, out=off[1:])
                values[n] = (arrays[n][valid], off)
            place, ev, tag = np.arange(a, b, dtype=np.int64), ids, tv.astype(np.int32)
            flat_rows = flat_cols = None

        def locate(q: str, p: int, values: Dict[str, Tuple[np.ndarray, np.ndarray]] = values,
                   fr: Any = flat_rows, fc: Any = flat_cols) -> str:
            if fr is not None:
                return where(q, int(fr[p]), int(fc[p]))
            off = values[q][1]
            e = int(np.searchsorted(off, p, "right") - 1)
            return where(q, e, p - int(off[e]))

        yield _Raw(place, ev, tag, values, locate)


# ---------------------------------------------------------------- entry


def pieces(path: str, table: Table, batch_size: int = 10_000) -> int:
    """How many natural pieces (row groups, record batches, HDF5 chunks of rows) a file has.

    ``read(path, table, batch_size=b, pieces=range(i, j))`` reads pieces
    ``i`` to ``j - 1`` of ``pieces(path, table, b)``: the same rows, whatever
    the split.
    """
    fmt, layout = table.format_of(path)
    if fmt != "hdf5":
        return 1 if layout == "long" else _ArrowFile(path, fmt).pieces
    h = _H5File(path)
    try:
        names = list(_columns_of(table))
        q = table.quantities[names[0]]
        if layout == "ragged":
            d = h.dataset(q.first or table.first or "", "the first element per event")
            per_row = d.shape[1] if len(d.shape) == 2 else 1
            return -(-d.shape[0] // _natural_rows(d, batch_size, per_row))
        spec = list(_specs(table).values()) + ([table.pulse] if table.pulse is not None else [])
        ds = [h.dataset(x.data, "the values") for x in spec]
        return -(-ds[0].shape[0] // _padded_step(ds, batch_size))
    finally:
        h.close()


def _padded_step(ds: Sequence[Any], batch_size: int) -> int:
    """Rows per piece of a padded table: at most `batch_size`, about 64 MiB of values, whole chunks."""
    wmax = max(d.shape[-1] for d in ds)
    step = max(1, min(batch_size, (8 << 20) // max(wmax * len(ds), 1)))
    chunk = ds[0].chunks[0] if ds[0].chunks else None
    if chunk:
        step = max(chunk, (step // chunk) * chunk)
    return step


def read(path: str, table: Table, *, batch_size: int = 10_000,
         pieces: Optional[Sequence[int]] = None) -> Iterator[pa.RecordBatch]:
    """Batches of a pulse or hit table file (see :mod:`ionarc.tables`)."""
    if isinstance(batch_size, bool) or not isinstance(batch_size, (int, np.integer)) or batch_size < 1:
        raise ValueError(f"batch_size must be a positive integer, got {batch_size!r}")
    batch_size = int(batch_size)
    fmt, layout = table.format_of(path)
    if fmt != "hdf5":
        f = _ArrowFile(path, fmt)
        if layout == "wide":
            raws: Iterator[_Raw] = _wide(path, table, f, range(f.pieces) if pieces is None else pieces, batch_size)
        else:
            if pieces is not None and list(pieces) != [0]:
                raise ValueError(f"{path}: a long table is read as one piece")
            raws = _long(path, table, f, batch_size)
        for raw in raws:
            yield _finish(path, table, raw)
        return
    h = _H5File(path)
    try:
        if layout == "ragged":
            raws = _ragged(path, table, h, pieces, batch_size)
        else:
            raws = _padded(path, table, h, pieces, batch_size)
        for raw in raws:
            yield _finish(path, table, raw)
    finally:
        h.close()
