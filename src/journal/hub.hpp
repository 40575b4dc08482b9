#pragma once
// Live updates: every page that listens gets each new entry's summary as one
// Server-Sent Event. The journal's writer only appends each frame to a ring
// of recent frames, held once for everybody; each subscriber is a position in
// that ring, pulled from by its own connection (web::StreamSource), so the
// writer never waits for a subscriber however many there are or however
// slowly they read. A subscriber that falls behind by more than its cap is
// ended with a last event saying so; beyond max_subscribers none opens.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "web/http.hpp"

namespace journal {

struct EventOptions {
  std::size_t max_subscribers = 256;            // QUICKPAY_MAX_SUBSCRIBERS
  std::size_t subscriber_cap = 1u << 20;        // bytes one may fall behind the ring's head
  std::size_t ring_bytes = 4u << 20;            // recent frames kept (at least subscriber_cap)
  std::size_t piece_bytes = 16u << 10;          // what one pull takes at most
  std::chrono::milliseconds ping_every{15000};  // a silent stream gets a comment frame
  std::chrono::milliseconds poll_every{100};    // how soon an idle stream asks again
};

// The last event of a subscriber cut off for falling behind.
inline constexpr std::string_view kLaggingEvent = "lagging";

class EventHub {
 public:
  explicit EventHub(EventOptions options = {});
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Appends "data: JSON\n\n" to the ring; json must hold no line feed.
  // Touches no subscriber.
  void Publish(std::string_view json);
  // A new subscriber at the ring's head, its first frame preamble; null when
  // max_subscribers are open already or the hub is closed.
  std::shared_ptr<web::StreamSource> Subscribe(std::string preamble = {});
  // Open subscribers: they count until their stream ends.
  std::size_t Subscribers() const;
  // Every subscriber's stream ends at its next pull (the journal is closing).
  void CloseAll();

  struct Ring;

 private:
  EventOptions options_;
  std::shared_ptr<Ring> ring_;
};

}  // namespace journal
