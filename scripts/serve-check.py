#!/usr/bin/env python3
"""Checks a lumoServer program as a user would meet it: run on a scratch
site, it serves a page with the reload tag in it, and a write to the site
brings one reload frame on the WebSocket. Run it inside a private network
namespace (the program always listens on 127.0.0.1:7010):

    unshare -rn sh -c 'ip link set lo up && exec python3 serve-check.py PROGRAM'
"""
import base64
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

ADDR = ("127.0.0.1", 7010)
TAG = b'<script src="/app/js/jquery.wsReload.js" type="text/javascript"></script>'


def fail(msg):
    print(f"serve-check: {msg}", file=sys.stderr)
    sys.exit(1)


def connect(deadline, proc):
    while True:
        try:
            return socket.create_connection(ADDR, timeout=5)
        except OSError:
            if proc.poll() is not None:
                fail(f"the program ended with status {proc.returncode} before it listened")
            if time.monotonic() > deadline:
                fail("the program did not listen on 127.0.0.1:7010 within 15 s")
            time.sleep(0.05)


def read_until(sock, end, limit=1 << 20):
    data = b""
    while end not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
        if len(data) > limit:
            break
    return data


def get_page(deadline, proc):
    with connect(deadline, proc) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:7010\r\nConnection: close\r\n\r\n")
        data = read_until(s, b"</html>")
    head, _, body = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        fail(f"GET / answered {head[:80]!r}")
    if TAG not in body:
        fail(f"the page came without the reload tag: {body[:200]!r}")


def open_socket():
    s = socket.create_connection(ADDR, timeout=5)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /wsReload HTTP/1.1\r\nHost: 127.0.0.1:7010\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
               f"Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:7010\r\n\r\n").encode())
    head = read_until(s, b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 101"):
        fail(f"the WebSocket handshake answered {head[:80]!r}")
    return s, head.partition(b"\r\n\r\n")[2]


def read_frame(sock, pending):
    """One unmasked server frame: (opcode, payload), or None on a time-out."""
    data = pending
    try:
        while True:
            if len(data) >= 2:
                n = data[1] & 0x7F
                at = 2 + {126: 2, 127: 8}.get(n, 0)
                if len(data) >= at:
                    if n >= 126:
                        n = int.from_bytes(data[2:at], "big")
                    if len(data) >= at + n:
                        return data[0] & 0x0F, data[at:at + n]
            chunk = sock.recv(65536)
            if not chunk:
                fail("the server closed the WebSocket")
            data += chunk
    except socket.timeout:
        return None


def main():
    program = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as work:
        site = os.path.join(work, "output")
        os.makedirs(site)
        with open(os.path.join(site, "index.html"), "w") as f:
            f.write("<html><body><p>one</p></body></html>")
        # A stand-in for xdg-open, so that no real browser starts.
        bindir = os.path.join(work, "bin")
        os.makedirs(bindir)
        with open(os.path.join(bindir, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(bindir, "xdg-open"), 0o755)
        env = dict(os.environ, PATH=bindir + ":" + os.environ["PATH"])
        proc = subprocess.Popen([program], cwd=work, env=env, stdin=subprocess.DEVNULL)
        try:
            get_page(time.monotonic() + 15, proc)
            ws, pending = open_socket()
            # The watcher starts beside the listener; a write made before it
            # watches is not seen, so write again (at most five times) until
            # a frame comes.
            frame = None
            for n in range(5):
                with open(os.path.join(site, "index.html"), "w") as f:
                    f.write(f"<html><body><p>edit {n}</p></body></html>")
                ws.settimeout(3)
                frame = read_frame(ws, pending)
                if frame:
                    break
            if not frame:
                fail("no reload frame within 15 s of writing to the site")
            opcode, payload = frame
            if opcode != 1 or json.loads(payload).get("Cmd") != 10:
                fail(f"unexpected frame: opcode {opcode}, {payload!r}")
            ws.close()
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                status = proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                fail("the program did not end within 15 s of SIGTERM")
        if status != 0:
            fail(f"the program ended with status {status} after SIGTERM")
        if not os.path.isfile(os.path.join(work, "lumoServer.log")):
            fail("no lumoServer.log in the working directory")
    print("serve-check: page served, one reload frame after a write, clean stop")


if __name__ == "__main__":
    main()
