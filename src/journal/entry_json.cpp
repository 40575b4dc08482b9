/*
 * Turns journal entries into JSON documents and back. Tables of fields drive both directions: each
 * row pairs a member's name with where it lives in the struct, WriteFields and ReadFields walk the
 * rows, and WriteMember and ReadMember choose the form by the slot's type. The summary's fields
 * are written first and the artefacts after them, so the head of a whole entry is also its
 * summary. Members with a form of their own bring a pair of functions, and derived ones are
 * written but not read back. Writing appends to one shared buffer, so nested objects must be
 * finished before their parent goes on.
 */
#include "journal/entry_json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <ctime>
#include <span>
#include <type_traits>
#include <variant>

#include "journal/outcome.hpp"
#include "models/operations.hpp"
#include "utils/crypto.hpp"
#include "utils/json.hpp"

namespace journal {
namespace {

namespace json = utils::json;

// A member name of the tables below: written as it is, so it may hold only
// what a JSON string carries unescaped (checked where the tables are).
constexpr bool IsPlainName(std::string_view name) {
  for (char c : name)
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return !name.empty();
}

// Members written in order, commas handled here. The names are the tables'
// own, except a data key given to DataStr.
class ObjectWriter {
 public:
  // The brace is written at once, and End must be called once after the last member. A nested
  // writer shares the buffer but has its own first_, so its commas do not depend on the parent's.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  void Str(std::string_view name, std::string_view value) {
    Name(name);
    json::AppendString(out_, value);
  }
  void DataStr(std::string_view key, std::string_view value) {
    Comma();
    json::AppendString(out_, key);
    out_ += ':';
    json::AppendString(out_, value);
  }
  void Int(std::string_view name, std::int64_t value) {
    Name(name);
    // The longest value, -9223372036854775808, takes 20 characters.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;  // 24 bytes hold every 64-bit number
    out_.append(buf, static_cast<std::size_t>(end - buf));
  }
  // value is JSON already.
  void Raw(std::string_view name, std::string_view value) {
    Name(name);
    out_ += value;
  }
  // The member's name; its value is then written to the buffer returned.
  std::string& Open(std::string_view name) {
    // The caller must append exactly one JSON value before the next member; nothing here checks
    // that.
    Name(name);
    return out_;
  }
  void End() { out_ += '}'; }

 private:
  void Comma() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  void Name(std::string_view name) {
    // One step, not four: a document has a few dozen names.
    const std::size_t at = out_.size(), comma = first_ ? 0 : 1;
    first_ = false;
    // The 3 are two quotes and the colon: "id" takes 5 bytes as the first member and 6 after
    // another, with its comma. The pointer is taken only after the resize, which may move the
    // buffer.
    out_.resize(at + comma + name.size() + 3);
    char* p = out_.data() + at;
    if (comma) *p++ = ',';
    *p++ = '"';
    p = std::copy(name.begin(), name.end(), p);
    *p++ = '"';
    *p = ':';
  }
  std::string& out_;
  bool first_ = true;
};

// Two values of one name come out as [["a","1"],["a","2"]], which an object could not carry
// reliably.
void AppendPairs(std::string& out, const std::vector<Pair>& pairs) {
  // An array of [name, value]: order and repeated names both matter.
  out += '[';
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += ',';
    out += '[';
    json::AppendString(out, pairs[i].first);
    out += ',';
    json::AppendString(out, pairs[i].second);
    out += ']';
  }
  out += ']';
}

// Null when the key is absent. The pointer leads into obj, so it is good only while obj lives
// unchanged.
const json::Value* Member(const json::Value& obj, std::string_view key) {
  const json::Value* found = nullptr;
  for (const auto& [k, v] : obj.members)
    if (k == key) found = &v;  // the later one wins, as in the records
  return found;
}

// An absent member and one of another kind both read as "", so a document lacking a field still
// loads.
std::string GetStr(const json::Value& obj, std::string_view key) {
  const json::Value* v = Member(obj, key);
  return v && v->kind == json::Kind::String ? v->text : std::string();
}

// As GetStr, with 0 for an absent member or one that is no number.
std::int64_t GetInt(const json::Value& obj, std::string_view key) {
  const json::Value* v = Member(obj, key);
  return v && v->kind == json::Kind::Number ? static_cast<std::int64_t>(v->number) : 0;
}

std::vector<Pair> GetPairs(const json::Value& obj, std::string_view key) {
  std::vector<Pair> out;
  const json::Value* v = Member(obj, key);
  if (!v || v->kind != json::Kind::Array) return out;
  for (const json::Value& item : v->items) {
    // An item that is not a pair is dropped alone; the others are still read.
    if (item.kind != json::Kind::Array || item.items.size() != 2) continue;
    out.emplace_back(item.items[0].text, item.items[1].text);
  }
  return out;
}

// Declared ahead because kSummaryFields takes their addresses.
void WriteOperation(std::string& out, const Entry& e);
void WriteTime(std::string& out, const Entry& e);

// A member of a form of its own: how it is written and read back.
template <class S>
struct Custom {
  // Gets the name rather than an opened member, so that it may change the name (WriteBytes) or
  // write nothing at all (WriteCuts).
  void (*write)(ObjectWriter& o, std::string_view name, const S& s);
  // Gets the whole object, not the member's value, so that it can look under a second name as
  // ReadBytes does.
  void (*read)(const json::Value& obj, std::string_view name, S& s);
};

// The object is made from OutcomeOf(e) at each writing; reading back keeps only its code, in
// e.outcome.
void WriteOutcome(ObjectWriter& o, std::string_view name, const Entry& e) {
  AppendOutcomeJson(o.Open(name), OutcomeOf(e));
}
void ReadOutcome(const json::Value& obj, std::string_view name, Entry& e) {
  if (const json::Value* v = Member(obj, name); v && v->kind == json::Kind::Object)
    e.outcome = GetStr(*v, "code");
}
// An object of id name to value (the ids a panel can copy).
void WriteIds(ObjectWriter& o, std::string_view name, const Entry& e) {
  // The keys are data from the records, not names from the tables, so they go through DataStr,
  // which escapes them.
  ObjectWriter i(o.Open(name));
  for (const auto& [k, v] : e.ids) i.DataStr(k, v);
  i.End();
}
void ReadIds(const json::Value& obj, std::string_view name, Entry& e) {
  if (const json::Value* v = Member(obj, name); v && v->kind == json::Kind::Object)
    for (const auto& [k, id] : v->members) e.ids.emplace_back(k, id.text);
}

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF), which JSON can carry byte for byte.
bool IsUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Most of it is ASCII: eight bytes at a time while no high bit is set.
    while (end - p >= 8) {
      std::uint64_t word;
      // Copied rather than read through a cast pointer, as p may not be aligned. The mask tests
      // the top bit of each byte, so byte order does not matter.
      std::memcpy(&word, p, sizeof word);
      if (word & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    // The sequence's length by its lead byte. Continuation bytes (80 to BF) and C0 and C1, which
    // could only start overlong forms, give 0 and are refused. 0xC3 0xA9 gives 2, and A9 & C0 is
    // 80, so it passes.
    int n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    // A sequence cut off by the end of the text fails here, before the loop below would read past
    // it.
    if (n == 0 || c > 0xF4 || end - p < n) return false;
    for (int i = 1; i < n; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    // Limits on the second byte that the lead byte alone cannot express: E0 80 80 and F0 80 80 80
    // are overlong, ED A0 80 is the surrogate U+D800, and F4 90 80 80 is U+110000.
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F) || (c == 0xF0 && p[1] < 0x90) ||
        (c == 0xF4 && p[1] > 0x8F))
      return false;
    p += n;
  }
  return true;
}

// An artefact whose bytes come from the peer as they are: text that is not
// UTF-8 is kept as Base64 under NAME_base64, since JSON would replace each
// such byte with a six-byte escape of U+FFFD and lose it.
template <std::string Entry::*M>
void WriteBytes(ObjectWriter& o, std::string_view name, const Entry& e) {
  const std::string& v = e.*M;
  // Just one of the two names is written, so a reader can tell from the name how the bytes are
  // stored.
  if (IsUtf8(v)) return o.Str(name, v);
  o.Str(std::string(name) + "_base64", utils::Base64Encode(v));
}
template <std::string Entry::*M>
void ReadBytes(const json::Value& obj, std::string_view name, Entry& e) {
  // The plain name is read first and the Base64 one replaces it when present. If the Base64 does
  // not decode, the plain value stays, which is "" for a document WriteBytes wrote.
  e.*M = GetStr(obj, name);
  if (const json::Value* b = Member(obj, std::string(name) + "_base64");
      b && b->kind == json::Kind::String)
    if (auto [bytes, err] = utils::Base64Decode(b->text); !err) e.*M = std::move(bytes);
}
// Binds the writer and the reader to the same member, so a table row names it once and the two
// cannot drift apart.
template <std::string Entry::*M>
constexpr Custom<Entry> kBytes{WriteBytes<M>, ReadBytes<M>};

// The artefacts kept only in part; absent when there are none.
void WriteCuts(ObjectWriter& o, std::string_view name, const Entry& e) {
  // Must return before Open: a name already written would be left without a value.
  if (e.cuts.empty()) return;
  std::string& cuts = o.Open(name);
  cuts += '[';
  for (std::size_t i = 0; i < e.cuts.size(); ++i) {
    if (i) cuts += ',';
    ObjectWriter c(cuts);
    c.Str("field", e.cuts[i].field);
    c.Int("size", e.cuts[i].size);
    c.Str("sha256", e.cuts[i].sha256);
    c.End();
  }
  cuts += ']';
}
void ReadCuts(const json::Value& obj, std::string_view name, Entry& e) {
  // Appends to e.cuts, as ReadIds does to e.ids, so the entry has to start empty.
  if (const json::Value* v = Member(obj, name); v && v->kind == json::Kind::Array)
    for (const json::Value& c : v->items)
      e.cuts.push_back({GetStr(c, "field"), GetInt(c, "size"), GetStr(c, "sha256")});
}

// Each stored member once: its name and where it lives, for writing and for
// reading back. A function is a member derived from the entry, written (as
// JSON, straight into the document) and not read.
template <class S>
struct Field {
  // The type of the slot alone decides the JSON form. A new kind of member needs an alternative in
  // this variant and a branch in both WriteMember and ReadMember; without one it falls to the last
  // branch, which compiles only for Reply.
  std::string_view name;
  std::variant<std::string S::*, std::int64_t S::*, int S::*, std::vector<Pair> S::*,
               std::vector<std::string> S::*, std::vector<Step> S::*, Reply S::*,
               void (*)(std::string&, const S&), Custom<S>>
      slot;
};

// The names in these tables are the stored format. Rename one and entries written before read back
// with that member empty or 0, without an error.
constexpr Field<Step> kStepFields[] = {
    {"name", &Step::name}, {"duration_us", &Step::duration_us}, {"error", &Step::error}};

constexpr Field<Reply> kReplyFields[] = {
    {"status", &Reply::status}, {"content_type", &Reply::content_type}, {"body", &Reply::body}};

// What the list and the live events carry.
constexpr Field<Entry> kSummaryFields[] = {
    {"id", &Entry::id},
    {"time", &WriteTime},
    {"time_ms", &Entry::time_ms},
    {"kind", &Entry::kind},
    {"route", &Entry::route},
    {"operation", &WriteOperation},
    {"gateway_url", &Entry::gateway_url},
    {"request_id", &Entry::request_id},
    {"order_id", &Entry::order_id},
    {"bind_card_id", &Entry::bind_card_id},
    {"status", &Entry::status},
    {"check", &Entry::check},
    {"duration_ms", &Entry::duration_ms},
    {"error", &Entry::error},
    {"outcome", Custom<Entry>{WriteOutcome, ReadOutcome}},
    {"ids", Custom<Entry>{WriteIds, ReadIds}},
};

// The rest of the whole entry.
constexpr Field<Entry> kArtefactFields[] = {
    {"form", &Entry::form},
    {"record_json", kBytes<&Entry::record_json>},
    {"signing_text", kBytes<&Entry::signing_text>},
    {"signing_sha1", &Entry::signing_sha1},
    {"hmac", &Entry::hmac},
    {"encrypt_key", &Entry::encrypt_key},
    {"request_cipher_size", &Entry::request_cipher_size},
    {"request_cipher_sha256", &Entry::request_cipher_sha256},
    {"answer_cipher_size", &Entry::answer_cipher_size},
    {"answer_cipher_sha256", &Entry::answer_cipher_sha256},
    {"answer_status", &Entry::answer_status},
    {"answer_headers", &Entry::answer_headers},
    {"answer", kBytes<&Entry::answer>},
    {"answer_signing_text", kBytes<&Entry::answer_signing_text>},
    {"steps", &Entry::steps},
    {"console_lines", &Entry::console_lines},
    {"reply", &Entry::reply},
    {"notify_body", kBytes<&Entry::notify_body>},
    {"notify_encrypt_key", &Entry::notify_encrypt_key},
    {"detail", &Entry::detail},
    {"cuts", Custom<Entry>{WriteCuts, ReadCuts}},
};

template <class S, std::size_t N>
constexpr bool PlainNames(const Field<S> (&fields)[N]) {
  for (const Field<S>& f : fields)
    if (!IsPlainName(f.name)) return false;
  return true;
}
// ObjectWriter::Name copies names without escaping, so a name that would need it stops the build
// here.
static_assert(PlainNames(kStepFields) && PlainNames(kReplyFields) && PlainNames(kSummaryFields) &&
              PlainNames(kArtefactFields));

// Declared ahead because the two call each other: WriteMember comes back here for the fields of a
// Step or a Reply.
template <class S>
void WriteFields(ObjectWriter& o, const S& s, std::span<const Field<S>> fields);

template <class S, class M>
void WriteMember(ObjectWriter& o, std::string_view name, const S& s, M slot) {
  // The two function forms are sorted out first, since s.*slot below is valid only for a pointer
  // to member.
  if constexpr (std::is_same_v<M, Custom<S>>) {
    slot.write(o, name, s);
  } else if constexpr (std::is_same_v<M, void (*)(std::string&, const S&)>) {
    // The function must append one complete JSON value, quotes included, as WriteTime does.
    slot(o.Open(name), s);
  } else {
    using T = std::remove_cvref_t<decltype(s.*slot)>;
    const T& v = s.*slot;
    if constexpr (std::is_same_v<T, std::string>) {
      o.Str(name, v);
    } else if constexpr (std::is_integral_v<T>) {
      o.Int(name, v);
    } else if constexpr (std::is_same_v<T, std::vector<Pair>>) {
      AppendPairs(o.Open(name), v);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      std::string& lines = o.Open(name);
      lines += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) lines += ',';
        json::AppendString(lines, v[i]);
      }
      lines += ']';
    } else if constexpr (std::is_same_v<T, std::vector<Step>>) {
      std::string& steps = o.Open(name);
      steps += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) steps += ',';
        // Each step gets a writer of its own on the same buffer; w.End() must run before the next
        // comma.
        ObjectWriter w(steps);
        WriteFields<Step>(w, v[i], kStepFields);
        w.End();
      }
      steps += ']';
    } else {
      ObjectWriter w(o.Open(name));
      WriteFields<Reply>(w, v, kReplyFields);
      w.End();
    }
  }
}

template <class S>
void WriteFields(ObjectWriter& o, const S& s, std::span<const Field<S>> fields) {
  // visit hands WriteMember the slot in its real type, so the branch is chosen at compile time for
  // each alternative and only the alternative itself at run time.
  for (const Field<S>& f : fields)
    std::visit([&](auto slot) { WriteMember(o, f.name, s, slot); }, f.slot);
}

template <class S>
void ReadFields(const json::Value& obj, S& s, std::span<const Field<S>> fields);

// Derived members ("time", "operation") match no branch and are passed over; they are computed
// again from time_ms and route at the next writing. The vectors of lines and steps are appended
// to, the others assigned, so s should be freshly made.
template <class S, class M>
void ReadMember(const json::Value& obj, std::string_view name, S& s, M slot) {
  if constexpr (std::is_same_v<M, Custom<S>>) {
    slot.read(obj, name, s);
  } else if constexpr (!std::is_same_v<M, void (*)(std::string&, const S&)>) {
    using T = std::remove_cvref_t<decltype(s.*slot)>;
    T& v = s.*slot;
    if constexpr (std::is_same_v<T, std::string>) {
      v = GetStr(obj, name);
    } else if constexpr (std::is_integral_v<T>) {
      // Narrows to int for the two status members; the 64-bit ones pass unchanged.
      v = static_cast<T>(GetInt(obj, name));
    } else if constexpr (std::is_same_v<T, std::vector<Pair>>) {
      v = GetPairs(obj, name);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      if (const json::Value* a = Member(obj, name); a && a->kind == json::Kind::Array)
        for (const json::Value& l : a->items) v.push_back(l.text);
    } else if constexpr (std::is_same_v<T, std::vector<Step>>) {
      if (const json::Value* a = Member(obj, name); a && a->kind == json::Kind::Array)
        for (const json::Value& item : a->items)
          ReadFields<Step>(item, v.emplace_back(), kStepFields);
    } else {
      // Without a reply object v keeps its defaults: status 0 and empty texts.
      if (const json::Value* r = Member(obj, name); r && r->kind == json::Kind::Object)
        ReadFields<Reply>(*r, v, kReplyFields);
    }
  }
}

template <class S>
void ReadFields(const json::Value& obj, S& s, std::span<const Field<S>> fields) {
  for (const Field<S>& f : fields)
    std::visit([&](auto slot) { ReadMember(obj, f.name, s, slot); }, f.slot);
}

// The route itself stands in when it has no row or the row has no name. The view may point into
// route, so it must not outlive it; OperationName returns a copy for that reason.
std::string_view OperationView(std::string_view route) {
  const models::Operation* row = models::RouteAt(route);
  return row && !row->name.empty() ? std::string_view(row->name) : route;
}

void WriteOperation(std::string& out, const Entry& e) {
  json::AppendString(out, OperationView(e.route));
}

// FormatTime's text, added to out: "2026-01-02T03:04:05.678Z".
void AppendTime(std::string& out, std::int64_t time_ms) {
  // 1767323045678 splits into 1767323045 seconds, which is 2026-01-02T03:04:05 UTC, and 678
  // milliseconds for the end of the text.
  std::time_t secs = static_cast<std::time_t>(time_ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  const int year = tm.tm_year + 1900;
  // The branch below writes the year as two pairs of digits, 2026 as 20 and 26, which works only
  // for four digits.
  if (year < 1000 || year > 9999) {
    // Outside four-digit years, as strftime writes them.
    std::array<char, 40> buf{};
    std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%S", &tm);
    out += buf.data();
  } else {
    // Exactly the 19 characters up to the seconds, with no terminating zero, hence the append by
    // size.
    char buf[19];
    auto two = [](char* p, int v) {
      p[0] = static_cast<char>('0' + v / 10);
      p[1] = static_cast<char>('0' + v % 10);
    };
    two(buf, year / 100);
    two(buf + 2, year % 100);
    buf[4] = '-';
    // tm_mon counts from 0, so January needs the 1.
    two(buf + 5, tm.tm_mon + 1);
    buf[7] = '-';
    two(buf + 8, tm.tm_mday);
    buf[10] = 'T';
    two(buf + 11, tm.tm_hour);
    buf[13] = ':';
    two(buf + 14, tm.tm_min);
    buf[16] = ':';
    two(buf + 17, tm.tm_sec);
    out.append(buf, sizeof buf);
  }
  int ms = static_cast<int>(time_ms % 1000);
  out += '.';
  // 678 gives 6, then 67 % 10 = 7, then 8; 5 gives 005, so the fraction always has three digits.
  out += static_cast<char>('0' + ms / 100);
  out += static_cast<char>('0' + ms / 10 % 10);
  out += static_cast<char>('0' + ms % 10);
  out += 'Z';
}

void WriteTime(std::string& out, const Entry& e) {
  out += '"';
  AppendTime(out, e.time_ms);
  out += '"';
}

}  // namespace

// How many bytes the text takes inside a document, without quotes or name. It makes the same
// choice as WriteBytes and must change with it: Base64 rounds up to groups of three, so 4 bytes
// that are not UTF-8 take (4 + 2) / 3 * 4 = 8. Otherwise the text is really escaped and measured,
// less its two quotes.
std::size_t StoredSize(std::string_view text) {
  if (!IsUtf8(text)) return (text.size() + 2) / 3 * 4;
  std::string out;
  json::AppendString(out, text);
  return out.size() - 2;
}

std::string FormatTime(std::int64_t time_ms) {
  std::string out;
  AppendTime(out, time_ms);
  return out;
}

std::string OperationName(std::string_view route) { return std::string(OperationView(route)); }

std::string SummaryJson(const Entry& e) {
  std::string out;
  ObjectWriter o(out);
  WriteFields<Entry>(o, e, kSummaryFields);
  o.End();
  return out;
}

// Appends to whatever out already holds. summary_end is therefore an offset in out as a whole, not
// from the start of this entry.
void AppendEntryJson(std::string& out, const Entry& e, std::size_t* summary_end) {
  ObjectWriter o(out);
  WriteFields<Entry>(o, e, kSummaryFields);
  // Taken after the last summary member and before the comma that follows. The entry's text up to
  // here plus a '}' is a complete object, the one SummaryJson writes; that holds only while the
  // summary's fields go first.
  if (summary_end) *summary_end = out.size();
  WriteFields<Entry>(o, e, kArtefactFields);
  o.End();
}

std::string EntryJson(const Entry& e) {
  std::string out;
  AppendEntryJson(out, e);
  return out;
}

// Unknown members are ignored and absent ones keep their defaults; only text that does not parse
// or is no object is an error.
base::Error ParseEntry(std::string_view text, Entry& out) {
  json::Value v;
  if (base::Error err = json::Parse(text, v)) return err;
  if (v.kind != json::Kind::Object) return base::Error("journal entry: not an object");
  // Filled apart and moved at the end, so out is untouched on an error, and nothing it held before
  // mixes with the members that are appended.
  Entry e;
  ReadFields<Entry>(v, e, kSummaryFields);
  ReadFields<Entry>(v, e, kArtefactFields);
  out = std::move(e);
  return {};
}

}  // namespace journal
