"""Where the time goes: callgrind instruction counts and perf samples of a child process."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

from environment import OUT, REPO
from report import print_table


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
