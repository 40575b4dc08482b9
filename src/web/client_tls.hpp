#pragma once
// What outbound calls keep between them: the trusted CA store, read once per
// version of its files, and a curl share of TLS sessions and DNS answers
// that belongs to that version. Internal to the client (client.cpp).
#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct x509_store_st;  // OpenSSL's X509_STORE

namespace web::detail {

class Trust {
 public:
  Trust();
  ~Trust();
  Trust(const Trust&) = delete;
  Trust& operator=(const Trust&) = delete;

  // nullptr when the CA files could not be read; Error() says why.
  x509_store_st* Store() const { return store_; }
  const std::string& Error() const { return error_; }
  CURLSH* Share() const { return share_; }
  // When these files were read: connections opened before it were verified
  // against other roots and are not reused under this Trust.
  std::chrono::steady_clock::time_point Born() const { return born_; }
  // Tells the Trusts apart, in the order they were made; never 0.
  std::uint64_t Id() const { return id_; }

  // For CURLOPT_SSL_CTX_FUNCTION with this Trust as its data: the SSL
  // context verifies against the cached store instead of reading files.
  static CURLcode InstallStore(CURL* easy, void* ssl_ctx, void* trust);

 private:
  friend std::shared_ptr<Trust> CurrentTrust(const std::string&, const std::string&);
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void Unlock(CURL*, curl_lock_data data, void* self);

  x509_store_st* store_ = nullptr;
  std::string error_;
  CURLSH* share_ = nullptr;
  std::chrono::steady_clock::time_point born_ = std::chrono::steady_clock::now();
  std::uint64_t id_ = 0;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// The Trust for these CA sources ("" for curl's built-in default file or
// directory). A source whose device, inode, size or modification time
// changed gives a new Trust: the files are read again, and TLS sessions
// made under the old files are not resumed, nor connections opened under
// them reused (see Born). Thread-safe.
std::shared_ptr<Trust> CurrentTrust(const std::string& ca_file, const std::string& ca_dir);

}  // namespace web::detail
