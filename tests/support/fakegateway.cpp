/*
 * Plays the payment gateway over TLS and runs a console against it. FakeGateway opens each
 * request, hands what it found to the scripted responder, seals the reply and records the
 * exchange; mu_ guards the script and the records. ConsoleBench sets up keys, gateway, route table
 * and loopback server once and is shared by the tests. ConsoleScope points the environment and
 * working directory at the bench for one test and restores them afterwards, with a Rebuild after
 * the settings change.
 */
#include "support/fakegateway.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iterator>
#include <stdexcept>

#include "base/file.hpp"
#include "utils/JsonUtils.hpp"
#include "utils/RSAEncryptCert.hpp"
#include "utils/envelope.hpp"
#include "utils/json.hpp"

namespace testsupport {
namespace {

namespace json = utils::json;

std::string MustRead(const std::string& path) {
  // The limit is 16 << 20 bytes, that is 16 MiB.
  auto [data, err] = base::ReadWholeFile(path, 16 << 20);
  if (err) throw std::runtime_error("fake gateway: cannot read " + path);
  return data;
}

// Works on the text and does not reprint the JSON, so the signed members keep their exact bytes.
// {"a":1 } becomes {"a":1,"hmac":"X"}, and {} becomes {"hmac":"X"} without a comma. The hmac goes
// in unescaped and must hold nothing that JSON would escape.
std::string WithHmac(std::string_view json, std::string_view hmac) {
  std::size_t close = json.rfind('}');
  if (close == std::string_view::npos) throw std::runtime_error("fake gateway: not an object");
  std::string head(json.substr(0, close));
  while (!head.empty() && (head.back() == ' ' || head.back() == '\n' || head.back() == '\t'))
    head.pop_back();
  std::string out = head;
  if (!out.empty() && out.back() != '{') out.push_back(',');
  out += "\"hmac\":\"";
  out += hmac;
  out += "\"";
  out += json.substr(close);
  return out;
}

// A genuine signature by the key store over the message's signing text
// (without its own "hmac"), with spoil appended to that text first.
std::string SignedHmac(std::string_view json, const std::string& pfx, const std::string& password,
                       std::string_view spoil = "") {
  utils::Signed s = utils::SignText(json, pfx, password, spoil);
  if (s.sorted.error)
    throw std::runtime_error("fake gateway: sorted text: " + s.sorted.error.Message());
  if (s.sign.error) throw std::runtime_error("fake gateway: sign: " + s.sign.error.Message());
  return s.Hmac();
}

}  // namespace

std::string SignJson(std::string_view json, const std::string& pfx, const std::string& password) {
  return WithHmac(json, SignedHmac(json, pfx, password));
}

// The signature is real and well formed, but made over the text with "tampered#" added, so it
// fails only when compared with the message.
std::string MisSignJson(std::string_view json, const std::string& pfx,
                        const std::string& password) {
  return WithHmac(json, SignedHmac(json, pfx, password, "tampered#"));
}

// Encrypts the text exactly as given and adds no signature; a caller that wants one signs first,
// as GatewayMessage does. That is why encode ignores its argument and sign is false.
Envelope Seal(std::string_view text, const std::string& certDer) {
  utils::SealInput in;
  in.encode = [&](const std::string&) { return std::string(text); };
  in.sign = false;
  in.certificate = certDer;
  in.aesKey = utils::GetRandomString(16);
  utils::Sealed s = utils::Seal(in);
  if (s.wrap.error) throw std::runtime_error("fake gateway: wrap: " + s.wrap.error.Message());
  if (s.encrypt.error)
    throw std::runtime_error("fake gateway: encrypt: " + s.encrypt.error.Message());
  return {std::string(text), in.aesKey, s.EncryptKey(), utils::DataBody(s.Data())};
}

// The last of several members with the same name decides: {"a":"x","a":1} gives nothing, because
// the last "a" is not a string. Text that does not parse, or is no object, gives nothing too.
std::optional<std::string> JsonMember(std::string_view text, std::string_view key) {
  json::Value root;
  if (json::Parse(text, root) || root.kind != json::Kind::Object) return std::nullopt;
  std::optional<std::string> found;
  for (const auto& [k, v] : root.members) {
    if (k == key)
      found = v.kind == json::Kind::String ? std::optional<std::string>(v.text) : std::nullopt;
  }
  return found;
}

// ---- Replies ----

GatewayReply GatewayReply::Signed(std::string answer, int status) {
  GatewayReply r;
  r.answer = std::move(answer);
  r.status = status;
  return r;
}

namespace {
// Starts from a signed reply and changes only the kind, so status and key header keep their
// defaults. Respond does the actual spoiling.
GatewayReply SignedAs(GatewayReply::Kind kind, std::string answer) {
  GatewayReply r = GatewayReply::Signed(std::move(answer));
  r.kind = kind;
  return r;
}
}  // namespace

GatewayReply GatewayReply::Unsigned(std::string answer) {
  return SignedAs(Kind::kUnsigned, std::move(answer));
}
GatewayReply GatewayReply::BadSignature(std::string answer) {
  return SignedAs(Kind::kBadSignature, std::move(answer));
}
GatewayReply GatewayReply::EmptyKey(std::string answer) {
  return SignedAs(Kind::kEmptyKey, std::move(answer));
}
GatewayReply GatewayReply::NoKey(std::string answer) {
  return SignedAs(Kind::kNoKey, std::move(answer));
}

// Only the body is replaced: Respond still seals an answer and sends its key header along.
GatewayReply GatewayReply::NotJson(std::string body) {
  GatewayReply r;
  r.kind = Kind::kNotJson;
  r.raw = std::move(body);
  return r;
}

GatewayReply GatewayReply::Raw(std::string bytes) {
  GatewayReply r;
  r.kind = Kind::kRaw;
  r.raw = std::move(bytes);
  return r;
}

// ---- The gateway ----

FakeGateway::FakeGateway(Keys keys) : keys_(std::move(keys)) {
  // A peer that hangs up must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, keys_.tlsCertPem.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, keys_.tlsKeyPem.c_str(), SSL_FILETYPE_PEM) != 1) {
    // OpenSSL keeps errors in a queue for each thread; left there, they could be mistaken for the
    // result of a later call.
    ERR_clear_error();
    // A constructor that throws does not run its destructor, so the context has to be freed here
    // and again below.
    if (ctx_) SSL_CTX_free(ctx_);
    throw std::runtime_error("fake gateway: TLS setup failed");
  }
  // The reply and the script are set before Start, so that the very first connection finds both.
  Answer(GatewayReply::Signed(R"({"status":"SUCCESS"})"));
  SetScript([this](const RecordedRequest& req, std::size_t) { return Respond(req); });
  if (!Start()) {
    SSL_CTX_free(ctx_);
    throw std::runtime_error("fake gateway: cannot listen");
  }
}

FakeGateway::~FakeGateway() {
  // The server must stop before the context is freed, because Wrap creates its connections from
  // ctx_.
  Stop();
  SSL_CTX_free(ctx_);
}

void FakeGateway::Answer(Responder responder) {
  std::lock_guard<std::mutex> lock(mu_);
  responder_ = std::move(responder);
}

void FakeGateway::Answer(GatewayReply reply) {
  Answer([reply](const GatewayRequest&) { return reply; });
}

std::vector<GatewayRequest> FakeGateway::Seen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

void FakeGateway::Forget() {
  std::lock_guard<std::mutex> lock(mu_);
  seen_.clear();
}

// A failed handshake is a normal outcome here, for instance when the client rejects the
// certificate: it yields no stream and ends nothing else.
std::unique_ptr<Recorder::Stream> FakeGateway::Wrap(int fd) {
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
    if (ssl) SSL_free(ssl);
    ERR_clear_error();
    return nullptr;
  }
  return std::make_unique<TlsStream>(ssl);
}

// Requests are opened with the gateway's key store and checked against the merchant's certificate,
// and replies use the same pair the other way round. A request that cannot be opened or verified
// still reaches the responder and the records, with the reason in open_error or verify_error.
Reply FakeGateway::Respond(const RecordedRequest& req) {
  GatewayRequest g;
  g.http = req;
  const std::string* ek = req.Find("Encryptkey");
  utils::OpenInput in;
  in.body = req.body;
  in.jsonBody = false;  // a request's body is the bare ciphertext
  in.encryptKey = ek ? *ek : "";
  in.keyStore = keys_.gatewayPfx;
  in.password = keys_.password;
  in.certificate = keys_.merchantCert;
  in.hmacOf = [](const utils::ParsedText& p) { return JsonMember(p.text, "hmac").value_or(""); };
  utils::Opened o = utils::Open(in);
  g.aesKey = o.unwrap.value;
  g.record = o.Text();
  if (o.noData) {
    g.open_error = "unwrap: no key in the Encryptkey header";
  } else if (o.unwrap.error) {
    g.open_error = "unwrap: " + o.unwrap.error.Message();
  } else if (o.decrypt.error) {
    g.open_error = "decrypt: " + o.decrypt.error.Message();
  }
  g.hmac = o.rhmac;
  if (o.check == utils::Check::kGood) {
    g.hmac_ok = true;
  } else if (o.check == utils::Check::kBad) {
    g.verify_error = o.verify.error.Message();
  } else {
    g.verify_error = "no hmac";
  }

  Responder responder;
  {
    // The responder is copied under the lock and called outside it, because mu_ is not recursive:
    // a responder that calls Seen or Answer would otherwise block itself.
    std::lock_guard<std::mutex> lock(mu_);
    responder = responder_;
  }
  GatewayReply script = responder(g);

  Reply out;
  out.status = script.status;
  if (script.kind == GatewayReply::Kind::kRaw) {
    out.fault = Reply::Fault::kRaw;
    out.raw = script.raw;
  } else {
    utils::SealInput seal;
    // The lambda holds seal by reference and runs only inside utils::Seal, so it sees the value of
    // sign that is set just below.
    seal.encode = [&](const std::string& hmac) {
      return seal.sign ? WithHmac(script.answer, hmac) : script.answer;
    };
    seal.sign = script.kind != GatewayReply::Kind::kUnsigned;
    if (script.kind == GatewayReply::Kind::kBadSignature) seal.spoil = "tampered#";
    seal.keyStore = keys_.gatewayPfx;
    seal.password = keys_.password;
    seal.certificate = keys_.merchantCert;
    seal.aesKey = utils::GetRandomString(16);
    utils::Sealed e = utils::Seal(seal);
    for (const utils::Step* step : e.Steps()) {
      if (step->error)
        throw std::runtime_error("fake gateway: " + std::string(utils::StepName(step->id)) + ": " +
                                 step->error.Message());
    }
    out.headers.emplace_back("Content-Type", "application/json;charset=UTF-8");
    // An empty key sends the header without a value, while kNoKey leaves the header out
    // altogether.
    if (script.kind == GatewayReply::Kind::kEmptyKey) {
      out.headers.emplace_back(script.key_header, "");
    } else if (script.kind != GatewayReply::Kind::kNoKey) {
      out.headers.emplace_back(script.key_header, e.EncryptKey());
    }
    if (script.kind == GatewayReply::Kind::kNotJson) {
      out.body = script.raw;
    } else {
      out.body = utils::DataBody(e.Data());
      g.answer = e.orderjson;
    }
  }
  // Recorded before the reply goes out, so a client that has its answer will find its request in
  // Seen. If the responder or the sealing throws, nothing is recorded.
  std::lock_guard<std::mutex> lock(mu_);
  seen_.push_back(std::move(g));
  return out;
}

// ---- The bench ----

std::string HttpRequest(std::string_view method, std::string_view target, std::string_view body,
                        std::string_view contentType,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!contentType.empty()) out += "Content-Type: " + std::string(contentType) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // A POST, PUT or PATCH without a body still states "Content-Length: 0"; a GET without one sends
  // no such header.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

// The bench is built on the first call and kept for the whole process, so the routes argument of
// later calls has no effect.
ConsoleBench& ConsoleBench::Get(web::Handler (*routes)()) {
  static ConsoleBench bench(routes);
  return bench;
}

ConsoleBench::ConsoleBench(web::Handler (*routes)()) : routes_(routes), keys_(SharedKeys()) {
  // These paths are relative to the bench's directory, which ConsoleScope makes the working
  // directory.
  dir_.Write("src/velmora_onlinequickpay/package/client.pfx", MustRead(keys_.merchantPfx));
  dir_.Write("src/velmora_onlinequickpay/package/velmora.cer", MustRead(keys_.gateway.certDer));
  std::filesystem::create_directories(dir_.Join("tls"));
  std::filesystem::create_directories(dir_.Join("rogue"));
  tls_ = MakeTls(dir_.Join("tls"));
  // The second identity's key store has the same password, so it opens like the real one but signs
  // with a key that does not match the gateway's certificate.
  Identity rogue = MakeIdentity(dir_.Join("rogue"), "rogue", KeyKind::Rsa2048, "another gateway");
  roguePfx_ = MakeKeyStore(dir_.Join("rogue/rogue.pfx"), rogue, keys_.password);
  gateway_ = std::make_unique<FakeGateway>(FakeGateway::Keys{
      keys_.gatewayPfx, keys_.password, keys_.merchant.certDer, tls_.serverPem, tls_.serverKeyPem});
  // The table must exist before the server starts, since Serve uses it without a check.
  Rebuild();
  console_ = std::make_unique<LoopbackServer>(
      [this](web::ResponseWriter& w, const web::Request& r) { Serve(w, r); });
}

void ConsoleBench::Rebuild() {
  // The table is built before the lock is taken, so requests keep running on the old one and wait
  // only for the swap.
  auto next = std::make_shared<const web::Handler>(routes_());
  std::lock_guard<std::mutex> lock(routes_mu_);
  current_ = std::move(next);
}

std::shared_ptr<const web::Handler> ConsoleBench::Current() const {
  std::lock_guard<std::mutex> lock(routes_mu_);
  return current_;
}

// The table in use when the request came stays alive until its handler returns.
void ConsoleBench::Serve(web::ResponseWriter& w, const web::Request& r) const {
  std::shared_ptr<const web::Handler> routes = Current();
  (*routes)(w, r);
}

RawResponse ConsoleBench::Send(std::string_view request, bool head) const {
  return RoundTrip(ConsolePort(), request, head);
}

Envelope ConsoleBench::GatewayMessage(std::string_view json) const {
  return Seal(SignJson(json, keys_.gatewayPfx, keys_.password), keys_.merchant.certDer);
}

// Environment and working directory belong to the whole process, so two scopes must not overlap.
// The old values are saved before anything is changed.
ConsoleScope::ConsoleScope(ConsoleBench& bench) : bench_(bench) {
  cwd_ = std::filesystem::current_path().string();
  for (const char* name : {"QUICKPAY_API_BASE", "QUICKPAY_PFX_PASSWORD", "SSL_CERT_FILE"}) {
    const char* v = std::getenv(name);
    // nullopt marks a variable that was not set, which the destructor must unset and not restore
    // as empty.
    saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  std::filesystem::current_path(bench.Dir());
  setenv("QUICKPAY_API_BASE", bench.Gateway().Origin().c_str(), 1);
  setenv("QUICKPAY_PFX_PASSWORD", bench.Keys().password.c_str(), 1);
  setenv("SSL_CERT_FILE", bench.CaFile().c_str(), 1);
  bench.Rebuild();
  // The bench is shared, so records and scripts left by an earlier test are cleared here.
  bench.Gateway().Forget();
  bench.Gateway().Answer(GatewayReply::Signed(R"({"status":"SUCCESS"})"));
}

ConsoleScope::~ConsoleScope() {
  for (const auto& s : saved_) {
    if (s.value) {
      setenv(s.name, s.value->c_str(), 1);
    } else {
      unsetenv(s.name);
    }
  }
  std::error_code ec;
  // The overload with an error code does not throw on a failed change of directory, which in a
  // destructor would end the process.
  std::filesystem::current_path(cwd_, ec);
}

// Needs no saving of its own: the constructor kept the original value, and the destructor puts
// that back.
void ConsoleScope::SetPassword(const std::string& password) {
  setenv("QUICKPAY_PFX_PASSWORD", password.c_str(), 1);
  bench_.Rebuild();
}

}  // namespace testsupport
