#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The echo benchmark, run by bench/run.sh after its own: the echo_server
# example and the coroutine example, on each of the event loop's engines
# (BRANTLE_ENGINE), beside a raw level-triggered epoll floor, a bare
# coroutine floor (the least a coroutine per connection costs) and Asio's echo
# servers, callbacks on epoll and on io_uring and C++20 coroutines (where
# libasio-dev is installed; a comparison only). Each run
# holds N connections at once, each making R round trips of 64 bytes, with
# the server on a CPU of its own and the load elsewhere, in a network
# namespace of its own. The timed runs go in interleaved rounds; the counted
# figures (system calls from strace -c -f, user-space instructions from
# callgrind) are each the difference of a run of R and one of 2R round
# trips, so that start-up and the accepts fall out. Resident memory per
# connection is the server's VmRSS with N connections held open after one
# round trip each, less its VmRSS before they came, over N. A server that
# fails a run (never listens, exits, or its load fails) is reported as
# failed, with the first line it wrote on standard error, and left out of
# the rest; the others go on.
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

# A command's leading `env NAME=VALUE...` goes before any wrapper (strace,
# valgrind), so the variables reach the server and not only the wrapper.
servers=("echo_server|$bin/bench/echo_server 1081")
if [[ -x "$bin/bench/echo_coroutines" ]]; then
  # Each engine named, as the default follows the kernel.
  servers+=("coroutines|env BRANTLE_ENGINE=epoll $bin/bench/echo_coroutines 1081"
    "coroutines io_uring|env BRANTLE_ENGINE=io_uring $bin/bench/echo_coroutines 1081")
else
  echo "bench: echo: no coroutine server built (examples/echo_coroutines.cpp missing); left out"
fi
servers+=("raw epoll|$bin/bench/echo_floor 1081" "coroutine floor|$bin/bench/echo_coroutine_floor 1081")
if [[ -x "$bin/bench/echo_asio" && -x "$bin/bench/echo_asio_coroutines" && -x "$bin/bench/echo_asio_uring" ]]; then
  servers+=("asio|$bin/bench/echo_asio 1081" "asio io_uring|$bin/bench/echo_asio_uring 1081"
    "asio coroutines|$bin/bench/echo_asio_coroutines 1081")
else
  echo "bench: echo: no Asio servers built (libasio-dev missing); left out"
fi


# The server's words, with its leading `env NAME=VALUE...` (if any) in
# `environment` and the program and its arguments in `program`.
split_command() {  # split_command ENTRY
  local words
  read -ra words <<<"${1#*|}"
  environment=() program=()
  if [[ ${words[0]} == env ]]; then
    words=("${words[@]:1}")
    while ((${#words[@]})) && [[ ${words[0]} == *=* ]]; do
      environment+=("${words[0]}")
      words=("${words[@]:1}")
    done
  fi
  program=("${words[@]}")
}

# ROUND_TRIPS may carry more of the load's flags after it ("1 -H").
measure() {  # measure ENTRY ROUND_TRIPS [MEASURE FLAGS...] [-- WRAPPER...]
  local count flags=() wrapper=() environment program
  read -ra count <<<"$2"
  split_command "$1"
  shift 2
  while (($#)) && [[ $1 != -- ]]; do flags+=("$1"); shift; done
  (($#)) && shift && wrapper=("$@")
  in_private_network "$bin/bench/measure" "${pin_one[@]}" "${flags[@]}" \
    --server env "${environment[@]}" "${wrapper[@]}" "${program[@]}" --load "${load[@]}" -r "${count[@]}"
}

# Servers that failed a run, by name, with why; the later steps skip them.
declare -A failed=()
note_failure() {  # note_failure NAME STDERR_FILE MEASURE_ERROR_FILE
  local why
  why=$(grep -m1 . "$2" 2>/dev/null || grep -m1 . "$3" 2>/dev/null || echo "no message")
  failed[$1]=$why
  echo "  server \"$1\" failed: $why; left out from here on"
}

runs=$out/echo-runs.txt
: >"$runs"
echo "bench: echo: $connections connections held at once, $trips round trips of 64 bytes each, $rounds rounds"
for ((round = 1; round <= rounds; round++)); do
  for ((i = 0; i < ${#servers[@]}; i++)); do
    entry=${servers[(i + round - 1) % ${#servers[@]}]}
    name=${entry%%|*}
    [[ -z ${failed[$name]+set} ]] || continue
    server_err=$out/echo-${name// /_}-stderr.txt
    if line=$(measure "$entry" "$trips" --stderr "$server_err" 2>"$out/echo-measure-error.txt"); then
      echo "round=$round server=\"$name\" $line" | tee -a "$runs" | sed 's/^/  /'
    else
      note_failure "$name" "$server_err" "$out/echo-measure-error.txt"
      echo "round=$round server=\"$name\" server_failed=1" >>"$runs"
    fi
  done
done

echo "bench: echo: system calls and user-space instructions per round trip ($trips and $((2 * trips)) round trips)"
counts=$out/echo-counts.txt
: >"$counts"
span=$((connections * trips))
strace_calls() { awk '$NF == "total" { print $4 }' "$1" 2>/dev/null; }
# The counts callgrind_control dumped once the load had ended (measure
# --callgrind-dump), which every server gives, on io_uring too.
callgrind_total() { awk '/^summary:/ { print $2 }' "$1.1" 2>/dev/null; }
for entry in "${servers[@]}"; do
  name=${entry%%|*}
  [[ -z ${failed[$name]+set} ]] || continue
  base=$out/echo-${name// /_}
  rm -f "$base"-strace-* "$base"-cg-*
  for count in "$trips" "$((2 * trips))"; do
    # A run that failed leaves no file, so its figure is n/a rather than
    # the difference with a count cut short.
    measure "$entry" "$count" --strace "$base-strace-$count.txt" >/dev/null 2>&1 ||
      rm -f "$base-strace-$count.txt"
    measure "$entry" "$count" --callgrind-dump -- valgrind --tool=callgrind \
      --callgrind-out-file="$base-cg-$count" --log-file=/dev/null >/dev/null 2>&1 ||
      rm -f "$base-cg-$count" "$base-cg-$count".*
  done
  awk -v name="$name" -v span="$span" \
    -v s1="$(strace_calls "$base-strace-$trips.txt")" -v s2="$(strace_calls "$base-strace-$((2 * trips)).txt")" \
    -v i1="$(callgrind_total "$base-cg-$trips")" -v i2="$(callgrind_total "$base-cg-$((2 * trips))")" \
    'function per_rt(a, b, format) { return a == "" || b == "" ? "n/a" : sprintf(format, (b - a) / span) }
     BEGIN { printf "server=\"%s\" syscalls_per_rt=%s instructions_per_rt=%s\n", name,
               per_rt(s1, s2, "%.3f"), per_rt(i1, i2, "%.0f") }' |
    tee -a "$counts" | sed 's/^/  /'
done

echo "bench: echo: resident memory per connection, $connections connections held open after one round trip each"
memory=$out/echo-memory.txt
: >"$memory"
for entry in "${servers[@]}"; do
  name=${entry%%|*}
  [[ -z ${failed[$name]+set} ]] || continue
  if line=$(measure "$entry" "1 -H" --resident 2>"$out/echo-measure-error.txt"); then
    echo "server=\"$name\" held=$connections $line" | tee -a "$memory" | sed 's/^/  /'
  else
    echo "  server \"$name\" failed to hold its connections: $(grep -m1 . "$out/echo-measure-error.txt")"
  fi
done

awk -f bench/run_fields.awk -f bench/echo_summary.awk -v counts="$counts" -v memory="$memory" \
  -v quick="$quick" "$runs" | tee "$out/echo.md"
