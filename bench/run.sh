#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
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
# Figures that name a column (area, row, column, figure, target) make one table per area
# after the rows; a figure that misses its target is marked with "<".
echo
echo "== ratios (medians of the rounds, each measured within one run)"
awk -F'\t' '
  function met(v, t,   op, x) {
    if (t == "") return 1
    split(t, part, " "); op = part[1]; x = part[2] + 0
    return op == ">=" ? v + 0 >= x : op == "<=" ? v + 0 <= x : 1
  }
  { sub(/\r$/, "") } # written by a Windows program
  NF == 4 { printf "%-14s %-46s %8s  %s\n", $1, $2, $3, $4; next }
  NF == 5 {
    a = $1
    if (!(a in seenArea)) { seenArea[a] = 1; areas[++nAreas] = a }
    if (!((a, $2) in seenRow)) { seenRow[a, $2] = 1; rows[a, ++nRows[a]] = $2 }
    if (!((a, $3) in seenCol)) { seenCol[a, $3] = 1; cols[a, ++nCols[a]] = $3 }
    cell[a, $2, $3] = sprintf("%.3f%s", $4, met($4, $5) ? " " : "<")
    if ($5 != "" && !((a, $3, $5) in seenTarget)) {
      seenTarget[a, $3, $5] = 1; targets[a] = targets[a] "  " $3 " " $5
    }
  }
  END {
    for (i = 1; i <= nAreas; ++i) {
      a = areas[i]
      printf "\n%s: the codec'"'"'s speed over each (\"/x\"), its packages per second\n", a
      printf "%-18s", "stream size chunk"
      for (c = 1; c <= nCols[a]; ++c) printf " %14s", cols[a, c]
      printf "\n"
      for (r = 1; r <= nRows[a]; ++r) {
        printf "%-18s", rows[a, r]
        for (c = 1; c <= nCols[a]; ++c) {
          v = cell[a, rows[a, r], cols[a, c]]
          printf " %14s", v == "" ? "-" : v
        }
        printf "\n"
      }
      printf "targets:%s\n", targets[a]
    }
  }' "$ratios"
exit $status
