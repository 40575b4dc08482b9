#include "sandbox/envelope.hpp"

#include "utils/JsonUtils.hpp"
#include "utils/RSAEncryptCert.hpp"
#include "utils/json.hpp"

namespace sandbox {

std::string OpenText(const web::Headers& headers, std::string_view body, const EnvelopeKeys& keys,
                     std::string& plain) {
  if (!headers.Has("Encryptkey")) return "encryptKey header missing";
  std::string wrapped = headers.Get("Encryptkey");
  if (wrapped.empty()) return "encryptKey header empty";
  auto [aeskey, perr] = utils::PrivateDecrypt(wrapped, keys.gatewayKeyStore, keys.password);
  if (perr) return "encryptKey does not unwrap: " + perr.Message();
  auto [text, aerr] = utils::AesECBDecrypt(body, aeskey);
  if (aerr) return "request body does not decrypt: " + aerr.Message();
  plain = std::move(text);
  return {};
}

std::string CheckSignature(const std::string& plain, const std::string& hmac,
                           const EnvelopeKeys& keys) {
  auto [sorted, serr] = utils::GetDelJson(plain, "hmac");
  if (serr || utils::VerifySign(utils::Sha1(sorted), keys.merchantCert, hmac)) {
    return "hmac verification failed";
  }
  return {};
}

Sealed SealText(const std::function<std::string(const std::string& hmac)>& encode,
                Fault::Envelope fault, const EnvelopeKeys& keys, const LogLine& log) {
  std::string hmac;
  if (fault != Fault::Envelope::kUnsigned) {
    auto [sorted, oerr] = utils::GetMapSortJson(encode(""));
    // A genuine signature, but over other text: it does not verify.
    if (fault == Fault::Envelope::kBadSign) sorted += "sandbox#";
    auto [signature, err] = utils::Sign(utils::Sha1(sorted), keys.gatewayKeyStore, keys.password);
    if (err) log("signerr: " + err.Message());
    hmac = signature;
  }
  Sealed s;
  s.record = encode(hmac);
  std::string aeskey = utils::GetRandomString(16);
  auto [wrapped, enerr] = utils::PublicEncrypt(aeskey, keys.merchantCert);
  if (enerr) log("encerr: " + enerr.Message());
  auto [data, aerr] = utils::AesECBEncrypt(s.record, aeskey);
  if (aerr) log("encerr: " + aerr.Message());
  s.encryptKey = fault == Fault::Envelope::kEmptyKey ? std::string() : wrapped;
  s.keyHeader = fault != Fault::Envelope::kNoKey;
  if (fault == Fault::Envelope::kNotJson) {
    s.contentType = "text/html; charset=utf-8";
    s.body = "<html><body><h1>502 Bad Gateway</h1></body></html>\n";
  } else {
    s.contentType = "application/json;charset=UTF-8";
    s.body = "{\"data\":";
    utils::json::AppendString(s.body, data);
    s.body += "}";
  }
  return s;
}

}  // namespace sandbox
