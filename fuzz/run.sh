#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset) and runs each one, one after the other, for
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

failed=()
for t in "${targets[@]}"; do
    work="$scratch/corpus-$t"
    mkdir -p "$work"
    if [ -d "fuzz/corpus/$t" ]; then
        cp -r "fuzz/corpus/$t/." "$work/"
    fi
    log="$scratch/$t.log"
    echo "== $t: ${seconds}s"
    if build/fuzz/bin/"$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=60 \
        -print_final_stats=1 -artifact_prefix="$artifacts/$t-" "$work" >"$log" 2>&1; then
        grep -E "^stat::(number_of_executed_units|peak_rss_mb)" "$log" | sed "s/^/   /"
    else
        echo "   FAILED: $t (log below; input kept in $artifacts/)"
        grep -vE "^#[0-9]+" "$log" | tail -n 60
        failed+=("$t")
        break
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    exit 1
fi
echo "fuzz: ${#targets[@]} targets, ${seconds}s each, no crash"
