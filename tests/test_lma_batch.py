"""Tests of the batch reader in ionarc.lma (iterate, read, header), checked
against LmaReader event by event."""

from __future__ import annotations

import io
import os
import json
import shutil
import struct
import subprocess
import threading
from pathlib import Path

import numpy as np
import pytest

from ionarc import lma
from ionarc.lma import LmaChannel, LmaWriter
from ionarc.wavedeck import LmaReader

DATA = Path(__file__).parent / "data"


# --- helpers ----------------------------------------------------------------------


def reader_events(path):
    """LmaReader's events of a file, each with its record offset, and the
    exception that ended the iteration (None at a clean end)."""
    events, error = [], None
    with LmaReader(str(path)) as r:
        it = iter(r)
        while True:
            try:
                offset = r.pos_cur if events else r.pos_begin  # the first step seeks there
                event = next(it)
            except StopIteration:
                break
            except Exception as exc:  # noqa: BLE001 - compared below
                error = exc
                break
            events.append((offset, event))
    return events, error


def collect(*args, **kwargs):
    """Batches of iterate(), and the exception that ended it (or None)."""
    batches, error = [], None
    try:
        for batch in lma.iterate(*args, **kwargs):
            batches.append(batch)
    except (OSError, ValueError, IndexError) as exc:
        error = exc
    return batches, error


def assert_same_events(batches, path, events, channels=None, dtype=np.float64):
    """The batches of one file hold exactly LmaReader's events."""
    keys = [k for k in (events[0][1] if events else {}) if k != "tag"]
    if channels is not None:
        keys = [f"channel{c}" for c in sorted(channels)]
    got = 0
    for batch in batches:
        assert batch["file"] == str(path)
        assert list(batch) == ["file", "tag", "offset"] + keys
        n = len(batch["tag"])
        assert batch["tag"].dtype == np.int32 and batch["offset"].dtype == np.int64
        want = events[got:got + n]
        assert batch["tag"].tolist() == [e["tag"] for _, e in want]
        assert batch["offset"].tolist() == [offset for offset, _ in want]
        for key in keys:
            arr = batch[key]
            assert arr.dtype == dtype and arr.flags.c_contiguous and arr.shape[0] == n
            expected = np.array([e[key] for _, e in want], dtype=np.float64).reshape(arr.shape)
            assert arr.tobytes() == expected.astype(dtype).tobytes()  # bit for bit, -0.0 included
        got += n
    assert got == len(events)


def random_file(path, rng, events=None, odd_rate=0.0):
    """A random LMA file from the writer; returns its channel numbers."""
    numbers = sorted(rng.choice(32, size=int(rng.integers(0, 5)), replace=False).tolist())
    chans = [LmaChannel(int(c), gain=float(rng.normal(0, 3)), baseline=int(rng.integers(-32768, 32768)))
             for c in numbers]
    n = int(rng.integers(0, 40))
    count = int(rng.integers(0, 30)) if events is None else events
    with LmaWriter(path, chans, n, digitizer_channels=int(rng.integers(max(numbers, default=0) + 1, 33))) as w:
        for tag in rng.integers(-2**31, 2**31, size=count):
            pulses = {}
            for c in numbers:
                block = []
                for _ in range(int(rng.integers(0, 5))):
                    if rng.random() < odd_rate:  # anything: mostly a shape mismatch
                        first, length = int(rng.integers(-2 * n - 3, 2 * n + 3)), int(rng.integers(1, 2 * n + 3))
                    elif n > 0 and rng.random() < 0.85:  # within the row, maybe counted from its end
                        start = int(rng.integers(0, n))
                        length = int(rng.integers(1, n - start + 1))
                        first = start - n if start + length < n and rng.random() < 0.3 else start
                    else:  # one sample anywhere: spread, possibly dropped
                        first, length = int(rng.integers(-2 * n - 3, 2 * n + 3)), 1
                    block.append((first, rng.integers(-32768, 32768, size=length)))
                pulses[c] = block
            w.write_event(int(tag), pulses, horpos=float(rng.normal()), allow_invalid=True)
    return numbers


def general(header_field=70, n=1, nsamples=4, mask=1):
    return struct.pack("<ihhdidhdhIIh", header_field, n, 2, 1.0, nsamples, 0.0, 0, 0.0, 0, mask, 0, 0)


def chblock(gain=1.0, baseline=0):
    return struct.pack("<hhdhhii", 0, 0, gain, baseline, 0, 0, 0)


def pulse(first, samples, length=None):
    n = len(samples) if length is None else length
    return struct.pack(f"<ii{len(samples)}h", first, n, *samples)


def event(tag, *blocks):
    return struct.pack("<id", tag, 0.0) + b"".join(blocks)


def count(m):
    return struct.pack("<h", m)


ONE_CHANNEL = general() + chblock(gain=0.5, baseline=3)
GOOD = event(1, count(1), pulse(0, [1, 2, 3, 4])) + event(2, count(2), pulse(1, [5]), pulse(-2, [6]))


@pytest.fixture
def lma_file(tmp_path):
    counter = iter(range(10_000))

    def make(data: bytes, name=None) -> Path:
        path = tmp_path / (name or f"f{next(counter)}.lma")
        path.write_bytes(data)
        return path

    return make


# --- values, batches and files ----------------------------------------------------


@pytest.mark.parametrize("seed", range(6))
def test_batches_match_the_reader_for_every_step_size(tmp_path, seed):
    rng = np.random.default_rng(seed)
    paths = [tmp_path / f"run{k}.lma" for k in range(3)]
    for path in paths:
        random_file(path, rng)
    per_file = {str(p): reader_events(p)[0] for p in paths}
    total = sum(len(e) for e in per_file.values())
    for step in range(1, total + 2):
        batches, error = collect(paths, step_size=step)
        assert error is None
        for path in paths:
            mine = [b for b in batches if b["file"] == str(path)]
            assert all(1 <= len(b["tag"]) <= step for b in mine)
            # only the last batch of a file may be short
            assert all(len(b["tag"]) == step for b in mine[:-1])
            assert_same_events(mine, path, per_file[str(path)])
        # files in the order given, never mixed within a batch
        assert [b["file"] for b in batches] == sorted((b["file"] for b in batches), key=[str(p) for p in paths].index)


@pytest.mark.parametrize("dtype", ["float64", "float32", np.float32])
def test_channel_selection_and_float32(tmp_path, dtype):
    rng = np.random.default_rng(7)
    path = tmp_path / "run.lma"
    while len(random_file(path, rng, events=20)) < 3:
        pass
    channels = LmaReader(str(path)).channels
    events, _ = reader_events(path)
    pick = [channels[-1], channels[0]]  # any order in, ascending out
    batches, error = collect(path, step_size=6, dtype=dtype, channels=pick)
    assert error is None
    assert_same_events(batches, path, events, channels=pick, dtype=np.dtype(dtype).type)


def test_step_size_as_bytes_counts_the_output_arrays(tmp_path):
    path = tmp_path / "run.lma"
    with LmaWriter(path, [LmaChannel(0), LmaChannel(2)], nsamples=100) as w:
        for tag in range(50):
            w.write_event(tag, {0: [(0, [tag] * 10)]})
    per_event = 4 + 8 + 2 * 100 * 8
    for step, dtype, n in [("16 kB", "float64", 16_000 // per_event), ("16 kB", "float32", 16_000 // (12 + 800)),
                           ("1 B", "float64", 1), ("1.5 KiB", "float64", 1)]:
        sizes = [len(b["tag"]) for b in lma.iterate(path, step_size=step, dtype=dtype)]
        assert sizes[:-1] == [n] * (len(sizes) - 1) and sum(sizes) == 50
    # channels left out make room for more events
    sizes = [len(b["tag"]) for b in lma.iterate(path, step_size="16 kB", channels=[2])]
    assert sizes[0] == 16_000 // (12 + 800)


def test_globs_paths_and_lists(tmp_path, monkeypatch):
    for name in ("b.lma", "a.lma", "c.dat"):
        (tmp_path / name).write_bytes(ONE_CHANNEL + GOOD)
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "d.lma").write_bytes(ONE_CHANNEL + GOOD)
    monkeypatch.chdir(tmp_path)

    def files(arg):
        return [b["file"] for b in lma.iterate(arg, step_size=10)]

    assert files("*.lma") == ["a.lma", "b.lma"]
    assert files(["c.dat", Path("b.lma"), "**/*.lma"]) == ["c.dat", "b.lma", "a.lma", "b.lma", "sub/d.lma"]
    assert files((p for p in [tmp_path / "a.lma"])) == [str(tmp_path / "a.lma")]
    assert files([]) == []
    with pytest.raises(FileNotFoundError, match=r"no file matches 'x\*\.lma'"):
        lma.iterate(["a.lma", "x*.lma"])  # raised by the call, before any batch
    with pytest.raises(FileNotFoundError, match="missing.lma"):
        lma.iterate("missing.lma")  # raised by the call, before any batch is asked for


def test_arrow_batches_equal_np_batches(tmp_path):
    pa = pytest.importorskip("pyarrow")
    path = DATA / "gaps.lma"
    head = lma.header(path)
    for dtype, item in (("float64", pa.float64()), ("float32", pa.float32())):
        np_batches = list(lma.iterate(path, step_size=1, dtype=dtype, channels=[3, 0]))
        arrow_batches = list(lma.iterate(path, step_size=1, dtype=dtype, channels=[3, 0], library="arrow"))
        assert len(arrow_batches) == len(np_batches) == 2
        for nb, ab in zip(np_batches, arrow_batches):
            assert ab.schema.names == ["file", "offset", "tag", "channel0", "channel3"]
            assert ab.schema.field("file").type == pa.string()
            assert ab.schema.field("offset").type == pa.int64() and ab.schema.field("tag").type == pa.int32()
            assert ab.schema.field("channel0").type == pa.list_(item, 6)
            assert ab.column("file").to_pylist() == [str(path)]
            assert ab.column("tag").to_numpy().tolist() == nb["tag"].tolist()
            assert ab.column("offset").to_numpy().tolist() == nb["offset"].tolist()
            for key in ("channel0", "channel3"):
                flat = ab.column(key).flatten().to_numpy()
                assert flat.tobytes() == nb[key].tobytes()
            meta = {k.decode(): json.loads(v) for k, v in ab.schema.metadata.items()}
            assert meta == {k: head[k] for k in lma.ARROW_METADATA_KEYS}
    table = lma.read(path, library="arrow")
    assert table.num_rows == 2 and table.schema.field("channel2").type == pa.list_(pa.float64(), 6)


def test_nothing_and_no_samples(lma_file):
    empty = lma_file(ONE_CHANNEL)
    assert list(lma.iterate(empty)) == []
    whole = lma.read(empty, dtype="float32")
    assert whole["tag"].shape == (0,) and whole["channel0"].shape == (0, 4)
    assert whole["channel0"].dtype == np.float32
    # nsamples 0 and no channels: events with nothing but a tag
    zero = lma_file(general(nsamples=0) + chblock() + event(5, count(0)))
    (batch,) = lma.iterate(zero)
    assert batch["channel0"].shape == (1, 0) and batch["tag"].tolist() == [5]
    (batch,) = lma.iterate(DATA / "nochannels.lma", step_size="1 GB")
    assert list(batch) == ["file", "tag", "offset"] and batch["tag"].tolist() == [5, 6, 7]


def test_read_and_header(tmp_path):
    rng = np.random.default_rng(3)
    path = tmp_path / "run.lma"
    random_file(path, rng, events=25)
    events, _ = reader_events(path)
    assert_same_events([lma.read(path)], path, events)
    r = LmaReader(str(path))
    head = lma.header(str(path))
    assert head == {"file": str(path), "nchannels": r.nchannels, "nsamples": r.nsamples,
                    "sample_interval": r.sample_interval, "channels": r.channels,
                    "channel_info": r.channel_info, "pos_begin": r.pos_begin, "pos_end": r.pos_end}
    with pytest.raises(ValueError, match="one file"):
        lma.read([path, path])


def test_large_events_cross_the_read_window(tmp_path):
    # bigger than the largest read window (8 MiB), with pulses of many samples
    rng = np.random.default_rng(11)
    path = tmp_path / "big.lma"
    nsamples = 5000
    raw = rng.integers(-32768, 32768, size=(2, nsamples), dtype=np.int16)
    with LmaWriter(path, [LmaChannel(0, gain=0.25, baseline=7), LmaChannel(5)], nsamples) as w:
        for tag in range(900):
            w.write_event(tag, {0: [(0, np.roll(raw[0], tag))], 5: [(tag, raw[1][: nsamples - tag])]})
    assert path.stat().st_size > 9 << 20
    events, _ = reader_events(path)
    for step in (1, 300, 1000):
        batches, error = collect(path, step_size=step)
        assert error is None
        assert_same_events(batches, path, events)


def test_memory_of_released_batches_is_reused_cleanly(tmp_path):
    # full rows, then empty ones: a reused block must not show the old values
    path = tmp_path / "run.lma"
    with LmaWriter(path, [LmaChannel(1, gain=2.0)], nsamples=300) as w:
        for tag in range(40):
            w.write_event(tag, {1: [(0, [tag + 1] * 300)] if tag % 6 < 3 else [(tag, [5])]})
    events, _ = reader_events(path)
    addresses = set()

    def batches():
        for batch in lma.iterate(path, step_size=3):
            addresses.add(batch["channel1"].__array_interface__["data"][0])
            yield batch

    assert_same_events(batches(), path, events)  # each batch dropped after its check
    assert len(addresses) < 14  # some memory served twice


def test_threads_read_files_side_by_side(tmp_path):
    rng = np.random.default_rng(5)
    paths = []
    for k in range(2):
        paths.append(tmp_path / f"t{k}.lma")
        while not random_file(paths[-1], rng, events=200):
            pass
    results = {}

    def work(path):
        results[path] = list(lma.iterate(path, step_size=7))

    threads = [threading.Thread(target=work, args=(p,)) for p in paths]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for path in paths:
        assert_same_events(results[path], path, reader_events(path)[0])


def test_prefetch_gives_the_same_batches_and_errors(tmp_path, lma_file):
    rng = np.random.default_rng(8)
    path = tmp_path / "run.lma"
    while not random_file(path, rng, events=30):
        pass
    events, _ = reader_events(path)
    assert_same_events(lma.iterate(path, step_size=4, prefetch=True), path, events)
    damaged = lma_file(DAMAGED["samples cut"][0])
    batches, error = collect(damaged, step_size=1, prefetch=True)
    assert type(error) is OSError and len(batches) == 2
    # leaving early waits for the batch in flight and closes everything
    before = threading.active_count()
    for _ in lma.iterate([path, path], step_size=1, prefetch=True):
        break
    assert threading.active_count() == before


# --- damaged files ------------------------------------------------------------------


def damaged_cases():
    head = struct.pack("<id", 3, 0.0)
    return {
        # name: (file bytes, index of the first damaged event in the file)
        "one stray byte": (ONE_CHANNEL + GOOD + b"\x01", 2),
        "three stray bytes": (ONE_CHANNEL + GOOD + b"\x01\x02\x03", 2),
        "cut inside horpos": (ONE_CHANNEL + GOOD + struct.pack("<i", 2) + b"\0" * 3, 2),
        "count cut": (ONE_CHANNEL + GOOD + head + b"\x01", 2),
        "pair cut": (ONE_CHANNEL + GOOD + head + count(1) + struct.pack("<i", 0), 2),
        "samples cut": (ONE_CHANNEL + GOOD + head + count(1) + pulse(0, [1, 2], length=3), 2),
        "huge length": (ONE_CHANNEL + GOOD + head + count(1) + pulse(0, [1, 2, 3], length=2**31 - 1), 2),
        "second pulse missing": (ONE_CHANNEL + GOOD + head + count(2) + pulse(0, [1]), 2),
        "length zero": (ONE_CHANNEL + GOOD + head + count(1) + pulse(0, [1], length=0) + GOOD, 2),
        "length negative": (ONE_CHANNEL + GOOD + head + count(1) + pulse(0, [], length=-1) + GOOD, 2),
        "range past the row": (ONE_CHANNEL + GOOD + head + count(1) + pulse(3, [1, 2]) + GOOD, 2),
        "range before the row": (ONE_CHANNEL + head + count(1) + pulse(-10, [1, 2]) + GOOD, 0),
        "mismatch then cut": (ONE_CHANNEL + GOOD + head + count(1) + pulse(3, [1], length=2), 2),
        "negative nsamples": (general(nsamples=-1) + chblock() + GOOD, 0),
        "negative header size": (general(header_field=-100) + chblock() + GOOD, 0),
    }


DAMAGED = damaged_cases()


@pytest.mark.parametrize("step", [1, 2, 100])
@pytest.mark.parametrize("data, bad", DAMAGED.values(), ids=DAMAGED.keys())
def test_damaged_events_raise_like_the_reader(lma_file, data, bad, step):
    path = lma_file(data, "damaged.lma")
    events, reader_error = reader_events(path)
    assert reader_error is not None and len(events) == bad
    batches, error = collect([path], step_size=step)
    assert type(error) is type(reader_error)
    # the good events come first, then the error, which names file and offset
    assert_same_events(batches, path, events)
    record = LmaReader(str(path)).pos_begin + (len(GOOD) if bad == 2 else 0)
    text = str(error)
    assert text.startswith(f"{path}: event record at byte {record}: {reader_error} (at byte ")
    # earlier batches stay valid and keep their values
    assert_same_events(batches, path, events)
    with pytest.raises(type(reader_error)):
        lma.read(path)


@pytest.mark.parametrize("cut", [0, 3, 19, 44, 53, 63])
def test_damaged_headers(lma_file, cut):
    path = lma_file(ONE_CHANNEL[:cut])
    for call in (lma.header, lma.read, lambda p: list(lma.iterate(p))):
        with pytest.raises(OSError) as info:
            call(path)
        assert type(info.value) is OSError
        assert str(info.value).startswith(f"{path}: header: Fail to read a block: 0! (at byte ")


def test_not_a_regular_file(tmp_path):
    with pytest.raises(OSError, match="not a regular file"):
        lma.header(tmp_path)


def mutate(rng, data: bytes) -> bytes:
    buf = bytearray(data)
    for _ in range(int(rng.integers(1, 6))):
        op = rng.random()
        pos = int(rng.integers(0, len(buf) + 1))
        if op < 0.5 and buf:
            buf[min(pos, len(buf) - 1)] = int(rng.integers(0, 256))
        elif op < 0.7:
            del buf[pos:pos + int(rng.integers(1, 9))]
        elif op < 0.85:
            buf[pos:pos] = rng.bytes(int(rng.integers(1, 9)))
        else:
            value = int(rng.choice([0, -1, 2**31 - 1, -2**31, 2**16, -2**15]))
            buf[pos:pos + 4] = struct.pack("<i", value)
    return bytes(buf)


def test_mutated_files_end_like_the_reader(tmp_path):
    rng = np.random.default_rng(99)
    base = (DATA / "gaps.lma").read_bytes()
    path = tmp_path / "fuzz.lma"
    checked = 0
    for trial in range(300):
        path.write_bytes(rng.bytes(int(rng.integers(0, 200))) if trial % 5 == 0 else mutate(rng, base))
        try:
            r = LmaReader(str(path))
        except OSError:
            with pytest.raises(OSError):
                lma.header(path)
            continue
        if r.nchannels * max(r.nsamples, 0) > 1 << 20:
            continue  # a legitimately huge event matrix: not what this test is about
        events, reader_error = reader_events(path)
        for step in (1, 3):
            batches, error = collect(path, step_size=step)
            assert type(error) is type(reader_error)
            assert_same_events(batches, path, events)
        checked += 1
    assert checked > 100


# --- progress and arguments -------------------------------------------------------------


def test_progress_bar(lma_file, capsys):
    path = lma_file(ONE_CHANNEL + GOOD * 10)
    size = path.stat().st_size
    out = io.StringIO()
    options = {"file": out, "mininterval": 0, "unit_scale": False}
    batches = list(lma.iterate([path, path], step_size=3, progress=options))
    assert len(batches) == 14
    states = [line.split("|")[-1] for line in out.getvalue().split("\r") if "|" in line]
    assert states[-1].startswith(f" {2 * size}/{2 * size} ")
    # off by default, and silent when asked for without a terminal
    list(lma.iterate(path, step_size=3))
    list(lma.iterate(path, step_size=3, progress=True))
    assert capsys.readouterr().err == ""
    list(lma.iterate(path, step_size=3, progress="always"))
    assert "100%" in capsys.readouterr().err


@pytest.mark.parametrize(
    "kwargs, exc",
    [
        ({"step_size": 0}, ValueError),
        ({"step_size": "10 parsecs"}, ValueError),
        ({"step_size": "MB"}, ValueError),
        ({"step_size": 1.5}, TypeError),
        ({"step_size": True}, TypeError),
        ({"library": "pandas"}, ValueError),
        ({"dtype": "int16"}, ValueError),
        ({"channels": 0}, TypeError),
        ({"progress": "sometimes"}, ValueError),
    ],
)
def test_argument_errors_are_raised_by_the_call(kwargs, exc):
    with pytest.raises(exc):
        lma.iterate(DATA / "gaps.lma", **kwargs)


def test_channel_not_in_use():
    with pytest.raises(ValueError, match=r"gaps.lma: channel 1 is not in use \(used channels: \[0, 2, 3\]\)"):
        list(lma.iterate(DATA / "gaps.lma", channels=[0, 1]))
    with pytest.raises(TypeError):
        lma.iterate(b"gaps.lma")


# --- the decoding rules without Python ----------------------------------------------------


ROOT = Path(__file__).resolve().parents[1]


@pytest.mark.skipif(shutil.which("g++") is None, reason="needs g++")
def test_rules_over_bytes_in_memory_end_like_the_reader(tmp_path):
    """The span entry points (what a fuzzer calls) and the batch reader's
    C++ core, built with sanitizers, agree with LmaReader on damaged files."""
    exe = tmp_path / "lma_format_test"
    flags = ["-fsanitize=address,undefined,float-cast-overflow,float-divide-by-zero", "-fno-sanitize-recover=all", "-g",
             "-O1"]
    subprocess.run(["g++", "-std=c++17", "-Wall", "-Wextra", "-Werror", *flags, "-I", str(ROOT / "src/native"),
                    str(ROOT / "tests/cpp/lma_format_test.cpp"), str(ROOT / "src/native/lma/lma_format.cpp"),
                    str(ROOT / "src/native/lma/lma_batch.cpp"), "-o", str(exe)], check=True)
    rng = np.random.default_rng(17)
    base = (DATA / "gaps.lma").read_bytes()
    paths = []
    for trial in range(200):
        paths.append(tmp_path / f"m{trial}.lma")
        paths[-1].write_bytes(rng.bytes(int(rng.integers(0, 120))) if trial % 5 == 0 else mutate(rng, base))
    paths += [DATA / "gaps.lma", DATA / "nochannels.lma"]
    proc = subprocess.run([str(exe), *map(str, paths)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-4000:]
    lines = proc.stdout.splitlines()
    assert len(lines) == len(paths)
    for path, line in zip(paths, lines):
        kind, _, rest = line.partition(" ")
        if kind == "header":
            with pytest.raises(OSError) as info:
                LmaReader(str(path))
            assert rest == f"OSError {info.value}"
        elif kind == "events":
            events, error = reader_events(path)
            want = [str(len(events))] + [str(e["tag"]) for _, e in events]
            if error is not None:
                want += [type(error).__name__, str(error)]
            assert rest == " ".join(want)


# --- files that change while they are read --------------------------------------------


def cut_file(lma_file):
    """Ten events; the offset of each, and the bytes up to the middle of the
    sixth event's samples."""
    path = lma_file(ONE_CHANNEL + GOOD * 5)
    events, _ = reader_events(path)
    offsets = [offset for offset, _ in events]
    return path, offsets, offsets[5] + 14


def test_a_file_cut_between_batches_ends_where_it_is_cut(lma_file):
    path, offsets, cut = cut_file(lma_file)
    it = lma.iterate(path, step_size=2)
    first = next(it)  # the whole file is in the read window now
    os.truncate(path, cut)
    events, reader_error = reader_events(path)
    assert len(events) == 5
    batches, error = [first], None
    try:
        batches.extend(it)
    except OSError as exc:
        error = exc
    assert_same_events(batches, path, events)
    assert type(error) is type(reader_error)
    assert str(error).startswith(f"{path}: event record at byte {offsets[5]}: {reader_error} (at byte ")
    # cut at a record boundary: a clean end
    path, offsets, _ = cut_file(lma_file)
    it = lma.iterate(path, step_size=2)
    first = next(it)
    os.truncate(path, offsets[7])
    assert_same_events([first, *it], path, reader_events(path)[0])


@pytest.mark.skipif(shutil.which("g++") is None, reason="needs g++")
@pytest.mark.parametrize("cut_in", [0, 5, 9])
def test_a_file_cut_between_plan_and_fill_keeps_the_intact_events(tmp_path, lma_file, cut_in):
    """The cut falls while a batch is decoded (after its events were counted):
    the events before it are kept, and the error names the record it damaged."""
    exe = tmp_path / "lma_batch_cut_test"
    flags = ["-fsanitize=address,undefined,float-cast-overflow,float-divide-by-zero", "-fno-sanitize-recover=all", "-g",
             "-O1"]
    subprocess.run(["g++", "-std=c++17", "-Wall", "-Wextra", "-Werror", *flags, "-I", str(ROOT / "src/native"),
                    str(ROOT / "tests/cpp/lma_batch_cut_test.cpp"), str(ROOT / "src/native/lma/lma_format.cpp"),
                    str(ROOT / "src/native/lma/lma_batch.cpp"), "-o", str(exe)], check=True)
    path, offsets, _ = cut_file(lma_file)
    cut = offsets[cut_in] + 14
    proc = subprocess.run([str(exe), str(path), str(cut)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr[-2000:]
    filled, damage = proc.stdout.splitlines()
    events, reader_error = reader_events(path)
    assert filled == " ".join(["filled", str(cut_in), *map(str, offsets[:cut_in]), "position", str(offsets[cut_in])])
    assert damage.startswith(f"damage {offsets[cut_in]} {reader_error} (at byte ")


@pytest.mark.parametrize("step_size", [2**62, 2**63, 10**30, "1e30 TB", "1e400 B", "8e18 B"])
def test_step_sizes_beyond_any_file(lma_file, step_size):
    path = lma_file(ONE_CHANNEL + GOOD * 5)
    batches = list(lma.iterate(path, step_size=step_size))
    assert len(batches) == 1
    assert_same_events(batches, path, reader_events(path)[0])
