"""The Spark data source (``tamarack.spark``) beside Spark's own Parquet reader and beside Dask.

1. One large table: the 3M-row table of the read benchmark (variant A, eight columns) read through
   ``spark.read.format("sdf")`` and, from a Parquet copy of the same rows written by Spark from
   that DataFrame (so the same types), through ``spark.read.parquet``. Two queries on each:
   ``count(*)`` and a sum over every row (``sum(Price), sum(Id)``). The goal: the .sdf read
   takes at most twice the time of the Parquet read.
   Beside them, the floor of Spark's Python data source API: a source reading no file that
   yields the same Arrow batches in the same partitions from memory.
   Beside them, outside Spark: the same table read whole on one thread and as the shares Spark
   reads (one after another, one thread each), so that what the shares' own checks cost (the
   last share counts the row heads of every page against the stored count) shows as the sum of
   the shares over the whole read, and as the last share over the median of the others.
2. A fleet: 100 files of 30,000 rows of the same kind in one directory, read through Spark and
   through ``tamarack.dask.read_table`` on a LocalCluster of as many one-thread worker processes
   as Spark has cores (started once, outside the timing): the row count and the same sum. Spark
   twice: with the small files grouped into shared partitions (the source as it is) and with a
   partition a file (the same source with the grouping turned off), side by side.

The Spark session (``local[CORES]``, one for the whole run) and the Dask cluster are started
before any timing; every query runs once untimed first (Python workers started, the JIT warm).
The kinds are interleaved repeat by repeat so that a drift of the machine hits them alike; the
minimum and median are reported, ratios are of medians.

    .venv/bin/python bench/bench_spark.py [--rows 3000000] [--cores 4] [--fleet 100]
                                          [--fleet-rows 30000] [--repeats 5] [--installed]
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import sys
import time
from collections.abc import Callable
from pathlib import Path

import environment
import generated
import report

TABLE = generated.MIXED_TABLE


def fleet_directory(count: int, rows: int) -> Path:
    """``count`` files of ``rows`` rows each, the same table in every one (different rows)."""
    import sdfwriter as w

    root = environment.OUT / f"spark-fleet-{count}-{rows}-v{generated.GENERATOR_VERSION}"
    marker = root / ".complete"
    if not marker.exists():
        shutil.rmtree(root, ignore_errors=True)
        root.mkdir(parents=True)
        print(f"  generating {count} files of {rows:,} rows in {root} ...", flush=True)
        for n in range(count):
            table = w.Table(TABLE, generated.mixed_columns("A"), rows=generated.mixed_rows(rows, "A"))
            w.write(w.Database([table]), root / f"device-{n:03d}.sdf", seed=n)
        marker.write_text("")
    return root


def register_floor_source(spark, batch_file: Path, rows: int, partitions: int) -> None:
    """A Python data source that reads no file: each of ``partitions`` partitions yields the
    table's first Arrow batch (already in Spark's types, kept in ``batch_file``) over and over,
    ``rows`` rows in all. What it costs is what Spark's Python data source API costs for these
    rows: the floor under any reader written with it."""
    from pyspark.sql.datasource import DataSource, DataSourceReader, InputPartition

    class FloorReader(DataSourceReader):
        def partitions(self):
            return [InputPartition(i) for i in range(partitions)]

        def read(self, partition):
            import pyarrow

            with pyarrow.memory_map(str(batch_file)) as source:
                batch = pyarrow.ipc.open_file(source).get_batch(0)
            share = rows // partitions + (1 if partition.value < rows % partitions else 0)
            while share > 0:
                piece = batch.slice(0, min(share, batch.num_rows))
                share -= piece.num_rows
                yield piece

    class FloorSource(DataSource):
        @classmethod
        def name(cls):
            return "floor"

        def reader(self, schema):
            return FloorReader()

    spark.dataSource.register(FloorSource)


def register_ungrouped_source(spark, cores: int) -> None:
    """The ``sdf`` source with one partition a small file, as ``sdf_ungrouped``: the planning
    before small files were grouped."""
    import tamarack.spark

    class Ungrouped(tamarack.spark.SdfDataSource):
        default_parallelism = cores
        group_small_files = False

        @classmethod
        def name(cls):
            return "sdf_ungrouped"

    spark.dataSource.register(Ungrouped)


def time_shares(path: Path, shares: int, repeats: int) -> dict[str, object]:
    """The table read whole on one thread, and as ``shares`` shares one after another."""
    import _tamarack

    db = _tamarack.SqlceDatabase(str(path))

    def rows(stream) -> int:
        return sum(batch.num_rows for batch in stream)

    kinds: dict[str, Callable[[], object]] = {"whole, one thread": lambda: rows(db.read_arrow(TABLE, threads=1))}
    for index in range(shares):
        kinds[f"share {index} of {shares}"] = lambda index=index: rows(db.read_arrow(TABLE, share=(index, shares)))
    times = time_kinds(kinds, repeats)
    db.close()
    if sum(int(times[f"share {i} of {shares}"]["answer"]) for i in range(shares)) != int(times["whole, one thread"]["answer"]):
        sys.exit("the shares do not add up to the whole table")
    whole = times["whole, one thread"]["median"]
    share_medians = [times[f"share {i} of {shares}"]["median"] for i in range(shares)]
    others = statistics.median(share_medians[:-1]) if shares > 1 else share_medians[0]
    return {"times": times, "shares_over_whole": sum(share_medians) / whole,
            "last_share_over_others": share_medians[-1] / others}


def time_kinds(kinds: dict[str, Callable[[], object]], repeats: int) -> dict[str, dict]:
    """Each kind once untimed, then ``repeats`` interleaved timed runs."""
    answers = {kind: run() for kind, run in kinds.items()}
    times: dict[str, list[float]] = {kind: [] for kind in kinds}
    for _ in range(repeats):
        for kind, run in kinds.items():
            start = time.perf_counter()
            answer = run()
            times[kind].append(time.perf_counter() - start)
            if answer != answers[kind]:
                sys.exit(f"{kind} gave {answer!r}, then {answers[kind]!r}")
            print(f"  {kind:28} {times[kind][-1]:7.3f} s   load {os.getloadavg()[0]:.1f}", flush=True)
    return {
        kind: {"seconds": values, "min": min(values), "median": statistics.median(values), "answer": repr(answers[kind])}
        for kind, values in times.items()
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    environment.common_arguments(parser)
    parser.add_argument("--rows", type=int, default=3_000_000)
    parser.add_argument("--cores", type=int, default=4, help="Spark's local[N] and Dask's workers")
    parser.add_argument("--fleet", type=int, default=100, help="files of the fleet")
    parser.add_argument("--fleet-rows", type=int, default=30_000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    entries = environment.setup_paths(args.installed)
    # Spark's and Dask's Python workers import tamarack from the same place.
    os.environ["PYTHONPATH"] = environment.child_env(entries)["PYTHONPATH"]
    os.environ["PYSPARK_PYTHON"] = sys.executable

    from pyspark.sql import SparkSession

    import tamarack.spark

    large = generated.mixed_table_file(args.rows)[0]
    fleet = fleet_directory(args.fleet, args.fleet_rows)

    spark = (
        SparkSession.builder.master(f"local[{args.cores}]")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.shuffle.partitions", str(args.cores))
        .config("spark.driver.memory", "4g")
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    tamarack.spark.register(spark)
    results: dict[str, object] = {"cores": args.cores, "rows": args.rows}
    try:
        sdf = spark.read.format("sdf").option("table", TABLE).load(str(large))
        parquet_dir = environment.OUT / f"spark-parquet-{large.stem}"
        if not (parquet_dir / "_SUCCESS").exists():
            shutil.rmtree(parquet_dir, ignore_errors=True)
            sdf.write.parquet(str(parquet_dir))
        parquet = spark.read.parquet(str(parquet_dir))
        sdf.createOrReplaceTempView("items_sdf")
        parquet.createOrReplaceTempView("items_parquet")

        # The floor: the same rows in the same partitions from memory, no file read.
        import pyarrow

        # batches of the size the source hands over
        first = sdf.limit(tamarack.spark._BATCH_ROWS).toArrow().combine_chunks().to_batches()[0]
        batch_file = environment.OUT / "spark-floor-batch.arrow"
        with pyarrow.ipc.new_file(str(batch_file), first.schema) as out:
            out.write_batch(first)
        partitions = sdf.rdd.getNumPartitions()
        register_floor_source(spark, batch_file, args.rows, partitions)
        spark.read.format("floor").schema(sdf.schema).load().createOrReplaceTempView("items_floor")
        results["partitions"] = partitions

        def query(sql: str) -> Callable[[], object]:
            return lambda: tuple(spark.sql(sql).collect()[0])

        print(f"\none table, {args.rows:,} rows, Spark local[{args.cores}]", flush=True)
        single = time_kinds(
            {
                "sdf count(*)": query("SELECT count(*) FROM items_sdf"),
                "parquet count(*)": query("SELECT count(*) FROM items_parquet"),
                "sdf sum": query("SELECT sum(Price), sum(Id) FROM items_sdf"),
                "parquet sum": query("SELECT sum(Price), sum(Id) FROM items_parquet"),
                "floor count(*)": query("SELECT count(*) FROM items_floor"),
            },
            args.repeats,
        )
        ratios = {
            "count(*)": single["sdf count(*)"]["median"] / single["parquet count(*)"]["median"],
            "sum": single["sdf sum"]["median"] / single["parquet sum"]["median"],
        }
        both = (single["sdf count(*)"]["median"] + single["sdf sum"]["median"]) / (
            single["parquet count(*)"]["median"] + single["parquet sum"]["median"]
        )
        floor = single["floor count(*)"]["median"]
        results["one_table"] = {"times": single, "sdf_over_parquet": ratios, "sdf_over_parquet_both": both,
                                "floor_over_parquet_count": floor / single["parquet count(*)"]["median"],
                                "sdf_over_floor_count": single["sdf count(*)"]["median"] / floor}
        report.print_table(
            f"one table of {args.rows:,} rows in {partitions} partitions (median of {args.repeats}; "
            "goal: sdf / parquet <= 2)",
            ["query", "sdf s", "parquet s", "sdf / parquet"],
            [[q, single[f"sdf {q}"]["median"], single[f"parquet {q}"]["median"], ratios[q]] for q in ratios]
            + [["both", "", "", both],
               ["count(*), Python-source floor", floor, "", floor / single["parquet count(*)"]["median"]],
               ["count(*), sdf / floor", "", "", single["sdf count(*)"]["median"] / floor]],
        )

        print(f"\none table, {args.rows:,} rows, outside Spark: whole and in {partitions} shares", flush=True)
        shares = time_shares(large, partitions, args.repeats)
        results["shares"] = shares
        report.print_table(
            f"the table whole and in {partitions} shares, one thread each (median of {args.repeats})",
            ["measure", "ratio"],
            [["sum of the shares / whole", shares["shares_over_whole"]],
             ["last share (counts every page's heads) / median other share", shares["last_share_over_others"]]],
        )

        import distributed

        import tamarack.dask

        cluster = distributed.LocalCluster(
            n_workers=args.cores, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=40
        )
        client = distributed.Client(cluster)
        try:
            # Both read the two columns the query uses (Dask prunes by itself; Spark's Python
            # sources are not told, so the option names them).
            register_ungrouped_source(spark, args.cores)
            grouped = spark.read.format("sdf").option("table", TABLE).option("columns", "Price,Id").load(str(fleet))
            grouped.createOrReplaceTempView("fleet")
            ungrouped = (spark.read.format("sdf_ungrouped").option("table", TABLE).option("columns", "Price,Id")
                         .load(str(fleet)))
            ungrouped.createOrReplaceTempView("fleet_ungrouped")
            fleet_partitions = {"grouped": grouped.rdd.getNumPartitions(),
                                "a partition a file": ungrouped.rdd.getNumPartitions()}

            def dask_run() -> object:
                frame = tamarack.dask.read_table(str(fleet), TABLE, columns=["Price", "Id"])
                count, price, counter = client.compute(
                    [frame["Id"].count(), frame["Price"].astype("float64").sum(), frame["Id"].sum()],
                    sync=True,
                )
                return (int(count), round(float(price), 2), int(counter))

            def spark_fleet(view: str) -> Callable[[], object]:
                def run() -> object:
                    row = spark.sql(f"SELECT count(*), sum(Price), sum(Id) FROM {view}").collect()[0]
                    return (int(row[0]), round(float(row[1]), 2), int(row[2]))

                return run

            print(f"\na fleet of {args.fleet} files of {args.fleet_rows:,} rows, partitions {fleet_partitions}",
                  flush=True)
            fleet_times = time_kinds(
                {"spark sdf fleet": spark_fleet("fleet"),
                 "spark sdf fleet, a partition a file": spark_fleet("fleet_ungrouped"),
                 "dask read_table fleet": dask_run},
                args.repeats,
            )
        finally:
            client.close()
            cluster.close()
        dask = fleet_times["dask read_table fleet"]["median"]
        ratio = fleet_times["spark sdf fleet"]["median"] / dask
        before = fleet_times["spark sdf fleet, a partition a file"]["median"] / dask
        results["fleet"] = {"files": args.fleet, "rows_each": args.fleet_rows, "times": fleet_times,
                            "partitions": fleet_partitions, "spark_over_dask": ratio,
                            "spark_a_partition_a_file_over_dask": before}
        report.print_table(
            f"fleet of {args.fleet} files (median of {args.repeats}; partitions {fleet_partitions})",
            ["kind", "median s", "min s"],
            [[kind, value["median"], value["min"]] for kind, value in fleet_times.items()]
            + [["spark / dask", ratio, ""], ["spark, a partition a file / dask", before, ""]],
        )
    finally:
        spark.stop()
    report.write_results("bench_spark", {"load_average_at_end": os.getloadavg(), **results})


if __name__ == "__main__":
    main()
