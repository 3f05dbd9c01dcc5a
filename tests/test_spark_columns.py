"""ionarc.spark's column functions on a real local Spark engine: per event they
give what ionarc.columnar (and ionarc.coinset on the row path) give directly."""

import numpy as np
import pyarrow as pa
import pytest

pytest.importorskip("pyspark")

from pyspark.errors import PythonException  # noqa: E402
from pyspark.sql import functions as F  # noqa: E402
from pyspark.sql.pandas.types import to_arrow_type  # noqa: E402

from ionarc import coinset, columnar  # noqa: E402
from ionarc import spark as isp  # noqa: E402


def test_types_are_those_of_the_columnar_engine(spark):
    assert to_arrow_type(isp.HIT) == columnar.HIT
    assert to_arrow_type(isp.COMBINED) == columnar.COMBINED
    assert to_arrow_type(isp.EVENT) == pa.list_(columnar.HIT)
    assert to_arrow_type(isp.COMBINED_EVENT) == pa.list_(columnar.COMBINED)
    from ionarc.pulses import Pulses

    one = Pulses(np.array([0, 1]), np.ones(1), np.ones(1), np.ones(1)).to_arrow()
    assert to_arrow_type(isp.PULSES) == one.type
    ddl = [isp.HIT_DDL, isp.COMBINED_DDL, isp.EVENT_DDL, isp.COMBINED_EVENT_DDL, isp.PULSES_DDL]
    schema = spark.createDataFrame([], ", ".join(f"c{i} {d}" for i, d in enumerate(ddl))).schema
    assert [f.dataType for f in schema] == [isp.HIT, isp.COMBINED, isp.EVENT, isp.COMBINED_EVENT, isp.PULSES]


def _events(n, rng):
    """Events of 0 to 6 hits: flagged and unflagged hits, hits with an empty
    map, a null map, or one to three of the names p, d, q."""
    out = []
    for _ in range(n):
        hits = []
        for _ in range(int(rng.integers(0, 7))):
            h = {"t": float(rng.integers(0, 5)), "x": float(rng.normal()), "y": float(rng.normal())}
            kind = int(rng.integers(0, 6))
            if kind == 0:
                h["as_"] = {}
            elif kind > 1:  # kind 1: no hypotheses at all (a null map)
                names = rng.choice(["p", "d", "q"], size=int(rng.integers(1, 4)), replace=False)
                h["as_"] = {str(k): {c: float(rng.normal()) for c in ("pz", "px", "py", "ke")} for k in names}
            if rng.random() < 0.5:
                h["flag"] = int(rng.integers(-3, 4))
            hits.append(h)
        out.append(hits)
    return out


def _dicts(column):
    return columnar.to_pylist(column)


@pytest.mark.parametrize("arrow_conversion", ["true", "false"])
def test_column_functions_equal_direct_calls(spark, arrow_conversion):
    rng = np.random.default_rng(11)
    events = _events(60, rng)
    # Rows as Spark users make them: nested tuples, None where a flag or map is missing.
    rows = [
        (i, [(h["t"], h["x"], h["y"], None if "as_" not in h else {k: tuple(v.values()) for k, v in h["as_"].items()},
              h.get("flag")) for h in ev])
        for i, ev in enumerate(events)
    ]
    column = columnar.to_arrow([[dict(h, as_=h.get("as_", {})) for h in ev] for ev in events])
    spark.conf.set("spark.sql.execution.arrow.pyspark.enabled", arrow_conversion)
    try:
        df = spark.createDataFrame(rows, f"id long, ev {isp.EVENT_DDL}").repartition(3)
        pairs = isp.combine("ev", 2)
        got = (
            df.select(
                "id",
                pairs.alias("combine"),
                isp.combine("ev", 2, mode="rows").alias("combine_rows"),
                isp.combine("ev", 3, ["d"]).alias("combine_wl"),
                isp.as_minsqsum(pairs, ["p,d", "d,p", "q,q"]).alias("minsq"),
                isp.as_minsqsum(isp.combine("ev", 2, mode="rows"), ["p,d", "d,p", "q,q"], mode="rows").alias("minsq_rows"),
                isp.filter_duphits(pairs, seed=5, event_id="id").alias("filtered"),
                isp.best_combinations("ev", 2, key_white_list=["p,p", "p,d"], seed=9, event_id=F.col("id")).alias("best"),
                isp.best_combinations("ev", 2, mode="rows").alias("best_rows"),
                isp.as_minsqsum(pairs, max_sqsum=1.0).alias("minsq_cut"),
                isp.as_minsqsum(pairs, max_sqsum=1.0, mode="rows").alias("minsq_cut_rows"),
                isp.best_combinations("ev", 2, seed=9, event_id="id", max_sqsum=1.0).alias("best_cut"),
                isp.best_combinations("ev", 2, max_sqsum=1.0, mode="rows").alias("best_cut_rows"),
            )
            .toArrow()
            .sort_by("id")
        )
    finally:
        spark.conf.set("spark.sql.execution.arrow.pyspark.enabled", "true")

    assert got["id"].to_pylist() == list(range(len(events)))
    direct_pairs = columnar.combine(column, 2)
    assert _dicts(got["combine"]) == _dicts(direct_pairs) == [coinset.combine(ev, 2) for ev in events]
    assert _dicts(got["combine_rows"]) == _dicts(direct_pairs)
    assert _dicts(got["combine_wl"]) == _dicts(columnar.combine(column, 3, ["d"]))
    minsq = _dicts(columnar.as_minsqsum(direct_pairs, ["p,d", "d,p", "q,q"]))
    assert _dicts(got["minsq"]) == _dicts(got["minsq_rows"]) == minsq
    # With an event id, the random order depends on the seed and the id only:
    # for ids below 4096 it is the direct call's order for that position.
    assert _dicts(got["filtered"]) == _dicts(columnar.filter_duphits(direct_pairs, seed=5))
    assert _dicts(got["best"]) == _dicts(columnar.best_combinations(column, 2, key_white_list=["p,p", "p,d"], seed=9))
    # The unseeded row path: a maximal set of best pairs that share no time.
    for ev, kept in zip(_dicts(columnar.as_minsqsum(direct_pairs)), _dicts(got["best_rows"])):
        times = [{h["t"] for h in g["comb"]} for g in kept]
        assert sum(map(len, times)) == len(set().union(*times)) and all(g in ev for g in kept)
        assert all(set().union(*times) & {h["t"] for h in g["comb"]} for g in ev if g not in kept)
    # The selection cut, before the filter on both paths.
    cut = _dicts(columnar.as_minsqsum(direct_pairs, max_sqsum=1.0))
    assert 0 < sum(map(len, cut)) < sum(map(len, _dicts(columnar.as_minsqsum(direct_pairs))))
    assert _dicts(got["minsq_cut"]) == _dicts(got["minsq_cut_rows"]) == cut
    assert _dicts(got["best_cut"]) == _dicts(columnar.best_combinations(column, 2, seed=9, max_sqsum=1.0))
    for ev, kept in zip(cut, _dicts(got["best_cut_rows"])):
        times = [{h["t"] for h in g["comb"]} for g in kept]
        assert sum(map(len, times)) == len(set().union(*times)) and all(g in ev for g in kept)
        assert all(set().union(*times) & {h["t"] for h in g["comb"]} for g in ev if g not in kept)


def test_seeded_results_do_not_depend_on_partitioning_or_batches(spark):
    rng = np.random.default_rng(3)
    events = _events(40, rng)
    column = columnar.to_arrow([[dict(h, as_=h.get("as_", {})) for h in ev] for ev in events])
    # Ids spread over several blocks, some repeated: each (seed, id) gives its own order.
    ids = [int(i) for i in rng.integers(0, 20_000, len(events))] + [7, 7]
    column = pa.concat_arrays([column, column[:2]])
    table = pa.table({"id": ids, "ev": column})
    df = spark.createDataFrame(table)
    picks = isp.best_combinations("ev", 2, seed=2, event_id="id").alias("best")
    spark.conf.set("spark.sql.execution.arrow.maxRecordsPerBatch", "3")
    try:
        small = df.repartition(4).select("id", "ev", picks).toArrow()
    finally:
        spark.conf.unset("spark.sql.execution.arrow.maxRecordsPerBatch")
    whole = isp._by_id(
        lambda ev, seed: columnar.best_combinations(ev, 2, seed=seed), table["ev"].combine_chunks(),
        table["id"].combine_chunks(), 2, "test",
    )
    by_event = {}
    for i, ev, best in zip(small["id"].to_pylist(), _dicts(small["ev"]), _dicts(small["best"])):
        by_event.setdefault((i, repr(ev)), []).append(best)
    for i, ev, best in zip(ids, _dicts(column), _dicts(whole)):
        assert best in by_event[(i, repr(ev))]


def test_zip_to_hits_and_pulses(spark):
    from ionarc import pulses

    rows = [
        ([1.0, 2.0, 3.0], [0.1, 0.2, 0.3], [0.0, 0.5], [1, None, 3]),  # y decides: two hits
        ([4.0], [0.0], [1.0], None),  # no flags
        ([], [], [], []),
        ([5.0, 6.0], [1.0, 2.0], [3.0, 4.0], [9]),  # fewer flags than hits
    ]
    rng = np.random.default_rng(4)
    waves = pulses.simulate([[20.3], [10.0, 40.7], []], 30.0, 64, noise=1.0, rng=rng)
    wave_rows = [[float(v) for v in w] for w in waves] + [None, [float(v) for v in waves[0][:48]]]
    df = spark.createDataFrame(
        [r + (w,) for r, w in zip(rows + [rows[0]], wave_rows)],
        "t array<double>, x array<double>, y array<double>, flag array<int>, wave array<double>",
    )
    got = df.select(
        isp.zip_to_hits("t", "x", "y", "flag").alias("hits"),
        isp.zip_to_hits("t", "x", "y", "flag", mode="rows").alias("hits_rows"),
        isp.zip_to_hits("t", "x", "y").alias("no_flags"),
        isp.find_pulses("wave", 1e-9, 5.0, dead_time=2e-9).alias("pulses"),
    ).toArrow()
    want = []
    for t, x, y, flag in rows + [rows[0]]:
        hits = coinset.zip_to_hits(t, x, y)
        for i, h in enumerate(hits):
            if flag is not None and i < len(flag) and flag[i] is not None:
                h["flag"] = flag[i]
        want.append(hits)
    assert _dicts(got["hits"]) == _dicts(got["hits_rows"]) == want
    assert _dicts(got["no_flags"]) == [[{k: v for k, v in h.items() if k != "flag"} for h in ev] for ev in want]
    direct = pulses.find_pulses(waves, 1e-9, 5.0, dead_time=2e-9).to_arrow().to_pylist()
    short = pulses.find_pulses(waves[0][:48], 1e-9, 5.0, dead_time=2e-9).to_arrow().to_pylist()
    assert got["pulses"].to_pylist() == direct + [None] + short


def test_errors_name_the_function_and_the_fault(spark):
    df = spark.createDataFrame([(None,)], f"ev {isp.EVENT_DDL}")
    with pytest.raises(PythonException, match=r"ionarc.spark.combine: null event \(row 0"):
        df.select(isp.combine("ev", 2)).collect()
    with pytest.raises(ValueError, match="mode='rows' takes no seed"):
        isp.filter_duphits("ev", seed=1, mode="rows")
    with pytest.raises(ValueError, match="mode must be"):
        isp.combine("ev", 2, mode="row")
    with pytest.raises(ValueError, match="max_sqsum must be a number >= 0"):
        isp.best_combinations("ev", 2, max_sqsum=-1.0)
    with pytest.raises(ValueError, match="dead_time must be a finite number"):
        isp.find_pulses("wave", 1e-9, 5.0, dead_time=-1e-9)
    with pytest.raises(TypeError, match=r"unknown options \['deadtime'\]"):
        isp.find_pulses("wave", 1e-9, 5.0, deadtime=1e-9)
