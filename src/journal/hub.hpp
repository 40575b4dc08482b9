#pragma once
// Live updates: every page that listens gets each new entry's summary as one
// Server-Sent Event. The hub knows only sinks, so it is tested without a
// server; a sink whose peer has gone is dropped at the next event.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace journal {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // False once the peer has gone.
  virtual bool Send(std::string_view chunk) = 0;
  virtual void Close() = 0;
};

class EventHub {
 public:
  void Subscribe(std::shared_ptr<EventSink> sink);
  // Sends "data: JSON\n\n" to every sink; json must hold no line feed.
  void Publish(std::string_view json);
  // A comment frame: keeps idle streams open through proxies and finds the
  // peers that left while nothing happened.
  void Ping();
  std::size_t Subscribers() const;
  // Ends every stream (the journal is closing).
  void CloseAll();

 private:
  void SendAll(const std::string& frame);

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<EventSink>> sinks_;
};

}  // namespace journal
