"""Record conversions of ionarc.coinset: what is accepted as a record, a
sequence, a set or a scalar, in which dispatch pass, and the dicts built
for results."""

import collections
import math
import types

import pytest
from pyspark.sql import Row

from ionarc import coinset

HYP = {"pz": 1.0, "px": 2.0, "py": 3.0, "ke": 4.0}


def hit(**extra):
    d = {"t": 1.0, "x": 2.0, "y": 3.0}
    d.update(extra)
    return d


def roundtrip_hit(value):
    """A Hit input through combine(r=1) and back; needs a hypothesis."""
    (group,) = coinset.combine([value], 1)
    return group["comb"][0]


def roundtrip_comb(value):
    """A CombinedHit input through the one-record as_minsqsum."""
    return coinset.as_minsqsum(value)


class DictSub(dict):
    pass


class ItemRaises(dict):
    def __getitem__(self, key):
        raise KeyError("refused " + key)


class Seq:
    """A sequence that is neither list nor tuple."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class FloatLike:
    def __float__(self):
        return 7.5


class IndexLike:
    def __index__(self):
        return 9


def test_hit_dict_built_from_record():
    out = coinset.zip_to_hits([1.0], [2.0], [3.0])
    assert out == [{"t": 1.0, "x": 2.0, "y": 3.0, "as_": {}}]
    assert list(out[0]) == ["t", "x", "y", "as_"]


def test_flag_written_last_and_extra_keys_dropped():
    (group,) = coinset.combine([hit(flag=4, extra=0, as_={"p": HYP})], 1)
    member = group["comb"][0]
    assert list(member) == ["t", "x", "y", "as_", "flag"]
    assert member["flag"] == 4
    assert list(group) == ["comb", "as_", "flag"]
    assert list(group["as_"]["p"]) == ["pz", "px", "py", "ke"]


ACCEPTED_HITS = [
    pytest.param(hit(as_={"p": HYP}), hit(as_={"p": HYP}), id="plain"),
    pytest.param(hit(t=1, as_={"p": HYP}), hit(as_={"p": HYP}), id="int-t-converts"),
    pytest.param(hit(t=True, as_={"p": HYP}), hit(as_={"p": HYP}), id="bool-t"),
    pytest.param(hit(t=FloatLike(), as_={"p": HYP}), hit(t=7.5, as_={"p": HYP}), id="float-conversion"),
    pytest.param(hit(flag=True, as_={"p": HYP}), hit(flag=1, as_={"p": HYP}), id="flag-true"),
    pytest.param(hit(flag=IndexLike(), as_={"p": HYP}), hit(flag=9, as_={"p": HYP}), id="flag-index"),
    pytest.param(hit(flag=-2147483648, as_={"p": HYP}), hit(flag=-2147483648, as_={"p": HYP}), id="flag-min"),
    pytest.param(hit(as_={b"e": HYP}), hit(as_={"e": HYP}), id="bytes-name"),
    pytest.param(hit(as_={"p": Row(pz=1.0, px=2.0, py=3.0, ke=4.0)}), hit(as_={"p": HYP}), id="row-hyp"),
    pytest.param(DictSub(hit(as_=DictSub(p=DictSub(HYP)))), hit(as_={"p": HYP}), id="dict-subclasses"),
    pytest.param(
        collections.OrderedDict(hit(as_={"p": HYP})), hit(as_={"p": HYP}), id="ordered-dict"
    ),
    pytest.param(Row(t=1.0, x=2.0, y=3.0, as_={"p": HYP}), hit(as_={"p": HYP}), id="row"),
    pytest.param(
        Row(t=1.0, x=2.0, y=3.0, as_={"p": Row(**HYP)}), hit(as_={"p": HYP}), id="row-nested"
    ),
]


@pytest.mark.parametrize("value, expected", ACCEPTED_HITS)
def test_hit_inputs_accepted(value, expected):
    expected = dict(expected)
    expected.setdefault("as_", {})
    flag = expected.pop("flag", None)
    if flag is not None:
        expected["flag"] = flag
    out = roundtrip_hit(value)
    assert out == expected
    assert all(type(out[k]) is float for k in "txy")


REFUSED_HITS = [
    pytest.param(hit(t=None, as_={"p": HYP}), id="t-none"),
    pytest.param(hit(t="1.0", as_={"p": HYP}), id="t-str"),
    pytest.param({"t": 1.0, "x": 2.0, "as_": {"p": HYP}}, id="y-missing"),
    pytest.param(hit(flag=None, as_={"p": HYP}), id="flag-none"),
    pytest.param(hit(flag=1.5, as_={"p": HYP}), id="flag-float"),
    pytest.param(hit(flag=2.0, as_={"p": HYP}), id="flag-integral-float"),
    pytest.param(hit(flag=2147483648, as_={"p": HYP}), id="flag-too-big"),
    pytest.param(hit(flag="1", as_={"p": HYP}), id="flag-str"),
    pytest.param(hit(as_=None), id="as-none"),
    pytest.param(hit(as_=[("p", HYP)]), id="as-list"),
    pytest.param(hit(as_=Row(p=HYP)), id="as-row"),
    pytest.param(hit(as_={"p": {"pz": 1.0, "px": 2.0, "py": 3.0}}), id="hyp-no-ke"),
    pytest.param(hit(as_={"p": {**HYP, "ke": None}}), id="hyp-ke-none"),
    pytest.param(hit(as_={1: HYP}), id="name-int"),
    pytest.param(hit(as_={memoryview(b"p"): HYP}), id="name-memoryview"),
    pytest.param(hit(as_={"\ud800": HYP}), id="name-unencodable"),
    pytest.param(types.MappingProxyType(hit(as_={"p": HYP})), id="mapping-proxy"),
    pytest.param([1.0, 2.0, 3.0], id="plain-sequence"),
    pytest.param(Row(t=1.0, x=2.0, y=3.0, as_={"p": HYP}, flag=None), id="row-flag-none"),
]


@pytest.mark.parametrize("value", REFUSED_HITS)
def test_hit_inputs_refused(value):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        coinset.combine([value], 1)


@pytest.mark.parametrize(
    "comb, ok",
    [
        ((hit(),), True),
        (Seq([hit()]), True),
        ([], True),
        ("abc", False),
        (b"abc", False),
        ({"a": hit()}, False),
        ({hit().__len__()}, False),
        (iter([hit()]), False),
        (None, False),
    ],
    ids=["tuple", "custom-sequence", "empty", "str", "bytes", "dict", "set", "iterator", "none"],
)
def test_comb_sequence_forms(comb, ok):
    value = {"comb": comb, "as_": {"k": HYP}}
    if ok:
        out = roundtrip_comb(value)
        assert out["comb"] == [dict(hit(), as_={})] * len(comb)
    else:
        with pytest.raises(TypeError):
            roundtrip_comb(value)


def test_comb_required():
    with pytest.raises(TypeError):
        coinset.as_minsqsum({"as_": {"k": HYP}})


@pytest.mark.parametrize(
    "columns",
    [
        ([1.0, 2.0], [3.0, 4.0], [5.0, 6.0]),
        ((1.0, 2.0), (3.0, 4.0), (5.0, 6.0)),
        ([1, 2], [3, 4], [5, 6]),
        ([True, 2], [3, 4], [5, 6]),
        (Seq([1.0, 2.0]), Seq([3.0, 4.0]), Seq([5.0, 6.0])),
    ],
    ids=["lists", "tuples", "ints-second-pass", "bool", "custom-sequence"],
)
def test_float_columns_accepted(columns):
    out = coinset.zip_to_hits(*columns)
    assert [(h["t"], h["x"], h["y"]) for h in out] == [(float(columns[0][0]), 3.0, 5.0),
                                                       (2.0, 4.0, 6.0)]
    assert all(type(h["t"]) is float for h in out)


@pytest.mark.parametrize(
    "t",
    [["1.0"], [None], "1", b"1", {1.0}, {1.0: 1.0}, iter([1.0]), (x for x in [1.0]), 1.0],
    ids=["str-elem", "none-elem", "str", "bytes", "set", "dict", "iterator", "generator", "scalar"],
)
def test_float_columns_refused(t):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        coinset.zip_to_hits(t, [0.0], [0.0])


@pytest.mark.parametrize(
    "flag, ok",
    [([1], True), ([True], True), ([IndexLike()], True), ([1.0], False), ([2**31], False),
     ([-(2**31) - 1], False), ([None], False), (["1"], False)],
    ids=["int", "bool", "index", "float", "above", "below", "none", "str"],
)
def test_int_column(flag, ok):
    if ok:
        (h,) = coinset.zip_to_hits([0.0], [0.0], [0.0], flag)
        assert h["flag"] == int(flag[0])
    else:
        with pytest.raises(TypeError):
            coinset.zip_to_hits([0.0], [0.0], [0.0], flag)


def test_numpy_columns_match_element_wise_reading():
    np = pytest.importorskip("numpy")
    t = np.linspace(0.0, 1.0, 7)
    strided = np.arange(14.0)[::-2]
    flags = np.array([1, -2, 3, 4, 5, 6, 7], dtype=np.int64)
    fast = coinset.zip_to_hits(t, strided, t.astype(np.float32), flags)
    slow = coinset.zip_to_hits(t.tolist(), strided.tolist(), t.astype(np.float32).tolist(), flags.tolist())
    assert fast == slow
    assert [h["flag"] for h in coinset.zip_to_hits(t, t, t, flags.astype(np.int32))] == flags.tolist()
    with pytest.raises(TypeError):
        coinset.zip_to_hits(t[:1], t[:1], t[:1], np.array([2**40]))
    with pytest.raises(TypeError):  # float arrays never convert to int columns
        coinset.zip_to_hits(t, t, t, t)


def test_array_subclasses_read_through_their_items():
    # A masked element reads as nan through item access; the buffer below it
    # holds some other value, which must not leak through.
    np = pytest.importorskip("numpy")
    masked = np.ma.array([1.0, 2.0, 3.0], mask=[False, True, False])
    flags = np.ma.array(np.array([1, 2, 3], dtype=np.int32), mask=[False, False, True])
    with pytest.warns(UserWarning):
        hits = coinset.zip_to_hits(masked, masked, masked)
    assert [h["t"] for h in hits][::2] == [1.0, 3.0] and math.isnan(hits[1]["t"])
    with pytest.raises(TypeError):  # a masked int is no int
        coinset.zip_to_hits([0.0] * 3, [0.0] * 3, [0.0] * 3, flags)


@pytest.mark.parametrize(
    "white_list, ok",
    [({"p"}, True), ({b"p"}, True), (set(), True), (type("S", (set,), {})({"p"}), True),
     (frozenset({"p"}), False), (["p"], False), (("p",), False), ({"p": 1}, False),
     ({1}, False), ({memoryview(b"p")}, False)],
    ids=["str", "bytes", "empty", "subclass", "frozenset", "list", "tuple", "dict", "int", "memoryview"],
)
def test_white_list_forms(white_list, ok):
    hits = [hit(as_={"p": HYP})]
    if ok:
        out = coinset.combine(hits, 1, white_list)
        assert len(out) == (1 if white_list else 0)
    else:
        with pytest.raises(TypeError):
            coinset.combine(hits, 1, white_list)


def test_str_and_equal_bytes_name_first_wins():
    other = {**HYP, "pz": -1.0}
    out = roundtrip_hit(hit(as_={"e": HYP, b"e": other}))
    assert out["as_"] == {"e": HYP}


def test_bytes_name_not_utf8_fails_on_the_way_out():
    with pytest.raises(UnicodeDecodeError):
        coinset.combine([hit(as_={b"\xff": HYP})], 1)


def test_results_are_new_objects():
    src = [hit(as_={"p": dict(HYP)}, flag=1)]
    (group,) = coinset.combine(src, 1)
    member = group["comb"][0]
    assert member is not src[0] and member["as_"] is not src[0]["as_"]
    member["as_"]["p"]["pz"] = 99.0
    assert src[0]["as_"]["p"]["pz"] == 1.0


def test_copies_of_one_hit_are_independent_dicts():
    hits = [hit(t=float(i), as_={"p": HYP, "q": HYP}) for i in range(4)]
    groups = coinset.combine(hits, 2)
    copies = [m for g in groups for m in g["comb"] if m["t"] == 0.0]
    assert len(copies) == 3
    for a, b in zip(copies, copies[1:]):
        assert a == b
        assert a is not b and a["as_"] is not b["as_"] and a["as_"]["p"] is not b["as_"]["p"]
    copies[0]["as_"]["p"]["pz"] = -1.0
    assert copies[1]["as_"]["p"]["pz"] == 1.0


# ------------------------------------------------------------------ Rows

def test_row_uses_asdict_recursive():
    calls = []

    class Spy(Row):
        def asDict(self, recursive=False):
            calls.append(recursive)
            return super().asDict(recursive)

    out = coinset.as_minsqsum(Spy(comb=[Row(t=1.0, x=2.0, y=3.0)], as_={"k": HYP}, flag=2))
    assert out == {"comb": [dict(hit(), as_={})], "as_": {"k": HYP}, "flag": 2}
    assert calls == [True]


def test_row_that_is_not_one_record_is_tried_as_a_sequence():
    single = {"comb": [], "as_": {"k": HYP}}

    class TwoFaced(Row):
        def asDict(self, recursive=False):
            return {"comb": [hit(t=1)]}  # needs the converting pass

    # The strict pass of the sequence overload comes before the converting
    # pass of the one-record overload.
    assert coinset.as_minsqsum(TwoFaced(a=single)) == [single]


@pytest.mark.parametrize(
    "error_source", ["isinstance", "asDict", "getitem"],
)
def test_python_errors_during_conversion_propagate(error_source):
    class Boom(Exception):
        pass

    if error_source == "isinstance":
        # isinstance(x, Row) falls back to x.__class__, which raises here.
        class Obj:
            @property
            def __class__(self):
                raise Boom

        value = Obj()
    elif error_source == "asDict":
        class Bad(Row):
            def asDict(self, recursive=False):
                raise Boom

        value = Bad(t=1.0)
    else:
        class Raising(dict):
            def __getitem__(self, key):
                raise Boom

        value = Raising(hit(as_={"p": HYP}))
    with pytest.raises(Boom):
        coinset.as_minsqsum({"comb": [value], "as_": {}})


def test_row_asdict_returning_non_dict_is_a_mismatch():
    class Odd(Row):
        def asDict(self, recursive=False):
            return [("t", 1.0)]

    with pytest.raises(TypeError, match="incompatible"):
        coinset.combine([Odd(t=1.0)], 1)


@pytest.mark.parametrize("base", [Seq, list, tuple])
@pytest.mark.parametrize("length", [2**40, 2**60, 2**62])
def test_sequence_claiming_a_huge_length_is_not_trusted(base, length):
    class Liar(base):
        def __len__(self):
            return length

    with pytest.raises(IndexError):  # item access says what is really there
        coinset.zip_to_hits(Liar([1.0]), [1.0], [1.0])


class Scaled(list):
    """A list that shows every element times ten and hides its last one."""

    def __len__(self):
        return list.__len__(self) - 1

    def __getitem__(self, i):
        return 10 * list.__getitem__(self, i)


class ScaledTuple(tuple):
    def __len__(self):
        return tuple.__len__(self) - 1

    def __getitem__(self, i):
        return 10 * tuple.__getitem__(self, i)


def numpy_subclasses():
    np = pytest.importorskip("numpy")

    class Negated(np.ndarray):
        def __getitem__(self, i):
            return -np.ndarray.__getitem__(self, i)

    masked = np.ma.masked_array([1.0, 99.0, 3.0], mask=[False, True, False])
    return {
        "masked-float64": masked,
        "masked-float32": masked.astype(np.float32),
        "ndarray-subclass": np.array([1.0, 2.0, 3.0]).view(Negated),
    }


@pytest.mark.parametrize("kind", ["list-subclass", "tuple-subclass", "masked-float64", "masked-float32",
                                  "ndarray-subclass"])
@pytest.mark.filterwarnings("ignore:Warning. converting a masked element to nan")
def test_sequence_subclasses_are_read_through_their_own_item_access(kind):
    column = {"list-subclass": Scaled([1.0, 2.0, 3.0]), "tuple-subclass": ScaledTuple((1.0, 2.0, 3.0))}.get(kind)
    if column is None:
        column = numpy_subclasses()[kind]
    expected = [float(column[i]) for i in range(len(column))]
    got = [h["t"] for h in coinset.zip_to_hits(column, [0.0] * 3, [0.0] * 3)]
    assert repr(got) == repr(expected)  # nan where item access gives nan


def test_hit_list_subclass_is_read_through_its_own_item_access():
    class Shifted(list):
        def __getitem__(self, i):
            return dict(list.__getitem__(self, i), t=100.0)

    hits = Shifted([hit(as_={"p": HYP}), hit(as_={"p": HYP})])
    assert [g["comb"][0]["t"] for g in coinset.combine(hits, 1)] == [100.0, 100.0]
    np = pytest.importorskip("numpy")

    class Doubled(np.ndarray):
        def __getitem__(self, i):
            return 2 * np.ndarray.__getitem__(self, i)

    flags = np.array([1, 2], dtype=np.int64).view(Doubled)
    assert [h["flag"] for h in coinset.zip_to_hits([0.0, 0.0], [0.0, 0.0], [0.0, 0.0], flags)] == [2, 4]
