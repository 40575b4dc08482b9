// What the journal fills in for the list and the search.
#include <gtest/gtest.h>

#include <functional>

#include "journal/entry_json.hpp"
#include "journal/journal.hpp"
#include "models/models.hpp"
#include "utils/json.hpp"

namespace {

using journal::Entry;

// The ids come with the records: typed ones by their fields, an answer
// known only as JSON by its top-level texts; the form fills the rest.
TEST(JournalEntry, IdsFromTheRecordsThenTheForm) {
  // Both records carry PO-9 as the order id, so only the request id and the status show which of
  // them an entry's values came from.
  models::RefundOrder refund{};
  refund.RequestId = "RF-1";
  refund.OrderId = "PO-9";
  models::PayOrderBacks paid{};
  paid.RequestId = "REQ-1";
  paid.PaymentOrderId = "PO-9";
  paid.Status = "SUCCESS";
  // Each fill prepares a fresh entry, and the fields after it hold what that entry must contain
  // once CompleteSummary has run. An empty string there means that nothing may have been filled
  // in.
  struct Case {
    const char* name;
    std::function<void(Entry&)> fill;
    std::string request_id, order_id, bind_card_id, status, error;
    std::int64_t duration_ms;
  };
  // ParseFlat yields something false on success, hence ASSERT_FALSE. Text that is valid JSON but
  // no object must parse too: the case with a top-level array comes through here and expects
  // TakeIds to find no ids in it. A failed assertion leaves only this lambda, so the checks in the
  // loop still run.
  auto parsed = [](Entry& e, const char* answer) {
    utils::json::FlatTree tree;
    ASSERT_FALSE(utils::json::ParseFlat(answer, tree)) << answer;
    journal::TakeIds(e, tree);
  };
  const Case cases[] = {
      {"typed order answer", [&](Entry& e) { journal::TakeIds(e, paid, journal::From::kAnswer); },
       "REQ-1", "PO-9", "", "SUCCESS", "", 0},
      {"refund from the request; the answer's keys in any case, the later wins",
       [&](Entry& e) {
         // The request gives RF-1 and PO-9 first. The answer's empty requestId must not wipe RF-1,
         // and of its two spellings of status the second one read, FAILED, replaces INIT.
         journal::TakeIds(e, refund, journal::From::kRequest);
         parsed(e, R"({"status":"INIT","Status":"FAILED","requestId":""})");
       },
       "RF-1", "PO-9", "", "FAILED", "", 0},
      {"the answer's ids win over the request's",
       [&](Entry& e) {
         // The order of the calls matters here: the request is taken first, then the answer
         // overwrites RF-1 with REQ-1 and adds SUCCESS.
         journal::TakeIds(e, refund, journal::From::kRequest);
         journal::TakeIds(e, paid, journal::From::kAnswer);
       },
       "REQ-1", "PO-9", "", "SUCCESS", "", 0},
      {"nothing came back: ids from the form, the error from the steps",
       [](Entry& e) {
         // The form's bindCardId is taken over, but a requestId whose value is the word "error" is
         // not: the expected request id stays empty.
         e.form = {{"bindCardId", "BC-3"}, {"requestId", "error"}};
         // The step times are microseconds and the entry's duration is milliseconds: 400 + 2600 +
         // 0 = 3000, so 3. Cutting each step down to whole milliseconds before adding would give
         // 2. The error is the first step text that is not empty, so "later" is passed over.
         e.steps = {{"sign", 400, ""}, {"post", 2600, "网关不可达"}, {"verify", 0, "later"}};
       },
       "", "", "BC-3", "", "网关不可达", 3},
      {"an answer that is no object", [&](Entry& e) { parsed(e, R"(["requestId","R"])"); }, "", "",
       "", "", "", 0},
      {"what the caller set stays",
       [](Entry& e) {
         // Values already present survive CompleteSummary: the form's "theirs" does not replace
         // "mine", and having no steps does not reset 42 to 0.
         e.request_id = "mine";
         e.duration_ms = 42;
         e.form = {{"requestId", "theirs"}};
       },
       "mine", "", "", "", "", 42},
  };
  for (const Case& c : cases) {
    Entry e;
    c.fill(e);
    // This has to follow fill, because it completes the entry from the form and steps that fill
    // put there and keeps the ids already taken from the records.
    journal::CompleteSummary(e);
    EXPECT_EQ(e.request_id, c.request_id) << c.name;
    EXPECT_EQ(e.order_id, c.order_id) << c.name;
    EXPECT_EQ(e.bind_card_id, c.bind_card_id) << c.name;
    EXPECT_EQ(e.status, c.status) << c.name;
    EXPECT_EQ(e.error, c.error) << c.name;
    EXPECT_EQ(e.duration_ms, c.duration_ms) << c.name;
    // No case sets check, so even an entry with status FAILED must report "none"; the status of an
    // answer does not decide this field.
    EXPECT_EQ(e.check, "none") << c.name;
  }
}

TEST(JournalEntry, TimeAndOperationNames) {
  // Times count milliseconds from the Unix epoch in UTC. The fraction is padded to three digits,
  // so 7 ms reads .007, and one millisecond past the end of year 9999 the year grows to five
  // digits instead of wrapping.
  const struct {
    std::int64_t ms;
    const char* text;
  } times[] = {
      {1'700'000'000'007, "2023-11-14T22:13:20.007Z"},
      {0, "1970-01-01T00:00:00.000Z"},
      {1'709'208'000'450, "2024-02-29T12:00:00.450Z"},  // a leap day
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
      {253'402'300'800'000, "10000-01-01T00:00:00.000Z"},  // past four digits
  };
  for (const auto& t : times) EXPECT_EQ(journal::FormatTime(t.ms), t.text) << t.ms;
  EXPECT_EQ(journal::OperationName("/bindCardConfirm"), "确认绑卡");
  EXPECT_EQ(journal::OperationName("/refundNotify"), "退款通知");
  // A route with no name of its own comes back unchanged, leading slash included.
  EXPECT_EQ(journal::OperationName("/elsewhere"), "/elsewhere");
  EXPECT_EQ(journal::OperationName("/"), "/") << "a row without a name keeps its route";
}

}  // namespace

// Every member goes out under its stored name, in the stored order, and
// comes back as it was: the pages and the store read these names.
TEST(JournalEntry, EveryMemberRoundTrips) {
  // Designated initializers must follow the order in which Entry declares its members, so a new
  // member belongs at its matching place here. Give it a value other than its default, or losing
  // it on the way would not show. The form repeats the key "a" on purpose: parsing must keep both
  // pairs and their order.
  const Entry e{.id = 7,
                .time_ms = 1'700'000'000'007,
                .kind = "exchange",
                .route = "/refund",
                .gateway_url = "https://g/refund",
                .form = {{"a", "1"}, {"a", "2"}},
                .record_json = R"({"r":1})",
                .signing_text = "s#",
                .signing_sha1 = "sha1",
                .hmac = "hm",
                .encrypt_key = "ek",
                .request_cipher_size = 11,
                .request_cipher_sha256 = "rq",
                .answer_cipher_size = 22,
                .answer_cipher_sha256 = "an",
                .answer_status = 502,
                .answer_headers = {{"H", "v"}},
                .answer = R"({"x":"y"})",
                .answer_signing_text = "as#",
                .check = "bad",
                .steps = {{"unwrap", 3, ""}, {"verify", 4, "verr: x"}},
                .console_lines = {"l1", "l2"},
                .reply = {404, "text/plain", "body"},
                .notify_body = "nb",
                .notify_encrypt_key = "nk",
                .detail = R"({"d":1})",
                .request_id = "R1",
                .order_id = "O1",
                .bind_card_id = "B1",
                .status = "FAILED",
                .duration_ms = 9,
                .error = "why",
                .outcome = "bad_signature",
                .ids = {{"orderId", "O1"}, {"serialNumber", "S1"}},
                .cuts = {{"notify_body", 9, "ab12"}}};

  const std::string text = journal::EntryJson(e);
  utils::json::Value v;
  ASSERT_FALSE(utils::json::Parse(text, v)) << text;
  // The names are collected in the order in which they were parsed, so adding, renaming or moving
  // a member changes the comparison below.
  std::vector<std::string> names;
  for (const auto& [k, m] : v.members) names.push_back(k);
  // The names "time" and "operation" appear in the output although the entry above sets no members
  // called that.
  EXPECT_EQ(names, (std::vector<std::string>{"id",
                                             "time",
                                             "time_ms",
                                             "kind",
                                             "route",
                                             "operation",
                                             "gateway_url",
                                             "request_id",
                                             "order_id",
                                             "bind_card_id",
                                             "status",
                                             "check",
                                             "duration_ms",
                                             "error",
                                             "outcome",
                                             "ids",
                                             "form",
                                             "record_json",
                                             "signing_text",
                                             "signing_sha1",
                                             "hmac",
                                             "encrypt_key",
                                             "request_cipher_size",
                                             "request_cipher_sha256",
                                             "answer_cipher_size",
                                             "answer_cipher_sha256",
                                             "answer_status",
                                             "answer_headers",
                                             "answer",
                                             "answer_signing_text",
                                             "steps",
                                             "console_lines",
                                             "reply",
                                             "notify_body",
                                             "notify_encrypt_key",
                                             "detail",
                                             "cuts"}));
  // The summary is the full text cut just before "form" and closed with a brace, so it runs from
  // "id" through "ids". A member meant for the summary must therefore be written ahead of "form".
  EXPECT_EQ(journal::SummaryJson(e), text.substr(0, text.find(",\"form\"")) + "}");

  Entry back;
  ASSERT_FALSE(journal::ParseEntry(text, back));
  // The entries are compared through their JSON, so a value that ParseEntry dropped or altered
  // shows up as a difference between the two texts.
  EXPECT_EQ(journal::EntryJson(back), text);
}
