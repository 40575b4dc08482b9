// Index: the journal's latest entries and, live, each new one as it is
// recorded (Server-Sent Events). Without the journal or without script the
// section stays hidden.
(function () {
  "use strict";

  var LIMIT = 10;
  var KINDS = { exchange: "交换", post: "原始报文", notification: "通知", callback: "回调" };
  var CHECKS = { good: "验签通过", bad: "验签失败", unsigned: "未签名", none: "" };

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = text;
    return e;
  }

  function item(entry, fresh) {
    var li = el("li", fresh ? "is-new" : "");
    li.setAttribute("data-entry", String(entry.id));
    li.appendChild(el("span", "when", entry.time || ""));
    li.appendChild(el("span", "badge", KINDS[entry.kind] || entry.kind || ""));
    var a = el("a", "", entry.route || "#" + entry.id);
    a.href = "/journal/" + encodeURIComponent(entry.id);
    li.appendChild(a);
    if (entry.request_id) li.appendChild(el("code", "", entry.request_id));
    if (entry.status) li.appendChild(el("span", "", entry.status));
    var check = CHECKS[entry.check];
    if (check) li.appendChild(el("span", "badge " + (entry.check === "good" ? "is-success" : "is-failed"), check));
    // The journal's verdict on a failure, as the panel and the list say it.
    var o = entry.outcome;
    if (o && o.failed) {
      var cause = el("span", "badge is-failed wb-cause", o.label);
      cause.setAttribute("data-cause", o.code);
      li.appendChild(cause);
    }
    if (o && o.http_status && o.http_status !== 200) li.appendChild(el("span", "badge wb-http", "HTTP " + o.http_status));
    if (typeof entry.duration_ms === "number") li.appendChild(el("span", "when", entry.duration_ms + " ms"));
    if (entry.error) li.appendChild(el("span", "err", entry.error));
    // The payer came back, or the gateway told of a payment: the order's
    // state is the next thing to look at.
    if ((entry.kind === "callback" || entry.kind === "notification") && entry.request_id) {
      var q = el("a", "btn btn-small", "查询订单 →");
      // Every id the query needs: the merchant's too, or a fresh browser
      // would ask for the order of no merchant.
      var params = new URLSearchParams();
      var merchant = entry.ids && entry.ids.merchantId;
      if (merchant) params.set("merchantId", merchant);
      params.set("requestId", entry.request_id);
      q.href = "/query?" + params.toString();
      li.appendChild(q);
    }
    return li;
  }

  function init() {
    var section = document.getElementById("activity");
    var list = document.getElementById("activity-list");
    var empty = document.getElementById("activity-empty");
    if (!section || !list || !window.fetch) return;
    var seen = {};

    function add(entry, atTop, fresh) {
      if (!entry || entry.id === undefined || seen[entry.id]) return;
      seen[entry.id] = true;
      var li = item(entry, fresh);
      if (atTop) list.insertBefore(li, list.firstChild);
      else list.appendChild(li);
      while (list.children.length > LIMIT) {
        delete seen[list.lastChild.getAttribute("data-entry")];
        list.removeChild(list.lastChild);
      }
      empty.hidden = list.children.length > 0;
    }

    function latest() {
      return fetch("/journal/api/entries?limit=" + LIMIT, { credentials: "same-origin" })
        .then(function (res) {
          // Without the journal the path answers 404, or the index itself.
          var type = res.headers.get("Content-Type") || "";
          if (!res.ok || type.indexOf("application/json") !== 0) return null;
          return res.json();
        })
        .then(function (entries) {
          return Array.isArray(entries) ? entries : null;
        });
    }

    latest()
      .then(function (entries) {
        if (!entries) return;
        section.hidden = false;
        entries.forEach(function (e) {
          add(e, false, false);
        });
        empty.hidden = list.children.length > 0;
        if (!window.EventSource) return;
        var events = new EventSource("/journal/api/events");
        events.onmessage = function (ev) {
          var entry;
          try {
            entry = JSON.parse(ev.data);
          } catch (e) {
            return;
          }
          add(entry, true, true);
        };
        // What was recorded while the stream was (re)connecting.
        events.onopen = function () {
          latest()
            .then(function (again) {
              (again || []).slice().reverse().forEach(function (e) {
                add(e, true, true);
              });
            })
            .catch(function () {});
        };
      })
      .catch(function () {
        /* no journal: the index stays as it was */
      });
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", init);
  } else {
    init();
  }
})();
