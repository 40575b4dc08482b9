#include "journal/entry_json.hpp"

#include <array>
#include <ctime>

#include "journal/outcome.hpp"
#include "models/operations.hpp"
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
  o.Raw("outcome", OutcomeJson(OutcomeOf(e)));
  std::string ids;
  ObjectWriter i(ids);
  for (const auto& [k, v] : e.ids) i.Str(k, v);
  i.End();
  o.Raw("ids", ids);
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
  const models::Operation* row = models::RouteAt(route);
  return std::string(row && !row->name.empty() ? row->name : route);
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
  o.Str("record_json", e.record_json);
  o.Str("signing_text", e.signing_text);
  o.Str("signing_sha1", e.signing_sha1);
  o.Str("hmac", e.hmac);
  o.Str("encrypt_key", e.encrypt_key);
  o.Int("request_cipher_size", e.request_cipher_size);
  o.Str("request_cipher_sha256", e.request_cipher_sha256);
  o.Int("answer_cipher_size", e.answer_cipher_size);
  o.Str("answer_cipher_sha256", e.answer_cipher_sha256);
  o.Int("answer_status", e.answer_status);
  o.Raw("answer_headers", PairsJson(e.answer_headers));
  o.Str("answer", e.answer);
  o.Str("answer_signing_text", e.answer_signing_text);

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

  o.Str("notify_body", e.notify_body);
  o.Str("notify_encrypt_key", e.notify_encrypt_key);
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
  if (const json::Value* outcome = Member(v, "outcome");
      outcome && outcome->kind == json::Kind::Object)
    e.outcome = GetStr(*outcome, "code");
  if (const json::Value* ids = Member(v, "ids"); ids && ids->kind == json::Kind::Object)
    for (const auto& [k, id] : ids->members) e.ids.emplace_back(k, id.text);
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
  out = std::move(e);
  return {};
}

}  // namespace journal
