#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CI for what ships: installs into a staging prefix and checks the tree and
# its pages' links, builds the examples against it with find_package and one
# file with pkg-config, runs the examples (loopback only), installs as an
# ordinary user into a prefix under the home folder and builds against that
# the ways the README shows, builds a consumer that takes brantle from its
# sources (FetchContent and add_subdirectory), builds a consumer through
# `pkg-config --define-prefix` against a tree installed elsewhere than
# configured, checks the man page, the systemd unit and the Doxygen build
# (every class and free function with a brief), and builds the Debian
# packages, static and shared, checking each one's exact
# file list, that it holds what `cmake --install --component` puts in place,
# and that lintian finds nothing to warn about.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/netns.sh
source scripts/netns.sh

scripts/install-deps.sh --test pkg-config:pkg-config dpkg-shlibdeps:dpkg-dev \
  readelf:binutils systemd-analyze:systemd strace:strace lintian:lintian doxygen:doxygen dot:graphviz \
  file:file man:man-db

work="build-ship"
rm -rf "$work"
mkdir -p "$work"
work=$(realpath "$work")
stage=$work/stage
version=$(sed -n 's/^project(brantle VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
jobs=${JOBS:-$(nproc)}
fast=(-DBRANTLE_BUILD_TESTS=OFF -DBRANTLE_WERROR=ON)
strict_flags="-Wall -Wextra -Wpedantic -Werror"

step() { printf '\n== ci-ship: %s\n' "$*"; }
fail() { printf 'ci-ship: FAILED: %s\n' "$*" >&2; exit 1; }

expect_output() {  # expect_output EXPECTED COMMAND...
  local expected=$1 actual
  shift
  actual=$("$@") || fail "$* ended with status $?"
  [[ "$actual" == "$expected" ]] ||
    fail "$* printed:"$'\n'"$actual"$'\n'"instead of:"$'\n'"$expected"
  echo "ok: $*"
}

# Every file and symlink under ROOT, as paths relative to it, sorted.
tree_listing() { (cd "$1" && find . ! -type d | sed 's|^\./|/|' | LC_ALL=C sort); }

# What the dev component puts in its documentation directory DOCDIR: the
# README, the pages it links to, the changelog and the examples.
library_docs() {  # library_docs DOCDIR
  local page
  for page in README.md changelog.gz docs/behaviour.md docs/benchmarks.md docs/benchmarks.png \
    docs/connect.md docs/event-loop.md docs/exceptions.md docs/library.md docs/operating.md \
    docs/service.md docs/testing.md docs/tls.md examples/CMakeLists.txt examples/*.cpp; do
    echo "$1/$page"
  done
}

step "the version: one place, and a changelog entry for it"
[[ -n "$version" ]] || fail "no version in CMakeLists.txt's project()"
grep -qx '## \[Unreleased\]' CHANGELOG.md || fail "CHANGELOG.md has no Unreleased section"
grep -qE "^## \[$version\] - [0-9]{4}-[0-9]{2}-[0-9]{2}\$" CHANGELOG.md ||
  fail "CHANGELOG.md has no section for $version"
echo "ok: version $version, in CHANGELOG.md"
# Installing and the reference need what building needs, never the tests' tools.
for target in install docs deb; do
  ! make -n "$target" | grep -q -- 'install-deps.sh --test' || fail "make $target installs the test tools"
done
echo "ok: make install, docs and deb install no test tools"

step "make install PREFIX=$stage (static library)"
make install PREFIX="$stage" INSTALL_BUILD_DIR="$work/static" CMAKE_FLAGS="${fast[*]}"
[[ ! -e build/CMakeCache.txt ]] || ! grep -q "CMAKE_INSTALL_PREFIX:PATH=$stage" build/CMakeCache.txt ||
  fail "make install reconfigured build/"
libdir=lib  # GNUInstallDirs picks a multiarch libdir for /usr only
headers=$(cd brantle/include && printf '/include/%s\n' brantle/*.hpp brantle/detail/*.hpp)
# A plain install holds no Debian file (copyright, changelog, lintian
# overrides): those are in the packages only.
expected_tree=$(LC_ALL=C sort <<EOF
/bin/listener
$headers
/share/doc/brantle/LICENSE
$(library_docs /share/doc/libbrantle-dev)
/$libdir/cmake/brantle/brantleConfig.cmake
/$libdir/cmake/brantle/brantleConfigVersion.cmake
/$libdir/cmake/brantle/brantleTargets-relwithdebinfo.cmake
/$libdir/cmake/brantle/brantleTargets.cmake
/$libdir/libbrantle.a
/$libdir/libbrantle_tls.a
/$libdir/pkgconfig/brantle-tls.pc
/$libdir/pkgconfig/brantle.pc
/lib/systemd/system/listener.service
/share/man/man1/listener.1.gz
EOF
)
[[ "$(tree_listing "$stage")" == "$expected_tree" ]] ||
  fail "installed tree differs:"$'\n'"$(diff <(echo "$expected_tree") <(tree_listing "$stage"))"
echo "ok: installed tree"
for header in brantle/include/brantle/*.hpp brantle/include/brantle/detail/*.hpp; do
  cmp "$header" "$stage/include/${header#brantle/include/}"
done
# The README's links lead to installed pages, as they do in the source tree.
docs/check-links.py "$stage/share/doc/libbrantle-dev"
# A static brantle needs liburing on every link line, which plain
# `pkg-config --libs` gives only from Requires.
[[ "$(PKG_CONFIG_PATH=$stage/$libdir/pkgconfig pkg-config --print-requires brantle)" == liburing ]] ||
  fail "the static brantle.pc does not require liburing"
echo "ok: brantle.pc requires liburing"
[[ "$(PKG_CONFIG_PATH=$stage/$libdir/pkgconfig pkg-config --print-requires brantle-tls | xargs)" == "brantle libssl >= 3.0" ]] ||
  fail "the static brantle-tls.pc does not require brantle and libssl"
echo "ok: brantle-tls.pc requires brantle and libssl"

step "the TLS component, built against the staging prefix with CMake and with pkg-config"
# A program that links brantle alone loads no OpenSSL; one that asks for the
# tls component gets it from find_package and from brantle-tls.pc.
cmake -S tests/consumers/tls -B "$work/tls-consumer" -G Ninja -DCMAKE_PREFIX_PATH="$stage" \
  -DCMAKE_CXX_FLAGS="$strict_flags" >/dev/null
cmake --build "$work/tls-consumer" -j "$jobs" >/dev/null
tls_said="tls consumer: a client context, and a handshake that timed out"
expect_output "$tls_said" "$work/tls-consumer/tls_consumer"
PKG_CONFIG_PATH=$stage/$libdir/pkgconfig make -s --no-print-directory -C tests/consumers/pkg-config \
  BUILD_DIR="$work/tls-consumer" "$work/tls-consumer/consumer" tls
expect_output "$tls_said" "$work/tls-consumer/tls_consumer"
readelf -d "$work/tls-consumer/tls_consumer" | grep -q 'NEEDED.*\[libssl\.so' || fail "the TLS consumer does not load libssl"
! readelf -d "$work/tls-consumer/consumer" | grep -q 'NEEDED.*\[lib\(ssl\|crypto\)\.so' ||
  fail "a consumer of brantle alone loads OpenSSL"
echo "ok: the TLS consumer loads libssl, the plain one does not"

step "the examples, built against the staging prefix"
scripts/ci-examples.sh "$stage"

step "make install as an ordinary user, into a prefix under the home folder"
# A throwaway user with a copy of the tree in their home, where they own
# every file: what the README says of PREFIX=$HOME/.local, done as it says,
# and the three ways of building against it. Root alone can make the user.
if ((EUID == 0)) && command -v useradd >/dev/null 2>&1 && command -v runuser >/dev/null 2>&1; then
  user=brantle-ci-$$
  useradd --create-home --shell /bin/bash "$user"
  trap 'userdel --remove "$user" >/dev/null 2>&1 || true' EXIT
  home=$(getent passwd "$user" | cut -d: -f6)
  runuser -u "$user" -- mkdir "$home/brantle"
  git ls-files -z --cached --others --exclude-standard |
    tar --null --ignore-failed-read -T - -cf - 2>/dev/null |
    runuser -u "$user" -- tar -xf - -C "$home/brantle"
  # A login shell: the user's own HOME and PATH, nothing of root's.
  runuser -l "$user" -c "set -euo pipefail
    cd ~/brantle
    make install PREFIX=\$HOME/.local JOBS=$jobs CMAKE_FLAGS='${fast[*]}' >~/install.log 2>&1
    test -x ~/.local/bin/listener && test -f ~/.local/lib/libbrantle.a
    cmake -S examples -B ~/build-examples -G Ninja -DCMAKE_PREFIX_PATH=\$HOME/.local \
      -DCMAKE_CXX_FLAGS='$strict_flags' >~/examples.log 2>&1
    cmake --build ~/build-examples -j $jobs >>~/examples.log 2>&1
    ~/build-examples/connect_by_name
    export PKG_CONFIG_PATH=\$HOME/.local/lib/pkgconfig
    g++ -o connect_by_name examples/connect_by_name.cpp \$(pkg-config --cflags --libs brantle) -Wl,--gc-sections
    ./connect_by_name
    make -s --no-print-directory -C tests/consumers/pkg-config BUILD_DIR=\$HOME
    ~/consumer" >"$work/user.out" 2>&1 ||
    fail "as the ordinary user $user:"$'\n'"$(tail -20 "$work/user.out")"
  same_lines=$(sed -E 's/(127\.0\.0\.1:)[0-9]+/\1PORT/' "$work/user.out")
  [[ "$same_lines" == $'Connected to 127.0.0.1:PORT\nConnected to 127.0.0.1:PORT\nconsumer: 5 bytes over a local pair' ]] ||
    fail "as the ordinary user $user, the consumers printed:"$'\n'"$(cat "$work/user.out")"
  echo "ok: $user installed into \$HOME/.local and built against it with CMake, pkg-config and make"
  userdel --remove "$user" >/dev/null 2>&1 || true
  trap - EXIT
else
  echo "skipped: not root, so no ordinary user to install as"
fi

step "tests/consumers/source-tree: brantle from its sources, by FetchContent and add_subdirectory"
# A release tarball of this tree, as FetchContent would download one; no
# network is asked for.
tarball=$work/brantle-$version.tar.gz
git ls-files -z --cached --others --exclude-standard |
  tar --null --ignore-failed-read --transform "s|^|brantle-$version/|" -T - -czf "$tarball" 2>/dev/null
for form in fetch-content add-subdirectory; do
  consumer=$work/consumer-$form
  case $form in
    fetch-content) source_flag=-DBRANTLE_URL=$tarball ;;
    add-subdirectory) source_flag=-DBRANTLE_SOURCE_DIR=$PWD ;;
  esac
  cmake -S tests/consumers/source-tree -B "$consumer" -G Ninja "$source_flag" \
    -DCMAKE_CXX_FLAGS="$strict_flags" >/dev/null
  cmake --build "$consumer" -j "$jobs" >/dev/null
  expect_output "consumer: 5 bytes over a local pair" "$consumer/consumer"
  # The library alone: no program, test, reference, Debian file or package
  # target, no test registered, and nothing of brantle's installed.
  intruders=$(cmake --build "$consumer" --target help |
    grep -E '^(listener|[a-z_]*_test|brantle_test_support|listener_man_page|brantle_changelog|brantle_upstream_changelog|api_docs|package)[:, ]' ||
    true)
  [[ -z "$intruders" ]] || fail "$form: brantle brought targets of its own:"$'\n'"$intruders"
  [[ "$(ctest --test-dir "$consumer" -N | tail -1)" == "Total Tests: 0" ]] || fail "$form: brantle registered tests"
  DESTDIR=$consumer/destdir cmake --install "$consumer" --prefix /opt/consumer >/dev/null
  [[ "$(tree_listing "$consumer/destdir")" == /opt/consumer/bin/consumer ]] ||
    fail "$form: the install holds more than the consumer:"$'\n'"$(tree_listing "$consumer/destdir")"
  echo "ok: $form builds the library alone and installs nothing of it"
done

step "man page"
zcat "$stage/share/man/man1/listener.1.gz" >"$work/listener.1"
docs/check-man-page.sh "$work/listener.1" listener
echo "ok: groff -man -ww -z silent, every console text shown"

step "pkg-config --define-prefix: a tree installed under another prefix than configured"
# The static tree was configured for $stage; installed elsewhere, its
# brantle.pc still names $stage, and --define-prefix puts the tree's own
# location in its place.
relocated=$work/relocated
cmake --install "$work/static" --prefix "$relocated" >/dev/null
relocated_pc_dir=$relocated/$libdir/pkgconfig
grep -qx "prefix=$stage" "$relocated_pc_dir/brantle.pc" || fail "brantle.pc does not name the configured prefix"
relocated_flags=$(PKG_CONFIG_PATH=$relocated_pc_dir pkg-config --define-prefix --cflags --libs brantle)
[[ "$relocated_flags" == *"-I$relocated/include"* && "$relocated_flags" == *"-L$relocated/$libdir"* ]] ||
  fail "pkg-config --define-prefix gives: $relocated_flags"
# shellcheck disable=SC2086 # the flags are meant to split into words
g++ -o "$work/writer-relocated" examples/writer.cpp $relocated_flags
expect_output $'Wrote 16 bytes: 127.0.0.1:1081\nOne more byte: SocketAddr.write: data overflow' \
  "$work/writer-relocated"
# The CMake package finds its files from its own location: none names a prefix.
! grep -rqF -e "$stage" -e "$relocated" "$relocated/$libdir/cmake/brantle" ||
  fail "the CMake package names an absolute prefix"
echo "ok: relocated brantle.pc and CMake package"

step "systemd unit"
unit=$stage/lib/systemd/system/listener.service
grep -qx "ExecStart=$stage/bin/listener" "$unit" || fail "ExecStart does not name $stage/bin/listener"
# Every failure ends the listener by design: back at once, never rate-limited.
for setting in Restart=always RestartSec=100ms StartLimitIntervalSec=0; do
  grep -qx "$setting" "$unit" || fail "the unit does not set $setting"
done
if command -v systemd-analyze >/dev/null 2>&1; then
  # With man installed, Documentation=man:listener(1) is checked against the staged page.
  if command -v man >/dev/null 2>&1; then man_check=(--man=yes); else man_check=(--man=no); fi
  verdict=$(MANPATH="$stage/share/man" systemd-analyze verify "${man_check[@]}" "$unit" 2>&1) ||
    fail "systemd-analyze verify: $verdict"
  [[ -z "$verdict" ]] || fail "systemd-analyze verify is not silent: $verdict"
  echo "ok: systemd-analyze verify ${man_check[*]}"
  # What is left exposed is what a TCP server on the host's network needs;
  # the unit may not give up any of what it has taken away. The threshold
  # is in tenths: 11 is the 1.1 the unit scores.
  report=$(systemd-analyze security --offline=true --no-pager "$unit" 2>&1) || true
  exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$report")
  [[ -n "$exposure" ]] || fail "systemd-analyze security gave no exposure level: $report"
  systemd-analyze security --offline=true --threshold=11 --no-pager "$unit" >/dev/null 2>&1 ||
    fail "the unit's exposure level rose to $exposure:"$'\n'"$(grep '✗' <<<"$report")"
  echo "ok: systemd-analyze security --offline=true: exposure level $exposure"
else
  echo "skipped: systemd-analyze is not installed"
fi

step "the unit's SystemCallFilter allows every system call the listener makes"
syscall_group() {  # the calls of a group such as @system-service, nested groups expanded
  local line
  systemd-analyze syscall-filter "$1" | sed '1d; s/^ *//; /^#/d; /^$/d' | while read -r line; do
    if [[ "$line" == @* ]]; then syscall_group "$line"; else echo "$line"; fi
  done
}
if command -v systemd-analyze >/dev/null 2>&1 && command -v strace >/dev/null 2>&1; then
  # shellcheck disable=SC2013 # the groups are words on one line
  allowed=$(for g in $(sed -n 's/^SystemCallFilter=\([^~].*\)/\1/p' "$unit"); do syscall_group "$g"; done | sort -u)
  # shellcheck disable=SC2013
  denied=$(for g in $(sed -n 's/^SystemCallFilter=~\(.*\)/\1/p' "$unit"); do syscall_group "$g"; done | sort -u)
  [[ -n "$allowed" ]] || fail "no allowed system calls read off $unit"
  trace=$work/listener.strace
  # Port 1081 is fixed: the listener runs in a network namespace of its own.
  # shellcheck disable=SC2016 # expanded by the inner shell
  in_private_network bash -uo pipefail -c '
    strace -f -qq -o "$1" "$2" >/dev/null 2>&1 &
    tracer=$!
    # The listener never ends by itself: stop it however this script ends.
    trap "listener=\$(pgrep -P $tracer) && kill \$listener; wait $tracer" EXIT
    for _ in $(seq 100); do grep -q "^[0-9]* *listen(" "$1" 2>/dev/null && break; sleep 0.1; done
    for peer in ::1 127.0.0.1 ::1; do
      exec 3<>"/dev/tcp/$peer/1081" || exit 1
      [[ $peer == 127.0.0.1 ]] || printf hello >&3
      exec 3>&-
    done
    for _ in $(seq 100); do (($(grep -c "recvfrom(" "$1") >= 3)) && break; sleep 0.1; done
    ' _ "$trace" "$stage/bin/listener" || true
  made=$(sed -E 's/^[0-9]+ +//' "$trace" | grep -oE '^[a-z0-9_]+\(' | tr -d '(' | sort -u)
  (($(grep -c 'recvfrom(' "$trace") >= 3)) || fail "the traced listener served no peers: $(tail -5 "$trace")"
  refused=$(comm -23 <(echo "$made") <(echo "$allowed"); comm -12 <(echo "$made") <(echo "$denied"))
  [[ -z "$refused" ]] || fail "the unit would refuse these calls of the listener: ${refused//$'\n'/ }"
  echo "ok: all $(wc -l <<<"$made") system calls the listener made are allowed"
else
  echo "skipped: systemd-analyze or strace is not installed"
fi

step "API reference: make docs, every Doxygen warning an error"
make docs DOCS_BUILD_DIR="$work/docs" CMAKE_FLAGS="-DBRANTLE_WERROR=ON"
api_html=$work/docs/docs/api/html
for page in index.html classbrantle_1_1Socket.html classbrantle_1_1SocketAddr.html; do
  [[ -f "$api_html/$page" ]] || fail "the API reference has no $page"
done
# The free functions and constants are listed on the namespace's page only.
for name in addr_info name_info connect_timeout make_error_code sock_nonblock wait_forever; do
  grep -q ">$name<" "$api_html/namespacebrantle.html" 2>/dev/null ||
    fail "the API reference does not list $name"
done
# The main page, the groups, an example and the search the front page offers.
grep -q 'Which type to hold' "$api_html/index.html" || fail "the API reference's main page has no overview"
for page in modules.html group__owning.html group__errors.html readme_example_8cpp-example.html \
  search/search.js; do
  [[ -f "$api_html/$page" ]] || fail "the API reference has no $page"
done
docs/check-api-briefs.py "$work/docs/docs/api/xml"
echo "ok: $(find "$api_html" -name '*.html' | wc -l) pages, no warning"

# check_packages BUILD_DIR LISTING_FUNCTION: cpack makes one package per
# component. Each holds exactly the files LISTING_FUNCTION names for it
# (called with the package's name), which are also exactly what `cmake
# --install --component` puts in place; lintian reports no error and no
# warning; the binaries are stripped and hardened, their debug symbols kept
# beside the packages. The whole install goes to BUILD_DIR/destdir.
check_packages() {
  local build=$1 listing=$2 deb package component root listed installed expected lint
  rm -rf "$build/destdir" "$build/components" "$build/debug" "$build"/*.deb
  DESTDIR=$build/destdir cmake --install "$build" >/dev/null
  (cd "$build" && cpack -G DEB >/dev/null)
  for deb in "$build"/*.deb; do
    package=$(dpkg-deb --field "$deb" Package)
    case $package in
      listener) component=listener ;;
      libbrantle-dev) component=dev ;;
      libbrantle0) component=runtime ;;
      libbrantle-tls0) component=tls_runtime ;;
      *) fail "unexpected package $package" ;;
    esac
    root=$build/components/$component
    DESTDIR=$root cmake --install "$build" --component "$component" >/dev/null
    listed=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | LC_ALL=C sort)
    installed=$(tree_listing "$root")
    expected=$("$listing" "$package" | LC_ALL=C sort)
    [[ "$listed" == "$expected" ]] ||
      fail "$deb holds other files than expected:"$'\n'"$(diff <(echo "$expected") <(echo "$listed"))"
    [[ "$listed" == "$installed" ]] ||
      fail "$deb differs from the install:"$'\n'"$(diff <(echo "$installed") <(echo "$listed"))"
    [[ "$(dpkg-deb --field "$deb" Version)" == "$version-1" ]] || fail "$package: version"
    for field in Description Section Priority Maintainer; do
      [[ -n "$(dpkg-deb --field "$deb" "$field")" ]] || fail "$package: no $field"
    done
    [[ -z "$(dpkg-deb --field "$deb" Homepage)" ]] || fail "$package: a Homepage nobody gave"
    [[ "$(zcat "$root/usr/share/doc/$package/changelog.Debian.gz" | head -1)" == "brantle ($version-1) "* ]] ||
      fail "$package: changelog.Debian.gz does not begin with version $version-1"
    if [[ $package == libbrantle-dev ]]; then
      # The reference, the README and its pages link only to what the
      # package holds.
      docs/check-links.py "$root/usr/share/doc/libbrantle-dev" >/dev/null ||
        fail "$package: a link leads nowhere"
    fi
    lint=$(lintian --fail-on error,warning --pedantic "$deb" 2>&1) || fail "lintian on $deb:"$'\n'"$lint"
    ! grep -qE '^[EW]:' <<<"$lint" || fail "lintian on $deb:"$'\n'"$lint"
    echo "ok: $(basename "$deb"): exactly the $(wc -l <<<"$listed") expected files, lintian clean"
    [[ -z "$lint" ]] || sed 's/^/  lintian: /' <<<"$lint"
    dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Section\|Depends\):/  \1:/p'
  done
  # Each packaged program and shared library is stripped and hardened, and
  # its debug symbols are under debug/ by build ID.
  # Outputs are read whole: grep -q would end the pipe early under pipefail.
  local elf build_id sections checked=0
  while read -r elf; do
    checked=$((checked + 1))
    [[ "$(file -b "$elf")" == ELF*", stripped" ]] || fail "$elf is not stripped"
    build_id=$(readelf -n "$elf" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')
    sections=$(readelf -SW "$build/debug/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug" 2>/dev/null)
    [[ "$sections" == *" .debug_info "* ]] || fail "no debug symbols kept for $elf"
    [[ "$(readelf -lW "$elf")" == *GNU_RELRO* ]] || fail "$elf has no RELRO"
    [[ "$(readelf -dW "$elf")" =~ FLAGS[^$'\n']*NOW ]] || fail "$elf is not bound at start-up"
    [[ "$(readelf -hW "$elf")" =~ Type:\ *DYN ]] || fail "$elf is not position-independent"
    [[ "$(nm -D "$elf")" == *__stack_chk_fail* ]] || fail "$elf has no stack protector"
  done < <(find "$build/_CPack_Packages" -type f \( -path '*/usr/bin/*' -o \( -name 'libbrantle.so.*.*.*' -o -name 'libbrantle_tls.so.*.*.*' \) \))
  ((checked)) || fail "no packaged binary found to check"
  echo "ok: $checked binaries stripped and hardened, debug symbols in $build/debug"
  grep -qx "ExecStart=/usr/bin/listener" "$build/destdir/usr/lib/systemd/system/listener.service" ||
    fail "the packaged unit does not start /usr/bin/listener"
}

# The exact contents of each package, by name.
multiarch=$(gcc -print-multiarch)
usr_docs() {  # usr_docs PACKAGE: the Debian files each package holds
  printf '/usr/share/doc/%s/%s\n' "$1" changelog.Debian.gz "$1" copyright
  echo "/usr/share/lintian/overrides/$1"
}
dev_files() {  # dev_files BUILD_DIR
  sed 's|^|/usr|' <<<"$headers"
  printf "/usr/lib/$multiarch/%s\n" cmake/brantle/brantleConfig.cmake \
    cmake/brantle/brantleConfigVersion.cmake cmake/brantle/brantleTargets-relwithdebinfo.cmake \
    cmake/brantle/brantleTargets.cmake pkgconfig/brantle.pc pkgconfig/brantle-tls.pc
  usr_docs libbrantle-dev
  library_docs /usr/share/doc/libbrantle-dev
  echo /usr/share/doc-base/libbrantle-dev
  (cd "$1/docs/api/html" && find . -type f | sed 's|^\.|/usr/share/doc/libbrantle-dev/html|')
}
listener_files() {
  printf '%s\n' /usr/bin/listener /usr/lib/systemd/system/listener.service \
    /usr/share/man/man1/listener.1.gz
  usr_docs listener
}
static_listing() {
  case $1 in
    listener) listener_files ;;
    libbrantle-dev) dev_files "$work/deb"; printf "/usr/lib/$multiarch/%s\n" libbrantle.a libbrantle_tls.a ;;
  esac
}
shared_listing() {
  case $1 in
    listener) listener_files ;;
    libbrantle-dev) dev_files "$work/deb-shared"; printf "/usr/lib/$multiarch/%s\n" libbrantle.so libbrantle_tls.so ;;
    libbrantle0)
      printf "/usr/lib/$multiarch/%s\n" libbrantle.so.0 "libbrantle.so.$version"
      usr_docs libbrantle0 ;;
    libbrantle-tls0)
      printf "/usr/lib/$multiarch/%s\n" libbrantle_tls.so.0 "libbrantle_tls.so.$version"
      usr_docs libbrantle-tls0 ;;
  esac
}

step "Debian packages, static library"
cmake -S . -B "$work/deb" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DBRANTLE_BUILD_API_DOCS=ON "${fast[@]}"
cmake --build "$work/deb" -j "$jobs"
check_packages "$work/deb" static_listing
debs=("$work/deb"/*.deb)
((${#debs[@]} == 2)) || fail "not two packages: ${debs[*]}"
dpkg-deb --field "$work/deb"/listener_*.deb Depends | grep -q 'libc6' || fail "no Depends read off the binaries"
dpkg-deb --field "$work/deb"/libbrantle-dev_*.deb Depends | grep -qw 'liburing-dev' ||
  fail "libbrantle-dev does not depend on liburing-dev"
dpkg-deb --field "$work/deb"/libbrantle-dev_*.deb Depends | grep -qw 'libssl-dev' ||
  fail "libbrantle-dev does not depend on libssl-dev"

step "Debian packages, shared library (BUILD_SHARED_LIBS=ON)"
cmake -S . -B "$work/deb-shared" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DBUILD_SHARED_LIBS=ON -DBRANTLE_BUILD_API_DOCS=ON "${fast[@]}"
cmake --build "$work/deb-shared" -j "$jobs"
check_packages "$work/deb-shared" shared_listing
debs=("$work/deb-shared"/*.deb)
((${#debs[@]} == 4)) || fail "not four packages: ${debs[*]}"
for package in listener libbrantle-dev libbrantle-tls0; do
  dpkg-deb --field "$work/deb-shared/${package}_$version-1_"*.deb Depends | grep -qF "libbrantle0 (= $version-1)" ||
    fail "$package does not depend on libbrantle0 (= $version-1)"
done
dpkg-deb --field "$work/deb-shared/libbrantle-dev_$version-1_"*.deb Depends | grep -qF "libbrantle-tls0 (= $version-1)" ||
  fail "libbrantle-dev does not depend on libbrantle-tls0 (= $version-1)"
dpkg-deb --field "$work/deb-shared"/libbrantle-tls0_*.deb Depends | grep -qw 'libssl3' ||
  fail "libbrantle-tls0's Depends were not read off the library (libssl3)"
dpkg-deb --field "$work/deb-shared"/libbrantle0_*.deb Depends | grep -q 'libstdc++6' ||
  fail "libbrantle0's Depends were not read off the library"
dpkg-deb --ctrl-tarfile "$work/deb-shared"/libbrantle0_*.deb | tar -xO ./shlibs |
  grep -qxF "libbrantle 0 libbrantle0 (= $version-1)" || fail "libbrantle0 has no shlibs entry for libbrantle.so.0"
# The loader's cache is refreshed by the trigger alone: no maintainer script.
control=$(dpkg-deb --ctrl-tarfile "$work/deb-shared"/libbrantle0_*.deb | tar -t | sed 's|^\./||' | LC_ALL=C sort | xargs)
[[ "$control" == "control md5sums shlibs triggers" ]] || fail "libbrantle0's control files: $control"
dpkg-deb --ctrl-tarfile "$work/deb-shared"/libbrantle0_*.deb | tar -xO ./triggers |
  grep -qx "activate-noawait ldconfig" || fail "libbrantle0 has no ldconfig trigger"
echo "ok: libbrantle0 has the ldconfig trigger and no maintainer script"
shared_root=$work/deb-shared/destdir
multiarch_libdir=lib/$multiarch
so_dir=$shared_root/usr/$multiarch_libdir
[[ "$(readlink "$so_dir/libbrantle.so")" == libbrantle.so.0 ]] || fail "libbrantle.so link"
[[ "$(readlink "$so_dir/libbrantle.so.0")" == "libbrantle.so.$version" ]] || fail "libbrantle.so.0 link"
readelf -d "$so_dir/libbrantle.so.$version" | grep -q 'Library soname: \[libbrantle.so.0\]' ||
  fail "SONAME is not libbrantle.so.0"
readelf -d "$shared_root/usr/bin/listener" | grep -q 'NEEDED.*\[libbrantle.so.0\]' ||
  fail "listener does not load libbrantle.so.0"
! readelf -d "$shared_root/usr/bin/listener" | grep -qE 'RPATH|RUNPATH' ||
  fail "the packaged listener carries a RUNPATH"
echo "ok: SONAME libbrantle.so.0, links, no RUNPATH under /usr"
dpkg-deb --field "$work/deb-shared"/libbrantle-dev_*.deb Depends | grep -qw 'liburing-dev' ||
  fail "the shared libbrantle-dev does not depend on liburing-dev"
# The linker keeps liburing only once the library calls it; then
# dpkg-shlibdeps must have read it off.
if readelf -d "$so_dir/libbrantle.so.$version" | grep -q 'NEEDED.*\[liburing\.so'; then
  dpkg-deb --field "$work/deb-shared"/libbrantle0_*.deb Depends | grep -qw 'liburing2' ||
    fail "libbrantle0 loads liburing but does not depend on liburing2"
  echo "ok: libbrantle0 depends on liburing2"
fi
[[ "$(PKG_CONFIG_PATH=$so_dir/pkgconfig pkg-config --print-requires-private brantle)" == liburing ]] ||
  fail "the shared brantle.pc does not name liburing in Requires.private"
cmake -S examples -B "$work/examples-shared" -G Ninja -DCMAKE_PREFIX_PATH="$shared_root/usr" \
  -DCMAKE_CXX_FLAGS="$strict_flags"
cmake --build "$work/examples-shared" -j "$jobs"
readelf -d "$work/examples-shared/writer" | grep -q 'NEEDED.*\[libbrantle.so.0\]' ||
  fail "the shared consumer does not load libbrantle.so.0"
expect_output $'Wrote 16 bytes: 127.0.0.1:1081\nOne more byte: SocketAddr.write: data overflow' \
  "$work/examples-shared/writer"

step "all ship checks passed"
