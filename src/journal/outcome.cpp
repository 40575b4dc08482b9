#include "journal/outcome.hpp"

#include <array>
#include <charconv>

#include "base/text.hpp"
#include "journal/store.hpp"
#include "utils/envelope.hpp"
#include "utils/json.hpp"

namespace journal {
namespace {

struct CauseName {
  std::string_view code;
  std::string_view label;
};
constexpr std::array<CauseName, kCauseCount> kCauses = {{
    {"ok", "成功"},
    {"local", "发送前失败"},
    {"no_answer", "网关无应答"},
    {"not_json", "应答不是 JSON"},
    {"no_key", "应答没有密钥"},
    {"unwrap", "应答密钥解不开"},
    {"decrypt", "应答无法解密"},
    {"unsigned", "应答未签名"},
    {"bad_signature", "验签失败"},
    {"gateway_failed", "网关返回 FAILED"},
    {"other_error", "其他错误"},
}};

bool HasKeyHeader(const Entry& e) {
  if (e.kind == "notification") return !e.notify_encrypt_key.empty();
  for (const auto& [name, value] : e.answer_headers)
    if (base::EqualFoldAscii(name, "Encryptkey") && !value.empty()) return true;
  return false;
}

// The body held {"data": ...} with something in it.
bool HasData(const Entry& e) {
  if (e.kind == "notification") return !utils::DecodeResponseBack(e.notify_body).Data.empty();
  return e.answer_cipher_size > 0;
}

// The first failed step names the cause; the steps before the transport
// are the request's own.
Cause FromSteps(const Entry& e, Outcome& o) {
  bool sent = e.kind != "exchange";  // notifications and posts start at the answer
  bool opened = false;
  for (const Step& s : e.steps) {
    if (s.name == "unwrap") opened = true;
    if (s.error.empty()) {
      if (s.name == "transport") sent = true;
      continue;
    }
    o.step = s.name;
    o.error = s.error;
    if (s.name == "transport") return Cause::kNoAnswer;
    if (!sent) return Cause::kLocal;
    if (s.name == "unwrap") return HasKeyHeader(e) ? Cause::kUnwrap : Cause::kNoKey;
    if (s.name == "decrypt") return HasData(e) ? Cause::kDecrypt : Cause::kNotJson;
    if (s.name == "verify") return Cause::kBadSignature;
    return Cause::kOtherError;
  }
  if (e.check == "bad") return Cause::kBadSignature;
  if (e.check == "unsigned") return Cause::kUnsigned;
  if (e.status == "FAILED") return Cause::kGatewayFailed;
  if (e.check == "none" && e.kind != "post") {
    // No transport step: a summary kept before the cause was, whose answer
    // never came as far as anyone can tell.
    if (!sent) return Cause::kNoAnswer;
    // Answered (or notified) with an empty key header: nothing was opened
    // ("NO Data").
    if (!opened) return Cause::kNoKey;
  }
  return Cause::kOtherError;
}

}  // namespace

std::string_view CauseCode(Cause c) { return kCauses[static_cast<std::size_t>(c)].code; }
std::string_view CauseLabel(Cause c) { return kCauses[static_cast<std::size_t>(c)].label; }

Cause CauseFromCode(std::string_view code) {
  for (std::size_t i = 0; i < kCauses.size(); ++i)
    if (kCauses[i].code == code) return static_cast<Cause>(i);
  return Cause::kOtherError;
}

Outcome OutcomeOf(const Entry& e) {
  Outcome o;
  o.http_status = e.answer_status;
  if (!IsFailure(e)) return o;
  o.error = e.error;
  // A summary read back carries no steps, only the code they gave.
  if (e.steps.empty() && !e.outcome.empty() && e.outcome != "ok") {
    o.cause = CauseFromCode(e.outcome);
  } else {
    o.cause = FromSteps(e, o);
  }
  return o;
}

std::string OutcomeJson(const Outcome& o) {
  std::string out;
  AppendOutcomeJson(out, o);
  return out;
}

void AppendOutcomeJson(std::string& out, const Outcome& o) {
  namespace json = utils::json;
  out += "{\"code\":";
  json::AppendString(out, CauseCode(o.cause));
  out += ",\"label\":";
  json::AppendString(out, CauseLabel(o.cause));
  out += o.Failed() ? ",\"failed\":true" : ",\"failed\":false";
  out += ",\"step\":";
  json::AppendString(out, o.step);
  out += ",\"error\":";
  json::AppendString(out, o.error);
  out += ",\"http_status\":";
  char buf[12];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, o.http_status);
  (void)ec;  // 12 bytes hold every int
  out.append(buf, static_cast<std::size_t>(end - buf));
  out += '}';
}

}  // namespace journal
