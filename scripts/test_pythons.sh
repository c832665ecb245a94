#!/usr/bin/env bash
# The extension built and the Python tests run (optimised build) on each CPython other than the
# project's 3.13 that the machine has: 3.10, 3.11 and 3.12, found as scripts/bootstrap.sh finds
# 3.13 (on PATH, under pyenv). Each gets its own virtual environment under build/, with the build
# tools and the test extra of pyproject.toml, the list that 3.13 installs. A version that is not
# on the machine is reported as skipped; a build or test failure fails the stage, naming the
# version.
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

# The test extra of pyproject.toml, read by the project's Python (tomllib is 3.11's).
mapfile -t requirements < <("$root/.venv/bin/python" scripts/test_requirements.py)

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
    # The build tools and the test extra, the one list that 3.13 installs too (bootstrap.sh).
    stamp="$venv/.tamarack-test-requirements"
    if [ "$(cat "$stamp" 2>/dev/null)" != "${requirements[*]}" ]; then
        "$python" -m pip install -q --upgrade pip >/dev/null
        "$python" -m pip install -q "pybind11>=3.0,<4" "scikit-build-core>=0.11" cmake ninja \
            "${requirements[@]}"
        echo "${requirements[*]}" >"$stamp"
    fi
    if ! timeout "$run_timeout" "$python" -m pip install -q --no-build-isolation \
        -C cmake.define.TAMARACK_WERROR=ON "$root"; then
        echo "python $version: FAILED to build and install the extension (or ran over ${run_timeout}s)" >&2
        exit 1
    fi
    # The installed package is tested (python/ of the clone is not on the path). pytest exits 5
    # when it collected nothing: a failure here too.
    # TAMARACK_PYTEST_WORKERS: the suite spread over that many processes (pytest-xdist).
    if ! timeout "$run_timeout" "$python" -m pytest -q -p no:cacheprovider \
        ${TAMARACK_PYTEST_WORKERS:+-n "$TAMARACK_PYTEST_WORKERS"} tests/python; then
        echo "python $version: Python tests FAILED (or ran over ${run_timeout}s)" >&2
        exit 1
    fi
    echo "python $version: built and passed in $((SECONDS - started)) s"
done
