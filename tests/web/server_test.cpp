#include "web/server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/keys.hpp"
#include "support/rawhttp.hpp"
#include "web/client.hpp"
#include "web/mux.hpp"

namespace {

using testsupport::LoopbackServer;
using testsupport::RawConn;
using testsupport::RoundTrip;

constexpr std::size_t kMaxBody = 10u << 20;

// A gate that handlers wait on until the test opens it.
class Latch {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    waiting_++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Until n handlers are inside Wait.
  bool AwaitWaiting(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// Opens the latch on the way out, even when an assertion ends the test
// early, so the server's teardown never waits on a stuck handler.
struct OpenOnExit {
  Latch& latch;
  ~OpenOnExit() { latch.Open(); }
};

thread_local bool tls_worker_ready = false;

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    mux_.Handle("/echo", [this](web::ResponseWriter& w, const web::Request& r) {
      ++handled_;
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.Write("method=" + r.method + "\npath=" + r.path + "\nraw_path=" + r.raw_path +
              "\nraw_query=" + r.raw_query + "\nversion=" + std::to_string(r.version) +
              "\nhost=" + r.host + "\nremote=" + r.remote_addr +
              "\nheader=" + (r.headers.Fields().empty() ? "" : r.headers.Fields().front().first) +
              "\nbody_len=" + std::to_string(r.body.size()) + "\n");
      if (r.body.size() < 1024) w.Write("body=" + r.body + "\n");
    });
    mux_.Handle("/plain", [](web::ResponseWriter& w, const web::Request&) { w.Write("hello"); });
    mux_.Handle("/html", [](web::ResponseWriter& w, const web::Request&) {
      w.Write("<!DOCTYPE html><html><body>hi</body></html>");
    });
    mux_.Handle("/empty", [](web::ResponseWriter&, const web::Request&) {});
    mux_.Handle("/nocontent", [](web::ResponseWriter& w, const web::Request&) {
      w.WriteHeader(204);
      w.Write("dropped");
    });
    mux_.Handle("/declared", [](web::ResponseWriter& w, const web::Request&) {
      w.Header().Set("Content-Length", "1234");
    });
    mux_.Handle("/close", [](web::ResponseWriter& w, const web::Request&) {
      w.Header().Set("Connection", "close");
      w.Write("bye");
    });
    mux_.Handle("/throw", [](web::ResponseWriter& w, const web::Request&) {
      w.Write("partial");
      throw std::runtime_error("handler fault");
    });
    mux_.Handle("/block", [this](web::ResponseWriter& w, const web::Request&) {
      latch_.Wait();
      w.Write("released");
    });
    mux_.Handle("/init", [](web::ResponseWriter& w, const web::Request&) {
      w.Write(tls_worker_ready ? "ready" : "not ready");
    });
  }

  web::Handler Handler() {
    return [this](web::ResponseWriter& w, const web::Request& r) { mux_.ServeHTTP(w, r); };
  }

  static std::string Get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: test\r\n\r\n";
  }

  web::ServeMux mux_;
  std::atomic<int> handled_{0};
  Latch latch_;
  std::mutex later_mu_;
  std::vector<std::thread> later_;  // threads that finish deferred replies
};

TEST_F(ServerTest, ReplyFraming) {
  LoopbackServer srv(Handler());
  const std::regex date(
      R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
  struct Case {
    const char* target;
    int status;
    const char* length;  // "" when the header must be absent
    const char* type;    // "" when the header must be absent
    const char* body;
  } cases[] = {
      {"/plain", 200, "5", "text/plain; charset=utf-8", "hello"},
      {"/html", 200, "43", "text/html; charset=utf-8",
       "<!DOCTYPE html><html><body>hi</body></html>"},
      {"/empty", 200, "0", "", ""},
      {"/nocontent", 204, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = RoundTrip(srv.Port(), Get(c.target));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_TRUE(std::regex_match(r.Header("Date"), date)) << r.Header("Date");
    EXPECT_EQ(r.HasHeader("Content-Length"), *c.length != '\0');
    EXPECT_EQ(r.Header("Content-Length"), c.length);
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    EXPECT_EQ(r.body, c.body);
    EXPECT_FALSE(r.HasHeader("Connection"));
  }
}

TEST_F(ServerTest, HeadSendsNoBody) {
  LoopbackServer srv(Handler());
  RawConn c(srv.Port());
  // Pipelined: a body sent for HEAD would be read as the next status line.
  ASSERT_TRUE(
      c.Send("HEAD /plain HTTP/1.1\r\nHost: t\r\n\r\n"
             "HEAD /declared HTTP/1.1\r\nHost: t\r\n\r\n"
             "GET /plain HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto head = c.Read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "5");
  EXPECT_EQ(head.Header("Content-Type"), "text/plain; charset=utf-8");
  auto declared = c.Read(true);
  EXPECT_EQ(declared.status, 200);
  EXPECT_EQ(declared.Header("Content-Length"), "1234");
  auto get = c.Read();
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "hello");
}

TEST_F(ServerTest, RequestParsing) {
  LoopbackServer srv(Handler());
  struct Case {
    std::string request;
    std::vector<std::string> want;  // lines the echo must hold
  } cases[] = {
      {"GET /echo?x=1%202&y HTTP/1.1\r\nHost: h.example:8082\r\nx-custom-THING: v\r\n\r\n",
       {"method=GET", "path=/echo", "raw_query=x=1%202&y", "version=11", "host=h.example:8082",
        "header=X-Custom-Thing", "body_len=0"}},
      {"get /ec%68o HTTP/1.1\r\nHost: h\r\n\r\n", {"method=get", "path=/echo", "raw_path=/ec%68o"}},
      {"GET http://abs.example/echo?q=1 HTTP/1.1\r\nHost: other\r\n\r\n",
       {"path=/echo", "raw_query=q=1", "host=abs.example"}},
      {"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", {"body=hello"}},
      {"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
       {"body=hello world", "body_len=11"}},
      {"GET /echo HTTP/1.0\r\n\r\n", {"version=10", "host="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    auto r = RoundTrip(srv.Port(), c.request);
    ASSERT_EQ(r.status, 200);
    for (const auto& line : c.want)
      EXPECT_NE(r.body.find(line + "\n"), std::string::npos) << line << "\n" << r.body;
    EXPECT_NE(r.body.find("remote=127.0.0.1:"), std::string::npos);
  }
}

TEST_F(ServerTest, MalformedRequestsGetRawErrors) {
  LoopbackServer srv(Handler());
  const std::string headers =
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  const std::string bad = "HTTP/1.1 400 Bad Request" + headers + "400 Bad Request";
  struct Case {
    std::string request;
    std::string reply;
  } cases[] = {
      {"GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", bad},
      {"GET a/b HTTP/1.1\r\nHost: h\r\n\r\n", bad},
      {"GET * HTTP/1.1\r\nHost: h\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n", bad},
      {"NOT-HTTP\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\nBad Header: v\r\nHost: h\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request: missing required Host header" +
                                     headers + "400 Bad Request: missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "HTTP/1.1 400 Bad Request: too many Host headers" + headers +
           "400 Bad Request: too many Host headers"},
      {"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented" + headers + "Unsupported transfer encoding"},
      {"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawConn conn(srv.Port());
    ASSERT_TRUE(conn.Send(c.request));
    EXPECT_EQ(conn.ReadAll(), c.reply);
  }
  EXPECT_EQ(handled_.load(), 0);

  // The server itself answers OPTIONS *.
  auto options = RoundTrip(srv.Port(), "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.Header("Content-Length"), "0");
}

TEST_F(ServerTest, KeepAliveAndConnectionClose) {
  LoopbackServer srv(Handler());
  {
    // HTTP/1.1: one connection, requests one after another, then pipelined.
    RawConn c(srv.Port());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(c.Send(Get("/plain")));
      auto r = c.Read();
      EXPECT_EQ(r.body, "hello");
      EXPECT_FALSE(r.HasHeader("Connection"));
    }
    ASSERT_TRUE(c.Send(Get("/plain") + Get("/empty") + Get("/plain")));
    EXPECT_EQ(c.Read().body, "hello");
    EXPECT_EQ(c.Read().Header("Content-Length"), "0");
    EXPECT_EQ(c.Read().body, "hello");
    EXPECT_FALSE(c.PeerClosed(100));
  }
  struct Case {
    std::string request;
    std::string version;     // of the status line
    std::string connection;  // header in the reply
    bool closes;
  } cases[] = {
      {"GET /plain HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "HTTP/1.1", "close", true},
      {"GET /close HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1", "close", true},
      // HTTP/1.1 is the version this server speaks, to every peer.
      {"GET /plain HTTP/1.0\r\n\r\n", "HTTP/1.1", "close", true},
      {"GET /plain HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "HTTP/1.1", "keep-alive", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawConn conn(srv.Port());
    ASSERT_TRUE(conn.Send(c.request));
    auto r = conn.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.version, c.version);
    EXPECT_EQ(r.Header("Connection"), c.connection);
    EXPECT_EQ(conn.PeerClosed(c.closes ? 5000 : 200), c.closes);
    if (!c.closes) {
      // Still usable.
      ASSERT_TRUE(conn.Send(c.request));
      EXPECT_EQ(conn.Read().body, "hello");
    }
  }
}

// Requests pipelined in one burst and answered on the connection's own
// thread, each reply sent at once: all answered, in order.
TEST_F(ServerTest, PipelinedInlineRequestsAnsweredInOrder) {
  web::ServerOptions opts;
  opts.run_inline = [](const web::Request&) { return true; };
  LoopbackServer srv(Handler(), opts);
  RawConn c(srv.Port());
  constexpr int kRequests = 500;
  std::string burst;
  for (int i = 0; i < kRequests; ++i) burst += Get("/echo?n=" + std::to_string(i));
  ASSERT_TRUE(c.Send(burst));
  for (int i = 0; i < kRequests; ++i) {
    auto r = c.Read();
    ASSERT_EQ(r.status, 200) << "reply " << i;
    ASSERT_NE(r.body.find("raw_query=n=" + std::to_string(i) + "\n"), std::string::npos) << r.body;
  }
}

TEST_F(ServerTest, ExpectContinue) {
  LoopbackServer srv(Handler());
  {
    // The interim reply comes before the body is sent.
    RawConn c(srv.Port());
    ASSERT_TRUE(c.Send(
        "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    auto interim = c.Read();
    EXPECT_EQ(interim.raw, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.Send("hello"));
    auto r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("body=hello\n"), std::string::npos);
  }
  {
    // A body that will be refused gets no 100.
    RawConn c(srv.Port());
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                       std::to_string(kMaxBody + 1) + "\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_EQ(c.Read().status, 413);
  }
  {
    // Any other expectation fails.
    auto r =
        RoundTrip(srv.Port(),
                  "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nExpect: magic\r\n\r\nx");
    EXPECT_EQ(r.status, 417);
    EXPECT_EQ(r.Header("Connection"), "close");
  }
  EXPECT_EQ(handled_.load(), 1);
}

TEST_F(ServerTest, BodyLimit) {
  LoopbackServer srv(Handler());
  const std::string too_large =
      "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n413 Request Entity Too Large";
  {
    // Declared too long: refused before any body byte is read.
    RawConn c(srv.Port());
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                       std::to_string(kMaxBody + 1) + "\r\n\r\nstart of a body"));
    EXPECT_EQ(c.ReadAll(), too_large);
  }
  {
    // Chunked: refused once the chunks pass the limit.
    RawConn c(srv.Port());
    std::string chunk(1u << 20, 'x');
    std::string req = "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 11; ++i) req += "100000\r\n" + chunk + "\r\n";
    req += "0\r\n\r\n";
    c.Send(req);  // the server may stop reading part-way
    EXPECT_EQ(c.ReadAll(), too_large);
  }
  EXPECT_EQ(handled_.load(), 0);
  // Exactly at the limit is accepted.
  auto r = RoundTrip(
      srv.Port(), "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(kMaxBody) +
                      "\r\n\r\n" + std::string(kMaxBody, 'y'));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("body_len=" + std::to_string(kMaxBody) + "\n"), std::string::npos);
}

TEST_F(ServerTest, HeaderLimit) {
  LoopbackServer srv(Handler());
  auto with_header = [](std::size_t n) {
    return "GET /plain HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(n, 'a') + "\r\n\r\n";
  };
  // A megabyte of header fits.
  EXPECT_EQ(RoundTrip(srv.Port(), with_header(1u << 20)).status, 200);
  RawConn c(srv.Port());
  c.Send(with_header((1u << 20) + 8192));
  EXPECT_EQ(
      c.ReadAll(),
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n431 Request Header Fields Too Large");
}

TEST_F(ServerTest, StuckHandlersDoNotStallOthers) {
  constexpr int kStuck = 4;
  // Workers to spare beside the stuck ones, however few cores there are.
  web::ServerOptions opts;
  opts.workers = kStuck + 2;
  LoopbackServer srv(Handler(), opts);
  OpenOnExit open{latch_};
  std::vector<std::unique_ptr<RawConn>> stuck;
  for (int i = 0; i < kStuck; ++i) {
    stuck.push_back(std::make_unique<RawConn>(srv.Port()));
    ASSERT_TRUE(stuck.back()->Send(Get("/block")));
  }
  ASSERT_TRUE(latch_.AwaitWaiting(kStuck));

  // Other connections, several at a time, keep being answered.
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (RoundTrip(srv.Port(), Get("/plain")).body == "hello") ++ok;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 100);

  latch_.Open();
  for (auto& c : stuck) EXPECT_EQ(c->Read().body, "released");
}

TEST_F(ServerTest, IdleAndSlowConnectionsHoldNoThread) {
  web::ServerOptions opts;
  opts.io_threads = 1;
  opts.workers = 2;
  LoopbackServer srv(Handler(), opts);
  // Many more half-sent requests and idle keep-alive connections than threads.
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 32; ++i) {
    slow.push_back(std::make_unique<RawConn>(srv.Port()));
    if (i % 2 == 0) {
      ASSERT_TRUE(slow.back()->Send("GET /plain HTTP/1.1\r\nHost:"));
    } else {
      ASSERT_TRUE(slow.back()->Send(Get("/plain")));
      ASSERT_EQ(slow.back()->Read().body, "hello");
    }
  }
  EXPECT_EQ(RoundTrip(srv.Port(), Get("/plain")).body, "hello");
  // The slow ones still complete when they finish their requests.
  ASSERT_TRUE(slow[0]->Send(" h\r\n\r\n"));
  EXPECT_EQ(slow[0]->Read().body, "hello");
}

TEST_F(ServerTest, ThrowingHandlerGets500AndServerGoesOn) {
  LoopbackServer srv(Handler());
  auto r = RoundTrip(srv.Port(), Get("/throw"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal Server Error\n");
  EXPECT_EQ(r.Header("Connection"), "close");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(RoundTrip(srv.Port(), Get("/plain")).body, "hello");
}

TEST_F(ServerTest, WorkerInitRunsOnEveryWorker) {
  web::ServerOptions opts;
  opts.workers = 2;
  opts.worker_init = [] { tls_worker_ready = true; };
  LoopbackServer srv(Handler(), opts);
  OpenOnExit open{latch_};
  // One worker busy: the other, set up as well, takes the next request.
  RawConn blocked(srv.Port());
  ASSERT_TRUE(blocked.Send(Get("/block")));
  ASSERT_TRUE(latch_.AwaitWaiting(1));
  EXPECT_EQ(RoundTrip(srv.Port(), Get("/init")).body, "ready");
}

TEST(ServerLifecycle, ListenErrorsAndStop) {
  web::Server first([](web::ResponseWriter&, const web::Request&) {});
  ASSERT_FALSE(first.Listen("127.0.0.1:0"));
  ASSERT_NE(first.Port(), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(first.Port());

  web::Server second([](web::ResponseWriter&, const web::Request&) {});
  base::Error err = second.Listen(addr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "listen tcp " + addr + ": bind: address already in use");
  EXPECT_EQ(second.Serve().Message(), "http: Server not listening");

  EXPECT_EQ(second.Listen("8082").Message(), "listen tcp: address 8082: missing port in address");

  // Serve returns once Stop is called from another thread.
  base::Error served;
  std::thread t([&] { served = first.Serve(); });
  EXPECT_EQ(RoundTrip(first.Port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n").status, 200);
  first.Stop();
  t.join();
  EXPECT_EQ(served.Message(), "http: Server closed");
  RawConn after(first.Port());
  EXPECT_FALSE(after.ok());
}

TEST(ServerLifecycle, RunningOutOfDescriptorsIsNotFatal) {
  LoopbackServer srv([](web::ResponseWriter& w, const web::Request&) { w.Write("up"); });
  ASSERT_EQ(RoundTrip(srv.Port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n").body, "up");
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  {
    // A few descriptors to spare, then connections until accept runs out.
    auto in_use = std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                std::filesystem::directory_iterator());
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(in_use) + 16;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < 64; ++i) {
      auto c = std::make_unique<RawConn>(srv.Port(), 500);
      if (!c->ok()) break;
      conns.push_back(std::move(c));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    conns.clear();
    setrlimit(RLIMIT_NOFILE, &saved);
  }
  // Accepting resumes after its back-off.
  EXPECT_EQ(RoundTrip(srv.Port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n").body, "up");
}

// Hostile inputs over a socket: the same limits as the parser's, with the
// bytes arriving in pieces, and the connection closed after the reply.
TEST_F(ServerTest, InboundLimitsOverASocket) {
  web::ServerOptions opts;
  opts.max_header_bytes = 4096;
  LoopbackServer srv(Handler(), opts);
  const std::string chunked =
      "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string errors =
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string status_line;
  } cases[] = {
      // 256 KiB of extension without a line end: refused long before its end.
      {"chunk extension",
       {chunked + "1;x=", std::string(256u << 10, 'e')},
       "HTTP/1.1 400 Bad Request"},
      {"trailers",
       {chunked + "1\r\na\r\n0\r\nX-T: ", std::string(8192, 't')},
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"head",
       {"GET /plain HTTP/1.1\r\nHost: h\r\nX: ", std::string(8192, 'h')},
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(srv.Port());
    for (const auto& p : c.pieces) conn.Send(p);  // the server may stop reading part-way
    std::string got = conn.ReadAll();
    std::string text = c.status_line.substr(9);
    EXPECT_EQ(got, c.status_line + errors + text);
  }
  EXPECT_EQ(handled_.load(), 0);
}

TEST_F(ServerTest, InFlightBudgetRefusesAtOnce) {
  web::ServerOptions opts;
  opts.max_inflight_bytes = 256u << 10;
  LoopbackServer srv(Handler(), opts);
  auto post = [](std::size_t length) {
    return "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  };
  // One request holds most of the budget while its body arrives.
  RawConn holder(srv.Port());
  ASSERT_TRUE(holder.Send(post(200u << 10) + "start"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Another that would pass the budget is refused at once and closed.
  RawConn refused(srv.Port());
  ASSERT_TRUE(refused.Send(post(100u << 10)));
  auto r = refused.Read();
  EXPECT_EQ(r.status, 503);
  EXPECT_FALSE(r.Header("Retry-After").empty());
  EXPECT_TRUE(refused.PeerClosed());
  // Small requests still fit.
  EXPECT_EQ(RoundTrip(srv.Port(), Get("/plain")).body, "hello");
  // Once the first is done, its bytes are free again.
  ASSERT_TRUE(holder.Send(std::string((200u << 10) - 5, 'b')));
  EXPECT_EQ(holder.Read().status, 200);
  auto again = RoundTrip(srv.Port(), post(100u << 10) + std::string(100u << 10, 'c'));
  EXPECT_EQ(again.status, 200);
}

// Sends bytes one at a time, gap apart; false when the peer stopped taking them.
bool Trickle(RawConn& c, const std::string& bytes, std::chrono::milliseconds gap) {
  for (char ch : bytes) {
    if (!c.Send(std::string(1, ch))) return false;
    std::this_thread::sleep_for(gap);
  }
  return true;
}

TEST_F(ServerTest, ReadTimeLimits) {
  using std::chrono::milliseconds;
  web::ServerOptions opts;
  opts.read_timeout = milliseconds(400);
  opts.idle_timeout = milliseconds(800);
  LoopbackServer srv(Handler(), opts);
  const std::string body_head = "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\n";
  {
    // A head that stops: closed without a reply.
    RawConn c(srv.Port());
    ASSERT_TRUE(c.Send("GET /plain HTTP/1.1\r\nHost:"));
    EXPECT_TRUE(c.PeerClosed(3000));
    EXPECT_EQ(c.ReadAll(), "");
  }
  {
    // A head that keeps moving but takes longer than the limit in all.
    RawConn c(srv.Port());
    Trickle(c, "GET /plain HTTP/1.1\r\nHost: h\r\nX-Slow: 1234567890\r\n\r\n", milliseconds(50));
    EXPECT_EQ(c.ReadAll(), "");
  }
  {
    // A body that stops.
    RawConn c(srv.Port());
    ASSERT_TRUE(c.Send(body_head + "ab"));
    EXPECT_TRUE(c.PeerClosed(3000));
  }
  {
    // A body that keeps coming, slower in all than the limit: served.
    RawConn c(srv.Port());
    ASSERT_TRUE(c.Send(body_head));
    ASSERT_TRUE(Trickle(c, "abcdef", milliseconds(150)));
    auto r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("body=abcdef\n"), std::string::npos);
    // Kept between requests, then closed after the idle limit.
    EXPECT_FALSE(c.PeerClosed(200));
    EXPECT_TRUE(c.PeerClosed(3000));
  }
}

// The limit of each read is its own, whether it ends before the limit of
// the read before it or after.
TEST_F(ServerTest, EachReadHasItsOwnLimit) {
  using std::chrono::milliseconds;
  {
    // A head that stops, its limit far shorter than the idle one.
    web::ServerOptions opts;
    opts.read_timeout = milliseconds(300);
    opts.idle_timeout = std::chrono::minutes(5);
    LoopbackServer srv(Handler(), opts);
    RawConn c(srv.Port());
    ASSERT_TRUE(c.Send(Get("/plain")));
    EXPECT_EQ(c.Read().body, "hello");
    ASSERT_TRUE(c.Send("GET /plain HTTP/1.1\r\nHost:"));
    EXPECT_TRUE(c.PeerClosed(5000));
  }
  {
    // Requests each well within the idle limit of the one before, longer
    // than it in all: every one is answered, and the idle limit still ends
    // the connection after the last.
    web::ServerOptions opts;
    opts.idle_timeout = milliseconds(700);
    LoopbackServer srv(Handler(), opts);
    RawConn c(srv.Port());
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(c.Send(Get("/plain")));
      EXPECT_EQ(c.Read().body, "hello");
      std::this_thread::sleep_for(milliseconds(400));
    }
    ASSERT_TRUE(c.Send(Get("/plain")));
    EXPECT_EQ(c.Read().body, "hello");
    EXPECT_TRUE(c.PeerClosed(5000));
  }
}

TEST_F(ServerTest, SlowButMovingHeadIsServed) {
  web::ServerOptions opts;
  opts.read_timeout = std::chrono::seconds(5);
  LoopbackServer srv(Handler(), opts);
  RawConn c(srv.Port());
  // Each byte well apart, the head within the limit.
  ASSERT_TRUE(Trickle(c, Get("/plain"), std::chrono::milliseconds(40)));
  EXPECT_EQ(c.Read().body, "hello");
}

// Handlers that take their reply with them: finished from another thread,
// or streamed as events.
// Requests that run_inline picks are handled on the connection's thread:
// no worker is started for them, and their replies (whole, deferred,
// streamed, or a throwing handler's 500) go out as from a worker.
TEST_F(ServerTest, InlineRequestsNeedNoWorker) {
  mux_.Handle("/inline-later", [this](web::ResponseWriter& w, const web::Request&) {
    auto d = w.Defer();
    std::lock_guard<std::mutex> lock(later_mu_);
    later_.emplace_back([d] {
      d->Writer().Write("late");
      d->Done();
    });
  });
  mux_.Handle("/inline-stream", [](web::ResponseWriter& w, const web::Request&) {
    auto s = w.Stream();
    s->Send("one");
    s->Close();
  });
  web::ServerOptions opts;
  opts.workers = 1;
  opts.worker_init = [] { tls_worker_ready = true; };
  opts.run_inline = [](const web::Request& r) { return r.path != "/block"; };
  OpenOnExit open{latch_};
  LoopbackServer srv(Handler(), opts);
  // The only worker is held: whatever is answered now did not need it.
  RawConn blocked(srv.Port());
  ASSERT_TRUE(blocked.Send(Get("/block")));
  ASSERT_TRUE(latch_.AwaitWaiting(1));

  RawConn c(srv.Port());
  ASSERT_TRUE(c.Send(Get("/init") + Get("/inline-later") + Get("/plain")));
  EXPECT_EQ(c.Read().body, "not ready");
  auto later = c.Read();
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(later.body, "late");
  EXPECT_EQ(later.Header("Content-Length"), "4");
  EXPECT_EQ(c.Read().body, "hello");

  auto streamed = RoundTrip(srv.Port(), Get("/inline-stream"));
  EXPECT_EQ(streamed.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(streamed.body, "one");
  auto thrown = RoundTrip(srv.Port(), Get("/throw"));
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.body, "Internal Server Error\n");

  latch_.Open();
  EXPECT_EQ(blocked.Read().body, "released");
  std::lock_guard<std::mutex> lock(later_mu_);
  for (auto& t : later_) t.join();
}

class LaterTest : public ServerTest {
 protected:
  LaterTest() {
    mux_.Handle("/later", [this](web::ResponseWriter& w, const web::Request&) {
      w.Header().Set("X-Set", "before");
      auto d = w.Defer();
      std::lock_guard<std::mutex> lock(mu_);
      threads_.emplace_back([d] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        d->Writer().Write("late");
        d->Done();
      });
    });
    mux_.Handle("/dropped", [this](web::ResponseWriter& w, const web::Request&) {
      auto d = w.Defer();
      std::lock_guard<std::mutex> lock(mu_);
      // The last copy of the handle goes without Done: the reply still goes.
      threads_.emplace_back([d]() mutable {
        d->Writer().WriteHeader(202);
        d.reset();
      });
    });
    mux_.Handle("/posted", [this](web::ResponseWriter& w, const web::Request&) {
      auto d = w.Defer();
      std::lock_guard<std::mutex> lock(mu_);
      // As a client's completion does: the rest of the work goes back to the workers.
      threads_.emplace_back([d] {
        d->Post([d] {
          d->Writer().Write(on_worker ? "on a worker" : "elsewhere");
          d->Done();
        });
      });
    });
    mux_.Handle("/kept", [this](web::ResponseWriter& w, const web::Request&) {
      std::lock_guard<std::mutex> lock(mu_);
      kept_ = w.Defer();
    });
    mux_.Handle("/events", [this](web::ResponseWriter& w, const web::Request&) {
      w.Header().Set("Content-Type", "text/event-stream");
      std::lock_guard<std::mutex> lock(mu_);
      // Written before the stream starts: its first piece.
      w.Write("data: one\n\n");
      stream_ = w.Stream();
    });
  }
  ~LaterTest() override {
    for (auto& t : threads_) t.join();
  }

  std::shared_ptr<web::ReplyStream> TakeStream() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(stream_);
  }

  std::shared_ptr<web::DeferredReply> TakeKept() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(kept_);
  }

  // Set on the server's workers by their start hook.
  static thread_local bool on_worker;

  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::shared_ptr<web::ReplyStream> stream_;
  std::shared_ptr<web::DeferredReply> kept_;
};

thread_local bool LaterTest::on_worker = false;

// Work a deferred reply posts runs on the server's workers, where their
// start hook ran; under no server at once; after the server, never.
TEST_F(LaterTest, PostedWorkRunsOnTheWorkers) {
  web::ServerOptions opts;
  opts.workers = 1;
  opts.worker_init = [] { on_worker = true; };
  std::shared_ptr<web::DeferredReply> kept;
  {
    LoopbackServer srv(Handler(), opts);
    EXPECT_EQ(RoundTrip(srv.Port(), Get("/posted")).body, "on a worker");
    RawConn c(srv.Port());
    ASSERT_TRUE(c.Send(Get("/kept")));
    for (int i = 0; i < 500 && !kept; ++i) {
      kept = TakeKept();
      if (!kept) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->Served());
  }
  bool ran = false;
  kept->Post([&] { ran = true; });
  EXPECT_FALSE(ran);
  kept.reset();

  web::ResponseWriter w;
  auto direct = w.Defer();
  EXPECT_FALSE(direct->Served());
  direct->Post([&] { ran = true; });
  EXPECT_TRUE(ran);
}

// The rest of a request whose wait is over goes ahead of requests that have
// not begun: a busy server finishes what it holds before it takes on more.
TEST_F(LaterTest, ResumedWorkGoesAheadOfNewRequests) {
  std::mutex order_mu;
  std::vector<std::string> order;
  auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(order_mu);
    order.push_back(what);
  };
  mux_.Handle("/new", [&](web::ResponseWriter& w, const web::Request&) {
    note("new");
    w.Write("new");
  });
  web::ServerOptions opts;
  opts.workers = 1;
  OpenOnExit open{latch_};
  LoopbackServer srv(Handler(), opts);
  RawConn waiting(srv.Port());
  ASSERT_TRUE(waiting.Send(Get("/kept")));
  std::shared_ptr<web::DeferredReply> kept;
  for (int i = 0; i < 500 && !kept; ++i) {
    kept = TakeKept();
    if (!kept) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(kept);

  // The only worker is held; a new request queues behind it, then the
  // waiting one resumes.
  RawConn blocked(srv.Port());
  ASSERT_TRUE(blocked.Send(Get("/block")));
  ASSERT_TRUE(latch_.AwaitWaiting(1));
  RawConn fresh(srv.Port());
  ASSERT_TRUE(fresh.Send(Get("/new")));
  // Only gives the new request time to reach the queue; without it the
  // order below holds whatever the pool does.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kept->Post([kept, &note] {
    note("resumed");
    kept->Writer().Write("resumed");
    kept->Done();
  });
  kept.reset();
  latch_.Open();

  EXPECT_EQ(blocked.Read().body, "released");
  EXPECT_EQ(fresh.Read().body, "new");
  EXPECT_EQ(waiting.Read().body, "resumed");
  std::lock_guard<std::mutex> lock(order_mu);
  EXPECT_EQ(order, (std::vector<std::string>{"resumed", "new"}));
}

TEST_F(LaterTest, DeferredReplyHoldsNoWorker) {
  web::ServerOptions opts;
  opts.workers = 1;
  LoopbackServer srv(Handler(), opts);
  RawConn waiting(srv.Port());
  ASSERT_TRUE(waiting.Send(Get("/later")));
  // The only worker serves others meanwhile.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(RoundTrip(srv.Port(), Get("/plain")).body, "hello");
  auto r = waiting.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "late");
  EXPECT_EQ(r.Header("X-Set"), "before");
  EXPECT_EQ(r.Header("Content-Length"), "4");
  // The connection goes on.
  ASSERT_TRUE(waiting.Send(Get("/dropped")));
  EXPECT_EQ(waiting.Read().status, 202);
  ASSERT_TRUE(waiting.Send(Get("/plain")));
  EXPECT_EQ(waiting.Read().body, "hello");
}

// While a deferred reply waits, its connection is only watched for the peer
// leaving: a request pipelined behind it is read in its turn, after the
// reply; a peer that leaves gives its connection back, and the reply, when it
// comes, goes nowhere.
TEST_F(LaterTest, AWaitingReplyWatchesItsPeer) {
  LoopbackServer srv(Handler());
  {
    RawConn c(srv.Port());
    ASSERT_TRUE(c.Send(Get("/later") + Get("/plain")));
    EXPECT_EQ(c.Read().body, "late");
    EXPECT_EQ(c.Read().body, "hello");
  }
  auto open = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  std::shared_ptr<web::DeferredReply> kept;
  auto before = open();
  {
    RawConn leaving(srv.Port());
    ASSERT_TRUE(leaving.Send(Get("/kept")));
    for (int i = 0; i < 2000 && !kept; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      kept = TakeKept();
    }
    ASSERT_TRUE(kept);
  }
  for (int i = 0; i < 2000 && open() > before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_LE(open(), before);
  kept->Writer().Write("nobody");
  kept->Done();
  kept.reset();
  EXPECT_EQ(RoundTrip(srv.Port(), Get("/plain")).body, "hello");
}

TEST_F(LaterTest, StreamedEventsArriveAsSent) {
  LoopbackServer srv(Handler());
  RawConn c(srv.Port());
  ASSERT_TRUE(c.Send(Get("/events")));
  // The first event is there before the stream ends.
  ASSERT_TRUE(c.ReadUntil("data: one\n\n\r\n"));
  auto s = TakeStream();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Send("data: two\n\n"));
  EXPECT_TRUE(s->Send(""));
  s->Close();
  EXPECT_FALSE(s->Send("data: after\n\n"));
  auto r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(r.HasHeader("Content-Length"));
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body, "data: one\n\ndata: two\n\n");
  EXPECT_TRUE(c.PeerClosed());
}

TEST_F(LaterTest, StreamToAnHttp10PeerEndsWithTheConnection) {
  LoopbackServer srv(Handler());
  RawConn c(srv.Port());
  ASSERT_TRUE(c.Send("GET /events HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(c.ReadUntil("data: one\n\n"));
  auto s = TakeStream();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Send("data: two\n\n"));
  s->Close();
  auto r = c.Read();
  EXPECT_FALSE(r.HasHeader("Transfer-Encoding"));
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_EQ(r.body, "data: one\n\ndata: two\n\n");
}

TEST_F(LaterTest, StreamSendFailsOnceThePeerOrTheServerHasGone) {
  std::shared_ptr<web::ReplyStream> s;
  {
    LoopbackServer srv(Handler());
    {
      RawConn c(srv.Port());
      ASSERT_TRUE(c.Send(Get("/events")));
      ASSERT_TRUE(c.ReadUntil("data: one"));
    }
    s = TakeStream();
    ASSERT_TRUE(s);
    bool sent = true;
    for (int i = 0; i < 500 && sent; ++i) {
      sent = s->Send("data: more\n\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(sent);

    // A stream open when the server stops.
    RawConn c(srv.Port());
    ASSERT_TRUE(c.Send(Get("/events")));
    ASSERT_TRUE(c.ReadUntil("data: one"));
    s = TakeStream();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->Send("data: two\n\n"));
  }
  // The handle outlives the server.
  EXPECT_FALSE(s->Send("data: three\n\n"));
  s.reset();
}

// A body that ends with a file part (WriteFile) goes out whole, with its
// length, from the offset asked for: from the file over plain TCP, through
// TLS as bytes; the connection goes on afterwards.
TEST(ServerFileBody, SentFromTheFileOverPlainAndTls) {
  testsupport::TempDir dir;
  std::string content(8 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + 7);
  const std::string path = dir.Write("big.bin", content);
  const std::string want = "head:" + content.substr(10);
  web::Handler h = [path](web::ResponseWriter& w, const web::Request& r) {
    if (r.path != "/big") return w.Write("hello");
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Write("head:");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    w.WriteFile(fd, 10, static_cast<std::int64_t>(std::filesystem::file_size(path)) - 10);
  };
  {
    LoopbackServer srv(h);
    RawConn c(srv.Port());
    ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\nGET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto big = c.Read();
    EXPECT_EQ(big.Header("Content-Length"), std::to_string(want.size()));
    EXPECT_TRUE(big.body == want) << "the body differs; " << big.body.size() << " bytes";
    EXPECT_EQ(c.Read().body, "hello");
    ASSERT_TRUE(c.Send("HEAD /big HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto head = c.Read(true);
    EXPECT_EQ(head.body, "");
    ASSERT_TRUE(c.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(c.Read().body, "hello");
  }
  testsupport::TlsSet tls = testsupport::MakeTls(dir);
  web::ServerOptions opts;
  ASSERT_FALSE(web::LoadTlsContext(tls.serverPem, tls.serverKeyPem, opts.tls));
  LoopbackServer srv(h, opts);
  setenv("SSL_CERT_FILE", tls.caPem.c_str(), 1);
  web::ClientRequest req;
  req.method = "GET";
  req.url = "https://127.0.0.1:" + std::to_string(srv.Port()) + "/big";
  web::ClientResponse resp;
  EXPECT_FALSE(web::Do(req, resp).err);
  unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(resp.body == want) << resp.body.size() << " bytes";
  // Later tests count descriptors: the connection is not kept for reuse.
  EXPECT_TRUE(web::DropKeptConnections());
}

// A peer that leaves while a file part goes out ends its own connection
// only (sendfile to a reset socket raises SIGPIPE, which would end the
// process).
TEST(ServerFileBody, PeerLeavingMidFileEndsOnlyItsConnection) {
  testsupport::TempDir dir;
  const std::string path = dir.Write("big.bin", std::string(8 << 20, 'f'));
  web::Handler h = [path](web::ResponseWriter& w, const web::Request& r) {
    if (r.path != "/big") return w.Write("hello");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    w.WriteFile(fd, 0, static_cast<std::int64_t>(std::filesystem::file_size(path)));
  };
  LoopbackServer srv(h);
  for (int i = 0; i < 20; ++i) {
    RawConn c(srv.Port());
    ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(c.ReadUntil("ffff"));
    // Unread bytes: the close is a reset.
    c.Close();
  }
  RawConn c(srv.Port());
  ASSERT_TRUE(c.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(c.Read().body, "hello");
}

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Polls cond every 20 ms for at most 20 s.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// Replies far larger than what the socket buffers on the way can hold, as
// a file part (sendfile) or as an in-memory body.
class WriteLimitTest : public ::testing::TestWithParam<bool> {
 protected:
  static constexpr std::size_t kSize = 24u << 20;
  // The client's receive buffer: next to nothing, so that the server's
  // writes wait on what it reads.
  static constexpr int kTinyWindow = 2048;
  WriteLimitTest() : path_(dir_.Write("big.bin", std::string(kSize, 'w'))) {}

  web::Handler Handler() {
    return [this](web::ResponseWriter& w, const web::Request&) {
      if (!GetParam()) return w.Write(std::string(kSize, 'w'));
      int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      w.WriteFile(fd, 0, static_cast<std::int64_t>(kSize));
    };
  }

  testsupport::TempDir dir_;
  std::string path_;
};

// A client that never reads is cut off once the reply has made no progress
// for the limit: its connection and the file are let go.
TEST_P(WriteLimitTest, AReaderThatTakesNothingIsCutOff) {
  web::ServerOptions opts;
  opts.write_timeout = std::chrono::seconds(1);
  LoopbackServer srv(Handler(), opts);
  const int before = OpenDescriptors();
  RawConn c(srv.Port(), 10000, kTinyWindow);
  ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
  // The reply has begun.
  pollfd p{c.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  // Only the client's own socket is left open.
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() == before + 1; }))
      << OpenDescriptors() - before << " descriptors beyond the client's own";
  // What was sent before the cut arrives, then the end: not the whole reply.
  std::size_t got = 0;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(c.fd(), buf, sizeof buf, 0)) > 0) got += static_cast<std::size_t>(n);
  EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "no end seen: " << std::strerror(errno);
  EXPECT_LT(got, kSize);
  // The server goes on.
  EXPECT_EQ(RoundTrip(srv.Port(), "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", true).status, 200);
}

// A slow client that keeps taking bytes gets the whole reply, however long
// it takes beyond the limit: each step is progress.
TEST_P(WriteLimitTest, ASlowButMovingReaderGetsTheWholeReply) {
  web::ServerOptions opts;
  opts.write_timeout = std::chrono::seconds(1);
  LoopbackServer srv(Handler(), opts);
  RawConn c(srv.Port(), 10000, kTinyWindow);
  ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  std::string reply;
  char buf[16384];
  ssize_t n;
  std::size_t since_pause = 0;
  while ((n = ::recv(c.fd(), buf, sizeof buf, 0)) > 0) {
    reply.append(buf, static_cast<std::size_t>(n));
    // A pause well inside the limit after every 2 MiB: about 3 s in all.
    if ((since_pause += static_cast<std::size_t>(n)) >= (2u << 20)) {
      since_pause = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  auto body = reply.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(reply.size() - body - 4, kSize);
}

INSTANTIATE_TEST_SUITE_P(FileAndMemory, WriteLimitTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? std::string("FilePart") : std::string("InMemory");
                         });

TEST(ServerTls, ServesOverTls) {
  testsupport::TempDir dir;
  testsupport::TlsSet tls = testsupport::MakeTls(dir);
  web::ServerOptions opts;
  ASSERT_FALSE(web::LoadTlsContext(tls.serverPem, tls.serverKeyPem, opts.tls));
  LoopbackServer srv(
      [](web::ResponseWriter& w, const web::Request& r) { w.Write(r.method + " " + r.body); },
      opts);
  setenv("SSL_CERT_FILE", tls.caPem.c_str(), 1);
  web::ClientRequest req;
  req.url = "https://127.0.0.1:" + std::to_string(srv.Port()) + "/x";
  req.body = "over tls";
  for (int i = 0; i < 2; ++i) {
    web::ClientResponse resp;
    ASSERT_FALSE(web::Do(req, resp).err);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "POST over tls");
  }
  unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(web::DropKeptConnections());
  // Plain HTTP to the TLS listener gets nothing.
  EXPECT_EQ(RoundTrip(srv.Port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n").status, 0);
  // Keys that do not belong together are refused.
  std::shared_ptr<boost::asio::ssl::context> ctx;
  EXPECT_EQ(web::LoadTlsContext(tls.serverPem, tls.caKeyPem, ctx)
                .Message()
                .rfind("TLS key " + tls.caKeyPem, 0),
            0u);
  EXPECT_FALSE(ctx);
}

}  // namespace
