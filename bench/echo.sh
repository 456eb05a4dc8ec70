#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The echo benchmark, run by bench/run.sh after its own: the echo_server
# example and the coroutine example (once the branch has it) beside a raw
# level-triggered epoll floor and Asio's echo servers, callbacks and C++20
# coroutines (where libasio-dev is installed; a comparison only). Each run
# holds N connections at once, each making R round trips of 64 bytes, with
# the server on a CPU of its own and the load elsewhere, in a network
# namespace of its own. The timed runs go in interleaved rounds; the counted
# figures (system calls from strace -c -f, user-space instructions from
# callgrind) are each the difference of a run of R and one of 2R round
# trips, so that start-up and the accepts fall out. Resident memory per
# connection is the server's VmRSS with N connections held open after one
# round trip each, less its VmRSS before they came, over N.
#
#   bench/echo.sh BUILD_BIN OUT_DIR      (ECHO_QUICK=1: a short proof run;
#                                         ECHO_ROUNDS=N: N timed rounds, 9 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/placement.sh
source bench/placement.sh
bin=${1:?usage: bench/echo.sh BUILD_BIN OUT_DIR}
out=${2:?usage: bench/echo.sh BUILD_BIN OUT_DIR}
mkdir -p "$out"

if ((${ECHO_QUICK:-0})); then
  connections=100 trips=10 rounds=1 quick=1
else
  connections=1000 trips=100 rounds=${ECHO_ROUNDS:-9} quick=0
fi
load=("$bin/bench/echo_load" -n "$connections" -p 64 -k 4 -t 300)

servers=("echo_server|$bin/bench/echo_server 1081")
if [[ -x "$bin/bench/echo_coroutines" ]]; then
  servers+=("coroutines|$bin/bench/echo_coroutines 1081")
else
  echo "bench: echo: no coroutine server built (examples/echo_coroutines.cpp missing); left out"
fi
servers+=("raw epoll|$bin/bench/echo_floor 1081")
if [[ -x "$bin/bench/echo_asio" && -x "$bin/bench/echo_asio_coroutines" ]]; then
  servers+=("asio|$bin/bench/echo_asio 1081" "asio coroutines|$bin/bench/echo_asio_coroutines 1081")
else
  echo "bench: echo: no Asio servers built (libasio-dev missing); left out"
fi


measure() {  # measure ENTRY ROUND_TRIPS [MEASURE FLAGS...] [-- WRAPPER...]
  local command=${1#*|} count=$2 flags=() wrapper=()
  shift 2
  while (($#)) && [[ $1 != -- ]]; do flags+=("$1"); shift; done
  (($#)) && shift && wrapper=("$@")
  # shellcheck disable=SC2086  # the command is a word list
  in_private_network "$bin/bench/measure" "${pin_one[@]}" "${flags[@]}" --server "${wrapper[@]}" $command \
    --load "${load[@]}" -r "$count"
}

runs=$out/echo-runs.txt
: >"$runs"
echo "bench: echo: $connections connections held at once, $trips round trips of 64 bytes each, $rounds rounds"
for ((round = 1; round <= rounds; round++)); do
  for ((i = 0; i < ${#servers[@]}; i++)); do
    entry=${servers[(i + round - 1) % ${#servers[@]}]}
    line=$(measure "$entry" "$trips")
    echo "round=$round server=\"${entry%%|*}\" $line" | tee -a "$runs" | sed 's/^/  /'
  done
done

echo "bench: echo: system calls and user-space instructions per round trip ($trips and $((2 * trips)) round trips)"
counts=$out/echo-counts.txt
: >"$counts"
span=$((connections * trips))
strace_calls() { awk '$NF == "total" { print $4 }' "$1"; }
callgrind_total() { awk '/^summary:/ { print $2 }' "$1"; }
for entry in "${servers[@]}"; do
  name=${entry%%|*}
  base=$out/echo-${name// /_}
  for count in "$trips" "$((2 * trips))"; do
    measure "$entry" "$count" --strace "$base-strace-$count.txt" >/dev/null
    measure "$entry" "$count" -- valgrind --tool=callgrind --callgrind-out-file="$base-cg-$count" \
      --log-file=/dev/null >/dev/null
  done
  awk -v name="$name" -v span="$span" \
    -v s1="$(strace_calls "$base-strace-$trips.txt")" -v s2="$(strace_calls "$base-strace-$((2 * trips)).txt")" \
    -v i1="$(callgrind_total "$base-cg-$trips")" -v i2="$(callgrind_total "$base-cg-$((2 * trips))")" \
    'BEGIN { printf "server=\"%s\" syscalls_per_rt=%.3f instructions_per_rt=%.0f\n", name, (s2 - s1) / span, (i2 - i1) / span }' |
    tee -a "$counts" | sed 's/^/  /'
done

echo "bench: echo: resident memory per connection, $connections connections held open after one round trip each"
memory=$out/echo-memory.txt
: >"$memory"
for entry in "${servers[@]}"; do
  command=${entry#*|}
  # shellcheck disable=SC2086  # the command is a word list
  line=$(in_private_network "$bin/bench/measure" "${pin_one[@]}" --resident --server $command \
    --load "${load[@]}" -r 1 -H)
  echo "server=\"${entry%%|*}\" held=$connections $line" | tee -a "$memory" | sed 's/^/  /'
done

awk -f bench/run_fields.awk -f bench/echo_summary.awk -v counts="$counts" -v memory="$memory" \
  -v quick="$quick" "$runs" | tee "$out/echo.md"
