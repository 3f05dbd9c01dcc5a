"""Speed of ionarc.spark on a local Spark engine against baselines measured in the same run.

    python benchmarks/bench_spark.py            # 100,000 events; 4 LMA files of 10,000 events
    python benchmarks/bench_spark.py --quick    # small sizes (most of the time is Spark's start-up)

Two comparisons, both on ``local[2]`` and both forcing every row through a
``noop`` sink (Spark computes each row and throws it away):

* ``combine`` + ``as_minsqsum`` on events of 8 hits with 3 hypothesis names
  (pairs: 28 groups of 9 assignments each), read from Parquet: the Arrow path
  of ionarc.spark (the columnar kernels on Spark's Arrow batches) against a
  plain Python UDF over the Rows Spark builds, calling ionarc.coinset per
  event (``mode="rows"``). Target: >= 10x.
* the ``lma`` data source against ``ionarc.lma.iterate(..., library="arrow")``
  over the same files in one process. Target: within 2x (the ratio printed is
  data source time / iterate time). Next to them, a Python data source that
  yields batches of zeros of the same schema and sizes without reading
  anything: what moving the rows from the Python workers into Spark costs any
  Python data source. Then two of Spark's own: the same rows made inside the
  JVM (``array_repeat`` of zeros, nothing read: what Spark's rows cost by
  themselves) and Spark's built-in Parquet reader over the same rows written
  uncompressed.

Each timing is the best of ``--repeat`` runs after one warm-up job; the Row
UDF, being slow, runs once on a slice of the events (``--row-events``) and the
speed-up compares events per second.
"""

from __future__ import annotations

import argparse
import glob
import os
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

from ionarc import columnar, lma, pulses
from ionarc import spark as isp

NAMES = ["p", "d", "t"]


def make_events(n: int, seed: int = 1) -> pa.Table:
    """n events of 8 hits, every hit with the 3 names, half of them flagged."""
    rng = np.random.default_rng(seed)
    hits, k = n * 8, len(NAMES)
    entries = hits * k
    values = pa.StructArray.from_arrays([pa.array(rng.normal(size=entries)) for _ in range(3)]
                                        + [pa.array(rng.uniform(0, 5, entries))], fields=list(columnar.ANALYZED))
    as_ = pa.MapArray.from_arrays(pa.array(np.arange(0, entries + 1, k, dtype=np.int32)),
                                  pa.array(NAMES * hits), values)
    flags = np.arange(hits, dtype=np.int32) % 3
    hit = pa.StructArray.from_arrays(
        [pa.array(rng.uniform(0, 100, hits)), pa.array(rng.uniform(-40, 40, hits)),
         pa.array(rng.uniform(-40, 40, hits)), as_, pa.array(flags, mask=flags == 0)],
        fields=list(columnar.HIT))
    events = pa.ListArray.from_arrays(pa.array(np.arange(0, hits + 1, 8, dtype=np.int32)), hit)
    return pa.table({"id": np.arange(n), "ev": events})


def best_of(fn, repeat: int, warm=None) -> float:
    (warm or fn)()  # warm-up: Python workers started, files cached
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def noop(df) -> None:
    df.write.format("noop").mode("overwrite").save()


def floor_source(files, step, schema):
    """A Python data source that yields, per file, Arrow batches of the
    ``lma`` source's `schema` and of the sizes ``lma.iterate`` gives with
    `step`, but made of zeros without reading anything: the cost of moving
    those bytes from the Python workers into Spark's rows, the least any
    Python data source pays for them."""
    from pyspark.sql.datasource import DataSource, DataSourceReader, InputPartition
    from pyspark.sql.pandas.types import to_arrow_schema

    sizes = [[len(b["tag"]) for b in lma.iterate(f, step_size=step)] for f in files]
    nsamples = lma.header(files[0])["nsamples"]

    class Reader(DataSourceReader):
        def partitions(self):
            return [InputPartition(k) for k in range(len(files))]

        def read(self, partition):
            import numpy as np
            import pyarrow as pa

            target = to_arrow_schema(schema)
            for m in sizes[partition.value]:
                cols = [pa.array([files[partition.value]] * m), pa.array(np.arange(m, dtype=np.int64)),
                        pa.array(np.zeros(m, np.int32))]
                for field in list(target)[3:]:
                    cols.append(pa.ListArray.from_arrays(pa.array(np.arange(m + 1, dtype=np.int32) * nsamples),
                                                         pa.array(np.zeros(m * nsamples)), type=field.type))
                yield pa.RecordBatch.from_arrays(cols, schema=target)

    class Floor(DataSource):
        @classmethod
        def name(cls):
            return "lma_floor"

        def schema(self):
            return schema

        def reader(self, schema):
            return Reader()

    return Floor


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes")
    parser.add_argument("--events", type=int, help="events for combine + as_minsqsum (default 100,000; quick 2,000)")
    parser.add_argument("--row-events", type=int,
                        help="events for the Row UDF, a slice of the others (default 5,000; quick 1,000)")
    parser.add_argument("--lma-events", type=int, help="events per LMA file (default 10,000; quick 500)")
    parser.add_argument("--repeat", type=int, default=None, help="timed runs per figure (default 2; quick 1)")
    args = parser.parse_args()
    n = args.events or (2_000 if args.quick else 100_000)
    n_rows = min(n, args.row_events or (1_000 if args.quick else 5_000))
    per_file = args.lma_events or (500 if args.quick else 10_000)
    repeat = args.repeat or (1 if args.quick else 2)

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    from pyspark.sql import SparkSession

    # Spark's Parquet reader holds 4,096 rows of waveforms per column and task: 2g of heap is not always enough.
    spark = (SparkSession.builder.master("local[2]").appName("ionarc-bench")
             .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
             .config("spark.driver.host", "127.0.0.1").config("spark.driver.bindAddress", "127.0.0.1")
             .config("spark.driver.memory", "6g").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    isp.register(spark)
    print(f"pyspark {spark.version}, local[2], Python {sys.version.split()[0]}")

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "events.parquet")
        pq.write_table(make_events(n), path, row_group_size=10_000)
        df = spark.read.parquet(path).repartition(2)
        df.cache().count()

        few = spark.read.parquet(path).where(f"id < {n_rows}").repartition(2)
        few.cache().count()
        tiny = few.where("id < 100")

        def arrow_path(d):
            return d.select(isp.as_minsqsum(isp.combine("ev", 2)))

        def row_path(d):
            return d.select(isp.as_minsqsum(isp.combine("ev", 2, mode="rows"), mode="rows"))

        fast = best_of(lambda: noop(arrow_path(df)), repeat)
        # The Row UDF runs on a slice (it is slow); rates are per event.
        slow = best_of(lambda: noop(row_path(few)), 1, warm=lambda: noop(row_path(tiny)))
        rate_fast, rate_slow = n / fast, n_rows / slow
        print(f"\ncombine + as_minsqsum, events of 8 hits x 3 names, pairs:")
        print(f"  Arrow UDFs + columnar kernels   {n:8,} events {fast:8.2f} s  ({rate_fast:10,.0f} events/s)")
        print(f"  Python UDF over Rows + coinset  {n_rows:8,} events {slow:8.2f} s  ({rate_slow:10,.0f} events/s)")
        print(f"  speed-up                        {rate_fast / rate_slow:8.1f}x  (target >= 10x)")
        df.unpersist()
        few.unpersist()

        rng = np.random.default_rng(2)
        nsamples, channels = 1000, (0, 1, 2, 3)
        for k in range(4):
            waves = pulses.simulate([[float(rng.uniform(50, 900))] for _ in range(per_file)], 80.0, nsamples,
                                    noise=1.0, rng=rng)
            pulses.write_lma(os.path.join(tmp, f"run_{k}.lma"), {c: waves for c in channels}, 1e-9, gain=0.25,
                             suppress=4.0)
        files = sorted(glob.glob(os.path.join(tmp, "*.lma")))
        size = sum(os.path.getsize(f) for f in files)

        def direct() -> None:
            for _ in lma.iterate(files, library="arrow"):
                pass

        reader = spark.read.format("lma").load(files)
        spark.dataSource.register(floor_source(files, "16 MB", reader.schema))
        floor = spark.read.format("lma_floor").load()
        # Spark's own readers for comparison: the same rows made inside the
        # JVM from nothing, and read by Spark's built-in Parquet reader.
        from pyspark.sql import functions as F

        events = 4 * per_file
        made = spark.range(0, events, numPartitions=len(files)).select(
            F.lit(files[0]).alias("file"), F.col("id").alias("offset"), F.col("id").cast("int").alias("tag"),
            *[F.array_repeat(F.lit(0.0), nsamples).alias(f"channel{c}") for c in channels])
        pq_dir = os.path.join(tmp, "lma_parquet")
        os.makedirs(pq_dir)
        for k, f in enumerate(files):
            table = pa.Table.from_batches(list(lma.iterate(f, library="arrow"))).replace_schema_metadata(None)
            table = table.cast(pa.schema([pa.field(x.name, pa.list_(x.type.value_type))
                                          if pa.types.is_fixed_size_list(x.type) else x for x in table.schema]))
            pq.write_table(table, os.path.join(pq_dir, f"{k}.parquet"), compression="none")
        from_parquet = spark.read.parquet(pq_dir)

        t_iter = best_of(direct, repeat)
        t_spark = best_of(lambda: noop(reader), repeat)
        t_floor = best_of(lambda: noop(floor), repeat)
        t_made = best_of(lambda: noop(made), repeat)
        t_parquet = best_of(lambda: noop(from_parquet), repeat)
        out = events * len(channels) * nsamples * 8
        print(f"\nLMA reading, 4 files x {per_file:,} events x {len(channels)} channels x {nsamples} samples "
              f"({size / 1e6:.0f} MB of files, {out / 1e9:.2f} GB of float64):")
        print(f"  ionarc.lma.iterate (arrow, one thread)  {t_iter:7.2f} s  ({events / t_iter:10,.0f} events/s)")
        print(f"  spark.read.format('lma'), local[2]      {t_spark:7.2f} s  ({events / t_spark:10,.0f} events/s)")
        print(f"  a Python source of zeros, same batches  {t_floor:7.2f} s  (moving the bytes into Spark, no decoding)")
        print(f"  the same rows made inside the JVM       {t_made:7.2f} s  (Spark's cost of the rows alone)")
        print(f"  Spark's Parquet reader, same rows       {t_parquet:7.2f} s  (uncompressed files)")
        print(f"  data source / iterate                   {t_spark / t_iter:7.2f}x  (target <= 2x)")
        print(f"  data source / source of zeros           {t_spark / t_floor:7.2f}x")
        print(f"  rows made in the JVM / iterate          {t_made / t_iter:7.2f}x")
        print(f"  Spark's Parquet reader / iterate        {t_parquet / t_iter:7.2f}x")
    spark.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
