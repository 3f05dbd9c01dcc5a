"""ionarc.spark.delayline_hits on a real local Spark engine: per event the
hits that ionarc.delayline.reconstruct gives directly."""

import numpy as np
import pytest

pytest.importorskip("pyspark")

from ionarc import columnar  # noqa: E402
from ionarc import delayline as dl  # noqa: E402
from ionarc import spark as isp  # noqa: E402


def test_hits_from_pulse_columns_equal_direct_calls(spark):
    det = dl.Detector.square(scale=0.7, time_sum=140.0, time_sum_half_width=2.0, mcp_radius=40.0,
                             mcp_dead_time=10.0, anode_dead_time=10.0)
    rng = np.random.default_rng(3)
    counts = rng.integers(0, 4, 40)
    off = np.concatenate([[0], np.cumsum(counts)])
    n = int(off[-1])
    t = np.sort(rng.uniform(0, 1000, n))
    s = dl.simulate(det, t, rng.uniform(-25, 25, n), rng.uniform(-25, 25, n), off, loss=0.03, noise=0.3, rng=rng)
    want = columnar.to_pylist(dl.reconstruct(det, s.channels))

    # Times in seconds as pulses (struct) for the MCP, plain arrays for the ends.
    cols = {}
    for name, (times, offsets) in s.channels.items():
        rows = [times[offsets[i]:offsets[i + 1]] * 1e-9 for i in range(len(counts))]
        cols[name] = [[{"time": float(v), "amplitude": 1.0, "width": 1.0} for v in r] for r in rows] \
            if name == "mcp" else [[float(v) for v in r] for r in rows]
    names = det.channels
    schema = "event INT, " + ", ".join(f"{n} {isp.PULSES_DDL if n == 'mcp' else 'ARRAY<DOUBLE>'}" for n in names)
    data = [(i, *[[tuple(p.values()) for p in cols[n][i]] if n == "mcp" else cols[n][i] for n in names])
            for i in range(len(counts))]
    df = spark.createDataFrame(data, schema).repartition(3)
    got = df.select("event", isp.delayline_hits(det, {n: n for n in det.channels}, time_unit=1e9).alias("hits"))
    rows = sorted(got.collect(), key=lambda r: r.event)
    assert len(rows) == len(counts)
    for r in rows:
        hits = [h.asDict() for h in r.hits]
        expect = want[r.event]
        assert [(h["flag"]) for h in hits] == [h["flag"] for h in expect]
        for h, e in zip(hits, expect):
            assert (h["t"], h["x"], h["y"]) == pytest.approx((e["t"], e["x"], e["y"]), abs=1e-6)


def test_channels_must_match_the_detector():
    det = dl.Detector.square(scale=0.7, time_sum=140.0, time_sum_half_width=2.0, mcp_radius=40.0)
    with pytest.raises(ValueError, match="mcp, x1, x2, y1, y2"):
        isp.delayline_hits(det, {"mcp": "mcp"})
