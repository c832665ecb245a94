"""Many files at once: files per second of the batch export with 1 and 2 worker processes, and of
the same export run as Dask tasks on a two-worker ``distributed.LocalCluster``.

Two sets of inputs: a few hundred small files (copies of the real files of the corpus that open
without a password, ``--copies`` of each) and a handful of large writer-made files (``--large``
files of ``--rows`` rows of the read benchmark's variant A table). Every timed run exports the
whole set into a fresh output directory (``tamarack.batch.export_many``, which starts its
worker processes inside the timing; ``tamarack.dask.export`` on a cluster started once,
outside it). Two rounds: 1 job against 2 jobs with no cluster alive (an idle cluster's processes
would take CPU from the second job), then 2 jobs against Dask beside the cluster. Within a round
the kinds are interleaved run by run (1 job, 2 jobs, 1 job, ...), so a drift of the shared
machine hits all alike; the minimum of ``--repeats`` runs is reported, ratios are of minimums.

    .venv/bin/python bench/bench_batch.py [--copies 30] [--large 4] [--rows 150000]
                                          [--repeats 3] [--format sqlite] [--no-dask] [--installed]
"""

from __future__ import annotations

import argparse
import os
import resource
import shutil
import sys
import time
from pathlib import Path

import environment
import generated
import measure
import report

CORPUS = environment.REPO.parent / "shared" / "corpus"


def small_files(copies: int) -> list[Path]:
    """``copies`` copies of every corpus file that needs no password, in one directory tree
    (given as the directory, so that the outputs mirror the tree)."""
    import _tamarack as tk

    sources = [p for p in sorted(CORPUS.glob("*.sdf"))
               if tk.SqlceDatabase.get_encryption_mode_from_file(str(p)) == tk.EncryptionMode.NONE]
    if not sources:
        sys.exit(f"no corpus files in {CORPUS}")
    root = environment.OUT / f"batch-small-{copies}"
    marker = root / ".complete"
    if not marker.exists():
        shutil.rmtree(root, ignore_errors=True)
        for n in range(copies):
            folder = root / f"device-{n:03d}"
            folder.mkdir(parents=True)
            for source in sources:
                shutil.copyfile(source, folder / source.name)
        marker.write_text("")
    return [root]


def large_files(count: int, rows: int) -> list[Path]:
    import sdfwriter as w

    files = []
    for n in range(count):
        def make(path: Path, n: int = n) -> dict:
            table = w.Table("Items", generated.mixed_columns("A"), rows=generated.mixed_rows(rows, "A"))
            written = w.write(w.Database([table]), path, seed=n)
            return generated.layout_facts(written)

        path, _ = generated.cached("batch-large", {"rows": rows, "n": n}, make)
        files.append(path)
    return files


def children_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(kind: str, files: list[Path], out: Path, fmt: str) -> tuple[float, int, float]:
    """Seconds to export ``files`` into a fresh ``out``, the rows exported, and the CPU seconds
    of the worker processes (ended by then; not known for Dask's, which live on)."""
    import tamarack.batch

    shutil.rmtree(out, ignore_errors=True)
    cpu = children_cpu()
    start = time.perf_counter()
    if kind == "dask":
        import tamarack.dask

        summary = tamarack.dask.export(files, out, fmt)
    else:
        summary = tamarack.batch.export_many(files, out, fmt, jobs=1 if kind == "jobs 1" else 2)
    seconds = time.perf_counter() - start
    failed = summary.failed
    if failed:
        sys.exit(f"{kind}: {len(failed)} files failed, e.g. {failed[0].input}: {failed[0].error}")
    shutil.rmtree(out, ignore_errors=True)
    return seconds, sum(f.rows for f in summary.files), children_cpu() - cpu


def rounds(result: dict, files: list[Path], kinds: list[str], out: Path, args: argparse.Namespace) -> dict:
    """Runs ``kinds`` interleaved ``args.repeats`` times over ``files``; records and prints the
    times and minima in ``result``, which it returns."""
    times: dict[str, list[float]] = {kind: [] for kind in kinds}
    cpu: dict[str, list[float]] = {kind: [] for kind in kinds}
    rows = 0
    for _ in range(args.repeats):
        for kind in kinds:
            seconds, rows, used = timed(kind, files, out, args.format)
            times[kind].append(seconds)
            cpu[kind].append(used)
            print(f"  {kind:7} {seconds:7.2f} s, workers' CPU {used:6.2f} s, load {os.getloadavg()[0]:.1f}",
                  flush=True)
    best = {kind: min(values) for kind, values in times.items()}
    count = result["files"]
    result.update({
        "rows": rows, "seconds": times, "min": best, "worker_cpu_seconds": cpu,
        "files_per_s": {kind: count / best[kind] for kind in kinds},
    })
    report.print_table(
        f"{count} files, {rows:,} rows, format {args.format} (min of {args.repeats})",
        ["kind", "min s", "files/s", "rows/s", "workers' CPU s (min)"],
        [[kind, best[kind], count / best[kind], rows / best[kind],
          min(cpu[kind]) if kind != "dask" else "n/a"] for kind in kinds],
    )
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    environment.common_arguments(parser)
    parser.add_argument("--copies", type=int, default=30, help="copies of each corpus file")
    parser.add_argument("--large", type=int, default=4, help="large files")
    parser.add_argument("--rows", type=int, default=150_000, help="rows of each large file")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--format", default="sqlite", choices=("sqlite", "csv", "jsonl", "parquet"))
    parser.add_argument("--no-dask", action="store_true", help="leave the Dask path out")
    args = parser.parse_args()
    entries = environment.setup_paths(args.installed)
    # Dask's worker processes import tamarack from the same place.
    os.environ["PYTHONPATH"] = environment.child_env(entries)["PYTHONPATH"]

    sets = {
        "small": small_files(args.copies),
        "large": large_files(args.large, args.rows),
    }
    out = environment.OUT / "batch-run"
    results: dict[str, dict] = {}
    for name, files in sets.items():
        inputs = [p for f in files for p in ([f] if f.is_file() else sorted(f.rglob("*.sdf")))]
        size = sum(p.stat().st_size for p in inputs)
        results[name] = {"files": len(inputs), "bytes": size, "format": args.format}
    # Round 1, no cluster alive: an idle Dask cluster's two worker processes and scheduler still
    # wake up (heartbeats, memory monitor) and take CPU from the second job, not from the first.
    for name, files in sets.items():
        print(f"\n{name}: {results[name]['files']} files, {results[name]['bytes'] / measure.MB:.1f} MB",
              flush=True)
        rounds(results[name], files, ["jobs 1", "jobs 2"], out, args)
        best = results[name]["min"]
        results[name]["jobs2_over_jobs1"] = best["jobs 1"] / best["jobs 2"]
        print(f"  2 jobs / 1 job speed-up: {results[name]['jobs2_over_jobs1']:.2f}x")
    if args.no_dask:
        report.write_results("bench_batch", {"load_average_at_end": os.getloadavg(), "results": results})
        return
    # Round 2, the cluster started once beforehand (outside the timing) and warmed by one export;
    # 2 jobs run again beside it so that both kinds share the same conditions.
    import distributed

    cluster = distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=40
    )
    client = distributed.Client(cluster)
    try:
        for name, files in sets.items():
            print(f"\n{name}, beside a 2-worker LocalCluster:", flush=True)
            inputs = [p for f in files for p in ([f] if f.is_file() else sorted(f.rglob("*.sdf")))]
            timed("dask", inputs[:1], out, args.format)  # workers import tamarack once
            beside = rounds({"format": args.format, "files": len(inputs)}, files, ["jobs 2", "dask"], out, args)
            best = beside["min"]
            results[name]["beside_cluster"] = beside
            results[name]["dask_over_jobs2"] = best["dask"] / best["jobs 2"]
            results[name]["dask_over_jobs2_without_cluster"] = best["dask"] / results[name]["min"]["jobs 2"]
            print(f"  Dask time / 2 jobs time: {results[name]['dask_over_jobs2']:.2f} beside the cluster, "
                  f"{results[name]['dask_over_jobs2_without_cluster']:.2f} against 2 jobs without it")
    finally:
        client.close()
        cluster.close()
    report.write_results("bench_batch", {"load_average_at_end": os.getloadavg(), "results": results})


if __name__ == "__main__":
    main()
