// End to end in a real browser: the console's pages, and whole operations
// against the sandbox gateway (card binding with its verification code, a
// cashier payment round trip with its notification, a scan-code order).
// Started by scripts/browser-test, which runs the programs and sets the
// QP_* variables read in lib.mjs.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { eventually, fill, holdReplies, launch, settings, shot, submitForm, withPage } from "./lib.mjs";

const C = settings.consoleUrl;
const M = settings.merchantId;

// Every operation page and the fields its form posts, spelled as the
// operation handlers read them.
const OPERATIONS = [
  ["/bindCard", ["merchantId", "merchantUserId", "phoneNumber", "bankCardNumber", "name", "idCardNum", "validTerm", "bankCardCvv"]],
  ["/bindCardKaptcha", ["merchantId", "bindCardId"]],
  ["/bindCardConfirm", ["merchantId", "merchantUserId", "bindCardId", "kaptchaCode"]],
  ["/bindCardQuery", ["merchantId", "merchantUserId", "bindCardId"]],
  ["/unbindCard", ["merchantId", "merchantUserId", "bindCardId"]],
  ["/receiptPayment", ["merchantId", "requestId", "paymentOrderId", "kaptchaCode"]],
  ["/order", ["merchantId", "orderAmount", "orderCurrency", "requestId", "notifyUrl", "callbackUrl", "remark",
    "paymentModeCode", "productDetails", "payerName", "idType", "idNum", "bankCardNum", "phoneNum", "email",
    "cashierVersion", "forUse", "merchantUserId", "bindCardId", "clientIp", "timeout", "authCode", "openId", "appId"]],
  ["/query", ["merchantId", "requestId"]],
  ["/refund", ["merchantId", "requestId", "amount", "orderId", "notifyUrl", "remark"]],
  ["/refundQuery", ["merchantId", "requestId"]],
  ["/post", ["url", "content-Type", "merchantId", "requestId", "encryptKey", "data"]],
];

let browser;

const PENDING = "已受理 · 处理中";

// These need the console's journal; without it they are skipped and say so.
// A console without one answers its index page (or 404) for the API's path.
const journalApi = await fetch(C + "/journal/api/entries?limit=1").then(
  (r) => r.status === 200 && /^application\/json/.test(r.headers.get("content-type") ?? ""),
  () => false,
);
// Skipped, with the reason, while no sandbox runs.
const gateway = { skip: settings.sandboxPages ? false : settings.skipReason };

const journal = settings.sandboxPages
  ? journalApi
    ? {}
    : { skip: "the console has no journal (/journal/api/entries gives no JSON)" }
  : gateway;


before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// A card report: the label with the status, the binding line, an error line
// on failure, and the whole decrypted answer after "response:".
function parseCardReport(text) {
  const m = /^(请求成功|请求错误):([^\n]*)\n绑卡状态:([^\n]*)(?:\n错误信息:([^\n]*))?\nresponse:(.*)$/s.exec(text);
  assert.ok(m, `not a card report: ${JSON.stringify(text)}`);
  return { label: m[1], status: m[2], bindStatus: m[3], errorMsg: m[4], answer: JSON.parse(m[5]) };
}

// The rows of the dashboard table in the section `id`, as objects keyed by
// the columns' data-key; a cell's data-state stands for its text.
async function dashboardTable(page, id) {
  await page.goto(settings.sandboxPages + "/");
  return page.evaluate((id) => {
    const h = document.getElementById(id);
    if (!h) throw new Error(`no "${id}" section on the dashboard`);
    let t = h.nextElementSibling;
    while (t && t.tagName !== "H2" && !t.querySelector("table")) t = t.nextElementSibling;
    t = t && t.tagName !== "H2" ? t.querySelector("table") : null;
    if (!t) return [];
    const [head, ...rows] = [...t.rows];
    const keys = [...head.cells].map((c) => c.dataset.key);
    return rows.map((r) =>
      Object.fromEntries([...r.cells].map((c, i) => [keys[i], c.dataset.state || c.textContent.trim()])));
  }, id);
}

function uniqueId(prefix) {
  return `${prefix}${Date.now()}${Math.floor(Math.random() * 1e6)}`;
}

// Fills the order page as an operator would: a fresh request number and the
// console's own notify and callback addresses from the page's buttons.
async function fillOrder(page, mode, extra = {}) {
  await page.goto(C + "/order");
  await page.locator("#product-editor").waitFor({ state: "visible" });
  await fill(page, { merchantId: M, orderAmount: "12.34", paymentModeCode: mode, payerName: "张三", ...extra });
  await page.locator('[data-request-id-for="f-requestId"]').click();
  await page.locator('[data-url-for="f-notifyUrl"]').click();
  await page.locator('[data-url-for="f-callbackUrl"]').click();
  const requestId = await page.inputValue("#f-requestId");
  assert.match(requestId, /^\d{20}$/);
  assert.equal(await page.inputValue("#f-notifyUrl"), C + "/notify");
  assert.equal(await page.inputValue("#f-callbackUrl"), C + "/callback");
  return requestId;
}

// Submits the order page in place and gives back the console's reply text.
async function submitOrder(page) {
  const replies = await holdReplies(page, C + "/order");
  try {
    await page.locator("#order-form button.btn-primary").click();
    return await replies.next();
  } finally {
    await replies.release();
  }
}

test("the index links every operation and every form page shows its fields", { timeout: 45_000 }, async () => {
  await withPage(browser.context, "1-pages", async (page, problems) => {
    for (const [route, fields] of OPERATIONS) {
      const index = await page.goto(C + "/");
      assert.match(index.headers()["content-type"], /^text\/html/);
      const link = page.locator(`a[href="${route}"]`).first();
      assert.ok(await link.isVisible(), `the index has a visible link to ${route}`);

      const [response] = await Promise.all([
        page.waitForResponse((r) => r.url() === C + route && r.request().isNavigationRequest()),
        link.click(),
      ]);
      await page.waitForURL(C + route);
      assert.equal(response.status(), 200);
      assert.match(response.headers()["content-type"], /^text\/html/, `${route} is served as a page`);

      const forms = page.locator("form");
      assert.equal(await forms.count(), 1, `${route} holds one form`);
      const form = await forms.evaluate((f) => ({
        action: f.action,
        method: f.method,
        enctype: f.enctype,
        names: [...f.elements].filter((e) => e.name).map((e) => e.name),
      }));
      assert.equal(form.action, C + route, `${route} posts to itself`);
      assert.equal(form.method, "post");
      assert.equal(form.enctype, "application/x-www-form-urlencoded");
      assert.deepEqual([...new Set(form.names)].sort(), [...fields].sort(), `field names of ${route}`);
      for (const name of fields) {
        assert.ok(await page.locator(`form [name="${name}"]`).isVisible(), `${route}: field ${name} is visible`);
      }
      problems.assertNone(route);
    }
    // The order page's scripts ran: the product editor shows.
    await page.goto(C + "/order");
    await page.locator("#product-editor").waitFor({ state: "visible" });
    problems.assertNone("/order with its scripts");
    await page.goto(C + "/");
  });
});

describe("against the sandbox gateway", () => {
  test("binding a card with the verification code from the dashboard", { ...gateway, timeout: 40_000 }, async () => {
    await withPage(browser.context, "2-bind-card", async (page) => {
      const user = uniqueId("user");
      await page.goto(C + "/bindCard");
      await fill(page, {
        merchantId: M,
        merchantUserId: user,
        phoneNumber: "13800138000",
        bankCardNumber: "6222020200112233445",
        name: "张三",
        idCardNum: "110101199001011234",
      });
      let { response, text } = await submitForm(page, "/bindCard");
      assert.match(response.headers()["content-type"], /^text\/plain/);
      const bound = parseCardReport(text);
      assert.equal(bound.label, "请求成功", text);
      assert.equal(bound.status, "SUCCESS");
      assert.equal(bound.bindStatus, bound.answer.bindStatus);
      assert.equal(bound.answer.merchantUserId, user);
      const bindCardId = bound.answer.bindCardId;
      assert.ok(bindCardId, `a bindCardId in ${text}`);
      assert.ok((await page.locator("body").innerText()).startsWith("请求成功:SUCCESS"), "the browser shows the report");

      const row = (await dashboardTable(page, "bindings")).find((r) => r.bindCardId === bindCardId);
      assert.ok(row, `the dashboard lists binding ${bindCardId}`);
      const code = row.kaptchaCode;
      assert.match(code, /^\d+$/);

      // A wrong code first: the failure report names the error, and the
      // binding still waits for the right one.
      const confirm = { merchantId: M, merchantUserId: user, bindCardId };
      await page.goto(C + "/bindCardConfirm");
      await fill(page, { ...confirm, kaptchaCode: code === "000000" ? "111111" : "000000" });
      ({ text } = await submitForm(page, "/bindCardConfirm"));
      const refused = parseCardReport(text);
      assert.equal(refused.label, "请求错误", text);
      assert.notEqual(refused.status, "SUCCESS");
      assert.ok(refused.errorMsg, `an error message in ${text}`);

      await page.goto(C + "/bindCardConfirm");
      await fill(page, { ...confirm, kaptchaCode: code });
      ({ text } = await submitForm(page, "/bindCardConfirm"));
      const confirmed = parseCardReport(text);
      assert.equal(confirmed.label, "请求成功", text);
      assert.equal(confirmed.status, "SUCCESS");
      assert.equal(confirmed.bindStatus, "SUCCESS");
      assert.equal(confirmed.answer.bindCardId, bindCardId);
      await shot(page, "2-bind-card-report");

      const later = (await dashboardTable(page, "bindings")).find((r) => r.bindCardId === bindCardId);
      assert.equal(later?.bindStatus, "SUCCESS");
    });
  });

  test("a cashier order: redirect, payment, callback and the notification answered SUCCESS", { ...gateway, timeout: 50_000 }, async () => {
    await withPage(browser.context, "3-cashier-order", async (page, problems) => {
      const requestId = await fillOrder(page, "CASHIER", { remark: "browser test" });

      // Two product lines through the editor, one removed again.
      for (let i = 0; i < 3; i++) await page.locator("#product-add").click();
      const lines = [
        { name: "Pen", quantity: "2", amount: "10.00", receiver: "张三", description: "blue" },
        { name: "Scrap", quantity: "9", amount: "0.01", receiver: "", description: "" },
        { name: "Ink", quantity: "1", amount: "2.34", receiver: "张三", description: "" },
      ];
      const rows = page.locator("#product-rows tr");
      for (let i = 0; i < lines.length; i++) {
        for (const [key, value] of Object.entries(lines[i])) {
          await rows.nth(i).locator(`input[data-key="${key}"]`).fill(value);
        }
      }
      await rows.nth(1).getByRole("button", { name: "删除" }).click();
      assert.deepEqual(JSON.parse(await page.inputValue("#f-productDetails")), [lines[0], lines[2]]);
      problems.assertNone("/order");

      // The console's tab stays on the result panel; the payment page opens
      // in a tab of its own.
      const payPrefix = settings.sandboxPages + "/pay/";
      const reply = await submitOrder(page);
      const m = /^\{"type":"url","val":"([^"]*)"\}$/.exec(reply);
      assert.ok(m && m[1].startsWith(payPrefix), `a payment page in ${reply}`);
      const payUrl = m[1];
      const paymentOrderId = payUrl.slice(payPrefix.length);
      const panel = await readPanel(page);
      assert.equal(new URL(page.url()).pathname, "/order", "the console's tab stays");
      assert.equal(panel.badge, PENDING, panel.message);
      assert.match(panel.journal ?? "", /^\/journal\/\d+$/, "the panel links the journal entry");
      assert.deepEqual(panel.next, ["查询订单 →", "退款 →"]);
      assert.equal(await page.locator("#order-link a").getAttribute("href"), payUrl);
      assert.equal(await page.locator("#order-link a").getAttribute("target"), "_blank");

      const [payer] = await Promise.all([browser.context.waitForEvent("page"), page.locator("#order-link a").click()]);
      await payer.waitForLoadState("load");
      assert.equal(payer.url(), payUrl);

      // The sandbox's payment page shows what the console signed and sent.
      const facts = Object.fromEntries(
        await payer.locator("table tr").evaluateAll((trs) =>
          trs.map((tr) => [tr.cells[0].dataset.key, tr.cells[1].textContent.trim()])),
      );
      assert.equal(facts.merchantId, M);
      assert.equal(facts.requestId, requestId);
      assert.equal(facts.amount, "12.34 CNY");
      assert.equal(facts.products, "Pen x2, Ink x1");
      assert.equal(facts.state, "INIT");

      const [callback] = await Promise.all([
        payer.waitForResponse((r) => new URL(r.url()).origin === C && new URL(r.url()).pathname === "/callback"),
        payer.getByRole("button", { name: /^支付 / }).click(),
      ]);
      await payer.waitForLoadState("load");
      assert.equal(new URL(payer.url()).origin + new URL(payer.url()).pathname, C + "/callback");
      const expected = `商户号：${M}\n订单号：${requestId}`;
      assert.equal(await callback.text(), expected, "/callback answers as before");
      assert.equal((await payer.locator("body").innerText()).trim(), expected);
      await payer.close();

      // The notification shows on the console's panel as it arrives, with
      // the next steps for the order.
      if (journalApi) {
        const arrived = page.locator("#wb-result .wb-arrived[data-kind=notification]");
        await arrived.waitFor({ state: "visible", timeout: 20_000 });
        const text = await arrived.innerText();
        assert.match(text, /已支付/);
        assert.match(text, /SUCCESS，验签通过；控制台应答网关 “SUCCESS”/);
        const links = await arrived.locator(".wb-next a").evaluateAll((as) => as.map((a) => a.getAttribute("href")));
        assert.deepEqual(links.map((h) => Object.fromEntries(new URLSearchParams(h.split("?")[1]))), [
          { merchantId: M, requestId },
          { merchantId: M, orderId: requestId, amount: "12.34" },
        ]);
        await shot(page, "3-cashier-order-notified");
      }

      // The notification goes out after the redirect; the console's answer
      // is what the dashboard records.
      const delivery = await eventually("the payment notification to be answered", 20_000, async () => {
        const d = (await dashboardTable(page, "notifications")).find((r) => r.kind === "payment" && r.for === paymentOrderId);
        return d && d.state === "delivered" ? d : undefined;
      });
      assert.equal(delivery.notifyUrl, C + "/notify");
      assert.match(delivery.attempts, /^1\. .* HTTP 200 应答 "SUCCESS"（已接受）$/, "the first attempt is accepted");
      const order = (await dashboardTable(page, "orders")).find((r) => r.paymentOrderId === paymentOrderId);
      assert.equal(order?.state, "SUCCESS");
    });
  });

  test("a scan-code order draws the QR code of the gateway's text", { ...gateway, timeout: 30_000 }, async () => {
    await withPage(browser.context, "4-scan-order", async (page, problems) => {
      await fillOrder(page, "SCAN", { productDetails: "[]" });
      const reply = await submitOrder(page);
      const m = /^\{"type":"code","val":"([^"]*)"\}成功返回内容\n/.exec(reply);
      assert.ok(m, `a code reply: ${reply}`);
      const val = m[1];

      await page.locator("#order-qr-canvas").waitFor({ state: "visible" });
      assert.equal(new URL(page.url()).pathname, "/order", "the page stays");
      // The payment URL is a link; the report shows once, on the panel.
      assert.equal(await page.locator("#order-link a").innerText(), val);
      assert.equal(await page.locator("#order-link a").getAttribute("href"), val);
      assert.equal((await readPanel(page)).raw, reply);
      assert.ok(await page.locator("#order-result-text").isHidden(), "no second copy of the report");

      // The canvas holds the modules of the code for exactly that text.
      const check = await page.locator("#order-qr-canvas").evaluate((canvas, text) => {
        const qr = window.qrcode(0, "M");
        qrcode.stringToBytes = qrcode.stringToBytesFuncs["UTF-8"];
        qr.addData(text, "Byte");
        qr.make();
        const n = qr.getModuleCount();
        const scale = canvas.width / (n + 8);
        if (!Number.isInteger(scale) || canvas.height !== canvas.width) return `canvas ${canvas.width}x${canvas.height} for ${n} modules`;
        const px = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
        let wrong = 0;
        for (let r = 0; r < n; r++) {
          for (let c = 0; c < n; c++) {
            const x = Math.floor((c + 4.5) * scale), y = Math.floor((r + 4.5) * scale);
            const dark = px[(y * canvas.width + x) * 4] < 128;
            if (dark !== qr.isDark(r, c)) wrong++;
          }
        }
        return wrong === 0 ? "ok" : `${wrong} of ${n * n} modules differ`;
      }, val);
      assert.equal(check, "ok");
      problems.assertNone("/order");
    });
  });
});

// ---- the workbench ------------------------------------------------------

// The result panel as the operator reads it.
async function readPanel(page) {
  const panel = page.locator("#wb-result");
  await panel.locator(".badge").first().waitFor({ state: "visible" });
  return panel.evaluate((box) => ({
    badge: box.querySelector(".badge").textContent,
    message: box.querySelector(".wb-message").textContent,
    fields: Object.fromEntries(
      [...box.querySelectorAll("tr[data-key]")].map((tr) => [
        tr.dataset.key,
        (tr.querySelector(".val") || tr.querySelector(".long")).textContent,
      ]),
    ),
    cause: box.querySelector(".wb-cause")?.dataset.cause ?? null,
    causeLabel: box.querySelector(".wb-cause")?.textContent ?? null,
    http: box.querySelector(".wb-http")?.textContent ?? null,
    zh: box.querySelector(".wb-zh")?.textContent ?? null,
    note: box.querySelector(".wb-note")?.textContent ?? null,
    hint: box.querySelector(".wb-hint a")?.getAttribute("href") ?? null,
    copies: [...box.querySelectorAll("[data-copy]")].map((b) => b.dataset.copy),
    next: [...box.querySelectorAll(".wb-next a")].map((a) => a.textContent),
    journal: box.querySelector(".wb-journal a")?.getAttribute("href") ?? null,
    raw: box.querySelector(".wb-raw pre")?.textContent ?? "",
  }));
}

// Submits the form in the page (the primary button) and reads the panel;
// the page must stay where it is.
async function workbenchSubmit(page) {
  const before = page.url();
  const route = new URL(before).pathname;
  await Promise.all([
    page.waitForResponse((r) => r.request().method() === "POST" && new URL(r.url()).pathname === route),
    page.locator("form button.btn-primary").click(),
  ]);
  const panel = await readPanel(page);
  assert.equal(page.url(), before, "the page stays");
  return panel;
}

// Follows a next-step button to its form.
async function nextStep(page, label, route) {
  await Promise.all([
    page.waitForURL((u) => u.pathname === route),
    page.locator("#wb-result .wb-next a", { hasText: label }).click(),
  ]);
  await page.waitForLoadState("load");
}


describe("the workbench against the sandbox gateway", () => {
  test("bind → code → confirm through the next-step buttons", { ...gateway, timeout: 45_000 }, async () => {
    const side = await browser.context.newPage();
    try {
      await withPage(browser.context, "5-workbench-bind", async (page, problems) => {
        const user = uniqueId("wb");
        await page.goto(C + "/bindCard");
        await fill(page, {
          merchantId: M,
          merchantUserId: user,
          phoneNumber: "13800138000",
          bankCardNumber: "6222020200112233446",
          name: "李四",
          idCardNum: "110101199001011234",
        });
        let panel = await workbenchSubmit(page);
        assert.equal(panel.badge, PENDING, panel.message);
        assert.match(panel.raw, /^请求成功:SUCCESS\n绑卡状态:WAIT_CONFIRM\nresponse:\{/);
        const bindCardId = panel.fields.bindCardId;
        assert.ok(bindCardId, JSON.stringify(panel.fields));
        assert.ok(panel.copies.includes(bindCardId), "the bindCardId has a copy button");
        assert.ok(panel.fields.hmac, "the hmac is among the fields");
        assert.ok(await page.locator("#wb-result tr[data-key=hmac] details:not([open])").count(), "the hmac is folded");
        assert.deepEqual(panel.next, ["获取验证码 →", "确认绑卡 →"]);
        // Where the code is: the sandbox's dashboard, at this binding.
        const codeLink = settings.sandboxPages + "/#code-" + bindCardId;
        if (journalApi) assert.equal(panel.hint, codeLink);

        await nextStep(page, "获取验证码", "/bindCardKaptcha");
        assert.equal(await page.inputValue("#f-merchantId"), M);
        assert.equal(await page.inputValue("#f-bindCardId"), bindCardId);
        panel = await workbenchSubmit(page);
        assert.equal(panel.badge, "成功", panel.message);
        if (journalApi) assert.equal(panel.hint, codeLink);

        // The new code, from the dashboard; on a phone it is where the link
        // lands, in sight, not in a table's ninth column.
        const row = (await dashboardTable(side, "bindings")).find((r) => r.bindCardId === bindCardId);
        assert.match(row?.kaptchaCode ?? "", /^\d{6}$/);
        await side.setViewportSize({ width: 390, height: 844 });
        await side.goto(codeLink);
        const seen = await side.locator(`[id="code-${bindCardId}"] .code`).evaluate((e) => {
          const r = e.getBoundingClientRect();
          return { text: e.textContent, inView: r.left >= 0 && r.right <= innerWidth && r.top >= 0 && r.bottom <= innerHeight };
        });
        assert.deepEqual(seen, { text: row.kaptchaCode, inView: true });

        await nextStep(page, "确认绑卡", "/bindCardConfirm");
        assert.equal(await page.inputValue("#f-merchantUserId"), user, "the user rode along past the code page");
        assert.equal(await page.inputValue("#f-bindCardId"), bindCardId);
        if (journalApi) assert.equal(await page.locator(".wb-hint a").getAttribute("href"), codeLink, "the confirm form links the code");
        await page.locator("#f-kaptchaCode").fill(row.kaptchaCode);
        panel = await workbenchSubmit(page);
        assert.equal(panel.badge, "成功", panel.message);
        assert.equal(panel.fields.bindStatus, "SUCCESS");
        assert.deepEqual(panel.next.slice(0, 2), ["查询绑卡 →", "解除绑卡 →"]);
        if (journalApi) {
          // merchantUserId has a copy button, so the journal finds it.
          assert.ok(panel.copies.includes(user));
          const found = await (await page.request.get(C + "/journal/api/entries?q=" + encodeURIComponent(user))).json();
          assert.deepEqual([...new Set(found.map((e) => e.route))].sort(), ["/bindCard", "/bindCardConfirm"]);
        }
        problems.assertNone("the binding pages");
      });
    } finally {
      await side.close();
    }
  });

  test("order → query → refund → refund query through the next-step buttons", { ...gateway, timeout: 45_000 }, async () => {
    await withPage(browser.context, "6-workbench-order", async (page, problems) => {
      const authCode = "287654321098765432";
      const requestId = await fillOrder(page, "BARCODE", { productDetails: "[]", authCode });
      let panel = await workbenchSubmit(page);
      assert.equal(panel.badge, "成功", panel.message);
      assert.equal(panel.fields.requestId, requestId);
      assert.ok(panel.copies.includes(requestId));
      assert.deepEqual(panel.next, ["查询订单 →", "退款 →"]);
      if (journalApi) {
        // The payer's payment code is masked like a card number.
        const kept = await (await page.request.get(C + "/journal/api" + panel.journal.replace("/journal", "/entries"))).text();
        assert.ok(!kept.includes(authCode), "the payment code is not kept");
        assert.ok(kept.includes("287654********5432"), "its ends are, as a card number's");
      }

      await nextStep(page, "查询订单", "/query");
      assert.equal(await page.inputValue("#f-requestId"), requestId);
      panel = await workbenchSubmit(page);
      assert.equal(panel.badge, "成功", panel.message);
      assert.match(panel.raw, /^订单状态成功\n/);
      assert.equal(panel.fields.status, "SUCCESS");

      await nextStep(page, "退款", "/refund");
      assert.equal(await page.inputValue("#f-orderId"), requestId);
      assert.equal(await page.inputValue("#f-merchantId"), M);
      await page.locator('[data-request-id-for="f-requestId"]').click();
      await page.locator('[data-url-for="f-notifyUrl"]').click();
      await page.locator("#f-amount").fill("1.00");
      const refundId = await page.inputValue("#f-requestId");
      panel = await workbenchSubmit(page);
      // Accepted: INIT is not a failure, whatever the report's label says,
      // and the panel says why the label reads so.
      assert.equal(panel.badge, PENDING, panel.message);
      assert.match(panel.raw, /^退款提交异常\n/);
      assert.match(panel.note ?? "", /“退款提交异常”是控制台.*INIT/);
      const serial = panel.fields.serialNumber;
      assert.ok(serial && panel.copies.includes(serial), `a serial number with a copy button: ${JSON.stringify(panel.fields)}`);
      if (journalApi) {
        const list = await browser.context.newPage();
        await list.goto(C + "/journal/?q=" + encodeURIComponent(serial));
        const routes = await list.locator("#jr-rows .jr-c-op code").allTextContents();
        await list.close();
        assert.ok(routes.includes("/refund"), `the journal finds serial number ${serial}: ${routes}`);
      }

      await nextStep(page, "查询退款", "/refundQuery");
      assert.equal(await page.inputValue("#f-requestId"), refundId);
      panel = await workbenchSubmit(page);
      assert.ok([PENDING, "成功"].includes(panel.badge), `${panel.badge}: ${panel.message}`);
      // Back to the order, which the refund named.
      await nextStep(page, "查询原订单", "/query");
      assert.equal(await page.inputValue("#f-requestId"), requestId);
      problems.assertNone("the order pages");
    });
  });

  test("a failure shows red with the gateway's reason", { ...gateway, timeout: 30_000 }, async () => {
    await withPage(browser.context, "7-workbench-failure", async (page) => {
      await page.goto(C + "/bindCardQuery");
      await fill(page, { merchantId: M, merchantUserId: "nobody", bindCardId: "BC-none" });
      const panel = await workbenchSubmit(page);
      assert.equal(panel.badge, "失败");
      assert.equal(panel.message, "binding not found");
      assert.deepEqual(panel.next, []);
      const color = await page.locator("#wb-result .wb-message").evaluate((e) => getComputedStyle(e).color);
      assert.equal(color, "rgb(198, 40, 40)");
    });
  });
});

// ---- form help and phones -------------------------------------------------

// Widths wider than the viewport: the page scrolls sideways.
async function overflow(page) {
  return page.evaluate(() => ({
    width: document.documentElement.scrollWidth,
    viewport: window.innerWidth,
  }));
}

test("the order page's form help: payment modes and an unreadable product list", { timeout: 30_000 }, async () => {
  await withPage(browser.context, "8-order-help", async (page) => {
    await page.goto(C + "/order");
    await page.locator("#product-editor").waitFor({ state: "visible" });
    const modes = await page.locator("#payment-modes option").evaluateAll((os) => os.map((o) => o.value));
    assert.deepEqual(modes, ["CASHIER", "SCAN", "JSAPI", "MINIAPP", "APP", "BARCODE", "PROTOCOL"]);
    await page.locator("#f-paymentModeCode").fill("PROTOCOL");
    const needed = await page.locator(".field.is-needed code.key").allTextContents();
    assert.deepEqual(needed.sort(), ["bindCardId", "merchantUserId"]);
    assert.match(await page.locator("#mode-needs").innerText(), /merchantUserId/);
    await page.locator("#f-paymentModeCode").fill("OWN_CODE");
    assert.equal(await page.locator(".field.is-needed").count(), 0, "free text is allowed and marks nothing");

    // Not JSON: the in-page submit stops with the parse error.
    await page.locator("#f-productDetails").fill('[{"name":');
    let posted = 0;
    page.on("request", (r) => {
      if (r.method() === "POST") posted++;
    });
    await page.locator("#order-form button.btn-primary").click();
    await page.locator("#product-problem").waitFor({ state: "visible" });
    assert.match(await page.locator("#product-problem-text").innerText(), /JSON/);
    assert.equal(posted, 0, "nothing is sent before the operator decides");

    // "Send anyway" sends the text as it is.
    const [request] = await Promise.all([
      page.waitForRequest((r) => r.method() === "POST" && new URL(r.url()).pathname === "/order"),
      page.locator("#product-send-anyway").click(),
    ]);
    assert.equal(new URLSearchParams(request.postData()).get("productDetails"), '[{"name":');
    await readPanel(page);
    assert.ok(await page.locator("#product-problem").isHidden());
  });
});

test("the forms check their input before sending, say why beside the field, and still send on request", { timeout: 40_000 }, async () => {
  await withPage(browser.context, "15-input-checks", async (page) => {
    let posted = 0;
    page.on("request", (r) => {
      if (r.method() === "POST") posted++;
    });
    await page.goto(C + "/order");
    await page.locator("#product-editor").waitFor({ state: "visible" });
    await fill(page, { merchantId: M, requestId: uniqueId("R"), paymentModeCode: "BARCODE", authCode: "130000", productDetails: "[]" });
    const amounts = [
      ["", /必填/],
      ["abc", /不是金额/],
      ["-5", /负数/],
      ["1.234", /最多两位小数/],
      ["0", /必须大于 0/],
      ["０.５０", /全角/],
      ["1234567890123456789012345", /过大/],
    ];
    for (const [value, reason] of amounts) {
      await page.locator("#f-orderAmount").fill(value);
      await page.locator("#order-form button.btn-primary").click();
      const note = page.locator('.field:has(#f-orderAmount) .field-problem[data-for="orderAmount"]');
      await note.waitFor({ state: "visible" });
      assert.match(await note.innerText(), reason, JSON.stringify(value));
      assert.equal(await page.locator("#f-orderAmount").getAttribute("aria-invalid"), "true");
      assert.match(await page.locator("#product-problem-text").innerText(), /orderAmount/);
    }
    assert.equal(posted, 0, "nothing went to the gateway");
    for (const good of ["12.34", "12", "0.5"]) {
      await page.locator("#f-orderAmount").fill(good);
      assert.equal(await page.evaluate(() => window.QPWorkbench.check(document.getElementById("order-form")).length), 0, good);
    }
    // What a payment mode needs is required with it.
    await page.locator("#f-orderAmount").fill("1.00");
    await page.locator("#f-paymentModeCode").fill("PROTOCOL");
    await page.locator("#order-form button.btn-primary").click();
    await page.locator("#product-problem").waitFor({ state: "visible" });
    const missing = await page.locator(".field-problem").evaluateAll((ps) => ps.map((p) => p.dataset.for));
    assert.deepEqual(missing.sort(), ["bindCardId", "merchantUserId"]);
    assert.ok(!/原样/.test(await page.locator("#product-problem").innerText()), "no talk of sending the text as it is");
    assert.equal(posted, 0);

    if (settings.sandboxPages) {
      // A test bench sends bad input on purpose: the sandbox refuses it, in
      // English as its answer says and in Chinese beside it.
      await page.locator("#f-paymentModeCode").fill("BARCODE");
      await page.locator("#f-orderAmount").fill("abc");
      await page.locator("#order-form button.btn-primary").click();
      await page.locator("#product-problem").waitFor({ state: "visible" });
      const [request] = await Promise.all([
        page.waitForRequest((r) => r.method() === "POST" && new URL(r.url()).pathname === "/order"),
        page.locator("#product-send-anyway").click(),
      ]);
      assert.equal(new URLSearchParams(request.postData()).get("orderAmount"), "abc");
      const panel = await readPanel(page);
      assert.equal(panel.badge, "失败");
      assert.equal(panel.message, "orderAmount must be a positive amount with at most two decimals");
      if (journalApi) assert.equal(panel.zh, "订单金额 orderAmount 必须是大于 0、最多两位小数的金额");
    }

    // A form of the workbench's own: the same checks, its own 仍然发送.
    posted = 0;
    await page.goto(C + "/refund");
    await page.locator("#f-merchantId").fill("");  // the remembered one
    await page.locator("#f-amount").fill("1.234");
    await page.locator("form button.btn-primary").click();
    const box = page.locator("form .problem[data-checks]");
    await box.waitFor({ state: "visible" });
    const reasons = await page.locator(".field-problem").evaluateAll((ps) => Object.fromEntries(ps.map((p) => [p.dataset.for, p.textContent])));
    assert.deepEqual(Object.keys(reasons).sort(), ["amount", "merchantId", "orderId", "requestId"]);
    assert.match(reasons.amount, /两位小数/);
    assert.equal(posted, 0);
    await Promise.all([
      page.waitForRequest((r) => r.method() === "POST" && new URL(r.url()).pathname === "/refund"),
      box.locator("button", { hasText: "仍然发送" }).click(),
    ]);
    await readPanel(page);
    assert.ok(await box.isHidden());
  });
});

test("清空表单 stands apart from 提交, on a desktop and on a phone", { timeout: 20_000 }, async () => {
  await withPage(browser.context, "16-reset-apart", async (page) => {
    for (const width of [1280, 390]) {
      await page.setViewportSize({ width, height: 900 });
      await page.goto(C + "/bindCard");
      const [submit, reset] = await Promise.all(
        ["button.btn-primary", 'button[type="reset"]'].map((sel) => page.locator(`form ${sel}`).evaluate((b) => b.getBoundingClientRect().toJSON())),
      );
      const apart = width > 720 ? reset.left - submit.right : reset.top - submit.bottom;
      assert.ok(apart >= 16, `${width} px: ${apart} px between 提交 and 清空表单`);
      if (width <= 720) assert.ok(reset.height >= 44 && submit.height >= 44, "touch targets");
    }
  });
});

test("the order page fits a 390 px phone", { timeout: 30_000 }, async () => {
  await withPage(browser.context, "9-order-phone", async (page, problems) => {
    await page.setViewportSize({ width: 390, height: 844 });
    for (const route of ["/", "/order", "/bindCard", "/refund"]) {
      await page.goto(C + route);
      if (route === "/order") {
        await page.locator("#product-add").click();
        await page.locator("#product-add").click();
      }
      const o = await overflow(page);
      if (route === "/order") await shot(page, "9-order-phone-order");
      assert.ok(o.width <= o.viewport, `${route} is ${o.width} px wide in a ${o.viewport} px viewport`);
    }
    problems.assertNone("the pages at 390 px");
  });
});

test("the sandbox's pages fit a 390 px phone", { ...gateway, timeout: 30_000 }, async () => {
  await withPage(browser.context, "10-sandbox-phone", async (page) => {
    await page.setViewportSize({ width: 390, height: 844 });
    const orders = await dashboardTable(page, "orders");
    assert.ok(orders.length > 0, "earlier tests left orders");
    let o = await overflow(page);
    await shot(page, "10-sandbox-phone-dashboard");
    await page.screenshot({ path: `${settings.shotsDir}/10-sandbox-phone-dashboard-top.png` });
    assert.ok(o.width <= o.viewport, `the dashboard is ${o.width} px wide`);
    assert.equal(await page.locator("html").getAttribute("lang"), "zh-CN");
    await page.goto(settings.sandboxPages + "/pay/" + orders[0].paymentOrderId);
    o = await overflow(page);
    assert.ok(o.width <= o.viewport, `the payment page is ${o.width} px wide`);
  });
});

test("the index lists the journal's entries and adds new ones live (journal API stood in for)", { timeout: 30_000 }, async () => {
  await withPage(browser.context, "11-index-activity", async (page) => {
    // Without a journal the section stays hidden (a console without one
    // answers 404 for the API).
    await page.route(C + "/journal/api/**", (route) => route.fulfill({ status: 404, body: "404 page not found\n" }));
    await page.goto(C + "/");
    await page.waitForLoadState("networkidle");
    assert.ok(await page.locator("#activity").isHidden(), "no journal, no activity section");
    await page.unroute(C + "/journal/api/**");

    const entry = (id, kind, extra = {}) => ({
      id, time: "2026-01-02T03:04:05.678Z", kind, route: kind === "notification" ? "/notify" : "/order",
      request_id: `R${id}`, status: "SUCCESS", check: "good", duration_ms: 12, error: "", ...extra,
    });
    await page.route(C + "/journal/api/entries?limit=10", (route) =>
      route.fulfill({ contentType: "application/json", body: JSON.stringify([entry(2, "exchange"), entry(1, "exchange", { check: "bad", error: "verr: crypto/rsa: verification error" })]) }));
    await page.route(C + "/journal/api/events", (route) =>
      route.fulfill({ contentType: "text/event-stream", body: `data: ${JSON.stringify(entry(3, "notification", { ids: { merchantId: "M9", requestId: "R3" } }))}\n\n` }));
    await page.goto(C + "/");
    const first = page.locator("#activity-list li").first();
    await page.locator("#activity-list li.is-new").first().waitFor({ state: "visible" });
    assert.equal(await first.getAttribute("data-entry"), "3", "the live one goes on top");
    const rows = await page.locator("#activity-list li").evaluateAll((lis) =>
      lis.map((li) => ({ id: li.dataset.entry, href: li.querySelector("a").getAttribute("href"), text: li.textContent })));
    assert.deepEqual(rows.map((r) => r.id), ["3", "2", "1"]);
    assert.deepEqual(rows.map((r) => r.href), ["/journal/3", "/journal/2", "/journal/1"]);
    assert.match(rows[2].text, /验签失败.*verr: crypto\/rsa: verification error/);
    // A notification leads on to the order's state.
    assert.equal(await first.locator("a", { hasText: "查询订单" }).getAttribute("href"), "/query?merchantId=M9&requestId=R3", "with every id it needs");
  });
});

// ---- with the journal -----------------------------------------------------

describe("with the journal", () => {
  test("a bad-signature answer is shown failed, linked to its journal entry", { ...journal, timeout: 30_000 }, async () => {
    await withPage(browser.context, "11-journal-badsign", async (page) => {
      const set = await page.request.post(settings.sandboxPages + "/switch", {
        form: { target: "answer", envelope: "badsign", status: "keep" },
        maxRedirects: 0,
      });
      assert.equal(set.status(), 303);
      await page.goto(C + "/bindCardQuery");
      await fill(page, { merchantId: M, merchantUserId: "u", bindCardId: "BC-x" });
      const panel = await workbenchSubmit(page);
      assert.equal(panel.badge, "失败");
      assert.match(panel.message, /验签/);
      assert.match(panel.journal ?? "", /^\/journal\/\d+$/, "the panel links the entry");
      const entry = await (await page.request.get(C + "/journal/api" + panel.journal.replace("/journal", "/entries"))).json();
      assert.equal(entry.check, "bad");
      assert.ok(entry.answer_signing_text, "the entry keeps the text that was verified");
      await page.goto(C + panel.journal);
      const verified = await page.locator(".jr-verified pre").innerText();
      assert.equal(verified, entry.answer_signing_text, "the entry page shows the verified text");
      const text = await page.locator("body").innerText();
      assert.ok(entry.error && text.includes(entry.error), "the entry page shows why the check failed");
      await shot(page, "11-journal-badsign-entry");
    });
  });

  test("a notification appears live on the index", { ...journal, timeout: 40_000 }, async () => {
    const index = await browser.context.newPage();
    try {
      await index.goto(C + "/");
      await index.locator("#activity").waitFor({ state: "visible" });
      const before = await index.locator("#activity-list li").count();
      let requestId;
      await withPage(browser.context, "12-journal-live", async (page) => {
        requestId = await fillOrder(page, "BARCODE", { productDetails: "[]", authCode: "130000" });
        await workbenchSubmit(page);
      });
      const li = index.locator("#activity-list li.is-new", { hasText: "通知" }).filter({ hasText: requestId }).first();
      await li.waitFor({ state: "visible", timeout: 20_000 });
      assert.match(await li.locator("a").first().getAttribute("href"), /^\/journal\/\d+$/);
      assert.ok((await index.locator("#activity-list li").count()) >= Math.min(before + 1, 10));
      await shot(index, "12-journal-live-index");
      // Its next step carries the merchant too: the query finds the order.
      const query = await li.locator("a", { hasText: "查询订单" }).getAttribute("href");
      assert.deepEqual(Object.fromEntries(new URLSearchParams(query.split("?")[1])), { merchantId: M, requestId });
      await Promise.all([index.waitForURL((u) => u.pathname === "/query"), index.locator(`a[href="${query}"]`).first().click()]);
      const panel = await workbenchSubmit(index);
      assert.equal(panel.badge, "成功", panel.message);
    } finally {
      await index.close();
    }
  });

  // Each failure the sandbox can make of an answer, and what the panel, the
  // list's badge and the overview say of it: one cause, from the journal's
  // steps, with the gateway's HTTP status when it is not 200.
  const FAILURES = [
    { name: "not JSON", sw: { envelope: "notjson" }, badge: "失败", cause: "not_json", message: /^网关有应答，但正文不是 JSON（没有 \{"data":…}），无法解密：/ },
    { name: "no key header", sw: { envelope: "nokey" }, badge: "失败", cause: "no_key", message: /^网关有应答，但没有 Encryptkey 应答头/ },
    { name: "empty key header", sw: { envelope: "emptykey" }, badge: "失败", cause: "no_key", message: /Encryptkey 应答头为空（NO Data）/ },
    { name: "unsigned", sw: { envelope: "unsigned" }, badge: "失败", cause: "unsigned", message: /^应答没有签名（hmac 为空）/ },
    { name: "unsigned query", sw: { envelope: "unsigned" }, route: "/query", badge: "失败", cause: "unsigned", message: /^应答没有签名（hmac 为空），内容未经验证。$/ },
    { name: "bad signature", sw: { envelope: "badsign" }, badge: "失败", cause: "bad_signature", message: /^应答的签名与内容不符/ },
    { name: "gateway FAILED", sw: { status: "FAILED" }, badge: "失败", cause: "gateway_failed", message: /FAILED/ },
    { name: "HTTP 500, answer intact", sw: { http500: "on" }, badge: "成功", cause: null, message: /（网关应答 HTTP 500）$/, http: "HTTP 500" },
    { name: "HTTP 500, not JSON", sw: { envelope: "notjson", http500: "on" }, badge: "失败", cause: "not_json", message: /正文不是 JSON.*（网关应答 HTTP 500）$/, http: "HTTP 500" },
  ];

  test("every failure answer: the panel, the list and the overview name the same cause", { ...journal, timeout: 90_000 }, async () => {
    const texts = [];
    await withPage(browser.context, "13-failure-table", async (page) => {
      let paid = null;  // an order of this run, for the query
      for (const f of FAILURES) {
        if (f.route === "/query") {
          await page.goto(C + "/query");
          await fill(page, { merchantId: M, requestId: paid });
        } else {
          const id = await fillOrder(page, "BARCODE", { productDetails: "[]", authCode: "130000" });
          paid = paid ?? id;
        }
        const set = await page.request.post(settings.sandboxPages + "/switch", {
          form: { target: "answer", envelope: "none", status: "keep", ...f.sw },
          maxRedirects: 0,
        });
        assert.equal(set.status(), 303);
        const panel = await workbenchSubmit(page);
        texts.push({ case: f.name, badge: panel.badge, cause: panel.causeLabel, http: panel.http, message: panel.message });
        assert.equal(panel.badge, f.badge, `${f.name}: ${panel.message}`);
        assert.equal(panel.cause, f.cause, `${f.name}: ${panel.message}`);
        assert.match(panel.message, f.message, f.name);
        assert.equal(panel.http, f.http ?? null, f.name);
        // The list's row of that entry: the same verdict, the same words.
        const id = panel.journal.slice("/journal/".length);
        const list = await browser.context.newPage();
        await list.goto(C + "/journal/");
        const row = await list.locator(`#jr-rows tr[data-id="${id}"]`).evaluate((tr) => ({
          outcome: tr.dataset.outcome,
          label: tr.querySelector(".jr-outcome")?.textContent ?? null,
          http: tr.querySelector(".jr-http")?.textContent ?? null,
        }));
        await list.close();
        assert.deepEqual(row, { outcome: f.cause ?? "ok", label: panel.causeLabel, http: f.http ?? null }, f.name);
      }
    });
    fs.mkdirSync(settings.shotsDir, { recursive: true });
    fs.writeFileSync(path.join(settings.shotsDir, "13-failure-panels.json"), JSON.stringify(texts, null, 1));
    // The overview counts them under the same causes, not as "no answer".
    const overview = await (await fetch(C + "/journal/api/overview")).json();
    const order = overview.hour.operations.find((o) => o.route === "/order");
    assert.ok(order.not_json >= 2 && order.no_key >= 2 && order.unsigned >= 1 && order.bad_signature >= 1, JSON.stringify(order));
    assert.ok(order.http_not_200 >= 2, JSON.stringify(order));
    assert.equal(order.no_answer, 0, "every one of them was answered");
  });

  test("the journal reads on a 390 px phone", { ...journal, timeout: 30_000 }, async () => {
    await withPage(browser.context, "14-journal-phone", async (page, problems) => {
      await page.setViewportSize({ width: 390, height: 844 });
      await page.goto(C + "/journal/");
      const o = await overflow(page);
      assert.ok(o.width <= o.viewport, `the journal is ${o.width} px wide in ${o.viewport} px`);
      // One card per entry: its number, status, check and duration first,
      // all in sight.
      const card = await page.locator("#jr-rows tr").first().evaluate((tr) => {
        const at = (sel) => {
          const r = tr.querySelector(sel).getBoundingClientRect();
          return { top: Math.round(r.top), shown: r.width > 0 && r.height > 0 && r.left >= 0 && r.right <= innerWidth };
        };
        return {
          no: at(".jr-c-no"), status: at(".jr-c-status"), check: at(".jr-c-check"), ms: at(".jr-c-ms"), op: at(".jr-c-op"),
          link: tr.querySelector(".jr-c-no a").getBoundingClientRect().height,
        };
      });
      for (const k of ["no", "status", "check", "ms"]) {
        assert.ok(card[k].shown, `${k} in sight: ${JSON.stringify(card)}`);
        assert.ok(card[k].top < card.op.top, `${k} before the operation: ${JSON.stringify(card)}`);
      }
      assert.ok(card.link >= 44, `the entry's link is ${card.link} px high`);
      const targets = await page.locator(".crumbs a, #journal-list a.btn").evaluateAll((as) => as.map((a) => a.getBoundingClientRect().height));
      assert.ok(targets.every((h) => h >= 44), `touch targets: ${targets}`);
      // The chart's labels are text of the page, legible at any width.
      const phone = await page.locator(".jr-axis span").first().evaluate((e) => parseFloat(getComputedStyle(e).fontSize));
      await page.setViewportSize({ width: 1280, height: 900 });
      const desk = await page.locator(".jr-axis span").first().evaluate((e) => parseFloat(getComputedStyle(e).fontSize));
      assert.ok(phone >= 12 && desk <= 16, `axis labels ${phone} px on a phone, ${desk} px on a desktop`);
      assert.match(await page.locator(".jr-axis").innerText(), /峰值 \d+ 次\/分/);
      await page.setViewportSize({ width: 390, height: 844 });
      await shot(page, "14-journal-phone-list");
      await page.locator("#list-title").scrollIntoViewIfNeeded();
      await page.screenshot({ path: `${settings.shotsDir}/14-journal-phone-cards.png` });
      problems.assertNone("the journal at 390 px");
    });
  });
});
