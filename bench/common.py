"""Shared helpers of the benchmarks: which tamarack to import, cached generated files, timing,
fresh-process measurements, tables and JSON results.

Every benchmark script imports this module first. By default it puts the release build in
``build-bench/`` (or ``$TAMARACK_BUILD_DIR``) and ``python/`` in front of ``sys.path``; with
``--installed`` it leaves ``sys.path`` alone, so the package installed by ``scripts/install.sh``
is measured. Child processes get the same choice through ``PYTHONPATH``.
"""

from __future__ import annotations

import datetime
import decimal
import hashlib
import json
import os
import platform
import re
import resource
import shutil
import statistics
import subprocess
import sys
import time
import uuid
from collections.abc import Callable, Iterable, Iterator, Sequence
from pathlib import Path
from typing import Any

REPO = Path(__file__).resolve().parent.parent
BENCH = REPO / "bench"
OUT = BENCH / "out"
TESTKIT = REPO / "testkit"

# Part of every cache key: change it when a generator below changes what it writes.
GENERATOR_VERSION = 1

PAGE_SIZE = 4096
MB = 1_000_000


# ---- which tamarack -----------------------------------------------------------------------------


def _build_dir() -> Path:
    return Path(os.environ.get("TAMARACK_BUILD_DIR", REPO / "build-bench")).resolve()


def setup_paths(installed: bool) -> list[str]:
    """Make ``import tamarack`` find the build under test; return the entries put in front of
    ``sys.path`` (empty for the installed package)."""
    if "testkit" not in sys.path and str(TESTKIT) not in sys.path:
        sys.path.insert(0, str(TESTKIT))
    if installed:
        return []
    build = _build_dir()
    if not any(build.glob("_tamarack*.so")):
        sys.exit(
            f"no _tamarack module in {build}: build it first (see bench/README.md) "
            "or pass --installed to measure the installed package"
        )
    entries = [str(build), str(REPO / "python")]
    sys.path[:0] = entries
    return entries


def child_env(entries: Sequence[str]) -> dict[str, str]:
    """The environment of a child process that imports the same tamarack as this one."""
    env = dict(os.environ)
    paths = list(entries) + [str(TESTKIT)]
    if env.get("PYTHONPATH"):
        paths.append(env["PYTHONPATH"])
    env["PYTHONPATH"] = os.pathsep.join(paths)
    return env


def profile_env(fallback: dict[str, str]) -> tuple[dict[str, str], str]:
    """The environment for a profiled child: the build in ``build-bench-prof/`` (or
    ``$TAMARACK_PROFILE_BUILD_DIR``), the same optimisation as the release build but with
    symbols and line tables and not stripped. Without it, the measured module is profiled, and
    functions local to the module are missing from the profile (it is stripped)."""
    build = Path(os.environ.get("TAMARACK_PROFILE_BUILD_DIR", REPO / "build-bench-prof")).resolve()
    if any(build.glob("_tamarack*.so")):
        return child_env([str(build), str(REPO / "python")]), str(build)
    print(f"warning: no profiling build in {build} (see bench/README.md); profiling the "
          "stripped module, whose local functions will be missing", file=sys.stderr)
    return fallback, "measured module (stripped)"


def module_info() -> dict[str, Any]:
    """Where the measured module comes from and how it was built."""
    import _tamarack

    path = Path(_tamarack.__file__).resolve()
    info: dict[str, Any] = {"module": str(path)}
    cache = path.parent / "CMakeCache.txt"
    if cache.exists():
        for line in cache.read_text().splitlines():
            if line.startswith("CMAKE_BUILD_TYPE:"):
                info["build_type"] = line.split("=", 1)[1]
            elif line.startswith("CMAKE_HOME_DIRECTORY:"):
                info["source"] = line.split("=", 1)[1]
        if info.get("build_type") != "Release":
            print(f"warning: {path.parent} is not a Release build", file=sys.stderr)
        if info.get("source") and Path(info["source"]).resolve() == REPO:
            changed = subprocess.run(
                ["git", "-C", str(REPO), "status", "--porcelain", "--", "src", "CMakeLists.txt"],
                capture_output=True, text=True, check=False,
            ).stdout.strip()
            info["source_uncommitted_changes"] = bool(changed)
            if changed:
                print("note: src/ has uncommitted changes; the figures are of the working tree, "
                      "not of the commit", file=sys.stderr)
    else:
        info["build_type"] = "installed package"
    return info


def machine_info() -> dict[str, Any]:
    cpu = "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    try:
        commit = subprocess.run(
            ["git", "-C", str(REPO), "rev-parse", "--short", "HEAD"],
            capture_output=True, text=True, check=False,
        ).stdout.strip()
    except OSError:
        commit = ""
    return {
        "date": datetime.datetime.now().isoformat(timespec="seconds"),
        "cpu": cpu,
        "cores": os.cpu_count(),
        "python": platform.python_version(),
        "commit": commit,
    }


def common_arguments(parser) -> None:
    parser.add_argument(
        "--installed", action="store_true",
        help="measure the installed tamarack package instead of the build in build-bench/",
    )


# ---- generated files, cached in bench/out/ ------------------------------------------------------


def cache_key(kind: str, params: dict[str, Any]) -> str:
    text = json.dumps({"kind": kind, "generator": GENERATOR_VERSION, **params}, sort_keys=True)
    return f"{kind}-{hashlib.sha1(text.encode()).hexdigest()[:10]}"


def cached(kind: str, params: dict[str, Any], make: Callable[[Path], dict[str, Any]],
           suffix: str = ".sdf") -> tuple[Path, dict[str, Any]]:
    """The generated file for (kind, params): made by ``make(path)`` the first time, reused after.

    ``make`` writes the file and returns facts about it; they are kept beside the file as JSON
    (with the generation time) and returned with the path on every later call.
    """
    OUT.mkdir(parents=True, exist_ok=True)
    key = cache_key(kind, params)
    path = OUT / f"{key}{suffix}"
    meta_path = OUT / f"{key}.meta.json"
    if path.exists() and meta_path.exists():
        return path, json.loads(meta_path.read_text())
    partial = path.with_name(path.name + ".partial")
    partial.unlink(missing_ok=True)
    print(f"  generating {path.name} ({kind}, {params}) ...", flush=True)
    start = time.perf_counter()
    facts = make(partial)
    with open(partial, "rb") as handle:
        os.fsync(handle.fileno())
    os.replace(partial, path)
    meta = {
        "kind": kind,
        "params": params,
        "size": path.stat().st_size,
        "generation_seconds": round(time.perf_counter() - start, 1),
        **facts,
    }
    meta_path.write_text(json.dumps(meta, indent=1))
    print(f"  generated in {meta['generation_seconds']} s, {meta['size'] / MB:.1f} MB", flush=True)
    return path, meta


def evict_from_page_cache(path: Path) -> None:
    """Ask the kernel to drop the file's clean pages from its page cache (no root needed).

    The virtual disk underneath may still cache them, so a "cold" read here is cold for this
    kernel only."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def warm_page_cache(path: Path) -> None:
    with open(path, "rb") as handle:
        while handle.read(1 << 24):
            pass


# ---- row generators -----------------------------------------------------------------------------

_WORDS = (
    "alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
    "india", "juliet", "kilo", "lima", "mike", "november", "oscar", "papa",
)
_NON_LATIN = ("Łódź", "Ærø", "Ελλάδα", "Київ", "東京", "İzmir", "Šibenik", "Žilina")
_EPOCH = datetime.datetime(2000, 1, 1)


def _mix(i: int) -> int:
    return (i * 2654435761 + 0x9E3779B9) & 0xFFFFFFFF


def mixed_columns(variant: str):
    """Columns of the read benchmark's table: "A" eight columns of common types, "B" the same
    plus numeric(18,4) and uniqueidentifier."""
    import sdfwriter as w

    columns = [
        w.int_("Id", nullable=False),
        w.nvarchar("Name", 50),
        w.datetime_("Created"),
        w.money("Price"),
        w.float_("Score"),
        w.bit("Active"),
        w.bigint("Counter"),
        w.nvarchar("Note", 100),
    ]
    if variant == "B":
        columns += [w.numeric("Amount", 18, 4), w.uniqueidentifier("Guid")]
    return columns


def mixed_rows(count: int, variant: str) -> Iterator[tuple]:
    """Deterministic rows for ``mixed_columns(variant)``: text of 10-45 characters (one in ten
    outside Latin-1, so stored as UTF-16), datetimes on exact 1/300 s ticks, money in
    ten-thousandths, a nullable note (null one row in five)."""
    words = _WORDS
    non_latin = _NON_LATIN
    epoch = _EPOCH
    delta = datetime.timedelta
    dec = decimal.Decimal
    for i in range(count):
        k = _mix(i)
        name = f"{words[k & 15]} {words[(k >> 4) & 15]} {k % 100000:05d}"
        if k % 10 == 0:
            name = f"{non_latin[(k >> 8) & 7]} {name}"
        created = epoch + delta(seconds=k % 700_000_000, milliseconds=(k % 100) * 10)
        price = dec(k % 10_000_000).scaleb(-4)
        score = (k % 1_000_003) / 7.0
        note = None if k % 5 == 0 else f"note {i} {words[(k >> 12) & 15]} " * (1 + (k >> 16) % 3)
        row: tuple = (i, name, created, price, score, bool(k & 1), k * 1_000_003 - (1 << 40), note)
        if variant == "B":
            row += (dec(k).scaleb(-4), uuid.UUID(int=(k << 96) | (i << 32) | k))
        yield row


def sqlite_value_row(row: tuple) -> tuple:
    """The same row in SQLite's own types: datetime as ISO text, money as REAL (as tamarack
    returns it), numeric as text, uniqueidentifier as its 16 bytes."""
    out = list(row)
    out[2] = row[2].isoformat(sep=" ", timespec="milliseconds")
    out[3] = float(row[3])
    out[5] = int(row[5])
    if len(row) > 8:
        out[8] = str(row[8])
        out[9] = row[9].bytes_le
    return tuple(out)


SQLITE_TYPES = {
    "Id": "INTEGER", "Name": "TEXT", "Created": "TEXT", "Price": "REAL", "Score": "REAL",
    "Active": "INTEGER", "Counter": "INTEGER", "Note": "TEXT", "Amount": "TEXT", "Guid": "BLOB",
}


_BODY = ("Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor. " * 40)


def three_tables(scale: float):
    """A database of three tables of mixed types whose catalog does not depend on ``scale``:
    Orders (small rows), Customers (numeric, uniqueidentifier) and Documents (one row of about
    3000 bytes per page, which makes most of the file). Scale 1 is about 40 MB; the file size
    grows linearly with it."""
    import sdfwriter as w

    orders_n, customers_n, documents_n = int(40_000 * scale), int(10_000 * scale), int(9_000 * scale)
    dec = decimal.Decimal
    delta = datetime.timedelta

    def orders():
        for i in range(orders_n):
            k = _mix(i)
            yield (i, f"{_WORDS[k & 15]} {k % 9973}", _EPOCH + delta(seconds=k % 500_000_000),
                   dec(k % 1_000_000).scaleb(-2), k / 3.0, bool(k & 2))

    def customers():
        for i in range(customers_n):
            k = _mix(i + 7)
            yield (i, f"{_NON_LATIN[k & 7]} {_WORDS[(k >> 3) & 15]} {i}", _EPOCH + delta(days=k % 9000),
                   k * 31, uuid.UUID(int=(k << 64) | i), dec(k).scaleb(-4))

    def documents():
        for i in range(documents_n):
            k = _mix(i + 13) % 200
            yield (i, f"document {i}", f"{i:08d} " + _BODY[k : k + 2990])

    return w.Database([
        w.Table("Orders", [w.int_("Id", nullable=False), w.nvarchar("Customer", 40),
                           w.datetime_("Ordered"), w.money("Total"), w.float_("Rate"), w.bit("Paid")],
                rows=orders()),
        w.Table("Customers", [w.int_("Id", nullable=False), w.nvarchar("Name", 100),
                              w.datetime_("Since"), w.bigint("Counter"), w.uniqueidentifier("Guid"),
                              w.numeric("Balance", 18, 4)],
                rows=customers()),
        w.Table("Documents", [w.int_("Id", nullable=False), w.nvarchar("Title", 100),
                              w.nvarchar("Body", 4000)],
                rows=documents()),
    ])


def layout_facts(written) -> dict[str, Any]:
    """What a reader has to touch to open the file, from the writer's layout."""
    layout = written.layout
    tables = {
        name: {
            "rows": t.row_count,
            "data_pages": len(t.data_pages),
            "form": t.form,
            "bitmap_pages": len(t.bitmap_pages),
        }
        for name, t in layout.tables.items()
    }
    open_pages = (
        1  # header
        + 1  # Map A
        + len(layout.map_b_physical)
        + 1 + len(layout.catalog.data_pages)  # catalog root and data pages
        + sum(1 + len(t.bitmap_pages) for t in layout.tables.values())  # table roots, bitmaps
    )
    return {
        "pages": layout.page_count,
        "map_b_pages": len(layout.map_b_physical),
        "catalog_data_pages": len(layout.catalog.data_pages),
        "max_logical_id": max(layout.logical_to_physical),
        "tables": tables,
        "pages_needed_to_open": open_pages,
    }


# ---- timing and processes -----------------------------------------------------------------------


def summary(values: Sequence[float]) -> dict[str, float]:
    return {"min": min(values), "median": statistics.median(values), "max": max(values),
            "runs": len(values)}


def run_child(script: Path, args: Sequence[str], env: dict[str, str]) -> dict[str, Any]:
    """Run ``python script --child ARGS`` and return the JSON object it prints last."""
    done = subprocess.run(
        [sys.executable, str(script), "--child", *args],
        env=env, capture_output=True, text=True, check=False,
    )
    if done.returncode != 0:
        raise RuntimeError(f"child {args} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def proc_io() -> dict[str, int]:
    """This process's I/O counters: rchar (bytes returned by read calls), syscr (read calls),
    read_bytes (bytes the storage layer really fetched)."""
    counters = {}
    for line in Path("/proc/self/io").read_text().splitlines():
        name, value = line.split(":")
        counters[name] = int(value)
    return counters


def max_rss_bytes() -> int:
    """``ru_maxrss``. In a child process on Linux it starts at the parent's resident size at the
    fork (the high-water mark survives the exec), so the memory figures use ``peak_rss``."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # kilobytes on Linux


def _status_bytes(field: str) -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise KeyError(field)


def current_rss() -> int:
    return _status_bytes("VmRSS")


def peak_rss() -> int:
    """The peak resident size of this process's own memory since it started or since
    ``reset_peak_rss`` (``VmHWM``)."""
    return _status_bytes("VmHWM")


def reset_peak_rss() -> bool:
    """Set the peak resident size to the current one (Linux 4.0+); False where not allowed."""
    try:
        Path("/proc/self/clear_refs").write_text("5")
    except OSError:
        return False
    return True


# ---- profiles -----------------------------------------------------------------------------------

_ANNOTATE_LINE = re.compile(r"^\s*([\d,]+)\s+\(\s*([\d.]+)%\)\s+(.*)$")


def short_function(text: str) -> str:
    """``file:function [object]`` from callgrind_annotate, as a short readable name."""
    text = re.sub(r"\s+\[[^\]]*\]$", "", text)
    tag = ""
    if text.startswith("???:"):
        text = text[4:]
    elif ":" in text and "/" in text.split(":", 1)[0]:
        path, text = text.split(":", 1)
        if "Python-" in path:
            tag = " (CPython)"
    text = text.replace("std::__cxx11::", "std::").replace("(anonymous namespace)::", "")
    text = text.replace("std::basic_string<char, std::char_traits<char>, std::allocator<char> >", "std::string")
    # drop argument lists and template arguments, which callgrind spells out in full
    depth, out = 0, []
    for char in text:
        if char in "<(":
            if depth == 0:
                out.append("<>" if char == "<" else "()")
            depth += 1
        elif char in ">)":
            depth = max(0, depth - 1)
        elif depth == 0:
            out.append(char)
    return "".join(out).replace("()()", "()").strip() + tag


def _annotate(out_file: Path, inclusive: bool, top: int) -> list[dict[str, Any]]:
    """Top functions of a callgrind file. With line tables, code inlined from headers is listed
    under its own file; the entries of one function are merged here (self costs added up,
    inclusive costs: the largest, since the parts may contain each other)."""
    done = subprocess.run(
        ["callgrind_annotate", f"--inclusive={'yes' if inclusive else 'no'}", "--threshold=100", "--auto=no",
         str(out_file)],
        capture_output=True, text=True, check=True,
    )
    merged: dict[str, list[int]] = {}
    total = None
    for line in done.stdout.splitlines():
        match = _ANNOTATE_LINE.match(line)
        if not match:
            continue
        ir = int(match.group(1).replace(",", ""))
        if "PROGRAM TOTALS" in line:
            total = ir
            continue
        name = short_function(match.group(3))
        if name in merged:
            merged[name][0] = max(merged[name][0], ir) if inclusive else merged[name][0] + ir
        else:
            merged[name] = [ir]
    entries = []
    for name, (ir,) in sorted(merged.items(), key=lambda item: -item[1][0]):
        percent = 100.0 * ir / total if total else 0.0
        if inclusive and (percent >= 99.95 or "(CPython)" in name and percent >= 99.0):
            continue  # the frames above the measured function
        entries.append({"ir": ir, "percent": round(percent, 2), "function": name})
        if len(entries) >= top:
            break
    return entries


def callgrind_profile(name: str, code: str, toggle: str, env: dict[str, str], top: int = 20) -> dict[str, Any]:
    """Run ``python -c code`` under callgrind, counting instructions only inside functions
    matching ``toggle``; return the total and the top functions by self and inclusive cost."""
    if shutil.which("valgrind") is None or shutil.which("callgrind_annotate") is None:
        print("valgrind is not installed (apt-get install valgrind); no profile", file=sys.stderr)
        return {"error": "valgrind not installed"}
    OUT.mkdir(parents=True, exist_ok=True)
    out_file = OUT / f"{name}.callgrind.out"
    start = time.perf_counter()
    done = subprocess.run(
        ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}",
         f"--toggle-collect={toggle}", sys.executable, "-c", code],
        env=env, capture_output=True, text=True, check=False,
    )
    if done.returncode != 0:
        raise RuntimeError(f"callgrind failed:\n{done.stderr[-3000:]}")
    totals = re.search(r"Collected\s*:\s*(\d+)", done.stderr)
    return {
        "tool": "valgrind --tool=callgrind",
        "module": env.get("PYTHONPATH", "").split(os.pathsep)[0],
        "toggle": toggle,
        "callgrind_file": str(out_file.relative_to(REPO)),
        "instructions": int(totals.group(1)) if totals else None,
        "seconds_under_valgrind": round(time.perf_counter() - start, 1),
        "self": _annotate(out_file, False, top),
        "inclusive": _annotate(out_file, True, top),
    }


_PERF_LINE = re.compile(r"^\s*([\d.]+)%\s+(\S+)\s+\[([k.])\]\s+(.*?)\s*(?:-\s+-\s*)?$")


def perf_profile(name: str, code: str, env: dict[str, str], top: int = 20) -> dict[str, Any]:
    """Sample ``python -c code`` with ``perf record -e cpu-clock`` (a software clock: it works
    where hardware counters are not available, as in this virtual machine) and return the top
    symbols by share of the samples, the kernel's share among them. Unlike instruction counts
    this shows time, page faults and system calls included; the whole process is sampled, so the
    code should make the measured call dominate."""
    if shutil.which("perf") is None:
        return {"error": "perf not installed"}
    probe = subprocess.run(["perf", "record", "-e", "cpu-clock", "-o", "/dev/null", "true"],
                           capture_output=True, text=True, check=False)
    if probe.returncode != 0:
        return {"error": f"perf record -e cpu-clock does not work here: {probe.stderr.strip()[:200]}"}
    OUT.mkdir(parents=True, exist_ok=True)
    data = OUT / f"{name}.perf.data"
    data.unlink(missing_ok=True)  # else perf keeps the previous one as .old
    done = subprocess.run(
        ["perf", "record", "-q", "-e", "cpu-clock", "-F", "2000", "-o", str(data),
         sys.executable, "-c", code],
        env=env, capture_output=True, text=True, check=False,
    )
    if done.returncode != 0:
        raise RuntimeError(f"perf record failed:\n{done.stderr[-3000:]}")
    report = subprocess.run(
        ["perf", "report", "-i", str(data), "--no-children", "--sort", "dso,symbol", "--stdio"],
        capture_output=True, text=True, check=True,
    ).stdout
    entries: list[dict[str, Any]] = []
    kernel = 0.0
    samples = re.search(r"of event 'cpu-clock'.*?\n# Event count \(approx\.\): (\d+)", report, re.S)
    for line in report.splitlines():
        match = _PERF_LINE.match(line)
        if not match:
            continue
        percent, dso, where, symbol = float(match.group(1)), match.group(2), match.group(3), match.group(4)
        if where == "k":
            kernel += percent
        if len(entries) < top:
            dso = "_tamarack" if dso.startswith("_tamarack") else dso
            label = short_function(symbol) + (" [kernel]" if where == "k" else f" [{dso}]")
            entries.append({"percent": percent, "function": label})
    return {
        "tool": "perf record -e cpu-clock",
        "module": env.get("PYTHONPATH", "").split(os.pathsep)[0],
        "perf_file": str(data.relative_to(REPO)),
        "event_count": int(samples.group(1)) if samples else None,
        "kernel_percent": round(kernel, 1),
        "top": entries,
    }


def print_perf(profile: dict[str, Any], top: int = 15) -> None:
    if "error" in profile:
        print(f"no perf profile: {profile['error']}")
        return
    print_table(
        f"perf (cpu-clock samples, whole process): kernel {profile['kernel_percent']}% of the samples",
        ["symbol", "% samples"],
        [[e["function"][:110], e["percent"]] for e in profile["top"][:top]],
    )


def print_profile(profile: dict[str, Any], top: int = 15) -> None:
    if "error" in profile:
        print(f"no profile: {profile['error']}")
        return
    print(f"\ncallgrind: {profile['instructions']:,} instructions inside {profile['toggle']}")
    for key in ("self", "inclusive"):
        print_table(
            f"top functions by {key} cost",
            ["function", "instructions", "%"],
            [[e["function"][:110], e["ir"], e["percent"]] for e in profile[key][:top]],
        )


# ---- output -------------------------------------------------------------------------------------


def print_table(title: str, headers: Sequence[str], rows: Iterable[Sequence[Any]]) -> None:
    rows = [[_cell(v) for v in row] for row in rows]
    widths = [max(len(h), *(len(r[i]) for r in rows)) if rows else len(h) for i, h in enumerate(headers)]
    print()
    print(title)
    print("  ".join(h.rjust(w) if i else h.ljust(w) for i, (h, w) in enumerate(zip(headers, widths))))
    print("  ".join("-" * w for w in widths))
    for row in rows:
        print("  ".join(c.rjust(w) if i else c.ljust(w) for i, (c, w) in enumerate(zip(row, widths))))


def _cell(value: Any) -> str:
    if isinstance(value, float):
        if value == 0 or abs(value) >= 100:
            return f"{value:,.0f}"
        if abs(value) >= 1:
            return f"{value:.2f}"
        return f"{value:.3g}"
    if isinstance(value, int) and not isinstance(value, bool):
        return f"{value:,}"
    return str(value)


def write_results(name: str, results: dict[str, Any]) -> Path:
    OUT.mkdir(parents=True, exist_ok=True)
    path = OUT / f"{name}.json"
    payload = {"benchmark": name, "machine": machine_info(), **module_info(), **results}
    path.write_text(json.dumps(payload, indent=1, default=str))
    print(f"\nresults written to {path.relative_to(REPO)}")
    return path
