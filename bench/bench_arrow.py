"""Reading tables as Arrow beside sqlite3 ``fetchall`` of the same rows.

1. Every table of every real file of the corpus (long values included), as ``pyarrow.table(
   db.read_arrow(t))``, against ``SELECT * … fetchall()`` of each table from a SQLite copy of the
   file (made with ``tamarack.to_sqlite``). One database object or connection per repeat, the two
   kinds interleaved; minima are compared. A pass takes a few tens of milliseconds and moves by
   a third with what else runs on this shared machine, so it is repeated ``--corpus-repeats``
   times (default 10).
2. The writer-made table of ``bench_read.py`` (variant A: eight columns, int, nvarchar(50),
   datetime, money, float, bit, bigint, nullable nvarchar(100)) with ``--rows`` rows (default 3M):
   rows per second of ``read_arrow`` into a ``pyarrow.Table`` and of sqlite3 ``fetchall``, and
   the peak memory of each in a fresh process (``VmHWM`` after the imports, as ``bench_read.py``
   takes it) beside the Arrow data's size (``Table.nbytes``).

    .venv/bin/python bench/bench_arrow.py [--rows 3000000] [--repeats 3] [--corpus-repeats 10]
                                          [--installed]
"""

from __future__ import annotations

import argparse
import gc
import json
import sqlite3
import sys
import time
from pathlib import Path

import environment
import generated
import measure
import report

SCRIPT = Path(__file__).resolve()
CORPUS = environment.REPO.parent / "shared" / "corpus"


def corpus_copies() -> list[tuple[Path, Path, str | None]]:
    """(file, SQLite copy, password) of every real file."""
    import tamarack

    copies = []
    for expected in sorted((CORPUS / "expected").glob("*.json")):
        password = json.loads(expected.read_text(encoding="utf-8")).get("password")
        source = CORPUS / f"{expected.stem}.sdf"

        def make(path: Path, source: Path = source, password: str | None = password) -> dict:
            tamarack.to_sqlite(tamarack.open(source, password), path)
            return {}

        copy, _ = generated.cached("arrow-corpus", {"file": source.name}, make, suffix=".sqlite")
        copies.append((source, copy, password))
    return copies


def time_corpus(repeats: int) -> dict:
    import pyarrow
    import tamarack

    copies = corpus_copies()
    best = {"arrow": float("inf"), "sqlite": float("inf")}
    rows = 0
    for _ in range(repeats):
        started = time.perf_counter()
        count = 0
        for source, _copy, password in copies:
            db = tamarack.open(source, password)
            for table in db.list_tables():
                count += pyarrow.table(db.read_arrow(table)).num_rows
        best["arrow"] = min(best["arrow"], time.perf_counter() - started)
        rows = count
        started = time.perf_counter()
        for _source, copy, _password in copies:
            con = sqlite3.connect(copy)
            for (name,) in con.execute("SELECT name FROM sqlite_master WHERE type = 'table'").fetchall():
                con.execute(f'SELECT * FROM "{name}"').fetchall()
            con.close()
        best["sqlite"] = min(best["sqlite"], time.perf_counter() - started)
    return {"rows": rows, "arrow_s": best["arrow"], "sqlite_s": best["sqlite"],
            "ratio": best["arrow"] / best["sqlite"]}


def measure_child(kind: str, path: str) -> dict:
    """Run in a fresh process: read once, report the peak memory over the imports."""
    import pyarrow
    import tamarack  # noqa: F401

    gc.collect()
    measure.reset_peak_rss()
    base = measure.current_rss()
    started = time.perf_counter()
    if kind == "arrow":
        table = pyarrow.table(tamarack.open(path).read_arrow("Items"))
        size = table.nbytes
    else:
        con = sqlite3.connect(path)
        rows = con.execute("SELECT * FROM Items").fetchall()
        size = len(rows)
    seconds = time.perf_counter() - started
    return {"seconds": seconds, "peak_bytes": measure.peak_rss() - base, "size": size}


def time_big(rows: int, repeats: int, env: dict[str, str]) -> dict:
    import bench_read
    import pyarrow
    import tamarack

    sdf, _ = bench_read.sdf_file(rows, "A")
    lite, _ = bench_read.sqlite_file(rows, "A")
    best = {"arrow": float("inf"), "sqlite": float("inf")}
    for _ in range(repeats):
        db = tamarack.open(sdf)
        started = time.perf_counter()
        table = pyarrow.table(db.read_arrow("Items"))
        best["arrow"] = min(best["arrow"], time.perf_counter() - started)
        arrow_bytes = table.nbytes
        del table, db
        con = sqlite3.connect(lite)
        started = time.perf_counter()
        con.execute("SELECT * FROM Items").fetchall()
        best["sqlite"] = min(best["sqlite"], time.perf_counter() - started)
        con.close()
        gc.collect()
    memory = {kind: environment.run_child(SCRIPT, [kind, str(path)], env)
              for kind, path in (("arrow", sdf), ("sqlite", lite))}
    return {
        "rows": rows,
        "arrow_s": best["arrow"],
        "sqlite_s": best["sqlite"],
        "rate_ratio": best["sqlite"] / best["arrow"],
        "arrow_bytes": arrow_bytes,
        "arrow_peak_bytes": memory["arrow"]["peak_bytes"],
        "sqlite_peak_bytes": memory["sqlite"]["peak_bytes"],
        "peak_over_arrow_size": memory["arrow"]["peak_bytes"] / arrow_bytes,
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=3_000_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--corpus-repeats", type=int, default=10)
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    environment.common_arguments(parser)
    args = parser.parse_args()
    entries = environment.setup_paths(args.installed)
    if args.child:
        print(json.dumps(measure_child(*args.child)))
        return
    results: dict = {"machine": environment.machine_info()}
    if (CORPUS / "expected").is_dir():
        corpus = time_corpus(args.corpus_repeats)
        results["corpus"] = corpus
        report.print_table("Corpus, every table", ["rows", "arrow s", "sqlite3 fetchall s", "ratio"],
                           [[corpus["rows"], corpus["arrow_s"], corpus["sqlite_s"], corpus["ratio"]]])
    else:
        print(f"corpus not present at {CORPUS}: skipped", file=sys.stderr)
    big = time_big(args.rows, args.repeats, environment.child_env(entries))
    results["big"] = big
    report.print_table(
        f"{args.rows} rows, 8 columns",
        ["arrow s", "sqlite3 s", "rate ×", "Arrow MB", "Arrow peak MB", "sqlite3 peak MB", "peak / size"],
        [[big["arrow_s"], big["sqlite_s"], big["rate_ratio"], big["arrow_bytes"] / measure.MB,
          big["arrow_peak_bytes"] / measure.MB, big["sqlite_peak_bytes"] / measure.MB, big["peak_over_arrow_size"]]],
    )
    print(f"results: {report.write_results('arrow', results)}")


if __name__ == "__main__":
    main()
