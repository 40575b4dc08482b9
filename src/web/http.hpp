#pragma once
// The request and reply types that every handler sees. They carry no network
// state: the server fills a Request, runs the handler, and sends what the
// ResponseWriter collected, now or, for a deferred or streamed reply, later.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

// "content-type" -> "Content-Type": first letter and every letter after a
// hyphen upper case, the rest lower case. Names holding bytes that are not
// token characters are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// A non-empty HTTP token (method, header name): letters, digits and
// !#$%&'*+-.^_`|~.
bool IsToken(std::string_view s);

// Header fields in arrival (or insertion) order; names compare without regard
// to letter case. Add and Set store the canonical form of the name.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // First value of the name, or "" when absent.
  std::string Get(std::string_view name) const;
  // Every value of the name, in order; empty when absent.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string_view name, std::string_view value);
  // Replaces every value of the name by one value.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }
  // True when every name ever added is a token (so none needs a look when
  // the message is written); false may also mean the odd one was deleted.
  bool NamesAreTokens() const { return all_tokens_; }

 private:
  std::vector<Field> fields_;
  bool all_tokens_ = true;
};

struct Request {
  std::string method;       // as sent, case preserved ("GET", "get", ...)
  std::string target;       // the raw request-target
  std::string path;         // the decoded URL path ("/static/a b.css")
  std::string raw_path;     // the path as sent, still escaped
  std::string raw_query;    // after "?", still escaped; "" when none
  int version = 11;         // 10 or 11
  Headers headers;          // names canonical, lookup case-insensitive
  std::string host;         // the Host header (or the target's authority)
  std::string remote_addr;  // "ip:port" of the peer
  std::string body;         // the whole body, already read and de-chunked
};

class ResponseWriter;
class StreamSource;

namespace server_internal {
// The server's end of a reply that outlives its handler (server.cpp); a
// writer no server owns has none.
class ReplyChannel {
 public:
  virtual ~ReplyChannel() = default;
  virtual void BeginDeferred() = 0;
  // The deferred reply is complete: send it once the handler has returned.
  virtual void FinishDeferred() = 0;
  // Runs job on one of the server's workers; a stopping server drops it.
  virtual void Post(std::function<void()> job) = 0;
  // Sends the head of a streamed reply from the writer's status and headers.
  virtual void BeginStream(ResponseWriter& w) = 0;
  // False once the peer has gone or the server stops.
  virtual bool SendChunk(std::string_view data) = 0;
  virtual void EndStream() = 0;
  // Sends the head, then lets the connection pull the body from source.
  virtual void BeginPull(ResponseWriter& w, std::shared_ptr<StreamSource> source) = 0;
};
struct WriterAccess;
}  // namespace server_internal

// A reply finished after its handler returned (ResponseWriter::Defer).
// Write it from one thread at a time, from any thread; Done() sends it, and
// so does the destruction of the last copy of the handle.
class DeferredReply {
 public:
  DeferredReply(ResponseWriter* w, std::shared_ptr<server_internal::ReplyChannel> channel);
  ~DeferredReply();
  DeferredReply(const DeferredReply&) = delete;
  DeferredReply& operator=(const DeferredReply&) = delete;

  // The reply's writer, with whatever the handler had put in it already.
  ResponseWriter& Writer() { return *w_; }
  // Sends the reply; later calls do nothing.
  void Done();
  // False for a writer no server owns (a handler called directly).
  bool Served() const { return channel_ != nullptr; }
  // Runs job on the server's workers, where the rest of the reply's work
  // belongs once a network wait is over (a client's completion runs on the
  // client's own thread); under no server, at once on this thread. A
  // stopping server drops the job, and the reply with it.
  void Post(std::function<void()> job);

 private:
  ResponseWriter* w_;
  std::shared_ptr<server_internal::ReplyChannel> channel_;
  std::atomic<bool> done_{false};
};

// A reply sent in pieces as they come (ResponseWriter::Stream), with the
// chunked transfer coding, for instance Server-Sent Events
// (text/event-stream). Safe to use from any thread.
class ReplyStream {
 public:
  ReplyStream(ResponseWriter* w, std::shared_ptr<server_internal::ReplyChannel> channel);
  ~ReplyStream();
  ReplyStream(const ReplyStream&) = delete;
  ReplyStream& operator=(const ReplyStream&) = delete;

  // Sends one piece (an empty one sends nothing). False once the peer has
  // gone, the server stops, the peer does not keep up with what is sent,
  // or the stream was closed.
  bool Send(std::string_view data);
  // Ends the reply and then its connection. Also done by the destruction
  // of the last copy of the handle.
  void Close();

 private:
  ResponseWriter* w_;
  std::shared_ptr<server_internal::ReplyChannel> channel_;
  std::mutex mu_;  // the body of a writer no server owns
  std::atomic<bool> closed_{false};
};

// The body of a reply that the connection pulls (ResponseWriter::StreamFrom)
// instead of one that is pushed to it: the connection asks for the next
// bytes when what it took before has been written, and on a short timer
// while there were none, so at most one piece per stream is ever in flight
// and nothing waits in a queue for a peer that does not read. Called on the
// connection's thread only, one call at a time; it may wait on nobody.
class StreamSource {
 public:
  enum class Step { kMore, kEnd };
  virtual ~StreamSource() = default;
  // Appends the next bytes to out (none: nothing new yet). kEnd: the reply
  // ends after them.
  virtual Step Next(std::string& out) = 0;
  // On the timer while a piece of in_flight bytes is still not written:
  // kEnd gives up on the peer, out (a last word) following that piece.
  virtual Step Waiting(std::size_t in_flight, std::string& out) {
    (void)in_flight;
    (void)out;
    return Step::kMore;
  }
  // How soon the connection asks again when nothing came.
  virtual std::chrono::milliseconds PollEvery() const { return std::chrono::milliseconds(100); }
};

// Collects one reply. Nothing is sent before the handler returns, so a
// handler may set headers at any time before its first Write or WriteHeader.
// A handler may also take the reply with it:
//   - Defer(): the handler returns and the reply is sent when the handle's
//     Done() is called (or its last copy destroyed), from any thread. While
//     it waits the connection holds its memory, not a thread.
//   - Stream(): the status and headers set so far are sent at once, with
//     Transfer-Encoding: chunked (to an HTTP/1.0 peer without framing), and
//     what was written before as the first piece; then each Send() goes
//     out as it comes, until Close(), after which the connection ends.
//   - StreamFrom(source): the same head, then the connection pulls the
//     body from the source (StreamSource) until it says kEnd or the peer
//     goes; under no server one Next() goes into the body.
// Call one of them at most once per reply. Under no server (a handler called
// directly, as in tests) Done() does nothing and Send() appends to the body.
class ResponseWriter {
 public:
  Headers& Header() { return headers_; }
  // The first call fixes the status; later calls are ignored.
  void WriteHeader(int status);
  // Appends to the body; fixes the status at 200 if not yet written.
  void Write(std::string_view data);

  std::shared_ptr<DeferredReply> Defer();
  std::shared_ptr<ReplyStream> Stream();
  void StreamFrom(std::shared_ptr<StreamSource> source);

  // Ends the body with length bytes of the open file fd from offset, which
  // the server sends from the file itself (sendfile) instead of a copy; the
  // writer takes fd. Write nothing after it. A writer no server owns reads
  // the bytes into the body at once (false when they cannot all be read).
  bool WriteFile(int fd, std::int64_t offset, std::int64_t length);

  int Status() const { return status_ == 0 ? 200 : status_; }
  const Headers& HeaderView() const { return headers_; }
  const std::string& Body() const { return body_; }
  std::string& MutableBody() { return body_; }

 private:
  friend struct server_internal::WriterAccess;
  enum class Mode { kWhole, kDeferred, kStreamed };

  struct FileBody {
    int fd = -1;
    std::int64_t offset = 0;
    std::int64_t length = 0;
  };

  Headers headers_;
  std::string body_;
  std::shared_ptr<FileBody> file_;  // closes fd with the last owner
  int status_ = 0;
  Mode mode_ = Mode::kWhole;
  std::weak_ptr<server_internal::ReplyChannel> channel_;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// Escapes a URL path as a standard URL writer does: letters, digits,
// "-_.~$&+,/:;=@" stay, every other byte becomes %XX (upper-case hex).
std::string EscapePath(std::string_view p);

// path.Clean: no empty or "." segments, ".." resolved (never above the
// root of a rooted path), no trailing slash; "" becomes ".".
std::string PathClean(std::string_view p);
// Whether PathClean gives p back as it is (said of no path of dot-dot
// segments, which PathClean may keep).
bool IsCleanPath(std::string_view p);
// The same for a rooted path that may end in a slash (a directory's URL):
// rooted, and clean but for that slash.
bool IsCleanDirPath(std::string_view p);

// Resolves %XX escapes; false on a malformed escape.
bool UnescapePath(std::string_view in, std::string& out);

// The reason phrase of a status code ("Moved Permanently"), "" if unknown.
std::string_view StatusText(int status);

// Go-style error reply: Content-Type text/plain; charset=utf-8,
// X-Content-Type-Options: nosniff, the status, and the text plus a line feed.
void Error(ResponseWriter& w, std::string_view text, int status);

// Go-style redirect to url with the given status: Location header; for GET
// and HEAD a text/html content type and, for GET, the short HTML body.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);

}  // namespace web
