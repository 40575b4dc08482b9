#pragma once
// OpenSSL plumbing shared by the signature and envelope code: provider setup,
// Base64, whole-file reads and the loading of the two key files. No OpenSSL
// header is included here; keys travel as an opaque owning handle.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/file.hpp"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace utils {
using base::Error;

// Gives the calling thread a library context of its own, with the "default"
// and "legacy" providers, as its default context; it is freed when the thread
// ends. OpenSSL 3.0 serialises key decoding on the shared process context, so
// server worker threads call this once when they start. Calling it again on
// the same thread does nothing. Threads that never call it use the process
// context, on which both providers are loaded once. OpenSSL objects made on
// a thread that called it (keys, TLS contexts) belong to its context and must
// not be kept beyond the thread's end.
void InitCryptoThread();

// Makes sure the providers are loaded, and leaves this thread's OpenSSL error
// queue empty when the scope ends, so that no stale error leaks into the next
// OpenSSL caller (the TLS client reads the same queue). Every toolkit
// operation holds one for its whole run.
class CryptoScope {
 public:
  CryptoScope();
  ~CryptoScope();
  CryptoScope(const CryptoScope&) = delete;
  CryptoScope& operator=(const CryptoScope&) = delete;
};

// Standard alphabet, "=" padding, no line breaks.
std::string Base64Encode(std::string_view bytes);

// Strict decoding of standard, padded Base64: 4-character quanta, padding only
// in the last quantum, no whitespace or line breaks, nothing after the
// padding. On a fault the result holds the bytes of the complete quanta
// before the faulty one (a padded quantum followed by stray characters still
// counts) and the error is "illegal base64 data at input byte N", N being the
// offset of the first offending character (for a text that ends inside a
// quantum, the offset where that quantum starts).
std::pair<std::string, Error> Base64Decode(std::string_view text);

// Key stores and certificates are a few KiB. Only a regular file of at most
// kMaxKeyFile bytes is read, without blocking, so that a FIFO, a device or a
// huge file fails at once ("open <path>: not a regular file", "read <path>:
// larger than 1 MiB"); the next call reads the file again.
inline constexpr std::size_t kMaxKeyFile = std::size_t{1} << 20;
inline std::pair<std::string, Error> ReadKeyFile(const std::string& path) {
  return base::ReadWholeFile(path, kMaxKeyFile, base::FileKind::kRegular);
}

struct PKeyFree {
  void operator()(evp_pkey_st* key) const;
};
using PKey = std::unique_ptr<evp_pkey_st, PKeyFree>;

// The RSA private key of the PKCS#12 key store at path. The store must hold
// exactly one private key. Errors: the read error, "pkcs12: ..." from the
// decoder ("pkcs12: decryption password incorrect" for a wrong password), or
// "pkcs12: private key is not an RSA key".
std::pair<PKey, Error> LoadKeyStore(const std::string& path, const std::string& password);

// The RSA public key of the DER X.509 certificate at path. A file that cannot
// be read gives its read error with readFailed set; anything else that keeps
// the key from being had gives "public key error".
struct CertificateKey {
  PKey key;
  Error error;
  bool readFailed = false;
};
CertificateKey LoadCertificate(const std::string& path);

// Where the signing, unwrapping, checking and wrapping steps get their keys.
// A key store's key and a certificate's key are handed out as new
// references; the caller frees its own.
class KeySource {
 public:
  virtual ~KeySource() = default;
  virtual std::pair<PKey, Error> KeyStore(const std::string& path,
                                          const std::string& password) const = 0;
  virtual CertificateKey Certificate(const std::string& path) const = 0;
};

// Reads the files on every call, so that a missing, odd or oversized file
// fails that call at once and a replaced file takes effect on the next one,
// but decodes a file only when its bytes (or a key store's password) differ
// from what this thread last decoded from it: a SHA-256 of the password and
// the bytes is kept, never the password. Failures are never kept: the next
// call decodes again. Keys stay on the thread that decoded them, which keeps
// them inside that thread's library context (one decode per worker thread
// and file version, none after that).
const KeySource& FreshKeys();

// Keeps each file's decoded key on the calling thread, and decodes the file
// again once its device, inode, size, modification or change time differs
// (or another password is asked for), without reading it in between.
// Failures are never kept; keys stay on their thread, as above.
const KeySource& HeldKeys();

// "<prefix>: <reason of the newest OpenSSL error on this thread>", or
// "<prefix>: <fallback>" when the queue holds none.
std::string OpenSSLError(std::string_view prefix, std::string_view fallback);

}  // namespace utils
