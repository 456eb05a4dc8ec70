# SPDX-License-Identifier: MIT
"""Soak driver for the listener: many loopback connections, then checks.

Runs inside a private network namespace (scripts/soak.sh sets one up), starts
the listener, drives a fixed number of connections from a few client threads
at a time over 127.0.0.1 and ::1 with seeded random payloads, and then checks
every console line against what each client sent, the order of service, the
listener's descriptors and resident memory, and its standard output.
"""

import argparse
import collections
import errno
import os
import random
import signal
import struct
import socket
import subprocess
import sys
import tempfile
import threading
import time

PORT = 1081
RECEIVE_BUFFER = 512
MAX_PAYLOAD = 2000
ANNOUNCEMENT = b"Listening on [0000:0000:0000:0000:0000:0000:0000:0000]:1081...\n"
PEER_PREFIX = b"Accepted connection. Remote address: "
PORT_SEPARATOR = b", remote port: "
DATA_PREFIX = b"Received from client: "
DATA_SEPARATOR = b" bytes, data: "
MAPPED_LOOPBACK = "::ffff:127.0.0.1"
IPV6_LOOPBACK = "::1"
RSS_GROWTH_LIMIT_KIB = 256


class SoakFailure(Exception):
    pass


def payload_for(seed, index):
    """The payload of connection `index`, made again on demand from the seed."""
    rng = random.Random(seed * 1_000_003 + index)
    if rng.random() < 0.05:
        return b""
    length = rng.randint(1, MAX_PAYLOAD)
    data = rng.randbytes(length)
    kind = rng.randrange(3)
    if kind == 0:  # any bytes, NUL and above 127 alike
        return data
    data = bytearray(data.replace(b"\0", b"\x80"))
    if kind == 2:  # one NUL, often inside what one receive takes
        data[rng.randrange(min(length, RECEIVE_BUFFER + 8))] = 0
    return bytes(data)  # kind 1: no NUL, so the text runs to the count


def family_for(seed, index):
    return socket.AF_INET6 if random.Random(seed * 7 + index).random() < 0.5 else socket.AF_INET


class Run:
    """Shared state of the client threads; every field is set under `lock`."""

    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.next_index = 0
        self.limit = 0
        self.event = 0
        self.connect_start = [0] * args.connections
        self.eof_seen = [0] * args.connections
        self.local_port = [0] * args.connections
        self.reset_by_server = 0
        self.send_cut_short = 0
        self.errors = []

    def tick(self):
        self.event += 1
        return self.event

    def take(self):
        with self.lock:
            if self.next_index >= self.limit or self.errors:
                return None
            index = self.next_index
            self.next_index += 1
            self.connect_start[index] = self.tick()
            return index


def serve_one(run, index):
    seed = run.args.seed
    family = family_for(seed, index)
    payload = payload_for(seed, index)
    host = "::1" if family == socket.AF_INET6 else "127.0.0.1"
    with socket.socket(family, socket.SOCK_STREAM) as client:
        client.settimeout(run.args.io_timeout)
        client.connect((host, PORT))
        port = client.getsockname()[1]
        cut_short = False
        try:
            if payload:
                client.sendall(payload)
            # A FIN, never a reset: an empty payload then reads as count 0.
            client.shutdown(socket.SHUT_WR)
        except OSError as error:
            if error.errno not in (errno.EPIPE, errno.ECONNRESET, errno.ENOTCONN):
                raise
            cut_short = True  # the server took its one receive and closed
        reset = False
        # Close only after the server has: closing first with the server
        # still before its receive would reset the connection under it.
        try:
            while client.recv(4096):
                pass
        except ConnectionResetError:
            reset = True  # unread bytes at the server's close
        with run.lock:
            run.local_port[index] = port
            run.eof_seen[index] = run.tick()
            run.reset_by_server += reset
            run.send_cut_short += cut_short


def client_thread(run):
    while (index := run.take()) is not None:
        try:
            serve_one(run, index)
        except OSError as error:
            with run.lock:
                run.errors.append(f"connection {index}: {error!r}")


def drive(run, upto):
    """Serves connections up to index `upto`, `clients` at a time."""
    with run.lock:
        run.limit = upto
    threads = [threading.Thread(target=client_thread, args=(run,)) for _ in range(run.args.clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if run.errors:
        raise SoakFailure("client errors:\n  " + "\n  ".join(run.errors[:10]))


def reset_peer():
    """A peer that resets before sending: the listener's designed way out.

    Ending through its own exit rather than a signal lets leak checkers see
    a finished process. Gives the peer's local port."""
    client = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    client.connect((IPV6_LOOPBACK, PORT))
    port = client.getsockname()[1]
    client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    client.close()
    return port


def sample(pid):
    """Open descriptors and resident memory (KiB) of the process."""
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return fds, int(line.split()[1])
    raise SoakFailure("no VmRSS")


def wait_for_announcement(process, stdout_path, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise SoakFailure(f"listener exited at start-up with status {process.returncode}")
        with open(stdout_path, "rb") as out:
            if out.read().endswith(b"\n"):
                return
        time.sleep(0.05)
    raise SoakFailure("no announcement line")


def expected_record(seed, index, count):
    payload = payload_for(seed, index)
    text = payload[:count].split(b"\0", 1)[0]
    return payload, text


def check_console(run, errors, reset_port):
    """Walks standard error record by record, matching each to its client."""
    ending = (PEER_PREFIX + IPV6_LOOPBACK.encode() + PORT_SEPARATOR + str(reset_port).encode() +
              b"\nRECV: Connection reset by peer; code: 104\n")
    if not errors.endswith(ending):
        raise SoakFailure(f"standard error does not end with the reset peer: {errors[-200:]!r}")
    errors = errors[:-len(ending)]
    seed = run.args.seed
    n = run.args.connections
    pending = collections.defaultdict(collections.deque)
    for index in sorted(range(n), key=lambda i: run.connect_start[i]):
        host = IPV6_LOOPBACK if family_for(seed, index) == socket.AF_INET6 else MAPPED_LOOPBACK
        pending[(host.encode(), str(run.local_port[index]).encode())].append(index)

    pos = 0
    served = []
    latest_start = 0
    counts = collections.Counter()
    while pos < len(errors):
        where = f"record {len(served)} at byte {pos}"
        if not errors.startswith(PEER_PREFIX, pos):
            raise SoakFailure(f"{where}: no peer line: {errors[pos:pos + 80]!r}")
        line_end = errors.index(b"\n", pos)
        host, sep, port = errors[pos + len(PEER_PREFIX):line_end].partition(PORT_SEPARATOR)
        if not sep or not pending.get((host, port)):
            raise SoakFailure(f"{where}: peer line of no client: {errors[pos:line_end]!r}")
        index = pending[(host, port)].popleft()
        # Anyone who saw the server close before this client began
        # connecting must have been served before it.
        if latest_start > run.eof_seen[index]:
            raise SoakFailure(f"{where}: connection {index} served out of accept order")
        latest_start = max(latest_start, run.connect_start[index])
        pos = line_end + 1

        if not errors.startswith(DATA_PREFIX, pos):
            raise SoakFailure(f"{where}: peer line not followed by its data line")
        count_end = errors.index(DATA_SEPARATOR, pos)
        count_text = errors[pos + len(DATA_PREFIX):count_end]
        if not count_text.isdigit():
            raise SoakFailure(f"{where}: bad count {count_text!r}")
        count = int(count_text)
        payload, text = expected_record(seed, index, count)
        if count > min(len(payload), RECEIVE_BUFFER) or (payload and count == 0):
            raise SoakFailure(f"{where}: count {count} for a payload of {len(payload)} bytes")
        pos = count_end + len(DATA_SEPARATOR)
        if errors[pos:pos + len(text) + 1] != text + b"\n":
            raise SoakFailure(f"{where}: data text of connection {index} differs")
        pos += len(text) + 1
        served.append(index)
        counts["short receive" if count < min(len(payload), RECEIVE_BUFFER) else "full receive"] += 1
        counts["empty payload" if not payload else "with NUL" if b"\0" in payload[:count] else "no NUL"] += 1

    if len(served) != n:
        raise SoakFailure(f"{len(served)} records for {n} connections")
    return counts


def start_listener(args, directory):
    command = [args.listener]
    if args.valgrind:
        command = ["valgrind", "--tool=memcheck", "--leak-check=full",
                   "--errors-for-leak-kinds=definite,indirect", "--error-exitcode=99",
                   f"--log-file={directory}/valgrind.log", *command]
    stdout_path = os.path.join(directory, "stdout")
    stderr_path = os.path.join(directory, "stderr")
    with open(stdout_path, "wb") as out, open(stderr_path, "wb") as err:
        process = subprocess.Popen(command, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
    wait_for_announcement(process, stdout_path, 60 if args.valgrind else 10)
    return process, stdout_path, stderr_path


def valgrind_summary(directory):
    with open(os.path.join(directory, "valgrind.log")) as log:
        text = log.read()
    summary = [line.split("== ", 1)[-1] for line in text.splitlines()
               if "ERROR SUMMARY" in line or "definitely lost" in line or "in use at exit" in line]
    if not any("ERROR SUMMARY: 0 errors" in line for line in summary):
        raise SoakFailure("valgrind found errors:\n" + text[-4000:])
    return summary


def soak(args, directory):
    run = Run(args)
    process, stdout_path, stderr_path = start_listener(args, directory)
    started = time.monotonic()
    try:
        warm_up = min(args.warm_up, args.connections)
        drive(run, warm_up)
        if not args.valgrind:
            base_fds, base_rss = sample(process.pid)
            peak_fds, peak_rss = base_fds, base_rss
            step = max(1, (args.connections - warm_up) // 20)
            for upto in range(warm_up + step, args.connections + step, step):
                drive(run, min(upto, args.connections))
                fds, rss = sample(process.pid)
                peak_fds, peak_rss = max(peak_fds, fds), max(peak_rss, rss)
            end_fds, end_rss = sample(process.pid)
        else:
            drive(run, args.connections)
        elapsed = time.monotonic() - started
        if process.poll() is not None:
            raise SoakFailure(f"listener exited with status {process.returncode}")
        reset_port = reset_peer()
        status = process.wait(timeout=120)
        if status != 1:
            raise SoakFailure(f"listener ended with status {status} after the reset peer, not 1")
    finally:
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            process.wait(timeout=120)

    with open(stdout_path, "rb") as out:
        stdout = out.read()
    if stdout != ANNOUNCEMENT:
        raise SoakFailure(f"standard output is not the one announcement line: {stdout[:200]!r}")
    with open(stderr_path, "rb") as err:
        counts = check_console(run, err.read(), reset_port)

    print(f"soak: {args.connections} connections, {args.clients} clients at a time, seed {args.seed}, "
          f"{elapsed:.1f} s ({args.connections / elapsed:.0f} connections/s)")
    v6 = sum(family_for(args.seed, i) == socket.AF_INET6 for i in range(args.connections))
    print(f"soak: {args.connections - v6} IPv4 and {v6} IPv6 peers; every peer and data line exact, "
          f"in accept order, each pair together; standard output one announcement line")
    print("soak: then a peer that reset before sending: \"RECV: Connection reset by peer; code: 104\", "
          "status 1")
    print("soak: " + ", ".join(f"{k} {v}" for k, v in sorted(counts.items())) +
          f", server reset {run.reset_by_server}, send cut short {run.send_cut_short}")
    if args.valgrind:
        for line in valgrind_summary(directory):
            print(f"soak: valgrind {line}")
        return
    print(f"soak: after {warm_up} warm-up connections: {base_fds} fds, {base_rss} KiB RSS; "
          f"peak {peak_fds} fds, {peak_rss} KiB; end {end_fds} fds, {end_rss} KiB "
          f"(growth {end_rss - base_rss} KiB, peak growth {peak_rss - base_rss} KiB)")
    if end_fds != base_fds or peak_fds > base_fds + 1:
        raise SoakFailure("open descriptors grew")
    if peak_rss - base_rss > RSS_GROWTH_LIMIT_KIB:
        raise SoakFailure(f"resident memory grew by {peak_rss - base_rss} KiB")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("listener")
    parser.add_argument("--connections", type=int, default=100_000)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--seed", type=int, default=1081)
    parser.add_argument("--warm-up", type=int, default=2000)
    parser.add_argument("--io-timeout", type=float, default=60.0)
    parser.add_argument("--valgrind", action="store_true")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="soak-") as directory:
        try:
            soak(args, directory)
        except SoakFailure as failure:
            print(f"soak: FAILED: {failure}", file=sys.stderr)
            sys.exit(1)


if __name__ == "__main__":
    main()
