// quickpay-tool run as a program: what operators type and what they get.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/keys.hpp"
#include "support/paths.hpp"
#include "utils/JsonUtils.hpp"
#include "utils/RSAEncryptCert.hpp"

namespace {

// Runs the tool as a child process and checks its exit status, stdout and stderr. Tool writes the
// input to a file, runs one shell command with both outputs redirected into the suite's temporary
// directory, and reads them back into a ToolRun; Field then picks single values out of the text.
// The tests chain runs, so that what sign or seal prints becomes the input of verify or open. Keys
// and directory are made once for the suite and shared by its tests. Runs reuse the same three
// file names, so they must come one after another.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Within single quotes the shell takes characters literally except the quote itself, which
// therefore closes the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
// This keeps blanks and special characters of paths and passwords in one word.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q.push_back(c);
  }
  return q + "'";
}

// Runs the tool with stdin from a file; the password reaches it only through
// the environment.
ToolRun Tool(const testsupport::TempDir& dir, const std::string& args, const std::string& input,
             const std::string& password) {
  std::string in = dir.Write("stdin.txt", input);
  // args goes into the command unquoted so that it can hold several words; callers have to Quote
  // the paths and values inside it themselves.
  std::string cmd = "QUICKPAY_PFX_PASSWORD=" + Quote(password) + " " + QP_TOOL_BIN + " " + args +
                    " < " + Quote(in) + " > " + Quote(dir.Join("out.txt")) + " 2> " +
                    Quote(dir.Join("err.txt"));
  ToolRun r;
  int rc = std::system(cmd.c_str());
  // A tool ended by a signal has no exit code and gets -1, which matches neither the 0 nor the 1
  // the tests expect, so a crash cannot pass for an ordinary refusal.
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = Slurp(dir.Join("out.txt"));
  r.err = Slurp(dir.Join("err.txt"));
  return r;
}

// The value after "name: " on its own line of the output.
std::string Field(const std::string& out, const std::string& name) {
  std::string key = name + ": ";
  auto at = out.find(key);
  if (at == std::string::npos) return {};
  // For "hmac: valid\n" at is 0, the key takes 6 characters and end is 11, which leaves 5 for the
  // value. Without a final line break end is npos, and substr cuts the huge count at the end of
  // the text.
  auto end = out.find('\n', at);
  return out.substr(at + key.size(), end - at - key.size());
}

class ToolTest : public ::testing::Test {
 protected:
  // The directory comes first because MakeKeys works in it; the teardown goes in reverse order.
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    keys_ = new testsupport::KeySet(testsupport::MakeKeys(*dir_));
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete dir_;
  }
  static testsupport::TempDir* dir_;
  static testsupport::KeySet* keys_;
};
testsupport::TempDir* ToolTest::dir_ = nullptr;
testsupport::KeySet* ToolTest::keys_ = nullptr;

const char* kMessage =
    R"({"status":"SUCCESS","amount":12.50,"remark":null,"Zone":"B","list":["x",""],"hmac":""})";

TEST_F(ToolTest, SortJsonPrintsTheSigningTextAndKeepsNullLinesOffStdout) {
  ToolRun r = Tool(*dir_, "sortjson", kMessage, "");
  EXPECT_EQ(r.status, 0);
  // Keys come out in byte order, so Zone stands before amount. 12.50 is shortened to 12.5, the
  // list gives "x#" and then a bare "#" for its empty element, and neither hmac nor the null
  // remark adds anything.
  EXPECT_EQ(r.out, "B#12.5#x##SUCCESS#\n");
  EXPECT_NE(r.err.find("remark is nil null"), std::string::npos);

  // An array is valid JSON but has no keys to sort. Stdout has to stay empty on refusal, so that a
  // pipeline does not sign a partial text.
  ToolRun bad = Tool(*dir_, "sortjson", "[1,2]", "");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("not a JSON object"), std::string::npos);
}

TEST_F(ToolTest, SignedMessageVerifiesAndAnyChangeIsCaught) {
  const std::string msg = R"({"merchantId":"M1","requestId":"R1","hmac":""})";
  std::string pfx = "--pfx " + Quote(keys_->merchantPfx);
  std::string cer = "--cer " + Quote(keys_->merchant.certDer);

  ToolRun sign = Tool(*dir_, "sign " + pfx, msg, keys_->password);
  ASSERT_EQ(sign.status, 0) << sign.err;
  std::string hmac = sign.out.substr(0, sign.out.find('\n'));
  // The same hmac the toolkit makes over the same signing text.
  auto [sorted, e1] = utils::GetDelJson(msg, "hmac");
  auto [expect, e2] = utils::Sign(utils::Sha1(sorted), keys_->merchantPfx, keys_->password);
  EXPECT_EQ(hmac, expect);

  ToolRun signed_json = Tool(*dir_, "sign --json " + pfx, msg, keys_->password);
  ASSERT_EQ(signed_json.status, 0);
  std::string signed_msg = signed_json.out.substr(0, signed_json.out.find('\n'));
  // The hmac is filled into the empty field in place; the key order and the rest of the text stay
  // as they were sent.
  EXPECT_EQ(signed_msg, R"({"merchantId":"M1","requestId":"R1","hmac":")" + hmac + "\"}");

  ToolRun ok = Tool(*dir_, "verify " + cer, signed_msg, "");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(Field(ok.out, "sorted"), "M1#R1#");
  EXPECT_EQ(Field(ok.out, "hmac"), "valid");

  std::string tampered = signed_msg;
  // The first "R1" in the text is the requestId value, as hmac comes after it. The replacement has
  // the same length and leaves the JSON and the hmac intact, so just the signed text differs.
  tampered.replace(tampered.find("R1"), 2, "R2");
  ToolRun bad = Tool(*dir_, "verify " + cer, tampered, "");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(Field(bad.out, "hmac"), "invalid");
  EXPECT_NE(bad.err.find("hmac does not verify"), std::string::npos);

  ToolRun wrong_pwd = Tool(*dir_, "sign " + pfx, msg, "000000x");
  EXPECT_EQ(wrong_pwd.status, 1);
  EXPECT_EQ(wrong_pwd.out, "");
  EXPECT_EQ(wrong_pwd.err.find("000000x"), std::string::npos) << "password leaked";
}

TEST_F(ToolTest, SealedEnvelopeOpensWithTheMatchingKeys) {
  const std::string msg = R"({"merchantId":"M1","status":"SUCCESS","hmac":""})";
  // Play the gateway: sign with its key store, wrap for the merchant.
  ToolRun seal = Tool(*dir_,
                      "seal --sign --json --pfx " + Quote(keys_->gatewayPfx) + " --cer " +
                          Quote(keys_->merchant.certDer),
                      msg, keys_->password);
  ASSERT_EQ(seal.status, 0) << seal.err;
  std::string encryptKey = Field(seal.out, "encryptKey");
  std::string body = Field(seal.out, "body");
  ASSERT_FALSE(encryptKey.empty());
  // rfind with position 0 looks at the start alone, which makes it a test for a prefix.
  ASSERT_EQ(body.rfind("{\"data\":\"", 0), 0u);

  ToolRun open = Tool(*dir_,
                      "open --encryptkey " + Quote(encryptKey) + " --pfx " +
                          Quote(keys_->merchantPfx) + " --cer " + Quote(keys_->gateway.certDer),
                      body, keys_->password);
  EXPECT_EQ(open.status, 0) << open.err;
  EXPECT_EQ(Field(open.out, "sorted"), "M1#SUCCESS#");
  EXPECT_EQ(Field(open.out, "hmac"), "valid");
  // The hmac value depends on the generated keys, so the comparison stops where it begins.
  EXPECT_EQ(Field(open.out, "text").rfind(R"({"merchantId":"M1","status":"SUCCESS","hmac":")", 0),
            0u);

  // The bare data text opens the same way; a key for someone else does not.
  ToolRun bare = Tool(*dir_,
                      "open --encryptkey " + Quote(encryptKey) + " --pfx " +
                          Quote(keys_->merchantPfx) + " --cer " + Quote(keys_->gateway.certDer),
                      Field(seal.out, "data"), keys_->password);
  EXPECT_EQ(bare.status, 0) << bare.err;
  // The key was wrapped for the merchant's certificate, so the gateway's own store cannot open it,
  // although its password is right.
  ToolRun wrong =
      Tool(*dir_, "open --encryptkey " + Quote(encryptKey) + " --pfx " + Quote(keys_->gatewayPfx),
           body, keys_->password);
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("cannot unwrap the key"), std::string::npos);
}

TEST_F(ToolTest, UsageAndMistakes) {
  struct Case {
    std::string args;
    int status;
    std::string in_out;  // expected in stdout (status 0) or stderr (status 1)
  } cases[] = {
      {"--help", 0, "commands:"},
      {"sign --help", 0, "QUICKPAY_PFX_PASSWORD"},
      {"open --help", 0, "--encryptkey"},
      {"frobnicate", 1, "unknown command: frobnicate"},
      {"sign --password 123456", 1, "unknown option --password"},
      {"verify --cer", 1, "--cer needs a value"},
      {"open", 1, "--encryptkey is required"},
  };
  for (const auto& c : cases) {
    ToolRun r = Tool(*dir_, c.args, "{}", "");
    EXPECT_EQ(r.status, c.status) << c.args;
    // Help counts as a result and goes to stdout with status 0, while mistakes go to stderr with
    // status 1.
    const std::string& where = c.status == 0 ? r.out : r.err;
    EXPECT_NE(where.find(c.in_out), std::string::npos) << c.args << ": " << r.out << r.err;
  }
}

}  // namespace
