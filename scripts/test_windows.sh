#!/usr/bin/env bash
# The C++ core and its GoogleTest suite cross-compiled for 64-bit Windows with MinGW-w64 and run
# under Wine: the Windows file code (CreateFileW, ReadFile with offsets in an OVERLAPPED, wide
# paths) reads the real files of ../shared/corpus, one of them copied under a name that is not
# ASCII. GoogleTest is built for Windows from Debian's sources (googletest); the toolchain, Wine
# and those sources are installed when missing. Wine keeps its own prefix under build/, set up on
# the first run. The run is bounded by TAMARACK_WINDOWS_TIMEOUT seconds.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source scripts/debian_packages.sh
[ -x "$root/.venv/bin/cmake" ] && export PATH="$root/.venv/bin:$PATH"
jobs="${TAMARACK_JOBS:-$(nproc)}"
# Generous: a step normally takes a fraction of it on an idle 2-core machine (README, Platforms).
run_timeout="${TAMARACK_WINDOWS_TIMEOUT:-1800}"
started=$SECONDS

echo "== C++ tests, x86_64 Windows (MinGW-w64) under Wine"
ensure_debian_packages g++-mingw-w64-x86-64-posix wine wine64 googletest
toolchain="$root/cmake/toolchains/x86_64-w64-mingw32.cmake"
dir="$root/build/cross-windows"
if [ ! -f "$dir/googletest/install/lib/cmake/GTest/GTestConfig.cmake" ]; then
    cmake -S /usr/src/googletest -B "$dir/googletest/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
        -DCMAKE_POLICY_VERSION_MINIMUM=3.5 -Wno-dev -DCMAKE_INSTALL_PREFIX="$dir/googletest/install" >/dev/null
    cmake --build "$dir/googletest/build" -j "$jobs" >/dev/null
    cmake --install "$dir/googletest/build" >/dev/null
fi
cmake -S "$root" -B "$dir/tamarack" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DGTest_DIR="$dir/googletest/install/lib/cmake/GTest" \
    -DTAMARACK_BUILD_MODULE=OFF -DTAMARACK_BUILD_TESTS=ON -DTAMARACK_WERROR=ON >/dev/null
if ! timeout "$run_timeout" cmake --build "$dir/tamarack" -j "$jobs" --target sdf_tests; then
    echo "test_windows: FAILED to build for Windows with MinGW-w64 (see the compiler errors above, or it ran over ${run_timeout}s)" >&2
    exit 1
fi

# Wine without a display, without its Mono and Gecko installers, and quiet about what it stubs.
export WINEPREFIX="$dir/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    timeout 300 wineboot --init >/dev/null 2>&1 || true
fi
if ! timeout "$run_timeout" wine "$dir/tamarack/sdf_tests.exe" --gtest_brief=1; then
    echo "test_windows: C++ tests FAILED under Wine (or ran over ${run_timeout}s)" >&2
    exit 1
fi
timeout 60 wineserver -k >/dev/null 2>&1 || true
echo "windows: built and passed in $((SECONDS - started)) s"
