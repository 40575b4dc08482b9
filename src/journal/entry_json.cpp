#include "journal/entry_json.hpp"

#include <array>
#include <ctime>

#include "utils/crypto.hpp"
#include "utils/json.hpp"

namespace journal {
namespace {

namespace json = utils::json;

// Members written in order, commas handled here.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  void Str(std::string_view key, std::string_view value) {
    Key(key);
    json::AppendString(out_, value);
  }
  void Int(std::string_view key, std::int64_t value) {
    Key(key);
    out_ += std::to_string(value);
  }
  // value is JSON already.
  void Raw(std::string_view key, std::string_view value) {
    Key(key);
    out_ += value;
  }
  void End() { out_ += '}'; }

 private:
  void Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    json::AppendString(out_, key);
    out_ += ':';
  }
  std::string& out_;
  bool first_ = true;
};

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF), which JSON can carry byte for byte.
bool IsUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || c > 0xF4 || end - p < n) return false;
    for (int i = 1; i < n; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F) || (c == 0xF0 && p[1] < 0x90) ||
        (c == 0xF4 && p[1] > 0x8F))
      return false;
    p += n;
  }
  return true;
}

// The bytes of these artefacts come from the peer as they are; text that
// is not UTF-8 is kept as Base64 (named in "base64"), since JSON would
// replace each such byte with a six-byte escape of U+FFFD and lose it.
constexpr std::string_view kBinaryFields[] = {"record_json", "signing_text", "answer",
                                              "answer_signing_text", "notify_body"};

void Artefact(ObjectWriter& o, std::string_view key, std::string_view value,
              std::vector<std::string_view>& base64) {
  if (IsUtf8(value)) return o.Str(key, value);
  base64.push_back(key);
  o.Str(key, utils::Base64Encode(value));
}

std::string PairsJson(const std::vector<Pair>& pairs) {
  // An array of [name, value]: order and repeated names both matter.
  std::string out = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += ',';
    out += '[';
    json::AppendString(out, pairs[i].first);
    out += ',';
    json::AppendString(out, pairs[i].second);
    out += ']';
  }
  return out + "]";
}

void WriteSummary(ObjectWriter& o, const Entry& e) {
  o.Int("id", e.id);
  o.Str("time", FormatTime(e.time_ms));
  o.Int("time_ms", e.time_ms);
  o.Str("kind", e.kind);
  o.Str("route", e.route);
  o.Str("operation", OperationName(e.route));
  o.Str("gateway_url", e.gateway_url);
  o.Str("request_id", e.request_id);
  o.Str("order_id", e.order_id);
  o.Str("bind_card_id", e.bind_card_id);
  o.Str("status", e.status);
  o.Str("check", e.check);
  o.Int("duration_ms", e.duration_ms);
  o.Str("error", e.error);
}

const json::Value* Member(const json::Value& obj, std::string_view key) {
  const json::Value* found = nullptr;
  for (const auto& [k, v] : obj.members)
    if (k == key) found = &v;  // the later one wins, as in the records
  return found;
}

std::string GetStr(const json::Value& obj, std::string_view key) {
  const json::Value* v = Member(obj, key);
  return v && v->kind == json::Kind::String ? v->text : std::string();
}

std::int64_t GetInt(const json::Value& obj, std::string_view key) {
  const json::Value* v = Member(obj, key);
  return v && v->kind == json::Kind::Number ? static_cast<std::int64_t>(v->number) : 0;
}

std::vector<Pair> GetPairs(const json::Value& obj, std::string_view key) {
  std::vector<Pair> out;
  const json::Value* v = Member(obj, key);
  if (!v || v->kind != json::Kind::Array) return out;
  for (const json::Value& item : v->items) {
    if (item.kind != json::Kind::Array || item.items.size() != 2) continue;
    out.emplace_back(item.items[0].text, item.items[1].text);
  }
  return out;
}

}  // namespace

std::size_t StoredSize(std::string_view text) {
  if (!IsUtf8(text)) return (text.size() + 2) / 3 * 4;
  std::string out;
  json::AppendString(out, text);
  return out.size() - 2;
}

std::string FormatTime(std::int64_t time_ms) {
  std::time_t secs = static_cast<std::time_t>(time_ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::array<char, 40> buf{};
  std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf.data();
  int ms = static_cast<int>(time_ms % 1000);
  out += '.';
  out += static_cast<char>('0' + ms / 100);
  out += static_cast<char>('0' + ms / 10 % 10);
  out += static_cast<char>('0' + ms % 10);
  return out + "Z";
}

std::string OperationName(std::string_view route) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"/bindCard", "绑定银行卡"},
      {"/bindCardKaptcha", "获取绑卡验证码"},
      {"/bindCardConfirm", "确认绑卡"},
      {"/bindCardQuery", "绑卡查询"},
      {"/unbindCard", "解除绑卡"},
      {"/receiptPayment", "确认收款"},
      {"/order", "支付下单"},
      {"/query", "订单查询"},
      {"/refund", "退款"},
      {"/refundQuery", "退款查询"},
      {"/post", "原始报文发送"},
      {"/notify", "支付通知"},
      {"/refundNotify", "退款通知"},
      {"/callback", "支付回跳"},
  };
  for (const auto& [r, name] : kNames)
    if (r == route) return std::string(name);
  return std::string(route);
}

std::string SummaryJson(const Entry& e) {
  std::string out;
  ObjectWriter o(out);
  WriteSummary(o, e);
  o.End();
  return out;
}

std::string EntryJson(const Entry& e) {
  std::string out;
  ObjectWriter o(out);
  WriteSummary(o, e);
  o.Raw("form", PairsJson(e.form));
  std::vector<std::string_view> base64;
  Artefact(o, "record_json", e.record_json, base64);
  Artefact(o, "signing_text", e.signing_text, base64);
  o.Str("signing_sha1", e.signing_sha1);
  o.Str("hmac", e.hmac);
  o.Str("encrypt_key", e.encrypt_key);
  o.Int("request_cipher_size", e.request_cipher_size);
  o.Str("request_cipher_sha256", e.request_cipher_sha256);
  o.Int("answer_cipher_size", e.answer_cipher_size);
  o.Str("answer_cipher_sha256", e.answer_cipher_sha256);
  o.Int("answer_status", e.answer_status);
  o.Raw("answer_headers", PairsJson(e.answer_headers));
  Artefact(o, "answer", e.answer, base64);
  Artefact(o, "answer_signing_text", e.answer_signing_text, base64);

  std::string steps = "[";
  for (std::size_t i = 0; i < e.steps.size(); ++i) {
    if (i) steps += ',';
    ObjectWriter s(steps);
    s.Str("name", e.steps[i].name);
    s.Int("duration_us", e.steps[i].duration_us);
    s.Str("error", e.steps[i].error);
    s.End();
  }
  o.Raw("steps", steps + "]");

  std::string lines = "[";
  for (std::size_t i = 0; i < e.console_lines.size(); ++i) {
    if (i) lines += ',';
    json::AppendString(lines, e.console_lines[i]);
  }
  o.Raw("console_lines", lines + "]");

  std::string reply;
  ObjectWriter r(reply);
  r.Int("status", e.reply.status);
  r.Str("content_type", e.reply.content_type);
  r.Str("body", e.reply.body);
  r.End();
  o.Raw("reply", reply);

  Artefact(o, "notify_body", e.notify_body, base64);
  o.Str("notify_encrypt_key", e.notify_encrypt_key);
  if (!base64.empty()) {
    std::string names = "[";
    for (std::size_t i = 0; i < base64.size(); ++i) {
      if (i) names += ',';
      json::AppendString(names, base64[i]);
    }
    o.Raw("base64", names + "]");
  }
  if (!e.cuts.empty()) {
    std::string cuts = "[";
    for (std::size_t i = 0; i < e.cuts.size(); ++i) {
      if (i) cuts += ',';
      ObjectWriter c(cuts);
      c.Str("field", e.cuts[i].field);
      c.Int("size", e.cuts[i].size);
      c.Str("sha256", e.cuts[i].sha256);
      c.End();
    }
    o.Raw("cuts", cuts + "]");
  }
  o.End();
  return out;
}

base::Error ParseEntry(std::string_view text, Entry& out) {
  json::Value v;
  if (base::Error err = json::Parse(text, v)) return err;
  if (v.kind != json::Kind::Object) return base::Error("journal entry: not an object");
  Entry e;
  e.id = GetInt(v, "id");
  e.time_ms = GetInt(v, "time_ms");
  e.kind = GetStr(v, "kind");
  e.route = GetStr(v, "route");
  e.gateway_url = GetStr(v, "gateway_url");
  e.request_id = GetStr(v, "request_id");
  e.order_id = GetStr(v, "order_id");
  e.bind_card_id = GetStr(v, "bind_card_id");
  e.status = GetStr(v, "status");
  e.check = GetStr(v, "check");
  e.duration_ms = GetInt(v, "duration_ms");
  e.error = GetStr(v, "error");
  e.form = GetPairs(v, "form");
  e.record_json = GetStr(v, "record_json");
  e.signing_text = GetStr(v, "signing_text");
  e.signing_sha1 = GetStr(v, "signing_sha1");
  e.hmac = GetStr(v, "hmac");
  e.encrypt_key = GetStr(v, "encrypt_key");
  e.request_cipher_size = GetInt(v, "request_cipher_size");
  e.request_cipher_sha256 = GetStr(v, "request_cipher_sha256");
  e.answer_cipher_size = GetInt(v, "answer_cipher_size");
  e.answer_cipher_sha256 = GetStr(v, "answer_cipher_sha256");
  e.answer_status = static_cast<int>(GetInt(v, "answer_status"));
  e.answer_headers = GetPairs(v, "answer_headers");
  e.answer = GetStr(v, "answer");
  e.answer_signing_text = GetStr(v, "answer_signing_text");
  if (const json::Value* steps = Member(v, "steps"); steps && steps->kind == json::Kind::Array) {
    for (const json::Value& s : steps->items)
      e.steps.push_back({GetStr(s, "name"), GetInt(s, "duration_us"), GetStr(s, "error")});
  }
  if (const json::Value* lines = Member(v, "console_lines");
      lines && lines->kind == json::Kind::Array) {
    for (const json::Value& l : lines->items) e.console_lines.push_back(l.text);
  }
  if (const json::Value* reply = Member(v, "reply"); reply && reply->kind == json::Kind::Object) {
    e.reply.status = static_cast<int>(GetInt(*reply, "status"));
    e.reply.content_type = GetStr(*reply, "content_type");
    e.reply.body = GetStr(*reply, "body");
  }
  e.notify_body = GetStr(v, "notify_body");
  e.notify_encrypt_key = GetStr(v, "notify_encrypt_key");
  if (const json::Value* names = Member(v, "base64"); names && names->kind == json::Kind::Array) {
    std::string* fields[] = {&e.record_json, &e.signing_text, &e.answer, &e.answer_signing_text,
                             &e.notify_body};
    for (const json::Value& name : names->items)
      for (std::size_t i = 0; i < std::size(kBinaryFields); ++i)
        if (name.text == kBinaryFields[i]) {
          auto [bytes, err] = utils::Base64Decode(*fields[i]);
          if (!err) *fields[i] = std::move(bytes);
        }
  }
  if (const json::Value* cuts = Member(v, "cuts"); cuts && cuts->kind == json::Kind::Array) {
    for (const json::Value& c : cuts->items)
      e.cuts.push_back({GetStr(c, "field"), GetInt(c, "size"), GetStr(c, "sha256")});
  }
  out = std::move(e);
  return {};
}

}  // namespace journal
