/*
 * Turns one gateway request, as it was opened and answered, into a journal entry that explains it,
 * and stored entries back into JSON. Inspector::Record joins the Inbound, a description of the
 * merchant certificate and a diagnosis of the first step that failed. What has no field of its own
 * in the entry goes into its detail text as JSON, which InboundSummaryJson and InboundJson parse
 * again, so the member names written on one side must match those read on the other. The
 * certificate description is cached in the Inspector under its mutex and renewed when the file's
 * stat data changes.
 */
#include "sandbox/inspector.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "journal/entry_json.hpp"
#include "models/operations.hpp"
#include "sandbox/api_json.hpp"
#include "utils/RSAEncryptCert.hpp"
#include "utils/crypto.hpp"
#include "utils/envelope.hpp"
#include "utils/json.hpp"

namespace sandbox {
namespace {

namespace json = utils::json;

std::int64_t Micros(utils::Duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// Two lower-case digits per byte, high half first: the bytes 0a ff give "0a:ff" with colons and
// "0aff" without.
std::string Hex(const unsigned char* p, std::size_t n, bool colons) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (colons && i) out += ':';
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// The text is printed into a memory BIO, which still owns the bytes that data points to, so they
// are copied into out before BIO_free. An empty string stands for a BIO that could not be made as
// well as for an empty name.
std::string NameText(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return {};
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n > 0 ? n : 0));
  BIO_free(bio);
  return out;
}

std::string CertJson(const CertInfo& c) {
  std::string out;
  JsonObject o(out);
  o.Str("file", c.file).Str("subject", c.subject).Str("issuer", c.issuer).Str("serial", c.serial);
  o.Str("sha256", c.sha256).Str("not_after", c.notAfter).Int("bits", c.bits).Str("error", c.error);
  o.End();
  return out;
}

// The DigestInfo prefixes of the signatures a merchant's signer may make.
struct DigestKind {
  // The name doubles as the discriminator: SignatureCauses compares it with "MD5" to tell the
  // wanted digest from the others, so a renamed entry changes the diagnosis.
  const char* name;
  const EVP_MD* (*md)();
  // The lengths in the table are given explicitly because the byte strings contain a zero byte, at
  // which a string_view made from the bare pointer would end. A prefix cut short there would still
  // match, but would leave the rest of it in front of the digest.
  std::string_view prefix;
};
const DigestKind kDigests[] = {
    {"MD5", EVP_md5,
     std::string_view("\x30\x20\x30\x0c\x06\x08\x2a\x86\x48\x86\xf7\x0d\x02\x05\x05\x00\x04\x10",
                      18)},
    {"SHA-1", EVP_sha1,
     std::string_view("\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14", 15)},
    {"SHA-256", EVP_sha256,
     std::string_view(
         "\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19)},
};

// The raw digest bytes, not hex or Base64, so that they compare directly with what a signature
// holds. A failure gives an empty string, which cannot equal the recovered digest in
// SignatureCauses, since that one has at least one byte.
std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(out), n);
}

// Why an hmac does not verify over text, told from what the signature holds
// when opened with the certificate's public key: made with another key, with
// another digest, or over other bytes.
void SignatureCauses(const std::string& hmac, const std::string& text, const std::string& certPath,
                     Diagnosis& d) {
  utils::CryptoScope scope;
  auto [sig, b64err] = utils::Base64Decode(hmac);
  if (b64err) {
    d.causes.push_back("the hmac is not standard Base64 (" + b64err.Message() +
                       "): send the signature's bytes Base64-encoded, padded, without line breaks");
    return;
  }
  utils::CertificateKey cert = utils::LoadCertificate(certPath);
  if (cert.error) {
    d.causes.push_back("the sandbox cannot read its merchant certificate " + certPath + ": " +
                       cert.error.Message());
    return;
  }
  // An RSA signature is as long as the key's modulus, so the length alone can rule a key out: a
  // 2048-bit key makes 256 bytes, and a signature of 128 bytes cannot be its own. The same size is
  // the room the recovered data needs below.
  const int size = EVP_PKEY_get_size(cert.key.get());
  if (static_cast<int>(sig.size()) != size) {
    d.causes.push_back(
        "the hmac was not made with the private key of the certificate the "
        "sandbox checks with: the signature has " +
        std::to_string(sig.size()) + " bytes, that key makes " + std::to_string(size) +
        " (the wrong key store, or a certificate the sandbox was not given)");
    return;
  }
  // No signature digest is set on the context, so the recovery strips the PKCS#1 padding and hands
  // back everything inside it, prefix and digest together. Had a digest been set, OpenSSL would
  // check the prefix itself and another digest kind could not be told apart. A null ctx ends the
  // chain at its first test, and freeing null does nothing.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(cert.key.get(), nullptr);
  std::string info(static_cast<std::size_t>(size), '\0');
  std::size_t n = info.size();
  bool opened =
      ctx != nullptr && EVP_PKEY_verify_recover_init(ctx) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_verify_recover(ctx, reinterpret_cast<unsigned char*>(info.data()), &n,
                              reinterpret_cast<const unsigned char*>(sig.data()), sig.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!opened) {
    d.causes.push_back(
        "the hmac was not made with the private key of the certificate the sandbox checks with "
        "(see the certificate below): the request was signed with another key store, or the "
        "sandbox was given another merchant certificate (--merchant-cert)");
    return;
  }
  // The recovery stored the real length in n. With MD5 that is 18 bytes of prefix and 16 of
  // digest, so a 256-byte buffer shrinks to 34 bytes; without this the zeros behind it would count
  // as digest.
  info.resize(n);
  const DigestKind* kind = nullptr;
  for (const DigestKind& k : kDigests)
    if (info.size() > k.prefix.size() && info.compare(0, k.prefix.size(), k.prefix) == 0) kind = &k;
  if (kind == nullptr) {
    d.causes.push_back(
        "the signature opens with the certificate's key but holds no known digest: "
        "sign with RSA PKCS#1 v1.5 and MD5");
    return;
  }
  // The recovered digest is compared below with digests of the likely wrong inputs. sha1 holds the
  // 20 raw bytes that should have been signed and sha1b64 their text form.
  const std::string got = info.substr(kind->prefix.size());
  const std::string sha1 = Digest(EVP_sha1(), text);
  const std::string sha1b64 = utils::Sha1(text);
  // The digest kind is settled first, because the comparisons further down hash with MD5 and would
  // fail for another kind whatever was signed. Here the signer's input is tested with the signer's
  // own digest, so a request can be told that this is its one mistake.
  if (std::strcmp(kind->name, "MD5") != 0) {
    d.causes.push_back(std::string("the key is right but the signature is ") + kind->name +
                       "withRSA: the gateway's hmac is MD5withRSA over the SHA-1 of the signing "
                       "text");
    if (got == Digest(kind->md(), sha1)) d.causes.back() += " (the SHA-1 itself was right)";
    return;
  }
  if (got == Digest(EVP_md5(), text)) {
    d.causes.push_back(
        "the key is right but the signing text itself was signed: sign the 20 bytes of its "
        "SHA-1 instead");
  } else if (got == Digest(EVP_md5(), sha1b64)) {
    d.causes.push_back(
        "the key is right but the Base64 text of the SHA-1 was signed: sign the 20 bytes it "
        "stands for");
  } else {
    d.causes.push_back(
        "the key is right, the hmac was made over a different text: compare your signing "
        "text with the one the sandbox verified (below), character by character");
    d.showText = true;
  }
}

// Looks at the first 8 bytes, which leaves room for leading blanks or a byte order mark. Base64
// text has neither bracket, so a hit means the body is not plain Base64. A shorter or empty text
// is fine, as substr cuts at its end.
bool LooksLikeJson(std::string_view s) {
  std::string_view t = s.substr(0, 8);
  return t.find('{') != std::string_view::npos || t.find('[') != std::string_view::npos;
}

}  // namespace

// Failure is told in the error member, with the file name set and the other members left at their
// defaults; the callers show the result either way. Error covers a file that cannot be read or is
// not DER. A single detail that cannot be had simply stays empty.
CertInfo DescribeCertificate(const std::string& path) {
  CertInfo c;
  c.file = path;
  auto [der, err] = utils::ReadKeyFile(path);
  if (err) {
    c.error = err.Message();
    return c;
  }
  utils::CryptoScope scope;
  // d2i_X509 moves the pointer it is given past what it parsed, hence a pointer of its own and not
  // der's. The bytes must stay alive until the call returns.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) {
    c.error = "not a DER certificate";
    return c;
  }
  // The names, the serial number, the expiry time and the public key used here are borrowed from x
  // and must not be freed; they end with X509_free below. The BIGNUM and its hex text are copies
  // and are freed one by one.
  c.subject = NameText(X509_get_subject_name(x));
  c.issuer = NameText(X509_get_issuer_name(x));
  if (BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr)) {
    if (char* hex = BN_bn2hex(bn)) {
      c.serial = hex;
      OPENSSL_free(hex);
    }
    BN_free(bn);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The fingerprint is taken over the whole DER certificate: 32 bytes, so 64 digits and 31 colons,
  // 95 characters.
  if (X509_digest(x, EVP_sha256(), md, &n) == 1) c.sha256 = Hex(md, n, true);
  if (BIO* bio = BIO_new(BIO_s_mem())) {
    ASN1_TIME_print(bio, X509_get0_notAfter(x));
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    c.notAfter.assign(data, static_cast<std::size_t>(len > 0 ? len : 0));
    BIO_free(bio);
  }
  if (EVP_PKEY* key = X509_get0_pubkey(x)) c.bits = EVP_PKEY_get_bits(key);
  X509_free(x);
  return c;
}

// Tests the steps in the order they run and returns at the first that failed, so each block may
// rely on the earlier ones having passed; moving a block breaks that. An empty step in the result
// means there is nothing to explain, and InboundEntry stores null for it.
Diagnosis Diagnose(const Inbound& in, const CertInfo& cert, const std::string& merchantCert) {
  Diagnosis d;
  const OpenTrace& t = in.trace;
  const utils::Opened& o = t.opened;
  const std::string certName = cert.subject.empty() ? merchantCert : cert.subject;
  if (in.refusal.empty()) {
    // A verified request needs explaining when its answer says FAILED and gives a message; any
    // other status, or FAILED without a message, leaves the diagnosis empty.
    if (in.status != "FAILED" || in.errorMsg.empty()) return d;
    // Opened and verified; the operation itself said no.
    d.step = "operation";
    d.expected = "a request the operation can perform: " + std::string(in.errorMsg);
    // "merchantUserId missing": the member the operation names first, then
    // the others the request left out (most are optional).
    std::string_view msg = in.errorMsg;
    // For "merchantUserId missing" the first space is at 14 and the rest is exactly " missing", so
    // named becomes "merchantUserId". For "requestId already used" the rest differs, named stays
    // empty and no member is singled out.
    std::string named;
    if (std::size_t sp = msg.find(' ');
        sp != std::string_view::npos && msg.substr(sp) == " missing")
      named = msg.substr(0, sp);
    std::string others;
    for (const std::string& k : t.absent) {
      if (k == named) continue;
      others += (others.empty() ? "" : ", ") + k;
    }
    if (!named.empty()) {
      // The operation's message is the same word for both cases, so the trace decides: a member
      // listed in absent was left out or null, one that is not listed did arrive but had no
      // content.
      bool absent = std::find(t.absent.begin(), t.absent.end(), named) != t.absent.end();
      d.causes.push_back("the member \"" + named + "\" is " +
                         (absent ? "missing or null" : "empty") + " in the request");
    }
    if (!others.empty())
      d.causes.push_back("also missing or null (optional for some operations): " + others);
    if (std::string_view(in.errorMsg).starts_with("requestId already used"))
      d.causes.push_back("request numbers (requestId) are unique per merchant: use a new one");
    return d;
  }
  if (!t.keyHeader || in.headers.Get("Encryptkey").empty()) {
    d.step = "unwrap";
    d.expected =
        "an Encryptkey header holding the request's 16-character AES key, wrapped with the "
        "gateway's certificate (RSA PKCS#1 v1.5) and Base64-encoded";
    d.causes.push_back(t.keyHeader
                           ? "the header came empty: the key wrapping failed on the sender's "
                             "side (the gateway certificate could not be read?)"
                           : "no Encryptkey header was sent (header names are not case "
                             "sensitive; the value must not be empty)");
    return d;
  }
  if (o.unwrap.error) {
    d.step = "unwrap";
    d.expected = "Base64 of the AES key wrapped with the gateway's public key (RSA PKCS#1 v1.5)";
    const std::string err = o.unwrap.error.Message();
    // The case is chosen by the word "base64", in lower case, in the error's text, here and again
    // for the body. Rewording those messages in utils would silently move requests to the other
    // explanation.
    if (err.find("base64") != std::string::npos) {
      d.causes.push_back("the header is not standard Base64 (" + err + ")");
    } else {
      d.causes.push_back(
          "the key was wrapped for another party: with a certificate other than the gateway's "
          "(for instance the merchant's own), so the gateway's private key cannot unwrap it");
      d.causes.push_back(
          "the header holds something other than the wrapped key (the plain AES "
          "key, a key wrapped with OAEP padding)");
    }
    return d;
  }
  const std::size_t keyLen = o.unwrap.value.size();
  if (o.decrypt.error) {
    d.step = "decrypt";
    const std::string err = o.decrypt.error.Message();
    d.expected =
        "the body as the bare Base64 text of the record encrypted with AES-128-ECB (PKCS#7 "
        "padding) under the 16-character key of the Encryptkey header";
    // A wrong key length and an unreadable body are reported independently, so both may appear.
    // Another key or cipher mode is blamed further down just for a 16-byte key: with one of 32
    // bytes the length is cause enough.
    if (keyLen != 16) {
      d.causes.push_back("the key text is not 16 characters: the unwrapped key has " +
                         std::to_string(keyLen) +
                         " bytes; the key is a text of 16 characters, used as the AES-128 key and "
                         "wrapped as it is");
    }
    if (err.find("base64") != std::string::npos) {
      d.causes.push_back("the body is not Base64 (" + err + ")");
      // These hints add up, as a body can show several of the signs at once. They are reached when
      // the decoding itself failed, so a sign found here is a likely reason and not a coincidence
      // in valid Base64.
      if (LooksLikeJson(in.body))
        d.causes.push_back(
            "the body looks like JSON: a request's body is the Base64 ciphertext itself, not "
            "{\"data\":...} and not the plain record");
      if (in.body.find('%') != std::string_view::npos)
        d.causes.push_back("the body looks URL-encoded: send the Base64 text as it is");
      if (in.body.find_first_of("\r\n") != std::string_view::npos)
        d.causes.push_back("the body holds line breaks: Base64 without line wrapping is wanted");
      if (in.body.find_first_of("-_") != std::string_view::npos)
        d.causes.push_back("the body uses the URL-safe alphabet (- _): the standard one is wanted");
    } else if (keyLen == 16) {
      d.causes.push_back(
          "the body was encrypted under another key than the one in the header, "
          "or not with AES-ECB and PKCS#7 padding (" +
          err + ")");
    }
    return d;
  }
  if (t.json.error) {
    d.step = "json";
    d.expected = "the decrypted text to be one JSON object (UTF-8)";
    d.causes.push_back("the decrypted text is not JSON: " + t.json.error.Message());
    d.causes.push_back(
        "the record was encrypted in another character set than UTF-8, or "
        "something other than the record was encrypted");
    return d;
  }
  if (t.record.error) {
    d.step = "record";
    d.expected = "the operation's request record: an object whose members are texts";
    d.causes.push_back(t.record.error.Message());
    return d;
  }
  // What is left is a refused request whose key, body, JSON and record all passed, so the
  // signature is the remaining step.
  d.step = "hmac";
  d.expected =
      "an hmac member: Base64 of the MD5withRSA signature, made with the merchant's key, over "
      "the 20 bytes of the SHA-1 of the signing text (the record's member values sorted by key, "
      "each followed by \"#\", hmac, null and empty members left out), checked with " +
      certName;
  // Without an hmac there is no signature to open, so this returns before SignatureCauses.
  if (o.check == utils::Check::kUnsigned) {
    d.causes.push_back(
        "the record has no hmac, or an empty or null one (the member is spelt "
        "\"hmac\", lower case)");
    return d;
  }
  SignatureCauses(t.hmac, o.sorted.value, merchantCert, d);
  // Null members are mentioned after the causes found in the signature, as a further possible
  // reason: a signer that writes "null" for one of them signs a longer text than the sandbox does.
  if (!o.nulls.empty()) {
    std::string list;
    for (const std::string& k : o.nulls) list += (list.empty() ? "" : ", ") + k;
    d.causes.push_back("members that are null (" + list +
                       ") are left out of the signing text; a signer that writes them as "
                       "\"null\" or \"\" makes another text");
  }
  return d;
}

// Inbound holds views and references into the exchange under way, so what the entry keeps is
// copied into strings of its own. The body itself is kept as its size and SHA-256, not as
// ciphertext.
journal::Entry InboundEntry(const Inbound& in, const std::string& merchantCert,
                            const CertInfo& cert) {
  const OpenTrace& t = in.trace;
  const utils::Opened& o = t.opened;
  journal::Entry e;
  e.time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  e.kind = kInboundKind;
  e.route = std::string(in.path);
  e.record_json = o.Text();
  e.signing_text = o.sorted.value;
  // Hashed just when the signing text was made; otherwise the SHA-1 of an empty text would look
  // like a real result.
  if (o.sorted.ran) e.signing_sha1 = utils::Sha1Hex(o.sorted.value);
  e.hmac = t.hmac;
  e.encrypt_key = in.headers.Get("Encryptkey");
  e.request_cipher_size = static_cast<std::int64_t>(in.body.size());
  e.request_cipher_sha256 = utils::Sha256Hex(in.body);
  e.answer_status = in.sent.status;
  e.answer_headers = in.sent.headers.Fields();
  e.answer = std::string(in.answer);
  e.check = std::string(utils::CheckName(o.check));
  e.status = std::string(in.status);
  e.error = std::string(in.refusal);
  e.reply = {in.sent.status, in.sent.headers.Get("Content-Type"), in.sent.body};

  // The five steps, as the journal keeps steps and with what each made.
  std::string recordName;
  // The operation is chosen by path and handed over as a value whose type names its request
  // record; if the lambda is not called, recordName stays empty.
  models::WithOperationAt(
      in.path, [&](auto op) { recordName = models::RecordName<typename decltype(op)::Request>(); });
  struct Step {
    const char* name;
    const char* label;
    bool ran;
    std::string value;
    std::string error;
    utils::Duration took;
  };
  std::string jsonValue;
  if (t.json.ran && !t.json.error) jsonValue = "a JSON text";
  // A missing hmac counts as a check that ran and failed: kUnsigned gives ran true with the error
  // "hmac missing". With kNone the request did not get that far.
  const bool hmacRan = o.check != utils::Check::kNone;
  std::string hmacError;
  if (o.check == utils::Check::kUnsigned) hmacError = "hmac missing";
  if (o.verify.error) hmacError = o.verify.error.Message();
  // The rows are in the order of the steps, and a value is given where the step ran without an
  // error. Of the unwrapped key just the length is told, as in "a key of 16 characters (not
  // kept)", so the AES key does not reach the journal. The hmac row's time is the sum of sorting,
  // hashing and verifying.
  const Step rows[] = {
      {"unwrap", "Encryptkey unwrap", o.unwrap.ran,
       o.unwrap.ran && !o.unwrap.error
           ? "a key of " + std::to_string(o.unwrap.value.size()) + " characters (not kept)"
           : std::string(),
       !t.keyHeader            ? "encryptKey header missing"
       : e.encrypt_key.empty() ? "encryptKey header empty"
       : o.unwrap.error        ? o.unwrap.error.Message()
                               : std::string(),
       o.unwrap.took},
      {"decrypt", "decrypt", o.decrypt.ran,
       o.decrypt.ran && !o.decrypt.error
           ? std::to_string(o.Text().size()) + " bytes of text (the decrypted request)"
           : std::string(),
       o.decrypt.error ? o.decrypt.error.Message() : std::string(), o.decrypt.took},
      {"json", "JSON", t.json.ran, jsonValue, t.json.error ? t.json.error.Message() : std::string(),
       t.json.took},
      {"record", "record decode", t.record.ran,
       t.record.ran && !t.record.error ? "a " + recordName + " record" : std::string(),
       t.record.error ? t.record.error.Message() : std::string(), t.record.took},
      {"hmac", "hmac check", hmacRan, hmacRan ? std::string(utils::CheckName(o.check)) : "",
       hmacError, o.sorted.took + o.digest.took + o.verify.took},
  };
  std::string steps = "[";
  // The entry's own steps list holds those that ran, the JSON in detail all five, with a duration
  // of 0 for one that did not run. A size above 1 means that something follows the opening
  // bracket, so a comma is due.
  for (const Step& r : rows) {
    if (r.ran) e.steps.push_back({r.name, Micros(r.took), r.error});
    if (steps.size() > 1) steps += ',';
    JsonObject s(steps);
    s.Str("name", r.name).Str("label", r.label).Bool("ran", r.ran).Str("value", r.value);
    s.Str("error", r.error).Int("duration_us", r.ran ? Micros(r.took) : 0);
    s.End();
  }
  steps += "]";
  // A refusal before any step ran (no key header) is still the first error.
  if (!t.keyHeader || e.encrypt_key.empty()) e.steps.push_back({"unwrap", 0, e.error});

  json::FlatTree tree;
  // ParseFlat gives back an error, so the negation means that it parsed. An answer or a request
  // that is not JSON just adds no ids to the entry.
  if (!json::ParseFlat(e.answer, tree)) journal::TakeIds(e, tree);
  json::FlatTree reqTree;
  if (!e.record_json.empty() && !json::ParseFlat(e.record_json, reqTree))
    journal::TakeIds(e, reqTree);

  Diagnosis d = Diagnose(in, cert, merchantCert);
  std::string detail;
  JsonObject o2(detail);
  o2.Raw("steps", steps);
  o2.Str("sha1_base64", o.sorted.ran ? o.digest.value : std::string());
  o2.Raw("absent", StringsJson(t.absent));
  o2.Raw("nulls", StringsJson(o.nulls));
  // A client's credentials for something else are not the inspector's to keep.
  std::vector<std::pair<std::string, std::string>> headers = in.headers.Fields();
  for (auto& [k, v] : headers)
    if (k == "Authorization" || k == "Proxy-Authorization" || k == "Cookie") v = "(not kept)";
  o2.Raw("request_headers", PairsJson(headers));
  o2.Str("fault", in.fault);
  o2.Str("error_msg", in.errorMsg);
  o2.Raw("certificate", CertJson(cert));
  if (d.step.empty()) {
    // An explicit null keeps the member present for a request with nothing to explain; FailedStep
    // and InboundJson both test for it.
    o2.Raw("diagnosis", "null");
  } else {
    std::string dj;
    JsonObject dobj(dj);
    dobj.Str("step", d.step).Str("expected", d.expected).Raw("causes", StringsJson(d.causes));
    dobj.Bool("show_text", d.showText);
    dobj.End();
    o2.Raw("diagnosis", dj);
  }
  o2.End();
  e.detail = std::move(detail);
  return e;
}

namespace {

// A stored value written back as JSON.
void WriteValue(std::string& out, const json::Value& v) {
  // Arrays and objects recurse, so the depth of the calls is that of the stored value. A comma
  // goes before each item but the first, which makes empty containers come out as [] and {}.
  switch (v.kind) {
    case json::Kind::Null:
      out += "null";
      break;
    case json::Kind::Bool:
      out += v.boolean ? "true" : "false";
      break;
    case json::Kind::Number:
      out += json::FormatNumber(v.number);
      break;
    case json::Kind::String:
      json::AppendString(out, v.text);
      break;
    case json::Kind::Array:
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        WriteValue(out, v.items[i]);
      }
      out += ']';
      break;
    case json::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, m] : v.members) {
        if (!first) out += ',';
        first = false;
        json::AppendString(out, k);
        out += ':';
        WriteValue(out, m);
      }
      out += '}';
      break;
    }
  }
}

// Returns JSON text, to be passed to Raw and not to Str, which would quote it a second time. For
// the same reason empty must itself be valid JSON: "[]", "null", or a pair of quotes for an empty
// text.
std::string DetailMember(const json::Value& detail, std::string_view key, std::string_view empty) {
  const json::Value* m = MemberOf(detail, key);
  if (m == nullptr) return std::string(empty);
  std::string out;
  WriteValue(out, *m);
  return out;
}

std::string FailedStep(const json::Value& detail) {
  // A diagnosis stored as null is found but is not an object, so it reads as no failed step, the
  // same as a missing one.
  const json::Value* d = MemberOf(detail, "diagnosis");
  if (d == nullptr || d->kind != json::Kind::Object) return {};
  const json::Value* s = MemberOf(*d, "step");
  return s ? s->text : std::string();
}

// Writes the members shared by the summary and the full record into an object the caller has
// opened. It does not call End, so InboundJson can go on adding its own.
void SummaryMembers(JsonObject& o, const journal::Entry& e, const json::Value& detail) {
  o.Int("id", e.id).Str("time", journal::FormatTime(e.time_ms)).Str("path", e.route);
  o.Str("operation", journal::OperationName(e.route));
  o.Str("request_id", e.request_id).Str("order_id", e.order_id);
  o.Str("bind_card_id", e.bind_card_id).Str("status", e.status).Str("check", e.check);
  // Refused tells of a request that could not be opened or verified, as InboundEntry puts the
  // refusal into error. A verified request whose operation said no has refused false and
  // failed_step "operation".
  o.Bool("refused", !e.error.empty()).Str("error", e.error);
  std::string step = FailedStep(detail);
  if (step.empty())
    o.Raw("failed_step", "null");
  else
    o.Str("failed_step", step);
  o.Int("duration_ms", e.duration_ms);
}

}  // namespace

std::string InboundSummaryJson(const journal::Entry& e) {
  json::Value detail;
  (void)json::Parse(e.detail, detail);
  std::string out;
  JsonObject o(out);
  SummaryMembers(o, e, detail);
  o.End();
  return out;
}

std::string InboundJson(const journal::Entry& e) {
  json::Value detail;
  (void)json::Parse(e.detail, detail);
  std::string out;
  JsonObject o(out);
  SummaryMembers(o, e, detail);
  // The decrypt step's value is the decrypted request, kept once (masked).
  std::string steps = "[";
  // The steps are written again from the stored detail. In a copy of the decrypt step the short
  // note, such as "120 bytes of text", gives way to the entry's record_json; setting text is
  // enough because the value was stored as a string.
  if (const json::Value* list = MemberOf(detail, "steps");
      list && list->kind == json::Kind::Array) {
    for (const json::Value& s : list->items) {
      if (steps.size() > 1) steps += ',';
      json::Value step = s;
      const json::Value* name = MemberOf(s, "name");
      if (name && name->text == "decrypt" && !e.record_json.empty())
        for (auto& [k, m] : step.members)
          if (k == "value") m.text = e.record_json;
      WriteValue(steps, step);
    }
  }
  o.Raw("steps", steps + "]");
  std::string request;
  JsonObject r(request);
  r.Raw("headers", DetailMember(detail, "request_headers", "[]"));
  r.Str("encrypt_key", e.encrypt_key);
  r.Int("body_size", e.request_cipher_size).Str("body_sha256", e.request_cipher_sha256);
  r.Str("decrypted", e.record_json);
  r.Raw("absent", DetailMember(detail, "absent", "[]"));
  r.Raw("nulls", DetailMember(detail, "nulls", "[]"));
  r.End();
  o.Raw("request", request);
  o.Str("signing_text", e.signing_text).Str("signing_sha1", e.signing_sha1);
  o.Raw("signing_sha1_base64", DetailMember(detail, "sha1_base64", "\"\""));
  o.Str("hmac", e.hmac);
  o.Raw("certificate", DetailMember(detail, "certificate", "null"));
  std::string answer;
  JsonObject a(answer);
  a.Int("http_status", e.answer_status);
  a.Raw("headers", PairsJson(e.answer_headers));
  a.Str("record", e.answer).Str("status", e.status);
  a.Raw("error_msg", DetailMember(detail, "error_msg", "\"\""));
  a.Raw("fault", DetailMember(detail, "fault", "\"\""));
  a.Str("body", e.reply.body);
  a.End();
  o.Raw("answer", answer);
  std::string diagnosis = DetailMember(detail, "diagnosis", "null");
  // The stored object is reopened by dropping its closing brace: {"step":"hmac"} becomes
  // {"step":"hmac","verified_text":"..."}. The leading comma is right because a stored diagnosis
  // has members already, and null must be kept out of this, or its last letter would be cut off.
  if (diagnosis != "null") {
    // The text the sandbox verified travels with the diagnosis, for a diff.
    diagnosis.pop_back();
    diagnosis += ",\"verified_text\":";
    json::AppendString(diagnosis, e.signing_text);
    diagnosis += '}';
  }
  o.Raw("diagnosis", diagnosis);
  o.End();
  return out;
}

Inspector::Inspector(std::shared_ptr<journal::Journal> journal, std::string merchantCert)
    : journal_(std::move(journal)), merchantCert_(std::move(merchantCert)) {}

CertInfo Inspector::Certificate() {
  // Read again when the file changes, as the gateway's own keys are.
  struct stat st {};
  // The stamp is taken before the file is read. If the file is replaced in between, the newer
  // content is cached under the older stamp, and the next call sees a difference and reads it
  // again.
  std::string stamp;
  if (::stat(merchantCert_.c_str(), &st) == 0)
    stamp = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
            std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
            std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_nsec);
  std::lock_guard lock(mu_);
  // An empty stamp means that stat failed, and then the file is tried on every call. A failed read
  // also leaves certStamp_ empty, so an error is not cached and a repaired certificate is picked
  // up at the next request.
  if (stamp.empty() || stamp != certStamp_) {
    cert_ = DescribeCertificate(merchantCert_);
    certStamp_ = cert_.error.empty() ? stamp : std::string();
  }
  // Returned as a copy made while the lock is held, so the caller can use it while another thread
  // renews cert_.
  return cert_;
}

void Inspector::Record(const Inbound& in) {
  // Tested first because building the entry hashes the body, may open the signature and looks at
  // the certificate file, all wasted when the journal is off.
  if (!journal_->Enabled()) return;
  journal_->Record(InboundEntry(in, merchantCert_, Certificate()));
}

}  // namespace sandbox
