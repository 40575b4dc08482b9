/*
 * Fans each text frame out to the subscribed sinks, kept in one list guarded by mu_. Publish and
 * Ping build the frame and SendAll sends it from a copy of the list, then drops the sinks whose
 * Send failed.
 */
#include "journal/hub.hpp"

#include <algorithm>

namespace journal {

void EventHub::Subscribe(std::shared_ptr<EventSink> sink) {
  std::lock_guard lock(mu_);
  sinks_.push_back(std::move(sink));
}

void EventHub::Publish(std::string_view json) {
  std::string frame = "data: ";
  frame += json;
  frame += "\n\n";
  SendAll(frame);
}

void EventHub::Ping() { SendAll(": keep-alive\n\n"); }

void EventHub::SendAll(const std::string& frame) {
  std::vector<std::shared_ptr<EventSink>> sinks;
  {
    std::lock_guard lock(mu_);
    sinks = sinks_;
  }
  // Sent outside the lock: a slow peer must not hold up a new subscriber.
  std::vector<EventSink*> gone;
  for (const auto& s : sinks)
    if (!s->Send(frame)) gone.push_back(s.get());
  if (gone.empty()) return;
  std::lock_guard lock(mu_);
  // Run on the live list, so sinks added meanwhile stay; the copy keeps the gone ones alive, so
  // their addresses cannot be reused.
  std::erase_if(sinks_, [&](const std::shared_ptr<EventSink>& s) {
    return std::find(gone.begin(), gone.end(), s.get()) != gone.end();
  });
}

std::size_t EventHub::Subscribers() const {
  std::lock_guard lock(mu_);
  return sinks_.size();
}

void EventHub::CloseAll() {
  std::vector<std::shared_ptr<EventSink>> sinks;
  {
    std::lock_guard lock(mu_);
    // Emptied first, so Close runs without the lock.
    sinks.swap(sinks_);
  }
  for (const auto& s : sinks) s->Close();
}

}  // namespace journal
