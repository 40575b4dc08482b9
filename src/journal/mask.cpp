#include "journal/mask.hpp"

#include <algorithm>
#include <map>

#include "base/text.hpp"
#include "utils/json.hpp"
#include "web/http.hpp"

namespace journal {
namespace {

// Counts and cuts in characters, not bytes, so that a kept end never splits
// a UTF-8 sequence; the stars stand one for each hidden character.
std::string Keep(std::string_view v, std::size_t head, std::size_t tail) {
  std::vector<std::size_t> starts;  // byte offset of each character
  for (std::size_t i = 0; i < v.size(); ++i)
    if ((static_cast<unsigned char>(v[i]) & 0xC0) != 0x80 || starts.empty()) starts.push_back(i);
  std::size_t n = starts.size();
  // Too short to show both ends: nothing is shown.
  if (n <= head + tail) return std::string(n, '*');
  std::size_t head_end = starts[head];
  std::size_t tail_start = starts[n - tail];
  return std::string(v.substr(0, head_end)) + std::string(n - head - tail, '*') +
         std::string(v.substr(tail_start));
}

// Values found under the sensitive keys, each with its mask.
using Found = std::map<std::string, std::string>;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text a JSON string body stands for, as the decoders read it: escapes
// resolved ("\u0043" is "C"), invalid UTF-8 as U+FFFD. The body itself when
// it does not decode.
std::string Decoded(std::string_view body) {
  bool plain = std::all_of(body.begin(), body.end(), [](char c) {
    return c != '\\' && static_cast<unsigned char>(c) < 0x80;
  });
  if (plain) return std::string(body);
  utils::json::Value v;
  std::string quoted;
  quoted.reserve(body.size() + 2);
  quoted.append(1, '"').append(body).append(1, '"');
  if (utils::json::Parse(quoted, v) || v.kind != utils::json::Kind::String)
    return std::string(body);
  return v.text;
}

// End of the string whose opening quote is at open: the index of its closing
// quote, or text.size() when it is cut off.
std::size_t StringEnd(const std::string& text, std::size_t open) {
  std::size_t i = open + 1;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return std::min(i, text.size());
}

// Finds "key": "value" pairs in text that may hold JSON anywhere (a record,
// an answer, a report whose last line is the answer) and masks the values of
// the sensitive keys in place. Keys are compared decoded, so an escaped
// letter hides nothing; both the value as written and as decoded are kept
// for the passes over the other texts.
void MaskJsonText(std::string& text, Found& found) {
  std::size_t i = 0;
  while ((i = text.find('"', i)) != std::string::npos) {
    std::size_t key_end = StringEnd(text, i);
    if (key_end >= text.size()) return;
    std::size_t j = key_end + 1;
    while (j < text.size() && IsSpace(text[j])) ++j;
    if (j >= text.size() || text[j] != ':') {
      // Not a key: a value string, skipped whole so its content is never read as a key.
      i = key_end + 1;
      continue;
    }
    Sensitive kind = Classify(Decoded(std::string_view(text).substr(i + 1, key_end - i - 1)));
    ++j;
    while (j < text.size() && IsSpace(text[j])) ++j;
    if (kind == Sensitive::kNone || j >= text.size() || text[j] != '"') {
      i = j;
      continue;
    }
    std::size_t v_end = StringEnd(text, j);
    std::string value = text.substr(j + 1, v_end - j - 1);
    std::string decoded = Decoded(value);
    std::string masked = MaskValue(kind, decoded);
    if (!value.empty()) found.emplace(value, masked);
    if (!decoded.empty()) found.emplace(decoded, masked);
    // The kept ends may hold a quote or a backslash: written back escaped.
    std::string written;
    utils::json::AppendString(written, masked);
    written = written.substr(1, written.size() - 2);
    text.replace(j + 1, value.size(), written);
    i = j + 1 + written.size() + 1;
  }
}

// A signing text is values each followed by "#": a field equal to a masked
// value is masked, however short.
void MaskSigningText(std::string& text, const Found& found) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t hash = text.find('#', start);
    std::size_t end = hash == std::string::npos ? text.size() : hash;
    std::string field = text.substr(start, end - start);
    auto it = found.find(field);
    out += it == found.end() ? field : it->second;
    if (hash == std::string::npos) break;
    out += '#';
    start = hash + 1;
  }
  text = std::move(out);
}

// Short values (a CVV, a validity term) would match unrelated digits, so
// only values of this length are looked for in free text.
constexpr std::size_t kMinFreeText = 6;

// Where value starts inside the mask out[from, out.size()) and runs on into
// rest (a kept end and the text after it spelling the value again: "*1111"
// + "11" holds "11111"); npos when nowhere. A value lying wholly inside the
// mask is the mask's own kept end, not a new occurrence: matching it again
// would mask the mask for ever.
std::size_t SpelledAcross(const std::string& out, std::size_t from, std::string_view rest,
                          const std::string& value) {
  for (std::size_t k = from + 1; k < out.size(); ++k) {
    std::size_t in_mask = out.size() - k;
    if (in_mask >= value.size()) continue;
    if (out.compare(k, in_mask, value, 0, in_mask) == 0 &&
        rest.substr(0, value.size() - in_mask) == std::string_view(value).substr(in_mask))
      return k;
  }
  return std::string::npos;
}

void MaskFreeText(std::string& text,
                  const std::vector<std::pair<std::string, std::string>>& by_len) {
  for (const auto& [value, masked] : by_len) {
    std::size_t first = text.find(value);
    if (first == std::string::npos) continue;
    // Written anew rather than replaced in place: many occurrences cost one
    // pass, not one move of the rest of the text each.
    std::string out;
    out.reserve(text.size());
    out.append(text, 0, first);
    std::string_view rest = std::string_view(text).substr(first + value.size());
    std::size_t mask_start = out.size();  // in out, the last mask written
    out += masked;
    while (true) {
      std::size_t k = SpelledAcross(out, mask_start, rest, value);
      if (k != std::string::npos) {
        rest.remove_prefix(value.size() - (out.size() - k));
        out.resize(k);
      } else {
        std::size_t q = rest.find(value);
        if (q == std::string_view::npos) break;
        out.append(rest.substr(0, q));
        rest.remove_prefix(q + value.size());
      }
      mask_start = out.size();
      out += masked;
    }
    out.append(rest);
    text = std::move(out);
  }
}

}  // namespace

Sensitive Classify(std::string_view key) {
  static constexpr std::pair<std::string_view, Sensitive> kKeys[] = {
      {"bankCardNumber", Sensitive::kCard},
      {"bankCardNum", Sensitive::kCard},
      {"bankCardCvv", Sensitive::kSecret},
      {"validTerm", Sensitive::kSecret},
      {"idCardNum", Sensitive::kIdentity},
      {"idNum", Sensitive::kIdentity},
      {"phoneNumber", Sensitive::kPhone},
      {"phoneNum", Sensitive::kPhone},
      // The payer's payment code pays like a card number: masked like one.
      {"authCode", Sensitive::kCard},
  };
  for (const auto& [k, kind] : kKeys)
    if (base::EqualFoldAscii(k, key)) return kind;
  return Sensitive::kNone;
}

std::string MaskValue(Sensitive kind, std::string_view value) {
  if (value.empty()) return {};
  switch (kind) {
    case Sensitive::kNone:
      return std::string(value);
    case Sensitive::kCard:
      return Keep(value, 6, 4);
    case Sensitive::kSecret:
      return "***";
    case Sensitive::kIdentity:
      return Keep(value, 3, 4);
    case Sensitive::kPhone:
      return Keep(value, 0, 4);
  }
  return std::string(value);
}

void MaskEntry(Entry& e) {
  Found found;
  for (auto& [key, value] : e.form) {
    Sensitive kind = Classify(key);
    if (kind == Sensitive::kNone || value.empty()) continue;
    std::string masked = MaskValue(kind, value);
    found.emplace(value, masked);
    value = std::move(masked);
  }
  std::vector<std::string*> texts = {&e.record_json, &e.answer, &e.reply.body, &e.error, &e.detail};
  for (std::string& line : e.console_lines) texts.push_back(&line);
  for (Step& s : e.steps) texts.push_back(&s.error);
  for (auto& [name, value] : e.answer_headers) texts.push_back(&value);
  for (std::string* t : texts) MaskJsonText(*t, found);

  // The placeholder of an absent field is no card data, and masking it
  // would hide every absent field of the signing text.
  found.erase("error");
  MaskSigningText(e.signing_text, found);
  MaskSigningText(e.answer_signing_text, found);

  std::vector<std::pair<std::string, std::string>> by_len;
  for (const auto& kv : found)
    if (kv.first.size() >= kMinFreeText) by_len.push_back(kv);
  // Longest first, so that a value inside another is not masked piecemeal.
  std::sort(by_len.begin(), by_len.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  texts.push_back(&e.signing_text);
  texts.push_back(&e.answer_signing_text);
  for (std::string* t : texts) MaskFreeText(*t, by_len);
}

}  // namespace journal
