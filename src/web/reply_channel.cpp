/*
 * Carries a handler's reply back to its connection in one of three ways. A plain reply is sent
 * when the handler returns, a deferred one when both the handler and FinishDeferred are through,
 * and a streamed one goes piece by piece from BeginStream through SendChunk to EndStream. Each
 * step reaches the connection through WithSession, which holds the hub's lock and does nothing
 * once the server or connection has gone.
 */
#include "web/reply_channel.hpp"

#include <cstdio>

#include "web/reply_writer.hpp"

namespace web::server_internal {

void Reply::HandlerReturned() {
  if (WriterAccess::Streamed(w)) {
    if (failed) {
      gone = true;
      WithSession([](SessionBase& s) { s.Abort(); });
    }
    return;
  }
  // pending_ starts at 2, so whichever of this and FinishDeferred comes second sends, exactly
  // once.
  if (WriterAccess::Deferred(w) && --pending_ > 0) return;
  Send();
}

void Reply::BeginDeferred() {
  WithSession([](SessionBase& s) { s.Park(); });
}

void Reply::FinishDeferred() {
  if (--pending_ > 0) return;
  Send();
}

void Reply::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(hub->mu);
    if (hub->alive && hub->pool != nullptr && hub->pool->Submit(std::move(job), true)) return;
  }
  // Refused: the job, and the reply it may hold, goes outside the lock.
  job = nullptr;
}

void Reply::BeginStream(ResponseWriter& writer) {
  bool closing = close;
  std::string written;  // what the handler wrote before: the first piece
  std::string head_bytes = SerializeReply(writer, req, head, closing, written, true);
  int status = writer.Status();
  bool body_allowed = !(status / 100 == 1 || status == 204 || status == 304);
  chunked = req.version >= 11;
  no_body_ = head || !body_allowed;
  backlog += head_bytes.size();
  WithSession([&](SessionBase& s) {
    s.Park();
    s.StreamOut(shared_from_this(), std::move(head_bytes), false);
  });
  SendChunk(written);
}

bool Reply::SendChunk(std::string_view data) {
  if (gone || hub->stopping) return false;
  // An empty piece must not be framed: it would read "0\r\n\r\n", which ends a chunked body.
  if (data.empty() || no_body_) return true;
  std::string bytes;
  if (chunked) {
    char size[20];
    // The size line is hexadecimal: 26 bytes give "1a\r\n".
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    bytes = size;
    bytes += data;
    bytes += "\r\n";
  } else {
    bytes = data;
  }
  // A peer that does not read is cut off rather than queued for.
  if (backlog.fetch_add(bytes.size()) + bytes.size() > kMaxStreamBacklog) {
    gone = true;
    WithSession([](SessionBase& s) { s.Abort(); });
    return false;
  }
  if (!WithSession(
          [&](SessionBase& s) { s.StreamOut(shared_from_this(), std::move(bytes), false); })) {
    gone = true;
  }
  return !gone;
}

void Reply::EndStream() {
  // Without chunking nothing is written here, but the call with last set still marks the end.
  std::string last = chunked && !no_body_ ? "0\r\n\r\n" : "";
  backlog += last.size();
  WithSession([&](SessionBase& s) { s.StreamOut(shared_from_this(), std::move(last), true); });
}

void Reply::Send() {
  WithSession([&](SessionBase& s) { s.Deliver(shared_from_this()); });
}

}  // namespace web::server_internal
