"""zip_to_hits, combine, as_minsqsum and filter_duphits: examples, edge cases,
a randomised comparison with a small pure-Python model, and the release of
the interpreter lock."""

import collections
import itertools
import math
import random
import sys
import threading

import pytest

from ionarc import coinset


def hyp(pz=0.0, px=0.0, py=0.0, ke=0.0):
    return {"pz": float(pz), "px": float(px), "py": float(py), "ke": float(ke)}


def hit(t, names=None, flag=None, x=0.0, y=0.0):
    d = {"t": float(t), "x": float(x), "y": float(y), "as_": dict(names or {})}
    if flag is not None:
        d["flag"] = flag
    return d


# ------------------------------------------------------------ zip_to_hits

@pytest.mark.parametrize(
    "t, x, y, flag, expected",
    [
        ([], [], [], None, []),
        ([1.0], [], [2.0], None, []),
        ([1, 2, 3], [4, 5], [6, 7, 8], None, [(1, 4, 6, None), (2, 5, 7, None)]),
        ([1, 2, 3], [4, 5, 6], [7, 8, 9], [0], [(1, 4, 7, 0)]),
        ([1, 2], [3, 4], [5, 6], [-1, 7, 9], [(1, 3, 5, -1), (2, 4, 6, 7)]),
    ],
    ids=["empty", "one-empty", "shortest-wins", "flag-shortest-and-zero", "negative-flag"],
)
def test_zip_to_hits(t, x, y, flag, expected):
    args = (t, x, y) if flag is None else (t, x, y, flag)
    out = coinset.zip_to_hits(*args)
    assert [(h["t"], h["x"], h["y"], h.get("flag")) for h in out] == expected
    assert all(h["as_"] == {} for h in out)
    assert all(("flag" in h) == (flag is not None) for h in out)


# ---------------------------------------------------------------- combine

A = hit(1, {"p": hyp(1, 2, 3, 4), "d": hyp(10, 20, 30, 40)})
B = hit(2, {"p": hyp(0.5, 0.25, 0.125, 1)})
C = hit(3)
D = hit(4, {"p": hyp(-1, -1, -1, 1), "q": hyp(7, 0, 0, 2)})


def total(*values):
    s = hyp()
    for v in values:
        s = {k: s[k] + v[k] for k in s}
    return s


def test_combine_worked_example():
    groups = coinset.combine([A, B, C, D], 2)
    assert [[m["t"] for m in g["comb"]] for g in groups] == [[1, 2], [1, 4], [2, 4]]
    ab, ad, bd = groups
    assert ab["as_"] == {
        "p,p": total(A["as_"]["p"], B["as_"]["p"]),
        "d,p": total(A["as_"]["d"], B["as_"]["p"]),
    }
    assert set(ad["as_"]) == {"p,p", "d,p", "p,q", "d,q"}
    assert ad["as_"]["d,q"] == total(A["as_"]["d"], D["as_"]["q"])
    assert ab["comb"] == [A, B] and "flag" not in ab

    assert coinset.combine([A, B, C, D], 2, {"q"}) == []
    (only_d,) = coinset.combine([A, B, C, D], 1, {"q"})
    assert only_d["comb"] == [D] and only_d["as_"] == D["as_"]


@pytest.mark.parametrize("r", [-1, -(2**31), 4, 100])
def test_combine_impossible_sizes_give_nothing(r):
    assert coinset.combine([A, B, C, D], r) == []


def test_combine_edge_cases():
    assert coinset.combine([], 1) == []
    assert coinset.combine([A, B], 1, set()) == []
    (everything,) = coinset.combine([A, C, B, D], 3)
    assert everything["comb"] == [A, B, D]
    # a hit takes part with its unlisted names too
    wide = hit(5, {"p": hyp(1), "x": hyp(2), "y": hyp(3)})
    (g,) = coinset.combine([wide, B], 2, {"x", "p"})
    assert set(g["as_"]) == {"p,p", "x,p", "y,p"}
    (g,) = coinset.combine([wide, B], 1, {"x"})
    assert g["as_"] == wide["as_"]
    # equal hits at different positions are different members
    assert len(coinset.combine([B, B, B], 2)) == 3


def test_combine_empty_names_and_duplicate_keys():
    e = hit(1, {"": hyp(1)})
    assert coinset.combine([e], 1)[0]["as_"] == {"": hyp(1)}
    assert list(coinset.combine([e, e], 2)[0]["as_"]) == [","]
    # "a,b" + "c" and "a" + "b,c" give one key: exactly one of the sums survives
    left = hit(1, {"a,b": hyp(1), "a": hyp(2)})
    right = hit(2, {"c": hyp(10), "b,c": hyp(20)})
    (g,) = coinset.combine([left, right], 2)
    assert g["as_"]["a,b,c"] in (hyp(11), hyp(22))
    assert len(g["as_"]) == 3


@pytest.mark.parametrize(
    "flags, expected",
    [((3, None, 7), 7), ((-5, None), -5), ((None, None), None), ((0, None), 0), ((2, 2), 2)],
)
def test_combine_flag_is_max_of_present(flags, expected):
    hits = [hit(i, {"p": hyp(i)}, flag=f) for i, f in enumerate(flags)]
    (g,) = coinset.combine(hits, len(hits))
    assert g.get("flag") == expected
    assert [m.get("flag") for m in g["comb"]] == list(flags)


def test_combine_refuses_more_than_int32_assignments():
    hits = [hit(i, {"a": hyp(), "b": hyp()}) for i in range(31)]
    with pytest.raises(OverflowError):
        coinset.combine(hits, 31)


def model_combine(hits, r, white_list=None):
    if white_list is None:
        filtered = [h for h in hits if h["as_"]]
    else:
        filtered = [h for h in hits if set(h["as_"]) & white_list]
    if r < 0 or r > len(filtered):
        return []
    out = []
    for members in itertools.combinations(filtered, r):
        as_ = {}
        for names in itertools.product(*(m["as_"] for m in members)):
            s = hyp()
            for m, n in zip(members, names):
                s = {k: s[k] + m["as_"][n][k] for k in s}
            as_.setdefault(",".join(names), s)
        g = {"comb": list(members), "as_": as_}
        flags = [m["flag"] for m in members if "flag" in m]
        if flags:
            g["flag"] = max(flags)
        out.append(g)
    return out


def model_minsqsum(group, white_list=None):
    keys = [k for k in group["as_"] if white_list is None or k in white_list]
    out = dict(group)
    if keys:
        sq = {k: (v["pz"] * v["pz"] + v["px"] * v["px"]) + v["py"] * v["py"]
              for k, v in group["as_"].items() if k in keys}
        best = min(sq.values())
        out["as_"] = {k: group["as_"][k] for k in keys if sq[k] == best}
    else:
        out["as_"] = {}
    return out


def random_event(rng):
    names = ["p", "d", "t", "a", ""]
    hits = []
    for i in range(rng.randint(0, 7)):
        chosen = rng.sample(names, rng.randint(0, 3))
        h = hit(rng.choice([i, 0.5, -0.0]) + rng.random(),
                {n: hyp(*(rng.uniform(-5, 5) for _ in range(4))) for n in chosen},
                flag=rng.choice([None, rng.randint(-3, 3)]))
        hits.append(h)
    return hits


def test_combine_and_minsqsum_match_model():
    rng = random.Random(1234)
    for _ in range(300):
        hits = random_event(rng)
        r = rng.randint(-1, 4)
        wl = rng.choice([None, {"p"}, {"d", "a"}, set()])
        args = (hits, r) if wl is None else (hits, r, wl)
        if r == 0:
            with pytest.raises(IndexError):
                coinset.combine(*args)
            continue
        groups = coinset.combine(*args)
        expected = model_combine(hits, r, wl)
        assert groups == expected

        keys_wl = rng.choice([None, {"p,p", "d", "p,d,a"}])
        margs = () if keys_wl is None else (keys_wl,)
        for g in groups:
            assert coinset.as_minsqsum(g, *margs) == model_minsqsum(g, keys_wl)
        kept = [model_minsqsum(g, keys_wl) for g in groups]
        assert coinset.as_minsqsum(groups, *margs) == [g for g in kept if g["as_"]]


# ------------------------------------------------------------ as_minsqsum

def combo(as_, flag=None, comb=None):
    d = {"comb": comb if comb is not None else [hit(1, {"p": hyp(1)})], "as_": as_}
    if flag is not None:
        d["flag"] = flag
    return d


def test_minsqsum_ignores_ke():
    g = combo({"p,p": hyp(3, 0, 0, 0), "d,p": hyp(1, 1, 1, 500)}, flag=0)
    out = coinset.as_minsqsum(g)
    assert out == {"comb": g["comb"], "as_": {"d,p": hyp(1, 1, 1, 500)}, "flag": 0}


@pytest.mark.parametrize(
    "as_, white_list, expected",
    [
        ({"a": hyp(-3), "b": hyp(3)}, None, {"a", "b"}),      # tie: either one
        ({"a": hyp(1), "b": hyp(9)}, {"b", "zz"}, {"b"}),     # listed key wins regardless
        ({"p,p": hyp(1)}, {"p"}, set()),                      # names are not combined keys
        ({}, None, set()),
        ({"a": hyp(math.nan), "b": hyp(1)}, None, {"a", "b"}),
        ({"a": hyp(math.inf), "b": hyp(-2)}, None, {"b"}),
    ],
    ids=["tie", "white-list", "name-vs-key", "empty", "nan", "inf"],
)
def test_minsqsum_choices(as_, white_list, expected):
    g = combo(as_)
    args = (g,) if white_list is None else (g, white_list)
    one = coinset.as_minsqsum(*args)
    assert len(one["as_"]) == min(1, len(expected))
    assert set(one["as_"]) <= expected
    assert one["comb"] == g["comb"] and "flag" not in one
    seq_args = ([g, g],) if white_list is None else ([g, g], white_list)
    assert coinset.as_minsqsum(*seq_args) == ([one, one] if expected else [])


def test_minsqsum_sequence_keeps_order_and_drops_empty():
    gs = [combo({"k": hyp(i)}, flag=i, comb=[hit(i)]) if i % 2 else combo({}, comb=[hit(i)])
          for i in range(6)]
    out = coinset.as_minsqsum(gs)
    assert [g["flag"] for g in out] == [1, 3, 5]
    assert coinset.as_minsqsum([combo({}), combo({})]) == []


# --------------------------------------------------------- filter_duphits

def group(*times, tag=None):
    return {"comb": [hit(t) for t in times], "as_": {}, "flag": tag} if tag is not None else \
        {"comb": [hit(t) for t in times], "as_": {}}


def tags(groups):
    return [g["flag"] for g in groups]


def test_filter_duphits_fixed_cases():
    assert coinset.filter_duphits([]) == []
    one = group(1, 1)  # equal times inside one group do not block it
    assert coinset.filter_duphits([one]) == [one]
    disjoint = [group(i, i + 0.5, tag=i) for i in range(10)]
    assert coinset.filter_duphits(disjoint) == disjoint
    empty = group(tag=0)
    assert tags(coinset.filter_duphits([empty, group(1, tag=1), empty])) == [0, 1, 0]


@pytest.mark.parametrize(
    "a, b, shared",
    [((0.0,), (-0.0,), True), ((math.nan,), (math.nan,), False), ((1.0, 2.0), (2.0, 3.0), True)],
    ids=["signed-zero", "nan", "one-common"],
)
def test_filter_duphits_time_equality(a, b, shared):
    out = coinset.filter_duphits([group(*a, tag=0), group(*b, tag=1)])
    assert len(out) == (1 if shared else 2)


def test_filter_duphits_shared_hit_differs_in_position():
    g1 = {"comb": [hit(1, x=1, y=1)], "as_": {}}
    g2 = {"comb": [hit(1, x=9, y=9)], "as_": {}}
    assert len(coinset.filter_duphits([g1, g2])) == 1


def test_filter_duphits_statistics():
    abc = [group(1, 2, tag=0), group(2, 3, tag=1), group(3, 4, tag=2)]
    pair = [group(1, tag=0), group(1, tag=1)]
    n = 3000
    outcomes = collections.Counter(tuple(tags(coinset.filter_duphits(abc))) for _ in range(n))
    assert set(outcomes) == {(0, 2), (1,)}
    assert 0.60 < outcomes[(0, 2)] / n < 0.73
    halves = collections.Counter(tuple(tags(coinset.filter_duphits(pair))) for _ in range(n))
    assert set(halves) == {(0,), (1,)}
    assert 0.43 < halves[(0,)] / n < 0.57


def test_filter_duphits_result_is_maximal_and_disjoint():
    rng = random.Random(7)
    for _ in range(50):
        gs = [group(*rng.sample(range(12), rng.randint(1, 3)), tag=i) for i in range(rng.randint(0, 15))]
        out = coinset.filter_duphits(gs)
        assert tags(out) == sorted(tags(out))
        used = [m["t"] for g in out for m in g["comb"]]
        assert len(used) == len(set(used))
        for g in gs:
            if g["flag"] not in tags(out):
                assert any(m["t"] in used for m in g["comb"])


# ---------------------------------------------------- interpreter lock

def _big_combination():
    return {"comb": [hit(0)], "as_": {f"k{i}": hyp(i % 97, 1, 1) for i in range(100_000)}}


LONG_CALLS = {
    "zip_to_hits": lambda: coinset.zip_to_hits([0.5] * 100_000, [1.0] * 100_000, [2.0] * 100_000),
    "zip_to_hits+flag": lambda: coinset.zip_to_hits([0.5] * 100_000, [1.0] * 100_000,
                                                    [2.0] * 100_000, [1] * 100_000),
    "combine": lambda: coinset.combine([hit(i, {n: hyp(i) for n in "abcd"}) for i in range(10)], 4),
    "combine+white_list": lambda: coinset.combine(
        [hit(i, {n: hyp(i) for n in "abcd"}) for i in range(10)], 4, {"a"}),
    "as_minsqsum": lambda: coinset.as_minsqsum(_big_combination()),
    "as_minsqsum+white_list": lambda: coinset.as_minsqsum(_big_combination(), {"k7", "k9"}),
    "as_minsqsum[]": lambda: coinset.as_minsqsum([_big_combination()]),
    "as_minsqsum[]+white_list": lambda: coinset.as_minsqsum([_big_combination()], {"k7"}),
    "filter_duphits": lambda: coinset.filter_duphits(
        [{"comb": [hit(5 * i + j) for j in range(5)]} for i in range(20_000)]),
}


def progress_of_other_thread_during(call):
    """How far a spinning thread gets while `call` runs in this one."""
    ready = threading.Event()
    stop = threading.Event()
    count = [0]

    def spin():
        ready.set()
        while not stop.is_set():
            count[0] += 1

    old = sys.getswitchinterval()
    # Within this interval only a thread that gives up the lock of its own
    # accord lets the spinner run; each call takes far less.
    sys.setswitchinterval(0.5)
    worker = threading.Thread(target=spin)
    try:
        worker.start()
        ready.wait()
        before = count[0]
        call()
        return count[0] - before
    finally:
        stop.set()
        sys.setswitchinterval(old)
        worker.join()


@pytest.mark.parametrize("call", LONG_CALLS.values(), ids=LONG_CALLS.keys())
def test_native_work_runs_without_the_interpreter_lock(call):
    # On a busy machine the spinner may not be scheduled in time for one
    # short call; with the lock held throughout it never runs at all.
    assert any(progress_of_other_thread_during(call) > 0 for _ in range(5))
