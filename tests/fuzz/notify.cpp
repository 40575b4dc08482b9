// The payment and refund notifications end to end, called as the route table
// calls them, with a throwaway merchant key store and gateway certificate
// laid out at start in a temporary working directory.
//
// Input: a flags byte, then line-feed separated pieces.
//   bit 0     refund route (else payment)
//   bits 1-2  Content-Type: none, application/json, the URL-encoded form
//             type, or a piece of the input
//   bit 3     GET instead of POST
//   bits 4-5  what the rest is:
//             0  the "Encryptkey" header value, then the body
//             1  a notification text, sealed here the way the gateway seals
//                one; "@H0@".."@H7@" in it stand for the gateway's genuine
//                signatures of the known notifications (what anyone who saw
//                them could paste in)
//             2  the body, under a genuine "Encryptkey" header
//             3  the body, with no "Encryptkey" header
//   bits 6-7  which genuine AES key and header modes 1 and 2 use
//
// Sealing a text needs only the merchant's public certificate, so anyone can
// do it; what must never happen is a "SUCCESS" answer for a notification
// whose signed text is not that of a genuine "SUCCESS" notification. Any
// such answer aborts. With QP_FUZZ_NOTIFY_STRICT=1 the rule is narrower: a
// "SUCCESS" answer is allowed only for an input identical to a genuine one.
//
// With QP_FUZZ_NOTIFY_SEEDS=<dir>, the genuine envelopes of this run (made
// with this run's keys) are written into dir at start, for libFuzzer to read
// as part of its corpus.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gomod/App.hpp"
#include "reference_sorted.hpp"
#include "support/keys.hpp"
#include "utils/JsonUtils.hpp"
#include "utils/RSAEncryptCert.hpp"
#include "utils/crypto.hpp"
#include "utils/envelope.hpp"
#include "utils/json.hpp"
#include "web/console.hpp"
#include "web/http.hpp"
#include "web/settings.hpp"

namespace {

namespace fs = std::filesystem;
using utils::json::Kind;
using utils::json::Value;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "notify invariant broken: %s [%.*s]\n", what,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The text that the hmac of a notification covers, or nothing when the text
// is not an object.
bool SignedText(std::string_view text, std::string& out) {
  Value root;
  if (utils::json::Parse(text, root) || root.kind != Kind::Object) return false;
  out.clear();
  fuzzref::SortedObject(root, "hmac", out);
  return true;
}

// ---- what the gateway sent ----

struct Genuine {
  std::string text;      // the decrypted notification, hmac included when signed
  std::string hmac;      // "" when unsigned
  bool success = false;  // signed and reporting "SUCCESS"
};

struct Envelope {
  std::string aeskey;
  std::string header;  // the AES key wrapped for the merchant
};

struct State {
  std::string dir;
  std::shared_ptr<const web::ServeMux> routes;  // the console's, its key files under dir
  std::vector<Genuine> genuine;
  std::vector<Envelope> envelopes;
  std::vector<std::string> success_signed;  // signing texts of genuine successes
  std::vector<std::string> seeds;           // genuine inputs in raw form (modes 0 and 2)
  std::vector<bool> seed_success;
  bool strict = false;
  bool trace = false;  // QP_FUZZ_NOTIFY_TRACE=1: each reply on standard error
  std::FILE* console = nullptr;
  std::vector<char> console_buf;
};

State* g_state = nullptr;

void RemoveDir() {
  std::error_code ec;
  if (g_state && !g_state->dir.empty()) fs::remove_all(g_state->dir, ec);
}

std::string Seal(const std::string& text, const Envelope& env) {
  auto [data, err] = utils::AesECBEncrypt(text, env.aeskey);
  if (err) Fail("sealing", err.Message());
  return utils::DataBody(data);
}

void Init() {
  auto* st = new State;
  g_state = st;
  st->strict = std::getenv("QP_FUZZ_NOTIFY_STRICT") &&
               std::string(std::getenv("QP_FUZZ_NOTIFY_STRICT")) == "1";
  st->trace = std::getenv("QP_FUZZ_NOTIFY_TRACE") != nullptr;
  std::string tmpl = (fs::temp_directory_path() / "qp-fuzz-notify-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) Fail("mkdtemp");
  st->dir = tmpl;
  std::atexit(RemoveDir);

  // The console's key files where the handlers look for them.
  fs::create_directories(st->dir + "/keys");
  testsupport::KeySet keys = testsupport::MakeKeys(st->dir + "/keys");
  const std::string pkg = st->dir + "/work/src/velmora_onlinequickpay/package";
  fs::create_directories(pkg);
  fs::copy_file(keys.merchantPfx, pkg + "/client.pfx");
  fs::copy_file(keys.gateway.certDer, pkg + "/velmora.cer");
  // The settings handed over as the console's start would read them; the
  // handlers find the key files under that working directory, while
  // libFuzzer's own paths stay relative to where it was started.
  gomod::ExchangeOptions options;
  auto settings = std::make_shared<web::Settings>();
  settings->pfx_password = keys.password;
  settings->workdir = st->dir + "/work";
  options.settings = std::move(settings);
  st->routes = gomod::NewConsoleRoutes(std::move(options));

  // Console lines go to a buffer: the "ret:" line shows what was accepted.
  st->console_buf.resize(1 << 22);
  st->console = ::fmemopen(st->console_buf.data(), st->console_buf.size(), "w+");
  if (st->console == nullptr) Fail("fmemopen");
  web::SetConsoleOutput(st->console);

  // Known notifications, signed by the gateway as it signs: over the signing
  // text of the record without its hmac.
  struct Known {
    const char* body;  // JSON members without the braces and the hmac
    bool sign;
    bool success;
  };
  static const Known kKnown[] = {
      {R"("merchantId":"M100","requestId":"R1","paymentOrderId":"P1","cardType":"DEBIT","status":"SUCCESS")",
       true, true},
      {R"("merchantId":"M100","requestId":"R2","paymentOrderId":"P2","status":"FAILED","errorMsg":"no funds")",
       true, false},
      {R"("merchantId":"M100","requestId":"R3","paymentOrderId":"P3","status":"INIT")", true,
       false},
      {R"("merchantId":"M100","requestId":"R4","paymentOrderId":"P4","status":"success")", true,
       false},
      {R"("merchantId":"M100","requestId":"RF1","serialNumber":"S1","amount":"1.00","currency":"CNY","completeDateTime":"2026-01-01 00:00:00","status":"SUCCESS")",
       true, true},
      {R"("merchantId":"M100","requestId":"RF2","serialNumber":"S2","amount":"2.00","currency":"CNY","status":"FAILED")",
       true, false},
      {R"("merchantId":"M100","requestId":"R5","status":"SUCCESS")", false, false},
      {R"("merchantId":"M100","remark":"备注 <&> \u0041","amount":12.50,"paid":true,"list":["x","",{"k":"v"}],"payer":{"name":"Ann"},"note":null,"status":"SUCCESS")",
       true, true},
  };
  for (const Known& k : kKnown) {
    Genuine g;
    const std::string unsigned_text = std::string("{") + k.body + "}";
    if (k.sign) {
      auto [sortdata, serr] = utils::GetMapSortJson(unsigned_text);
      auto [hmac, err] = utils::Sign(utils::Sha1(sortdata), keys.gatewayPfx, keys.password);
      if (serr || err) Fail("signing a known notification", err.Message());
      g.hmac = hmac;
      g.text = std::string("{") + k.body + ",\"hmac\":\"" + hmac + "\"}";
    } else {
      g.text = unsigned_text;
    }
    g.success = k.sign && k.success;
    if (g.success) {
      std::string s;
      if (!SignedText(g.text, s)) Fail("known notification does not parse", g.text);
      st->success_signed.push_back(s);
    }
    st->genuine.push_back(std::move(g));
  }

  static const char* const kAesKeys[] = {"FuzzNotifyKey000", "FuzzNotifyKey001",
                                         "FuzzNotifyKey-24-bytes!!",
                                         "FuzzNotifyKey-for-AES-256-000000"};
  for (const char* k : kAesKeys) {
    auto [header, err] = utils::PublicEncrypt(k, keys.merchant.certDer);
    if (err) Fail("wrapping a key", err.Message());
    st->envelopes.push_back({k, header});
  }

  // Genuine inputs in raw form: every known notification to both routes.
  for (std::size_t i = 0; i < st->genuine.size(); ++i) {
    const Genuine& g = st->genuine[i];
    for (unsigned route = 0; route < 2; ++route) {
      const Envelope& env = st->envelopes[i % st->envelopes.size()];
      const unsigned idx = static_cast<unsigned>(i % st->envelopes.size());
      std::string raw(1, static_cast<char>(route | (1u << 1) | (0u << 4)));
      raw += env.header + "\n" + Seal(g.text, env);
      st->seeds.push_back(raw);
      st->seed_success.push_back(g.success);
      std::string viahdr(1, static_cast<char>(route | (1u << 1) | (2u << 4) | (idx << 6)));
      viahdr += Seal(g.text, env);
      st->seeds.push_back(viahdr);
      st->seed_success.push_back(g.success);
    }
  }
  // Named per process: parallel jobs each sign with keys of their own.
  if (const char* out = std::getenv("QP_FUZZ_NOTIFY_SEEDS")) {
    fs::create_directories(out);
    for (std::size_t i = 0; i < st->seeds.size(); ++i) {
      std::ofstream(
          std::string(out) + "/genuine-" + std::to_string(::getpid()) + "-" + std::to_string(i),
          std::ios::binary)
          << st->seeds[i];
    }
  }
}

std::string_view Cut(std::string_view& rest) {
  std::size_t nl = rest.find('\n');
  std::string_view piece = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return piece;
}

std::string Substitute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '@' && i + 3 < text.size() && text[i + 1] == 'H' && text[i + 2] >= '0' &&
        text[i + 2] <= '7' && text[i + 3] == '@') {
      out += g_state->genuine[static_cast<std::size_t>(text[i + 2] - '0')].hmac;
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string TakeConsole() {
  State& st = *g_state;
  std::fflush(st.console);
  const long n = std::ftell(st.console);
  std::string out(st.console_buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  std::rewind(st.console);
  return out;
}

// A "SUCCESS" answer: allowed only for what the gateway signed as a success.
void CheckSuccess(const std::string& input, const std::string& sealed_text,
                  const std::string& console) {
  State& st = *g_state;
  if (st.strict) {
    for (std::size_t i = 0; i < st.seeds.size(); ++i) {
      if (st.seed_success[i] && st.seeds[i] == input) return;
    }
    for (const Genuine& g : st.genuine) {
      if (g.success && g.text == sealed_text) return;
    }
    Fail("SUCCESS for an input that is not a genuine one", console);
  }
  static constexpr std::string_view kMark =
      "SUCCESS\n\xE5\xA4\x84\xE7\x90\x86\xE6\x88\x90\xE5\x8A\x9F!\nret: ";
  const std::size_t at = console.find(kMark);
  if (at == std::string::npos || console.back() != '\n')
    Fail("SUCCESS without its console lines", console);
  const std::string ret = console.substr(at + kMark.size(), console.size() - at - kMark.size() - 1);
  std::string signed_text;
  if (!SignedText(ret, signed_text)) Fail("SUCCESS for a text that is not an object", ret);
  for (const std::string& s : st.success_signed) {
    if (s == signed_text) return;
  }
  Fail("forged SUCCESS: the signed text is not that of a genuine success", ret);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  State& st = *g_state;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const unsigned flags = data[0];
  const bool refund = flags & 1;
  const unsigned ct = (flags >> 1) & 3;
  const unsigned mode = (flags >> 4) & 3;
  const Envelope& env = st.envelopes[(flags >> 6) & 3];
  std::string_view rest = std::string_view(input).substr(1);

  web::Request r;
  r.method = (flags & 8) ? "GET" : "POST";
  r.target = refund ? "/refundNotify" : "/notify";
  r.path = r.raw_path = r.target;
  std::string sealed_text;
  if (mode == 0) {
    if (rest.find('\n') != std::string_view::npos) r.headers.Add("Encryptkey", Cut(rest));
  } else if (mode == 1 || mode == 2) {
    r.headers.Add("Encryptkey", env.header);
  }
  if (ct == 1) r.headers.Add("Content-Type", "application/json");
  if (ct == 2) r.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  if (ct == 3) r.headers.Add("Content-Type", Cut(rest));
  if (mode == 1) {
    sealed_text = Substitute(rest);
    r.body = Seal(sealed_text, env);
  } else {
    r.body = std::string(rest);
  }

  TakeConsole();  // start from an empty buffer
  web::ResponseWriter w;
  st.routes->ServeHTTP(w, r);
  const std::string console = TakeConsole();

  const std::string& reply = w.Body();
  if (st.trace) std::fprintf(stderr, "notify reply: [%s]\n", reply.c_str());
  if (w.Status() != 200) Fail("a notification answered with another status than 200");
  if (reply == "SUCCESS") {
    CheckSuccess(input, sealed_text, console);
  } else if (!reply.empty()) {
    static constexpr std::string_view kRefundUnsigned =
        "\xE9\x80\x80\xE6\xAC\xBE\xE5\xBC\x82\xE5\xB8\xB8\n";
    if (!refund || reply.compare(0, kRefundUnsigned.size(), kRefundUnsigned) != 0) {
      Fail("unexpected reply", reply);
    }
  }
  return 0;
}
