"""Shared parts of the batch readers: file lists, batch sizes, channel selection, the batch loop."""

from __future__ import annotations

import glob as _glob
import json
import os
import re
from typing import (
    Any,
    Callable,
    Dict,
    Iterable,
    Iterator,
    List,
    Mapping,
    Optional,
    Tuple,
    Union,
)

import numpy as np

# --- reading in batches ---------------------------------------------------------

PathLike = Union[str, "os.PathLike[str]"]
"""A file name: ``str`` or a path object such as :class:`pathlib.Path`."""

Files = Union[PathLike, Iterable[PathLike]]
"""One path or glob pattern, or an iterable of them."""

Progress = Union[bool, str, Mapping[str, Any]]
"""``False``, ``True``, ``"always"`` or a dict of tqdm keyword arguments."""

_GLOB_MAGIC = re.compile(r"[*?[]")
_SIZE = re.compile(r"\s*([0-9]*\.?[0-9]+(?:[eE][+-]?[0-9]+)?)\s*([A-Za-z]+)\s*")
_UNITS = {
    "b": 1,
    "kb": 10**3, "mb": 10**6, "gb": 10**9, "tb": 10**12,
    "kib": 2**10, "mib": 2**20, "gib": 2**30, "tib": 2**40,
}
_ALL_EVENTS = 2**62

#: Keys of the schema metadata of an Arrow batch, each holding the JSON text of
#: the header value of the same name (see :func:`header`).
ARROW_METADATA_KEYS = (
    "file", "nchannels", "nsamples", "sample_interval", "channels", "channel_info", "pos_begin", "pos_end",
)


def _expand(files: Files) -> List[str]:
    """File names from a path, a glob pattern or an iterable of them."""
    items: List[Any]
    if isinstance(files, (str, os.PathLike)):
        items = [files]
    elif isinstance(files, (bytes, bytearray)):
        raise TypeError("files must be str or path objects, not bytes")
    else:
        try:
            items = list(files)
        except TypeError:
            raise TypeError(f"files must be a path, a glob pattern or a list of them, not {type(files).__name__}")
    names: List[str] = []
    for item in items:
        name = os.fspath(item) if isinstance(item, (str, os.PathLike)) else item
        if not isinstance(name, str):
            raise TypeError(f"a file must be a str or a path object, not {type(item).__name__}")
        if _GLOB_MAGIC.search(name) and not os.path.lexists(name):
            matches = sorted(_glob.glob(name, recursive=True))
            if not matches:
                raise FileNotFoundError(f"no file matches {name!r}")
            names.extend(matches)
        else:
            names.append(name)
    return names


def _parse_step(step_size: Union[int, str]) -> Tuple[bool, int]:
    """(True, events) for a count, (False, bytes) for a size."""
    if isinstance(step_size, (int, np.integer)) and not isinstance(step_size, (bool, np.bool_)):
        if step_size < 1:
            raise ValueError(f"step_size must be at least 1 event, got {step_size}")
        # More events than any file holds: one batch per file, as `read` asks for.
        return True, min(int(step_size), _ALL_EVENTS)
    if isinstance(step_size, str):
        m = _SIZE.fullmatch(step_size)
        unit = m.group(2).lower() if m else ""
        if m is None or unit not in _UNITS:
            raise ValueError(f"step_size must be an event count or a size such as '100 MB', got {step_size!r}")
        # Beyond 2**62 bytes (or beyond floats, "1e400 B") no batch is larger.
        size = int(min(float(m.group(1)) * _UNITS[unit], _ALL_EVENTS))
        if size < 1:
            raise ValueError(f"step_size must be at least 1 byte, got {step_size!r}")
        return False, size
    raise TypeError(f"step_size must be an int or a str, not {type(step_size).__name__}")


def _float32(dtype: Any) -> bool:
    kind = np.dtype(dtype)
    if kind == np.float64:
        return False
    if kind == np.float32:
        return True
    raise ValueError(f"dtype must be float64 or float32, got {kind}")


def _check_library(library: str) -> None:
    if library not in ("np", "arrow"):
        raise ValueError(f"library must be 'np' or 'arrow', got {library!r}")


def _wanted(channels: Optional[Iterable[int]]) -> Optional[List[int]]:
    if channels is None:
        return None
    if isinstance(channels, (int, np.integer)):
        raise TypeError("channels must be an iterable of channel numbers, e.g. [0, 3]")
    return sorted({int(c) for c in channels})


def _selection(name: str, used: List[int], wanted: Optional[List[int]]) -> List[int]:
    """Positions among the used channels of the wanted channel numbers."""
    if wanted is None:
        return list(range(len(used)))
    missing = [c for c in wanted if c not in used]
    if missing:
        raise ValueError(f"{name}: channel {missing[0]} is not in use (used channels: {used})")
    return [used.index(c) for c in wanted]


def _progress_bar(progress: Progress, total: int) -> Any:
    if progress is False or progress is None:
        return None
    from tqdm.auto import tqdm  # type: ignore[import-untyped,unused-ignore]

    options: Dict[str, Any] = {"total": total, "unit": "B", "unit_scale": True, "unit_divisor": 1024,
                               "desc": "LMA"}
    if progress is True:
        options["disable"] = None  # tqdm's rule: shown only on a terminal
    elif progress == "always":
        options["disable"] = False
    elif isinstance(progress, Mapping):
        options["disable"] = False
        options.update(progress)
    else:
        raise ValueError(f"progress must be True, False, 'always' or a dict of tqdm options, got {progress!r}")
    return tqdm(**options)


def _open(name: str) -> Any:
    from ionarc import _lmabatch

    return _lmabatch.Reader(os.fsencode(name), name)


def _header_dict(name: str, reader: Any) -> Dict[str, Any]:
    values: Dict[str, Any] = {"file": name}
    values.update(reader.header())
    return values


def _np_batch(name: str, keys: List[str], result: Any) -> Dict[str, Any]:
    tags, offsets, arrays, _ = result
    batch: Dict[str, Any] = {"file": name, "tag": tags, "offset": offsets}
    batch.update(zip(keys, arrays))
    return batch


def _arrow_batch(head: Dict[str, Any], keys: List[str], result: Any, float32: bool) -> Any:
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]

    tags, offsets, arrays, _ = result
    n = len(tags)
    nsamples = max(head["nsamples"], 0)
    item = pa.float32() if float32 else pa.float64()
    columns = [pa.repeat(pa.scalar(head["file"], pa.string()), n), pa.array(offsets), pa.array(tags)]
    for arr in arrays:
        columns.append(pa.Array.from_buffers(pa.list_(item, nsamples), n, [None],
                                             children=[pa.array(arr.reshape(-1))]))
    metadata = {key: json.dumps(head[key]) for key in ARROW_METADATA_KEYS}
    return pa.RecordBatch.from_arrays(columns, names=["file", "offset", "tag"] + keys, metadata=metadata)


def _empty_result(nsel: int, nsamples: int, float32: bool) -> Any:
    dtype = np.float32 if float32 else np.float64
    arrays = [np.zeros((0, max(nsamples, 0)), dtype=dtype) for _ in range(nsel)]
    return np.zeros(0, dtype=np.int32), np.zeros(0, dtype=np.int64), arrays, 0




class _Ahead:
    """Calls of one reader's ``next``, one call ahead on a worker thread."""

    def __init__(self, pool: Optional[Any], reader: Any, args: Tuple[Any, ...]) -> None:
        self._pool, self._reader, self._args = pool, reader, args
        self._pending: Optional[Any] = None

    def next(self) -> Any:
        if self._pool is None:
            return self._reader.next(*self._args)
        pending = self._pending or self._pool.submit(self._reader.next, *self._args)
        self._pending = None
        result = pending.result()  # a damaged event raises here, in order
        if result is not None:
            self._pending = self._pool.submit(self._reader.next, *self._args)
        return result

    def close(self) -> None:
        """Wait for the call in flight, if any, then close the reader."""
        pending, self._pending = self._pending, None
        if pending is not None:
            try:
                pending.result()
            except Exception:  # noqa: BLE001 - the batch is dropped: so is its error
                pass
        self._reader.close()


def _file_batches(
    names: List[str], by_count: bool, step: int, itemsize: int, progress: Progress, prefetch: bool,
    plan: Callable[[str, Dict[str, Any], Any], Tuple[int, Any, Tuple[Any, ...], Callable[[Any], Any]]],
) -> Iterator[Any]:
    """The batches of every file in turn, read one call ahead and counted on a progress bar.

    ``plan(name, head, reader)`` gives, per file, the number of channels
    selected (with ``itemsize``, the size of a batch given in bytes), the
    object whose ``next`` is called, its arguments after ``max_events``, and
    the function that makes the yielded batch of one result.
    """
    pool = None
    if prefetch:
        from concurrent.futures import ThreadPoolExecutor

        pool = ThreadPoolExecutor(max_workers=1, thread_name_prefix="ionarc-lma-prefetch")
    bar = None
    if progress is not False and progress is not None:
        bar = _progress_bar(progress, sum(os.stat(name).st_size for name in names))
    try:
        for name in names:
            reader = _open(name)
            ahead = _Ahead(pool, reader, ())
            try:
                head = _header_dict(name, reader)
                nselect, source, args, emit = plan(name, head, reader)
                if by_count:
                    max_events = step
                else:
                    per_event = 12 + nselect * max(head["nsamples"], 0) * itemsize
                    max_events = max(1, step // per_event)
                done = 0
                size = head["pos_end"]
                ahead = _Ahead(pool, source, (max_events,) + args)
                while True:
                    result = ahead.next()
                    if result is None:
                        break
                    if bar is not None:
                        reached = min(result[3], size)
                        bar.update(reached - done)
                        done = reached
                    yield emit(result)
                if bar is not None and size > done:
                    bar.update(size - done)
            finally:
                ahead.close()
    finally:
        if bar is not None:
            bar.close()
        if pool is not None:
            pool.shutdown(wait=True)




