#!/usr/bin/env python3
"""Replays the live-event findings against one console build and prints
what they cost:

  1. the journal's store rate (entries/s) with no subscriber, then with
     --readers subscribers of /journal/api/events that read everything;
     entries dropped, and how many events the readers got;
  2. RSS fresh, at its peak while --stuck subscribers that never read hang
     on during a burst of entries, and --idle seconds after they have gone.

The console listens on the fixed port 8082, so run it in a network
namespace of your own, from the repository root:

    unshare -n sh -c 'ip link set lo up && bench/hostile/events_replay.py build/quickpay-console'

Bounded in count and time: --entries notifications per rate run (default
1000), --burst for the memory run (default 20000), every wait capped, the
whole run stopped after --deadline seconds (default 420). Only loopback is
used; each console runs in a scratch folder that is removed.
QUICKPAY_MAX_SUBSCRIBERS is raised so that every subscriber is let in.
"""
import argparse
import http.client
import os
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from procstat import PeakSampler, mib, rss_kib  # noqa: E402

PORT = 8082
NOTE = b'{"status":"SUCCESS","requestId":"EV1","paymentOrderId":"P1"}'
SUBSCRIBE = b"GET /journal/api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def request(method, path, body=None, timeout=30):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout)
    try:
        conn.request(method, path, body=body,
                     headers={"Content-Type": "application/json"} if body else {})
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, dict(resp.getheaders()), data
    finally:
        conn.close()


class Console:
    def __init__(self, binary):
        self.scratch = tempfile.mkdtemp(prefix="qp-events-")
        env = dict(os.environ, QUICKPAY_JOURNAL=os.path.join(self.scratch, "journal.sqlite"),
                   QUICKPAY_MAX_SUBSCRIBERS="4000")
        self.proc = subprocess.Popen([os.path.abspath(binary)], env=env, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.scratch, "stderr"), "w"))
        t_end = time.monotonic() + 10
        while time.monotonic() < t_end:
            try:
                request("GET", "/journal/api/overview", timeout=2)
                time.sleep(0.5)
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        sys.exit("the console did not come up on 127.0.0.1:8082")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.scratch, ignore_errors=True)


def notify(count, parallel, until):
    """Posts count notifications; returns the highest entry id acknowledged
    and how many failed."""
    lock = threading.Lock()
    state = {"sent": 0, "last": 0, "failed": 0}

    def sender():
        while time.monotonic() < until:
            with lock:
                if state["sent"] >= count:
                    return
                state["sent"] += 1
            try:
                _, headers, _ = request("POST", "/notify", body=NOTE, timeout=30)
                entry = int(headers.get("X-Journal-Entry", "0") or 0)
                with lock:
                    state["last"] = max(state["last"], entry)
            except (OSError, ValueError):
                with lock:
                    state["failed"] += 1

    threads = [threading.Thread(target=sender) for _ in range(parallel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return state["last"], state["failed"]


def newest_id():
    try:
        _, _, body = request("GET", "/journal/api/entries?limit=1", timeout=30)
        at = body.find(b'"id":')
        return int(body[at + 5:body.index(b",", at)]) if at >= 0 else 0
    except (OSError, ValueError):
        return 0


def dropped():
    try:
        _, headers, _ = request("GET", "/journal/api/entries?limit=1", timeout=30)
        return headers.get("X-Journal-Dropped", "?")
    except OSError:
        return "?"


def store_rate(count, parallel, until):
    """Entries stored per second: from the first post until the last
    acknowledged id is listed (or until runs out); and how long after the
    last post's answer that was (the writer's own delay)."""
    first = newest_id()
    t0 = time.monotonic()
    last, failed = notify(count, parallel, until)
    posted = time.monotonic()
    stored = first
    while time.monotonic() < until:
        stored = newest_id()
        if stored >= last:
            break
        time.sleep(0.1)
    took = time.monotonic() - t0
    n = max(0, stored - first)
    return n, took, failed, t0 + took - posted


class Subscribers:
    """n connections to the event stream; reading ones are drained by one
    thread, the others never read (a 4 KiB receive buffer)."""

    def __init__(self, n, read):
        self.socks, self.refused, self.frames = [], 0, 0
        self._stop = threading.Event()
        for _ in range(n):
            s = socket.socket()
            if not read:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(5)
            try:
                s.connect(("127.0.0.1", PORT))
                s.sendall(SUBSCRIBE)
            except OSError:
                s.close()
                self.refused += 1
                continue
            self.socks.append(s)
        self._t = None
        if read:
            self._t = threading.Thread(target=self._drain, daemon=True)
            self._t.start()

    def _drain(self):
        sel = selectors.DefaultSelector()
        for s in self.socks:
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
        heads = set()
        while not self._stop.is_set() and sel.get_map():
            for key, _ in sel.select(timeout=0.2):
                s = key.fileobj
                try:
                    data = s.recv(1 << 16)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(s)
                    continue
                if s not in heads:
                    heads.add(s)
                    if not data.startswith(b"HTTP/1.1 200"):
                        self.refused += 1
                self.frames += data.count(b"data: ")

    def close(self):
        self._stop.set()
        if self._t:
            self._t.join()
        for s in self.socks:
            s.close()
        self.socks = []


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("console", help="the console binary to measure")
    ap.add_argument("--readers", type=int, default=2000, help="reading subscribers (at most 4000)")
    ap.add_argument("--stuck", type=int, default=500, help="subscribers that never read (at most 4000)")
    ap.add_argument("--entries", type=int, default=1000, help="notifications per rate run (at most 20000)")
    ap.add_argument("--burst", type=int, default=20000, help="notifications in the memory run (at most 50000)")
    ap.add_argument("--parallel", type=int, default=8, help="notifications in flight (at most 32)")
    ap.add_argument("--idle", type=float, default=30, help="seconds of rest before RSS is read again")
    ap.add_argument("--deadline", type=float, default=420, help="the whole run ends after this")
    args = ap.parse_args()
    readers = max(1, min(args.readers, 4000))
    stuck = max(1, min(args.stuck, 4000))
    entries = max(1, min(args.entries, 20000))
    burst = max(1, min(args.burst, 50000))
    parallel = max(1, min(args.parallel, 32))
    deadline = time.monotonic() + args.deadline
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    def say(name, value):
        print(f"{name:<52} {value}", flush=True)

    def step_until(seconds):
        return min(deadline, time.monotonic() + seconds)

    console = Console(args.console)
    try:
        n, took, failed, behind = store_rate(entries, parallel, step_until(60))
        say("no subscriber: entries stored", f"{n} in {took:.1f} s = {n / took:.0f}/s, {failed} failed")
        say("  all listed after the last answer", f"{behind:.2f} s")
        subs = Subscribers(readers, read=True)
        time.sleep(1)
        n, took, failed, behind = store_rate(entries, parallel, step_until(120))
        say(f"{readers} reading subscribers: entries stored",
            f"{n} in {took:.1f} s = {n / took:.0f}/s, {failed} failed")
        say("  all listed after the last answer", f"{behind:.2f} s")
        say("  dropped (X-Journal-Dropped)", dropped())
        # Give the events a little time to arrive, then count them.
        time.sleep(min(5, max(0, deadline - time.monotonic())))
        say("  events received per subscriber (mean)",
            f"{subs.frames / max(1, len(subs.socks)):.0f} of {n}; {subs.refused} refused")
        subs.close()
    finally:
        console.stop()

    console = Console(args.console)
    try:
        fresh = rss_kib(console.proc.pid)
        say("RSS fresh", mib(fresh))
        subs = Subscribers(stuck, read=False)
        time.sleep(1)
        with PeakSampler(console.proc.pid) as peak:
            t0 = time.monotonic()
            last, failed = notify(burst, parallel, step_until(150))
            say(f"burst of {burst} notifications, {stuck} never-reading subscribers",
                f"{time.monotonic() - t0:.1f} s, {failed} failed, last id {last}")
            time.sleep(min(3, max(0, deadline - time.monotonic())))
            say("RSS with them connected", mib(rss_kib(console.proc.pid)))
            say("  dropped (X-Journal-Dropped)", dropped())
        say("RSS peak", mib(peak.peak))
        subs.close()
        time.sleep(max(0, min(args.idle, deadline - time.monotonic())))
        say(f"RSS {args.idle:.0f} s after they went", mib(rss_kib(console.proc.pid)))
        t = time.monotonic()
        request("GET", "/journal/api/overview", timeout=30)
        say("  /journal/api/overview then takes", f"{(time.monotonic() - t) * 1000:.0f} ms")
    finally:
        console.stop()


if __name__ == "__main__":
    main()
