"""The whole run on a Spark standalone cluster: a master and two workers on
127.0.0.1, started with pyspark's own launcher (or the one named by
IONARC_SPARK_MASTER, as .ci/spark-cluster starts it), and a driver process
of its own, as a user with a cluster runs it. The rows equal the single
process's."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pyarrow.parquet as pq
import pytest

from ionarc import pipeline
from ionarc._internal.toml import toml_text

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from spark_cluster import ClusterError, StandaloneCluster  # noqa: E402


@pytest.fixture(scope="session")
def cluster():
    """The URL of a standalone cluster: IONARC_SPARK_MASTER's, or one started here."""
    url = os.environ.get("IONARC_SPARK_MASTER")
    if url:
        yield url
        return
    if shutil.which("java") is None and not os.environ.get("JAVA_HOME"):
        pytest.skip("a Spark standalone cluster needs Java")
    c = StandaloneCluster(workers=2, cores=1, memory="1g")
    try:
        c.start()
    except ClusterError as e:
        pytest.fail(str(e))
    try:
        yield c.url
    finally:
        c.stop()


_DRIVER = textwrap.dedent(
    """
    import json, sys
    from pyspark.sql import SparkSession
    from ionarc import pipeline, spark as isp

    master, jobs = sys.argv[1], json.loads(sys.argv[2])
    spark = (SparkSession.builder.master(master).appName("ionarc-cluster-test")
             .config("spark.driver.host", "127.0.0.1").config("spark.driver.bindAddress", "127.0.0.1")
             .config("spark.ui.enabled", "false").config("spark.executor.memory", "512m")
             .config("spark.executor.cores", "1").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    try:
        for description, output in jobs:
            try:
                s = isp.run(spark, description, output=output)  # a run of several detectors too
                if isinstance(s, pipeline.ReactionSummary):
                    print(json.dumps({"events": s.events, "coincidences": s.coincidences}))
                    continue
                print(json.dumps({"events": s.events, "hits": s.hits, "combinations": s.combinations}))
            except Exception as e:
                print(json.dumps({"error": str(e)}))
    finally:
        spark.stop()
    """
)


def _drive(cluster, jobs):
    """Results of the jobs [(description, output), ...] run by one driver process of their own."""
    env = dict(os.environ, PYSPARK_PYTHON=sys.executable, PYSPARK_DRIVER_PYTHON=sys.executable,
               SPARK_LOCAL_IP="127.0.0.1")
    done = subprocess.run([sys.executable, "-c", _DRIVER, cluster, json.dumps([[str(d), str(o)] for d, o in jobs])],
                          capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    return [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]


def test_cluster_run_equals_the_single_process(cluster, tmp_path):
    run, _ = pipeline.simulate(tmp_path / "run", 400, files=4, seed=21, strays=1.0)
    single = pq.read_table(pipeline.run(run, output=str(tmp_path / "single.parquet"), progress=False).output)
    # The same run with its second file cut in the middle of an event record.
    names = run.expand_files()
    data = pathlib.Path(names[1]).read_bytes()
    cut = tmp_path / "cut.lma"
    cut.write_bytes(data[: len(data) // 2])
    damaged = run.to_dict()
    damaged["files"] = [names[0], str(cut)]
    (tmp_path / "damaged.toml").write_text(toml_text(damaged))

    good, bad = _drive(cluster, [(tmp_path / "run" / "run.toml", tmp_path / "cluster_out"),
                                 (tmp_path / "damaged.toml", tmp_path / "damaged_out")])
    got = pq.read_table(tmp_path / "cluster_out").sort_by([("file", "ascending"), ("offset", "ascending")])
    for name in single.column_names:
        assert got.column(name).to_pylist() == single.column(name).to_pylist(), name
    assert good == {"events": 400, "hits": sum(single.column("nhits").to_pylist()),
                    "combinations": sum(single.column("ncombinations").to_pylist())}
    # A damaged file fails the job with its name and the byte offset of the event.
    assert f"{cut}: event record at byte" in bad["error"]
    assert not (tmp_path / "damaged_out").exists()


def test_cluster_run_from_pulse_tables(cluster, tmp_path):
    pytest.importorskip("h5py")
    from ionarc import tables

    run, _ = pipeline.simulate(tmp_path / "run", 400, files=2, seed=22, strays=1.0)
    run = pipeline.Run.from_dict(dict(run.to_dict(), batch_size=150))
    single = pq.read_table(pipeline.run(run, output=str(tmp_path / "single.parquet"), progress=False).output)
    jobs = []
    for ext in (".parquet", ".h5"):
        path = tmp_path / f"pulses{ext}"
        d = run.to_dict()
        d.update(source="pulses", files=[str(path)], event_key="event",
                 table=tables.write(path, pipeline.batches(run, level="pulses")))
        for k in ("channels", "pulses"):
            d.pop(k)
        (tmp_path / f"tables{ext}.toml").write_text(toml_text(d))
        jobs.append((tmp_path / f"tables{ext}.toml", tmp_path / f"out{ext}"))
    results = _drive(cluster, jobs)
    want = single.drop(["file", "offset"]).sort_by([("key", "ascending")])
    for (_, out), result in zip(jobs, results):
        assert result.get("events") == 400, result
        got = pq.read_table(out).drop(["file", "offset"]).sort_by([("key", "ascending")])
        for name in want.column_names:
            assert got.column(name).to_pylist() == want.column(name).to_pylist(), (out, name)


def test_cluster_reactions_from_a_pulse_table(cluster, tmp_path):
    """Two detectors and their reaction channels, from a Parquet pulse table of both, by row group."""
    import pyarrow.dataset as ds

    from ionarc import tables
    from ionarc.pipeline import _simulate_reactions as sim

    found, _ = sim.simulate(300, seed=23, noise=0.0)
    sim.write_lma_run(str(tmp_path), found)
    d = dict(pipeline.load_reactions(tmp_path / "run.toml").to_dict(), batch_size=100)
    single = pipeline.run_reactions(d, output=str(tmp_path / "single"), threads=1)
    t = tables.convert(d, tmp_path / "pulses.parquet", threads=1)
    (tmp_path / "pulses.toml").write_text(toml_text(t))
    (result,) = _drive(cluster, [(tmp_path / "pulses.toml", tmp_path / "cluster")])
    assert result == {"events": 300, "coincidences": single.coincidences}, result
    for r in single.coincidences:
        # the same rows in the same order: the parts of either run read in the order of their names
        want, got = (ds.dataset(tmp_path / out / f"reaction={r}").to_table().drop(["file", "offset"])
                     for out in ("single", "cluster"))
        assert got.equals(want), r
