"""The dict forms of the event columns."""

# mypy: ignore-errors
# (users type-check against the package's stub, __init__.pyi, not this part)

from __future__ import annotations

from typing import Any, List, Optional, Sequence

import pyarrow as pa

from ._arrays import COMBINED, HIT, _ArrowLike, _column, _list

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


