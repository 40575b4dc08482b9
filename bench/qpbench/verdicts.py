"""The verdicts: every figure of a run as a row set against its reference
and its target. A row is (what, console, reference, ratio, target, verdict);
the verdict is "met", "MISSED", or empty for a row that only informs."""
import os
import statistics

# Targets.
CPU_PER_REQUEST = 1.3  # console CPU per exchange and per notification, × the one-thread floor
NOTIFY_RATE = 0.8  # notifications / s, × cores / the one-thread floor
DELAYED_RSS_MIB = 100  # console RSS with 2,000 exchanges waiting on a late gateway


def part_ratios(parts, near, per_part):
    """per_part(part, floor) of each part against the mean of the floors
    taken just before and just after it, and how many parts that is; []
    when a floor is missing. A part whose two floors differ by more than
    a fifth saw the machine change speed while it ran, so it is left out,
    unless every part did."""
    if not parts or len(near) != len(parts) + 1 or not all(near):
        return [], ""
    all_r, steady = [], []
    for i, pt in enumerate(parts):
        if not pt["count"]:
            continue
        a, b = near[i], near[i + 1]
        v = per_part(pt, (a + b) / 2)
        all_r.append(v)
        if max(a, b) <= 1.2 * min(a, b):
            steady.append(v)
    if not steady:
        return all_r, f"{len(all_r)} parts, none on a steady floor"
    return steady, f"{len(steady)} of {len(all_r)} parts on a steady floor"


def loaded_rows(row, loaded, cpu_per, what, k, rps=None):
    """The console's CPU per request (and the rate) against the floor taken
    on many cores at once, first the console's, then every core of the
    machine: how much of the gap is the machine's (a core runs the same
    steps slower while the others are busy, and during a run the console's
    cores are, and the load generator's partly) rather than the console's."""
    for one in loaded or ():
        if not one:
            continue
        where = (f"the console's {one['cores']} cores" if one["cores"] == k
                 else f"all {one['cores']} cores of the machine")
        row(f"  the same against the floor run on {where} at once, right after, median (range) of the cores",
            f"{cpu_per:.0f} µs", f"floor {one['median']:.0f} ({one['min']:.0f}–{one['max']:.0f}) µs",
            f"{cpu_per / one['median']:.2f}", "", None)
        if rps is not None:
            row(f"    the {what} rate against {k} cores / that floor", f"{rps:.0f}",
                f"{k} × {1e6 / one['median']:.0f}/s = {k * 1e6 / one['median']:.0f}",
                f"{rps / (k * 1e6 / one['median']):.2f}", "", None)


def collector():
    """A list of rows and the function that adds one to it."""
    out = []

    def row(what, console, reference, ratio, target, ok):
        verdict = "" if ok is None else ("met" if ok else "MISSED")
        out.append((what, console, reference, ratio, target, verdict))

    return out, row


def file_rows(row, comparisons):
    """The rows of one setting's comparisons with nginx: the medians of the rounds."""
    for name, v in comparisons.items():
        c, g, target = v["console"], v["nginx"], v["target"]
        ratio = c["rps"] / g["rps"] if g["rps"] else 0
        warm = f"{v['warmup']} s warm-up, " if v.get("warmup") else ""
        what = (f"{name} req/s (wrk -t{v.get('threads', '?')} -c{v['conns']}, "
                f"{warm}{v.get('seconds', '?')} s, median of {len(v['rounds']['console'])})")
        ref = f"nginx {g['rps']:.0f}" + (", the same bytes as a file" if name.startswith(("page", "index")) else "")
        row(what, f"{c['rps']:.0f}", ref, f"{ratio:.2f}", f"≥ {target:.2f}", ratio >= target)
        row(f"  {name} p99 latency", f"{c['p99_ms']:.2f} ms", f"nginx {g['p99_ms']:.2f} ms",
            f"{c['p99_ms'] / g['p99_ms']:.2f}" if g["p99_ms"] else "", "", None)
        row(f"  {name} req/s of each round", " / ".join(str(x) for x in c["all_rps"]),
            " / ".join(str(x) for x in g["all_rps"]), "", "", None)
        if c["errors"] or g["errors"]:
            row(f"  {name} errors", str(c["errors"]), str(g["errors"]), "", "0", c["errors"] == 0)


def unpinned_rows(r):
    """The rows of the unpinned setting: files and pages beside nginx."""
    out, row = collector()
    file_rows(row, r.get("wrk_unpinned", {}))
    return out


def rows(r):
    """The rows of the pinned setting, in the table's order."""
    out, row = collector()

    f = r.get("floor", {})
    k = r["cores"]
    med = statistics.median
    span = lambda v: f"{med(v):.2f} ({min(v):.2f}–{max(v):.2f})"

    ex_r = []  # the exchange verdict's ratios, which the slow-gateway rate is set against
    if "notify" in r:
        # Notifications. The machine's speed moves between minutes, so each
        # verdict is taken on the parts of the run against the floor of their
        # own minutes (one thread on an idle server core, just before and just
        # after each part); the floor of the run's start is shown beside it.
        n = r["notify"]
        nr = n["run"]["labels"].get("notify", {})
        rps = nr.get("count", 0) / n["run"]["seconds"] if n["run"]["seconds"] else 0
        floor_us = f["notification_us"]
        floor_rate = 1e6 / floor_us
        busy = n["cpu_s"] / n["wall_s"]
        cpu_per = n["cpu_s"] / max(nr.get("count", 1), 1) * 1e6
        near = n.get("floor_near", [])
        parts = n.get("parts", [])
        per_rate = lambda pt, fl: pt["count"] / pt["seconds"] / (k * 1e6 / fl)
        rate_r, used = part_ratios(parts, near, per_rate)
        cpu_r, _ = part_ratios(parts, near, lambda pt, fl: pt["cpu_s"] / pt["count"] * 1e6 / fl)
        row(f"notifications / s (genuine, verified, \"SUCCESS\"), the load generator on the other cores: "
            f"{used}, against {k} cores / the floor taken around each, median (range)",
            f"{rps:.0f}", "floor " + " / ".join(f"{v:.0f}" for v in near if v) + " µs",
            span(rate_r) if rate_r else "", f"≥ {NOTIFY_RATE}", bool(rate_r) and med(rate_r) >= NOTIFY_RATE)
        row("  the same against the floor of the run's start", f"{rps:.0f}",
            f"floor {floor_rate:.0f}/s/core × {k} cores = {floor_rate * k:.0f}", f"{rps / (floor_rate * k):.2f}", "", None)
        row("  console CPU per notification: the same parts against the floor taken around each, median (range)",
            f"{cpu_per:.0f} µs", "", span(cpu_r) if cpu_r else "", f"≤ {CPU_PER_REQUEST}",
            bool(cpu_r) and med(cpu_r) <= CPU_PER_REQUEST)
        row("    the same against the floor of the run's start", f"{cpu_per:.0f} µs", f"floor {floor_us:.0f} µs",
            f"{cpu_per / floor_us:.2f}", "", None)
        loaded_rows(row, n.get("floor_loaded"), cpu_per, "notification", k, rps)
        row("  the rate against the floor × the cores the console kept busy", f"{rps:.0f}",
            f"{floor_rate:.0f}/s × {busy:.1f} = {floor_rate * busy:.0f}", f"{rps / (floor_rate * busy):.2f}", "", None)
        other = max(0.0, 1 - n.get("server_cores_idle", 0) - busy / k)
        row("  the server cores: busy with the console / with other processes / idle", f"{busy / k:.0%} / {other:.0%} / "
            f"{n.get('server_cores_idle', 0):.0%}", f"{k} cores", "", "", None)
        row("  notification latency p50 / p99", f"{nr.get('p50_us', 0) / 1000:.1f} / {nr.get('p99_us', 0) / 1000:.1f} ms",
            "", "", "", None)
        row("  wrong or lost replies", f"{nr.get('wrong', 0)} / {nr.get('lost', 0)} of {nr.get('count', 0)}", "", "", "0",
            nr.get("wrong", 1) == 0 and nr.get("lost", 1) == 0)
        if "notify_shared" in r:
            # The load generator takes its share of the console's own cores
            # here, so the rate only informs.
            sh = r["notify_shared"]
            shr = sh["run"]["labels"].get("notify", {})
            srps = shr.get("count", 0) / sh["run"]["seconds"] if sh["run"]["seconds"] else 0
            sh_r, sh_used = part_ratios(sh.get("parts", []), sh.get("floor_near", []), per_rate)
            row(f"  the same with the load generator on the console's {k} cores: {sh_used}, median (range)",
                f"{srps:.0f}", "floor " + " / ".join(f"{v:.0f}" for v in sh.get("floor_near", []) if v) + " µs",
                span(sh_r) if sh_r else "", "", None)
            row("    its wrong or lost replies", f"{shr.get('wrong', 0)} / {shr.get('lost', 0)} of {shr.get('count', 0)}",
                "", "", "0", shr.get("wrong", 1) == 0 and shr.get("lost", 1) == 0)

    # Exchanges.
    if "exchange" in r:
        e = r["exchange"]
        er = e["run"]["labels"].get("exchange", {})
        count = er.get("count", 0)
        cpu_per = e["cpu_s"] / max(count, 1) * 1e6
        near = e.get("floor_near", [])
        bare = [x[0] for x in near]
        with_hs = [x[0] + x[1] if x[0] and x[1] else None for x in near]
        parts = e.get("parts", [])
        per_ex = lambda pt, fl: pt["cpu_s"] / pt["count"] * 1e6 / fl
        ex_r, used = part_ratios(parts, bare, per_ex)
        hs_r, _ = part_ratios(parts, with_hs, per_ex)
        row(f"signed exchange: console CPU per exchange, {used}, against the floor on one thread alone on the idlest "
            "core, taken just before and after each, median (range)", f"{cpu_per:.0f} µs",
            "floor " + " / ".join(f"{v:.0f}" for v in bare if v) + " µs", span(ex_r) if ex_r else "",
            f"≤ {CPU_PER_REQUEST}", bool(ex_r) and med(ex_r) <= CPU_PER_REQUEST)
        if hs_r:
            row("  the same parts against floor + one full TLS client handshake taken around each", f"{cpu_per:.0f} µs",
                "", span(hs_r), "", None)
        loaded_rows(row, e.get("floor_loaded"), cpu_per, "exchange", k)
        if "exchange_us" in f:
            row("  the same against the floor of the run's start", f"{cpu_per:.0f} µs",
                f"floor {f['exchange_us']:.0f} µs", f"{cpu_per / f['exchange_us']:.2f}", "", None)
        row("  exchanges / s (all ten operations, with the sandbox on the client cores)",
            f"{count / e['run']['seconds']:.0f}", "", "", "", None)
        row("  exchange latency p50 / p99", f"{er.get('p50_us', 0) / 1000:.1f} / {er.get('p99_us', 0) / 1000:.1f} ms",
            "", "", "", None)
        row("  wrong or lost replies", f"{er.get('wrong', 0)} / {er.get('lost', 0)} of {count}", "", "", "0",
            er.get("wrong", 1) == 0 and er.get("lost", 1) == 0)

    if "delayed" in r and "exchange" in r:
        d = r["delayed"]
        dr = d["run"]["labels"].get("exchange", {})
        dcount = dr.get("count", 0)
        drate = dcount / d["run"]["seconds"] if d["run"]["seconds"] else 0
        # Every client starts at once and finishes its flow of eleven after
        # the deadline: the steady window leaves out that first burst and the
        # stragglers' tail.
        wrate = dr.get("in_window", 0) / d["run"]["window_s"] if d["run"].get("window_s") else 0
        e = r["exchange"]
        per = e["cpu_s"] / max(e["run"]["labels"].get("exchange", {}).get("count", 1), 1)
        bound = k / per if per else 0
        # The verdict: the seconds in which all the clients run (after the
        # deadline they finish their flows one by one, fewer and fewer), and
        # the CPU-bound rate of those minutes: the console's CPU per exchange
        # in the exchange run, against the one-thread floor around its parts,
        # times the same floor taken around this run.
        secs = d["run"].get("deadline_s", 0)
        by_dl = dr.get("by_deadline", 0)
        rate_dl = by_dl / secs if secs else 0
        dl_floor = [v for v in d.get("floor_near", []) if v]
        if rate_dl and ex_r and len(dl_floor) == 2:
            per_now = med(ex_r) * sum(dl_floor) / 2
            bound_now = k * 1e6 / per_now
            row(f"{d['conns']} concurrent exchanges, gateway answering {d['delay_ms']} ms late: exchanges / s while "
                f"all {d['conns']} run (the {secs:g} s to the deadline)", f"{rate_dl:.0f}",
                f"CPU-bound: {k} cores / ({med(ex_r):.2f} × floor {dl_floor[0]:.0f} / {dl_floor[1]:.0f} µs) "
                f"= {bound_now:.0f}", f"{rate_dl / bound_now:.2f}", "≥ 0.95", rate_dl >= 0.95 * bound_now)
            if d.get("cpu_to_deadline_s"):
                busy = d["cpu_to_deadline_s"] / (k * secs)
                row("  the console's cores busy with it in those seconds; its CPU per exchange there",
                    f"{busy:.0%}; {d['cpu_to_deadline_s'] / max(by_dl, 1) * 1e6:.0f} µs", "", "", "", None)
            row("  the same rate against the exchange run's CPU-bound rate, minutes before",
                f"{rate_dl:.0f}", f"{k} cores / {per * 1e6:.0f} µs = {bound:.0f}",
                f"{rate_dl / bound:.2f}" if bound else "", "", None)
        else:
            row(f"{d['conns']} concurrent exchanges, gateway answering {d['delay_ms']} ms late: exchanges / s "
                "(no floor of its minutes)", f"{drate:.0f}", f"CPU-bound: {k} cores / {per * 1e6:.0f} µs = {bound:.0f}",
                f"{drate / bound:.2f}" if bound else "", "≥ 0.95", bound > 0 and drate >= 0.95 * bound)
        row(f"  over the whole run, with the tail after the deadline ({d['run']['seconds']:.0f} s)", f"{drate:.0f}",
            f"{bound:.0f}", f"{drate / bound:.2f}" if bound else "", "", None)
        if wrate:
            row(f"  the same in the steady window ({d['run']['window_s']:.0f} s before the deadline)", f"{wrate:.0f}",
                f"{bound:.0f}", f"{wrate / bound:.2f}" if bound else "", "", None)
        row("  console CPU per exchange over the whole run", f"{d['cpu_s'] / max(dcount, 1) * 1e6:.0f} µs", "", "", "",
            None)
        if d.get("sandbox_cpu_s"):
            # The sandbox seals and opens as much per exchange as the console
            # and shares its cores with the load generator: when it is the
            # slower side, the console waits for it.
            sper = d["sandbox_cpu_s"] / max(dcount, 1)
            sbound = d["sandbox_cores"] / sper
            row("  the gateway side: sandbox CPU per exchange, its bound", f"{sper * 1e6:.0f} µs",
                f"{d['sandbox_cores']} cores / {sper * 1e6:.0f} µs = {sbound:.0f}", "", "", None)
            both = min(bound, sbound) if bound else sbound
            row("  exchanges / s (steady window) against the slower side's bound", f"{wrate or drate:.0f}",
                f"{both:.0f}", f"{(wrate or drate) / both:.2f}", "", None)
        # Bounds from CPU time hold on cores that are free: other processes
        # on the same cores (a shared machine) take them below it.
        for what, key, own in (("console", "server_cores", d["cpu_s"]),
                               ("sandbox and load", "client_cores", None)):
            if key not in d:
                continue
            busy, idle = d[key]
            total = max(busy + idle, 1)
            hz = os.sysconf("SC_CLK_TCK")
            if own is not None:
                mine = own * hz / total
                row(f"  the {what}'s cores: busy with it / with other processes / idle",
                    f"{mine:.0%} / {max(0.0, busy / total - mine):.0%} / {idle / total:.0%}", "", "", "", None)
            else:
                row(f"  the {what} cores: busy / idle", f"{busy / total:.0%} / {idle / total:.0%}", "", "", "",
                    None)
        row("  console RSS: fresh / most while running (threads)", f"{d['rss_fresh_kib'] / 1024:.1f} / "
            f"{max(d['rss_max_kib'], d['hwm_kib']) / 1024:.1f} MiB ({d['threads_max']})", "", "",
            f"< {DELAYED_RSS_MIB} MiB", max(d["rss_max_kib"], d["hwm_kib"]) < DELAYED_RSS_MIB * 1024)
        row("  latency p50 / p99", f"{dr.get('p50_us', 0) / 1000:.1f} / {dr.get('p99_us', 0) / 1000:.1f} ms", "", "",
            "", None)
        row("  wrong or lost replies", f"{dr.get('wrong', 0)} / {dr.get('lost', 0)} of {dcount}", "", "", "0",
            dr.get("wrong", 1) == 0 and dr.get("lost", 1) == 0)

    # Static files and pages, both servers on the server cores.
    file_rows(row, r.get("wrk", {}))

    if "mix" in r:
        # Mixed run.
        m = r["mix"]
        mr = m["run"]
        tot = mr["total"]
        row(f"mixed run ({mr['seconds']:.0f} s, 64 clients): req/s", f"{tot['rps']:.0f}", "", "", "", None)
        row("  latency p50 / p99 / p99.9", f"{tot['p50_us'] / 1000:.1f} / {tot['p99_us'] / 1000:.1f} / "
            f"{tot['p999_us'] / 1000:.1f} ms", "", "", "", None)
        for label, s in sorted(mr["labels"].items()):
            row(f"  {label}: count, p99", f"{s['count']}, {s['p99_us'] / 1000:.1f} ms", "", "", "", None)
        row("  wrong / lost replies (each checked against its own request)", f"{tot['wrong']} / {tot['lost']}", "", "",
            "0", tot["wrong"] == 0 and tot["lost"] == 0)
        if "deliveries" in m:
            d = m["deliveries"]
            row("  sandbox notifications answered \"SUCCESS\" at the first attempt",
                f"{d['delivered_first']} of {d['made']}", f"{d['lost']} never delivered, {d['wrong']} refused",
                "", "all", d["delivered_first"] == d["made"] and d["made"] > 0)
            row("  time the sandbox needed after the run to deliver the rest", f"{d['catch_up_s']:.0f} s", "", "", "", None)
            row("  flows completed / broken", f"{mr['flows_done']} / {mr['flows_broken']}", "", "", "0 broken",
                mr["flows_broken"] == 0)
        samples = [(v, t) for _, v, t in m["rss"] if v > 0]
        if len(samples) >= 6:
            (a_rss, a_thr), (b_rss, b_thr) = samples[len(samples) // 3], samples[-1]
            growth = b_rss - a_rss
            ok = growth <= max(0.02 * a_rss, 2048)
            row("  RSS from one third of the run to its end (threads)", f"{b_rss / 1024:.1f} MiB ({b_thr})",
                f"{a_rss / 1024:.1f} MiB ({a_thr})", f"{growth / a_rss * 100:+.1f}%", "flat (≤ 2% or 2 MiB)", ok)
        row("  peak RSS (VmHWM) after the mixed run", f"{m['hwm_kib'] / 1024:.1f} MiB", "", "", "", None)
        row("  open descriptors before / after the mixed run", f"{m['fds_before']} / {m['fds_after']}", "", "", "equal",
            m["fds_after"] <= m["fds_before"])

    if "idle" in r:
        # Idle connections.
        i = r["idle"]
        per = (i["with_idle"]["rss_kib"] - i["before_idle"]["rss_kib"]) / max(i["idle_opened"], 1)
        row(f"idle keep-alive connections: RSS per connection ({i['idle_opened']} open)", f"{per:.1f} KiB", "", "",
            "≤ 8 KiB", per <= 8)
        slow_per = (i["with_idle_and_slow"]["rss_kib"] - i["with_idle"]["rss_kib"]) / max(i["slow_opened"], 1)
        row(f"stalled-header connections: RSS per connection ({i['slow_opened']} open)", f"{slow_per:.1f} KiB", "", "",
            "", None)
        al, be = i["alone"]["total"], i["beside_idle_and_slow"]["total"]
        row("  latency p50 / p99 alone", f"{al['p50_us'] / 1000:.2f} / {al['p99_us'] / 1000:.2f} ms",
            f"{al['rps']:.0f} req/s", "", "", None)
        flat = be["p99_us"] <= max(1.5 * al["p99_us"], al["p99_us"] + 1000)
        row("  latency p50 / p99 beside them", f"{be['p50_us'] / 1000:.2f} / {be['p99_us'] / 1000:.2f} ms",
            f"{be['rps']:.0f} req/s", f"{be['p99_us'] / max(al['p99_us'], 1):.2f}", "flat (≤ 1.5× or +1 ms)", flat)
        row("  idle connections answering afterwards / stalled ones still open",
            f"{i['idle_answered_after']} / {i['slow_still_open']}", f"{i['idle_opened']} / {i['slow_opened']}", "", "all",
            i["idle_answered_after"] == i["idle_opened"] and i["slow_still_open"] == i["slow_opened"])
        row("  wrong / lost replies", f"{al['wrong'] + be['wrong']} / {al['lost'] + be['lost']}", "", "", "0",
            al["wrong"] + be["wrong"] + al["lost"] + be["lost"] == 0)
        # The file server keeps up to 16 page and static files open per
        # thread (512 in all), and the client's event loops open theirs at the
        # first outbound call: every other descriptor must be back to what the
        # console held before the mixed run (or, without one, at the start).
        st, en = r["start"], r["end"]
        kept_bound = min(512, 16 * max(en.get("threads", 1), 1))
        mx = r.get("mix", {})
        if "fd_files_before" in mx:
            base_what, base_others = "before the mixed run", mx["fds_before"] - mx["fd_files_before"]
        else:
            base_what, base_others = "at the start", st["fds"] - st.get("fd_files", 0)
        others_back = en["fds"] - en.get("fd_files", 0) <= base_others
        row("open descriptors: start / after the idle run / end", f"{st['fds']} / {i['after_close']['fds']} / "
            f"{en['fds']}", f"of them kept files: {st.get('fd_files', 0)} / - / {en.get('fd_files', 0)} "
            f"(at most {kept_bound})", "", f"the rest as {base_what}",
            others_back and en.get("fd_files", 0) <= kept_bound)
        row("RSS: start / end; peak", f"{r['start']['rss_kib'] / 1024:.1f} / {r['end']['rss_kib'] / 1024:.1f} MiB; "
            f"{r['end']['hwm_kib'] / 1024:.1f} MiB", "", "", "", None)

    return out
