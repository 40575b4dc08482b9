// The cost floor of one notification and one signed exchange: the
// cryptography that the message format forces on every request, timed with
// bare OpenSSL calls in this process, without the toolkit, the server or
// the JSON work around it.
//
// Every request decodes the key store and parses the certificate afresh
// (replaced key files take effect on the next request), so the floor of a
// private-key operation is "decode the store, then use the fresh key", and
// that of a public-key operation is "parse the certificate, then use it".
//
//   floor --pfx client.pfx --cer velmora.cer --gateway-pfx gateway.pfx
//         --merchant-cer merchant.cer [--password-env QUICKPAY_PFX_PASSWORD] [--threads 1,8]
//         [--seconds 2]
//         [--tls 127.0.0.1:9443 --ca ca.pem]
//         [--only exchange|notification|tls --count N] [--only exchange|notification --at-once N]
//
// Prints one "name value" line per figure (µs per operation, operations per
// second), for scripts/bench to read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.hpp"

namespace {

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "floor: %s\n", why.c_str());
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

std::string ReadFile(const std::string& path) {
  auto [data, err] = base::ReadWholeFile(path, 1 << 20);
  if (err) Die(err.Message());
  return data;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// --- the forced steps, each as the message format needs it ---------------

struct Store {
  std::string bytes;
  std::string password;
};

// A full decode of the key store: integrity check, every safe opened, the
// private key decrypted and decoded. Certificate bags are not parsed (only
// the key is used).
EVP_PKEY* DecodeStore(const Store& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.bytes.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(s.bytes.size()));
  if (p12 == nullptr) Die("d2i_PKCS12");
  const char* pass = s.password.c_str();
  int passlen = static_cast<int>(s.password.size());
  if (PKCS12_mac_present(p12) && PKCS12_verify_mac(p12, pass, passlen) != 1) Die("mac");
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
  if (safes == nullptr) Die("authsafes");
  EVP_PKEY* key = nullptr;
  for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes, i);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    if (PKCS7_type_is_data(p7)) {
      bags = PKCS12_unpack_p7data(p7);
    } else if (PKCS7_type_is_encrypted(p7)) {
      bags = PKCS12_unpack_p7encdata(p7, pass, passlen);
    }
    if (bags == nullptr) continue;
    for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags); ++j) {
      const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, j);
      if (PKCS12_SAFEBAG_get_nid(bag) == NID_pkcs8ShroudedKeyBag) {
        PKCS8_PRIV_KEY_INFO* p8 = PKCS12_decrypt_skey_ex(bag, pass, passlen, nullptr, nullptr);
        if (p8 == nullptr) Die("decrypt key");
        EVP_PKEY* k = EVP_PKCS82PKEY_ex(p8, nullptr, nullptr);
        PKCS8_PRIV_KEY_INFO_free(p8);
        if (k == nullptr) Die("decode key");
        EVP_PKEY_free(key);
        key = k;
      } else if (PKCS12_SAFEBAG_get_nid(bag) == NID_keyBag) {
        EVP_PKEY* k = EVP_PKCS82PKEY_ex(PKCS12_SAFEBAG_get0_p8inf(bag), nullptr, nullptr);
        if (k == nullptr) Die("decode key");
        EVP_PKEY_free(key);
        key = k;
      }
    }
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  PKCS12_free(p12);
  if (key == nullptr) Die("no key in store");
  return key;
}

// OpenSSL's own one-call decoder, for comparison (it also parses the
// certificate).
void ParseStoreStandard(const Store& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.bytes.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(s.bytes.size()));
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  if (p12 == nullptr || PKCS12_parse(p12, s.password.c_str(), &key, &cert, nullptr) != 1) {
    Die("PKCS12_parse");
  }
  EVP_PKEY_free(key);
  X509_free(cert);
  PKCS12_free(p12);
}

EVP_PKEY* ParseCert(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) Die("d2i_X509");
  EVP_PKEY* k = X509_get_pubkey(x);
  X509_free(x);
  if (k == nullptr) Die("X509_get_pubkey");
  return k;
}

std::string RsaDecrypt(EVP_PKEY* key, const std::string& in) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  size_t n = 512;
  std::string out(n, '\0');
  if (c == nullptr || EVP_PKEY_decrypt_init(c) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_decrypt(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(in.data()), in.size()) != 1) {
    Die("RSA decrypt");
  }
  EVP_PKEY_CTX_free(c);
  out.resize(n);
  return out;
}

std::string RsaEncrypt(EVP_PKEY* key, const std::string& in) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  size_t n = 512;
  std::string out(n, '\0');
  if (c == nullptr || EVP_PKEY_encrypt_init(c) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(in.data()), in.size()) != 1) {
    Die("RSA encrypt");
  }
  EVP_PKEY_CTX_free(c);
  out.resize(n);
  return out;
}

// hmac: RSASSA-PKCS1-v1_5 with MD5 over the 20 bytes of a SHA-1 digest.
std::string Sign(EVP_PKEY* key, const std::string& digest20) {
  EVP_MD_CTX* m = EVP_MD_CTX_new();
  size_t n = 512;
  std::string out(n, '\0');
  if (EVP_DigestSignInit(m, nullptr, EVP_md5(), nullptr, key) != 1 ||
      EVP_DigestSign(m, reinterpret_cast<unsigned char*>(out.data()), &n,
                     reinterpret_cast<const unsigned char*>(digest20.data()),
                     digest20.size()) != 1) {
    Die("sign");
  }
  EVP_MD_CTX_free(m);
  out.resize(n);
  return out;
}

bool Verify(EVP_PKEY* key, const std::string& digest20, const std::string& sig) {
  EVP_MD_CTX* m = EVP_MD_CTX_new();
  if (EVP_DigestVerifyInit(m, nullptr, EVP_md5(), nullptr, key) != 1) Die("verify init");
  int rc =
      EVP_DigestVerify(m, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(digest20.data()), digest20.size());
  EVP_MD_CTX_free(m);
  return rc == 1;
}

std::string Sha1(const std::string& text) {
  unsigned char d[20];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), d, &n, EVP_sha1(), nullptr) != 1) Die("sha1");
  return std::string(reinterpret_cast<char*>(d), n);
}

std::string Aes(const std::string& key16, const std::string& in, bool enc) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::string out(in.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  if (EVP_CipherInit_ex(c, EVP_aes_128_ecb(), nullptr,
                        reinterpret_cast<const unsigned char*>(key16.data()), nullptr,
                        enc ? 1 : 0) != 1 ||
      EVP_CipherUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n1,
                       reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) != 1) {
    Die("aes");
  }
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

std::string B64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string UnB64(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) Die("base64");
  size_t pad = 0;
  if (!text.empty() && text.back() == '=')
    pad = text.size() > 1 && text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// --- the fixture: a genuine notification and what an exchange handles -----

struct Fixture {
  Store merchant;           // the console's key store
  Store gateway;            // the gateway's, to make genuine signatures
  std::string gatewayCer;   // the console checks the gateway's signatures with it
  std::string merchantCer;  // the gateway wraps keys for the console with it
  std::string aesKey = "a1B2c3D4e5F6g7H8";
  std::string text;        // a notification record's text, about 1 KiB
  std::string wrappedB64;  // the notification's encryptKey header
  std::string dataB64;     // its "data"
  std::string hmacB64;     // its hmac over Sha1(text)
};

Fixture* g_fx = nullptr;

// One notification: unwrap the key, decrypt the data, check the hmac.
bool NotificationOnce(const Fixture& f) {
  EVP_PKEY* key = DecodeStore(f.merchant);
  std::string aes = RsaDecrypt(key, UnB64(f.wrappedB64));
  EVP_PKEY_free(key);
  std::string text = Aes(aes, UnB64(f.dataB64), false);
  EVP_PKEY* pub = ParseCert(f.gatewayCer);
  bool ok = Verify(pub, Sha1(text), UnB64(f.hmacB64));
  EVP_PKEY_free(pub);
  return ok && text.size() == f.text.size();
}

// One exchange: sign the request, wrap its key, encrypt it; unwrap the
// answer's key, decrypt the answer, check its hmac.
bool ExchangeOnce(const Fixture& f) {
  EVP_PKEY* key = DecodeStore(f.merchant);
  std::string sig = Sign(key, Sha1(f.text));
  EVP_PKEY_free(key);
  EVP_PKEY* pub = ParseCert(f.gatewayCer);
  std::string wrapped = B64(RsaEncrypt(pub, f.aesKey));
  EVP_PKEY_free(pub);
  std::string data = B64(Aes(f.aesKey, f.text + B64(sig), true));
  bool ok = NotificationOnce(f);  // the answer is opened exactly like a notification
  return ok && !wrapped.empty() && !data.empty();
}

// --- library contexts ------------------------------------------------------

struct ThreadCtx {
  OSSL_LIB_CTX* ctx = nullptr;
  OSSL_LIB_CTX* prev = nullptr;
  OSSL_PROVIDER* def = nullptr;
  OSSL_PROVIDER* legacy = nullptr;
  void Make() {
    ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr) Die("OSSL_LIB_CTX_new");
    char* conf = CONF_get1_default_config_file();
    if (conf != nullptr) OSSL_LIB_CTX_load_config(ctx, conf);
    OPENSSL_free(conf);
    def = OSSL_PROVIDER_load(ctx, "default");
    legacy = OSSL_PROVIDER_load(ctx, "legacy");
    prev = OSSL_LIB_CTX_set0_default(ctx);
    ERR_clear_error();
  }
  ~ThreadCtx() {
    if (ctx == nullptr) return;
    OSSL_LIB_CTX_set0_default(prev);
    if (legacy) OSSL_PROVIDER_unload(legacy);
    if (def) OSSL_PROVIDER_unload(def);
    OSSL_LIB_CTX_free(ctx);
  }
};

// --- timing ----------------------------------------------------------------

struct Result {
  double usPerOp = 0;    // CPU µs per operation (mean over threads)
  double opsPerSec = 0;  // all threads together, wall clock
  long ops = 0;
};

// The cores this process may run on, in order.
std::vector<int> AllowedCores() {
  std::vector<int> out;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) out.push_back(c);
  }
  return out;
}

// Keeps the calling thread on one core: a thread that the scheduler moves
// between cores pays for it in every cache, and the floor is a least cost.
void PinTo(int core) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  sched_setaffinity(0, sizeof one, &one);
}

// Runs fn on n threads for about seconds; each thread with a library
// context of its own when perThread, thread i on the i-th allowed core when
// pin.
Result Run(const std::function<void()>& fn, int n, double seconds, bool perThread,
           bool pin = true) {
  const std::vector<int> cores = AllowedCores();
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int> ready{0};
  std::vector<long> ops(static_cast<size_t>(n), 0);
  std::vector<double> cpu(static_cast<size_t>(n), 0);
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i) {
    ts.emplace_back([&, i] {
      if (pin && !cores.empty()) PinTo(cores[static_cast<size_t>(i) % cores.size()]);
      ThreadCtx tc;
      if (perThread) tc.Make();
      fn();  // warm-up: first use of the context
      ready++;
      while (!go.load()) std::this_thread::yield();
      double c0 = ThreadCpuSeconds();
      long k = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        fn();
        ++k;
      }
      cpu[static_cast<size_t>(i)] = ThreadCpuSeconds() - c0;
      ops[static_cast<size_t>(i)] = k;
    });
  }
  while (ready.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double t0 = Now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  double wall = Now() - t0;
  Result r;
  double cpuSum = 0;
  for (int i = 0; i < n; ++i) {
    r.ops += ops[static_cast<size_t>(i)];
    cpuSum += cpu[static_cast<size_t>(i)];
  }
  r.opsPerSec = r.ops / wall;
  r.usPerOp = r.ops ? cpuSum / r.ops * 1e6 : 0;
  return r;
}

// n threads, each with a context of its own, taking turns one notification
// at a time, as a server's idle workers do when each request wakes another:
// every operation then starts on a thread whose caches have gone cold.
double RelayUs(const std::function<void()>& fn, int n, long total) {
  std::mutex mu;
  std::condition_variable cv;
  int turn = 0;
  long ops = 0;
  bool stop = false;
  std::vector<double> cpu(static_cast<size_t>(n), 0);
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i) {
    ts.emplace_back([&, i] {
      ThreadCtx tc;
      tc.Make();
      fn();
      for (;;) {
        {
          std::unique_lock<std::mutex> l(mu);
          cv.wait(l, [&] { return stop || turn == i; });
          if (stop) return;
        }
        double c0 = ThreadCpuSeconds();
        fn();
        cpu[static_cast<size_t>(i)] += ThreadCpuSeconds() - c0;
        {
          std::lock_guard<std::mutex> l(mu);
          turn = (turn + 1) % n;
          if (++ops >= total) stop = true;
        }
        cv.notify_all();
      }
    });
  }
  for (auto& t : ts) t.join();
  double sum = 0;
  for (double c : cpu) sum += c;
  return ops ? sum / ops * 1e6 : 0;
}

// Client side of one full TLS handshake (no resumption) with the gateway:
// the CPU time of the calling thread per handshake.
// count > 0: exactly that many handshakes, whatever the time.
double TlsHandshakeUs(const std::string& hostport, const std::string& ca, double seconds,
                      long count = 0) {
  size_t colon = hostport.rfind(':');
  std::string host = hostport.substr(0, colon);
  int port = std::atoi(hostport.c_str() + colon + 1);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr || SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1)
    Die("TLS context");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  double cpu = 0;
  long n = 0;
  double end = Now() + seconds;
  while (count > 0 ? n < count : Now() < end) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect " + hostport);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    double c0 = ThreadCpuSeconds();
    SSL* s = SSL_new(ctx);
    SSL_set_fd(s, fd);
    SSL_set1_host(s, host.c_str());
    if (SSL_connect(s) != 1) Die("TLS handshake with " + hostport);
    SSL_shutdown(s);
    SSL_free(s);
    cpu += ThreadCpuSeconds() - c0;
    close(fd);
    ++n;
  }
  SSL_CTX_free(ctx);
  return n ? cpu / n * 1e6 : 0;
}

std::vector<int> ParseList(const std::string& s) {
  std::vector<int> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(std::atoi(item.c_str()));
  }
  return out;
}

void Print(const std::string& name, double v) { std::printf("%s %.2f\n", name.c_str(), v); }

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> o = {
      {"password-env", "QUICKPAY_PFX_PASSWORD"}, {"threads", "1"}, {"seconds", "2"}};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k.rfind("--", 0) != 0) Die("unexpected argument " + k);
    o[k.substr(2)] = argv[i + 1];
  }
  for (const char* need : {"pfx", "cer", "gateway-pfx", "merchant-cer"}) {
    if (!o.count(need)) Die(std::string("--") + need + " is required");
  }
  const char* pw = std::getenv(o["password-env"].c_str());
  if (pw == nullptr) Die(o["password-env"] + " is not set");
  double seconds = std::atof(o["seconds"].c_str());

  Fixture f;
  f.merchant = {ReadFile(o["pfx"]), pw};
  f.gateway = {ReadFile(o["gateway-pfx"]), pw};
  f.gatewayCer = ReadFile(o["cer"]);
  f.merchantCer = ReadFile(o["merchant-cer"]);
  f.text = "{\"merchantId\":\"M100000001\",\"requestId\":\"R0000000001\",\"status\":\"SUCCESS\"";
  while (f.text.size() < 1000)
    f.text += ",\"remark" + std::to_string(f.text.size()) + "\":\"padding text\"";
  f.text += "}";
  {
    EVP_PKEY* mpub = ParseCert(f.merchantCer);
    f.wrappedB64 = B64(RsaEncrypt(mpub, f.aesKey));
    EVP_PKEY_free(mpub);
    EVP_PKEY* gkey = DecodeStore(f.gateway);
    f.hmacB64 = B64(Sign(gkey, Sha1(f.text)));
    EVP_PKEY_free(gkey);
    f.dataB64 = B64(Aes(f.aesKey, f.text, true));
  }
  g_fx = &f;
  if (!NotificationOnce(f))
    Die("the sample notification does not verify (key files do not belong together?)");

  // --only STEP --count N: N runs of one step and nothing else, so that an
  // instruction counter (callgrind) run with two counts gives the step's own
  // instructions by difference, whatever the machine's speed.
  if (o.count("only")) {
    long count = std::atol(o.count("count") ? o["count"].c_str() : "1");
    const std::string& only = o["only"];
    // --at-once N: the step on N threads at once, one per allowed core, for
    // --seconds; the CPU per run of one thread beside the others, as a
    // server's workers run.
    if (int n = std::atoi(o.count("at-once") ? o["at-once"].c_str() : "0");
        n > 0 && (only == "exchange" || only == "notification")) {
      auto fn = only == "exchange" ? std::function<void()>([&] { ExchangeOnce(f); })
                                   : std::function<void()>([&] { NotificationOnce(f); });
      Print(only + "_us", Run(fn, n, seconds, true).usPerOp);
      return 0;
    }
    double c0 = ThreadCpuSeconds();
    double us = 0;
    if (only == "exchange") {
      for (long i = 0; i < count; ++i) ExchangeOnce(f);
    } else if (only == "notification") {
      for (long i = 0; i < count; ++i) NotificationOnce(f);
    } else if (only == "tls" && o.count("tls") && o.count("ca")) {
      us = TlsHandshakeUs(o["tls"], o["ca"], 0, count);
    } else {
      Die("--only takes exchange, notification or tls (with --tls and --ca)");
    }
    if (only != "tls") us = (ThreadCpuSeconds() - c0) / static_cast<double>(count) * 1e6;
    Print(only + "_us", us);
    return 0;
  }

  // Single-thread figures of each step, on the process context.
  EVP_PKEY* warmKey = DecodeStore(f.merchant);
  EVP_PKEY* warmPub = ParseCert(f.gatewayCer);
  std::string wrapped = UnB64(f.wrappedB64);
  std::string digest = Sha1(f.text);
  std::string sig = UnB64(f.hmacB64);
  struct Step {
    const char* name;
    std::function<void()> fn;
  };
  std::vector<Step> steps = {
      {"keystore_decode_us", [&] { EVP_PKEY_free(DecodeStore(f.merchant)); }},
      {"keystore_pkcs12_parse_us", [&] { ParseStoreStandard(f.merchant); }},
      {"cert_parse_us", [&] { EVP_PKEY_free(ParseCert(f.gatewayCer)); }},
      {"rsa_private_warm_us", [&] { RsaDecrypt(warmKey, wrapped); }},
      {"rsa_private_fresh_us",
       [&] {  // decode + first use of the fresh key
         EVP_PKEY* k = DecodeStore(f.merchant);
         RsaDecrypt(k, wrapped);
         EVP_PKEY_free(k);
       }},
      {"rsa_sign_warm_us", [&] { Sign(warmKey, digest); }},
      {"rsa_verify_warm_us", [&] { Verify(warmPub, digest, sig); }},
      {"aes_1k_us", [&] { Aes(f.aesKey, UnB64(f.dataB64), false); }},
      {"notification_us", [&] { NotificationOnce(f); }},
      {"exchange_us", [&] { ExchangeOnce(f); }},
  };
  for (const auto& s : steps) Print(s.name, Run(s.fn, 1, seconds / 2, false).usPerOp);
  EVP_PKEY_free(warmKey);
  EVP_PKEY_free(warmPub);

  // Scaling of one notification over threads, on the shared process context
  // and on one context per thread.
  // Unpinned as well, for what the scheduler's moves cost.
  for (int n : ParseList(o["threads"])) {
    struct Variant {
      const char* tag;
      bool per, pin;
    };
    for (Variant v : {Variant{"_shared", false, true}, Variant{"_perthread", true, true},
                      Variant{"_perthread_unpinned", true, false}}) {
      Result r = Run([&] { NotificationOnce(f); }, n, seconds, v.per, v.pin);
      std::string tag = "notification_t" + std::to_string(n) + v.tag;
      Print(tag + "_ops", r.opsPerSec);
      Print(tag + "_cpu_us", r.usPerOp);
    }
  }

  long relayOps = std::max(20L, static_cast<long>(seconds * 150));
  Print("notification_relay16_cpu_us", RelayUs([&] { NotificationOnce(f); }, 16, relayOps));

  if (o.count("tls") && o.count("ca"))
    Print("tls_handshake_client_us", TlsHandshakeUs(o["tls"], o["ca"], seconds / 2));
  std::printf("openssl %s\n", OpenSSL_version(OPENSSL_VERSION_STRING));
  return 0;
}
