/*
 * Signs, verifies, wraps and unwraps short texts with RSA keys taken from key files, and encrypts
 * texts with AES in ECB mode, with Base64 as the text form of binary results. The RSA functions
 * follow one path: get the key from a KeySource, set up an OpenSSL context, ask for the output
 * size, run the operation, then trim the result. The work runs inside a CryptoScope, which makes
 * sure the providers are loaded and empties the thread's OpenSSL error queue on entry and exit.
 * OpenSSLError reads the oldest queued entry, so error texts have to be built while that scope is
 * still open.
 */
#include "utils/RSAEncryptCert.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <memory>
#include <span>

#include "utils/crypto.hpp"
#include "utils/ecb.hpp"

namespace utils {
namespace {

// Lets a context be released on every early return, including the half-configured ones.
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

constexpr std::size_t kMd5Size = 16;

// out must have room for the whole digest of md: 16 bytes for MD5, 20 for SHA-1. On false its
// content must not be used.
bool Digest(const EVP_MD* md, std::string_view data, unsigned char* out) {
  unsigned int len = 0;
  return EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) == 1;
}

// A view into s, not a copy: resizing or destroying s leaves it dangling.
std::span<std::uint8_t> Bytes(std::string& s) {
  return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()};
}

// RSASSA-PKCS1-v1_5 over an MD5 digest: the MD5 DigestInfo is encoded around
// the 16 digest bytes.
PKeyCtx Md5SignatureContext(evp_pkey_st* key, bool sign) {
  PKeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx) return nullptr;
  // The init call comes first because it fixes the operation that the padding and digest settings
  // then apply to.
  if ((sign ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_verify_init(ctx.get())) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_md5()) != 1) {
    return nullptr;
  }
  return ctx;
}

// A failed unwrap must be an error, never a made-up key: OpenSSL 3.2 and
// later answer bad padding with a random text unless told otherwise.
bool DisableImplicitRejection(EVP_PKEY_CTX* ctx) {
  static constexpr const char* kParam = "rsa_pkcs1_implicit_rejection";
  const OSSL_PARAM* settable = EVP_PKEY_CTX_settable_params(ctx);
  // A library that does not list the parameter has nothing to switch off, so this counts as
  // success and decryption goes on.
  if (settable == nullptr || OSSL_PARAM_locate_const(settable, kParam) == nullptr) return true;
  // The parameter array holds a pointer to off, so off has to live until the set call has
  // returned.
  unsigned int off = 0;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(kParam, &off), OSSL_PARAM_construct_end()};
  return EVP_PKEY_CTX_set_params(ctx, params) == 1;
}

}  // namespace

std::string Sha1(std::string_view data) {
  CryptoScope scope;
  unsigned char md[20] = {};
  Digest(EVP_sha1(), data, md);
  return Base64Encode({reinterpret_cast<const char*>(md), sizeof md});
}

std::pair<std::string, Error> Sign(std::string_view data, const std::string& path,
                                   const std::string& password, const KeySource& keys) {
  CryptoScope scope;
  auto [key, keyErr] = keys.KeyStore(path, password);
  if (keyErr) return {"", keyErr};

  // A faulty Base64 text is signed as far as it decodes; the fault is still
  // reported.
  auto [message, decodeErr] = Base64Decode(data);
  unsigned char digest[kMd5Size];
  std::string sig;
  size_t sigLen = 0;
  PKeyCtx ctx = Md5SignatureContext(key.get(), true);
  // The chain stops at the first failure, so digest is not read unless it was filled. The call
  // with a null buffer only asks for the largest signature size, 256 bytes for a 2048-bit key.
  bool ok = ctx && Digest(EVP_md5(), message, digest) &&
            EVP_PKEY_sign(ctx.get(), nullptr, &sigLen, digest, kMd5Size) == 1;
  if (ok) {
    sig.resize(sigLen);
    ok = EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &sigLen, digest,
                       kMd5Size) == 1;
  }
  if (!ok) return {"", Error(OpenSSLError("crypto/rsa", "signing failed"))};
  sig.resize(sigLen);
  return {Base64Encode(sig), decodeErr};
}

// Stricter than Sign about Base64: a fault in data or sign ends the check with that error, before
// any signature is compared.
Error VerifySign(std::string_view data, const std::string& path, std::string_view sign,
                 const KeySource& keys) {
  CryptoScope scope;
  CertificateKey cert = keys.Certificate(path);
  if (cert.error) return cert.error;

  auto [message, dataErr] = Base64Decode(data);
  if (dataErr) return dataErr;
  unsigned char digest[kMd5Size];
  if (!Digest(EVP_md5(), message, digest))
    return Error(OpenSSLError("crypto/md5", "digest failed"));
  auto [sig, signErr] = Base64Decode(sign);
  if (signErr) return signErr;

  PKeyCtx ctx = Md5SignatureContext(cert.key.get(), false);
  if (!ctx) return Error(OpenSSLError("crypto/rsa", "verification unavailable"));
  // Only 1 means a match; 0 (mismatch) and negative values (other failures) both end in the same
  // fixed error.
  if (EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                      digest, kMd5Size) != 1) {
    return Error("crypto/rsa: verification error");
  }
  return Error();
}

WrappedKey WrapKey(std::string_view data, const std::string& path, const KeySource& keys) {
  CryptoScope scope;
  WrappedKey w;
  CertificateKey cert = keys.Certificate(path);
  if (cert.error) {
    w.error = cert.error;
    // readFailed separates a file that could not be read from one whose content gave no usable RSA
    // key.
    w.fault = cert.readFailed ? WrapFault::kUnreadable : WrapFault::kCertificate;
    return w;
  }

  PKeyCtx ctx(EVP_PKEY_CTX_new(cert.key.get(), nullptr));
  std::string out;
  size_t outLen = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  // PKCS#1 v1.5 padding takes at least 11 bytes, so a 2048-bit key wraps at most 256 - 11 = 245
  // bytes; longer data ends as kEncryption.
  bool ok = ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_encrypt(ctx.get(), nullptr, &outLen, in, data.size()) == 1;
  if (ok) {
    out.resize(outLen);
    ok = EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen, in,
                          data.size()) == 1;
  }
  if (!ok) {
    w.error = Error(OpenSSLError("crypto/rsa", "encryption failed"));
    w.fault = WrapFault::kEncryption;
    return w;
  }
  out.resize(outLen);
  w.key = Base64Encode(out);
  return w;
}

// Reads and decodes the certificate on each call, as WrapKey is left with its default FreshKeys();
// the fault kind is dropped and only the error text is kept.
std::pair<std::string, Error> PublicEncrypt(std::string_view data, const std::string& path) {
  WrappedKey w = WrapKey(data, path);
  return {std::move(w.key), std::move(w.error)};
}

std::pair<std::string, Error> PrivateDecrypt(std::string_view data, const std::string& path,
                                             const std::string& password, const KeySource& keys) {
  CryptoScope scope;
  auto [key, keyErr] = keys.KeyStore(path, password);
  if (keyErr) return {"", keyErr};

  // Bytes decoded before a Base64 fault are still tried. If they decrypt, the text comes back
  // together with decodeErr; if not, the general decryption error replaces it.
  auto [wrapped, decodeErr] = Base64Decode(data);
  PKeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  std::string out;
  size_t outLen = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(wrapped.data());
  bool ok = ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
            DisableImplicitRejection(ctx.get()) &&
            EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, in, wrapped.size()) == 1;
  if (ok) {
    // The size asked for is an upper bound, the modulus length; the real call sets outLen to the
    // length of the text, so a 16-byte key shrinks out from 256 to 16.
    out.resize(outLen);
    ok = EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen, in,
                          wrapped.size()) == 1;
  }
  // One wording for every cause, so that callers learn nothing about the
  // padding beyond the failure itself.
  if (!ok) return {"", Error("crypto/rsa: decryption error")};
  out.resize(outLen);
  return {out, decodeErr};
}

std::pair<std::string, Error> AesECBEncrypt(std::string_view data, std::string_view key) {
  CryptoScope scope;
  auto [block, keyErr] = NewAESCipher(key);
  if (keyErr) return {"", keyErr};
  auto mode = NewECBEncryptEr(*block);
  std::string padded = PKCS7Padding(data, mode->BlockSize());
  // ECB output is as long as its padded input, so out gets its full size before CryptBlocks writes
  // into it.
  std::string out(padded.size(), '\0');
  if (Error err = mode->CryptBlocks(Bytes(out), Bytes(padded))) return {"", err};
  return {Base64Encode(out), Error()};
}

// Undoes AesECBEncrypt in reverse order: Base64, then the cipher, then the padding. Any failing
// step returns an empty text with its own error, so no partly decrypted text gets out.
std::pair<std::string, Error> AesECBDecrypt(std::string_view data, std::string_view key) {
  CryptoScope scope;
  auto [cipherText, decodeErr] = Base64Decode(data);
  if (decodeErr) return {"", decodeErr};
  auto [block, keyErr] = NewAESCipher(key);
  if (keyErr) return {"", keyErr};
  auto mode = NewECBDecryptEr(*block);
  std::string out(cipherText.size(), '\0');
  if (Error err = mode->CryptBlocks(Bytes(out), Bytes(cipherText))) return {"", err};
  auto [plain, padErr] = PKCS7UnPadding(out);
  if (padErr) return {"", padErr};
  return {plain, Error()};
}

}  // namespace utils
