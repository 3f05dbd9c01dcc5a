"""Hit records from the fuzzer's bytes, as Arrow columns, through every
function of ionarc.columnar.

Well-formed columns (plain, sliced, chunked, with an offset at every level)
must give, event by event, exactly what the dict API of ionarc.coinset gives
on the same records: combine and as_minsqsum directly; filter_duphits keeps,
in order, a maximal subset of combinations that share no hit time (and the
seeded fused best_combinations equals the unfused chain with that seed,
with and without a max_sqsum cut);
zip_to_hits equals coinset.zip_to_hits per event, and fails with a message
on columns of unequal length, nulls, bad offsets or flags.

Damaged columns (a byte of a buffer overwritten after pyarrow built the
array, offsets, validity bitmaps and string offsets included; the top level
rebuilt with from_buffers at another length or offset; a wrong type) must
end in ValueError, TypeError or OverflowError with a message, or be
accepted; an accepted column that pyarrow's full validation also accepts
must again give what the dict API gives.
"""

from __future__ import annotations

import math
import os
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402
import pyarrow as pa  # noqa: E402

import harness  # noqa: E402
from ionarc import coinset  # noqa: E402
from ionarc import columnar as col  # noqa: E402

# No two assignments of these names give one key ("a,b" is the only name
# with a comma, and neither "a" nor "b" is a name): where keys coincide the
# dict API keeps the first in the order of its hash maps, not of the input.
NAMES = ["p", "d", "", "a,b", "π"]
# The largest finite values too: their squares and sums overflow.
VALUES = [0.0, -0.0, 1.0, -2.5, 3.0, math.nan, math.inf, -math.inf, 1e308, 5e-324, 1.7976931348623157e308,
          -1.7976931348623157e308]
TIMES = [0.0, -0.0, 1.0, 2.0, 3.0, math.nan, 1e300, -1.7976931348623157e308]
FLAGS = [0, -5, 7, 2**31 - 1, -(2**31)]
WHITE_LISTS = [None, {"p"}, {"d", "a,b"}, set(), {"a", "b"}]
KEY_LISTS = [None, {"p,p", "d,p", "p,d", "a,b,p"}, {"p"}, set(), {"a,b", "π,a,b"}]
ERRORS = (ValueError, TypeError, OverflowError)


def bits(obj):
    """Floats by their bit pattern; every NaN one value."""
    if isinstance(obj, float):
        return "nan" if math.isnan(obj) else struct.pack("<d", obj)
    if isinstance(obj, dict):
        return {k: bits(v) for k, v in obj.items()}
    if isinstance(obj, list):
        return [bits(v) for v in obj]
    return obj


def value(src: harness.Source) -> float:
    return src.choice(VALUES) if src.below(4) else src.double()


def hit(src: harness.Source) -> dict:
    h = {"t": src.choice(TIMES), "x": value(src), "y": value(src)}
    kind = src.below(8)
    if kind == 1:
        h["as_"] = {}
    elif kind:
        h["as_"] = {src.choice(NAMES): {k: value(src) for k in ("pz", "px", "py", "ke")}
                    for _ in range(1 + src.below(3))}
    if src.flip():
        h["flag"] = src.choice(FLAGS)
    return h


def events(src: harness.Source):
    if src.below(8) == 0:
        # Heavy events first, then many empty ones (past the events a thread
        # part needs, and past the points where results make room ahead).
        heavy = [[hit(src) for _ in range(8 + src.below(8))] for _ in range(1 + src.below(3))]
        return heavy + [[] for _ in range(src.choice([20, 70, 300, 600]))] + heavy[:1]
    return [[hit(src) for _ in range(src.below(5))] for _ in range(src.below(5))]


def check_bound(src: harness.Source) -> None:
    """Group sizes up to the bound: combine of one event of m named hits
    either gives its C(m, r) groups or, when their hits pass 2**31 - 1,
    raises OverflowError at once (the groups are never counted one by one)."""
    m = src.choice([1, 2, 20, 30, 34, 40, 60])
    r = src.choice([1, 2, m // 2, m - 2, m - 1, m, m + 1, 2**31 - 1])
    if r < 1:
        return
    hyp = {"pz": 1.0, "px": 0.0, "py": 0.0, "ke": 0.0}
    events = col.to_arrow([[{"t": float(i), "x": 0.0, "y": 0.0, "as_": {"p": hyp}} for i in range(m)]]
                          * (1 + src.below(3)))
    groups = math.comb(m, r) if r <= m else 0
    total = groups * r * len(events)
    if total > 2**31 - 1:
        try:
            col.combine(events, r, threads=1 + src.below(2))
        except OverflowError as e:
            assert "split the batch" in str(e), str(e)
        else:
            raise AssertionError(f"C({m}, {r}) groups accepted")
    elif groups <= 10_000:
        out = col.combine(events, r, threads=1 + src.below(2))
        assert [len(ev) for ev in col.to_pylist(out)] == [groups] * len(events)


def dict_call(f, arg, *rest):
    return f(arg, *[a for a in rest if a is not None])


def variants(src: harness.Source, arrow: pa.Array):
    """The same events as another Arrow layout: sliced, chunked, offsets."""
    kind = src.below(4)
    if kind == 0 or len(arrow) == 0:
        return arrow
    if kind == 1:
        cut = src.below(len(arrow) + 1)
        return pa.chunked_array([arrow.slice(0, cut), arrow.slice(cut, 0), arrow.slice(cut)], type=arrow.type)
    if arrow.type != pa.list_(col.HIT):  # combinations: an offset at the top
        return pa.concat_arrays([arrow.slice(0, 1), arrow]).slice(1)
    pad = col.to_arrow([[{"t": 9.0, "x": 0.0, "y": 0.0, "as_": {"zz": dict.fromkeys(("pz", "px", "py", "ke"), 1.0)},
                          "flag": 1}] * 2])
    both = pa.concat_arrays([pad, arrow])
    if kind == 2:
        return both.slice(1)
    hits = both.values.slice(2)
    offsets = pa.array(np.asarray(both.offsets)[1:] - 2, pa.int32())
    return pa.ListArray.from_arrays(offsets, hits, type=arrow.type)


def square_sum(v: dict) -> float:
    return (v["pz"] * v["pz"] + v["px"] * v["px"]) + v["py"] * v["py"]


def check_minsqsum(got: list, combined: list, key_white_list) -> None:
    """as_minsqsum of one event: `combined` is the dict API's input. The
    winner scans the keys in map order (a NaN met first stays, ties keep the
    first); the dict API's maps are hash maps, so where several keys could
    win that way any of them may, with its own values."""
    j = 0
    for g in combined:
        listed = {k: v for k, v in g["as_"].items() if key_white_list is None or k in key_white_list}
        if not listed:
            continue
        assert j < len(got)
        out = got[j]
        j += 1
        assert bits(out["comb"]) == bits(g["comb"]) and out.get("flag") == g.get("flag")
        sums = {k: square_sum(v) for k, v in listed.items()}
        finite = [s for s in sums.values() if not math.isnan(s)]
        least = min(finite) if finite else None
        could_win = {k for k, s in sums.items() if math.isnan(s) or s == least}
        assert len(out["as_"]) == 1
        ((key, values),) = out["as_"].items()
        assert key in could_win and bits(values) == bits(listed[key]), (key, could_win)
    assert j == len(got)


def check_filter(before: list, after: list) -> None:
    """`after` keeps, in order, a maximal set of `before` sharing no time."""
    before_bits, after_bits = bits(before), bits(after)
    positions, start = [], 0
    for g in after_bits:
        i = before_bits.index(g, start)
        positions.append(i)
        start = i + 1
    times = [[h["t"] for h in g["comb"]] for g in before]

    def shares(i, j):
        return any(u == v for u in times[i] for v in times[j])

    assert not any(shares(i, j) for i in positions for j in positions if i != j)
    assert all(any(shares(i, j) for j in positions) for i in range(len(before)) if i not in positions)


def check_valid(src: harness.Source, records: list, arrow) -> None:
    r = src.below(5) - 1
    wl, kwl = src.choice(WHITE_LISTS), src.choice(KEY_LISTS)
    seed = src.below(1 << 16)
    threads = 1 + src.below(3)
    if r == 0:
        for call in (lambda: col.combine(arrow, 0), lambda: col.best_combinations(arrow, 0, seed=1)):
            try:
                call()
            except ValueError as e:
                assert str(e)
            else:
                raise AssertionError("r=0 accepted")
        return
    combined = col.combine(arrow, r, wl, threads=threads)
    assert combined.type == pa.list_(col.COMBINED)
    expected = [dict_call(coinset.combine, ev, r, wl) for ev in records]
    assert bits(col.to_pylist(combined)) == bits(expected)
    best = col.as_minsqsum(variants(src, combined), kwl, threads=threads)
    best_records = col.to_pylist(best)
    for got, before in zip(best_records, expected):
        check_minsqsum(got, before, kwl)
    kept = col.filter_duphits(best, seed=seed, threads=threads)
    for before, after in zip(best_records, col.to_pylist(kept)):
        check_filter(before, after)
    fused = col.best_combinations(arrow, r, wl, kwl, seed=seed, threads=threads)
    assert bits(col.to_pylist(fused)) == bits(col.to_pylist(kept))
    # The selection cut: as_minsqsum keeps the winners at or below it (never
    # a NaN), and the fused call equals the chain cut, then filtered.
    cut = src.choice([0.0, 0.5, 2.0, 1e300, float("inf")])
    cut_best = col.as_minsqsum(best, max_sqsum=cut, threads=threads)
    want = [[g for g in ev if sqsum(g) <= cut] for ev in best_records]
    assert bits(col.to_pylist(cut_best)) == bits(want)
    cut_kept = col.filter_duphits(cut_best, seed=seed, threads=threads)
    cut_fused = col.best_combinations(arrow, r, wl, kwl, seed=seed, max_sqsum=cut, threads=threads)
    assert bits(col.to_pylist(cut_fused)) == bits(col.to_pylist(cut_kept))
    # Keyed events: fused equals unfused under the same keys; a wrong count is an error.
    ids = np.array([src.below(1 << 16) - (1 << 15) for _ in records], dtype=np.int64)
    if src.flip() and len(ids):
        ids = ids[: src.below(len(ids))]
        for call in (lambda: col.best_combinations(arrow, r, wl, kwl, seed=seed, event_ids=ids),
                     lambda: col.filter_duphits(best, seed=seed, event_ids=ids)):
            try:
                call()
            except ValueError as e:
                assert "event_ids" in str(e)
            else:
                raise AssertionError("event_ids of the wrong length accepted")
        return
    keyed = col.filter_duphits(best, seed=seed, event_ids=ids, threads=threads)
    fused = col.best_combinations(arrow, r, wl, kwl, seed=seed, event_ids=ids, threads=threads)
    assert bits(col.to_pylist(fused)) == bits(col.to_pylist(keyed))


def sqsum(g: dict) -> float:
    (a,) = g["as_"].values()
    return (a["pz"] * a["pz"] + a["px"] * a["px"]) + a["py"] * a["py"]


def check_zip(src: harness.Source, records: list) -> None:
    flat = [h for ev in records for h in ev]
    offsets = np.cumsum([0] + [len(ev) for ev in records])
    t, x, y = ([h[k] for h in flat] for k in ("t", "x", "y"))
    flags = [h.get("flag", 0) for h in flat] if src.flip() else None
    out = col.zip_to_hits(np.array(t), pa.array(x, pa.float64()), y, offsets, flag=flags)
    want = [dict_call(coinset.zip_to_hits, [h["t"] for h in ev], [h["x"] for h in ev], [h["y"] for h in ev],
                      None if flags is None else [h.get("flag", 0) for h in ev]) for ev in records]
    assert bits(col.to_pylist(out)) == bits(want)


def check_zip_hostile(src: harness.Source, records: list) -> None:
    """zip_to_hits on arguments of which one is wrong: an error with a
    message, or (where the damage is harmless) events as many as offsets."""
    flat = [h for ev in records for h in ev]
    n = len(flat)
    args = {"t": [h["t"] for h in flat], "x": [h["x"] for h in flat], "y": [h["y"] for h in flat],
            "offsets": list(np.cumsum([0] + [len(ev) for ev in records])), "flag": None}
    name = src.choice(["t", "x", "y", "offsets", "flag"])
    kind = src.below(6)
    if name == "offsets":
        args[name] = src.choice([
            [0, n + 1], [1, 0], [-1, n], [0, 2**40], [0, 1.5], [[0, n]], [0, -(2**31)], [n, n, 0],
            np.array([0, n], np.uint64), pa.array([0, None, n], pa.int64()), [], [0], [2**70], ["0"],
        ])
    elif name == "flag":
        args[name] = src.choice([
            [2**31] * n, [1.5] * n, ["a"] * n, [None] * n, [0] * (n + 1), pa.array([0] * n, pa.int64()),
            pa.array([0.0] * n), pa.array([-(2**31) - 1] * n, pa.int64()), [0] * n,
        ])
    elif kind == 0:
        args[name] = args[name][:-1]
    elif kind == 1:
        args[name] = pa.array(args[name][:1] + [None] + args[name][2:], pa.float64()) if n >= 2 else [None]
    elif kind == 2:
        args[name] = pa.array([str(v) for v in args[name]])
    elif kind == 3:
        args[name] = [str(v) for v in args[name]]
    elif kind == 4:
        args[name] = np.array(args[name] * 2).reshape(2, -1) if n else np.zeros((2, 0))
    else:
        args[name] = pa.array(args[name], pa.float64()).slice(1) if n else pa.array([], pa.int32())
    try:
        out = col.zip_to_hits(args["t"], args["x"], args["y"], args["offsets"], flag=args["flag"])
    except ERRORS as e:
        assert re.search(rf"\b{name}\b", str(e)), (name, str(e))  # names the argument
        return
    assert out.type == pa.list_(col.HIT)
    assert len(out) == max(len(np.asarray(args["offsets"])) - 1, 0) or len(out) == 0


def damaged(src: harness.Source, arrow: pa.Array):
    """The column with a buffer byte overwritten in place, or its top level
    rebuilt at another length or offset, or with a bitmap of its own."""
    kind = src.below(4)
    if kind < 3:
        for _ in range(1 + src.below(3)):
            bufs = [b for b in arrow.buffers() if b is not None and b.size > 0]
            if not bufs:
                break
            raw = np.frombuffer(src.choice(bufs), np.uint8)
            at = src.below(raw.size)
            if src.flip():
                raw[at] ^= 1 << src.below(8)
            else:  # an int32 written over offsets (or anything)
                at -= at % 4
                chunk = raw[at:at + 4]
                word = src.choice([-1, 0, 1, 2, 7, 2**31 - 1, -(2**31), 1000])
                chunk[:] = np.frombuffer(struct.pack("<i", word), np.uint8)[:chunk.size]
        return arrow
    bufs = arrow.buffers()
    length = max(0, len(arrow) + src.below(5) - 2)
    offset = src.below(3)
    validity = bufs[0]
    if src.flip():
        validity = pa.py_buffer(bytes([src.byte() for _ in range(src.below(3))]))
    try:
        return pa.Array.from_buffers(arrow.type, length, [validity, bufs[1]], offset=offset,
                                     children=[arrow.values])
    except (ValueError, pa.ArrowException):
        return arrow  # refused by pyarrow itself


def wrong_type(src: harness.Source, records: list):
    kind = src.below(4)
    if kind == 0:
        return pa.array([[1, 2]] * len(records), pa.list_(pa.int64()))
    if kind == 1:
        return pa.array([len(ev) for ev in records], pa.int32())
    if kind == 2:
        return pa.array([[{"t": "a", "x": 1.0, "y": 2.0}]], pa.list_(pa.struct([("t", pa.string()),
                                                                              ("x", pa.float64()),
                                                                              ("y", pa.float64())])))
    return [[{"t": 1.0}]]


def expect_error_or_dict(src: harness.Source, arrow, combined_input: bool) -> None:
    """Every function on a damaged column: an error with a message, or a
    result that matches the dict API when pyarrow also finds it valid."""
    r = 1 + src.below(3)
    seed = src.below(1 << 16)
    calls = ([("as_minsqsum", lambda: col.as_minsqsum(arrow)),
              ("filter_duphits", lambda: col.filter_duphits(arrow, seed=seed))] if combined_input else
             [("combine", lambda: col.combine(arrow, r)),
              ("best_combinations", lambda: col.best_combinations(arrow, r, seed=seed))])
    for name, call in calls:
        try:
            out = call()
        except ERRORS as e:
            assert str(e).startswith(("events", "combined")), (name, str(e))  # names the column
            continue
        try:
            for chunk in arrow.chunks if isinstance(arrow, pa.ChunkedArray) else [arrow]:
                chunk.validate(full=True)
            records = col.to_pylist(arrow)
        except (ValueError, pa.ArrowException):
            continue  # invalid in a part the kernels do not read
        if name == "combine":
            assert bits(col.to_pylist(out)) == bits([coinset.combine(ev, r) for ev in records])
        elif name == "as_minsqsum":
            for got, before in zip(col.to_pylist(out), records):
                check_minsqsum(got, before, None)


def check(data: bytes) -> None:
    src = harness.Source(data)
    mode = src.below(8)
    combined_input = mode == 5
    records = events(src)
    if combined_input:
        records = [coinset.combine(ev, 1 + src.below(2)) for ev in records]
    arrow = col.to_arrow(records, combined=combined_input)
    if mode < 4:
        check_valid(src, records, variants(src, arrow))
    elif mode == 4:
        kind = src.below(3)
        if kind == 0:
            check_zip(src, records)
        elif kind == 1:
            check_zip_hostile(src, records)
        else:
            check_bound(src)
    elif mode in (5, 6):
        bad = damaged(src, arrow)
        if src.flip() and len(bad):  # in chunks: event numbers run on
            cut = src.below(len(bad) + 1)
            bad = pa.chunked_array([bad.slice(0, cut), bad.slice(cut)], type=bad.type)
        expect_error_or_dict(src, bad, combined_input)
    else:
        column = wrong_type(src, records)
        for call in (lambda: col.combine(column, 1), lambda: col.as_minsqsum(column),
                     lambda: col.filter_duphits(column, seed=1), lambda: col.best_combinations(column, 1, seed=1)):
            try:
                call()
            except ERRORS as e:
                assert str(e).startswith(("events", "combined")), str(e)


if __name__ == "__main__":
    harness.main(check)
