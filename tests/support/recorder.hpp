#pragma once
// A loopback HTTP/1.1 server of the tests' own: it keeps the raw bytes of
// every request it receives and answers each with a scripted reply, which
// may also misbehave (cut the body short, close without answering, send raw
// bytes). Request bodies are read by their Content-Length.
//
// The byte stream of a connection goes through Stream, so that a TLS
// recorder only has to override Wrap (handshake there) and Scheme.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX
struct ssl_st;      // OpenSSL's SSL

namespace testsupport {

// A listening socket on 127.0.0.1 at a port the system picks; -1 when that
// fails (port is then left alone).
int ListenLoopback(int& port);

struct RecordedRequest {
  std::string raw;   // every byte received: head and body
  std::string head;  // request line and header lines, up to the blank line
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;

  // First header of that name (any letter case); nullptr when absent.
  const std::string* Find(std::string_view name) const;
};

struct Reply {
  enum class Fault {
    kNone,
    kCloseMidBody,       // head with the full Content-Length, cut bytes of body, close
    kCloseWithoutReply,  // close as soon as the request is read
    kRaw,                // raw written as is, then close
  };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // written as given
  std::string body;
  Fault fault = Fault::kNone;
  std::size_t cut = 0;
  std::string raw;
  // Content-Length is added unless headers hold one or this is false.
  bool content_length = true;

  static Reply Text(int status, std::string body);
  static Reply Redirect(int status, std::string location);
};

class Recorder {
 public:
  // Chooses the reply to the index-th request (0-based, over all connections).
  using Script = std::function<Reply(const RecordedRequest& req, std::size_t index)>;

  Recorder();
  // A subclass calls Stop() in its own destructor, before its parts go.
  virtual ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Listens on 127.0.0.1, on an ephemeral port; false on failure.
  bool Start();
  void Stop();
  int Port() const { return port_; }
  virtual std::string Scheme() const { return "http"; }
  // Scheme() + "://127.0.0.1:" + port + path
  std::string Url(std::string_view path = "/") const;

  // The same reply to every request (default: 200, empty body).
  void SetReply(Reply r);
  void SetScript(Script s);
  // Waits this long after a request's head before reading its body, as a
  // slow peer does: a large body then fills the socket and the sender has
  // to write it in many turns.
  void SetBodyPause(int ms) { body_pause_ms_.store(ms); }

  std::vector<RecordedRequest> Requests() const;
  // Connections accepted so far, whether or not a request came.
  std::size_t Connections() const { return connections_.load(); }

  // From Hold on, accepted connections wait unserved, without a thread
  // each, as a peer that never answers; Resume serves them all, in order.
  // Stop closes those still held.
  void Hold();
  void Resume();

  // One connection's byte stream.
  class Stream {
   public:
    virtual ~Stream() = default;
    // Bytes read into buf, 0 at the end, negative on error.
    virtual long Read(char* buf, std::size_t len) = 0;
    virtual bool Write(std::string_view data) = 0;
  };

 protected:
  // The stream of an accepted socket; nullptr drops the connection. The
  // recorder owns fd and closes it after the stream is gone.
  virtual std::unique_ptr<Stream> Wrap(int fd);

 private:
  void AcceptLoop();
  void Serve(int fd);
  Reply ReplyFor(const RecordedRequest& req);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::atomic<int> body_pause_ms_{0};
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  bool holding_ = false;
  std::vector<int> held_fds_;
  std::vector<RecordedRequest> requests_;
  Reply reply_;
  Script script_;
};

// TLS over an accepted socket whose handshake is done; the recorder owns and
// closes the socket, the stream frees the TLS session.
class TlsStream : public Recorder::Stream {
 public:
  explicit TlsStream(ssl_st* ssl) : ssl_(ssl) {}
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  long Read(char* buf, std::size_t len) override;
  bool Write(std::string_view data) override;

 private:
  ssl_st* ssl_;
};

// The recorder over TLS with a certificate chain and key (PEM files); it
// counts finished handshakes and those that resumed an earlier session.
class TlsRecorder : public Recorder {
 public:
  TlsRecorder(const std::string& certPem, const std::string& keyPem);
  ~TlsRecorder() override;
  std::string Scheme() const override { return "https"; }
  std::size_t Handshakes() const { return handshakes_.load(); }
  std::size_t Resumed() const { return resumed_.load(); }

 protected:
  std::unique_ptr<Stream> Wrap(int fd) override;

 private:
  ssl_ctx_st* ctx_ = nullptr;
  std::atomic<std::size_t> handshakes_{0};
  std::atomic<std::size_t> resumed_{0};
};

}  // namespace testsupport
