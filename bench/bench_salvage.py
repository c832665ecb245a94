"""What salvage costs on an intact file, side by side with the strict read in one run: the SQLite
export (``to_sqlite`` of ``tamarack.open(path, salvage=True)`` against ``to_sqlite`` of the path),
the Parquet export, the CSV dump and the PostgreSQL script, ``read_table`` and ``iterate_table`` of a writer-made table. The ratios are what count (goal:
at most 1.1 each); repeats are interleaved and the minimum of each kept.

    .venv/bin/python bench/bench_salvage.py [--rows 3000000] [--repeats 2]
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from collections.abc import Callable
from pathlib import Path

from bench_export import TABLE, fresh
from environment import OUT, common_arguments, machine_info, module_info, setup_paths

import generated
from report import print_table, write_results


def timed(action: Callable[[], object]) -> float:
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def measurements(source: Path) -> dict[str, tuple[Callable[[], object], Callable[[], object]]]:
    import tamarack

    def export(salvage: bool) -> Callable[[], object]:
        def run() -> object:
            out = fresh(OUT / "salvage-bench.sqlite")
            db = tamarack.open(source, salvage=salvage)
            return tamarack.to_sqlite(db, out, overwrite=True)
        return run

    def read(salvage: bool) -> Callable[[], object]:
        return lambda: tamarack.open(source, salvage=salvage).read_table(TABLE)

    def iterate(salvage: bool) -> Callable[[], object]:
        def run() -> object:
            for _ in tamarack.open(source, salvage=salvage).iterate_table(TABLE):
                pass
            return None
        return run

    def parquet(salvage: bool) -> Callable[[], object]:
        def run() -> object:
            return tamarack.to_parquet(tamarack.open(source, salvage=salvage), OUT / "salvage-bench-parquet",
                                       overwrite=True)
        return run

    def csv(salvage: bool) -> Callable[[], object]:
        def run() -> object:
            with open(fresh(OUT / "salvage-bench.csv"), "w", encoding="utf-8", newline="") as out:
                return tamarack.dump_table(tamarack.open(source, salvage=salvage), TABLE, out)
        return run

    def sql_script(salvage: bool) -> Callable[[], object]:
        def run() -> object:
            with open(fresh(OUT / "salvage-bench.sql"), "w", encoding="utf-8", newline="") as out:
                return tamarack.write_sql_script(tamarack.open(source, salvage=salvage), out, "postgresql")
        return run

    return {name: (make(False), make(True)) for name, make in
            (("SQLite export", export), ("Parquet export", parquet), ("CSV dump", csv),
             ("SQL script", sql_script),
             ("read_table", read), ("iterate_table", iterate))}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--rows", type=int, default=3_000_000)
    parser.add_argument("--repeats", type=int, default=2)
    common_arguments(parser)
    args = parser.parse_args()
    setup_paths(args.installed)
    source = generated.mixed_table_file(args.rows)[0]
    times: dict[str, tuple[list[float], list[float]]] = {}
    for _ in range(args.repeats):  # interleaved, minimum of each
        for name, (strict, salvage) in measurements(source).items():
            strict_times, salvage_times = times.setdefault(name, ([], []))
            strict_times.append(timed(strict))
            salvage_times.append(timed(salvage))
    results = {
        "rows": args.rows,
        "measurements": {name: {"strict_s": min(s), "salvage_s": min(v), "ratio": min(v) / min(s)}
                         for name, (s, v) in times.items()},
        "module": module_info(),
        "machine": machine_info(),
    }
    print_table(
        f"Salvage of an intact {args.rows:,}-row table beside the strict read (minimum of {args.repeats})",
        ["what", "strict s", "salvage s", "salvage / strict"],
        [[name, m["strict_s"], m["salvage_s"], m["ratio"]] for name, m in results["measurements"].items()],
    )
    write_results("bench_salvage", results)


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    main()
