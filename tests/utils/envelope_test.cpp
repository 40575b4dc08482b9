// The envelope unit: which step reports which fault, and what the steps hand
// on, for sealing and for opening; odd key files refused at once.
#include "utils/envelope.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/keys.hpp"
#include "support/paths.hpp"
#include "utils/JsonUtils.hpp"
#include "utils/crypto.hpp"

namespace {

using testsupport::KeySet;
using testsupport::SharedKeys;
using testsupport::TempDir;
using utils::Check;
using utils::StepId;

const std::string kRecord = R"({"merchantId":"M1","status":"SUCCESS","remark":null)";

// The record's JSON with the hmac member last.
std::string Encode(const std::string& hmac) { return kRecord + R"(,"hmac":")" + hmac + "\"}"; }

// The gateway sealing kRecord for the merchant.
utils::SealInput GatewaySeal() {
  const KeySet& k = SharedKeys();
  utils::SealInput in;
  in.encode = Encode;
  in.keyStore = k.gatewayPfx;
  in.password = k.password;
  in.certificate = k.merchant.certDer;
  in.aesKey = "a1B2c3D4e5F6g7H8";
  return in;
}

// The merchant opening it and checking the gateway's hmac.
utils::OpenInput MerchantOpen(const utils::Sealed& s) {
  const KeySet& k = SharedKeys();
  utils::OpenInput in;
  in.body = utils::DataBody(s.Data());
  in.encryptKey = s.EncryptKey();
  in.keyStore = k.merchantPfx;
  in.password = k.password;
  in.certificate = k.gateway.certDer;
  in.hmacOf = [](const utils::ParsedText& p) {
    const std::string text(p.text);
    auto at = text.find(R"("hmac":")");
    if (at == std::string::npos) return std::string();
    at += 8;
    return text.substr(at, text.find('"', at) - at);
  };
  return in;
}

// "" when the step ran with an error starting with want (or without one when
// want is empty); else what differs.
std::string StepIs(const utils::Step& s, bool ran, const std::string& want) {
  std::string name(utils::StepName(s.id));
  if (s.ran != ran) return name + (ran ? " did not run" : " ran");
  if (want.empty() && s.error) return name + " failed: " + s.error.Message();
  if (!want.empty() && s.error.Message().rfind(want, 0) != 0)
    return name + " error is \"" + s.error.Message() + "\", want \"" + want + "...\"";
  return "";
}

TEST(EnvelopeSeal, RoundTripCarriesEveryStepsValue) {
  utils::Sealed s = utils::Seal(GatewaySeal());
  for (const utils::Step* step : s.Steps()) EXPECT_EQ(StepIs(*step, true, ""), "");
  EXPECT_EQ(s.orderdata, Encode(""));
  EXPECT_EQ(s.sorted.value, "M1#SUCCESS#");
  EXPECT_EQ(s.nulls, std::vector<std::string>{"remark"});
  EXPECT_EQ(s.digest.value, utils::Sha1("M1#SUCCESS#"));
  EXPECT_EQ(s.orderjson, Encode(s.Hmac()));
  EXPECT_EQ(s.Hmac().size(), 344u);

  utils::Opened o = utils::Open(MerchantOpen(s));
  EXPECT_FALSE(o.noData);
  EXPECT_EQ(o.unwrap.value, "a1B2c3D4e5F6g7H8");
  EXPECT_EQ(o.Text(), s.orderjson);
  EXPECT_EQ(o.rhmac, s.Hmac());
  EXPECT_EQ(o.sorted.value, "M1#SUCCESS#");
  EXPECT_EQ(o.nulls, std::vector<std::string>{"remark"});
  EXPECT_EQ(o.check, Check::kGood);
  for (const utils::Step* step : o.Steps()) EXPECT_EQ(StepIs(*step, true, ""), "");
}

// Each fault of sealing shows on its own step only; the others still run,
// and the message is still made from what the failed step left.
TEST(EnvelopeSeal, FaultsByStep) {
  const KeySet& k = SharedKeys();
  TempDir dir;
  const std::string missing = dir.Join("missing");
  struct Case {
    const char* name;
    std::function<void(utils::SealInput&)> spoil;
    StepId failing;
    std::string error;
    utils::WrapFault fault = utils::WrapFault::kNone;
  } cases[] = {
      {"key store missing", [&](auto& in) { in.keyStore = missing; }, StepId::kSign,
       "open " + missing + ": no such file or directory"},
      {"wrong password", [](auto& in) { in.password += "0"; }, StepId::kSign,
       "pkcs12: decryption password incorrect"},
      {"certificate missing", [&](auto& in) { in.certificate = missing; }, StepId::kWrapKey,
       "open " + missing + ": no such file or directory", utils::WrapFault::kUnreadable},
      {"PEM certificate", [&](auto& in) { in.certificate = k.merchant.certPem; }, StepId::kWrapKey,
       "public key error", utils::WrapFault::kCertificate},
      {"AES key of 15 bytes", [](auto& in) { in.aesKey.pop_back(); }, StepId::kEncrypt,
       "crypto/aes: invalid key size 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utils::SealInput in = GatewaySeal();
    c.spoil(in);
    utils::Sealed s = utils::Seal(in);
    for (const utils::Step* step : s.Steps())
      EXPECT_EQ(StepIs(*step, true, step->id == c.failing ? c.error : ""), "");
    EXPECT_EQ(s.wrapFault, c.fault);
    if (c.failing == StepId::kSign) {
      EXPECT_EQ(s.orderjson, Encode(""));  // sent unsigned
    }
    if (c.failing == StepId::kWrapKey) {
      EXPECT_EQ(s.EncryptKey(), "");
    }
    if (c.failing == StepId::kEncrypt) {
      EXPECT_EQ(s.Data(), "");
    }
  }

  // A key text longer than the modulus allows fails in the RSA step itself;
  // the same text is no AES key either.
  utils::SealInput in = GatewaySeal();
  in.aesKey.assign(246, 'L');
  utils::Sealed s = utils::Seal(in);
  EXPECT_EQ(s.wrapFault, utils::WrapFault::kEncryption);
  EXPECT_EQ(StepIs(s.wrap, true, "crypto/rsa: "), "");
  EXPECT_EQ(StepIs(s.encrypt, true, "crypto/aes: invalid key size 246"), "");

  // Unsigned: no signing steps at all; spoiled: a genuine signature over
  // another text, which the peer's check refuses.
  in = GatewaySeal();
  in.sign = false;
  s = utils::Seal(in);
  EXPECT_FALSE(s.sorted.ran || s.digest.ran || s.sign.ran);
  EXPECT_EQ(utils::Open(MerchantOpen(s)).check, Check::kUnsigned);
  in = GatewaySeal();
  in.spoil = "x#";
  s = utils::Seal(in);
  EXPECT_EQ(s.digest.value, utils::Sha1("M1#SUCCESS#x#"));
  utils::Opened o = utils::Open(MerchantOpen(s));
  EXPECT_EQ(o.check, Check::kBad);
  EXPECT_EQ(o.verify.error.Message(), "crypto/rsa: verification error");
}

// A message's own hmac is no part of what is signed: re-signing a signed
// message gives the same hmac, and the peer's check accepts it.
TEST(EnvelopeSign, LeavesTheMessagesOwnHmacOut) {
  const KeySet& k = SharedKeys();
  utils::Signed fresh = utils::SignText(Encode(""), k.gatewayPfx, k.password);
  utils::Signed again = utils::SignText(Encode("c3RhbGU="), k.gatewayPfx, k.password);
  for (const utils::Step* step : {&again.sorted, &again.digest, &again.sign})
    EXPECT_EQ(StepIs(*step, true, ""), "");
  EXPECT_EQ(again.sorted.value, "M1#SUCCESS#");
  EXPECT_EQ(again.nulls, std::vector<std::string>{"remark"});
  EXPECT_EQ(again.Hmac(), fresh.Hmac());
  utils::Opened checked;
  utils::CheckText(Encode(again.Hmac()), again.Hmac(), k.gateway.certDer, checked);
  EXPECT_EQ(checked.check, Check::kGood);
}

// Each fault of opening stops at its step (answers) and later steps do not
// run; the check says what was found.
TEST(EnvelopeOpen, FaultsByStep) {
  const KeySet& k = SharedKeys();
  TempDir dir;
  const std::string missing = dir.Join("missing");
  const utils::Sealed good = utils::Seal(GatewaySeal());
  utils::SealInput unsignedIn = GatewaySeal();
  unsignedIn.sign = false;
  const utils::Sealed bare = utils::Seal(unsignedIn);
  const std::string forGateway = utils::PublicEncrypt("a1B2c3D4e5F6g7H8", k.gateway.certDer).first;
  struct Case {
    const char* name;
    std::function<void(utils::OpenInput&)> spoil;
    StepId failing;  // kTransport: no step fails
    std::string error;
    Check check;
  } cases[] = {
      {"absent key header (\"error\")", [](auto& in) { in.encryptKey = "error"; },
       StepId::kUnwrapKey, "crypto/rsa: decryption error", Check::kNone},
      {"key for someone else", [&](auto& in) { in.encryptKey = forGateway; }, StepId::kUnwrapKey,
       "crypto/rsa: decryption error", Check::kNone},
      {"key store missing", [&](auto& in) { in.keyStore = missing; }, StepId::kUnwrapKey,
       "open " + missing + ": no such file or directory", Check::kNone},
      {"wrong password", [](auto& in) { in.password += "0"; }, StepId::kUnwrapKey,
       "pkcs12: decryption password incorrect", Check::kNone},
      {"body not JSON", [](auto& in) { in.body = "<html>"; }, StepId::kDecrypt, "", Check::kNone},
      {"data not Base64", [](auto& in) { in.body = R"({"data":"ab$d"})"; }, StepId::kDecrypt,
       "illegal base64 data at input byte 2", Check::kNone},
      {"data cut short", [](auto& in) { in.body = R"({"data":"AAAAAAAAAAAAAAAAAAAA"})"; },
       StepId::kDecrypt, "crypto/cipher: input not full blocks", Check::kNone},
      {"certificate missing", [&](auto& in) { in.certificate = missing; }, StepId::kVerify,
       "open " + missing + ": no such file or directory", Check::kBad},
      {"another gateway's certificate", [&](auto& in) { in.certificate = k.merchant.certDer; },
       StepId::kVerify, "crypto/rsa: verification error", Check::kBad},
      {"unsigned",
       [&](auto& in) {
         in.body = utils::DataBody(bare.Data());
         in.encryptKey = bare.EncryptKey();
       },
       StepId::kTransport, "", Check::kUnsigned},
      {"no check asked", [](auto& in) { in.hmacOf = nullptr; }, StepId::kTransport, "",
       Check::kNone},
      {"bare body", [&](auto& in) { in.body = good.Data(), in.jsonBody = false; },
       StepId::kTransport, "", Check::kGood},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utils::OpenInput in = MerchantOpen(good);
    c.spoil(in);
    utils::Opened o = utils::Open(in);
    EXPECT_EQ(o.check, c.check);
    bool after = false;  // past the failing step: nothing runs
    const bool checks = c.check == Check::kGood || c.check == Check::kBad;
    for (const utils::Step* step : o.Steps()) {
      const bool isCheck = step->id == StepId::kSortedText || step->id == StepId::kDigest ||
                           step->id == StepId::kVerify;
      const bool ran = !after && (!isCheck || checks);
      if (step->id == c.failing) {
        EXPECT_TRUE(step->ran);
        EXPECT_TRUE(step->error) << utils::StepName(step->id);
        EXPECT_EQ(step->error.Message().rfind(c.error, 0), 0u) << step->error.Message();
        EXPECT_EQ(step->value, "");
        after = true;
      } else {
        EXPECT_EQ(StepIs(*step, ran, ""), "");
      }
    }
    if (o.Failed() != nullptr) {
      EXPECT_EQ(o.Text(), "");
    }
  }

  // An empty key header: nothing at all is done.
  utils::OpenInput in = MerchantOpen(good);
  in.encryptKey.clear();
  utils::Opened o = utils::Open(in);
  EXPECT_TRUE(o.noData);
  for (const utils::Step* step : o.Steps()) EXPECT_FALSE(step->ran);

  // Notifications carry on: a failed unwrap leaves an empty key, which the
  // decryption then refuses.
  in = MerchantOpen(good);
  in.encryptKey = "error";
  in.carryOn = true;
  o = utils::Open(in);
  EXPECT_EQ(StepIs(o.unwrap, true, "crypto/rsa: decryption error"), "");
  EXPECT_EQ(StepIs(o.decrypt, true, "crypto/aes: invalid key size 0"), "");
  EXPECT_EQ(o.check, Check::kNone);
}

// ---- Key files ----

// Odd things where a key file should be: each is refused at once with its
// reason, by the key store's and the certificate's steps alike, and the same
// path read again after it is mended works.
TEST(KeyFiles, OnlyRegularFilesOfAtMostOneMiB) {
  const KeySet& k = SharedKeys();
  TempDir dir;
  const std::string fifo = dir.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directories(dir.Join("directory"));
  const std::string big = dir.Write("big", std::string(2 << 20, 'x'));
  const std::string justRight = dir.Write("right", std::string(1 << 20, 'x'));
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  } cases[] = {
      {"FIFO", fifo, "open " + fifo + ": not a regular file"},
      {"/dev/zero", "/dev/zero", "open /dev/zero: not a regular file"},
      {"directory", dir.Join("directory"),
       "open " + dir.Join("directory") + ": not a regular file"},
      {"2 MiB file", big, "read " + big + ": larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utils::ReadKeyFile(c.path).second.Message(), c.error);
    utils::SealInput in = GatewaySeal();
    in.keyStore = c.path;
    in.certificate = c.path;
    utils::Sealed s = utils::Seal(in);
    EXPECT_EQ(s.sign.error.Message(), c.error);
    EXPECT_EQ(s.wrap.error.Message(), c.error);
    EXPECT_EQ(s.wrapFault, utils::WrapFault::kUnreadable);

    utils::OpenInput open = MerchantOpen(utils::Seal(GatewaySeal()));
    open.certificate = c.path;
    EXPECT_EQ(utils::Open(open).verify.error.Message(), c.error);
    open.keyStore = c.path;
    EXPECT_EQ(utils::Open(open).unwrap.error.Message(), c.error);
  }
  // 1 MiB itself is read (and is no key store).
  auto [bytes, err] = utils::ReadKeyFile(justRight);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(bytes.size(), std::size_t{1} << 20);

  // The next read sees the file as it is now.
  std::filesystem::remove(big);
  std::filesystem::copy_file(k.merchantPfx, big);
  EXPECT_FALSE(utils::ReadKeyFile(big).second);
  utils::SealInput in = GatewaySeal();
  in.keyStore = big;
  in.password = k.password;
  EXPECT_FALSE(utils::Seal(in).sign.error);
}

}  // namespace
