"""ionarc.spark.hypotheses: the Arrow and row paths equal ionarc.spectrometer.attach."""

import numpy as np
import pyarrow as pa
import pytest

pytest.importorskip("pyspark")

from ionarc import columnar  # noqa: E402
from ionarc import spark as isp  # noqa: E402
from ionarc import spectrometer as S  # noqa: E402


def test_hypotheses_column(spark):
    spec = S.Spectrometer((S.Region(50.0, 30.0), S.Region(100.0, 0.0)), t0=10.0)
    species = [S.Species("H+", 1.00728, 1.0, window=(900.0, 1500.0)), S.Species("D+", 2.01355, 1.0)]
    rng = np.random.default_rng(3)
    p = rng.normal(0, 10, size=(200, 3))
    t, x, y = S.forward(spec, species[0], *p.T)
    t[::7] = np.nan  # hits without a hypothesis
    events = columnar.zip_to_hits(t, x, y, np.arange(0, 201, 4), flag=np.arange(200, dtype=np.int32))
    table = pa.table({"id": pa.array(np.arange(len(events))), "ev": events})
    df = spark.createDataFrame(table).repartition(3)
    got = (
        df.select("id", isp.hypotheses("ev", spec, species).alias("a"),
                  isp.hypotheses("ev", spec.to_dict(), species, mode="rows").alias("r"))
        .toArrow()
        .sort_by("id")
    )
    want = columnar.to_pylist(S.attach(events, spec, species))
    # NaN times compare unequal: compare the hypotheses and flags.
    def strip(evs):
        return [[(h["as_"], h.get("flag")) for h in ev] for ev in evs]
    assert strip(columnar.to_pylist(got["a"])) == strip(columnar.to_pylist(got["r"])) == strip(want)
    assert sum(len(h["as_"]) for ev in want for h in ev) > 150
