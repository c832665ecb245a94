"""Memory and speed of whole-table work on a large file, beside the previous build and OpenSSL.

One table of mixed types (variant A of bench_read.py: int, nvarchar(50), datetime, money,
float, bit, bigint, nullable nvarchar(100)) is written with ``--rows`` rows (3,000,000 make about
230 MB), once without encryption and once with AES128_SHA1. Each measurement runs in a fresh
process: the resident size after the imports and the open is the baseline, the peak
(``VmHWM``, reset through ``/proc/self/clear_refs``) during the work minus that baseline is the
growth. Measured, for the build under test and, with ``--previous BUILD:PYTHON``, for another
build side by side (kinds interleaved per repeat, min of the repeats reported):

- ``iterate``: ``for row in db.iterate_table(...)``: rows/s and growth;
- ``export``: ``tamarack export FILE OUT.sqlite`` (in-process ``main``): growth and seconds;
- ``csv``: ``tamarack dump FILE TABLE --format csv -o OUT``: growth and seconds;
- ``decrypt``: ``tamarack decrypt`` of the AES file: growth and MB/s, beside ``openssl speed
  -decrypt -evp aes-128-cbc`` measured in the same run;
- ``read``: ``read_table`` of the corpus files that need no password (when /work/shared/corpus or TAMARACK_CORPUS is
  there): rows/s.

    .venv/bin/python bench/bench_memory.py [--rows 3000000] [--repeats 2] [--previous B:P]
                                           [--kinds iterate,export,csv,decrypt,read]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import environment
import generated
import measure
import report

SCRIPT = Path(__file__).resolve()
TABLE = "Items"
PASSWORD = "bench-memory"
CORPUS = Path(os.environ.get("TAMARACK_CORPUS", "/work/shared/corpus"))


def table_file(rows: int) -> tuple[Path, dict]:
    def make(path: Path) -> dict:
        import sdfwriter as w

        table = w.Table(TABLE, generated.mixed_columns("A"), rows=generated.mixed_rows(rows, "A"))
        written = w.write(w.Database([table]), path, seed=5)
        return generated.layout_facts(written)

    return generated.cached("memory", {"rows": rows, "encryption": 0}, make)


def encrypted_copy(plain: Path, rows: int, mode: int) -> tuple[Path, dict]:
    """The plain file encrypted under ``mode`` with the writer's own page encryption (writing
    the rows again would take as long as the plain file did)."""

    def make(path: Path) -> dict:
        import random

        from sdfwriter import layout as L
        from sdfwriter.crypto import encode_password, verifier_block
        from sdfwriter.result import finish_image

        image = bytearray(plain.read_bytes())
        units = encode_password(PASSWORD, "utf16")
        salt = random.Random(7).randbytes(L.SALT_SIZE)
        image[L.HEADER_SALT_OFFSET : L.HEADER_SALT_OFFSET + L.SALT_SIZE] = salt
        image[L.HEADER_VERIFIER_OFFSET : L.HEADER_VERIFIER_OFFSET + L.VERIFIER_SIZE] = verifier_block(mode, units, salt)
        image[L.HEADER_ENCRYPTION_OFFSET : L.HEADER_ENCRYPTION_OFFSET + 4] = mode.to_bytes(4, "little")
        _, stored = finish_image(image, mode, units)
        path.write_bytes(stored)
        return {"pages": len(stored) // 4096}

    return generated.cached("memory-encrypted", {"rows": rows, "mode": mode}, make)


# ---- child side ---------------------------------------------------------------------------------


def child(kind: str, path: str, out: str) -> None:
    import tamarack

    result: dict = {}
    if kind in ("iterate", "read"):
        db = tamarack.open(path, PASSWORD)
        tables = db.list_tables()
        base = measure.current_rss()
        measure.reset_peak_rss()
        start = time.perf_counter()
        rows = 0
        for table in tables:
            if kind == "iterate":
                for _ in db.iterate_table(table):
                    rows += 1
            else:
                rows += len(db.read_table(table))
        result = {"seconds": time.perf_counter() - start, "rows": rows}
    else:
        try:
            from tamarack.cli.program import main as cli
        except ImportError:  # a build from before the command-line tool's split
            from tamarack.cli import main as cli  # type: ignore[attr-defined,no-redef]

        table = os.environ.get("BENCH_TABLE", TABLE)
        argv = {
            "export": ["export", path, out],
            "csv": ["dump", path, table, "--format", "csv", "-o", out],
            "decrypt": ["decrypt", path, out],
        }[kind]
        os.environ["TAMARACK_PASSWORD"] = PASSWORD
        base = measure.current_rss()
        measure.reset_peak_rss()
        start = time.perf_counter()
        status = cli(argv)
        result = {"seconds": time.perf_counter() - start, "status": status}
    result["growth"] = measure.peak_rss() - base
    result["baseline"] = base
    print(json.dumps(result))


# ---- parent side --------------------------------------------------------------------------------


def openssl_rate(cipher: str, seconds: int = 3) -> float:
    """Bytes per second of ``openssl speed`` decrypting 8192-byte blocks."""
    done = subprocess.run(["openssl", "speed", "-elapsed", "-decrypt", "-evp", cipher, "-bytes", "8192",
                           "-seconds", str(seconds)], capture_output=True, text=True, check=True)
    lines = done.stdout.splitlines()
    for number, line in enumerate(lines):
        if line.startswith("type"):
            value = lines[number + 1].split()[-1]
            return float(value.rstrip("k")) * 1000
    raise ValueError(done.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    environment.common_arguments(parser)
    parser.add_argument("--rows", type=int, default=3_000_000)
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--previous", help="BUILD_DIR:PYTHON_DIR of the build to compare with")
    parser.add_argument("--kinds", default="iterate,export,csv,decrypt,read")
    parser.add_argument("--file", type=Path, help="measure iterate/export/csv on this file instead "
                        "(csv dumps the table named by BENCH_TABLE)")
    parser.add_argument("--child", nargs=3, metavar=("KIND", "PATH", "OUT"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    entries = environment.setup_paths(args.installed)
    if args.child:
        child(*args.child)
        return
    kinds = args.kinds.split(",")
    builds = {"this": environment.child_env(entries)}
    if args.previous:
        build, python = args.previous.split(":")
        builds["previous"] = environment.child_env([build, python])

    if args.file:
        plain, plain_meta = args.file, {"size": args.file.stat().st_size}
    else:
        plain, plain_meta = table_file(args.rows)
    encrypted, _ = encrypted_copy(plain, args.rows, 2) if "decrypt" in kinds else (None, None)
    # The corpus files that open without a password (the others need the corpus's own).
    import _tamarack as tk

    corpus = [p for p in (sorted(CORPUS.glob("*.sdf")) if CORPUS.is_dir() else [])
              if tk.SqlceDatabase.get_encryption_mode_from_file(str(p)) == tk.EncryptionMode.NONE]
    print(f"table file: {plain.name}, {plain_meta['size'] / measure.MB:.0f} MB")

    results: dict = {label: {} for label in builds}
    with tempfile.TemporaryDirectory(dir=environment.OUT) as scratch:
        for _ in range(args.repeats):
            for kind in kinds:
                for label, env in builds.items():
                    targets = {"decrypt": [encrypted], "read": corpus}.get(kind, [plain])
                    for target in targets:
                        if target is None:
                            continue
                        out = Path(scratch) / f"{kind}.out"
                        measure.warm_page_cache(target)
                        measured = environment.run_child(SCRIPT, [kind, str(target), str(out)], env)
                        out.unlink(missing_ok=True)
                        key = kind if kind != "read" else f"read {target.name}"
                        results[label].setdefault(key, []).append(measured)
    openssl = openssl_rate("aes-128-cbc") if "decrypt" in kinds else None

    rows = []
    summary: dict = {}
    for label, measured in results.items():
        for key, runs in measured.items():
            best = min(runs, key=lambda r: r["seconds"])
            growth = min(r["growth"] for r in runs)
            entry = {"seconds": best["seconds"], "growth_mb": growth / measure.MB,
                     "baseline_mb": best["baseline"] / measure.MB}
            if "rows" in best:
                entry["rows_per_s"] = best["rows"] / best["seconds"]
            if key == "decrypt":
                entry["mb_per_s"] = plain_meta["size"] / best["seconds"] / measure.MB
                entry["of_openssl"] = plain_meta["size"] / best["seconds"] / openssl
            summary.setdefault(label, {})[key] = entry
            rows.append([label, key, entry["seconds"], entry.get("rows_per_s", ""), entry["growth_mb"],
                         entry.get("mb_per_s", ""), entry.get("of_openssl", "")])
    report.print_table("whole-table work in a fresh process (min of repeats)",
                       ["build", "work", "s", "rows/s", "peak growth MB", "MB/s", "of OpenSSL"], rows)
    if openssl:
        print(f"openssl speed -decrypt aes-128-cbc (8192-byte blocks): {openssl / measure.MB:.0f} MB/s")
    out = environment.OUT / "bench_memory.json"
    out.write_text(json.dumps({"machine": environment.machine_info(), "module": environment.module_info(),
                               "rows": args.rows, "file_size": plain_meta["size"], "openssl_bps": openssl,
                               "results": summary}, indent=1))
    print(f"written {out}")


if __name__ == "__main__":
    main()
