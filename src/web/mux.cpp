#include "web/mux.hpp"

#include <utility>

namespace web {

std::string CleanPath(std::string_view p) {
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

void ServeMux::Handle(std::string pattern, Handler handler) {
  // Nothing sensible can be routed to an empty pattern or a missing handler.
  if (pattern.empty() || !handler) return;
  for (auto& e : entries_) {
    if (e.pattern == pattern) {
      e.handler = std::move(handler);
      return;
    }
  }
  entries_.push_back({std::move(pattern), std::move(handler)});
}

std::string ServeMux::Match(std::string_view path) const {
  // An exact registration wins over every subtree.
  for (const auto& e : entries_) {
    if (e.pattern == path) return e.pattern;
  }
  // Otherwise the longest subtree pattern that prefixes the path.
  const std::string* best = nullptr;
  for (const auto& e : entries_) {
    if (e.pattern.back() != '/' || path.substr(0, e.pattern.size()) != e.pattern) continue;
    if (best == nullptr || e.pattern.size() > best->size()) best = &e.pattern;
  }
  return best ? *best : std::string();
}

void ServeMux::ServeHTTP(ResponseWriter& w, const Request& r) const {
  // "*" names the server, not a resource.
  if (r.target == "*") {
    if (r.version >= 11) w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  auto find = [this](std::string_view pattern) -> const Entry* {
    for (const auto& e : entries_) {
      if (e.pattern == pattern) return &e;
    }
    return nullptr;
  };
  // "/tree" goes to "/tree/" only when the subtree is registered and the
  // bare path is not.
  auto to_subtree = [&](const std::string& p) {
    return !p.empty() && p.back() != '/' && !find(p) && find(p + "/");
  };
  std::string query = r.raw_query.empty() ? std::string() : "?" + r.raw_query;
  // CONNECT paths are taken as sent; only the subtree redirect applies.
  bool connect = r.method == "CONNECT";
  std::string path = connect ? r.path : CleanPath(r.path);
  if (to_subtree(path)) {
    Redirect(w, r, EscapePath(path + "/") + query, 301);
    return;
  }
  if (path != r.path) {
    Redirect(w, r, EscapePath(path) + query, 301);
    return;
  }
  const Entry* e = find(Match(r.path));
  if (e == nullptr) {
    Error(w, "404 page not found", 404);
    return;
  }
  e->handler(w, r);
}

}  // namespace web
