// Why Asio and curl's socket interface rather than curl_multi_poll: with
// thousands of held requests, curl_multi_poll rebuilds a poll set of every
// socket and curl_multi_perform visits every transfer on each wake-up, while
// curl_multi_socket_action touches only the socket that is ready. Four loops,
// each one multi handle on one thread, share the TLS handshakes between four
// cores (with two, a burst of new exchanges waited on the handshakes while
// the workers idled); the threads stay four however many requests wait.
#include "web/client_loop.hpp"

#include <malloc.h>
#include <poll.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace web::detail {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kLoops = 4;
// A loop with nothing running this long closes the connections it keeps
// for reuse (the client reuses none idle much longer), so that a quiet
// process holds no sockets to its peers.
constexpr auto kQuiet = std::chrono::milliseconds(1100);
// Beyond this many connections of a loop (in use or kept), one that
// finishes is closed rather than kept: thousands of calls answered together
// by a late gateway then leave no socket each behind them.
constexpr long kMaxConnections = 64;

thread_local bool on_loop_thread = false;

// curl's wish for one socket and the waits standing for it.
struct Watch {
  Watch(asio::io_context& io, curl_socket_t s) : sd(io), fd(s) {}
  asio::posix::stream_descriptor sd;
  curl_socket_t fd;
  int what = 0;  // CURL_POLL_IN / _OUT bits
  std::array<bool, 2> waiting{false, false};
  bool alive = true;
};

class LoopImpl final : public Loop {
 public:
  LoopImpl() : work_(asio::make_work_guard(io_)), timer_(io_), quiet_(io_) {
    multi_ = NewMulti();
    if (multi_ == nullptr) return;
    thread_ = std::thread([this] { Run(); });
  }

  bool Ok() const { return multi_ != nullptr; }

  // Leaves whatever is waiting and waits (briefly) for the thread to be out
  // of curl and OpenSSL, so that the process's exit handlers may free them.
  void Stop() {
    io_.stop();
    if (on_loop_thread) return;
    std::unique_lock<std::mutex> lock(stop_mu_);
    stop_cv_.wait_for(lock, std::chrono::seconds(2), [this] { return stopped_; });
  }

  void Post(std::function<void()> fn) override { asio::post(io_, std::move(fn)); }

  void PostAfter(std::chrono::milliseconds after, std::function<void()> fn) override {
    auto timer = std::make_shared<asio::steady_timer>(io_, after);
    timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (!ec) fn();
    });
  }

  bool Add(CURL* easy, Transfer* t) override {
    curl_easy_setopt(easy, CURLOPT_PRIVATE, t);
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) return false;
    ++running_;
    ++added_;
    return true;
  }

  // curl has no call that closes only the idle connections of a multi
  // handle: with nothing running, the handle and all it keeps make way for
  // a fresh one.
  bool DropKept() override {
    if (running_ != 0) return false;
    CURLM* fresh = NewMulti();
    if (fresh == nullptr) return false;
    // Asio lets go of any socket still watched while it is open, before
    // curl closes it.
    for (auto& [fd, w] : watches_) {
      w->alive = false;
      w->sd.release();
    }
    watches_.clear();
    curl_multi_cleanup(multi_);
    multi_ = fresh;
    timer_.cancel();
    return true;
  }

 private:
  enum Dir { kIn = 0, kOut = 1 };

  CURLM* NewMulti() {
    CURLM* m = curl_multi_init();
    if (m == nullptr) return nullptr;
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &LoopImpl::OnSocket);
    curl_multi_setopt(m, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &LoopImpl::OnTimer);
    curl_multi_setopt(m, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, kMaxConnections);
    return m;
  }

  // Closes what the loop keeps once nothing has been added for kQuiet.
  void ArmQuiet() {
    const std::uint64_t at = added_;
    quiet_.expires_after(kQuiet);
    quiet_.async_wait([this, at](const boost::system::error_code& ec) {
      if (!ec && added_ == at) DropKept();
    });
  }

  void Run() {
    on_loop_thread = true;
    // Named, so that per-thread CPU (top -H, /proc/PID/task) tells it apart.
    pthread_setname_np(pthread_self(), "client-loop");
    for (;;) {
      try {
        io_.run();
        break;
      } catch (const std::exception& e) {
        // Handlers catch their own; this is a last guard for the loop.
        std::fprintf(stderr, "client: event loop: %s\n", e.what());
      }
    }
    std::unique_lock<std::mutex> lock(stop_mu_);
    stopped_ = true;
    stop_cv_.notify_all();
    // Parked, not ended: an ending thread would free its TLS-library state
    // while the library's own exit handler runs.
    stop_cv_.wait(lock, [] { return false; });
  }

  static int OnSocket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* self = static_cast<LoopImpl*>(userp);
    try {
      self->Socket(s, what);
      return 0;
    } catch (const std::exception&) {
      return -1;  // curl fails the transfers of the socket
    }
  }

  void Socket(curl_socket_t s, int what) {
    auto it = watches_.find(s);
    if (what == CURL_POLL_REMOVE) {
      // Told before curl closes the socket: Asio lets go of it first, so a
      // new socket of the same number starts clean.
      if (it == watches_.end()) return;
      it->second->alive = false;
      it->second->sd.release();
      watches_.erase(it);
      return;
    }
    if (it == watches_.end()) {
      auto w = std::make_shared<Watch>(io_, s);
      boost::system::error_code ec;
      w->sd.assign(s, ec);
      if (ec) throw boost::system::system_error(ec);
      it = watches_.emplace(s, std::move(w)).first;
    }
    it->second->what = what;
    Arm(it->second);
  }

  // Asio's reactor is edge-triggered, and curl may leave bytes unread (it
  // reads a bounded amount per call): a wait is only queued once the socket
  // is seen not ready; otherwise curl is called again at once. One thread
  // runs both this check and the reactor, so no edge falls in between.
  void Arm(const std::shared_ptr<Watch>& w) {
    for (Dir d : {kIn, kOut}) {
      int bit = d == kIn ? CURL_POLL_IN : CURL_POLL_OUT;
      if ((w->what & bit) == 0 || w->waiting[d]) continue;
      w->waiting[d] = true;
      pollfd p{w->fd, static_cast<short>(d == kIn ? POLLIN : POLLOUT), 0};
      if (::poll(&p, 1, 0) > 0) {
        asio::post(io_, [this, w, d] { Ready(w, d, {}); });
      } else {
        w->sd.async_wait(d == kIn ? asio::posix::descriptor_base::wait_read
                                  : asio::posix::descriptor_base::wait_write,
                         [this, w, d](const boost::system::error_code& ec) { Ready(w, d, ec); });
      }
    }
  }

  void Ready(const std::shared_ptr<Watch>& w, Dir d, const boost::system::error_code& ec) {
    w->waiting[d] = false;
    if (!w->alive || ec == asio::error::operation_aborted) return;
    int bits = d == kIn ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
    if (ec) bits |= CURL_CSELECT_ERR;
    Action(w->fd, bits);
    if (w->alive) Arm(w);
  }

  static int OnTimer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<LoopImpl*>(userp);
    if (timeout_ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([self](const boost::system::error_code& ec) {
      if (!ec) self->Action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  void Action(curl_socket_t s, int bits) {
    int running = 0;
    curl_multi_socket_action(multi_, s, bits, &running);
    Reap();
  }

  void Reap() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* easy = m->easy_handle;
      CURLcode code = m->data.result;  // m is gone once the handle is removed
      Transfer* t = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
      curl_multi_remove_handle(multi_, easy);
      if (--running_ == 0) ArmQuiet();
      if (t != nullptr) t->OnDone(code);
      Trim();
    }
  }

  // A finished transfer frees its connection's buffers amid the small blocks
  // of transfers still waiting, in pieces the allocator keeps; once a second
  // at most, one loop hands the free pages back. A trim put off so comes a
  // second later: after a burst of calls ends, what their owners free after
  // them (an exchange's state, on the server's workers) is handed back too.
  void Trim() {
    static std::atomic<std::int64_t> last{0};
    static std::atomic<bool> later{false};
    std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    std::int64_t before = last.load(std::memory_order_relaxed);
    if (now - before < 1000 ||
        !last.compare_exchange_strong(before, now, std::memory_order_relaxed)) {
      if (!later.exchange(true)) {
        PostAfter(std::chrono::seconds(1), [this] {
          later = false;
          Trim();
        });
      }
      return;
    }
    malloc_trim(0);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer timer_;
  asio::steady_timer quiet_;
  CURLM* multi_ = nullptr;
  std::size_t running_ = 0;  // transfers added and not yet removed
  std::uint64_t added_ = 0;  // transfers ever added
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopped_ = false;
  std::thread thread_;
};

struct Loops {
  Loops() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return;
    for (auto& l : loops) {
      l = new LoopImpl();  // never freed: see NextLoop
      if (!l->Ok()) ok = false;
    }
    // Registered after curl (and so OpenSSL) set up theirs, so it runs
    // before they tear down: the process may exit with requests waiting.
    std::atexit(StopAll);
  }
  static void StopAll();
  std::array<LoopImpl*, kLoops> loops{};
  bool ok = true;
  std::atomic<std::size_t> next{0};
};

Loops& All() {
  static Loops* all = new Loops();
  return *all;
}

void Loops::StopAll() {
  for (LoopImpl* l : All().loops) {
    if (l->Ok()) l->Stop();
  }
}

}  // namespace

Loop* NextLoop() {
  Loops& all = All();
  if (!all.ok || all.loops[0] == nullptr) return nullptr;
  return all.loops[all.next.fetch_add(1, std::memory_order_relaxed) % kLoops];
}

bool DropKeptEverywhere() {
  Loops& all = All();
  if (!all.ok || all.loops[0] == nullptr || on_loop_thread) return false;
  bool every = true;
  for (LoopImpl* l : all.loops) {
    auto dropped = std::make_shared<std::promise<bool>>();
    std::future<bool> result = dropped->get_future();
    l->Post([l, dropped] { dropped->set_value(l->DropKept()); });
    every = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready && result.get() &&
            every;
  }
  return every;
}

bool OnLoopThread() { return on_loop_thread; }

}  // namespace web::detail
