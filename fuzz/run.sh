#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets (the fuzz preset) and runs each one, FUZZ_JOBS at a time, for
# SECONDS seconds (default 30) on a scratch copy of its seed corpus: the committed corpus
# never grows here. Fails on the first target that crashes, leaks or breaks a check; the
# input that did it is kept in build/fuzz/artifacts/.
# Usage: fuzz/run.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true

fuzzer_lib=$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null | head -n 1 || true)
if ! command -v clang++ >/dev/null 2>&1 || [ -z "$fuzzer_lib" ]; then
    .ci/install-deps.sh fuzz
fi

cmake --preset fuzz >/dev/null
cmake --build build/fuzz --target fuzz_all -j "$(nproc 2>/dev/null || echo 4)"

if [ $# -gt 0 ]; then
    targets=("$@")
else
    targets=()
    for src in fuzz/fuzz_*.cpp; do
        name=$(basename "$src" .cpp)
        [ -x "build/fuzz/bin/$name" ] && targets+=("$name")
    done
fi

artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/pc_fuzz_run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The targets' own scratch files and trees go there too, so nothing outlives the run.
export TMPDIR="$scratch"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Two targets at a time by default (FUZZ_JOBS): each is one process on one core.
jobs=${FUZZ_JOBS:-2}
run_one() {
    local t=$1 work="$scratch/corpus-$1" log="$scratch/$1.log"
    mkdir -p "$work"
    if [ -d "fuzz/corpus/$t" ]; then
        cp -r "fuzz/corpus/$t/." "$work/"
    fi
    build/fuzz/bin/"$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=60 \
        -print_final_stats=1 -artifact_prefix="$artifacts/$t-" "$work" >"$log" 2>&1
}
report_one() {
    local t=$1 status=$2 log="$scratch/$1.log"
    echo "== $t: ${seconds}s"
    if [ "$status" -eq 0 ]; then
        grep -E "^stat::(number_of_executed_units|peak_rss_mb)" "$log" | sed "s/^/   /"
    else
        echo "   FAILED: $t (log below; input kept in $artifacts/)"
        grep -vE "^#[0-9]+" "$log" | tail -n 60
    fi
}

failed=()
for ((i = 0; i < ${#targets[@]}; i += jobs)); do
    batch=("${targets[@]:i:jobs}")
    pids=()
    for t in "${batch[@]}"; do
        run_one "$t" &
        pids+=($!)
    done
    for k in "${!batch[@]}"; do
        status=0
        wait "${pids[$k]}" || status=$?
        report_one "${batch[$k]}" "$status"
        [ "$status" -eq 0 ] || failed+=("${batch[$k]}")
    done
    [ ${#failed[@]} -eq 0 ] || break
done

if [ ${#failed[@]} -gt 0 ]; then
    exit 1
fi
echo "fuzz: ${#targets[@]} targets, ${seconds}s each, no crash"
