// The ten signed operations end to end: the browser posts to the console
// server, the console talks HTTPS to a fake gateway, and the test checks what
// reached the gateway and what came back to the browser and the console.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "gomod/App.hpp"
#include "support/console_capture.hpp"
#include "support/console_routes.hpp"
#include "support/fakegateway.hpp"
#include "utils/RSAEncryptCert.hpp"
#include "web/settings.hpp"

namespace {

using testsupport::ConsoleBench;
using testsupport::ConsoleCapture;
using testsupport::ConsoleScope;
using testsupport::GatewayReply;
using testsupport::GatewayRequest;
using testsupport::HttpRequest;
using testsupport::kFormType;
using testsupport::RawResponse;

// Compared whole and case-sensitively in ExpectEnvelope, so a change of version or suffix in the
// media type the console sends fails RequestEnvelope and FormRules, while the other tests here do
// not look at it.
constexpr const char* kMedia = "application/vnd.tarvik-v3.0+json";

// The tests reach the gateway, the keys and the console through this reference. Some of them
// rename key files, change the environment or move the working directory of the whole process, so
// these tests must not run in parallel threads of one process.
ConsoleBench& Bench() { return ConsoleBench::Get(testsupport::DefaultConsoleRoutes); }

// "{R}" in an expected text stands for the answer as the gateway sealed it.
std::string WithAnswer(std::string text, const std::string& answer) {
  // The search resumes behind the text just put in, so an answer that itself contains the marker
  // is not expanded again and the loop ends. The 3 is the length of the marker: "退款成功\n{R}" keeps
  // its first line and has its last three characters replaced. A text without the marker comes
  // back unchanged.
  for (std::size_t at = text.find("{R}"); at != std::string::npos;
       at = text.find("{R}", at + answer.size())) {
    text.replace(at, 3, answer);
  }
  return text;
}

// Serves the expected console lines as the overload above serves the reply body. Patterns with a
// trailing "*" pass through untouched, because they hold no marker, and are left for LinesMismatch
// to interpret.
std::vector<std::string> WithAnswer(std::vector<std::string> lines, const std::string& answer) {
  for (auto& l : lines) l = WithAnswer(l, answer);
  return lines;
}

// Shared ground of the tests below. A test sets the gateway's answer, sends one browser request
// through Run or RunForm, then compares three things: the reply, the console lines, and the
// request as the gateway opened it (OnlyRequest). The answer has to be set before the request goes
// out, and the gateway's record can be read only after the reply is back.
class ConsoleTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the scope opens before the test body and
  // closes after it, also when an ASSERT leaves the body early.
  ConsoleTest() : scope_(Bench()) {}

  testsupport::FakeGateway& Gateway() { return Bench().Gateway(); }

  // The reply and the console lines that the request made.
  struct Outcome {
    // Returned together because many faults show up in just one of the two: a failed signature
    // check, for instance, may leave the browser nothing while the console gets a "verr:" line.
    RawResponse reply;
    std::vector<std::string> console;
  };
  // The capture starts before the request is sent and is finished after the reply has come, so the
  // lines in between belong to this request. Two calls must not overlap, or their lines would mix.
  // Pass head as true for a HEAD request, whose reply carries no body even if its headers announce
  // one.
  Outcome Run(const std::string& request, bool head = false) {
    ConsoleCapture cap;
    RawResponse r = Bench().Send(request, head);
    return {r, cap.Finish()};
  }
  // Covers the usual case, a POST with a url-encoded body. The form must already be escaped, as it
  // is sent as given; a test that needs another method, a URL query or another content type builds
  // its request and calls Run.
  Outcome RunForm(const std::string& route, const std::string& form) {
    return Run(HttpRequest("POST", route, form, kFormType));
  }

  // The one request the gateway saw since the scope began.
  GatewayRequest OnlyRequest() {
    // Tests that send several requests must call Gateway().Forget() between them, or the count is
    // above one and the check fails. The count uses EXPECT because ASSERT cannot leave a function
    // that returns a value; with nothing seen, a default request is returned instead of reading
    // the back of an empty list, and the caller's own checks then fail too.
    auto seen = Gateway().Seen();
    EXPECT_EQ(seen.size(), 1u);
    return seen.empty() ? GatewayRequest{} : seen.back();
  }

  // Changing the password through the scope takes effect with the next request, while setting the
  // environment variable alone does not; SettingsAreReadWhenTheTableIsBuilt shows both. It stays a
  // member so that it lives as long as the test body.
  ConsoleScope scope_;
};

// ---- What the browser and the console get, per operation ----

struct Row {
  // Becomes the second half of the test's name, so it may hold letters, digits and underscores and
  // must not occur twice within one operation, shared fault rows included.
  const char* name;
  // Given to the gateway before the browser's request is sent; it decides both the text of the
  // answer and how it is sealed, signed or spoiled.
  GatewayReply reply;
  std::string browser;               // exact reply body; "{R}": the answer text
  std::vector<std::string> console;  // exact lines; a trailing "*" matches any rest
};

// One browser route with a single form that serves all its rows. Just the gateway's reply varies
// from row to row, so a difference in the outcome comes from the answer and not from the request.
struct OpTable {
  const char* op;
  const char* route;
  const char* form;
  // ReportCase keeps pointers to these elements, so the list must not grow, shrink or move once
  // the cases have been collected.
  std::vector<Row> rows;
};

// The reply is taken by value, so the caller's object keeps its status. The "status500" rows use
// it to pin that the gateway's HTTP status plays no part in the report: a signed SUCCESS sent with
// 500 gives the same text as one sent with the ordinary status.
GatewayReply WithStatus(GatewayReply r, int status) {
  r.status = status;
  return r;
}

// Changes the spelling of the header that carries the answer's key. The order query's rows send it
// as "ENCRYPTKEY" and as "encryptkey" and expect the normal success report, so the console has to
// look the header up without regard to case.
GatewayReply WithKeyHeader(GatewayReply r, const char* name) {
  r.key_header = name;
  return r;
}

// A body that is no sealed envelope at all, as a proxy in front of a gateway might send. Opening
// it fails, so its text must appear neither in the reply nor on the console.
const char* kNotJson = "<html><body>502 Bad Gateway</body></html>";

// The envelope faults every operation meets; the operation's replies to an
// unsigned answer ("{R}": the answer text) and to a failed check shape what
// the browser gets. The order has no unsigned or badly signed rows here.
std::vector<Row> EnvelopeFaults(const std::string& answer, const std::string& unsignedReply,
                                const std::string& badSignature, bool signedFaults = true) {
  // Fills the marker while the table is built, for rows where the report shows something other
  // than the gateway's answer. With the refund's "退款异常\n{R}", the text "NO Data" gives "退款异常\nNO
  // Data" and an empty text leaves "退款异常\n". A reply without the marker stays as it is, whatever
  // text is passed.
  auto with = [&](const std::string& text) {
    std::string out = unsignedReply;
    if (std::size_t at = out.find("{R}"); at != std::string::npos) out.replace(at, 3, text);
    return out;
  };
  std::vector<Row> rows;
  // The order passes false because its own table covers these two faults as R1unsigned and
  // R2badSignature, with answers that would otherwise steer its decision tree.
  if (signedFaults) {
    // Here the marker is kept, since the console passes the answer's real text on; Report fills it
    // in once the gateway has told what it sealed.
    rows.push_back({"unsigned", GatewayReply::Unsigned(answer), unsignedReply, {"response: {R}"}});
    // After a failed check the console prints the failure alone, with no "response:" line, so the
    // unverified text does not reach the console.
    rows.push_back({"badSignature", GatewayReply::BadSignature(answer), badSignature, {"verr: *"}});
  }
  // An empty key is a case of its own and not a failure to open: the fixed text "NO Data" takes
  // the place of the answer, and no "rperr:" line comes before it.
  rows.push_back(
      {"emptyKey", GatewayReply::EmptyKey(answer), with("NO Data"), {"response: NO Data"}});
  // Without the key header the answer cannot be opened. The console says why on an "rperr:" line,
  // then goes on as if an empty unsigned answer had come, hence a "response:" line with nothing
  // behind the colon and its blank.
  rows.push_back({"missingKey", GatewayReply::NoKey(answer), with(""), {"rperr: *", "response: "}});
  rows.push_back(
      {"notJson", GatewayReply::NotJson(kNotJson), with(""), {"rperr: *", "response: "}});
  return rows;
}

// Both lists are copies, so the tables' shared pieces are not changed. The operation's own rows
// keep their place in front, and since the result feeds one set of test names, a name in one list
// must not appear in the other.
std::vector<Row> Concat(std::vector<Row> own, std::vector<Row> more) {
  own.insert(own.end(), more.begin(), more.end());
  return own;
}

// The browser's text and the console's line differ in small ways that are checked exactly: the
// browser reads "请求成功:SUCCESS", the console "请求成功: SUCCESS" with a blank. The six card and
// payment-confirmation operations share one shape of report; the order, the two queries and the
// refund have their own wording.
std::vector<OpTable> Tables() {
  // Used for a plain success, for the HTTP 500 row and as the text inside the shared fault rows,
  // so a fault row that wrongly showed a success would be noticed by its wording.
  const std::string bindOk =
      R"({"merchantId":"M100","bindCardId":"BC1","bindStatus":"BOUND","status":"SUCCESS"})";
  const std::string queryOk =
      R"({"merchantId":"M100","requestId":"RQ1","orderAmount":"250","status":"SUCCESS"})";
  const std::string refundOk =
      R"({"merchantId":"M100","requestId":"RF1","amount":"1.00","status":"SUCCESS"})";
  // Statuses match by exact text. "success" and "SUCCESS " with a blank are reported as errors,
  // and a missing or numeric status reads as empty. For the order, a redirect with a jsString
  // reports that string and not the URL. On SUCCESS the parts found follow each other without a
  // separator: scanCode, appParams, jsString, then the closing text, which is "返回协议支付内容" when
  // needKaptcha holds text, even "0" or "false", and "成功返回内容" otherwise.
  return {
      {"BindCardRequest", "/bindCard",
       "merchantId=M100&merchantUserId=U7&phoneNumber=1390022&bankCardNumber=6200111&name=Ann&"
       "idCardNum=1101&"
       "validTerm=1230&bankCardCvv=123",
       Concat(
           {
               {"success",
                GatewayReply::Signed(bindOk),
                "请求成功:SUCCESS\n绑卡状态:BOUND\nresponse:{R}",
                {"请求成功: SUCCESS"}},
               {"otherStatus",
                GatewayReply::Signed(
                    R"({"bindStatus":"UNBOUND","status":"FAIL","errorMsg":"卡号%s有误 100%"})"),
                "请求错误:FAIL\n绑卡状态:UNBOUND\n错误信息:卡号%s有误 100%\nresponse:{R}",
                {"请求错误: FAIL"}},
               {"lowerCaseSuccess",
                GatewayReply::Signed(R"({"bindStatus":"BOUND","status":"success"})"),
                "请求错误:success\n绑卡状态:BOUND\n错误信息:\nresponse:{R}",
                {"请求错误: success"}},
               {"successWithBlank",
                GatewayReply::Signed(R"({"status":"SUCCESS "})"),
                "请求错误:SUCCESS \n绑卡状态:\n错误信息:\nresponse:{R}",
                {"请求错误: SUCCESS "}},
               {"emptyStatus",
                GatewayReply::Signed(R"({"bindStatus":"BOUND"})"),
                "请求错误:\n绑卡状态:BOUND\n错误信息:\nresponse:{R}",
                {"请求错误: "}},
               {"numberStatus",
                GatewayReply::Signed(R"({"bindStatus":"BOUND","status":1})"),
                "请求错误:\n绑卡状态:BOUND\n错误信息:\nresponse:{R}",
                {"请求错误: "}},
               {"unsignedMarkup",
                GatewayReply::Unsigned("<script>alert(1)</script>"),
                "<script>alert(1)</script>",
                {"response: <script>alert(1)</script>"}},
               {"status500",
                WithStatus(GatewayReply::Signed(bindOk), 500),
                "请求成功:SUCCESS\n绑卡状态:BOUND\nresponse:{R}",
                {"请求成功: SUCCESS"}},
           },
           EnvelopeFaults(bindOk, "{R}", "验签异常!"))},
      {"BindCardKaptchaRequest", "/bindCardKaptcha", "merchantId=M100&bindCardId=BC1",
       Concat(
           {
               {"success",
                GatewayReply::Signed(
                    R"({"merchantId":"M100","bindCardId":"BC1","status":"SUCCESS"})"),
                "请求成功:SUCCESS\nresponse:{R}",
                {"请求成功: SUCCESS"}},
               {"otherStatus",
                GatewayReply::Signed(R"({"status":"FAILED","errorMsg":"已发送"})"),
                "请求错误:FAILED\n错误信息:已发送\nresponse:{R}",
                {"请求错误: FAILED"}},
               {"emptyStatus",
                GatewayReply::Signed(R"({"bindCardId":"BC1"})"),
                "请求错误:\n错误信息:\nresponse:{R}",
                {"请求错误: "}},
               {"status500",
                WithStatus(GatewayReply::Signed(R"({"status":"SUCCESS"})"), 500),
                "请求成功:SUCCESS\nresponse:{R}",
                {"请求成功: SUCCESS"}},
           },
           EnvelopeFaults(R"({"status":"SUCCESS"})", "{R}", "验签异常!"))},
      {"BindCardConfirmRequest", "/bindCardConfirm",
       "merchantId=M100&merchantUserId=U7&bindCardId=BC1&kaptchaCode=123456",
       Concat(
           {
               {"success",
                GatewayReply::Signed(
                    R"({"bindCardId":"BC1","bindStatus":"BOUND","status":"SUCCESS"})"),
                "请求成功:SUCCESS\n绑卡状态:BOUND\nresponse:{R}",
                {"请求成功: SUCCESS"}},
               {"successWithoutBindStatus",
                GatewayReply::Signed(R"({"status":"SUCCESS"})"),
                "请求成功:SUCCESS\n绑卡状态:\nresponse:{R}",
                {"请求成功: SUCCESS"}},
               {"otherStatus",
                GatewayReply::Signed(
                    R"({"bindStatus":"FAILED","status":"FAIL","errorMsg":"验证码错误"})"),
                "请求错误:FAIL\n绑卡状态:FAILED\n错误信息:验证码错误\nresponse:{R}",
                {"请求错误: FAIL"}},
               {"emptyStatus",
                GatewayReply::Signed("{}"),
                "请求错误:\n绑卡状态:\n错误信息:\nresponse:{R}",
                {"请求错误: "}},
               {"status500",
                WithStatus(GatewayReply::Signed(R"({"bindStatus":"BOUND","status":"SUCCESS"})"),
                           500),
                "请求成功:SUCCESS\n绑卡状态:BOUND\nresponse:{R}",
                {"请求成功: SUCCESS"}},
           },
           EnvelopeFaults(R"({"status":"SUCCESS"})", "{R}", "验签异常!"))},
      {"BindCardQueryRequest", "/bindCardQuery", "merchantId=M100&merchantUserId=U7&bindCardId=BC1",
       Concat(
           {
               {"success",
                GatewayReply::Signed(bindOk),
                "请求成功:SUCCESS\n绑卡状态:BOUND\nresponse:{R}",
                {"请求成功: SUCCESS"}},
               {"otherStatus",
                GatewayReply::Signed(
                    R"({"bindStatus":"NONE","status":"FAIL","errorMsg":"无记录"})"),
                "请求错误:FAIL\n绑卡状态:NONE\n错误信息:无记录\nresponse:{R}",
                {"请求错误: FAIL"}},
               {"emptyStatus",
                GatewayReply::Signed(R"({"errorMsg":"x"})"),
                "请求错误:\n绑卡状态:\n错误信息:x\nresponse:{R}",
                {"请求错误: "}},
               {"status500",
                WithStatus(GatewayReply::Signed(bindOk), 500),
                "请求成功:SUCCESS\n绑卡状态:BOUND\nresponse:{R}",
                {"请求成功: SUCCESS"}},
           },
           EnvelopeFaults(bindOk, "{R}", "验签异常!"))},
      {"UnbindCardRequest", "/unbindCard", "merchantId=M100&merchantUserId=U7&bindCardId=BC1",
       Concat(
           {
               {"success",
                GatewayReply::Signed(R"({"bindStatus":"UNBOUND","status":"SUCCESS"})"),
                "请求成功:SUCCESS\n解绑状态:UNBOUND\nresponse:{R}",
                {"请求成功: SUCCESS"}},
               {"otherStatus",
                GatewayReply::Signed(
                    R"({"bindStatus":"BOUND","status":"FAIL","errorMsg":"处理中"})"),
                "请求错误:FAIL\n解绑状态:BOUND\n错误信息:处理中\nresponse:{R}",
                {"请求错误: FAIL"}},
               {"emptyStatus",
                GatewayReply::Signed(R"({"bindStatus":"BOUND"})"),
                "请求错误:\n解绑状态:BOUND\n错误信息:\nresponse:{R}",
                {"请求错误: "}},
               {"status500",
                WithStatus(GatewayReply::Signed(R"({"bindStatus":"UNBOUND","status":"SUCCESS"})"),
                           500),
                "请求成功:SUCCESS\n解绑状态:UNBOUND\nresponse:{R}",
                {"请求成功: SUCCESS"}},
           },
           EnvelopeFaults(R"({"status":"SUCCESS"})", "{R}", "验签异常!"))},
      {"ReceiptPaymentRequest", "/receiptPayment",
       "merchantId=M100&requestId=RQ9&paymentOrderId=PO1&kaptchaCode=654321",
       Concat(
           {
               {"success",
                GatewayReply::Signed(
                    R"({"requestId":"RQ9","paymentOrderId":"PO1","status":"SUCCESS"})"),
                "支付成功:SUCCESS\nresponse:{R}",
                {"支付成功: SUCCESS"}},
               {"otherStatus",
                GatewayReply::Signed(R"({"status":"FAIL","errorMsg":"余额不足"})"),
                "支付错误:FAIL\n错误信息:余额不足\nresponse:{R}",
                {"支付错误: FAIL"}},
               {"emptyStatus",
                GatewayReply::Signed(R"({"requestId":"RQ9"})"),
                "支付错误:\n错误信息:\nresponse:{R}",
                {"支付错误: "}},
               {"status500",
                WithStatus(GatewayReply::Signed(R"({"status":"SUCCESS"})"), 500),
                "支付成功:SUCCESS\nresponse:{R}",
                {"支付成功: SUCCESS"}},
           },
           EnvelopeFaults(R"({"status":"SUCCESS"})", "{R}", "验签异常!"))},
      // The order's decision tree R1 to R6.
      {"OrderRequest", "/order",
       "merchantId=M100&orderAmount=250&requestId=RQ7&productDetails=%5B%5D",
       Concat(
           {
               {"R1unsigned",
                GatewayReply::Unsigned(
                    R"({"status":"SUCCESS","redirectUrl":"https://pay.example/r"})"),
                "{R}",
                {"response: {R}"}},
               {"R2badSignature",
                GatewayReply::BadSignature(R"({"status":"SUCCESS","scanCode":"QR1"})"),
                "验签异常!",
                {"verr: *"}},
               {"R3redirectWithJsString",
                GatewayReply::Signed(
                    R"({"status":"REDIRECT","redirectUrl":"https://pay.example/r","jsString":"JS%1"})"),
                "返回JSAPI字符串内容\nJS%1",
                {}},
               {"R4redirectUrl",
                GatewayReply::Signed(
                    R"({"status":"REDIRECT","redirectUrl":"https://pay.example/r?a=%20b"})"),
                R"({"type":"url","val":"https://pay.example/r?a=%20b"})",
                {}},
               {"R4redirectUrlWithQuote",
                GatewayReply::Signed(R"({"status":"REDIRECT","redirectUrl":"x\"y"})"),
                R"({"type":"url","val":"x"y"})",
                {}},
               {"R4redirectEmpty",
                GatewayReply::Signed(R"({"status":"REDIRECT","scanCode":"QR1"})"),
                R"({"type":"url","val":""})",
                {}},
               {"R5plain",
                GatewayReply::Signed(R"({"status":"SUCCESS","paymentOrderId":"PO1"})"),
                "成功返回内容\n{R}",
                {}},
               {"R5aScanCode",
                GatewayReply::Signed(R"({"status":"SUCCESS","scanCode":"weixin://q?a=1"})"),
                R"({"type":"code","val":"weixin://q?a=1"})"
                "成功返回内容\n{R}",
                {}},
               {"R5aR5bCodeAndApp",
                GatewayReply::Signed(
                    R"({"status":"SUCCESS","scanCode":"QR1","appParams":"a=1&b=2"})"),
                R"({"type":"code","val":"QR1"})"
                "返回APP字符串内容\na=1&b=2成功返回内容\n{R}",
                {}},
               {"R5cJsString",
                GatewayReply::Signed(R"J({"status":"SUCCESS","jsString":"wx.pay()"})J"),
                "返回JSAPI字符串内容\nwx.pay()成功返回内容\n{R}",
                {}},
               {"R5dNeedKaptchaZero",
                GatewayReply::Signed(R"({"status":"SUCCESS","needKaptcha":"0"})"),
                "返回协议支付内容\n{R}",
                {"返回协议支付内容: {R}"}},
               {"R5abcdAll",
                GatewayReply::Signed(
                    R"({"status":"SUCCESS","scanCode":"QR1","appParams":"APP1","jsString":"JS1","needKaptcha":"false"})"),
                R"({"type":"code","val":"QR1"})"
                "返回APP字符串内容\nAPP1返回JSAPI字符串内容\nJS1返回协议支付内容\n{R}",
                {"返回协议支付内容: {R}"}},
               {"R6fail",
                GatewayReply::Signed(R"({"status":"FAIL","errorMsg":"x"})"),
                "失败:FAIL",
                {"失败: FAIL"}},
               {"R6init",
                GatewayReply::Signed(R"({"status":"INIT"})"),
                "失败:INIT",
                {"失败: INIT"}},
               {"R6lowerCase",
                GatewayReply::Signed(R"({"status":"success","scanCode":"QR1"})"),
                "失败:success",
                {"失败: success"}},
               {"R6redirectMixedCase",
                GatewayReply::Signed(R"({"status":"Redirect","redirectUrl":"u"})"),
                "失败:Redirect",
                {"失败: Redirect"}},
               {"R6emptyStatus",
                GatewayReply::Signed(R"({"redirectUrl":"u"})"),
                "失败:",
                {"失败: "}},
               {"status500",
                WithStatus(GatewayReply::Signed(R"({"status":"SUCCESS","scanCode":"QR1"})"), 500),
                R"({"type":"code","val":"QR1"})"
                "成功返回内容\n{R}",
                {}},
           },
           EnvelopeFaults(R"({"status":"SUCCESS"})", "{R}", "", /*signedFaults=*/false))},
      {"QueryRequest", "/query", "merchantId=M100&requestId=RQ1",
       Concat(
           {
               {"success", GatewayReply::Signed(queryOk), "订单状态成功\n{R}", {}},
               {"init",
                GatewayReply::Signed(R"({"requestId":"RQ1","status":"INIT"})"),
                "订单状态异常\n{R}",
                {}},
               {"fail",
                GatewayReply::Signed(R"({"requestId":"RQ1","status":"FAIL"})"),
                "订单状态异常\n{R}",
                {}},
               {"lowerCase",
                GatewayReply::Signed(R"({"status":"success"})"),
                "订单状态异常\n{R}",
                {}},
               {"emptyStatus",
                GatewayReply::Signed(R"({"requestId":"RQ1"})"),
                "订单状态异常\n{R}",
                {}},
               {"status500",
                WithStatus(GatewayReply::Signed(queryOk), 500),
                "订单状态成功\n{R}",
                {}},
               {"keyHeaderUpperCase",
                WithKeyHeader(GatewayReply::Signed(queryOk), "ENCRYPTKEY"),
                "订单状态成功\n{R}",
                {}},
               {"keyHeaderLowerCase",
                WithKeyHeader(GatewayReply::Signed(queryOk), "encryptkey"),
                "订单状态成功\n{R}",
                {}},
           },
           EnvelopeFaults(queryOk, "", ""))},
      {"RefundRequest", "/refund",
       "merchantId=M100&requestId=RF1&amount=1.00&orderId=RQ1&notifyUrl=http%3A%2F%2Fm.example%2Fn&"
       "remark=r",
       Concat(
           {
               {"success", GatewayReply::Signed(refundOk), "退款提交成功\n{R}", {"提交成功: {R}"}},
               {"otherStatus",
                GatewayReply::Signed(R"({"requestId":"RF1","status":"FAIL"})"),
                "退款提交异常\n{R}",
                {"提交异常: {R}"}},
               {"emptyStatus",
                GatewayReply::Signed(R"({"requestId":"RF1"})"),
                "退款提交异常\n{R}",
                {"提交异常: {R}"}},
               {"status500",
                WithStatus(GatewayReply::Signed(refundOk), 500),
                "退款提交成功\n{R}",
                {"提交成功: {R}"}},
           },
           EnvelopeFaults(refundOk, "退款异常\n{R}", ""))},
      {"RefundQueryRequest", "/refundQuery", "merchantId=M100&requestId=RF1",
       Concat(
           {
               {"success", GatewayReply::Signed(refundOk), "退款成功\n{R}", {}},
               {"init",
                GatewayReply::Signed(R"({"requestId":"RF1","status":"INIT"})"),
                "退款待处理\n{R}",
                {}},
               {"failed",
                GatewayReply::Signed(R"({"requestId":"RF1","status":"FAILED"})"),
                "退款异常\n{R}",
                {}},
               {"emptyStatus", GatewayReply::Signed(R"({"requestId":"RF1"})"), "退款异常\n{R}", {}},
               {"status500", WithStatus(GatewayReply::Signed(refundOk), 500), "退款成功\n{R}", {}},
           },
           EnvelopeFaults(refundOk, "退款查询异常\n{R}", ""))},
  };
}

// Holds pointers so that the parameter is cheap to copy for GoogleTest; both must point into the
// tables kept by AllTables, which outlive the tests.
struct ReportCase {
  const OpTable* table;
  const Row* row;
};

// Built on first use and kept until the program ends. Calling Tables() directly in ReportCases
// would leave the cases pointing into a temporary that is gone before the first test runs. Being
// local to the function, it is also ready when the suite below is instantiated during static
// initialisation.
const std::vector<OpTable>& AllTables() {
  static const std::vector<OpTable> tables = Tables();
  return tables;
}

std::vector<ReportCase> ReportCases() {
  std::vector<ReportCase> out;
  // Both loops bind by reference on purpose: with copies, the stored addresses would belong to
  // loop variables that end with each turn.
  for (const auto& t : AllTables()) {
    for (const auto& r : t.rows) out.push_back({&t, &r});
  }
  return out;
}

// GoogleTest finds this through the argument's namespace, so it must stay beside ReportCase. A
// failure then names its row, as in "OrderRequest/R6fail", instead of dumping the bytes of two
// pointers.
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.table->op << "/" << c.row->name; }

class Report : public ConsoleTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(Report, BrowserAndConsole) {
  const OpTable& t = *GetParam().table;
  const Row& row = *GetParam().row;
  // Must come before the form is sent, since the gateway answers while RunForm is still waiting
  // for the reply.
  Gateway().Answer(row.reply);
  auto [r, lines] = RunForm(t.route, t.form);

  // The gateway's record supplies g.answer, the text as it was sealed, a signed answer's hmac
  // included. That hmac is made by the gateway, so the expected texts cannot be completed before
  // the exchange is over.
  GatewayRequest g = OnlyRequest();
  // The browser gets 200 in these rows whatever went wrong behind the console: a failure is told
  // in the text, not in the status. ASSERT stops here because the body checks would say little
  // after a wrong status.
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body, WithAnswer(row.browser, g.answer));
  // Several rows expect no body, such as a failed signature check on the order query; the content
  // type is checked just where there is text for it to describe.
  if (!r.body.empty()) {
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  // LinesMismatch gives back an empty string on a match and otherwise a description, which becomes
  // the failure message. Order and number of the lines count, so an extra line fails the row as
  // well.
  std::string diff = testsupport::LinesMismatch(lines, WithAnswer(row.console, g.answer));
  EXPECT_TRUE(diff.empty()) << diff;
}

// The lambda joins operation and row, giving names like
// "Operations/Report.BrowserAndConsole/OrderRequest_R6fail". GoogleTest rejects names that repeat
// or hold other characters than letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Operations, Report, ::testing::ValuesIn(ReportCases()),
                         [](const ::testing::TestParamInfo<ReportCase>& param_info) {
                           std::string name = param_info.param.table->op;
                           name += "_";
                           name += param_info.param.row->name;
                           return name;
                         });

// ---- What reaches the gateway ----

struct Wire {
  // Describes the outgoing half of an operation twice over: once with a filled form and once with
  // an empty one, so both tests of RequestEnvelope run from the same entry.
  const char* op;
  const char* route;
  // The gateway's path, which differs from the browser's route in the field above: the browser
  // posts to "/bindCard" and the console to "/cashier/bindcard/submit".
  const char* path;
  const char* form;
  // It stops just behind the opening quote of the hmac's value, because the signature is known
  // only once the request has been opened; ExpectSignedRecord adds the value and the closing
  // characters.
  const char* record;       // the record JSON up to the hmac's value
  const char* merchantId;   // "Merchantid" header
  const char* requestId;    // "Requestid" header
  const char* emptyRecord;  // what an empty form gives, up to the hmac's value
  const char* emptyRequestId;
  // Lines printed while the form is being read, thus ahead of the "response:" line. The order is
  // the one operation with an entry: its product list fails to decode when the form does not
  // supply it.
  std::vector<std::string> emptyConsole;  // before the report's own lines
};

// Deliberately mixes filled fields, fields present but blank, and escaped values, so that one form
// shows three rules: a blank field stays blank in the record instead of becoming "error", escapes
// are decoded, and a product's missing members are filled in.
const char* kOrderForm =
    "merchantId=M100&orderAmount=250&orderCurrency=CNY&requestId=RQ7&notifyUrl=http%3A%2F%2Fm%2Fn&"
    "callbackUrl=http%3A%2F%2Fm%2Fc&remark=&paymentModeCode=BANK&"
    "productDetails=%5B%7B%22amount%22%3A%22100%22%2C%22name%22%3A%22Pen%22%7D%5D&"
    "payerName=Ann&idType=IDCARD&idNum=&bankCardNum=6200&phoneNum=139&email=a%40b&nationality=CN&"
    "cashierVersion=V3&forUse=&merchantUserId=U7&bindCardId=&clientIp=127.0.0.1&timeout=30&"
    "authCode=&"
    "openId=&appId=";

// The members' order is that of the record, not of the form. The payer's fields arrive flat, as
// payerName or idType, and leave nested under "payer", while the product sent as amount then name
// comes out with its five members in the order name, quantity, amount, receiver, description.
const char* kOrderRecord =
    R"({"merchantId":"M100","orderAmount":"250","orderCurrency":"CNY","requestId":"RQ7",)"
    R"("notifyUrl":"http://m/n","callbackUrl":"http://m/c","remark":"","paymentModeCode":"BANK",)"
    R"("productDetails":[{"name":"Pen","quantity":"","amount":"100","receiver":"","description":""}],)"
    R"("payer":{"name":"Ann","idType":"IDCARD","idNum":"","bankCardNum":"6200","phoneNum":"139",)"
    R"("email":"a@b","nationality":""},"cashierVersion":"V3","forUse":"","merchantUserId":"U7",)"
    R"("bindCardId":"","clientIp":"127.0.0.1","timeout":"30","authCode":"","openId":"","appId":"","hmac":")";

std::vector<Wire> Wires() {
  return {
      {"BindCardRequest",
       "/bindCard",
       "/cashier/bindcard/submit",
       "merchantId=M100&merchantUserId=U7&phoneNumber=1390022&bankCardNumber=6200111&"
       "name=%E5%BC%A0%3Cb%3E%26c&idCardNum=1101&validTerm=1230&bankCardCvv=123",
       R"({"merchantId":"M100","merchantUserId":"U7","phoneNumber":"1390022","bankCardNumber":"6200111",)"
       R"("name":"张\u003cb\u003e\u0026c","idCardNum":"1101","validTerm":"1230","bankCardCvv":"123","hmac":")",
       "M100",
       "",
       R"({"merchantId":"error","merchantUserId":"error","phoneNumber":"error","bankCardNumber":"error",)"
       R"("name":"error","idCardNum":"error","validTerm":"error","bankCardCvv":"error","hmac":")",
       "",
       {}},
      {"BindCardKaptchaRequest",
       "/bindCardKaptcha",
       "/cashier/bindcard/getKaptcha",
       "merchantId=M100&bindCardId=BC1",
       R"({"merchantId":"M100","bindCardId":"BC1","hmac":")",
       "M100",
       "",
       R"({"merchantId":"error","bindCardId":"error","hmac":")",
       "",
       {}},
      {"BindCardConfirmRequest",
       "/bindCardConfirm",
       "/cashier/bindcard/confirm",
       "merchantId=M100&merchantUserId=U7&bindCardId=BC1&kaptchaCode=123456",
       R"({"merchantId":"M100","merchantUserId":"U7","bindCardId":"BC1","kaptchaCode":"123456","hmac":")",
       "M100",
       "",
       R"({"merchantId":"error","merchantUserId":"error","bindCardId":"error","kaptchaCode":"error","hmac":")",
       "",
       {}},
      {"BindCardQueryRequest",
       "/bindCardQuery",
       "/cashier/bindcard/query",
       "merchantId=M100&merchantUserId=U7&bindCardId=BC1",
       R"({"merchantId":"M100","merchantUserId":"U7","bindCardId":"BC1","hmac":")",
       "M100",
       "",
       R"({"merchantId":"error","merchantUserId":"error","bindCardId":"error","hmac":")",
       "",
       {}},
      {"UnbindCardRequest",
       "/unbindCard",
       "/cashier/bindcard/unbind",
       "merchantId=M100&merchantUserId=U7&bindCardId=BC1",
       R"({"merchantId":"M100","merchantUserId":"U7","bindCardId":"BC1","hmac":")",
       "M100",
       "",
       R"({"merchantId":"error","merchantUserId":"error","bindCardId":"error","hmac":")",
       "",
       {}},
      {"ReceiptPaymentRequest",
       "/receiptPayment",
       "/cashier/receipt/payment",
       "merchantId=M100&requestId=RQ9&paymentOrderId=PO1&kaptchaCode=654321",
       R"({"merchantId":"M100","requestId":"RQ9","paymentOrderId":"PO1","kaptchaCode":"654321","hmac":")",
       "M100",
       "",
       R"({"merchantId":"error","requestId":"error","paymentOrderId":"error","kaptchaCode":"error","hmac":")",
       "",
       {}},
      {"OrderRequest",
       "/order",
       "/onlinePay/order",
       kOrderForm,
       kOrderRecord,
       "M100",
       "RQ7",
       R"({"merchantId":"error","orderAmount":"error","orderCurrency":"error","requestId":"error",)"
       R"("notifyUrl":"error","callbackUrl":"error","remark":"error","paymentModeCode":"error",)"
       R"("productDetails":null,"payer":{"name":"error","idType":"error","idNum":"error",)"
       R"("bankCardNum":"error","phoneNum":"error","email":"error","nationality":""},)"
       R"("cashierVersion":"error","forUse":"error","merchantUserId":"error","bindCardId":"error",)"
       R"("clientIp":"error","timeout":"error","authCode":"error","openId":"error","appId":"error","hmac":")",
       "error",
       {"jsonerror: *", "productDetails is nil null"}},
      {"QueryRequest",
       "/query",
       "/onlinePay/query",
       "merchantId=M100&requestId=RQ1",
       R"({"merchantId":"M100","requestId":"RQ1","hmac":")",
       "M100",
       "RQ1",
       R"({"merchantId":"error","requestId":"error","hmac":")",
       "error",
       {}},
      {"RefundRequest",
       "/refund",
       "/onlinePay/refund",
       "merchantId=M100&requestId=RF1&amount=1.00&orderId=RQ1&notifyUrl=http%3A%2F%2Fm.example%2Fn&"
       "remark=%25d",
       R"({"merchantId":"M100","requestId":"RF1","amount":"1.00","orderId":"RQ1","notifyUrl":"http://m.example/n",)"
       R"("remark":"%d","hmac":")",
       "M100",
       "RF1",
       R"({"merchantId":"error","requestId":"error","amount":"error","orderId":"error","notifyUrl":"error",)"
       R"("remark":"error","hmac":")",
       "error",
       {}},
      {"RefundQueryRequest",
       "/refundQuery",
       "/onlinePay/refundQuery",
       "merchantId=M100&requestId=RF1",
       R"({"merchantId":"M100","requestId":"RF1","hmac":")",
       "M100",
       "RF1",
       R"({"merchantId":"error","requestId":"error","hmac":")",
       "error",
       {}},
  };
}

void PrintTo(const Wire& w, std::ostream* os) { *os << w.op; }

// The four envelope headers, under their wire names, in this order.
void ExpectEnvelope(const GatewayRequest& g, const std::string& path, const std::string& merchantId,
                    const std::string& requestId) {
  // An ASSERT in this helper ends the helper and not the test that called it, so a caller goes on
  // to its next check even after a failure here.
  const auto& h = g.http;
  EXPECT_EQ(h.method, "POST");
  EXPECT_EQ(h.target, path);
  EXPECT_EQ(h.version, "HTTP/1.1");
  // Headers are picked without regard to case but kept as they were spelled. A wrongly cased or
  // repeated name is therefore collected and fails one of the exact comparisons below instead of
  // being overlooked.
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& [k, v] : h.headers) {
    for (const char* name : {"Content-Type", "Encryptkey", "Merchantid", "Requestid"}) {
      if (base::EqualFoldAscii(k, name)) ours.emplace_back(k, v);
    }
  }
  // Has to stop the function, since the lines below index four entries.
  ASSERT_EQ(ours.size(), 4u) << h.head;
  EXPECT_EQ(ours[0], (std::pair<std::string, std::string>{"Content-Type", kMedia}));
  // The key's name is all that can be compared: its value is sealed afresh for an exchange and is
  // judged by whether the gateway could open it, further down.
  EXPECT_EQ(ours[1].first, "Encryptkey");
  EXPECT_EQ(ours[2], (std::pair<std::string, std::string>{"Merchantid", merchantId}));
  EXPECT_EQ(ours[3], (std::pair<std::string, std::string>{"Requestid", requestId}));
  // The console must announce the body's length, and it must equal the bytes that arrived; a
  // request sent in chunks without this header fails here.
  const std::string* length = h.Find("Content-Length");
  ASSERT_NE(length, nullptr) << h.head;
  EXPECT_EQ(*length, std::to_string(h.body.size()));
  EXPECT_EQ(g.open_error, "");
  // The opened key is used as text: 16 characters, which makes a 128-bit AES key. The cast in the
  // next line is needed because isalnum is undefined for a negative char.
  EXPECT_EQ(g.aesKey.size(), 16u);
  for (char c : g.aesKey) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << g.aesKey;
}

// Without the first check an unsigned record would satisfy the second, as prefix, an empty hmac
// and the closing characters still fit together. The second pins the hmac as the last member with
// nothing behind it; the third asks whether the signature covers the record.
void ExpectSignedRecord(const GatewayRequest& g, const std::string& prefix) {
  EXPECT_FALSE(g.hmac.empty());
  EXPECT_EQ(g.record, prefix + g.hmac + "\"}");
  EXPECT_TRUE(g.hmac_ok) << g.verify_error;
}

class RequestEnvelope : public ConsoleTest, public ::testing::WithParamInterface<Wire> {};

// Checks the request that leaves the console, not the report. The gateway's unsigned "{}" makes
// the operations print the same single line, "response: {}", so one expectation serves them all
// and a stray line from reading a full form is noticed.
TEST_P(RequestEnvelope, FullForm) {
  const Wire& w = GetParam();
  Gateway().Answer(GatewayReply::Unsigned("{}"));
  std::string diff = testsupport::LinesMismatch(RunForm(w.route, w.form).console, {"response: {}"});
  EXPECT_TRUE(diff.empty()) << diff;
  GatewayRequest g = OnlyRequest();
  ExpectEnvelope(g, w.path, w.merchantId, w.requestId);
  ExpectSignedRecord(g, w.record);
}

// Nothing is refused for missing fields: the console still seals, signs and sends the record with
// its placeholders, and the merchant header carries "error" just as the record does.
TEST_P(RequestEnvelope, EmptyFormSendsErrorEverywhere) {
  const Wire& w = GetParam();
  Gateway().Answer(GatewayReply::Unsigned("{}"));
  std::vector<std::string> lines = RunForm(w.route, "").console;
  // Copied because the parameter is constant and the answer's line has to be added at the end: the
  // order's two lines about the product list come first, "response: {}" last.
  std::vector<std::string> want = w.emptyConsole;
  want.push_back("response: {}");
  std::string diff = testsupport::LinesMismatch(lines, want);
  EXPECT_TRUE(diff.empty()) << diff;
  GatewayRequest g = OnlyRequest();
  ExpectEnvelope(g, w.path, "error", w.emptyRequestId);
  ExpectSignedRecord(g, w.emptyRecord);
}

// The operation's name alone is enough here, as each has one entry; two entries for the same
// operation would clash.
INSTANTIATE_TEST_SUITE_P(Operations, RequestEnvelope, ::testing::ValuesIn(Wires()),
                         [](const ::testing::TestParamInfo<Wire>& param_info) {
                           return std::string(param_info.param.op);
                         });

// The signed text itself, spelled out: a console that signed anything else
// (the hmac member, another order, the escaped JSON) fails here.
TEST_F(ConsoleTest, SignsTheSortedValues) {
  struct Case {
    const char* route;
    const char* form;
    const char* text;
  };
  // The text joins the values in the order of their member names, with "#" behind each and blank
  // values left out. In the card binding that is bankCardCvv "error", bankCardNumber 6200111,
  // merchantId M100, merchantUserId U7, name A<& unescaped, phoneNumber 1390022. Nested objects
  // are expanded at their own place: the payer's 6200 to 139 stand before BANK, the product's 100
  // and Pen after it.
  const Case cases[] = {
      // bankCardCvv missing: "error" in its place; empty members give nothing.
      {"/bindCard",
       "merchantId=M100&merchantUserId=U7&phoneNumber=1390022&bankCardNumber=6200111&name=A%3C%26&"
       "idCardNum=&"
       "validTerm=",
       "error#6200111#M100#U7#A<&#1390022#"},
      {"/order", kOrderForm,
       "http://m/c#V3#127.0.0.1#M100#U7#http://m/"
       "n#250#CNY#6200#a@b#IDCARD#Ann#139#BANK#100#Pen#RQ7#30#"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    // Starts the count anew, since OnlyRequest accepts exactly one request per case.
    Gateway().Forget();
    RunForm(c.route, c.form);
    GatewayRequest g = OnlyRequest();
    // VerifySign gives back an error, so false means that the signature fits. It is checked with
    // the merchant's certificate against the SHA-1 of the text written above, independently of the
    // gateway's own verdict in hmac_ok.
    EXPECT_FALSE(utils::VerifySign(utils::Sha1(c.text), Bench().Keys().merchant.certDer, g.hmac))
        << "the hmac does not cover " << c.text << "\nrecord: " << g.record;
  }
}

// The product list arrives as JSON text; what decodes is sent, re-encoded.
TEST_F(ConsoleTest, OrderProductDetails) {
  struct Case {
    const char* name;
    const char* field;  // the form's "productDetails" pair, or "" for none
    const char* sent;   // the record's "productDetails" value
    std::vector<std::string> console;
  };
  // A list that decodes, even an empty one, is sent without remark. JSON null decodes without an
  // error but yields no list, so just the "nil" line appears; text that is no list gives both
  // lines. A member of the wrong type is in between: quantity 2 as a number is reported and left
  // blank, while the name "Pen" and the list itself survive.
  const Case cases[] = {
      {"absent", "", "null", {"jsonerror: *", "productDetails is nil null"}},
      {"emptyList", "productDetails=%5B%5D", "[]", {}},
      {"jsonNull", "productDetails=null", "null", {"productDetails is nil null"}},
      {"emptyText", "productDetails=", "null", {"jsonerror: *", "productDetails is nil null"}},
      {"object",
       "productDetails=%7B%22name%22%3A%22Pen%22%7D",
       "null",
       {"jsonerror: *", "productDetails is nil null"}},
      {"twoLines",
       "productDetails=%5B%7B%22name%22%3A%22Pen%22%2C%22quantity%22%3A%222%22%7D%2C%7B%"
       "22description%22%3A%22"
       "%E7%BA%A2%22%7D%5D",
       R"([{"name":"Pen","quantity":"2","amount":"","receiver":"","description":""},)"
       R"({"name":"","quantity":"","amount":"","receiver":"","description":"红"}])",
       {}},
      {"numberMember",
       "productDetails=%5B%7B%22name%22%3A%22Pen%22%2C%22quantity%22%3A2%7D%5D",
       R"([{"name":"Pen","quantity":"","amount":"","receiver":"","description":""}])",
       {"jsonerror: *"}},
  };
  // Set once for all cases: Forget() drops the recorded requests but keeps the answer, as the
  // "response: {}" expected in each turn shows.
  Gateway().Answer(GatewayReply::Unsigned("{}"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway().Forget();
    std::string form = "merchantId=M100&requestId=RQ7";
    // Tells a missing field from a blank one. "absent" adds nothing to the form, while "emptyText"
    // sends "productDetails=" with no value.
    if (*c.field) form += std::string("&") + c.field;
    std::vector<std::string> lines = RunForm("/order", form).console;
    std::vector<std::string> want = c.console;
    want.push_back("response: {}");
    std::string diff = testsupport::LinesMismatch(lines, want);
    EXPECT_TRUE(diff.empty()) << diff;
    GatewayRequest g = OnlyRequest();
    // Includes the member before the list, which is "error" because this form has no
    // paymentModeCode; the match thus also fixes the list's place in the record.
    std::string prefix = R"("paymentModeCode":"error","productDetails":)";
    std::size_t at = g.record.find(prefix);
    ASSERT_NE(at, std::string::npos) << g.record;
    // The list ends where the payer begins. Both positions must be found before the text between
    // them is cut out: its length is end minus at minus the length of the prefix.
    std::size_t end = g.record.find(R"(,"payer":{)", at);
    ASSERT_NE(end, std::string::npos) << g.record;
    EXPECT_EQ(g.record.substr(at + prefix.size(), end - at - prefix.size()), c.sent);
    EXPECT_TRUE(g.hmac_ok) << g.verify_error;
  }
}

// ---- Form rules ----

TEST_F(ConsoleTest, FormRules) {
  struct Case {
    const char* name;
    std::string request;
    const char* record;  // the order query's record up to the hmac's value
    const char* merchantId;
    const char* requestId;
    // Set for the HEAD case alone, where the reply has to be read without waiting for a body.
    bool head = false;
  };
  // Each part needs its blank line before the value and the last boundary its closing dashes, so
  // that the body is well formed and is ignored for its type, not for a broken layout.
  const std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"merchantId\"\r\n\r\nMP\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"requestId\"\r\n\r\nRP\r\n--XyZ--\r\n";
  // The order query serves as the sample route, having just two fields. Body values win over the
  // URL's: with Q1 and Q2 in the URL and B1 in the body, B1 and Q2 are sent. A pair with a bad
  // escape or a semicolon is dropped whole while its neighbours count, so "merchantId=M1;x=1"
  // leaves merchantId missing and "error" goes out. PUT reads the body; DELETE and HEAD take their
  // fields from the URL.
  const Case cases[] = {
      {"missing", HttpRequest("POST", "/query", "other=1", kFormType),
       R"({"merchantId":"error","requestId":"error","hmac":")", "error", "error"},
      {"empty", HttpRequest("POST", "/query", "merchantId=&requestId=", kFormType),
       R"({"merchantId":"","requestId":"","hmac":")", "", ""},
      {"duplicatedFirstWins",
       HttpRequest("POST", "/query", "merchantId=M1&requestId=R1&merchantId=M2", kFormType),
       R"({"merchantId":"M1","requestId":"R1","hmac":")", "M1", "R1"},
      {"bodyBeforeQuery",
       HttpRequest("POST", "/query?merchantId=Q1&requestId=Q2", "merchantId=B1", kFormType),
       R"({"merchantId":"B1","requestId":"Q2","hmac":")", "B1", "Q2"},
      {"escapes", HttpRequest("POST", "/query", "merchantId=a%2Bb+c&requestId=%25s%26", kFormType),
       R"({"merchantId":"a+b c","requestId":"%s\u0026","hmac":")", "a+b c", "%s&"},
      {"badEscapeSkipped",
       HttpRequest("POST", "/query", "merchantId=M1&x=%zz&requestId=R1", kFormType),
       R"({"merchantId":"M1","requestId":"R1","hmac":")", "M1", "R1"},
      {"semicolonPairSkipped",
       HttpRequest("POST", "/query", "merchantId=M1;x=1&requestId=R1", kFormType),
       R"({"merchantId":"error","requestId":"R1","hmac":")", "error", "R1"},
      {"typeWithCharset",
       HttpRequest("POST", "/query", "merchantId=C1&requestId=C2",
                   "application/x-www-form-urlencoded; charset=UTF-8"),
       R"({"merchantId":"C1","requestId":"C2","hmac":")", "C1", "C2"},
      {"multipartIgnored",
       HttpRequest("POST", "/query?requestId=Q", multipart, "multipart/form-data; boundary=XyZ"),
       R"({"merchantId":"error","requestId":"Q","hmac":")", "error", "Q"},
      {"putReadsBody", HttpRequest("PUT", "/query", "merchantId=P1&requestId=P2", kFormType),
       R"({"merchantId":"P1","requestId":"P2","hmac":")", "P1", "P2"},
      {"deleteQueryOnly", HttpRequest("DELETE", "/query?merchantId=D1", "requestId=B2", kFormType),
       R"({"merchantId":"D1","requestId":"error","hmac":")", "D1", "error"},
      {"headQueryOnly", HttpRequest("HEAD", "/query?merchantId=H1&requestId=H2"),
       R"({"merchantId":"H1","requestId":"H2","hmac":")", "H1", "H2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway().Forget();
    RawResponse r = Run(c.request, c.head).reply;
    EXPECT_EQ(r.status, 200);
    // A HEAD request still runs the whole exchange: its reply has no text, yet the checks below
    // find the request at the gateway.
    if (c.head) {
      EXPECT_EQ(r.body, "");
    } else {
      // Compares the first line alone; what follows is the answer of the gateway's default reply,
      // which does not matter for reading the form.
      EXPECT_TRUE(r.body.rfind("订单状态成功\n", 0) == 0) << r.body;
    }
    GatewayRequest g = OnlyRequest();
    ExpectEnvelope(g, "/onlinePay/query", c.merchantId, c.requestId);
    ExpectSignedRecord(g, c.record);
  }
}

// The answer's hmac covers the answer's own text, members that no record
// field holds included.
TEST_F(ConsoleTest, AnswerCheckCoversTheWholeText) {
  const auto& k = Bench().Keys();
  // Has one of each shape the signed text must cope with: a member unknown to the console, a
  // nested object with its names out of order, a list mixing text and an object, and a number
  // whose last zero would be lost if it were parsed and written again.
  const std::string answer =
      R"({"requestId":"RQ1","status":"FAILED","extra":"x","nested":{"b":"2","a":"1"},"list":["p",{"q":"r"}],"n":1.50})";
  struct Case {
    const char* name;
    std::string text;  // sealed as it is
    bool verifies;
  };
  const std::string good = testsupport::SignJson(answer, k.gatewayPfx, k.password);
  // Works on a fresh copy of the signed text and leaves the hmac as it was, so a case changes one
  // thing. The text to replace must occur in it: otherwise find gives npos and replace throws.
  auto changed = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // "reordered" takes the extra member out, drops the opening brace with substr(1) and puts a new
  // brace and the member in front, so content and hmac are the same in another order. The cases
  // expected to fail change one value or add one member and keep the old hmac.
  const Case cases[] = {
      {"asSigned", good, true},
      // Member order is no part of the signed text.
      {"reordered", R"({"extra":"x",)" + changed(R"("extra":"x",)", "").substr(1), true},
      {"statusChanged", changed(R"("status":"FAILED")", R"("status":"SUCCESS")"), false},
      {"unknownMemberChanged", changed(R"("extra":"x")", R"("extra":"y")"), false},
      {"nestedChanged", changed(R"("b":"2")", R"("b":"3")"), false},
      {"arrayChanged", changed(R"("q":"r")", R"("q":"s")"), false},
      {"memberAdded", changed(R"("extra":"x")", R"("extra":"x","more":"z")"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Unsigned seals the text without adding a signature of its own; the hmac is already inside.
    // Signed would sign the altered text anew, and the altered cases would then verify.
    Gateway().Answer(GatewayReply::Unsigned(c.text));
    auto [r, lines] = RunForm("/query", "merchantId=M100&requestId=RQ1");
    if (c.verifies) {
      // The untouched answer says FAILED, so a passed check shows as the "异常" report with the full
      // text, not as a success. In "statusChanged" a SUCCESS under the old hmac must not lead to
      // the success report.
      EXPECT_EQ(r.body, "订单状态异常\n" + c.text);
      // The message reads the first line only when the check fails, and then there is one.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      EXPECT_EQ(r.body, "");
      std::string diff = testsupport::LinesMismatch(lines, {"verr: *"});
      EXPECT_TRUE(diff.empty()) << diff;
    }
  }
}

// A key store that does not open: the request still goes out, unsigned, and
// the answer cannot be opened; the right password then works at once.
TEST_F(ConsoleTest, WrongKeyStorePassword) {
  Gateway().Answer(GatewayReply::Signed(R"({"bindStatus":"BOUND","status":"SUCCESS"})"));
  scope_.SetPassword("not-the-password");
  {
    // The inner block lets the second half of the test use the names r, lines and g again for the
    // good password.
    auto [r, lines] = RunForm("/bindCard", "merchantId=M100");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    // The key store is needed twice, so it fails twice: "err:" when the request is to be signed,
    // "rperr:" when the answer is to be opened. The "response:" line then shows the empty text
    // that is left.
    std::string diff =
        testsupport::LinesMismatch(lines, {"err: pkcs12: *", "rperr: pkcs12: *", "response: "});
    EXPECT_TRUE(diff.empty()) << diff;
    GatewayRequest g = OnlyRequest();
    EXPECT_EQ(g.hmac, "");
    // The 11 characters are the comma, the quoted name, the colon, two quotes and the closing
    // brace. That the record can be read at all shows that sealing a request needs the gateway's
    // certificate and not the key store.
    EXPECT_EQ(g.record.substr(g.record.size() - 11), R"(,"hmac":""})");
    EXPECT_FALSE(g.hmac_ok);
  }
  // Puts the bench's own password back, and the first request is forgotten so that OnlyRequest
  // sees just the next one. The same console then signs and opens without a restart.
  scope_.SetPassword(Bench().Keys().password);
  Gateway().Forget();
  auto [r, lines] = RunForm("/bindCard", "merchantId=M100");
  GatewayRequest g = OnlyRequest();
  EXPECT_TRUE(g.hmac_ok) << g.verify_error;
  EXPECT_EQ(r.body, "请求成功:SUCCESS\n绑卡状态:BOUND\nresponse:" + g.answer);
  EXPECT_EQ(lines, std::vector<std::string>{"请求成功: SUCCESS"});
}

// The settings are read once, when the route table is built, as at the
// console's start: a password or a working directory changed afterwards
// plays no part until the table is built anew.
TEST_F(ConsoleTest, SettingsAreReadWhenTheTableIsBuilt) {
  namespace fs = std::filesystem;
  Gateway().Answer(GatewayReply::Signed(R"({"bindStatus":"BOUND","status":"SUCCESS"})"));
  // Remembered because the working directory belongs to the whole process, and other tests build
  // their key paths from it.
  const std::string bench = fs::current_path().string();
  testsupport::TempDir elsewhere;
  // Changes the environment behind the console's back, without going through scope_, so the route
  // table stays as it was built. The request below must still sign and open its answer although
  // both the password and the directory are now wrong.
  setenv("QUICKPAY_PFX_PASSWORD", "not-the-password", 1);
  fs::current_path(elsewhere.path());
  std::vector<std::string> lines = RunForm("/bindCard", "merchantId=M100").console;
  // Goes back before the checks and before the temporary directory is removed at the end of the
  // test, which would otherwise leave the process in a directory that no longer exists.
  fs::current_path(bench);
  EXPECT_TRUE(OnlyRequest().hmac_ok);
  EXPECT_EQ(lines, std::vector<std::string>{"请求成功: SUCCESS"});

  // Now the table is built anew with the wrong password, and the same request goes out unsigned
  // and brings the browser no text.
  scope_.SetPassword("not-the-password");
  Gateway().Forget();
  EXPECT_EQ(RunForm("/bindCard", "merchantId=M100").reply.body, "");
  EXPECT_FALSE(OnlyRequest().hmac_ok);
}

// A working directory that could not be read at start: both key paths stay
// empty, each request says so first, and every use of a key file fails.
TEST_F(ConsoleTest, WorkingDirectoryUnreadableAtStart) {
  std::vector<std::string> ignored;
  // Starts from the real settings and spoils just the directory and its error, so the remaining
  // values are those of an ordinary start. The bench's own console is not touched.
  auto settings = std::make_shared<web::Settings>(web::ReadSettings(ignored));
  settings->workdir.clear();
  settings->workdir_error = base::Error("getwd: No such file or directory");
  gomod::ExchangeOptions options;
  options.settings = settings;
  // A second console with its own port. Run cannot be used for it, because that sends to the
  // bench's console; the capture and the request are therefore written out here.
  testsupport::LoopbackServer console(testsupport::ConsoleRoutes(std::move(options)));
  ConsoleCapture cap;
  RawResponse r = testsupport::RoundTrip(
      console.Port(),
      HttpRequest("POST", "/refundQuery", "merchantId=M100&requestId=RF1", kFormType));
  std::vector<std::string> lines = cap.Finish();
  EXPECT_EQ(r.body, "退款查询异常\n");
  // The first two lines tell why the key paths are missing. The others come from using them:
  // between "open " and the colon stands an empty path. Signing and sealing print the "err:" and
  // "perr:" lines, opening the answer prints "rperr:", and the report then has no text to show.
  std::string diff = testsupport::LinesMismatch(
      lines,
      {"pfxerr: getwd: No such file or directory", "cererr: getwd: No such file or directory",
       "err: open : *", "perr: open : *", "err: open : *", "rperr: open : *", "response: "});
  EXPECT_TRUE(diff.empty()) << diff;
}

// A key file that cannot be read: each use of it fails with its own line and
// the exchange carries on to the step that cannot do without it.
TEST_F(ConsoleTest, KeyFileMissing) {
  namespace fs = std::filesystem;
  // The full path is needed twice: to move the file away and to compare it with the console's
  // lines, which name the file that could not be opened.
  const std::string cer =
      fs::current_path().string() + "/src/velmora_onlinequickpay/package/velmora.cer";
  const std::string pfx =
      fs::current_path().string() + "/src/velmora_onlinequickpay/package/client.pfx";
  struct Case {
    const char* name;
    std::string hidden;
    std::string browser;
    std::vector<std::string> console;
    bool
        keyHeaderEmpty;  // the request's "Encryptkey" goes out empty, so the gateway cannot open it
  };
  // The two files fail at different steps. Without the certificate the request's key cannot be
  // sealed and the answer's signature cannot be checked, yet the answer is opened, so the browser
  // reads "验签异常!". Without the key store the request goes out sealed but unsigned, and the answer
  // stays closed.
  const Case cases[] = {
      {"certificate",
       cer,
       "验签异常!",
       {"perr: open " + cer + ": *", "err: open " + cer + ": *", "verr: open " + cer + ": *"},
       true},
      {"keyStore",
       pfx,
       "",
       {"err: open " + pfx + ": *", "rperr: open " + pfx + ": *", "response: "},
       false},
  };
  Gateway().Answer(GatewayReply::Signed(R"({"bindStatus":"BOUND","status":"SUCCESS"})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway().Forget();
    // The file is away for one request and is moved back before the first check, so a failing
    // ASSERT cannot leave later tests without it. The console must read the file anew at each use
    // for the request to notice.
    fs::rename(c.hidden, c.hidden + ".away");
    auto [r, lines] = RunForm("/bindCard", "merchantId=M100");
    fs::rename(c.hidden + ".away", c.hidden);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.browser);
    std::string diff = testsupport::LinesMismatch(lines, c.console);
    EXPECT_TRUE(diff.empty()) << diff;
    GatewayRequest g = OnlyRequest();
    const std::string* key = g.http.Find("Encryptkey");
    // The header has to be present even when its value is empty; the pointer is read in the next
    // line, so its absence ends the test here.
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->empty(), c.keyHeaderEmpty) << *key;
    if (c.keyHeaderEmpty) {
      EXPECT_NE(g.open_error, "");
    } else {
      // Sent unsigned: the record's hmac is empty.
      EXPECT_EQ(g.open_error, "");
      EXPECT_EQ(g.hmac, "") << g.record;
    }
  }
}

// A gateway that cannot be reached or answers garbage never stops the console.
TEST_F(ConsoleTest, GatewayFailures) {
  struct Case {
    const char* name;
    GatewayReply reply;
  };
  // One gateway takes the request and hangs up, the other sends bytes that are no HTTP reply. The
  // console treats both like an answer that cannot be opened, with the same report and the same
  // two lines.
  const Case cases[] = {
      {"closesWithoutAnswer", GatewayReply::Raw("")},
      {"notHttp", GatewayReply::Raw("garbage\r\n\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway().Answer(c.reply);
    auto [r, lines] = RunForm("/refundQuery", "merchantId=M100&requestId=RF1");
    // The browser still gets an ordinary reply, and because the loop goes on with the same
    // console, the second case also shows that it kept serving after the first.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "退款查询异常\n");
    std::string diff = testsupport::LinesMismatch(lines, {"rperr: *", "response: "});
    EXPECT_TRUE(diff.empty()) << diff;
  }
  // An untrusted gateway certificate is a TLS failure, not an answer.
  unsetenv("SSL_CERT_FILE");
  // Clears the requests left by the two cases above; otherwise the check that the gateway saw
  // nothing would fail.
  Gateway().Forget();
  // A signed success, so that an exchange which went through despite the certificate would show
  // itself as a success report.
  Gateway().Answer(GatewayReply::Signed(R"({"status":"SUCCESS"})"));
  auto [r, lines] = RunForm("/query", "merchantId=M100&requestId=RQ1");
  EXPECT_EQ(r.body, "");
  // The console gives up during the TLS handshake, before sending its request, so no payment data
  // reaches a gateway it does not trust.
  EXPECT_TRUE(Gateway().Seen().empty());
  std::string diff = testsupport::LinesMismatch(lines, {"rperr: *", "response: "});
  EXPECT_TRUE(diff.empty()) << diff;
}

}  // namespace
