"""State figures: the sandbox's paid orders per second with its state in
memory, in SQLite and in PostgreSQL (one instance and three sharing it, and
three with one SIGKILLed halfway), from bench/sandbox; and the journal's
writer alone appending batches to SQLite and to PostgreSQL, from
bench_journal against a throwaway server (bench/pg-scratch)."""
import json
import os
import re
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

SANDBOX_LINE = re.compile(r"^state=(\S+) instances=(\d+) orders=(\d+) acknowledged=(\d+) "
                          r"orders/s=(\d+) notified=(\d+) missing=(\d+) duplicates=(\d+)(.*)$")


def sandbox_run(quick):
    out = subprocess.run([os.path.join(ROOT, "bench", "sandbox")] + (["--quick"] if quick else []),
                         capture_output=True, text=True, cwd=ROOT)
    rows = []
    for line in out.stdout.splitlines():
        m = SANDBOX_LINE.match(line.strip())
        if m:
            rows.append({"state": m[1], "instances": int(m[2]), "orders": int(m[3]),
                         "acknowledged": int(m[4]), "rate": int(m[5]), "notified": int(m[6]),
                         "missing": int(m[7]), "duplicates": int(m[8]), "note": m[9].strip()})
    return {"rows": rows, "error": out.stderr.strip()[-2000:] if out.returncode else ""}


def journal_run(bench_dir, seconds):
    binary = os.path.join(bench_dir, "bench_journal")
    tmp = tempfile.mkdtemp(prefix="qp-jbench-")
    os.chmod(tmp, 0o755)  # the scratch server may run as nobody
    pg = os.path.join(tmp, "pg")
    url = subprocess.run([os.path.join(ROOT, "bench", "pg-scratch"), "start", pg],
                         capture_output=True, text=True, check=True).stdout.strip()
    try:
        env = dict(os.environ, BENCH_JOURNAL_PG=url, TMPDIR=tmp)
        out = subprocess.run([binary, "--benchmark_filter=StoreAppend", f"--benchmark_min_time={seconds}",
                              "--benchmark_format=json"], capture_output=True, text=True, env=env, check=True)
        figures = {}
        for b in json.loads(out.stdout)["benchmarks"]:
            name = "sqlite" if "Sqlite" in b["name"] else "postgresql"
            figures[name] = {"rate": b.get("items_per_second", 0),
                             "cpu_us": b["cpu_time"] / 256 / 1000 if b.get("time_unit") == "ns" else 0}
        return figures
    finally:
        subprocess.run([os.path.join(ROOT, "bench", "pg-scratch"), "stop", pg], capture_output=True)


def run(a, bench_dir):
    return {"sandbox": sandbox_run(a.quick), "journal": journal_run(bench_dir, 3 if a.quick else 10)}


def report(r):
    s = r["sandbox"]
    print()
    print("Sandbox: paid orders per second by where its state is (BARCODE orders, 16 clients, each paid "
          "order's notification awaited):")
    print()
    print("| State | Instances | Paid orders / s | Against memory | Acknowledged | Notified | Missing | "
          "Duplicates |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    base = next((x["rate"] for x in s["rows"] if x["state"] == "memory"), 0)
    for x in s["rows"]:
        ratio = f"{x['rate'] / base:.2f}" if base else ""
        print(f"| {x['state']}{' ' + x['note'] if x['note'] else ''} | {x['instances']} | {x['rate']} | {ratio} | "
              f"{x['acknowledged']} | {x['notified']} | {x['missing']} {'met' if x['missing'] == 0 else 'MISSED'} | "
              f"{x['duplicates']} |")
    if s["error"]:
        print()
        print("bench/sandbox failed: " + s["error"])
    print()
    print("Journal: the writer thread alone, batches of 256 masked entries with the retention after each:")
    print()
    print("| Store | Entries / s | CPU per entry | Target | |")
    print("|---|---:|---:|---:|---|")
    for name, target in (("sqlite", 50000), ("postgresql", 20000)):
        j = r["journal"].get(name)
        if j:
            print(f"| {name} | {j['rate']:.0f} | {j['cpu_us']:.1f} µs | ≥ {target} | "
                  f"{'met' if j['rate'] >= target else 'MISSED'} |")
