"""The measured runs: the whole run (floor, idle connections, files and
pages beside nginx pinned and unpinned, notifications, exchanges, the mixed
run, the slow gateway), the memory run and the instruction counts. Each
returns its figures; the verdicts and the table are made elsewhere."""
import http.client
import os
import shutil
import statistics
import tempfile
import threading
import time
import urllib.parse

from .fixture import (build, expected_page, make_tree, nginx_conf, notification_lines, page_lines,
                      start_sandbox, static_lines, write_plan)
from .proc import (BUILD, CONSOLE_PORT, MERCHANT, RssSampler, cpu_times, die, fd_count, fd_files,
                   free_port, idlest_core, port_free, proc_cpu_seconds, proc_status, run, say, start,
                   started, stop, stop_all, wait_port)
from .tools import callgrind_total, floor_every_core, floor_now, loadgen, merge_runs, perf_top, sandbox_deliveries, wrk

# Files and pages beside nginx: (row, console path, nginx path, connections, target ratio).
FILE_ROWS = (("static 4 KiB", "/static/bench/4k.bin", "/static/bench/4k.bin", 64, 1.0),
             ("static 1 MiB", "/static/bench/1m.bin", "/static/bench/1m.bin", 16, 1.0),
             ("page /bindCard", "/bindCard", "/expected/bindCard.html", 64, 0.9),
             ("index /", "/", "/expected/index.html", 64, 0.9))
# The same with neither server pinned, as on a machine that both share with
# everything else: 64 connections on every row.
UNPINNED_ROWS = tuple((name, c, n, 64, target) for name, c, n, _conns, target in FILE_ROWS)


def compare_files(tmp, qp, cpid, nginx_bin, srv_cpus, cli_cpus, wrk_threads, seconds, repeat, profile,
                  workers, rows=FILE_ROWS, warmup=0):
    """wrk against the console and against nginx on the same cores (None:
    neither pinned), the two taking turns row by row (which of them goes
    first alternates between rounds), repeated; the medians of the rounds.
    workers: nginx's worker_processes."""
    nport = free_port()
    conf = nginx_conf(tmp, qp, nport, workers)
    expected_page(qp, f"{qp}/view/qonlinepay/bindCard.html")
    expected_page(qp, f"{qp}/view/index.html")
    ng = start("nginx", [nginx_bin, "-c", conf, "-p", os.path.dirname(conf)], cwd=tmp, cpus=srv_cpus)
    wait_port(nport, ng, "nginx")
    rounds = {name: {"console": [], "nginx": []} for name, *_ in rows}
    profiles = {}
    for i in range(repeat):
        for name, cpath, npath, conns, _target in rows:
            say(f"wrk: {name}, round {i + 1} of {repeat}")
            order = ("console", "nginx") if i % 2 == 0 else ("nginx", "console")
            for who in order:
                holder = {}
                pt = None
                if profile and who == "console" and i == 0:
                    pt = threading.Thread(target=lambda: holder.update(
                        v=perf_top(cpid, max(2, seconds - 3), tmp, "wrk")))
                    pt.start()
                port, path = (CONSOLE_PORT, cpath) if who == "console" else (nport, npath)
                rounds[name][who].append(wrk(f"http://127.0.0.1:{port}{path}", seconds, conns, wrk_threads,
                                             cli_cpus, warmup))
                if pt:
                    pt.join()
                    profiles[name] = holder.get("v")
    stop(ng)
    out = {}
    for name, _c, _n, conns, target in rows:
        one = {"conns": conns, "target": target, "rounds": rounds[name], "threads": wrk_threads,
               "seconds": seconds, "warmup": warmup}
        for who in ("console", "nginx"):
            rs = rounds[name][who]
            one[who] = {"rps": statistics.median([x["rps"] for x in rs]),
                        "p99_ms": statistics.median([x["p99_ms"] for x in rs]),
                        "errors": sum(x["errors"] for x in rs), "all_rps": [round(x["rps"]) for x in rs]}
        one["console"]["profile"] = profiles.get(name)
        out[name] = one
    return out



def memory_run(a):
    """Console RSS fresh, after each round of concurrent orders against the
    sandbox, and after an idle spell: what the console keeps of a burst."""
    if not build(a.no_build):
        die("the memory run needs the sandbox")
    tmp = tempfile.mkdtemp(prefix="qp-bench-")
    rows = []
    try:
        qp, password = make_tree(tmp)
        keys = os.path.join(tmp, ".local/keys")
        env = dict(os.environ, QUICKPAY_PFX_PASSWORD=password)
        origin, _ = start_sandbox(tmp, env, None, os.path.join(tmp, "sandbox.log"))
        cenv = dict(env, SSL_CERT_FILE=os.path.join(keys, "ca.pem"), QUICKPAY_API_BASE=origin)
        console = start("console", [os.path.join(BUILD, "quickpay-console")], cwd=tmp, env=cenv,
                        log=os.path.join(tmp, "console.log"))
        wait_port(CONSOLE_PORT, console, "the console")
        time.sleep(1.0)
        cpid = console.pid
        snap = lambda what, took="": rows.append((what, proc_status(cpid, "VmRSS"), proc_status(cpid, "Threads"),
                                                  took))
        snap("fresh")

        def order(tag, errors):
            form = urllib.parse.urlencode({
                "merchantId": MERCHANT, "orderAmount": "1.00", "orderCurrency": "CNY", "requestId": tag,
                "notifyUrl": "http://127.0.0.1:9/notify", "callbackUrl": "http://127.0.0.1:9/callback",
                "paymentModeCode": "SCAN", "payerName": "Bench",
                "productDetails": '[{"name":"n","quantity":"1","amount":"1.00","receiver":"r","description":"d"}]'})
            try:
                c = http.client.HTTPConnection("127.0.0.1", CONSOLE_PORT, timeout=300)
                c.request("POST", "/order", form, {"Content-Type": "application/x-www-form-urlencoded"})
                body = c.getresponse().read().decode("utf-8", "replace")
                c.close()
                if "成功返回内容" not in body:
                    errors.append(body[:200])
            except Exception as e:  # noqa: BLE001 - counted, shown once
                errors.append(str(e))

        for rnd in range(a.rounds):
            errors = []
            threads = [threading.Thread(target=order, args=(f"MEM{rnd}-{i}", errors)) for i in range(a.orders)]
            t0 = time.time()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            took = time.time() - t0
            if errors:
                say(f"round {rnd + 1}: {len(errors)} of {a.orders} orders failed, the first: {errors[0]}")
            snap(f"after round {rnd + 1} ({a.orders} orders)", f"{took:.1f} s, {a.orders / took:.0f}/s")
        time.sleep(a.idle)
        snap(f"after {a.idle} s idle")
        hwm = proc_status(cpid, "VmHWM")
    finally:
        stop_all()
        shutil.rmtree(tmp, ignore_errors=True)

    return {"rows": rows, "hwm_kib": hwm}


def instructions_run(a):
    """Instructions per exchange and per notification, the console's whole
    process (callgrind) against the floor's steps (callgrind, by difference
    of two run lengths): figures that do not move with the machine's speed."""
    if not shutil.which("valgrind") or not shutil.which("callgrind_control"):
        die("the instruction run needs valgrind (apt-get install valgrind)")
    if not build(a.no_build):
        die("the instruction run needs the sandbox")
    tmp = tempfile.mkdtemp(prefix="qp-bench-")
    out = {}
    try:
        qp, password = make_tree(tmp)
        keys = os.path.join(tmp, ".local/keys")
        env = dict(os.environ, QUICKPAY_PFX_PASSWORD=password)
        sb_log = os.path.join(tmp, "sandbox.log")
        origin, sb_port = start_sandbox(tmp, env, None, sb_log)
        floor_argv = [os.path.join(BUILD, "floor"), "--pfx", os.path.join(qp, "package/client.pfx"), "--cer",
                      os.path.join(qp, "package/velmora.cer"), "--gateway-pfx", os.path.join(keys, "gateway.pfx"),
                      "--merchant-cer", os.path.join(keys, "merchant.cer"), "--tls", f"127.0.0.1:{sb_port}",
                      "--ca", os.path.join(keys, "ca.pem")]
        say("floor under callgrind: exchange, notification, TLS handshake")
        for step in ("exchange", "notification", "tls"):
            counts = []
            for n in (4, 12):
                cg = os.path.join(tmp, f"cg-floor-{step}-{n}.out")
                run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={cg}", *floor_argv, "--only", step,
                     "--count", str(n)], env=env)
                counts.append(callgrind_total(cg))
            out[f"floor_{step}"] = (counts[1] - counts[0]) / 8

        say("console under callgrind: exchanges, then notifications")
        cenv = dict(env, SSL_CERT_FILE=os.path.join(keys, "ca.pem"), QUICKPAY_API_BASE=origin)
        cg = os.path.join(tmp, "cg-console.out")
        console = start("console", ["valgrind", "--tool=callgrind", f"--callgrind-out-file={cg}",
                                    os.path.join(BUILD, "quickpay-console")], cwd=tmp, env=cenv,
                        log=os.path.join(tmp, "console.log"))
        wait_port(CONSOLE_PORT, console, "the console", timeout=120)
        ex_plan = write_plan(os.path.join(tmp, "plan-exchange.tsv"), ["flow\tflow\t1\thttp://127.0.0.1:9"])
        notify_plan = write_plan(os.path.join(tmp, "plan-notify.tsv"), notification_lines(tmp, env, genuine_only=True))
        dumps = 0

        def measured(plan, label, seconds, extra=()):
            nonlocal dumps
            # A short warm run first: one-time set-up (thread contexts, caches) is not the request's.
            loadgen(["mix", "--port", str(CONSOLE_PORT), "--conns", "2", "--seconds", "3", "--plan", plan, *extra,
                     "--tag", f"w{label[:2]}"], None)
            run(["callgrind_control", "-z", str(console.pid)])
            res = loadgen(["mix", "--port", str(CONSOLE_PORT), "--conns", "2", "--seconds", str(seconds),
                           "--plan", plan, *extra, "--tag", f"m{label[:2]}"], None)
            run(["callgrind_control", "-d", str(console.pid)])
            dumps += 1
            lab = res["labels"].get(label, {})
            if lab.get("wrong") or lab.get("lost") or not lab.get("count"):
                die(f"{label}: {lab}; {res.get('faults')}")
            return callgrind_total(f"{cg}.{dumps}") / lab["count"], lab["count"]

        out["console_exchange"], out["exchanges"] = measured(ex_plan, "exchange", a.instr_seconds,
                                                             ("--sandbox-log", sb_log))
        out["console_notification"], out["notifications"] = measured(notify_plan, "notify", a.instr_seconds)
    finally:
        stop_all()
        if a.keep:
            say("kept", tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)

    return out


def main_run(a):
    """The whole run (or the part that a, the parsed flags, names); its figures."""

    q = a.quick
    T = {  # seconds of each measurement
        "floor": 1 if q else 2, "wrk": 2 if q else 8, "notify": 4 if q else 20, "exchange": 4 if q else 25,
        "mix": 8 if q else 60, "idle": 2 if q else 10, "delayed": 8 if q else 25,
        # The unpinned comparison: 2 s of warm-up, then 10 s (quick: 5 s, one round).
        "unpinned": 5 if q else 10, "unpinned_warmup": 2,
    }
    # Which parts run: --files and --unpinned name one comparison each,
    # --delayed the slow gateway with the floor and exchanges it is set against.
    only_files = a.files or a.unpinned
    want = {
        "floor": not only_files, "idle": not (only_files or a.delayed),
        "pinned_files": not (a.no_wrk or a.delayed or a.unpinned),
        "notify": not (only_files or a.delayed), "exchange": not only_files,
        "mix": not (only_files or a.delayed), "delayed": not only_files and a.delayed_conns > 0,
        "unpinned_files": not (a.no_wrk or a.delayed or a.files),
    }
    n_idle, n_slow = (2000, 500) if q else (5000, 1000)

    nginx_bin = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    if (want["pinned_files"] or want["unpinned_files"]) and not (shutil.which("wrk") and nginx_bin):
        die("the static-file and page comparisons need wrk and nginx: apt-get install wrk nginx-light "
            "(or leave them out with --no-wrk)")
    if a.profile and not shutil.which("perf"):
        die("--profile needs perf: apt-get install linux-perf")

    have_sandbox = build(a.no_build, only_files)
    if not have_sandbox:
        want["exchange"] = want["delayed"] = False

    ncpu = len(os.sched_getaffinity(0))
    if ncpu >= 4:
        k = a.cores or max(1, ncpu // 2)
        k = min(k, ncpu - 2)
        all_cpus = sorted(os.sched_getaffinity(0))
        first = min(max(a.first_core, 0), ncpu - k)
        srv_cpus = set(all_cpus[first:first + k])
        cli_cpus = set(all_cpus) - srv_cpus
    else:
        k = ncpu
        srv_cpus = cli_cpus = None
    say(f"console and nginx on {k} core(s) {sorted(srv_cpus) if srv_cpus else 'shared'}; "
        f"clients, sandbox, wrk on {sorted(cli_cpus) if cli_cpus else 'the same'}")
    wrk_threads = min(len(cli_cpus) if cli_cpus else ncpu, 8)
    results = {"cores": k, "machine_cores": os.cpu_count(), "load_before": os.getloadavg()[0], "quick": q}

    t_start = time.time()
    tmp = tempfile.mkdtemp(prefix="qp-bench-")
    try:
        qp, password = make_tree(tmp)
        keys = os.path.join(tmp, ".local/keys")
        env = dict(os.environ, QUICKPAY_PFX_PASSWORD=password)

        # --- the floor, in-process
        sandbox_origin = None
        if have_sandbox:
            sb_log = os.path.join(tmp, "sandbox.log")
            sandbox_origin, sb_port = start_sandbox(tmp, env, cli_cpus, sb_log)
        floor_argv = [os.path.join(BUILD, "floor"), "--pfx", os.path.join(qp, "package/client.pfx"), "--cer",
                      os.path.join(qp, "package/velmora.cer"), "--gateway-pfx", os.path.join(keys, "gateway.pfx"),
                      "--merchant-cer", os.path.join(keys, "merchant.cer")]
        if sandbox_origin:
            floor_argv += ["--tls", f"127.0.0.1:{sb_port}", "--ca", os.path.join(keys, "ca.pem")]
        floor = {}
        if want["floor"]:
            core = idlest_core(None)
            say(f"floor: RSA, AES and SHA steps on one thread, core {core}")
            for line in run(floor_argv + ["--seconds", str(T["floor"]), "--core", str(core)],
                            env=env).stdout.splitlines():
                name, value = line.split(" ", 1)
                floor[name] = value if name == "openssl" else float(value)
            floor["core"] = core
        results["floor"] = floor

        # --- the console
        cenv = dict(env, SSL_CERT_FILE=os.path.join(keys, "ca.pem"),
                    QUICKPAY_API_BASE=sandbox_origin or "https://127.0.0.1:9")
        # Alone, the unpinned comparison needs no pinned console first.
        console = start("console", [os.path.join(BUILD, "quickpay-console")], cwd=tmp, env=cenv,
                        cpus=None if a.unpinned else srv_cpus, log=os.path.join(tmp, "console.log"))
        wait_port(CONSOLE_PORT, console, "the console")
        cpid = console.pid
        time.sleep(0.5)
        results["start"] = {"rss_kib": proc_status(cpid, "VmRSS"), "fds": fd_count(cpid),
                            "fd_files": fd_files(cpid, os.path.join(tmp, "src")),
                            "threads": proc_status(cpid, "Threads")}

        if want["idle"]:
            # --- idle keep-alive and stalled headers beside a measured load, first,
            # while the console is fresh: freed memory of earlier runs would hide
            # what each connection costs
            say(f"idle: {n_idle} idle keep-alive and {n_slow} stalled-header connections beside a measured load")
            idle_plan = write_plan(os.path.join(tmp, "plan-idle.tsv"),
                                   page_lines(qp, 1) + static_lines(qp, 1)[:-1] + ["callback\tcallback\t2"])
            results["idle"] = loadgen(["idle", "--port", str(CONSOLE_PORT), "--conns", "16", "--seconds", str(T["idle"]),
                                       "--plan", idle_plan, "--pid", str(cpid), "--idle", str(n_idle), "--slow",
                                       str(n_slow), "--tag", "id"], cli_cpus)

        # --- static files and pages beside nginx, both on the server cores
        if want["pinned_files"]:
            results["wrk"] = compare_files(tmp, qp, cpid, nginx_bin, srv_cpus, cli_cpus, wrk_threads, T["wrk"],
                                           a.repeat, a.profile, k)
        # A measured run is cut into parts with the floor taken between them
        # on a server core, so that each part is set against the machine's
        # speed of its own minute. args(i, seconds): the loadgen arguments of
        # part i; floor(): the floor figures of this minute; profile: the
        # perf tag, or None.
        parts = 2 if a.quick else 5

        def in_parts(label, seconds, args, load_cpus, floor, profile=None):
            near = [floor()]
            segs = []
            prof = None
            if profile:
                holder = {}
                pt = threading.Thread(target=lambda: holder.update(v=perf_top(cpid, max(2, seconds - 2), tmp, profile)))
                pt.start()
            for i in range(parts):
                c0, t0, st0 = proc_cpu_seconds(cpid), time.time(), cpu_times(srv_cpus)
                seg = loadgen(args(i, f"{seconds / parts:g}"), load_cpus)
                st1 = cpu_times(srv_cpus)
                segs.append({"run": seg, "cpu_s": proc_cpu_seconds(cpid) - c0, "wall_s": time.time() - t0,
                             "busy": st1[0] - st0[0], "idle": st1[1] - st0[1]})
                near.append(floor())
            if profile:
                pt.join()
                prof = holder.get("v")
            busy, idle = sum(g["busy"] for g in segs), sum(g["idle"] for g in segs)
            return {"run": merge_runs([g["run"] for g in segs]), "cpu_s": sum(g["cpu_s"] for g in segs),
                    "wall_s": sum(g["wall_s"] for g in segs), "profile": prof,
                    "server_cores_idle": idle / max(busy + idle, 1), "floor_near": near,
                    "parts": [{"count": g["run"]["labels"].get(label, {}).get("count", 0),
                               "seconds": g["run"]["seconds"], "cpu_s": g["cpu_s"]} for g in segs]}

        if want["notify"]:
            # --- notifications alone
            say("notifications: genuine, signed and sealed, from many clients")
            notify_plan = write_plan(os.path.join(tmp, "plan-notify.tsv"), notification_lines(tmp, env, genuine_only=True))
            notify_args = lambda i, secs: ["mix", "--port", str(CONSOLE_PORT), "--conns", str(4 * k), "--seconds",
                                           secs, "--plan", notify_plan]
            notify_floor = lambda: floor_now(floor_argv, "notification", 300, env)
            results["notify"] = in_parts("notify", T["notify"], notify_args, cli_cpus, notify_floor,
                                         "notify" if a.profile else None)
            results["notify"]["floor_loaded"] = [floor_every_core(floor_argv, "notification", 300, env, cpus)
                                                 for cpus in ((srv_cpus, None) if srv_cpus else (None,))]

            # --- the same with the load generator on the console's own cores, as
            # on a machine where both share every core
            if srv_cpus:
                say("notifications: the load generator on the console's cores")
                results["notify_shared"] = in_parts("notify", T["notify"], notify_args, srv_cpus, notify_floor)

        # --- signed exchanges alone (their notifications go nowhere, so that
        # the console's CPU is the exchanges' own)
        ex_plan = write_plan(os.path.join(tmp, "plan-exchange.tsv"), ["flow\tflow\t1\thttp://127.0.0.1:9"])
        if want["exchange"]:
            say("exchanges: every operation in order, against the sandbox")

            def ex_floor():
                return (floor_now(floor_argv, "exchange", 200, env),
                        floor_now(floor_argv, "tls", 100, env))

            # A tag of its own: each part's order and user numbers are new to the sandbox.
            ex_args = lambda i, secs: ["mix", "--port", str(CONSOLE_PORT), "--conns", str(2 * k), "--seconds", secs,
                                       "--plan", ex_plan, "--sandbox-log", sb_log, "--tag", f"ex{i}"]
            results["exchange"] = in_parts("exchange", T["exchange"], ex_args, cli_cpus, ex_floor,
                                           "exchange" if a.profile else None)
            results["exchange"]["floor_loaded"] = [floor_every_core(floor_argv, "exchange", 200, env, cpus)
                                                   for cpus in ((srv_cpus, None) if srv_cpus else (None,))]

        if want["mix"]:
            # --- the mixed run
            say(f"mixed run: pages, static files, callbacks, notifications{', every operation' if sandbox_origin else ''}")
            lines = page_lines(qp, 2) + static_lines(qp, 2) + ["callback\tcallback\t4"] + notification_lines(tmp, env)
            if sandbox_origin:
                lines.append(f"flow\tflow\t0.6\thttp://127.0.0.1:{CONSOLE_PORT}")
            mix_plan = write_plan(os.path.join(tmp, "plan-mix.tsv"), lines)
            fds_before, fd_files_before = fd_count(cpid), fd_files(cpid, os.path.join(tmp, "src"))
            mix_args = ["mix", "--port", str(CONSOLE_PORT), "--conns", "64", "--seconds", str(T["mix"]),
                        "--plan", mix_plan, "--tag", "mx"]
            if sandbox_origin:
                mix_args += ["--sandbox-log", sb_log]
            with RssSampler(cpid) as rs:
                res = loadgen(mix_args, cli_cpus)
            mix = {"run": res, "rss": rs.samples, "fds_before": fds_before, "fd_files_before": fd_files_before,
                   "hwm_kib": proc_status(cpid, "VmHWM")}
            if sandbox_origin:
                # The sandbox delivers on one thread, one notification at a time:
                # let it catch up (refunds also complete a moment later).
                ids = res.get("request_ids", [])
                t_end, last, seen_at = time.time() + 90, None, time.time()
                while True:
                    time.sleep(1.0)
                    d = sandbox_deliveries(sb_log, ids)
                    if d["lost"] == 0 or time.time() > t_end:
                        break
                    if d["lost"] != last:
                        last, seen_at = d["lost"], time.time()
                    elif time.time() - seen_at > 5:
                        break
                d["catch_up_s"] = time.time() - (t_end - 90)
                mix["deliveries"] = d
            time.sleep(1.0)
            mix["fds_after"] = fd_count(cpid)
            mix["run"].pop("request_ids", None)
            results["mix"] = mix

        results["end"] = {"rss_kib": proc_status(cpid, "VmRSS"), "hwm_kib": proc_status(cpid, "VmHWM"),
                          "fds": fd_count(cpid), "fd_files": fd_files(cpid, os.path.join(tmp, "src")),
                          "threads": proc_status(cpid, "Threads")}
        if console.poll() is not None:
            die(f"the console ended during the run (status {console.returncode})")

        # --- a slow gateway: every answer 100 ms late, 2,000 clients each
        # running flows; a fresh console, so that its peak RSS is this run's
        if want["delayed"]:
            say(f"delayed gateway: {a.delayed_conns} concurrent exchanges, answers {a.answer_delay_ms} ms late")
            stop_console(console)
            slow_log = os.path.join(tmp, "sandbox-slow.log")
            slow_origin, _ = start_sandbox(tmp, env, cli_cpus, slow_log,
                                           ("--answer-delay-ms", str(a.answer_delay_ms)))
            slow_sb = started[-1][1]
            console = start("console", [os.path.join(BUILD, "quickpay-console")], cwd=tmp,
                            env=dict(cenv, QUICKPAY_API_BASE=slow_origin), cpus=srv_cpus,
                            log=os.path.join(tmp, "console-slow.log"))
            wait_port(CONSOLE_PORT, console, "the console")
            cpid = console.pid
            time.sleep(0.5)
            rss0 = proc_status(cpid, "VmRSS")
            # The floor of this run's own minutes, on the console's cores, as
            # in the exchange run: the CPU-bound rate is set against it.
            slow_floor = [floor_now(floor_argv, "exchange", 200, env)]
            c0, t0, s0 = proc_cpu_seconds(cpid), time.time(), proc_cpu_seconds(slow_sb.pid)
            st0, ct0 = cpu_times(srv_cpus), cpu_times(cli_cpus)
            with RssSampler(cpid, 0.2) as rs:
                res = loadgen(["mix", "--port", str(CONSOLE_PORT), "--conns", str(a.delayed_conns), "--seconds",
                               str(T["delayed"]), "--plan", ex_plan, "--sandbox-log", slow_log, "--tag", "dl"],
                              cli_cpus)
            res.pop("request_ids", None)
            cpu_end = proc_cpu_seconds(cpid)
            # The console's CPU while every client still ran: from the load's
            # start to its deadline.
            ca, cb = rs.cpu_at(res.get("start_unix", 0)), rs.cpu_at(res.get("start_unix", 0) + res.get("deadline_s", 0))
            slow_floor.append(floor_now(floor_argv, "exchange", 200, env))
            results["delayed"] = {"run": res, "cpu_s": cpu_end - c0, "wall_s": time.time() - t0,
                                  "cpu_to_deadline_s": cb - ca if ca is not None and cb is not None else None,
                                  "floor_near": slow_floor,
                                  "sandbox_cpu_s": proc_cpu_seconds(slow_sb.pid) - s0,
                                  "server_cores": [a - b for a, b in zip(cpu_times(srv_cpus), st0)],
                                  "client_cores": [a - b for a, b in zip(cpu_times(cli_cpus), ct0)],
                                  "sandbox_cores": len(cli_cpus) if cli_cpus else ncpu,
                                  "rss_fresh_kib": rss0, "hwm_kib": proc_status(cpid, "VmHWM"),
                                  "rss_max_kib": max([v for _, v, _ in rs.samples] or [-1]),
                                  "threads_max": max([t for _, _, t in rs.samples] or [-1]),
                                  "conns": a.delayed_conns, "delay_ms": a.answer_delay_ms}
        if console.poll() is not None:
            die(f"the console ended during the run (status {console.returncode})")

        # --- static files and pages beside nginx, neither pinned: a fresh
        # console free to use every core, nginx with a worker per core
        if want["unpinned_files"]:
            say("static files and pages beside nginx, neither server pinned")
            if not a.unpinned:
                stop_console(console)
                console = start("console", [os.path.join(BUILD, "quickpay-console")], cwd=tmp, env=cenv,
                                log=os.path.join(tmp, "console-unpinned.log"))
                wait_port(CONSOLE_PORT, console, "the console")
                time.sleep(0.5)
            results["wrk_unpinned"] = compare_files(tmp, qp, console.pid, nginx_bin, None, None, 2,
                                                    T["unpinned"], 1 if q else a.repeat, a.profile, "auto",
                                                    UNPINNED_ROWS, T["unpinned_warmup"])
            if console.poll() is not None:
                die(f"the console ended during the unpinned run (status {console.returncode})")
        results["load_after"] = os.getloadavg()[0]
        results["elapsed_s"] = time.time() - t_start
    finally:
        stop_all()
        if a.keep:
            say("kept", tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)

    return results


def stop_console(console):
    """Stops the console and waits for its port: the next one binds it."""
    stop(console)
    end = time.time() + 20
    while not port_free(CONSOLE_PORT):
        if time.time() > end:
            die(f"port {CONSOLE_PORT} stays in use after the console stopped")
        time.sleep(0.1)

