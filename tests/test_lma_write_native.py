"""Native writing of LMA records (LmaWriter.write_events, write_lma) against
the pure-Python encoder, and the simulator (pulses.simulate_lma) against
simulate + write_lma and against the statistics of its noise."""

from __future__ import annotations

import io
import math

import numpy as np
import pytest

from ionarc import lma
from ionarc.lma import LmaChannel, LmaWriter, encode_event, encode_header, zero_suppress
from ionarc.pulses import find_pulses, simulate, simulate_lma, write_lma


def python_records(tags, blocks, channels, threshold, margin):
    """The records as the pure-Python writer makes them, event by event."""
    numbers = [c.number for c in sorted(channels, key=lambda c: c.number)]
    base = {c.number: c.baseline for c in channels}
    parts = []
    for i, tag in enumerate(tags):
        pulses = {}
        for c in numbers:
            row = np.asarray(blocks[c][i])
            if threshold is None:
                pulses[c] = [(0, row)] if row.size else []
            else:
                pulses[c] = zero_suppress(row, base[c], threshold, margin)
        parts.append(encode_event(int(tag), pulses, numbers, allow_invalid=True))
    return b"".join(parts)


def native_records(tags, blocks, channels, nsamples, threshold, margin, threads=None):
    out = io.BytesIO()
    w = LmaWriter(out, channels, nsamples)
    assert w.write_events(tags, blocks, threshold=threshold, margin=margin, threads=threads) == len(tags)
    return out.getvalue()[len(encode_header(channels, nsamples)):]


def random_rows(rng, n, nsamples, kind):
    if kind == "noise":  # mostly quiet with a few excursions, as a digitizer sees
        rows = rng.normal(100, 3, (n, nsamples)).round()
        rows[rng.random((n, nsamples)) < 0.02] = rng.integers(-32768, 32768)
        return rows.astype(np.int16)
    if kind == "extremes":
        return rng.choice(np.array([-32768, -32767, -1, 0, 1, 32766, 32767], dtype=np.int16), (n, nsamples))
    return rng.integers(-32768, 32768, (n, nsamples)).astype(np.int16)


@pytest.mark.parametrize("threshold, margin", [
    (None, 0), (0, 0), (8, 0), (8, 3), (8, -2), (5, 10**6), (-1, 0), (40000, 2), (2**62, 1), (-2**62, 0)])
@pytest.mark.parametrize("kind", ["noise", "extremes", "uniform"])
def test_write_events_gives_the_bytes_of_the_python_writer(threshold, margin, kind):
    rng = np.random.default_rng(hash((threshold, margin, kind)) % 2**32)
    chans = [LmaChannel(7, baseline=100), LmaChannel(0, baseline=-32768), LmaChannel(3, baseline=32767)]
    for n, nsamples in [(0, 5), (1, 0), (3, 1), (40, 17), (600, 33)]:
        tags = rng.integers(-2**31, 2**31, n)
        blocks = {c.number: random_rows(rng, n, nsamples, kind) for c in chans}
        want = python_records(tags, blocks, chans, threshold, margin)
        assert native_records(tags, blocks, chans, nsamples, threshold, margin, threads=1) == want
        assert native_records(tags, blocks, chans, nsamples, threshold, margin, threads=3) == want


def test_write_events_takes_any_integer_layout():
    rng = np.random.default_rng(2)
    chans = [LmaChannel(1, baseline=5)]
    rows = rng.integers(-50, 50, (30, 40))
    want = python_records(range(30), {1: rows}, chans, 20, 1)
    for block in (rows, rows.astype(np.int32), np.asfortranarray(rows), rows.astype(np.int16)[::-1][::-1],
                  np.repeat(rows, 2, axis=1)[:, ::2]):
        assert native_records(np.arange(30), {1: block}, chans, 40, 20, 1) == want


def test_write_lma_writes_the_bytes_it_wrote_before(tmp_path):
    # the former writer: rows quantised, then zero_suppress and write_event per event
    rng = np.random.default_rng(4)
    waves = {c: simulate([rng.uniform(0, 200, 3) for _ in range(50)], 60.0, 200, noise=2.0, rng=rng)
             for c in (0, 2)}
    write_lma(tmp_path / "new.lma", [{c: w[:20] for c, w in waves.items()}, {c: w[20:] for c, w in waves.items()}],
              1e-9, gain=0.25, baseline=100, suppress=8.0, margin=6, tags=range(10, 60))
    chans = [LmaChannel(c, gain=0.25, baseline=100) for c in (0, 2)]
    with LmaWriter(tmp_path / "old.lma", chans, 200, 1e-9) as w:
        raw = {c: np.clip(np.round(b / 0.25) + 100, -32768, 32767).astype(np.int16) for c, b in waves.items()}
        for i in range(50):
            w.write_event(10 + i, {c: list(zero_suppress(raw[c][i], 100, 32, 6)) for c in (0, 2)})
    assert (tmp_path / "new.lma").read_bytes() == (tmp_path / "old.lma").read_bytes()


@pytest.mark.parametrize("blocks, kwargs, exc, match", [
    ({0: np.zeros((2, 4), np.int16)}, {}, ValueError, r"exactly the channels \[0, 1\]"),
    ({0: np.zeros((2, 4), np.int16), 1: np.zeros((2, 5), np.int16)}, {}, ValueError, r"channel 1: .* \(2, 4\)"),
    ({0: np.zeros((2, 4)), 1: np.zeros((2, 4), np.int16)}, {}, TypeError, "channel 0: samples must be integers"),
    ({0: np.full((2, 4), 40000), 1: np.zeros((2, 4), np.int16)}, {}, ValueError, "channel 0: samples must fit int16"),
    ({0: np.zeros((2, 4), np.int16), 1: np.zeros((2, 4), np.int16)}, {"threshold": 1.5}, TypeError, "threshold"),
    ({0: np.zeros((2, 4), np.int16), 1: np.zeros((2, 4), np.int16)}, {"tags": [1, 2**31]}, ValueError, "int32"),
])
def test_write_events_errors(blocks, kwargs, exc, match):
    w = LmaWriter(io.BytesIO(), [LmaChannel(0), LmaChannel(1)], 4)
    tags = kwargs.pop("tags", [1, 2])
    with pytest.raises(exc, match=match):
        w.write_events(tags, blocks, **kwargs)


def test_too_many_partial_pulses_name_the_row_and_channel():
    row = np.zeros((2, 70_000), np.int16)
    row[1, ::2] = 100  # 35000 stretches in event 1
    w = LmaWriter(io.BytesIO(), [LmaChannel(4)], 70_000)
    with pytest.raises(ValueError, match="row 1 of channel 4: 35000 partial pulses"):
        w.write_events([1, 2], {4: row}, threshold=10)


# --- the simulator ---------------------------------------------------------------------


def ragged(rng, n, nsamples, most=4):
    counts = rng.integers(0, most + 1, n)
    offsets = np.concatenate([[0], np.cumsum(counts)])
    times = rng.uniform(-15, nsamples + 15, offsets[-1])
    return offsets, times, rng.uniform(20, 300, offsets[-1])


@pytest.mark.parametrize("shape, width, polarity, suppress, baseline, scale", [
    ("gaussian", 2.5, "negative", 8.0, -7, 1.0), ("lognormal", 4.0, "negative", 8.0, -7, 1.0),
    ("lognormal", 6.0, "positive", 3.0, -7, 1.0), ("gaussian", 1.0, "positive", None, -7, 1.0),
    # pulses of 10**7 counts and more: their tails hold whole counts far from the peak
    ("lognormal", 2.5, "negative", 0.5, -7, 1e5), ("gaussian", 1.5, "positive", 0.5, -7, 1e5),
    # levels at and beyond the ends of int16: the clip leaves one side to pass, or none
    ("lognormal", 4.0, "negative", 8.0, -32768, 1.0), ("gaussian", 2.5, "positive", 2.0, 32767, 1.0),
    ("gaussian", 2.5, "negative", 9.223372036854775e18, -32768, 1.0), ("gaussian", 2.5, "negative", 1e300, 0, 1.0),
    ("lognormal", 2.5, "negative", -1e300, 5, 1.0)])
def test_without_noise_the_simulator_writes_what_simulate_and_write_lma_write(tmp_path, shape, width, polarity,
                                                                              suppress, baseline, scale):
    rng = np.random.default_rng(8)
    n, nsamples = 200, 300
    run = {c: ragged(rng, n, nsamples) for c in (1, 4)}
    run = {c: (o, t, a * scale) for c, (o, t, a) in run.items()}
    simulate_lma(tmp_path / "fast.lma", run, nsamples, 2e-9, shape=shape, width=width, gain=0.25, baseline=baseline,
                 suppress=suppress, margin=5, polarity=polarity, seed=1)
    waves = {c: simulate([t[o[i]:o[i + 1]] for i in range(n)], [a[o[i]:o[i + 1]] for i in range(n)], nsamples,
                         shape=shape, width=width, polarity=polarity) for c, (o, t, a) in run.items()}
    write_lma(tmp_path / "ref.lma", waves, 2e-9, gain=0.25, baseline=baseline, suppress=suppress, margin=5)
    assert (tmp_path / "fast.lma").read_bytes() == (tmp_path / "ref.lma").read_bytes()


def stored_stats(path):
    """Per waveform, the number of stored stretches and samples; the stored raw values."""
    counts, sizes, values = [], [], []
    batch = lma.read(path)
    head = lma.header(path)
    data = path.read_bytes()
    at = head["pos_begin"]
    while at < len(data):
        at += 12
        for _ in head["channels"]:
            m = int(np.frombuffer(data, "<i2", 1, at)[0])
            at += 2
            size = 0
            for _ in range(m):
                first, length = np.frombuffer(data, "<i4", 2, at)
                at += 8
                values.append(np.frombuffer(data, "<i2", length, at))
                at += 2 * int(length)
                size += int(length)
            counts.append(m)
            sizes.append(size)
    assert len(counts) == batch["tag"].size * len(head["channels"])
    return np.array(counts), np.array(sizes), np.concatenate(values) if values else np.zeros(0, np.int16)


# Near either end of int16 the clip leaves noise room to pass on one side only.
@pytest.mark.parametrize("baseline, sides", [(50, 2), (-32766, 1), (32764, 1)])
def test_noise_alone_is_stored_as_when_every_sample_is_drawn(tmp_path, baseline, sides):
    # 2 counts of noise RMS, a threshold of 6 counts: p = erfc(6.5 / 2 / sqrt 2) / 2 per sample and side
    n, nsamples, noise, gain, thr, margin = 8000 // sides, 500, 0.5, 0.25, 6, 3
    p = sides * math.erfc((thr + 0.5) * gain / noise / math.sqrt(2)) / 2
    empty = (np.zeros(n + 1, np.int64), np.zeros(0), np.zeros(0))
    simulate_lma(tmp_path / "fast.lma", {0: empty}, nsamples, 1e-9, noise=noise, gain=gain, baseline=baseline,
                 suppress=thr * gain + 0.01, margin=margin, seed=3)
    rng = np.random.default_rng(3)
    write_lma(tmp_path / "dense.lma", [{0: simulate([[]] * 500, 0.0, nsamples, noise=noise, rng=rng)}
                                       for _ in range(n // 500)], 1e-9, gain=gain, baseline=baseline,
              suppress=thr * gain + 0.01, margin=margin)
    fast, dense = stored_stats(tmp_path / "fast.lma"), stored_stats(tmp_path / "dense.lma")
    # passing samples per waveform: binomial(nsamples, p), about 2.3 here on two sides
    expected = nsamples * p
    for counts, sizes, values in (fast, dense):
        passing = np.abs(values.astype(int) - baseline) > thr
        assert abs(passing.sum() / n - expected) < 5 * math.sqrt(expected / n)
        # each stretch: its passing samples and up to `margin` quiet ones on each side
        assert abs(sizes.mean() - dense[1].mean()) < 0.08 * dense[1].mean()
        assert counts.mean() == pytest.approx(dense[0].mean(), rel=0.08)
    # the stored values have the same distribution, quiet and passing ones
    bins = np.arange(-30, 31) + baseline
    hf = np.histogram(fast[2], bins)[0] / len(fast[2])
    hd = np.histogram(dense[2], bins)[0] / len(dense[2])
    assert np.abs(hf - hd).max() < 0.01
    assert np.abs(np.cumsum(hf) - np.cumsum(hd)).max() < 0.02  # Kolmogorov distance


def test_the_pulses_of_a_simulated_run_are_found_where_they_were_put(tmp_path):
    rng = np.random.default_rng(12)
    n, nsamples = 3000, 400
    offsets = np.arange(n + 1)
    times = rng.uniform(50, 350, n)
    amps = rng.uniform(60, 120, n)
    simulate_lma(tmp_path / "run.lma", {0: (offsets, times, amps)}, nsamples, 1.0, shape="gaussian", width=4.0,
                 noise=1.0, gain=0.25, baseline=0, suppress=4.0, margin=6, seed=5)
    found = lma.find_pulses(tmp_path / "run.lma", {0: dict(threshold=6.0, baseline=None, delay=2)})["channel0"]
    assert (found.counts == 1).mean() > 0.995
    one = found.counts == 1
    # against the discriminator on the same pulses without noise, sampled in full
    clean = find_pulses(simulate(times[:, None], amps[:, None], nsamples, width=4.0), 1.0, 6.0, baseline=None,
                        delay=2)
    assert (clean.counts == 1).all()
    err = found.time[found.offsets[:-1][one]] - clean.time[one]
    # noise of 1 on a slope of about 20 per sample: a jitter of a few hundredths of a sample
    assert abs(np.median(err)) < 0.005 and 0.01 < np.std(err) < 0.1
    amp = found.amplitude[found.offsets[:-1][one]]
    assert np.median(amp / amps[one]) == pytest.approx(1.0, abs=0.01)


def test_simulated_files_do_not_depend_on_threads_or_batches(tmp_path):
    rng = np.random.default_rng(6)
    run = {c: ragged(rng, 3000, 200) for c in (0, 1)}
    kw = dict(noise=2.0, gain=0.25, baseline=100, suppress=8.0, margin=4, seed=rng)
    seed = 99
    simulate_lma(tmp_path / "a.lma", run, 200, 1e-9, **dict(kw, seed=seed), threads=1)
    simulate_lma(tmp_path / "b.lma", run, 200, 1e-9, **dict(kw, seed=seed), threads=2, batch=777)
    simulate_lma(tmp_path / "c.lma", run, 200, 1e-9, **dict(kw, seed=seed + 1))
    a = (tmp_path / "a.lma").read_bytes()
    assert a == (tmp_path / "b.lma").read_bytes() and a != (tmp_path / "c.lma").read_bytes()
    assert lma.read(tmp_path / "a.lma")["tag"].tolist() == list(range(1, 3001))


@pytest.mark.parametrize("pulses, kwargs, exc, match", [
    ({0: (np.array([0, 2]), np.zeros(1), np.zeros(1))}, {}, ValueError, r"channel 0: offsets must .* = 1"),
    ({0: (np.array([0, 1]), np.array([np.nan]), 1.0)}, {}, ValueError, "channel 0: times and amplitudes must be finite"),
    ({0: (np.array([0, 1]), np.zeros(1), np.zeros(2))}, {}, ValueError, "same length"),
    ({0: (np.array([0, 1]), np.zeros(1), 1.0), 1: (np.array([0, 0, 0]), np.zeros(0), 1.0)}, {}, ValueError,
     "channel 1: 2 events"),
    ({0: (np.array([0, 1]), np.zeros(1))}, {}, TypeError, r"channel 0: pulses must be \(offsets"),
    ({0: (np.array([0, 1]), np.zeros(1), 1.0)}, {"width": 0.0}, ValueError, "width"),
    ({0: (np.array([0, 1]), np.zeros(1), 1.0)}, {"shape": "square"}, ValueError, "shape"),
    ({0: (np.array([0, 1]), np.zeros(1), 1.0)}, {"width": {1: 2.0}}, ValueError, r"width must give every channel"),
    ({0: (np.array([0, 1]), np.zeros(1), 1.0)}, {"gain": -1.0}, ValueError, "gain"),
    ({0: (np.array([0, 1]), np.zeros(1), 1.0)}, {"tags": [1, 2]}, ValueError, "one tag per event"),
    ({0: (np.array([0, 1]), np.zeros(1), 1.0)}, {"suppress": float("inf")}, ValueError, "suppress must be a finite"),
    ({0: (np.array([0, 1]), np.zeros(1), 1.0)}, {"suppress": float("nan")}, ValueError, "suppress must be a finite"),
    ({0: (np.array([0, 1]), np.zeros(1), 1.0)}, {"baseline": 40000}, ValueError, "baseline must be .* int16"),
    # found while the file is written: 35,000 stretches of noise in one event
    ({0: (np.array([0, 0]), np.zeros(0), 1.0)}, {"nsamples": 200_000, "noise": 1.0, "suppress": 0.0, "margin": 0},
     ValueError, "more than 32767 partial pulses"),
])
def test_simulator_errors(tmp_path, pulses, kwargs, exc, match):
    kwargs = {"nsamples": 16, **kwargs}
    with pytest.raises(exc, match=match):
        simulate_lma(tmp_path / "x.lma", pulses, kwargs.pop("nsamples"), 1.0, seed=1, **kwargs)
    assert not (tmp_path / "x.lma").exists()  # nothing left behind
