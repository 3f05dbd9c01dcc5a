"""Pulses straight from the stored data of LMA files (lma.find_pulses and
iterate(pulses=)), checked against ionarc.pulses.find_pulses on the waveforms
that the batch reader writes out."""

from __future__ import annotations

import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from ionarc import lma
from ionarc.lma import LmaChannel, LmaWriter
from ionarc.pulses import find_pulses, simulate, write_lma

from reliability import sanitized
from test_lma_batch import DAMAGED, GOOD, ONE_CHANNEL, chblock, count, event, general, mutate, pulse, random_file


def expanded(path, options, channels=None):
    """find_pulses on the waveforms of lma.read, per channel key (or the exception)."""
    batch = lma.read(path, channels=channels)
    dt = lma.header(path)["sample_interval"]
    return {k: find_pulses(v, options.get("sample_interval", dt), **{
        n: o for n, o in options.items() if n != "sample_interval"}) for k, v in batch.items()
        if k.startswith("channel")}


def assert_same_pulses(got, want):
    assert len(got) == len(want)
    for name in ("offsets", "time", "amplitude", "width"):
        a, b = getattr(got, name), getattr(want, name)
        assert a.dtype == b.dtype and a.shape == b.shape, name
        assert a.tobytes() == b.tobytes(), name  # bit for bit, NaN widths included


OPTIONS = {
    "none": dict(threshold=8.0, baseline=None, dead_time=4.0),
    "median": dict(threshold=8.0, baseline="median", baseline_samples=5),
    "mean cubic": dict(threshold=8.0, baseline="mean", interpolation="cubic"),
    "fixed, 0.0 below the threshold": dict(threshold=5.0, baseline=-3.0, polarity="positive", delay=1),
    # the unrecorded samples sit above the threshold: none is skipped
    "fixed, 0.0 above the threshold": dict(threshold=5.0, baseline=20.0, fraction=1.0, delay=2),
    "positive": dict(threshold=3.0, baseline=None, polarity="positive", fraction=0.3, delay=5),
}


@pytest.mark.parametrize("options", OPTIONS.values(), ids=OPTIONS.keys())
@pytest.mark.parametrize("seed", range(4))
def test_random_files_equal_find_pulses_on_the_written_out_waveforms(tmp_path, seed, options):
    # overlapping, unordered, cut and spread partial pulses, odd gains and baselines
    rng = np.random.default_rng(seed)
    path = tmp_path / "r.lma"
    numbers = random_file(path, rng, events=int(rng.integers(1, 30)))
    if not numbers:
        numbers = [0]
        with LmaWriter(path, [LmaChannel(0)], 8) as w:
            w.write_event(1, {0: [(2, [40, -40, 9])]})
    want = expanded(path, options)
    got = lma.find_pulses(path, {c: options for c in numbers}, threads=1 + seed % 2)
    assert list(got) == ["file", "tag", "offset"] + list(want)
    for key in want:
        assert_same_pulses(got[key], want[key])


@pytest.fixture(scope="module")
def suppressed(tmp_path_factory):
    """A zero-suppressed run as a digitizer records it: noisy pulses, 3 channels."""
    rng = np.random.default_rng(5)
    path = tmp_path_factory.mktemp("run") / "run.lma"
    nevents, nsamples = 700, 300
    blocks = {}
    for c in (0, 2, 5):
        times = [rng.uniform(-5, nsamples + 5, rng.integers(0, 5)) for _ in range(nevents)]
        amps = [rng.uniform(10, 200, len(t)) for t in times]
        blocks[c] = simulate(times, amps, nsamples, noise=2.0, width=3.0, shape="lognormal", rng=rng)
    write_lma(path, blocks, 0.5e-9, gain=0.25, baseline=100, suppress=8.0, margin=4)
    return path


@pytest.mark.parametrize("library", ["np", "arrow"])
@pytest.mark.parametrize("step", [1, 97, 700])
def test_iterate_with_pulses_gives_iterates_batches_pulses(suppressed, library, step):
    options = {0: dict(threshold=10.0, baseline=None, dead_time=3e-9), 5: dict(threshold=12.0, fraction=0.3)}
    got = list(lma.iterate([suppressed, suppressed], step_size=step, pulses=options, library=library))
    want = list(lma.iterate([suppressed, suppressed], step_size=step, channels=[0, 5]))
    assert len(got) == len(want)
    for g, w in zip(got, want):
        if library == "arrow":
            assert g.schema.names == ["file", "offset", "tag", "channel0", "channel5"]
            assert g.schema.metadata == next(lma.iterate(suppressed, library="arrow", step_size=1)).schema.metadata
            assert g.column("offset").to_numpy().tolist() == w["offset"].tolist()
            assert g.column("tag").to_numpy().tolist() == w["tag"].tolist()
        else:
            assert g["file"] == w["file"] and np.array_equal(g["tag"], w["tag"])
            assert np.array_equal(g["offset"], w["offset"])
        for c in (0, 5):
            ref = find_pulses(w[f"channel{c}"], 0.5e-9, **options[c])
            if library == "arrow":
                col, arr = g.column(f"channel{c}"), ref.to_arrow()
                assert col.type == arr.type and col.offsets.equals(arr.offsets)
                for name in ("time", "amplitude", "width"):  # bit for bit: NaN widths too
                    assert (col.values.field(name).to_numpy().tobytes()
                            == arr.values.field(name).to_numpy().tobytes())
            else:
                assert_same_pulses(g[f"channel{c}"], ref)


def test_threads_and_prefetch_do_not_change_the_pulses(suppressed):
    options = {c: dict(threshold=10.0, baseline=None) for c in (0, 2, 5)}
    one = lma.find_pulses(suppressed, options, threads=1)
    assert len(one["channel0"]) == 700 and len(one["channel0"].time) > 500
    for threads in (2, 7):
        other = lma.find_pulses(suppressed, options, threads=threads)
        for c in (0, 2, 5):
            assert_same_pulses(other[f"channel{c}"], one[f"channel{c}"])
    batches = list(lma.iterate(suppressed, step_size=300, pulses=options, prefetch=True, threads=2))
    assert np.concatenate([b["channel2"].time for b in batches]).tobytes() == one["channel2"].time.tobytes()


@pytest.mark.parametrize("step", [1, 100])
@pytest.mark.parametrize("data, bad", DAMAGED.values(), ids=DAMAGED.keys())
def test_damaged_files_fail_as_iterate_does(lma_file, data, bad, step):
    path = lma_file(data, "damaged.lma")
    options = {0: dict(threshold=1.0, baseline=None)}
    _, error = _collect(path, step_size=step)
    got, got_error = _collect(path, step_size=step, pulses=options)
    assert type(got_error) is type(error) and str(got_error) == str(error)
    assert sum(len(b["tag"]) for b in got) == bad
    with pytest.raises(type(error)) as info:
        lma.find_pulses(path, options)
    assert str(info.value) == str(error)


def _collect(*args, **kwargs):
    batches, error = [], None
    try:
        for batch in lma.iterate(*args, **kwargs):
            batches.append(batch)
    except (OSError, ValueError, IndexError) as exc:
        error = exc
    return batches, error


@pytest.fixture
def lma_file(tmp_path):
    counter = iter(range(10_000))

    def make(data: bytes, name=None):
        path = tmp_path / (name or f"f{next(counter)}.lma")
        path.write_bytes(data)
        return path

    return make


def test_mutated_files_give_the_same_pulses_or_errors(tmp_path, suppressed):
    rng = np.random.default_rng(17)
    base = suppressed.read_bytes()[:int(lma.read(suppressed)["offset"][40])]
    path = tmp_path / "m.lma"
    options = dict(threshold=10.0, baseline=None)
    compared = 0
    for _ in range(150):
        path.write_bytes(mutate(rng, base))
        try:
            h = lma.header(path)
        except OSError:
            continue
        if not h["channels"] or len(h["channels"]) * max(h["nsamples"], 0) > 1 << 18:
            continue
        want, error = _collect(path, step_size=3, channels=h["channels"])
        refs = []
        for w in want:
            try:
                refs.append(find_pulses(w, h["sample_interval"], **options))
            except ValueError as e:  # a non-finite gain fails only the pulse finding
                error = e
                break
        got, got_error = _collect(path, step_size=3, pulses={c: options for c in h["channels"]})
        assert type(got_error) is type(error)
        if error is not None and "non-finite" not in str(error):
            assert str(got_error) == str(error)  # file, record and field offsets
        assert len(got) == len(refs)
        for g, ref in zip(got, refs):
            for key in ref:
                assert_same_pulses(g[key], ref[key])
            compared += 1
    assert compared > 300


@pytest.mark.parametrize("gain, first, sample", [(float("nan"), 0, 0), (float("inf"), 4, 4), (-float("inf"), -3, 3)])
def test_non_finite_values_name_file_record_channel_and_sample(lma_file, gain, first, sample):
    path = lma_file(general(header_field=94, n=3, mask=0b101, nsamples=6) + chblock() + chblock(gain=gain, baseline=3)
                    + event(1, count(1), pulse(0, [1]), count(0))
                    + event(2, count(0), count(1), pulse(first, [5, 6])))
    record = lma.header(path)["pos_begin"] + len(event(1, count(1), pulse(0, [1]), count(0)))
    with pytest.raises(ValueError, match=f"non-finite value .* at sample {sample}") as want:
        find_pulses(lma.read(path)["channel2"], 1.0, threshold=1.0)
    with pytest.raises(ValueError) as info:
        lma.find_pulses(path, {0: dict(threshold=1.0), 2: dict(threshold=1.0)})
    assert str(info.value).startswith(f"{path}: event record at byte {record}: channel 2 has a non-finite value")
    assert str(info.value).endswith(f"at sample {want.value.args[0].split()[-1]}")
    # the other channel alone is fine
    assert len(lma.find_pulses(path, {0: dict(threshold=1.0)})["channel0"]) == 2


def test_an_empty_file_gives_no_pulses(lma_file):
    path = lma_file(ONE_CHANNEL)
    got = lma.find_pulses(path, {0: dict(threshold=1.0)}, library="arrow")
    assert got.num_rows == 0 and got.schema.field("channel0").type == find_pulses(
        np.zeros((0, 4)), 1.0, 1.0).to_arrow().type
    assert len(lma.find_pulses(path, {0: dict(threshold=1.0)})["channel0"]) == 0
    assert list(lma.iterate(path, pulses={0: dict(threshold=1.0)})) == []


@pytest.mark.parametrize("pulses, kwargs, exc, match", [
    ({0: dict(threshold=0.0)}, {}, ValueError, r"pulses\[0\]: threshold must be a positive"),
    ({0: dict(threshold=1.0, delay=0)}, {}, ValueError, r"pulses\[0\]: delay must be at least 1"),
    ({0: dict(threshold=1.0, polarity="up")}, {}, ValueError, r"pulses\[0\]: polarity"),
    ({0: dict(threshold=1.0, baseline="mode")}, {}, ValueError, r"pulses\[0\]: baseline mode"),
    ({0: dict(threshold=1.0, interpolation=3)}, {}, TypeError, r"pulses\[0\]: interpolation"),
    ({0: dict(threshold=1.0, sample_interval=-1.0)}, {}, ValueError, r"pulses\[0\]: sample_interval"),
    ({0: dict(fraction=0.5)}, {}, TypeError, r"pulses\[0\]: the option 'threshold' is required"),
    ({0: dict(threshold=1.0, treshold=2)}, {}, TypeError, r"pulses\[0\]: unknown option 'treshold'"),
    ({0: dict(threshold=1.0)}, {"threads": 0}, ValueError, "threads"),
    ({"0": dict(threshold=1.0)}, {}, TypeError, "channel numbers must be integers"),
    ({0: 1.0}, {}, TypeError, r"pulses\[0\]: options must be a mapping"),
    ({}, {}, ValueError, "no channel"),
    ([0], {}, TypeError, "pulses must be a mapping"),
])
def test_bad_options_are_named_by_the_call(lma_file, pulses, kwargs, exc, match):
    path = lma_file(ONE_CHANNEL + GOOD)
    with pytest.raises(exc, match=match):
        lma.find_pulses(path, pulses, **kwargs)
    with pytest.raises(exc, match=match):
        lma.iterate(path, pulses=pulses, **kwargs)  # raised by the call, before any batch


def test_channels_of_the_file(lma_file):
    path = lma_file(ONE_CHANNEL + GOOD)
    with pytest.raises(ValueError, match=r"channel 3 is not in use \(used channels: \[0\]\)"):
        lma.find_pulses(path, {3: dict(threshold=1.0)})
    with pytest.raises(ValueError, match="not both"):
        lma.iterate(path, channels=[0], pulses={0: dict(threshold=1.0)})
    # a header's sample interval that no pulse finding takes names the file
    bad = lma_file(struct.pack("<ihhdidhdhIIh", 70, 1, 2, 0.0, 4, 0.0, 0, 0.0, 0, 1, 0, 0) + chblock() + GOOD)
    with pytest.raises(ValueError, match=f"{bad}: sample_interval must be a positive"):
        lma.find_pulses(bad, {0: dict(threshold=1.0)})
    assert len(lma.find_pulses(bad, {0: dict(threshold=1.0, sample_interval=1.0)})["channel0"]) == 2


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_a_failing_sample_far_into_a_batch_names_its_record(lma_file, threads):
    # chunks of events are decoded while the pulses of earlier ones are found
    quiet = event(0, count(1), pulse(0, [9]), count(0))
    head = general(header_field=94, n=3, mask=0b101, nsamples=6) + chblock() + chblock(gain=float("inf"))
    path = lma_file(head + quiet * 1300 + event(7, count(0), count(1), pulse(2, [5])) + quiet * 40)
    record = lma.header(path)["pos_begin"] + 1300 * len(quiet)
    with pytest.raises(ValueError, match=rf"event record at byte {record}: channel 2 has a non-finite value \(inf\) "
                                         "at sample 2"):
        lma.find_pulses(path, {0: dict(threshold=1.0), 2: dict(threshold=1.0)}, threads=threads)
    got = lma.find_pulses(path, {0: dict(threshold=1.0, baseline=None)}, threads=threads)["channel0"]
    assert len(got) == 1341


# Waveforms far longer than what a file stores: the header's nsamples is all
# that is long.  The stretches: a pulse at the start, noise, and a pulse at
# the far end of the waveform.
NEAR = [pulse(0, [1, 2, -3, -40, -90, -60, -20, -5, 2, 1]), pulse(30, [0, -2, 3, -1])]


def far_file(path, nsamples, events, baselines=False, far=True):
    """One channel of `nsamples` samples; event k's first stretch shifted by k
    when `baselines` (the median of the first samples changes per event)."""
    body = b""
    for k in range(events):
        near = [pulse(0, [k % 7, 1 + k % 5, -3, -40, -90, -60, -20, -5, 2, 1])] if baselines else NEAR[:1]
        stretches = near + NEAR[1:] + ([pulse(nsamples - 12, [0, -1, -30, -80, -50, -10, -2, 0, 1, 0])] if far else [])
        body += event(k, count(len(stretches)), *stretches)
    path.write_bytes(general(nsamples=nsamples) + chblock(gain=0.5) + body)
    return path


FAR_OPTIONS = {
    "none": dict(threshold=5.0, baseline=None),
    "median": dict(threshold=5.0, baseline="median", baseline_samples=3),
    "mean cubic": dict(threshold=5.0, baseline="mean", baseline_samples=4, interpolation="cubic", dead_time=3.0),
}


@pytest.mark.parametrize("options", FAR_OPTIONS.values(), ids=FAR_OPTIONS.keys())
def test_a_waveform_of_2_31_samples_costs_its_stored_samples(tmp_path, options):
    # a 230-byte file: a finder's memory follows the stored samples, so that
    # a limit of 1 GiB on the address space (the waveform: 16 GiB) holds
    far_file(tmp_path / "far.lma", 2**31 - 1, 2)
    far_file(tmp_path / "short.lma", 200, 2)
    code = textwrap.dedent(f"""
        import resource, sys, time
        if {not sanitized()}:  # the sanitizer runtime reserves address space beyond any limit
            resource.setrlimit(resource.RLIMIT_AS, (1 << 30, resource.RLIM_INFINITY))
        import numpy as np
        from ionarc import lma
        t = time.perf_counter()
        got = lma.find_pulses(sys.argv[1], {{0: {options!r}}}, threads=2)["channel0"]
        print(time.perf_counter() - t)
        np.save(sys.argv[2], np.stack([got.time, got.amplitude, got.width]))
        np.save(sys.argv[3], got.offsets)
    """)
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path / "far.lma"), str(tmp_path / "p.npy"),
                          str(tmp_path / "o.npy")], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert float(out.stdout) < 5.0
    time, amplitude, width = np.load(tmp_path / "p.npy")
    want = lma.find_pulses(tmp_path / "short.lma", {0: options})["channel0"]
    assert np.array_equal(np.load(tmp_path / "o.npy"), want.offsets)
    # the pulses at the start bit for bit, those at the far end moved by the
    # extra length (in float64, whose spacing there is 2**-22 samples)
    near = np.arange(len(time)) % (len(time) // 2) < len(time) // 2 - 1
    assert time[near].tobytes() == want.time[near].tobytes()
    assert np.allclose(time[~near], want.time[~near] + (2**31 - 1 - 200), rtol=0, atol=1e-5)
    assert amplitude.tobytes() == want.amplitude.tobytes()
    assert np.allclose(width, want.width, rtol=0, atol=1e-5, equal_nan=True)


def test_baselines_that_change_per_event_cost_no_refill(tmp_path):
    # 2,000 events of 2**24 samples, each with its own median baseline: a
    # buffer of the whole waveform refilled per event took minutes
    far_file(tmp_path / "far.lma", 2**24, 2000, baselines=True, far=False)
    code = textwrap.dedent("""
        import sys, time
        from ionarc import lma
        t = time.perf_counter()
        got = lma.find_pulses(sys.argv[1], {0: dict(threshold=5.0, baseline_samples=3)}, threads=1)["channel0"]
        print(time.perf_counter() - t, len(got.time))
    """)
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path / "far.lma")], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    seconds, found = out.stdout.split()
    assert float(seconds) < 3.0
    short = lma.find_pulses(far_file(tmp_path / "short.lma", 64, 2000, baselines=True, far=False),
                            {0: dict(threshold=5.0, baseline_samples=3)})["channel0"]
    assert int(found) == len(short.time) >= 2000


def test_a_byte_step_counts_the_stored_records(tmp_path):
    # waveforms of 2**26 samples (512 MiB each in float64) stored in 60 bytes
    path = far_file(tmp_path / "far.lma", 2**26, 200, far=False)
    options = {0: dict(threshold=5.0, baseline=None)}
    whole = lma.find_pulses(path, options)
    (batch,) = list(lma.iterate(path, pulses=options))  # "16 MB": every record
    assert batch["offset"].tolist() == whole["offset"].tolist()
    assert_same_pulses(batch["channel0"], whole["channel0"])
    size = lma.header(path)["pos_end"]
    record = len(event(0, count(2), *NEAR))
    batches = list(lma.iterate(path, pulses=options, step_size=f"{3 * record + 5} B"))
    assert [len(b["tag"]) for b in batches] == [3] * 66 + [2]
    for b in batches:  # the records of a batch within its bytes
        ends = np.append(b["offset"][1:], size if b is batches[-1] else b["offset"][-1] + record)
        assert ends[-1] - b["offset"][0] <= 3 * record + 5
    one = list(lma.iterate(path, pulses=options, step_size="1 B"))  # one record at least
    assert len(one) == 200 and all(len(b["tag"]) == 1 for b in one)


SPARSE_OPTIONS = {
    "none": dict(threshold=8.0, baseline=None, dead_time=30.0),
    # the unrecorded samples' signal below zero, where the CFD signal stays
    # positive: a pulse's crossing may lie across a gap
    "gap below zero": dict(threshold=4.0, baseline=-3.0, fraction=0.4),
    "gap above the threshold": dict(threshold=5.0, baseline=20.0, fraction=1.0, delay=2),
    "median over gaps": dict(threshold=8.0, baseline="median", baseline_samples=300),
    "mean, cubic, long delay": dict(threshold=8.0, baseline="mean", baseline_samples=64, delay=25,
                                    interpolation="cubic", dead_time=7.0),
    "positive": dict(threshold=3.0, baseline=None, polarity="positive", fraction=0.3, delay=5),
}


@pytest.mark.parametrize("options", SPARSE_OPTIONS.values(), ids=SPARSE_OPTIONS.keys())
@pytest.mark.parametrize("seed, n", [(0, 3000), (1, 3000), (2, 70_000), (3, 70_000)])
def test_sparse_long_waveforms_equal_find_pulses_on_the_written_out_waveforms(tmp_path, seed, n, options):
    # pulse-shaped stretches far apart (the gaps between them shortened by
    # the scan; waveforms beyond 2**16 samples always, shorter ones with a
    # baseline from the samples), some overlapping or out of order, pulses
    # cut at either end
    rng = np.random.default_rng(100 + seed)
    path = tmp_path / "sparse.lma"
    with LmaWriter(path, [LmaChannel(0, gain=0.25, baseline=int(rng.integers(-50, 50)))], n) as w:
        for tag in range(40):
            block = []
            for _ in range(int(rng.integers(0, 6))):
                length = int(rng.integers(1, 60))
                first = int(rng.choice([0, n - length, int(rng.integers(0, n - length + 1))], p=[0.1, 0.1, 0.8]))
                i = np.arange(length)
                shape = rng.uniform(20, 400) * np.exp(-0.5 * ((i - rng.uniform(0, length)) / rng.uniform(1, 6)) ** 2)
                raw = np.rint(rng.choice([-1, 1]) * shape + rng.normal(0, 8, length))
                block.append((first, np.clip(raw, -32768, 32767).astype(int)))
            w.write_event(tag, {0: block})
    want = expanded(path, options)["channel0"]
    got = lma.find_pulses(path, {0: options}, threads=1 + seed % 3)["channel0"]
    assert_same_pulses(got, want)
    assert len(want.time) > 20


@pytest.mark.parametrize("options, failure", [
    (dict(baseline=None), "a signal out of range at sample 6"),
    (dict(baseline=0.0), "a signal out of range at sample 6"),
    # a baseline of the first samples cannot be formed without them
    (dict(baseline="mean"), r"a non-finite value \(-inf\) at sample 13"),
    (dict(baseline="median", baseline_samples=14), r"a non-finite value \(-inf\) at sample 13"),
    (dict(baseline="median", baseline_samples=13), "a signal out of range at sample 6"),
], ids=["none", "fixed", "mean", "median over it", "median before it"])
def test_both_paths_report_the_first_failing_sample(lma_file, options, failure):
    # gain 1e306: raw 20 is a finite signal beyond the largest taken, raw -200 is -inf
    raw = [0] * 20
    raw[6], raw[13] = 20, -200
    path = lma_file(general(nsamples=20) + chblock(gain=1e306) + event(1, count(1), pulse(0, raw)))
    options = dict(threshold=1.0, **options)
    with pytest.raises(ValueError, match=f"waveform 0 has {failure}"):
        find_pulses(lma.read(path)["channel0"], 1.0, **options)
    for call in (lambda: lma.find_pulses(path, {0: options}), lambda: list(lma.iterate(path, pulses={0: options}))):
        with pytest.raises(ValueError, match=f"channel 0 has {failure}"):
            call()


def _edge_events(nsamples, delay):
    """Per event, the stretches {channel: [(first, samples)]} of pulses cut at
    and around the edges of their stretches: channel 0 negative pulses,
    channel 1 the same positive."""
    t = np.arange(-8, 9)
    shape = np.round(60.0 * np.exp(-0.5 * (t / 1.5) ** 2)).astype(int)  # peak at index 8

    def cut(peak, lo, hi):  # the samples peak + lo .. peak + hi - 1 of a pulse peaking at `peak`
        return (peak + lo, [int(v) for v in shape[8 + lo:8 + hi]])

    keep = delay + 2
    middle = nsamples // 2
    layouts = [
        [cut(middle, -1, 7)],                       # starts just below the arming sample
        [cut(middle, -7, 1)],                       # ends at the peak
        [cut(middle, -7, 0), cut(middle, 0, 7)],    # split at the peak, touching
        [cut(middle, -7, 0), cut(middle, 1, 7)],    # split at the peak, one sample lost
        [cut(middle, -7, 3), cut(middle + 1, -2, 7)],  # overlapping, the later one wins
        [cut(2, -2, 7), cut(nsamples - 3, -7, 3)],  # at both ends of the waveform
    ]
    # two pulses whose stretches are 1, delay, delay + 1, 2 (delay + 2) and
    # 2 (delay + 2) + 1 samples apart: the unrecorded stretch kept whole or shortened
    for gap in sorted({1, delay, delay + 1, 2 * keep, 2 * keep + 1}):
        first = cut(middle - 10, -7, 6)
        second_start = first[0] + len(first[1]) + gap
        layouts.append([first, cut(second_start + 7, -7, 7)])
    events = []
    for stretches in layouts:
        events.append({0: [(f, [-v for v in s]) for f, s in stretches], 1: stretches})
    return events


@pytest.mark.parametrize("options", OPTIONS.values(), ids=OPTIONS.keys())
@pytest.mark.parametrize("nsamples", [96, 9000])
def test_pulses_cut_at_stretch_edges_equal_find_pulses(tmp_path, options, nsamples):
    # Pulses that begin, end or are split at the edges of their stretches,
    # stretches that touch, overlap or leave gaps around the lengths the
    # stored-data path shortens, stretches at both ends of the waveform; the
    # long waveform also holds one stretch of more than 4096 samples (read in
    # several pieces by the general decoder) with pulses across sample 4096.
    path = tmp_path / "edges.lma"
    delay = options.get("delay", 3)
    events = _edge_events(nsamples, delay)
    if nsamples > 8192:
        t = np.arange(5000)
        long = np.round(50.0 * np.exp(-0.5 * ((t[:, None] - np.array([4000.0, 4095.5, 4100.0, 4990.0])) / 1.5) ** 2)
                        .sum(axis=1)).astype(int).tolist()
        events.append({0: [(100, [-v for v in long])], 1: [(100, long)]})
    with LmaWriter(path, [LmaChannel(0, gain=0.5, baseline=-4), LmaChannel(1, gain=0.5, baseline=-4)],
                   nsamples) as w:
        for tag, ev in enumerate(events):
            w.write_event(tag, ev)
    want = expanded(path, options)
    for threads in (1, 2):
        got = lma.find_pulses(path, {0: options, 1: options}, threads=threads)
        for key in want:
            assert_same_pulses(got[key], want[key])
    assert sum(len(p.time) for p in want.values()) > 0  # pulses there to be found
