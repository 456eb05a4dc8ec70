#!/usr/bin/env bash
# CI step: the benchmark in its quick mode, only to prove that every part of
# it still runs. It asserts no time or rate: a slow machine passes too.
set -euo pipefail
cd "$(dirname "$0")/.."
make bench BENCH_QUICK=1
