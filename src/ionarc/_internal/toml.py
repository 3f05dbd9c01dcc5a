"""The TOML text of a description's dict form."""

from __future__ import annotations

import math
import numbers
from typing import Any, Mapping


def toml_value(v: Any) -> str:
    """One TOML value: a string, a boolean, a number or an array of them."""
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, str):
        return '"' + v.replace("\\", "\\\\").replace('"', '\\"') + '"'
    if isinstance(v, (list, tuple)):
        return "[" + ", ".join(toml_value(x) for x in v) + "]"
    if isinstance(v, numbers.Integral):
        return str(int(v))
    if isinstance(v, numbers.Real):
        f = float(v)
        return repr(f) if math.isfinite(f) else ("nan" if f != f else ("inf" if f > 0 else "-inf"))
    raise TypeError(f"cannot write {type(v).__name__} to TOML")


def _is_tables(v: Any) -> bool:
    return isinstance(v, list) and bool(v) and all(isinstance(x, Mapping) for x in v)


def toml_text(d: Mapping[str, Any], prefix: str = "") -> str:
    """TOML text of a description: plain values first, then tables and arrays of tables; None is left out."""
    lines = []
    for k, v in d.items():
        if v is None or isinstance(v, Mapping) or _is_tables(v):
            continue
        lines.append(f"{k} = {toml_value(v)}")
    out = "\n".join(lines) + ("\n" if lines else "")
    for k, v in d.items():
        name = f"{prefix}{k}"
        if isinstance(v, Mapping):
            out += f"\n[{name}]\n" + toml_text(v, name + ".")
        elif _is_tables(v):
            for x in v:
                out += f"\n[[{name}]]\n" + toml_text(x, name + ".")
    return out
