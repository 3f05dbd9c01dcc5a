"""Saving spectra as JSON in the UHI serialization layout, and loading them."""

from __future__ import annotations

import json
import math
import os
from typing import Any, Dict, List, Mapping, Union

import boost_histogram as bh
import numpy as np

from .. import _spectra
from ._fill import CovarianceMap, Spectrum
from ._histograms import TALLIES

FORMAT = "ionarc-spectra"
VERSION = 1


def _axis(a: bh.axis.Axis) -> Dict[str, Any]:
    common = {"underflow": bool(a.traits.underflow), "overflow": bool(a.traits.overflow),
              "circular": bool(a.traits.circular)}
    meta = {"label": a.metadata} if isinstance(a.metadata, str) and a.metadata else {}
    if isinstance(a, bh.axis.Regular) and a.transform is None:
        d: Dict[str, Any] = {"type": "regular", "lower": float(a.edges[0]), "upper": float(a.edges[-1]),
                             "bins": int(a.size)}
    elif isinstance(a, bh.axis.Integer):
        d = {"type": "integer", "lower": int(a.edges[0]), "upper": int(a.edges[-1])}
    elif isinstance(a, (bh.axis.Regular, bh.axis.Variable)):
        d = {"type": "variable", "edges": [float(e) for e in a.edges]}
    else:
        raise TypeError(f"cannot save an axis of type {type(a).__name__}")
    d.update(common)
    d["metadata"] = meta
    return d


def _floats(a: np.ndarray) -> Any:
    """Nested lists; a non-finite value is written as null (NaN on loading)."""
    out = a.astype(object)
    out[~np.isfinite(a)] = None
    return out.tolist()


def _histogram(h: bh.Histogram) -> List[str]:
    """The JSON text of one histogram in pieces, as json.dumps writes its document.

    The contents of an Int64 storage are written natively (the bulk of a
    spectra file, and of the time to write it), the rest by json.dumps, with
    its default separators; tests hold the text equal to json.dumps of the
    whole document.
    """
    st = h.storage_type
    view = h.view(flow=True)
    if issubclass(st, (bh.storage.Int64, bh.storage.AtomicInt64)):
        ints = _spectra.json_int_lists(np.array(view, dtype=np.int64, order="C", copy=True))
        storage = ['{"type": "int", "values": ', ints, "}"]
    elif st is bh.storage.Double:
        storage = [json.dumps({"type": "double", "values": _floats(np.asarray(view))}, allow_nan=False)]
    elif st is bh.storage.Weight:
        storage = [json.dumps({"type": "weighted", "values": _floats(np.asarray(view["value"])),
                               "variances": _floats(np.asarray(view["variance"]))}, allow_nan=False)]
    else:
        raise TypeError(f"cannot save a histogram of storage {st.__name__}")
    meta = {k: int(getattr(h, k)) for k in TALLIES + ("events",) if isinstance(getattr(h, k, None), int)}
    axes = json.dumps([_axis(a) for a in h.axes], allow_nan=False)
    return ['{"uhi_schema": 1, "axes": ', axes, ', "storage": ', *storage, ', "metadata": ', json.dumps(meta), "}"]


def save(path: Union[str, "os.PathLike[str]"], spectra: Mapping[str, Any]) -> None:
    """Writes spectra to a JSON file.

    The file is ``{"format": "ionarc-spectra", "version": 1, "spectra":
    {name: histogram}}``, each histogram in the layout of the UHI serialization
    schema (``axes``, ``storage`` with the bin contents flow bins included, in
    C order, and ``metadata`` holding the tallies); a non-finite value in a
    Double or Weight storage is written as ``null``.

    Parameters
    ----------
    path : str or path
    spectra : mapping of str to Histogram, Spectrum or CovarianceMap
        A covariance map is saved as its histogram (partial when it has an intensity).
    """
    out = {}
    for name, s in spectra.items():
        if not isinstance(name, str):
            raise TypeError(f"spectra: names must be strings, got {name!r}")
        if isinstance(s, Spectrum):
            s = s.histogram
        elif isinstance(s, CovarianceMap):
            s = s.histogram()
        if not isinstance(s, bh.Histogram):
            raise TypeError(f"spectra[{name!r}]: expected a Histogram, Spectrum or CovarianceMap, got {type(s).__name__}")
        out[name] = _histogram(s)
    # The document {"format": ..., "version": ..., "spectra": {name: histogram}}, in pieces.
    pieces = ['{"format": ', json.dumps(FORMAT), ', "version": ', json.dumps(VERSION), ', "spectra": {']
    for i, (name, parts) in enumerate(out.items()):
        pieces += [", " if i else "", json.dumps(name), ": ", *parts]
    pieces.append("}}")
    with open(path, "w", encoding="utf-8") as f:
        f.writelines(pieces)


def _axis_from(d: Mapping[str, Any], where: str) -> bh.axis.Axis:
    try:
        label = (d.get("metadata") or {}).get("label", "")
        under, over = bool(d.get("underflow", True)), bool(d.get("overflow", True))
        circular, meta = bool(d.get("circular", False)), label or None
        t = d["type"]
        if t == "regular":
            return bh.axis.Regular(int(d["bins"]), float(d["lower"]), float(d["upper"]), underflow=under,
                                   overflow=over, circular=circular, metadata=meta)
        if t == "integer":
            return bh.axis.Integer(int(d["lower"]), int(d["upper"]), underflow=under, overflow=over,
                                   circular=circular, metadata=meta)
        if t == "variable":
            return bh.axis.Variable([float(e) for e in d["edges"]], underflow=under, overflow=over,
                                    circular=circular, metadata=meta)
    except (KeyError, TypeError, ValueError, AttributeError) as e:
        raise ValueError(f"{where}: bad axis ({e})") from None
    raise ValueError(f"{where}: unknown axis type {t!r}")


def _values(v: Any, shape: Any, where: str) -> np.ndarray:
    a = np.array(v, dtype=np.float64)  # null -> NaN
    if a.shape != tuple(shape):
        raise ValueError(f"{where}: values of shape {a.shape}, the axes need {tuple(shape)}")
    return a


def _int_values(v: Any, shape: Any, where: str) -> np.ndarray:
    """Counts as int64, exact however large (not through float64, which holds integers only to 2**53)."""
    try:
        a = np.array(v)
    except (ValueError, OverflowError):  # ragged lists
        a = np.array(None)
    if a.dtype.kind == "f":
        a = _values(v, shape, where)
        if not np.all(np.isfinite(a)) or np.any(a != np.round(a)) or np.any(np.abs(a) > 2.0**53):
            raise ValueError(f"{where}: int storage with values that are not integers (or beyond 2**53 as floats)")
        return a.astype(np.int64)
    if a.dtype.kind not in "iu" or (a.dtype.kind == "u" and a.size and a.max() > np.iinfo(np.int64).max):
        raise ValueError(f"{where}: int storage with values that are not integers in the 64-bit range")
    if a.shape != tuple(shape):
        raise ValueError(f"{where}: values of shape {a.shape}, the axes need {tuple(shape)}")
    return a.astype(np.int64)


def load(path: Union[str, "os.PathLike[str]"]) -> Dict[str, bh.Histogram]:
    """Reads the spectra of :func:`save` into boost-histogram objects.

    Returns
    -------
    dict of str to boost_histogram.Histogram
        The same axes (Regular, Integer, Variable), storage and contents, with
        the tallies as attributes.
    """
    with open(path, encoding="utf-8") as f:
        try:
            doc = json.load(f)
        except json.JSONDecodeError as e:
            raise ValueError(f"{os.fspath(path)}: not a spectra file ({e})") from None
    if not isinstance(doc, dict) or doc.get("format") != FORMAT or not isinstance(doc.get("spectra"), dict):
        raise ValueError(f"{os.fspath(path)}: not a spectra file")
    if doc.get("version") != VERSION:
        raise ValueError(f"{os.fspath(path)}: version {doc.get('version')!r}, this reads {VERSION}")
    out = {}
    for name, d in doc["spectra"].items():
        where = f"spectra[{name!r}]"
        if not isinstance(d, dict) or not isinstance(d.get("axes"), list) or not isinstance(d.get("storage"), dict):
            raise ValueError(f"{where}: expected axes and storage")
        axes = [_axis_from(a, f"{where}.axes[{i}]") for i, a in enumerate(d["axes"])]
        st = d["storage"]
        kind = st.get("type")
        storages: Dict[str, Any] = {"int": bh.storage.Int64, "double": bh.storage.Double, "weighted": bh.storage.Weight}
        if kind not in storages:
            raise ValueError(f"{where}: unknown storage {kind!r}")
        h: bh.Histogram = bh.Histogram(*axes, storage=storages[kind]())
        shape = h.view(flow=True).shape
        if kind == "int":
            h.view(flow=True)[...] = _int_values(st.get("values"), shape, where)
        elif kind == "double":
            h.view(flow=True)[...] = _values(st.get("values"), shape, where)
        else:
            v = h.view(flow=True)
            v["value"] = _values(st.get("values"), shape, where)
            v["variance"] = _values(st.get("variances"), shape, where)
        for k, val in (d.get("metadata") or {}).items():
            if k in TALLIES + ("events",) and isinstance(val, int):
                setattr(h, k, val)
        out[name] = h
    return out
