"""examples/spark_pipeline.py runs end to end on the shared Spark session."""

import importlib.util
import pathlib
import re

import pytest

pytest.importorskip("pyspark")

EXAMPLE = pathlib.Path(__file__).resolve().parents[1] / "examples" / "spark_pipeline.py"


def test_pipeline_finds_the_break_up_pairs(spark, tmp_path, capsys):
    spec = importlib.util.spec_from_file_location("spark_pipeline", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    out = tmp_path / "pairs.parquet"
    keep = tmp_path / "run"
    assert module.main(["--events", "120", "--files", "3", "--output", str(out), "--keep", str(keep)],
                       spark=spark) == 0
    text = capsys.readouterr().out
    # The run is kept where the summary says, whole.
    assert f"the run is kept in {keep}: 3 LMA files" in text
    from ionarc import lma

    tags = [t for batch in lma.iterate(str(keep / "run_*.lma"), channels=[0]) for t in batch["tag"].tolist()]
    assert tags == list(range(1, 121))
    found = re.search(r"read (\d+) events, found (\d+) hits, kept (\d+) momentum-conserving", text)
    assert found and int(found.group(1)) == 120 and int(found.group(3)) > 0.8 * 120
    ker = [float(v) for v in re.findall(r"(\d+\.\d+) eV", text)]
    assert abs(ker[0] - 1.2) < 0.15 and abs(ker[1] - 3.5) < 0.3
    rows = spark.read.parquet(str(out)).select("tag").collect()
    assert sorted(r.tag for r in rows) == list(range(1, 121))
