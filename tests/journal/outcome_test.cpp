// The failure's cause, read from an entry's steps: one table of the ways an
// exchange, a notification or a post goes wrong.
#include "journal/outcome.hpp"

#include <gtest/gtest.h>

#include "journal/entry_json.hpp"
#include "journal/store.hpp"

namespace {

using journal::Cause;
using journal::Entry;
using journal::Step;

// An exchange as the console records it: the request's steps, the
// transport, then the answer's, every one fine; each case spoils one thing.
Entry Exchange() {
  Entry e;
  e.kind = "exchange";
  e.route = "/order";
  for (const char* name : {"sorted text", "sha1", "hmac", "key wrap", "aes", "transport", "unwrap",
                           "decrypt", "sorted text", "sha1", "verify"})
    e.steps.push_back({name, 10, ""});
  e.answer_status = 200;
  e.answer_headers = {{"Content-Type", "application/json"}, {"Encryptkey", "K"}};
  e.answer_cipher_size = 44;
  e.check = "good";
  e.status = "SUCCESS";
  return e;
}

// The steps up to and including the one named, the last failing with error.
void FailAt(Entry& e, std::size_t index, const std::string& error) {
  e.steps.resize(index + 1);
  e.steps[index].error = error;
  e.error = error;
  e.check = "none";
  e.status.clear();
}

constexpr std::size_t kHmac = 2, kTransport = 5, kUnwrap = 6, kDecrypt = 7, kVerify = 10;

TEST(JournalOutcome, CausesFromTheSteps) {
  struct Case {
    const char* name;
    void (*spoil)(Entry&);
    Cause cause;
    const char* step;
    int http;
  };
  const Case cases[] = {
      {"verified SUCCESS", [](Entry&) {}, Cause::kOk, "", 200},
      {"verified, HTTP 500", [](Entry& e) { e.answer_status = 500; }, Cause::kOk, "", 500},
      {"INIT is no failure", [](Entry& e) { e.status = "INIT"; }, Cause::kOk, "", 200},
      {"the key store did not sign",
       [](Entry& e) {
         e.steps[kHmac].error = "open key store: no such file";
         e.error = e.steps[kHmac].error;
         e.status = "FAILED";  // the gateway refused the unsigned request, as it should
       },
       Cause::kLocal, "hmac", 200},
      {"no answer",
       [](Entry& e) {
         FailAt(e, kTransport, "dial tcp: connection refused");
         e.answer_status = 0;
         e.answer_headers.clear();
       },
       Cause::kNoAnswer, "transport", 0},
      {"not JSON",
       [](Entry& e) {
         FailAt(e, kDecrypt, "pkcs7: nothing to unpad");
         e.answer_cipher_size = 0;
       },
       Cause::kNotJson, "decrypt", 200},
      {"not JSON, HTTP 502",
       [](Entry& e) {
         FailAt(e, kDecrypt, "pkcs7: nothing to unpad");
         e.answer_cipher_size = 0;
         e.answer_status = 502;
       },
       Cause::kNotJson, "decrypt", 502},
      {"no Encryptkey header",
       [](Entry& e) {
         FailAt(e, kUnwrap, "crypto/rsa: decryption error");
         e.answer_headers = {{"Content-Type", "application/json"}};
       },
       Cause::kNoKey, "unwrap", 200},
      {"empty Encryptkey header (NO Data)",
       [](Entry& e) {
         e.steps.resize(kTransport + 1);
         e.answer_headers = {{"encryptkey", ""}};
         e.check = "none";
         e.status.clear();
       },
       Cause::kNoKey, "", 200},
      {"a key that does not unwrap",
       [](Entry& e) { FailAt(e, kUnwrap, "crypto/rsa: decryption error"); }, Cause::kUnwrap,
       "unwrap", 200},
      {"data that does not decrypt",
       [](Entry& e) { FailAt(e, kDecrypt, "crypto/cipher: input not full blocks"); },
       Cause::kDecrypt, "decrypt", 200},
      {"unsigned", [](Entry& e) { e.check = "unsigned"; }, Cause::kUnsigned, "", 200},
      {"bad signature",
       [](Entry& e) {
         e.steps[kVerify].error = "crypto/rsa: verification error";
         e.error = e.steps[kVerify].error;
         e.check = "bad";
       },
       Cause::kBadSignature, "verify", 200},
      {"gateway FAILED", [](Entry& e) { e.status = "FAILED"; }, Cause::kGatewayFailed, "", 200},
      {"gateway FAILED, HTTP 500",
       [](Entry& e) {
         e.status = "FAILED";
         e.answer_status = 500;
       },
       Cause::kGatewayFailed, "", 500},
  };
  for (const Case& c : cases) {
    Entry e = Exchange();
    c.spoil(e);
    journal::Outcome o = journal::OutcomeOf(e);
    EXPECT_EQ(o.cause, c.cause) << c.name << ": " << journal::CauseCode(o.cause);
    EXPECT_EQ(o.step, c.step) << c.name;
    EXPECT_EQ(o.http_status, c.http) << c.name;
    EXPECT_EQ(o.Failed(), journal::IsFailure(e)) << c.name << ": the filter agrees";
  }
}

TEST(JournalOutcome, NotificationsPostsAndSummaries) {
  struct Case {
    const char* name;
    Entry e;
    Cause cause;
  };
  auto make = [](std::string kind, std::vector<Step> steps, std::string check,
                 std::string status = "", std::string outcome = "") {
    Entry e;
    e.kind = std::move(kind);
    e.steps = std::move(steps);
    e.check = std::move(check);
    e.status = std::move(status);
    e.outcome = std::move(outcome);
    for (const Step& s : e.steps)
      if (e.error.empty()) e.error = s.error;
    return e;
  };
  Entry not_json =
      make("notification", {{"unwrap", 1, ""}, {"decrypt", 1, "pkcs7: nothing"}}, "none");
  not_json.notify_body = "<html>";
  not_json.notify_encrypt_key = "K";
  Entry bad_data = not_json;
  bad_data.notify_body = "{\"data\":\"AAAA\"}";
  Case cases[] = {
      {"notification without a key (NO Data)", make("notification", {}, "none"), Cause::kNoKey},
      {"notification not JSON", not_json, Cause::kNotJson},
      {"notification that does not decrypt", bad_data, Cause::kDecrypt},
      {"notification verified", make("notification", {{"verify", 1, ""}}, "good", "SUCCESS"),
       Cause::kOk},
      {"post answered", make("post", {{"transport", 1, ""}}, "none"), Cause::kOk},
      {"post unanswered", make("post", {{"transport", 1, "timeout"}}, "none"), Cause::kNoAnswer},
      {"callback", make("callback", {}, "none"), Cause::kOk},
      // Read back from the list: no steps, the stored code.
      {"summary with its code", make("exchange", {}, "none", "", "not_json"), Cause::kNotJson},
      {"summary kept before the code", make("exchange", {}, "none"), Cause::kNoAnswer},
      {"old summary, unsigned", make("exchange", {}, "unsigned"), Cause::kUnsigned},
  };
  for (const Case& c : cases) EXPECT_EQ(journal::OutcomeOf(c.e).cause, c.cause) << c.name;
}

TEST(JournalOutcome, CodesAndJson) {
  for (std::size_t i = 0; i < journal::kCauseCount; ++i) {
    Cause c = static_cast<Cause>(i);
    EXPECT_EQ(journal::CauseFromCode(journal::CauseCode(c)), c);
    EXPECT_FALSE(journal::CauseLabel(c).empty());
  }
  EXPECT_EQ(journal::CauseFromCode("nonsense"), Cause::kOtherError);

  Entry e = Exchange();
  FailAt(e, kDecrypt, "pkcs7: nothing to unpad");
  e.answer_cipher_size = 0;
  e.answer_status = 500;
  e.ids = {{"merchantId", "M1"}, {"serialNumber", "RF-1"}};
  const std::string summary = journal::SummaryJson(e);
  EXPECT_NE(summary.find("\"outcome\":{\"code\":\"not_json\",\"label\":\"应答不是 JSON\","
                         "\"failed\":true,\"step\":\"decrypt\","
                         "\"error\":\"pkcs7: nothing to unpad\",\"http_status\":500}"),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("\"ids\":{\"merchantId\":\"M1\",\"serialNumber\":\"RF-1\"}"),
            std::string::npos);
  // The way back keeps the code and the ids.
  Entry back;
  ASSERT_FALSE(journal::ParseEntry(journal::EntryJson(e), back));
  EXPECT_EQ(back.outcome, "not_json");
  EXPECT_EQ(back.ids, e.ids);
}

}  // namespace
