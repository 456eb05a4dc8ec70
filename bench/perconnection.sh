#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# User-space instructions per connection of bench/perconnection.cpp, built
# raw, on brantle's handle, on its owning layer and on Asio: callgrind counts
# run() alone, at 4000 and at 2000 connections, and the difference over 2000
# is what one connection costs. strace -c -f counts each build's system
# calls the same way (their counts are exact, so over 500 and 1000), and a
# build that makes other calls shows. Each run has
# a network namespace of its own that keeps no TIME_WAIT entries, as the
# closed connections would otherwise pile up there. Prints each build's
# count and its ratio to raw, then whether the owning layer is within 1.10x
# raw.
#   bench/perconnection.sh BUILD_DIR OUT_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/placement.sh
source bench/placement.sh

build_dir=$(realpath "$1")
out=$2
mkdir -p "$out"
scripts/install-deps.sh valgrind:valgrind strace:strace /usr/include/asio.hpp:libasio-dev

flags=(-std=c++23 -O2 -DNDEBUG -Ibrantle/include)
library=$build_dir/brantle/libbrantle.a
[[ -f $library ]] || library=$(find "$build_dir/brantle" -name 'libbrantle.so*' -type f -print -quit)
builds=("raw|-DRAW" "brantle|" "owning|-DOWNING" "asio|-DASIO")
for entry in "${builds[@]}"; do
  name=${entry%%|*}
  define=${entry#*|}
  # shellcheck disable=SC2086 # an empty define is no word
  g++ "${flags[@]}" $define -o "$out/perconnection-$name" bench/perconnection.cpp "$library" -lpthread
done

isolated() { in_bench_namespace 0 "$@"; }

instructions() {  # instructions BINARY CONNECTIONS: callgrind's count for run()
  local file=$out/callgrind.$$.out
  isolated valgrind --tool=callgrind --toggle-collect='*::run(int)' --callgrind-out-file="$file" \
    --log-file=/dev/null "$1" "$2" >/dev/null
  awk '/^summary:/ { print $2 }' "$file"
  rm -f "$file"
}

syscalls() {  # syscalls BINARY CONNECTIONS OUTPUT: strace -c -f's table
  isolated strace -c -f -o "$3" "$1" "$2" >/dev/null
}

echo "system calls per connection (strace -c -f, 500 and 1000 connections):"
for entry in "${builds[@]}"; do
  name=${entry%%|*}
  syscalls "$out/perconnection-$name" 500 "$out/strace-$name-500.txt"
  syscalls "$out/perconnection-$name" 1000 "$out/strace-$name-1000.txt"
  counts=$(awk '
    $1 ~ /^[0-9.]+$/ && $NF != "total" { calls[$NF] += (FILENAME ~ /-1000/ ? $4 : -$4) }
    END { for (call in calls) if (calls[call] != 0) printf "%s=%.2f\n", call, calls[call] / 500 }' \
    "$out/strace-$name-500.txt" "$out/strace-$name-1000.txt" | sort | tr '\n' ' ')
  echo "calls=\"$name\" ${counts% }"
done | tee "$out/syscalls.txt" | sed 's/^/  /'
# The three builds on the system's own calls must make exactly the same ones;
# Asio's differ by design (accept without flags, epoll registrations).
awk '/calls="(raw|brantle|owning)"/ { sub(/^calls="[a-z]*"/, ""); seen[$0] = 1 }
  END { n = 0; for (line in seen) ++n; printf "  raw, brantle and owning make the same calls: %s\n", n == 1 ? "yes" : "NO" }' \
  "$out/syscalls.txt"

raw=
for entry in "${builds[@]}"; do
  name=${entry%%|*}
  small=$(instructions "$out/perconnection-$name" 2000)
  large=$(instructions "$out/perconnection-$name" 4000)
  per=$(((large - small) / 2000))
  [[ -n $raw ]] || raw=$per
  awk -v name="$name" -v per="$per" -v raw="$raw" \
    'BEGIN { printf "perconnection=\"%s\" instructions_per_connection=%d ratio_to_raw=%.2f\n", name, per, per / raw }'
done | tee "$out/perconnection.txt"
awk -F'ratio_to_raw=' '
  /perconnection="owning"/ { ratio = $2 + 0 }
  END { printf "target: owning layer within 1.10x raw per connection: %s (%.2f)\n", ratio <= 1.10 ? "met" : "MISSED", ratio }
' "$out/perconnection.txt"
