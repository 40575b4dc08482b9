#include "tool/ops.hpp"

#include <chrono>
#include <regex>
#include <type_traits>

#include "base/file.hpp"
#include "models/codec.hpp"
#include "models/operations.hpp"
#include "utils/HttpClient.hpp"
#include "utils/JsonUtils.hpp"
#include "utils/envelope.hpp"

namespace tool {
namespace {

// How long a step waits for the gateway's answer.
constexpr long kAnswerLimitMs = 60000;

// The operations whose requestId is a new number of the merchant's, unique
// per merchant at the gateway; the others' name an earlier order or refund.
constexpr std::string_view kNewNumber[] = {models::ops::kOrder.route, models::ops::kRefund.route};

// The form keys of a record's text fields, as models::FillFromForm reads them.
template <models::Record T>
void FormKeysOf(std::span<const models::FormKey> formKeys, const std::string& prefix,
                std::vector<std::string>& out) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = typename std::decay_t<decltype(f)>::Member;
              if constexpr (std::is_same_v<M, std::string>) {
                if (prefix.empty() && f.key() == "hmac") return;
                std::string_view key =
                    models::fill::FormKeyOf(prefix + std::string(f.key()), f.key(), formKeys);
                if (!key.empty()) out.emplace_back(key);
              } else if constexpr (models::codec::IsList<M>::value) {
                out.emplace_back(f.key());
              } else {
                FormKeysOf<M>(formKeys, prefix + std::string(f.key()) + ".", out);
              }
            }(),
            ...);
      },
      models::FieldsOf<T>());
}

template <models::Record T>
std::vector<std::string> KeysOf() {
  std::vector<std::string> out;
  std::apply([&](const auto&... f) { (out.emplace_back(f.key()), ...); }, models::FieldsOf<T>());
  return out;
}

std::string Unescape(std::string s) {
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (const auto& [from, to] : kEntities) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1))
      s.replace(at, std::string_view(from).size(), to);
  }
  return s;
}

template <class Op>
CallResult Call(const std::string& apiBase, const std::map<std::string, std::string>& form,
                const Keys& keys) {
  CallResult out;
  typename Op::Request record{};
  auto lookup = [&form](std::string_view key) {
    auto it = form.find(std::string(key));
    return it == form.end() ? std::string() : it->second;
  };
  base::Error listErr = models::FillFromForm(record, lookup, Op::info.formKeys);
  if (listErr && !lookup("productDetails").empty()) {
    out.error = base::Error("productDetails: " + listErr.Message());
    return out;
  }
  std::string requestId;
  if constexpr (requires { record.RequestId; }) {
    if (Op::info.requestIdHeader) requestId = record.RequestId;
  }
  utils::SealInput in;
  in.encode = [&record](const std::string& hmac) {
    record.Hmac = hmac;
    return models::Encode(record);
  };
  in.keyStore = keys.keyStore;
  in.password = keys.password;
  in.certificate = keys.certificate;
  in.aesKey = utils::GetRandomString(16);
  utils::Sealed sealed = utils::Seal(in);
  for (const utils::Step* s : sealed.Steps()) {
    if (s->error) {
      out.error = base::Error(std::string(utils::StepName(s->id)) + ": " + s->error.Message());
      return out;
    }
  }
  out.requestJson = sealed.orderjson;
  FlattenText(out.requestJson, out.request);

  const auto start = std::chrono::steady_clock::now();
  web::ClientResponse resp;
  web::ClientRequest req = utils::GatewayRequest(apiBase + std::string(Op::info.path),
                                                 sealed.EncryptKey(), record.MerchantId,
                                                 requestId, sealed.Data());
  // Unlike the console's, a run in CI must end: a gateway that never
  // answers fails the step.
  req.timeout_ms = kAnswerLimitMs;
  web::ClientResult sent = web::Do(req, resp);
  out.micros = std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count();
  if (sent.err) {
    out.error = sent.err;
    return out;
  }
  out.http = resp.status;
  typename Op::Answer back{};
  auto hmacOf = [&back](const utils::ParsedText& parsed) {
    if (!parsed.error) models::Decode(parsed.tree, back);
    return back.Hmac;
  };
  utils::Answer a =
      utils::OpenAnswer(sent, resp, keys.keyStore, keys.password, hmacOf, keys.certificate);
  out.check = std::string(utils::CheckName(a.opened.check));
  if (a.error) out.openError = a.error.Message();
  if (a.opened.noData) out.openError = "NO Data (the Encryptkey header is empty)";
  out.answerText = a.opened.Text();
  if (!out.answerText.empty() && !FlattenText(out.answerText, out.answer) && out.openError.empty())
    out.openError = "the decrypted answer is not a JSON object";
  return out;
}

}  // namespace

void Flatten(const utils::json::Value& v, const std::string& prefix, Fields& out) {
  using utils::json::Kind;
  switch (v.kind) {
    case Kind::Null:
      break;
    case Kind::Bool:
      out[prefix] = v.boolean ? "true" : "false";
      break;
    case Kind::Number:
      out[prefix] = utils::json::FormatNumber(v.number);
      break;
    case Kind::String:
      out[prefix] = v.text;
      break;
    case Kind::Array:
      for (std::size_t i = 0; i < v.items.size(); ++i)
        Flatten(v.items[i], prefix + (prefix.empty() ? "" : ".") + std::to_string(i), out);
      break;
    case Kind::Object:
      for (const auto& [k, m] : v.members)
        Flatten(m, prefix + (prefix.empty() ? "" : ".") + k, out);
      break;
  }
}

bool FlattenText(std::string_view text, Fields& out) {
  utils::json::Value v;
  if (utils::json::Parse(text, v) || v.kind != utils::json::Kind::Object) return false;
  Flatten(v, "", out);
  return true;
}

const std::vector<OperationInfo>& OperationsInfo() {
  static const std::vector<OperationInfo> all = [] {
    std::vector<OperationInfo> v;
    models::ForEachOperation([&](auto op) {
      using Op = decltype(op);
      OperationInfo i;
      i.name = std::string(Op::info.route.substr(1));
      i.path = std::string(Op::info.path);
      FormKeysOf<typename Op::Request>(Op::info.formKeys, "", i.formKeys);
      i.answerKeys = KeysOf<typename Op::Answer>();
      i.requestKeys = KeysOf<typename Op::Request>();
      for (std::string_view r : kNewNumber) i.newNumber = i.newNumber || r == Op::info.route;
      v.push_back(std::move(i));
    });
    return v;
  }();
  return all;
}

const OperationInfo* FindOperation(std::string_view name) {
  for (const OperationInfo& o : OperationsInfo())
    if (o.name == name) return &o;
  return nullptr;
}

std::vector<std::string> NotificationKeys(std::string_view kind) {
  std::vector<std::string> out;
  if (kind != "refund") out = KeysOf<models::PayOrderBacks>();
  if (kind != "payment")
    for (const std::string& k : KeysOf<models::RefundOrderBack>()) out.push_back(k);
  return out;
}

FormDefaults DefaultsOf(const OperationInfo& op) {
  FormDefaults out;
  const models::Operation* row = models::RouteAt("/" + op.name);
  if (!row) return out;
  auto [page, err] =
      base::ReadWholeFile(std::string(row->page), std::size_t{1} << 20, base::FileKind::kRegular);
  if (err) {
    out.error = err;
    return out;
  }
  static const std::regex input("<input\\b[^>]*>", std::regex::icase);
  static const std::regex name("\\bname=\"([^\"]*)\"");
  static const std::regex value("\\bvalue=\"([^\"]*)\"");
  for (std::sregex_iterator it(page.begin(), page.end(), input), end; it != end; ++it) {
    std::smatch n, val;
    const std::string tag = it->str();
    if (std::regex_search(tag, n, name) && std::regex_search(tag, val, value) &&
        !val[1].str().empty())
      out.values[Unescape(n[1].str())] = Unescape(val[1].str());
  }
  return out;
}

CallResult CallOperation(const OperationInfo& op, const std::string& apiBase,
                         const std::map<std::string, std::string>& form, const Keys& keys) {
  CallResult out;
  models::ForEachOperation([&](auto o) {
    using Op = decltype(o);
    if (Op::info.route.substr(1) == op.name) out = Call<Op>(apiBase, form, keys);
  });
  return out;
}

}  // namespace tool
