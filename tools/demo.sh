#!/usr/bin/env bash
# The main job: run the library end to end on this machine and show what it did.
set -euo pipefail
bin=${1:-build/release/bin}
echo "== loopback demo: a Diag channel over TCP to a peer on 127.0.0.1"
"$bin/loopback_demo"
log=$(ls -t "$bin"/Log/loopback_demo*.log 2>/dev/null | head -n 1 || true)
if [ -n "$log" ]; then
  echo "== the channel's trace log ($log), first lines"
  head -n 25 "$log" | tr -d '\r'
fi
