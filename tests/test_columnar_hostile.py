"""ionarc.columnar on damaged or wrong inputs: clear errors that name the
column and the event, never a crash or a read out of bounds."""

import numpy as np
import pyarrow as pa
import pytest

from ionarc import _columnar
from ionarc import columnar as col


def bitmap(n):
    return np.full((n + 7) // 8, 0xFF, dtype=np.uint8)


def fresh_buffers():
    """Two events of one hit each, every buffer a numpy array of our own."""
    b = {
        "events": np.array([0, 1, 2], np.int32), "events_valid": bitmap(2), "hit_valid": bitmap(2),
        "map": np.array([0, 1, 2], np.int32), "map_valid": bitmap(2), "entries_valid": bitmap(2),
        "key": np.array([0, 1, 2], np.int32), "key_bytes": np.frombuffer(b"pd", np.uint8).copy(),
        "key_valid": bitmap(2), "value_valid": bitmap(2),
        "flag": np.array([1, 2], np.int32), "flag_valid": bitmap(2),
    }
    for name in ("t", "x", "y", "pz", "px", "py", "ke"):
        b[name] = np.array([1.0, 2.0])
        b[name + "_valid"] = bitmap(2)
    return b


def build(b):
    buf = pa.py_buffer
    f64 = {n: pa.Array.from_buffers(pa.float64(), 2, [buf(b[n + "_valid"]), buf(b[n])])
           for n in ("t", "x", "y", "pz", "px", "py", "ke")}
    value = pa.Array.from_buffers(col.ANALYZED, 2, [buf(b["value_valid"])],
                                  children=[f64[n] for n in ("pz", "px", "py", "ke")])
    key = pa.Array.from_buffers(pa.string(), 2, [buf(b["key_valid"]), buf(b["key"]), buf(b["key_bytes"])])
    entry_type = pa.struct([col.HYPOTHESES.key_field.with_nullable(True), col.HYPOTHESES.item_field])
    entries = pa.Array.from_buffers(entry_type, 2, [buf(b["entries_valid"])], children=[key, value])
    as_ = pa.Array.from_buffers(pa.list_(entry_type), 2, [buf(b["map_valid"]), buf(b["map"])], children=[entries])
    flag = pa.Array.from_buffers(pa.int32(), 2, [buf(b["flag_valid"]), buf(b["flag"])])
    hit_type = pa.struct([("t", pa.float64()), ("x", pa.float64()), ("y", pa.float64()),
                          ("as_", as_.type), ("flag", pa.int32())])
    hits = pa.Array.from_buffers(hit_type, 2, [buf(b["hit_valid"])],
                                 children=[f64["t"], f64["x"], f64["y"], as_, flag])
    return pa.Array.from_buffers(pa.list_(hit_type), 2, [buf(b["events_valid"]), buf(b["events"])],
                                 children=[hits])


def test_the_fixture_is_valid():
    events = build(fresh_buffers())
    assert [[h["as_"] for h in ev] for ev in col.to_pylist(events)] == [
        [{"p": {"pz": 1.0, "px": 1.0, "py": 1.0, "ke": 1.0}}], [{"d": {"pz": 2.0, "px": 2.0, "py": 2.0, "ke": 2.0}}]]
    assert len(col.to_pylist(col.combine(events, 1))) == 2


# Each damage is done after the array is built (and checked by pyarrow).
@pytest.mark.parametrize(
    "buffer, index, value, message",
    [
        ("events", 2, 5, r"events: offsets \[1, 5\) out of range \[0, 2\] \(event 1\)"),
        ("events", 1, -7, r"events: offsets \[0, -7\) out of range \[0, 2\] \(event 0\)"),
        ("events_valid", 0, 0b01, r"events: null event \(event 1\)"),
        ("hit_valid", 0, 0b10, r"events: null hit \(event 0\)"),
        ("t_valid", 0, 0b01, r"events.t: null value \(event 1\)"),
        ("y_valid", 0, 0b10, r"events.y: null value \(event 0\)"),
        ("map", 2, 9, r"events.as_: offsets \[1, 9\) out of range \[0, 2\] \(event 1\)"),
        ("entries_valid", 0, 0b01, r"events.as_.entries: null entry \(event 1\)"),
        ("key_valid", 0, 0b10, r"events.as_.key: null key \(event 0\)"),
        ("key", 2, 1000, r"events.as_.key: offsets \[1, 1000\) out of range \[0, 2\] \(event 1\)"),
        ("value_valid", 0, 0b01, r"events.as_.value: null value \(event 1\)"),
        ("ke_valid", 0, 0b10, r"events.as_.value.ke: null value \(event 0\)"),
    ],
)
@pytest.mark.parametrize("operation", ["combine", "best_combinations"])
def test_damaged_events(buffer, index, value, message, operation):
    b = fresh_buffers()
    events = build(b)
    b[buffer][index] = value
    with pytest.raises(ValueError, match=message):
        getattr(col, operation)(events, 1, threads=2)


def test_nulls_that_mean_absent():
    b = fresh_buffers()
    events = build(b)
    b["map_valid"][0] = 0b01  # second hit: no hypotheses
    b["flag_valid"][0] = 0b10  # first hit: no flag
    out = col.to_pylist(col.combine(events, 1))
    assert [[g["as_"] for g in ev] for ev in out] == [[{"p": {"pz": 1.0, "px": 1.0, "py": 1.0, "ke": 1.0}}], []]
    assert "flag" not in out[0][0]


@pytest.mark.parametrize(
    "level, field, value, message",
    [
        (2, 5, 8, r"events.t: data buffer of 8 bytes, 16 needed"),
        (2, 4, 1, r"events.t: misaligned data buffer"),
        (2, 0, 1, r"events.t: child array of length 1 is shorter than its parent \(2\)"),
        (0, 3, 0, r"events: validity bitmap of 0 bytes, 1 needed"),
        (0, 1, -1, r"events: invalid length 2 or offset -1"),
        # a length whose buffer size in bytes would not fit an int64
        (2, 0, 2**61, r"events.t: invalid length 2305843009213693952 or offset 0"),
        (7, 5, 4, r"events.as_.key: data buffer of 4 bytes, 12 needed"),
    ],
)
def test_buffers_too_short_or_misplaced(level, field, value, message):
    events = build(fresh_buffers())
    chunk = list(col._event_levels([events])[0])
    entry = list(chunk[level])
    entry[field] = entry[field] + value if field == 4 else value
    chunk[level] = tuple(entry)
    with pytest.raises(ValueError, match=message):
        _columnar.combine([tuple(chunk)], 1, None, 1)


def test_damaged_combinations():
    events = build(fresh_buffers())
    combined = col.combine(events, 1)
    groups = combined.values
    comb_offsets = np.frombuffer(groups.field("comb").buffers()[1], np.int32)
    assert comb_offsets.flags.writeable
    comb_offsets[1] = 5
    for f in (col.as_minsqsum, col.filter_duphits):
        with pytest.raises(ValueError, match=r"combined.comb: offsets \[0, 5\) out of range \[0, 2\] \(event 0\)"):
            f(combined)


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: [[{"t": 1.0}]], "events: expected a pyarrow Array"),
        (lambda: pa.array([1, 2]), "events: expected a list, got int64"),
        (lambda: pa.array([[1]]), "events: expected a struct, got int64"),
        (lambda: pa.array([[{"x": 1.0, "y": 1.0}]]), "events: missing field 't'"),
        (lambda: pa.array([[{"t": "a", "x": 1.0, "y": 1.0}]]), "events.t: expected double, got string"),
        (lambda: pa.array([[{"t": 1.0, "x": 1.0, "y": 1.0, "flag": 1.5}]]), "events.flag: expected int32, got double"),
        (lambda: pa.array([[{"t": 1.0, "x": 1.0, "y": 1.0, "as_": [(1, {"pz": 1.0})]}]],
                          pa.list_(pa.struct([("t", pa.float64()), ("x", pa.float64()), ("y", pa.float64()),
                                              ("as_", pa.map_(pa.int32(), pa.struct([("pz", pa.float64())])))]))),
         "events.as_.key: expected string, got int32"),
        (lambda: pa.array([[{"t": 1.0, "x": 1.0, "y": 1.0, "as_": [("p", 1)]}]],
                          pa.list_(pa.struct([("t", pa.float64()), ("x", pa.float64()), ("y", pa.float64()),
                                              ("as_", pa.map_(pa.string(), pa.int64()))]))),
         "events.as_.value: expected a struct, got int64"),
    ],
)
def test_wrong_types(make, message):
    with pytest.raises(TypeError, match=message):
        col.combine(make(), 1)


def test_wrong_arguments():
    events = col.to_arrow([[]])
    with pytest.raises(TypeError, match="combined: missing field 'comb'"):
        col.as_minsqsum(events)
    with pytest.raises(TypeError, match="white_list: expected a set"):
        col.combine(events, 1, "p")
    with pytest.raises(ValueError, match="seed must be in"):
        col.best_combinations(events, 1, seed=-1)
    with pytest.raises(ValueError, match="threads must be at least 1"):
        col.combine(events, 1, threads=0)
    with pytest.raises(OverflowError):
        col.combine(events, 2**31)
    with pytest.raises(ValueError, match="flag: Integer value 2147483648 not in range"):
        col.zip_to_hits([1.0], [1.0], [1.0], [0, 1], [2**31])


def writable_buffers(array):
    """Every buffer of a column as a writable uint8 view, for damaging it."""
    return [np.frombuffer(b, np.uint8) for b in array.buffers() if b is not None and b.size]


@pytest.mark.parametrize("seed", range(3))
def test_random_damage_ends_in_results_or_clear_errors(seed):
    rng = np.random.default_rng(seed)
    rows = [[{"t": float(t), "x": 0.0, "y": 0.0, "flag": t,
              "as_": {n: {"pz": 1.0, "px": 2.0, "py": 3.0, "ke": 4.0} for n in "pd"[: t % 3]}}
             for t in range(e % 5)] for e in range(12)]
    sources = [lambda: col.to_arrow(rows), lambda: col.combine(col.to_arrow(rows), 2)]  # fresh buffers
    for _ in range(150):
        which = int(rng.integers(2))
        column = sources[which]()
        views = writable_buffers(column)
        view = views[int(rng.integers(len(views)))]
        for _ in range(int(rng.integers(1, 4))):
            view[int(rng.integers(view.size))] = int(rng.integers(256))
        try:
            if which == 0:
                col.best_combinations(column, int(rng.integers(1, 3)), seed=1)
                col.combine(column, 2)
            else:
                col.filter_duphits(col.as_minsqsum(column), seed=1)
        except (ValueError, TypeError, OverflowError):
            pass


# A null outside every event (before the first offset or after the last) is
# named by its position, not by an event that does not exist.
@pytest.mark.parametrize(
    "t, offsets, message",
    [
        ([None, 1.0, 2.0], [1, 2, 3], r"t: null value at hit 0, outside every event \(events cover hits 1 to 2\)"),
        ([1.0, 2.0, None], [0, 1, 2], r"t: null value at hit 2, outside every event \(events cover hits 0 to 1\)"),
        ([1.0, None], [0, 0], r"t: null value at hit 1, outside every event \(no event holds a hit\)"),
        ([1.0, 2.0, None], [0, 1, 3], r"t: null value \(event 1\)$"),
    ],
)
def test_zip_to_hits_names_a_null_by_its_place(t, offsets, message):
    with pytest.raises(ValueError, match=message):
        col.zip_to_hits(pa.array(t, pa.float64()), [0.0] * len(t), [0.0] * len(t), offsets)


def test_zip_to_hits_takes_any_byte_order_and_names_bad_flags():
    little = col.zip_to_hits([1.0, 2.0], [3.0, 4.0], [5.0, 6.0], [0, 2], np.array([7, -8], "<i4"))
    for order in "<>":
        f8, i4, i8 = np.dtype(order + "f8"), np.dtype(order + "i4"), np.dtype(order + "i8")
        out = col.zip_to_hits(np.array([1.0, 2.0], f8), np.array([3.0, 4.0], f8), np.array([5.0, 6.0], f8),
                              np.array([0, 2], i8), np.array([7, -8], i4))
        assert out.equals(little)
    assert col.to_pylist(little)[0][1]["flag"] == -8
    with pytest.raises(TypeError, match="flag: "):
        col.zip_to_hits([1.0], [1.0], [1.0], [0, 1], [object()])


def test_combine_stops_counting_at_the_bound():
    """C(40, 20) groups in one event, or groups of every event beyond 2**31
    hits in total: OverflowError before the groups are counted one by one
    (which would take hours with the lock released); best_combinations
    refuses an event of 2**31 groups or more before enumerating them (it
    kept every surviving group until memory ran out)."""
    code = """if True:
        from ionarc import columnar as col
        hyp = {"pz": 1.0, "px": 0.0, "py": 0.0, "ke": 0.0}
        one = [[{"t": float(i), "x": 0.0, "y": 0.0, "as_": {"p": hyp}} for i in range(40)]]
        many = [[{"t": float(i), "x": 0.0, "y": 0.0, "as_": {"p": hyp}} for i in range(26)]] * 64
        for events, r, threads in [(one, 20, 1), (one, 20, 2), (many, 13, 1), (many, 13, 2)]:
            try:
                col.combine(col.to_arrow(events), r, threads=threads)
            except OverflowError as e:
                assert "split the batch" in str(e), e
            else:
                raise AssertionError("no OverflowError")
        for threads in (1, 2):
            try:
                col.best_combinations(col.to_arrow(one * 3), 20, threads=threads)
            except OverflowError as e:
                assert "an event of 40 hits has 2**31 or more groups of 20" in str(e), e
            else:
                raise AssertionError("no OverflowError")
        # below the bound the event is done as before (C(40, 2) groups)
        assert len(col.best_combinations(col.to_arrow(one), 2)[0]) == 20
        print("ok")
    """
    import subprocess
    import sys

    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.stdout == "ok\n", proc.stderr[-2000:]
