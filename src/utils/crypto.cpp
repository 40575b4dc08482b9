#include "utils/crypto.hpp"

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <string_view>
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

struct KeyStoreWalk {
  const char* pass = nullptr;
  int passlen = 0;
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
        found = EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag));
        if (found == nullptr) {
          w.error = DecoderError("cannot decode private key");
          return false;
        }
        break;
      case NID_pkcs8ShroudedKeyBag: {
        std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(
            PKCS12_decrypt_skey_ex(bag, w.pass, w.passlen, nullptr, nullptr));
        if (!p8) {
          w.error = DecoderError("cannot decrypt private key");
          return false;
        }
        found = EVP_PKCS82PKEY(p8.get());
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

namespace {

std::pair<PKey, Error> DecodeKeyStore(const std::string& bytes, const std::string& password) {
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
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
    std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagStackFree> bags;
    if (PKCS7_type_is_data(p7)) {
      bags.reset(PKCS12_unpack_p7data(p7));
    } else if (PKCS7_type_is_encrypted(p7)) {
      bags.reset(PKCS12_unpack_p7encdata(p7, pass, passlen));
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

// "public key error" for anything that keeps the RSA key from being had.
std::pair<PKey, Error> DecodeCertificate(const std::string& bytes) {
  const auto publicKeyError = [] {
    return std::pair<PKey, Error>{nullptr, Error("public key error")};
  };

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
  if (got != 1) return publicKeyError();

  const unsigned char* p = der.get();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, len));
  // All of the bytes must be the certificate.
  if (!cert || p != der.get() + len) return publicKeyError();
  PKey key(X509_get_pubkey(cert.get()));
  if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) return publicKeyError();
  return {std::move(key), Error()};
}

CertificateKey Unreadable(Error err) {
  CertificateKey c;
  c.error = std::move(err);
  c.readFailed = true;
  return c;
}

// Which version of a key file: a replaced, rewritten or touched one differs
// in at least one of these.
struct FileVersion {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  // The fields as text, for the held key's tag.
  std::string Text() const {
    std::string t;
    for (long long n :
         {static_cast<long long>(dev), static_cast<long long>(ino), static_cast<long long>(size),
          static_cast<long long>(mtime.tv_sec), static_cast<long long>(mtime.tv_nsec),
          static_cast<long long>(ctime.tv_sec), static_cast<long long>(ctime.tv_nsec)}) {
      t.append(std::to_string(n)).push_back(' ');
    }
    return t;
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

// SHA-256 of what a held key was decoded from. The password is part of it
// but is never kept itself.
using Tag = std::array<unsigned char, 32>;

struct HeldKey {
  bool keyStore = false;
  std::string path;
  Tag tag{};
  PKey key;
};

struct MdFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The keys this thread decoded, one per file. Created after the thread's
// library context (see InitCryptoThread), so destroyed before it.
struct HeldOnThread {
  HeldOnThread() { (void)threadContext.ctx; }
  std::vector<HeldKey> keys;
  std::unique_ptr<EVP_MD, MdFree> sha256;

  // Each part goes in after its length, so that two lists of parts never
  // run together into the same bytes. False when no digest could be had.
  bool TagOf(std::initializer_list<std::string_view> parts, Tag& tag) {
    if (!sha256) sha256.reset(EVP_MD_fetch(nullptr, "SHA2-256", nullptr));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    bool ok = sha256 && ctx && EVP_DigestInit_ex2(ctx.get(), sha256.get(), nullptr) == 1;
    for (std::string_view part : parts) {
      std::array<unsigned char, 8> len{};
      for (std::size_t i = 0; i < len.size(); ++i) len[i] = (part.size() >> (8 * i)) & 0xff;
      ok = ok && EVP_DigestUpdate(ctx.get(), len.data(), len.size()) == 1 &&
           EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
    }
    unsigned int n = 0;
    ok = ok && EVP_DigestFinal_ex(ctx.get(), tag.data(), &n) == 1 && n == tag.size();
    ERR_clear_error();
    return ok;
  }

  HeldKey* Find(bool keyStore, const std::string& path) {
    for (HeldKey& k : keys) {
      if (k.keyStore == keyStore && k.path == path) return &k;
    }
    return nullptr;
  }

  // The key held for path when it was decoded from the same tag, or null.
  evp_pkey_st* Current(bool keyStore, const std::string& path, const Tag& tag) {
    HeldKey* k = Find(keyStore, path);
    return k != nullptr && CRYPTO_memcmp(k->tag.data(), tag.data(), tag.size()) == 0 ? k->key.get()
                                                                                     : nullptr;
  }

  // A thread serves a handful of files; this only bounds a caller that
  // passes ever new paths.
  static constexpr std::size_t kMax = 16;
  // key null: the decode failed, and nothing stays held for path.
  void Hold(bool keyStore, const std::string& path, const Tag& tag, evp_pkey_st* key) {
    HeldKey* k = Find(keyStore, path);
    if (key == nullptr) {
      if (k != nullptr) keys.erase(keys.begin() + (k - keys.data()));
      return;
    }
    if (k != nullptr) {
      k->tag = tag;
      k->key = NewReference(key);
      return;
    }
    if (keys.size() >= kMax) keys.erase(keys.begin());
    keys.push_back({keyStore, path, tag, NewReference(key)});
  }
};

thread_local HeldOnThread heldOnThread;

// The key held for path when it came from the same parts, else what decode
// gives, held when it is a key.
template <class Decode>
std::pair<PKey, Error> HeldOrDecoded(bool keyStore, const std::string& path,
                                     std::initializer_list<std::string_view> from,
                                     const Decode& decode) {
  HeldOnThread& held = heldOnThread;
  Tag tag;
  if (!held.TagOf(from, tag)) return decode();
  if (evp_pkey_st* k = held.Current(keyStore, path, tag)) return {NewReference(k), Error()};
  std::pair<PKey, Error> decoded = decode();
  held.Hold(keyStore, path, tag, decoded.second ? nullptr : decoded.first.get());
  return decoded;
}

class KeepWhileSameBytes final : public KeySource {
 public:
  std::pair<PKey, Error> KeyStore(const std::string& path,
                                  const std::string& password) const override {
    CryptoScope scope;
    // Named, not a structured binding: a lambda may not capture those in C++20.
    std::pair<std::string, Error> read = ReadKeyFile(path);
    const std::string& bytes = read.first;
    if (read.second) return {nullptr, read.second};
    return HeldOrDecoded(true, path, {password, bytes},
                         [&] { return DecodeKeyStore(bytes, password); });
  }

  CertificateKey Certificate(const std::string& path) const override {
    CryptoScope scope;
    std::pair<std::string, Error> read = ReadKeyFile(path);
    const std::string& bytes = read.first;
    if (read.second) return Unreadable(read.second);
    auto [key, err] = HeldOrDecoded(false, path, {bytes}, [&] { return DecodeCertificate(bytes); });
    return {std::move(key), std::move(err)};
  }
};

class KeepWhileUnchanged final : public KeySource {
 public:
  // Versioned before the read: a change during the read is seen next time.
  std::pair<PKey, Error> KeyStore(const std::string& path,
                                  const std::string& password) const override {
    CryptoScope scope;
    FileVersion v;
    if (!VersionOf(path, v)) return LoadKeyStore(path, password);
    return HeldOrDecoded(true, path, {password, v.Text()},
                         [&] { return LoadKeyStore(path, password); });
  }

  CertificateKey Certificate(const std::string& path) const override {
    CryptoScope scope;
    FileVersion v;
    if (!VersionOf(path, v)) return LoadCertificate(path);
    bool readFailed = false;
    auto [key, err] = HeldOrDecoded(false, path, {v.Text()}, [&] {
      CertificateKey c = LoadCertificate(path);
      readFailed = c.readFailed;
      return std::pair<PKey, Error>{std::move(c.key), std::move(c.error)};
    });
    return {std::move(key), std::move(err), readFailed};
  }
};

}  // namespace

std::pair<PKey, Error> LoadKeyStore(const std::string& path, const std::string& password) {
  CryptoScope scope;
  auto [bytes, readErr] = ReadKeyFile(path);
  if (readErr) return {nullptr, readErr};
  return DecodeKeyStore(bytes, password);
}

CertificateKey LoadCertificate(const std::string& path) {
  CryptoScope scope;
  auto [bytes, readErr] = ReadKeyFile(path);
  if (readErr) return Unreadable(readErr);
  auto [key, err] = DecodeCertificate(bytes);
  return {std::move(key), std::move(err)};
}

const KeySource& FreshKeys() {
  static const KeepWhileSameBytes fresh;
  return fresh;
}

const KeySource& HeldKeys() {
  static const KeepWhileUnchanged held;
  return held;
}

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
