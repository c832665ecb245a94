"""Reading a large table: rows per second and peak memory, beside Python's sqlite3.

A table of one million rows of mixed types is written as a .sdf file and, from the same
generator, as a SQLite file. Variant A has eight columns (int, nvarchar(50), datetime, money,
float, bit, bigint, nullable nvarchar(100)); variant B adds numeric(18,4) and uniqueidentifier.

Times are taken in this process (``time.perf_counter``), a fresh database object or connection
per repeat, the kinds interleaved repeat by repeat so that a drift of the machine hits all alike;
min and median are reported, ratios are of medians. Peak memory is measured in a fresh process
per kind: the peak resident size during the read (``VmHWM``, reset after the imports through
``/proc/self/clear_refs``) minus the resident size after the imports. ``ru_maxrss`` is not used
for it: a child's starts at the parent's size at the fork, and the parent is large here.

With ``--profile`` a 100k-row table of each variant is read under ``valgrind --tool=callgrind``
(counting instructions only inside ``read_table``) and the top functions are printed and kept;
then the full tables' ``read_table`` is sampled with ``perf record -e cpu-clock`` (time, kernel
included).

    .venv/bin/python bench/bench_read.py [--rows 1000000] [--repeats 3] [--variants A,B]
                                         [--profile] [--installed]
"""

from __future__ import annotations

import argparse
import collections
import gc
import json
import sqlite3
import sys
import time
from pathlib import Path

import environment
import generated
import measure
import profiles
import report
import sqlite_copies

SCRIPT = Path(__file__).resolve()
TABLE = generated.MIXED_TABLE


# ---- generated files ----------------------------------------------------------------------------


def sdf_file(rows: int, variant: str) -> tuple[Path, dict]:
    return generated.mixed_table_file(rows, variant)


def sqlite_file(rows: int, variant: str) -> tuple[Path, dict]:
    def make(path: Path) -> dict:
        names = [c.name for c in generated.mixed_columns(variant)]
        con = sqlite3.connect(path)
        con.execute("PRAGMA journal_mode=OFF")
        con.execute(f"CREATE TABLE {TABLE} ({', '.join(f'{n} {sqlite_copies.SQLITE_TYPES[n]}' for n in names)})")
        con.executemany(
            f"INSERT INTO {TABLE} VALUES ({', '.join('?' * len(names))})",
            map(sqlite_copies.sqlite_value_row, generated.mixed_rows(rows, variant)),
        )
        con.commit()
        con.close()
        return {}

    return generated.cached("read-sqlite", {"rows": rows, "variant": variant}, make, suffix=".sqlite")


# ---- what is measured ---------------------------------------------------------------------------


def op_read_table(path: str):
    import tamarack

    db = tamarack.open(path)
    return lambda: db.read_table(TABLE)


def op_read_table_nogc(path: str):
    run = op_read_table(path)

    def go():
        gc.disable()
        try:
            return run()
        finally:
            gc.enable()

    return go


def op_iterate(path: str):
    import tamarack

    db = tamarack.open(path)
    # deque(maxlen=0) consumes the iterator with the least work of its own
    return lambda: collections.deque(db.iterate_table(TABLE), maxlen=0)


def op_sqlite_fetchall(path: str):
    con = sqlite3.connect(path)
    return lambda: con.execute(f"SELECT * FROM {TABLE}").fetchall()


def op_sqlite_dicts(path: str):
    con = sqlite3.connect(path)

    def go():
        cursor = con.execute(f"SELECT * FROM {TABLE}")
        names = [d[0] for d in cursor.description]
        return [dict(zip(names, row)) for row in cursor]

    return go


def op_sqlite_iterate(path: str):
    con = sqlite3.connect(path)
    return lambda: collections.deque(con.execute(f"SELECT * FROM {TABLE}"), maxlen=0)


# kind -> (operation, which file, shown as)
KINDS = {
    "read_table": (op_read_table, "sdf", "tamarack read_table"),
    "iterate_table": (op_iterate, "sdf", "tamarack iterate_table (consumed by deque)"),
    "sqlite_fetchall": (op_sqlite_fetchall, "sqlite", "sqlite3 SELECT * fetchall()"),
    "read_table_nogc": (op_read_table_nogc, "sdf", "read_table, gc disabled (informative)"),
    "sqlite_dicts": (op_sqlite_dicts, "sqlite", "sqlite3 rows as dicts (informative)"),
}
MEMORY_KINDS = {
    "iterate_table": op_iterate,
    "read_table": op_read_table,
    "sqlite_fetchall": op_sqlite_fetchall,
    "sqlite_iterate": op_sqlite_iterate,
}


def child(kind: str, path: str) -> None:
    """Runs in a fresh process: peak memory of one kind of read."""
    import tamarack  # noqa: F401 - imported before the baseline, as a user's program would

    gc.collect()
    reset = measure.reset_peak_rss()
    baseline = measure.current_rss() if reset else measure.peak_rss()
    maxrss_before = measure.max_rss_bytes()
    run = MEMORY_KINDS[kind](path)
    result = run()
    peak = measure.peak_rss()
    rows = len(result) if isinstance(result, list) else None
    print(json.dumps({"baseline": baseline, "peak": peak, "rows": rows, "peak_reset": reset,
                      "ru_maxrss_delta": measure.max_rss_bytes() - maxrss_before}))


def check_same_rows(sdf: Path, lite: Path) -> None:
    import tamarack

    db = tamarack.open(sdf)
    con = sqlite3.connect(lite)
    count = con.execute(f"SELECT COUNT(*) FROM {TABLE}").fetchone()[0]
    if db.row_count(TABLE) != count:
        sys.exit(f"row counts differ: {db.row_count(TABLE)} in {sdf.name}, {count} in {lite.name}")
    first = next(iter(db.iterate_table(TABLE)))
    expected = con.execute(f"SELECT Id, Name, Note FROM {TABLE} WHERE Id = ?", (first["Id"],)).fetchone()
    if (first["Id"], first["Name"], first["Note"]) != expected:
        sys.exit(f"rows differ: {first} against {expected}")


def warm_up(paths: dict[str, str]) -> None:
    """First-use costs (imports of decimal and uuid, the datetime C API) out of the timings."""
    import itertools

    import tamarack

    db = tamarack.open(paths["sdf"])
    collections.deque(itertools.islice(db.iterate_table(TABLE), 1000), maxlen=0)
    con = sqlite3.connect(paths["sqlite"])
    con.execute(f"SELECT * FROM {TABLE} LIMIT 1000").fetchall()
    con.close()


def time_variant(variant: str, rows: int, repeats: int) -> dict:
    sdf, meta = sdf_file(rows, variant)
    lite, _ = sqlite_file(rows, variant)
    check_same_rows(sdf, lite)
    measure.warm_page_cache(sdf)
    measure.warm_page_cache(lite)
    paths = {"sdf": str(sdf), "sqlite": str(lite)}
    warm_up(paths)
    times: dict[str, list[float]] = {kind: [] for kind in KINDS}
    for _ in range(repeats):
        for kind, (make, which, _label) in KINDS.items():
            run = make(paths[which])
            gc.collect()
            start = time.perf_counter()
            result = run()
            elapsed = time.perf_counter() - start
            del result, run
            gc.collect()
            times[kind].append(elapsed)
    summaries = {kind: measure.summary(values) for kind, values in times.items()}
    for s in summaries.values():
        s["rows_per_s_median"] = rows / s["median"]
        s["rows_per_s_best"] = rows / s["min"]
    base = summaries["sqlite_fetchall"]["median"]
    return {
        "rows": rows,
        "sdf_file": sdf.name,
        "sdf_size": meta["size"],
        "sdf_pages": meta["pages"],
        "sqlite_size": lite.stat().st_size,
        "times": summaries,
        "ratio_to_sqlite_fetchall": {kind: s["median"] / base for kind, s in summaries.items()},
    }


def memory_variant(variant: str, rows: int, env: dict) -> dict:
    sdf, _ = sdf_file(rows, variant)
    lite, _ = sqlite_file(rows, variant)
    result = {}
    for kind in MEMORY_KINDS:
        path = lite if kind.startswith("sqlite") else sdf
        measured = environment.run_child(SCRIPT, [kind, str(path)], env)
        measured["delta"] = measured["peak"] - measured["baseline"]
        result[kind] = measured
    return result


# ---- profile ------------------------------------------------------------------------------------


def profile(env: dict, rows: int, variant: str) -> dict:
    sdf, _ = sdf_file(rows, variant)
    code = (
        "import tamarack\n"
        f"db = tamarack.open({str(sdf)!r})\n"
        f"rows = db.read_table({TABLE!r})\n"
        f"assert len(rows) == {rows}\n"
    )
    profile_env, _ = environment.profile_env(env)
    return profiles.callgrind_profile(
        f"read_table_{variant}", code, "sdf::bindings::(anonymous namespace)::read_table*", profile_env
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    environment.common_arguments(parser)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--variants", default="A,B", help="comma-separated: A, B")
    parser.add_argument("--profile", action="store_true", help="also profile read_table under callgrind")
    parser.add_argument("--profile-rows", type=int, default=100_000)
    parser.add_argument("--goal", type=float, default=1.5, help="read_table time / sqlite3 fetchall time")
    args = parser.parse_args()
    entries = environment.setup_paths(args.installed)
    env = environment.child_env(entries)
    variants = [v.strip().upper() for v in args.variants.split(",") if v.strip()]

    results: dict = {"variants": {}, "goal_read_table_over_sqlite": args.goal}
    for variant in variants:
        print(f"variant {variant}: {args.rows:,} rows", flush=True)
        timing = time_variant(variant, args.rows, args.repeats)
        memory = memory_variant(variant, args.rows, env)
        results["variants"][variant] = {**timing, "memory": memory}

        rows = []
        for kind, (_make, _which, label) in KINDS.items():
            s = timing["times"][kind]
            rows.append([label, s["min"], s["median"], s["rows_per_s_median"],
                         timing["ratio_to_sqlite_fetchall"][kind]])
        report.print_table(
            f"variant {variant}: {args.rows:,} rows, {len(generated.mixed_columns(variant))} columns; "
            f".sdf {timing['sdf_size'] / measure.MB:.0f} MB, SQLite {timing['sqlite_size'] / measure.MB:.0f} MB; "
            f"{args.repeats} repeats",
            ["read", "min s", "median s", "rows/s (median)", "x sqlite fetchall"],
            rows,
        )
        ratio = timing["ratio_to_sqlite_fetchall"]["read_table"]
        verdict = "met" if ratio <= args.goal else "NOT met"
        print(f"goal read_table <= {args.goal}x sqlite3 fetchall: {ratio:.2f}x, {verdict}")
        report.print_table(
            f"variant {variant}: peak memory, fresh process each (peak RSS during the read minus RSS after the imports)",
            ["read", "MB", "bytes/row"],
            [[kind, m["delta"] / measure.MB, m["delta"] / args.rows] for kind, m in memory.items()],
        )

    if args.profile:
        results["profile"] = {}
        for variant in variants:
            print(f"\nprofiling read_table of {args.profile_rows:,} rows (variant {variant}) under callgrind ...",
                  flush=True)
            results["profile"][variant] = profile(env, args.profile_rows, variant)
            profiles.print_profile(results["profile"][variant])
        results["perf"] = {}
        for variant in variants:
            print(f"\nsampling read_table of {args.rows:,} rows (variant {variant}) with perf ...", flush=True)
            sdf, _ = sdf_file(args.rows, variant)
            code = f"import tamarack\nrows = tamarack.open({str(sdf)!r}).read_table({TABLE!r})\n"
            results["perf"][variant] = profiles.perf_profile(f"read_table_{variant}", code,
                                                           environment.profile_env(env)[0])
            profiles.print_perf(results["perf"][variant])

    report.write_results("bench_read", {"args": vars(args), **results})


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
    else:
        main()
