#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The chat fan-out benchmark, run by bench/run.sh after the echo benchmark:
# the chat_server example beside the chat floor (bench/chat_floor.cpp, raw
# level-triggered epoll, one send of each read's lines to every other
# client). bench/chat_load connects 100 clients, each sends L lines of 32
# bytes in rounds with two in flight, and every client must get every
# other client's lines. The server runs on a CPU of its own and the load
# elsewhere, in a network namespace of its own, in interleaved rounds.
# Server CPU per delivered line is the server's CPU time over the lines
# delivered; system calls per delivered line are strace -c -f's count for
# a run of 2L lines less one of L, over the lines between them, so that
# start-up, the connects and the joins fall out. Prints the targets; asserts
# none. A server that is not built is left out with a note.
#
#   bench/chat.sh BUILD_BIN OUT_DIR      (CHAT_QUICK=1: a short proof run;
#                                         CHAT_ROUNDS=N: N timed rounds, 5 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/placement.sh
source bench/placement.sh
bin=${1:?usage: bench/chat.sh BUILD_BIN OUT_DIR}
out=${2:?usage: bench/chat.sh BUILD_BIN OUT_DIR}
mkdir -p "$out"

clients=100
if ((${CHAT_QUICK:-0})); then
  lines=20 traced=10 rounds=1
else
  lines=200 traced=50 rounds=${CHAT_ROUNDS:-5}
fi
floor="raw epoll"
servers=("$floor|$bin/bench/chat_floor 1081")
if [[ -x $bin/bench/chat_server ]]; then
  servers+=("chat_server|$bin/bench/chat_server 1081")
else
  echo "bench: chat: no chat_server built (examples/chat_server.cpp missing); left out"
fi

measure() {  # measure ENTRY LINES [MEASURE FLAGS...]
  local command lines_each=$2
  read -ra command <<<"${1#*|}"
  shift 2
  in_private_network "$bin/bench/measure" "${pin_one[@]}" "$@" --server "${command[@]}" \
    --load "$bin/bench/chat_load" -n "$clients" -l "$lines_each" -t 300
}

runs=$out/chat-runs.txt
: >"$runs"
declare -A failed=()
echo "bench: chat: $clients clients, $lines lines of 32 bytes each to every other client, $rounds rounds"
for ((round = 1; round <= rounds; round++)); do
  for ((i = 0; i < ${#servers[@]}; i++)); do
    entry=${servers[(i + round - 1) % ${#servers[@]}]}
    name=${entry%%|*}
    [[ -z ${failed[$name]+set} ]] || continue
    server_err=$out/chat-${name// /_}-stderr.txt
    if line=$(measure "$entry" "$lines" --stderr "$server_err" 2>"$out/chat-measure-error.txt"); then
      echo "round=$round server=\"$name\" $line" | tee -a "$runs" | sed 's/^/  /'
    else
      failed[$name]=1
      why=$(grep -m1 . "$server_err" 2>/dev/null || grep -m1 . "$out/chat-measure-error.txt" 2>/dev/null ||
        echo "no message")
      echo "  server \"$name\" failed: $why; left out from here on"
      echo "round=$round server=\"$name\" server_failed=1" >>"$runs"
    fi
  done
done

echo "bench: chat: system calls per delivered line ($traced and $((2 * traced)) lines each, strace -c -f)"
counts=$out/chat-counts.txt
: >"$counts"
span=$((clients * (clients - 1) * traced))
strace_calls() { awk '$NF == "total" { print $4 }' "$1" 2>/dev/null; }
for entry in "${servers[@]}"; do
  name=${entry%%|*}
  [[ -z ${failed[$name]+set} ]] || continue
  base=$out/chat-${name// /_}-strace
  for count in "$traced" "$((2 * traced))"; do
    measure "$entry" "$count" --strace "$base-$count.txt" >/dev/null 2>&1 || rm -f "$base-$count.txt"
  done
  awk -v name="$name" -v span="$span" \
    -v s1="$(strace_calls "$base-$traced.txt")" -v s2="$(strace_calls "$base-$((2 * traced)).txt")" \
    'BEGIN { printf "server=\"%s\" syscalls_per_line=%s\n", name,
               s1 == "" || s2 == "" ? "n/a" : sprintf("%.4f", (s2 - s1) / span) }' |
    tee -a "$counts" | sed 's/^/  /'
done

awk -f bench/run_fields.awk -f bench/chat_summary.awk -v counts="$counts" -v floor="$floor" \
  -v quick="${CHAT_QUICK:-0}" "$runs" | tee "$out/chat.md"
