#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CI's hardening stage, after the plain suite: the suite under ASan and
# UBSan, the suites of loops on several threads under TSan, every fuzz
# target for FUZZ_SECONDS (60), clang-tidy, clang-format, the loop's random
# run over many seeds at once, a shortened soak and a short soak under
# valgrind. Runs on a fresh machine as root; installs what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."

stage() { printf '\n=== ci-harden: %s (%s)\n' "$1" "$(date -u +%T)"; }

scripts/install-deps.sh clang++-19:clang-19 clang-tidy-19:clang-tidy-19 \
  clang-format-19:clang-format-19 \
  /usr/lib/llvm-19/lib/clang/19/lib/linux/libclang_rt.fuzzer-x86_64.a:libclang-rt-19-dev \
  /usr/lib/llvm-19/lib/clang/19/lib/linux/libclang_rt.tsan-x86_64.a:libclang-rt-19-dev \
  valgrind:valgrind python3:python3

stage "format check"
make format-check
stage "sanitized suite"
make test-sanitized CMAKE_FLAGS="-DBRANTLE_WERROR=ON"
stage "thread-sanitized suites"
make test-tsan CMAKE_FLAGS="-DBRANTLE_WERROR=ON"
stage "static analysis"
make lint CMAKE_FLAGS="-DBRANTLE_WERROR=ON"
stage "fuzzing"
make fuzz FUZZ_SECONDS="${FUZZ_SECONDS:-60}"
stage "random sweep"
make random-sweep CMAKE_FLAGS="-DBRANTLE_WERROR=ON"
stage "soak"
make soak CMAKE_FLAGS="-DBRANTLE_WERROR=ON" SOAK_CONNECTIONS="${SOAK_CONNECTIONS:-5000}"
stage "soak under valgrind"
make soak-valgrind CMAKE_FLAGS="-DBRANTLE_WERROR=ON" VALGRIND_CONNECTIONS=2000
stage "done"
