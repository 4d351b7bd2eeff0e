#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The main job: pchan's demo, the device simulator and the library's channels in one
# process, every exchange checked (exit 0 only if all of them checked out).
set -euo pipefail
bin=${1:-build/release/bin}
"$bin/../tools/bin/pchan" demo
