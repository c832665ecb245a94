"""Which tamarack a benchmark measures, and the facts recorded with its figures.

By default the release build in ``build-bench/`` (or ``$TAMARACK_BUILD_DIR``) and ``python/`` go
in front of ``sys.path``; with ``--installed`` ``sys.path`` is left alone, so the package
installed by ``scripts/install.sh`` is measured. Child processes get the same choice through
``PYTHONPATH`` and are run in a fresh interpreter by ``run_child``.
"""

from __future__ import annotations

import datetime
import json
import os
import platform
import subprocess
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import Any


REPO = Path(__file__).resolve().parent.parent

BENCH = REPO / "bench"

OUT = BENCH / "out"

TESTKIT = REPO / "testkit"

# Part of every cache key: change it when a generator below changes what it writes.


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


def run_child(script: Path, args: Sequence[str], env: dict[str, str]) -> dict[str, Any]:
    """Run ``python script --child ARGS`` and return the JSON object it prints last."""
    done = subprocess.run(
        [sys.executable, str(script), "--child", *args],
        env=env, capture_output=True, text=True, check=False,
    )
    if done.returncode != 0:
        raise RuntimeError(f"child {args} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])
