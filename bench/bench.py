#!/usr/bin/env python3
"""lumoServer beside nginx: throughput, latency, memory and start-up, measured
in one run. Pairs are run alternately and medians reported, since wall-clock
figures on a shared machine are noisy."""
import argparse
import base64
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

OURS_PORT = 7010
NGINX_PORT = 7011
RUNNING = []  # servers started and not yet stopped

RELOAD_SCRIPT = """(function () {
  var config = { url: "ws://127.0.0.1:7010/ws" };
  var s = new WebSocket(config.url);
  s.onmessage = function () { location.reload(); };
})();
"""


BIG_MB = 64  # big.bin, the file the download row fetches
# The wrk rows: the path fetched, the row's label and the connections.
WRK_ROWS = [("/s1k.css", "1 KB static", 32), ("/s20k.css", "20 KB static", 32),
            ("/p10k.html", "10 KB page", 32), ("/p100k.html", "100 KB page", 32),
            # One connection: each answer waits for the last, as in a tab.
            ("/p100k.html", "100 KB page, 1 connection", 1)]


def page(size):
    head = "<!DOCTYPE html>\n<html><head><title>bench</title></head><body>\n"
    tail = "</body>\n</html>\n"
    filler = "<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit.</p>\n"
    body = (filler * (size // len(filler) + 1))[: size - len(head) - len(tail)]
    return head + body + tail


def make_site(root):
    os.makedirs(os.path.join(root, "app/js"))
    with open(os.path.join(root, "app/js/jquery.wsReload.js"), "w") as f:
        f.write(RELOAD_SCRIPT)
    with open(os.path.join(root, "s1k.css"), "w") as f:
        f.write(("a{color:red}\n" * 100)[:1024])
    with open(os.path.join(root, "s20k.css"), "w") as f:
        f.write(("b{color:blue}\n" * 1600)[:20480])
    with open(os.path.join(root, "p10k.html"), "w") as f:
        f.write(page(10240))
    with open(os.path.join(root, "p100k.html"), "w") as f:
        f.write(page(102400))
    with open(os.path.join(root, "index.html"), "w") as f:
        f.write(page(2048))
    with open(os.path.join(root, "big.bin"), "wb") as f:
        chunk = os.urandom(1 << 20)
        for _ in range(BIG_MB):
            f.write(chunk)


def make_tree(root, dirs=2000, files=10):
    os.makedirs(root)
    with open(os.path.join(root, "index.html"), "w") as f:
        f.write(page(1024))
    for d in range(dirs):
        p = os.path.join(root, "d%02d" % (d // 100), "e%04d" % d)
        os.makedirs(p, exist_ok=True)
        for i in range(files):
            with open(os.path.join(p, "f%d.txt" % i), "w") as f:
                f.write("x")


def nginx_conf(tmp, site):
    conf = os.path.join(tmp, "nginx-%d.conf" % abs(hash(site)))
    with open(conf, "w") as f:
        f.write(f"""worker_processes 1;
daemon off;
pid {tmp}/nginx-{abs(hash(site))}.pid;
error_log stderr;
events {{ worker_connections 4096; }}
http {{
  include /etc/nginx/mime.types;
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path {tmp}/nginx-body;
  proxy_temp_path {tmp}/nginx-proxy;
  fastcgi_temp_path {tmp}/nginx-fastcgi;
  uwsgi_temp_path {tmp}/nginx-uwsgi;
  scgi_temp_path {tmp}/nginx-scgi;
  server {{
    listen 127.0.0.1:{NGINX_PORT};
    root {site};
    add_header Cache-Control "no-cache, must-revalidate";
  }}
}}
""")
    return conf


class Server:
    def __init__(self, kind, binary, tmp, site):
        self.kind, self.binary, self.tmp, self.site = kind, binary, tmp, site
        self.proc = None

    @property
    def port(self):
        return OURS_PORT if self.kind == "ours" else NGINX_PORT

    def start(self):
        devnull = subprocess.DEVNULL
        self.errlog = os.path.join(self.tmp, f"{self.kind}-stderr.log")
        err = open(self.errlog, "w")
        if self.kind == "ours":
            env = dict(os.environ, PATH=os.path.join(self.tmp, "bin") + ":" + os.environ["PATH"])
            cwd = os.path.dirname(self.site)
            self.proc = subprocess.Popen([self.binary, "-e", os.path.basename(self.site)], cwd=cwd,
                                         env=env, stdout=devnull, stderr=err)
        else:
            self.proc = subprocess.Popen(["nginx", "-c", nginx_conf(self.tmp, self.site)],
                                         stdout=devnull, stderr=err)
        err.close()
        self.started = time.monotonic()
        RUNNING.append(self)

    def wait_ready(self, path="/index.html", limit=30):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            # Something else on the port (a test run, say) must not pass for us.
            if self.proc.poll() is not None:
                with open(self.errlog) as f:
                    raise RuntimeError(f"{self.kind} exited: {f.read()[-2000:]}")
            if http_status(self.port, path) == 200:
                took = time.monotonic() - self.started
                if not self.owns_port():
                    raise RuntimeError(f"another program answers on port {self.port}")
                return took
            time.sleep(0.001)
        raise RuntimeError(f"{self.kind} did not answer 200 on {path}")

    def launch(self, tries=30):
        """Starts and waits for the first 200; a port held for a moment by
        another program (a test run on the same machine) is tried again."""
        for attempt in range(tries):
            self.start()
            try:
                return self.wait_ready()
            except RuntimeError:
                self.stop()
                if attempt == tries - 1:
                    raise
                time.sleep(2)

    def stop(self):
        if self.proc:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None
            RUNNING.remove(self)
            time.sleep(0.2)

    def pids(self):
        """The server's processes (nginx: master and worker)."""
        pids = [self.proc.pid]
        try:
            out = subprocess.run(["pgrep", "-P", str(self.proc.pid)], capture_output=True, text=True)
            pids += [int(p) for p in out.stdout.split()]
        except OSError:
            pass
        return pids

    def owns_port(self):
        """True when the listening socket on our port is one of our processes'."""
        want = "0100007F:%04X" % self.port
        inodes = set()
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                cols = line.split()
                if cols[1] == want and cols[3] == "0A":  # 0A: LISTEN
                    inodes.add(f"socket:[{cols[9]}]")
        for pid in self.pids():
            try:
                for fd in os.listdir(f"/proc/{pid}/fd"):
                    try:
                        if os.readlink(f"/proc/{pid}/fd/{fd}") in inodes:
                            return True
                    except OSError:
                        pass
            except OSError:
                pass
        return False

    def rss_kb(self, pids=None):
        total = 0
        for pid in pids or self.pids():
            try:
                with open(f"/proc/{pid}/status") as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            total += int(line.split()[1])
            except OSError:
                pass
        return total

    def cpu_s(self):
        tick = os.sysconf("SC_CLK_TCK")
        total = 0
        for pid in self.pids():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                total += (int(fields[11]) + int(fields[12])) / tick
            except OSError:
                pass
        return total


def http_status(port, path):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
            data = s.recv(64)
            return int(data.split()[1]) if data.startswith(b"HTTP/1.") else 0
    except OSError:
        return 0


def wrk(port, path, seconds, conns=32):
    """req/s, p50 and p99 ms, the requests done and the CPU seconds wrk used."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    run = subprocess.run(["wrk", "-t1", f"-c{conns}", f"-d{seconds}s", "--latency",
                          f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    wrk_cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
    out = run.stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    done = re.search(r"(\d+) requests in", out)
    if not m or not done:
        raise RuntimeError(f"wrk failed on {path}: {out}{run.stderr}")
    rps = float(m.group(1))

    def lat(p):
        m = re.search(rf"^\s+{p}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
        v, unit = float(m.group(1)), m.group(2)
        return v / 1000 if unit == "us" else v * 1000 if unit == "s" else v

    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        raise RuntimeError(f"wrk saw errors on {path}: {out}")
    return rps, lat(50), lat(99), int(done.group(1)), wrk_cpu


def big_download(server, times=8):
    """MB/s over `times` downloads of the 64 MB file on one connection, and the
    server's RSS growth meanwhile. One download lasts some 25-50 ms, short
    enough for one placement of the client by the scheduler to decide it."""
    pids = server.pids()  # once: a pgrep every few ms would load the machine being measured
    base = server.rss_kb(pids)
    peak = [base]
    url = f"http://127.0.0.1:{server.port}/big.bin"
    proc = subprocess.Popen(["curl", "-s", "-w", "%{size_download} %{time_total}\\n"]
                            + ["-o", "/dev/null", url] * times, stdout=subprocess.PIPE, text=True)
    while proc.poll() is None:
        peak.append(server.rss_kb(pids))
        time.sleep(0.005)
    done = [line.split() for line in proc.stdout.read().splitlines() if line.strip()]
    size = sum(float(d[0]) for d in done)
    seconds = sum(float(d[1]) for d in done)
    if len(done) != times or size != times * BIG_MB * 1024 * 1024:
        raise RuntimeError(f"download of big.bin failed: {done}")
    return size / seconds / 1e6, (max(peak) - base) / 1024


def ws_connect(port, target="/wsReload"):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
               f"Origin: http://127.0.0.1:{port}\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            raise RuntimeError("handshake failed")
        head += chunk
    if b" 101 " not in head.split(b"\r\n")[0]:
        raise RuntimeError("handshake refused: " + head.decode(errors="replace"))
    return s


def ws_read_frame(s, limit):
    s.settimeout(limit)
    hdr = s.recv(2)
    n = hdr[1] & 0x7F
    if n == 126:
        n = int.from_bytes(s.recv(2), "big")
    payload = b""
    while len(payload) < n:
        payload += s.recv(n - len(payload))
    return hdr[0] & 0x0F, payload


def ws_latency(site, writes=20):
    samples = []
    target = os.path.join(site, "p10k.html")
    for i in range(writes):
        s = ws_connect(OURS_PORT)
        now = time.time()
        time.sleep(1.1 - (now - int(now)))  # early in a fresh wall-clock second
        t0 = time.monotonic()
        with open(target, "a") as f:
            f.write(f"<!-- {i} -->\n")
        op, payload = ws_read_frame(s, 5)
        samples.append((time.monotonic() - t0) * 1000)
        if op != 1 or len(payload) != 31:
            raise RuntimeError(f"unexpected frame {op} {payload!r}")
        # One frame per save: nothing more may come for this write.
        try:
            ws_read_frame(s, 0.3)
            raise RuntimeError("a second frame for one save")
        except socket.timeout:
            pass
        s.close()
    return statistics.median(samples), max(samples)


def fresh_second():
    """Sleeps to early in a new wall-clock second: at most one message goes
    out a second, and a figure must not include that wait."""
    now = time.time()
    time.sleep(1.05 - (now - int(now)))


def frame_after(s, action, want=None, limit=10):
    """ms from just before action() to the first frame (naming want, when
    given: other frames are skipped)."""
    t0 = time.monotonic()
    action()
    end = t0 + limit
    while True:
        op, payload = ws_read_frame(s, max(0.01, end - time.monotonic()))
        if want is None or want in payload.decode(errors="replace"):
            return (time.monotonic() - t0) * 1000


def write_file(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def reload_rows(args, tmp, add, rounds=5):
    """How soon each kind of change reaches a page on a raw WebSocket, alone
    and while other files change."""
    site = os.path.join(tmp, "rsite")
    write_file(os.path.join(site, "index.html"), "<body>home</body>")
    for i in range(rounds * 2):
        write_file(os.path.join(site, "img", f"i{i}.png"), "png")
    srv = Server("ours", args.binary, tmp, site)
    srv.launch()
    try:
        time.sleep(1)
        plain = ws_connect(OURS_PORT)
        p = lambda *a: os.path.join(site, *a)  # noqa: E731
        n = iter(range(10 ** 6))
        gone = iter(range(rounds))
        kinds = {
            "chmod": lambda: os.chmod(p("index.html"), 0o600 + next(n) % 2 * 0o44),
            "touch": lambda: os.utime(p("index.html")),
            "mkdir": lambda: os.mkdir(p(f"d{next(n)}")),
            "empty new file": lambda: open(p(f"e{next(n)}.txt"), "w").close(),
            "delete": lambda: os.remove(p("img", f"i{next(gone)}.png")),
        }
        for name, act in kinds.items():
            for _ in range(rounds):
                fresh_second()
                add(f"{name} -> message, ms", "ours", frame_after(plain, act))
        plain.close()

        files = ws_connect(OURS_PORT, "/wsReload?accept=files")

        def edit(i):
            return lambda: write_file(p("index.html"), f"<body>{i}</body>")

        # A log appended every 5 ms all along, and a 1 GB copy: page edits
        # meanwhile.
        stop = []

        def log_writer():
            with open(p("app.log"), "a") as f:
                while not stop:
                    f.write("line\n")
                    f.flush()
                    time.sleep(0.005)

        def copier():
            block = b"v" * (1 << 20)
            with open(p("media.bin"), "wb") as f:
                for _ in range(1024):
                    if stop:
                        return
                    f.write(block)

        for label, work in (("a log written every 5 ms", log_writer), ("a 1 GB copy", copier)):
            stop.clear()
            th = threading.Thread(target=work)
            th.start()
            time.sleep(0.6)
            for i in range(rounds):
                fresh_second()
                add(f"page edit while {label} -> message, ms", "ours",
                    frame_after(files, edit(f"{label}{i}"), "/index.html"))
            stop.append(True)
            th.join()
            time.sleep(1.5)
        # A deletion, then edits every 2 s.
        os.remove(p("img", f"i{rounds * 2 - 1}.png"))
        for i in range(rounds):
            time.sleep(2)
            add("edit after a deletion -> message, ms", "ours",
                frame_after(files, edit(f"after{i}"), "/index.html"))
        files.close()
    finally:
        srv.stop()

    # The first build after start: every file written again, one page
    # changed; frames that come within 2 s.
    build = os.path.join(tmp, "bsite")
    write_file(os.path.join(build, "index.html"), "<body>home</body>")
    for i in range(200):
        write_file(os.path.join(build, f"p{i}.html"), f"<body>{i}</body>")
    for r in range(rounds):
        srv = Server("ours", args.binary, tmp, build)
        srv.launch()
        time.sleep(1)
        s = ws_connect(OURS_PORT)
        fresh_second()
        for i in range(200):
            write_file(os.path.join(build, f"p{i}.html"), f"<body>{i}{'x' if i == 7 else ''}</body>")
        frames = 0
        try:
            while True:
                ws_read_frame(s, 2)
                frames += 1
        except socket.timeout:
            pass
        s.close()
        srv.stop()
        add("first build after start (200 pages, 1 changed), messages", "ours", frames)
        write_file(os.path.join(build, "p7.html"), "<body>7</body>")


def frames_until(s, want, limit=15):
    """Frames' texts until one holds want (all of them, that one last)."""
    out = []
    end = time.monotonic() + limit
    while True:
        op, payload = ws_read_frame(s, max(0.01, end - time.monotonic()))
        out.append(payload.decode(errors="replace"))
        if want in out[-1]:
            return out


def write_burst(root, n, size=200):
    """n new files in 100 folders, as a generator's first build or an
    unpacked archive writes them; the time of the last write."""
    body = "x" * size
    for i in range(n):
        d = os.path.join(root, f"d{i % 100}")
        if i < 100:
            os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"f{i}.html"), "w") as f:
            f.write(body)
    return time.monotonic()


def tracker_rows(args, tmp, add, rounds=5):
    """What the change tracker costs and what it never loses: deletions of
    files the start left unread, write-backs after the root was replaced,
    deletions by hand while an editor saves, bursts of new files, a large
    rebuild that rewrites most files as they were."""
    site = os.path.join(tmp, "tsite")
    p = lambda *a: os.path.join(site, *a)  # noqa: E731
    write_file(p("index.html"), "<body>home</body>")
    os.makedirs(p("media"))
    for r in range(rounds):
        with open(p("media", f"v{r}.bin"), "wb") as f:
            f.truncate(100 << 20)  # 100 MB, over what the start reads
        write_file(p("img", f"a{r}.png"), "png")
        write_file(p("img", f"b{r}.png"), "png")
        write_file(p("img", f"c{r}.png"), "png")
        write_file(p("img", f"d{r}.png"), "png")
    write_file(p("p10k.html"), page(10 * 1024))
    srv = Server("ours", args.binary, tmp, site)
    srv.launch()
    try:
        time.sleep(1.5)  # the start's reading done
        med, worst = ws_latency(site)
        add("write -> reload frame, median of 20, ms", "ours", med)
        add("write -> reload frame, max of 20, ms", "ours", worst)
        files = ws_connect(OURS_PORT, "/wsReload?accept=files")
        for r in range(rounds):
            fresh_second()
            add("deleted 100 MB file present at start -> message, ms", "ours",
                frame_after(files, lambda: os.remove(p("media", f"v{r}.bin")), f"/media/v{r}.bin"))
        for r in range(rounds):
            fresh_second()
            add("two files deleted by hand -> message, ms", "ours",
                frame_after(files, lambda: (os.remove(p("img", f"a{r}.png")),
                                            os.remove(p("img", f"b{r}.png"))), f"/img/b{r}.png"))
        # An editor saving another file every 50 ms (Vim's probe 4913 made and
        # removed, then the file): nothing in the site is ever quiet.
        stop = []

        def saver():
            i = 0
            while not stop:
                open(p("4913"), "w").close()
                os.remove(p("4913"))
                write_file(p("notes.html"), f"<body>{i}</body>")
                i += 1
                time.sleep(0.05)

        th = threading.Thread(target=saver)
        th.start()
        time.sleep(0.5)
        for r in range(rounds):
            fresh_second()
            add("two files deleted while an editor saves every 50 ms -> message, ms", "ours",
                frame_after(files, lambda: (os.remove(p("img", f"c{r}.png")),
                                            os.remove(p("img", f"d{r}.png"))), f"/img/d{r}.png"))
        stop.append(True)
        th.join()
        time.sleep(1.5)
        # A tab that missed two messages: a stylesheet, then another page.
        for r in range(rounds):
            loaded = int(time.time() * 1000) - 1
            fresh_second()
            frame_after(files, lambda: write_file(p("css", "site.css"), f"a{{x:{r}}}"), "/css/site.css")
            fresh_second()
            frame_after(files, lambda: write_file(p("other.html"), f"<body>{r}</body>"), "/other.html")
            late = ws_connect(OURS_PORT, f"/wsReload?accept=stylesheets,files&loaded={loaded}")
            text = ws_read_frame(late, 5)[1].decode()
            late.close()
            add("tab joining after two messages: told both (1 yes)", "ours",
                1 if "/css/site.css" in text and "/other.html" in text else 0)
        files.close()
    finally:
        srv.stop()

    # The root replaced, then a page written back with the old root's bytes.
    for r in range(rounds):
        base = os.path.join(tmp, f"swap{r}")
        out = os.path.join(base, "output")
        write_file(os.path.join(out, "index.html"), "<body>old</body>")
        write_file(os.path.join(base, "new", "index.html"), "<body>new</body>")
        srv = Server("ours", args.binary, tmp, out)
        srv.launch()
        try:
            time.sleep(1.5)
            s = ws_connect(OURS_PORT, "/wsReload?accept=files")
            fresh_second()
            os.rename(out, os.path.join(base, "old"))
            os.rename(os.path.join(base, "new"), out)
            ws_read_frame(s, 10)  # the replacement's message
            fresh_second()
            add("write-back after the root was replaced -> message, ms", "ours",
                frame_after(s, lambda: write_file(os.path.join(out, "index.html"),
                                                  "<body>old</body>"), "index.html"))
            s.close()
        finally:
            srv.stop()

    # Bursts of new files: last write -> message.
    for n in (1000, 8000, 32000):
        for r in range(3 if n > 8000 else rounds):
            bsite = os.path.join(tmp, f"burst{n}-{r}")
            write_file(os.path.join(bsite, "index.html"), "<body>home</body>")
            srv = Server("ours", args.binary, tmp, bsite)
            srv.launch()
            try:
                time.sleep(1)
                s = ws_connect(OURS_PORT)
                fresh_second()
                last = write_burst(bsite, n)
                ws_read_frame(s, 30)
                add(f"last write -> message, {n:,} new files, ms", "ours",
                    (time.monotonic() - last) * 1000)
                s.close()
            finally:
                srv.stop()
            shutil.rmtree(bsite, ignore_errors=True)

    # A large rebuild: 2,004 files, 180 MB, every one rewritten, one page changed.
    big = os.path.join(tmp, "bigsite")
    write_file(os.path.join(big, "index.html"), "<body>home</body>")
    blob = os.urandom(90_000)
    names = [os.path.join(big, f"s{i // 100}", f"p{i}.html") for i in range(2004)]
    for i, n in enumerate(names):
        os.makedirs(os.path.dirname(n), exist_ok=True)
        with open(n, "wb") as f:
            f.write(blob[i % 997:] + blob[:i % 997])
    srv = Server("ours", args.binary, tmp, big)
    srv.launch()
    try:
        time.sleep(3)  # the start's reading of 180 MB done
        s = ws_connect(OURS_PORT, "/wsReload?accept=files")
        for r in range(rounds):
            fresh_second()
            for i, n in enumerate(names):
                data = blob[i % 997:] + blob[:i % 997]
                if i == 7:
                    data = data[:-8] + f"{r:08d}".encode()
                with open(n, "wb") as f:
                    f.write(data)
            last = time.monotonic()
            frames_until(s, "/s0/p7.html", 30)
            add("last write -> message, rebuild of 2,004 files / 180 MB, 1 changed, ms", "ours",
                (time.monotonic() - last) * 1000)
        s.close()
    finally:
        srv.stop()


class Inbox:
    """Every text frame of one raw WebSocket, stamped (monotonic) by a reader
    thread as it comes, so that a row can count what came in a window."""

    def __init__(self, target="/wsReload?accept=files"):
        self.s = ws_connect(OURS_PORT, target)
        self.s.settimeout(None)
        self.buf = b""
        self.got = []  # (monotonic time, text)
        threading.Thread(target=self._read, daemon=True).start()

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk

    def _read(self):
        try:
            while True:
                self._need(2)
                n, at = self.buf[1] & 0x7F, 2
                if n == 126:
                    self._need(4)
                    n, at = int.from_bytes(self.buf[2:4], "big"), 4
                elif n == 127:
                    self._need(10)
                    n, at = int.from_bytes(self.buf[2:10], "big"), 10
                self._need(at + n)
                op, payload, self.buf = self.buf[0] & 0x0F, self.buf[at:at + n], self.buf[at + n:]
                if op == 1:
                    self.got.append((time.monotonic(), payload.decode(errors="replace")))
        except (EOFError, OSError):
            pass

    def naming(self, name, t0, t1=float("inf")):
        """Times of the messages in [t0, t1) that reload a page showing name
        (a message naming no file reloads every page)."""
        return [t for t, m in list(self.got)
                if t0 <= t < t1 and (name in m or '"Type":"files"' not in m)]

    def close(self):
        self.s.close()


def at(t):
    """Sleeps until monotonic time t."""
    time.sleep(max(0.0, t - time.monotonic()))


def unfinished_rows(args, tmp, add, rounds=5):
    """Work that is not finished yet must not reach a page: a page saved in
    two halves, a slow page beside an edit, a long clean written back later,
    an edit beside a log left open, careful saves beside a disk writer."""
    site = os.path.join(tmp, "usite")
    p = lambda *a: os.path.join(site, *a)  # noqa: E731
    write_file(p("index.html"), "<body>home</body>")
    for i in range(600):
        write_file(p("docs", f"p{i}.html"), f"<body>doc {i}</body>")
    srv = Server("ours", args.binary, tmp, site)
    srv.launch()
    box = None
    try:
        time.sleep(1.5)  # the start's reading done
        os.sync()
        box = Inbox()
        half = page(20 * 1024)
        # Open, half, fsync, 60 ms, the rest, close: one message, after the close.
        for r in range(rounds):
            fresh_second()
            text = half.replace("bench", f"halves {r}", 1)
            t0 = time.monotonic()
            with open(p("half.html"), "w") as f:
                f.write(text[:len(text) // 2])
                f.flush()
                os.fsync(f.fileno())
                time.sleep(0.06)
                f.write(text[len(text) // 2:])
            closed = time.monotonic()
            time.sleep(2.5)
            got = box.naming("/half.html", t0)
            add("page saved in two halves 60 ms apart: messages naming it", "ours", len(got))
            add("page saved in two halves 60 ms apart: messages before its close", "ours",
                sum(1 for t in got if t < closed))
            after = [t for t in got if t >= closed]
            if after:
                add("page saved in two halves 60 ms apart: close -> message, ms", "ours",
                    (after[0] - closed) * 1000)

        # 4 MB in 64 KB pieces every 30 ms (some 1.9 s), closing early in a
        # wall-clock second; another page edited early in the second before.
        piece = b"<p>" + b"s" * (64 * 1024 - 8) + b"</p>\n"
        for r in range(rounds):
            fresh_second()
            start = time.monotonic() + 0.1
            done = []

            def slow():
                with open(p("slow.html"), "wb") as f:
                    for k in range(64):
                        at(start + k * 0.03)
                        # Other bytes each round: the same ones would be no change.
                        f.write(piece if k else piece.replace(b"s", b"%d" % r, 1))
                        f.flush()
                done.append(time.monotonic())

            th = threading.Thread(target=slow)
            th.start()
            fresh_second()
            t_edit = time.monotonic()
            write_file(p("index.html"), f"<body>edit {r}</body>")
            th.join()
            closed = done[0]
            time.sleep(2)
            add("4 MB page written over 2 s: times named before its close", "ours",
                len(box.naming("/slow.html", start, closed)))
            after = box.naming("/slow.html", closed)
            if after:
                add("4 MB page written over 2 s: close -> message, ms", "ours",
                    (after[0] - closed) * 1000)
            edit = box.naming("/index.html", t_edit)
            if edit:
                add("page edited meanwhile: write -> message, ms", "ours",
                    (edit[0] - t_edit) * 1000)

        # 600 files of a folder deleted one by one over 0.7 s, then the
        # folder; all written back 1.5 s later, one of them changed.
        for r in range(rounds):
            fresh_second()
            t0 = time.monotonic()
            gone = []
            for i in range(600):
                at(t0 + i * 0.7 / 600)
                os.remove(p("docs", f"p{i}.html"))
                gone.append(time.monotonic())
            os.rmdir(p("docs"))
            gone.append(time.monotonic())
            time.sleep(1.5)
            for i in range(600):
                write_file(p("docs", f"p{i}.html"),
                           f"<body>doc {i}{f' round {r}' if i == 0 else ''}</body>")
            back = time.monotonic()
            time.sleep(5.5)  # past the longest a set waits for its files
            got = box.naming("", t0)  # every message
            add("clean of 600 files, written back 1.5 s later: messages before the write-back ends",
                "ours", sum(1 for t in got if t < back))
            after = [t for t in got if t >= back]
            if after:
                add("clean of 600 files: last write-back -> message, ms", "ours",
                    (after[0] - back) * 1000)
            add("clean of 600 files: messages", "ours", len(got))
            # Over 100 ms between two deletions (this process not scheduled)
            # is two cleans, not one.
            add("clean of 600 files: longest pause between two deletions, ms", "ours",
                max(b - a for a, b in zip(gone, gone[1:])) * 1000)

        # A log inside the site opened, a line written, kept open; a page
        # edited 50 ms later.
        for r in range(rounds):
            fresh_second()
            log = open(p("app.log"), "a")
            log.write(f"line {r}\n")
            log.flush()
            time.sleep(0.05)
            t0 = time.monotonic()
            write_file(p("index.html"), f"<body>beside a log {r}</body>")
            deadline = t0 + 5
            while not box.naming("/index.html", t0) and time.monotonic() < deadline:
                time.sleep(0.001)
            got = box.naming("/index.html", t0)
            if got:
                add("page edited while a log written once stays open: write -> message, ms",
                    "ours", (got[0] - t0) * 1000)
            time.sleep(1)
            log.close()
            time.sleep(0.5)

        # Truncate, write, fsync, write, close, 50 times, each early in its
        # own second, beside a disk writer: messages per save.
        hdd = subprocess.Popen(["stress-ng", "--hdd", "1", "--temp-path", tmp, "--timeout", "300s"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
        try:
            time.sleep(2)
            starts, fsyncs = [], []
            for i in range(50):
                fresh_second()
                text = half.replace("bench", f"careful {i}", 1)
                starts.append(time.monotonic())
                with open(p("careful.html"), "w") as f:
                    f.write(text[:len(text) // 2])
                    f.flush()
                    t = time.monotonic()
                    os.fsync(f.fileno())
                    fsyncs.append((time.monotonic() - t) * 1000)
                    f.write(text[len(text) // 2:])
                time.sleep(0.85)  # a second message would come early in the next second
            time.sleep(2)
        finally:
            os.killpg(hdd.pid, signal.SIGTERM)
            hdd.wait()
        per = [len(box.naming("/careful.html", t, u))
               for t, u in zip(starts, starts[1:] + [float("inf")])]
        add("careful save beside a disk writer: saves of 50 with exactly 1 message", "ours",
            sum(1 for n in per if n == 1))
        add("careful save beside a disk writer: saves with 2 or more messages", "ours",
            sum(1 for n in per if n > 1))
        add("careful save beside a disk writer: fsync, median ms", "ours", statistics.median(fsyncs))
        add("careful save beside a disk writer: fsync, max ms", "ours", max(fsyncs))
    finally:
        if box:
            box.close()
        srv.stop()


CHROMIUM = "/usr/bin/chromium"
EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "example", "output")


class Cdp:
    """A minimal Chrome DevTools Protocol client over one WebSocket to a
    headless Chromium, flat sessions for its tabs."""

    def __init__(self, tmp):
        self.profile = os.path.join(tmp, "chromium-profile")
        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--no-first-run", "--remote-debugging-port=0", "--user-data-dir=" + self.profile,
             "about:blank"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        end = time.monotonic() + 30
        while time.monotonic() < end:
            try:
                with open(port_file) as f:
                    lines = f.read().splitlines()
                if len(lines) >= 2:
                    break
            except OSError:
                pass
            time.sleep(0.05)
        else:
            self.close()
            raise RuntimeError("Chromium did not open its DevTools port")
        self.sock = socket.create_connection(("127.0.0.1", int(lines[0])), timeout=30)
        self.sock.sendall((f"GET {lines[1]} HTTP/1.1\r\nHost: 127.0.0.1:{lines[0]}\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {base64.b64encode(os.urandom(16)).decode()}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.sock.recv(4096)
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError("DevTools handshake refused")
        self.id = 0
        self.inbox = []

    def close(self):
        self.proc.kill()
        self.proc.wait()

    def _send(self, obj):
        data = json.dumps(obj).encode()
        n = len(data)
        head = bytes([0x81])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
        else:
            head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
        mask = os.urandom(4)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("DevTools connection closed")
            self.buf += chunk

    def _recv(self, limit):
        """One message into the inbox; False on time-out."""
        self.sock.settimeout(max(limit, 0.001))
        try:
            self._need(2)
            n, at = self.buf[1] & 0x7F, 2
            if n == 126:
                self._need(4)
                n, at = int.from_bytes(self.buf[2:4], "big"), 4
            elif n == 127:
                self._need(10)
                n, at = int.from_bytes(self.buf[2:10], "big"), 10
            self._need(at + n)
        except socket.timeout:
            return False
        op, payload, self.buf = self.buf[0] & 0x0F, self.buf[at:at + n], self.buf[at + n:]
        if op == 1:
            self.inbox.append(json.loads(payload))
        return True

    def call(self, method, params=None, session=None, limit=20):
        self.id += 1
        msg = {"id": self.id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        self._send(msg)
        end = time.monotonic() + limit
        while True:
            for m in self.inbox:
                if m.get("id") == self.id:
                    self.inbox.remove(m)
                    if "error" in m:
                        raise RuntimeError(f"{method}: {m['error']}")
                    return m.get("result", {})
            if not self._recv(end - time.monotonic()) and time.monotonic() >= end:
                raise RuntimeError(f"{method}: no answer")

    def wait_event(self, method, session, limit):
        end = time.monotonic() + limit
        while True:
            for m in self.inbox:
                if m.get("method") == method and m.get("sessionId") == session:
                    self.inbox.remove(m)
                    return m
            if not self._recv(end - time.monotonic()) and time.monotonic() >= end:
                return None

    def drain(self):
        while self._recv(0.001):
            pass
        self.inbox = [m for m in self.inbox if "id" in m]

    def eval(self, session, expr):
        r = self.call("Runtime.evaluate", {"expression": expr, "returnByValue": True}, session)
        return r.get("result", {}).get("value")

    def open_tab(self, url):
        t = self.call("Target.createTarget", {"url": "about:blank"})
        a = self.call("Target.attachToTarget", {"targetId": t["targetId"], "flatten": True})
        s = a["sessionId"]
        self.call("Page.enable", {}, s)
        self.call("Page.navigate", {"url": url}, s)
        if not self.wait_event("Page.loadEventFired", s, 20):
            raise RuntimeError(f"{url} did not load")
        return s

    def close_tab(self, session):
        self.call("Page.close", {}, session)


def page_loads(cdp, loads=5):
    """Load event of the front page from the start of navigation, in ms."""
    tab = cdp.open_tab(f"http://127.0.0.1:{OURS_PORT}/")
    out = []
    for _ in range(loads):
        cdp.drain()
        cdp.call("Page.reload", {"ignoreCache": True}, tab)
        if not cdp.wait_event("Page.loadEventFired", tab, 20):
            raise RuntimeError("reload did not finish")
        out.append(cdp.eval(tab, "performance.getEntriesByType('navigation')[0].loadEventStart"))
    cdp.close_tab(tab)
    return statistics.median(out)


def poll_until(done, limit, failure, pause):
    """Calls done() every `pause` s until it is true; RuntimeError(failure)
    after `limit` s."""
    end = time.monotonic() + limit
    while not done():
        if time.monotonic() > end:
            raise RuntimeError(failure)
        time.sleep(pause)


def wait_connected(cdp, tab):
    """Until the page's reload client reports its open socket on <html>."""
    poll_until(lambda: cdp.eval(tab, "document.documentElement.dataset.liveReload || ''")
               == "connected", 15, "the page's reload client did not connect", 0.01)


def style_applied(cdp, site, writes=10):
    """Write of a stylesheet to its new style applied in an open page (the
    built-in client swaps the sheet; the page polls on animation frames), ms."""
    tab = cdp.open_tab(f"http://127.0.0.1:{OURS_PORT}/")
    wait_connected(cdp, tab)
    cdp.eval(tab, "window.kept = 1")
    css = os.path.join(site, "css", "site.css")
    with open(css) as f:
        base = f.read()
    samples = []
    for i in range(writes):
        want = f"rgb({10 + i}, 0, 0)"
        cdp.eval(tab, "window.applied = 0; (function poll() {"
                      " if (getComputedStyle(document.querySelector('h1')).color === '" + want +
                      "') window.applied = performance.timeOrigin + performance.now();"
                      " else requestAnimationFrame(poll); })(); 0")
        now = time.time()
        # Early in a fresh wall-clock second, spread over one 60 Hz frame.
        time.sleep(1.05 - (now - int(now)) + i * 0.001667)
        t0 = time.time() * 1000
        with open(css, "w") as f:
            f.write(base + f"\nh1 {{ color: {want}; }}\n")
        poll_until(lambda: cdp.eval(tab, "window.applied"), 10, "the new style was not applied",
                   0.005)
        samples.append(cdp.eval(tab, "window.applied") - t0)
    if cdp.eval(tab, "window.kept") != 1:
        raise RuntimeError("the page reloaded on a stylesheet change")
    cdp.close_tab(tab)
    return statistics.median(samples)


def page_reloaded(cdp, site, writes=10):
    """Write of a page to its reload's load event in an open tab, ms."""
    tab = cdp.open_tab(f"http://127.0.0.1:{OURS_PORT}/")
    page = os.path.join(site, "index.html")
    with open(page) as f:
        base = f.read()
    samples = []
    for i in range(writes):
        wait_connected(cdp, tab)
        now = time.time()
        time.sleep(1.05 - (now - int(now)))  # early in a fresh wall-clock second
        cdp.drain()
        t0 = time.monotonic()
        with open(page, "w") as f:
            f.write(base.replace("</h1>", f" {i}</h1>", 1))
        if not cdp.wait_event("Page.loadEventFired", tab, 10):
            raise RuntimeError("the page did not reload")
        samples.append((time.monotonic() - t0) * 1000)
    cdp.close_tab(tab)
    return statistics.median(samples)


def tab_catches_up(cdp, site, writes=5):
    """A tab that reloads while a change goes out, a second tab connected:
    the late tab's reload client is held back (DevTools) until the message
    has gone out, so it was served the page before the change and connects
    after. ms from the write to the change on screen in the late tab."""
    url = f"http://127.0.0.1:{OURS_PORT}/"
    stayed, late = cdp.open_tab(url), cdp.open_tab(url)
    page = os.path.join(site, "index.html")
    with open(page) as f:
        base = f.read()
    samples = []
    for i in range(writes):
        wait_connected(cdp, stayed)
        wait_connected(cdp, late)
        cdp.call("Fetch.enable", {"patterns": [{"urlPattern": "*/app/js/jquery.wsReload.js*"}]},
                 late)
        cdp.drain()
        cdp.call("Page.reload", {}, late)
        held = cdp.wait_event("Fetch.requestPaused", late, 15)
        if not held:
            raise RuntimeError("the late tab did not ask for its reload client")
        fresh_second()
        watcher = ws_connect(OURS_PORT, "/wsReload?accept=files")
        marker = f"caught up {i}"
        t0 = time.monotonic()
        write_file(page, base.replace("</h1>", f" {marker}</h1>", 1))
        ws_read_frame(watcher, 10)  # the message has gone out; the late tab is not listening
        watcher.close()
        cdp.call("Fetch.continueRequest", {"requestId": held["params"]["requestId"]}, late)
        cdp.call("Fetch.disable", {}, late)
        poll_until(lambda: marker in (cdp.eval(late, "document.querySelector('h1').textContent")
                                      or ""), 10, "the late tab did not show the change", 0.005)
        samples.append((time.monotonic() - t0) * 1000)
    cdp.close_tab(stayed)
    cdp.close_tab(late)
    write_file(page, base)
    return statistics.median(samples), max(samples)


def change_outlined(cdp, site, writes=10, blocks=5000):
    """A page of `blocks` paragraphs, one far below the window edited each
    time: ms from the reload's load event to the first changed block
    outlined (the built-in client compares each block's text hash), on the
    page's own clock."""
    page = os.path.join(site, "blocks.html")

    def body(edited):
        return ("<!DOCTYPE html><html><head><title>Blocks</title></head><body>\n" +
                "".join(f"<p>Paragraph {i}{' edited ' + str(edited) if i == 4000 else ''}</p>\n"
                        for i in range(blocks)) + "</body></html>\n")

    # The page's own message goes out before the tab opens, or it would
    # reload the tab once more.
    watcher = ws_connect(OURS_PORT, "/wsReload?accept=files")
    frame_after(watcher, lambda: write_file(page, body(-1)), "/blocks.html")
    watcher.close()
    tab = cdp.open_tab(f"http://127.0.0.1:{OURS_PORT}/blocks.html")
    cdp.call("Page.addScriptToEvaluateOnNewDocument", {"source":
             "new MutationObserver(function (m, o) { window.markedAt = performance.now();"
             " o.disconnect(); }).observe(document, { subtree: true, attributes: true,"
             " attributeFilter: ['data-live-reload-change'] });"}, tab)
    samples = []
    for i in range(writes):
        wait_connected(cdp, tab)
        fresh_second()
        cdp.drain()
        write_file(page, body(i))
        if not cdp.wait_event("Page.loadEventFired", tab, 10):
            raise RuntimeError("the page did not reload")
        poll_until(lambda: cdp.eval(tab, "window.markedAt !== undefined"), 10,
                   "the change was not outlined", 0.005)
        samples.append(cdp.eval(tab, "markedAt - performance.getEntriesByType('navigation')[0]"
                                     ".loadEventStart"))
    cdp.close_tab(tab)
    return statistics.median(samples), max(samples)


def browser_rows(args, tmp, add):
    """The built-in client in headless Chromium: the front page of the example
    site with its reload script and without (the built-in client is served),
    in rounds of alternating order; write -> style applied; load -> first
    change outlined; and write -> page reloaded (load event)."""
    scripted = os.path.join(tmp, "example")
    bare = os.path.join(tmp, "bare")
    shutil.copytree(EXAMPLE, scripted)
    shutil.copytree(EXAMPLE, bare)
    shutil.rmtree(os.path.join(bare, "app"))
    cdp = Cdp(tmp)
    try:
        for r in range(args.rounds):
            pair = {}
            for name in (["scripted", "bare"] if r % 2 == 0 else ["bare", "scripted"]):
                srv = Server("ours", args.binary, tmp, scripted if name == "scripted" else bare)
                srv.launch()
                pair[name] = page_loads(cdp)
                srv.stop()
            add("page load, site without a reload script, ms", "ours", pair["bare"])
            add("page load, site with its reload script, ms", "ours", pair["scripted"])
            add("page load without / with the script, ratio", "ours",
                pair["bare"] / pair["scripted"])
        srv = Server("ours", args.binary, tmp, bare)
        srv.launch()
        os.sync()
        add("write -> style applied (Chromium), median ms", "ours", style_applied(cdp, bare))
        med, worst = tab_catches_up(cdp, bare)
        add("write -> change in a tab reloading meanwhile, median ms", "ours", med)
        add("write -> change in a tab reloading meanwhile, max ms", "ours", worst)
        med, worst = change_outlined(cdp, bare)
        add("load -> first change outlined, 5,000 blocks, median ms", "ours", med)
        add("load -> first change outlined, 5,000 blocks, max ms", "ours", worst)
        srv.stop()
        srv = Server("ours", args.binary, tmp, scripted)
        srv.launch()
        add("write -> page reloaded (Chromium), median ms", "ours", page_reloaded(cdp, scripted))
        srv.stop()
    finally:
        cdp.close()


def order(r):
    return ["ours", "nginx"] if r % 2 == 0 else ["nginx", "ours"]


def idle_rows(args, tmp, site, add):
    """Each server alone and fresh: RSS after start, CPU over 10 idle s."""
    for kind in ("ours", "nginx"):
        srv = Server(kind, args.binary, tmp, site)
        srv.launch()
        time.sleep(1)
        add("idle RSS after start, MB", kind, srv.rss_kb() / 1024)
        c0 = srv.cpu_s()
        time.sleep(10)
        add("CPU s over 10 idle s", kind, srv.cpu_s() - c0)
        srv.stop()


def tree_rows(args, tmp, tree, tree_dirs, add):
    """Start on the 2,000-dir tree, alternately; ours also until every
    directory is watched, and its RSS then."""
    for r in range(args.rounds):
        for kind in order(r):
            t = Server(kind, args.binary, tmp, tree)
            add("start -> first 200, 2,000-dir tree, ms", kind, t.launch() * 1000)
            if kind == "ours":
                end = time.monotonic() + 30
                while watched_dirs(t) < tree_dirs and time.monotonic() < end:
                    time.sleep(0.001)
                add("start -> tree watched, ms", kind, (time.monotonic() - t.started) * 1000)
                time.sleep(0.5)
                add("RSS with the tree watched, MB", kind, t.rss_kb() / 1024)
            t.stop()


def server_rows(args, tmp, site, tree, tree_dirs, add):
    """Every row beside nginx, and the reload frame on a WebSocket."""

    idle_rows(args, tmp, site, add)

    # Both servers stay up (an idle one costs nothing) so that the two runs
    # of a pair follow each other: the machine's load drifts over minutes.
    servers = {kind: Server(kind, args.binary, tmp, site) for kind in ("ours", "nginx")}
    for srv in servers.values():
        srv.launch()
    # Each round goes through every row, so that a slow stretch of the
    # machine (a minute or two) touches a few pairs of each row rather
    # than every pair of one row: the median of a row's pairs stands.
    for r in range(args.rounds):
        for path, label, conns in WRK_ROWS:
            for kind in order(r):
                cpu0 = servers[kind].cpu_s()
                rps, p50, p99, done, wrk_cpu = wrk(servers[kind].port, path, args.seconds, conns)
                cpu = servers[kind].cpu_s() - cpu0
                add(f"{label}, req/s", kind, rps)
                add(f"{label}, p50 ms", kind, p50)
                add(f"{label}, p99 ms", kind, p99)
                # What each request cost the server, whoever was the
                # bottleneck; and how busy the load generator was: at
                # 100 % of its core req/s measures wrk, not the server.
                add(f"{label}, server CPU us/request", kind, cpu / done * 1e6)
                add(f"{label}, wrk busy %", kind, 100 * wrk_cpu / args.seconds)
        for kind in order(r):
            speed, growth = big_download(servers[kind])
            add("64 MB file, MB/s", kind, speed)
            add("64 MB file, RSS growth MB", kind, growth)
    for srv in servers.values():
        srv.stop()

    tree_rows(args, tmp, tree, tree_dirs, add)
    srv = Server("ours", args.binary, tmp, site)
    srv.launch()
    # Dirty pages of the fixture written back in the middle of a timed
    # write would stall it in the file system, not in the server.
    os.sync()
    med, worst = ws_latency(site)
    add("write -> reload frame, median ms", "ours", med)
    add("write -> reload frame, max ms", "ours", worst)
    srv.stop()


def watched_dirs(server):
    """Number of inotify watches the process holds."""
    n = 0
    for fd in os.listdir(f"/proc/{server.proc.pid}/fdinfo"):
        try:
            with open(f"/proc/{server.proc.pid}/fdinfo/{fd}") as f:
                n += sum(1 for line in f if line.startswith("inotify wd:"))
        except OSError:
            pass
    return n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--browser-only", action="store_true",
                    help="only the rows measured in headless Chromium")
    ap.add_argument("--reload-only", action="store_true",
                    help="only the rows of how soon a change reaches a page")
    ap.add_argument("--tracker-only", action="store_true",
                    help="only the change tracker's rows (deletions, replaced roots, bursts,"
                         " unfinished work)")
    ap.add_argument("--unfinished-only", action="store_true",
                    help="only the rows of work not yet finished (halves, a slow page, a long"
                         " clean, a log left open, careful saves)")
    ap.add_argument("--memory-only", action="store_true",
                    help="only idle RSS (once a round) and the tree's start and RSS rows")
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)  # the server runs in another directory

    tmp = tempfile.mkdtemp(prefix="lumo-bench-")
    os.chmod(tmp, 0o755)  # nginx's worker drops root and must read the site
    os.makedirs(os.path.join(tmp, "bin"))
    opener = os.path.join(tmp, "bin", "xdg-open")
    with open(opener, "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(opener, 0o755)
    site = os.path.join(tmp, "site")
    tree = os.path.join(tmp, "tree")
    tree_dirs = 0
    if not (args.browser_only or args.reload_only or args.unfinished_only):
        make_site(site)
        make_tree(tree)
        # Every directory of the tree is watched: the root, the groups and the leaves.
        tree_dirs = sum(1 for _ in os.walk(tree))

    rows = {}

    def add(name, kind, value):
        rows.setdefault(name, {"ours": [], "nginx": []})[kind].append(value)

    try:
        if args.memory_only:
            for _ in range(args.rounds):
                idle_rows(args, tmp, site, add)
            tree_rows(args, tmp, tree, tree_dirs, add)
        elif args.unfinished_only:
            unfinished_rows(args, tmp, add)
        elif args.tracker_only:
            tracker_rows(args, tmp, add)
            unfinished_rows(args, tmp, add)
        elif args.reload_only:
            reload_rows(args, tmp, add)
        else:
            if not args.browser_only:
                server_rows(args, tmp, site, tree, tree_dirs, add)
                reload_rows(args, tmp, add)
                tracker_rows(args, tmp, add)
                unfinished_rows(args, tmp, add)
            browser_rows(args, tmp, add)
    finally:
        for srv in list(RUNNING):
            srv.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    table = []
    for name, v in rows.items():
        ours = statistics.median(v["ours"]) if v["ours"] else None
        ngx = statistics.median(v["nginx"]) if v["nginx"] else None
        # The i-th figures of the two servers were taken back to back: the
        # ratio is the median of those pairs' ratios, which the machine's
        # drift between pairs does not move.
        pairs = [o / n for o, n in zip(v["ours"], v["nginx"]) if n]
        ratio = statistics.median(pairs) if pairs and len(pairs) == len(v["ours"]) else None
        table.append({"row": name, "ours": ours, "nginx": ngx, "ratio": ratio,
                      "ratio_of_medians": ours / ngx if ours is not None and ngx else None,
                      "ours_each": v["ours"], "nginx_each": v["nginx"]})

    def fmt(x):
        return "—" if x is None else f"{x:,.2f}"

    width = max(len(r["row"]) for r in table)
    print(f"{'':{width}}  {'lumoServer':>12}  {'nginx':>12}  {'ours/nginx':>10}")
    for r in table:
        print(f"{r['row']:{width}}  {fmt(r['ours']):>12}  {fmt(r['nginx']):>12}  {fmt(r['ratio']):>10}")
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump({"rows": table, "rounds": args.rounds, "seconds": args.seconds}, f, indent=2)


if __name__ == "__main__":
    sys.exit(main())
