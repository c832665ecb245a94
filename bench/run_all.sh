#!/usr/bin/env bash
# Builds the release module (build-bench/) and the profiling build (build-bench-prof/: the same
# optimisation with symbols, not stripped) when missing, then runs every benchmark.
# Usage: bash bench/run_all.sh [--installed]   (extra arguments go to every script)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
export PATH="$root/.venv/bin:$PATH"
py="$root/.venv/bin/python"

build() {  # build DIR EXTRA_CMAKE_ARGS...
    local dir="$1"
    shift
    if ! ls "$dir"/_tamarack*.so >/dev/null 2>&1; then
        cmake -S . -B "$dir" -G Ninja -DPython_EXECUTABLE="$py" \
            -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" -DCMAKE_BUILD_TYPE=Release "$@"
    fi
    cmake --build "$dir" -j2
}

if [[ " $* " != *" --installed "* ]]; then
    build build-bench
fi
build build-bench-prof -DCMAKE_CXX_FLAGS=-g -DCMAKE_STRIP=/bin/true

"$py" bench/bench_open.py --profile "$@"
"$py" bench/bench_read.py --profile "$@"
"$py" bench/bench_decrypt.py --profile "$@"
