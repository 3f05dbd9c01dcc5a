"""Any bytes as an LMA file through the batch reader, ionarc.lma.iterate,
read and header, with options from the first bytes (step size as events or
bytes, channel selection, dtype, library, prefetch).

Checked against LmaReader on the same file and against the numpy model
(lma_model.py): the header values; the batches' tags, record offsets and
arrays, bit for bit, equal LmaReader's events in order (float32: each value
rounded); the batches yielded before an error hold exactly the events before
the damaged one; the error has LmaReader's class, its message and the
offset of the damaged record; read() gives all events or that error;
batches are as large as the step size allows. Nothing else may be raised.
"""

from __future__ import annotations

import math
import os
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402

import harness  # noqa: E402
import lma_model  # noqa: E402
from ionarc import lma  # noqa: E402
from ionarc.wavedeck import LmaReader  # noqa: E402

_PATH = harness.scratch_file("input.lma")
# Event matrices above this many cells are not iterated (LmaReader would
# allocate them whole for every event).
MAX_CELLS = 1 << 14
ERRORS = (OSError, ValueError, IndexError)


def same_float(a: float, b: float) -> bool:
    return struct.pack("<d", a) == struct.pack("<d", b) or (math.isnan(a) and math.isnan(b))


def reader_events(path):
    """LmaReader's events with their record offsets, and its final error."""
    events, error = [], None
    with LmaReader(path) as r:
        it = iter(r)
        while True:
            try:
                offset = r.pos_cur if events else r.pos_begin
                event = next(it)
            except StopIteration:
                break
            except ERRORS as exc:
                error = exc
                break
            events.append((offset, event))
    return events, error


def options(src: harness.Source):
    kind = src.below(4)
    if kind == 0:
        step = f"{1 + src.below(400)} B"
    elif kind == 1:
        step = f"{1 + src.below(4)} kB"
    else:
        step = 1 + src.below(6)
    pick = src.below(4)
    channels = None if pick < 2 else sorted({src.choice([0, 1, 2, 3, 5, 31]) for _ in range(1 + src.below(3))})
    dtype = src.choice(["float64", "float32", np.float32])
    library = src.choice(["np", "np", "arrow"])
    prefetch = src.below(4) == 0
    return step, channels, dtype, library, prefetch


def as_np(batch, library, keys, nsamples):
    """The numpy form of a batch (an Arrow batch checked against its schema)."""
    if library == "np":
        assert list(batch) == ["file", "tag", "offset"] + keys
        return batch
    assert batch.schema.names == ["file", "offset", "tag"] + keys
    n = batch.num_rows
    out = {"file": batch.column("file")[0].as_py() if n else _PATH,
           "tag": batch.column("tag").to_numpy(), "offset": batch.column("offset").to_numpy()}
    for key in keys:
        column = batch.column(key)
        assert column.type.list_size == max(nsamples, 0)
        out[key] = column.flatten().to_numpy().reshape(n, max(nsamples, 0))
    return out


def expected_rows(events, key, dtype):
    rows = [e[key] for _, e in events]
    width = rows[0].shape[0] if rows else 0
    with np.errstate(over="ignore"):  # float32: large values round to inf, as in the reader
        return np.array(rows, dtype=np.float64).reshape(len(rows), width).astype(dtype)


def check_error(got, want, record):
    assert type(got) is type(want), (got, want)
    text = str(got)
    assert text.startswith(f"{_PATH}: event record at byte {record}: "), (text, record)
    assert str(want) in text, (text, str(want))


def check(data: bytes) -> None:
    src = harness.Source(data)
    step, channels, dtype, library, prefetch = options(src)
    body = src.rest()
    with open(_PATH, "wb") as f:
        f.write(body)
    model = lma_model.decode(body, max_cells=MAX_CELLS)

    # The header.
    try:
        head = lma.header(_PATH)
    except OSError as e:
        assert model.header_error is not None and type(e) is model.header_error[0], (e, model.header_error)
        assert str(e).startswith(f"{_PATH}: header: {model.header_error[1]} (at byte "), (e, model.header_error)
        for call in (lambda: lma.read(_PATH), lambda: list(lma.iterate(_PATH))):
            try:
                call()
            except OSError as again:
                assert str(again) == str(e)
            else:
                raise AssertionError("a damaged header was read")
        return
    h = model.header
    assert h is not None, model.header_error
    assert (head["pos_begin"], head["pos_end"], head["nsamples"]) == (h.pos_begin, h.pos_end, h.nsamples)
    assert head["channels"] == h.channels and head["nchannels"] == len(h.channels)
    assert same_float(head["sample_interval"], h.sample_interval)
    for got, ch in zip(head["channel_info"], h.channel_info):
        assert (got["fullscale"], got["offset"], got["baseline"]) == (ch["fullscale"], ch["offset"], ch["baseline"])
        assert same_float(got["gain"], ch["gain"])
    if model.events is None:
        return  # too large an event matrix to read here

    events, reader_error = reader_events(_PATH)
    assert len(events) == len(model.events)
    assert (type(reader_error), str(reader_error)) == model.end_error if reader_error else model.end_error is None

    used = h.channels
    missing = [c for c in channels or () if c not in used]
    keys = [f"channel{c}" for c in (channels if channels is not None else used)]
    np_dtype = np.dtype(dtype)
    nsamples = h.nsamples
    if missing:
        for call in (lambda: lma.read(_PATH, channels=channels), lambda: list(lma.iterate(_PATH, channels=channels))):
            try:
                call()
            except ValueError as e:
                assert re.search(rf"channel {missing[0]} is not in use", str(e)), e
            else:
                raise AssertionError("a channel not in use was read")
        return

    # iterate: batches, then the error if any.
    if isinstance(step, int):
        max_events = step
    else:
        amount, unit = step.split()
        per_event = 12 + len(keys) * max(nsamples, 0) * np_dtype.itemsize
        max_events = max(1, int(amount) * (1000 if unit == "kB" else 1) // per_event)
    batches, error = [], None
    try:
        for batch in lma.iterate(_PATH, step_size=step, library=library, dtype=dtype, channels=channels,
                                 prefetch=prefetch):
            batches.append(as_np(batch, library, keys, nsamples))
    except ERRORS as e:
        error = e
    sizes = [len(b["tag"]) for b in batches]
    assert all(0 < n <= max_events for n in sizes) and all(n == max_events for n in sizes[:-1]), (sizes, max_events)
    done = 0
    for batch in batches:
        n = len(batch["tag"])
        want = events[done:done + n]
        assert batch["file"] == _PATH
        assert batch["tag"].dtype == np.int32 and batch["offset"].dtype == np.int64
        assert batch["tag"].tolist() == [e["tag"] for _, e in want]
        assert batch["offset"].tolist() == [offset for offset, _ in want]
        for key in keys:
            arr = batch[key]
            assert arr.dtype == np_dtype and arr.shape == (n, max(nsamples, 0)), (arr.dtype, arr.shape)
            assert arr.tobytes() == expected_rows(want, key, np_dtype).tobytes(), key
        done += n
    assert done == len(events), (done, len(events))
    if reader_error is None:
        assert error is None, error
    else:
        assert error is not None, reader_error
        after = _next_record(events, h, body)
        check_error(error, reader_error, after)

    # read: every event at once, or the same error.
    try:
        whole = as_np(lma.read(_PATH, library=library, dtype=dtype, channels=channels), library, keys, nsamples)
    except ERRORS as e:
        assert reader_error is not None and str(e) == str(error) and type(e) is type(error), (e, error)
        return
    assert reader_error is None, reader_error
    assert whole["tag"].tolist() == [e["tag"] for _, e in events]
    assert whole["offset"].tolist() == [offset for offset, _ in events]
    for key in keys:
        assert whole[key].shape == (len(events), max(nsamples, 0))
        assert whole[key].tobytes() == expected_rows(events, key, np_dtype).tobytes(), key


def _next_record(events, h, body: bytes) -> int:
    """Offset of the record after the good events: where the damage is."""
    if not events:
        return h.pos_begin
    # The record after the last good event: walk it with the model's rules.
    pos = events[-1][0] + 12
    for _ in h.channels:
        (m,) = struct.unpack_from("<h", body, pos)
        pos += 2
        for _ in range(max(m, 0)):
            _, length = struct.unpack_from("<ii", body, pos)
            pos += 8 + 2 * length
    return pos


if __name__ == "__main__":
    harness.main(check, instrument=["lma_model"])
