#!/usr/bin/env bash
# Runs every benchmark program of a build, then prints the ratios they measured as one
# table: bench/run.sh [bin dir] [flags...]. Flags --benchmark_* go to the Google Benchmark
# programs, the others (--rounds=N, --min-time=S, --filter=TEXT) to the codec and channel
# benchmarks.
# A program named *.exe runs under $PC_BENCH_EMULATOR (the Windows builds: wine).
set -euo pipefail
bin=${1:-build/release/bin}
shift || true
ratios=$(mktemp "${TMPDIR:-/tmp}/pc_bench_ratios.XXXXXX")
trap 'rm -f "$ratios"' EXIT
export PC_BENCH_RATIOS=$ratios
status=0
codec_flags=()
gbench_flags=(--benchmark_counters_tabular=true)
for f in "$@"; do
  case "$f" in --benchmark_*) gbench_flags+=("$f") ;; *) codec_flags+=("$f") ;; esac
done
for b in "$bin"/*_bench "$bin"/*_bench.exe; do
  [ -f "$b" ] || continue
  echo "== $(basename "$b")"
  runner=()
  case "$b" in *.exe) runner=(${PC_BENCH_EMULATOR:-wine}) ;; esac
  case "$(basename "$b")" in
    *codec_bench* | channel_bench) "${runner[@]}" "$b" "${codec_flags[@]}" || status=1 ;;
    *) "${runner[@]}" "$b" "${gbench_flags[@]}" || status=1 ;;
  esac
done
# One row per ratio: area, what is set against what, the median ratio, the target if any.
echo
echo "== ratios (medians of the rounds, each measured within one run)"
awk -F'\t' '{ printf "%-14s %-46s %8s  %s\n", $1, $2, $3, $4 }' "$ratios"
exit $status
