#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer) and runs
# each for SECONDS (default 60) over its seeds, one after the other. Fails when a target finds a
# crash, a leak, a timeout or an out-of-memory input (the other targets still run); the input and
# the log are left in fuzz/artifacts/<target>/. See fuzz/README.md.
#
#   fuzz/run.sh [SECONDS] [TARGET...]
#   fuzz/run.sh --repeatable [TARGET...]
#
# --repeatable (what CI runs): each target a fixed number of executions with a random seed taken
# from the commit (or TAMARACK_FUZZ_SEED), so that two runs of one commit try the same inputs and
# give the same verdict, on any machine at any load, while each new commit tries new ones.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
repeatable=0
seconds=60
if [ "${1:-}" = "--repeatable" ]; then
    repeatable=1
    shift
elif [ -n "${1:-}" ] && [[ "$1" =~ ^[0-9]+$ ]]; then
    seconds="$1"
    shift
fi
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
    targets=(fuzz_open_file fuzz_open_encrypted fuzz_decoders)
fi

build="${TAMARACK_FUZZ_BUILD_DIR:-$root/build/fuzz}"
python="$root/.venv/bin/python"
[ -x "$python" ] || python="$(command -v python3)"
[ -d "$root/.venv/bin" ] && export PATH="$root/.venv/bin:$PATH"

if ! command -v clang++ >/dev/null 2>&1; then
    echo "fuzz/run.sh: clang++ not found (Debian: apt-get install clang libclang-rt-14-dev)" >&2
    exit 2
fi

echo "== fuzz: building the targets in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMARACK_BUILD_MODULE=OFF -DTAMARACK_BUILD_TESTS=OFF \
    -DTAMARACK_BUILD_FUZZERS=ON -DTAMARACK_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

# Seeds are made on demand by the test-file writer; they are not kept in the repository.
for target in "${targets[@]}"; do
    if [ -z "$(ls -A "fuzz/seeds/$target" 2>/dev/null)" ]; then
        "$python" fuzz/make_seeds.py
        break
    fi
done

# Executions per target in a repeatable run: about a minute each on a loaded 15-core machine.
declare -A repeatable_runs=([fuzz_open_file]=20000 [fuzz_open_encrypted]=50000 [fuzz_decoders]=800000)
# libFuzzer's comparison tracing sees addresses too, so the inputs it tries depend on where the
# address space was laid out: a repeatable run turns address space randomisation off for the
# target, where the kernel allows it.
no_aslr=()
if [ "$repeatable" = 1 ] && setarch "$(uname -m)" -R true 2>/dev/null; then
    no_aslr=(setarch "$(uname -m)" -R)
fi
seed="${TAMARACK_FUZZ_SEED:-}"
if [ "$repeatable" = 1 ] && [ -z "$seed" ]; then
    commit="$(git -C "$root" rev-parse --short=8 HEAD 2>/dev/null || echo 1)"
    seed=$((16#$commit % 2147483647 + 1))
fi

status=0
for target in "${targets[@]}"; do
    corpus="fuzz/corpus/$target"
    artifacts="fuzz/artifacts/$target"
    mkdir -p "$corpus" "$artifacts"
    if [ "$repeatable" = 1 ]; then
        # A repeatable run starts from the seeds and regressions alone, not from what earlier
        # runs on this machine kept.
        rm -rf "$corpus" && mkdir -p "$corpus"
        limit=(-runs="${repeatable_runs[$target]}" -seed="$seed" -reload=0)
        echo "== fuzz: $target for ${repeatable_runs[$target]} runs (seed $seed)"
    else
        limit=(-max_total_time="$seconds")
        echo "== fuzz: $target for ${seconds}s"
    fi
    # New inputs go to the first directory; the seeds and the kept regressions are read only.
    # -max_len: a value behind a long-value index page needs about 100 pages.
    if ! "${no_aslr[@]}" "$build/$target" "$corpus" "fuzz/seeds/$target" "fuzz/regressions/$target" \
        -dict=fuzz/sdf.dict "${limit[@]}" -max_len=524288 -timeout=20 \
        -rss_limit_mb=2048 -malloc_limit_mb=1024 -report_slow_units=5 -print_final_stats=1 \
        -artifact_prefix="$artifacts/" 2>"$artifacts/last.log"; then
        echo "fuzz/run.sh: $target failed; input and log in $artifacts/" >&2
        grep -E "ERROR|SUMMARY|Test unit written|what\(\)" "$artifacts/last.log" | head -20 >&2
        status=1
    fi
    grep -E "^#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::slowest_unit_time_sec|Slowest unit" \
        "$artifacts/last.log" || true
done
exit "$status"
