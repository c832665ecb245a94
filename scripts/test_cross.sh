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
# Generous: a step normally takes a fraction of it on an idle 2-core machine (README, Platforms).
source "$(dirname "${BASH_SOURCE[0]}")/stage_preamble.sh" "cross" TAMARACK_CROSS_TIMEOUT 1800
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(aarch64 s390x)

for target in "${targets[@]}"; do
    ensure_debian_packages "g++-$target-linux-gnu" qemu-user googletest
    stage_name="cross $target"
    started=$SECONDS
    echo "== C++ tests, $target under qemu-$target (cross-compiled)"
    toolchain="$root/cmake/toolchains/$target-linux-gnu.cmake"
    dir="$root/build/cross-$target"
    gtest_dir="$(build_googletest "$dir/googletest" -DCMAKE_TOOLCHAIN_FILE="$toolchain")"
    cmake -S "$root" -B "$dir/tamarack" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DGTest_DIR="$gtest_dir" \
        -DTAMARACK_BUILD_MODULE=OFF -DTAMARACK_BUILD_TESTS=ON -DTAMARACK_WERROR=ON >/dev/null
    if ! timeout "$run_timeout" cmake --build "$dir/tamarack" -j "$jobs" --target sdf_tests; then
        stage_failed "FAILED to build (see the compiler errors above, or it ran over ${run_timeout}s)"
    fi
    # qemu's "max" aarch64 processor has the AES and SHA instructions: their absence there fails
    # the run, so the hardware paths are certainly the ones tested.
    expect_instructions=0
    [ "$target" = aarch64 ] && expect_instructions=1
    # -L: the target's C library and loader; the corpus is found at the absolute path compiled in.
    if ! TAMARACK_EXPECT_CRYPTO_INSTRUCTIONS="$expect_instructions" timeout "$run_timeout" \
        "qemu-$target" -L "/usr/$target-linux-gnu" -cpu max "$dir/tamarack/sdf_tests" --gtest_brief=1; then
        stage_failed "C++ tests FAILED under qemu (or ran over ${run_timeout}s)"
    fi
    stage_passed
done
