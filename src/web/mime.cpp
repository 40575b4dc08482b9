/*
 * Names a media type in two independent ways: from a file extension, through a table, or from the
 * opening bytes of the content, through signature tests. The table starts with built-in entries,
 * and the system's databases are then loaded over them. Both loaders pass their entries through
 * one setter, which checks the type, adds a charset to text types and writes the exact and
 * lower-case maps together, so a lookup can fall back from one to the other. The sniffing shares
 * no state with the table and depends on its tests running in the written order.
 */
#include "web/mime.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/file.hpp"
#include "base/text.hpp"

namespace web {
namespace {

// These characters end a token, and they are also the only ones a backslash can escape inside a
// quoted value.
bool IsTSpecial(char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
      return true;
    default:
      return false;
  }
}

// Media-type tokens: printable ASCII but the type specials (wider than HTTP tokens).
bool IsMimeTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

// Splits off the leading run of token characters.
std::string_view ConsumeToken(std::string_view& s) {
  // Advances the caller's view past the token. When no token is there, the result is empty and the
  // view is unchanged, which callers test for.
  std::size_t n = 0;
  while (n < s.size() && IsMimeTokenChar(s[n])) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// A token or a quoted string; nullopt when neither is there.
std::optional<std::string> ConsumeValue(std::string_view& s) {
  // Moves s past the value only on success. An empty quoted string is a value, not a failure, so
  // callers must test the optional and not the text.
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    std::string_view tok = ConsumeToken(s);
    if (tok.empty()) return std::nullopt;
    return std::string(tok);
  }
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // A backslash escapes only a type special: \" gives a quote without ending the string, while
    // in "C:\dev" the backslash is kept because d is not special.
    if (c == '\\' && i + 1 < s.size() && IsTSpecial(s[i + 1])) {
      out.push_back(s[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  // The closing quote never came.
  return std::nullopt;
}

// The parameters of a media type "type/sub; k=v; ..." with lower-case keys;
// nullopt when the type or a parameter is malformed.
std::optional<std::map<std::string, std::string>> ParseMediaParams(std::string_view v) {
  std::size_t semi = v.find(';');
  std::string_view type = base::TrimSpace(v.substr(0, semi));
  std::string_view rest = type;
  // A type without a slash passes ("text"), but "text/" fails on its empty second token and
  // "text/a/b" on what is left after it.
  if (ConsumeToken(rest).empty()) return std::nullopt;
  if (!rest.empty()) {
    if (rest.front() != '/') return std::nullopt;
    rest.remove_prefix(1);
    if (ConsumeToken(rest).empty() || !rest.empty()) return std::nullopt;
  }
  std::map<std::string, std::string> params;
  if (semi == std::string_view::npos) return params;
  std::string_view p = v.substr(semi);
  for (;;) {
    p = base::TrimLeftSpace(p);
    if (p.empty()) break;
    // Parsing goes on in a copy, so that when a parameter fails, p still holds all of the unread
    // text for the trailing semicolon test.
    std::string_view cur = p;
    bool ok = false;
    std::string key;
    std::optional<std::string> value;
    if (!cur.empty() && cur.front() == ';') {
      cur = base::TrimLeftSpace(cur.substr(1));
      key = base::LowerAscii(ConsumeToken(cur));
      if (!key.empty()) {
        cur = base::TrimLeftSpace(cur);
        if (!cur.empty() && cur.front() == '=') {
          cur = base::TrimLeftSpace(cur.substr(1));
          value = ConsumeValue(cur);
          ok = value.has_value();
        }
      }
    }
    if (!ok) {
      if (base::TrimSpace(p) == ";") break;  // a trailing semicolon is harmless
      return std::nullopt;
    }
    auto [it, fresh] = params.emplace(key, *value);
    // A repeated key is accepted when its value is the same; two different values make the whole
    // type malformed.
    if (!fresh && it->second != *value) return std::nullopt;
    p = cur;
  }
  return params;
}

bool IsMimeToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsMimeTokenChar);
}

// Calls fn for each line, without its line feed or a carriage return before it.
template <typename Fn>
void ForEachLine(std::string_view text, Fn fn) {
  // The lines are views into text. A last line without a line feed is still delivered, and a final
  // line feed adds no empty line: "a\r\nb\n" gives "a" and "b".
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Splits at runs of white space. No piece is ever empty, so callers may take front() of each one.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && base::IsSpaceAscii(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !base::IsSpaceAscii(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The system's tables are a few hundred KiB; anything far larger is not one.
constexpr std::size_t kMaxTableFile = 16 << 20;

MimeTable LoadSystemTable() {
  MimeTable t;
  // The shared MIME-info database is preferred; the classic mime.types
  // files are the fallback where it is missing.
  for (const char* globs : {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"}) {
    // The first globs2 file that can be read is the only one used, and the mime.types files are
    // then not opened. In the fallback loop below, by contrast, every readable file is applied, a
    // later one overriding an earlier one.
    if (auto [text, err] = base::ReadWholeFile(globs, kMaxTableFile, base::FileKind::kRegular);
        !err) {
      t.LoadGlobs2(text);
      return t;
    }
  }
  for (const char* types : {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
                            "/etc/httpd/conf/mime.types"}) {
    if (auto [text, err] = base::ReadWholeFile(types, kMaxTableFile, base::FileKind::kRegular);
        !err) {
      t.LoadMimeTypes(text);
    }
  }
  return t;
}

// Signature tests of the sniffing algorithm, in their order of precedence.
bool IsWS(unsigned char b) {
  // The vertical tab is left out here and counts as a binary byte in IsBinaryByte.
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

bool IsTT(unsigned char b) { return b == ' ' || b == '>'; }

// Signatures are written in upper case, and their letters match either case: clearing bit 0x20
// turns 'h' (0x68) into 'H' (0x48). The byte after the signature must be a space or '>', so "<p>"
// matches "<P" but "<pre>" does not; the size test guarantees that this byte exists.
bool HtmlSig(std::string_view data, std::string_view sig) {
  if (data.size() < sig.size() + 1) return false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(sig[i]);
    unsigned char db = static_cast<unsigned char>(data[i]);
    if (b >= 'A' && b <= 'Z') db &= 0xDF;
    if (b != db) return false;
  }
  return IsTT(static_cast<unsigned char>(data[sig.size()]));
}

// A 0xFF mask byte compares the position and a 0x00 mask byte ignores it. The mask must be at
// least as long as the pattern, and the pattern must hold 0x00 wherever the mask does, or it can
// never match.
bool MaskedSig(std::string_view data, std::string_view mask, std::string_view pat) {
  if (data.size() < pat.size()) return false;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    if ((data[i] & mask[i]) != pat[i]) return false;
  }
  return true;
}

// The first four bytes are the box length, most significant byte first. With a length of 24, the
// brands at offsets 8, 16 and 20 are tried. The whole box must lie within data, which also keeps
// each substr in range; as the caller passes at most 512 bytes, a longer box does not match.
bool Mp4Sig(std::string_view data) {
  if (data.size() < 12) return false;
  auto u = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]));
  };
  std::uint64_t box = (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the major brand's version number
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Control bytes except tab, line feed, form feed, carriage return and escape (0x1B). Bytes from
// 0x80 up are not binary, so UTF-8 text passes.
bool IsBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

using namespace std::string_view_literals;

// The signature carries its own length because some hold zero bytes. Such entries need the sv
// suffix: a plain literal would be cut at its first zero, and an empty signature matches any data.
struct Exact {
  std::string_view sig;
  const char* type;
};

}  // namespace

MimeTable::MimeTable() {
  static const std::pair<const char*, const char*> kBuiltin[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  for (const auto& [ext, type] : kBuiltin) {
    exact_.emplace(ext, type);
    lower_.emplace(ext, type);
  }
}

void MimeTable::SetExtensionType(const std::string& ext, std::string_view type) {
  // A malformed type leaves the table as it was.
  auto params = ParseMediaParams(type);
  if (!params) return;
  std::string stored(type);
  if (type.rfind("text/", 0) == 0) {
    auto cs = params->find("charset");
    // A text type that names a non-empty charset is stored as given; "text/plain" alone becomes
    // "text/plain; charset=utf-8".
    if (cs == params->end() || cs->second.empty()) {
      // Rebuilt as "type/sub; charset=utf-8" with its other parameters; a
      // type written with parameters does not survive the rebuild.
      std::size_t slash = type.find('/');
      std::string_view major = type.substr(0, slash), sub = type.substr(slash + 1);
      if (!IsMimeToken(major) || !IsMimeToken(sub)) {
        // The empty type is still stored below, so Lookup gives "" for the extension and
        // LoadGlobs2 treats it as known.
        stored.clear();
      } else {
        stored = base::LowerAscii(major) + "/" + base::LowerAscii(sub) + "; charset=utf-8";
      }
    }
  }
  exact_[ext] = stored;
  // Spellings that differ only in case share this one entry, and the latest one set wins. The move
  // must come after the copy into exact_.
  lower_[base::LowerAscii(ext)] = std::move(stored);
}

void MimeTable::LoadMimeTypes(std::string_view text) {
  ForEachLine(text, [&](std::string_view line) {
    auto f = Fields(line);
    // A type with no extension after it adds nothing. For "text/html html htm" the loop below sets
    // ".html" and ".htm".
    if (f.size() <= 1 || f[0].front() == '#') return;
    for (std::size_t i = 1; i < f.size(); ++i) {
      if (f[i].front() == '#') break;
      std::string ext(1, '.');
      ext.append(f[i]);
      SetExtensionType(ext, f[0]);
    }
  });
}

void MimeTable::LoadGlobs2(std::string_view text) {
  ForEachLine(text, [&](std::string_view line) {
    // Split at every colon with empty fields kept, so that positions hold: "50:text/css:*.css"
    // gives the type in f[1] and the glob in f[2]. Fields after the third are ignored.
    std::vector<std::string_view> f;
    std::size_t i = 0;
    for (;;) {
      std::size_t j = line.find(':', i);
      f.push_back(line.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
    if (f.size() < 3 || f[0].empty() || f[2].size() < 3) return;
    if (f[0].front() == '#' || f[2][0] != '*' || f[2][1] != '.') return;
    // Dropping only the star keeps the dot, and longer suffixes stay whole: "*.tar.gz" gives
    // ".tar.gz".
    std::string ext(f[2].substr(1));
    // Real globs are not extensions.
    if (ext.find_first_of("?*[") != std::string::npos) return;
    // The file is in weight order: the first entry for an extension stays.
    if (exact_.count(ext)) return;
    SetExtensionType(ext, f[1]);
  });
}

std::string MimeTable::Lookup(std::string_view ext) const {
  std::string key(ext);
  if (auto it = exact_.find(key); it != exact_.end()) return it->second;
  // Reached only when the spelling as given is unknown: ".JPG" misses in exact_ and is then found
  // as ".jpg" in lower_.
  for (char& c : key) c = base::LowerAscii(c);
  if (auto it = lower_.find(key); it != lower_.end()) return it->second;
  return {};
}

std::string TypeByExtension(std::string_view ext) {
  // Read once, on first use; initialisation of a local static is thread-safe.
  static const MimeTable table = LoadSystemTable();
  return table.Lookup(ext);
}

std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  // Leading white space is skipped for the HTML and XML tests and the final binary scan; the other
  // signatures must start at the very first byte.
  std::size_t ws = 0;
  while (ws < data.size() && IsWS(static_cast<unsigned char>(data[ws]))) ++ws;
  std::string_view trimmed = data.substr(ws);

  static constexpr std::string_view kHtml[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
      "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
      "<!--",
  };
  for (auto sig : kHtml) {
    if (HtmlSig(trimmed, sig)) return "text/html; charset=utf-8";
  }
  if (trimmed.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";

  // substr stops at the end of data, so data shorter than the signature simply compares unequal.
  auto starts = [&](std::string_view sig) { return data.substr(0, sig.size()) == sig; };
  if (starts("%PDF-")) return "application/pdf";
  if (starts("%!PS-Adobe-")) return "application/postscript";

  // Byte order marks; the patterns are four bytes long, so a mark alone in a
  // shorter text does not count.
  if (MaskedSig(data, "\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv))
    return "text/plain; charset=utf-16be";
  if (MaskedSig(data, "\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv))
    return "text/plain; charset=utf-16le";
  if (MaskedSig(data, "\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv))
    return "text/plain; charset=utf-8";

  static const Exact kImages[] = {
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM"sv, "image/bmp"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
  };
  for (const auto& e : kImages) {
    if (starts(e.sig)) return e.type;
  }
  // Bytes 4 to 7 are masked out, so their value does not matter.
  if (MaskedSig(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                "RIFF\x00\x00\x00\x00WEBPVP"sv)) {
    return "image/webp";
  }
  if (starts("\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
  if (starts("\xFF\xD8\xFF"sv)) return "image/jpeg";

  static constexpr std::string_view kRiffMask =
      "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;
  // The literal is split because a hex escape takes every hex digit that follows: the A of "AIFF"
  // would otherwise become part of \x00. The same holds for "AVI " below.
  if (MaskedSig(data, kRiffMask,
                "FORM\x00\x00\x00\x00"
                "AIFF"sv))
    return "audio/aiff";
  if (starts("ID3")) return "audio/mpeg";
  if (starts("OggS\x00"sv)) return "application/ogg";
  if (starts("MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (MaskedSig(data, kRiffMask,
                "RIFF\x00\x00\x00\x00"
                "AVI "sv))
    return "video/avi";
  if (MaskedSig(data, kRiffMask,
                "RIFF\x00\x00\x00\x00"
                "WAVE"sv))
    return "audio/wave";
  if (Mp4Sig(data)) return "video/mp4";
  if (starts("\x1A\x45\xDF\xA3"sv)) return "video/webm";

  // 34 bytes of anything, then "LP".
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";

  static const Exact kRest[] = {
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO"sv, "font/otf"},
      {"ttcf"sv, "font/collection"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const auto& e : kRest) {
    if (starts(e.sig)) return e.type;
  }

  // No signature matched. One binary byte in the examined part is enough to rule out text; empty
  // or all-blank data has none and is reported as plain text.
  for (unsigned char b : trimmed) {
    if (IsBinaryByte(b)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace web
