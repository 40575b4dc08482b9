// The running console against a gateway that fails the way network peers
// and disks do: nothing listening, a peer that never answers, certificates
// for another host or from nobody we trust, answers cut short, garbage,
// headers and bodies of megabytes, key files swapped while requests run,
// and notifications that are too large, cut short or do not decrypt to a
// record. Every reply must be the one the console's reports prescribe, and
// afterwards the server must still serve a page and a good exchange.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/file.hpp"
#include "gomod/App.hpp"
#include "support/console_capture.hpp"
#include "support/console_routes.hpp"
#include "support/fakegateway.hpp"
#include "utils/RSAEncryptCert.hpp"
#include "utils/crypto.hpp"
#include "web/tmpl.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::ConsoleBench;
using testsupport::ConsoleCapture;
using testsupport::ConsoleScope;
using testsupport::Envelope;
using testsupport::FakeGateway;
using testsupport::GatewayReply;
using testsupport::GatewayRequest;
using testsupport::HttpRequest;
using testsupport::kFormType;
using testsupport::RawResponse;

ConsoleBench& Bench() { return ConsoleBench::Get(testsupport::DefaultConsoleRoutes); }

constexpr const char* kBindForm =
    "merchantId=M100&merchantUserId=U7&phoneNumber=1390022&bankCardNumber=6200111&name=Ann&"
    "idCardNum=1101&"
    "validTerm=1230&bankCardCvv=123";
constexpr const char* kBound =
    R"({"merchantId":"M100","bindCardId":"BC1","bindStatus":"BOUND","status":"SUCCESS"})";
constexpr const char* kPaid =
    R"({"merchantId":"M100","requestId":"RQ1","paymentOrderId":"PO1","status":"SUCCESS"})";
constexpr const char* kPage = "src/velmora_onlinequickpay/view/qonlinepay/bindCard.html";
constexpr const char* kPfx = "src/velmora_onlinequickpay/package/client.pfx";
constexpr const char* kCer = "src/velmora_onlinequickpay/package/velmora.cer";
constexpr std::size_t kBodyLimit = 10u << 20;  // the server's default

using testsupport::ReadFile;

// Replaces path in one step, so that a reader sees the old file or the new.
void PutFile(const std::string& path, const std::string& data) {
  std::string next = path + ".next";
  {
    std::ofstream out(next, std::ios::binary | std::ios::trunc);
    out << data;
  }
  fs::rename(next, path);
}

std::string Signed(const std::string& json) {
  const auto& k = Bench().Keys();
  return testsupport::SignJson(json, k.gatewayPfx, k.password);
}

// What the browser gets for the gateway's signed kBound.
std::string BoundReport() {
  static const std::string report = "请求成功:SUCCESS\n绑卡状态:BOUND\nresponse:" + Signed(kBound);
  return report;
}

std::string BindRequest(const std::string& form = kBindForm) {
  return HttpRequest("POST", "/bindCard", form, kFormType);
}

std::string NotifyRequest(const std::string& route, const std::string& encryptKey,
                          const std::string& body) {
  return HttpRequest("POST", route, body, "application/json;charset=UTF-8",
                     {{"Encryptkey", encryptKey}});
}

// The console line of a failed post to the bench's card-binding path.
std::string PostFailed(const std::string& origin) {
  return "rperr: Post \"" + origin + "/cashier/bindcard/submit\": *";
}

// A port on 127.0.0.1 that nothing listens on.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// ---- TLS material of this file's own gateways ----

// A server certificate for dnsName alone, issued by the CA of tls.
void IssueServerCert(const testsupport::TlsSet& tls, const std::string& dnsName,
                     const std::string& certPem, const std::string& keyPem) {
  auto fail = [](const char* what) {
    throw std::runtime_error(std::string("issue certificate: ") + what);
  };
  BIO* in = BIO_new_file(tls.caPem.c_str(), "r");
  X509* ca = in ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(in);
  in = BIO_new_file(tls.caKeyPem.c_str(), "r");
  EVP_PKEY* caKey = in ? PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(in);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  if (!ca || !caKey || !key || !x) fail("setup");
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7001);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(dnsName.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(ca));
  X509_set_pubkey(x, key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, ca, x, nullptr, nullptr, 0);
  const std::string san = "DNS:" + dnsName;
  const std::pair<int, const char*> exts[] = {{NID_basic_constraints, "critical,CA:FALSE"},
                                              {NID_ext_key_usage, "serverAuth"},
                                              {NID_subject_alt_name, san.c_str()}};
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext || X509_add_ext(x, ext, -1) != 1) fail("extension");
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(x, caKey, EVP_sha256()) <= 0) fail("sign");
  BIO* out = BIO_new_file(certPem.c_str(), "w");
  if (!out || PEM_write_bio_X509(out, x) != 1) fail("write certificate");
  BIO_free(out);
  out = BIO_new_file(keyPem.c_str(), "w");
  if (!out || PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    fail("write key");
  BIO_free(out);
  X509_free(x);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
}

// A CA of this file's own with a certificate for 127.0.0.1 and one for
// another host name, a self-signed certificate for 127.0.0.1, and another
// RSA key pair (to stand in for the console's key files). Made once.
struct Material {
  testsupport::TempDir dir;
  testsupport::TlsSet tls;
  std::string otherHostPem, otherHostKeyPem;
  testsupport::Identity selfSigned;
  testsupport::Identity other;
  std::string otherPfx;          // the other pair, under the bench's password
  std::string wrongPasswordPfx;  // the merchant's own pair, under another password

  Material() {
    tls = testsupport::MakeTls(dir.path());
    otherHostPem = dir.Join("other-host.pem");
    otherHostKeyPem = dir.Join("other-host.key.pem");
    IssueServerCert(tls, "gateway.example", otherHostPem, otherHostKeyPem);
    selfSigned = testsupport::MakeIdentity(dir.path(), "self-signed", testsupport::KeyKind::Rsa2048,
                                           "127.0.0.1");
    other = testsupport::MakeIdentity(dir.path(), "other");
    const auto& k = Bench().Keys();
    otherPfx = testsupport::MakeKeyStore(dir.Join("other.pfx"), other, k.password);
    wrongPasswordPfx =
        testsupport::MakeKeyStore(dir.Join("merchant-other-password.pfx"), k.merchant, "000000");
  }
};

const Material& M() {
  static const Material m;
  return m;
}

FakeGateway::Keys GatewayKeys(const std::string& certPem, const std::string& keyPem) {
  const auto& k = Bench().Keys();
  return {k.gatewayPfx, k.password, k.merchant.certDer, certPem, keyPem};
}

// ---- The fixture ----

struct Outcome {
  RawResponse reply;
  std::vector<std::string> console;
};

Outcome Call(const std::string& request) {
  ConsoleCapture cap;
  RawResponse r = Bench().Send(request);
  return {r, cap.Finish()};
}

class FaultTest : public ::testing::Test {
 protected:
  FaultTest() : scope_(Bench()) {
    // The page of the check below and the shared parts it names, beside
    // the bench's key files.
    for (const char* file : {kPage, "src/velmora_onlinequickpay/view/partials/head.html",
                             "src/velmora_onlinequickpay/view/partials/foot.html"}) {
      std::string path = Bench().Dir() + "/" + file;
      if (fs::exists(path)) continue;
      fs::create_directories(fs::path(path).parent_path());
      PutFile(path, ReadFile(testsupport::SourceDir() + "/" + file));
    }
    Bench().Gateway().Answer(GatewayReply::Signed(kBound));
  }

  // The console reads its gateway's origin when its table is built.
  static void PointAt(const std::string& origin, const std::string& caFile) {
    setenv("QUICKPAY_API_BASE", origin.c_str(), 1);
    setenv("SSL_CERT_FILE", caFile.c_str(), 1);
    Bench().Rebuild();
  }

  // The console still works: the binding page, then a good exchange with
  // the bench's gateway.
  void ExpectStillServing() {
    PointAt(Bench().Gateway().Origin(), Bench().CaFile());
    Bench().Gateway().Answer(GatewayReply::Signed(kBound));
    std::string page;
    ASSERT_FALSE(web::RenderTemplateFile(Bench().Dir() + "/" + kPage, page));
    Outcome p = Call(HttpRequest("GET", "/bindCard"));
    EXPECT_EQ(p.reply.status, 200) << p.reply.raw.substr(0, 300);
    EXPECT_EQ(p.reply.body, page);
    EXPECT_EQ(p.reply.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(p.console.empty()) << p.console.front();
    Outcome x = Call(BindRequest());
    EXPECT_EQ(x.reply.status, 200);
    EXPECT_EQ(x.reply.body, BoundReport());
    EXPECT_EQ(x.console, std::vector<std::string>{"请求成功: SUCCESS"});
  }

  // The report of a binding whose post failed: the error line, the empty
  // answer, an empty page.
  static void ExpectPostFailed(const Outcome& o, const std::string& rperr) {
    EXPECT_EQ(o.reply.status, 200) << o.reply.raw.substr(0, 300);
    EXPECT_TRUE(o.reply.complete);
    EXPECT_EQ(o.reply.body, "");
    std::string diff = testsupport::LinesMismatch(o.console, {rperr, "response: "});
    EXPECT_TRUE(diff.empty()) << diff;
  }

  ConsoleScope scope_;
};

// ---- The gateway cannot be reached, or not trusted ----

TEST_F(FaultTest, NothingListening) {
  const std::string origin = "https://127.0.0.1:" + std::to_string(ClosedPort());
  PointAt(origin, Bench().CaFile());
  ExpectPostFailed(Call(BindRequest()), PostFailed(origin));
  ExpectStillServing();
}

// A certificate that does not name 127.0.0.1, and one that nobody we trust
// issued, are TLS failures: no request reaches the gateway behind them. The
// same CA's certificate for 127.0.0.1 shows that the host name is the cause.
TEST_F(FaultTest, WrongCertificates) {
  const Material& m = M();
  struct Case {
    const char* name;
    std::string certPem, keyPem, trusted;
    bool works;
  };
  const Case cases[] = {
      {"sameCaRightHost", m.tls.serverPem, m.tls.serverKeyPem, m.tls.caPem, true},
      {"anotherHostName", m.otherHostPem, m.otherHostKeyPem, m.tls.caPem, false},
      {"selfSigned", m.selfSigned.certPem, m.selfSigned.keyPem, Bench().CaFile(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gw(GatewayKeys(c.certPem, c.keyPem));
    gw.Answer(GatewayReply::Signed(kBound));
    PointAt(gw.Origin(), c.trusted);
    Outcome o = Call(BindRequest());
    if (c.works) {
      EXPECT_EQ(o.reply.body, BoundReport());
      EXPECT_EQ(gw.Seen().size(), 1u);
    } else {
      ExpectPostFailed(o, PostFailed(gw.Origin()));
      EXPECT_TRUE(gw.Seen().empty());
      EXPECT_EQ(gw.Connections(), 1u);
    }
  }
  ExpectStillServing();
}

// ---- Answers that break off or are no HTTP ----

// Pseudo-random bytes, the same on every run, never a line feed.
std::string Garbage(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) {
    c = static_cast<char>(gen() & 0xff);
    if (c == '\n') c = '\x7f';
  }
  return out;
}

TEST_F(FaultTest, BrokenAnswers) {
  const Envelope e = testsupport::Seal(Signed(kBound), Bench().Keys().merchant.certDer);
  auto head = [&](const std::string& length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json;charset=UTF-8\r\nEncryptkey: " +
           e.encryptKey + "\r\nContent-Length: " + length + "\r\n\r\n";
  };
  const std::string full = std::to_string(e.body.size());
  const std::string origin = Bench().Gateway().Origin();
  struct Case {
    const char* name;
    std::string raw;    // written, then the connection closes
    std::string rperr;  // the console's error line
  };
  const Case cases[] = {
      // The whole answer, as a control: only what is cut below fails.
      {"wholeThenClose", head(full) + e.body, ""},
      {"closedInTheStatusLine", "HTTP/1.1 20", PostFailed(origin)},
      {"closedInTheHead", head(full).substr(0, 60), PostFailed(origin)},
      {"closedAfterTheHead", head(full), PostFailed(origin)},
      {"closedMidBody", head(full) + e.body.substr(0, e.body.size() / 2), PostFailed(origin)},
      {"closedOneByteShort", head(full) + e.body.substr(0, e.body.size() - 1), PostFailed(origin)},
      {"closedMidChunk",
       "HTTP/1.1 200 OK\r\nEncryptkey: " + e.encryptKey +
           "\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + e.body.substr(0, 100),
       PostFailed(origin)},
      {"binaryGarbage", Garbage(64 << 10, 1), PostFailed(origin)},
      {"garbageAfterTheStatusLine", "HTTP/1.1 200 OK\r\n" + Garbage(64 << 10, 2),
       PostFailed(origin)},
      // Two megabytes of key header: refused by the client, or no key.
      {"hugeKeyHeader",
       "HTTP/1.1 200 OK\r\nEncryptkey: " + std::string(2u << 20, 'A') +
           "\r\nContent-Length: " + full + "\r\n\r\n" + e.body,
       "rperr: *"},
      // Two megabytes of body that is no envelope: nothing to decrypt.
      {"hugeBodyNotJson", head(std::to_string(2u << 20)) + Garbage(2u << 20, 3), "rperr: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench().Gateway().Answer(GatewayReply::Raw(c.raw));
    Outcome o = Call(BindRequest());
    if (c.rperr.empty()) {
      EXPECT_EQ(o.reply.body, BoundReport());
      EXPECT_EQ(o.console, std::vector<std::string>{"请求成功: SUCCESS"});
    } else {
      ExpectPostFailed(o, c.rperr);
    }
  }
  ExpectStillServing();
}

// A well-formed answer of two megabytes is an answer like any other.
TEST_F(FaultTest, HugeSignedAnswer) {
  const std::string answer = R"({"merchantId":"M100","bindStatus":"BOUND","errorMsg":")" +
                             std::string(2u << 20, 'x') + R"(","status":"SUCCESS"})";
  Bench().Gateway().Answer(GatewayReply::Signed(answer));
  Outcome o = Call(BindRequest());
  EXPECT_EQ(o.reply.status, 200);
  EXPECT_TRUE(o.reply.body == "请求成功:SUCCESS\n绑卡状态:BOUND\nresponse:" + Signed(answer))
      << o.reply.body.substr(0, 200);
  EXPECT_EQ(o.console, std::vector<std::string>{"请求成功: SUCCESS"});
  ExpectStillServing();
}

// ---- A gateway that never answers ----

// Holds connections on purpose: either the next one inside the TLS
// handshake, or any request whose record's merchant is "STUCK" after it was
// read. Release lets them go (as closed connections); every wait is bounded.
class StallingGateway : public FakeGateway {
 public:
  explicit StallingGateway(Keys keys) : FakeGateway(std::move(keys)) {
    Answer([this](const GatewayRequest& g) {
      if (testsupport::JsonMember(g.record, "merchantId").value_or("") != "STUCK") {
        return GatewayReply::Signed(kBound);
      }
      Hold();
      return GatewayReply::Raw("");
    });
  }
  ~StallingGateway() override {
    Release();
    Stop();
  }

  void StallNextHandshake() { stall_handshake_ = true; }
  // True once a connection is held.
  bool WaitHeld(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 protected:
  std::unique_ptr<Stream> Wrap(int fd) override {
    if (stall_handshake_.exchange(false)) {
      Hold();
      return nullptr;
    }
    return FakeGateway::Wrap(fd);
  }

 private:
  void Hold() {
    std::unique_lock<std::mutex> lock(mu_);
    held_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
  }

  std::atomic<bool> stall_handshake_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

// One exchange hangs on the gateway; pages, exchanges and notifications of
// other connections are served meanwhile. Once the gateway lets go, the
// hanging one gets its report of a failed post.
TEST_F(FaultTest, GatewayNeverAnswers) {
  const Envelope note = Bench().GatewayMessage(kPaid);
  for (bool inHandshake : {true, false}) {
    SCOPED_TRACE(inHandshake ? "held in the TLS handshake" : "held after the request");
    StallingGateway gw(GatewayKeys(M().tls.serverPem, M().tls.serverKeyPem));
    PointAt(gw.Origin(), M().tls.caPem);
    if (inHandshake) gw.StallNextHandshake();
    std::string page;
    ASSERT_FALSE(web::RenderTemplateFile(Bench().Dir() + "/" + kPage, page));

    ConsoleCapture cap;
    std::atomic<bool> stuckDone{false};
    RawResponse stuck;
    std::thread stuckThread([&] {
      testsupport::RawConn c(Bench().ConsolePort(), 90000);
      if (c.Send(BindRequest("merchantId=STUCK"))) stuck = c.Read();
      stuckDone = true;
    });
    bool held = gw.WaitHeld(std::chrono::seconds(20));

    std::vector<RawResponse> others;
    if (held) {
      for (int i = 0; i < 3; ++i) others.push_back(Bench().Send(BindRequest()));
      others.push_back(Bench().Send(HttpRequest("GET", "/bindCard")));
      others.push_back(Bench().Send(NotifyRequest("/notify", note.encryptKey, note.body)));
    }
    bool stillStuck = !stuckDone;
    gw.Release();
    stuckThread.join();
    std::vector<std::string> lines = cap.Finish();

    ASSERT_TRUE(held) << "the stuck exchange never reached the gateway";
    EXPECT_TRUE(stillStuck) << "the exchange ended while the gateway held it";
    ASSERT_EQ(others.size(), 5u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(others[i].body, BoundReport());
    EXPECT_EQ(others[3].body, page);
    EXPECT_EQ(others[4].body, "SUCCESS");
    EXPECT_EQ(stuck.status, 200) << stuck.raw;
    EXPECT_EQ(stuck.body, "");
    std::string diff = testsupport::LinesMismatch(
        lines, {"请求成功: SUCCESS", "请求成功: SUCCESS", "请求成功: SUCCESS", "SUCCESS",
                "处理成功!", "ret: " + note.text, PostFailed(gw.Origin()), "response: "});
    EXPECT_TRUE(diff.empty()) << diff;
  }
  ExpectStillServing();
}

// ---- Key files replaced ----

// Restores the bench's key files however the test ends.
class KeyFiles {
 public:
  KeyFiles()
      : pfx_(Bench().Dir() + "/" + kPfx),
        cer_(Bench().Dir() + "/" + kCer),
        pfxData_(ReadFile(pfx_)),
        cerData_(ReadFile(cer_)) {}
  ~KeyFiles() { Restore(); }
  void Restore() const {
    for (const std::string* p : {&pfx_, &cer_}) {
      if (fs::is_directory(fs::symlink_status(*p))) fs::remove_all(*p);
    }
    PutFile(pfx_, pfxData_);
    PutFile(cer_, cerData_);
  }
  const std::string& Pfx() const { return pfx_; }
  const std::string& Cer() const { return cer_; }
  const std::string& GoodPfx() const { return pfxData_; }
  const std::string& GoodCer() const { return cerData_; }

 private:
  std::string pfx_, cer_, pfxData_, cerData_;
};

// Each state that the swapping test below puts the files in, one request
// at a time, with its exact outcome. A key pair other than the one the
// gateway talks to is never reported as a success: the answer fails the
// unwrap or the check.
TEST_F(FaultTest, KeyFilesReplaced) {
  KeyFiles files;
  const Envelope note = Bench().GatewayMessage(kPaid);
  struct Case {
    const char* name;
    std::function<void()> apply;
    std::string bindBody;
    std::vector<std::string> bindConsole;
    std::vector<std::string> notifyConsole;
    std::string refundReply;
  };
  const std::string pfxPath = files.Pfx(), cerPath = files.Cer();
  const Case cases[] = {
      // Signs with the other key, then cannot open the gateway's answer.
      {"keyStore",
       [&] { PutFile(pfxPath, ReadFile(M().otherPfx)); },
       "",
       {"rperr: *", "response: "},
       {"perr: *", "aerr: *", "response: "},
       "退款异常\n"},
      // Opens the answer, which the other certificate does not verify.
      {"certificate",
       [&] { PutFile(cerPath, ReadFile(M().other.certDer)); },
       "验签异常!",
       {"verr: *"},
       {"verr: *"},
       ""},
      {"keyStoreUnderAnotherPassword",
       [&] { PutFile(pfxPath, ReadFile(M().wrongPasswordPfx)); },
       "",
       {"err: pkcs12: *", "rperr: pkcs12: *", "response: "},
       {"perr: pkcs12: *", "aerr: *", "response: "},
       "退款异常\n"},
      {"keyStoreMissing",
       [&] { fs::remove(pfxPath); },
       "",
       {"err: open " + pfxPath + ": *", "rperr: open " + pfxPath + ": *", "response: "},
       {"perr: open " + pfxPath + ": *", "aerr: *", "response: "},
       "退款异常\n"},
      {"certificateMissing",
       [&] { fs::remove(cerPath); },
       "验签异常!",
       {"perr: open " + cerPath + ": *", "err: open " + cerPath + ": *",
        "verr: open " + cerPath + ": *"},
       {"verr: open " + cerPath + ": *"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.apply();
    Outcome b = Call(BindRequest());
    Outcome n = Call(NotifyRequest("/notify", note.encryptKey, note.body));
    Outcome r = Call(NotifyRequest("/refundNotify", note.encryptKey, note.body));
    files.Restore();
    EXPECT_EQ(b.reply.body, c.bindBody);
    std::string diff = testsupport::LinesMismatch(b.console, c.bindConsole);
    EXPECT_TRUE(diff.empty()) << diff;
    EXPECT_EQ(n.reply.body, "");
    diff = testsupport::LinesMismatch(n.console, c.notifyConsole);
    EXPECT_TRUE(diff.empty()) << diff;
    EXPECT_EQ(r.reply.body, c.refundReply);
    diff = testsupport::LinesMismatch(r.console, c.notifyConsole);
    EXPECT_TRUE(diff.empty()) << diff;
  }
  ExpectStillServing();
}

// Where a key file should be, something that is no key file: a FIFO (no
// writer), /dev/zero, a directory, a file of 2 MiB. Each request fails at once
// with the step's usual line and the reason, and the next one reads the file
// again.
TEST_F(FaultTest, KeyFilesThatAreNoFiles) {
  KeyFiles files;
  const Envelope note = Bench().GatewayMessage(kPaid);
  struct Kind {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* call;  // the failing call's part of the error
    const char* reason;
  };
  const Kind kinds[] = {
      {"FIFO",
       [](const std::string& p) {
         fs::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       "open", "not a regular file"},
      {"/dev/zero",
       [](const std::string& p) {
         fs::remove(p);
         fs::create_symlink("/dev/zero", p);
       },
       "open", "not a regular file"},
      {"directory",
       [](const std::string& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       "open", "not a regular file"},
      {"2 MiB file", [](const std::string& p) { PutFile(p, std::string(2 << 20, 'k')); }, "read",
       "larger than 1 MiB"},
  };
  for (const Kind& kind : kinds) {
    for (bool keyStore : {true, false}) {
      SCOPED_TRACE(std::string(kind.name) + (keyStore ? " as key store" : " as certificate"));
      const std::string path = keyStore ? files.Pfx() : files.Cer();
      const std::string err = std::string(kind.call) + " " + path + ": " + kind.reason;
      kind.make(path);
      Outcome b = Call(BindRequest());
      Outcome n = Call(NotifyRequest("/notify", note.encryptKey, note.body));
      files.Restore();
      if (keyStore) {
        EXPECT_EQ(b.reply.body, "");
        EXPECT_EQ(b.console,
                  (std::vector<std::string>{"err: " + err, "rperr: " + err, "response: "}));
        std::string diff =
            testsupport::LinesMismatch(n.console, {"perr: " + err, "aerr: *", "response: "});
        EXPECT_TRUE(diff.empty()) << diff;
      } else {
        EXPECT_EQ(b.reply.body, "验签异常!");
        EXPECT_EQ(b.console,
                  (std::vector<std::string>{"perr: " + err, "err: " + err, "verr: " + err}));
        EXPECT_EQ(n.console, std::vector<std::string>{"verr: " + err});
      }
      EXPECT_EQ(n.reply.body, "");
      ExpectStillServing();
    }
  }
}

// The same states while requests run: another thread swaps the files
// between and during requests. Whatever each request saw, its reply is one
// of the prescribed ones and every console line is one the handlers print.
TEST_F(FaultTest, KeyFilesSwappedWhileServing) {
  KeyFiles files;
  const Envelope note = Bench().GatewayMessage(kPaid);
  const std::string pfxStates[] = {files.GoodPfx(), ReadFile(M().otherPfx),
                                   ReadFile(M().wrongPasswordPfx), ""};
  const std::string cerStates[] = {files.GoodCer(), ReadFile(M().other.certDer), ""};

  struct Job {
    std::string route;
    std::string request;
    RawResponse reply;
  };
  constexpr int kThreads = 4;
  constexpr int kPerThread = 9;
  std::vector<std::vector<Job>> jobs(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      switch ((t + i) % 3) {
        case 0:
          jobs[t].push_back({"/bindCard", BindRequest(), {}});
          break;
        case 1:
          jobs[t].push_back({"/notify", NotifyRequest("/notify", note.encryptKey, note.body), {}});
          break;
        default:
          jobs[t].push_back(
              {"/refundNotify", NotifyRequest("/refundNotify", note.encryptKey, note.body), {}});
          break;
      }
    }
  }

  ConsoleCapture cap;
  std::atomic<int> running{kThreads};
  std::thread swapper([&] {
    std::mt19937 gen(7);
    int swaps = 0;
    while (running > 0 || swaps < 20) {
      const std::string& p = pfxStates[gen() % 4];
      const std::string& c = cerStates[gen() % 3];
      std::error_code ec;
      if (p.empty())
        fs::remove(files.Pfx(), ec);
      else
        PutFile(files.Pfx(), p);
      if (c.empty())
        fs::remove(files.Cer(), ec);
      else
        PutFile(files.Cer(), c);
      ++swaps;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      for (Job& j : jobs[t]) j.reply = Bench().Send(j.request);
      --running;
    });
  }
  for (auto& th : clients) th.join();
  swapper.join();
  files.Restore();
  std::vector<std::string> lines = cap.Finish();

  for (const auto& list : jobs) {
    for (const Job& j : list) {
      SCOPED_TRACE(j.route);
      EXPECT_EQ(j.reply.status, 200) << j.reply.raw.substr(0, 200);
      EXPECT_TRUE(j.reply.complete);
      const std::string& b = j.reply.body;
      if (j.route == "/bindCard") {
        EXPECT_TRUE(b.empty() || b == "验签异常!" || b == BoundReport()) << b;
      } else if (j.route == "/notify") {
        EXPECT_TRUE(b.empty() || b == "SUCCESS") << b;
      } else {
        EXPECT_TRUE(b.empty() || b == "SUCCESS" || b == "退款异常\n") << b;
      }
    }
  }
  for (const auto& l : lines) {
    bool known = l == "请求成功: SUCCESS" || l == "SUCCESS" || l == "处理成功!" ||
                 l == "ret: " + note.text || l == "response: ";
    for (const char* tag : {"err: ", "rperr: ", "verr: ", "perr: ", "aerr: "})
      known = known || l.rfind(tag, 0) == 0;
    EXPECT_TRUE(known) << "unexpected console line: " << l.substr(0, 200);
  }
  ExpectStillServing();
}

// ---- Notifications that cannot be read ----

struct NoteCase {
  const char* name;
  std::string encryptKey;
  std::string body;
  std::string notifyReply;  // "/notify"
  std::string refundReply;  // "/refundNotify"
  std::vector<std::string> console;
};

void RunNotes(const std::vector<NoteCase>& cases) {
  for (const auto& c : cases) {
    for (const char* route : {"/notify", "/refundNotify"}) {
      SCOPED_TRACE(std::string(c.name) + " " + route);
      Outcome o = Call(NotifyRequest(route, c.encryptKey, c.body));
      EXPECT_EQ(o.reply.status, 200) << o.reply.raw.substr(0, 200);
      EXPECT_TRUE(o.reply.complete);
      EXPECT_EQ(o.reply.body, std::string(route) == "/notify" ? c.notifyReply : c.refundReply);
      std::string diff = testsupport::LinesMismatch(o.console, c.console);
      EXPECT_TRUE(diff.empty()) << diff;
    }
  }
}

std::string WithPadding(const std::string& body, std::size_t size) {
  // {"data":"...","pad":"xxx"}: the extra member is ignored.
  std::string head = body.substr(0, body.size() - 1) + ",\"pad\":\"";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

// Up to the limit the body is read and handled; beyond it the server
// answers 413 and no handler runs, whether the length is declared or the
// chunks outgrow it.
TEST_F(FaultTest, NotificationSize) {
  const Envelope note = Bench().GatewayMessage(kPaid);
  const std::vector<std::string> handled = {"SUCCESS", "处理成功!", "ret: " + note.text};
  for (std::size_t size : {kBodyLimit - 1, kBodyLimit}) {
    SCOPED_TRACE(size);
    Outcome o = Call(NotifyRequest("/notify", note.encryptKey, WithPadding(note.body, size)));
    EXPECT_EQ(o.reply.status, 200);
    EXPECT_EQ(o.reply.body, "SUCCESS");
    EXPECT_EQ(o.console, handled);
  }
  const std::string tooLarge =
      "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; "
      "charset=utf-8\r\nConnection: close\r\n\r\n"
      "413 Request Entity Too Large";
  for (const char* route : {"/notify", "/refundNotify"}) {
    SCOPED_TRACE(route);
    // Declared too long: refused on the head; only a little is sent.
    std::string body = WithPadding(note.body, kBodyLimit + 1);
    std::string request = NotifyRequest(route, note.encryptKey, body);
    ConsoleCapture cap;
    testsupport::RawConn c(Bench().ConsolePort(), 30000);
    c.Send(request.substr(0, request.size() - body.size() + (64 << 10)));
    RawResponse r = c.Read();
    std::vector<std::string> lines = cap.Finish();
    EXPECT_EQ(r.raw, tooLarge);
    EXPECT_TRUE(lines.empty()) << lines.front();
  }
  {
    SCOPED_TRACE("chunked");
    std::string body = WithPadding(note.body, kBodyLimit + 1);
    std::string request =
        "POST /notify HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/json\r\nEncryptkey: " +
        note.encryptKey + "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 1u << 20) {
      std::string part = body.substr(at, 1u << 20);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      request += size + part + "\r\n";
    }
    request += "0\r\n\r\n";
    ConsoleCapture cap;
    testsupport::RawConn c(Bench().ConsolePort(), 30000);
    c.Send(request);
    RawResponse r = c.Read();
    std::vector<std::string> lines = cap.Finish();
    EXPECT_EQ(r.raw, tooLarge);
    EXPECT_TRUE(lines.empty()) << lines.front();
  }
  ExpectStillServing();
}

// "data" cut short: not Base64, not whole blocks, nothing at all; or whole
// blocks without the last, which decrypt to the start of the text.
TEST_F(FaultTest, NotificationDataCutShort) {
  const Envelope note = Bench().GatewayMessage(kPaid);
  const std::string data = testsupport::JsonMember(note.body, "data").value_or("");
  ASSERT_GT(data.size(), 64u);
  auto body = [](const std::string& d) { return "{\"data\":\"" + d + "\"}"; };
  const std::vector<std::string> failed = {"aerr: *", "response: "};
  std::vector<NoteCase> cases = {
      {"lastCharacter", note.encryptKey, body(data.substr(0, data.size() - 1)), "", "退款异常\n",
       failed},
      {"lastQuantum", note.encryptKey, body(data.substr(0, data.size() - 4)), "", "退款异常\n",
       failed},
      {"thirtyBytes", note.encryptKey, body(data.substr(0, 40)), "", "退款异常\n", failed},
      {"empty", note.encryptKey, body(""), "", "退款异常\n", failed},
  };
  RunNotes(cases);

  // Whole blocks without the last: they decrypt, the last byte left is
  // taken for the padding, and the start of the text that remains is no
  // record. The console shows it as it is.
  auto [cipher, derr] = utils::Base64Decode(data);
  ASSERT_FALSE(derr);
  const std::string shorter = body(utils::Base64Encode(cipher.substr(0, cipher.size() - 16)));
  for (const char* route : {"/notify", "/refundNotify"}) {
    SCOPED_TRACE(route);
    Outcome o = Call(NotifyRequest(route, note.encryptKey, shorter));
    ASSERT_EQ(o.console.size(), 1u);
    ASSERT_EQ(o.console[0].rfind("response: ", 0), 0u) << o.console[0];
    const std::string shown = o.console[0].substr(10);
    EXPECT_LT(shown.size(), note.text.size() - 16);
    EXPECT_EQ(note.text.rfind(shown, 0), 0u) << shown;
    EXPECT_EQ(o.reply.body, std::string(route) == "/notify" ? "" : "退款异常\n" + shown);
  }
  ExpectStillServing();
}

// A key header that opens to a key of the wrong length. 24 and 32 bytes are
// AES-192 and AES-256 and work.
TEST_F(FaultTest, NotificationKeyLengths) {
  const std::string text = Signed(kPaid);
  const std::string merchantCert = Bench().Keys().merchant.certDer;
  const Envelope note = testsupport::Seal(text, merchantCert);
  std::vector<NoteCase> cases;
  for (std::size_t n : {0, 15, 17, 24, 32}) {
    const std::string key = std::string("0123456789abcdefghijklmnopqrstuvwxyz").substr(0, n);
    auto [wrapped, werr] = utils::PublicEncrypt(key, merchantCert);
    ASSERT_FALSE(werr) << werr.Message();
    if (n == 24 || n == 32) {
      auto [data, aerr] = utils::AesECBEncrypt(text, key);
      ASSERT_FALSE(aerr) << aerr.Message();
      cases.push_back({"works",
                       wrapped,
                       "{\"data\":\"" + data + "\"}",
                       "SUCCESS",
                       "SUCCESS",
                       {"SUCCESS", "处理成功!", "ret: " + text}});
    } else {
      cases.push_back({"refused", wrapped, note.body, "", "退款异常\n", {"aerr: *", "response: "}});
    }
  }
  RunNotes(cases);
  ExpectStillServing();
}

// "data" that decrypts, under the right key, to something that is not one
// JSON object: nothing is decoded, so there is no hmac, and the text is
// shown as it is (the refund route also gives it back).
TEST_F(FaultTest, NotificationNotARecord) {
  const std::string text = Signed(kPaid);
  std::string binary;
  for (int c = 1; c < 256; ++c) {
    if (c != '\n') binary.push_back(static_cast<char>(c));
  }
  const std::pair<const char*, std::string> texts[] = {
      {"binary", binary},
      {"array", "[" + text + "]"},
      {"null", "null"},
      {"string", "\"SUCCESS\""},
      {"cutShort", text.substr(0, text.size() - 1)},
      {"trailingGarbage", text + " x"},
      {"twice", text + text},
  };
  std::vector<NoteCase> cases;
  for (const auto& [name, t] : texts) {
    Envelope e = testsupport::Seal(t, Bench().Keys().merchant.certDer);
    cases.push_back({name, e.encryptKey, e.body, "", "退款异常\n" + t, {"response: " + t}});
  }
  RunNotes(cases);
  ExpectStillServing();
}

}  // namespace
