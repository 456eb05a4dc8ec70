#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CI of the examples: builds examples/ against an installed brantle at
# PREFIX, as any other project would (find_package, strict warnings), runs
# every example and compares its output line for line; the client talks to
# PREFIX/bin/listener inside a network namespace of its own, since port 1081
# is fixed. Then the README's snippets checked against the examples they
# come from, and the pkg-config consumers.
# Traffic stays on loopback.
#   scripts/ci-examples.sh PREFIX [WORK_DIR]     (default work dir: build-ci-examples)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/netns.sh
source scripts/netns.sh

[[ $# -ge 1 ]] || { echo "usage: scripts/ci-examples.sh PREFIX [WORK_DIR]" >&2; exit 2; }
prefix=$(realpath "$1")
work=${2:-build-ci-examples}
scripts/install-deps.sh --test pkg-config:pkg-config

rm -rf "$work"
mkdir -p "$work"
work=$(realpath "$work")
examples=$work/build
version=$(sed -n 's/^project(brantle VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
strict_flags="-Wall -Wextra -Wpedantic -Werror"

step() { printf '\n== ci-examples: %s\n' "$*"; }
fail() { printf 'ci-examples: FAILED: %s\n' "$*" >&2; exit 1; }

same() {  # same WHAT EXPECTED ACTUAL
  [[ "$3" == "$2" ]] || fail "$1 printed:"$'\n'"$3"$'\n'"instead of:"$'\n'"$2"
  echo "ok: $1"
}

expect_output() {  # expect_output EXPECTED COMMAND...
  local expected=$1 actual
  shift
  actual=$("$@") || fail "$* ended with status $?"
  same "$*" "$expected" "$actual"
}

# The port of a server started in the background, once FILE holds its
# "HEADING 127.0.0.1:PORT" line (10 s at most); fails when it never does.
announced_port() {  # announced_port HEADING FILE
  local port
  for _ in $(seq 100); do
    port=$(sed -n "s/^$1 127\\.0\\.0\\.1:\\([0-9][0-9]*\\)\$/\\1/p" "$2")
    [[ -n "$port" ]] && { echo "$port"; return 0; }
    sleep 0.1
  done
  return 1
}

# Ports the system picks change from run to run; everything else must not.
any_port() { sed -E 's/(127\.0\.0\.1:|port:? )[0-9]+/\1PORT/g'; }

step "the examples and the load generator use brantle alone"
# No socket header and no raw socket call: what they need, the library has.
clients=(examples/*.cpp bench/loadgen.cpp bench/echo_load.cpp)
raw_header='#include <(sys/socket\.h|sys/un\.h|netinet/[a-z_]+\.h|arpa/inet\.h|netdb\.h)>'
# A call of the global namespace, not a member such as Stream::connect.
raw_call='(^|[^A-Za-z0-9_>])::(socket|socketpair|bind|listen|accept4?|connect|send|sendto|recv|recvfrom|shutdown|getsockname|getpeername|setsockopt|getsockopt|poll|getaddrinfo|getnameinfo|inet_pton|inet_ntop)\('
if found=$(grep -nE "$raw_header|$raw_call" "${clients[@]}"); then
  fail "raw socket code in the examples:"$'\n'"$found"
fi
echo "ok: ${#clients[@]} programs on brantle alone"
# Nor the handle layer beneath the owning one, but in the examples of the
# address sink and of the resolver, which are about that layer.
handle_use='\.get\(\)|\.view\(\)|handle\(\)|OwnedSocket|brantle::Socket\b|[^A-Za-z]Socket::|connect_timeout\(|accept_timeout\('
owning=()
for f in examples/*.cpp bench/loadgen.cpp; do
  case $f in examples/writer.cpp | examples/resolve.cpp) ;; *) owning+=("$f") ;; esac
done
if found=$(grep -nE "$handle_use" "${owning[@]}"); then
  fail "the handle layer in programs meant for the owning one:"$'\n'"$found"
fi
echo "ok: ${#owning[@]} programs on the owning layer alone"
# Connecting to a name is Stream::connect's job; only the resolve example,
# which shows the resolver itself, calls addr_info.
if found=$(grep -n 'addr_info(' examples/*.cpp | grep -v '^examples/resolve\.cpp:'); then
  fail "an example resolves by hand:"$'\n'"$found"
fi
echo "ok: no example loops over addr_info"

step "consumer project: find_package(brantle) from $prefix"
cmake -S examples -B "$examples" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$strict_flags"
cmake --build "$examples" -j "${JOBS:-$(nproc)}"

step "each example on its own"
writer_output=$'Wrote 16 bytes: 127.0.0.1:1081\nOne more byte: SocketAddr.write: data overflow'
expect_output "$writer_output" "$examples/writer"
expect_output "IPv4 127.0.0.1:1081" "$examples/resolve" 127.0.0.1 1081
expect_output "IPv6 [0000:0000:0000:0000:0000:0000:0000:0001]:443" "$examples/resolve" ::1 443
same readme_example "Received 5 bytes from 127.0.0.1:PORT" "$("$examples/readme_example" | any_port)"
expect_output $'Received 4 bytes from 127.0.0.1: ping\nReceived 4 bytes from 127.0.0.1: pong
Senders are the bound addresses: yes' "$examples/udp_exchange"
expect_output $'Child read 28 bytes: the parent opened this file\nChild exited with status 0' \
  "$examples/pass_descriptor"
# The README's snippets, each in a program of its own.
same connect_by_name "Connected to 127.0.0.1:PORT" "$("$examples/connect_by_name" | any_port)"
expect_output $'Echoed: hello 1\nEchoed: hello 2\nEchoed: hello 3\nServed 3 connections on one thread' \
  "$examples/poll_server"
same udp_timeout $'Received 4 bytes from 127.0.0.1:PORT\nThen nothing for 100 ms: DatagramSocket.recv_from: Connection timed out; code: 110' \
  "$("$examples/udp_timeout" | any_port)"
expect_output "Read 16 bytes through the passed descriptor: through the pipe" \
  "$examples/pass_descriptor_pair"
# A short directory of its own: a local socket's path has room for 107 bytes.
local_dir=$(mktemp -d)
trap 'rm -rf "$local_dir"' EXIT
expect_output "Listening on $local_dir/pair.sock"$'\nClient sent 5 bytes\nServer received 5 bytes: hello' \
  "$examples/local_pair" "$local_dir/pair.sock"
[[ ! -e "$local_dir/pair.sock" ]] || fail "local_pair left its socket file behind"
"$examples/local_pair" >/dev/null || fail "local_pair in a temporary directory of its own"
echo "ok: local_pair in a temporary directory of its own"

# accept_one on a port the system picks, reached from bash over loopback.
"$examples/accept_one" >"$work/accept_one.out" 2>&1 &
accept_pid=$!
port=$(announced_port "Listening on" "$work/accept_one.out") ||
  { kill "$accept_pid"; fail "accept_one printed: $(cat "$work/accept_one.out")"; }
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf hello >&3
exec 3>&-
wait "$accept_pid" || fail "accept_one ended with status $?: $(cat "$work/accept_one.out")"
same accept_one $'Listening on 127.0.0.1:PORT\nPeer 127.0.0.1 port PORT' \
  "$(any_port <"$work/accept_one.out")"

# An echo server started on a port the system picks: a slow reader of 4 MiB
# beside quick clients, every byte back, and the server still up.
# With THREADS, the server runs on that many loops, takes more quick
# clients, and SIGTERM, with a client still connected, must end it with
# status 0 within 10 s.
check_echo() {  # check_echo NAME [ENGINE [THREADS]]
  local name=$1 engine=${2:-} threads=${3:-} echo_pid port writer got quick=3 status=0
  # Written on the owning layer alone: not even a handle.
  if found=$(grep -nE '\.(get|handle|view)\(\)' "examples/$name.cpp"); then
    fail "$name reaches below the owning layer:"$'\n'"$found"
  fi
  [[ -z $threads ]] || quick=12
  env ${engine:+BRANTLE_ENGINE=$engine} "$examples/$name" 0 ${threads:+"$threads"} \
    >"$work/echo.out" 2>"$work/echo.err" &
  echo_pid=$!
  port=$(announced_port "Echoing on" "$work/echo.out") ||
    { kill "$echo_pid"; fail "$name printed: $(cat "$work/echo.out" "$work/echo.err")"; }
  # 4 MiB, far more than the socket buffers hold: the slow reader's echo
  # stalls while it sends, and the server must neither drop nor hoard it.
  head -c 4194304 /dev/urandom >"$work/echo.sent"
  exec 4<>"/dev/tcp/127.0.0.1/$port"
  timeout 60 cat "$work/echo.sent" >&4 &
  writer=$!
  sleep 0.5
  for i in $(seq "$quick"); do
    exec 5<>"/dev/tcp/127.0.0.1/$port"
    printf 'quick %02d' "$i" >&5
    got=$(timeout 10 head -c 8 <&5) || { kill "$echo_pid"; fail "$name: quick client $i got no echo beside the slow one"; }
    exec 5>&-
    same "$name: quick client $i" "$(printf 'quick %02d' "$i")" "$got"
  done
  timeout 60 head -c 4194304 <&4 >"$work/echo.back" || { kill "$echo_pid"; fail "$name: the slow reader's echo stopped"; }
  wait "$writer" || { kill "$echo_pid"; fail "$name: the slow reader's sending stopped"; }
  exec 4>&-
  cmp -s "$work/echo.sent" "$work/echo.back" || { kill "$echo_pid"; fail "$name: the slow reader's echo differs"; }
  echo "ok: the slow reader got its 4 MiB back from $name"
  kill -0 "$echo_pid" 2>/dev/null || fail "$name ended: $(cat "$work/echo.err")"
  if [[ -z $threads ]]; then
    kill "$echo_pid"
    wait "$echo_pid" 2>/dev/null || true
  else
    exec 5<>"/dev/tcp/127.0.0.1/$port"  # connected, idle, across the stop
    kill -TERM "$echo_pid"
    for _ in $(seq 100); do kill -0 "$echo_pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$echo_pid" 2>/dev/null && { kill -KILL "$echo_pid"; fail "$name: SIGTERM did not end it within 10 s"; }
    wait "$echo_pid" || status=$?
    exec 5>&-
    ((status == 0)) || fail "$name ended with status $status on SIGTERM: $(cat "$work/echo.err")"
    echo "ok: SIGTERM ended $name with status 0"
  fi
  echo "ok: $name${engine:+ on $engine}${threads:+ on $threads threads}"
}

step "echo_server: a slow reader beside quick clients, every byte back"
check_echo echo_server
step "echo_coroutines: the same, one coroutine per connection, on each engine"
check_echo echo_coroutines epoll
check_echo echo_coroutines io_uring
step "echo_threads: the same on 4 loops sharing the port, then a clean stop on SIGTERM, on each engine"
check_echo echo_threads epoll 4
check_echo echo_threads io_uring 4
same connect_coroutine "Connected to 127.0.0.1:PORT and got back: hello" \
  "$("$examples/connect_coroutine" | any_port)"
step "stdin_lines: standard input and output on the loop, on each engine"
for engine in epoll io_uring; do
  same "stdin_lines on $engine" $'1: one\n2: two\n3: last\n3 lines' \
    "$(printf 'one\ntwo\nlast' | BRANTLE_ENGINE=$engine "$examples/stdin_lines")"
done

step "chat_server and chat_client: fan-out, idle and long-line drops, a stuck reader, a clean stop"
# On ports the system picks, as echo_coroutines; scripts/check-chat.py
# bounds every wait.
for engine in epoll io_uring; do
  BRANTLE_ENGINE=$engine timeout 300 scripts/check-chat.py "$examples/chat_server" "$examples/chat_client" ||
    fail "the chat examples on $engine"
  echo "ok: the chat examples on $engine"
done

step "tls_client: against openssl s_server, a refused host name, and tls_echo_server on each engine"
[[ -x "$examples/tls_client" ]] || fail "tls_client was not built: the installed brantle has no tls component"
# A CA and two certificates made here and thrown away with the work
# directory: one for localhost and 127.0.0.1, one for another name alone.
tls_dir=$work/tls
mkdir -p "$tls_dir"
make_certificate() {  # make_certificate NAME SUBJECT_ALT_NAMES
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$1" \
    -keyout "$tls_dir/$1.key" -out "$tls_dir/$1.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=critical,CA:FALSE\n' "$2" >"$tls_dir/$1.ext"
  openssl x509 -req -in "$tls_dir/$1.csr" -CA "$tls_dir/ca.pem" -CAkey "$tls_dir/ca.key" \
    -CAcreateserial -days 1 -extfile "$tls_dir/$1.ext" -out "$tls_dir/$1.pem" 2>/dev/null
}
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj "/CN=brantle examples CA" -keyout "$tls_dir/ca.key" -out "$tls_dir/ca.pem" 2>/dev/null ||
  fail "openssl could not make the CA"
make_certificate localhost DNS:localhost,IP:127.0.0.1 || fail "openssl could not make localhost's certificate"
make_certificate other.test DNS:other.test || fail "openssl could not make other.test's certificate"

# An openssl s_server for one connection, on a port it picks, sending each
# line back reversed (-rev); its port once it has said "ACCEPT ...:PORT".
s_server_port() {  # s_server_port CERTIFICATE_NAME OUTPUT_FILE
  timeout 30 openssl s_server -accept 127.0.0.1:0 -naccept 1 -rev \
    -cert "$tls_dir/$1.pem" -key "$tls_dir/$1.key" </dev/null >"$2" 2>&1 &
  for _ in $(seq 100); do
    sed -n 's/^ACCEPT .*:\([0-9][0-9]*\)$/\1/p' "$2" | grep . && return 0
    sleep 0.1
  done
  return 1
}
port=$(s_server_port localhost "$work/s_server.out") || fail "s_server printed: $(cat "$work/s_server.out")"
got=$(printf 'hello\nTLS\n' | timeout 30 "$examples/tls_client" localhost "$port" "$tls_dir/ca.pem" \
  2>"$work/tls_client.err") || fail "tls_client ended with status $?: $(cat "$work/tls_client.err")"
same "tls_client's round trip through s_server -rev" $'olleh\nSLT' "$got"
# The cipher suite is whichever of TLS 1.3's the system's OpenSSL prefers.
same "tls_client's handshake lines" $'Protocol: TLSv1.3\nCipher: TLS_1.3 SUITE\nALPN: none\nPeer: CN=localhost' \
  "$(sed -E 's/^Cipher: TLS_(AES_(128|256)_GCM_SHA(256|384)|CHACHA20_POLY1305_SHA256)$/Cipher: TLS_1.3 SUITE/' "$work/tls_client.err")"
wait || true

# The certificate names other.test alone: refused, status 1, the reason in the line.
port=$(s_server_port other.test "$work/s_server.out") || fail "s_server printed: $(cat "$work/s_server.out")"
status=0
printf 'never sent\n' | timeout 30 "$examples/tls_client" localhost "$port" "$tls_dir/ca.pem" \
  >"$work/tls_client.out" 2>"$work/tls_client.err" || status=$?
[[ $status == 1 ]] || fail "tls_client with the wrong host name ended with status $status: $(cat "$work/tls_client.err")"
[[ ! -s "$work/tls_client.out" ]] || fail "tls_client printed what it should have refused: $(cat "$work/tls_client.out")"
grep -qE "^TlsStream.handshake localhost:$port: certificate verify failed: hostname mismatch" "$work/tls_client.err" ||
  fail "tls_client's refusal printed: $(cat "$work/tls_client.err")"
echo "ok: tls_client refuses a certificate for another host name: $(head -1 "$work/tls_client.err")"
wait || true

# tls_echo_server, when this tree builds it, on each engine: started as
# `tls_echo_server PORT CERTIFICATE KEY` on port 0, announcing
# "Echoing TLS on 127.0.0.1:PORT", as echo_server announces its port.
if [[ -x "$examples/tls_echo_server" ]]; then
  for engine in epoll io_uring; do
    BRANTLE_ENGINE=$engine timeout 60 "$examples/tls_echo_server" 0 "$tls_dir/localhost.pem" "$tls_dir/localhost.key" \
      >"$work/tls_echo.out" 2>"$work/tls_echo.err" &
    echo_pid=$!
    port=$(announced_port "Echoing TLS on" "$work/tls_echo.out") ||
      { kill "$echo_pid"; fail "tls_echo_server on $engine printed: $(cat "$work/tls_echo.out" "$work/tls_echo.err")"; }
    got=$(printf 'one\ntwo\n' | timeout 30 "$examples/tls_client" localhost "$port" "$tls_dir/ca.pem" 2>"$work/tls_client.err") ||
      { kill "$echo_pid"; fail "tls_client to tls_echo_server on $engine: $(cat "$work/tls_client.err")"; }
    kill "$echo_pid"
    wait "$echo_pid" 2>/dev/null || true
    same "tls_client through tls_echo_server on $engine" $'one\ntwo' "$got"
  done
else
  echo "skipped: no tls_echo_server in this tree"
fi

step "clients against the installed listener, in a network namespace of its own"
# connect_timeout runs once before the listener starts and once beside it;
# the client talks to it in between. Each command's output goes to a file
# of its own, its exit status to the file's .status.
# shellcheck disable=SC2016 # expanded by the inner shell
in_private_network bash -uo pipefail -c '
  run() { "$2" >"$out/$1.out" 2>"$out/$1.err"; echo $? >"$out/$1.status"; }
  out=$3
  run timeout-refused "$4"
  "$1" >"$out/listener.out" 2>"$out/listener.err" &
  listener=$!
  # The listener never ends by itself: stop it however this shell ends.
  trap "kill $listener; wait $listener" EXIT
  for _ in $(seq 100); do grep -q "^Listening on " "$out/listener.out" && break; sleep 0.1; done
  run client "$2"
  run timeout-connected "$4"
  # Its connection sends nothing; the listener reports it once the peer closes.
  for _ in $(seq 100); do (($(wc -l <"$out/listener.err") >= 4)) && break; sleep 0.1; done
  ' _ "$prefix/bin/listener" "$examples/client" "$work" "$examples/connect_timeout" ||
  fail "the network namespace: $(cat "$work"/*.err 2>/dev/null)"
ran() {  # ran NAME STATUS EXPECTED: the output and exit status of one run above
  [[ "$(cat "$work/$1.status")" == "$2" ]] ||
    fail "$1 ended with status $(cat "$work/$1.status"): $(cat "$work/$1.err")"
  same "$1" "$3" "$(cat "$work/$1.out")"
}
ran timeout-refused 1 "Nobody is listening on localhost port 1081"
ran timeout-connected 0 "Connected to localhost port 1081"
same listener "Listening on [0000:0000:0000:0000:0000:0000:0000:0000]:1081..." \
  "$(cat "$work/listener.out")"
# localhost is 127.0.0.1 or ::1, whichever the resolver lists first; the
# listener then sees the IPv4-mapped form or ::1.
case $(head -1 "$work/client.out") in
  "Connected to 127.0.0.1:1081") connected=127.0.0.1 peer=::ffff:127.0.0.1 ;;
  *) connected="[::1]" peer=::1 ;;
esac
ran client 0 "Connected to $connected:1081"$'\nSent 5 bytes\nReceived 0 bytes'
peer_line="Accepted connection. Remote address: $peer, remote port: PORT"
same "the listener's lines for the client and for connect_timeout" \
  "$peer_line"$'\nReceived from client: 5 bytes, data: hello\n'"$peer_line"$'\nReceived from client: 0 bytes, data: ' \
  "$(any_port <"$work/listener.err")"

step "the README's and the reference overview's snippets are the examples' code"
# Each one is a region or a run of lines of a program above, built and run
# like the rest.
scripts/check-snippets.py README.md docs/mainpage.md docs/service.md

step "pkg-config: one file, the command from the README, and tests/consumers/pkg-config"
pc_file=$(find "$prefix" -path '*/pkgconfig/brantle.pc' -print -quit)
[[ -n "$pc_file" ]] || fail "no brantle.pc under $prefix"
export PKG_CONFIG_PATH=${pc_file%/brantle.pc}
[[ "$(pkg-config --modversion brantle)" == "$version" ]] || fail "brantle.pc is not version $version"
# The README's command, with the PKG_CONFIG_PATH line beside it that a
# prefix of one's own needs (ci-ship.sh runs both as an ordinary user).
# shellcheck disable=SC2016 # the README's text, not to be expanded
readme_pkg_config='g++ -o connect_by_name examples/connect_by_name.cpp $(pkg-config --cflags --libs brantle) -Wl,--gc-sections'
grep -qxF "    $readme_pkg_config" README.md || fail "README.md no longer has: $readme_pkg_config"
# shellcheck disable=SC2016
grep -qxF '    export PKG_CONFIG_PATH=$HOME/.local/lib/pkgconfig' README.md ||
  fail "README.md has no PKG_CONFIG_PATH line"
# shellcheck disable=SC2046 # the flags are meant to split into words
g++ -o "$work/connect_by_name-pkg-config" examples/connect_by_name.cpp $(pkg-config --cflags --libs brantle) \
  -Wl,--gc-sections
same "connect_by_name, built with pkg-config" "Connected to 127.0.0.1:PORT" \
  "$("$work/connect_by_name-pkg-config" | any_port)"
# shellcheck disable=SC2046
g++ -o "$work/writer-pkg-config" examples/writer.cpp $(pkg-config --cflags --libs brantle)
expect_output "$writer_output" "$work/writer-pkg-config"
make -s --no-print-directory -C tests/consumers/pkg-config BUILD_DIR="$work"
expect_output "consumer: 5 bytes over a local pair" "$work/consumer"

step "all example checks passed"
