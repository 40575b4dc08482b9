#include "utils/json.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace utils::json {
namespace {

using Byte = unsigned char;

// Deeper texts are refused; the reader keeps its own stack, so this bounds
// memory, not the call stack.
constexpr std::size_t kMaxDepth = 10000;
// Offsets in the flat tree are 32 bits; decoding can grow a text threefold.
constexpr std::size_t kMaxFlatInput = std::size_t{1} << 30;

// Length of the well-formed UTF-8 sequence at p (2 to 4), or 0 when the byte
// at p begins none: overlongs, encoded surrogates, code points above U+10FFFF,
// truncated sequences and stray continuation bytes. The caller then replaces
// that one byte and goes on with the next, so each such byte costs one U+FFFD.
inline int Utf8SeqLen(const Byte* p, const Byte* end) {
  // Reads p[0] unchecked, so the caller must make sure that p is before end.
  const unsigned c = p[0];
  const std::size_t left = static_cast<std::size_t>(end - p);
  // ASCII also gives 0 here, so callers must deal with bytes below 0x80 first or they would be
  // replaced. 0xC0 and 0xC1 could only begin overlong forms: C0 80 would spell U+0000 in two
  // bytes.
  if (c < 0xC2) return 0;
  if (c < 0xE0) return (left >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
  if (c < 0xF0) {
    if (left < 3) return 0;
    // The second byte's range is narrowed for two lead bytes: after E0 it starts at A0, which
    // shuts out overlongs, and after ED it stops at 9F, so ED A0 80 (U+D800) is refused.
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return (p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (left < 4) return 0;
    // The same narrowing for four bytes: F0 80 would be overlong, and F4 90 would begin U+110000,
    // just past the last code point.
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return (p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80) ? 4 : 0;
  }
  return 0;
}

// U+FFFD in UTF-8. It is appended with an explicit length of 3, which leaves out the terminating
// zero.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Printable ASCII that a JSON string written here carries unchanged: all but
// the quote, the backslash and the three that would open markup.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c)
    t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

// The first byte at or after p that is not plain, or end. Most of what the
// journal writes is long plain runs, so sixteen bytes are tested at a time
// where the processor allows it.
const Byte* PlainRun(const Byte* p, const Byte* end) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed, so every byte from 0x80 up counts as below the space too.
    __m128i odd = _mm_cmplt_epi8(v, space);
    odd = _mm_or_si128(odd, _mm_cmpeq_epi8(v, quote));
    odd = _mm_or_si128(odd, _mm_cmpeq_epi8(v, backslash));
    odd = _mm_or_si128(odd, _mm_cmpeq_epi8(v, lt));
    odd = _mm_or_si128(odd, _mm_cmpeq_epi8(v, gt));
    odd = _mm_or_si128(odd, _mm_cmpeq_epi8(v, amp));
    if (const int mask = _mm_movemask_epi8(odd))
      return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && kPlain[*p]) ++p;
  return p;
}

// Does not check cp: the caller must have joined or replaced surrogates already. For U+00E9 the
// two-byte branch gives C0|03 and 80|29, that is C3 A9. Code point 0 becomes a real zero byte in
// the string, so decoded texts must be handled by length.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Returns -1 for anything but a hex digit, since 0 is a valid digit value.
inline int HexValue(Byte c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool IsDigit(Byte c) { return c >= '0' && c <= '9'; }

// Makes an offending byte printable for an error text. It works on one byte, not a character: a
// line feed shows as '\x0a', and the first byte of a multi-byte letter as, say, '\xc3'.
std::string QuoteChar(Byte c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7F) return std::string{'\'', static_cast<char>(c), '\''};
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string{'\'', '\\', 'x', kHex[c >> 4], kHex[c & 0xF], '\''};
}

// Decimal exponent of the leading significant digit is >= 0, i.e. |x| >= 1.
// Used only when the conversion reports a range error, to tell an overflow
// (an error) from an underflow (a signed zero).
bool AtLeastOne(const Byte* int_begin, const Byte* int_end, const Byte* frac_begin,
                const Byte* frac_end, long long exp) {
  // The first nonzero digit decides. In 100e-2 two digits follow the 1, and 2 + (-2) = 0, so the
  // number is at least one.
  for (const Byte* p = int_begin; p < int_end; ++p) {
    if (*p != '0') return static_cast<long long>(int_end - p - 1) + exp >= 0;
  }
  // The integer part was all zeros. In 0.001e5 the 1 is the third fraction digit, and 5 - 3 = 2,
  // so the number is at least one; with e2 the result would be -1 and the answer false.
  for (const Byte* p = frac_begin; p < frac_end; ++p) {
    if (*p != '0') return exp - static_cast<long long>(p - frac_begin + 1) >= 0;
  }
  return false;
}

// The reader proper: one pass, no recursion, calling the builder for each
// token. Strings without escapes or bad bytes are handed over as views of the
// input; the others are decoded into a scratch buffer that the builder copies.
template <class Builder>
class Reader {
 public:
  Reader(std::string_view text, Builder& b)
      : begin_(reinterpret_cast<const Byte*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        b_(b) {}

  // The outer loop expects a value each time round. Inside the switch, "continue" means a
  // container was opened and its first value comes next, while "break" means a value is complete
  // and the inner loop must look for a comma or a closing bracket. The string of open containers
  // stands in for recursion.
  Error Run() {
    std::string open;  // 'a' or 'o' per open container
    for (;;) {
      // A value is expected here.
      SkipWs();
      // The context is empty because Unexpected ignores it at the end of the text.
      if (p_ == end_) return Unexpected("");
      switch (*p_) {
        case '{':
          // Tested before the push, so 10000 nested containers are accepted and the next one is
          // refused. Objects and arrays count together.
          if (open.size() >= kMaxDepth) return Error("exceeded max depth");
          ++p_;
          b_.BeginObject();
          open.push_back('o');
          SkipWs();
          // An empty object is closed here because ReadKey insists on a quote. After a comma there
          // is no such test, so {"a":1,} is refused.
          if (p_ < end_ && *p_ == '}') {
            ++p_;
            open.pop_back();
            b_.End();
            break;
          }
          if (Error e = ReadKey()) return e;
          continue;
        case '[':
          if (open.size() >= kMaxDepth) return Error("exceeded max depth");
          ++p_;
          b_.BeginArray();
          open.push_back('a');
          SkipWs();
          // An empty array is closed here, the one place where ']' may stand instead of a value.
          // After a comma the outer loop wants a value, so [1,] fails there.
          if (p_ < end_ && *p_ == ']') {
            ++p_;
            open.pop_back();
            b_.End();
            break;
          }
          continue;
        case '"': {
          std::string_view s;
          bool borrowed = false;
          if (Error e = ReadString(s, borrowed)) return e;
          b_.String(s, borrowed);
          break;
        }
        case 't':
          if (Error e = ReadLiteral("true")) return e;
          b_.Bool(true);
          break;
        case 'f':
          if (Error e = ReadLiteral("false")) return e;
          b_.Bool(false);
          break;
        case 'n':
          if (Error e = ReadLiteral("null")) return e;
          b_.Null();
          break;
        default:
          if (*p_ == '-' || IsDigit(*p_)) {
            if (Error e = ReadNumber()) return e;
            break;
          }
          return Unexpected("looking for beginning of value");
      }
      // A value is complete: close containers until one takes another value.
      for (;;) {
        SkipWs();
        if (open.empty()) {
          // The top-level value is done, so anything but white space after it is an error. This is
          // also what refuses 01: ReadNumber stops after the 0 and the 1 is left over.
          if (p_ != end_) return Unexpected("after top-level value");
          return {};
        }
        if (p_ == end_) return Unexpected("");
        if (open.back() == 'a') {
          if (*p_ == ',') {
            ++p_;
            break;
          }
          if (*p_ != ']') return Unexpected("after array element");
        } else {
          if (*p_ == ',') {
            ++p_;
            SkipWs();
            if (Error e = ReadKey()) return e;
            break;
          }
          if (*p_ != '}') return Unexpected("after object key:value pair");
        }
        // The matching closing bracket was found. The container is now itself a complete value, so
        // the loop goes round again for its parent: in [[1]] both brackets are taken here without
        // returning to the outer loop.
        ++p_;
        open.pop_back();
        b_.End();
      }
    }
  }

 private:
  void SkipWs() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // "unexpected end" at the end of the text, otherwise the character found.
  Error Unexpected(const char* context) const {
    if (p_ == end_) return Error("unexpected end of JSON input");
    return Error("invalid character " + QuoteChar(*p_) + " " + context);
  }

  // Reads a key and its colon, leaving p_ where the value may begin. The builder gets the key
  // before the value, which both builders rely on to attach the value to its member.
  Error ReadKey() {
    if (p_ == end_ || *p_ != '"') return Unexpected("looking for beginning of object key string");
    std::string_view key;
    bool borrowed = false;
    if (Error e = ReadString(key, borrowed)) return e;
    b_.Key(key, borrowed);
    SkipWs();
    if (p_ == end_ || *p_ != ':') return Unexpected("after object key");
    ++p_;
    return {};
  }

  Error ReadLiteral(std::string_view word) {
    // Starts at 1 because the switch in Run has already matched the first letter.
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (p_ + i == end_) {
        p_ = end_;
        return Unexpected("");
      }
      if (p_[i] != static_cast<Byte>(word[i])) {
        // Moves to the byte that differs so that the message names it: for "trux" it reports 'x'
        // and says that 'e' was expected.
        p_ += i;
        return Unexpected(
            ("in literal " + std::string(word) + " (expecting '" + word[i] + "')").c_str());
      }
    }
    p_ += word.size();
    return {};
  }

  // Walks the JSON number grammar first and converts afterwards. The walk fixes where the number
  // ends and keeps out spellings that from_chars would take but JSON does not, such as "-inf" or
  // "1.".
  Error ReadNumber() {
    const Byte* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return Unexpected("");
    const Byte* int_begin = p_;
    // A leading zero ends the integer part, so no further digit is taken after it.
    if (*p_ == '0') {
      ++p_;
    } else if (IsDigit(*p_)) {
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    } else {
      return Unexpected("in numeric literal");
    }
    const Byte* int_end = p_;
    const Byte* frac_begin = p_;
    const Byte* frac_end = p_;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_) return Unexpected("");
      if (!IsDigit(*p_)) return Unexpected("after decimal point in numeric literal");
      frac_begin = p_;
      while (p_ < end_ && IsDigit(*p_)) ++p_;
      frac_end = p_;
    }
    long long exp = 0;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool exp_negative = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) exp_negative = *p_++ == '-';
      if (p_ == end_) return Unexpected("");
      if (!IsDigit(*p_)) return Unexpected("in exponent of numeric literal");
      for (; p_ < end_ && IsDigit(*p_); ++p_) {
        if (exp < (1LL << 40))
          exp = exp * 10 + (*p_ - '0');  // saturates; only the sign matters then
      }
      if (exp_negative) exp = -exp;
    }
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(p_);
    double d = 0;
    // Works the same in any locale, unlike strtod, which may expect another decimal point.
    auto [ptr, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range) {
      // A range error covers both ends: 1e400 is refused, while 1e-400 becomes 0 and -1e-400
      // becomes -0.
      if (AtLeastOne(int_begin, int_end, frac_begin, frac_end, exp)) {
        // Keeps the message short when the literal is very long: at most 40 characters of it are
        // shown.
        std::string literal(first, last - first > 40 ? 40 : last - first);
        if (last - first > 40) literal += "...";
        return Error("number " + literal + " out of range");
      }
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != last) {
      return Error("invalid number " + std::string(first, last));
    }
    b_.Number(d);
    return {};
  }

  // p_ is at a \u escape's first hex digit; reads four of them.
  Error ReadHex4(std::uint32_t& cp) {
    cp = 0;
    // On a bad digit p_ stays on it, so the error names that character. The value grows by four
    // bits per digit: 00e9 goes 0, 0, 0xE, 0xE9.
    for (int i = 0; i < 4; ++i, ++p_) {
      if (p_ == end_) return Unexpected("");
      const int h = HexValue(*p_);
      if (h < 0) return Unexpected("in \\u hexadecimal character escape");
      cp = cp << 4 | static_cast<std::uint32_t>(h);
    }
    return {};
  }

  // A low surrogate escape "\uDC00".."\uDFFF" right at p_, without consuming.
  bool PeekLowSurrogate(std::uint32_t& lo) const {
    // An escape takes six bytes, and the length test comes first so that the reads below stay
    // within the text.
    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
    std::uint32_t v = 0;
    for (int i = 2; i < 6; ++i) {
      const int h = HexValue(p_[i]);
      if (h < 0) return false;
      v = v << 4 | static_cast<std::uint32_t>(h);
    }
    if (v < 0xDC00 || v > 0xDFFF) return false;
    lo = v;
    return true;
  }

  // p_ is at the opening quote.
  Error ReadString(std::string_view& out, bool& borrowed) {
    // Works in two passes over one string. The first only scans, and a string that needs no change
    // ends there as a view of the input. At the first backslash or ill-formed byte, the second
    // pass takes over from the same place and builds the decoded text in scratch_.
    ++p_;
    const Byte* start = p_;
    while (p_ < end_) {
      const Byte c = *p_;
      if (c == '"') {
        out = {reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start)};
        borrowed = true;
        ++p_;
        return {};
      }
      if (c == '\\') break;
      if (c < 0x20) return Unexpected("in string literal");
      if (c < 0x80) {
        ++p_;
        continue;
      }
      const int n = Utf8SeqLen(p_, end_);
      if (n == 0) break;
      p_ += n;
    }
    if (p_ == end_) return Unexpected("");
    // Keeps the part already scanned; assign also drops what an earlier string left behind.
    scratch_.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
    while (p_ < end_) {
      const Byte c = *p_;
      if (c == '"') {
        ++p_;
        // This view holds only until the next string that needs decoding overwrites scratch_, so a
        // builder must copy it during the call. borrowed = false tells it so.
        out = scratch_;
        borrowed = false;
        return {};
      }
      if (c < 0x20) return Unexpected("in string literal");
      if (c >= 0x80) {
        const int n = Utf8SeqLen(p_, end_);
        if (n == 0) {
          scratch_.append(kReplacement, 3);
          ++p_;
        } else {
          scratch_.append(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
          p_ += n;
        }
        continue;
      }
      if (c != '\\') {
        // Copies a whole stretch of plain ASCII at once. The tests above have passed c itself, so
        // the run has at least one byte and the loop moves on.
        const Byte* run = p_;
        while (p_ < end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
        scratch_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
        continue;
      }
      ++p_;
      if (p_ == end_) return Unexpected("");
      switch (*p_++) {
        case '"':
          scratch_.push_back('"');
          break;
        case '\\':
          scratch_.push_back('\\');
          break;
        case '/':
          scratch_.push_back('/');
          break;
        case 'b':
          scratch_.push_back('\b');
          break;
        case 'f':
          scratch_.push_back('\f');
          break;
        case 'n':
          scratch_.push_back('\n');
          break;
        case 'r':
          scratch_.push_back('\r');
          break;
        case 't':
          scratch_.push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (Error e = ReadHex4(cp)) return e;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo = 0;
            if (PeekLowSurrogate(lo)) {
              // PeekLowSurrogate consumed nothing, so the second escape is stepped over here.
              p_ += 6;
              AppendUtf8(scratch_, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
            } else {
              // Unpaired: the escape that follows, if any, is read on its own.
              scratch_.append(kReplacement, 3);
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            // A low half that no high half came before; a proper pair was taken whole in the
            // branch above.
            scratch_.append(kReplacement, 3);
          } else {
            AppendUtf8(scratch_, cp);
          }
          break;
        }
        default:
          // The switch has already stepped past the character, so step back to let the message
          // name it.
          --p_;
          return Unexpected("in string escape code");
      }
    }
    return Unexpected("");
  }

  const Byte* begin_;
  // Next byte to read. Unexpected reports whatever stands here, so error paths must leave it on
  // the offending byte, or at end_ for a text that is cut short.
  const Byte* p_;
  const Byte* end_;
  Builder& b_;
  // Shared by all strings of one run, so its memory is reused.
  std::string scratch_;
};

// Builds the Value tree. Open containers are reached by pointer: a container
// only grows while it is the innermost open one, so its ancestors' vectors
// (which hold it) never move it.
class ValueBuilder {
 public:
  explicit ValueBuilder(Value& root) : root_(root) {}

  void BeginObject() {
    Value& v = Slot();
    v.kind = Kind::Object;
    open_.push_back(&v);
  }
  void BeginArray() {
    Value& v = Slot();
    v.kind = Kind::Array;
    open_.push_back(&v);
  }
  void End() { open_.pop_back(); }
  // Adds the member with a null value at once and remembers where that value sits. No lookup is
  // made, so a repeated key simply becomes another member.
  void Key(std::string_view key, bool) {
    auto& members = open_.back()->members;
    members.emplace_back(std::string(key), Value{});
    pending_ = &members.back().second;
  }
  void String(std::string_view s, bool) {
    Value& v = Slot();
    v.kind = Kind::String;
    v.text.assign(s);
  }
  void Number(double d) {
    Value& v = Slot();
    v.kind = Kind::Number;
    v.number = d;
  }
  void Bool(bool b) {
    Value& v = Slot();
    v.kind = Kind::Bool;
    v.boolean = b;
  }
  // Slot alone is enough, as a fresh Value is null, but the call must stay: in an array it is what
  // adds the element, so [null] has one item.
  void Null() { Slot(); }

 private:
  // Finds the place for the next value: the root, a new array item, or the member that Key has
  // just added. Call it once per value, as each call in an array appends, and before pushing a
  // container, so that the container lands in its parent.
  Value& Slot() {
    if (open_.empty()) return root_;
    Value* top = open_.back();
    if (top->kind == Kind::Array) return top->items.emplace_back();
    return *pending_;
  }

  Value& root_;
  std::vector<Value*> open_;
  // Valid from Key until its value is placed. No member joins the same object in between, so the
  // vector cannot move it.
  Value* pending_ = nullptr;
};

// Open containers are kept as indexes, not pointers, because every value goes into the one nodes
// vector, which may move when it grows.
class FlatBuilder {
 public:
  explicit FlatBuilder(FlatTree& t) : t_(t) {}

  void BeginObject() { open_.push_back(Push(Kind::Object)); }
  void BeginArray() { open_.push_back(Push(Kind::Array)); }
  void End() {
    // Everything pushed since the container began lies inside it. For {"a":[1,2]} the nodes are
    // object 0, array 1 and numbers 2 and 3, so both containers get end = 4, and a walker can skip
    // either by jumping there.
    t_.nodes[open_.back()].end = static_cast<std::uint32_t>(t_.nodes.size());
    open_.pop_back();
  }
  // Holds the key until Push makes the node of its value. A nested object may overwrite it freely,
  // since the outer value's node was pushed before any inner key is read.
  void Key(std::string_view key, bool borrowed) {
    key_in_input_ = borrowed;
    key_len_ = static_cast<std::uint32_t>(key.size());
    key_off_ = Place(key, borrowed);
  }
  void String(std::string_view s, bool borrowed) {
    const std::uint32_t i = Push(Kind::String);
    FlatNode& n = t_.nodes[i];
    n.text_in_input = borrowed;
    n.text_len = static_cast<std::uint32_t>(s.size());
    // Place touches only the arena, so the reference n stays good across the call.
    n.text_off = Place(s, borrowed);
  }
  void Number(double d) { t_.nodes[Push(Kind::Number)].number = d; }
  void Bool(bool b) { t_.nodes[Push(Kind::Bool)].boolean = b; }
  void Null() { Push(Kind::Null); }

 private:
  std::uint32_t Place(std::string_view s, bool borrowed) {
    // Relies on the Reader scanning the very text that t_.input views; otherwise the pointer
    // difference would mean nothing.
    if (borrowed) return static_cast<std::uint32_t>(s.data() - t_.input.data());
    // An offset is stored because the arena may move as later strings are added.
    const auto off = static_cast<std::uint32_t>(t_.arena.size());
    t_.arena.append(s);
    return off;
  }

  std::uint32_t Push(Kind k) {
    const auto i = static_cast<std::uint32_t>(t_.nodes.size());
    FlatNode& n = t_.nodes.emplace_back();
    n.kind = k;
    // Right as it stands for a scalar or an empty container; End raises it for a container with
    // contents.
    n.end = i + 1;
    // Array items and the top-level value get no key, though the fields may still hold one from an
    // earlier member.
    if (!open_.empty() && t_.nodes[open_.back()].kind == Kind::Object) {
      n.key_in_input = key_in_input_;
      n.key_off = key_off_;
      n.key_len = key_len_;
    }
    return i;
  }

  FlatTree& t_;
  std::vector<std::uint32_t> open_;
  bool key_in_input_ = false;
  std::uint32_t key_off_ = 0, key_len_ = 0;
};

}  // namespace

Error Parse(std::string_view text, Value& out) {
  Value v;
  ValueBuilder b(v);
  Error e = Reader<ValueBuilder>(text, b).Run();
  // The tree is built apart and moved out only on success, so the caller never sees a half-read
  // one, nor what out held before.
  out = e ? Value{} : std::move(v);
  return e;
}

Error ParseFlat(std::string_view text, FlatTree& out) {
  // Only a view is stored, also when the parse fails.
  out.input = text;
  out.arena.clear();
  out.nodes.clear();
  // At the limit the arena holds at most 3 * 2^30 = 3221225472 bytes, below the 4294967296 that
  // 32-bit offsets can reach. The tree was cleared above, so this error leaves it empty too.
  if (text.size() > kMaxFlatInput) return Error("text too large");
  // A guess of one node per 16 bytes of text, so 160 bytes reserve 14 nodes. A denser text merely
  // makes the vector grow.
  out.nodes.reserve(text.size() / 16 + 4);
  FlatBuilder b(out);
  Error e = Reader<FlatBuilder>(text, b).Run();
  if (e) {
    out.arena.clear();
    out.nodes.clear();
  }
  return e;
}

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const Byte* p = reinterpret_cast<const Byte*>(s.data());
  const Byte* end = p + s.size();
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  // Bytes that stay as they are, well-formed UTF-8 included, are copied in
  // one piece up to the next one that needs writing otherwise.
  const Byte* run = p;
  while (true) {
    p = PlainRun(p, end);
    if (p == end) break;
    const Byte c = *p;
    if (c >= 0x80) {
      const int n = Utf8SeqLen(p, end);
      // Line and paragraph separators break script contexts that embed JSON.
      const bool separator = n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
      if (n != 0 && !separator) {
        p += n;
        continue;
      }
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      if (separator) {
        out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        p += 3;
      } else {
        out.append("\\ufffd", 6);
        ++p;
      }
      run = p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    ++p;
    run = p;
    char esc[6] = {'\\', 0, 0, 0, 0, 0};
    std::size_t len = 2;
    switch (c) {
      case '"':
      case '\\':
        esc[1] = static_cast<char>(c);
        break;
      case '\n':
        esc[1] = 'n';
        break;
      case '\r':
        esc[1] = 'r';
        break;
      case '\t':
        esc[1] = 't';
        break;
      default:  // other control bytes and < > &
        esc[1] = 'u';
        esc[2] = '0';
        esc[3] = '0';
        esc[4] = kHex[c >> 4];
        esc[5] = kHex[c & 0xF];
        len = 6;
    }
    out.append(esc, len);
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
  out.push_back('"');
}

std::string FormatNumber(double d) {
  // The shortest round-trip digits come from the scientific form; the fixed
  // form of the library prints large whole numbers exactly instead, which is
  // not the text we sign.
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back to d: at most 17 of
  // them with sign, point and exponent, well within the buffer.
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return {};
  const std::string_view sci(buf, static_cast<std::size_t>(ptr - buf));
  const std::size_t epos = sci.find('e');
  if (epos == std::string_view::npos) return std::string(sci);  // inf, nan
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  std::string digits;
  // Gathers the digits without the point: 1234.5 arrives as 1.2345e+03 and leaves 12345.
  for (; i < epos; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  int exp = 0;
  // from_chars takes a minus sign but not a plus, so a '+' after the 'e' is stepped over;
  // otherwise exp would stay 0.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp);
  const long point = static_cast<long>(exp) + 1;  // digits before the decimal point
  const long nd = static_cast<long>(digits.size());
  // A value below one: 0.00123 is 1.23e-03, so point is -2, and "0.", two zeros and 123 are
  // joined.
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    // No digit falls after the point, so zeros fill up to it and no point is written: 1e21 has
    // point 22 and one digit, giving 21 zeros. Zero also ends here as "0", after its sign if it
    // has one.
    out.append(digits);
  } else if (point >= nd) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - nd), '0');
  } else {
    // The point falls among the digits: 12345 with point 4 becomes 1234.5.
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
  return out;
}

}  // namespace utils::json
