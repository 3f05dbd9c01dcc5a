"""Runs from pulse tables and hit tables: Parquet, Arrow IPC and HDF5 files.

A multi-hit TDC records, per event, the times of the pulses of every
detector channel; a facility may store those times, or hits already
reconstructed, in HDF5. This module reads such files batch by batch into
the columns the later steps of :mod:`ionarc.pipeline` take, and writes the
pulse-table and hit-table forms, so that a run can be converted once.

Two kinds of table:

* a **pulse table**: per event and per detector channel (``mcp``, ``x1``,
  ..., as :attr:`ionarc.delayline.Detector.channels`) its pulse times, all
  channels of an event on one clock;
* a **hit table**: per event its hits ``t`` (time), ``x``, ``y``
  (position), and optionally a ``flag``.

Layouts
-------
``wide`` (Parquet, Arrow IPC)
    One row per event: an event column (int64, default ``event``; without
    one the row number), optionally a tag column (int32), and one
    ``list<double>`` column per quantity (a ``list`` of any numbers, or the
    ``list<struct<time, ...>>`` of :meth:`ionarc.pulses.Pulses.to_arrow`).
    Other columns are ignored. A null list is an event without values.
``long`` (Parquet, Arrow IPC)
    One row per pulse ``(event, channel, time)`` (a pulse table), or per hit
    ``(event, t, x, y)`` (a hit table); the rows in order of event (the
    rows of an event next to each other, events in increasing order). The
    channel column holds names (string or dictionary) or numbers.
``ragged`` (HDF5)
    Per quantity a one-dimensional dataset of the values of all events one
    after another (or a row of a two-dimensional one), and an index of the
    first element and the count of each event: two datasets of the same
    shape, ``(events,)`` or ``(rows, pulses)`` (an event per row and pulse,
    such as a facility's train and pulse). The ranges must follow each
    other in the order of the events, without overlapping (gaps are
    allowed).
``padded`` (HDF5)
    Per quantity a dataset ``(events, width)``, or a row of one
    ``(events, rows, width)``, its values at the start of each row and NaN
    after them. A hit table may split each row into events by a pulse id
    per value (``pulse``): an event is then a (row, pulse id) with hits, its
    hits in their stored order.

The ``[table]`` description
---------------------------
In a run description with ``source = "pulses"`` or ``"hits"``, the
``[table]`` section says where each quantity is (see :class:`Table`):

``format`` (``"parquet"``, ``"arrow"``, ``"hdf5"``), default from the extension
    ``.parquet``/``.pq``, ``.arrow``/``.feather``/``.ipc``/``.arrows``,
    ``.h5``/``.hdf5``/``.hdf``/``.nxs``.
``layout``
    ``"wide"`` or ``"long"`` (Parquet, Arrow; default wide), ``"ragged"`` or
    ``"padded"`` (HDF5; default ragged).
``event`` (column or dataset)
    The event ids (int64; long: default ``event``; HDF5: one per row, and
    for events split by pulse the key is ``id * 2**16 + pulse``).
``tag`` (column or dataset), optional
    Tags (int32) written to the output's ``tag`` column (else 0).
``time_unit`` (ns per stored unit, or ``"ns"``, ``"ps"``, ``"us"``), default ``"ns"``
    ``0.025`` for a TDC of 25 ps bins.
``position_unit`` (mm per stored unit), default 1
    Hit tables.
``[table.offsets]`` (ns per channel, or ``t`` for a hit table)
    Added to the channel's times after the unit.
``sort`` (bool), default false
    Pulse times that decrease within an event are an error naming the file,
    column or dataset and row; with ``sort = true`` they are sorted instead.
``[table.columns]``
    Per quantity its column or dataset (default: its name), or a table
    ``{data, row, first, count}`` (HDF5: the dataset, the row along its
    second axis, the ragged index). Long pulse tables: the value that marks
    the channel in the channel column (as a string, also for numbers).
``channel``, ``time``
    The long layout's columns (default ``channel``, ``time``).
``first``, ``count``
    HDF5 ragged: the index shared by the quantities.
``pulse``
    HDF5 padded hit tables: ``{data, row}`` of the pulse id per value.

Every value is checked: NaN or infinite values (other than the padding),
negative counts, ranges beyond the data or overlapping, missing columns or
datasets, channels of a long table that the description does not have,
non-numeric types and files cut short end in a ``ValueError`` or
``TypeError`` naming the file, the column or dataset and the row.
"""

from __future__ import annotations

import os
from typing import Iterator, Optional, Sequence

import pyarrow as pa

from . import _read
from ._layout import HIT_QUANTITIES, PULSE_SHIFT, Quantity, Table
from ._convert import convert
from ._write import write

__all__ = ["Table", "Quantity", "read", "pieces", "write", "convert", "batch_schema", "HIT_QUANTITIES",
           "PULSE_SHIFT"]


def read(path: "str | os.PathLike[str]", table: Table, *, batch_size: int = 10_000,
         pieces: Optional[Sequence[int]] = None, prefetch: bool = False) -> Iterator[pa.RecordBatch]:
    """The events of a table file, batch by batch.

    Parameters
    ----------
    path : path
    table : Table
        The layout (:meth:`Table.from_dict`).
    batch_size : int, default 10000
        Largest batch, in rows of the file (events; HDF5 rows of trains for
        an index per train and pulse, whole chunks where the file is
        chunked). Memory is that of one batch.
    pieces : sequence of int, optional
        Only these natural pieces (Parquet row groups, Arrow record batches,
        HDF5 chunks of rows; :func:`pieces` counts them), in order.
    prefetch : bool, default False
        Read and check the next batch on a thread of its own while the
        caller works on this one (the reading releases the interpreter lock
        for the most part); two batches are in memory then.

    Yields
    ------
    pyarrow.RecordBatch
        Of :func:`batch_schema`: ``offset`` (int64, the event's place in the
        file: its row; the row of its first pulse in a long table; for an
        event per row and pulse, ``row * 2**16 + pulse``), ``tag`` (int32),
        ``event`` (int64), and per channel a ``list<double>`` of times in ns
        (pulse tables) or ``hits`` (``list<HIT>``, ns and mm; hit tables).

    Raises
    ------
    ValueError, TypeError
        A damaged or hostile file (file, column or dataset and row named).
    ModuleNotFoundError
        An HDF5 file without h5py installed.
    """
    it = _read.read(os.fspath(path), table, batch_size=batch_size, pieces=pieces)
    return _prefetched(it) if prefetch else it


def _prefetched(it: Iterator[pa.RecordBatch]) -> Iterator[pa.RecordBatch]:
    from concurrent.futures import ThreadPoolExecutor

    done = object()
    pool = ThreadPoolExecutor(max_workers=1, thread_name_prefix="ionarc-tables-prefetch")
    try:
        nxt = pool.submit(next, it, done)
        while True:
            b = nxt.result()
            if b is done:
                return
            nxt = pool.submit(next, it, done)
            yield b
    finally:
        pool.shutdown(wait=True)
        close = getattr(it, "close", None)
        if close is not None:
            close()


def pieces(path: "str | os.PathLike[str]", table: Table, batch_size: int = 10_000) -> int:
    """How many natural pieces a file has (see :func:`read`).

    Reading pieces ``0 .. k-1`` in any split gives the rows of reading the
    whole file, if `batch_size` is the same.
    """
    return _read.pieces(os.fspath(path), table, batch_size)


def batch_schema(table: Table) -> pa.Schema:
    """The columns of the batches :func:`read` yields for `table`."""
    return _read.batch_schema(table)
