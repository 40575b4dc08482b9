/*
 * Decides from a request's conditional headers and the reply's own Etag and date whether a file
 * goes out whole, in part or not at all. CheckPreconditions runs the checks, each giving None when
 * its header is absent, and either finishes the reply with 304 or 412 or hands back the Range to
 * serve. The Etag is read from the response headers, so the caller has to set it beforehand.
 */
#include "web/file_conditions.hpp"

#include <array>
#include <cstdint>

#include "base/text.hpp"

namespace web::files {
namespace {

using base::HasPrefix;

int Compare(Time a, Time b) {
  if (a.sec != b.sec) return a.sec < b.sec ? -1 : 1;
  if (a.nsec != b.nsec) return a.nsec < b.nsec ? -1 : 1;
  return 0;
}

// Dates in headers have whole seconds.
Time Truncated(Time t) { return {t.sec, 0}; }

// An entity tag at the start of s ("x" or W/"x"), and what follows it.
std::string_view ScanETag(std::string_view s, std::string_view& remain) {
  // Both results are views into s, so the header string must outlive them. From "a", W/"b" the tag
  // is "a" with its quotes and remain is , W/"b"; a malformed tag leaves both empty.
  s = base::TrimHeaderSpace(s);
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

// A weak tag starts with W, so the leading-quote test rejects it even when both texts are equal;
// an absent Etag is empty and matches nothing.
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
  // A malformed tag ends the scan, and without an earlier match the result is False, which becomes
  // a 412. A * passes even when the reply has no Etag.
  for (;;) {
    im = base::TrimHeaderSpace(im);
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
  if (!base::ParseHttpDate(ius, t)) return Cond::None;
  // A file changed at 100.7 s is announced as 100, so the fraction is cut before comparing;
  // otherwise a client sending back the very date it was given would fail.
  return Compare(Truncated(mod), t) <= 0 ? Cond::True : Cond::False;
}

Cond CheckIfNoneMatch(const ResponseWriter& w, const Request& r) {
  std::string inm_s = r.headers.Get("If-None-Match");
  std::string_view buf = inm_s;
  if (buf.empty()) return Cond::None;
  std::string etag = w.HeaderView().Get("Etag");
  for (;;) {
    buf = base::TrimHeaderSpace(buf);
    if (buf.empty()) break;
    if (buf[0] == ',') {
      buf.remove_prefix(1);
      continue;
    }
    if (buf[0] == '*') return Cond::False;
    std::string_view remain;
    std::string_view tag = ScanETag(buf, remain);
    if (tag.empty()) break;
    // False here means the client already holds this version; weak comparison is enough, as no
    // byte ranges are joined.
    if (WeakMatch(tag, etag)) return Cond::False;
    buf = remain;
  }
  return Cond::True;
}

}  // namespace

Cond CheckIfModifiedSince(const Request& r, Time mod) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  std::string ims = r.headers.Get("If-Modified-Since");
  if (ims.empty() || IsZeroTime(mod)) return Cond::None;
  Time t;
  if (!base::ParseHttpDate(ims, t)) return Cond::None;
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
  if (!base::ParseHttpDate(ir, t)) return Cond::False;
  // The seconds must be equal, not merely no later: a part may be joined only to the same version.
  // False makes the caller drop the range and send the whole file.
  return t.sec == mod.sec ? Cond::True : Cond::False;
}

void SetLastModified(ResponseWriter& w, Time mod) {
  if (IsZeroTime(mod)) return;
  // The same few files are served again and again: their dates, formatted
  // once on this thread.
  struct Slot {
    std::int64_t sec = 0;
    std::string text;
  };
  thread_local std::array<Slot, 4> slots;
  thread_local std::size_t next = 0;
  for (const Slot& s : slots) {
    // Empty text marks an unused slot; its sec of 0 would otherwise match a time within the
    // epoch's first second.
    if (!s.text.empty() && s.sec == mod.sec) return w.Header().Set("Last-Modified", s.text);
  }
  Slot& s = slots[next++ % slots.size()];
  s.sec = mod.sec;
  s.text = base::FormatHttpDate(mod.sec);
  w.Header().Set("Last-Modified", s.text);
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
      // Reached only without If-None-Match: a tag that did not match overrides the date, so a file
      // changed twice within one second is still sent.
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

}  // namespace web::files
