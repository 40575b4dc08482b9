// What the gateway keeps when a test bench runs for long: a bounded number
// of records per merchant, the oldest finished ones dropped first, nothing
// still due dropped; and a dashboard bounded whatever the gateway holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"
#include "models/operations.hpp"
#include "sandbox/pages.hpp"

namespace {

using namespace sbtest;
namespace ops = models::ops;

class RetentionTest : public GatewayFixture {
 protected:
  sandbox::Options Keeping(std::size_t n) {
    sandbox::Options o = MakeOptions();
    o.keep = n;
    return o;
  }

  // The verified answer of operation Op from gateway g.
  template <class Op>
  typename Op::Answer Ask(sandbox::Gateway& g, const typename Op::Request& req) {
    Sealed s = Seal(req);
    Opened o = Open(g.Handle(Op::info.path, s.headers, s.body));
    EXPECT_FALSE(o.verifyErr) << o.verifyErr.Message();
    typename Op::Answer b;
    models::Decode(o.text, b);
    return b;
  }

  static std::vector<std::string> OrderRequests(const sandbox::Snapshot& s) {
    std::vector<std::string> out;
    for (const auto& o : s.orders) out.push_back(o.merchantId + "/" + o.requestId);
    return out;
  }
};

TEST_F(RetentionTest, OldestFinishedGoFirstPerMerchant) {
  sandbox::Gateway g(Keeping(10));
  models::PayOrder other = NewOrder("CASHIER", "other");
  other.MerchantId = "M200";
  ASSERT_EQ(Ask<ops::Order>(g, other).Status, "REDIRECT");
  // Three paid orders, then nine waiting ones: the eleventh prunes the
  // table to nine, the paid ones first although they are not the oldest
  // records of the gateway.
  std::vector<std::string> ids;
  for (int i = 1; i <= 12; ++i) {
    auto b = Ask<ops::Order>(g, NewOrder("CASHIER", "R" + std::to_string(i)));
    ASSERT_EQ(b.Status, "REDIRECT") << i;
    ids.push_back(b.PaymentOrderId);
    if (i <= 3) {
      ASSERT_FALSE(g.Pay(b.PaymentOrderId).err);
    }
  }
  EXPECT_EQ(
      OrderRequests(g.State()),
      (std::vector<std::string>{"M200/other", "M100/R3", "M100/R4", "M100/R5", "M100/R6", "M100/R7",
                                "M100/R8", "M100/R9", "M100/R10", "M100/R11", "M100/R12"}));
  // A dropped order is gone for every lookup, and its number is free again.
  EXPECT_EQ(Ask<ops::Query>(g, models::QueryOrder{"M100", "R1", ""}).ErrorMsg, "order not found");
  EXPECT_FALSE(g.FindOrder(ids[0]));
  EXPECT_EQ(Ask<ops::Query>(g, models::QueryOrder{"M100", "R3", ""}).Status, "SUCCESS");
  EXPECT_EQ(Ask<ops::Order>(g, NewOrder("CASHIER", "R1")).Status, "REDIRECT");

  // Bindings: a released one goes before a bound one.
  sandbox::Gateway b(Keeping(2));
  std::vector<std::string> cards;
  for (std::string user : {"U1", "U2", "U3"}) {
    auto r = Ask<ops::BindCard>(
        b, models::BindCard{"M100", user, "1390022", "6217000011112222", "Ann", "", "", "", ""});
    ASSERT_EQ(r.Status, "SUCCESS");
    cards.push_back(r.BindCardId);
    if (user == "U2") {
      ASSERT_EQ(
          Ask<ops::UnbindCard>(b, models::BindCardUnbind{"M100", "U2", r.BindCardId, ""}).Status,
          "SUCCESS");
    }
  }
  std::vector<std::string> kept;
  for (const auto& bd : b.State().bindings) kept.push_back(bd.bindCardId);
  EXPECT_EQ(kept, (std::vector<std::string>{cards[0], cards[2]}));
}

TEST_F(RetentionTest, NothingStillDueIsDropped) {
  sandbox::Gateway g(Keeping(2));
  replies = std::vector<std::string>(100, "FAIL");  // every delivery keeps retrying
  for (int i = 1; i <= 4; ++i) {
    auto b = Ask<ops::Order>(g, NewOrder("CASHIER", "P" + std::to_string(i), "50.00"));
    ASSERT_FALSE(g.Pay(b.PaymentOrderId).err);
  }
  ASSERT_EQ(g.State().deliveries.size(), 4u);  // all pending: none may go
  // Refunds waiting to complete stay too.
  for (int i = 1; i <= 4; ++i) {
    models::RefundOrder r{"M100", "F" + std::to_string(i), "1.00", "P4", "http://m.test/rn", "",
                          ""};
    ASSERT_EQ(Ask<ops::Refund>(g, r).Status, "INIT") << i;
  }
  EXPECT_EQ(g.State().refunds.size(), 4u);

  // Once settled they may go: the next one added prunes them.
  now += std::chrono::hours(1);
  for (int round = 0; round < 3; ++round) {  // the fixture's three attempts
    g.Tick();
    now += std::chrono::hours(1);
  }
  for (const auto& d : g.State().deliveries) ASSERT_EQ(d.left, 0) << d.id;
  auto b = Ask<ops::Order>(g, NewOrder("CASHIER", "P5"));
  ASSERT_FALSE(g.Pay(b.PaymentOrderId).err);
  sandbox::Snapshot s = g.State();
  ASSERT_LE(s.deliveries.size(), 2u);
  EXPECT_EQ(s.deliveries.back().ref, b.PaymentOrderId);
  EXPECT_EQ(s.refunds.size(), 4u);  // completed by the ticks: pruned by the next one
  models::RefundOrder r{"M100", "F5", "1.00", "P5", "http://m.test/rn", "", ""};
  ASSERT_EQ(Ask<ops::Refund>(g, r).Status, "INIT");
  s = g.State();
  ASSERT_EQ(s.refunds.size(), 2u);
  EXPECT_EQ(s.refunds.back().requestId, "F5");
  // A dropped delivery cannot be resent; the kept one can.
  EXPECT_TRUE(g.Resend(1));
  EXPECT_FALSE(g.Resend(s.deliveries.back().id));
}

TEST_F(RetentionTest, DashboardShowsTheNewestAndFindsById) {
  std::vector<std::string> ids;
  for (int i = 1; i <= 60; ++i)
    ids.push_back(Call<ops::Order>(NewOrder("CASHIER", "D" + std::to_string(i))).PaymentOrderId);

  sandbox::Snapshot s = gw.State(sandbox::View{});
  ASSERT_EQ(s.orders.size(), 50u);
  EXPECT_EQ(s.orders.front().paymentOrderId, ids[10]);
  EXPECT_EQ(s.orderCount.total, 60u);
  std::string page = sandbox::RenderDashboard(s);
  // The orders' links (the exchanges below them name older orders too).
  EXPECT_NE(page.find("/pay/" + ids[59] + "\""), std::string::npos);
  EXPECT_EQ(page.find("/pay/" + ids[0] + "\""), std::string::npos);
  EXPECT_NE(page.find("共 60 条，显示最新 50 条"), std::string::npos);
  // The page says where the state is, and so whether a restart keeps it.
  EXPECT_NE(page.find("所有数据只在内存中"), std::string::npos);
  s.stateShown = "/var/lib/sandbox.sqlite";
  EXPECT_NE(sandbox::RenderDashboard(s).find("数据保存在 <code>/var/lib/sandbox.sqlite</code>"),
            std::string::npos);
  s = gw.State(sandbox::View{});

  // By an id the page no longer shows, and by a part of the merchant's number.
  s = gw.State(sandbox::View{.limit = 50, .q = ids[0]});
  ASSERT_EQ(s.orders.size(), 1u);
  EXPECT_EQ(s.orders[0].requestId, "D1");
  EXPECT_NE(sandbox::RenderDashboard(s).find("的 1 条（共 60 条）"), std::string::npos);
  EXPECT_EQ(gw.State(sandbox::View{.limit = 50, .q = "D6"}).orders.size(), 2u);  // D6, D60
  EXPECT_TRUE(gw.State(sandbox::View{.limit = 50, .q = "nothing"}).orders.empty());
}

}  // namespace
