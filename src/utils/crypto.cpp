#include "utils/crypto.hpp"

#include <nettle/pbkdf2.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/file.hpp"
#include "utils/ecb.hpp"

namespace utils {
namespace {

// --- providers -------------------------------------------------------------

// Key stores made with older tools protect their contents with RC2-40 or
// 3DES, which OpenSSL 3 keeps in the "legacy" provider. Loading any provider
// by hand switches off the automatic load of "default", so both are loaded.
void LoadProviders(OSSL_LIB_CTX* ctx, OSSL_PROVIDER** def, OSSL_PROVIDER** legacy) {
  *def = OSSL_PROVIDER_load(ctx, "default");
  *legacy = OSSL_PROVIDER_load(ctx, "legacy");
}

OSSL_PROVIDER* processDefault = nullptr;
OSSL_PROVIDER* processLegacy = nullptr;

void EnsureProcessProviders() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    LoadProviders(OSSL_LIB_CTX_get0_global_default(), &processDefault, &processLegacy);
    ERR_clear_error();
    // Registered after OpenSSL's own exit handler, so it runs before it:
    // providers loaded by hand are not all released by that handler.
    std::atexit([] {
      if (processLegacy != nullptr) OSSL_PROVIDER_unload(processLegacy);
      if (processDefault != nullptr) OSSL_PROVIDER_unload(processDefault);
    });
  });
}

struct ThreadContext {
  OSSL_LIB_CTX* ctx = nullptr;
  OSSL_LIB_CTX* previous = nullptr;
  OSSL_PROVIDER* def = nullptr;
  OSSL_PROVIDER* legacy = nullptr;

  ~ThreadContext() {
    if (ctx == nullptr) return;
    OSSL_LIB_CTX_set0_default(previous);
    if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
    if (def != nullptr) OSSL_PROVIDER_unload(def);
    OSSL_LIB_CTX_free(ctx);
  }
};

thread_local ThreadContext threadContext;

// --- OpenSSL object ownership ---------------------------------------------

struct P12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct P7StackFree {
  void operator()(STACK_OF(PKCS7) * s) const { sk_PKCS7_pop_free(s, PKCS7_free); }
};
struct BagStackFree {
  void operator()(STACK_OF(PKCS12_SAFEBAG) * s) const {
    sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free);
  }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// --- Base64 -------------------------------------------------------------

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> MakeDecodeMap() {
  std::array<std::uint8_t, 256> m{};
  for (auto& v : m) v = kInvalid;
  for (int i = 0; i < 64; ++i)
    m[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return m;
}
constexpr auto kDecodeMap = MakeDecodeMap();

Error CorruptInput(std::size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

// --- key store ----------------------------------------------------------

// The console decodes its key store on every request, and OpenSSL 3.0 spends
// most of that in its framework around PBKDF2 (contexts copied, allocated and
// cleansed on every iteration). Content under PBES2 with PBKDF2-HMAC and
// AES-CBC, which is what current tools write, is decrypted here with nettle's
// PBKDF2 and OpenSSL's cipher instead; anything else, and any failure at all,
// is left to OpenSSL's own call, which then gives the error text it always did.

thread_local unsigned long fastDecryptions = 0;

struct Pbe2ParamFree {
  void operator()(PBE2PARAM* p) const { PBE2PARAM_free(p); }
};
struct Pbkdf2ParamFree {
  void operator()(PBKDF2PARAM* p) const { PBKDF2PARAM_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Plaintext key material: wiped before it is freed, as OpenSSL does.
class SecretBytes {
 public:
  explicit SecretBytes(std::size_t n) : bytes_(n) {}
  ~SecretBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  unsigned char* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<unsigned char> bytes_;
};

using Pbkdf2 = void (*)(std::size_t, const std::uint8_t*, unsigned, std::size_t,
                        const std::uint8_t*, std::size_t, std::uint8_t*);

Pbkdf2 PrfOf(const PBKDF2PARAM& kdf) {
  // No PRF named means HMAC-SHA-1; its parameters are ignored, as OpenSSL does.
  switch (kdf.prf == nullptr ? NID_hmacWithSHA1 : OBJ_obj2nid(kdf.prf->algorithm)) {
    case NID_hmacWithSHA1:
      return nettle_pbkdf2_hmac_sha1;
    case NID_hmacWithSHA256:
      return nettle_pbkdf2_hmac_sha256;
    case NID_hmacWithSHA384:
      return nettle_pbkdf2_hmac_sha384;
    case NID_hmacWithSHA512:
      return nettle_pbkdf2_hmac_sha512;
    default:
      return nullptr;
  }
}

const EVP_CIPHER* CipherOf(const X509_ALGOR& enc) {
  switch (OBJ_obj2nid(enc.algorithm)) {
    case NID_aes_128_cbc:
      return EVP_aes_128_cbc();
    case NID_aes_192_cbc:
      return EVP_aes_192_cbc();
    case NID_aes_256_cbc:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

// The plaintext of data encrypted under alg, into out (its length set), or
// false when alg is not PBES2/PBKDF2/AES-CBC as above or anything fails.
bool DecryptPbes2(const X509_ALGOR* alg, const ASN1_OCTET_STRING* data, const char* pass,
                  int passlen, std::unique_ptr<SecretBytes>& out, int& outlen) {
  if (alg == nullptr || data == nullptr || OBJ_obj2nid(alg->algorithm) != NID_pbes2) return false;
  std::unique_ptr<PBE2PARAM, Pbe2ParamFree> pbe2(static_cast<PBE2PARAM*>(
      ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter)));
  if (!pbe2 || pbe2->keyfunc == nullptr || pbe2->encryption == nullptr ||
      OBJ_obj2nid(pbe2->keyfunc->algorithm) != NID_id_pbkdf2) {
    return false;
  }
  const EVP_CIPHER* cipher = CipherOf(*pbe2->encryption);
  const ASN1_TYPE* ivParam = pbe2->encryption->parameter;
  if (cipher == nullptr || ivParam == nullptr || ivParam->type != V_ASN1_OCTET_STRING ||
      ASN1_STRING_length(ivParam->value.octet_string) != EVP_CIPHER_get_iv_length(cipher)) {
    return false;
  }
  std::unique_ptr<PBKDF2PARAM, Pbkdf2ParamFree> kdf(static_cast<PBKDF2PARAM*>(
      ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
  if (!kdf || kdf->salt == nullptr || kdf->salt->type != V_ASN1_OCTET_STRING ||
      kdf->iter == nullptr) {
    return false;
  }
  const int keylen = EVP_CIPHER_get_key_length(cipher);
  if (kdf->keylength != nullptr && ASN1_INTEGER_get(kdf->keylength) != keylen) return false;
  const long iter = ASN1_INTEGER_get(kdf->iter);
  const Pbkdf2 pbkdf2 = PrfOf(*kdf);
  if (pbkdf2 == nullptr || iter < 1 || iter > INT32_MAX) return false;

  const ASN1_OCTET_STRING* salt = kdf->salt->value.octet_string;
  SecretBytes key(static_cast<std::size_t>(keylen));
  pbkdf2(pass == nullptr ? 0 : static_cast<std::size_t>(passlen),
         reinterpret_cast<const std::uint8_t*>(pass == nullptr ? "" : pass),
         static_cast<unsigned>(iter), static_cast<std::size_t>(ASN1_STRING_length(salt)),
         ASN1_STRING_get0_data(salt), key.size(), key.data());

  const int inlen = ASN1_STRING_length(data);
  const int block = EVP_CIPHER_get_block_size(cipher);
  if (inlen <= 0 || inlen % block != 0) return false;
  auto plain = std::make_unique<SecretBytes>(static_cast<std::size_t>(inlen) + block);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0, last = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(),
                         ASN1_STRING_get0_data(ivParam->value.octet_string)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain->data(), &n, ASN1_STRING_get0_data(data), inlen) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain->data() + n, &last) != 1) {
    return false;  // a wrong password mostly ends here, in the padding
  }
  out = std::move(plain);
  outlen = n + last;
  return true;
}

// What OpenSSL's call would decode from the same content, or null to have
// that call made. The error queue is left as it was found.
void* FastDecryptD2i(const X509_ALGOR* alg, const ASN1_OCTET_STRING* data, const ASN1_ITEM* it,
                     const char* pass, int passlen) {
  ERR_set_mark();
  std::unique_ptr<SecretBytes> plain;
  int len = 0;
  void* decoded = nullptr;
  if (DecryptPbes2(alg, data, pass, passlen, plain, len)) {
    const unsigned char* p = plain->data();
    decoded = ASN1_item_d2i(nullptr, &p, len, it);
  }
  ERR_pop_to_mark();
  if (decoded != nullptr) ++fastDecryptions;
  return decoded;
}

STACK_OF(PKCS12_SAFEBAG) *
    UnpackEncryptedSafe(PKCS7* p7, const char* pass, int passlen, bool fast) {
  if (fast && p7->d.encrypted != nullptr && p7->d.encrypted->enc_data != nullptr) {
    const PKCS7_ENC_CONTENT* enc = p7->d.encrypted->enc_data;
    void* bags = FastDecryptD2i(enc->algorithm, enc->enc_data, ASN1_ITEM_rptr(PKCS12_SAFEBAGS),
                                pass, passlen);
    if (bags != nullptr) return static_cast<STACK_OF(PKCS12_SAFEBAG)*>(bags);
  }
  return PKCS12_unpack_p7encdata(p7, pass, passlen);
}

PKCS8_PRIV_KEY_INFO* DecryptShroudedKey(const PKCS12_SAFEBAG* bag, const char* pass, int passlen,
                                        bool fast) {
  if (fast) {
    const X509_ALGOR* alg = nullptr;
    const ASN1_OCTET_STRING* data = nullptr;
    if (const X509_SIG* sig = PKCS12_SAFEBAG_get0_pkcs8(bag); sig != nullptr) {
      X509_SIG_get0(sig, &alg, &data);
      void* p8 = FastDecryptD2i(alg, data, ASN1_ITEM_rptr(PKCS8_PRIV_KEY_INFO), pass, passlen);
      if (p8 != nullptr) return static_cast<PKCS8_PRIV_KEY_INFO*>(p8);
    }
  }
  return PKCS12_decrypt_skey_ex(bag, pass, passlen, nullptr, nullptr);
}

// OpenSSL 3.0 sets its decoder framework up afresh for every key it takes
// out of a PKCS#8 structure; a plain rsaEncryption key is read directly.
// Null for any other key or any failure, with the error queue as it was.
EVP_PKEY* RsaFromPkcs8(const PKCS8_PRIV_KEY_INFO* p8) {
  const ASN1_OBJECT* type = nullptr;
  const unsigned char* der = nullptr;
  int len = 0;
  if (PKCS8_pkey_get0(&type, &der, &len, nullptr, p8) != 1 ||
      OBJ_obj2nid(type) != NID_rsaEncryption) {
    return nullptr;
  }
  ERR_set_mark();
  // The RSA type is deprecated in OpenSSL 3, but its reader skips the decoder
  // framework; the key is moved to the provider on its first use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  RSA* rsa = d2i_RSAPrivateKey(nullptr, &der, len);
  EVP_PKEY* key = rsa != nullptr ? EVP_PKEY_new() : nullptr;
  if (key != nullptr && EVP_PKEY_assign_RSA(key, rsa) != 1) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  if (key == nullptr) RSA_free(rsa);
#pragma GCC diagnostic pop
  ERR_pop_to_mark();
  return key;
}

EVP_PKEY* KeyOf(const PKCS8_PRIV_KEY_INFO* p8, bool fast) {
  EVP_PKEY* key = fast ? RsaFromPkcs8(p8) : nullptr;
  return key != nullptr ? key : EVP_PKCS82PKEY_ex(p8, nullptr, nullptr);
}

struct KeyStoreWalk {
  const char* pass = nullptr;
  int passlen = 0;
  bool fast = true;
  int keys = 0;
  PKey key;
  Error error;
};

Error DecoderError(std::string_view fallback) { return Error(OpenSSLError("pkcs12", fallback)); }

// Collects the private keys of a list of bags, descending into nested lists.
bool WalkBags(const STACK_OF(PKCS12_SAFEBAG) * bags, KeyStoreWalk& w) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    EVP_PKEY* found = nullptr;
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_keyBag:
        found = KeyOf(PKCS12_SAFEBAG_get0_p8inf(bag), w.fast);
        if (found == nullptr) {
          w.error = DecoderError("cannot decode private key");
          return false;
        }
        break;
      case NID_pkcs8ShroudedKeyBag: {
        std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(
            DecryptShroudedKey(bag, w.pass, w.passlen, w.fast));
        if (!p8) {
          w.error = DecoderError("cannot decrypt private key");
          return false;
        }
        found = KeyOf(p8.get(), w.fast);
        if (found == nullptr) {
          w.error = DecoderError("cannot decode private key");
          return false;
        }
        break;
      }
      case NID_safeContentsBag:
        if (!WalkBags(PKCS12_SAFEBAG_get0_safes(bag), w)) return false;
        continue;
      default:
        continue;  // certificates and anything else: only the key is used
    }
    ++w.keys;
    if (!w.key) {
      w.key.reset(found);
    } else {
      EVP_PKEY_free(found);
    }
  }
  return true;
}

}  // namespace

// --- public --------------------------------------------------------------

void InitCryptoThread() {
  EnsureProcessProviders();
  ThreadContext& t = threadContext;
  if (t.ctx != nullptr) return;
  OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
  if (ctx == nullptr) {
    ERR_clear_error();
    return;  // the process context still serves this thread
  }
  // Same configuration as the process context, so that TLS made on this
  // thread follows the system settings too.
  std::unique_ptr<char, OpenSSLFree> conf(CONF_get1_default_config_file());
  if (conf) OSSL_LIB_CTX_load_config(ctx, conf.get());
  LoadProviders(ctx, &t.def, &t.legacy);
  t.ctx = ctx;
  t.previous = OSSL_LIB_CTX_set0_default(ctx);
  ERR_clear_error();
}

CryptoScope::CryptoScope() {
  EnsureProcessProviders();
  ERR_clear_error();
}

CryptoScope::~CryptoScope() { ERR_clear_error(); }

std::string Base64Encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    o[0] = kAlphabet[v >> 18 & 63];
    o[1] = kAlphabet[v >> 12 & 63];
    o[2] = kAlphabet[v >> 6 & 63];
    o[3] = kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const std::uint32_t v =
        std::uint32_t{in[i]} << 16 | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    o[0] = kAlphabet[v >> 18 & 63];
    o[1] = kAlphabet[v >> 12 & 63];
    if (rest == 2) o[2] = kAlphabet[v >> 6 & 63];  // the rest stays "="
  }
  return out;
}

std::pair<std::string, Error> Base64Decode(std::string_view s) {
  const std::size_t n = s.size();
  const auto* in = reinterpret_cast<const unsigned char*>(s.data());
  std::string out(n / 4 * 3 + 3, '\0');
  char* o = out.data();
  std::size_t si = 0;
  auto result = [&](Error err) {
    out.resize(static_cast<std::size_t>(o - out.data()));
    return std::pair<std::string, Error>{std::move(out), std::move(err)};
  };
  // Whole quanta of the alphabet only; anything else drops to the careful
  // path below, which also finds where a fault lies.
  while (si + 4 <= n) {
    const std::uint8_t a = kDecodeMap[in[si]], b = kDecodeMap[in[si + 1]],
                       c = kDecodeMap[in[si + 2]], d = kDecodeMap[in[si + 3]];
    if (((a | b | c | d) & 0xc0) != 0) break;  // only kInvalid has these bits
    const std::uint32_t v =
        std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6 | d;
    o[0] = static_cast<char>(v >> 16 & 0xff);
    o[1] = static_cast<char>(v >> 8 & 0xff);
    o[2] = static_cast<char>(v & 0xff);
    o += 3;
    si += 4;
  }
  while (si < n) {
    std::uint32_t q[4] = {0, 0, 0, 0};
    int dlen = 4;
    Error after;  // a fault after a complete padded quantum
    for (int j = 0; j < 4; ++j) {
      if (si == n) return result(CorruptInput(si - j));  // padding is required
      const unsigned char ch = in[si++];
      const std::uint8_t v = kDecodeMap[ch];
      if (v != kInvalid) {
        q[j] = v;
        continue;
      }
      if (ch != '=') return result(CorruptInput(si - 1));
      // Padding: only in the third or fourth place, and only at the end.
      if (j < 2) return result(CorruptInput(si - 1));
      if (j == 2) {
        if (si == n) return result(CorruptInput(n));
        if (in[si] != '=') return result(CorruptInput(si - 1));
        ++si;
      }
      if (si < n) after = CorruptInput(si);
      dlen = j;
      break;
    }
    const std::uint32_t v = q[0] << 18 | q[1] << 12 | q[2] << 6 | q[3];
    *o++ = static_cast<char>(v >> 16 & 0xff);
    if (dlen >= 3) *o++ = static_cast<char>(v >> 8 & 0xff);
    if (dlen == 4) *o++ = static_cast<char>(v & 0xff);
    if (dlen < 4) return result(std::move(after));
  }
  return result(Error());
}

void PKeyFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

std::pair<PKey, Error> LoadKeyStore(const std::string& path, const std::string& password) {
  return detail::LoadKeyStoreRoute(path, password, true);
}

std::pair<PKey, Error> detail::LoadKeyStoreRoute(const std::string& path,
                                                 const std::string& password, bool fast) {
  CryptoScope scope;
  auto [bytes, readErr] = ReadKeyFile(path);
  if (readErr) return {nullptr, readErr};

  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::unique_ptr<PKCS12, P12Free> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())));
  if (!p12) return {nullptr, DecoderError("cannot decode key store")};

  // An empty password may have been applied as no password at all or as the
  // empty text; take whichever the integrity check accepts.
  const char* pass = password.c_str();
  int passlen = static_cast<int>(password.size());
  if (PKCS12_mac_present(p12.get())) {
    bool ok;
    if (password.empty()) {
      ok = true;
      if (PKCS12_verify_mac(p12.get(), nullptr, 0)) {
        pass = nullptr;
      } else if (!PKCS12_verify_mac(p12.get(), "", 0)) {
        ok = false;
      }
    } else {
      ok = PKCS12_verify_mac(p12.get(), pass, passlen) == 1;
    }
    if (!ok) {
      if (ERR_peek_error() == 0) return {nullptr, Error("pkcs12: decryption password incorrect")};
      return {nullptr, DecoderError("cannot check key store integrity")};
    }
  }

  std::unique_ptr<STACK_OF(PKCS7), P7StackFree> safes(PKCS12_unpack_authsafes(p12.get()));
  if (!safes) return {nullptr, DecoderError("cannot decode key store contents")};
  KeyStoreWalk walk;
  walk.pass = pass;
  walk.passlen = passlen;
  walk.fast = fast;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
    std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagStackFree> bags;
    if (PKCS7_type_is_data(p7)) {
      bags.reset(PKCS12_unpack_p7data(p7));
    } else if (PKCS7_type_is_encrypted(p7)) {
      bags.reset(UnpackEncryptedSafe(p7, pass, passlen, fast));
    } else {
      continue;
    }
    if (!bags) return {nullptr, DecoderError("cannot decrypt key store contents")};
    if (!WalkBags(bags.get(), walk)) return {nullptr, walk.error};
  }
  if (walk.keys == 0) return {nullptr, Error("pkcs12: no private key in key store")};
  if (walk.keys > 1) {
    return {nullptr,
            Error("pkcs12: expected exactly one private key, found " + std::to_string(walk.keys))};
  }
  if (!EVP_PKEY_is_a(walk.key.get(), "RSA")) {
    return {nullptr, Error("pkcs12: private key is not an RSA key")};
  }
  return {std::move(walk.key), Error()};
}

CertificateKey LoadCertificate(const std::string& path) {
  CryptoScope scope;
  CertificateKey result;
  auto [bytes, readErr] = ReadKeyFile(path);
  if (readErr) {
    result.error = readErr;
    result.readFailed = true;
    return result;
  }
  const Error publicKeyError("public key error");

  // The file is wrapped as PEM text and unwrapped again, which gives back its
  // own bytes: the certificate must be in DER form, and a PEM file fails
  // below because its bytes are PEM text, not DER.
  std::string lines;
  split(Base64Encode(bytes), lines);
  std::string pem = "\n-----BEGIN CERTIFICATE-----\n" + lines + "-----END CERTIFICATE-----\n";
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* rawName = nullptr;
  char* rawHeader = nullptr;
  unsigned char* rawData = nullptr;
  long len = 0;
  int got = bio ? PEM_read_bio(bio.get(), &rawName, &rawHeader, &rawData, &len) : 0;
  std::unique_ptr<char, OpenSSLFree> name(rawName), header(rawHeader);
  std::unique_ptr<unsigned char, OpenSSLFree> der(rawData);
  if (got != 1) {
    result.error = publicKeyError;
    return result;
  }

  const unsigned char* p = der.get();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, len));
  // All of the bytes must be the certificate.
  if (!cert || p != der.get() + len) {
    result.error = publicKeyError;
    return result;
  }
  PKey key(X509_get_pubkey(cert.get()));
  if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) {
    result.error = publicKeyError;
    return result;
  }
  result.key = std::move(key);
  return result;
}

namespace {

class ReadEveryTime final : public KeySource {
 public:
  std::pair<PKey, Error> KeyStore(const std::string& path,
                                  const std::string& password) const override {
    return LoadKeyStore(path, password);
  }
  CertificateKey Certificate(const std::string& path) const override {
    return LoadCertificate(path);
  }
};

// Which version of a key file: a replaced, rewritten or touched one differs
// in at least one of these.
struct FileVersion {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  bool operator==(const FileVersion& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

bool VersionOf(const std::string& path, FileVersion& v) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  v = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  return true;
}

PKey NewReference(evp_pkey_st* key) {
  EVP_PKEY_up_ref(key);
  return PKey(key);
}

struct HeldKey {
  bool keyStore = false;
  std::string path;
  std::string password;  // a key store's; the same file under another password is decoded again
  FileVersion version;
  PKey key;
};

// The keys this thread decoded. Created after the thread's library context
// (see InitCryptoThread), so destroyed before it.
struct HeldOnThread {
  HeldOnThread() { (void)threadContext.ctx; }
  std::vector<HeldKey> keys;

  HeldKey* Find(bool keyStore, const std::string& path, const std::string& password) {
    for (HeldKey& k : keys) {
      if (k.keyStore == keyStore && k.path == path && k.password == password) return &k;
    }
    return nullptr;
  }
  // The key held for this version of the file, or null.
  evp_pkey_st* Current(bool keyStore, const std::string& path, const std::string& password,
                       const FileVersion& v) {
    HeldKey* k = Find(keyStore, path, password);
    return k != nullptr && k->version == v ? k->key.get() : nullptr;
  }
  // A thread serves a handful of files; this only bounds a caller that
  // passes ever new paths.
  static constexpr std::size_t kMax = 16;
  void Hold(bool keyStore, const std::string& path, const std::string& password,
            const FileVersion& v, evp_pkey_st* key) {
    if (HeldKey* k = Find(keyStore, path, password)) {
      k->version = v;
      k->key = NewReference(key);
      return;
    }
    if (keys.size() >= kMax) keys.erase(keys.begin());
    keys.push_back({keyStore, path, password, v, NewReference(key)});
  }
};

thread_local HeldOnThread heldOnThread;

class KeepWhileUnchanged final : public KeySource {
 public:
  // Versioned before the read: a change during the read is seen next time.
  std::pair<PKey, Error> KeyStore(const std::string& path,
                                  const std::string& password) const override {
    FileVersion v;
    if (!VersionOf(path, v)) return LoadKeyStore(path, password);
    if (evp_pkey_st* k = heldOnThread.Current(true, path, password, v)) {
      return {NewReference(k), Error()};
    }
    auto [key, err] = LoadKeyStore(path, password);
    if (!err) heldOnThread.Hold(true, path, password, v, key.get());
    return {std::move(key), std::move(err)};
  }

  CertificateKey Certificate(const std::string& path) const override {
    FileVersion v;
    if (!VersionOf(path, v)) return LoadCertificate(path);
    if (evp_pkey_st* k = heldOnThread.Current(false, path, "", v)) {
      CertificateKey c;
      c.key = NewReference(k);
      return c;
    }
    CertificateKey c = LoadCertificate(path);
    if (!c.error) heldOnThread.Hold(false, path, "", v, c.key.get());
    return c;
  }
};

}  // namespace

const KeySource& FreshKeys() {
  static const ReadEveryTime fresh;
  return fresh;
}

const KeySource& HeldKeys() {
  static const KeepWhileUnchanged held;
  return held;
}

unsigned long detail::FastDecryptions() { return fastDecryptions; }

std::string OpenSSLError(std::string_view prefix, std::string_view fallback) {
  const char* data = nullptr;
  int flags = 0;
  // The oldest entry is the root cause; later ones only add context.
  unsigned long e = ERR_peek_error_data(&data, &flags);
  std::string text(prefix);
  text.append(": ");
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  if (reason == nullptr) {
    text.append(fallback);
    return text;
  }
  text.append(reason);
  if (data != nullptr && *data != '\0' && (flags & ERR_TXT_STRING) != 0) {
    text.append(" (").append(data).append(")");
  }
  return text;
}

}  // namespace utils
