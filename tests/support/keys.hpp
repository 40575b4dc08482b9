#pragma once
// Throwaway key material for tests, made in-process with OpenSSL (no external
// tool): key pairs, certificates, PKCS#12 key stores and a small TLS chain,
// all written as files into a directory the test owns. Nothing here is ever
// committed. Failures throw std::runtime_error (a test failure).
//
// Typical use:
//   testsupport::TempDir dir;
//   testsupport::KeySet keys = testsupport::MakeKeys(dir);
//   auto [hmac, err] = utils::Sign(utils::Sha1(text), keys.merchantPfx, keys.password);
//   base::Error bad = utils::VerifySign(utils::Sha1(text), keys.merchant.certDer, hmac);
// Tests that only read the files can share one set per process: SharedKeys().
#include <string>

#include "paths.hpp"

namespace testsupport {

enum class StoreFormat {
  Default,  // OpenSSL 3's own default: PBES2 (PBKDF2-HMAC-SHA-256, AES-256-CBC), SHA-256 MAC
  Legacy,   // older tools: key under PBE-SHA1-3DES, certificate under PBE-SHA1-RC2-40, SHA-1 MAC
};

enum class KeyKind {
  Rsa2048,
  RsaTiny,  // 352-bit RSA: too short for an MD5 signature (still wraps a 16-byte key)
  EcP256,   // not RSA
};

// One key pair and its certificate, as file paths.
struct Identity {
  std::string keyPem;   // private key, PKCS#8 PEM, unencrypted
  std::string pubPem;   // public key, SubjectPublicKeyInfo PEM
  std::string certDer;  // certificate, DER
  std::string certPem;  // the same certificate, PEM
};

// What the console needs, for both ends of the exchange.
struct KeySet {
  std::string password;           // six decimal digits; opens every key store below
  Identity merchant;              // the console's own key pair
  std::string merchantPfx;        // merchant key + certificate, StoreFormat::Default
  std::string merchantLegacyPfx;  // the same, StoreFormat::Legacy
  Identity gateway;               // gateway.certDer is the certificate the console encrypts to
  std::string gatewayPfx;         // gateway key + certificate, StoreFormat::Default, so that a
                                  // test can play the gateway with the toolkit itself
};

// Two fresh RSA-2048 identities and their key stores in dir, under the file
// names merchant.* and gateway.* (merchant.pfx, merchant-legacy.pfx,
// gateway.pfx, *.key.pem, *.pub.pem, *.cer, *.pem). Takes a fraction of a
// second (two RSA key generations).
KeySet MakeKeys(const std::string& dir);
inline KeySet MakeKeys(const TempDir& dir) { return MakeKeys(dir.path()); }

// One KeySet per test process, made on first use in a directory that is
// removed at exit. Do not modify its files.
const KeySet& SharedKeys();

// A fresh key of the given kind and a certificate for it, written to dir as
// name.key.pem, name.pub.pem, name.cer and name.pem. The certificate is
// self-signed, except for RsaTiny, whose key is too short to sign it and which
// is certified by a throwaway EC key instead. commonName defaults to name.
Identity MakeIdentity(const std::string& dir, const std::string& name,
                      KeyKind kind = KeyKind::Rsa2048, const std::string& commonName = "");

// Packs id's key and certificate into a PKCS#12 key store at path and returns
// path. extraKey, when given, adds that identity's private key as a second key
// (a store the console must refuse).
std::string MakeKeyStore(const std::string& path, const Identity& id, const std::string& password,
                         StoreFormat format = StoreFormat::Default,
                         const Identity* extraKey = nullptr);

// A key store of chosen protection, for the decoding tests. cipherNid is a
// PBES2 cipher (NID_aes_256_cbc, ...), with prfNid its PBKDF2 PRF, or a
// PKCS#12 PBE (NID_pbe_WithSHA1And3_Key_TripleDES_CBC, ...); it protects both
// the shrouded key and the certificate safe.
struct StoreRecipe {
  int cipherNid;
  int prfNid = 0;
  int iter = 2048;
  bool shroudKey = true;  // false: the key in a plain key bag
  bool mac = true;        // false: no integrity check, so damage reaches the decryption
  enum class Flip { kNone, kKey, kCertificates } flip = Flip::kNone;  // one ciphertext byte
  int keyLength = 0;  // written into the PBKDF2 parameters after encrypting; 0: none
};
std::string MakeKeyStore(const std::string& path, const Identity& id, const std::string& password,
                         const StoreRecipe& recipe);

// The DER bytes of a new self-signed certificate for id's key with the given
// common name (to get certificates of a chosen length).
std::string CertificateDer(const Identity& id, const std::string& commonName);

// A demonstration CA and a TLS server certificate it issued for 127.0.0.1
// and localhost (subjectAltName), EC P-256, as PEM files in dir.
struct TlsSet {
  std::string caPem;         // ca.pem, the trust anchor for clients
  std::string caKeyPem;      // ca.key.pem
  std::string serverPem;     // server.pem, the server certificate
  std::string serverKeyPem;  // server.key.pem
};
TlsSet MakeTls(const std::string& dir);
inline TlsSet MakeTls(const TempDir& dir) { return MakeTls(dir.path()); }

}  // namespace testsupport
