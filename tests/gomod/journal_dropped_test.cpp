// A journal that cannot write: the replies still name their entries, say
// how many were lost, and a lost entry's id answers "not stored".
#include <gtest/gtest.h>

#include "gomod/App.hpp"
#include "gomod/journal_hook.hpp"
#include "journal/journal.hpp"
#include "support/console_routes.hpp"
#include "support/fakegateway.hpp"
#include "support/rawhttp.hpp"

namespace {

namespace ts = testsupport;

// Every write fails, as on a full disk.
class FullDisk final : public journal::Store {
 public:
  base::Error Append(const std::vector<journal::Entry>&) override {
    return base::Error("database or disk is full");
  }
  base::Error List(const journal::ListQuery&, std::vector<journal::Entry>&) override { return {}; }
  base::Error Get(std::int64_t, journal::Entry&, bool& found) override {
    found = false;
    return {};
  }
  base::Error Export(const std::function<void(const journal::Entry&)>&) override { return {}; }
  base::Error Retain(std::size_t, std::int64_t) override { return {}; }
  std::int64_t LastId() override { return 0; }
};

TEST(JournalDropped, RepliesSayWhatWasLost) {
  auto j = std::make_shared<journal::Journal>(std::make_unique<FullDisk>(),
                                              journal::JournalOptions{}, nullptr);
  gomod::ExchangeOptions options;
  gomod::AttachJournal(
      options, j,
      {0, std::string(QP_SOURCE_DIR) + "/src/velmora_onlinequickpay/view/journal", {}, {}});
  ts::LoopbackServer server(ts::ConsoleRoutes(std::move(options)));

  ts::RawResponse first =
      ts::RoundTrip(server.Port(), ts::HttpRequest("GET", "/callback?requestId=R1"));
  const std::string id = first.Header("X-Journal-Entry");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(first.Header("X-Journal-Dropped"), "");  // nothing lost yet
  j->Flush();

  ts::RawResponse second =
      ts::RoundTrip(server.Port(), ts::HttpRequest("GET", "/callback?requestId=R2"));
  EXPECT_FALSE(second.Header("X-Journal-Entry").empty());
  // At least the first; this one too when the writer was quicker than the reply.
  const std::string lost_so_far = second.Header("X-Journal-Dropped");
  EXPECT_TRUE(lost_so_far == "1" || lost_so_far == "2") << lost_so_far;

  ts::RawResponse lost =
      ts::RoundTrip(server.Port(), ts::HttpRequest("GET", "/journal/api/entries/" + id));
  EXPECT_EQ(lost.status, 410);
  EXPECT_NE(lost.body.find("disk is full"), std::string::npos) << lost.body;
}

}  // namespace
