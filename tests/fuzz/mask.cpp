// Masking on arbitrary record texts. Besides memory errors it checks that no
// value found under a card, identity or phone key of a JSON object survives
// anywhere in the masked entry (the record, the answer, the signing text,
// the reply, a console line), except inside the kept ends of a mask.
#include "journal/mask.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "utils/JsonUtils.hpp"
#include "utils/json.hpp"

namespace {

using utils::json::Kind;
using utils::json::Value;

// The decoded values under sensitive keys, at any depth.
using Secrets = std::vector<std::pair<std::string, journal::Sensitive>>;

void Collect(const Value& v, Secrets& out) {
  for (const auto& [k, m] : v.members) {
    journal::Sensitive kind = journal::Classify(k);
    if (m.kind == Kind::String && kind != journal::Sensitive::kNone &&
        kind != journal::Sensitive::kSecret)
      out.emplace_back(m.text, kind);
    Collect(m, out);
  }
  for (const Value& item : v.items) Collect(item, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  journal::Entry e;
  e.record_json = text;
  e.answer = text;
  e.signing_text = utils::GetMapSortJson(text).first;
  e.reply.body = "请求成功:SUCCESS\nresponse:" + text;
  e.console_lines = {"response: " + text};
  journal::MaskEntry(e);

  Value v;
  if (utils::json::Parse(text, v)) return 0;
  Secrets secrets;
  Collect(v, secrets);
  std::vector<std::string> masks;
  for (const auto& [s, kind] : secrets) masks.push_back(journal::MaskValue(kind, s));
  for (const auto& [s, kind] : secrets) {
    // Shorter values are looked for only where their key says what they are;
    // a value of stars is its own mask.
    if (s.size() < 6 || s.find('*') != std::string::npos) continue;
    // A mask shows a value's ends by design; another value may be one of them.
    bool kept_end = false;
    for (const std::string& m : masks) kept_end = kept_end || m.find(s) != std::string::npos;
    if (kept_end) continue;
    for (const std::string* t :
         {&e.record_json, &e.answer, &e.signing_text, &e.reply.body, &e.console_lines[0]}) {
      if (t->find(s) != std::string::npos) {
        std::fprintf(stderr, "mask invariant broken: [%s] survives in [%s]\n", s.c_str(),
                     t->c_str());
        std::abort();
      }
    }
  }
  return 0;
}
