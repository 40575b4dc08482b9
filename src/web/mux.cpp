#include "web/mux.hpp"

#include <utility>

namespace web {

namespace {

// Rooted, and no segment empty (but a last one, after a trailing slash), "."
// or "..": the cleaning would give the path back as it is.
bool AlreadyClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  for (std::size_t i = 1; i < p.size();) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  // Nearly every request's path: one scan instead of the rebuild.
  if (AlreadyClean(p)) return std::string(p);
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

const ServeMux::Entry* ServeMux::Route(const Request& r, std::string& redirect) const {
  // "*" names the server, not a resource.
  if (r.target == "*") return nullptr;
  // CONNECT paths are taken as sent; only the subtree redirect applies.
  // Every request asks twice (RunsInline, then ServeHTTP): a clean path is
  // looked at in place.
  std::string cleaned;
  std::string_view path = r.path;
  if (r.method != "CONNECT" && !AlreadyClean(path)) {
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
  if (path != r.path) {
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
