#!/usr/bin/env python3
"""End-to-end check of lumoServer.exe under wine, driven from Linux.

Starts the program in a temporary working directory with a small site, fetches
a page over 127.0.0.1:7010 (the script tag must be injected), opens the reload
WebSocket with a matching Origin, changes a file and waits for the reload
frame, checks that a stylesheet rewritten with as many bytes within one second
gets a new ETag and is not answered 304, then interrupts the program (wine turns SIGINT into the console's
Ctrl+C) and looks for the orderly shutdown lines in its log.
Usage: windows-e2e.py <lumoServer.exe> [wine]
"""
import base64
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

ADDR = ("127.0.0.1", 7010)
DEADLINE = 60.0


def wait_for(what, cond, timeout=DEADLINE):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        got = cond()
        if got:
            return got
        time.sleep(0.1)
    raise SystemExit(f"windows-e2e: timed out waiting for {what}")


def port_free():
    s = socket.socket()
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(ADDR)
        return True
    except OSError:
        return False
    finally:
        s.close()


def fetch(path):
    try:
        with urllib.request.urlopen(f"http://{ADDR[0]}:{ADDR[1]}{path}", timeout=5) as r:
            return r.read().decode()
    except OSError:
        return None


def fetch_tagged(path, etag=None):
    """(status, ETag, body) of a GET, conditional on etag when given."""
    req = urllib.request.Request(f"http://{ADDR[0]}:{ADDR[1]}{path}",
                                 headers={"If-None-Match": etag} if etag else {})
    try:
        with urllib.request.urlopen(req, timeout=5) as r:
            return r.status, r.headers["ETag"], r.read().decode()
    except urllib.error.HTTPError as e:  # 304 comes this way too
        return e.code, e.headers["ETag"], ""


def check_same_second_rewrite(site):
    """A generator rewrites a stylesheet with as many bytes within one second:
    the browser asking with the old tag must get the new copy."""
    css = os.path.join(site, "same-second.css")
    sec = 1_700_000_000 * 10**9

    def put(text, ns):
        with open(css, "w") as f:
            f.write(text)
        os.utime(css, ns=(sec + ns, sec + ns))

    put("a{color:red}", 100_000)
    status, tag, _ = fetch_tagged("/same-second.css")
    if status != 200 or not tag:
        raise SystemExit(f"windows-e2e: stylesheet answered {status}, ETag {tag!r}")
    put("b{color:red}", 200_000)
    got = fetch_tagged("/same-second.css", tag)
    if got[0] != 200 or got[2] != "b{color:red}" or got[1] == tag:
        raise SystemExit(f"windows-e2e: rewrite within one second answered {got!r} "
                         f"to If-None-Match {tag}")
    again = fetch_tagged("/same-second.css", got[1])
    if again[0] != 304 or again[1] != got[1]:
        raise SystemExit(f"windows-e2e: unchanged stylesheet answered {again!r}")
    print(f"windows-e2e: same-second rewrite gets a new ETag ({tag} then {got[1]})")


def ws_open():
    s = socket.create_connection(ADDR, timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /wsReload HTTP/1.1\r\nHost: {ADDR[0]}:{ADDR[1]}\r\n"
               "Upgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
               f"Origin: http://{ADDR[0]}:{ADDR[1]}\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            raise SystemExit("windows-e2e: WebSocket handshake closed")
        head += chunk
    if not head.startswith(b"HTTP/1.1 101"):
        raise SystemExit(f"windows-e2e: WebSocket handshake refused: {head[:80]!r}")
    return s, head.split(b"\r\n\r\n", 1)[1]


def ws_text(s, buf, timeout):
    """One unmasked text frame from the server (RFC 6455 section 5.2)."""
    s.settimeout(timeout)
    while True:
        if len(buf) >= 2:
            n = buf[1] & 0x7F
            off = 2
            if n == 126:
                n, off = int.from_bytes(buf[2:4], "big"), 4
            elif n == 127:
                n, off = int.from_bytes(buf[2:10], "big"), 10
            if len(buf) >= off + n:
                return buf[0] & 0x0F, buf[off:off + n].decode()
        chunk = s.recv(4096)
        if not chunk:
            raise SystemExit("windows-e2e: WebSocket closed before the reload frame")
        buf += chunk


def main():
    exe = os.path.abspath(sys.argv[1])
    wine = sys.argv[2] if len(sys.argv) > 2 else "wine"
    # Run in a private network namespace (scripts/private-net.sh), the port is
    # free; in the shared one a server left running would answer in our place.
    if not port_free():
        raise SystemExit("windows-e2e: 127.0.0.1:7010 is taken by another program; "
                         "run this check through scripts/private-net.sh")
    with tempfile.TemporaryDirectory(prefix="lumo-win-e2e-") as work:
        site = os.path.join(work, "output")
        os.makedirs(os.path.join(site, "app", "js"))
        with open(os.path.join(site, "index.html"), "w") as f:
            f.write("<html><body><p>hello</p></body></html>\n")
        with open(os.path.join(site, "app", "js", "jquery.wsReload.js"), "w") as f:
            f.write('var u = "ws://localhost:7010/wsReload";\n')
        out = open(os.path.join(work, "console.txt"), "w")
        child = subprocess.Popen([wine, exe, "-d"], cwd=work, stdin=subprocess.DEVNULL,
                                 stdout=out, stderr=subprocess.STDOUT)
        try:
            page = wait_for("the page", lambda: fetch("/"))
            tag = '<script src="/app/js/jquery.wsReload.js" type="text/javascript"></script>'
            if tag not in page:
                raise SystemExit(f"windows-e2e: no script tag in the page: {page!r}")
            print("windows-e2e: page served with the script tag")
            ws, buf = ws_open()
            # The watcher reports each change once; repeat the change until a
            # frame comes (the refresh loop drops requests within one second).
            end = time.monotonic() + DEADLINE
            frame = None
            while frame is None and time.monotonic() < end:
                with open(os.path.join(site, "index.html"), "a") as f:
                    f.write("<!-- edit -->\n")
                try:
                    frame = ws_text(ws, buf, 2.0)
                except socket.timeout:
                    pass
            if frame is None:
                raise SystemExit("windows-e2e: no reload frame after a change")
            if frame[0] != 1 or '"Cmd":10' not in frame[1].replace(" ", ""):
                raise SystemExit(f"windows-e2e: unexpected frame {frame!r}")
            print(f"windows-e2e: reload frame {frame[1]}")
            ws.close()
            check_same_second_rewrite(site)
            child.send_signal(signal.SIGINT)
            status = child.wait(timeout=DEADLINE)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
            out.close()
        with open(os.path.join(work, "lumoServer.log"), errors="replace") as f:
            log = f.read()
        with open(os.path.join(work, "console.txt"), errors="replace") as f:
            console = f.read()
        for line in ("Interrupt caught", "Done."):
            if line not in log:
                raise SystemExit(f"windows-e2e: no {line!r} in the log:\n{log}\n{console}")
        if status != 0:
            raise SystemExit(f"windows-e2e: exit status {status}:\n{console}")
        print("windows-e2e: interrupted; orderly shutdown logged, exit status 0")


if __name__ == "__main__":
    main()
