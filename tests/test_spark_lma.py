"""The lma data sources of ionarc.spark on a real local Spark engine: the rows
are those of ionarc.lma.iterate, damaged files fail the job with their name
and offset."""

import numpy as np
import pyarrow as pa
import pytest

pytest.importorskip("pyspark")

from pyspark.errors import PythonException  # noqa: E402

from ionarc import lma, pulses  # noqa: E402
from ionarc import spark as isp  # noqa: E402


@pytest.fixture(scope="module")
def run(tmp_path_factory, spark):
    isp.register(spark)
    d = tmp_path_factory.mktemp("run")
    rng = np.random.default_rng(5)

    def write(name, nevents, suppress=None):
        waves = {c: pulses.simulate([[float(rng.uniform(5, 50))] for _ in range(nevents)], 40.0, 64, noise=1.0, rng=rng)
                 for c in (0, 2, 5)}
        pulses.write_lma(d / name, waves, 1e-9, gain=0.5, baseline=10, suppress=suppress)
        return str(d / name)

    files = [write("a.lma", 7, suppress=3.0), write("b.lma", 4)]
    with lma.LmaWriter(d / "c_empty.lma", [lma.LmaChannel(c) for c in (0, 2, 5)], 64, 1e-9):
        pass
    files.append(str(d / "c_empty.lma"))
    data = (d / "a.lma").read_bytes()
    (d / "damaged").mkdir()
    (d / "damaged" / "d.lma").write_bytes(data[:-20])  # the last event cut short
    (d / "other").mkdir()
    with lma.LmaWriter(d / "other" / "e.lma", [lma.LmaChannel(0)], 64, 1e-9):  # other channels
        pass
    return d, files


def _iterate(files, **kwargs):
    batches = [b for b in lma.iterate(files, library="arrow", **kwargs)]
    return [row for b in batches for row in b.to_pylist()]


def test_events_equal_iterate(spark, run):
    d, files = run
    df = spark.read.format("lma").load(str(d / "*.lma"))
    assert df.rdd.getNumPartitions() == 3  # one per file
    assert df.schema.simpleString() == (
        "struct<file:string,offset:bigint,tag:int,channel0:array<double>,channel2:array<double>,"
        "channel5:array<double>>"
    )
    got = df.select(
        "*", isp.find_pulses("channel2", 1e-9, 5.0).alias("pulses")
    ).toArrow().sort_by([("file", "ascending"), ("offset", "ascending")])
    assert got.drop_columns(["pulses"]).to_pylist() == _iterate(files)
    found = [pulses.find_pulses(lma.read(f)["channel2"], 1e-9, 5.0).to_arrow() for f in files]
    assert got["pulses"].to_pylist() == pa.concat_arrays(found).to_pylist()

    some = (spark.read.format("lma").option("channels", "5,0").option("dtype", "float32").option("step_size", "2")
            .load([files[1], files[0]]).toArrow())
    wave = some.schema.field("channel5").type  # samples are never null, and the schema says so
    assert wave.value_type == pa.float32() and not wave.value_field.nullable and "channel2" not in some.column_names
    assert sorted(some.to_pylist(), key=lambda r: (r["file"], r["offset"])) == _iterate(
        files[:2], channels=[0, 5], dtype="float32")

    heads = spark.read.format("lma").option("mode", "header").load(str(d / "*.lma")).orderBy("file").collect()
    assert heads == isp.lma_headers(spark, files).orderBy("file").collect()
    for row, f in zip(heads, files):
        h = lma.header(f)
        assert row.file == f and row.nsamples == h["nsamples"] and row.pos_end == h["pos_end"]
        assert [i.asDict() for i in row.channel_info] == [dict(i, channel=c) for c, i in zip(h["channels"], h["channel_info"])]


def test_damaged_and_mismatched_files_fail_with_a_clear_message(spark, run):
    d, files = run
    damaged = str(d / "damaged" / "d.lma")
    with pytest.raises(Exception) as direct:
        _iterate(damaged)
    with pytest.raises(PythonException) as info:
        spark.read.format("lma").load([files[0], damaged]).collect()
    assert damaged in str(info.value) and str(direct.value) in str(info.value)  # name and byte offset
    with pytest.raises(Exception, match="every file of a read must agree"):
        spark.read.format("lma").load([files[0], str(d / "other" / "e.lma")]).collect()
