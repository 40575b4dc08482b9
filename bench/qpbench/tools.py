"""The measuring tools: the load generator, wrk, perf, the floor program and
valgrind's counts, each run once and read into figures."""
import json
import os
import re
import shutil
import statistics
import subprocess

from .proc import BUILD, die, idlest_core, run

def loadgen(args, cpus):
    r = run([os.path.join(BUILD, "loadgen")] + args, cpus=cpus)
    return json.loads(r.stdout)


def wrk(url, seconds, conns, threads, cpus, warmup=0):
    """One wrk run's figures; a warm-up run of warmup seconds first, not counted."""
    if warmup:
        run(["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{warmup}s", url], cpus=cpus)
    r = run(["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{seconds}s", "--latency", url], cpus=cpus)
    out = r.stdout

    def ms(text):
        m = re.match(r"([\d.]+)(us|ms|s)$", text)
        v = float(m.group(1))
        return v / 1000 if m.group(2) == "us" else v * 1000 if m.group(2) == "s" else v

    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p = {k: ms(v) for k, v in re.findall(r"^\s+(50|90|99)%\s+(\S+)$", out, re.M)}
    errors = 0
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        errors += int(m.group(1))
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        errors += sum(int(x) for x in m.groups())
    return {"rps": rps, "p50_ms": p.get("50", 0), "p99_ms": p.get("99", 0), "errors": errors}


def sandbox_deliveries(log, request_ids):
    """Notifications the sandbox made for this run's orders and refunds, and
    how the console answered each attempt."""
    refs = {}
    ours = set(request_ids)
    attempts = {}
    with open(log, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = re.match(r"(paid|refunded): (\S+) \(merchant [^,]*, requestId ([^)]*)\)", line)
            if m and m.group(3) in ours:
                refs[m.group(2)] = m.group(1)
                continue
            m = re.match(r"notify: (\S+) (\S+) attempt (\d+) -> (.*)$", line)
            if m:
                attempts.setdefault(m.group(2), []).append(m.group(4))
    made = len(refs)
    delivered_first = sum(1 for r in refs if attempts.get(r) and attempts[r][0].endswith("delivered"))
    lost = sum(1 for r in refs if not attempts.get(r))
    wrong = made - delivered_first - lost
    bad = [f"{r}: {attempts.get(r)}" for r in refs if not (attempts.get(r) and attempts[r][0].endswith("delivered"))]
    return {"made": made, "delivered_first": delivered_first, "lost": lost, "wrong": wrong, "examples": bad[:5]}


PROFILE_KEEP = ("utils::", "web::", "gomod::", "journal::", "kainjow::", "curl_easy_perform", "SSL_CTX_new", "SSL_connect",
                "SSL_do_handshake", "X509_STORE_load", "X509_verify_cert", "PKCS12_", "PKCS5_v2_PBE", "PKCS8_decrypt",
                "EVP_PKCS82PKEY", "OSSL_DECODER_CTX_new", "RSA_sign", "BN_mod_exp", "boost::asio::detail::scheduler::run",
                "__libc_sendmsg", "__libc_pread", "__x64_sys_futex", "exc_page_fault", "__memcpy", "malloc", "free")


def perf_top(pid, seconds, tmp, name):
    """Where the console's CPU time goes, by function, callees included
    (a DWARF call graph, since the system libraries keep no frame pointers);
    None without perf."""
    if not shutil.which("perf"):
        return None
    data = os.path.join(tmp, f"perf-{name}.data")
    r = subprocess.run(["perf", "record", "-F", "199", "--call-graph", "dwarf,16384", "-p", str(pid), "-o", data,
                        "--", "sleep", str(seconds)], capture_output=True, text=True)
    if r.returncode != 0:
        return None
    script = subprocess.run(["perf", "script", "-i", data, "-F", "ip,sym"], capture_output=True, text=True,
                            errors="replace").stdout
    os.unlink(data)
    counts, total, frames = {}, 0, set()

    def flush():
        nonlocal total
        if frames:
            total += 1
            for f in frames:
                counts[f] = counts.get(f, 0) + 1
            frames.clear()

    for line in script.splitlines():
        if not line.strip():
            flush()
            continue
        parts = line.split(None, 1)
        if len(parts) < 2:
            continue
        sym = parts[1].split("+0x")[0]
        if sym.startswith(PROFILE_KEEP) or "::" in sym and sym.split("::")[0] in ("utils", "web", "gomod", "journal"):
            frames.add(re.sub(r"\(.*", "", sym.replace("(anonymous namespace)::", ""))[:90])
    flush()
    if not total:
        return None
    top = sorted(counts.items(), key=lambda kv: -kv[1])[:22]
    return [f"{100 * v / total:5.1f}%  {k}" for k, v in top]


def merge_runs(runs):
    """One loadgen result of several consecutive runs: counts and seconds
    add up; of the latencies, the median of the medians and the worst of
    the rest (percentiles of parts do not combine exactly)."""
    out = {"seconds": sum(r["seconds"] for r in runs), "labels": {},
           "faults": [x for r in runs for x in r.get("faults", [])]}
    for r in runs:
        for label, st in r["labels"].items():
            m = out["labels"].setdefault(label, {"count": 0, "wrong": 0, "lost": 0, "p50s": []})
            for key in ("count", "wrong", "lost"):
                m[key] += st.get(key, 0)
            m["p50s"].append(st.get("p50_us", 0))
            for key in ("p90_us", "p99_us", "p999_us", "max_us"):
                m[key] = max(m.get(key, 0), st.get(key, 0))
    for m in out["labels"].values():
        m["p50_us"] = statistics.median(m.pop("p50s"))
    return out


def floor_now(floor_argv, step, count, env):
    """CPU µs of one step (exchange, notification or tls), measured now on
    one thread alone on the machine's idlest core (between the parts of a
    run the console and the load are quiet; other work on a shared machine
    is not): a floor taken in the minutes of the run it judges, whose speed
    moves between minutes; of four batches, the least. None when the floor
    printed nothing."""
    core = idlest_core(None)
    batches = ["--batches", "4"] if step != "tls" else []
    out = run(floor_argv + ["--only", step, "--count", str(count), *batches, "--core", str(core)], env=env).stdout
    m = re.search(rf"^{step}_us ([0-9.]+)", out, re.M)
    return float(m.group(1)) if m else None


def floor_every_core(floor_argv, step, count, env, cpus=None):
    """The same step's floor run on many cores at once, one process pinned
    to each (cpus; None: every core of the machine): what the machine gives
    one thread when those cores are all busy, as they are during a run. The
    median and the range of the cores' figures; None when a floor printed
    nothing."""
    cores = sorted(cpus or os.sched_getaffinity(0))
    argv = floor_argv + ["--only", step, "--count", str(count), "--batches", "2"]
    procs = [subprocess.Popen(argv + ["--core", str(c)], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True) for c in cores]
    figures = []
    for p in procs:
        out = p.communicate()[0]
        m = re.search(rf"^{step}_us ([0-9.]+)", out, re.M)
        if m:
            figures.append(float(m.group(1)))
    if len(figures) != len(procs):
        return None
    return {"median": statistics.median(figures), "min": min(figures), "max": max(figures), "cores": len(cores)}


def callgrind_total(path):
    """The instruction count a callgrind output file records."""
    with open(path, errors="replace") as f:
        for line in f:
            m = re.match(r"(?:summary|totals):\s+(\d+)", line)
            if m:
                return int(m.group(1))
    die(f"no instruction total in {path}")
