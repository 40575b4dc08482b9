// Throwaway keys for tests. Only the product's plumbing from utils/Crypto is
// used (provider setup), so the benchmarks can build this file on its own.
#include "keys.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "utils/crypto.hpp"

namespace testsupport {
namespace {

// Turns an OpenSSL free function into a deleter type. The function is a template argument, so the
// deleter holds no state, and unique_ptr skips it for a null pointer.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using P12 = std::unique_ptr<PKCS12, Deleter<PKCS12, PKCS12_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

// Reports the oldest queued OpenSSL error, usually the root cause, then empties the queue so that
// leftovers cannot be blamed on a later failure. The preset text in buf is what remains when the
// queue was empty.
[[noreturn]] void Fail(const std::string& what) {
  char buf[256] = "no OpenSSL error";
  unsigned long e = ERR_get_error();
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  throw std::runtime_error("test keys: " + what + ": " + buf);
}

// Throws on failure, so raw OpenSSL objects that no smart pointer holds have to be released before
// the call.
void Check(bool ok, const std::string& what) {
  if (!ok) Fail(what);
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("test keys: cannot write " + path);
}

// The store's DER at path; path.
std::string WriteStore(const std::string& path, PKCS12& p12) {
  // Must start as null: i2d then allocates the buffer itself and leaves it to the caller, whereas
  // a non-null pointer would be taken as the place to write to.
  unsigned char* out = nullptr;
  int len = i2d_PKCS12(&p12, &out);
  Check(len > 0, "i2d_PKCS12");
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
  OPENSSL_free(out);
  WriteFile(path, der);
  return path;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // Points into the BIO's own buffer, so the text is copied out before the BIO goes away. The
  // length is passed along because the data has no terminating NUL.
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

Bio MemBio() {
  Bio b(BIO_new(BIO_s_mem()));
  Check(b != nullptr, "BIO_new");
  return b;
}

// 352-bit RSA, put together by hand: OpenSSL refuses to generate keys this
// short. 44 bytes of modulus are less than the 45 an MD5 signature needs.
Key TinyRsa() {
  BnCtx ctx(BN_CTX_new());
  Bn p(BN_new()), q(BN_new()), n(BN_new()), e(BN_new()), d(BN_new()), p1(BN_new()), q1(BN_new()),
      phi(BN_new()), dp(BN_new()), dq(BN_new()), qinv(BN_new()), g(BN_new());
  // One test covers the whole batch of allocations, and the unique_ptrs release whatever did
  // succeed when it throws.
  Check(ctx && p && q && n && e && d && p1 && q1 && phi && dp && dq && qinv && g, "BN_new");
  Check(BN_set_word(e.get(), 65537) == 1, "BN_set_word");
  // Draws prime pairs until one fits. Two 176-bit factors give a product of 351 or 352 bits, and e
  // has an inverse only when it shares no factor with phi; a pair failing either test is thrown
  // away whole.
  for (;;) {
    Check(BN_generate_prime_ex(p.get(), 176, 0, nullptr, nullptr, nullptr) == 1, "prime");
    Check(BN_generate_prime_ex(q.get(), 176, 0, nullptr, nullptr, nullptr) == 1, "prime");
    // With equal primes n would be a square and (p-1)(q-1) would not be its phi, so the private
    // exponent would be wrong.
    if (BN_cmp(p.get(), q.get()) == 0) continue;
    // Swaps the owning pointers, not the numbers. It has to come before p1, q1 and qinv are
    // derived, as they depend on which prime is which.
    if (BN_cmp(p.get(), q.get()) < 0) std::swap(p, q);  // p > q, as OpenSSL keeps them
    Check(BN_mul(n.get(), p.get(), q.get(), ctx.get()) == 1, "BN_mul");
    Check(BN_sub(p1.get(), p.get(), BN_value_one()) == 1 &&
              BN_sub(q1.get(), q.get(), BN_value_one()) == 1,
          "BN_sub");
    Check(BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()) == 1, "BN_mul");
    Check(BN_gcd(g.get(), e.get(), phi.get(), ctx.get()) == 1, "BN_gcd");
    if (BN_num_bits(n.get()) == 352 && BN_is_one(g.get())) break;
  }
  // d is the inverse of e modulo phi. It exists because the loop ended only on gcd(e, phi) = 1.
  Check(BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get()) != nullptr, "d");
  // The values for the Chinese remainder shortcut: d mod p-1, d mod q-1, and the inverse of q
  // modulo p.
  Check(BN_mod(dp.get(), d.get(), p1.get(), ctx.get()) == 1, "dp");
  Check(BN_mod(dq.get(), d.get(), q1.get(), ctx.get()) == 1, "dq");
  Check(BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx.get()) != nullptr, "qinv");

  // The builder refers to the pushed numbers without copying them, so the BIGNUMs have to stay
  // alive until OSSL_PARAM_BLD_to_param has run.
  ParamBld bld(OSSL_PARAM_BLD_new());
  Check(bld && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()),
        "RSA parameters");
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  // The conditions run left to right, so a failed allocation is caught before its pointer is used.
  // The keypair selection imports the private parts along with n and e.
  Check(params && pctx && EVP_PKEY_fromdata_init(pctx.get()) == 1 &&
            EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) == 1,
        "RSA from parameters");
  return Key(raw);
}

Key Generate(KeyKind kind) {
  EVP_PKEY* raw = nullptr;
  switch (kind) {
    case KeyKind::Rsa2048:
      // The bit count travels through a variadic argument that OpenSSL reads as size_t. A plain
      // int literal there would be undefined behaviour, hence the cast.
      raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
      break;
    case KeyKind::EcP256:
      raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case KeyKind::RsaTiny:
      // Returns directly: TinyRsa checks its own steps and never yields null, so the shared check
      // below is for the two generated kinds.
      return TinyRsa();
  }
  Check(raw != nullptr, "key generation");
  return Key(raw);
}

// Builds the extension from OpenSSL's configuration syntax, such as "critical,CA:TRUE". Values
// like "hash" and "keyid:always" are worked out from the certificates in the context, so cert must
// already have its public key and issuer its own key identifier.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, std::string("extension ") + OBJ_nid2sn(nid));
  // X509_add_ext stores a copy, at the end because of the -1, so the extension made here still has
  // to be freed.
  Check(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  X509_EXTENSION_free(ext);
}

struct Extension {
  int nid;
  const char* value;
};

// A certificate for subject's key, named commonName, signed by issuerKey (the
// issuer's name taken from issuerCert, or the certificate's own when null).
Cert MakeCert(EVP_PKEY* subject, const std::string& commonName, EVP_PKEY* issuerKey,
              X509* issuerCert, std::initializer_list<Extension> extensions = {}) {
  Cert cert(X509_new());
  Check(cert != nullptr, "X509_new");
  Check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "version");
  Bn serial(BN_new());
  // 63 bits with the top one set: the serial is never zero, stays positive, and fits in 8 bytes of
  // DER without a padding byte.
  Check(serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr,
        "serial");
  // Valid from an hour ago, so a clock running slightly behind still accepts it, until 10 times
  // 365 days from now.
  Check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600) != nullptr,
        "validity");
  X509_NAME* name = X509_get_subject_name(cert.get());
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                   -1, 0) == 1,
        "subject");
  // Without an issuer certificate the new one stands in for it. Its subject name has to be set by
  // then, since the next line copies that name as the issuer's.
  X509* issuer = issuerCert != nullptr ? issuerCert : cert.get();
  Check(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) == 1, "issuer");
  // Comes before the extensions, because a "hash" key identifier is computed from this key.
  Check(X509_set_pubkey(cert.get(), subject) == 1, "public key");
  for (const Extension& e : extensions) AddExtension(cert.get(), issuer, e.nid, e.value);
  // Has to be last: the signature covers every field set above, and a later change would
  // invalidate it. X509_sign returns the signature's length, so success is any positive number.
  Check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "certificate signature");
  return cert;
}

std::string Der(X509* cert) {
  unsigned char* out = nullptr;
  int len = i2d_X509(cert, &out);
  Check(len > 0, "i2d_X509");
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
  OPENSSL_free(out);
  return der;
}

std::string CertPem(X509* cert) {
  Bio bio = MemBio();
  Check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
  return BioText(bio.get());
}

// The null cipher and password arguments leave the PEM unencrypted, which lets ReadPrivate load it
// without asking for a password.
std::string PrivatePem(EVP_PKEY* key) {
  Bio bio = MemBio();
  Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  return BioText(bio.get());
}

std::string PublicPem(EVP_PKEY* key) {
  Bio bio = MemBio();
  Check(PEM_write_bio_PUBKEY(bio.get(), key) == 1, "PEM_write_bio_PUBKEY");
  return BioText(bio.get());
}

Key ReadPrivate(const std::string& path) {
  Bio bio(BIO_new_file(path.c_str(), "rb"));
  Check(bio != nullptr, "open " + path);
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  Check(key != nullptr, "read " + path);
  return key;
}

Cert ReadDer(const std::string& path) {
  Bio bio(BIO_new_file(path.c_str(), "rb"));
  Check(bio != nullptr, "open " + path);
  Cert cert(d2i_X509_bio(bio.get(), nullptr));
  Check(cert != nullptr, "read " + path);
  return cert;
}

// Draws 32 random bits and keeps the last six decimal digits, with leading zeros: 1234000042 gives
// "000042".
std::string SixDigits() {
  for (;;) {
    unsigned char b[4];
    Check(RAND_bytes(b, sizeof b) == 1, "RAND_bytes");
    std::uint32_t v =
        std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    // 4294000000 is the largest multiple of 1000000 below 2^32. Keeping the 967296 values above it
    // would make 000000 to 967295 slightly more likely than the rest.
    if (v >= 4294000000u) continue;  // keep the draw uniform over 000000..999999
    char text[8];
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(v % 1000000u));
    return text;
  }
}

// Writes the same key and certificate in four forms. For name "merchant" they are
// merchant.key.pem, merchant.pub.pem, merchant.cer (DER) and merchant.pem; files already there are
// overwritten.
Identity WriteIdentity(const std::string& dir, const std::string& name, EVP_PKEY* key, X509* cert) {
  Identity id{dir + "/" + name + ".key.pem", dir + "/" + name + ".pub.pem",
              dir + "/" + name + ".cer", dir + "/" + name + ".pem"};
  WriteFile(id.keyPem, PrivatePem(key));
  WriteFile(id.pubPem, PublicPem(key));
  WriteFile(id.certDer, Der(cert));
  WriteFile(id.certPem, CertPem(cert));
  return id;
}

}  // namespace

Identity MakeIdentity(const std::string& dir, const std::string& name, KeyKind kind,
                      const std::string& commonName) {
  utils::CryptoScope scope;
  Key key = Generate(kind);
  const std::string cn = commonName.empty() ? name : commonName;
  Cert cert;
  // A SHA-256 RSA signature needs 62 bytes (32 of digest, 19 of prefix, 11 of padding) and the
  // tiny modulus has 44, so this key cannot sign its own certificate. A P-256 issuer made on the
  // spot signs it and is not saved.
  if (kind == KeyKind::RsaTiny) {
    Key issuer = Generate(KeyKind::EcP256);
    Cert issuerCert = MakeCert(issuer.get(), cn + " issuer", issuer.get(), nullptr);
    cert = MakeCert(key.get(), cn, issuer.get(), issuerCert.get());
  } else {
    cert = MakeCert(key.get(), cn, key.get(), nullptr);
  }
  return WriteIdentity(dir, name, key.get(), cert.get());
}

std::string MakeKeyStore(const std::string& path, const Identity& id, const std::string& password,
                         StoreFormat format, const Identity* extraKey) {
  utils::CryptoScope scope;
  Key key = ReadPrivate(id.keyPem);
  Cert cert = ReadDer(id.certDer);
  Key extra;
  if (extraKey != nullptr) extra = ReadPrivate(extraKey->keyPem);

  const bool legacy = format == StoreFormat::Legacy;
  // The legacy identifiers name complete PKCS#12 password schemes, while NID_aes_256_cbc names
  // just a cipher, which makes OpenSSL use PBES2 around it.
  const int keyNid = legacy ? NID_pbe_WithSHA1And3_Key_TripleDES_CBC : NID_aes_256_cbc;
  const int certNid = legacy ? NID_pbe_WithSHA1And40BitRC2_CBC : NID_aes_256_cbc;
  const EVP_MD* macMd = legacy ? EVP_sha1() : EVP_sha256();
  const int iter = PKCS12_DEFAULT_ITER;
  const char* pass = password.c_str();

  // The layout PKCS12_create uses: certificates in an encrypted safe, the
  // shrouded key in a plain one, tied together by a local key id.
  unsigned char keyId[EVP_MAX_MD_SIZE];
  unsigned int keyIdLen = 0;
  // The certificate's SHA-1 digest, 20 bytes, serves as the local key id. The same bytes go on the
  // certificate's bag and the key's bag, which is how a reader pairs them.
  Check(X509_digest(cert.get(), EVP_sha1(), keyId, &keyIdLen) == 1, "key id");
  // The three stacks start as null and are created by the first PKCS12_add call that needs them.
  // The cleanup accepts those still null.
  STACK_OF(PKCS12_SAFEBAG)* certBags = nullptr;
  STACK_OF(PKCS12_SAFEBAG)* keyBags = nullptr;
  STACK_OF(PKCS7)* safes = nullptr;
  auto cleanup = [&] {
    sk_PKCS12_SAFEBAG_pop_free(certBags, PKCS12_SAFEBAG_free);
    sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
    sk_PKCS7_pop_free(safes, PKCS7_free);
  };
  // From here failures are carried in ok and bag instead of thrown, so that cleanup runs on every
  // outcome. The bag pointers are borrowed from their stacks and must not be freed separately.
  PKCS12_SAFEBAG* bag = PKCS12_add_cert(&certBags, cert.get());
  bool ok = bag != nullptr && PKCS12_add_localkeyid(bag, keyId, static_cast<int>(keyIdLen)) == 1;
  bag = ok ? PKCS12_add_key(&keyBags, key.get(), 0, iter, keyNid, pass) : nullptr;
  ok = bag != nullptr && PKCS12_add_localkeyid(bag, keyId, static_cast<int>(keyIdLen)) == 1;
  // The extra key gets no local key id, so nothing ties it to the certificate. It follows the
  // matching key in the same safe.
  if (ok && extra) ok = PKCS12_add_key(&keyBags, extra.get(), 0, iter, keyNid, pass) != nullptr;
  // The key safe is added with -1, meaning no encryption of its own, because PKCS12_add_key has
  // already encrypted the keys inside.
  ok = ok && PKCS12_add_safe(&safes, certBags, certNid, iter, pass) == 1 &&
       PKCS12_add_safe(&safes, keyBags, -1, 0, nullptr) == 1;
  P12 p12(ok ? PKCS12_add_safes(safes, 0) : nullptr);
  // Before the check, which may throw. The finished store holds its own encoding of the safes and
  // no longer needs the stacks.
  cleanup();
  Check(p12 != nullptr, "key store contents");
  // The MAC covers the encoded safes, so it comes after them. Length -1 takes the password up to
  // its NUL, and the null salt makes OpenSSL draw a random one.
  Check(PKCS12_set_mac(p12.get(), pass, -1, nullptr, 0, iter, macMd) == 1, "key store MAC");

  return WriteStore(path, *p12);
}

namespace {

// Builds the algorithm block for one encryption, with fresh random salt. An identifier that is
// itself a password scheme is used as it is; any other is looked up as a cipher and wrapped in
// PBES2 with the recipe's PRF. The caller owns the result.
X509_ALGOR* Protection(const StoreRecipe& r) {
  X509_ALGOR* alg = nullptr;
  if (EVP_PBE_find(EVP_PBE_TYPE_OUTER, r.cipherNid, nullptr, nullptr, nullptr) == 1) {
    alg = PKCS5_pbe_set(r.cipherNid, r.iter, nullptr, 0);
  } else {
    alg =
        PKCS5_pbe2_set_iv(EVP_get_cipherbynid(r.cipherNid), r.iter, nullptr, 0, nullptr, r.prfNid);
  }
  Check(alg != nullptr, "protection parameters");
  return alg;
}

void FlipFirstByte(ASN1_OCTET_STRING* s) {
  Check(s != nullptr && ASN1_STRING_length(s) > 0, "ciphertext");
  // Changes the ciphertext in place and keeps its length, so the surrounding structure still
  // parses and the damage shows up on decryption.
  const_cast<unsigned char*>(ASN1_STRING_get0_data(s))[0] ^=
      0x01;  // the first block: garbles the plaintext's DER header
}

// Names a key length in PBES2 parameters, whether or not it is the one used.
void SetKeyLength(const X509_ALGOR* constAlg, int length) {
  auto* alg = const_cast<X509_ALGOR*>(constAlg);
  // The key length sits two levels down, in the PBKDF2 parameters inside the PBES2 ones, each
  // stored as encoded bytes. Both are decoded, changed and encoded again. A recipe using an older
  // password scheme has no such structure and fails here.
  PBE2PARAM* pbe2 =
      static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
  Check(pbe2 != nullptr, "PBES2 parameters");
  PBKDF2PARAM* kdf = static_cast<PBKDF2PARAM*>(
      ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
  // Kept in a flag rather than checked at once, so that both decoded structures are freed before
  // anything throws.
  bool ok = kdf != nullptr;
  if (ok) {
    ASN1_INTEGER_free(kdf->keylength);
    kdf->keylength = ASN1_INTEGER_new();
    // The inner parameters are packed first, since packing the outer ones encodes whatever they
    // hold at that moment.
    ok = kdf->keylength != nullptr && ASN1_INTEGER_set(kdf->keylength, length) == 1 &&
         ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdf, &pbe2->keyfunc->parameter) &&
         ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbe2, &alg->parameter);
  }
  PBKDF2PARAM_free(kdf);
  PBE2PARAM_free(pbe2);
  Check(ok, "key length");
}

}  // namespace

std::string MakeKeyStore(const std::string& path, const Identity& id, const std::string& password,
                         const StoreRecipe& r) {
  utils::CryptoScope scope;
  Key key = ReadPrivate(id.keyPem);
  Cert cert = ReadDer(id.certDer);
  const char* pass = password.c_str();
  const int passlen = static_cast<int>(password.size());

  STACK_OF(PKCS12_SAFEBAG)* certBags = nullptr;
  // These two stacks are pushed to directly below and so must exist already, unlike certBags,
  // which PKCS12_add_cert creates.
  STACK_OF(PKCS12_SAFEBAG)* keyBags = sk_PKCS12_SAFEBAG_new_null();
  STACK_OF(PKCS7)* safes = sk_PKCS7_new_null();
  Check(keyBags != nullptr && safes != nullptr && PKCS12_add_cert(&certBags, cert.get()) != nullptr,
        "bags");

  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key.get());
  Check(p8 != nullptr, "EVP_PKEY2PKCS8");
  PKCS12_SAFEBAG* keyBag = nullptr;
  if (r.shroudKey) {
    X509_ALGOR* alg = Protection(r);
    // On success the result takes over alg; on failure alg still belongs to this function, hence
    // the conditional free below. The plain p8 is released either way, as the result holds an
    // encrypted copy.
    X509_SIG* sig = PKCS8_set0_pbe(pass, passlen, p8, alg);
    PKCS8_PRIV_KEY_INFO_free(p8);
    if (sig == nullptr) X509_ALGOR_free(alg);
    Check(sig != nullptr, "PKCS8_set0_pbe");
    const X509_ALGOR* sigAlg = nullptr;
    const ASN1_OCTET_STRING* data = nullptr;
    // Borrowed pointers into sig, so the edits below change the key bag that is about to be made
    // from it.
    X509_SIG_get0(sig, &sigAlg, &data);
    if (r.flip == StoreRecipe::Flip::kKey) FlipFirstByte(const_cast<ASN1_OCTET_STRING*>(data));
    // Done after encryption, so it alters what the store claims and not the key used: 16 with
    // AES-256 names a 16-byte key over data encrypted with 32.
    if (r.keyLength != 0) SetKeyLength(sigAlg, r.keyLength);
    keyBag = PKCS12_SAFEBAG_create0_pkcs8(sig);
  } else {
    // The bag takes over p8 itself, so this branch does not free it. The private key then lies in
    // the store unencrypted.
    keyBag = PKCS12_SAFEBAG_create0_p8inf(p8);
  }
  Check(keyBag != nullptr && sk_PKCS12_SAFEBAG_push(keyBags, keyBag) > 0, "key bag");

  // Certificates in an encrypted safe, the key in a plain one: PKCS12_create's layout.
  PKCS7* certSafe = PKCS7_new();
  Check(certSafe != nullptr && PKCS7_set_type(certSafe, NID_pkcs7_encrypted) == 1, "PKCS7");
  PKCS7_ENC_CONTENT* enc = certSafe->d.encrypted->enc_data;
  // PKCS7_set_type has filled in an empty algorithm and content; both are freed before being
  // replaced.
  X509_ALGOR_free(enc->algorithm);
  enc->algorithm = Protection(r);
  ASN1_OCTET_STRING_free(enc->enc_data);
  // Encrypts the encoded certificate bags under the algorithm block just set. The final 1 wipes
  // the temporary plaintext encoding.
  enc->enc_data = PKCS12_item_i2d_encrypt(enc->algorithm, ASN1_ITEM_rptr(PKCS12_SAFEBAGS), pass,
                                          passlen, certBags, 1);
  Check(enc->enc_data != nullptr, "certificate safe");
  if (r.flip == StoreRecipe::Flip::kCertificates) FlipFirstByte(enc->enc_data);
  if (r.keyLength != 0) SetKeyLength(enc->algorithm, r.keyLength);
  Check(sk_PKCS7_push(safes, certSafe) > 0, "safes");
  // Encodes the key bags into a plain data safe. That is a copy, so keyBags is still freed below.
  PKCS7* keySafe = PKCS12_pack_p7data(keyBags);
  Check(keySafe != nullptr && sk_PKCS7_push(safes, keySafe) > 0, "key safe");

  P12 p12(PKCS12_add_safes(safes, 0));
  sk_PKCS12_SAFEBAG_pop_free(certBags, PKCS12_SAFEBAG_free);
  sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  Check(p12 != nullptr, "key store contents");
  // Computed after any flip or key length change, so the MAC matches the altered bytes: a reader
  // passes the integrity check and meets the damage later, when decrypting. Without r.mac the
  // store carries no MAC at all.
  if (r.mac) {
    Check(PKCS12_set_mac(p12.get(), pass, passlen, nullptr, 0, r.iter, EVP_sha256()) == 1,
          "key store MAC");
  }
  return WriteStore(path, *p12);
}

// Issues a fresh self-signed certificate for an existing key and writes nothing, so the identity's
// own files stay as they are. The serial differs from call to call. The key must be able to make a
// SHA-256 signature, which a tiny RSA key is too short for.
std::string CertificateDer(const Identity& id, const std::string& commonName) {
  utils::CryptoScope scope;
  Key key = ReadPrivate(id.keyPem);
  Cert cert = MakeCert(key.get(), commonName, key.get(), nullptr);
  return Der(cert.get());
}

// One password opens all three stores. The default and the legacy merchant store hold the same key
// and certificate, so they differ just in their protection. The directory must exist beforehand.
KeySet MakeKeys(const std::string& dir) {
  utils::CryptoScope scope;
  KeySet k;
  k.password = SixDigits();
  k.merchant = MakeIdentity(dir, "merchant", KeyKind::Rsa2048, "quickpay test merchant");
  k.gateway = MakeIdentity(dir, "gateway", KeyKind::Rsa2048, "quickpay test gateway");
  k.merchantPfx = MakeKeyStore(dir + "/merchant.pfx", k.merchant, k.password, StoreFormat::Default);
  k.merchantLegacyPfx =
      MakeKeyStore(dir + "/merchant-legacy.pfx", k.merchant, k.password, StoreFormat::Legacy);
  k.gatewayPfx = MakeKeyStore(dir + "/gateway.pfx", k.gateway, k.password, StoreFormat::Default);
  return k;
}

const KeySet& SharedKeys() {
  // Its own directory rather than a TempDir, so that this file needs nothing
  // but itself and the product libraries.
  struct Shared {
    std::string dir;
    KeySet keys;
    Shared() {
      // mkdtemp replaces the six X characters in place, so it needs this writable string, which
      // afterwards holds the real path.
      std::string tmpl = (std::filesystem::temp_directory_path() / "qp-keys-XXXXXX").string();
      if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("test keys: mkdtemp failed");
      dir = tmpl;
      keys = MakeKeys(dir);
    }
    ~Shared() {
      std::error_code ec;
      // The error_code overload reports failure without throwing, which a destructor must not do.
      std::filesystem::remove_all(dir, ec);
    }
  };
  // Built on the first call, with concurrent callers waiting for it, and destroyed at process
  // exit, which deletes the directory. If the constructor throws, the next call tries again.
  static const Shared shared;
  return shared.keys;
}

TlsSet MakeTls(const std::string& dir) {
  utils::CryptoScope scope;
  TlsSet t{dir + "/ca.pem", dir + "/ca.key.pem", dir + "/server.pem", dir + "/server.key.pem"};
  Key caKey = Generate(KeyKind::EcP256);
  // The CA gets its subject key identifier here because the server certificate's "keyid:always"
  // copies it, and would fail without one.
  Cert ca = MakeCert(caKey.get(), "quickpay test CA", caKey.get(), nullptr,
                     {{NID_basic_constraints, "critical,CA:TRUE"},
                      {NID_key_usage, "critical,keyCertSign,cRLSign"},
                      {NID_subject_key_identifier, "hash"}});
  Key serverKey = Generate(KeyKind::EcP256);
  Cert server = MakeCert(serverKey.get(), "localhost", caKey.get(), ca.get(),
                         {{NID_basic_constraints, "critical,CA:FALSE"},
                          {NID_key_usage, "critical,digitalSignature"},
                          {NID_ext_key_usage, "serverAuth"},
                          {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                          {NID_subject_key_identifier, "hash"},
                          {NID_authority_key_identifier, "keyid:always"}});
  WriteFile(t.caPem, CertPem(ca.get()));
  WriteFile(t.caKeyPem, PrivatePem(caKey.get()));
  WriteFile(t.serverPem, CertPem(server.get()));
  WriteFile(t.serverKeyPem, PrivatePem(serverKey.get()));
  return t;
}

}  // namespace testsupport
