"""Runs of several detectors and reaction channels, against a simulated two-detector run with known truth.

The flights of the simulation are integrated numerically (ionarc.pipeline's simulate_reactions), the signals of
both detectors simulated with jitter, losses, noise and dead time, with stray hits on both.
"""

from __future__ import annotations

import copy
import math
import os

import numpy as np
import pyarrow as pa
import pytest

from ionarc import pipeline
from ionarc.pipeline import _simulate_reactions as sim

N = 2000


@pytest.fixture(scope="module")
def simulated():
    found, truth = sim.simulate(N, seed=3)
    return found, truth


def _analyse(run, found, threads=1, parts=1):
    """Coincidence rows of the simulated events, analysed in `parts` batches."""
    hits = pipeline.hits_of_detectors(run, found, threads)
    bounds = np.linspace(0, N, parts + 1).astype(int)
    out = {r.name: [] for r in run.reactions}
    for lo, hi in zip(bounds[:-1], bounds[1:]):
        part = {}
        for dn, h in hits.items():
            a, b = int(h.offsets[lo]), int(h.offsets[hi])
            part[dn] = type(h)(h.offsets[lo:hi + 1] - a, h.t[a:b], h.x[a:b], h.y[a:b], h.flag[a:b], h.score[a:b],
                               h.capped[lo:hi])
        ev = np.arange(lo, hi)
        for k, b in pipeline.coincidences(run, "sim", ev, ev, part, ev, threads).items():
            out[k].append(b)
    return {k: pa.Table.from_batches(v, schema=pipeline.reaction_schema(run, k)) for k, v in out.items()}


@pytest.fixture(scope="module")
def analysed(simulated):
    run = pipeline.ReactionRun.from_dict(sim.description())
    return run, _analyse(run, simulated[0])


def _columns(t):
    return {k: t.column(k).to_numpy() for k in t.column_names if k != "file"}


def _matches(truth, table, k):
    """Per row: whether its particles are the true particles of its event (as sets per species)."""
    c = _columns(table)
    flat = {"ion": truth.ion_hits, "electron": truth.electron_hits}
    good = np.zeros(table.num_rows, dtype=bool)
    for i, e in enumerate(c["key"]):
        ps = truth.particles[e]
        if len(ps) != k or any(h < 0 for _, h in ps):
            continue
        true = [(flat[d][0][h], flat[d][1][h], flat[d][2][h]) for d, h in ps]
        free = list(range(k))
        for j in range(k):
            t, x, y = c[f"p{j + 1}_t"][i], c[f"p{j + 1}_x"][i], c[f"p{j + 1}_y"][i]
            hit = [q for q in free if abs(true[q][0] - t) < 2 and abs(true[q][1] - x) < 1.5
                   and abs(true[q][2] - y) < 1.5]
            if not hit:
                break
            free.remove(hit[0])
        good[i] = not free
    return c["key"], good


@pytest.mark.parametrize("name, found_min, purity_min", [("He", 0.90, 0.95), ("D2", 0.65, 0.85)])
def test_channels_are_found_and_pure(simulated, analysed, name, found_min, purity_min):
    _, truth = simulated
    run, tables = analysed
    t = tables[name]
    k = len(next(r for r in run.reactions if r.name == name).particles)
    keys, good = _matches(truth, t, k)
    wanted = {e for e in range(N) if truth.channel[e] == name and all(truth.seen[e])}
    assert len(wanted) > 50
    found = set(keys[good].tolist()) & wanted
    assert len(found) / len(wanted) >= found_min
    assert good.mean() >= purity_min


def test_energy_lines_and_anisotropy(simulated, analysed):
    _, truth = simulated
    run, tables = analysed
    he = _columns(tables["He"])
    assert abs(np.median(he["p2_energy"]) / sim.E_LINE - 1) < 0.005
    assert abs(np.median(_columns(tables["D2"])["ker"]) / sim.KER_D2 - 1) < 0.01
    # Momentum conservation of the single ionisation: centred on zero, the ion's and the electron's sums.
    for axis in ("z", "x", "y"):
        assert abs(np.median(he[f"psum_{axis}"])) < 0.02
    # The anisotropy: <P2(cos theta)> = beta / 5 about the z axis, from the electron's momentum.
    p = np.sqrt(he["p2_pz"] ** 2 + he["p2_px"] ** 2 + he["p2_py"] ** 2)
    c = he["p2_pz"] / p
    p2 = 1.5 * c * c - 0.5
    beta, err = 5 * p2.mean(), 5 * p2.std() / math.sqrt(len(p2))
    assert abs(beta - sim.BETA) < 3 * err
    # Each electron's momentum against its true one, and the ion's against minus that: the frames of both sides.
    where = {e: i for i, e in enumerate(np.flatnonzero(truth.channel == "He"))}
    rows = [i for i, e in enumerate(he["key"]) if e in where]
    true = truth.electron_momenta[[where[he["key"][i]] for i in rows]]
    for j, axis in enumerate(("pz", "px", "py")):
        assert np.median(np.abs(he[f"p2_{axis}"][rows] - true[:, j])) < 0.05
        assert np.median(np.abs(he[f"p1_{axis}"][rows] + true[:, j])) < 0.05


def _table_equal(a, b):
    assert a.schema == b.schema
    assert a.num_rows == b.num_rows
    for n in a.column_names:
        assert a.column(n).equals(b.column(n)), n


@pytest.mark.parametrize("threads, parts", [(2, 1), (4, 3), (1, 7)])
def test_rows_do_not_depend_on_threads_or_batches(simulated, threads, parts):
    run = pipeline.ReactionRun.from_dict(sim.description(r1={"choice": "random"}))
    ref = _analyse(run, simulated[0])
    got = _analyse(run, simulated[0], threads=threads, parts=parts)
    for k in ref:
        _table_equal(ref[k], got[k])


def test_random_choice_follows_the_seed(simulated):
    d = sim.description(r0={"choice": "random", "max_sum": 20.0})
    a = _analyse(pipeline.ReactionRun.from_dict(d), simulated[0])["He"]
    b = _analyse(pipeline.ReactionRun.from_dict(dict(d, seed=99)), simulated[0])["He"]
    assert a.column("key").equals(b.column("key"))
    many = _columns(a)["candidates"] > 1
    assert many.sum() > 20
    ca, cb = _columns(a), _columns(b)
    differ = (ca["p1_t"] != cb["p1_t"]) | (ca["p2_t"] != cb["p2_t"])
    assert differ[many].any() and not differ[~many].any()


def test_hits_are_shared_between_channels_unless_exclusive(simulated):
    extra = {"name": "ion", "particles": ["He+"]}
    for exclusive in (False, True):
        d = sim.description(r0={"exclusive": exclusive})
        d["reactions"].append(dict(extra))
        t = _analyse(pipeline.ReactionRun.from_dict(d), simulated[0])
        he, ion = _columns(t["He"]), _columns(t["ion"])
        used = set(zip(he["key"].tolist(), he["p1_t"].tolist()))
        shared = used & set(zip(ion["key"].tolist(), ion["p1_t"].tolist()))
        if exclusive:
            assert not shared
        else:
            assert len(shared) == len(used)


def test_table_is_flat_and_round_trips(tmp_path, analysed):
    run, tables = analysed
    t = tables["D2"]
    names = t.column_names
    assert names[:4] == ["file", "offset", "tag", "key"]
    assert {f"p{i}_{q}" for i in range(1, 5) for q in ("t", "x", "y", "pz", "px", "py", "energy", "flag")} <= set(names)
    assert {"psum", "ker", "electron_energy", "candidates"} <= set(names)
    assert all(not pa.types.is_nested(f.type) for f in t.schema)
    again = pipeline.ReactionRun.from_dict(run.to_dict())
    assert again == run


def _hostile(change):
    d = copy.deepcopy(sim.description())
    change(d)
    return d


def _set(path, value):
    def f(d):
        for k in path[:-1]:
            d = d[k]
        d[path[-1]] = value
    return f


def _from_table(source, keep=(), table=None):
    """A description from tables: the detectors lose what the table gives, but the ion side keeps `keep`."""
    gone = ("channels", "pulses") + (("delayline",) if source == "hits" else ())

    def f(d):
        d["source"] = source
        d["table"] = table or {}
        for k, det in d["detectors"].items():
            for g in gone:
                if not (k == "ion" and g in keep):
                    det.pop(g)
    return f


@pytest.mark.parametrize("change, where", [
    (_set(("reactions", 0, "particles"), ["He+", "Ne+"]), "reactions[0].particles[1]"),
    (_set(("reactions", 1, "energies"), {"H+": [0, 1]}), "reactions[1].energies.H+"),
    (_set(("detectors", "electron", "channels", "mcp"), 3), "detectors.electron.channels.mcp: LMA channel 3"),
    (_set(("magnetic_field",), 0.0), "magnetic_field"),
    (lambda d: d.pop("magnetic_field"), "magnetic_field"),
    (_set(("detectors", "electron", "regions", 0, "field"), 10.0), "detectors.electron.regions[0].field"),
    (_set(("detectors", "electron", "species"), ["e-", {"name": "He+", "mass": 4.0, "charge": 1}]),
     "detectors.electron.regions[0].field"),
    (_set(("detectors", "ion", "species", 1, "name"), "He+"), "detectors.ion.species[1].name"),
    (_set(("detectors", "ion", "channels", "x1"), {"index": 1, "offset": "late"}), "detectors.ion.channels.x1.offset"),
    (_set(("detectors", "ion", "direction"), 0), "detectors.ion.direction"),
    (_set(("detectors", "ion", "side"), 1), "detectors.ion.side"),
    (_set(("reactions", 1, "sum_of"), [1, 5]), "reactions[1].sum_of[1]"),
    (_set(("reactions", 1, "name"), "He"), "reactions[1].name"),
    (_set(("reactions", 0, "name"), "a/b"), "reactions[0].name"),
    (_set(("reactions", 0, "choice"), "best"), "reactions[0].choice"),
    (_set(("reactions",), []), "reactions"),
    # From tables: what the table gives is not described again, and the table's fields are checked.
    (_set(("table",), {}), "table: only for source"),
    (_set(("event_key",), "event"), "event_key"),
    (_from_table("pulses", keep=("pulses",)), "detectors.ion.pulses: not used with source = 'pulses'"),
    (_from_table("pulses", keep=("channels",)), "detectors.ion.channels.mcp: with source = 'pulses'"),
    (_from_table("hits", keep=("delayline",)), "detectors.ion.delayline: not used with source = 'hits'"),
    (_from_table("pulses", table={"columns": {"ion.q": "q"}}), "table: columns.ion.q: not a quantity"),
    (_from_table("hits", table={"offsets": {"ion": {"x": 1.0}}}), "table: offsets.ion.x: not a channel"),
    (_from_table("hits", table={"pulse": "pid"}), "table: pulse"),
    (_from_table("pulses", table={"time_unit": "fortnight"}), "table: time_unit"),
    (lambda d: (_from_table("pulses", table={"offsets": {"ion.x1": 0.8}})(d),
                d["detectors"]["ion"].update(channels={"x1": {"offset": 0.8}})),
     "table.offsets.ion.x1: time offset given here and in detectors.ion.channels.x1.offset"),
])
def test_hostile_descriptions_name_the_field(change, where):
    d = _hostile(change)
    d["files"] = ["/nonexistent/never-read.lma"]  # the errors come before any file is looked at
    with pytest.raises((ValueError, TypeError)) as e:
        pipeline.ReactionRun.from_dict(d)
    assert where in str(e.value)


# ------------------------------------------------------------ from LMA files


@pytest.fixture(scope="module")
def lma_run(tmp_path_factory):
    directory = tmp_path_factory.mktemp("two_detectors")
    found, truth = sim.simulate(600, seed=5, noise=0.0)
    sim.write_lma_run(str(directory), found)
    return directory, truth


def _dataset(path, name):
    """A channel's table as a dataset reads it: its parts in the order of their names, unsorted."""
    import pyarrow.dataset as ds

    return ds.dataset(os.path.join(path, f"reaction={name}"), format="parquet").to_table()


def test_command_line_writes_the_tables(lma_run, capsys):
    from ionarc.__main__ import main

    directory, truth = lma_run
    assert main(["run", str(directory / "run.toml"), "-j", "1", "-q", "--overwrite"]) == 0
    assert "coincidences He" in capsys.readouterr().out
    assert main(["run", str(directory / "run.toml"), "-q"]) == 1  # the tables exist: refused without --overwrite
    assert "exists already" in capsys.readouterr().err
    he = _dataset(str(directory / "tables"), "He")
    c = _columns(he)
    # The tags are the events' numbers in the simulation, from 1; the true He events whose particles all arrived.
    wanted = {e for e in range(600) if truth.channel[e] == "He" and all(truth.seen[e])}
    assert len(set((c["tag"] - 1).tolist()) & wanted) >= 0.9 * len(wanted)
    assert abs(np.median(c["p2_energy"]) / sim.E_LINE - 1) < 0.005
    assert set(he.column("file").to_pylist()) == {str(directory / "run_000.lma"), str(directory / "run_001.lma")}


@pytest.mark.parametrize("threads, batch_size", [(1, 1), (2, 77), (3, 50), (os.cpu_count(), 23), (2, 100_000)])
def test_lma_rows_do_not_depend_on_threads_or_batches(lma_run, tmp_path, threads, batch_size):
    """The parts of every channel, read in the order of their names, give the same rows in the same order."""
    directory, _ = lma_run
    d = pipeline.load_reactions(directory / "run.toml").to_dict()
    ref = pipeline.run_reactions(d, output=str(tmp_path / "a"), threads=1)
    got = pipeline.run_reactions(dict(d, batch_size=batch_size), output=str(tmp_path / "b"), threads=threads)
    assert ref.coincidences == got.coincidences and ref.events == got.events == 600
    for r in ("He", "D2"):
        a, b = _dataset(str(tmp_path / "a"), r), _dataset(str(tmp_path / "b"), r)
        _table_equal(a, b)
        keys = b.column("key").to_numpy()
        assert np.all(np.diff(keys) >= 0)  # run order: file by file, event by event


def test_output_is_parts_per_batch_replaced_whole(lma_run, tmp_path):
    import pyarrow.parquet as pq

    directory, _ = lma_run
    d = pipeline.load_reactions(directory / "run.toml").to_dict()
    out = tmp_path / "out"
    s = pipeline.run_reactions(dict(d, batch_size=100), output=str(out), threads=3)
    assert sorted(os.listdir(out)) == ["reaction=D2", "reaction=He"]
    names = sorted(os.listdir(out / "reaction=He"))
    # 600 events in 2 files of 300: at most 3 batches of 100 per file, one part per batch with rows of the channel
    assert set(names) <= {f"part-{f:06d}-{b:08d}.parquet" for f in range(2) for b in range(3)} and len(names) > 3
    assert sum(pq.ParquetFile(out / "reaction=He" / n).metadata.num_rows for n in names) == s.coincidences["He"]
    # read as one table by pyarrow (what pandas' read_parquet does), in the same order
    want = _dataset(str(out), "He").column("key").to_pylist()
    assert pq.read_table(out / "reaction=He").column("key").to_pylist() == want
    # run again over it with one batch per file: nothing of the old output is left
    pipeline.run_reactions(dict(d, batch_size=1000), output=str(out), threads=2)
    assert len(os.listdir(out / "reaction=He")) == 2 and not os.path.exists(str(out) + ".partial")
    # a channel that no event has: one empty part with its columns
    none = dict(d, reactions=d["reactions"] + [dict(d["reactions"][0], name="none", max_sum=1e-9)])
    s = pipeline.run_reactions(none, output=str(tmp_path / "none"), threads=2)
    empty = pq.read_table(tmp_path / "none" / "reaction=none")
    assert s.coincidences["none"] == empty.num_rows == 0
    assert empty.schema == pipeline.reaction_schema(pipeline.ReactionRun.from_dict(none), "none")
    ak = pytest.importorskip("awkward")  # and by awkward
    assert ak.from_parquet(str(tmp_path / "none" / "reaction=He"))["key"].tolist() == \
        _dataset(str(tmp_path / "none"), "He").column("key").to_pylist()


@pytest.fixture
def cut_run(lma_run, tmp_path):
    """The run's description, its two files, and a copy of the second cut within a record."""
    directory, _ = lma_run
    d = pipeline.load_reactions(directory / "run.toml").to_dict()
    first, second = pipeline.ReactionRun.from_dict(d, str(directory)).expand_files()
    cut = tmp_path / "cut.lma"
    size = os.path.getsize(second) * 2 // 3
    with open(second, "rb") as f:
        cut.write_bytes(f.read(size))
    return d, first, second, cut, size


def test_damaged_file_stops_the_run_and_writes_nothing(cut_run, tmp_path):
    """A file cut within a record while other workers analyse the batches of the file before it."""
    d, first, _, cut, _ = cut_run
    out = tmp_path / "out"
    out.mkdir()
    (out / "old").write_text("an older output")
    with pytest.raises((OSError, ValueError, IndexError), match=rf"{cut}.*(offset|byte) \d+"):
        pipeline.run_reactions(dict(d, files=[first, str(cut)], batch_size=50), output=str(out), threads=3)
    assert os.listdir(out) == ["old"] and not os.path.exists(str(out) + ".partial")


def test_damaged_file_skipped_keeps_the_rows_of_its_intact_events(cut_run, lma_run, tmp_path):
    import json
    import pathlib

    import pyarrow.compute as pc

    directory, _ = lma_run
    d, first, second, cut, size = cut_run
    whole = pipeline.run_reactions(dict(d, files=[first, second], batch_size=50), output=str(tmp_path / "whole"),
                                   threads=3)
    assert not whole.damaged
    out = tmp_path / "skipped"
    s = pipeline.run_reactions(dict(d, files=[first, str(cut)], batch_size=50, on_damage="skip"),
                               output=str(out), threads=3)
    (damage,) = s.damaged
    assert damage.file == str(cut) and 0 < damage.offset < size and damage.events_read > 0
    assert json.loads(pathlib.Path(pipeline.damage_report(str(out))).read_text()) == [damage.to_dict()]
    assert "1 damaged file skipped" in str(s)
    for r in ("He", "D2"):
        want = _dataset(str(tmp_path / "whole"), r)
        keep = pc.or_(pc.equal(want["file"], first), pc.less(want["offset"], damage.offset))
        want = want.filter(keep)
        got = _dataset(str(out), r)
        assert got.column("key").to_pylist() == want.column("key").to_pylist()
        _table_equal(got.drop_columns(["file"]), want.drop_columns(["file"]))
    # the description's field, and the same through pipeline.run's switch (as --skip-damaged gives it)
    assert pipeline.ReactionRun.from_dict(dict(d, on_damage="skip"), str(directory)).to_dict()["on_damage"] == "skip"
    with pytest.raises(ValueError, match="run description: on_damage"):
        pipeline.ReactionRun.from_dict(dict(d, on_damage="later"), str(directory))
    again = pipeline.run(dict(d, files=[first, str(cut)], batch_size=50), output=str(out), threads=2,
                         on_damage="skip", progress=False)
    assert again.damaged == s.damaged and again.coincidences == s.coincidences


def test_spark_gives_the_same_rows(spark, lma_run, tmp_path):
    """spark.run takes a description of several detectors as it is (a TOML file, a dict) to run_reactions."""
    from ionarc import spark as isp

    directory, _ = lma_run
    ref = pipeline.run_reactions(directory / "run.toml", output=str(tmp_path / "local"), threads=2)
    got = isp.run(spark, str(directory / "run.toml"), output=str(tmp_path / "spark"))
    assert isinstance(got, pipeline.ReactionSummary)
    assert got.coincidences == ref.coincidences and got.events == ref.events
    for r in ("He", "D2"):
        _table_equal(_dataset(str(tmp_path / "local"), r), _dataset(str(tmp_path / "spark"), r))
    d = pipeline.load_reactions(directory / "run.toml").to_dict()
    with pytest.raises(ValueError, match="several detectors is written by its workers"):
        isp.run(spark, d, output=str(tmp_path / "jvm"), writer="spark")
    assert not os.path.exists(tmp_path / "jvm")


# ------------------------------------------------------------ from pulse tables and hit tables


@pytest.fixture(scope="module")
def lma_rows(lma_run, tmp_path_factory):
    """The coincidence rows of the LMA run, one thread, the description's batch size."""
    directory, _ = lma_run
    out = tmp_path_factory.mktemp("lma_rows")
    pipeline.run_reactions(directory / "run.toml", output=str(out), threads=1)
    return {r: _dataset(str(out), r) for r in ("He", "D2")}


def _same_rows_but_place(ref, got):
    """Equal rows, but ``file`` and ``offset`` (the event's file and its place there)."""
    for r in ref:
        a, b = ref[r].drop_columns(["file", "offset"]), got[r].drop_columns(["file", "offset"])
        _table_equal(a, b)


@pytest.mark.parametrize("level, name, layout, threads, batch_size", [
    ("pulses", "p.parquet", "wide", 1, 10_000),
    ("pulses", "p.arrow", "long", 2, 77),
    ("pulses", "p.h5", "ragged", 3, 100_000),
    ("pulses", "p.h5", "padded", 2, 50),
    ("hits", "h.parquet", "wide", 2, 64),
    ("hits", "h.arrow", "wide", 1, 10_000),
    ("hits", "h.h5", "ragged", 2, 33),
    ("hits", "h.h5", "padded", 1, 10_000),
])
def test_tables_give_the_rows_of_the_lma_files(lma_run, lma_rows, tmp_path, level, name, layout, threads,
                                               batch_size):
    from ionarc import tables

    if name.endswith(".h5"):
        pytest.importorskip("h5py")
    directory, _ = lma_run
    d = tables.convert(directory / "run.toml", tmp_path / name, level=level, layout=layout, threads=1)
    assert d["source"] == level and d["event_key"] == "event"
    run = pipeline.ReactionRun.from_dict(d)
    assert pipeline.ReactionRun.from_dict(run.to_dict()) == run
    # The pulses enter before the channels' time offsets, which the converted description keeps.
    if level == "pulses":
        assert d["detectors"]["electron"]["channels"] == {"v2": {"offset": sim.OFFSETS["electron"]["v2"]}}
    else:
        assert "delayline" not in d["detectors"]["ion"] and "channels" not in d["detectors"]["electron"]
    got = pipeline.run_reactions(dict(d, batch_size=batch_size), output=str(tmp_path / "out"), threads=threads)
    assert got.files == 1
    _same_rows_but_place(lma_rows, {r: _dataset(str(tmp_path / "out"), r) for r in lma_rows})


def test_described_table_with_its_own_names_units_and_offsets(lma_run, lma_rows, tmp_path):
    """A facility's pulse table: its own column names (TOML's dotted keys), times in quarter-ns bins, the
    channels' offsets in the [table] rather than in the detectors; read through a TOML file and the command
    line, the same rows."""
    try:
        import tomllib
    except ModuleNotFoundError:  # Python 3.10
        import tomli as tomllib

    import pyarrow.parquet as pq

    from ionarc import tables
    from ionarc.__main__ import main
    from ionarc._internal.toml import toml_text

    directory, _ = lma_run
    d = tables.convert(directory / "run.toml", tmp_path / "p.parquet", threads=1)
    t = pq.read_table(tmp_path / "p.parquet")
    renamed, columns, offsets = {}, {}, {}
    for dn, det in d["detectors"].items():
        for c, v in det.pop("channels", {}).items():
            offsets.setdefault(dn, {})[c] = v["offset"]
    for col in t.column_names:
        if "." in col:
            dn, c = col.split(".")
            a = t.column(col).combine_chunks()  # list<double>, the times in bins of 0.25 ns (exact: a power of two)
            renamed[f"tdc_{dn}_{c}"] = pa.ListArray.from_arrays(a.offsets, pa.compute.multiply(a.values, 4.0))
            columns.setdefault(dn, {})[c] = f"tdc_{dn}_{c}"
        else:
            renamed[col] = t.column(col)
    pq.write_table(pa.table(renamed), tmp_path / "facility.parquet", row_group_size=150)
    d["files"] = ["facility.parquet"]
    d["output"] = "coincidences"
    d["table"] = {"event": "event", "tag": "tag", "time_unit": 0.25, "columns": columns, "offsets": offsets}
    text = toml_text(d)
    assert "[table.columns.ion]" in text and "[table.offsets.ion]" in text  # the nested form, as a user writes it
    assert tomllib.loads(text)["table"]["columns"]["ion"]["mcp"] == "tdc_ion_mcp"
    (tmp_path / "facility.toml").write_text(text)
    run = pipeline.load_reactions(tmp_path / "facility.toml")
    assert run.table.quantities["electron.u1"].data == "tdc_electron_u1"
    assert main(["run", str(tmp_path / "facility.toml"), "-j", "2", "-q"]) == 0
    _same_rows_but_place(lma_rows, {r: _dataset(str(tmp_path / "coincidences"), r) for r in lma_rows})


def test_hostile_table_names_the_column(lma_run, tmp_path):
    from ionarc import tables

    directory, _ = lma_run
    d = tables.convert(directory / "run.toml", tmp_path / "h.parquet", level="hits", threads=1)
    d["table"]["columns"]["electron.x"] = "nowhere"
    with pytest.raises(ValueError, match=r"h\.parquet: column 'nowhere': missing"):
        pipeline.run_reactions(d, output=str(tmp_path / "out"))
    assert not os.path.exists(tmp_path / "out" / "reaction=He" / "part-00000.parquet")
    with pytest.raises(ValueError, match="several detectors is written wide"):
        tables.convert(directory / "run.toml", tmp_path / "h2.parquet", level="hits", layout="long")
    assert not os.path.exists(tmp_path / "h2.parquet.partial")
    # Padded HDF5: each detector's datasets share its own padding, named when they do not.
    h5py = pytest.importorskip("h5py")
    d = tables.convert(directory / "run.toml", tmp_path / "h.h5", level="hits", layout="padded", threads=1)
    with h5py.File(tmp_path / "h.h5", "r") as f:
        row = int(np.flatnonzero(~np.isnan(f["electron/t"][:, 0]))[3])
    with h5py.File(tmp_path / "h.h5", "a") as f:
        f["electron/x"][row, 0] = np.nan
    with pytest.raises(ValueError, match=rf"dataset 'electron/x', row {row}, element 0: padding differs from that "
                                         r"of electron\.t \('electron/t'\)"):
        pipeline.run_reactions(d, output=str(tmp_path / "out"))


@pytest.mark.parametrize("level, name", [("pulses", "p.parquet"), ("hits", "h.arrow")])
def test_spark_from_tables_gives_the_same_rows(spark, lma_run, lma_rows, tmp_path, level, name):
    from ionarc import spark as isp
    from ionarc import tables

    directory, _ = lma_run
    d = pipeline.load_reactions(directory / "run.toml").to_dict()
    d = tables.convert(dict(d, batch_size=128), tmp_path / name, level=level, threads=1)  # several pieces
    run = pipeline.ReactionRun.from_dict(d)
    pieces = tables.pieces(run.files[0], run.table, run.batch_size)
    assert pieces > 1
    got = isp.run_reactions(spark, d, output=str(tmp_path / "spark"))
    assert got.events == 600
    assert sorted(os.listdir(tmp_path / "spark" / "reaction=He")) == [f"part-00000-{p:05d}.parquet"
                                                                      for p in range(pieces)]
    _same_rows_but_place(lma_rows, {r: _dataset(str(tmp_path / "spark"), r) for r in lma_rows})


def test_work_limit_gives_the_event_up(simulated, analysed):
    _, tables = analysed
    t = _analyse(pipeline.ReactionRun.from_dict(sim.description(r1={"max_work": 4})), simulated[0])
    assert t["D2"].num_rows == 0
    _table_equal(t["He"], tables["He"])


def test_electron_side_calibrated_from_momentum_conservation(simulated):
    d = sim.description(r0={"max_sum": 3.0, "energies": {"e-": [1.0, 15.0]}})
    d["magnetic_field"] = 5.08
    d["detectors"]["electron"]["t0"] = sim.T0 + 0.5
    d["detectors"]["electron"]["centre"] = [0.6, -0.4]
    run = pipeline.ReactionRun.from_dict(d)
    # A wide selection first, then the calibrated description's own rows with a narrower cut.
    first = pipeline.calibrate_electron_side(run, _analyse(run, simulated[0])["He"], "He", max_sum=3.0)
    c = pipeline.calibrate_electron_side(first.run, _analyse(first.run, simulated[0])["He"], "He", max_sum=0.5)
    truth = {"t0": sim.T0, "magnetic_field": sim.B_GAUSS, "centre_x": 0.0, "centre_y": 0.0}
    for k, v in truth.items():
        assert abs(c.values[k] - v) < 3 * c.errors[k] + 1e-9, (k, c.values[k], c.errors[k])
    assert c.run.detectors["electron"].spectrometer.t0 == pytest.approx(c.values["t0"])
    assert c.run.magnetic_field == pytest.approx(c.values["magnetic_field"])
    assert c.width_after <= c.width_before
    with pytest.raises(ValueError, match="one ion and one electron"):
        pipeline.calibrate_electron_side(run, _analyse(run, simulated[0])["D2"], "D2")


def test_momentum_sum_width_is_that_of_the_resolution(simulated, analysed):
    """The width of p_ion + p_e of true He coincidences against the width the detectors' resolution allows.

    The allowed width: the true hits smeared by the resolution of the simulated signals (0.05 ns jitter per
    channel: the MCP time, and the positions of the anodes' time differences), inverted and summed.
    """
    from ionarc import spectrometer

    _, truth = simulated
    run, tables = analysed
    he = tables["He"]
    keys, good = _matches(truth, he, 2)
    c = _columns(he)
    rng = np.random.default_rng(4)
    jitter = 0.05
    sigma = {"ion": (jitter, jitter / np.sqrt(2), jitter / np.sqrt(2)),  # square anode, scale 1 mm/ns
             "electron": (jitter, 0.37 * jitter * np.sqrt(2), np.sqrt(0.37 ** 2 + 4 * 0.355 ** 2) / np.sqrt(3)
                          * jitter * np.sqrt(2))}  # hexagonal: x from u, y from u and v
    total = np.zeros((int(good.sum()), 3))
    for name, species in (("ion", "He+"), ("electron", "e-")):
        side = run.detectors[name]
        flat = truth.ion_hits if name == "ion" else truth.electron_hits
        idx = np.array([dict(truth.particles[e])[name] for e in keys[good]])
        st, sx, sy = sigma[name]
        t = flat[0][idx] + rng.normal(0, st, len(idx))
        x = flat[1][idx] + rng.normal(0, sx, len(idx))
        y = flat[2][idx] + rng.normal(0, sy, len(idx))
        d = side.direction
        h = spectrometer.hypotheses(side.spectrometer, run.species_of(species)[1], t, x, y * d, threads=1)
        total += np.column_stack([np.asarray(h.pz) * d, h.px, np.asarray(h.py) * d])

    def width(v):
        v = v[np.isfinite(v)]
        return 1.4826 * np.median(np.abs(v - np.median(v)))

    for j, axis in enumerate(("z", "x", "y")):
        allowed, measured = width(total[:, j]), width(c[f"psum_{axis}"][good])
        assert measured <= 1.35 * allowed, (axis, measured, allowed)
