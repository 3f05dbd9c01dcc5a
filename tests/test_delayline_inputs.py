"""ionarc.delayline: detector descriptions (dict, TOML), the input forms of
the channels, the output forms, threads, and hostile input."""

import dataclasses
import math

import numpy as np
import pyarrow as pa
import pytest

from ionarc import columnar
from ionarc import delayline as dl
from ionarc.pulses import Pulses


def hexagonal(**kw):
    args = dict(scale=(0.74, 0.71, 0.68), time_sum=(140.0, 145.0, 150.0), time_sum_half_width=2.0,
                mcp_radius=40.0, w_offset=0.3, mcp_dead_time=10.0, anode_dead_time=10.0)
    args.update(kw)
    return dl.Detector.hexagonal(**args)


@pytest.fixture(scope="module")
def run():
    """A hexagonal detector and 500 events of 1-4 hits with losses and noise."""
    det = hexagonal()
    rng = np.random.default_rng(1)
    counts = rng.integers(1, 5, 500)
    off = np.concatenate([[0], np.cumsum(counts)])
    n = off[-1]
    t = np.sort(rng.uniform(0, 1000, n))
    r, a = 35 * np.sqrt(rng.random(n)), rng.uniform(0, 2 * np.pi, n)
    s = dl.simulate(det, t, r * np.cos(a), r * np.sin(a), off, loss=0.03, noise=0.3, rng=rng)
    return det, s.channels


# ------------------------------------------------------------- descriptions


def test_description_round_trips_through_dict_and_toml(tmp_path):
    table = dl.TimeSumTable(-40.0, 40.0, (0.1, -0.2, 0.05))
    layers = dict(hexagonal().layers)
    layers["v"] = dl.Layer(**{**vars(layers["v"]), "time_sum_table": table})
    det = dl.Detector("hex", layers, 40.0, mcp_dead_time=12.5, centre=(1.5, -2.0), rotation=30.0,
                      mcp_tolerance=0.8, ambiguous="drop", hex_directions=(60.0, 120.0),
                      channel_offsets={"w2": -0.656, "mcp": 1.25},
                      position_table=dl.PositionTable((-40, 40), (-40, 40), ((0, 0.1), (0.2, 0)), ((0, 0), (0, -0.1))))
    assert dl.Detector.from_dict(det.to_dict()) == det
    path = tmp_path / "detector.toml"
    det.save(path)
    assert dl.Detector.load(path) == det
    assert "[layers.v.time_sum_table]" in path.read_text()


@pytest.mark.parametrize("change, error, words", [
    (lambda d: d.pop("kind"), ValueError, "missing 'kind'"),
    (lambda d: d.update(kind="round"), ValueError, "kind"),
    (lambda d: d.update(colour=1), ValueError, "unknown keys ['colour']"),
    (lambda d: d["layers"].pop("w"), ValueError, "layers u, v, w"),
    (lambda d: d["layers"]["u"].update(scale=-0.7), ValueError, "layers.u: scale"),
    (lambda d: d["layers"]["v"].update(end1_window=[5.0, 1.0]), ValueError, "layers.v: end1_window"),
    (lambda d: d["layers"]["v"].update(end2_window="wide"), TypeError, "end2_window"),
    (lambda d: d["layers"]["w"].pop("time_sum"), ValueError, "layers.w"),
    (lambda d: d["layers"]["w"].update(time_sum=float("nan")), ValueError, "time_sum"),
    (lambda d: d.update(mcp_radius=0), ValueError, "mcp_radius"),
    (lambda d: d.update(exact_limit=65), ValueError, "exact_limit"),
    (lambda d: d.update(centre=[1.0]), TypeError, "centre"),
    (lambda d: d.update(ambiguous="maybe"), ValueError, "ambiguous: must be 'keep' or 'drop'"),
    (lambda d: d.update(hex_directions=[60.0, -120.0]), ValueError, "hex_directions: must be"),
    (lambda d: d.update(channel_offsets={"x1": 1.0}), ValueError, "channel_offsets: unknown channels ['x1']"),
    (lambda d: d.update(channel_offsets={"u1": float("inf")}), ValueError, "channel_offsets.u1"),
    # each field named once, a misspelt key before the one it lacks, the kind of a wrong type said
    (lambda d: d["layers"]["v"].update(end1_window=["a", 1.0]), TypeError, "^layers.v: end1_window: expected a number"),
    (lambda d: d["layers"]["u"].update(scal=d["layers"]["u"].pop("scale")), ValueError,
     "^layers.u: unknown keys ['scal']$"),
    (lambda d: d["layers"].update(z={}), ValueError, "^layers: a hex anode has layers u, v, w, got"),
    (lambda d: d.update(exact_limit=2.5), TypeError, "^exact_limit: expected an integer, got 2.5$"),
    (lambda d: d.update(anode_dead_time=-1.0), ValueError, "^anode_dead_time: must not be negative"),
    (lambda d: d.update(position_table={"x_range": [0, 1], "y_range": [0, 1], "dx": [[0, 0], [0, 0]]}), ValueError,
     "^position_table: missing 'dy'$"),
    (lambda d: d["layers"]["w"].update(time_sum_table={"low": 0, "high": 1, "values": 2.0}), TypeError,
     "^layers.w: time_sum_table.values: expected a list of numbers"),
])
def test_bad_descriptions_are_named(change, error, words):
    d = hexagonal().to_dict()
    change(d)
    with pytest.raises(error, match=words.replace("[", r"\[").replace("]", r"\]")):
        dl.Detector.from_dict(d)


def test_image_conventions():
    # Centre and rotation: a point at the detector position centre + (1, 0)
    # appears at (cos 30, sin 30) in the image; the layer coordinates of a
    # hexagonal anode satisfy u - v + w = 0 (less the w offset).
    det = hexagonal(centre=(2.0, 1.0), rotation=30.0)
    c = det.layer_coordinates([math.cos(math.radians(30))], [math.sin(math.radians(30))])
    assert c["u"][0] == pytest.approx(3.0)
    assert c["u"][0] - c["v"][0] + c["w"][0] == pytest.approx(0.0, abs=1e-12)
    s = dl.simulate(det, [50.0], [3.0], [-4.0], [0, 1], jitter=0.0)
    h = dl.reconstruct(det, s.channels, output="numpy")
    assert (h.t[0], h.x[0], h.y[0], h.flag[0]) == pytest.approx((50.0, 3.0, -4.0, 0))


# ---------------------------------------------------------- forms of input


def as_pulses(times, offsets):
    return Pulses(offsets, times, np.ones_like(times), np.ones_like(times))


def as_list(times, offsets):
    return pa.ListArray.from_arrays(pa.array(offsets.astype(np.int32)), pa.array(times))


def as_struct_list(times, offsets):
    values = pa.StructArray.from_arrays([pa.array(times), pa.array(np.ones_like(times))], names=["time", "amplitude"])
    return pa.ListArray.from_arrays(pa.array(offsets.astype(np.int32)), values)


def as_chunked_slice(times, offsets):
    # a slice of a longer column (offsets not starting at 0), in two chunks
    pad = np.concatenate([[0], offsets + 3])
    whole = pa.ListArray.from_arrays(pa.array(pad.astype(np.int32)), pa.array(np.concatenate([[0.0, 1.0, 2.0], times])))
    part = whole.slice(1)
    k = len(part) // 2
    return pa.chunked_array([part.slice(0, k), part.slice(k)])


@pytest.mark.parametrize("form", [as_pulses, as_list, as_struct_list, as_chunked_slice])
def test_every_input_form_gives_the_same_hits(run, form):
    det, channels = run
    want = dl.reconstruct(det, channels, output="numpy")
    got = dl.reconstruct(det, {n: form(*channels[n]) for n in det.channels}, output="numpy")
    for a, b in zip(want, got):
        np.testing.assert_array_equal(a, b)


def test_arrow_output_is_a_hit_column_that_columnar_takes(run):
    det, channels = run
    h = dl.reconstruct(det, channels, output="numpy")
    col = dl.reconstruct(det, channels)
    assert col.type == pa.list_(columnar.HIT)
    first = col[int(np.argmax(np.diff(h.offsets) >= 2))].as_py()
    assert [(x["t"], x["x"], x["y"], x["flag"]) for x in first][:1] == [
        (h.t[i], h.x[i], h.y[i], h.flag[i]) for i in [h.offsets[int(np.argmax(np.diff(h.offsets) >= 2))]]]
    pairs = columnar.combine(col, 2)
    assert len(pairs) == len(col)


def test_null_events_have_no_pulses(run):
    det, channels = run
    cols = {n: as_list(*channels[n]) for n in det.channels}
    mask = np.zeros(len(cols["mcp"]), bool)
    mask[[3, 7]] = True
    cols["mcp"] = pa.ListArray.from_arrays(cols["mcp"].offsets, cols["mcp"].values, mask=pa.array(mask))
    h = dl.reconstruct(det, cols, output="numpy")
    full = dl.reconstruct(det, channels, output="numpy")
    assert len(h.offsets) == len(full.offsets)
    assert np.all((h.flag[h.offsets[3]:h.offsets[4]] & dl.FLAG_MCP_RECOVERED) != 0)


def test_threads_give_the_same_result(run):
    det, channels = run
    one = dl.reconstruct(det, channels, output="numpy", threads=1)
    for threads in (2, 5):
        for a, b in zip(one, dl.reconstruct(det, channels, output="numpy", threads=threads)):
            np.testing.assert_array_equal(a, b)


def test_position_table_moves_the_image(run):
    det, channels = run
    moved = hexagonal(position_table=dl.PositionTable((-40, 40), (-40, 40), ((0.5, 0.5), (0.5, 0.5)),
                                                      ((-0.25, -0.25), (-0.25, -0.25))))
    a = dl.reconstruct(det, channels, output="numpy")
    b = dl.reconstruct(moved, channels, output="numpy")
    np.testing.assert_allclose(b.x - a.x, 0.5)
    np.testing.assert_allclose(b.y - a.y, -0.25)


# ----------------------------------------------------------- hostile input


def channels_of(det, **override):
    ch = {n: (np.array([100.0]), np.array([0, 1])) for n in det.channels}
    ch.update(override)
    return ch


@pytest.mark.parametrize("override, error, words", [
    (dict(u1=(np.array([3.0, 1.0]), np.array([0, 2]))), ValueError, "channel 'u1', event 0: pulse times not in increasing"),
    (dict(v2=(np.array([np.nan]), np.array([0, 1]))), ValueError, "channel 'v2', event 0: pulse time 0 is not finite"),
    (dict(w1=(np.array([1.0]), np.array([0, 2]))), ValueError, "channel 'w1': offsets point past"),
    (dict(w1=(np.array([1.0]), np.array([1, 0]))), ValueError, "channel 'w1': offsets decrease"),
    (dict(w1=(np.array([1.0]), np.array([-1, 1]))), ValueError, "channel 'w1': offsets start below 0"),
    (dict(mcp=(np.array([1.0, 2.0]), np.array([0, 1, 2]))), ValueError, "channel 'u1' has 1 events, channel 'mcp' 2"),
    (dict(u2=(np.array([1.0]), np.array([], dtype=np.int64))), ValueError, "offsets need"),
    (dict(u2=(np.array([[1.0]]), np.array([0, 1]))), TypeError, "one-dimensional"),
    (dict(u2=(np.array([1.0]), np.array([0.0, 1.0]))), TypeError, "integers"),
    (dict(u2=[1.0, 2.0]), TypeError, "channel 'u2': expected Pulses"),
    (dict(u2=pa.array([1.0, 2.0])), TypeError, "channel 'u2': expected a list<double>"),
    (dict(u2=pa.array([["a"]])), TypeError, "channel 'u2': expected pulse times as numbers"),
    (dict(u2=pa.array([[1.0, None]])), ValueError, "channel 'u2': null pulse time"),
    (dict(x1=(np.array([1.0]), np.array([0, 1]))), ValueError, r"unknown \['x1'\]"),
])
def test_hostile_channels_end_in_named_errors(override, error, words):
    det = hexagonal()
    with pytest.raises(error, match=words):
        dl.reconstruct(det, channels_of(det, **override))


def test_missing_channel_is_named():
    det = hexagonal()
    ch = channels_of(det)
    del ch["v1"]
    with pytest.raises(ValueError, match="missing v1"):
        dl.reconstruct(det, ch)


def test_empty_events_and_no_events():
    det = hexagonal()
    empty = {n: (np.zeros(0), np.zeros(4, dtype=np.int64)) for n in det.channels}
    h = dl.reconstruct(det, empty, output="numpy")
    assert list(h.offsets) == [0, 0, 0, 0] and len(h.t) == 0
    none = {n: (np.zeros(0), np.zeros(1, dtype=np.int64)) for n in det.channels}
    assert len(dl.reconstruct(det, none)) == 0


def test_windows_that_make_everything_a_candidate_end_bounded_and_flagged():
    # Every channel full of pulses and windows that admit them all: the search
    # stops at its caps, and the hits it found say so.
    wide = {n: dl.Layer(L.scale, L.time_sum, 1e4, (-1e5, 1e5), (-1e5, 1e5), L.offset)
            for n, L in hexagonal().layers.items()}
    det = dl.Detector("hex", wide, 1e6, mcp_tolerance=1e4, hex_tolerance=1e4, max_candidates=2000, max_work=200000)
    rng = np.random.default_rng(2)
    big = {n: (np.sort(rng.uniform(0, 1000, 3000)), np.array([0, 3000])) for n in det.channels}
    h = dl.reconstruct(det, big, output="numpy")
    assert h.capped.tolist() == [True]
    assert np.all(h.flag & dl.FLAG_CAPPED)
    c = dl.candidates(det, big, 0)
    assert len(c.t) <= 2000


# One event whose pulses could be combined far beyond the work budget: the
# search must stop at the budget (in milliseconds), flagged capped. Run in a
# child process so that a search that never ends fails the test instead of
# hanging the suite; the whole event must take under a second even on the
# sanitizer build.
BOUNDED_EVENTS = {
    # hexagonal, one MCP pulse, K pulses on end 1 of every layer, none on end 2
    "one-ended options on every layer": """
det = dl.Detector.hexagonal(scale=0.7, time_sum=140.0, time_sum_half_width=2.0, mcp_radius=40.0)
ch = {"mcp": (np.array([0.0]), np.array([0, 1]))}
for n in det.channels[1:]:
    lo, hi = det.layers[n[0]].end1_window
    t = np.linspace(lo + 0.1, hi - 0.1, 3000) if n.endswith("1") else np.zeros(0)
    ch[n] = (t, np.array([0, len(t)]))
""",
    # square, 700 equal times on every end: every pair fits the time sum
    "equal times that all pair": """
det = dl.Detector.square(scale=0.7, time_sum=140.0, time_sum_half_width=2.0, mcp_radius=40.0)
ch = {"mcp": (np.array([0.0]), np.array([0, 1]))}
ch.update({n: (np.full(700, 70.0), np.array([0, 700])) for n in det.channels[1:]})
""",
    # square, one MCP pulse and 60,000 pulses on end 1 of each layer
    "120,000 pulses on one end of each layer": """
det = dl.Detector.square(scale=0.7, time_sum=140.0, time_sum_half_width=2.0, mcp_radius=40.0)
ch = {"mcp": (np.array([0.0]), np.array([0, 1]))}
for n in det.channels[1:]:
    lo, hi = det.layers[n[0]].end1_window
    t = np.linspace(lo + 0.1, hi - 0.1, 60000) if n.endswith("1") else np.zeros(0)
    ch[n] = (t, np.array([0, len(t)]))
""",
}


@pytest.mark.parametrize("setup", list(BOUNDED_EVENTS.values()), ids=list(BOUNDED_EVENTS))
def test_an_event_beyond_the_work_budget_ends_at_once_flagged(setup):
    import subprocess
    import sys

    code = "import time\nimport numpy as np\nfrom ionarc import delayline as dl\n" + setup + """
dl.reconstruct(det, {n: (t[:0], np.zeros(1, np.int64)) for n, (t, o) in ch.items()})  # warm up
t0 = time.perf_counter()
h = dl.reconstruct(det, ch, output="numpy", threads=1)
print(time.perf_counter() - t0, int(h.capped[0]), int(np.all(h.flag & dl.FLAG_CAPPED)))
"""
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    seconds, capped, flagged = proc.stdout.split()
    assert capped == "1" and flagged == "1"
    assert float(seconds) < 1.0


def test_caller_arrays_changed_during_the_call_change_nothing_read():
    # Another thread keeps changing the offsets (to values that point past
    # the times) while reconstruct runs without the interpreter lock: the
    # call sees either the original arrays (and gives their hits) or the
    # changed ones (and says so), never anything between, and never reads
    # outside the times.
    import threading

    det = hexagonal()
    rng = np.random.default_rng(3)
    counts = rng.integers(1, 4, 20000)
    off = np.concatenate([[0], np.cumsum(counts)])
    n = int(off[-1])
    t = np.concatenate([np.sort(rng.uniform(0, 1000, c)) for c in counts])
    r, a = 35 * np.sqrt(rng.random(n)), rng.uniform(0, 2 * np.pi, n)
    s = dl.simulate(det, t, r * np.cos(a), r * np.sin(a), off, rng=rng)
    want = dl.reconstruct(det, s.channels, output="numpy")
    shared = {k: (t.copy(), o.copy()) for k, (t, o) in s.channels.items()}
    offsets = shared["u1"][1]
    original = offsets.copy()
    stop = threading.Event()

    def meddle():
        while not stop.is_set():
            offsets[1:] = 10**12
            offsets[:] = original

    th = threading.Thread(target=meddle)
    th.start()
    outcomes = set()
    try:
        for _ in range(30):
            try:
                got = dl.reconstruct(det, shared, output="numpy", threads=2)
            except ValueError as e:
                assert "channel 'u1'" in str(e)
                outcomes.add("refused")
                continue
            for x, y in zip(got, want):
                np.testing.assert_array_equal(x, y)
            outcomes.add("same")
    finally:
        stop.set()
        th.join()
    assert "same" in outcomes


@pytest.mark.parametrize("layers, radius, time_offset, times", [
    # windows of +-1.7e308 and ends at +-1.6e308: x = inf
    (dict(end1_window=(-1.7e308, 1.7e308), end2_window=(-1.7e308, 1.7e308), time_sum_half_width=1e308),
     1e200, 0.0, {"mcp": 0.0, "x1": 1.6e308, "x2": -1.6e308, "y1": 70.0, "y2": 70.0}),
    # a time offset of 1e308 on times near 8e307: t = inf
    (dict(end1_window=(-1e3, 1e3), end2_window=(-1e3, 1e3), time_sum_half_width=1e3), 40.0, 1e308,
     {"mcp": 8e307, "x1": 8e307, "x2": 8e307, "y1": 8e307, "y2": 8e307}),
])
def test_hits_beyond_the_doubles_are_left_out_and_counted(layers, radius, time_offset, times):
    base = dl.Detector.square(scale=0.7, time_sum=140.0, time_sum_half_width=2.0, mcp_radius=40.0)
    det = dl.Detector("square", {n: dataclasses.replace(L, **layers) for n, L in base.layers.items()}, radius,
                      time_offset=time_offset)
    ch = {n: (np.array([v]), np.array([0, 1])) for n, v in times.items()}
    with pytest.warns(RuntimeWarning, match="not finite"):
        h = dl.reconstruct(det, ch, output="numpy")
    assert np.isfinite(h.t).all() and np.isfinite(h.x).all() and np.isfinite(h.y).all()
    c = dl.candidates(det, ch, 0)
    assert np.isfinite(c.t).all() and np.isfinite(c.x).all() and np.isfinite(c.y).all()


def unaligned(a):
    """A copy of `a` at an odd address (one byte into a buffer)."""
    buf = bytearray(a.nbytes + 1)
    out = np.frombuffer(buf, dtype=a.dtype, count=len(a), offset=1)
    out[:] = a
    assert not out.flags.aligned
    return out


def test_unaligned_arrays_give_the_same_results(run):
    det, ch = run
    odd = {k: (unaligned(t), unaligned(o)) for k, (t, o) in ch.items()}
    want, got = dl.reconstruct(det, ch, output="numpy"), dl.reconstruct(det, odd, output="numpy")
    for x, y in zip(got, want):
        np.testing.assert_array_equal(x, y)
    c0, c1 = dl.candidates(det, ch, 3), dl.candidates(det, odd, 3)
    np.testing.assert_array_equal(c0.signal, c1.signal)
    for (a, b), (p, q) in zip(dl.time_sums(det, ch).values(), dl.time_sums(det, odd).values()):
        np.testing.assert_array_equal(a, p)
        np.testing.assert_array_equal(b, q)


def test_stubs_match_the_modules():
    pytest.importorskip("mypy")
    import subprocess
    import sys
    from pathlib import Path

    allowlist = Path(__file__).parent / "stubtest_allowlist.txt"
    proc = subprocess.run([sys.executable, "-m", "mypy.stubtest", "ionarc.delayline", "ionarc._delayline",
                           "--allowlist", str(allowlist), "--ignore-unused-allowlist"], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr
