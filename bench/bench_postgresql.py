"""PostgreSQL export of a writer-made table beside the server's own bulk-load floor, in one run:
``to_postgresql`` of the 8-column table (reading the .sdf, Arrow batches, binary COPY through
ADBC) against ``psql \\copy`` of the same rows from a CSV file already on disk into a table of the
same schema. The ratio is what counts: export / \\copy (the goal: at most 1.5).

A throw-away server is started for the run (``tests/python/pg_server.py``: Debian's PostgreSQL,
``scripts/test_packages.sh`` installs it), with the same settings for both loads.

    .venv/bin/python bench/bench_postgresql.py [--rows 3000000] [--repeats 2]
    .venv/bin/python bench/bench_postgresql.py --script tsql   # the SQL script instead: time, size
                                                              # and peak memory growth (flat?)
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

from environment import OUT, REPO, common_arguments, machine_info, module_info, setup_paths

import generated
from report import print_table, write_results

TABLE = generated.MIXED_TABLE


def time_export(server, source: Path, database: str) -> float:
    import tamarack

    start = time.perf_counter()
    tamarack.to_postgresql(source, server.uri(database), if_exists="replace")
    return time.perf_counter() - start


def time_copy(server, source: Path, csv: Path, database: str) -> float:
    import tamarack
    from tamarack.postgresql_ddl import postgresql_tables

    (table,) = postgresql_tables(tamarack.open(source))
    done = server.psql(database, "-c", f"DROP TABLE IF EXISTS {table.qualified}", "-c", table.create)
    assert done.returncode == 0, done.stderr
    start = time.perf_counter()
    done = server.psql(database, "-c", f"\\copy {table.qualified} from '{csv}' with (format csv, header true)")
    spent = time.perf_counter() - start
    assert done.returncode == 0, done.stderr
    return spent


def script_memory(source: Path, dialect: str) -> dict:
    """Writes the script of the table to a file in this process, which has done nothing else:
    the growth of its peak resident size is what the script writer held."""
    import resource

    import tamarack

    db = tamarack.open(source)
    db.row_count(TABLE)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    out_path = OUT / f"postgresql-bench.{dialect}.sql"
    start = time.perf_counter()
    with open(out_path, "w", encoding="utf-8", errors="surrogatepass") as out:
        rows, _ = tamarack.write_sql_script(db, out, dialect)  # type: ignore[arg-type]
    spent = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    size = out_path.stat().st_size
    out_path.unlink()
    return {"dialect": dialect, "rows": rows, "script_s": spent, "script_bytes": size,
            "peak_rss_growth_kb": after - before}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=3_000_000)
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--script", choices=("tsql", "postgresql", "sqlite"))
    common_arguments(parser)
    args = parser.parse_args()
    setup_paths(args.installed)
    if args.script:
        found = script_memory(generated.mixed_table_file(args.rows)[0], args.script)
        print_table(f"{args.script} script of {found['rows']:,} rows",
                    ["seconds", "MB written", "peak memory growth MB"],
                    [[found["script_s"], found["script_bytes"] / 1e6, found["peak_rss_growth_kb"] / 1024]])
        write_results(f"bench_postgresql_script_{args.script}", {**found, "module": module_info(),
                                                                "machine": machine_info()})
        return
    sys.path.insert(0, str(REPO / "tests" / "python"))
    from pg_server import start_server

    source = generated.mixed_table_file(args.rows)[0]
    csv = generated.mixed_table_csv(source, OUT / f"postgresql-bench-{args.rows}.csv")
    server = start_server()
    try:
        server.create_database("bench")
        export, copy = [], []
        for _ in range(args.repeats):  # interleaved, minimum of each
            export.append(time_export(server, source, "bench"))
            copy.append(time_copy(server, source, csv, "bench"))
        count = server.psql("bench", "-c", f'select count(*) from "{TABLE}"').stdout.strip()
        version = subprocess.run([str(server.binaries / "postgres"), "--version"], capture_output=True,
                                 text=True, check=False).stdout.strip()
    finally:
        server.stop()
    results = {
        "rows": args.rows,
        "loaded_rows": int(count),
        "export_s": min(export),
        "copy_csv_s": min(copy),
        "ratio": min(export) / min(copy),
        "csv_bytes": csv.stat().st_size,
        "server": version,
        "module": module_info(),
        "machine": machine_info(),
    }
    print_table(
        f"PostgreSQL export of {args.rows:,} rows x 8 columns (minimum of {args.repeats})",
        ["to_postgresql s", "psql \\copy CSV s", "export / \\copy"],
        [[results["export_s"], results["copy_csv_s"], results["ratio"]]],
    )
    write_results("bench_postgresql", results)


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    main()
