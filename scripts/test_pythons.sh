#!/usr/bin/env bash
# The extension built and the Python tests run (optimised build) on each CPython other than the
# project's 3.13 that the machine has: 3.10, 3.11 and 3.12, found as scripts/bootstrap.sh finds
# 3.13 (on PATH, under pyenv). Each gets its own virtual environment under build/, with the build
# tools and the test extras. A version that is not on the machine is reported as skipped; a
# build or test failure fails the stage, naming the version.
# Usage: scripts/test_pythons.sh [3.10 3.11 ...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# Generous: a step normally takes a fraction of it on an idle 2-core machine (README, Platforms).
run_timeout="${TAMARACK_PYTHON_TIMEOUT:-1800}"
versions=("$@")
[ "${#versions[@]}" -gt 0 ] || versions=(3.10 3.11 3.12)

find_python() {
    local version="$1" candidates=("python$1") candidate
    if command -v pyenv >/dev/null 2>&1; then
        candidates+=("$(pyenv root)"/versions/"$version".*/bin/python"$version")
    fi
    candidates+=("$HOME"/.pyenv/versions/"$version".*/bin/python"$version"
        /usr/local/bin/python"$version" /usr/bin/python"$version")
    for candidate in "${candidates[@]}"; do
        if "$candidate" -c "import sys; sys.exit(sys.version_info[:2] != tuple(map(int, '$version'.split('.'))))" \
            >/dev/null 2>&1; then
            command -v "$candidate" 2>/dev/null || echo "$candidate"
            return 0
        fi
    done
    return 1
}

for version in "${versions[@]}"; do
    started=$SECONDS
    echo "== Python tests, optimised extension, CPython $version"
    if ! interpreter="$(find_python "$version")"; then
        echo "python $version: SKIPPED, no CPython $version on this machine" >&2
        continue
    fi
    venv="$root/build/python$version/venv"
    if [ ! -x "$venv/bin/python" ]; then
        "$interpreter" -m venv "$venv"
    fi
    python="$venv/bin/python"
    if ! "$python" -c 'import pybind11, scikit_build_core, pytest, cryptography, mypy, pyarrow, pandas, polars, duckdb, dask.dataframe, distributed, tqdm' \
        >/dev/null 2>&1; then
        "$python" -m pip install -q --upgrade pip >/dev/null
        "$python" -m pip install -q "pybind11>=3.0,<4" "scikit-build-core>=0.11" cmake ninja \
            pytest cryptography mypy pyarrow pandas polars duckdb "dask[dataframe]" distributed tqdm
    fi
    if ! timeout "$run_timeout" "$python" -m pip install -q --no-build-isolation \
        -C cmake.define.TAMARACK_WERROR=ON "$root"; then
        echo "python $version: FAILED to build and install the extension (or ran over ${run_timeout}s)" >&2
        exit 1
    fi
    # The installed package is tested (python/ of the clone is not on the path). pytest exits 5
    # when it collected nothing: a failure here too.
    if ! timeout "$run_timeout" "$python" -m pytest -q -p no:cacheprovider tests/python; then
        echo "python $version: Python tests FAILED (or ran over ${run_timeout}s)" >&2
        exit 1
    fi
    echo "python $version: built and passed in $((SECONDS - started)) s"
done
