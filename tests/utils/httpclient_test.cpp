// Post against a gateway of the test's own: the request envelope as it
// reaches the wire, and what Post makes of each kind of answer.
#include "utils/HttpClient.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/fakegateway.hpp"
#include "support/keys.hpp"
#include "support/paths.hpp"

namespace {

using testsupport::GatewayReply;

// One gateway, one directory and one set of TLS files serve both tests, so what one test leaves in
// the gateway is still there for the next. A test therefore calls Forget and then Answer before it
// posts.
class PostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    const testsupport::KeySet& k = testsupport::SharedKeys();
    tls_ = testsupport::MakeTls(*dir_);
    gateway_ = new testsupport::FakeGateway(
        {k.gatewayPfx, k.password, k.merchant.certDer, tls_.serverPem, tls_.serverKeyPem});
    // OpenSSL takes its default trusted certificates from the file this variable names. It has to
    // be set before the first Post, or the gateway's certificate, which comes from a test CA,
    // would not be accepted.
    setenv("SSL_CERT_FILE", tls_.caPem.c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("SSL_CERT_FILE");
    // The gateway goes first, while the directory its TLS files were made in still exists.
    delete gateway_;
    delete dir_;
  }

  // A request sealed for the gateway, posted, and the answer opened.
  static std::pair<std::string, base::Error> Call(const std::string& requestId = "R1") {
    const testsupport::KeySet& k = testsupport::SharedKeys();
    utils::SealInput in;
    // The hmac is passed in rather than known here; the returned JSON carries it as its last
    // member.
    in.encode = [](const std::string& hmac) {
      return R"({"merchantId":"M1","hmac":")" + hmac + "\"}";
    };
    in.keyStore = k.merchantPfx;
    in.password = k.password;
    in.certificate = k.gateway.certDer;
    in.aesKey = "a1G0r6H2a0C5z9R8";
    utils::Sealed s = utils::Seal(in);
    return utils::Post(gateway_->Url("/cashier/bindcard/submit"), s.EncryptKey(), "M1", requestId,
                       s.Data(), k.merchantPfx, k.password);
  }

  static testsupport::TempDir* dir_;
  static testsupport::TlsSet tls_;
  static testsupport::FakeGateway* gateway_;
};
testsupport::TempDir* PostTest::dir_ = nullptr;
testsupport::TlsSet PostTest::tls_;
testsupport::FakeGateway* PostTest::gateway_ = nullptr;

TEST_F(PostTest, RequestEnvelopeOnTheWire) {
  gateway_->Forget();
  gateway_->Answer(GatewayReply::Signed(R"({"status":"SUCCESS"})"));
  auto [text, err] = Call("");
  EXPECT_FALSE(err) << err.Message();
  const auto seen = gateway_->Seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& h = seen[0].http;
  EXPECT_EQ(h.method, "POST");
  EXPECT_EQ(h.target, "/cashier/bindcard/submit");
  EXPECT_EQ(*h.Find("Content-Type"), "application/vnd.tarvik-v3.0+json");
  // Find gives a pointer, null when the header is absent, so this stops the test before the next
  // line dereferences it.
  ASSERT_NE(h.Find("Requestid"), nullptr);  // sent although empty
  EXPECT_EQ(*h.Find("Requestid"), "");
  EXPECT_EQ(*h.Find("Merchantid"), "M1");
  EXPECT_EQ(*h.Find("Content-Length"), std::to_string(h.body.size()));
  EXPECT_EQ(seen[0].open_error, "");
  EXPECT_TRUE(seen[0].hmac_ok) << seen[0].verify_error;
  EXPECT_EQ(text, seen[0].answer);
}

TEST_F(PostTest, WhatEachAnswerGives) {
  struct Case {
    const char* name;
    GatewayReply reply;
    std::string text;   // "*": the gateway's sealed answer
    std::string error;  // the start of Post's error; "" for none
  };
  GatewayReply upper = GatewayReply::Signed(R"({"status":"SUCCESS"})");
  // HTTP header names ignore case, so this reply must be opened just like the one with the usual
  // spelling.
  upper.key_header = "ENCRYPTKEY";
  const Case cases[] = {
      {"signed", GatewayReply::Signed(R"({"status":"SUCCESS"})"), "*", ""},
      {"status 500", GatewayReply::Signed(R"({"status":"FAILED"})", 500), "*", ""},
      {"key header in capitals", upper, "*", ""},
      {"key header empty", GatewayReply::EmptyKey("{}"), "NO Data", ""},
      {"no key header", GatewayReply::NoKey("{}"), "", "crypto/rsa: decryption error"},
      {"body not JSON", GatewayReply::NotJson("<html>"), "", "pkcs7: nothing to unpad"},
      {"no answer at all", GatewayReply::Raw(""), "", "Post \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_->Forget();
    gateway_->Answer(c.reply);
    auto [text, err] = Call();
    const auto seen = gateway_->Seen();
    // One request per case, even when the gateway answers nothing: Post must not retry. The
    // assertion also guards seen[0] below.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(text, c.text == "*" ? seen[0].answer : c.text);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // rfind from position 0 can match only at the start, so a result of 0 means the message
      // begins with c.error. The rest of the message is left open.
      EXPECT_EQ(err.Message().rfind(c.error, 0), 0u) << err.Message();
    }
  }
}

}  // namespace
