#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Hand-overs between the tasks of one loop, run by bench/run.sh: a Channel
# of capacity 1 and of 64 from one producer to one consumer, and a spawn
# and join of an empty task, on each of brantle's engines, beside Asio's
# experimental channel and co_spawn on a one-thread io_context (where
# libasio-dev is installed; a comparison only). Time per operation is the
# steady clock around a run of N; user-space instructions per operation
# are callgrind's count for a run of 2M less one of M, over M, so that
# start-up falls out; allocations per operation are counted by the
# programs' replaced operator new between the first operation and the
# last. Prints the targets a channel hand-over is held to: no allocation.
#
#   bench/handover.sh BUILD_BIN OUT_DIR      (HANDOVER_QUICK=1: a short proof run)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/placement.sh
source bench/placement.sh
bin=${1:?usage: bench/handover.sh BUILD_BIN OUT_DIR}
out=${2:?usage: bench/handover.sh BUILD_BIN OUT_DIR}
mkdir -p "$out"

if ((${HANDOVER_QUICK:-0})); then
  timed=200000 grind=2000
else
  timed=5000000 grind=50000
fi
# On the server's CPU: nothing else of the benchmark runs meanwhile.
pin=()
((cpu_count > 1)) && pin=(taskset -c "$((cpu_count - 1))")

# name | BRANTLE_ENGINE, if any | program
sides=("brantle epoll|epoll|$bin/bench/handover" "brantle io_uring|io_uring|$bin/bench/handover")
if [[ -x $bin/bench/handover_asio ]]; then
  sides+=("asio||$bin/bench/handover_asio")
else
  echo "bench: handover: Asio's side not built (libasio-dev missing); left out"
fi
# name | the program's arguments before N | after N
cases=("channel C=1|channel|1" "channel C=64|channel|64" "spawn+join|spawn|")

# The environment goes before valgrind, which hands it on to the program.
instructions() {  # instructions ENGINE COMMAND...: callgrind's total for the whole run
  local file=$out/handover-cg.$$ engine=$1
  shift
  env ${engine:+BRANTLE_ENGINE=$engine} valgrind --tool=callgrind --callgrind-out-file="$file" \
    --log-file=/dev/null "$@" >/dev/null
  awk '/^summary:/ { print $2 }' "$file"
  rm -f "$file"
}

results=$out/handover.txt
: >"$results"
echo "bench: handover: one producer to one consumer on one loop, and spawn+join of an empty task" \
  "($timed timed, callgrind at $grind and $((2 * grind)))"
for side in "${sides[@]}"; do
  IFS='|' read -r name engine program <<<"$side"
  for entry in "${cases[@]}"; do
    IFS='|' read -r what mode capacity <<<"$entry"
    run() {  # run N [WRAPPER...]: the case with N operations
      local count=$1
      shift
      # shellcheck disable=SC2086 # no capacity is no word
      "$@" "$program" "$mode" "$count" $capacity
    }
    line=$(run "$timed" env ${engine:+BRANTLE_ENGINE=$engine} "${pin[@]}")
    i1=$(run "$grind" instructions "$engine")
    i2=$(run "$((2 * grind))" instructions "$engine")
    echo "side=\"$name\" case=\"$what\" $line instructions_per_op=$(((i2 - i1) / grind))"
  done
done | tee "$results" | sed 's/^/  /'
awk '/case="channel/ && /side="brantle/ {
       split($0, f, "allocs_per_op="); a = f[2] + 0; if (a > worst) worst = a; seen = 1 }
     END { if (seen) printf "target: a channel hand-over allocates nothing: %s (%.4f allocations per hand-over at most)\n",
             worst == 0 ? "met" : "MISSED", worst }' "$results"
