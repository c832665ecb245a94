#!/usr/bin/env bash
# Runs every test of the project from a fresh clone:
#   1. the C++ tests, optimised;
#   2. the C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer (errors fatal);
#   3. the Python tests against the installed, optimised extension;
#   4. the Python tests against an extension built with the same sanitizers (ASan runtime
#      preloaded, leak detection off), so that lifetime faults in the bindings show;
#   5. the source distribution and the wheel built from it as a user builds them, the wheel
#      installed in a fresh virtual environment and smoke-tested there; the wheel build matrix;
#   6. that wheel repaired into a manylinux wheel and smoke-tested (scripts/wheel.sh);
#   7. the Python tests on CPython 3.10, 3.11 and 3.12 (scripts/test_pythons.sh);
#   8. the C++ tests cross-compiled for aarch64 and big-endian s390x under qemu-user
#      (scripts/test_cross.sh) and for Windows under Wine (scripts/test_windows.sh);
#   9. fuzzing.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/bootstrap.sh
bash scripts/test_packages.sh && export TAMARACK_REQUIRE_SERVERS=1  # the real components the tests run against
export PATH="$root/.venv/bin:$PATH"
python="$root/.venv/bin/python"
pybind11_dir="$("$python" -m pybind11 --cmakedir)"
jobs="$(nproc)"

configure() {
    local dir="$1"
    shift
    cmake -S "$root" -B "$dir" -G Ninja -DPython_EXECUTABLE="$python" -Dpybind11_DIR="$pybind11_dir" \
        -DTAMARACK_BUILD_TESTS=ON -DTAMARACK_WERROR=ON "$@" >/dev/null
}

run_pytest() {
    # pytest exits 5 when it collected nothing: that is a failure of this script too.
    "$python" -m pytest -q -p no:cacheprovider "$@" tests/python
}

echo "== C++ tests, optimised"
configure build/release -DCMAKE_BUILD_TYPE=Release -DTAMARACK_BUILD_MODULE=OFF
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

echo "== C++ tests, AddressSanitizer + UndefinedBehaviorSanitizer"
configure build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMARACK_SANITIZE=ON -DTAMARACK_BUILD_MODULE=ON
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

echo "== Python tests, optimised extension"
"$python" -m pip install -q --no-build-isolation -C cmake.define.TAMARACK_WERROR=ON "$root"
run_pytest

echo "== Python tests, sanitized extension"
# libstdc++ is preloaded with the ASan runtime so that ASan's interception of C++ throws finds
# the real one in a python binary that does not link libstdc++ itself.
asan_runtime="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
PYTHONPATH="$root/build/sanitize:$root/python" LD_PRELOAD="$asan_runtime" \
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    TAMARACK_EXPECT_SANITIZED=1 run_pytest

echo "== Source distribution and wheel, installed in a fresh virtual environment"
# python -m build makes the sdist from the clone, then the wheel from the sdist, with the
# defaults a user gets (no tests, no GoogleTest, warnings not errors).
dist="$root/build/dist"
fresh="$root/build/fresh-venv"
rm -rf "$dist" "$fresh"
"$python" -m build --no-isolation --outdir "$dist" "$root" >/dev/null
ls "$dist"
sdist_files="$(tar tzf "$dist"/tamarack-*.tar.gz)"
for needed in LICENSE pyproject.toml CMakeLists.txt python/tamarack/__init__.py python/_tamarack.pyi; do
    grep -qx "tamarack-[^/]*/$needed" <<<"$sdist_files" || { echo "sdist lacks $needed" >&2; exit 1; }
done
if grep -qE '^tamarack-[^/]*/(build|\.venv)/' <<<"$sdist_files"; then
    echo "sdist holds build outputs or the virtual environment" >&2
    exit 1
fi
"$("$python" -c 'import sys; print(sys._base_executable)')" -m venv "$fresh"
"$fresh/bin/python" -m pip install -q --no-index "$dist"/tamarack-*.whl
"$python" scripts/make_example.py "$root/build/smoke/shop.sdf" >/dev/null
(cd "$fresh" && "$fresh/bin/python" "$root/scripts/smoke_test.py" "$root/build/smoke/shop.sdf")
"$python" -m auditwheel show "$dist"/tamarack-*.whl
# The binary wheels that the cibuildwheel configuration in pyproject.toml builds, per platform.
linux_builds=""
for kind in manylinux_x86_64 manylinux_aarch64 musllinux_x86_64 musllinux_aarch64; do
    linux_builds+=" cp310-$kind cp311-$kind cp312-$kind cp313-$kind"
done
macos_builds=""
for python_tag in cp310 cp311 cp312 cp313; do
    macos_builds+=" $python_tag-macosx_x86_64 $python_tag-macosx_arm64"
done
for platform_builds in "linux:${linux_builds# }" "macos:${macos_builds# }" \
    "windows:cp310-win_amd64 cp311-win_amd64 cp312-win_amd64 cp313-win_amd64"; do
    platform="${platform_builds%%:*}"
    expected="${platform_builds#*:}"
    actual="$(cibuildwheel --print-build-identifiers --platform "$platform" "$root" | tr '\n' ' ')"
    if [ "${actual% }" != "$expected" ]; then
        echo "cibuildwheel builds for $platform: '${actual% }', expected '$expected'" >&2
        exit 1
    fi
    echo "cibuildwheel $platform: $expected"
done

# ---- Other platforms and Pythons ----------------------------------------------------------------
# Each stage is a script of its own (bounded in time, installing its Debian packages itself) that
# names the platform in its failure messages. Their durations are in README.md ("Platforms").
bash scripts/wheel.sh
bash scripts/test_pythons.sh
bash scripts/test_cross.sh aarch64 s390x
bash scripts/test_windows.sh

# ---- Fuzzing ------------------------------------------------------------------------------------
# Last stage: every libFuzzer target for 60 s over its seeds (fuzz/run.sh; about four minutes on two
# cores, build included). Needs clang and Debian's libFuzzer runtime, installed here when missing;
# when they cannot be had the stage says so and is skipped. The kept regression inputs are also
# replayed by the C++ tests above, with or without clang.
echo "== Fuzzing, 60 s per target"
fuzz_as_root() {
    if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}
libfuzzer_works() {
    local probe
    probe="$(mktemp -d)"
    echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
        >"$probe/probe.cpp"
    clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1
    local status=$?
    rm -rf "$probe"
    return "$status"
}
if ! libfuzzer_works; then
    echo "fuzzing: installing clang and the libFuzzer runtime (clang, libclang-rt-14-dev)" >&2
    fuzz_as_root apt-get update -qq >/dev/null 2>&1 || true
    DEBIAN_FRONTEND=noninteractive fuzz_as_root apt-get install -y -qq clang libclang-rt-14-dev \
        >/dev/null 2>&1 || true
fi
if libfuzzer_works; then
    bash fuzz/run.sh 60
else
    echo "fuzzing: SKIPPED, clang with libFuzzer is not available and could not be installed" >&2
fi
