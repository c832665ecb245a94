# Sourced first by the test stages that scripts/test.sh runs in the background (each in a shell of
# its own): strict mode, the checkout's root as the working directory, the project's .venv first on
# PATH, the Debian package helpers, the stage's start time, its time limit and how it says that it
# failed.
#   source "$(dirname "${BASH_SOURCE[0]}")/stage_preamble.sh" "STAGE NAME" TIMEOUT_VARIABLE DEFAULT
# sets root, python (the .venv's interpreter), jobs (the build's parallel jobs: $TAMARACK_JOBS,
# else every core), started (SECONDS at the start) and run_timeout (the seconds each step may take:
# $TIMEOUT_VARIABLE, else DEFAULT), and defines stage_failed, stage_passed and build_googletest.
set -euo pipefail
stage_name="${1:?usage: source stage_preamble.sh STAGE_NAME TIMEOUT_VARIABLE DEFAULT}"
run_timeout="${!2:-${3:?usage: source stage_preamble.sh STAGE_NAME TIMEOUT_VARIABLE DEFAULT}}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source "$root/scripts/debian_packages.sh"
python="$root/.venv/bin/python"
export PATH="$root/.venv/bin:$PATH"
jobs="${TAMARACK_JOBS:-$(nproc)}"
started=$SECONDS

# Says on stderr that the stage failed (STAGE NAME: MESSAGE) and ends it.
stage_failed() {
    echo "$stage_name: $*" >&2
    exit 1
}

# Says that the stage passed, and how long it took.
stage_passed() {
    echo "$stage_name: built and passed in $((SECONDS - started)) s"
}

# Builds GoogleTest from Debian's sources (the googletest package) into DIR with the CMake
# arguments that follow (a toolchain file, another standard library), once; prints the directory
# of its CMake package. The system's libgtest cannot serve: it is built for this machine's
# processor and libstdc++.
build_googletest() {
    local dir="$1"
    shift
    if [ ! -f "$dir/install/lib/cmake/GTest/GTestConfig.cmake" ]; then
        cmake -S /usr/src/googletest -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" \
            -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -DCMAKE_POLICY_VERSION_MINIMUM=3.5 -Wno-dev \
            -DCMAKE_INSTALL_PREFIX="$dir/install" >/dev/null
        cmake --build "$dir/build" -j "$jobs" >/dev/null
        cmake --install "$dir/build" >/dev/null
    fi
    echo "$dir/install/lib/cmake/GTest"
}
