// The server's request reading from raw bytes, without sockets: the parser
// and the checks a connection runs (ParseRequest), then, for each accepted
// request, the route table with the static file server behind its prefix on
// a small tree made at start beside files that lie outside it (some reached
// by symbolic links from inside).
//
// Input: the bytes a peer sends on one connection; pipelined requests are
// read one after another while the connection stays open. Checks: a refused
// request gets one of the server's raw replies and ends the connection; a
// request the server accepts is never refused when it arrives cut short (the
// peer's bytes can be split anywhere), and written out again it reads the
// same; the file server serves and lists only what lies inside its root.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "web/fileserver.hpp"
#include "web/http.hpp"
#include "web/mux.hpp"
#include "web/request_parse.hpp"
#include "web/server.hpp"

namespace {

namespace fs = std::filesystem;
using web::server_internal::ParseOutcome;
using web::server_internal::ParseRequest;

// Every file and directory name outside the root carries this, and the files
// there hold only this byte (none inside does), so that any part of one shows.
constexpr std::string_view kOutside = "QP-FUZZ-OUTSIDE";
constexpr char kOutsideByte = '\x01';
// Small limits, so that short inputs reach them.
constexpr std::size_t kMaxHeader = 512;
constexpr std::size_t kMaxBody = 256;
// Requests read from one input, at most.
constexpr int kMaxRequests = 8;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "httpraw invariant broken: %s [%.*s]\n", what,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

std::string g_base;                // temporary directory holding root/ and what lies beside it
std::set<std::string> g_contents;  // the files inside the root

void RemoveTree() {
  std::error_code ec;
  if (!g_base.empty()) fs::remove_all(g_base, ec);
}

void Put(const std::string& path, std::string_view data, bool inside) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
  if (inside) g_contents.emplace(data);
}

void MakeTree() {
  std::string tmpl = (fs::temp_directory_path() / "qp-fuzz-httpraw-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) Fail("mkdtemp");
  g_base = tmpl;
  std::atexit(RemoveTree);
  const std::string root = g_base + "/root";
  Put(root + "/a.txt", "alpha 0123456789\n", true);
  Put(root + "/index.html", "<!doctype html><p>index</p>\n", true);
  Put(root + "/sub/b.css", "b { color: blue }\n", true);
  Put(root + "/sp ace.txt", "space\n", true);
  Put(g_base + "/outside/QP-FUZZ-OUTSIDE-file.txt", std::string(24, kOutsideByte), false);
  Put(g_base + "/QP-FUZZ-OUTSIDE-up.txt", std::string(12, kOutsideByte), false);
  std::error_code ec;
  fs::create_symlink("a.txt", root + "/link-in", ec);
  fs::create_symlink("../outside/QP-FUZZ-OUTSIDE-file.txt", root + "/link-out", ec);
  fs::create_directory_symlink("../outside", root + "/link-dir-out", ec);
  fs::create_symlink(g_base + "/QP-FUZZ-OUTSIDE-up.txt", root + "/abs-out", ec);
  fs::create_directory_symlink("..", root + "/up", ec);
  if (ec) Fail("symlink", ec.message());
}

// The replies a connection sends for a request that never reaches a handler.
const std::set<std::string>& KnownRawReplies() {
  static const std::set<std::string> known = [] {
    const std::string h =
        "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    return std::set<std::string>{
        "HTTP/1.1 400 Bad Request" + h + "400 Bad Request",
        "HTTP/1.1 400 Bad Request: missing required Host header" + h +
            "400 Bad Request: missing required Host header",
        "HTTP/1.1 400 Bad Request: too many Host headers" + h +
            "400 Bad Request: too many Host headers",
        "HTTP/1.1 413 Request Entity Too Large" + h + "413 Request Entity Too Large",
        "HTTP/1.1 431 Request Header Fields Too Large" + h + "431 Request Header Fields Too Large",
        "HTTP/1.1 501 Not Implemented" + h + "Unsupported transfer encoding",
        web::server_internal::RawOverBudget(),
        "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + h +
            "505 HTTP Version Not Supported: unsupported protocol version",
    };
  }();
  return known;
}

struct Routes {
  web::ServeMux mux;
  std::string hit;  // the pattern whose handler ran
};

Routes& TheRoutes() {
  static Routes* r = [] {
    auto* rt = new Routes;
    for (std::string p : {"/", "/api/", "/api/ping", "/notify"}) {
      rt->mux.Handle(p, [rt, p](web::ResponseWriter& w, const web::Request&) {
        rt->hit = p;
        w.Write("ok");
      });
    }
    web::Handler files = web::StripPrefix("/static/", web::FileServer(g_base + "/root"));
    rt->mux.Handle("/static/", [rt, files](web::ResponseWriter& w, const web::Request& req) {
      rt->hit = "/static/";
      files(w, req);
    });
    return rt;
  }();
  return *r;
}

web::ServerOptions Limits(std::size_t header) {
  web::ServerOptions o;
  o.max_header_bytes = header;
  o.max_body_bytes = kMaxBody;
  return o;
}

bool Framing(std::string_view name) {
  return base::EqualFoldAscii(name, "Transfer-Encoding") ||
         base::EqualFoldAscii(name, "Content-Length");
}

// The request as a client would write it: the same line, Host, the same
// fields, and the body with a length.
std::string Serialise(const web::Request& r) {
  std::string out =
      r.method + " " + r.target + (r.version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  if (r.version == 11 || !r.host.empty()) out += "Host: " + r.host + "\r\n";
  for (const auto& [name, value] : r.headers.Fields()) {
    if (!Framing(name)) out += name + ": " + value + "\r\n";
  }
  if (!r.body.empty()) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += "\r\n";
  return out + r.body;
}

bool SameFields(const web::Headers& a, const web::Headers& b) {
  auto it = b.Fields().begin();
  for (const auto& f : a.Fields()) {
    if (Framing(f.first)) continue;
    while (it != b.Fields().end() && Framing(it->first)) ++it;
    if (it == b.Fields().end() || *it != f) return false;
    ++it;
  }
  while (it != b.Fields().end() && Framing(it->first)) ++it;
  return it == b.Fields().end();
}

void CheckOutcome(const ParseOutcome& o, std::string_view bytes) {
  if (o.consumed > bytes.size()) Fail("consumed more than there was");
  if (!o.raw_error.empty()) {
    if (!KnownRawReplies().count(o.raw_error)) Fail("unknown raw reply", o.raw_error);
    if (o.complete || o.expect_failed || !o.close) Fail("a raw reply goes alone and closes");
  }
  if (o.expect_failed && (o.complete || !o.close)) Fail("417 reads no body and closes");
  if (o.complete && o.consumed == 0) Fail("a request of no bytes");
}

// The peer's bytes may stop anywhere: a cut accepted request is waited for.
void CheckCuts(std::string_view req, std::size_t header_end) {
  const std::size_t cuts[] = {req.size() - 1, req.size() / 2, header_end};
  for (std::size_t cut : cuts) {
    if (cut == 0 || cut >= req.size()) continue;
    web::Request part;
    ParseOutcome o = ParseRequest(req.substr(0, cut), Limits(kMaxHeader), part);
    if (o.complete || !o.raw_error.empty() || o.expect_failed) {
      Fail("a cut request was not waited for", req.substr(0, cut));
    }
  }
}

void CheckRoundTrip(const web::Request& r, const ParseOutcome& o) {
  for (const auto& [name, value] : r.headers.Fields()) {
    // A folded value cannot be written back on one line.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return;
  }
  const std::string again = Serialise(r);
  web::Request r2;
  // Our writing may be longer than the peer's (a blank after each colon).
  ParseOutcome o2 = ParseRequest(again, Limits(1u << 20), r2);
  if (!o2.complete || o2.consumed != again.size())
    Fail("written out, the request does not read", again);
  if (r2.method != r.method || r2.target != r.target || r2.path != r.path ||
      r2.raw_path != r.raw_path || r2.raw_query != r.raw_query || r2.version != r.version ||
      r2.host != r.host || r2.body != r.body) {
    Fail("written out, the request reads differently", again);
  }
  if (!SameFields(r.headers, r2.headers)) Fail("written out, the fields read differently", again);
  if (o2.close != o.close || o2.head != o.head)
    Fail("written out, the connection handling differs", again);
}

void CheckFiles(const web::ResponseWriter& w, const web::Request& r, bool head) {
  const int status = w.Status();
  if (status != 200 && status != 206) return;
  const std::string& body = w.Body();
  if (body.find(kOutside) != std::string::npos || body.find(kOutsideByte) != std::string::npos) {
    std::fprintf(stderr, "status %d body:\n%s\n", status, body.c_str());
    Fail("served or listed something outside the root", r.path);
  }
  if (head || body.empty()) return;
  // A whole file is one of the root's files; anything else is a listing.
  if (status == 200 && !g_contents.count(body) && body.rfind("<pre>\n", 0) != 0) {
    Fail("served a file that is not in the root", r.path);
  }
  // One range is a piece of one of them.
  if (status == 206 && w.HeaderView().Get("Content-Type").rfind("multipart/byteranges", 0) != 0) {
    bool found = false;
    for (const auto& c : g_contents) found = found || c.find(body) != std::string::npos;
    if (!found) Fail("served a range that is not in the root", r.path);
  }
}

void Route(const web::Request& r, bool head) {
  // "OPTIONS *" is answered by the connection itself.
  if (r.target == "*") return;
  Routes& rt = TheRoutes();
  rt.hit.clear();
  web::ResponseWriter w;
  rt.mux.ServeHTTP(w, r);
  if (rt.hit == "/static/") CheckFiles(w, r, head);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MakeTree();
  TheRoutes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (int n = 0; n < kMaxRequests && !rest.empty(); ++n) {
    web::Request r;
    const ParseOutcome o = ParseRequest(rest, Limits(kMaxHeader), r);
    CheckOutcome(o, rest);
    if (!o.complete) return 0;
    const std::string_view req = rest.substr(0, o.consumed);
    // The request alone reads as it did with what followed it.
    {
      web::Request alone;
      const ParseOutcome a = ParseRequest(req, Limits(kMaxHeader), alone);
      if (!a.complete || a.consumed != o.consumed || a.close != o.close || alone.body != r.body) {
        Fail("a request depends on the bytes after it", req);
      }
    }
    std::size_t header_end = req.find("\r\n\r\n");
    CheckCuts(req, header_end == std::string_view::npos ? 0 : header_end + 4);
    CheckRoundTrip(r, o);
    Route(r, o.head);
    // The connection ends after this reply.
    if (o.close) return 0;
    rest.remove_prefix(o.consumed);
  }
  return 0;
}
