#!/usr/bin/env python3
"""The built-in reload client in three engines (see bench/README.md, "Engines").

Chromium over the DevTools protocol, Firefox over WebDriver BiDi (its own
remote agent) and WebKitGTK over classic WebDriver (WebKitWebDriver driving
MiniBrowser under Xvfb) each show pages of one site served by lumoServer with
its built-in client; the harness edits files on disk and reads what the page
did: the scroll place across reloads (also through the 404 answer), the first
changed block outlined and brought into view, the loads and messages while a
page is missing, the client's console lines, a link to a page slow to answer,
and going back to a page. Prints a table of engine x check, with each figure
and whether it meets its goal.

Run through bench/engines.sh, which gives it a private network namespace.
"""
import argparse
import base64
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

PORT = 7010
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "out")
ORIGIN = f"http://127.0.0.1:{PORT}"
CHROMIUM = "/usr/bin/chromium"
FIREFOX = "/usr/bin/firefox-esr"
WEBKIT_DRIVER = "/usr/bin/WebKitWebDriver"
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
QUIET = 4.0  # seconds after the 404 shows in which further loads still count


# ---- the site ----

# Runs first in every page of the site (and, where the engine can add a
# script to each new document, in the server's 404 page too): counts the
# tab's documents and the reload messages they receive, keeps the client's
# console lines, and notes when a block was first marked as changed, all in
# the tab's sessionStorage or on the window.
PROBE = r"""(function () {
  if (window.lumoProbe) return;
  window.lumoProbe = true;
  var s = window.sessionStorage;
  function add(key, n) { s.setItem(key, String(+(s.getItem(key) || 0) + n)); }
  add("lumoLoads", 1);
  var Ws = window.WebSocket;
  window.WebSocket = function (u, p) {
    var w = p === undefined ? new Ws(u) : new Ws(u, p);
    add("lumoSockets", 1);
    w.addEventListener("message", function () {
      add("lumoMessages", 1);
      window.lumoMessageAt = performance.now();
    });
    return w;
  };
  window.WebSocket.prototype = Ws.prototype;
  ["CONNECTING", "OPEN", "CLOSING", "CLOSED"].forEach(function (k) { window.WebSocket[k] = Ws[k]; });
  var info = console.info;
  console.info = function (text) {
    var all = JSON.parse(s.getItem("lumoConsole") || "[]");
    all.push(String(text));
    s.setItem("lumoConsole", JSON.stringify(all));
    return info.apply(console, arguments);
  };
  new MutationObserver(function (m, o) {
    var el = document.querySelector("[data-live-reload-change]");
    if (!el) return;
    o.disconnect();
    var r = el.getBoundingClientRect();
    var anims = el.getAnimations ? el.getAnimations() : [];
    var fades = anims.some(function (a) {
      var k = a.effect.getKeyframes();
      return k.length > 2 && /rgba\(255, 153, 0, 0\)|transparent/.test(k[k.length - 1].outlineColor);
    });
    window.marked = { at: performance.now(), text: el.textContent, top: r.top, bottom: r.bottom,
                      height: innerHeight, outline: getComputedStyle(el).outlineStyle,
                      style: el.getAttribute("style"), fades: fades };
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ["data-live-reload-change"] });
})();"""


def long_page(edited=(), comment=""):
    """Many screens of 100 px blocks; the content above the reader grows by
    400 px 300 ms after load, as a late image or banner does."""
    html = ("<!DOCTYPE html><html><head><title>Long</title><script>" + PROBE + "</script>"
            "<style>body { margin: 0 } h1, p { margin: 0; height: 100px }</style></head>"
            "<body><div id=\"late\"></div><h1>Long</h1>\n")
    for i in range(120):
        html += f"<p>Paragraph {i}{', edited' if i in edited else ''}</p>\n"
    return (html + comment +
            "<script>addEventListener('load', function () { setTimeout(function () {"
            " document.getElementById('late').style.height = '400px';"
            " document.documentElement.dataset.grown = '1'; }, 300); });</script>\n</body></html>\n")


def simple_page(title, heading, sheet=False):
    link = '<link rel="stylesheet" href="css/site.css">' if sheet else ""
    return (f"<!DOCTYPE html><html><head><title>{title}</title><script>{PROBE}</script>{link}"
            f"</head><body><h1>{heading}</h1><p>Text.</p></body></html>\n")


def svg(size):
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{size}" height="{size}"></svg>\n')


# Each kind of image reference the client swaps in place: the file, and the
# markup (or sheet rule) that loads it.
IMAGES = [
    ("img src", "plain.svg", '<img src="img/plain.svg">'),
    ("img srcset", "set.svg", '<img srcset="img/set.svg 1x, img/set2.svg 2x">'),
    ("picture source", "source.svg",
     '<picture><source srcset="img/source.svg" type="image/svg+xml"><img src="img/none.png">'
     '</picture>'),
    ("CSS background", "bg.svg", '<div id="bg"></div>'),
    ("SVG image", "svgimage.svg",
     '<svg width="20" height="20"><image href="img/svgimage.svg" width="20" height="20"/></svg>'),
]


def images_page():
    return ("<!DOCTYPE html><html><head><title>Images</title><script>" + PROBE + "</script>"
            '<link rel="stylesheet" href="css/images.css"></head><body><h1>Images</h1>' +
            "".join(markup for _, _, markup in IMAGES) + "</body></html>\n")


def imports_page():
    return ("<!DOCTYPE html><html><head><title>Imports</title><script>" + PROBE + "</script>"
            '<link rel="stylesheet" href="css/outer.css"></head><body><h1>Imports</h1>'
            "</body></html>\n")


def rendered_page(body):
    """A block a script rewrites at load (a renderer), and one the author edits."""
    return ("<!DOCTYPE html><html><head><title>Rendered</title><script>" + PROBE + "</script>"
            '</head><body><h1>Rendered</h1><p id="clock">Not rendered yet</p>'
            f'<main><p style="color: rgb(0, 0, 255)">{body}</p></main>'
            "<script>addEventListener('load', function () {"
            " document.getElementById('clock').textContent = 'Rendered ' + Math.random(); });"
            "</script></body></html>\n")


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def make_site(site):
    write(os.path.join(site, "index.html"), simple_page("Home", "Home", sheet=True))
    write(os.path.join(site, "about.html"), simple_page("About", "About"))
    write(os.path.join(site, "long.html"), long_page())
    write(os.path.join(site, "css", "site.css"), "h1 { color: rgb(0, 0, 0); }\n")
    write(os.path.join(site, "feed.xml"), "<rss></rss>\n")
    write(os.path.join(site, "notes.txt"), "notes\n")
    for _, name, _ in IMAGES:
        write(os.path.join(site, "img", name), svg(5))
    write(os.path.join(site, "css", "images.css"),
          '#bg { width: 10px; height: 10px; background-image: url("../img/bg.svg"); }\n')
    write(os.path.join(site, "images.html"), images_page())
    write(os.path.join(site, "css", "outer.css"), '@import url("inner.css");\n')
    write(os.path.join(site, "css", "inner.css"), "h1 { color: rgb(1, 2, 3); }\n")
    write(os.path.join(site, "imports.html"), imports_page())
    write(os.path.join(site, "rendered.html"), rendered_page("Body"))


def fresh_second():
    """Early in a fresh wall-clock second: the program sends at most one
    message a second, and a change late in one would wait for the next."""
    now = time.time()
    time.sleep(1 - (now % 1) + 0.05)


def until(check, limit, pause=0.02):
    """check() once it is truthy, polled within limit seconds; else None."""
    end = time.monotonic() + limit
    while True:
        try:
            v = check()
        except EngineError:
            v = None  # a document going away under the call
        if v:
            return v
        if time.monotonic() >= end:
            return None
        time.sleep(pause)


# ---- the program ----

def stop_process(proc, log=None):
    """Ends the program, a browser or a driver: asked first, killed after 10 s."""
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    if log:
        log.close()


class Server:
    """lumoServer at Debug level, its console lines kept with the time read."""

    def __init__(self, binary, root):
        # A stand-in for the desktop's URL opener: the program opens the
        # browser at start.
        bindir = os.path.join(root, "bin")
        write(os.path.join(bindir, "xdg-open"), "#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(bindir, "xdg-open"), 0o755)
        self.argv = [binary, "-d", "site"]
        self.root = root
        self.env = dict(os.environ, PATH=bindir + ":" + os.environ["PATH"])
        self.lines = []
        self.lock = threading.Lock()
        self._start()

    def _start(self):
        self.proc = subprocess.Popen(self.argv, cwd=self.root, env=self.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=self._read, args=(self.proc,), daemon=True).start()
        if not until(lambda: http_status("/css/site.css") == 200, 20, 0.05):
            raise RuntimeError("the program did not serve:\n" + "\n".join(self.lines[-20:]))

    def restart(self, meanwhile):
        """Stops the program, calls meanwhile(), starts it again."""
        stop_process(self.proc)
        meanwhile()
        self._start()

    def _read(self, proc):
        for line in proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def mark(self):
        with self.lock:
            return len(self.lines)

    def since(self, mark):
        with self.lock:
            return self.lines[mark:]

    def count(self, mark, pattern):
        return sum(1 for line in self.since(mark) if re.search(pattern, line))

    def stop(self):
        stop_process(self.proc)


def http_status(path):
    try:
        with urllib.request.urlopen(ORIGIN + path, timeout=5) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code
    except OSError:
        return None


# ---- a small WebSocket client (RFC 6455) carrying JSON messages ----

class EngineError(Exception):
    pass


class JsonSocket:
    """JSON messages over one WebSocket; answers matched by id, events kept."""

    def __init__(self, host, port, path):
        self.s = socket.create_connection((host, port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall((f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                        f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        buf = b""
        while b"\r\n\r\n" not in buf:
            chunk = self.s.recv(4096)
            if not chunk:
                raise EngineError("WebSocket handshake failed")
            buf += chunk
        head, self.buf = buf.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise EngineError("WebSocket handshake refused: " + head.decode(errors="replace"))
        self.s.settimeout(None)
        self.next_id = 0
        self.answers = {}
        self.events = []
        self.cond = threading.Condition()
        self.closed = False
        threading.Thread(target=self._read, daemon=True).start()

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk

    def _frame(self):
        parts = []
        while True:
            self._need(2)
            b0, n, at = self.buf[0], self.buf[1] & 0x7F, 2
            if n == 126:
                self._need(4)
                n, at = struct.unpack("!H", self.buf[2:4])[0], 4
            elif n == 127:
                self._need(10)
                n, at = struct.unpack("!Q", self.buf[2:10])[0], 10
            self._need(at + n)
            payload, self.buf = self.buf[at:at + n], self.buf[at + n:]
            if b0 & 0x0F == 8:
                raise EOFError
            if b0 & 0x0F in (9, 10):
                continue
            parts.append(payload)
            if b0 & 0x80:
                return b"".join(parts)

    def _read(self):
        try:
            while True:
                msg = json.loads(self._frame())
                with self.cond:
                    if "id" in msg and ("result" in msg or "error" in msg or "type" in msg):
                        self.answers[msg["id"]] = msg
                    else:
                        self.events.append(msg)
                    self.cond.notify_all()
        except (EOFError, OSError, ValueError):
            with self.cond:
                self.closed = True
                self.cond.notify_all()

    def send(self, msg):
        with self.cond:
            self.next_id += 1
            msg = dict(msg, id=self.next_id)
        data = json.dumps(msg).encode()
        n = len(data)
        head = bytes([0x81])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack("!H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack("!Q", n)
        mask = os.urandom(4)
        self.s.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))
        return msg["id"]

    def call(self, msg, limit=30):
        i = self.send(msg)
        end = time.monotonic() + limit
        with self.cond:
            while i not in self.answers:
                left = end - time.monotonic()
                if left <= 0 or self.closed:
                    raise EngineError(f"{msg['method']}: no answer")
                self.cond.wait(left)
            return self.answers.pop(i)

    def take(self, method):
        with self.cond:
            out = [e for e in self.events if e.get("method") == method]
            self.events = [e for e in self.events if e.get("method") != method]
            return out

    def close(self):
        try:
            self.s.close()
        except OSError:
            pass


# ---- the engines: one tab each, the same few operations ----

class Engine:
    """open(url); js(expression) -> its JSON value (a promise awaited);
    console() -> the client's console lines since the last call, or None
    where the engine does not give them."""
    name = "?"
    console_note = ""

    def console(self):
        return None

    def close(self):
        pass


def wait_port_file(path, limit):
    def read():
        try:
            with open(path) as f:
                lines = f.read().splitlines()
            return lines if len(lines) >= 2 else None
        except OSError:
            return None
    return until(read, limit, 0.05)


class Chromium(Engine):
    name = "Chromium"
    console_note = "DevTools Runtime.consoleAPICalled"
    flags = []

    def __init__(self, tmp):
        profile = os.path.join(tmp, "chromium")
        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--no-first-run", "--remote-debugging-port=0", "--user-data-dir=" + profile] +
            self.flags + ["about:blank"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        lines = wait_port_file(os.path.join(profile, "DevToolsActivePort"), 30)
        if not lines:
            raise EngineError("Chromium did not open its DevTools port")
        self.ws = JsonSocket("127.0.0.1", int(lines[0]), lines[1])
        target = self._call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self._call("Target.attachToTarget",
                                  {"targetId": target, "flatten": True})["sessionId"]
        for m in ("Page.enable", "Runtime.enable"):
            self._call(m, {}, self.session)
        self._call("Page.addScriptToEvaluateOnNewDocument", {"source": PROBE}, self.session)
        self.version = self._call("Browser.getVersion", {})["product"]

    def _call(self, method, params, session=None):
        msg = {"method": method, "params": params}
        if session:
            msg["sessionId"] = session
        r = self.ws.call(msg)
        if "error" in r:
            raise EngineError(f"{method}: {r['error']}")
        return r["result"]

    def open(self, url):
        self._call("Page.navigate", {"url": url}, self.session)

    def js(self, expr):
        r = self._call("Runtime.evaluate", {"expression": expr, "returnByValue": True,
                                            "awaitPromise": True}, self.session)
        if "exceptionDetails" in r:
            raise EngineError(str(r["exceptionDetails"].get("text")))
        return r["result"].get("value")

    def console(self):
        out = []
        for e in self.ws.take("Runtime.consoleAPICalled"):
            args = e["params"]["args"]
            if args and str(args[0].get("value", "")).startswith("lumoServer: "):
                out.append(args[0]["value"])
        return out

    def close(self):
        self.ws.close()
        self.proc.kill()
        self.proc.wait()


class ChromiumNoBfcache(Chromium):
    """Chromium keeping no page to go back to: Back shows a page from its HTTP
    cache without asking the server, as Firefox does and as Chromium does for
    a page its back/forward cache refused."""
    name = "Chromium, no back/forward cache"
    flags = ["--disable-features=BackForwardCache"]


class Firefox(Engine):
    name = "Firefox"
    console_note = "BiDi log.entryAdded"

    def __init__(self, tmp):
        profile = os.path.join(tmp, "firefox")
        os.makedirs(profile)
        # No update checks, no first-run pages, nothing fetched from outside.
        write(os.path.join(profile, "user.js"), "".join(
            f'user_pref("{k}", {json.dumps(v)});\n' for k, v in {
                "app.update.disabledForTesting": True,
                "browser.shell.checkDefaultBrowser": False,
                "browser.startup.homepage_override.mstone": "ignore",
                "datareporting.policy.dataSubmissionEnabled": False,
                "toolkit.telemetry.reportingpolicy.firstRun": False,
                "browser.aboutwelcome.enabled": False,
            }.items()))
        self.log = open(os.path.join(tmp, "firefox.log"), "w")
        self.proc = subprocess.Popen(
            [FIREFOX, "--headless", "--no-remote", "--profile", profile,
             "--remote-debugging-port=0", "about:blank"],
            stdout=self.log, stderr=subprocess.STDOUT,
            env=dict(os.environ, HOME=tmp, MOZ_CRASHREPORTER_DISABLE="1"))
        # Firefox writes the port it took into the profile once listening.
        port = until(lambda: self._port(profile), 60, 0.1)
        if not port:
            raise EngineError("Firefox did not open its remote agent")
        self.ws = JsonSocket("127.0.0.1", port, "/session")
        r = self._call("session.new", {"capabilities": {}})
        self.version = r["capabilities"].get("browserVersion", "")
        self.context = self._call("browsingContext.getTree", {})["contexts"][0]["context"]
        self._call("script.addPreloadScript", {"functionDeclaration": "() => {" + PROBE + "}"})
        self._call("session.subscribe", {"events": ["log.entryAdded"]})

    @staticmethod
    def _port(profile):
        try:
            with open(os.path.join(profile, "WebDriverBiDiServer.json")) as f:
                return json.load(f)["ws_port"]
        except (OSError, ValueError, KeyError):
            return None

    def _call(self, method, params):
        r = self.ws.call({"method": method, "params": params})
        if r.get("type") == "error":
            raise EngineError(f"{method}: {r.get('error')}: {r.get('message')}")
        return r["result"]

    def open(self, url):
        self._call("browsingContext.navigate", {"context": self.context, "url": url,
                                                "wait": "none"})

    def js(self, expr):
        r = self._call("script.evaluate", {
            "expression": "(async () => JSON.stringify(await (" + expr + ")))()",
            "target": {"context": self.context}, "awaitPromise": True})
        if r.get("type") == "exception":
            raise EngineError(r["exceptionDetails"].get("text"))
        v = r["result"].get("value")
        return None if v is None else json.loads(v)

    def console(self):
        out = []
        for e in self.ws.take("log.entryAdded"):
            text = e["params"].get("text") or ""
            if text.startswith("lumoServer: "):
                out.append(text)
        return out

    def close(self):
        try:
            self._call("session.end", {})
        except EngineError:
            pass
        self.ws.close()
        stop_process(self.proc, self.log)


class WebKit(Engine):
    """Classic WebDriver: no events, no script added to each new document; the
    console lines are the ones the site's own pages keep (the probe), and the
    404 page's loads are counted on the program's side."""
    name = "WebKitGTK"
    console_note = "page hook (sessionStorage), 404 page not covered"

    def __init__(self, tmp):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.log = open(os.path.join(tmp, "webkit.log"), "w")
        self.proc = subprocess.Popen([WEBKIT_DRIVER, f"--port={self.port}"],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.session = None
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def _start(self):
        if not until(lambda: self._status(), 30, 0.1):
            raise EngineError("WebKitWebDriver did not answer")
        r = self._req("POST", "/session", {"capabilities": {"alwaysMatch": {
            # The driver passes a named binary only the arguments given.
            "webkitgtk:browserOptions": {"binary": MINIBROWSER, "args": ["--automation"]}}}})
        self.session = r["sessionId"]
        self.version = r["capabilities"].get("browserVersion", "")

    def _status(self):
        try:
            return self._req("GET", "/status")
        except (OSError, EngineError):
            return None

    def _req(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                     method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return json.loads(r.read())["value"]
        except urllib.error.HTTPError as e:
            raise EngineError(f"{method} {path}: {e.read().decode(errors='replace')[:300]}")

    def open(self, url):
        # Navigation waits for the load; a page that never finishes is no
        # matter here.
        self._req("POST", f"/session/{self.session}/url", {"url": url})

    def js(self, expr):
        return self._req("POST", f"/session/{self.session}/execute/sync",
                         {"script": "return (" + expr + ");", "args": []})

    def console(self):
        try:
            lines = self.js("(function () { var s = sessionStorage, l = s.getItem('lumoConsole');"
                            " s.removeItem('lumoConsole'); return JSON.parse(l || '[]'); })()")
        except EngineError:
            return []  # no storage in a blank page
        return [l for l in lines if l.startswith("lumoServer: ")]

    def close(self):
        if self.session:
            try:
                self._req("DELETE", f"/session/{self.session}")
            except (OSError, EngineError):
                pass
        stop_process(self.proc, self.log)


# ---- the checks ----

class Checks:
    def __init__(self, eng, server, site):
        self.e = eng
        self.server = server
        self.site = site
        self.rows = []  # (check, figure, passed, note)

    def add(self, check, figure, passed, note=""):
        self.rows.append((check, figure, passed, note))
        print(f"  {self.e.name:9} {check:38} {figure:>12} {'pass' if passed else 'FAIL'} {note}",
              flush=True)

    def page(self, name):
        return os.path.join(self.site, name)

    def prepare(self, name, text):
        """Puts a page as a check starts from, and waits until the program
        has told its change (to no page yet), so that a page opened next is
        not reloaded under the check by an earlier step's edit."""
        path = self.page(name)
        try:
            with open(path) as f:
                if f.read() == text:
                    return
        except OSError:
            pass
        start = self.server.mark()
        write(path, text)
        until(lambda: self.server.count(start, r"Reload check: .*" + re.escape("/" + name)), 5)

    def goto(self, path):
        self.e.open(ORIGIN + path)
        if not until(lambda: self.e.js("document.readyState === 'complete' && "
                                       "document.documentElement.dataset.liveReload"
                                       " === 'connected'"), 20):
            raise EngineError(f"{path} did not load and connect")

    def connected(self):
        return until(lambda: self.e.js("document.documentElement.dataset.liveReload"
                                       " === 'connected'"), 15)

    def tag_document(self):
        """Marks the current document, so the next one is told apart."""
        self.e.js("window.lumoOld = true")

    def new_document(self, limit=15):
        return until(lambda: self.e.js("window.lumoOld === undefined && "
                                       "document.readyState === 'complete'"), limit)

    def settled_y(self):
        """scrollY once the late content has grown and two frames have gone."""
        if not until(lambda: self.e.js("document.documentElement.dataset.grown === '1'"), 15):
            return None
        return self.e.js("new Promise(function (done) { requestAnimationFrame(function () {"
                         " requestAnimationFrame(function () { done(scrollY); }); }); })")

    def scroll_to(self, y):
        self.e.js(f"scrollTo(0, {y})")
        got = until(lambda: self.settled_y() == y, 5)
        if not got:
            raise EngineError(f"could not scroll to {y}")

    def place(self):
        """(a) and (b): the place across a reload, and across the 404 round trip."""
        self.prepare("long.html", long_page())
        self.goto("/long.html")
        self.settled_y()
        self.scroll_to(3000)
        self.tag_document()
        fresh_second()
        write(self.page("long.html"), long_page(comment="<!-- edited -->\n"))
        y = self.settled_y() if self.new_document() else None
        self.add("(a) place after reload, px (3000)", "none" if y is None else f"{y:g}",
                 y is not None and abs(y - 3000) <= 2)

        self.connected()
        fresh_second()
        os.remove(self.page("long.html"))
        shown = until(lambda: self.e.js("document.title") == "404 Not Found", 15)
        if shown:
            self.connected()
            write(self.page("long.html"), long_page())
            back = until(lambda: self.e.js("document.title") == "Long", 15)
            y = self.settled_y() if back else None
        else:
            write(self.page("long.html"), long_page())
            y = None
        self.add("(b) place after 404 round trip, px", "none" if y is None else f"{y:g}",
                 y is not None and abs(y - 3000) <= 2,
                 "" if shown else "the 404 page never showed")

    def change(self):
        """(c) and (d): the first changed block, far below and in view."""
        self.prepare("long.html", long_page())
        self.goto("/long.html")
        self.settled_y()
        screen = self.e.js("innerHeight")
        edited = []
        for check, index in (("(c) change 4 screens below", 4 * screen // 100 + 3),
                             ("(d) change in view", 2)):
            self.scroll_to(0)
            self.tag_document()
            fresh_second()
            edited.append(index)
            write(self.page("long.html"), long_page(edited))
            if not self.new_document():
                self.add(check, "no reload", False)
                continue
            m = until(lambda: self.e.js("window.marked || null"), 10)
            if not m:
                self.add(check, "not marked", False)
                continue
            load_to_mark = self.e.js(
                "window.marked.at - performance.getEntriesByType('navigation')[0].loadEventStart")
            y = self.settled_y()
            # In view when marked; a change brought into view stays there as
            # the layout grows (a change in view may be pushed down by it).
            in_view = m["top"] >= 0 and m["bottom"] <= m["height"]
            if index != 2:
                box = self.e.js("(function () { var r = document.querySelectorAll('p')[%d]"
                                ".getBoundingClientRect(); return [r.top, r.bottom, innerHeight];"
                                " })()" % index)
                in_view = in_view and box[0] >= 0 and box[1] <= box[2]
            right = m["text"] == f"Paragraph {index}, edited"
            ok = right and m["outline"] == "solid" and in_view
            if index == 2:
                ok = ok and y == 0
            note = (f"{'' if right else 'marked ' + repr(m['text']) + '; '}"
                    f"outline {m['outline']}, {'in view' if in_view else 'NOT in view'}"
                    f", scrollY {y:g}")
            self.add(check + ", load->mark ms", f"{load_to_mark:.1f}", ok, note)

    def missing(self):
        """(e): the page and another file deleted together while shown."""
        self.prepare("about.html", simple_page("About", "About"))
        self.goto("/about.html")
        self.e.js("['lumoLoads', 'lumoMessages', 'lumoSockets'].forEach("
                  "function (k) { sessionStorage.removeItem(k); })")
        start = self.server.mark()
        fresh_second()
        os.remove(self.page("about.html"))
        os.remove(self.page("notes.txt"))
        shown = until(lambda: self.e.js("document.title") == "404 Not Found", 20)
        # Whatever else comes, comes within the next seconds (a page that
        # reconnects reloads again within some 2 s, the 404 answer's wait).
        if shown:
            time.sleep(QUIET)
        counts = self.e.js("[+(sessionStorage.lumoLoads || 0), +(sessionStorage.lumoMessages || 0),"
                           " +(sessionStorage.lumoSockets || 0)]") if shown else [None] * 3
        requests = self.server.count(start, r"Requested \[/about\.html\]")
        joins = self.server.count(start, r"Page loaded at .* joined")
        # The tab's messages, summed over its documents; where the engine
        # cannot add the probe to the program's 404 page, only the old page's.
        self.add("(e) missing: page requests / messages", f"{requests} / {counts[1]}",
                 bool(shown) and requests == 1 and counts[1] == 1,
                 f"in tab: loads {counts[0]}, sockets {counts[2]}; program: {joins} joined" +
                 ("" if shown else "; the 404 page never showed"))
        self.connected()
        back_mark = self.server.mark()
        write(self.page("about.html"), simple_page("About", "About"))
        write(self.page("notes.txt"), "notes\n")
        back = until(lambda: self.e.js("document.title") == "About", 15)
        if back:
            time.sleep(QUIET)
        requests = self.server.count(back_mark, r"Requested \[/about\.html\]")
        self.add("(e) written back: page requests", str(requests), bool(back) and requests == 1,
                 "" if back else "the page never came back")

    def leave(self):
        """(g) and (h): leaving a page by a link, and coming back to it."""
        self.prepare("long.html", long_page())
        self.goto("/long.html")
        self.e.console()
        start = self.server.mark()
        # A link to a page the program is slow to answer (a missing one is
        # looked for for 2 s): the tab must get there, the old page must not
        # take its socket closing for a lost server and reload itself.
        self.e.js("(location.href = '/missing.html', 1)")
        landed = until(lambda: self.e.js("location.pathname + ' ' + document.title")
                       == "/missing.html 404 Not Found", 10)
        where = self.e.js("location.pathname")
        again = self.server.count(start, r"Requested \[/long\.html\]")
        lines = self.e.console() or []
        self.add("(g) link to a slow page: lands there", "yes" if landed else where,
                 bool(landed) and again == 0,
                 f"old page requested again {again}x" + ("; " + json.dumps(lines) if lines else ""))

        # Back and forward: a page the browser kept (its back/forward cache)
        # comes back as it was, listening, without a reload.
        self.goto("/long.html")
        self.goto("/about.html")
        self.e.js("sessionStorage.removeItem('lumoLoads')")
        self.e.console()
        start = self.server.mark()
        fresh_second()
        write(self.page("feed.xml"), f"<rss>{time.time()}</rss>\n")
        until(lambda: self.server.count(start, r"sent files /feed\.xml"), 10)
        sent = re.findall(r"sent files /feed\.xml to (\d+) page", "\n".join(self.server.since(start)))
        self.e.js("(history.back(), 1)")
        until(lambda: self.e.js("location.pathname") == "/long.html" and self.connected(), 10)
        # A page that takes the cache's closed socket for a lost server
        # reloads once it reconnects: give it the time to.
        time.sleep(2)
        loads = self.e.js("+(sessionStorage.lumoLoads || 0)")
        nav = self.e.js("performance.getEntriesByType('navigation')[0].type")
        lines = [l for l in (self.e.console() or []) if "feed.xml" not in l]
        self.tag_document()
        fresh_second()
        write(self.page("long.html"), long_page(comment="<!-- back -->\n"))
        listens = self.new_document()
        # Restored from the cache (no load) or loaded anew (Firefox, when it
        # kept no copy): either way no reload, and no line about the server.
        quiet = nav != "reload" and not lines
        figure = "reloaded" if nav == "reload" else "a line" if lines else "no"
        self.add("(h) back to a page: reload, line", figure, quiet and bool(listens),
                 f"{'restored' if loads == 0 else 'loaded'}, navigation {nav}; feed.xml sent to "
                 f"{'/'.join(sent) or '?'} page(s) while away; "
                 f"{'listens' if listens else 'NOT listening'}" +
                 ("; " + json.dumps(lines) if lines else ""))

        # The page changed while the tab was away: back, it shows the change
        # (a page the browser kept is sent the change when it connects).
        self.goto("/about.html")
        self.e.console()
        fresh_second()
        start = self.server.mark()
        write(self.page("long.html"), long_page(edited=[1]))
        # Gone out while the page was away: back, it has to catch up.
        until(lambda: self.server.count(start, r"sent files /long\.html"), 10)
        start = time.monotonic()
        self.e.js("(history.back(), 1)")
        shown = bool(until(lambda: self.e.js("location.pathname === '/long.html' && "
                                             "document.readyState === 'complete' && "
                                             "document.querySelectorAll('p')[1].textContent"
                                             " === 'Paragraph 1, edited'"), 10))
        took = time.monotonic() - start
        lines = self.e.console() or []
        self.add("(i) back to a page changed meanwhile, s", f"{took:.2f}" if shown else "old",
                 shown and took <= 1, "; ".join(lines))

        # The program restarted while the tab was away, the page edited
        # meanwhile: the new program knows nothing of the change, the page
        # still has to show it.
        self.goto("/long.html")
        self.goto("/about.html")
        self.tag_document()
        self.server.restart(lambda: write(self.page("long.html"), long_page(edited=[1, 2])))
        # The page shown reloads once the program is back.
        if not (self.new_document(20) and self.connected()):
            self.add("(o) back after a restart, s", "-", False, "the shown page did not come back")
            return
        self.e.console()
        start = time.monotonic()
        self.e.js("(history.back(), 1)")
        shown = bool(until(lambda: self.e.js("location.pathname === '/long.html' && "
                                             "document.readyState === 'complete' && "
                                             "document.querySelectorAll('p')[2].textContent"
                                             " === 'Paragraph 2, edited'"), 10))
        took = time.monotonic() - start
        lines = self.e.console() or []
        self.add("(o) back after a restart, changed meanwhile, s", f"{took:.2f}" if shown else "old",
                 shown and took <= 1, "; ".join(lines))

    def inplace(self):
        """(j) to (n): images and an imported sheet swapped in place, the first
        change beside a renderer's block, the outline, a click during a message."""
        self.goto("/images.html")
        self.tag_document()
        size = 6
        for kind, name, _ in IMAGES:
            self.e.js("window.lumoMessageAt = 0")
            fresh_second()
            write(self.page(os.path.join("img", name)), svg(size))
            size += 1
            entry = until(lambda: self.e.js(
                "(function () { var e = performance.getEntriesByType('resource').filter("
                "function (e) { return e.name.indexOf('/img/%s?liveReload=') > 0; }).pop();"
                " return e && window.lumoMessageAt ? e.responseEnd - window.lumoMessageAt : null;"
                " })()" % name), 10)
            same = self.e.js("window.lumoOld === true")
            ok = entry is not None and same and entry <= 50
            self.add(f"(j) image swapped ({kind}), ms", "-" if entry is None else f"{entry:.1f}",
                     ok, "same document" if same else "RELOADED")

        self.goto("/imports.html")
        self.tag_document()
        fresh_second()
        colour = f"rgb(4, 5, {int(time.time()) % 200})"
        write(os.path.join(self.site, "css", "inner.css"), f"h1 {{ color: {colour}; }}\n")
        swapped = until(lambda: self.e.js(
            "getComputedStyle(document.querySelector('h1')).color") == colour, 10)
        same = self.e.js("window.lumoOld === true")
        self.add("(k) @import-ed sheet edited", "swapped" if swapped and same else
                 "reloaded" if swapped else "old", bool(swapped) and same)

        self.prepare("rendered.html", rendered_page("Body"))
        self.goto("/rendered.html")
        self.tag_document()
        fresh_second()
        write(self.page("rendered.html"), rendered_page("Body, edited"))
        self.new_document()
        m = until(lambda: self.e.js("window.marked || null"), 10)
        text = m["text"] if m else None
        self.add("(l) renderer's block beside an edit", repr(text), text == "Body, edited",
                 "outline on the edited block" if text == "Body, edited" else "")
        ended = until(lambda: self.e.js(
            "!document.querySelector('[data-live-reload-change]') && "
            "document.querySelector('main p').getAttribute('style')"), 10)
        # The attribute as the page wrote it, before, during and after.
        untouched = ended == "color: rgb(0, 0, 255)" and (m or {}).get("style") == ended
        fades = bool(m and m.get("fades"))
        self.add("(m) outline: page style after, fade",
                 f"{'untouched' if untouched else 'changed'}; {'fades' if fades else 'no fade'}",
                 untouched and fades, f"style after: {ended!r}")

        self.prepare("long.html", long_page())
        self.goto("/long.html")
        fresh_second()
        start = self.server.mark()
        # A link to a page slow to answer, and the page edited meanwhile: the
        # click wins, the old page is not reloaded.
        self.e.js("(location.href = '/missing.html', 1)")
        time.sleep(0.3)
        write(self.page("long.html"), long_page(comment="<!-- during a click -->\n"))
        landed = until(lambda: self.e.js("location.pathname + ' ' + document.title")
                       == "/missing.html 404 Not Found", 10)
        again = self.server.count(start, r"Requested \[/long\.html\]")
        self.add("(n) message during a click on a slow link", "new page" if landed else "stayed",
                 bool(landed) and again == 0, f"old page requested again {again}x")

    def console(self):
        """(f): one line per message, naming what changed."""
        if self.e.console() is None:
            self.add("(f) console lines", "-", True, "not readable")
            return
        self.prepare("index.html", simple_page("Home", "Home", sheet=True))
        self.goto("/")
        self.e.console()
        colour = f"rgb(1, 1, {int(time.time()) % 200})"
        cases = [
            (lambda: write(self.page("feed.xml"), f"<rss>{time.time()}</rss>\n"),
             "lumoServer: /feed.xml changed: not used by this page"),
            (lambda: write(os.path.join(self.site, "css", "site.css"),
                           f"h1 {{ color: {colour}; }}\n"),
             "lumoServer: /css/site.css swapped, no reload"),
            (lambda: write(self.page("index.html"), simple_page("Home", "Home, edited", True)),
             "lumoServer: /index.html changed: reloading"),
        ]
        got = []
        self.tag_document()
        for change, line in cases:
            fresh_second()
            change()
            until(lambda: got.extend(self.e.console()) or line in got, 10)
            if "swapped" in line:
                # The new sheet applies, in the same document.
                swapped = until(lambda: self.e.js(
                    "window.lumoOld === true && getComputedStyle(document.querySelector('h1'))"
                    ".color") == colour, 10)
                self.add("(f) stylesheet applied in place", "yes" if swapped else "no",
                         bool(swapped))
        self.new_document()
        self.connected()
        got.extend(self.e.console())
        # The reloaded page's own line comes last.
        want = [c[1] for c in cases] + ['lumoServer: first change, <h1> "Home, edited", is in view']
        self.add("(f) console lines, one per message", f"{len(got)} for {len(want)}", got == want,
                 self.e.console_note + ("" if got == want else "; got " + json.dumps(got)))


def run_engine(make, tmp, server, site, only):
    try:
        eng = make(tmp)
    except (EngineError, OSError, KeyError) as e:
        print(f"  {make.name}: cannot drive it: {e}", flush=True)
        return make.name, None, str(e)
    print(f"{eng.name} {eng.version}", flush=True)
    c = Checks(eng, server, site)
    try:
        for step in ("place", "change", "missing", "console", "leave", "inplace"):
            if not only or step in only:
                try:
                    getattr(c, step)()
                except EngineError as e:
                    c.add(step, "error", False, str(e)[:200])
    finally:
        eng.close()
    return f"{eng.name} {eng.version}", c.rows, ""


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--engines", default="chromium,firefox,webkit")
    ap.add_argument("--only", default="", help="place,change,missing,console,leave,inplace")
    ap.add_argument("--client", help="a reload script for the site to ship in place of the "
                    "built-in client (an older version, say)")
    args = ap.parse_args()
    engines = {"chromium": (Chromium, CHROMIUM),
               "chromium-nobfcache": (ChromiumNoBfcache, CHROMIUM), "firefox": (Firefox, FIREFOX),
               "webkit": (WebKit, WEBKIT_DRIVER)}
    only = [s for s in args.only.split(",") if s]
    results = []
    for key in args.engines.split(","):
        make, exe = engines[key]
        if not os.path.exists(exe):
            print(f"{make.name}: not installed ({exe})")
            results.append((make.name, None, "not installed"))
            continue
        # Each engine gets a site and a program of its own: nothing one
        # leaves behind (a note, a held message) reaches the next.
        tmp = tempfile.mkdtemp(prefix="lumo-engines-")
        site = os.path.join(tmp, "site")
        make_site(site)
        if args.client:
            os.makedirs(os.path.join(site, "app", "js"))
            shutil.copy(args.client, os.path.join(site, "app", "js", "jquery.wsReload.js"))
        server = Server(os.path.abspath(args.binary), tmp)
        try:
            results.append(run_engine(make, tmp, server, site, only))
        finally:
            server.stop()
            # The program's Debug log of the run, to read what a figure
            # came from.
            os.makedirs(OUT, exist_ok=True)
            with open(os.path.join(OUT, f"engines-{key}.log"), "w") as f:
                f.write("\n".join(server.lines) + "\n")
            shutil.rmtree(tmp, ignore_errors=True)
    print()
    print(f"| engine | check | figure | goal met | note |")
    print(f"|---|---|---|---|---|")
    failed = False
    for name, rows, why in results:
        if rows is None:
            print(f"| {name} | - | - | - | {why} |")
            continue
        for check, figure, passed, note in rows:
            failed = failed or not passed
            print(f"| {name} | {check} | {figure} | {'yes' if passed else 'NO'} | {note} |")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
