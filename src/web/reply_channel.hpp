#pragma once
// The way back from a handler to its connection: the Reply that carries a
// request through a worker and back, and that is the server's end of a
// deferred or streamed reply (ReplyChannel); the Hub a reply handle asks,
// from any thread, whether the server is still there; the connection's side
// of it (SessionBase).
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "web/http.hpp"
#include "web/worker_pool.hpp"

namespace web::server_internal {

// How many bytes of a streamed reply may wait for a peer that does not read.
constexpr std::size_t kMaxStreamBacklog = 4u << 20;

// One piece of a streamed body as it goes on the wire: a chunk when chunked
// (none for no data), then, when last, the chunked body's end.
std::string FramePiece(std::string_view data, bool chunked, bool last = false);

struct WriterAccess {
  using FileBody = ResponseWriter::FileBody;
  static bool Deferred(const ResponseWriter& w) {
    return w.mode_ == ResponseWriter::Mode::kDeferred;
  }
  static bool Streamed(const ResponseWriter& w) {
    return w.mode_ == ResponseWriter::Mode::kStreamed;
  }
  static void Attach(ResponseWriter& w, std::weak_ptr<ReplyChannel> c) {
    w.channel_ = std::move(c);
  }
  static std::shared_ptr<ResponseWriter::FileBody> TakeFile(ResponseWriter& w) {
    return std::move(w.file_);
  }
};

// What outlives the server's core: a reply handle in another thread asks
// here whether the server is still there before it reaches a connection.
struct Hub {
  std::mutex mu;
  bool alive = true;           // under mu
  WorkerPool* pool = nullptr;  // under mu, while alive
  std::atomic<bool> stopping{false};
};

class Reply;

// A connection, whatever it runs over.
class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  virtual void Start() = 0;
  // Ends the connection now; pending operations complete with errors.
  virtual void Close() = 0;
  // The reply is complete: write it (any thread).
  virtual void Deliver(std::shared_ptr<Reply> r) = 0;
  // Bytes of a streamed reply; last ends it (any thread).
  virtual void StreamOut(std::shared_ptr<Reply> r, std::string bytes, bool last) = 0;
  // A pulled reply: head goes out, then the body comes from source, framed
  // as chunks when chunked; a null source: the head alone (any thread).
  virtual void PullFrom(std::shared_ptr<Reply> r, std::string head,
                        std::shared_ptr<StreamSource> source, bool chunked) = 0;
  // The handler failed part-way through a streamed reply (any thread).
  virtual void Abort() = 0;
  // Kept alive by the server while a reply waits outside any operation.
  virtual void Park() = 0;
  // A deferred reply waits: a peer that leaves meanwhile gives back its
  // connection at once, and the reply, when it comes, goes nowhere.
  virtual void WatchWhileDeferred() = 0;
  std::atomic<bool> parked{false};  // set under the server's sessions lock
};

// One request on its way through a worker and back, and the server's end
// of a deferred or streamed reply.
class Reply : public ReplyChannel, public std::enable_shared_from_this<Reply> {
 public:
  Reply() = default;
  // Takes the request by move construction: cheaper than assigning it
  // over an empty one, field by field.
  explicit Reply(Request&& r) : req(std::move(r)) {}

  Request req;
  ResponseWriter w;
  bool failed = false;
  bool head = false;   // HEAD: no body goes out
  bool close = false;  // the connection ends after this reply
  std::weak_ptr<SessionBase> session;
  std::shared_ptr<Hub> hub;
  std::atomic<bool> gone{false};        // streamed: the peer or the server went away
  std::atomic<std::size_t> backlog{0};  // streamed: bytes not yet written
  bool chunked = true;                  // streamed: framing, fixed with the head

  // The worker is done with the handler.
  void HandlerReturned();

  void BeginDeferred() override;
  void FinishDeferred() override;
  void Post(std::function<void()> job) override;
  void BeginStream(ResponseWriter& writer) override;
  bool SendChunk(std::string_view data) override;
  void EndStream() override;
  void BeginPull(ResponseWriter& writer, std::shared_ptr<StreamSource> source) override;

 private:
  void Send();
  // The head of a streamed reply, with its framing fixed.
  std::string StreamHead(ResponseWriter& writer, std::string& written);
  // Runs fn on the connection while the server and the connection exist.
  // false when either has gone.
  template <class F>
  bool WithSession(F fn) {
    std::lock_guard<std::mutex> lock(hub->mu);
    if (!hub->alive) return false;
    auto s = session.lock();
    if (!s) return false;
    fn(*s);
    return true;
  }

  std::atomic<int> pending_{2};  // deferred: the handler's return and Done()
  bool no_body_ = false;
};

}  // namespace web::server_internal
