"""Run descriptions from the fuzzer's bytes through ionarc.pipeline.Run.from_dict.

A valid description (the demo's) is damaged where the bytes say: a field
removed, replaced by a value of another type or out of range (NaN, inf,
negative, huge integers, empty or nested lists, strings, tables), or an
unknown field added, at any depth (channels, pulses per channel, detector
layers, spectrometer regions, species, combination). The result must be a
Run whose dict form gives the same Run back, or a ValueError or TypeError
whose message starts with "run description:" and names a field.
"""

from __future__ import annotations

import copy
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from ionarc import pipeline  # noqa: E402

BASE = {
    "files": ["run_*.lma"],
    "output": "out.parquet",
    "batch_size": 1000,
    "seed": 7,
    "channels": {"mcp": 0, "x1": 1, "x2": 2, "y1": 3, "y2": 4},
    "pulses": {"threshold": 10.0, "fraction": 0.5, "delay": 3, "baseline": "none", "dead_time": 10.0,
               "x1": {"threshold": 12.0}},
    "detector": {
        "kind": "square", "mcp_radius": 40.0,
        "layers": {n: {"scale": 1.0, "time_sum": 100.0, "time_sum_half_width": 2.0, "end1_window": [8.0, 92.0],
                       "end2_window": [8.0, 92.0]} for n in ("x", "y")},
    },
    "spectrometer": {"regions": [{"length": 50.0, "field": 10.44}], "t0": -498.8},
    "species": [{"name": "H+", "mass": 1.00728, "charge": 1.0, "window": [200.0, 800.0]},
                {"name": "D+", "mass": 2.01355, "charge": 1.0}],
    "combination": {"r": 2, "key_white_list": ["H+,D+"], "max_sqsum": 25.0},
}

VALUES = [None, True, 0, -1, 1, 2**31, 2**64, -(2**63) - 1, 0.0, -0.0, 1.5, -3.0, math.nan, math.inf, -math.inf,
          1e308, "", "x", "none", "median", "negative", "hex", "position", [], [1], [1.0, 2.0], [[]], ["a", 1],
          {}, {"a": 1}, {"threshold": 5.0}, {"length": 0.0}]


def paths(d, prefix=()):
    """Every (container, key) of the nested description."""
    items = d.items() if isinstance(d, dict) else enumerate(d)
    for k, v in items:
        yield d, k
        if isinstance(v, (dict, list)):
            yield from paths(v, prefix + (k,))


def check(data: bytes) -> None:
    src = harness.Source(data)
    d = copy.deepcopy(BASE)
    for _ in range(1 + src.below(3)):
        spots = list(paths(d))
        container, key = spots[src.below(len(spots))]
        action = src.below(4)
        if action == 0 and isinstance(container, dict):
            del container[key]
        elif action == 1 and isinstance(container, dict):
            # (a copy: a value put in as it is could be changed later, in
            # this description, even made to hold itself, or in the next)
            key = src.choice(["frobnicate", "Threshold", "species", "layers", "u1", "r"])
            container[key] = copy.deepcopy(src.choice(VALUES))
        else:
            container[key] = copy.deepcopy(src.choice(VALUES))
    try:
        run = pipeline.Run.from_dict(d, "/")
    except (ValueError, TypeError) as e:
        assert str(e).startswith("run description:"), repr(e)
        places = str(e).split(": ")
        assert all(a != b for a, b in zip(places, places[1:])), repr(e)  # no place named twice
        return
    again = pipeline.Run.from_dict(run.to_dict(), "/")
    assert again.to_dict() == run.to_dict()


if __name__ == "__main__":
    harness.main(check)
