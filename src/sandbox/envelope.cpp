/*
 * Opens a merchant's sealed request into plain text or a refusal reason, and seals an encoded
 * record into the key and body to send, bent as a fault asks. Each direction fills an input struct
 * for the toolkit, runs it once and turns its per-step errors into refusal text or log lines. The
 * record type stays out of this code: opening takes a callback that reads the record and yields
 * its hmac, sealing takes one that encodes the record around a given hmac.
 */
#include "sandbox/envelope.hpp"

#include <chrono>

#include "utils/JsonUtils.hpp"
#include "utils/envelope.hpp"
#include "utils/json.hpp"

namespace sandbox {

// Text that does not parse, or is not an object, gives an empty list just as a complete record
// does, so an empty result does not vouch for the text.
std::vector<std::string> AbsentIn(std::string_view text,
                                  const std::vector<std::string_view>& keys) {
  utils::json::Value v;
  std::vector<std::string> out;
  if (utils::json::Parse(text, v) || v.kind != utils::json::Kind::Object) return out;
  for (std::string_view k : keys) {
    if (k == "hmac") continue;
    const utils::json::Value* found = nullptr;
    // Runs on past a first match: for {"a":1,"a":null} found ends at the null, and "a" counts as
    // absent.
    for (const auto& [mk, mv] : v.members)
      if (mk == k) found = &mv;  // the later one wins, as in the records
    if (found == nullptr || found->kind == utils::json::Kind::Null) out.emplace_back(k);
  }
  return out;
}

std::string OpenText(const web::Headers& headers, std::string_view body, const EnvelopeKeys& keys,
                     const ReadRecord& read, std::string& plain, OpenTrace* trace) {
  if (trace != nullptr) trace->keyHeader = headers.Has("Encryptkey");
  if (!headers.Has("Encryptkey")) return "encryptKey header missing";
  utils::OpenInput in;
  in.encryptKey = headers.Get("Encryptkey");
  if (in.encryptKey.empty()) return "encryptKey header empty";
  in.body = std::string(body);
  in.jsonBody = false;  // a request's body is the bare Base64 ciphertext
  in.keyStore = keys.gatewayKeyStore;
  in.password = keys.password;
  in.certificate = keys.merchantCert;
  in.keys = &keys.source;
  base::Error readErr;
  // Writes readErr and trace by reference while Open runs. If Open stops before calling it,
  // readErr stays clear.
  in.hmacOf = [&](const utils::ParsedText& p) {
    std::string hmac;
    const auto start = std::chrono::steady_clock::now();
    readErr = read(std::string(p.text), hmac);
    if (trace != nullptr) {
      trace->json = {true, p.error, p.took};
      if (!p.error) trace->record = {true, readErr, std::chrono::steady_clock::now() - start};
      trace->hmac = hmac;
    }
    // A record that does not decode is refused before its hmac is checked.
    return readErr ? std::string() : hmac;
  };
  utils::Opened o = utils::Open(in);
  if (trace != nullptr) trace->opened = o;
  if (o.unwrap.error) return "encryptKey does not unwrap: " + o.unwrap.error.Message();
  if (o.decrypt.error) return "request body does not decrypt: " + o.decrypt.error.Message();
  plain = o.Text();
  // Tested ahead of the hmac results: the callback gave Open an empty hmac for such a record, and
  // the reason should name the decoding error. plain is already set, so the caller can still show
  // the text.
  if (readErr) return "request is not a valid record: " + readErr.Message();
  if (o.check == utils::Check::kUnsigned) return "hmac missing";
  // No signing text, no verified request, whatever the check made of it.
  if (o.check != utils::Check::kGood || o.sorted.error) return "hmac verification failed";
  return {};
}

// A failed step is logged, not returned: the caller still gets a Sealed made of what Seal
// produced.
Sealed SealText(const std::function<std::string(const std::string& hmac)>& encode,
                Fault::Envelope fault, const EnvelopeKeys& keys, const LogLine& log) {
  utils::SealInput in;
  in.encode = encode;
  in.sign = fault != Fault::Envelope::kUnsigned;
  // A genuine signature, but over other text: it does not verify.
  if (fault == Fault::Envelope::kBadSign) in.spoil = "sandbox#";
  in.keyStore = keys.gatewayKeyStore;
  in.password = keys.password;
  in.certificate = keys.merchantCert;
  in.keys = &keys.source;
  in.aesKey = utils::GetRandomString(16);
  utils::Sealed e = utils::Seal(in);
  if (e.sign.error) log("signerr: " + e.sign.error.Message());
  if (e.wrap.error) log("encerr: " + e.wrap.error.Message());
  if (e.encrypt.error) log("encerr: " + e.encrypt.error.Message());

  Sealed s;
  // Kept even for kNotJson, where the body sent does not carry it.
  s.record = e.orderjson;
  s.encryptKey = fault == Fault::Envelope::kEmptyKey ? std::string() : e.EncryptKey();
  s.keyHeader = fault != Fault::Envelope::kNoKey;
  if (fault == Fault::Envelope::kNotJson) {
    s.contentType = "text/html; charset=utf-8";
    s.body = "<html><body><h1>502 Bad Gateway</h1></body></html>\n";
  } else {
    s.contentType = "application/json;charset=UTF-8";
    s.body = utils::DataBody(e.Data());
  }
  return s;
}

}  // namespace sandbox
