#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the chat examples against each other and fails on the first fault.

Two servers on ports the system picks, on loopback: one with a long idle
time for the fan-out, the long line, the client that never reads and the
stop; one with an idle time of 1 s for the idle client. The clients are
chat_client processes, their standard input a pipe, and raw sockets where
a test needs one to misbehave. Every wait is bounded.

    scripts/check-chat.py CHAT_SERVER CHAT_CLIENT
"""

import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

WAIT = 20.0  # seconds: the bound of every wait that proves something ends


def fail(why: str) -> None:
    print(f"check-chat: FAILED: {why}", file=sys.stderr)
    sys.exit(1)


class Collected:
    """What a file or socket gives, gathered by a thread until its end."""

    def __init__(self, read) -> None:
        self.data = bytearray()
        self.ended = threading.Event()
        self._changed = threading.Condition()
        self._thread = threading.Thread(target=self._gather, args=(read,), daemon=True)
        self._thread.start()

    def _gather(self, read) -> None:
        try:
            while chunk := read(1 << 20):
                with self._changed:
                    self.data += chunk
                    self._changed.notify_all()
        except OSError:
            pass  # a reset is an end too
        self.ended.set()
        with self._changed:
            self._changed.notify_all()

    def wait_for(self, what, seconds: float = WAIT) -> bool:
        """Whether `what(data, ended)` comes true within `seconds`."""
        deadline = time.monotonic() + seconds
        with self._changed:
            while not what(self.data, self.ended.is_set()):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._changed.wait(left)
        return True

    def lines(self) -> list[bytes]:
        return self.data.splitlines()


def has_line(line: bytes):
    return lambda data, _ended: line in data.splitlines()


def at_end(_data, ended) -> bool:
    return ended


class Server:
    def __init__(self, program: str, idle: int) -> None:
        self.process = subprocess.Popen(
            [program, "0", str(idle)], stdout=subprocess.PIPE, stderr=subprocess.PIPE
        )
        self.output = Collected(self.process.stdout.read1)
        heading = re.compile(rb"^Chatting on 127\.0\.0\.1:(\d+)$", re.M)
        if not self.output.wait_for(lambda data, ended: heading.search(data) or ended, 10):
            self.kill()
            fail("chat_server announced no port")
        found = heading.search(self.output.data)
        if not found:
            fail(f"chat_server printed: {self.output.data!r}, {self.process.stderr.read()!r}")
        self.port = int(found.group(1))

    def kill(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class RawClient:
    """A socket that reads everything it is sent into `received`, or nothing."""

    def __init__(self, port: int, reads: bool = True, receive_buffer: int = 0) -> None:
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.socket.settimeout(WAIT)
        self.socket.connect(("127.0.0.1", port))
        self.received = Collected(self.socket.recv) if reads else None

    def send(self, data: bytes) -> None:
        self.socket.sendall(data)


class ChatClient:
    def __init__(self, program: str, port: int) -> None:
        self.process = subprocess.Popen(
            [program, "localhost", str(port)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self.received = Collected(self.process.stdout.read1)

    def say(self, line: str) -> None:
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()

    def ended(self, seconds: float = WAIT) -> int | None:
        try:
            return self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            return None


def until_heard(speaker, line: bytes, listeners, what: str) -> None:
    """`speaker` says `line` every 100 ms until every listener has it: so
    each of them is a client the server fans out to."""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        speaker(line + b"\n")
        if all(listener.wait_for(has_line(line), 0.1) for listener in listeners):
            return
    fail(f"{what}: {line!r} did not reach every client")


def check_fan_out(server: Server, client: str) -> list[ChatClient]:
    a, b, c = (ChatClient(client, server.port) for _ in range(3))
    until_heard(lambda line: c.say(line.decode().rstrip()), b"ready c", [a.received, b.received], "fan-out")
    a.say("hello from a")
    for name, other in (("b", b), ("c", c)):
        if not other.received.wait_for(has_line(b"hello from a")):
            fail(f"client {name} never got the line from a: {other.received.data!r}")
    # a's standard input ends: it ends its sending side, and the server its
    # stream once what a's outbox holds is sent.
    b.say("from b after a's")
    a.process.stdin.close()
    if (status := a.ended()) != 0:
        fail(f"chat_client a ended with {status}: {a.process.stderr.read()!r}")
    if b"hello from a" in a.received.lines():
        fail("the sender got its own line back")
    print("ok: a line reaches every other client and not its sender")
    return [b, c]


def check_long_line(server: Server, others: list[ChatClient]) -> None:
    long = RawClient(server.port)
    b, c = others
    until_heard(long.send, b"ready long", [b.received, c.received], "long line")
    long.send(b"x" * 5120 + b"\n")
    if not long.received.wait_for(at_end):
        fail("a 5 KiB line did not end its sender's connection")
    if not long.received.data.startswith(b"line longer than"):
        fail(f"the long line's sender was told: {long.received.data!r}")
    b.say("after the long line")
    if not c.received.wait_for(has_line(b"after the long line")):
        fail("after a long line the other clients no longer chat")
    if any(line.startswith(b"x") for line in b.received.lines() + c.received.lines()):
        fail("a part of the long line reached the others")
    print("ok: a 5 KiB line ends its sender's connection alone")


def check_backlog(server: Server) -> None:
    stuck = RawClient(server.port, reads=False, receive_buffer=65536)
    reader = RawClient(server.port)
    sender = RawClient(server.port)
    until_heard(stuck.send, b"ready stuck", [reader.received], "backlog")
    until_heard(sender.send, b"ready sender", [reader.received], "backlog")
    # Far more than the socket buffers between the server and the stuck
    # client hold, and its outbox beside them.
    lines = [b"%06d " % i + b"y" * 993 + b"\n" for i in range(12000)]
    sender.send(b"".join(lines))
    expected = [line.rstrip(b"\n") for line in lines]
    if not reader.received.wait_for(lambda data, _: data.endswith(lines[-1])):
        fail(f"the reading client got {len(reader.received.lines())} lines, not all of the flood")
    got = [line for line in reader.received.lines() if line[:1].isdigit()]
    if got != expected:
        fail("the reading client lost or reordered lines of the flood")
    stuck.received = Collected(stuck.socket.recv)
    if not stuck.received.wait_for(at_end):
        fail("the client that never reads was not dropped")
    held = len(stuck.received.data)
    if held >= sum(map(len, lines)):
        fail("the client that never reads got every line: nothing was dropped")
    print(f"ok: a client that never reads is dropped after {held} bytes; another got all 12000 lines")
    for client in (stuck, reader, sender):
        client.socket.close()


def check_idle(server_program: str) -> None:
    server = Server(server_program, 1)
    try:
        silent = RawClient(server.port)
        if not silent.received.wait_for(at_end):
            fail("an idle client was not dropped")
        if silent.received.data != b"idle for 1 s: goodbye\n":
            fail(f"an idle client was told: {silent.received.data!r}")
    finally:
        server.process.send_signal(signal.SIGINT)
        try:
            status = server.process.wait(WAIT)
        except subprocess.TimeoutExpired:
            server.kill()
            fail("SIGINT did not end chat_server")
    if status != 0:
        fail(f"chat_server ended with {status} on SIGINT")
    print("ok: an idle client is told so and dropped; SIGINT ends the server")


def check_stop(server: Server, clients: list[ChatClient]) -> None:
    raw = RawClient(server.port)
    until_heard(raw.send, b"ready raw", [client.received for client in clients], "stop")
    server.process.send_signal(signal.SIGTERM)
    try:
        status = server.process.wait(2)
    except subprocess.TimeoutExpired:
        server.kill()
        fail("chat_server was still running 2 s after SIGTERM")
    if status != 0:
        fail(f"chat_server ended with {status} on SIGTERM: {server.process.stderr.read()!r}")
    if not raw.received.wait_for(at_end, 1):
        fail("a raw client did not see the end of its stream")
    for client in clients:
        if (ended := client.ended(WAIT)) != 0:
            fail(f"chat_client ended with {ended} after the server's stop")
    print("ok: SIGTERM ends the server with status 0 within 2 s, each client at its end")


def main(server_program: str, client_program: str) -> None:
    server = Server(server_program, 60)
    try:
        check_backlog(server)
        others = check_fan_out(server, client_program)
        check_long_line(server, others)
        check_stop(server, others)
    finally:
        server.kill()
    check_idle(server_program)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print("usage: scripts/check-chat.py CHAT_SERVER CHAT_CLIENT", file=sys.stderr)
        sys.exit(2)
    main(os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2]))
