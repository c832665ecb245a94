#!/usr/bin/env bash
# Runs every test of the project from a fresh clone, in stages. In the foreground, one after the
# other (each needs the one before):
#   C++ release          the C++ tests, optimised;
#   python 3.13          the Python tests against the installed, optimised extension;
#   C++ ASan+UBSan       the C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer;
#   python 3.13 ASan+UBSan  the Python tests against an extension built with the same sanitizers
#                        (ASan runtime preloaded, leak detection off), so lifetime faults in the
#                        bindings show;
#   wheel x86_64         the source distribution and the wheel built from it as a user builds
#                        them, installed in a fresh virtual environment and smoke-tested; the wheel
#                        build matrix; the wheel repaired into a manylinux wheel (scripts/wheel.sh).
# Side by side with them, in the background (they wait on emulators or build trees of their own):
#   lint                 ruff and mypy --strict over the package;
#   python 3.10/3.11/3.12  the Python tests on the other CPythons (scripts/test_pythons.sh);
#   python aarch64 (qemu), python s390x (qemu)  the package built for those processors, run by
#                        their own Python under qemu-user with the Python tests; the aarch64 wheel
#                        repaired into a manylinux wheel (scripts/test_emulated_python.sh);
#   C++ aarch64 (qemu), C++ s390x (qemu), C++ Windows (Wine)  the C++ tests cross-compiled
#                        (scripts/test_cross.sh, scripts/test_windows.sh);
#   C++ libc++           core, C++ tests and extension built against libc++ (scripts/test_libcxx.sh);
#   fuzz                 every libFuzzer target for a fixed number of executions, with a seed
#                        taken from the commit, so a run of one commit is repeatable (fuzz/run.sh).
# Each stage's output is in build/ci-logs/STAGE.log (the foreground ones are shown as they run).
# The run ends with a line per stage, `stage NAME: passed, N passed, K skipped, S s` (N and K
# count the tests of its runners, or its checks where it has none), and `all N stages passed in
# S s`; a failing stage says FAILED, names its log and shows the end of it, and the run exits 1.
# Usage: scripts/test.sh [--quick]
#   --quick  only the build, the C++ tests and the Python tests (C++ release, python 3.13): a few
#            minutes, for development.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
quick=0
case "${1:-}" in
    "") ;;
    --quick) quick=1 ;;
    *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac
run_started=$SECONDS
logs="$root/build/ci-logs"
rm -rf "$logs"
mkdir -p "$logs"

# A whole run needs about 10 GB of disk (build trees and virtual environments of four Pythons and
# two emulated processors, and the tests' temporary files): say what there is, so that a stage
# that fails for want of space is understood at once.
free_gb() { df -Pk "$1" | awk 'NR == 2 { printf "%d", $4 / 1048576 }'; }
echo "disk: $(free_gb "$root") GB free for the build, $(free_gb "${TMPDIR:-/tmp}") GB for temporary files"
if [ "$quick" = 0 ] && [ "$(free_gb "$root")" -lt 15 ]; then
    echo "warning: less than 15 GB free; the run may fail with 'No space left on device'" >&2
fi

bash scripts/bootstrap.sh
bash scripts/test_packages.sh && export TAMARACK_REQUIRE_SERVERS=1  # the real components the tests run against
source scripts/debian_packages.sh
if [ "$quick" = 0 ]; then
    # Every Debian package of the background stages at once, before they start, so that they do
    # not queue on apt's lock (each script still installs what it needs when run alone).
    ensure_debian_packages g++-aarch64-linux-gnu g++-s390x-linux-gnu qemu-user googletest \
        g++-mingw-w64-x86-64-posix wine wine64 clang-19 libc++-19-dev libc++abi-19-dev \
        clang libclang-rt-14-dev
    ensure_foreign_architecture arm64
    ensure_foreign_architecture s390x
fi
export PATH="$root/.venv/bin:$PATH"
python="$root/.venv/bin/python"
pybind11_dir="$("$python" -m pybind11 --cmakedir)"
jobs="$(nproc)"

# ---- Stages -------------------------------------------------------------------------------------
stage_names=()

# The log of a stage: its name with every run of other characters made one '-'.
stage_log() {
    echo "$logs/$(tr -cs 'A-Za-z0-9.+' '-' <<<"$1" | sed 's/-$//').log"
}

# Counts what a stage's log says ran: pytest's closing lines, ctest's and GoogleTest's totals,
# and, for stages without a test runner, the lines "check passed: ..." and "check skipped: ...".
# Prints "PASSED SKIPPED".
stage_counts() {
    awk '
        /^(=+ )?[0-9]+ (passed|failed|skipped|error|errors|deselected|xfailed|xpassed|warnings?)(, [0-9]+ [a-z]+)*( in [0-9.]+s.*)?( =+)?$/ {
            for (i = 1; i <= NF; i++) {
                word = $(i + 1); sub(/,$/, "", word)
                if (word == "passed") passed += $i
                if (word == "skipped") skipped += $i
            }
        }
        /tests passed, [0-9]+ tests failed out of [0-9]+$/ { ctest_total += $NF }
        /^100% tests passed out of [0-9]+$/ { ctest_total += $NF }
        /^[ \t]*[0-9]+ - .* \((Skipped|Disabled)\)$/ { ctest_skipped++ }
        /^\[  PASSED  \] [0-9]+ tests?/ { passed += $4 }
        /^\[  SKIPPED \] [0-9]+ tests?/ { skipped += $4 }
        /^check passed: / { passed++ }
        /^check skipped: / { skipped++ }
        END {
            passed += ctest_total - ctest_skipped
            skipped += ctest_skipped
            printf "%d %d\n", passed, skipped
        }' "$1"
}

# Records a finished stage: NAME STATUS SECONDS.
stage_done() {
    echo "$2 $3" >"$(stage_log "$1").status"
}

# Runs a stage in the foreground, its output shown and kept in its log: NAME COMMAND... A failure
# stops the foreground stages (each needs the ones before it).
stage() {
    local name="$1" log started status
    shift
    log="$(stage_log "$name")"
    stage_names+=("$name")
    started=$SECONDS
    echo "== stage $name"
    set +e
    (set -e; "$@") 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    set -e
    stage_done "$name" "$status" "$((SECONDS - started))"
    if [ "$status" != 0 ]; then
        finish
    fi
}

# Queues a stage for the background, its output only in its log: NAME COMMAND (one string, run
# by eval). start_background runs the queue, at most background_slots stages at once, in the
# order queued: each of them builds and tests, and all at once would not fit in the memory.
queue_names=()
queue_commands=()
background_stage() {
    stage_names+=("$1")
    queue_names+=("$1")
    queue_commands+=("$2")
    echo "== stage $1: queued for the background, log $(stage_log "$1")"
}

run_queued_stage() {
    local name="$1" command="$2" started=$SECONDS status
    set +e
    (set -e; eval "$command") >"$(stage_log "$name")" 2>&1 </dev/null
    status=$?
    set -e
    stage_done "$name" "$status" "$((SECONDS - started))"
}

background_pids=()
start_background() {
    (
        for i in "${!queue_names[@]}"; do
            while [ "$(jobs -rp | wc -l)" -ge "$background_slots" ]; do
                wait -n || true
            done
            run_queued_stage "${queue_names[$i]}" "${queue_commands[$i]}" &
        done
        wait
    ) &
    background_pids+=("$!")
}

# Waits for the background stages, prints a line per stage and the closing line; exits 1 when a
# stage failed or did not finish.
finish() {
    local pid name log status seconds counts failed=0
    for pid in "${background_pids[@]}"; do
        wait "$pid" || true
    done
    echo
    for name in "${stage_names[@]}"; do
        log="$(stage_log "$name")"
        if [ ! -f "$log.status" ]; then
            echo "stage $name: NOT RUN (a stage before it failed)"
            failed=$((failed + 1))
            continue
        fi
        read -r status seconds <"$log.status"
        if [ "$status" = 0 ]; then
            read -r passed skipped < <(stage_counts "$log")
            echo "stage $name: passed, $passed passed, $skipped skipped, $seconds s"
        else
            failed=$((failed + 1))
            echo "---- the end of ${log#"$root"/}:"
            tail -n 40 "$log"
            echo "stage $name: FAILED (exit status $status), log ${log#"$root"/}, $seconds s"
        fi
    done
    if [ "$failed" = 0 ]; then
        echo "all ${#stage_names[@]} stages passed in $((SECONDS - run_started)) s"
        exit 0
    fi
    echo "$failed of ${#stage_names[@]} stages did not pass, in $((SECONDS - run_started)) s"
    exit 1
}

configure() {
    local dir="$1"
    shift
    cmake -S "$root" -B "$dir" -G Ninja -DPython_EXECUTABLE="$python" -Dpybind11_DIR="$pybind11_dir" \
        -DTAMARACK_BUILD_TESTS=ON -DTAMARACK_WERROR=ON "$@" >/dev/null
}

# The foreground Python stages spread their tests over a third of the cores (pytest-xdist).
pytest_workers=$((jobs / 3 > 2 ? jobs / 3 : 2))
run_pytest() {
    # pytest exits 5 when it collected nothing: that is a failure of this script too.
    "$python" -m pytest -q -p no:cacheprovider -n "$pytest_workers" "$@" tests/python
}

cpp_release() {
    configure build/release -DCMAKE_BUILD_TYPE=Release -DTAMARACK_BUILD_MODULE=OFF
    cmake --build build/release -j "$jobs"
    ctest --test-dir build/release --output-on-failure -j "$jobs"
}

python_release() {
    "$python" -m pip install -q --no-build-isolation -C cmake.define.TAMARACK_WERROR=ON "$root"
    run_pytest
}

cpp_sanitized() {
    configure build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMARACK_SANITIZE=ON -DTAMARACK_BUILD_MODULE=ON
    cmake --build build/sanitize -j "$jobs"
    ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/sanitize --output-on-failure -j "$jobs"
}

python_sanitized() {
    # libstdc++ is preloaded with the ASan runtime so that ASan's interception of C++ throws finds
    # the real one in a python binary that does not link libstdc++ itself.
    local asan_runtime
    asan_runtime="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
    PYTHONPATH="$root/build/sanitize:$root/python" LD_PRELOAD="$asan_runtime" \
        ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        TAMARACK_EXPECT_SANITIZED=1 run_pytest --ignore=tests/python/test_spark.py
    # The Spark tests are left to the optimised stages: their Java virtual machine inherits the
    # preloaded ASan runtime and never comes up, so the session waits for it forever.
}

wheel_x86_64() {
    # python -m build makes the sdist from the clone, then the wheel from the sdist, with the
    # defaults a user gets (no tests, no GoogleTest, warnings not errors).
    # The source tree as a clone has it (the files git knows, and new ones it does not ignore):
    # the build tree beside it holds the emulated roots and virtual environments of the other
    # stages, hundreds of thousands of files that making the sdist would walk through.
    local dist="$root/build/dist" fresh="$root/build/fresh-venv" source="$root/build/sdist-source"
    local sdist_files needed
    rm -rf "$dist" "$fresh" "$source"
    mkdir -p "$source"
    git -C "$root" ls-files -z --cached --others --exclude-standard |
        (cd "$root" && xargs -0 cp --parents --no-dereference -t "$source" 2>/dev/null || true)
    "$python" -m build --no-isolation --outdir "$dist" "$source" >/dev/null
    ls "$dist"
    sdist_files="$(tar tzf "$dist"/tamarack-*.tar.gz)"
    for needed in LICENSE pyproject.toml CMakeLists.txt python/tamarack/__init__.py python/_tamarack.pyi; do
        grep -qx "tamarack-[^/]*/$needed" <<<"$sdist_files" || { echo "sdist lacks $needed" >&2; exit 1; }
    done
    if grep -qE '^tamarack-[^/]*/(build|\.venv)/' <<<"$sdist_files"; then
        echo "sdist holds build outputs or the virtual environment" >&2
        exit 1
    fi
    echo "check passed: the source distribution holds the sources and no build outputs"
    "$("$python" -c 'import sys; print(sys._base_executable)')" -m venv "$fresh"
    "$fresh/bin/python" -m pip install -q --no-index "$dist"/tamarack-*.whl
    "$python" scripts/make_example.py "$root/build/smoke/shop.sdf" >/dev/null
    (cd "$fresh" && "$fresh/bin/python" "$root/scripts/smoke_test.py" "$root/build/smoke/shop.sdf")
    echo "check passed: the wheel built from the source distribution, smoke-tested in a fresh environment"
    "$python" -m auditwheel show "$dist"/tamarack-*.whl
    # The binary wheels that the cibuildwheel configuration in pyproject.toml builds, per platform.
    local linux_builds="" macos_builds="" kind python_tag platform_builds platform expected actual
    for kind in manylinux_x86_64 manylinux_aarch64 musllinux_x86_64 musllinux_aarch64; do
        linux_builds+=" cp310-$kind cp311-$kind cp312-$kind cp313-$kind"
    done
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
        echo "check passed: cibuildwheel $platform: $expected"
    done
    bash scripts/wheel.sh
    echo "check passed: the manylinux wheel, smoke-tested in a fresh environment"
}

lint() {
    ruff --version
    ruff check python/tamarack
    echo "check passed: ruff over python/tamarack"
    "$python" -m mypy --strict python/tamarack
    echo "check passed: mypy --strict over python/tamarack"
}

# The libFuzzer targets need clang and Debian's libFuzzer runtime (installed above); where they
# cannot be had the stage says so and passes with the targets skipped. The kept regression inputs
# are also replayed by the C++ tests, with or without clang.
fuzz() {
    local probe status
    probe="$(mktemp -d)"
    echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
        >"$probe/probe.cpp"
    status=0
    clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1 || status=$?
    rm -rf "$probe"
    if [ "$status" != 0 ]; then
        echo "check skipped: fuzzing, clang with libFuzzer is not available"
        return 0
    fi
    bash fuzz/run.sh --repeatable | tee "$logs/fuzz-run.out"
    sed -nE 's/^== fuzz: ([a-z_]+) for (.*)$/check passed: fuzzing \1 for \2/p' "$logs/fuzz-run.out"
}

# The background stages share the cores with the foreground builds: at most a fifth of the
# cores' worth of stages at once (at least one), each build of theirs on 4 cores and each
# emulated test run in 3 processes (they mostly wait on qemu or Wine, or are short). The longest
# go first.
background_slots=$((jobs / 5 > 1 ? jobs / 5 : 1))
if [ "$quick" = 0 ]; then
    export TAMARACK_JOBS=4
    background_stage "python aarch64 (qemu)" "TAMARACK_PYTEST_WORKERS=3 bash scripts/test_emulated_python.sh aarch64"
    background_stage "python s390x (qemu)" "TAMARACK_PYTEST_WORKERS=3 bash scripts/test_emulated_python.sh s390x"
    background_stage "C++ libc++" "TAMARACK_PYTEST_WORKERS=3 bash scripts/test_libcxx.sh"
    for version in 3.10 3.11 3.12; do
        background_stage "python $version" "TAMARACK_PYTEST_WORKERS=3 bash scripts/test_pythons.sh $version"
    done
    background_stage "fuzz" fuzz
    background_stage "C++ aarch64 (qemu)" "bash scripts/test_cross.sh aarch64"
    background_stage "C++ s390x (qemu)" "bash scripts/test_cross.sh s390x"
    background_stage "C++ Windows (Wine)" "bash scripts/test_windows.sh"
    background_stage "lint" lint
    start_background
    unset TAMARACK_JOBS
fi

stage "C++ release" cpp_release
stage "python 3.13" python_release
if [ "$quick" = 0 ]; then
    stage "C++ ASan+UBSan" cpp_sanitized
    stage "python 3.13 ASan+UBSan" python_sanitized
    stage "wheel x86_64" wheel_x86_64
fi
finish
