// The cost floor of one notification and one signed exchange: the RSA,
// AES and SHA work that the message format forces on every request, timed
// with bare OpenSSL calls on one thread, without the toolkit, the server or
// the JSON work around it.
//
// The console decodes a key store and parses a certificate only when their
// bytes change, so the floor uses keys decoded once: per exchange one sign,
// one public encrypt (the request's key), AES and SHA-1 of the request; one
// private decrypt (the answer's key), AES and SHA-1 of the answer, one
// verify. Per notification: one private decrypt, AES and SHA-1, one verify.
// What a decode and a parse cost is printed beside it, outside the floor.
//
//   floor --pfx client.pfx --cer velmora.cer --gateway-pfx gateway.pfx
//         --merchant-cer merchant.cer [--password-env QUICKPAY_PFX_PASSWORD]
//         [--seconds 2] [--record-bytes 1000] [--core N]
//         [--tls 127.0.0.1:9443 --ca ca.pem]
//         [--only exchange|notification|tls --count N [--batches B]]
//
// Prints one "name value" line per figure (CPU µs per operation), for
// scripts/bench to read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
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

// --- the fixture: a genuine notification and what an exchange handles -----

struct Fixture {
  Store merchant;           // the console's key store
  Store gateway;            // the gateway's, to make genuine signatures
  std::string gatewayCer;   // the console checks the gateway's signatures with it
  std::string merchantCer;  // the gateway wraps keys for the console with it
  std::string aesKey = "a1B2c3D4e5F6g7H8";
  std::string text;         // a record's text
  std::string wrapped;      // the notification's wrapped AES key
  std::string data;         // its encrypted record
  std::string hmac;         // its signature over Sha1(text)
  EVP_PKEY* key = nullptr;  // the console's private key, decoded once
  EVP_PKEY* pub = nullptr;  // the gateway's public key, parsed once
};

// One notification: unwrap the key, decrypt the record, check the hmac.
bool NotificationOnce(const Fixture& f) {
  std::string aes = RsaDecrypt(f.key, f.wrapped);
  std::string text = Aes(aes, f.data, false);
  return Verify(f.pub, Sha1(text), f.hmac) && text.size() == f.text.size();
}

// One exchange: sign the request, wrap its key, encrypt it; then open the
// answer exactly like a notification.
bool ExchangeOnce(const Fixture& f) {
  std::string sig = Sign(f.key, Sha1(f.text));
  std::string wrapped = RsaEncrypt(f.pub, f.aesKey);
  std::string data = Aes(f.aesKey, f.text, true);
  return NotificationOnce(f) && !sig.empty() && !wrapped.empty() && !data.empty();
}

// --- timing ----------------------------------------------------------------

// Keeps the calling thread on one core: a thread that the scheduler moves
// between cores pays for it in every cache, and the floor is a least cost.
void PinTo(int core) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) Die("no core " + std::to_string(core));
}

// CPU µs per call of fn on this thread: count calls, or as many as fit in
// seconds when count is 0. One call first, untimed: first use of the keys.
double CpuUsPerCall(const std::function<void()>& fn, double seconds, long count = 0) {
  fn();
  double c0 = ThreadCpuSeconds();
  double end = Now() + seconds;
  long n = 0;
  while (count > 0 ? n < count : (n == 0 || Now() < end)) {
    fn();
    ++n;
  }
  return (ThreadCpuSeconds() - c0) / static_cast<double>(n) * 1e6;
}

// The least CPU µs per call of count calls made in batches: a floor is a
// least cost, and a batch that another process's burst slowed (a shared
// core's caches, its sibling thread) says nothing about the work.
double LeastOfBatches(const std::function<void()>& fn, long count, long batches) {
  batches = std::clamp(batches, 1L, count);
  double least = 0;
  for (long b = 0; b < batches; ++b) {
    double us = CpuUsPerCall(fn, 0, count / batches + (b < count % batches ? 1 : 0));
    if (b == 0 || us < least) least = us;
  }
  return least;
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

void Print(const std::string& name, double v) { std::printf("%s %.2f\n", name.c_str(), v); }

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> o = {
      {"password-env", "QUICKPAY_PFX_PASSWORD"}, {"seconds", "2"}, {"record-bytes", "1000"}};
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
  if (o.count("core")) PinTo(std::atoi(o["core"].c_str()));

  Fixture f;
  f.merchant = {ReadFile(o["pfx"]), pw};
  f.gateway = {ReadFile(o["gateway-pfx"]), pw};
  f.gatewayCer = ReadFile(o["cer"]);
  f.merchantCer = ReadFile(o["merchant-cer"]);
  const size_t record = static_cast<size_t>(std::max(64L, std::atol(o["record-bytes"].c_str())));
  f.text = "{\"merchantId\":\"M100000001\",\"requestId\":\"R0000000001\",\"status\":\"SUCCESS\"";
  while (f.text.size() + 1 < record)
    f.text += ",\"remark" + std::to_string(f.text.size()) + "\":\"padding text\"";
  f.text += "}";
  {
    EVP_PKEY* mpub = ParseCert(f.merchantCer);
    f.wrapped = RsaEncrypt(mpub, f.aesKey);
    EVP_PKEY_free(mpub);
    EVP_PKEY* gkey = DecodeStore(f.gateway);
    f.hmac = Sign(gkey, Sha1(f.text));
    EVP_PKEY_free(gkey);
    f.data = Aes(f.aesKey, f.text, true);
  }
  f.key = DecodeStore(f.merchant);
  f.pub = ParseCert(f.gatewayCer);
  if (!NotificationOnce(f))
    Die("the sample notification does not verify (key files do not belong together?)");

  // --only STEP --count N: N runs of one step and nothing else, so that an
  // instruction counter (callgrind) run with two counts gives the step's own
  // instructions by difference, whatever the machine's speed. --batches B:
  // the N runs in B batches, the least batch's CPU per run printed.
  if (o.count("only")) {
    long count = std::max(1L, std::atol(o.count("count") ? o["count"].c_str() : "1"));
    long batches = std::atol(o.count("batches") ? o["batches"].c_str() : "1");
    const std::string& only = o["only"];
    double us = 0;
    if (only == "exchange") {
      us = LeastOfBatches([&] { ExchangeOnce(f); }, count, batches);
    } else if (only == "notification") {
      us = LeastOfBatches([&] { NotificationOnce(f); }, count, batches);
    } else if (only == "tls" && o.count("tls") && o.count("ca")) {
      us = TlsHandshakeUs(o["tls"], o["ca"], 0, count);
    } else {
      Die("--only takes exchange, notification or tls (with --tls and --ca)");
    }
    Print(only + "_us", us);
    return 0;
  }

  std::string digest = Sha1(f.text);
  struct Step {
    const char* name;
    std::function<void()> fn;
  };
  const std::vector<Step> steps = {
      {"rsa_sign_us", [&] { Sign(f.key, digest); }},
      {"rsa_private_decrypt_us", [&] { RsaDecrypt(f.key, f.wrapped); }},
      {"rsa_public_encrypt_us", [&] { RsaEncrypt(f.pub, f.aesKey); }},
      {"rsa_verify_us", [&] { Verify(f.pub, digest, f.hmac); }},
      {"aes_record_us", [&] { Aes(f.aesKey, f.data, false); }},
      {"sha1_record_us", [&] { Sha1(f.text); }},
      {"notification_us", [&] { NotificationOnce(f); }},
      {"exchange_us", [&] { ExchangeOnce(f); }},
      // Outside the floor: what one decode and one parse cost, paid only
      // when the files' bytes change.
      {"keystore_decode_us", [&] { EVP_PKEY_free(DecodeStore(f.merchant)); }},
      {"cert_parse_us", [&] { EVP_PKEY_free(ParseCert(f.gatewayCer)); }},
  };
  for (const auto& s : steps) Print(s.name, CpuUsPerCall(s.fn, seconds / 10));
  if (o.count("tls") && o.count("ca"))
    Print("tls_handshake_client_us", TlsHandshakeUs(o["tls"], o["ca"], seconds / 10));
  Print("record_bytes", static_cast<double>(f.text.size()));
  EVP_PKEY_free(f.key);
  EVP_PKEY_free(f.pub);
  std::printf("openssl %s\n", OpenSSL_version(OPENSSL_VERSION_STRING));
  return 0;
}
