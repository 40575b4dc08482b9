// The key store decoder: every protection a tool may write gives the key
// OpenSSL's own parser gives, and every failure its own text.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "base/file.hpp"
#include "support/keys.hpp"
#include "support/paths.hpp"
#include "utils/crypto.hpp"

namespace {

using testsupport::StoreRecipe;
using Flip = StoreRecipe::Flip;
constexpr int kAes256 = NID_aes_256_cbc;
constexpr int kSha256 = NID_hmacWithSHA256;

struct P12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};

// What OpenSSL's own parser takes out of the store, or null.
utils::PKey ParsedByOpenSSL(const std::string& path, const std::string& password) {
  utils::CryptoScope scope;
  const std::string der = base::ReadWholeFile(path, 1 << 20).first;
  // d2i_PKCS12 moves the pointer it is given past what it read, so it gets a separate variable to
  // advance.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS12, P12Free> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  if (!p12 || PKCS12_parse(p12.get(), password.c_str(), &key, &cert, nullptr) != 1) return nullptr;
  // PKCS12_parse leaves both objects to the caller: the certificate is not needed and is freed
  // here, the key passes to the returned PKey.
  X509_free(cert);
  return utils::PKey(key);
}

// A PKCS#1 v1.5 signature, the same bytes for the same private key: the
// public halves that EVP_PKEY_eq compares say nothing of the private one.
std::string Signature(EVP_PKEY* key) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Room for a signature by an RSA key of up to 4096 bits; len goes in as the space available and
  // comes back as the length used.
  unsigned char sig[512];
  size_t len = sizeof sig;
  const unsigned char text[] = "amount#100#";
  // The && chain stops at the first failure, so a null context is never used. The length passed
  // leaves out the terminating zero of text.
  const bool ok = ctx != nullptr &&
                  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestSign(ctx, sig, &len, text, sizeof text - 1) == 1;
  EVP_MD_CTX_free(ctx);
  return ok ? std::string(reinterpret_cast<char*>(sig), len) : "";
}

TEST(KeyStore, EveryProtectionAgreesWithOpenSSL) {
  const testsupport::KeySet& k = testsupport::SharedKeys();
  testsupport::TempDir dir;
  enum class Pass { kRight, kWrong, kEmpty };  // kEmpty: made and opened with ""
  struct Case {
    const char* name;
    // "" when the store opens; else the error's start (a damaged ciphertext,
    // or one opened with a wrong key, fails wherever its random plaintext
    // first breaks the padding or the DER)
    std::string error;
    StoreRecipe recipe;
    Pass pass = Pass::kRight;
  } cases[] = {
      {"default", "", {kAes256, kSha256}},
      {"legacy 3DES", "", {NID_pbe_WithSHA1And3_Key_TripleDES_CBC}},
      {"legacy RC2-40", "", {NID_pbe_WithSHA1And40BitRC2_CBC}},
      {"hmacWithSHA1", "", {kAes256, NID_hmacWithSHA1}},
      {"hmacWithSHA512", "", {kAes256, NID_hmacWithSHA512}},
      {"hmacWithSHA224, not served", "", {kAes256, NID_hmacWithSHA224}},
      {"AES-128-CBC", "", {NID_aes_128_cbc, kSha256}},
      {"AES-192-CBC", "", {NID_aes_192_cbc, kSha256}},
      {"3DES under PBES2, not served", "", {NID_des_ede3_cbc, kSha256}},
      {"one iteration", "", {.cipherNid = kAes256, .prfNid = kSha256, .iter = 1}},
      {"plain key bag", "", {.cipherNid = kAes256, .prfNid = kSha256, .shroudKey = false}},
      {"key length named", "", {.cipherNid = kAes256, .prfNid = kSha256, .keyLength = 32}},
      {"key length wrong",
       "pkcs12: unsupported keylength",
       {.cipherNid = kAes256, .prfNid = kSha256, .keyLength = 16}},
      {"empty password", "", {kAes256, kSha256}, Pass::kEmpty},
      {"wrong password", "pkcs12: decryption password incorrect", {kAes256, kSha256}, Pass::kWrong},
      {"wrong password, no MAC",
       "pkcs12: ",
       {.cipherNid = kAes256, .prfNid = kSha256, .mac = false},
       Pass::kWrong},
      {"key ciphertext flipped",
       "pkcs12: ",
       {.cipherNid = kAes256, .prfNid = kSha256, .mac = false, .flip = Flip::kKey}},
      {"certificate ciphertext flipped",
       "pkcs12: ",
       {.cipherNid = kAes256, .prfNid = kSha256, .mac = false, .flip = Flip::kCertificates}},
      {"flipped, legacy",
       "pkcs12: ",
       {.cipherNid = NID_pbe_WithSHA1And3_Key_TripleDES_CBC, .mac = false, .flip = Flip::kKey}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string made = c.pass == Pass::kEmpty ? "" : k.password;
    const std::string given = c.pass == Pass::kWrong ? k.password + "0" : made;
    const std::string path = testsupport::MakeKeyStore(dir.Join("s" + std::to_string(n++) + ".pfx"),
                                                       k.merchant, made, c.recipe);
    auto [key, err] = utils::LoadKeyStore(path, given);
    utils::PKey reference = ParsedByOpenSSL(path, given);
    if (!c.error.empty()) {
      EXPECT_TRUE(err.Message().starts_with(c.error)) << err.Message();
      EXPECT_FALSE(key);
      EXPECT_FALSE(reference);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(reference);
    EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "RSA"));
    EXPECT_EQ(EVP_PKEY_eq(key.get(), reference.get()), 1);
    const std::string sig = Signature(key.get());
    EXPECT_FALSE(sig.empty());
    EXPECT_EQ(sig, Signature(reference.get()));
  }
}

}  // namespace
