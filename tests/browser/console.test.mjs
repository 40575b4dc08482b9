// End to end in a real browser: the console's pages, and whole operations
// against the sandbox gateway (card binding with its verification code, a
// cashier payment round trip with its notification, a scan-code order).
// Started by scripts/browser-test, which runs the programs and sets the
// QP_* variables read in lib.mjs.
import assert from "node:assert/strict";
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

// The rows of the dashboard table under the heading `title`, as objects
// keyed by the column headings.
async function dashboardTable(page, title) {
  await page.goto(settings.sandboxPages + "/");
  return page.evaluate((title) => {
    const h = [...document.querySelectorAll("h2")].find((e) => e.textContent.trim() === title);
    if (!h) throw new Error(`no "${title}" section on the dashboard`);
    let t = h.nextElementSibling;
    while (t && t.tagName !== "TABLE" && t.tagName !== "H2") t = t.nextElementSibling;
    if (!t || t.tagName !== "TABLE") return [];
    const [head, ...rows] = [...t.rows];
    const keys = [...head.cells].map((c) => c.textContent.trim());
    return rows.map((r) => Object.fromEntries([...r.cells].map((c, i) => [keys[i], c.textContent.trim()])));
  }, title);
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

// Skipped, with the reason, while no sandbox runs.
const gateway = { skip: settings.sandboxPages ? false : settings.skipReason };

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

      const row = (await dashboardTable(page, "Card bindings")).find((r) => r.bindCardId === bindCardId);
      assert.ok(row, `the dashboard lists binding ${bindCardId}`);
      const code = row["verification code"];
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

      const later = (await dashboardTable(page, "Card bindings")).find((r) => r.bindCardId === bindCardId);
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

      const payPrefix = settings.sandboxPages + "/pay/";
      const reply = await submitOrder(page);
      await page.waitForURL((u) => u.href.startsWith(payPrefix));
      assert.equal(reply, `{"type":"url","val":"${page.url()}"}`);
      const paymentOrderId = page.url().slice(payPrefix.length);

      // The sandbox's payment page shows what the console signed and sent.
      const facts = Object.fromEntries(
        await page.locator("table tr").evaluateAll((trs) =>
          trs.map((tr) => [tr.cells[0].textContent.trim(), tr.cells[1].textContent.trim()])),
      );
      assert.equal(facts.merchantId, M);
      assert.equal(facts.requestId, requestId);
      assert.equal(facts.amount, "12.34 CNY");
      assert.equal(facts.products, "Pen x2, Ink x1");
      assert.equal(facts.state, "INIT");

      const [callback] = await Promise.all([
        page.waitForResponse((r) => new URL(r.url()).origin === C && new URL(r.url()).pathname === "/callback"),
        page.getByRole("button", { name: /^Pay / }).click(),
      ]);
      await page.waitForLoadState("load");
      assert.equal(new URL(page.url()).origin + new URL(page.url()).pathname, C + "/callback");
      const expected = `商户号：${M}\n订单号：${requestId}`;
      assert.equal(await callback.text(), expected);
      assert.equal((await page.locator("body").innerText()).trim(), expected);

      // The notification goes out after the redirect; the console's answer
      // is what the dashboard records.
      const delivery = await eventually("the payment notification to be answered", 20_000, async () => {
        const d = (await dashboardTable(page, "Notifications")).find((r) => r.kind === "payment" && r.for === paymentOrderId);
        return d && d.state === "delivered" ? d : undefined;
      });
      assert.equal(delivery.notifyUrl, C + "/notify");
      assert.match(delivery.attempts, /^1\. .* HTTP 200 reply "SUCCESS" \(accepted\)$/, "the first attempt is accepted");
      const order = (await dashboardTable(page, "Orders")).find((r) => r.paymentOrderId === paymentOrderId);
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
      assert.equal(await page.locator("#order-link code").innerText(), val);
      assert.equal(await page.locator("#order-result-text").innerText(), reply.replace(/\n$/, ""));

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
