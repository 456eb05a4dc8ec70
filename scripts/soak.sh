#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the soak driver in a private network namespace with loopback up, so
# the listener's fixed port meets nothing else on the machine.
#   scripts/soak.sh [--valgrind] [--connections N] [driver options] LISTENER
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ " $* " == *" --valgrind "* ]]; then
  scripts/install-deps.sh valgrind:valgrind python3:python3
else
  scripts/install-deps.sh python3:python3
fi

# shellcheck source=scripts/netns.sh
source scripts/netns.sh
# The whole run is bounded: the driver's own time-outs stop a stuck client,
# and this stops the driver.
in_private_network timeout --kill-after=30 "${SOAK_TIME_LIMIT:-3600}" python3 soak/soak.py "$@"
