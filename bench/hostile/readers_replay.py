#!/usr/bin/env python3
"""Replays clients that never read: --clients connections, each with a tiny
receive buffer, ask the console for a --mib MiB file and then read nothing.
Prints the console's descriptors and RSS while they hang on, whether a page
and a small file still answer, and the same once the write time limit has
passed (QUICKPAY_WRITE_TIMEOUT_S, given after the binary as NAME=VALUE; a
huge value stands for a console without the limit).

    unshare -n sh -c 'ip link set lo up && bench/hostile/readers_replay.py build/quickpay-console QUICKPAY_WRITE_TIMEOUT_S=5'

Bounded: the clients are closed at the end, every wait is capped, only
loopback is used; the file lives in a scratch folder that is removed.
"""
import argparse
import os
import resource
import shutil
import socket
import subprocess
import tempfile
import time

from procstat import fds, mib, rss_kib  # noqa: E402

PORT = 8082


def answers(path):
    t = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
            ok = s.recv(12).startswith(b"HTTP/1.1 200")
    except OSError:
        ok = False
    return f"{'answered' if ok else 'NO ANSWER'} in {(time.monotonic() - t) * 1000:.0f} ms"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("settings", nargs="*", help="NAME=VALUE for the console")
    ap.add_argument("--clients", type=int, default=500)
    ap.add_argument("--mib", type=int, default=50)
    ap.add_argument("--wait", type=float, default=8.0, help="seconds after which to look again")
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    scratch = tempfile.mkdtemp(prefix="qp-readers-")
    static = os.path.join(scratch, "src", "velmora_onlinequickpay", "static")
    os.makedirs(static)
    with open(os.path.join(static, "big.bin"), "wb") as f:
        f.truncate(args.mib << 20)
    with open(os.path.join(static, "small.txt"), "w") as f:
        f.write("small\n")
    env = dict(os.environ, QUICKPAY_PFX_PASSWORD="unused", QUICKPAY_JOURNAL="off")
    for kv in args.settings:
        name, _, value = kv.partition("=")
        env[name] = value
    proc = subprocess.Popen([os.path.abspath(args.binary)], cwd=scratch, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    clients = []
    try:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        time.sleep(0.3)
        print(f"fresh: {fds(proc.pid)} descriptors, {mib(rss_kib(proc.pid))}")
        for _ in range(args.clients):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
            s.connect(("127.0.0.1", PORT))
            s.sendall(b"GET /static/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            clients.append(s)
        time.sleep(2)
        print(f"{args.clients} clients not reading: {fds(proc.pid)} descriptors, {mib(rss_kib(proc.pid))}; "
              f"a small file {answers('/static/small.txt')}")
        time.sleep(args.wait)
        print(f"{args.wait + 2:.0f} s later: {fds(proc.pid)} descriptors, {mib(rss_kib(proc.pid))}; "
              f"a small file {answers('/static/small.txt')}")
    finally:
        for s in clients:
            s.close()
        proc.terminate()
        proc.wait(timeout=10)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
