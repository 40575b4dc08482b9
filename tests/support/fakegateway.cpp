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
#include "utils/json.hpp"

namespace testsupport {
namespace {

namespace json = utils::json;

// Member nulls become empty texts: both give nothing in the sorted text, but
// only the null makes the toolkit print a line.
void WriteQuiet(std::string& out, const json::Value& v, bool member) {
  switch (v.kind) {
    case json::Kind::Null:
      out += member ? "\"\"" : "null";
      break;
    case json::Kind::Bool:
      out += v.boolean ? "true" : "false";
      break;
    case json::Kind::Number:
      out += json::FormatNumber(v.number);
      break;
    case json::Kind::String:
      json::AppendString(out, v.text);
      break;
    case json::Kind::Array: {
      out.push_back('[');
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out.push_back(',');
        WriteQuiet(out, v.items[i], false);
      }
      out.push_back(']');
      break;
    }
    case json::Kind::Object: {
      out.push_back('{');
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        if (i) out.push_back(',');
        json::AppendString(out, v.members[i].first);
        out.push_back(':');
        WriteQuiet(out, v.members[i].second, true);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string ReadFile(const std::string& path) {
  auto [data, err] = base::ReadWholeFile(path, 16 << 20);
  if (err) throw std::runtime_error("fake gateway: cannot read " + path);
  return data;
}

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

std::string SignText(std::string_view text, const std::string& pfx, const std::string& password) {
  auto [hmac, err] = utils::Sign(utils::Sha1(text), pfx, password);
  if (err) throw std::runtime_error("fake gateway: sign: " + err.Message());
  return hmac;
}

// TLS over an accepted socket; the recorder owns and closes the socket.
class TlsStream : public Recorder::Stream {
 public:
  explicit TlsStream(SSL* ssl) : ssl_(ssl) {}
  ~TlsStream() override {
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ERR_clear_error();
  }
  long Read(char* buf, std::size_t len) override {
    std::size_t got = 0;
    int rc = SSL_read_ex(ssl_, buf, len, &got);
    if (rc == 1) return static_cast<long>(got);
    int e = SSL_get_error(ssl_, rc);
    ERR_clear_error();
    return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }
  bool Write(std::string_view data) override {
    while (!data.empty()) {
      std::size_t put = 0;
      if (SSL_write_ex(ssl_, data.data(), data.size(), &put) != 1) {
        ERR_clear_error();
        return false;
      }
      data.remove_prefix(put);
    }
    return true;
  }

 private:
  SSL* ssl_;
};

}  // namespace

std::string SigningText(std::string_view text) {
  json::Value root;
  std::string quiet;
  if (!json::Parse(text, root)) {
    WriteQuiet(quiet, root, false);
    text = quiet;
  }
  auto [sorted, err] = utils::GetDelJson(text, "hmac");
  if (err) throw std::runtime_error("fake gateway: sorted text: " + err.Message());
  return sorted;
}

std::string SignJson(std::string_view json, const std::string& pfx, const std::string& password) {
  return WithHmac(json, SignText(SigningText(json), pfx, password));
}

std::string MisSignJson(std::string_view json, const std::string& pfx,
                        const std::string& password) {
  return WithHmac(json, SignText(SigningText(json) + "tampered#", pfx, password));
}

Envelope Seal(std::string_view text, const std::string& certDer) {
  Envelope e;
  e.text = std::string(text);
  e.aesKey = utils::GetRandomString(16);
  auto [wrapped, werr] = utils::PublicEncrypt(e.aesKey, certDer);
  if (werr) throw std::runtime_error("fake gateway: wrap: " + werr.Message());
  auto [data, aerr] = utils::AesECBEncrypt(text, e.aesKey);
  if (aerr) throw std::runtime_error("fake gateway: encrypt: " + aerr.Message());
  e.encryptKey = wrapped;
  e.body = "{\"data\":\"" + data + "\"}";
  return e;
}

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

GatewayReply GatewayReply::Unsigned(std::string answer) {
  GatewayReply r = Signed(std::move(answer));
  r.kind = Kind::kUnsigned;
  return r;
}

GatewayReply GatewayReply::BadSignature(std::string answer) {
  GatewayReply r = Signed(std::move(answer));
  r.kind = Kind::kBadSignature;
  return r;
}

GatewayReply GatewayReply::EmptyKey(std::string answer) {
  GatewayReply r = Signed(std::move(answer));
  r.kind = Kind::kEmptyKey;
  return r;
}

GatewayReply GatewayReply::NoKey(std::string answer) {
  GatewayReply r = Signed(std::move(answer));
  r.kind = Kind::kNoKey;
  return r;
}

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
    ERR_clear_error();
    if (ctx_) SSL_CTX_free(ctx_);
    throw std::runtime_error("fake gateway: TLS setup failed");
  }
  Answer(GatewayReply::Signed(R"({"status":"SUCCESS"})"));
  SetScript([this](const RecordedRequest& req, std::size_t) { return Respond(req); });
  if (!Start()) {
    SSL_CTX_free(ctx_);
    throw std::runtime_error("fake gateway: cannot listen");
  }
}

FakeGateway::~FakeGateway() {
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

std::unique_ptr<Recorder::Stream> FakeGateway::Wrap(int fd) {
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
    if (ssl) SSL_free(ssl);
    ERR_clear_error();
    return nullptr;
  }
  return std::make_unique<TlsStream>(ssl);
}

Reply FakeGateway::Respond(const RecordedRequest& req) {
  GatewayRequest g;
  g.http = req;
  const std::string* ek = req.Find("Encryptkey");
  auto [aesKey, kerr] = utils::PrivateDecrypt(ek ? *ek : "", keys_.gatewayPfx, keys_.password);
  if (kerr) {
    g.open_error = "unwrap: " + kerr.Message();
  } else {
    g.aesKey = aesKey;
    auto [record, derr] = utils::AesECBDecrypt(req.body, aesKey);
    if (derr) g.open_error = "decrypt: " + derr.Message();
    g.record = record;
  }
  g.hmac = JsonMember(g.record, "hmac").value_or("");
  if (g.hmac.empty()) {
    g.verify_error = "no hmac";
  } else if (base::Error verr = utils::VerifySign(utils::Sha1(SigningText(g.record)),
                                                  keys_.merchantCert, g.hmac)) {
    g.verify_error = verr.Message();
  } else {
    g.hmac_ok = true;
  }

  Responder responder;
  {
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
    std::string text;
    switch (script.kind) {
      case GatewayReply::Kind::kUnsigned:
        text = script.answer;
        break;
      case GatewayReply::Kind::kBadSignature:
        text = MisSignJson(script.answer, keys_.gatewayPfx, keys_.password);
        break;
      default:
        text = SignJson(script.answer, keys_.gatewayPfx, keys_.password);
        break;
    }
    Envelope e = Seal(text, keys_.merchantCert);
    out.headers.emplace_back("Content-Type", "application/json;charset=UTF-8");
    if (script.kind == GatewayReply::Kind::kEmptyKey) {
      out.headers.emplace_back(script.key_header, "");
    } else if (script.kind != GatewayReply::Kind::kNoKey) {
      out.headers.emplace_back(script.key_header, e.encryptKey);
    }
    if (script.kind == GatewayReply::Kind::kNotJson) {
      out.body = script.raw;
    } else {
      out.body = e.body;
      g.answer = text;
    }
  }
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
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

ConsoleBench& ConsoleBench::Get(web::Handler (*routes)()) {
  static ConsoleBench bench(routes());
  return bench;
}

ConsoleBench::ConsoleBench(web::Handler routes) : keys_(SharedKeys()) {
  dir_.Write("src/velmora_onlinequickpay/package/client.pfx", ReadFile(keys_.merchantPfx));
  dir_.Write("src/velmora_onlinequickpay/package/velmora.cer", ReadFile(keys_.gateway.certDer));
  std::filesystem::create_directories(dir_.Join("tls"));
  std::filesystem::create_directories(dir_.Join("rogue"));
  tls_ = MakeTls(dir_.Join("tls"));
  Identity rogue = MakeIdentity(dir_.Join("rogue"), "rogue", KeyKind::Rsa2048, "another gateway");
  roguePfx_ = MakeKeyStore(dir_.Join("rogue/rogue.pfx"), rogue, keys_.password);
  gateway_ = std::make_unique<FakeGateway>(FakeGateway::Keys{
      keys_.gatewayPfx, keys_.password, keys_.merchant.certDer, tls_.serverPem, tls_.serverKeyPem});
  console_ = std::make_unique<LoopbackServer>(std::move(routes));
}

RawResponse ConsoleBench::Send(std::string_view request, bool head) const {
  return RoundTrip(ConsolePort(), request, head);
}

Envelope ConsoleBench::GatewayMessage(std::string_view json) const {
  return Seal(SignJson(json, keys_.gatewayPfx, keys_.password), keys_.merchant.certDer);
}

ConsoleScope::ConsoleScope(ConsoleBench& bench) {
  cwd_ = std::filesystem::current_path().string();
  for (const char* name : {"QUICKPAY_API_BASE", "QUICKPAY_PFX_PASSWORD", "SSL_CERT_FILE"}) {
    const char* v = std::getenv(name);
    saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  std::filesystem::current_path(bench.Dir());
  setenv("QUICKPAY_API_BASE", bench.Gateway().Origin().c_str(), 1);
  setenv("QUICKPAY_PFX_PASSWORD", bench.Keys().password.c_str(), 1);
  setenv("SSL_CERT_FILE", bench.CaFile().c_str(), 1);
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
  std::filesystem::current_path(cwd_, ec);
}

void ConsoleScope::SetPassword(const std::string& password) {
  setenv("QUICKPAY_PFX_PASSWORD", password.c_str(), 1);
}

}  // namespace testsupport
