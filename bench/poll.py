#!/usr/bin/env python3
"""Polling figures: where the system sends no change events (below a FUSE
mount, with the polling switch, past the inotify watch limit), how soon a
change reaches the page and what an idle poll costs. Ours only; run through
bench/poll.sh, which gives it a private network namespace."""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import (OURS_PORT, frames_until, fresh_second, http_status,  # noqa: E402
                   write_file, ws_connect, ws_read_frame)


class Program:
    """lumoServer on dir/output; prefix runs it (a namespace, a mount)."""

    def __init__(self, tmp, poll=None, prefix=()):
        self.tmp = tmp
        bin_dir = os.path.join(tmp, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        opener = os.path.join(bin_dir, "xdg-open")
        with open(opener, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(opener, 0o755)
        env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"])
        env.pop("LUMO_POLL", None)
        if poll:
            env["LUMO_POLL"] = poll
        self.proc = subprocess.Popen(list(prefix) + [ARGS.binary, "-i", "output"], cwd=tmp, env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + 30
        while http_status(OURS_PORT, "/") != 200:
            if time.monotonic() > end or self.proc.poll() is not None:
                raise RuntimeError("the program did not serve: " + self.log())
            time.sleep(0.05)
        time.sleep(0.5)  # the walk goes on after the first answer

    def log(self):
        try:
            with open(os.path.join(self.tmp, "lumoServer.log")) as f:
                return f.read()
        except OSError:
            return ""

    def cpu_s(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def latency(page, path, writes, want):
    """ms from a write of path to the frame naming want, each write early in
    its own wall-clock second; median and max."""
    samples = []
    for i in range(writes):
        fresh_second()
        t0 = time.monotonic()
        with open(path, "a") as f:
            f.write(f"<!-- {i} -->\n")
        frames_until(page, want)
        samples.append((time.monotonic() - t0) * 1000)
    return statistics.median(samples), max(samples)


def site_in(tmp, dirs=3):
    site = os.path.join(tmp, "output")
    write_file(os.path.join(site, "index.html"), "<body>home</body>")
    for d in range(dirs):
        write_file(os.path.join(site, f"d{d}", "x.html"), "<body>x</body>")
    return site


def fuse_row(tmp, writes):
    site_in(tmp)
    prefix = ["unshare", "-U", "-r", "-m", "--propagation", "private", "sh", "-c",
              'mv output below && mkdir output && bindfs below output && exec "$0" "$@"']
    p = Program(tmp, prefix=prefix)
    try:
        page = ws_connect(OURS_PORT, "/wsReload?accept=files")
        return latency(page, os.path.join(tmp, "below", "d1", "x.html"), writes, "/d1/x.html")
    finally:
        p.stop()
        # bindfs outlives the program that mounted it: end ours, by id.
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                cmd = open(f"/proc/{pid}/cmdline", "rb").read()
                # bindfs works in the folder it mounts: tmp/below.
                if cmd.startswith(b"bindfs") and os.readlink(f"/proc/{pid}/cwd").startswith(tmp + "/"):
                    os.kill(int(pid), signal.SIGTERM)
            except OSError:
                pass


def switch_row(tmp, writes):
    site = site_in(tmp)
    p = Program(tmp, poll="1s")
    try:
        page = ws_connect(OURS_PORT, "/wsReload?accept=files")
        return latency(page, os.path.join(site, "d1", "x.html"), writes, "/d1/x.html")
    finally:
        p.stop()


def inotify_row(tmp, writes):
    site = site_in(tmp)
    p = Program(tmp)
    try:
        page = ws_connect(OURS_PORT, "/wsReload?accept=files")
        return latency(page, os.path.join(site, "d1", "x.html"), writes, "/d1/x.html")
    finally:
        p.stop()


def limit_rows(tmp, writes):
    """Two watches: the root and d0 by inotify, d1 and d2 past the limit."""
    site = site_in(tmp)
    prefix = ["unshare", "-U", "-r", "sh", "-c",
              'echo 2 > /proc/sys/user/max_inotify_watches && exec "$0" "$@"']
    p = Program(tmp, prefix=prefix)
    try:
        page = ws_connect(OURS_PORT, "/wsReload?accept=files")
        polled = latency(page, os.path.join(site, "d2", "x.html"), writes, "/d2/x.html")
        watched = latency(page, os.path.join(site, "d0", "x.html"), writes, "/d0/x.html")
        return polled, watched
    finally:
        p.stop()


def idle_row(tmp, seconds, files=20000):
    site = os.path.join(tmp, "output")
    write_file(os.path.join(site, "index.html"), "<body>home</body>")
    for i in range(files):
        d = os.path.join(site, f"d{i % 200}")
        if i < 200:
            os.makedirs(d)
        with open(os.path.join(d, f"f{i}.html"), "w") as f:
            f.write("x" * 200)
    p = Program(tmp, poll="1s")
    try:
        page = ws_connect(OURS_PORT, "/wsReload?accept=files")
        time.sleep(5)  # the start's reading of the site done
        c0, t0 = p.cpu_s(), time.monotonic()
        frames = 0
        end = t0 + seconds
        while time.monotonic() < end:
            # A page anew every minute: the server pings a silent WebSocket
            # and ends it when no answer comes (this one only listens).
            until = min(end, time.monotonic() + 60)
            while time.monotonic() < until:
                try:
                    op, _ = ws_read_frame(page, max(0.01, until - time.monotonic()))
                    frames += op == 1  # a ping is no message
                except (TimeoutError, OSError, IndexError):
                    break
            page.close()
            page = ws_connect(OURS_PORT, "/wsReload?accept=files")
        cpu = (p.cpu_s() - c0) / (time.monotonic() - t0) * 100
        return cpu, frames
    finally:
        p.stop()


def burst_row(tmp, rounds, files=8000):
    """From the last write to the last message of a burst of new files (a
    round may find part of them and send a message meanwhile; with this many
    names the message names nothing, as for the notifier)."""
    site = os.path.join(tmp, "output")
    write_file(os.path.join(site, "index.html"), "<body>home</body>")
    p = Program(tmp, poll="1s")
    samples = []
    try:
        page = ws_connect(OURS_PORT, "/wsReload?accept=files")
        for r in range(rounds):
            folder = os.path.join(site, f"burst{r}")
            os.makedirs(folder)
            frames_until(page, f"/burst{r}")  # polled from now on: its files are each new
            fresh_second()
            body = "x" * 200
            for i in range(files):
                with open(os.path.join(folder, f"f{i}.html"), "w") as f:
                    f.write(body)
            last = time.monotonic()
            latest = None
            while True:  # every message of the burst: until 3 s without one
                try:
                    ws_read_frame(page, 3)
                    latest = time.monotonic()
                except (TimeoutError, OSError):
                    break
            if latest is None:
                raise RuntimeError("no message for the burst")
            samples.append((latest - last) * 1000)
        return statistics.median(samples), max(samples)
    finally:
        p.stop()


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--writes", type=int, default=5)
    ap.add_argument("--idle-seconds", type=int, default=600)
    ap.add_argument("--only", default="", help="run only the rows whose name holds this text")
    ARGS = ap.parse_args()
    rows = {}

    def run(name, fn, *a):
        if ARGS.only not in name:
            return
        tmp = tempfile.mkdtemp(prefix="lumoPollBench")
        try:
            rows[name] = fn(tmp, *a)
        except Exception as e:  # a row that fails says why, the others still run
            rows[name] = f"failed: {e}"
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        print(f"{name}: {rows[name]}", flush=True)

    run("inotify: write to frame, ms (median, max)", inotify_row, ARGS.writes)
    run("bindfs, write below the mount to frame, ms (median, max)", fuse_row, ARGS.writes)
    run("LUMO_POLL=1s, local: write to frame, ms (median, max)", switch_row, ARGS.writes)
    run("past the watch limit: polled write, watched write to frame, ms", limit_rows, ARGS.writes)
    run("LUMO_POLL=1s, 8,000 new files: last write to frame, ms (median, max of 3)", burst_row, 3)
    run(f"LUMO_POLL=1s, 20,000 files idle {ARGS.idle_seconds} s: CPU % of one core, frames",
        idle_row, ARGS.idle_seconds)
    os.makedirs(ARGS.out, exist_ok=True)
    with open(os.path.join(ARGS.out, "poll.json"), "w") as f:
        json.dump(rows, f, indent=2)


ARGS = None

if __name__ == "__main__":
    sys.exit(main())
