#pragma once
// Route table: patterns ending in "/" take their subtree, others only their
// exact path; the longest match wins; byte-exact comparison.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.hpp"

namespace web {

// path.Clean semantics, keeping a trailing slash; "" becomes "/".
std::string CleanPath(std::string_view p);

// Which requests of a route may run on the connection's I/O thread (see
// ServerOptions::run_inline): those whose handler waits on no network.
enum class Inline {
  kNever,   // every request goes to a worker
  kGet,     // the exact method "GET" runs inline (a page; its operation does not)
  kAlways,  // every request runs inline (static files, pages without operations)
};

class ServeMux {
 public:
  ServeMux();
  void Handle(std::string pattern, Handler handler, Inline when = Inline::kNever);
  // Dispatches: unclean paths and subtree roots without their slash are
  // redirected (301, query kept; CONNECT exempt); unmatched paths go to
  // the "/" pattern, or get a 404.
  void ServeHTTP(ResponseWriter& w, const Request& r) const;
  // The handler's pattern for a path, "" when nothing matches.
  std::string Match(std::string_view path) const;
  // Whether ServeHTTP answers r without a wait: the route's mark, or the
  // mux's own answer (a redirect, 400 or 404).
  bool RunsInline(const Request& r) const;

 private:
  struct Entry {
    std::string pattern;
    Handler handler;
    Inline when = Inline::kNever;
  };
  struct Scan {
    const Entry* exact = nullptr;    // the pattern equal to the path
    const Entry* longest = nullptr;  // the longest subtree prefixing it
    bool bare_subtree = false;       // path + "/" is a registered subtree
  };
  Scan ScanFor(std::string_view path) const;
  const Entry* MatchEntry(std::string_view path) const;
  // The entry that serves r, or nullptr when the mux answers r itself
  // (with redirect set when that answer is a redirect).
  const Entry* Route(const Request& r, std::string& redirect) const;
  // Route's decision for a path, made anew.
  const Entry* Decide(std::string_view path, bool connect, std::string& redirect) const;
  std::vector<Entry> entries_;
  std::uint64_t version_;  // new with every change of the table
};

}  // namespace web
