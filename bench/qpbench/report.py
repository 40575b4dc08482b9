"""The table: a run's figures and verdicts as printed, in Markdown so that
docs/benchmarks.md can take it as it is."""
import os
import platform

from . import verdicts


def machine():
    """The machine in one line: cores, CPU model, kernel."""
    model = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{os.cpu_count()} cores, {model}, Linux {platform.release()}"


FLOOR_STEPS = [
    ("RSA-2048 sign (MD5 over a SHA-1 digest), decoded key", "rsa_sign_us"),
    ("RSA-2048 private decrypt (an AES key), decoded key", "rsa_private_decrypt_us"),
    ("RSA-2048 public encrypt (an AES key), parsed key", "rsa_public_encrypt_us"),
    ("RSA-2048 verify, parsed key", "rsa_verify_us"),
    ("AES-128-ECB of the record", "aes_record_us"),
    ("SHA-1 of the record", "sha1_record_us"),
    ("the floor of one notification: private decrypt, AES, SHA-1, verify", "notification_us"),
    ("the floor of one exchange: sign, public encrypt, AES and SHA-1 of the request; then the answer as a "
     "notification", "exchange_us"),
    ("not in the floor: key-store decode (PKCS#12), paid when its bytes change", "keystore_decode_us"),
    ("not in the floor: certificate parse, paid when its bytes change", "cert_parse_us"),
    ("not in the floor: TLS 1.3 client handshake with certificate check", "tls_handshake_client_us"),
]


def table(r):
    """Prints a whole run: its heading, the floor's steps, every row against
    its target, the first faults and the profiles."""
    f = r.get("floor", {})
    k = r["cores"]
    print()
    pinned = any(key in r for key in ("floor", "idle", "wrk", "notify", "exchange", "mix", "delayed") if r.get(key))
    print(f"quickpay console benchmarks ({r.get('elapsed_s', 0):.0f} s{', quick run' if r['quick'] else ''}): "
          f"{machine()}{f'; {k} cores for the server in the pinned setting' if pinned else ''}"
          f"{'; OpenSSL ' + f['openssl'] if 'openssl' in f else ''}; "
          f"load average {r['load_before']:.1f} before, {r.get('load_after', 0):.1f} after")
    print()
    if f:
        rec = f.get("record_bytes")
        print(f"Floor (bare OpenSSL, one thread alone on core {f.get('core', '?')}, CPU time per operation"
              f"{f', records of {rec:.0f} bytes' if rec else ''}):")
        print()
        print("| Step | µs |")
        print("|---|---:|")
        for name, key in FLOOR_STEPS:
            if key in f:
                print(f"| {name} | {f[key]:.0f} |")
        print()

    pinned_rows, unpinned_rows = verdicts.rows(r), verdicts.unpinned_rows(r)
    for title, rows in ((f"Pinned: the console and nginx on the same {k} cores, the load on the others:",
                         pinned_rows),
                        ("Unpinned: neither the console nor nginx pinned (nginx worker_processes auto), beside wrk:",
                         unpinned_rows)):
        if not rows:
            continue
        print(title)
        print()
        print("| Measure | Console | Reference | Ratio | Target | |")
        print("|---|---|---|---|---|---|")
        for w in rows:
            print("| " + " | ".join(w) + " |")
        print()
    faults = r.get("mix", {}).get("run", {}).get("faults", []) + r.get("notify", {}).get("run", {}).get(
        "faults", []) + r.get("exchange", {}).get("run", {}).get("faults", [])
    faults += r.get("notify_shared", {}).get("run", {}).get("faults", [])
    faults += r.get("delayed", {}).get("run", {}).get("faults", [])
    if "idle" in r:
        faults += r["idle"]["alone"].get("faults", []) + r["idle"]["beside_idle_and_slow"].get("faults", [])
    if "deliveries" in r.get("mix", {}):
        faults += r["mix"]["deliveries"]["examples"]
    if faults:
        print()
        print("First faults:")
        for x in faults[:12]:
            print("  " + x)
    profiles = [(f"the {n} run", r.get(n, {}).get("profile")) for n in ("notify", "exchange")]
    profiles += [(f"wrk, {n}", v["console"].get("profile")) for n, v in r.get("wrk", {}).items()]
    profiles += [(f"wrk unpinned, {n}", v["console"].get("profile")) for n, v in r.get("wrk_unpinned", {}).items()]
    for title, prof in profiles:
        if prof:
            print()
            print(f"Profile of the console during {title} (share of its CPU samples spent in each function, "
                  f"callees included):")
            for line in prof:
                print("  " + line)



def memory(m):
    """Prints the memory run: RSS fresh, after each round, after the idle spell."""
    rows = m["rows"]
    fresh = rows[0][1]
    print(f"{'':<32} {'RSS':>10} {'threads':>8} {'vs fresh':>10}  round")
    for what, rss, thr, took in rows:
        print(f"{what:<32} {rss / 1024:>7.1f} MiB {thr:>8} {(rss - fresh) / 1024:>+7.1f} MiB  {took}")
    grown = (rows[-1][1] - fresh) / 1024
    print(f"peak RSS {m['hwm_kib'] / 1024:.1f} MiB; after idle {grown:+.1f} MiB over fresh "
          f"(target ≤ 32 MiB: {'met' if grown <= 32 else 'missed'})")


def instructions(out):
    """Prints the instruction counts, console against floor."""
    m = lambda v: f"{v / 1e6:.1f} M"
    fx, fn, ft = out["floor_exchange"], out["floor_notification"], out["floor_tls"]
    print("\nInstructions (callgrind: the console's whole process, every thread, against the floor's bare OpenSSL"
          " steps; the machine's speed does not move them)\n")
    print("| Measure | Console | Floor | Ratio |")
    print("|---|---|---|---|")
    print(f"| per exchange ({out['exchanges']} exchanges) | {m(out['console_exchange'])} | {m(fx)} |"
          f" {out['console_exchange'] / fx:.2f} |")
    print(f"|   against floor + one TLS client handshake ({m(ft)}) | | {m(fx + ft)} |"
          f" {out['console_exchange'] / (fx + ft):.2f} |")
    print(f"| per notification ({out['notifications']} notifications) | {m(out['console_notification'])} | {m(fn)} |"
          f" {out['console_notification'] / fn:.2f} |")