#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Server CPU per connection of the listener beside bare libc doing the same
# work (bench/floor_server libc), in interleaved rounds, each run in a
# network namespace of its own with the server pinned to the last CPU, as
# bench/run.sh does, but with only these two servers, so that many rounds
# of many connections fit in a few minutes. Prints every run, then the
# least-disturbed (lowest) figure of each, their ratio, the median of the
# round-by-round ratios, and whether the ratio is within 1.03.
#
#   bench/versus_libc.sh [-r rounds] [-n connections]     (21 and 100,000)
#
# The CPU figure is the server's user and system time, in 10 ms ticks, so
# 100,000 connections at about 25 us each give it 0.4 % resolution.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/placement.sh
source bench/placement.sh

build_dir=${BUILD_DIR:-build}
rounds=21
connections=100000
while (($#)); do
  case $1 in
    -r) rounds=${2:?}; shift 2 ;;
    -n) connections=${2:?}; shift 2 ;;
    *) echo "usage: bench/versus_libc.sh [-r rounds] [-n connections]" >&2; exit 2 ;;
  esac
done

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DBRANTLE_BUILD_BENCH=ON >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target listener floor_server measure loadgen >/dev/null
bin=$(realpath "$build_dir")

load=("$bin/bench/loadgen" -k 8 -p 64 -f 4 -t 300)

run() {  # run MEASURE-FLAGS SERVER...: one run, no TIME_WAIT kept
  local flags=$1
  shift
  # shellcheck disable=SC2086 # flags is a word list
  in_bench_namespace 0 "$bin/bench/measure" "${pin_one[@]}" $flags --server "$@" \
    --load "${load[@]}" -n "$connections"
}

echo "versus_libc: $rounds rounds of $connections connections, server on CPU $((cpu_count - 1))"
for ((round = 1; round <= rounds; round++)); do
  # Each goes first in every other round, so neither always gets the machine freshest.
  order=(listener libc)
  ((round % 2 == 0)) && order=(libc listener)
  for server in "${order[@]}"; do
    if [[ $server == listener ]]; then
      line=$(run --announce "$bin/listener/listener")
    else
      line=$(run "" "$bin/bench/floor_server" libc)
    fi
    echo "round=$round server=\"$server\" $line"
  done
done | tee /dev/stderr | awk -f bench/run_fields.awk -f bench/versus_libc.awk
