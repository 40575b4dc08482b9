#include "journal/hub.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

namespace journal {

struct EventHub::Ring {
  explicit Ring(const EventOptions& o) : options(o) {}

  struct Frame {
    std::uint64_t start;  // offset of its first byte in everything published
    std::shared_ptr<const std::string> bytes;
  };

  const EventOptions options;
  std::mutex mu;
  std::deque<Frame> frames;  // under mu
  std::uint64_t head = 0;    // under mu: bytes ever published
  std::size_t held = 0;      // under mu: bytes in frames
  bool closed = false;       // under mu
  std::atomic<std::size_t> open{0};

  // Where frames begin now: a position before it has lost frames.
  std::uint64_t Tail() const { return frames.empty() ? head : frames.front().start; }
};

namespace {

using Step = web::StreamSource::Step;

class Subscriber final : public web::StreamSource {
 public:
  Subscriber(std::shared_ptr<EventHub::Ring> ring, std::uint64_t at, std::string preamble)
      : ring_(std::move(ring)), pos_(at), preamble_(std::move(preamble)) {}
  ~Subscriber() override { ring_->open.fetch_sub(1); }

  Step Next(std::string& out) override {
    auto now = std::chrono::steady_clock::now();
    if (!preamble_.empty()) {
      out += preamble_;
      std::string().swap(preamble_);
      last_sent_ = now;
    }
    // Frames are taken by reference under the lock and copied outside it:
    // the writer waits for no subscriber's copy.
    std::vector<std::shared_ptr<const std::string>> take;
    {
      std::lock_guard lock(ring_->mu);
      if (ring_->closed) return Step::kEnd;
      if (Lagging(0, out)) return Step::kEnd;
      const auto& frames = ring_->frames;
      auto it =
          std::partition_point(frames.begin(), frames.end(),
                               [&](const EventHub::Ring::Frame& f) { return f.start < pos_; });
      std::size_t size = 0;
      for (; it != frames.end() && size < ring_->options.piece_bytes; ++it) {
        take.push_back(it->bytes);
        size += it->bytes->size();
        pos_ = it->start + it->bytes->size();
      }
    }
    for (const auto& f : take) out += *f;
    if (out.empty() && now - last_sent_ >= ring_->options.ping_every) out = ": keep-alive\n\n";
    if (!out.empty()) last_sent_ = now;
    return Step::kMore;
  }

  Step Waiting(std::size_t in_flight, std::string& out) override {
    std::lock_guard lock(ring_->mu);
    return Lagging(in_flight, out) ? Step::kEnd : Step::kMore;
  }

  std::chrono::milliseconds PollEvery() const override { return ring_->options.poll_every; }

 private:
  // Under the ring's lock: behind by more than the cap (what lies between
  // its position and the head, plus what is in flight to it), or frames it
  // has not had are gone; then out holds the last event.
  bool Lagging(std::size_t in_flight, std::string& out) const {
    std::uint64_t behind = ring_->head - pos_ + in_flight;
    if (behind <= ring_->options.subscriber_cap && pos_ >= ring_->Tail()) return false;
    out += "event: ";
    out += kLaggingEvent;
    out += "\ndata: {\"behind\":" + std::to_string(behind) +
           ",\"cap\":" + std::to_string(ring_->options.subscriber_cap) +
           ",\"text\":\"实时更新落后过多，已断开：页面补齐后重新连接\"}\n\n";
    return true;
  }

  std::shared_ptr<EventHub::Ring> ring_;
  std::uint64_t pos_;  // offset of the next byte it is owed
  std::string preamble_;
  std::chrono::steady_clock::time_point last_sent_ = std::chrono::steady_clock::now();
};

}  // namespace

EventHub::EventHub(EventOptions options) : options_(options) {
  // A subscriber within its cap always finds its frames still there.
  options_.ring_bytes = std::max(options_.ring_bytes, options_.subscriber_cap);
  options_.piece_bytes = std::max<std::size_t>(options_.piece_bytes, 1);
  ring_ = std::make_shared<Ring>(options_);
}

EventHub::~EventHub() { CloseAll(); }

void EventHub::Publish(std::string_view json) {
  std::string frame;
  frame.reserve(json.size() + 8);
  frame += "data: ";
  frame += json;
  frame += "\n\n";
  auto bytes = std::make_shared<const std::string>(std::move(frame));
  std::lock_guard lock(ring_->mu);
  ring_->frames.push_back({ring_->head, bytes});
  ring_->head += bytes->size();
  ring_->held += bytes->size();
  while (ring_->held > options_.ring_bytes && ring_->frames.size() > 1) {
    ring_->held -= ring_->frames.front().bytes->size();
    ring_->frames.pop_front();
  }
}

std::shared_ptr<web::StreamSource> EventHub::Subscribe(std::string preamble) {
  std::uint64_t at;
  {
    std::lock_guard lock(ring_->mu);
    if (ring_->closed) return nullptr;
    at = ring_->head;
  }
  if (ring_->open.fetch_add(1) >= options_.max_subscribers) {
    ring_->open.fetch_sub(1);
    return nullptr;
  }
  return std::make_shared<Subscriber>(ring_, at, std::move(preamble));
}

std::size_t EventHub::Subscribers() const { return ring_->open.load(); }

void EventHub::CloseAll() {
  std::lock_guard lock(ring_->mu);
  ring_->closed = true;
  ring_->frames.clear();
  ring_->held = 0;
}

}  // namespace journal
