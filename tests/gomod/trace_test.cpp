// The console with options: the trace handed to the hook matches what went
// over the wires and to the console, and a transport of the caller's own
// replaces the HTTPS client.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "gomod/App.hpp"
#include "gomod/exchange.hpp"
#include "support/console_capture.hpp"
#include "support/console_routes.hpp"
#include "support/fakegateway.hpp"
#include "utils/envelope.hpp"

namespace {

namespace ts = testsupport;
using gomod::ExchangeTrace;

ts::ConsoleBench& Bench() { return ts::ConsoleBench::Get(testsupport::DefaultConsoleRoutes); }

// bankCardCvv is left empty on purpose: it adds nothing to the signing text expected below.
constexpr const char* kBindForm =
    "merchantId=M100&merchantUserId=U7&phoneNumber=1390022&bankCardNumber=6200111&name=Ann&"
    "idCardNum=1101&validTerm=1230&bankCardCvv=";
// The null note is there for two effects: a "note is nil null" console line, and no part in the
// answer's signing text.
constexpr const char* kBound =
    R"({"merchantId":"M100","bindCardId":"BC1","bindStatus":"BOUND","status":"SUCCESS","note":null})";

// A console of its own with the given options, beside the bench's gateway.
class Traced {
 public:
  explicit Traced(gomod::ExchangeOptions options = {}) : server_(Mux(std::move(options))) {}

  struct Outcome {
    ts::RawResponse reply;
    std::vector<std::string> console;
    std::vector<ExchangeTrace> traces;
  };
  // Sends one raw request and gathers what it caused. Capture starts before the request, so lines
  // printed while it is handled are included. The traces are moved out and the list left empty, so
  // each Outcome holds those recorded since the previous Send.
  Outcome Send(const std::string& request) {
    ts::ConsoleCapture cap;
    ts::RawResponse r = ts::RoundTrip(server_.Port(), request);
    std::vector<std::string> lines = cap.Finish();
    std::lock_guard lock(mu_);
    return {r, lines, std::exchange(traces_, {})};
  }

 private:
  web::Handler Mux(gomod::ExchangeOptions options) {
    // Replaces any onTrace the caller set; the other options, such as transport, pass through
    // unchanged.
    options.onTrace = [this](const ExchangeTrace& t) {
      // The list is shared between this hook and Send, which empties it, so both take the same
      // mutex.
      std::lock_guard lock(mu_);
      traces_.push_back(t);
      return std::string();
    };
    return testsupport::ConsoleRoutes(std::move(options));
  }

  // Members are built in this order and destroyed in reverse. The server's handler uses the mutex
  // and the list through this, so server_ must stay last: they exist before it starts and outlive
  // it.
  std::mutex mu_;
  std::vector<ExchangeTrace> traces_;
  ts::LoopbackServer server_;
};

// A step that failed gets a "!" after its name, so one list shows both the order and the outcome,
// as in "unwrap!".
std::vector<std::string> StepNames(const ExchangeTrace& t) {
  std::vector<std::string> names;
  for (const auto& s : t.entry.steps) names.push_back(s.name + (s.error.empty() ? "" : "!"));
  return names;
}

TEST(Trace, ExchangeRecordsWhatWentOverTheWires) {
  ts::ConsoleScope scope(Bench());
  Bench().Gateway().Answer(ts::GatewayReply::Signed(kBound));
  Traced console;
  Traced::Outcome o =
      console.Send(ts::HttpRequest("POST", "/bindCard?x=1", kBindForm, ts::kFormType));
  ASSERT_EQ(o.traces.size(), 1u);
  const ExchangeTrace& t = o.traces[0];
  const auto seen = Bench().Gateway().Seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& g = seen[0];

  EXPECT_EQ(t.kind, ExchangeTrace::Kind::kExchange);
  // The route is the path alone, without the "?x=1" of the request.
  EXPECT_EQ(t.entry.route, "/bindCard");
  EXPECT_EQ(t.entry.gateway_url, Bench().Gateway().Origin() + "/cashier/bindcard/submit");
  EXPECT_EQ(t.form.at("name"), std::vector<std::string>{"Ann"});
  EXPECT_EQ(t.entry.record_json, g.record);
  // Values in the order of their sorted field names, each followed by "#": bankCardNumber,
  // idCardNum, merchantId, merchantUserId, name, phoneNumber, validTerm. The empty bankCardCvv
  // would sort first but is skipped, otherwise the text would begin with "#".
  EXPECT_EQ(t.entry.signing_text, "6200111#1101#M100#U7#Ann#1390022#1230#");
  EXPECT_EQ(t.entry.signing_sha1, utils::Sha1Hex(t.entry.signing_text));
  EXPECT_EQ(t.entry.hmac, g.hmac);
  EXPECT_TRUE(g.hmac_ok);
  EXPECT_EQ(t.entry.encrypt_key, *g.http.Find("Encryptkey"));
  // The trace describes the encrypted body by its length and hash; both are compared with the
  // bytes the gateway received.
  EXPECT_EQ(t.entry.request_cipher_size, static_cast<std::int64_t>(g.http.body.size()));
  EXPECT_EQ(t.entry.request_cipher_sha256, utils::Sha256Hex(g.http.body));
  EXPECT_EQ(t.entry.answer_status, 200);
  EXPECT_FALSE(t.entry.answer_headers.empty());
  EXPECT_GT(t.entry.answer_cipher_size, 0);
  EXPECT_EQ(t.entry.answer, g.answer);
  // The same rule applied to the answer: bindCardId, bindStatus, merchantId, status. The null note
  // is skipped.
  EXPECT_EQ(t.entry.answer_signing_text, "BC1#BOUND#M100#SUCCESS#");
  EXPECT_EQ(t.entry.check, "good");
  // The ids of the typed records: the answer's, then the request's.
  EXPECT_EQ(t.entry.bind_card_id, "BC1");
  EXPECT_EQ(t.entry.status, "SUCCESS");
  // The first six steps belong to the request, the last five to the answer, which is why "sorted
  // text" and "sha1" occur twice.
  EXPECT_EQ(StepNames(t),
            (std::vector<std::string>{"sorted text", "sha1", "hmac", "key wrap", "aes", "transport",
                                      "unwrap", "decrypt", "sorted text", "sha1", "verify"}));
  // The console lines, in the order printed, and the reply as sent.
  EXPECT_EQ(o.console, (std::vector<std::string>{"note is nil null", "请求成功: SUCCESS"}));
  EXPECT_EQ(t.entry.console_lines, o.console);
  EXPECT_EQ(t.entry.reply.status, 200);
  EXPECT_EQ(t.entry.reply.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(t.entry.reply.body, o.reply.body);
  // Neither AES key is kept.
  for (const std::string& field : {t.entry.record_json, t.entry.signing_text, t.entry.hmac,
                                   t.entry.encrypt_key, t.entry.answer, t.entry.reply.body}) {
    EXPECT_EQ(field.find(g.aesKey), std::string::npos);
  }
}

TEST(Trace, EveryKindOfRequest) {
  ts::ConsoleScope scope(Bench());
  Traced console;
  const ts::Envelope note = Bench().GatewayMessage(R"({"status":"SUCCESS"})");
  struct Case {
    const char* name;
    std::string request;
    ExchangeTrace::Kind kind;
    // "none" stands for requests in which no signature was checked, including a notification that
    // couldn't be decrypted.
    std::string check;
    std::vector<std::string> steps;
  } cases[] = {
      {"notification",
       ts::HttpRequest("POST", "/notify", note.body, "application/json",
                       {{"encryptKey", note.encryptKey}}),
       ExchangeTrace::Kind::kNotification,
       "good",
       {"unwrap", "decrypt", "sorted text", "sha1", "verify"}},
      {"notification without key",
       ts::HttpRequest("POST", "/refundNotify", note.body, "application/json"),
       ExchangeTrace::Kind::kNotification,
       "none",
       {"unwrap!", "decrypt!"}},
      {"callback",
       ts::HttpRequest("GET", "/callback?merchantId=M1&requestId=R1"),
       ExchangeTrace::Kind::kCallback,
       "none",
       {}},
      {"raw post",
       ts::HttpRequest("POST", "/post",
                       "url=" + Bench().Gateway().Origin() + "/x&content-Type=t&data=abc",
                       ts::kFormType),
       ExchangeTrace::Kind::kPost,
       "none",
       {"transport"}},
      {"raw post, no URL",
       ts::HttpRequest("POST", "/post", "data=abc", ts::kFormType),
       ExchangeTrace::Kind::kPost,
       "none",
       {"transport!"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Traced::Outcome o = console.Send(c.request);
    // One console serves all the cases, so this also shows that each request calls the hook
    // exactly once.
    ASSERT_EQ(o.traces.size(), 1u);
    const ExchangeTrace& t = o.traces[0];
    EXPECT_EQ(t.kind, c.kind);
    EXPECT_EQ(t.entry.check, c.check);
    EXPECT_EQ(StepNames(t), c.steps);
    EXPECT_EQ(t.entry.console_lines, o.console);
    EXPECT_EQ(t.entry.reply.body, o.reply.body);
    if (c.kind == ExchangeTrace::Kind::kNotification) {
      EXPECT_EQ(t.entry.notify_body, note.body);
      // Without the key nothing can be decrypted, so the answer stays empty although the body
      // received is still recorded.
      EXPECT_EQ(t.entry.answer, c.check == "good" ? note.text : "");
    }
    // The kind is tested first for a reason: the callback case has no steps, and steps[0] on its
    // empty vector would be out of range.
    if (c.kind == ExchangeTrace::Kind::kPost && c.steps[0] == "transport") {
      EXPECT_EQ(t.entry.answer_status, 200);
      // The page puts a label before the answer. size() counts bytes, so the whole UTF-8 label is
      // removed: seven characters of three bytes, 21 in all.
      EXPECT_EQ(t.entry.answer, o.reply.body.substr(std::string("请求响应内容：").size()));
    }
  }
}

// The transport is the caller's: here an in-process gateway that answers
// without a network, and one that cannot send.
TEST(Trace, TransportOfTheCallersOwn) {
  ts::ConsoleScope scope(Bench());
  std::vector<web::ClientRequest> sent;
  std::mutex mu;
  gomod::ExchangeOptions options;
  const ts::Envelope answer = Bench().GatewayMessage(kBound);
  // The lambda refers to sent, mu and answer, which are declared before the console and so outlive
  // it.
  options.transport = [&](web::ClientRequest req, gomod::TransportDone done) {
    {
      // The inner block releases the lock before done is called, so the rest of the exchange
      // doesn't run while it is held.
      std::lock_guard lock(mu);
      sent.push_back(req);
    }
    if (req.url.find("/cashier/bindcard/unbind") != std::string::npos) {
      // A failure passes the stage and the error with an empty response; success below passes an
      // empty error with the filled one.
      done({web::ClientStage::kSend, base::Error("no route to gateway")}, {});
      return;
    }
    web::ClientResponse resp;
    resp.status = 200;
    resp.headers.Add("Encryptkey", answer.encryptKey);
    resp.body = answer.body;
    done({}, std::move(resp));
  };
  Traced console(options);
  Traced::Outcome ok = console.Send(ts::HttpRequest("POST", "/bindCard", kBindForm, ts::kFormType));
  EXPECT_EQ(ok.reply.body, "请求成功:SUCCESS\n绑卡状态:BOUND\nresponse:" + answer.text);
  // The address still names the bench's gateway, yet no request may have reached it, as the
  // transport answered in its place.
  EXPECT_TRUE(Bench().Gateway().Seen().empty());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url, Bench().Gateway().Origin() + "/cashier/bindcard/submit");
  ASSERT_EQ(sent[0].headers.size(), 4u);
  EXPECT_EQ(sent[0].headers[0].first, "Content-Type");
  EXPECT_EQ(sent[0].headers[1],
            (std::pair<std::string, std::string>{"Encryptkey", ok.traces.at(0).entry.encrypt_key}));

  Traced::Outcome down =
      console.Send(ts::HttpRequest("POST", "/unbindCard", "merchantId=M1", ts::kFormType));
  EXPECT_EQ(down.reply.body, "");
  EXPECT_EQ(down.console, (std::vector<std::string>{"rperr: no route to gateway", "response: "}));
  ASSERT_EQ(down.traces.size(), 1u);
  // Position 5 is the sixth step, after sorted text, sha1, hmac, key wrap and aes: the request was
  // fully prepared before sending failed.
  EXPECT_EQ(down.traces[0].entry.steps.at(5).name, "transport");
  EXPECT_EQ(down.traces[0].entry.steps.at(5).error, "no route to gateway");
  // With no response received, the status keeps its zero value.
  EXPECT_EQ(down.traces[0].entry.answer_status, 0);
}

}  // namespace
