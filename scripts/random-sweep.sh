#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The loop's random run over many seeds at once, on every engine: the
# suite runs three seeds alone, and some faults show only when the
# machine is this busy (a kernel worker that finishes a cancelled request
# late, say): three seeds to a core. Each seed is bounded in time; a failing seed is printed with
# its replay line.
#
#   scripts/random-sweep.sh BUILD_DIR [SEEDS]     (SEEDS: 45 by default)
set -euo pipefail
build=${1:?usage: scripts/random-sweep.sh BUILD_DIR [SEEDS]}
seeds=${2:-45}
test_binary=$build/tests/event_loop_random_test
[[ -x $test_binary ]] || { echo "random-sweep: no $test_binary; build first" >&2; exit 2; }
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

run_seed() {
  BRANTLE_RANDOM_SEED=$1 timeout 120 "$2" >"$3/seed-$1.log" 2>&1 || echo "$1" >>"$3/failed"
}
export -f run_seed
seq 1 "$seeds" | xargs -P "$((3 * $(nproc)))" -I{} bash -c 'run_seed "$@"' _ {} "$test_binary" "$logs"

if [[ -s $logs/failed ]]; then
  sort -n "$logs/failed" | while read -r seed; do
    echo "random-sweep: seed $seed failed (replay: BRANTLE_RANDOM_SEED=$seed $test_binary)" >&2
    grep -E "Failure|fits no place|failed with no cause|ended" "$logs/seed-$seed.log" | head -8 >&2 || true
  done
  exit 1
fi
echo "random-sweep: $seeds seeds passed on every engine"
