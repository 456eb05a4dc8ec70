#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The TLS echo benchmark, run by bench/run.sh after the chat benchmark: the
# tls_echo_server example (where it is built) on each of the event loop's
# engines (BRANTLE_ENGINE), beside a TLS floor written straight on OpenSSL
# (bench/tls_floor.cpp: level-triggered epoll, read-ahead, released
# buffers) and Asio's asio::ssl::stream with C++20 coroutines (where
# libasio-dev is installed; a comparison only). Each echo run holds N
# connections at once, each making a full handshake and then R round trips
# of 64 bytes; each handshake run has bench/tls_load make full handshakes
# (X25519, no resumption) one after another on a few threads for a few
# seconds. The server runs on a CPU of its own and the load on three others,
# in a network namespace of its own; the timed runs go in interleaved rounds.
# Server CPU per round trip is taken within each round as the difference of
# an echo run of R round trips and one of 2R, so the handshakes fall out.
# The counted figures (system calls from strace -c -f, user-space
# instructions from callgrind) are each the difference of a run of R and one
# of 2R round trips, so that start-up and the handshakes fall out. Resident
# memory per idle TLS connection is the server's VmRSS with N connections
# held open after one round trip each, less its VmRSS before they came,
# over N. A server that fails a run is reported as failed and left out of
# the rest. Prints the targets; asserts none.
#
# The certificates are a throwaway CA and a server certificate for
# localhost and 127.0.0.1, made here into OUT_DIR/tls with the openssl
# command. Every process gets OPENSSL_CONF pointing at an empty file: this
# machine's system-wide configuration puts P-384 first among the
# key-exchange groups, which makes a handshake about six times slower, and
# the benchmark measures the servers, not that choice. The library itself
# keeps honouring the system's configuration.
#
#   bench/tls.sh BUILD_BIN OUT_DIR      (TLS_QUICK=1: a short proof run;
#                                        TLS_ROUNDS=N: N timed rounds, 5 by default;
#                                        TLS_SERVER_CPUS, TLS_LOAD_CPUS: where they run)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/placement.sh
source bench/placement.sh
bin=${1:?usage: bench/tls.sh BUILD_BIN OUT_DIR}
out=${2:?usage: bench/tls.sh BUILD_BIN OUT_DIR}

if [[ ! -x $bin/bench/tls_floor || ! -x $bin/bench/tls_load ]]; then
  echo "bench: tls: no TLS tools built (OpenSSL's development files missing); left out"
  exit 0
fi
if ! command -v openssl >/dev/null; then
  echo "bench: tls: no openssl command to make the certificates with; left out"
  exit 0
fi
mkdir -p "$out"

if ((${TLS_QUICK:-0})); then
  connections=20 trips=20 traced=5 rounds=1 handshake_seconds=1 quick=1
else
  connections=200 trips=1000 traced=50 rounds=${TLS_ROUNDS:-5} handshake_seconds=3 quick=0
fi
load_threads=3

# The server on the last CPU and the load on the three below it, so that
# the run takes four CPUs at most.
cpu_count=$(nproc)
if ((cpu_count >= 5)); then
  pinning=(--server-cpus "${TLS_SERVER_CPUS:-$((cpu_count - 1))}"
    --load-cpus "${TLS_LOAD_CPUS:-$((cpu_count - 4))-$((cpu_count - 2))}")
else
  pinning=("${pin_one[@]}")
fi

tls_dir=$out/tls
rm -rf "$tls_dir"
mkdir -p "$tls_dir"
: >"$tls_dir/openssl-empty.cnf"
export OPENSSL_CONF=$tls_dir/openssl-empty.cnf
make_certificates() {  # a CA, and a server certificate it signs; the keys are thrown away with OUT_DIR
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=brantle benchmark CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
    -keyout "$tls_dir/ca.key" -out "$tls_dir/ca.crt"
  openssl req -new -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$tls_dir/server.key" -out "$tls_dir/server.csr"
  printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" "basicConstraints=CA:FALSE" \
    "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >"$tls_dir/server.ext"
  openssl x509 -req -days 2 -in "$tls_dir/server.csr" -CA "$tls_dir/ca.crt" -CAkey "$tls_dir/ca.key" \
    -CAcreateserial -extfile "$tls_dir/server.ext" -out "$tls_dir/server.crt"
}
if ! make_certificates >"$tls_dir/openssl.log" 2>&1; then
  echo "bench: tls: the certificates could not be made: $(tail -n1 "$tls_dir/openssl.log"); left out"
  exit 0
fi
keys="$tls_dir/server.crt $tls_dir/server.key"
load=("$bin/bench/tls_load" -k "$load_threads" -t 300 -c "$tls_dir/ca.crt")

# A command's leading `env NAME=VALUE...` goes before any wrapper (strace,
# valgrind), so the variables reach the server and not only the wrapper.
floor="floor"
servers=("$floor|$bin/bench/tls_floor 1081 $keys")
if [[ -x $bin/bench/tls_echo_asio ]]; then
  servers+=("asio|$bin/bench/tls_echo_asio 1081 $keys")
else
  echo "bench: tls: no Asio server built (libasio-dev missing); left out"
fi
example=
for dir in bench examples; do
  [[ -z $example && -x $bin/$dir/tls_echo_server ]] && example=$bin/$dir/tls_echo_server
done
if [[ -n $example ]]; then
  # Each engine named, as the default follows the kernel.
  servers+=("tls_echo_server|env BRANTLE_ENGINE=epoll $example 1081 $keys"
    "tls_echo_server io_uring|env BRANTLE_ENGINE=io_uring $example 1081 $keys")
else
  echo "bench: tls: no tls_echo_server built (examples/tls_echo_server.cpp missing); left out"
fi

# The server's words, with its leading `env NAME=VALUE...` (if any) in
# `environment` and the program and its arguments in `program`.
split_command() {  # split_command ENTRY
  local words
  read -ra words <<<"${1#*|}"
  environment=() program=()
  if [[ ${words[0]} == env ]]; then
    words=("${words[@]:1}")
    while ((${#words[@]})) && [[ ${words[0]} == *=* ]]; do
      environment+=("${words[0]}")
      words=("${words[@]:1}")
    done
  fi
  program=("${words[@]}")
}

measure() {  # measure ENTRY "LOAD FLAGS" [MEASURE FLAGS...] [-- WRAPPER...]
  local load_flags flags=() wrapper=() environment program
  read -ra load_flags <<<"$2"
  split_command "$1"
  shift 2
  while (($#)) && [[ $1 != -- ]]; do flags+=("$1"); shift; done
  (($#)) && shift && wrapper=("$@")
  in_private_network "$bin/bench/measure" "${pinning[@]}" "${flags[@]}" \
    --server env "${environment[@]}" "${wrapper[@]}" "${program[@]}" --load "${load[@]}" "${load_flags[@]}"
}

# Servers that failed a run, by name, with why; the later steps skip them.
declare -A failed=()
note_failure() {  # note_failure NAME STDERR_FILE MEASURE_ERROR_FILE
  local why
  why=$(grep -m1 . "$2" 2>/dev/null || grep -m1 . "$3" 2>/dev/null || echo "no message")
  failed[$1]=$why
  echo "  server \"$1\" failed: $why; left out from here on"
}

# One timed run of KIND (echo or handshake) into the runs file; false when
# the server failed it.
timed_run() {  # timed_run ROUND ENTRY KIND "LOAD FLAGS"
  local name=${2%%|*} line
  local server_err=$out/tls-${name// /_}-stderr.txt
  if line=$(measure "$2" "$4" --stderr "$server_err" 2>"$out/tls-measure-error.txt"); then
    echo "round=$1 server=\"$name\" kind=$3 $line" | tee -a "$runs" | sed 's/^/  /'
  else
    note_failure "$name" "$server_err" "$out/tls-measure-error.txt"
    echo "round=$1 server=\"$name\" kind=$3 server_failed=1" >>"$runs"
    return 1
  fi
}

runs=$out/tls-runs.txt
: >"$runs"
echo "bench: tls: $connections connections held at once, each a full handshake then $trips and" \
  "$((2 * trips)) round trips of 64 bytes; full handshakes for ${handshake_seconds} s on $load_threads threads;" \
  "$rounds rounds"
for ((round = 1; round <= rounds; round++)); do
  for ((i = 0; i < ${#servers[@]}; i++)); do
    entry=${servers[(i + round - 1) % ${#servers[@]}]}
    name=${entry%%|*}
    [[ -z ${failed[$name]+set} ]] || continue
    timed_run "$round" "$entry" echo "-n $connections -r $trips" || continue
    timed_run "$round" "$entry" echo_twice "-n $connections -r $((2 * trips))" || continue
    timed_run "$round" "$entry" handshake "-S -d $handshake_seconds" || continue
  done
done

echo "bench: tls: system calls and user-space instructions per round trip ($traced and $((2 * traced)) round trips)"
counts=$out/tls-counts.txt
: >"$counts"
span=$((connections * traced))
strace_calls() { awk '$NF == "total" { print $4 }' "$1" 2>/dev/null; }
# The counts callgrind_control dumped once the load had ended (measure
# --callgrind-dump), which every server gives, on io_uring too.
callgrind_total() { awk '/^summary:/ { print $2 }' "$1.1" 2>/dev/null; }
for entry in "${servers[@]}"; do
  name=${entry%%|*}
  [[ -z ${failed[$name]+set} ]] || continue
  base=$out/tls-${name// /_}
  rm -f "$base"-strace-* "$base"-cg-*
  for count in "$traced" "$((2 * traced))"; do
    # A run that failed leaves no file, so its figure is n/a rather than
    # the difference with a count cut short.
    measure "$entry" "-n $connections -r $count" --strace "$base-strace-$count.txt" >/dev/null 2>&1 ||
      rm -f "$base-strace-$count.txt"
    measure "$entry" "-n $connections -r $count" --callgrind-dump -- valgrind --tool=callgrind \
      --callgrind-out-file="$base-cg-$count" --log-file=/dev/null >/dev/null 2>&1 ||
      rm -f "$base-cg-$count" "$base-cg-$count".*
  done
  awk -v name="$name" -v span="$span" \
    -v s1="$(strace_calls "$base-strace-$traced.txt")" -v s2="$(strace_calls "$base-strace-$((2 * traced)).txt")" \
    -v i1="$(callgrind_total "$base-cg-$traced")" -v i2="$(callgrind_total "$base-cg-$((2 * traced))")" \
    'function per_rt(a, b, format) { return a == "" || b == "" ? "n/a" : sprintf(format, (b - a) / span) }
     BEGIN { printf "server=\"%s\" syscalls_per_rt=%s instructions_per_rt=%s\n", name,
               per_rt(s1, s2, "%.3f"), per_rt(i1, i2, "%.0f") }' |
    tee -a "$counts" | sed 's/^/  /'
done

echo "bench: tls: resident memory per idle TLS connection, $connections connections held open after one round trip each"
memory=$out/tls-memory.txt
: >"$memory"
for entry in "${servers[@]}"; do
  name=${entry%%|*}
  [[ -z ${failed[$name]+set} ]] || continue
  if line=$(measure "$entry" "-n $connections -r 1 -H" --resident 2>"$out/tls-measure-error.txt"); then
    echo "server=\"$name\" held=$connections $line" | tee -a "$memory" | sed 's/^/  /'
  else
    echo "  server \"$name\" failed to hold its connections: $(grep -m1 . "$out/tls-measure-error.txt")"
  fi
done

awk -f bench/run_fields.awk -f bench/tls_summary.awk -v counts="$counts" -v memory="$memory" \
  -v floor="$floor" -v quick="$quick" "$runs" | tee "$out/tls.md"
