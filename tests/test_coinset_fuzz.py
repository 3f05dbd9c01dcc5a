"""Any Python object given as a record, sequence or white list ends in a
result or a TypeError (or another of the documented errors), never in a crash."""

import math
import random

import pytest
from pyspark.sql import Row

from ionarc import coinset

ALLOWED = (TypeError, IndexError, OverflowError, UnicodeDecodeError, ValueError)


class Weird(dict):
    def __getitem__(self, key):
        value = super().__getitem__(key)
        if key == "y":
            self.clear()  # mutate while being read
        return value


def scalar(rng):
    return rng.choice([
        0, 1, -1, 2**31, -(2**31), 2**70, True, None, 1.5, -0.0, math.nan, math.inf,
        "p", "", "a,b", b"\xff", b"p", "\ud800", [], (), {}, set(), frozenset(), object(),
    ])


def value(rng, depth):
    if depth <= 0 or rng.random() < 0.3:
        return scalar(rng)
    kind = rng.randrange(8)
    if kind == 0:
        return analyzed(rng, depth - 1)
    if kind == 1:
        return hit(rng, depth - 1)
    if kind == 2:
        return combined(rng, depth - 1)
    if kind == 3:
        return [value(rng, depth - 1) for _ in range(rng.randrange(4))]
    if kind == 4:
        return tuple(value(rng, depth - 1) for _ in range(rng.randrange(4)))
    if kind == 5:
        return {rng.choice(["p", "d", b"q", "", 3]): value(rng, depth - 1) for _ in range(rng.randrange(4))}
    if kind == 6:
        d = hit(rng, depth - 1)
        return Row(**{str(k): v for k, v in d.items()}) if isinstance(d, dict) else d
    return Weird(hit(rng, depth - 1)) if rng.random() < 0.5 else {"p"}


def maybe(rng, d, key, make):
    r = rng.random()
    if r < 0.75:
        d[key] = make()
    elif r < 0.9:
        d[key] = scalar(rng)


def analyzed(rng, depth):
    d = {}
    for k in ("pz", "px", "py", "ke"):
        maybe(rng, d, k, lambda: rng.uniform(-5, 5))
    return d


def hit(rng, depth):
    d = {}
    for k in "txy":
        maybe(rng, d, k, lambda: float(rng.randrange(5)))
    maybe(rng, d, "as_", lambda: {rng.choice(["p", "d", b"e"]): analyzed(rng, depth) if rng.random() < 0.8
                                  else value(rng, depth) for _ in range(rng.randrange(3))})
    if rng.random() < 0.3:
        d["flag"] = rng.choice([1, -4, None, 2**31, 1.0])
    return d


def combined(rng, depth):
    d = {}
    maybe(rng, d, "comb", lambda: [hit(rng, depth) if rng.random() < 0.8 else value(rng, depth)
                                   for _ in range(rng.randrange(4))])
    maybe(rng, d, "as_", lambda: {rng.choice(["p,d", "p"]): analyzed(rng, depth) for _ in range(rng.randrange(3))})
    return d


def calls(rng):
    hits = [hit(rng, 2) if rng.random() < 0.8 else value(rng, 2) for _ in range(rng.randrange(6))]
    combs = [combined(rng, 2) if rng.random() < 0.8 else value(rng, 2) for _ in range(rng.randrange(4))]
    wl = rng.choice([{"p", "p,d"}, {b"p"}, frozenset({"p"}), ["p"], value(rng, 1)])
    r = rng.choice([-1, 0, 1, 2, 3, 2.0, None])
    cols = [[rng.choice([0.5, 1, True, None, "x"]) for _ in range(rng.randrange(3))] for _ in range(4)]
    return [
        lambda: coinset.zip_to_hits(*cols[:3]),
        lambda: coinset.zip_to_hits(*cols),
        lambda: coinset.combine(hits, r),
        lambda: coinset.combine(hits, r, wl),
        lambda: coinset.as_minsqsum(combs[0] if combs else value(rng, 2)),
        lambda: coinset.as_minsqsum(combs, wl),
        lambda: coinset.filter_duphits(combs),
    ]


@pytest.mark.parametrize("seed", range(4))
def test_random_inputs_end_in_results_or_documented_errors(seed):
    rng = random.Random(seed)
    outcomes = set()
    for _ in range(600):
        for call in calls(rng):
            try:
                call()
                outcomes.add("ok")
            except ALLOWED as e:
                outcomes.add(type(e).__name__)
    assert {"ok", "TypeError"} <= outcomes
