#!/usr/bin/env bash
# The sandbox under a test bench that never stops: N orders through its
# gateway paths (quickpay-tool run, 16 at a time), then its memory, the
# dashboard's size and time, and the peak of 8 dashboards at once. Loopback
# only, bounded by N; the sandbox is stopped by its PID.
#
#   bench/hostile/sandbox_replay.sh [BUILD] [ORDERS] [sandbox flags...]
#   e.g. bench/hostile/sandbox_replay.sh build 5000 --keep 1000 --state memory
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"; orders="${2:-5000}"
shift $(($# < 2 ? $# : 2)) || true
scripts/demo-keys >/dev/null
set -a; . ./.local/settings; set +a
work="$(mktemp -d)"
pid=
stop() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"; }
trap stop EXIT
"$build/quickpay-sandbox" --listen 127.0.0.1:0 --pages 127.0.0.1:0 --inspector-journal off "$@" \
  >"$work/sandbox.log" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q '^sandbox: dashboard' "$work/sandbox.log" && break; sleep 0.1; done
gateway="$(sed -n 's/^sandbox: gateway \(https:[^ ]*\).*/\1/p' "$work/sandbox.log")"
dashboard="$(sed -n 's/^sandbox: dashboard \(http:[^ ]*\)\/ .*/\1/p' "$work/sandbox.log")"
rss() { awk '/^VmRSS/{r=$2} /^VmHWM/{h=$2} END{printf "%.1f MiB (peak %.1f MiB)", r/1024, h/1024}' "/proc/$pid/status"; }
echo "fresh: $(rss)"
cat >"$work/order.yaml" <<'YAML'
name: one-order
steps:
  - name: order
    op: order
    fields: {orderAmount: "1.00", paymentModeCode: CASHIER}
    expect: {status: REDIRECT}
YAML
files=(); for _ in $(seq "$orders"); do files+=("$work/order.yaml"); done
start=$SECONDS
SSL_CERT_FILE=.local/keys/ca.pem "$build/quickpay-tool" run --api-base "$gateway" -j 16 \
  "${files[@]}" >"$work/run.log" 2>&1 || true
echo "$orders orders in $((SECONDS - start)) s: $(tail -n 1 "$work/run.log")"
echo "after the orders: $(rss)"
curl -s -o "$work/page" -w "dashboard: %{size_download} bytes in %{time_total} s\n" "$dashboard/"
echo "  order rows shown: $(grep -c '/pay/PO' "$work/page" || true); $(grep -o '共 [0-9]* 条，显示最新 [0-9]* 条' "$work/page" | head -n 1)"
for _ in $(seq 8); do curl -s -o /dev/null "$dashboard/" & done; wait $(jobs -p | grep -v "^$pid$") 2>/dev/null || true
echo "after 8 dashboards at once: $(rss)"
