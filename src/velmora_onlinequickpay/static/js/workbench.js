// The workbench: every form page checks its input, submits in the page and
// reads the console's plain report back into a result panel (the outcome as
// a badge, the journal's verdict on a failure and the gateway's HTTP status,
// the answer's fields, copy buttons for the ids, next steps that open the
// next form filled in, the journal entry, the report as sent). Forms also
// take their values from the query string, so a next step is just a link.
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

  // ---- what the journal says ------------------------------------------

  // The journal entry's classification of a failure (journal/outcome.hpp)
  // in the operator's words; the step's own error follows it.
  function causeDetail(outcome, answerErrorMsg) {
    var err = outcome.error || "";
    var tail = err ? "：" + err : "。";
    switch (outcome.code) {
      case "local":
        return "请求在发送前就失败了（" + outcome.step + " 步骤）" + tail;
      case "no_answer":
        return "没有收到网关的 HTTP 应答" + tail;
      case "not_json":
        return "网关有应答，但正文不是 JSON（没有 {\"data\":…}），无法解密" + tail;
      case "no_key":
        return outcome.step
          ? "网关有应答，但没有 Encryptkey 应答头，应答无从解开" + tail
          : "网关有应答，但 Encryptkey 应答头为空（NO Data），应答未解开。";
      case "unwrap":
        return "网关有应答，但 Encryptkey 无法用本方私钥解开" + tail;
      case "decrypt":
        return "网关有应答，但 data 无法用解开的密钥解密" + tail;
      case "unsigned":
        return "应答没有签名（hmac 为空），内容未经验证" + (answerErrorMsg ? "：" + answerErrorMsg : "。");
      case "bad_signature":
        return "应答的签名与内容不符（验签异常!）" + tail;
      case "gateway_failed":
        return answerErrorMsg || "网关状态 FAILED。";
      default:
        return err || outcome.label || "";
    }
  }

  function headerOf(entry, name) {
    var pairs = (entry && entry.answer_headers) || [];
    for (var i = 0; i < pairs.length; i++) {
      if (String(pairs[i][0]).toLowerCase() === name.toLowerCase()) return String(pairs[i][1]);
    }
    return "";
  }

  function decoded(text) {
    try {
      return decodeURIComponent(text);
    } catch (e) {
      return "";
    }
  }

  // The sandbox names its dashboard in every answer; remembered for the
  // pages that ask for a verification code.
  function sandboxDashboard(entry) {
    var url = headerOf(entry, "X-Sandbox-Dashboard");
    if (!/^https?:\/\//.test(url)) url = "";
    try {
      if (url) window.localStorage.setItem("qp.sandboxDashboard", url);
      else url = window.localStorage.getItem("qp.sandboxDashboard") || "";
    } catch (e) {
      /* no storage: the link shows only on this panel */
    }
    return url;
  }

  // The interpretation of the report, corrected by what the entry's steps
  // say: the cause of a failure, the gateway's HTTP status.
  function withEntry(result, entry) {
    var o = entry && entry.outcome;
    if (!o || typeof o !== "object") return result;
    var answer = parseObject(entry.answer || "") || result.answer || {};
    var errorMsg = typeof answer.errorMsg === "string" ? answer.errorMsg : "";
    if (o.failed) {
      var keep = o.code === "gateway_failed" && result.outcome === "failed" && result.message && !result.base;
      result = {
        outcome: "failed",
        message: keep ? result.message : causeDetail(o, errorMsg),
        answer: result.answer,
        protocol: result.protocol
      };
    }
    result.cause = o.failed ? o : null;
    if (o.http_status && o.http_status !== 200) {
      result.httpStatus = o.http_status;
      result.message += "（网关应答 HTTP " + o.http_status + "）";
    }
    var zh = decoded(headerOf(entry, "X-Sandbox-Error-Zh"));
    if (zh && result.outcome === "failed") result.zh = zh;
    result.dashboard = sandboxDashboard(entry);
    return result;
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

  // The journal entry of an exchange (its steps' verdict), or null.
  function journalEntry(id) {
    if (!id) return Promise.resolve(null);
    return fetch("/journal/api/entries/" + encodeURIComponent(id), { credentials: "same-origin" })
      .then(function (res) { return res.ok ? res.json() : null; })
      .catch(function () { return null; });
  }

  function Panel(box) {
    this.box = box;
  }

  // Where the verification code of a binding or a protocol payment is read.
  function codeHint(route, result, sent) {
    var a = result.answer || {};
    var forCode = (route === "/bindCard" && result.outcome === "pending") || route === "/bindCardKaptcha" || (route === "/order" && result.protocol);
    if (!forCode || result.outcome === "failed") return null;
    var id = route === "/order" ? a.paymentOrderId : a.bindCardId || sent.bindCardId || carried.bindCardId;
    var p = el("p", "wb-hint");
    p.appendChild(document.createTextNode("验证码以短信发给持卡人。"));
    if (result.dashboard) {
      p.appendChild(document.createTextNode("网关是沙箱：验证码在沙箱仪表盘的“待确认的验证码”里，"));
      var link = el("a", "", "打开仪表盘" + (id ? "中的 " + id : ""));
      link.href = result.dashboard + (id ? "#code-" + encodeURIComponent(id) : "#codes");
      link.target = "_blank";
      link.rel = "noopener";
      p.appendChild(link);
      p.appendChild(document.createTextNode("；沙箱的标准输出也有一行 kaptcha:" + (id ? " … for " + (route === "/order" ? "payment " : "binding ") + id : "") + "。"));
    } else {
      p.appendChild(document.createTextNode("网关是沙箱时，验证码在沙箱仪表盘最上方的“待确认的验证码”里，沙箱的标准输出也有一行 kaptcha:。"));
    }
    return p;
  }

  // Texts of the reports that read as failures but are not.
  function reportNote(route, result, text) {
    if (route === "/refund" && result.outcome === "pending" && text.indexOf("退款提交异常\n") === 0) {
      return "报告原文开头的“退款提交异常”是控制台对 SUCCESS 以外每个状态的固定措辞；这里的状态是 INIT（已受理，处理中），不是失败。";
    }
    if (route === "/query" && result.outcome === "pending" && text.indexOf("订单状态异常\n") === 0) {
      return "报告原文开头的“订单状态异常”是控制台对 SUCCESS 以外每个状态的固定措辞；这里的状态是 INIT（待支付），不是失败。";
    }
    return "";
  }

  function nextNav(steps) {
    var nav = el("nav", "wb-next");
    nav.setAttribute("aria-label", "下一步");
    nav.appendChild(el("span", "wb-next-label", "下一步："));
    steps.forEach(function (s) {
      var l = el("a", "btn btn-small", s[0] + " →");
      l.href = s[1];
      nav.appendChild(l);
    });
    return nav;
  }

  function journalLine(prefix, id) {
    var j = el("p", "wb-journal");
    var a = el("a", "", "日志条目 #" + id);
    a.href = "/journal/" + encodeURIComponent(id);
    j.appendChild(document.createTextNode(prefix));
    j.appendChild(a);
    return j;
  }

  Panel.prototype.show = function (route, sent, status, text, journalId, entry) {
    var box = this.box;
    var result = withEntry(interpret(route, text), entry);
    while (box.firstChild) box.removeChild(box.firstChild);
    box.hidden = false;
    box.className = "result workbench " + BADGES[result.outcome][1];

    var head = el("div", "wb-head");
    head.appendChild(el("span", "badge " + BADGES[result.outcome][1], BADGES[result.outcome][0]));
    if (result.cause) {
      var cause = el("span", "badge wb-cause", result.cause.label);
      cause.setAttribute("data-cause", result.cause.code);
      head.appendChild(cause);
    }
    if (result.httpStatus) head.appendChild(el("span", "badge wb-http", "HTTP " + result.httpStatus));
    var msg = el("p", "wb-message", result.message + (status !== 200 ? "（控制台 HTTP " + status + "）" : ""));
    head.appendChild(msg);
    box.appendChild(head);
    if (result.zh) box.appendChild(el("p", "wb-zh", result.zh));
    var note = reportNote(route, result, text);
    if (note) box.appendChild(el("p", "wb-note", note));

    if (journalId) box.appendChild(journalLine("本次交换的完整记录：", journalId));

    var hint = codeHint(route, result, sent);
    if (hint) box.appendChild(hint);

    if (result.answer) {
      box.appendChild(el("h3", "", "应答字段"));
      box.appendChild(fieldsTable(result.answer));
    }

    var steps = nextSteps(route, sent, result);
    if (steps.length) box.appendChild(nextNav(steps));

    var raw = el("details", "wb-raw");
    raw.open = true;
    raw.appendChild(el("summary", "", "控制台报告原文"));
    raw.appendChild(el("pre", "result-text", text === "" ? "（空）" : text));
    box.appendChild(raw);
    return result;
  };

  // A notification (or the payer's return) that belongs to the order on
  // this panel: what the gateway said and what the console answered.
  Panel.prototype.arrived = function (entry, order) {
    var box = this.box;
    var id = "wb-arrived-" + entry.id;
    if (document.getElementById(id)) return;
    var sec = el("section", "wb-arrived");
    sec.id = id;
    sec.setAttribute("data-kind", entry.kind);
    var o = entry.outcome || {};
    if (entry.kind === "callback") {
      sec.appendChild(el("h3", "", "付款人已回到 /callback"));
      sec.appendChild(el("p", "", "支付页把付款人送回了本控制台的 /callback（订单号 " + (entry.request_id || "") + "）。"));
    } else {
      sec.appendChild(el("h3", "", "收到支付通知"));
      var head = el("div", "wb-head");
      var ok = !o.failed && entry.status === "SUCCESS";
      head.appendChild(el("span", "badge " + (o.failed ? "is-failed" : ok ? "is-success" : "is-pending"), o.failed ? "失败" : ok ? "已支付" : entry.status || "—"));
      if (o.failed) {
        var c = el("span", "badge wb-cause", o.label);
        c.setAttribute("data-cause", o.code);
        head.appendChild(c);
      }
      var answer = entry.reply && typeof entry.reply.body === "string" ? entry.reply.body : "";
      head.appendChild(el("p", "wb-message", "网关通知订单 " + (entry.request_id || "") + " 的状态为 " + (entry.status || "（空）") + (o.failed ? "：" + causeDetail(o, "") : "，验签通过") + "；控制台应答网关 “" + (answer || "（空）") + "”。"));
      sec.appendChild(head);
      sec.appendChild(nextNav([
        ["查询订单", link("/query", { merchantId: order.merchantId, requestId: order.requestId })],
        ["退款", link("/refund", { merchantId: order.merchantId, orderId: order.requestId, amount: order.amount })]
      ]));
    }
    sec.appendChild(journalLine("记录：", entry.id));
    var raw = box.querySelector(".wb-raw");
    box.insertBefore(sec, raw);
  };

  // Follows the journal's live events for the order's notification and the
  // payer's return, for at most ten minutes; without a journal nothing comes.
  Panel.prototype.watch = function (order) {
    var panel = this;
    if (this.events) this.events.close();
    if (!window.EventSource || !order.requestId) return;
    var events = new EventSource("/journal/api/events");
    this.events = events;
    var done = false;
    function take(summary) {
      if (!summary || summary.request_id !== order.requestId) return;
      if (summary.kind !== "notification" && summary.kind !== "callback") return;
      journalEntry(summary.id).then(function (entry) {
        panel.arrived(entry || summary, order);
        if (summary.kind === "notification") {
          done = true;
          events.close();
        }
      });
    }
    events.onmessage = function (ev) {
      try {
        take(JSON.parse(ev.data));
      } catch (e) {
        /* a frame we cannot read */
      }
    };
    // What came while the stream was (re)connecting.
    events.onopen = function () {
      fetch("/journal/api/entries?limit=20&q=" + encodeURIComponent(order.requestId), { credentials: "same-origin" })
        .then(function (res) { return res.ok ? res.json() : []; })
        .then(function (list) {
          if (done || !Array.isArray(list)) return;
          list.slice().reverse().forEach(take);
        })
        .catch(function () {});
    };
    window.setTimeout(function () { events.close(); }, 600000);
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
    if (this.events) this.events.close();
    this.events = null;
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

  // Posts the form as the browser would and gives {status, text,
  // journalId, sent, entry}; entry is the journal's record of it, or null.
  function post(form) {
    var v = formValues(form);
    return fetch(form.action, {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded;charset=UTF-8" },
      body: v.body.toString(),
      credentials: "same-origin"
    }).then(function (res) {
      return res.text().then(function (text) {
        var id = res.headers.get("X-Journal-Entry");
        return journalEntry(id).then(function (entry) {
          return { status: res.status, text: text, journalId: id, sent: v.sent, entry: entry };
        });
      });
    });
  }

  // ---- checks before sending -------------------------------------------

  // What each form must carry; the order's payment modes add the fields
  // marked for them (data-modes).
  var REQUIRED = {
    "/bindCard": ["merchantId", "merchantUserId", "phoneNumber", "bankCardNumber", "name", "idCardNum"],
    "/bindCardKaptcha": ["merchantId", "bindCardId"],
    "/bindCardConfirm": ["merchantId", "merchantUserId", "bindCardId", "kaptchaCode"],
    "/bindCardQuery": ["merchantId", "merchantUserId", "bindCardId"],
    "/unbindCard": ["merchantId", "merchantUserId", "bindCardId"],
    "/receiptPayment": ["merchantId", "requestId", "paymentOrderId", "kaptchaCode"],
    "/order": ["merchantId", "requestId", "orderAmount", "orderCurrency", "paymentModeCode"],
    "/query": ["merchantId", "requestId"],
    "/refund": ["merchantId", "requestId", "orderId", "amount"],
    "/refundQuery": ["merchantId", "requestId"]
  };
  var AMOUNTS = ["orderAmount", "amount"];

  // Why a text is not an amount the gateway takes ("" when it is).
  function amountProblem(v) {
    if (/[\uFF10-\uFF19\uFF0E]/.test(v)) return "含全角数字或全角小数点：请用半角，如 12.34。";
    if (v !== v.trim()) return "金额前后有空格。";
    if (/^-/.test(v)) return "金额不能为负数。";
    if (/^\d+\.\d{3,}$/.test(v)) return "金额最多两位小数，如 1.23。";
    if (!/^\d+(\.\d{1,2})?$/.test(v)) return "不是金额：应为数字，最多两位小数，如 12.34。";
    if (!/[1-9]/.test(v)) return "金额必须大于 0。";
    if (v.split(".")[0].replace(/^0+/, "").length > 10) return "金额过大：整数部分最多 10 位。";
    return "";
  }

  // [{name, reason}] for the form's fields, in the form's order.
  function check(form) {
    var route = routeOf(form);
    var need = (REQUIRED[route] || []).slice();
    if (route === "/order") {
      var mode = form.elements.namedItem("paymentModeCode");
      var m = mode && typeof mode.value === "string" ? mode.value.trim() : "";
      var marked = form.querySelectorAll("[data-modes]");
      for (var i = 0; i < marked.length; i++) {
        if (m && (" " + marked[i].getAttribute("data-modes") + " ").indexOf(" " + m + " ") !== -1) {
          var input = marked[i].querySelector("[name]");
          if (input) need.push(input.name);
        }
      }
    }
    var out = [];
    var fields = form.querySelectorAll("[name]");
    for (var j = 0; j < fields.length; j++) {
      var f = fields[j];
      if (typeof f.value !== "string" || out.some(function (p) { return p.name === f.name; })) continue;
      if (need.indexOf(f.name) !== -1 && f.value.trim() === "") {
        out.push({ name: f.name, reason: "必填：网关要求此字段。" });
      } else if (AMOUNTS.indexOf(f.name) !== -1 && f.value !== "") {
        var why = amountProblem(f.value);
        if (why) out.push({ name: f.name, reason: why });
      }
    }
    return out;
  }

  function clearProblems(form) {
    var old = form.querySelectorAll(".field-problem");
    for (var i = 0; i < old.length; i++) old[i].parentNode.removeChild(old[i]);
    var marked = form.querySelectorAll("[aria-invalid]");
    for (var j = 0; j < marked.length; j++) marked[j].removeAttribute("aria-invalid");
  }

  // Each reason beside its field; the first field gets the focus.
  function showProblems(form, problems) {
    clearProblems(form);
    problems.forEach(function (p, i) {
      var field = form.elements.namedItem(p.name);
      if (!field || !field.closest) return;
      var box = field.closest(".field") || field.parentNode;
      var note = el("p", "field-problem", p.reason);
      note.id = "problem-" + p.name;
      note.setAttribute("data-for", p.name);
      box.appendChild(note);
      field.setAttribute("aria-invalid", "true");
      field.setAttribute("aria-describedby", note.id);
      if (i === 0) field.focus();
      field.addEventListener("input", function once() {
        field.removeEventListener("input", once);
        field.removeAttribute("aria-invalid");
        if (note.parentNode) note.parentNode.removeChild(note);
      });
    });
  }

  // The box above the buttons: how many fields look wrong, and a way to
  // send them as they are (a test bench sends bad input on purpose).
  function problemBox(form) {
    var box = form.querySelector(".problem[data-checks]");
    if (box) return box;
    box = el("div", "problem");
    box.setAttribute("data-checks", "");
    box.setAttribute("role", "alert");
    box.hidden = true;
    box.appendChild(el("p", "problem-text"));
    box.appendChild(el("p", "", "仍然发送：按现在的输入提交，看网关如何拒绝。"));
    var b = el("button", "btn btn-small btn-danger", "仍然发送");
    b.type = "button";
    b.setAttribute("data-send-anyway", "");
    box.appendChild(b);
    var actions = form.querySelector(".actions");
    form.insertBefore(box, actions);
    return box;
  }

  function problemsText(problems) {
    return "有 " + problems.length + " 项输入不符合网关的要求（原因见各字段旁）：" +
      problems.map(function (p) { return p.name; }).join("、") + "。";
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
    var forced = false;
    var box = problemBox(form);
    box.querySelector("[data-send-anyway]").addEventListener("click", function () {
      box.hidden = true;
      forced = true;
      if (form.requestSubmit) form.requestSubmit(primary);
    });
    form.addEventListener("submit", function (ev) {
      if (ev.submitter && ev.submitter.hasAttribute("data-plain-submit")) return;
      ev.preventDefault();
      if (busy) return;
      var problems = forced ? [] : check(form);
      forced = false;
      if (problems.length) {
        showProblems(form, problems);
        box.querySelector(".problem-text").textContent = problemsText(problems);
        box.hidden = false;
        return;
      }
      box.hidden = true;
      clearProblems(form);
      busy = true;
      if (primary) primary.setAttribute("aria-busy", "true");
      post(form)
        .then(function (r) {
          panel.show(routeOf(form), r.sent, r.status, r.text, r.journalId, r.entry);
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
      box.hidden = true;
      clearProblems(form);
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
    codeLinks();
    var forms = document.querySelectorAll("form.qp-form");
    for (var i = 0; i < forms.length; i++) {
      fillFromQuery(forms[i]);
      // The order page submits with its own script, which calls show().
      if (!forms[i].hasAttribute("data-own-submit") && window.fetch && window.URLSearchParams && window.FormData) attach(forms[i]);
    }
  }

  // The confirm pages: a direct link to the code on the sandbox's dashboard
  // once an answer named it.
  function codeLinks() {
    var hints = document.querySelectorAll("[data-code-for]");
    var base = "";
    try {
      base = window.localStorage.getItem("qp.sandboxDashboard") || "";
    } catch (e) {
      base = "";
    }
    if (!/^https?:\/\//.test(base)) return;
    for (var i = 0; i < hints.length; i++) {
      var hint = hints[i];
      var idField = document.getElementById(hint.getAttribute("data-code-for"));
      var link = el("a", "", "打开沙箱仪表盘的验证码");
      link.target = "_blank";
      link.rel = "noopener";
      var update = function (a, f) {
        return function () {
          var id = f && f.value.trim();
          a.href = base + (id ? "#code-" + encodeURIComponent(id) : "#codes");
        };
      }(link, idField);
      update();
      if (idField) idField.addEventListener("input", update);
      hint.appendChild(document.createTextNode(" "));
      hint.appendChild(link);
    }
  }

  window.QPWorkbench = {
    interpret: interpret,
    withEntry: withEntry,
    nextSteps: nextSteps,
    Panel: Panel,
    post: post,
    routeOf: routeOf,
    check: check,
    amountProblem: amountProblem,
    showProblems: showProblems,
    clearProblems: clearProblems,
    problemsText: problemsText
  };

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", init);
  } else {
    init();
  }
})();
