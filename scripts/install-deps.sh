#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs with apt-get whatever this machine lacks for building and testing.
# Safe to run again: it installs nothing that is already there.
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
want git git
want ip iproute2
want unshare util-linux
want /usr/include/gtest/gtest.h libgtest-dev
want /usr/include/gmock/gmock.h libgmock-dev
want /etc/services netbase
want groff groff
# Unicode's character table, which the console's escaping is checked against.
want /usr/share/unicode/UnicodeData.txt unicode-data

for extra in "$@"; do
  IFS=: read -r probe package <<<"$extra"
  want "$probe" "$package"
done

if ((${#needed[@]})); then
  echo "install-deps: installing ${needed[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${needed[@]}"
fi
