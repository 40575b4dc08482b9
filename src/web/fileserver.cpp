#include "web/fileserver.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "web/mime.hpp"

namespace web {
namespace {

constexpr std::size_t kSniffLen = 512;

// Closes the descriptor when the request is done with it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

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

// ---- times -----------------------------------------------------------------

struct Time {
  std::int64_t sec = 0;   // since the Unix epoch
  std::int64_t nsec = 0;  // 0 <= nsec < 1e9
};

int Compare(Time a, Time b) {
  if (a.sec != b.sec) return a.sec < b.sec ? -1 : 1;
  if (a.nsec != b.nsec) return a.nsec < b.nsec ? -1 : 1;
  return 0;
}

Time Truncated(Time t) { return {t.sec, 0}; }

// The epoch counts as "no time": such files carry no Last-Modified.
bool IsZeroTime(Time t) { return t.sec == 0 && t.nsec == 0; }

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = FloorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

const char* const kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
const char* const kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void AppendPadded(std::string& out, std::int64_t v, int width) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out.push_back('-');
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out.push_back('0');
  out += digits;
}

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string FormatHttpDate(std::int64_t sec) {
  std::int64_t days = FloorDiv(sec, 86400);
  std::int64_t rem = sec - days * 86400;
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  std::int64_t wd = (days % 7 + 7 + 4) % 7;  // 1970-01-01 was a Thursday
  std::string out;
  out.reserve(29);
  out += kShortDays[wd];
  out += ", ";
  AppendPadded(out, d, 2);
  out.push_back(' ');
  out += kShortMonths[m - 1];
  out.push_back(' ');
  AppendPadded(out, y, 4);
  out.push_back(' ');
  AppendPadded(out, rem / 3600, 2);
  out.push_back(':');
  AppendPadded(out, rem / 60 % 60, 2);
  out.push_back(':');
  AppendPadded(out, rem % 60, 2);
  out += " GMT";
  return out;
}

bool IsDigit(std::string_view s, std::size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// One or two digits, exactly two when fixed.
bool GetNum(std::string_view& s, bool fixed, int& out) {
  if (!IsDigit(s, 0)) return false;
  if (!IsDigit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// Signed decimal, the whole text.
bool Atoi(std::string_view s, std::int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (v > (INT64_MAX - 9) / 10) return false;
    v = v * 10 + (c - '0');
  }
  out = neg ? -v : v;
  return true;
}

bool MatchFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x == y) continue;
    bool letter = (x | 0x20) >= 'a' && (x | 0x20) <= 'z';
    if (!letter || (x | 0x20) != (y | 0x20)) return false;
  }
  return true;
}

template <std::size_t N>
bool Lookup(std::string_view& s, const char* const (&tab)[N], int& idx) {
  for (std::size_t i = 0; i < N; ++i) {
    std::string_view v = tab[i];
    if (s.size() >= v.size() && MatchFold(s.substr(0, v.size()), v)) {
      idx = static_cast<int>(i);
      s.remove_prefix(v.size());
      return true;
    }
  }
  return false;
}

std::string_view CutSpace(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// A literal of the layout; a space in it matches a run of spaces.
bool Skip(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix.front() == ' ') {
      if (!value.empty() && value.front() != ' ') return false;
      prefix = CutSpace(prefix);
      value = CutSpace(value);
      continue;
    }
    if (value.empty() || value.front() != prefix.front()) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

std::size_t SignedOffsetLen(std::string_view v) {
  if (v.empty() || (v[0] != '-' && v[0] != '+')) return 0;
  std::size_t n = 1;
  std::int64_t x = 0;
  while (n < v.size() && v[n] >= '0' && v[n] <= '9') {
    if (x > INT64_MAX / 10) return 0;
    x = x * 10 + (v[n] - '0');
    ++n;
  }
  if (n == 1 || x > 12) return 0;
  return n;
}

// Length of a zone abbreviation at the start of v, 0 when there is none.
std::size_t TimeZoneLen(std::string_view v) {
  if (v.size() < 3) return 0;
  if (v.size() >= 4 && (v.substr(0, 4) == "ChST" || v.substr(0, 4) == "MeST")) return 4;
  if (v.substr(0, 3) == "GMT") return 3 + SignedOffsetLen(v.substr(3));
  if (v[0] == '+' || v[0] == '-') return SignedOffsetLen(v);
  std::size_t upper = 0;
  while (upper < 6 && upper < v.size() && v[upper] >= 'A' && v[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      return (v[3] == 'T' || v.substr(0, 4) == "WITA") ? 4 : 0;
    case 5:
      return v[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

int DaysIn(int month, std::int64_t year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

enum class Tok {
  Lit,
  WeekDay,
  LongWeekDay,
  ZeroDay,
  UnderDay,
  Month,
  LongYear,
  Year,
  Hour,
  Minute,
  Second,
  Zone
};
struct Chunk {
  Tok tok;
  std::string_view lit = {};
};

// The three date forms that HTTP allows, in the order they are tried.
const std::vector<Chunk> kLayouts[] = {
    // "Mon, 02 Jan 2006 15:04:05 GMT"
    {{Tok::WeekDay},
     {Tok::Lit, ", "},
     {Tok::ZeroDay},
     {Tok::Lit, " "},
     {Tok::Month},
     {Tok::Lit, " "},
     {Tok::LongYear},
     {Tok::Lit, " "},
     {Tok::Hour},
     {Tok::Lit, ":"},
     {Tok::Minute},
     {Tok::Lit, ":"},
     {Tok::Second},
     {Tok::Lit, " GMT"}},
    // "Monday, 02-Jan-06 15:04:05 MST"
    {{Tok::LongWeekDay},
     {Tok::Lit, ", "},
     {Tok::ZeroDay},
     {Tok::Lit, "-"},
     {Tok::Month},
     {Tok::Lit, "-"},
     {Tok::Year},
     {Tok::Lit, " "},
     {Tok::Hour},
     {Tok::Lit, ":"},
     {Tok::Minute},
     {Tok::Lit, ":"},
     {Tok::Second},
     {Tok::Lit, " "},
     {Tok::Zone}},
    // "Mon Jan _2 15:04:05 2006"
    {{Tok::WeekDay},
     {Tok::Lit, " "},
     {Tok::Month},
     {Tok::Lit, " "},
     {Tok::UnderDay},
     {Tok::Lit, " "},
     {Tok::Hour},
     {Tok::Lit, ":"},
     {Tok::Minute},
     {Tok::Lit, ":"},
     {Tok::Second},
     {Tok::Lit, " "},
     {Tok::LongYear}},
};

bool ParseLayout(std::string_view v, const std::vector<Chunk>& layout, Time& out) {
  std::int64_t year = 1;
  int month = 1, day = 1, hour = 0, min = 0, sec = 0, idx = 0;
  std::int64_t nsec = 0;
  for (const Chunk& c : layout) {
    switch (c.tok) {
      case Tok::Lit:
        if (!Skip(v, c.lit)) return false;
        break;
      case Tok::WeekDay:
        if (!Lookup(v, kShortDays, idx)) return false;
        break;
      case Tok::LongWeekDay:
        if (!Lookup(v, kLongDays, idx)) return false;
        break;
      case Tok::Month:
        if (!Lookup(v, kShortMonths, idx)) return false;
        month = idx + 1;
        break;
      case Tok::UnderDay:
        if (!v.empty() && v[0] == ' ') v.remove_prefix(1);
        if (!GetNum(v, false, day)) return false;
        break;
      case Tok::ZeroDay:
        if (!GetNum(v, true, day)) return false;
        break;
      case Tok::LongYear:
        if (v.size() < 4 || !IsDigit(v, 0) || !Atoi(v.substr(0, 4), year)) return false;
        v.remove_prefix(4);
        break;
      case Tok::Year:
        if (v.size() < 2 || !Atoi(v.substr(0, 2), year)) return false;
        v.remove_prefix(2);
        year += year >= 69 ? 1900 : 2000;
        break;
      case Tok::Hour:
        if (!GetNum(v, false, hour) || hour >= 24) return false;
        break;
      case Tok::Minute:
        if (!GetNum(v, true, min) || min >= 60) return false;
        break;
      case Tok::Second: {
        if (!GetNum(v, true, sec) || sec >= 60) return false;
        // A fraction of a second is accepted although the layout has none.
        if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && IsDigit(v, 1)) {
          std::size_t n = 2;
          while (IsDigit(v, n)) ++n;
          std::size_t used = std::min<std::size_t>(n, 10);
          std::int64_t frac = 0;
          if (!Atoi(v.substr(1, used - 1), frac) || frac < 0) return false;
          for (std::size_t k = used; k < 10; ++k) frac *= 10;
          nsec = frac;
          v.remove_prefix(n);
        }
        break;
      }
      case Tok::Zone: {
        // Zone names carry no known offset: the time reads as UTC.
        if (v.size() >= 3 && v.substr(0, 3) == "UTC") {
          v.remove_prefix(3);
          break;
        }
        std::size_t n = TimeZoneLen(v);
        if (n == 0) return false;
        v.remove_prefix(n);
        break;
      }
    }
  }
  if (!v.empty()) return false;
  if (day < 1 || day > DaysIn(month, year)) return false;
  out.sec = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
            hour * 3600 + min * 60 + sec;
  out.nsec = nsec;
  return true;
}

bool ParseHttpTime(std::string_view v, Time& out) {
  for (const auto& layout : kLayouts) {
    if (ParseLayout(v, layout, out)) return true;
  }
  return false;
}

// ---- conditional requests --------------------------------------------------

enum class Cond { None, True, False };

bool IsHeaderSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimHeader(std::string_view s) {
  while (!s.empty() && IsHeaderSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsHeaderSpace(s.back())) s.remove_suffix(1);
  return s;
}

// An entity tag at the start of s ("x" or W/"x"), and what follows it.
std::string_view ScanETag(std::string_view s, std::string_view& remain) {
  s = TrimHeader(s);
  remain = {};
  std::size_t start = HasPrefix(s, "W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') {
      remain = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    return {};
  }
  return {};
}

bool StrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a[0] == '"';
}

bool WeakMatch(std::string_view a, std::string_view b) {
  if (HasPrefix(a, "W/")) a.remove_prefix(2);
  if (HasPrefix(b, "W/")) b.remove_prefix(2);
  return a == b;
}

Cond CheckIfMatch(const ResponseWriter& w, const Request& r) {
  std::string im_s = r.headers.Get("If-Match");
  std::string_view im = im_s;
  if (im.empty()) return Cond::None;
  std::string etag = w.HeaderView().Get("Etag");
  for (;;) {
    im = TrimHeader(im);
    if (im.empty()) break;
    if (im[0] == ',') {
      im.remove_prefix(1);
      continue;
    }
    if (im[0] == '*') return Cond::True;
    std::string_view remain;
    std::string_view tag = ScanETag(im, remain);
    if (tag.empty()) break;
    if (StrongMatch(tag, etag)) return Cond::True;
    im = remain;
  }
  return Cond::False;
}

Cond CheckIfUnmodifiedSince(const Request& r, Time mod) {
  std::string ius = r.headers.Get("If-Unmodified-Since");
  if (ius.empty() || IsZeroTime(mod)) return Cond::None;
  Time t;
  if (!ParseHttpTime(ius, t)) return Cond::None;
  return Compare(Truncated(mod), t) <= 0 ? Cond::True : Cond::False;
}

Cond CheckIfNoneMatch(const ResponseWriter& w, const Request& r) {
  std::string inm_s = r.headers.Get("If-None-Match");
  std::string_view buf = inm_s;
  if (buf.empty()) return Cond::None;
  std::string etag = w.HeaderView().Get("Etag");
  for (;;) {
    buf = TrimHeader(buf);
    if (buf.empty()) break;
    if (buf[0] == ',') {
      buf.remove_prefix(1);
      continue;
    }
    if (buf[0] == '*') return Cond::False;
    std::string_view remain;
    std::string_view tag = ScanETag(buf, remain);
    if (tag.empty()) break;
    if (WeakMatch(tag, etag)) return Cond::False;
    buf = remain;
  }
  return Cond::True;
}

Cond CheckIfModifiedSince(const Request& r, Time mod) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  std::string ims = r.headers.Get("If-Modified-Since");
  if (ims.empty() || IsZeroTime(mod)) return Cond::None;
  Time t;
  if (!ParseHttpTime(ims, t)) return Cond::None;
  return Compare(Truncated(mod), t) <= 0 ? Cond::False : Cond::True;
}

Cond CheckIfRange(const ResponseWriter& w, const Request& r, Time mod) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  std::string ir = r.headers.Get("If-Range");
  if (ir.empty()) return Cond::None;
  std::string_view remain;
  std::string_view tag = ScanETag(ir, remain);
  if (!tag.empty()) return StrongMatch(tag, w.HeaderView().Get("Etag")) ? Cond::True : Cond::False;
  Time t;
  if (!ParseHttpTime(ir, t)) return Cond::False;
  return t.sec == mod.sec ? Cond::True : Cond::False;
}

void SetLastModified(ResponseWriter& w, Time mod) {
  if (!IsZeroTime(mod)) w.Header().Set("Last-Modified", FormatHttpDate(mod.sec));
}

void WriteNotModified(ResponseWriter& w) {
  Headers& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// Runs the preconditions in the order RFC 7232 section 6 gives them. True
// when the reply is already complete; range is the Range header still in
// force.
bool CheckPreconditions(ResponseWriter& w, const Request& r, Time mod, std::string& range) {
  Cond ch = CheckIfMatch(w, r);
  if (ch == Cond::None) ch = CheckIfUnmodifiedSince(r, mod);
  if (ch == Cond::False) {
    w.WriteHeader(412);
    return true;
  }
  switch (CheckIfNoneMatch(w, r)) {
    case Cond::False:
      if (r.method == "GET" || r.method == "HEAD") {
        WriteNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case Cond::None:
      if (CheckIfModifiedSince(r, mod) == Cond::False) {
        WriteNotModified(w);
        return true;
      }
      break;
    case Cond::True:
      break;
  }
  range = r.headers.Get("Range");
  if (!range.empty() && CheckIfRange(w, r, mod) == Cond::False) range.clear();
  return false;
}

// ---- ranges ----------------------------------------------------------------

struct Range {
  std::int64_t start;
  std::int64_t length;
  std::string ContentRange(std::int64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

enum class RangeErr { None, Invalid, NoOverlap };

// strconv.ParseInt(s, 10, 64)
bool ParseInt64(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return false;
  }
  std::uint64_t v = 0;
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

RangeErr ParseRange(std::string_view s, std::int64_t size, std::vector<Range>& out) {
  out.clear();
  if (s.empty()) return RangeErr::None;
  if (!HasPrefix(s, "bytes=")) return RangeErr::Invalid;
  s.remove_prefix(6);
  bool no_overlap = false;
  for (;;) {
    std::size_t comma = s.find(',');
    std::string_view ra = TrimHeader(s.substr(0, comma));
    if (!ra.empty()) {
      std::size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeErr::Invalid;
      std::string_view start = TrimHeader(ra.substr(0, dash)),
                       end = TrimHeader(ra.substr(dash + 1));
      Range r{};
      bool keep = true;
      if (start.empty()) {
        // "-N": the last N bytes.
        std::int64_t i;
        if (end.empty() || end[0] == '-') return RangeErr::Invalid;
        if (!ParseInt64(end, i) || i < 0) return RangeErr::Invalid;
        if (i > size) i = size;
        r.start = size - i;
        r.length = size - r.start;
      } else {
        std::int64_t i;
        if (!ParseInt64(start, i) || i < 0) return RangeErr::Invalid;
        if (i >= size) {
          no_overlap = true;
          keep = false;
        } else {
          r.start = i;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            std::int64_t e;
            if (!ParseInt64(end, e) || r.start > e) return RangeErr::Invalid;
            if (e >= size) e = size - 1;
            r.length = e - r.start + 1;
          }
        }
      }
      if (keep) out.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (no_overlap && out.empty()) return RangeErr::NoOverlap;
  return RangeErr::None;
}

// ---- files -----------------------------------------------------------------

// Open failures beside errno values: a name holding NUL, and a file whose
// real path lies outside the root.
constexpr int kBadName = -1;
constexpr int kOutsideRoot = -2;

std::pair<std::string_view, int> HttpError(int err) {
  if (err == ENOENT || err == kOutsideRoot) return {"404 page not found", 404};
  if (err == EACCES || err == EPERM) return {"403 Forbidden", 403};
  return {"500 Internal Server Error", 500};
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

std::string ReadLinkFd(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string RealPath(const std::string& p) {
  char buf[PATH_MAX + 1];
  if (::realpath(p.c_str(), buf) == nullptr) return {};
  return buf;
}

bool Within(const std::string& real, const std::string& real_root) {
  if (real.empty() || real_root.empty()) return false;
  if (real_root == "/") return real.front() == '/';
  return real == real_root || (HasPrefix(real, real_root) && real[real_root.size()] == '/');
}

// The root of one request; the descriptor and real path are made only
// when a link has to be checked.
struct Root {
  const std::string& path;
  Fd fd;
  std::string real;
};

// Whether the opened file really lies under the root, symlinks followed.
bool InsideRoot(Root& root, int fd, const std::string& rel) {
  std::string real = ReadLinkFd(fd);
  if (root.real.empty()) {
    root.real = ReadLinkFd(root.fd.get());
    if (root.real.empty()) root.real = RealPath(root.path);
  }
  if (real.empty() || real.front() != '/') real = RealPath(root.path + "/" + rel);
  return Within(real, root.real);
}

struct Opened {
  Fd fd;
  struct stat st {};
  int err = 0;  // errno of the failure, kBadName or kOutsideRoot
};

// Maps a failed open the way the standard file system does: a component
// that is a file makes the name "not found"; other odd failures stay what
// they were.
int MapOpenError(int err, int rootfd, const std::string& rel) {
  if (err == ENOENT || err == EACCES || err == EPERM) return err;
  std::size_t i = 0;
  while (i < rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    if (j > i) {
      struct stat st;
      if (::fstatat(rootfd, rel.substr(0, j).c_str(), &st, 0) != 0) return err;
      if (!S_ISDIR(st.st_mode)) return ENOENT;
    }
    i = j + 1;
  }
  return err;
}

constexpr int kOpenFlags =
    O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;  // a pipe cannot hold the worker

// Opens path only if no component of it is a symbolic link; a file reached
// that way from the root lies under it. -1 with errno otherwise (ENOSYS on
// kernels without openat2).
int OpenNoSymlinks(const std::string& path) {
  struct open_how how {};
  how.flags = kOpenFlags;
  how.resolve = RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

// Opens name (clean, rooted) under the root.
Opened OpenUnder(Root& root, const std::string& name) {
  Opened o;
  if (name.find('\0') != std::string::npos) {
    o.err = kBadName;
    return o;
  }
  std::string rel = name.size() > 1 ? name.substr(1) : ".";
  int fd = OpenNoSymlinks((root.path.empty() ? std::string(".") : root.path) + "/" + rel);
  if (fd < 0 && errno == ENOENT) {
    o.err = ENOENT;
    return o;
  }
  if (fd < 0) {
    // A link on the way (or another failure): open it the ordinary way and
    // then check where the file really is.
    if (root.fd.get() < 0) {
      int rfd =
          ::open(root.path.empty() ? "." : root.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (rfd < 0) {
        o.err = errno == ENOTDIR ? ENOENT : errno;
        return o;
      }
      root.fd = Fd(rfd);
    }
    fd = ::openat(root.fd.get(), rel.c_str(), kOpenFlags);
    if (fd < 0) {
      o.err = MapOpenError(errno, root.fd.get(), rel);
      return o;
    }
    if (!InsideRoot(root, fd, rel)) {
      ::close(fd);
      o.err = kOutsideRoot;
      return o;
    }
  }
  o.fd = Fd(fd);
  if (::fstat(fd, &o.st) != 0) {
    o.err = errno;
    o.fd.Reset();
  }
  return o;
}

Time ModTime(const struct stat& st) { return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec}; }

// ---- listings --------------------------------------------------------------

void AppendHtmlEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
}

// A relative URL holding the name as its path.
std::string NameUrl(std::string_view name) {
  if (name == "*") return "*";
  std::string esc = EscapePath(name);
  // A colon in the first segment would read as a scheme.
  std::string_view first = std::string_view(esc).substr(0, esc.find('/'));
  if (first.find(':') != std::string_view::npos) esc.insert(0, "./");
  return esc;
}

void DirList(ResponseWriter& w, Fd fd) {
  struct Entry {
    std::string name;
    bool dir;
  };
  std::vector<Entry> entries;
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) {
    Error(w, "Error reading directory", 500);
    return;
  }
  fd.release();
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        Error(w, "Error reading directory", 500);
        return;
      }
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone meanwhile
        Error(w, "Error reading directory", 500);
        return;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(n), is_dir});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });

  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string out =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (auto& e : entries) {
    if (e.dir) e.name.push_back('/');
    out += "<a href=\"";
    out += NameUrl(e.name);
    out += "\">";
    AppendHtmlEscaped(out, e.name);
    out += "</a>\n";
  }
  out += "</pre>\n";
  w.Write(out);
}

// ---- content ---------------------------------------------------------------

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
      // Clients that put a Range on every request still get an empty file.
      if (size == 0) {
        ranges.clear();
        break;
      }
      w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
      ServeError(w, "invalid range: failed to overlap", 416);
      return;
    case RangeErr::Invalid:
      ServeError(w, "invalid range", 416);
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
  const std::size_t base = body.size();

  // The first bytes decide the type, unless the whole file is read anyway.
  if (sniff && (head || !ranges.empty())) {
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
      body.resize(base + static_cast<std::size_t>(send_size));
      ok = ReadFull(fd, body.data() + base, static_cast<std::size_t>(send_size), ranges[0].start);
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
      body.resize(base + static_cast<std::size_t>(send_size));
      char* p = body.data() + base;
      for (std::size_t i = 0; i < ranges.size() && ok; ++i) {
        std::memcpy(p, heads[i].data(), heads[i].size());
        p += heads[i].size();
        ok = ReadFull(fd, p, static_cast<std::size_t>(ranges[i].length), ranges[i].start);
        p += ranges[i].length;
      }
      std::memcpy(p, tail.data(), tail.size());
    }
  } else if (!head) {
    body.resize(base + static_cast<std::size_t>(size));
    ok = ReadFull(fd, body.data() + base, static_cast<std::size_t>(size), 0);
    if (ok && sniff) {
      ctype = DetectContentType(std::string_view(body).substr(base, kSniffLen));
    }
  }
  if (!ok) {
    // The file changed under us; what was read is not the file.
    body.resize(base);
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
    std::string_view base = BaseName(url);
    if (base == "/" || base == ".") {
      ServeError(w, "http: attempting to traverse a non-directory", 500);
      return;
    }
    LocalRedirect(w, r, "../" + std::string(base));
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
  ServeContent(w, r, served_name, ModTime(f.st), static_cast<std::int64_t>(f.st.st_size),
               f.fd.get());
}

}  // namespace

Handler FileServer(std::string root) {
  return [root = std::move(root)](ResponseWriter& w, const Request& r) {
    std::string url = r.path;
    if (url.empty() || url.front() != '/') url = '/' + url;
    Root rt{root, Fd(), {}};  // per request: nothing stays open
    ServeFile(w, r, rt, url);
  };
}

Handler StripPrefix(std::string prefix, Handler h) {
  if (prefix.empty()) return h;
  return [prefix = std::move(prefix), h = std::move(h)](ResponseWriter& w, const Request& r) {
    if (!HasPrefix(r.path, prefix) || (!r.raw_path.empty() && !HasPrefix(r.raw_path, prefix))) {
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

}  // namespace web
