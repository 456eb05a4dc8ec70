# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the scripts that run the listener or its peers: the listener's
# port is fixed, so each run gets a network namespace of its own, where
# nothing else on the machine can hold the port or see the traffic.

# in_private_network COMMAND [ARGS...]: runs COMMAND in a new network
# namespace with loopback up, as root directly, else inside a new user
# namespace; gives COMMAND's exit status, or 1 when loopback cannot be
# brought up.
in_private_network() {
  local flags=-n
  ((EUID == 0)) || flags=-rn
  unshare "$flags" sh -c 'ip link set lo up || exit 1; exec "$@"' in_private_network "$@"
}
