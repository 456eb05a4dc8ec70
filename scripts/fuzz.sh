#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-19 and runs each for a bounded
# time from the checked-in seeds. Any finding fails the run; its input is
# left in the build directory as crash-*, leak-*, timeout-* or oom-*.
#   scripts/fuzz.sh [SECONDS-PER-TARGET]   (default: $FUZZ_SECONDS or 60)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-${FUZZ_SECONDS:-60}}"
build_dir="${FUZZ_BUILD_DIR:-build-fuzz}"
targets=(socket_addr_text socket_addr_write name_info error_text)

scripts/install-deps.sh clang++-19:clang-19 \
  /usr/lib/llvm-19/lib/clang/19/lib/linux/libclang_rt.fuzzer-x86_64.a:libclang-rt-19-dev

[[ -f "$build_dir/build.ninja" ]] || cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBRANTLE_BUILD_FUZZ=ON -DBRANTLE_BUILD_TESTS=OFF
cmake --build "$build_dir" -j "$(nproc)"

if [[ -x /usr/lib/llvm-19/bin/llvm-symbolizer ]]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
fi
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

# The targets run side by side; on a small machine that only stretches each
# one's share of the processor, the wall time stays `seconds`.
pids=()
for target in "${targets[@]}"; do
  work="$build_dir/fuzz-work/$target"
  mkdir -p "$work/corpus"
  "$build_dir/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "fuzz/corpus/$target" \
    >"$work/log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  target="${targets[$i]}"
  log="$build_dir/fuzz-work/$target/log"
  if wait "${pids[$i]}"; then status=ok; else status=FINDING; failed=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "fuzz $target: ${runs:-?} executions in ${seconds} s, $status"
  if [[ $status != ok ]]; then
    grep -E 'ERROR|property broken|SUMMARY|artifact' "$log" | head -20 || true
  fi
done
exit "$failed"
