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
    assert module.main(["--events", "120", "--files", "3", "--output", str(out)], spark=spark) == 0
    text = capsys.readouterr().out
    found = re.search(r"read (\d+) events, found (\d+) hits, kept (\d+) momentum-conserving", text)
    assert found and int(found.group(1)) == 120 and int(found.group(3)) > 0.8 * 120
    ker = [float(v) for v in re.findall(r"(\d+\.\d+) eV", text)]
    assert abs(ker[0] - 1.2) < 0.15 and abs(ker[1] - 3.5) < 0.3
    rows = spark.read.parquet(str(out)).select("tag").collect()
    assert sorted(r.tag for r in rows) == list(range(1, 121))
