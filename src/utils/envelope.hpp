#pragma once
// The envelope, written once: sealing a signed record for a peer and opening
// (and checking) what a peer sealed for us. Every step hands back what it
// made, its error and how long it took, and nothing is printed: the console,
// the sandbox, the tool and the tests each report the steps their own way.
//
//   Sealed s = Seal({encode, pfx, password, peerCer, GetRandomString(16)});
//   ... send s.Data() with the header s.EncryptKey() ...
//   Opened o = Open({answerBody, IsNull(header values), pfx, password, peerCer, hmacOf});
//   (hmacOf decodes the record from the parse that the check then uses too)
//   o.check == Check::kGood ? ... : ...
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "utils/RSAEncryptCert.hpp"
#include "utils/json.hpp"

namespace utils {

using Duration = std::chrono::nanoseconds;

enum class StepId {
  kSortedText,  // the signing text (GetDelJson without "hmac")
  kDigest,      // Sha1 of the signing text
  kSign,        // the hmac
  kWrapKey,     // the AES key wrapped for the peer
  kEncrypt,     // the record under the AES key
  kTransport,   // the HTTP exchange (timed by whoever sends)
  kUnwrapKey,   // the peer's AES key unwrapped with our key store
  kDecrypt,     // the message under that key
  kVerify,      // the peer's hmac against its certificate
};

// "sorted text", "sha1", "hmac", "key wrap", "aes", "transport", "unwrap",
// "decrypt", "verify".
std::string_view StepName(StepId id);

// One step's outcome. value is what the step made: the signing text, the
// Sha1 text, the hmac, the wrapped key, the ciphertext, the unwrapped key,
// the decrypted text ("" for transport and verify).
struct Step {
  explicit Step(StepId which) : id(which) {}
  StepId id;
  bool ran = false;
  std::string value;
  base::Error error;
  Duration took{};
};

// ---- Signing ----

// The signing steps alone: the signing text of a JSON object without its
// own "hmac" member, its Sha1 and the hmac over it.
struct Signed {
  std::vector<std::string> nulls;  // keys of null members met by the signing text
  Step sorted{StepId::kSortedText};
  Step digest{StepId::kDigest};
  Step sign{StepId::kSign};

  const std::string& Hmac() const { return sign.value; }
};

// spoil is appended to the signing text before it is signed: a genuine
// signature over another text. Every step runs; a failed signing leaves the
// hmac empty or partial.
Signed SignText(std::string_view text, const std::string& keyStore, const std::string& password,
                std::string_view spoil = {}, const KeySource& keys = FreshKeys());

// ---- Sealing ----

struct SealInput {
  // The record's JSON with the given hmac member (first called with "").
  std::function<std::string(const std::string& hmac)> encode;
  std::string keyStore;  // own PKCS#12 key store: signs
  std::string password;
  std::string certificate;  // the peer's DER certificate: wraps the AES key
  std::string aesKey;       // the fresh AES key of this message
  bool sign = true;         // false: the record goes out with its hmac empty
  // Appended to the signing text before it is signed (see SignText), for
  // gateways that spoil answers on purpose.
  std::string spoil;
  // Where the key files' keys come from (by default read and decoded for
  // this message).
  const KeySource* keys = &FreshKeys();
};

struct Sealed {
  std::string orderdata;           // the record with its hmac empty
  std::vector<std::string> nulls;  // keys of null members met by the signing text
  Step sorted{StepId::kSortedText};
  Step digest{StepId::kDigest};
  Step sign{StepId::kSign};
  std::string orderjson;  // the record with its hmac
  Step wrap{StepId::kWrapKey};
  WrapFault wrapFault = WrapFault::kNone;
  Step encrypt{StepId::kEncrypt};

  const std::string& Hmac() const { return sign.value; }
  const std::string& EncryptKey() const { return wrap.value; }  // the key header's value
  const std::string& Data() const { return encrypt.value; }     // Base64 ciphertext
  std::vector<const Step*> Steps() const { return {&sorted, &digest, &sign, &wrap, &encrypt}; }
};

// Every step runs, a failed one leaving its value empty or partial for the
// next (as the exchange carries on after each failure).
Sealed Seal(const SealInput& in);

// The body of an answer or a notification: {"data":"<data>"}.
std::string DataBody(std::string_view data);

// ---- Opening ----

// The body of gateway answers and notifications.
struct ResponseBack {
  std::string Data;  // "data"
};

// Decodes a JSON body into a ResponseBack ("data" exact first, then any
// letter case; anything else leaves Data empty).
ResponseBack DecodeResponseBack(std::string_view body);

enum class Check {
  kNone,  // not checked: nothing opened (key header empty, unwrap or decrypt failed) or no check
          // asked
  kUnsigned,  // opened, without an hmac
  kBad,       // the hmac does not verify
  kGood,
};
// "none", "unsigned", "bad", "good".
std::string_view CheckName(Check c);

// A decrypted text parsed once: the record's decoding (hmacOf) and the
// signing text of the check both read this parse.
struct ParsedText {
  std::string_view text;
  base::Error error;    // the text is not JSON: the tree is empty
  json::FlatTree tree;  // views into text
  Duration took{};      // counted in the signing text's step, which the parse serves
};
ParsedText ParseText(std::string_view text);

struct OpenInput {
  std::string body;        // as received
  bool jsonBody = true;    // {"data":...} (answers, notifications), else the bare Base64 (requests)
  std::string encryptKey;  // the key header's value, IsNull of its values
  std::string keyStore;    // own key store: unwraps
  std::string password;
  std::string certificate;  // the peer's certificate: verifies
  // The decoded record's hmac, from the decrypted text's parse. Unset: no
  // check.
  std::function<std::string(const ParsedText& parsed)> hmacOf;
  // Notifications go on past a failed unwrap or decrypt with empty values;
  // answers stop at the first failure.
  bool carryOn = false;
  // Where the key files' keys come from (by default read and decoded for
  // this message).
  const KeySource* keys = &FreshKeys();
};

struct Opened {
  bool noData = false;  // the key header present but empty: nothing done
  Step unwrap{StepId::kUnwrapKey};
  Step decrypt{StepId::kDecrypt};
  std::string rhmac;
  std::vector<std::string> nulls;  // keys of null members met by the signing text
  Step sorted{StepId::kSortedText};
  Step digest{StepId::kDigest};
  Step verify{StepId::kVerify};
  Check check = Check::kNone;

  const std::string& Text() const { return decrypt.value; }
  // The first failed step of the opening (unwrap or decrypt), if any.
  const Step* Failed() const;
  std::vector<const Step*> Steps() const { return {&unwrap, &decrypt, &sorted, &digest, &verify}; }
};

Opened Open(const OpenInput& in);

// The check alone, on a text already opened: steps sorted, digest, verify.
void CheckText(const std::string& text, const std::string& rhmac, const std::string& certificate,
               Opened& out, const KeySource& keys = FreshKeys());
// The same on a text parsed already.
void CheckText(const ParsedText& parsed, const std::string& rhmac, const std::string& certificate,
               Opened& out, const KeySource& keys = FreshKeys());

// Hex digests for records of an exchange (ciphertexts are kept as their size
// and SHA-256, never the key).
std::string Sha1Hex(std::string_view data);
std::string Sha256Hex(std::string_view data);

}  // namespace utils
