// The gateway's notifications and the payer's return, sent to the running
// console: the reply the gateway gets and the console lines, for the payment
// route "/notify" and the refund route "/refundNotify".
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "gomod/App.hpp"
#include "support/console_capture.hpp"
#include "support/console_routes.hpp"
#include "support/fakegateway.hpp"

namespace {

using testsupport::ConsoleBench;
using testsupport::ConsoleCapture;
using testsupport::ConsoleScope;
using testsupport::Envelope;
using testsupport::HttpRequest;
using testsupport::RawResponse;

ConsoleBench& Bench() { return ConsoleBench::Get(testsupport::DefaultConsoleRoutes); }

// Fills each "{R}" with the record text. The search resumes behind the inserted text, so a record
// that itself holds "{R}" is not expanded again and the loop ends: "ret: {R}" with "ab" matches at
// 5, resumes at 7 and gives "ret: ab".
std::string WithText(std::string s, const std::string& text) {
  for (std::size_t at = s.find("{R}"); at != std::string::npos;
       at = s.find("{R}", at + text.size())) {
    s.replace(at, 3, text);
  }
  return s;
}

// One inbound notification as the wire carries it.
struct Notification {
  std::string method = "POST";
  std::string contentType = "application/json;charset=UTF-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string text;  // the record text inside, for "{R}"
};

// The header name is a parameter so that rows can vary its spelling. The text is kept only for the
// expectations; the request is built from method, body, content type and headers.
Notification From(const Envelope& e, const char* header = "Encryptkey") {
  Notification n;
  n.headers = {{header, e.encryptKey}};
  n.body = e.body;
  n.text = e.text;
  return n;
}

const std::string& MerchantCert() { return Bench().Keys().merchant.certDer; }

Notification Signed(const std::string& json, const char* header = "Encryptkey") {
  return From(Bench().GatewayMessage(json), header);
}

// Sealed like a real message but never signed, so the envelope opens and the missing signature
// alone decides the outcome.
Notification Unsigned(const std::string& json) {
  return From(testsupport::Seal(json, MerchantCert()));
}

// Uses the gateway's own key file, so the refusal must come from the signature and not from a
// foreign key.
Notification MisSigned(const std::string& json) {
  const auto& k = Bench().Keys();
  return From(
      testsupport::Seal(testsupport::MisSignJson(json, k.gatewayPfx, k.password), MerchantCert()));
}

// The signature is properly made, only with a key that is not the configured gateway's. It shows
// that a well-formed signature is not enough.
Notification ByRogueGateway(const std::string& json) {
  return From(testsupport::Seal(
      testsupport::SignJson(json, Bench().RogueGatewayPfx(), Bench().Keys().password),
      MerchantCert()));
}

// Signed, then a value changed on the way.
Notification Tampered(const std::string& json, const std::string& from, const std::string& to) {
  const auto& k = Bench().Keys();
  std::string text = testsupport::SignJson(json, k.gatewayPfx, k.password);
  // The change falls between signing and sealing, so the envelope still opens while the signature
  // no longer fits. Only the first occurrence is replaced, and it must exist: with no match, find
  // gives npos and replace throws std::out_of_range.
  text.replace(text.find(from), from.size(), to);
  return From(testsupport::Seal(text, MerchantCert()));
}

const std::string kPaid =
    R"({"merchantId":"M100","requestId":"RQ1","paymentOrderId":"PO1","status":"SUCCESS"})";

// One row serves both routes: the console lines must be the same on each, and only the reply may
// differ. "{R}" in a reply or a line stands for the record text.
struct NotifyRow {
  const char* name;
  // Called inside the test body, so building the list of cases signs and seals nothing.
  std::function<Notification()> make;
  std::string notifyReply;  // "/notify"
  std::string refundReply;  // "/refundNotify"
  std::vector<std::string> console;
};

// A "SUCCESS" reply is expected only for a verified record whose status is exactly that word. A
// record that fails verification gets an empty reply on both routes, while one that is unsigned or
// cannot be read gets an empty reply on "/notify" and the 退款异常 text on "/refundNotify".
std::vector<NotifyRow> Rows() {
  return {
      {"verifiedSuccess",
       [] { return Signed(kPaid); },
       "SUCCESS",
       "SUCCESS",
       {"SUCCESS", "处理成功!", "ret: {R}"}},
      {"verifiedFailed",
       [] { return Signed(R"({"requestId":"RQ1","status":"FAILED"})"); },
       "",
       "",
       {"处理失败: FAILED", "ret: {R}"}},
      {"verifiedInit",
       [] { return Signed(R"({"requestId":"RQ1","status":"INIT"})"); },
       "",
       "",
       {"待处理: INIT", "ret: {R}"}},
      {"verifiedFail",
       [] { return Signed(R"({"requestId":"RQ1","status":"FAIL"})"); },
       "",
       "",
       {"处理异常: FAIL", "ret: {R}"}},
      {"verifiedLowerCase",
       [] { return Signed(R"({"status":"success"})"); },
       "",
       "",
       {"处理异常: success", "ret: {R}"}},
      {"verifiedTrailingBlank",
       [] { return Signed(R"({"status":"SUCCESS "})"); },
       "",
       "",
       {"处理异常: SUCCESS ", "ret: {R}"}},
      {"verifiedEmptyStatus",
       [] { return Signed(R"({"requestId":"RQ1"})"); },
       "",
       "",
       {"处理异常: ", "ret: {R}"}},
      {"verifiedNumberStatus",
       [] { return Signed(R"({"requestId":"RQ1","status":7})"); },
       "",
       "",
       {"处理异常: ", "ret: {R}"}},
      {"unsigned", [] { return Unsigned(kPaid); }, "", "退款异常\n{R}", {"response: {R}"}},
      {"notARecord",
       [] { return Unsigned("thank you"); },
       "",
       "退款异常\nthank you",
       {"response: thank you"}},
      {"badSignature", [] { return MisSigned(kPaid); }, "", "", {"verr: *"}},
      {"anotherGatewaysKey", [] { return ByRogueGateway(kPaid); }, "", "", {"verr: *"}},
      {"tamperedData", [] { return Tampered(kPaid, "RQ1", "RQ2"); }, "", "", {"verr: *"}},
      {"tamperedStatus",
       [] { return Tampered(R"({"requestId":"RQ1","status":"FAILED"})", "FAILED", "SUCCESS"); },
       "",
       "",
       {"verr: *"}},
      {"keyHeaderEmpty",
       [] {
         Notification n = Signed(kPaid);
         // An empty header is not the same as an absent one: here the handler stops at "NO Data"
         // and both replies are empty, with no attempt to open the envelope on the console.
         n.headers = {{"Encryptkey", ""}};
         return n;
       },
       "",
       "",
       {"NO Data"}},
      {"keyHeaderMissing",
       [] {
         Notification n = Signed(kPaid);
         // Without the header the handler goes on and fails twice, once for the key (perr) and
         // once for the body (aerr), then reports an empty text.
         n.headers.clear();
         return n;
       },
       "",
       "退款异常\n",
       {"perr: *", "aerr: *", "response: "}},
      {"keyHeaderNotAKey",
       [] {
         Notification n = Signed(kPaid);
         n.headers = {{"Encryptkey", "bm90IGEga2V5"}};
         return n;
       },
       "",
       "退款异常\n",
       {"perr: *", "aerr: *", "response: "}},
      {"formMediaTypeTakesTheBody",
       [] {
         Notification n = Signed(kPaid);
         // The key header is untouched, so no perr line may appear. Only the body is lost, which
         // shows as aerr and an empty text.
         n.contentType = "application/x-www-form-urlencoded";
         return n;
       },
       "",
       "退款异常\n",
       {"aerr: *", "response: "}},
      {"bodyNotJson",
       [] {
         Notification n = Signed(kPaid);
         n.body = "data=abc";
         return n;
       },
       "",
       "退款异常\n",
       {"aerr: *", "response: "}},
      {"headerLowerCase",
       [] { return Signed(kPaid, "encryptkey"); },
       "SUCCESS",
       "SUCCESS",
       {"SUCCESS", "处理成功!", "ret: {R}"}},
      {"headerUpperCase",
       [] { return Signed(kPaid, "ENCRYPTKEY"); },
       "SUCCESS",
       "SUCCESS",
       {"SUCCESS", "处理成功!", "ret: {R}"}},
      {"putMethod",
       [] {
         Notification n = Signed(kPaid);
         n.method = "PUT";
         return n;
       },
       "SUCCESS",
       "SUCCESS",
       {"SUCCESS", "处理成功!", "ret: {R}"}},
      {"multipartTypeKeepsTheBody",
       [] {
         Notification n = Signed(kPaid);
         // The counterpart of the form type above: this media type must leave the body to the
         // handler, so the message verifies as usual.
         n.contentType = "multipart/form-data; boundary=x";
         return n;
       },
       "SUCCESS",
       "SUCCESS",
       {"SUCCESS", "处理成功!", "ret: {R}"}},
  };
}

struct NotifyCase {
  const NotifyRow* row;
  bool refund;
};

void PrintTo(const NotifyCase& c, std::ostream* os) {
  *os << (c.refund ? "/refundNotify " : "/notify ") << c.row->name;
}

std::vector<NotifyCase> Cases() {
  // Static because every NotifyCase keeps a pointer to one of these rows. With a plain local the
  // pointers would dangle as soon as this function returns.
  static const std::vector<NotifyRow> rows = Rows();
  std::vector<NotifyCase> out;
  for (bool refund : {false, true}) {
    for (const auto& r : rows) out.push_back({&r, refund});
  }
  return out;
}

class Notify : public ::testing::TestWithParam<NotifyCase> {
 protected:
  // The scope is a member, so it is opened before the test body and closed after it, once for each
  // case.
  Notify() : scope_(Bench()) {}
  ConsoleScope scope_;
};

TEST_P(Notify, ReplyAndConsole) {
  const NotifyRow& row = *GetParam().row;
  const bool refund = GetParam().refund;
  Notification n = row.make();
  // Capture starts after the notification is built, so the lines come from handling the request
  // alone.
  ConsoleCapture cap;
  RawResponse r = Bench().Send(HttpRequest(n.method, refund ? "/refundNotify" : "/notify", n.body,
                                           n.contentType, n.headers));
  std::vector<std::string> lines = cap.Finish();

  // Refused notifications are answered with 200 too; the refusal shows only in the body and on the
  // console.
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body, WithText(refund ? row.refundReply : row.notifyReply, n.text));
  // A copy, since the row is shared by both routes and must keep its "{R}" marks.
  std::vector<std::string> want = row.console;
  for (auto& l : want) l = WithText(l, n.text);
  std::string diff = testsupport::LinesMismatch(lines, want);
  EXPECT_TRUE(diff.empty()) << diff;
  // Notifications sign nothing and post nothing.
  EXPECT_TRUE(Bench().Gateway().Seen().empty());
}

INSTANTIATE_TEST_SUITE_P(Routes, Notify, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<NotifyCase>& param_info) {
                           // Gives names such as "refundNotify_verifiedSuccess". GoogleTest needs
                           // them unique and made of letters, digits and underscores, so a new row
                           // name must keep to that.
                           return std::string(param_info.param.refund ? "refundNotify_"
                                                                      : "notify_") +
                                  param_info.param.row->name;
                         });

// A key store that does not open never lets a notification through.
TEST(NotifyKeys, WrongPasswordIsNeverSuccess) {
  ConsoleScope scope(Bench());
  scope.SetPassword("not-the-password");
  for (const char* route : {"/notify", "/refundNotify"}) {
    SCOPED_TRACE(route);
    Notification n = Signed(kPaid);
    ConsoleCapture cap;
    RawResponse r = Bench().Send(HttpRequest("POST", route, n.body, n.contentType, n.headers));
    std::vector<std::string> lines = cap.Finish();
    // The expected replies match those for a missing key header: the record text is empty, so only
    // the refund route's fixed prefix remains.
    EXPECT_EQ(r.body, std::string(route) == "/notify" ? "" : "退款异常\n");
    std::string diff =
        testsupport::LinesMismatch(lines, {"perr: pkcs12: *", "aerr: *", "response: "});
    EXPECT_TRUE(diff.empty()) << diff;
  }
}

// The payer's browser back from the gateway: shown, never verified.
TEST(Callback, ShowsTheNumbers) {
  ConsoleScope scope(Bench());
  struct Case {
    const char* name;
    std::string request;
    const char* page;
  };
  // An absent parameter shows as "error", a present but empty one as nothing. "RQ%25d1" must be
  // decoded once, to "RQ%d1", and not be read as a print format. In the body case requestId comes
  // from the body (B2) while merchantId, which the body lacks, falls back to the query (Q1).
  const Case cases[] = {
      {"noQuery", HttpRequest("GET", "/callback"), "商户号：error\n订单号：error"},
      {"query", HttpRequest("GET", "/callback?merchantId=M100&requestId=RQ%25d1"),
       "商户号：M100\n订单号：RQ%d1"},
      {"emptyValues", HttpRequest("GET", "/callback?merchantId=&requestId="), "商户号：\n订单号："},
      {"bodyBeforeQuery",
       HttpRequest("POST", "/callback?merchantId=Q1&requestId=Q2", "requestId=B2",
                   testsupport::kFormType),
       "商户号：Q1\n订单号：B2"},
      {"markupStaysText", HttpRequest("GET", "/callback?merchantId=%3Cb%3E&requestId=%26amp%3B"),
       "商户号：<b>\n订单号：&amp;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleCapture cap;
    RawResponse r = Bench().Send(c.request);
    std::vector<std::string> lines = cap.Finish();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.page);
    // The values are echoed unescaped, so the plain text type is what keeps a browser from
    // rendering "<b>" as markup.
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(lines.empty()) << lines.front();
  }
}

}  // namespace
