// The workbench's reading of the console's reports, without a browser: each
// report text the operations write, and what the panel makes of it.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const here = path.dirname(fileURLToPath(import.meta.url));
const source = fs.readFileSync(path.join(here, "../../src/velmora_onlinequickpay/static/js/workbench.js"), "utf8");

// Just enough of a page for the script to load: no forms.
const sandbox = {
  URLSearchParams,
  URL,
  document: { readyState: "complete", querySelectorAll: () => [], getElementById: () => null },
};
sandbox.window = sandbox;
vm.runInNewContext(source, sandbox);
const { interpret, nextSteps } = sandbox.QPWorkbench;

const answer = (o) => JSON.stringify({ hmac: "h", ...o });

test("reports read as outcomes", () => {
  const cases = [
    // [route, report, outcome, message (or a pattern)]
    ["/bindCard", `请求成功:SUCCESS\n绑卡状态:WAIT_CONFIRM\nresponse:${answer({ bindCardId: "BC1", status: "SUCCESS" })}`, "pending", /WAIT_CONFIRM/],
    ["/bindCardConfirm", `请求成功:SUCCESS\n绑卡状态:SUCCESS\nresponse:${answer({ status: "SUCCESS" })}`, "success", /SUCCESS/],
    ["/bindCardConfirm", `请求错误:FAILED\n绑卡状态:WAIT_CONFIRM\n错误信息:wrong verification code\nresponse:${answer({ status: "FAILED" })}`, "failed", "wrong verification code"],
    ["/unbindCard", `请求错误:\n解绑状态:\n错误信息:\nresponse:${answer({})}`, "failed", "网关状态 （空）"],
    ["/bindCardKaptcha", `请求成功:SUCCESS\nresponse:${answer({ status: "SUCCESS" })}`, "success", /SUCCESS/],
    ["/receiptPayment", `支付成功:SUCCESS\nresponse:${answer({ status: "SUCCESS" })}`, "success", /SUCCESS/],
    ["/receiptPayment", `支付错误:FAILED\n错误信息:wrong verification code\nresponse:${answer({})}`, "failed", "wrong verification code"],
    ["/bindCard", "", "failed", /没有收到网关应答/],
    ["/bindCard", "验签异常!", "failed", /验签失败/],
    ["/bindCard", "NO Data", "failed", /Encryptkey/],
    ["/bindCard", '{"status":"FAILED","errorMsg":"bad merchant"}', "failed", /未签名.*bad merchant/],
    ["/bindCard", "<html>502</html>", "failed", /未签名/],
    ["/order", '{"type":"url","val":"http://pay.test/p"}', "pending", /REDIRECT/],
    ["/order", `{"type":"code","val":"u"}成功返回内容\n${answer({ status: "SUCCESS", scanCode: "u" })}`, "pending", /待付款人支付/],
    ["/order", `返回JSAPI字符串内容\n{"a":1}`, "pending", /JSAPI/],
    ["/order", `成功返回内容\n${answer({ status: "SUCCESS", requestId: "R1" })}`, "success", /SUCCESS/],
    ["/order", `返回协议支付内容\n${answer({ status: "SUCCESS", needKaptcha: "true" })}`, "pending", /验证码/],
    ["/order", "失败:FAILED", "failed", /FAILED/],
    ["/order", "失败:", "failed", /（空）/],
    ["/order", "", "failed", /没有收到网关应答/],
    ["/query", `订单状态成功\n${answer({ status: "SUCCESS" })}`, "success", /SUCCESS/],
    ["/query", `订单状态异常\n${answer({ status: "INIT" })}`, "pending", /INIT/],
    ["/query", `订单状态异常\n${answer({ status: "FAILED", errorMsg: "order not found" })}`, "failed", "order not found"],
    ["/query", "", "failed", /验签失败/],
    ["/refund", `退款提交成功\n${answer({ status: "SUCCESS" })}`, "success", /SUCCESS/],
    ["/refund", `退款提交异常\n${answer({ status: "INIT" })}`, "pending", /INIT/],
    ["/refund", `退款提交异常\n${answer({ status: "FAILED", errorMsg: "amount too large" })}`, "failed", "amount too large"],
    ["/refund", "退款异常\n", "failed", /没有收到网关应答/],
    ["/refund", `退款异常\n{"status":"FAILED","errorMsg":"x"}`, "failed", /未签名/],
    ["/refundQuery", `退款成功\n${answer({ status: "SUCCESS" })}`, "success", /SUCCESS/],
    ["/refundQuery", `退款待处理\n${answer({ status: "INIT" })}`, "pending", /INIT/],
    ["/refundQuery", `退款异常\n${answer({ status: "FAILED", errorMsg: "refund not found" })}`, "failed", "refund not found"],
    ["/refundQuery", "退款查询异常\n", "failed", /没有收到网关应答/],
    ["/post", '请求响应内容：{"data":"x"}', "success", /应答正文/],
    ["/post", "", "failed", /resperr/],
  ];
  for (const [route, text, outcome, message] of cases) {
    const r = interpret(route, text);
    const what = `${route} ${JSON.stringify(text)}`;
    assert.equal(r.outcome, outcome, what);
    if (typeof message === "string") assert.equal(r.message, message, what);
    else assert.match(r.message, message, what);
  }
  // The answer's fields come from the JSON after the report's labels.
  const bound = interpret("/bindCard", `请求成功:SUCCESS\n绑卡状态:WAIT_CONFIRM\nresponse:${answer({ bindCardId: "BC1" })}`);
  assert.equal(bound.answer.bindCardId, "BC1");
  assert.equal(interpret("/query", `订单状态成功\n${answer({ requestId: "R1" })}`).answer.requestId, "R1");
});

test("next steps carry the ids into the next forms", () => {
  // Plain arrays of this realm: the script's come from its own context.
  const links = (route, sent, text) =>
    JSON.parse(JSON.stringify(nextSteps(route, sent, interpret(route, text)))).map(([label, href]) => [
      label,
      decodeURIComponent(href),
    ]);
  const sent = { merchantId: "M1", merchantUserId: "U1" };
  assert.deepEqual(links("/bindCard", sent, `请求成功:SUCCESS\n绑卡状态:WAIT_CONFIRM\nresponse:${answer({ bindCardId: "BC1" })}`), [
    ["获取验证码", "/bindCardKaptcha?merchantId=M1&merchantUserId=U1&bindCardId=BC1"],
    ["确认绑卡", "/bindCardConfirm?merchantId=M1&merchantUserId=U1&bindCardId=BC1"],
  ]);
  const order = { merchantId: "M1", requestId: "R1", orderAmount: "12.34" };
  assert.deepEqual(links("/order", order, `返回协议支付内容\n${answer({ status: "SUCCESS", needKaptcha: "true", paymentOrderId: "PO1" })}`), [
    ["确认收款", "/receiptPayment?merchantId=M1&requestId=R1&paymentOrderId=PO1"],
    ["查询订单", "/query?merchantId=M1&requestId=R1"],
    ["退款", "/refund?merchantId=M1&orderId=R1&amount=12.34"],
  ]);
  assert.deepEqual(links("/refund", { merchantId: "M1", requestId: "F1", orderId: "R1" }, `退款提交异常\n${answer({ status: "INIT" })}`), [
    ["查询退款", "/refundQuery?merchantId=M1&requestId=F1&orderId=R1"],
  ]);
  // A failure offers no next step.
  assert.deepEqual(links("/order", order, "失败:FAILED"), []);
});

test("the journal's verdict corrects the panel: the causes no sandbox switch makes", () => {
  const { withEntry, amountProblem } = sandbox.QPWorkbench;
  const outcome = (code, label, step, error, http = 200) => ({ code, label, failed: code !== "ok", step, error, http_status: http });
  const cases = [
    // [route, report, the entry's outcome, message]
    ["/order", "", outcome("no_answer", "网关无应答", "transport", "dial tcp 127.0.0.1:9: connection refused", 0),
      "没有收到网关的 HTTP 应答：dial tcp 127.0.0.1:9: connection refused"],
    ["/bindCard", "", outcome("unwrap", "应答密钥解不开", "unwrap", "crypto/rsa: decryption error"),
      "网关有应答，但 Encryptkey 无法用本方私钥解开：crypto/rsa: decryption error"],
    ["/query", "", outcome("decrypt", "应答无法解密", "decrypt", "crypto/cipher: input not full blocks", 502),
      "网关有应答，但 data 无法用解开的密钥解密：crypto/cipher: input not full blocks（网关应答 HTTP 502）"],
    ["/refund", "退款异常\n", outcome("local", "发送前失败", "hmac", "open key store: no such file"),
      "请求在发送前就失败了（hmac 步骤）：open key store: no such file"],
    // The gateway's own reason stays the message of its FAILED.
    ["/bindCardQuery", `请求错误:FAILED\n绑卡状态:\n错误信息:binding not found\nresponse:${answer({ status: "FAILED", errorMsg: "binding not found" })}`,
      outcome("gateway_failed", "网关返回 FAILED", "", ""), "binding not found"],
    ["/order", "失败:FAILED", outcome("gateway_failed", "网关返回 FAILED", "", ""), "order not found",
      { answer: answer({ status: "FAILED", errorMsg: "order not found" }) }],
  ];
  for (const [route, text, o, message, extra] of cases) {
    const r = withEntry(interpret(route, text), { outcome: o, answer: "", answer_headers: [], ...extra });
    assert.equal(r.outcome, "failed", route);
    assert.equal(r.cause.code, o.code);
    assert.equal(r.message, message, `${route} ${o.code}`);
  }
  // No entry (the journal is off): the report's own reading stays.
  assert.equal(withEntry(interpret("/bindCard", "验签异常!"), null).message, interpret("/bindCard", "验签异常!").message);

  const amounts = [
    ["12.34", ""], ["12", ""], ["0.5", ""], ["9999999999.99", ""],
    ["abc", /不是金额/], ["-5", /负数/], ["1.234", /两位小数/], ["0", /大于 0/], ["0.00", /大于 0/],
    ["１２", /全角/], ["1234567890123456789012345", /过大/], [" 1.00", /空格/], ["1e3", /不是金额/],
  ];
  for (const [v, want] of amounts) {
    if (want === "") assert.equal(amountProblem(v), "", v);
    else assert.match(amountProblem(v), want, v);
  }
});
