"""examples/spark_pipeline.py runs the demo's run description on Spark and gives the single-process rows."""

import importlib.util
import pathlib
import re

import pyarrow.parquet as pq
import pytest

pytest.importorskip("pyspark")

EXAMPLE = pathlib.Path(__file__).resolve().parents[1] / "examples" / "spark_pipeline.py"


def test_spark_example_gives_the_single_process_rows(spark, tmp_path, capsys):
    spec = importlib.util.spec_from_file_location("spark_pipeline", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    out = tmp_path / "pairs.parquet"
    keep = tmp_path / "run"
    assert module.main(["--events", "600", "--files", "3", "--output", str(out), "--keep", str(keep)],
                       spark=spark) == 0
    text = capsys.readouterr().out
    # The run is kept where the summary says, whole, with its description.
    assert f"the run is kept in {keep}: 3 LMA files" in text
    from ionarc import lma, pipeline

    tags = [t for batch in lma.iterate(str(keep / "run_*.lma"), channels=[0]) for t in batch["tag"].tolist()]
    assert tags == list(range(1, 601))
    found = re.search(r"([\d,]+) events, ([\d,]+) hits, ([\d,]+) H\+/D\+ pairs kept in [\d.]+ s, [\d,]+ events/s",
                      text)
    assert found and int(found.group(1)) == 600 and int(found.group(3).replace(",", "")) > 0.9 * 600
    # The same description in one process gives the same rows.
    single = pipeline.run(keep / "run.toml", output=str(tmp_path / "single.parquet"), progress=False)
    ours = pq.read_table(out).sort_by("key")
    theirs = pq.read_table(single.output).sort_by("key")
    assert ours.num_rows == single.events == 600
    assert ours.select(theirs.column_names).equals(theirs)
