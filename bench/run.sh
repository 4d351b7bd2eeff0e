#!/usr/bin/env bash
# Runs every benchmark program of a build: bench/run.sh [bin dir] [extra benchmark flags]
set -euo pipefail
bin=${1:-build/release/bin}
shift || true
status=0
for b in "$bin"/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true "$@" || status=1
done
exit $status
