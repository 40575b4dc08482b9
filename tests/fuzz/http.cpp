// The request path without sockets: path unescaping and cleaning, route
// matching and dispatch, and the static file server behind its prefix, on a
// small tree made at start beside files that lie outside it (some reached by
// symbolic links from inside).
//
// Input: a flags byte, then line-feed separated pieces: the request-target,
// Range, If-Modified-Since, If-Range, If-None-Match, If-Match. Checks: clean
// paths (rooted or not) are clean and stable, escaping round-trips, a handler sees only
// clean paths and the longest matching pattern, and nothing outside the
// root is ever served or listed.
#include "web/http.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "web/fileserver.hpp"
#include "web/mux.hpp"

namespace {

namespace fs = std::filesystem;

// Every file and directory name outside the root carries this.
constexpr std::string_view kOutside = "QP-FUZZ-OUTSIDE";

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "http invariant broken: %s [%.*s]\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

std::string g_base;  // temporary directory holding root/ and what lies beside it

void RemoveTree() {
  std::error_code ec;
  if (!g_base.empty()) fs::remove_all(g_base, ec);
}

void Put(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

void MakeTree() {
  std::string tmpl = (fs::temp_directory_path() / "qp-fuzz-http-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) Fail("mkdtemp");
  g_base = tmpl;
  std::atexit(RemoveTree);
  const std::string root = g_base + "/root";
  Put(root + "/a.css", "body { color: red }\n");
  std::string digits;
  for (int i = 0; i < 10; ++i) digits += "0123456789";
  Put(root + "/b.txt", digits);
  Put(root + "/bin", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  Put(root + "/empty.txt", "");
  Put(root + "/d/x.js", "var x = 1;\n");
  Put(root + "/sub/index.html", "<!doctype html><p>sub</p>\n");
  Put(root + "/sp ace/f.txt", "space\n");
  Put(root + "/per%cent.txt", "percent\n");
  Put(root + "/index.htm", "<p>not the index</p>\n");
  // Outside the root: beside it, in a sibling whose name the root's prefixes,
  // and one level up.
  Put(g_base + "/outside/QP-FUZZ-OUTSIDE-NAME.txt", "QP-FUZZ-OUTSIDE-1\n");
  Put(g_base + "/rootx/QP-FUZZ-OUTSIDE-sib.txt", "QP-FUZZ-OUTSIDE-2\n");
  Put(g_base + "/QP-FUZZ-OUTSIDE-up.txt", "QP-FUZZ-OUTSIDE-3\n");
  std::error_code ec;
  fs::create_symlink("a.css", root + "/link-in", ec);
  fs::create_directory_symlink("sub", root + "/link-dir-in", ec);
  fs::create_symlink("../outside/QP-FUZZ-OUTSIDE-NAME.txt", root + "/link-out", ec);
  fs::create_directory_symlink("../outside", root + "/link-dir-out", ec);
  fs::create_symlink("../rootx/QP-FUZZ-OUTSIDE-sib.txt", root + "/link-sib", ec);
  fs::create_directory_symlink("../rootx", root + "/d/link-sib-dir", ec);
  fs::create_symlink(g_base + "/QP-FUZZ-OUTSIDE-up.txt", root + "/abs-out", ec);
  fs::create_symlink("missing", root + "/dangling", ec);
  fs::create_directory_symlink("..", root + "/up", ec);
  if (ec) Fail("symlink", ec.message());
}

std::string_view Cut(std::string_view& rest) {
  std::size_t nl = rest.find('\n');
  std::string_view piece = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return piece;
}

bool IsClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (p.find("//") != std::string_view::npos) return false;
  std::size_t i = 1;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

void CheckCleanPath(std::string_view p) {
  const std::string c = web::CleanPath(p);
  if (!IsClean(c)) Fail("CleanPath left an unclean path", c);
  if (web::CleanPath(c) != c) Fail("CleanPath is not stable", c);
  const bool slash = !p.empty() && p.back() == '/';
  if (c != "/" && (c.back() == '/') != slash) Fail("CleanPath changed the trailing slash", c);
  if (IsClean(p) && c != p) Fail("CleanPath changed a clean path", c);
}

// Clean in the general form: relative paths too, ".." kept only where it
// cannot be resolved (leading, in a relative path), no trailing slash.
void CheckPathClean(std::string_view p) {
  const std::string c = web::PathClean(p);
  if (c.empty()) Fail("PathClean gave nothing", p);
  if (web::PathClean(c) != c) Fail("PathClean is not stable", c);
  if (c == "." || c == "/") return;
  const bool rooted = c.front() == '/';
  if (rooted != (!p.empty() && p.front() == '/')) Fail("PathClean changed rootedness", c);
  if (c.back() == '/' || c.find("//") != std::string::npos) Fail("PathClean left a slash", c);
  bool names = false;
  std::size_t i = rooted ? 1 : 0;
  while (i <= c.size()) {
    std::size_t j = c.find('/', i);
    if (j == std::string::npos) j = c.size();
    std::string_view seg = std::string_view(c).substr(i, j - i);
    if (seg == ".") Fail("PathClean left a dot segment", c);
    if (seg == "..") {
      if (rooted || names) Fail("PathClean left a resolvable dot-dot", c);
    } else {
      names = true;
    }
    i = j + 1;
  }
}

struct Routes {
  std::vector<std::string> patterns;
  web::ServeMux mux;
  std::string hit_pattern;
  std::string hit_path;
};

Routes& TheRoutes() {
  static Routes* r = [] {
    auto* rt = new Routes;
    rt->patterns = {"/", "/bindCard", "/notify", "/order", "/a/", "/a/b/", "/a/b/c", "/x/y", "/x/"};
    for (const auto& p : rt->patterns) {
      rt->mux.Handle(p, [rt, p](web::ResponseWriter& w, const web::Request& req) {
        rt->hit_pattern = p;
        rt->hit_path = req.path;
        w.Write("ok");
      });
    }
    web::Handler files = web::StripPrefix("/static/", web::FileServer(g_base + "/root"));
    rt->patterns.push_back("/static/");
    rt->mux.Handle("/static/", [rt, files](web::ResponseWriter& w, const web::Request& req) {
      rt->hit_pattern = "/static/";
      rt->hit_path = req.path;
      files(w, req);
    });
    return rt;
  }();
  return *r;
}

// Exact pattern first, then the longest subtree pattern that prefixes path.
std::string WantMatch(const std::vector<std::string>& patterns, std::string_view path) {
  for (const auto& p : patterns) {
    if (p == path) return p;
  }
  std::string best;
  for (const auto& p : patterns) {
    if (p.back() == '/' && path.substr(0, p.size()) == p && p.size() > best.size()) best = p;
  }
  return best;
}

void CheckNothingOutside(const web::ResponseWriter& w, std::string_view what) {
  // Redirects and errors may quote the request; content and listings never do.
  const bool served = w.Status() == 200 || w.Status() == 206;
  if (served && w.Body().find(kOutside) != std::string::npos) {
    std::fprintf(stderr, "status %d body:\n%s\n", w.Status(), w.Body().c_str());
    Fail("served or listed something outside the root", what);
  }
  const std::string cl = w.HeaderView().Get("Content-Length");
  if (!cl.empty() && w.Status() != 304) {
    // HEAD keeps the length of the body it does not send.
    if (w.Body().empty()) return;
    if (cl != std::to_string(w.Body().size())) Fail("Content-Length differs from the body", cl);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MakeTree();
  TheRoutes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kMethods[] = {"GET",     "HEAD", "POST", "CONNECT",
                                         "OPTIONS", "get",  "PUT",  "DELETE"};
  const unsigned flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view target = Cut(rest);
  const std::string_view range = Cut(rest);
  const std::string_view ims = Cut(rest);
  const std::string_view if_range = Cut(rest);
  const std::string_view inm = Cut(rest);
  const std::string_view im = Cut(rest);

  CheckPathClean(target);

  // The request line's parser refuses blanks and control bytes in a target.
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) return 0;
  }

  web::Request r;
  r.method = kMethods[flags & 7];
  r.version = (flags & 0x80) ? 10 : 11;
  r.target = std::string(target);
  if (flags & 0x08) r.headers.Add("Range", range);
  if (flags & 0x10) r.headers.Add("If-Modified-Since", ims);
  if (flags & 0x20) r.headers.Add("If-Range", if_range);
  if (flags & 0x40) {
    r.headers.Add("If-None-Match", inm);
    r.headers.Add("If-Match", im);
  }
  if (target != "*") {
    std::size_t q = target.find('?');
    r.raw_path = std::string(target.substr(0, q));
    r.raw_query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
    if (r.raw_path.empty() || r.raw_path.front() != '/') r.raw_path.insert(0, "/");
    if (!web::UnescapePath(r.raw_path, r.path)) return 0;  // the server answers 400
    // Escaping what was unescaped gives a path that unescapes to the same.
    std::string again;
    const std::string esc = web::EscapePath(r.path);
    if (!web::UnescapePath(esc, again) || again != r.path)
      Fail("EscapePath does not round-trip", esc);
    CheckCleanPath(r.path);
    CheckCleanPath(r.raw_path);
  } else {
    r.path = r.raw_path = "*";
  }

  // Through the route table.
  Routes& rt = TheRoutes();
  if (rt.mux.Match(r.path) != WantMatch(rt.patterns, r.path))
    Fail("Match is not the longest match", r.path);
  rt.hit_pattern.clear();
  rt.hit_path.clear();
  {
    web::ResponseWriter w;
    rt.mux.ServeHTTP(w, r);
    if (!rt.hit_pattern.empty()) {
      if (r.method != "CONNECT" && !IsClean(rt.hit_path))
        Fail("handler saw an unclean path", rt.hit_path);
      const std::string want = WantMatch(rt.patterns, rt.hit_path);
      if (rt.hit_pattern != want) Fail("handler is not the longest match", rt.hit_pattern);
      if (rt.mux.Match(rt.hit_path) != want) Fail("Match differs", rt.hit_path);
    } else if (w.Status() == 301) {
      const std::string loc = w.HeaderView().Get("Location");
      if (loc.find_first_of("\r\n") != std::string::npos) Fail("line break in a redirect", loc);
    }
    CheckNothingOutside(w, r.path);
  }

  // The file server on its own, with whatever path arrived: it has to keep
  // to its root without the route table's cleaning.
  if (target != "*") {
    static const web::Handler files =
        web::StripPrefix("/static/", web::FileServer(g_base + "/root"));
    web::Request direct = r;
    direct.path = "/static/" + r.path;
    direct.raw_path = "/static/" + r.raw_path;
    web::ResponseWriter w;
    files(w, direct);
    CheckNothingOutside(w, direct.path);
    if (direct.path != "/static/" + r.path) Fail("StripPrefix did not restore the path");
  }
  return 0;
}
