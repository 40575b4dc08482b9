"""Processes this run starts, and figures read from /proc."""
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

# The repository: this package lives in its bench/ folder.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(ROOT, "build-bench")
CONSOLE_PORT = 8082
MERCHANT = "M100000001"

started = []  # (name, Popen) of every process this script started


def say(*parts):
    print("bench:", *parts, file=sys.stderr, flush=True)


def die(text):
    say("error:", text)
    stop_all()
    sys.exit(1)


def stop_all():
    # Only what this script started, by PID, newest first.
    while started:
        name, p = started.pop()
        if p.poll() is not None:
            continue
        try:
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            say(f"{name} (pid {p.pid}) did not stop on SIGTERM; killing it")
            p.kill()
            p.wait()
        except ProcessLookupError:
            pass


def on_signal(sig, _frame):
    stop_all()
    sys.exit(128 + sig)


def port_free(port, host="0.0.0.0"):
    s = socket.socket()
    try:
        s.bind((host, port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, proc, what, timeout=20):
    end = time.time() + timeout
    while time.time() < end:
        if proc.poll() is not None:
            die(f"{what} ended early with status {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    die(f"{what} does not accept connections on port {port}")


def start(name, argv, cwd, env=None, cpus=None, log=None):
    def pin():
        if cpus:
            os.sched_setaffinity(0, cpus)
    out = open(log, "wb") if log else subprocess.DEVNULL
    p = subprocess.Popen(argv, cwd=cwd, env=env, stdout=out, stderr=subprocess.STDOUT, preexec_fn=pin)
    started.append((name, p))
    return p


def run(argv, cwd=None, env=None, cpus=None, check=True, input_text=None):
    def pin():
        if cpus:
            os.sched_setaffinity(0, cpus)
    r = subprocess.run(argv, cwd=cwd, env=env, input=input_text, capture_output=True, text=True, preexec_fn=pin)
    if check and r.returncode != 0:
        die(f"{' '.join(argv[:2])} failed ({r.returncode}): {r.stderr.strip()[-2000:]}")
    return r


# --- /proc figures ---------------------------------------------------------

def proc_status(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def proc_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_times(cpus):
    """(busy, idle) clock ticks of the given CPUs, from /proc/stat."""
    busy = idle = 0
    with open("/proc/stat") as f:
        for line in f:
            m = re.match(r"cpu(\d+) (.*)", line)
            if m and (cpus is None or int(m.group(1)) in cpus):
                v = [int(x) for x in m.group(2).split()]
                idle += v[3] + v[4]
                busy += sum(v[:8]) - v[3] - v[4]
    return busy, idle


def fd_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return -1


def fd_files(pid, root):
    """How many of a process's descriptors are files under root (the served
    tree): the file server keeps a few open per thread by design."""
    n = 0
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}").startswith(root + os.sep):
                    n += 1
            except OSError:
                pass
    except OSError:
        return -1
    return n


class RssSampler:
    """Samples a process's RSS while a measurement runs."""

    def __init__(self, pid, every=0.5):
        self.pid, self.every, self.samples, self._stop = pid, every, [], threading.Event()
        self.cpu = []  # (wall-clock time, the process's CPU seconds)
        self._t = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        t0 = time.time()
        while not self._stop.is_set():
            self.samples.append((time.time() - t0, proc_status(self.pid, "VmRSS"), proc_status(self.pid, "Threads")))
            self.cpu.append((time.time(), proc_cpu_seconds(self.pid)))
            self._stop.wait(self.every)

    def cpu_at(self, when):
        """The process's CPU seconds at a wall-clock time, between samples."""
        for (ta, ca), (tb, cb) in zip(self.cpu, self.cpu[1:]):
            if ta <= when <= tb:
                return ca + (cb - ca) * ((when - ta) / (tb - ta) if tb > ta else 0)
        return None

    def __enter__(self):
        self._t.start()
        return self

    def __exit__(self, *_):
        self._stop.set()
        self._t.join()


# --- the pieces ------------------------------------------------------------

def idlest_core(cpus, sample_s=0.2):
    """Of the given CPUs (None: every one this process may use), the one
    that was idle most over a short sample: a floor taken on it has the core
    to itself, whatever else runs on the machine."""
    cpus = sorted(cpus or os.sched_getaffinity(0))

    def ticks():
        out = {}
        with open("/proc/stat") as f:
            for line in f:
                m = re.match(r"cpu(\d+) (.*)", line)
                if m and int(m.group(1)) in cpus:
                    v = [int(x) for x in m.group(2).split()]
                    out[int(m.group(1))] = (v[3] + v[4], sum(v[:8]))
        return out

    a = ticks()
    time.sleep(sample_s)
    b = ticks()
    share = {c: (b[c][0] - a[c][0]) / max(b[c][1] - a[c][1], 1) for c in a if c in b}
    return max(share, key=lambda c: (share[c], -c)) if share else cpus[0]


def stop(proc):
    """Stops one process this script started, before the end of the run."""
    for entry in [e for e in started if e[1] is proc]:
        started.remove(entry)
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=10)
