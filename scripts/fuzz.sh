#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang-19 and runs each for a bounded
# time from the checked-in seeds. Any finding fails the run; its input is
# left in the build directory as crash-*, leak-*, timeout-* or oom-*.
#   scripts/fuzz.sh [SECONDS-PER-TARGET]   (default: $FUZZ_SECONDS or 60)
#   scripts/fuzz.sh --configure-only       (for the lint's compile commands)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-${FUZZ_SECONDS:-60}}"
build_dir="${FUZZ_BUILD_DIR:-build-fuzz}"
targets=(socket_addr_text socket_addr_write name_info error_text address_parse console line_buffer
  tls_server)

scripts/install-deps.sh clang++-19:clang-19 \
  /usr/lib/llvm-19/lib/clang/19/lib/linux/libclang_rt.fuzzer-x86_64.a:libclang-rt-19-dev

[[ -f "$build_dir/build.ninja" ]] || cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBRANTLE_BUILD_FUZZ=ON -DBRANTLE_BUILD_TESTS=OFF
[[ "$seconds" == --configure-only ]] && exit 0
cmake --build "$build_dir" -j "$(nproc)"

if [[ -x /usr/lib/llvm-19/bin/llvm-symbolizer ]]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
fi
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

# As many targets side by side as there are processors; each one still runs
# for `seconds` of wall time.
jobs=$(nproc)
run_target() {
  local target="$1" work="$build_dir/fuzz-work/$1"
  mkdir -p "$work/corpus"
  "$build_dir/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "fuzz/corpus/$target" \
    >"$work/log" 2>&1
}
report() {
  local target="$1" status="$2" log="$build_dir/fuzz-work/$1/log" runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "fuzz $target: ${runs:-?} executions in ${seconds} s, $status"
  if [[ $status != "no finding" ]]; then
    grep -E 'ERROR|property broken|SUMMARY|Test unit written' "$log" | head -20 || true
  fi
}

failed=0
pending=("${targets[@]}")
while ((${#pending[@]})); do
  batch=("${pending[@]:0:jobs}")
  pending=("${pending[@]:jobs}")
  pids=()
  for target in "${batch[@]}"; do
    run_target "$target" &
    pids+=($!)
  done
  for i in "${!batch[@]}"; do
    if wait "${pids[$i]}"; then report "${batch[$i]}" "no finding"
    else report "${batch[$i]}" FINDING; failed=1; fi
  done
done
exit "$failed"
