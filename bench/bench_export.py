"""SQLite export of a writer-made table beside its parts, measured in one run: ``to_sqlite`` of the
table against iterating it (``iterate_table``) plus sqlite3 ``executemany`` of the same rows into
the same schema. The ratio is what counts: export / (iterate + executemany). Beside them, in the
same rounds, the sqlite3 shell's ``.import`` of the same rows from a CSV file already on disk (the
CSV dump, written once) into the export's own ``CREATE TABLE``: export / .import (the goal: at
most 1.1). The shell is Debian's ``sqlite3`` (``scripts/test_packages.sh`` installs it).

    .venv/bin/python bench/bench_export.py [--rows 3000000] [--repeats 2] [--profile]
"""

from __future__ import annotations

import argparse
import cProfile
import io
import os
import pstats
import sqlite3
import subprocess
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


def time_shell_import(source: Path, csv: Path) -> float:
    """The sqlite3 shell's ``.import`` of ``csv`` into the export's ``CREATE TABLE``, the database
    set up as the export sets it up, in a fresh file; the whole shell run is timed."""
    import tamarack
    from tamarack.ddl import sqlite_tables

    (table,) = sqlite_tables(tamarack.open(source))
    out = fresh(OUT / "import-bench.sqlite")
    script = "\n".join([
        "PRAGMA journal_mode = MEMORY;",
        "PRAGMA synchronous = OFF;",
        table.create.rstrip(";") + ";",
        f'.import --csv --skip 1 "{csv}" "{table.sqlite_name}"',
        "",
    ])
    start = time.perf_counter()
    subprocess.run(["sqlite3", "-bail", str(out)], input=script, text=True, check=True,
                   stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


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
    csv = generated.mixed_table_csv(source, OUT / f"export-import-{source.stem}.csv")
    export, iterate, insert, shell = [], [], [], []
    for _ in range(args.repeats):  # interleaved, minimum of each
        export.append(time_export(source))
        shell.append(time_shell_import(source, csv))
        iterate.append(time_iterate(source))
        insert.append(time_executemany(source))
    results = {
        "rows": args.rows,
        "export_s": min(export),
        "iterate_s": min(iterate),
        "executemany_s": min(insert),
        "ratio": min(export) / (min(iterate) + min(insert)),
        "shell_import_s": min(shell),
        "shell_import_median_s": sorted(shell)[len(shell) // 2],
        "export_median_s": sorted(export)[len(export) // 2],
        "ratio_to_shell_import": min(export) / min(shell),
        "module": module_info(),
        "machine": machine_info(),
    }
    print_table(
        f"SQLite export of {args.rows:,} rows x 8 columns (minimum of {args.repeats})",
        ["export s", "iterate s", "executemany s", "export / (iterate + executemany)",
         "sqlite3 .import s", "export / .import"],
        [[results["export_s"], results["iterate_s"], results["executemany_s"], results["ratio"],
          results["shell_import_s"], results["ratio_to_shell_import"]]],
    )
    if args.profile:
        results["profile"] = profile_export(source)
        print(results["profile"])
    write_results("bench_export", results)


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    main()
