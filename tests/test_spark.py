"""ionarc.coinset inside a real local Spark job: records arrive as the Rows
that Spark itself builds (structs nested in maps), in worker processes."""

import itertools

import pytest

SCHEMA = (
    "event INT, t DOUBLE, x DOUBLE, y DOUBLE, "
    "as_ MAP<STRING, STRUCT<pz: DOUBLE, px: DOUBLE, py: DOUBLE, ke: DOUBLE>>, flag INT"
)


def test_pairs_found_per_event_in_spark(spark):
    # Defined here so that Spark ships it to the workers by value.
    def best_pairs(rows):
        from ionarc import coinset

        key = lambda r: r.event  # noqa: E731
        for event, hits in itertools.groupby(sorted(rows, key=key), key=key):
            pairs = coinset.as_minsqsum(coinset.combine(list(hits), 2))
            balanced = [g for g in pairs if abs(next(iter(g["as_"].values()))["pz"]) < 1.0]
            for g in coinset.filter_duphits(balanced):
                (name,) = g["as_"]
                yield event, sorted(m["t"] for m in g["comb"]), name, g.get("flag")

    def hyp(pz):
        return (pz, 0.0, 0.0, 1.0)

    data = []
    for event in range(4):
        # hits 0 and 1 balance each other as p and d; hit 2 balances nothing
        data += [
            (event, 10.0 * event + 1, 0.0, 0.0, {"p": hyp(3.0), "d": hyp(7.0)}, -event),
            (event, 10.0 * event + 2, 0.0, 0.0, {"p": hyp(-7.0)}, event),
            (event, 10.0 * event + 3, 0.0, 0.0, {"p": hyp(100.0)}, 99),
        ]
    df = spark.createDataFrame(data, SCHEMA).repartition(2, "event")
    got = sorted(df.rdd.mapPartitions(best_pairs).collect())
    assert got == [(e, [10.0 * e + 1, 10.0 * e + 2], "d,p", e) for e in range(4)]


def test_null_flag_column_does_not_convert(spark):
    # A null in the flag column arrives as "flag": None, which is no int32.
    row = spark.createDataFrame([(0, 1.0, 0.0, 0.0, {}, None)], SCHEMA).first()
    from ionarc import coinset

    with pytest.raises(TypeError, match="incompatible function arguments"):
        coinset.combine([row], 1)

