"""Constant-fraction pulse finding on simulated waveforms."""

import importlib.util
import math
import pathlib
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pytest

from ionarc.pulses import Pulses, find_pulses, pulse_shape, simulate, write_lma


def one_pulse_each(t0, amp, shape, width, noise=1.0, nsamples=100, seed=3):
    return simulate(t0[:, None], amp, nsamples, shape=shape, width=width, noise=noise,
                    rng=np.random.default_rng(seed))


@pytest.mark.parametrize("shape,width", [("gaussian", 2.5), ("gaussian", 4.0),
                                         ("lognormal", 3.5), ("lognormal", 5.0)])
@pytest.mark.parametrize("interpolation", ["linear", "cubic"])
def test_timing_at_signal_to_noise_50_has_no_walk(shape, width, interpolation):
    dt = 0.25  # times come back in the units of the sample interval
    t0 = np.random.default_rng(5).uniform(40.0, 41.0, 1500)
    err, amp, fwhm = {}, {}, {}
    for a in (50.0, 500.0):  # noise RMS 1: S/N 50 and ten times that
        p = find_pulses(one_pulse_each(t0, a, shape, width), dt, 5.0, dead_time=3 * width * dt,
                        interpolation=interpolation)
        assert (p.counts == 1).all()
        err[a], amp[a], fwhm[a] = p.time / dt - t0, p.amplitude, p.width / dt
    offset = err[500.0].mean()
    assert abs(err[50.0].mean() - offset) < 0.01
    assert math.sqrt(np.mean((err[50.0] - offset) ** 2)) <= 0.05
    for a in (50.0, 500.0):
        assert np.median(amp[a]) == pytest.approx(a, rel=0.03)
        assert np.median(fwhm[a]) == pytest.approx(width, rel=0.05)


def test_noise_alone_never_arms_and_every_pulse_over_threshold_is_found():
    rng = np.random.default_rng(11)
    noise = rng.normal(0.0, 1.0, (1000, 100))  # 1e5 samples
    assert len(find_pulses(noise, 1.0, 5.0).time) == 0

    # Pulses from 3 to 12 noise RMS high, threshold at 5: none is found whose
    # sampled signal (after the median baseline) stays below the threshold,
    # and every one from 7 up is found (in between noise decides).
    t0 = rng.uniform(20.0, 80.0, 2000)
    amps = rng.uniform(3.0, 12.0, 2000)
    waves = simulate(t0[:, None], amps[:, None], 100, noise=1.0, rng=rng)
    u = np.median(waves[:, :16], axis=1)[:, None] - waves
    near = np.rint(t0).astype(int)[:, None] + np.arange(-3, 4)
    reaches = np.take_along_axis(u, near, axis=1).max(axis=1) >= 5.0
    assert 300 < np.count_nonzero(reaches) < 1700
    p = find_pulses(waves, 1.0, 5.0)
    err = p.time - t0[p.waveform]
    found = np.bincount(p.waveform[np.abs(err - np.median(err)) < 2.0], minlength=2000)
    assert found.max() == 1
    assert len(p.time) - found.sum() <= 1  # noise elsewhere in these 2e5 samples
    assert not found[~reaches].any()
    assert found[amps >= 7.0].all()
    assert found[reaches].mean() > 0.95


@pytest.mark.parametrize("shape,width", [("gaussian", 2.5), ("lognormal", 4.0)])
@pytest.mark.parametrize("second", [1.0, 0.5, 3.0])
def test_two_pulses_two_widths_apart_are_both_found(shape, width, second):
    t0 = np.random.default_rng(2).uniform(30.0, 31.0, 300)
    times = np.stack([t0, t0 + 2 * width], axis=1)
    amps = np.array([[50.0, 50.0 * second]])
    single = find_pulses(one_pulse_each(t0, 50.0, shape, width, noise=0.0), 1.0, 5.0)
    offset = np.median(single.time - t0)
    p = find_pulses(simulate(times, np.repeat(amps, 300, 0), 100, shape=shape, width=width, noise=1.0,
                             rng=np.random.default_rng(4)), 1.0, 5.0)
    assert (p.counts == 2).all()
    # The second pulse sits on the first one's tail, which shifts it a little.
    err = np.abs(p.time.reshape(-1, 2) - times - offset)
    assert err[:, 0].max() < 0.25 and err[:, 1].max() < 1.0


def test_pulses_cut_by_the_window():
    # FWHM 3, delay 3, fraction 0.5: the CFD crosses 1.2 samples after the
    # peak; the threshold (0.1 of the amplitude) is 2.7 samples before it.
    peaks = [30.6, 58.6, 57.6, 5.6, 3.6, -1.0]
    p = find_pulses(simulate([[t] for t in peaks], 50.0, 60, width=3.0), 1.0, 5.0, baseline=None)
    full = p[0]
    assert len(full.time) == 1 and not math.isnan(full.width[0])
    # The crossing after the last sample: not reported.
    assert len(p[1].time) == 0
    # Crossing inside, half maximum after the end: full time and amplitude, NaN width.
    for i in (2, 3):
        assert len(p[i].time) == 1
        assert p[i].time[0] - peaks[i] == pytest.approx(full.time[0] - peaks[0], abs=1e-9)
        assert p[i].amplitude[0] == pytest.approx(full.amplitude[0], rel=1e-9)
    assert math.isnan(p[2].width[0]) and p[3].width[0] == pytest.approx(full.width[0])
    # Above the threshold before sample `delay`, or rising before the window: not reported.
    assert len(p[4].time) == 0 and len(p[5].time) == 0


@pytest.mark.parametrize("waves,baseline", [
    (np.zeros((2, 50)), "median"),
    (np.full((2, 50), -300.0), "median"),
    (np.full((2, 50), -300.0), None),  # above the threshold, CFD never positive
    (np.full((2, 50), -300.0), 0.0),
    (np.zeros((2, 4)), None),  # too short for delay 3
    (np.zeros((2, 0)), "median"),
    (np.zeros((0, 50)), "median"),
    (np.zeros(0), "mean"),
])
def test_flat_short_and_empty_waveforms_have_no_pulses(waves, baseline):
    p = find_pulses(waves, 1.0, 5.0, baseline=baseline)
    n = 1 if waves.ndim == 1 else len(waves)
    assert len(p) == n and p.offsets.tolist() == [0] * (n + 1)
    assert len(p.time) == len(p.amplitude) == len(p.width) == 0


def _random_walks(rng):
    return np.cumsum(rng.normal(0.0, 3.0, (300, 200)), axis=1)


def _square_waves(rng):
    return -40.0 * (np.arange(200) // rng.integers(1, 9, (300, 1)) % 2)


def _spikes(rng):
    return np.where(rng.random((300, 200)) < 0.05, rng.uniform(-500, 500, (300, 200)), 0.0)


def _huge(rng):
    return rng.choice([-1e300, 0.0, 1e300, -1e-300], (300, 200))


@pytest.mark.parametrize("make", [_random_walks, _square_waves, _spikes, _huge])
@pytest.mark.parametrize("options", [dict(), dict(interpolation="cubic", dead_time=5.0, delay=1),
                                     dict(fraction=1.0, delay=7, baseline="mean", baseline_samples=3)])
def test_odd_waveforms_give_consistent_results(make, options):
    waves = make(np.random.default_rng(9))
    p = find_pulses(waves, 2.0, 5.0, **options)
    assert p.offsets[0] == 0 and (np.diff(p.offsets) >= 0).all() and p.offsets[-1] == len(p.time)
    assert len(p.time) == len(p.amplitude) == len(p.width)
    finite = np.isfinite(p.time)  # only the 1e300 samples overflow to inf - inf
    assert finite.all() or make is _huge
    t = p.time[finite] / 2.0
    assert ((t >= 0) & (t < 200)).all()
    assert (p.amplitude[finite] >= 5.0).all()
    for w in p:
        assert (np.diff(w.time[np.isfinite(w.time)]) > 0).all()
    assert not (p.width[finite] <= 0).any()


@pytest.mark.parametrize("make", [_random_walks, _square_waves, _spikes])
def test_agrees_with_the_vectorised_numpy_version_of_the_benchmark(make):
    path = pathlib.Path(__file__).resolve().parents[1] / "benchmarks" / "bench_pulses.py"
    spec = importlib.util.spec_from_file_location("bench_pulses", path)
    bench = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(bench)
    waves = make(np.random.default_rng(4))
    ref = find_pulses(waves, 1.0, 5.0, 0.5, 2, baseline_samples=8)
    offsets, time, amplitude, width = bench.numpy_find(waves, 5.0, 0.5, 2, 8)
    assert len(time) > 100
    np.testing.assert_array_equal(offsets, ref.offsets)
    np.testing.assert_allclose(time, ref.time, rtol=0, atol=1e-9)
    np.testing.assert_allclose(amplitude, ref.amplitude, rtol=1e-12)
    np.testing.assert_allclose(width, ref.width, rtol=0, atol=1e-9)


@pytest.mark.parametrize("threads", [1, 2, None])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_nonfinite_sample_names_the_first_waveform_and_sample(threads, dtype):
    # Rows enough for the threads to share them out in many chunks.
    waves = np.zeros((20000, 40), dtype=dtype)
    waves[15000, 3] = np.inf
    waves[7000, 30] = np.nan
    waves[7000, 31] = np.nan
    with pytest.raises(ValueError, match=r"^waveform 7000 has a non-finite value \(nan\) at sample 30$"):
        find_pulses(waves, 1.0, 5.0, threads=threads)


def test_results_do_not_depend_on_threads_dtype_or_layout():
    rng = np.random.default_rng(8)
    times = [rng.uniform(5, 195, rng.integers(0, 5)) for _ in range(3000)]
    waves = simulate(times, 40.0, 200, noise=1.0, rng=rng)
    ref = find_pulses(waves, 1.0, 5.0, threads=1)
    assert len(ref.time) > 5000
    for other in (find_pulses(waves, 1.0, 5.0, threads=2), find_pulses(waves, 1.0, 5.0),
                  find_pulses(np.asfortranarray(waves), 1.0, 5.0),
                  find_pulses(np.hstack([waves, waves])[:, :200], 1.0, 5.0),
                  find_pulses(np.broadcast_to(waves[:, None, :], (3000, 2, 200))[:, 0], 1.0, 5.0),
                  find_pulses(pa.FixedSizeListArray.from_arrays(pa.array(waves.ravel()), 200), 1.0, 5.0)):
        for name in ("offsets", "time", "amplitude", "width"):
            np.testing.assert_array_equal(getattr(other, name), getattr(ref, name))
    single = find_pulses(list(waves[17]), 1.0, 5.0)
    np.testing.assert_array_equal(single.time, ref[17].time)
    repeated = find_pulses(np.broadcast_to(waves[17], (5000, 200)), 1.0, 5.0)  # row stride 0
    np.testing.assert_array_equal(repeated.time, np.tile(ref[17].time, 5000))
    as32 = find_pulses(waves.astype(np.float32), 1.0, 5.0)
    np.testing.assert_array_equal(as32.offsets, ref.offsets)
    np.testing.assert_allclose(as32.time, ref.time, atol=1e-4)


def test_polarity_baseline_and_parameters():
    t0 = np.array([30.3, 50.8])
    neg = simulate(t0[:, None], 40.0, 100, baseline=120.0, noise=0.5, rng=np.random.default_rng(1))
    ref = find_pulses(neg, 2.0, 5.0)  # median of the first 16 samples
    pos = find_pulses(240.0 - neg, 2.0, 5.0, polarity="positive")
    np.testing.assert_allclose(pos.time, ref.time, atol=1e-12)
    fixed = find_pulses(neg, 2.0, 5.0, polarity=-1, baseline=120.0)
    np.testing.assert_allclose(fixed.time, ref.time, atol=0.02)
    assert len(find_pulses(neg, 2.0, 5.0, baseline=None).time) == 0  # pulses ride 120 above zero
    # A larger fraction moves the time later on the leading edge.
    assert (find_pulses(neg, 2.0, 5.0, fraction=0.8).time > ref.time).all()


@pytest.mark.parametrize("kwargs,message", [
    (dict(threshold=0.0), "threshold"),
    (dict(threshold=float("nan")), "threshold"),
    (dict(sample_interval=-1.0), "sample_interval"),
    (dict(fraction=0.0), "fraction"),
    (dict(fraction=1.5), "fraction"),
    (dict(delay=0), "delay"),
    (dict(delay=2.5), "delay"),
    (dict(polarity="up"), "polarity"),
    (dict(baseline="mode"), "baseline"),
    (dict(baseline=float("inf")), "baseline"),
    (dict(baseline_samples=0), "baseline_samples"),
    (dict(dead_time=-1.0), "dead_time"),
    (dict(interpolation="spline"), "interpolation"),
    (dict(threads=0), "threads"),
    # beyond what the native code holds, or not numbers at all: still named
    (dict(delay=10**30), "delay must be below 2\\*\\*63"),
    (dict(baseline_samples=-(10**30)), "baseline_samples"),
    (dict(delay=float("nan")), "delay must be a whole number"),
    (dict(threads=float("nan")), "threads"),
    (dict(sample_interval=10**400), "sample_interval must be a finite number"),
    (dict(threshold="a"), "threshold must be a number"),
])
def test_parameters_out_of_range_raise(kwargs, message):
    args = dict(sample_interval=1.0, threshold=5.0)
    args.update(kwargs)
    with pytest.raises(ValueError, match=message):
        find_pulses(np.zeros((2, 20)), **args)


def test_waveforms_that_are_not_a_block_raise():
    with pytest.raises(ValueError, match="1-D or 2-D"):
        find_pulses(np.zeros((2, 2, 2)), 1.0, 5.0)
    with pytest.raises(TypeError, match="numbers"):
        find_pulses(["a", "b"], 1.0, 5.0)
    with pytest.raises(ValueError, match="null"):
        find_pulses(pa.FixedSizeListArray.from_arrays(pa.array([1.0, None]), 2), 1.0, 5.0)


def test_a_daemon_thread_still_finding_pulses_does_not_stop_interpreter_exit():
    from reliability import skip_forced_unwind_under_sanitizer

    skip_forced_unwind_under_sanitizer()
    script = """if True:
        import threading, time
        import numpy as np
        from ionarc.pulses import find_pulses, simulate
        waves = simulate([[50.0]] * 100, 40.0, 1000, noise=1.0, rng=np.random.default_rng(0))
        started = threading.Event()
        def work():
            while True:
                started.set()
                find_pulses(waves, 1.0, 5.0, threads=1)
        threading.Thread(target=work, daemon=True).start()
        started.wait()
        time.sleep(0.05)
    """
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr


def test_result_forms():
    waves = simulate([[20.0, 60.0], [], [40.0]], 30.0, 100)
    p = find_pulses(waves, 1.0, 5.0)
    assert repr(p) == "<Pulses: 3 pulses in 3 waveforms>"
    assert p.counts.tolist() == [2, 0, 1] and p.waveform.tolist() == [0, 0, 2]
    assert p[-1].time.tolist() == p.time[2:].tolist() and len(list(p)) == 3
    with pytest.raises(IndexError):
        p[3]
    arrow = p.to_arrow()
    assert arrow.type == pa.list_(pa.struct([("time", pa.float64()), ("amplitude", pa.float64()),
                                              ("width", pa.float64())]))
    assert [len(x) for x in arrow.to_pylist()] == [2, 0, 1]
    assert arrow.to_pylist()[2][0]["time"] == p.time[2]


def test_to_awkward():
    ak = pytest.importorskip("awkward")
    p = find_pulses(simulate([[20.0, 60.0], [], [40.0]], 30.0, 100), 1.0, 5.0)
    arr = p.to_awkward()
    assert ak.num(arr).tolist() == [2, 0, 1]
    assert arr[2, 0, "time"] == p.time[2]


def test_channels_of_a_batch_or_event_and_an_lma_round_trip(tmp_path):
    from ionarc.wavedeck import LmaReader

    rng = np.random.default_rng(6)
    times = [[rng.uniform(10, 110)] for _ in range(20)]
    mcp = simulate(times, rng.uniform(100, 400, (20, 1)), 128, noise=2.0, rng=rng)
    anode = simulate([[t[0] + 5.0] for t in times], 200.0, 128, width=4.0, noise=2.0, rng=rng)
    path = tmp_path / "run.lma"
    batches = [{0: mcp[:12], 3: anode[:12]}, {0: mcp[12:], 3: anode[12:]}]
    assert write_lma(path, iter(batches), 0.5e-9, gain=0.5, baseline=200, suppress=8.0,
                     tags=range(101, 121)) == 20

    batch = {"file": str(path), "tag": np.arange(20, dtype=np.int32), "offset": np.zeros(20, np.int64)}
    with LmaReader(str(path)) as r:
        events = list(r)
    assert [e["tag"] for e in events] == list(range(101, 121))
    for key in ("channel0", "channel3"):
        batch[key] = np.stack([e[key] for e in events])
    found = find_pulses(batch, 0.5e-9, 20.0, baseline=None)
    assert sorted(found) == ["channel0", "channel3"]
    assert isinstance(found["channel0"], Pulses)
    direct = find_pulses(mcp, 0.5e-9, 20.0)
    np.testing.assert_allclose(found["channel0"].time, direct.time, atol=0.05 * 0.5e-9)
    assert (found["channel3"].time - found["channel0"].time > 4.0 * 0.5e-9).all()
    event = find_pulses(events[4], 0.5e-9, 20.0, baseline=None)
    assert event["channel0"].time.tolist() == found["channel0"][4].time.tolist()


@pytest.fixture(scope="module")
def lma_run(tmp_path_factory):
    """A two-channel LMA run of 30 events (0 to 3 pulses each), gain 0.5 and baseline 200 counts."""
    rng = np.random.default_rng(12)
    times = [rng.uniform(10, 110, rng.integers(0, 4)) for _ in range(30)]
    mcp = simulate(times, 150.0, 128, noise=2.0, rng=rng)
    anode = simulate([t + 5.0 for t in times], 100.0, 128, width=4.0, noise=2.0, rng=rng)
    path = tmp_path_factory.mktemp("forms") / "run.lma"
    write_lma(path, {0: mcp, 3: anode}, 0.5e-9, gain=0.5, baseline=200, suppress=8.0)
    return path


def _as_lists(table, item):
    """The table with its waveform columns as variable-size lists, as Spark or Parquet give them back."""
    return table.cast(pa.schema([pa.field(f.name, pa.list_(item)) if f.name.startswith("channel") else f
                                 for f in table.schema]))


@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_every_form_lma_reads_gives_the_same_pulses(lma_run, dtype):
    from ionarc import lma

    item = pa.float32() if dtype == "float32" else pa.float64()
    ref = lma.read(lma_run, dtype=dtype)
    rb = lma.read(lma_run, library="arrow", dtype=dtype)
    table = pa.Table.from_batches(list(lma.iterate(lma_run, step_size=7, library="arrow", dtype=dtype)))
    assert table.column("channel0").num_chunks == 5
    batches = {
        "np dict": ref,
        "arrow RecordBatch": rb,
        "arrow Table in chunks": table,
        "Table of list columns": _as_lists(table, item),
        "RecordBatch of list columns": _as_lists(pa.Table.from_batches([rb]), item).to_batches()[0],
    }
    opts = dict(threshold=10.0, baseline=None, dead_time=2e-9)
    expected = find_pulses(ref, 0.5e-9, **opts)
    assert sorted(expected) == ["channel0", "channel3"] and len(expected["channel0"].time) > 20
    for name, batch in batches.items():
        found = find_pulses(batch, 0.5e-9, **opts)
        assert sorted(found) == ["channel0", "channel3"], name
        for key in found:
            for field in ("offsets", "time", "amplitude", "width"):
                np.testing.assert_array_equal(getattr(found[key], field), getattr(expected[key], field),
                                              err_msg=f"{name} {key} {field}")
    # One channel alone, in each form.
    for name, channel in {"numpy": ref["channel3"], "fixed-size list": rb.column("channel3"),
                          "chunked": table.column("channel3"),
                          "list": _as_lists(table, item).column("channel3").combine_chunks(),
                          "large list": rb.column("channel3").cast(pa.large_list(item))}.items():
        found = find_pulses(channel, 0.5e-9, **opts)
        np.testing.assert_array_equal(found.time, expected["channel3"].time, err_msg=name)
        np.testing.assert_array_equal(found.offsets, expected["channel3"].offsets, err_msg=name)


@pytest.mark.parametrize("waveforms,error,message", [
    (pa.array([[1.0, 2.0], [1.0, 2.0, 3.0]]), ValueError, "waveform 1 has 3"),
    (pa.array([[1.0, 2.0], None]), ValueError, "null waveforms \\(the first is waveform 1\\)"),
    (pa.array([[1.0, None]]), ValueError, "null samples"),
    (pa.array([["a", "b"]]), TypeError, "lists of numbers"),
    (pa.array([1.0, None]), ValueError, "null samples"),
    (pa.record_batch({"tag": [1, 2], "channel2": pa.array([[0.0, 0.0], [0.0]])}), ValueError,
     "^channel2: waveforms of different lengths"),
    ({"channel1": np.zeros((2, 4)), "channel5": np.array([["x"]])}, TypeError, "^channel5: waveforms must be"),
])
def test_arrow_waveforms_that_are_not_a_block_raise(waveforms, error, message):
    with pytest.raises(error, match=message):
        find_pulses(waveforms, 1.0, 5.0)


@pytest.mark.parametrize("dt", [1e-9, 0.5, 1.0, 4.0])
def test_dead_time_is_in_the_units_of_the_sample_interval(dt):
    # Two pulses 12 samples apart: a dead time of 10 samples keeps the second,
    # one of 14 samples hides it, whatever unit the times are in.
    waves = simulate([[20.0, 32.0]], 50.0, 80, width=2.5)
    first = find_pulses(waves, dt, 5.0)
    assert len(first.time) == 2
    assert len(find_pulses(waves, dt, 5.0, dead_time=10 * dt).time) == 2
    hidden = find_pulses(waves, dt, 5.0, dead_time=14 * dt)
    assert hidden.time.tolist() == first.time[:1].tolist()


@pytest.mark.parametrize("channels,kwargs,message", [
    ([{0: np.zeros((2, 8))}, {1: np.zeros((2, 8))}], {}, "every batch needs channels"),
    ([{0: np.zeros((2, 8))}, {0: np.zeros((2, 9))}], {}, "batches of 9 samples"),
    ({0: np.zeros((2, 8)), 1: np.zeros((3, 8))}, {}, "same"),
    ({0: np.zeros((2, 8))}, {"tags": [1]}, "fewer tags"),
    ({0: np.zeros((2, 8))}, {"tags": [1, 2, 3]}, "more tags"),
    ([], {}, "no waveforms"),
])
def test_write_lma_refuses_inconsistent_input(tmp_path, channels, kwargs, message):
    with pytest.raises(ValueError, match=message):
        write_lma(tmp_path / "bad.lma", channels, 1e-9, **kwargs)


@pytest.mark.parametrize("shape", ["gaussian", "lognormal"])
def test_pulse_shapes_peak_at_one_with_the_asked_width(shape):
    x = np.linspace(-10.0, 20.0, 300001)
    y = pulse_shape(x, shape, 3.0)
    assert y.max() == pytest.approx(1.0) and abs(x[y.argmax()]) < 1e-3
    above = x[y >= 0.5]
    assert above[-1] - above[0] == pytest.approx(3.0, abs=1e-3)


# Levels near the largest double: the baseline is taken without overflow, and
# the pulses riding on it are those found with the level removed beforehand.
@pytest.mark.parametrize("baseline, level", [("mean", 1.5e307), ("median", 1.7e308), ("mean", -1.7e308)])
def test_huge_levels_give_the_pulses_found_with_the_level_removed(baseline, level):
    rng = np.random.default_rng(4)
    waves = simulate([[30.3], [12.0, 61.7]], 40.0, 100, noise=0.5, rng=rng)
    scale = 1e305
    ref = find_pulses(waves, 1.0, 5.0, baseline=baseline)
    assert len(ref.time) == 3
    got = find_pulses(level + waves * scale, 1.0, 5.0 * scale, baseline=baseline)
    np.testing.assert_array_equal(got.offsets, ref.offsets)
    np.testing.assert_allclose(got.time, ref.time, rtol=0, atol=1e-6)
    np.testing.assert_allclose(got.amplitude / scale, ref.amplitude, rtol=1e-6)


# A signal that leaves the range of doubles (or comes near it) is an error
# naming its place, like a non-finite sample, whatever the threads.
@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("value, kwargs", [
    (1e308, dict(baseline=-1.5e308)),
    (-1.5e308, dict(baseline=1e308, polarity="positive")),
    (-1.7e308, dict(baseline=None)),
])
def test_a_signal_out_of_range_names_the_waveform_and_sample(value, kwargs, threads):
    waves = np.zeros((20000, 40))
    waves[15000, 3] = np.nan
    waves[7000, 30] = value
    waves[7000, 31] = value
    if kwargs["baseline"] is not None:
        waves += kwargs["baseline"]
        waves[7000, 30:32] = value
    with pytest.raises(ValueError, match=r"^waveform 7000 has a signal out of range at sample 30: "):
        find_pulses(waves, 1.0, 5.0, threads=threads, **kwargs)
