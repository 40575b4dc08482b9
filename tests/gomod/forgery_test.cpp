// Forged notifications. Each test starts from one genuine payment or refund
// notification, signed with the gateway's key store and sealed for the
// merchant as the gateway does it, which the console acknowledges with
// "SUCCESS". It then changes the envelope in every way an attacker on the
// wire could. None of the changes may be acknowledged unless the text that
// the console decrypted and acted on is still the genuine message. The
// route table is called directly, without sockets, to keep the many variants
// fast.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/console_capture.hpp"
#include "support/console_routes.hpp"
#include "support/fakegateway.hpp"
#include "utils/RSAEncryptCert.hpp"
#include "web/http.hpp"

namespace {

using testsupport::ConsoleBench;
using testsupport::ConsoleCapture;
using testsupport::ConsoleScope;
using testsupport::Envelope;

ConsoleBench& Bench() { return ConsoleBench::Get(testsupport::DefaultConsoleRoutes); }

// ---- Base64, written out here so that the judge does not trust the codec under test ----

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int AlphabetIndex(char c) {
  for (int i = 0; i < 64; ++i) {
    if (kAlphabet[i] == c) return i;
  }
  return -1;
}

std::string Encode64(const std::string& bytes) {
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 |
                      static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                      static_cast<std::uint8_t>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[v >> s & 63]);
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(rest == 2 ? kAlphabet[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Padded standard Base64; bits beyond the last byte are ignored, as a
// lenient decoder does. nullopt for anything else.
std::optional<std::string> Decode64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    std::uint32_t v = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      int d = AlphabetIndex(c);
      if (d < 0) {
        if (c != '=' || !last || j < 2) return std::nullopt;
        ++pad;
        d = 0;
      } else if (pad > 0) {
        return std::nullopt;
      }
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>(v >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
  }
  return out;
}

// Another character of the alphabet for the one at position i (and one for "=").
char OtherChar(char c, std::size_t i) {
  int at = AlphabetIndex(c);
  if (at < 0) return kAlphabet[(i * 7) % 64];
  return kAlphabet[(at + 1 + static_cast<int>(i % 63)) % 64];
}

// text with the first from replaced by to (from must be there).
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " in " << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// ---- The genuine messages and their delivery ----

struct Route {
  const char* path;
  bool refund;
  const char* record;  // the notification record, before the gateway signs it
};

const Route kRoutes[] = {
    {"/notify", false,
     R"({"merchantId":"M100","requestId":"RQ1","paymentOrderId":"PO1","orderAmount":"250","status":"SUCCESS"})"},
    {"/refundNotify", true,
     R"({"merchantId":"M100","requestId":"RF1","orderId":"RQ1","amount":"1.00","status":"SUCCESS"})"},
};

void PrintTo(const Route& r, std::ostream* os) { *os << r.path; }

// The wire parts of one notification.
struct Wire {
  std::string encryptKey;
  std::string body;
};

std::string Body(const std::string& data) { return "{\"data\":\"" + data + "\"}"; }

// The genuine envelope of each route, made once.
const Envelope& Genuine(const Route& route) {
  static const Envelope pay = Bench().GatewayMessage(kRoutes[0].record);
  static const Envelope refund = Bench().GatewayMessage(kRoutes[1].record);
  return route.refund ? refund : pay;
}

// The Base64 "data" member of a sealed body.
std::string DataOf(const Envelope& e) {
  return testsupport::JsonMember(e.body, "data").value_or("");
}

struct Outcome {
  std::string reply;
  std::vector<std::string> console;
  std::string text;  // the console output as written
};

Outcome Deliver(const Route& route, const Wire& wire, ConsoleCapture& cap) {
  web::Request r;
  r.method = "POST";
  r.target = r.path = r.raw_path = route.path;
  r.host = "127.0.0.1:8082";
  r.remote_addr = "127.0.0.1:40000";
  r.headers.Add("Content-Type", "application/json;charset=UTF-8");
  r.headers.Add("Encryptkey", wire.encryptKey);
  r.body = wire.body;
  web::ResponseWriter w;
  cap.Clear();
  Bench().Serve(w, r);
  return {w.Body(), cap.Lines(), cap.Text()};
}

// The text after "tag " of the first console line that has it.
std::optional<std::string> LineAfter(const std::vector<std::string>& lines,
                                     const std::string& tag) {
  for (const auto& l : lines) {
    if (l.rfind(tag + " ", 0) == 0) return l.substr(tag.size() + 1);
  }
  return std::nullopt;
}

// A flat JSON object of text members without escapes, as (key, value)
// pairs in order; nullopt for any other text. The messages here are all of
// that kind, so anything else is simply not the genuine message.
std::optional<std::vector<std::pair<std::string, std::string>>> FlatMembers(
    const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  auto str = [&](std::string& v) {
    if (i >= text.size() || text[i] != '"') return false;
    std::size_t close = text.find('"', i + 1);
    if (close == std::string::npos) return false;
    v = text.substr(i + 1, close - i - 1);
    if (v.find('\\') != std::string::npos) return false;
    i = close + 1;
    return true;
  };
  if (text.empty() || text[0] != '{') return std::nullopt;
  ++i;
  while (i < text.size() && text[i] != '}') {
    std::string k, v;
    if (!str(k) || i >= text.size() || text[i++] != ':' || !str(v)) return std::nullopt;
    out.emplace_back(k, v);
    if (i < text.size() && text[i] == ',') ++i;
  }
  if (i + 1 != text.size()) return std::nullopt;
  return out;
}

// The genuine message again, as the console reads a message: member by
// member, the later of two equal names winning, the hmac by the signature
// bytes it decodes to. (Moving ciphertext blocks can repeat a member; what
// counts is that every member still says what the gateway signed.)
bool SameMessage(const std::string& text, const std::string& genuine) {
  if (text == genuine) return true;
  auto a = FlatMembers(text), b = FlatMembers(genuine);
  if (!a || !b) return false;
  auto last = [](const std::vector<std::pair<std::string, std::string>>& m) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : m) out[k] = v;
    return out;
  };
  std::map<std::string, std::string> x = last(*a), y = last(*b);
  if (x.size() != y.size()) return false;
  for (const auto& [k, v] : y) {
    auto it = x.find(k);
    if (it == x.end()) return false;
    if (it->second == v) continue;
    if (k != "hmac") return false;
    auto xs = Decode64(it->second), ys = Decode64(v);
    if (!xs || !ys || *xs != *ys) return false;
  }
  return true;
}

// "" when the outcome is one the console may give to a changed notification;
// else what is wrong with it.
std::string Judge(const Route& route, const std::string& genuine, const Outcome& o) {
  std::optional<std::string> ret = LineAfter(o.console, "ret:");
  if (o.reply == "SUCCESS") {
    if (!ret) return "acknowledged without a \"ret:\" line";
    if (!SameMessage(*ret, genuine))
      return "acknowledged a text that is not the genuine one: " + *ret;
    if (o.console != std::vector<std::string>{"SUCCESS", "处理成功!", "ret: " + *ret}) {
      return "acknowledged with other console lines";
    }
    return "";
  }
  // The genuine message, decrypted and verified, must be acknowledged.
  if (ret && SameMessage(*ret, genuine)) return "the genuine text was not acknowledged";
  if (o.reply.empty()) return "";
  if (route.refund && o.reply.rfind("退款异常\n", 0) == 0) {
    // The decrypted text, printed on the console, comes back unchanged.
    std::string shown = "response: " + o.reply.substr(std::string("退款异常\n").size()) + "\n";
    if (o.text.find(shown) == std::string::npos)
      return "the refund reply is not the decrypted text";
    return "";
  }
  return "unexpected reply";
}

// The outcomes of many variants on one route.
struct Sweep {
  std::size_t runs = 0;
  std::size_t acknowledged = 0;  // variants that the console still took for the genuine message
  std::vector<std::string> problems;
};

// Delivers one variant and judges what came back (console output is held
// back meanwhile, so problems are kept for the report).
void Try(const Route& route, const std::string& what, const Wire& wire, ConsoleCapture& cap,
         Sweep& s) {
  Outcome o = Deliver(route, wire, cap);
  ++s.runs;
  if (o.reply == "SUCCESS") ++s.acknowledged;
  std::string problem = Judge(route, Genuine(route).text, o);
  if (!problem.empty()) {
    std::string lines;
    for (const auto& l : o.console) lines += "\n    [" + l.substr(0, 300) + "]";
    s.problems.push_back(what + ": " + problem + "\n  reply [" + o.reply.substr(0, 200) + "]" +
                         lines);
  }
}

std::string Report(const Sweep& s) {
  std::string out =
      std::to_string(s.problems.size()) + " of " + std::to_string(s.runs) + " variants wrong";
  for (std::size_t i = 0; i < s.problems.size() && i < 8; ++i) out += "\n" + s.problems[i];
  return out;
}

// Every position of a field of n characters, unless that is more than cap:
// then the first and last 32 and an even spread between them.
std::vector<std::size_t> Positions(std::size_t n, std::size_t cap) {
  std::vector<std::size_t> out;
  if (n <= cap || cap <= 64) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(i);
    return out;
  }
  for (std::size_t i = 0; i < 32; ++i) out.push_back(i);
  std::size_t middle = cap - 64;
  for (std::size_t k = 0; k < middle; ++k) out.push_back(32 + k * (n - 64) / middle);
  for (std::size_t i = n - 32; i < n; ++i) out.push_back(i);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Each call opens the key store (a PKCS#12 decode) and runs one RSA
// decryption: about 4 ms in a debug build and 10 ms under the sanitizers,
// where every position of the four fields on both routes took 37 s. A field
// longer than this is therefore sampled: its first and last 32 characters
// (the Base64 padding and the last cipher block among them) and an even
// spread between them, which keeps all the sweeps near 15 s with the
// sanitizers on.
constexpr std::size_t kPositionsPerField = 192;

class Forgery : public ::testing::TestWithParam<Route> {
 protected:
  Forgery() : scope_(Bench()) {}

  void SetUp() override {
    // The starting point: the genuine notification is acknowledged.
    const Envelope& e = Genuine(GetParam());
    ConsoleCapture cap;
    Outcome o = Deliver(GetParam(), {e.encryptKey, e.body}, cap);
    cap.Finish();
    ASSERT_EQ(o.reply, "SUCCESS");
    ASSERT_EQ(o.console, (std::vector<std::string>{"SUCCESS", "处理成功!", "ret: " + e.text}));
  }

  // text sealed under the genuine key, behind the genuine key header.
  Wire Resealed(const std::string& text) const {
    const Envelope& e = Genuine(GetParam());
    auto [data, err] = utils::AesECBEncrypt(text, e.aesKey);
    EXPECT_FALSE(err) << err.Message();
    return {e.encryptKey, Body(data)};
  }

  ConsoleScope scope_;
};

// Every character of "data" replaced by another Base64 character. A change
// in the bits that the last character carries beyond the data decodes to the
// same ciphertext and may be acknowledged; the judge tells by the text.
TEST_P(Forgery, DataCharacters) {
  const Route& route = GetParam();
  const Envelope& e = Genuine(route);
  const std::string data = DataOf(e);
  ASSERT_FALSE(data.empty());
  Sweep s;
  ConsoleCapture cap;
  for (std::size_t i : Positions(data.size(), kPositionsPerField)) {
    std::string d = data;
    d[i] = OtherChar(d[i], i);
    Try(route, "data[" + std::to_string(i) + "]=" + d[i], {e.encryptKey, Body(d)}, cap, s);
  }
  cap.Finish();
  EXPECT_TRUE(s.problems.empty()) << Report(s);
}

// One bit of the ciphertext flipped, re-encoded: every byte in turn.
TEST_P(Forgery, CiphertextBits) {
  const Route& route = GetParam();
  const Envelope& e = Genuine(route);
  std::optional<std::string> cipher = Decode64(DataOf(e));
  ASSERT_TRUE(cipher && !cipher->empty() && cipher->size() % 16 == 0);
  Sweep s;
  ConsoleCapture cap;
  for (std::size_t i : Positions(cipher->size(), kPositionsPerField)) {
    std::string c = *cipher;
    c[i] = static_cast<char>(c[i] ^ (1 << (i % 8)));
    Try(route, "cipher byte " + std::to_string(i), {e.encryptKey, Body(Encode64(c))}, cap, s);
  }
  cap.Finish();
  EXPECT_TRUE(s.problems.empty()) << Report(s);
  EXPECT_EQ(s.acknowledged, 0u);
}

// The electronic codebook lets blocks be moved without the key: swapped,
// dropped, repeated. The signature is all that stands in the way.
TEST_P(Forgery, CiphertextBlocks) {
  const Route& route = GetParam();
  const Envelope& e = Genuine(route);
  std::optional<std::string> cipher = Decode64(DataOf(e));
  ASSERT_TRUE(cipher && cipher->size() % 16 == 0);
  const std::size_t blocks = cipher->size() / 16;
  auto block = [&](std::size_t i) { return cipher->substr(i * 16, 16); };
  Sweep s;
  ConsoleCapture cap;
  for (std::size_t i = 0; i < blocks; ++i) {
    std::string dropped = cipher->substr(0, i * 16) + cipher->substr((i + 1) * 16);
    std::string repeated =
        cipher->substr(0, (i + 1) * 16) + block(i) + cipher->substr((i + 1) * 16);
    Try(route, "block " + std::to_string(i) + " dropped", {e.encryptKey, Body(Encode64(dropped))},
        cap, s);
    Try(route, "block " + std::to_string(i) + " repeated", {e.encryptKey, Body(Encode64(repeated))},
        cap, s);
    if (i + 1 < blocks) {
      std::string swapped = *cipher;
      swapped.replace(i * 16, 16, block(i + 1));
      swapped.replace((i + 1) * 16, 16, block(i));
      Try(route, "blocks " + std::to_string(i) + "," + std::to_string(i + 1) + " swapped",
          {e.encryptKey, Body(Encode64(swapped))}, cap, s);
    }
  }
  cap.Finish();
  EXPECT_TRUE(s.problems.empty()) << Report(s);
}

// Every character of the hmac inside the text replaced, the text sealed
// again as the gateway would.
TEST_P(Forgery, HmacCharacters) {
  const Route& route = GetParam();
  const std::string& text = Genuine(route).text;
  const std::string marker = "\"hmac\":\"";
  const std::size_t start = text.find(marker) + marker.size();
  const std::size_t end = text.find('"', start);
  ASSERT_NE(text.find(marker), std::string::npos);
  ASSERT_NE(end, std::string::npos);
  Sweep s;
  ConsoleCapture cap;
  for (std::size_t i : Positions(end - start, kPositionsPerField)) {
    std::string t = text;
    t[start + i] = OtherChar(t[start + i], i);
    Try(route, "hmac[" + std::to_string(i) + "]=" + t[start + i], Resealed(t), cap, s);
  }
  cap.Finish();
  EXPECT_TRUE(s.problems.empty()) << Report(s);
}

// Every character of the wrapped key in the "Encryptkey" header replaced.
TEST_P(Forgery, KeyHeaderCharacters) {
  const Route& route = GetParam();
  const Envelope& e = Genuine(route);
  Sweep s;
  ConsoleCapture cap;
  for (std::size_t i : Positions(e.encryptKey.size(), kPositionsPerField)) {
    std::string k = e.encryptKey;
    k[i] = OtherChar(k[i], i);
    Try(route, "key[" + std::to_string(i) + "]=" + k[i], {k, e.body}, cap, s);
  }
  cap.Finish();
  EXPECT_TRUE(s.problems.empty()) << Report(s);
}

// Whole envelopes made by someone who is not the gateway, or not for us.
TEST_P(Forgery, Envelopes) {
  const Route& route = GetParam();
  const Envelope& e = Genuine(route);
  const auto& k = Bench().Keys();
  static testsupport::TempDir dir;
  static const testsupport::Identity other =
      testsupport::MakeIdentity(dir.path(), "other-merchant");
  const std::string signedText = testsupport::SignJson(route.record, k.gatewayPfx, k.password);
  ASSERT_EQ(signedText, e.text);

  struct Case {
    const char* name;
    Wire wire;
  };
  const Envelope forOther = testsupport::Seal(e.text, other.certDer);
  const Envelope otherKey = testsupport::Seal(e.text, k.merchant.certDer);
  const Case cases[] = {
      // The genuine message, replayed encrypted for another merchant.
      {"sealedForAnotherMerchant", {forOther.encryptKey, forOther.body}},
      // Its key header with the genuine data, and the other way round.
      {"otherMerchantsKeyGenuineData", {forOther.encryptKey, e.body}},
      {"genuineKeyOtherMerchantsData", {e.encryptKey, forOther.body}},
      // A key wrapped for us, but not the one the data is under.
      {"anotherKeyForUs", {otherKey.encryptKey, e.body}},
      // Signed by a key that is not the gateway's: another gateway's, or the
      // merchant's own, which the console also holds.
      {"signedByAnotherGateway",
       Resealed(testsupport::SignJson(route.record, Bench().RogueGatewayPfx(), k.password))},
      {"signedByTheMerchant",
       Resealed(testsupport::SignJson(route.record, k.merchantPfx, k.password))},
  };
  Sweep s;
  ConsoleCapture cap;
  for (const auto& c : cases) Try(route, c.name, c.wire, cap, s);
  cap.Finish();
  EXPECT_TRUE(s.problems.empty()) << Report(s);
  EXPECT_EQ(s.acknowledged, 0u);
}

// Values moved between members under the genuine hmac. The signed text is
// the values in key order, so some moves keep it the same; none may turn a
// message into an acknowledged one with another status.
TEST_P(Forgery, ValuesMovedBetweenMembers) {
  const Route& route = GetParam();
  const std::string& text = Genuine(route).text;
  const std::string id = route.refund ? "RF1" : "RQ1";
  const std::string reqId = R"("requestId":")" + id + R"(")";
  const std::string success = R"("status":"SUCCESS")";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      // The status and the request number swap values: another signed text.
      {"statusSwappedWithRequestId", Replaced(Replaced(text, reqId, R"("requestId":"SUCCESS")"),
                                              success, R"("status":")" + id + R"(")")},
      // The status's value joins the request number's ("RQ1#SUCCESS#" either
      // way), or moves to a member that sorts right after it: the same
      // signed text, with an empty status.
      {"statusMergedIntoRequestId",
       Replaced(Replaced(text, reqId, R"("requestId":")" + id + R"(#SUCCESS")"), success,
                R"("status":"")")},
      {"statusMovedToALaterMember", Replaced(text, success, R"("status":"","statuz":"SUCCESS")")},
      {"statusDropped", Replaced(text, "," + success, "")},
  };
  Sweep s;
  ConsoleCapture cap;
  for (const auto& c : cases) Try(route, c.name, Resealed(c.text), cap, s);
  cap.Finish();
  EXPECT_TRUE(s.problems.empty()) << Report(s);
  EXPECT_EQ(s.acknowledged, 0u);
}

// A genuine "FAILED" notification with a second "status" member added
// before or after its own. Whichever value the signature check reads, the
// status that is acted on must be the same one.
TEST_P(Forgery, DuplicatedStatusOfAFailedMessage) {
  const Route& route = GetParam();
  const auto& k = Bench().Keys();
  const std::string failed =
      Replaced(route.record, R"("status":"SUCCESS")", R"("status":"FAILED")");
  const std::string text = testsupport::SignJson(failed, k.gatewayPfx, k.password);
  const std::string own = R"("status":"FAILED")";
  const std::string cases[] = {
      Replaced(text, own, R"("status":"SUCCESS",)" + own),
      Replaced(text, own, own + R"(,"status":"SUCCESS")"),
      Replaced(text, own, own + R"(,"Status":"SUCCESS")"),
      Replaced(text, own, R"("STATUS":"SUCCESS",)" + own),
  };
  ConsoleCapture cap;
  std::vector<std::string> wrong;
  for (const auto& c : cases) {
    Outcome o = Deliver(route, Resealed(c), cap);
    if (!o.reply.empty()) wrong.push_back(c + "\n  reply [" + o.reply + "]");
  }
  cap.Finish();
  for (const auto& w : wrong) ADD_FAILURE() << w;
}

// Today's behaviour, and the protocol's property: the gateway signs the
// values joined in the order of their names, not the names themselves, so
// under a genuine hmac a value may move to another member, or a member be
// renamed, while the values keep their order, and the signature still holds.
// The console verifies what the gateway signed and acknowledges both: a
// message whose request number went missing, and a "FAILED" refund whose
// free-text remark said "SUCCESS", rebuilt as a "SUCCESS" one.
TEST_P(Forgery, SignedTextCoversValuesNotMemberNames) {
  const Route& route = GetParam();
  const auto& k = Bench().Keys();
  const std::string& text = Genuine(route).text;
  // "1.00#M100#SUCCESS#RF1#FAILED#", signed by the gateway.
  const std::string failed = testsupport::SignJson(
      R"({"merchantId":"M100","requestId":"RF1","amount":"1.00","remark":"SUCCESS","status":"FAILED"})",
      k.gatewayPfx, k.password);
  const std::string hmac = testsupport::JsonMember(failed, "hmac").value_or("");
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"requestIdRenamed", Replaced(text, R"("requestId":)", R"("remark":)")},
      {"failedRefundTurnedSuccess",
       R"({"amount":"1.00","merchantId":"M100","status":"SUCCESS","timestamp":"RF1","type":"FAILED","hmac":")" +
           hmac + R"("})"},
  };
  ConsoleCapture cap;
  for (const auto& c : cases) {
    EXPECT_EQ(Deliver(route, Resealed(c.text), cap).reply, "SUCCESS") << c.name;
  }
  cap.Finish();
}

INSTANTIATE_TEST_SUITE_P(Routes, Forgery, ::testing::ValuesIn(kRoutes),
                         [](const ::testing::TestParamInfo<Route>& param_info) {
                           return std::string(param_info.param.refund ? "refundNotify" : "notify");
                         });

}  // namespace
