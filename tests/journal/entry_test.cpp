// What the journal fills in for the list and the search.
#include <gtest/gtest.h>

#include "journal/entry_json.hpp"
#include "journal/journal.hpp"

namespace {

using journal::Entry;

TEST(JournalEntry, CompleteSummary) {
  struct Case {
    const char* name;
    Entry in;
    std::string request_id, order_id, bind_card_id, status, error;
    std::int64_t duration_ms;
  };
  auto with = [](auto set) {
    Entry e;
    set(e);
    return e;
  };
  const Case cases[] = {
      {"order answer", with([](Entry& e) {
         e.record_json = R"({"requestId":"REQ-1","bindCardId":""})";
         e.answer = R"({"requestId":"REQ-1","paymentOrderId":"PO-9","status":"SUCCESS"})";
       }),
       "REQ-1", "PO-9", "", "SUCCESS", "", 0},
      {"refund from the record; answer keys in any case, the later wins", with([](Entry& e) {
         e.record_json = R"({"requestId":"RF-1","orderId":"PO-9"})";
         e.answer = R"({"status":"INIT","Status":"FAILED"})";
       }),
       "RF-1", "PO-9", "", "FAILED", "", 0},
      {"nothing came back: ids from the form, the error from the steps", with([](Entry& e) {
         e.form = {{"bindCardId", "BC-3"}, {"requestId", "error"}};
         e.steps = {{"sign", 400, ""}, {"post", 2600, "网关不可达"}, {"verify", 0, "later"}};
       }),
       "", "", "BC-3", "", "网关不可达", 3},
      {"answer not JSON", with([](Entry& e) { e.answer = "NO Data"; }), "", "", "", "", "", 0},
      {"what the caller set stays", with([](Entry& e) {
         e.request_id = "mine";
         e.duration_ms = 42;
         e.answer = R"({"requestId":"theirs"})";
       }),
       "mine", "", "", "", "", 42},
  };
  for (const Case& c : cases) {
    Entry e = c.in;
    journal::CompleteSummary(e);
    EXPECT_EQ(e.request_id, c.request_id) << c.name;
    EXPECT_EQ(e.order_id, c.order_id) << c.name;
    EXPECT_EQ(e.bind_card_id, c.bind_card_id) << c.name;
    EXPECT_EQ(e.status, c.status) << c.name;
    EXPECT_EQ(e.error, c.error) << c.name;
    EXPECT_EQ(e.duration_ms, c.duration_ms) << c.name;
    EXPECT_EQ(e.check, "none") << c.name;
  }
}

TEST(JournalEntry, TimeAndOperationNames) {
  EXPECT_EQ(journal::FormatTime(1'700'000'000'007), "2023-11-14T22:13:20.007Z");
  EXPECT_EQ(journal::OperationName("/bindCardConfirm"), "确认绑卡");
  EXPECT_EQ(journal::OperationName("/refundNotify"), "退款通知");
  EXPECT_EQ(journal::OperationName("/elsewhere"), "/elsewhere");
  EXPECT_EQ(journal::OperationName("/"), "/") << "a row without a name keeps its route";
}

}  // namespace
