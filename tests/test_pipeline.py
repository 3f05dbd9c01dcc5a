"""ionarc.pipeline: the whole run against the steps called one by one, against
the simulation's truth, independent of batches and threads; bad descriptions
and damaged files; the command line."""

import dataclasses
import json
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pyarrow.compute
import pyarrow.parquet as pq
import pytest

from ionarc import columnar, delayline, lma, pipeline, pulses, spectrometer
from ionarc._internal.toml import toml_text


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    """A simulated run of 600 events in 3 files, with batches of 70 events."""
    directory = tmp_path_factory.mktemp("run")
    run, truth = pipeline.simulate(directory, 600, files=3, seed=5, strays=0.8)
    return dataclasses.replace(run, batch_size=70), truth


def _table(run, **kwargs):
    s = pipeline.run(run, progress=False, **kwargs)
    return s, pq.read_table(s.output)


def test_run_equals_the_steps_called_one_by_one(demo, tmp_path):
    run, _ = demo
    summary, got = _table(run, output=str(tmp_path / "out.parquet"), threads=2)
    names = run.expand_files()
    parts = []
    for number, name in enumerate(names):
        # Whole files at once, with the calls of the modules themselves: the
        # waveforms written out, then the discriminator on them.
        dt = lma.header(name)["sample_interval"] * 1e9
        found = lma.read(name)
        hits = delayline.reconstruct(run.detector, {
            c: pulses.find_pulses(found[f"channel{run.channels[c]}"], dt, **run.pulses[c])
            for c in run.detector_channels})
        spec, species = run.spectrometer
        hits = spectrometer.attach(hits, spec, species)
        keys = (number << pipeline.KEY_FILE_SHIFT) + np.arange(len(hits))
        c = run.combination
        best = columnar.best_combinations(hits, c.r, c.white_list, c.key_white_list, run.seed,
                                          max_sqsum=c.max_sqsum, event_ids=keys)
        parts.append(pa.table({"file": [name] * len(hits), "offset": found["offset"], "tag": found["tag"],
                               "key": keys, "nhits": pa.compute.list_value_length(hits), "best": best}))
    want = pa.concat_tables(parts)
    assert got.column("best").to_pylist() == want.column("best").to_pylist()
    for k in ("file", "offset", "tag", "key", "nhits"):
        assert got.column(k).to_pylist() == want.column(k).to_pylist()
    assert summary.events == got.num_rows == 600 and summary.files == 3
    assert got.column("ncombinations").to_pylist() == [len(b) for b in got.column("best").to_pylist()]
    assert summary.combinations == sum(got.column("ncombinations").to_pylist()) > 0
    assert summary.hits == int(np.sum(got.column("nhits")))
    assert not os.path.exists(summary.output + ".partial")


@pytest.mark.parametrize("batch_size, threads", [(1, 1), (600, 2), (23, 4), (600, os.cpu_count())])
def test_rows_do_not_depend_on_batches_or_threads(demo, tmp_path, batch_size, threads):
    run, _ = demo
    _, base = _table(run, output=str(tmp_path / "a.parquet"), threads=1)
    _, other = _table(dataclasses.replace(run, batch_size=batch_size), output=str(tmp_path / "b.parquet"),
                      threads=threads)
    assert other.equals(base)


def test_pairs_found_are_the_simulated_break_ups(demo, tmp_path):
    run, truth = demo
    _, got = _table(run, output=str(tmp_path / "out.parquet"))
    errors, found = [], 0
    for i, best in enumerate(got.column("best").to_pylist()):
        if not best:
            continue
        found += 1
        (key, _), = best[0]["as_"]
        names = key.split(",")
        p = {n: dict(hit["as_"])[n] for n, hit in zip(names, best[0]["comb"])}
        errors.append([p["H+"]["pz"] - truth.p1[i, 0], p["H+"]["px"] - truth.p1[i, 1], p["H+"]["py"] - truth.p1[i, 2],
                       p["D+"]["pz"] - truth.p2[i, 0]])
    errors = np.abs(np.array(errors))
    # Nearly every event has its pair, and most within the resolution of the
    # simulated timing jitter (0.05 ns): a few a.u. of 18 at most.
    assert found >= 0.95 * len(truth.ker)
    assert np.mean(np.all(errors < 0.5, axis=1)) > 0.85


def test_event_key_tag_and_round_trip(demo, tmp_path):
    run, _ = demo
    again = pipeline.Run.from_dict(run.to_dict())
    assert again.to_dict() == run.to_dict()
    by_tag = dataclasses.replace(run, event_key="tag")
    _, got = _table(by_tag, output=str(tmp_path / "t.parquet"))
    assert got.column("key").to_pylist() == got.column("tag").to_pylist()
    _, same = _table(by_tag, output=str(tmp_path / "t2.parquet"), threads=1)
    assert same.equals(got)


def _description(run):
    """The simulated run's description as written (pulses options common to the channels)."""
    try:
        import tomllib
    except ModuleNotFoundError:  # Python 3.10
        import tomli as tomllib
    with open(os.path.join(os.path.dirname(run.output), "run.toml"), "rb") as f:
        d = tomllib.load(f)
    d["files"] = list(run.files)
    return d


def _set(path, value):
    def change(d):
        *parents, last = path.split(".")
        for p in parents:
            d = d[int(p)] if isinstance(d, list) else d[p]
        key = int(last) if isinstance(d, list) else last
        if value is _DELETE:
            del d[key]
        else:
            d[key] = value
    return change


_DELETE = object()


def _rename(path, new):
    def change(d):
        *parents, last = path.split(".")
        for p in parents:
            d = d[int(p)] if isinstance(d, list) else d[p]
        d[new] = d.pop(last)
    return change


@pytest.mark.parametrize(
    "change, error, field",
    [
        (_set("files", _DELETE), ValueError, "files: missing"),
        (_set("files", []), TypeError, "files:"),
        (_set("frobnicate", 1), ValueError, "frobnicate: unknown field"),
        (_set("seed", -1), ValueError, "seed: must be within"),
        (_set("seed", 1.5), TypeError, "seed: expected an integer"),
        (_set("batch_size", 0), ValueError, "batch_size"),
        (_set("event_key", "time"), ValueError, "event_key: must be one of"),
        (_set("keep_hits", "yes"), TypeError, "keep_hits"),
        (_set("channels.y2", _DELETE), ValueError, "channels.y2: missing"),
        (_set("channels.z1", 7), ValueError, "channels.z1: not a channel of the detector"),
        (_set("channels.x1", 0), ValueError, "channels.x1: LMA channel 0 is also channels.mcp"),
        (_set("channels.mcp", 40), ValueError, "channels.mcp: must be within"),
        (_set("pulses.threshold", _DELETE), ValueError, "pulses.mcp.threshold: missing"),
        (_set("pulses.fraction", 1.5), ValueError, "pulses: fraction"),
        (_set("pulses.cfd", 1), ValueError, "pulses.cfd: unknown option"),
        (_set("pulses.x1", {"delay": 0}), ValueError, "pulses.x1: delay"),
        (_set("pulses.x1", {"gain": 2}), ValueError, "pulses.x1.gain: unknown option"),
        (_set("detector.mcp_radius", -1.0), ValueError, "detector: mcp_radius"),
        (_set("detector.kind", "round"), ValueError, "detector: kind"),
        (_set("spectrometer.regions", []), ValueError, "spectrometer: regions"),
        (_set("species.0.mass", 0.0), ValueError, "species[0] 'H+': mass: must be positive"),
        (_set("species", []), TypeError, "species: expected a list"),
        (_set("spectrometer", _DELETE), ValueError, "spectrometer: missing"),
        (_set("combination.r", 0), ValueError, "combination.r: must be within"),
        (_set("combination.max_sqsum", -1.0), ValueError, "combination.max_sqsum: must not be negative"),
        (_set("combination.key_white_list", "H+,D+"), TypeError, "combination.key_white_list"),
        (_set("combination.cut", 2), ValueError, "combination.cut: unknown field"),
        (_set("channels.x1", {"offset": 1.0}), ValueError, "channels.x1.index: missing"),
        (_set("channels.x1", {"index": 2, "delay": 1.0}), ValueError, "channels.x1.delay: unknown field"),
        (_set("channels.x1", {"index": 2, "offset": "late"}), TypeError, "channels.x1.offset: expected a number"),
        (_set("detector.ambiguous", "maybe"), ValueError, "detector: ambiguous"),
        # the other modules' descriptions: each place named once, a misspelt key
        # before the one it lacks, a species by its place and its name
        (_set("detector.mcp_radus", 3.0), ValueError, "detector: unknown keys ['mcp_radus']"),
        (_rename("detector.layers.x.scale", "scal"), ValueError, "detector: layers.x: unknown keys ['scal']"),
        (_set("detector.layers.y.end2_window", "wide"), TypeError, "detector: layers.y: end2_window: expected a pair"),
        (_set("detector.exact_limit", 3.5), TypeError, "detector: exact_limit: expected an integer, got 3.5"),
        (_set("spectrometer.tzero", 1.0), ValueError, "spectrometer: unknown key 'tzero'"),
        (_set("spectrometer.t0", "1"), TypeError, "spectrometer: t0: expected a number"),
        (_rename("spectrometer.regions.0.length", "lenght"), ValueError,
         "spectrometer: regions[0]: unknown key 'lenght'"),
        (_rename("species.0.mass", "mas"), ValueError, "species[0] 'H+': unknown key 'mas'"),
        (_set("species.1.name", "H+"), ValueError, "species[1]: name 'H+' appears twice"),
        (_set("species.1.name", 2), TypeError, "species[1]: name: expected a non-empty str"),
        (_set("species.1.window", "late"), TypeError, "species[1] 'D+': window: expected 2 numbers"),
        # wrong types named with their field
        (_set("files", "run_000.lma"), TypeError,
         "files: expected a list of file names or glob patterns, got the string"),
        (_set("files.0", 3), TypeError, "files[0]: expected a file name"),
        (_set("pulses.threshold", "10"), TypeError, "pulses.threshold: expected a number (signal units), got '10'"),
        (_set("pulses.polarity", True), TypeError, "pulses.polarity: expected"),
        (_set("pulses.interpolation", 3), TypeError, "pulses.interpolation: expected"),
        (_set("pulses.y2", {"dead_time": "10 ns"}), TypeError, "pulses.y2.dead_time: expected a number (ns)"),
    ],
)
def test_bad_descriptions_name_the_field(demo, change, error, field):
    d = _description(demo[0])
    change(d)
    with pytest.raises(error) as raised:
        pipeline.Run.from_dict(d)
    assert str(raised.value).startswith("run description: " + field), str(raised.value)


def test_channel_time_offsets_join_the_detector(demo):
    # [channels] x1 = {index = ..., offset = ...}: the offset becomes the
    # detector's, the description round-trips, and giving it twice is refused.
    d = _description(demo[0])
    d["channels"]["x1"] = {"index": d["channels"]["x1"], "offset": -0.656}
    d["detector"]["ambiguous"] = "drop"
    run = pipeline.Run.from_dict(d)
    assert run.detector.channel_offsets == {"x1": -0.656} and run.detector.ambiguous == "drop"
    assert run.channels["x1"] == d["channels"]["x1"]["index"]
    assert pipeline.Run.from_dict(run.to_dict()) == run
    d["detector"]["channel_offsets"] = {"x1": 0.5}
    with pytest.raises(ValueError, match="run description: channels.x1: time offset given here and in detector"):
        pipeline.Run.from_dict(d)


def test_bad_toml_and_missing_files(tmp_path, demo):
    bad = tmp_path / "bad.toml"
    bad.write_text("files = [\n")
    with pytest.raises(ValueError, match="bad.toml: not valid TOML"):
        pipeline.load(bad)
    d = _description(demo[0])
    d["files"] = [str(tmp_path / "nothing_*.lma")]
    with pytest.raises(FileNotFoundError, match="files: .*nothing_"):
        pipeline.run(d, progress=False)


def _damaged(run, tmp_path):
    """The run with its second file cut in the middle of an event record."""
    names = run.expand_files()
    data = pathlib.Path(names[1]).read_bytes()
    cut = tmp_path / "cut.lma"
    cut.write_bytes(data[: len(data) * 2 // 3])
    out = tmp_path / "damaged.parquet"
    d = run.to_dict()
    d["files"] = [names[0], str(cut)]
    d["output"] = str(out)
    return d, str(cut), out


def test_damaged_file_fails_with_its_name_and_offset(demo, tmp_path):
    d, cut, out = _damaged(demo[0], tmp_path)
    with pytest.raises((OSError, ValueError, IndexError), match=rf"{cut}.*offset \d+|{cut}.*byte \d+"):
        pipeline.run(d, progress=False)
    assert not out.exists() and not os.path.exists(str(out) + ".partial")


def _run_of(run, files, out, **changes):
    d = run.to_dict()
    d.update(files=[str(f) for f in files], output=str(out), **changes)
    return d


def _by_name(table):
    """The rows with each file named by its base name."""
    names = [os.path.basename(f) for f in table.column("file").to_pylist()]
    return table.set_column(0, "file", pa.array(names))


@pytest.mark.parametrize("where", ["record", "header"])
def test_a_damaged_file_among_busy_workers_stops_the_run_or_is_skipped(demo, tmp_path, where):
    # the middle of three files cut (in an event record: a data-acquisition
    # crash; or in its header), read by 4 threads in batches of 23 events
    run, _ = demo
    names = run.expand_files()
    data = pathlib.Path(names[1]).read_bytes()
    offsets = lma.read(names[1])["offset"]
    record = int(offsets[150]) if where == "record" else 0
    (tmp_path / "cut").mkdir()
    (tmp_path / "prefix").mkdir()
    cut = tmp_path / "cut" / os.path.basename(names[1])
    cut.write_bytes(data[: record + 29] if where == "record" else data[:60])
    files = [names[0], cut, names[2]]
    out = tmp_path / "out.parquet"
    small = dict(batch_size=23)
    with pytest.raises(OSError, match=rf"{cut}: (event record at byte {record}|header): .*at byte \d+"):
        pipeline.run(_run_of(run, files, out, **small), threads=4, progress=False)
    assert not out.exists() and not os.path.exists(str(out) + ".partial")

    summary = pipeline.run(_run_of(run, files, out, on_damage="skip", **small), threads=4, progress=False)
    prefix = tmp_path / "prefix" / cut.name  # the intact records alone
    prefix.write_bytes(data[:record] if where == "record" else b"")
    want = [names[0], prefix, names[2]] if where == "record" else [names[0], names[2]]
    ref = pipeline.run(_run_of(run, want, tmp_path / "ref.parquet", **small), threads=1, progress=False)
    got = pq.read_table(out)
    if where == "record":
        assert _by_name(got).equals(_by_name(pq.read_table(ref.output)))
    else:  # the keys keep each file's number in the run
        assert got.num_rows == ref.events == 400
        assert got.column("offset").equals(pq.read_table(ref.output).column("offset"))
    assert summary.events == got.num_rows and summary.files == 3
    (damage,) = summary.damaged
    report = json.loads(pathlib.Path(pipeline.damage_report(str(out))).read_text())
    assert report == [damage.to_dict()]
    assert damage.file == str(cut) and damage.offset == record
    if where == "record":
        assert (damage.events_read, damage.bytes_lost, damage.events_lost) == (150, 29, 1)
    else:
        assert (damage.events_read, damage.bytes_lost, damage.events_lost) == (0, 60, None)
    assert "1 damaged file skipped" in str(summary) and str(cut) in damage.error

    # the command line's switch, and a later run without damage removes the report
    toml = tmp_path / "run.toml"
    toml.write_text(toml_text(_run_of(run, files, tmp_path / "cli.parquet")))
    ok = _cli("run", str(toml), "-q", "--skip-damaged")
    assert ok.returncode == 0, ok.stderr
    assert "1 damaged file skipped" in ok.stdout
    assert json.loads(pathlib.Path(pipeline.damage_report(str(tmp_path / "cli.parquet"))).read_text()) == report
    pipeline.run(_run_of(run, [names[0]], out, on_damage="skip"), progress=False)
    assert not os.path.exists(pipeline.damage_report(str(out)))


def test_on_damage_is_checked(demo):
    with pytest.raises(ValueError, match="run description: on_damage"):
        pipeline.Run.from_dict(_run_of(demo[0], demo[0].files, "x.parquet", on_damage="ignore"))
    with pytest.raises(ValueError, match="on_damage must be one of"):
        pipeline.run(demo[0], on_damage="later", progress=False)
    assert pipeline.Run.from_dict(demo[0].to_dict()).on_damage == "error"


def _cli(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "ionarc", *args], capture_output=True, text=True, cwd=cwd,
                          timeout=300)


def test_command_line(demo, tmp_path):
    run, _ = demo
    d = run.to_dict()
    toml = tmp_path / "run.toml"
    toml.write_text(toml_text(d))
    out = tmp_path / "cli.parquet"
    ok = _cli("run", str(toml), "-o", str(out), "-q")
    assert ok.returncode == 0, ok.stderr
    assert "600 events from 3 files" in ok.stdout and "events/s" in ok.stdout
    assert pq.read_table(out).num_rows == 600

    d["combination"]["r"] = "two"
    toml.write_text(toml_text(d))
    bad = _cli("run", str(toml))
    assert bad.returncode == 1 and "combination.r" in bad.stderr and "Traceback" not in bad.stderr

    dd, cut, _ = _damaged(run, tmp_path)
    toml.write_text(toml_text(dd))
    broken = _cli("run", str(toml), "-q")
    assert broken.returncode == 1 and cut in broken.stderr and "Traceback" not in broken.stderr
    assert _cli("frobnicate").returncode == 2


def test_simulate_then_run_and_neither_overwrites_unasked(tmp_path):
    where = tmp_path / "sim"
    made = _cli("simulate", str(where), "--events", "120", "--files", "2", "--seed", "3")
    assert made.returncode == 0, made.stderr
    description = where / "run.toml"
    assert str(description) in made.stdout and "python -m ionarc run" in made.stdout
    run = pipeline.load(description)
    assert [os.path.basename(f) for f in run.files] == ["run_000.lma", "run_001.lma"] and run.seed == 3

    first = _cli("run", str(description), "-q")
    assert first.returncode == 0, first.stderr
    output = pathlib.Path(run.output)
    assert pq.read_table(output).num_rows == 120
    before = output.stat().st_mtime_ns, description.read_bytes()
    for again in (_cli("run", str(description), "-q"), _cli("simulate", str(where), "--events", "50")):
        assert again.returncode == 1 and "--overwrite" in again.stderr and "Traceback" not in again.stderr
    assert (output.stat().st_mtime_ns, description.read_bytes()) == before

    assert _cli("simulate", str(where), "--events", "50", "--overwrite").returncode == 0
    replaced = _cli("run", str(description), "-q", "--overwrite")
    assert replaced.returncode == 0, replaced.stderr
    assert pq.read_table(output).num_rows == 50


def _main(argv, capsys):
    from ionarc.__main__ import main

    try:
        code = main(argv)
    except SystemExit as e:  # argparse: --version, --help and bad command lines
        code = e.code
    out = capsys.readouterr()
    return code, out.out + out.err


@pytest.mark.parametrize("argv, code, words", [
    (["--version"], 0, "ionarc " + __import__("ionarc").__version__),
    ([], 2, "COMMAND"),
    (["frobnicate"], 2, "frobnicate"),
    (["run"], 2, "description"),
    (["run", "run.toml", "-j", "0"], 2, "--threads: must be at least 1"),
    (["run", "nothing/run.toml"], 1, "ionarc run: error: .*nothing/run.toml"),
    (["simulate", "sim", "--events", "0"], 2, "--events: must be at least 1"),
    (["simulate", "sim", "--events", "ten"], 2, "--events: expected a whole number"),
])
def test_command_line_exit_codes(argv, code, words, capsys):
    got, text = _main(argv, capsys)
    assert got == code and re.search(words, text), text


def test_run_refuses_an_existing_output_only_when_told(demo, tmp_path):
    run, _ = demo
    out = tmp_path / "kept.parquet"
    out.write_bytes(b"not replaced")
    with pytest.raises(FileExistsError, match="kept.parquet: the output exists"):
        pipeline.run(run, output=str(out), progress=False, overwrite=False)
    assert out.read_bytes() == b"not replaced"
    with pytest.raises(TypeError, match="overwrite: expected true or false"):
        pipeline.run(run, output=str(out), progress=False, overwrite="no")
    assert pipeline.run(run, output=str(out), progress=False).events == 600  # the default replaces it
    # the spectra file beside the output is an output too
    ker = {"name": "ker", "kind": "histogram", "quantities": ["ke"], "axes": [{"regular": [10, 0.0, 30.0]}]}
    with_spectra = pipeline.Run.from_dict({**run.to_dict(), "spectra": [ker]})
    fresh = str(tmp_path / "fresh.parquet")
    pathlib.Path(pipeline.spectra_path(fresh)).write_text("kept")
    with pytest.raises(FileExistsError, match="fresh.parquet.spectra"):
        pipeline.run(with_spectra, output=fresh, progress=False, overwrite=False)
    assert not os.path.exists(fresh) and pathlib.Path(pipeline.spectra_path(fresh)).read_text() == "kept"


def test_example_description_is_the_simulated_one(demo):
    example = pipeline.load(os.path.join(os.path.dirname(__file__), "..", "examples", "run.toml"))
    d, e = _description(demo[0]), example.to_dict()
    assert e["channels"] == d["channels"] and e["combination"] == d["combination"]
    assert all(e["pulses"][c] == d["pulses"] for c in example.detector_channels)
    assert example.detector == demo[0].detector
    assert [s["name"] for s in e["species"]] == [s["name"] for s in d["species"]]
    assert abs(e["spectrometer"]["t0"] - d["spectrometer"]["t0"]) < 0.05
