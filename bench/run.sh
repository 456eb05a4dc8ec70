#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Benchmark driver behind `make bench`: builds the tools, installs the peer
# servers when missing, runs every server in a network namespace of its own
# in interleaved rounds, and prints the table, the targets, the
# micro-benchmark and the per-call and per-connection counts
# (bench/percall.sh, bench/perconnection.sh), then the echo benchmark
# (bench/echo.sh), the hand-overs between tasks (bench/handover.sh), the
# chat fan-out (bench/chat.sh), the echo on several threads (bench/threads.sh)
# and the TLS echo (bench/tls.sh). Figures land
# in $BUILD_DIR/bench-results; a full run also redraws docs/benchmarks.png.
#
#   bench/run.sh [--quick] [--keep-time-wait] [-k clients] [-p payload]
#                [-n connections] [-f 4|6] [-r rounds]
#
# The clients close first, so on loopback their TIME_WAIT entries pile up in
# the namespace and every connect() searches past them for a free port: by
# 20,000 connections the load generator, not the server, sets the pace.
# Each namespace therefore keeps no TIME_WAIT entries (tcp_max_tw_buckets 0)
# unless --keep-time-wait is given.
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$PWD
# shellcheck source=bench/placement.sh
source bench/placement.sh

build_dir=${BUILD_DIR:-build}
build_type=${BUILD_TYPE:-RelWithDebInfo}
clients=8
payload=64
connections=20000
family=4
rounds=5
quick=0
time_wait_buckets=0

usage() {
  echo "usage: bench/run.sh [--quick] [--keep-time-wait] [-k clients] [-p payload] [-n connections]" \
    "[-f 4|6] [-r rounds]" >&2
  exit 2
}
connections_set=0
rounds_set=0
while (($#)); do
  case $1 in
    --quick) quick=1; shift ;;
    --keep-time-wait) time_wait_buckets=keep; shift ;;
    -k) clients=${2:?}; shift 2 ;;
    -p) payload=${2:?}; shift 2 ;;
    -n) connections=${2:?}; connections_set=1; shift 2 ;;
    -f) family=${2:?}; shift 2 ;;
    -r) rounds=${2:?}; rounds_set=1; shift 2 ;;
    *) usage ;;
  esac
done
[[ $family == 4 || $family == 6 ]] || usage

# Quick mode proves that every step works; its figures mean little.
if ((quick)); then
  ((connections_set)) || connections=2000
  ((rounds_set)) || rounds=2
fi
trace_connections=$((connections < 2000 ? connections : 2000))
if ((quick)); then
  trace_connections=$((connections < 300 ? connections : 300))
  grind_small=100 grind_large=300 micro_time=0.01
else
  grind_small=1000 grind_large=3000 micro_time=0.5
fi
# Generous, yet every run ends by itself.
load_time_limit=300


scripts/install-deps.sh \
  nc.openbsd:netcat-openbsd ncat:ncat socat:socat gnuplot:gnuplot-nox \
  strace:strace valgrind:valgrind /usr/include/asio.hpp:libasio-dev \
  /usr/include/benchmark/benchmark.h:libbenchmark-dev

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" \
  -DBRANTLE_BUILD_BENCH=ON >/dev/null
cmake --build "$build_dir" -j "$(nproc)"

bin=$root_dir/$build_dir
out=$bin/bench-results
rm -rf "$out"
mkdir -p "$out"
results=$out/runs.txt
: >"$results"

in_namespace() { in_bench_namespace "$time_wait_buckets" "$@"; }

nc_family=()
[[ $family == 6 ]] && nc_family=(-6)

# name | measure flags | CPUs (one or share) | server command. Their output
# goes to /dev/null but for the listener's file run; the listener alone
# announces itself.
servers=(
  "listener|--announce|one|$bin/listener/listener"
  "listener-file|--announce --stderr $out/listener-stderr.txt|one|$bin/listener/listener"
  "floor||one|$bin/bench/floor_server"
  "floor+writes||one|$bin/bench/floor_server writes"
  "bare libc||one|$bin/bench/floor_server libc"
  "nc -lk||one|nc.openbsd ${nc_family[*]} -lk 1081"
  "ncat -lk||one|ncat -lk 1081"
  "socat fork||share|socat TCP6-LISTEN:1081,reuseaddr,fork,ipv6only=0 -"
)
load=("$bin/bench/loadgen" -k "$clients" -p "$payload" -f "$family" -t "$load_time_limit")

pinning_of() {  # pinning_of one|share: sets the array `pinning`
  if [[ $1 == share ]]; then pinning=("${pin_share[@]}"); else pinning=("${pin_one[@]}"); fi
}

measure_server() {  # measure_server ENTRY CONNECTIONS EXTRA-MEASURE-FLAGS...
  local name flags cpus command pinning
  IFS='|' read -r name flags cpus command <<<"$1"
  pinning_of "$cpus"
  local count=$2
  shift 2
  # shellcheck disable=SC2086  # flags and command are word lists
  in_namespace "$bin/bench/measure" "${pinning[@]}" $flags "$@" --server $command \
    --load "${load[@]}" -n "$count"
}

time_wait_note="no TIME_WAIT"
[[ $time_wait_buckets == keep ]] && time_wait_note="TIME_WAIT kept"
conditions="$clients clients, $payload-byte payloads, $connections connections, IPv$family, $rounds rounds, $time_wait_note"
((cpu_count > 1)) && conditions+=", server on 1 of $cpu_count CPUs"
echo "bench: $conditions"
for ((round = 1; round <= rounds; round++)); do
  # A different server goes first each round, so no server always gets the
  # machine freshest.
  for ((i = 0; i < ${#servers[@]}; i++)); do
    entry=${servers[(i + round - 1) % ${#servers[@]}]}
    name=${entry%%|*}
    line=$(measure_server "$entry" "$connections")
    echo "round=$round server=\"$name\" $line" | tee -a "$results" | sed 's/^/  /'
  done
done

echo "bench: system calls per connection after start-up ($trace_connections connections, strace -c -f attached)"
syscalls=$out/syscalls.txt
: >"$syscalls"
for entry in "${servers[@]}"; do
  name=${entry%%|*}
  trace=$out/strace-${name//[ -]/_}.txt
  measure_server "$entry" "$trace_connections" --strace "$trace" >/dev/null
  awk -v name="$name" -v n="$trace_connections" '
    $NF == "total" { total = $4 }
    $1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { calls = calls sprintf(" %s=%.2f", $NF, $4 / n) }
    END { printf "server=\"%s\" per_conn=%.2f%s\n", name, total / n, calls }' "$trace" |
    tee -a "$syscalls" | sed 's/^/  /'
done

echo "bench: user-space instructions and heap allocations per connection (valgrind, $grind_small and $grind_large connections)"
grind() {  # grind ENTRY callgrind|memcheck COUNT OUTPUT: the server under valgrind
  local name flags cpus command pinning
  IFS='|' read -r name flags cpus command <<<"$1"
  pinning_of "$cpus"
  local tool_flags=(--tool=memcheck --log-file="$4")
  [[ $2 == callgrind ]] && tool_flags=(--tool=callgrind --callgrind-out-file="$4" --log-file=/dev/null)
  # shellcheck disable=SC2086
  in_namespace "$bin/bench/measure" "${pinning[@]}" $flags --server valgrind "${tool_flags[@]}" $command \
    --load "${load[@]}" -n "$3" >/dev/null
}
callgrind_total() { awk '/^summary:/ { print $2 }' "$1"; }
heap_allocs() { sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p' "$1" | tr -d ,; }
grind_file=$out/valgrind.txt
: >"$grind_file"
for entry in "${servers[0]}" "${servers[2]}" "${servers[3]}" "${servers[4]}"; do
  name=${entry%%|*}
  base=$out/grind-$name
  for count in "$grind_small" "$grind_large"; do
    grind "$entry" callgrind "$count" "$base-cg-$count"
    grind "$entry" memcheck "$count" "$base-mc-$count"
  done
  span=$((grind_large - grind_small))
  awk -v name="$name" -v span="$span" \
    -v i1="$(callgrind_total "$base-cg-$grind_small")" -v i2="$(callgrind_total "$base-cg-$grind_large")" \
    -v a1="$(heap_allocs "$base-mc-$grind_small")" -v a2="$(heap_allocs "$base-mc-$grind_large")" \
    'BEGIN { printf "server=\"%s\" instructions_per_conn=%.0f allocs_per_conn=%.2f\n", name, (i2 - i1) / span, (a2 - a1) / span }' |
    tee -a "$grind_file" | sed 's/^/  /'
done

echo "bench: micro-benchmark of the per-connection library path"
"$bin/bench/micro" --benchmark_min_time="$micro_time" --benchmark_out="$out/micro.json" \
  --benchmark_out_format=json 2>/dev/null | tee "$out/micro.txt"

echo "bench: user-space instructions per call, beside the raw calls and Asio (callgrind)"
bench/percall.sh "$bin" "$out/percall" | sed 's/^/  /'

echo "bench: user-space instructions per connection, beside the raw calls and Asio (callgrind)"
bench/perconnection.sh "$bin" "$out/perconnection" | sed 's/^/  /'

summary=$out/summary.md
awk -f bench/run_fields.awk -f bench/summarize.awk -v syscalls="$syscalls" -v grind="$grind_file" -v quick="$quick" \
  "$results" | tee "$summary"

chart=$out/benchmarks.png
awk -f bench/run_fields.awk -f bench/chart_data.awk "$results" >"$out/chart.dat"
gnuplot -e "datafile='$out/chart.dat'; outfile='$chart'; subtitle='$conditions'" bench/chart.gp
if ((!quick)); then
  mkdir -p docs
  cp "$chart" docs/benchmarks.png
  echo "bench: chart written to docs/benchmarks.png"
fi

ECHO_QUICK=$quick bench/echo.sh "$bin" "$out"
HANDOVER_QUICK=$quick bench/handover.sh "$bin" "$out"
CHAT_QUICK=$quick bench/chat.sh "$bin" "$out"
THREADS_QUICK=$quick bench/threads.sh "$bin" "$out"
# Built only where OpenSSL's development files are; tls.sh says so and
# skips when they are not.
TLS_QUICK=$quick bench/tls.sh "$bin" "$out"
echo "bench: results in $out"
