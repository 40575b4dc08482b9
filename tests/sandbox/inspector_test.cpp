// The inspector's diagnosis of broken requests, each made the way a
// merchant's own client gets it wrong, and the entry it keeps.
#include "sandbox/inspector.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "fixture.hpp"
#include "journal/mask.hpp"
#include "models/codec.hpp"
#include "support/keys.hpp"
#include "utils/JsonUtils.hpp"
#include "utils/RSAEncryptCert.hpp"
#include "utils/envelope.hpp"
#include "utils/json.hpp"

namespace {

using sbtest::Keys;
namespace json = utils::json;

// Every inbound request of a gateway, as the inspector keeps it.
class InspectorTest : public sbtest::GatewayFixture {
 protected:
  // The fixture's gw was built without an inspect hook, so a second gateway is made here from the
  // same options plus the hook. Its callbacks still point at this fixture, so it shares the fake
  // clock, the scripted receiver and the logs.
  InspectorTest() {
    sandbox::Options o = MakeOptions();
    o.inspect = [this](const sandbox::Inbound& in) {
      entries.push_back(sandbox::InboundEntry(
          in, Keys().merchant.certDer, sandbox::DescribeCertificate(Keys().merchant.certDer)));
    };
    gw_ = std::make_unique<sandbox::Gateway>(std::move(o));
  }

  // The request's record, sealed with these parts (each may be wrong).
  struct Parts {
    std::string record;  // the JSON sent (after any signing)
    // The same text is wrapped into the Encryptkey header and used to encrypt the record, so
    // header and body agree unless a test sets the body itself. Sixteen characters make a 128-bit
    // AES key.
    std::string aesKey = "0123456789abcdef";
    std::string wrapWith;  // certificate the key is wrapped for; default the gateway's
    bool keyHeader = true;
    std::string body;  // "" : the record encrypted under aesKey
  };
  static Parts Record(std::string record) {
    Parts p;
    p.record = std::move(record);
    return p;
  }

  // Seals the parts, runs them through gw_ and returns the newest entry after a round trip through
  // InboundJson, so tests check the JSON and not the struct. The gateway's own answer is dropped;
  // the hook has to have run by the time Handle returns.
  json::Value Send(std::string_view path, const Parts& p) {
    web::Headers h;
    if (p.keyHeader) {
      h.Set("Encryptkey",
            utils::WrapKey(p.aesKey, p.wrapWith.empty() ? Keys().gateway.certDer : p.wrapWith).key);
    }
    std::string body = p.body;
    if (body.empty()) body = utils::AesECBEncrypt(p.record, p.aesKey).first;
    gw_->Handle(path, h, body);
    EXPECT_FALSE(entries.empty());
    json::Value v;
    EXPECT_FALSE(json::Parse(sandbox::InboundJson(entries.back()), v));
    return v;
  }

  // The signature is made over the encoding while Hmac is still empty, so pass a record without
  // one. Choosing another key store gives a well-formed hmac from the wrong key.
  static std::string Signed(models::BindCard r, const std::string& pfx) {
    r.Hmac = utils::SignText(models::Encode(r), pfx, Keys().password).Hmac();
    return models::Encode(r);
  }

  // A JSON object text of one's own with its hmac added.
  static std::string SignedText(std::string text) {
    std::string hmac = utils::SignText(text, Keys().merchantPfx, Keys().password).Hmac();
    // Drops the closing brace so that the hmac can be appended as the last member: {"a":1} becomes
    // {"a":1,"hmac":"..."}. The text must therefore end in the brace itself and hold at least one
    // member.
    text.pop_back();
    return text + ",\"hmac\":\"" + hmac + "\"}";
  }

  std::vector<journal::Entry> entries;
  std::unique_ptr<sandbox::Gateway> gw_;
};

// A missing member and one that is not a string both give "", so an expected "" does not prove
// that the member is there.
std::string Text(const json::Value& v, std::string_view key) {
  for (const auto& [k, m] : v.members)
    if (k == key) return m.kind == json::Kind::String ? m.text : std::string();
  return {};
}

// The result refers into v, so v must outlive it. A missing key gives a static empty value, which
// lets nested lookups go on without a check at each level.
const json::Value& Obj(const json::Value& v, std::string_view key) {
  static const json::Value kNull;
  for (const auto& [k, m] : v.members)
    if (k == key) return m;
  return kNull;
}

// The newline after each cause keeps a search phrase from matching across the end of one cause and
// the start of the next.
std::string Causes(const json::Value& diagnosis) {
  std::string out;
  for (const json::Value& c : Obj(diagnosis, "causes").items) out += c.text + "\n";
  return out;
}

TEST_F(InspectorTest, DiagnosesEachUsualMistake) {
  const models::BindCard card{"M100", "U7", "1390022", "6217000011112222", "Ann", "", "", "", ""};
  const std::string good = Signed(card, Keys().merchantPfx);
  // Signed over "Ann", sent as "Bob".
  std::string tampered = good;
  // The five characters include the quotes, so only the whole value is replaced. The hmac made for
  // "Ann" stays in place and no longer fits the text.
  tampered.replace(tampered.find("\"Ann\""), 5, "\"Bob\"");
  // Written as raw text so that merchantUserId is truly absent. It is signed properly, so the
  // request passes the hmac step and fails only at the operation.
  const std::string noUser = SignedText(
      R"({"merchantId":"M100","phoneNumber":"1390022","bankCardNumber":"6217000011112222",)"
      R"("name":"Ann","idCardNum":null})");

  // For the cases whose mistake is already in the record.
  auto keep = [](Parts&) {};
  struct Case {
    const char* name;
    std::string record;
    std::function<void(Parts&)> tweak;
    std::string step;   // the diagnosis' step
    std::string cause;  // held by one of its causes
  };
  // Each row names the step where the mistake shows, which may come after the one that caused it:
  // a 10-character key unwraps without trouble and fails only at decrypt. Three rows stop at hmac
  // and are told apart by their cause alone.
  const Case cases[] = {
      {"key wrapped for another party", good,
       [](Parts& p) { p.wrapWith = Keys().merchant.certDer; }, "unwrap",
       "wrapped for another party"},
      {"no key header", good, [](Parts& p) { p.keyHeader = false; }, "unwrap",
       "no Encryptkey header"},
      {"signed with another key store (wrong certificate)", Signed(card, Keys().gatewayPfx), keep,
       "hmac", "not made with the private key of the certificate"},
      {"key text not 16 characters", good, [](Parts& p) { p.aesKey = "0123456789"; }, "decrypt",
       "not 16 characters"},
      {"body not Base64", good, [](Parts& p) { p.body = "{\"data\":\"abc\"}"; }, "decrypt",
       "not Base64"},
      {"hmac over a different text", tampered, keep, "hmac", "over a different text"},
      {"no hmac", models::Encode(card), keep, "hmac", "has no hmac"},
      {"not JSON", "merchantId=M100&hmac=x", keep, "json", "not JSON"},
      {"member missing", noUser, keep, "operation", "\"merchantUserId\" is missing or null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parts parts = Record(c.record);
    c.tweak(parts);
    json::Value v = Send("/cashier/bindcard/submit", parts);
    const json::Value& d = Obj(v, "diagnosis");
    ASSERT_EQ(d.kind, json::Kind::Object) << sandbox::InboundJson(entries.back());
    EXPECT_EQ(Text(d, "step"), c.step);
    EXPECT_FALSE(Text(d, "expected").empty());
    EXPECT_NE(Causes(d).find(c.cause), std::string::npos) << Causes(d);
    EXPECT_EQ(Text(v, "failed_step"), c.step);
  }

  // The text the sandbox verified comes with the diagnosis, to diff against.
  json::Value v = Send("/cashier/bindcard/submit", Record(tampered));
  // The expected text is computed from the record as sent, with "Bob", because that is what the
  // sandbox checked, not what the client signed.
  EXPECT_EQ(Text(Obj(v, "diagnosis"), "verified_text"), utils::GetDelJson(tampered, "hmac").first);
  EXPECT_NE(Text(v, "signing_text").find("Bob#"), std::string::npos);

  // A good request has every step run, no diagnosis, and the certificate.
  v = Send("/cashier/bindcard/submit", Record(good));
  EXPECT_EQ(Obj(v, "diagnosis").kind, json::Kind::Null);
  EXPECT_EQ(Text(v, "check"), "good");
  for (const json::Value& s : Obj(v, "steps").items) {
    EXPECT_TRUE(Obj(s, "ran").boolean) << Text(s, "name");
    EXPECT_EQ(Text(s, "error"), "") << Text(s, "name");
  }
  // The loop above would also pass on an empty list, so the count is checked as well. "operation"
  // is a diagnosis step but not one of these five.
  EXPECT_EQ(Obj(v, "steps").items.size(), 5u);
  EXPECT_NE(Text(Obj(v, "certificate"), "subject"), "");
  // 32 bytes as two hex digits each with a separator between them: 32 * 3 - 1 = 95 characters.
  EXPECT_EQ(Text(Obj(v, "certificate"), "sha256").size(), 32u * 3 - 1);
  EXPECT_EQ(Text(v, "signing_sha1"), utils::Sha1Hex(utils::GetDelJson(good, "hmac").first));
}

TEST_F(InspectorTest, StepsThatDidNotRunSayNotRun) {
  // The record's content does not matter here: the key is wrapped for the merchant, so the gateway
  // cannot unwrap it and never gets to the body.
  Parts p = Record("{}");
  p.wrapWith = Keys().merchant.certDer;
  json::Value v = Send("/onlinePay/query", p);
  std::vector<std::pair<std::string, bool>> ran;
  for (const json::Value& s : Obj(v, "steps").items)
    ran.emplace_back(Text(s, "name"), Obj(s, "ran").boolean);
  // "ran" means attempted, not passed: unwrap is true although it is the step that failed.
  EXPECT_EQ(ran, (std::vector<std::pair<std::string, bool>>{{"unwrap", true},
                                                            {"decrypt", false},
                                                            {"json", false},
                                                            {"record", false},
                                                            {"hmac", false}}));
  EXPECT_TRUE(Obj(v, "refused").boolean);
  EXPECT_EQ(Text(Obj(v, "answer"), "status"), "FAILED");
}

TEST_F(InspectorTest, CardDataIsMaskedAsTheJournalMasksIt) {
  const models::BindCard card{"M100", "U7", "13900221234", "6217000011112222", "Ann", "", "",
                              "123",  ""};
  Send("/cashier/bindcard/submit", Record(Signed(card, Keys().merchantPfx)));
  // Masking works on a copy and is a separate step from keeping the entry, so it has to come
  // before InboundJson.
  journal::Entry e = entries.back();
  journal::MaskEntry(e);
  const std::string all = sandbox::InboundJson(e);
  EXPECT_EQ(all.find("6217000011112222"), std::string::npos) << all;
  EXPECT_EQ(all.find("13900221234"), std::string::npos) << all;
  // The first six and last four of the 16 digits stay, with six stars between. Without this check
  // the test would also pass if the card number were simply left out.
  EXPECT_NE(all.find("621700******2222"), std::string::npos) << all;
}

}  // namespace
