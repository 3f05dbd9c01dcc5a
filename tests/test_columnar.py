"""ionarc.columnar against the dict operations of ionarc.coinset, event by
event, on random batches; the fused chain against the unfused one; seeds,
threads, chunks and slices; the rules where order decides."""

import collections
import math
import random
import struct

import numpy as np
import pyarrow as pa
import pytest

from ionarc import coinset
from ionarc import columnar as col

# Names with a separator, an empty one and a non-ASCII one. No two
# assignments can give one key: "a,b" is the only name holding a comma and
# neither "a" nor "b" is a name.
NAMES = ["p", "d", "", "a,b", "π"]


def bits(obj):
    """Floats by their bit pattern: equality is bit for bit (signed zeros
    apart); every NaN is one value, whatever its payload."""
    if isinstance(obj, float):
        return "nan" if math.isnan(obj) else struct.pack("<d", obj)
    if isinstance(obj, dict):
        return {k: bits(v) for k, v in obj.items()}
    if isinstance(obj, list):
        return [bits(v) for v in obj]
    return obj


def same(a, b):
    """Equal columns, NaN equal to NaN."""
    return bits(col.to_pylist(a)) == bits(col.to_pylist(b))


def hyp(pz=0.0, px=0.0, py=0.0, ke=0.0):
    return {"pz": float(pz), "px": float(px), "py": float(py), "ke": float(ke)}


def hit(t, names=None, flag=None, x=0.0, y=0.0):
    d = {"t": float(t), "x": float(x), "y": float(y), "as_": dict(names or {})}
    if flag is not None:
        d["flag"] = flag
    return d


def random_value(rng, ranked, scale=1.0):
    """A float; values that rank square sums stay finite and tie-free (one
    scale per event, so that no sum absorbs a term)."""
    if ranked:
        return rng.gauss(0.0, 1.0) * scale
    return rng.choice([rng.gauss(0, 1), math.nan, math.inf, -math.inf, -0.0, 1e308, 5e-324, 0.0])


def random_event(rng):
    hits = []
    scale = rng.choice([1.0, 1e150, 1e-150])
    times = rng.sample([0.0, -0.0, 1.0, 2.0, 2.5, 3.0, math.nan, 1e300, -7.0], rng.randint(0, 8))
    for t in times:
        h = {"t": t, "x": random_value(rng, False), "y": random_value(rng, False)}
        kind = rng.random()
        if kind < 0.1:
            pass  # no "as_" at all
        elif kind < 0.2:
            h["as_"] = {}
        else:
            h["as_"] = {
                n: {"pz": random_value(rng, True, scale), "px": random_value(rng, True, scale),
                    "py": random_value(rng, True, scale), "ke": random_value(rng, False)}
                for n in rng.sample(NAMES, rng.randint(1, 3))
            }
        if rng.random() < 0.6:
            h["flag"] = rng.choice([0, -5, 7, 2**31 - 1, -(2**31), rng.randint(-100, 100)])
        hits.append(h)
    return hits


def random_batch(seed, n=60):
    rng = random.Random(seed)
    return [random_event(rng) for _ in range(n)]


def dict_call(f, arg, *rest):
    """The dict operation with optional trailing arguments left out when None."""
    return f(arg, *[a for a in rest if a is not None])


WHITE_LISTS = [None, {"p"}, {"d", "a,b"}, set()]
KEY_LISTS = [None, {"p,p", "d,p", "p,d", "a,b,p"}, {"p"}, set()]


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("r", [1, 2, 3])
def test_combine_and_minsqsum_equal_the_dict_operations(seed, r):
    events = random_batch(seed)
    arrow = col.to_arrow(events)
    wl, kwl = WHITE_LISTS[seed], KEY_LISTS[(seed + r) % 4]
    combined = col.combine(arrow, r, wl, threads=2)
    expected = [dict_call(coinset.combine, ev, r, wl) for ev in events]
    assert bits(col.to_pylist(combined)) == bits(expected)
    best = col.as_minsqsum(combined, kwl, threads=2)
    assert bits(col.to_pylist(best)) == bits([dict_call(coinset.as_minsqsum, e, kwl) for e in expected])


def test_filter_keeps_a_maximal_disjoint_subset_in_order():
    events = random_batch(11, 200)
    best = col.as_minsqsum(col.combine(col.to_arrow(events), 2))
    kept = col.to_pylist(col.filter_duphits(best, seed=5))
    for before, after in zip(col.to_pylist(best), kept):
        before_bits = bits(before)
        positions = [before_bits.index(g) for g in bits(after)]
        assert positions == sorted(positions)
        times = [[h["t"] for h in g["comb"]] for g in before]
        shares = lambda i, j: any(u == v for u in times[i] for v in times[j])
        assert not any(shares(i, j) for i in positions for j in positions if i != j)
        assert all(any(shares(i, j) for j in positions) for i in range(len(before)) if i not in positions)
        # Where nothing overlaps the dict operation is deterministic.
        if len(after) == len(before):
            assert bits(coinset.filter_duphits(before)) == bits(after)


@pytest.mark.parametrize("r, wl, kwl", [(2, None, None), (3, {"p", "d"}, None), (2, None, {"p,p", "d,p"}),
                                        (1, {"π"}, {"π", "p"})])
def test_fused_equals_the_unfused_chain(r, wl, kwl):
    arrow = col.to_arrow(random_batch(r + 20, 300))
    unfused = col.filter_duphits(col.as_minsqsum(col.combine(arrow, r, wl), kwl), seed=99)
    fused = col.best_combinations(arrow, r, wl, kwl, seed=99)
    assert bits(col.to_pylist(fused)) == bits(col.to_pylist(unfused))
    assert fused.type == pa.list_(col.COMBINED)


def test_seeds_reproduce_whatever_the_threads_and_chunks():
    arrow = col.to_arrow(random_batch(3, 1200))
    one = col.best_combinations(arrow, 2, seed=7, threads=1)
    assert same(col.best_combinations(arrow, 2, seed=7, threads=3), one)
    chunked = pa.chunked_array([arrow.slice(0, 500), arrow.slice(500)])
    assert same(col.best_combinations(chunked, 2, seed=7, threads=2), one)
    assert same(col.best_combinations(arrow, 2, seed=np.random.default_rng(1)),
                col.best_combinations(arrow, 2, seed=np.random.default_rng(1)))
    assert same(col.combine(arrow, 2, threads=3), col.combine(arrow, 2, threads=1))
    assert same(col.as_minsqsum(col.combine(arrow, 3), threads=3), col.as_minsqsum(col.combine(arrow, 3), threads=1))
    assert not same(col.best_combinations(arrow, 2, seed=8), one)
    assert not same(col.best_combinations(arrow, 2), col.best_combinations(arrow, 2))


def test_unseeded_filter_has_the_dict_distribution():
    # A {1, 2}, B {2, 3}, C {3, 4}: A and C together whenever B is not visited first.
    a = hit(1, {"p": hyp(1)}); b = hit(2, {"p": hyp(1)}); c = hit(3, {"p": hyp(1)}); d = hit(4, {"p": hyp(1)})
    groups = [{"comb": [a, b], "as_": {}}, {"comb": [b, c], "as_": {}}, {"comb": [c, d], "as_": {}}]
    draws = 3000
    out = col.to_pylist(col.filter_duphits(col.to_arrow([groups] * draws, combined=True)))
    ours = collections.Counter(len(ev) for ev in out)
    theirs = collections.Counter(len(coinset.filter_duphits(groups)) for _ in range(draws))
    assert set(ours) == set(theirs) == {1, 2}
    for counts in (ours, theirs):
        assert abs(counts[2] / draws - 2 / 3) < 0.04  # about 4.6 standard deviations
    assert abs(ours[2] - theirs[2]) / draws < 0.06


def offset_everywhere(events):
    """The same events with an offset at every level: the event list, the hit
    struct, its children and the hypothesis maps."""
    pad = col.to_arrow([[hit(9, {"zz": hyp(1, 1, 1, 1)}, flag=1)] * 2])  # one event, two hits
    both = pa.concat_arrays([pad, events])
    hits = both.values  # two padding hits first
    children = [hits.field(i).slice(2) for i in range(hits.type.num_fields)]
    shifted = pa.StructArray.from_arrays(children, fields=list(hits.type))
    offsets = pa.array(np.asarray(both.offsets)[1:] - 2, pa.int32())
    sliced_struct = hits.slice(2)
    a = pa.ListArray.from_arrays(offsets, shifted, type=events.type)
    b = pa.ListArray.from_arrays(offsets, sliced_struct, type=events.type)
    c = both.slice(1)
    return a, b, c


def test_sliced_and_chunked_inputs():
    events = random_batch(5, 50)
    arrow = col.to_arrow(events)
    expected = col.combine(arrow, 2)
    for shifted in offset_everywhere(arrow):
        assert same(col.combine(shifted, 2), expected)
    chunked = pa.chunked_array([arrow.slice(0, 7), arrow.slice(7, 0), arrow.slice(7)])
    assert same(col.combine(chunked, 2), expected)
    tail = expected.slice(3)
    assert bits(col.to_pylist(col.as_minsqsum(tail))) == bits(col.to_pylist(col.as_minsqsum(expected))[3:])

def test_other_arrow_sources():
    events = random_batch(6, 10)
    arrow = col.to_arrow(events)
    expected = col.combine(arrow, 2)
    table = pa.table({"events": arrow})
    assert same(col.combine(table["events"], 2), expected)

    class Exporter:
        def __init__(self, a):
            self.a = a

        def __arrow_c_array__(self, requested_schema=None):
            return self.a.__arrow_c_array__(requested_schema)

    class Stream:
        def __arrow_c_stream__(self, requested_schema=None):
            return pa.chunked_array([arrow]).__arrow_c_stream__(requested_schema)

    assert same(col.combine(Exporter(arrow), 2), expected)
    assert same(col.combine(Stream(), 2), expected)
    large = arrow.cast(pa.large_list(col.HIT))
    assert same(col.combine(large, 2), expected)
    ak = pytest.importorskip("awkward")
    # awkward has no map type: hypotheses as a list of key-value records.
    rows = [[dict(h, as_=[{"key": k, "value": v} for k, v in h["as_"].items()], flag=h.get("flag"))
             for h in ev] for ev in col.to_pylist(arrow)]
    assert same(col.combine(ak.from_iter(rows), 2), expected)


def test_order_decides_where_keys_or_sums_coincide():
    # Equal square sums: the first assignment (member 0 fastest) wins.
    a = [("p", hyp(3)), ("d", hyp(-3))]
    b = [("q", hyp(0, 0, 0, 1))]
    # Names with commas: "x,y" + "z" and "x" + "y,z" give the key "x,y,z".
    c = [("x,y", hyp(5)), ("x", hyp(1))]
    d = [("z", hyp(1)), ("y,z", hyp(-1))]
    # A NaN met first stays the winner; one met later never replaces.
    e = [("n", hyp(math.nan)), ("m", hyp(1))]
    f = [("m", hyp(1)), ("n", hyp(math.nan))]
    # Duplicate names inside one map: the first counts.
    g = [("p", hyp(1)), ("p", hyp(0))]
    ev = lambda *maps: [{"t": float(i), "x": 0.0, "y": 0.0, "as_": m, "flag": None} for i, m in enumerate(maps)]
    arrow = pa.array([ev(a, b), ev(c, d), ev(e, b), ev(f, b), ev(g)], type=pa.list_(col.HIT))
    combined = col.to_pylist(col.combine(arrow, 2))
    assert list(combined[1][0]["as_"]) == ["x,y,z", "x,z", "x,y,y,z"]
    assert combined[1][0]["as_"]["x,y,z"]["pz"] == 6.0
    best = [[kv for g in e for kv in g["as_"].items()]
            for e in col.to_pylist(col.as_minsqsum(col.combine(arrow, 2)))]
    assert best[0] == [("p,q", hyp(3, 0, 0, 1))]
    assert best[1] == [("x,z", hyp(2))]  # not the repeated key x,y,z of the sum 0
    assert best[2][0][0] == "n,q" and best[3][0][0] == "m,q"
    assert col.to_pylist(col.combine(arrow, 1))[4] == [{"comb": col.to_pylist(arrow)[4], "as_": {"p": hyp(1)}}]
    fused = col.to_pylist(col.best_combinations(arrow, 2, seed=0))
    assert [[k for g in e for k in g["as_"]] for e in fused] == [[k for k, _ in e] for e in best]


@pytest.mark.parametrize("maker", ["null", "missing"])
def test_null_or_missing_hypotheses_and_flags(maker):
    rows = [[{"t": 1.0, "x": 0.0, "y": 0.0, "as_": [("p", hyp(1))], "flag": 2},
             {"t": 2.0, "x": 0.0, "y": 0.0, "as_": None, "flag": None},
             {"t": 3.0, "x": 0.0, "y": 0.0, "as_": [("p", hyp(2))], "flag": None}]]
    arrow = pa.array(rows, type=pa.list_(col.HIT))
    if maker == "missing":
        hits = arrow.values
        t = pa.struct([hits.type.field(i) for i in range(3)])
        arrow = pa.ListArray.from_arrays(arrow.offsets, pa.StructArray.from_arrays(
            [hits.field(i) for i in range(3)], fields=list(t)))
    out = col.to_pylist(col.combine(arrow, 2))
    assert out == [coinset.combine(col.to_pylist(arrow)[0], 2)]


@pytest.mark.parametrize("r, expected", [(-1, []), (9, []), (1, None)])
def test_group_sizes(r, expected):
    events = [[hit(1, {"p": hyp(1)}), hit(2)], []]
    out = col.to_pylist(col.combine(col.to_arrow(events), r))
    assert out == [expected if expected is not None else coinset.combine(events[0], r), []]


def test_r_zero_and_too_many_assignments():
    with pytest.raises(ValueError, match="r must not be 0"):
        col.combine(col.to_arrow([[]]), 0)
    many = {f"n{i}": hyp(i) for i in range(1291)}  # 1291**3 >= 2**31
    events = [[hit(1, many), hit(2, many), hit(3, many)]]
    with pytest.raises(OverflowError):
        coinset.combine(events[0], 3)
    for f in (col.combine, col.best_combinations):
        with pytest.raises(OverflowError, match="2\\*\\*31"):
            f(col.to_arrow(events), 3)


def test_zip_to_hits():
    out = col.zip_to_hits(np.array([1.0, 2.0, 3.0]), [4, 5, 6], pa.array([7.0, 8.0, 9.0]), [0, 2, 2, 3],
                          flag=pa.array([0, None, 5], pa.int32()))
    assert col.to_pylist(out) == [
        coinset.zip_to_hits([1.0, 2.0], [4.0, 5.0], [7.0, 8.0], [0, 0])[:1]
        + coinset.zip_to_hits([2.0], [5.0], [8.0]),
        [],
        coinset.zip_to_hits([3.0], [6.0], [9.0], [5]),
    ]
    assert out.type == pa.list_(col.HIT)
    assert col.to_pylist(col.zip_to_hits([], [], [], [0, 0])) == [[]]
    assert col.to_pylist(col.zip_to_hits([], [], [], [])) == []
    for args, error in [(([1.0], [1.0], [1.0, 2.0], [0, 1]), "y: length"),
                        (([1.0], [1.0], [1.0], [0, 2]), "offsets"),
                        (([1.0, 2.0], [1.0, 2.0], [1.0, 2.0], [1, 0]), "offsets"),
                        ((pa.array([1.0, None]), [1.0, 2.0], [1.0, 2.0], [0, 1, 2]), "t: null value \\(event 1\\)"),
                        (([1.0], ["a"], [1.0], [0, 1]), "x: could not convert")]:
        with pytest.raises(ValueError, match=error):
            col.zip_to_hits(*args)
    for args, error in [(([[1.0], [2.0]], [1.0, 2.0], [1.0, 2.0], [0, 2]), "t: expected a one-dimensional"),
                        (([1.0], [1.0], [{}], [0, 1]), r"y: float\(\) argument")]:
        with pytest.raises(TypeError, match=error):
            col.zip_to_hits(*args)


def test_dict_forms_round_trip():
    events = random_batch(8, 30)
    arrow = col.to_arrow(events)
    assert bits(col.to_pylist(arrow)) == bits(
        [[dict(h, as_=h.get("as_", {})) for h in ev] for ev in events])
    combined = [coinset.combine(ev, 2) for ev in events]
    assert bits(col.to_pylist(col.to_arrow(combined, combined=True))) == bits(combined)


def test_fused_winner_with_ties_nans_and_infinities():
    # Many assignments per group, small integer momenta (many equal square
    # sums), NaN and infinities: the fused winner is the unfused one.
    rng = random.Random(4)
    values = [-2.0, -1.0, 0.0, 1.0, 2.0, math.nan, math.inf, -math.inf]
    events = [[hit(t, {f"n{k}": hyp(*(rng.choice(values) if rng.random() < 0.1 else rng.choice(values[:5])
                                       for _ in range(3))) for k in range(rng.randint(1, 6))})
               for t in range(rng.randint(1, 4))] for _ in range(400)]
    arrow = col.to_arrow(events)
    for r in (1, 2, 3):
        unfused = col.filter_duphits(col.as_minsqsum(col.combine(arrow, r)), seed=3)
        assert same(col.best_combinations(arrow, r, seed=3), unfused)
    # A group too large for the tabled search (300 * 300 assignments).
    big = [[hit(t, {f"n{k}": hyp(rng.choice(values[:5]), rng.choice(values[:5])) for k in range(300)})
            for t in range(2)]]
    arrow = col.to_arrow(big)
    assert same(col.best_combinations(arrow, 2, seed=3), col.as_minsqsum(col.combine(arrow, 2)))
    # Many hits in one event, times repeated, NaN and signed zeros among them.
    times = [rng.choice([0.0, -0.0, math.nan, 1.0, 2.0, 3.0, 4.0]) for _ in range(90)]
    many = [[hit(t, {"p": hyp(rng.random(), rng.random())}) for t in times]]
    arrow = col.to_arrow(many)
    for r in (1, 2):
        unfused = col.filter_duphits(col.as_minsqsum(col.combine(arrow, r)), seed=5)
        assert same(col.best_combinations(arrow, r, seed=5), unfused)


def square_sum(g):
    (a,) = g["as_"].values()
    return (a["pz"] * a["pz"] + a["px"] * a["px"]) + a["py"] * a["py"]


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("cut", [0.0, 0.25, 1e300, math.inf])
def test_minsqsum_cut_keeps_the_winners_at_or_below_it(seed, cut):
    # Against the uncut result with the cut written out here; a NaN sum never
    # passes, and 0.0 keeps exact zeros only.
    events = random_batch(seed + 40)
    # Square sums of exactly 0 and 0.25 (pairs of 0.25), to sit on the bound;
    # NaN and infinite ones.
    for ev, value in zip(events[:30], [0.0] * 5 + [0.25] * 5 + [math.nan] * 10 + [math.inf] * 10):
        for h in ev:
            for v in (h.get("as_") or {}).values():
                v.update(pz=value, px=0.0, py=0.0)
    combined = col.combine(col.to_arrow(events), 2)
    uncut = col.to_pylist(col.as_minsqsum(combined))
    expected = [[g for g in ev if square_sum(g) <= cut] for ev in uncut]
    got = col.as_minsqsum(combined, max_sqsum=cut, threads=2)
    assert bits(col.to_pylist(got)) == bits(expected)
    nan = sum(math.isnan(square_sum(g)) for ev in uncut for g in ev)
    assert nan and 0 < sum(map(len, expected)) <= sum(map(len, uncut)) - nan
    assert cut not in (0.0, 0.25) or any(square_sum(g) == cut for ev in expected for g in ev)


@pytest.mark.parametrize("r, wl, kwl, cut", [(2, None, None, 0.5), (3, {"p", "d"}, None, 2.0),
                                             (2, None, {"p,p", "d,p"}, 1.0), (1, {"π"}, {"π", "p"}, 0.3),
                                             (2, None, None, 0.0), (2, None, None, math.inf)])
def test_fused_with_a_cut_equals_the_chain_cut_then_filter(r, wl, kwl, cut):
    arrow = col.to_arrow(random_batch(r + 30, 300))
    chain = col.filter_duphits(col.as_minsqsum(col.combine(arrow, r, wl), kwl, max_sqsum=cut), seed=7)
    fused = col.best_combinations(arrow, r, wl, kwl, seed=7, max_sqsum=cut, threads=2)
    assert same(fused, chain)
    # NaN, infinities and ties in the winners' sums, through both winner searches.
    rng = random.Random(r)
    values = [-1.0, 0.0, 1.0, math.nan, math.inf]
    odd = col.to_arrow([[hit(t, {f"n{k}": hyp(*(rng.choice(values) for _ in range(3))) for k in range(3)})
                         for t in range(rng.randint(1, 5))] for _ in range(300)])
    for k in (kwl, None):
        chain = col.filter_duphits(col.as_minsqsum(col.combine(odd, r), k, max_sqsum=cut), seed=2)
        assert same(col.best_combinations(odd, r, None, k, seed=2, max_sqsum=cut), chain)


@pytest.mark.parametrize("value, error", [(math.nan, ValueError), (-1.0, ValueError), ("2", TypeError),
                                          ([4.0], TypeError)])
def test_a_cut_that_is_not_a_bound_raises(value, error):
    arrow = col.to_arrow(random_batch(1, 5))
    for call in (lambda: col.best_combinations(arrow, 2, max_sqsum=value),
                 lambda: col.as_minsqsum(col.combine(arrow, 2), max_sqsum=value)):
        with pytest.raises(error, match="max_sqsum"):
            call()


def test_the_guides_example_of_the_cut_prints_its_figures(capsys):
    import pathlib
    import re

    guide = pathlib.Path(__file__).resolve().parents[1] / "docs" / "user-guide" / "columnar.md"
    section = guide.read_text().split("### The selection cut belongs before the filter", 1)[1]
    code, printed = re.search(r"```python\n(.*?)```\s*```text\n(.*?)```", section, re.S).groups()
    exec(compile(code, str(guide), "exec"), {"__name__": "guide"})
    assert capsys.readouterr().out == printed
