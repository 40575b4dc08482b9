// Order page: an editor for the product lines that writes the
// "productDetails" JSON, help for the payment modes, and in-page submission
// that acts on the reply (the payment page's link, the QR code) beside the
// workbench's panel, which then waits for the order's notification.
// Without this script the form posts normally and the reply shows as text.
(function () {
  "use strict";

  var PRODUCT_KEYS = [
    { key: "name", label: "商品名称", ph: "如 测试商品" },
    { key: "quantity", label: "数量", ph: "如 1", num: true },
    { key: "amount", label: "金额", ph: "如 0.01", num: true },
    { key: "receiver", label: "收货人", ph: "如 张三" },
    { key: "description", label: "描述", ph: "可选" }
  ];

  // Labels that the server writes right after a JSON-like piece.
  var FOLLOWING_LABELS = ["返回APP字符串内容\n", "返回JSAPI字符串内容\n", "返回协议支付内容\n", "成功返回内容\n"];

  function byId(id) {
    return document.getElementById(id);
  }

  // ---- product editor -------------------------------------------------

  function ProductEditor(textarea) {
    this.textarea = textarea;
    this.box = byId("product-editor");
    this.rows = byId("product-rows");
    this.empty = byId("product-empty");
    this.status = byId("product-status");
  }

  ProductEditor.prototype.init = function () {
    var self = this;
    this.box.hidden = false;
    byId("product-add").addEventListener("click", function () {
      var row = self.addRow({});
      self.write();
      row.querySelector("input").focus();
    });
    this.textarea.addEventListener("input", function () {
      self.load(false);
    });
    this.load(true);
  };

  ProductEditor.prototype.setStatus = function (text, isError) {
    this.status.textContent = text;
    this.status.classList.toggle("is-error", !!isError);
  };

  ProductEditor.prototype.updateEmpty = function () {
    this.empty.hidden = this.rows.children.length > 0;
  };

  ProductEditor.prototype.addRow = function (item) {
    var self = this;
    var tr = document.createElement("tr");
    PRODUCT_KEYS.forEach(function (k) {
      var td = document.createElement("td");
      var input = document.createElement("input");
      // No name attribute: the lines travel only inside the JSON field.
      input.type = "text";
      input.setAttribute("data-key", k.key);
      input.setAttribute("aria-label", k.label + " " + k.key);
      input.placeholder = k.ph;
      input.spellcheck = false;
      input.autocomplete = "off";
      if (k.num) {
        input.className = "num";
        input.inputMode = "decimal";
      }
      input.value = typeof item[k.key] === "string" ? item[k.key] : "";
      input.addEventListener("input", function () {
        self.write();
      });
      td.appendChild(input);
      tr.appendChild(td);
    });
    var tdBtn = document.createElement("td");
    var remove = document.createElement("button");
    remove.type = "button";
    remove.className = "btn btn-small btn-danger";
    remove.textContent = "删除";
    remove.addEventListener("click", function () {
      tr.parentNode.removeChild(tr);
      self.write();
    });
    tdBtn.appendChild(remove);
    tr.appendChild(tdBtn);
    this.rows.appendChild(tr);
    this.updateEmpty();
    return tr;
  };

  ProductEditor.prototype.write = function () {
    var list = [];
    var trs = this.rows.children;
    for (var i = 0; i < trs.length; i++) {
      var item = {};
      var inputs = trs[i].querySelectorAll("input[data-key]");
      for (var j = 0; j < inputs.length; j++) item[inputs[j].getAttribute("data-key")] = inputs[j].value;
      list.push(item);
    }
    this.textarea.value = JSON.stringify(list);
    this.updateEmpty();
    this.setStatus(list.length ? "已写入 " + list.length + " 行商品明细。" : "已写入空列表 []。", false);
  };

  // Takes the rows from the JSON field when it holds a list of objects with
  // text members; anything else stays as typed and is sent as it is.
  ProductEditor.prototype.load = function (initial) {
    var text = this.textarea.value;
    var list = null;
    if (text.trim() === "") {
      list = [];
    } else {
      try {
        list = JSON.parse(text);
      } catch (e) {
        list = null;
      }
    }
    var ok =
      Array.isArray(list) &&
      list.every(function (item) {
        if (item === null || typeof item !== "object" || Array.isArray(item)) return false;
        return Object.keys(item).every(function (k) {
          return typeof item[k] === "string";
        });
      });
    if (!ok) {
      this.setStatus("JSON 不是由文本字段组成的数组，编辑器未更新；提交前会提示。", true);
      return;
    }
    while (this.rows.firstChild) this.rows.removeChild(this.rows.firstChild);
    for (var i = 0; i < list.length; i++) this.addRow(list[i]);
    this.updateEmpty();
    this.setStatus(initial || text.trim() === "" ? "" : "已从 JSON 更新编辑器。", false);
  };

  // Why the product-detail text would not reach the gateway as a list, or
  // "" when it would. Empty is allowed: the request then says null, as the
  // field's hint tells.
  function productProblem(text) {
    if (text.trim() === "") return "";
    var v;
    try {
      v = JSON.parse(text);
    } catch (e) {
      return "商品明细不是合法的 JSON：" + String(e && e.message ? e.message : e);
    }
    if (!Array.isArray(v)) return "商品明细必须是 JSON 数组，现在是 " + (v === null ? "null" : typeof v) + "。";
    for (var i = 0; i < v.length; i++) {
      if (v[i] === null || typeof v[i] !== "object" || Array.isArray(v[i])) return "商品明细第 " + (i + 1) + " 项不是对象。";
    }
    return "";
  }

  // ---- payment modes ---------------------------------------------------

  // Marks the fields that the chosen payment mode needs (data-modes on each
  // field lists its modes); the codes come from the datalist, free text
  // stays allowed.
  function initModes() {
    var input = byId("f-paymentModeCode");
    var note = byId("mode-needs");
    if (!input) return;
    var fields = document.querySelectorAll("[data-modes]");
    function update() {
      var mode = input.value.trim();
      var needed = [];
      for (var i = 0; i < fields.length; i++) {
        var on = mode !== "" && (" " + fields[i].getAttribute("data-modes") + " ").indexOf(" " + mode + " ") !== -1;
        fields[i].classList.toggle("is-needed", on);
        if (on) {
          var key = fields[i].querySelector("code.key");
          if (key) needed.push(key.textContent);
        }
      }
      if (note) {
        var opt = document.querySelector('#payment-modes option[value="' + (window.CSS && CSS.escape ? CSS.escape(mode) : mode) + '"]');
        note.textContent = !mode
          ? ""
          : (opt ? opt.getAttribute("label") + "。" : "不是已知的支付方式编码，按原样发送。") + (needed.length ? "本方式需要：" + needed.join("、") + "。" : "");
      }
    }
    input.addEventListener("input", update);
    input.addEventListener("change", update);
    update();
  }

  // ---- reply ----------------------------------------------------------

  // The leading {"type":...,"val":"..."} piece of a reply, or null. The piece
  // may be followed by more report text, so each closing '"}' is tried.
  function leadingPiece(text) {
    var ends = [];
    var at = text.indexOf('"}');
    while (at !== -1 && ends.length < 256) {
      ends.push(at + 2);
      at = text.indexOf('"}', at + 1);
    }
    function parseAt(end) {
      try {
        var obj = JSON.parse(text.slice(0, end));
        if (obj && typeof obj === "object" && typeof obj.val === "string") {
          return { obj: obj, rest: text.slice(end) };
        }
      } catch (e) {
        /* not this one */
      }
      return null;
    }
    var i, got;
    for (i = 0; i < ends.length; i++) {
      var rest = text.slice(ends[i]);
      var labelled =
        rest === "" ||
        FOLLOWING_LABELS.some(function (l) {
          return rest.indexOf(l) === 0;
        });
      if (labelled && (got = parseAt(ends[i]))) return got;
    }
    for (i = 0; i < ends.length; i++) {
      if ((got = parseAt(ends[i]))) return got;
    }
    return null;
  }

  function httpUrl(val) {
    var u;
    try {
      u = new URL(val);
    } catch (e) {
      return null;
    }
    return u.protocol === "http:" || u.protocol === "https:" ? u.href : null;
  }

  function drawQr(canvas, text) {
    if (typeof window.qrcode !== "function") throw new Error("二维码组件未加载");
    var qrcode = window.qrcode;
    if (qrcode.stringToBytesFuncs && qrcode.stringToBytesFuncs["UTF-8"]) {
      qrcode.stringToBytes = qrcode.stringToBytesFuncs["UTF-8"];
    }
    var qr = qrcode(0, "M");
    qr.addData(text, "Byte");
    qr.make();
    var count = qr.getModuleCount();
    var quiet = 4;
    var total = count + quiet * 2;
    var scale = Math.max(2, Math.floor(528 / total));
    canvas.width = total * scale;
    canvas.height = total * scale;
    var ctx = canvas.getContext("2d");
    ctx.fillStyle = "#ffffff";
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    ctx.fillStyle = "#000000";
    for (var r = 0; r < count; r++) {
      for (var c = 0; c < count; c++) {
        if (qr.isDark(r, c)) ctx.fillRect((c + quiet) * scale, (r + quiet) * scale, scale, scale);
      }
    }
  }

  function ReplyView() {
    this.box = byId("order-result");
    this.kind = byId("order-result-kind");
    this.qr = byId("order-qr");
    this.canvas = byId("order-qr-canvas");
    this.link = byId("order-link");
    this.text = byId("order-result-text");
  }

  ReplyView.prototype.clear = function () {
    this.box.hidden = true;
    this.box.classList.remove("is-error");
    this.kind.textContent = "";
    this.qr.hidden = true;
    this.link.hidden = true;
    this.link.textContent = "";
    this.text.textContent = "";
  };

  ReplyView.prototype.open = function (kind, isError) {
    this.kind.textContent = kind;
    this.box.classList.toggle("is-error", !!isError);
    this.box.hidden = false;
    this.box.scrollIntoView({ behavior: "smooth", block: "start" });
  };

  ReplyView.prototype.showLink = function (label, href, text) {
    this.link.textContent = label;
    if (href) {
      var a = document.createElement("a");
      a.href = href;
      a.textContent = text;
      // A page of its own: this one keeps the result panel.
      a.target = "_blank";
      a.rel = "noopener noreferrer";
      this.link.appendChild(a);
    } else {
      var code = document.createElement("code");
      code.textContent = text;
      this.link.appendChild(code);
    }
    this.link.hidden = false;
  };

  ReplyView.prototype.show = function (status, body) {
    this.clear();
    // The workbench's panel shows the report once; alone, this view does.
    if (!this.quiet) this.text.textContent = body;
    this.text.hidden = !!this.quiet;
    var note = status === 200 ? "" : "（HTTP " + status + "）";

    if (body.indexOf('{"type":"url"') === 0) {
      var urlPiece = leadingPiece(body);
      var target = urlPiece ? httpUrl(urlPiece.obj.val) : null;
      if (target) {
        // The payer pays in a tab of its own; this one stays on the result
        // and shows the notification when it comes.
        this.showLink("支付页（在新标签页打开）：", target, target);
        this.open("网关返回支付页地址：点击链接在新标签页付款，本页留在结果面板，支付通知到达后显示在下面。" + note, false);
        return;
      }
      this.open("网关返回的跳转地址不是 http 或 https 地址，未跳转；应答原文如下。" + note, true);
      return;
    }

    if (body.indexOf('{"type":"code"') === 0) {
      var codePiece = leadingPiece(body);
      if (codePiece) {
        this.showLink("二维码内容：", httpUrl(codePiece.obj.val), codePiece.obj.val);
        try {
          drawQr(this.canvas, codePiece.obj.val);
          this.qr.hidden = false;
          this.open("网关返回二维码，请用付款 App 扫码支付。" + note, false);
        } catch (e) {
          this.open("二维码无法绘制（" + String(e && e.message ? e.message : e) + "），请使用下面的文本。" + note, true);
        }
        return;
      }
      this.open("应答以二维码开头但无法解析；应答原文如下。" + note, true);
      return;
    }

    // Everything else is the workbench panel's to show.
    if (!this.quiet) this.open((body === "" ? "应答为空，详情见控制台日志。" : "网关应答：") + note, body === "");
  };

  // ---- submission -----------------------------------------------------

  function init() {
    var form = byId("order-form");
    if (!form) return;
    var textarea = byId("f-productDetails");
    var editor = textarea && byId("product-editor") ? new ProductEditor(textarea) : null;
    if (editor) editor.init();

    var view = new ReplyView();
    var plain = form.querySelector("[data-plain-submit]");
    var primary = form.querySelector("button.btn-primary");
    initModes();
    if (!window.fetch || !window.URLSearchParams || !window.FormData || !window.QPWorkbench) return;
    if (plain) plain.hidden = false;

    var workbench = window.QPWorkbench && byId("wb-result") ? new window.QPWorkbench.Panel(byId("wb-result")) : null;
    var problemBox = byId("product-problem");
    var problemText = byId("product-problem-text");
    var sendAnyway = byId("product-send-anyway");
    var forced = false;
    view.quiet = !!workbench;

    var busy = false;
    function send() {
      busy = true;
      if (primary) primary.setAttribute("aria-busy", "true");
      window.QPWorkbench.post(form)
        .then(function (r) {
          var result = workbench ? workbench.show("/order", r.sent, r.status, r.text, r.journalId, r.entry) : null;
          view.show(r.status, r.text);
          // An order that waits for its payer: its notification will follow.
          if (workbench && result.outcome === "pending" && !result.protocol) {
            var a = result.answer || {};
            workbench.watch({
              merchantId: a.merchantId || r.sent.merchantId,
              requestId: a.requestId || r.sent.requestId,
              amount: r.sent.orderAmount
            });
          }
        })
        .catch(function (err) {
          view.clear();
          if (workbench) workbench.clear();
          view.text.textContent = String(err && err.message ? err.message : err);
          view.open("请求未完成：无法连接控制台。", true);
        })
        .then(function () {
          busy = false;
          if (primary) primary.removeAttribute("aria-busy");
        });
    }

    if (sendAnyway) {
      sendAnyway.addEventListener("click", function () {
        problemBox.hidden = true;
        forced = true;
        if (form.requestSubmit) form.requestSubmit(primary);
        else send();
      });
    }

    form.addEventListener("submit", function (ev) {
      // "普通提交" leaves the page and shows the plain report.
      if (ev.submitter && ev.submitter.hasAttribute("data-plain-submit")) return;
      ev.preventDefault();
      if (busy) return;
      // Input the gateway would refuse, and an unreadable product list
      // (which reaches the gateway as null): say so first, and send the
      // form as it is only when asked.
      var problem = textarea ? productProblem(textarea.value) : "";
      var fields = window.QPWorkbench.check(form);
      if ((problem || fields.length) && !forced && problemBox) {
        window.QPWorkbench.showProblems(form, fields);
        var parts = [];
        if (problem) parts.push(problem + " 仍然发送时，这段文本不进入请求：请求中的 productDetails 为 null。");
        if (fields.length) parts.push(window.QPWorkbench.problemsText(fields));
        problemText.textContent = parts.join(" ");
        problemBox.hidden = false;
        problemBox.scrollIntoView({ behavior: "smooth", block: "center" });
        return;
      }
      forced = false;
      if (problemBox) problemBox.hidden = true;
      window.QPWorkbench.clearProblems(form);
      send();
    });

    form.addEventListener("reset", function () {
      view.clear();
      if (workbench) workbench.clear();
      if (problemBox) problemBox.hidden = true;
      window.QPWorkbench.clearProblems(form);
      // The fields take their reset values after this event.
      window.setTimeout(function () {
        if (editor) editor.load(true);
      }, 0);
    });
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", init);
  } else {
    init();
  }
})();
