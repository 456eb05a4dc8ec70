# SPDX-License-Identifier: MIT
# shellcheck shell=bash disable=SC2034 # the drivers that source this read its arrays
# Where the benchmark drivers run their processes, sourced by bench/run.sh,
# bench/echo.sh and bench/versus_libc.sh from the project root.
#
# The load generator gets the lower half of the CPUs and a server the last
# CPU to itself: unpinned, a one-threaded server wanders between CPUs and
# its rate spreads by a third from run to run. A server that forks a process
# per connection gets the whole upper half to spread them over. pin_one and
# pin_share are bench/measure's flags for the two; empty on one CPU.
#
# in_bench_namespace BUCKETS|keep COMMAND...: COMMAND in a network namespace
# of its own (port 1081 is fixed, and a fresh namespace starts with an empty
# TIME_WAIT table), with at most BUCKETS TIME_WAIT entries, or the kernel's
# default with keep.

# shellcheck source=scripts/netns.sh
source scripts/netns.sh

cpu_count=$(nproc)
half=$((cpu_count / 2 > 0 ? cpu_count / 2 : 1))
pin_one=() pin_share=()
if ((cpu_count > 1)); then
  pin_one=(--server-cpus "$((cpu_count - 1))" --load-cpus "0-$((half - 1))")
  pin_share=(--server-cpus "$half-$((cpu_count - 1))" --load-cpus "0-$((half - 1))")
fi

in_bench_namespace() {
  # shellcheck disable=SC2016 # expanded by the inner shell
  in_private_network sh -c '
    if [ "$0" != keep ]; then
      echo "$0" >/proc/sys/net/ipv4/tcp_max_tw_buckets || exit 1
    fi
    exec "$@"' "$@"
}
