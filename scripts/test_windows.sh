#!/usr/bin/env bash
# The C++ core and its GoogleTest suite cross-compiled for 64-bit Windows with MinGW-w64 and run
# under Wine: the Windows file code (CreateFileW, ReadFile with offsets in an OVERLAPPED, wide
# paths) reads the real files of ../shared/corpus, one of them copied under a name that is not
# ASCII. GoogleTest is built for Windows from Debian's sources (googletest); the toolchain, Wine
# and those sources are installed when missing. Wine keeps its own prefix under build/, set up on
# the first run. The run is bounded by TAMARACK_WINDOWS_TIMEOUT seconds.
# Generous: a step normally takes a fraction of it on an idle 2-core machine (README, Platforms).
source "$(dirname "${BASH_SOURCE[0]}")/stage_preamble.sh" "windows" TAMARACK_WINDOWS_TIMEOUT 1800

echo "== C++ tests, x86_64 Windows (MinGW-w64) under Wine"
ensure_debian_packages g++-mingw-w64-x86-64-posix wine wine64 googletest
toolchain="$root/cmake/toolchains/x86_64-w64-mingw32.cmake"
dir="$root/build/cross-windows"
gtest_dir="$(build_googletest "$dir/googletest" -DCMAKE_TOOLCHAIN_FILE="$toolchain")"
cmake -S "$root" -B "$dir/tamarack" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DGTest_DIR="$gtest_dir" \
    -DTAMARACK_BUILD_MODULE=OFF -DTAMARACK_BUILD_TESTS=ON -DTAMARACK_WERROR=ON >/dev/null
if ! timeout "$run_timeout" cmake --build "$dir/tamarack" -j "$jobs" --target sdf_tests; then
    stage_failed "FAILED to build for Windows with MinGW-w64 (see the compiler errors above, or it ran over ${run_timeout}s)"
fi

# Wine without a display, without its Mono and Gecko installers, and quiet about what it stubs.
export WINEPREFIX="$dir/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    timeout 300 wineboot --init >/dev/null 2>&1 || true
fi
if ! timeout "$run_timeout" wine "$dir/tamarack/sdf_tests.exe" --gtest_brief=1; then
    stage_failed "C++ tests FAILED under Wine (or ran over ${run_timeout}s)"
fi
timeout 60 wineserver -k >/dev/null 2>&1 || true
stage_passed
