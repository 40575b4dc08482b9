// The sandbox's store: the same cases on memory, a SQLite file and a
// PostgreSQL database of a throwaway server; then what only a file has
// (migration, damage, a newer schema) and what only a shared database has
// (instances racing for one request number, leases taken over).
#include "sandbox/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "models/operations.hpp"
#include "sandbox/store_codec.hpp"
#include "support/paths.hpp"
#include "support/pgcluster.hpp"

namespace {

using namespace sbtest;
using sandbox::Row;
using sandbox::Table;
namespace ops = models::ops;

// The flags follow from the other arguments: finished is set only for "SUCCESS", and removable
// only when dueMs is 0. So F5 in the retention test ("INIT", 1000) is neither finished nor
// removable, while F3 ("SUCCESS", 0) is both.
Row Make(std::string id, std::int64_t seq, std::string merchant, std::string key,
         std::string state = "INIT", std::int64_t dueMs = 0) {
  Row r;
  // id and state are copied rather than moved, because lines further down read them again.
  r.id = id;
  r.seq = seq;
  r.merchantId = std::move(merchant);
  r.key = std::move(key);
  r.state = state;
  r.finished = state == "SUCCESS";
  r.removable = dueMs == 0;
  r.dueMs = dueMs;
  // The line feed after each part keeps a search without one from matching across the end of the
  // id and the start of the key.
  r.search = id + "\n" + r.key + "\n";
  r.doc = "{\"id\":\"" + id + "\"}";
  return r;
}

// Runs every TEST_P of this suite once for each backend named in the instantiation below. The
// tests pass the result of Fresh to Open and then use only the store's interface, so one set of
// expectations holds for all backends.
class StoreBackends : public ::testing::TestWithParam<std::string> {
 protected:
  // Where a fresh store of the backend under test lives.
  std::string Fresh() {
    if (GetParam() == "memory") return "memory";
    // The counter gives each call its own file, so a test that calls this twice gets two separate
    // stores; the first is state1.sqlite.
    if (GetParam() == "sqlite") return dir_.Join("sub/state" + std::to_string(++n_) + ".sqlite");
    testsupport::PgCluster& c = testsupport::PgCluster::Shared();
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so cannot be
    // used in a function that returns one.
    EXPECT_EQ(c.Why(), "");
    return c.NewDatabase();
  }
  std::unique_ptr<sandbox::Store> Open(const std::string& target) {
    sandbox::OpenedStore o = sandbox::OpenStore(target);
    EXPECT_TRUE(o.store) << o.error;
    // A fresh store must open without remark; a note is expected only where something was done to
    // the file, as in the damaged file case of StoreFile.
    EXPECT_EQ(o.note, "");
    // The move is needed: store is a member of a local, so it is not moved implicitly, and a
    // unique_ptr cannot be copied.
    return std::move(o.store);
  }

  // The stores are locals of the test bodies, so they are destroyed, and their files closed,
  // before this member goes.
  testsupport::TempDir dir_;

 private:
  int n_ = 0;
};

// The parameter becomes the end of the test name, so a failure shows its backend, as in
// "Store/StoreBackends.<test>/sqlite". gtest accepts only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Store, StoreBackends, ::testing::Values("memory", "sqlite", "postgresql"),
                         [](const auto& p) { return p.param; });

TEST_P(StoreBackends, RowsByIdAndKeyOneRequestNumberPerMerchant) {
  auto s = Open(Fresh());
  std::string taken;
  // An Error is true when the call failed, so ASSERT_FALSE around a store call means that it
  // succeeded.
  ASSERT_FALSE(s->Insert(Table::kOrders, Make("PO1", 1, "M1", "R1"), taken));
  EXPECT_EQ(taken, "");
  // The same request number: of another merchant it is free, of the same one taken.
  ASSERT_FALSE(s->Insert(Table::kOrders, Make("PO2", 2, "M2", "R1"), taken));
  EXPECT_EQ(taken, "");
  // A taken request number is not an error: Insert succeeds, names the holder in taken and stores
  // nothing, which the Get of PO3 below confirms.
  ASSERT_FALSE(s->Insert(Table::kOrders, Make("PO3", 3, "M1", "R1"), taken));
  EXPECT_EQ(taken, "PO1");
  // Bindings may share a key (a user's card bound, released, bound again).
  ASSERT_FALSE(s->Insert(Table::kBindings, Make("BC1", 1, "M1", "U\nC", "UNBIND"), taken));
  // taken held "PO1" after the refused order, so the empty string expected next also shows that a
  // successful Insert clears it.
  ASSERT_FALSE(s->Insert(Table::kBindings, Make("BC2", 2, "M1", "U\nC", "SUCCESS"), taken));
  EXPECT_EQ(taken, "");

  Row r;
  bool found = false;
  ASSERT_FALSE(s->Get(Table::kOrders, "PO3", r, found));
  EXPECT_FALSE(found);
  // Two bindings share this key, and the state picks between them: BC1 is "UNBIND", so only BC2
  // fits.
  ASSERT_FALSE(s->FindByKey(Table::kBindings, "M1", "U\nC", "SUCCESS", r, found));
  ASSERT_TRUE(found);
  EXPECT_EQ(r.id, "BC2");
  // An empty state sets no condition: PO2 is still "INIT" and is found. The merchant does count,
  // since PO1 has the same request number under M1.
  ASSERT_FALSE(s->FindByKey(Table::kOrders, "M2", "R1", "", r, found, true));
  ASSERT_TRUE(found);
  EXPECT_EQ(r.id, "PO2");

  // r still holds PO2 from the lookup above. It is changed and written back whole, so its seq must
  // come back as 2.
  r.state = "SUCCESS";
  r.doc = "{\"paid\":true}";
  ASSERT_FALSE(s->Update(Table::kOrders, r));
  Row back;
  ASSERT_FALSE(s->Get(Table::kOrders, "PO2", back, found));
  EXPECT_EQ(back.state, "SUCCESS");
  EXPECT_EQ(back.doc, "{\"paid\":true}");
  EXPECT_EQ(back.seq, 2);

  // Numbers per table, never handed out twice.
  std::int64_t a = 0, b = 0, c = 0;
  // The rows above were inserted with numbers chosen by the test, so the first value from the
  // counter is left open and only the step of one is checked. Deliveries have had no number yet
  // and start at 1.
  ASSERT_FALSE(s->NextSeq(Table::kOrders, a));
  ASSERT_FALSE(s->NextSeq(Table::kOrders, b));
  ASSERT_FALSE(s->NextSeq(Table::kDeliveries, c));
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, 1);
}

TEST_P(StoreBackends, ListsNewestFirstBoundedWithSearchPagingAndCounts) {
  auto s = Open(Fresh());
  std::string taken;
  // Odd numbers belong to M1 and even ones to M2, and only 1 to 3 are "SUCCESS". The merchant case
  // below therefore expects PO3 and PO1, as PO2 is M2's.
  for (int i = 1; i <= 12; ++i) {
    ASSERT_FALSE(s->Insert(Table::kOrders,
                           Make("PO" + std::to_string(i), i, i % 2 ? "M1" : "M2",
                                "R" + std::to_string(i), i <= 3 ? "SUCCESS" : "INIT"),
                           taken));
  }
  // matching counts the rows that fit the filters, without regard to the limit or the cursor: the
  // "next page" case returns three rows but still matches 12.
  struct Case {
    const char* name;
    sandbox::RowQuery q;
    std::vector<std::string> ids;
    std::size_t matching;
  };
  // beforeSeq is exclusive and 0 means from the newest, so 10 gives 9, 8 and 7. The search "R1" is
  // contained in R1, R10, R11 and R12, hence four rows. In an SQL LIKE pattern "_" stands for any
  // character, so "R_" would hit all twelve if it were not taken literally.
  const Case cases[] = {
      {"newest",
       {.q = "", .merchantId = "", .state = "", .beforeSeq = 0, .limit = 3},
       {"PO12", "PO11", "PO10"},
       12},
      {"next page",
       {.q = "", .merchantId = "", .state = "", .beforeSeq = 10, .limit = 3},
       {"PO9", "PO8", "PO7"},
       12},
      {"by part of an id",
       {.q = "R1", .merchantId = "", .state = "", .beforeSeq = 0, .limit = 50},
       {"PO12", "PO11", "PO10", "PO1"},
       4},
      {"no wildcard",
       {.q = "R_", .merchantId = "", .state = "", .beforeSeq = 0, .limit = 50},
       {},
       0},
      {"a merchant's paid ones",
       {.q = "", .merchantId = "M1", .state = "SUCCESS", .beforeSeq = 0, .limit = 50},
       {"PO3", "PO1"},
       2},
  };
  for (const Case& c : cases) {
    sandbox::RowPage page;
    ASSERT_FALSE(s->List(Table::kOrders, c.q, page)) << c.name;
    std::vector<std::string> ids;
    for (const Row& r : page.rows) ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids) << c.name;
    // total is the size of the whole table, so it stays 12 even for the case that matches nothing.
    EXPECT_EQ(page.total, 12u) << c.name;
    EXPECT_EQ(page.matching, c.matching) << c.name;
  }
}

// With a bound of 2, M1's five rows must lose three. The finished F3 and F4 go first, then F1 as
// the oldest waiting row. F5 has work due and is not removable, and G1 counts for M2, so F2, F5
// and G1 remain.
TEST_P(StoreBackends, RetentionDropsOldestFinishedFirstAndNothingDue) {
  auto s = Open(Fresh());
  std::string taken;
  // M1: 1 and 2 waiting, 3 and 4 finished, 5 still due; M2's row is another merchant's.
  ASSERT_FALSE(s->Insert(Table::kRefunds, Make("F1", 1, "M1", "1"), taken));
  ASSERT_FALSE(s->Insert(Table::kRefunds, Make("F2", 2, "M1", "2"), taken));
  ASSERT_FALSE(s->Insert(Table::kRefunds, Make("F3", 3, "M1", "3", "SUCCESS"), taken));
  ASSERT_FALSE(s->Insert(Table::kRefunds, Make("F4", 4, "M1", "4", "SUCCESS"), taken));
  ASSERT_FALSE(s->Insert(Table::kRefunds, Make("F5", 5, "M1", "5", "INIT", 1000), taken));
  ASSERT_FALSE(s->Insert(Table::kRefunds, Make("G1", 6, "M2", "1"), taken));
  // M1 has exactly five rows, so a bound of 5 is reached but not exceeded.
  ASSERT_FALSE(s->Retain(Table::kRefunds, "M1", 5, 10, 0));  // under the bound: nothing goes
  ASSERT_FALSE(s->Retain(Table::kRefunds, "M1", 2, 2, 0));   // 2 was just added
  sandbox::RowPage page;
  ASSERT_FALSE(s->List(Table::kRefunds,
                       {.q = "", .merchantId = "", .state = "", .beforeSeq = 0, .limit = 50},
                       page));
  std::vector<std::string> ids;
  for (const Row& r : page.rows) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"G1", "F5", "F2"}));
}

// Time is passed in as plain milliseconds, so leases run out here without any sleeping. A lease
// taken at 200 for 1000 ms ends at 1200.
TEST_P(StoreBackends, DueWorkIsLeasedToOneHolderUntilTheLeaseRunsOut) {
  auto s = Open(Fresh());
  std::string taken;
  ASSERT_FALSE(s->Insert(Table::kDeliveries, Make("1", 1, "M1", "PO1", "pending", 100), taken));
  ASSERT_FALSE(s->Insert(Table::kDeliveries, Make("2", 2, "M1", "PO2", "pending", 500), taken));
  std::int64_t due = 0;
  // The earliest of the two due times, 100 and 500.
  ASSERT_FALSE(s->NextDue(Table::kDeliveries, due));
  EXPECT_EQ(due, 100);

  std::vector<Row> a, b;
  // At 200 only row 1 has fallen due; row 2 waits until 500.
  ASSERT_FALSE(s->Lease(Table::kDeliveries, 200, 1000, "A", 10, a));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].id, "1");
  EXPECT_EQ(a[0].leaseOwner, "A");
  // B's lease on row 2 starts at 600 and so runs until 1600.
  ASSERT_FALSE(s->Lease(Table::kDeliveries, 600, 1000, "B", 10, b));
  ASSERT_EQ(b.size(), 1u);  // 2 only: 1 is A's until 1200
  EXPECT_EQ(b[0].id, "2");
  // A leased row counts as due again when its lease ends. Row 1 comes back at 1200 and row 2 at
  // 1600, so the next moment to look is 1200.
  ASSERT_FALSE(s->NextDue(Table::kDeliveries, due));
  EXPECT_EQ(due, 1200);
  // A is gone: after its lease, B takes 1 over, and A's late result is not kept.
  ASSERT_FALSE(s->Lease(Table::kDeliveries, 1200, 1000, "B", 10, b));
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].id, "1");
  bool stored = true;
  Row late = a[0];
  late.doc = "{\"by\":\"A\"}";
  // With an owner given, Update writes only while that owner still holds the row. Losing the lease
  // is reported through stored, not as an error.
  ASSERT_FALSE(s->Update(Table::kDeliveries, late, "A", stored));
  EXPECT_FALSE(stored);
  Row done = b[0];
  // A dueMs of 0 takes the row out of the due work for good, which is why C does not get it below,
  // however late it asks.
  done.dueMs = 0;
  done.state = "delivered";
  ASSERT_FALSE(s->Update(Table::kDeliveries, done, "B", stored));
  EXPECT_TRUE(stored);
  ASSERT_FALSE(s->Lease(Table::kDeliveries, 99999, 1000, "C", 10, b));
  EXPECT_EQ(b.size(), 1u);  // 2, B's lease run out; 1 is settled
}

TEST_P(StoreBackends, SwitchesAreTakenOnceAndTransactionsAllOrNothing) {
  auto s = Open(Fresh());
  std::string v;
  ASSERT_FALSE(s->SetSwitch("answer", "{\"x\":1}"));
  ASSERT_FALSE(s->GetSwitch("answer", v));
  EXPECT_EQ(v, "{\"x\":1}");
  // Take reads and clears in one call, so the second one finds nothing. A switch that is not set
  // reads as an empty string, not as an error.
  ASSERT_FALSE(s->TakeSwitch("answer", v));
  EXPECT_EQ(v, "{\"x\":1}");
  ASSERT_FALSE(s->TakeSwitch("answer", v));
  EXPECT_EQ(v, "");

  // An error returned by the callback undoes everything written inside it and is handed on to the
  // caller. Both writes succeed first, so there is something to undo in two different places.
  base::Error err = s->Atomically([&]() -> base::Error {
    std::string taken;
    if (base::Error e = s->Insert(Table::kOrders, Make("PO1", 1, "M1", "R1"), taken)) return e;
    if (base::Error e = s->SetSwitch("answer", "{}")) return e;
    return base::Error("the operation failed after writing");
  });
  EXPECT_TRUE(err);
  Row r;
  // Starts as true, so that the false expected below can only come from Get.
  bool found = true;
  ASSERT_FALSE(s->Get(Table::kOrders, "PO1", r, found));
  EXPECT_FALSE(found);
  ASSERT_FALSE(s->GetSwitch("answer", v));
  EXPECT_EQ(v, "");
}

// ---- The gateway on a store that outlives it ----

class GatewayStoreTest : public GatewayFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  // The SQLite name is fixed, so a test calls this once and keeps the target for each gateway it
  // opens.
  std::string Fresh() {
    if (GetParam() == "sqlite") return dir_.Join("state.sqlite");
    testsupport::PgCluster& c = testsupport::PgCluster::Shared();
    EXPECT_EQ(c.Why(), "");
    return c.NewDatabase();
  }
  // Builds a new gateway on an existing target. The clock, the scripted replies and the list of
  // sent notifications belong to the fixture and carry on, so destroying one gateway and calling
  // this again acts as a restart.
  std::unique_ptr<sandbox::Gateway> On(const std::string& target) {
    sandbox::OpenedStore o = sandbox::OpenStore(target);
    EXPECT_TRUE(o.store) << o.error;
    sandbox::Options opt = MakeOptions();
    opt.store = std::move(o.store);
    return std::make_unique<sandbox::Gateway>(std::move(opt));
  }
  // Sends one request the way a merchant would: sealed, handled, the answer's signature checked,
  // then decoded. Op appears only in nested type names and cannot be deduced, so callers write it
  // out, as in Ask<ops::Order>.
  template <class Op>
  typename Op::Answer Ask(sandbox::Gateway& g, const typename Op::Request& req) {
    Sealed s = Seal(req);
    Opened o = Open(g.Handle(Op::info.path, s.headers, s.body));
    EXPECT_FALSE(o.verifyErr) << o.verifyErr.Message();
    typename Op::Answer b;
    models::Decode(o.text, b);
    return b;
  }

  testsupport::TempDir dir_;
};

// "memory" is left out, because nothing in it would survive the gateway.
INSTANTIATE_TEST_SUITE_P(Store, GatewayStoreTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& p) { return p.param; });

// The first block leaves something open of each kind: a waiting order, an unconfirmed binding, a
// refund in progress, a failed delivery and a switch. The second gateway must carry on with all of
// them from the store alone.
TEST_P(GatewayStoreTest, ARestartKeepsEveryRecordAndPendingDeliveriesResume) {
  const std::string target = Fresh();
  std::string paid, waiting, card, code;
  replies = {"FAIL"};  // the first attempt fails: a retry is due when the sandbox stops
  {
    // The inner block matters: this gateway and its store must be gone before the second one opens
    // the same target.
    auto g = On(target);
    auto bound = Ask<ops::BindCard>(
        *g, models::BindCard{"M100", "U7", "1390022", "6217000011112222", "Ann", "", "", "", ""});
    card = bound.BindCardId;
    waiting = Ask<ops::Order>(*g, NewOrder("CASHIER", "R1")).PaymentOrderId;
    paid = Ask<ops::Order>(*g, NewOrder("BARCODE", "R2")).PaymentOrderId;
    ASSERT_EQ(Ask<ops::Refund>(
                  *g, models::RefundOrder{"M100", "F1", "1.00", "R2", "http://m.test/rn", "", ""})
                  .Status,
              "INIT");
    // Set but not used up before the stop, so it has to reach the next gateway through the store.
    sandbox::Fault f;
    f.status = "FAILED";
    g->SetNextAnswer(f);
    g->Tick();
    ASSERT_EQ(sent.size(), 1u);
    // The binding's confirmation code is read from the state, to be presented to the second
    // gateway.
    code = g->State().bindings.at(0).code;
  }
  auto g = On(target);
  // Read directly and not through Handle, so the stored switch is still there for the query that
  // follows.
  EXPECT_EQ(g->FindOrder(waiting)->state, "INIT");
  EXPECT_EQ(Ask<ops::Query>(*g, models::QueryOrder{"M100", "R1", ""}).Status,
            "FAILED");  // the switch set before the restart
  // The switch changed one answer and not the order itself, so the same query now gives the real
  // state.
  EXPECT_EQ(Ask<ops::Query>(*g, models::QueryOrder{"M100", "R1", ""}).Status, "INIT");
  EXPECT_EQ(
      Ask<ops::BindCardConfirm>(*g, models::BindCardConfirm{"M100", "U7", card, code, ""}).Status,
      "SUCCESS");
  EXPECT_EQ(Ask<ops::Order>(*g, NewOrder("CASHIER", "R1")).ErrorMsg,
            "requestId already used (order " + waiting + ")");
  // New orders must go on from the stored numbering and not reuse an id from before the restart.
  EXPECT_NE(Ask<ops::Order>(*g, NewOrder("CASHIER", "R3")).PaymentOrderId, waiting);
  // The retry falls due on its schedule, and the refund completes on its own.
  now += 10ms;
  g->Tick();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, sent[0].body);  // the same notification, byte for byte
  EXPECT_EQ(Ask<ops::RefundQuery>(*g, models::QueryOrder{"M100", "F1", ""}).Status, "INIT");
  now += 1000ms;
  // No Tick has run since the clock moved, so the query itself must notice that the refund's time
  // has come.
  EXPECT_EQ(Ask<ops::RefundQuery>(*g, models::QueryOrder{"M100", "F1", ""}).Status, "SUCCESS");
  EXPECT_EQ(Ask<ops::Query>(*g, models::QueryOrder{"M100", "R2", ""}).TotalRefundAmount, "1.00");
  sandbox::Snapshot s = g->State();
  // R1, R2 and R3: the refused repeat of R1 left no fourth order.
  EXPECT_EQ(s.orders.size(), 3u);
  EXPECT_TRUE(s.deliveries.at(0).delivered);
  EXPECT_EQ(s.deliveries.at(1).State(), "pending");  // the refund's, due now
}

// The control API's actions are kept as the operations are: a restart (or
// another instance) finds what they did, and a delivery another instance
// holds the lease of is not sent again under it.
TEST_P(GatewayStoreTest, ControlActionsAreStoredAndRespectLeases) {
  const std::string target = Fresh();
  std::string failed, refund, made;
  {
    auto g = On(target);
    failed = Ask<ops::Order>(*g, NewOrder("CASHIER", "R1")).PaymentOrderId;
    std::string paid = Ask<ops::Order>(*g, NewOrder("BARCODE", "R2")).PaymentOrderId;
    refund = Ask<ops::Refund>(
                 *g, models::RefundOrder{"M100", "F1", "1.00", "R2", "http://m.test/rn", "", ""})
                 .SerialNumber;
    // PayOrder takes the outcome as its second argument, so false makes the order "FAILED". The
    // order as it then stands is returned in o.
    sandbox::Order o;
    ASSERT_EQ(g->PayOrder(failed, false, o).status, 200);
    EXPECT_EQ(o.state, "FAILED");
    sandbox::Refund f;
    ASSERT_EQ(g->CompleteRefundNow(refund, f).status, 200);
    EXPECT_EQ(f.state, "SUCCESS");
    sandbox::Delivery d;
    // A URL of its own lets the triggered notification be told apart from the others among those
    // sent.
    sandbox::Gateway::Trigger t{"payment", "SUCCESS", paid, "", "http://m.test/again", {}};
    ASSERT_EQ(g->Notification(t, d).status, 200);
    made = std::to_string(d.id);
    sandbox::Fault sw;
    sw.status = "INIT";
    ASSERT_FALSE(g->SetNextNotification(sw));
  }
  auto g = On(target);
  sandbox::Order o;
  // An order with an outcome cannot be paid again. o is filled on refusal too, with the stored
  // state.
  EXPECT_EQ(g->PayOrder(failed, true, o).status, 409);
  EXPECT_EQ(o.state, "FAILED");
  sandbox::Refund f;
  EXPECT_EQ(g->CompleteRefundNow(refund, f).status, 409);
  EXPECT_EQ(g->NextNotification().status, std::optional<std::string>("INIT"));
  ASSERT_TRUE(g->FindDelivery(std::stoi(made)));

  // Every delivery made so far (the paid order's, the failed one's, the
  // refund's, the triggered one) sent once, the refund not completed again.
  now += 2000ms;
  g->Tick();
  // A multiset keeps repeats, so a count of 1 really means sent once; a set would hide a second
  // sending.
  std::multiset<std::string> urls;
  for (const auto& one : sent) urls.insert(one.url);
  EXPECT_EQ(urls.count("http://m.test/again"), 1u);
  EXPECT_EQ(urls.count("http://m.test/rn"), 1u);
  EXPECT_EQ(sent.size(), 4u);

  // Paged newest first, the cursor carried to the next page.
  sandbox::Gateway::Listed<sandbox::Delivery> page =
      g->ListDeliveries({.limit = 3, .before = 0, .q = {}});
  ASSERT_EQ(page.items.size(), 3u);
  EXPECT_EQ(page.total, 4u);
  EXPECT_EQ(std::to_string(page.items[0].id), made);
  // A cursor of 0 would start again from the newest delivery, so the test must stop here if there
  // is no next page.
  ASSERT_NE(page.next, 0u);
  sandbox::Gateway::Listed<sandbox::Delivery> rest =
      g->ListDeliveries({.limit = 3, .before = page.next, .q = {}});
  ASSERT_EQ(rest.items.size(), 1u);
  EXPECT_EQ(rest.next, 0u);

  // Held by another instance (its clock a minute ahead, so that the resent
  // delivery is due to it): a resend waits for its outcome.
  sandbox::OpenedStore raw = sandbox::OpenStore(target);
  ASSERT_TRUE(raw.store) << raw.error;
  sandbox::Delivery d;
  // The resend only makes the settled delivery due again. Nothing goes out yet, as the unchanged
  // count of 4 at the end shows.
  ASSERT_EQ(g->ResendDelivery(std::stoi(made), d).status, 200);
  std::vector<Row> held;
  ASSERT_FALSE(raw.store->Lease(Table::kDeliveries,
                                sandbox::WallClock::Starting(now).Ms(now) + 60000, 60000, "other",
                                10, held));
  // Only the resent delivery is due; the other three are settled and cannot be leased.
  ASSERT_EQ(held.size(), 1u);
  sandbox::Gateway::Acted busy = g->ResendDelivery(std::stoi(made), d);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.error, "an attempt is under way");
  g->Tick();
  EXPECT_EQ(sent.size(), 4u);
}

// ---- Several instances on one PostgreSQL ----

TEST(SharedStore, IdenticalRequestsAtOnceMakeOneOrderAndLeasesPassOnDeath) {
  testsupport::PgCluster& c = testsupport::PgCluster::Shared();
  ASSERT_EQ(c.Why(), "");
  const std::string url = c.NewDatabase();
  // Gives one test two fixtures, each with its own clock and list of sent notifications. TestBody
  // is pure virtual in gtest and must be defined to create an object, and the using lines make the
  // protected members reachable from the test.
  struct Instance : GatewayFixture {
    void TestBody() override {}
    using GatewayFixture::MakeOptions;
    using GatewayFixture::now;
    using GatewayFixture::sent;
  };
  Instance a, b;
  // Each instance opens its own store on the shared database. The names must differ, since a lease
  // is told apart by its owner.
  auto on = [&](Instance& i, const std::string& name) {
    sandbox::OpenedStore o = sandbox::OpenStore(url);
    EXPECT_TRUE(o.store) << o.error;
    sandbox::Options opt = i.MakeOptions();
    opt.store = std::move(o.store);
    opt.instance = name;
    opt.lease = 5000ms;
    return std::make_unique<sandbox::Gateway>(std::move(opt));
  };
  auto ga = on(a, "a"), gb = on(b, "b");

  // Both at once, many times: each request number makes one order, and the
  // other answer names it.
  for (int i = 0; i < 20; ++i) {
    models::PayOrder o = NewOrder("BARCODE", "RACE" + std::to_string(i));
    // Both are sealed before the threads start, so that only the handling itself races. Each
    // thread writes its own envelope, which is read after the join.
    Sealed sa = Seal(o), sb = Seal(o);
    Envelope ea, eb;
    std::thread ta([&] { ea = ga->Handle("/onlinePay/order", sa.headers, sa.body); });
    std::thread tb([&] { eb = gb->Handle("/onlinePay/order", sb.headers, sb.body); });
    ta.join();
    tb.join();
    models::PayOrderBacks ra, rb;
    models::Decode(Open(ea).text, ra);
    models::Decode(Open(eb).text, rb);
    // Two equal statuses would collapse into one element, so this comparison demands exactly one
    // winner and one refusal.
    std::set<std::string> statuses{ra.Status, rb.Status};
    ASSERT_EQ(statuses, (std::set<std::string>{"SUCCESS", "FAILED"})) << i;
    const auto& won = ra.Status == "SUCCESS" ? ra : rb;
    const auto& lost = ra.Status == "SUCCESS" ? rb : ra;
    EXPECT_EQ(lost.ErrorMsg, "requestId already used (order " + won.PaymentOrderId + ")") << i;
  }
  EXPECT_EQ(ga->State().orders.size(), 20u);

  // b takes every due delivery and dies before sending: a sends them once
  // b's lease has run out, not before.
  sandbox::OpenedStore raw = sandbox::OpenStore(url);
  std::vector<Row> held;
  // Taken directly on the store in b's name and never followed by a sending, this leaves the rows
  // as an instance that died midway would.
  ASSERT_FALSE(raw.store->Lease(Table::kDeliveries, sandbox::WallClock::Starting(a.now).Ms(a.now),
                                5000, "b", 100, held));
  ASSERT_EQ(held.size(), 20u);
  gb.reset();
  ga->Tick();
  EXPECT_TRUE(a.sent.empty());
  a.now += 30s;  // well past b's lease, whatever the wall clock did meanwhile
  ga->Tick();
  EXPECT_EQ(a.sent.size(), 20u);
  for (const auto& d : ga->State().deliveries) EXPECT_TRUE(d.delivered) << d.id;
}

// ---- A SQLite file over time ----

TEST(StoreFile, AnOlderFileIsMigratedADamagedOneMovedAsideANewerOneRefused) {
  testsupport::TempDir dir;
  // A file as the first version left it, with one order.
  const std::string old = dir.Join("v1.sqlite");
  {
    // Written with plain SQLite calls, because opening the path through the store would bring it
    // to the current schema at once.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(old.c_str(), &db), SQLITE_OK);
    std::string sql =
        "CREATE TABLE sandbox_meta(name TEXT PRIMARY KEY, value BIGINT NOT NULL);" +
        std::string(sandbox::StoreMigration(1)) +
        "INSERT INTO sandbox_meta VALUES('schema', 1);"
        "UPDATE sandbox_meta SET value = 1 WHERE name = 'orders_seq';"
        "INSERT INTO orders VALUES('PO1', 1, 'M1', 'R1', 'INIT', 0, 1, 5000, 'PO1\n', '{}');"
        "INSERT INTO deliveries VALUES('1', 1, 'M1', 'PO1', 'pending', 0, 0, 5000, '1\n', '{}');";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  {
    sandbox::OpenedStore o = sandbox::OpenStore(old);
    ASSERT_TRUE(o.store) << o.error;
    Row r;
    bool found = false;
    ASSERT_FALSE(o.store->Get(Table::kOrders, "PO1", r, found));
    EXPECT_TRUE(found);
    std::vector<Row> due;  // the columns the second version added
    // The delivery was due at 5000, so at 6000 it can be leased, provided the migration kept its
    // row.
    ASSERT_FALSE(o.store->Lease(Table::kDeliveries, 6000, 100, "me", 10, due));
    EXPECT_EQ(due.size(), 1u);
    std::int64_t seq = 0;
    // The old file's counter stood at 1, so numbering must continue with 2 and not start over.
    ASSERT_FALSE(o.store->NextSeq(Table::kOrders, seq));
    EXPECT_EQ(seq, 2);
  }

  // 4096 bytes of "x" lack the header that every SQLite database begins with.
  const std::string damaged = dir.Write("bad.sqlite", std::string(4096, 'x'));
  sandbox::OpenedStore o = sandbox::OpenStore(damaged);
  ASSERT_TRUE(o.store) << o.error;
  EXPECT_NE(o.note.find("was damaged"), std::string::npos) << o.note;
  EXPECT_NE(o.note.find("moved aside to " + damaged + ".damaged-"), std::string::npos) << o.note;
  // rfind with position 0 tests for a prefix, and each file that has it adds 1.
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    aside += e.path().filename().string().rfind("bad.sqlite.damaged-", 0) == 0;
  EXPECT_EQ(aside, 1);

  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(old.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE sandbox_meta SET value = 99 WHERE name = 'schema'", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  // A newer schema is refused outright, with no store and an error, unlike the damaged file, which
  // is replaced by a fresh one.
  o = sandbox::OpenStore(old);
  EXPECT_FALSE(o.store);
  EXPECT_EQ(o.error, "state " + old +
                         " is refused: schema version 99 is newer than this sandbox's " +
                         std::to_string(sandbox::kStoreSchemaVersion));
}

TEST(StoreFile, AnUnreachableDatabaseIsOneLineWithoutItsPassword) {
  // libpq takes a host that begins with a slash as the directory of a Unix socket. This one does
  // not exist, so the connection fails without any network.
  sandbox::OpenedStore o =
      sandbox::OpenStore("postgresql://qp:hunter2@/nodb?host=/nonexistent-dir&connect_timeout=2");
  EXPECT_FALSE(o.store);
  EXPECT_EQ(o.error.find('\n'), std::string::npos) << o.error;
  EXPECT_EQ(o.error.find("hunter2"), std::string::npos) << o.error;
  // Only the beginning is compared, with the password masked and the user kept; the rest is the
  // library's wording.
  EXPECT_EQ(o.error.rfind("state postgresql://qp:***@/nodb", 0), 0u) << o.error;
}

}  // namespace
