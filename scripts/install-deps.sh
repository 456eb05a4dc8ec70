#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs with apt-get whatever this machine lacks. Without --test, only
# what building the library and the listener needs, so that an install or
# the reference can be made without root on a machine that has the compiler,
# CMake and liburing's headers; with --test, also what the tests need (GoogleTest, the
# namespace tools, the services list, groff for the man page check). Extra
# PROBE:PACKAGE pairs name more. Safe to run again: it installs nothing
# that is already there.
#   scripts/install-deps.sh [--test] [PROBE:PACKAGE...]
set -euo pipefail

needed=()
want() {  # want COMMAND-OR-FILE PACKAGE
  if [[ "$1" == /* ]]; then [[ -e "$1" ]] || needed+=("$2")
  else command -v "$1" >/dev/null 2>&1 || needed+=("$2"); fi
}

want cmake cmake
want ninja ninja-build
want g++ g++
want make make
want gzip gzip
# The library's io_uring engine, found through pkg-config.
want pkg-config pkg-config
want /usr/include/liburing.h liburing-dev
# brantle::tls, on OpenSSL 3 (built where it is found), and the openssl
# program its tests run as a peer.
want /usr/include/openssl/ssl.h libssl-dev

if [[ "${1:-}" == --test ]]; then
  shift
  want git git
  want python3 python3
  want openssl openssl
  want ip iproute2
  want unshare util-linux
  want /usr/include/gtest/gtest.h libgtest-dev
  want /usr/include/gmock/gmock.h libgmock-dev
  want /etc/services netbase
  want groff groff
  # Unicode's character table, which the console's escaping is checked against.
  want /usr/share/unicode/UnicodeData.txt unicode-data
fi

for extra in "$@"; do
  IFS=: read -r probe package <<<"$extra"
  want "$probe" "$package"
done

((${#needed[@]})) || exit 0
if ((EUID != 0)); then
  # An ordinary user's install gets no further than this without them.
  echo "install-deps: this machine lacks ${needed[*]}; as root:" >&2
  echo "  apt-get install ${needed[*]}" >&2
  exit 1
fi
echo "install-deps: installing ${needed[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${needed[@]}"
