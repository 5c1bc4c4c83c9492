#!/usr/bin/env python3
"""Real site generators in the loop (see bench/README.md, "Generators").

Each scenario builds a site into `output` while a lumoServer serves it and a
headless Chromium shows a page; it counts the page loads per rebuild, tells
whether a load showed the old text or a 404, and times the build's end (or the
save) until a load shows the new text. `hugo server` on the same Hugo site is
the peer (its own live reload; edit until the new text).

Run through bench/generators.sh, which gives it a private network namespace.
"""
import argparse
import base64
import json
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
RELOADER = os.path.join(SRC, "example", "output", "app", "js", "jquery.wsReload.js")
CHROMIUM = "/usr/bin/chromium"
SETTLE = 1.6  # seconds after the new text in which further loads still count


# ---- a small WebSocket client (RFC 6455), enough for CDP and /wsReload ----
class Ws:
    def __init__(self, host, port, path, origin=None):
        self.s = socket.create_connection((host, port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        req = (f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n")
        if origin:
            req += f"Origin: {origin}\r\n"
        self.s.sendall((req + "\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.s.recv(1)
            if not chunk:
                raise OSError("handshake failed")
            head += chunk
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise OSError("handshake refused: " + head.decode(errors="replace"))
        self.buf = b""
        self.lock = threading.Lock()

    def send(self, text):
        data = text.encode()
        mask = os.urandom(4)
        n = len(data)
        if n < 126:
            hdr = struct.pack("!BB", 0x81, 0x80 | n)
        elif n < 65536:
            hdr = struct.pack("!BBH", 0x81, 0x80 | 126, n)
        else:
            hdr = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
        body = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        with self.lock:
            self.s.sendall(hdr + mask + body)

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk

    def recv(self):
        """One message's text; None when the peer closed."""
        parts = []
        while True:
            try:
                self._need(2)
            except (EOFError, OSError):
                return None
            b0, b1 = self.buf[0], self.buf[1]
            n, off = b1 & 0x7F, 2
            if n == 126:
                self._need(4)
                n, off = struct.unpack("!H", self.buf[2:4])[0], 4
            elif n == 127:
                self._need(10)
                n, off = struct.unpack("!Q", self.buf[2:10])[0], 10
            self._need(off + n)
            payload, self.buf = self.buf[off:off + n], self.buf[off + n:]
            op = b0 & 0x0F
            if op == 8:
                return None
            if op in (9, 10):
                continue
            parts.append(payload)
            if b0 & 0x80:
                return b"".join(parts).decode(errors="replace")


# ---- Chromium over the DevTools protocol ----
class Tab:
    """One page; records every load with its title and text."""

    def __init__(self, devtools_port, url):
        req = urllib.request.Request(f"http://127.0.0.1:{devtools_port}/json/new?about:blank",
                                     method="PUT")
        info = json.loads(urllib.request.urlopen(req, timeout=30).read())
        path = info["webSocketDebuggerUrl"].split(str(devtools_port), 1)[1]
        self.ws = Ws("127.0.0.1", devtools_port, path)
        self.next_id = 0
        self.loads = []  # (monotonic time, title, text)
        self.answered = set()
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.call("Page.enable")
        self.call("Runtime.enable")
        self.call("Runtime.addBinding", name="lumoBenchLoad")
        self.call("Page.addScriptToEvaluateOnNewDocument", source=(
            "addEventListener('load', () => lumoBenchLoad(JSON.stringify("
            "{title: document.title, text: document.body ? document.body.innerText : ''})));"))
        self.call("Page.navigate", url=url)

    def call(self, method, **params):
        """Sends a command and waits for its answer."""
        self.next_id += 1
        want = self.next_id
        self.ws.send(json.dumps({"id": want, "method": method, "params": params}))
        with self.cond:
            self.cond.wait_for(lambda: want in self.answered, 30)

    def _read(self):
        self.ws.s.settimeout(None)  # an idle page sends nothing for a while
        while True:
            msg = self.ws.recv()
            if msg is None:
                return
            m = json.loads(msg)
            if "id" in m:
                with self.cond:
                    self.answered.add(m["id"])
                    self.cond.notify_all()
            elif m.get("method") == "Runtime.bindingCalled":
                p = json.loads(m["params"]["payload"])
                with self.cond:
                    self.loads.append((time.monotonic(), p["title"], p["text"]))
                    self.cond.notify_all()

    def wait_for(self, pred, since_index, limit):
        end = time.monotonic() + limit
        with self.cond:
            while True:
                for i in range(since_index, len(self.loads)):
                    if pred(self.loads[i]):
                        return i
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)


class Chromium:
    def __init__(self, tmp):
        self.profile = os.path.join(tmp, "chromium-profile")
        os.makedirs(self.profile)
        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu",
             "--disable-background-networking", "--no-first-run", "--disable-component-update",
             "--remote-debugging-port=0", f"--user-data-dir={self.profile}", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        portfile = os.path.join(self.profile, "DevToolsActivePort")
        for _ in range(600):
            if os.path.exists(portfile) and open(portfile).read().count("\n") >= 1:
                break
            time.sleep(0.05)
        self.port = int(open(portfile).read().split("\n")[0])

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


# ---- servers ----
def wait_http(url, limit=30):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            urllib.request.urlopen(url, timeout=2).read()
            return True
        except Exception as e:  # noqa: BLE001 - any failure means not yet
            if hasattr(e, "code"):
                return True
            time.sleep(0.05)
    return False


class Lumo:
    def __init__(self, binary, workdir):
        self.proc = subprocess.Popen([binary, "-e", "output"], cwd=workdir,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env=dict(os.environ, PATH="/nonexistent"))
        if not wait_http("http://127.0.0.1:7010/app/js/jquery.wsReload.js"):
            raise RuntimeError("lumoServer did not start")

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


# ---- sites ----
def hugo_site(root, pages):
    os.makedirs(os.path.join(root, "content", "posts"))
    os.makedirs(os.path.join(root, "layouts", "_default"))
    os.makedirs(os.path.join(root, "static", "app", "js"))
    os.makedirs(os.path.join(root, "static", "css"))
    shutil.copy(RELOADER, os.path.join(root, "static", "app", "js"))
    with open(os.path.join(root, "static", "css", "site.css"), "w") as f:
        f.write("body{font-family:sans-serif}\n" * 50)
    with open(os.path.join(root, "hugo.toml"), "w") as f:
        f.write('baseURL = "http://127.0.0.1:7010/"\ntitle = "Bench"\nuglyURLs = true\n'
                'disableKinds = ["taxonomy", "term"]\n')
    tpl = ('<!DOCTYPE html><html><head><title>{{ .Title }}</title>'
           '<link rel="stylesheet" href="/css/site.css"></head><body><h1>{{ .Title }}</h1>'
           '{{ .Content }}</body></html>\n')
    for name in ("single.html", "list.html"):
        with open(os.path.join(root, "layouts", "_default", name), "w") as f:
            f.write(tpl)
    with open(os.path.join(root, "layouts", "index.html"), "w") as f:
        f.write(tpl)
    for i in range(pages):
        with open(os.path.join(root, "content", "posts", f"post-{i}.md"), "w") as f:
            f.write(f'---\ntitle: "Post {i}"\n---\n\n' + f"Paragraph of post {i}.\n\n" * 20)
    return os.path.join(root, "content", "posts", "post-1.md"), "posts/post-1.html"


def mkdocs_site(root, pages):
    docs = os.path.join(root, "docs")
    os.makedirs(os.path.join(docs, "app", "js"))
    shutil.copy(RELOADER, os.path.join(docs, "app", "js"))
    with open(os.path.join(root, "mkdocs.yml"), "w") as f:
        f.write("site_name: Bench\nsite_dir: output\nuse_directory_urls: false\n"
                "extra_javascript:\n  - app/js/jquery.wsReload.js\n")
    with open(os.path.join(docs, "index.md"), "w") as f:
        f.write("# Home\n\nHello.\n")
    for i in range(1, pages):
        with open(os.path.join(docs, f"page-{i}.md"), "w") as f:
            f.write(f"# Page {i}\n\n" + f"Text of page {i}.\n\n" * 20)
    return os.path.join(docs, "page-1.md"), "page-1.html"


def eleventy_site(root, pages):
    src = os.path.join(root, "src")
    os.makedirs(os.path.join(src, "app", "js"))
    os.makedirs(os.path.join(src, "css"))
    shutil.copy(RELOADER, os.path.join(src, "app", "js"))
    with open(os.path.join(src, "css", "site.css"), "w") as f:
        f.write("body{font-family:sans-serif}\n" * 50)
    with open(os.path.join(root, ".eleventy.js"), "w") as f:
        f.write("module.exports = c => { c.addPassthroughCopy({'src/app': 'app', 'src/css': 'css'});"
                " return {dir: {input: 'src', output: 'output'}}; };\n")
    with open(os.path.join(src, "src.json"), "w") as f:
        f.write('{"permalink": "{{ page.filePathStem }}.html"}\n')
    for i in range(pages):
        with open(os.path.join(src, f"page-{i}.html"), "w") as f:
            f.write(f'<!DOCTYPE html><html><head><title>Page {i}</title>'
                    f'<link rel="stylesheet" href="/css/site.css"></head>'
                    f'<body><h1>Page {i}</h1><p>Text {i}.</p></body></html>\n')
    return os.path.join(src, "page-1.html"), "page-1.html"


def eleventy_bin():
    folder = os.path.join(HERE, "out", "eleventy")
    binary = os.path.join(folder, "node_modules", ".bin", "eleventy")
    if not os.path.exists(binary):
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["npm", "install", "--prefix", folder, "--no-audit", "--no-fund",
                        "@11ty/eleventy@2"], check=True, stdout=subprocess.DEVNULL)
    return binary


# ---- measuring ----
def edit_marker(path, old, new):
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(text.replace(old, new) if old else text)


def classify(load, new, old):
    title, text = load[1], load[2]
    if title.startswith("404") or text.startswith("404 Not Found"):
        return "404"
    if new in text:
        return "new"
    if old in text:
        return "old"
    return "other"


def rebuild_round(tab, src, build, marker_old, marker_new):
    """Edits src, runs build (None: the peer rebuilds by itself); gives loads
    per rebuild, their kinds and ms from build end (or edit) to the new text."""
    start_index = len(tab.loads)
    t_edit = time.monotonic()
    edit_marker(src, marker_old, marker_new)
    t_end = t_edit
    if build:
        subprocess.run(build, shell=True, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        t_end = time.monotonic()
    i = tab.wait_for(lambda l: marker_new in l[2], start_index, 30)
    if i is None:
        kinds = [classify(l, marker_new, marker_old) for l in tab.loads[start_index:]]
        return len(kinds), kinds, None, (t_end - t_edit) * 1000
    time.sleep(SETTLE)
    loads = tab.loads[start_index:]
    kinds = [classify(l, marker_new, marker_old) for l in loads]
    return len(loads), kinds, (tab.loads[i][0] - t_end) * 1000, (t_end - t_edit) * 1000


def run_generator(args, binary, chromium, kind, pages, label):
    tmp = tempfile.mkdtemp(prefix="lumo-gen-")
    try:
        if kind == "hugo":
            src, page = hugo_site(tmp, pages)
            build = f"cd {tmp} && hugo --quiet -d output"
        elif kind == "mkdocs":
            src, page = mkdocs_site(tmp, pages)
            build = f"cd {tmp} && mkdocs build -q"
        else:
            src, page = eleventy_site(tmp, pages)
            build = f"cd {tmp} && {eleventy_bin()} --quiet"
        subprocess.run(build, shell=True, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        server = Lumo(binary, tmp)
        try:
            tab = Tab(chromium.port, f"http://127.0.0.1:7010/{page}")
            if tab.wait_for(lambda l: True, 0, 10) is None:
                tab.call("Page.reload")
                if tab.wait_for(lambda l: True, 0, 20) is None:
                    raise RuntimeError("the page never loaded")
            # One rebuild first: the program learns every file's bytes.
            rebuild_round(tab, src, build, "", "")
            return measure_rounds(args, tab, src, build, label)
        finally:
            server.close()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def measure_rounds(args, tab, src, build, label):
    rows = []
    text = open(src).read()
    # The edited text: a word each page file holds once.
    marker = "Paragraph of post 1." if "Paragraph of post 1." in text else (
        "Text of page 1." if "Text of page 1." in text else "Text 1.")
    current = marker
    for r in range(args.runs):
        new = f"Edit {r} of {label}."
        n, kinds, ms, build_ms = rebuild_round(tab, src, build, current, new)
        current = new
        rows.append({"loads": n, "kinds": kinds, "ms": ms, "build_ms": build_ms})
        time.sleep(0.3)
    return rows


def run_peer(args, chromium, pages):
    tmp = tempfile.mkdtemp(prefix="lumo-peer-")
    try:
        src, page = hugo_site(tmp, pages)
        proc = subprocess.Popen(["hugo", "server", "--bind", "127.0.0.1", "-p", "1313",
                                 "--disableFastRender"], cwd=tmp,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not wait_http(f"http://127.0.0.1:1313/{page}", 120):
                raise RuntimeError("hugo server did not start")
            tab = Tab(chromium.port, f"http://127.0.0.1:1313/{page}")
            tab.wait_for(lambda l: True, 0, 30)
            time.sleep(1)
            return measure_rounds(args, tab, src, None, "peer")
        finally:
            proc.terminate()
            proc.wait(10)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


SAVES = {
    "in place": None,  # written from here: the timing starts at the write itself
    "temp + rename": "printf '%s' \"$NEW\" > .index.tmp && mv .index.tmp index.html",
    "sed -i": "sed -i \"s/$OLDW/$NEWW/\" index.html",
    "cp": "printf '%s' \"$NEW\" > ../staged.html && cp ../staged.html index.html",
}


def run_saves(args, binary, chromium):
    tmp = tempfile.mkdtemp(prefix="lumo-save-")
    out = os.path.join(tmp, "output")
    os.makedirs(os.path.join(out, "app", "js"))
    shutil.copy(RELOADER, os.path.join(out, "app", "js"))
    page = "<!DOCTYPE html><html><head><title>Save</title></head><body><p>{}</p></body></html>\n"
    with open(os.path.join(out, "index.html"), "w") as f:
        f.write(page.format("Save0"))
    results = {}
    server = Lumo(binary, tmp)
    try:
        tab = Tab(chromium.port, "http://127.0.0.1:7010/index.html")
        tab.wait_for(lambda l: True, 0, 30)
        frames = Ws("127.0.0.1", 7010, "/wsReload", origin="http://127.0.0.1:7010")
        frame_times = []
        threading.Thread(target=lambda: [frame_times.append(time.monotonic())
                                         for _ in iter(frames.recv, None)], daemon=True).start()
        n = 0
        for name, cmd in SAVES.items():
            rows = []
            for _ in range(args.runs):
                # Early in a wall-clock second, as a person's saves are far apart.
                time.sleep(1.05 - (time.time() % 1.0))
                old, n = f"Save{n}", n + 1
                new = f"Save{n}"
                start_index, f0 = len(tab.loads), len(frame_times)
                env = dict(os.environ, NEW=page.format(new), OLDW=old, NEWW=new)
                t0 = time.monotonic()
                if cmd is None:
                    with open(os.path.join(out, "index.html"), "w") as f:
                        f.write(env["NEW"])
                else:
                    subprocess.run(cmd, shell=True, cwd=out, env=env, check=True)
                i = tab.wait_for(lambda l: new in l[2], start_index, 10)
                time.sleep(SETTLE)
                loads = tab.loads[start_index:]
                rows.append({"loads": len(loads),
                             "kinds": [classify(l, new, old) for l in loads],
                             "ms": None if i is None else (tab.loads[i][0] - t0) * 1000,
                             "frame_ms": (frame_times[f0] - t0) * 1000
                             if len(frame_times) > f0 else None})
            results[name] = rows
    finally:
        server.close()
        shutil.rmtree(tmp, ignore_errors=True)
    return results


def summary(rows, key="ms"):
    vals = [r[key] for r in rows if r.get(key) is not None]
    loads = [r["loads"] for r in rows]
    bad = sum(1 for r in rows for k in r["kinds"] if k in ("old", "404", "other"))
    one = sum(1 for n in loads if n == 1)
    if not vals:
        return f"{one} of {len(rows)} | {bad} bad loads | never"
    return (f"{one} of {len(rows)} (loads {min(loads)}-{max(loads)}) | {bad} old/404 | "
            f"{statistics.median(vals):.0f} ms (min {min(vals):.0f}, max {max(vals):.0f})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(SRC, "build-release", "src", "cmd",
                                                     "lumoServer", "lumoServer"))
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--only", default="", help="comma-separated scenario names")
    ap.add_argument("--large", action="store_true", help="also the 5,000/1,000-page sites")
    ap.add_argument("--json", default=os.path.join(HERE, "out", "generators.json"))
    args = ap.parse_args()
    scenarios = [("saves", None, 0), ("hugo small", "hugo", 7), ("mkdocs small", "mkdocs", 6),
                 ("eleventy small", "eleventy", 7), ("hugo server (peer)", "peer", 7)]
    if args.large:
        scenarios += [("hugo 5000", "hugo", 5000), ("mkdocs 1000", "mkdocs", 1000),
                      ("hugo server 5000 (peer)", "peer", 5000)]
    only = [s for s in args.only.split(",") if s]
    tmp = tempfile.mkdtemp(prefix="lumo-chromium-")
    chromium = Chromium(tmp)
    results = {}
    try:
        for name, kind, pages in scenarios:
            if only and name not in only:
                continue
            try:
                if kind is None:
                    for save, rows in run_saves(args, args.binary, chromium).items():
                        results["save: " + save] = rows
                elif kind == "peer":
                    results[name] = run_peer(args, chromium, pages)
                else:
                    results[name] = run_generator(args, args.binary, chromium, kind, pages, name)
            except Exception as e:  # noqa: BLE001 - one scenario failing must not hide the rest
                results[name] = {"error": str(e)}
            print(f"{name}: done", file=sys.stderr)
    finally:
        chromium.close()
        shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(os.path.dirname(args.json), exist_ok=True)
    with open(args.json, "w") as f:
        json.dump(results, f, indent=1)
    print("| scenario | one load per rebuild | loads on the old page or a 404 | "
          "build end (save) -> page with the new text, median |")
    print("|---|---|---|---|")
    for name, rows in results.items():
        if isinstance(rows, dict):
            print(f"| {name} | error: {rows['error']} | | |")
            continue
        print(f"| {name} | " + summary(rows).replace(" | ", " | ") + " |")
        if name.startswith("save: "):
            print(f"| {name}, write -> frame | | | {summary(rows, 'frame_ms').split(' | ')[-1]} |")


if __name__ == "__main__":
    main()
