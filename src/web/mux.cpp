#include "web/mux.hpp"

#include <atomic>
#include <cstdint>
#include <utility>

namespace web {

namespace {

// Tables get distinct versions, so that a decision remembered for one is
// never taken for another that happens to live at the same address.
std::uint64_t NextVersion() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

// The last decision of Route on this thread. Every request is routed twice
// (RunsInline, then ServeHTTP), mostly on the same thread one after the
// other. Held by the table's version and the entry's index rather than
// pointers, so that a changed or copied table is never answered from it.
struct RouteMemo {
  std::uint64_t version = 0;  // 0: nothing remembered
  bool connect = false;
  std::string path;
  std::size_t index = 0;  // entries_.size() and above: no entry
  std::string redirect;
};

RouteMemo& Memo() {
  thread_local RouteMemo memo;
  return memo;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  // Nearly every request's path: one scan instead of the rebuild.
  if (IsCleanDirPath(p)) return std::string(p);
  if (p.empty()) return "/";
  std::string rooted;
  if (p.front() != '/') {
    rooted = "/";
    rooted.append(p);
    p = rooted;
  }
  std::string np = PathClean(p);
  // Clean drops a trailing slash; a directory-like path keeps it.
  if (p.back() == '/' && np != "/") np.push_back('/');
  return np;
}

void ServeMux::Handle(std::string pattern, Handler handler, Inline when) {
  // Nothing sensible can be routed to an empty pattern or a missing handler.
  if (pattern.empty() || !handler) return;
  version_ = NextVersion();
  for (auto& e : entries_) {
    if (e.pattern == pattern) {
      e.handler = std::move(handler);
      e.when = when;
      return;
    }
  }
  entries_.push_back({std::move(pattern), std::move(handler), when});
}

ServeMux::Scan ServeMux::ScanFor(std::string_view path) const {
  // One pass over the table: the exact entry, the subtree "/tree/" of a
  // bare "/tree", and the longest subtree that prefixes the path.
  Scan sc;
  for (const auto& e : entries_) {
    const std::string& pat = e.pattern;
    if (pat.size() == path.size()) {
      if (!sc.exact && pat == path) sc.exact = &e;
    } else if (pat.back() == '/') {
      if (pat.size() == path.size() + 1 && pat.compare(0, path.size(), path) == 0)
        sc.bare_subtree = true;
      if (pat.size() < path.size() && path.compare(0, pat.size(), pat) == 0 &&
          (sc.longest == nullptr || pat.size() > sc.longest->pattern.size()))
        sc.longest = &e;
    }
  }
  return sc;
}

const ServeMux::Entry* ServeMux::MatchEntry(std::string_view path) const {
  // An exact registration wins over every subtree.
  Scan sc = ScanFor(path);
  return sc.exact ? sc.exact : sc.longest;
}

std::string ServeMux::Match(std::string_view path) const {
  const Entry* e = MatchEntry(path);
  return e ? e->pattern : std::string();
}

ServeMux::ServeMux() : version_(NextVersion()) {}

const ServeMux::Entry* ServeMux::Route(const Request& r, std::string& redirect) const {
  // "*" names the server, not a resource.
  if (r.target == "*") return nullptr;
  const bool connect = r.method == "CONNECT";
  RouteMemo& memo = Memo();
  if (memo.version != version_ || memo.connect != connect || memo.path != r.path) {
    memo.version = 0;
    memo.redirect.clear();
    const Entry* e = Decide(r.path, connect, memo.redirect);
    memo.index = e ? static_cast<std::size_t>(e - entries_.data()) : entries_.size();
    memo.connect = connect;
    memo.path.assign(r.path);
    memo.version = version_;
  }
  redirect = memo.redirect;
  return memo.index < entries_.size() ? &entries_[memo.index] : nullptr;
}

const ServeMux::Entry* ServeMux::Decide(std::string_view path, bool connect,
                                        std::string& redirect) const {
  // CONNECT paths are taken as sent; only the subtree redirect applies.
  const std::string_view sent = path;
  std::string cleaned;
  if (!connect && !IsCleanDirPath(path)) {
    cleaned = CleanPath(path);
    path = cleaned;
  }
  Scan sc = ScanFor(path);
  // "/tree" goes to "/tree/" only when the subtree is registered and the
  // bare path is not.
  if (!sc.exact && !path.empty() && path.back() != '/' && sc.bare_subtree) {
    redirect = std::string(path) + "/";
    return nullptr;
  }
  if (path != sent) {
    redirect = std::string(path);
    return nullptr;
  }
  return sc.exact ? sc.exact : sc.longest;
}

bool ServeMux::RunsInline(const Request& r) const {
  std::string redirect;
  const Entry* e = Route(r, redirect);
  if (e == nullptr) return true;
  return e->when == Inline::kAlways || (e->when == Inline::kGet && r.method == "GET");
}

void ServeMux::ServeHTTP(ResponseWriter& w, const Request& r) const {
  if (r.target == "*") {
    if (r.version >= 11) w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  std::string redirect;
  const Entry* e = Route(r, redirect);
  if (!redirect.empty()) {
    std::string query = r.raw_query.empty() ? std::string() : "?" + r.raw_query;
    Redirect(w, r, EscapePath(redirect) + query, 301);
    return;
  }
  if (e == nullptr) {
    Error(w, "404 page not found", 404);
    return;
  }
  e->handler(w, r);
}

}  // namespace web
