#!/usr/bin/env bash
# The C++ core and its GoogleTest suite cross-compiled for other processors and run under
# qemu-user, the tests over the real files of ../shared/corpus included:
#   aarch64  ARMv8 (qemu's "max" processor has the AES and SHA-1/SHA-256 instructions, so the
#            hardware paths run and are held to the portable ones);
#   s390x    big-endian: any read of a stored number that skips the little-endian loads of
#            src/domain/coding.h gives wrong values here and fails the tests.
# Usage: scripts/test_cross.sh [TARGET...]   (default: aarch64 s390x)
# GoogleTest is built for each target from Debian's sources (googletest); the toolchains, qemu and
# those sources are installed when missing. Each run is bounded by TAMARACK_CROSS_TIMEOUT seconds.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source scripts/debian_packages.sh
[ -x "$root/.venv/bin/cmake" ] && export PATH="$root/.venv/bin:$PATH"
jobs="${TAMARACK_JOBS:-$(nproc)}"
# Generous: a step normally takes a fraction of it on an idle 2-core machine (README, Platforms).
run_timeout="${TAMARACK_CROSS_TIMEOUT:-1800}"
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(aarch64 s390x)

# Builds GoogleTest from Debian's sources with the toolchain file $1 into $2; prints the
# directory of its CMake package.
build_googletest() {
    local toolchain="$1" dir="$2"
    if [ ! -f "$dir/install/lib/cmake/GTest/GTestConfig.cmake" ]; then
        cmake -S /usr/src/googletest -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
            -DCMAKE_POLICY_VERSION_MINIMUM=3.5 -Wno-dev -DCMAKE_INSTALL_PREFIX="$dir/install" >/dev/null
        cmake --build "$dir/build" -j "$jobs" >/dev/null
        cmake --install "$dir/build" >/dev/null
    fi
    echo "$dir/install/lib/cmake/GTest"
}

for target in "${targets[@]}"; do
    ensure_debian_packages "g++-$target-linux-gnu" qemu-user googletest
    started=$SECONDS
    echo "== C++ tests, $target under qemu-$target (cross-compiled)"
    toolchain="$root/cmake/toolchains/$target-linux-gnu.cmake"
    dir="$root/build/cross-$target"
    gtest_dir="$(build_googletest "$toolchain" "$dir/googletest")"
    cmake -S "$root" -B "$dir/tamarack" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DGTest_DIR="$gtest_dir" \
        -DTAMARACK_BUILD_MODULE=OFF -DTAMARACK_BUILD_TESTS=ON -DTAMARACK_WERROR=ON >/dev/null
    if ! timeout "$run_timeout" cmake --build "$dir/tamarack" -j "$jobs" --target sdf_tests; then
        echo "test_cross: FAILED to build for $target (see the compiler errors above, or it ran over ${run_timeout}s)" >&2
        exit 1
    fi
    # qemu's "max" aarch64 processor has the AES and SHA instructions: their absence there fails
    # the run, so the hardware paths are certainly the ones tested.
    expect_instructions=0
    [ "$target" = aarch64 ] && expect_instructions=1
    # -L: the target's C library and loader; the corpus is found at the absolute path compiled in.
    if ! TAMARACK_EXPECT_CRYPTO_INSTRUCTIONS="$expect_instructions" timeout "$run_timeout" \
        "qemu-$target" -L "/usr/$target-linux-gnu" -cpu max "$dir/tamarack/sdf_tests" --gtest_brief=1; then
        echo "test_cross: C++ tests FAILED on $target under qemu (or ran over ${run_timeout}s)" >&2
        exit 1
    fi
    echo "cross $target: built and passed in $((SECONDS - started)) s"
done
