#include "web/fileserver.hpp"

#include <fcntl.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_date.hpp"
#include "base/text.hpp"
#include "web/file_conditions.hpp"
#include "web/file_listing.hpp"
#include "web/file_open.hpp"
#include "web/file_ranges.hpp"
#include "web/mime.hpp"

namespace web {
namespace {

using base::HasPrefix;
using base::HasSuffix;
using namespace files;

constexpr std::size_t kSniffLen = 512;
// From this size on a whole file is sent from its descriptor.
constexpr std::int64_t kSendFromFile = 64 << 10;

// path.Base
std::string_view BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (auto i = p.rfind('/'); i != std::string_view::npos) p = p.substr(i + 1);
  if (p.empty()) return "/";
  return p;
}

// filepath.Ext
std::string_view Extension(std::string_view name) {
  for (std::size_t i = name.size(); i-- > 0 && name[i] != '/';) {
    if (name[i] == '.') return name.substr(i);
  }
  return {};
}

// Errors of the file routines clear the headers meant for the content.
void ServeError(ResponseWriter& w, std::string_view text, int status) {
  Headers& h = w.Header();
  h.Del("Cache-Control");
  h.Del("Content-Encoding");
  h.Del("Etag");
  h.Del("Last-Modified");
  Error(w, text, status);
}

void LocalRedirect(ResponseWriter& w, const Request& r, std::string target) {
  if (!r.raw_query.empty()) {
    target += '?';
    target += r.raw_query;
  }
  w.Header().Set("Location", target);
  w.WriteHeader(301);
}

// Reads exactly n bytes at off; false on an error or an early end.
bool ReadFull(int fd, char* dst, std::size_t n, std::int64_t off) {
  while (n > 0) {
    ssize_t got = ::pread(fd, dst, n, static_cast<off_t>(off));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    dst += got;
    n -= static_cast<std::size_t>(got);
    off += got;
  }
  return true;
}

std::string RandomBoundary() {
  unsigned char raw[30];
  std::size_t have = 0;
  while (have < sizeof raw) {
    ssize_t n = ::getrandom(raw + have, sizeof raw - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have < sizeof raw) {
    std::random_device rd;
    for (std::size_t i = have; i < sizeof raw; ++i) raw[i] = static_cast<unsigned char>(rd());
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(60);
  for (unsigned char c : raw) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, Time mod,
                  std::int64_t size, int fd) {
  SetLastModified(w, mod);
  std::string range_header;
  if (CheckPreconditions(w, r, mod, range_header)) return;

  std::vector<Range> ranges;
  switch (ParseRange(range_header, size, ranges)) {
    case RangeErr::None:
      break;
    case RangeErr::NoOverlap:
      // An empty file has no byte to give either: 416, as the standard server.
      w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
      Error(w, "invalid range: failed to overlap", 416);
      return;
    case RangeErr::Invalid:
      // The file is there, so its Last-Modified stays on the refusal.
      Error(w, "invalid range", 416);
      return;
  }
  std::int64_t sum = 0;
  for (const auto& ra : ranges) sum += ra.length;
  // More bytes than the file holds: a confused client or an attack.
  if (sum > size) ranges.clear();

  const bool head = r.method == "HEAD";
  const bool have_type = w.HeaderView().Has("Content-Type");
  std::string ctype =
      have_type ? w.HeaderView().Get("Content-Type") : TypeByExtension(Extension(name));
  const bool sniff = !have_type && ctype.empty();
  std::string& body = w.MutableBody();
  const std::size_t start = body.size();

  // A large file whole goes from the file to the socket, uncopied.
  const bool from_file = !head && ranges.empty() && size >= kSendFromFile;
  // The first bytes decide the type, unless the whole file is read anyway.
  if (sniff && (head || !ranges.empty() || from_file)) {
    char buf[kSniffLen];
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(size, kSniffLen));
    std::size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(fd, buf + got, want - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ctype = DetectContentType(std::string_view(buf, got));
  }

  int code = 200;
  std::int64_t send_size = size;
  std::string content_range, multipart_type;
  bool ok = true;
  if (ranges.size() == 1) {
    code = 206;
    send_size = ranges[0].length;
    content_range = ranges[0].ContentRange(size);
    if (!head) {
      body.resize(start + static_cast<std::size_t>(send_size));
      ok = ReadFull(fd, body.data() + start, static_cast<std::size_t>(send_size), ranges[0].start);
    }
  } else if (ranges.size() > 1) {
    code = 206;
    std::string boundary = RandomBoundary();
    multipart_type = "multipart/byteranges; boundary=" + boundary;
    std::vector<std::string> heads;
    heads.reserve(ranges.size());
    send_size = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      std::string h = (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
      h += "Content-Range: " + ranges[i].ContentRange(size) + "\r\n";
      h += "Content-Type: " + ctype + "\r\n\r\n";
      send_size += static_cast<std::int64_t>(h.size()) + ranges[i].length;
      heads.push_back(std::move(h));
    }
    std::string tail = "\r\n--" + boundary + "--\r\n";
    send_size += static_cast<std::int64_t>(tail.size());
    if (!head) {
      body.resize(start + static_cast<std::size_t>(send_size));
      char* p = body.data() + start;
      for (std::size_t i = 0; i < ranges.size() && ok; ++i) {
        std::memcpy(p, heads[i].data(), heads[i].size());
        p += heads[i].size();
        ok = ReadFull(fd, p, static_cast<std::size_t>(ranges[i].length), ranges[i].start);
        p += ranges[i].length;
      }
      std::memcpy(p, tail.data(), tail.size());
    }
  } else if (from_file) {
    // The writer's own descriptor: the thread's kept one may close before
    // the reply has gone.
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    ok = own >= 0 && w.WriteFile(own, 0, size);
  } else if (!head) {
    // Read through a scratch buffer of this thread, not into the body grown
    // first: growing a string zero-fills it, which costs more than the copy.
    thread_local std::unique_ptr<char[]> scratch(new char[kSendFromFile]);
    const auto n = static_cast<std::size_t>(size);  // below kSendFromFile here
    ok = ReadFull(fd, scratch.get(), n, 0);
    if (ok) body.append(scratch.get(), n);
    if (ok && sniff) {
      ctype = DetectContentType(std::string_view(body).substr(start, kSniffLen));
    }
  }
  if (!ok) {
    // The file changed under us; what was read is not the file.
    body.resize(start);
    ServeError(w, "500 Internal Server Error", 500);
    return;
  }

  Headers& h = w.Header();
  if (!have_type) h.Set("Content-Type", ctype);
  if (!multipart_type.empty()) h.Set("Content-Type", multipart_type);
  if (!content_range.empty()) h.Set("Content-Range", content_range);
  h.Set("Accept-Ranges", "bytes");
  if (!ranges.empty() || h.Get("Content-Encoding").empty()) {
    h.Set("Content-Length", std::to_string(send_size));
  }
  w.WriteHeader(code);
}

void ServeFile(ResponseWriter& w, const Request& r, Root& root, const std::string& url) {
  static constexpr std::string_view kIndexPage = "/index.html";
  // The directory itself is the canonical name of its index page; the
  // redirect stays relative so that it works behind a stripped prefix.
  if (HasSuffix(url, kIndexPage)) {
    LocalRedirect(w, r, "./");
    return;
  }
  std::string name = PathClean(url);
  Opened f = OpenUnder(root, name);
  if (f.err != 0) {
    auto [text, status] = HttpError(f.err);
    ServeError(w, text, status);
    return;
  }

  bool is_dir = S_ISDIR(f.st.st_mode);
  if (is_dir) {
    if (url.back() != '/') {
      LocalRedirect(w, r, std::string(BaseName(url)) + "/");
      return;
    }
  } else if (url.back() == '/') {
    std::string_view leaf = BaseName(url);
    if (leaf == "/" || leaf == ".") {
      ServeError(w, "http: attempting to traverse a non-directory", 500);
      return;
    }
    LocalRedirect(w, r, "../" + std::string(leaf));
    return;
  }

  std::string served_name(BaseName(name));
  if (is_dir) {
    std::string index = (name == "/" ? "" : name) + std::string(kIndexPage);
    Opened ff = OpenUnder(root, index);
    if (ff.err == 0) {
      f = std::move(ff);
      is_dir = S_ISDIR(f.st.st_mode);
      served_name = "index.html";
    } else if (ff.err == kOutsideRoot) {
      ServeError(w, "404 page not found", 404);
      return;
    }
  }

  if (is_dir) {
    if (CheckIfModifiedSince(r, ModTime(f.st)) == Cond::False) {
      WriteNotModified(w);
      return;
    }
    SetLastModified(w, ModTime(f.st));
    DirList(w, std::move(f.fd));
    return;
  }
  ServeContent(w, r, served_name, ModTime(f.st), static_cast<std::int64_t>(f.st.st_size), f.Get());
}

void ServeRootAt(ResponseWriter& w, const Request& r, const std::string& root,
                 std::string_view path) {
  std::string url;
  url.reserve(path.size() + 1);
  if (path.empty() || path.front() != '/') url.push_back('/');
  url.append(path);
  Root rt{root, Fd(), {}};  // per request: nothing stays open
  ServeFile(w, r, rt, url);
}

bool HasPrefixes(const Request& r, const std::string& prefix) {
  return HasPrefix(r.path, prefix) && (r.raw_path.empty() || HasPrefix(r.raw_path, prefix));
}

}  // namespace

Handler FileServer(std::string root) {
  return [root = std::move(root)](ResponseWriter& w, const Request& r) {
    ServeRootAt(w, r, root, r.path);
  };
}

Handler StripPrefix(std::string prefix, Handler h) {
  if (prefix.empty()) return h;
  return [prefix = std::move(prefix), h = std::move(h)](ResponseWriter& w, const Request& r) {
    if (!HasPrefixes(r, prefix)) {
      Error(w, "404 page not found", 404);
      return;
    }
    // The inner handler sees the shortened paths on a copy of the request.
    Request inner = r;
    inner.path = r.path.substr(prefix.size());
    if (!r.raw_path.empty()) inner.raw_path = r.raw_path.substr(prefix.size());
    h(w, inner);
  };
}

Handler FileServerAt(std::string prefix, std::string root) {
  if (prefix.empty()) return FileServer(std::move(root));
  // The file server reads no path of the request but the one it is given,
  // so the request is not copied to shorten it.
  return [prefix = std::move(prefix), root = std::move(root)](ResponseWriter& w, const Request& r) {
    if (!HasPrefixes(r, prefix)) {
      Error(w, "404 page not found", 404);
      return;
    }
    ServeRootAt(w, r, root, std::string_view(r.path).substr(prefix.size()));
  };
}

}  // namespace web
