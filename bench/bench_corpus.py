"""Reading every table of the real files in the corpus, beside Python's sqlite3 on copies.

For each .sdf file of the corpus folder (``../shared/corpus`` beside the repository, or
``--corpus DIR``; encrypted files with the password from ``expected/NAME.json``), a SQLite copy
of every table is written once by ``tamarack.to_sqlite`` into ``bench/out/``. One pass reads
every table of every file: ``read_table`` with every long value read (``LazyLob.read()``), and
sqlite3 ``SELECT *`` + ``fetchall()`` of the same tables in the copies. The database objects and
connections are opened once, before the timings; the passes of the two kinds are interleaved,
and min and median are reported, the ratio being of the minimums (the machine is shared: the
minimum is the run least disturbed by others).

    .venv/bin/python bench/bench_corpus.py [--repeats 15] [--corpus DIR] [--installed]
    taskset -c 0,1 .venv/bin/python bench/bench_corpus.py ...     # held to 2 cores
"""

from __future__ import annotations

import argparse
import gc
import hashlib
import json
import sqlite3
import sys
import time
from pathlib import Path

import environment
import generated
import measure
import report

DEFAULT_CORPUS = environment.REPO.parent / "shared" / "corpus"


def corpus_files(folder: Path) -> list[tuple[Path, str | None]]:
    files = []
    for sdf in sorted(folder.glob("*.sdf")):
        expected = folder / "expected" / f"{sdf.stem}.json"
        password = json.loads(expected.read_text()).get("password") if expected.exists() else None
        files.append((sdf, password))
    return files


def sqlite_copy(sdf: Path, password: str | None) -> tuple[Path, dict[str, str]]:
    """The cached SQLite copy of a file and the SQLite name of each table."""
    import tamarack

    digest = hashlib.sha256(sdf.read_bytes()).hexdigest()[:10]

    def make(path: Path) -> dict:
        tables = tamarack.to_sqlite(sdf, path, password, overwrite=True)
        return {"tables": {t.name: t.sqlite_name for t in tables}}

    path, meta = generated.cached("corpus-sqlite", {"file": sdf.name, "sha256": digest}, make,
                               suffix=".sqlite")
    return path, meta["tables"]


LONG_TYPES = ("ntext", "image")


def long_columns(db, tables: list[str]) -> dict[str, list[str]]:
    return {t: [c.name for c in db.table_schema(t) if c.type_name in LONG_TYPES] for t in tables}


def read_all_tables(db, tables: list[str], longs: dict[str, list[str]], iterate: bool = False) -> int:
    """Reads every table and every long value in it (``iterate``: row by row through
    ``iterate_table``); the count of values read."""
    values = 0
    for name in tables:
        rows = list(db.iterate_table(name)) if iterate else db.read_table(name)
        for column in longs[name]:
            for row in rows:
                value = row[column]
                if value is not None:
                    value.read()
        values += sum(len(row) for row in rows)
    return values


def fetch_all_tables(con: sqlite3.Connection, tables: list[str]) -> int:
    values = 0
    for name in tables:
        rows = con.execute(f'SELECT * FROM "{name}"').fetchall()
        values += sum(len(r) for r in rows)
    return values


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    environment.common_arguments(parser)
    parser.add_argument("--repeats", type=int, default=15)
    parser.add_argument("--corpus", type=Path, default=DEFAULT_CORPUS)
    parser.add_argument("--goal", type=float, default=1.0,
                        help="read_table time / sqlite3 fetchall time")
    args = parser.parse_args()
    if not args.corpus.is_dir():
        sys.exit(f"no corpus folder at {args.corpus}")
    environment.setup_paths(args.installed)
    import tamarack

    opened = []
    for sdf, password in corpus_files(args.corpus):
        lite, names = sqlite_copy(sdf, password)
        db = tamarack.open(sdf, password)
        con = sqlite3.connect(lite)
        opened.append((sdf.name, db, list(names), con, list(names.values()),
                       long_columns(db, list(names))))

    # One untimed pass of each: first-use costs (imports, the datetime C API) and the page cache.
    counts = {}
    for name, db, tables, con, lite_tables, longs in opened:
        counts[name] = (read_all_tables(db, tables, longs), fetch_all_tables(con, lite_tables))
        if counts[name][0] != counts[name][1]:
            sys.exit(f"{name}: {counts[name][0]} values read, {counts[name][1]} in the SQLite copy")

    times: dict[str, list[float]] = {"read_table": [], "iterate_table": [], "sqlite_fetchall": []}
    for _ in range(args.repeats):
        for kind in times:
            gc.collect()
            start = time.perf_counter()
            for _name, db, tables, con, lite_tables, longs in opened:
                if kind != "sqlite_fetchall":
                    read_all_tables(db, tables, longs, iterate=kind == "iterate_table")
                else:
                    fetch_all_tables(con, lite_tables)
            times[kind].append(time.perf_counter() - start)

    summaries = {kind: measure.summary(values) for kind, values in times.items()}
    ratio = summaries["read_table"]["min"] / summaries["sqlite_fetchall"]["min"]
    iterate_ratio = summaries["iterate_table"]["min"] / summaries["sqlite_fetchall"]["min"]
    total_values = sum(c[0] for c in counts.values())
    report.print_table(
        f"corpus: {len(opened)} files, {sum(len(o[2]) for o in opened)} tables, "
        f"{total_values:,} values; {args.repeats} passes each",
        ["read", "min s", "median s", "x sqlite fetchall (min)"],
        [["tamarack read_table, long values read", summaries["read_table"]["min"],
          summaries["read_table"]["median"], ratio],
         ["tamarack iterate_table, long values read", summaries["iterate_table"]["min"],
          summaries["iterate_table"]["median"], iterate_ratio],
         ["sqlite3 SELECT * fetchall()", summaries["sqlite_fetchall"]["min"],
          summaries["sqlite_fetchall"]["median"], 1.0]],
    )
    for what, figure in (("read_table", ratio), ("iterate_table", iterate_ratio)):
        verdict = "met" if figure <= args.goal else "NOT met"
        print(f"goal {what} <= {args.goal}x sqlite3 fetchall: {figure:.2f}x, {verdict}")
    report.write_results("bench_corpus", {"args": {k: str(v) for k, v in vars(args).items()},
                                          "files": list(counts), "values": total_values,
                                          "times": summaries, "ratio_of_minimums": ratio,
                                          "iterate_ratio_of_minimums": iterate_ratio})


if __name__ == "__main__":
    main()
