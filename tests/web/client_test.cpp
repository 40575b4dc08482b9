#include "web/client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/keys.hpp"
#include "support/paths.hpp"
#include "support/recorder.hpp"

namespace {

using testsupport::RecordedRequest;
using testsupport::Recorder;
using testsupport::Reply;
using Fields = std::vector<std::pair<std::string, std::string>>;

const Fields kEnvelope = {{"Content-Type", "application/vnd.tarvik-v3.0+json"},
                          {"Encryptkey", "K+/w=="},
                          {"Merchantid", "890000593"},
                          {"Requestid", ""}};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rec.Start()); }
  // Later tests count descriptors: none is left kept for reuse.
  void TearDown() override { EXPECT_TRUE(web::DropKeptConnections()); }

  web::ClientResult Post(const std::string& url, const Fields& headers, const std::string& body) {
    web::ClientRequest req;
    req.url = url;
    req.headers = headers;
    req.body = body;
    return web::Do(req, resp);
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(rec.Port()); }

  Recorder rec;
  web::ClientResponse resp;
};

// The whole request as it leaves: only the client's own usual headers beside
// the caller's, in the caller's order; no Expect, Accept or form type.
TEST_F(ClientTest, RequestBytesOnTheWire) {
  struct Case {
    const char* name;
    Fields headers;
    std::string body;
    std::string header_lines;  // expected, between the client's and Content-Length
  };
  const std::string binary("a\0b\r\n\xff\x80", 7);
  const std::vector<Case> cases = {
      {"envelope with an empty header", kEnvelope, "QUJD+/==",
       "Content-Type: application/vnd.tarvik-v3.0+json\r\nEncryptkey: K+/w==\r\n"
       "Merchantid: 890000593\r\nRequestid:\r\n"},
      {"empty body", kEnvelope, "",
       "Content-Type: application/vnd.tarvik-v3.0+json\r\nEncryptkey: K+/w==\r\n"
       "Merchantid: 890000593\r\nRequestid:\r\n"},
      {"binary body", {{"Content-Type", "error"}}, binary, "Content-Type: error\r\n"},
      {"no content type given", {{"Merchantid", "1"}}, "x=1", "Merchantid: 1\r\n"},
      {"large body, still no Expect",
       {{"Content-Type", "t"}},
       std::string(2 << 20, 'b'),
       "Content-Type: t\r\n"},
      {"every value empty",
       {{"Content-Type", ""}, {"Encryptkey", " "}},
       "b",
       "Content-Type:\r\nEncryptkey:\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = rec.Requests().size();
    web::ClientResult res = Post(rec.Url("/cashier/bindcard/submit"), c.headers, c.body);
    ASSERT_EQ(res.stage, web::ClientStage::kNone) << res.err.Message();
    auto reqs = rec.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    std::string expected = "POST /cashier/bindcard/submit HTTP/1.1\r\nHost: " + Host() +
                           "\r\nUser-Agent: quickpay-console/1.0\r\nAccept-Encoding: gzip\r\n" +
                           c.header_lines + "Content-Length: " + std::to_string(c.body.size()) +
                           "\r\n\r\n" + c.body;
    EXPECT_EQ(reqs.back().raw, expected);
  }
}

TEST_F(ClientTest, TargetIsSentAsGiven) {
  struct Case {
    std::string path;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"/a%20b?q=%41&r=1", "/a%20b?q=%41&r=1"},  // escapes not doubled
      {"/\xe8\xb7\xaf?k=v", "/%e8%b7%af?k=v"},   // raw UTF-8 escaped
      {"/p?x=1#frag", "/p?x=1"},                 // no fragment on the wire
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(Post(rec.Url(c.path), {}, "").stage, web::ClientStage::kNone);
    EXPECT_EQ(rec.Requests().back().target, c.target);
  }
}

TEST_F(ClientTest, AnswerComesBackWhole) {
  const std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xaf\xca"
      "\x2c\x50\xa8\x56\x4d\xa9\x05\x00\x9f\x78\xee\x00\x10\x00\x00\x00",
      36);
  struct Case {
    const char* name;
    Reply reply;
    int status;
    std::string body;
  };
  Reply gzipped = Reply::Text(200, gz);
  gzipped.headers = {{"Content-Encoding", "gzip"}};
  Reply until_close = Reply::Text(200, "no length, ends at close");
  until_close.content_length = false;
  const std::vector<Case> cases = {
      {"format characters", Reply::Text(200, "%s %d %% {\"data\":\"{{.}}\"} %!x"), 200,
       "%s %d %% {\"data\":\"{{.}}\"} %!x"},
      {"error status with a body", Reply::Text(500, "{\"data\":\"x\"}"), 500, "{\"data\":\"x\"}"},
      {"not found, empty", Reply::Text(404, ""), 404, ""},
      {"gzip decoded", gzipped, 200, "hello, gzip {%d}"},
      {"body until close", until_close, 200, "no length, ends at close"},
      {"large body", Reply::Text(200, std::string(3 << 20, 'z')), 200, std::string(3 << 20, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.SetReply(c.reply);
    web::ClientResult res = Post(rec.Url(), kEnvelope, "d");
    ASSERT_EQ(res.stage, web::ClientStage::kNone) << res.err.Message();
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.body);
    EXPECT_FALSE(resp.headers.Has("Content-Encoding"));
  }
}

// A caller that asks for an encoding itself gets the coded bytes, as sent.
TEST_F(ClientTest, CallersOwnAcceptEncodingIsNotDecoded) {
  const std::string coded("\x1f\x8b\x08\x00 not really gzip", 20);
  Reply r = Reply::Text(200, coded);
  r.headers = {{"Content-Encoding", "gzip"}};
  rec.SetReply(r);
  ASSERT_EQ(Post(rec.Url(), {{"Accept-Encoding", "gzip"}}, "d").stage, web::ClientStage::kNone);
  EXPECT_EQ(resp.body, coded);
  EXPECT_EQ(resp.headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(rec.Requests().back().head.find("Accept-Encoding"),
            rec.Requests().back().head.rfind("Accept-Encoding"));  // sent once
}

TEST_F(ClientTest, AnswerHeadersFoundInAnyCase) {
  Reply r = Reply::Text(200, "{}");
  r.headers = {{"ENCRYPTKEY", "first"}, {"encryptkey", "second"}, {"X-Long", "a"}};
  rec.SetReply(r);
  ASSERT_EQ(Post(rec.Url(), kEnvelope, "d").stage, web::ClientStage::kNone);
  EXPECT_EQ(resp.headers.Values("Encryptkey"), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(resp.headers.Get("x-long"), "a");
}

TEST_F(ClientTest, RedirectsFollowTheUsualRules) {
  struct Case {
    int status;
    const char* method;
    bool keeps_body;
  };
  const std::vector<Case> cases = {
      {301, "GET", false}, {302, "GET", false}, {303, "GET", false},
      {307, "POST", true}, {308, "POST", true},
  };
  Fields headers = kEnvelope;
  headers.emplace_back("Authorization", "Basic dTpw");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::size_t base = rec.Requests().size();
    // Relative first, then to another host name of the same server.
    std::string other = "http://localhost:" + std::to_string(rec.Port()) + "/final";
    rec.SetScript([&, base](const RecordedRequest&, std::size_t i) {
      if (i == base) {
        Reply r = Reply::Redirect(c.status, "/next?x=1");
        r.body = std::string(100000, 'm');  // not read to its end
        return r;
      }
      if (i == base + 1) return Reply::Redirect(c.status, other);
      return Reply::Text(200, "final answer");
    });
    web::ClientResult res = Post(rec.Url("/start"), headers, "ENVELOPE");
    ASSERT_EQ(res.stage, web::ClientStage::kNone) << res.err.Message();
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "final answer");
    auto reqs = rec.Requests();
    ASSERT_EQ(reqs.size(), base + 3);
    const RecordedRequest& second = reqs[base + 1];
    EXPECT_EQ(second.method, c.method);
    EXPECT_EQ(second.target, "/next?x=1");
    EXPECT_EQ(second.body, c.keeps_body ? "ENVELOPE" : "");
    EXPECT_EQ(second.Find("Content-Type") != nullptr, c.keeps_body);
    EXPECT_EQ(second.Find("Content-Length") != nullptr, c.keeps_body);
    ASSERT_NE(second.Find("Requestid"), nullptr);
    EXPECT_EQ(*second.Find("Encryptkey"), "K+/w==");
    EXPECT_NE(second.Find("Authorization"), nullptr);
    const RecordedRequest& third = reqs[base + 2];
    EXPECT_EQ(third.method, c.method);
    EXPECT_EQ(*third.Find("Host"), "localhost:" + std::to_string(rec.Port()));
    EXPECT_EQ(third.Find("Authorization"), nullptr);  // another host
    ASSERT_NE(third.Find("Merchantid"), nullptr);
    EXPECT_EQ(*third.Find("Merchantid"), "890000593");
  }
}

TEST_F(ClientTest, AtMostTenRedirects) {
  struct Case {
    std::size_t redirects;
    bool ok;
  };
  for (const Case& c : {Case{10, true}, Case{11, false}}) {
    SCOPED_TRACE(c.redirects);
    std::size_t base = rec.Requests().size();
    rec.SetScript([&, base](const RecordedRequest&, std::size_t i) {
      std::size_t k = i - base;
      if (k < c.redirects) {
        Reply r = Reply::Redirect(302, "/r" + std::to_string(k + 1));
        r.body = "moved";
        return r;
      }
      return Reply::Text(200, "end");
    });
    web::ClientResult res = Post(rec.Url("/r0"), kEnvelope, "d");
    EXPECT_EQ(rec.Requests().size() - base, 11u);
    if (c.ok) {
      EXPECT_EQ(res.stage, web::ClientStage::kNone) << res.err.Message();
      EXPECT_EQ(resp.body, "end");
    } else {
      EXPECT_EQ(res.stage, web::ClientStage::kSend);
      EXPECT_EQ(res.err.Message(), "Post \"" + rec.Url("/r10") + "\": stopped after 10 redirects");
    }
  }
}

TEST_F(ClientTest, RedirectWithoutLocationIsTheAnswer) {
  rec.SetReply(Reply::Text(302, "stay"));
  ASSERT_EQ(Post(rec.Url(), kEnvelope, "d").stage, web::ClientStage::kNone);
  EXPECT_EQ(resp.status, 302);
  EXPECT_EQ(resp.body, "stay");
  EXPECT_EQ(rec.Requests().size(), 1u);
}

// Nothing of these may reach the network: form input must not add lines.
TEST_F(ClientTest, RefusedBeforeSending) {
  struct Case {
    const char* name;
    std::string url;
    Fields headers;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"space in URL", rec.Url("/a b"), {}, "invalid character \" \" in URL"},
      {"line feed in URL", rec.Url("/a\nHost: x"), {}, "invalid control character in URL"},
      {"DEL in URL", rec.Url("/a\x7f"), {}, "invalid control character in URL"},
      {"bad escape", rec.Url("/a%zz"), {}, "invalid URL escape \"%zz\""},
      {"bad port", "http://127.0.0.1:99999/", {}, "invalid URL"},
      {"unclosed IPv6 host", "http://[::1/", {}, "invalid URL"},
      {"CRLF in a value",
       rec.Url(),
       {{"Requestid", "1\r\nX-Injected: 1"}},
       "invalid header field value for \"Requestid\""},
      {"bare LF in a value", rec.Url(), {{"Merchantid", "1\nx"}}, "invalid header field value"},
      {"NUL in a value",
       rec.Url(),
       {{"Encryptkey", std::string("a\0b", 3)}},
       "invalid header field value"},
      {"space in a name", rec.Url(), {{"Bad Name", "v"}}, "invalid header field name \"Bad Name\""},
      {"colon in a name", rec.Url(), {{"X:Y", "v"}}, "invalid header field name"},
      {"empty name", rec.Url(), {{"", "v"}}, "invalid header field name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web::ClientResult res = Post(c.url, c.headers, "body");
    EXPECT_EQ(res.stage, web::ClientStage::kBuild);
    EXPECT_NE(res.err.Message().find(c.reason), std::string::npos) << res.err.Message();
    EXPECT_EQ(res.err.Message().rfind("Post \"", 0), 0u) << res.err.Message();
    EXPECT_EQ(res.err.Message().find_first_of(std::string("\r\n\x7f\0", 4)), std::string::npos);
  }
  EXPECT_EQ(rec.Connections(), 0u);
}

TEST_F(ClientTest, SendFailures) {
  // Bound but not listening: connections are refused while it is held.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string refused = "http://u:secret@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";

  struct Case {
    const char* name;
    std::string url;
    std::string message;  // exact when it starts with "Post"
  };
  const std::vector<Case> cases = {
      {"no scheme", "error", "Post \"error\": unsupported protocol scheme \"\""},
      {"empty", "", "Post \"\": unsupported protocol scheme \"\""},
      {"other scheme", "ftp://127.0.0.1/x",
       "Post \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"password masked", "ftp://u:secret@127.0.0.1/",
       "Post \"ftp://u:***@127.0.0.1/\": unsupported protocol scheme \"ftp\""},
      {"refused", refused, "u:***@127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web::ClientResult res = Post(c.url, kEnvelope, "d");
    EXPECT_EQ(res.stage, web::ClientStage::kSend);
    if (c.message.rfind("Post", 0) == 0) {
      EXPECT_EQ(res.err.Message(), c.message);
    } else {
      EXPECT_NE(res.err.Message().find(c.message), std::string::npos) << res.err.Message();
    }
    EXPECT_EQ(res.err.Message().find("secret"), std::string::npos);
  }
  ::close(fd);
}

TEST_F(ClientTest, BrokenAnswers) {
  struct Case {
    const char* name;
    Reply reply;
    web::ClientStage stage;
    std::string body;
  };
  Reply mid = Reply::Text(200, "0123456789");
  mid.fault = Reply::Fault::kCloseMidBody;
  mid.cut = 4;
  Reply head_only;
  head_only.fault = Reply::Fault::kRaw;
  head_only.raw = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 10\r\n\r\n";
  Reply chunked;
  chunked.fault = Reply::Fault::kRaw;
  chunked.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
  Reply silent;
  silent.fault = Reply::Fault::kCloseWithoutReply;
  Reply garbage;
  garbage.fault = Reply::Fault::kRaw;
  garbage.raw = "nonsense\r\n\r\n";
  Reply to_ftp = Reply::Redirect(302, "ftp://127.0.0.1/file");
  const std::vector<Case> cases = {
      {"closed mid-body", mid, web::ClientStage::kRead, "0123"},
      {"closed after the head", head_only, web::ClientStage::kRead, ""},
      {"chunked cut short", chunked, web::ClientStage::kRead, "hello"},
      {"closed without an answer", silent, web::ClientStage::kSend, ""},
      {"not HTTP", garbage, web::ClientStage::kSend, ""},
      {"redirect to another scheme", to_ftp, web::ClientStage::kSend, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.SetReply(c.reply);
    web::ClientResult res = Post(rec.Url("/b"), kEnvelope, "d");
    EXPECT_EQ(res.stage, c.stage);
    EXPECT_TRUE(res.err);
    EXPECT_EQ(res.err.Message().rfind("Post \"", 0), 0u) << res.err.Message();
    EXPECT_EQ(resp.body, c.body);
  }
  rec.SetReply(mid);
  Post(rec.Url(), kEnvelope, "d");
  EXPECT_EQ(resp.status, 200);
  rec.SetReply(to_ftp);
  web::ClientResult res = Post(rec.Url(), kEnvelope, "d");
  EXPECT_EQ(res.err.Message(),
            "Post \"ftp://127.0.0.1/file\": unsupported protocol scheme \"ftp\"");
}

// Calls share nothing: each gets its own answer.
TEST_F(ClientTest, ConcurrentCalls) {
  rec.SetScript(
      [](const RecordedRequest& req, std::size_t) { return Reply::Text(200, "echo:" + req.body); });
  constexpr int kThreads = 8;
  constexpr int kEach = 4;
  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        web::ClientRequest req;
        req.url = rec.Url("/c");
        req.headers = kEnvelope;
        req.body = "t" + std::to_string(t) + "-" + std::to_string(i);
        web::ClientResponse r;
        web::ClientResult res = web::Do(req, r);
        if (res.stage != web::ClientStage::kNone || r.body != "echo:" + req.body) ++bad[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << t;
  EXPECT_EQ(rec.Requests().size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_LE(rec.Connections(), rec.Requests().size());
}

// A peer that answers the first `answered` requests and keeps their
// connections open; any later request that comes on a connection already
// used is cut: the peer reads its head and `body_bytes` of its body (all
// of it: npos), then closes. The first request of a connection is answered.
class ClosingPeer {
 public:
  ClosingPeer(std::size_t answered, std::size_t body_bytes)
      : answered_(answered), body_bytes_(body_bytes) {
    fd_ = testsupport::ListenLoopback(port_);
    if (fd_ < 0) return;
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~ClosingPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int c : open_) ::close(c);
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/order"; }
  std::size_t Connections() const { return connections_.load(); }
  // What arrived of each request's body, in the order the heads came.
  std::vector<std::string> Bodies() const {
    std::lock_guard<std::mutex> lock(mu_);
    return bodies_;
  }

 private:
  void Accept() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        return;
      }
      ++connections_;
      std::lock_guard<std::mutex> lock(mu_);
      open_.push_back(c);
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }

  void Serve(int c) {
    timeval tv{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char buf[16384];
    auto fill = [&](std::size_t size) {
      while (in.size() < size) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return false;
        in.append(buf, static_cast<std::size_t>(n));
      }
      return true;
    };
    for (bool first = true;; first = false) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(in.size() + 1)) return;
      }
      std::size_t cl = in.find("Content-Length: ");
      std::size_t want =
          cl == std::string::npos || cl > end ? 0 : std::strtoul(in.c_str() + cl + 16, nullptr, 10);
      std::unique_lock<std::mutex> lock(mu_);
      const bool cut = !first && bodies_.size() >= answered_;
      lock.unlock();
      const std::size_t read = cut ? std::min(want, body_bytes_) : want;
      const bool whole = fill(end + 4 + read);
      lock.lock();
      bodies_.push_back(in.substr(end + 4, read));
      if (cut || !whole) {
        // Unread bytes make the close a reset.
        open_.erase(std::find(open_.begin(), open_.end(), c));
        ::close(c);
        return;
      }
      const std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      in.erase(0, end + 4 + want);
    }
  }

  const std::size_t answered_, body_bytes_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<std::size_t> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;  // added by the acceptor only
  std::vector<int> open_;
  std::vector<std::string> bodies_;
};

// Later calls to an origin go on the connections earlier ones kept. When a
// kept connection ends under a request, curl would send it again on a fresh
// one: a request whose body has begun to go out never is (the peer may have
// acted on it, an order placed), and the call fails as one closed without
// an answer does. A request that went no further than its head is sent
// again; a body-less one by a method that may act never goes on a kept
// connection.
TEST_F(ClientTest, AKeptConnectionThatEndsNeverCarriesABodyTwice) {
  constexpr std::size_t kAnswered = 8;  // sequential calls, on every loop twice
  constexpr std::size_t kAll = std::string::npos;
  struct Case {
    const char* name;
    std::string method;
    std::size_t body_size;
    std::size_t body_bytes;  // read by the peer before it closes
    bool sent_again;
    const char* error;  // the call's error after its URL; nullptr: any send failure
  };
  const std::vector<Case> cases = {
      {"closed after the whole body", "POST", 64, kAll, false, "Empty reply from server"},
      {"closed after a part of the body", "POST", 64, 4, false, "Empty reply from server"},
      {"closed while the body goes out", "POST", 4u << 20, 4, false, nullptr},
      {"a GET closed after its head", "GET", 0, 0, true, ""},
      {"a POST without a body", "POST", 0, 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClosingPeer peer(kAnswered, c.body_bytes);
    for (std::size_t i = 0; i < kAnswered; ++i) {
      web::ClientResult res = Post(peer.Url(), kEnvelope, "d" + std::to_string(i));
      ASSERT_FALSE(res.err) << res.err.Message();
    }
    const std::size_t kept = peer.Connections();
    EXPECT_LT(kept, kAnswered);
    web::ClientRequest req;
    req.method = c.method;
    req.url = peer.Url();
    req.body = std::string(c.body_size, 'o');
    web::ClientResult res = web::Do(req, resp);
    const std::vector<std::string> bodies = peer.Bodies();
    const std::size_t heads = kAnswered + (c.sent_again ? 2 : 1);
    EXPECT_EQ(bodies.size(), heads);
    if (bodies.size() <= kAnswered) continue;
    const std::string& first = bodies[kAnswered];
    EXPECT_EQ(first, req.body.substr(0, std::min(c.body_bytes, req.body.size())));
    if (c.error == nullptr || *c.error != '\0') {
      EXPECT_EQ(res.stage, web::ClientStage::kSend);
      if (c.error != nullptr) {
        EXPECT_EQ(res.err.Message(), "Post \"" + peer.Url() + "\": " + c.error);
      }
    } else {
      EXPECT_FALSE(res.err) << res.err.Message();
      EXPECT_EQ(resp.body, "ok");
      EXPECT_EQ(peer.Connections(), kept + 1);
      EXPECT_EQ(bodies.back(), req.body);
    }
  }
}

// This process's open TCP connections to a loopback port (from
// /proc/net/tcp: established, or closed by the peer and not yet here).
std::size_t ConnectionsTo(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  std::size_t n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const std::size_t colon = remote.find(':');
    if (colon == std::string::npos) continue;
    const bool open = state == "01" || state == "08";
    if (open && std::stoi(remote.substr(colon + 1), nullptr, 16) == port) ++n;
  }
  return n;
}

// Kept connections go: one idle for a second or more is not reused, also on
// loops busy with other calls (each holds one that waits), and loops with
// nothing to do close all they keep, so that the process holds no sockets
// to its peers.
TEST_F(ClientTest, KeptConnectionsGoOnceIdle) {
  constexpr std::size_t kRound = 8;  // sequential calls: every loop twice or more
  auto round = [&] {
    const std::size_t before = rec.Connections();
    for (std::size_t i = 0; i < kRound; ++i) {
      web::ClientRequest req;
      req.method = "GET";
      req.url = rec.Url("/idle");
      web::ClientResult res = web::Do(req, resp);
      EXPECT_FALSE(res.err) << res.err.Message();
    }
    return rec.Connections() - before;
  };
  Recorder silent;
  ASSERT_TRUE(silent.Start());
  silent.Hold();
  auto ended = std::make_shared<std::atomic<std::size_t>>(0);
  for (std::size_t i = 0; i < kRound; ++i) {
    web::ClientRequest req;
    req.url = silent.Url("/held");
    req.body = "held";
    web::DoAsync(std::move(req), [ended](web::ClientResult, web::ClientResponse) { ++*ended; });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto wait = [&](auto done) {
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  ASSERT_TRUE(wait([&] { return silent.Connections() == kRound; }));

  const std::size_t first = round();
  const std::size_t atOnce = round();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const std::size_t afterASecond = round();
  EXPECT_GT(first, 0u);
  EXPECT_LT(first, kRound);
  EXPECT_EQ(atOnce, 0u);
  EXPECT_GT(afterASecond, 0u);
  EXPECT_GT(ConnectionsTo(rec.Port()), 0u);

  silent.Stop();
  EXPECT_TRUE(wait([&] { return *ended == kRound; }));
  EXPECT_TRUE(wait([&] { return ConnectionsTo(rec.Port()) == 0; }))
      << ConnectionsTo(rec.Port()) << " still open";
}

// ---- Bounds: answer size, waiting requests ----

constexpr std::size_t kMiB = 1 << 20;

// A gzip member whose deflate stream is one fixed-Huffman block: a zero
// byte, then matches of 258 bytes at distance 1, 13 bits each, until the
// stream is about `coded` bytes long. It inflates about 160-fold, so 1 MiB
// of it would be some 160 MiB in memory.
std::string GzipBomb(std::size_t coded) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  std::uint64_t acc = 0;
  int nbits = 0;
  auto put = [&](std::uint32_t v, int n) {  // LSB first
    acc |= static_cast<std::uint64_t>(v) << nbits;
    nbits += n;
    while (nbits >= 8) {
      out.push_back(static_cast<char>(acc & 0xff));
      acc >>= 8;
      nbits -= 8;
    }
  };
  auto code = [&](std::uint32_t c, int n) {  // Huffman codes go MSB first
    for (int i = n - 1; i >= 0; --i) put((c >> i) & 1, 1);
  };
  put(1, 1);      // last block
  put(1, 2);      // fixed Huffman codes
  code(0x30, 8);  // literal 0
  std::uint64_t size = 1;
  while (out.size() < coded) {
    code(0xc5, 8);  // length 258 (symbol 285)
    code(0, 5);     // distance 1
    size += 258;
  }
  code(0, 7);  // end of block
  if (nbits > 0) put(0, 8 - nbits);
  // The trailer: CRC-32 and length of what it inflates to (all zero bytes).
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  std::uint32_t crc = 0xffffffffu;
  for (std::uint64_t i = 0; i < size; ++i) crc = table[crc & 0xff] ^ (crc >> 8);
  crc ^= 0xffffffffu;
  for (std::uint32_t v : {crc, static_cast<std::uint32_t>(size)}) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
  }
  return out;
}

TEST_F(ClientTest, AnswersBeyondTheCapStop) {
  struct Case {
    const char* name;
    Reply reply;
    std::size_t cap;  // 0: the default
    web::ClientStage stage;
    std::string tail;  // of the error; "" for success
  };
  Reply bomb = Reply::Text(200, GzipBomb(kMiB));
  bomb.headers = {{"Content-Encoding", "gzip"}};
  Reply long_head = Reply::Text(200, "small");
  long_head.headers = {{"X-Pad", std::string(6000, 'p')}};
  const std::vector<Case> cases = {
      {"exactly 16 MiB", Reply::Text(200, std::string(16 * kMiB, 'a')), 0, web::ClientStage::kNone,
       ""},
      {"one byte more", Reply::Text(200, std::string(16 * kMiB + 1, 'a')), 0,
       web::ClientStage::kRead, "answer larger than 16 MiB"},
      {"plain 20 MiB", Reply::Text(200, std::string(20 * kMiB, 'b')), 0, web::ClientStage::kRead,
       "answer larger than 16 MiB"},
      {"1 MiB of gzip", bomb, 0, web::ClientStage::kRead, "answer larger than 16 MiB"},
      {"the caller's cap", Reply::Text(500, std::string(5000, 'c')), 4096, web::ClientStage::kRead,
       "answer larger than 4 KiB"},
      {"a head beyond the cap", long_head, 4096, web::ClientStage::kSend,
       "answer larger than 4 KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.SetReply(c.reply);
    web::ClientRequest req;
    req.url = rec.Url("/big");
    req.headers = kEnvelope;
    req.body = "d";
    if (c.cap != 0) req.max_answer_bytes = c.cap;
    web::ClientResult res = web::Do(req, resp);
    EXPECT_EQ(res.stage, c.stage);
    if (c.tail.empty()) {
      EXPECT_FALSE(res.err) << res.err.Message();
      EXPECT_FALSE(res.too_large);
      EXPECT_EQ(resp.body.size(), 16 * kMiB);
      continue;
    }
    EXPECT_TRUE(res.too_large);
    EXPECT_EQ(res.err.Message(), "Post \"" + req.url + "\": " + c.tail);
    EXPECT_TRUE(resp.body.empty());
  }
}

// A server that accepts every connection and reads nothing until Release;
// then it answers each request with "echo:" and its body. One thread.
class HeldServer {
 public:
  HeldServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 4096) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~HeldServer() {
    Release();
    thread_.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  int Port() const { return port_; }
  std::size_t Accepted() const { return accepted_.load(); }
  void Release() { released_ = true; }

 private:
  void Run() {
    while (!released_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      while (true) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) break;
        conns_.push_back(c);
        ++accepted_;
      }
    }
    for (int c : conns_) Answer(c);
  }
  static void Answer(int c) {
    timeval tv{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char buf[4096];
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t cl = in.find("Content-Length: ");
    std::size_t want =
        cl == std::string::npos ? 0 : std::strtoul(in.c_str() + cl + 16, nullptr, 10);
    while (in.size() < end + 4 + want) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::string body = "echo:" + in.substr(end + 4, want);
    std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> released_{false};
  std::atomic<std::size_t> accepted_{0};
  std::vector<int> conns_;
  std::thread thread_;
};

using testsupport::ProcessThreads;

// Waiting requests hold sockets, not threads; each still gets its own answer.
TEST_F(ClientTest, ThousandsWaitOnFewThreads) {
  constexpr std::size_t kCalls = 2000;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 2 * kCalls + 256) GTEST_SKIP() << "open-file limit too low";
  rlimit raised = lim;
  raised.rlim_cur = lim.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  std::optional<HeldServer> server;
  server.emplace();
  ASSERT_NE(server->Port(), 0);
  std::mutex mu;
  std::condition_variable cv;
  std::size_t finished = 0;
  std::vector<std::string> wrong;
  for (std::size_t i = 0; i < kCalls; ++i) {
    web::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/held";
    req.headers = kEnvelope;
    req.body = "n" + std::to_string(i);
    std::string want = "echo:" + req.body;
    web::DoAsync(std::move(req), [&, want](web::ClientResult res, web::ClientResponse r) {
      std::lock_guard<std::mutex> lock(mu);
      if (res.err || r.body != want) wrong.push_back(want + " got " + r.body + res.err.Message());
      ++finished;
      cv.notify_all();
    });
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server->Accepted() < kCalls && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(server->Accepted(), kCalls);
  EXPECT_LT(ProcessThreads(), 64);
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(finished, 0u);
  }
  server->Release();
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_until(lock, deadline + std::chrono::seconds(60),
                              [&] { return finished == kCalls; }));
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
  }
  server.reset();
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

// Calls opening a connection at once are bounded, the others wait in line;
// but a peer that never finishes its handshakes holds its places only for a
// while: the calls behind it, to it and to others, still go.
TEST_F(ClientTest, HandshakesThatNeverEndStopNoOne) {
  constexpr std::size_t kHung = 4 * 32 + 8;  // more than every loop's places
  Recorder silent;                           // accepts, and says nothing until stopped
  ASSERT_TRUE(silent.Start());
  silent.Hold();
  std::mutex mu;
  std::condition_variable cv;
  std::size_t hungDone = 0;
  for (std::size_t i = 0; i < kHung; ++i) {
    web::ClientRequest req;
    req.url = "https://127.0.0.1:" + std::to_string(silent.Port()) + "/hung";
    web::DoAsync(std::move(req), [&](web::ClientResult, web::ClientResponse) {
      std::lock_guard<std::mutex> lock(mu);
      ++hungDone;
      cv.notify_all();
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (silent.Connections() < kHung && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(silent.Connections(), kHung);

  rec.SetReply(Reply::Text(200, "fine"));
  std::optional<web::ClientResult> other;
  web::ClientResponse otherResp;
  web::ClientRequest req;
  req.url = rec.Url("/other");
  web::DoAsync(req, [&](web::ClientResult r, web::ClientResponse p) {
    std::lock_guard<std::mutex> lock(mu);
    other = std::move(r);
    otherResp = std::move(p);
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_until(lock, deadline, [&] { return other.has_value(); }));
    EXPECT_FALSE(other->err) << other->err.Message();
    EXPECT_EQ(otherResp.body, "fine");
    EXPECT_EQ(hungDone, 0u);
  }
  silent.Stop();
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_until(lock, deadline + std::chrono::seconds(60),
                              [&] { return hungDone == kHung; }));
  }
}

// A done handler runs on the client's own thread: waiting there for another
// call would wait for itself, so Do refuses.
TEST_F(ClientTest, DoInsideADoneHandlerIsRefused) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<web::ClientResult> inner;
  web::ClientRequest req;
  req.url = rec.Url("/outer");
  web::DoAsync(req, [&](web::ClientResult, web::ClientResponse) {
    web::ClientResponse r;
    web::ClientResult res = web::Do(req, r);
    std::lock_guard<std::mutex> lock(mu);
    inner = res;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return inner.has_value(); }));
  EXPECT_EQ(inner->stage, web::ClientStage::kSend);
  EXPECT_EQ(inner->err.Message(), "Post \"" + req.url + "\": Do called on the client's own thread");
  EXPECT_EQ(rec.Requests().size(), 1u);
}

// ---- TLS: sessions and the trusted roots ----

// SSL_CERT_FILE for one test, restored afterwards.
class CaFileScope {
 public:
  explicit CaFileScope(const std::string& path) {
    if (const char* v = std::getenv("SSL_CERT_FILE")) old_ = v;
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
  }
  ~CaFileScope() {
    if (old_) {
      ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  std::optional<std::string> old_;
};

class ClientTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    std::filesystem::create_directories(dir_->Join("a"));
    std::filesystem::create_directories(dir_->Join("b"));
    tls_ = new testsupport::TlsSet(testsupport::MakeTls(dir_->Join("a")));
    other_ = new testsupport::TlsSet(testsupport::MakeTls(dir_->Join("b")));
  }
  static void TearDownTestSuite() {
    web::DropKeptConnections();
    delete other_;
    delete tls_;
    delete dir_;
  }

  static web::ClientResult Get(const std::string& url) {
    web::ClientRequest req;
    req.method = "GET";
    req.url = url;
    web::ClientResponse resp;
    return web::Do(req, resp);
  }

  // The steps of ChangedCaFileIsReadAgain; when: the replaced file's time.
  static void ChangeCaFile(bool busy, long& when);

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static testsupport::TempDir* dir_;
  static testsupport::TlsSet* tls_;
  static testsupport::TlsSet* other_;  // another CA, which did not issue tls_'s server certificate
};

testsupport::TempDir* ClientTlsTest::dir_ = nullptr;
testsupport::TlsSet* ClientTlsTest::tls_ = nullptr;
testsupport::TlsSet* ClientTlsTest::other_ = nullptr;

// Later calls reuse kept connections, and every connection after the first
// resumes the first's session instead of a full handshake.
TEST_F(ClientTlsTest, SessionResumedOnTheNextCall) {
  testsupport::TlsRecorder server(tls_->serverPem, tls_->serverKeyPem);
  ASSERT_TRUE(server.Start());
  CaFileScope ca(tls_->caPem);
  constexpr std::size_t kCalls = 8;
  for (std::size_t i = 0; i < kCalls; ++i) {
    web::ClientResult res = Get(server.Url("/s"));
    ASSERT_FALSE(res.err) << res.err.Message();
  }
  EXPECT_LT(server.Connections(), kCalls);
  EXPECT_EQ(server.Handshakes(), server.Connections());
  EXPECT_EQ(server.Resumed(), server.Connections() - 1);
}

// Over TLS a request goes and an answer comes back whole whatever their
// sizes or the delay: a connection lets go of its record buffers and curl's
// upload buffer while it waits, and the client reads through a small buffer
// of its own. A large request, or one the server reads slowly, goes out in
// many turns through that upload buffer: what arrives is what was sent.
TEST_F(ClientTlsTest, AnswersAreWholeAfterAWait) {
  testsupport::TlsRecorder server(tls_->serverPem, tls_->serverKeyPem);
  ASSERT_TRUE(server.Start());
  CaFileScope ca(tls_->caPem);
  struct Case {
    const char* name;
    std::size_t size;
    bool late;  // the server waits before it answers
    bool too_large;
    std::size_t request = 5000;
    bool slow_reader = false;  // the server reads the body only after a pause
  };
  const std::vector<Case> cases = {
      {"small, late", 3000, true, false},
      {"exactly 16 MiB, late", 16 * kMiB, true, false},
      {"exactly 16 MiB, at once", 16 * kMiB, false, false},
      {"one byte more", 16 * kMiB + 1, false, true},
      {"a request of 8 MiB, late", 3000, true, false, 8 * kMiB},
      {"a request of 8 MiB, read slowly", 3000, false, false, 8 * kMiB, true},
      {"a request of one byte, late", 3000, true, false, 1},
  };
  std::vector<std::string> sent;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.size, 'x');
    for (std::size_t i = 0; i < body.size(); i += 4093) body[i] = static_cast<char>('a' + i % 26);
    server.SetScript([&](const testsupport::RecordedRequest&, std::size_t) {
      // Long enough for the request to have gone and the session tickets
      // to have come; no timing is asserted.
      if (c.late) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return testsupport::Reply::Text(200, body);
    });
    server.SetBodyPause(c.slow_reader ? 300 : 0);
    web::ClientRequest req;
    req.url = server.Url("/late");
    req.headers = kEnvelope;
    req.body = std::string(c.request, 'd');
    for (std::size_t i = 0; i < req.body.size(); i += 8191)
      req.body[i] = static_cast<char>('A' + i % 26);
    sent.push_back(req.body);
    web::ClientResponse resp;
    web::ClientResult res = web::Do(req, resp);
    EXPECT_EQ(res.too_large, c.too_large);
    if (c.too_large) {
      EXPECT_EQ(res.err.Message(), "Post \"" + req.url + "\": answer larger than 16 MiB");
      continue;
    }
    ASSERT_FALSE(res.err) << res.err.Message();
    EXPECT_EQ(resp.status, 200);
    EXPECT_TRUE(resp.body == body) << resp.body.size() << " bytes";
  }
  auto got = server.Requests();
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(got[i].body == sent[i]) << got[i].body.size() << " bytes";
  }
}

// The cached roots follow the file: a replaced CA file is read on the next
// call, and no session made under the old roots is resumed under new ones,
// nor a connection opened under them reused, whether the client's loops
// have nothing else to do or are busy with calls that wait (every step
// calls more often than the client has loops).
TEST_F(ClientTlsTest, ChangedCaFileIsReadAgain) {
  long when = 1700000000;
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "loops busy" : "loops idle");
    ChangeCaFile(busy, when);
  }
}

void ClientTlsTest::ChangeCaFile(bool busy, long& when) {
  testsupport::TlsRecorder server(tls_->serverPem, tls_->serverKeyPem);
  ASSERT_TRUE(server.Start());
  Recorder silent;  // holds every call to it until stopped
  ASSERT_TRUE(silent.Start());
  silent.Hold();
  constexpr std::size_t kHeld = 8;  // on every loop
  auto ended = std::make_shared<std::atomic<std::size_t>>(0);
  for (std::size_t i = 0; busy && i < kHeld; ++i) {
    web::ClientRequest req;
    req.url = silent.Url("/held");
    web::DoAsync(std::move(req), [ended](web::ClientResult, web::ClientResponse) { ++*ended; });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (busy && silent.Connections() < kHeld && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string path = dir_->Join("roots.pem");
  CaFileScope ca(path);
  struct Step {
    const char* name;
    std::string content;  // nullopt-like: "" removes the file
    std::string error;    // part of the error; "" for success
  };
  const std::vector<Step> steps = {
      {"the issuing CA", Read(tls_->caPem), ""},
      {"replaced by another CA", Read(other_->caPem), "certificate"},
      {"the issuing CA again", Read(tls_->caPem), ""},
      {"both, appended", Read(other_->caPem) + Read(tls_->caPem), ""},
      {"removed", "", "error setting certificate file: " + path},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.content.empty()) {
      ::unlink(path.c_str());
    } else {
      // Written aside and moved in, as a package update does; distinct
      // times, as edits seconds apart would have.
      std::string tmp = path + ".new";
      std::ofstream(tmp, std::ios::binary) << s.content;
      timespec times[2] = {{when, 0}, {when, 0}};
      when += 10;
      ASSERT_EQ(::utimensat(AT_FDCWD, tmp.c_str(), times, 0), 0);
      ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
    }
    for (int i = 0; i < 6; ++i) {
      web::ClientResult res = Get(server.Url("/ca"));
      if (s.error.empty()) {
        EXPECT_FALSE(res.err) << res.err.Message();
      } else {
        EXPECT_EQ(res.stage, web::ClientStage::kSend);
        EXPECT_NE(res.err.Message().find(s.error), std::string::npos) << res.err.Message();
      }
    }
  }
  EXPECT_EQ(*ended, 0u);
  silent.Stop();
  while (busy && *ended < kHeld && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(*ended, busy ? kHeld : 0u);
}

// Requests to a server of a process of its own (so that only the client is
// busy at the exit): the process exits while the client's threads are in
// the middle of their TLS handshakes.
[[noreturn]] void ExitWithRequestsInFlight(const testsupport::TlsSet& tls) {
  // The more requests, the longer the client stays busy; each end holds a
  // descriptor per request.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  const std::size_t requests = std::min<std::size_t>(1500, (lim.rlim_cur - 256) / 2);
  int ready[2];  // server -> client: its port
  if (::pipe(ready) != 0) std::_Exit(2);
  if (::fork() == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    testsupport::TlsRecorder server(tls.serverPem, tls.serverKeyPem);
    if (!server.Start()) std::_Exit(2);
    int port = server.Port();
    (void)!::write(ready[1], &port, sizeof port);
    for (;;) ::pause();
  }
  int port = 0;
  if (::read(ready[0], &port, sizeof port) != sizeof port) std::_Exit(3);
  ::setenv("SSL_CERT_FILE", tls.caPem.c_str(), 1);
  std::atomic<std::size_t> done{0};
  for (std::size_t i = 0; i < requests; ++i) {
    web::ClientRequest req;
    req.url = "https://127.0.0.1:" + std::to_string(port) + "/busy";
    web::DoAsync(req, [&](web::ClientResult, web::ClientResponse) { ++done; });
  }
  while (done < requests / 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::exit(0);
}

// The process may end while requests wait or are being answered (the
// console's listener fails, the sandbox is stopped): it still exits with its
// own status, not a crash in the TLS library's exit handler.
TEST_F(ClientTlsTest, ExitWithRequestsInFlight) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitWithRequestsInFlight(*tls_), ::testing::ExitedWithCode(0), "");
}

}  // namespace
