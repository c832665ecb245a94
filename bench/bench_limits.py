"""The limits of reading a table: the file's raw read, Parquet, Arrow with 1 and N threads,
DuckDB and sqlite3, and the text outputs beside the Parquet export, side by side in one run.

1. The writer-made table of ``bench_read.py`` (variant A, eight columns) with ``--rows`` rows
   (default 3M), its file in the page cache:
   - the floor: the whole file read into memory (``readinto`` of a buffer of its size);
   - ``pyarrow.parquet.read_table`` of the same rows written once as Parquet (by ``to_parquet``);
   - ``pyarrow.table(db.read_arrow(t, threads=1))``, ``threads=2`` and ``threads=N``
     (``--threads``, default the usable cores), and the same for 1 of the 8 columns with 1 and N
     threads (the projection);
   - DuckDB ``select count(*), sum(Price), max(Name)`` over ``read_arrow`` (N threads);
   - sqlite3 ``SELECT * … fetchall()`` of the same rows from a SQLite copy.
   Each figure is the minimum and median of ``--repeats`` rounds, the kinds interleaved in each
   round, after one round that is not counted. Beside wall time each Arrow read reports its CPU
   time and the CPU time of its busiest thread (Linux: sampled from ``/proc/self/task`` in one
   more run, apart from the timed ones), whose rows/s is what N threads can reach on an idle
   machine; on a shared, loaded machine the wall times say more about the load.
   Then the Arrow read with 1, 2 and N threads back to back, from one open database, twice
   ``--repeats`` times: the scaling from 1 thread to more without the other kinds of work between.
   Then the Arrow read beside the Parquet read with pyarrow held to the same threads
   (``pyarrow.set_cpu_count`` and ``set_io_thread_count``), alternating, 2 x ``--repeats`` + 1
   rounds, for 1, 2 and N threads (``--same-threads-only`` runs only this).
2. Text outputs of a table of ``--dump-rows`` rows (default 300k) of the same kind:
   ``dump_table`` as CSV and as JSON Lines, ``to_parquet``, ``to_sqlite`` and the SQL scripts
   of the three dialects (``write_sql_script``), each into a new file, in the same rounds, beside
   the Parquet export and the CSV dump (``--text-only`` runs only this part).
3. Every table of the real corpus as Arrow beside sqlite3 ``fetchall`` of SQLite copies (as in
   ``bench_arrow.py``), when the corpus is present.

    .venv/bin/python bench/bench_limits.py [--rows 3000000] [--dump-rows 300000] [--repeats 3]
                                           [--threads N] [--text-only] [--same-threads-only]
                                           [--installed]
"""

from __future__ import annotations

import argparse
import io
import os
import shutil
import sqlite3
import statistics
import sys
import tempfile
import threading
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import environment
import generated
import measure
import report

TASKS = Path("/proc/self/task")


class ThreadCpu:
    """CPU seconds of each thread of this process while a block runs, sampled every few
    milliseconds from ``/proc/self/task`` (threads that end between two samples lose at most
    one interval). Empty where the system has no such directory."""

    def __init__(self, interval: float = 0.005) -> None:
        self._interval = interval
        self._ticks = os.sysconf("SC_CLK_TCK") if hasattr(os, "sysconf") else 100
        self._seen: dict[str, float] = {}
        self._start: dict[str, float] = {}
        self._stop = threading.Event()
        self._sampler = threading.Thread(target=self._run, daemon=True)

    def _sample(self) -> dict[str, float]:
        seconds = {}
        try:
            tasks = list(TASKS.iterdir())
        except OSError:
            return seconds
        for task in tasks:
            try:
                fields = (task / "stat").read_text().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            seconds[task.name] = (int(fields[11]) + int(fields[12])) / self._ticks
        return seconds

    def _run(self) -> None:
        while not self._stop.wait(self._interval):
            self._seen.update(self._sample())

    def __enter__(self) -> ThreadCpu:
        self._start = self._sample()
        self._sampler.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        self._sampler.join()
        self._seen.update(self._sample())
        self._seen.pop(str(self._sampler.native_id), None)

    def busiest(self) -> float:
        """The CPU seconds of the thread that used the most during the block."""
        used = [seconds - self._start.get(tid, 0.0) for tid, seconds in self._seen.items()]
        return max(used, default=0.0)


def timed(action: Callable[[], Any]) -> dict[str, float]:
    cpu = time.process_time()
    started = time.perf_counter()
    action()
    return {"wall": time.perf_counter() - started, "cpu": time.process_time() - cpu}


def busiest_thread(action: Callable[[], Any]) -> float:
    with ThreadCpu() as sampler:
        action()
    return sampler.busiest()


def floor_read(path: Path) -> Callable[[], None]:
    buffer = bytearray(path.stat().st_size)

    def read() -> None:
        with open(path, "rb", buffering=0) as handle:
            view = memoryview(buffer)
            while view:
                got = handle.readinto(view)
                if not got:
                    break
                view = view[got:]

    return read


def parquet_copy(sdf: Path, rows: int) -> Path:
    def make(path: Path) -> dict:
        import tamarack

        with tempfile.TemporaryDirectory() as out:
            written = tamarack.to_parquet(sdf, out)
            shutil.copyfile(written[0].path, path)
        return {}

    copy, _ = generated.cached("limits-parquet", {"rows": rows, "variant": "A"}, make, suffix=".parquet")
    return copy


def big_table(rows: int, repeats: int, threads: int) -> dict[str, dict[str, Any]]:
    import bench_read
    import duckdb
    import pyarrow
    import pyarrow.parquet
    import tamarack

    sdf, _ = bench_read.sdf_file(rows, "A")
    lite, _ = bench_read.sqlite_file(rows, "A")
    parquet = parquet_copy(sdf, rows)
    first_column = generated.mixed_columns("A")[0].name
    table = bench_read.TABLE
    measure.warm_page_cache(sdf)

    def arrow(count: int, columns: list[str] | None = None) -> Callable[[], None]:
        return lambda: pyarrow.table(tamarack.open(sdf).read_arrow(table, columns, threads=count))

    def duck() -> None:
        stream = tamarack.open(sdf).read_arrow(table, threads=threads)  # noqa: F841 - DuckDB reads it by name
        duckdb.sql("select count(*), sum(Price), max(Name) from stream").fetchall()

    def fetchall() -> None:
        con = sqlite3.connect(lite)
        con.execute(f"SELECT * FROM {table}").fetchall()
        con.close()

    kinds: dict[str, tuple[Callable[[], None], bool]] = {
        "floor": (floor_read(sdf), False),
        "parquet": (lambda: pyarrow.parquet.read_table(parquet), False),
        "arrow 1": (arrow(1), True),
        # Two threads are always measured: the scaling from one to two is a goal of its own.
        **({"arrow 2": (arrow(2), True)} if threads > 2 else {}),
        f"arrow {threads}": (arrow(threads), True),
        "arrow 1, 1 column": (arrow(1, [first_column]), True),
        f"arrow {threads}, 1 column": (arrow(threads, [first_column]), True),
        f"duckdb over arrow {threads}": (duck, True),
        "sqlite3 fetchall": (fetchall, False),
    }
    return run_rounds(kinds, repeats, {"rows": rows, "file_bytes": sdf.stat().st_size})


def back_to_back(rows: int, pairs: int, threads: int) -> dict[str, Any]:
    """The Arrow read with 1, 2 and N threads, one right after the other, ``pairs`` times, from
    one open database. In the rounds above each read follows a different kind of work, and a
    read that follows Parquet or sqlite3 on the calling thread meets memory that the allocator
    gave back to the system meanwhile (on this VM a first touch of memory is slow): the threaded
    reads, whose threads take their memory from the allocator's arenas of their own, meet it
    less. Back to back, every read meets the memory the one before it left."""
    import bench_read
    import pyarrow
    import tamarack

    sdf, _ = bench_read.sdf_file(rows, "A")
    measure.warm_page_cache(sdf)
    db = tamarack.open(sdf)
    counts = sorted({1, 2, threads})
    walls: dict[int, list[float]] = {count: [] for count in counts}
    for pair in range(pairs + 1):
        for count in counts:
            started = time.perf_counter()
            pyarrow.table(db.read_arrow(bench_read.TABLE, threads=count))
            if pair > 0:  # the first pass is not counted
                walls[count].append(time.perf_counter() - started)
    ratios = {count: statistics.median(one / many for one, many in zip(walls[1], walls[count]))
              for count in counts if count > 1}
    return {"threads": counts, "walls": walls, "median_ratio": ratios,
            "median_wall": {count: statistics.median(values) for count, values in walls.items()}}


def same_threads(rows: int, rounds: int, threads: int) -> dict[int, dict[str, Any]]:
    """``pyarrow.table(db.read_arrow(t, threads=n))`` beside ``pyarrow.parquet.read_table`` of the
    same rows with pyarrow held to the same n threads (``pyarrow.set_cpu_count(n)`` and
    ``set_io_thread_count(n)``), for n = 1, 2 and ``threads``: the two alternate in each of
    ``rounds`` rounds, after one that is not counted. The ratio of the medians is the figure; the
    ratio of the minima and the median of the rounds' own ratios are beside it. pyarrow's pools
    are set back as they were."""
    import bench_read
    import pyarrow
    import pyarrow.parquet
    import tamarack

    sdf, _ = bench_read.sdf_file(rows, "A")
    parquet = parquet_copy(sdf, rows)
    measure.warm_page_cache(sdf)
    measure.warm_page_cache(parquet)
    cpu, io = pyarrow.cpu_count(), pyarrow.io_thread_count()
    results: dict[int, dict[str, Any]] = {}
    try:
        for count in sorted({1, 2, threads}):
            pyarrow.set_cpu_count(count)
            pyarrow.set_io_thread_count(count)
            arrow: list[float] = []
            pq: list[float] = []
            for round_ in range(rounds + 1):
                started = time.perf_counter()
                pyarrow.parquet.read_table(parquet)
                parquet_wall = time.perf_counter() - started
                started = time.perf_counter()
                pyarrow.table(tamarack.open(sdf).read_arrow(bench_read.TABLE, threads=count))
                arrow_wall = time.perf_counter() - started
                if round_ > 0:  # the first round is not counted
                    arrow.append(arrow_wall)
                    pq.append(parquet_wall)
            results[count] = {
                "arrow_median": statistics.median(arrow), "arrow_min": min(arrow),
                "parquet_median": statistics.median(pq), "parquet_min": min(pq),
                "ratio_medians": statistics.median(arrow) / statistics.median(pq),
                "ratio_minima": min(arrow) / min(pq),
                "ratio_rounds": statistics.median(a / p for a, p in zip(arrow, pq, strict=True)),
            }
    finally:
        pyarrow.set_cpu_count(cpu)
        pyarrow.set_io_thread_count(io)
    return results


def print_same_threads(results: dict[int, dict[str, Any]]) -> None:
    report.print_table(
        "Arrow beside Parquet, pyarrow held to the same threads (alternating; goal at 2: at most 1.0)",
        ["threads", "arrow median s", "parquet median s", "ratio of medians", "ratio of minima",
         "median of the rounds' ratios"],
        [[count, f["arrow_median"], f["parquet_median"], f["ratio_medians"], f["ratio_minima"],
          f["ratio_rounds"]] for count, f in results.items()])


def print_back_to_back(results: dict[str, Any]) -> None:
    walls = results["median_wall"]
    rows = [[count, walls[count], walls[1] / walls[count], results["median_ratio"].get(count, 1.0)]
            for count in results["threads"]]
    report.print_table("Arrow read back to back, one open database", ["threads", "median wall s",
                       "x 1 thread (medians)", "x 1 thread (median of the pairs)"], rows)


def dumps(rows: int, repeats: int) -> dict[str, dict[str, Any]]:
    import bench_read
    import tamarack

    sdf, _ = bench_read.sdf_file(rows, "A")
    measure.warm_page_cache(sdf)
    table = bench_read.TABLE
    scratch = Path(tempfile.mkdtemp(prefix="limits-", dir=environment.OUT))

    def dump(fmt: str) -> Callable[[], None]:
        def run() -> None:
            with open(scratch / f"t.{fmt}", "w", encoding="utf-8", newline="", errors="surrogatepass",
                      buffering=io.DEFAULT_BUFFER_SIZE * 16) as out:
                tamarack.dump_table(tamarack.open(sdf), table, out, fmt)  # type: ignore[arg-type]
        return run

    def parquet() -> None:
        tamarack.to_parquet(sdf, scratch / "parquet", overwrite=True)

    def to_sqlite() -> None:
        (scratch / "t.sqlite").unlink(missing_ok=True)
        tamarack.to_sqlite(sdf, scratch / "t.sqlite")

    def script(dialect: str) -> Callable[[], None]:
        def run() -> None:
            with open(scratch / f"t.{dialect}.sql", "w", encoding="utf-8", newline="", errors="surrogatepass",
                      buffering=io.DEFAULT_BUFFER_SIZE * 16) as out:
                tamarack.write_sql_script(tamarack.open(sdf), out, dialect)  # type: ignore[arg-type]
        return run

    kinds = {
        "parquet export": (parquet, False),
        "csv dump": (dump("csv"), False),
        "jsonl dump": (dump("jsonl"), False),
        "sqlite export": (to_sqlite, False),
        **{f"{dialect} script": (script(dialect), False) for dialect in ("tsql", "postgresql", "sqlite")},
    }
    try:
        return run_rounds(kinds, repeats, {"rows": rows})
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def run_rounds(kinds: dict[str, tuple[Callable[[], None], bool]], repeats: int,
               facts: dict[str, Any]) -> dict[str, dict[str, Any]]:
    """A round that is not counted (the first use of a reader sets up what it keeps: its memory
    pool, pages of the allocator), then ``repeats`` timed rounds, then one run of each threaded
    kind under the ``/proc`` sampler: the sampler's own thread would take a share of the cores
    from the timed runs."""
    runs: dict[str, list[dict[str, float]]] = {name: [] for name in kinds}
    for name, (action, _) in kinds.items():
        action()
    for _ in range(repeats):
        for name, (action, _) in kinds.items():
            runs[name].append(timed(action))
    results: dict[str, dict[str, Any]] = {}
    for name, samples in runs.items():
        action, threads = kinds[name]
        walls = [s["wall"] for s in samples]
        results[name] = {
            **facts,
            "wall_min": min(walls), "wall_median": statistics.median(walls), "wall_max": max(walls),
            "cpu_min": min(s["cpu"] for s in samples),
            "busiest_min": busiest_thread(action) if threads else 0.0,
        }
    return results


def print_big(results: dict[str, dict[str, Any]], threads: int) -> None:
    floor = results["floor"]["wall_median"]
    rows = []
    for name, figures in results.items():
        busiest = figures["busiest_min"]
        rows.append([name, figures["wall_min"], figures["wall_median"], figures["wall_max"],
                     figures["wall_median"] / floor, figures["cpu_min"], busiest or "",
                     figures["rows"] / busiest if busiest else ""])
    report.print_table(
        f"{results['floor']['rows']:,} rows, 8 columns ({results['floor']['file_bytes'] / measure.MB:.0f} MB)",
        ["what", "wall min s", "median s", "max s", "x floor", "CPU s", "busiest thread CPU s",
         "rows/s by busiest"], rows)
    one = results["arrow 1"]
    for count in sorted({2, threads}):
        if f"arrow {count}" not in results:
            continue
        many = results[f"arrow {count}"]
        print(f"arrow {count} threads / 1 thread: wall {one['wall_median'] / many['wall_median']:.2f}x "
              f"(by minima {one['wall_min'] / many['wall_min']:.2f}x), "
              f"busiest-thread CPU {one['busiest_min'] / many['busiest_min']:.2f}x; "
              f"arrow {count} / parquet wall {many['wall_median'] / results['parquet']['wall_median']:.2f}")


def print_dumps(results: dict[str, dict[str, Any]]) -> None:
    base = results["parquet export"]["wall_median"]
    csv = results["csv dump"]["wall_median"]
    report.print_table(
        f"text outputs, {results['parquet export']['rows']:,} rows",
        ["what", "wall min s", "median s", "max s", "x parquet export", "x csv dump", "CPU s"],
        [[name, f["wall_min"], f["wall_median"], f["wall_max"], f["wall_median"] / base, f["wall_median"] / csv,
          f["cpu_min"]] for name, f in results.items()])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=3_000_000)
    parser.add_argument("--dump-rows", type=int, default=300_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--corpus-repeats", type=int, default=5)
    parser.add_argument("--threads", type=int, default=os.process_cpu_count() or 1)
    parser.add_argument("--text-only", action="store_true", help="only the text outputs (part 2)")
    parser.add_argument("--same-threads-only", action="store_true",
                        help="only Arrow beside Parquet at the same threads")
    environment.common_arguments(parser)
    args = parser.parse_args()
    environment.setup_paths(args.installed)
    import bench_arrow

    results: dict[str, Any] = {"machine": environment.machine_info(), "load_before": os.getloadavg()}
    if args.same_threads_only:
        alike = same_threads(args.rows, args.repeats * 2 + 1, args.threads)
        results["same_threads"] = alike
        print_same_threads(alike)
        print(f"load average before {results['load_before'][0]:.1f}, after {os.getloadavg()[0]:.1f}")
        print(f"results: {report.write_results('limits-same-threads', results)}")
        return
    if not args.text_only:
        big = big_table(args.rows, args.repeats, args.threads)
        results["big"] = big
        print_big(big, args.threads)
        scaling = back_to_back(args.rows, args.repeats * 2, args.threads)
        results["back_to_back"] = scaling
        print_back_to_back(scaling)
        alike = same_threads(args.rows, args.repeats * 2 + 1, args.threads)
        results["same_threads"] = alike
        print_same_threads(alike)
    text = dumps(args.dump_rows, args.repeats)
    results["text"] = text
    print_dumps(text)
    if args.text_only:
        pass
    elif (bench_arrow.CORPUS / "expected").is_dir():
        corpus = bench_arrow.time_corpus(args.corpus_repeats)
        results["corpus"] = corpus
        report.print_table("Corpus, every table", ["rows", "arrow s", "sqlite3 fetchall s", "ratio"],
                           [[corpus["rows"], corpus["arrow_s"], corpus["sqlite_s"], corpus["ratio"]]])
    else:
        print(f"corpus not present at {bench_arrow.CORPUS}: skipped", file=sys.stderr)
    results["load_after"] = os.getloadavg()
    print(f"load average before {results['load_before'][0]:.1f}, after {results['load_after'][0]:.1f} "
          f"({os.cpu_count()} cores)")
    print(f"results: {report.write_results('limits', results)}")


if __name__ == "__main__":
    main()
