#!/usr/bin/env python3
"""Replays the journal's hostile findings against one console build and
prints what they cost: RSS fresh, at its peak under a burst of large
notifications, and 30 s after; the journal file and its WAL; the export's
peak memory, size and time; and how long /journal/ takes while the export
runs.

The console listens on the fixed port 8082, so run it in a network
namespace of your own, from the repository root (the console reads its
page templates from there):

    unshare -n sh -c 'ip link set lo up && bench/hostile/journal_replay.py build/quickpay-console'

Bounded in count and time: --count notifications of --mib MiB (default 200
of 9), --idle seconds of rest (default 30), every request with a timeout,
and the whole run stopped after --deadline seconds (default 300). Only
loopback is used; the console runs in a scratch folder that is removed.
"""
import argparse
import http.client
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from procstat import PeakSampler, rss_kib  # noqa: E402

PORT = 8082


def request(method, path, body=None, timeout=60, sink=None):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers={"Content-Type": "application/json"} if body else {})
        resp = conn.getresponse()
        total = 0
        while True:
            chunk = resp.read(1 << 20)
            if not chunk:
                break
            total += len(chunk)
            if sink:
                sink(chunk)
        return resp.status, dict(resp.getheaders()), total
    finally:
        conn.close()


def wait_up(deadline):
    while time.monotonic() < deadline:
        try:
            request("GET", "/journal/api/overview", timeout=2)
            return True
        except OSError:
            time.sleep(0.05)
    return False


def size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def mib(n_bytes):
    return f"{n_bytes / (1 << 20):.1f} MiB"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("console", help="the console binary to measure")
    ap.add_argument("--count", type=int, default=200, help="notifications sent (at most 10000)")
    ap.add_argument("--mib", type=int, default=9, help="size of each, MiB (at most 9: the body limit is 10)")
    ap.add_argument("--parallel", type=int, default=8, help="notifications in flight (at most 32)")
    ap.add_argument("--idle", type=float, default=30, help="seconds of rest before RSS is read again")
    ap.add_argument("--deadline", type=float, default=300, help="the whole run ends after this")
    args = ap.parse_args()
    count = max(1, min(args.count, 10000))
    body_mib = max(1, min(args.mib, 9))
    parallel = max(1, min(args.parallel, 32))
    deadline = time.monotonic() + args.deadline

    scratch = tempfile.mkdtemp(prefix="qp-hostile-")
    db = os.path.join(scratch, "journal.sqlite")
    env = dict(os.environ, QUICKPAY_JOURNAL=db)
    console = subprocess.Popen([os.path.abspath(args.console)], env=env,
                               stdout=subprocess.DEVNULL, stderr=open(os.path.join(scratch, "stderr"), "w"))
    figures = []

    def say(name, value):
        figures.append((name, value))
        print(f"{name:<40} {value}", flush=True)

    try:
        if not wait_up(time.monotonic() + 10):
            sys.exit("the console did not come up on 127.0.0.1:8082")
        time.sleep(0.5)
        fresh = rss_kib(console.pid)
        say("RSS fresh", mib(fresh * 1024))

        # Random bytes: nothing a decoder can make sense of, and the worst
        # case for escaping.
        body = os.urandom(body_mib << 20)
        sent = [0]
        lock = threading.Lock()
        failures = [0]
        last_id = [0]

        def sender():
            while time.monotonic() < deadline:
                with lock:
                    if sent[0] >= count:
                        return
                    sent[0] += 1
                try:
                    _, headers, _ = request("POST", "/notify", body=body, timeout=60)
                    entry = int(headers.get("X-Journal-Entry", "0") or 0)
                    with lock:
                        last_id[0] = max(last_id[0], entry)
                except (OSError, ValueError):
                    with lock:
                        failures[0] += 1

        seen = []
        t0 = time.monotonic()
        with PeakSampler(console.pid) as burst:
            threads = [threading.Thread(target=sender) for _ in range(parallel)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        say(f"burst: {count} x {body_mib} MiB /notify", f"{time.monotonic() - t0:.1f} s, {failures[0]} failed")
        say("RSS peak during the burst", mib(burst.peak * 1024))
        burst_end = time.monotonic()
        # The writer catches up after the replies went out: wait (bounded)
        # until the last acknowledged id is listed.
        written = None
        with PeakSampler(console.pid) as catching_up:
            while time.monotonic() < min(deadline, burst_end + 150):
                try:
                    _, _, _ = request("GET", "/journal/api/entries?limit=1", timeout=30,
                                      sink=lambda c: seen.append(c))
                except OSError:
                    pass
                if last_id[0] and f'"id":{last_id[0]},'.encode() in b"".join(seen):
                    written = time.monotonic() - burst_end
                    break
                seen.clear()
                time.sleep(0.25)
        say("journal written", f"{written:.1f} s after the burst" if written is not None
            else "not within 150 s")
        say("RSS peak while writing", mib(max(burst.peak, catching_up.peak) * 1024))
        time.sleep(max(0, min(burst_end + args.idle - time.monotonic(), deadline - time.monotonic())))
        say(f"RSS {args.idle:.0f} s after the burst", mib(rss_kib(console.pid) * 1024))
        say("journal file", mib(size(db)))
        say("journal WAL", mib(size(db + "-wal")))

        # The export, with the list page asked for all along.
        page_times = []
        done = threading.Event()

        def pages():
            while not done.is_set() and time.monotonic() < deadline:
                t = time.monotonic()
                try:
                    request("GET", "/journal/", timeout=60)
                except OSError:
                    pass
                page_times.append(time.monotonic() - t)
                done.wait(0.1)

        t = time.monotonic()
        status, _, _ = request("GET", "/journal/", timeout=60)
        say("/journal/ alone", f"{(time.monotonic() - t) * 1000:.0f} ms (status {status})")
        with PeakSampler(console.pid) as export:
            watcher = threading.Thread(target=pages, daemon=True)
            watcher.start()
            t0 = time.monotonic()
            status, _, exported = request("GET", "/journal/export", timeout=max(1, deadline - time.monotonic()))
            took = time.monotonic() - t0
            done.set()
            watcher.join()
        say("export", f"{mib(exported)} in {took:.1f} s (status {status})")
        say("RSS peak during the export", mib(export.peak * 1024))
        if page_times:
            say("/journal/ during the export", f"max {max(page_times) * 1000:.0f} ms over {len(page_times)} loads")
        time.sleep(min(args.idle, max(0, deadline - time.monotonic())))
        after = rss_kib(console.pid)
        say(f"RSS {args.idle:.0f} s after the export", mib(after * 1024))
        say("RSS above fresh at the end", mib((after - fresh) * 1024))
        say("journal file at the end", mib(size(db)))
        say("journal WAL at the end", mib(size(db + "-wal")))
    finally:
        console.send_signal(signal.SIGKILL)
        console.wait()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
