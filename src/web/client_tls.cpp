#include "web/client_tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

namespace web::detail {
namespace {

// Which version of a file or directory: a replaced, rewritten or touched
// one differs in at least one of these.
struct Identity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long sec = 0;
  long nsec = 0;

  bool operator==(const Identity&) const = default;
};

Identity Identify(const std::string& path) {
  Identity id;
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return id;
  id.exists = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.sec = st.st_mtim.tv_sec;
  id.nsec = st.st_mtim.tv_nsec;
  return id;
}

struct Sources {
  std::string file, dir;
  Identity file_id, dir_id;

  bool operator==(const Sources&) const = default;
};

// curl's own defaults, as it would use them without CURLOPT_CAINFO/CAPATH.
const std::pair<std::string, std::string>& CurlDefaults() {
  static const auto* defaults = [] {
    auto* d = new std::pair<std::string, std::string>();  // kept to the end, as the cache
    if (CURL* h = curl_easy_init()) {
      char* p = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_CAINFO, &p) == CURLE_OK && p != nullptr) d->first = p;
      p = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_CAPATH, &p) == CURLE_OK && p != nullptr) d->second = p;
      curl_easy_cleanup(h);
    }
    return d;
  }();
  return *defaults;
}

}  // namespace

Trust::Trust() = default;

Trust::~Trust() {
  if (share_ != nullptr) curl_share_cleanup(share_);
  X509_STORE_free(store_);
}

void Trust::Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<Trust*>(self)->locks_[data].lock();
}

void Trust::Unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<Trust*>(self)->locks_[data].unlock();
}

CURLcode Trust::InstallStore(CURL*, void* ssl_ctx, void* trust) {
  auto* t = static_cast<Trust*>(trust);
  if (t->store_ == nullptr) return CURLE_SSL_CACERT_BADFILE;
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set1_cert_store(ctx, t->store_);
  // A record buffer goes once it is empty (a written request's at once;
  // the read buffer a waiting connection keeps, see OnProgress in client.cpp).
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return CURLE_OK;
}

std::shared_ptr<Trust> CurrentTrust(const std::string& ca_file, const std::string& ca_dir) {
  Sources want;
  want.file = ca_file.empty() ? CurlDefaults().first : ca_file;
  want.dir = ca_dir.empty() ? CurlDefaults().second : ca_dir;
  want.file_id = Identify(want.file);
  want.dir_id = Identify(want.dir);

  // Never destroyed: the client's threads may still ask while the process
  // exits.
  struct Cache {
    std::mutex mu;
    std::shared_ptr<Trust> current;
    Sources sources;
  };
  static Cache* cache = new Cache();
  std::lock_guard<std::mutex> lock(cache->mu);
  if (cache->current && cache->sources == want) return cache->current;

  auto t = std::make_shared<Trust>();
  static std::uint64_t made = 0;  // under cache->mu
  t->id_ = ++made;
  t->share_ = curl_share_init();
  if (t->share_ != nullptr) {
    curl_share_setopt(t->share_, CURLSHOPT_LOCKFUNC, &Trust::Lock);
    curl_share_setopt(t->share_, CURLSHOPT_UNLOCKFUNC, &Trust::Unlock);
    curl_share_setopt(t->share_, CURLSHOPT_USERDATA, t.get());
    curl_share_setopt(t->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(t->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) {
    t->error_ = "out of memory";
  } else if (!want.file.empty() && X509_STORE_load_file(store, want.file.c_str()) != 1) {
    t->error_ = "error setting certificate file: " + want.file;
  } else if (!want.dir.empty() && X509_STORE_load_path(store, want.dir.c_str()) != 1) {
    t->error_ = "error setting certificate path: " + want.dir;
  } else {
    // curl's own defaults for the store it would have built.
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    t->store_ = store;
    store = nullptr;
  }
  X509_STORE_free(store);
  ERR_clear_error();
  cache->current = t;
  cache->sources = std::move(want);
  return t;
}

}  // namespace web::detail
