#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# User-space instructions per iteration of bench/percall.cpp, built raw, on
# brantle's handle, on its owning layer and on Asio: callgrind counts run()
# alone, at 4000 and at 2000 iterations, and the difference over 2000 is
# what one iteration costs. Prints each build's count and its ratio to raw,
# then whether brantle's two builds are within 1.10x raw.
#   bench/percall.sh BUILD_DIR OUT_DIR
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=$(realpath "$1")
out=$2
mkdir -p "$out"
scripts/install-deps.sh valgrind:valgrind /usr/include/asio.hpp:libasio-dev

flags=(-std=c++23 -O2 -DNDEBUG -Ibrantle/include)
library=$build_dir/brantle/libbrantle.a
[[ -f $library ]] || library=$(find "$build_dir/brantle" -name 'libbrantle.so*' -type f -print -quit)
builds=("raw|-DRAW" "brantle|" "owning|-DOWNING" "asio|-DASIO")
for entry in "${builds[@]}"; do
  name=${entry%%|*}
  define=${entry#*|}
  # shellcheck disable=SC2086 # an empty define is no word
  g++ "${flags[@]}" $define -o "$out/percall-$name" bench/percall.cpp "$library" -lpthread
done

instructions() {  # instructions BINARY ITERATIONS: callgrind's count for run()
  local file=$out/callgrind.$$.out
  valgrind --tool=callgrind --toggle-collect='*::run(int)' --callgrind-out-file="$file" \
    --log-file=/dev/null "$1" "$2" >/dev/null
  awk '/^summary:/ { print $2 }' "$file"
  rm -f "$file"
}

raw=
for entry in "${builds[@]}"; do
  name=${entry%%|*}
  small=$(instructions "$out/percall-$name" 2000)
  large=$(instructions "$out/percall-$name" 4000)
  per=$(((large - small) / 2000))
  [[ -n $raw ]] || raw=$per
  awk -v name="$name" -v per="$per" -v raw="$raw" \
    'BEGIN { printf "percall=\"%s\" instructions_per_iteration=%d ratio_to_raw=%.2f\n", name, per, per / raw }'
done | tee "$out/percall.txt"
awk -F'ratio_to_raw=' '
  /percall="(brantle|owning)"/ { if ($2 + 0 > worst) worst = $2 + 0 }
  END { printf "target: handle and owning layer within 1.10x raw: %s (%.2f)\n", worst <= 1.10 ? "met" : "MISSED", worst }
' "$out/percall.txt"
