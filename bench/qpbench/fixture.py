"""What the runs stand on: the build, a run-time tree with its own keys, the
sealed notifications and the plans that the load generator follows, nginx's
configuration and the sandbox gateway."""
import json
import os
import re
import shutil
import time

from .proc import BUILD, MERCHANT, ROOT, die, run, say, start, wait_port

def build(skip, files_only=False):
    targets = ["quickpay-console"] if files_only else ["quickpay-console", "quickpay-tool", "floor", "loadgen"]
    have_sandbox = not files_only and os.path.exists(os.path.join(ROOT, "src/sandbox/main.cpp"))
    if not skip:
        say("building", BUILD, "(Release, QP_BENCH=ON)")
        run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release", "-DQP_BENCH=ON", "-DQP_TESTS=OFF"])
        jobs = str(min(os.cpu_count() or 2, 4))
        run(["cmake", "--build", BUILD, "-j", jobs, "--target"] + targets)
        if have_sandbox:
            r = run(["cmake", "--build", BUILD, "-j", jobs, "--target", "quickpay-sandbox"], check=False)
            if r.returncode != 0:
                say("the sandbox does not build yet; the exchange figures are left out")
    for t in targets:
        if not os.access(os.path.join(BUILD, t), os.X_OK):
            die(f"{BUILD}/{t} is missing")
    return os.access(os.path.join(BUILD, "quickpay-sandbox"), os.X_OK)


def make_tree(tmp):
    """A run-time tree like the repository's, with its own keys and two
    benchmark files beside the static files."""
    src = os.path.join(ROOT, "src")
    qp = os.path.join(tmp, "src/velmora_onlinequickpay")
    os.makedirs(qp)
    os.makedirs(os.path.join(tmp, "src/velmora"))
    # Copies, as in a checkout: a link would add its target's path to every
    # template read.
    shutil.copytree(os.path.join(src, "velmora_onlinequickpay/view"), os.path.join(qp, "view"))
    shutil.copytree(os.path.join(src, "velmora/view"), os.path.join(tmp, "src/velmora/view"))
    shutil.copytree(os.path.join(src, "velmora_onlinequickpay/static"), os.path.join(qp, "static"))
    bench = os.path.join(qp, "static/bench")
    os.makedirs(bench)
    for name, size in (("4k.bin", 4096), ("1m.bin", 1 << 20)):
        with open(os.path.join(bench, name), "wb") as f:
            f.write(os.urandom(size))
    os.makedirs(os.path.join(tmp, "scripts"))
    shutil.copy(os.path.join(ROOT, "scripts/demo-keys"), os.path.join(tmp, "scripts/demo-keys"))
    run(["bash", "scripts/demo-keys"], cwd=tmp)
    password = None
    with open(os.path.join(tmp, ".local/settings")) as f:
        for line in f:
            if line.startswith("QUICKPAY_PFX_PASSWORD="):
                password = line.split("=", 1)[1].strip()
    if not password:
        die("demo-keys wrote no password")
    return qp, password


def seal(tmp, env, message, sign=True):
    keys = os.path.join(tmp, ".local/keys")
    argv = [os.path.join(BUILD, "quickpay-tool"), "seal", "--json", "--cer", os.path.join(keys, "merchant.cer")]
    if sign:
        argv += ["--sign", "--pfx", os.path.join(keys, "gateway.pfx")]
    out = run(argv, cwd=tmp, env=env, input_text=message).stdout
    ek = re.search(r"^encryptKey: (.*)$", out, re.M).group(1)
    body = re.search(r"^body: (.*)$", out, re.M).group(1)
    return ek, body


def signed_then_changed(tmp, env, message):
    """Signed by the gateway, then one value changed: the hmac no longer fits."""
    keys = os.path.join(tmp, ".local/keys")
    signed = run([os.path.join(BUILD, "quickpay-tool"), "sign", "--json", "--pfx", os.path.join(keys, "gateway.pfx")],
                 cwd=tmp, env=env, input_text=message).stdout.strip()
    return seal(tmp, env, signed.replace('"orderAmount":"1.00"', '"orderAmount":"9.00"'), sign=False)


def esc(text):
    return text.replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t")


def notification_lines(tmp, env, genuine_only=False):
    """Plan lines of sealed notifications, each with the exact reply it must get."""
    lines = []

    def payment(i, status):
        return json.dumps({"merchantId": MERCHANT, "requestId": f"N{i:06d}", "paymentOrderId": f"PO{i:08d}",
                           "orderAmount": "1.00", "orderCurrency": "CNY", "status": status, "errorMsg": "",
                           "completeDateTime": "2025-01-01 12:00:00", "serialNumber": f"S{i:08d}", "hmac": ""},
                          separators=(",", ":"), ensure_ascii=False)

    def refund(i, status="SUCCESS"):
        return json.dumps({"merchantId": MERCHANT, "requestId": f"RF{i:06d}", "serialNumber": f"RS{i:08d}",
                           "amount": "0.50", "currency": "CNY", "status": status, "errorMsg": "", "hmac": ""},
                          separators=(",", ":"), ensure_ascii=False)

    for i in range(24):
        ek, body = seal(tmp, env, payment(i, "SUCCESS"))
        lines.append(f"notify\tnotify\t1\t/notify\t{ek}\t{body}\tSUCCESS")
    for i in range(8):
        ek, body = seal(tmp, env, refund(i))
        lines.append(f"notify\tnotify\t1\t/refundNotify\t{ek}\t{body}\tSUCCESS")
    if genuine_only:
        return lines
    for i, status in enumerate(("FAILED", "INIT", "FAIL", "success")):
        ek, body = seal(tmp, env, payment(100 + i, status))
        lines.append(f"notify\tnotify-refused\t1\t/notify\t{ek}\t{body}\t")
    for i in range(4):
        ek, body = signed_then_changed(tmp, env, payment(200 + i, "SUCCESS"))
        lines.append(f"notify\tnotify-refused\t1\t/notify\t{ek}\t{body}\t")
    for i in range(2):
        text = refund(300 + i)
        ek, body = seal(tmp, env, text, sign=False)
        lines.append(f"notify\tnotify-refused\t1\t/refundNotify\t{ek}\t{body}\t{esc('退款异常' + chr(10) + text)}")
    return lines


PAGES = [("/", "index.html"), ("/nothing", "index.html"), ("/bindCard", "qonlinepay/bindCard.html"),
         ("/bindCardKaptcha", "qonlinepay/bindCardKaptcha.html"), ("/bindCardConfirm", "qonlinepay/bindCardConfirm.html"),
         ("/bindCardQuery", "qonlinepay/bindCardQuery.html"), ("/unbindCard", "qonlinepay/unbindCard.html"),
         ("/receiptPayment", "qonlinepay/receiptPayment.html"), ("/order", "onlinepay/order.html"),
         ("/query", "onlinepay/query.html"), ("/refund", "onlinepay/refund.html"),
         ("/refundQuery", "onlinepay/refundQuery.html")]
STATIC = ["css/console.css", "js/console.js", "js/order.js", "images/favicon.svg", "bench/4k.bin"]


PARTIAL = re.compile(r"\{\{>\s*([^}\s]+)\s*\}\}")


def rendered(path):
    """A page as the console serves it: each partial tag replaced by the
    file that it names, relative to the page's folder."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    return PARTIAL.sub(lambda m: rendered(os.path.normpath(os.path.join(os.path.dirname(path), m.group(1)))), text)


def expected_page(qp, template):
    """The rendered page, written under qp/expected/ (nginx serves it from there too)."""
    out = os.path.join(qp, "expected", os.path.basename(template))
    if not os.path.exists(out):
        os.makedirs(os.path.dirname(out), exist_ok=True)
        with open(out, "w", encoding="utf-8") as f:
            f.write(rendered(template))
    return out


def page_lines(qp, weight):
    out = [f"file\tpage\t{weight}\t{url}\t{expected_page(qp, f'{qp}/view/{rel}')}" for url, rel in PAGES]
    post = expected_page(qp, f"{os.path.dirname(qp)}/velmora/view/post.html")
    out.append(f"file\tpage\t{weight}\t/post\t{post}")
    return out


def static_lines(qp, weight):
    out = [f"file\tstatic\t{weight}\t/static/{rel}\t{qp}/static/{rel}" for rel in STATIC]
    out.append(f"file\tstatic-1m\t{max(weight / 20, 0.05)}\t/static/bench/1m.bin\t{qp}/static/bench/1m.bin")
    return out


def write_plan(path, lines):
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def nginx_conf(tmp, qp, port, workers):
    """nginx's configuration for one comparison, in a folder of its own
    (its prefix, where it keeps its pid and temporary files)."""
    d = os.path.join(tmp, f"nginx-{port}")
    os.makedirs(d)
    conf = os.path.join(d, "nginx.conf")
    temp = "\n".join(f"  {k}_temp_path {d}/{k};" for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    with open(conf, "w") as f:
        f.write(f"""user root;
worker_processes {workers};
daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 8192; }}
http {{
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  access_log off;
  keepalive_requests 100000000;
{temp}
  server {{
    listen 127.0.0.1:{port};
    root {qp};
  }}
}}
""")
    return conf


# --- the run ---------------------------------------------------------------

def start_sandbox(tmp, env, cpus, log, extra=()):
    """Starts the sandbox gateway; its origin and port. Its state stays in
    memory: the gateway under the console is not what is measured here (--state
    measures the stores), and two sandboxes of one run must not share a file."""
    sb = start("sandbox", [os.path.join(BUILD, "quickpay-sandbox"), "--listen", "127.0.0.1:0", "--pages",
                           "127.0.0.1:0", "--state", "memory", "--refund-delay-ms", "300",
                           "--retry-base-ms", "600000", "--max-attempts", "2", *extra],
               cwd=tmp, env=env, cpus=cpus, log=log)
    end = time.time() + 20
    while time.time() < end:
        if sb.poll() is not None:
            die("the sandbox ended: " + open(log, errors="replace").read()[-1000:])
        m = re.search(r"sandbox: gateway (https://127\.0\.0\.1:(\d+))", open(log, errors="replace").read())
        if m:
            origin, port = m.group(1), int(m.group(2))
            wait_port(port, sb, "the sandbox")
            return origin, port
        time.sleep(0.05)
    die("the sandbox printed no gateway address")
