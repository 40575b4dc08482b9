// The toolkit against the openssl command-line tool, run as a child process
// in a temporary directory: each side must accept what the other makes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "support/keys.hpp"
#include "support/paths.hpp"
#include "utils/RSAEncryptCert.hpp"
#include "utils/crypto.hpp"

namespace {

using testsupport::KeySet;
using testsupport::SharedKeys;
using testsupport::TempDir;

struct ChildRun {
  int status = -1;     // exit status, or -1 when the program did not exit normally
  std::string output;  // stdout and stderr together
};

// Runs args in dir with no input; the output goes through a file in dir.
ChildRun Exec(const std::string& dir, const std::vector<std::string>& args) {
  const std::string out = dir + "/.child-output";
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || fd < 0 || chdir(dir.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  ChildRun r;
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return r;
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  r.output = base::ReadWholeFile(out, 64 << 20).first;
  return r;
}

std::string Decoded(std::string_view b64) {
  auto [bytes, err] = utils::Base64Decode(b64);
  EXPECT_FALSE(err) << err.Message();
  return bytes;
}

std::string Read(const std::string& path) { return base::ReadWholeFile(path, 64 << 20).first; }

std::string Hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

class OpenSSLCli : public testing::Test {
 protected:
  void SetUp() override {
    if (Exec(dir.path(), {"openssl", "version"}).status != 0)
      GTEST_SKIP() << "openssl tool not installed";
  }
  // Runs openssl with args and expects success.
  ChildRun Ok(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    ChildRun r = Exec(dir.path(), args);
    EXPECT_EQ(r.status, 0) << args[1] << ": " << r.output;
    return r;
  }
  TempDir dir;
  const KeySet& k = SharedKeys();
};

TEST_F(OpenSSLCli, HmacVerifiesWithDgst) {
  const std::string text = "amount#100#merchantId#M1#";
  auto [hmac, err] = utils::Sign(utils::Sha1(text), k.merchantPfx, k.password);
  ASSERT_FALSE(err) << err.Message();
  dir.Write("digest.bin", Decoded(utils::Sha1(text)));
  dir.Write("other.bin", Decoded(utils::Sha1(text + "x")));
  dir.Write("sig.bin", Decoded(hmac));
  ChildRun r =
      Ok({"dgst", "-md5", "-verify", k.merchant.pubPem, "-signature", "sig.bin", "digest.bin"});
  EXPECT_NE(r.output.find("Verified OK"), std::string::npos) << r.output;
  EXPECT_NE(Exec(dir.path(), {"openssl", "dgst", "-md5", "-verify", k.merchant.pubPem, "-signature",
                              "sig.bin", "other.bin"})
                .status,
            0);
}

TEST_F(OpenSSLCli, DgstSignatureVerifiesWithVerifySign) {
  const std::string text = "orderId#O1#status#SUCCESS#";
  dir.Write("digest.bin", Decoded(utils::Sha1(text)));
  Ok({"dgst", "-md5", "-sign", k.gateway.keyPem, "-out", "sig.bin", "digest.bin"});
  const std::string hmac = utils::Base64Encode(Read(dir.Join("sig.bin")));
  EXPECT_FALSE(utils::VerifySign(utils::Sha1(text), k.gateway.certDer, hmac));
  EXPECT_TRUE(utils::VerifySign(utils::Sha1(text + " "), k.gateway.certDer, hmac));
}

TEST_F(OpenSSLCli, AesEcbMatchesEnc) {
  struct Case {
    std::string cipher, key, text;
  } cases[] = {
      {"aes-128-ecb", "a1B2c3D4e5F6g7H8", ""},
      {"aes-128-ecb", "a1B2c3D4e5F6g7H8", "{\"merchantId\":\"M1\",\"hmac\":\"x\"}"},
      {"aes-128-ecb", "a1B2c3D4e5F6g7H8", std::string(16, 's')},
      {"aes-192-ecb", "0123456789abcdefghijklmn", std::string(100, 'm')},
      {"aes-256-ecb", "0123456789abcdefghijklmnopqrstuv", "中文 text"},
  };
  for (const auto& c : cases) {
    dir.Write("plain.bin", c.text);
    Ok({"enc", "-" + c.cipher, "-K", Hex(c.key), "-in", "plain.bin", "-out", "cipher.bin"});
    const std::string theirs = Read(dir.Join("cipher.bin"));
    auto [ours, err] = utils::AesECBEncrypt(c.text, c.key);
    ASSERT_FALSE(err);
    EXPECT_EQ(Decoded(ours), theirs) << c.cipher << " " << c.text.size();
    EXPECT_EQ(utils::AesECBDecrypt(utils::Base64Encode(theirs), c.key).first, c.text);
  }
}

TEST_F(OpenSSLCli, WrappedKeysOpenOnBothSides) {
  const std::string key = "Zx9Yw8Vu7Ts6Rq5P";
  auto [wrapped, err] = utils::PublicEncrypt(key, k.gateway.certDer);
  ASSERT_FALSE(err);
  dir.Write("wrapped.bin", Decoded(wrapped));
  Ok({"pkeyutl", "-decrypt", "-inkey", k.gateway.keyPem, "-in", "wrapped.bin", "-out", "key.txt"});
  EXPECT_EQ(Read(dir.Join("key.txt")), key);

  Ok({"pkeyutl", "-encrypt", "-certin", "-inkey", k.merchant.certPem, "-in", "key.txt", "-out",
      "theirs.bin"});
  auto [opened, err2] = utils::PrivateDecrypt(utils::Base64Encode(Read(dir.Join("theirs.bin"))),
                                              k.merchantPfx, k.password);
  EXPECT_FALSE(err2) << err2.Message();
  EXPECT_EQ(opened, key);
}

TEST_F(OpenSSLCli, KeyStoresExportedByTheToolOpen) {
  const std::string data = utils::Sha1("t");
  const std::string want = utils::Sign(data, k.merchantPfx, k.password).first;
  struct Case {
    const char* name;
    std::vector<std::string> extra;
  } cases[] = {{"default", {}}, {"legacy", {"-legacy"}}};
  for (const auto& c : cases) {
    const std::string out = dir.Join(std::string(c.name) + ".pfx");
    std::vector<std::string> args = {"pkcs12",   "-export",           "-inkey", k.merchant.keyPem,
                                     "-in",      k.merchant.certPem,  "-out",   out,
                                     "-passout", "pass:" + k.password};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Ok(args);
    auto [hmac, err] = utils::Sign(data, out, k.password);
    EXPECT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(hmac, want) << c.name;
  }
}

// The test key stores are in the formats they claim, so that both decoder
// paths above and in the unit tests are really exercised.
TEST_F(OpenSSLCli, TestKeyStoresHaveTheirFormats) {
  ChildRun modern =
      Ok({"pkcs12", "-info", "-noout", "-in", k.merchantPfx, "-passin", "pass:" + k.password});
  EXPECT_NE(modern.output.find("MAC: sha256"), std::string::npos) << modern.output;
  EXPECT_NE(modern.output.find("PBES2, PBKDF2, AES-256-CBC"), std::string::npos) << modern.output;
  ChildRun legacy = Ok({"pkcs12", "-info", "-noout", "-legacy", "-in", k.merchantLegacyPfx,
                        "-passin", "pass:" + k.password});
  EXPECT_NE(legacy.output.find("MAC: sha1"), std::string::npos) << legacy.output;
  EXPECT_NE(legacy.output.find("pbeWithSHA1And40BitRC2-CBC"), std::string::npos) << legacy.output;
  EXPECT_NE(legacy.output.find("pbeWithSHA1And3-KeyTripleDES-CBC"), std::string::npos)
      << legacy.output;
}

TEST_F(OpenSSLCli, TestTlsChainVerifies) {
  testsupport::TlsSet tls = testsupport::MakeTls(dir);
  ChildRun v = Ok({"verify", "-CAfile", tls.caPem, "-purpose", "sslserver", tls.serverPem});
  EXPECT_NE(v.output.find(": OK"), std::string::npos) << v.output;
  ChildRun names = Ok(
      {"x509", "-in", tls.serverPem, "-noout", "-checkip", "127.0.0.1", "-checkhost", "localhost"});
  EXPECT_EQ(names.output.find("does NOT match"), std::string::npos) << names.output;
}

// scripts/demo-keys in a copy of the tree: the files it makes work with the
// toolkit and with each other, and a second run changes nothing.
TEST_F(OpenSSLCli, DemoKeysScript) {
  namespace fs = std::filesystem;
  fs::create_directories(dir.Join("scripts"));
  fs::copy_file(testsupport::SourceDir() + "/scripts/demo-keys", dir.Join("scripts/demo-keys"));
  ChildRun first = Exec(dir.path(), {"bash", "scripts/demo-keys"});
  ASSERT_EQ(first.status, 0) << first.output;

  const std::string pfx = dir.Join("src/velmora_onlinequickpay/package/client.pfx");
  const std::string cer = dir.Join("src/velmora_onlinequickpay/package/velmora.cer");
  const std::string keys = dir.Join(".local/keys/");
  const std::string settings = Read(dir.Join(".local/settings"));
  const std::string prefix = "QUICKPAY_PFX_PASSWORD=";
  ASSERT_EQ(settings.rfind(prefix, 0), 0u) << settings;
  const std::string password = settings.substr(prefix.size(), 6);
  EXPECT_EQ(settings, prefix + password + "\n");
  EXPECT_EQ(password.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(first.output.find(password), std::string::npos) << "the password was printed";
  struct stat st {};
  ASSERT_EQ(stat(dir.Join(".local/settings").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string data = utils::Sha1("t");
  auto [hmac, err] = utils::Sign(data, pfx, password);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(utils::VerifySign(data, keys + "merchant.cer", hmac));
  auto [wrapped, err2] = utils::PublicEncrypt("a1B2c3D4e5F6g7H8", cer);
  ASSERT_FALSE(err2) << err2.Message();
  dir.Write("wrapped.bin", Decoded(wrapped));
  Ok({"pkeyutl", "-decrypt", "-inkey", keys + "gateway.key.pem", "-in", "wrapped.bin", "-out",
      "key.txt"});
  EXPECT_EQ(Read(dir.Join("key.txt")), "a1B2c3D4e5F6g7H8");
  Ok({"verify", "-CAfile", keys + "ca.pem", "-purpose", "sslserver", keys + "server.pem"});
  ChildRun names = Ok({"x509", "-in", keys + "server.pem", "-noout", "-checkip", "127.0.0.1",
                       "-checkhost", "localhost"});
  EXPECT_EQ(names.output.find("does NOT match"), std::string::npos) << names.output;

  const std::vector<std::string> files = {pfx,
                                          cer,
                                          keys + "merchant.cer",
                                          keys + "gateway.key.pem",
                                          keys + "ca.pem",
                                          keys + "server.pem",
                                          keys + "server.key.pem",
                                          dir.Join(".local/settings")};
  std::vector<std::string> before;
  for (const auto& f : files) before.push_back(Read(f));
  ASSERT_EQ(Exec(dir.path(), {"bash", "scripts/demo-keys"}).status, 0);
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(Read(files[i]), before[i]) << files[i];

  // A lost certificate is made again from the key that is still there.
  fs::remove(cer);
  ASSERT_EQ(Exec(dir.path(), {"bash", "scripts/demo-keys"}).status, 0);
  EXPECT_EQ(Read(pfx), before[0]);
  auto [w2, e3] = utils::PublicEncrypt("k", cer);
  dir.Write("wrapped2.bin", Decoded(w2));
  Ok({"pkeyutl", "-decrypt", "-inkey", keys + "gateway.key.pem", "-in", "wrapped2.bin", "-out",
      "k.txt"});
  EXPECT_EQ(Read(dir.Join("k.txt")), "k");

  ASSERT_EQ(Exec(dir.path(), {"bash", "scripts/demo-keys", "--force"}).status, 0);
  EXPECT_NE(Read(pfx), before[0]);
  EXPECT_NE(Read(keys + "gateway.key.pem"), before[3]);
}

}  // namespace
