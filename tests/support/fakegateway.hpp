#pragma once
// A stand-in for the payment gateway, for tests that drive the console end to
// end: an HTTPS server on 127.0.0.1 (ephemeral port, certificate from a
// throwaway CA) that opens each request envelope with the gateway's key
// store, checks the merchant's hmac, keeps what it saw, and answers with a
// scripted envelope: well formed, unsigned, badly signed, or broken on
// purpose. Beside it: the envelope helpers a test needs to play the gateway
// towards the console (notifications), and one shared setup per test binary
// of keys, gateway and console server (key generation is the slow part).
//
//   auto& bench = testsupport::ConsoleBench::Get(testsupport::DefaultConsoleRoutes);
//   testsupport::ConsoleScope scope(bench);   // working dir and environment
//   bench.Gateway().Answer(GatewayReply::Signed(R"({"status":"SUCCESS"})"));
//   auto r = bench.Send(HttpRequest("POST", "/query", "merchantId=M1", kFormType));
//   auto seen = bench.Gateway().Seen();        // what reached the gateway
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/keys.hpp"
#include "support/paths.hpp"
#include "support/rawhttp.hpp"
#include "support/recorder.hpp"
#include "web/http.hpp"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace testsupport {

// ---- Playing the gateway ----

// json (one object) with an "hmac" member appended after the others, made
// with the key store over the signing text of json without its "hmac".
std::string SignJson(std::string_view json, const std::string& pfx, const std::string& password);

// json with an appended "hmac" that is a valid signature, by the same key
// store, of another text.
std::string MisSignJson(std::string_view json, const std::string& pfx, const std::string& password);

// One message sealed for the holder of certDer: a fresh 16-character AES key
// wrapped with the certificate (the "Encryptkey" header value) and the body
// {"data":"<text encrypted under that key>"}.
struct Envelope {
  std::string text;  // what was sealed
  std::string aesKey;
  std::string encryptKey;
  std::string body;
};
Envelope Seal(std::string_view text, const std::string& certDer);

// The text value of a top-level member of a JSON object (the last one of
// that name); nullopt when the text is no object or the member is absent or
// not a text.
std::optional<std::string> JsonMember(std::string_view json, std::string_view key);

// ---- The fake gateway ----

// What the gateway made of one request.
struct GatewayRequest {
  RecordedRequest http;      // as received on the wire
  std::string aesKey;        // unwrapped from "Encryptkey" ("" when that failed)
  std::string record;        // the decrypted request record, JSON
  std::string open_error;    // first failure while opening the envelope; "" when opened
  std::string hmac;          // the record's "hmac" member
  bool hmac_ok = false;      // hmac verifies with the merchant's certificate
  std::string verify_error;  // why not, when it does not
  std::string answer;        // the text sealed into the reply ("" when none)
};

// One scripted answer.
struct GatewayReply {
  enum class Kind {
    kSigned,        // answer plus a good "hmac", sealed
    kUnsigned,      // answer as given, sealed
    kBadSignature,  // answer plus an "hmac" over another text, sealed
    kEmptyKey,      // sealed as kSigned, but the key header is sent with an empty value
    kNoKey,         // sealed as kSigned, without the key header
    kNotJson,       // a good key header; the body is raw, not JSON
    kRaw,           // raw written to the connection as it is, then close
  };
  Kind kind = Kind::kSigned;
  std::string answer = "{}";  // the answer record's JSON, without hmac
  int status = 200;
  std::string key_header = "Encryptkey";  // the key header's name on the wire
  std::string raw;

  static GatewayReply Signed(std::string answer, int status = 200);
  static GatewayReply Unsigned(std::string answer);
  static GatewayReply BadSignature(std::string answer);
  static GatewayReply EmptyKey(std::string answer);
  static GatewayReply NoKey(std::string answer);
  static GatewayReply NotJson(std::string body);
  static GatewayReply Raw(std::string bytes);
};

class FakeGateway : public Recorder {
 public:
  struct Keys {
    std::string gatewayPfx;  // unwraps request keys, signs answers
    std::string password;
    std::string merchantCert;  // DER: checks request hmacs, wraps answer keys
    std::string tlsCertPem;    // server certificate for 127.0.0.1
    std::string tlsKeyPem;
  };
  using Responder = std::function<GatewayReply(const GatewayRequest&)>;

  // Starts listening at once; throws std::runtime_error when it cannot.
  explicit FakeGateway(Keys keys);
  ~FakeGateway() override;

  std::string Scheme() const override { return "https"; }
  // "https://127.0.0.1:<port>": the console's gateway origin.
  std::string Origin() const { return Url(""); }

  // How every request from now on is answered (default: a signed
  // {"status":"SUCCESS"}). Called on the connection's thread, concurrently.
  void Answer(Responder responder);
  void Answer(GatewayReply reply);

  // The requests seen since the last Forget, in arrival order.
  std::vector<GatewayRequest> Seen() const;
  void Forget();

 protected:
  std::unique_ptr<Stream> Wrap(int fd) override;

 private:
  Reply Respond(const RecordedRequest& req);

  Keys keys_;
  ssl_ctx_st* ctx_ = nullptr;
  mutable std::mutex mu_;
  Responder responder_;
  std::vector<GatewayRequest> seen_;
};

// ---- One console against the fake gateway ----

inline constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

// A raw HTTP/1.1 request to the console: Host, Content-Type when given,
// extra headers as given, Content-Length when there is a body or the method
// is POST, PUT or PATCH, and "Connection: close".
std::string HttpRequest(std::string_view method, std::string_view target,
                        std::string_view body = "", std::string_view contentType = "",
                        const std::vector<std::pair<std::string, std::string>>& headers = {});

// Keys, the console's working directory (its key store client.pfx and the
// gateway certificate velmora.cer under src/velmora_onlinequickpay/package),
// the fake gateway and the console server on 127.0.0.1, made on first use and
// kept until the process ends.
class ConsoleBench {
 public:
  // routes builds the console's route table from the settings of the moment
  // (testsupport::DefaultConsoleRoutes); it is built anew by each scope.
  static ConsoleBench& Get(web::Handler (*routes)());

  // Builds the route table anew: the console reads its settings once, when
  // its table is built, so a test that changes them calls this after.
  void Rebuild();
  // One request straight to the route table, without a socket.
  void Serve(web::ResponseWriter& w, const web::Request& r) const;

  const KeySet& Keys() const { return keys_; }
  const std::string& Dir() const { return dir_.path(); }
  const std::string& CaFile() const { return tls_.caPem; }
  // Another gateway's key store, same password: its signatures must fail.
  const std::string& RogueGatewayPfx() const { return roguePfx_; }
  FakeGateway& Gateway() { return *gateway_; }
  std::uint16_t ConsolePort() const { return console_->Port(); }

  // One round trip to the console (head: the reply has no body).
  RawResponse Send(std::string_view request, bool head = false) const;

  // A message signed by the gateway and sealed for the merchant, as the
  // gateway sends its notifications.
  Envelope GatewayMessage(std::string_view json) const;

 private:
  explicit ConsoleBench(web::Handler (*routes)());
  std::shared_ptr<const web::Handler> Current() const;

  web::Handler (*routes_)();
  mutable std::mutex routes_mu_;
  std::shared_ptr<const web::Handler> current_;
  TempDir dir_;
  const KeySet& keys_;
  TlsSet tls_;
  std::string roguePfx_;
  std::unique_ptr<FakeGateway> gateway_;
  std::unique_ptr<LoopbackServer> console_;
};

// For the scope: the working directory is the bench's, and QUICKPAY_API_BASE,
// QUICKPAY_PFX_PASSWORD and SSL_CERT_FILE point at the fake gateway, the key
// store's password and the throwaway CA, and the bench's route table is
// built with them. Restores all four on exit. Also clears what the gateway
// has seen and sets its default answer.
class ConsoleScope {
 public:
  explicit ConsoleScope(ConsoleBench& bench);
  ~ConsoleScope();
  ConsoleScope(const ConsoleScope&) = delete;
  ConsoleScope& operator=(const ConsoleScope&) = delete;

  // Changes QUICKPAY_PFX_PASSWORD for the rest of the scope.
  void SetPassword(const std::string& password);

 private:
  ConsoleBench& bench_;
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  std::string cwd_;
  std::vector<Saved> saved_;
};

}  // namespace testsupport
