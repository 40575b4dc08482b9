#pragma once
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "utils/crypto.hpp"

namespace utils {
using base::Error;

// Base64 of the SHA-1 digest of data (28 characters).
std::string Sha1(std::string_view data);

// hmac: Base64 of the RSASSA-PKCS1-v1_5 / MD5 signature over the bytes that
// data (Base64) decodes to, with the private key of the PKCS#12 key store.
// keys: where the key files' keys come from (each call reads the files and
// decodes only what changed, unless told otherwise).
std::pair<std::string, Error> Sign(std::string_view data, const std::string& path,
                                   const std::string& password,
                                   const KeySource& keys = FreshKeys());

// Empty error when sign is a valid hmac of data for the DER certificate at path.
Error VerifySign(std::string_view data, const std::string& path, std::string_view sign,
                 const KeySource& keys = FreshKeys());

// Wraps an AES key text with the certificate's RSA key (PKCS#1 v1.5), Base64.
std::pair<std::string, Error> PublicEncrypt(std::string_view data, const std::string& path);

// PublicEncrypt with the reason of a failure kept apart: the console tags an
// unreadable certificate ("perr:") and a failed encryption ("cherr:") with
// lines of their own.
enum class WrapFault {
  kNone,
  kUnreadable,   // the certificate file could not be read
  kCertificate,  // no certificate or no RSA key in it: "public key error"
  kEncryption,   // the RSA encryption failed
};
struct WrappedKey {
  std::string key;  // Base64; "" on failure
  Error error;
  WrapFault fault = WrapFault::kNone;
};
WrappedKey WrapKey(std::string_view data, const std::string& path,
                   const KeySource& keys = FreshKeys());

// Unwraps a Base64 wrapped key with the key store's private key.
std::pair<std::string, Error> PrivateDecrypt(std::string_view data, const std::string& path,
                                             const std::string& password,
                                             const KeySource& keys = FreshKeys());

// AES-ECB with PKCS #7 padding, Base64.
std::pair<std::string, Error> AesECBEncrypt(std::string_view data, std::string_view key);
std::pair<std::string, Error> AesECBDecrypt(std::string_view data, std::string_view key);

}  // namespace utils
