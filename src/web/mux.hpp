#pragma once
// Route table: patterns ending in "/" take their subtree, others only their
// exact path; the longest match wins; byte-exact comparison.
#include <string>
#include <string_view>
#include <vector>

#include "web/http.hpp"

namespace web {

// path.Clean semantics, keeping a trailing slash; "" becomes "/".
std::string CleanPath(std::string_view p);

class ServeMux {
 public:
  void Handle(std::string pattern, Handler handler);
  // Dispatches: unclean paths and subtree roots without their slash are
  // redirected (301, query kept; CONNECT exempt); unmatched paths go to
  // the "/" pattern, or get a 404.
  void ServeHTTP(ResponseWriter& w, const Request& r) const;
  // The handler's pattern for a path, "" when nothing matches.
  std::string Match(std::string_view path) const;

 private:
  struct Entry {
    std::string pattern;
    Handler handler;
  };
  std::vector<Entry> entries_;
};

}  // namespace web
