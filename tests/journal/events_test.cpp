// Live updates: the hub's fan-out and the endpoint in front of it.
#include <gtest/gtest.h>

#include "journal/events_route.hpp"
#include "journal/hub.hpp"

namespace {

struct FakeSink : journal::EventSink {
  explicit FakeSink(bool peer_there = true) : alive(peer_there) {}
  bool Send(std::string_view chunk) override {
    // False is how the hub learns that the peer is gone; the chunk is not recorded then.
    if (!alive) return false;
    got.emplace_back(chunk);
    return true;
  }
  void Close() override { closed = true; }
  bool alive;
  bool closed = false;
  std::vector<std::string> got;
};

TEST(JournalEvents, HubFramesAndForgetsGonePeers) {
  journal::EventHub hub;
  auto a = std::make_shared<FakeSink>();
  auto b = std::make_shared<FakeSink>();
  hub.Subscribe(a);
  hub.Subscribe(b);
  hub.Publish(R"({"id":1})");
  // The flag alone changes nothing in the hub: b is dropped when Ping tries to send to it and gets
  // false, which leaves one subscriber and b with just the first event.
  b->alive = false;  // its peer went away
  hub.Ping();
  EXPECT_EQ(hub.Subscribers(), 1u);
  hub.Publish(R"({"id":2})");
  hub.Publish(R"({"id":3})");
  EXPECT_EQ(a->got, (std::vector<std::string>{"data: {\"id\":1}\n\n", ": keep-alive\n\n",
                                              "data: {\"id\":2}\n\n", "data: {\"id\":3}\n\n"}));
  EXPECT_EQ(b->got.size(), 1u);
  hub.CloseAll();
  EXPECT_TRUE(a->closed);
  EXPECT_EQ(hub.Subscribers(), 0u);
}

TEST(JournalEvents, Endpoint) {
  web::Request get;
  get.method = "GET";
  get.path = "/journal/api/events";
  struct Case {
    const char* name;
    const char* method;
    bool has_factory;
    bool sink_alive;
    int status;
    std::size_t subscribers;
  };
  const Case cases[] = {
      {"no stream from the server", "GET", false, true, 503, 0},
      {"stream opened", "GET", true, true, 200, 1},
      {"peer gone at once", "GET", true, false, 200, 0},
      {"not a GET", "POST", true, true, 405, 0},
  };
  for (const Case& c : cases) {
    journal::EventHub hub;
    web::Request r = get;
    r.method = c.method;
    web::ResponseWriter w;
    auto sink = std::make_shared<FakeSink>(c.sink_alive);
    std::string type_at_open;
    // Stays empty when the case has no factory, which the endpoint answers with 503.
    journal::StreamFactory factory;
    if (c.has_factory)
      factory = [&](web::ResponseWriter& rw) {
        // Read at the moment the stream opens, since the type has to be set before the factory is
        // called; a look after ServeEvents would not tell when that happened.
        type_at_open = rw.Header().Get("Content-Type");
        return sink;
      };
    journal::ServeEvents(w, r, hub, factory);
    EXPECT_EQ(w.Status(), c.status) << c.name;
    // With the peer gone at once the status is still 200, but the first send fails and the sink is
    // not left subscribed.
    EXPECT_EQ(hub.Subscribers(), c.subscribers) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(type_at_open, "text/event-stream; charset=utf-8") << c.name;
    }
    if (c.subscribers) {
      EXPECT_EQ(sink->got, std::vector<std::string>{"retry: 3000\n\n"}) << c.name;
    }
  }
}

}  // namespace
