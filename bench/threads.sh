#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The echo on several threads, run by bench/run.sh after the chat fan-out:
# the echo_threads example (where the branch has it) on each of the event
# loop's engines (BRANTLE_ENGINE), beside a floor of one raw epoll loop and
# one SO_REUSEPORT listener per thread (bench/threads_floor.cpp) and Asio's
# two shapes (bench/threads_asio.cpp: an io_context and acceptor per
# thread, or one io_context run by every thread; where libasio-dev is
# installed, a comparison only). Each server runs with 1, 2 and 4 threads
# (8 where there are CPUs enough for them and the load), on that many CPUs
# of its own, with the load (bench/threads_load: 400 connections, one
# 64-byte message in flight on each, threads that poll rather than sleep)
# on others, in a network namespace of its own, in interleaved rounds.
# Round trips per second and server CPU per round trip are taken over the
# middle of each run. Prints the targets; asserts none.
#
#   bench/threads.sh BUILD_BIN OUT_DIR   (THREADS_QUICK=1: a short proof run;
#                                         THREADS_ROUNDS=N: N timed rounds, 5 by default;
#                                         THREADS_SECONDS=S: each run's length, 5 by default;
#                                         THREADS_CPUS=A-B: the CPUs it may use, all by default)
#
# A thread count T is run where T CPUs for the server and half as many (one
# at least) for the load fit in the CPUs it may use. A server with T threads
# gets the last T of them; the load gets all that the largest count leaves,
# the first ones, with a thread on each.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/placement.sh
source bench/placement.sh
bin=${1:?usage: bench/threads.sh BUILD_BIN OUT_DIR}
out=${2:?usage: bench/threads.sh BUILD_BIN OUT_DIR}
mkdir -p "$out"

if ((${THREADS_QUICK:-0})); then
  seconds=1 rounds=1 quick=1
else
  seconds=${THREADS_SECONDS:-5} rounds=${THREADS_ROUNDS:-5} quick=0
fi

cpus=${THREADS_CPUS:-0-$((cpu_count - 1))}
first=${cpus%-*} last=${cpus#*-}
if ! [[ $first =~ ^[0-9]+$ && $last =~ ^[0-9]+$ ]] || ((first > last)); then
  echo "bench: threads: THREADS_CPUS must be A-B, not $cpus" >&2
  exit 2
fi
available=$((last - first + 1))
# CPUs for T server threads and a load of at least half as many beside them.
needed() { echo $(($1 + ($1 / 2 > 1 ? $1 / 2 : 1))); }
counts=()
for threads in 1 2 4 8; do
  if (($(needed "$threads") <= available)); then
    counts+=("$threads")
  elif ((threads > 1)); then
    echo "bench: threads: $threads server threads left out: they and the load need" \
      "$(needed "$threads") CPUs; it may use $available here ($cpus)"
  fi
done
((${#counts[@]})) || counts=(1)
if ((available >= 2)); then
  load_cpus=$((available - counts[-1]))
else
  # One CPU: nothing to pin apart; the server and the load share it.
  load_cpus=1
fi

# name|command, with {threads} for the thread count.
floor="raw epoll"
servers=("$floor|$bin/bench/threads_floor 1081 {threads}")
if [[ -x $bin/bench/threads_asio ]]; then
  servers+=("asio per-thread|$bin/bench/threads_asio 1081 {threads} per-thread"
    "asio shared|$bin/bench/threads_asio 1081 {threads} shared")
else
  echo "bench: threads: no Asio servers built (libasio-dev missing); left out"
fi
if [[ -x $bin/bench/echo_threads ]]; then
  servers+=("echo_threads epoll|env BRANTLE_ENGINE=epoll $bin/bench/echo_threads 1081 {threads}"
    "echo_threads io_uring|env BRANTLE_ENGINE=io_uring $bin/bench/echo_threads 1081 {threads}")
else
  echo "bench: threads: no echo_threads built (examples/echo_threads.cpp missing); left out"
fi

measure() {  # measure ENTRY THREADS [MEASURE FLAGS...]
  local command placement=()
  read -ra command <<<"${1#*|}"
  command=("${command[@]//\{threads\}/$2}")
  if ((available >= 2)); then
    placement=(--server-cpus "$((last - $2 + 1))-$last" --load-cpus "$first-$((first + load_cpus - 1))")
  fi
  shift 2
  in_private_network "$bin/bench/measure" "${placement[@]}" "$@" --server "${command[@]}" \
    --load "$bin/bench/threads_load" -n 400 -p 64 -k "$load_cpus" -d "$seconds"
}

runs=$out/threads-runs.txt
: >"$runs"
declare -A failed=()
echo "bench: threads: 400 connections, one 64-byte message in flight on each, $seconds s a run" \
  "(the middle 60% measured), server threads ${counts[*]}, load on $load_cpus polling threads," \
  "CPUs $cpus, $rounds rounds"
for ((round = 1; round <= rounds; round++)); do
  for threads in "${counts[@]}"; do
    # A different server goes first each round.
    for ((i = 0; i < ${#servers[@]}; i++)); do
      entry=${servers[(i + round - 1) % ${#servers[@]}]}
      name=${entry%%|*}
      [[ -z ${failed[$name]+set} ]] || continue
      server_err=$out/threads-${name// /_}-stderr.txt
      if line=$(measure "$entry" "$threads" --stderr "$server_err" 2>"$out/threads-measure-error.txt"); then
        echo "round=$round threads=$threads server=\"$name\" $line" | tee -a "$runs" | sed 's/^/  /'
      else
        failed[$name]=1
        why=$(grep -m1 . "$server_err" 2>/dev/null || grep -m1 . "$out/threads-measure-error.txt" 2>/dev/null ||
          echo "no message")
        echo "  server \"$name\" failed at $threads threads: $why; left out from here on"
        echo "round=$round threads=$threads server=\"$name\" server_failed=1" >>"$runs"
      fi
    done
  done
done

awk -f bench/run_fields.awk -f bench/threads_summary.awk -v quick="$quick" -v counts="${counts[*]}" \
  "$runs" | tee "$out/threads.md"
