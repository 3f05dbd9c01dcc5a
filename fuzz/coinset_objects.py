"""Nested Python objects through every overload of ionarc.coinset.

The bytes choose one of two kinds of input:

* well-formed events (dicts or pyspark Rows, lists or tuples, numpy columns):
  the results must equal the pure-Python model of the tests
  (model_combine, model_minsqsum), and filter_duphits must keep a disjoint,
  maximal, ordered subset;
* hostile objects (dict, list, set and number subclasses, Rows, numpy and
  masked arrays, sequences that lie about their length, objects whose dunder
  methods raise or empty the containers being read): every call must end in
  a result of the right shape, a documented error, or the error raised by
  the object itself, and the process must go on.
"""

from __future__ import annotations

import math
import os
import sys
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import numpy as np  # noqa: E402
from pyspark.sql import Row  # noqa: E402

import harness  # noqa: E402
from ionarc import coinset  # noqa: E402
from test_coinset_operations import model_combine, model_minsqsum  # noqa: E402

DOCUMENTED = (TypeError, IndexError, OverflowError, UnicodeDecodeError, ValueError)


class Boom(Exception):
    """Raised by the hostile objects' own methods; must reach the caller."""


# ------------------------------------------------------------ well-formed


VALUES = [0.0, -0.0, 0.5, -1.0, 3.0, 1e-300, -7.25, 1e10, 5e-324, 2.0**52]
NAMES = ["p", "d", "", "αβ", "t"]
FLAGS = [0, -1, 7, 2**31 - 1, -(2**31)]


def analyzed(src):
    return {k: src.choice(VALUES) for k in ("pz", "px", "py", "ke")}


def clean_hit(src, t):
    names = [n for n in NAMES if src.below(3) == 0]
    h = {"t": t, "x": src.choice(VALUES), "y": src.choice(VALUES), "as_": {n: analyzed(src) for n in names}}
    if src.flip():
        h["flag"] = src.choice(FLAGS)
    return h


def as_row(d):
    return Row(**{k: (as_row(v) if isinstance(v, dict) and k != "as_" else v) for k, v in d.items()})


def dressed(src, records):
    """The records as a list or tuple of dicts or Rows (mixed)."""
    items = [as_row(r) if src.below(4) == 0 else r for r in records]
    return tuple(items) if src.flip() else items


def check_minsqsum(got, group, white_list):
    want = model_minsqsum(group, white_list)
    assert {k: v for k, v in got.items() if k != "as_"} == {k: v for k, v in want.items() if k != "as_"}
    if not want["as_"]:
        assert got["as_"] == {}
        return
    # On a tie any of the smallest keys may win.
    ((key, value),) = got["as_"].items()
    assert key in want["as_"] and value == want["as_"][key], (got, want)


def check_clean(src):
    times = [float(src.below(6)) for _ in range(src.below(7))]
    hits = [clean_hit(src, t) for t in times]
    r = src.choice([-1, 0, 1, 2, 3, 4])
    wl = src.choice([None, {"p"}, {"d", ""}, set(), {"αβ", "t"}])
    args = (dressed(src, hits), r) if wl is None else (dressed(src, hits), r, wl)
    if r == 0:  # the group of no members has no key
        try:
            coinset.combine(*args)
        except IndexError:
            return
        raise AssertionError("combine(..., 0) must fail")
    groups = coinset.combine(*args)
    assert groups == model_combine(hits, r, wl)

    keys = src.choice([None, {"p,p", "d", "p,d,t"}, {"p", "αβ,αβ"}])
    extra = () if keys is None else (keys,)
    for g in groups[:4]:
        check_minsqsum(coinset.as_minsqsum(as_row(g) if src.flip() else g, *extra), g, keys)
    best = coinset.as_minsqsum(dressed(src, groups), *extra)
    kept = [g for g in groups if model_minsqsum(g, keys)["as_"]]
    assert len(best) == len(kept)
    for got, g in zip(best, kept):
        check_minsqsum(got, g, keys)

    # filter_duphits: give every group its position as flag to follow it.
    tagged = []
    for i in range(src.below(8)):
        tagged.append({"comb": [{"t": src.choice([0.0, -0.0, 1.0, 2.0, 3.0, math.nan]), "x": 0.0, "y": 0.0}
                                for _ in range(1 + src.below(3))], "flag": i})
    out = coinset.filter_duphits(dressed(src, tagged))
    order = [g["flag"] for g in out]
    assert order == sorted(set(order))
    used = []
    for g in out:
        times_g = [m["t"] for m in g["comb"]]
        assert [str(t) for t in times_g] == [str(m["t"]) for m in tagged[g["flag"]]["comb"]]
        assert not any(t == u for t in times_g for u in used)
        used += times_g
    for g in tagged:
        if g["flag"] not in order:
            assert any(m["t"] == u for m in g["comb"] for u in used)

    cols = [[src.choice(VALUES) for _ in range(src.below(4))] for _ in range(3)]
    flags = [src.choice(FLAGS) for _ in range(src.below(4))]
    view = [np.array(c) if src.flip() else c for c in cols]
    n3 = min(map(len, cols))
    assert coinset.zip_to_hits(*view) == [{"t": a, "x": b, "y": c, "as_": {}} for a, b, c in zip(*cols)]
    flag_col = np.array(flags, dtype=src.choice(["int32", "int64"])) if src.flip() else flags
    got = coinset.zip_to_hits(*view, flag_col)
    assert got == [{"t": a, "x": b, "y": c, "as_": {}, "flag": f}
                   for a, b, c, f in zip(cols[0], cols[1], cols[2], flags)][:min(n3, len(flags))]


# ---------------------------------------------------------------- hostile


class Env:
    """The fuzzer's bytes and the containers that hostile objects may empty."""

    def __init__(self, src):
        self.src = src
        self.victims = []

    def empty_one(self):
        if self.victims:
            self.victims[self.src.below(len(self.victims))].clear()


def hostile_scalar(env):
    src = env.src
    k = src.below(12)
    if k < 6:
        return src.choice([0, 1, -1, 2**31, -(2**31) - 1, 2**70, True, None, 1.5, -0.0, math.nan, math.inf,
                           "p", "", "a,b", b"\xff", b"p", "\ud800", object(), 1j, Boom])
    if k == 6:
        return src.double()
    e = env

    class F(float):
        pass

    class I(int):  # noqa: E742
        pass

    class S(str):
        pass

    class RaisingNumber:
        def __float__(self):
            raise Boom("__float__")

        def __index__(self):
            raise Boom("__index__")

    class EmptyingNumber:
        def __float__(self):
            e.empty_one()
            return 1.0

        def __index__(self):
            e.empty_one()
            return 1

    return [F(2.5), I(3), S("p"), RaisingNumber(), EmptyingNumber()][k - 7]


def hostile_dict(env, depth, kind):
    """A record-like dict (hit, combined or analyzed), possibly a subclass."""
    src = env.src
    fields = src.choice([("t", "x", "y", "as_", "flag"), ("comb", "as_", "flag"), ("pz", "px", "py", "ke")])
    d = {}
    for key in fields:
        r = src.below(8)
        if r == 0:
            continue
        if r < 4 and key not in ("as_", "comb"):
            d[key] = float(src.below(5)) if key != "flag" else src.below(5)
        elif key == "as_":
            d[key] = {src.choice(["p", "d", b"p", b"\xfe", "", 3, "\ud800"]): hostile(env, depth - 1)
                      for _ in range(src.below(3))}
            if src.flip():  # a value read later may empty it mid-iteration
                env.victims.append(d[key])
        else:
            d[key] = hostile(env, depth - 1)
    e = env
    if kind == 0:
        if src.flip():
            env.victims.append(d)
        return d
    if kind == 1:
        class Raising(dict):
            def __getitem__(self, key):
                raise Boom("__getitem__")
        return Raising(d)
    if kind == 2:
        class Emptying(dict):
            def __getitem__(self, key):
                value = super().__getitem__(key)
                self.clear()
                return value
        return Emptying(d)
    if kind == 3:
        class RaisingContains(dict):
            def __contains__(self, key):
                raise Boom("__contains__")
        return RaisingContains(d)
    if kind == 4:
        # A key that collides with "t" and empties the dict when compared.
        class Twin:
            def __hash__(self):
                return hash("t")

            def __eq__(self, other):
                e.empty_one()
                return False
        d[Twin()] = 1.0
        env.victims.append(d)
        return d
    if kind == 5:
        try:
            return Row(**{str(k): v for k, v in d.items()})
        except Exception:
            return d
    # A Row whose asDict misbehaves.
    class OddRow(Row):
        def asDict(self, recursive=False):
            if src.flip():
                raise Boom("asDict")
            return [1, 2]
    return OddRow(a=1)


def hostile_array(env):
    src = env.src
    dtype = src.choice(["float64", "float32", "int32", "int64", "int8", "bool", "object", "complex128", "<f8",
                        ">f8", "uint32"])
    n = src.below(6)
    try:
        a = np.array([src.double() if dtype.endswith("f8") or dtype.startswith("float") else src.below(2**16)
                      for _ in range(n)]).astype(dtype)
    except (OverflowError, ValueError):
        a = np.zeros(n, dtype=dtype)
    shape = src.below(4)
    if shape == 1 and n:
        a = a[::-1][::2]
    elif shape == 2:
        a = np.stack([a, a])
    elif shape == 3:
        a = np.ma.array(a, mask=[src.flip() for _ in range(n)])
    return a


def hostile_sequence(env, depth):
    src = env.src
    items = [hostile(env, depth - 1) for _ in range(src.below(4))]
    k = src.below(6)
    if k == 0:
        env.victims.append(items)
        return items
    if k == 1:
        return tuple(items)
    if k == 2:
        class Lying:
            def __len__(self):
                return 2**40

            def __getitem__(self, i):
                if i < len(items):
                    return items[i]
                raise src.choice([IndexError, Boom])("lying")
        return Lying()
    if k == 3:
        class L(list):
            def __getitem__(self, i):
                raise Boom("__getitem__")
        return L(items)
    if k == 4:
        s = set(x for x in items if isinstance(x, (str, bytes)))
        if src.flip():
            class RaisingSet(set):
                def __iter__(self):
                    raise Boom("__iter__")
            return RaisingSet(s)
        return s if src.flip() else frozenset(s)
    return hostile_array(env)


def hostile(env, depth=3):
    src = env.src
    if depth <= 0:
        return hostile_scalar(env)
    k = src.below(10)
    if k < 2:
        return hostile_scalar(env)
    if k < 6:
        return hostile_dict(env, depth, src.below(8) if k == 5 else 0)
    return hostile_sequence(env, depth)


def well_shaped(result):
    if isinstance(result, list):
        return all(well_shaped(r) for r in result)
    assert isinstance(result, dict) and isinstance(result["as_"], dict)
    for v in result["as_"].values():
        assert sorted(v) == ["ke", "px", "py", "pz"] and all(type(x) is float for x in v.values())
    if "comb" in result:
        assert isinstance(result["comb"], list) and all(well_shaped(m) for m in result["comb"])
    else:
        assert all(type(result[k]) is float for k in "txy")
    assert type(result.get("flag", 0)) is int
    return True


def check_hostile(src):
    env = Env(src)
    hits = hostile_sequence(env, 3) if src.flip() else [hostile_dict(env, 2, src.below(8)) for _ in range(3)]
    wl = src.choice([{"p"}, {b"p", "p,d"}, frozenset({"p"}), None]) or hostile(env, 2)
    r = src.choice([-1, 0, 1, 2, 3, 2.0, True, 2**40, None]) if src.flip() else hostile_scalar(env)
    cols = [hostile_sequence(env, 2) if src.below(3) else [1.0, 2.0] for _ in range(4)]
    one = hostile(env, 3)
    calls = [
        lambda: coinset.zip_to_hits(*cols[:3]),
        lambda: coinset.zip_to_hits(*cols),
        lambda: coinset.zip_to_hits(t=cols[0], x=cols[1], y=cols[2], flag=cols[3]),
        lambda: coinset.combine(hits, r),
        lambda: coinset.combine(hits, r, wl),
        lambda: coinset.combine(hits=hits, r=r, white_list=wl),
        lambda: coinset.as_minsqsum(one),
        lambda: coinset.as_minsqsum(one, wl),
        lambda: coinset.as_minsqsum(hits),
        lambda: coinset.as_minsqsum(hits, wl),
        lambda: coinset.filter_duphits(hits),
        lambda: coinset.filter_duphits(one),
    ]
    for _ in range(3):
        call = src.choice(calls)
        try:
            result = call()
        except DOCUMENTED:
            continue
        except Exception as e:
            # Raised by Python code the conversion ran (a hostile method,
            # Row.asDict, numpy), not by the module itself.
            tb = e.__traceback__
            while tb.tb_next is not None:
                tb = tb.tb_next
            if tb.tb_frame.f_code.co_name == "<lambda>":
                raise
            continue
        assert well_shaped(result)


def check(data: bytes) -> None:
    src = harness.Source(data)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # e.g. numpy's for masked elements
        if src.below(3) == 0:
            check_clean(src)
        else:
            check_hostile(src)


if __name__ == "__main__":
    harness.main(check)
