// The gateway logic in-process. A test merchant seals requests the way the
// console does and opens the answers with the merchant's key store, checking
// the gateway's hmac with the toolkit; time is a fake clock moved by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "models/operations.hpp"
#include "sandbox/pages.hpp"
#include "utils/RSAEncryptCert.hpp"
#include "utils/crypto.hpp"

namespace {

using namespace std::chrono_literals;
using sandbox::Clock;
using sandbox::Envelope;
using sandbox::Fault;
using namespace sbtest;

using GatewayTest = sbtest::GatewayFixture;
namespace ops = models::ops;

// ---- Refused requests ----

template <class Back>
std::vector<std::string> KeysOf() {
  // Encodes a default-constructed record, so the expected names come from the record type itself
  // and need no second list here when a member is added to it.
  return MemberNames(models::Encode(Back{}));
}

// A delivered notification: it opens, its hmac verifies, it carries every
// member of its record; rec gets what it says.
template <class Back>
void ReadNotification(const Opened& n, Back& rec) {
  // A fatal assertion returns from this function alone, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE. Otherwise they would go on to check a record that was never filled.
  ASSERT_FALSE(n.openErr) << n.openErr.Message();
  EXPECT_FALSE(n.verifyErr) << n.verifyErr.Message();
  // The vectors are compared element by element, so a missing, extra or renamed member fails even
  // when its value is empty and Decode would not show it.
  EXPECT_EQ(MemberNames(n.text), KeysOf<Back>());
  models::Decode(n.text, rec);
}

// The bad requests are built once and then posted to every operation's path. What must hold is
// that a refusal has the same outer form as a success: status 200, an envelope that opens, an hmac
// that verifies, and the members of that operation's own answer record.
TEST_F(GatewayTest, RefusedRequestsAreSignedFailuresInTheOperationsAnswerRecord) {
  // Every request record begins with merchantId, so one kind of record
  // serves to reach every path.
  models::QueryOrder q{"M100", "R1", ""};
  struct Case {
    std::string name;
    Sealed req;
    std::string errorMsg;  // start of it
  };
  // The key is wrapped with the merchant's certificate instead of the gateway's, so the gateway's
  // private key cannot unwrap it. The body is left as sealed, which puts the fault in the header
  // alone.
  Sealed wrongKey = Seal(q);
  wrongKey.headers.Set("Encryptkey",
                       utils::PublicEncrypt("0123456789abcdef", Keys().merchant.certDer).first);
  // A missing header and an empty one are separate cases with separate messages, hence noKey here
  // and emptyKey below.
  Sealed noKey = Seal(q);
  noKey.headers.Del("Encryptkey");
  Sealed notSealed = Seal(q);
  notSealed.body = "not base64!";
  Sealed emptyKey = Seal(q);
  emptyKey.headers.Set("Encryptkey", "");
  // Sealed properly, but what it seals is no record.
  Sealed notRecord = Seal(q);
  // The key made by Seal is replaced by a known one, because the new body must be encrypted under
  // the same key the header carries. Both layers then open, and the request fails at the parsing
  // step: the content is a JSON array, not an object.
  notRecord.headers.Set("Encryptkey",
                        utils::PublicEncrypt("0123456789abcdef", Keys().gateway.certDer).first);
  notRecord.body = utils::AesECBEncrypt("[\"M100\"]", "0123456789abcdef").first;
  // The cases follow the layers of a request: header, key, body, record, hmac. Each spoils one
  // layer and leaves the ones before it intact, so the message tells which check refused it.
  const std::vector<Case> cases = {
      {"unsigned", Seal(q, false), "hmac missing"},
      {"tampered after signing",
       Seal<models::QueryOrder>(q, true, [](models::QueryOrder& r) { r.RequestId = "R2"; }),
       "hmac verification failed"},
      {"signed by someone else",
       Seal<models::QueryOrder>(
           q, true,
           [](models::QueryOrder& r) {
             // A well-formed signature made with the gateway's own key instead of the merchant's.
             // It decodes as Base64, unlike the "%%%" case below, so the refusal has to come from
             // verification.
             r.Hmac =
                 utils::Sign(utils::Sha1("M100#R1#"), Keys().gatewayPfx, Keys().password).first;
           }),
       "hmac verification failed"},
      {"hmac not Base64",
       Seal<models::QueryOrder>(q, true, [](models::QueryOrder& r) { r.Hmac = "%%%"; }),
       "hmac verification failed"},
      {"no encryptKey", noKey, "encryptKey header missing"},
      {"key for another party", wrongKey, "encryptKey does not unwrap"},
      {"body not sealed", notSealed, "request body does not decrypt"},
      {"empty encryptKey", emptyKey, "encryptKey header empty"},
      {"not a record", notRecord, "request is not a valid record"},
  };
  // The lambda is instantiated once per operation. The value op serves just to carry the type,
  // from which the path and the answer record are taken.
  models::ForEachOperation([&](auto op) {
    using Op = decltype(op);
    const std::string path(Op::info.path);
    for (const auto& c : cases) {
      SCOPED_TRACE(path + ": " + c.name);
      // One sealed request is posted again to path after path. That works because a refused
      // request leaves nothing behind that would make the next one fail differently.
      Envelope e = gw.Handle(path, c.req.headers, c.req.body);
      Opened o = Open(e);
      EXPECT_EQ(e.status, 200);
      ASSERT_FALSE(o.openErr) << o.openErr.Message();
      EXPECT_FALSE(o.verifyErr) << o.verifyErr.Message();
      EXPECT_EQ(o.block.Status, "FAILED");
      // rfind with position 0 is a prefix test: it returns 0 when the message starts with the
      // expected text, so details after it are free to vary. The full message is printed on
      // failure.
      EXPECT_EQ(o.block.ErrorMsg.rfind(c.errorMsg, 0), 0u) << o.block.ErrorMsg;
      EXPECT_EQ(MemberNames(o.text), KeysOf<typename Op::Answer>());
      // The answer has to name M100 even where the request could not be opened, as with noKey or
      // wrongKey. In those cases the number cannot have been read from the request.
      EXPECT_NE(o.text.find("\"merchantId\":\"M100\""), std::string::npos) << o.text;
    }
  });
  // The loop also posted to the order path, so an empty list shows that refusal comes before any
  // work is done.
  EXPECT_TRUE(gw.State().orders.empty());
}

// Here the gateway's own keys are at fault, not the request. The caller still gets status 200 and
// an envelope of the usual outer shape, and the cause is to be found in the log.
TEST_F(GatewayTest, SealingFailuresAreLoggedAndTheAnswerStillGoesOut) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the spoiling lambdas capture nothing. Each
    // changes one option of a fresh copy.
    void (*spoil)(sandbox::Options&);
    std::string line;  // start of the logged line
  };
  const std::vector<Case> cases = {
      {"key store does not open", [](sandbox::Options& o) { o.password = "wrong"; }, "signerr: "},
      {"no merchant certificate", [](sandbox::Options& o) { o.merchantCert = "/nonexistent.cer"; },
       "encerr: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a line logged by the previous case could satisfy the check at the end of the
    // loop.
    logs.clear();
    sandbox::Options o = MakeOptions();
    c.spoil(o);
    // A separate gateway built from the spoiled options. The fixture's gw keeps its working keys,
    // and Seal still makes a request that is properly formed.
    sandbox::Gateway broken{o};
    Sealed s = Seal(models::QueryOrder{"M100", "R1", ""});
    Envelope e = broken.Handle("/onlinePay/query", s.headers, s.body);
    EXPECT_EQ(e.status, 200);
    // This looks at the outer shape alone: the header is present and the body starts with the data
    // member. The answer is not opened, since its signing or sealing has just failed.
    EXPECT_TRUE(e.headers.Has("Encryptkey"));
    EXPECT_EQ(e.body.rfind("{\"data\":\"", 0), 0u) << e.body;
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const std::string& l) {
      return l.rfind(c.line, 0) == 0;
    })) << ::testing::PrintToString(logs);
  }
}

// An unknown path has no operation and so no answer record to put a failure in. The request itself
// is sound, and the reply is a bare 404 without an encryptKey header.
TEST_F(GatewayTest, UnknownPathIsNotFound) {
  Sealed s = Seal(models::QueryOrder{"M100", "R1", ""});
  Envelope e = gw.Handle("/onlinePay/other", s.headers, s.body);
  EXPECT_EQ(e.status, 404);
  EXPECT_FALSE(e.headers.Has("Encryptkey"));
}

// ---- Failure switches ----

struct FaultCase {
  // One row of expectations shared by answers of several operations. The fields go from the
  // outside in: HTTP status, key header, whether the envelope opens, then hmac and Status. When
  // opens is false the later fields are not looked at.
  std::string name;
  Fault fault;
  int status;
  // Kept apart from keyValue because "emptykey" sends the header with an empty value while "nokey"
  // leaves it out. Reading the value gives "" in both cases.
  bool keyHeader;
  std::string keyValue;  // "*" for any non-empty value
  bool opens;
  // Separates the two ways to fail verification: "unsigned" has no hmac at all, "badsign" has one
  // that does not match.
  bool hasHmac;
  bool verifies;
  std::string answerStatus;
};

// Shorthand for one fault. A status of nullopt leaves the answer's own Status in place, whereas ""
// replaces it with an empty one.
Fault F(Fault::Envelope e, bool http500 = false, std::optional<std::string> status = std::nullopt) {
  Fault f;
  f.envelope = e;
  f.http500 = http500;
  f.status = std::move(status);
  return f;
}

// The table assumes an operation whose sound answer is SUCCESS. Callers with another sound answer
// adjust answerStatus, as the refund check does.
std::vector<FaultCase> FaultCases() {
  using E = Fault::Envelope;
  std::vector<FaultCase> cases = {
      {"none", F(E::kNone), 200, true, "*", true, true, true, "SUCCESS"},
      {"unsigned", F(E::kUnsigned), 200, true, "*", true, false, false, "SUCCESS"},
      {"badsign", F(E::kBadSign), 200, true, "*", true, true, false, "SUCCESS"},
      {"emptykey", F(E::kEmptyKey), 200, true, "", false, false, false, ""},
      {"nokey", F(E::kNoKey), 200, false, "", false, false, false, ""},
      {"notjson", F(E::kNotJson), 200, true, "*", false, false, false, ""},
      {"http500", F(E::kNone, true), 500, true, "*", true, true, true, "SUCCESS"},
      {"http500 unsigned", F(E::kUnsigned, true), 500, true, "*", true, false, false, "SUCCESS"},
  };
  // A replaced Status still has to verify, so the replacement is covered by the hmac. "FAIL",
  // "success" and "" are near misses that a reader of the answer must not take for a known status.
  for (std::string w : {"SUCCESS", "FAILED", "INIT", "REDIRECT", "FAIL", "success", ""}) {
    cases.push_back({"status=" + w, F(E::kNone, false, w), 200, true, "*", true, true, true, w});
  }
  return cases;
}

// Checks one answer from the outside in and stops at the first layer the fault is meant to break.
// It holds EXPECTs only, so a mismatch in one case does not end the caller's loop.
void ExpectFault(const FaultCase& c, const Envelope& e) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(e.status, c.status);
  EXPECT_EQ(e.headers.Has("Encryptkey"), c.keyHeader);
  if (c.keyValue == "*") {
    // A sound key is different for different envelopes, so the table can ask just for some value.
    // Empty expectations are compared exactly in the other branch.
    EXPECT_FALSE(e.headers.Get("Encryptkey").empty());
  } else {
    EXPECT_EQ(e.headers.Get("Encryptkey"), c.keyValue);
  }
  Opened o = Open(e);
  EXPECT_EQ(!o.openErr, c.opens) << o.openErr.Message();
  if (!c.opens) {
    // Parse returns an error that is true on failure, so the expectation is that the body is not
    // JSON. The emptykey and nokey cases fail to open for want of a key, and their bodies are not
    // examined.
    if (c.name == "notjson") {
      utils::json::Value v;
      EXPECT_TRUE(utils::json::Parse(e.body, v)) << "body is JSON: " << e.body;
    }
    return;
  }
  EXPECT_EQ(!o.block.Hmac.empty(), c.hasHmac);
  EXPECT_EQ(!o.verifyErr, c.verifies) << o.verifyErr.Message();
  // The second member of Base64Decode's result is its error. It must be clear here: otherwise a
  // reader could reject the answer at decoding and its signature check would go untested.
  if (c.hasHmac && !c.verifies) {
    // A real signature over other text, not a malformed one.
    EXPECT_FALSE(utils::Base64Decode(o.block.Hmac).second);
  }
  EXPECT_EQ(o.block.Status, c.answerStatus);
}

// Sets the switch before a card binding, an operation with no remark to carry markers. A query for
// a binding that does not exist follows each time: its ordinary signed FAILED answer shows the
// switch was used up.
TEST_F(GatewayTest, NextAnswerSwitchSpoilsOneAnswerOfAnyOperation) {
  int n = 0;
  for (const FaultCase& c : FaultCases()) {
    gw.SetNextAnswer(c.fault);
    // The counter gives each round its own merchantUserId, from U1 on. The follow-up query uses
    // U0, which no round binds.
    models::BindCard card{"M100",    std::string("U").append(std::to_string(++n)),
                          "1390022", "6217000011112222",
                          "Ann",     "",
                          "",        "",
                          ""};
    ExpectFault(c, Raw("/cashier/bindcard/submit", card));
    // One shot: the next answer is sound again.
    EXPECT_EQ(Call<ops::BindCardQuery>(models::BindCardQuery{"M100", "U0", "none", ""}).Status,
              "FAILED");
  }
}

// The same faults are asked for through the request's Remark. Each round sends an order and then a
// refund with one remark, so both operations go through the whole table.
TEST_F(GatewayTest, RemarkMarkersSpoilOrderAndRefundAnswers) {
  // A paid order to refund.
  auto paid = Call<ops::Order>(NewOrder("BARCODE", "PAID", "900"));
  ASSERT_EQ(paid.Status, "SUCCESS");
  int n = 0;
  for (const FaultCase& c : FaultCases()) {
    // Describe() gives the words that markers are made of. "none" is not a marker, so the sound
    // case sends an empty remark.
    std::string marker = c.fault.Describe() == "none" ? "" : c.fault.Describe();
    std::string remark;
    // Splits the description at spaces and gives every word its own prefix, with other text
    // between them. "unsigned http500" becomes "note sandbox:unsigned note sandbox:http500 ".
    // After the last word i passes the end and the loop stops; an empty marker never enters it.
    for (std::size_t i = 0; i < marker.size();) {
      std::size_t end = marker.find(' ', i);
      if (end == std::string::npos) end = marker.size();
      remark += "note sandbox:" + marker.substr(i, end - i) + " ";
      i = end + 1;
    }
    models::PayOrder order = NewOrder("BARCODE", std::string("R").append(std::to_string(++n)));
    order.Remark = remark;
    ExpectFault(c, Raw("/onlinePay/order", order));
    // Refunds 1 at a time from the order placed first. Its 900 covers the 15 rounds many times
    // over, so no refund is refused for its amount.
    models::RefundOrder refund{"M100",
                               std::string("F").append(std::to_string(n)),
                               "1",
                               "PAID",
                               "http://merchant.test/rn",
                               remark,
                               ""};
    // The sound answer to a refund is INIT, not SUCCESS, so the row is copied and adapted. A
    // status set by the fault wins and stays as it is. Rows that do not open keep "", because
    // their Status is not read.
    FaultCase asInit = c;
    if (!c.fault.status) asInit.answerStatus = asInit.answerStatus.empty() ? "" : "INIT";
    ExpectFault(asInit, Raw("/onlinePay/refund", refund));
  }
  // The orders were all taken: the markers change the answer, not the work.
  EXPECT_EQ(gw.State().orders.size(), FaultCases().size() + 1);
}

// Parsing is checked through Describe(), which writes envelope, http500 and status in that order
// whatever their order in the remark.
TEST(RemarkMarkers, Parse) {
  struct Case {
    std::string remark;
    std::string described;
  };
  // Envelope markers replace one another, while http500 and status combine with them. The last row
  // yields nothing: markers are case-sensitive, "other" is not a known word, a space may not
  // follow the colon, and "nosandbox:" does not begin with the prefix.
  const Case cases[] = {
      {"", "none"},
      {"gift for Ann", "none"},
      {"sandbox:badsign", "badsign"},
      {"x sandbox:nokey y", "nokey"},
      {"sandbox:unsigned sandbox:notjson", "notjson"},  // the later one wins
      {"sandbox:http500\tsandbox:status=INIT", "http500 status=INIT"},
      {"sandbox:status=", "status="},
      {"sandbox:status=FAIL sandbox:emptykey", "emptykey status=FAIL"},
      {"sandbox:BADSIGN sandbox:other sandbox: nosandbox:nokey", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sandbox::ParseRemarkMarkers(c.remark).Describe(), c.described) << c.remark;
  }
  // Describe() alone would not settle this: status has to be present and empty. Were it nullopt,
  // the answer would keep its own Status.
  EXPECT_EQ(*sandbox::ParseRemarkMarkers("sandbox:status=").status, "");
}

// ---- Card binding ----

TEST_F(GatewayTest, CardBindingWithTheRightAndAWrongCode) {
  auto b = Call<ops::BindCard>(
      models::BindCard{"M100", "U7", "1390022", "6217000011112222", "Ann", "", "", "", ""});
  ASSERT_EQ(b.Status, "SUCCESS");
  EXPECT_EQ(b.BindStatus, "WAIT_CONFIRM");
  // The first six and last four digits are kept and the six between them masked, so
  // 6217000011112222 gives 621700******2222.
  EXPECT_EQ(b.BankCardNumber, "621700******2222");
  ASSERT_FALSE(b.BindCardId.empty());
  // The code is not part of the checked answer. It is read from the gateway's stored binding, then
  // looked for in the log and on the dashboard, where somebody testing by hand would find it.
  std::string first = BindingOf(b.BindCardId).code;
  ASSERT_EQ(first.size(), 6u);
  {
    std::lock_guard lock(logMu);
    EXPECT_NE(std::find_if(logs.begin(), logs.end(),
                           [&](const std::string& l) { return l.find("kaptcha: " + first) == 0; }),
              logs.end());
  }
  EXPECT_NE(sandbox::RenderDashboard(gw.State()).find(first), std::string::npos);

  // The wrong code is chosen against the real one, so the test does not fail by chance when the
  // generated code happens to be 000000.
  auto wrong = Call<ops::BindCardConfirm>(models::BindCardConfirm{
      "M100", "U7", b.BindCardId, first == "000000" ? "000001" : "000000", ""});
  EXPECT_EQ(wrong.Status, "FAILED");
  EXPECT_EQ(wrong.ErrorMsg, "wrong verification code");
  EXPECT_EQ(wrong.BindStatus, "WAIT_CONFIRM");

  auto k = Call<ops::BindCardKaptcha>(models::Kaptcha{"M100", b.BindCardId, ""});
  EXPECT_EQ(k.Status, "SUCCESS");
  std::string second = BindingOf(b.BindCardId).code;
  // A new code may equal the old one by chance, and then the old one would rightly be accepted and
  // the binding confirmed too early. The stale check is left out in that case.
  if (second != first) {
    auto stale =
        Call<ops::BindCardConfirm>(models::BindCardConfirm{"M100", "U7", b.BindCardId, first, ""});
    EXPECT_EQ(stale.Status, "FAILED");
  }
  // Right code, wrong user. The same code is accepted for U7 just below, so a refused attempt does
  // not use it up.
  auto otherUser =
      Call<ops::BindCardConfirm>(models::BindCardConfirm{"M100", "U8", b.BindCardId, second, ""});
  EXPECT_EQ(otherUser.Status, "FAILED");

  auto ok =
      Call<ops::BindCardConfirm>(models::BindCardConfirm{"M100", "U7", b.BindCardId, second, ""});
  EXPECT_EQ(ok.Status, "SUCCESS");
  EXPECT_EQ(ok.BindStatus, "SUCCESS");
  // Once confirmed, the binding takes neither the same code again nor a request for a new one.
  EXPECT_EQ(
      Call<ops::BindCardConfirm>(models::BindCardConfirm{"M100", "U7", b.BindCardId, second, ""})
          .Status,
      "FAILED");
  EXPECT_EQ(Call<ops::BindCardKaptcha>(models::Kaptcha{"M100", b.BindCardId, ""}).Status, "FAILED");

  auto q = Call<ops::BindCardQuery>(models::BindCardQuery{"M100", "U7", b.BindCardId, ""});
  EXPECT_EQ(q.Status, "SUCCESS");
  EXPECT_EQ(q.BindStatus, "SUCCESS");
  EXPECT_EQ(q.Name, "Ann");
  // The binding exists but belongs to M100. Another merchant gets the same message as for an
  // unknown id, so the answer does not reveal that it exists.
  EXPECT_EQ(
      Call<ops::BindCardQuery>(models::BindCardQuery{"M200", "U7", b.BindCardId, ""}).ErrorMsg,
      "binding not found");

  auto u = Call<ops::UnbindCard>(models::BindCardUnbind{"M100", "U7", b.BindCardId, ""});
  EXPECT_EQ(u.Status, "SUCCESS");
  EXPECT_EQ(u.BindStatus, "UNBIND");
  // Unbinding twice is an error, yet the answer still reports the state the binding is in. The
  // query after it shows that the record is kept, not deleted.
  auto again = Call<ops::UnbindCard>(models::BindCardUnbind{"M100", "U7", b.BindCardId, ""});
  EXPECT_EQ(again.Status, "FAILED");
  EXPECT_EQ(again.BindStatus, "UNBIND");
  EXPECT_EQ(
      Call<ops::BindCardQuery>(models::BindCardQuery{"M100", "U7", b.BindCardId, ""}).BindStatus,
      "UNBIND");
}

// Each row spoils one field of an otherwise good card. A refusal must hand out no BindCardId and
// store no binding.
TEST_F(GatewayTest, CardBindingRefusesIncompleteCards) {
  struct Case {
    models::BindCard card;
    std::string errorMsg;
  };
  // The number "62170000" has 8 digits, under the minimum of 12, and "error" has none. Both get
  // the same message, so length and content are one rule.
  const Case cases[] = {
      {{"M100", "", "1390022", "6217000011112222", "Ann", "", "", "", ""},
       "merchantUserId missing"},
      {{"M100", "U7", "1390022", "62170000", "Ann", "", "", "", ""},
       "bankCardNumber must be 12 to 19 digits"},
      {{"M100", "U7", "1390022", "error", "Ann", "", "", "", ""},
       "bankCardNumber must be 12 to 19 digits"},
      {{"M100", "U7", "", "6217000011112222", "Ann", "", "", "", ""}, "phoneNumber missing"},
  };
  for (const auto& c : cases) {
    auto b = Call<ops::BindCard>(c.card);
    EXPECT_EQ(b.Status, "FAILED");
    EXPECT_EQ(b.ErrorMsg, c.errorMsg);
    EXPECT_TRUE(b.BindCardId.empty());
  }
  EXPECT_TRUE(gw.State().bindings.empty());
}

// ---- Orders ----

TEST_F(GatewayTest, PaymentModeCodePicksTheAnswer) {
  struct Case {
    std::string mode;
    std::string status;
    // JSAPI sets two of these, a page to go to and script parameters. BARCODE sets none, because
    // such an order is paid at once and leaves the customer nothing to do.
    bool redirectUrl, scanCode, appParams, jsString, needKaptcha;
    std::string state;  // of the order afterwards; "" when none was taken
  };
  std::string card = BoundCard();
  const Case cases[] = {
      {"CASHIER", "REDIRECT", true, false, false, false, false, "INIT"},
      {"JSAPI", "REDIRECT", true, false, false, true, false, "INIT"},
      {"MINIAPP", "SUCCESS", false, false, false, true, false, "INIT"},
      {"SCAN", "SUCCESS", false, true, false, false, false, "INIT"},
      {"APP", "SUCCESS", false, false, true, false, false, "INIT"},
      {"BARCODE", "SUCCESS", false, false, false, false, false, "SUCCESS"},
      {"PROTOCOL", "SUCCESS", false, false, false, false, true, "INIT"},
      {"cashier", "FAILED", false, false, false, false, false, ""},
      {"", "FAILED", false, false, false, false, false, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Every mode gets the same user and bound card, though PROTOCOL is the one that needs them. A
    // fresh requestId per row keeps the duplicate check out of the way.
    models::PayOrder o = NewOrder(c.mode, std::string("R").append(std::to_string(++n)));
    o.MerchantUserId = "U7";
    o.BindCardId = card;
    auto b = Call<ops::Order>(o);
    EXPECT_EQ(b.Status, c.status) << b.ErrorMsg;
    EXPECT_EQ(!b.RedirectUrl.empty(), c.redirectUrl);
    EXPECT_EQ(!b.ScanCode.empty(), c.scanCode);
    EXPECT_EQ(!b.AppParams.empty(), c.appParams);
    EXPECT_EQ(!b.JsString.empty(), c.jsString);
    EXPECT_EQ(!b.NeedKaptcha.empty(), c.needKaptcha);
    EXPECT_EQ(b.RequestId, o.RequestId);
    // A refused mode has no order to look up, so the checks below would have no id to work with.
    // Note that "cashier" is refused: codes are case-sensitive.
    if (c.state.empty()) {
      EXPECT_TRUE(b.PaymentOrderId.empty());
      EXPECT_NE(b.ErrorMsg.find("paymentModeCode"), std::string::npos);
      continue;
    }
    EXPECT_EQ(OrderOf(b.PaymentOrderId).state, c.state);
    const std::string page = "http://pages.test/pay/" + b.PaymentOrderId;
    if (c.redirectUrl) {
      EXPECT_EQ(b.RedirectUrl, page);
    }
    if (c.scanCode) {
      EXPECT_EQ(b.ScanCode, page);
    }
    // Both fields hold JSON as a string within the record, so they are parsed on their own. They
    // must name the order, or the client could not tell what it is paying for.
    for (const std::string* js : {&b.JsString, &b.AppParams}) {
      if (js->empty()) continue;
      utils::json::Value v;
      EXPECT_FALSE(utils::json::Parse(*js, v)) << *js;
      EXPECT_NE(js->find(b.PaymentOrderId), std::string::npos);
    }
  }
}

// Every order here is refused before it is stored, as the last check shows. Each named requestId
// is used once, so no row can fail as a duplicate instead of for its own reason.
TEST_F(GatewayTest, OrdersThatCannotBeTaken) {
  std::string card = BoundCard();
  struct Case {
    std::string name;
    models::PayOrder order;
    std::string errorMsg;  // part of it
  };
  // Takes the order by value, edits that copy and returns it, so a changed order can be written
  // inside the const table.
  auto with = [](models::PayOrder o, auto f) {
    f(o);
    return o;
  };
  const Case cases[] = {
      {"amount not a number", NewOrder("CASHIER", "A1", "ten"), "orderAmount"},
      {"amount zero", NewOrder("CASHIER", "A2", "0.00"), "orderAmount"},
      {"three decimals", NewOrder("CASHIER", "A3", "1.005"), "orderAmount"},
      {"no requestId", NewOrder("CASHIER", ""), "requestId missing"},
      {"barcode without authCode",
       with(NewOrder("BARCODE", "A4"), [](models::PayOrder& o) { o.AuthCode = ""; }), "authCode"},
      {"protocol without card", NewOrder("PROTOCOL", "A5"), "bound card"},
      {"protocol, card of another user",
       with(NewOrder("PROTOCOL", "A6"),
            [&](models::PayOrder& o) {
              o.MerchantUserId = "U8";
              o.BindCardId = card;
            }),
       "bound card"},
  };
  for (const auto& c : cases) {
    auto b = Call<ops::Order>(c.order);
    EXPECT_EQ(b.Status, "FAILED") << c.name;
    EXPECT_NE(b.ErrorMsg.find(c.errorMsg), std::string::npos) << c.name << ": " << b.ErrorMsg;
  }
  EXPECT_TRUE(gw.State().orders.empty());
}

// A requestId is unique within one merchant and within one kind of request. M200 may reuse R1, and
// a refused repeat must not alter what was stored first.
TEST_F(GatewayTest, RepeatedRequestIdIsRefusedPerMerchant) {
  auto first = Call<ops::Order>(NewOrder("BARCODE", "R1", "50"));
  ASSERT_EQ(first.Status, "SUCCESS");
  // The repeat uses another mode than the first order. The alias in the query at the end, BARCODE,
  // therefore tells that the first order was not overwritten.
  models::PayOrder again = NewOrder("CASHIER", "R1");
  auto repeat = Call<ops::Order>(again);
  EXPECT_EQ(repeat.Status, "FAILED");
  EXPECT_NE(repeat.ErrorMsg.find("requestId already used"), std::string::npos);
  again.MerchantId = "M200";
  EXPECT_EQ(Call<ops::Order>(again).Status, "REDIRECT");

  models::RefundOrder refund{"M100", "F1", "10", "R1", "http://merchant.test/rn", "", ""};
  EXPECT_EQ(Call<ops::Refund>(refund).Status, "INIT");
  // The same refund sent twice would take 20 from the order if it were accepted. The refund count
  // of 1 at the end confirms that it was taken once.
  auto twice = Call<ops::Refund>(refund);
  EXPECT_EQ(twice.Status, "FAILED");
  EXPECT_NE(twice.ErrorMsg.find("requestId already used"), std::string::npos);
  // The order query still finds the first order, with the first refund only.
  auto q = Call<ops::Query>(models::QueryOrder{"M100", "R1", ""});
  EXPECT_EQ(q.TotalRefundCount, "1");
  EXPECT_EQ(q.PaymentModeAlias, "BARCODE");
}

// A protocol payment is finished by a code sent in a second request, not on the payment page. The
// test follows it from INIT through refused attempts to SUCCESS, and then to the one notification
// that results.
TEST_F(GatewayTest, ProtocolPaymentCompletedByReceiptPaymentNotifies) {
  std::string card = BoundCard();
  models::PayOrder o = NewOrder("PROTOCOL", "P1", "12.50");
  o.MerchantUserId = "U7";
  o.BindCardId = card;
  auto b = Call<ops::Order>(o);
  ASSERT_EQ(b.Status, "SUCCESS") << b.ErrorMsg;
  EXPECT_EQ(b.NeedKaptcha, "true");
  std::string code = OrderOf(b.PaymentOrderId).code;
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(Call<ops::Query>(models::QueryOrder{"M100", "P1", ""}).Status, "INIT");
  // The payment page does not complete a protocol payment.
  EXPECT_TRUE(gw.Pay(b.PaymentOrderId).err);

  struct Step {
    models::ReceiptPayment r;
    std::string status, errorMsg;
  };
  // The order of these steps matters. The three refusals come while the order is unpaid and must
  // leave it so, or the fourth step could not succeed. The fifth repeats the fourth exactly and is
  // refused because the order is now paid.
  const Step steps[] = {
      {{"M100", "P1", b.PaymentOrderId, code == "000000" ? "000001" : "000000", ""},
       "FAILED",
       "wrong verification code"},
      {{"M100", "P2", b.PaymentOrderId, code, ""}, "FAILED", "requestId does not match the order"},
      {{"M200", "P1", b.PaymentOrderId, code, ""}, "FAILED", "order not found"},
      {{"M100", "P1", b.PaymentOrderId, code, ""}, "SUCCESS", ""},
      {{"M100", "P1", b.PaymentOrderId, code, ""}, "FAILED", "order already paid"},
  };
  for (const auto& s : steps) {
    auto r = Call<ops::ReceiptPayment>(s.r);
    EXPECT_EQ(r.Status, s.status) << s.r.KaptchaCode;
    EXPECT_EQ(r.ErrorMsg, s.errorMsg);
    // Refused answers also carry the id that was asked about, even for M200, to whom the order
    // does not belong.
    EXPECT_EQ(r.PaymentOrderId, b.PaymentOrderId);
  }

  auto q = Call<ops::Query>(models::QueryOrder{"M100", "P1", ""});
  EXPECT_EQ(q.Status, "SUCCESS");
  EXPECT_EQ(q.OrderAmount, "12.50");
  EXPECT_EQ(q.SerialNumber, b.PaymentOrderId);
  EXPECT_EQ(q.BindCardId, card);
  EXPECT_EQ(q.CompleteDateTime, "2030-01-02 03:04:05");
  EXPECT_FALSE(q.RealBankSerialNumber.empty());

  // Exactly one notification, delivered on the next tick.
  ASSERT_EQ(gw.State().deliveries.size(), 1u);
  gw.Tick();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url, "http://merchant.test/notify");
  bool keyHeader = false;
  // What was sent has its headers as a list of name and value pairs, so the name is compared
  // exactly, with the spelling used towards the merchant.
  for (const auto& [k, v] : sent[0].headers)
    keyHeader = keyHeader || (k == "encryptKey" && !v.empty());
  EXPECT_TRUE(keyHeader);
  Opened n = OpenSent(sent[0]);
  models::PayOrderBacks rec;
  ASSERT_NO_FATAL_FAILURE(ReadNotification(n, rec));
  EXPECT_EQ(rec.Status, "SUCCESS");
  EXPECT_EQ(rec.RequestId, "P1");
  EXPECT_EQ(rec.PaymentOrderId, b.PaymentOrderId);
  sandbox::Snapshot s = gw.State();
  // The snapshot is taken after Tick, so it includes the outcome. The stored record is the plain
  // text inside the envelope, which is what the dashboard can show without opening anything.
  EXPECT_TRUE(s.deliveries[0].delivered);
  EXPECT_EQ(s.deliveries[0].record, n.text);
}

// ---- Refunds ----

TEST_F(GatewayTest, RefundIsInitThenSuccessAndNotifies) {
  auto order = Call<ops::Order>(NewOrder("CASHIER", "R1", "100"));
  models::RefundOrder early{"M100", "F0", "10", "R1", "http://merchant.test/rn", "", ""};
  EXPECT_EQ(Call<ops::Refund>(early).ErrorMsg, "order is not paid");
  ASSERT_FALSE(gw.Pay(order.PaymentOrderId).err);
  // Delivers the payment's own notification now and drops it from sent, so the later counts are of
  // refund notifications alone.
  gw.Tick();  // the payment notification
  sent.clear();

  struct Case {
    models::RefundOrder r;
    std::string status, errorMsg;
  };
  // The rows share one order of 100 and build on each other. 100.01 is too much; 60 and then 40
  // are taken and leave 0.00, so even 0.01 is refused. Both refunds are still INIT at that point,
  // so pending ones count against the remainder.
  const Case cases[] = {
      {{"M100", "F1", "100.01", "R1", "http://merchant.test/rn", "", ""},
       "FAILED",
       "amount exceeds what is left to refund (100.00)"},
      {{"M100", "F2", "-1", "R1", "http://merchant.test/rn", "", ""},
       "FAILED",
       "amount must be a positive amount with at most two decimals"},
      {{"M100", "F3", "1", "NOPE", "http://merchant.test/rn", "", ""}, "FAILED", "order not found"},
      {{"M200", "F4", "1", "R1", "http://merchant.test/rn", "", ""}, "FAILED", "order not found"},
      // By the merchant's requestId or by the gateway's paymentOrderId.
      {{"M100", "F5", "60", "R1", "http://merchant.test/rn", "", ""}, "INIT", ""},
      {{"M100", "F6", "40", order.PaymentOrderId, "http://merchant.test/rn2", "", ""}, "INIT", ""},
      {{"M100", "F7", "0.01", "R1", "http://merchant.test/rn", "", ""},
       "FAILED",
       "amount exceeds what is left to refund (0.00)"},
  };
  for (const auto& c : cases) {
    auto b = Call<ops::Refund>(c.r);
    EXPECT_EQ(b.Status, c.status) << c.r.RequestId;
    EXPECT_EQ(b.ErrorMsg, c.errorMsg) << c.r.RequestId;
    // A serial number is given exactly to the refunds that were accepted.
    EXPECT_EQ(b.SerialNumber.empty(), c.status != "INIT");
  }

  auto query = [&](const std::string& id) {
    return Call<ops::RefundQuery>(models::QueryOrder{"M100", id, ""});
  };
  EXPECT_EQ(query("F5").Status, "INIT");
  // A refused refund leaves no record, so its requestId cannot be queried.
  EXPECT_EQ(query("F1").ErrorMsg, "refund not found");
  // No time has passed since the refunds were accepted, so nothing is due yet.
  gw.Tick();
  EXPECT_TRUE(sent.empty());

  // Checks both sides of the limit: at 999 ms the refund is still INIT, and at 1000 ms it is done.
  // The query shows the new status before any further Tick has run.
  now += 999ms;
  EXPECT_EQ(query("F5").Status, "INIT");
  now += 1ms;
  auto done = query("F5");
  EXPECT_EQ(done.Status, "SUCCESS");
  EXPECT_EQ(done.Amount, "60");
  EXPECT_EQ(done.Currency, "CNY");
  EXPECT_EQ(done.CompleteDateTime, "2030-01-02 03:04:05");
  EXPECT_EQ(query("F6").Status, "SUCCESS");

  gw.Tick();
  // One Tick sends both notifications, in the order the refunds were made, each to the address
  // given with its own refund.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].url, "http://merchant.test/rn");
  EXPECT_EQ(sent[1].url, "http://merchant.test/rn2");
  models::RefundOrderBack rec;
  ASSERT_NO_FATAL_FAILURE(ReadNotification(OpenSent(sent[0]), rec));
  EXPECT_EQ(rec.Status, "SUCCESS");
  EXPECT_EQ(rec.RequestId, "F5");
  EXPECT_EQ(rec.SerialNumber, done.SerialNumber);

  auto q = Call<ops::Query>(models::QueryOrder{"M100", "R1", ""});
  EXPECT_EQ(q.TotalRefundCount, "2");
  // The sum is 60 + 40, formatted with two decimals. The refund query above returns its amount as
  // the merchant wrote it, "60".
  EXPECT_EQ(q.TotalRefundAmount, "100.00");
}

// ---- Notification delivery ----

TEST_F(GatewayTest, DeliveryRetriedWithGrowingDelaysUntilSuccess) {
  // The receiver uses up one reply per attempt. An empty body and a lower-case "success" both
  // count as failure.
  replies = {"", "success", "SUCCESS"};
  auto b = Call<ops::Order>(NewOrder("BARCODE", "R1"));
  ASSERT_EQ(b.Status, "SUCCESS");
  const Clock::time_point start = now;
  EXPECT_EQ(gw.Tick(), start + 10ms);  // first attempt fails, retry after 10 ms
  EXPECT_EQ(sent.size(), 1u);
  // One millisecond short of the retry time, so this Tick must send nothing.
  now += 9ms;
  gw.Tick();
  EXPECT_EQ(sent.size(), 1u);
  now = start + 10ms;
  EXPECT_EQ(gw.Tick(), start + 30ms);  // second fails ("success" is not "SUCCESS"), then 20 ms
  EXPECT_EQ(sent.size(), 2u);
  now = start + 30ms;
  // The delay doubled from 10 to 20 ms, which puts the third attempt at 30 ms after the start. It
  // succeeds, and max() means that nothing is waiting any more.
  EXPECT_EQ(gw.Tick(), Clock::time_point::max());
  ASSERT_EQ(sent.size(), 3u);
  for (const Sent& s : sent) EXPECT_EQ(s.body, sent[0].body);  // the same envelope each time

  sandbox::Delivery d = gw.State().deliveries.at(0);
  EXPECT_TRUE(d.delivered);
  ASSERT_EQ(d.attempts.size(), 3u);
  EXPECT_FALSE(d.attempts[0].delivered);
  EXPECT_EQ(d.attempts[1].reply, "success");
  EXPECT_TRUE(d.attempts[2].delivered);
  // Well past any further retry time, to show that a delivered notification is not sent again.
  now += 1h;
  gw.Tick();
  EXPECT_EQ(sent.size(), 3u);
}

// Covers the other end of a delivery: three failures use up its attempts, and after that it is
// sent again only on request.
TEST_F(GatewayTest, DeliveryStopsAfterMaxAttemptsAndCanBeSentAgain) {
  replies = std::vector<std::string>(3, "FAIL");
  gw.Handle("/onlinePay/order", Seal(NewOrder("BARCODE", "R1")).headers,
            "");  // refused: nothing to notify
  EXPECT_TRUE(gw.State().deliveries.empty());
  ASSERT_EQ(Call<ops::Order>(NewOrder("BARCODE", "R1")).Status, "SUCCESS");
  // Ten rounds a second apart are more than the three attempts need, so a fourth would show up in
  // sent if the limit did not hold.
  for (int i = 0; i < 10; ++i) {
    gw.Tick();
    now += 1s;
  }
  EXPECT_EQ(sent.size(), 3u);
  sandbox::Delivery d = gw.State().deliveries.at(0);
  EXPECT_FALSE(d.delivered);
  EXPECT_EQ(d.left, 0);
  EXPECT_EQ(d.attempts.size(), 3u);
  // The dashboard text says that the delivery was given up, which sets it apart from one still
  // waiting for a retry.
  EXPECT_NE(sandbox::RenderDashboard(gw.State()).find("已放弃"), std::string::npos);

  EXPECT_TRUE(gw.Resend(2));
  EXPECT_FALSE(gw.Resend(1));
  // The three FAIL replies are used up, so the first new attempt succeeds. The history is kept
  // across the resend: 3 old attempts and 1 new make 4.
  for (int i = 0; i < 10; ++i) {
    gw.Tick();
    now += 1s;
  }
  EXPECT_EQ(sent.size(), 4u);  // a fresh budget, and the receiver now says SUCCESS
  d = gw.State().deliveries.at(0);
  EXPECT_TRUE(d.delivered);
  EXPECT_EQ(d.attempts.size(), 4u);
}

TEST_F(GatewayTest, NextNotificationSwitchSpoilsOneNotification) {
  // Combines a bad signature with a replaced status, to show that one switch carries both parts
  // through to the notification.
  Fault f;
  f.envelope = Fault::Envelope::kBadSign;
  f.status = "FAILED";
  gw.SetNextNotification(f);
  // Both orders are paid before any Tick, so two notifications are waiting when the switch has
  // long been set. The first takes it and the second goes out sound.
  for (std::string id : {"R1", "R2"}) {
    // The answers are left alone.
    ASSERT_EQ(Call<ops::Order>(NewOrder("BARCODE", id)).Status, "SUCCESS");
  }
  gw.Tick();
  ASSERT_EQ(sent.size(), 2u);
  Opened spoiled = OpenSent(sent[0]), sound = OpenSent(sent[1]);
  EXPECT_TRUE(spoiled.verifyErr);
  EXPECT_EQ(spoiled.block.Status, "FAILED");
  EXPECT_FALSE(sound.verifyErr);
  EXPECT_EQ(sound.block.Status, "SUCCESS");
  // The delivery remembers which fault it was given, in Describe() form, so a spoiled notification
  // can be told from a real failure.
  EXPECT_EQ(gw.State().deliveries[0].fault, "badsign status=FAILED");
}

}  // namespace
