"""What LmaReader makes of any bytes, written with struct and numpy alone.

A second, independent statement of the LMA decoding rules, for differential
fuzzing: `decode(data)` returns the header the reader reports (or the error
its constructor raises), the events that iterating yields and the error, if
any, that ends the iteration.  Every multi-byte field is little-endian; a
read that finds too few bytes fails with the number of whole items it got,
and a relative skip may go past the end of the file (only the next read
fails).
"""

from __future__ import annotations

import struct
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

import numpy as np

GENERAL_SIZE = 50
CHANNEL_SIZE = 24
# (offset, size) of the header fields read, in order; reads of fields that
# are skipped do not happen.
_GENERAL_READS = ((0, 4), (4, 2), (8, 8), (16, 4), (40, 4))
_CHANNEL_READS = ((0, 2), (2, 2), (4, 8), (12, 2))

Error = Tuple[type, str]


@dataclass
class Header:
    pos_begin: int = 0
    pos_end: int = 0
    nsamples: int = 0
    sample_interval: float = 0.0
    channels: List[int] = field(default_factory=list)
    channel_info: List[Dict[str, object]] = field(default_factory=list)


@dataclass
class Decoded:
    header: Optional[Header] = None
    header_error: Optional[Error] = None
    events: List[Dict[str, object]] = field(default_factory=list)
    end_error: Optional[Error] = None


def read_failure(got: int) -> Error:
    return OSError, f"Fail to read a block: {got}!"


def _numpy_error(fn) -> Error:
    try:
        fn()
    except (ValueError, IndexError, MemoryError) as e:
        return type(e), str(e)
    raise AssertionError("numpy accepted what the reader refuses")


def decode_header(data: bytes) -> Tuple[Optional[Header], Optional[Error]]:
    size = len(data)
    for offset, n in _GENERAL_READS:
        if offset + n > size:
            return None, read_failure(0)
    (head,) = struct.unpack_from("<i", data, 0)
    (n,) = struct.unpack_from("<h", data, 4)
    (interval,) = struct.unpack_from("<d", data, 8)
    (nsamples,) = struct.unpack_from("<i", data, 16)
    (mask,) = struct.unpack_from("<I", data, 40)
    channels = [j for j in range(min(max(n, 0), 32)) if mask >> j & 1]
    info = []
    for k in range(len(channels)):
        base = GENERAL_SIZE + CHANNEL_SIZE * k
        for offset, width in _CHANNEL_READS:
            if base + offset + width > size:
                return None, read_failure(0)
        fullscale, offset_, gain, baseline = struct.unpack_from("<hhdh", data, base)
        info.append({"fullscale": fullscale, "offset": offset_, "baseline": baseline, "gain": gain})
    return Header(head + 4, size, nsamples, interval, channels, info), None


def decode(data: bytes, max_cells: int = 1 << 16) -> Decoded:
    """Header, events and the final error of reading `data`.

    Iteration is only modelled when the event matrix has at most `max_cells`
    cells; otherwise `events` stays empty and `end_error` None.
    """
    header, error = decode_header(data)
    out = Decoded(header=header, header_error=error)
    if header is None:
        return out
    nchannels, nsamples = len(header.channels), header.nsamples
    if header.pos_begin < 0:
        out.end_error = (OSError, "Fail to seek a position: -1!")
        return out
    if header.pos_begin >= len(data):
        return out  # no event part
    if nsamples < 0:
        out.end_error = _numpy_error(lambda: np.zeros((nchannels, nsamples)))
        return out
    if nchannels * nsamples > max_cells:
        out.end_error = None
        out.events = None  # type: ignore[assignment]  # not modelled
        return out
    keys = [f"channel{c}" for c in header.channels]
    size, pos = len(data), header.pos_begin
    while pos < size:
        if pos + 4 > size:
            out.end_error = read_failure(0)
            return out
        (tag,) = struct.unpack_from("<i", data, pos)
        pos += 12  # the tag and horpos; skipping past the end is allowed
        arr = np.zeros((nchannels, nsamples), dtype="float64")
        for i, ch in enumerate(header.channel_info):
            if pos + 2 > size:
                out.end_error = read_failure(0)
                return out
            (m,) = struct.unpack_from("<h", data, pos)
            pos += 2
            for _ in range(max(m, 0)):
                got = max(0, min(2, (size - pos) // 4))
                if got < 2:
                    out.end_error = read_failure(got)
                    return out
                first, length = struct.unpack_from("<ii", data, pos)
                pos += 8
                if length < 0:
                    out.end_error = _numpy_error(lambda: np.empty(length, dtype="int16"))
                    return out
                if length == 0:
                    out.end_error = (IndexError, "Out of bounds on buffer access (axis 0)")
                    return out
                have = max(0, (size - pos) // 2)
                if have < length:
                    out.end_error = read_failure(have)
                    return out
                samples = np.frombuffer(data, dtype="<i2", count=length, offset=pos)
                pos += 2 * length
                with np.errstate(all="ignore"):  # inf and nan are values like any other
                    values = (samples.astype("float64") - ch["baseline"]) * ch["gain"]
                try:
                    arr[i, first:first + length] = values
                except ValueError as e:
                    out.end_error = (ValueError, str(e))
                    return out
        event: Dict[str, object] = {"tag": tag}
        for i, key in enumerate(keys):
            event[key] = arr[i]
        out.events.append(event)
    return out
