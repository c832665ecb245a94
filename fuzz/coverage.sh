#!/usr/bin/env bash
# What the checksum stamping of the whole-file mutator adds: fuzz_open_file runs for SECONDS
# (default 120) twice side by side from the same seeds, once as it was (TAMARACK_FUZZ_NO_STAMP=1:
# libFuzzer's mutations, every mutated page failing its checksum) and once with the mutator that
# mutates one page and stamps it; then
# each run's corpus is replayed through a build with clang's source-based coverage, and the
# parsing layer's coverage (src/parsing, llvm-cov) is reported beside each run's executions per
# second. See fuzz/README.md.
#
#   fuzz/coverage.sh [SECONDS]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
seconds="${1:-120}"
target=fuzz_open_file
build="${TAMARACK_FUZZ_BUILD_DIR:-$root/build/fuzz}"
coverage_build="$root/build/fuzz-coverage"
work="$root/build/fuzz-coverage-runs"
python="$root/.venv/bin/python"
[ -x "$python" ] || python="$(command -v python3)"
profdata="$(command -v llvm-profdata-14 || command -v llvm-profdata)"
cov="$(command -v llvm-cov-14 || command -v llvm-cov)"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMARACK_BUILD_MODULE=OFF -DTAMARACK_BUILD_TESTS=OFF \
    -DTAMARACK_BUILD_FUZZERS=ON -DTAMARACK_WERROR=ON >/dev/null
cmake --build "$build" -j 6 --target "$target" >/dev/null
cmake -S "$root" -B "$coverage_build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMARACK_BUILD_MODULE=OFF -DTAMARACK_BUILD_TESTS=OFF \
    -DTAMARACK_BUILD_FUZZERS=ON -DTAMARACK_WERROR=ON \
    -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" \
    -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" >/dev/null
cmake --build "$coverage_build" -j 6 --target "$target" >/dev/null
if [ -z "$(ls -A "fuzz/seeds/$target" 2>/dev/null)" ]; then
    "$python" fuzz/make_seeds.py
fi

rm -rf "$work"
mkdir -p "$work"
run() {  # mode, then the environment of the run
    local mode="$1"
    shift
    mkdir -p "$work/$mode/corpus" "$work/$mode/artifacts"
    env "$@" "$build/$target" "$work/$mode/corpus" "fuzz/seeds/$target" \
        -dict=fuzz/sdf.dict -max_total_time="$seconds" -max_len=524288 -timeout=20 \
        -rss_limit_mb=2048 -malloc_limit_mb=1024 -print_final_stats=1 \
        -artifact_prefix="$work/$mode/artifacts/" >"$work/$mode/log" 2>&1 || true
}
run unstamped TAMARACK_FUZZ_NO_STAMP=1 &
run stamped TAMARACK_FUZZ_STAMP=1 &
wait

mkdir -p "$work/seeds/corpus"
echo "stat::number_of_executed_units: 0" >"$work/seeds/log"
printf '%-10s %10s %8s %14s %14s %10s\n' mode execs exec/s "parsing lines" "regions" findings
for mode in seeds unstamped stamped; do
    execs="$(grep -oE 'stat::number_of_executed_units: [0-9]+' "$work/$mode/log" | grep -oE '[0-9]+$' || echo 0)"
    LLVM_PROFILE_FILE="$work/$mode/%p.profraw" "$coverage_build/$target" -runs=0 \
        "$work/$mode/corpus" "fuzz/seeds/$target" >"$work/$mode/replay.log" 2>&1 || true
    "$profdata" merge -sparse "$work/$mode"/*.profraw -o "$work/$mode/merged.profdata"
    total="$("$cov" report "$coverage_build/$target" -instr-profile="$work/$mode/merged.profdata" \
        "$root/src/parsing" | grep '^TOTAL')"
    # TOTAL  regions missed cover  functions missed executed  lines missed cover  ...
    regions="$(echo "$total" | awk '{print $4}')"
    lines="$(echo "$total" | awk '{print $10}')"
    findings="$(find "$work/$mode" -path "*/artifacts/*" -type f 2>/dev/null | wc -l)"
    printf '%-10s %10s %8s %14s %14s %10s\n' "$mode" "$execs" "$((execs / seconds))" "$lines" "$regions" "$findings"
done
