// Signatures, envelope encryption and the plumbing under them.
#include "utils/crypto.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "support/keys.hpp"
#include "support/paths.hpp"
#include "utils/RSAEncryptCert.hpp"
#include "utils/ecb.hpp"

namespace {

using testsupport::Identity;
using testsupport::KeyKind;
using testsupport::KeySet;
using testsupport::SharedKeys;
using testsupport::StoreFormat;
using testsupport::TempDir;

// The message expected for a decoding fault. Offsets count from 0, so Bad(4) means the fifth input
// byte.
std::string Bad(std::size_t offset) {
  return "illegal base64 data at input byte " + std::to_string(offset);
}

// For text that must decode. An error is recorded as a test failure without ending the test, and
// whatever was decoded is still returned.
std::string Decoded(std::string_view b64) {
  auto [bytes, err] = utils::Base64Decode(b64);
  EXPECT_FALSE(err) << err.Message();
  return bytes;
}

// A view, not a copy: s must outlive the span and must not be resized while it is in use.
std::span<const std::uint8_t> In(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// The writable counterpart of In. The span cannot grow the string, so callers size it before
// passing it as a destination.
std::span<std::uint8_t> Out(std::string& s) {
  return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()};
}

// The loop variable is unsigned, so a byte such as 0xc5 gives the indexes 12 and 5, "c5", and not
// a negative index.
std::string Hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Reads two digits per byte, so "0a1f" gives the bytes 0x0a and 0x1f. An odd digit at the end is
// dropped by the loop condition, and std::stoi throws on a pair that does not start with a hex
// digit.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Drops the error half of the pair, so it suits only files the test support has already written.
std::string Slurp(const std::string& path) { return base::ReadWholeFile(path, 64 << 20).first; }

// Extra files for the failure tables, made once: a non-RSA identity, a key too
// short to sign, a store with two keys, and assorted broken files.
struct Fixtures {
  // Declared first, so it is built before and removed after the members below, whose paths lead
  // into it.
  TempDir dir;
  Identity ec, tiny;
  std::string ecPfx, tinyPfx, twoKeyPfx, garbage, empty, derPlusByte;
  // Every store made here has the shared password. A case that uses one therefore fails for the
  // kind or number of its keys, not for the password.
  Fixtures() {
    const KeySet& k = SharedKeys();
    ec = testsupport::MakeIdentity(dir.path(), "ec", KeyKind::EcP256);
    tiny = testsupport::MakeIdentity(dir.path(), "tiny", KeyKind::RsaTiny);
    ecPfx = testsupport::MakeKeyStore(dir.Join("ec.pfx"), ec, k.password);
    tinyPfx = testsupport::MakeKeyStore(dir.Join("tiny.pfx"), tiny, k.password);
    // The merchant's key with the gateway's added to the same store, for the "found 2" message.
    twoKeyPfx = testsupport::MakeKeyStore(dir.Join("two.pfx"), k.merchant, k.password,
                                          StoreFormat::Default, &k.gateway);
    garbage = dir.Write("garbage.bin", "this is not DER at all");
    empty = dir.Write("empty.bin", "");
    // A valid certificate with a single newline after it, to show that trailing bytes are not
    // tolerated.
    derPlusByte = dir.Write("plus.cer", Slurp(k.gateway.certDer) + "\n");
  }
};

// Built on the first call and kept to the end of the program. All users share the same files, so a
// test that wants to change one must copy it first.
const Fixtures& F() {
  static const Fixtures f;
  return f;
}

// --- Base64 ---------------------------------------------------------------

TEST(Base64, EncodesStandardPadded) {
  // Covers each padding length: one byte ends in two pads, two bytes in one, three in none. The
  // last row reaches the slash, digit 63, which the URL alphabet writes differently.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::Base64Encode(c.in), c.out) << c.in;

  // Every byte value once, NUL and those above 127 included. 256 is 85 * 3 + 1, so the text also
  // ends in two pads.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(Decoded(utils::Base64Encode(all)), all);
}

TEST(Base64, DecodesStrictlyAndKeepsTheQuantaBeforeAFault) {
  // out is what was decoded before the fault, and an empty err means success. "QUJDQQ" gives ABC
  // and offset 4, the start of the unfinished quantum, while "QUJDQ!==" points at the illegal
  // character itself, 5. In "QR==" the low four bits of R belong to no byte and are ignored, so it
  // decodes to A just as "QQ==" does.
  struct Case {
    const char* name;
    std::string in, out, err;
  } cases[] = {
      {"empty", "", "", ""},
      {"one quantum", "QUJD", "ABC", ""},
      {"two pads", "QUJDQQ==", "ABCA", ""},
      {"one pad", "QUI=", "AB", ""},
      {"unused bits set", "QR==", "A", ""},
      {"padding missing", "QUJDQQ", "ABC", Bad(4)},
      {"one character left", "QUJDQ", "ABC", Bad(4)},
      {"illegal character", "QUJDQ!==", "ABC", Bad(5)},
      {"url alphabet", "QUJDQU-D", "ABC", Bad(6)},
      {"line break", "QUJD\nQUJD", "ABC", Bad(4)},
      {"trailing line break", "QUJD\n", "ABC", Bad(4)},
      {"blank", "QUJD QUJD", "ABC", Bad(4)},
      {"pad first", "=QUJ", "", Bad(0)},
      {"pad second", "QUJDQ===", "ABC", Bad(5)},
      {"one of two pads", "QQ=", "", Bad(3)},
      {"pad then data", "QQ=A", "", Bad(2)},
      {"pad inside the text", "QU=DQUJD", "", Bad(2)},
      {"data after padding", "QUJDQQ==QUJD", "ABCA", Bad(8)},
      {"extra pad", "QUI==", "AB", Bad(4)},
  };
  for (const auto& c : cases) {
    auto [bytes, err] = utils::Base64Decode(c.in);
    EXPECT_EQ(bytes, c.out) << c.name;
    // Both the text and the truth value of the error are compared, as callers rely on either.
    EXPECT_EQ(err.Message(), c.err) << c.name;
    EXPECT_EQ(static_cast<bool>(err), !c.err.empty()) << c.name;
  }
}

// --- split ------------------------------------------------------------

TEST(Split, LinesOfSixtyFour) {
  const std::string a64(64, 'a');
  // Every line ends in a newline, the last one too. An empty key still gives one newline, and 64
  // characters give one line with no empty line after it.
  struct Case {
    std::string key, want;
  } cases[] = {
      {"", "\n"},
      {"x", "x\n"},
      {a64, a64 + "\n"},
      {a64 + "b", a64 + "\nb\n"},
      {a64 + a64, a64 + "\n" + a64 + "\n"},
  };
  for (const auto& c : cases) {
    std::string temp;
    utils::split(c.key, temp);
    EXPECT_EQ(temp, c.want) << c.key.size();
  }
  // split appends to its second argument and leaves what is already there.
  std::string temp = "kept:";
  utils::split("ab", temp);
  EXPECT_EQ(temp, "kept:ab\n");
}

// --- files ------------------------------------------------------------

TEST(ReadWholeFile, ReportsTheCallAndTheReason) {
  TempDir dir;
  const std::string missing = dir.Join("missing.pfx");
  // The message names the failed call, the path and the reason, in that order.
  EXPECT_EQ(utils::ReadKeyFile(missing).second.Message(),
            "open " + missing + ": no such file or directory");
  // A directory exists and can be opened, so it has to be refused by its file type.
  EXPECT_EQ(utils::ReadKeyFile(dir.path()).second.Message(),
            "open " + dir.path() + ": not a regular file");
  std::string big(100000, '\0');
  // 7 is odd, so the pattern runs through all 256 byte values before it repeats. A read that
  // stopped at a NUL or changed line ends would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  auto [data, err] = utils::ReadKeyFile(dir.Write("big.bin", big));
  EXPECT_FALSE(err);
  EXPECT_EQ(data, big);
}

// --- Sha1 and Sign ----------------------------------------------------

TEST(Sha1, Base64OfTheDigest) {
  // The digests of the empty text and of "abc" are well-known values, so these two lines check the
  // algorithm and not only the shape of the result.
  EXPECT_EQ(utils::Sha1(""), "2jmj7l5rSw0yVb/vlWAYkK/YBwk=");
  EXPECT_EQ(utils::Sha1("abc"), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
  for (const std::string& t :
       std::vector<std::string>{"x", "merchantId#20240101#", "中文#", std::string(1000, 'z')}) {
    std::string h = utils::Sha1(t);
    // 20 bytes are six whole quanta and two bytes over: 7 * 4 = 28 characters, the last of them
    // one pad.
    EXPECT_EQ(h.size(), 28u);
    EXPECT_EQ(h.back(), '=');
    EXPECT_EQ(Decoded(h).size(), 20u);
  }
}

// The hmac computed straight with OpenSSL: MD5 DigestInfo over the bytes.
std::string ReferenceHmac(const std::string& keyPem, const std::string& message) {
  // Reads the PEM key and not the key store, so the reference does not depend on the PKCS #12 code
  // under test.
  BIO* bio = BIO_new_file(keyPem.c_str(), "rb");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char md[16];
  unsigned int mdLen = 0;
  // EVP_PKEY_sign expects a digest that is already computed. Naming MD5 again on the context is
  // what makes it put the DigestInfo header in front.
  EVP_Digest(message.data(), message.size(), md, &mdLen, EVP_md5(), nullptr);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // len goes in as the room available and comes back as the signature's length, 256 for a 2048-bit
  // key; the string is cut to that below.
  std::string sig(512, '\0');
  size_t len = sig.size();
  // The chain stops at the first call that fails. The result is checked only after the context and
  // the key are freed.
  bool ok = EVP_PKEY_sign_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx, EVP_md5()) == 1 &&
            EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, md, mdLen) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  EXPECT_TRUE(ok);
  sig.resize(len);
  return utils::Base64Encode(sig);
}

TEST(Sign, SignsTheDecodedDigestDeterministically) {
  const KeySet& k = SharedKeys();
  // Sign takes the Base64 digest that Sha1 returns, not the text itself.
  const std::string data = utils::Sha1("amount#100#merchantId#M1#");
  auto [hmac, err] = utils::Sign(data, k.merchantPfx, k.password);
  ASSERT_FALSE(err) << err.Message();
  // 256 signature bytes make 86 quanta, the last one padded: 86 * 4 = 344 characters.
  EXPECT_EQ(hmac.size(), 344u);
  EXPECT_EQ(hmac, ReferenceHmac(k.merchant.keyPem,
                                Decoded(data)));  // the 20 bytes, not the 28 characters
  // PKCS #1 v1.5 signatures contain nothing random, so a second call must repeat the first
  // exactly.
  EXPECT_EQ(utils::Sign(data, k.merchantPfx, k.password).first, hmac);
}

TEST(Sign, BothKeyStoreFormatsOpen) {
  const KeySet& k = SharedKeys();
  const std::string data = utils::Sha1("x");
  auto [a, errA] = utils::Sign(data, k.merchantPfx, k.password);
  auto [b, errB] = utils::Sign(data, k.merchantLegacyPfx, k.password);
  EXPECT_FALSE(errA) << errA.Message();
  EXPECT_FALSE(errB) << errB.Message();
  // Both stores hold the merchant's key, and a deterministic signature shows it in one comparison.
  EXPECT_EQ(a, b);
  // Without this, two empty results would pass as equal.
  EXPECT_FALSE(a.empty());
}

TEST(Sign, Failures) {
  const KeySet& k = SharedKeys();
  const Fixtures& f = F();
  const std::string missing = f.dir.Join("missing.pfx");
  // prefixOnly marks the rows where only the start of the message is fixed; the remainder has to
  // be there but is not compared.
  struct Case {
    const char* name;
    std::string path, password, err;
    bool prefixOnly;  // err is only the start of the message
  } cases[] = {
      {"missing file", missing, k.password, "open " + missing + ": no such file or directory",
       false},
      {"directory", f.dir.path(), k.password, "open " + f.dir.path() + ": not a regular file",
       false},
      {"wrong password", k.merchantPfx, k.password + "0", "pkcs12: decryption password incorrect",
       false},
      {"wrong password, legacy", k.merchantLegacyPfx, "", "pkcs12: decryption password incorrect",
       false},
      {"not a key store", f.garbage, k.password, "pkcs12: ", true},
      {"empty file", f.empty, k.password, "pkcs12: ", true},
      {"certificate instead", k.gateway.certDer, k.password, "pkcs12: ", true},
      {"EC key", f.ecPfx, k.password, "pkcs12: private key is not an RSA key", false},
      {"two keys", f.twoKeyPfx, k.password, "pkcs12: expected exactly one private key, found 2",
       false},
      {"modulus too short", f.tinyPfx, k.password, "crypto/rsa: ", true},
  };
  for (const auto& c : cases) {
    auto [hmac, err] = utils::Sign(utils::Sha1("t"), c.path, c.password);
    // A failure here leaves no signature at all, unlike a Base64 fault in the data, which the next
    // test covers.
    EXPECT_EQ(hmac, "") << c.name;
    ASSERT_TRUE(err) << c.name;
    if (c.prefixOnly) {
      EXPECT_EQ(err.Message().rfind(c.err, 0), 0u) << c.name << ": " << err.Message();
      // The prefix alone is not enough: a reason must follow it.
      EXPECT_GT(err.Message().size(), c.err.size()) << c.name;
    } else {
      EXPECT_EQ(err.Message(), c.err) << c.name;
    }
    // The message must not quote the password. The "wrong password" row appends a character to the
    // right one, so a message repeating the tried password would be caught as well.
    EXPECT_EQ(err.Message().find(k.password), std::string::npos) << c.name;
  }
}

TEST(Sign, FaultyBase64IsSignedAsFarAsItDecodes) {
  const KeySet& k = SharedKeys();
  const std::string h = utils::Sha1("t");
  const std::string bytes = Decoded(h);
  // h has 28 characters. With "x" added all 20 bytes still decode and the fault is at 28. Cut to
  // 27, six whole quanta remain, so 18 bytes are signed and the fault is at 24. With "?" in front
  // nothing decodes, and the empty message is signed.
  struct Case {
    const char* name;
    std::string data, signedBytes, err;
  } cases[] = {
      {"garbage after padding", h + "x", bytes, Bad(28)},
      {"last character lost", h.substr(0, 27), bytes.substr(0, 18), Bad(24)},
      {"fault in the first quantum", "?" + h, "", Bad(0)},
  };
  for (const auto& c : cases) {
    // Signature and error come back together here, so a caller has to look at the error and cannot
    // take a non-empty hmac for success.
    auto [hmac, err] = utils::Sign(c.data, k.merchantPfx, k.password);
    EXPECT_EQ(err.Message(), c.err) << c.name;
    // The expected signature is made by encoding the surviving bytes afresh and signing them
    // without a fault.
    EXPECT_EQ(hmac,
              utils::Sign(utils::Base64Encode(c.signedBytes), k.merchantPfx, k.password).first)
        << c.name;
    EXPECT_EQ(hmac.size(), 344u) << c.name;
  }
  // A signing failure replaces the decoding error.
  auto [hmac, err] = utils::Sign(h + "x", F().tinyPfx, k.password);
  EXPECT_EQ(hmac, "");
  EXPECT_EQ(err.Message().rfind("crypto/rsa: ", 0), 0u) << err.Message();
}

// --- VerifySign -------------------------------------------------------

TEST(VerifySign, AcceptsItsOwnAndRejectsAChangedText) {
  const KeySet& k = SharedKeys();
  const std::string text = "amount#100#merchantId#M1#";
  // The gateway signs with its key store and is checked with its certificate, the direction a
  // notification takes.
  auto [hmac, err] = utils::Sign(utils::Sha1(text), k.gatewayPfx, k.password);
  ASSERT_FALSE(err);
  // VerifySign returns an error, so false means that the signature holds.
  EXPECT_FALSE(utils::VerifySign(utils::Sha1(text), k.gateway.certDer, hmac));
  EXPECT_EQ(utils::VerifySign(utils::Sha1("amount#101#merchantId#M1#"), k.gateway.certDer, hmac)
                .Message(),
            "crypto/rsa: verification error");
}

TEST(VerifySign, Failures) {
  const KeySet& k = SharedKeys();
  const Fixtures& f = F();
  const std::string data = utils::Sha1("t");
  const std::string good = utils::Sign(data, k.gatewayPfx, k.password).first;
  const std::string byMerchant = utils::Sign(data, k.merchantPfx, k.password).first;
  const std::string missing = f.dir.Join("missing.cer");
  // Swaps one character for another of the Base64 alphabet. The text still decodes to 256 bytes,
  // so the row reaches the signature check and does not end in a decoding error.
  std::string flipped = good;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  // A good hmac ends in two pads at 342 and 343, so replacing the last character reports the pad
  // at 342. Cut to 340 characters it decodes cleanly to 255 bytes, one short, and fails as a
  // signature. The data "t" is less than one quantum and fails at 0.
  struct Case {
    const char* name;
    std::string path, data, sign, err;
  } cases[] = {
      {"missing file", missing, data, good,
       std::string("open ").append(missing).append(": no such file or directory")},
      {"PEM certificate", k.gateway.certPem, data, good, "public key error"},
      {"empty file", f.empty, data, good, "public key error"},
      {"not a certificate", f.garbage, data, good, "public key error"},
      {"bytes after the certificate", f.derPlusByte, data, good, "public key error"},
      {"EC certificate", f.ec.certDer, data, good, "public key error"},
      {"data not Base64", k.gateway.certDer, "t", good, Bad(0)},
      {"hmac not Base64", k.gateway.certDer, data, std::string("!").append(good.substr(1)), Bad(0)},
      {"hmac with a bad pad", k.gateway.certDer, data, good.substr(0, 343) + "!", Bad(342)},
      {"hmac of another key", k.gateway.certDer, data, byMerchant,
       "crypto/rsa: verification error"},
      {"one character changed", k.gateway.certDer, data, flipped, "crypto/rsa: verification error"},
      {"hmac cut short", k.gateway.certDer, data, good.substr(0, 340),
       "crypto/rsa: verification error"},
      {"empty hmac", k.gateway.certDer, data, "", "crypto/rsa: verification error"},
  };
  for (const auto& c : cases) {
    // An error's message can be compared as it stands, since every row here expects a failure.
    EXPECT_EQ(utils::VerifySign(c.data, c.path, c.sign).Message(), c.err) << c.name;
  }
}

// The certificate's Base64 text fills whole 64-character lines.
TEST(VerifySign, CertificateOfWholeLinesLoads) {
  const KeySet& k = SharedKeys();
  TempDir dir;
  std::string der;
  // 48 bytes of DER make exactly 64 Base64 characters. The common name grows from 1 to 96 letters
  // until the certificate's size is a multiple of 48.
  for (int n = 1; n <= 96 && (der.empty() || der.size() % 48 != 0); ++n) {
    der = testsupport::CertificateDer(k.gateway, std::string(static_cast<std::size_t>(n), 'g'));
  }
  // Catches the loop running out of lengths, in which case the rest would test an ordinary
  // certificate.
  ASSERT_EQ(der.size() % 48, 0u);
  ASSERT_EQ(utils::Base64Encode(der).size() % 64, 0u);
  const std::string path = dir.Write("whole.cer", der);
  const std::string data = utils::Sha1("t");
  EXPECT_FALSE(utils::VerifySign(data, path, utils::Sign(data, k.gatewayPfx, k.password).first));
  auto [wrapped, err] = utils::PublicEncrypt("0123456789abcdef", path);
  ASSERT_FALSE(err) << err.Message();
  // Opening with the gateway's store proves that the right key was read from the certificate, not
  // merely that some key was.
  EXPECT_EQ(utils::PrivateDecrypt(wrapped, k.gatewayPfx, k.password).first, "0123456789abcdef");
}

// Nothing is kept between calls: a replaced file counts on the next call.
TEST(KeyFiles, ReplacedFilesTakeEffectAtOnce) {
  const KeySet& k = SharedKeys();
  TempDir dir;
  const std::string cer = dir.Join("velmora.cer");
  const std::string pfx = dir.Join("client.pfx");
  const std::string data = utils::Sha1("t");

  // The certificate starts as the gateway's and the key store as the merchant's; further down each
  // path gets the other party's file.
  std::filesystem::copy_file(k.gateway.certDer, cer);
  std::filesystem::copy_file(k.merchantPfx, pfx);
  auto [first, e1] = utils::PublicEncrypt("k1", cer);
  auto [hmac1, e2] = utils::Sign(data, pfx, k.password);

  std::filesystem::copy_file(k.merchant.certDer, cer,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(k.gatewayPfx, pfx, std::filesystem::copy_options::overwrite_existing);
  auto [second, e3] = utils::PublicEncrypt("k2", cer);
  auto [hmac2, e4] = utils::Sign(data, pfx, k.password);

  // Each result is checked against the party whose file was in place at the time of its call. A
  // key kept from the first round would make the k2 and hmac2 checks fail.
  EXPECT_EQ(utils::PrivateDecrypt(first, k.gatewayPfx, k.password).first, "k1");
  EXPECT_EQ(utils::PrivateDecrypt(second, k.merchantPfx, k.password).first, "k2");
  EXPECT_FALSE(utils::VerifySign(data, k.merchant.certDer, hmac1));
  EXPECT_FALSE(utils::VerifySign(data, k.gateway.certDer, hmac2));
}

// The key a source gives for a key store or a certificate, as a pair.
std::pair<utils::PKey, base::Error> KeyFrom(const utils::KeySource& source, bool keyStore,
                                            const std::string& file, const std::string& password) {
  // A key store already answers with a pair. A certificate answers with a struct, whose key and
  // error are moved out; its readFailed flag is not passed on.
  if (keyStore) return source.KeyStore(file, password);
  utils::CertificateKey c = source.Certificate(file);
  return {std::move(c.key), std::move(c.error)};
}

// Whether key is the public half read from pubPem.
bool IsKeyOf(EVP_PKEY* key, const std::string& pubPem) {
  // The deleters free the BIO and the key on every return path.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(pubPem.c_str(), "r"), &BIO_free);
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pub(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  // EVP_PKEY_eq returns 1 for equal, 0 for different and a negative value when it cannot compare,
  // so only 1 counts. It compares the public parts, so a private key from a store can be held
  // against a public PEM.
  return pub && key != nullptr && EVP_PKEY_eq(key, pub.get()) == 1;
}

// Sets the file's access and modification times back to those of before.
void RestoreTimes(const std::string& file, const struct stat& before) {
  // utimensat wants the access time first and the modification time second. The change time cannot
  // be set this way and moves on with the call.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  // A fatal assertion in a helper leaves only the helper; the caller runs on with the failure
  // recorded.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// The merchant's and the gateway's key store and certificate, each pair of
// the same size, so that one replaced by the other leaves the size (and,
// set back, the time stamps) as it was. A key store's DER ignores bytes
// after it; a certificate's common name is lengthened to match.
struct SameSizeFiles {
  std::string merchantPfx, gatewayPfx, merchantCer, gatewayCer;
  SameSizeFiles() {
    const KeySet& k = SharedKeys();
    merchantPfx = Slurp(k.merchantPfx);
    gatewayPfx = Slurp(k.gatewayPfx);
    // The shorter store is filled with zero bytes up to the longer one's size.
    const std::size_t n = std::max(merchantPfx.size(), gatewayPfx.size());
    merchantPfx.resize(n, '\0');
    gatewayPfx.resize(n, '\0');
    merchantCer = testsupport::CertificateDer(k.merchant, std::string(40, 'm'));
    // The merchant's name has a fixed 40 letters and the gateway's is tried from 1 to 79 until the
    // sizes agree. If none fits, the last try is kept and the size check at the start of the test
    // that uses it fails.
    for (std::size_t len = 1; len < 80 && gatewayCer.size() != merchantCer.size(); ++len) {
      gatewayCer = testsupport::CertificateDer(k.gateway, std::string(len, 'g'));
    }
  }
};

const SameSizeFiles& SameSize() {
  static const SameSizeFiles s;
  return s;
}

// Each source hands its held key out again only while what it compares is
// the same: the bytes (FreshKeys) or the file's version (HeldKeys), and the
// password. A replaced file counts on the next call, also when it keeps its
// size and time stamps.
TEST(KeyFiles, HeldKeysFollowEveryChangeOfTheFile) {
  const KeySet& k = SharedKeys();
  const SameSizeFiles& same = SameSize();
  ASSERT_EQ(same.merchantCer.size(), same.gatewayCer.size());
  namespace fs = std::filesystem;
  using Change = std::function<void(const std::string& file, const TempDir& dir)>;
  // The two flags differ where the bytes stay and the file's version changes. After a touch,
  // FreshKeys still returns the same key object while HeldKeys decodes again.
  struct Case {
    const char* name;
    bool keyStore;
    Change change;
    const char* password;  // of the second call; nullptr: the right one
    bool sameFresh;        // FreshKeys' second call returns its first call's key
    bool sameHeld;         // HeldKeys' does
    bool gatewayAfter;     // the second key is the gateway's (the file was replaced by it)
    std::string error;     // of the second call
  };
  const auto overwrite = [&](bool keyStore) -> Change {
    // keyStore is captured by value because the returned function outlives the call that made it.
    return [&k, keyStore](const std::string& file, const TempDir&) {
      fs::copy_file(keyStore ? k.gatewayPfx : k.gateway.certDer, file,
                    fs::copy_options::overwrite_existing);
    };
  };
  const auto renameOver = [&](bool keyStore) -> Change {
    return [&k, keyStore](const std::string& file, const TempDir& dir) {
      // The new file is made in the same directory, since a rename works only within one file
      // system. The path then leads to a different file, where the overwrite above keeps the same
      // one.
      const std::string next = dir.Join("next");
      fs::copy_file(keyStore ? k.gatewayPfx : k.gateway.certDer, next);
      fs::rename(next, file);
    };
  };
  // The other key's bytes written in place: the same size, the time stamps
  // set back.
  const auto sameSizeAndTime = [&](bool keyStore) -> Change {
    return [&same, keyStore](const std::string& file, const TempDir&) {
      // The times are taken before the write, so that they can be put back afterwards.
      struct stat before {};
      ASSERT_EQ(::stat(file.c_str(), &before), 0);
      // A directory of its own, so the source file does not appear next to the file being
      // replaced.
      testsupport::TempDir scratch;
      fs::copy_file(scratch.Write("g", keyStore ? same.gatewayPfx : same.gatewayCer), file,
                    fs::copy_options::overwrite_existing);
      RestoreTimes(file, before);
      struct stat after {};
      // Checks the premise of the row: size and modification time, down to the nanosecond, must
      // look untouched. Otherwise a simple comparison of the two would be enough to pass.
      ASSERT_EQ(::stat(file.c_str(), &after), 0);
      ASSERT_EQ(after.st_size, before.st_size);
      ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
      ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    };
  };
  // The same bytes under a new name, or a new time: nothing to decode again.
  const auto copiedOver = [](const std::string& file, const TempDir& dir) {
    const std::string next = dir.Join("next");
    fs::copy_file(file, next);
    fs::rename(next, file);
  };
  const Change touch = [](const std::string& file, const TempDir&) {
    // Five seconds is a visible step even on a file system with coarse time stamps.
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
  };
  const Change nothing = [](const std::string&, const TempDir&) {};
  const Change remove = [](const std::string& file, const TempDir&) { fs::remove(file); };
  // Columns after the name: key store or certificate, the change, the second password, same key
  // object from FreshKeys, same from HeldKeys, whether the gateway's key is expected, and the
  // error.
  const std::vector<Case> cases = {
      {"key store unchanged", true, nothing, nullptr, true, true, false, ""},
      {"key store rewritten in place", true, overwrite(true), nullptr, false, false, true, ""},
      {"key store renamed over", true, renameOver(true), nullptr, false, false, true, ""},
      {"key store replaced, same size and time", true, sameSizeAndTime(true), nullptr, false, false,
       true, ""},
      {"key store touched", true, touch, nullptr, true, false, false, ""},
      {"key store copied over itself", true, copiedOver, nullptr, true, false, false, ""},
      {"key store removed", true, remove, nullptr, false, false, false, "no such file"},
      {"another password", true, nothing, "not the password", false, false, false,
       "pkcs12: decryption password incorrect"},
      {"certificate unchanged", false, nothing, nullptr, true, true, false, ""},
      {"certificate rewritten in place", false, overwrite(false), nullptr, false, false, true, ""},
      {"certificate renamed over", false, renameOver(false), nullptr, false, false, true, ""},
      {"certificate replaced, same size and time", false, sameSizeAndTime(false), nullptr, false,
       false, true, ""},
      {"certificate touched", false, touch, nullptr, true, false, false, ""},
      {"certificate copied over itself", false, copiedOver, nullptr, true, false, false, ""},
      {"certificate removed", false, remove, nullptr, false, false, false, "no such file"},
  };
  // The same source object serves all the cases in turn, so keys from earlier cases may still be
  // held when the next one starts.
  for (bool fresh : {true, false}) {
    const utils::KeySource& source = fresh ? utils::FreshKeys() : utils::HeldKeys();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(fresh ? "FreshKeys: " : "HeldKeys: ") + c.name);
      // A new directory per case gives each a path of its own.
      TempDir dir;
      const std::string file = dir.Join(c.keyStore ? "key.pfx" : "key.cer");
      dir.Write(c.keyStore ? "key.pfx" : "key.cer",
                c.keyStore ? same.merchantPfx : same.merchantCer);
      // The first call loads the merchant's key and gives the source something to hold before the
      // file changes.
      auto [first, e1] = KeyFrom(source, c.keyStore, file, k.password);
      ASSERT_FALSE(e1) << e1.Message();
      c.change(file, dir);
      auto [second, e2] = KeyFrom(source, c.keyStore, file, c.password ? c.password : k.password);
      if (!c.error.empty()) {
        ASSERT_TRUE(e2);
        // Only part of the message is compared, since the full text contains the case's path.
        EXPECT_NE(e2.Message().find(c.error), std::string::npos) << e2.Message();
        // A removed file or a wrong password must not be answered with the key still held from the
        // first call.
        EXPECT_EQ(second, nullptr);
        continue;
      }
      ASSERT_FALSE(e2) << e2.Message();
      // first is still owned here. Had it been released, a newly decoded key could get the same
      // address and pass for the held one.
      EXPECT_EQ(second.get() == first.get(), fresh ? c.sameFresh : c.sameHeld);
      // Checks which key it is, apart from whether the object is the same. A stale merchant key
      // after a replacement fails here.
      EXPECT_TRUE(IsKeyOf(second.get(), c.gatewayAfter ? k.gateway.pubPem : k.merchant.pubPem));
    }
  }
}

// A file that fails fails on every call, the same way, however good it was
// before; once mended it serves again.
TEST(KeyFiles, FailuresAreNeverHeld) {
  const KeySet& k = SharedKeys();
  const Fixtures& f = F();
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    // Breaks the file (or the password) and gives the error to expect, then
    // mends it.
    std::function<std::string(const std::string& file, std::string& password)> breakIt;
    // Left empty, it means that the file is put back with restore.
    std::function<void(const std::string& file, std::string& password)> mend = nullptr;
    // A certificate is read without a password, so the wrong-password case has nothing to break
    // there.
    bool keyStoreOnly = false;
    bool skipAsRoot = false;
  };
  const auto restore = [&](bool keyStore) {
    return [&k, keyStore](const std::string& file, std::string&) {
      // Removes before copying, because what lies there may be a FIFO or a file without
      // permissions that a plain overwrite could not replace. Removing a file that is already gone
      // is not an error.
      fs::remove(file);
      fs::copy_file(keyStore ? k.merchantPfx : k.merchant.certDer, file);
    };
  };
  const std::vector<Case> cases = {
      {"missing",
       [](const std::string& file, std::string&) {
         fs::remove(file);
         return "open " + file + ": no such file or directory";
       }},
      {"a FIFO",
       [](const std::string& file, std::string&) {
         fs::remove(file);
         // Opening a FIFO for reading normally waits for a writer, and there is none here. The
         // reader must refuse it without blocking, or the test would hang.
         EXPECT_EQ(::mkfifo(file.c_str(), 0600), 0);
         return "open " + file + ": not a regular file";
       }},
      {"larger than 1 MiB",
       [](const std::string& file, std::string&) {
         // One byte over the limit, 1,048,577 in all. The file grows with zero bytes and keeps its
         // valid beginning, so only its size is at fault.
         std::filesystem::resize_file(file, (std::size_t{1} << 20) + 1);
         return "read " + file + ": larger than 1 MiB";
       }},
      {"not readable",
       [](const std::string& file, std::string&) {
         EXPECT_EQ(::chmod(file.c_str(), 0), 0);
         return "open " + file + ": permission denied";
       },
       {},
       false,
       true},
      {"garbage",
       [&f](const std::string& file, std::string&) {
         fs::copy_file(f.garbage, file, fs::copy_options::overwrite_existing);
         // The name tells which kind of file the case works on, and the two kinds report garbage
         // differently.
         return std::string(file.ends_with(".pfx") ? "pkcs12: " : "public key error");
       }},
      {"wrong password",
       [](const std::string&, std::string& password) {
         // The file stays good. A source that compared the file alone would wrongly return the
         // held key.
         password += "0";
         return std::string("pkcs12: decryption password incorrect");
       },
       [&k](const std::string&, std::string& password) { password = k.password; }, true},
  };
  for (bool fresh : {true, false}) {
    const utils::KeySource& source = fresh ? utils::FreshKeys() : utils::HeldKeys();
    for (bool keyStore : {true, false}) {
      for (const Case& c : cases) {
        if (c.keyStoreOnly && !keyStore) continue;
        SCOPED_TRACE(std::string(fresh ? "FreshKeys, " : "HeldKeys, ") +
                     (keyStore ? "key store: " : "certificate: ") + c.name);
        if (c.skipAsRoot && ::geteuid() == 0) continue;  // root reads every file
        TempDir dir;
        const std::string file = dir.Join(keyStore ? "key.pfx" : "key.cer");
        fs::copy_file(keyStore ? k.merchantPfx : k.merchant.certDer, file);
        std::string password = k.password;
        // A successful load first, so that there is a good key which the failing calls could be
        // answered with by mistake.
        auto [good, e0] = KeyFrom(source, keyStore, file, password);
        ASSERT_FALSE(e0) << e0.Message();
        const std::string want = c.breakIt(file, password);
        // The second round shows that the first failure neither left something usable behind nor
        // changed the error.
        for (int round = 0; round < 2; ++round) {
          auto [key, err] = KeyFrom(source, keyStore, file, password);
          EXPECT_EQ(key, nullptr) << round;
          // A prefix is enough, because the messages for garbage in a key store go on after
          // "pkcs12: ".
          EXPECT_TRUE(err.Message().starts_with(want)) << round << ": " << err.Message();
        }
        (c.mend ? c.mend : restore(keyStore))(file, password);
        // A remembered failure would show up here, where the file or password is good again.
        auto [mended, e1] = KeyFrom(source, keyStore, file, password);
        ASSERT_FALSE(e1) << e1.Message();
        EXPECT_TRUE(IsKeyOf(mended.get(), k.merchant.pubPem));
      }
    }
  }
  // An unreadable certificate is told apart from one that holds no key.
  TempDir dir;
  // A missing file sets readFailed. A file that was read but does not hold a certificate leaves it
  // unset, though both return an error.
  EXPECT_TRUE(utils::FreshKeys().Certificate(dir.Join("missing.cer")).readFailed);
  EXPECT_FALSE(utils::FreshKeys().Certificate(f.garbage).readFailed);
}

// Each thread keeps its own: a key never leaves the library context of the
// thread that decoded it.
TEST(KeyFiles, HeldKeysStayOnTheirThread) {
  const KeySet& k = SharedKeys();
  for (bool fresh : {true, false}) {
    SCOPED_TRACE(fresh ? "FreshKeys" : "HeldKeys");
    const utils::KeySource& held = fresh ? utils::FreshKeys() : utils::HeldKeys();
    // Loads the same store twice on the calling thread and reports whether both calls gave one
    // object, along with its address.
    const auto twice = [&](EVP_PKEY*& out, bool& same) {
      // Gives the thread a library context of its own before its first key is decoded.
      utils::InitCryptoThread();
      auto [a, e1] = held.KeyStore(k.merchantPfx, k.password);
      auto [b, e2] = held.KeyStore(k.merchantPfx, k.password);
      same = !e1 && !e2 && a.get() == b.get();
      out = a.get();  // compared only: the thread's held copy keeps it alive until the thread ends
    };
    // Written by the threads and read here only after the joins, so no lock is needed.
    EVP_PKEY* p1 = nullptr;
    EVP_PKEY* p2 = nullptr;
    bool same1 = false, same2 = false;
    std::thread t1([&] {
      twice(p1, same1);
      // The second thread runs and ends inside the first, whose held key is therefore still alive.
      // If the first had ended already, its key's address could be used again and p1 could equal
      // p2 by chance.
      std::thread t2([&] { twice(p2, same2); });
      t2.join();
    });
    t1.join();
    EXPECT_TRUE(same1);
    EXPECT_TRUE(same2);
    // Same path, same password and same bytes, and still two objects: nothing is handed from one
    // thread to the other.
    EXPECT_NE(p1, p2);
  }
}

// A held key signs, unwraps, checks and wraps as a freshly decoded one: the
// signature is the same bytes, the rest round-trips.
TEST(KeyFiles, HeldKeysGiveTheSameAnswers) {
  const KeySet& k = SharedKeys();
  TempDir dir;
  // Both files are the merchant's, so one key pair can sign and verify as well as wrap and unwrap.
  const std::string pfx = dir.Join("client.pfx");
  const std::string cer = dir.Join("velmora.cer");
  std::filesystem::copy_file(k.merchantPfx, pfx);
  std::filesystem::copy_file(k.merchant.certDer, cer);
  const std::string data = utils::Sha1("amount#100#merchantId#M1#");
  // Computed without the key sources, so a held key that gave a wrong signature every time would
  // not go unnoticed.
  const std::string reference = ReferenceHmac(k.merchant.keyPem, Decoded(data));
  const std::string aesKey = "0123456789abcdef";
  for (int call = 0; call < 3; ++call) {  // the first decodes, the others use the held keys
    SCOPED_TRACE(call);
    auto [hmac, e1] = utils::Sign(data, pfx, k.password);
    ASSERT_FALSE(e1) << e1.Message();
    EXPECT_EQ(hmac, reference);
    EXPECT_FALSE(utils::VerifySign(data, cer, hmac));
    // A held certificate must still reject, not just accept.
    EXPECT_EQ(utils::VerifySign(utils::Sha1("other"), cer, hmac).Message(),
              "crypto/rsa: verification error");
    auto [wrapped, e2] = utils::PublicEncrypt(aesKey, cer);
    ASSERT_FALSE(e2) << e2.Message();
    // The wrapped text is random and cannot be compared between calls, so it is opened again
    // instead.
    EXPECT_EQ(utils::PrivateDecrypt(wrapped, pfx, k.password).first, aesKey);
  }
}

// --- PublicEncrypt and PrivateDecrypt -----------------------------------

TEST(Envelope, WrapsRandomlyAndOpens) {
  const KeySet& k = SharedKeys();
  const std::string key = "a1B2c3D4e5F6g7H8";
  auto [w1, e1] = utils::PublicEncrypt(key, k.gateway.certDer);
  auto [w2, e2] = utils::PublicEncrypt(key, k.gateway.certDer);
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  EXPECT_EQ(w1.size(), 344u);
  // PKCS #1 v1.5 encryption fills up with random bytes, so the same key wrapped twice gives two
  // different texts.
  EXPECT_NE(w1, w2);
  for (const std::string& w : {w1, w2}) {
    auto [opened, err] = utils::PrivateDecrypt(w, k.gatewayPfx, k.password);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(opened, key);
  }
  // The longest text a 2048-bit key can wrap: 256 - 11 bytes.
  const std::string longest(245, 'L');
  auto [w3, e3] = utils::PublicEncrypt(longest, k.merchant.certDer);
  ASSERT_FALSE(e3) << e3.Message();
  // Wrapped with the certificate and opened with the legacy store, which holds the same merchant
  // key.
  EXPECT_EQ(utils::PrivateDecrypt(w3, k.merchantLegacyPfx, k.password).first, longest);
}

TEST(Envelope, PublicEncryptFailures) {
  const KeySet& k = SharedKeys();
  const Fixtures& f = F();
  const std::string missing = f.dir.Join("missing.cer");
  using utils::WrapFault;
  // Each call must give both a message and a fault. Three rows share the text "public key error",
  // and the missing file is told apart from them by kUnreadable. The last row is one byte over the
  // 245 that fit.
  struct Case {
    const char* name;
    std::string data, path, err;
    WrapFault fault;  // picks the console's extra line ("perr:", "cherr:")
  } cases[] = {
      {"missing file", "k", missing, "open " + missing + ": no such file or directory",
       WrapFault::kUnreadable},
      {"PEM certificate", "k", k.gateway.certPem, "public key error", WrapFault::kCertificate},
      {"empty file", "k", f.empty, "public key error", WrapFault::kCertificate},
      {"EC certificate", "k", f.ec.certDer, "public key error", WrapFault::kCertificate},
      {"text too long for the key", std::string(246, 'L'), k.gateway.certDer,
       "crypto/rsa: ", WrapFault::kEncryption},
  };
  for (const auto& c : cases) {
    // Capturing starts before both calls and ends before the checks, so whatever either function
    // prints lands in printed.
    testing::internal::CaptureStdout();
    auto [wrapped, err] = utils::PublicEncrypt(c.data, c.path);
    // WrapKey gets the same input as PublicEncrypt and must agree with it in result and message;
    // it adds the fault.
    utils::WrappedKey w = utils::WrapKey(c.data, c.path);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(wrapped, "") << c.name;
    EXPECT_EQ(err.Message().rfind(c.err, 0), 0u) << c.name << ": " << err.Message();
    EXPECT_EQ(w.key, "") << c.name;
    EXPECT_EQ(w.error.Message(), err.Message()) << c.name;
    EXPECT_EQ(w.fault, c.fault) << c.name;
    // Neither function writes the extra console line itself.
    EXPECT_EQ(printed, "") << c.name;
  }
}

// A block that decrypts with the merchant's key to bad PKCS #1 padding.
std::string BadPaddingFor(const Identity& id) {
  BIO* bio = BIO_new_file(id.pubPem.c_str(), "rb");
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // Without padding the block must be exactly as long as the modulus, 256 bytes for 2048 bits.
  std::string block(256, 'x');
  // The leading zero byte keeps the block, read as a number, below the modulus, as raw RSA
  // requires.
  block[0] = 0;
  block[1] = 1;  // block type 1 is for signatures, never for encryption
  std::string out(256, '\0');
  size_t len = out.size();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // RSA_NO_PADDING encrypts the block as it stands; any padding mode would put a valid frame
  // around it and undo the point.
  bool ok =
      EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
      EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                       reinterpret_cast<const unsigned char*>(block.data()), block.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  EXPECT_TRUE(ok);
  return utils::Base64Encode(out);
}

TEST(Envelope, PrivateDecryptFailures) {
  const KeySet& k = SharedKeys();
  const Fixtures& f = F();
  const std::string key = "a1B2c3D4e5F6g7H8";
  const std::string forMerchant = utils::PublicEncrypt(key, k.merchant.certDer).first;
  const std::string forGateway = utils::PublicEncrypt(key, k.gateway.certDer).first;
  const std::string missing = f.dir.Join("missing.pfx");
  // want and err can both be set: with "x" after the padding the key opens and Bad(344) is
  // reported. "fault inside" decodes 100 characters to 75 bytes, too few for the key, and the
  // decryption error replaces the decoding error. Cut to 340 characters, 255 bytes remain, with
  // the same outcome.
  struct Case {
    const char* name;
    std::string data, path, password, want, err;
  } cases[] = {
      {"missing key store", forMerchant, missing, k.password, "",
       "open " + missing + ": no such file or directory"},
      {"wrong password", forMerchant, k.merchantPfx, "123", "",
       "pkcs12: decryption password incorrect"},
      {"EC key", forMerchant, f.ecPfx, k.password, "", "pkcs12: private key is not an RSA key"},
      {"wrapped for another key", forGateway, k.merchantPfx, k.password, "",
       "crypto/rsa: decryption error"},
      {"bad padding", BadPaddingFor(k.merchant), k.merchantPfx, k.password, "",
       "crypto/rsa: decryption error"},
      {"cut short", forMerchant.substr(0, 340), k.merchantPfx, k.password, "",
       "crypto/rsa: decryption error"},
      {"empty", "", k.merchantPfx, k.password, "", "crypto/rsa: decryption error"},
      {"fault inside", forMerchant.substr(0, 100) + "!" + forMerchant.substr(101), k.merchantPfx,
       k.password, "", "crypto/rsa: decryption error"},
      {"garbage after padding", forMerchant + "x", k.merchantPfx, k.password, key, Bad(344)},
      {"legacy store", forMerchant, k.merchantLegacyPfx, k.password, key, ""},
  };
  for (const auto& c : cases) {
    auto [opened, err] = utils::PrivateDecrypt(c.data, c.path, c.password);
    EXPECT_EQ(opened, c.want) << c.name;
    // The RSA failures share one message, so a wrong key, bad padding and a wrong length cannot be
    // told apart from outside.
    EXPECT_EQ(err.Message(), c.err) << c.name;
  }
}

// --- AES-ECB ------------------------------------------------------------

const std::string kKey16 = "0123456789abcdef";
const std::string kKey24 = "0123456789abcdefghijklmn";
const std::string kKey32 = "0123456789abcdefghijklmnopqrstuv";

TEST(Aes, BlockCipherKnownAnswers) {
  // FIPS-197 appendix C: key 00 01 02 ..., plaintext 00 11 22 ... ff.
  struct Case {
    int keyLen;
    std::string cipher;
  } cases[] = {
      {16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {32, "8ea2b7ca516745bfeafc49904b496089"},
  };
  const std::string plain = Unhex("00112233445566778899aabbccddeeff");
  for (const auto& c : cases) {
    std::string key;
    // The key bytes count up from 0, as many as the row asks for.
    for (int i = 0; i < c.keyLen; ++i) key.push_back(static_cast<char>(i));
    auto [block, err] = utils::NewAESCipher(key);
    ASSERT_FALSE(err);
    // Both buffers are sized beforehand, as CryptBlocks writes through spans.
    std::string out(16, '\0'), back(16, '\0');
    // One full block goes straight through the mode without padding, so the output is the
    // published 16 bytes and no more.
    ASSERT_FALSE(utils::NewECBEncryptEr(*block)->CryptBlocks(Out(out), In(plain)));
    EXPECT_EQ(Hex(out), c.cipher) << c.keyLen;
    ASSERT_FALSE(utils::NewECBDecryptEr(*block)->CryptBlocks(Out(back), In(out)));
    EXPECT_EQ(back, plain) << c.keyLen;
  }
}

TEST(Aes, PaddedLengths) {
  // Padding always adds at least one byte. 15 bytes become 16 and 24 characters, while 16 become
  // 32 and 44 characters, the last block being sixteen bytes of value 16.
  struct Case {
    std::size_t len, b64, lastBlockPad;
  } cases[] = {{0, 24, 16}, {15, 24, 1}, {16, 44, 16}, {17, 44, 15}};
  for (const auto& c : cases) {
    auto [b64, err] = utils::AesECBEncrypt(std::string(c.len, 'p'), kKey16);
    ASSERT_FALSE(err);
    EXPECT_EQ(b64.size(), c.b64) << c.len;
    // Decrypt without unpadding to see the padding bytes themselves.
    std::string ct = Decoded(b64), raw(ct.size(), '\0');
    auto block = utils::NewAESCipher(kKey16).first;
    ASSERT_FALSE(utils::NewECBDecryptEr(*block)->CryptBlocks(Out(raw), In(ct)));
    // Every padding byte is compared, not just the last one, which is the only one the unpadding
    // reads.
    EXPECT_EQ(raw, std::string(c.len, 'p') +
                       std::string(c.lastBlockPad, static_cast<char>(c.lastBlockPad)))
        << c.len;
  }
}

TEST(Aes, RoundTrips) {
  // 300 bytes go past 255 and start again at 0, so every byte value occurs, among them those that
  // look like padding.
  std::string binary;
  for (int i = 0; i < 300; ++i) binary.push_back(static_cast<char>(i));
  // Lengths on both sides of a block's end, where the amount of padding jumps from 1 to 16.
  const std::string texts[] = {"",
                               "a",
                               std::string(15, 'x'),
                               std::string(16, 'x'),
                               std::string(17, 'x'),
                               "{\"merchantId\":\"商户\"}",
                               binary,
                               std::string(1000, 'm')};
  for (const std::string& key : {kKey16, kKey24, kKey32}) {
    for (const std::string& t : texts) {
      auto [enc, e1] = utils::AesECBEncrypt(t, key);
      auto [dec, e2] = utils::AesECBDecrypt(enc, key);
      EXPECT_FALSE(e1);
      EXPECT_FALSE(e2) << e2.Message();
      EXPECT_EQ(dec, t) << key.size() << "/" << t.size();
    }
  }
}

TEST(Aes, EqualBlocksGiveEqualBlocks) {
  // Two equal blocks of text and one of padding make 48 bytes. ECB encrypts each block on its own,
  // so the first two come out equal and the padding block differs.
  std::string ct = Decoded(utils::AesECBEncrypt(kKey16 + kKey16, kKey24).first);
  ASSERT_EQ(ct.size(), 48u);
  EXPECT_EQ(ct.substr(0, 16), ct.substr(16, 16));
  EXPECT_NE(ct.substr(0, 16), ct.substr(32, 16));
}

TEST(Aes, Failures) {
  auto block = utils::NewAESCipher(kKey16).first;
  // Encrypts whole blocks without padding them, so a row can choose the last byte that the
  // unpadding will see.
  auto rawBlock = [&](std::string plain) {
    std::string out(plain.size(), '\0');
    EXPECT_FALSE(utils::NewECBEncryptEr(*block)->CryptBlocks(Out(out), In(plain)));
    return utils::Base64Encode(out);
  };
  const std::string valid = utils::AesECBEncrypt("hello", kKey16).first;
  // The rows also fix the order of the checks: with faulty Base64 and a short key at once, the
  // Base64 fault at 24 is reported. A last byte of 0x20 asks for 32 of 16 bytes and is refused, 0
  // removes nothing, and 3 leaves 13 of 16.
  struct Case {
    const char* name;
    bool encrypt;
    std::string data, key, want, err;
  } cases[] = {
      {"encrypt, empty key", true, "t", "", "", "crypto/aes: invalid key size 0"},
      {"encrypt, key of 15", true, "t", kKey16.substr(0, 15), "",
       "crypto/aes: invalid key size 15"},
      {"encrypt, key of 33", true, "t", kKey32 + "w", "", "crypto/aes: invalid key size 33"},
      {"decrypt, key of 15", false, valid, kKey16.substr(0, 15), "",
       "crypto/aes: invalid key size 15"},
      {"decrypt, empty key", false, valid, "", "", "crypto/aes: invalid key size 0"},
      {"Base64 before key", false, valid + "!", "short", "", Bad(24)},
      {"15 bytes", false, utils::Base64Encode(std::string(15, 'c')), kKey16, "",
       "crypto/cipher: input not full blocks"},
      {"17 bytes", false, utils::Base64Encode(std::string(17, 'c')), kKey16, "",
       "crypto/cipher: input not full blocks"},
      {"nothing to unpad", false, "", kKey16, "", "pkcs7: nothing to unpad"},
      {"pad longer than text", false, rawBlock(std::string(15, 'q') + "\x20"), kKey16, "",
       "pkcs7: padding length 32 exceeds data length 16"},
      {"last byte 0 keeps all", false, rawBlock(std::string(15, 'q') + '\0'), kKey16,
       std::string(15, 'q') + '\0', ""},
      {"last byte 3 removes three", false, rawBlock(std::string(15, 'q') + "\x03"), kKey16,
       std::string(13, 'q'), ""},
  };
  for (const auto& c : cases) {
    // Encryption returns Base64 and decryption takes it, so want is plain text in the decrypt
    // rows.
    auto [out, err] =
        c.encrypt ? utils::AesECBEncrypt(c.data, c.key) : utils::AesECBDecrypt(c.data, c.key);
    EXPECT_EQ(out, c.want) << c.name;
    EXPECT_EQ(err.Message(), c.err) << c.name;
  }
}

TEST(Pkcs7, PadAndUnpad) {
  // added is blockSize - len % blockSize. 31 bytes get 1, 5 bytes in blocks of 8 get 3, and a
  // length that already fits, 0 included, gets a whole block.
  struct Pad {
    std::size_t len;
    int blockSize;
    std::size_t added;
  } pads[] = {{0, 16, 16}, {1, 16, 15}, {15, 16, 1}, {16, 16, 16}, {31, 16, 1}, {5, 8, 3}};
  for (const auto& p : pads) {
    std::string padded = utils::PKCS7Padding(std::string(p.len, 'a'), p.blockSize);
    EXPECT_EQ(padded, std::string(p.len, 'a') + std::string(p.added, static_cast<char>(p.added)))
        << p.len;
  }
  // 31 letters and a last byte of 20. Removing 20 of 32 leaves 12, although 20 is more than an AES
  // block: the limit is the length of the text.
  std::string thirtyTwo(31, 'b');
  thirtyTwo.push_back(20);
  // Only the last byte counts. "ab", 7, 2 loses two bytes although the 7 does not match. "abc"
  // with 4 loses everything and is accepted, but "ab" with 4 has only three bytes and is refused.
  struct Unpad {
    const char* name;
    std::string in, out;
    bool refused;
  } unpads[] = {
      {"last byte 0", std::string(15, 'a') + '\0', std::string(15, 'a') + '\0', false},
      {"20 of 32", thirtyTwo, std::string(12, 'b'), false},
      {"other pad bytes unchecked", "ab\x07\x02", "ab", false},
      {"all of it", "abc\x04", "", false},
      {"empty", "", "", true},
      {"longer than the text", "ab\x04", "", true},
  };
  for (const auto& u : unpads) {
    auto [out, err] = utils::PKCS7UnPadding(u.in);
    EXPECT_EQ(out, u.out) << u.name;
    EXPECT_EQ(static_cast<bool>(err), u.refused) << u.name;
  }
}

TEST(Ecb, CryptBlocksRefusalsAndBuffers) {
  // block has to outlive the modes made from it: the check of b below shows that they point to it
  // and hold no copy.
  auto block = utils::NewAESCipher(kKey16).first;
  auto enc = utils::NewECBEncryptEr(*block);
  EXPECT_EQ(enc->BlockSize(), 16);
  EXPECT_EQ(utils::newECB(*block).blockSize, 16);
  EXPECT_EQ(utils::newECB(*block).b, block.get());

  std::string src(32, 's'), small(16, '\0'), big(48, '*'), fifteen(15, 's'), empty;
  // The destination has room for 48 bytes here, so only the 15 bytes of input can be the cause.
  EXPECT_EQ(enc->CryptBlocks(Out(big), In(fifteen)).Message(),
            "crypto/cipher: input not full blocks");
  EXPECT_EQ(enc->CryptBlocks(Out(small), In(src)).Message(),
            "crypto/cipher: output smaller than input");
  EXPECT_EQ(utils::NewECBDecryptEr(*block)->CryptBlocks(Out(small), In(src)).Message(),
            "crypto/cipher: output smaller than input");
  // Empty input counts as zero whole blocks: it succeeds and writes nothing.
  std::string untouched = big;
  EXPECT_FALSE(enc->CryptBlocks(Out(big), In(empty)));
  EXPECT_EQ(big, untouched);

  // A longer dst is written only as far as src goes.
  ASSERT_FALSE(enc->CryptBlocks(Out(big), In(src)));
  // The last 16 of the 48 bytes still hold the stars they were filled with.
  EXPECT_EQ(big.substr(32), std::string(16, '*'));
  // In place, and shifted by one block over the same buffer.
  std::string inPlace = src;
  // Source and destination are the same memory, and the result must match the one made in separate
  // buffers.
  ASSERT_FALSE(enc->CryptBlocks(Out(inPlace), In(inPlace)));
  EXPECT_EQ(inPlace, big.substr(0, 32));
  // The source lies at 16 to 47 and the destination at 0 to 31. Working from the front, each write
  // lands one block behind the block just read, so no source block is overwritten before its turn.
  std::string shifted = std::string(16, '\0') + src;
  std::span<std::uint8_t> all = Out(shifted);
  ASSERT_FALSE(enc->CryptBlocks(all.first(32), all.subspan(16, 32)));
  EXPECT_EQ(shifted.substr(0, 32), big.substr(0, 32));
}

// --- threads ------------------------------------------------------------

// Worker threads with and without a context of their own give the same
// results, legacy key stores included.
TEST(Threads, OwnContextAndProcessContextAgree) {
  const KeySet& k = SharedKeys();
  const std::string data = utils::Sha1("t");
  // Made on the main thread, as the value every worker has to reproduce.
  const std::string hmac = utils::Sign(data, k.merchantPfx, k.password).first;
  // One slot per thread, created before the threads start, so each writes its own without a lock.
  // The gtest checks stay on the main thread.
  std::vector<std::string> failures(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // i is captured by value, because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      // Threads 0 and 2 get a context of their own, 1 and 3 work in the process's.
      if (i % 2 == 0) {
        utils::InitCryptoThread();
        utils::InitCryptoThread();  // a second call changes nothing
      }
      for (int round = 0; round < 2; ++round) {
        // The first round signs with the legacy store and the second with the default one. Both
        // hold the same key, so both must give hmac.
        auto [h, e1] =
            utils::Sign(data, round == 0 ? k.merchantLegacyPfx : k.merchantPfx, k.password);
        auto [w, e2] = utils::PublicEncrypt(kKey16, k.merchant.certDer);
        auto [key, e3] = utils::PrivateDecrypt(w, k.merchantLegacyPfx, k.password);
        // Uses the key just unwrapped and not the constant, so the round goes through the whole
        // envelope.
        auto [ct, e4] = utils::AesECBEncrypt("payload", key);
        // VerifySign is true on failure here, like the errors before it.
        if (e1 || e2 || e3 || e4 || h != hmac || key != kKey16 ||
            utils::AesECBDecrypt(ct, kKey16).first != "payload" ||
            utils::VerifySign(data, k.merchant.certDer, h)) {
          failures[static_cast<std::size_t>(i)] =
              "thread " + std::to_string(i) + " round " + std::to_string(round);
        }
      }
    });
  }
  // Every thread must have ended before the slots are read.
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

}  // namespace
