// The workbench: every form page submits in the page and reads the console's
// plain report back into a result panel (the outcome as a badge, the
// answer's fields, copy buttons for the ids, next steps that open the next
// form filled in, the journal entry, the report as sent). Forms also take
// their values from the query string, so a next step is just a link.
// Without this script the forms post normally and the report shows as text.
(function () {
  "use strict";

  // ---- reading the reports ---------------------------------------------

  var CARD_ROUTES = ["/bindCard", "/bindCardKaptcha", "/bindCardConfirm", "/bindCardQuery", "/unbindCard", "/receiptPayment"];

  // The answer JSON at the end of a report, after one of the markers that
  // the console writes before it; null when there is none.
  function answerAfter(text, markers) {
    for (var i = 0; i < markers.length; i++) {
      var at = text.indexOf(markers[i]);
      if (at === -1) continue;
      var obj = parseObject(text.slice(at + markers[i].length));
      if (obj) return obj;
    }
    return null;
  }

  function parseObject(text) {
    try {
      var v = JSON.parse(text);
      return v && typeof v === "object" && !Array.isArray(v) ? v : null;
    } catch (e) {
      return null;
    }
  }

  function firstLine(text) {
    var nl = text.indexOf("\n");
    return nl === -1 ? text : text.slice(0, nl);
  }

  function lineAfter(text, label) {
    var at = text.indexOf(label);
    if (at === -1) return "";
    return firstLine(text.slice(at + label.length));
  }

  function failed(message, answer) {
    return { outcome: "failed", message: message, answer: answer || null };
  }

  // What an answer that came back without a signature, or nothing at all,
  // means; text is what followed the route's own label.
  function unsigned(text) {
    if (text === "") return noAnswerResult();
    if (text === "NO Data") return failed("应答没有密钥：网关应答的 Encryptkey 头为空（NO Data）。");
    var obj = parseObject(text);
    var why = obj && obj.errorMsg ? "：" + obj.errorMsg : "";
    return failed("应答未签名，按原文显示" + why, obj);
  }

  // Marks a result whose reason lies only in the console's log (and in the
  // journal entry, when there is one).
  function noAnswerResult(message) {
    var r = failed(message || "没有收到网关应答：网关不可达，或应答无法解开（原因见控制台日志）。");
    r.noAnswer = true;
    return r;
  }

  var BAD_SIGN = failed("验签失败：应答的签名与内容不符（验签异常!）。");

  function statusResult(answer, successText) {
    var status = answer ? String(answer.status || "") : "";
    if (status === "SUCCESS") return { outcome: "success", message: successText, answer: answer };
    if (status === "INIT") return { outcome: "pending", message: "网关已受理，处理中（INIT）。", answer: answer };
    var msg = answer && answer.errorMsg ? answer.errorMsg : "网关状态 " + (status || "（空）");
    return failed(msg, answer);
  }

  function interpretCard(text) {
    if (text === "") return noAnswerResult();
    if (text === "验签异常!") return BAD_SIGN;
    var m = /^(请求成功|支付成功|请求错误|支付错误):/.exec(text);
    if (!m) return unsigned(text);
    var answer = answerAfter(text, ["\nresponse:"]);
    if (m[1] === "请求成功" || m[1] === "支付成功") {
      var bind = lineAfter(text, "\n绑卡状态:") || lineAfter(text, "\n解绑状态:");
      var r = { outcome: "success", message: "网关状态 SUCCESS" + (bind ? "，绑卡状态 " + bind : "") + "。", answer: answer };
      if (bind === "WAIT_CONFIRM") {
        r.outcome = "pending";
        r.message = "绑卡已受理，待短信验证码确认（WAIT_CONFIRM）。";
      }
      return r;
    }
    var err = lineAfter(text, "\n错误信息:") || (answer && answer.errorMsg) || "网关状态 " + (firstLine(text).slice(m[0].length) || "（空）");
    return failed(err, answer);
  }

  // One label per report branch: [label, how the answer after it reads].
  function byLabels(text, table, emptyMessage) {
    if (text === "") return noAnswerResult(emptyMessage);
    for (var i = 0; i < table.length; i++) {
      var label = table[i][0];
      if (text.indexOf(label) === 0) return table[i][1](text.slice(label.length));
    }
    return unsigned(text);
  }

  var EMPTY_OR_BAD = "没有报告：网关不可达、应答无法解开或验签失败（原因见控制台日志）。";

  function interpretQuery(text) {
    return byLabels(
      text,
      [
        ["订单状态成功\n", function (rest) { return statusResult(parseObject(rest), "订单已支付（SUCCESS）。"); }],
        ["订单状态异常\n", function (rest) {
          var a = parseObject(rest);
          var r = statusResult(a, "");
          if (r.outcome === "pending") r.message = "订单待支付（INIT）。";
          return r;
        }]
      ],
      EMPTY_OR_BAD + " 应答未签名时订单查询也不显示内容。"
    );
  }

  function interpretRefund(text) {
    return byLabels(
      text,
      [
        ["退款提交成功\n", function (rest) { return statusResult(parseObject(rest), "退款已成功（SUCCESS）。"); }],
        ["退款提交异常\n", function (rest) {
          var r = statusResult(parseObject(rest), "");
          if (r.outcome === "pending") r.message = "退款已受理，处理中（INIT）：稍后用退款查询确认结果。";
          return r;
        }],
        ["退款异常\n", function (rest) { return rest === "" ? noAnswerResult() : unsigned(rest); }]
      ],
      EMPTY_OR_BAD
    );
  }

  function interpretRefundQuery(text) {
    return byLabels(
      text,
      [
        ["退款成功\n", function (rest) { return { outcome: "success", message: "退款已完成（SUCCESS）。", answer: parseObject(rest) }; }],
        ["退款待处理\n", function (rest) { return { outcome: "pending", message: "退款处理中（INIT）。", answer: parseObject(rest) }; }],
        ["退款查询异常\n", function (rest) { return rest === "" ? noAnswerResult() : unsigned(rest); }],
        ["退款异常\n", function (rest) { return statusResult(parseObject(rest), ""); }]
      ],
      EMPTY_OR_BAD
    );
  }

  var ORDER_MARKERS = ["成功返回内容\n", "返回协议支付内容\n"];

  function interpretOrder(text) {
    if (text === "") return noAnswerResult();
    if (text === "验签异常!") return BAD_SIGN;
    if (text.indexOf("失败:") === 0) {
      var st = text.slice(3);
      // The reason is only in the answer's errorMsg, which the report leaves
      // out; the journal entry has it.
      var r6 = failed("网关状态 " + (st || "（空）") + "。", null);
      r6.base = "网关状态 " + (st || "（空）");
      return r6;
    }
    var answer = answerAfter(text, ORDER_MARKERS);
    if (text.indexOf("返回协议支付内容\n") !== -1) {
      var r = { outcome: "pending", message: "协议支付已下单，待短信验证码确认收款。", answer: answer };
      r.protocol = true;
      return r;
    }
    if (text.indexOf('{"type":"url"') === 0) return { outcome: "pending", message: "网关返回支付页地址（REDIRECT），待付款人支付。", answer: null };
    if (text.indexOf("返回JSAPI字符串内容\n") === 0 && !answer) {
      return { outcome: "pending", message: "网关返回 JSAPI 字符串（REDIRECT），待付款人支付。", answer: parseObject(text.slice("返回JSAPI字符串内容\n".length)) };
    }
    if (answer) {
      var paid = answer.status === "SUCCESS" && !answer.scanCode && !answer.appParams && !answer.jsString;
      return { outcome: paid ? "success" : "pending", message: paid ? "下单成功（SUCCESS）。" : "下单成功，待付款人支付。", answer: answer };
    }
    return unsigned(text);
  }

  function interpretPost(text) {
    var label = "请求响应内容：";
    if (text.indexOf(label) !== 0) return noAnswerResult("没有收到应答：请求无法发出或发送失败（原因见控制台的 reqerr: / resperr: 行）。");
    var body = text.slice(label.length);
    return { outcome: "success", message: "已收到应答正文（HTTP 状态见控制台）。", answer: parseObject(body) };
  }

  function interpret(route, text) {
    if (CARD_ROUTES.indexOf(route) !== -1) return interpretCard(text);
    if (route === "/query") return interpretQuery(text);
    if (route === "/refund") return interpretRefund(text);
    if (route === "/refundQuery") return interpretRefundQuery(text);
    if (route === "/order") return interpretOrder(text);
    if (route === "/post") return interpretPost(text);
    return { outcome: "success", message: "", answer: null };
  }

  // ---- next steps ------------------------------------------------------

  function link(route, values) {
    var q = new URLSearchParams();
    Object.keys(values).forEach(function (k) {
      if (values[k] !== undefined && values[k] !== null && values[k] !== "") q.set(k, String(values[k]));
    });
    var s = q.toString();
    return route + (s ? "?" + s : "");
  }

  // The next forms, filled in from what was sent and what came back.
  function nextSteps(route, sentHere, result) {
    var a = result.answer || {};
    var sent = {};
    Object.keys(carried).forEach(function (k) {
      sent[k] = carried[k];
    });
    Object.keys(sentHere).forEach(function (k) {
      sent[k] = sentHere[k];
    });
    var pick = function (k) {
      return a[k] !== undefined && a[k] !== "" ? a[k] : sent[k];
    };
    var user = { merchantId: pick("merchantId"), merchantUserId: pick("merchantUserId"), bindCardId: pick("bindCardId") };
    if (result.outcome === "failed") return [];
    switch (route) {
      case "/bindCard":
        return [
          ["获取验证码", link("/bindCardKaptcha", user)],
          ["确认绑卡", link("/bindCardConfirm", user)]
        ];
      case "/bindCardKaptcha":
        return [["确认绑卡", link("/bindCardConfirm", user)]];
      case "/bindCardConfirm":
      case "/bindCardQuery":
        return [
          ["查询绑卡", link("/bindCardQuery", user)],
          ["解除绑卡", link("/unbindCard", user)],
          ["协议支付下单", link("/order", { merchantId: user.merchantId, merchantUserId: user.merchantUserId, bindCardId: user.bindCardId, paymentModeCode: "PROTOCOL" })]
        ];
      case "/order": {
        var order = { merchantId: pick("merchantId"), requestId: pick("requestId") };
        var steps = [
          ["查询订单", link("/query", order)],
          ["退款", link("/refund", { merchantId: order.merchantId, orderId: order.requestId, amount: sent.orderAmount })]
        ];
        if (result.protocol) {
          steps.unshift(["确认收款", link("/receiptPayment", { merchantId: order.merchantId, requestId: order.requestId, paymentOrderId: a.paymentOrderId })]);
        }
        return steps;
      }
      case "/receiptPayment":
        return [["查询订单", link("/query", { merchantId: pick("merchantId"), requestId: pick("requestId") })]];
      case "/query":
        return [["退款", link("/refund", { merchantId: pick("merchantId"), orderId: pick("requestId") })]];
      case "/refund":
        // orderId rides along (the refund query has no such field) so that
        // the order can be looked at afterwards.
        return [["查询退款", link("/refundQuery", { merchantId: pick("merchantId"), requestId: pick("requestId"), orderId: sent.orderId })]];
      case "/refundQuery":
        return sent.orderId ? [["查询原订单", link("/query", { merchantId: pick("merchantId"), requestId: sent.orderId })]] : [];
      default:
        return [];
    }
  }

  // ---- the panel -------------------------------------------------------

  var BADGES = {
    success: ["成功", "is-success"],
    pending: ["已受理 · 处理中", "is-pending"],
    failed: ["失败", "is-failed"]
  };

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function isIdKey(key) {
    return /(Id|serialNumber|SerialNumber|orderId)$/.test(key);
  }

  function copyButton(value) {
    var b = el("button", "btn btn-small copy", "复制");
    b.type = "button";
    b.setAttribute("aria-label", "复制 " + value);
    b.setAttribute("data-copy", value);
    b.addEventListener("click", function () {
      var done = function (ok) {
        b.textContent = ok ? "已复制" : "复制失败";
        window.setTimeout(function () { b.textContent = "复制"; }, 1500);
      };
      if (navigator.clipboard && navigator.clipboard.writeText) {
        navigator.clipboard.writeText(value).then(function () { done(true); }, function () { done(false); });
      } else {
        done(false);
      }
    });
    return b;
  }

  function fieldsTable(answer) {
    var table = el("table", "fields");
    var body = el("tbody");
    Object.keys(answer).forEach(function (key) {
      var v = answer[key];
      var text = typeof v === "string" ? v : JSON.stringify(v);
      var tr = el("tr");
      tr.setAttribute("data-key", key);
      var th = el("th");
      th.appendChild(el("code", "", key));
      tr.appendChild(th);
      var td = el("td");
      if (key === "hmac" && text.length > 24) {
        // Long and only checked, never read: folded.
        var det = el("details", "fold");
        det.appendChild(el("summary", "", text.slice(0, 16) + "…（" + text.length + " 字符）"));
        det.appendChild(el("code", "long", text));
        td.appendChild(det);
      } else {
        td.appendChild(el("span", "val", text));
      }
      if (isIdKey(key) && text) td.appendChild(copyButton(text));
      tr.appendChild(td);
      body.appendChild(tr);
    });
    table.appendChild(body);
    var wrap = el("div", "table-wrap");
    wrap.appendChild(table);
    return wrap;
  }

  // The reason of a failure that left no report, from the journal entry.
  function journalReason(id) {
    return fetch("/journal/api/entries/" + encodeURIComponent(id), { credentials: "same-origin" })
      .then(function (res) { return res.ok ? res.json() : null; })
      .catch(function () { return null; });
  }

  // errorMsg of any answer the entry holds (they are JSON texts in it).
  function errorMsgIn(value) {
    if (typeof value === "string") {
      var obj = value.charAt(0) === "{" ? parseObject(value) : null;
      return obj && typeof obj.errorMsg === "string" && obj.errorMsg ? obj.errorMsg : "";
    }
    if (value && typeof value === "object") {
      var keys = Object.keys(value);
      for (var i = 0; i < keys.length; i++) {
        var got = errorMsgIn(value[keys[i]]);
        if (got) return got;
      }
    }
    return "";
  }

  function Panel(box) {
    this.box = box;
  }

  Panel.prototype.show = function (route, sent, status, text, journalId) {
    var box = this.box;
    var result = interpret(route, text);
    while (box.firstChild) box.removeChild(box.firstChild);
    box.hidden = false;
    box.className = "result workbench " + BADGES[result.outcome][1];

    var head = el("div", "wb-head");
    head.appendChild(el("span", "badge " + BADGES[result.outcome][1], BADGES[result.outcome][0]));
    var msg = el("p", "wb-message", result.message + (status !== 200 ? "（HTTP " + status + "）" : ""));
    head.appendChild(msg);
    box.appendChild(head);

    if (journalId) {
      var j = el("p", "wb-journal");
      var a = el("a", "", "日志条目 #" + journalId);
      a.href = "/journal/" + encodeURIComponent(journalId);
      j.appendChild(document.createTextNode("本次交换的完整记录："));
      j.appendChild(a);
      box.appendChild(j);
      if (result.outcome === "failed" && (result.noAnswer || !result.answer)) {
        journalReason(journalId).then(function (entry) {
          if (!entry) return;
          var reason = errorMsgIn(entry) || "";
          if (result.noAnswer && entry.error) {
            msg.textContent = (entry.check === "bad" ? "验签失败：" : "网关不可达：") + entry.error;
          } else if (reason) {
            msg.textContent = (result.base || result.message) + "：" + reason;
          }
        });
      }
    }

    if (result.answer) {
      box.appendChild(el("h3", "", "应答字段"));
      box.appendChild(fieldsTable(result.answer));
    }

    var steps = nextSteps(route, sent, result);
    if (steps.length) {
      var nav = el("nav", "wb-next");
      nav.setAttribute("aria-label", "下一步");
      nav.appendChild(el("span", "wb-next-label", "下一步："));
      steps.forEach(function (s) {
        var l = el("a", "btn btn-small", s[0] + " →");
        l.href = s[1];
        nav.appendChild(l);
      });
      box.appendChild(nav);
    }

    var raw = el("details", "wb-raw");
    raw.open = true;
    raw.appendChild(el("summary", "", "控制台报告原文"));
    raw.appendChild(el("pre", "result-text", text === "" ? "（空）" : text));
    box.appendChild(raw);
    return result;
  };

  Panel.prototype.unreachable = function (err) {
    var box = this.box;
    while (box.firstChild) box.removeChild(box.firstChild);
    box.hidden = false;
    box.className = "result workbench is-failed";
    var head = el("div", "wb-head");
    head.appendChild(el("span", "badge is-failed", "失败"));
    head.appendChild(el("p", "wb-message", "请求未完成：无法连接控制台（" + String(err && err.message ? err.message : err) + "）。"));
    box.appendChild(head);
  };

  Panel.prototype.clear = function () {
    this.box.hidden = true;
    while (this.box.firstChild) this.box.removeChild(this.box.firstChild);
  };

  // ---- submitting ------------------------------------------------------

  function formValues(form) {
    var sent = {};
    var body = new URLSearchParams();
    new FormData(form).forEach(function (value, key) {
      var v = typeof value === "string" ? value : "";
      body.append(key, v);
      if (!(key in sent)) sent[key] = v;
    });
    return { sent: sent, body: body };
  }

  function routeOf(form) {
    return new URL(form.action, window.location.href).pathname;
  }

  // Posts the form as the browser would and gives {status, text, journalId}.
  function post(form) {
    var v = formValues(form);
    return fetch(form.action, {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded;charset=UTF-8" },
      body: v.body.toString(),
      credentials: "same-origin"
    }).then(function (res) {
      return res.text().then(function (text) {
        return { status: res.status, text: text, journalId: res.headers.get("X-Journal-Entry"), sent: v.sent };
      });
    });
  }

  function panelFor(form) {
    var box = document.getElementById("wb-result");
    if (!box) {
      box = el("section", "result workbench");
      box.id = "wb-result";
      box.hidden = true;
      box.setAttribute("aria-live", "polite");
      form.parentNode.insertBefore(box, form.nextSibling);
    }
    return new Panel(box);
  }

  function attach(form) {
    var panel = panelFor(form);
    var primary = form.querySelector("button.btn-primary");
    var plain = form.querySelector("[data-plain-submit]");
    if (plain) plain.hidden = false;
    var busy = false;
    form.addEventListener("submit", function (ev) {
      if (ev.submitter && ev.submitter.hasAttribute("data-plain-submit")) return;
      ev.preventDefault();
      if (busy) return;
      busy = true;
      if (primary) primary.setAttribute("aria-busy", "true");
      post(form)
        .then(function (r) {
          panel.show(routeOf(form), r.sent, r.status, r.text, r.journalId);
          panel.box.scrollIntoView({ behavior: "smooth", block: "start" });
        })
        .catch(function (err) {
          panel.unreachable(err);
        })
        .then(function () {
          busy = false;
          if (primary) primary.removeAttribute("aria-busy");
        });
    });
    form.addEventListener("reset", function () {
      panel.clear();
    });
  }

  // Values from the query string into the form's fields of the same name:
  // the next-step links carry them.
  // Values that no field here takes (the user of a binding, on the code
  // page) ride along into the next steps.
  var carried = {};

  function fillFromQuery(form) {
    var q = new URLSearchParams(window.location.search);
    q.forEach(function (value, key) {
      var field = form.elements.namedItem(key);
      if (field && !(window.RadioNodeList && field instanceof RadioNodeList) && typeof field.value === "string") {
        field.value = value;
        field.dispatchEvent(new Event("input", { bubbles: true }));
      } else if (!field && !(key in carried)) {
        carried[key] = value;
      }
    });
  }

  function init() {
    var forms = document.querySelectorAll("form.qp-form");
    for (var i = 0; i < forms.length; i++) {
      fillFromQuery(forms[i]);
      // The order page submits with its own script, which calls show().
      if (!forms[i].hasAttribute("data-own-submit") && window.fetch && window.URLSearchParams && window.FormData) attach(forms[i]);
    }
  }

  window.QPWorkbench = { interpret: interpret, nextSteps: nextSteps, Panel: Panel, post: post, routeOf: routeOf };

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", init);
  } else {
    init();
  }
})();
