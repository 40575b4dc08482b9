#pragma once
// The merchant's side of the exchange for the sandbox tests: requests sealed
// the way the console seals them, answers opened and checked with the
// toolkit, and a gateway on a fake clock whose notifications go to a
// scripted receiver.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "models/codec.hpp"
#include "models/operations.hpp"
#include "sandbox/gateway.hpp"
#include "support/keys.hpp"
#include "utils/JsonUtils.hpp"
#include "utils/envelope.hpp"
#include "utils/json.hpp"

namespace sbtest {

using namespace std::chrono_literals;
using sandbox::Clock;
using sandbox::Envelope;

inline const testsupport::KeySet& Keys() { return testsupport::SharedKeys(); }

struct Sealed {
  web::Headers headers;
  std::string body;
};

// A request envelope as the console builds it, with the toolkit's envelope
// unit; tamper changes the signed record after signing.
template <class Req>
Sealed Seal(Req rec, bool sign = true, void (*tamper)(Req&) = nullptr) {
  rec.Hmac.clear();
  if (sign)
    rec.Hmac = utils::SignText(models::Encode(rec), Keys().merchantPfx, Keys().password).Hmac();
  if (tamper) tamper(rec);
  utils::SealInput in;
  in.encode = [&rec](const std::string&) { return models::Encode(rec); };
  in.sign = false;  // signed (and tampered with) above
  in.certificate = Keys().gateway.certDer;
  in.aesKey = utils::GetRandomString(16);
  utils::Sealed e = utils::Seal(in);
  Sealed s;
  s.headers.Set("Content-Type", "application/vnd.tarvik-v3.0+json");
  s.headers.Set("Encryptkey", e.EncryptKey());
  s.headers.Set("Merchantid", rec.MerchantId);
  s.body = e.Data();
  return s;
}

// What the console's transport and signature check make of an answer.
struct Opened {
  std::string text;     // the decrypted answer; "" when it does not open
  base::Error openErr;  // no key, unwrap or decryption failure
  models::ResponseObject block;
  base::Error verifyErr;  // empty when the hmac verifies
};

inline Opened Open(const Envelope& e) {
  Opened o;
  utils::OpenInput in;
  in.body = e.body;
  in.encryptKey = e.headers.Get("Encryptkey");
  in.keyStore = Keys().merchantPfx;
  in.password = Keys().password;
  in.certificate = Keys().gateway.certDer;
  in.hmacOf = [&o](const utils::ParsedText& p) {
    if (!p.error) models::Decode(p.tree, o.block);
    return o.block.Hmac;
  };
  utils::Opened u = utils::Open(in);
  o.text = u.Text();
  if (u.noData) {
    o.openErr = base::Error("no key in the Encryptkey header");
  } else if (const utils::Step* failed = u.Failed()) {
    o.openErr = failed->error;
  }
  if (u.check == utils::Check::kUnsigned) {
    o.verifyErr = base::Error("no hmac");
  } else if (u.check != utils::Check::kGood) {
    o.verifyErr = u.verify.error ? u.verify.error : base::Error("not checked");
  }
  return o;
}

// The member names of a JSON object, in order.
inline std::vector<std::string> MemberNames(const std::string& json) {
  utils::json::Value v;
  std::vector<std::string> out;
  if (utils::json::Parse(json, v)) return out;
  for (const auto& [k, m] : v.members) out.push_back(k);
  return out;
}

inline models::PayOrder NewOrder(std::string mode, std::string requestId,
                                 std::string amount = "100.00") {
  models::PayOrder o;
  o.MerchantId = "M100";
  o.OrderAmount = std::move(amount);
  o.OrderCurrency = "CNY";
  o.RequestId = std::move(requestId);
  o.NotifyUrl = "http://merchant.test/notify";
  o.CallbackUrl = "http://merchant.test/callback";
  o.PaymentModeCode = std::move(mode);
  o.ProductDetails = std::vector<models::ProductDetail>{{"Pen", "2", "100.00", "", ""}};
  o.Payer.Name = "Ann";
  o.AuthCode = "130000";  // what BARCODE needs; the other modes ignore it
  return o;
}

class GatewayFixture : public ::testing::Test {
 protected:
  struct Sent {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };

  sandbox::Options MakeOptions() {
    sandbox::Options o;
    o.gatewayKeyStore = Keys().gatewayPfx;
    o.password = Keys().password;
    o.merchantCert = Keys().merchant.certDer;
    o.pagesBase = "http://pages.test";
    o.retryBase = 10ms;
    o.maxAttempts = 3;
    o.refundDelay = 1000ms;
    o.now = [this] { return now; };
    o.wallTime = [] { return std::string("2030-01-02 03:04:05"); };
    o.send = [this](const std::string& url,
                    const std::vector<std::pair<std::string, std::string>>& h,
                    const std::string& body) {
      sent.push_back({url, h, body});
      sandbox::SendResult r;
      r.status = 200;
      r.body = sent.size() <= replies.size() ? replies[sent.size() - 1] : "SUCCESS";
      return r;
    };
    o.log = [this](std::string_view line) {
      std::lock_guard lock(logMu);
      logs.emplace_back(line);
    };
    return o;
  }

  template <class Req>
  Envelope Raw(std::string_view path, const Req& req) {
    Sealed s = Seal(req);
    return gw.Handle(path, s.headers, s.body);
  }

  // The answer record of a verified answer.
  template <class Back, class Req>
  Back Call(std::string_view path, const Req& req) {
    Envelope e = Raw(path, req);
    Opened o = Open(e);
    EXPECT_EQ(e.status, 200) << path;
    EXPECT_FALSE(o.openErr) << path << ": " << o.openErr.Message();
    EXPECT_FALSE(o.verifyErr) << path << ": " << o.verifyErr.Message();
    Back b;
    models::Decode(o.text, b);
    return b;
  }

  // The verified answer of operation Op, at its gateway path.
  template <class Op>
  typename Op::Answer Call(const typename Op::Request& req) {
    return Call<typename Op::Answer>(Op::info.path, req);
  }

  sandbox::Binding BindingOf(const std::string& id) {
    for (const auto& b : gw.State().bindings) {
      if (b.bindCardId == id) return b;
    }
    ADD_FAILURE() << "no binding " << id;
    return {};
  }

  sandbox::Order OrderOf(const std::string& id) {
    auto o = gw.FindOrder(id);
    EXPECT_TRUE(o) << id;
    return o.value_or(sandbox::Order{});
  }

  // A card of user U7 of merchant M100, submitted and confirmed.
  std::string BoundCard() {
    auto b = Call<models::BindCardBack>(
        "/cashier/bindcard/submit",
        models::BindCard{"M100", "U7", "1390022", "6217000011112222", "Ann", "", "", "", ""});
    auto c = Call<models::BindCardConfirmBack>(
        "/cashier/bindcard/confirm",
        models::BindCardConfirm{"M100", "U7", b.BindCardId, BindingOf(b.BindCardId).code, ""});
    EXPECT_EQ(c.Status, "SUCCESS");
    return b.BindCardId;
  }

  // Opens a delivered notification with the merchant's key store.
  Opened OpenSent(const Sent& s) {
    Envelope e;
    for (const auto& [k, v] : s.headers) e.headers.Add(k, v);
    e.body = s.body;
    return Open(e);
  }

  Clock::time_point now = Clock::now();
  std::vector<Sent> sent;
  std::vector<std::string> replies;  // the receiver's bodies, in order; "SUCCESS" after them
  std::mutex logMu;
  std::vector<std::string> logs;
  sandbox::Gateway gw{MakeOptions()};
};

}  // namespace sbtest
