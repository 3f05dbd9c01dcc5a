"""Runs from pulse and hit tables: the same rows as from the LMA files, a facility's HDF5 file, hostile tables."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from ionarc import pipeline, tables
from ionarc._internal.toml import toml_text

try:
    import h5py
except ModuleNotFoundError:  # the hdf5 extra is not installed: its cases skip
    h5py = None

FACILITY = Path(__file__).resolve().parents[2] / "shared" / "data" / "facility" / "flash_hextof_run43878.h5"
DLD = "uncategorised/FLASH.EXP/HEXTOF.DAQ/DLD1"
CHANNELS = ("mcp", "x1", "x2", "y1", "y2")
FORMS = [("parquet", "wide", ".parquet"), ("arrow", "wide", ".arrow"), ("hdf5", "ragged", ".h5"),
         ("hdf5", "padded", ".h5")]


def _need(fmt):
    if fmt == "hdf5" and h5py is None:
        pytest.skip("HDF5 tables need h5py (the hdf5 extra)")


def _without_place(t):
    return t.drop(["file", "offset"])


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    """A small simulated run (two LMA files), its output rows and its hits."""
    d = tmp_path_factory.mktemp("demo")
    run, _ = pipeline.simulate(d, 1500, files=2, seed=3, strays=1.0, threads=2)
    run = pipeline.Run.from_dict(dict(run.to_dict(), batch_size=400))
    rows = pa.Table.from_batches(list(pipeline.batches(run, threads=2)))
    return run, rows, d


def _table_run(run, source, files, table, **extra):
    d = run.to_dict()
    for k in ("channels", "pulses") + (("detector",) if source == "hits" else ()):
        d.pop(k)
    d.update(source=source, files=[os.fspath(f) for f in files], table=table, event_key="event", **extra)
    return pipeline.Run.from_dict(d)


@pytest.mark.parametrize("fmt,layout,ext", FORMS)
def test_pulse_tables_give_the_rows_of_the_lma_run(demo, tmp_path, fmt, layout, ext):
    _need(fmt)
    run, rows, _ = demo
    path = tmp_path / f"pulses{ext}"
    table = tables.write(path, pipeline.batches(run, level="pulses", threads=2), format=fmt, layout=layout)
    out = tmp_path / "out.parquet"
    summary = pipeline.run(_table_run(run, "pulses", [path], table), output=os.fspath(out), threads=2,
                           progress=False)
    got = pq.read_table(out)
    assert summary.events == rows.num_rows
    assert _without_place(got).equals(_without_place(rows))
    assert set(got.column("file").to_pylist()) == {os.fspath(path)}


@pytest.mark.parametrize("fmt,layout,ext", [("parquet", "wide", ".parquet"), ("arrow", "long", ".arrow"),
                                            ("hdf5", "ragged", ".h5"), ("hdf5", "padded", ".h5")])
def test_hit_tables_give_the_momenta_and_combinations_of_the_lma_run(demo, tmp_path, fmt, layout, ext):
    _need(fmt)
    run, rows, _ = demo
    path = tmp_path / f"hits{ext}"
    table = tables.write(path, pipeline.batches(run, level="hits", threads=2), format=fmt, layout=layout)
    r = _table_run(run, "hits", [path], table, keep_hits=True)
    got = pa.Table.from_batches(list(pipeline.batches(r, threads=2)))
    ref = pa.Table.from_batches(list(pipeline.batches(pipeline.Run.from_dict(dict(run.to_dict(), keep_hits=True)),
                                                      threads=2)))
    if layout == "long":  # events without hits have no row in a long table
        ref = ref.filter(pa.compute.greater(ref.column("nhits"), 0))
    assert _without_place(got).equals(_without_place(ref))


def test_long_pulse_table_with_tdc_bins_and_channel_offsets(tmp_path):
    # Two events; channel numbers, times in 25 ps bins; x1 is cabled 3 ns late.
    path = tmp_path / "long.parquet"
    pq.write_table(pa.table({"ev": pa.array([7, 7, 7, 9, 9], pa.int64()),
                             "ch": pa.array([0, 1, 1, 1, 0], pa.int16()),
                             "bin": pa.array([400, 120, 200, 80, 40], pa.int32())}), path, row_group_size=2)
    t = tables.Table.from_dict({"layout": "long", "event": "ev", "channel": "ch", "time": "bin", "time_unit": 0.025,
                                "columns": {"mcp": "0", "x1": "1"}, "offsets": {"x1": -3.0}}, "pulses", ("mcp", "x1"))
    b = pa.Table.from_batches(list(tables.read(path, t, batch_size=2)))  # event 7 spans the row groups
    assert b.column("event").to_pylist() == [7, 9]
    assert b.column("offset").to_pylist() == [0, 3]
    assert b.column("mcp").to_pylist() == [[10.0], [1.0]]
    assert b.column("x1").to_pylist() == [[0.0, 2.0], [-1.0]]


def test_pieces_read_apart_give_the_whole_file(demo, tmp_path):
    _need("hdf5")
    run, _, _ = demo
    path = tmp_path / "p.h5"
    table = tables.Table.from_dict(tables.write(path, pipeline.batches(run, level="pulses")), "pulses", CHANNELS)
    whole = pa.Table.from_batches(list(tables.read(path, table, batch_size=100)))
    n = tables.pieces(path, table, 100)
    parts = [b for i in range(n) for b in tables.read(path, table, batch_size=100, pieces=[i])]
    assert pa.Table.from_batches(parts).equals(whole)
    pq_path = tmp_path / "p.parquet"
    table = tables.Table.from_dict(tables.write(pq_path, pipeline.batches(run, level="pulses")), "pulses", CHANNELS)
    assert tables.pieces(pq_path, table) == len(list(pipeline.batches(run, level="pulses")))


def _plain_facility_hits():
    """Per (train, pulse) the hits, from h5py and numpy alone: rows 0 y, 1 x, 2 pulse id, 3 time of flight."""
    with h5py.File(FACILITY, "r") as f:
        v = f[f"{DLD}/value"][...]
        trains = f[f"{DLD}/index"][...]
    out = {}
    for i, train in enumerate(trains):
        keep = ~np.isnan(v[i, 3])
        y, x, pid, t = (v[i, r][keep] for r in range(4))
        for p in np.unique(pid):
            m = pid == p
            out[(int(train), int(p))] = (t[m], x[m], y[m])
    return out


@pytest.mark.skipif(not FACILITY.exists(), reason=f"the facility file is not at {FACILITY} (../shared/data)")
def test_facility_file_through_a_run_description(tmp_path):
    _need("hdf5")
    step = 0.020576  # ns per time-of-flight step
    desc = {
        "source": "hits", "files": [os.fspath(FACILITY)], "output": os.fspath(tmp_path / "out.parquet"),
        "event_key": "event", "keep_hits": True, "batch_size": 7,
        "table": {"format": "hdf5", "layout": "padded", "event": f"{DLD}/index", "time_unit": step,
                  "pulse": {"data": f"{DLD}/value", "row": 2},
                  "columns": {"y": {"data": f"{DLD}/value", "row": 0}, "x": {"data": f"{DLD}/value", "row": 1},
                              "t": {"data": f"{DLD}/value", "row": 3}}},
    }
    got = pa.Table.from_batches(list(pipeline.batches(pipeline.Run.from_dict(desc), level="hits")))
    plain = _plain_facility_hits()
    keys = got.column("key").to_numpy()
    assert sorted((int(k) >> 16, int(k) & 0xFFFF) for k in keys) == sorted(plain)
    assert len(set(keys.tolist())) == len(keys)
    for k, hits in zip(keys, got.column("hits").to_pylist()):
        t, x, y = plain[(int(k) >> 16, int(k) & 0xFFFF)]
        assert [h["x"] for h in hits] == x.astype(np.float64).tolist()
        assert [h["y"] for h in hits] == y.astype(np.float64).tolist()
        np.testing.assert_array_equal([h["t"] for h in hits], t.astype(np.float64) * step)
    assert sum(len(v[0]) for v in plain.values()) == pa.compute.sum(pa.compute.list_value_length(
        got.column("hits"))).as_py()


# ------------------------------------------------------------ hostile tables


def _h5(path, **datasets):
    _need("hdf5")
    with h5py.File(path, "w") as f:
        for k, v in datasets.items():
            f[k] = v
    return path


RAGGED = {"format": "hdf5", "layout": "ragged", "columns": {c: {"data": f"{c}/t", "first": f"{c}/first",
                                                                "count": f"{c}/count"} for c in ("mcp", "x1")}}


def _ragged(path, mcp=(np.array([1.0, 2.0, 3.0]), [0, 2], [2, 1]), x1=None):
    x1 = x1 or (np.array([1.5]), [0, 1], [1, 0])
    return _h5(path, **{f"{c}/{k}": np.asarray(v) for c, vals in (("mcp", mcp), ("x1", x1))
                        for k, v in zip(("t", "first", "count"), vals)})


def _wide(path, mcp, x1=((0.5,), ())):
    pq.write_table(pa.table({"event": pa.array(range(len(mcp)), pa.int64()), "mcp": mcp, "x1": list(x1)}), path)
    return path


HOSTILE = [
    # (name, make(path) -> file, description, error, message fragment)
    ("unsorted", lambda p: _wide(p, [[1.0, 3.0, 2.0], []]), {}, ValueError, "column 'mcp', row 0: time 2.0"),
    ("nan", lambda p: _wide(p, [[1.0], [np.nan]]), {}, ValueError, "column 'mcp', row 1: value nan"),
    ("inf", lambda p: _ragged(p, mcp=(np.array([1.0, np.inf, 3.0]), [0, 2], [2, 1])), RAGGED, ValueError,
     "dataset '/mcp/t', element 1 (event row 0): value inf"),
    ("negative count", lambda p: _ragged(p, mcp=(np.array([1.0, 2.0, 3.0]), [0, 2], [2, -1])), RAGGED, ValueError,
     "dataset '/mcp/count', row 1: negative count -1"),
    ("beyond the data", lambda p: _ragged(p, mcp=(np.array([1.0, 2.0, 3.0]), [0, 2], [2, 2])), RAGGED, ValueError,
     "dataset '/mcp/first', row 1: first 2 + count 2 = 4 is beyond the 3 values"),
    ("overlap", lambda p: _ragged(p, mcp=(np.array([1.0, 2.0, 3.0]), [0, 1], [2, 2])), RAGGED, ValueError,
     "dataset '/mcp/first', row 1: range [1, 3) overlaps"),
    ("missing channel", lambda p: pq.write_table(pa.table({"mcp": [[1.0]]}), p), {}, ValueError,
     "column 'x1': missing"),
    ("extra channel", lambda p: pq.write_table(pa.table({"event": [1, 1], "channel": ["mcp", "z9"],
                                                         "time": [1.0, 2.0]}), p), {"layout": "long"}, ValueError,
     "column 'channel', row 1: channel 'z9' is not one of the table's"),
    ("string times", lambda p: pq.write_table(pa.table({"mcp": [["1"]], "x1": [[1.0]]}), p), {}, TypeError,
     "column 'mcp': expected a list of numbers"),
    ("float events", lambda p: pq.write_table(pa.table({"event": [1.5], "mcp": [[1.0]], "x1": [[1.0]]}), p), {},
     TypeError, "column 'event': expected integers"),
    ("long out of order", lambda p: pq.write_table(pa.table({"event": [2, 1], "channel": ["mcp", "x1"],
                                                             "time": [1.0, 2.0]}), p), {"layout": "long"},
     ValueError, "column 'event', row 1: event 1 after event 2"),
    ("padding inside", lambda p: _h5(p, mcp=np.array([[1.0, np.nan, 2.0]]), x1=np.array([[1.0, np.nan, np.nan]])),
     {"format": "hdf5", "layout": "padded"}, ValueError, "dataset 'mcp', row 0, element 1: a value after the NaN"),
]


@pytest.mark.parametrize("name,make,desc,error,message", HOSTILE, ids=[c[0] for c in HOSTILE])
def test_hostile_tables_name_file_place_and_row(tmp_path, name, make, desc, error, message):
    path = tmp_path / ("t.h5" if desc.get("format") == "hdf5" else "t.parquet")
    make(path)
    t = tables.Table.from_dict(desc, "pulses", ("mcp", "x1"))
    with pytest.raises(error) as e:
        list(tables.read(path, t))
    assert str(e.value).startswith(f"{path}: ")
    assert message in str(e.value)


def test_unsorted_times_sorted_where_asked(tmp_path):
    path = _wide(tmp_path / "t.parquet", [[1.0, 3.0, 2.0], [5.0]])
    t = tables.Table.from_dict({"sort": True}, "pulses", ("mcp", "x1"))
    (b,) = list(tables.read(path, t))
    assert b.column("mcp").to_pylist() == [[1.0, 2.0, 3.0], [5.0]]


@pytest.mark.parametrize("ext,cut", [(".parquet", 0.6), (".arrow", 0.6), (".h5", 0.5)])
def test_file_cut_short(demo, tmp_path, ext, cut):
    _need("hdf5" if ext == ".h5" else ext)
    run, _, _ = demo
    path = tmp_path / f"p{ext}"
    table = tables.Table.from_dict(tables.write(path, pipeline.batches(run, level="pulses")), "pulses", CHANNELS)
    data = path.read_bytes()
    path.write_bytes(data[: int(len(data) * cut)])
    with pytest.raises(ValueError, match=f"^{path}: "):
        list(tables.read(path, table))


@pytest.mark.parametrize("change,message", [
    ({"source": "tdc"}, "source: must be one of"),
    ({"table": {"layot": "wide"}}, "table: layot: unknown field"),
    ({"table": {"columns": {"z1": "a"}}}, "table: columns.z1: not a quantity"),
    ({"table": {"time_unit": "ms"}}, "table: time_unit: expected a number"),
    ({"table": {"time_unit": -1.0}}, "table: time_unit: must be positive"),
    ({"table": {"format": "hdf5", "layout": "wide"}}, "table: layout: must be one of 'ragged', 'padded'"),
    ({"channels": {"mcp": 0}}, "channels: not used with source = 'pulses'"),
    ({"event_key": "row"}, "event_key: must be one of"),
])
def test_bad_table_descriptions(demo, change, message):
    run, _, _ = demo
    d = run.to_dict()
    for k in ("channels", "pulses"):
        d.pop(k)
    d.update(source="pulses", table={})
    d.update(change)
    with pytest.raises((ValueError, TypeError), match=f"^run description: {message}"):
        pipeline.Run.from_dict(d)


def test_description_round_trip_and_command_line(demo, tmp_path):
    run, rows, _ = demo
    path = tmp_path / "pulses.arrow"
    r = _table_run(run, "pulses", [path], tables.write(path, pipeline.batches(run, level="pulses")))
    assert pipeline.Run.from_dict(r.to_dict()) == r
    toml = tmp_path / "run.toml"
    toml.write_text(toml_text(run.to_dict()))
    cli = [sys.executable, "-m", "ionarc"]
    p = subprocess.run(cli + ["convert", os.fspath(toml), os.fspath(path), "--layout", "long", "-j", "2"],
                       capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    out = tmp_path / "cli.parquet"
    p = subprocess.run(cli + ["run", os.fspath(tmp_path / "pulses.toml"), "-o", os.fspath(out), "-q", "-j", "2"],
                       capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    got = pq.read_table(out)
    assert set(got.column("file").to_pylist()) == {os.fspath(path)}
    assert _without_place(got).equals(_without_place(rows))  # every demo event has pulses: all are in the long table
    p = subprocess.run(cli + ["convert", os.fspath(toml), os.fspath(tmp_path / "p.h5"), "--layout", "wide"],
                       capture_output=True, text=True)
    assert p.returncode == 1 and "ionarc convert: error: " in p.stderr and "layouts ragged, padded" in p.stderr


def test_spark_run_from_pulse_tables(demo, tmp_path, spark):
    from ionarc import spark as isp

    run, rows, _ = demo
    files = []
    for i in range(2):  # one table per LMA file, several row groups each
        path = tmp_path / f"pulses_{i}.parquet"
        name = run.expand_files()[i]
        table = tables.write(path, pipeline.batches(run, [name], file_numbers=[i], level="pulses"))
        files.append(path)
    r = _table_run(run, "pulses", files, table)
    out = tmp_path / "spark_out"
    isp.run(spark, json.loads(json.dumps(r.to_dict())), output=os.fspath(out))
    # A task per row group: 750 events per file in batches of 400.
    assert len(list(out.glob("part-*.parquet"))) == 4 == sum(tables.pieces(f, r.table) for f in files)
    ref = _without_place(rows.sort_by([("key", "ascending")]))
    assert _without_place(pq.read_table(out).sort_by([("key", "ascending")])).equals(ref)
    text = json.dumps(r.to_dict())
    isp.register(spark)
    df = spark.read.format("lma").option("description", text).option("output", "combinations").load()
    assert df.rdd.getNumPartitions() == 4
    got = pa.Table.from_pylist([x.asDict(recursive=True) for x in df.collect()])
    assert sorted(got.column("key").to_pylist()) == ref.column("key").to_pylist()


def test_simulated_tdc_run_finds_the_simulated_break_ups(tmp_path):
    run, truth = pipeline.simulate(tmp_path, 2000, files=2, seed=5, source="pulses", tdc_bin=0.025)
    assert run.source == "pulses" and run.table.time_unit == 0.025
    assert pq.read_table(run.files[0]).schema.field("mcp").type == pa.list_(pa.int64())
    rows = pq.read_table(pipeline.run(run, threads=2, progress=False).output)
    keys = rows.column("key").to_numpy()
    assert np.array_equal(keys & ((1 << pipeline.KEY_FILE_SHIFT) - 1),
                          np.r_[np.arange(1000), np.arange(1000)])  # each file's rows, in order
    ker = np.array([b[0]["as_"][0][1]["ke"] if b else np.nan for b in rows.column("best").to_pylist()])
    found = np.isfinite(ker)
    assert found.mean() > 0.9
    assert np.mean(np.abs(ker[found] / truth.ker[found] - 1) < 0.05) > 0.95


@pytest.mark.parametrize("layout,message", [("padded", "rows of 1,073,741,824 values are more than one batch"),
                                            ("ragged", "549,755,813,888 values in one batch")])
def test_hdf5_declaring_more_than_it_stores_is_not_read(tmp_path, layout, message):
    _need("hdf5")
    path = tmp_path / "huge.h5"
    with h5py.File(path, "w") as f:  # datasets of terabytes that store nothing
        f.create_dataset("mcp", shape=(10, 1 << 30), dtype="f8", chunks=(1, 1 << 16))
        f.create_dataset("x1", shape=(10, 4), dtype="f8")
        f.create_dataset("t", shape=(1 << 40,), dtype="f8", chunks=(1 << 16,))
        f["first"], f["count"] = np.array([0], np.int64), np.array([1 << 39], np.int64)
    desc = {"format": "hdf5", "layout": layout}
    if layout == "ragged":
        desc.update(first="first", count="count", columns={"mcp": "t", "x1": "t"})
    with pytest.raises(ValueError, match=message):
        list(tables.read(path, tables.Table.from_dict(desc, "pulses", ("mcp", "x1"))))


def test_ragged_index_per_train_and_pulse(tmp_path):
    _need("hdf5")
    # 2 trains of 3 pulses; t, x, y as the rows of one (3, n) dataset, one index for all three.
    hits = {(0, 0): [(10.0, 1.0, 2.0)], (0, 2): [(11.0, 3.0, 4.0), (12.0, 5.0, 6.0)], (1, 1): [(13.0, 7.0, 8.0)]}
    first = np.zeros((2, 3), np.uint32)
    count = np.zeros((2, 3), np.uint32)
    values = []
    for (train, pulse), hs in hits.items():
        first[train, pulse], count[train, pulse] = len(values), len(hs)
        values += hs
    path = _h5(tmp_path / "trains.h5", **{"hits/txy": np.array(values).T, "hits/first": first, "hits/count": count,
                                         "trains": np.array([1000, 1001], np.uint64)})
    t = tables.Table.from_dict({"format": "hdf5", "first": "hits/first", "count": "hits/count", "event": "trains",
                                "columns": {q: {"data": "hits/txy", "row": i} for i, q in enumerate("txy")}}, "hits")
    (b,) = list(tables.read(path, t))
    assert b.column("event").to_pylist() == [(train << 16) | p for train in (1000, 1001) for p in range(3)]
    assert b.column("offset").to_pylist() == [(r << 16) | p for r in range(2) for p in range(3)]
    got = [[(h["t"], h["x"], h["y"]) for h in e] for e in b.column("hits").to_pylist()]
    assert got == [hits.get((r, p), []) for r in range(2) for p in range(3)]


@pytest.mark.parametrize("where,value,message", [
    ((0, 3, 1), 1.5, "dataset 'v', row 0 (row 3), element 1: pulse id 1.5 is not an integer"),
    ((1, 1, 0), np.nan, "dataset 'v', row 1 (row 1), element 0: padding differs from that of t"),
])
def test_hostile_padded_hit_tables(tmp_path, where, value, message):
    _need("hdf5")
    v = np.full((2, 4, 3), np.nan)  # per row: t, x, y, pulse id
    v[0, :, :2] = [[1, 2], [3, 4], [5, 6], [0, 1]]
    v[1, :, :1] = [[7], [8], [9], [2]]
    v[where] = value
    path = _h5(tmp_path / "v.h5", v=v)
    t = tables.Table.from_dict({"format": "hdf5", "layout": "padded", "pulse": {"data": "v", "row": 3},
                                "columns": {q: {"data": "v", "row": i} for i, q in enumerate("txy")}}, "hits")
    with pytest.raises(ValueError, match="^" + re.escape(f"{path}: {message}")):
        list(tables.read(path, t))


def test_spectra_of_a_run_from_a_pulse_table_equal_those_from_the_lma_files(demo, tmp_path):
    from ionarc import spectra

    run, _, _ = demo
    wanted = [{"name": "ker", "kind": "histogram", "quantities": ["ke"], "axes": [{"regular": [30, 0.0, 10.0]}]},
              {"name": "image", "kind": "histogram", "source": "hits", "quantities": ["x", "y"],
               "axes": [{"regular": [20, -50.0, 50.0]}] * 2}]
    lma_run = pipeline.Run.from_dict(dict(run.to_dict(), spectra=wanted, output=os.fspath(tmp_path / "a.parquet")))
    d = tables.convert(lma_run, tmp_path / "p.h5", threads=2)
    d["output"] = os.fspath(tmp_path / "b.parquet")
    got, ref = (spectra.load(pipeline.run(r, threads=2, progress=False).spectra) for r in (d, lma_run))
    for name in ("ker", "image"):
        assert got[name].sum() > 0
        np.testing.assert_array_equal(got[name].view(flow=True), ref[name].view(flow=True))
