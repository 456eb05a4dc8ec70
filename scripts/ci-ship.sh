#!/usr/bin/env bash
# CI for what ships: installs into a staging prefix and checks the tree,
# builds the examples against it with find_package and one file with
# pkg-config, runs the examples (loopback only), checks the man page and the
# systemd unit, and builds the Debian package, static and shared, checking
# that each holds exactly the files that `cmake --install` puts in place.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh groff:groff pkg-config:pkg-config dpkg-shlibdeps:dpkg-dev \
  readelf:binutils systemd-analyze:systemd strace:strace

work="build-ship"
rm -rf "$work"
mkdir -p "$work"
work=$(realpath "$work")
stage=$work/stage
version=$(sed -n 's/^project(brantle VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
jobs=$(nproc)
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

step "make install PREFIX=$stage (static library)"
make install PREFIX="$stage" BUILD_DIR="$work/static" CMAKE_FLAGS="${fast[*]}"
libdir=lib  # GNUInstallDirs picks a multiarch libdir for /usr only
headers=$(cd brantle/include && printf '/include/%s\n' brantle/*.hpp)
expected_tree=$(LC_ALL=C sort <<EOF
/bin/listener
$headers
/$libdir/cmake/brantle/brantleConfig.cmake
/$libdir/cmake/brantle/brantleConfigVersion.cmake
/$libdir/cmake/brantle/brantleTargets-relwithdebinfo.cmake
/$libdir/cmake/brantle/brantleTargets.cmake
/$libdir/libbrantle.a
/$libdir/pkgconfig/brantle.pc
/lib/systemd/system/listener.service
/share/man/man1/listener.1
EOF
)
[[ "$(tree_listing "$stage")" == "$expected_tree" ]] ||
  fail "installed tree differs:"$'\n'"$(diff <(echo "$expected_tree") <(tree_listing "$stage"))"
echo "ok: installed tree"
for header in brantle/include/brantle/*.hpp; do
  cmp "$header" "$stage/include/brantle/${header##*/}"
done

step "the examples, built against the staging prefix"
scripts/ci-examples.sh "$stage"

step "man page"
docs/check-man-page.sh "$stage/share/man/man1/listener.1" listener
echo "ok: groff -man -ww -z silent, every console text shown"

step "systemd unit"
unit=$stage/lib/systemd/system/listener.service
grep -qx "ExecStart=$stage/bin/listener" "$unit" || fail "ExecStart does not name $stage/bin/listener"
if command -v systemd-analyze >/dev/null 2>&1; then
  # With man installed, Documentation=man:listener(1) is checked against the staged page.
  if command -v man >/dev/null 2>&1; then man_check=(--man=yes); else man_check=(--man=no); fi
  verdict=$(MANPATH="$stage/share/man" systemd-analyze verify "${man_check[@]}" "$unit" 2>&1) ||
    fail "systemd-analyze verify: $verdict"
  [[ -z "$verdict" ]] || fail "systemd-analyze verify is not silent: $verdict"
  echo "ok: systemd-analyze verify ${man_check[*]}"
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
  if ((EUID == 0)); then netns=(unshare -n); else netns=(unshare -rn); fi
  # shellcheck disable=SC2016 # expanded by the inner shell
  "${netns[@]}" bash -uo pipefail -c '
    ip link set lo up || exit 1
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

# check_package BUILD_DIR: the package holds exactly what the install puts
# under DESTDIR, and gives back that tree's listing.
check_package() {
  local build=$1 root=$1/destdir deb listed installed
  rm -rf "$root"
  DESTDIR=$root cmake --install "$build" >/dev/null
  (cd "$build" && cpack -G DEB >/dev/null)
  deb=$(echo "$build"/brantle_"$version"_*.deb)
  [[ -f "$deb" ]] || fail "cpack made no brantle_${version}_*.deb in $build"
  listed=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | LC_ALL=C sort)
  installed=$(tree_listing "$root")
  [[ "$listed" == "$installed" ]] ||
    fail "$deb differs from the install:"$'\n'"$(diff <(echo "$installed") <(echo "$listed"))"
  [[ "$(dpkg-deb --field "$deb" Package)" == brantle ]] || fail "package name"
  [[ "$(dpkg-deb --field "$deb" Version)" == "$version" ]] || fail "package version"
  dpkg-deb --field "$deb" Depends | grep -q 'libc6' || fail "no Depends read off the binaries"
  grep -qx "ExecStart=/usr/bin/listener" "$root/usr/lib/systemd/system/listener.service" ||
    fail "the packaged unit does not start /usr/bin/listener"
  echo "ok: $deb holds exactly the $(wc -l <<<"$installed") installed files"
  dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Depends\):/  \1:/p'
}

step "Debian package, static library"
cmake -S . -B "$work/deb" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr "${fast[@]}"
cmake --build "$work/deb" -j "$jobs"
check_package "$work/deb"

step "Debian package, shared library (BUILD_SHARED_LIBS=ON)"
cmake -S . -B "$work/deb-shared" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DBUILD_SHARED_LIBS=ON "${fast[@]}"
cmake --build "$work/deb-shared" -j "$jobs"
check_package "$work/deb-shared"
shared_root=$work/deb-shared/destdir
multiarch_libdir=$(cd "$shared_root/usr" && dirname "$(find . -name 'libbrantle.so.*.*.*')" | sed 's|^\./||')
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
cmake -S examples -B "$work/examples-shared" -G Ninja -DCMAKE_PREFIX_PATH="$shared_root/usr" \
  -DCMAKE_CXX_FLAGS="$strict_flags"
cmake --build "$work/examples-shared" -j "$jobs"
readelf -d "$work/examples-shared/writer" | grep -q 'NEEDED.*\[libbrantle.so.0\]' ||
  fail "the shared consumer does not load libbrantle.so.0"
expect_output $'Wrote 16 bytes: 127.0.0.1:1081\nOne more byte: SocketAddr.write: data overflow' \
  "$work/examples-shared/writer"

step "all ship checks passed"
