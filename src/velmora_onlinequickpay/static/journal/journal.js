// Journal pages: copy buttons, live rows on the list (Server-Sent Events,
// or polling where the server offers no stream), and notification replay.
// Every page reads fine without this script.
(function () {
  "use strict";

  function copyText(text, button) {
    function done(ok) {
      var old = button.textContent;
      button.textContent = ok ? "已复制" : "复制失败";
      setTimeout(function () { button.textContent = old; }, 1200);
    }
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(text).then(function () { done(true); }, function () { done(false); });
      return;
    }
    var area = document.createElement("textarea");
    area.value = text;
    document.body.appendChild(area);
    area.select();
    var ok = false;
    try { ok = document.execCommand("copy"); } catch (e) { ok = false; }
    document.body.removeChild(area);
    done(ok);
  }

  function setupCopy() {
    document.querySelectorAll(".jr-copy").forEach(function (button) {
      button.addEventListener("click", function () {
        var box = button.closest(".jr-artefact, .jr-verified");
        var value = box && box.querySelector(".jr-value");
        if (value) copyText(value.textContent, button);
      });
    });
    document.querySelectorAll(".jr-copyable").forEach(function (code) {
      var button = document.createElement("button");
      button.type = "button";
      button.className = "btn btn-small";
      button.textContent = "复制";
      button.addEventListener("click", function () { copyText(code.textContent, button); });
      code.after(button);
    });
  }

  var KIND = { exchange: "网关交互", post: "原始报文", notification: "异步通知", callback: "浏览器回跳" };
  var CHECK = { good: "验签通过", bad: "验签失败", unsigned: "未签名" };

  function isFailure(e) {
    if (e.check === "bad" || e.status === "FAILED" || e.error) return true;
    return (e.kind === "exchange" || e.kind === "notification") &&
      (e.check === "none" || e.check === "unsigned");
  }

  function el(tag, cls, text) {
    var n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text !== undefined) n.textContent = text;
    return n;
  }

  function idSpan(label, value) {
    var s = el("span");
    s.appendChild(document.createTextNode(label + " "));
    s.appendChild(el("code", "", value));
    return s;
  }

  // The same cells, in the same order, as the page's own rows.
  function rowFor(e) {
    var o = e.outcome || {};
    var failed = typeof o.failed === "boolean" ? o.failed : isFailure(e);
    var tr = el("tr", failed ? "is-failed is-new" : "is-new");
    tr.dataset.id = String(e.id);
    if (o.code) tr.dataset.outcome = o.code;
    var no = el("td", "jr-c-no jr-nowrap");
    var a = el("a", "", "#" + e.id);
    a.href = "/journal/" + e.id;
    no.appendChild(a);
    tr.appendChild(no);
    tr.appendChild(el("td", "jr-c-time jr-nowrap", String(e.time || "").replace("T", " ").replace("Z", "")));
    tr.appendChild(el("td", "jr-c-kind jr-nowrap", KIND[e.kind] || e.kind));
    var op = el("td", "jr-c-op", e.operation + " ");
    op.appendChild(el("code", "", e.route));
    tr.appendChild(op);
    var ids = el("td", "jr-c-ids jr-ids");
    if (e.request_id) ids.appendChild(idSpan("requestId", e.request_id));
    if (e.order_id) ids.appendChild(idSpan("orderId", e.order_id));
    if (e.bind_card_id) ids.appendChild(idSpan("bindCardId", e.bind_card_id));
    Object.keys(e.ids || {}).forEach(function (k) {
      var v = e.ids[k];
      if (k === "requestId" || k === "bindCardId" || v === e.order_id) return;
      ids.appendChild(idSpan(k, v));
    });
    tr.appendChild(ids);
    var st = el("td", "jr-c-status", e.status || "—");
    if (e.error) {
      st.appendChild(el("br"));
      st.appendChild(el("small", "jr-err", e.error));
    }
    tr.appendChild(st);
    var ck = el("td", "jr-c-check");
    ck.appendChild(el("span", "jr-badge jr-check-" + e.check, CHECK[e.check] || "未验签"));
    if (failed && o.label) {
      ck.appendChild(document.createTextNode(" "));
      ck.appendChild(el("span", "jr-badge jr-outcome", o.label));
    }
    if (o.http_status && o.http_status !== 200) {
      ck.appendChild(document.createTextNode(" "));
      ck.appendChild(el("span", "jr-badge jr-http", "HTTP " + o.http_status));
    }
    tr.appendChild(ck);
    tr.appendChild(el("td", "num jr-c-ms", e.duration_ms + " ms"));
    return tr;
  }

  // Live rows only on the unfiltered first page: elsewhere a new row could
  // break the filter or the page's order.
  function setupLive() {
    var rows = document.getElementById("jr-rows");
    if (!rows || location.search) return;
    var seen = {};
    rows.querySelectorAll("tr[data-id]").forEach(function (tr) { seen[tr.dataset.id] = true; });

    function add(e) {
      if (!e || seen[String(e.id)]) return;
      seen[String(e.id)] = true;
      var empty = document.getElementById("jr-empty");
      if (empty) empty.hidden = true;
      rows.insertBefore(rowFor(e), rows.firstChild);
    }

    var live = document.getElementById("jr-live");
    var timer = null;
    function poll() {
      fetch("/journal/api/entries?limit=20", { headers: { Accept: "application/json" } })
        .then(function (r) { return r.ok ? r.json() : []; })
        .then(function (list) { list.reverse().forEach(add); })
        .catch(function () {});
    }
    function startPolling() {
      if (timer) return;
      timer = setInterval(poll, 5000);
    }
    if (!window.EventSource) { startPolling(); return; }
    var source = new EventSource("/journal/api/events");
    source.onopen = function () {
      if (live) { live.hidden = false; live.title = ""; }
      // What was stored while the stream was (re)connecting.
      poll();
    };
    // Cut off for falling behind: the browser reconnects by itself.
    source.addEventListener("lagging", function (msg) {
      try { if (live) live.title = JSON.parse(msg.data).text || ""; } catch (e) { /* no text */ }
    });
    source.onmessage = function (msg) {
      try { add(JSON.parse(msg.data)); } catch (e) { /* a frame we cannot read */ }
    };
    source.onerror = function () {
      // No stream on this server (503) or it went away: poll instead.
      if (source.readyState === EventSource.CLOSED) {
        if (live) live.hidden = true;
        startPolling();
      }
    };
  }

  function setupReplay() {
    var form = document.querySelector(".jr-replay");
    if (!form) return;
    form.addEventListener("submit", function (ev) {
      ev.preventDefault();
      var out = form.querySelector(".jr-replay-result");
      var button = form.querySelector("button");
      button.setAttribute("aria-busy", "true");
      fetch(form.action, { method: "POST" })
        .then(function (r) { return r.json(); })
        .then(function (res) {
          out.textContent = "";
          if (res.error) { out.textContent = "重放失败：" + res.error; return; }
          out.appendChild(document.createTextNode("控制台应答 “" + res.body + "”（HTTP " + res.status + "）。"));
          if (res.id) {
            var a = el("a", "", "查看新记录 #" + res.id);
            a.href = "/journal/" + res.id;
            out.appendChild(a);
          }
        })
        .catch(function (e) { out.textContent = "重放失败：" + e; })
        .then(function () { button.removeAttribute("aria-busy"); });
    });
  }

  function setupFilter() {
    var form = document.querySelector(".jr-filter");
    if (!form) return;
    form.querySelectorAll("select").forEach(function (s) {
      s.addEventListener("change", function () { form.submit(); });
    });
  }

  setupCopy();
  setupLive();
  setupReplay();
  setupFilter();
})();
