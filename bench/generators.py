#!/usr/bin/env python3
"""Real site generators in the loop (see bench/README.md, "Generators").

Each scenario builds a site into `output` while a lumoServer serves it and a
headless Chromium shows a page; it counts the page loads per rebuild, tells
whether a load showed the old text or a 404, and times the build's end (or the
save) until a load shows the new text; for the saves also the last write
(seen by the harness's own inotify watcher) until the reload frame. `hugo
server` on the same Hugo site is the peer (its own live reload; edit until
the new text).

Run through bench/generators.sh, which gives it a private network namespace.
"""
import argparse
import base64
import ctypes
import json
import os
import select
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
        self.close_url = f"http://127.0.0.1:{devtools_port}/json/close/{info['id']}"
        path = info["webSocketDebuggerUrl"].split(str(devtools_port), 1)[1]
        self.ws = Ws("127.0.0.1", devtools_port, path)
        self.next_id = 0
        self.loads = []  # (monotonic time, title, text)
        self.answered = {}  # id -> result
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.call("Page.enable")
        self.call("Runtime.enable")
        self.call("Runtime.addBinding", name="lumoBenchLoad")
        self.call("Page.addScriptToEvaluateOnNewDocument", source=(
            "addEventListener('load', () => lumoBenchLoad(JSON.stringify("
            "{title: document.title, text: document.body ? document.body.innerText : ''})));"))
        self.call("Page.navigate", url=url)

    def close(self):
        """Closes the tab: a tab left open would reconnect to the next
        scenario's server, reload there and load the machine."""
        try:
            urllib.request.urlopen(self.close_url, timeout=10).read()
        except OSError:
            pass

    def call(self, method, **params):
        """Sends a command and waits for its answer; gives its result."""
        self.next_id += 1
        want = self.next_id
        self.ws.send(json.dumps({"id": want, "method": method, "params": params}))
        with self.cond:
            self.cond.wait_for(lambda: want in self.answered, 30)
            return self.answered.get(want)

    def evaluate(self, expr):
        """The value of a script in the page as it is now; None when the
        page could not run it."""
        res = self.call("Runtime.evaluate", expression=expr, returnByValue=True) or {}
        return res.get("result", {}).get("value")

    def _read(self):
        self.ws.s.settimeout(None)  # an idle page sends nothing for a while
        while True:
            msg = self.ws.recv()
            if msg is None:
                return
            m = json.loads(msg)
            if "id" in m:
                with self.cond:
                    self.answered[m["id"]] = m.get("result", {})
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


# ---- the harness's own inotify watcher: when a save really ended ----
IN_MODIFY, IN_ATTRIB, IN_CLOSE_WRITE = 0x2, 0x4, 0x8
IN_MOVED_FROM, IN_MOVED_TO, IN_CREATE, IN_DELETE = 0x40, 0x80, 0x100, 0x200
IN_DELETE_SELF, IN_MOVE_SELF, IN_IGNORED, IN_ONLYDIR, IN_ISDIR = (
    0x400, 0x800, 0x8000, 0x1000000, 0x40000000)
IN_CLOEXEC = 0o2000000
# The mask the program watches with: a write it would see is a write here.
WATCH_MASK = (IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_DELETE_SELF
              | IN_MOVED_FROM | IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR)


MASK_NAMES = [(IN_CREATE, "create"), (IN_MOVED_TO, "moved_to"), (IN_MODIFY, "modify"),
              (IN_CLOSE_WRITE, "close_write"), (IN_DELETE, "delete"),
              (IN_DELETE_SELF, "delete_self"), (IN_MOVED_FROM, "moved_from"),
              (IN_MOVE_SELF, "move_self"), (IN_ATTRIB, "attrib"), (IN_ISDIR, "dir")]


def mask_names(mask):
    return "|".join(name for bit, name in MASK_NAMES if mask & bit)


def editor_scratch(name):
    """Backup, lock and swap files of editors, which the program takes for no
    change: their coming and going is not the save."""
    return bool(name) and (name.endswith("~") or (name.startswith(".#") and len(name) > 2)
                           or (len(name) > 2 and name[0] == "#" and name[-1] == "#")
                           or any(len(name) > 4 and name.endswith(e)
                                  for e in (".swp", ".swx", ".swo")))


class TreeWatch:
    """Watches `root` and its folders (hidden ones skipped, as the program
    skips them) plus the entry `root` in its parent, so that a tree removed
    and made anew is followed. A reader thread stamps each event with
    time.monotonic() as it reads it: "last write -> frame" starts at the last
    stamp of an action, not at the start of the shell that ran it."""

    def __init__(self, root, peek=()):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(IN_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        self.root = root
        self.parent = os.path.dirname(root)
        self.wds = {}
        self.events = []  # (monotonic time, path, mask)
        # Files whose bytes are read as each writer closes them: what a
        # generator wrote, one version after another.
        self.peek = set(peek)
        self.peeks = []  # (monotonic time, path, text)
        self.lock = threading.Lock()
        self.stop_r, self.stop_w = os.pipe()
        self._add(self.parent)
        self._walk(self.root, found=False)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def close(self):
        os.write(self.stop_w, b"x")
        self.thread.join(5)
        for fd in (self.fd, self.stop_r, self.stop_w):
            os.close(fd)

    def last_since(self, t0):
        """The stamp of the last event at or after t0 that the program would
        take for a change (editor scratch files left out), and how many
        there were."""
        with self.lock:
            times = [t for t, path, _ in self.events
                     if t >= t0 and not editor_scratch(os.path.basename(path))]
        return (max(times) if times else None), len(times)

    def between(self, t0, t1):
        """The events from t0 to t1 (editor scratch files left out) and the
        peeked versions, each as (ms after t0, path under root, ...)."""
        rel = lambda p: os.path.relpath(p, self.root)  # noqa: E731
        with self.lock:
            events = [(round((t - t0) * 1000, 1), rel(path), mask_names(mask))
                      for t, path, mask in self.events
                      if t0 <= t <= t1 and not editor_scratch(os.path.basename(path))]
            peeks = [(round((t - t0) * 1000, 1), rel(path), text)
                     for t, path, text in self.peeks if t0 <= t <= t1]
        return events, peeks

    def _add(self, path):
        wd = self.libc.inotify_add_watch(self.fd, os.fsencode(path), WATCH_MASK)
        if wd >= 0:
            self.wds[wd] = path
        return wd >= 0

    def _walk(self, top, found):
        """Watches a folder and the ones below it. With found, entries that
        were there before the watch (written while the thread was on its way)
        count as events stamped when found: they were done by then."""
        stack = [top]
        while stack:
            folder = stack.pop()
            if not self._add(folder):
                continue
            try:
                entries = list(os.scandir(folder))
            except OSError:
                continue
            for e in entries:
                if found:
                    self._record(e.path, IN_CREATE)
                if e.is_dir(follow_symlinks=False) and not e.name.startswith("."):
                    stack.append(e.path)

    def _record(self, path, mask):
        with self.lock:
            self.events.append((time.monotonic(), path, mask))

    def _read(self):
        poller = select.poll()
        poller.register(self.fd, select.POLLIN)
        poller.register(self.stop_r, select.POLLIN)
        while True:
            ready = [fd for fd, _ in poller.poll()]
            if self.stop_r in ready:
                return
            data = os.read(self.fd, 1 << 16)
            off = 0
            while off < len(data):
                wd, mask, _, n = struct.unpack_from("iIII", data, off)
                name = data[off + 16:off + 16 + n].rstrip(b"\0").decode(errors="replace")
                off += 16 + n
                self._event(wd, mask, name)

    def _event(self, wd, mask, name):
        folder = self.wds.get(wd)
        if folder is None:
            return
        if mask & IN_IGNORED:
            del self.wds[wd]
            return
        if folder == self.parent:  # only the tree's own entry counts there
            if name != os.path.basename(self.root):
                return
            self._record(self.root, mask)
            if mask & (IN_CREATE | IN_MOVED_TO) and mask & IN_ISDIR:
                self._walk(self.root, found=True)
            return
        path = os.path.join(folder, name) if name else folder
        self._record(path, mask)
        if mask & IN_CLOSE_WRITE and path in self.peek:
            try:
                with open(path, errors="replace") as f:
                    text = f.read()
            except OSError as e:
                text = f"<{e.strerror}>"
            with self.lock:
                self.peeks.append((time.monotonic(), path, text))
        if mask & (IN_CREATE | IN_MOVED_TO) and mask & IN_ISDIR and not name.startswith("."):
            self._walk(path, found=True)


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
    def __init__(self, binary, workdir, level="-e"):
        self.proc = subprocess.Popen([binary, level, "output"], cwd=workdir,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env=dict(os.environ, PATH="/nonexistent"))
        if not wait_http("http://127.0.0.1:7010/app/js/jquery.wsReload.js"):
            raise RuntimeError("lumoServer did not start")

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


class Frames:
    """The reload frames a page taking `files` messages gets, as the built-in
    client asks for them: when each came and which files it named."""

    def __init__(self):
        self.ws = Ws("127.0.0.1", 7010, "/wsReload?accept=stylesheets,files",
                     origin="http://127.0.0.1:7010")
        # No read time-out: the warm-up rebuild of a site rebuilt as it was sends
        # nothing for 30 s, which would end the reader and leave the rounds
        # without their frames.
        self.ws.s.settimeout(None)
        self.got = []  # (monotonic time, message text)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for msg in iter(self.ws.recv, None):
            self.got.append((time.monotonic(), msg))

    def between(self, t0, t1):
        out = []
        for t, msg in list(self.got):
            if t0 <= t <= t1:
                try:
                    m = json.loads(msg)
                    what = f"{m.get('Type') or 'reload'}: {m.get('Value', '')[:300]}"
                except ValueError:
                    what = msg[:300]
                out.append((round((t - t0) * 1000, 1), what))
        return out


class Diag:
    """What a round looked like, kept in the JSON for the rounds that did
    not reload the page exactly once with the new text: the program's reload
    frames and every write in output, from the edit on."""

    def __init__(self, out, peek=()):
        self.frames = Frames()
        self.watch = TreeWatch(out, peek)

    def close(self):
        self.watch.close()
        self.frames.ws.s.close()

    def detail(self, tab, t0, t1, start_index, new, old):
        events, peeks = self.watch.between(t0, t1)
        return {
            "loads": [(round((l[0] - t0) * 1000, 1), classify(l, new, old), l[1])
                      for l in tab.loads[start_index:]],
            "frames": self.frames.between(t0, t1),
            # A large build writes thousands of files: the first and last.
            "writes": events if len(events) <= 400 else events[:200] + events[-200:],
            "writes_count": len(events),
            "page_versions": [(ms, path, page_text(text, new, old)) for ms, path, text in peeks],
        }


def page_text(text, new, old):
    """A written page as the report needs it: its size and which text it held."""
    kind = ("new" if new in text else "old" if old in text else
            "empty" if not text else "other")
    return f"{len(text.encode())} bytes, {kind}"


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


def jekyll_site(root, pages):
    """Posts with flat permalinks (post-1.html). lumoServer runs in the
    source folder and writes its log there: excluded, or Jekyll would publish
    it and --watch would rebuild on every line."""
    for folder in ("_posts", "_layouts", "css"):
        os.makedirs(os.path.join(root, folder))
    with open(os.path.join(root, "_config.yml"), "w") as f:
        f.write("title: Bench\npermalink: /:title:output_ext\nexclude: [lumoServer.log]\n"
                "defaults:\n  - scope: {path: \"\"}\n    values: {layout: default}\n")
    with open(os.path.join(root, "_layouts", "default.html"), "w") as f:
        f.write('<!DOCTYPE html><html><head><title>{{ page.title }}</title>'
                '<link rel="stylesheet" href="/css/site.css"></head><body>'
                '<h1>{{ page.title }}</h1>{{ content }}</body></html>\n')
    with open(os.path.join(root, "css", "site.css"), "w") as f:
        f.write("body{font-family:sans-serif}\n" * 50)
    with open(os.path.join(root, "index.html"), "w") as f:
        f.write("---\ntitle: Home\n---\n{% for p in site.posts %}"
                '<p><a href="{{ p.url }}">{{ p.title }}</a></p>\n{% endfor %}\n')
    for i in range(pages):
        day = time.strftime("%Y-%m-%d", time.gmtime(1700000000 + i * 86400))
        with open(os.path.join(root, "_posts", f"{day}-post-{i}.md"), "w") as f:
            f.write(f'---\ntitle: "Post {i}"\n---\n\n' + f"Paragraph of post {i}.\n\n" * 20)
    day = time.strftime("%Y-%m-%d", time.gmtime(1700000000 + 86400))
    return os.path.join(root, "_posts", f"{day}-post-1.md"), "post-1.html"


def sphinx_site(root, pages):
    """index.rst and pages - 1 pages in its toctree; Sphinx writes page-1.html."""
    src = os.path.join(root, "src")
    os.makedirs(src)
    with open(os.path.join(src, "conf.py"), "w") as f:
        f.write('project = "Bench"\n')
    with open(os.path.join(src, "index.rst"), "w") as f:
        f.write("Bench\n=====\n\n.. toctree::\n   :maxdepth: 1\n\n"
                + "".join(f"   page-{i}\n" for i in range(1, pages)))
    for i in range(1, pages):
        title = f"Page {i}"
        with open(os.path.join(src, f"page-{i}.rst"), "w") as f:
            f.write(f"{title}\n{'=' * len(title)}\n\n" + f"Text of page {i}.\n\n" * 20)
    return os.path.join(src, "page-1.rst"), "page-1.html"


def pelican_site(root, pages):
    """Articles in Markdown with the settings pelican-quickstart writes for
    development (no feeds, relative URLs); articles land at {slug}.html."""
    content = os.path.join(root, "content")
    os.makedirs(content)
    with open(os.path.join(root, "pelicanconf.py"), "w") as f:
        f.write('AUTHOR = "Bench"\nSITENAME = "Bench"\nSITEURL = ""\nPATH = "content"\n'
                'TIMEZONE = "UTC"\nDEFAULT_LANG = "en"\nFEED_ALL_ATOM = None\n'
                "CATEGORY_FEED_ATOM = None\nTRANSLATION_FEED_ATOM = None\n"
                "AUTHOR_FEED_ATOM = None\nAUTHOR_FEED_RSS = None\n"
                "DEFAULT_PAGINATION = 10\nRELATIVE_URLS = True\n")
    for i in range(pages):
        day = time.strftime("%Y-%m-%d", time.gmtime(1700000000 + i * 86400))
        with open(os.path.join(content, f"post-{i}.md"), "w") as f:
            f.write(f"Title: Post {i}\nDate: {day} 10:00\n\n" + f"Paragraph of post {i}.\n\n" * 20)
    return os.path.join(content, "post-1.md"), "post-1.html"


MAKEFILE = """# Each page of src/ becomes output/NAME.html; make remakes only what changed.
pages := $(patsubst src/%.md,output/%.html,$(wildcard src/*.md))

all: $(pages) output/site.css

output/%.html: src/%.md | output
\tpandoc -s --css site.css -o $@ $<

output/site.css: site.css | output
\tcp $< $@

output:
\tmkdir -p $@
"""


def make_site(root, pages):
    """A Makefile pipeline: pandoc turns src/*.md into output/*.html."""
    src = os.path.join(root, "src")
    os.makedirs(src)
    with open(os.path.join(root, "Makefile"), "w") as f:
        f.write(MAKEFILE)
    with open(os.path.join(root, "site.css"), "w") as f:
        f.write("body{font-family:sans-serif}\n" * 50)
    with open(os.path.join(src, "index.md"), "w") as f:
        f.write("---\ntitle: Home\n---\n\n"
                + "".join(f"- [Page {i}](page-{i}.html)\n" for i in range(1, pages)))
    for i in range(1, pages):
        with open(os.path.join(src, f"page-{i}.md"), "w") as f:
            f.write(f"---\ntitle: Page {i}\n---\n\n" + f"Text of page {i}.\n\n" * 20)
    return os.path.join(src, "page-1.md"), "page-1.html"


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


def rebuild_round(tab, src, build, marker_old, marker_new, diag=None):
    """Edits src, runs build (None: the peer rebuilds by itself); gives loads
    per rebuild, their kinds, ms from build end (or edit) to the new text and
    the build's ms; with diag, the frames and writes of a round that did not
    load the new text exactly once."""
    start_index = len(tab.loads)
    t_edit = time.monotonic()
    edit_marker(src, marker_old, marker_new)
    t_end = t_edit
    if build:
        subprocess.run(build, shell=True, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        t_end = time.monotonic()
    i = tab.wait_for(lambda l: marker_new in l[2], start_index, 30)
    if i is not None:
        time.sleep(SETTLE)
    loads = tab.loads[start_index:]
    kinds = [classify(l, marker_new, marker_old) for l in loads]
    row = {"loads": len(loads), "kinds": kinds,
           "ms": None if i is None else (tab.loads[i][0] - t_end) * 1000,
           "start_ms": None if i is None else (tab.loads[i][0] - t_edit) * 1000,
           "build_ms": (t_end - t_edit) * 1000}
    if diag and kinds != ["new"]:
        row["detail"] = diag.detail(tab, t_edit, time.monotonic(), start_index,
                                    marker_new, marker_old)
    return row


# Each generator: its site, its build command (run in the site's folder) and
# the program's log level. Jekyll's source folder holds the program's log: at
# Info it grows with every reload, which is what the site's exclude is for.
GENERATORS = {
    "hugo": (hugo_site, "hugo --quiet -d output", "-e"),
    # The site folder removed, then built anew: one build, not a clean and a build.
    "hugo-clean": (hugo_site, "rm -rf output && hugo --quiet -d output", "-e"),
    "mkdocs": (mkdocs_site, "mkdocs build -q", "-e"),
    "eleventy": (eleventy_site, None, "-e"),
    "jekyll": (jekyll_site, "jekyll build -q -d output", "-i"),
    "sphinx": (sphinx_site, "sphinx-build -q -b html src output", "-e"),
    "pelican": (pelican_site, "pelican -q content -o output", "-e"),
    "make": (make_site, "make -s", "-e"),
}


def open_tab(chromium, page):
    tab = Tab(chromium.port, f"http://127.0.0.1:7010/{page}")
    if tab.wait_for(lambda l: True, 0, 10) is None:
        tab.call("Page.reload")
        if tab.wait_for(lambda l: True, 0, 20) is None:
            tab.close()
            raise RuntimeError("the page never loaded")
    return tab


def run_generator(args, binary, chromium, kind, pages, label):
    tmp = tempfile.mkdtemp(prefix="lumo-gen-")
    try:
        make, command, level = GENERATORS[kind]
        src, page = make(tmp, pages)
        build = f"cd {tmp} && {command or eleventy_bin() + ' --quiet'}"
        subprocess.run(build, shell=True, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        server = Lumo(binary, tmp, level)
        tab = diag = None
        try:
            tab = open_tab(chromium, page)
            diag = Diag(os.path.join(tmp, "output"))
            # One rebuild first: the program learns every file's bytes.
            rebuild_round(tab, src, build, "", "")
            return measure_rounds(args, tab, src, build, label, diag)
        finally:
            if diag:
                diag.close()
            if tab:
                tab.close()
            server.close()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def measure_rounds(args, tab, src, build, label, diag=None):
    rows = []
    text = open(src).read()
    # The edited text: a word each page file holds once.
    marker = "Paragraph of post 1." if "Paragraph of post 1." in text else (
        "Text of page 1." if "Text of page 1." in text else "Text 1.")
    current = marker
    for r in range(args.runs):
        new = f"Edit {r} of {label}."
        rows.append(rebuild_round(tab, src, build, current, new, diag))
        current = new
        time.sleep(0.3)
    return rows


# The burst: an editor saves the post this many times, this far apart, while
# `jekyll build --watch` rebuilds after each change it notices.
BURST_SAVES, BURST_GAP = 5, 0.08
BURST_LABEL = "jekyll --watch burst"


class JekyllWatch:
    """`jekyll build --watch -d output` in root, its lines stamped as they
    come. Ruby holds back what it prints to a pipe: a file required through
    RUBYOPT (outside the site, which would publish it) flushes every line."""

    def __init__(self, tmp, root):
        sync = os.path.join(tmp, "sync.rb")
        with open(sync, "w") as f:
            f.write("$stdout.sync = true\n$stderr.sync = true\n")
        self.lines = []  # (monotonic time, line)
        self.cond = threading.Condition()
        self.proc = subprocess.Popen(["jekyll", "build", "--watch", "-d", "output"], cwd=root,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT,
                                     env=dict(os.environ, RUBYOPT=f"-r{sync}"))
        threading.Thread(target=self._read, daemon=True).start()
        with self.cond:
            if not self.cond.wait_for(lambda: any("Auto-regeneration: enabled" in l
                                                  for _, l in self.lines), 120):
                self.close()
                raise RuntimeError("jekyll --watch did not start: "
                                   + " / ".join(l for _, l in self.lines[-5:]))

    def _read(self):
        for raw in iter(self.proc.stdout.readline, b""):
            line = raw.decode(errors="replace").strip()
            if line:
                with self.cond:
                    self.lines.append((time.monotonic(), line))
                    self.cond.notify_all()

    def between(self, t0, t1):
        with self.cond:
            return [(round((t - t0) * 1000, 1), l) for t, l in self.lines if t0 <= t <= t1]

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


POST_HEAD = '---\ntitle: "Post 1"\n---\n\n'


def burst_kind(load, final, drafts, old):
    """A load in a burst round: the final text, one of the saves before it,
    the post as Jekyll renders an empty file (its title alone), the old text,
    a 404 or something else."""
    title, text = load[1], load[2]
    if title.startswith("404") or text.startswith("404 Not Found"):
        return "404"
    if final in text:
        return "new"
    if any(d in text for d in drafts):
        return "draft"
    if old in text:
        return "old"
    if title == "Post 1" and text.strip() == "Post 1":
        return "blank"
    return "other"


def burst_round(tab, diag, jekyll, src, r, old):
    """Saves the post BURST_SAVES times, each emptied and then written whole;
    gives the loads, their kinds, last save -> the final text, Jekyll's
    rebuilds, and whether the tab ends connected on the final text."""
    # No "--" in them: Markdown makes that a dash.
    final = f"Burst {r}, final save."
    drafts = [f"Burst {r}, save {k}." for k in range(1, BURST_SAVES)]
    start_index = len(tab.loads)
    t0 = time.monotonic()
    saves = []
    for k, marker in enumerate(drafts + [final]):
        if k:
            time.sleep(BURST_GAP)
        # As editors that truncate and then write: for a moment the file is
        # there and empty.
        open(src, "w").close()
        with open(src, "w") as f:
            f.write(POST_HEAD + f"{marker}\n\n" * 20)
        saves.append(time.monotonic())
    i = tab.wait_for(lambda l: final in l[2], start_index, 30)
    time.sleep(SETTLE)
    end = tab.evaluate("JSON.stringify({live: document.documentElement.getAttribute("
                       "'data-live-reload'), text: document.body ? document.body.innerText"
                       " : ''})")
    end = json.loads(end) if end else {"live": None, "text": ""}
    t1 = time.monotonic()
    loads = tab.loads[start_index:]
    log = jekyll.between(t0, t1)
    events, peeks = diag.watch.between(t0, t1)

    def version(text):
        kind = burst_kind((0, "Post 1", re_text(text)), final, drafts, old)
        return f"{len(text.encode())} bytes, {kind}"

    return {
        "loads": len(loads),
        "kinds": [burst_kind(l, final, drafts, old) for l in loads],
        "ms": None if i is None else (tab.loads[i][0] - saves[-1]) * 1000,
        "rebuilds": sum(1 for _, l in log if "done in" in l),
        "connected": end.get("live") == "connected",
        "final": final in end.get("text", ""),
        "end": {"live": end.get("live"), "text": end.get("text", "")[:120]},
        "detail": {
            "saves": [round((t - t0) * 1000, 1) for t in saves],
            "jekyll": log,
            "page_versions": [(ms, path, version(text)) for ms, path, text in peeks],
            "loads": [(round((l[0] - t0) * 1000, 1), burst_kind(l, final, drafts, old))
                      for l in loads],
            "frames": diag.frames.between(t0, t1),
            "writes": events,
        },
    }


def re_text(html):
    """A written page's text as the tab would show it, near enough to tell
    which save it holds: the markup dropped."""
    out, inside = [], False
    for ch in html.split("<body>", 1)[-1]:
        if ch == "<":
            inside = True
        elif ch == ">":
            inside = False
        elif not inside:
            out.append(ch)
    return "".join(out)


def run_jekyll_burst(args, binary, chromium):
    tmp = tempfile.mkdtemp(prefix="lumo-burst-")
    root = os.path.join(tmp, "site")
    try:
        src, page = jekyll_site(root, 7)
        subprocess.run(["jekyll", "build", "-q", "-d", "output"], cwd=root, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The program first: Jekyll's watcher leaves out only the excluded
        # files that exist when it starts, and the program makes its log as
        # it starts. The other way round, every line of the log would start
        # a rebuild, and with it more lines.
        server = Lumo(binary, root, "-i")
        jekyll = tab = diag = None
        try:
            jekyll = JekyllWatch(tmp, root)
            tab = open_tab(chromium, page)
            diag = Diag(os.path.join(root, "output"), [os.path.join(root, "output", page)])
            # One save first, as it was: the program learns every file's bytes.
            old = "Paragraph of post 1."
            with open(src, "w") as f:
                f.write(POST_HEAD + f"{old}\n\n" * 20)
            time.sleep(2 * SETTLE)
            rows = []
            for r in range(1, args.runs + 1):
                rows.append(burst_round(tab, diag, jekyll, src, r, old))
                old = f"Burst {r}, final save."
                time.sleep(0.3)
            return rows
        finally:
            if diag:
                diag.close()
            if tab:
                tab.close()
            if jekyll:
                jekyll.close()
            server.close()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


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
            try:
                tab.wait_for(lambda l: True, 0, 30)
                time.sleep(1)
                return measure_rounds(args, tab, src, None, "peer")
            finally:
                tab.close()
        finally:
            proc.terminate()
            proc.wait(10)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


SAVE_PAGE = "<!DOCTYPE html><html><head><title>Save</title></head><body><p>{}</p></body></html>\n"


class SaveSite:
    """The saves scenario's folders: `output` (served) and `staged` beside it,
    and the names of the pages besides index.html."""

    def __init__(self, tmp, runs):
        self.tmp, self.runs = tmp, runs
        self.out = os.path.join(tmp, "output")
        self.staged = os.path.join(tmp, "staged")
        self.pages = []
        self.next_page = 1

    def write(self, folder, index_text):
        """A whole site as a build makes it: every file written anew."""
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(os.path.join(folder, "app", "js"))
        shutil.copy(RELOADER, os.path.join(folder, "app", "js"))
        with open(os.path.join(folder, "index.html"), "w") as f:
            f.write(SAVE_PAGE.format(index_text))
        for name in self.pages:
            with open(os.path.join(folder, name), "w") as f:
                f.write(SAVE_PAGE.format(f"Text of {name}."))

    def add_page(self):
        self.pages.append(f"page-{self.next_page}.html")
        self.next_page += 1


def two_hundred_pages(site, n):
    """index.html and 199 more pages in output."""
    while len(site.pages) < 199:
        site.add_page()
    site.write(site.out, f"Save{n}")


def stage_rsync(site, new):
    """The staged site: index.html edited, one page gone and one new, so
    that --delete has work too."""
    site.pages.pop(0)
    site.add_page()
    site.write(site.staged, new)


def stage_copy(site, new):
    """The staged site: output as it is (its git folder left out), index.html
    edited."""
    shutil.rmtree(site.staged, ignore_errors=True)
    shutil.copytree(site.out, site.staged, ignore=shutil.ignore_patterns(".git"))
    with open(os.path.join(site.staged, "index.html"), "w") as f:
        f.write(SAVE_PAGE.format(new))


def git_rounds(site, n):
    """output becomes a work tree on branch base, with one branch per round
    (round-1, ...) each changing every page: index.html to the round's text,
    the others to the round's revision. fast-import makes them without
    touching the work tree."""
    git = ["git", "-C", site.out, "-c", "user.name=Bench", "-c", "user.email=bench@example.invalid"]
    quiet = dict(check=True, stdout=subprocess.DEVNULL)
    subprocess.run(git + ["init", "-q", "-b", "base"], **quiet)
    subprocess.run(git + ["add", "-A"], **quiet)
    subprocess.run(git + ["commit", "-q", "-m", "base"], **quiet)
    stream = []
    for r in range(1, site.runs + 1):
        parent = "refs/heads/base^0" if r == 1 else f"refs/heads/round-{r - 1}"
        msg = f"round {r}"
        stream.append(f"commit refs/heads/round-{r}\n"
                      f"committer Bench <bench@example.invalid> {1700000000 + r} +0000\n"
                      f"data {len(msg)}\n{msg}\nfrom {parent}\n")
        files = [("index.html", SAVE_PAGE.format(f"Save{n + r}"))] + [
            (name, SAVE_PAGE.format(f"Text of {name}, revision {r}.")) for name in site.pages]
        for name, text in files:
            stream.append(f"M 100644 inline {name}\ndata {len(text.encode())}\n{text}\n")
    subprocess.run(git + ["fast-import", "--quiet"], input="".join(stream).encode(), **quiet)


class Save:
    """A save pattern: a shell command (None: written from here) run in cwd
    (under the scenario's folder), an optional setup before its first round
    (site, counter) and an optional stage before each round (site, new
    text), both outside the timing."""

    def __init__(self, cmd, cwd="output", setup=None, stage=None):
        self.cmd, self.cwd, self.setup, self.stage = cmd, cwd, setup, stage


# In this order: the single-file saves on a one-page site, then the 200-page
# site, which git then takes over, and last the one that removes output.
SAVES = {
    "in place": Save(None),
    "temp + rename": Save("printf '%s' \"$NEW\" > .index.tmp && mv .index.tmp index.html"),
    "sed -i": Save("sed -i \"s/$OLDW/$NEWW/\" index.html"),
    "cp": Save("printf '%s' \"$NEW\" > ../staged.html && cp ../staged.html index.html"),
    # Vim with its defaults: a swap file beside the page, writebackup,
    # backupcopy=auto. -es still makes the swap file (checked with inotify).
    "vim :wq": Save("vim -u DEFAULTS -i NONE -es -c \"%s/$OLDW/$NEWW/\" -c wq index.html"),
    "rsync --delete, 200 files": Save("rsync -a --delete staged/ output/", ".",
                                      two_hundred_pages, stage_rsync),
    "git checkout, 200 files": Save("git checkout -q round-$ROUND", "output", git_rounds),
    "rm -rf output && cp -r": Save("rm -rf output && cp -r staged output", ".", None, stage_copy),
}


def save_round(site, tab, frame_times, watch, save, r, old, new):
    """One save early in a wall-clock second (as a person's saves are far
    apart): loads, their kinds, action start -> the new text, and last write
    -> the first reload frame after it."""
    if save.stage:
        save.stage(site, new)
    env = dict(os.environ, NEW=SAVE_PAGE.format(new), OLDW=old, NEWW=new, ROUND=str(r))
    time.sleep(1.05 - (time.time() % 1.0))
    start_index, f0 = len(tab.loads), len(frame_times)
    t0 = time.monotonic()
    if save.cmd is None:
        with open(os.path.join(site.out, "index.html"), "w") as f:
            f.write(env["NEW"])
    else:
        subprocess.run(save.cmd, shell=True, cwd=os.path.join(site.tmp, save.cwd), env=env,
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    i = tab.wait_for(lambda l: new in l[2], start_index, 10)
    time.sleep(SETTLE)
    loads = tab.loads[start_index:]
    last, events = watch.last_since(t0)
    frames = frame_times[f0:]
    after = [t for t in frames if last is not None and t > last]
    return {"loads": len(loads), "kinds": [classify(l, new, old) for l in loads],
            "ms": None if i is None else (tab.loads[i][0] - t0) * 1000,
            "frame_ms": (after[0] - last) * 1000 if after else None,
            "frames": len(frames), "events": events}


def run_saves(args, binary, chromium):
    tmp = tempfile.mkdtemp(prefix="lumo-save-")
    site = SaveSite(tmp, args.runs)
    site.write(site.out, "Save0")
    results = {}
    server = Lumo(binary, tmp)
    watch = TreeWatch(site.out)
    tab = None
    try:
        tab = Tab(chromium.port, "http://127.0.0.1:7010/index.html")
        tab.wait_for(lambda l: True, 0, 30)
        frames = Ws("127.0.0.1", 7010, "/wsReload", origin="http://127.0.0.1:7010")
        frame_times = []
        threading.Thread(target=lambda: [frame_times.append(time.monotonic())
                                         for _ in iter(frames.recv, None)], daemon=True).start()
        n = 0
        for name, save in SAVES.items():
            if save.setup:
                save.setup(site, n)
                time.sleep(SETTLE)  # whatever the setup set off is over before the rounds
            rows = []
            for r in range(1, args.runs + 1):
                old, n = f"Save{n}", n + 1
                rows.append(save_round(site, tab, frame_times, watch, save, r, old, f"Save{n}"))
            results[name] = rows
    finally:
        if tab:
            tab.close()
        watch.close()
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


def burst_summary(rows):
    live = sum(1 for r in rows if r["connected"] and r["final"])
    kinds = [k for r in rows for k in r["kinds"]]
    builds = [r["rebuilds"] for r in rows]
    return (f"{live} of {len(rows)} connected on the final text | "
            f"{kinds.count('draft')} loads of an earlier save, {kinds.count('blank')} of the "
            f"emptied post | Jekyll rebuilds per burst {min(builds)}-{max(builds)} "
            f"(median {statistics.median(builds):g})")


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
                 ("eleventy small", "eleventy", 7), ("jekyll small", "jekyll", 7),
                 (BURST_LABEL, "burst", 7), ("sphinx small", "sphinx", 8),
                 ("pelican small", "pelican", 7), ("make + pandoc", "make", 6),
                 ("rm -rf output && hugo 1000", "hugo-clean", 1000),
                 ("hugo server (peer)", "peer", 7)]
    if args.large:
        scenarios += [("hugo 5000", "hugo", 5000), ("mkdocs 1000", "mkdocs", 1000),
                      ("eleventy 1000", "eleventy", 1000), ("sphinx 500", "sphinx", 500),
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
                elif kind == "burst":
                    results[name] = run_jekyll_burst(args, args.binary, chromium)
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
    # A page can show the new text before its build has ended (the
    # generator goes on with indexes and other pages): build end -> page is
    # then below zero; build start -> page counts the whole build.
    print("| scenario | one load per rebuild | loads on the old page or a 404 | "
          "build end (saves: action start; burst: last save) -> page with the new text, "
          "median | build start (peer: edit) -> page with the new text, median |")
    print("|---|---|---|---|---|")
    for name, rows in results.items():
        if isinstance(rows, dict):
            print(f"| {name} | error: {rows['error']} | | | |")
            continue
        start = ""
        if any("start_ms" in r for r in rows):
            start = summary(rows, "start_ms").split(" | ")[-1]
        print(f"| {name} | {summary(rows)} | {start} |")
        if name.startswith("save: "):
            print(f"| {name}, last write -> frame | | | "
                  f"{summary(rows, 'frame_ms').split(' | ')[-1]} | |")
        if name == BURST_LABEL:
            print(f"| {name}: tab at the end, rebuilds | {burst_summary(rows)} | |")


if __name__ == "__main__":
    main()
