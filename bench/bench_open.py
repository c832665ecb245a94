"""Opening a database costs the pages that describe it, not a scan of the file.

Two files with the same catalog (three tables of mixed types) and 10x different size are opened
in a fresh process each time. Per file: open time (min/median over the runs), the bytes and read
calls the process made during the open (``/proc/self/io``), and the pages the writer's layout
says an open needs (header, Map A, Map B pages, catalog root and data pages, table roots and
their page bitmaps). Each run is done twice: with the file in the page cache (warm) and after
evicting it with ``posix_fadvise(DONTNEED)`` (cold for this kernel; the virtual disk below may
still cache it).

    .venv/bin/python bench/bench_open.py [--runs 15] [--profile] [--installed]
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from pathlib import Path

import environment
import generated
import measure
import profiles
import report

SCRIPT = Path(__file__).resolve()


def child(path: str) -> None:
    """Runs in a fresh process: open the file once and report what that cost."""
    import tamarack

    # Reading /proc/self/io is itself a read: measure that cost once and take it off.
    first = measure.proc_io()
    second = measure.proc_io()
    overhead = {key: second[key] - first[key] for key in ("rchar", "syscr")}
    before = measure.proc_io()
    start = time.perf_counter()
    db = tamarack.open(path)
    opened = time.perf_counter()
    after = measure.proc_io()
    tables = db.list_tables()
    for name in tables:
        db.table_schema(name)
        db.row_count(name)
    described = time.perf_counter()
    print(json.dumps({
        "open_s": opened - start,
        "describe_s": described - opened,
        "tables": len(tables),
        "rchar": after["rchar"] - before["rchar"] - overhead["rchar"],
        "syscr": after["syscr"] - before["syscr"] - overhead["syscr"],
        "read_bytes": after["read_bytes"] - before["read_bytes"],
    }))


def make_file(scale: float):
    def make(path: Path):
        import sdfwriter as w

        written = w.write(generated.three_tables(scale), path, seed=1)
        return generated.layout_facts(written)

    return make


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    environment.common_arguments(parser)
    parser.add_argument("--runs", type=int, default=15, help="fresh processes per file and state")
    parser.add_argument("--small-scale", type=float, default=1.3, help="scale of the small file (1.3 = ~40 MB)")
    parser.add_argument("--profile", action="store_true", help="also profile the large file's open under callgrind")
    parser.add_argument("--ratio", type=float, default=10.0, help="large file scale / small file scale")
    args = parser.parse_args()
    entries = environment.setup_paths(args.installed)
    env = environment.child_env(entries)

    files = {}
    for label, scale in (("small", args.small_scale), ("large", args.small_scale * args.ratio)):
        path, meta = generated.cached("open", {"scale": scale}, make_file(scale))
        files[label] = (path, meta)

    results: dict[str, dict] = {}
    for state in ("warm", "cold"):
        runs: dict[str, list[dict]] = {label: [] for label in files}
        if state == "warm":
            for path, _ in files.values():
                environment.run_child(SCRIPT, [str(path)], env)  # brings the pages the open needs in
        for _ in range(args.runs):
            for label, (path, _) in files.items():  # alternated, so a drift hits both alike
                if state == "cold":
                    measure.evict_from_page_cache(path)
                runs[label].append(environment.run_child(SCRIPT, [str(path)], env))
        results[state] = {}
        for label, measured in runs.items():
            path, meta = files[label]
            results[state][label] = {
                "file": path.name,
                "size": meta["size"],
                "pages": meta["pages"],
                "pages_needed_to_open": meta["pages_needed_to_open"],
                "map_b_pages": meta["map_b_pages"],
                "open_s": measure.summary([m["open_s"] for m in measured]),
                "describe_s": measure.summary([m["describe_s"] for m in measured]),
                "rchar": int(measure.summary([m["rchar"] for m in measured])["median"]),
                "syscr": int(measure.summary([m["syscr"] for m in measured])["median"]),
                "read_bytes": int(measure.summary([m["read_bytes"] for m in measured])["median"]),
            }
        small, large = results[state]["small"], results[state]["large"]
        results[state]["ratio_large_small_median"] = large["open_s"]["median"] / small["open_s"]["median"]
        results[state]["ratio_large_small_min"] = large["open_s"]["min"] / small["open_s"]["min"]

    rows = []
    for state in ("warm", "cold"):
        for label in ("small", "large"):
            r = results[state][label]
            rows.append([
                f"{label} ({state})", r["size"] / measure.MB, r["pages"], r["open_s"]["min"] * 1e3,
                r["open_s"]["median"] * 1e3, r["describe_s"]["median"] * 1e3, r["rchar"], r["syscr"],
                r["pages_needed_to_open"], r["map_b_pages"], r["read_bytes"],
            ])
    report.print_table(
        f"open in a fresh process, {args.runs} runs per file and state",
        ["file", "MB", "pages", "open min ms", "open med ms", "describe ms", "bytes read",
         "read calls", "pages needed", "of them Map B", "disk bytes"],
        rows,
    )
    for state in ("warm", "cold"):
        print(f"large/small open time ({state}): median {results[state]['ratio_large_small_median']:.2f}, "
              f"min {results[state]['ratio_large_small_min']:.2f}  (expected ~1; the file is "
              f"{files['large'][1]['size'] / files['small'][1]['size']:.1f}x larger)")
    print("bytes read / read calls: rchar / syscr of /proc/self/io around the open (one read call per "
          "page; each is a buffered read of 8191 bytes, so the bytes are about twice the pages'); "
          "pages needed: header, maps, catalog, table roots and bitmaps per the writer's layout; "
          "disk bytes: read_bytes, what the kernel fetched from the disk (readahead included); "
          "describe: list_tables, table_schema and row_count of every table after the open")
    payload = {
        "runs": args.runs,
        "files": {label: meta for label, (_, meta) in files.items()},
        "results": results,
    }
    if args.profile:
        print("\nprofiling the large file's open under callgrind ...", flush=True)
        profile_env, _ = environment.profile_env(env)
        code = f"import tamarack\ntamarack.open({str(files['large'][0])!r})\n"
        payload["profile"] = profiles.callgrind_profile(
            "open", code, "sdf::application::open_database(*", profile_env
        )
        profiles.print_profile(payload["profile"])
    report.write_results("bench_open", payload)


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--child":
        child(sys.argv[2])
    else:
        main()
