"""Decryption: export throughput per encryption mode, beside OpenSSL's raw CBC rate.

One database (three tables of mixed types, about 200 MB) is written five times: without
encryption and in each of the four modes. For each file (a fresh database object per repeat,
since decrypted pages are kept by the object):

- ``export_decrypted_into()`` into one ``bytearray`` made and touched before the repeats:
  throughput in MB/s (file bytes / seconds), min and median, and the ratio of the median rate to
  OpenSSL's mean rate (goals: AES modes >= 0.3, Triple DES >= 0.5). OpenSSL (``openssl speed
  -elapsed -decrypt -evp CIPHER -bytes 8192``, measured before and after the exports) decrypts
  one long stream under one key into a buffer it reuses; so does this figure, while a page here
  is 4080 bytes under its own key, derived from the password and the page's salt, so key setup
  is part of the export's cost;
- ``export_decrypted()``, which returns fresh ``bytes``: the same work plus the system's cost of
  handing the process 200 MB of new, zeroed memory (on a virtual machine that gives freed memory
  back to its host, several times the decryption itself, and as variable);
- ``export_decrypted_to()`` (what ``tamarack decrypt`` runs) into a file on a memory file system
  (``/dev/shm`` where there is one), so that the figure is the export's and not the disk's;
- open + ``read_table`` of the largest table (Documents, one row of ~3000 bytes per page), in
  seconds, and its ratio to the same file unencrypted.

Each export is timed with its file in the system's file cache, read through just before: this
machine's memory manager drops cold cached pages between repeats, and a read from the disk would
measure the disk.

    .venv/bin/python bench/bench_decrypt.py [--scale 6.5] [--repeats 3] [--des-repeats 2]
                                            [--profile] [--installed]
"""

from __future__ import annotations

import argparse
import gc
import re
import statistics
import subprocess
import sys
import time
from pathlib import Path

import environment
import generated
import measure
import profiles
import report

PASSWORD = "bench-pässwort-1"
LARGEST_TABLE = "Documents"
# mode number -> (name, OpenSSL cipher, goal as a fraction of OpenSSL's rate)
MODES = {
    0: ("none", None, None),
    1: ("TRIPLE_DES_SHA1", "des-ede3-cbc", 0.5),
    2: ("AES128_SHA1", "aes-128-cbc", 0.3),
    3: ("AES128_SHA256", "aes-128-cbc", 0.3),
    4: ("AES256_SHA512", "aes-256-cbc", 0.3),
}


def encrypted_file(scale: float, mode: int) -> tuple[Path, dict]:
    def make(path: Path) -> dict:
        import sdfwriter as w

        options = {"encryption": mode, "password": PASSWORD} if mode else {}
        written = w.write(generated.three_tables(scale), path, seed=2, **options)
        return generated.layout_facts(written)

    return generated.cached("decrypt", {"scale": scale, "mode": mode}, make)


def openssl_rate(cipher: str, seconds: int) -> float:
    """Bytes per second of ``openssl speed`` decrypting 8192-byte blocks with ``cipher``."""
    done = subprocess.run(
        ["openssl", "speed", "-elapsed", "-decrypt", "-evp", cipher, "-bytes", "8192",
         "-seconds", str(seconds)],
        capture_output=True, text=True, check=True,
    )
    lines = done.stdout.splitlines()
    for number, line in enumerate(lines):
        if line.startswith("type"):
            columns = re.findall(r"(\d+) bytes", line)
            values = lines[number + 1].split()[1:]
            rates = dict(zip(columns, values))
            value = rates["8192"]
            if not value.endswith("k"):
                raise ValueError(f"unexpected openssl figure {value!r}")
            return float(value[:-1]) * 1000
    raise ValueError(f"no table in openssl's output:\n{done.stdout}")


def export_once(path: Path, mode: int, size: int) -> float:
    import tamarack

    measure.warm_page_cache(path)
    db = tamarack.open(path, PASSWORD if mode else None)
    gc.collect()
    start = time.perf_counter()
    data = db.export_decrypted()
    elapsed = time.perf_counter() - start
    if len(data) != size:
        sys.exit(f"export of {path.name} returned {len(data)} bytes, the file has {size}")
    return elapsed


def export_into_once(path: Path, mode: int, buffer: bytearray) -> float:
    import tamarack

    measure.warm_page_cache(path)
    db = tamarack.open(path, PASSWORD if mode else None)
    gc.collect()
    start = time.perf_counter()
    db.export_decrypted_into(buffer)
    return time.perf_counter() - start


def export_to_file_once(path: Path, mode: int, size: int, out_dir: Path) -> float:
    import tamarack

    measure.warm_page_cache(path)
    db = tamarack.open(path, PASSWORD if mode else None)
    out = out_dir / "bench-decrypt-copy.sdf"
    start = time.perf_counter()
    db.export_decrypted_to(out)
    elapsed = time.perf_counter() - start
    written = out.stat().st_size
    out.unlink()
    if written != size:
        sys.exit(f"export of {path.name} wrote {written} bytes, the file has {size}")
    return elapsed


def open_and_read_once(path: Path, mode: int) -> tuple[float, int]:
    import tamarack

    gc.collect()
    start = time.perf_counter()
    db = tamarack.open(path, PASSWORD if mode else None)
    rows = db.read_table(LARGEST_TABLE)
    return time.perf_counter() - start, len(rows)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    environment.common_arguments(parser)
    parser.add_argument("--scale", type=float, default=6.5, help="database scale (6.5 = ~200 MB)")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--des-repeats", type=int, default=2,
                        help="repeats for Triple DES, whose file takes about 30 s per pass here")
    parser.add_argument("--openssl-seconds", type=int, default=3)
    parser.add_argument("--profile", action="store_true",
                        help="also profile export_decrypted(): callgrind (AES128_SHA256) and perf (also unencrypted)")
    args = parser.parse_args()
    entries = environment.setup_paths(args.installed)

    files = {mode: encrypted_file(args.scale, mode) for mode in MODES}
    for path, _ in files.values():
        measure.warm_page_cache(path)

    ciphers = sorted({c for _, c, _ in MODES.values() if c})
    print("openssl speed (before) ...", flush=True)
    openssl_before = {c: openssl_rate(c, args.openssl_seconds) for c in ciphers}

    # One pass that is not counted, so that the first mode measured does not pay for the
    # process's first large allocations; then the modes in turn, repeat by repeat.
    plain_path, plain_meta = files[0]
    export_once(plain_path, 0, plain_meta["size"])
    open_and_read_once(plain_path, 0)
    # One buffer per file size, filled once before the timed repeats.
    buffers: dict[int, bytearray] = {}
    for mode, (path, meta) in files.items():
        if meta["size"] not in buffers:
            buffers[meta["size"]] = bytearray(meta["size"])
            export_into_once(path, mode, buffers[meta["size"]])
    memory_fs = Path("/dev/shm")
    out_dir = memory_fs if memory_fs.is_dir() else environment.OUT
    exports: dict[int, list[float]] = {mode: [] for mode in MODES}
    into_exports: dict[int, list[float]] = {mode: [] for mode in MODES}
    file_exports: dict[int, list[float]] = {mode: [] for mode in MODES}
    reads: dict[int, list[float]] = {mode: [] for mode in MODES}
    read_rows = {}
    for repeat in range(max(args.repeats, args.des_repeats)):
        print(f"repeat {repeat + 1}: export and read in each mode ...", flush=True)
        for mode, (path, meta) in files.items():
            if repeat >= (args.des_repeats if mode == 1 else args.repeats):
                continue
            into_exports[mode].append(export_into_once(path, mode, buffers[meta["size"]]))
            exports[mode].append(export_once(path, mode, meta["size"]))
            file_exports[mode].append(export_to_file_once(path, mode, meta["size"], out_dir))
            elapsed, read_rows[mode] = open_and_read_once(path, mode)
            reads[mode].append(elapsed)

    print("openssl speed (after) ...", flush=True)
    openssl_after = {c: openssl_rate(c, args.openssl_seconds) for c in ciphers}
    openssl = {c: (openssl_before[c] + openssl_after[c]) / 2 for c in ciphers}

    results: dict = {"password": PASSWORD, "repeats": args.repeats, "modes": {}}
    table_rows = []
    read_table_rows = []
    plain_read = statistics.median(reads[0])
    for mode, (path, meta) in files.items():
        name, cipher, goal = MODES[mode]
        export = measure.summary(exports[mode])
        bytes_rate = meta["size"] / export["median"]
        into = measure.summary(into_exports[mode])
        rate = meta["size"] / into["median"]
        to_file = measure.summary(file_exports[mode])
        file_rate = meta["size"] / to_file["median"]
        entry = {
            "file": path.name,
            "export_to_file_s": to_file,
            "export_to_file_dir": str(out_dir),
            "export_to_file_mb_per_s_median": file_rate / measure.MB,
            "size": meta["size"],
            "export_into_s": into,
            "export_into_mb_per_s_median": rate / measure.MB,
            "export_into_mb_per_s_best": meta["size"] / into["min"] / measure.MB,
            "export_s": export,
            "export_mb_per_s_median": bytes_rate / measure.MB,
            "export_mb_per_s_best": meta["size"] / export["min"] / measure.MB,
            "open_read_largest_s": measure.summary(reads[mode]),
            "largest_table_rows": read_rows[mode],
            "largest_table_pages": meta["tables"][LARGEST_TABLE]["data_pages"],
            "open_read_ratio_to_plain": statistics.median(reads[mode]) / plain_read,
        }
        if cipher:
            entry.update({
                "openssl_cipher": cipher,
                "openssl_mb_per_s_before": openssl_before[cipher] / measure.MB,
                "openssl_mb_per_s_after": openssl_after[cipher] / measure.MB,
                "ratio_to_openssl": rate / openssl[cipher],
                "bytes_ratio_to_openssl": bytes_rate / openssl[cipher],
                "export_to_file_ratio_to_openssl": file_rate / openssl[cipher],
                "goal": goal,
                "goal_met": rate / openssl[cipher] >= goal,
            })
        results["modes"][name] = entry
        table_rows.append([
            f"{mode} {name}", meta["size"] / measure.MB, into["min"], into["median"], rate / measure.MB,
            export["min"], export["median"], file_rate / measure.MB, cipher or "-",
            f"{openssl_before[cipher] / measure.MB:,.0f} / {openssl_after[cipher] / measure.MB:,.0f}" if cipher else "-",
            (f"{entry['ratio_to_openssl']:.2f} / {entry['bytes_ratio_to_openssl']:.2f} / "
             f"{entry['export_to_file_ratio_to_openssl']:.2f}") if cipher else "-",
            (f">= {goal}: {'met' if entry['goal_met'] else 'NOT met'}") if cipher else "-",
        ])
        read = entry["open_read_largest_s"]
        read_table_rows.append([
            f"{mode} {name}", read_rows[mode], read["min"], read["median"],
            read_rows[mode] / read["median"], entry["open_read_ratio_to_plain"],
        ])

    report.print_table(
        f"{args.repeats} repeats ({args.des_repeats} for Triple DES): export_decrypted_into() a reused buffer, "
        f"export_decrypted() into fresh bytes, export_decrypted_to() into {out_dir}; OpenSSL: 8192-byte "
        "blocks, before / after; ratios to OpenSSL (medians): into / bytes / file; the goal is on into",
        ["mode", "MB", "into min s", "into median s", "into MB/s", "bytes min s", "bytes median s",
         "to file MB/s", "OpenSSL cipher", "OpenSSL MB/s", "ratio", "goal"],
        table_rows,
    )
    report.print_table(
        f"open + read_table({LARGEST_TABLE!r}), {args.repeats} repeats ({args.des_repeats} for Triple DES)",
        ["mode", "rows", "min s", "median s", "rows/s", "x unencrypted"],
        read_table_rows,
    )
    if args.profile:
        print("\nprofiling export_decrypted() of the AES128_SHA256 file under callgrind ...", flush=True)
        profile_env, _ = environment.profile_env(environment.child_env(entries))
        code = (
            "import tamarack\n"
            f"db = tamarack.open({str(files[3][0])!r}, {PASSWORD!r})\n"
            "data = db.export_decrypted()\n"
        )
        results["profile"] = profiles.callgrind_profile(
            "export_decrypted", code, "sdf::application::SqlceDatabase::export_decrypted*", profile_env
        )
        profiles.print_profile(results["profile"])
        print("\nsampling three exports of each of the unencrypted and the AES128_SHA256 file with perf ...",
              flush=True)
        results["perf"] = {}
        for mode in (0, 3):
            code = (
                "import tamarack\n"
                "for _ in range(3):\n"
                f"    db = tamarack.open({str(files[mode][0])!r}, {PASSWORD if mode else None!r})\n"
                "    data = db.export_decrypted()\n"
                "    del data, db\n"
            )
            results["perf"][MODES[mode][0]] = profile = profiles.perf_profile(f"export_{mode}", code, profile_env)
            print(f"\nexport_decrypted(), mode {MODES[mode][0]}:")
            profiles.print_perf(profile)
    report.write_results("bench_decrypt", {"args": vars(args), **results})


if __name__ == "__main__":
    main()
