"""SQLite export of a writer-made table beside its parts, measured in one run: ``to_sqlite`` of the
table against iterating it (``iterate_table``) plus sqlite3 ``executemany`` of the same rows into
the same schema. The ratio is what counts: export / (iterate + executemany).

    .venv/bin/python bench/bench_export.py [--rows 3000000] [--repeats 2] [--profile]
"""

from __future__ import annotations

import argparse
import cProfile
import io
import os
import pstats
import sqlite3
import sys
import time
from pathlib import Path

from environment import OUT, common_arguments, machine_info, module_info, setup_paths

import generated
from report import print_table, write_results

TABLE = generated.MIXED_TABLE


def fresh(path: Path) -> Path:
    for suffix in ("", "-journal"):
        Path(str(path) + suffix).unlink(missing_ok=True)
    return path


def time_export(source: Path) -> float:
    import tamarack

    out = fresh(OUT / "export-bench.sqlite")
    start = time.perf_counter()
    tamarack.to_sqlite(source, out, overwrite=True)
    return time.perf_counter() - start


def time_iterate(source: Path) -> float:
    import tamarack

    db = tamarack.open(source)
    start = time.perf_counter()
    for _ in db.iterate_table(TABLE):
        pass
    return time.perf_counter() - start


def time_executemany(source: Path) -> float:
    """sqlite3 alone: the rows, already in SQLite's forms, inserted into the export's schema with
    the connection set up as the export sets it up; only the executemany calls are timed."""
    import tamarack
    from tamarack.ddl import sqlite_tables

    db = tamarack.open(source)
    (table,) = sqlite_tables(db)
    out = fresh(OUT / "executemany-bench.sqlite")
    connection = sqlite3.connect(out, isolation_level=None)
    connection.execute("PRAGMA journal_mode = MEMORY")
    connection.execute("PRAGMA synchronous = OFF")
    connection.execute("BEGIN")
    connection.execute(table.create)
    insert = f'INSERT INTO "{table.sqlite_name}" VALUES ({", ".join("?" * len(table.column_names))})'
    spent = 0.0
    for rows, _ in db.sqlite_row_batches(TABLE, 500):
        start = time.perf_counter()
        connection.executemany(insert, rows)
        spent += time.perf_counter() - start
    connection.execute("COMMIT")
    connection.close()
    return spent


def profile_export(source: Path) -> str:
    import tamarack

    out = fresh(OUT / "export-profile.sqlite")
    profiler = cProfile.Profile()
    profiler.enable()
    tamarack.to_sqlite(source, out, overwrite=True)
    profiler.disable()
    text = io.StringIO()
    pstats.Stats(profiler, stream=text).sort_stats("tottime").print_stats(8)
    return text.getvalue()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=3_000_000)
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--profile", action="store_true")
    common_arguments(parser)
    args = parser.parse_args()
    setup_paths(args.installed)
    source = generated.mixed_table_file(args.rows)[0]
    export, iterate, insert = [], [], []
    for _ in range(args.repeats):  # interleaved, minimum of each
        export.append(time_export(source))
        iterate.append(time_iterate(source))
        insert.append(time_executemany(source))
    results = {
        "rows": args.rows,
        "export_s": min(export),
        "iterate_s": min(iterate),
        "executemany_s": min(insert),
        "ratio": min(export) / (min(iterate) + min(insert)),
        "module": module_info(),
        "machine": machine_info(),
    }
    print_table(
        f"SQLite export of {args.rows:,} rows x 8 columns (minimum of {args.repeats})",
        ["export s", "iterate s", "executemany s", "export / (iterate + executemany)"],
        [[results["export_s"], results["iterate_s"], results["executemany_s"], results["ratio"]]],
    )
    if args.profile:
        results["profile"] = profile_export(source)
        print(results["profile"])
    write_results("bench_export", results)


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    main()
