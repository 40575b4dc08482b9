#include "utils/envelope.hpp"

#include <openssl/evp.h>

#include "base/text.hpp"
#include "utils/JsonUtils.hpp"
#include "utils/crypto.hpp"
#include "utils/json.hpp"
#include "web/http.hpp"

namespace utils {
namespace {

std::string Hex(const unsigned char* p, unsigned int n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

std::string HexDigest(const EVP_MD* md, std::string_view data) {
  CryptoScope scope;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) return {};
  return Hex(out, len);
}

// Runs fn (which fills the step's value and error) and times it.
template <class Fn>
void RunStep(Step& step, Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  step.took = std::chrono::steady_clock::now() - start;
  step.ran = true;
}

// The signing text of a parsed text without its own "hmac", and its Sha1
// with spoil appended: what the signer signs and the checker checks.
void DigestSteps(const ParsedText& parsed, std::string_view spoil, Step& sorted, Step& digest,
                 std::vector<std::string>& nulls) {
  RunStep(sorted, [&] {
    auto [value, err] = GetDelJson(parsed.tree, "hmac", &nulls);
    sorted.value = std::move(value);
    sorted.error = std::move(err);
  });
  sorted.took += parsed.took;
  RunStep(digest, [&] { digest.value = Sha1(sorted.value + std::string(spoil)); });
}

}  // namespace

std::string_view StepName(StepId id) {
  static constexpr std::string_view kNames[] = {
      "sorted text", "sha1", "hmac", "key wrap", "aes", "transport", "unwrap", "decrypt", "verify"};
  return kNames[static_cast<int>(id)];
}

std::string_view CheckName(Check c) {
  static constexpr std::string_view kNames[] = {"none", "unsigned", "bad", "good"};
  return kNames[static_cast<int>(c)];
}

Signed SignText(std::string_view text, const std::string& keyStore, const std::string& password,
                std::string_view spoil, const KeySource& keys) {
  Signed out;
  const ParsedText parsed = ParseText(text);
  DigestSteps(parsed, spoil, out.sorted, out.digest, out.nulls);
  RunStep(out.sign, [&] {
    auto [hmac, err] = Sign(out.digest.value, keyStore, password, keys);
    out.sign.value = std::move(hmac);
    out.sign.error = std::move(err);
  });
  return out;
}

Sealed Seal(const SealInput& in) {
  const KeySource& keys = *in.keys;
  Sealed s;
  s.orderdata = in.encode("");
  if (in.sign) {
    // The hmac member is still empty, so the signing text is the one the
    // peer checks; the hmac is sent even when signing failed.
    Signed sig = SignText(s.orderdata, in.keyStore, in.password, in.spoil, keys);
    s.nulls = std::move(sig.nulls);
    s.sorted = std::move(sig.sorted);
    s.digest = std::move(sig.digest);
    s.sign = std::move(sig.sign);
  }
  s.orderjson = in.encode(s.sign.value);
  RunStep(s.wrap, [&] {
    WrappedKey w = WrapKey(in.aesKey, in.certificate, keys);
    s.wrap.value = std::move(w.key);
    s.wrap.error = std::move(w.error);
    s.wrapFault = w.fault;
  });
  RunStep(s.encrypt, [&] {
    auto [data, err] = AesECBEncrypt(s.orderjson, in.aesKey);
    s.encrypt.value = std::move(data);
    s.encrypt.error = std::move(err);
  });
  return s;
}

std::string DataBody(std::string_view data) {
  std::string body = "{\"data\":";
  json::AppendString(body, data);
  body += "}";
  return body;
}

ResponseBack DecodeResponseBack(std::string_view body) {
  ResponseBack back;
  json::Value root;
  if (json::Parse(body, root) || root.kind != json::Kind::Object) return back;
  // "data" in any letter case fills Data; the later member wins; a value that
  // is not a text leaves it as it was.
  for (const auto& [key, value] : root.members) {
    if (!base::EqualFoldAscii(key, "data")) continue;
    if (value.kind == json::Kind::String) back.Data = value.text;
  }
  return back;
}

const Step* Opened::Failed() const {
  if (unwrap.error) return &unwrap;
  if (decrypt.error) return &decrypt;
  return nullptr;
}

ParsedText ParseText(std::string_view text) {
  ParsedText p;
  p.text = text;
  const auto start = std::chrono::steady_clock::now();
  p.error = json::ParseFlat(text, p.tree);
  p.took = std::chrono::steady_clock::now() - start;
  return p;
}

void CheckText(const ParsedText& parsed, const std::string& rhmac, const std::string& certificate,
               Opened& out, const KeySource& keys) {
  out.rhmac = rhmac;
  if (rhmac.empty()) {
    out.check = Check::kUnsigned;
    return;
  }
  // Built from the text itself, so members the record lacks are covered.
  DigestSteps(parsed, "", out.sorted, out.digest, out.nulls);
  RunStep(out.verify,
          [&] { out.verify.error = VerifySign(out.digest.value, certificate, rhmac, keys); });
  out.check = out.verify.error ? Check::kBad : Check::kGood;
}

void CheckText(const std::string& text, const std::string& rhmac, const std::string& certificate,
               Opened& out, const KeySource& keys) {
  CheckText(ParseText(text), rhmac, certificate, out, keys);
}

Opened Open(const OpenInput& in) {
  const KeySource& keys = *in.keys;
  Opened o;
  if (in.encryptKey.empty()) {
    o.noData = true;
    return o;
  }
  RunStep(o.unwrap, [&] {
    auto [key, err] = PrivateDecrypt(in.encryptKey, in.keyStore, in.password, keys);
    // A key unwrapped from a faulty Base64 text is not used either.
    if (!err) o.unwrap.value = std::move(key);
    o.unwrap.error = std::move(err);
  });
  if (o.unwrap.error && !in.carryOn) return o;
  RunStep(o.decrypt, [&] {
    const std::string data = in.jsonBody ? DecodeResponseBack(in.body).Data : in.body;
    auto [text, err] = AesECBDecrypt(data, o.unwrap.value);
    if (!err) o.decrypt.value = std::move(text);
    o.decrypt.error = std::move(err);
  });
  if (o.Failed() != nullptr || !in.hmacOf) return o;
  const ParsedText parsed = ParseText(o.Text());
  CheckText(parsed, in.hmacOf(parsed), in.certificate, o, keys);
  return o;
}

std::string Sha1Hex(std::string_view data) { return HexDigest(EVP_sha1(), data); }
std::string Sha256Hex(std::string_view data) { return HexDigest(EVP_sha256(), data); }

}  // namespace utils
