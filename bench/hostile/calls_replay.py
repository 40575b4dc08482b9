#!/usr/bin/env python3
"""Replays the never-answering gateway against one console build and prints
what the pending exchanges cost:

  a gateway of the script's own accepts every connection and never answers;
  --exchanges browsers each post one card binding and give up (close) after
  --give-up seconds. Then: the console's descriptors and RSS with every
  exchange pending and its browser gone, how long a page, a static file and
  a notification take meanwhile, how many browsers got a reply before giving
  up, and the descriptors and RSS once the gateway has gone away and again
  --idle seconds later.

The console listens on the fixed port 8082, so run it in a network
namespace of your own, from the repository root (the console serves its
pages from there):

    unshare -n sh -c 'ip link set lo up && bench/hostile/calls_replay.py build/quickpay-console'

Extra settings for the console go after the binary as NAME=VALUE
(QUICKPAY_MAX_CALLS=500, QUICKPAY_CALL_TIMEOUT_S=10). Bounded in count and
time: every wait is capped and the whole run stops after --deadline seconds
(default 240). Only loopback is used; the console's journal goes to a
scratch folder that is removed.
"""
import argparse
import http.client
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from procstat import fds, mib, rss_kib  # noqa: E402

PORT = 8082
FORM = b"merchantId=M1&merchantUserId=U1&phoneNumber=1390022&bankCardNumber=6200111"


class SilentGateway:
    """Accepts on 127.0.0.1 and holds every connection without reading."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4096)
        self.port = self.sock.getsockname()[1]
        self.held, self.lock, self.stopping = [], threading.Lock(), False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        self.sock.settimeout(0.2)
        while not self.stopping:
            try:
                c, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.held.append(c)

    def count(self):
        with self.lock:
            return len(self.held)

    def go_away(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()
        with self.lock:
            for c in self.held:
                c.close()
            self.held.clear()


def timed(method, path, body=None, headers=None, timeout=10):
    t0 = time.monotonic()
    try:
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout)
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        resp.read()
        conn.close()
        return f"{resp.status} in {(time.monotonic() - t0) * 1000:.0f} ms"
    except OSError as e:
        return f"failed after {(time.monotonic() - t0) * 1000:.0f} ms ({e})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("settings", nargs="*", help="NAME=VALUE for the console")
    ap.add_argument("--exchanges", type=int, default=2000)
    ap.add_argument("--give-up", type=float, default=2.0)
    ap.add_argument("--idle", type=float, default=30.0)
    ap.add_argument("--deadline", type=float, default=240.0)
    args = ap.parse_args()
    end = time.monotonic() + args.deadline
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    gw = SilentGateway()
    scratch = tempfile.mkdtemp(prefix="qp-calls-")
    env = dict(os.environ, QUICKPAY_API_BASE=f"https://127.0.0.1:{gw.port}",
               QUICKPAY_PFX_PASSWORD="unused",
               QUICKPAY_JOURNAL=os.path.join(scratch, "journal.sqlite"))
    for kv in args.settings:
        name, _, value = kv.partition("=")
        env[name] = value
    stderr_path = os.path.join(scratch, "stderr")
    proc = subprocess.Popen([os.path.abspath(args.binary)], env=env, stdout=subprocess.DEVNULL,
                            stderr=open(stderr_path, "w"))
    browsers = []
    try:
        while time.monotonic() < end:
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        time.sleep(0.5)
        fresh = (fds(proc.pid), rss_kib(proc.pid))

        head = (b"POST /bindCard HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                b"Content-Type: application/x-www-form-urlencoded\r\n"
                b"Content-Length: " + str(len(FORM)).encode() + b"\r\n\r\n" + FORM)
        for _ in range(args.exchanges):
            if time.monotonic() >= end:
                break
            s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
            s.sendall(head)
            browsers.append(s)
        sent_at = time.monotonic()
        # Every exchange at the gateway, or no more arriving there for 3 s
        # (the others were answered at once); bounded.
        last, steady_since = -1, time.monotonic()
        while gw.count() < len(browsers) and time.monotonic() < min(end, sent_at + 60):
            if gw.count() != last:
                last, steady_since = gw.count(), time.monotonic()
            elif time.monotonic() - steady_since >= 3.0:
                break
            time.sleep(0.05)
        at_gateway = gw.count()
        time.sleep(max(0.0, sent_at + args.give_up - time.monotonic()))
        answered = 0
        for s in browsers:
            s.setblocking(False)
            try:
                if s.recv(1, socket.MSG_PEEK):
                    answered += 1
            except BlockingIOError:
                pass
            except OSError:
                pass
            s.close()
        browsers.clear()
        time.sleep(1.0)
        pending = (fds(proc.pid), rss_kib(proc.pid))
        page = timed("GET", "/bindCard")
        static = timed("GET", "/static/css/console.css")
        note = timed("POST", "/notify", b'{"data":"x"}',
                     {"Content-Type": "application/json", "Encryptkey": "x"})
        gw.go_away()
        time.sleep(2.0)
        gone = (fds(proc.pid), rss_kib(proc.pid))
        time.sleep(max(0.0, min(args.idle, end - time.monotonic())))
        idle = (fds(proc.pid), rss_kib(proc.pid))

        print(f"console: {args.binary} {' '.join(args.settings)}")
        print(f"exchanges sent: {args.exchanges}, reached the gateway: {at_gateway}, "
              f"answered before the browser gave up ({args.give_up:g} s): {answered}")
        print(f"{'':34} {'descriptors':>12} {'RSS':>12}")
        for label, (n, kib) in [("fresh", fresh),
                                ("pending, browsers gone", pending),
                                ("gateway gone (+2 s)", gone),
                                (f"then idle {args.idle:g} s", idle)]:
            print(f"{label:34} {n:>12} {mib(kib):>12}")
        print(f"while pending: page {page}; static file {static}; notification {note}")
        with open(stderr_path) as f:
            warnings = [l.rstrip() for l in f if l.startswith("warning:")]
        for w in warnings:
            print(f"stderr: {w}")
    finally:
        for s in browsers:
            s.close()
        if not gw.stopping:
            gw.go_away()
        proc.terminate()
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
