"""Pulse and hit tables from the fuzzer's bytes through ionarc.tables.read.

The bytes choose a few events of pulse times on two channels (NaN, inf,
huge, signed zeros, times out of order, empty events), the file form
(Parquet or Arrow IPC, wide or long; HDF5 ragged or padded, with index
entries made negative, past the data or overlapping; values of a wrong type)
and whether the written file is then cut short or has bytes overwritten.

An untouched file must read back as the events the harness wrote (times
sorted where ``sort`` is set), or end in the documented error. Any file
must end in batches of the documented columns, whose times are finite and
increasing within each event, or in a ValueError, TypeError or OverflowError
whose message starts with the file's name.
"""

from __future__ import annotations

import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402
import pyarrow as pa  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402

import harness  # noqa: E402
from ionarc import tables  # noqa: E402

try:
    import h5py
except ModuleNotFoundError:  # the HDF5 forms are left out
    h5py = None

CHANNELS = ("mcp", "x1")
TIMES = [0.0, -0.0, 1.0, 2.5, 3.0, 10.0, -7.0, 1e300, -1e300, math.nan, math.inf, -math.inf, 5e-324]
FORMS = [("parquet", "wide"), ("parquet", "long"), ("arrow", "wide"), ("arrow", "long")] + (
    [("hdf5", "ragged"), ("hdf5", "padded")] if h5py is not None else [])
PATH = {}


def _events(src):
    out = []
    for _ in range(src.below(5)):
        ev = {}
        for c in CHANNELS:
            ev[c] = [src.choice(TIMES) if src.flip() else float(src.below(64)) for _ in range(src.below(5))]
        out.append(ev)
    return out


def _write(src, fmt, layout, events, path):
    n = len(events)
    damage = src.below(8)  # 0: an index entry made bad (HDF5), 1: a wrong type, else none
    if fmt in ("parquet", "arrow"):
        if layout == "wide":
            cols = {"event": pa.array(range(n), pa.int64())}
            for c in CHANNELS:
                cols[c] = pa.array([e[c] for e in events], pa.list_(pa.float64()))
            if damage == 1:
                cols["x1"] = pa.array([[str(v) for v in e["x1"]] for e in events], pa.list_(pa.string()))
        else:
            rows = [(i, c, t) for i, e in enumerate(events) for c in CHANNELS for t in e[c]]
            if src.flip() and len(rows) > 1:  # rows out of order: of event, or of channel and time within one
                rows[0], rows[-1] = rows[-1], rows[0]
                damage = 0
            cols = {"event": pa.array([r[0] for r in rows], pa.int64()), "channel": pa.array([r[1] for r in rows]),
                    "time": pa.array([r[2] for r in rows], pa.float64())}
            if damage == 1 and rows:
                cols["channel"] = pa.array(["mcp"] * (len(rows) - 1) + ["z9"])
        t = pa.table(cols)
        if fmt == "parquet":
            pq.write_table(t, path, row_group_size=1 + src.below(4))
        else:
            with pa.ipc.new_file(path, t.schema) as w:
                for b in t.to_batches(max_chunksize=1 + src.below(4)):
                    w.write_batch(b)
        return damage <= 1
    with h5py.File(path, "w") as f:
        for c in CHANNELS:
            if layout == "ragged":
                counts = np.array([len(e[c]) for e in events], np.int64)
                first = np.concatenate([[0], np.cumsum(counts)[:-1]]).astype(np.int64)
                if damage == 0 and n:
                    k = src.below(n)
                    which = src.below(3)
                    if which == 0:
                        counts[k] = -1 - src.below(3)
                    elif which == 1:
                        first[k] += 1 + src.below(4)
                    else:
                        first[k] = max(first[k] - 1 - src.below(2), 0) if k else first[k]
                f[f"{c}/first"], f[f"{c}/count"] = first, counts
                vals = [t for e in events for t in e[c]]
                f[f"{c}/t"] = np.array(vals, np.float64) if damage != 1 else np.array([str(v) for v in vals], "S8")
            else:
                w = max([len(e[c]) for e in events] + [1])
                a = np.full((n, w), np.nan)
                for i, e in enumerate(events):
                    a[i, : len(e[c])] = e[c]
                if damage == 0 and n and w > 1:
                    a[src.below(n), 0] = np.nan  # a hole before values
                f[c] = a
    return damage <= 1


def _describe(fmt, layout, sort):
    d = {"format": fmt, "layout": layout, "sort": sort}
    if layout == "ragged":
        d["columns"] = {c: {"data": f"{c}/t", "first": f"{c}/first", "count": f"{c}/count"} for c in CHANNELS}
    return tables.Table.from_dict(d, "pulses", CHANNELS)


def _damage(src, path):
    data = bytearray(open(path, "rb").read())
    what = src.below(4)
    if what == 1 and data:
        del data[src.below(len(data)):]
    elif what == 2 and data:
        for _ in range(1 + src.below(8)):
            data[src.below(len(data))] = src.byte()
    else:
        return False
    with open(path, "wb") as f:
        f.write(bytes(data))
    return True


def check(data: bytes) -> None:
    src = harness.Source(data)
    fmt, layout = src.choice(FORMS)
    events = _events(src)
    sort = src.flip()
    path = PATH.setdefault((fmt, layout), harness.scratch_file(f"t.{'h5' if fmt == 'hdf5' else fmt}"))
    try:
        changed = _write(src, fmt, layout, events, path)  # the file no longer holds just the events
    except (pa.ArrowException, TypeError, ValueError):
        return  # pyarrow or h5py refused to build this file
    damaged = _damage(src, path) or changed
    table = _describe(fmt, layout, sort)
    try:
        got = list(tables.read(path, table, batch_size=1 + src.below(4)))
    except (ValueError, TypeError, OverflowError) as e:
        assert str(e).startswith(f"{path}: "), e
        return
    schema = tables.batch_schema(table)
    for b in got:
        assert b.schema.equals(schema), b.schema
        for c in CHANNELS:
            col = b.column(c)
            t = np.asarray(col.values)
            off = np.asarray(col.offsets)
            assert np.isfinite(t).all()
            for i in range(len(col)):
                e = t[off[i]:off[i + 1]]
                assert (np.diff(e) >= 0).all(), e
    if damaged:
        return
    # An untouched file: exactly the events written (a long table has no row for an event without pulses).
    want = [e for e in events if layout != "long" or any(e[c] for c in CHANNELS)]
    rows = pa.Table.from_batches(got, schema=schema) if got else schema.empty_table()
    assert rows.num_rows == len(want), (rows.num_rows, len(want))
    for c in CHANNELS:
        for got_t, e in zip(rows.column(c).to_pylist(), want):
            ref = e[c]
            if layout == "padded":  # NaN is the padding: trailing ones are dropped
                while ref and math.isnan(ref[-1]):
                    ref = ref[:-1]
            ref = sorted(ref) if sort else ref
            assert got_t == ref or (np.array_equal(got_t, ref)), (got_t, ref)


if __name__ == "__main__":
    harness.main(check, ["ionarc.tables._read", "ionarc.tables._layout"])
