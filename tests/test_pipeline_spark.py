"""The whole run on Spark (local[2]): the same rows as the single process, the
lma data source's pulses and hits, a damaged file failing the job."""

import dataclasses
import json
import pathlib

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from ionarc import pipeline
from ionarc import spark as isp


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    directory = tmp_path_factory.mktemp("sparkrun")
    run, _ = pipeline.simulate(directory, 500, files=3, seed=11, strays=1.0)
    run = dataclasses.replace(run, batch_size=64)
    single = pipeline.run(run, output=str(directory / "single.parquet"), progress=False)
    return run, pq.read_table(single.output)


def sorted_rows(table):
    return table.sort_by([("file", "ascending"), ("offset", "ascending")])


def spark_rows(path):
    return sorted_rows(pq.read_table(path))


@pytest.mark.parametrize("writer", ["workers", "spark"])
def test_spark_run_equals_the_single_process(spark, demo, tmp_path, writer):
    run, single = demo
    (tmp_path / "spark_out").mkdir()  # replaced (mode="overwrite")
    summary = isp.run(spark, run, output=str(tmp_path / "spark_out"), writer=writer)
    got = spark_rows(summary.output)
    assert got.column_names == single.column_names
    for name in single.column_names:
        assert got.column(name).to_pylist() == single.column(name).to_pylist(), name
    assert (summary.events, summary.files) == (500, 3)
    assert summary.combinations == sum(len(b) for b in single.column("best").to_pylist())
    assert summary.hits == sum(single.column("nhits").to_pylist())


def test_data_source_gives_pulses_and_hits(spark, demo):
    run, _ = demo
    isp.register(spark)
    text = json.dumps(run.to_dict())
    for level in ("pulses", "hits"):
        df = spark.read.format("lma").option("output", level).option("description", text).load()
        got = sorted_rows(df.toArrow())
        want = sorted_rows(pa.Table.from_batches(list(pipeline.batches(run, level=level)),
                                                 schema=pipeline.schema(run, level)))
        assert got.num_rows == 500
        for name in want.column_names:
            assert got.column(name).to_pylist() == want.column(name).to_pylist(), (level, name)


def test_bad_options_and_damaged_files(spark, demo, tmp_path):
    run, _ = demo
    isp.register(spark)
    with pytest.raises(Exception, match="needs option description"):
        spark.read.format("lma").option("output", "hits").load(run.files[0]).schema
    with pytest.raises(Exception, match="option output must be one of"):
        spark.read.format("lma").option("output", "momenta").load(run.files[0]).schema
    names = run.expand_files()
    data = pathlib.Path(names[2]).read_bytes()
    cut = tmp_path / "cut.lma"
    cut.write_bytes(data[: len(data) // 2])
    d = run.to_dict()
    d["files"] = [names[0], str(cut)]
    for writer in ("workers", "spark"):
        with pytest.raises(Exception, match=rf"{cut}: event record at byte \d+"):
            isp.run(spark, d, output=str(tmp_path / "damaged"), writer=writer)
        assert writer == "spark" or not (tmp_path / "damaged").exists()
    with pytest.raises(FileExistsError, match="exists"):
        isp.run(spark, run, output=str(tmp_path), mode="error")


@pytest.mark.parametrize("place, tasks, slots, executor, threads", [
    (0, 11, 10, 10, 1),    # every slot busy: one thread each
    (9, 11, 10, 10, 1),
    (10, 11, 10, 10, 10),  # the last task alone: the whole executor
    (8, 11, 4, 4, 1),      # three left on four slots
    (9, 11, 4, 4, 2),
    (10, 11, 4, 4, 4),
    (0, 1, 6, 2, 2),       # never beyond the executor's cores
    (2, 3, 6, 6, 2),       # fewer tasks than slots: all start at once
    (0, 3, 1, 1, 1),
])
def test_task_threads(place, tasks, slots, executor, threads):
    from ionarc.spark._workers import _task_threads

    assert _task_threads(place, tasks, slots, executor) == threads
