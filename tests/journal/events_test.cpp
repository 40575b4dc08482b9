// Live updates: the ring the writer appends to and the subscribers that pull
// from it, the endpoint in front of it, and real streams over a loopback
// server: a writer that never waits for subscribers, a subscriber that does
// not read cut off with a last event, the subscriber limit, order kept.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "journal/events_route.hpp"
#include "journal/hub.hpp"
#include "journal/journal.hpp"
#include "support/paths.hpp"
#include "support/rawhttp.hpp"

namespace {

namespace ts = testsupport;
using Step = web::StreamSource::Step;
using namespace std::chrono_literals;

std::string Frame(int id) { return "data: {\"id\":" + std::to_string(id) + "}\n\n"; }

// Everything a subscriber has now, pulled as its connection would.
Step Drain(web::StreamSource& s, std::string& got) {
  for (int i = 0; i < 100000; ++i) {
    std::string piece;
    Step step = s.Next(piece);
    got += piece;
    if (step == Step::kEnd || piece.empty() || piece.rfind(": keep-alive", 0) == 0) return step;
  }
  return Step::kMore;
}

// The ids of the data frames in order.
std::vector<int> Ids(const std::string& stream) {
  std::vector<int> ids;
  const std::string mark = "data: {\"id\":";
  for (std::size_t at = stream.find(mark); at != std::string::npos; at = stream.find(mark, at + 1))
    ids.push_back(std::stoi(stream.substr(at + mark.size())));
  return ids;
}

std::vector<int> OneTo(int n) {
  std::vector<int> v;
  for (int i = 1; i <= n; ++i) v.push_back(i);
  return v;
}

TEST(JournalEvents, SubscribersPullFramesInOrderAcrossPieces) {
  journal::EventOptions o;
  o.piece_bytes = 40;  // a few frames per pull
  o.ping_every = 1h;
  journal::EventHub hub(o);
  hub.Publish(R"({"id":0})");  // before it subscribed: not its
  auto s = hub.Subscribe("retry: 3000\n\n");
  ASSERT_TRUE(s);
  for (int i = 1; i <= 50; ++i) hub.Publish("{\"id\":" + std::to_string(i) + "}");
  std::string got;
  EXPECT_EQ(Drain(*s, got), Step::kMore);
  EXPECT_EQ(got.rfind("retry: 3000\n\n", 0), 0u);
  EXPECT_EQ(Ids(got), OneTo(50));
  std::string none;
  EXPECT_EQ(s->Next(none), Step::kMore);
  EXPECT_EQ(none, "");
  hub.Publish(R"({"id":51})");
  std::string next;
  s->Next(next);
  EXPECT_EQ(next, Frame(51));
}

TEST(JournalEvents, ASilentStreamGetsAPingFromItsOwnPull) {
  journal::EventOptions o;
  o.ping_every = 0ms;
  journal::EventHub hub(o);
  auto s = hub.Subscribe();
  std::string got;
  EXPECT_EQ(s->Next(got), Step::kMore);
  EXPECT_EQ(got, ": keep-alive\n\n");
}

// Behind counts what lies between its position and the head, and what is
// still in flight to it; past the cap the stream ends with the last event.
TEST(JournalEvents, ASubscriberBehindByItsCapEndsWithTheLastEvent) {
  journal::EventOptions o;
  o.subscriber_cap = 100;
  o.ping_every = 1h;
  const std::string frame = Frame(1);  // 16 bytes
  struct Case {
    const char* name;
    int published;
    std::size_t in_flight;  // 0: pulled after its write completed
    bool ends;
  };
  const Case cases[] = {
      {"within the cap", 6, 0, false},
      {"past the cap", 7, 0, true},
      {"within, with what is in flight", 4, 30, false},
      {"past, with what is in flight", 6, 30, true},
  };
  for (const Case& c : cases) {
    journal::EventHub hub(o);
    auto s = hub.Subscribe();
    for (int i = 0; i < c.published; ++i) hub.Publish(R"({"id":1})");
    std::string out;
    Step step = c.in_flight ? s->Waiting(c.in_flight, out) : s->Next(out);
    EXPECT_EQ(step == Step::kEnd, c.ends) << c.name;
    if (c.ends) {
      EXPECT_EQ(out.rfind("event: lagging\ndata: {\"behind\":", 0), 0u) << c.name << out;
      EXPECT_NE(out.find("\"cap\":100"), std::string::npos) << c.name << out;
      EXPECT_EQ(out.substr(out.size() - 2), "\n\n") << c.name;
    } else if (!c.in_flight) {
      EXPECT_EQ(out.size(), frame.size() * c.published) << c.name;
    }
  }
}

TEST(JournalEvents, AtMostMaxSubscribersAndTheSlotComesBack) {
  journal::EventOptions o;
  o.max_subscribers = 2;
  journal::EventHub hub(o);
  auto a = hub.Subscribe();
  auto b = hub.Subscribe();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(hub.Subscribe());
  EXPECT_EQ(hub.Subscribers(), 2u);
  a.reset();
  EXPECT_EQ(hub.Subscribers(), 1u);
  EXPECT_TRUE(hub.Subscribe());
  hub.CloseAll();
  std::string out;
  EXPECT_EQ(b->Next(out), Step::kEnd);
  EXPECT_FALSE(hub.Subscribe());
}

TEST(JournalEvents, Endpoint) {
  web::Request get;
  get.method = "GET";
  get.path = "/journal/api/events";
  struct Case {
    const char* name;
    const char* method;
    bool has_factory;
    bool opens;
    std::size_t max_subscribers;
    int status;
    std::size_t subscribers;
    const char* body;  // its start, for a refusal
  };
  const Case cases[] = {
      {"no stream from the server", "GET", false, true, 8, 503, 0, "实时更新不可用"},
      {"stream opened", "GET", true, true, 8, 200, 1, ""},
      {"the server cannot stream it", "GET", true, false, 8, 503, 0, "实时更新不可用"},
      {"every slot taken", "GET", true, true, 1, 503, 1, "实时更新的订阅已满"},
      {"not a GET", "POST", true, true, 8, 405, 0, ""},
  };
  for (const Case& c : cases) {
    journal::EventOptions o;
    o.max_subscribers = c.max_subscribers;
    journal::EventHub hub(o);
    auto holder = c.max_subscribers == 1 ? hub.Subscribe() : nullptr;
    web::Request r = get;
    r.method = c.method;
    web::ResponseWriter w;
    std::string type_at_open;
    std::shared_ptr<web::StreamSource> opened;
    journal::StreamFactory factory;
    if (c.has_factory)
      factory = [&](web::ResponseWriter& rw, std::shared_ptr<web::StreamSource> s) {
        type_at_open = rw.Header().Get("Content-Type");
        if (c.opens) opened = std::move(s);
        return c.opens;
      };
    journal::ServeEvents(w, r, hub, factory);
    EXPECT_EQ(w.Status(), c.status) << c.name;
    EXPECT_EQ(hub.Subscribers(), c.subscribers) << c.name;
    EXPECT_EQ(w.Body().rfind(c.body, 0), 0u) << c.name << w.Body();
    if (c.status == 200) {
      EXPECT_EQ(type_at_open, "text/event-stream; charset=utf-8") << c.name;
      std::string first;
      opened->Next(first);
      EXPECT_EQ(first, "retry: 3000\n\n") << c.name;
    }
  }
}

// A journal on a file with live events, served over loopback.
class LiveJournal {
 public:
  explicit LiveJournal(journal::EventOptions events, web::ServerOptions server = {}) {
    journal::JournalOptions o;
    o.path = dir_.Join("j.sqlite");
    o.queue_capacity = 100000;
    o.events = events;
    journal_ = journal::Journal::Open(o, nullptr);
    server_ = std::make_unique<ts::LoopbackServer>(
        [this](web::ResponseWriter& w, const web::Request& r) {
          journal::ServeEvents(w, r, journal_->Events(),
                               [](web::ResponseWriter& rw, std::shared_ptr<web::StreamSource> s) {
                                 rw.StreamFrom(std::move(s));
                                 return true;
                               });
        },
        server);
  }
  ~LiveJournal() { server_.reset(); }

  void Record(int n) {
    for (int i = 0; i < n; ++i) {
      journal::Entry e;
      e.kind = "notification";
      e.request_id = "R" + std::to_string(i);
      EXPECT_NE(journal_->Record(std::move(e)), 0);
    }
  }
  // Waits (bounded) until the open streams number n.
  bool StreamsBecome(std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (journal_->Events().Subscribers() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::uint16_t Port() { return server_->Port(); }
  journal::Journal& J() { return *journal_; }

 private:
  ts::TempDir dir_;
  std::shared_ptr<journal::Journal> journal_;
  std::unique_ptr<ts::LoopbackServer> server_;
};

const std::string kSubscribe = "GET /journal/api/events HTTP/1.1\r\nHost: x\r\n\r\n";

// The writer appends to the ring and goes on: a thousand subscribers that
// have pulled nothing do not slow it, none of its entries is dropped, and
// each subscriber still finds every entry, in order, when it pulls.
TEST(JournalEvents, TheWriterNeverWaitsForSubscribers) {
  journal::EventOptions o;
  o.max_subscribers = 1000;
  o.ping_every = 1h;
  LiveJournal live(o);
  std::vector<std::shared_ptr<web::StreamSource>> subs;
  for (int i = 0; i < 1000; ++i) subs.push_back(live.J().Events().Subscribe());
  ASSERT_TRUE(subs.back());
  constexpr int kEntries = 400;
  live.Record(kEntries);
  live.J().Flush();
  EXPECT_EQ(live.J().Dropped(), 0u);
  std::vector<journal::Entry> stored;
  journal::ListQuery q;
  q.limit = 1000;
  ASSERT_FALSE(live.J().List(q, stored));
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kEntries));
  for (auto& s : subs) {
    std::string got;
    ASSERT_EQ(Drain(*s, got), Step::kMore);
    ASSERT_EQ(Ids(got), OneTo(kEntries));
  }
}

TEST(JournalEvents, AReadingSubscriberGetsEveryEventInOrder) {
  journal::EventOptions o;
  o.poll_every = 5ms;
  LiveJournal live(o);
  ts::RawConn c(live.Port());
  ASSERT_TRUE(c.Send(kSubscribe));
  ASSERT_TRUE(c.ReadUntil("retry: 3000"));
  constexpr int kEntries = 300;
  for (int round = 0; round < 3; ++round) live.Record(kEntries / 3);
  ASSERT_TRUE(c.ReadUntil("{\"id\":" + std::to_string(kEntries) + ","));
  c.Close();
  ASSERT_TRUE(live.StreamsBecome(0));
}

// A peer that reads nothing: its stream falls behind by its cap, is ended
// with the last event and its slot freed; what it finally reads is whole.
TEST(JournalEvents, ANonReaderIsCutOffWithTheLastEvent) {
  journal::EventOptions o;
  o.subscriber_cap = 32u << 10;
  o.poll_every = 2ms;
  o.ping_every = 1h;
  LiveJournal live(o);
  ts::RawConn c(live.Port(), 10000, 4096);
  ASSERT_TRUE(c.Send(kSubscribe));
  ASSERT_TRUE(live.StreamsBecome(1));
  // Past what the socket buffers on both sides hold, in rounds smaller than
  // the cap, until the stream is cut off.
  for (int round = 0; round < 3000 && live.J().Events().Subscribers() > 0; ++round) {
    live.Record(10);
    live.J().Flush();
    std::this_thread::sleep_for(3ms);
  }
  ASSERT_TRUE(live.StreamsBecome(0));
  ts::RawResponse r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.complete);
  std::vector<int> ids = Ids(r.body);
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids, OneTo(ids.back()));
  const std::string last = "event: lagging\ndata: {\"behind\":";
  ASSERT_NE(r.body.rfind(last), std::string::npos) << r.body.substr(r.body.size() - 300);
  EXPECT_EQ(r.body.substr(r.body.size() - 2), "\n\n");
  EXPECT_EQ(r.body.find("data: ", r.body.rfind(last) + last.size()), std::string::npos);
}

TEST(JournalEvents, BeyondTheLimitAStreamIsRefusedUntilOneEnds) {
  journal::EventOptions o;
  o.max_subscribers = 2;
  LiveJournal live(o);
  ts::RawConn a(live.Port()), b(live.Port());
  ASSERT_TRUE(a.Send(kSubscribe) && b.Send(kSubscribe));
  ASSERT_TRUE(a.ReadUntil("retry:") && b.ReadUntil("retry:"));
  ts::RawResponse third = ts::RoundTrip(live.Port(), kSubscribe);
  EXPECT_EQ(third.status, 503);
  EXPECT_EQ(third.body.rfind("实时更新的订阅已满", 0), 0u) << third.body;
  a.Close();
  ASSERT_TRUE(live.StreamsBecome(1));
  ts::RawConn d(live.Port());
  ASSERT_TRUE(d.Send(kSubscribe));
  EXPECT_TRUE(d.ReadUntil("retry: 3000"));
}

}  // namespace
