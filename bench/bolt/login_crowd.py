#!/usr/bin/env python3
"""How soon the right password logs in to velmora-graphd while a crowd takes the logins.

    bench/bolt/login_crowd.py build/bin/velmora-graphd [seconds]

Starts the graph server on a free loopback port in a temporary directory and, for each crowd in
turn (processes guessing wrong passwords; connections that send their handshake and half a
login and come again every 0.8 s), lets the crowd run for a second, then logs in with the right
password ten times, a tenth of a second apart, and prints how many got in and how long the
slowest took. Every loop ends by its count or the time given (default 20 s a crowd); nothing
leaves 127.0.0.1. Exit status 1 when a right login failed or took a second or more.
"""

import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

PASSWORD = "crowd-bench-pw"


def packstream_text(s):
    b = s.encode()
    if len(b) < 16:
        return bytes([0x80 + len(b)]) + b
    return bytes([0xD0, len(b)]) + b


def packstream_map(m):
    out = bytes([0xA0 + len(m)])
    for k, v in m.items():
        out += packstream_text(k) + packstream_text(v)
    return out


def message(tag, fields):
    body = bytes([0xB0 + len(fields), tag]) + b"".join(fields)
    return struct.pack(">H", len(body)) + body + b"\x00\x00"


HELLO = message(0x01, [packstream_map({"user_agent": "crowd-bench"})])


def logon(password):
    return message(0x6A, [packstream_map({"scheme": "basic", "principal": "neo4j", "credentials": password})])


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"\x60\x60\xb0\x17" + struct.pack(">I", 0x00000405) + b"\x00" * 12)
    if len(s.recv(4)) != 4:
        raise OSError("no handshake answer")
    return s


def read_message(s):
    """The tag of the next answer, None when the server closed the connection."""
    data = b""
    while True:
        head = s.recv(2)
        if len(head) < 2:
            return None
        size = struct.unpack(">H", head)[0]
        if size == 0:
            return data[1] if len(data) > 1 else None
        while size:
            piece = s.recv(size)
            if not piece:
                return None
            data += piece
            size -= len(piece)


def log_in(port, password):
    """True when the password logs in."""
    try:
        s = connect(port)
        with s:
            s.sendall(HELLO + logon(password))
            if read_message(s) != 0x70:
                return False
            return read_message(s) == 0x70
    except OSError:
        return False


def guesser(port):
    log_in(port, "guess")


def half_login(port):
    try:
        s = connect(port)
        with s:
            s.sendall(HELLO[: len(HELLO) // 2])
            time.sleep(0.8)
    except OSError:
        pass


def run_crowd(port, name, member, size, limit):
    done = threading.Event()
    end = time.monotonic() + limit

    def loop():
        while not done.is_set() and time.monotonic() < end:
            member(port)

    threads = [threading.Thread(target=loop, daemon=True) for _ in range(size)]
    for t in threads:
        t.start()
    time.sleep(1.0)
    took = []
    ok = 0
    for _ in range(10):
        t0 = time.monotonic()
        ok += log_in(port, PASSWORD)
        took.append(time.monotonic() - t0)
        time.sleep(0.1)
    done.set()
    for t in threads:
        t.join(timeout=15)
    print(f"{name} ({size}): {ok}/10 right logins, slowest {max(took) * 1000:.0f} ms, "
          f"median {sorted(took)[5] * 1000:.0f} ms")
    return ok == 10 and max(took) < 1.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    graphd = sys.argv[1]
    limit = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
    with tempfile.TemporaryDirectory() as data:
        port = free_port()
        env = dict(os.environ, VELMORA_GRAPHD_PASSWORD=PASSWORD)
        server = subprocess.Popen([graphd, "serve", "--data", data, "--port", str(port)], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(100):
                if log_in(port, PASSWORD):
                    break
                time.sleep(0.1)
            good = True
            for name, member, size in (("guessers", guesser, 150), ("half logins", half_login, 150),
                                       ("half logins", half_login, 300)):
                good = run_crowd(port, name, member, size, limit) and good
        finally:
            server.terminate()
            server.wait(timeout=15)
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main())
